#pragma once
// Arlo and Ring camera accounts (cloud services over HTTP). Both keep the account's cameras in the
// device record's "mcams" and report a changed list as feedback 60; their login tokens are status
// values ("arloToken", "ringToken"), which stay on the hub (DeviceStatus never sends secret keys).
//
// Arlo: login -> camera list; a stream start without a login waits for it (one per camera) and is
// sent by the login reply; a started stream reports its address (4002).
// Ring: login -> doorbell list -> each doorbell's newest event -> its recording's download, whose
// redirect the parser's redirect handler writes into "mcams" (4000).

#include <string>

#include "feedback/FeedbackFamily.h"
#include "platform/Value.h"

class ArloFeedback final : public FeedbackFamily {
public:
    struct State {
        MutableArray pendingArloStreams = MutableArray::make();
    };

    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
    // A front end's request for a camera's stream.
    static void startArloStream(CommandParser& parser, const std::string& cameraAddress, const Value& device);
};

class RingFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
