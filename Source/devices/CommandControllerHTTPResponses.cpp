// HTTP responses on a command controller's own connection: the head and its status (redirects,
// authentication challenges, session errors), the body by length, by chunks or until the device
// closes, gzip bodies, the WebSocket upgrade, and the bearer token of media servers.
#include <memory>
#include <span>
#include <string_view>

#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandControllerConnection.h"
#include "devices/CommandControllerReceiveState.h"
#include "devices/MediaServerAccount.h"
#include "foundation/DataHelpers.h"
#include "foundation/StringParsing.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/HTTPMessageReader.h"
#include "net/HTTPTraceMasking.h"
#include "net/TovrinWebSocketFrame.h"
#include "net/URL.h"
#include "net/URLConnection.h"
#include "platform/Compression.h"
#include "platform/RunLoop.h"

namespace {

// Error codes of replies a device got wrong.
constexpr std::int64_t kErrorGarbage = 20;
constexpr std::int64_t kErrorHeadTooLong = 21;
constexpr std::int64_t kErrorBodyTooLong = 23;
constexpr std::int64_t kErrorBadChunk = 24;
constexpr std::int64_t kErrorTruncated = 25;

constexpr const char* kMediaServerCodeSets[] = {kCodeSetPlexMediaPlayer, kCodeSetPlexMediaServer};
// Bytes of a body shown in a diagnostics dump.
constexpr std::size_t kDumpLength = 1024;

std::string_view viewOf(const Bytes& bytes, std::size_t from = 0, std::size_t length = std::string_view::npos) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()).substr(from, length);
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// --- Taking bytes ------------------------------------------------------------------------------------

bool CommandController::handleHTTPResponse(const Bytes& bytes, bool notifyNoContent) {
    ReceiveState& state = receiveState();
    const bool webSocket = controllerType_ == TypeWebSocket || controllerType_ == TypeSocketIO;
    const bool result = webSocket ? wsEngaged_ : true;
    if (state.stream && state.streamGeneration == state.generation && eventStream_) return handleEventBlocks(bytes);
    if (state.phase != ReceiveState::Phase::Head) return handleHTTPBody(bytes, result);
    std::size_t from = 0;
    if (state.head.empty()) {
        // Line ends left over from the last response on a kept-alive link.
        while (from < bytes.size() && (bytes[from] == '\r' || bytes[from] == '\n')) ++from;
    }
    const std::span<const std::uint8_t> arrived = std::span<const std::uint8_t>(bytes).subspan(from);
    if (!state.reader) {
        state.reader = std::make_unique<HTTPMessageReader>(
            HTTPMessageReader::Direction::Response,
            HTTPMessageReader::Options{.maximumHeadLength = maximumResponseHeadLength, .maximumBodyLength = maximumResponseBodyLength, .eventBlocks = eventStream_});
    }
    state.head.insert(state.head.end(), arrived.begin(), arrived.end());
    state.reader->append(arrived);
    return handleHTTPHead(notifyNoContent, result);
}

bool CommandController::handleHTTPHead(bool notifyNoContent, bool result) {
    ReceiveState& state = *receive_;
    HTTPMessageReader& reader = *state.reader;
    if (state.head.size() >= 5 && !startsWith(viewOf(state.head), "HTTP/")) {
        failResponse(kErrorGarbage, "reply is not an HTTP response");
        return false;
    }
    if (reader.failed()) {
        failUnreadableResponse(reader);
        return false;
    }
    if (!reader.isHeadComplete()) return false;
    state.head.resize(reader.headLength());  // the head as it came: what follows it is the reader's
    const std::int64_t status = reader.status();
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: http: status: %@", description(),
                     maskedHTTPHeadText(std::string(viewOf(state.head, 0, viewOf(state.head).find("\r\n")))));
    httpResponseCode_ = status;
    const bool webSocket = controllerType_ == TypeWebSocket || controllerType_ == TypeSocketIO;

    const std::optional<std::uint64_t> contentLength = reader.contentLength();
    const std::int64_t length = contentLength ? static_cast<std::int64_t>(*contentLength) : -1;
    const bool chunked = reader.isChunked();
    const std::string encoding(reader.field("Content-Encoding").value_or(""));
    const std::vector<HTTPMessageReader::Field> fields = reader.fields();  // a delegate may end the response
    const int upgradeChecks = takeHeaderLines(fields, chunked, status == 101 && webSocket);
    if (isDetached_) return false;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: HTTP 200 length = %ld, encoding = %@", description(), length, encoding);

    bool deliver = false;
    if (const std::optional<bool> answer = handleWhatFollowsTheHead(status, fields, upgradeChecks, notifyNoContent, result, deliver)) return *answer;
    if (isDetached_) return false;
    if (!connection_->hasSocket() || generationChanged(state)) {
        // The status closed the link: nothing more of this response will be read.
        state.startResponse();
        return result;
    }

    if (deliver && eventStream_) {
        openEventStream();
        return true;
    }
    return startBody(deliver, chunked, length, result);
}

// Header lines, for every status: a chunked reply marks its command, cookies go to the delegate and
// an upgrade's fields are checked. Returns the checks passed (1 the accept value, 2 Upgrade, 4
// Connection); stops at once when a delegate detached the controller.
int CommandController::takeHeaderLines(const std::vector<HTTPMessageReader::Field>& fields, bool chunked, bool upgrade) {
    if (chunked && lastCommand_ && !lastCommand_->objectForKey("chunked")) markLastCommand({{"chunked", true}});
    int upgradeChecks = 0;
    std::optional<std::string> expectedAccept;
    if (upgrade && !wsRandom_.empty()) expectedAccept = webSocketAcceptValueForKey(base64String(wsRandom_));
    for (const HTTPMessageReader::Field& field : fields) {
        const std::string name = asciiLowercased(field.name);
        if (name == "set-cookie") {
            if (CommandControllerDelegate* target = delegate()) {
                target->commandControllerReceivedCookie(*this, field.value, lastCommand_ ? lastCommand_->objectForKey("device") : Value());
            }
        } else if (upgrade && name == "sec-websocket-accept") {
            if (expectedAccept && field.value == *expectedAccept) upgradeChecks |= 1;
        } else if (upgrade && name == "upgrade") {
            if (asciiLowercased(field.value) == "websocket") upgradeChecks |= 2;
        } else if (upgrade && name == "connection") {
            if (asciiLowercased(field.value) == "upgrade") upgradeChecks |= 4;
        }
        if (isDetached_) break;
    }
    return upgradeChecks;
}

// What follows the head: the body of this response (or, after an upgrade, the first frames), by its
// status. Returns the answer when the status ends the reading of this response; nothing when its
// body follows, with `deliver` telling whether the body is delivered.
std::optional<bool> CommandController::handleWhatFollowsTheHead(std::int64_t status, const std::vector<HTTPMessageReader::Field>& fields, int upgradeChecks,
                                                                bool notifyNoContent, bool result, bool& deliver) {
    ReceiveState& state = *receive_;
    const bool webSocket = controllerType_ == TypeWebSocket || controllerType_ == TypeSocketIO;
    switch (status) {
    case 200: case 201: case 202:
        deliver = true;
        break;
    case 101: {
        if (!webSocket) return result;
        if (upgradeChecks != 7) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: websocket: upgrade refused (accept, upgrade or connection header wrong)",
                             description());
            failResponse(kErrorGarbage, "websocket upgrade not accepted");
            return false;
        }
        const Bytes frames = state.reader->rest();
        state.startResponse();
        wsEngaged_ = true;
        settleWrittenHead(!wsOpenPending_);
        if (wsOpenPending_) {
            needsACK_ = true;  // the device speaks first
        } else if (authState_ == 0) {
            needsACK_ = false;
        }
        if (!frames.empty()) handleWebSocketFrames(frames);
        return true;
    }
    case 204:
        if (notifyNoContent) deliverHTTPBody(Bytes());
        state.startResponse();
        return result;
    case 302: case 307: case 400: case 401: case 403: case 503:
        if (const std::optional<bool> answer = handleRedirectOrRefusal(status, fields, result)) return *answer;
        break;
    case 404:
        if (method_ == "dacp") {
            if (loginSessionID_ && !loginSessionID_->empty()) {
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: daap: 404 returned for command %@", description(),
                                 lastCommand_ ? lastCommand_->objectForKey("name") : Value());
                deliverHTTPBody(Bytes());
            } else {
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: daap: hop port", description());
                altPort_ = 49152;
                close(true);
            }
        } else {
            if (CommandControllerDelegate* target = delegate()) {
                target->commandControllerLastCommandFailedWithError(*this, lastCommand_ ? Value(*lastCommand_) : Value(), 404);
            }
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: http: status %u", description(), status);
        }
        break;
    case 500:
        if (CommandControllerDelegate* target = delegate()) {
            target->commandControllerLastCommandFailedWithError(*this, lastCommand_ ? Value(*lastCommand_) : Value(), 500);
        }
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: http: status %u", description(), status);
        break;
    default:
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: http: status %u", description(), status);
        break;
    }
    return std::nullopt;
}

// A redirect or a refusal: the request may go again (with a digest answer, a new token, to the new
// host or after a new login), and the failure is reported. Returns the answer when the reading of
// this response ends here; nothing when it goes on.
std::optional<bool> CommandController::handleRedirectOrRefusal(std::int64_t status, const std::vector<HTTPMessageReader::Field>& fields, bool result) {
    ReceiveState& state = *receive_;
    if (status == 403) {
        loginSessionID_.reset();
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: http: status 403", description());
        close(false);
    }
    std::vector<std::string> lines;
    for (const HTTPMessageReader::Field& field : fields) lines.push_back(field.name + ": " + field.value);
    const Dictionary headers = URLConnection::headersFromHeadersArray(lines);
    bool repeat = false;
    if (status == 401 && URLConnection::isDigestAuthRequested(headers) && !disableHTTPAuth_ && (auth1_ || auth2_) && mayCarryCredentials()) {
        digestAuthToken_ = URLConnection::generateDigestAuthTokenFromChallengeHeaders(Value(headers), auth1_.value_or(""), auth2_.value_or(""));
        if (lastCommand_ && lastCommand_->objectForKey("retransmit")) {
            if (outputArray_.count() > 0) markEntry(*outputArray_.objectAtIndex(0).asMutableDictionary(), {{"retransmit", Value()}});
            markLastCommand({{"retransmit", Value()}});
            state.startResponse();
            close(true);
            commandPending_ = false;
            serviceOutput();
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: http: status %d", description(), status);
            return false;
        }
    } else if (status == 401 && authToken_ && !authToken_->empty()) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextController, "%@: unauthorized response, attempting to re-key", description());
        fetchAuthToken();
        state.startResponse();
        return result;
    } else if (status == 302 || status == 307) {
        const std::optional<std::string> location = URLConnection::hasRedirectURL(headers);
        if (location) {
            const std::optional<URL> url = URL::URLWithString(*location);
            if (status == 307 && url && !url->host().empty()) {
                redirectAddress_ = url->host();
                dottedAddress_.reset();
                altPort_ = url->port().value_or(0);
                state.startResponse();
                repeat = true;
                if (!mayCarryCredentials()) digestAuthToken_ = Value();  // the challenge was another host's
            }
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: http redirect URL: %@", description(), maskedURLText(*location));
            if (CommandControllerDelegate* target = delegate()) {
                const std::optional<Dictionary> params = lastCommand_ ? paramsFromOutputDict(*lastCommand_) : std::nullopt;
                target->commandControllerReceivedRedirect(*this, *location, lastCommand_ ? lastCommand_->objectForKey("name") : Value(),
                                                          params ? Value(*params) : Value(),
                                                          lastCommand_ ? lastCommand_->objectForKey("device") : Value());
            }
        }
    } else if (status == 400 && codeSetUUID_ == kCodeSetAppleTVDACP &&
               !(lastCommand_ && lastCommand_->stringForKey("name") == std::optional<std::string>(".DATABASE STATUS"))) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextController, "%@: dacp: session id %@ expired, attempting re-auth", description(),
                         loginSessionID_ ? std::string(kMaskedSecretText) : std::string("(none)"));
        loginSessionID_.reset();
        loginState_ = 0;
        close(true);
    }
    const Value lastCommand = lastCommand_ ? Value(*lastCommand_) : Value();
    if (repeat) {
        close(true);
        commandPending_ = false;
        serviceOutput();
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: http: status %d", description(), status);
    if (CommandControllerDelegate* target = delegate()) {
        target->commandControllerLastCommandFailedWithError(*this, lastCommand, static_cast<std::uint64_t>(status));
    }
    if (repeat) return false;
    return std::nullopt;
}

// An event stream's head: the first delivery holds the head as well, and the stream's whole blocks
// so far; the stream's reader stays for the blocks that follow, on this link.
void CommandController::openEventStream() {
    ReceiveState& state = *receive_;
    Bytes first = std::move(state.head);
    const Bytes blocks = state.reader->takeEventBlocks();
    first.insert(first.end(), blocks.begin(), blocks.end());
    state.stream = std::move(state.reader);
    state.streamGeneration = state.generation;
    state.startResponse();
    deliverHTTPBody(std::move(first));
}

// The body after the head: by chunks or its length, or, without a length, until the device closes.
bool CommandController::startBody(bool deliver, bool chunked, std::int64_t length, bool result) {
    ReceiveState& state = *receive_;
    state.deliverBody = deliver;
    if (chunked || length > 0) {
        state.phase = ReceiveState::Phase::Body;
        return handleHTTPBody(Bytes(), result);
    }
    if (length == 0 || !deliver) {
        state.startResponse();  // nothing to deliver
        return result;
    }
    // No length: the body runs until the device closes the connection (head included).
    state.phase = ReceiveState::Phase::UntilClose;
    return false;
}

bool CommandController::generationChanged(const ReceiveState& state) const { return state.generation != connection_->generation(); }

bool CommandController::handleHTTPBody(const Bytes& bytes, bool result) {
    ReceiveState& state = *receive_;
    if (!state.reader) return result;  // the response was ended while its head was handled
    HTTPMessageReader& reader = *state.reader;
    if (!bytes.empty()) reader.append(bytes);
    if (reader.failed()) {
        failUnreadableResponse(reader);
        return false;
    }
    if (state.phase == ReceiveState::Phase::UntilClose || !reader.isComplete()) {
        if (!reader.isChunked() && state.phase == ReceiveState::Phase::Body) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: http: pending data %ld/%ld", description(), reader.body().size(),
                             reader.contentLength().value_or(0));
        }
        return false;
    }
    if (!reader.rest().empty()) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextController, "%@: http: %lu bytes after the body ignored", description(), reader.rest().size());
    }
    // The whole body is in: delivered (an error status's is dropped) and the next response starts.
    const bool deliver = state.deliverBody;
    Bytes body = reader.takeBody();
    state.startResponse();
    if (deliver && controllerType_ == TypeSocketIO && !wsEngaged_) {
        // The handshake's answer, whichever way its length was given.
        socketIOHandshakeAnswered(body);
    } else if (deliver) {
        deliverHTTPBody(std::move(body));
    }
    return result;
}

// The blocks of an event stream after its head: each delivery is the whole blocks that arrived.
bool CommandController::handleEventBlocks(const Bytes& bytes) {
    ReceiveState& state = *receive_;
    HTTPMessageReader& stream = *state.stream;
    stream.append(bytes);
    if (stream.failed()) {
        const std::unique_ptr<HTTPMessageReader> failed = std::move(state.stream);
        failUnreadableResponse(*failed);
        return false;
    }
    Bytes blocks = stream.takeEventBlocks();
    if (stream.isComplete()) state.stream.reset();  // a stream with a length or chunks ended: a response may follow
    if (blocks.empty()) return false;
    deliverHTTPBody(std::move(blocks));
    return true;
}

// The reader refused the response: the error code says how.
void CommandController::failUnreadableResponse(const HTTPMessageReader& reader) {
    switch (reader.problem()) {
    case HTTPMessageReader::Problem::HeadTooLong:
        failResponse(kErrorHeadTooLong, stringWithFormat("response head over %lu bytes", maximumResponseHeadLength));
        return;
    case HTTPMessageReader::Problem::BodyTooLong:
        if (reader.isChunked()) {
            failResponse(kErrorBadChunk, "chunked body over the limit");
        } else {
            failResponse(kErrorBodyTooLong, "response body over the limit");
        }
        return;
    case HTTPMessageReader::Problem::BadChunk:
        failResponse(kErrorBadChunk, "malformed chunk");
        return;
    case HTTPMessageReader::Problem::Truncated:
        failResponse(kErrorTruncated, "connection closed before the response was complete");
        return;
    case HTTPMessageReader::Problem::Malformed:
    case HTTPMessageReader::Problem::None:
        break;
    }
    failResponse(kErrorGarbage, "unreadable response: " + reader.problemText());
}

// --- Decoding and delivering the body ---------------------------------------------------------------

bool CommandController::deliverHTTPBody(Bytes body) {
    const bool diagnostics = TovrinConfiguration::collectingDiagnostics();
    if (dataIsGZIP(body)) {
        if (diagnostics && !(lastCommand_ && lastCommand_->boolForKey("diagIsGZIPEncoding").value_or(false))) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: http: non-gzip content type, decompressing anyway", description());
        }
        Error error;
        std::optional<Bytes> inflated = decompressGzipOrZlib(body, maximumResponseBodyLength, &error);
        if (!inflated) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: http: dataWithGZIPData FAILED", description());
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: http: compressed body not delivered: %@", description(), error.description);
            return false;
        }
        body = std::move(*inflated);
    }
    if (diagnostics) {
        if (lastCommand_ && lastCommand_->boolForKey("diagIsImageType").value_or(false)) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: http: %lu bytes of image data", description(), body.size());
        } else {
            const std::string shown = maskedHTTPBodyText(viewOf(body, 0, kDumpLength));
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@ %p: http: R-B %@: %@", description(), static_cast<const void*>(this),
                             addressPortType(), hexString(bytesFromString(shown)));
            if (controllerType_ == TypeHTTP) {
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: http: R-A %@: %@", description(), addressPortType(), shown);
            }
        }
    }
    receivedData(Value(std::move(body)));
    return true;
}

// The device closed the link: a body without length ends here; a response cut short fails.
bool CommandController::finishBodyAtClose() {
    if (!receive_ || generationChanged(*receive_)) return false;
    ReceiveState& state = *receive_;
    const Value owner = lastCommand_ ? Value(*lastCommand_) : Value();
    if (!state.owner.isIdenticalTo(owner)) return false;
    if (state.phase == ReceiveState::Phase::UntilClose) {
        state.reader->finishAtClose();
        if (state.reader->failed()) {
            failUnreadableResponse(*state.reader);
            return true;
        }
        // A device link hands on such a reply whole, head included.
        Bytes reply = std::move(state.head);
        const Bytes body = state.reader->takeBody();
        reply.insert(reply.end(), body.begin(), body.end());
        state.startResponse();
        deliverHTTPBody(std::move(reply));
        close(true);
        settleWrittenHead(true);
        return true;
    }
    if (state.phase == ReceiveState::Phase::Head && state.head.empty()) return false;
    failResponse(kErrorTruncated, "connection closed before the response was complete");
    return true;
}

void CommandController::failResponse(std::int64_t code, const std::string& problem) {
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: http: %@ (%@)", description(), problem, addressPortType());
    resetReceiveState();
    failAndAbortCommand(Error(CommandController::errorDomain, code, problem));
}

// --- socket.io -----------------------------------------------------------------------------------------

void CommandController::socketIOHandshakeAnswered(const Bytes& body) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: socketio identity: %@", description(), std::string(viewOf(body, 0, 256)));
    const std::string_view text = viewOf(body);
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return;
    wsURL_ = stringWithFormat("/socket.io/1/websocket/%@", std::string(text.substr(0, colon)));
    // The handshake request is answered: the WebSocket opening of that session goes next.
    settleWrittenHead(true);
    addWSConnect(true);
    needsACK_ = true;
    serviceOutput();
}

// --- Token authentication ---------------------------------------------------------------------------------

bool CommandController::isAuthTokenDevice() const {
    // The account's password may be kept by the account client alone (its secret store), so the
    // user name is enough to ask it for a token.
    if (!auth1_ || auth1_->empty()) return false;
    return codeSetUUID_ == kMediaServerCodeSets[0] || codeSetUUID_ == kMediaServerCodeSets[1];
}

void CommandController::fetchAuthToken() {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: fetching auth token", description());
    if (codeSetUUID_ != kMediaServerCodeSets[0] && codeSetUUID_ != kMediaServerCodeSets[1]) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextController, "%@: unhandled re-key request", description());
        return;
    }
    if (!plexCloud_) plexCloud_ = MediaServerAccount::make(auth1_.value_or(""), auth2_.value_or(""), codeSetUUID_);
    authToken_ = std::string();  // the queue waits for the token
    std::weak_ptr<CommandController> weak = weak_from_this();
    std::weak_ptr<RunLoop> loop = runLoop_;
    std::shared_ptr<MediaServerAccount> cloud = plexCloud_;
    const std::optional<std::string> machine = machineIdentifier_;
    // The completions come on the account client's thread: the token is handed to the controller's loop.
    auto store = [weak, loop](std::optional<std::string> token) {
        std::shared_ptr<RunLoop> target = loop.lock();
        if (!target || weak.expired()) return;
        target->perform([weak, token] {
            std::shared_ptr<CommandController> self = weak.lock();
            if (!self || self->isDetached_) return;
            self->authToken_ = token && !token->empty() ? token : std::nullopt;
            self->serviceOutput();
        });
    };
    if (!cloud) {
        // No account client installed: as a failed sign-in, the device goes on without a token.
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextController, "%@: no media-server account client", description());
        store(std::nullopt);
        return;
    }
    cloud->loginWithCompletionHandler([weak, cloud, machine, store](bool succeeded) {
        if (weak.expired()) return;
        if (!succeeded) {
            store(std::nullopt);
            return;
        }
        if (machine) {
            cloud->refreshServersWithCompletionHandler([cloud, machine, store] { store(cloud->tokenForMachineIdentifier(*machine)); });
        } else {
            store(cloud->ownerAuthToken());
        }
    });
}
