// SOAP replies and "LastChange" event bodies of Sonos players and UPnP renderers (transport,
// position, volume, content-directory pages, the radio directory and Pandora companions), fed
// through the dispatcher as the players' lines deliver them.
//
// Input: [row: sonos, sonos-aux, rendering-control] [device choice] [split mode] [command choice]
//        [reply bytes...]
#include <cstddef>
#include <cstdint>

#include "fuzz/FamilyReplies.h"

namespace {

constexpr const char* kSonosRows[] = {"sonos", "sonos-aux", "rendering-control"};
constexpr const char* kSonosCommands[] = {".STATUS", ".POSITION STATUS", ".VOLUME STATUS", ".BROWSE STATUS", ".META STATUS",
                                          ".TRACK SET", ".TRANSPORT SET", ".TRANSPORT QUEUE SET", ".SOURCE SET", ".QUEUE ADD SET",
                                          ".RADIO SET", ".PARTNER STATUS", ".LOGIN STATUS", ".PANDORA LOGIN", ".PANDORA SET",
                                          ".STATION STATUS", ".SEARCH STATUS", ".CREATE STATUS", ".THUMBS UP", ".THUMBS DOWN"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    FuzzInput input(data, size);
    feedFamilyReplies(input, kSonosRows, kSonosCommands);
    return 0;
}
