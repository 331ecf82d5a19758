/*
 * Reads one numeric field of a process's or a thread's stat line under /proc, and gives nothing
 * when the line or the field is missing.
 */
#include "platform/ProcessStat.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

std::optional<std::uint64_t> processStatField(pid_t pid, int field, pid_t thread) {
    if (field < 4) return std::nullopt;
    const std::string process = "/proc/" + std::to_string(pid);
    std::ifstream stat(thread ? process + "/task/" + std::to_string(thread) + "/stat" : process + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // The command name may hold spaces and parentheses: the fields count from its closing one.
    const std::size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 > line.size()) return std::nullopt;
    // In "7 (a b) S 1" the rest starts at S, which is field 3, so field 4 gives 1.
    std::istringstream fields(line.substr(nameEnd + 2));
    std::string text;
    for (int index = 3; fields >> text; ++index)
        if (index == field) return std::strtoull(text.c_str(), nullptr, 10);
    return std::nullopt;
}
