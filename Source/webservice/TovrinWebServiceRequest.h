#pragma once
// TovrinWebServiceRequest: one HTTP request received by the local web service, assembled from the
// bytes as they arrive and read by the handlers once complete.
//
// Assembling (the client connection, on its run loop)
//   auto request = TovrinWebServiceRequest::emptyRequestWithConnection(connection);
//   std::size_t used = request->appendData(bytes);   // bytes after the end of this request are
//                                                    // not used: they start the next request
//   if (!request->isOK()) ...answer request->status() and close...
//   if (request->isHeaderComplete()) request->validateRequest();
//   if (!request->expectsAdditionalData()) ...hand it over...
//   Any split of the bytes gives the same request. The body is read by Content-Length for every
//   method, or by chunked transfer coding. Empty lines (CR LF) before the request line are passed
//   over; they count against the head's limit.
//
// Refused requests (status() is no longer 200):
//   400  a malformed request line, header or chunk size; a bad or doubled Content-Length; a
//        Transfer-Encoding other than chunked; no usable URL; HTTP/1.1 without a Host, or any
//        version with two
//   413  a Content-Length above maximumContentLength, or maximumRequestLength bytes or more of one
//        request received (counted as they arrive, never reserved in advance), or a chunk's size
//        line (with its extensions) or a trailer longer than maximumHeaderLength
//   431  a head longer than maximumHeaderLength
//   From a peer outside the home network, the head of a request its connection reads is judged by
//   the gate before any body byte is taken (see HeadVerdict): a refusal (401, 403) is the request's
//   status and answer, and a body over the cap it is given is refused with 413: every byte after
//   the head counts, a chunked body's framing too.
//
// Reading (once complete; one thread at a time)
//   method() "GET" (upper case), url() (absolute: scheme by port, host from "Host"; made on first
//   use), path(), version(),
//   headerValue("content-type") (any case; headerValueView without a copy), bodyData() (bodyView()
//   without a shared copy), jsonDictionary(), queryDictionary(),
//   queryParameter("a"), cookies(), isWebSocketRequest(), shouldKeepConnectionAlive(), acceptGZip(),
//   and the peer: peerAddressString(), isFromLocalNetwork() (by the socket's peer, never a header).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/TovrinMultipartPart.h"
#include "net/URL.h"
#include "net/URLRequest.h"
#include "platform/Value.h"

class TovrinWebServiceConnection;
class TovrinWebServiceResponse;

class TovrinWebServiceRequest {
public:
    static constexpr std::uint64_t maximumRequestLength = 52428800;  // 50 MiB
    static constexpr std::uint64_t maximumContentLength = 52428800;
    static constexpr std::size_t maximumHeaderLength = 65536;

    // Where a connection's requests are made: the memory of one whose last owner has let it go (on
    // any thread) waits here for the connection's next request, which then allocates nothing. A
    // request is too large for malloc's per-thread caches, and a press makes one every time.
    class RecycledMemory;
    static std::shared_ptr<RecycledMemory> makeRecycledMemory();

    // Where a request came from, fixed when its connection was accepted.
    struct Peer {
        std::string address;     // "192.168.1.20"
        std::string identifier;  // "192.168.1.20:51234"
        std::string localAddress;  // the hub's end, "192.168.1.5:47147"
        bool localNetwork = false;
        bool secure = false;  // arrived over TLS

        // Whether the peer is this computer at its primary address, judged when asked: the
        // address may change under a connection, and few requests ask.
        bool isThisHub() const;
    };

    // The gate's word on a head: a refusal to answer at once, or how long the body may be.
    struct HeadVerdict {
        std::shared_ptr<TovrinWebServiceResponse> refusal;
        std::uint64_t maximumBodyLength = maximumContentLength;
    };

    // Made in the connection's memory for requests (see RecycledMemory).
    static std::shared_ptr<TovrinWebServiceRequest> emptyRequestWithConnection(TovrinWebServiceConnection& connection);
    // A request without a connection, from the given peer (tests and internal callers).
    static std::shared_ptr<TovrinWebServiceRequest> emptyRequestWithPeer(Peer peer);
    // A whole request from its bytes; nothing when they do not make one complete, valid request.
    static std::shared_ptr<TovrinWebServiceRequest> requestWithData(std::span<const std::uint8_t> bytes, Peer peer);

    ~TovrinWebServiceRequest();
    TovrinWebServiceRequest(const TovrinWebServiceRequest&) = delete;
    TovrinWebServiceRequest& operator=(const TovrinWebServiceRequest&) = delete;

    // --- Assembling ---
    std::size_t appendData(std::span<const std::uint8_t> bytes);
    bool isHeaderComplete() const;
    void validateRequest();
    bool expectsAdditionalData() const;
    // The client asked for "100 Continue" before sending its body.
    bool expectsContinue() const;
    int status() const { return status_; }
    bool isOK() const { return status_ == 200; }
    // The gate's answer when it refused the head; nothing otherwise (the status alone answers).
    const std::shared_ptr<TovrinWebServiceResponse>& refusal() const { return refusal_; }
    std::uint64_t requestDataLength() const { return requestDataLength_; }
    std::uint64_t headerBytesRead() const { return headerBytesRead_; }
    std::int64_t bodyBytesRead() const { return bodyBytesRead_; }

    // --- The request ---
    const std::string& method() const { return *method_; }
    const std::optional<URL>& url() const;
    // The URL's path as written, "" without a URL.
    const std::string& path() const { return *path_; }
    // The path is a handset's press's (send, refresh or stop commands): it was found to be one of
    // their shared texts once, with the head.
    bool hasPressPath() const { return path_ != &noText_ && path_ != &ownPath_; }
    const std::string& version() const { return *version_; }
    bool isVersionGTE1_1() const;
    // The head's "Host" names a plain IPv4 address ("192.168.1.5:47147"), as handsets write it.
    bool hostIsIPv4Address() const { return hostIsIPv4Address_; }
    std::optional<std::string> headerValue(std::string_view name) const;
    // The same without a copy, valid while the request lives.
    std::optional<std::string_view> headerValueView(std::string_view name) const;
    Dictionary allHeaders() const;
    std::string acceptEncoding() const;
    bool acceptGZip() const;
    bool shouldKeepConnectionAlive() const;
    bool isWebSocketRequest() const { return webSocketRequest_; }
    bool isMultipart();
    const std::optional<std::string>& boundary();

    // --- The body and its views (nothing until complete) ---
    std::shared_ptr<const Bytes> bodyData() const;
    // The body's bytes without a shared copy, valid while the request lives; empty until complete.
    std::span<const std::uint8_t> bodyView() const;
    std::optional<Dictionary> jsonDictionary();
    std::optional<std::vector<TovrinMultipartPart>> multipartArray();
    std::optional<Dictionary> queryDictionary();
    // "" for a name given without value ("b=" or "b"), nothing for an absent name.
    std::optional<std::string> queryParameter(std::string_view name);
    std::vector<HTTPCookie> cookies() const;

    // --- The WebSocket upgrade ---
    bool completedWebSocketHandshake() const { return completedWebSocketHandshake_.load(); }
    void setCompletedWebSocketHandshake(bool done) { completedWebSocketHandshake_ = done; }

    // --- The peer ---
    std::shared_ptr<TovrinWebServiceConnection> connection() const { return connection_.lock(); }
    const Peer& peer() const { return *peer_; }
    const std::string& peerAddressString() const { return peer_->address; }
    const std::string& peerIdentifierString() const { return peer_->identifier; }
    bool isFromLocalNetwork() const { return peer_->localNetwork; }
    bool isFromSelf() const { return peer_->isThisHub(); }

    // The order of this request on its connection (set by the connection).
    std::uint64_t sequenceNumber() const { return sequenceNumber_; }
    void setSequenceNumber(std::uint64_t number) { sequenceNumber_ = number; }

private:
    struct Parser;  // Boost.Beast's request parser
    struct WithParser;  // a request and its parser, made in one allocation

    // The peer is its connection's, shared by all of the connection's requests. The parser is the
    // maker's, and outlives the request.
    TovrinWebServiceRequest(std::shared_ptr<const Peer> peer, Parser& parser);
    static std::shared_ptr<TovrinWebServiceRequest> make(std::shared_ptr<const Peer> peer);

    bool isComplete() const;
    void refuse(int status);
    void headerDidComplete();
    void readHead();
    void admitBody();
    void refuseUnboundedFraming();
    // The count of leading bytes that are empty lines; sets requestLineBegun_.
    std::size_t skipEmptyLines(std::span<const std::uint8_t> input);
    bool headIsWebSocketUpgrade() const;
    // An origin-form target's authority (the head's Host, else the hub's end) and the URL text it makes.
    std::string_view originAuthority() const;
    std::string originURLText(std::string_view authority, std::string_view target) const;
    void setPath(std::string_view path);

    std::weak_ptr<TovrinWebServiceConnection> connection_;
    std::shared_ptr<const Peer> peer_;
    Parser* parser_;
    Bytes pending_;  // bytes the parser has not taken yet (an unfinished head or chunk line)
    int status_ = 200;
    std::shared_ptr<TovrinWebServiceResponse> refusal_;
    bool requestLineBegun_ = false;  // a byte other than an empty line's has come
    bool headerDone_ = false;
    bool webSocketRequest_ = false;  // judged once the head is in: the connection asks several times
    bool validated_ = false;
    static inline const std::string noText_;
    const std::string* method_ = &noText_;  // a shared text for the usual methods, else ownMethod_
    std::string ownMethod_;
    // A plain origin-form target with a plain Host is known to make a URL: its path and query are
    // cut from the target, and the URL is written and parsed only for a reader that asks for it.
    bool hasURL_ = false;
    std::string urlText_;  // the URL's text, when the head's completion needed it already
    const std::string* path_ = &noText_;  // a shared text for the press paths, else ownPath_
    std::string ownPath_;
    std::optional<std::string> query_;
    mutable std::once_flag urlOnce_;
    mutable std::optional<URL> url_;
    const std::string* version_ = &noText_;  // "HTTP/1.1" or "HTTP/1.0", shared
    bool hostIsIPv4Address_ = false;
    std::uint64_t requestDataLength_ = 0;
    std::uint64_t headerBytesRead_ = 0;
    std::int64_t bodyBytesRead_ = -1;
    // Every byte after the head counts against it: the gate's cap for an open path from outside.
    std::uint64_t maximumBodyLength_ = maximumContentLength;
    std::atomic<bool> completedWebSocketHandshake_{false};
    std::uint64_t sequenceNumber_ = 0;

    std::optional<Dictionary> jsonDictionary_;
    std::optional<Dictionary> queryDictionary_;
    bool multipartChecked_ = false;
    bool isMultipart_ = false;
    std::optional<std::string> boundary_;
    std::optional<std::vector<TovrinMultipartPart>> multipartArray_;
    mutable std::shared_ptr<const Bytes> body_;
};
