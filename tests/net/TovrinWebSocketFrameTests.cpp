/*
 * Checks the WebSocket frame decoder, the frame encoder and the rules that span several frames.
 * Fixed hex strings pin the wire format, while round trips feed the encoder's output back to the
 * decoder in chunks of different sizes. A decoder handles one frame: addData reports how many
 * bytes it took, the caller drops those from its buffer, and a new decoder starts on what remains.
 * Refusals arrive through an Error with a domain and a code, from which a close code can be
 * derived. Message rules run after the decoder and remember what earlier frames began, so one
 * object must see a whole sequence in order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/DataHelpers.h"
#include "net/TovrinWebSocketFrame.h"

namespace {

// The parse result is dereferenced without a check, so callers must pass well-formed hex.
Bytes hex(std::string_view text) { return *dataWithHexBytesString(text); }


// Holds what a decoder found, since decodeAll discards each decoder once its frame is done. The
// defaulted comparison lets whole vectors of frames be compared in one expectation.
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
    // The chunk size must not be zero, or the offset would stay where it is and the loop would not
    // end.
    for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
        // The last chunk is clipped to what is left: 10 bytes in chunks of 7 arrive as 7 and then
        // 3.
        const auto end = stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), offset + chunk));
        buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(offset), end);
        // One chunk can finish a frame and carry several more, so the buffer is worked through
        // until it is empty or a frame needs more bytes.
        while (!buffer.empty()) {
            // A decoder left incomplete by the previous chunk carries on here; a new one is made
            // only at a frame boundary.
            if (!frame) frame = std::make_unique<TovrinWebSocketFrame>();
            Error error;
            const auto used = frame->addData(buffer, &error);
            EXPECT_FALSE(frame->hasFailed()) << error.text();
            // The decoder remembers the bytes it took, so offering them again would decode them
            // twice.
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
            if (!frame->isComplete()) break;
            // Braced initialisers are evaluated left to right, so the flags are read before the
            // payload is taken out of the decoder.
            frames.push_back({frame->opcode(), frame->isFinalFrame(), frame->isMasked(), frame->takePayloadData()});
            // A complete decoder takes zero bytes, so without the reset this loop would spin on
            // whatever is still in the buffer.
            frame.reset();
        }
    }
    EXPECT_EQ(frame, nullptr) << "a frame was left incomplete";
    return frames;
}

Bytes patternPayload(std::size_t length) {
    Bytes payload(length);
    // The cast keeps the low byte: 3, 10, 17 and so on, with 262 wrapping to 6 at index 37. Since
    // 7 is odd, the sequence repeats only after 256 bytes, so a payload shifted by a few bytes
    // does not compare equal.
    for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return payload;
}

}  // namespace

TEST(TovrinWebSocketFrame, DecodesAnUnmaskedTextFrameInOneCall) {
    TovrinWebSocketFrame frame;
    // 81 is the final bit plus the text opcode, 05 an unmasked length of 5, and five letters
    // follow, which makes the 7 bytes expected below.
    const Bytes bytes = hex("810548656C6C6F");
    EXPECT_EQ(frame.addData(bytes), 7u);
    EXPECT_TRUE(frame.isComplete());
    EXPECT_TRUE(frame.hasTextPayload());
    EXPECT_TRUE(frame.isFinalFrame());
    EXPECT_FALSE(frame.isMasked());
    EXPECT_EQ(frame.payloadData(), bytesFromString("Hello"));
    EXPECT_EQ(frame.bytesRead(), 7u);
}

TEST(TovrinWebSocketFrame, DecodesTheMaskedExampleOfTheRFCOneByteAtATime) {
    TovrinWebSocketFrame frame;
    // The length byte 85 is the mask bit plus 5, then come four key bytes and the masked text. The
    // first letter is 7F xor 37 = 48, an H; the fifth uses the first key byte again, 58 xor 37 =
    // 6F, an o.
    const Bytes bytes = hex("818537FA213D7F9F4D5158");
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Checked before each byte is fed, so the frame may become complete only with the eleventh
        // and last one.
        EXPECT_FALSE(frame.isComplete()) << "complete before byte " << i;
        // A single byte must be taken even in the middle of the header or the key; the decoder may
        // not ask for a larger piece.
        EXPECT_EQ(frame.addData(std::span(bytes).subspan(i, 1)), 1u);
    }
    EXPECT_TRUE(frame.isComplete());
    EXPECT_TRUE(frame.isMasked());
    // The key is read as a big-endian number, its first wire byte highest.
    EXPECT_EQ(frame.maskingKey(), 0x37FA213Du);
    EXPECT_EQ(frame.payloadData(), bytesFromString("Hello"));
}

TEST(TovrinWebSocketFrame, ConsumesOnlyItsOwnFrame) {
    TovrinWebSocketFrame frame;
    // The trailing 8105 is the start of a second frame, which must stay with the caller for the
    // next decoder.
    const Bytes bytes = hex("810548656C6C6F8105");
    EXPECT_EQ(frame.addData(bytes), 7u);
    EXPECT_TRUE(frame.isComplete());
    EXPECT_EQ(frame.addData(std::span(bytes).subspan(7)), 0u) << "a complete frame takes nothing more";
}

TEST(TovrinWebSocketFrame, AnEmptyMaskedPingIsCompleteWithItsHeader) {
    TovrinWebSocketFrame frame;
    // Two header bytes and four key bytes make 6. With a length of zero there is no payload byte
    // to wait for, so completion has to come with the last key byte.
    EXPECT_EQ(frame.addData(hex("898001020304")), 6u);
    EXPECT_TRUE(frame.isComplete());
    EXPECT_TRUE(frame.isPing());
    EXPECT_TRUE(frame.payloadData().empty());

    TovrinWebSocketFrame nothing;
    // Empty input is neither an error nor progress: the decoder still waits for its first byte.
    EXPECT_EQ(nothing.addData({}), 0u);
    EXPECT_EQ(nothing.decodeState(), TovrinWebSocketFrame::DecodeStateFlagsAndOpcode);
}

TEST(TovrinWebSocketFrame, EncodesTheThreeLengthForms) {
    struct Case {
        std::size_t length;
        bool fromClient;
        std::string header;  // after byte 0, before any key
    };
    // The lengths sit on both sides of each switch in form. 125 still fits the length byte, 126
    // needs the marker 7E and two bytes, and 65536 is the first to need 7F and eight bytes. A
    // client's mask bit adds 80 to the first of these, so 300 (012C) goes from 7E012C to FE012C.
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
        // For 300 bytes from a client this is 1 + 3 + 4 + 300 = 308. It is an ASSERT because the
        // comparisons below index into the frame and rely on its size.
        ASSERT_EQ(frame.size(), 1 + header.size() + (c.fromClient ? 4 : 0) + c.length);
        EXPECT_EQ(frame[0], 0x82);
        EXPECT_TRUE(std::equal(header.begin(), header.end(), frame.begin() + 1));
        // A client's payload is masked on the wire and can't be compared with the plain bytes
        // here; the decode below covers it.
        if (!c.fromClient) {
            EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame.begin() + 1 + header.size()));
        }

        const auto decoded = decodeAll(frame, frame.size());
        ASSERT_EQ(decoded.size(), 1u);
        EXPECT_EQ(decoded[0], (DecodedFrame{TovrinWebSocketOpcodeBinary, true, c.fromClient, payload}));
    }
}

TEST(TovrinWebSocketFrame, AClientMasksWithAFreshKeyAndTheServerDoesNot) {
    const Bytes payload = bytesFromString("same payload");
    const Bytes client1 = encodedWebSocketPacketWithTextPayload(payload, true);
    const Bytes client2 = encodedWebSocketPacketWithTextPayload(payload, true);
    // Payload and opcode are the same, so only a different masking key can set the two frames
    // apart.
    EXPECT_NE(client1, client2);
    EXPECT_EQ(encodedWebSocketPacketWithTextPayload(payload, false), encodedWebSocketPacketWithTextPayload(payload, false));
    EXPECT_EQ(encodedWebSocketPacketWithTextPayload(payload, false), hex("810C73616D65207061796C6F6164"));
    // The client's key unmasks its payload.
    const Bytes key(client1.begin() + 2, client1.begin() + 6);
    // The 12-byte payload fits the one-byte length form, so the key occupies bytes 2 to 5 and the
    // masked text starts at byte 6. The key repeats every four bytes.
    for (std::size_t i = 0; i < payload.size(); ++i) EXPECT_EQ(client1[6 + i] ^ key[i % 4], payload[i]);

    // A client frame carries its key even when there is nothing to mask: 2 header bytes plus 4 key
    // bytes.
    const Bytes ping = encodedWebSocketPacketWithPayload({}, TovrinWebSocketOpcodePing, true, true);
    ASSERT_EQ(ping.size(), 6u);
    EXPECT_EQ(ping[0], 0x89);
    EXPECT_EQ(ping[1], 0x80);

    // 0x1F has bit 0x10 set, which lies in the reserved part of the first byte. Only the low four
    // bits may go out, and the final flag is false, hence 0x0F.
    EXPECT_EQ(encodedWebSocketPacketWithPayload(payload, 0x1F, false, false)[0], 0x0F) << "reserved bits stay clear";
}

TEST(TovrinWebSocketFrame, DecodesAnyStreamTheSameWhateverTheSplit) {
    // Text, a fragmented binary message with a ping between its fragments, a pong, a close and
    // frames of each length form, from both roles.
    for (const bool fromClient : {false, true}) {
        // The list is both the encoder's input and the decoder's expected output. Payloads of 200
        // and 70000 bytes bring in the 16-bit and 64-bit length forms, and 03E8 is close code
        // 1000.
        std::vector<DecodedFrame> expected = {
            {TovrinWebSocketOpcodeText, true, fromClient, bytesFromString("first")},
            {TovrinWebSocketOpcodeBinary, false, fromClient, patternPayload(200)},
            {TovrinWebSocketOpcodePing, true, fromClient, {}},
            {TovrinWebSocketOpcodeContinuation, false, fromClient, patternPayload(70000)},
            {TovrinWebSocketOpcodeContinuation, true, fromClient, {}},
            {TovrinWebSocketOpcodePong, true, fromClient, bytesFromString("p")},
            {TovrinWebSocketOpcodeText, true, fromClient, {}},
            {TovrinWebSocketOpcodeClose, true, fromClient, hex("03E8")},
        };
        // The frames are joined without separators, so the decoder has to find each boundary from
        // the lengths alone.
        Bytes stream;
        for (const auto& frame : expected) {
            const Bytes encoded = encodedWebSocketPacketWithPayload(frame.payload, frame.opcode, frame.final, fromClient);
            stream.insert(stream.end(), encoded.begin(), encoded.end());
        }
        // Chunks of 1, 2, 3 and 7 cut through length fields and keys, 4096 spreads the 70000-byte
        // payload over many calls, and the full size delivers all frames in one buffer.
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
    // Each entry is a header without payload, and the masked one even stops before its key: the
    // claimed length alone must decide. 012C is 300 against a limit of 299, and 64 is 100 against
    // 99. The limit itself, 0x1000000 or 16 MiB, is still accepted.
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
        // A refused header is consumed in full too, because the excess is known only once the last
        // length byte has been read.
        EXPECT_EQ(frame.addData(header, &error), header.size());
        EXPECT_EQ(frame.hasFailed(), c.refused);
        if (c.refused) {
            EXPECT_EQ(error.domain, TovrinWebSocketFrame::errorDomain);
            EXPECT_EQ(error.code, TovrinWebSocketFrame::ErrorCodePayloadTooLarge);
            // Capacity is checked rather than size, since the size would be zero even if memory
            // had been reserved.
            EXPECT_EQ(frame.payloadData().capacity(), 0u) << "nothing reserved for a refused frame";
            EXPECT_EQ(frame.addData(hex("0102"), &error), 0u) << "a failed decoder takes nothing more";
        } else {
            // An accepted header must leave the caller's Error untouched.
            EXPECT_TRUE(error.domain.empty());
            // The header claims 16 MiB, but no payload byte has arrived yet, so at most 64 KiB may
            // be held.
            EXPECT_LE(frame.payloadData().capacity(), 64u * 1024) << "memory follows what arrives, not the claim";
        }
    }
}

namespace {

// Decodes one whole frame under the given rules; the error code, 0 when accepted.
int refusalOf(const Bytes& bytes, TovrinWebSocketFrameRules rules) {
    TovrinWebSocketFrame frame(rules);
    Error error;
    frame.addData(bytes, &error);
    if (frame.hasFailed()) {
        EXPECT_EQ(error.domain, TovrinWebSocketFrame::errorDomain);
        return static_cast<int>(error.code);
    }
    // Catches a frame that is cut short: it neither fails nor completes and would otherwise pass
    // as accepted.
    EXPECT_TRUE(frame.isComplete());
    return 0;
}

}  // namespace

TEST(TovrinWebSocketFrame, ServerAndClientRulesRefuseWhatRFC6455Forbids) {
    using F = TovrinWebSocketFrame;
    struct Case {
        const char* what;
        std::string frame;  // masked frames use the zero key, so their payload reads plainly
        int asServer;       // the code under TovrinWebSocketFrameRulesServer, 0 when accepted
    };
    // Notes on the less obvious rows: FD is the mask bit plus 125, and 250 hex digits make 125
    // bytes. The pong claims a length of 1, yet is refused for using the 64-bit form. The literal
    // of the close with a reason is split in the middle of a byte, and only the joined text has
    // whole bytes. C328 fails because 28 cannot continue C3, and EDA080 encodes the surrogate
    // U+D800.
    const std::vector<Case> cases = {
        {"masked text", "818000000000", 0},
        {"unmasked text", "810548656C6C6F", F::ErrorCodeMaskingMismatch},
        {"RSV1", "C18000000000", F::ErrorCodeReservedBits},
        {"RSV2", "A18000000000", F::ErrorCodeReservedBits},
        {"RSV3", "918000000000", F::ErrorCodeReservedBits},
        {"opcode 3", "838000000000", F::ErrorCodeUnknownOpcode},
        {"opcode 7", "878000000000", F::ErrorCodeUnknownOpcode},
        {"opcode 11", "8B8000000000", F::ErrorCodeUnknownOpcode},
        {"opcode 15", "8F8000000000", F::ErrorCodeUnknownOpcode},
        {"ping without FIN", "098000000000", F::ErrorCodeFragmentedControlFrame},
        {"close without FIN", "088000000000", F::ErrorCodeFragmentedControlFrame},
        {"ping of 125 bytes", "89FD00000000" + std::string(250, 'A'), 0},
        {"ping of 126 bytes", "89FE007E00000000" + std::string(252, 'A'), F::ErrorCodeControlFrameTooLong},
        {"pong with a 64-bit length", "8AFF000000000000000100000000AA", F::ErrorCodeControlFrameTooLong},
        {"empty close", "888000000000", 0},
        {"close 1000", "88820000000003E8", 0},
        {"close 1000 with a reason", "8884000000000" "3E8" "C3A9", 0},
        {"close 1014", "88820000000003F6", 0},
        {"close 3000", "8882000000000BB8", 0},
        {"close 4999", "8882000000001387", 0},
        {"close with one byte", "88810000000003", F::ErrorCodeInvalidClosePayload},
        {"close 999", "888200000000" "03E7", F::ErrorCodeInvalidClosePayload},
        {"close 1004", "888200000000" "03EC", F::ErrorCodeInvalidClosePayload},
        {"close 1005", "888200000000" "03ED", F::ErrorCodeInvalidClosePayload},
        {"close 1006", "888200000000" "03EE", F::ErrorCodeInvalidClosePayload},
        {"close 1015", "888200000000" "03F7", F::ErrorCodeInvalidClosePayload},
        {"close 2999", "888200000000" "0BB7", F::ErrorCodeInvalidClosePayload},
        {"close 5000", "888200000000" "1388", F::ErrorCodeInvalidClosePayload},
        {"close reason not UTF-8", "888400000000" "03E8" "C328", F::ErrorCodeInvalidUTF8},
        {"close reason a surrogate", "888500000000" "03E8" "EDA080", F::ErrorCodeInvalidUTF8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes bytes = hex(c.frame);
        EXPECT_EQ(refusalOf(bytes, TovrinWebSocketFrameRulesServer), c.asServer);
        EXPECT_EQ(refusalOf(bytes, TovrinWebSocketFrameRulesNone), 0) << "no rules: only the length counts";
        // The same frame from a server: unmasked is right, masked is refused, the rest alike.
        Bytes unmasked = bytes;
        if (unmasked[1] & 0x80) {
            // The mask bit has to go first, because the key's position is found by comparing the
            // bare length with 126 and 127.
            unmasked[1] &= 0x7F;
            const std::size_t keyAt = (unmasked[1] == 126) ? 4 : (unmasked[1] == 127) ? 10 : 2;
            // The key sits behind the length field: at byte 2, 4 or 10. With a zero key the
            // payload needs no change once the key is cut out.
            unmasked.erase(unmasked.begin() + static_cast<std::ptrdiff_t>(keyAt),
                           unmasked.begin() + static_cast<std::ptrdiff_t>(keyAt) + 4);
        }
        // The one row refused for lacking a mask is what a client expects from its server, so it
        // turns into an acceptance.
        const int asClient = c.asServer == F::ErrorCodeMaskingMismatch ? 0 : c.asServer;
        EXPECT_EQ(refusalOf(unmasked, TovrinWebSocketFrameRulesClient), asClient);
        // Skips the row that was unmasked from the start, which has no masked twin to try.
        if (unmasked != bytes) {
            // Rules of the first byte are refused before the mask bit is read.
            const bool firstByte = c.asServer == F::ErrorCodeReservedBits || c.asServer == F::ErrorCodeUnknownOpcode ||
                                   c.asServer == F::ErrorCodeFragmentedControlFrame;
            // The mask bit is in the second byte. A fault in the first byte therefore wins, while
            // length and close payload faults lose to the masking mismatch.
            EXPECT_EQ(refusalOf(bytes, TovrinWebSocketFrameRulesClient), firstByte ? c.asServer : F::ErrorCodeMaskingMismatch);
        }
    }
}

TEST(TovrinWebSocketFrame, ARuleIsRefusedAtTheHeaderByteThatBreaksIt) {
    // A hostile length after a bad first byte is never read.
    TovrinWebSocketFrame frame(TovrinWebSocketFrameRulesServer);
    Error error;
    // C1 has the RSV1 bit set, so one byte is taken and the nine after it stay unread.
    EXPECT_EQ(frame.addData(hex("C1FF7FFFFFFFFFFFFFFF"), &error), 1u);
    EXPECT_EQ(error.code, TovrinWebSocketFrame::ErrorCodeReservedBits);

    TovrinWebSocketFrame ping(TovrinWebSocketFrameRulesClient);
    // 7F announces a 64-bit length, which a ping may not have, so the refusal comes after two
    // bytes and before the length itself.
    EXPECT_EQ(ping.addData(hex("897F00000000FFFFFFFF"), &error), 2u);
    EXPECT_EQ(error.code, TovrinWebSocketFrame::ErrorCodeControlFrameTooLong);
}

TEST(TovrinWebSocketFrame, CloseCodesAnswerEachRefusal) {
    using F = TovrinWebSocketFrame;
    // 1009 stands for a message too big, 1007 for data that doesn't match its type and 1002 for a
    // protocol error. An error from another domain gives 1011, an internal error, whatever its
    // code.
    EXPECT_EQ(F::closeCodeForError(Error(F::errorDomain, F::ErrorCodePayloadTooLarge, "")), 1009);
    EXPECT_EQ(F::closeCodeForError(Error(F::errorDomain, F::ErrorCodeInvalidUTF8, "")), 1007);
    EXPECT_EQ(F::closeCodeForError(Error(F::errorDomain, F::ErrorCodeReservedBits, "")), 1002);
    EXPECT_EQ(F::closeCodeForError(Error(F::errorDomain, F::ErrorCodeUnexpectedContinuation, "")), 1002);
    EXPECT_EQ(F::closeCodeForError(Error("elsewhere", 1, "")), 1011);
}

namespace {

// For a sequence that passes, refusedAt must be 0, the value the caller's index starts with.
struct MessageCase {
    const char* what;
    std::vector<DecodedFrame> frames;  // `masked` unused
    int refusal;                       // the code of the first refused frame, 0 when all pass
    std::size_t refusedAt;             // its index
};

int runMessageRules(const std::vector<DecodedFrame>& frames, std::uint64_t limit, std::size_t* refusedAt) {
    // One object sees the whole sequence, since an open message and a half-read character carry
    // over from frame to frame.
    TovrinWebSocketMessageRules rules(limit);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Bytes encoded = encodedWebSocketPacketWithPayload(frames[i].payload, frames[i].opcode, frames[i].final, true);
        TovrinWebSocketFrame frame(TovrinWebSocketFrameRulesServer);
        frame.addData(encoded);
        // Each frame has to pass the decoder's own rules first, so that a refusal below can come
        // only from the message rules.
        EXPECT_TRUE(frame.isComplete());
        Error error;
        if (!rules.checkFrame(frame, &error)) {
            *refusedAt = i;
            return static_cast<int>(error.code);
        }
    }
    // A sequence expected to pass must therefore finish its last message; an open fragment fails
    // here.
    EXPECT_FALSE(rules.isInsideMessage());
    return 0;
}

}  // namespace

TEST(TovrinWebSocketMessageRules, FragmentsFollowTheirMessageAndTextIsUTF8) {
    using F = TovrinWebSocketFrame;
    constexpr auto T = TovrinWebSocketOpcodeText;
    constexpr auto B = TovrinWebSocketOpcodeBinary;
    constexpr auto C = TovrinWebSocketOpcodeContinuation;
    constexpr auto P = TovrinWebSocketOpcodePing;
    const std::string ascii(40, 'a');
    // E2, 82 and AC together are the euro sign, so the text check must carry over fragments. E282
    // followed by an empty final fragment is refused at index 1, where the message ends too early.
    // C0AF is a two-byte form of the slash, and F4908080 would be U+110000.
    const std::vector<MessageCase> cases = {
        {"one text", {{T, true, false, bytesFromString("hé")}}, 0, 0},
        {"fragments with a ping between",
         {{T, false, false, bytesFromString("a")}, {P, true, false, {}}, {C, false, false, bytesFromString("b")}, {C, true, false, {}}},
         0,
         0},
        {"a character split over fragments",
         {{T, false, false, hex("E2")}, {C, false, false, hex("82")}, {C, true, false, hex("AC")}},
         0,
         0},
        {"ASCII then a four-byte character", {{T, true, false, bytesFromString(ascii + "\xF0\x9F\x98\x80")}}, 0, 0},
        {"continuation first", {{C, true, false, bytesFromString("x")}}, F::ErrorCodeUnexpectedContinuation, 0},
        {"continuation after a whole message",
         {{B, true, false, bytesFromString("x")}, {C, true, false, bytesFromString("y")}},
         F::ErrorCodeUnexpectedContinuation,
         1},
        {"new text inside a message",
         {{T, false, false, bytesFromString("a")}, {T, true, false, bytesFromString("b")}},
         F::ErrorCodeExpectedContinuation,
         1},
        {"overlong slash", {{T, true, false, hex("C0AF")}}, F::ErrorCodeInvalidUTF8, 0},
        {"encoded surrogate", {{T, true, false, hex("EDA080")}}, F::ErrorCodeInvalidUTF8, 0},
        {"above U+10FFFF", {{T, true, false, hex("F4908080")}}, F::ErrorCodeInvalidUTF8, 0},
        {"bad byte after ASCII", {{T, true, false, bytesFromString(ascii + "\xFF")}}, F::ErrorCodeInvalidUTF8, 0},
        {"bad byte in a later fragment",
         {{T, false, false, bytesFromString("ok")}, {C, true, false, hex("80")}},
         F::ErrorCodeInvalidUTF8,
         1},
        {"message ends inside a character", {{T, false, false, hex("E282")}, {C, true, false, {}}}, F::ErrorCodeInvalidUTF8, 1},
        {"binary is not text", {{B, true, false, hex("FFC0")}}, 0, 0},
        {"fragments over the limit",
         {{B, false, false, Bytes(60, 1)}, {C, true, false, Bytes(41, 2)}},
         F::ErrorCodePayloadTooLarge,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t refusedAt = 0;
        // With a limit of 100, fragments of 60 and 41 bytes each fit alone, but their sum of 101
        // is refused at the second one.
        EXPECT_EQ(runMessageRules(c.frames, 100, &refusedAt), c.refusal);
        EXPECT_EQ(refusedAt, c.refusedAt);
    }
}
