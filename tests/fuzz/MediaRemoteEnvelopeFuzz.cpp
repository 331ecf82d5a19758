// An Apple TV's frame payload as the hub decodes it: any bytes. What decodes encodes again, and
// the encoding decodes to the same bytes once more (unknown fields and enum values outside their
// sets travel along).
//
// Input: the payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "appletv/MediaRemoteEnvelope.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    const auto message = MediaRemoteEnvelope::decode(data, size);
    if (!message) return 0;
    const std::optional<Bytes> encoded = MediaRemoteEnvelope::encode(*message);
    if (!encoded) std::abort();
    const auto again = MediaRemoteEnvelope::decode(*encoded);
    if (!again || MediaRemoteEnvelope::encode(*again) != encoded) std::abort();
    MediaRemoteEnvelope::typeDisplayName(message->type());
    return 0;
}
