// The cost of a log call with the diagnostics gate closed (the common case: two flag reads) and
// open (format, build the line, append it to the file).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/TovrinConfiguration.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "support/TemporaryHome.h"

namespace {

void BM_LogMessageGateClosed(benchmark::State& state) {
    useTemporaryHome();
    TovrinConfiguration::setCollectDiagnostics(false);
    const std::string device = "Living Room TV";
    for (auto _ : state) {
        TovrinLogMessage(5, TovrinLogContextController, "%@: sent %d bytes to %@:%d", device, 42, "10.0.0.7", 4998);
    }
}
BENCHMARK(BM_LogMessageGateClosed);

void BM_LogMessageGateOpen(benchmark::State& state) {
    useTemporaryHome();
    if (state.thread_index() == 0) {
        TovrinConfiguration::setCollectDiagnostics(true);
        TovrinLog::shared().deleteLogFile();
    }
    const std::string device = "Living Room TV";
    for (auto _ : state) {
        TovrinLogMessage(5, TovrinLogContextController, "%@: sent %d bytes to %@:%d", device, 42, "10.0.0.7", 4998);
    }
    if (state.thread_index() == 0) {
        TovrinConfiguration::setCollectDiagnostics(false);
        TovrinLog::shared().deleteLogFile();
    }
}
BENCHMARK(BM_LogMessageGateOpen)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
