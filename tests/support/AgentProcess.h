#pragma once
// AgentProcess: the built tovrin-agent run as a child process with a home of the caller's choice.
//
//   AgentProcess agent(home, {{"TOVRIN_WEB_PORT", "40123"}});   // extra environment entries
//   agent.firstLine(std::chrono::seconds(10));   // its first line on stdout ("... running ...")
//   agent.signal(SIGTERM);
//   agent.waitForExit(std::chrono::seconds(2));   // the wait status, or nothing while it runs
//   agent.standardError();                         // what it wrote to standard error so far
//
//   AgentProcess help(home, {}, {"--help"});      // with arguments
//   AgentProcess other(home, {}, {}, 65534);       // as that user and group (setpriv), no other groups
//   help.output(std::chrono::seconds(10));         // all of its standard output, once it closes it
//
// The agent starts with default signal handling and an empty signal mask, whatever the caller
// inherited; TOVRIN_HOME and the given entries replace the caller's. A child still running when
// the object goes is killed.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

class AgentProcess {
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    explicit AgentProcess(const std::string& home, const Environment& extra = {}, const std::vector<std::string>& arguments = {},
                          std::optional<uid_t> user = std::nullopt);
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // The built tovrin-agent; its build folder is the one to install from.
    static std::string program();

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The first line the agent prints, or "" when none comes within the timeout.
    std::string firstLine(std::chrono::milliseconds timeout);
    // Everything left on standard output until the agent closes it, or what came within the timeout.
    std::string output(std::chrono::milliseconds timeout);
    // Standard error goes to a file (a pipe nobody reads could hold the agent up): its text so far.
    std::string standardError() const;
    // The wait status once the agent has ended, or nothing when it is still running at the timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    void signal(int number);

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string errorFile_;
};
