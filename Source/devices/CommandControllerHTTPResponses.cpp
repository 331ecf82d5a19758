// HTTP responses on a command controller's own connection: the head and its status (redirects,
// authentication challenges, session errors), the body by length, by chunks or until the device
// closes, gzip bodies, the WebSocket upgrade, and the bearer token of media servers.
#include <algorithm>
#include <cctype>
#include <charconv>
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
// A chunk-size line (with its extensions) longer than this is not one.
constexpr std::size_t kMaximumChunkLine = 4096;
// Bytes of a body shown in a diagnostics dump.
constexpr std::size_t kDumpLength = 1024;

std::string_view viewOf(const Bytes& bytes, std::size_t from = 0, std::size_t length = std::string_view::npos) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()).substr(from, length);
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::vector<std::string> splitLines(std::string_view head) {
    std::vector<std::string> lines;
    std::size_t position = 0;
    while (position <= head.size()) {
        std::size_t end = head.find("\r\n", position);
        if (end == std::string_view::npos) end = head.size();
        lines.emplace_back(head.substr(position, end - position));
        position = end + 2;
    }
    return lines;
}

enum class ChunkResult { NeedMore, Complete, Failed };

// Decodes the chunks in `bytes`, carrying a split size line or chunk over to the next call.
ChunkResult decodeChunks(CommandController::ReceiveState& state, std::span<const std::uint8_t> bytes, std::uint64_t limit,
                         std::string* problem) {
    using Step = CommandController::ReceiveState::ChunkStep;
    std::size_t position = 0;
    while (position < bytes.size()) {
        switch (state.chunkStep) {
        case Step::SizeLine: {
            const auto newline = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(position), bytes.end(), '\n');
            const std::size_t end = static_cast<std::size_t>(newline - bytes.begin());
            state.chunkLine.append(reinterpret_cast<const char*>(bytes.data()) + position, end - position);
            if (state.chunkLine.size() > kMaximumChunkLine) {
                *problem = "chunk-size line too long";
                return ChunkResult::Failed;
            }
            if (newline == bytes.end()) return ChunkResult::NeedMore;
            position = end + 1;
            std::string_view line = state.chunkLine;
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            std::uint64_t size = 0;
            std::size_t digits = 0;
            for (char c : line) {
                int value = 0;
                if (c >= '0' && c <= '9') value = c - '0';
                else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
                else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
                else break;  // extensions after the number are ignored
                if (size > (limit >> 4)) {
                    *problem = "chunk size " + std::string(line.substr(0, 32)) + " overflows the body limit";
                    return ChunkResult::Failed;
                }
                size = (size << 4) | static_cast<std::uint64_t>(value);
                ++digits;
            }
            if (digits == 0) {
                *problem = "chunk-size line without a size";
                return ChunkResult::Failed;
            }
            state.chunkLine.clear();
            if (size == 0) return ChunkResult::Complete;
            if (size > limit || state.chunkedBody.size() > limit - size) {
                *problem = "chunked body over the limit";
                return ChunkResult::Failed;
            }
            state.chunkRemaining = size;
            state.chunkStep = Step::Data;
            break;
        }
        case Step::Data: {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(state.chunkRemaining, bytes.size() - position));
            state.chunkedBody.insert(state.chunkedBody.end(), bytes.begin() + static_cast<std::ptrdiff_t>(position),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(position + take));
            position += take;
            state.chunkRemaining -= take;
            if (state.chunkRemaining == 0) state.chunkStep = Step::DataEnd;
            break;
        }
        case Step::DataEnd: {
            // The line end that closes a chunk; devices are lenient about it, so is this.
            const std::uint8_t c = bytes[position++];
            if (c == '\n') {
                state.chunkStep = Step::SizeLine;
            } else if (c != '\r') {
                state.chunkLine.push_back(static_cast<char>(c));
                if (state.chunkLine.size() > kMaximumChunkLine) {
                    *problem = "no line end after a chunk";
                    return ChunkResult::Failed;
                }
            }
            if (state.chunkStep == Step::SizeLine) state.chunkLine.clear();
            break;
        }
        }
    }
    return ChunkResult::NeedMore;
}

}  // namespace

// --- Taking bytes ------------------------------------------------------------------------------------

bool CommandController::handleHTTPResponse(const Bytes& bytes, bool notifyNoContent) {
    ReceiveState& state = receiveState();
    const bool webSocket = controllerType_ == TypeWebSocket || controllerType_ == TypeSocketIO;
    const bool result = webSocket ? wsEngaged_ : true;
    if (state.phase != ReceiveState::Phase::Head) return handleHTTPBody(bytes, 0, result);
    std::size_t from = 0;
    if (state.inputBuffer.empty() && !eventStream_) {
        // Line ends left over from the last response on a kept-alive link.
        while (from < bytes.size() && (bytes[from] == '\r' || bytes[from] == '\n')) ++from;
    }
    state.hasInputBuffer = true;
    state.inputBuffer.insert(state.inputBuffer.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
    return handleHTTPHead(notifyNoContent, result);
}

bool CommandController::handleHTTPHead(bool notifyNoContent, bool result) {
    ReceiveState& state = *receive_;
    Bytes& buffer = state.inputBuffer;
    const std::string_view text = viewOf(buffer);
    const bool eventBlock = eventStream_ && httpResponseCode_ != 0;
    if (!eventBlock && buffer.size() >= 5 && !startsWith(text, "HTTP/")) {
        failResponse(kErrorGarbage, "reply is not an HTTP response");
        return false;
    }
    std::size_t terminator = text.find("\r\n\r\n", state.headSearchFrom);
    std::size_t terminatorLength = 4;
    if (terminator == std::string_view::npos && eventStream_) {
        terminator = text.find("\n\n", state.headSearchFrom);
        terminatorLength = 2;
    }
    if (terminator != std::string_view::npos && eventBlock && !buffer.empty()) {
        inputBufferComplete();  // one event block
        return true;
    }
    if (terminator == std::string_view::npos || terminator > maximumResponseHeadLength) {
        if (buffer.size() > maximumResponseHeadLength) {
            failResponse(kErrorHeadTooLong, stringWithFormat("response head over %lu bytes", maximumResponseHeadLength));
            return false;
        }
        state.headSearchFrom = buffer.size() >= 3 ? buffer.size() - 3 : 0;
        return false;
    }

    const std::string_view head = text.substr(0, terminator);
    const std::size_t bodyStart = terminator + terminatorLength;
    const std::vector<std::string> lines = splitLines(head);
    const std::string& statusLine = lines.front();
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: http: status: %@", description(), maskedHTTPHeadText(statusLine));
    std::int64_t status = -1;
    {
        const std::size_t blank = statusLine.find(' ');
        if (blank != std::string::npos) {
            std::string_view code = asciiTrimmed(std::string_view(statusLine).substr(blank + 1));
            std::from_chars(code.data(), code.data() + code.size(), status);
        }
    }
    if (status < 100 || status > 999) {
        failResponse(kErrorGarbage, "unreadable status line");
        return false;
    }
    httpResponseCode_ = status;
    const bool webSocket = controllerType_ == TypeWebSocket || controllerType_ == TypeSocketIO;

    // Header lines, for every status.
    std::int64_t length = -1;
    std::string encoding;
    bool chunked = false;
    int upgradeChecks = 0;
    const bool upgrade = status == 101 && webSocket;
    std::optional<std::string> expectedAccept;
    if (upgrade && !wsRandom_.empty()) expectedAccept = webSocketAcceptValueForKey(base64String(wsRandom_));
    for (std::size_t index = 1; index < lines.size(); ++index) {
        const std::string& line = lines[index];
        const std::string lower = asciiLowercased(line.substr(0, std::min<std::size_t>(line.size(), 32)));
        const auto valueAfter = [&line](std::size_t prefix) { return asciiTrimmed(std::string_view(line).substr(prefix)); };
        if (startsWith(lower, "content-length:")) {
            const std::string_view value = valueAfter(15);
            std::uint64_t parsed = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
            (void)end;
            if (error == std::errc::result_out_of_range || (error == std::errc() && parsed > maximumResponseBodyLength)) {
                failResponse(kErrorBodyTooLong, stringWithFormat("content length %@ over the limit", std::string(value.substr(0, 32))));
                return false;
            }
            length = error == std::errc() ? static_cast<std::int64_t>(parsed) : (startsWith(value, "-") ? -1 : 0);
        } else if (startsWith(lower, "content-encoding:")) {
            encoding = std::string(valueAfter(17));
        } else if (startsWith(lower, "set-cookie:")) {
            const std::string cookie(valueAfter(11));
            if (CommandControllerDelegate* target = delegate()) {
                target->commandControllerReceivedCookie(*this, cookie, lastCommand_ ? lastCommand_->objectForKey("device") : Value());
            }
        } else if (startsWith(lower, "transfer-encoding:")) {
            if (asciiLowercased(valueAfter(18)) == "chunked") {
                chunked = true;
                if (lastCommand_ && !lastCommand_->objectForKey("chunked")) markLastCommand({{"chunked", true}});
            }
        } else if (upgrade && startsWith(lower, "sec-websocket-accept:")) {
            if (expectedAccept && std::string(valueAfter(21)) == *expectedAccept) upgradeChecks |= 1;
        } else if (upgrade && startsWith(lower, "upgrade:")) {
            if (asciiLowercased(valueAfter(8)) == "websocket") upgradeChecks |= 2;
        } else if (upgrade && startsWith(lower, "connection:")) {
            if (asciiLowercased(valueAfter(11)) == "upgrade") upgradeChecks |= 4;
        }
        if (isDetached_) return false;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: HTTP 200 length = %ld, encoding = %@", description(), length, encoding);

    // What follows the head: the body of this response (or, after an upgrade, the first frames).
    const Bytes rest(buffer.begin() + static_cast<std::ptrdiff_t>(bodyStart), buffer.end());
    bool deliver = false;
    switch (status) {
    case 200: case 201: case 202:
        deliver = true;
        break;
    case 101:
        if (!webSocket) return result;
        if (upgradeChecks != 7) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: websocket: upgrade refused (accept, upgrade or connection header wrong)",
                             description());
            failResponse(kErrorGarbage, "websocket upgrade not accepted");
            return false;
        }
        state.startResponse();
        wsEngaged_ = true;
        settleWrittenHead(!wsOpenPending_);
        if (wsOpenPending_) {
            needsACK_ = true;  // the device speaks first
        } else if (authState_ == 0) {
            needsACK_ = false;
        }
        if (!rest.empty()) handleWebSocketFrames(rest);
        return true;
    case 204:
        if (notifyNoContent) deliverHTTPBody(Bytes());
        state.startResponse();
        return result;
    case 302: case 307: case 400: case 401: case 403: case 503: {
        if (status == 403) {
            loginSessionID_.reset();
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: http: status 403", description());
            close(false);
        }
        const Dictionary headers = URLConnection::headersFromHeadersArray(std::vector<std::string>(lines.begin() + 1, lines.end()));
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
        break;
    }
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
    if (isDetached_) return false;
    if (!connection_->hasSocket() || generationChanged(state)) {
        // The status closed the link: nothing more of this response will be read.
        state.startResponse();
        return result;
    }

    if (deliver && eventStream_ && !buffer.empty()) {
        inputBufferComplete();  // the first delivery holds the head as well
        return true;
    }
    state.deliverBody = deliver;
    if (chunked) {
        state.phase = ReceiveState::Phase::Chunked;
        state.bodyIsChunked = true;
        state.inputBuffer.clear();
        return handleHTTPBody(rest, 0, result);
    }
    if (length > 0) {
        state.phase = ReceiveState::Phase::Length;
        state.inputBytesTotal = length;
        state.inputBuffer.clear();
        return handleHTTPBody(rest, 0, result);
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

bool CommandController::handleHTTPBody(const Bytes& bytes, std::size_t offset, bool result) {
    ReceiveState& state = *receive_;
    const std::span<const std::uint8_t> arrived(bytes.data() + offset, bytes.size() - offset);
    // The whole body is in: delivered (an error status's is dropped) and the next response starts.
    auto complete = [this, &state, result](Bytes body) {
        const bool deliver = state.deliverBody;
        state.startResponse();
        if (deliver && controllerType_ == TypeSocketIO && !wsEngaged_) {
            // The handshake's answer, whichever way its length was given.
            socketIOHandshakeAnswered(body);
        } else if (deliver) {
            deliverHTTPBody(std::move(body));
        }
        return result;
    };
    switch (state.phase) {
    case ReceiveState::Phase::Length: {
        const std::size_t wanted = static_cast<std::size_t>(state.inputBytesTotal) - state.inputBuffer.size();
        const std::size_t take = std::min(wanted, arrived.size());
        state.inputBuffer.insert(state.inputBuffer.end(), arrived.begin(), arrived.begin() + static_cast<std::ptrdiff_t>(take));
        if (state.inputBuffer.size() < static_cast<std::size_t>(state.inputBytesTotal)) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: http: pending data %ld/%ld", description(), state.inputBuffer.size(),
                             state.inputBytesTotal);
            return false;
        }
        if (take < arrived.size()) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextController, "%@: http: %lu bytes after the body ignored", description(), arrived.size() - take);
        }
        return complete(std::move(state.inputBuffer));
    }
    case ReceiveState::Phase::Chunked: {
        std::string problem;
        switch (decodeChunks(state, arrived, maximumResponseBodyLength, &problem)) {
        case ChunkResult::NeedMore:
            return false;
        case ChunkResult::Failed:
            failResponse(kErrorBadChunk, problem);
            return false;
        case ChunkResult::Complete:
            break;
        }
        return complete(std::move(state.chunkedBody));
    }
    case ReceiveState::Phase::UntilClose:
        if (state.inputBuffer.size() + arrived.size() > maximumResponseBodyLength) {
            failResponse(kErrorBodyTooLong, "response without length over the body limit");
            return false;
        }
        state.inputBuffer.insert(state.inputBuffer.end(), arrived.begin(), arrived.end());
        return false;
    case ReceiveState::Phase::Head:
        break;
    }
    return result;
}

// --- Decoding and delivering the body ---------------------------------------------------------------

bool CommandController::inputBufferComplete() {
    ReceiveState& state = *receive_;
    Bytes body = std::move(state.inputBuffer);
    state.startResponse();
    return deliverHTTPBody(std::move(body));
}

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
        inputBufferComplete();
        close(true);
        settleWrittenHead(true);
        return true;
    }
    if (state.phase == ReceiveState::Phase::Head && state.inputBuffer.empty()) return false;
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
