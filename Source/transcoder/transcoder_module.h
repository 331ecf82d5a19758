#pragma once
// The FFmpeg side of the transcoder is a module of its own (tovrin-transcoder.so), opened the first
// time a transcoder, dummy sink or HLS service is made, so that a hub that never transcodes never
// maps FFmpeg and the libraries it pulls in. TranscoderFactory and TranscoderHlsServiceFactory
// (transcoder.h, hls_service.h) open it; nothing else sees this table.
//
// The module is looked for next to the running executable, then at the path the build put it. It
// has a copy of the core's logger of its own, which the loader points at the process's
// tc::LoggerGlobal::log, so a logger set in the host at any time receives the module's lines.
// Loading failures throw std::runtime_error (naming the reason) from the factory that needed it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "transcoder/hls_service.h"
#include "transcoder/transcoder.h"

namespace tc {

// Changed whenever this table or a type passed through it changes shape.
constexpr std::uint32_t kTranscoderModuleVersion = 4;

struct TranscoderModule {
    std::uint32_t version;
    std::size_t optionsSize;  // sizeof(TranscoderOptions) of the module's build
    std::size_t hlsOptionsSize;
    void (*setHostLog)(void (*log)(int level, const std::string& message));
    void (*init)();
    void (*warmUp)();
    std::shared_ptr<TranscoderSink> (*makeDummySink)();
    std::shared_ptr<Transcoder> (*makeTranscoder)(const TranscoderOptions& options);
    std::shared_ptr<TranscoderHlsService> (*makeHlsService)(const TranscoderHlsServiceOptions& options);
};

// The module's one exported symbol; the loader looks it up by this name.
inline constexpr const char* kTranscoderModuleEntry = "tovrin_transcoder_module";
inline constexpr const char* kTranscoderModuleFileName = "tovrin-transcoder.so";

// The loaded module's table (loading it on the first call). Throws when it cannot be loaded.
const TranscoderModule& transcoderModule();

}  // namespace tc

extern "C" const tc::TranscoderModule* tovrin_transcoder_module();
