#pragma once
// TovrinMultipartPart: one part of a multipart HTTP body (RFC 2046, section 5.1), and the class
// functions that recognise a multipart content type, write a list of parts as a body and split a
// body back into parts. The pairing exchange, the sync answer and the cloud configuration upload
// carry their documents this way.
//
// Writing
//   auto request = TovrinMultipartPart::encodePartWithData(bytesFromString(json));
//   request.setHeader("Content-Disposition", "form-data; name=\"request\"");
//   std::optional<Bytes> body = TovrinMultipartPart::encodeMultipartBodyWithParts({request, config}, boundary);
//   Layout: "--B\r\n", part, ("\r\n--B\r\n", part)..., "\r\n--B--\r\n"; a part is its headers as
//   "Name: value\r\n", then "\r\n", then its data. A part without headers is written as
//   "\r\n\r\n" + data, which is how the hub's peers write and expect it.
//   Nothing is written (nothing returned) when a part holds "--B": readers split there (some even
//   in the middle of a line). Choose a boundary that the data does not contain.
//
// Reading
//   std::optional<std::string> boundary;
//   if (TovrinMultipartPart::isMultipartContentType(contentType, &boundary)) {
//       auto parts = TovrinMultipartPart::decodePartsWithData(body, *boundary);
//       parts->at(0).decodedHeaderValue("content-disposition", &attributes);   // "form-data"
//       parts->at(0).decodedBody();                                             // the part's bytes
//   }
//   Bytes before the first delimiter line and after the closing one are ignored; "--B" in a part's
//   data that is not a whole delimiter ("\r\n--B" followed by "\r\n" or "--", transport padding
//   allowed) does not split it. A body without its closing delimiter loses its unfinished last part.
//   decodedHeaders(): lower-cased name -> {"originalHeaderName", "originalValue", "value",
//   "attributes" (lower-cased parameter -> its text after "=", quotes included)}.
//
// Parts are plain values; copy them freely. Not shared between threads while being changed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

class TovrinMultipartPart {
public:
    // Keys of a decoded header's entry.
    static constexpr const char* originalHeaderNameKey = "originalHeaderName";
    static constexpr const char* originalValueKey = "originalValue";
    static constexpr const char* valueKey = "value";
    static constexpr const char* attributesKey = "attributes";

    // True when the type is multipart/* with a non-empty boundary parameter, which goes to
    // `boundary` (surrounding quotes removed). An empty type yields false and leaves `boundary` alone.
    static bool isMultipartContentType(std::string_view contentType, std::optional<std::string>* boundary);
    // Nothing when there are no parts, the boundary is empty or holds a line end, or a part holds
    // "--" and the boundary.
    static std::optional<Bytes> encodeMultipartBodyWithParts(const std::vector<TovrinMultipartPart>& parts,
                                                             std::string_view boundary);
    // The parts in order (possibly none); nothing when the data or the boundary is empty.
    static std::optional<std::vector<TovrinMultipartPart>> decodePartsWithData(const Bytes& data, std::string_view boundary);
    // A part to send: the data, no headers yet.
    static TovrinMultipartPart encodePartWithData(Bytes data);
    // A received part, already parsed.
    static TovrinMultipartPart decodePartWithData(Bytes data);

    explicit TovrinMultipartPart(Bytes data = {}) : data_(std::move(data)) {}
    // A copy has headers of its own: setting one on the copy leaves the original as it was.
    TovrinMultipartPart(const TovrinMultipartPart& other);
    TovrinMultipartPart& operator=(const TovrinMultipartPart& other);
    TovrinMultipartPart(TovrinMultipartPart&&) noexcept = default;
    TovrinMultipartPart& operator=(TovrinMultipartPart&&) noexcept = default;

    // Stores a header to write; a later value for the same name replaces the earlier one. An empty
    // name, or a name or value with a line end (or a colon in the name), is refused with a log
    // line: it would let the value write headers or parts of its own. Returns whether it was stored.
    bool setHeader(std::string_view name, std::string_view value);
    // The part in its layout: headers, empty line, data.
    Bytes encodedBody() const;
    // Fills decodedHeaders() and decodedBody() from data().
    void parse();
    // The "value" of the header of that name (any case), with its attributes when asked for.
    std::optional<std::string> decodedHeaderValue(std::string_view name, std::optional<Dictionary>* attributes = nullptr) const;

    const Bytes& data() const { return data_; }
    const Dictionary& encodedHeaders() const { return encodedHeaders_; }
    const Dictionary& decodedHeaders() const { return decodedHeaders_; }
    // Nothing when the part has no empty line after its headers.
    const std::optional<Bytes>& decodedBody() const { return decodedBody_; }

private:
    static void parseHeaderLine(std::string_view line, MutableDictionary& headers);

    Bytes data_;
    MutableDictionary encodedHeaders_ = MutableDictionary::make();
    Dictionary decodedHeaders_ = Dictionary::make();
    std::optional<Bytes> decodedBody_;
};
