// Receiving: what a device sends is read by connection type (gateway acknowledgements, HTTP
// responses, WebSocket frames, plug-in traffic or plain replies), steps the queue and reaches the
// delegate; every delivered reply is also published to handsets as event 5. A device that floods
// its line has what it says held in its window and released at intervals (see the flood limits in
// CommandController.h).
#include <algorithm>
#include <charconv>
#include <chrono>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/WebServiceEvents.h"
#include "devices/CommandControllerConnection.h"
#include "devices/CommandControllerReceiveState.h"
#include "foundation/CoalescedEvents.h"
#include "foundation/DataHelpers.h"
#include "foundation/TovrinEventTypes.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/HTTPMessageReader.h"
#include "net/HTTPText.h"
#include "net/HTTPTraceMasking.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace {

// Gateway replies this long or longer are not acknowledgements.
constexpr std::size_t kMaximumGatewayReply = 32768;

// Names of the exchanges that carry credentials: their replies may hold passwords, session ids,
// tokens or pairing keys, and stay between the device and the hub.
bool isCredentialCommandName(const std::string& name) {
    if (name == "AUTH 1" || name == "AUTH 2" || name == "REGISTER") return true;
    for (const char* prefix : {".LOGIN", ".PAIR", ".TOKEN", ".AUTH"}) {
        if (name.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

Value nullWhenMissing(const Value& value) { return value ? value : Value::null(); }

Bytes bytesOf(const Value& value) {
    if (const std::shared_ptr<const Bytes> data = value.asData()) return *data;
    if (const std::optional<std::string> text = value.asString()) return bytesFromString(*text);
    return Bytes();
}

}  // namespace

// --- Entry ---------------------------------------------------------------------------------------

void CommandController::socketDidReceive(const Bytes& bytes) {
    connectionProgressed_ = true;
    // Bytes that keep coming keep the link from idling out. Re-arming the timer costs a system
    // call, so a reply trickling in re-arms it once a second, not once per read.
    ReceiveState& state = receiveState();
    const auto now = std::chrono::steady_clock::now();
    if (now - state.idleTimerResetAt >= std::chrono::seconds(1)) {
        resetTimer(true);
        state.idleTimerResetAt = now;
    }
    if (!runLoop_->isCurrent()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: bytes received off the controller's run loop", description());
    }
    validateInput(bytes);
    handleIncomingData(&bytes);
    if (!isDetached_) serviceOutput();
}

CommandController::ReceiveState& CommandController::receiveState() {
    if (!receive_) receive_ = std::make_shared<ReceiveState>();
    ReceiveState& state = *receive_;
    const std::uint64_t generation = connection_->generation();
    if (state.generation != generation) {
        // A new link: nothing of the last one's reply or frames carries over.
        state.generation = generation;
        state.frame.reset();
        state.webSocketClosing = false;
        state.response = {};
        state.owner = Value();
        state.startResponse();
    }
    const Value owner = lastCommand_ ? Value(*lastCommand_) : Value();
    if (!state.owner.isIdenticalTo(owner)) {
        // A new write: its response starts afresh.
        state.owner = owner;
        state.startResponse();
    }
    return state;
}

void CommandController::resetReceiveState() {
    if (receive_) receive_->startResponse();
}

void CommandController::handleIncomingData(const Bytes* bytes) {
    if (isDetached_) return;
    if (controllerType_ == TypePlugin) {
        runPluginSteps(bytes ? Value(*bytes) : Value());
        return;
    }
    if (!bytes) return;
    switch (controllerType_) {
    case TypeGCGateway:
    case TypeGCGateway2:
        handleGatewayReplies(*bytes);
        return;
    case TypeHTTP:
    case TypeDACP:
        if (handleHTTPResponse(*bytes, true)) {
            if (isDetached_) return;
            if (controllerType_ == TypeDACP) {
                settleWrittenHead(true);
                return;
            }
            if (keepAlive_) {
                if (TovrinConfiguration::collectingDiagnostics()) {
                    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: stream: http completed, keep-alive", description());
                }
            } else {
                if (TovrinConfiguration::collectingDiagnostics()) {
                    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: stream: http completed", description());
                }
                close(true);
            }
            // One complete response moves the queue once, and only past the request it answers.
            settleWrittenHead(true);
        }
        return;
    case TypeWebSocket:
    case TypeSocketIO:
        if (!wsEngaged_) {
            handleHTTPResponse(*bytes, false);
            return;
        }
        handleWebSocketFrames(*bytes);
        return;
    case TypeBinaryACK:
        settleWrittenHead(true);
        serviceOutput();  // the next command may go before this reply is delivered
        if (isDetached_) return;
        break;
    default:
        break;
    }
    const bool credentials = authenticationCountdown() || isCredentialExchange();
    if (!credentials && needsACK_) settleWrittenHead(false);
    if (credentials) {
        notifyDelegateReceived(Value(*bytes));  // kept from handsets
    } else {
        deliverReply(Value(*bytes), connection_->readGoesOn);
    }
}

// The head entry that was written and waits for its reply leaves the queue, as if it had left
// when written; `clearPending` also ends the wait.
void CommandController::settleWrittenHead(bool clearPending) {
    const bool pending = commandPending_;
    if (outputArray_.count() > 0 && lastCommand_ && outputArray_.objectAtIndex(0).isIdenticalTo(Value(*lastCommand_)) &&
        !lastCommand_->objectForKey("sent").asBool().value_or(false)) {
        const Value name = lastCommand_->objectForKey("name");
        if (loginState_ > 0 && name == Value(".LOGIN FORMAT")) --loginState_;
        popTop();
    }
    commandPending_ = clearPending ? false : pending;
}

// One reply of the authentication exchange; true when the reply was one.
bool CommandController::authenticationCountdown() {
    if (authState_ == 0) return false;
    authState_ -= 1;
    settleWrittenHead(true);
    if (authState_ == 0 && !authParse_) {
        needsACK_ = false;
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: auth complete", description());
    }
    return true;
}

bool CommandController::isCredentialExchange() const {
    if (!lastCommand_) return false;
    const std::optional<std::string> name = lastCommand_->stringForKey("name");
    return name && isCredentialCommandName(*name);
}

// --- The IR gateway --------------------------------------------------------------------------------

void CommandController::handleGatewayReplies(const Bytes& bytes) {
    if (controllerMode_ == 1) {
        // Learn mode: the gateway sends the code it learned.
        commandPending_ = false;
        removeAllEntries();
        if (CommandControllerDelegate* target = delegate()) target->commandControllerReceived(*this, Value(bytes), Value(), Value(), Value());
        return;
    }
    if (bytes.size() >= kMaximumGatewayReply) return;
    const std::optional<std::string> text = utf8String(bytes);
    if (!text || !commandPending_ || outputArray_.count() == 0) return;

    // Replies are "word,module[,index]" separated by CR (or LF); anything else is skipped.
    std::size_t position = 0;
    while (position < text->size() && outputArray_.count() > 0) {
        std::size_t end = text->find_first_of("\r\n", position);
        if (end == std::string::npos) end = text->size();
        std::string_view line(text->data() + position, end - position);
        position = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        const std::size_t firstComma = line.find(',');
        if (firstComma == std::string_view::npos) continue;
        const std::string_view word = line.substr(0, firstComma);
        std::string_view rest = line.substr(firstComma + 1);
        const std::size_t secondComma = rest.find(',');
        const std::string_view module = rest.substr(0, secondComma);
        const Value head = outputArray_.objectAtIndex(0);
        bool matched = false;
        if (word == "completeir" && secondComma != std::string_view::npos) {
            const std::string_view digits = rest.substr(secondComma + 1);
            std::uint64_t index = 0;
            const auto [end2, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
            (void)end2;
            const std::optional<std::uint64_t> headIndex = head.objectForKey("index").asUnsigned();
            matched = error == std::errc() && headIndex && *headIndex == index && !refreshTimer_;
        } else if (word == "stopir") {
            matched = head.objectForKey("module").asString() == std::optional<std::string>(std::string(module));
        }
        if (!matched) continue;
        // The write already reported the command; its post delay still spaces the next one.
        const double delay = head.objectForKey("delay").asDouble().value_or(0);
        removeEntryAt(0);
        commandPending_ = false;
        scheduleOutputTimer(delay);
    }
}

// --- WebSocket frames -------------------------------------------------------------------------------

void CommandController::handleWebSocketFrames(const Bytes& bytes) {
    ReceiveState& state = receiveState();
    std::span<const std::uint8_t> rest(bytes.data(), bytes.size());
    while (!rest.empty() && !isDetached_ && connection_->hasSocket()) {
        if (!state.frame) state.frame = std::make_unique<TovrinWebSocketFrame>(TovrinWebSocketFrameRulesClient);
        Error error;
        const std::uint64_t used = state.frame->addData(rest, &error);
        rest = rest.subspan(static_cast<std::size_t>(used));
        if (state.frame->hasFailed()) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: websocket: frame refused: %@", description(), error.description);
            state.frame.reset();
            const std::uint16_t code = TovrinWebSocketFrame::closeCodeForError(error);
            const Bytes status = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code & 0xff)};
            writeBytes(encodedWebSocketPacketWithPayload(status, TovrinWebSocketOpcodeClose, true, true), "websocket:close");
            failAndAbortCommand(Error(CommandController::errorDomain, 22, "websocket frame refused: " + error.description));
            return;
        }
        if (!state.frame->isComplete()) return;  // the rest of the frame comes with the next arrival
        std::unique_ptr<TovrinWebSocketFrame> frame = std::move(state.frame);
        if (frame->isPing()) {
            writeBytes(encodedWebSocketPacketWithPayload(frame->payloadData(), TovrinWebSocketOpcodePong, true, true), "websocket:pong");
            continue;
        }
        if (frame->isPong()) continue;
        if (frame->isClose()) {
            // Answer with the peer's status and write nothing more; the device then ends the link.
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: websocket: closed by the device", description());
            Bytes status;
            if (frame->payloadData().size() >= 2) status.assign(frame->payloadData().begin(), frame->payloadData().begin() + 2);
            if (!state.webSocketClosing) {
                writeBytes(encodedWebSocketPacketWithPayload(status, TovrinWebSocketOpcodeClose, true, true), "websocket:close");
            }
            state.webSocketClosing = true;
            commandPending_ = true;  // holds the queue until the link is gone
            needsACK_ = true;
            return;
        }
        if (state.webSocketClosing) continue;
        Bytes payload = frame->takePayloadData();
        if (controllerType_ == TypeSocketIO) payload = decodeSocketIOPacket(payload);
        receivedData(Value(std::move(payload)));
        if (isDetached_) return;
        if (authState_ != 0 && !authParse_) authenticationCountdown();
    }
}

// --- Delivery ---------------------------------------------------------------------------------------

void CommandController::receivedData(const Value& data) { deliverReply(data, false); }

void CommandController::deliverReply(const Value& data, bool readGoesOn) {
    const Bytes bytes = bytesOf(data);
    const bool flooding = countReplyForFlood(bytes);
    ReceiveState::Flood& flood = receive_->flood;
    {
        // The reply's feedback and its command response reach the streams together, in one write
        // (with the other replies of the read: the scope of the loop's turn). While the device
        // floods they wait in its window instead.
        const CoalescedEvents::Scope oneReport(flooding ? &flood.window : nullptr);
        notifyDelegateReceived(data);
        publishCommandResponse(bytes, readGoesOn, flooding);
    }
    if (!flooding || flood.release || flood.window.empty()) return;
    flood.release = Timer::scheduledTimer(*runLoop_, floodReleaseInterval, false, [weak = weak_from_this()](Timer&) {
        if (const auto self = weak.lock()) self->releaseFloodWindow();
    });
}

void CommandController::publishCommandResponse(const Bytes& bytes, bool readGoesOn, bool flooding) {
    // A relayed command's reply goes back through the relay; a credential exchange's stays here.
    if (lastCommand_ && lastCommand_->boolForKey("relay").value_or(false)) return;
    if (isCredentialExchange()) return;
    // The slices of one read are one arrival of the device's bytes, and one response: a handset
    // is told of the device's reads, not of how the hub cuts them.
    ReceiveState::HeldResponse& held = receive_->response;
    const auto sameCommand = [&] {
        return held.command.has_value() == lastCommand_.has_value() && (!held.command || held.command->isIdenticalTo(*lastCommand_));
    };
    if (!held.bytes.empty() && !sameCommand()) {
        sendCommandResponse(held.bytes, held.command, flooding);
        held.bytes.clear();
    }
    if (!readGoesOn && held.bytes.empty()) {
        sendCommandResponse(bytes, lastCommand_, flooding);
        return;
    }
    held.bytes.insert(held.bytes.end(), bytes.begin(), bytes.end());
    held.command = lastCommand_;
    if (readGoesOn) return;
    sendCommandResponse(held.bytes, held.command, flooding);
    held.bytes.clear();
    held.command.reset();
}

void CommandController::sendCommandResponse(const Bytes& bytes, const std::optional<Dictionary>& command, bool flooding) {
    if (flooding) {
        // One response until the window is released, within the second's bytes: however small the
        // device's reads, what handsets are told of them stays small beside them.
        ReceiveState::Flood& flood = receive_->flood;
        if (flood.responseSent || flood.responseBytes + bytes.size() > floodResponseBytesPerSecond) return;
        flood.responseSent = true;
        flood.responseBytes += bytes.size();
    }
    const Value name = command ? command->objectForKey("name") : Value();
    const std::optional<Dictionary> params = command ? paramsFromOutputDict(*command) : std::nullopt;
    const Dictionary event = Dictionary::make({{"data", base64EncodedString(bytes)},
                                               {"device_uuid", deviceUUID_.empty() ? Value::null() : Value(deviceUUID_)},
                                               {"command_name", nullWhenMissing(name)},
                                               {"params", params ? Value(*params) : Value::null()}});
    WebServiceEvents::send(event, TovrinWebServiceEventTypes::webServiceEventCommandResponse);
}

namespace {

// The lines of a read after its first (CR, LF or CR LF each end one).
std::size_t linesAfterTheFirst(const Bytes& bytes) {
    std::size_t lines = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n' ? i == 0 || bytes[i - 1] != '\r' : bytes[i] == '\r') ++lines;
    }
    // A last line without its end is a line all the same.
    if (!bytes.empty() && bytes.back() != '\r' && bytes.back() != '\n') ++lines;
    return lines > 0 ? lines - 1 : 0;
}

}  // namespace

bool CommandController::countReplyForFlood(const Bytes& read) {
    if (!receive_) receive_ = std::make_shared<ReceiveState>();
    const std::size_t bytes = read.size();
    ReceiveState::Flood& flood = receive_->flood;
    const auto now = std::chrono::steady_clock::now();
    const bool quietSecond = now - flood.lastReply >= std::chrono::seconds(1);
    flood.lastReply = now;
    if (now - flood.second >= std::chrono::seconds(1)) {
        // A flood lasts while every second has more than the limits; a second without a reply
        // ends it too, however full the second counted before it was.
        const bool lastSecondFlooded = !quietSecond && (flood.replies > floodRepliesPerSecond || flood.bytes > floodBytesPerSecond);
        if (flood.flooding && !lastSecondFlooded) {
            flood.flooding = false;
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: device %@ no longer floods its line", description(), deviceUUID_);
            releaseFloodWindow();
        }
        flood.second = now;
        flood.replies = flood.bytes = flood.responseBytes = 0;
    }
    flood.replies += linesAfterTheFirst(read);
    flood.bytes += bytes;
    if (!flood.flooding && (flood.replies > floodRepliesPerSecond || flood.bytes > floodBytesPerSecond)) {
        flood.flooding = true;
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextController,
                         "%@: device %@ at %@ floods its line (more than %lu replies or %lu bytes a second): what it says reaches handsets every %g s, the latest of each kind",
                         description(), deviceUUID_, addressPortType(), static_cast<unsigned long>(floodRepliesPerSecond),
                         static_cast<unsigned long>(floodBytesPerSecond), floodReleaseInterval);
    }
    return flood.flooding;
}

void CommandController::releaseFloodWindow() {
    if (!receive_) return;
    ReceiveState::Flood& flood = receive_->flood;
    cancelTimer(flood.release);
    flood.responseSent = false;
    flood.window.release();
}

void CommandController::notifyDelegateReceived(const Value& data) {
    const Value name = lastCommand_ ? lastCommand_->objectForKey("name") : Value();
    const std::optional<Dictionary> params = lastCommand_ ? paramsFromOutputDict(*lastCommand_) : std::nullopt;
    const Value device = lastCommand_ ? lastCommand_->objectForKey("device") : Value();
    notifyDelegateReceived(data, name, params ? Value(*params) : Value(), device);
}

void CommandController::notifyDelegateReceived(const Value& data, const Value& commandName, const Value& params, const Value& device) {
    if (CommandControllerDelegate* target = delegate()) target->commandControllerReceived(*this, data, commandName, params, device);
}

void CommandController::receivedCommandResponseWithDictionary(const Value& response) {
    const std::optional<Dictionary> dictionary = response.asDictionary();
    if (!dictionary) return;
    Value data;
    if (const std::optional<std::string> text = dictionary->stringForKey("data")) {
        if (std::optional<Bytes> decoded = dataWithBase64String(*text)) data = Value(std::move(*decoded));
    }
    Value device;
    if (const std::optional<std::string> uuid = dictionary->stringForKey("device_uuid")) device = TovrinConfiguration::shared().deviceByUUID(*uuid);
    const std::optional<std::string> name = dictionary->stringForKey("command_name");
    const std::optional<Dictionary> params = dictionary->dictionaryForKey("params");
    std::shared_ptr<CommandController> controller = TovrinApplication::shared().controllerForDevice(device);
    if (!controller) return;
    const Value nameValue = name ? Value(*name) : Value();
    const Value paramsValue = params ? Value(*params) : Value();
    auto deliver = [controller, data, nameValue, paramsValue, device] {
        if (!controller->isDetached_) controller->notifyDelegateReceived(data, nameValue, paramsValue, device);
    };
    if (controller->runLoop_->isCurrent()) {
        deliver();
    } else {
        controller->runLoop_->perform(deliver);
    }
}

// --- Diagnostics ------------------------------------------------------------------------------------

void CommandController::validateInput(const Bytes& bytes) {
    if (bytes.empty() || !TovrinConfiguration::collectingDiagnostics()) return;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: read %lu bytes", description(), bytes.size());
    if (controllerType_ == TypePlugin) return;
    if (controllerType_ == TypeHTTP || controllerType_ == TypeDACP) {
        if (!lastCommand_ || (lastCommand_->objectForKey("diagLoggedHeadersKey") && !eventStream_)) return;
        HTTPMessageReader reader(HTTPMessageReader::Direction::Response, {.bareLineFeeds = true, .statusMayEndAtCode = true});
        reader.append(bytes);
        if (!reader.isHeadComplete()) return;
        const auto fieldHolds = [&](std::string_view name, std::string_view part) {
            const std::optional<std::string_view> value = reader.field(name);
            return value && containsIgnoringASCIICase(*value, part);
        };
        const bool isGzip = fieldHolds("Content-Encoding", "gzip");
        const bool isImage = fieldHolds("Content-Type", "image/");
        const std::string shown = maskedHTTPHeadText(std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(reader.headLength())));
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@ %p: http: headers R-B %@: %@", description(), static_cast<const void*>(this),
                         addressPortType(), hexString(bytesFromString(shown)));
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: http: headers R-A %@: %@", description(), addressPortType(), shown);
        markLastCommand({{"diagIsGZIPEncoding", isGzip}, {"diagIsImageType", isImage}, {"diagLoggedHeadersKey", true}});
        return;
    }
    if (authState_ != 0 || isCredentialExchange()) {
        // A reply to a login or pairing step can carry a session key or token.
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: R-B %@: %@ (%lu bytes)", description(), addressPortType(),
                         std::string(kMaskedSecretText), bytes.size());
        return;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: R-B %@: %@", description(), addressPortType(), hexString(bytes));
}
