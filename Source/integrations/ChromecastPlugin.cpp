/*
 * Talks to a Chromecast in length-prefixed protobuf messages that carry JSON text. The config
 * exchange yields the CONNECT frame, moves configStep_ to 1 and starts the ping timer; commands
 * are turned into frames only in that step. A timer tick sends ".PING INTERNAL" through the
 * device's controller, and the command handler here maps that name to a heartbeat frame. Received
 * bytes gather in packetBuffer_ until a frame is complete, and one frame is parsed per call.
 * Time-outs, write errors and rejected frames clear the buffer and the step, so the next
 * connection has to begin with the config exchange again.
 */
#include "integrations/ChromecastPlugin.h"

#include <cstring>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "foundation/DataHelpers.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "integrations/CastChannel.pb.h"
#include "platform/Format.h"
#include "platform/JSONSerialization.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/Utf16.h"

namespace {

using extensions::api::cast_channel::CastMessage;

// The namespace tells the device which service a message is for, so a request sent under the wrong
// one does not reach the service meant to answer it.
constexpr const char* kCastConnectionNamespace = "urn:x-cast:com.google.cast.tp.connection";
constexpr const char* kCastHeartbeatNamespace = "urn:x-cast:com.google.cast.tp.heartbeat";
constexpr const char* kCastReceiverNamespace = "urn:x-cast:com.google.cast.receiver";
// The application getWakeRequest launches; launching it is how both power-on commands are carried
// out.
constexpr const char* kCastDefaultReceiverApplication = "CC1AD845";

// The values index the tags and levels arrays in ChromecastPluginLog, so all three must keep the
// same order.
enum class CastLogKind { Debug = 0, Info = 1, Warning = 2, Error = 3 };

// Info from "framing" with the text "missing data" prints "chrome: nfo: -framing | missing data".
// An empty operation prints "?unknown?". Arguments are evaluated by the caller even when a debug
// line is then dropped.
template <class... Args>
void ChromecastPluginLog(CastLogKind kind, std::string_view operation, bool classOperation, std::string_view format, const Args&... args) {
    static constexpr const char* tags[] = {"dbg", "nfo", "wrn", "err"};
    static constexpr int levels[] = {TovrinLogLevelDebug, TovrinLogLevelInfo, TovrinLogLevelWarning, TovrinLogLevelError};
    const int index = static_cast<int>(kind);
    // Debug lines only while diagnostics are collected.
    if (kind == CastLogKind::Debug && !TovrinConfiguration::collectingDiagnostics()) return;
    const std::string message = stringWithFormat(format, args...);
    const bool named = !operation.empty();
    TovrinLogMessage(levels[index], TovrinLogContextDefault, "chrome: %@: %@%@%@%@", std::string(tags[index]),
                     std::string(named ? (classOperation ? "+" : "-") : "?"), std::string(named ? operation : "unknown?"),
                     std::string(message.empty() ? "" : " | "), message);
}

Error castError(std::int64_t code) { return Error(ChromecastPlugin::errorDomain, code, std::string()); }

// Callers may pass no error object, so the code is written only when there is one.
void setError(Error* outError, std::int64_t code) {
    if (outError) *outError = castError(code);
}

// Reads four bytes unchecked, so callers make sure of the size first. Each byte is widened before
// its shift, as a plain int could overflow at 24 bits. 00 00 01 02 gives 258.
std::uint32_t bigEndianLength(const Bytes& bytes) {
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) | std::uint32_t(bytes[3]);
}

// Builds one frame: a big-endian length of four bytes, then the message. The length does not count
// itself, so a 300-byte message gets the header 00 00 01 2C and a frame of 304 bytes.
std::optional<Bytes> serializeMessage(const CastMessage& message) {
    const std::size_t size = message.ByteSizeLong();
    Bytes frame(4 + size);
    frame[0] = static_cast<std::uint8_t>(size >> 24);
    frame[1] = static_cast<std::uint8_t>(size >> 16);
    frame[2] = static_cast<std::uint8_t>(size >> 8);
    frame[3] = static_cast<std::uint8_t>(size);
    if (!message.SerializeToArray(frame.data() + 4, static_cast<int>(size))) {
        ChromecastPluginLog(CastLogKind::Error, "encoding", false, "unable to serialize message");
        return std::nullopt;
    }
    ChromecastPluginLog(CastLogKind::Debug, "encoding", false, "%@", hexString(Bytes(frame.begin() + 4, frame.end())));
    return frame;
}

// Returns nothing for an empty dictionary, a failed serialization or an empty text; request then
// builds no message, and the caller reports the failure.
std::optional<std::string> jsonPayloadStringFromDictionary(const Dictionary& payload) {
    if (payload.empty()) {
        ChromecastPluginLog(CastLogKind::Error, "JSON payload", false, "json dict missing");
        return std::nullopt;
    }
    Error error;
    const std::optional<Bytes> text = JSONSerialization::dataWithJSONObject(payload, JSONSerialization::PrettyPrinted, &error);
    if (!text) {
        ChromecastPluginLog(CastLogKind::Error, "JSON payload", false, "json serialization failed with error %@", error.description);
        return std::nullopt;
    }
    if (text->empty()) {
        ChromecastPluginLog(CastLogKind::Error, "JSON payload", false, "json payload string conversion failed");
        return std::nullopt;
    }
    return std::string(text->begin(), text->end());
}

}  // namespace

// Creation goes through make_shared because startPingTimer relies on weak_from_this. An object not
// owned by a shared_ptr would get an expired pointer there, and its ticks would do nothing.
std::shared_ptr<ChromecastPlugin> ChromecastPlugin::initWithDevice(const Dictionary& device) {
    if (device.empty()) {
        ChromecastPluginLog(CastLogKind::Error, "creation", false, "missing device");
        return nullptr;
    }
    return std::make_shared<ChromecastPlugin>(device);
}

// Hands the application a maker function, so the lower layer can create this plug-in through the
// CommandControllerPlugin interface without naming the class.
void ChromecastPlugin::installIntoLowerLayers() {
    TovrinApplication::installChromecastPluginMaker(
        [](const Dictionary& device) -> std::shared_ptr<CommandControllerPlugin> { return initWithDevice(device); });
}

// Deep-copied, so that later changes to the caller's nested values do not reach the plug-in. The
// same copy serves to look up the controller and to send the pings.
ChromecastPlugin::ChromecastPlugin(Dictionary device) : device_(copyWithDeepCopiedValues(device).asDictionary().value_or(Dictionary::make())) {}

ChromecastPlugin::~ChromecastPlugin() { stopPingTimer(); }

void ChromecastPlugin::pluginDetach() { stopPingTimer(); }

bool ChromecastPlugin::pluginWantsWrite() {
    // True when the buffer already holds a whole frame, left over from a read that brought more
    // than one. Fewer than four bytes do not even give the length.
    if (!packetBuffer_ || packetBuffer_->size() < 4) return false;
    // With a length of 6, ten buffered bytes are enough and nine are not. The sum is made in 64
    // bits so that it cannot wrap.
    const std::uint32_t length = bigEndianLength(*packetBuffer_);
    // An oversized announcement is refused on the next call, which this asks for.
    return length > maximumMessageLength || packetBuffer_->size() >= std::uint64_t(length) + 4;
}

double ChromecastPlugin::pluginCommandTimeoutDuration() {
    constexpr double duration = 0.0;
    ChromecastPluginLog(CastLogKind::Debug, "command time-out", false, "%0.1f seconds", duration);
    return duration;
}

bool ChromecastPlugin::pluginHandleConfigExchange(const Value& input, Value* outData, Error* outError) {
    // Valid only as the first step of a connection. resetPluginStateForTimeout brings the step
    // back to 0 and so allows the exchange again.
    if (configStep_ != 0) {
        ChromecastPluginLog(CastLogKind::Error, "config exchange", false,
                            "internal state error, config step: %u", unsigned(configStep_));
        setError(outError, errorConfiguration);
        return false;
    }
    // The plug-in speaks first: nil or empty input is expected, and bytes from the device at this
    // point are an error.
    const std::shared_ptr<const Bytes> bytes = input.asData();
    if (bytes && !bytes->empty()) {
        ChromecastPluginLog(CastLogKind::Error, "config exchange", false, "input provided for inital config step");
        setError(outError, errorConfiguration);
        return false;
    }
    std::optional<Bytes> frame = connectRequest();
    if (!frame) {
        setError(outError, errorConfiguration);
        return false;
    }
    if (outData) *outData = Value(std::move(*frame));
    // Set only after the frame was built, so a failure above leaves the step at 0. It must also
    // come before the timer starts, because pingTimerFired stops the timer in any other step.
    configStep_ = 1;
    // The connection opened: earlier time-outs no longer count against the next ones.
    timeouts_ = 0;
    startPingTimer();
    return true;
}

std::optional<bool> ChromecastPlugin::pluginHandleControllerToHostCommand(const MutableDictionary& command, Array* outHostCommands, Error* outError) {
    // Before the config exchange, commands are accepted without producing anything: the result is
    // true and outHostCommands stays untouched. Unknown names below end the same way.
    if (configStep_ != 1) return true;
    const std::string name = command.stringForKey("name").value_or("");
    std::optional<Bytes> frame;
    if (name == ".PING INTERNAL") {
        frame = getPingRequest();
    } else if (name == ".STATUS INTERNAL") {
        frame = getStatusRequest();
    } else if (name == "POWER ON" || name == "CAST POWER ON") {
        frame = getWakeRequest();
    } else {
        ChromecastPluginLog(CastLogKind::Warning, "command", false, "unhandled command name: %@", name);
        return true;
    }
    if (!frame) {
        // The engine closes the connection on this error: the next one starts unconfigured.
        resetPluginStateForTimeout();
        setError(outError, errorMessage);
        return false;
    }
    // Works on a copy, so the caller's command keeps its content. The other keys carry over, and
    // only "command", now the frame bytes, and "plugin" are set.
    MutableDictionary rewritten = command.mutableCopy();
    rewritten.setObject(Value(std::move(*frame)), "command");
    rewritten.setObject(true, "plugin");
    if (outHostCommands) *outHostCommands = Array::make({Value(rewritten.copy())});
    return true;
}

std::optional<bool> ChromecastPlugin::pluginHandleHostToControllerData(const Value& input, Value*, Error* outError) {
    constexpr std::string_view operation = "framing";
    // Takes the bytes kept from the last call and puts the new ones behind them. The buffer is
    // emptied at once, so each path below must store again what is still needed. Nil input is
    // fine: it lets a frame already buffered be handled without new data.
    Bytes data = packetBuffer_.value_or(Bytes());
    packetBuffer_.reset();
    if (const std::shared_ptr<const Bytes> bytes = input.asData()) data.insert(data.end(), bytes->begin(), bytes->end());
    if (data.empty()) {
        ChromecastPluginLog(CastLogKind::Info, operation, false, "missing data");
        return true;
    }
    // The length itself is not complete yet. False with errorNeedsMoreInput is a request to go on
    // reading, not a failure, so the bytes and the step are kept.
    if (data.size() < 4) {
        ChromecastPluginLog(CastLogKind::Info, operation, false, "continue");
        packetBuffer_ = std::move(data);
        setError(outError, errorNeedsMoreInput);
        return false;
    }
    const std::uint32_t length = bigEndianLength(data);
    // Checked before waiting for the body, so an absurd length does not make the buffer grow
    // toward it.
    if (length > maximumMessageLength) {
        ChromecastPluginLog(CastLogKind::Error, operation, false, "frame of %u bytes exceeds the limit of %u", length, maximumMessageLength);
        resetPluginStateForTimeout();
        setError(outError, errorMessage);
        return false;
    }
    // With a length of 5 the frame takes 9 bytes. Of 12 bytes at hand, 3 belong to the next frame
    // and go back to the buffer.
    const std::size_t total = std::size_t(length) + 4;
    if (data.size() < total) {
        ChromecastPluginLog(CastLogKind::Info, operation, false, "protobuf continue: %d bytes needed", int(total - data.size()));
        packetBuffer_ = std::move(data);
        setError(outError, errorNeedsMoreInput);
        return false;
    }
    // Stored before parsing, so that pluginWantsWrite can report a second frame after this call.
    // If parsing fails, the reset below discards these bytes as well.
    if (data.size() > total) {
        ChromecastPluginLog(CastLogKind::Info, operation, false, "protobuf enqueue: %d extra bytes", int(data.size() - total));
        packetBuffer_ = Bytes(data.begin() + static_cast<std::ptrdiff_t>(total), data.end());
    }
    const Bytes payload(data.begin() + 4, data.begin() + static_cast<std::ptrdiff_t>(total));
    if (!parseCastMessage(payload, outError)) {
        // The engine closes the connection on this error: the next one starts unconfigured.
        resetPluginStateForTimeout();
        return false;
    }
    return true;
}

// True means handled or ignored, and the connection stays. False means a text message whose
// content is unusable, for which the caller resets the state.
bool ChromecastPlugin::parseCastMessage(const Bytes& payload, Error* outError) {
    constexpr std::string_view operation = "cast message";
    CastMessage message;
    // A message without all its required fields does not parse (checked here rather than by the
    // runtime, which would write its own complaint to standard error).
    if (!message.ParsePartialFromArray(payload.data(), static_cast<int>(payload.size())) || !message.IsInitialized()) {
        ChromecastPluginLog(CastLogKind::Error, "decoding", false, "unable to deserialize message: %@", Value(payload));
        return true;  // dropped; the connection stays
    }
    ++messagesReceived_;
    ChromecastPluginLog(CastLogKind::Debug, "decoding", false,
                        "cast message {\n  protocol_version: %d\n  source_id: %@\n  destination_id: %@\n  namespace: %@\n  payload_type: %d\n}",
                        int(message.protocol_version()), message.source_id(), message.destination_id(), message.namespace_(),
                        int(message.payload_type()));
    // Binary payloads are logged and skipped; they are not an error.
    if (message.payload_type() != CastMessage::STRING) {
        ChromecastPluginLog(CastLogKind::Warning, operation, false, "unhandled cast message payload type: %u (%@)", unsigned(message.payload_type()),
                            payloadTypeStringFromPayloadType(message.payload_type()));
        return true;
    }
    const std::string& raw = message.payload_text();
    // Cuts the text at the first NUL, since a JSON text ends there for a C string reader. Without
    // one, find returns npos and substr keeps the whole string.
    const std::string text = raw.substr(0, raw.find('\0'));
    if (text.empty() || !isValidUtf8(text)) {
        ChromecastPluginLog(CastLogKind::Error, operation, false, "missing playload string");
        setError(outError, errorMessage);
        return false;
    }
    Error jsonError;
    const Value object = JSONSerialization::JSONObjectWithData(Bytes(text.begin(), text.end()), 0, &jsonError);
    if (object.isNil()) {
        ChromecastPluginLog(CastLogKind::Error, operation, false, "payload deserialization failed with error %@", jsonError.description);
        // Passes on the parser's own error, not errorMessage, so the caller can see why the JSON
        // was refused.
        if (outError) *outError = jsonError;
        return false;
    }
    // Valid JSON that is not an object, such as an array, is refused, because the type is looked
    // up by key.
    const std::optional<Dictionary> reply = object.asDictionary();
    if (!reply) {
        ChromecastPluginLog(CastLogKind::Error, operation, false, "unexpected payload class %@", object.typeName());
        setError(outError, errorMessage);
        return false;
    }
    // A missing type becomes an empty string and ends in the "unhandled" branch, which still
    // counts as success. The branches only write to the log; no plug-in state changes from here
    // on.
    const std::string type = reply->stringForKey("type").value_or("");
    if (type == "PONG") {
        ChromecastPluginLog(CastLogKind::Debug, operation, false, "pong");
    } else if (type == "RECEIVER_STATUS") {
        // Used only in the log lines, so an id that is not a number is shown as nil and does not
        // fail the message.
        const Value requestId = reply->objectForKey("requestId").isNumber() ? reply->objectForKey("requestId") : Value();
        ChromecastPluginLog(CastLogKind::Debug, operation, false, "%@: receiver status", requestId);
        if (const std::optional<Dictionary> status = reply->objectForKey("status").asDictionary()) {
            ChromecastPluginLog(CastLogKind::Debug, operation, false, "statusDict: %@", Value(*status));
        } else {
            ChromecastPluginLog(CastLogKind::Error, operation, false, "%@: missing status dictionary", requestId);
        }
    } else {
        ChromecastPluginLog(CastLogKind::Info, operation, false, "unhandled message: %@", type);
    }
    return true;
}

std::optional<std::uint16_t> ChromecastPlugin::pluginShouldReopenForTimeout(bool openCompleted) {
    // Counted before the comparison: with a limit of 2, the first two time-outs in a row reopen
    // the connection and the third gives up. A successful config exchange starts the count again
    // at 0.
    timeouts_ += 1;
    resetPluginStateForTimeout();
    const bool reopen = timeouts_ <= maximumTimeoutReopens;
    // Read for the log line only; the value returned below does not depend on it.
    const std::uint16_t port = static_cast<std::uint16_t>(device_.integerForKey("port").value_or(0));
    ChromecastPluginLog(CastLogKind::Info, "time-out", false,
                        "open: %s, timeouts: %u, reopen: %s, port: %hu", openCompleted ? "yes" : "no", timeouts_, reopen ? "yes" : "no", port);
    // 0: the engine keeps the device's own port.
    if (reopen) return std::uint16_t(0);
    return std::nullopt;
}

// Unlike a time-out, a write error does not count toward the reopen limit.
void ChromecastPlugin::pluginWriteError(int) { resetPluginStateForTimeout(); }

// Leaves the time-out count, the request ids and the ping timer alone. The timer ends at its next
// tick, when pingTimerFired sees step 0, unless a new config exchange has replaced it first.
void ChromecastPlugin::resetPluginStateForTimeout() {
    packetBuffer_.reset();
    configStep_ = 0;
}

// Shared by all outgoing messages, which differ only in namespace and JSON. Gives nothing when
// either the JSON or the protobuf step fails.
std::optional<Bytes> ChromecastPlugin::request(const char* nameSpace, Dictionary payload) {
    const std::optional<std::string> text = jsonPayloadStringFromDictionary(payload);
    if (!text) return std::nullopt;
    CastMessage message;
    message.set_protocol_version(CastMessage::CASTV2_1_0);
    message.set_source_id("sender-0");
    message.set_destination_id("receiver-0");
    message.set_namespace_(nameSpace);
    message.set_payload_type(CastMessage::STRING);
    message.set_payload_text(*text);
    return serializeMessage(message);
}

std::optional<Bytes> ChromecastPlugin::connectRequest() { return request(kCastConnectionNamespace, Dictionary::make({{"type", "CONNECT"}})); }

// Carries no request id, unlike the status and launch requests. The "PONG" reply is only logged in
// parseCastMessage.
std::optional<Bytes> ChromecastPlugin::getPingRequest() { return request(kCastHeartbeatNamespace, Dictionary::make({{"type", "PING"}})); }

std::optional<Bytes> ChromecastPlugin::getStatusRequest() {
    // Status and launch requests draw from one counter, so their ids do not repeat within a
    // plug-in object: after 5 for a status request, a launch gets 6.
    const std::uint64_t id = requestId_++;
    return request(kCastReceiverNamespace, Dictionary::make({{"type", "GET_STATUS"}, {"requestId", id}}));
}

std::optional<Bytes> ChromecastPlugin::getWakeRequest() {
    const std::uint64_t id = requestId_++;
    return request(kCastReceiverNamespace, Dictionary::make({{"type", "LAUNCH"}, {"requestId", id}, {"appId", kCastDefaultReceiverApplication}}));
}

// 0 and 1 are the STRING and BINARY values of CastMessage's payload type; the text serves the log
// line for messages that are skipped.
std::string ChromecastPlugin::payloadTypeStringFromPayloadType(int payloadType) {
    if (payloadType == 0) return "String";
    if (payloadType == 1) return "Binary";
    return "UndocumentedType";
}

// A timer can still be held after it was invalidated, so having one is not enough.
bool ChromecastPlugin::pingTimerRunning() const { return pingTimer_ && pingTimer_->isValid(); }

void ChromecastPlugin::startPingTimer() {
    // Ends an earlier timer first, so a second config exchange does not leave two timers pinging.
    stopPingTimer();
    // The timer runs on the loop of the calling thread. Without a loop there, no pings are sent
    // and the config exchange still succeeds.
    RunLoop* loop = RunLoop::current();
    if (!loop) return;
    // The timer repeats, so a strong pointer in its callback could keep the plug-in alive and its
    // destructor, which stops the timer, from running.
    std::weak_ptr<ChromecastPlugin> weak = weak_from_this();
    pingTimer_ = Timer::scheduledTimer(*loop, pingInterval, /*repeats=*/true, [weak](Timer&) {
        if (std::shared_ptr<ChromecastPlugin> self = weak.lock()) self->pingTimerFired();
    });
}

void ChromecastPlugin::stopPingTimer() {
    // Invalidated before the pointer is dropped, so ticks end even if the timer is still held
    // elsewhere.
    if (pingTimer_) pingTimer_->invalidate();
    pingTimer_.reset();
}

void ChromecastPlugin::pingTimerFired() {
    // The state was reset while the timer ran on. It stops itself here, and the next config
    // exchange starts a new one.
    if (configStep_ != 1) {
        ChromecastPluginLog(CastLogKind::Warning, "ping", false, "plugin not ready");
        stopPingTimer();
        return;
    }
    // The controller that owns this plug-in; a ping never makes one.
    if (std::shared_ptr<CommandController> controller = TovrinApplication::shared().controllerForDevice(Value(device_), false)) {
        controller->sendCommand(".PING INTERNAL", device_, std::nullopt);
    }
}
