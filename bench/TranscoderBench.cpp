// The transcoder beside the ffmpeg command line doing the same work in the same run:
//   - a 60 s 720p30 H.264 + AAC source over HTTP (python3 on loopback) re-encoded to the route's
//     default HLS ladder (8 Mbit/s video within 1/16, 256 kbit/s AAC, 2 s segments, GOP of one
//     segment; the dynamic bit rate is on, as for a player over remote access, so nothing is
//     copied; x264 at the real-time settings the transcoder uses, "veryfast" and "zerolatency"):
//     seconds each, and "speed_ratio" = ffmpeg's time / ours (goal: 0.95 or more);
//   - the time until the first segment is listed in the playlist, ours and ffmpeg's;
//   - resident memory: the rise of our process's RSS during one session, and ffmpeg's peak RSS.
// A missing tool skips the benchmark with a message.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/LocalServers.h"
#include "support/MediaPeers.h"
#include "transcoder/transcoder_impl.h"

namespace {

namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;

long transcoderBenchRssKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Seconds until `playlist` exists and names a segment; negative when it never does.
double transcoderBenchFirstSegment(const std::string& playlist, BenchClock::time_point start, const std::atomic<bool>& done) {
    while (!done) {
        std::ifstream file(playlist);
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (text.find(".ts") != std::string::npos) return std::chrono::duration<double>(BenchClock::now() - start).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

void BM_TranscoderHlsLadder720p(benchmark::State& state) {
    std::string whyNot;
    if (!MediaPeers::available(&whyNot) || !LocalServers::havePrograms({"time"}, &whyNot)) {
        state.SkipWithError(whyNot.c_str());
        return;
    }
    const std::string root = (fs::temp_directory_path() / "tovrin-transcoder-bench").string();
    fs::create_directories(root);
    if (!fs::exists(root + "/source720p.ts")) {
        // Made once and kept: the encode takes longer than the benchmark.
        if (!MediaPeers::makeSource(root, "source720p.ts", {.seconds = 60, .width = 1280, .height = 720, .frameRate = 30, .audioChannels = 2},
                                    &whyNot)) {
            state.SkipWithError(whyNot.c_str());
            return;
        }
    }
    auto server = MediaPeers::startHttpServer(root, &whyNot);
    if (!server) {
        state.SkipWithError(whyNot.c_str());
        return;
    }
    const std::string source = server->url("source720p.ts");
    tc::TranscoderFactory::ffInit();  // FFmpeg's own lines go to the (absent) transcoder log, not stderr

    tc::TranscoderOptions options;
    options.container.type = tc::ContainerType::HLS;
    options.container.dynamicBitRate = true;
    options.video.bitRate.bitRate = 8388608;
    options.audio.bitRate.bitRate = 262144;
    const std::int64_t tolerance = 8388608 / 16;

    double ours = 0, theirs = 0, ourFirst = 0, theirFirst = 0, rssRise = 0, ffmpegRss = 0;
    int runs = 0;
    for (auto _ : state) {
        // Ours.
        fs::remove_all(root + "/ours");
        const long baseline = transcoderBenchRssKiB();
        std::atomic<long> peak{baseline};
        std::atomic<bool> done{false};
        const auto start = BenchClock::now();
        {
            auto transcoder = std::make_shared<tc::TranscoderImpl>(options);
            transcoder->setSourceUrl(source);
            transcoder->setTempPath(root + "/ours");
            transcoder->start(nullptr);
            std::thread sampler([&] {
                while (!done) {
                    peak = std::max(peak.load(), transcoderBenchRssKiB());
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            });
            std::thread first([&] { ourFirst += transcoderBenchFirstSegment(root + "/ours/playlist.m3u8", start, done); });
            transcoder->waitForStop();
            ours += std::chrono::duration<double>(BenchClock::now() - start).count();
            done = true;
            sampler.join();
            first.join();
        }
        rssRise += static_cast<double>(peak - baseline) / 1024.0;

        // The ffmpeg command line, same ladder.
        fs::remove_all(root + "/theirs");
        fs::create_directories(root + "/theirs");
        std::atomic<bool> theirsDone{false};
        const auto theirStart = BenchClock::now();
        std::thread theirFirstSegment([&] { theirFirst += transcoderBenchFirstSegment(root + "/theirs/playlist.m3u8", theirStart, theirsDone); });
        std::string output;
        LocalServers::run({"/usr/bin/time", "-f", "maxrss=%M", "ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", source,
                           "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-b:v", "8388608", "-minrate", std::to_string(8388608 - tolerance), "-maxrate",
                           std::to_string(8388608 + tolerance), "-bufsize", std::to_string(2 * (8388608 + tolerance)), "-g", "60",
                           "-c:a", "aac", "-b:a", "262144", "-f", "hls", "-hls_flags", "delete_segments", "-hls_segment_filename",
                           root + "/theirs/%d.ts", root + "/theirs/playlist.m3u8"},
                          &output);
        theirs += std::chrono::duration<double>(BenchClock::now() - theirStart).count();
        theirsDone = true;
        theirFirstSegment.join();
        if (const std::size_t at = output.find("maxrss="); at != std::string::npos) ffmpegRss += std::atof(output.c_str() + at + 7) / 1024.0;
        ++runs;
    }
    state.counters["ours_s"] = ours / runs;
    state.counters["ffmpeg_s"] = theirs / runs;
    state.counters["speed_ratio"] = theirs / ours;
    state.counters["first_segment_s"] = ourFirst / runs;
    state.counters["ffmpeg_first_segment_s"] = theirFirst / runs;
    state.counters["session_rss_MiB"] = rssRise / runs;
    state.counters["ffmpeg_peak_rss_MiB"] = ffmpegRss / runs;
    std::ifstream loadAverage("/proc/loadavg");
    double oneMinute = 0;
    loadAverage >> oneMinute;
    state.counters["load_average"] = oneMinute;
}
BENCHMARK(BM_TranscoderHlsLadder720p)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace
