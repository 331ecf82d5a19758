#pragma once
// CommandController: the hub's link to one device connection. It turns command names into queued
// output entries, opens the connection on demand, writes the head of its queue, steps the queue on
// replies and delays, and reports everything to its delegate (CommandControllerDelegate.h).
//
// Getting one
//   Through the application's registry: TovrinApplication::shared().controllerForDevice(device).
//   Tests and tools may make one directly: CommandController::initWithDevice(device). A controller
//   lives on the run loop of the thread that made it (the main thread in the hub); every call except
//   isBusy() must come on that loop. Many controllers share one loop: none has a thread of its own.
//
// Sending
//   CommandController::SendResult sent = controller->sendCommand("POWER ON", device, {.postDelay = 0.5}, params);
//   if (sent.error) ...nothing went out: the error says why (it is logged too)...
//   if (sent.index) controller->endRepeat(*sent.index);   // ends a held command (repeat -1)
//   The caller's params fill the parameter slots ("param" .. "param5") and the "body"; they never
//   replace the code, its escaping or its timing ("command", "noescape", "fraw", "priority",
//   "exectime" are dropped from them). Keys the hub itself decides go in `controlKeys`; with
//   {secretControlKey: true} a parameter is a secret (a PIN): neither it nor the write trace is logged.
//
// Lifecycle
//   Created -> Connecting (first send) -> Open -> Closed (idle time-out, errors) -> Connecting ...
//   detach() ends it for good: it closes, drops its queue and never connects again.
//
// Timing
//   The intervals below are the product's; a test sets short ones with setTimings() before the
//   first send (or CommandController::defaultTimings() before making controllers).
//
// Wire forms: a string code goes out as its UTF-8 bytes (with CR LF for "lineio-crlf"), data as is;
// parameter substitution and the protocol framings plug in at wireFormForEntry(). Replies: every
// read is handed to the delegate with the last command, and on types that wait for an answer it
// settles that command; per-type framing plugs in at socketDidReceive().
//
// Trust: TLS to a device on the home network (a private or link-local address, a one-label name,
// .local and the like, as the device record names it) takes any certificate; anything else must
// present a chain the system trusts for that host name (verifiesPeer()).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/KnownCodeSets.h"
#include "devices/CommandControllerDelegate.h"
#include "devices/HeldFollowUps.h"
#include "devices/CommandSendOptions.h"
#include "net/HTTPMessageReader.h"
#include "platform/Date.h"
#include "platform/Error.h"
#include "platform/RecentRecords.h"
#include "platform/Value.h"

class CommandText;
class HTTPMessage;
class MediaServerAccount;
class RunLoop;
class Timer;
class TovrinCodeSet;

struct CommandControllerTimings {
    double connectTimeoutAddress = 1.33;  // a literal IPv4 address
    double connectTimeoutHost = 3.0;      // a host name
    double idleTimeout = 15.0;
    double reconnectSpacing = 1.33;       // least time between connects after a refusal
    double minimumHoldTime = 0.33;        // a held IR code lasts at least this long
    double refreshInterval = 0.4;
    double deferredInterval = 0.5;
    double deferredExpiry = 30.0;         // a deferred entry is dropped after this long
    // Every retry stops here: connects in a row that time out or are refused, and writes of one
    // command (resent after a reset, a redirect or a new login).
    int connectAttempts = 6;
    int refusalsBeforePortHop = 3;
    double listenTimeout = 15.0;          // a device connection to the push listener lasts at most this long
};

class CommandController : public std::enable_shared_from_this<CommandController>, public HeldFollowUps::Follower {
public:
    // Connection types, from the record's "method".
    enum Type : std::int32_t {
        TypeNone = 0, TypeGCGateway = 1, TypeGCGateway2 = 2, TypeBinaryACK = 3, TypeBinary = 4, TypeSamsung = 5,
        TypeHTTP = 6, TypeLine = 7, TypeLineCRLF = 8, TypeMindRPC = 9, TypeDACP = 11, TypeUDP = 12, TypeRelay = 13,
        TypeRTSP = 14, TypeOnkyo = 15, TypeWebSocket = 16, TypeSocketIO = 17, TypeADB = 18, TypeHomeKit = 19, TypePlugin = 20,
    };

    static std::shared_ptr<CommandController> initWithDevice(const Dictionary& device);
    // Nothing for a null plug-in (logged).
    static std::shared_ptr<CommandController> initWithDevice(const Dictionary& device, std::shared_ptr<CommandControllerPlugin> plugin);
    static std::shared_ptr<CommandController> initWithDevice(const Dictionary& device, CommandControllerDelegate* delegate);
    static std::int32_t getControllerType(const Dictionary& device);

    // The delegate of controllers without their own: the one set (tests), else the default the
    // activity layer installs when its manager is made (nothing before). Not owned.
    static CommandControllerDelegate* sharedDelegate();
    static void setSharedDelegate(CommandControllerDelegate* delegate);
    static void installDefaultSharedDelegate(CommandControllerDelegate* delegate);

    static CommandControllerTimings& defaultTimings();
    const CommandControllerTimings& timings() const { return timings_; }
    void setTimings(const CommandControllerTimings& timings) { timings_ = timings; }

    ~CommandController();
    CommandController(const CommandController&) = delete;
    CommandController& operator=(const CommandController&) = delete;

    std::string description() const { return "cc"; }

    // --- Identity ---
    bool isControllingDevice(const Value& device) const;
    // A text naming the line a device record is for: equal for a record and this controller
    // exactly when isControllingDevice holds, so that a table of records by line finds a line's
    // records without asking each.
    static std::string lineKeyOfRecord(const Dictionary& record);
    const std::string& lineKey() const { return lineKey_; }
    // A hash of the same fields, made without building the text: equal for a record and this
    // controller whenever isControllingDevice holds (a table by it confirms with that).
    static std::uint64_t lineHashOfRecord(const Dictionary& record);
    std::uint64_t lineHash() const { return lineHash_; }
    std::string addressPortType() const;
    bool isOpen() const;
    CommandControllerDelegate* delegate() const;
    RunLoop& runLoop() const { return *runLoop_; }

    std::int32_t controllerType() const { return controllerType_; }
    const std::string& deviceUUID() const { return deviceUUID_; }
    const std::string& codeSetUUID() const { return codeSetUUID_; }
    const std::string& method() const { return method_; }
    const std::string& address() const { return address_; }
    const std::optional<std::string>& zone() const { return zone_; }
    const std::optional<std::string>& module() const { return module_; }
    std::int64_t port() const { return port_; }
    std::int64_t altPort() const { return altPort_; }
    bool hasPortHop() const { return hasPortHop_; }
    bool sslStream() const { return sslStream_; }
    bool verifiesPeer() const;  // TLS to a service outside the home network
    bool needsACK() const { return needsACK_; }
    bool noAutoClose() const { return noAutoClose_; }
    // Keeps the connection open while idle (device watchers that wait for unsolicited reports).
    void setNoAutoClose(bool keepOpen) { noAutoClose_ = keepOpen; }
    // The connection is established (isOpen() also counts one still connecting).
    bool isConnected() const { return isConnected_; }
    bool isLocalAddress() const { return isLocalAddress_; }
    bool isDetached() const { return isDetached_; }
    bool eventStream() const { return eventStream_; }
    bool openCompleted() const { return openCompleted_; }
    bool commandPending() const { return commandPending_; }
    std::int64_t openAttempts() const { return openAttempts_; }
    std::int64_t authState() const { return authState_; }
    std::int64_t loginState() const { return loginState_; }
    std::uint64_t commandID() const { return commandID_; }
    const std::optional<std::string>& dottedAddress() const { return dottedAddress_; }
    // A handle for any thread, taken under lastCommandLock_, under which the loop publishes each
    // entry it writes. A published entry never changes: the loop marks a copy and publishes that.
    std::optional<Dictionary> lastCommand() const {
        std::lock_guard lock(lastCommandLock_);
        return lastCommand_;
    }
    bool dumpInProgress() const { return dumpInProgress_; }
    // The controller that owns this one as its child; nothing for others.
    std::shared_ptr<CommandController> parentController() const { return parentController_.lock(); }
    void setParentController(const std::shared_ptr<CommandController>& parent) { parentController_ = parent; }

    // --- A WebSocket TV's pointer socket (CommandControllerPointerSocket.cpp) ---
    // Such a TV (kCodeSetLGWebOS) takes its button and pointer messages (codes beginning
    // "type:") on a second socket, whose path it gives on request (".AUTH 2 STATUS", also sent
    // when the connection opens). Those commands go through a child controller on that path; until
    // the path is known the child holds them, at most maximumHeldPointerCommands (one more is
    // refused and reported not sent). The child's socket is good for one connection: when it
    // closes, the path and the child are forgotten, and the next such command asks again.
    static constexpr std::size_t maximumHeldPointerCommands = 8;
    const std::optional<std::string>& webSocketsChildURL() const { return webSocketsChildURL_; }
    // The path the TV gave (its part from "/resources/" on); the child's held commands go out.
    void setWebSocketsChildURL(std::optional<std::string> path);
    // Asks the TV for the path, unless it is known or a request for it still waits in the queue:
    // one request per controller, however many activities hear the report that prompts it.
    void askForWebSocketsChildURL(const Dictionary& device);
    const std::shared_ptr<CommandController>& childController() const { return childController_; }
    bool isChild() const { return isChild_; }
    // The queue itself (head first); for tests and diagnostics, on the controller's loop.
    const MutableArray& outputArray() const { return outputArray_; }

    // --- Connection ---
    // False when no connection can start; `error` (when given) then says why.
    bool connect(Error* error = nullptr);
    void close(bool keep);
    void detach();
    void resetTimer(bool arm);
    // What feedback polling sent on the current connection: feedback codes of connect commands,
    // and parameters already polled. Emptied when a connection opens or closes, except on HTTP
    // controllers, whose connections come and go per request.
    std::optional<MutableArray>& connectCommands() { return connectCommands_; }
    std::optional<MutableArray>& connectParams() { return connectParams_; }

    // --- Device push listener (CommandControllerListener.cpp) ---
    // A code set with a non-zero "listenPort" makes the controller listen on that port from its
    // creation to detach() (a "CALLBACK" header of an HTTP code starts it on any free port). The
    // device calls back with HTTP requests; each body reaches the delegate like a reply and the
    // device gets "200 OK". One device connection at a time, from the device's own address only
    // (others are closed and logged), for at most timings().listenTimeout.
    bool isListening() const;
    // The bound port while listening; before, the configured one (0: none).
    std::int64_t listenPort() const { return listenPort_; }
    // Upper bound on the body of one pushed request (its head is bounded by maximumResponseHeadLength).
    static constexpr std::int64_t maximumPushedBodyLength = 1 << 20;

    // --- Sending ---
    // What a send did. `index` names the queued entry (the delegate's reports carry it, endRepeat
    // takes it). It is absent when the command went out without an entry of this queue (Wake-on-LAN,
    // a DIAL request through another controller, a refresh with nothing held) and when nothing could
    // go out; then `error` says why (also logged), and no report of the command will come.
    struct SendResult {
        std::optional<std::uint64_t> index;
        std::optional<Error> error;
    };
    // Who services a queued entry's zero-delay step (control key "forceQueue"): the output timer at
    // the loop's next turn, or the caller, which then calls serviceDueOutput() (or, when it cannot,
    // armDueOutput()) before it returns to the loop; no timer is armed for it meanwhile.
    enum class DueStep { timer, caller };
    SendResult sendCommand(const std::string& name, const Dictionary& device, const CommandSendOptions& options,
                           const std::optional<Dictionary>& params, const Dictionary& controlKeys = Dictionary::make(),
                           DueStep dueStep = DueStep::timer);
    SendResult sendCommand(const std::string& name, const Dictionary& device, const std::optional<Dictionary>& params) {
        return sendCommand(name, device, CommandSendOptions{}, params);
    }
    // The code is given: `options.refresh` has no meaning here (sendCommand picks the refresh code).
    SendResult sendRawCommand(const Value& command, const Value& refreshCode, const Value& endCode, std::optional<std::string_view> name,
                              const std::optional<Dictionary>& device, const CommandSendOptions& options,
                              const std::optional<Dictionary>& params, const Dictionary& controlKeys = Dictionary::make(),
                              DueStep dueStep = DueStep::timer);
    // A raw command a handset relayed to the hub: "device_uuid", "command_name", "raw_command",
    // "refresh_code", "end_code" (null: none), "delay", "repeat", "toggle_power", "hub_relay",
    // "params". Sent on the registry's controller of the configured device; a device the hub does
    // not know gets nothing, and a command of priority -1 goes only to an idle device. Values of
    // the wrong type count as absent. The caller checks that the sender may command devices, and
    // calls on the controllers' loop (the main loop in the hub).
    static void sendRawCommandWithDictionary(const Value& dictionary);
    // A client's command for its hub: sync event 14 over the client's sync event stream
    // (HubSyncConnection), with "repeat" 0 and "hub_relay" true. Whether a stream was there to take
    // it; nothing is kept on this controller, so it never stays busy waiting for the hub.
    bool sendRemoteRawCommand(const Value& command, const Value& refreshCode, const Value& endCode, std::optional<std::string_view> name,
                              const std::optional<Dictionary>& device, const CommandSendOptions& options,
                              const std::optional<Dictionary>& params);
    void queueOutputDict(const MutableDictionary& entry);
    // Services the queue now when its output timer is already due, or a step left to the caller
    // waits (the walk of an action list queues with a zero delay, then calls this once it has
    // queued everything). Then the code-set checks of the commands sent with DueStep::caller run.
    void serviceDueOutput();
    // A step left to the caller that it will not service goes to the output timer after all; the
    // checks run as after serviceDueOutput().
    void armDueOutput();
    void sendPluginCommandData(const Value& data);
    bool deferCommand(const MutableDictionary& entry);
    static std::optional<Dictionary> paramsFromOutputDict(const Dictionary& entry);
    // "param" and "param2" to "param5" of a queue entry (nullptr when absent), found in one pass
    // over its fields rather than a search by name for each.
    static std::array<const Value*, 5> parameterValues(const Dictionary& entry);

    // --- Stepping, stopping, closing ---
    void popTop();
    void resetPending();
    void authCompleted();
    bool commandNeedsRefresh() const;
    void stopCommand(std::size_t position, bool userInitiated);
    void endRepeat(std::uint64_t index);
    std::optional<MutableDictionary> updateDelegate(bool sent);
    // Safe from any thread.
    bool isBusy() const;
    void hopPort();
    void serviceOutput();

    // --- Plug-in (CommandControllerPluginSteps.cpp) ---
    // Steps run in the order probe, pairing, login, configuration; each start runs the current
    // step once with no input. Exchange bytes are written ahead of ordinary commands.
    const std::shared_ptr<CommandControllerPlugin>& plugin() const { return plugin_; }
    bool pluginIsReadyForCommands() const;
    void pluginStartProbe();
    void pluginStartPair();
    void pluginStartLogin();
    void pluginStartConfig();
    // The user's answer (a PIN) to the pairing's request for input; dropped when none is pending.
    void pluginContinuePairWithUserInput(const std::string& input);
    bool pluginAwaitsUserInput() const { return pluginAwaitsUserInput_; }
    enum class PluginStep { Probe, Pair, Login, Config, None };

    // Basic authorization of the thermostat cloud API: Base64 of "<client id>:<client secret>".
    // The secret is a keychain setting (service honeywellClientSecretService), never logged;
    // nothing while it is not set.
    static constexpr const char* honeywellClientID = "5f0c8e27-b4a9-4d61-93e2-7a1d6c05b8f4";
    static constexpr const char* honeywellClientSecretService = "com.tovrin.honeywellClientSecret";
    static constexpr const char* clientCertPassService = "com.tovrin.clientCertPass";
    static std::optional<std::string> honeywellBase64Token();

    // The name of an errno value as the controller logs it ("ECONNRESET", or the number).
    static std::string socketErrorName(int errnoValue);

    // --- Wire forms (CommandControllerWireForms.cpp, CommandKeywords.cpp) ---
    // What the head entry puts on the wire in this controller's connection type. `out` empty:
    // nothing to write. `pop`: the entry leaves the queue unsent (a request that cannot be built);
    // `reject`: a value the command cannot go without is missing, or a parameter would change the
    // request's structure; the command is abandoned. `trace`: the text for the write traces, with
    // credentials, tokens and cookies masked.
    struct WireForm {
        Bytes out;
        std::string trace;
        bool traced = false;  // `trace` was made: the write traces were on
        bool pop = false;
        bool reject = false;
        double repeat = 0;
    };
    WireForm wireFormForEntry(MutableDictionary& entry);

    // Fills placeholders and keywords in place; the count of parameter placeholders replaced.
    // Keywords are taken from the code's own text only; parameters go in as plain values.
    std::int64_t substituteCommandKeywords(std::string& text, const Dictionary& entry, bool escapeParameters, bool* reject);
    std::int64_t substituteCommandKeywords(CommandText& text, const Dictionary& entry, bool escapeParameters, bool* reject);

    // The hub's MAC text, six upper-case groups joined by "-".
    std::string getMACAddressWithWarning() const;
    // Queues the WebSocket opening request (and the AUTH entries) at the head of the queue.
    void addWSConnect(bool withOrigin);
    // Frames with this controller's session state; the input unchanged where it cannot be framed.
    Bytes encodeWebSocketsPacket(const Bytes& bytes) const;
    Bytes encodeSocketIOPacket(const Bytes& bytes) const;
    Bytes decodeSocketIOPacket(const Bytes& payload) const;
    std::optional<Bytes> encodeSamsungPacket(const Bytes& bytes, bool keyboard);
    // Broadcasts a Wake-on-LAN packet for `mac` (12 hexadecimal digits) to 255.255.255.255:9.
    static void sendWOL(const std::string& address, const std::string& mac);

    // The socket.io session, set by that family's pairing exchange.
    void setLoginSessionID(std::optional<std::string> value) { loginSessionID_ = std::move(value); }
    void setSessionKey(std::optional<Bytes> value) { sessionKey_ = std::move(value); }
    // A digest token from a challenge (URLConnection::generateDigestAuthTokenFromChallengeHeaders).
    void setDigestAuthToken(Value token) { digestAuthToken_ = std::move(token); }
    void setAuthToken(std::optional<std::string> value) { authToken_ = std::move(value); }
    void setOneTimeAuth(bool value) { oneTimeAuth_ = value; }
    // The second credential (a pairing PIN); never logged.
    void setAuth2(std::optional<std::string> value) { auth2_ = std::move(value); }
    void setWsEngaged(bool value) { wsEngaged_ = value; }
    bool wsEngaged() const { return wsEngaged_; }
    bool keepAlive() const { return keepAlive_; }
    bool sendDuplicate() const { return sendDuplicate_; }
    void setControllerMode(std::int32_t mode) { controllerMode_ = mode; }

    // Keychain settings of the cloud API client behind "$IAPIK$" and "$IAPICS$".
    static constexpr const char* cloudAPIClientKeyService = "com.tovrin.cloudAPIClientKey";
    static constexpr const char* cloudAPIClientSecretService = "com.tovrin.cloudAPIClientSecret";
    static constexpr const char* localMACService = "com.tovrin.localMAC";

    // --- DACP command rewriting (DACPCommandRewriting.cpp) ---
    // An Apple TV over DACP takes navigation, menus and text as touch gestures and prompt replies:
    // the head entry's equivalents are inserted right behind it (the feedback parser refuses the
    // head itself). Without the device's prompt id the entry is deferred instead.
    void dacpRewriteCommandWithOutputDict(MutableDictionary& head, const std::shared_ptr<TovrinCodeSet>& codeSet);
    // ".PLAYLIST PROXY": "param2" becomes the DAAP-escaped service name; the other parameter slots
    // are percent-escaped here, as the request is then built without escaping.
    void dacpEscapeServiceName(MutableDictionary& entry) const;
    // DMAP record bodies: each field a 4-byte tag, a 4-byte big-endian length and UTF-8 text.
    static Bytes dacpGestureBodyWithStatus(const std::string& status, std::uint32_t time, std::uint32_t x, std::uint32_t y);
    static Bytes dacpControlPromptBodyWithStatus(const std::string& word);
    static Bytes dacpKeyboardPromptBodyWithKeyboardState(const std::string& state, const std::string& text, const std::string& sessionID);
    // The device's keyboard prompt id for text entry, set by the feedback parser.
    const std::optional<std::int64_t>& keyboardControlPromptID() const { return keyboardControlPromptID_; }
    void setKeyboardControlPromptID(std::optional<std::int64_t> value) { keyboardControlPromptID_ = value; }

    // --- Receiving (CommandControllerReceiving.cpp, CommandControllerHTTPResponses.cpp) ---
    // 0 normal, 1 IR learn (setControllerMode): the gateway's bytes go to the delegate as the learned code.
    std::int32_t controllerMode() const { return controllerMode_; }
    std::int64_t httpResponseCode() const { return httpResponseCode_; }
    // Delivers a reply to the delegate with the last command and publishes it to handsets (event 5),
    // except replies to relayed commands and to credential exchanges.
    void receivedData(const Value& data);
    void notifyDelegateReceived(const Value& data, const Value& commandName, const Value& params, const Value& device);
    // A reply another hub relayed (a command-response dictionary); never published again.
    static void receivedCommandResponseWithDictionary(const Value& response);
    // The digest state a 401 challenge left (nil until then) and the media-server bearer token
    // (nil: none; empty: a fetch is running and the queue waits).
    const Value& digestAuthToken() const { return digestAuthToken_; }
    const std::optional<std::string>& authToken() const { return authToken_; }
    // False after a redirect to another host: requests there carry no credentials of this device.
    bool mayCarryCredentials() const { return !redirectAddress_ || *redirectAddress_ == address_; }
    bool isAuthTokenDevice() const;
    void fetchAuthToken();
    // The media-server account client of a token device (tests put their own).
    void setPlexCloud(std::shared_ptr<MediaServerAccount> cloud) { plexCloud_ = std::move(cloud); }
    // Bytes the link delivered, read as if they had just arrived. The socket calls it; a benchmark
    // may feed bytes directly to time the reading alone. On the controller's loop.
    void didReceiveBytes(const Bytes& bytes) { socketDidReceive(bytes); }
    struct ReceiveState;  // the reply being read (private to Source/devices)
    // The domain of the errors a send or a connection reports.
    static constexpr const char* errorDomain = "CommandController";
    static constexpr const char* secretControlKey = "secret";
    // Upper bounds on what a device may send in one reply. A command's reply is a status, a page
    // of a list or a picture: a few megabytes hold any, and a reply that never ends stops there.
    static constexpr std::size_t maximumResponseHeadLength = 64 * 1024;
    static constexpr std::uint64_t maximumResponseBodyLength = 8ull * 1024 * 1024;
    // A device that delivers more replies or bytes than these in one second floods its line, and
    // says more than handsets can be sent: from the reply that passes one, what it says reaches
    // them every floodReleaseInterval, the latest of each kind, with one command response at most
    // each time, and those of at most floodResponseBytesPerSecond of its bytes a second, until a
    // second passes below both limits. A warning names the device once per flood. The replies
    // counted are those that come more than one to a read (lines after the first): a device
    // that waits for each reply to be taken before it says the next is never ahead of the hub,
    // however many it says; one that outruns the hub finds its lines read in heaps.
    static constexpr std::size_t floodRepliesPerSecond = 100;
    static constexpr std::size_t floodBytesPerSecond = 256 * 1024;
    static constexpr double floodReleaseInterval = 0.1;
    static constexpr std::size_t floodResponseBytesPerSecond = 4096;

private:
    struct Connection;  // the socket side, behind Boost.Asio
    friend struct Connection;
    struct Listener;    // the push listener's sockets, behind Boost.Asio
    struct ListenStream;

    CommandController();
    void setUp(const Dictionary& device);
    bool controlsRecord(const Dictionary& record) const;

    // Connecting (CommandControllerConnecting.cpp)
    // A socket is there, or none is needed (a relay): connect() has nothing to do.
    bool hasLine() const;
    bool needsAddressLookup();
    bool connectSocket();
    void failAndAbortCommand();
    void failAndAbortCommand(const Error& error);
    void timeout();
    void timeoutTimerFired();
    std::optional<Error> validateConnectionSettings() const;
    void reportConnectFailure(const Error& error, Error* out);
    void reconnectAfterSpacing();
    void socketDidOpen();
    void socketDidReceive(const Bytes& bytes);
    void socketDidClose(int errnoValue);
    void socketConnectFailed(int errnoValue);
    void handleSocketWriteError(int errnoValue);
    void writeBytes(const Bytes& bytes, const char* label);
    void logSocketErrorFile(const char* label, int errnoValue, bool log) const;

    // Sending (CommandControllerSending.cpp)
    void insertEntry(const MutableDictionary& entry, std::size_t position);
    void removeEntryAt(std::size_t position);
    void removeAllEntries();
    void noteQueueChanged();
    void scheduleOutputTimer(double delay);
    // scheduleOutputTimer(0) as a step posted to the loop, without the timer's scheduling.
    void postOutputStep();
    void cancelOutputTimer();
    void deferredTimerFired();
    void reportUnsent(std::optional<std::string_view> name, const std::optional<Dictionary>& device, const Dictionary& params);
    // An entry's "retransmit": the device record's, else 1.
    Value retransmitOf(const Dictionary& device);
    SendResult notSent(const std::string& name, std::int64_t code, const std::string& reason) const;
    SendResult sendWakeOnLAN(const Dictionary& device, const CommandSendOptions& options, const std::optional<Dictionary>& params);
    // A pointer-socket command: through the child (made when missing), or held by the child until
    // its path is known. Nothing when the command is not one (the caller goes on).
    std::optional<SendResult> divertToPointerSocket(const std::string& name, const Value& code, const Dictionary& device,
                                                    const CommandSendOptions& options, const std::optional<Dictionary>& params,
                                                    const Dictionary& controlKeys);
    // The child's connection ended: its path is spent and the child goes.
    void pointerSocketClosed(const CommandController& child);
    bool abandonWornOutHead(MutableDictionary& head);
    // The code-set checks of the lookups that sendCommand left to the caller's servicing.
    void runOwedLookupChecks();
    // The last entry written is published: other loops may hold it, so it is never changed in
    // place. A mark on it is made on a copy, which then takes its place (republishLastCommand).
    using Marks = std::initializer_list<std::pair<std::string_view, Value>>;
    bool isPublished(const Dictionary& entry) const { return lastCommand_ && entry.isIdenticalTo(*lastCommand_); }
    // Sets each key to its value (nil: removes it) in a queue entry; the entry as marked.
    MutableDictionary markEntry(const MutableDictionary& entry, Marks marks);
    // The same for the last entry written; nothing when the marks change nothing.
    std::optional<MutableDictionary> markLastCommand(Marks marks);
    // Publishes `marked`, a marked copy of the last entry, in its stead: in the queue too, and as
    // the entry whose reply is being read.
    void republishLastCommand(const MutableDictionary& marked);
    // Where the queue holds this very node.
    std::optional<std::size_t> positionOfEntry(const Dictionary& entry) const;

    // Plug-in steps (CommandControllerPluginSteps.cpp)
    PluginStep currentPluginStep() const;
    bool pluginStepPending(PluginStep step) const;
    void runPluginSteps(const Value& input, PluginStep from = PluginStep::Probe);
    bool runPluginStep(PluginStep step, Value& input);
    void pluginStepRefused(PluginStep step, const Error& error);
    // False when the entry could not be translated (the connection was closed).
    bool translatePluginCommand(const MutableDictionary& head);

    // Receiving (CommandControllerReceiving.cpp, CommandControllerHTTPResponses.cpp)
    ReceiveState& receiveState();
    void resetReceiveState();
    void validateInput(const Bytes& bytes);
    void handleIncomingData(const Bytes* bytes);
    void handleGatewayReplies(const Bytes& bytes);
    void handleWebSocketFrames(const Bytes& bytes);
    bool authenticationCountdown();
    void settleWrittenHead(bool clearPending);
    void notifyDelegateReceived(const Value& data);
    // receivedData of a slice of a read: `readGoesOn` when more of the same read follows, whose
    // bytes join this slice's in one command response.
    void deliverReply(const Value& data, bool readGoesOn);
    // Event 5 of a reply (of a read's slices, once the last is in), unless it stays between device
    // and hub or (`flooding`) the device's share of them this second is spent.
    void publishCommandResponse(const Bytes& bytes, bool readGoesOn, bool flooding);
    void sendCommandResponse(const Bytes& bytes, const std::optional<Dictionary>& command, bool flooding);
    // Counts a read's `bytes` against the flood limits: true while the device floods its line.
    bool countReplyForFlood(const Bytes& bytes);
    // The events held while the device flooded go out now.
    void releaseFloodWindow();
    bool isCredentialExchange() const;
    bool handleHTTPResponse(const Bytes& bytes, bool notifyNoContent);
    bool handleHTTPHead(bool notifyNoContent, bool result);
    int takeHeaderLines(const std::vector<HTTPMessageReader::Field>& fields, bool chunked, bool upgrade);
    std::optional<bool> handleWhatFollowsTheHead(std::int64_t status, const std::vector<HTTPMessageReader::Field>& fields, int upgradeChecks,
                                                 bool notifyNoContent, bool result, bool& deliver);
    std::optional<bool> handleRedirectOrRefusal(std::int64_t status, const std::vector<HTTPMessageReader::Field>& fields, bool result);
    void openEventStream();
    bool startBody(bool deliver, bool chunked, std::int64_t length, bool result);
    bool handleHTTPBody(const Bytes& bytes, bool result);
    bool handleEventBlocks(const Bytes& bytes);
    void failUnreadableResponse(const HTTPMessageReader& reader);
    bool deliverHTTPBody(Bytes body);
    bool finishBodyAtClose();
    bool generationChanged(const ReceiveState& state) const;
    void failResponse(std::int64_t code, const std::string& problem);
    void socketIOHandshakeAnswered(const Bytes& body);

    // Wire forms (CommandControllerWireForms.cpp)
    static std::optional<std::string> keychainSetting(const char* service);
    WireForm gatewayWireForm(MutableDictionary& entry);
    WireForm httpWireForm(MutableDictionary& entry);
    bool httpParametersEscaped(MutableDictionary& entry, const std::string& name);
    bool addHTTPAuthorization(HTTPMessage& request, const std::string& methodText, const std::string& target);
    struct CodeHeaders {  // the headers a code gave, which the hub does not add again
        bool userAgent = false, contentLength = false, contentType = false, connection = false, accept = false;
    };
    bool addCodeHeaders(HTTPMessage& request, const std::vector<std::string>& lines, const std::string& name, CodeHeaders& given);
    void addHubHeaders(MutableDictionary& headers, const CodeHeaders& given);
    void addMediaServerHeaders(MutableDictionary& headers);
    WireForm textWireForm(MutableDictionary& entry);
    void writeTraces(const WireForm& form) const;

    // Push listener (CommandControllerListener.cpp)
    void listen();
    void stopListen();
    void acceptNext();
    void acceptConnection(const std::shared_ptr<ListenStream>& stream);
    bool mayCallBack(const std::string& peerAddress) const;
    void readListenStream(const std::shared_ptr<ListenStream>& stream);
    bool handleHTTPIncoming(const Bytes& bytes);
    void refuseListenRequest(const char* problem);
    void confirmHTTPOK();
    void closeListenStream();
    void listenTimeout();

    // Stepping (CommandControllerStepping.cpp)
    // The report and the step past the head that follow its write. A write made while
    // HeldFollowUps is open leaves them for the scope's close, or for the next servicing, change
    // of the queue, stop or close of this controller, whichever comes first.
    void afterHeadWritten(MutableDictionary& head, bool wrote);
    void relayToAgent(MutableDictionary& head, const WireForm& form);
    void settleHeldFollowUp() override;
    void endRepeatTimer();
    void refreshTimerFired();
    void cancelTimer(std::shared_ptr<Timer>& timer);

    std::shared_ptr<Timer> makeTimer(double interval, bool repeats, void (CommandController::*action)());
    // Schedules `timer` `seconds` from now, made as a kept timer on first use: the timeout and
    // output timers are re-armed on every command, not made anew.
    void scheduleKeptTimer(std::shared_ptr<Timer>& timer, double seconds, void (CommandController::*action)());
    void outputTimerFired();

    CommandControllerTimings timings_;
    std::shared_ptr<RunLoop> runLoop_;
    CommandControllerDelegate* superDelegate_ = nullptr;
    std::shared_ptr<CommandControllerPlugin> plugin_;
    std::shared_ptr<TovrinCodeSet> codeSet_;

    std::int32_t controllerType_ = 0;
    std::int32_t controllerMode_ = 0;
    std::string deviceUUID_, codeSetUUID_, method_, address_;
    std::optional<std::string> zone_, module_, machineIdentifier_, redirectAddress_, dottedAddress_;
    std::optional<std::string> agentIdentifier_;  // "persistent": the sender identifier of another computer's agent
    std::int64_t port_ = 0, altPort_ = 0;
    std::string lineKey_;  // of the fields above, once they are set
    std::uint64_t lineHash_ = 0;
    // isControllingDevice's answers for the records last asked about: the fields it compares above
    // are set once in setUp. The registry asks from any thread, hence the lock.
    mutable std::mutex recordAnswersLock_;
    mutable RecentRecords<bool, 4> recordAnswers_;
    bool hasPortHop_ = false;
    std::int64_t altPortBase_ = 0, altPortIncrements_ = 0, currentPortIncrement_ = 0;
    std::int64_t writeAttempts_ = 0, gcSerial_ = 0;
    bool isLocalAddress_ = false;
    bool sslStream_ = false;
    std::optional<std::string> clientCertPath_, clientCAPath_;
    bool sslCompleted_ = false, openCompleted_ = false, isConnected_ = false;
    std::int64_t openAttempts_ = 0;
    // Connections in a row that the device closed before they did anything (no reply, no command done).
    std::int64_t fruitlessCloses_ = 0;
    bool connectionProgressed_ = false;
    // Elapsed time, not the wall clock: a clock set back must not hold off a reconnect or a stop.
    std::chrono::steady_clock::time_point connectStart_{}, commandStarted_{};
    MutableArray outputArray_ = MutableArray::make();
    std::uint64_t commandID_ = 0;
    // The name and module strings of the latest entry: the next entry with the same text shares
    // them (strings are immutable) instead of making them anew.
    Value entryName_, entryModule_;
    RecentRecords<Value, 2> retransmitByRecord_;  // retransmitOf's answers, on the controller's loop
    std::vector<Dictionary> owedLookupChecks_;      // the devices whose lookups runOwedLookupChecks checks
    bool commandPending_ = false, needsACK_ = false, needsCRLF_ = false, escapeParameters_ = true;
    std::optional<std::string> encodingStyle_;
    bool addChecksum_ = false, commandNeedsStop_ = false, firstCommand_ = false, noAutoClose_ = false, keepAlive_ = false;
    bool dumpInProgress_ = false, isDetached_ = false;
    bool followUpHeld_ = false;  // afterHeadWritten waits for HeldFollowUps
    std::optional<std::string> auth1_, auth2_;
    bool authParse_ = false, authOpen_ = false, authInline_ = false, disableHTTPAuth_ = false;
    std::int64_t authState_ = 0;
    std::optional<std::string> loginParam_, loginCmd_, logoutCmd_, loginSessionID_, tivoTSN_;
    std::int64_t loginState_ = 0;
    // Read in place on the controller's loop, its one writer, which replaces it under
    // lastCommandLock_ for the reports that take it on other loops. Never changed once here (see
    // markEntry); of the queue's entries, only the one that is this very node is published.
    std::optional<Dictionary> lastCommand_;
    mutable std::mutex lastCommandLock_;
    // The entry lastCommand_ held before the latest write: let go with that write's follow-up, so
    // that freeing it is no part of a press's way to the device.
    std::optional<Dictionary> retiredCommand_;
    std::weak_ptr<CommandController> parentController_;
    std::shared_ptr<CommandController> childController_;   // the pointer socket's
    std::optional<std::string> webSocketsChildURL_;
    struct HeldCommand {
        std::string name;
        Dictionary device;
        CommandSendOptions options;
        std::optional<Dictionary> params;
        Dictionary controlKeys;
    };
    std::vector<HeldCommand> pendingCommands_;  // a child's, until its path is known
    SendResult holdUntilPointerPath(HeldCommand command);
    std::int64_t httpResponseCode_ = 0;
    bool eventStream_ = false;
    bool wsURLStatic_ = false, wsOpenPending_ = false, wsEngaged_ = false;
    std::optional<std::string> wsURL_;
    std::optional<MutableArray> deferredCommands_;
    std::int64_t listenPort_ = 0;
    std::optional<std::int64_t> keyboardControlPromptID_;
    bool pluginAwaitsUserInput_ = false;
    std::shared_ptr<Listener> listener_;
    bool sendDuplicate_ = false, oneTimeAuth_ = false, isChild_ = false, hasChildController_ = false;
    std::optional<Bytes> sessionKey_;
    Bytes wsRandom_;
    Value digestAuthToken_;
    std::optional<std::string> authToken_;
    std::shared_ptr<MediaServerAccount> plexCloud_;
    std::shared_ptr<ReceiveState> receive_;

    std::shared_ptr<Timer> timeoutTimer_, outputTimer_, refreshTimer_, deferredTimer_, reconnectTimer_, endRepeatTimer_, listenTimer_,
        listenRetryTimer_;
    bool outputTimerFiring_ = false;  // the output timer's callback runs, and it was not scheduled again meanwhile
    bool outputStepWithCaller_ = false;  // armed for a zero-delay step its caller services, without the timer
    // Armed for a zero-delay step posted to the loop (postOutputStep): the posted step of that
    // number runs it, unless the step was taken, moved or stopped since.
    bool outputStepPosted_ = false;
    std::uint64_t outputStepNumber_ = 0;
    // The timeout is due at timeoutDeadline_; the timer, scheduled for timeoutArmedFor_ (never later),
    // waits for the rest when it comes early. A later deadline (each write) then moves no timer.
    std::chrono::steady_clock::time_point timeoutDeadline_{}, timeoutArmedFor_{};
    bool timeoutArmed_ = false;  // timeoutTimer_ is scheduled for timeoutArmedFor_
    std::shared_ptr<Connection> connection_;
    std::uint64_t connectionGeneration_ = 0;  // tells stale socket completions from current ones

    // Read by isBusy() from other threads; written on the loop after every queue or timer change.
    std::atomic<std::size_t> queuedCount_{0};
    // The output timer is scheduled, or its callback runs and it was not stopped meanwhile.
    std::atomic<bool> outputTimerArmed_{false};
    mutable std::mutex remoteOutputLock_;
    std::size_t remoteOutputCount_ = 0;  // relayed commands awaiting confirmation (hub relay)
    std::optional<MutableArray> connectCommands_, connectParams_;
    void forgetConnectCommands() {
        if (controllerType_ == TypeHTTP) return;
        connectCommands_.reset();
        connectParams_.reset();
    }
};
