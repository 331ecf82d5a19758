#pragma once
// TovrinCloudPersistentConnectionManager: the hub's one WebSocket to the cloud service, by which the
// cloud relays voice-assistant requests and its remote management to the hub, and the hub answers.
//
//   auto& manager = TovrinApplication::shared().cloudConnectionManager();
//   manager.setChannelHandler("alexa", [](const std::string& body) { return answerText; });  // start-up
//   manager.createConnection();   // when logged in, in the hub role and with remote access enabled
//   manager.closeConnection();    // no reconnection follows this close
//
// Frames (one text message each way): "<length>;<header><body>", the length counting the header's
// UTF-16 code units; the header a JSON object {"version": 1, "type": "msg"|"res", "id", "channel"}.
// Answers copy "id" and "channel" and are written with the JSON writer. Frames that cannot be
// parsed, of another version, or for a channel without a handler are dropped unanswered.
//
// Channels: "alexa", "alexa_smart_home", "google_smart_home" go to the handlers the agent installs
// (voice sits beside remote access, not below it); "remote" mints a hub API token, and only for a
// customer the home permits: the signed-in owner, or one of setPermittedCustomerIds().
//
// Life: a connect timer (3 s, then every 60 s) and the login notifications open it; a loss reopens
// it 10 to 39 s later after a fresh login, twice as late after each loss in a row (up to 900 s),
// and while that reconnection is pending nothing else opens one; a ping every 60 s with no pong
// within 10 s closes it.
//
// Log lines carry ids and channels only, never bodies (they hold tokens and account data).
//
// Threads: any; socket events arrive on the connection's own serial queue, one frame at a time.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"

class Timer;

class TovrinCloudPersistentConnectionManager {
public:
    // The answer body for a request body, or nothing for no answer.
    using ChannelHandler = std::function<std::optional<std::string>(const std::string& requestBody)>;
    struct ParsedMessage {
        Dictionary header = Dictionary::make();
        std::optional<std::string> message;
    };

    TovrinCloudPersistentConnectionManager();
    ~TovrinCloudPersistentConnectionManager();
    TovrinCloudPersistentConnectionManager(const TovrinCloudPersistentConnectionManager&) = delete;
    TovrinCloudPersistentConnectionManager& operator=(const TovrinCloudPersistentConnectionManager&) = delete;

    void createConnection();
    void closeConnection();
    bool haveConnection() const;
    // Installed at start-up by the folders above (voice); nothing removes the handler.
    void setChannelHandler(const std::string& channel, ChannelHandler handler);
    // Customers besides the signed-in owner who may get a hub token for this home.
    void setPermittedCustomerIds(std::set<std::string> customerIds);
    // Seconds before the first reconnection after a loss; nothing: 10 to 39 at random (tests
    // shorten it). Each further loss before the connection proved itself (a readable frame, or a
    // pong to the keep-alive) doubles the wait, up to the login back-off's longest (900 s).
    void setReconnectDelay(std::optional<double> seconds);
    // The wait of the one reconnection pending (until its login ends), or nothing.
    std::optional<double> pendingReconnectDelay() const;

    // --- Frames ---
    // Nothing when the frame cannot be parsed or has another version; a header without "type" "msg"
    // has no message.
    static std::optional<ParsedMessage> parseMessage(const std::string& text);
    static std::optional<std::string> formatMessage(const std::string& body, const Dictionary& sourceHeader);

    // Handles one received frame (also what the socket calls).
    // `alive`: the manager's own token, as the connection's event handler holds it (this runs on the
    // connection's event queue, never reading the manager's member while its owner may reset it).
    void receivedMessage(const std::string& text, const std::optional<Error>& error, const std::weak_ptr<bool>& alive);

private:
    struct Connection;
    bool shouldCreateConnection();
    // Runs on the socket's queue: it reads the caller's copy of the life flag, never the member the
    // destructor resets on the main thread.
    void recreateConnection(const std::weak_ptr<bool>& alive);
    // The wait before the next reconnection, counting this loss (under the lock).
    double nextReconnectDelay();
    void connectionProvedHealthy();
    void connectTimerFired();
    void loginStatusDidChange();
    void write(const std::string& frame);
    void handleRemoteManagementMessage(const ParsedMessage& message, const std::weak_ptr<bool>& alive);

    mutable std::mutex mutex_;
    std::shared_ptr<Connection> connection_;
    bool userClosedConnection_ = false;
    bool connectionEnqueued_ = false;
    std::map<std::string, ChannelHandler> channelHandlers_;
    std::set<std::string> permittedCustomerIds_;
    std::optional<double> reconnectDelay_;
    std::optional<double> pendingReconnectDelay_;
    int failedConnections_ = 0;  // losses in a row since the connection last proved itself
    std::shared_ptr<Timer> connectTimer_;
    std::vector<ObserverToken> observers_;
    std::shared_ptr<bool> alive_;
};
