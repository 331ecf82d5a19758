#pragma once
// TLS peers for tests and benchmarks, on loopback only: certificates made by the openssl command,
// `openssl s_server` / `s_client` / `socat` started as child processes, and free loopback ports.
//
//   std::string whyNot;
//   auto certificate = makeSelfSignedCertificate(folder, "server", "localhost", "", &whyNot);
//   auto server = startOpenSSLServer(*certificate, {"-rev"}, &whyNot);   // reverses each line
//   ... connect to 127.0.0.1:server->port ...
//   server->process->waitForOutput("CONNECTION ESTABLISHED", 5);
//
// Child processes
//   ChildProcess::start(argv) runs a program in a process group of its own, with a pipe on its
//   standard input and one pipe for its standard output and error. Its output is collected by a
//   reader thread (the first 1 MiB is kept as text; outputLength() counts everything).
//   Destroying it kills the group and reaps it, so nothing a test started outlives the test.
//
// Nothing here uses GoogleTest, so that the benchmarks can use it too.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class ChildProcess {
public:
    static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv, std::string* whyNot = nullptr);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool writeToStdin(std::string_view text);
    void closeStdin();
    // True once the kept output contains `text`; false when the timeout passes first.
    bool waitForOutput(const std::string& text, double timeoutSeconds) const;
    std::string output() const;
    // Waits until the child's output has ended (it exited, or closed it); false after the timeout.
    bool waitForOutputEnd(double timeoutSeconds) const;
    std::uint64_t outputLength() const { return outputLength_.load(); }
    // Sends the signal to the child's process group.
    void signal(int signalNumber);
    // The exit status (128 + signal for a killed child), or nothing when it is still running after the timeout.
    std::optional<int> waitForExit(double timeoutSeconds);

private:
    ChildProcess() = default;
    void readOutput();

    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int outputFd_ = -1;
    std::optional<int> exitStatus_;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable outputChanged_;
    std::string output_;
    bool outputClosed_ = false;
    std::atomic<std::uint64_t> outputLength_{0};
};

struct TLSCertificate {
    std::string certificateFile;  // PEM
    std::string keyFile;          // PEM, not enciphered
    std::string certificatePEM() const;
};

// A self-signed RSA 2048 certificate for `commonName`, valid for two days; `subjectAltName` as
// openssl writes it ("DNS:localhost,IP:127.0.0.1"), or empty for none. `authority` makes it a CA.
std::optional<TLSCertificate> makeSelfSignedCertificate(const std::string& directory, const std::string& name,
                                                        const std::string& commonName, const std::string& subjectAltName,
                                                        std::string* whyNot = nullptr, bool authority = false);
// A certificate for `commonName` signed by `authority`.
std::optional<TLSCertificate> makeSignedCertificate(const std::string& directory, const std::string& name,
                                                    const TLSCertificate& authority, const std::string& commonName,
                                                    const std::string& subjectAltName, std::string* whyNot = nullptr);
// Writes `keyFile` enciphered with AES-256 under `passphrase` to `outputFile`.
bool encipherPrivateKey(const std::string& keyFile, const std::string& outputFile, const std::string& passphrase,
                        std::string* whyNot = nullptr);

// A TCP listener on 127.0.0.1 with a port the kernel picked; accepted peers are plain descriptors
// that the caller closes.
class LoopbackListener {
public:
    explicit LoopbackListener(int backlog = 64);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int port() const { return port_; }
    int fd() const { return fd_; }
    // An accepted peer, or -1 when none arrives in time.
    int accept(double timeoutSeconds = 5) const;

private:
    int fd_ = -1;
    int port_ = 0;
};

// A TCP port of 127.0.0.1 held bound but never listened on: every connection to it is refused,
// and no other socket can take it while the object lives.
class LoopbackRefusingPort {
public:
    LoopbackRefusingPort();
    ~LoopbackRefusingPort();
    LoopbackRefusingPort(const LoopbackRefusingPort&) = delete;
    LoopbackRefusingPort& operator=(const LoopbackRefusingPort&) = delete;

    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A UDP socket bound to 127.0.0.1 with a port the kernel picked; nobody reads what arrives.
class LoopbackUDPSink {
public:
    LoopbackUDPSink();
    ~LoopbackUDPSink();
    LoopbackUDPSink(const LoopbackUDPSink&) = delete;
    LoopbackUDPSink& operator=(const LoopbackUDPSink&) = delete;

    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A blocking connection to 127.0.0.1:port, or -1.
int connectToLoopback(int port);
// True once something accepts connections on 127.0.0.1:port.
bool waitUntilListening(int port, double timeoutSeconds);
bool isProgramAvailable(const std::string& program);

struct OpenSSLServer {
    std::unique_ptr<ChildProcess> process;
    int port = 0;
};

// `openssl s_server` on 127.0.0.1 with a port the kernel picked, serving `certificate`; returns
// once it accepts connections. Without "-rev" or "-quiet" it prints what it receives and sends
// what is written to its standard input ("Q" on a line of its own closes the connection with a
// close notice and ends the server).
std::optional<OpenSSLServer> startOpenSSLServer(const TLSCertificate& certificate, const std::vector<std::string>& extraArguments,
                                                std::string* whyNot = nullptr);
// `openssl s_client` connected to 127.0.0.1:port.
std::unique_ptr<ChildProcess> startOpenSSLClient(int port, const std::vector<std::string>& extraArguments,
                                                 std::string* whyNot = nullptr);
