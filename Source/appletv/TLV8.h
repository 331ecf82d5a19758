#pragma once
// TLV8: the type-length-value records that pair-setup and pair-verify carry. An item is a type
// byte, a length byte and 1 to 255 value bytes; a longer value travels as consecutive items of its
// type, each full but the last.
//
//   TLV8Context out;
//   tlv8_insert_bytes(out, 6, state);        // false when refused
//   std::optional<Bytes> wire = tlv8_serialize(out);
//
//   std::optional<TLV8Context> in = tlv8_context_create(received);   // nothing when malformed
//   std::optional<Bytes> salt = tlv8_copy_bytes(*in, 2);             // every item of the type, joined
//
// A received buffer is outside input: an item whose length byte is 0, whose value runs past the end,
// or that follows a short item of its own type fails the whole parse; a joined value longer than
// 65535 bytes is refused.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/Value.h"

struct TLV8Item {
    std::uint8_t type = 0;
    Bytes value;  // 1 to 255 bytes
};

struct TLV8Context {
    std::vector<TLV8Item> items;
    std::int32_t totalSize = 0;  // what tlv8_serialize writes
};

// An empty context for no bytes; nothing when the bytes do not parse.
std::optional<TLV8Context> tlv8_context_create(std::span<const std::uint8_t> bytes);
// The value (1 to 65535 bytes) as items of at most 255 bytes; false at the first refused item
// (the items appended before it stay).
bool tlv8_insert_bytes(TLV8Context& context, std::uint8_t type, std::span<const std::uint8_t> value);
// Little-endian, least significant byte first, as few bytes as it takes (at least one).
bool tlv8_insert_uint64(TLV8Context& context, std::uint8_t type, std::uint64_t value);
std::optional<Bytes> tlv8_copy_bytes(const TLV8Context& context, std::uint8_t type);
// Only the first eight bytes of the joined value count.
std::optional<std::uint64_t> tlv8_get_uint64(const TLV8Context& context, std::uint8_t type);
std::optional<Bytes> tlv8_serialize(const TLV8Context& context);
