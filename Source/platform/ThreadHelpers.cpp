#include "platform/ThreadHelpers.h"

#include <algorithm>
#include <string>

#include <pthread.h>
#include <unistd.h>

std::optional<std::uint64_t> threadId() {
    thread_local const pid_t id = gettid();
    if (id == 0) return std::nullopt;
    return static_cast<std::uint64_t>(id);
}

bool isMainThread() {
    thread_local const bool isMain = gettid() == getpid();
    return isMain;
}

void setThreadName(std::string_view name) {
    constexpr std::size_t kLongest = 15;  // the kernel's limit without the terminating zero
    std::size_t length = std::min(name.size(), kLongest);
    // Do not end in the middle of a UTF-8 sequence.
    if (length < name.size()) {
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
    }
    pthread_setname_np(pthread_self(), std::string(name.substr(0, length)).c_str());
}
