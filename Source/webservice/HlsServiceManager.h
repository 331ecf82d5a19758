#pragma once
// HlsServiceManager: the hub's one HLS service, made on first use (which also installs the
// transcoder's log bridge and opens the transcoder module, FFmpeg with it), the once-a-second purge
// of idle sessions on the main run loop while sessions exist, and the hub's cap on transcodes: HLS
// sessions and direct streams together, four at once. Finding a session or removing a player
// before the service exists finds nothing and loads nothing.
//
//   auto session = HlsServiceManager::shared().makeSession(url, hostName, options, std::nullopt);  // none: at the cap
//   auto slot = HlsServiceManager::shared().reserveStreamSlot();   // a direct stream's place; none: at the cap
//   HlsServiceManager::shared().findSession(id);
//   HlsServiceManager::shared().preloadInBackground();   // once a transcode is likely: off the viewer's path
//
// Sessions live in <temporary directory>/transcoder (0700, this user's own temporary folder),
// wiped when the service is made; sessions idle for 30 s go. Any thread; the first of several
// callers that need the service loads it, the others wait for that load.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "transcoder/hls_service.h"

class Timer;

class HlsServiceManager {
public:
    static constexpr int maximumTranscodes = 4;

    static HlsServiceManager& shared();

    // `hostName`: tc::Transcoder::setSourceHostName's.
    std::shared_ptr<tc::TranscoderHlsSession> makeSession(const std::string& url, const std::string& hostName, const tc::TranscoderOptions& options,
                                                          std::optional<std::int32_t> dynamicBitRate);
    std::shared_ptr<tc::TranscoderSlot> reserveStreamSlot();
    std::shared_ptr<tc::TranscoderHlsSession> findSession(const std::string& id);
    void removePlayer(const std::string& player);
    void purgeIdleSessions();
    // Makes the service and readies the codecs of a first transcode, on a thread of its own, once;
    // a failure is logged, and the next use tries again.
    void preloadInBackground();

private:
    HlsServiceManager();
    ~HlsServiceManager();
    // Throws when the module cannot be loaded.
    std::shared_ptr<tc::TranscoderHlsService> loadedService();
    std::shared_ptr<tc::TranscoderHlsService> existingService();

    std::mutex loadMutex_;  // held while the module loads; taken before mutex_
    std::mutex mutex_;
    std::shared_ptr<tc::TranscoderHlsService> service_;
    std::shared_ptr<Timer> purgeTimer_;
    std::once_flag preload_;
    std::thread preloader_;  // joined when the manager goes, before the service
};
