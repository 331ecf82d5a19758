/*
 * Converts between a list of parts and one multipart body, working on byte offsets throughout. For
 * writing, each part serialises its own headers and data, and the joining code puts delimiter
 * lines around the results, giving up on the whole body if any part contains the boundary. For
 * reading, the splitter finds delimiter lines, copies the bytes between them into new parts and
 * parses each at once. The header written for sending and the headers decoded from received data
 * are kept apart, so neither direction changes the other's. The small text helpers return views
 * into the caller's bytes, which must outlive them.
 */
#include "net/TovrinMultipartPart.h"

#include <algorithm>
#include <functional>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/HTTPText.h"

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// `from` must not exceed the size, or the length `to - from` wraps around. The view is void as
// soon as `bytes` grows.
std::string_view asText(const Bytes& bytes, std::size_t from = 0, std::size_t to = std::string_view::npos) {
    to = std::min(to, bytes.size());
    return std::string_view(reinterpret_cast<const char*>(bytes.data()) + from, to - from);
}

// `text` must not view `out` itself, since the insert may move the buffer it reads from.
void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

std::string lowercased(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), asciiLowercase);
    return result;
}

// Splits at ";" outside double quotes, so that a quoted file name may hold one.
std::vector<std::string_view> splitParameters(std::string_view text) {
    // There is at least one piece, even for empty text, so callers may take pieces[0] unchecked.
    // Spaces around a piece stay for the caller to trim: `a; n="x;y"` gives `a` and ` n="x;y"`. A
    // quote left open makes the rest of the text one piece.
    std::vector<std::string_view> pieces;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') {
            quoted = !quoted;
        } else if (text[i] == ';' && !quoted) {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// Where the text "\r\n--B" at `at` ends a part: the length of the whole delimiter line and
// whether it is the closing one; nothing when it is only the start of a longer token.
struct Delimiter {
    // Counted from `at`, so `at + length` is the first byte of the next part.
    std::size_t length;
    bool closing;
};
// `markLength` is passed in because the opening delimiter at the start of a body has no line end
// before it. With boundary B, "\r\n--B \t\r\n" and a mark of 5: the padding moves i from 5 to 7,
// and the length is 9.
std::optional<Delimiter> delimiterAt(std::string_view body, std::size_t at, std::size_t markLength) {
    std::size_t i = at + markLength;
    // Tested before padding is skipped, so the two dashes must follow the boundary directly; what
    // comes after them is not looked at. The mark was matched at `at`, so i is at most the body's
    // size and substr cannot throw.
    if (body.substr(i, 2) == "--") return Delimiter{i + 2 - at, true};
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;  // transport padding
    if (body.substr(i, 2) == kLineEnd) return Delimiter{i + 2 - at, false};
    return std::nullopt;
}

}  // namespace

// encodedHeaders_ is edited in place by setHeader, hence the mutableCopy. decodedHeaders_ is only
// replaced whole by parse(), so plain copying is enough.
TovrinMultipartPart::TovrinMultipartPart(const TovrinMultipartPart& other)
    : data_(other.data_),
      encodedHeaders_(other.encodedHeaders_.mutableCopy()),
      decodedHeaders_(other.decodedHeaders_),
      decodedBody_(other.decodedBody_) {}

TovrinMultipartPart& TovrinMultipartPart::operator=(const TovrinMultipartPart& other) {
    if (this != &other) {
        data_ = other.data_;
        encodedHeaders_ = other.encodedHeaders_.mutableCopy();
        decodedHeaders_ = other.decodedHeaders_;
        decodedBody_ = other.decodedBody_;
    }
    return *this;
}

// The first boundary parameter decides, even when a later one follows. For `multipart/mixed;
// boundary="a;b"` the pieces are `multipart/mixed` and ` boundary="a;b"`, and the result is `a;b`.
bool TovrinMultipartPart::isMultipartContentType(std::string_view contentType, std::optional<std::string>* boundary) {
    if (contentType.empty()) return false;
    const auto pieces = splitParameters(contentType);
    std::optional<std::string> found;
    if (hasPrefixIgnoringASCIICase(trimmedHTTPWhitespace(pieces[0]), "multipart/")) {
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            const std::string_view piece = trimmedHTTPWhitespace(pieces[i]);
            if (!hasPrefixIgnoringASCIICase(piece, "boundary=")) continue;
            std::string_view value = piece.substr(piece.find('=') + 1);
            // The size check keeps a lone quote, which is both front and back, from being cut to a
            // negative length.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            found = std::string(value);
            break;
        }
    }
    // An empty boundary counts as none, so a true result comes with one that decodePartsWithData
    // accepts.
    if (found && found->empty()) found.reset();
    if (boundary) *boundary = found;
    return found.has_value();
}

std::optional<Bytes> TovrinMultipartPart::encodeMultipartBodyWithParts(const std::vector<TovrinMultipartPart>& parts,
                                                                       std::string_view boundary) {
    if (parts.empty() || boundary.empty()) return std::nullopt;
    if (hasLineBreak(boundary)) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "TovrinMultipartPart: encodeMultipartBody: the boundary holds a line end");
        return std::nullopt;
    }
    // Readers differ in what they take for a delimiter: some split at "--B" anywhere, not only at
    // the start of a line. A part must therefore not hold "--B" at all.
    const std::string dashBoundary = "--" + std::string(boundary);
    // The searcher keeps iterators into dashBoundary, which must stay alive and unchanged while it
    // is used.
    const std::boyer_moore_horspool_searcher searcher(dashBoundary.begin(), dashBoundary.end());
    Bytes body;
    append(body, dashBoundary);
    append(body, kLineEnd);
    for (std::size_t index = 0; index < parts.size(); ++index) {
        if (index > 0) {
            append(body, kLineEnd);
            append(body, dashBoundary);
            append(body, kLineEnd);
        }
        const std::size_t start = body.size();
        const Bytes part = parts[index].encodedBody();
        body.insert(body.end(), part.begin(), part.end());
        // The view is taken after the insert, which may have moved the buffer. The search starts
        // at the part, leaving out the delimiters written here. Since the boundary holds no line
        // end, no match can straddle the line ends around the part, so checking the part alone is
        // enough.
        const std::string_view written = asText(body, start);
        if (std::search(written.begin(), written.end(), searcher) != written.end()) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb,
                             "TovrinMultipartPart: encodeMultipartBody: part %lu contains the boundary", index);
            return std::nullopt;
        }
    }
    append(body, kLineEnd);
    append(body, dashBoundary);
    append(body, "--");
    append(body, kLineEnd);
    return body;
}

std::optional<std::vector<TovrinMultipartPart>> TovrinMultipartPart::decodePartsWithData(const Bytes& data,
                                                                                         std::string_view boundary) {
    if (data.empty() || boundary.empty()) return std::nullopt;
    const std::string_view body = asText(data);
    std::vector<TovrinMultipartPart> parts;

    // The opening delimiter starts the body or a line: "--B" then (padding and) a line end.
    const std::string mark = "\r\n--" + std::string(boundary);
    const std::boyer_moore_horspool_searcher searcher(mark.begin(), mark.end());
    std::optional<std::size_t> partStart;
    // Dropping the mark's first two bytes leaves "--B", as the start of the body needs no line end
    // before it.
    if (body.starts_with(std::string_view(mark).substr(2))) {
        if (auto delimiter = delimiterAt(body, 0, mark.size() - 2)) {
            if (delimiter->closing) return parts;
            partStart = delimiter->length;
        }
    }
    // Skips whatever precedes the first delimiter line. With boundary B in "x\r\n--BC\r\n--B\r\n",
    // the match at 1 is followed by "C" and is passed over; the one at 7 has length 7, so the
    // first part starts at 14.
    std::size_t searchFrom = 0;
    while (!partStart) {
        const auto found = std::search(body.begin() + static_cast<std::ptrdiff_t>(searchFrom), body.end(), searcher);
        if (found == body.end()) return parts;
        const std::size_t at = static_cast<std::size_t>(found - body.begin());
        if (auto delimiter = delimiterAt(body, at, mark.size())) {
            if (delimiter->closing) return parts;
            partStart = at + delimiter->length;
        }
        searchFrom = at + 1;
    }

    // Each further "\r\n--B" that is a whole delimiter ends a part; others are part data.
    searchFrom = *partStart;
    while (searchFrom <= body.size()) {
        const auto found = std::search(body.begin() + static_cast<std::ptrdiff_t>(searchFrom), body.end(), searcher);
        if (found == body.end()) break;  // no closing delimiter: the unfinished part is dropped
        const std::size_t at = static_cast<std::size_t>(found - body.begin());
        const auto delimiter = delimiterAt(body, at, mark.size());
        if (!delimiter) {
            searchFrom = at + 1;
            continue;
        }
        // The line end before "--B" belongs to the delimiter, so the part stops at `at`. The view
        // and `data` share offsets, and the part gets its own copy of the bytes.
        parts.push_back(decodePartWithData(Bytes(data.begin() + static_cast<std::ptrdiff_t>(*partStart),
                                                 data.begin() + static_cast<std::ptrdiff_t>(at))));
        if (delimiter->closing) break;
        partStart = at + delimiter->length;
        searchFrom = *partStart;
    }
    return parts;
}

TovrinMultipartPart TovrinMultipartPart::encodePartWithData(Bytes data) { return TovrinMultipartPart(std::move(data)); }

// The constructor only stores the data, so without parse() the decoded headers and body would stay
// empty.
TovrinMultipartPart TovrinMultipartPart::decodePartWithData(Bytes data) {
    TovrinMultipartPart part(std::move(data));
    part.parse();
    return part;
}

bool TovrinMultipartPart::setHeader(std::string_view name, std::string_view value) {
    if (name.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Missing header name/value");
        return false;
    }
    if (hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string_view::npos) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "TovrinMultipartPart: setHeader: refused a header name or value with a line end");
        return false;
    }
    encodedHeaders_.setObject(Value(value), name);
    return true;
}

Bytes TovrinMultipartPart::encodedBody() const {
    Bytes body;
    for (const auto& entry : encodedHeaders_) {
        append(body, entry.key);
        append(body, ": ");
        // The pointer is used unchecked because setHeader, the one place that adds entries, stores
        // strings only.
        append(body, *entry.value.stringPointer());
        append(body, kLineEnd);
    }
    // The reader takes the first line as a header line even when it is empty, so a part without
    // headers needs two line ends before its data.
    if (encodedHeaders_.empty()) append(body, kLineEnd);
    append(body, kLineEnd);
    body.insert(body.end(), data_.begin(), data_.end());
    return body;
}

// May be run again: the old body is dropped first and the headers are rebuilt from nothing.
void TovrinMultipartPart::parse() {
    MutableDictionary headers = MutableDictionary::make();
    decodedBody_.reset();
    const std::string_view text = asText(data_);
    std::size_t lineStart = 0;
    bool firstLine = true;
    // Without an empty line after the headers the part has headers only, no body.
    for (std::size_t lineEnd; (lineEnd = text.find(kLineEnd, lineStart)) != std::string_view::npos;) {
        // A header line counts only once its line end is found; text after the last one is
        // ignored.
        const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + kLineEnd.size();
        // An empty first line does not end the headers, matching what encodedBody writes for a
        // part without any. "\r\n\r\nhi" passes the first empty line, stops at the second and
        // yields the body "hi" from offset 4. "A: 1\r\n\r\nhi" stops at its second line, with the
        // body from offset 8.
        if (line.empty() && !firstLine) {
            decodedBody_ = Bytes(data_.begin() + static_cast<std::ptrdiff_t>(lineStart), data_.end());
            break;
        }
        firstLine = false;
        parseHeaderLine(line, headers);
    }
    decodedHeaders_ = headers;
}

// Lines without a colon, or with a blank name or value, are skipped without failing the part. A
// repeated header name keeps the last entry.
void TovrinMultipartPart::parseHeaderLine(std::string_view line, MutableDictionary& headers) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = trimmedHTTPWhitespace(line.substr(0, colon));
    const std::string_view originalValue = trimmedHTTPWhitespace(line.substr(colon + 1));
    if (name.empty() || originalValue.empty()) return;

    // `form-data; name="request"` becomes the value `form-data` and the attribute `name` with the
    // text `"request"`; the full text stays under originalValueKey.
    const auto pieces = splitParameters(originalValue);
    MutableDictionary entry = MutableDictionary::make({
        {originalHeaderNameKey, Value(name)},
        {originalValueKey, Value(originalValue)},
        {valueKey, Value(trimmedHTTPWhitespace(pieces[0]))},
    });
    MutableDictionary attributes = MutableDictionary::make();
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const std::size_t equals = pieces[i].find('=');
        // A parameter without "=", or with nothing behind it, is left out.
        if (equals == std::string_view::npos || equals + 1 == pieces[i].size()) continue;
        attributes.setObject(Value(pieces[i].substr(equals + 1)), lowercased(trimmedHTTPWhitespace(pieces[i].substr(0, equals))));
    }
    // The attributes key exists only when at least one parameter was kept.
    if (!attributes.empty()) entry.setObject(Value(attributes), attributesKey);
    headers.setObject(Value(entry), lowercased(name));
}

std::optional<std::string> TovrinMultipartPart::decodedHeaderValue(std::string_view name,
                                                                  std::optional<Dictionary>* attributes) const {
    // parseHeaderLine stores names in lower case, so the lookup must lower its own the same way.
    const Value entry = decodedHeaders_.objectForKey(lowercased(name));
    // Overwritten on each call that passes it, so attributes from an earlier lookup do not linger.
    if (attributes) *attributes = entry.objectForKey(attributesKey).asDictionary();
    return entry.objectForKey(valueKey).asString();
}
