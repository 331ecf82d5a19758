#include "webservice/HlsServiceManager.h"

#include "foundation/TCLoggerBridge.h"
#include "platform/Directories.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

HlsServiceManager& HlsServiceManager::shared() {
    static HlsServiceManager manager;
    return manager;
}

std::shared_ptr<tc::TranscoderHlsService> HlsServiceManager::service() {
    std::lock_guard lock(mutex_);
    return service_;
}

std::shared_ptr<tc::TranscoderHlsSession> HlsServiceManager::makeSession(const std::string& url, const tc::TranscoderOptions& options,
                                                                         std::optional<std::int32_t> dynamicBitRate) {
    std::shared_ptr<tc::TranscoderHlsService> service;
    {
        std::lock_guard lock(mutex_);
        if (!service_) {
            TCLoggerBridge::setGlobalLoggerBridge();
            // Throws when the module cannot be loaded; the next session tries again.
            service_ = tc::TranscoderHlsServiceFactory::make({Directories::temporaryDirectory() + "/transcoder", 30.0f});
        }
        service = service_;
    }
    auto session = service->make_session(url, options, dynamicBitRate);
    std::lock_guard lock(mutex_);
    if (!purgeTimer_) purgeTimer_ = Timer::scheduledTimer(RunLoop::main(), 1.0, true, [this](Timer&) { purgeIdleSessions(); });
    return session;
}

std::shared_ptr<tc::TranscoderHlsSession> HlsServiceManager::findSession(const std::string& id) {
    const auto service = this->service();
    return service ? service->find_session(id) : nullptr;
}

void HlsServiceManager::removePlayer(const std::string& player) {
    if (const auto service = this->service()) service->remove_player(player);
}

void HlsServiceManager::purgeIdleSessions() {
    std::shared_ptr<Timer> stopped;
    {
        std::lock_guard lock(mutex_);
        if (service_->purge_idle_sessions()) return;
        stopped = std::move(purgeTimer_);
    }
    if (stopped) stopped->invalidate();
}
