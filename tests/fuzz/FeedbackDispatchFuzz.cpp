// The feedback dispatcher (CommandParser::parseReceived) with device replies cut into deliveries,
// for a device shaped after one row of the routing table (its connection type, device type, code
// set and brand) on any connection type, as the main, receiver and progress device of an activity
// (the family transcript tests' set-up, fresh for every input).
//
// Input: [routing row's family name] "\n" [device choice: connection type, code set, brand, family]
//        [split mode] [command name] "\n" [reply bytes...]
// A name that is no row's picks a row by its bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FamilyReplies.h"
#include "fuzz/FuzzSupport.h"
#include "protocols/FamilyTranscriptHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    FuzzInput input(data, size);
    const FeedbackRoute& route = routeNamed(input.takeLine());
    FamilyTranscriptHarness harness(deviceForRoute(route, input.takeByte()));
    const std::uint8_t splitMode = input.takeByte();
    const std::string_view command = input.takeLine();
    if (!command.empty()) harness.command = Value(command);
    std::vector<Bytes> deliveries;
    for (const auto& delivery : splitIntoReads(input.rest(), splitMode)) deliveries.emplace_back(delivery.begin(), delivery.end());
    (void)harness.feed(deliveries);
    runQueuedWork();
    return 0;
}
