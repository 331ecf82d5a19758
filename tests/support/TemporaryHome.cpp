/*
 * Creates one private folder per process, publishes it in TOVRIN_HOME and deletes it at normal
 * exit.
 */
#include "support/TemporaryHome.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

class TemporaryHome {
public:
    TemporaryHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tovrin-home-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place. On failure path_ stays empty and TOVRIN_HOME is
        // left unchanged.
        if (!mkdtemp(pattern.data())) return;
        path_ = pattern;
        setenv("TOVRIN_HOME", path_.c_str(), 1);
    }
    ~TemporaryHome() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

const std::string& useTemporaryHome() {
    static const TemporaryHome home;
    return home.path();
}
