// The local web service that the sync object owns while it runs, and the events of handsets'
// event streams.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "activities/ActivityControllerManager.h"
#include "activities/TriggerController.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "foundation/BlockHelper.h"
#include "foundation/CollectionHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/URLConnectionQueue.h"
#include "platform/DispatchQueue.h"
#include "remoteaccess/TovrinRemoteAccessUtils.h"
#include "sync/TovrinSync.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceConnection.h"
#include "webservice/TovrinWebServiceIdentity.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

// These constants go into the XML of upnpDeviceDescription() as they stand, so they must not
// contain characters such as & or <.
constexpr const char* kManufacturer = "Tovrin";
constexpr const char* kManufacturerURL = "https://www.tovrin.com";
constexpr const char* kIconURL = "https://s3.amazonaws.com/tovrin-assets/upnp/tovrin-120.png";

double secondsSince1970() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The TLS listener, and the port handsets reach it on from outside: the configured external port
// or else the standard one.
void startTLSListener(const std::shared_ptr<TovrinWebService>& service, std::uint16_t sslPort) {
    // The port first: whoever sees the TLS listener also sees where it is reached.
    const auto external = TovrinConfiguration::shared().remoteAccessAgentExternalPort().asInteger();
    // The range is checked before narrowing to 16 bits, where 70000 would become 4464. Values such
    // as 0, -1 or 70000 give the default port.
    service->setExternalSSLPort(external && *external > 0 && *external <= 65535 ? static_cast<std::uint16_t>(*external)
                                                                               : TovrinWebService::defaultSSLPort);
    service->startListeningOnPort(sslPort, true);
}

constexpr double kFirstIdentityRetryDelay = 1.0;
constexpr double kLongestIdentityRetryDelay = 60.0;

// The first start makes the TLS identity before the TLS port opens. When it cannot be written (a
// full or read-only disk) the port stays closed and the identity is tried again, after 1 s and then
// doubling up to a minute, until it can be written or the service stops.
void startTLSListenerWithNewIdentity(std::weak_ptr<TovrinWebService> weak, std::uint16_t sslPort, double retryDelay) {
    TovrinRemoteAccessUtils::generateSSLCertificate([weak, sslPort, retryDelay](const std::optional<std::string>& pem,
                                                                               const std::optional<Error>& error) {
        // Waiting callbacks hold the service weakly, so a stopped one is not kept alive by its
        // retries. From here it is held until the callback ends.
        auto running = weak.lock();
        if (!running) return;  // stopped meanwhile
        if (error || !pem) {
            // An error once; the later attempts of the same run are warnings.
            TovrinLogFailure(retryDelay == kFirstIdentityRetryDelay ? TovrinLogLevelError : TovrinLogLevelWarning, TovrinLogContextWeb,
                             "startWebService: TLS port %d not opened: cannot make the TLS identity %@: %@; trying again in %.0f s",
                             sslPort, TovrinWebServiceIdentity::certificateFile(), error ? error->description : std::string(),
                             retryDelay);
            DispatchQueue::global().asyncAfter(retryDelay, [weak, sslPort, retryDelay] {
                // The waits run 1, 2, 4, 8, 16 and 32 seconds; doubling 32 gives 64, which is cut
                // to 60, and it stays there.
                startTLSListenerWithNewIdentity(weak, sslPort, std::min(retryDelay * 2, kLongestIdentityRetryDelay));
            });
            return;
        }
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "startWebService: writing generated SSL certificate to the config");
        TovrinConfiguration::shared().updateRemoteAccessCertificate(*pem);
        startTLSListener(running, sslPort);
    });
}

}  // namespace

void TovrinSync::startWebService() { startWebServiceOnPorts(TovrinWebService::configuredPort(), TovrinWebService::configuredSSLPort()); }

// Does nothing when a service already exists. The lock is held to the end, so webService() and
// stopWebService() wait until the start is through instead of seeing it half done.
void TovrinSync::startWebServiceOnPorts(std::uint16_t port, std::uint16_t sslPort) {
    std::lock_guard lock(webServiceMutex_);
    if (webService_) return;
    auto service = TovrinWebService::make();
    // The handler captures nothing, so it does not depend on the sync object still being there.
    service->registerMethod("GET", upnpDevicePath,
                            [](const std::shared_ptr<TovrinWebServiceRequest>& request, const std::shared_ptr<TovrinWebServiceInstance>& instance) {
                                return getUPnPDeviceWithRequest(request, instance);
                            });
    // The work is passed to the main queue and may run after the sync object is gone, so the raw
    // this is used only after the weak token has been checked. Event and connection are captured
    // by value because the handler has returned by then.
    service->registerEventHandler([this, alive = std::weak_ptr<int>(webServiceAlive_)](
                                      const std::shared_ptr<TovrinWebServiceInstance>&,
                                      const std::shared_ptr<TovrinWebServiceConnection>& connection, const Value& event) {
        BlockHelper::mainQueueBlock([this, alive, connection, event] {
            // The sync object goes away on the main thread, so this check holds while the event runs.
            if (alive.lock()) receivedEventFromWebService(event, connection);
        });
    });
    // Comes after the registrations, so that the first request already finds its route and its
    // event handler.
    service->startListeningOnPort(port, false);
    webService_ = service;
    const std::weak_ptr<TovrinWebService> weak = service;
    // Both senders hold the service weakly: they do not prolong its life, and events sent after it
    // is gone are dropped.
    setWebServiceEventHandler([weak](std::span<const TovrinEvent> events) {
        if (auto running = weak.lock()) running->sendEvents(events);
    });
    URLConnectionQueueManager::setWebServiceEventSender([weak](const Dictionary& params, std::int64_t type) {
        if (auto running = weak.lock()) running->sendEvent(params, type);
    });

    // Without the web backend only the plain port is opened.
    if (!TovrinApplication::shared().tovrinWebBackend()) return;
    // An existing identity opens the TLS port before this function returns. A missing one is made
    // first, so the port may open later, from the callback.
    if (TovrinWebServiceIdentity::certificatePEM()) {
        startTLSListener(service, sslPort);
        return;
    }
    startTLSListenerWithNewIdentity(service, sslPort, kFirstIdentityRetryDelay);
}

// The service is taken out under the lock and shut down after it, so that code running meanwhile
// can call webService() without waiting and gets null. A second call finds nothing and returns.
void TovrinSync::stopWebService() {
    std::shared_ptr<TovrinWebService> service;
    {
        std::lock_guard lock(webServiceMutex_);
        service.swap(webService_);
    }
    if (!service) return;
    // The event sources are detached first, so no new events are handed to a service that is
    // shutting down.
    setWebServiceEventHandler(nullptr);
    URLConnectionQueueManager::setWebServiceEventSender(nullptr);
    service->unregisterEventHandler();
    service->stopListening();
    // Cleared directly, because the event handler that leads to a recount has just been removed.
    TriggerController::setWebServiceConnectionActive(false);
}

// The copy keeps the service alive for the caller even if stopWebService() runs meanwhile. Null
// means not running.
std::shared_ptr<TovrinWebService> TovrinSync::webService() const {
    std::lock_guard lock(webServiceMutex_);
    return webService_;
}

std::size_t TovrinSync::countOfActiveWebServiceConnections() const {
    const auto service = webService();
    return service ? service->countOfActiveClientConnections() : 0;
}

std::optional<std::string> TovrinSync::webServiceExternalURL() const {
    const auto service = webService();
    return service ? service->externalURL() : std::nullopt;
}

// Recounts the open connections over all instances; with no service the count stays 0 and the flag
// is cleared. It must not be called with webServiceMutex_ held, since webService() takes that
// lock.
void TovrinSync::updateWebServiceConnectionActive() const {
    // Counted from the service rather than from events: a connect and a disconnect can be handled
    // in either order, on different threads. Counting and setting under one lock means the last
    // recount, which follows the last change to the count, also sets the flag last.
    static std::mutex recountLock;
    std::lock_guard lock(recountLock);
    std::size_t open = 0;
    if (const auto service = webService()) {
        for (const auto& instance : service->instances()) open += instance->countOfActiveClientConnections();
    }
    TriggerController::setWebServiceConnectionActive(open > 0);
}

// False without a service, a connection or a request. Both the finished WebSocket handshake and
// the login check of the API are needed.
bool TovrinSync::isAuthenticatedConnection(const std::shared_ptr<TovrinWebServiceConnection>& connection) const {
    const auto service = webService();
    if (!service || !connection) return false;
    const auto request = connection->request();
    // Only the event stream upgrades a connection, and only after checking its login.
    return request && request->completedWebSocketHandshake() && service->api().isRequestAuthenticated(request);
}

// Handles one event in two stages. Connects, disconnects, subscriptions and heartbeats are
// finished inside the switch; raw commands, raw URL requests and Wake-on-LAN go on to the login
// check below it. An event that is not a dictionary is ignored, and a missing type reads as 0.
void TovrinSync::receivedEventFromWebService(const Value& event, const std::shared_ptr<TovrinWebServiceConnection>& connection) {
    const auto dictionary = event.asDictionary();
    if (!dictionary) return;
    const std::int64_t type = dictionary->objectForKey("type").asInteger().value_or(0);
    std::optional<Dictionary> params;
    // Stays "no params" when the string is missing or empty; a failed decoding can put its own
    // reason here for the warning below.
    std::string unreadable = "no params";
    if (const auto archived = dictionary->stringForKey("params"); archived && !archived->empty()) {
        params = dictionaryWithArchivedString(*archived, &unreadable);
    }

    switch (type) {
        case webServiceEventClientConnected:
            updateWebServiceConnectionActive();
            return;
        case webServiceEventClientDisconnected:
            // Uses the same connection id under which a subscription was added, so what this
            // connection subscribed to goes with it.
            if (connection) ActivityControllerManager::shared().removeActivityControllerForConnection(connection->uuid());
            updateWebServiceConnectionActive();
            return;
        case webServiceEventSubscribeActivity: {
            // A handset's mistake: said at warning, with what was wrong, and nothing subscribed.
            const auto activity = params ? params->stringForKey("activity_uuid") : std::nullopt;
            // The order of the checks matters for the log: activity is also empty when params is,
            // so unreadable params must be reported before a missing "activity_uuid".
            if (!connection) {
                TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextSync, "TovrinSync: activity subscription (10) without a connection dropped");
            } else if (!params) {
                TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextSync, "TovrinSync: activity subscription (10) dropped: its params are unreadable (%@)",
                                 unreadable);
            } else if (!activity) {
                TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextSync, "TovrinSync: activity subscription (10) dropped: its params have no \"activity_uuid\" text");
            } else {
                ActivityControllerManager::shared().addActivityControllerForActivity(*activity, connection->uuid());
            }
            return;
        }
        case webServiceEventHeartbeat: {
            const auto clientTime = params ? params->stringForKey("client_time") : std::nullopt;
            // Gives the client's own time back as it was sent, or "" when there was none. The
            // server time is text with six decimals, as std::to_string writes it: 12.5 becomes
            // "12.500000".
            sendWebServiceEvent(Dictionary::make({{"client_time", clientTime.value_or("")},
                                                  {"server_time", std::to_string(secondsSince1970())}}),
                                webServiceEventHeartbeatResponse);
            return;
        }
        case webServiceEventRawCommand:
        case webServiceEventRawURLRequest:
        case webServiceEventWakeOnLAN:
            break;
        // Unknown types end here without a log entry and never reach the login check.
        default:
            return;
    }

    // What remains acts on devices or the network: only for a handset that logged in.
    if (!isAuthenticatedConnection(connection)) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "receivedEventFromWebService: event %ld from an unauthenticated connection ignored", type);
        return;
    }
    if (!params) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "receivedEventFromWebService: event %ld without params ignored", type);
        return;
    }
    if (type == webServiceEventWakeOnLAN) {
        const auto address = params->stringForKey("ip_address");
        const auto mac = params->stringForKey("mac_address");
        // Both addresses are needed; with either missing the event is dropped without a log entry.
        if (address && mac) CommandController::sendWOL(*address, *mac);
        return;
    }
    if (type == webServiceEventRawURLRequest) {
        const auto queueUUID = params->stringForKey("queue_uuid");
        if (!queueUUID) return;
        // The event can only add to a queue that already exists; an unknown id is dropped.
        auto queue = URLConnectionQueueManager::queueWithUUID(*queueUUID);
        if (!queue) return;
        // Only switches caching on: false or a missing key leaves the queue's setting as it was.
        if (params->boolForKey("queue_cache").value_or(false)) queue->setCacheResponses(true);
        queue->addRawURLWithDictionary(*params);
        return;
    }
    // Only a raw command gets this far: the switch lets three types through and two have returned
    // above. A type added to that group needs a branch of its own, or its params would be sent as
    // a raw command.
    CommandController::sendRawCommandWithDictionary(*params);
}

// Fills the name, version and home into a fixed device description. The values are inserted
// without XML escaping, so they must not contain markup characters. Without a home the UDN is just
// "uuid:".
std::string TovrinSync::upnpDeviceDescription() {
    TovrinApplication& application = TovrinApplication::shared();
    const std::string name = TovrinApplication::bundleName;
    const std::string home = TovrinConfiguration::shared().tovrinData().stringForKey("home").value_or("");
    const std::vector<std::string> lines = {
        R"(<?xml version="1.0" encoding="utf-8"?>)",
        R"(<root xmlns="urn:schemas-upnp-org:device-1-0">)",
        "  <specVersion>",
        "    <major>1</major>",
        "    <minor>0</minor>",
        "  </specVersion>",
        "  <device>",
        "    <deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>",
        "    <friendlyName>" + name + "</friendlyName>",
        std::string("    <manufacturer>") + kManufacturer + "</manufacturer>",
        std::string("    <manufacturerURL>") + kManufacturerURL + "</manufacturerURL>",
        "    <modelName>" + name + "</modelName>",
        "    <modelNumber>" + application.applicationVersion() + "</modelNumber>",
        "    <UDN>uuid:" + home + "</UDN>",
        "    <iconList>",
        "      <icon>",
        "        <mimetype>image/png</mimetype>",
        "        <width>120</width>",
        "        <height>120</height>",
        "        <depth>8</depth>",
        std::string("        <url>") + kIconURL + "</url>",
        "      </icon>",
        "    </iconList>",
        "  </device>",
        "</root>",
    };
    std::string body;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Line breaks go between lines only, so the text does not end with one.
        if (i) body += '\n';
        body += lines[i];
    }
    return body;
}

// The request is not looked at: each GET of the path gets the description built afresh, so a
// changed home shows at the next request.
std::shared_ptr<TovrinWebServiceResponse> TovrinSync::getUPnPDeviceWithRequest(const std::shared_ptr<TovrinWebServiceRequest>&,
                                                                               const std::shared_ptr<TovrinWebServiceInstance>&) {
    const std::string body = upnpDeviceDescription();
    return TovrinWebServiceResponse::responseWithData(Bytes(body.begin(), body.end()), "text/xml", 200);
}
