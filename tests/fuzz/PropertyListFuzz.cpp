// Property lists as stored files and handsets deliver them (binary or XML, detected from the bytes).
// Whatever reads must write back as binary and read back equal. XML holds less (dates within about
// a million years, to the second): the writer must agree with the check that stores make, and what
// it writes must come back to the same XML.
//
// Input: [mutability (mod 3)] [bytes of the property list...]
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.h"
#include "platform/PropertyListSerialization.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    FuzzInput input(data, size);
    const auto mutability = static_cast<PropertyListMutability>(input.takeByte() % 3);
    Error error;
    PropertyListFormat format = PropertyListFormat::XML;
    const Value plist = PropertyListSerialization::propertyListWithData(input.restBytes(), mutability, &format, &error);
    if (plist.isNil()) {
        fuzzCheck(error.code == PropertyListSerialization::kReadCorruptError, "a refusal is a read-corrupt error");
        return 0;
    }
    fuzzCheck(PropertyListSerialization::propertyList(plist, PropertyListFormat::Binary), "what was read can be written");

    const auto binary = PropertyListSerialization::dataWithPropertyList(plist, PropertyListFormat::Binary);
    fuzzCheck(binary.has_value(), "what was read is written as binary");
    PropertyListFormat binaryFormat = PropertyListFormat::XML;
    const Value fromBinary = PropertyListSerialization::propertyListWithData(*binary, mutability, &binaryFormat);
    fuzzCheck(binaryFormat == PropertyListFormat::Binary && fromBinary == plist, "binary reads back equal");

    const auto xml = PropertyListSerialization::dataWithPropertyList(plist, PropertyListFormat::XML);
    fuzzCheck(xml.has_value() == PropertyListSerialization::propertyList(plist, PropertyListFormat::XML),
              "the XML writer writes what the check accepts");
    if (!xml) return 0;
    const Value fromXML = PropertyListSerialization::propertyListWithData(*xml, mutability);
    fuzzCheck(!fromXML.isNil(), "XML reads back");
    fuzzCheck(PropertyListSerialization::dataWithPropertyList(fromXML, PropertyListFormat::XML) == xml, "XML reads back to the same XML");
    return 0;
}
