// JSON as handsets, the cloud and devices send it. Whatever reads must write (in every writing
// form) and read back equal.
//
// Input: [reading options (low 3 bits)] [JSON text...]
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.h"
#include "platform/JSONSerialization.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    FuzzInput input(data, size);
    // The mask keeps the low three bits, so a first byte of 0x0D gives options 5.
    const unsigned readingOptions = input.takeByte() & 7u;
    Error error;
    const Value object = JSONSerialization::JSONObjectWithData(input.restBytes(), readingOptions, &error);
    // A nil root counts as a refusal. It must carry the corrupt-read code, and the run ends
    // because there is nothing to write.
    if (object.isNil()) {
        fuzzCheck(error.code == JSONSerialization::kReadCorruptError, "a refusal is a read-corrupt error");
        return 0;
    }
    // Any root other than an array or dictionary is a fragment. It may appear only if the input's
    // options allowed it, and each write below must then add the writer's own fragment flag.
    const bool fragment = !object.isArray() && !object.isDictionary();
    fuzzCheck(!fragment || (readingOptions & JSONSerialization::FragmentsAllowed), "fragments only when allowed");
    fuzzCheck(fragment || JSONSerialization::isValidJSONObject(object), "what was read is valid for writing");
    for (const unsigned writingOptions : {0u, JSONSerialization::PrettyPrinted | JSONSerialization::SortedKeys,
                                          unsigned(JSONSerialization::WithoutEscapingSlashes)}) {
        const unsigned options = writingOptions | (fragment ? JSONSerialization::FragmentsAllowedWriting : 0u);
        const auto written = JSONSerialization::dataWithJSONObject(object, options);
        fuzzCheck(written.has_value(), "what was read is written");
        // Fragments are allowed here whatever the input's options were, so one call reads back
        // both kinds of root.
        const Value back = JSONSerialization::JSONObjectWithData(*written, JSONSerialization::FragmentsAllowed);
        fuzzCheck(back == object, "the text reads back equal");
    }
    return 0;
}
