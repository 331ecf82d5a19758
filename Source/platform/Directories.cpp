#include "platform/Directories.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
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

std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool failWith(std::string* problem, int code, std::string text) {
    if (problem) *problem = std::move(text);
    errno = code;
    return false;
}

// Makes the folders missing down to `path`, from the deepest one that exists: the last gets `mode`,
// missing parents 0700, and existing ones are left as they are. The first step that fails names
// the cause.
bool makeMissingFolders(const std::string& path, unsigned mode, std::string* problem) {
    std::vector<std::string> missing;
    std::string existing = path;
    struct stat info {};
    while (!existing.empty() && stat(existing.c_str(), &info) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return failWith(problem, errno, "cannot reach \"" + existing + "\": " + std::strerror(errno));
        missing.push_back(existing);
        existing = parentOf(existing);
    }
    if (!existing.empty() && !missing.empty() && !S_ISDIR(info.st_mode)) return failWith(problem, ENOTDIR, "\"" + existing + "\" is not a folder");
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        if (mkdir(folder->c_str(), *folder == path ? mode : 0700) != 0 && errno != EEXIST) {
            return failWith(problem, errno, "cannot create folders in \"" + parentOf(*folder) + "\": " + std::strerror(errno));
        }
    }
    return true;
}

bool isSameOrBelow(const std::string& path, const std::string& folder) {
    return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

// The folders ensureDirectory could not make, with their problem; guarded by ensuredMutex.
std::mutex ensuredMutex;
std::map<std::string, Directories::Problem>& failingFolders() {
    static auto* folders = new std::map<std::string, Directories::Problem>();
    return *folders;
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

bool Directories::createDirectory(const std::string& path, unsigned mode, std::string* problem) {
    if (path.empty()) return failWith(problem, ENOENT, "no folder named");
    if (isOwnDirectory(path, mode)) return true;  // the common case: one system call
    if (!makeMissingFolders(path, mode, problem)) return false;
    struct stat info {};
    if (isOwnDirectory(path, mode)) return true;
    const int code = errno;
    if (lstat(path.c_str(), &info) != 0) return failWith(problem, errno, "cannot reach \"" + path + "\": " + std::strerror(errno));
    if (!S_ISDIR(info.st_mode)) return failWith(problem, ENOTDIR, "\"" + path + "\" is not a folder");
    if (info.st_uid != geteuid()) return failWith(problem, EACCES, "\"" + path + "\" is not a folder of this user");
    return failWith(problem, code, "cannot narrow the mode of \"" + path + "\": " + std::strerror(code));
}

bool Directories::ensureDirectory(const std::string& path, unsigned mode) {
    std::string problem;
    if (createDirectory(path, mode, &problem)) {
        // What stopped this folder, or one below it, has been mended.
        std::lock_guard lock(ensuredMutex);
        std::erase_if(failingFolders(), [&](const auto& failing) { return isSameOrBelow(failing.first, path); });
        return true;
    }
    const int code = errno;
    bool said = false;
    {
        std::lock_guard lock(ensuredMutex);
        for (const auto& [folder, known] : failingFolders()) said = said || known.text == problem;
        failingFolders()[path] = Problem{code, problem};
    }
    // Outside the lock: the log's own file is in a folder this code makes.
    if (!said) PlatformLogFailure(TovrinLogLevelError, "%@", problem);
    errno = code;
    return false;
}

std::optional<Directories::Problem> Directories::problemMaking(const std::string& folder) {
    std::lock_guard lock(ensuredMutex);
    for (const auto& [failing, problem] : failingFolders()) {
        if (isSameOrBelow(folder, failing)) return problem;
    }
    return std::nullopt;
}

std::string Directories::userConfigDirectory() {
    const std::string root = absoluteFromEnvironment("TOVRIN_HOME");
    std::string path = root.empty() ? absoluteFromEnvironment("XDG_CONFIG_HOME") : join(root, "config");
    if (path.empty()) path = join(homeDirectory(), ".config");
    // The user's folder may be shared with other programs: make it when missing, never narrow it.
    makeMissingFolders(path, 0700, nullptr);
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
    ensureDirectory(path, 0700);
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
    ensureDirectory(path, 0700);
    return path;
}

std::string Directories::temporaryDirectory() {
    const std::string root = absoluteFromEnvironment("TOVRIN_HOME");
    if (!root.empty()) {
        const std::string path = join(root, "tmp");
        ensureDirectory(path, 0700);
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
