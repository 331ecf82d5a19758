#pragma once
// URLConnectionHost: what the HTTP and WebSocket clients ask of the application above them: who is
// asking (user agents, the client identity some services want in their headers), the process's
// role, the certificate the sync event stream pins, and how much of an exchange to trace.
//
// The configuration installs it when the program starts (TovrinApplicationIdentity.cpp). Until
// then current() answers as an anonymous hub: empty user agents and identity, the hub's role (its
// queues never relay), no pinned certificate, nothing traced.
//
// Threads: any thread may ask; the host is installed once, before the clients run, and stays alive.

#include <atomic>
#include <optional>
#include <string>

struct URLClientIdentity {
    std::string applicationName;
    std::string applicationVersion;
    std::string platformName;
    std::string platformVersion;
    std::string platformModel;
    std::string deviceName;
    std::string localSenderID;
};

class URLConnectionHost {
public:
    virtual ~URLConnectionHost() = default;

    virtual std::string userAgentFull() const = 0;
    virtual std::string userAgentSyncEventStream() const = 0;
    virtual URLClientIdentity clientIdentity() const = 0;
    // True in the hub; false in a handset, whose queues may relay through remote access.
    virtual bool tovrinWebBackend() const = 0;
    virtual std::optional<std::string> remoteAccessCertificate() const = 0;
    virtual bool collectingDiagnostics() const = 0;
    virtual bool isDebugBuild() const = 0;

    // Returns the host installed before, so that a test can put it back; nullptr removes the host.
    static URLConnectionHost* install(URLConnectionHost* host) { return installed_.exchange(host, std::memory_order_acq_rel); }
    static const URLConnectionHost& current();

private:
    static inline constinit std::atomic<URLConnectionHost*> installed_{nullptr};
};
