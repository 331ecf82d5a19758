#pragma once
// The HLS service and its sessions (see hls_service.h for their use).
//
// Each run of a session's transcoder writes its segments and its own playlist into a directory
// of its own; the session reads that playlist at every segment boundary and when asked, and keeps
// its own list of chunks over all runs, from which it writes the playlist it serves. Runs are
// kept while the list holds any of their chunks. The chunk being written counts against the disk
// cap as it grows.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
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

    TranscoderHlsSessionImpl(std::string name, std::string hostName, const TranscoderOptions& options, std::shared_ptr<TempPath> tempPath,
                             std::int64_t diskCap);
    ~TranscoderHlsSessionImpl() override;

    std::string id() override { return id_; }
    std::optional<std::vector<std::uint8_t>> playlist() override { return read("playlist.m3u8"); }
    std::optional<std::vector<std::uint8_t>> chunk(const std::string& name) override { return read(name); }
    void add_player(const std::string& player) override;
    void set_dynamic_bit_rate(std::int32_t bitRate) override;
    bool wait_for_playlist(float seconds) override;
    std::optional<std::string> failure() override;

    // For the service.
    bool matches(const std::string& name, const std::string& hostName, const TranscoderOptions& options) const;
    void start();
    // Abandons every run without waiting; their transcoders go to `transcoders` when given.
    void stop(std::vector<std::shared_ptr<TranscoderImpl>>* transcoders = nullptr);
    bool remove_player(const std::string& player);
    Clock::duration idleTime();
    void touch();

private:
    struct Run {
        std::shared_ptr<TempPath> tempPath;
        std::shared_ptr<TranscoderImpl> transcoder;
        Clock::time_point started;
        // The discontinuity number of its chunks, given with its first one.
        std::optional<std::int32_t> discontinuity;
        // The last of its chunks taken into the list: its playlist is read on from there.
        std::optional<std::int32_t> collectedThrough;
        ~Run();
    };
    struct Chunk {
        Run* run;
        double duration;
        std::uintmax_t bytes;
    };
    class Callback;

    void startRun();
    void runEnded(const TranscoderImpl* transcoder);
    bool segmentStarting(const TranscoderImpl* transcoder);
    bool segmentGrowing(const TranscoderImpl* transcoder, std::uintmax_t bytes);
    std::optional<std::vector<std::uint8_t>> read(const std::string& name);

    // Under the mutex.
    Run* runOf(const TranscoderImpl* transcoder);
    void collect(Run& run);
    void trim();
    bool mustWaitForPlayers() const;
    void fail(const std::string& reason);
    void dropChunk(std::map<std::int32_t, Chunk>::iterator chunk);
    std::optional<std::string> playlistText();
    std::size_t window() const;

    const std::string id_;
    const std::string name;
    const std::string hostName;
    const TranscoderOptions requested;  // as asked for, with the identifier in the playlist prefix
    TranscoderOptions options;          // what the next run gets (its first chunk number)
    const std::shared_ptr<TempPath> tempPath;
    const std::uintmax_t diskCap;
    std::mutex mutex;
    // Stops, restarts and room on disk (chunks dropped) are told here.
    std::condition_variable changed;
    std::set<std::string> players;
    std::list<std::unique_ptr<Run>> runs;  // oldest first
    Run* currentRun = nullptr;             // the last of runs while it runs
    std::map<std::int32_t, Chunk> chunks;  // the list, by chunk number
    std::uintmax_t diskBytes = 0;          // of the listed chunks
    std::uintmax_t openBytes = 0;          // of the chunk the current run is writing
    Clock::time_point openSince;           // when it opened, less the time it waited for room
    const Clock::duration longestOpen;     // a chunk open longer ends the session
    std::int32_t nextChunkIndex = 0;
    std::int32_t discontinuities = 0;  // runs that have had chunks
    std::int32_t targetDuration = 1;   // never goes down, as players expect
    std::optional<std::int32_t> lastServed;
    bool finite = false;    // the source reports a duration or a size
    bool finished = false;  // and a run read it to its end
    std::optional<std::int32_t> dynamicBitRate;
    Clock::time_point lastAccess = Clock::now();
    Clock::duration restartDelay{0};
    bool stopped = false;
    std::optional<std::string> failed;  // why the session ended on its own
};

class TranscoderHlsServiceImpl : public TranscoderHlsService {
public:
    explicit TranscoderHlsServiceImpl(TranscoderHlsServiceOptions options);
    ~TranscoderHlsServiceImpl() override;

    std::shared_ptr<TranscoderHlsSession> make_session(const std::string& name, const std::string& hostName, const TranscoderOptions& options,
                                                       std::optional<std::int32_t> dynamicBitRate) override;
    std::shared_ptr<TranscoderSlot> reserve_stream_slot() override;
    std::shared_ptr<TranscoderHlsSession> find_session(const std::string& id) override;
    void remove_player(const std::string& player) override;
    bool purge_idle_sessions() override;

private:
    bool atCapacityLocked() const;

    const TranscoderHlsServiceOptions options;
    const std::shared_ptr<TempPath> tempPath;
    // Slots held by direct streams; a slot may outlive the service.
    const std::shared_ptr<std::atomic<std::int32_t>> streamSlots = std::make_shared<std::atomic<std::int32_t>>(0);
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<TranscoderHlsSessionImpl>> sessions;
};

}  // namespace tc
