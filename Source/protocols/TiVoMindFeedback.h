#pragma once
// TiVo DVRs over their Mind RPC connection: MRPC/2 messages (a header block and a JSON body)
// reassembled from the received text and turned into what is on, the current programme, the
// playback position, the recordings, the season passes and the results of record requests
// (TiVoRequests.h starts those).
//
// Framing: every complete message of a delivery is handled at once; an incomplete one (its head or
// its body still arriving) waits for the next delivery, up to kMaxPendingMessage bytes.

#include <cstddef>
#include <string>

#include "feedback/FeedbackFamily.h"
#include "platform/Value.h"

class TiVoMindFeedback final : public FeedbackFamily {
public:
    static constexpr std::size_t kMaxPendingMessage = 4 * 1024 * 1024;

    struct State {
        std::string pendingReceive;  // the start of a message that has not fully arrived
        Value tivoAiring;            // the airing of the record request under way (TiVoRequests.h)
    };

    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
