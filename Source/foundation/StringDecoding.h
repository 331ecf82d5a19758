#pragma once
// Text from bytes in a named encoding; nothing when the bytes are not valid in it.
//
//   stringWithUTF8Data(bytes)                                   UTF-8, every byte kept (a NUL too)
//   stringWithData(bytes, StringEncoding::ISOLatin1)            each byte is U+0000 to U+00FF
//   stringWithBytes(p, n, StringEncoding::UTF16LittleEndian)    n must be even
//
// Results are UTF-8. Every function may run on any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Value.h"

// The platform's encoding numbers, so that a stored or received number means the same here.
enum class StringEncoding : std::uint32_t {
    ASCII = 1,
    UTF8 = 4,
    ISOLatin1 = 5,
    WindowsCP1252 = 12,
    UTF16 = 10,  // a byte-order mark decides; big-endian without one
    UTF16BigEndian = 0x90000100,
    UTF16LittleEndian = 0x94000100,
};

std::optional<std::string> stringWithBytes(const void* bytes, std::size_t length, StringEncoding encoding);
std::optional<std::string> stringWithData(const Bytes& data, StringEncoding encoding);
std::optional<std::string> stringWithUTF8Data(const Bytes& data);
