#pragma once
// DMAP replies (the tagged binary format of DACP and DAAP libraries): the hub's tag vocabulary, the
// walk over items and the value of one item. This is the one DMAP reader of the hub: the feedback
// families and the media library's DACP replies both walk with it.
//
// An item is a 4-byte tag code, a 4-byte payload length and the payload, all big-endian.
//
//   DMAPItemReader reader(replyBytes);                 // nested: one reader per container payload
//   while (auto item = reader.next()) {
//       if (dacpIsContainerTag(item->tag)) { DMAPItemReader inner(reader.payload(*item)); ... continue; }
//       auto value = DACPData::dacpDataFromStream(reader.payload(*item).data(), typeOf(item->tag), item->length);
//   }
//
//   DMAPItemReader flat(replyBytes);                   // flat: containers' payloads are the items after them
//   while (auto item = flat.nextHeader()) {
//       if (dacpIsContainerTag(item->tag)) continue;
//       std::shared_ptr<DACPData> value = flat.nextData(*item);   // typed by the tag table, consumes the payload
//   }
//
// A length reaching past the end of the bytes is cut to what remains (the item is marked
// truncated); a header cut short ends the walk. Nothing is ever read past the end.
//
// DACPData types: 1, 2, 4, 8 (unsigned big-endian numbers of that width), 98 (bytes), 99 (UTF-8
// text, one final NUL byte dropped). Numbers are read at the type's width; a payload shorter than
// the width (a caller's mistake: the family passes the payload length as the type) gives no item.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/Value.h"

class DACPData {
public:
    // dataTagLength bytes at stream must be readable. Nothing for no stream or an unknown type.
    static std::shared_ptr<DACPData> dacpDataFromStream(const std::uint8_t* stream, std::uint64_t dataTagType,
                                                        std::uint64_t dataTagLength);

    std::uint64_t type() const { return type_; }
    void setType(std::uint64_t type) { type_ = type; }
    const Value& numericData() const { return numericData_; }
    void setNumericData(Value value) { numericData_ = std::move(value); }
    const Value& binaryData() const { return binaryData_; }
    void setBinaryData(Value value) { binaryData_ = std::move(value); }
    const Value& stringData() const { return stringData_; }
    void setStringData(Value value) { stringData_ = std::move(value); }

    // The item for logs ("length 2, 0x0102 : 258", "length 3, <hex dump>", the text); nothing for
    // an unknown type.
    std::optional<std::string> description() const;

private:
    bool initWithDACPDataFromStream(const std::uint8_t* stream, std::uint64_t dataTagType, std::uint64_t dataTagLength);

    std::uint64_t type_ = 0;
    Value numericData_;
    Value binaryData_;
    Value stringData_;
};

// The hub's DMAP vocabulary. A tag is its four characters read as a big-endian number
// (dmapTag("mstt") == 0x6D737474). Containers have type 0; data tags 1, 2, 4, 8 (numbers of that
// width), 98 (bytes) or 99 (text). A tag in neither table is skipped whole.
struct DMAPTagInfo {
    std::uint32_t tag;
    const char* name;
    std::uint8_t type;
};
constexpr std::uint32_t dmapTag(const char (&chars)[5]) {
    return (std::uint32_t(std::uint8_t(chars[0])) << 24) | (std::uint32_t(std::uint8_t(chars[1])) << 16) |
           (std::uint32_t(std::uint8_t(chars[2])) << 8) | std::uint32_t(std::uint8_t(chars[3]));
}
// The table entry of a tag; nullptr when the tag is not in that table.
const DMAPTagInfo* dacpContainerTag(std::uint32_t tag);
const DMAPTagInfo* dacpDataTag(std::uint32_t tag);
inline bool dacpIsContainerTag(std::uint32_t tag) { return dacpContainerTag(tag) != nullptr; }
inline bool dacpIsDataTag(std::uint32_t tag) { return dacpDataTag(tag) != nullptr; }
// Every entry of each table, in table order.
std::span<const DMAPTagInfo> dacpContainerTags();
std::span<const DMAPTagInfo> dacpDataTags();
// Four bytes as a big-endian number; the caller has checked that they are there.
std::uint32_t dacpReadUInt32(const std::uint8_t* bytes);

struct DMAPItem {
    std::uint32_t tag = 0;          // the four tag characters as a big-endian number ('mlit')
    std::uint64_t offset = 0;       // of the payload, from the start of the reader's bytes
    std::uint64_t length = 0;       // of the payload, after clamping
    bool truncated = false;         // the announced length reached past the end
};

class DMAPItemReader {
public:
    explicit DMAPItemReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // The next item, its payload skipped; nothing at the end (or when fewer than 8 header bytes
    // remain, logged).
    std::optional<DMAPItem> next();

    // The flat walk. nextHeader() reads only the header (nothing, and no move, when fewer than 8
    // bytes remain): the payload is read next, by nextData() or nextBrowseString(), or, for a
    // container, as the items that follow.
    std::optional<DMAPItem> nextHeader();
    // The item of a data tag, typed by the tag table: a number's width is the payload's own length
    // (a 4-byte value under a 1-byte tag reads as 4 bytes). The payload is consumed in every case;
    // the result is false for a tag in neither table, and true with no item for a payload that
    // cannot be one (a 3-byte number).
    bool nextData(const DMAPItem& item, std::shared_ptr<DACPData>& data);
    // The payload as UTF-8 text (nothing for invalid UTF-8), consumed.
    std::optional<std::string> nextBrowseString(const DMAPItem& item);
    std::size_t offset() const { return position_; }
    std::size_t remaining() const { return bytes_.size() - position_; }

    std::span<const std::uint8_t> payload(const DMAPItem& item) const { return bytes_.subspan(item.offset, item.length); }
    bool isAtEnd() const { return position_ >= bytes_.size(); }

    static std::string tagName(std::uint32_t tag);  // "mlit"; non-printing bytes as '.'

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};
