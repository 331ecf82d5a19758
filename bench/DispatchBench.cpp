// How fast work can be handed to the main queue, the global queue and a serial queue.
// The benchmark thread is the process's initial thread, so it is the main thread and drains the
// main loop itself.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"

namespace {

constexpr int kBatch = 1000;

// Counts finished work and wakes the benchmark thread when a batch is complete.
class BatchCounter {
public:
    void done() {
        if (++count_ == kBatch) {
            std::lock_guard lock(mutex_);
            finished_.notify_one();
        }
    }
    void waitAndReset() {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return count_.load() == kBatch; });
        count_ = 0;
    }

private:
    std::atomic<int> count_{0};
    std::mutex mutex_;
    std::condition_variable finished_;
};

void BM_MainQueuePostAndDrain(benchmark::State& state) {
    int ran = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) DispatchQueue::main().async([&ran] { ++ran; });
        RunLoop::main().runUntil([&ran] { return ran == kBatch; }, 10);
        ran = 0;
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MainQueuePostAndDrain);

void BM_MainQueuePostFromAnotherThread(benchmark::State& state) {
    std::atomic<int> ran{0};
    for (auto _ : state) {
        std::thread poster([&ran] {
            for (int i = 0; i < kBatch; ++i) DispatchQueue::main().async([&ran] { ++ran; });
        });
        RunLoop::main().runUntil([&ran] { return ran.load() == kBatch; }, 10);
        poster.join();
        ran = 0;
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MainQueuePostFromAnotherThread)->UseRealTime();

void BM_GlobalQueuePost(benchmark::State& state) {
    BatchCounter counter;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) DispatchQueue::global().async([&counter] { counter.done(); });
        counter.waitAndReset();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_GlobalQueuePost)->UseRealTime();

void BM_SerialQueuePost(benchmark::State& state) {
    DispatchQueue queue("bench.serial");
    BatchCounter counter;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) queue.async([&counter] { counter.done(); });
        counter.waitAndReset();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SerialQueuePost)->UseRealTime();

}  // namespace
