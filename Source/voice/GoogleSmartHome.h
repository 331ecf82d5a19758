#pragma once
// Google smart home: the hub as fulfilment of a smart-home action, and the home-graph request sync.
//
// GoogleService: the cloud connection's "google_smart_home" channel hands over each request text:
//   auto response = GoogleService::shared().handleJSONRequest(text);   // nothing: send no reply
//   "action.devices.SYNC"     the home's rooms and activities as scenes (ApplianceNamer.h names them)
//   "action.devices.EXECUTE"  runs the scene each command names, one activity per room
// Any other intent (among them QUERY), a request without exactly one input or without a
// "requestId", or text that is not JSON gets no reply. What SYNC leaves out (hidden with
// "alexahide", power-off, pop-up, disallowed device types, rooms without a runnable activity) an
// EXECUTE cannot run either: its id answers "deviceNotFound". EXECUTE reports every requested id
// once: "SUCCESS" for each whose activity was handed to the main thread to run, else "ERROR" with
// its code.
//
// GoogleSmartHome::requestSync(): tells the home graph that the scenes changed (after every change
// of the rooms, hub role only), so that Google sends a fresh SYNC. One call at a time, over
// verified TLS, the API key (secret store, service apiKeyService) in a header, never in the URL or
// a log line. A request while a call is in flight is remembered and sent after it; after a success
// the next call waits for the cool-down; a failed call is retried with doubling back-off until one
// goes through.
//
// Threads: GoogleService answers on the calling thread; request sync runs on the main thread
// (requestSync() may be called from any thread).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

class TovrinWebServiceResponse;
class URLConnection;

class GoogleService {
public:
    using ResponsePointer = std::shared_ptr<TovrinWebServiceResponse>;
    static GoogleService& shared();
    ResponsePointer handleJSONRequest(const std::string& text);
    ResponsePointer handleSmartHomeSkillJSONRequest(const Dictionary& request);

private:
    GoogleService() = default;
};

class GoogleSmartHomeRequest {
public:
    using ResponsePointer = GoogleService::ResponsePointer;
    explicit GoogleSmartHomeRequest(Dictionary requestDict) : requestDict_(std::move(requestDict)) {}
    virtual ~GoogleSmartHomeRequest() = default;
    virtual ResponsePointer handleRequest() = 0;

    Array inputs() const { return requestDict_.objectForKey("inputs").asArray().value_or(Array::make()); }
    std::string requestId() const { return requestDict_.objectForKey("requestId").asString().value_or(""); }
    // Exactly one input, a non-empty "requestId" and that intent.
    static bool acceptsIntent(const Dictionary& request, const char* intent);

protected:
    ResponsePointer reply(const Dictionary& payload, const char* diagnosticsLine) const;

private:
    const Dictionary requestDict_;
};

class GoogleSmartHomeSyncRequest final : public GoogleSmartHomeRequest {
public:
    using GoogleSmartHomeRequest::GoogleSmartHomeRequest;
    static bool canHandleRequestDictionary(const Dictionary& request) { return acceptsIntent(request, "action.devices.SYNC"); }
    ResponsePointer handleRequest() override;
    // {"agentUserId": the home, "devices": [scene, ...]}: the exposed rooms, then their activities.
    static Dictionary discoveredDevicesPayload();
    static Dictionary deviceInfoForSceneWithId(const std::string& uuid, const std::string& friendlyName, const std::string& friendlyRoomName);
};

class GoogleSmartHomeExecuteRequest final : public GoogleSmartHomeRequest {
public:
    using GoogleSmartHomeRequest::GoogleSmartHomeRequest;
    static bool canHandleRequestDictionary(const Dictionary& request) { return acceptsIntent(request, "action.devices.EXECUTE"); }
    ResponsePointer handleRequest() override;
};

class GoogleSmartHome {
public:
    // The secret-store item (generic password) that holds the home graph's API key.
    static constexpr const char* apiKeyService = "com.tovrin.google.homegraph";
    struct Timing {
        double coolDown = 60.0;        // after a successful call
        double firstRetry = 2.0;       // after the first failure, doubling
        double longestRetry = 600.0;
        double timeout = 10.0;         // one call
    };

    static GoogleSmartHome& shared();
    static void requestSync() { shared().requestSyncNow(); }
    // Nothing for a missing or empty request identifier.
    static std::optional<Dictionary> responseDictionaryWithRequestId(const std::string& requestId, const std::optional<Dictionary>& payload);
    // Installs the observer of room changes (hub role): each one asks for a sync.
    static void installIntoLowerLayers();

    void requestSyncNow();
    void setTiming(const Timing& timing);  // tests; before the first request
    // Main thread: whether a call is in flight or waiting (tests and shut-down).
    bool isIdle() const;
    // Cancels the call in flight and every waiting one (shut-down).
    void reset();

    GoogleSmartHome(const GoogleSmartHome&) = delete;
    GoogleSmartHome& operator=(const GoogleSmartHome&) = delete;

private:
    GoogleSmartHome() = default;
    void requestSyncOnMainThread();
    void startCall();
    void callCompleted(std::uint64_t status, std::uint64_t error, const Bytes& body);
    void scheduleAttempt(double seconds);

    Timing timing_;
    std::shared_ptr<URLConnection> requestSyncConnection_;
    bool pending_ = false;                // a request arrived while a call was in flight
    bool attemptScheduled_ = false;       // a call waits for the cool-down or a retry
    std::uint64_t attemptGeneration_ = 0;  // a reset outdates scheduled attempts
    std::optional<std::chrono::steady_clock::time_point> requestSyncNextAttempt_;
    double nextRetry_ = 0;
};
