#include "webservice/TovrinWebServiceResponse.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/vector_body.hpp>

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

using Message = http::response<http::vector_body<std::uint8_t>>;

// The "Date" text changes once a second; each thread keeps the last one it made.
std::string currentDateHeader() {
    thread_local std::int64_t cachedSecond = -1;
    thread_local std::string cachedText;
    const auto now = std::chrono::system_clock::now();
    const std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (second != cachedSecond) {
        cachedSecond = second;
        cachedText = rfc822String(Date::dateWithTimeIntervalSince1970(static_cast<double>(second)));
    }
    return cachedText;
}

bool noContentLengthFor(int statusCode) { return (statusCode >= 100 && statusCode <= 199) || statusCode == 204 || statusCode == 304; }

TovrinWebServiceResponse::Pointer envelopeResponse(int statusCode, const char* statusWord, const std::optional<std::string>& message) {
    return TovrinWebServiceResponse::responseWithJSONDictionary(
        TovrinWebServiceResponse::JSONResponseDictionaryWithData(Value(statusWord), statusCode, message), statusCode);
}

}  // namespace

struct TovrinWebServiceResponse::Head {
    Message message;
};

// --- Builders ------------------------------------------------------------------------------------------

TovrinWebServiceResponse::Pointer TovrinWebServiceResponse::responseWithData(Bytes data, int statusCode) {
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
    try {
        body = JSONSerialization::dataWithJSONObject(Value(dictionary), 0, &error);
    } catch (const std::exception& exception) {
        error = Error("NSCocoaErrorDomain", 3851, exception.what());
    }
    if (!body) {
        TovrinLogMessage(1, TovrinLogContextWeb, "Failed to serialize JSON data (error=%@): %@", error, redactedForLog(Value(dictionary)));
    }
    return std::make_shared<TovrinWebServiceResponse>(statusCode, std::move(body));
}

TovrinWebServiceResponse::Pointer TovrinWebServiceResponse::responseWithStatusCode(int statusCode) {
    return std::make_shared<TovrinWebServiceResponse>(statusCode, std::nullopt);
}

TovrinWebServiceResponse::Pointer TovrinWebServiceResponse::responseWithChunkedStream() {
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
    return envelopeResponse(404, "NotFound", message.value_or(""));
}

TovrinWebServiceResponse::Pointer TovrinWebServiceResponse::badParamsResponseWithMessage(const std::optional<std::string>& message) {
    return envelopeResponse(400, "BadParams", message.value_or(""));
}

TovrinWebServiceResponse::Pointer TovrinWebServiceResponse::failureResponseWithMessage(const std::optional<std::string>& message) {
    return envelopeResponse(500, "Failure", message.value_or(""));
}

TovrinWebServiceResponse::Pointer TovrinWebServiceResponse::unauthorizedResponseWithMessage(
    const std::optional<std::string>& message) {
    return envelopeResponse(401, "Unauthorized", message.value_or("Authentication is required"));
}

std::string TovrinWebServiceResponse::JSONResponseStatusStringForStatusCode(std::int64_t statusCode) {
    if (statusCode >= 400 && statusCode <= 499) return "fail";
    if (statusCode >= 500 && statusCode <= 599) return "error";
    return "success";
}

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
    static const std::string text = [] {
        TovrinApplication& application = TovrinApplication::shared();
        return stringWithFormat("%@/%@ (%@)", application.applicationNameCleanType(1), application.applicationBuild(),
                                application.applicationVersion());
    }();
    return text;
}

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

TovrinWebServiceResponse::TovrinWebServiceResponse(int statusCode) : statusCode_(statusCode), head_(std::make_unique<Head>()) {
    Message& message = head_->message;
    message.result(static_cast<unsigned>(statusCode));
    message.version(11);
    message.set(http::field::date, currentDateHeader());
    message.set(http::field::server, serverHeaderString());
}

TovrinWebServiceResponse::TovrinWebServiceResponse(int statusCode, std::optional<Bytes> data)
    : TovrinWebServiceResponse(statusCode) {
    if (data) {
        head_->message.set(http::field::content_length, std::to_string(data->size()));
        body_ = std::move(data);
    } else if (!noContentLengthFor(statusCode)) {
        head_->message.set(http::field::content_length, "0");
    }
}

TovrinWebServiceResponse::~TovrinWebServiceResponse() = default;

std::optional<std::string> TovrinWebServiceResponse::headerValue(std::string_view name) const {
    std::lock_guard lock(headMutex_);
    return headerValueLocked(name);
}

std::optional<std::string> TovrinWebServiceResponse::headerValueLocked(std::string_view name) const {
    const auto found = head_->message.find(name);
    if (found == head_->message.end()) return std::nullopt;
    return std::string(found->value());
}

void TovrinWebServiceResponse::setValue(std::string_view value, std::string_view name) {
    if (name.empty()) return;
    std::lock_guard lock(headMutex_);
    head_->message.set(name, value);
}

void TovrinWebServiceResponse::removeHeader(std::string_view name) {
    std::lock_guard lock(headMutex_);
    head_->message.erase(name);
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

void TovrinWebServiceResponse::setTransferEncoding(std::string value) {
    if (value == transferEncoding_) return;
    transferEncoding_ = std::move(value);
    setValue(transferEncoding_, "Transfer-Encoding");
}

// Written out directly: a head is a few lines, and a press's answer waits for them (Beast's
// serializer costs several times as much for the same bytes). Measured first, then copied once.
Bytes TovrinWebServiceResponse::data() const {
    std::lock_guard lock(headMutex_);
    const Message& message = head_->message;
    const bool streaming = usesChunkedEncoding() || isWebSocketLocked();
    const std::size_t bodyLength = !streaming && body_ ? body_->size() : 0;
    beast::string_view reason = message.reason();
    if (reason.empty()) reason = http::obsolete_reason(static_cast<http::status>(statusCode_));
    char statusLine[24] = "HTTP/1.1 ";
    statusLine[5] = static_cast<char>('0' + message.version() / 10 % 10);
    statusLine[7] = static_cast<char>('0' + message.version() % 10);
    char* const statusEnd = std::to_chars(statusLine + 9, statusLine + sizeof statusLine - 1, message.result_int()).ptr;
    *statusEnd = ' ';
    const beast::string_view status(statusLine, static_cast<std::size_t>(statusEnd + 1 - statusLine));

    std::size_t length = status.size() + reason.size() + 4 + bodyLength;
    for (const auto& field : message) length += field.name_string().size() + field.value().size() + 4;
    Bytes bytes(length);
    std::uint8_t* out = bytes.data();
    const auto put = [&out](beast::string_view text) { out = std::copy(text.begin(), text.end(), out); };
    put(status);
    put(reason);
    put("\r\n");
    for (const auto& field : message) {
        put(field.name_string());
        put(": ");
        put(field.value());
        put("\r\n");
    }
    put("\r\n");
    if (bodyLength > 0) std::copy(body_->begin(), body_->end(), out);
    return bytes;
}

// --- Streaming -----------------------------------------------------------------------------------------

bool TovrinWebServiceResponse::usesChunkedEncoding() const { return beast::iequals(transferEncoding_, "chunked"); }

bool TovrinWebServiceResponse::isWebSocket() const {
    std::lock_guard lock(headMutex_);
    return isWebSocketLocked();
}

bool TovrinWebServiceResponse::isWebSocketLocked() const {
    const auto found = head_->message.find(http::field::upgrade);
    return found != head_->message.end() && beast::iequals(found->value(), "websocket");
}

void TovrinWebServiceResponse::addDataForWriting(std::span<const std::uint8_t> data) {
    Bytes block;
    if (usesChunkedEncoding()) {
        block = chunkedData(data);  // empty data: the last chunk
    } else if (data.empty()) {
        TovrinLogMessage(1, TovrinLogContextWeb, "Missing data");
        return;
    } else if (isWebSocket()) {
        block = encodedWebSocketPacketWithTextPayload(data, false);
    } else {
        block.assign(data.begin(), data.end());
    }
    if (block.empty()) {
        TovrinLogMessage(1, TovrinLogContextWeb, "Failed to convert data");
        return;
    }
    TovrinLogMessage(5, TovrinLogContextWeb, "addDataForWriting: length: %u", static_cast<unsigned>(block.size()));

    // The writer only queues the blocks on its run loop, so handing them over under the lock keeps
    // additions from several threads in order without calling back into this response.
    std::lock_guard lock(streamMutex_);
    dataBlocks_.push_back(std::move(block));
    if (auto writer = dataWriter_.lock()) {
        std::vector<Bytes> blocks;
        blocks.swap(dataBlocks_);
        writer->writeDataBlocks(std::move(blocks));
    }
}

void TovrinWebServiceResponse::addFrameToBatch(TovrinWebWriteBatch& batch, std::span<const std::uint8_t> message) {
    {
        std::lock_guard lock(streamMutex_);
        if (webSocketWriter_ && dataBlocks_.empty()) {
            if (auto writer = dataWriter_.lock(); writer && batch.add(writer)) return;
        }
    }
    addDataForWriting(message);
}

void TovrinWebServiceResponse::setDataWriter(std::weak_ptr<TovrinWebResponseDataWriter> writer) {
    // The head is out: whether it upgraded is settled, and read here once rather than per frame.
    const bool webSocket = isWebSocket();
    std::lock_guard lock(streamMutex_);
    dataWriter_ = std::move(writer);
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

bool TovrinWebServiceResponse::isDataWriterOpen() const {
    std::shared_ptr<TovrinWebResponseDataWriter> writer;
    {
        std::lock_guard lock(streamMutex_);
        writer = dataWriter_.lock();
    }
    return writer && writer->isOpen();
}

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

TovrinWebWriteBatch::TovrinWebWriteBatch(Bytes block) : block_(std::make_shared<const Bytes>(std::move(block))) {}

bool TovrinWebWriteBatch::add(const std::shared_ptr<TovrinWebResponseDataWriter>& writer) {
    std::shared_ptr<RunLoop> loop = writer->writerLoop();
    if (!loop) return false;
    if (!writer->admitHandOver(block_->size())) return true;  // it closes for its backlog: nothing more goes to it
    // Streams spread over a loop or two: a linear search is shorter than a map.
    auto found = std::find_if(loops_.begin(), loops_.end(), [&](const LoopWriters& entry) { return entry.loop == loop; });
    if (found == loops_.end()) found = loops_.insert(loops_.end(), LoopWriters{std::move(loop), {}});
    found->writers.push_back(writer);
    return true;
}

void TovrinWebWriteBatch::post() {
    for (LoopWriters& entry : loops_) {
        entry.loop->perform([block = block_, writers = std::move(entry.writers)] {
            for (const auto& weak : writers) {
                if (auto writer = weak.lock()) writer->writeHandedOverBlock(*block);
            }
        });
    }
    loops_.clear();
}
