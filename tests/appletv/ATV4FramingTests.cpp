// Frames of the Apple TV connection: length prefixes, reassembly across reads, and sealed frames
// with one counter per direction.
#include <string>

#include <gtest/gtest.h>

#include "appletv/ATV4Crypto.h"
#include "appletv/ATV4Framing.h"
#include "support/LogCapture.h"

namespace {

Bytes framed(std::size_t payloadLength, std::uint8_t fill) {
    Bytes frame = ATV4VarintWrite(payloadLength);
    frame.insert(frame.end(), payloadLength, fill);
    return frame;
}

Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(ATV4Framing, LengthPrefixes) {
    struct Case {
        std::uint64_t value;
        Bytes bytes;
    } cases[] = {{0, {0x00}}, {127, {0x7F}}, {128, {0x80, 0x01}}, {300, {0xAC, 0x02}}, {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}};
    for (const Case& row : cases) {
        EXPECT_EQ(ATV4VarintWrite(row.value), row.bytes) << row.value;
        EXPECT_EQ(ATV4VarintSize(row.value), row.bytes.size());
        const ATV4Varint read = ATV4VarintRead(row.bytes);
        EXPECT_EQ(read.result, 1);
        EXPECT_EQ(read.value, row.value);
        EXPECT_EQ(read.bytesUsed, row.bytes.size());
    }
    EXPECT_EQ(ATV4VarintRead({}).result, 0);
    EXPECT_EQ(ATV4VarintRead(Bytes{0x80, 0x80}).result, -1);
    EXPECT_EQ(ATV4VarintRead(Bytes(11, 0x80)).result, -2);
}

TEST(ATV4Framing, FramesAreReassembledAcrossReadsAndSurplusWaits) {
    ATV4FrameReader reader;
    EXPECT_EQ(reader.takeFrame({}).outcome, ATV4FrameReader::Outcome::Nothing);

    // A 300-byte frame cut inside its prefix, then inside its payload.
    const Bytes frame = framed(300, 0x11);
    auto taken = reader.takeFrame(std::span(frame).first(1));
    EXPECT_EQ(taken.outcome, ATV4FrameReader::Outcome::NeedMore);
    taken = reader.takeFrame(std::span(frame).subspan(1, 100));
    EXPECT_EQ(taken.outcome, ATV4FrameReader::Outcome::NeedMore);
    EXPECT_EQ(taken.missing, 201u);
    taken = reader.takeFrame(std::span(frame).subspan(101));
    ASSERT_EQ(taken.outcome, ATV4FrameReader::Outcome::Frame);
    EXPECT_EQ(taken.payload, Bytes(300, 0x11));
    EXPECT_EQ(reader.bufferedLength(), 0u);

    // Two frames in one read: the second waits, and the reader says so.
    const Bytes second = framed(5, 0x22);
    taken = reader.takeFrame(joined(framed(3, 0x33), second));
    ASSERT_EQ(taken.outcome, ATV4FrameReader::Outcome::Frame);
    EXPECT_EQ(taken.payload, Bytes(3, 0x33));
    EXPECT_EQ(taken.extra, second.size());
    EXPECT_TRUE(reader.holdsWholeFrame());
    taken = reader.takeFrame({});
    EXPECT_EQ(taken.payload, Bytes(5, 0x22));
    EXPECT_FALSE(reader.holdsWholeFrame());

    // An empty frame is a frame.
    taken = reader.takeFrame(Bytes{0x00});
    EXPECT_EQ(taken.outcome, ATV4FrameReader::Outcome::Frame);
    EXPECT_TRUE(taken.payload.empty());
}

TEST(ATV4Framing, MalformedPrefixesDropWhatWasBuffered) {
    ATV4FrameReader fresh;
    // Buffered while it might still end, dropped once it cannot.
    EXPECT_EQ(fresh.takeFrame(Bytes(6, 0x80)).outcome, ATV4FrameReader::Outcome::NeedMore);
    const auto overlong = fresh.takeFrame(Bytes(5, 0x80));
    EXPECT_EQ(overlong.outcome, ATV4FrameReader::Outcome::Malformed);
    EXPECT_EQ(overlong.varintResult, -2);
    EXPECT_EQ(fresh.bufferedLength(), 0u);

    // A declared frame beyond the largest envelope is refused before anything is buffered for it.
    const auto huge = fresh.takeFrame(ATV4VarintWrite(ATV4FrameReader::maximumFrameLength + 1));
    EXPECT_EQ(huge.outcome, ATV4FrameReader::Outcome::Malformed);
    EXPECT_EQ(fresh.bufferedLength(), 0u);
    EXPECT_EQ(fresh.takeFrame(ATV4VarintWrite(std::uint64_t{1} << 40)).outcome, ATV4FrameReader::Outcome::Malformed);
}

TEST(ATV4Framing, SealedFramesUseOneCounterPerDirection) {
    Bytes hubToDevice(32, 0x01), deviceToHub(32, 0x02);
    ATV4SessionCipher hub(hubToDevice, deviceToHub);
    ATV4SessionCipher device(deviceToHub, hubToDevice);
    const Bytes message = {1, 2, 3, 4};

    const std::optional<Bytes> first = hub.seal(message);
    ASSERT_TRUE(first);
    // The first frame's nonce is twelve zero bytes; the second's has 1 in its fifth byte.
    EXPECT_EQ(first, ATV4Crypto::chacha20poly1305EncryptAndSealMessage(message, hubToDevice, std::nullopt, Bytes(8, 0)));
    const std::optional<Bytes> second = hub.seal(message);
    Bytes iv(8, 0);
    iv[0] = 1;
    EXPECT_EQ(second, ATV4Crypto::chacha20poly1305EncryptAndSealMessage(message, hubToDevice, std::nullopt, iv));
    EXPECT_EQ(hub.encryptCounter(), 2u);

    EXPECT_EQ(device.open(*first), message);
    LogCapture log;
    Bytes tampered = *second;
    tampered.back() ^= 0x01;
    EXPECT_FALSE(device.open(tampered));
    EXPECT_TRUE(log.contains("atv4: err: -controlDecryptHostData | decrypt failed"));
    EXPECT_EQ(device.decryptCounter(), 1u) << "a frame that fails to open leaves the counter";
    EXPECT_EQ(device.open(*second), message);

    // The answer travels the other way under the other key and counter.
    const std::optional<Bytes> reply = device.seal(message);
    EXPECT_EQ(hub.open(*reply), message);

    ATV4SessionCipher keyless({}, {});
    EXPECT_FALSE(keyless.seal(message));
    EXPECT_TRUE(log.contains("controlEncryptControllerData | missing key"));
    EXPECT_FALSE(hub.seal({}));
    EXPECT_TRUE(log.contains("missing controller data"));
}
