#include "agent/StartUpPages.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    bool readOnlyFile = false;  // a path, no write permission
    std::uint64_t residentKilobytes = 0;
    std::uint64_t anonymousKilobytes = 0;
};

// The whole file, read with plain system calls; empty when it cannot be read.
std::string readWholeFile(const char* path) {
    std::string contents;
    const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return contents;
    char chunk[16384];
    ssize_t count;
    while ((count = ::read(descriptor, chunk, sizeof chunk)) > 0) contents.append(chunk, static_cast<std::size_t>(count));
    ::close(descriptor);
    return contents;
}

std::uint64_t kilobytesAfter(std::string_view line, std::string_view key) {
    return std::strtoull(std::string(line.substr(key.size())).c_str(), nullptr, 10);
}

// The mappings of /proc/self/smaps, in address order, with what decides whether one may be released.
std::vector<Mapping> parseMappings(std::string_view smaps) {
    std::vector<Mapping> mappings;
    while (!smaps.empty()) {
        const std::size_t newline = smaps.find('\n');
        const std::string_view line = smaps.substr(0, newline);
        smaps.remove_prefix(newline == std::string_view::npos ? smaps.size() : newline + 1);
        const std::size_t dash = line.find('-');
        const std::size_t space = line.find(' ');
        if (dash != std::string_view::npos && space != std::string_view::npos && dash < space && line.find(':') > space) {
            // "start-end perms offset device inode [path]"
            const std::string header(line);
            Mapping mapping;
            char* field = nullptr;
            mapping.start = std::strtoull(header.c_str(), &field, 16);
            mapping.end = std::strtoull(field + 1, &field, 16);
            const char* permissions = field + 1;
            for (int skipped = 0; skipped < 4; ++skipped) {  // permissions, offset, device, inode
                while (*field == ' ') ++field;
                while (*field != ' ' && *field != '\0') ++field;
            }
            while (*field == ' ') ++field;
            mapping.readOnlyFile = *field == '/' && permissions[0] != '\0' && permissions[1] != 'w';
            mappings.push_back(mapping);
        } else if (!mappings.empty()) {
            if (line.starts_with("Rss:")) mappings.back().residentKilobytes = kilobytesAfter(line, "Rss:");
            if (line.starts_with("Anonymous:")) mappings.back().anonymousKilobytes = kilobytesAfter(line, "Anonymous:");
        }
    }
    return mappings;
}

// About the resident kB of [start, end) when it lies wholly in adjacent read-only file mappings
// none of which has a private page; nothing when it does not (a page written since it was mapped,
// an object loaded after smaps was read).
std::optional<std::uint64_t> releasableKilobytes(const std::vector<Mapping>& mappings, std::uintptr_t start, std::uintptr_t end) {
    auto mapping = std::upper_bound(mappings.begin(), mappings.end(), start,
                                    [](std::uintptr_t address, const Mapping& candidate) { return address < candidate.start; });
    if (mapping == mappings.begin()) return std::nullopt;
    --mapping;
    std::uint64_t kilobytes = 0;
    for (std::uintptr_t covered = start; covered < end; ++mapping) {
        if (mapping == mappings.end() || mapping->start > covered || mapping->end <= covered) return std::nullopt;
        if (!mapping->readOnlyFile || mapping->anonymousKilobytes != 0) return std::nullopt;
        const std::uintptr_t until = std::min(end, mapping->end);
        kilobytes += mapping->residentKilobytes * (until - covered) / (mapping->end - mapping->start);
        covered = until;
    }
    return kilobytes;
}

struct Release {
    const std::vector<Mapping>& mappings;
    std::uintptr_t pageSize;
    std::uint64_t releasedKilobytes = 0;
};

// Only the whole pages inside [start, end): a page the segment shares with a neighbour stays.
void releasePages(Release& release, std::uintptr_t start, std::uintptr_t end) {
    start = (start + release.pageSize - 1) & ~(release.pageSize - 1);
    end &= ~(release.pageSize - 1);
    if (start >= end) return;
    const std::optional<std::uint64_t> kilobytes = releasableKilobytes(release.mappings, start, end);
    if (kilobytes && madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) == 0) {
        release.releasedKilobytes += *kilobytes;
    }
}

// Runs with the dynamic loader's lock held, so no object is mapped or unmapped meanwhile: it must
// not call into the loader (no dlopen, nothing that might load a library) nor log.
int releaseObjectPages(dl_phdr_info* object, std::size_t, void* context) {
    Release& release = *static_cast<Release*>(context);
    // Relocated at load, then made read-only: private pages that must keep their contents.
    std::uintptr_t relroStart = 0, relroEnd = 0;
    for (ElfW(Half) index = 0; index < object->dlpi_phnum; ++index) {
        const ElfW(Phdr)& header = object->dlpi_phdr[index];
        if (header.p_type != PT_GNU_RELRO) continue;
        relroStart = (object->dlpi_addr + header.p_vaddr) & ~(release.pageSize - 1);
        relroEnd = (object->dlpi_addr + header.p_vaddr + header.p_memsz + release.pageSize - 1) & ~(release.pageSize - 1);
    }
    for (ElfW(Half) index = 0; index < object->dlpi_phnum; ++index) {
        const ElfW(Phdr)& header = object->dlpi_phdr[index];
        if (header.p_type != PT_LOAD || (header.p_flags & PF_W) != 0) continue;
        const std::uintptr_t start = object->dlpi_addr + header.p_vaddr;
        const std::uintptr_t end = start + header.p_memsz;
        if (relroStart >= relroEnd || relroEnd <= start || end <= relroStart) {
            releasePages(release, start, end);
        } else {
            releasePages(release, start, std::min(end, relroStart));
            releasePages(release, std::max(start, relroEnd), end);
        }
    }
    return 0;
}

}  // namespace

std::uint64_t releaseStartUpPages() {
    // Read before the walk: nothing in it may take a lock a thread in the loader could hold.
    const std::string smaps = readWholeFile("/proc/self/smaps");
    if (smaps.empty()) return 0;
    const std::vector<Mapping> mappings = parseMappings(smaps);
    Release release{mappings, static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE))};
    dl_iterate_phdr(releaseObjectPages, &release);
    return release.releasedKilobytes;
}
