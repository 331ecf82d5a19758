#include "support/AgentProcess.h"

#include <csignal>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

std::string AgentProcess::program() { return TOVRIN_AGENT_PATH; }

AgentProcess::AgentProcess(const std::string& home, const Environment& extra, const std::vector<std::string>& arguments,
                           std::optional<uid_t> user) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    char errorTemplate[] = "/tmp/tovrin-agent-stderr-XXXXXX";
    const int errorFd = mkostemp(errorTemplate, O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (errorFd >= 0) {
        errorFile_ = errorTemplate;
        posix_spawn_file_actions_adddup2(&actions, errorFd, STDERR_FILENO);
    }
    // Nothing of the caller's but the standard streams: sockets of fake devices and servers stay
    // with their owners.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable(*entry);
        const std::string name = variable.substr(0, variable.find('='));
        bool replaced = name == "TOVRIN_HOME";
        for (const auto& given : extra) replaced = replaced || given.first == name;
        if (!replaced) variables.push_back(variable);
    }
    variables.push_back("TOVRIN_HOME=" + home);
    for (const auto& [name, value] : extra) variables.push_back(name + "=" + value);
    std::vector<char*> environment;
    for (std::string& variable : variables) environment.push_back(variable.data());
    environment.push_back(nullptr);
    std::vector<std::string> words;
    if (user) {
        const std::string id = std::to_string(*user);
        words = {"--reuid=" + id, "--regid=" + id, "--clear-groups", TOVRIN_AGENT_PATH};
    }
    words.insert(words.end(), arguments.begin(), arguments.end());
    const char* program = user ? "/usr/bin/setpriv" : TOVRIN_AGENT_PATH;
    std::vector<char*> argv = {const_cast<char*>(program)};
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int number : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, number);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    if (posix_spawn(&pid_, program, &actions, &attributes, argv.data(), environment.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (errorFd >= 0) close(errorFd);
    output_ = fds[0];
}

AgentProcess::~AgentProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
    if (!errorFile_.empty()) unlink(errorFile_.c_str());
}

std::string AgentProcess::output(std::chrono::milliseconds timeout) {
    std::string text;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd ready{output_, POLLIN, 0};
        if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) return text;
        char chunk[4096];
        const ssize_t got = read(output_, chunk, sizeof chunk);
        if (got <= 0) return text;
        text.append(chunk, static_cast<std::size_t>(got));
    }
}

std::string AgentProcess::standardError() const {
    std::string text;
    const int fd = errorFile_.empty() ? -1 : open(errorFile_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char chunk[4096];
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
    close(fd);
    return text;
}

std::string AgentProcess::firstLine(std::chrono::milliseconds timeout) {
    std::string text;
    const auto deadline = Clock::now() + timeout;
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd ready{output_, POLLIN, 0};
        if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) return "";
        char chunk[256];
        const ssize_t got = read(output_, chunk, sizeof chunk);
        if (got <= 0) return "";
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text.substr(0, text.find('\n'));
}

std::optional<int> AgentProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return status;
        }
        // Fine enough for the stop benchmark, which times the end with it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

void AgentProcess::signal(int number) {
    if (pid_ > 0) kill(pid_, number);
}
