#pragma once
// Android TV devices over the Android Debug Bridge ("adb" connections): answers the device's
// authentication challenge with the installation's key (AndroidDebugBridgeKey), tells the
// connection when the link is up, and turns the output of the power query into power feedback.
//
// Messages are reassembled from the device's byte buffer: a 24-byte header (command, two
// arguments, payload length, payload checksum, magic; little-endian) and its payload, however the
// reads cut them. A payload over kMaximumPayload drops the buffer (logged).

#include <cstdint>
#include <string>

#include "feedback/FeedbackFamily.h"

class AndroidDebugBridgeFeedback final : public FeedbackFamily {
public:
    static constexpr std::size_t kHeaderLength = 24;
    static constexpr std::uint32_t kMaximumPayload = 256 * 1024;

    struct State {
        bool signedADBToken = false;   // a signature went out and no connect message followed
        std::string powerOutput;       // the power query's output so far
        bool powerReported = false;    // the power of the current query is out
    };

    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;

    // One message: the header's fields filled in (checksum and magic from the payload and command).
    static Bytes message(const char command[4], std::uint32_t argument0, std::uint32_t argument1, const Bytes& payload);
};
