/*
 * Creates named network namespaces with the ip command and runs things inside them: link and
 * address setup, a function on a thread, a program, or the current gtest test once more. Commands
 * that run to their end go through the static run(), which spawns a program and collects its
 * output and exit status. name_ ties the calls to one namespace, which create() adds and the
 * destructor deletes. create() needs root and first clears namespaces left by dead test processes.
 */
#include "support/NetworkNamespace.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/TLSFixtures.h"

extern char** environ;

namespace {

// create() puts the process id and a counter after this prefix, as in "tovrin-test-4321-0", and
// removeAbandonedNamespaces() reads the id back, so the two must agree on the format.
constexpr const char* kPrefix = "tovrin-test-";
constexpr const char* kNamespaceDirectory = "/run/netns";

// Gives a full path because posix_spawn in run() does not search PATH. The empty result for a
// missing program makes run() report "no program to run".
std::string findProgram(const std::string& program) {
    for (const char* directory : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const std::string path = std::string(directory) + "/" + program;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// Namespaces of earlier test processes that died before deleting theirs.
void removeAbandonedNamespaces() {
    std::error_code ignored;
    // With the error_code a missing directory gives an empty loop instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(kNamespaceDirectory, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kPrefix, 0) != 0) continue;
        // atol stops at the second dash, so "tovrin-test-4321-0" gives 4321.
        const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + std::strlen(kPrefix)));
        // Signal 0 only asks whether the process exists. Other errors, such as EPERM for another
        // user's process, mean it is alive and its namespace must stay. The check for owner > 0
        // matters because kill treats 0 and negative numbers as process groups.
        if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) {
            NetworkNamespace::run({findProgram("ip"), "netns", "delete", name});
        }
    }
}

}  // namespace

NetworkNamespace::CommandResult NetworkNamespace::run(const std::vector<std::string>& argv, const Environment& environment) {
    CommandResult result;
    if (argv.empty() || argv[0].empty()) {
        result.output = "no program to run";
        return result;
    }
    std::vector<std::string> environmentTexts;
    for (char** entry = environ; *entry; ++entry) environmentTexts.emplace_back(*entry);
    for (const auto& [key, value] : environment) environmentTexts.push_back(key + "=" + value);
    // The pointers refer into environmentTexts, so that vector must be complete before they are
    // taken; adding to it later could move the strings.
    std::vector<char*> environmentPointers;
    for (auto& text : environmentTexts) environmentPointers.push_back(text.data());
    environmentPointers.push_back(nullptr);
    std::vector<std::string> arguments = argv;
    std::vector<char*> argumentPointers;
    for (auto& argument : arguments) argumentPointers.push_back(argument.data());
    argumentPointers.push_back(nullptr);

    int pipeEnds[2];
    // O_CLOEXEC keeps the pipe's own descriptors out of spawned programs. The copies made by dup2
    // do not carry the flag, so the child keeps its output and error streams.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        result.output = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
    pid_t child = 0;
    const int spawnError = posix_spawn(&child, arguments[0].c_str(), &actions, nullptr, argumentPointers.data(),
                                       environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its write end before reading, or read would never report the end of
    // the output.
    close(pipeEnds[1]);
    if (spawnError != 0) {
        close(pipeEnds[0]);
        result.output = argv[0] + ": " + std::strerror(spawnError);
        return result;
    }
    // Output is drained before waitpid: a child that fills the pipe blocks until someone reads, so
    // waiting first could hang both sides.
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(pipeEnds[0], buffer, sizeof buffer);
        if (count > 0) {
            result.output.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipeEnds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal gives -1, which no exit code (0 to 255) can equal.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

NetworkNamespace::CommandResult NetworkNamespace::shell(const std::string& command) { return run({"/bin/sh", "-c", command}); }

std::unique_ptr<NetworkNamespace> NetworkNamespace::create(std::string* whyNot) {
    auto refuse = [&](std::string reason) {
        if (whyNot) *whyNot = "network namespaces are not available here: " + reason;
        return nullptr;
    };
    if (geteuid() != 0) return refuse("the tests do not run as root");
    const std::string ipProgram = findProgram("ip");
    if (ipProgram.empty()) return refuse("the ip command (iproute2) is not installed");
    removeAbandonedNamespaces();

    // Keeps names apart within one process, also when several threads create namespaces.
    static std::atomic<int> counter{0};
    const std::string name = kPrefix + std::to_string(getpid()) + "-" + std::to_string(counter++);
    const CommandResult added = run({ipProgram, "netns", "add", name});
    if (!added.succeeded()) return refuse("ip netns add failed: " + added.output);
    // From here the object owns the namespace, so the failure return below deletes it again.
    std::unique_ptr<NetworkNamespace> made(new NetworkNamespace(name));
    std::string output;
    if (!made->ip({"link", "set", "lo", "up"}, &output)) return refuse("loopback cannot be brought up: " + output);
    return made;
}

NetworkNamespace::~NetworkNamespace() { run({findProgram("ip"), "netns", "delete", name_}); }

// Runs ip on this namespace with -n. The failure text repeats only the caller's words, without the
// program path and the namespace.
bool NetworkNamespace::ip(const std::vector<std::string>& args, std::string* output) const {
    std::vector<std::string> argv{findProgram("ip"), "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    const CommandResult result = run(argv);
    if (!result.succeeded() && output) {
        std::string command = "ip";
        for (const auto& arg : args) command += " " + arg;
        *output = command + ": " + result.output;
    }
    return result.succeeded();
}

// A device's operational state can lag behind the command that sets it up, so this polls every 10
// ms for up to 30 seconds. The loopback device reports UNKNOWN rather than UP, so it would run
// into the time limit.
bool NetworkNamespace::waitUntilUp(const std::string& device, std::string* output) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const CommandResult shown = run({findProgram("ip"), "-n", name_, "-o", "link", "show", "dev", device});
        if (shown.succeeded() && shown.output.find(" state UP ") != std::string::npos) return true;
        if (std::chrono::steady_clock::now() > deadline) {
            if (output) *output = device + " did not come up: " + shown.output;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool NetworkNamespace::buildHomeNetwork(std::string* output) const {
    const std::vector<std::vector<std::string>> commands = {{"link", "add", "v0", "type", "veth", "peer", "name", "v1"},
                                                            {"link", "set", "v0", "up"},
                                                            {"link", "set", "v1", "up"},
                                                            {"addr", "add", "192.168.1.20/24", "brd", "+", "dev", "v0"},
                                                            {"route", "add", "default", "via", "192.168.1.1", "dev", "v0"}};
    for (const auto& command : commands) {
        if (!ip(command, output)) return false;
    }
    return true;
}

// setns moves only the calling thread, so body runs on a new thread and the caller stays in its
// own namespace. The join lets body and failure be used by reference. An exception that leaves
// body ends the process.
bool NetworkNamespace::runInside(const std::function<void()>& body, std::string* error) const {
    std::string failure;
    std::thread worker([&] {
        const std::string path = std::string(kNamespaceDirectory) + "/" + name_;
        const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0 || setns(descriptor, CLONE_NEWNET) != 0) {
            // errno is read here, before close can change it.
            failure = "cannot enter " + path + ": " + std::strerror(errno);
            if (descriptor >= 0) close(descriptor);
            return;
        }
        close(descriptor);
        body();
    });
    worker.join();
    if (!failure.empty() && error) *error = failure;
    return failure.empty();
}

NetworkNamespace::CommandResult NetworkNamespace::exec(const std::vector<std::string>& argv, const Environment& environment) const {
    std::vector<std::string> command{findProgram("ip"), "netns", "exec", name_};
    command.insert(command.end(), argv.begin(), argv.end());
    return run(command, environment);
}

std::unique_ptr<ChildProcess> NetworkNamespace::start(const std::vector<std::string>& argv, std::string* whyNot) const {
    std::vector<std::string> command{findProgram("ip"), "netns", "exec", name_};
    command.insert(command.end(), argv.begin(), argv.end());
    return ChildProcess::start(command, whyNot);
}

// Starts this executable inside the namespace with a filter for the running test, such as
// "--gtest_filter=Suite.Name". The test must ask isInnerRun() before calling this, or each copy
// would start another.
NetworkNamespace::CommandResult NetworkNamespace::rerunCurrentTestInside(const Environment& environment) const {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::error_code failed;
    // The link is resolved here because "/proc/self/exe" would name the ip program once ip opened
    // it.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", failed);
    if (!test || failed) return CommandResult{-1, "no running test or executable to run again"};
    Environment inner = environment;
    inner.emplace_back(innerRunVariable, "1");
    return exec({executable.string(), std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()}, inner);
}

// Only the exact value "1" counts; an unset variable or other text means the outer run.
bool NetworkNamespace::isInnerRun() {
    const char* flag = std::getenv(innerRunVariable);
    return flag && std::string(flag) == "1";
}
