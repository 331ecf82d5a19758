/*
 * Joins the output of successive transcoder runs into one continuous HLS playlist per session. A
 * run writes chunks and a list into its own folder; collect() copies new entries into the
 * session's chunk map, playlistText() renders that map, and trim() drops chunks and then the runs
 * that hold none. The transcoder calls back at chunk boundaries, while a chunk grows and at its
 * end; those calls may block for disk room or start the next run. Helpers such as collect() and
 * trim() expect the session's mutex held. The service locks its own mutex first, then a session's.
 */
#include "transcoder/hls_service_impl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "transcoder/log_format.h"
#include "transcoder/random_string.h"
#include "transcoder/temp_path.h"
#include "transcoder/transcoder_impl.h"

namespace tc {

namespace {

// A run that gave no chunk failed: the next one waits, longer each time.
constexpr auto kHlsFirstRestartDelay = std::chrono::seconds(1);
constexpr auto kHlsMaxRestartDelay = std::chrono::seconds(30);
// The muxer's own list size when none is asked for.
constexpr std::size_t kHlsDefaultWindow = 5;
// Both the list file read from a run's folder and the name players ask for; players get text built
// by playlistText(), not that file.
constexpr const char* kHlsPlaylistName = "playlist.m3u8";
// A chunk open longer than this many chunk durations (and this long at least) never ends.
constexpr int kHlsLongestOpenChunks = 3;
constexpr auto kHlsLongestOpenAtLeast = std::chrono::seconds(30);

// Leaves the prefix set even when none was given, so playlistText() can dereference it without a
// check. Only the first "%{id}" is replaced.
TranscoderOptions hlsOptionsWithId(TranscoderOptions options, const std::string& id) {
    std::string prefix = options.container.playlistUrlPrefix.value_or("");
    if (const std::size_t at = prefix.find("%{id}"); at != std::string::npos) prefix.replace(at, 5, id);
    options.container.playlistUrlPrefix = prefix;
    return options;
}

// "57.ts" gives 57; any other name (a path, another extension) nothing, so no name from a request
// reaches the disk unchecked.
std::optional<std::int32_t> hlsChunkNumber(std::string_view name) {
    if (!name.ends_with(".ts")) return std::nullopt;
    const std::string_view digits = name.substr(0, name.size() - 3);
    // Nine digits at most keep the sum below within 32 bits (999999999 fits).
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    std::int32_t number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    return number;
}

std::string hlsChunkName(std::int32_t number) { return std::to_string(number) + ".ts"; }

// Nothing means the file could not be opened; an empty file gives an empty vector.
std::optional<std::vector<std::uint8_t>> hlsReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Counts itself for as long as it lives. The counter is shared, so a slot may outlive the service
// that gave it out.
class HlsStreamSlot : public TranscoderSlot {
public:
    explicit HlsStreamSlot(std::shared_ptr<std::atomic<std::int32_t>> count) : count(std::move(count)) { ++*this->count; }
    ~HlsStreamSlot() override { --*count; }

private:
    const std::shared_ptr<std::atomic<std::int32_t>> count;
};

}  // namespace

// Hears a run's end and its segment boundaries; holds its session weakly, so a dropped session
// stops its runs.
class TranscoderHlsSessionImpl::Callback : public TranscoderCallback, public SegmentGate {
public:
    Callback(std::weak_ptr<TranscoderHlsSessionImpl> session, const TranscoderImpl* transcoder)
        : session(std::move(session)), transcoder(transcoder) {}
    void done() override {
        if (auto owner = session.lock()) owner->runEnded(transcoder);
    }
    // The locked pointer keeps the session alive for the whole call, also while it waits for
    // players. With the session gone the answer is false, as for a stopped one.
    bool segmentStarting() override {
        auto owner = session.lock();
        return owner && owner->segmentStarting(transcoder);
    }
    bool segmentGrowing(std::uint64_t bytes) override {
        auto owner = session.lock();
        return owner && owner->segmentGrowing(transcoder, bytes);
    }

private:
    std::weak_ptr<TranscoderHlsSessionImpl> session;
    const TranscoderImpl* const transcoder;  // alive while it calls
};

// Erasing a run from the session's list is what ends its transcoder. Whoever must wait for that
// end needs a transcoder pointer of its own, which stop() can hand out.
TranscoderHlsSessionImpl::Run::~Run() {
    if (transcoder) transcoder->abandon();
}

// Members are initialised in the order the class declares them, so id_ must come before requested,
// and requested before options. A negative cap becomes 0, which leaves room for nothing rather
// than lifting the limit. Chunks of 2 s give 6 s, raised to 30 s, as the longest open time; chunks
// of 15 s give 45 s.
TranscoderHlsSessionImpl::TranscoderHlsSessionImpl(std::string name, std::string hostName, const TranscoderOptions& options,
                                                   std::shared_ptr<TempPath> tempPath, std::int64_t diskCap)
    : id_(randomString(20)),
      name(std::move(name)),
      hostName(std::move(hostName)),
      requested(hlsOptionsWithId(options, id_)),
      options(requested),
      tempPath(std::move(tempPath)),
      diskCap(static_cast<std::uintmax_t>(std::max<std::int64_t>(diskCap, 0))),
      longestOpen(std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                                    kHlsLongestOpenChunks * static_cast<double>(options.container.chunkDuration.value_or(2.0f)))),
                                                kHlsLongestOpenAtLeast)),
      targetDuration(std::max<std::int32_t>(1, static_cast<std::int32_t>(std::lround(options.container.chunkDuration.value_or(2.0f))))) {
    if (options.container.type != ContainerType::HLS) throw std::invalid_argument("container type is not HLS");
}

TranscoderHlsSessionImpl::~TranscoderHlsSessionImpl() = default;

// The other options get this session's id in their prefix first, so two requests with the same
// "%{id}" template compare equal. No lock is taken: what is compared does not change after
// construction.
bool TranscoderHlsSessionImpl::matches(const std::string& otherName, const std::string& otherHostName, const TranscoderOptions& otherOptions) const {
    // Compared with what was asked for, not with the restarted run's options (which carry the
    // first chunk number), so a restarted session is found again.
    return otherName == name && otherHostName == hostName && hlsOptionsWithId(otherOptions, id_) == requested;
}

std::optional<std::string> TranscoderHlsSessionImpl::failure() {
    std::lock_guard<std::mutex> guard(mutex);
    return failed;
}

// Called with the mutex held. It only records the reason and wakes the waiting readers; the chunks
// and runs go in runEnded(), once the transcoder has ended.
void TranscoderHlsSessionImpl::fail(const std::string& reason) {
    logf(tc::LogLevelWarning, "HLS session %1%: %2%; ending it", id_, reason);
    failed = reason;
    changed.notify_all();
}

// An absent count gives 5, and zero or a negative one gives 1, so a list with chunks shows at
// least one.
std::size_t TranscoderHlsSessionImpl::window() const {
    return requested.container.chunkCount ? static_cast<std::size_t>(std::max(*requested.container.chunkCount, 1)) : kHlsDefaultWindow;
}

// Kept apart from the constructor because startRun() calls weak_from_this(), which works only once
// a shared_ptr owns the session.
void TranscoderHlsSessionImpl::start() {
    std::lock_guard<std::mutex> guard(mutex);
    stopped = false;
    startRun();
}

// Expects the mutex held. Each run gets a new folder, so its list and chunks cannot mix with those
// of an earlier run that are still being served.
void TranscoderHlsSessionImpl::startRun() {
    auto run = std::make_unique<Run>();
    run->tempPath = tempPath->make_child();
    TranscoderOptions runOptions = options;
    runOptions.container.playlistUrlPrefix.reset();  // the session lists the chunks under its own prefix
    run->transcoder = std::make_shared<TranscoderImpl>(runOptions);
    run->transcoder->setSourceUrl(name);
    run->transcoder->setSourceHostName(hostName);
    run->transcoder->setTempPath(run->tempPath);
    run->transcoder->setDynamicBitRate(dynamicBitRate);
    auto callback = std::make_shared<Callback>(weak_from_this(), run->transcoder.get());
    run->transcoder->setSegmentGate(callback);
    run->started = Clock::now();
    openSince = run->started;
    openBytes = 0;
    // The run is listed and made current before its transcoder starts: the callbacks look it up
    // and turn away a transcoder that is not the current one.
    currentRun = run.get();
    runs.push_back(std::move(run));
    currentRun->transcoder->start(callback);
}

// Null once the run has been trimmed or the session stopped, so a late callback finds nothing to
// act on.
TranscoderHlsSessionImpl::Run* TranscoderHlsSessionImpl::runOf(const TranscoderImpl* transcoder) {
    for (const auto& run : runs)
        if (run->transcoder.get() == transcoder) return run.get();
    return nullptr;
}

void TranscoderHlsSessionImpl::runEnded(const TranscoderImpl* transcoder) {
    std::unique_lock<std::mutex> guard(mutex);
    Run* run = runOf(transcoder);
    if (stopped || !run || run != currentRun) return;
    openBytes = 0;
    // Clearing currentRun first makes dropChunk() delete the files itself, and lets trim() erase
    // this run along with the others.
    if (failed) {
        // Nothing of it is served any more: its chunks and runs go.
        currentRun = nullptr;
        while (!chunks.empty()) dropChunk(chunks.begin());
        trim();
        return;
    }
    finite = finite || transcoder->finiteSource();
    // Last look at the run's list, for chunks finished since the previous callback or request.
    collect(*run);
    // From here on dropChunk() deletes this run's files itself, since its muxer no longer does.
    currentRun = nullptr;
    // A file or recording read to its end stays as it is: its list is final, and running it again
    // would only play it once more.
    if (transcoder->finishedSource()) {
        finished = true;
        logf(tc::LogLevelInfo, "HLS session %1%: source finished; serving its %2% chunks without restarting", id_, chunks.size());
        return;
    }
    const bool gaveChunks = run->collectedThrough.has_value();
    // A run that reached 57 makes the next one start at 58, so the media sequence goes on without
    // a gap. The run is read here because trim() below may free it.
    if (gaveChunks) nextChunkIndex = std::max(nextChunkIndex, *run->collectedThrough + 1);
    // Runs without a chunk wait 1, 2, 4, 8, 16 and then 30 s; one chunk resets the pause to none.
    restartDelay = gaveChunks                                ? Clock::duration{0}
                   : restartDelay == Clock::duration{0}      ? Clock::duration{kHlsFirstRestartDelay}
                                                             : std::min<Clock::duration>(restartDelay * 2, kHlsMaxRestartDelay);
    trim();  // the ended run goes when none of its chunks are listed
    options.container.firstChunkIndex = nextChunkIndex;
    // The wait releases the mutex, so players can still read the chunks already listed. currentRun
    // is null meanwhile, which readers check before collecting.
    if (restartDelay > Clock::duration{0}) {
        logf(tc::LogLevelWarning, "HLS session %1%: source gave nothing; restarting in %2% s", id_,
             std::chrono::duration_cast<std::chrono::seconds>(restartDelay).count());
        // Waits on the ended transcoder's own thread; a stop wakes it.
        if (changed.wait_for(guard, restartDelay, [this] { return stopped; })) return;
    }
    startRun();
}

// A live source cannot wait: its oldest chunks went instead (trim). A finite one waits while its
// players have chunks left to read; once they have read them all it goes on.
bool TranscoderHlsSessionImpl::mustWaitForPlayers() const {
    // lastServed is the highest number served to any player, so the one furthest ahead decides.
    // With chunks up to 9 and the cap reached, the transcoder waits until 9.ts has been served.
    // With no chunks listed it does not wait, as there would be nothing for a player to read.
    return finite && !chunks.empty() && diskBytes + openBytes >= diskCap && !(lastServed && !chunks.empty() && *lastServed >= chunks.rbegin()->first);
}

// Runs on each chunk boundary of the current run; false tells the transcoder not to go on.
bool TranscoderHlsSessionImpl::segmentStarting(const TranscoderImpl* transcoder) {
    std::unique_lock<std::mutex> guard(mutex);
    Run* run = runOf(transcoder);
    if (stopped || failed || !run || run != currentRun) return false;
    // Settled before collect() and trim(), which treat the chunks of finite and live sources
    // differently.
    finite = finite || transcoder->finiteSource();
    // The chunk just closed is counted by collect() from its file size; leaving its open bytes in
    // as well would count it twice.
    openBytes = 0;
    collect(*run);
    trim();
    if (mustWaitForPlayers()) {
        logf(tc::LogLevelInfo, "HLS session %1%: %2% bytes of chunks kept; waiting for its players to move on", id_, diskBytes);
        changed.wait(guard, [&] { return stopped || !mustWaitForPlayers(); });
        if (stopped) return false;
    }
    // Set after the wait, so time spent waiting for room does not count towards the new chunk's
    // open time.
    openSince = Clock::now();
    return true;
}

bool TranscoderHlsSessionImpl::segmentGrowing(const TranscoderImpl* transcoder, std::uintmax_t bytes) {
    std::unique_lock<std::mutex> guard(mutex);
    Run* run = runOf(transcoder);
    if (stopped || failed || !run || run != currentRun) return false;
    // The open chunk's size so far, replacing the last report rather than adding to it.
    openBytes = bytes;
    // Checked before trim(), because dropping other chunks cannot make room for one that is larger
    // than the cap alone.
    if (openBytes > diskCap) {
        fail("a chunk has outgrown the disk cap of " + std::to_string(diskCap) + " bytes");
        return false;
    }
    if (Clock::now() - openSince > longestOpen) {
        fail("a chunk has stayed open longer than " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(longestOpen).count()) +
             " s");
        return false;
    }
    trim();
    if (mustWaitForPlayers()) {
        const Clock::time_point waitStart = Clock::now();
        changed.wait(guard, [&] { return stopped || !mustWaitForPlayers(); });
        if (stopped) return false;
        // Moves the start forward by the time waited: after a 20 s wait the chunk counts as opened
        // 20 s later, so slow players cannot make it fail.
        openSince += Clock::now() - waitStart;
    }
    return true;
}

// Takes over the entries added to a run's list since the last call. Repeating it is harmless, as
// numbers up to collectedThrough are skipped; both callbacks and requests rely on that.
void TranscoderHlsSessionImpl::collect(Run& run) {
    std::ifstream file(run.tempPath->path() + "/" + kHlsPlaylistName);
    if (!file) return;
    double duration = 0;
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("#EXTINF:", 0) == 0) {
            duration = std::strtod(line.c_str() + 8, nullptr);
            continue;
        }
        // Matches because startRun() removed the URL prefix, so the run's list holds bare names
        // such as "57.ts". Other tags and blank lines give no number and are passed over.
        const std::optional<std::int32_t> number = hlsChunkNumber(line);
        if (!number || (run.collectedThrough && *number <= *run.collectedThrough)) continue;
        // Numbers must keep rising across runs; this also keeps emplace() below from meeting an
        // existing key, which would count the bytes twice.
        if (!chunks.empty() && *number <= chunks.rbegin()->first) continue;
        std::error_code error;
        const std::uintmax_t bytes = std::filesystem::file_size(run.tempPath->path() + "/" + line, error);
        // A file already gone is left out without moving collectedThrough, so it does not count as
        // taken.
        if (error) continue;
        run.collectedThrough = *number;
        // A player numbers chunks by their place in the list: after a gap the earlier ones could
        // only be listed under wrong numbers.
        if (!chunks.empty() && *number != chunks.rbegin()->first + 1)
            while (!chunks.empty()) dropChunk(chunks.begin());
        // Numbered at the first chunk, not at the start of the run, so runs that give nothing
        // leave no hole: the first run with chunks gets 0, the next 1.
        if (!run.discontinuity) run.discontinuity = discontinuities++;
        chunks.emplace(*number, Chunk{&run, duration, bytes});
        diskBytes += bytes;
        // HLS wants no listed duration, once rounded, above the target. A chunk of 6.6 s raises it
        // to 7, and it does not come down again.
        targetDuration = std::max(targetDuration, static_cast<std::int32_t>(std::lround(duration)));
        changed.notify_all();
    }
}

// The iterator is invalid afterwards, so loops take chunks.begin() anew each time. The byte count
// is lowered even if the file cannot be removed.
void TranscoderHlsSessionImpl::dropChunk(std::map<std::int32_t, Chunk>::iterator chunk) {
    diskBytes -= chunk->second.bytes;
    // The muxer deletes a running live stream's chunks itself.
    if (finite || chunk->second.run != currentRun) {
        std::error_code ignored;
        std::filesystem::remove(chunk->second.run->tempPath->path() + "/" + hlsChunkName(chunk->first), ignored);
    }
    chunks.erase(chunk);
    changed.notify_all();
}

// May erase runs, so a Run pointer held by the caller can dangle afterwards unless it is the
// current run or still has chunks.
void TranscoderHlsSessionImpl::trim() {
    // A live list keeps one chunk more than it shows, for a player that has just read the playlist.
    if (!finite)
        while (chunks.size() > window() + 1) dropChunk(chunks.begin());
    // A live session drops its oldest chunks until the total fits, if need be all of them. For a
    // finite one with a window of 5 and 20 served last, chunk 14 goes (14 + 5 < 20) but 15 stays.
    while (diskBytes + openBytes > diskCap && !chunks.empty()) {
        // A finite source's chunks go only once the players are well past them.
        if (finite && !(lastServed && chunks.begin()->first + static_cast<std::int32_t>(window()) < *lastServed)) break;
        dropChunk(chunks.begin());
    }
    // Chunks point at their run and are read from its folder, so a run must stay until its last
    // chunk has gone.
    for (auto it = runs.begin(); it != runs.end();) {
        const Run* run = it->get();
        const bool holdsChunks = std::any_of(chunks.begin(), chunks.end(), [run](const auto& entry) { return entry.second.run == run; });
        if (run != currentRun && !holdsChunks) it = runs.erase(it);
        else ++it;
    }
}

// Gives nothing while no chunk is listed, which makes read() wait instead of serving an empty
// list.
std::optional<std::string> TranscoderHlsSessionImpl::playlistText() {
    if (currentRun) collect(*currentRun);
    if (chunks.empty()) return std::nullopt;
    auto first = chunks.begin();
    // Leaves out the spare chunk trim() keeps: with 6 chunks and a window of 5 the list starts at
    // the second, while the first can still be fetched.
    if (!finite && chunks.size() > window()) std::advance(first, static_cast<std::ptrdiff_t>(chunks.size() - window()));
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n";
    text += "#EXT-X-TARGETDURATION:" + std::to_string(targetDuration) + "\n";
    text += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first->first) + "\n";
    // With chunks 7 and 8 from run 0 and 9 from run 1, the break is marked before 9. Once 7 and 8
    // have left the list, this line says 1 instead.
    if (const std::int32_t discontinuity = first->second.run->discontinuity.value_or(0); discontinuity > 0)
        text += "#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(discontinuity) + "\n";
    // A recording is watched from its start, also while it is still being transcoded.
    if (finite) text += "#EXT-X-START:TIME-OFFSET=0\n";
    const std::string& prefix = *requested.container.playlistUrlPrefix;
    // Starting from the first chunk's own run avoids a break mark before the first entry.
    const Run* previous = first->second.run;
    for (auto it = first; it != chunks.end(); ++it) {
        if (it->second.run != previous) text += "#EXT-X-DISCONTINUITY\n";
        previous = it->second.run;
        char duration[32];
        std::snprintf(duration, sizeof duration, "%.6f", it->second.duration);
        text += std::string("#EXTINF:") + duration + ",\n" + prefix + hlsChunkName(it->first) + "\n";
    }
    if (finished) text += "#EXT-X-ENDLIST\n";
    return text;
}

std::optional<std::vector<std::uint8_t>> TranscoderHlsSessionImpl::read(const std::string& chunkName) {
    const Clock::time_point start = Clock::now();
    const bool wantsPlaylist = chunkName == kHlsPlaylistName;
    const std::optional<std::int32_t> number = hlsChunkNumber(chunkName);
    // Refused before lastAccess is touched, so requests for unknown names do not keep a session
    // from being purged.
    if (!wantsPlaylist && !number) return std::nullopt;
    std::unique_lock<std::mutex> guard(mutex);
    for (;;) {
        lastAccess = Clock::now();
        if (failed) return std::nullopt;
        if (wantsPlaylist) {
            if (std::optional<std::string> text = playlistText()) return std::vector<std::uint8_t>(text->begin(), text->end());
        } else {
            // The run's list is read again on each pass, so a chunk can be found before the next
            // boundary callback.
            if (currentRun) collect(*currentRun);
            if (const auto found = chunks.find(*number); found != chunks.end()) {
                // The path is built from the number, not from the requested text. Reading under
                // the mutex keeps dropChunk() from deleting the file meanwhile; if the muxer has
                // already removed it, the loop tries again until the time is up.
                if (auto bytes = hlsReadFile(found->second.run->tempPath->path() + "/" + hlsChunkName(*number))) {
                    // Only moves forward, so a player going back does not change what may be
                    // dropped. The wake-up is for a transcoder waiting in a segment callback.
                    if (!lastServed || *number > *lastServed) {
                        lastServed = *number;
                        changed.notify_all();
                    }
                    // Progress of the players may have freed older chunks of a finite source; the
                    // bytes to return are already in memory.
                    trim();
                    return bytes;
                }
            }
        }
        if (lastAccess - start > std::chrono::seconds(1)) return std::nullopt;
        // A chunk listed (at a segment boundary) wakes the wait: a player need not wait out the 100 ms.
        changed.wait_for(guard, std::chrono::milliseconds(100));
    }
}

void TranscoderHlsSessionImpl::add_player(const std::string& player) {
    std::lock_guard<std::mutex> guard(mutex);
    players.insert(player);
}

// Remembered as well as passed on, so runs started later begin with the same rate.
void TranscoderHlsSessionImpl::set_dynamic_bit_rate(std::int32_t bitRate) {
    std::lock_guard<std::mutex> guard(mutex);
    dynamicBitRate = bitRate;
    if (currentRun) currentRun->transcoder->setDynamicBitRate(bitRate);
}

// Needs no sleep of its own, since read() waits up to about a second for the list; the call can
// overrun `seconds` by that much. Even with 0 it tries once. The failure check matters because
// read() then returns at once and the loop would spin.
bool TranscoderHlsSessionImpl::wait_for_playlist(float seconds) {
    const Clock::time_point start = Clock::now();
    for (;;) {
        if (read(kHlsPlaylistName)) return true;
        if (failure() || Clock::now() - start >= std::chrono::duration<double>(seconds)) return false;
    }
}

void TranscoderHlsSessionImpl::stop(std::vector<std::shared_ptr<TranscoderImpl>>* transcoders) {
    // Declared outside the locked block, so the runs are destroyed, and their transcoders
    // abandoned, after the mutex is released; the callbacks take that mutex.
    std::list<std::unique_ptr<Run>> ended;
    {
        std::lock_guard<std::mutex> guard(mutex);
        stopped = true;
        currentRun = nullptr;
        // Chunks hold plain pointers to their runs, so they are cleared together with the list of
        // runs.
        chunks.clear();
        diskBytes = 0;
        ended.swap(runs);
    }
    // Wakes a transcoder waiting for players and one pausing before a restart; both see `stopped`
    // and give up.
    changed.notify_all();
    if (transcoders)
        for (const auto& run : ended) transcoders->push_back(run->transcoder);
}

// True only when this call took out the last player. A session no player was ever added to gives
// false and is left to the idle purge.
bool TranscoderHlsSessionImpl::remove_player(const std::string& player) {
    std::lock_guard<std::mutex> guard(mutex);
    return players.erase(player) > 0 && players.empty();
}

TranscoderHlsSessionImpl::Clock::duration TranscoderHlsSessionImpl::idleTime() {
    std::lock_guard<std::mutex> guard(mutex);
    return Clock::now() - lastAccess;
}

void TranscoderHlsSessionImpl::touch() {
    std::lock_guard<std::mutex> guard(mutex);
    lastAccess = Clock::now();
}

// The parameter has been moved from by the time the folder is made, hence this->options.
TranscoderHlsServiceImpl::TranscoderHlsServiceImpl(TranscoderHlsServiceOptions options)
    : options(std::move(options)), tempPath(std::make_shared<TempPath>(this->options.tempPath)) {}

TranscoderHlsServiceImpl::~TranscoderHlsServiceImpl() {
    std::vector<std::shared_ptr<TranscoderImpl>> transcoders;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // All sessions are told to stop before any transcoder is waited for, so they wind down
        // side by side. The waiting is done without the mutex.
        for (auto& [id, session] : sessions) session->stop(&transcoders);
        sessions.clear();
    }
    // Nothing of the service outlives it: its transcoders end and let go of their folders.
    for (const auto& transcoder : transcoders) transcoder->waitForStop();
}

// With a maximum of 3, two sessions and one stream slot refuse the next. Finished sessions and
// those pausing before a restart count too; a maximum of 0 or less refuses everything new.
bool TranscoderHlsServiceImpl::atCapacityLocked() const {
    return static_cast<std::int64_t>(sessions.size()) + streamSlots->load() >= std::max(options.maxSessions, 0);
}

std::shared_ptr<TranscoderHlsSession> TranscoderHlsServiceImpl::make_session(const std::string& name, const std::string& hostName,
                                                                             const TranscoderOptions& requested,
                                                                             std::optional<std::int32_t> dynamicBitRate) {
    // Held throughout, so two equal requests arriving together end up with one session.
    std::lock_guard<std::mutex> guard(mutex);
    for (auto it = sessions.begin(); it != sessions.end();) {
        // One that has failed gives way to a new one (its players are told why it ended).
        if (it->second->matches(name, hostName, requested) && it->second->failure()) {
            it->second->stop();
            it = sessions.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [id, session] : sessions) {
        if (!session->matches(name, hostName, requested)) continue;
        logf(tc::LogLevelInfo, "Requested HLS session for \"%1%\"; returning existing session %2%", redactedUrl(name), id);
        // Restarts the idle time, so a purge does not remove the session before the new player's
        // first read.
        session->touch();
        // Applies to all players of the shared session; a request without a rate leaves the
        // present one alone.
        if (dynamicBitRate) session->set_dynamic_bit_rate(*dynamicBitRate);
        return session;
    }
    // Checked after the search, so a running session can be joined at the cap, and after failed
    // matches were removed, which frees their places.
    if (atCapacityLocked()) {
        logf(tc::LogLevelInfo, "Requested HLS session for \"%1%\"; refused: %2% transcodes are running", redactedUrl(name), options.maxSessions);
        return nullptr;
    }
    auto session = std::make_shared<TranscoderHlsSessionImpl>(name, hostName, requested, tempPath->make_child(), options.sessionDiskCap);
    logf(tc::LogLevelInfo, "Requested HLS session for \"%1%\"; created new session %2%", redactedUrl(name), session->id());
    sessions[session->id()] = session;
    session->start();
    if (dynamicBitRate) session->set_dynamic_bit_rate(*dynamicBitRate);
    return session;
}

std::shared_ptr<TranscoderSlot> TranscoderHlsServiceImpl::reserve_stream_slot() {
    std::lock_guard<std::mutex> guard(mutex);
    // Check and count happen under one lock, so two callers cannot both take the last place.
    if (atCapacityLocked()) return nullptr;
    return std::make_shared<HlsStreamSlot>(streamSlots);
}

// Failed sessions are found as well until they are replaced or purged, so a player can still ask
// for failure(). The idle time is not reset.
std::shared_ptr<TranscoderHlsSession> TranscoderHlsServiceImpl::find_session(const std::string& id) {
    std::lock_guard<std::mutex> guard(mutex);
    const auto found = sessions.find(id);
    return found == sessions.end() ? nullptr : found->second;
}

void TranscoderHlsServiceImpl::remove_player(const std::string& player) {
    std::lock_guard<std::mutex> guard(mutex);
    // Goes through all sessions, since the same player may have been added to more than one.
    for (auto it = sessions.begin(); it != sessions.end();) {
        if (it->second->remove_player(player)) {
            logf(tc::LogLevelInfo, "Removing HLS session %1% after last player removed", it->first);
            it->second->stop();
            it = sessions.erase(it);
        } else {
            ++it;
        }
    }
}

bool TranscoderHlsServiceImpl::purge_idle_sessions() {
    std::lock_guard<std::mutex> guard(mutex);
    const auto timeout = std::chrono::duration<double>(options.idleTimeout);
    for (auto it = sessions.begin(); it != sessions.end();) {
        // Idle time counts from the last valid read or reuse by make_session(); adding a player
        // does not reset it.
        if (it->second->idleTime() > timeout) {
            logf(tc::LogLevelInfo, "Removing idle HLS session %1%", it->first);
            it->second->stop();
            it = sessions.erase(it);
        } else {
            ++it;
        }
    }
    return !sessions.empty();
}

}  // namespace tc
