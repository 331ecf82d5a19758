/*
 * Mounts a size-limited tmpfs over a folder, then fills, frees or remounts it to produce disk
 * errors. mount() refuses unless the process is marked as having its own mounts, which the rerun
 * arranges by starting the test binary under unshare with a variable set. Filling and freeing are
 * tied together by a shared file name prefix.
 */
#include "support/SmallDisk.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "support/NetworkNamespace.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kFillerName = ".filler";

}  // namespace

bool SmallDisk::hasOwnMounts() {
    const char* flag = std::getenv(innerRunVariable);
    return (flag && std::string(flag) == "1") || NetworkNamespace::isInnerRun();
}

// Gives -1 when no test is running or the executable's path cannot be read; otherwise the inner
// run's exit status.
int SmallDisk::rerunCurrentTestWithOwnMounts(std::string* output) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::error_code failed;
    const fs::path executable = fs::read_symlink("/proc/self/exe", failed);
    if (!test || failed) {
        if (output) *output = "no running test or executable to run again";
        return -1;
    }
    // The filter limits the inner run to this test, and the variable keeps that run from starting
    // yet another.
    const NetworkNamespace::CommandResult result = NetworkNamespace::run(
        {fs::exists("/usr/bin/unshare") ? "/usr/bin/unshare" : "/bin/unshare", "--mount", "--propagation", "private", executable.string(),
         std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
        {{innerRunVariable, "1"}});
    if (output) *output = result.output;
    return result.status;
}

std::unique_ptr<SmallDisk> SmallDisk::mount(const fs::path& folder, std::size_t bytes, std::string* whyNot) {
    if (!hasOwnMounts()) {
        if (whyNot) *whyNot = "not in a mount namespace of the test's own (RUN_WITH_OWN_MOUNTS)";
        return nullptr;
    }
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tovrin-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        if (whyNot) *whyNot = std::string("mount tmpfs: ") + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<SmallDisk>(new SmallDisk(folder, bytes));
}

// MNT_DETACH lets the unmount go ahead even while files on the disk are still open.
SmallDisk::~SmallDisk() { ::umount2(folder_.c_str(), MNT_DETACH); }

void SmallDisk::fill() {
    // Written until the disk refuses: what is left is too little for any file of a test.
    std::ofstream filler(folder_ / kFillerName, std::ios::binary | std::ios::app);
    const std::string block(4096, 'f');
    // The bound ends the loop even if no write is refused: for 65536 bytes, at most 33 blocks of
    // 4096.
    for (std::size_t written = 0; filler && written <= bytes_ * 2; written += block.size()) filler.write(block.data(), block.size());
    filler.close();
    // Small files use up what the block writes left. The flush is needed for a refusal to show,
    // since the byte otherwise waits in the stream's buffer.
    for (int i = 0; i < 64; ++i) {
        std::ofstream more(folder_ / (std::string(kFillerName) + std::to_string(i)), std::ios::binary);
        more.write("x", 1);
        if (!more.flush()) break;
    }
}

void SmallDisk::makeRoom() {
    for (const auto& entry : fs::directory_iterator(folder_)) {
        // Matches names that start with the prefix, so .filler and .filler0 to .filler63 go while
        // other files stay.
        if (entry.path().filename().string().rfind(kFillerName, 0) == 0) fs::remove(entry.path());
    }
}

bool SmallDisk::setReadOnly(bool readOnly) {
    const std::string options = "size=" + std::to_string(bytes_) + ",mode=0700";
    // A remount sets the flags anew, so nosuid and nodev must be repeated to be kept.
    const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
    return ::mount("tovrin-test", folder_.c_str(), "tmpfs", flags, options.c_str()) == 0;
}
