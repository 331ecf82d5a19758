#include "agent/StartUpPages.h"

#include <sys/mman.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct FileMapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    bool readOnlyFile = false;  // a path, no write permission
    std::uint64_t residentKilobytes = 0;
    std::uint64_t anonymousKilobytes = 0;
};

// The mappings of /proc/self/smaps, with what decides whether one may be released.
std::vector<FileMapping> readMappings() {
    std::vector<FileMapping> mappings;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    while (std::getline(smaps, line)) {
        const std::size_t dash = line.find('-');
        const std::size_t space = line.find(' ');
        if (dash != std::string::npos && space != std::string::npos && dash < space && line.find(':') > space) {
            // "start-end perms offset device inode [path]"
            FileMapping mapping;
            mapping.start = std::strtoull(line.c_str(), nullptr, 16);
            mapping.end = std::strtoull(line.c_str() + dash + 1, nullptr, 16);
            const std::string permissions = line.substr(space + 1, 4);
            const std::size_t path = line.find('/');
            mapping.readOnlyFile = path != std::string::npos && permissions.size() == 4 && permissions[1] != 'w';
            mappings.push_back(mapping);
        } else if (!mappings.empty()) {
            if (line.starts_with("Rss:")) mappings.back().residentKilobytes = std::strtoull(line.c_str() + 4, nullptr, 10);
            if (line.starts_with("Anonymous:")) mappings.back().anonymousKilobytes = std::strtoull(line.c_str() + 10, nullptr, 10);
        }
    }
    return mappings;
}

}  // namespace

std::uint64_t releaseStartUpPages() {
    std::uint64_t released = 0;
    for (const FileMapping& mapping : readMappings()) {
        // A page with a private copy (relocated, patched) would go back to the file's bytes.
        if (!mapping.readOnlyFile || mapping.anonymousKilobytes != 0 || mapping.residentKilobytes == 0) continue;
        if (madvise(reinterpret_cast<void*>(mapping.start), mapping.end - mapping.start, MADV_DONTNEED) == 0) {
            released += mapping.residentKilobytes;
        }
    }
    return released;
}
