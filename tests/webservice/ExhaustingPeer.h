#pragma once
// The "exhaust" clients of http_peer.py: threads that open connection after connection, each
// sending one request the server refuses with "Connection: close", then a byte every 1.5 s on every
// connection that still takes one, never reading: a peer that would hold the server's sockets in
// their lingering close. And what such a peer makes the server hold, read from /proc.
//
//   const auto seen = ExhaustingPeer::parse(router.router().exec(ExhaustingPeer::command(port,
//       {"--tls", "--host", hub, "--source", outside, "--path", "/api/v1/devices", "--threads", "12"})).output);
//   seen->opened   connections that took the request
//   const ExhaustingPeer::Peaks peaks = ExhaustingPeer::peaksDuring(agent.pid(), [&] { ...the attack... });
//   peaks.descriptors, peaks.lingering

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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

inline std::size_t openDescriptors(pid_t pid) {
    std::size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end; !error && entry != end;
         entry.increment(error)) {
        ++count;
    }
    return count;
}

// The process's sockets whose end has gone out while they still take what the peer sends
// (FIN-WAIT-1, FIN-WAIT-2, CLOSING): those in a lingering close. The closing sockets of its
// namespace are read first, its own descriptors then: each socket counted was closing when the
// first reading ended and still open when its descriptor was read, so all of them lingered at once.
inline std::size_t lingeringSockets(pid_t pid) {
    const std::string process = "/proc/" + std::to_string(pid);
    std::set<std::string> closing;
    std::ifstream table(process + "/net/tcp");  // the process's namespace's
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, user, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> user >> timeout >> inode;
        if ((state == "04" || state == "05" || state == "0B") && inode != "0") closing.insert(inode);
    }
    std::size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(process + "/fd", error), end; !error && entry != end; entry.increment(error)) {
        std::error_code unreadable;
        const std::string target = std::filesystem::read_symlink(entry->path(), unreadable).string();
        count += target.starts_with("socket:[") && closing.contains(target.substr(8, target.size() - 9));
    }
    return count;
}

// A process's most descriptors, and most lingering sockets, while `body` runs (read every 20 ms).
struct Peaks {
    std::size_t descriptors = 0;
    std::size_t lingering = 0;
};
inline Peaks peaksDuring(pid_t pid, const std::function<void()>& body) {
    std::atomic<bool> done{false};
    Peaks peaks;
    const auto sample = [&] {
        peaks.descriptors = std::max(peaks.descriptors, openDescriptors(pid));
        peaks.lingering = std::max(peaks.lingering, lingeringSockets(pid));
    };
    std::thread sampler([&] {
        while (!done) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    body();
    done = true;
    sampler.join();
    sample();
    return peaks;
}

}  // namespace ExhaustingPeer
