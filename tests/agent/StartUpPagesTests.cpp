// The agent lets go of the read-only file pages start-up mapped, and of nothing else: what was
// written in a mapping (relocated tables, a patched page) keeps its private copy.
#include "agent/StartUpPages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/TestFiles.h"

namespace {

// The Rss of the mapping that holds `address`, from /proc/self/smaps, in kB; -1 when not found.
long residentKilobytesAt(const void* address) {
    const auto wanted = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long start = 0, end = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2 && line.find(' ') > line.find('-')) {
            inside = start <= wanted && wanted < end;
        } else if (inside && line.starts_with("Rss:")) {
            return std::stol(line.substr(4));
        }
    }
    return -1;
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

TEST(StartUpPagesTest, ReleasesReadOnlyFilePagesAndKeepsWrittenOnes) {
    constexpr std::size_t kSize = 64 * 4096;
    const std::string path = tempPath("pages.bin").string();
    writeFile(path, Bytes(kSize, 'a'));

    // Read through, as code and constants are.
    MappedFile readOnly(path, kSize, PROT_READ);
    ASSERT_NE(readOnly.bytes, MAP_FAILED);
    long sum = 0;
    for (std::size_t offset = 0; offset < kSize; offset += 4096) sum += readOnly.bytes[offset];
    ASSERT_EQ(sum, 64 * 'a');
    // Written, then made read-only, as a relocated table is: its pages are the process's own.
    MappedFile relocated(path, kSize, PROT_READ | PROT_WRITE);
    ASSERT_NE(relocated.bytes, MAP_FAILED);
    std::memset(relocated.bytes, 'b', kSize);
    ASSERT_EQ(mprotect(relocated.bytes, kSize, PROT_READ), 0);
    ASSERT_EQ(residentKilobytesAt(readOnly.bytes), 256);
    ASSERT_EQ(residentKilobytesAt(relocated.bytes), 256);

    EXPECT_GE(releaseStartUpPages(), 256u);
    EXPECT_EQ(residentKilobytesAt(readOnly.bytes), 0);
    EXPECT_EQ(residentKilobytesAt(relocated.bytes), 256);
    // Both read as before: the one from the file again, the other from its own copy.
    EXPECT_EQ(readOnly.bytes[kSize - 1], 'a');
    EXPECT_EQ(relocated.bytes[0], 'b');
    EXPECT_EQ(relocated.bytes[kSize - 1], 'b');
}

}  // namespace
