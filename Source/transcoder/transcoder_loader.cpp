// The host's side of the transcoder module: finds and opens tovrin-transcoder.so once, and makes
// transcoders and HLS services through its table.

#include <stdexcept>
#include <string>

#include "platform/ProgramModule.h"
#include "transcoder/hls_service.h"
#include "transcoder/log_format.h"
#include "transcoder/transcoder.h"
#include "transcoder/transcoder_module.h"

namespace tc {
namespace {

#ifdef TOVRIN_TRANSCODER_MODULE_PATH
constexpr const char* kTranscoderModuleBuildPath = TOVRIN_TRANSCODER_MODULE_PATH;
#else
constexpr const char* kTranscoderModuleBuildPath = "";
#endif

bool acceptTranscoderModule(void* entry, const std::string& path, std::string& whyNot) {
    const TranscoderModule* module = reinterpret_cast<const TranscoderModule* (*)()>(entry)();
    if (!module) {
        whyNot += path + ": no module table; ";
        return false;
    }
    if (module->version != kTranscoderModuleVersion || module->optionsSize != sizeof(TranscoderOptions) ||
        module->hlsOptionsSize != sizeof(TranscoderHlsServiceOptions)) {
        // A module of another build: its types need not match this program's.
        whyNot += path + ": built from other sources; ";
        return false;
    }
    return true;
}

const TranscoderModule& loadTranscoderModule() {
    std::string whyNot;
    // Never closed: sessions run on the module's threads until the process ends.
    const ProgramModule opened = openProgramModule(kTranscoderModuleFileName, kTranscoderModuleBuildPath, kTranscoderModuleEntry,
                                                   acceptTranscoderModule, whyNot);
    if (!opened.entry) {
        logf(tc::LogLevelError, "Couldn't load the transcoder module: %1%", whyNot);
        throw std::runtime_error("Couldn't load the transcoder module: " + whyNot);
    }
    const TranscoderModule& module = *reinterpret_cast<const TranscoderModule* (*)()>(opened.entry)();
    module.setHostLog(&LoggerGlobal::log);
    logf(tc::LogLevelInfo, "Loaded the transcoder module %1%", opened.path);
    return module;
}

}  // namespace

const TranscoderModule& transcoderModule() {
    // A failed load throws out of the initialisation, so the next call tries again.
    static const TranscoderModule& module = loadTranscoderModule();
    return module;
}

void TranscoderFactory::ffInit() { transcoderModule().init(); }

void TranscoderFactory::warmUp() { transcoderModule().warmUp(); }

std::shared_ptr<TranscoderSink> TranscoderFactory::makeDummySink() { return transcoderModule().makeDummySink(); }

std::shared_ptr<Transcoder> TranscoderFactory::make(const TranscoderOptions& options) { return transcoderModule().makeTranscoder(options); }

std::shared_ptr<TranscoderHlsService> TranscoderHlsServiceFactory::make(const TranscoderHlsServiceOptions& options) {
    return transcoderModule().makeHlsService(options);
}

}  // namespace tc
