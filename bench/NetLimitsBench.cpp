// What the network layer's limits cost and what they hold, on loopback:
//   - gzip inflation of a 64 MiB body (MiB/s of output), beside `gzip -dc` on the same file in the
//     same run ("ratio" is ours divided by gzip's; above 1: we are faster), and with an output cap
//     that a 1 MiB bomb runs into (time to the refusal, resident memory it cost);
//   - 1,000 socket streams on one run loop, each feeding a peer that never reads, for a few
//     seconds: writers that wait while hasSpaceAvailable() is false, and writers that ignore it
//     and run into the pending-bytes cap. Resident memory must stay near 1,000 times the limit.
// Every peer is on 127.0.0.1; every loop is bounded in time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "net/TovrinSocketStream.h"
#include "platform/Compression.h"
#include "platform/RunLoop.h"
#include "support/BenchSockets.h"
#include "support/RunLoopThread.h"
#include "support/TLSFixtures.h"
#include "support/TemporaryHome.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double statusMebibytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::char_traits<char>::length(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0) return std::atof(line.c_str() + length) / 1024.0;
    }
    return 0;
}
double residentMebibytes() { return statusMebibytes("VmRSS:"); }
double peakResidentMebibytes() { return statusMebibytes("VmHWM:"); }
void resetPeakResidentMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// --- gzip ------------------------------------------------------------------------------------------

// Configuration-like text: compresses about as well as the hub's own bodies.
Bytes sampleText(std::size_t size) {
    Bytes bytes;
    bytes.reserve(size);
    std::mt19937 random(7);
    while (bytes.size() < size) {
        const std::string line = "{\"device\": " + std::to_string(random() % 500) + ", \"command\": \"power\", \"value\": " +
                                 std::to_string(random() % 100000) + "}\n";
        bytes.insert(bytes.end(), line.begin(), line.end());
    }
    bytes.resize(size);
    return bytes;
}

void BM_GzipInflate64MiB(benchmark::State& state) {
    useTemporaryHome();
    const Bytes plain = sampleText(64u << 20);
    const Bytes packed = *gzipCompress(plain);
    const std::string path = std::string(std::getenv("TOVRIN_HOME")) + "/inflate.gz";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(packed.data()),
                                                 static_cast<std::streamsize>(packed.size()));
    double ours = 0;
    for (auto _ : state) {
        const auto begun = Clock::now();
        auto inflated = gzipDecompress(packed);
        ours += secondsSince(begun);
        if (!inflated || inflated->size() != plain.size()) {
            state.SkipWithError("inflation failed");
            return;
        }
        benchmark::DoNotOptimize(inflated->data());
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["MiB_per_s"] = 64 * iterations / ours;
    state.counters["compressed_MiB"] = static_cast<double>(packed.size()) / 1048576.0;

    std::string whyNot;
    if (!isProgramAvailable("gzip")) {
        state.SetLabel("no reference: gzip is missing");
        return;
    }
    double theirs = 0;
    for (int i = 0; i < static_cast<int>(iterations); ++i) {
        const auto begun = Clock::now();
        if (std::system(("gzip -dc '" + path + "' > /dev/null").c_str()) != 0) return;
        theirs += secondsSince(begun);
    }
    state.counters["gzip_MiB_per_s"] = 64 * iterations / theirs;
    state.counters["ratio"] = theirs / ours;
}
BENCHMARK(BM_GzipInflate64MiB)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GzipBombAgainstTheCap(benchmark::State& state) {
    // 1 GiB of zeros packs into about 1 MiB.
    const Bytes bomb = *gzipCompress(Bytes(std::size_t(1) << 30, 0));
    const std::size_t cap = 64u << 20;
    double seconds = 0, growth = 0;
    for (auto _ : state) {
        const double before = residentMebibytes();
        resetPeakResidentMemory();
        const auto begun = Clock::now();
        Error error;
        const auto inflated = gzipDecompress(bomb, &error, cap);
        seconds += secondsSince(begun);
        growth = std::max(growth, peakResidentMebibytes() - before);
        if (inflated || error.code != CompressionErrorTooLarge) {
            state.SkipWithError("the bomb was not refused");
            return;
        }
    }
    state.counters["bomb_KiB"] = static_cast<double>(bomb.size()) / 1024.0;
    state.counters["ms_to_refusal"] = seconds * 1000 / static_cast<double>(state.iterations());
    state.counters["peak_rss_growth_MiB"] = growth;
    state.counters["cap_MiB"] = static_cast<double>(cap) / 1048576.0;
}
BENCHMARK(BM_GzipBombAgainstTheCap)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- Slow readers ----------------------------------------------------------------------------------

constexpr int kReaders = 1000;
constexpr std::size_t kEventSize = 4096;
constexpr double kRunSeconds = 3;

// The owner of every stream: an event source that offers each stream one event per tick.
class EventSource : public TovrinSocketStreamDelegate {
public:
    explicit EventSource(bool respectsHighWaterMark) : respectsHighWaterMark_(respectsHighWaterMark) {}
    void tovrinSocketStreamHasDataAvailable(TovrinSocketStream& stream) override { stream.readData(); }
    void tovrinSocketStream(TovrinSocketStream&, const Error& error) override {
        if (error.code == TovrinSocketStreamStatusWriteBufferFull) ++closedForFullBuffer;
    }
    void offer(TovrinSocketStream& stream, const Bytes& event) {
        if (respectsHighWaterMark_ && !stream.hasSpaceAvailable()) {
            ++dropped;  // what an event stream does for a slow handset
            return;
        }
        if (stream.writeData(event)) ++written;
    }
    std::uint64_t written = 0;
    std::uint64_t dropped = 0;
    std::atomic<int> closedForFullBuffer{0};

private:
    const bool respectsHighWaterMark_;
};

// Arg 1: writers wait while the stream is full; arg 0: they ignore it and meet the cap.
void BM_ThousandSlowReadersOnOneLoop(benchmark::State& state) {
    const bool respects = state.range(0) == 1;
    if (!raiseDescriptorLimit(3 * kReaders + 64)) {
        state.SkipWithError("cannot open enough descriptors");
        return;
    }
    TovrinSocketStreamLimits limits;
    limits.writeHighWaterMark = 64 * 1024;
    limits.maximumPendingWriteLength = 256 * 1024;
    for (auto _ : state) {
        RunLoopThread thread;
        RunLoop* loop = &thread.loop();

        LoopbackListener listener(kReaders + 16);
        std::vector<int> readers;  // the peers: they never read
        auto source = std::make_shared<EventSource>(respects);
        auto streams = std::make_shared<std::vector<std::shared_ptr<TovrinSocketStream>>>();
        const double before = residentMebibytes();
        for (int i = 0; i < kReaders; ++i) {
            const int reader = connectToLoopback(listener.port());
            const int accepted = reader >= 0 ? listener.accept(5) : -1;
            if (accepted < 0) {
                if (reader >= 0) close(reader);
                break;
            }
            // Small kernel buffers, so that the streams' own buffers are what fills.
            const int small = 16 * 1024;
            setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            setsockopt(accepted, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            readers.push_back(reader);
            loop->perform([accepted, source, streams, loop, limits] {
                auto stream = TovrinSocketStream::initWithNative(accepted, "", "", "", source);
                if (!stream) return;
                stream->setLimits(limits);
                stream->scheduleOnRunLoop(loop);
                streams->push_back(stream);
            });
        }
        resetPeakResidentMemory();
        const Bytes event(kEventSize, 'e');
        const auto begun = Clock::now();
        std::atomic<bool> ticking{true};
        // One tick every 10 ms offers every stream an event: 400 KiB/s per reader.
        while (secondsSince(begun) < kRunSeconds) {
            loop->perform([source, streams, &event] {
                for (auto& stream : *streams) source->offer(*stream, event);
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ticking = false;
        std::binary_semaphore measured{0};
        double pending = 0;
        loop->perform([&] {
            for (auto& stream : *streams) pending += static_cast<double>(stream->pendingWriteLength());
            measured.release();
        });
        measured.acquire();
        const double peak = peakResidentMebibytes() - before;

        loop->perform([streams, loop] {
            for (auto& stream : *streams) stream->invalidate();
            streams->clear();
            loop->stop();
        });
        thread.join();
        for (int reader : readers) close(reader);

        state.counters["readers"] = static_cast<double>(readers.size());
        state.counters["peak_rss_growth_MiB"] = peak;
        state.counters["pending_MiB_at_end"] = pending / 1048576.0;
        state.counters["events_written"] = static_cast<double>(source->written);
        state.counters["events_dropped"] = static_cast<double>(source->dropped);
        state.counters["closed_for_full_buffer"] = source->closedForFullBuffer.load();
        state.counters["limit_MiB_x_readers"] =
            static_cast<double>(respects ? limits.writeHighWaterMark : limits.maximumPendingWriteLength) * kReaders / 1048576.0;
    }
}
BENCHMARK(BM_ThousandSlowReadersOnOneLoop)->Arg(1)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
