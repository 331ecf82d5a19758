#pragma once
// UTF-16 views of UTF-8 text.
//
// Strings are UTF-8 in memory, but the platform string counts, indexes and orders by UTF-16 code
// units: "é" has length 1, "😀" length 2, and U+FF5E sorts after U+1F600 (its high surrogate
// 0xD83D is smaller). Wherever a length, an index, a range or an order of text is part of what
// the system does, use these helpers rather than byte offsets.
//
//   utf16Length("a😀b")                 -> 4
//   utf16Substring("a😀b", 1, 2)        -> "😀"
//   utf16IndexOf("a😀b", "b")           -> 3
//   utf16Compare(a, b) < 0              // code-unit order, no locale
//
// Invalid UTF-8
//   Every byte that does not begin a complete, well-formed sequence (a stray continuation byte,
//   a truncated or overlong sequence, an encoded surrogate, anything above U+10FFFF) reads as one
//   U+FFFD, one code unit. All helpers agree on this, so lengths and indexes stay consistent;
//   isValidUtf8() tells whether any such byte is present.
//
// Ranges
//   Out-of-range locations and lengths are clamped to the text, never an error. A range boundary
//   that falls between the two halves of a surrogate pair keeps the half inside the range as
//   U+FFFD (UTF-8 cannot hold a lone surrogate), so the result still has the requested length in
//   code units.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

bool isValidUtf8(std::string_view utf8);

std::size_t utf16Length(std::string_view utf8);

// -1, 0 or 1: the order of the two texts' UTF-16 code-unit sequences.
int utf16Compare(std::string_view a, std::string_view b);

// The code units [location, location + length), clamped to the text.
std::string utf16Substring(std::string_view utf8, std::size_t location, std::size_t length);

// The first occurrence of needle in haystack, as a location in code units. An empty needle is
// never found, as on the platform.
std::optional<std::size_t> utf16IndexOf(std::string_view haystack, std::string_view needle);

// The code unit at an index (a surrogate half for characters above U+FFFF); nothing past the end.
std::optional<char16_t> utf16CharacterAt(std::string_view utf8, std::size_t index);

// The byte offset in utf8 where the code unit at `index` begins (the text's size past the end).
// An index that falls inside a surrogate pair gives the offset of that character.
std::size_t utf8OffsetOfUtf16Index(std::string_view utf8, std::size_t index);

// The number of code units before a byte offset; a character that the offset cuts counts as before it.
std::size_t utf16IndexOfUtf8Offset(std::string_view utf8, std::size_t offset);

std::u16string toUtf16(std::string_view utf8);

// Nothing when the units hold a lone surrogate: such text has no UTF-8 form.
std::optional<std::string> fromUtf16(std::u16string_view utf16);
