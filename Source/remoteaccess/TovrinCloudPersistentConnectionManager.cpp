/*
 * Keeps a WebSocket open to the cloud service and answers the requests that arrive over it. A
 * timer and the login notices lead to createConnection; when a socket ends, its end closure leads
 * to recreateConnection, which waits, logs in and connects again. Incoming text passes through
 * receivedMessage and parseMessage to a channel handler or to the token request code, and answers
 * return through formatMessage and write. mutex_ guards the connection, the reconnect state, the
 * handlers and the permitted ids, which several threads may use. Callbacks test alive_ before
 * touching the manager, since they can outlive it.
 */
#include "remoteaccess/TovrinCloudPersistentConnectionManager.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <random>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/BlockHelper.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinWebSocketConnection.h"
#include "net/TovrinWebSocketFrame.h"
#include "net/URLRequest.h"
#include "platform/Date.h"
#include "platform/Format.h"
#include "platform/JSONSerialization.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/Utf16.h"
#include "remoteaccess/TovrinAccountManager.h"
#include "remoteaccess/TovrinCloud.h"
#include "webservice/TovrinAgentAuthenticator.h"

namespace {

constexpr double kPersistentConnectionPingInterval = 60;
// Used twice: as the time between a ping and its check, and as the longest ping to pong time the
// check accepts. It has to stay below the ping interval, so that one check is over before the next
// ping.
constexpr double kPersistentConnectionPongWait = 10;
constexpr const char* kPersistentConnectionPath = "/api/v1/remote/socket";

// The text is passed as an argument and not as the format, so a percent sign in an error message
// is not taken for a placeholder.
void persistentConnectionLog(int level, const char* operation, const std::string& text) {
    TovrinLogMessage(level, TovrinLogContextCloud, "TovrinCloud: %@ | %@", operation, text);
}

}  // namespace

// One opened socket; `ended` makes its end (close report, error, keep-alive, cancel) happen once.
struct TovrinCloudPersistentConnectionManager::Connection {
    std::shared_ptr<TovrinWebSocketConnection> socket;
    // Its block refers to the connection weakly, since the connection owns the timer and a strong
    // pointer would keep both alive.
    std::shared_ptr<Timer> pingTimer;
    // Atomic because the socket's events run on the session's run loop and the keep-alive check on
    // the main queue, and both may try to end the connection at the same moment.
    std::atomic<bool> ended{false};
};

// Callbacks capture this together with a weak pointer to alive_. Once the destructor has dropped
// alive_, the weak pointer is empty and the callback returns before it uses this.
TovrinCloudPersistentConnectionManager::TovrinCloudPersistentConnectionManager() : alive_(std::make_shared<bool>(true)) {
    std::weak_ptr<bool> alive = alive_;
    // Both notices share one handler, which asks the account manager for the current state instead
    // of trusting which notice came.
    for (const char* name : {TovrinDidLogInNotification, TovrinDidLogOutNotification}) {
        observers_.push_back(NotificationCenter::defaultCenter().addObserverForName(name, nullptr, nullptr, [this, alive](const Notification&) {
            if (alive.lock()) loginStatusDidChange();
        }));
    }
    // Who may get a hub token: the loaded home's users, as the cloud last listed them.
    observers_.push_back(NotificationCenter::defaultCenter().addObserverForName(
        TovrinCloudConfigUsersNotification, nullptr, nullptr, [this, alive](const Notification& notification) {
            if (!alive.lock()) return;
            const std::optional<std::string> configUUID = notification.userInfo.stringForKey("config_uuid");
            // The test for a missing identifier comes first because two empty optionals compare
            // equal: without it, a notice without an identifier would match a hub that has no
            // home.
            if (!configUUID || TovrinConfiguration::shared().tovrinData().stringForKey("home") != configUUID) return;
            // The set is replaced as a whole, so users who left the home lose their place. A
            // notice without the list of ids empties it.
            std::set<std::string> customerIds;
            if (const auto ids = notification.userInfo.arrayForKey("customer_ids")) {
                for (const Value& id : *ids)
                    if (const auto text = id.asString()) customerIds.insert(*text);
            }
            setPermittedCustomerIds(std::move(customerIds));
        }));
    connectTimer_ = Timer::scheduledTimer(RunLoop::main(), 60, true, [this, alive](Timer&) {
        if (alive.lock()) connectTimerFired();
    });
    // The timer repeats every minute; this moves its first firing to three seconds from now, so
    // that a start does not wait a full minute for its connection.
    connectTimer_->setFireDate(Date::now().dateByAddingTimeInterval(3));
}

TovrinCloudPersistentConnectionManager::~TovrinCloudPersistentConnectionManager() {
    // Comes first, so that callbacks which are already queued find the manager gone while the rest
    // is being taken down.
    alive_.reset();
    connectTimer_->invalidate();
    for (const ObserverToken& token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(mutex_);
        connection = std::move(connection_);
    }
    // Setting ended here makes a later call of the end closure do nothing, so the shutdown does
    // not start a reconnection.
    if (connection && !connection->ended.exchange(true)) {
        if (connection->pingTimer) connection->pingTimer->invalidate();
        connection->socket->closeWithoutNotify();
    }
}

// A second handler for the same channel replaces the first. A handler for the channel "remote" is
// not called, because receivedMessage takes those messages itself.
void TovrinCloudPersistentConnectionManager::setChannelHandler(const std::string& channel, ChannelHandler handler) {
    std::lock_guard lock(mutex_);
    channelHandlers_[channel] = std::move(handler);
}

void TovrinCloudPersistentConnectionManager::setPermittedCustomerIds(std::set<std::string> customerIds) {
    std::lock_guard lock(mutex_);
    permittedCustomerIds_ = std::move(customerIds);
}

// A value replaces the random base of the wait; nullopt brings the random one back. The doubling
// after repeated losses applies to both.
void TovrinCloudPersistentConnectionManager::setReconnectDelay(std::optional<double> seconds) {
    std::lock_guard lock(mutex_);
    reconnectDelay_ = seconds;
}

bool TovrinCloudPersistentConnectionManager::haveConnection() const {
    std::lock_guard lock(mutex_);
    // True from the moment createConnection stores the connection, so it also covers a socket that
    // is still opening.
    return connection_ != nullptr;
}

// Reads connection_ and connectionEnqueued_ without locking: the caller must hold mutex_, as
// createConnection and recreateConnection do.
bool TovrinCloudPersistentConnectionManager::shouldCreateConnection() {
    // A reconnection is already waiting for its delay or its login, and it will open the socket
    // itself.
    if (connectionEnqueued_) return false;
    if (!TovrinAccountManager::shared().isLoggedIn()) return false;
    if (connection_) {
        persistentConnectionLog(TovrinLogLevelDebug, "shouldCreateConnection",
                                "Cloud service persistent connection is already established. Ignoring additional request...");
        return false;
    }
    if (!TovrinApplication::shared().tovrinWebBackend()) {
        persistentConnectionLog(TovrinLogLevelDebug, "shouldCreateConnection", "Master mode is disabled. Will not establish persistent cloud service connection");
        return false;
    }
    if (!TovrinConfiguration::shared().remoteAccessEnabled()) {
        persistentConnectionLog(TovrinLogLevelDebug, "shouldCreateConnection", "Remote access is disabled. Will not establish persistent cloud service connection");
        return false;
    }
    return true;
}

void TovrinCloudPersistentConnectionManager::createConnection() {
    // Held to the end of the method, so the timer and a login notice cannot both pass the check
    // and open two sockets.
    std::lock_guard lock(mutex_);
    if (!shouldCreateConnection()) return;
    const std::optional<Dictionary> cookie = TovrinAccountManager::authCookie();
    const std::optional<std::string> cookieName = cookie ? cookie->stringForKey("Name") : std::nullopt;
    const std::optional<std::string> cookieValue = cookie ? cookie->stringForKey("Value") : std::nullopt;
    if (!cookieName || !cookieValue) {
        persistentConnectionLog(TovrinLogLevelError, "createConnection", "Failed to create persistent connection to cloud service: no session cookie (1000)");
        return;
    }
    std::string host = TovrinCloud::host();
    // An IPv6 address has to stand in brackets in a URL, or its colons would run into the port's:
    // ::1 becomes [::1].
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const std::optional<URL> url =
        URL::URLWithString(stringWithFormat("wss://%@:%@%@", host, std::to_string(TovrinCloud::port()), kPersistentConnectionPath));
    if (!url) {
        persistentConnectionLog(TovrinLogLevelError, "createConnection", "Failed to create persistent connection to cloud service: bad address (1005)");
        return;
    }
    URLRequest request(*url);
    request.setValue(TovrinApplication::shared().userAgentFull(), "User-Agent");
    // The session cookie goes along with the opening request, which is how the service knows the
    // account behind the socket.
    request.setValue(stringWithFormat("%@=%@", *cookieName, *cookieValue), "Cookie");

    auto connection = std::make_shared<Connection>();
    // Weak because the connection owns the socket, and the socket's event handler holds the
    // closure that uses this pointer. A strong one would close the circle and keep them alive.
    std::weak_ptr<Connection> weakConnection = connection;
    std::weak_ptr<bool> alive = alive_;
    // Ends one connection once: the socket closes, and (unless the manager goes) a reconnection is weighed.
    auto end = [this, alive, weakConnection](const std::optional<Error>& error) {
        // exchange returns the old value, so of several callers just the first gets past this
        // test. The others, such as a close report that follows an error, are logged and ignored.
        auto connection = weakConnection.lock();
        if (!connection || connection->ended.exchange(true)) {
            persistentConnectionLog(TovrinLogLevelDebug, "createConnection", "Closed block already called. Ignoring extra invocation");
            return;
        }
        if (connection->pingTimer) connection->pingTimer->invalidate();
        connection->socket->closeWithoutNotify();
        // The socket is closed even if the manager is gone; from here on the closure uses members
        // and needs it alive.
        if (!alive.lock()) return;
        persistentConnectionLog(TovrinLogLevelDebug, "createConnection", error ? "Closed block called: " + error->text() : "Closed block called");
        {
            std::lock_guard lock(mutex_);
            // Compared first, so that the late end of an old socket does not clear a newer
            // connection.
            if (connection_ == connection) connection_.reset();
        }
        // Has to follow the reset, because shouldCreateConnection refuses while connection_ is
        // set, and has to run outside the lock, because recreateConnection takes it again.
        recreateConnection(alive);
    };
    connection->socket = TovrinWebSocketConnection::webSocketConnectionWithRequest(
        request, [this, alive, end](const std::shared_ptr<TovrinWebSocketConnection>& socket, int type,
                                    const std::optional<Bytes>& data, const std::optional<Error>& error) {
            if (!alive.lock()) return;
            // Channel handlers run inside this block. An exception from one of them ends the
            // connection, which then goes the usual way to a reconnection, instead of leaving
            // through the run loop.
            try {
                switch (type) {
                case TovrinWebSocketEventTypeOpen:
                    persistentConnectionLog(TovrinLogLevelDebug, "eventHandler", "successfully established persistent connection to cloud service");
                    break;
                case TovrinWebSocketEventTypeMessage:
                    // A message event without data is passed on as an empty text, which
                    // parseMessage refuses.
                    receivedMessage(data ? std::string(data->begin(), data->end()) : std::string(), error, alive);
                    break;
                case TovrinWebSocketEventTypeClose:
                    persistentConnectionLog(TovrinLogLevelDebug, "eventHandler", "persistent connection to cloud service closed");
                    end(error);
                    break;
                case TovrinWebSocketEventTypeError:
                    persistentConnectionLog(TovrinLogLevelDebug, "eventHandler", "received error on persistent connection to cloud service. Closing...");
                    end(error);
                    break;
                case TovrinWebSocketEventTypePing:
                    // The WebSocket protocol asks for a pong that repeats the payload of the ping.
                    socket->sendPong(data.value_or(Bytes()));
                    break;
                default:
                    break;
                }
            } catch (const std::exception& exception) {
                persistentConnectionLog(TovrinLogLevelError, "eventHandler", std::string("caught exception while handling event: ") + exception.what());
                end(Error(TovrinCloud::errorDomain, TovrinCloud::errorConnection, ""));
            }
        });
    if (!connection->socket) {
        persistentConnectionLog(TovrinLogLevelError, "createConnection", "Failed to create persistent connection to cloud service (1005)");
        // connection_ is still unset here, so the next firing of the connect timer can try again.
        return;
    }
    // Keep-alive: a ping a minute; no pong within 10 s means the road is gone.
    connection->pingTimer = Timer::scheduledTimer(RunLoop::main(), kPersistentConnectionPingInterval, true, [this, alive, weakConnection, end](Timer&) {
        auto connection = weakConnection.lock();
        // The connection can end between two firings, or between the ping and its check, so the
        // test is made in both places.
        if (!connection || connection->ended) return;
        persistentConnectionLog(TovrinLogLevelDebug, "pingTimerFired", "Re-verifying our range to target... One ping only");
        connection->socket->sendPing();
        BlockHelper::mainQueueBlock(
            [this, alive, weakConnection, end] {
                auto connection = weakConnection.lock();
                if (!connection || connection->ended) return;
                // For a ping sent at second 60 this runs at second 70. A measured time above 10
                // ends the connection without an error; otherwise the link counts as healthy and
                // the count of losses starts again at zero.
                if (connection->socket->pingPongTimeDelta() > kPersistentConnectionPongWait) {
                    persistentConnectionLog(TovrinLogLevelDebug, "pingTimerFired", "Pong not received. Connection to server may be down. Closing...");
                    end(std::nullopt);
                } else if (alive.lock()) {
                    connectionProvedHealthy();
                }
            },
            kPersistentConnectionPongWait);
    });
    // Stored before the socket is scheduled, so that an early event finds the connection when it
    // needs to write or close.
    connection_ = connection;
    // Its TLS and frames are cloud work: off the main loop, which carries the button presses.
    RunLoop* loop = TovrinCloud::shared().sessionRunLoop();
    // Falls back to the main loop if the cloud session has no run loop of its own.
    connection->socket->scheduleOnRunLoop(loop ? loop : &RunLoop::main());
}

void TovrinCloudPersistentConnectionManager::closeConnection() {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(mutex_);
        if (!connection_) {
            persistentConnectionLog(TovrinLogLevelDebug, "closeConnection",
                                    "Asked to close persistent cloud service connection, but connection is not active. Ignoring...");
            return;
        }
        persistentConnectionLog(TovrinLogLevelDebug, "closeConnection", "Closing persistent cloud service connection");
        // Set before the socket is closed, because the close report leads to recreateConnection,
        // which reads the flag. It is not set when there is no connection, or it would suppress
        // the reconnection after some later loss.
        userClosedConnection_ = true;
        connection = connection_;
    }
    // Called outside the lock, since the close report ends in code that takes mutex_ itself.
    connection->socket->close();  // its close report ends it
}

void TovrinCloudPersistentConnectionManager::recreateConnection(const std::weak_ptr<bool>& alive) {
    double delay = 0;
    {
        std::lock_guard lock(mutex_);
        if (userClosedConnection_) {
            persistentConnectionLog(TovrinLogLevelDebug, "recreateConnection",
                                    "Persistent cloud service connection was shutdown explicitly. Will not attempt to reconnect.");
            // The flag covers one close. Resetting it lets a later connection, opened after a new
            // login, recover from its own losses.
            userClosedConnection_ = false;
            return;
        }
        // Checked before the delay is computed, because nextReconnectDelay also counts a loss.
        if (!shouldCreateConnection()) return;
        delay = nextReconnectDelay();
        // From now until the login after the delay, nothing else opens a socket: the minute's
        // timer and the login notices find this one pending.
        connectionEnqueued_ = true;
        pendingReconnectDelay_ = delay;
    }
    persistentConnectionLog(TovrinLogLevelDebug, "recreateConnection", stringWithFormat("Attempting to re-establish cloud service connection in %ld second(s)",
                                                                      static_cast<long>(delay)));
    BlockHelper::mainQueueBlock(
        [this, alive] {
            if (!alive.lock()) return;
            const auto loggedIn = [this, alive](bool success, const std::optional<Error>&) {
                if (!alive.lock()) return;
                {
                    std::lock_guard lock(mutex_);
                    // Cleared before createConnection, which would otherwise refuse because of
                    // this very flag. The lock's scope ends first, as createConnection takes
                    // mutex_ too. After a failed login the flag is cleared as well, so the connect
                    // timer can carry on.
                    connectionEnqueued_ = false;
                    pendingReconnectDelay_.reset();
                }
                if (success) createConnection();
            };
            if (TovrinAccountManager::shared().loginWithSavedCredentials(loggedIn)) {
                // No login started: the next minute's timer tries again.
                std::lock_guard lock(mutex_);
                connectionEnqueued_ = false;
                pendingReconnectDelay_.reset();
            }
        },
        delay);
}

// The caller must hold mutex_. Each call counts as one more loss, so call it once per reconnection
// and not to look up the delay.
double TovrinCloudPersistentConnectionManager::nextReconnectDelay() {
    double base = 0;
    if (reconnectDelay_) {
        base = *reconnectDelay_;
    } else {
        static thread_local std::mt19937 random{std::random_device{}()};
        // Gives 10 to 39 seconds. The random part spreads out hubs that lost the service at the
        // same moment.
        base = 10 + std::uniform_int_distribution<int>(0, 29)(random);
    }
    // Each loss in a row doubles the wait, up to the login back-off's longest.
    const double delay = std::min(base * std::pow(2.0, std::min(failedConnections_, 16)), TovrinAccountManager::maximumLoginBackOff);
    // Raised after use, so the first loss waits the plain base: with a base of 20 the waits are
    // 20, 40, 80 and so on up to the limit. The exponent stops at 16, which keeps the product
    // bounded however long the outage lasts.
    ++failedConnections_;
    return delay;
}

std::optional<double> TovrinCloudPersistentConnectionManager::pendingReconnectDelay() const {
    std::lock_guard lock(mutex_);
    // Has a value from the loss until the login attempt is over, not just while the delay runs.
    return pendingReconnectDelay_;
}

void TovrinCloudPersistentConnectionManager::connectionProvedHealthy() {
    std::lock_guard lock(mutex_);
    // Called after a pong in time and after a parsed message, but not when the socket opens. A
    // service that accepts sockets and drops them at once therefore still meets growing waits.
    failedConnections_ = 0;
}

void TovrinCloudPersistentConnectionManager::connectTimerFired() {
    if (haveConnection()) return;
    if (TovrinAccountManager::shared().isLoggedIn()) {
        createConnection();
        return;
    }
    persistentConnectionLog(TovrinLogLevelDebug, "connectTimerFired", "login required. attempting to log in now...");
    // No completion is needed: a successful login is announced by a notice, and
    // loginStatusDidChange opens the connection from there.
    TovrinAccountManager::shared().loginWithSavedCredentials(nullptr);
}

void TovrinCloudPersistentConnectionManager::loginStatusDidChange() {
    if (TovrinAccountManager::shared().isLoggedIn()) {
        persistentConnectionLog(TovrinLogLevelDebug, "loginStatusDidChange",
                                "Account status changed to logged-in. Will attempt to establish a persistent cloud service connection");
        createConnection();
    } else {
        persistentConnectionLog(TovrinLogLevelDebug, "loginStatusDidChange",
                                "Account status changed to logged-out. Will close persistent cloud service connection");
        // Marks the close as wanted, so that the end of the socket does not start a reconnection
        // for an account that has logged out.
        closeConnection();
    }
}

// A frame is the header's length, a semicolon, the header as JSON and then the body. From
// 26;{"version":1,"type":"msg"}hello come a header of 26 units and the message hello. The length
// counts UTF-16 units, not bytes. nullopt means the frame is malformed or of another version.
std::optional<TovrinCloudPersistentConnectionManager::ParsedMessage> TovrinCloudPersistentConnectionManager::parseMessage(
    const std::string& text) {
    if (text.empty()) return std::nullopt;
    // The first semicolon ends the length; later ones belong to the header or the body.
    const std::size_t semicolon = text.find(';');
    if (semicolon == std::string::npos) return std::nullopt;
    std::size_t length = 0;
    const auto [end, problem] = std::from_chars(text.data(), text.data() + semicolon, length);
    // The digits must fill the whole space before the semicolon: 12a; stops early and is refused,
    // as are a sign, a number too large for size_t and a length of zero.
    if (problem != std::errc() || end != text.data() + semicolon || length == 0) return std::nullopt;
    const std::string_view rest = std::string_view(text).substr(semicolon + 1);
    // A length past the end of the frame is the sender's fault: the frame is dropped.
    if (length > utf16Length(rest)) return std::nullopt;
    const std::string header = utf16Substring(rest, 0, length);
    const Value json = JSONSerialization::JSONObjectWithData(Bytes(header.begin(), header.end()));
    const auto dictionary = json.asDictionary();
    if (!dictionary) return std::nullopt;
    const Value version = dictionary->objectForKey("version");
    // The test for a boolean keeps the JSON value true from passing as the number 1.
    if (!version.isNumber() || version.isBoolean() || version.asDouble() != 1.0) return std::nullopt;
    ParsedMessage parsed;
    parsed.header = *dictionary;
    if (dictionary->stringForKey("type") == std::optional<std::string>("msg")) {
        // Here the cut is made in bytes, with the size of the extracted header. The announced
        // length would be wrong for text outside ASCII: é is one UTF-16 unit but two bytes in
        // UTF-8.
        parsed.message = std::string(rest.substr(header.size()));
    } else {
        // The header is still returned but message stays unset, and receivedMessage drops such a
        // frame.
        persistentConnectionLog(TovrinLogLevelError, "parseMessage", "Received unrecognized message type for version 1");
    }
    return parsed;
}

std::optional<std::string> TovrinCloudPersistentConnectionManager::formatMessage(const std::string& body,
                                                                                  const Dictionary& sourceHeader) {
    const std::optional<std::string> identifier = sourceHeader.stringForKey("id");
    const std::optional<std::string> channel = sourceHeader.stringForKey("channel");
    // Both fields are tested before returning, so the log names both if both are missing.
    if (!identifier) persistentConnectionLog(TovrinLogLevelError, "formatMessage", "Source message is missing id");
    if (!channel) persistentConnectionLog(TovrinLogLevelError, "formatMessage", "Source message is missing channel");
    if (!identifier || !channel) return std::nullopt;
    // The id and channel of the request are repeated, so that the other side can match the answer
    // to its question.
    const Dictionary header =
        Dictionary::make({{"version", std::int64_t{1}}, {"type", "res"}, {"id", *identifier}, {"channel", *channel}});
    const std::optional<Bytes> json = JSONSerialization::dataWithJSONObject(Value(header));
    if (!json) return std::nullopt;
    const std::string headerText(json->begin(), json->end());
    // Mirrors parseMessage: the length counts the header alone, in UTF-16 units, and the body
    // follows without a separator.
    return std::to_string(utf16Length(headerText)) + ";" + headerText + body;
}

void TovrinCloudPersistentConnectionManager::receivedMessage(const std::string& text, const std::optional<Error>& error,
                                                             const std::weak_ptr<bool>& alive) {
    if (error) {
        std::shared_ptr<Connection> connection;
        {
            std::lock_guard lock(mutex_);
            connection = connection_;
        }
        // Asks for an orderly close instead of ending the connection here; the close report then
        // runs the end closure. The pointer is copied out first, so that the lock is free by then.
        if (connection) connection->socket->close();
        return;
    }
    const std::optional<ParsedMessage> parsed = parseMessage(text);
    if (!parsed || !parsed->message) {
        persistentConnectionLog(TovrinLogLevelDebug, "receivedMessage", "Dropped a cloud service message that could not be parsed");
        return;
    }
    // A frame that parses shows that the service is really talking to this hub, whatever its
    // channel, so the wait before a reconnection goes back to its base.
    connectionProvedHealthy();
    // Tested again although shouldCreateConnection did so, because the mode can change while the
    // socket stays open.
    if (!TovrinApplication::shared().tovrinWebBackend()) return;
    const std::string channel = parsed->header.stringForKey("channel").value_or("");
    persistentConnectionLog(TovrinLogLevelDebug, "receivedMessage",
                            stringWithFormat("Parsed cloud service message %@ on channel %@",
                                             parsed->header.stringForKey("id").value_or("(no id)"), channel));
    if (channel == "remote") {
        handleRemoteManagementMessage(*parsed, alive);
        return;
    }
    ChannelHandler handler;
    {
        std::lock_guard lock(mutex_);
        // The handler is copied out so that it runs without the lock; a slow one would otherwise
        // hold up everything that needs mutex_.
        if (auto found = channelHandlers_.find(channel); found != channelHandlers_.end()) handler = found->second;
    }
    if (!handler) return;
    // Synchronous: a request is answered before the next frame is handled.
    const std::optional<std::string> answer = handler(*parsed->message);
    // A handler that returns nullopt wants no answer sent, and a message on a channel without a
    // handler is dropped in the same silent way.
    if (!answer) return;
    if (const std::optional<std::string> frame = formatMessage(*answer, parsed->header)) write(*frame);
}

void TovrinCloudPersistentConnectionManager::handleRemoteManagementMessage(const ParsedMessage& message,
                                                                           const std::weak_ptr<bool>& alive) {
    // The dereference relies on receivedMessage having dropped frames without a message.
    const std::string& text = *message.message;
    const Value json = JSONSerialization::JSONObjectWithData(Bytes(text.begin(), text.end()));
    const auto request = json.asDictionary();
    if (!request) {
        persistentConnectionLog(TovrinLogLevelError, "handleRemoteManagementMessage", "Failed to parse remote management request");
        return;
    }
    if (request->stringForKey("request_type") != std::optional<std::string>("auth_token")) return;
    const std::string configUUID = request->stringForKey("config_uuid").value_or("");
    const std::string customerId = request->stringForKey("customer_id").value_or("");
    persistentConnectionLog(TovrinLogLevelDebug, "handleRemoteManagementMessage",
                            stringWithFormat("Handling auth token request for config %@ and user id %@", configUUID, customerId));
    const std::optional<std::string> home = TovrinConfiguration::shared().tovrinData().stringForKey("home");
    // The hub gives out tokens for the home it has loaded and for no other. The empty case is
    // tested separately, so that it cannot match a stored identifier that is empty too.
    if (configUUID.empty() || home != configUUID) {
        persistentConnectionLog(TovrinLogLevelDebug, "handleRemoteManagementMessage",
                                stringWithFormat("Requesting auth token for non-home config UUID %@. Ignoring...", configUUID));
        return;
    }
    // Copied because the answer may be sent from the user listing's callback, after the message is
    // gone.
    const Dictionary header = message.header;
    // Uses the manager without a test of its own, so a caller that runs later has to check alive
    // first, as the listing's callback does. If no token can be made, nothing is sent.
    auto answerWithToken = [this, customerId, header] {
        const std::optional<std::string> token = TovrinAgentAuthenticator::generateAuthenticationTokenForUserId(customerId);
        if (!token) return;
        const std::optional<Bytes> body = JSONSerialization::dataWithJSONObject(Value(Dictionary::make({{"auth_token", *token}})));
        if (!body) return;
        if (const std::optional<std::string> frame = formatMessage(std::string(body->begin(), body->end()), header)) write(*frame);
    };
    // A refusal is only logged; the one who asked gets no answer.
    auto refuse = [customerId] {
        persistentConnectionLog(TovrinLogLevelWarning, "handleRemoteManagementMessage",
                                stringWithFormat("Customer %@ is not permitted in this home. Ignoring...", customerId));
    };
    // Must come before the comparison below, where an empty id could equal an account id that is
    // empty too.
    if (customerId.empty()) return refuse();
    bool permitted = false;
    {
        std::lock_guard lock(mutex_);
        // The hub's own account is permitted even before the first list of users has arrived.
        permitted = permittedCustomerIds_.count(customerId) > 0 || TovrinAccountManager::customerId() == customerId;
    }
    if (permitted) return answerWithToken();
    // Someone the hub has not seen among the home's users: the cloud's list of them decides (a user
    // may have been added since); the listing also refreshes the permitted set.
    const std::optional<Error> startError = TovrinCloud::shared().listUsersForConfig(
        configUUID, [alive, customerId, answerWithToken, refuse](const TovrinConfigPermissionList& users, const std::optional<Error>&) {
            if (!alive.lock()) return;
            // Being listed is not enough: the user needs the right to read, and an invitation
            // still pending does not count. If the list could not be fetched, users is empty and
            // the request is refused.
            const bool listed = users && std::any_of(users->begin(), users->end(), [&](const TovrinConfigPermissionRef& user) {
                                    return user->customerId() == customerId && user->canRead() && !user->isPending();
                                });
            if (listed) answerWithToken();
            else refuse();
        });
    // If the listing could not be started, the request is refused here.
    if (startError) refuse();
}

void TovrinCloudPersistentConnectionManager::write(const std::string& frame) {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(mutex_);
        connection = connection_;
    }
    // Frames are not queued: without a live connection the text is dropped. An answer goes out on
    // the current connection, which may be newer than the one that brought the request.
    if (!connection || connection->ended) return;
    // The WebSocket protocol requires frames from a client to be masked, hence fromClient is true.
    connection->socket->writeFrame(encodedWebSocketPacketWithTextPayload(frame, /*fromClient=*/true), nullptr);
    persistentConnectionLog(TovrinLogLevelDebug, "write", "Wrote message to websocket");
}
