#pragma once
// Samsung TVs over their companion channels: the socket.io channel of older models (frames the
// controller has already deciphered with the PIN pairing's session key, SamsungPINPairing.h) and
// the WebSocket channel of newer ones (JSON events: the access token, the installed apps and their
// icons, fetched one at a time).
//
//   samsungWSFetchArtwork(parser, "/opt/apps/icon.png");   // cached: reported at once; else queued

#include <string>
#include <vector>

#include "feedback/FeedbackFamily.h"

class CommandParser;

class SamsungSocketIOFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};

class SamsungWebSocketFeedback final : public FeedbackFamily {
public:
    struct State {
        std::vector<std::string> samsungIconQueue;  // the first is in flight
    };
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};

void samsungWSFetchArtwork(CommandParser& parser, const std::string& iconPath);
