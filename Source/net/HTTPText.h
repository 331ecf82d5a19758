#pragma once
// Small ASCII rules of HTTP text: header names and the words of a response head are ASCII, and
// compare without regard to case in the ASCII sense only (a Unicode fold would let "ſ" match "s").
//
//   equalsIgnoringASCIICase("content-length", "Content-Length")  -> true
//   hasPrefixIgnoringASCIICase("Digest realm=x", "digest")        -> true
//   containsIgnoringASCIICase("text/html; charset=gzip", "GZIP")  -> true
//   trimmedHTTPWhitespace(" \tvalue \r")                          -> "value"
//   hasLineBreak("a\r\nb")                                        -> true (CR, LF or NUL)
//
// Every function may run on any thread.

#include <algorithm>
#include <cstddef>
#include <string_view>

inline char asciiLowercase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLowercase(x) == asciiLowercase(y); });
}

inline bool hasPrefixIgnoringASCIICase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringASCIICase(text.substr(0, prefix.size()), prefix);
}

inline bool hasSuffixIgnoringASCIICase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && equalsIgnoringASCIICase(text.substr(text.size() - suffix.size()), suffix);
}

inline bool containsIgnoringASCIICase(std::string_view text, std::string_view needle) {
    if (needle.empty()) return false;
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char x, char y) {
               return asciiLowercase(x) == asciiLowercase(y);
           }) != text.end();
}

// White space as the platform's white-space set sees it in ASCII text: space, tab, CR, LF, VT, FF.
inline bool isHTTPWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

inline std::string_view trimmedHTTPWhitespace(std::string_view text) {
    while (!text.empty() && isHTTPWhitespace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isHTTPWhitespace(text.back())) text.remove_suffix(1);
    return text;
}

// A character that would end or split a line of an HTTP head.
inline bool hasLineBreak(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}
