#pragma once
// DMAP replies (the tagged binary format of DACP and DAAP libraries): the walk over items and the
// value of one item.
//
// An item is a 4-byte tag code, a 4-byte payload length and the payload, all big-endian.
//
//   DMAPItemReader reader(replyBytes);                 // or a container's payload
//   while (auto item = reader.next()) {
//       if (isContainer(item->tag)) { DMAPItemReader inner(reader.payload(*item)); ... continue; }
//       auto value = DACPData::dacpDataFromStream(reader.payload(*item).data(), typeOf(item->tag), item->length);
//   }
//
// A length reaching past the end of the bytes is cut to what remains (logged, and the item is
// marked truncated); a header cut short ends the walk (logged). Nothing is ever read past the end.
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

struct DMAPItem {
    std::uint32_t tag = 0;          // the four tag characters as a big-endian number ('mlit')
    std::uint64_t offset = 0;       // of the payload, from the start of the reader's bytes
    std::uint64_t length = 0;       // of the payload, after clamping
    bool truncated = false;         // the announced length reached past the end
};

class DMAPItemReader {
public:
    explicit DMAPItemReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // The next item, or nothing at the end (or when fewer than 8 header bytes remain, logged).
    std::optional<DMAPItem> next();
    std::span<const std::uint8_t> payload(const DMAPItem& item) const { return bytes_.subspan(item.offset, item.length); }
    bool isAtEnd() const { return position_ >= bytes_.size(); }

    static std::string tagName(std::uint32_t tag);  // "mlit"; non-printing bytes as '.'

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};
