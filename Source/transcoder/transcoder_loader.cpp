// The host's side of the transcoder module: finds and opens tovrin-transcoder.so once, and makes
// transcoders and HLS services through its table.

#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "transcoder/hls_service.h"
#include "transcoder/log_format.h"
#include "transcoder/transcoder.h"
#include "transcoder/transcoder_module.h"

namespace tc {
namespace {

std::vector<std::string> transcoderModuleCandidates() {
    std::vector<std::string> candidates;
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) candidates.push_back((executable.parent_path() / kTranscoderModuleFileName).string());
#ifdef TOVRIN_TRANSCODER_MODULE_PATH
    if (candidates.empty() || candidates.front() != TOVRIN_TRANSCODER_MODULE_PATH) candidates.push_back(TOVRIN_TRANSCODER_MODULE_PATH);
#endif
    return candidates;
}

const TranscoderModule* transcoderModuleFrom(void* handle, const std::string& path, std::string& whyNot) {
    auto* entry = reinterpret_cast<const TranscoderModule* (*)()>(dlsym(handle, kTranscoderModuleEntry));
    const TranscoderModule* module = entry ? entry() : nullptr;
    if (!module) {
        whyNot += path + ": no " + kTranscoderModuleEntry + "; ";
    } else if (module->version != kTranscoderModuleVersion || module->optionsSize != sizeof(TranscoderOptions) ||
               module->hlsOptionsSize != sizeof(TranscoderHlsServiceOptions)) {
        // A module of another build: its types need not match this program's.
        whyNot += path + ": built from other sources; ";
    } else {
        return module;
    }
    return nullptr;
}

const TranscoderModule& loadTranscoderModule() {
    std::string whyNot;
    for (const std::string& path : transcoderModuleCandidates()) {
        std::error_code error;
        if (!std::filesystem::exists(path, error)) {
            whyNot += path + ": missing; ";
            continue;
        }
        // Never closed: sessions run on the module's threads until the process ends.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            whyNot += std::string(dlerror()) + "; ";
            continue;
        }
        if (const TranscoderModule* module = transcoderModuleFrom(handle, path, whyNot)) {
            module->setHostLog(&LoggerGlobal::log);
            logf(2, "Loaded the transcoder module %1%", path);
            return *module;
        }
        dlclose(handle);
    }
    whyNot.resize(whyNot.size() >= 2 ? whyNot.size() - 2 : 0);
    logf(4, "Couldn't load the transcoder module: %1%", whyNot);
    throw std::runtime_error("Couldn't load the transcoder module: " + whyNot);
}

}  // namespace

const TranscoderModule& transcoderModule() {
    // A failed load throws out of the initialisation, so the next call tries again.
    static const TranscoderModule& module = loadTranscoderModule();
    return module;
}

void TranscoderFactory::ffInit() { transcoderModule().init(); }

std::shared_ptr<TranscoderSink> TranscoderFactory::makeDummySink() { return transcoderModule().makeDummySink(); }

std::shared_ptr<Transcoder> TranscoderFactory::make(const TranscoderOptions& options) { return transcoderModule().makeTranscoder(options); }

std::shared_ptr<TranscoderHlsService> TranscoderHlsServiceFactory::make(const TranscoderHlsServiceOptions& options) {
    return transcoderModule().makeHlsService(options);
}

}  // namespace tc
