#pragma once
// The HLS service and its sessions (see hls_service.h for their use).

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "transcoder/hls_service.h"
#include "transcoder/transcoder.h"

namespace tc {

class TempPath;
class TranscoderImpl;

class TranscoderHlsSessionImpl : public TranscoderHlsSession, public std::enable_shared_from_this<TranscoderHlsSessionImpl> {
public:
    using Clock = std::chrono::steady_clock;

    TranscoderHlsSessionImpl(std::string name, const TranscoderOptions& options, std::shared_ptr<TempPath> tempPath);
    ~TranscoderHlsSessionImpl() override;

    std::string id() override { return id_; }
    std::optional<std::vector<std::uint8_t>> playlist() override { return chunk("playlist.m3u8"); }
    std::optional<std::vector<std::uint8_t>> chunk(const std::string& name) override { return read(name, true); }
    void add_player(const std::string& player) override;
    void set_dynamic_bit_rate(std::int32_t bitRate) override;
    bool wait_for_playlist(float seconds) override;

    // For the service.
    bool matches(const std::string& name, const TranscoderOptions& options) const;
    void start();
    // Stops both runs without waiting; their transcoders go to `transcoders` when given.
    void stop(std::vector<std::shared_ptr<TranscoderImpl>>* transcoders = nullptr);
    bool remove_player(const std::string& player);
    Clock::duration idleTime();
    void touch();

private:
    struct Run {
        std::shared_ptr<TempPath> tempPath;
        std::shared_ptr<TranscoderImpl> transcoder;
        Clock::time_point started;
        // When a player last took a segment or this run's playlist; none yet when empty.
        std::optional<Clock::time_point> lastServed;
        ~Run();
    };
    class Callback;

    void startRun();
    void runEnded();
    // A file of the current or the previous run, waiting up to 1 s for it; `served` when it goes
    // to a player (not when the route only looks whether the playlist is there).
    std::optional<std::vector<std::uint8_t>> read(const std::string& name, bool served);

    const std::string id_;
    const std::string name;
    const TranscoderOptions requested;  // as asked for, with the identifier in the playlist prefix
    TranscoderOptions options;          // what the next run gets (its first chunk number)
    const std::shared_ptr<TempPath> tempPath;
    std::mutex mutex;
    std::condition_variable stoppedSignal;
    std::set<std::string> players;
    std::unique_ptr<Run> currentRun;
    std::unique_ptr<Run> previousRun;
    std::int32_t nextChunkIndex = 0;
    std::optional<std::int32_t> dynamicBitRate;
    Clock::time_point lastAccess = Clock::now();
    Clock::duration restartDelay{0};
    bool stopped = false;
};

class TranscoderHlsServiceImpl : public TranscoderHlsService {
public:
    explicit TranscoderHlsServiceImpl(TranscoderHlsServiceOptions options);
    ~TranscoderHlsServiceImpl() override;

    std::shared_ptr<TranscoderHlsSession> make_session(const std::string& name, const TranscoderOptions& options,
                                                       std::optional<std::int32_t> dynamicBitRate) override;
    std::shared_ptr<TranscoderHlsSession> find_session(const std::string& id) override;
    void remove_player(const std::string& player) override;
    bool purge_idle_sessions() override;

private:
    const TranscoderHlsServiceOptions options;
    const std::shared_ptr<TempPath> tempPath;
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<TranscoderHlsSessionImpl>> sessions;
};

}  // namespace tc
