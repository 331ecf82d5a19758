// The module's entry point: the factories of the FFmpeg side, built into tovrin-transcoder.so only.

#include "transcoder/transcoder_module.h"

#include "transcoder/ffmpeg_glue.h"
#include "transcoder/hls_service_impl.h"
#include "transcoder/logger.h"
#include "transcoder/transcoder_impl.h"

namespace tc {
namespace {

// The module's own tc::LoggerGlobal passes every line to the host's.
class TranscoderModuleHostLogger : public Logger {
public:
    explicit TranscoderModuleHostLogger(void (*hostLog)(int, const std::string&)) : hostLog(hostLog) {}
    // The string crosses the module boundary by reference, so host and module must share one
    // std::string layout.
    void log(int level, const std::string& message) override { hostLog(level, message); }

private:
    void (*const hostLog)(int, const std::string&);
};

// Initialised by position, so the entries must keep the member order of TranscoderModule. The
// sizes are those this module was compiled with; acceptTranscoderModule compares them and the
// version with the host's own before any function here is called.
const TranscoderModule transcoderModuleTable{
    kTranscoderModuleVersion,
    sizeof(TranscoderOptions),
    sizeof(TranscoderHlsServiceOptions),
    [](void (*log)(int, const std::string&)) { LoggerGlobal::setGlobal(std::make_shared<TranscoderModuleHostLogger>(log)); },
    [] { ff::init(); },
    [] { ff::warm_up(); },
    []() -> std::shared_ptr<TranscoderSink> {
        ff::init();
        return std::make_shared<DummyTranscoderSink>();
    },
    [](const TranscoderOptions& options) -> std::shared_ptr<Transcoder> {
        // Repeated in each factory so that none depends on the host having called init first;
        // ff::init must therefore tolerate repeated calls.
        ff::init();
        return std::make_shared<TranscoderImpl>(options);
    },
    [](const TranscoderHlsServiceOptions& options) -> std::shared_ptr<TranscoderHlsService> {
        ff::init();
        return std::make_shared<TranscoderHlsServiceImpl>(options);
    },
};

}  // namespace
}  // namespace tc

// C linkage keeps the symbol name unmangled for lookup by name. The host calls this twice, to
// check the table and then to keep a reference to it, so the table needs static storage.
extern "C" __attribute__((visibility("default"))) const tc::TranscoderModule* tovrin_transcoder_module() {
    return &tc::transcoderModuleTable;
}
