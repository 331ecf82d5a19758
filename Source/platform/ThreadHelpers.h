#pragma once
// Small facts about the calling thread, for log lines, lock diagnostics and thread set-up.
//
//   threadId()        the system-wide id of the calling thread (as `ps -L` shows it); nothing when
//                     the system gives 0.
//   isMainThread()    true on the process's initial thread, the one that runs RunLoop::main().
//   setThreadName(n)  names the calling thread for debuggers and `top -H`; the system keeps 15 bytes,
//                     so longer names are cut (at a character boundary).

#include <cstdint>
#include <optional>
#include <string_view>

std::optional<std::uint64_t> threadId();
bool isMainThread();
void setThreadName(std::string_view name);
