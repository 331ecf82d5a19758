#pragma once
// TVs controlled over a WebSocket that carries JSON messages: the pairing answer (a client key),
// authorisation errors, volume and mute, the path of the TV's pointer socket (its command
// controller's webSocketsChildURL, which opens that socket), the 3D state, the application list
// and the application in the foreground (the activity's tuner record).

#include <optional>

#include "feedback/FeedbackFamily.h"

class WebSocketTVJSONFeedback final : public FeedbackFamily {
public:
    struct State {
        std::optional<Array> appList;  // the last application list; none until the first one
    };

    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
