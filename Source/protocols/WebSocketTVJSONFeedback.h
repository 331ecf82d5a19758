#pragma once
// TVs controlled over a WebSocket that carries JSON messages: the pairing answer (a client key),
// authorisation errors, volume and mute, the path of the TV's pointer socket, the 3D state, the
// application list and the application in the foreground (the activity's tuner record).

#include <map>
#include <optional>
#include <string>

#include "feedback/FeedbackFamily.h"

class WebSocketTVJSONFeedback final : public FeedbackFamily {
public:
    struct State {
        std::optional<Array> appList;  // the last application list; none until the first one
        // The pointer socket's path per device uuid, once a TV reported it. The command controller
        // does not open the pointer socket yet: the path is kept here until it does.
        std::map<std::string, std::string> pointerSocketPaths;
    };

    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
