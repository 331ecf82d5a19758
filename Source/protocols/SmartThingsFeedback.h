#pragma once
// SmartThings installations (cloud over HTTP): ".ATTACH STATUS" names the installation's endpoints,
// whose server the device's connection moves to; ".STATUS" lists the devices, kept as the device's
// compressed "manifest" and reported as power (5), brightness (1000), volume (4), temperature
// (7003) and lock (1200) feedback.
//
// The connection carries the account's token, so a reply can move it only to an https server of
// the service itself: the host it talks to now, or another host under that host's parent domain
// (another shard of the same cloud). Any other "base_url" leaves the connection where it is.

#include <string>

#include "feedback/FeedbackFamily.h"

class SmartThingsFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;

    // Whether the connection to currentHost may move to baseURL.
    static bool isServiceServer(const std::string& baseURL, const std::string& currentHost);
};
