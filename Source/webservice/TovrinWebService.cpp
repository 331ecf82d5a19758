/*
 * Owns the hub's listeners and, behind them, one API object and one authenticator, each built on
 * first use. Requests, route registrations and events pass straight through to the API object,
 * while a configuration change reaches the authenticator through the notification center. The
 * listener list has its own mutex, and a second one covers the external address and the event
 * callback; the two are not nested here. The service must be held by a shared_ptr, and only make()
 * also subscribes it to configuration changes.
 */
#include "webservice/TovrinWebService.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include <boost/beast/core/string.hpp>

#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranuleClassification.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinNetwork.h"
#include "platform/UserDefaults.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

// A bad value does not end the search: with the variable set to "0" the error is logged, then the
// stored default is tried, then the fallback. Zero is refused from both sources.
std::uint16_t portSetting(const char* environmentVariable, const char* defaultsKey, std::uint16_t fallback) {
    // An empty variable counts as unset and is not logged.
    if (const char* text = std::getenv(environmentVariable); text && *text) {
        int port = 0;
        if (TovrinNetwork::isValidPortString(text, &port) && port > 0) return static_cast<std::uint16_t>(port);
        // Said once: the environment does not change while the hub runs, and each start asks again.
        static std::mutex saidLock;
        static std::set<std::string> said;
        std::unique_lock lock(saidLock);
        // insert() reports true just for the first bad value of a variable. The lock is dropped
        // before logging, so no thread waits on it while the message is written.
        if (said.insert(environmentVariable).second) {
            lock.unlock();
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Ignoring %@=%@: not a port number from 1 to 65535", environmentVariable, text);
        }
    }
    const Value stored = UserDefaults::standardUserDefaults().objectForKey(defaultsKey);
    // The range is tested before the cast, which would otherwise wrap: 65537 would become port 1.
    if (const auto number = stored.asInteger(); number && *number > 0 && *number <= 65535) {
        return static_cast<std::uint16_t>(*number);
    }
    if (const auto text = stored.asString()) {
        int port = 0;
        if (TovrinNetwork::isValidPortString(*text, &port) && port > 0) return static_cast<std::uint16_t>(port);
    }
    return fallback;
}

}  // namespace

std::shared_ptr<TovrinWebService> TovrinWebService::make() {
    auto service = std::make_shared<TovrinWebService>();
    // The observer holds the service weakly. A strong capture would keep the service alive through
    // its own callback, and the destructor that removes the observer would not run.
    service->configObserver_ = NotificationCenter::defaultCenter().addObserverForName(
        TovrinConfigDidChangeNotification, nullptr, nullptr, [weak = std::weak_ptr<TovrinWebService>(service)](const Notification& notification) {
            if (auto self = weak.lock()) self->tovrinConfigDidChangeNotification(notification);
        });
    return service;
}

TovrinWebService::TovrinWebService() = default;

TovrinWebService::~TovrinWebService() {
    NotificationCenter::defaultCenter().removeObserver(configObserver_);
    stopListening();
}

std::uint16_t TovrinWebService::configuredPort() { return portSetting(portEnvironmentVariable, portDefaultsKey, defaultPort); }

std::uint16_t TovrinWebService::configuredSSLPort() {
    return portSetting(sslPortEnvironmentVariable, sslPortDefaultsKey, defaultSSLPort);
}

std::shared_ptr<TovrinWebServiceInstance> TovrinWebService::startListeningOnPort(std::uint16_t port, bool useSSL) {
    // Held from the search to the push_back, so two calls for the same port cannot both find it
    // free.
    std::lock_guard lock(instancesMutex_);
    for (const auto& instance : instances_) {
        if (port != 0 && instance->listenPort() == port) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "TovrinWebService is already listening on port: %d", port);
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Ignoring request to start listening on port: %d", port);
            return nullptr;
        }
    }
    auto instance = TovrinWebServiceInstance::instanceWithListenPort(shared_from_this(), port, useSSL);
    // A failed start is not recorded. The caller gets null for it, just as for a port already in
    // use here.
    if (instance) instances_.push_back(instance);
    return instance;
}

void TovrinWebService::sendEvent(const Dictionary& params, std::int64_t type) { api().pushEventToStreamListeners(params, type); }

void TovrinWebService::sendEvents(std::span<const TovrinEvent> events) { api().pushEventsToStreamListeners(events); }

void TovrinWebService::stopListening() {
    std::vector<std::shared_ptr<TovrinWebServiceInstance>> stopping;
    {
        std::lock_guard lock(instancesMutex_);
        // The list is emptied under the lock but the listeners are stopped after it is released,
        // so code run by a stop can call instances() or sslPort() without deadlock. A second call
        // finds nothing to stop.
        stopping.swap(instances_);
    }
    for (const auto& instance : stopping) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Shutting down listener on port: %d", instance->listenPort());
        instance->stopListening();
    }
}

std::vector<std::shared_ptr<TovrinWebServiceInstance>> TovrinWebService::instances() const {
    std::lock_guard lock(instancesMutex_);
    // The copy keeps its listeners alive, but one of them may have been stopped since.
    return instances_;
}

std::optional<std::uint16_t> TovrinWebService::sslPort() const {
    std::lock_guard lock(instancesMutex_);
    for (const auto& instance : instances_) {
        if (instance->useSSL()) return instance->listenPort();
    }
    return std::nullopt;
}

void TovrinWebService::setExternalHost(std::optional<std::string> host) {
    std::lock_guard lock(mutex_);
    externalHost_ = std::move(host);
}

void TovrinWebService::setExternalIPAddress(std::optional<std::string> address) {
    std::lock_guard lock(mutex_);
    externalIPAddress_ = std::move(address);
}

void TovrinWebService::setExternalPort(std::optional<std::uint16_t> port) {
    std::lock_guard lock(mutex_);
    externalPort_ = port;
}

std::optional<std::uint16_t> TovrinWebService::externalPort() const {
    std::lock_guard lock(mutex_);
    return externalPort_;
}

std::optional<std::string> TovrinWebService::externalURL() const {
    std::lock_guard lock(mutex_);
    const std::string host = externalHost_ ? *externalHost_ : externalIPAddress_.value_or("");
    if (host.empty() || !externalPort_) return std::nullopt;
    return stringWithFormat("https://%@:%@/", host, static_cast<int>(*externalPort_));
}

void TovrinWebService::registerEventHandler(EventHandler handler) {
    std::lock_guard lock(mutex_);
    eventHandler_ = std::move(handler);
}

void TovrinWebService::unregisterEventHandler() {
    std::lock_guard lock(mutex_);
    eventHandler_ = nullptr;
}

TovrinWebService::EventHandler TovrinWebService::eventHandler() const {
    std::lock_guard lock(mutex_);
    // Returned by copy, so the caller runs it without the lock; a copy taken before
    // unregisterEventHandler() can still run afterwards.
    return eventHandler_;
}

void TovrinWebService::registerMethod(std::string_view method, std::string_view path, TovrinWebServiceRouteHandler handler) {
    // HEAD must be registered first, with a copy: the next line moves the handler away.
    if (boost::beast::iequals(method, "GET")) api().registerHeadAsGet(path, handler);
    api().registerMethod(method, path, std::move(handler));
}

std::shared_ptr<TovrinWebServiceResponse> TovrinWebService::handleRequest(const std::shared_ptr<TovrinWebServiceRequest>& request,
                                                                          const std::shared_ptr<TovrinWebServiceInstance>& instance) {
    return api().handleRequest(request, instance);
}

std::size_t TovrinWebService::countOfActiveClientConnections() const {
    std::size_t count = 0;
    for (const auto& instance : instances()) count += instance->countOfActiveClientConnections();
    return count;
}

TovrinWebServiceAPI& TovrinWebService::api() {
    // The API object gets a weak reference because the service owns it; a strong one would form a
    // cycle and neither would be freed.
    std::call_once(apiOnce_, [this] { api_ = TovrinWebServiceAPI::apiWithWebService(weak_from_this()); });
    return *api_;
}

TovrinAgentAuthenticator& TovrinWebService::authenticator() {
    // The plain pointer is enough here: the authenticator is a member and does not outlive the
    // service.
    std::call_once(authenticatorOnce_, [this] { authenticator_ = TovrinAgentAuthenticator::authenticatorWithWebService(this); });
    return *authenticator_;
}

void TovrinWebService::tovrinConfigDidChangeNotification(const Notification& notification) {
    const auto granules = notification.userInfo.arrayForKey("itemGranules");
    if (!granules || granules->empty()) return;
    for (const Value& granule : *granules) {
        // The first matching granule settles it, so a change that carries several causes one call.
        if (TovrinGranuleClassification::isRemoteAccessAgentGranule(granule)) {
            authenticator().agentRecordDidChange();
            return;
        }
    }
}
