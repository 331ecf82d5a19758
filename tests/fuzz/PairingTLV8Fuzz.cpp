// The TLV8 records an Apple TV sends during pair-setup and pair-verify. What parses serializes to
// bytes that parse to the same items; every joined value is at most 65535 bytes.
//
// Input: the received bytes.
#include <cstddef>
#include <cstdint>

#include "appletv/TLV8.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    const std::optional<TLV8Context> context = tlv8_context_create(std::span(data, size));
    if (!context || context->items.empty()) return 0;  // no bytes: an empty context, which nothing serializes
    bool types[256] = {};
    for (const TLV8Item& item : context->items) {
        fuzzCheck(!item.value.empty() && item.value.size() <= 255, "an item holds 1 to 255 bytes");
        types[item.type] = true;
    }
    for (int type = 0; type < 256; ++type) {
        if (!types[type]) continue;
        const std::optional<Bytes> joined = tlv8_copy_bytes(*context, static_cast<std::uint8_t>(type));
        fuzzCheck(joined && !joined->empty() && joined->size() <= 65535, "a present type's value joins");
        (void)tlv8_get_uint64(*context, static_cast<std::uint8_t>(type));
    }
    const std::optional<Bytes> serialized = tlv8_serialize(*context);
    fuzzCheck(serialized.has_value(), "what parsed serializes");
    const std::optional<TLV8Context> again = tlv8_context_create(*serialized);
    fuzzCheck(again && again->items.size() == context->items.size(), "the serialized bytes parse to as many items");
    for (std::size_t i = 0; i < again->items.size(); ++i) {
        fuzzCheck(again->items[i].type == context->items[i].type && again->items[i].value == context->items[i].value, "item by item the same");
    }
    return 0;
}
