#pragma once
// A numeric field of a process's /proc/<pid>/stat line, or of one of its threads'
// (/proc/<pid>/task/<tid>/stat), numbered as proc(5) numbers them: from 4 (the parent's pid) on,
// after the pid, the command name and the state; 10 is the minor faults, 47 where the break's heap
// begins. Nothing when the process is gone or the line has fewer fields. Any thread.

#include <sys/types.h>

#include <cstdint>
#include <optional>

std::optional<std::uint64_t> processStatField(pid_t pid, int field, pid_t thread = 0);
