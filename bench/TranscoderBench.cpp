// The transcoder beside the ffmpeg command line doing the same work, in the same run and on the
// same cores (the ffmpeg processes and the agent inherit this process's CPU set: pin the run with
// taskset to compare on fewer):
//   - copy: a 60 s 720p30 H.264 + AAC source over HTTP (python3 on loopback) into 2 s HLS chunks,
//     ours (both streams passed through) against "ffmpeg -c copy"; "speed_ratio" = ffmpeg's
//     seconds / ours (1 is as fast);
//   - re-encode: the same source at 8 Mbit/s (within 1/16) and 256 kbit/s AAC, x264 "veryfast" and
//     "zerolatency", GOP of one chunk and a key frame 0.5 s in (a short first chunk), ours (the
//     dynamic bit rate on, as a player over remote access asks) against the same ffmpeg settings;
//     also each one's first chunk. "speed_ratio_without_startup" leaves out the ffmpeg process's
//     own start (ffmpeg -version), which the in-process transcoder does not pay;
//   - first chunk through a running agent (its own network namespace), from the /transcode request
//     to the first chunk's last byte, re-encoding at 720p: right after a fresh start of a hub
//     without a camera (the transcoder loads on that request), of a hub whose home holds a camera
//     (it loaded at start), and warm (a second source on the same agent); against a fresh ffmpeg's
//     first chunk of the same encode;
//   - memory and threads of that agent: idle, with four sessions running, and after their players
//     have left; against four ffmpeg processes doing the same encode.
// A missing tool skips the benchmark with a message.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "AgentHarness.h"
#include "platform/PropertyListSerialization.h"
#include "support/LocalServers.h"
#include "support/MediaPeers.h"
#include "support/TemporaryHome.h"
#include "support/TestFiles.h"
#include "transcoder/transcoder_impl.h"

namespace {

namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;

constexpr std::int64_t kBenchVideoRate = 8388608;
constexpr std::int64_t kBenchAudioRate = 262144;
constexpr int kBenchSessions = 4;

double benchSeconds(BenchClock::time_point since) { return std::chrono::duration<double>(BenchClock::now() - since).count(); }

// The 60 s 720p source, made once and kept (its encode takes longer than a benchmark run).
std::optional<std::string> transcoderBenchSourceDirectory(benchmark::State& state) {
    std::string whyNot;
    if (!MediaPeers::available(&whyNot) || !LocalServers::havePrograms({"time"}, &whyNot)) {
        state.SkipWithError(whyNot.c_str());
        return std::nullopt;
    }
    const std::string root = (fs::temp_directory_path() / "tovrin-transcoder-bench").string();
    fs::create_directories(root);
    fs::permissions(root, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    if (!fs::exists(root + "/source720p.ts") &&
        !MediaPeers::makeSource(root, "source720p.ts", {.seconds = 60, .width = 1280, .height = 720, .frameRate = 30, .audioChannels = 2},
                                &whyNot)) {
        state.SkipWithError(whyNot.c_str());
        return std::nullopt;
    }
    return root;
}

// Seconds until `playlist` exists and names a chunk; negative when it never does.
double transcoderBenchFirstChunk(const std::string& playlist, BenchClock::time_point start, const std::atomic<bool>& done) {
    while (!done) {
        std::ifstream file(playlist);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (text.find(".ts") != std::string::npos) return benchSeconds(start);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
}

struct BenchRun {
    double seconds = 0;
    double firstChunk = 0;
    double peakRssMiB = 0;  // ffmpeg's, from time(1)
};

BenchRun transcoderBenchOurs(const std::string& source, const std::string& directory, bool reencode) {
    fs::remove_all(directory);
    tc::TranscoderOptions options;
    options.container.type = tc::ContainerType::HLS;
    options.container.chunkDuration = 2.0f;
    options.container.dynamicBitRate = reencode;
    options.video.bitRate.bitRate = kBenchVideoRate;
    options.audio.bitRate.bitRate = kBenchAudioRate;
    BenchRun run;
    std::atomic<bool> done{false};
    const auto start = BenchClock::now();
    auto transcoder = std::make_shared<tc::TranscoderImpl>(options);
    transcoder->setSourceUrl(source);
    transcoder->setTempPath(directory);
    transcoder->start(nullptr);
    std::thread first([&] { run.firstChunk = transcoderBenchFirstChunk(directory + "/playlist.m3u8", start, done); });
    transcoder->waitForStop();
    run.seconds = benchSeconds(start);
    done = true;
    first.join();
    return run;
}

std::vector<std::string> transcoderBenchFFmpegArguments(const std::string& source, const std::string& directory, bool reencode) {
    const std::int64_t tolerance = kBenchVideoRate / 16;
    std::vector<std::string> argv{"/usr/bin/time", "-f", "maxrss=%M", "ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", source};
    if (reencode) {
        for (const std::string& word :
             {std::string("-c:v"), std::string("libx264"), std::string("-preset"), std::string("veryfast"), std::string("-tune"),
              std::string("zerolatency"), std::string("-b:v"), std::to_string(kBenchVideoRate), std::string("-minrate"),
              std::to_string(kBenchVideoRate - tolerance), std::string("-maxrate"), std::to_string(kBenchVideoRate + tolerance),
              std::string("-bufsize"), std::to_string(2 * (kBenchVideoRate + tolerance)), std::string("-g"), std::string("60"),
              // As ours: a key frame 0.5 s in, where a short first chunk ends.
              std::string("-force_key_frames"), std::string("0.5"), std::string("-hls_init_time"), std::string("0.5"),
              std::string("-c:a"), std::string("aac"), std::string("-b:a"), std::to_string(kBenchAudioRate)})
            argv.push_back(word);
    } else {
        for (const std::string& word : {std::string("-c"), std::string("copy")}) argv.push_back(word);
    }
    for (const std::string& word : {std::string("-f"), std::string("hls"), std::string("-hls_time"), std::string("2"),
                                    std::string("-hls_list_size"), std::string("0"), std::string("-hls_segment_filename"),
                                    directory + "/%d.ts", directory + "/playlist.m3u8"})
        argv.push_back(word);
    return argv;
}

BenchRun transcoderBenchFFmpeg(const std::string& source, const std::string& directory, bool reencode) {
    fs::remove_all(directory);
    fs::create_directories(directory);
    BenchRun run;
    std::atomic<bool> done{false};
    const auto start = BenchClock::now();
    std::thread first([&] { run.firstChunk = transcoderBenchFirstChunk(directory + "/playlist.m3u8", start, done); });
    std::string output;
    LocalServers::run(transcoderBenchFFmpegArguments(source, directory, reencode), &output);
    run.seconds = benchSeconds(start);
    done = true;
    first.join();
    if (const std::size_t at = output.find("maxrss="); at != std::string::npos) run.peakRssMiB = std::atof(output.c_str() + at + 7) / 1024.0;
    return run;
}

// What starting an ffmpeg process costs, before it reads anything.
double transcoderBenchFFmpegStartup() {
    const auto start = BenchClock::now();
    std::string output;
    LocalServers::run({"ffmpeg", "-hide_banner", "-version"}, &output);
    return benchSeconds(start);
}

// Ours against ffmpeg, alternating, over the iterations.
void transcoderBenchAgainstFFmpeg(benchmark::State& state, bool reencode) {
    const auto root = transcoderBenchSourceDirectory(state);
    if (!root) return;
    std::string whyNot;
    auto server = MediaPeers::startHttpServer(*root, &whyNot);
    if (!server) {
        state.SkipWithError(whyNot.c_str());
        return;
    }
    const std::string source = server->url("source720p.ts");
    tc::TranscoderFactory::ffInit();  // FFmpeg's own lines go to the (absent) transcoder log, not stderr
    BenchRun ours, theirs;
    double startup = 0;
    int runs = 0;
    for (auto _ : state) {
        startup += transcoderBenchFFmpegStartup();
        const BenchRun one = transcoderBenchOurs(source, *root + "/ours", reencode);
        const BenchRun other = transcoderBenchFFmpeg(source, *root + "/theirs", reencode);
        ours.seconds += one.seconds;
        ours.firstChunk += one.firstChunk;
        theirs.seconds += other.seconds;
        theirs.firstChunk += other.firstChunk;
        ++runs;
    }
    state.counters["ours_s"] = ours.seconds / runs;
    state.counters["ffmpeg_s"] = theirs.seconds / runs;
    state.counters["speed_ratio"] = theirs.seconds / ours.seconds;
    // Without the process start that the in-process transcoder does not pay.
    state.counters["ffmpeg_startup_s"] = startup / runs;
    state.counters["speed_ratio_without_startup"] = (theirs.seconds - startup) / ours.seconds;
    if (reencode) {
        state.counters["first_chunk_s"] = ours.firstChunk / runs;
        state.counters["ffmpeg_first_chunk_s"] = theirs.firstChunk / runs;
        state.counters["first_chunk_ratio"] = ours.firstChunk / theirs.firstChunk;
    }
}

void BM_TranscoderCopyAgainstFFmpegCopy(benchmark::State& state) { transcoderBenchAgainstFFmpeg(state, false); }
BENCHMARK(BM_TranscoderCopyAgainstFFmpegCopy)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

void BM_TranscoderReencodeAgainstFFmpegX264(benchmark::State& state) { transcoderBenchAgainstFFmpeg(state, true); }
BENCHMARK(BM_TranscoderReencodeAgainstFFmpegX264)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// --- Through the agent ---------------------------------------------------------------------------------

// A home of one device on loopback, where the media server runs: a receiver, or a camera.
fs::path transcoderBenchHome(const std::string& name, bool camera, std::uint16_t port) {
    useTemporaryHome();
    const fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / name;
    fs::remove_all(home);
    const fs::path settings = home / "data" / "Tovrin Agent";
    fs::create_directories(settings);
    const Value device(Dictionary::make({{"uuid", "D-1"}, {"name", "Source"}, {"type", camera ? 30 : 16}, {"address", "127.0.0.1"},
                                         {"port", static_cast<std::int64_t>(port)}}));
    const Value room(Dictionary::make({{"uuid", "R-1"}, {"name", "Hall"}, {"devices", Value(Array::make({device}))}}));
    writeFile(settings / "Tovrin.plist",
              *PropertyListSerialization::dataWithPropertyList(
                  Value(Dictionary::make({{"version", 74}, {"home", "H-bench"}, {"sync", 10}, {"rooms", Value(Array::make({room}))}})),
                  PropertyListFormat::Binary));
    return home;
}

std::string transcoderBenchGet(int port, const std::string& target) {
    return agentbench::httpExchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

std::optional<std::string> transcoderBenchHeader(const std::string& answer, const std::string& name) {
    const std::size_t at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::nullopt;
    const std::size_t start = at + name.size() + 4;
    return answer.substr(start, answer.find("\r\n", start) - start);
}

// Seconds from the /transcode request to the first chunk's last byte, as a player sees them; a
// negative number when a step failed.
double transcoderBenchPlayerFirstChunk(int port, const std::string& sourceUrl, const std::string& player) {
    const auto start = BenchClock::now();
    const std::string redirect =
        transcoderBenchGet(port, "/transcode?sourceUrl=" + sourceUrl + "&chunkDuration=2&dynamicBitRate=8650752&player=" + player);
    const std::optional<std::string> location = transcoderBenchHeader(redirect, "Location");
    if (!location) return -1;
    const std::string playlist = transcoderBenchGet(port, *location);
    const std::size_t at = playlist.find("/transcode?hlsSession=");
    if (playlist.rfind("HTTP/1.1 200", 0) != 0 || at == std::string::npos) return -1;
    const std::string chunk = transcoderBenchGet(port, playlist.substr(at, playlist.find('\n', at) - at));
    if (chunk.rfind("HTTP/1.1 200", 0) != 0) return -1;
    return benchSeconds(start);
}

double transcoderBenchThreads(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::atof(line.c_str() + 8);
    return 0;
}

// Runs `body` inside a network namespace of its own, with the media server on its loopback (where
// the agents' homes have their device); false (the reason on the state) when anything failed.
bool transcoderBenchInsideOwnNetwork(benchmark::State& state, const std::string& root, const std::function<bool(MediaServer&)>& body) {
    bool succeeded = false;
    agentbench::insideOwnNetwork(state, [&] {
        std::string whyNot;
        auto server = MediaPeers::startHttpServer(root, &whyNot);
        if (!server) state.SkipWithError(whyNot.c_str());
        else succeeded = body(*server);
    });
    return succeeded;
}

// A fresh agent with that home, serving and settled (its start-up work, and a preload, over).
std::unique_ptr<AgentProcess> transcoderBenchAgent(benchmark::State& state, const agentbench::Ports& ports, const std::string& name, bool camera,
                                                   const MediaServer& server) {
    auto agent = std::make_unique<AgentProcess>(transcoderBenchHome(name, camera, server.port()).string(), ports.environment());
    if (!agentbench::waitUntilServing(state, *agent, ports, BenchClock::now())) return nullptr;
    agentbench::waitUntilSettled(agent->pid());
    return agent;
}

void BM_TranscoderFirstChunkThroughTheAgent(benchmark::State& state) {
    const auto root = transcoderBenchSourceDirectory(state);
    if (!root) return;
    double fresh = 0, preloaded = 0, warm = 0, theirs = 0;
    int runs = 0;
    const bool measured = transcoderBenchInsideOwnNetwork(state, *root, [&](MediaServer& server) {
        const auto measure = [&](bool camera, double* first, double* second) {
            const agentbench::Ports ports;
            const auto agent = transcoderBenchAgent(state, ports, camera ? "camera" : "receiver", camera, server);
            if (!agent) return false;
            *first += transcoderBenchPlayerFirstChunk(ports.web, server.url("source720p.ts"), "first");
            if (second) {
                // The first session gone (its encoder would share the cores), a second source.
                transcoderBenchGet(ports.web, "/transcode?playerStopped=first");
                *second += transcoderBenchPlayerFirstChunk(ports.web, server.url("source720p.ts?warm"), "second");
            }
            agentbench::stop(*agent);
            return true;
        };
        for (auto _ : state) {
            if (!measure(false, &fresh, &warm) || !measure(true, &preloaded, nullptr)) return false;
            theirs += transcoderBenchFFmpeg(server.url("source720p.ts"), *root + "/theirs", true).firstChunk;
            ++runs;
        }
        return true;
    });
    if (!measured || runs == 0) return;
    state.counters["fresh_s"] = fresh / runs;
    state.counters["camera_home_fresh_s"] = preloaded / runs;
    state.counters["warm_s"] = warm / runs;
    state.counters["ffmpeg_fresh_s"] = theirs / runs;
    state.counters["fresh_ratio"] = fresh / theirs;
    state.counters["camera_home_fresh_ratio"] = preloaded / theirs;
    state.counters["warm_ratio"] = warm / theirs;
}
BENCHMARK(BM_TranscoderFirstChunkThroughTheAgent)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

void BM_TranscoderFourSessionsMemoryAndThreads(benchmark::State& state) {
    const auto root = transcoderBenchSourceDirectory(state);
    if (!root) return;
    double idleRss = 0, busyRss = 0, afterRss = 0, idleThreads = 0, busyThreads = 0, afterThreads = 0, ffmpegRss = 0;
    double idleAnonymous = 0, afterAnonymous = 0;  // without the pages of the program and its libraries
    int runs = 0;
    const bool measured = transcoderBenchInsideOwnNetwork(state, *root, [&](MediaServer& server) {
        for (auto _ : state) {
            const agentbench::Ports ports;
            const auto agent = transcoderBenchAgent(state, ports, "sessions", false, server);
            if (!agent) return false;
            const pid_t pid = agent->pid();
            const double idleThreadsNow = transcoderBenchThreads(pid);
            idleRss += agentbench::residentKilobytes(pid) / 1024.0;
            idleAnonymous += agentbench::anonymousKilobytes(pid) / 1024.0;
            idleThreads += idleThreadsNow;
            for (int i = 0; i < kBenchSessions; ++i) {
                if (transcoderBenchPlayerFirstChunk(ports.web, server.url("source720p.ts?" + std::to_string(i)), "p" + std::to_string(i)) < 0) {
                    state.SkipWithError("a session gave no chunk");
                    return false;
                }
            }
            // All four encode: the highest of a few looks over two seconds.
            double rss = 0, threads = 0;
            for (int i = 0; i < 20; ++i) {
                rss = std::max(rss, agentbench::residentKilobytes(pid) / 1024.0);
                threads = std::max(threads, transcoderBenchThreads(pid));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            busyRss += rss;
            busyThreads += threads;
            for (int i = 0; i < kBenchSessions; ++i) transcoderBenchGet(ports.web, "/transcode?playerStopped=p" + std::to_string(i));
            // The encoders end: the threads go back to what the idle agent had (or ten seconds pass).
            for (int i = 0; i < 100 && transcoderBenchThreads(pid) > idleThreadsNow; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            afterRss += agentbench::residentKilobytes(pid) / 1024.0;
            afterAnonymous += agentbench::anonymousKilobytes(pid) / 1024.0;
            afterThreads += transcoderBenchThreads(pid);
            agentbench::stop(*agent);
            ffmpegRss += kBenchSessions * transcoderBenchFFmpeg(server.url("source720p.ts"), *root + "/theirs", true).peakRssMiB;
            ++runs;
        }
        return true;
    });
    if (!measured || runs == 0) return;
    state.counters["idle_rss_MiB"] = idleRss / runs;
    state.counters["four_sessions_rss_MiB"] = busyRss / runs;
    state.counters["after_rss_MiB"] = afterRss / runs;
    state.counters["idle_anonymous_MiB"] = idleAnonymous / runs;
    state.counters["after_anonymous_MiB"] = afterAnonymous / runs;
    state.counters["idle_threads"] = idleThreads / runs;
    state.counters["four_sessions_threads"] = busyThreads / runs;
    state.counters["after_threads"] = afterThreads / runs;
    state.counters["four_ffmpeg_rss_MiB"] = ffmpegRss / runs;
    state.counters["rss_rise_ratio"] = (busyRss - idleRss) / ffmpegRss;
}
BENCHMARK(BM_TranscoderFourSessionsMemoryAndThreads)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace
