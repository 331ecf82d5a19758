/*
 * Makes the transcoder's HLS service on first need and passes session calls on to it. Calls that
 * start work go through loadedService, which builds the service, while lookups and removals go
 * through existingService and do without one. A new session makes sure that a repeating purge
 * timer runs, and the purge that finds no sessions left stops it.
 */
#include "webservice/HlsServiceManager.h"

#include <thread>

#include "foundation/TCLoggerBridge.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Directories.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "transcoder/transcoder.h"

HlsServiceManager& HlsServiceManager::shared() {
    static HlsServiceManager manager;
    return manager;
}

// The log bridge first: made before the manager is, it is gone only after the manager.
HlsServiceManager::HlsServiceManager() { TCLoggerBridge::setGlobalLoggerBridge(); }

HlsServiceManager::~HlsServiceManager() {
    // The preload thread uses this object, and destroying a std::thread that is still joinable
    // ends the process.
    if (preloader_.joinable()) preloader_.join();
}

std::shared_ptr<tc::TranscoderHlsService> HlsServiceManager::existingService() {
    std::lock_guard lock(mutex_);
    return service_;
}

std::shared_ptr<tc::TranscoderHlsService> HlsServiceManager::loadedService() {
    if (auto service = existingService()) return service;
    std::lock_guard load(loadMutex_);
    // Asked again under the load lock, because another caller may have finished the load while
    // this one waited.
    if (auto service = existingService()) return service;
    tc::TranscoderHlsServiceOptions options{Directories::temporaryDirectory() + "/transcoder", 30.0f};
    options.maxSessions = maximumTranscodes;
    auto service = tc::TranscoderHlsServiceFactory::make(options);
    // mutex_ is taken only to publish the result, so lookups do not wait while the module loads.
    std::lock_guard lock(mutex_);
    service_ = service;
    return service;
}

void HlsServiceManager::preloadInBackground() {
    std::call_once(preload_, [this] {
        preloader_ = std::thread([this] {
            // An exception that left the thread's function would end the process.
            try {
                loadedService();
                tc::TranscoderFactory::warmUp();
            } catch (const std::exception& error) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Couldn't load the transcoder: %@", error.what());
            }
        });
    });
}

std::shared_ptr<tc::TranscoderHlsSession> HlsServiceManager::makeSession(const std::string& url, const std::string& hostName,
                                                                         const tc::TranscoderOptions& options,
                                                                         std::optional<std::int32_t> dynamicBitRate) {
    auto session = loadedService()->make_session(url, hostName, options, dynamicBitRate);
    if (!session) return nullptr;
    std::lock_guard lock(mutex_);
    if (!purgeTimer_) purgeTimer_ = Timer::scheduledTimer(RunLoop::main(), 1.0, true, [this](Timer&) { purgeIdleSessions(); });
    return session;
}

std::shared_ptr<tc::TranscoderSlot> HlsServiceManager::reserveStreamSlot() { return loadedService()->reserve_stream_slot(); }

std::shared_ptr<tc::TranscoderHlsSession> HlsServiceManager::findSession(const std::string& id) {
    const auto service = existingService();
    return service ? service->find_session(id) : nullptr;
}

void HlsServiceManager::removePlayer(const std::string& player) {
    if (const auto service = existingService()) service->remove_player(player);
}

void HlsServiceManager::purgeIdleSessions() {
    std::shared_ptr<Timer> stopped;
    {
        std::lock_guard lock(mutex_);
        if (service_->purge_idle_sessions()) return;
        // Moving the timer out leaves purgeTimer_ null, so the next makeSession starts a new one.
        // The old one is invalidated after the lock is released.
        stopped = std::move(purgeTimer_);
    }
    if (stopped) stopped->invalidate();
}
