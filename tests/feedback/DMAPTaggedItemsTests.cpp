// DMAP items: the value of one item by type, its log text, and the walk over a reply whose lengths
// may reach past its end.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "feedback/ByteStreams.h"
#include "feedback/DMAPTaggedItems.h"
#include "support/LogCapture.h"

namespace {

Bytes item(const char tag[5], const Bytes& payload, std::optional<std::uint32_t> announced = std::nullopt) {
    const std::uint32_t length = announced.value_or(static_cast<std::uint32_t>(payload.size()));
    Bytes bytes(tag, tag + 4);
    appendBigEndian32(bytes, length);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

std::shared_ptr<DACPData> valueOf(std::uint64_t type, const Bytes& payload) {
    static const std::uint8_t nothing = 0;  // an empty payload still has a place in the stream
    return DACPData::dacpDataFromStream(payload.empty() ? &nothing : payload.data(), type, payload.size());
}

TEST(DMAPTaggedItems, NumbersAtTheirWidth) {
    struct Case {
        std::uint64_t type;
        Bytes payload;
        std::uint64_t value;
        const char* description;
    };
    const Case cases[] = {
        {1, {0xFE}, 254, "length 1, 0xfe : 254"},
        {2, {0x01, 0x02}, 258, "length 2, 0x0102 : 258"},
        {4, {0x00, 0x00, 0x00, 0xC8}, 200, "length 4, 0x000000c8 : 200"},
        {4, {0xFF, 0xFF, 0xFF, 0xFF}, 4294967295u, "length 4, 0xffffffff : 4294967295"},
        {8, {0x80, 0, 0, 0, 0, 0, 0, 1}, 0x8000000000000001ull, "length 8, 0x8000000000000001 : 9223372036854775809"},
    };
    for (const Case& c : cases) {
        const auto data = valueOf(c.type, c.payload);
        ASSERT_TRUE(data) << c.description;
        EXPECT_EQ(data->type(), c.type);
        EXPECT_EQ(data->numericData().asUnsigned(), c.value) << c.description;
        EXPECT_FALSE(data->binaryData());
        EXPECT_FALSE(data->stringData());
        EXPECT_EQ(data->description(), c.description);
    }
}

TEST(DMAPTaggedItems, EmptyNumberIsZeroWithoutReading) {
    const std::uint8_t nothing = 0;
    const auto data = DACPData::dacpDataFromStream(&nothing, 8, 0);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->numericData(), Value(0));
}

TEST(DMAPTaggedItems, NumberShorterThanItsWidthIsRefused) {
    LogCapture log;
    const Bytes one = {0x07};
    EXPECT_FALSE(valueOf(4, one));
    EXPECT_TRUE(log.logged("dmap: 4-byte number in a payload of 1 bytes, ignored")) << log.text();
}

TEST(DMAPTaggedItems, TextDropsOneFinalNul) {
    struct Case {
        Bytes payload;
        std::string text;
    };
    const Case cases[] = {
        {{'a', 'b', 'c', 0}, "abc"},
        {{'a', 'b', 'c'}, "abc"},
        {{}, ""},
        {{'a', 0, 0}, std::string("a\0", 2)},
        {{0xC3, 0xA9}, "\xC3\xA9"},
    };
    for (const Case& c : cases) {
        const auto data = valueOf(99, c.payload);
        ASSERT_TRUE(data);
        EXPECT_EQ(data->stringData(), Value(c.text));
        EXPECT_EQ(data->description(), c.text);
    }
}

TEST(DMAPTaggedItems, TextThatIsNotUTF8HasNoString) {
    LogCapture log;
    const auto data = valueOf(99, {'c', 'a', 'f', 0xE9});
    ASSERT_TRUE(data);
    EXPECT_FALSE(data->stringData());
    EXPECT_TRUE(log.logged("dmap: text item is not UTF-8 (4 bytes)")) << log.text();
}

TEST(DMAPTaggedItems, BinaryIsACopy) {
    Bytes payload = {0x01, 0x02, 0x03};
    const auto data = valueOf(98, payload);
    payload[0] = 0xFF;
    ASSERT_TRUE(data);
    EXPECT_EQ(data->binaryData(), Value(Bytes{0x01, 0x02, 0x03}));
    EXPECT_EQ(data->description()->rfind("length 3, length 3", 0), 0u) << *data->description();
}

TEST(DMAPTaggedItems, UnknownTypeOrNoStreamGivesNothing) {
    const Bytes payload = {1, 2, 3};
    EXPECT_FALSE(valueOf(3, payload));
    EXPECT_FALSE(valueOf(100, payload));
    EXPECT_FALSE(valueOf(0, payload));
    EXPECT_FALSE(DACPData::dacpDataFromStream(nullptr, 1, 1));
}

TEST(DMAPTaggedItems, ReaderWalksAReplyAndItsContainers) {
    const Bytes reply = item("cmst", concat({item("mstt", {0, 0, 0, 200}), item("cann", {'S', 'o', 'n', 'g'}),
                                             item("caps", {4})}));
    DMAPItemReader outer(reply);
    const auto container = outer.next();
    ASSERT_TRUE(container);
    EXPECT_EQ(DMAPItemReader::tagName(container->tag), "cmst");
    EXPECT_FALSE(outer.next());

    DMAPItemReader inner(outer.payload(*container));
    std::vector<std::string> seen;
    while (auto entry = inner.next()) {
        const auto payload = inner.payload(*entry);
        const std::uint64_t type = DMAPItemReader::tagName(entry->tag) == "cann" ? 99 : payload.size();
        const auto data = DACPData::dacpDataFromStream(payload.data(), type, payload.size());
        ASSERT_TRUE(data);
        seen.push_back(DMAPItemReader::tagName(entry->tag) + "=" + *data->description());
    }
    const std::vector<std::string> expected = {"mstt=length 4, 0x000000c8 : 200", "cann=Song", "caps=length 1, 0x04 : 4"};
    EXPECT_EQ(seen, expected);
}

TEST(DMAPTaggedItems, LengthPastTheEndIsCutAndLogged) {
    LogCapture log;
    // Announces 0xFFFFFFFF bytes with 3 present: the payload is the 3 bytes, then the walk ends.
    const Bytes reply = concat({item("mstt", {0, 0, 0, 1}), item("cann", {'a', 'b', 'c'}, 0xFFFFFFFFu)});
    DMAPItemReader reader(reply);
    const auto first = reader.next();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->truncated);
    const auto second = reader.next();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->truncated);
    EXPECT_EQ(second->length, 3u);
    EXPECT_EQ(second->offset + second->length, reply.size());
    EXPECT_FALSE(reader.next());
    EXPECT_TRUE(reader.isAtEnd());
    EXPECT_TRUE(log.logged("dmap: item cann announces 4294967295 bytes, only 3 left")) << log.text();
}

TEST(DMAPTaggedItems, HeaderCutShortEndsTheWalk) {
    LogCapture log;
    Bytes reply = item("caps", {1});
    reply.insert(reply.end(), {'m', 's', 't', 't', 0, 0});
    DMAPItemReader reader(reply);
    EXPECT_TRUE(reader.next());
    EXPECT_FALSE(reader.next());
    EXPECT_FALSE(reader.next());
    EXPECT_TRUE(log.logged("dmap: 6 bytes left, too few for an item header")) << log.text();
}

TEST(DMAPTaggedItems, TagNamesShowUnprintableBytesAsDots) {
    EXPECT_EQ(DMAPItemReader::tagName(0x6D6C6974), "mlit");
    EXPECT_EQ(DMAPItemReader::tagName(0x00410A42), ".A.B");
}

}  // namespace
