#include "webservice/HlsServiceManager.h"

#include "foundation/TCLoggerBridge.h"
#include "platform/Directories.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "transcoder/transcoder.h"

HlsServiceManager& HlsServiceManager::shared() {
    static HlsServiceManager manager;
    return manager;
}

HlsServiceManager::HlsServiceManager() {
    TCLoggerBridge::setGlobalLoggerBridge();
    tc::TranscoderFactory::ffInit();
    service_ = tc::TranscoderHlsServiceFactory::make({Directories::temporaryDirectory() + "/transcoder", 30.0f});
}

std::shared_ptr<tc::TranscoderHlsSession> HlsServiceManager::makeSession(const std::string& url, const tc::TranscoderOptions& options,
                                                                         std::optional<std::int32_t> dynamicBitRate) {
    auto session = service_->make_session(url, options, dynamicBitRate);
    std::lock_guard lock(mutex_);
    if (!purgeTimer_) purgeTimer_ = Timer::scheduledTimer(RunLoop::main(), 1.0, true, [this](Timer&) { purgeIdleSessions(); });
    return session;
}

std::shared_ptr<tc::TranscoderHlsSession> HlsServiceManager::findSession(const std::string& id) { return service_->find_session(id); }

void HlsServiceManager::removePlayer(const std::string& player) { service_->remove_player(player); }

void HlsServiceManager::purgeIdleSessions() {
    std::shared_ptr<Timer> stopped;
    {
        std::lock_guard lock(mutex_);
        if (service_->purge_idle_sessions()) return;
        stopped = std::move(purgeTimer_);
    }
    if (stopped) stopped->invalidate();
}
