/*
 * Starts real server programs for tests, on loopback ports, and stops them with the object that
 * stands for them. A start function checks that its programs are installed, writes a configuration
 * where one is needed, hands the command line to spawn and then polls in waitUntilReady until a
 * port is known. That port comes either from a line the server prints or from a successful connect
 * to a port chosen beforehand. A thread in each LocalServer collects the child's output, which
 * serves both the search for the port and the failure message; a mutex guards that text. Returning
 * nullptr after spawn destroys the object and so stops the child.
 */
#include "LocalServers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <regex>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The argument vector of execvp, pointing into argv (which must outlive it).
std::vector<char*> execArguments(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    return args;
}

bool canConnect(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On loopback, a port without a listener refuses at once, so polling with this costs little.
    // Success says only that something listens there, not which program.
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

void writeFile(const std::string& path, const std::string& text) {
    // The stream is flushed and closed when the function returns, so a server spawned afterwards
    // reads the complete file.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

std::string findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char* path = std::getenv("PATH");
    // The system directories are added because daemons are often installed there while a user's
    // PATH lacks them. With PATH "/usr/bin:/bin" the search goes through /usr/bin, /bin, /usr/sbin
    // and /sbin. The last entry has no colon after it: end is npos, substr takes the rest, and the
    // loop breaks.
    std::string directories = std::string(path ? path : "") + ":/usr/sbin:/sbin";
    std::size_t start = 0;
    while (start <= directories.size()) {
        const std::size_t end = directories.find(':', start);
        const std::string candidate = directories.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

}  // namespace

// --- LocalServer --------------------------------------------------------------------------------

LocalServer::~LocalServer() {
    // Closing its standard input comes first, so a server that watches for end of file there can
    // leave by itself.
    if (stdinFd_ >= 0) close(stdinFd_);
    if (pid_ > 0) {
        // The negative pid addresses the process group made in spawn, so helper processes of the
        // server get the signal too.
        kill(-pid_, SIGTERM);
        int status = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        // waitpid gives 0 while the child runs. Once it has been reaped the loop ends; after five
        // seconds SIGKILL ends it, and the blocking wait then reaps it.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(-pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(-pid_, SIGKILL);  // anything the server left in its group
    }
    // The reader ends at end of file, which comes when the last holder of the pipe's write end is
    // gone; hence the join after the kills. The descriptor is closed only after the join, or the
    // thread could read from a number already given to another file.
    if (reader_.joinable()) reader_.join();
    if (outputFd_ >= 0) close(outputFd_);
}

std::string LocalServer::url(const std::string& path) const { return urlWithHost("127.0.0.1", path); }

std::string LocalServer::urlWithHost(const std::string& host, const std::string& path) const {
    return scheme_ + "://" + host + ":" + std::to_string(port_) + path;
}

std::string LocalServer::output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

// --- LocalServers -------------------------------------------------------------------------------

std::string LocalServers::testsDirectory() { return fixturesDirectory().parent_path().string(); }

// Stops at the first missing program and names only that one. whyNot may be null here.
bool LocalServers::havePrograms(const std::vector<std::string>& programs, std::string* whyNot) {
    for (const std::string& program : programs) {
        if (findProgram(program).empty()) {
            if (whyNot) *whyNot = program + " is not installed (scripts/install-deps installs it)";
            return false;
        }
    }
    return true;
}

// Below the kernel's ephemeral range, so that between this call and a child's bind the port
// cannot become another process's bind(0) or the local end of an outgoing connection; random, so
// that tests running at once seldom pick the same one.
std::uint16_t LocalServers::freeLoopbackPort() {
    // If the kernel's file cannot be opened, 32768 stands. The candidates are then 32768 - 16384 =
    // 16384 up to 32767. The lower bound does not fall below 1024, where ports are normally
    // privileged; an ephemeral range that starts at 1024 or lower leaves no candidates, and the
    // function throws.
    int ephemeralLow = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
    const int low = std::max(1024, ephemeralLow - 16384);
    thread_local std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    for (int attempt = 0; attempt < 1000 && low < ephemeralLow; ++attempt) {
        const int port = std::uniform_int_distribution<int>(low, ephemeralLow - 1)(random);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        // The bind is only a trial: the socket is closed again and the port is not reserved, so
        // the caller should start its server soon.
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (free) return static_cast<std::uint16_t>(port);
    }
    throw std::runtime_error("no free loopback port below the ephemeral range");
}

std::string LocalServers::makeDirectory(const std::string& name) {
    static std::atomic<int> counter{0};
    const char* home = std::getenv("TOVRIN_HOME");
    // The counter is shared by all names and rises with each call, so two calls in one process get
    // different directories: "nginx" then "lighttpd" may give nginx-0 and lighttpd-1. The caller
    // gets no cleanup with it.
    const fs::path path = fs::path(home ? home : fs::temp_directory_path().string()) / "servers" /
                          (name + "-" + std::to_string(counter++));
    fs::create_directories(path);
    return path.string();
}

bool LocalServers::run(const std::vector<std::string>& argv, std::string* output) {
    // Made before the fork: a child of a threaded process may not allocate (another thread may
    // have held the allocator's lock at the fork).
    std::vector<char*> args = execArguments(argv);
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        dup2(pipeFds[1], STDERR_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent has to give up its own write end, or the read loop below would not reach end of
    // file.
    close(pipeFds[1]);
    std::string collected;
    char buffer[4096];
    // Reading comes before waitpid: a child with more output than the pipe holds would block in
    // its write, and the parent would wait for an exit that cannot come.
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) collected.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (output) *output = collected;
    // True only for a normal exit with status 0. A death by signal and the 127 of a failed exec
    // both count as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::unique_ptr<LocalServer> LocalServers::spawn(const std::vector<std::string>& argv, std::string* whyNot) {
    int inputPipe[2], outputPipe[2];
    if (pipe(inputPipe) != 0 || pipe(outputPipe) != 0) {
        *whyNot = "pipe failed";
        return nullptr;
    }
    std::vector<char*> args = execArguments(argv);
    const pid_t pid = fork();
    if (pid < 0) {
        *whyNot = "fork failed";
        return nullptr;
    }
    if (pid == 0) {
        // Set in the child and again in the parent, because either may run first. Whichever wins,
        // the group exists before the destructor can signal it; the later call changes nothing or
        // fails harmlessly.
        setpgid(0, 0);
        dup2(inputPipe[0], STDIN_FILENO);
        dup2(outputPipe[1], STDOUT_FILENO);
        dup2(outputPipe[1], STDERR_FILENO);
        for (int fd : {inputPipe[0], inputPipe[1], outputPipe[0], outputPipe[1]}) close(fd);
        execvp(args[0], args.data());
        _exit(127);
    }
    setpgid(pid, pid);
    close(inputPipe[0]);
    close(outputPipe[1]);
    // Without this flag, programs started later would inherit the parent's ends. A copy of the
    // input pipe's write end in another child would keep this server from seeing end of file when
    // the destructor closes ours.
    fcntl(inputPipe[1], F_SETFD, FD_CLOEXEC);
    fcntl(outputPipe[0], F_SETFD, FD_CLOEXEC);

    std::unique_ptr<LocalServer> server(new LocalServer());
    server->pid_ = pid;
    server->stdinFd_ = inputPipe[1];
    server->outputFd_ = outputPipe[0];
    // The thread holds a plain pointer. It stays valid when the unique_ptr is moved, since the
    // object itself stays in place, and the destructor joins the thread before the members go.
    LocalServer* raw = server.get();
    server->reader_ = std::thread([raw] {
        char buffer[4096];
        for (ssize_t n; (n = read(raw->outputFd_, buffer, sizeof buffer)) > 0;) {
            // The lock is taken after read returns, so a silent server does not block callers of
            // output().
            std::lock_guard lock(raw->mutex_);
            raw->output_.append(buffer, static_cast<std::size_t>(n));
        }
    });
    return server;
}

namespace {

// Waits until `ready` finds a port in the output, or the port given accepts connections.
bool waitUntilReady(LocalServer& server, const std::function<std::optional<std::uint16_t>(const std::string&)>& ready,
                    std::uint16_t* port, std::string* whyNot, const std::string& name) {
    // The port is asked for about every 20 ms, for 20 seconds at most. ready gets the whole output
    // so far, not just the new part, so a line split between two reads is still found. On failure
    // *port stays as it was and the output goes into the reason.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        if (auto found = ready(server.output())) {
            *port = *found;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *whyNot = name + " did not start: " + server.output();
    return false;
}

// The port of a server that prints "LISTENING <port>" once it accepts.
std::optional<std::uint16_t> listeningPort(const std::string& output) {
    // "LISTENING 41234" gives 41234; output without such a line gives nothing, and the caller asks
    // again.
    static const std::regex listening("LISTENING (\\d+)");
    std::smatch match;
    if (std::regex_search(output, match, listening)) return static_cast<std::uint16_t>(std::stoi(match[1]));
    return std::nullopt;
}

}  // namespace

std::unique_ptr<LocalServer> LocalServers::startTestServer(std::optional<std::pair<std::string, std::string>> tls,
                                                           std::string* whyNot) {
    if (!havePrograms({"node"}, whyNot)) return nullptr;
    std::vector<std::string> argv = {"node", testsDirectory() + "/net/servers/http-test-server.js"};
    // The pair is certificate file first, key file second, as in startNginx.
    if (tls) argv.insert(argv.end(), {"--tls", tls->first, tls->second});
    auto server = spawn(argv, whyNot);
    if (!server) return nullptr;
    server->scheme_ = tls ? "https" : "http";
    if (!waitUntilReady(*server, listeningPort, &server->port_, whyNot, "the test server")) return nullptr;
    return server;
}

std::unique_ptr<LocalServer> LocalServers::startWebSocketServer(std::string* whyNot) {
    if (!havePrograms({"node"}, whyNot)) return nullptr;
    if (!fs::exists(testsDirectory() + "/node/node_modules/ws")) {
        *whyNot = "npm ws is not installed (tests/node/install installs it)";
        return nullptr;
    }
    auto server = spawn({"node", testsDirectory() + "/node/ws-record-server.js"}, whyNot);
    if (!server) return nullptr;
    if (!waitUntilReady(*server, listeningPort, &server->port_, whyNot, "the WebSocket server")) return nullptr;
    return server;
}

std::unique_ptr<LocalServer> LocalServers::startFakeDACPLibrary(std::string* whyNot, const std::optional<std::string>& pairingID) {
    if (!havePrograms({"python3"}, whyNot)) return nullptr;
    const std::string fixtures = testsDirectory() + "/fixtures/dacp";
    std::vector<std::string> argv = {"python3", fixtures + "/fake-dacp-server.py", fixtures};
    // Without an ID the argument is left out altogether instead of being passed empty.
    if (pairingID) argv.push_back(*pairingID);
    auto server = spawn(argv, whyNot);
    if (!server) return nullptr;
    if (!waitUntilReady(*server, listeningPort, &server->port_, whyNot, "the fake DACP library")) return nullptr;
    return server;
}

std::unique_ptr<LocalServer> LocalServers::startNginx(const std::string& root,
                                                      std::optional<std::pair<std::string, std::string>> tls,
                                                      std::string* whyNot) {
    if (!havePrograms({"nginx"}, whyNot)) return nullptr;
    const std::string directory = makeDirectory("nginx");
    // The port has to stand in the configuration before nginx starts, so it is picked here and not
    // read from the output; readiness is then a successful connect.
    const std::uint16_t port = freeLoopbackPort();
    for (const char* sub : {"client", "proxy", "fastcgi", "uwsgi", "scgi"}) fs::create_directories(directory + "/" + sub);
    std::string listen = "listen 127.0.0.1:" + std::to_string(port);
    std::string tlsLines;
    if (tls) {
        listen += " ssl";
        tlsLines = "ssl_certificate " + tls->first + ";\n    ssl_certificate_key " + tls->second + ";\n";
    }
    // With daemon and master process off, the spawned process is itself the server, so its pid is
    // the one to signal and wait for. The temporary paths lie in the private directory, so the
    // system's own, often closed to ordinary users, are not needed. Text files are compressed from
    // one byte on, even for HTTP/1.0, except under /nogzip/; .bin files are not, as gzip_types
    // lists only text/plain.
    writeFile(directory + "/nginx.conf",
              "daemon off;\nmaster_process off;\nworker_processes 1;\n"
              "error_log " + directory + "/error.log warn;\npid " + directory + "/nginx.pid;\n"
              "events { worker_connections 1024; }\n"
              "http {\n"
              "  access_log off;\n"
              "  client_body_temp_path " + directory + "/client;\n  proxy_temp_path " + directory + "/proxy;\n"
              "  fastcgi_temp_path " + directory + "/fastcgi;\n  uwsgi_temp_path " + directory + "/uwsgi;\n"
              "  scgi_temp_path " + directory + "/scgi;\n"
              "  types { text/plain txt; application/octet-stream bin; }\n"
              "  keepalive_requests 1000000;\n"
              "  server {\n    " + listen + ";\n    " + tlsLines +
              "    root " + root + ";\n"
              "    gzip on; gzip_min_length 1; gzip_types text/plain; gzip_http_version 1.0;\n"
              "    location /nogzip/ { gzip off; }\n"
              "  }\n"
              "}\n");
    auto server = spawn({"nginx", "-p", directory, "-c", directory + "/nginx.conf"}, whyNot);
    if (!server) return nullptr;
    server->scheme_ = tls ? "https" : "http";
    auto ready = [port](const std::string&) -> std::optional<std::uint16_t> {
        if (canConnect(port)) return port;
        return std::nullopt;
    };
    if (!waitUntilReady(*server, ready, &server->port_, whyNot, "nginx")) return nullptr;
    return server;
}

std::unique_ptr<LocalServer> LocalServers::startLighttpd(const std::string& root, const std::string& user,
                                                         const std::string& password, std::string* whyNot) {
    if (!havePrograms({"lighttpd"}, whyNot)) return nullptr;
    const std::string directory = makeDirectory("lighttpd");
    const std::uint16_t port = freeLoopbackPort();
    // The plain backend reads one user:password pair per line, unhashed, and serves both login
    // methods below: digest for /protected/ and basic for /basic/. Paths outside these two
    // prefixes need no login.
    writeFile(directory + "/users", user + ":" + password + "\n");
    writeFile(directory + "/lighttpd.conf",
              "server.document-root = \"" + root + "\"\n"
              "server.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(port) + "\n"
              "server.errorlog = \"" + directory + "/error.log\"\n"
              "server.modules = ( \"mod_auth\", \"mod_authn_file\" )\n"
              "mimetype.assign = ( \".txt\" => \"text/plain\" )\n"
              "auth.backend = \"plain\"\nauth.backend.plain.userfile = \"" + directory + "/users\"\n"
              "auth.require = ( \"/protected/\" => ( \"method\" => \"digest\", \"realm\" => \"tovrin\", "
              "\"require\" => \"valid-user\" ),\n"
              "                 \"/basic/\" => ( \"method\" => \"basic\", \"realm\" => \"tovrin\", "
              "\"require\" => \"valid-user\" ) )\n");
    // -D keeps lighttpd in the foreground; as a daemon it would leave the spawned process, and its
    // pid would be of no use for stopping it.
    auto server = spawn({"lighttpd", "-D", "-f", directory + "/lighttpd.conf"}, whyNot);
    if (!server) return nullptr;
    auto ready = [port](const std::string&) -> std::optional<std::uint16_t> {
        if (canConnect(port)) return port;
        return std::nullopt;
    };
    if (!waitUntilReady(*server, ready, &server->port_, whyNot, "lighttpd")) return nullptr;
    return server;
}

std::unique_ptr<LocalServer> LocalServers::startObjectStore(const std::string& directory, std::string* whyNot) {
    if (!havePrograms({"node"}, whyNot)) return nullptr;
    // Only looked for, to tell whether the package is installed; the program run below is
    // object-store.js.
    const std::string program = testsDirectory() + "/node/node_modules/s3rver/bin/s3rver.js";
    if (!fs::exists(program)) {
        *whyNot = "s3rver is not installed (tests/node/install installs it)";
        return nullptr;
    }
    const TestCertificates* certificates = LocalServers::certificates(whyNot);
    if (!certificates) return nullptr;
    auto server = spawn({"node", testsDirectory() + "/net/servers/object-store.js", "-d", directory, "-a", "127.0.0.1", "-p", "0", "-s", "--key",
                         certificates->serverKey, "--cert", certificates->serverCertificate, "--configure-bucket",
                         "test-bucket"},
                        whyNot);
    if (!server) return nullptr;
    server->scheme_ = "https";
    static const std::regex listening("listening on [^:]+:(\\d+)");
    auto ready = [](const std::string& output) -> std::optional<std::uint16_t> {
        std::smatch match;
        if (std::regex_search(output, match, listening)) return static_cast<std::uint16_t>(std::stoi(match[1]));
        return std::nullopt;
    };
    if (!waitUntilReady(*server, ready, &server->port_, whyNot, "s3rver")) return nullptr;
    return server;
}

const TestCertificates* LocalServers::certificates(std::string* whyNot) {
    // The files are made once per process and shared by later callers; a failure is kept as well
    // and reported again without another try. call_once makes threads that arrive meanwhile wait
    // for the result. The pointer returned leads into the static object, so callers do not own it.
    static std::once_flag once;
    static std::optional<TestCertificates> made;
    static std::string failure;
    std::call_once(once, [] {
        if (!havePrograms({"openssl"}, &failure)) return;
        TestCertificates c;
        c.directory = makeDirectory("certificates");
        const std::string& d = c.directory;
        c.caCertificate = d + "/ca.pem";
        c.serverCertificate = d + "/server.pem";
        c.serverKey = d + "/server.key";
        c.otherHostCertificate = d + "/other.pem";
        c.otherHostKey = d + "/other.key";
        c.selfSignedCertificate = d + "/self.pem";
        c.selfSignedKey = d + "/self.key";
        // -nodes leaves the keys unencrypted, so a server can load them without asking for a
        // passphrase.
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        // With -x509 among the arguments this makes a finished self-signed certificate, without it
        // a signing request. run replaces failure each time, so after an error it holds the output
        // of the command that failed.
        auto request = [&](std::vector<std::string> args) {
            std::vector<std::string> argv = {"openssl", "req"};
            argv.insert(argv.end(), ec.begin(), ec.end());
            argv.insert(argv.end(), args.begin(), args.end());
            return run(argv, &failure);
        };
        // The host names go in through an extension file, because openssl x509 -req does not by
        // default take extensions over from the request. For server.csr that file is
        // server.csr.ext.
        auto sign = [&](const std::string& csr, const std::string& out, const std::string& names) {
            writeFile(csr + ".ext", "subjectAltName=" + names + "\nextendedKeyUsage=serverAuth\n");
            return run({"openssl", "x509", "-req", "-in", csr, "-CA", c.caCertificate, "-CAkey", d + "/ca.key",
                        "-CAcreateserial", "-out", out, "-days", "2", "-extfile", csr + ".ext"},
                       &failure);
        };
        // The order matters: the first request makes the CA certificate and key that sign uses,
        // and && stops at the first failure. The results differ in one respect each: server.pem
        // has the CA's signature and the loopback names, other.pem the same CA but a foreign name,
        // self.pem the loopback names but no CA behind it. A client that trusts ca.pem should
        // accept only the first for localhost.
        const bool ok =
            request({"-x509", "-keyout", d + "/ca.key", "-out", c.caCertificate, "-days", "2", "-subj", "/CN=Tovrin Test CA",
                     "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) &&
            request({"-keyout", c.serverKey, "-out", d + "/server.csr", "-subj", "/CN=localhost"}) &&
            sign(d + "/server.csr", c.serverCertificate, "DNS:localhost,IP:127.0.0.1") &&
            request({"-keyout", c.otherHostKey, "-out", d + "/other.csr", "-subj", "/CN=wrong.example"}) &&
            sign(d + "/other.csr", c.otherHostCertificate, "DNS:wrong.example") &&
            request({"-x509", "-keyout", c.selfSignedKey, "-out", c.selfSignedCertificate, "-days", "2", "-subj",
                     "/CN=self-signed.example", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
        if (ok) made = c;
        else failure = "openssl could not make the test certificates: " + failure;
    });
    if (!made && whyNot) *whyNot = failure;
    return made ? &*made : nullptr;
}
