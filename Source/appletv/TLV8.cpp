// TLV8: building, parsing and joining the pairing records.
#include "appletv/TLV8.h"

#include <algorithm>
#include <limits>

namespace {

// An item's length travels in one byte, so 255 is the most a single item can hold.
constexpr std::size_t maximumItemLength = 255;

// Two neighbouring items of one type only where the first is full, so that a run is one split value.
bool tlv8_context_append_item(TLV8Context& context, TLV8Item item) {
    if (item.value.empty() || item.value.size() > maximumItemLength) return false;
    // Stored items hold 1 to 255 bytes, so the remainder is zero only for a full one. After a
    // 300-byte value, stored as 255 and 45, another item of that type is refused, because a reader
    // would join it to the 45. Only the last item is looked at: the same type may return after a
    // different one.
    if (!context.items.empty() && context.items.back().type == item.type && context.items.back().value.size() % maximumItemLength != 0) {
        return false;
    }
    // The two extra bytes are the type and the length.
    context.totalSize += static_cast<std::int32_t>(item.value.size() + 2);
    context.items.push_back(std::move(item));
    return true;
}

}  // namespace

std::optional<TLV8Context> tlv8_context_create(std::span<const std::uint8_t> bytes) {
    TLV8Context context;
    std::size_t at = 0;
    while (at < bytes.size()) {
        // A single leftover byte cannot hold both type and length.
        if (bytes.size() - at < 2) return std::nullopt;
        const std::size_t length = bytes[at + 1];
        // The check above leaves at least two bytes, so the subtraction cannot wrap. For 06 01 03
        // the remainder is 3 - 0 - 2 = 1, which covers the length of 1.
        if (length == 0 || bytes.size() - at - 2 < length) return std::nullopt;
        TLV8Item item{bytes[at], Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at + 2), bytes.begin() + static_cast<std::ptrdiff_t>(at + 2 + length))};
        if (!tlv8_context_append_item(context, std::move(item))) return std::nullopt;
        at += length + 2;
    }
    return context;
}

bool tlv8_insert_bytes(TLV8Context& context, std::uint8_t type, std::span<const std::uint8_t> value) {
    // An empty value would pass through the loop without adding an item, so it is refused here.
    if (value.empty() || value.size() > std::numeric_limits<std::uint16_t>::max()) return false;
    // A value of 600 bytes becomes items of 255, 255 and 90.
    for (std::size_t at = 0; at < value.size(); at += maximumItemLength) {
        const std::size_t length = std::min(maximumItemLength, value.size() - at);
        TLV8Item item{type, Bytes(value.begin() + static_cast<std::ptrdiff_t>(at), value.begin() + static_cast<std::ptrdiff_t>(at + length))};
        // Only the first piece can be refused, when the context ends in a short item of this type;
        // later pieces follow a full one.
        if (!tlv8_context_append_item(context, std::move(item))) return false;
    }
    return true;
}

bool tlv8_insert_uint64(TLV8Context& context, std::uint8_t type, std::uint64_t value) {
    Bytes bytes;
    // The body runs before the test, so 0 still gives one byte. 300 gives 2C 01.
    do {
        bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
        value >>= 8;
    } while (value != 0);
    return tlv8_insert_bytes(context, type, bytes);
}

std::optional<Bytes> tlv8_copy_bytes(const TLV8Context& context, std::uint8_t type) {
    Bytes joined;
    bool found = false;
    for (const TLV8Item& item : context.items) {
        if (item.type != type) continue;
        found = true;
        joined.insert(joined.end(), item.value.begin(), item.value.end());
        if (joined.size() > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    }
    if (!found) return std::nullopt;
    return joined;
}

std::optional<std::uint64_t> tlv8_get_uint64(const TLV8Context& context, std::uint8_t type) {
    const std::optional<Bytes> bytes = tlv8_copy_bytes(context, type);
    if (!bytes) return std::nullopt;
    std::uint64_t value = 0;
    // The cap of eight bytes keeps the shift at 56 or less. 2C 01 reads back as 0x2C + 0x100 =
    // 300.
    for (std::size_t i = 0; i < std::min<std::size_t>(bytes->size(), 8); ++i) value |= std::uint64_t{(*bytes)[i]} << (8 * i);
    return value;
}

std::optional<Bytes> tlv8_serialize(const TLV8Context& context) {
    // An empty context gives nothing, although tlv8_context_create accepts an empty buffer.
    if (context.items.empty()) return std::nullopt;
    Bytes out;
    out.reserve(static_cast<std::size_t>(context.totalSize));
    for (const TLV8Item& item : context.items) {
        out.push_back(item.type);
        out.push_back(static_cast<std::uint8_t>(item.value.size()));
        out.insert(out.end(), item.value.begin(), item.value.end());
    }
    return out;
}
