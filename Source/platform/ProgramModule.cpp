/*
 * Tries a short list of paths in order and returns the first shared object whose entry symbol is
 * found and accepted, gathering a reason for each one passed over.
 */
#include "platform/ProgramModule.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace {

std::vector<std::string> programModuleCandidates(const std::string& fileName, const std::string& buildPath) {
    std::vector<std::string> candidates;
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) candidates.push_back((executable.parent_path() / fileName).string());
    // A build path equal to the first candidate is left out, so a failure is not tried and
    // reported twice.
    if (!buildPath.empty() && (candidates.empty() || candidates.front() != buildPath)) candidates.push_back(buildPath);
    return candidates;
}

}  // namespace

ProgramModule openProgramModule(const std::string& fileName, const std::string& buildPath, const char* entrySymbol,
                                const ProgramModuleCheck& accept, std::string& whyNot) {
    for (const std::string& path : programModuleCandidates(fileName, buildPath)) {
        std::error_code error;
        if (!std::filesystem::exists(path, error)) {
            whyNot += path + ": missing; ";
            continue;
        }
        // RTLD_NOW makes an unresolved function fail here, where the next candidate can still be
        // tried, not at its first call.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            whyNot += std::string(dlerror()) + "; ";
            continue;
        }
        void* entry = dlsym(handle, entrySymbol);
        if (!entry) {
            whyNot += path + ": no " + entrySymbol + "; ";
        } else if (accept(entry, path, whyNot)) {
            return {entry, path};
        }
        dlclose(handle);
    }
    // Drops the last separator: "a: missing; " becomes "a: missing". A reason added by accept must
    // end in "; " too, or it loses its last two characters.
    whyNot.resize(whyNot.size() >= 2 ? whyNot.size() - 2 : 0);
    return {};
}
