/*
 * Ties a private directory's existence to an object's lifetime: the constructor clears and creates
 * it, the destructor removes it, and children hold their parent so that the parent's directory
 * goes last.
 */
#include "transcoder/temp_path.h"

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "transcoder/log_format.h"
#include "transcoder/random_string.h"

namespace tc {

namespace {

// attempt is 1, then 3, so there are two tries, and the calling thread sleeps between them. Errors
// come back in a code because the destructor calls this and must not throw.
void tempPathRemove(const TempPath& directory) {
    for (int attempt = 1;; attempt += 2) {
        std::error_code error;
        const std::uintmax_t removed = std::filesystem::remove_all(directory.path(), error);
        if (!error) {
            logf(tc::LogLevelInfo, "Removed temp path %1% (%2% entries)", directory, removed);
            return;
        }
        if (attempt > 2) {
            logf(tc::LogLevelError, "Error trying to delete temp path %1%: %2%", directory, error.message());
            return;
        }
        logf(tc::LogLevelWarning, "Error trying to delete temp path %1%: %2% (will retry)", directory, error.message());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace

TempPath::TempPath(std::string path) : path_(std::move(path)) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    // Looks at a symbolic link itself, so even a dangling one is removed.
    if (fs::symlink_status(path_, ignored).type() != fs::file_type::not_found) tempPathRemove(*this);
    fs::create_directories(path_);
    // Segments of a camera are nobody else's business.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace);
    logf(tc::LogLevelInfo, "Created temp path %1%", *this);
}

TempPath::~TempPath() { tempPathRemove(*this); }

std::shared_ptr<TempPath> TempPath::make_child() {
    auto child = std::make_shared<TempPath>((std::filesystem::path(path_) / randomString(10)).string());
    // Released only after the child's destructor body has removed its own directory.
    child->parent_ = shared_from_this();
    return child;
}

std::ostream& operator<<(std::ostream& out, const TempPath& path) {
    out << '"';
    for (const char c : path.path()) {
        // For example, a"b&c prints as "a&"b&&c".
        if (c == '"' || c == '&') out << '&';
        out << c;
    }
    return out << '"';
}

}  // namespace tc
