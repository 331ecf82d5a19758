#include "feedback/DMAPTaggedItems.h"

#include "foundation/StringDecoding.h"
#include "foundation/StringDisplay.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Format.h"

namespace {

std::uint64_t readBigEndian(const std::uint8_t* bytes, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[i];
    return value;
}

}  // namespace

std::shared_ptr<DACPData> DACPData::dacpDataFromStream(const std::uint8_t* stream, std::uint64_t dataTagType,
                                                       std::uint64_t dataTagLength) {
    auto data = std::make_shared<DACPData>();
    if (!data->initWithDACPDataFromStream(stream, dataTagType, dataTagLength)) return nullptr;
    return data;
}

bool DACPData::initWithDACPDataFromStream(const std::uint8_t* stream, std::uint64_t dataTagType, std::uint64_t dataTagLength) {
    if (!stream) return false;
    switch (dataTagType) {
    case 1:
    case 2:
    case 4:
    case 8:
        if (dataTagLength == 0) {
            numericData_ = Value(std::uint64_t(0));
        } else if (dataTagLength < dataTagType) {
            TovrinLogMessage(3, TovrinLogContextParser, "dmap: %llu-byte number in a payload of %llu bytes, ignored",
                             dataTagType, dataTagLength);
            return false;
        } else {
            numericData_ = Value(readBigEndian(stream, static_cast<std::size_t>(dataTagType)));
        }
        break;
    case 98:
        binaryData_ = Value(Bytes(stream, stream + dataTagLength));
        break;
    case 99: {
        std::uint64_t length = dataTagLength;
        if (length > 0 && stream[length - 1] == 0) --length;
        const auto text = stringWithBytes(stream, static_cast<std::size_t>(length), StringEncoding::UTF8);
        if (!text) TovrinLogMessage(3, TovrinLogContextParser, "dmap: text item is not UTF-8 (%llu bytes)", length);
        stringData_ = text ? Value(*text) : Value();
        break;
    }
    default:
        return false;
    }
    type_ = dataTagType;
    return true;
}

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

std::optional<DMAPItem> DMAPItemReader::next() {
    if (position_ >= bytes_.size()) return std::nullopt;
    const std::size_t remaining = bytes_.size() - position_;
    if (remaining < 8) {
        TovrinLogMessage(3, TovrinLogContextParser, "dmap: %lu bytes left, too few for an item header", remaining);
        position_ = bytes_.size();
        return std::nullopt;
    }
    DMAPItem item;
    item.tag = static_cast<std::uint32_t>(readBigEndian(&bytes_[position_], 4));
    const std::uint64_t announced = readBigEndian(&bytes_[position_ + 4], 4);
    item.offset = position_ + 8;
    const std::uint64_t available = bytes_.size() - item.offset;
    item.length = announced;
    if (announced > available) {
        TovrinLogMessage(3, TovrinLogContextParser, "dmap: item %@ announces %llu bytes, only %llu left", tagName(item.tag),
                         announced, available);
        item.length = available;
        item.truncated = true;
    }
    position_ = static_cast<std::size_t>(item.offset + item.length);
    return item;
}

std::string DMAPItemReader::tagName(std::uint32_t tag) {
    std::string name(4, '.');
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>(tag >> (24 - 8 * i));
        if (c >= 0x20 && c < 0x7F) name[static_cast<std::size_t>(i)] = static_cast<char>(c);
    }
    return name;
}
