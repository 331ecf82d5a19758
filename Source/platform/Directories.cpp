#include "platform/Directories.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/PlatformLog.h"

namespace {

// An environment value that names an absolute folder, without trailing slashes; empty otherwise.
// Relative values are ignored, as the XDG rules ask.
std::string absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || value[0] != '/') return {};
    std::string path(value);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string homeDirectory() {
    std::string home = absoluteFromEnvironment("HOME");
    if (!home.empty()) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/";
}

std::string join(const std::string& folder, std::string_view name) {
    if (!folder.empty() && folder.back() == '/') return folder + std::string(name);
    return folder + "/" + std::string(name);
}

// True when `path` is a real directory (not a link) owned by this user; a wider mode than `mode`
// is narrowed.
bool isOwnDirectory(const std::string& path, unsigned mode) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) return false;
    const mode_t current = info.st_mode & 07777;
    if ((current & ~static_cast<mode_t>(mode)) != 0 && chmod(path.c_str(), current & mode) != 0) return false;
    return true;
}

// Missing parents are made with mode 0700; existing ones are left as they are.
bool createParents(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return false;
    const std::string parent = path.substr(0, slash);
    if (mkdir(parent.c_str(), 0700) == 0 || errno == EEXIST) return true;
    if (errno != ENOENT || !createParents(parent)) return false;
    return mkdir(parent.c_str(), 0700) == 0 || errno == EEXIST;
}

std::mutex fallbackMutex;
std::string fallbackBase;  // the shared folder the fallback was made in
std::string fallbackPath;  // a private folder made with mkdtemp when the usual one is taken

std::string privateFallbackIn(const std::string& base, const std::string& usual) {
    std::string pattern = usual + "-XXXXXX";
    {
        std::lock_guard<std::mutex> lock(fallbackMutex);
        if (fallbackBase == base && isOwnDirectory(fallbackPath, 0700)) return fallbackPath;
        if (!mkdtemp(pattern.data())) return usual;  // the caller's opens will fail; nothing better to offer
        fallbackBase = base;
        fallbackPath = pattern;
    }
    // Outside the lock: the log's own file is in a folder this code finds.
    PlatformLogFailure(TovrinLogLevelError, "%@ is not a private folder of this user; using %@", usual, pattern);
    return pattern;
}

}  // namespace

bool Directories::createDirectory(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    if (isOwnDirectory(path, mode)) return true;  // the common case: one system call
    if (mkdir(path.c_str(), mode) != 0) {
        if (errno == ENOENT) {
            if (!createParents(path)) return false;
            if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
        } else if (errno != EEXIST) {
            return false;
        }
    }
    return isOwnDirectory(path, mode);
}

std::string Directories::userConfigDirectory() {
    const std::string root = absoluteFromEnvironment("TOVRIN_HOME");
    std::string path = root.empty() ? absoluteFromEnvironment("XDG_CONFIG_HOME") : join(root, "config");
    if (path.empty()) path = join(homeDirectory(), ".config");
    // The user's folder may be shared with other programs: make it when missing, never narrow it.
    if (mkdir(path.c_str(), 0700) != 0 && errno == ENOENT && createParents(path)) mkdir(path.c_str(), 0700);
    return path;
}

std::string Directories::settingsDirectory() {
    const std::string root = absoluteFromEnvironment("TOVRIN_HOME");
    std::string base;
    if (!root.empty()) {
        base = join(root, "data");
    } else {
        base = absoluteFromEnvironment("XDG_DATA_HOME");
        if (base.empty()) base = join(homeDirectory(), ".local/share");
    }
    const std::string path = join(base, settingsFolderName);
    createDirectory(path, 0700);
    return path;
}

std::string Directories::cachesDirectory() {
    const std::string root = absoluteFromEnvironment("TOVRIN_HOME");
    std::string base;
    if (!root.empty()) {
        base = join(root, "cache");
    } else {
        base = absoluteFromEnvironment("XDG_CACHE_HOME");
        if (base.empty()) base = join(homeDirectory(), ".cache");
    }
    const std::string path = join(base, applicationIdentifier);
    createDirectory(path, 0700);
    return path;
}

std::string Directories::temporaryDirectory() {
    const std::string root = absoluteFromEnvironment("TOVRIN_HOME");
    if (!root.empty()) {
        const std::string path = join(root, "tmp");
        createDirectory(path, 0700);
        return path;
    }
    std::string base = absoluteFromEnvironment("TMPDIR");
    if (base.empty()) base = "/tmp";
    const std::string path = join(base, "tovrin-" + std::to_string(geteuid()));
    if (isOwnDirectory(path, 0700)) return path;
    if (mkdir(path.c_str(), 0700) == 0) return path;
    if (errno == EEXIST) return privateFallbackIn(base, path);
    return path;
}

bool Directories::pathExists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}
