#pragma once
// SmallDisk: a tiny tmpfs mounted over a test's folder, for the real conditions of a full or
// read-only disk.
//
//   RUN_WITH_OWN_MOUNTS();                        first statement of the test
//   std::string whyNot;
//   auto disk = SmallDisk::mount(folder, 64 * 1024, &whyNot);
//   ASSERT_TRUE(disk) << whyNot;
//   disk->fill();                 every write now fails with ENOSPC
//   disk->makeRoom();             the space is back
//   disk->setReadOnly(true);      every write fails with EROFS (root included)
//
// Mounting needs root, and is done only in a mount namespace of the test's own, so that nothing
// is left mounted on the machine whatever happens to the test: RUN_WITH_OWN_MOUNTS() runs the test
// again in one (`unshare --mount --propagation private`) and checks that run; inside, the test goes
// on. A test already running inside its own network namespace (RUN_INSIDE_OWN_NETWORK) has its own
// mounts as well and needs no second run. The disk is unmounted when the object goes.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

class SmallDisk {
public:
    static constexpr const char* innerRunVariable = "SMALLDISK_INNER_RUN";

    // Mounts the disk over `folder` (created when missing; what it held is hidden meanwhile).
    static std::unique_ptr<SmallDisk> mount(const std::filesystem::path& folder, std::size_t bytes, std::string* whyNot);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    void fill();
    void makeRoom();
    bool setReadOnly(bool readOnly);

    // True in a process that runs in a mount namespace of its own (see above).
    static bool hasOwnMounts();
    // Runs the current test again in a mount namespace of its own; its exit status and output.
    static int rerunCurrentTestWithOwnMounts(std::string* output);

private:
    SmallDisk(std::filesystem::path folder, std::size_t bytes) : folder_(std::move(folder)), bytes_(bytes) {}
    std::filesystem::path folder_;
    std::size_t bytes_;
};

#define RUN_WITH_OWN_MOUNTS()                                                \
    if (!SmallDisk::hasOwnMounts()) {                                        \
        if (geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root"; \
        std::string output;                                                  \
        EXPECT_EQ(SmallDisk::rerunCurrentTestWithOwnMounts(&output), 0) << output; \
        return;                                                              \
    }
