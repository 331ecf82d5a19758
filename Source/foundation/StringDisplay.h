#pragma once
// Texts for log lines and for display on handsets: masked secrets, hex dumps, byte counts,
// durations, dates and error numbers. Lengths and positions are UTF-16 code units.
//
// Masking (log lines)
//   obfuscatedString("secretpassword1")     -> "secr ... ord1";  "secret" -> "sec ..."
//   stringByHidingEmailAddress("abcdef@x.io") -> "a****f@x.io";  nothing for a non-address
//   truncatedStringAtIndex("abcdef", 3)     -> "abc..."
//
// Bytes (log lines)
//   hexStringWithData({0xAB, 0x01})         -> "AB01"
//   stringWithHexData(bytes)                -> "length 3:\n0x0000  414243..." (32 bytes a line)
//   string16WithHexData(bytes)              -> the same with 16 bytes a line
//   stringWithRawData({'a', 0x00})          -> "a\x00"
//   stringWithLoggingString("a\r\nb")       -> "length 4: [a\nb]";  nil -> "length 0: (nil)"
//   stringWithLoggingData(bytes, 10)        -> "length 10/4: [...]" (bytes read as UTF-8 or Latin-1)
//
// Display
//   stringWithMilliseconds(59999) -> "0:59";  stringWithSeconds(3600) -> "1:00:00"
//   stringWithSize(1024) -> "1.0 KB";  stringWithExactSize(1234567) -> "1,234,567" (current locale)
//   stringWithEpoch(0) -> the short date of the current locale and time zone ("1/1/70")
//   stringWithErrnoValue(ENOENT) -> "2 (No such file or directory)"
//   stringWithOSError(-25300) -> the keychain's message for the status
//
// Text that is not valid UTF-8 reads as the empty text (logged; see UnicodeText.h). Every function
// may run on any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

std::string obfuscatedString(std::string_view text);
std::optional<std::string> stringByHidingEmailAddress(std::string_view text);
std::string truncatedStringAtIndex(std::string_view text, std::size_t index);

std::string hexStringWithData(const Bytes& data);
std::string stringWithHexBytes(const void* bytes, std::size_t length);
std::string stringWithHexData(const Bytes& data);
std::string string16WithHexBytes(const void* bytes, std::size_t length);
std::string string16WithHexData(const Bytes& data);
std::string stringWithRawBytes(const void* bytes, std::size_t length);
std::string stringWithRawData(const Bytes& data);

// `text` is a string value or nil; `data` a data value or nil. Any other kind is logged and shown
// as "(nil)". `bytesSoFar`, when given, is shown before the length ("%lu/%lu").
std::string stringWithLoggingString(const Value& text, std::optional<std::uint64_t> bytesSoFar = std::nullopt);
std::string stringWithLoggingData(const Value& data, std::optional<std::uint64_t> bytesSoFar = std::nullopt);

std::string stringWithMinutes(std::uint64_t minutes);
std::string stringWithSeconds(std::uint64_t seconds);
std::string stringWithMilliseconds(std::uint64_t milliseconds);
std::string stringWithEpoch(double secondsSince1970);
std::string stringWithSize(std::uint64_t byteCount);
std::string stringWithExactSize(std::uint64_t number);
std::string stringWithErrnoValue(int errnoValue);
std::string stringWithOSError(std::int32_t status);
