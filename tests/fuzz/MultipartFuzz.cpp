// Multipart bodies as handsets and the cloud send them: the Content-Type (its boundary) and the
// body. The parts read must write again under the same boundary (unless a part holds it) and read
// back to the same parts.
//
// Input: [Content-Type value] "\n" [body...]
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "net/TovrinMultipartPart.h"

namespace {

// What a reader of a part uses.
void readPart(const TovrinMultipartPart& part) {
    std::optional<Dictionary> attributes;
    (void)part.decodedHeaderValue("content-disposition", &attributes);
    if (attributes) (void)attributes->stringForKey("name");
    (void)part.decodedHeaderValue("Content-Type");
    for (const DictionaryEntry& header : part.decodedHeaders()) {
        fuzzCheck(header.value.asDictionary().has_value(), "a decoded header is a dictionary");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    FuzzInput input(data, size);
    const std::string_view contentType = input.takeLine();
    std::optional<std::string> boundary;
    if (!TovrinMultipartPart::isMultipartContentType(contentType, &boundary) || !boundary) return 0;
    const auto parts = TovrinMultipartPart::decodePartsWithData(input.restBytes(), *boundary);
    if (!parts) return 0;

    std::vector<TovrinMultipartPart> copies;
    for (const TovrinMultipartPart& part : *parts) {
        readPart(part);
        if (!part.decodedBody()) return 0;  // a part without its blank line has no body to write again
        copies.push_back(TovrinMultipartPart::encodePartWithData(*part.decodedBody()));
    }
    const auto body = TovrinMultipartPart::encodeMultipartBodyWithParts(copies, *boundary);
    if (!body) return 0;  // a part holds the boundary
    const auto again = TovrinMultipartPart::decodePartsWithData(*body, *boundary);
    fuzzCheck(again && again->size() == parts->size(), "the parts written read back as many");
    for (std::size_t i = 0; i < parts->size(); ++i) {
        fuzzCheck((*again)[i].decodedBody() == (*parts)[i].decodedBody(), "the parts written read back the same");
    }
    return 0;
}
