// DMAP items: the value of one item by type, its log text, and the walk over a reply whose lengths
// may reach past its end.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "feedback/ByteStreams.h"
#include "feedback/DMAPTaggedItems.h"
#include "support/LogCapture.h"

namespace {

// Builds one item: four tag bytes, a four-byte big-endian length and the payload. A value in
// announced replaces the length in the header but not the payload, which is how a test makes an
// item that promises more than it holds. The tag array has room for five because of the literal's
// closing NUL, which is not copied.
Bytes item(const char tag[5], const Bytes& payload, std::optional<std::uint32_t> announced = std::nullopt) {
    const std::uint32_t length = announced.value_or(static_cast<std::uint32_t>(payload.size()));
    Bytes bytes(tag, tag + 4);
    appendBigEndian32(bytes, length);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// Reads a payload as the given type. The data() of an empty vector may be null, and a null stream
// gives no item, so an empty payload has to point at a real byte.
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
    // For numbers the type is also the width in bytes, and the bytes are big-endian and unsigned:
    // 0x01 0x02 is 1 * 256 + 2 = 258, and four 0xFF bytes are 4294967295, not -1. The last row is
    // beyond the signed 64-bit range, hence the comparison through asUnsigned().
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
        // An item fills only the form that fits its type; a number has neither binary data nor
        // text.
        EXPECT_FALSE(data->binaryData());
        EXPECT_FALSE(data->stringData());
        EXPECT_EQ(data->description(), c.description);
    }
}

TEST(DMAPTaggedItems, EmptyNumberIsZeroWithoutReading) {
    const std::uint8_t nothing = 0;
    // Only one byte lies behind the pointer, so reading the full width of eight would run past it.
    // Length 0 must yield the value 0 without touching the stream.
    const auto data = DACPData::dacpDataFromStream(&nothing, 8, 0);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->numericData(), Value(0));
}

TEST(DMAPTaggedItems, NumberShorterThanItsWidthIsRefused) {
    LogCapture log;
    const Bytes one = {0x07};
    // One byte is not widened to a four-byte number: the result is null and the reason goes to the
    // log.
    EXPECT_FALSE(valueOf(4, one));
    EXPECT_TRUE(log.logged("dmap: 4-byte number in a payload of 1 bytes, ignored")) << log.text();
}

TEST(DMAPTaggedItems, TextDropsOneFinalNul) {
    struct Case {
        Bytes payload;
        std::string text;
    };
    // Of two closing NULs only the last is dropped, so the fourth row keeps one. Its expected text
    // needs the explicit length 2, because a string built from the bare literal would stop at the
    // first NUL.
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
    // In UTF-8 the byte 0xE9 opens a sequence of three bytes, and here nothing follows it. The
    // item is still created, so a caller has to check stringData() even when it got an item.
    const auto data = valueOf(99, {'c', 'a', 'f', 0xE9});
    ASSERT_TRUE(data);
    EXPECT_FALSE(data->stringData());
    EXPECT_TRUE(log.logged("dmap: text item is not UTF-8 (4 bytes)")) << log.text();
}

TEST(DMAPTaggedItems, BinaryIsACopy) {
    Bytes payload = {0x01, 0x02, 0x03};
    const auto data = valueOf(98, payload);
    // Changes the source after the item was made. The item must still begin with 0x01, which shows
    // it does not point into the caller's buffer.
    payload[0] = 0xFF;
    ASSERT_TRUE(data);
    EXPECT_EQ(data->binaryData(), Value(Bytes{0x01, 0x02, 0x03}));
    // Searching backwards from position 0 can match only at the start, so this checks the
    // beginning of the text and leaves the rest open.
    EXPECT_EQ(data->description()->rfind("length 3, length 3", 0), 0u) << *data->description();
}

TEST(DMAPTaggedItems, UnknownTypeOrNoStreamGivesNothing) {
    const Bytes payload = {1, 2, 3};
    EXPECT_FALSE(valueOf(3, payload));
    EXPECT_FALSE(valueOf(100, payload));
    EXPECT_FALSE(valueOf(0, payload));
    // Type and length are valid here, so the missing stream alone is the reason for the null
    // result.
    EXPECT_FALSE(DACPData::dacpDataFromStream(nullptr, 1, 1));
}

TEST(DMAPTaggedItems, ReaderWalksAReplyAndItsContainers) {
    const Bytes reply = item("cmst", concat({item("mstt", {0, 0, 0, 200}), item("cann", {'S', 'o', 'n', 'g'}),
                                             item("caps", {4})}));
    // next() steps over an item together with its payload. The outer reader therefore sees one
    // container and is then at the end; the items inside need a second reader over the container's
    // payload.
    DMAPItemReader outer(reply);
    const auto container = outer.next();
    ASSERT_TRUE(container);
    EXPECT_EQ(DMAPItemReader::tagName(container->tag), "cmst");
    EXPECT_FALSE(outer.next());

    DMAPItemReader inner(outer.payload(*container));
    std::vector<std::string> seen;
    while (auto entry = inner.next()) {
        const auto payload = inner.payload(*entry);
        // The type is not part of an item. For numbers the payload size can stand in for it, 4 for
        // "mstt" and 1 for "caps", but "Song" is also four bytes long and would be read as a
        // number if "cann" were not singled out.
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
    // The cut payload ends exactly at the end of the reply: 12 bytes for the first item, 8 for the
    // second header and 3 of text make 23.
    EXPECT_EQ(second->offset + second->length, reply.size());
    EXPECT_FALSE(reader.next());
    EXPECT_TRUE(reader.isAtEnd());
    EXPECT_TRUE(log.logged("dmap: item cann announces 4294967295 bytes, only 3 left")) << log.text();
}

TEST(DMAPTaggedItems, HeaderCutShortEndsTheWalk) {
    LogCapture log;
    Bytes reply = item("caps", {1});
    // A header takes eight bytes. These six hold a tag and half a length, so no item can be read
    // from them.
    reply.insert(reply.end(), {'m', 's', 't', 't', 0, 0});
    DMAPItemReader reader(reply);
    EXPECT_TRUE(reader.next());
    EXPECT_FALSE(reader.next());
    // A further call after the end gives nothing again, so a caller may ask once more without the
    // walk starting over.
    EXPECT_FALSE(reader.next());
    EXPECT_TRUE(log.logged("dmap: 6 bytes left, too few for an item header")) << log.text();
}

TEST(DMAPTaggedItems, TagNamesShowUnprintableBytesAsDots) {
    // A tag is read from its highest byte down: 0x6D, 0x6C, 0x69, 0x74 are "mlit". In the second
    // tag 0x00 and 0x0A have no printable form and become dots, so the name stays four characters
    // long.
    EXPECT_EQ(DMAPItemReader::tagName(0x6D6C6974), "mlit");
    EXPECT_EQ(DMAPItemReader::tagName(0x00410A42), ".A.B");
}

}  // namespace

namespace {

// The sizes are fixed on purpose: adding or losing a table entry fails here until the counts are
// changed with it. The counts per type below add up to the 164 data tags.
TEST(DMAPTagTables, VocabularyIsCompleteAndOneTagIsNeverBoth) {
    EXPECT_EQ(dacpContainerTags().size(), 26u);
    EXPECT_EQ(dacpDataTags().size(), 164u);
    std::map<int, int> perType;
    for (const DMAPTagInfo& info : dacpDataTags()) {
        ++perType[info.type];
        EXPECT_FALSE(dacpIsContainerTag(info.tag)) << DMAPItemReader::tagName(info.tag);
        // Stops the test when the lookup finds nothing, as the next lines use its result. Getting
        // back the same name and type also shows that no other entry with the same tag hides this
        // one.
        ASSERT_TRUE(dacpDataTag(info.tag)) << DMAPItemReader::tagName(info.tag);
        EXPECT_STREQ(dacpDataTag(info.tag)->name, info.name);
        EXPECT_EQ(dacpDataTag(info.tag)->type, info.type);
    }
    EXPECT_EQ(perType, (std::map<int, int>{{1, 61}, {2, 10}, {4, 48}, {8, 10}, {98, 4}, {99, 31}}));
    for (const DMAPTagInfo& info : dacpContainerTags()) EXPECT_TRUE(dacpIsContainerTag(info.tag)) << info.name;
    EXPECT_TRUE(dacpIsContainerTag(dmapTag("mlit")));
    EXPECT_FALSE(dacpIsDataTag(dmapTag("mlit")));
    EXPECT_TRUE(dacpIsDataTag(dmapTag("minm")));
    EXPECT_FALSE(dacpIsContainerTag(dmapTag("minm")));
    EXPECT_STREQ(dacpDataTag(dmapTag("msup"))->name, "update supoprted");
    EXPECT_STREQ(dacpContainerTag(dmapTag("msml"))->name, "unknown");
    // The first character lands in the highest byte, matching the big-endian order of a tag in a
    // reply, so tags read from a stream compare directly with dmapTag().
    EXPECT_EQ(dmapTag("mstt"), 0x6D737474u);
    const std::uint8_t bytes[] = {0x00, 0x00, 0x01, 0x02};
    EXPECT_EQ(dacpReadUInt32(bytes), 258u);
}

TEST(DMAPTagTables, FlatWalkReadsEachElementByItsTable) {
    struct Case {
        const char* what;
        Bytes body;
        bool read;        // nextData's result
        Value value;      // the item's value (nil: no item)
        std::size_t consumed;
    };
    // The consumed count is the 8-byte header plus the payload present, so "zzzz" takes 8 + 6 = 14
    // and the cut "minm" 8 + 2 = 10. A false result marks a tag in neither table, whose payload is
    // stepped over all the same; it does not mean the end of the reply.
    const Case cases[] = {
        {"mikd with a 4-byte body reads 4 bytes", item("mikd", {0, 0, 1, 2}), true, Value(258), 12},
        {"mper with 3 bytes is consumed, no item", item("mper", {1, 2, 3}), true, Value(), 11},
        {"minm drops one NUL", item("minm", {'a', 'b', 'c', 0}), true, Value("abc"), 12},
        {"empty minm is the empty text", item("minm", {}), true, Value(""), 8},
        {"a tag in neither table is skipped", item("zzzz", {1, 2, 3, 4, 5, 6}), false, Value(), 14},
        {"a length past the end is cut", item("minm", {'a', 'b'}, 100), true, Value("ab"), 10},
    };
    for (const Case& c : cases) {
        DMAPItemReader reader(c.body);
        const auto header = reader.nextHeader();
        ASSERT_TRUE(header) << c.what;
        std::shared_ptr<DACPData> data;
        EXPECT_EQ(reader.nextData(*header, data), c.read) << c.what;
        // Reduces an item to one comparable value: its number if it has one, otherwise its text,
        // and nil when no item was made. That keeps an item with empty text apart from no item.
        const Value value = !data ? Value() : data->numericData() ? data->numericData() : data->stringData();
        EXPECT_EQ(value, c.value) << c.what;
        EXPECT_EQ(reader.offset(), c.consumed) << c.what;
        EXPECT_EQ(reader.remaining(), 0u) << c.what;
    }
    // Seven bytes hold no header: nothing is read and nothing moves.
    const Bytes seven = {'m', 'i', 'n', 'm', 0, 0, 0};
    DMAPItemReader shortReader(seven);
    EXPECT_FALSE(shortReader.nextHeader());
    EXPECT_EQ(shortReader.offset(), 0u);
    EXPECT_EQ(shortReader.remaining(), 7u);
    // A container's payload is the elements that follow it.
    const Bytes nested = item("mlit", item("minm", {'x'}));
    DMAPItemReader flat(nested);
    // Unlike next(), nextHeader() moves past the eight header bytes only. The following call thus
    // lands on the first element inside the container, without a second reader.
    EXPECT_EQ(DMAPItemReader::tagName(flat.nextHeader()->tag), "mlit");
    EXPECT_EQ(DMAPItemReader::tagName(flat.nextHeader()->tag), "minm");
}

}  // namespace
