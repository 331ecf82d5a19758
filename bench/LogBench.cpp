// The cost of a log call with the diagnostics gate closed (the common case: a branch on two flags),
// beside the same loop without it, and open (format, build the line, append it to the file kept
// open), beside the floor of the open case: one write() of a line of the same length to a file
// already open.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "config/TovrinConfiguration.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Value.h"
#include "support/TemporaryHome.h"

namespace {

// The closed gate is one branch on two flags: beside the same loop without the call (the reference
// below), it adds a few nanoseconds. The costly argument is never built while the gate is closed.
void BM_LogMessageGateClosed(benchmark::State& state) {
    useTemporaryHome();
    TovrinConfiguration::setCollectDiagnostics(false);
    const std::string device = "Living Room TV";
    for (auto _ : state) {
        benchmark::DoNotOptimize(device.data());
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: sent %d bytes to %@:%d", device, 42, "10.0.0.7", 4998);
    }
}
BENCHMARK(BM_LogMessageGateClosed);

void BM_LogMessageGateClosedCostlyArgument(benchmark::State& state) {
    useTemporaryHome();
    TovrinConfiguration::setCollectDiagnostics(false);
    const Dictionary record = Dictionary::make({{"uuid", "D-AVR"}, {"name", "Living Room TV"}, {"port", 4998}});
    for (auto _ : state) {
        benchmark::DoNotOptimize(record.count());
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "sent to %@", Value(record).description());
    }
}
BENCHMARK(BM_LogMessageGateClosedCostlyArgument);

void BM_LogMessageAbsentReference(benchmark::State& state) {
    const std::string device = "Living Room TV";
    for (auto _ : state) benchmark::DoNotOptimize(device.data());
}
BENCHMARK(BM_LogMessageAbsentReference);

void BM_LogMessageGateOpen(benchmark::State& state) {
    useTemporaryHome();
    if (state.thread_index() == 0) {
        TovrinConfiguration::setCollectDiagnostics(true);
        TovrinLog::shared().deleteLogFile();
    }
    const std::string device = "Living Room TV";
    for (auto _ : state) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: sent %d bytes to %@:%d", device, 42, "10.0.0.7", 4998);
    }
    if (state.thread_index() == 0) {
        TovrinConfiguration::setCollectDiagnostics(false);
        TovrinLog::shared().deleteLogFile();
    }
}
BENCHMARK(BM_LogMessageGateOpen)->ThreadRange(1, 8)->UseRealTime();

void BM_LogLineWriteReference(benchmark::State& state) {
    const std::string path = useTemporaryHome() + "/reference-log.txt";
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_TRUNC, 0600);
    const std::string line = "2024-05-06 07:08:09.045 tovrin-bench[812:4711] Living Room TV: sent 42 bytes to 10.0.0.7:4998\n";
    for (auto _ : state) benchmark::DoNotOptimize(write(fd, line.data(), line.size()));
    close(fd);
    std::filesystem::remove(path);
}
BENCHMARK(BM_LogLineWriteReference);

}  // namespace
