// Runs the built tovrin-agent as a child process and checks how it starts and stops.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

class RunningAgent {
public:
    explicit RunningAgent(const std::string& home) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);

        std::vector<std::string> variables;
        for (char** entry = environ; *entry; ++entry) {
            if (std::string(*entry).rfind("TOVRIN_HOME=", 0) != 0) variables.emplace_back(*entry);
        }
        variables.push_back("TOVRIN_HOME=" + home);
        std::vector<char*> environment;
        for (std::string& variable : variables) environment.push_back(variable.data());
        environment.push_back(nullptr);
        char* arguments[] = {const_cast<char*>(TOVRIN_AGENT_PATH), nullptr};

        // The agent starts with default signal handling, whatever this test runner inherited.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int number : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, number);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        if (posix_spawn(&pid_, TOVRIN_AGENT_PATH, &actions, &attributes, arguments, environment.data()) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        output_ = fds[0];
    }
    ~RunningAgent() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) close(output_);
    }

    bool started() const { return pid_ > 0; }

    // The first line the agent prints, or "" when none comes within the timeout.
    std::string firstLine(std::chrono::milliseconds timeout) {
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

    // The wait status once the agent has ended, or nothing when it is still running at the timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    void signal(int number) { kill(pid_, number); }

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

class AgentTest : public ::testing::TestWithParam<int> {};

TEST_P(AgentTest, SaysWhereItsSettingsAreAndStopsCleanlyOnSignal) {
    const fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / ("agent-" + std::to_string(GetParam()));
    fs::create_directories(home);
    RunningAgent agent(home.string());
    ASSERT_TRUE(agent.started());

    const std::string line = agent.firstLine(std::chrono::seconds(10));
    ASSERT_FALSE(line.empty()) << "no line on stdout";
    const std::string settings = (home / "data" / "Tovrin Agent").string();
    EXPECT_NE(line.find("running"), std::string::npos) << line;
    EXPECT_NE(line.find(settings), std::string::npos) << line;
    EXPECT_TRUE(fs::is_directory(settings));
    EXPECT_TRUE(fs::is_directory(home / "cache" / "com.tovrin.agent"));
    EXPECT_TRUE(fs::is_directory(home / "tmp"));

    agent.signal(GetParam());
    const std::optional<int> status = agent.waitForExit(std::chrono::seconds(2));
    ASSERT_TRUE(status) << "still running 2 s after the signal";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, AgentTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == SIGTERM ? std::string("SIGTERM") : std::string("SIGINT");
                         });

}  // namespace
