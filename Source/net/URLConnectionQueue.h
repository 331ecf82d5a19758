#pragma once
// URLConnectionQueue: a serial queue of HTTP requests that can be cancelled as a group, found by
// its UUID through URLConnectionQueueManager. Activity URL actions, the configuration's silent URL
// access and the raw URL requests handsets relay through the hub use it.
//
//   auto queue = URLConnectionQueueManager::queueWithUUID(queueUUID);
//   std::optional<std::string> used;
//   int result = queue->addURL("http://10.0.0.7/power?on", 5.0, 1, &used,
//       [](const std::optional<std::string>& connectionUUID, const Bytes& body, const Dictionary& headers,
//          std::uint64_t status, std::uint64_t error, bool* doNotCache) { ... });
//   // result: 0 queued, 1 not queued (bad request text), 2 answered at once from the cache
//
// Order: one request at a time; the next starts only after the previous one's callback returned.
// A queue exists in the manager from its first use until it empties; ask the manager each time.
// cancelConnectionWithUUID / cancelAllConnections: cancelled requests get no callback.
//
// Caching: with cacheResponses on, a request text is first looked up in the response cache and a
// good response (error 0, status 200, 201 or 204, with headers) is stored there unless the
// callback sets *doNotCache.
//
// Relaying: in a handset (TovrinApplication::tovrinWebFrontend) that reaches its hub through
// remote access, requests are not sent here but relayed to the hub as web-service event 11; the
// hub answers with event 12 (rawResultsWithDictionary) and the body is fetched from the hub's
// cache with a FetchURLResponseOperation. Hosts of the forced-local domains are always sent here.
//
// What the queues need from services built elsewhere is behind the seams of
// URLConnectionQueueManager: the response cache (setResponseCache; none until the file cache is
// set, and then caching is off), the relay to the hub (setRelay; remote access installs it)
// and the sender of web-service event 12 (setWebServiceEventSender; the sync object installs it;
// without one the hub logs and drops the result).
//
// Threads: every operation may be called from any thread. The queue's list and map are guarded by
// its lock, the manager's table by the manager's lock; no callback runs while either is held.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/TovrinEventTypes.h"
#include "net/URLConnection.h"
#include "platform/Value.h"

// Stored HTTP responses by request text (the file cache of the hub implements it).
class URLResponseCache {
public:
    virtual ~URLResponseCache() = default;
    // {"response": body, "headers": headers}, or nothing.
    virtual std::optional<Dictionary> cacheItemForURLRequest(const std::string& requestKey) = 0;
    virtual void addURLResponse(const Bytes& body, const Dictionary& headers, const std::string& requestKey) = 0;
};

// How a handset's queue reaches its hub.
class URLConnectionQueueRelay {
public:
    virtual ~URLConnectionQueueRelay() = default;
    virtual bool haveRemoteConnection() = 0;
    virtual void sendEvent(const Dictionary& params, std::int64_t type) = 0;
    // The measured quality of the connection to the hub. A relay that measures nothing reports
    // normal.
    static constexpr std::uint64_t heartbeatQualityNormal = 0;
    static constexpr std::uint64_t heartbeatQualityDegraded = 1;
    virtual std::uint64_t heartbeatQuality() { return heartbeatQualityNormal; }
};

class URLConnectionQueue : public URLConnectionDelegate, public std::enable_shared_from_this<URLConnectionQueue> {
public:
    using CompletionBlock = std::function<void(const std::optional<std::string>& connectionUUID, const Bytes& body,
                                               const Dictionary& headers, std::uint64_t statusCode, std::uint64_t error,
                                               bool* doNotCache)>;
    enum AddResult : int { AddResultQueued = 0, AddResultNotQueued = 1, AddResultFromCache = 2 };

    static constexpr std::int64_t rawURLRequestEvent = TovrinWebServiceEventTypes::webServiceEventRawURLRequest;
    static constexpr std::int64_t rawURLResultEvent = TovrinWebServiceEventTypes::webServiceEventRawURLResult;

    // Nothing for an empty UUID.
    static std::shared_ptr<URLConnectionQueue> initWithUUID(std::string uuid);
    static bool isValidHTTPStatusCode(std::uint64_t statusCode, std::uint64_t urlConnectionError);

    const std::string& uuid() const { return uuid_; }
    bool cacheResponses() const;
    void setCacheResponses(bool cacheResponses);
    bool isRunning() const;
    std::size_t count() const;  // requests waiting or in flight
    std::string description() const;

    int addURL(const std::string& urlString, double timeout, std::uint64_t retries,
               const std::optional<std::string>& connectionUUID, std::optional<std::string>* outConnectionUUID,
               CompletionBlock completionBlock);
    int addURL(const std::string& urlString, double timeout, std::uint64_t retries,
               std::optional<std::string>* outConnectionUUID, CompletionBlock completionBlock);
    void cancelConnectionWithUUID(const std::string& connectionUUID);
    void cancelAllConnections();

    // Hub side of event 11; handset side of event 12.
    void addRawURLWithDictionary(const Dictionary& params);
    void rawResultsWithDictionary(const Dictionary& params);

    std::shared_ptr<URLConnection> urlConnectionForUUID(const std::string& connectionUUID) const;
    std::optional<std::string> uuidForURLConnection(const URLConnection& connection) const;

    // Requests added without a completion callback report here.
    void urlConnectionDidCompleteWithBody(URLConnection& connection, const Bytes& body) override;
    void urlConnectionDidFailWithError(URLConnection& connection, std::uint64_t error, bool willRetry) override;

private:
    struct Entry {
        std::shared_ptr<URLConnection> connection;
        URLConnection::CompletionBlock completion;  // the queue's wrapper; empty for delegate requests
    };
    // What to do about the head once the lock is released.
    struct HeadAction {
        std::shared_ptr<URLConnection> connection;
        std::string connectionUUID;
        bool relay = false;
        bool forcedLocal = false;
    };

    explicit URLConnectionQueue(std::string uuid) : uuid_(std::move(uuid)) {}

    std::optional<std::string> enqueue(const std::shared_ptr<URLConnection>& connection, std::optional<std::string> connectionUUID,
                                       URLConnection::CompletionBlock completion, bool* duplicate);
    std::optional<HeadAction> headActionLocked();
    void performHeadAction(const std::optional<HeadAction>& action);
    void dequeueURLConnection(const URLConnection& connection);
    // Drops the connections; when the head was among them the next one is due, or the queue shuts
    // down once empty.
    std::optional<HeadAction> removeConnectionsLocked(const std::vector<std::string>& uuids);
    void shutDownLocked();
    void completeRequest(URLConnection& connection, const std::string& requestString, const CompletionBlock& completion,
                         const Bytes& body, const Dictionary& headers, std::uint64_t status, std::uint64_t error);

    const std::string uuid_;
    mutable std::mutex lock_;
    std::vector<std::string> urlConnectionUUIDs_;
    std::map<std::string, Entry> urlConnections_;
    bool isRunning_ = false;
    bool cacheResponses_ = false;
};

class URLConnectionQueueManager {
public:
    using WebServiceEventSender = std::function<void(const Dictionary& params, std::int64_t type)>;

    // Domains whose hosts a handset always reaches itself (the TV-listings provider).
    static const std::vector<std::string>& forcedLocalDomains();

    static URLConnectionQueueManager& shared();
    // The registered queue of the UUID, or a new registered one; nothing for an empty UUID.
    static std::shared_ptr<URLConnectionQueue> queueWithUUID(const std::string& uuid);
    // The registered queue of the UUID, if there is one; none is made.
    static std::shared_ptr<URLConnectionQueue> registeredQueueWithUUID(const std::string& uuid);
    static void addURLConnectionQueue(const std::shared_ptr<URLConnectionQueue>& queue);
    static void removeURLConnectionQueue(const URLConnectionQueue& queue);
    static std::size_t queueCount();

    // --- Seams to services built elsewhere ---
    static void setResponseCache(std::shared_ptr<URLResponseCache> cache);
    static std::shared_ptr<URLResponseCache> responseCache();
    // Remote access installs its relay at start-up; without one nothing is relayed.
    static void setRelay(std::shared_ptr<URLConnectionQueueRelay> relay);
    static std::shared_ptr<URLConnectionQueueRelay> relay();
    static void setWebServiceEventSender(WebServiceEventSender sender);
    static WebServiceEventSender webServiceEventSender();

private:
    URLConnectionQueueManager() = default;

    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<URLConnectionQueue>> queues_;
    // queues_.size(), set under the lock with every change: a look-up while none is registered (as
    // between presses) needs no lock.
    std::atomic<std::size_t> registered_{0};
    std::shared_ptr<URLResponseCache> responseCache_;
    std::shared_ptr<URLConnectionQueueRelay> relay_;
    WebServiceEventSender webServiceEventSender_;
};
