// The agent lets go of the pages of its program's and libraries' read-only segments, and of nothing
// else: a file it mapped itself, what was written in a mapping (relocated tables, a patched page)
// keep their pages.
#include "agent/StartUpPages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/TestFiles.h"

namespace {

struct MappingState {
    long residentKilobytes = -1;  // -1: no mapping holds the address
    std::string permissions;
};

// The mapping that holds `address`, from /proc/self/smaps.
MappingState mappingAt(const void* address) {
    const auto wanted = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    MappingState state;
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long start = 0, end = 0;
        char permissions[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s ", &start, &end, permissions) == 3 && line.find(' ') > line.find('-')) {
            inside = start <= wanted && wanted < end;
            if (inside) state.permissions = permissions;
        } else if (inside && line.starts_with("Rss:")) {
            state.residentKilobytes = std::stol(line.substr(4));
            return state;
        }
    }
    return state;
}

struct MappedFile {
    MappedFile(const std::string& path, std::size_t size, int protection) : size(size) {
        const int descriptor = ::open(path.c_str(), O_RDONLY);
        bytes = static_cast<char*>(mmap(nullptr, size, protection, MAP_PRIVATE, descriptor, 0));
        ::close(descriptor);
    }
    ~MappedFile() { munmap(bytes, size); }
    std::size_t size;
    char* bytes;
};

// Constants of the program (in a read-only segment of its file), one page of which the test patches
// as a debugger would.
alignas(4096) const char kPatchedConstants[4096] = "constant";

__attribute__((noinline)) int sumUpTo(int last) {
    int sum = 0;
    for (int number = 1; number <= last; ++number) sum += number;
    return sum;
}

// Read past what the compiler knows of a constant.
std::string readThrough(const volatile char* bytes) {
    std::string text;
    while (*bytes != '\0') text += *bytes++;
    return text;
}

bool holdsOnly(const char* bytes, std::size_t size, char expected) {
    for (std::size_t offset = 0; offset < size; ++offset) {
        if (bytes[offset] != expected) return false;
    }
    return true;
}

TEST(StartUpPagesTest, ReleasesOnlyTheUnwrittenReadOnlySegmentsOfLoadedObjects) {
    constexpr std::size_t kSize = 64 * 4096;
    const std::string path = tempPath("pages.bin").string();
    writeFile(path, Bytes(kSize, 'a'));

    // Read through, as code and constants are, but mapped by the process itself: its addresses are
    // no segment of a loaded object, and could be another mapping's by the time pages are released.
    MappedFile readOnly(path, kSize, PROT_READ);
    ASSERT_NE(readOnly.bytes, MAP_FAILED);
    ASSERT_TRUE(holdsOnly(readOnly.bytes, kSize, 'a'));
    // Written, then made read-only, as a relocated table is: its pages are the process's own.
    MappedFile relocated(path, kSize, PROT_READ | PROT_WRITE);
    ASSERT_NE(relocated.bytes, MAP_FAILED);
    std::memset(relocated.bytes, 'b', kSize);
    ASSERT_EQ(mprotect(relocated.bytes, kSize, PROT_READ), 0);
    // A page of the program's constants patched: released, it would read as the file again.
    auto* patched = const_cast<char*>(kPatchedConstants);
    ASSERT_EQ(mappingAt(patched).permissions.substr(0, 2), "r-");
    ASSERT_EQ(mprotect(patched, sizeof kPatchedConstants, PROT_READ | PROT_WRITE), 0);
    std::strcpy(patched, "patched");
    ASSERT_EQ(mprotect(patched, sizeof kPatchedConstants, PROT_READ), 0);

    struct Region {
        const char* what;
        const void* address;
        bool released;                 // its resident pages drop, else they stay as they were
        std::function<bool()> intact;  // what it holds, or does, afterwards
    };
    const Region regions[] = {
        {"a file mapped read-only by the process", readOnly.bytes, false, [&] { return holdsOnly(readOnly.bytes, kSize, 'a'); }},
        {"a file mapping written, then made read-only", relocated.bytes, false, [&] { return holdsOnly(relocated.bytes, kSize, 'b'); }},
        {"a patched page of the program's constants", patched, false, [&] { return readThrough(patched) == "patched"; }},
        {"the program's code", reinterpret_cast<const void*>(&sumUpTo), true, [] { return sumUpTo(100) == 5050; }},
    };
    long residentBefore[std::size(regions)];
    for (std::size_t index = 0; index < std::size(regions); ++index) {
        residentBefore[index] = mappingAt(regions[index].address).residentKilobytes;
        ASSERT_GT(residentBefore[index], 0) << regions[index].what;
    }

    EXPECT_GT(releaseStartUpPages(), 0u);

    for (std::size_t index = 0; index < std::size(regions); ++index) {
        const Region& region = regions[index];
        const long residentAfter = mappingAt(region.address).residentKilobytes;
        if (region.released) {
            EXPECT_LT(residentAfter, residentBefore[index]) << region.what;
        } else {
            EXPECT_EQ(residentAfter, residentBefore[index]) << region.what;
        }
        EXPECT_TRUE(region.intact()) << region.what;
    }
}

// Another thread unmaps read-only file mappings while the pages are released, and the addresses go
// straight to new private memory, as a large malloc's would: what it writes there must stay.
TEST(StartUpPagesTest, LeavesMemoryThatTookTheAddressesOfAnUnmappedFile) {
    constexpr std::size_t kSize = 16 * 4096;
    const std::string path = tempPath("reused.bin").string();
    writeFile(path, Bytes(kSize, 'a'));
    std::atomic<bool> releasing{true};
    std::atomic<long> reused{0}, lost{0};
    std::thread other([&] {
        while (releasing) {
            {
                MappedFile readOnly(path, kSize, PROT_READ);
                if (readOnly.bytes == MAP_FAILED || !holdsOnly(readOnly.bytes, kSize, 'a')) ++lost;
            }
            void* memory = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (memory == MAP_FAILED) continue;
            std::memset(memory, 'm', kSize);
            std::this_thread::yield();
            if (!holdsOnly(static_cast<char*>(memory), kSize, 'm')) ++lost;
            munmap(memory, kSize);
            ++reused;
        }
    });
    // Releasing goes on until the other thread has reused addresses at least once: a busy
    // machine may not schedule it during the first rounds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int round = 0; round < 50 || (reused == 0 && std::chrono::steady_clock::now() < deadline); ++round) {
        releaseStartUpPages();
    }
    releasing = false;
    other.join();
    EXPECT_GT(reused.load(), 0);
    EXPECT_EQ(lost.load(), 0);
}

}  // namespace
