// The cost of a log call with the diagnostics gate closed (the common case: two flag reads) and
// open (format, build the line, append it to the file).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/TovrinConfiguration.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

namespace {

// Points TOVRIN_HOME at a fresh folder for the benchmarks and removes it at exit, so that neither
// the settings nor the log of a real home are touched.
class BenchHome {
public:
    BenchHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tovrin-bench-XXXXXX").string();
        if (mkdtemp(pattern.data())) {
            path_ = pattern;
            setenv("TOVRIN_HOME", path_.c_str(), 1);
        }
    }
    ~BenchHome() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }

private:
    std::string path_;
};

void useBenchHome() { static BenchHome home; }

void BM_LogMessageGateClosed(benchmark::State& state) {
    useBenchHome();
    TovrinConfiguration::setCollectDiagnostics(false);
    const std::string device = "Living Room TV";
    for (auto _ : state) {
        TovrinLogMessage(5, TovrinLogContextController, "%@: sent %d bytes to %@:%d", device, 42, "10.0.0.7", 4998);
    }
}
BENCHMARK(BM_LogMessageGateClosed);

void BM_LogMessageGateOpen(benchmark::State& state) {
    useBenchHome();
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
