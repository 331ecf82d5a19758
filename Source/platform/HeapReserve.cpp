#include "platform/HeapReserve.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/DispatchQueue.h"
#include "platform/ProcessStat.h"

namespace HeapReserve {

namespace {

// malloc's top pad (128 KiB, set at start) and the rest of the top chunk its trim threshold
// (256 KiB) lets it keep.
constexpr std::uintptr_t kWindowBytes = 256 * 1024;

std::atomic<bool> passQueued{false};

std::uintptr_t pageSize() {
    static const std::uintptr_t size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// Where the break's heap begins: below it lie the program's own data and bss.
std::uintptr_t heapStart() {
    static const std::uintptr_t start = processStatField(::getpid(), 47).value_or(0);
    return start;
}

// The break as the kernel has it: glibc's copy is malloc's, written under its own lock.
std::uintptr_t currentBreak() { return static_cast<std::uintptr_t>(::syscall(SYS_brk, 0)); }

}  // namespace

bool mapIn(std::uintptr_t low, std::uintptr_t high) {
    const std::uintptr_t page = pageSize();
    low &= ~(page - 1);
    high &= ~(page - 1);
    if (low >= high) return true;
    return ::madvise(reinterpret_cast<void*>(low), high - low, MADV_POPULATE_WRITE) == 0;
}

void mapInBelowBreak() {
    static std::atomic<bool> unsupported{false};
    if (unsupported.load(std::memory_order_relaxed)) return;
    const std::uintptr_t start = heapStart();
    const std::uintptr_t end = currentBreak();
    if (start == 0 || end <= start) return;
    const std::uintptr_t low = end - start > kWindowBytes ? end - kWindowBytes : start;
    // EINVAL: a kernel without the advice. Any other failure (the break moved meanwhile) is
    // for the next pass.
    if (!mapIn(low, end) && errno == EINVAL) unsupported.store(true, std::memory_order_relaxed);
}

void refill() {
    if (passQueued.exchange(true, std::memory_order_acq_rel)) return;
    DispatchQueue::global().async([] {
        // Taken down first: a heap that grows while the pass runs gets a pass of its own.
        passQueued.store(false, std::memory_order_release);
        mapInBelowBreak();
    });
}

}  // namespace HeapReserve
