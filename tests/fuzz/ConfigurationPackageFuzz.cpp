// The configuration package a handset or the cloud sends to replace the home: activated as the
// pairing and configuration endpoints do. The fuzzer's bytes are the package's property list,
// which the harness compresses (or, by flag, the compressed package itself). Whatever happens, no
// staging or old images folder is left beside the images folder, and the images folder holds
// plain files only.
//
// Input: [flags: bit 0 the bytes are the compressed package, bit 1 refuse an empty home] [bytes...]
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "config/TovrinApplication.h"
#include "configsync/TovrinGranulePaths.h"
#include "fuzz/FuzzSupport.h"
#include "platform/Compression.h"
#include "sync/TovrinSync.h"

namespace {

void checkImagesFolder() {
    namespace fs = std::filesystem;
    const fs::path settings = TovrinApplication::shared().settingsDirectory();
    const std::string images = TovrinGranuleImagesDirectoryName;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(settings, error)) {
        const std::string name = entry.path().filename().string();
        fuzzCheck(name == images || !name.starts_with(images + "."), "no staging or old images folder is left behind");
    }
    for (const auto& entry : fs::directory_iterator(settings / images, error)) {
        fuzzCheck(entry.is_regular_file() && !entry.is_symlink(), "the images folder holds plain files only");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    FuzzInput input(data, size);
    const std::uint8_t flags = input.takeByte();
    const Bytes bytes = input.restBytes();
    // Nothing compresses to nothing, which the activation refuses like any other bad package.
    const Bytes package = (flags & 1) ? bytes : gzipCompress(bytes).value_or(Bytes());
    (void)TovrinSync::activateConfigurationData(package, (flags & 2) != 0);
    checkImagesFolder();
    return 0;
}
