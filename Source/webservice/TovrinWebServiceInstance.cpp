/*
 * Runs one listening port of the web service, from the decision to accept a peer to the answered
 * request. An accepted socket becomes a connection that takes a place in process-wide counts, is
 * kept in a map by socket number and is then scheduled on a run loop. Its requests go to the web
 * service on the current thread, the main queue or a default queue; its WebSocket messages go to a
 * read handler registered for the request, or else as parsed JSON to the service's event handler.
 * The service is held weakly, so after its end events are dropped and requests are answered with
 * 500. Separate mutexes guard the connections, the listener, the read handlers and the certificate
 * text, and calls into connections and handlers are made outside them.
 */
#include "webservice/TovrinWebServiceInstance.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "devices/HeldFollowUps.h"
#include "foundation/BlockHelper.h"
#include "foundation/SecretRedaction.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/TovrinEventTypes.h"
#include "net/SocketHelper.h"
#include "platform/DispatchQueue.h"
#include "platform/JSONSerialization.h"
#include "platform/NotificationCenter.h"
#include "platform/ProcessLimits.h"
#include "platform/RunLoop.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceIdentity.h"

namespace {
// -1: read the configuration; 0 or 1: the value a test set.
std::atomic<int> remoteAccessOverride{-1};
// Read at each accept, so a change affects later connections and does not move those already
// scheduled.
std::atomic<bool> homeConnectionsOnMainLoop{false};

// The connections of every instance in the process, counted as the limits see them.
struct ConnectionCounts {
    // Guards every member below, and the lingering flag of each slot.
    std::mutex mutex;
    std::size_t total = 0;
    std::size_t fromOutside = 0;
    // An entry is erased when its count returns to zero, so the map does not grow with every
    // address ever seen.
    std::map<std::string, std::size_t> perOutsidePeer;
    // Counts home peers as well as outside ones, unlike perOutsidePeer.
    std::map<std::string, std::size_t> lingeringPerPeer;
    std::optional<TovrinWebServiceInstance::ConnectionLimits> limitsForTesting;

    // The caller holds the mutex. Home peers are bounded by the total alone. With limits of 100 in
    // total, 75 from outside and 4 per outside peer, an outside peer holding 3 connections gets a
    // fourth but no fifth, while a home peer is admitted as long as fewer than 100 are open.
    bool admitsLocked(const std::string& peer, bool homeNetwork, const TovrinWebServiceInstance::ConnectionLimits& limits) const {
        if (total >= limits.total) return false;
        if (homeNetwork) return true;
        const auto found = perOutsidePeer.find(peer);
        return fromOutside < limits.fromOutside && (found == perOutsidePeer.end() || found->second < limits.perOutsidePeer);
    }
};

// Never destroyed, so a slot released while the process exits still finds the counts it must
// lower.
ConnectionCounts& connectionCounts() {
    static ConnectionCounts* const counts = new ConnectionCounts();
    return *counts;
}
}  // namespace

// Held by the connection's socket until it has closed, and by the instance while it serves it.
struct TovrinWebServiceInstance::ConnectionSlot {
    std::string peer;
    bool homeNetwork = false;
    bool lingering = false;  // under the connection counts' lock

    ConnectionSlot() = default;
    // The destructor gives the place back, so a copy would give it back twice.
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

    // A place for one more connection, or nothing when a limit is reached.
    static std::shared_ptr<ConnectionSlot> acquire(const std::string& peer, bool homeNetwork) {
        // Fetched before the lock: connectionLimits() takes the same mutex, which is not
        // recursive.
        const ConnectionLimits limits = connectionLimits();
        ConnectionCounts& counts = connectionCounts();
        std::lock_guard lock(counts.mutex);
        // The check and the counting share one lock, so two listeners cannot both take the last
        // place.
        if (!counts.admitsLocked(peer, homeNetwork, limits)) return nullptr;
        ++counts.total;
        if (!homeNetwork) {
            ++counts.fromOutside;
            ++counts.perOutsidePeer[peer];
        }
        auto slot = std::make_shared<ConnectionSlot>();
        slot->peer = peer;
        slot->homeNetwork = homeNetwork;
        return slot;
    }

    // Whether the socket may linger: counted among its peer's lingering sockets, as long as there
    // is room.
    bool startLingering() {
        ConnectionCounts& counts = connectionCounts();
        std::lock_guard lock(counts.mutex);
        // Asking again for the same socket is granted without counting it a second time.
        if (lingering) return true;
        // A peer not seen before starts at zero here. The count is raised only below the maximum,
        // and the destructor lowers it again.
        std::size_t& count = counts.lingeringPerPeer[peer];
        if (count >= maximumLingeringSocketsPerPeer) return false;
        ++count;
        lingering = true;
        return true;
    }

    // Undoes what acquire() and startLingering() counted, once the last holder lets go of the
    // slot.
    ~ConnectionSlot() {
        ConnectionCounts& counts = connectionCounts();
        std::lock_guard lock(counts.mutex);
        // Comes before the return for home peers below, because their sockets may linger too.
        if (lingering) {
            if (const auto found = counts.lingeringPerPeer.find(peer); found != counts.lingeringPerPeer.end() && --found->second == 0) {
                counts.lingeringPerPeer.erase(found);
            }
        }
        --counts.total;
        if (homeNetwork) return;
        --counts.fromOutside;
        if (const auto found = counts.perOutsidePeer.find(peer); found != counts.perOutsidePeer.end() && --found->second == 0) {
            counts.perOutsidePeer.erase(found);
        }
    }
};

TovrinWebServiceInstance::ConnectionLimits TovrinWebServiceInstance::connectionLimits() {
    {
        ConnectionCounts& counts = connectionCounts();
        std::lock_guard lock(counts.mutex);
        // Test limits replace all three values, and the open file limit is then not consulted.
        if (counts.limitsForTesting) return *counts.limitsForTesting;
    }
    const std::uint64_t descriptors = openFileLimit();
    // Keeps a reserve of descriptors for the rest of the process, or half of them when the limit
    // is small. With a reserve of 100, a limit of 1024 gives 924 connections; a limit of 150 is
    // not above 200 and gives 75. The unsigned subtraction can therefore not wrap around.
    const std::uint64_t total = descriptors > 2 * descriptorsKeptForTheHub ? descriptors - descriptorsKeptForTheHub : descriptors / 2;
    const std::size_t capped = static_cast<std::size_t>(std::min<std::uint64_t>(total, SIZE_MAX));
    // At least a quarter of the places stays out of reach of outside peers. Dividing first avoids
    // overflow and rounds down: 924 gives 693, and 10 gives 6.
    return {capped, std::min(maximumConnectionsFromOutside, capped / 4 * 3), maximumConnectionsPerOutsidePeer};
}

// Takes effect at the next admission; connections already counted stay open even above a lowered
// limit.
void TovrinWebServiceInstance::setConnectionLimitsForTesting(std::optional<ConnectionLimits> limits) {
    ConnectionCounts& counts = connectionCounts();
    std::lock_guard lock(counts.mutex);
    counts.limitsForTesting = limits;
}

void TovrinWebServiceInstance::setHomeConnectionsOnMainLoop(bool onMainLoop) { homeConnectionsOnMainLoop = onMainLoop; }

std::shared_ptr<TovrinWebServiceInstance> TovrinWebServiceInstance::instanceWithListenPort(
    const std::shared_ptr<TovrinWebService>& webService, std::uint16_t port, bool useSSL) {
    auto instance = std::make_shared<TovrinWebServiceInstance>(webService, port, useSSL);
    // Started here and not in the constructor: startListening() hands out weak_from_this(), which
    // is empty until a shared_ptr owns the object.
    instance->startListening();
    return instance;
}

TovrinWebServiceInstance::TovrinWebServiceInstance(std::weak_ptr<TovrinWebService> webService, std::uint16_t port, bool useSSL)
    : webService_(std::move(webService)), requestedPort_(port), useSSL_(useSSL) {}

// No shared_ptr owns the object any more at this point, so stopListening() must not use
// shared_from_this().
TovrinWebServiceInstance::~TovrinWebServiceInstance() { stopListening(); }

bool TovrinWebServiceInstance::remoteAccessEnabled() {
    // A value set by a test wins, and then neither the configuration nor its lock is touched.
    if (const int forced = remoteAccessOverride.load(); forced >= 0) return forced == 1;
    TovrinGranule::ScopedConfigLock lock("remoteAccessEnabled");
    const auto remoteAccess = TovrinConfiguration::shared().tovrinData().dictionaryForKey("remoteAccess");
    // A missing section or a missing "enabled" value counts as enabled; only an explicit false
    // turns remote access off.
    if (!remoteAccess) return true;
    return remoteAccess->boolForKey("enabled").value_or(true);
}

void TovrinWebServiceInstance::setRemoteAccessEnabledForTesting(std::optional<bool> enabled) {
    remoteAccessOverride = enabled ? (*enabled ? 1 : 0) : -1;
}

void TovrinWebServiceInstance::startListening() {
    if (useSSL_) {
        Error error;
        // A failure is logged and the port is opened all the same. If a file of the identity is
        // missing, a later accept tries to make the pair again.
        if (!TovrinWebServiceIdentity::ensureIdentity(&error)) {
            TovrinLogFailure(TovrinLogLevelError, TovrinLogContextWeb, "No TLS identity for port %d: %@", requestedPort_, error);
        }
    }
    auto listener = TovrinWebServiceListener::webListenerWithPort(requestedPort_);
    // Set before the listener starts, so that its first accept already finds a delegate. The
    // reference is weak: the listener does not keep the instance alive.
    listener->setDelegate(weak_from_this());
    {
        std::lock_guard lock(listenerMutex_);
        // Stored before the start, because isListening() below looks at listener_. The start
        // itself runs outside the lock.
        listener_ = listener;
    }
    listener->startListening();
    // isListening() also wants a host address, so a listener that runs without one is reported as
    // failed too.
    if (!isListening()) {
        NotificationCenter::defaultCenter().postNotificationName(
            TovrinWebServiceListenFailedNotification, Value(),
            Dictionary::make({{"port", static_cast<std::int64_t>(requestedPort_)}, {"tls", useSSL_}}));
    }
}

void TovrinWebServiceInstance::stopListening() {
    // Connections first, so that their streams finish closing on the listener's loop before its
    // thread ends. Their delegate is cleared first: these closes make no disconnect events.
    std::map<int, HeldConnection> connections;
    {
        std::lock_guard lock(connectionsMutex_);
        // The map is emptied under the lock and the connections are closed outside it, so that
        // closing cannot deadlock with code that needs connectionsMutex_.
        connections.swap(clientSocketConnectionMap_);
    }
    for (auto& [socket, held] : connections) {
        held.connection->setDelegate({});
        held.connection->close();
    }
    // Drops the instance's hold on the slots. A socket that is still closing keeps its own hold
    // and stays counted.
    connections.clear();
    std::shared_ptr<TovrinWebServiceListener> listener;
    {
        std::lock_guard lock(listenerMutex_);
        // Copied and not cleared: listener() keeps returning the stopped listener.
        listener = listener_;
    }
    if (listener) listener->stopListening();
}

bool TovrinWebServiceInstance::isListening() const {
    const auto current = listener();
    return current && current->isListening() && !current->hostAddressString().empty();
}

std::shared_ptr<TovrinWebServiceListener> TovrinWebServiceInstance::listener() const {
    std::lock_guard lock(listenerMutex_);
    return listener_;
}

std::uint16_t TovrinWebServiceInstance::listenPort() const {
    const auto current = listener();
    // The listener's own port goes first, since it can differ from the requested one: a request
    // for port 0 lets the system choose. Until the listener knows its port, the requested one is
    // returned.
    if (current && current->listenPort() != 0) return current->listenPort();
    return requestedPort_;
}

// Covers this instance alone, by its map. A socket that lingers after its connection was removed
// is missing here but still counted towards the process-wide limits.
std::size_t TovrinWebServiceInstance::countOfActiveClientConnections() const {
    std::lock_guard lock(connectionsMutex_);
    return clientSocketConnectionMap_.size();
}

std::string TovrinWebServiceInstance::serverURL() const {
    const auto current = listener();
    const std::string address = current ? current->hostAddressString() : "";
    if (address.empty()) return "";
    return stringWithFormat("%@://%@/", useSSL_ ? "https" : "http", address);
}

std::optional<std::string> TovrinWebServiceInstance::certificate() {
    std::lock_guard lock(certificateMutex_);
    // Only a successful read is kept. After a failure the next call reads the file again, and logs
    // again if that fails.
    if (!certificate_) {
        certificate_ = TovrinWebServiceIdentity::certificatePEM();
        if (!certificate_) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Failed to read the TLS certificate %@", TovrinWebServiceIdentity::certificateFile());
        }
    }
    return certificate_;
}

void TovrinWebServiceInstance::identityRemade() {
    {
        std::lock_guard lock(certificateMutex_);
        // The kept text belongs to the former certificate; the next certificate() call reads the
        // new file.
        certificate_.reset();
    }
    // Handsets learn the new certificate with the configuration, as at the first start.
    BlockHelper::mainQueueBlock([] {
        // The file is read when the block runs, not when it is queued, so the configuration gets
        // the certificate then current. The block captures nothing and may outlive the instance.
        // If the file cannot be read, the configuration stays as it is.
        if (const std::optional<std::string> pem = TovrinWebServiceIdentity::certificatePEM()) {
            TovrinConfiguration::shared().updateRemoteAccessCertificate(*pem);
        }
    });
}

void TovrinWebServiceInstance::registerReadHandler(ReadHandler handler, const RequestPointer& request) {
    if (!request) return;
    std::lock_guard lock(readHandlersMutex_);
    // The key is the request's bare address and does not keep the request alive. The entry has to
    // go before the request does, or a later request at the same address would find this handler.
    // Registering twice for one request keeps the later handler.
    readHandlerMap_[request.get()] = std::move(handler);
}

void TovrinWebServiceInstance::unregisterReadHandlerForRequest(const RequestPointer& request) {
    if (!request) return;
    std::lock_guard lock(readHandlersMutex_);
    readHandlerMap_.erase(request.get());
}

// --- Listener delegate (listener thread) ---------------------------------------------------------------

bool TovrinWebServiceInstance::listenerShouldAcceptConnectionFrom(const std::string& peerAddress, bool local, int) {
    // The configuration is only consulted for a peer that needs it.
    const bool remote = !local && useSSL_ && remoteAccessEnabled();
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb,
                     "listener:shouldAcceptConnectionFrom: %@, host is on local network %@, remote access enabled %@",
                     peerAddress, local ? "yes" : "no", local ? "-" : (remote ? "yes" : "no"));
    // The plain port turns away every peer from outside the local network, whatever the remote
    // access setting.
    if (!local && !remote) return false;
    const ConnectionLimits limits = connectionLimits();
    ConnectionCounts& counts = connectionCounts();
    bool admitted = false;
    {
        std::lock_guard lock(counts.mutex);
        // Only looks and reserves nothing. The place is taken after the accept, in
        // listenerAcceptedConnectionFrom().
        admitted = counts.admitsLocked(peerAddress, local, limits);
    }
    if (!admitted) TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "listener:shouldAcceptConnectionFrom: %@, connection limit reached", peerAddress);
    return admitted;
}

void TovrinWebServiceInstance::listenerAcceptedConnectionFrom(const std::string& peerAddress, bool localNetwork, int socket) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Peer connected from: %@", SocketHelper::peerAddressStringFromSocket(socket).value_or(""));
    // Comes before the connection object is made, so that the identity is in place first. Usually
    // both files exist and this costs two stat calls.
    if (useSSL_ && TovrinWebServiceIdentity::remakeIdentityIfRemoved()) identityRemade();
    auto connection = TovrinWebServiceConnection::webConnectionWithClientSocket(socket, shared_from_this(), localNetwork);
    if (!connection) return;
    // The other port's listener may have taken the last place since the check.
    auto slot = ConnectionSlot::acquire(peerAddress, connection->peerIsConnectedToLocalNetwork());
    if (!slot) {
        // No delegate is set and no map entry exists yet, so this close causes no disconnect event
        // for a client that was never announced.
        connection->close();
        return;
    }
    connection->setDelegate(weak_from_this());
    // The socket may outlive the connection's entry (a lingering close, a TLS close notice): it
    // keeps its place until it has closed.
    connection->holdUntilSocketCloses(slot);
    {
        std::lock_guard lock(connectionsMutex_);
        // Entered before the connection is scheduled, so its callbacks find the entry. Assignment,
        // not insertion, because the system reuses socket numbers: an entry left under the same
        // number is replaced.
        clientSocketConnectionMap_[socket] = HeldConnection{connection, std::move(slot)};
    }
    // Before the connection reads: its first message's event comes after this one.
    postEvent(connection, Value(Dictionary::make({{"type", Value(TovrinWebServiceEventTypes::webServiceEventClientConnected)}})));
    // Must run on the listener's thread, whose run loop is the current one here.
    RunLoop& listenerLoop = *RunLoop::current();
    // The plain port admits only the home network.
    if (homeConnectionsOnMainLoop.load() && (!useSSL_ || connection->peerIsConnectedToLocalNetwork())) {
        connection->scheduleOnRunLoop(RunLoop::main(), &listenerLoop);
    } else {
        connection->scheduleOnRunLoop(listenerLoop);
    }
}

// --- Connection delegate (connection's loop) -----------------------------------------------------------

void TovrinWebServiceInstance::postEvent(const ConnectionPointer& connection, Value event) {
    auto service = webService_.lock();
    // Spares the queue when nobody would receive the event. The handler is looked up again when
    // the block runs, as it may have been changed or removed by then.
    if (!service || !service->eventHandler()) return;
    // The connection is held strongly, so a disconnect event can still name it after it left the
    // map. The instance is held weakly, and the event is dropped when it has gone.
    connection->eventQueue().async([weak = weak_from_this(), connection, event = std::move(event)] {
        auto self = weak.lock();
        if (!self) return;
        auto service = self->webService_.lock();
        if (!service) return;
        if (auto handler = service->eventHandler()) handler(self, connection, event);
    });
}

void TovrinWebServiceInstance::webConnectionDidClose(const ConnectionPointer& connection) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "webConnectionDidClose: %@", connection->peerIdentifierString());
    {
        std::lock_guard lock(connectionsMutex_);
        // Searches for the connection object and not its socket number, which may already belong
        // to a newer connection whose entry must stay.
        for (auto entry = clientSocketConnectionMap_.begin(); entry != clientSocketConnectionMap_.end(); ++entry) {
            if (entry->second.connection == connection) {
                clientSocketConnectionMap_.erase(entry);
                break;
            }
        }
    }
    // Ends the read handler of the connection's request, whose address may be reused later.
    unregisterReadHandlerForRequest(connection->request());
    // Posted once the connection is off the count, so whoever recounts on the event sees it gone.
    postEvent(connection, Value(Dictionary::make({{"type", Value(TovrinWebServiceEventTypes::webServiceEventClientDisconnected)}})));
}

bool TovrinWebServiceInstance::webConnectionMayLinger(const ConnectionPointer& connection) {
    std::shared_ptr<ConnectionSlot> slot;
    {
        std::lock_guard lock(connectionsMutex_);
        // The number alone is not enough: after reuse it would lead to the slot of another
        // connection.
        if (const auto found = clientSocketConnectionMap_.find(connection->socketNumber());
            found != clientSocketConnectionMap_.end() && found->second.connection == connection) {
            // The slot is copied out so that the counts' lock is taken after connectionsMutex_ is
            // released, never inside it.
            slot = found->second.slot;
        }
    }
    // A connection the instance no longer holds is not counted: it must not linger uncounted.
    return slot && slot->startLingering();
}

void TovrinWebServiceInstance::webConnectionDidReceiveRequest(const ConnectionPointer& connection, const RequestPointer& request) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "webConnection:didReceiveRequest: %@ %@", request->method(),
                     request->url() ? redactedURLForLog(request->url()->absoluteString()) : std::string());
    // Either rule is enough to send the request to the main thread.
    const bool onMainThread = TovrinWebServiceAPI::servesOnMainThread(*request) || TovrinWebServiceAPI::servesVoiceOnMainThread(request);
    // A button press goes straight to the thread that runs it: one hop fewer on its way to the
    // device. Read on that thread already (plain connections on the main loop), or served on the
    // connection's loop, it is answered at once, with nothing copied for a hop.
    if (onMainThread ? DispatchQueue::main().isCurrent() : TovrinWebServiceAPI::servesOnConnectionLoop(*request)) {
        runCatchingEscapes("webConnection:didReceiveRequest:",
                           [&] { answerRequest(weak_from_this().lock(), webService_.lock(), connection, request); });
        return;
    }
    // Connection and request are captured by value and live until the answer is written. Instance
    // and service are weak, so a queued request does not keep a stopped service alive.
    auto handle = [weak = weak_from_this(), service = webService_, connection, request] {
        answerRequest(weak.lock(), service.lock(), connection, request);
    };
    if (onMainThread) DispatchQueue::main().async(std::move(handle));
    else BlockHelper::defaultQueueBlock(std::move(handle));
}

// Static, because the instance may be gone when a queued request runs; it is then null. The
// connection must exist, as the answer is written to it.
void TovrinWebServiceInstance::answerRequest(const std::shared_ptr<TovrinWebServiceInstance>& instance,
                                             const std::shared_ptr<TovrinWebService>& webService, const ConnectionPointer& connection,
                                             const RequestPointer& request) {
    // A press's answer leaves right behind its bytes to the device, before the device
    // controller's report and next step.
    const HeldFollowUps followUps;
    std::shared_ptr<TovrinWebServiceResponse> response;
    if (webService) response = webService->handleRequest(request, instance);
    // A request always gets its answer: later ones on the connection wait for it.
    if (!response) response = TovrinWebServiceResponse::responseWithStatusCode(500);
    // The client's value goes back unchanged, also on a 500 answer. A request without the header
    // gets none.
    if (const auto echo = request->headerValueView("X-Tovrin-Echo")) response->setValue(*echo, "X-Tovrin-Echo");
    connection->writeResponse(response, request);
}

TovrinWebServiceRequest::HeadVerdict TovrinWebServiceInstance::webConnectionJudgeHead(const ConnectionPointer&,
                                                                                      const TovrinWebServiceRequest& request) {
    const auto service = webService_.lock();
    // With the service gone there is no API to ask, and the default verdict is returned.
    if (!service) return {};
    return service->api().judgeHead(request);
}

void TovrinWebServiceInstance::webConnectionDidReceiveWebSocketData(const ConnectionPointer& connection, const Bytes& payload,
                                                                    const RequestPointer& request) {
    ReadHandler handler;
    {
        std::lock_guard lock(readHandlersMutex_);
        // The handler is copied and then called outside the lock, so it may unregister itself
        // without a deadlock.
        if (const auto found = readHandlerMap_.find(request.get()); found != readHandlerMap_.end()) handler = found->second;
    }
    if (handler) {
        // A registered handler gets the raw payload on the current thread, and the message makes
        // no event for the service.
        handler(payload, request, connection, shared_from_this());
        return;
    }
    auto service = webService_.lock();
    if (!service || !service->eventHandler()) return;
    // The payload is copied into the block, because the reference may not outlive this call.
    // Parsing is left to the event queue and does not hold up the connection's loop.
    connection->eventQueue().async([weak = weak_from_this(), connection, payload] {
        auto self = weak.lock();
        if (!self) return;
        Error error;
        const Value parsed = JSONSerialization::JSONObjectWithData(payload, 0, &error);
        // A message that does not parse is logged in redacted form and dropped; the connection
        // stays open.
        if (parsed.isNil()) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Failed to deserialize JSON data: %@, %@", redactedPayloadForLog(payload), error);
            return;
        }
        auto webService = self->webService_.lock();
        if (!webService) return;
        if (auto handler = webService->eventHandler()) handler(self, connection, parsed);
    });
}
