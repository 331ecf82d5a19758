/*
 * Reads single numbered fields of a process's or thread's kernel statistics and compares them with
 * what the system reports by other means: the parent id, the program break, and page faults caused
 * on purpose. The fault tests take a reading before and after touching fresh pages and look only
 * at the difference. A field that is absent or not a number gives an empty optional.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <thread>

#include "platform/ProcessStat.h"

namespace {

// Positions count from 1, with the pid first and the command name second.
constexpr int kParent = 4, kMinorFaults = 10, kHeapStart = 47;

TEST(ProcessStatTests, FieldsCountFromTheEndOfTheCommandName) {
    // The kernel writes at most 16 bytes with the closing NUL, so this array stays terminated. The
    // name is kept in order to be put back at the end.
    char original[17] = {};
    ASSERT_EQ(prctl(PR_GET_NAME, original), 0);
    // Brackets and spaces inside a name would shift every later field if the line were split at
    // spaces or at the first ")".
    for (const char* name : {"plain", "a) b (c", ") 1 2 3 )"}) {
        ASSERT_EQ(prctl(PR_SET_NAME, name), 0);
        EXPECT_EQ(processStatField(getpid(), kParent), static_cast<std::uint64_t>(getppid())) << name;
        const std::optional<std::uint64_t> heapStart = processStatField(getpid(), kHeapStart);
        ASSERT_TRUE(heapStart) << name;
        // A raw brk call with 0 changes nothing and returns the current end of the heap, which
        // cannot lie below its start.
        EXPECT_LE(*heapStart, static_cast<std::uint64_t>(syscall(SYS_brk, 0))) << name;
    }
    ASSERT_EQ(prctl(PR_SET_NAME, original), 0);
}

TEST(ProcessStatTests, MinorFaultsCountFirstTouches) {
    const std::size_t pages = 8, page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* mapping = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    const std::optional<std::uint64_t> before = processStatField(getpid(), kMinorFaults);
    ASSERT_TRUE(before);
    // One write per page makes the kernel supply each page; volatile keeps the compiler from
    // dropping the writes.
    for (std::size_t index = 0; index < pages; ++index) static_cast<volatile char*>(mapping)[index * page] = 1;
    const std::optional<std::uint64_t> after = processStatField(getpid(), kMinorFaults);
    ASSERT_TRUE(after);
    // At least, not exactly: reading the field can cause faults too.
    EXPECT_GE(*after - *before, pages);
    munmap(mapping, pages * page);
}

TEST(ProcessStatTests, AThreadsFieldsAreItsOwn) {
    const std::size_t pages = 32, page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* mapping = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    // Counted while the other thread runs: making a thread touches pages of its own.
    std::atomic<int> step{0};
    // Written by the other thread and read after the join. It stays empty if either reading
    // failed.
    std::optional<std::uint64_t> touchersOwn;
    std::thread toucher([&] {
        while (step.load() != 1) std::this_thread::yield();
        const std::optional<std::uint64_t> before = processStatField(getpid(), kMinorFaults, gettid());
        for (std::size_t index = 0; index < pages; ++index) static_cast<volatile char*>(mapping)[index * page] = 1;
        const std::optional<std::uint64_t> after = processStatField(getpid(), kMinorFaults, gettid());
        if (before && after) touchersOwn = *after - *before;
        step.store(2);
    });
    const std::optional<std::uint64_t> processBefore = processStatField(getpid(), kMinorFaults);
    const std::optional<std::uint64_t> ownBefore = processStatField(getpid(), kMinorFaults, gettid());
    // Both baselines are taken before this lets the other thread touch the pages, so its 32 faults
    // fall between the readings.
    step.store(1);
    while (step.load() != 2) std::this_thread::yield();
    const std::optional<std::uint64_t> ownAfter = processStatField(getpid(), kMinorFaults, gettid());
    const std::optional<std::uint64_t> processAfter = processStatField(getpid(), kMinorFaults);
    toucher.join();
    ASSERT_TRUE(processBefore && ownBefore && ownAfter && processAfter && touchersOwn);
    EXPECT_GE(*touchersOwn, pages);
    EXPECT_GE(*processAfter - *processBefore, pages);
    // The process total includes the other thread's 32 faults; this thread's own count must not.
    EXPECT_LT(*ownAfter - *ownBefore, pages);
    // No thread can have this id, so the lookup finds nothing.
    EXPECT_FALSE(processStatField(getpid(), kMinorFaults, INT_MAX));
    munmap(mapping, pages * page);
}

TEST(ProcessStatTests, NothingForAFieldOrAProcessThatIsNotThere) {
    EXPECT_FALSE(processStatField(getpid(), 1));  // the pid and the name are not asked this way
    EXPECT_FALSE(processStatField(getpid(), 3));  // the state is a letter
    EXPECT_FALSE(processStatField(getpid(), 500));
    EXPECT_FALSE(processStatField(INT_MAX, kParent));
}

}  // namespace
