#include "support/TLSFixtures.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TestFiles.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// 1,048,576 bytes. Past this, readOutput still drains the pipe and only stops storing, so a
// talkative child does not block on a full pipe.
constexpr std::size_t kKeptOutput = 1 << 20;

// Uses the steady clock, so setting the system time does not stretch or cut a wait. The cast turns
// fractional seconds into whole clock ticks: 0.25 becomes 250 ms.
Clock::time_point deadlineAfter(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// --- ChildProcess ------------------------------------------------------------------------------------

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv, std::string* whyNot) {
    if (argv.empty()) {
        if (whyNot) *whyNot = "no program";
        return nullptr;
    }
    int input[2];
    int output[2];
    // Close-on-exec keeps these ends out of other children this process starts. A stray copy of a
    // write end would keep its reader from ever seeing the end of the stream.
    if (pipe2(input, O_CLOEXEC) != 0) {
        if (whyNot) *whyNot = "pipe failed";
        return nullptr;
    }
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        if (whyNot) *whyNot = "pipe failed";
        return nullptr;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates made by dup2 do not carry the close-on-exec flag, so the child keeps its
    // three standard streams and loses the original pipe ends.
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so that children it forks (socat) go with it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means the child's own pid becomes its group id, which is what lets signal() address
    // the group as -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<char*> arguments;
    // The pointers borrow the strings of argv, which outlive the spawn call. The list must end
    // with a null pointer.
    for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    pid_t pid = -1;
    // Looks the program up in PATH. It returns the error number instead of setting errno, hence
    // strerror(spawned) below.
    const int spawned = posix_spawnp(&pid, arguments[0], &actions, &attributes, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent gives up the child's ends. If output[1] stayed open here, the reader thread would
    // never reach the end of the output.
    close(input[0]);
    close(output[1]);
    if (spawned != 0) {
        close(input[1]);
        close(output[0]);
        if (whyNot) *whyNot = "cannot run " + argv[0] + ": " + std::strerror(spawned);
        return nullptr;
    }

    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->pid_ = pid;
    child->stdinFd_ = input[1];
    child->outputFd_ = output[0];
    // Started last, because readOutput uses outputFd_ without a lock. The raw pointer stays valid:
    // the object lives on the heap and its destructor joins the thread.
    child->reader_ = std::thread([raw = child.get()] { raw->readOutput(); });
    return child;
}

// Kills the group only when no exit status was collected, then reaps the child. A child still
// running never gets the chance to finish its work, so call waitForExit first where that matters.
ChildProcess::~ChildProcess() {
    closeStdin();
    if (!exitStatus_) {
        signal(SIGKILL);
        waitForExit(10);
    }
    // Joined before outputFd_ is closed, since the thread may still be reading from that
    // descriptor.
    if (reader_.joinable()) reader_.join();
    if (outputFd_ >= 0) close(outputFd_);
}

void ChildProcess::readOutput() {
    char buffer[65536];
    for (;;) {
        // Reads without holding the mutex, so that output() and the waiting methods are not
        // blocked while the child is silent.
        const ssize_t count = read(outputFd_, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        // Counts every byte, also those beyond the kept part. Being atomic it needs no lock, and
        // it can run slightly ahead of what output() shows.
        outputLength_ += static_cast<std::uint64_t>(count);
        std::lock_guard lock(mutex_);
        if (output_.size() < kKeptOutput) {
            // Takes only what still fits: with 1,048,000 bytes kept and 4,096 arriving, 576 are
            // appended.
            output_.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(count), kKeptOutput - output_.size()));
        }
        outputChanged_.notify_all();
    }
    std::lock_guard lock(mutex_);
    // Wakes waiters for a text that can no longer arrive, so they return at once instead of
    // sitting out their timeout.
    outputClosed_ = true;
    outputChanged_.notify_all();
}

// A pipe may take only part of the text, so the loop drops what was written and goes on with the
// rest. It blocks while the pipe is full, and returns false once closeStdin was called, unless the
// text is empty.
bool ChildProcess::writeToStdin(std::string_view text) {
    while (!text.empty()) {
        if (stdinFd_ < 0) return false;
        const ssize_t count = write(stdinFd_, text.data(), text.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

void ChildProcess::closeStdin() {
    if (stdinFd_ >= 0) close(stdinFd_);
    // The -1 makes a second call do nothing, so the destructor can call this after a test already
    // has.
    stdinFd_ = -1;
}

// The wait ends on the text or on the end of the output; the second search tells the two apart. It
// searches from the start of the kept output, so text printed before the call counts too.
bool ChildProcess::waitForOutput(const std::string& text, double timeoutSeconds) const {
    std::unique_lock lock(mutex_);
    return outputChanged_.wait_until(lock, deadlineAfter(timeoutSeconds),
                                     [&] { return output_.find(text) != std::string::npos || outputClosed_; }) &&
           output_.find(text) != std::string::npos;
}

bool ChildProcess::waitForOutputEnd(double timeoutSeconds) const {
    std::unique_lock lock(mutex_);
    return outputChanged_.wait_until(lock, deadlineAfter(timeoutSeconds), [&] { return outputClosed_; });
}

std::string ChildProcess::output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

void ChildProcess::signal(int signalNumber) {
    // Once the exit status is collected the pid has been reaped and the system may reuse it, so
    // nothing is sent any more.
    if (pid_ > 0 && !exitStatus_) ::kill(-pid_, signalNumber);
}

// Polls every 5 ms without blocking in waitpid. A child can be reaped only once, so the status is
// remembered for later calls. A child killed by SIGKILL (9) gives 128 + 9 = 137. A timeout of 0
// still checks once.
std::optional<int> ChildProcess::waitForExit(double timeoutSeconds) {
    if (exitStatus_) return exitStatus_;
    const auto deadline = deadlineAfter(timeoutSeconds);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitStatus_;
        }
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// --- Certificates ------------------------------------------------------------------------------------

namespace {

// Runs a program to its end; true for exit status 0. Its output goes to *whyNot otherwise.
bool runToEnd(const std::vector<std::string>& argv, std::string* whyNot) {
    auto child = ChildProcess::start(argv, whyNot);
    if (!child) return false;
    // A program that reads its standard input sees the end of it instead of waiting for more.
    child->closeStdin();
    const auto status = child->waitForExit(60);
    // The exit can be noticed before the reader thread has drained the pipe; without this wait the
    // failure message could lack its last lines.
    child->waitForOutputEnd(5);
    const std::string output = child->output();
    // No status means the program was still running after 60 seconds, which counts as a failure;
    // the destructor then kills it.
    if (status && *status == 0) return true;
    if (whyNot) *whyNot = argv.front() + " " + (argv.size() > 1 ? argv[1] : "") + " failed: " + output;
    return false;
}

bool runOpenSSL(const std::vector<std::string>& arguments, std::string* whyNot) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runToEnd(argv, whyNot);
}

}  // namespace

std::string TLSCertificate::certificatePEM() const { return readText(certificateFile); }

std::optional<TLSCertificate> makeSelfSignedCertificate(const std::string& directory, const std::string& name,
                                                        const std::string& commonName, const std::string& subjectAltName,
                                                        std::string* whyNot, bool authority) {
    TLSCertificate certificate{directory + "/" + name + ".pem", directory + "/" + name + ".key"};
    // With -nodes the key is written without a passphrase, so the peers can load it unattended.
    std::vector<std::string> arguments{"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", certificate.keyFile,
                                       "-out", certificate.certificateFile, "-days", "2", "-subj", "/CN=" + commonName};
    if (!subjectAltName.empty()) {
        arguments.insert(arguments.end(), {"-addext", "subjectAltName=" + subjectAltName});
    }
    if (authority) {
        arguments.insert(arguments.end(), {"-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                           "keyUsage=critical,keyCertSign,cRLSign"});
    }
    if (!runOpenSSL(arguments, whyNot)) return std::nullopt;
    return certificate;
}

// Works in two steps: openssl first makes a key and a signing request, then the authority's key
// signs that request. The .csr and .ext files stay in the directory beside the results.
std::optional<TLSCertificate> makeSignedCertificate(const std::string& directory, const std::string& name,
                                                    const TLSCertificate& authority, const std::string& commonName,
                                                    const std::string& subjectAltName, std::string* whyNot) {
    TLSCertificate certificate{directory + "/" + name + ".pem", directory + "/" + name + ".key"};
    const std::string request = directory + "/" + name + ".csr";
    const std::string extensions = directory + "/" + name + ".ext";
    if (!runOpenSSL({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", certificate.keyFile, "-out", request,
                     "-subj", "/CN=" + commonName},
                    whyNot)) {
        return std::nullopt;
    }
    {
        // The inner block closes the stream, so the extensions are on disk before openssl reads
        // them.
        std::ofstream out(extensions);
        out << "basicConstraints=CA:FALSE\n";
        if (!subjectAltName.empty()) out << "subjectAltName=" << subjectAltName << "\n";
    }
    if (!runOpenSSL({"x509", "-req", "-in", request, "-CA", authority.certificateFile, "-CAkey", authority.keyFile,
                     "-CAcreateserial", "-out", certificate.certificateFile, "-days", "2", "-extfile", extensions},
                    whyNot)) {
        return std::nullopt;
    }
    return certificate;
}

bool encipherPrivateKey(const std::string& keyFile, const std::string& outputFile, const std::string& passphrase,
                        std::string* whyNot) {
    return runOpenSSL({"pkey", "-in", keyFile, "-out", outputFile, "-aes256", "-passout", "pass:" + passphrase}, whyNot);
}

// --- Ports and peers ---------------------------------------------------------------------------------

namespace {

sockaddr_in loopbackAddress(int port) {
    // Address and port go in network byte order. Port 0 asks the kernel to choose one at bind.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

}  // namespace

LoopbackListener::LoopbackListener(int backlog) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    // The port is read back only after listen succeeded, so a port other than 0 already queues
    // connections. It stays 0 when a step fails.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, backlog) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port_ = ntohs(address.sin_port);
    }
}

LoopbackListener::~LoopbackListener() { close(fd_); }

namespace {

// A socket of `type` bound to 127.0.0.1 on a port the kernel picked (0 in *port when it failed).
int boundLoopbackSocket(int type, int* port) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        *port = ntohs(address.sin_port);
    }
    return fd;
}

}  // namespace

// Bound without a listen call, which is what makes the kernel refuse connections to it.
LoopbackRefusingPort::LoopbackRefusingPort() { fd_ = boundLoopbackSocket(SOCK_STREAM, &port_); }

LoopbackRefusingPort::~LoopbackRefusingPort() { close(fd_); }

LoopbackUDPSink::LoopbackUDPSink() { fd_ = boundLoopbackSocket(SOCK_DGRAM, &port_); }

LoopbackUDPSink::~LoopbackUDPSink() { close(fd_); }

int LoopbackListener::accept(double timeoutSeconds) const {
    // Polls first because accept on this blocking socket has no timeout of its own: 0.5 seconds
    // becomes 500 ms.
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(timeoutSeconds * 1000)) != 1) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

int connectToLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopbackAddress(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// Probes with a real connection and closes it at once, so the listener sees an extra short-lived
// peer. A server limited to one connection would spend it on the probe.
bool waitUntilListening(int port, double timeoutSeconds) {
    const auto deadline = deadlineAfter(timeoutSeconds);
    while (Clock::now() < deadline) {
        const int fd = connectToLoopback(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool isProgramAvailable(const std::string& program) {
    // command -v is built into the shell, hence sh. The name enters the shell text unquoted, so
    // pass a plain program name.
    return runToEnd({"sh", "-c", "command -v " + program + " >/dev/null 2>&1"}, nullptr);
}

std::optional<OpenSSLServer> startOpenSSLServer(const TLSCertificate& certificate, const std::vector<std::string>& extraArguments,
                                                std::string* whyNot) {
    // -naccept 1 ends the server after one connection, so each connection in a test needs a server
    // of its own.
    std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", certificate.certificateFile,
                                  "-key", certificate.keyFile, "-naccept", "1"};
    argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
    OpenSSLServer server;
    server.process = ChildProcess::start(argv, whyNot);
    if (!server.process) return std::nullopt;
    // "ACCEPT 127.0.0.1:40187" once it listens.
    const std::string marker = "ACCEPT 127.0.0.1:";
    // Also returns false early when openssl exits, since its output then ends. Leaving the
    // function destroys the process object and so cleans up the child.
    if (!server.process->waitForOutput(marker, 30)) {
        if (whyNot) *whyNot = "openssl s_server did not start: " + server.process->output();
        return std::nullopt;
    }
    std::string output = server.process->output();
    // The line may still be arriving: wait for its end.
    const auto deadline = deadlineAfter(5);
    while (output.find('\n', output.find(marker)) == std::string::npos && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        output = server.process->output();
    }
    server.port = std::atoi(output.c_str() + output.find(marker) + marker.size());
    if (server.port <= 0) {
        if (whyNot) *whyNot = "no port in: " + output;
        return std::nullopt;
    }
    return server;
}

std::unique_ptr<ChildProcess> startOpenSSLClient(int port, const std::vector<std::string>& extraArguments, std::string* whyNot) {
    std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
    // Returns as soon as the program is spawned; the connection may not exist yet, so wait for its
    // output before relying on it.
    return ChildProcess::start(argv, whyNot);
}
