#pragma once
// The "exhaust" clients of http_peer.py: threads that open connection after connection, each
// sending one request the server refuses with "Connection: close", then a byte every 1.5 s on every
// connection that still takes one, never reading: a peer that would hold the server's sockets in
// their lingering close.
//
//   const auto seen = ExhaustingPeer::parse(router.router().exec(ExhaustingPeer::command(port,
//       {"--tls", "--host", hub, "--source", outside, "--path", "/api/v1/devices", "--threads", "12"})).output);
//   seen->opened   connections that took the request

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/DataHelpers.h"
#include "platform/JSONSerialization.h"
#include "support/LocalServers.h"

namespace ExhaustingPeer {

struct Totals {
    std::uint64_t opened = 0;    // connections that took their request
    std::uint64_t failed = 0;    // connections refused before it (at once, or in the handshake)
    std::uint64_t trickled = 0;  // bytes sent after the requests
    std::uint64_t mostHeld = 0;  // the most connections each thread held at once, added up
};

// A shell-free command line: python3 http_peer.py exhaust PORT OPTIONS...
inline std::vector<std::string> command(std::uint16_t port, const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {"/usr/bin/env", "python3", LocalServers::testsDirectory() + "/webservice/http_peer.py", "exhaust",
                                     std::to_string(port)};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

// The totals the peer printed last, or nothing when it printed none.
inline std::optional<Totals> parse(const std::string& output) {
    const std::size_t start = output.rfind("{\"opened\"");
    if (start == std::string::npos) return std::nullopt;
    const auto dictionary = JSONSerialization::JSONObjectWithData(bytesFromString(output.substr(start, output.find('\n', start) - start))).asDictionary();
    if (!dictionary) return std::nullopt;
    const auto count = [&](const char* key) { return static_cast<std::uint64_t>(dictionary->objectForKey(key).asInteger().value_or(0)); };
    return Totals{count("opened"), count("failed"), count("trickled"), count("most_open")};
}

}  // namespace ExhaustingPeer
