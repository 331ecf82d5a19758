/*
 * Stands in for the hub's services in tests: commands append their name to a list the test owns,
 * while the yes-or-no and state queries return public fields and leave no trace in the list. A
 * login attempt is both, since it is recorded and then follows the outcome the test set. Nothing
 * here changes those fields, so a test sets them before the hub asks.
 */
#pragma once
// RecordingHubServices: VeltisHub's services as a list of the calls made, with the role, the
// credentials and the login outcome a test chooses.

#include <optional>
#include <string>
#include <vector>

#include "agent/VeltisHub.h"

class RecordingHubServices : public VeltisHubServices {
public:
    // A reference, so the vector must outlive this object. Other recorders given the same vector
    // share one order of calls.
    std::vector<std::string>& calls;
    bool hubRole = true;
    bool sandboxed = false;
    bool credentials = false;
    std::int64_t state = 0;
    bool loggedIn = false;
    std::optional<Error> loginStartError;
    std::optional<bool> loginOutcome;  // the completion runs at once with it; nothing: never

    explicit RecordingHubServices(std::vector<std::string>& record) : calls(record) {}

    bool tovrinWebBackend() override { return hubRole; }
    bool tovrinAgentSandbox() override { return sandboxed; }
    void startRSListener() override { calls.push_back("startRSListener"); }
    void startWebService() override { calls.push_back("startWebService"); }
    void stopRSListener() override { calls.push_back("stopRSListener"); }
    void stopWebService() override { calls.push_back("stopWebService"); }
    void startTovrinCloudHeartbeat() override { calls.push_back("startTovrinCloudHeartbeat"); }
    void stopTovrinCloudHeartbeat() override { calls.push_back("stopTovrinCloudHeartbeat"); }
    // Recorded without "Cloud" in the name, as is closing; expected lists must use the shorter
    // text.
    void createCloudConnection() override { calls.push_back("createConnection"); }
    void closeCloudConnection() override { calls.push_back("closeConnection"); }
    void startSSDPResponder() override { calls.push_back("startSSDPResponder"); }
    void stopSSDPResponder() override { calls.push_back("stopSSDPResponder"); }
    void stopSSDPListener() override { calls.push_back("stopSSDPListener"); }
    void syncCurrentConfigWithCloud() override { calls.push_back("syncCurrentConfigWithCloud"); }
    bool haveVeltisControlCredentials() override { return credentials; }
    std::int64_t loginState() override { return state; }
    bool isLoggedIn() override { return loggedIn; }
    // A start error wins over loginOutcome, and the completion then never runs. Otherwise the
    // completion runs before this returns, and it receives the 401 error even when the outcome is
    // true.
    std::optional<Error> loginWithSavedCredentials(LoginCompletion completion) override {
        calls.push_back("loginWithSavedCredentials");
        if (loginStartError) return loginStartError;
        if (loginOutcome) completion(*loginOutcome, Error("TovrinCloud", 401, "Access denied"));
        return std::nullopt;
    }
    void ensureHomeName() override { calls.push_back("ensureHomeName"); }
    void uploadLog() override { calls.push_back("uploadLog"); }
};
