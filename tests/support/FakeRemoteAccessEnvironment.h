#pragma once
// FakeRemoteAccessEnvironment: the remote-access client's view of the world, as a test sets it.
//
//   auto environment = FakeRemoteAccessEnvironment::install();   // the real one comes back when it goes
//   environment->visible = Array::make({...});
//   environment->shared = true;
//   environment->fetchError = Error("TovrinCloud", 500, "down");  // else the fetch answers `fetched`
//
// Threads: the fields are guarded by one lock; a fetch completion runs on the caller's thread.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "remoteaccess/RemoteAccessServiceEnvironment.h"

class FakeRemoteAccessEnvironment final : public RemoteAccessServiceEnvironment {
public:
    struct Installed {
        std::shared_ptr<FakeRemoteAccessEnvironment> environment;
        ~Installed() { RemoteAccessServiceEnvironment::install(nullptr); }
        FakeRemoteAccessEnvironment* operator->() const { return environment.get(); }
    };
    static Installed install() {
        auto environment = std::make_shared<FakeRemoteAccessEnvironment>();
        RemoteAccessServiceEnvironment::install(environment);
        return Installed{environment};
    }

    bool holdsHubRole() override { return read(hubRole); }
    bool isNetworkReachable() override { return read(reachable); }
    bool isNetworkReachableViaWiFi() override { return read(reachableViaWiFi); }
    bool hostIsOnLocalNetwork(const std::string& host) override {
        std::lock_guard lock(mutex);
        return localHosts.count(host) > 0;
    }
    Array visibleAgents() override { return read(visible); }
    bool isCurrentConfigShared() override { return read(shared); }
    std::optional<TovrinAgentConnectionDetails> currentConfigAgentConnectionDetails() override { return read(details); }
    void fetchCurrentConfigAgentConnectionDetails(DetailsCompletion completion) override {
        std::optional<Error> error;
        std::optional<TovrinAgentConnectionDetails> answer;
        {
            std::lock_guard lock(mutex);
            ++fetches;
            error = fetchError;
            answer = fetched;
        }
        completion(error ? std::nullopt : answer, error);
    }
    void clearCurrentConfigAgentConnectionDetails() override {
        std::lock_guard lock(mutex);
        details.reset();
        ++clears;
    }

    int fetchCount() {
        std::lock_guard lock(mutex);
        return fetches;
    }
    int clearCount() {
        std::lock_guard lock(mutex);
        return clears;
    }

    // Set these before the code under test runs (or under `mutex`).
    std::mutex mutex;
    bool hubRole = false;
    bool reachable = true;
    bool reachableViaWiFi = true;
    std::set<std::string> localHosts;
    Array visible = Array::make();
    bool shared = false;
    std::optional<TovrinAgentConnectionDetails> details;
    std::optional<TovrinAgentConnectionDetails> fetched;
    std::optional<Error> fetchError;

private:
    template <class T>
    T read(const T& field) {
        std::lock_guard lock(mutex);
        return field;
    }
    int fetches = 0;
    int clears = 0;
};
