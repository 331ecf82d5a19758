#pragma once
// CommandText: a command code being filled in for the wire, kept as segments that remember where
// each piece came from, so that what a handset or a device supplied is never read as code.
//
//   CommandText text("GET /play?item=##&id=$DEVICEID$");
//   controller.substituteCommandKeywords(text, entry, true, &reject);
//   text.joined()  -> "GET /play?item=A%20B&id=home-1"
//
// Segments
//   Code       the code set's own text: placeholders and keywords are found here only, and the
//              escapes "\xHH" and "\r" are decoded here (decodedBytes()).
//   Keyword    a value the hub filled in for a keyword: decoded like code (the duplicate-mode
//              keyword inserts "\x02"), never scanned for further keywords.
//   Secret     a keyword value that is a credential, token or cookie: like Keyword, and masked in
//              every trace (maskedText()).
//   Parameter  a caller's parameter: inserted as plain bytes, never scanned, and not decoded on
//              line, HTTP and JSON connections. A parameter "$AUTH2$" goes out as those seven
//              characters. On the binary connections, where a byte cannot add a command, parameters
//              are decoded like the rest (decodedBytes(true)): a volume in a binary format arrives
//              as "\x00\x1E".
//
// Escape decoding (decodedBytes): backslash, "x", two hexadecimal digits -> that byte; a backslash
// and any other character are copied; "\x" not followed by two hexadecimal digits is copied as it
// is; a backslash (or "\x", "\xH") cut off at the very end of the text is dropped.
//
// A CommandText is a plain value of the controller's thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

class CommandText {
public:
    enum class Kind { Code, Keyword, Secret, Parameter };
    struct Segment {
        std::string text;
        Kind kind = Kind::Code;
    };

    CommandText() = default;
    explicit CommandText(std::string code) { append(std::move(code), Kind::Code); }

    const std::vector<Segment>& segments() const { return segments_; }
    void append(std::string text, Kind kind);
    std::string joined() const;
    bool contains(std::string_view needle) const { return joined().find(needle) != std::string::npos; }

    // Replaces every occurrence of `needle` inside code segments with `value` (a segment of
    // `kind`), left to right; returns the count. Occurrences never span two segments.
    std::size_t replaceInCode(std::string_view needle, const std::string& value, Kind kind);
    // Appends to the text of the last code segment (a new one when the last is not code).
    void appendCode(std::string_view text);

    // True when a segment of `kind` holds one of `bytes`.
    bool kindContainsAnyOf(Kind kind, std::string_view bytes) const;
    // The first position of `needle` that lies inside a code segment, as an offset into joined().
    std::size_t findInCode(std::string_view needle) const;

    // The wire bytes: "\r" and "\xHH" decoded in code and keyword segments, parameters as they are;
    // with decodeParameters the whole text is decoded as one.
    Bytes decodedBytes(bool decodeParameters = false) const;
    // `text` with every secret value of this command replaced by the mask, for traces.
    std::string masked(std::string text) const;

private:
    std::vector<Segment> segments_;
};

// The WS-Security UsernameToken header (password digest) for a user name, a password, 20 nonce
// bytes and the creation time text ("2021-03-04T05:06:07Z").
std::string webServicesSecurityHeader(const std::string& username, const std::string& password, const Bytes& nonce,
                                      const std::string& created);
// The current UTC time as the header's creation text.
std::string webServicesSecurityCreatedNow();
