#include "transcoder/hls_service_impl.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "transcoder/log_format.h"
#include "transcoder/random_string.h"
#include "transcoder/temp_path.h"
#include "transcoder/transcoder_impl.h"

namespace tc {

namespace {

// A run that ends sooner than this after its start failed at once: the next one waits.
constexpr auto kHlsQuickFailure = std::chrono::seconds(5);
constexpr auto kHlsFirstRestartDelay = std::chrono::seconds(1);
constexpr auto kHlsMaxRestartDelay = std::chrono::seconds(30);

TranscoderOptions hlsOptionsWithId(TranscoderOptions options, const std::string& id) {
    std::string prefix = options.container.playlistUrlPrefix.value_or("");
    if (const std::size_t at = prefix.find("%{id}"); at != std::string::npos) prefix.replace(at, 5, id);
    options.container.playlistUrlPrefix = prefix;
    return options;
}

// Names are the muxer's own ("playlist.m3u8", "57.ts"): nothing else is ever looked for on disk.
bool hlsIsChunkName(const std::string& name) {
    static const std::regex chunkName("^[0-9]+\\.ts$");
    return name == "playlist.m3u8" || std::regex_match(name, chunkName);
}

std::optional<std::vector<std::uint8_t>> hlsReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

class TranscoderHlsSessionImpl::Callback : public TranscoderCallback {
public:
    explicit Callback(std::weak_ptr<TranscoderHlsSessionImpl> session) : session(std::move(session)) {}
    void done() override {
        if (auto owner = session.lock()) owner->runEnded();
    }

private:
    std::weak_ptr<TranscoderHlsSessionImpl> session;
};

TranscoderHlsSessionImpl::Run::~Run() {
    if (transcoder) transcoder->stop(false);
}

TranscoderHlsSessionImpl::TranscoderHlsSessionImpl(std::string name, const TranscoderOptions& options, std::shared_ptr<TempPath> tempPath)
    : id_(randomString(20)),
      name(std::move(name)),
      requested(hlsOptionsWithId(options, id_)),
      options(requested),
      tempPath(std::move(tempPath)) {
    if (options.container.type != ContainerType::HLS) throw std::invalid_argument("container type is not HLS");
}

TranscoderHlsSessionImpl::~TranscoderHlsSessionImpl() {
    previousRun.reset();
    currentRun.reset();
}

bool TranscoderHlsSessionImpl::matches(const std::string& otherName, const TranscoderOptions& otherOptions) const {
    // Compared with what was asked for, not with the restarted run's options (which carry the
    // first chunk number), so a restarted session is found again.
    return otherName == name && hlsOptionsWithId(otherOptions, id_) == requested;
}

void TranscoderHlsSessionImpl::start() {
    std::lock_guard<std::mutex> guard(mutex);
    stopped = false;
    previousRun = std::move(currentRun);
    startRun();
}

void TranscoderHlsSessionImpl::startRun() {
    auto run = std::make_unique<Run>();
    run->tempPath = tempPath->make_child();
    run->transcoder = std::make_shared<TranscoderImpl>(options);
    run->transcoder->setSourceUrl(name);
    run->transcoder->setTempPath(run->tempPath);
    run->transcoder->setDynamicBitRate(dynamicBitRate);
    run->started = Clock::now();
    currentRun = std::move(run);
    currentRun->transcoder->start(std::make_shared<Callback>(weak_from_this()));
}

void TranscoderHlsSessionImpl::runEnded() {
    std::unique_lock<std::mutex> guard(mutex);
    if (stopped) return;
    // A file or recording played to its end stays as it is: its playlist is final, and a player
    // that has it reads its segments (a new run would only play it again under other numbers).
    if (currentRun && currentRun->transcoder->finishedSource()) {
        logf(tc::LogLevelInfo, "HLS session %1%: source finished; serving its stream without restarting", id_);
        return;
    }
    if (currentRun) {
        std::error_code error;
        std::int32_t highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator(currentRun->tempPath->path(), error)) {
            const std::string file = entry.path().filename().string();
            std::size_t digits = 0;
            while (digits < file.size() && std::isdigit(static_cast<unsigned char>(file[digits]))) ++digits;
            if (digits > 0 && digits < 10) highest = std::max(highest, static_cast<std::int32_t>(std::stoi(file.substr(0, digits))));
        }
        nextChunkIndex = std::max(nextChunkIndex, highest) + 1;
        const bool quickFailure = Clock::now() - currentRun->started < kHlsQuickFailure;
        restartDelay = !quickFailure ? Clock::duration{0}
                       : restartDelay == Clock::duration{0}
                           ? Clock::duration{kHlsFirstRestartDelay}
                           : std::min<Clock::duration>(restartDelay * 2, kHlsMaxRestartDelay);
    }
    // The older run stays instead while a player still reads it (a short source can end again
    // before the player has moved on to the run after it).
    const bool previousInUse = previousRun && currentRun && previousRun->lastServed && *previousRun->lastServed >= currentRun->started;
    if (!previousInUse) previousRun = std::move(currentRun);
    currentRun.reset();
    options.container.firstChunkIndex = nextChunkIndex;
    if (restartDelay > Clock::duration{0}) {
        logf(tc::LogLevelWarning, "HLS session %1%: source ended at once; restarting in %2% s", id_,
             std::chrono::duration_cast<std::chrono::seconds>(restartDelay).count());
        // Waits on the ended transcoder's own thread; a stop wakes it.
        if (stoppedSignal.wait_for(guard, restartDelay, [this] { return stopped; })) return;
    }
    startRun();
}

void TranscoderHlsSessionImpl::stop(std::vector<std::shared_ptr<TranscoderImpl>>* transcoders) {
    std::unique_ptr<Run> previous, current;
    {
        std::lock_guard<std::mutex> guard(mutex);
        stopped = true;
        previous = std::move(previousRun);
        current = std::move(currentRun);
    }
    stoppedSignal.notify_all();
    if (!transcoders) return;
    for (Run* run : {previous.get(), current.get()})
        if (run) transcoders->push_back(run->transcoder);
}

std::optional<std::vector<std::uint8_t>> TranscoderHlsSessionImpl::read(const std::string& chunkName, bool served) {
    const Clock::time_point start = Clock::now();
    if (!hlsIsChunkName(chunkName)) return std::nullopt;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            lastAccess = Clock::now();
            const bool lastTry = lastAccess - start > std::chrono::seconds(1);
            if (currentRun) {
                if (auto bytes = hlsReadFile(currentRun->tempPath->path() + "/" + chunkName)) {
                    if (served) currentRun->lastServed = lastAccess;
                    // A segment of the newer run means its player has moved on; its playlist does
                    // not (a player that holds the previous run's playlist fetches its segments).
                    if (served && chunkName != "playlist.m3u8") previousRun.reset();
                    return bytes;
                }
            }
            // The playlist of a run that has just started is waited for (up to the last try): a
            // player given the previous run's would fetch from a run that may go next.
            if (previousRun && (chunkName != "playlist.m3u8" || !currentRun || lastTry)) {
                if (auto bytes = hlsReadFile(previousRun->tempPath->path() + "/" + chunkName)) {
                    if (served) previousRun->lastServed = lastAccess;
                    return bytes;
                }
            }
            if (lastTry) return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void TranscoderHlsSessionImpl::add_player(const std::string& player) {
    std::lock_guard<std::mutex> guard(mutex);
    players.insert(player);
}

void TranscoderHlsSessionImpl::set_dynamic_bit_rate(std::int32_t bitRate) {
    std::lock_guard<std::mutex> guard(mutex);
    dynamicBitRate = bitRate;
    if (currentRun) currentRun->transcoder->setDynamicBitRate(bitRate);
}

bool TranscoderHlsSessionImpl::wait_for_playlist(float seconds) {
    const Clock::time_point start = Clock::now();
    for (;;) {
        if (read("playlist.m3u8", false)) return true;
        if (Clock::now() - start >= std::chrono::duration<double>(seconds)) return false;
    }
}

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

TranscoderHlsServiceImpl::TranscoderHlsServiceImpl(TranscoderHlsServiceOptions options)
    : options(std::move(options)), tempPath(std::make_shared<TempPath>(this->options.tempPath)) {}

TranscoderHlsServiceImpl::~TranscoderHlsServiceImpl() {
    std::vector<std::shared_ptr<TranscoderImpl>> transcoders;
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (auto& [id, session] : sessions) session->stop(&transcoders);
        sessions.clear();
    }
    // Nothing of the service outlives it: its transcoders finish their files and let go.
    for (const auto& transcoder : transcoders) transcoder->waitForStop();
}

std::shared_ptr<TranscoderHlsSession> TranscoderHlsServiceImpl::make_session(const std::string& name, const TranscoderOptions& requested,
                                                                             std::optional<std::int32_t> dynamicBitRate) {
    std::lock_guard<std::mutex> guard(mutex);
    for (auto& [id, session] : sessions) {
        if (!session->matches(name, requested)) continue;
        logf(tc::LogLevelInfo, "Requested HLS session for \"%1%\"; returning existing session %2%", redactedUrl(name), id);
        session->touch();
        if (dynamicBitRate) session->set_dynamic_bit_rate(*dynamicBitRate);
        return session;
    }
    if (sessions.size() >= static_cast<std::size_t>(std::max(options.maxSessions, 0)))
        throw std::runtime_error("Too many transcoding sessions");
    auto session = std::make_shared<TranscoderHlsSessionImpl>(name, requested, tempPath->make_child());
    logf(tc::LogLevelInfo, "Requested HLS session for \"%1%\"; created new session %2%", redactedUrl(name), session->id());
    sessions[session->id()] = session;
    session->start();
    if (dynamicBitRate) session->set_dynamic_bit_rate(*dynamicBitRate);
    return session;
}

std::shared_ptr<TranscoderHlsSession> TranscoderHlsServiceImpl::find_session(const std::string& id) {
    std::lock_guard<std::mutex> guard(mutex);
    const auto found = sessions.find(id);
    return found == sessions.end() ? nullptr : found->second;
}

void TranscoderHlsServiceImpl::remove_player(const std::string& player) {
    std::lock_guard<std::mutex> guard(mutex);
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
