/*
 * Builds HTTP responses and turns them into bytes, both whole answers and streams that go on after
 * the head. A response keeps its header lines as one ready text, headLines_, with headFields_
 * recording where each line starts and how long its name and value are, so sending is little more
 * than copying. Stream blocks wait in dataBlocks_ until setDataWriter attaches a writer, and then
 * go to it in order. A TovrinWebWriteBatch shares one set of frames among many WebSocket streams,
 * grouped by run loop, and writes nothing until post(). headMutex_ covers header edits and the
 * writing of the head; streamMutex_ covers the block queue and the writer.
 */
#include "webservice/TovrinWebServiceResponse.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include "config/TovrinApplication.h"
#include "foundation/DateHelpers.h"
#include "foundation/SecretRedaction.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinWebSocketFrame.h"
#include "platform/Date.h"
#include "platform/JSONSerialization.h"
#include "platform/RunLoop.h"
#include "webservice/TovrinWebServiceHandler.h"

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// A header's value goes out without its outer spaces and tabs, as Beast's fields keep it.
std::string_view trimmedHeaderValue(std::string_view value) {
    // Works on a view into the caller's text, so the result lives only as long as that text. Inner
    // blanks stay: " a b\t" gives "a b", and a value of blanks alone gives an empty view.
    const auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && isSpace(value.front())) value.remove_prefix(1);
    while (!value.empty() && isSpace(value.back())) value.remove_suffix(1);
    return value;
}

// The head every response opens with, "Date" and "Server" (as Beast's fields keep a value, without
// its outer spaces and tabs): the date changes once a second, and each thread keeps the last text
// it made.
struct CommonHead {
    std::string text;
    // The lengths of the bare values, without name, colon or line end. The constructor needs them
    // to describe both lines in headFields_ without scanning the text.
    std::size_t dateLength = 0;
    std::size_t serverLength = 0;
};

// The reference is to this thread's own copy, which the thread's next call may rewrite in a later
// second, so callers copy the text at once.
const CommonHead& currentCommonHead() {
    thread_local std::int64_t cachedSecond = -1;
    thread_local CommonHead cached;
    const auto now = std::chrono::system_clock::now();
    const std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (second != cachedSecond) {
        // The text is rebuilt when the second differs in either direction, so a clock set back
        // also gives a fresh date.
        cachedSecond = second;
        const std::string date = rfc822String(Date::dateWithTimeIntervalSince1970(static_cast<double>(second)));
        const std::string_view server = trimmedHeaderValue(TovrinWebServiceResponse::serverHeaderString());
        cached.text.clear();
        cached.text.append("Date: ").append(date).append("\r\nServer: ").append(server).append("\r\n");
        cached.dateLength = date.size();
        cached.serverLength = server.size();
    }
    return cached;
}

// The length test spares other names the case-insensitive comparison, as this runs at every header
// change.
bool isUpgradeName(std::string_view name) { return name.size() == 7 && beast::iequals(name, "Upgrade"); }

// Statuses for which "Content-Length: 0" is left out when there is no body: 1xx and 204 have none
// by definition, and for 304 a zero would misstate the length of the content the client already
// holds.
bool noContentLengthFor(int statusCode) { return (statusCode >= 100 && statusCode <= 199) || statusCode == 204 || statusCode == 304; }

// The word goes under "data", while "status" is derived from the code. envelopeResponse(404,
// "NotFound", "") gives data "NotFound", code 404, status "fail" and an empty message, sent with
// HTTP status 404.
TovrinWebServiceResponse::Pointer envelopeResponse(int statusCode, const char* statusWord, const std::optional<std::string>& message) {
    return TovrinWebServiceResponse::responseWithJSONDictionary(
        TovrinWebServiceResponse::JSONResponseDictionaryWithData(Value(statusWord), statusCode, message), statusCode);
}

}  // namespace

// --- Builders ------------------------------------------------------------------------------------------

TovrinWebServiceResponse::Pointer TovrinWebServiceResponse::responseWithData(Bytes data, int statusCode) {
    // Passing data, even empty, selects the constructor that always writes a Content-Length,
    // whatever the status code.
    return std::make_shared<TovrinWebServiceResponse>(statusCode, std::move(data));
}

TovrinWebServiceResponse::Pointer TovrinWebServiceResponse::responseWithData(Bytes data, std::string_view contentType,
                                                                             int statusCode) {
    auto response = responseWithData(std::move(data), statusCode);
    response->setValue(contentType, "Content-Type");
    return response;
}

TovrinWebServiceResponse::Pointer TovrinWebServiceResponse::responseWithJSONDictionary(const Dictionary& dictionary,
                                                                                       int statusCode) {
    Error error;
    std::optional<Bytes> body;
    // The serializer may report failure through the error or by throwing. Both end with no body
    // and one log entry, and the response then keeps the given status with an empty body.
    try {
        body = JSONSerialization::dataWithJSONObject(Value(dictionary), 0, &error);
    } catch (const std::exception& exception) {
        error = Error("NSCocoaErrorDomain", 3851, exception.what());
    }
    if (!body) {
        // The dictionary is redacted before it is logged, since it may hold secrets.
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Failed to serialize JSON data (error=%@): %@", error, redactedForLog(Value(dictionary)));
    }
    return std::make_shared<TovrinWebServiceResponse>(statusCode, std::move(body));
}

TovrinWebServiceResponse::Pointer TovrinWebServiceResponse::responseWithStatusCode(int statusCode) {
    return std::make_shared<TovrinWebServiceResponse>(statusCode, std::nullopt);
}

TovrinWebServiceResponse::Pointer TovrinWebServiceResponse::responseWithChunkedStream() {
    // The one-argument constructor writes no Content-Length. The other one would add
    // "Content-Length: 0", which contradicts a chunked body.
    auto response = std::make_shared<TovrinWebServiceResponse>(200);
    response->setTransferEncoding("chunked");
    return response;
}

TovrinWebServiceResponse::Pointer TovrinWebServiceResponse::responseWithWebServiceException(
    const TovrinWebServiceException& exception) {
    const int statusCode = static_cast<int>(exception.statusCode());
    return responseWithJSONDictionary(JSONResponseDictionaryWithData(Value(exception.status()), statusCode, exception.message()),
                                      statusCode);
}

TovrinWebServiceResponse::Pointer TovrinWebServiceResponse::notFoundResponseWithMessage(const std::optional<std::string>& message) {
    // An absent message becomes "", so the envelope has a "message" key either way; passing
    // nothing on would drop the key.
    return envelopeResponse(404, "NotFound", message.value_or(""));
}

TovrinWebServiceResponse::Pointer TovrinWebServiceResponse::badParamsResponseWithMessage(const std::optional<std::string>& message) {
    return envelopeResponse(400, "BadParams", message.value_or(""));
}

TovrinWebServiceResponse::Pointer TovrinWebServiceResponse::failureResponseWithMessage(const std::optional<std::string>& message) {
    return envelopeResponse(500, "Failure", message.value_or(""));
}

TovrinWebServiceResponse::Pointer TovrinWebServiceResponse::unsavedResponse(std::string_view what, const std::string& problem, bool applied) {
    return responseWithJSONDictionary(JSONUnsavedDictionary(what, problem, applied), 500);
}

// The problem is given without a final full stop, as the text adds it: "Settings" and "disk full"
// with applied false give "Settings could not be saved: disk full. Nothing was changed." The extra
// "applied" key tells a client the same without reading the message.
Dictionary TovrinWebServiceResponse::JSONUnsavedDictionary(std::string_view what, const std::string& problem, bool applied) {
    const std::string message = std::string(what) + " could not be saved: " + problem +
                                (applied ? ". The change is in effect and is written once the disk allows." : ". Nothing was changed.");
    MutableDictionary envelope = JSONResponseDictionaryWithData(Value("Failure"), 500, message).mutableCopy();
    envelope.setObject(Value(applied), "applied");
    return envelope.copy();
}

TovrinWebServiceResponse::Pointer TovrinWebServiceResponse::unauthorizedResponseWithMessage(
    const std::optional<std::string>& message) {
    return envelopeResponse(401, "Unauthorized", message.value_or("Authentication is required"));
}

// Codes outside 400 to 599 count as success, redirects included: 302 gives "success", 404 "fail"
// and 503 "error".
std::string TovrinWebServiceResponse::JSONResponseStatusStringForStatusCode(std::int64_t statusCode) {
    if (statusCode >= 400 && statusCode <= 499) return "fail";
    if (statusCode >= 500 && statusCode <= 599) return "error";
    return "success";
}

// Nil data and an absent message leave their keys out, while an empty message is kept as "".
// "code" and "status" are present in every envelope.
Dictionary TovrinWebServiceResponse::JSONResponseDictionaryWithData(const Value& data, std::int64_t statusCode,
                                                                    const std::optional<std::string>& message) {
    auto dictionary = MutableDictionary::make();
    if (!data.isNil()) dictionary.setObject(data, "data");
    dictionary.setObject(Value(statusCode), "code");
    dictionary.setObject(Value(JSONResponseStatusStringForStatusCode(statusCode)), "status");
    if (message) dictionary.setObject(Value(*message), "message");
    return dictionary;
}

const std::string& TovrinWebServiceResponse::serverHeaderString() {
    // Made once, at the first call, and kept for the life of the process; a later change of the
    // application's name or version does not show in it.
    static const std::string text = [] {
        TovrinApplication& application = TovrinApplication::shared();
        return stringWithFormat("%@/%@ (%@)", application.applicationNameCleanType(1), application.applicationBuild(),
                                application.applicationVersion());
    }();
    return text;
}

// Frames one block for chunked transfer coding: the size in hexadecimal, the bytes, then CR LF. 26
// bytes become "1A\r\n", the data and "\r\n", 32 bytes in all. Empty data gives "0\r\n\r\n", which
// ends the stream.
Bytes TovrinWebServiceResponse::chunkedData(std::span<const std::uint8_t> data) {
    char length[24];
    const int printed = std::snprintf(length, sizeof length, "%lX\r\n", static_cast<unsigned long>(data.size()));
    Bytes chunk;
    chunk.reserve(static_cast<std::size_t>(printed) + data.size() + 2);
    chunk.insert(chunk.end(), length, length + printed);
    chunk.insert(chunk.end(), data.begin(), data.end());
    chunk.push_back('\r');
    chunk.push_back('\n');
    return chunk;
}

// --- Head and body -------------------------------------------------------------------------------------

TovrinWebServiceResponse::TovrinWebServiceResponse(int statusCode) : statusCode_(statusCode) {
    // A status line has three digits.
    if (static_cast<unsigned>(statusCode) > 999) throw std::invalid_argument("invalid status-code");
    // "Date" and "Server", in one piece.
    const CommonHead& common = currentCommonHead();
    // Grown without zeroing: every byte is copied over at once.
    headLines_.resize(common.text.size(), boost::container::default_init);
    std::memcpy(headLines_.data(), common.text.data(), common.text.size());
    // These offsets must match the text made by currentCommonHead: "Date" has 4 letters and starts
    // at 0, "Server" has 6 and starts where the Date line ends. With a 29-character date, that is
    // 4 + 2 + 29 + 2 = 37.
    headFields_.push_back(HeadField{0, 4, common.dateLength});
    headFields_.push_back(HeadField{headFields_.back().end(), 6, common.serverLength});
}

TovrinWebServiceResponse::TovrinWebServiceResponse(int statusCode, std::optional<Bytes> data)
    : TovrinWebServiceResponse(statusCode) {
    if (data) {
        char length[24];
        const char* const end = std::to_chars(length, length + sizeof length, data->size()).ptr;
        // Appended directly, without a search for an older line, because a new head holds only
        // Date and Server. No lock is needed either, as no other thread can know the response yet.
        // The length is taken before the data is moved away below.
        appendHeaderLocked("Content-Length", std::string_view(length, static_cast<std::size_t>(end - length)));
        body_ = std::move(data);
    } else if (!noContentLengthFor(statusCode)) {
        appendHeaderLocked("Content-Length", "0");
    }
}

TovrinWebServiceResponse::~TovrinWebServiceResponse() = default;

// Drops the body but leaves Content-Length as it was, so the head still tells the body's size, as
// the answer to a HEAD request does.
void TovrinWebServiceResponse::omitBody() {
    std::lock_guard lock(headMutex_);
    body_.reset();
}

std::optional<std::string> TovrinWebServiceResponse::headerValue(std::string_view name) const {
    std::lock_guard lock(headMutex_);
    const std::optional<std::string_view> value = headerValueLocked(name);
    // Copied while the lock is held, because the view points into headLines_, which another thread
    // may change afterwards.
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

// The caller holds headMutex_, and the view is good only until the next header change. The 2 added
// to the name's length skips the colon and the space.
std::optional<std::string_view> TovrinWebServiceResponse::headerValueLocked(std::string_view name) const {
    for (const HeadField& field : headFields_) {
        if (beast::iequals(headText().substr(field.begin, field.nameLength), name)) {
            return headText().substr(field.begin + field.nameLength + 2, field.valueLength);
        }
    }
    return std::nullopt;
}

void TovrinWebServiceResponse::setValue(std::string_view value, std::string_view name) {
    if (name.empty()) return;
    std::lock_guard lock(headMutex_);
    setValueLocked(value, name);
}

void TovrinWebServiceResponse::setValues(std::initializer_list<std::pair<std::string_view, std::string_view>> headers) {
    // One lock for the whole list, so a reader or data() sees either none or all of the headers of
    // a completed call.
    std::lock_guard lock(headMutex_);
    for (const auto& [name, value] : headers) setValueLocked(value, name);
}

// As Beast's fields: lengths a line cannot hold are refused, and the header replaces every one of
// its name (in any case) at the end.
void TovrinWebServiceResponse::setValueLocked(std::string_view value, std::string_view name) {
    constexpr std::size_t kLongestPart = 65535 - 2;
    // Both lengths are checked before the old header is removed, so a refused value leaves the
    // head as it was. The value is measured before its outer blanks are trimmed.
    if (name.size() > kLongestPart) throw std::length_error("field name too large");
    if (value.size() > kLongestPart) throw std::length_error("field value too large");
    removeHeaderLocked(name);
    appendHeaderLocked(name, trimmedHeaderValue(value));
    // Judged again after the append: the removal above has already judged the head without its
    // Upgrade line.
    if (isUpgradeName(name)) webSocketHead_ = isWebSocketLocked();
}

// Adds a line at the end without looking for one of the same name; the caller makes sure there is
// none and holds headMutex_, except in the constructor. The resize leaves the new bytes unset, so
// the copies below must fill all of them up to field.end().
void TovrinWebServiceResponse::appendHeaderLocked(std::string_view name, std::string_view value) {
    const HeadField field{headLines_.size(), name.size(), value.size()};
    headFields_.push_back(field);
    // One growth (without zeroing) and plain copies rather than four appends.
    headLines_.resize(field.end(), boost::container::default_init);
    char* out = headLines_.data() + field.begin;
    if (!name.empty()) std::memcpy(out, name.data(), name.size());
    out += name.size();
    *out++ = ':';
    *out++ = ' ';
    if (!value.empty()) std::memcpy(out, value.data(), value.size());
    out += value.size();
    *out++ = '\r';
    *out = '\n';
}

void TovrinWebServiceResponse::removeHeader(std::string_view name) {
    std::lock_guard lock(headMutex_);
    removeHeaderLocked(name);
}

void TovrinWebServiceResponse::removeHeaderLocked(std::string_view name) {
    for (std::size_t index = 0; index < headFields_.size();) {
        const HeadField field = headFields_[index];
        if (field.nameLength != name.size() || !beast::iequals(headText().substr(field.begin, field.nameLength), name)) {
            ++index;
            continue;
        }
        const std::size_t length = field.end() - field.begin;
        const auto first = headLines_.begin() + static_cast<std::ptrdiff_t>(field.begin);
        headLines_.erase(first, first + static_cast<std::ptrdiff_t>(length));
        headFields_.erase(headFields_.begin() + static_cast<std::ptrdiff_t>(index));
        // The lines behind the removed one have moved forward, so their offsets follow. Removing a
        // 37-byte line at 0 takes the next one from 37 to 0. The index stays put, as the next
        // field now stands at it.
        for (std::size_t later = index; later < headFields_.size(); ++later) headFields_[later].begin -= length;
    }
    if (isUpgradeName(name)) webSocketHead_ = isWebSocketLocked();
}

void TovrinWebServiceResponse::setContentType(std::string value) {
    if (value == contentType_) return;
    contentType_ = std::move(value);
    setValue(contentType_, "Content-Type");
}

void TovrinWebServiceResponse::setContentEncoding(std::string value) {
    if (value == contentEncoding_) return;
    contentEncoding_ = std::move(value);
    setValue(contentEncoding_, "Content-Encoding");
}

// The framing of stream blocks follows the member set here, not the header: a Transfer-Encoding
// given through setValue alone does not make addDataForWriting send chunks.
void TovrinWebServiceResponse::setTransferEncoding(std::string value) {
    if (value == transferEncoding_) return;
    transferEncoding_ = std::move(value);
    setValue(transferEncoding_, "Transfer-Encoding");
}

// The status line, the header lines as kept and the body, in one buffer: a press's answer waits
// for it (Beast's serializer costs several times as much for the same bytes).
Bytes TovrinWebServiceResponse::data() const {
    Bytes bytes;
    appendDataTo(bytes);
    return bytes;
}

// Adds the response behind whatever the buffer already holds, so several can share one buffer.
void TovrinWebServiceResponse::appendDataTo(Bytes& bytes) const {
    std::lock_guard lock(headMutex_);
    // A streamed response sends its head alone here, even if a body is set; its content goes
    // through addDataForWriting.
    const bool streaming = usesChunkedEncoding() || webSocketHead_;
    const std::size_t bodyLength = !streaming && body_ ? body_->size() : 0;
    const beast::string_view reason = http::obsolete_reason(static_cast<http::status>(statusCode_));
    char statusLine[24] = "HTTP/1.1 ";
    // The digits start at 9, right after "HTTP/1.1 ", and the last byte of the array is held back
    // for the space that follows them. 404 gives "HTTP/1.1 404 ", 13 characters.
    char* const statusEnd = std::to_chars(statusLine + 9, statusLine + sizeof statusLine - 1, static_cast<unsigned>(statusCode_)).ptr;
    *statusEnd = ' ';
    const std::string_view status(statusLine, static_cast<std::size_t>(statusEnd + 1 - statusLine));

    const std::size_t start = bytes.size();
    // The sum must equal what the copies below write, as they do not check the bounds. For 200
    // "OK" with 100 bytes of header lines and a 5-byte body it is 13 + 2 + 2 + 100 + 2 + 5 = 124.
    bytes.resize(start + status.size() + reason.size() + 2 + headLines_.size() + 2 + bodyLength);
    std::uint8_t* out = bytes.data() + start;
    // memcpy: std::copy from chars to bytes goes byte by byte.
    const auto put = [&out](std::string_view text) {
        if (text.empty()) return;  // an empty view may carry no pointer, which memcpy must not get
        std::memcpy(out, text.data(), text.size());
        out += text.size();
    };
    put(status);
    put(std::string_view(reason.data(), reason.size()));
    put("\r\n");
    put(headText());
    put("\r\n");
    if (bodyLength > 0) std::memcpy(out, body_->data(), bodyLength);
}

// --- Streaming -----------------------------------------------------------------------------------------

bool TovrinWebServiceResponse::usesChunkedEncoding() const { return beast::iequals(transferEncoding_, "chunked"); }

bool TovrinWebServiceResponse::isWebSocket() const { return webSocketHead_; }

// Needs headMutex_ held. The whole value must be "websocket", in any case, so a list of protocols
// does not count; the status code is not looked at.
bool TovrinWebServiceResponse::isWebSocketLocked() const {
    const std::optional<std::string_view> upgrade = headerValueLocked("Upgrade");
    return upgrade && beast::iequals(*upgrade, "websocket");
}

// Frames the data by the kind of stream: a chunk, a WebSocket packet or the plain bytes. Empty
// data has a meaning only for chunks, where it ends the stream; elsewhere it is logged and
// dropped. The block is made before the lock is taken, so the order of blocks is the order in
// which threads reach the lock.
void TovrinWebServiceResponse::addDataForWriting(std::span<const std::uint8_t> data) {
    Bytes block;
    if (usesChunkedEncoding()) {
        block = chunkedData(data);  // empty data: the last chunk
    } else if (data.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Missing data");
        return;
    } else if (isWebSocket()) {
        block = encodedWebSocketPacketWithTextPayload(data, false);
    } else {
        block.assign(data.begin(), data.end());
    }
    if (block.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Failed to convert data");
        return;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "addDataForWriting: length: %u", static_cast<unsigned>(block.size()));

    // The writer only queues the blocks on its run loop, so handing them over under the lock keeps
    // additions from several threads in order without calling back into this response.
    std::lock_guard lock(streamMutex_);
    dataBlocks_.push_back(std::move(block));
    if (auto writer = dataWriter_.lock()) {
        std::vector<Bytes> blocks;
        // The whole queue is handed over, so blocks that were waiting go ahead of the new one.
        blocks.swap(dataBlocks_);
        writer->writeDataBlocks(std::move(blocks));
    }
}

void TovrinWebServiceResponse::addFramesToBatch(TovrinWebWriteBatch& batch, std::span<const std::span<const std::uint8_t>> messages) {
    {
        std::lock_guard lock(streamMutex_);
        // Only a WebSocket stream with nothing waiting may join the batch, as its frames would
        // otherwise overtake the queued blocks. The batch sends its own frames, so they must stand
        // for the same messages as those passed here.
        if (webSocketWriter_ && dataBlocks_.empty()) {
            if (auto writer = dataWriter_.lock(); writer && batch.add(writer)) return;
        }
    }
    // Reached when the batch did not take the writer. The lock is released by now, because
    // addDataForWriting takes it again for each message.
    for (const std::span<const std::uint8_t> message : messages) addDataForWriting(message);
}

void TovrinWebServiceResponse::setDataWriter(std::weak_ptr<TovrinWebResponseDataWriter> writer) {
    // The head is out: whether it upgraded is settled, and read here once rather than per frame.
    const bool webSocket = isWebSocket();
    std::lock_guard lock(streamMutex_);
    dataWriter_ = std::move(writer);
    // Stays set after the writer has gone, which lets isDataWriterClosed tell a finished stream
    // from one not yet started.
    dataWriterAttached_ = true;
    webSocketWriter_ = webSocket;
    // Blocks added before the head went out follow it now, in order; they would otherwise wait
    // for a later block that may never come.
    if (dataBlocks_.empty()) return;
    if (auto attached = dataWriter_.lock()) {
        std::vector<Bytes> blocks;
        blocks.swap(dataBlocks_);
        attached->writeDataBlocks(std::move(blocks));
    }
}

// Bytes still held here plus those the writer reports. The writer is asked after the lock is
// released, so the two figures are from slightly different moments and the sum is an estimate
// while other threads add data.
std::size_t TovrinWebServiceResponse::queuedLength() const {
    std::size_t waiting = 0;
    std::shared_ptr<TovrinWebResponseDataWriter> writer;
    {
        std::lock_guard lock(streamMutex_);
        for (const Bytes& block : dataBlocks_) waiting += block.size();
        writer = dataWriter_.lock();
    }
    return waiting + (writer ? writer->queuedLength() : 0);
}

bool TovrinWebServiceResponse::isDataWriterOpen() const {
    std::shared_ptr<TovrinWebResponseDataWriter> writer;
    {
        std::lock_guard lock(streamMutex_);
        writer = dataWriter_.lock();
    }
    return writer && writer->isOpen();
}

// Not the opposite of isDataWriterOpen: before a writer is attached both are false. Afterwards
// this is true once the writer has gone or is no longer open.
bool TovrinWebServiceResponse::isDataWriterClosed() const {
    std::shared_ptr<TovrinWebResponseDataWriter> writer;
    {
        std::lock_guard lock(streamMutex_);
        if (!dataWriterAttached_) return false;
        writer = dataWriter_.lock();
    }
    return !writer || !writer->isOpen();
}

// --- Batches -------------------------------------------------------------------------------------------

TovrinWebWriteBatch::TovrinWebWriteBatch(TovrinWebFrames frames, std::size_t expectedWriters)
    : frames_(std::make_shared<const TovrinWebFrames>(std::move(frames))), expectedWriters_(expectedWriters) {}

// False means the writer has no run loop and the caller must send the messages itself. True means
// there is nothing left for the caller to do, either because the writer was noted for post() or
// because it is closing.
bool TovrinWebWriteBatch::add(const std::shared_ptr<TovrinWebResponseDataWriter>& writer) {
    std::shared_ptr<RunLoop> loop = writer->writerLoop();
    if (!loop) return false;
    if (!writer->admitHandOver(frames_->block.size())) return true;  // it closes for its backlog: nothing more goes to it
    // Streams spread over a loop or two: a linear search is shorter than a map.
    auto found = std::find_if(loops_.begin(), loops_.end(), [&](const LoopWriters& entry) { return entry.loop == loop; });
    if (found == loops_.end()) {
        // The iterator is taken anew from insert, as the old one marked the end and the list may
        // have moved. Room is reserved for all expected writers, since they may well share this
        // loop.
        found = loops_.insert(loops_.end(), LoopWriters{std::move(loop), {}});
        found->writers.reserve(expectedWriters_);
    }
    found->writers.push_back(writer);
    return true;
}

// Sends the frames to the noted writers, at once on the current run loop where possible and
// otherwise by a task on the writer's loop.
void TovrinWebWriteBatch::post() {
    for (LoopWriters& entry : loops_) {
        if (entry.loop->isCurrent()) {
            // Takes out the writers that are finished with: those gone and those that wrote at
            // once. Of three writers, one gone, one written and one that returned false, only the
            // last goes on to the task below.
            std::erase_if(entry.writers, [&](const std::weak_ptr<TovrinWebResponseDataWriter>& weak) {
                const auto writer = weak.lock();
                return !writer || writer->writeHandedOverBlockNow(frames_);
            });
            if (entry.writers.empty()) continue;
        }
        // The task holds the frames by shared pointer and owns its list of writers, so it does not
        // depend on the batch still existing. The writers are held weakly, and one that goes away
        // before the task runs is passed over.
        entry.loop->perform([frames = frames_, writers = std::move(entry.writers)] {
            for (const auto& weak : writers) {
                if (auto writer = weak.lock()) writer->writeHandedOverBlock(frames);
            }
        });
    }
    // The lists have been moved into the tasks or used up, so a second post() sends nothing unless
    // writers are added again.
    loops_.clear();
}
