/*
 * Finds the shipped resource files below a single folder, which is fixed when an object is
 * constructed. The shared instance takes that folder from defaultResourceDirectory, and both
 * lookups build their paths under it. An empty folder means none could be determined, and both
 * lookups then answer nothing.
 */
#include "agent/TovrinKitBundle.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "agent/LaunchAtLogin.h"

namespace fs = std::filesystem;

std::shared_ptr<TovrinKitBundle> TovrinKitBundle::tovrinCoreResources() {
    // The environment is read on the first call only; a later change of TOVRIN_RESOURCES does not
    // move the shared instance.
    static const std::shared_ptr<TovrinKitBundle> shared = std::make_shared<TovrinKitBundle>(defaultResourceDirectory());
    return shared;
}

std::string TovrinKitBundle::defaultResourceDirectory() {
    const char* configured = std::getenv("TOVRIN_RESOURCES");
    // A relative or empty value is ignored and the executable's location decides.
    if (configured && configured[0] == '/') return configured;
    const fs::path program(LaunchAtLogin::currentProgram());
    if (program.empty()) return {};
    return (program.parent_path().parent_path() / "share" / "tovrin-agent").string();
}

TovrinKitBundle::TovrinKitBundle(std::string resourceDirectory) : resourceDirectory_(std::move(resourceDirectory)) {}

std::optional<std::string> TovrinKitBundle::pathForResource(std::string_view name, std::string_view type) const {
    // Names come from the core library, sometimes out of a home's records: never a path.
    if (resourceDirectory_.empty() || name.empty() || name.find('/') != std::string_view::npos || name == "." ||
        name == ".." || type.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string file(name);
    // An empty type adds no dot: "gcm" stays "gcm", while "index" with "json" gives "index.json".
    if (!type.empty()) file += "." + std::string(type);
    const fs::path path = fs::path(resourceDirectory_) / file;
    std::error_code error;
    // With the error_code overload, a missing or unreadable file gives false instead of throwing.
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    return path.string();
}

std::optional<std::string> TovrinKitBundle::gcmFileName() const {
    if (resourceDirectory_.empty()) return std::nullopt;
    // Existence is not checked here, so callers must cope with a missing file.
    return (fs::path(resourceDirectory_) / "gcm").string();
}
