#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/DataHelpers.h"
#include "net/TovrinWebSocketFrame.h"

namespace {

Bytes hex(std::string_view text) { return *dataWithHexBytesString(text); }

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct DecodedFrame {
    std::uint8_t opcode;
    bool final;
    bool masked;
    Bytes payload;
    bool operator==(const DecodedFrame&) const = default;
};

// Feeds `stream` to decoders in chunks of `chunk` bytes, the way a connection does: a buffer whose
// consumed front is removed, one decoder per frame.
std::vector<DecodedFrame> decodeAll(const Bytes& stream, std::size_t chunk) {
    std::vector<DecodedFrame> frames;
    Bytes buffer;
    std::unique_ptr<TovrinWebSocketFrame> frame;
    for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
        const auto end = stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), offset + chunk));
        buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(offset), end);
        while (!buffer.empty()) {
            if (!frame) frame = std::make_unique<TovrinWebSocketFrame>();
            Error error;
            const auto used = frame->addData(buffer, &error);
            EXPECT_FALSE(frame->hasFailed()) << error.text();
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
            if (!frame->isComplete()) break;
            frames.push_back({frame->opcode(), frame->isFinalFrame(), frame->isMasked(), frame->takePayloadData()});
            frame.reset();
        }
    }
    EXPECT_EQ(frame, nullptr) << "a frame was left incomplete";
    return frames;
}

Bytes patternPayload(std::size_t length) {
    Bytes payload(length);
    for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return payload;
}

}  // namespace

TEST(TovrinWebSocketFrame, DecodesAnUnmaskedTextFrameInOneCall) {
    TovrinWebSocketFrame frame;
    const Bytes bytes = hex("810548656C6C6F");
    EXPECT_EQ(frame.addData(bytes), 7u);
    EXPECT_TRUE(frame.isComplete());
    EXPECT_TRUE(frame.hasTextPayload());
    EXPECT_TRUE(frame.isFinalFrame());
    EXPECT_FALSE(frame.isMasked());
    EXPECT_EQ(frame.payloadData(), text("Hello"));
    EXPECT_EQ(frame.bytesRead(), 7u);
}

TEST(TovrinWebSocketFrame, DecodesTheMaskedExampleOfTheRFCOneByteAtATime) {
    TovrinWebSocketFrame frame;
    const Bytes bytes = hex("818537FA213D7F9F4D5158");
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        EXPECT_FALSE(frame.isComplete()) << "complete before byte " << i;
        EXPECT_EQ(frame.addData(std::span(bytes).subspan(i, 1)), 1u);
    }
    EXPECT_TRUE(frame.isComplete());
    EXPECT_TRUE(frame.isMasked());
    EXPECT_EQ(frame.maskingKey(), 0x37FA213Du);
    EXPECT_EQ(frame.payloadData(), text("Hello"));
}

TEST(TovrinWebSocketFrame, ConsumesOnlyItsOwnFrame) {
    TovrinWebSocketFrame frame;
    const Bytes bytes = hex("810548656C6C6F8105");
    EXPECT_EQ(frame.addData(bytes), 7u);
    EXPECT_TRUE(frame.isComplete());
    EXPECT_EQ(frame.addData(std::span(bytes).subspan(7)), 0u) << "a complete frame takes nothing more";
}

TEST(TovrinWebSocketFrame, AnEmptyMaskedPingIsCompleteWithItsHeader) {
    TovrinWebSocketFrame frame;
    EXPECT_EQ(frame.addData(hex("898001020304")), 6u);
    EXPECT_TRUE(frame.isComplete());
    EXPECT_TRUE(frame.isPing());
    EXPECT_TRUE(frame.payloadData().empty());

    TovrinWebSocketFrame nothing;
    EXPECT_EQ(nothing.addData({}), 0u);
    EXPECT_EQ(nothing.decodeState(), TovrinWebSocketFrame::DecodeStateFlagsAndOpcode);
}

TEST(TovrinWebSocketFrame, EncodesTheThreeLengthForms) {
    struct Case {
        std::size_t length;
        bool fromClient;
        std::string header;  // after byte 0, before any key
    };
    const std::vector<Case> cases = {
        {0, false, "00"},
        {125, false, "7D"},
        {126, false, "7E007E"},
        {300, false, "7E012C"},
        {65535, false, "7EFFFF"},
        {65536, false, "7F0000000000010000"},
        {70000, false, "7F0000000000011170"},
        {0, true, "80"},
        {300, true, "FE012C"},
        {70000, true, "FF0000000000011170"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << (c.fromClient ? " from a client" : " from the server"));
        const Bytes payload = patternPayload(c.length);
        const Bytes frame = encodedWebSocketPacketWithPayload(payload, TovrinWebSocketOpcodeBinary, true, c.fromClient);
        const Bytes header = hex(c.header);
        ASSERT_EQ(frame.size(), 1 + header.size() + (c.fromClient ? 4 : 0) + c.length);
        EXPECT_EQ(frame[0], 0x82);
        EXPECT_TRUE(std::equal(header.begin(), header.end(), frame.begin() + 1));
        if (!c.fromClient) {
            EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame.begin() + 1 + header.size()));
        }

        const auto decoded = decodeAll(frame, frame.size());
        ASSERT_EQ(decoded.size(), 1u);
        EXPECT_EQ(decoded[0], (DecodedFrame{TovrinWebSocketOpcodeBinary, true, c.fromClient, payload}));
    }
}

TEST(TovrinWebSocketFrame, AClientMasksWithAFreshKeyAndTheServerDoesNot) {
    const Bytes payload = text("same payload");
    const Bytes client1 = encodedWebSocketPacketWithTextPayload(payload, true);
    const Bytes client2 = encodedWebSocketPacketWithTextPayload(payload, true);
    EXPECT_NE(client1, client2);
    EXPECT_EQ(encodedWebSocketPacketWithTextPayload(payload, false), encodedWebSocketPacketWithTextPayload(payload, false));
    EXPECT_EQ(encodedWebSocketPacketWithTextPayload(payload, false), hex("810C73616D65207061796C6F6164"));
    // The client's key unmasks its payload.
    const Bytes key(client1.begin() + 2, client1.begin() + 6);
    for (std::size_t i = 0; i < payload.size(); ++i) EXPECT_EQ(client1[6 + i] ^ key[i % 4], payload[i]);

    const Bytes ping = encodedWebSocketPacketWithPayload({}, TovrinWebSocketOpcodePing, true, true);
    ASSERT_EQ(ping.size(), 6u);
    EXPECT_EQ(ping[0], 0x89);
    EXPECT_EQ(ping[1], 0x80);

    EXPECT_EQ(encodedWebSocketPacketWithPayload(payload, 0x1F, false, false)[0], 0x0F) << "reserved bits stay clear";
}

TEST(TovrinWebSocketFrame, DecodesAnyStreamTheSameWhateverTheSplit) {
    // Text, a fragmented binary message with a ping between its fragments, a pong, a close and
    // frames of each length form, from both roles.
    for (const bool fromClient : {false, true}) {
        std::vector<DecodedFrame> expected = {
            {TovrinWebSocketOpcodeText, true, fromClient, text("first")},
            {TovrinWebSocketOpcodeBinary, false, fromClient, patternPayload(200)},
            {TovrinWebSocketOpcodePing, true, fromClient, {}},
            {TovrinWebSocketOpcodeContinuation, false, fromClient, patternPayload(70000)},
            {TovrinWebSocketOpcodeContinuation, true, fromClient, {}},
            {TovrinWebSocketOpcodePong, true, fromClient, text("p")},
            {TovrinWebSocketOpcodeText, true, fromClient, {}},
            {TovrinWebSocketOpcodeClose, true, fromClient, hex("03E8")},
        };
        Bytes stream;
        for (const auto& frame : expected) {
            const Bytes encoded = encodedWebSocketPacketWithPayload(frame.payload, frame.opcode, frame.final, fromClient);
            stream.insert(stream.end(), encoded.begin(), encoded.end());
        }
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{4096},
                                         stream.size()}) {
            SCOPED_TRACE(testing::Message() << "chunks of " << chunk << (fromClient ? ", client frames" : ", server frames"));
            EXPECT_EQ(decodeAll(stream, chunk), expected);
        }
    }
}

TEST(TovrinWebSocketFrame, RefusesAnOversizedFrameBeforeReservingItsPayload) {
    struct Case {
        std::string header;
        std::uint64_t limit;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"827F0000000100000000", TovrinWebSocketMaxPayloadLength, true},            // 4 GiB
        {"827FFFFFFFFFFFFFFFFF", TovrinWebSocketMaxPayloadLength, true},            // the top bit set
        {"82FF0000000001000001", TovrinWebSocketMaxPayloadLength, true},            // masked, limit + 1
        {"827E012C", 299, true},                                                      // 16-bit length
        {"8264", 99, true},                                                           // 7-bit length
        {"827F0000000001000000", TovrinWebSocketMaxPayloadLength, false},           // exactly the limit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        TovrinWebSocketFrame frame(c.limit);
        const Bytes header = hex(c.header);
        Error error;
        EXPECT_EQ(frame.addData(header, &error), header.size());
        EXPECT_EQ(frame.hasFailed(), c.refused);
        if (c.refused) {
            EXPECT_EQ(error.domain, TovrinWebSocketFrame::errorDomain);
            EXPECT_EQ(error.code, TovrinWebSocketFrame::ErrorCodePayloadTooLarge);
            EXPECT_EQ(frame.payloadData().capacity(), 0u) << "nothing reserved for a refused frame";
            EXPECT_EQ(frame.addData(hex("0102"), &error), 0u) << "a failed decoder takes nothing more";
        } else {
            EXPECT_TRUE(error.domain.empty());
        }
    }
}
