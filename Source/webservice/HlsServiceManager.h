#pragma once
// HlsServiceManager: the hub's one HLS service, made when the first session is asked for (which
// also installs the transcoder's log bridge and opens the transcoder module, FFmpeg with it), and the
// once-a-second purge of idle sessions on the main run loop while sessions exist. Finding a session
// or removing a player before then finds nothing and loads nothing.
//
//   auto session = HlsServiceManager::shared().makeSession(url, options, std::nullopt);
//   HlsServiceManager::shared().findSession(id);
//
// Sessions live in <temporary directory>/transcoder (0700, this user's own temporary folder),
// wiped when the manager is made; sessions idle for 30 s go. Any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "transcoder/hls_service.h"

class Timer;

class HlsServiceManager {
public:
    static HlsServiceManager& shared();

    std::shared_ptr<tc::TranscoderHlsSession> makeSession(const std::string& url, const tc::TranscoderOptions& options,
                                                          std::optional<std::int32_t> dynamicBitRate);
    std::shared_ptr<tc::TranscoderHlsSession> findSession(const std::string& id);
    void removePlayer(const std::string& player);
    void purgeIdleSessions();

private:
    HlsServiceManager() = default;
    std::shared_ptr<tc::TranscoderHlsService> service();

    std::shared_ptr<tc::TranscoderHlsService> service_;
    std::mutex mutex_;
    std::shared_ptr<Timer> purgeTimer_;
};
