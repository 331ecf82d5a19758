/*
 * Supplies the answers the HTTP and WebSocket clients get while no host is installed, so current()
 * can return a reference without a null case. The fallback has no state and is built on the first
 * call.
 */
#include "net/URLConnectionHost.h"

namespace {

class AnonymousHub final : public URLConnectionHost {
public:
    std::string userAgentFull() const override { return {}; }
    std::string userAgentSyncEventStream() const override { return {}; }
    URLClientIdentity clientIdentity() const override { return {}; }
    bool tovrinWebBackend() const override { return true; }
    std::optional<std::string> remoteAccessCertificate() const override { return std::nullopt; }
    bool collectingDiagnostics() const override { return false; }
    bool isDebugBuild() const override { return false; }
};

}  // namespace

const URLConnectionHost& URLConnectionHost::current() {
    static const AnonymousHub anonymous;
    // The acquire load pairs with the exchange in install(): a thread that sees the pointer also
    // sees the host behind it as it was when installed.
    const URLConnectionHost* const host = installed_.load(std::memory_order_acquire);
    return host ? *host : anonymous;
}
