#pragma once
// CorePinning: keeps the two sides of a benchmark (a server and its load, the press and a cloud's
// work) off each other's cores, within the cores this process was given (taskset -c 2-7).
//
//   const CoreSplit cores = CoreSplit::ofThisProcess();     // the last core, and the others
//   if (cores.valid()) pinProcess(serverPid, cores.last);   // every thread of it
//   run({"taskset", "-c", cores.othersList(), "wrk", ...});
#include <sched.h>
#include <sys/types.h>

#include <string>
#include <vector>

struct CoreSplit {
    std::vector<int> last;    // one core
    std::vector<int> others;  // the rest

    // Nothing to split (both empty) on fewer than 3 cores.
    static CoreSplit ofThisProcess();
    bool valid() const { return !last.empty() && !others.empty(); }
    std::string othersList() const;  // "2,3,4,5,6" for taskset
};

// Every thread of the process (or one thread, by its id) onto `cores`; false when one refused.
bool pinProcess(pid_t pid, const std::vector<int>& cores);
bool pinThread(pid_t tid, const std::vector<int>& cores);
// The threads of this process that carry the name (prctl/pthread_setname_np).
std::vector<pid_t> threadsNamed(const std::string& name);
// The child processes of this process.
std::vector<pid_t> childProcesses();
