/*
 * Reads a byte buffer of tagged items, each a 4-byte tag, a 4-byte big-endian length and a
 * payload, and turns payloads into numbers, bytes or text. DMAPItemReader moves one position
 * through the buffer. next() steps over a whole item, while nextHeader() stops at the payload,
 * which nextData() or nextBrowseString() must then read before the position moves again. The tag
 * tables tell how a payload is decoded, and DACPData holds the decoded value. Lengths are cut to
 * what the buffer holds, so a damaged reply ends early instead of being read past its end.
 */
#include "feedback/DMAPTaggedItems.h"

#include <algorithm>
#include <array>

#include "foundation/StringDecoding.h"
#include "foundation/StringDisplay.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Format.h"

namespace {

// The first byte ends up highest: 00 00 01 2C gives 300. The caller guarantees that width bytes
// can be read. A width above 8 would shift the first bytes out of the result.
std::uint64_t readBigEndian(const std::uint8_t* bytes, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[i];
    return value;
}

// Containers: 26 entries.
constexpr DMAPTagInfo kDMAPContainerTags[] = {
    {dmapTag("msrv"), "server info", 0},
    {dmapTag("mccr"), "content codes", 0},
    {dmapTag("caci"), "control int", 0},
    {dmapTag("mlog"), "login", 0},
    {dmapTag("mupd"), "update", 0},
    {dmapTag("avdb"), "database", 0},
    {dmapTag("adbs"), "database songs", 0},
    {dmapTag("agar"), "database group artists", 0},
    {dmapTag("agal"), "database group albums", 0},
    {dmapTag("apso"), "tracklist", 0},
    {dmapTag("aply"), "playlist", 0},
    {dmapTag("abro"), "browse", 0},
    {dmapTag("abcp"), "browse composers", 0},
    {dmapTag("abgn"), "browse genres", 0},
    {dmapTag("cmst"), "status", 0},
    {dmapTag("cmcp"), "status (control prompt)", 0},
    {dmapTag("cmgt"), "get property", 0},
    {dmapTag("cacr"), "cue command", 0},
    {dmapTag("casp"), "speakers", 0},
    {dmapTag("cmbu"), "bonjour source update", 0},
    {dmapTag("msml"), "unknown", 0},
    {dmapTag("mlcl"), "listing", 0},
    {dmapTag("mlit"), "list item", 0},
    {dmapTag("mdcl"), "dictionary", 0},
    {dmapTag("mbcl"), "bag", 0},
    {dmapTag("mudl"), "deleted id listing", 0},
};
// Data tags: 164 entries, by type.
constexpr DMAPTagInfo kDMAPDataTags[] = {
    {dmapTag("muty"), "update type", 1},
    {dmapTag("mikd"), "item kind", 1},
    {dmapTag("aeMQ"), "?", 1},
    {dmapTag("aeFR"), "?", 1},
    {dmapTag("aeTr"), "?", 1},
    {dmapTag("aeSL"), "?", 1},
    {dmapTag("aeSR"), "?", 1},
    {dmapTag("aeFP"), "?", 1},
    {dmapTag("msed"), "dmap extradata supported", 1},
    {dmapTag("ceVO"), "?", 1},
    {dmapTag("mslr"), "login required", 1},
    {dmapTag("msal"), "autologout supported", 1},
    {dmapTag("msas"), "authentication scheme", 1},
    {dmapTag("msup"), "update supoprted", 1},
    {dmapTag("mspi"), "persistent ids supported", 1},
    {dmapTag("msex"), "extensions supported", 1},
    {dmapTag("msbr"), "browsing supported", 1},
    {dmapTag("msqy"), "queries supported", 1},
    {dmapTag("msix"), "indexing supported", 1},
    {dmapTag("msrs"), "resolve supported", 1},
    {dmapTag("caps"), "play status", 1},
    {dmapTag("cash"), "shuffle status", 1},
    {dmapTag("carp"), "repeat status", 1},
    {dmapTag("cafs"), "fullscreen status", 1},
    {dmapTag("cavs"), "visualizer status", 1},
    {dmapTag("cavc"), "volume cotrollable", 1},
    {dmapTag("cafe"), "fullscreen enabled", 1},
    {dmapTag("cave"), "visualizer enabled", 1},
    {dmapTag("casu"), "?", 1},
    {dmapTag("aels"), "liked state ?", 1},
    {dmapTag("aelb"), "?", 1},
    {dmapTag("casc"), "?", 1},
    {dmapTag("caks"), "?", 1},
    {dmapTag("ceQu"), "playqueue ?", 1},
    {dmapTag("ceMQ"), "?", 1},
    {dmapTag("aeMK"), "media kind", 1},
    {dmapTag("asdb"), "song disabled", 1},
    {dmapTag("asur"), "song user rating", 1},
    {dmapTag("asrs"), "song user rating status", 1},
    {dmapTag("aslr"), "song album user rating", 1},
    {dmapTag("asas"), "song album rating status", 1},
    {dmapTag("aeHV"), "song has video", 1},
    {dmapTag("ashp"), "song has been played", 1},
    {dmapTag("asco"), "song compilation", 1},
    {dmapTag("ascr"), "song content rating", 1},
    {dmapTag("ases"), "song exclude from shuffle", 1},
    {dmapTag("aeHD"), "is hd video", 1},
    {dmapTag("mdst"), "download status (track)", 1},
    {dmapTag("mgds"), "download status (group)", 1},
    {dmapTag("abpl"), "base playlist", 1},
    {dmapTag("aeSP"), "smart playlist", 1},
    {dmapTag("aePS"), "special playlist", 1},
    {dmapTag("aeSG"), "saved genius", 1},
    {dmapTag("apsm"), "playlist shuffle mode", 1},
    {dmapTag("aprm"), "playlist repeat mode", 1},
    {dmapTag("aePP"), "is podcast playlist", 1},
    {dmapTag("aeRf"), "rental featured ?", 1},
    {dmapTag("caia"), "airplay is active", 1},
    {dmapTag("caip"), "airplay is playing", 1},
    {dmapTag("cavd"), "airplay volume device", 1},
    {dmapTag("caiv"), "airplay is video device?", 1},
    {dmapTag("ated"), "daap extradata supported", 2},
    {dmapTag("asgr"), "supports groups", 2},
    {dmapTag("mcty"), "code type", 2},
    {dmapTag("asyr"), "song year", 2},
    {dmapTag("asdc"), "song disc count", 2},
    {dmapTag("asdn"), "song disc number", 2},
    {dmapTag("astc"), "song track count", 2},
    {dmapTag("astn"), "song track number", 2},
    {dmapTag("asbr"), "song bit rate", 2},
    {dmapTag("asbt"), "song beats per minute", 2},
    {dmapTag("mstt"), "status", 4},
    {dmapTag("mpco"), "parent container id", 4},
    {dmapTag("mcti"), "container item id", 4},
    {dmapTag("miid"), "item id", 4},
    {dmapTag("mimc"), "item count", 4},
    {dmapTag("mctc"), "container count", 4},
    {dmapTag("mtco"), "total count", 4},
    {dmapTag("mrco"), "returned count", 4},
    {dmapTag("mpro"), "dmap protocol version", 4},
    {dmapTag("apro"), "daap protocol version", 4},
    {dmapTag("ppro"), "dpap protocol version", 4},
    {dmapTag("aeSV"), "music sharing version", 4},
    {dmapTag("atSV"), "?", 4},
    {dmapTag("mstm"), "timeout", 4},
    {dmapTag("msdc"), "database count", 4},
    {dmapTag("mstc"), "utc time", 4},
    {dmapTag("msto"), "utc offset", 4},
    {dmapTag("mlid"), "session id", 4},
    {dmapTag("cmsr"), "status reply", 4},
    {dmapTag("caas"), "available shuffle", 4},
    {dmapTag("caar"), "available repeat", 4},
    {dmapTag("cmmk"), "media kind ?", 4},
    {dmapTag("cant"), "time remaining", 4},
    {dmapTag("cast"), "total time", 4},
    {dmapTag("casa"), "?", 4},
    {dmapTag("ceNQ"), "?", 4},
    {dmapTag("cads"), "?", 4},
    {dmapTag("cmvo"), "volume", 4},
    {dmapTag("agac"), "group album count", 4},
    {dmapTag("mdbk"), "db bookmark ?", 4},
    {dmapTag("aeCs"), "?", 4},
    {dmapTag("aeMk"), "extened media kind", 4},
    {dmapTag("meds"), "edit commands supported", 4},
    {dmapTag("asbo"), "song bookmark ?", 4},
    {dmapTag("astm"), "song time", 4},
    {dmapTag("asda"), "song date added", 4},
    {dmapTag("asdk"), "song data kind ?", 4},
    {dmapTag("asdr"), "song date released", 4},
    {dmapTag("aspc"), "song user play count", 4},
    {dmapTag("ascd"), "song codec type", 4},
    {dmapTag("ascs"), "song codec subtype", 4},
    {dmapTag("asvc"), "song primary video codec", 4},
    {dmapTag("askp"), "song user skip count", 4},
    {dmapTag("aeES"), "episode sort", 4},
    {dmapTag("aeSU"), "season number", 4},
    {dmapTag("aeAK"), "? (album)", 4},
    {dmapTag("aeRK"), "? (artist)", 4},
    {dmapTag("cmbr"), "bonjour ?", 4},
    {dmapTag("mper"), "persistent id", 8},
    {dmapTag("asse"), "supports song extradata?", 8},
    {dmapTag("aeSX"), "?", 8},
    {dmapTag("aeSI"), "?", 8},
    {dmapTag("mscu"), "?", 8},
    {dmapTag("asai"), "song album id", 8},
    {dmapTag("aeIM"), "?", 8},
    {dmapTag("asri"), "song artist id", 8},
    {dmapTag("aeCd"), "cloud id ?", 8},
    {dmapTag("msma"), "speaker machine address", 8},
    {dmapTag("canp"), "now playing ids", 98},
    {dmapTag("capl"), "now playing ids atv ?", 98},
    {dmapTag("ceSD"), "status dict (binary playlist)", 98},
    {dmapTag("aeCD"), "chapter data", 98},
    {dmapTag("minm"), "item name", 99},
    {dmapTag("ceWM"), "welcome message", 99},
    {dmapTag("cmce"), "status key", 99},
    {dmapTag("cmcv"), "status value", 99},
    {dmapTag("mcna"), "code name", 99},
    {dmapTag("mcnm"), "code number", 99},
    {dmapTag("cann"), "track name", 99},
    {dmapTag("cana"), "artist name", 99},
    {dmapTag("canl"), "album name", 99},
    {dmapTag("cang"), "genre", 99},
    {dmapTag("ceNR"), "radio station name", 99},
    {dmapTag("asaa"), "song album artist", 99},
    {dmapTag("asal"), "song album", 99},
    {dmapTag("asar"), "song artist", 99},
    {dmapTag("asfm"), "song format", 99},
    {dmapTag("asdt"), "song description", 99},
    {dmapTag("ascn"), "song content description", 99},
    {dmapTag("aslc"), "song long content desc.", 99},
    {dmapTag("ascm"), "song comment", 99},
    {dmapTag("ascp"), "song composer", 99},
    {dmapTag("asgn"), "song genre", 99},
    {dmapTag("asct"), "song category", 99},
    {dmapTag("aeSN"), "series name", 99},
    {dmapTag("aeEN"), "episode number str", 99},
    {dmapTag("aeMX"), "movie info xml", 99},
    {dmapTag("aeNN"), "network name", 99},
    {dmapTag("aeCR"), "content rating", 99},
    {dmapTag("cmbd"), "bonjour description", 99},
    {dmapTag("cmbs"), "bonjour service", 99},
    {dmapTag("cmbt"), "bonjour type", 99},
    {dmapTag("cmbm"), "bonjour domain", 99},
};

// Sorted copies for a binary search: one lookup per element of every reply.
template <std::size_t N>
constexpr std::array<DMAPTagInfo, N> sortedByTag(const DMAPTagInfo (&table)[N]) {
    // Sorts a copy, because dacpContainerTags() and dacpDataTags() hand out the tables in their
    // written order. The results initialise constexpr variables, so the sorting is done at compile
    // time and lookups need no set-up.
    std::array<DMAPTagInfo, N> sorted{};
    std::copy(std::begin(table), std::end(table), sorted.begin());
    // Orders by the numeric tag, which must be the same order that findTag searches by. Case
    // counts: aeCD (type 98) and aeCd (type 8) are two different tags, as are aeMK (type 1) and
    // aeMk (type 4).
    std::sort(sorted.begin(), sorted.end(), [](const DMAPTagInfo& a, const DMAPTagInfo& b) { return a.tag < b.tag; });
    return sorted;
}
constexpr auto kSortedDMAPContainerTags = sortedByTag(kDMAPContainerTags);
// The last column selects the decoding in DACPData: 1, 2, 4 and 8 are the width of a number in
// bytes, 98 is raw bytes and 99 is text.
constexpr auto kSortedDMAPDataTags = sortedByTag(kDMAPDataTags);

template <std::size_t N>
const DMAPTagInfo* findTag(const std::array<DMAPTagInfo, N>& sorted, std::uint32_t tag) {
    // lower_bound returns the first entry that is not below the wanted tag, which for an unknown
    // tag is a neighbour or the end. Both the end test and the equality test are therefore needed,
    // in that order.
    const auto found = std::lower_bound(sorted.begin(), sorted.end(), tag,
                                        [](const DMAPTagInfo& info, std::uint32_t wanted) { return info.tag < wanted; });
    return found != sorted.end() && found->tag == tag ? &*found : nullptr;
}

}  // namespace

// Null means that the tag is not in the table. Other results point into a constant table that
// lives as long as the program, so callers may keep them and must not free them.
const DMAPTagInfo* dacpContainerTag(std::uint32_t tag) { return findTag(kSortedDMAPContainerTags, tag); }
const DMAPTagInfo* dacpDataTag(std::uint32_t tag) { return findTag(kSortedDMAPDataTags, tag); }
std::span<const DMAPTagInfo> dacpContainerTags() { return kDMAPContainerTags; }
std::span<const DMAPTagInfo> dacpDataTags() { return kDMAPDataTags; }
// Reads four bytes without any length check, so the caller has to make sure they are there.
std::uint32_t dacpReadUInt32(const std::uint8_t* bytes) { return static_cast<std::uint32_t>(readBigEndian(bytes, 4)); }

// Gives null when the stream is null, when the type is not one of those decoded, or when a
// number's payload is shorter than its type. Text that cannot be decoded still gives an object.
std::shared_ptr<DACPData> DACPData::dacpDataFromStream(const std::uint8_t* stream, std::uint64_t dataTagType,
                                                       std::uint64_t dataTagLength) {
    auto data = std::make_shared<DACPData>();
    if (!data->initWithDACPDataFromStream(stream, dataTagType, dataTagLength)) return nullptr;
    return data;
}

// The stream must hold dataTagLength bytes; only a null pointer is caught here. type_ is set last,
// after the payload was accepted, so a failed call does not change the type that description()
// goes by.
bool DACPData::initWithDACPDataFromStream(const std::uint8_t* stream, std::uint64_t dataTagType, std::uint64_t dataTagLength) {
    if (!stream) return false;
    switch (dataTagType) {
    case 1:
    case 2:
    case 4:
    case 8:
        // An empty payload counts as the number 0 and the stream is not read. This test has to
        // come before the next one, which would reject it as too short.
        if (dataTagLength == 0) {
            numericData_ = Value(std::uint64_t(0));
        } else if (dataTagLength < dataTagType) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextParser, "dmap: %llu-byte number in a payload of %llu bytes, ignored",
                             dataTagType, dataTagLength);
            return false;
        } else {
            // Reads as many bytes as the type says and ignores the rest: type 2 with the four
            // bytes 00 05 00 00 gives 5. nextData() passes equal type and length for numbers, so
            // this difference arises only for direct callers.
            numericData_ = Value(readBigEndian(stream, static_cast<std::size_t>(dataTagType)));
        }
        break;
    case 98:
        // The bytes are copied, so the object stays valid after the reply buffer is gone.
        binaryData_ = Value(Bytes(stream, stream + dataTagLength));
        break;
    case 99: {
        std::uint64_t length = dataTagLength;
        // Drops a single closing zero byte, so a payload of "abc" and a zero, 4 bytes long, gives
        // a text of 3. The length test comes first because an empty payload has no last byte to
        // look at.
        if (length > 0 && stream[length - 1] == 0) --length;
        const auto text = stringWithBytes(stream, static_cast<std::size_t>(length), StringEncoding::UTF8);
        if (!text) TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextParser, "dmap: text item is not UTF-8 (%llu bytes)", length);
        // Invalid UTF-8 leaves a nil string but does not fail the call: the item is still of type
        // 99, and description() shows it as empty text.
        stringData_ = text ? Value(*text) : Value();
        break;
    }
    default:
        return false;
    }
    type_ = dataTagType;
    return true;
}

// type_ decides which of the three values is shown, for example "length 1, 0x05 : 5" for a
// one-byte 5. No text is returned for an object that never accepted a payload, which differs from
// the empty string of an empty text item.
std::optional<std::string> DACPData::description() const {
    const std::uint64_t number = numericData_.asUnsigned().value_or(0);
    switch (type_) {
    case 1:
        return stringWithFormat("length 1, 0x%02x : %u", number, number);
    case 2:
        return stringWithFormat("length 2, 0x%04x : %u", number, number);
    case 4:
        return stringWithFormat("length 4, 0x%08x : %u", number, number);
    case 8:
        return stringWithFormat("length 8, 0x%016llx : %llu", number, number);
    case 98: {
        const auto bytes = binaryData_.asData();
        const Bytes empty;
        const Bytes& data = bytes ? *bytes : empty;
        return stringWithFormat("length %u, %@", data.size(), stringWithHexBytes(data.data(), data.size()));
    }
    case 99:
        return stringData_.asString().value_or("");
    default:
        return std::nullopt;
    }
}

// Returns the next item and moves past its payload, so repeated calls list the items of one level.
// A container's contents are not entered; its offset and length mark where its children lie in the
// buffer.
std::optional<DMAPItem> DMAPItemReader::next() {
    if (position_ >= bytes_.size()) return std::nullopt;
    const std::size_t remaining = bytes_.size() - position_;
    if (remaining < 8) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextParser, "dmap: %lu bytes left, too few for an item header", remaining);
        // One to seven leftover bytes cannot form a header. Moving to the end makes further calls
        // stop at the first test, so the log line is written once.
        position_ = bytes_.size();
        return std::nullopt;
    }
    DMAPItem item;
    item.tag = static_cast<std::uint32_t>(readBigEndian(&bytes_[position_], 4));
    const std::uint64_t announced = readBigEndian(&bytes_[position_ + 4], 4);
    item.offset = position_ + 8;
    // Cannot go below zero, because at least the 8 header bytes were found above.
    const std::uint64_t available = bytes_.size() - item.offset;
    item.length = announced;
    // In a buffer of 20 bytes, an item at position 0 that announces 50 has 12 left after its
    // header. Its length becomes 12, truncated is set, the position becomes 20 and the next call
    // ends the list.
    if (announced > available) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextParser, "dmap: item %@ announces %llu bytes, only %llu left", tagName(item.tag),
                         announced, available);
        item.length = available;
        item.truncated = true;
    }
    position_ = static_cast<std::size_t>(item.offset + item.length);
    return item;
}

// Leaves the position at the start of the payload. The caller then reads the payload with
// nextData() or nextBrowseString(), or calls this again to enter a container, whose first child
// header starts right there. With fewer than 8 bytes left nothing moves and nothing is logged.
std::optional<DMAPItem> DMAPItemReader::nextHeader() {
    if (remaining() < 8) return std::nullopt;
    DMAPItem item;
    item.tag = static_cast<std::uint32_t>(readBigEndian(&bytes_[position_], 4));
    const std::uint64_t announced = readBigEndian(&bytes_[position_ + 4], 4);
    position_ += 8;
    item.offset = position_;
    // remaining() is asked after the position has passed the header, so it counts payload bytes
    // only.
    item.length = std::min<std::uint64_t>(announced, remaining());
    item.truncated = announced > item.length;
    return item;
}

// True means that the item was the current one and its tag is in the data table; data can still be
// null if the payload could not be decoded, so callers have to test both. False means an unknown
// tag, whose payload has been skipped, or an item that is not at the current position.
bool DMAPItemReader::nextData(const DMAPItem& item, std::shared_ptr<DACPData>& data) {
    // Cleared first, so a caller that reuses one pointer in a loop never sees the previous item's
    // value.
    data.reset();
    // The payload is consumed whatever it holds; an item that is not the one just read moves nothing.
    const bool current = item.offset == position_ && item.length <= remaining();
    const std::uint64_t length = current ? item.length : 0;
    // Taken before the position moves on, since it has to point at the start of this payload.
    const std::uint8_t* stream = bytes_.data() + position_;
    position_ += static_cast<std::size_t>(length);
    const DMAPTagInfo* info = dacpDataTag(item.tag);
    if (!info || !current) return false;
    const std::uint64_t type = info->type;
    // Bytes and text may have any length, while a number is read by its table type only if the
    // payload has exactly that width.
    if (type == 98 || type == 99 || type == length) {
        data = DACPData::dacpDataFromStream(stream, type, length);
    } else {
        // A tag listed with 4 bytes that arrives with 8 is read as an 8-byte number. A length that
        // is no known width, such as 3, is refused by DACPData and leaves data null, though the
        // method still returns true.
        data = DACPData::dacpDataFromStream(stream, length, length);  // the payload's own width decides
    }
    return true;
}

// Reads the payload as text without looking up the tag and, unlike type 99, without dropping a
// closing zero byte. An item that is not current gives no value and moves nothing; bytes that are
// not UTF-8 give no value either, but the position has already passed them.
std::optional<std::string> DMAPItemReader::nextBrowseString(const DMAPItem& item) {
    if (item.offset != position_ || item.length > remaining()) return std::nullopt;
    const std::uint8_t* stream = bytes_.data() + position_;
    position_ += static_cast<std::size_t>(item.length);
    return stringWithBytes(stream, static_cast<std::size_t>(item.length), StringEncoding::UTF8);
}

std::string DMAPItemReader::tagName(std::uint32_t tag) {
    std::string name(4, '.');
    for (int i = 0; i < 4; ++i) {
        // Takes the bytes from the highest down, with shifts of 24, 16, 8 and 0, so 0x6D737474
        // gives "mstt". Bytes outside printable ASCII keep the dot the name was filled with:
        // 0x6D730074 gives "ms.t", which keeps the log readable for damaged data.
        const auto c = static_cast<unsigned char>(tag >> (24 - 8 * i));
        if (c >= 0x20 && c < 0x7F) name[static_cast<std::size_t>(i)] = static_cast<char>(c);
    }
    return name;
}
