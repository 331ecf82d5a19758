/*
 * Runs real programs as child processes and ties their lives to objects, so that a test's scope
 * also ends them. PeerProcess forks and stops them. Xvfb and dbus-daemon pick their own display
 * number or address and report it on a pipe; ScopedEnvironment then puts it into the variable
 * through which later children such as xdotool, xev and gdbus find the server. The order is
 * therefore fixed: server up, variable set, then clients. Peers that report nothing are probed
 * until they answer.
 */
#include "support/HostControlPeers.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "support/LocalServers.h"

namespace {

// Only a bound for a peer that never reports: a start on a loaded machine (several sanitized test
// programs per core) has taken more than ten seconds.
constexpr int startTimeoutMilliseconds = 30'000;

// The pointers lead into argv's own strings, so argv must stay alive and unchanged until the exec;
// execvp stops at the closing null.
std::vector<char*> arguments(std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    for (std::string& word : argv) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

std::unique_ptr<PeerProcess> PeerProcess::startReportingLine(const std::vector<std::string>& argv, std::string* line, std::string* whyNot) {
    std::vector<std::string> words = argv;
    std::vector<char*> pointers = arguments(words);
    int report[2];
    // Close-on-exec keeps both pipe ends out of the peer; only the copy on descriptor 3 gets
    // through, because dup2 clears the flag on the copy.
    if (pipe2(report, O_CLOEXEC) != 0) {
        *whyNot = "pipe failed";
        return nullptr;
    }
    // A failed fork has no branch of its own: once the write end is closed below, the read meets
    // end of file, and the destructor does nothing for pid -1.
    const pid_t pid = fork();
    if (pid == 0) {
        // The read end may itself be descriptor 3: dup2 replaces it.
        if (report[1] == 3) {
            // Here dup2 would change nothing and leave close-on-exec set, so the exec would close
            // the descriptor; the flag is cleared by hand.
            fcntl(3, F_SETFD, 0);
        } else {
            dup2(report[1], 3);
        }
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        execvp(pointers[0], pointers.data());
        _exit(127);
    }
    // If the parent kept this end open, a peer that died early would give no end of file and the
    // wait would last its full time.
    close(report[1]);
    std::unique_ptr<PeerProcess> process(new PeerProcess);
    process->pid_ = pid;
    std::string collected;
    pollfd wait{report[0], POLLIN, 0};
    // The line may arrive in pieces, so they are gathered until a newline shows. The time limit
    // holds for each poll, not for their sum.
    while (collected.find('\n') == std::string::npos && poll(&wait, 1, startTimeoutMilliseconds) > 0) {
        char buffer[256];
        const ssize_t n = read(report[0], buffer, sizeof buffer);
        if (n <= 0) break;
        collected.append(buffer, static_cast<std::size_t>(n));
    }
    close(report[0]);
    if (collected.find('\n') == std::string::npos) {
        *whyNot = argv.front() + " did not come up";
        return nullptr;
    }
    *line = trimmed(collected.substr(0, collected.find('\n')));
    return process;
}

// Returns once the fork is done. A program that cannot be executed shows only as a child that
// exits with 127, so callers have to test for readiness themselves.
std::unique_ptr<PeerProcess> PeerProcess::start(const std::vector<std::string>& argv, std::string* whyNot, const std::string& outputFile) {
    std::vector<std::string> words = argv;
    std::vector<char*> pointers = arguments(words);
    const int output = open(outputFile.empty() ? "/dev/null" : outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = fork();
    if (pid < 0) {
        *whyNot = "fork failed";
        return nullptr;
    }
    if (pid == 0) {
        dup2(output, STDOUT_FILENO);
        dup2(output, STDERR_FILENO);
        execvp(pointers[0], pointers.data());
        _exit(127);
    }
    if (output >= 0) close(output);
    std::unique_ptr<PeerProcess> process(new PeerProcess);
    process->pid_ = pid;
    return process;
}

PeerProcess::~PeerProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // 50 waits of 20 ms give the peer about one second after SIGTERM. The waitpid that notices the
    // exit also reaps the child.
    for (int waited = 0; waited < 50; ++waited) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        usleep(20'000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

ScopedEnvironment::ScopedEnvironment(std::string name, const std::string& value) : name_(std::move(name)) {
    // previous_ stays empty for an unset variable, which differs from one set to an empty string;
    // the destructor unsets the first and restores the second. Guards on the same variable must go
    // in reverse order of their making.
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnvironment::~ScopedEnvironment() {
    if (previous_) setenv(name_.c_str(), previous_->c_str(), 1);
    else unsetenv(name_.c_str());
}

std::unique_ptr<VirtualDisplay> VirtualDisplay::start(int width, int height, std::string* whyNot) {
    if (!LocalServers::havePrograms({"Xvfb", "xdotool"}, whyNot)) return nullptr;
    std::unique_ptr<VirtualDisplay> display(new VirtualDisplay);
    std::string number;
    // -displayfd: Xvfb takes the first free display number and writes it to descriptor 3.
    // -noreset: the screen and pointer stay as they are when the last client goes.
    display->server_ = PeerProcess::startReportingLine(
        {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24"},
        &number, whyNot);
    if (!display->server_) return nullptr;
    display->name_ = ":" + number;
    display->display_ = std::make_unique<ScopedEnvironment>("DISPLAY", display->name_);
    return display;
}

// Talks to the display that DISPLAY names at the time of the call, not to name_.
std::optional<std::string> VirtualDisplay::xdotool(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string output;
    if (!LocalServers::run(argv, &output)) return std::nullopt;
    return trimmed(output);
}

std::unique_ptr<RootEventLog> VirtualDisplay::watchRootEvents(const std::string& mask, std::string* whyNot) const {
    if (!LocalServers::havePrograms({"xev", "stdbuf"}, whyNot)) return nullptr;
    std::unique_ptr<RootEventLog> log(new RootEventLog);
    log->file_ = LocalServers::makeDirectory("xev") + "/events.log";
    // Into a file, xev's output would be held back in large blocks; stdbuf -oL has it written line
    // by line. stdbuf then becomes xev by exec, so the pid kept is xev's.
    log->xev_ = PeerProcess::start({"stdbuf", "-oL", "xev", "-root", "-event", mask}, whyNot, log->file_);
    if (!log->xev_) return nullptr;
    // xev announces nothing when ready: its selection is in place once a probe event reaches it.
    const bool keyboard = mask == "keyboard";
    const std::vector<std::string> probe = keyboard ? std::vector<std::string>{"key", "Escape"} : std::vector<std::string>{"click", "2"};
    const std::string seen = keyboard ? "Escape" : "button 2";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(startTimeoutMilliseconds);
    // An event sent before xev has selected its mask is lost, so the probe is repeated about every
    // 100 ms until one shows.
    while (log->text().find(seen) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        xdotool(probe);
        usleep(100'000);
    }
    if (log->text().find(seen) == std::string::npos) {
        *whyNot = "xev saw nothing";
        return nullptr;
    }
    // A slow xev may show a probe only after the next was sent, which would then land among the
    // test's events: one event of another kind, after all the probes, marks where those begin.
    xdotool(keyboard ? std::vector<std::string>{"key", "F12"} : std::vector<std::string>{"click", "8"});
    const std::string fence = keyboard ? "F12" : "button 8,";
    for (;;) {
        const std::string all = log->text();
        const std::size_t press = all.find(fence);
        // The fence appears twice, for press and release, and the test's part begins after the
        // line with the second. npos is handed on while a piece is still unwritten. With that
        // line's newline at offset 899, ready_ becomes 900.
        const std::size_t release = press == std::string::npos ? press : all.find(fence, press + fence.size());
        const std::size_t end = release == std::string::npos ? release : all.find('\n', release);
        if (end != std::string::npos) {
            log->ready_ = end + 1;
            return log;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            *whyNot = "xev did not show the end of the probes";
            return nullptr;
        }
        usleep(20'000);
    }
}

// ready_ is 0 until the fence is found, so watchRootEvents searches the whole file through this
// method; a log no longer than ready_ gives an empty string.
std::string RootEventLog::text() const {
    std::ifstream file(file_);
    std::stringstream content;
    content << file.rdbuf();
    const std::string all = content.str();
    return all.size() > ready_ ? all.substr(ready_) : std::string();
}

std::string RootEventLog::waitFor(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string seen = this->text();
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        usleep(50'000);
        seen = this->text();
    }
    return seen;
}

std::unique_ptr<MockLogind> MockLogind::start(std::string* whyNot) {
    if (!LocalServers::havePrograms({"dbus-daemon", "gdbus"}, whyNot)) return nullptr;
    // dbusmock is a Python module, not a program on the PATH, so importing it is the test, with
    // the same interpreter that runs it below.
    if (!LocalServers::run({"/usr/bin/python3", "-c", "import dbusmock"})) {
        *whyNot = "python3-dbusmock is not installed";
        return nullptr;
    }
    std::unique_ptr<MockLogind> mock(new MockLogind);
    std::string address;
    mock->bus_ = PeerProcess::startReportingLine(
        {"dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork", "--print-address=3"}, &address, whyNot);
    if (!mock->bus_) return nullptr;
    // The hub asks the system bus; here that is the private one.
    mock->address_ = std::make_unique<ScopedEnvironment>("DBUS_SYSTEM_BUS_ADDRESS", address);
    mock->logFile_ = LocalServers::makeDirectory("logind") + "/calls.log";
    // Has to come after the change of DBUS_SYSTEM_BUS_ADDRESS: --system connects to the bus named
    // there, and a child gets the environment as it stands at the fork.
    mock->logind_ = PeerProcess::start({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind", "-l", mock->logFile_}, whyNot);
    if (!mock->logind_ ||
        !LocalServers::run({"gdbus", "wait", "--system", "--timeout", "30", "org.freedesktop.login1"})) {
        *whyNot = "dbusmock's logind did not come up";
        return nullptr;
    }
    return mock;
}

bool MockLogind::emitPrepareForSleep(bool sleeping) const {
    // The signal's arguments travel as an array of variants described by the signature, so one
    // boolean is "b" with [<true>] or [<false>].
    return LocalServers::run({"gdbus", "call", "--system", "--dest", "org.freedesktop.login1", "--object-path", "/org/freedesktop/login1",
                              "--method", "org.freedesktop.DBus.Mock.EmitSignal", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                              sleeping ? "[<true>]" : "[<false>]"});
}

std::string MockLogind::calls() const {
    std::ifstream file(logFile_);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}
