#pragma once
// RemoteAccessServiceEnvironment: what the remote-access client's availability check reads of the
// world around it (the process's role, the network, the hubs heard on the home network, the cloud
// home's connection details), so that a test can stand in for each answer.
//
//   RemoteAccessServiceEnvironment::installed().isNetworkReachable()
//   RemoteAccessServiceEnvironment::install(std::make_shared<MyFakeEnvironment>());   // tests
//   RemoteAccessServiceEnvironment::install(nullptr);                                  // the real one again
//
// The real environment asks TovrinApplication (the hub role), NetworkMonitor, SocketHelper, the
// sync layer's visible agents (RemoteAccessClientHooks::visibleAgents; none until it is installed),
// TovrinConfigManager and TovrinConfigHomes.
//
// Threads: any; installed() hands out a reference that stays valid while the caller holds it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "configsync/TovrinConfigHomes.h"
#include "platform/Error.h"
#include "platform/Value.h"

class RemoteAccessServiceEnvironment {
public:
    using DetailsCompletion = TovrinConfigHomes::DetailsCompletion;

    virtual ~RemoteAccessServiceEnvironment() = default;

    // This process holds the hub's web back-end role: it never connects to itself.
    virtual bool holdsHubRole() = 0;
    virtual bool isNetworkReachable() = 0;
    virtual bool isNetworkReachableViaWiFi() = 0;
    virtual bool hostIsOnLocalNetwork(const std::string& host) = 0;
    // Announcement records of the hubs heard on the home network ("home", "address", ...).
    virtual Array visibleAgents() = 0;
    // The loaded home is a cloud home shared with this user, and what the cloud says of its hub.
    virtual bool isCurrentConfigShared() = 0;
    virtual std::optional<TovrinAgentConnectionDetails> currentConfigAgentConnectionDetails() = 0;
    // The completion runs once, on any thread.
    virtual void fetchCurrentConfigAgentConnectionDetails(DetailsCompletion completion) = 0;
    virtual void clearCurrentConfigAgentConnectionDetails() = 0;

    static std::shared_ptr<RemoteAccessServiceEnvironment> installed();
    static void install(std::shared_ptr<RemoteAccessServiceEnvironment> environment);
};
