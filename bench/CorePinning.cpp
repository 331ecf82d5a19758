/*
 * Splits the cores this process may use and pins threads to the result, working from the kernel's
 * affinity mask and /proc. The ids found by threadsNamed and childProcesses suit pinThread and
 * pinProcess. Linux keeps affinity per thread, so pinProcess pins one task after another.
 */
#include "CorePinning.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

std::vector<pid_t> tasksOf(pid_t pid) {
    std::vector<pid_t> tasks;
    std::error_code failed;
    // With the error code, a directory that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", failed)) {
        tasks.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return tasks;
}

}  // namespace

CoreSplit CoreSplit::ofThisProcess() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
    std::vector<int> cores;
    for (int core = 0; core < CPU_SETSIZE; ++core) {
        if (CPU_ISSET(core, &allowed)) cores.push_back(core);
    }
    if (cores.size() < 3) return {};
    // Cores were collected in ascending order: 2 to 7 allowed gives last {7} and others
    // {2,3,4,5,6}.
    return {{cores.back()}, std::vector<int>(cores.begin(), cores.end() - 1)};
}

std::string CoreSplit::othersList() const {
    std::string text;
    for (const int core : others) text += (text.empty() ? "" : ",") + std::to_string(core);
    return text;
}

bool pinThread(pid_t tid, const std::vector<int>& cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int core : cores) CPU_SET(core, &set);
    return sched_setaffinity(tid, sizeof set, &set) == 0;
}

bool pinProcess(pid_t pid, const std::vector<int>& cores) {
    const std::vector<pid_t> tasks = tasksOf(pid);
    bool all = !tasks.empty();
    // pinThread stands left of && so that one refusal does not leave the later threads unpinned.
    for (const pid_t task : tasks) all = pinThread(task, cores) && all;
    return all;
}

std::vector<pid_t> threadsNamed(const std::string& name) {
    std::vector<pid_t> named;
    for (const pid_t task : tasksOf(getpid())) {
        std::ifstream comm("/proc/self/task/" + std::to_string(task) + "/comm");
        std::string text;
        // The kernel keeps at most 15 characters of a thread name; a longer one never matches.
        if (std::getline(comm, text) && text == name) named.push_back(task);
    }
    return named;
}

std::vector<pid_t> childProcesses() {
    std::vector<pid_t> children;
    // Each task's list holds only the children that thread started, so all are read.
    for (const pid_t task : tasksOf(getpid())) {
        std::ifstream list("/proc/self/task/" + std::to_string(task) + "/children");
        for (long child; list >> child;) children.push_back(static_cast<pid_t>(child));
    }
    return children;
}
