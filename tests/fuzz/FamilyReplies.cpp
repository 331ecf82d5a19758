/*
 * Turns fuzz bytes into a device record that fits a row of the feedback routing table, and plays
 * replies to it through the transcript harness. The row is looked up by name, one choice byte
 * settles the fields the row leaves open, and the remaining input is cut into deliveries. Work the
 * replies queued is run before control returns, so that it does not carry over into the next
 * input.
 */
#include "fuzz/FamilyReplies.h"

#include <vector>

#include "config/KnownCodeSets.h"
#include "devices/CommandController.h"
#include "protocols/FamilyTranscriptHarness.h"
#include "protocols/FeedbackRoutingTable.h"

namespace {

constexpr const char* kMethods[] = {"lineio", "lineio-crlf", "http", "binary", "binary-ack", "mindrpc", "dacp",
                                    "websocket", "sio", "onkyo", "rtsp", "udp", "samsungdtv", "gc"};
constexpr std::int64_t kDeviceTypes[] = {1, 2, 12, 13, 14, 16, 18, 23, 29, 30};

// A type without a case of its own falls back to "lineio", so a row always yields a usable method.
const char* methodForType(std::int32_t type) {
    switch (type) {
    case CommandController::TypeHTTP: return "http";
    case CommandController::TypeLine: return "lineio";
    case CommandController::TypeBinary: return "binary";
    case CommandController::TypeWebSocket: return "websocket";
    case CommandController::TypeSocketIO: return "sio";
    default: return "lineio";
    }
}

}  // namespace

int closedLoopbackPort() {
    // The port number is read while the peer still listens; the peer is destroyed as the lambda
    // returns, which leaves the port closed. Being static, the number is the same for every device
    // in the process.
    static const int port = [] {
        LoopbackPeer peer;
        return int{peer.port()};
    }();
    return port;
}

const FeedbackRoute& routeNamed(std::string_view name) {
    const FeedbackRoutes& routes = *feedbackRoutingTable();
    for (const FeedbackRoute& route : routes) {
        if (route.name == name) return route;
    }
    // The byte sum modulo the row count keeps the fallback repeatable: "ab" gives 97 + 98 = 195,
    // then 195 % row count. The table must have at least one row.
    std::size_t sum = 0;
    for (const char c : name) sum += static_cast<unsigned char>(c);
    return routes[sum % routes.size()];
}

Dictionary deviceForRoute(const FeedbackRoute& route, std::uint8_t choice) {
    // One byte drives every choice, so the fields vary together. With bit 0x80 set the row's own
    // connection types are ignored: 0x83 is 131, and 131 % 14 = 5 picks "mindrpc".
    const std::string method = !route.connectionTypes.empty() && (choice & 0x80) == 0
                                   ? methodForType(route.connectionTypes[choice % route.connectionTypes.size()])
                                   : kMethods[choice % std::size(kMethods)];
    // A negative device type in the row means it names none, so one is drawn from the list.
    const std::int64_t type = route.deviceType >= 0 ? route.deviceType : kDeviceTypes[choice % std::size(kDeviceTypes)];
    MutableDictionary device = MutableDictionary::make(
        {{"uuid", "5E4D3C2B-1A09-4F8E-9D7C-6B5A49382716"}, {"method", method}, {"address", "127.0.0.1"},
         {"port", closedLoopbackPort()}, {"type", type}, {"cat", "Model"},
         {"codesetuuid", route.codeSets.empty() ? "FUZZ-FEEDBACK" : route.codeSets[choice % route.codeSets.size()]},
         {"brand", route.brands.empty() ? "Fuzz" : route.brands[choice % route.brands.size()]}});
    // The one routing condition on a record's field rather than on the reply.
    if (choice & 0x40) device.setObject(kDeviceFamilyMusicCast, "family");
    return device.copy();
}

void feedFamilyReplies(FuzzInput& input, std::span<const char* const> rows, std::span<const char* const> commands) {
    // The control bytes are taken in the order row, device, split mode, command; changing it would
    // give existing seeds another meaning. Input that runs out reads as 0, which picks the first
    // entry. Neither span may be empty, because its size is a divisor.
    const FeedbackRoute& route = routeNamed(rows[input.takeByte() % rows.size()]);
    FamilyTranscriptHarness harness(deviceForRoute(route, input.takeByte()));
    const std::uint8_t splitMode = input.takeByte();
    harness.command = Value(commands[input.takeByte() % commands.size()]);
    std::vector<Bytes> deliveries;
    for (const auto& delivery : splitIntoReads(input.rest(), splitMode)) deliveries.emplace_back(delivery.begin(), delivery.end());
    (void)harness.feed(deliveries);
    runQueuedWork();
}
