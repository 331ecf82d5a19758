#include "discovery/ListeningPeer.h"

#include <csignal>

namespace {

// Python starting under a loaded machine: a deadline on the event, not a timing.
constexpr double readyBoundSeconds = 30;

}  // namespace

std::unique_ptr<ChildProcess> startListeningPeer(const NetworkNamespace& where, const std::vector<std::string>& argv, std::string* whyNot) {
    auto listener = where.start(argv, whyNot);
    if (!listener) return nullptr;
    if (!listener->waitForOutput("{\"ready\": true}", readyBoundSeconds)) {
        *whyNot = "the listener did not get ready: " + listener->output();
        return nullptr;
    }
    return listener;
}

std::string stopListeningPeer(ChildProcess& listener) {
    listener.signal(SIGTERM);
    listener.waitForExit(10);
    listener.waitForOutputEnd(10);
    return listener.output();
}
