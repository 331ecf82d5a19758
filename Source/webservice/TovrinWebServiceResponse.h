#pragma once
// TovrinWebServiceResponse: one HTTP response of the local web service, built by a handler and
// written by the client connection.
//
// Building
//   TovrinWebServiceResponse::responseWithData(bytes)                        200 with a body
//   TovrinWebServiceResponse::responseWithJSONDictionary(dictionary, 201)    compact JSON body
//   TovrinWebServiceResponse::responseWithStatusCode(404)                    empty body
//   TovrinWebServiceResponse::badParamsResponseWithMessage("no uuid")        400, JSON envelope
//   TovrinWebServiceResponse::responseWithChunkedStream()                    200, chunked, no body
//   Every response carries "Date" and "Server"; a body's length goes into "Content-Length" ("0"
//   without a body, none for 1xx, 204 and 304). The JSON envelope is {"data", "code", "status",
//   "message"} with "status" "fail" for 4xx, "error" for 5xx and "success" otherwise.
//
// Streaming
//   A chunked response, or a WebSocket upgrade (101 with "Upgrade: websocket"), goes on after its
//   head: addDataForWriting(bytes) wraps the bytes as one HTTP chunk (empty bytes end the stream)
//   or as one unmasked WebSocket text frame and hands them to the connection, which attaches
//   itself as data writer when it writes the head of a keep-alive response. Blocks added before
//   that wait, in order, and follow the head once the writer is attached. Producers stop once
//   isDataWriterOpen() turns false. Any thread may add, and may read the headers meanwhile.
//   setMaximumQueuedLength(bytes) (before the response is returned) caps what may wait for a slow
//   client: the connection closes the stream, with a log line, rather than queue more (of a
//   WebSocket's batched frames, only those it cannot coalesce count). A producer
//   that waits while queuedLength() (added, not yet taken by the socket) is high goes at the
//   client's pace instead.
//
// Messages to many WebSockets (the event stream's fan-out)
//   TovrinWebWriteBatch batch({block, frames});  // each message encoded once as a frame, one after
//                                                 // another, and where each lies with its kind
//   for (auto& response : streams) response->addFramesToBatch(batch, messages);
//   batch.post();   // one task per run loop writes the encoded frames to its streams
//   A response whose writer is not attached yet, or that still holds blocks, takes the messages
//   through addDataForWriting instead, behind those blocks. A stream that falls behind keeps the
//   frames themselves waiting, by their kinds (TovrinWebServiceConnection).

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "foundation/TovrinEventTypes.h"
#include "platform/Value.h"

class RunLoop;
class TovrinWebServiceException;

// The frames of one push, encoded once for every stream: one block, and where each event's whole
// frame lies in it with the event's kind. Without frames the block is one record.
struct TovrinWebFrames {
    struct Frame {
        std::size_t offset;
        std::size_t length;
        TovrinEventKind kind;
    };
    Bytes block;
    std::vector<Frame> frames;
};

// Implemented by the client connection.
class TovrinWebResponseDataWriter {
public:
    virtual ~TovrinWebResponseDataWriter() = default;
    virtual void writeDataBlocks(std::vector<Bytes> blocks) = 0;
    virtual bool isOpen() const = 0;
    // Bytes handed to it and not yet taken by its socket (any thread).
    virtual std::size_t queuedLength() const { return 0; }
    // For batches: the loop the writer writes on (none: the writer takes no batches); whether
    // `length` more bytes may be handed to it (any thread; false when it closes for its backlog);
    // then, on that loop, the block handed over.
    virtual std::shared_ptr<RunLoop> writerLoop() const { return nullptr; }
    virtual bool admitHandOver(std::size_t) { return false; }
    virtual void writeHandedOverBlock(const std::shared_ptr<const TovrinWebFrames>&) {}
    // On the writer's loop: the handed-over block written at once when nothing handed over before
    // it is still on its way; false: it waits for its turn of the loop.
    virtual bool writeHandedOverBlockNow(const std::shared_ptr<const TovrinWebFrames>&) { return false; }
};

// One block for many writers, posted as one task per run loop; the writers of the poster's own
// loop take it at once.
class TovrinWebWriteBatch {
public:
    // `expectedWriters`: how many writers are about to be added (their list is made that long once).
    explicit TovrinWebWriteBatch(TovrinWebFrames frames, std::size_t expectedWriters = 0);
    TovrinWebWriteBatch(const TovrinWebWriteBatch&) = delete;
    TovrinWebWriteBatch& operator=(const TovrinWebWriteBatch&) = delete;
    const Bytes& block() const { return frames_->block; }
    // False when the writer takes no batches (the caller writes to it otherwise).
    bool add(const std::shared_ptr<TovrinWebResponseDataWriter>& writer);
    void post();

private:
    struct LoopWriters {
        std::shared_ptr<RunLoop> loop;
        std::vector<std::weak_ptr<TovrinWebResponseDataWriter>> writers;
    };
    std::shared_ptr<const TovrinWebFrames> frames_;
    std::size_t expectedWriters_;
    std::vector<LoopWriters> loops_;
};

class TovrinWebServiceResponse {
public:
    using Pointer = std::shared_ptr<TovrinWebServiceResponse>;

    // --- Builders ---
    static Pointer responseWithData(Bytes data, int statusCode = 200);
    // "Content-Type" set as a header; contentType() stays empty.
    static Pointer responseWithData(Bytes data, std::string_view contentType, int statusCode);
    static Pointer responseWithJSONDictionary(const Dictionary& dictionary, int statusCode = 200);
    static Pointer responseWithStatusCode(int statusCode);
    static Pointer responseWithChunkedStream();
    static Pointer responseWithWebServiceException(const TovrinWebServiceException& exception);
    static Pointer notFoundResponseWithMessage(const std::optional<std::string>& message);
    static Pointer badParamsResponseWithMessage(const std::optional<std::string>& message);
    static Pointer failureResponseWithMessage(const std::optional<std::string>& message);
    static Pointer unauthorizedResponseWithMessage(const std::optional<std::string>& message);
    // The answer to a change whose save failed (a full or read-only disk, a folder the hub may not
    // write), the same on every route: 500 and the "Failure" envelope, its message "<what> could
    // not be saved: <problem>." and what became of the change, with "applied": true when it is in
    // effect (it is then written by itself once the disk allows), false when nothing changed.
    // JSONUnsavedDictionary is that envelope, for the answers of the sync stream.
    static Pointer unsavedResponse(std::string_view what, const std::string& problem, bool applied);
    static Dictionary JSONUnsavedDictionary(std::string_view what, const std::string& problem, bool applied);

    static std::string JSONResponseStatusStringForStatusCode(std::int64_t statusCode);
    static Dictionary JSONResponseDictionaryWithData(const Value& data, std::int64_t statusCode,
                                                     const std::optional<std::string>& message);
    // "TovrinAgent/<build> (<version>)", made once.
    static const std::string& serverHeaderString();
    // One HTTP/1.1 chunk: the length in upper-case hexadecimal, CR LF, the bytes, CR LF; empty
    // bytes give the last chunk "0\r\n\r\n".
    static Bytes chunkedData(std::span<const std::uint8_t> data);

    explicit TovrinWebServiceResponse(int statusCode);
    TovrinWebServiceResponse(int statusCode, std::optional<Bytes> data);
    ~TovrinWebServiceResponse();
    TovrinWebServiceResponse(const TovrinWebServiceResponse&) = delete;
    TovrinWebServiceResponse& operator=(const TovrinWebServiceResponse&) = delete;

    // --- Head and body ---
    int statusCode() const { return statusCode_; }
    std::optional<std::string> headerValue(std::string_view name) const;
    // Without a name nothing happens.
    void setValue(std::string_view value, std::string_view name);
    // Several headers as setValue sets them, in order, under one lock: the connection's own, as it
    // writes the head. Each pair is {name, value}; the names are not empty.
    void setValues(std::initializer_list<std::pair<std::string_view, std::string_view>> headers);
    void removeHeader(std::string_view name);
    const std::string& contentType() const { return contentType_; }
    void setContentType(std::string value);
    const std::string& contentEncoding() const { return contentEncoding_; }
    void setContentEncoding(std::string value);
    const std::string& transferEncoding() const { return transferEncoding_; }
    void setTransferEncoding(std::string value);
    const std::optional<Bytes>& bodyData() const { return body_; }
    // The answer to a HEAD: the head stays as it is, its Content-Length included, and no body goes.
    void omitBody();
    // The whole message as sent: status line, header lines, empty line, body (for a streaming
    // response only the head: its body follows through addDataForWriting).
    Bytes data() const;
    // The same bytes added to the end of `bytes` (a writer's kept buffer: nothing allocated per message).
    void appendDataTo(Bytes& bytes) const;

    // --- Streaming ---
    bool usesChunkedEncoding() const;
    bool isWebSocket() const;
    // 0: no cap but the socket's own.
    std::size_t maximumQueuedLength() const { return maximumQueuedLength_; }
    void setMaximumQueuedLength(std::size_t bytes) { maximumQueuedLength_ = bytes; }
    void addDataForWriting(std::span<const std::uint8_t> data);
    std::size_t queuedLength() const;
    // A WebSocket's text messages through the batch's shared frames (see above); `messages` are
    // the frames' payloads, for a response that takes them through addDataForWriting.
    void addFramesToBatch(TovrinWebWriteBatch& batch, std::span<const std::span<const std::uint8_t>> messages);
    void setDataWriter(std::weak_ptr<TovrinWebResponseDataWriter> writer);
    bool isDataWriterOpen() const;
    // True once a writer was attached and is open no more (the peer went): a producer that starts
    // before the head is out keeps going until then.
    bool isDataWriterClosed() const;

private:
    // One header line of headLines_: where it starts, and the lengths of its name and value.
    struct HeadField {
        std::size_t begin;
        std::size_t nameLength;
        std::size_t valueLength;
        std::size_t end() const { return begin + nameLength + valueLength + 4; }
    };

    std::string_view headText() const { return std::string_view(headLines_.data(), headLines_.size()); }
    std::optional<std::string_view> headerValueLocked(std::string_view name) const;
    bool isWebSocketLocked() const;
    void setValueLocked(std::string_view value, std::string_view name);
    void appendHeaderLocked(std::string_view name, std::string_view value);
    void removeHeaderLocked(std::string_view name);

    int statusCode_;
    // The connection sets its headers while producers on other threads ask whether the response
    // is a WebSocket: the head is read and changed under this lock, never held with streamMutex_.
    mutable std::mutex headMutex_;
    // Whether "Upgrade: websocket" is among the headers, kept as they change: asked for each
    // block a producer adds and several times as the head is written.
    std::atomic<bool> webSocketHead_{false};
    // The header lines as they go out ("Name: value" CR LF each, in the order set; setting a
    // header again moves it to the end, as Beast's fields do): a press's answer is written from
    // them without a field container to walk or a node to allocate per header.
    // Kept in the response itself: a press's answer (about 190 bytes of lines) allocates none.
    boost::container::small_vector<char, 224> headLines_;
    boost::container::small_vector<HeadField, 8> headFields_;  // a press's answer has six: none allocated
    std::optional<Bytes> body_;
    std::string contentType_;
    std::string contentEncoding_;
    std::string transferEncoding_;
    std::size_t maximumQueuedLength_ = 0;  // set before the response is handed to its connection

    mutable std::mutex streamMutex_;  // guards dataBlocks_, dataWriter_ and webSocketWriter_
    std::vector<Bytes> dataBlocks_;
    std::weak_ptr<TovrinWebResponseDataWriter> dataWriter_;
    bool dataWriterAttached_ = false;
    bool webSocketWriter_ = false;  // the writer was attached after a WebSocket head
};
