#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/HeapReserve.h"

namespace {

const std::uintptr_t kPage = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));

// Which pages of [start, start + pages * kPage) are resident.
std::vector<bool> resident(std::uintptr_t start, std::size_t pages) {
    std::vector<unsigned char> flags(pages);
    EXPECT_EQ(mincore(reinterpret_cast<void*>(start), pages * kPage, flags.data()), 0);
    std::vector<bool> result;
    for (const unsigned char flag : flags) result.push_back((flag & 1) != 0);
    return result;
}

struct Mapping {
    explicit Mapping(std::size_t pages, int protection = PROT_READ | PROT_WRITE)
        : size(pages * kPage), base(mmap(nullptr, size, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
    ~Mapping() {
        if (base != MAP_FAILED) munmap(base, size);
    }
    std::uintptr_t address(std::size_t page, std::size_t offset = 0) const { return reinterpret_cast<std::uintptr_t>(base) + page * kPage + offset; }
    std::size_t size;
    void* base;
};

TEST(HeapReserveTests, MapsInThePagesOfARangeAndKeepsWhatTheyHold) {
    Mapping mapping(12);
    ASSERT_NE(mapping.base, MAP_FAILED);
    std::memset(reinterpret_cast<void*>(mapping.address(5)), 0x5a, kPage);
    std::memset(reinterpret_cast<void*>(mapping.address(9, 100)), 0xa5, 10);
    const std::vector<bool> before = resident(mapping.address(0), 12);
    EXPECT_EQ(before, std::vector<bool>({false, false, false, false, false, true, false, false, false, true, false, false}));

    // From inside page 2 to the start of page 11: page 2's start is taken, page 11 is not.
    if (!HeapReserve::mapIn(mapping.address(2, 300), mapping.address(11))) GTEST_SKIP() << "the kernel cannot map pages in ahead";
    EXPECT_EQ(resident(mapping.address(0), 12), std::vector<bool>({false, false, true, true, true, true, true, true, true, true, true, false}));

    const auto* bytes = static_cast<const unsigned char*>(mapping.base);
    for (std::size_t index = 0; index < 12 * kPage; ++index) {
        const std::size_t page = index / kPage, offset = index % kPage;
        const unsigned char expected = page == 5 ? 0x5a : (page == 9 && offset >= 100 && offset < 110) ? 0xa5 : 0;
        ASSERT_EQ(bytes[index], expected) << "page " << page << " offset " << offset;
    }
}

TEST(HeapReserveTests, AnEmptyRangeIsDoneAndUnwritableMemoryIsRefused) {
    Mapping mapping(2);
    ASSERT_NE(mapping.base, MAP_FAILED);
    EXPECT_TRUE(HeapReserve::mapIn(mapping.address(1), mapping.address(1)));
    EXPECT_TRUE(HeapReserve::mapIn(mapping.address(1, 10), mapping.address(1, 20)));  // no whole page
    EXPECT_EQ(resident(mapping.address(0), 2), std::vector<bool>({false, false}));

    Mapping readOnly(2, PROT_READ);
    ASSERT_NE(readOnly.base, MAP_FAILED);
    EXPECT_FALSE(HeapReserve::mapIn(readOnly.address(0), readOnly.address(2)));
}

// The test grows the break itself: under the sanitizers malloc leaves it alone, and glibc's malloc
// takes a break moved by someone else in its stride. The pages are not given back.
TEST(HeapReserveTests, APassMapsInThePagesJustBelowTheBreak) {
    constexpr std::size_t kPages = 16;
    // One page more, for an old break inside a page; the pages are the test's own even if malloc
    // moves the break on meanwhile.
    void* const grown = sbrk(static_cast<intptr_t>((kPages + 1) * kPage));
    ASSERT_NE(grown, reinterpret_cast<void*>(-1));
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(grown) + kPage - 1) & ~(kPage - 1);
    ASSERT_EQ(resident(start, kPages), std::vector<bool>(kPages, false));

    HeapReserve::mapInBelowBreak();
    EXPECT_EQ(resident(start, kPages), std::vector<bool>(kPages, true));
    const auto* bytes = reinterpret_cast<const unsigned char*>(start);
    for (std::size_t index = 0; index < kPages * kPage; ++index) ASSERT_EQ(bytes[index], 0) << index;
}

}  // namespace
