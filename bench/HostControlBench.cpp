// Host control on a real X server (Xvfb).
//
// BM_HostControlKeyPress: one key press from the host-control interface to the X server, against
// xdotool's own "key" command on the same display (its 12 ms pause between keys set to 0, so the
// reference is the program's start-up and its X round trips). Both return once the server has
// processed the press; xev on the root window confirms afterwards that every press arrived.
// Counters: p50_us, p99_us (ours), floor_p50_us, floor_p99_us (xdotool), p50_ratio, p99_ratio,
// and presses_seen (KeyPress events xev saw, for both together).
//
// BM_HostControlScreenTiles: a full 1920 x 1080 picture (a patterned root window) captured and
// cut into 32 x 32 PNG tiles, against the same capture encoded as one PNG, in the same iteration.
// Counters: tiles, tile_bytes, whole_bytes, tiles_ms, whole_ms and time_ratio (tiles / whole).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "PressTiming.h"
#include "platform/HostControl.h"
#include "support/HostControlPeers.h"
#include "support/LocalServers.h"

namespace {

std::size_t countOccurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// KeyPress events xev has logged, once it holds `expected` of them or after a bounded wait.
std::size_t keyPressesSeen(const RootEventLog& log, std::size_t expected) {
    std::size_t seen = countOccurrences(log.text(), "KeyPress event");
    for (int attempt = 0; attempt < 100 && seen < expected; ++attempt) {
        usleep(50'000);
        seen = countOccurrences(log.text(), "KeyPress event");
    }
    return seen;
}

void BM_HostControlKeyPress(benchmark::State& state) {
    std::string whyNot;
    const auto display = VirtualDisplay::start(1920, 1080, &whyNot);
    if (!display) {
        state.SkipWithError(whyNot.c_str());
        return;
    }
    const auto keys = display->watchRootEvents("keyboard", &whyNot);
    if (!keys) {
        state.SkipWithError(whyNot.c_str());
        return;
    }
    const std::unique_ptr<HostControl> host = HostControl::makeLinux();
    const std::uint32_t keysym = keysymForKeyName("a");
    std::vector<double> ours;
    std::vector<double> floor;
    for (auto _ : state) {
        const auto start = press::Clock::now();
        const HostControlResult result = host->pressKey(keysym, {});
        const auto pressed = press::Clock::now();
        const std::optional<std::string> reference = display->xdotool({"key", "--delay", "0", "a"});
        const auto referenced = press::Clock::now();
        if (result != HostControlResult::done || !reference) {
            state.SkipWithError("a key press failed");
            return;
        }
        ours.push_back(std::chrono::duration<double, std::micro>(pressed - start).count());
        floor.push_back(std::chrono::duration<double, std::micro>(referenced - pressed).count());
    }
    press::report(state, ours, floor);
    const std::size_t expected = 2 * ours.size();
    const std::size_t seen = keyPressesSeen(*keys, expected);
    state.counters["presses_seen"] = static_cast<double>(seen);
    if (seen < expected) state.SkipWithError("xev did not see every key press");
}
BENCHMARK(BM_HostControlKeyPress)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_HostControlScreenTiles(benchmark::State& state) {
    constexpr int kWidth = 1920, kHeight = 1080, kTile = 32;
    std::string whyNot;
    const auto display = VirtualDisplay::start(kWidth, kHeight, &whyNot);
    if (!display || !LocalServers::havePrograms({"xsetroot"}, &whyNot)) {
        state.SkipWithError(whyNot.c_str());
        return;
    }
    if (!LocalServers::run({"xsetroot", "-mod", "7", "5", "-fg", "#20c040", "-bg", "#402010"})) {
        state.SkipWithError("xsetroot failed");
        return;
    }
    const std::unique_ptr<HostControl> host = HostControl::makeLinux();
    double tilesSeconds = 0, wholeSeconds = 0;
    std::size_t tiles = 0, tileBytes = 0, wholeBytes = 0;
    for (auto _ : state) {
        const auto start = press::Clock::now();
        const std::optional<ScreenImage> shot = host->captureScreen();
        if (!shot || shot->width != kWidth || shot->height != kHeight) {
            state.SkipWithError("no full-screen picture");
            return;
        }
        tiles = tileBytes = 0;
        for (int y = 0; y < kHeight; y += kTile) {
            for (int x = 0; x < kWidth; x += kTile) {
                const auto png = encodePNG(*shot, x, y, std::min(kTile, kWidth - x), std::min(kTile, kHeight - y));
                if (!png) {
                    state.SkipWithError("a tile did not encode");
                    return;
                }
                ++tiles;
                tileBytes += png->size();
            }
        }
        const auto tiled = press::Clock::now();
        const std::optional<ScreenImage> again = host->captureScreen();
        const auto whole = again ? encodePNG(*again, 0, 0, kWidth, kHeight) : std::nullopt;
        const auto end = press::Clock::now();
        if (!whole) {
            state.SkipWithError("the whole picture did not encode");
            return;
        }
        wholeBytes = whole->size();
        tilesSeconds += std::chrono::duration<double>(tiled - start).count();
        wholeSeconds += std::chrono::duration<double>(end - tiled).count();
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["tiles"] = static_cast<double>(tiles);
    state.counters["tile_bytes"] = static_cast<double>(tileBytes);
    state.counters["whole_bytes"] = static_cast<double>(wholeBytes);
    state.counters["tiles_ms"] = 1000 * tilesSeconds / iterations;
    state.counters["whole_ms"] = 1000 * wholeSeconds / iterations;
    state.counters["time_ratio"] = wholeSeconds > 0 ? tilesSeconds / wholeSeconds : 0;
}
BENCHMARK(BM_HostControlScreenTiles)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
