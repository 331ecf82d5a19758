#pragma once
// Reading structure out of texts: header values, query strings, URL and separator paths, numbers.
//
//   tokenizedHTTPHeaderValueString("realm=\"a b\", nonce=\"x,y\", qop=auth")
//       -> { realm = "a b"; nonce = "x,y"; qop = auth; }   (the scheme word removed by the caller)
//   removingPercentEncoding("a%20b")       -> "a b";  "a%2" gives nothing
//   httpQueryDictionary("x=%41&y")          -> { x = A; y = y; }  ("+" stays "+"; later names win)
//   stringByAppendingURLPathComponent("http://h/a/", "/b") -> "http://h/a/b"
//   stringByRemovingPrefix("a.b.c", ".")    -> "b.c";  "abc" stays "abc"
//   componentsSeparatedByString("a,,b", ",") -> {"a", "", "b"}
//   stringByRemovingWhitespace(" a\tb\n")   -> "ab"
//   substringsWithLength("abcde", 2)        -> {"ab", "cd", "e"}  (UTF-16 units)
//   unsignedLongLongValue("  42kg")         -> 42
//   uuid16("abc")                           -> 0x9001 (first 4 hex digits of md5String)
//
// Text that is not valid UTF-8 reads as the empty text (logged; see UnicodeText.h), except in
// componentsSeparatedByString, which works on bytes. Every function may run on any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

// Protocol text (HTTP heads, wire forms): ASCII blanks trimmed, ASCII letters lowercased.
inline std::string_view asciiTrimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r'))) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r'))) text.remove_suffix(1);
    return text;
}
inline std::string asciiLowercased(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return result;
}

// "192.168.1.5": four decimal octets without leading zeros, the one form every address reader
// takes the same way.
inline bool isDottedQuad(std::string_view host) {
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (host.empty() || host.front() != '.') return false;
            host.remove_prefix(1);
        }
        std::size_t digits = 0;
        unsigned value = 0;
        while (digits < host.size() && digits < 4 && host[digits] >= '0' && host[digits] <= '9')
            value = value * 10 + static_cast<unsigned>(host[digits++] - '0');
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && host.front() == '0')) return false;
        host.remove_prefix(digits);
    }
    return host.empty();
}

// Digest-challenge parameters: name=value pairs separated by commas; double quotes group a value
// (and are dropped); spaces outside quotes are skipped; a pair with an empty name or value is left out.
Dictionary tokenizedHTTPHeaderValueString(std::string_view text);

// Every "%XX" replaced by its byte; nothing for a "%" without two hex digits or bytes that do not
// form UTF-8, as the platform's percent decoding does.
std::optional<std::string> removingPercentEncoding(std::string_view text);

// A part whose name or value is not valid percent encoding (or decodes to invalid UTF-8) is
// skipped, and so is an empty part ("a=1&&b=2" has two entries).
Dictionary httpQueryDictionary(std::string_view text);

// The pieces between the separators, in order, empty pieces kept: "" gives {""}, ",a," gives
// {"", "a", ""}; an empty separator gives {text}. The pieces are views into `text`.
std::vector<std::string_view> componentsSeparatedByString(std::string_view text, std::string_view separator);

std::string stringByAppendingURLPathComponent(std::string_view text, std::string_view component);
std::string stringByRemovingPrefix(std::string_view text, std::string_view separator);

// Every match of the regular expression "\s" removed; nothing (and a log line) when the expression
// cannot be built.
std::optional<std::string> stringByRemovingWhitespace(std::string_view text);

// Pieces of `length` UTF-16 units, the last one shorter; {text} for an empty text or a length of 0.
// A piece boundary inside a surrogate pair leaves U+FFFD on both sides (see platform/Utf16.h).
std::vector<std::string> substringsWithLength(std::string_view text, std::size_t length);

// The decimal number at the start of the text after white space. No digit there: errno is set
// (EINVAL for an empty text, ERANGE otherwise) and the result is UINT64_MAX, as it is on overflow.
std::uint64_t unsignedLongLongValue(std::string_view text);

std::uint16_t uuid16(std::string_view text);
