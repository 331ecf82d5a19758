// UDP sync datagrams as any node on the home network (or anything that can reach the port) sends
// them, through the gates and the message handling of a fresh sync object. A datagram that decodes
// must encode again and decode equal.
//
// Input: [flags: bit 0 adopt any home, bits 1-2 the sender address] [datagram...]
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.h"
#include "sync/TovrinSync.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    static constexpr const char* kSenders[] = {"192.168.1.30", "10.0.0.7", "169.254.3.4", "127.0.0.1"};
    FuzzInput input(data, size);
    const std::uint8_t flags = input.takeByte();
    const Bytes datagram = input.restBytes();

    if (const auto message = TovrinSync::decodeDatagram(datagram)) {
        const auto encoded = TovrinSync::encodeDatagram(*message);
        fuzzCheck(encoded.has_value(), "a datagram encodes again");
        // Written afresh it may outgrow the datagram limit (the sender shared more objects).
        if (encoded->size() <= TovrinSync::maximumDatagramLength) {
            const auto again = TovrinSync::decodeDatagram(*encoded);
            fuzzCheck(again && Value(*again) == Value(*message), "a datagram encoded again decodes equal");
        }
    }
    TovrinSync sync;
    sync.setAnyHome((flags & 1) != 0);
    sync.rsReceiveDatagram(datagram, kSenders[(flags >> 1) % std::size(kSenders)]);
    return 0;
}
