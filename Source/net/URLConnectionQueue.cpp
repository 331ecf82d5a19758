/*
 * Runs requests one at a time per queue: the UUID at the front of urlConnectionUUIDs_ is the
 * request in progress, the rest wait. addURL answers from the response cache or builds a
 * connection and enqueues it; completion, final failure or cancellation removes it and starts the
 * next. In a handset with a remote connection the front request goes out as an event, the hub
 * performs it, and the returned result makes the handset fetch the response. State changes happen
 * under the queue's lock, and the resulting HeadAction is carried out after it is released. A
 * queue that empties leaves the manager's registry.
 */
#include "net/URLConnectionQueue.h"

#include <algorithm>

#include "foundation/FetchURLResponseOperation.h"
#include "foundation/StringGenerators.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/HTTPText.h"
#include "net/HTTPTraceMasking.h"
#include "net/HomeNetwork.h"
#include "net/URLConnectionHost.h"

namespace {

// Compares by suffix and ignores case, so an entry "example.com" also covers "API.Example.com". A
// match keeps the request off the relay in performHeadAction().
bool isForcedLocalHost(const std::string& host) {
    const auto& domains = URLConnectionQueueManager::forcedLocalDomains();
    return std::any_of(domains.begin(), domains.end(),
                       [&](const std::string& domain) { return hasSuffixIgnoringASCIICase(host, domain); });
}

// Request strings can be more than a bare URL (a method may come first), so the log lines in this
// code that print one pass it through the head masking.
std::string maskedRequestText(std::string_view requestText) {
    return maskedHTTPHeadText(requestText);
}

}  // namespace

// --- URLConnectionQueue -------------------------------------------------------------------------

std::shared_ptr<URLConnectionQueue> URLConnectionQueue::initWithUUID(std::string uuid) {
    // An empty UUID gives no queue, because the manager's registry and the relay events identify a
    // queue by it. The object is made under a shared_ptr, which weak_from_this() and
    // shared_from_this() below depend on.
    if (uuid.empty()) return nullptr;
    return std::shared_ptr<URLConnectionQueue>(new URLConnectionQueue(std::move(uuid)));
}

// Decides what completeRequest() may cache. The transport must have succeeded and the status be
// 200, 201 or 204; a 206 or a 304, for instance, is delivered to the caller but not stored.
bool URLConnectionQueue::isValidHTTPStatusCode(std::uint64_t statusCode, std::uint64_t urlConnectionError) {
    return urlConnectionError == URLConnectionErrorSuccess && (statusCode == 200 || statusCode == 201 || statusCode == 204);
}

bool URLConnectionQueue::cacheResponses() const {
    std::lock_guard lock(lock_);
    return cacheResponses_;
}

void URLConnectionQueue::setCacheResponses(bool cacheResponses) {
    std::lock_guard lock(lock_);
    cacheResponses_ = cacheResponses;
}

bool URLConnectionQueue::isRunning() const {
    std::lock_guard lock(lock_);
    return isRunning_;
}

std::size_t URLConnectionQueue::count() const {
    std::lock_guard lock(lock_);
    return urlConnectionUUIDs_.size();
}

std::string URLConnectionQueue::description() const {
    return stringWithFormat("<%@: %p: %@>", "URLConnectionQueue", static_cast<const void*>(this), uuid_);
}

// Passes no UUID of its own, so enqueue() generates one.
int URLConnectionQueue::addURL(const std::string& urlString, double timeout, std::uint64_t retries,
                               std::optional<std::string>* outConnectionUUID, CompletionBlock completionBlock) {
    return addURL(urlString, timeout, retries, std::nullopt, outConnectionUUID, std::move(completionBlock));
}

int URLConnectionQueue::addURL(const std::string& urlString, double timeout, std::uint64_t retries,
                               const std::optional<std::string>& connectionUUID,
                               std::optional<std::string>* outConnectionUUID, CompletionBlock completionBlock) {
    // Cleared first, so that a cache hit and each failure below leave the caller without a UUID;
    // only a queued request sets it.
    if (outConnectionUUID) *outConnectionUUID = std::nullopt;

    // On a hit the completion block runs on the calling thread before addURL returns, with no
    // connection UUID and always with status 200. The request never enters the list, so it does
    // not wait for those ahead of it.
    if (cacheResponses()) {
        if (auto cache = URLConnectionQueueManager::responseCache()) {
            // The key is the request string exactly as passed in, the same text completeRequest()
            // stores under. Two spellings of one URL are therefore two entries.
            if (std::optional<Dictionary> item = cache->cacheItemForURLRequest(urlString)) {
                if (completionBlock) {
                    const std::shared_ptr<const Bytes> body = item->dataForKey("response");
                    // The block's signature needs this flag, but its value is not read here: the
                    // response is already in the cache.
                    bool doNotCache = false;
                    completionBlock(std::nullopt, body ? *body : Bytes(), item->dictionaryForKey("headers").value_or(Dictionary::make()),
                                    200, URLConnectionErrorSuccess, &doNotCache);
                }
                return AddResultFromCache;
            }
        }
    }

    std::optional<URLRequest> request =
        URLRequest::mutableURLRequestFromStringRequest(urlString, URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
    if (!request) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "urlConnectionQueue: error: could not create URL request from string %@",
                         maskedRequestText(urlString));
        return AddResultNotQueued;
    }
    // The parsed request decides: its text begins with the method ("POST https://...") as often as not.
    const bool ssl = request->sslEnabled();

    URLConnection::CompletionBlock wrapper;
    std::shared_ptr<URLConnection> connection;
    if (completionBlock) {
        // The queue's entry holds both the connection and this wrapper, so a strong reference back
        // to the queue would form a cycle and keep all of them alive. If the queue is gone when
        // the response arrives, the response is dropped.
        wrapper = [weak = weak_from_this(), urlString, completionBlock](URLConnection& connection, const Bytes& body,
                                                                       const Dictionary& headers, std::uint64_t status,
                                                                       std::uint64_t error, bool willRetry) {
            // A failed attempt that will be repeated must not reach the caller or free the front
            // place; the request stays in progress until its last attempt.
            if (willRetry) return;
            if (auto queue = weak.lock()) queue->completeRequest(connection, urlString, completionBlock, body, headers, status, error);
        };
        connection = URLConnection::initWithRequest(*request, ssl, timeout, retries, wrapper);
    } else {
        // Without a completion block the queue is the connection's delegate, and the two delegate
        // methods further down only advance the queue. Such an entry stores an empty completion.
        connection = URLConnection::initWithRequest(*request, ssl, timeout, retries,
                                                    std::static_pointer_cast<URLConnectionDelegate>(shared_from_this()));
    }
    // Has to come before enqueue(), which sends the request at once when the queue is idle. A null
    // connection is skipped here and reported just below.
    if (connection && ssl && HomeNetwork::isHomeAddressLiteral(request->url()->encodedHost())) {
        // Activity actions and relayed requests name devices by address; their certificates are
        // self-signed. Every host given by name is verified, whatever it resolves to.
        connection->setSslPeerTrust(URLConnection::PeerTrust::Unchecked);
    }
    if (!connection) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "urlConnectionQueue: error: could not create URL connection from string %@",
                         maskedRequestText(urlString));
        return AddResultNotQueued;
    }

    bool duplicate = false;
    // Both the connection and the entry get the wrapper: the connection calls it after a local
    // exchange, rawResultsWithDictionary() calls the entry's copy after a relayed one.
    std::optional<std::string> used = enqueue(connection, connectionUUID, std::move(wrapper), &duplicate);
    if (duplicate) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "urlConnectionQueue: error: connection %@ is already queued", *connectionUUID);
        // The connection registered itself with URLConnectionManager when it was created. Only
        // cancelling takes it out again, so dropping the reference would leave it there to be
        // reported as stale.
        connection->cancel();
        return AddResultNotQueued;
    }
    if (outConnectionUUID) *outConnectionUUID = used;
    return AddResultQueued;
}

// Appends the connection and starts it if the queue was idle. Returns the UUID in use, or nothing
// if that UUID was already taken. The caller must initialise *duplicate, since it is written only
// in that case.
std::optional<std::string> URLConnectionQueue::enqueue(const std::shared_ptr<URLConnection>& connection,
                                                       std::optional<std::string> connectionUUID,
                                                       URLConnection::CompletionBlock completion, bool* duplicate) {
    // An empty UUID counts as none and is replaced by a generated one.
    const std::string uuid = connectionUUID && !connectionUUID->empty() ? *connectionUUID : stringWithUUID();
    std::optional<HeadAction> action;
    {
        std::lock_guard lock(lock_);
        if (auto it = urlConnections_.find(uuid); it != urlConnections_.end()) {
            // The same request twice changes nothing; another request under a UUID in use would
            // leave one of the two stuck in the list.
            *duplicate = it->second.connection != connection;
            return std::nullopt;
        }
        // The list gives the order and the map gives the entry; both must hold the same UUIDs,
        // because headActionLocked() and uuidForURLConnection() look up listed UUIDs with at(),
        // which throws on a missing key.
        urlConnectionUUIDs_.push_back(uuid);
        urlConnections_[uuid] = Entry{connection, std::move(completion)};
        // An idle queue is an empty one, so the entry just added is the front. Otherwise a request
        // is in progress, and its removal will bring this one forward.
        if (!isRunning_) {
            isRunning_ = true;
            action = headActionLocked();
        }
    }
    // Runs without the lock: it calls cacheResponses(), which takes the lock itself, and hands
    // control to the relay or the connection.
    performHeadAction(action);
    return uuid;
}

// Call with lock_ held. The action carries its own reference to the connection and a copy of the
// UUID, so it stays usable if the entry is removed between unlocking and performHeadAction().
std::optional<URLConnectionQueue::HeadAction> URLConnectionQueue::headActionLocked() {
    if (urlConnectionUUIDs_.empty()) return std::nullopt;
    const std::string& uuid = urlConnectionUUIDs_.front();
    const Entry& entry = urlConnections_.at(uuid);
    return HeadAction{entry.connection, uuid, false, isForcedLocalHost(entry.connection->host())};
}

void URLConnectionQueue::performHeadAction(const std::optional<HeadAction>& action) {
    if (!action) return;
    const std::shared_ptr<URLConnectionQueueRelay> relay = URLConnectionQueueManager::relay();
    // Relaying needs all four: this process is not the hub, the host is not forced local, a relay
    // is set, and it has a remote connection. If one fails, the connection sends the request
    // itself.
    if (!URLConnectionHost::current().tovrinWebBackend() && !action->forcedLocal && relay && relay->haveRemoteConnection()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "urlConnectionQueue: sendRequest: remote");
        const URLConnection& connection = *action->connection;
        // The connection is not started on this path. It stays at the front as a placeholder until
        // rawResultsWithDictionary() finds it again by connection_uuid or it is cancelled.
        relay->sendEvent(Dictionary::make({
                             {"url_string", connection.request().absoluteString().value_or("")},
                             {"timeout", connection.timeout()},
                             {"retries", connection.retries()},
                             {"connection_uuid", action->connectionUUID},
                             {"queue_uuid", uuid_},
                             {"queue_cache", cacheResponses()},
                         }),
                         rawURLRequestEvent);
        return;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "urlConnectionQueue: sendRequest: local%@", action->forcedLocal ? " (forced domain)" : "");
    action->connection->sendRequest();
}

// Delivers the final result of a request that has a completion block, after a local or a relayed
// exchange alike. The block runs while the request is still listed, so the next one starts only
// after it returns; if the block cancels this request, the dequeue at the end finds nothing and
// does nothing.
void URLConnectionQueue::completeRequest(URLConnection& connection, const std::string& requestString,
                                         const CompletionBlock& completion, const Bytes& body, const Dictionary& headers,
                                         std::uint64_t status, std::uint64_t error) {
    const std::optional<std::string> uuid = uuidForURLConnection(connection);
    if (!uuid) return;  // cancelled meanwhile
    bool doNotCache = false;
    completion(uuid, body, headers, status, error, &doNotCache);
    // Comes after the block, which can veto storing through doNotCache. Responses without headers
    // are not stored either.
    if (cacheResponses() && !doNotCache && !headers.empty() && isValidHTTPStatusCode(status, error)) {
        if (auto cache = URLConnectionQueueManager::responseCache()) cache->addURLResponse(body, headers, requestString);
    }
    dequeueURLConnection(connection);
}

// Matches by identity and collects each UUID the connection is listed under. A connection that is
// no longer listed changes nothing, so a late callback after a cancellation is harmless to the
// order.
void URLConnectionQueue::dequeueURLConnection(const URLConnection& connection) {
    auto self = shared_from_this();  // shutting down drops the manager's reference
    std::shared_ptr<URLConnection> removed;
    std::optional<HeadAction> action;
    {
        std::lock_guard lock(lock_);
        std::vector<std::string> uuids;
        for (const auto& [uuid, entry] : urlConnections_) {
            if (entry.connection.get() == &connection) {
                uuids.push_back(uuid);
                removed = entry.connection;
            }
        }
        if (!uuids.empty()) action = removeConnectionsLocked(uuids);
    }
    // The next request is started before the finished one is cancelled. Both happen outside the
    // lock, as does cancel() in the other removal paths.
    performHeadAction(action);
    if (removed) removed->cancel();
}

// Call with lock_ held and at least one entry listed, since front() on an empty list is undefined;
// both callers have just found an entry. With A, B, C queued, removing B returns no action because
// A is still in progress, while removing A returns the action for B.
std::optional<URLConnectionQueue::HeadAction> URLConnectionQueue::removeConnectionsLocked(const std::vector<std::string>& uuids) {
    // Must be worked out before the erasures, which change what the front is.
    const bool headRemoved = std::find(uuids.begin(), uuids.end(), urlConnectionUUIDs_.front()) != uuids.end();
    for (const std::string& uuid : uuids) {
        urlConnections_.erase(uuid);
        std::erase(urlConnectionUUIDs_, uuid);
    }
    if (!headRemoved) return std::nullopt;
    if (urlConnectionUUIDs_.empty()) {
        shutDownLocked();
        return std::nullopt;
    }
    return headActionLocked();
}

void URLConnectionQueue::cancelConnectionWithUUID(const std::string& connectionUUID) {
    auto self = shared_from_this();  // shutting down drops the manager's reference
    std::shared_ptr<URLConnection> removed;
    std::optional<HeadAction> action;
    {
        std::lock_guard lock(lock_);
        auto it = urlConnections_.find(connectionUUID);
        // An unknown UUID returns before the removal, which keeps removed non-null for the
        // cancel() at the end.
        if (connectionUUID.empty() || it == urlConnections_.end()) return;
        removed = it->second.connection;
        action = removeConnectionsLocked({connectionUUID});
    }
    performHeadAction(action);
    removed->cancel();
}

// Empties the list and the map together and starts nothing. The queue leaves the registry even if
// it had no requests.
void URLConnectionQueue::cancelAllConnections() {
    auto self = shared_from_this();  // shutting down drops the manager's reference
    std::vector<std::shared_ptr<URLConnection>> removed;
    {
        std::lock_guard lock(lock_);
        // The references are copied out so that the connections outlive the clearing and can be
        // cancelled after the lock is released.
        for (const auto& [uuid, entry] : urlConnections_) removed.push_back(entry.connection);
        urlConnections_.clear();
        urlConnectionUUIDs_.clear();
        shutDownLocked();
    }
    for (const auto& connection : removed) connection->cancel();
}

// Call with lock_ held. This takes the manager's lock inside the queue's, so code holding the
// manager's lock must not take a queue's, or the two could deadlock. The manager may hold the last
// other reference; the self in each caller keeps the queue, and the mutex being held, alive until
// the lock is released.
void URLConnectionQueue::shutDownLocked() {
    isRunning_ = false;
    URLConnectionQueueManager::removeURLConnectionQueue(*this);
}

std::shared_ptr<URLConnection> URLConnectionQueue::urlConnectionForUUID(const std::string& connectionUUID) const {
    std::lock_guard lock(lock_);
    auto it = urlConnections_.find(connectionUUID);
    return it == urlConnections_.end() ? nullptr : it->second.connection;
}

// Also serves as the test for "still queued": completeRequest() treats no result as a cancelled
// request.
std::optional<std::string> URLConnectionQueue::uuidForURLConnection(const URLConnection& connection) const {
    std::lock_guard lock(lock_);
    for (const std::string& uuid : urlConnectionUUIDs_) {
        if (urlConnections_.at(uuid).connection.get() == &connection) return uuid;
    }
    return std::nullopt;
}

// The body is ignored, as a request added without a completion block has nobody to deliver it to.
// What remains is to make way for the next.
void URLConnectionQueue::urlConnectionDidCompleteWithBody(URLConnection& connection, const Bytes&) {
    dequeueURLConnection(connection);
}

// With a retry pending the connection keeps the front place, and the requests behind it go on
// waiting.
void URLConnectionQueue::urlConnectionDidFailWithError(URLConnection& connection, std::uint64_t, bool willRetry) {
    if (!willRetry) dequeueURLConnection(connection);
}

// --- Relayed requests ---------------------------------------------------------------------------

void URLConnectionQueue::addRawURLWithDictionary(const Dictionary& params) {
    // The hub's half of a relayed request; its fields are those performHeadAction() puts in the
    // event. A handset refuses it, as its own queue could relay the request onward again.
    if (!URLConnectionHost::current().tovrinWebBackend()) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextURL, "urlConnectionQueue: addRawURLWithDictionary: only the hub performs relayed requests");
        return;
    }
    const std::string urlString = params.stringForKey("url_string").value_or("");
    const std::string connectionUUID = params.stringForKey("connection_uuid").value_or("");
    const std::optional<double> timeout = params.doubleForKey("timeout");
    const std::optional<std::uint64_t> retries = params.objectForKey("retries").asUnsigned();
    // The numbers are tested for presence, not value: 0 retries is accepted, a missing count is
    // not.
    if (!timeout || !retries || urlString.empty() || connectionUUID.empty()) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextURL, "urlConnectionQueue: ignoring incomplete raw URL request");
        return;
    }
    // Queued under the sender's connection UUID, so the result can name the entry waiting in the
    // handset. The same UUID arriving again while the first is queued is rejected by addURL as a
    // duplicate.
    addURL(urlString, *timeout, *retries, connectionUUID, nullptr,
           [weak = weak_from_this(), queueUUID = uuid_, connectionUUID](const std::optional<std::string>&, const Bytes&,
                                                                      const Dictionary&, std::uint64_t status,
                                                                      std::uint64_t error, bool*) {
               if (!weak.lock()) return;
               // Only the status and the error code travel back. The receiving side gets body and
               // headers through its own fetch in rawResultsWithDictionary().
               const Dictionary result = Dictionary::make({
                   {"queue_uuid", queueUUID},
                   {"connection_uuid", connectionUUID},
                   {"http_status_code", status},
                   {"error_code", error},
               });
               if (auto sender = URLConnectionQueueManager::webServiceEventSender()) {
                   sender(result, rawURLResultEvent);
               } else {
                   TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL,
                                    "urlConnectionQueue: no sender for web-service events; result of %@ dropped", connectionUUID);
               }
           });
}

// The handset's half: takes the hub's status and error for a relayed request, fetches the
// response, and passes all of it to the entry's completion. That is the wrapper made in addURL, so
// completeRequest() then delivers, caches and dequeues as it does for a local exchange.
void URLConnectionQueue::rawResultsWithDictionary(const Dictionary& params) {
    const std::string connectionUUID = params.stringForKey("connection_uuid").value_or("");
    const std::optional<std::uint64_t> status = params.objectForKey("http_status_code").asUnsigned();
    const std::optional<std::uint64_t> error = params.objectForKey("error_code").asUnsigned();
    std::shared_ptr<URLConnection> connection;
    URLConnection::CompletionBlock completion;
    {
        std::lock_guard lock(lock_);
        auto it = urlConnections_.find(connectionUUID);
        // The request may have been cancelled while the hub worked on it; its result is then
        // ignored.
        if (it == urlConnections_.end()) return;
        connection = it->second.connection;
        completion = it->second.completion;
    }
    if (!completion || !status || !error) return;

    const std::string requestText = connection->request().absoluteString().value_or("");
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "urlConnectionQueue: requesting %@", maskedRequestText(requestText));
    auto weak = weak_from_this();
    // Asked again when the fetch ends, since the request can be cancelled meanwhile. Comparing the
    // connection, not just the UUID, also rules out a new request queued under the same UUID. The
    // weak reference keeps the fetch from prolonging the queue's life.
    auto stillQueued = [weak, connectionUUID, connection] {
        auto queue = weak.lock();
        return queue && queue->urlConnectionForUUID(connectionUUID) == connection;
    };
    auto operation = FetchURLResponseOperation::initWithURLRequestString(
        requestText,
        [stillQueued, connection, completion, status, error](const std::string& request, const Bytes& body,
                                                               const Dictionary& headers) {
            if (!stillQueued()) {
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "urlConnectionQueue: response: %@ <cancelled>", maskedRequestText(request));
                return;
            }
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "urlConnectionQueue: response: %@", maskedRequestText(request));
            // The status and error are the hub's, not those of this fetch. Passing false for
            // willRetry marks the result as final, so the wrapper does not hold it back.
            completion(*connection, body, headers, *status, *error, false);
        },
        [stillQueued, connection, completion](const std::string&, const Error& failure) {
            if (!stillQueued()) {
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "urlConnectionQueue: error: %@ <cancelled>", failure);
                return;
            }
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "urlConnectionQueue: error: %@", failure);
            // A failed fetch still has to complete the request, or it would stay at the front and
            // block the queue. UINT64_MAX stands in for a status, and the internal error keeps the
            // result out of the cache.
            completion(*connection, Bytes(), Dictionary::make(), UINT64_MAX, URLConnectionErrorInternal, false);
        });
    if (operation) FetchURLResponseOperationQueue::fetchURLResponse(operation);
}

// --- URLConnectionQueueManager ------------------------------------------------------------------

const std::vector<std::string>& URLConnectionQueueManager::forcedLocalDomains() {
    static const std::vector<std::string> domains = {"rovicorp.com"};
    return domains;
}

URLConnectionQueueManager& URLConnectionQueueManager::shared() {
    static URLConnectionQueueManager* const manager = new URLConnectionQueueManager();  // lives for the whole process
    return *manager;
}

// Finds or creates. The lookup and the creation share one lock, so two threads asking for the same
// new UUID get the same queue.
std::shared_ptr<URLConnectionQueue> URLConnectionQueueManager::queueWithUUID(const std::string& uuid) {
    if (uuid.empty()) return nullptr;
    URLConnectionQueueManager& manager = shared();
    std::lock_guard lock(manager.lock_);
    std::shared_ptr<URLConnectionQueue>& queue = manager.queues_[uuid];
    // registered_ mirrors queues_.size() and must be stored after each insertion or removal,
    // because registeredQueueWithUUID() trusts a zero without taking the lock.
    manager.registered_.store(manager.queues_.size(), std::memory_order_release);
    if (!queue) queue = URLConnectionQueue::initWithUUID(uuid);
    return queue;
}

// Only looks up and never creates. While nothing is registered it returns without touching the
// lock; otherwise the map decides.
std::shared_ptr<URLConnectionQueue> URLConnectionQueueManager::registeredQueueWithUUID(const std::string& uuid) {
    URLConnectionQueueManager& manager = shared();
    if (manager.registered_.load(std::memory_order_acquire) == 0) return nullptr;
    std::lock_guard lock(manager.lock_);
    const auto found = manager.queues_.find(uuid);
    return found == manager.queues_.end() ? nullptr : found->second;
}

void URLConnectionQueueManager::addURLConnectionQueue(const std::shared_ptr<URLConnectionQueue>& queue) {
    if (!queue) return;
    URLConnectionQueueManager& manager = shared();
    std::lock_guard lock(manager.lock_);
    // Replaces a queue already registered under this UUID. The replaced one cannot remove its
    // successor later, because removal compares identity.
    manager.queues_[queue->uuid()] = queue;
    manager.registered_.store(manager.queues_.size(), std::memory_order_release);
}

void URLConnectionQueueManager::removeURLConnectionQueue(const URLConnectionQueue& queue) {
    std::shared_ptr<URLConnectionQueue> removed;  // released after the lock
    URLConnectionQueueManager& manager = shared();
    std::lock_guard lock(manager.lock_);
    auto it = manager.queues_.find(queue.uuid());
    // Only this very queue: a newer one may have taken its UUID since.
    if (it != manager.queues_.end() && it->second.get() == &queue) {
        removed = std::move(it->second);
        manager.queues_.erase(it);
        manager.registered_.store(manager.queues_.size(), std::memory_order_release);
    }
}

std::size_t URLConnectionQueueManager::queueCount() {
    URLConnectionQueueManager& manager = shared();
    std::lock_guard lock(manager.lock_);
    return manager.queues_.size();
}

// Setting null turns caching off for all queues: lookups and stores are skipped when
// responseCache() returns nothing.
void URLConnectionQueueManager::setResponseCache(std::shared_ptr<URLResponseCache> cache) {
    std::lock_guard lock(shared().lock_);
    shared().responseCache_ = std::move(cache);
}

// Returns a counted reference, so a caller can use the cache without the manager's lock and keep
// it through a replacement. relay() works the same way.
std::shared_ptr<URLResponseCache> URLConnectionQueueManager::responseCache() {
    std::lock_guard lock(shared().lock_);
    return shared().responseCache_;
}

// With a null relay, performHeadAction() sends requests locally.
void URLConnectionQueueManager::setRelay(std::shared_ptr<URLConnectionQueueRelay> relay) {
    std::lock_guard lock(shared().lock_);
    shared().relay_ = std::move(relay);
}

std::shared_ptr<URLConnectionQueueRelay> URLConnectionQueueManager::relay() {
    std::lock_guard lock(shared().lock_);
    return shared().relay_;
}

void URLConnectionQueueManager::setWebServiceEventSender(WebServiceEventSender sender) {
    std::lock_guard lock(shared().lock_);
    shared().webServiceEventSender_ = std::move(sender);
}

// Returns a copy, so the sender is called without the manager's lock held. An empty one is
// allowed, and the hub then logs and drops the result.
URLConnectionQueueManager::WebServiceEventSender URLConnectionQueueManager::webServiceEventSender() {
    std::lock_guard lock(shared().lock_);
    return shared().webServiceEventSender_;
}
