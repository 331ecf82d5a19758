#pragma once
// Escaping and encoding of text for URLs, device protocols and JSON, and the digests of a text.
//
//   sonosURLEncode("a b/é")                -> "a%20b%2F%C3%A9"  (RFC 3986 unreserved kept)
//   percentEscaped("a/b c")                -> "a/b%20c"         (17 characters escaped, "/" kept)
//   percentEscapedWithSlash("a/b c")       -> "a%2Fb%20c"
//   percentEscapedDAAPServiceName("Kid's Mac") -> "Kid%5C's%20Mac"
//   jsonEscapedString("a\"b\n")            -> "a\\\"b\\n"       (control characters other than
//                                             \b \t \n \f \r pass through unchanged)
//   unicodeHexEscapeCharactersInSet("é<", [](char16_t u) { return u > 0x7F; }) -> "\\u00e9<"  (per UTF-16 unit)
//   md5String("abc")                       -> "900150983cd24fb0d6963f7d28e17f72"
//   base64String("abc")                    -> "YWJj"
//
// Percent escapes always use upper-case hex, except the two lower-case ones of the DAAP table
// ("%2f", "%3f"), which DAAP peers expect. Text that is not valid UTF-8 reads as the empty text
// (logged; see UnicodeText.h). Every function may run on any thread.

#include <functional>
#include <string>
#include <string_view>

// Every occurrence of `target` replaced, left to right, without rescanning what was put in.
std::string stringByReplacingOccurrencesOfString(std::string_view text, std::string_view target,
                                                 std::string_view replacement);
std::string sonosURLEncode(std::string_view text);
std::string percentEscaped(std::string_view text);
std::string percentEscapedWithSlash(std::string_view text);
std::string percentEscapedDAAPServiceName(std::string_view text);
std::string jsonEscapedString(std::string_view text);

// Each UTF-16 unit for which `inSet` answers true becomes "\u%04x" (lower-case hex); the halves of
// a character above U+FFFF are tested and written one by one.
std::string unicodeHexEscapeCharactersInSet(std::string_view text, const std::function<bool(char16_t unit)>& inSet);

// MD5 of the text's UTF-8 bytes up to its first NUL, as 32 lower-case hex digits.
std::string md5String(std::string_view text);
// Base64 of the text's UTF-8 bytes.
std::string base64String(std::string_view text);
