#pragma once
// DescriptionFetchQueue: the one queue through which the discovery browser fetches what it needs
// over HTTP: device descriptions at SSDP LOCATION URLs, DIAL descriptions, vendor information
// pages, hub manifests and cloud token requests. Requests wait in arrival order and go out one at a
// time; every answer is handled by the type of the request that produced it.
//
// Use (the browser owns one and is its delegate)
//   auto queue = DescriptionFetchQueue::make(browserDelegate);
//   queue->queueURL(location, {}, {}, {}, DescriptionRequestType::Description, senderAddress);
//   An accepted device description reaches delegate.reconcileRecognizedService() with the service
//   record made from it (keys in ServiceRecordKeys.h); answers of the other types change the known
//   services (delegate.knownServices()) in place, report manifests, or post a token notification.
//
// What the queue refuses (a LAN datagram must not steer the hub)
//   - A LOCATION that came with a datagram (senderAddress given) is fetched only when its host is
//     that sender and not the hub itself (loopback, or an address of one of the hub's interfaces,
//     link-local ones included); the check is made again when the request is sent.
//   - A URL without a host is dropped when queued (it could never be sent and would block the queue).
//   - At most maximumQueuedRequests wait; further requests are dropped (one log line per flood).
//   - Every request has its time-out (descriptionTimeout, manifestTimeout for types 10 and 11), and
//     every answer a cap on its body (maximumDescriptionLength, maximumManifestLength).
//   - A Digest-protected device list (type 15) gets maximumDigestAttempts challenges answered;
//     wrong credentials then end the request instead of looping. The digest names the request
//     target (path and query), as servers check it.
//   - Credentials written into a URL ("http://user:pass@host/...") leave the URL: they are sent as
//     an Authorization header (Basic, or Digest for type 15) and never logged.
//
// Threads: the queue belongs to the run loop it was made on (the main run loop in the hub); its
// connections report there. queueURL() may be called from any thread: from another one the request
// is posted to that run loop. Everything else, the delegate's calls included, happens on it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/URLConnection.h"
#include "platform/Value.h"

class RunLoop;

// The request types; the numbers are those the browser's requests always had.
enum class DescriptionRequestType : std::int32_t {
    Description = 0,              // GET of a LOCATION (filtered by the checked URLs)
    TargetedSearchDescription = 1,// GET of a LOCATION answering a targeted search
    DIALDescription = 2,          // GET of a DIAL LOCATION (filtered)
    SCPD = 3,
    SOAPAction = 4,
    SonyActionList = 5,
    SonySystemInformation = 6,
    SonyRemoteCommandList = 7,
    RokuDeviceInfo = 8,           // filtered
    SamsungAPIInfo = 9,           // filtered
    HubManifest = 10,
    NodeListManifest = 11,
    HueRegistration = 12,
    HueState = 13,
    UserDataManifest = 14,
    DigestDeviceList = 15,
    DirecTVLocations = 16,
    DishLinkedReceiver = 17,
    InsteonToken = 18,
    HoneywellToken = 19,
    RingToken = 20,
    OAuthToken = 21,
    TokenRevocation = 22,
};

// One waiting request.
struct URLQueueItem {
    std::string urlString;  // a URL, or a raw request text URLRequest's builder accepts
    DescriptionRequestType requestType = DescriptionRequestType::Description;
    std::optional<std::string> replaceMethod;
    std::optional<Dictionary> replaceHeaders;  // replaces all header fields when set
    std::optional<std::string> replaceBody;    // sent as ISO Latin-1
    Value device;                              // device or service record, or nil
    std::optional<std::string> senderAddress;  // the datagram's sender, for LOCATIONs
    unsigned digestAttempts = 0;               // Digest challenges answered for this request so far
};

// What the queue needs of the browser. Called on the queue's run loop, never under a lock.
class DescriptionFetchQueueDelegate {
public:
    virtual ~DescriptionFetchQueueDelegate() = default;
    // The known service records, in the browser's order (a handle sharing the browser's array);
    // handlers change a record in place or replace it by a changed copy.
    virtual MutableArray knownServices() = 0;
    // A description was accepted: the record made from it (the queue hands it over and forgets it).
    virtual void reconcileRecognizedService(const MutableDictionary& service) = 0;
    // A known service was replaced by a changed copy (DIAL URL, Sony code set, ...).
    virtual void updateService(const MutableDictionary& service) { (void)service; }
    // The answer to a targeted-search LOCATION (type 1): the browser serves every pending search
    // that lists `location` (the URL as it was queued).
    virtual void targetedSearchAnswered(const std::string& location, const Bytes& body) {
        (void)location, (void)body;
    }
    // A targeted-search request queued as `url` left the queue: answered (after
    // targetedSearchAnswered), failed, or found unsendable.
    virtual void targetedSearchFetchEnded(const std::string& url) { (void)url; }
    // A manifest request ended (after the configuration got it, see CloudServiceEntries).
    virtual void receivedNewManifest(const std::string& address, const Value& manifest, const std::string& manifestKey,
                                     const std::optional<std::string>& error) {
        (void)address, (void)manifest, (void)manifestKey, (void)error;
    }
};

class DescriptionFetchQueue : public URLConnectionDelegate, public std::enable_shared_from_this<DescriptionFetchQueue> {
public:
    static constexpr double descriptionTimeout = 10.0;
    static constexpr double manifestTimeout = 60.0;
    static constexpr std::uint64_t maximumDescriptionLength = 512 * 1024;
    static constexpr std::uint64_t maximumManifestLength = 16 * 1024 * 1024;
    static constexpr std::size_t maximumQueuedRequests = 256;
    static constexpr unsigned maximumDigestAttempts = 2;
    static constexpr std::size_t maximumDialServices = 256;  // hosts whose DIAL answer waits for a description

    // Made on the run loop it will belong to; the delegate must outlive the queue.
    static std::shared_ptr<DescriptionFetchQueue> make(DescriptionFetchQueueDelegate& delegate);
    ~DescriptionFetchQueue() override;

    // Queues a request unless a filter drops it (a duplicate waiting, a checked URL for types 0, 2,
    // 8 and 9, no host, a full queue, a LOCATION not at its sender), then sends the next one. True
    // when it was queued (from another thread: when it was posted to the queue's loop); the end of
    // a queued targeted-search request is always reported (targetedSearchFetchEnded).
    bool queueURL(std::string_view url, std::optional<std::string> body, std::optional<std::string> method,
                  Value device, DescriptionRequestType requestType,
                  std::optional<std::string> senderAddress = std::nullopt);
    // A type 3 request for an SCPD location (absolute, or a path on the device in flight).
    void queueSCPDRequest(std::string_view location);
    // A type 4 rendering-control SOAP action on the device in flight.
    void queueSOAPActionWithName(std::string_view actionName);
    // Sends the first waiting request when none is in flight.
    void nextURL();
    // Forgets which descriptions were fetched, so that they are fetched again.
    void checkURLReset();
    // Cancels the request in flight and drops every waiting one.
    void cancelAll();

    // The first known service at the connection's host and port whose "type" is 11.
    std::optional<MutableDictionary> serviceFromURLConnection(const URLConnection& connection);

    // --- Reading (for the browser and tests) ---
    const std::deque<URLQueueItem>& urlQueue() const { return urlQueue_; }
    bool requestInFlight() const { return urlConnection_ != nullptr; }
    std::size_t checkedURLCount() const;
    bool isCheckedURL(const std::string& url) const;
    // DIAL answers no known service matched yet, by host: {"location": body, "dialURL": url}.
    Dictionary dialServices() const { return dialServices_.copy(); }
    // The record being filled for the request in flight (nil when idle).
    const Value& parsedService() const { return parsedService_; }

    // Time-outs are fixed in the hub; tests shorten them.
    void setTimeouts(double description, double manifest);

    // --- URLConnectionDelegate ---
    void urlConnectionDidCompleteWithStatus(URLConnection& connection, std::uint64_t statusCode) override;
    void urlConnectionDidCompleteWithHeaders(URLConnection& connection, const Dictionary& headers) override;
    void urlConnectionDidCompleteWithBody(URLConnection& connection, const Bytes& body) override;
    void urlConnectionDidFailWithError(URLConnection& connection, std::uint64_t error, bool willRetry) override;

private:
    explicit DescriptionFetchQueue(DescriptionFetchQueueDelegate& delegate);

    bool enqueue(URLQueueItem item);
    // The head leaves the queue (sent and ended, or unsendable).
    void popHead();
    bool sendFirst();
    void finishRequest();
    void dispatchBody(const Bytes& body);
    bool parseUPnPXML(const Bytes& body);
    void dialMerge(const Bytes& body);
    void handleRoku(const Bytes& body);
    void handleSamsung(const Bytes& body);
    void handleManifest(const Bytes& body);
    void handleDirecTV(const Bytes& body);
    void handleDish(const Bytes& body);
    void handleToken(const Bytes& body);
    void reportManifest(const std::string& host, const Value& manifest, const std::optional<std::string>& error);
    std::optional<MutableDictionary> firstServiceAtHost(const std::string& host);
    bool isAddressOfThisHub(const std::string& host) const;

    DescriptionFetchQueueDelegate& delegate_;
    RunLoop* runLoop_;
    std::deque<URLQueueItem> urlQueue_;
    std::shared_ptr<URLConnection> urlConnection_;
    DescriptionRequestType urlRequestType_ = DescriptionRequestType::Description;
    std::uint64_t httpStatus_ = 0;
    std::string requestURL_;  // absolute URL of the request in flight, credentials removed
    std::string requestHost_;
    Value parsedService_;
    MutableSet checkedURLs_;
    MutableDictionary dialServices_;
    bool droppingWhileFull_ = false;
    double descriptionTimeout_ = descriptionTimeout;
    double manifestTimeout_ = manifestTimeout;
};
