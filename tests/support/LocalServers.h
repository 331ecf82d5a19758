#pragma once
// LocalServers: real servers on loopback for the network tests, started and always stopped by the
// test that uses them.
//
//   std::string whyNot;
//   auto server = LocalServers::startTestServer({}, &whyNot);      // tests/net/servers/http-test-server.js
//   if (!server) GTEST_SKIP() << whyNot;
//   std::string url = server->url("/hello");                       // "http://127.0.0.1:<port>/hello"
//
//   startNginx(root, ...)       nginx (no daemon, one process) serving `root`, gzip on; with TLS when
//                               certificates are given
//   startLighttpd(root, ...)    lighttpd serving `root`, /protected/ behind Digest (qop=auth) and
//                               /basic/ behind Basic, for the given user and password
//   startObjectStore(dir, ...)  s3rver (tests/node) over TLS, which checks request signatures
//                               (access key "S3RVER", secret "S3RVER"), with bucket "test-bucket"
//
// Every start gives nothing and the reason when the program is missing or does not come up; tests
// then skip. Ports are free loopback ports chosen at start, never product ports. A server is
// stopped (SIGTERM, then SIGKILL) when its object goes, and a server that loses its parent exits
// too (its standard input closes).
//
// Certificates: LocalServers::certificates() makes, once per test process, a test CA, a server
// certificate for "localhost" and 127.0.0.1 signed by it, a certificate signed by it for another
// name, and a self-signed certificate, with the openssl program.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

class LocalServer {
public:
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // "<scheme>://127.0.0.1:<port><path>"
    std::string url(const std::string& path) const;
    std::string urlWithHost(const std::string& host, const std::string& path) const;
    std::string output() const;  // what the server printed so far

private:
    friend class LocalServers;
    LocalServer() = default;

    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int outputFd_ = -1;
    std::uint16_t port_ = 0;
    std::string scheme_ = "http";
    std::thread reader_;
    mutable std::mutex mutex_;
    std::string output_;
};

struct TestCertificates {
    std::string directory;
    std::string caCertificate;          // PEM file of the test CA
    std::string serverCertificate;      // "localhost", 127.0.0.1; signed by the CA
    std::string serverKey;
    std::string otherHostCertificate;   // "wrong.example"; signed by the CA
    std::string otherHostKey;
    std::string selfSignedCertificate;  // "self-signed.example"
    std::string selfSignedKey;
};

class LocalServers {
public:
    static std::string testsDirectory();
    static bool havePrograms(const std::vector<std::string>& programs, std::string* whyNot);
    // A loopback port nothing listens on, outside the range the kernel hands out by itself.
    static std::uint16_t freeLoopbackPort();
    // A fresh folder under TOVRIN_HOME.
    static std::string makeDirectory(const std::string& name);

    static const TestCertificates* certificates(std::string* whyNot);

    // TLS with a certificate and key when given.
    static std::unique_ptr<LocalServer> startTestServer(std::optional<std::pair<std::string, std::string>> tls,
                                                        std::string* whyNot);
    static std::unique_ptr<LocalServer> startNginx(const std::string& root,
                                                   std::optional<std::pair<std::string, std::string>> tls,
                                                   std::string* whyNot);
    static std::unique_ptr<LocalServer> startLighttpd(const std::string& root, const std::string& user,
                                                      const std::string& password, std::string* whyNot);
    static std::unique_ptr<LocalServer> startObjectStore(const std::string& directory, std::string* whyNot);
    // The npm ws server of tests/node/ws-record-server.js: prints each opening request and message.
    static std::unique_ptr<LocalServer> startWebSocketServer(std::string* whyNot);

    // The fake DACP library of tests/fixtures/dacp/fake-dacp-server.py (python3): prints
    // "REQUEST <target>" for each request it serves. With a pairing identifier it refuses logins
    // with any other one.
    static std::unique_ptr<LocalServer> startFakeDACPLibrary(std::string* whyNot,
                                                             const std::optional<std::string>& pairingID = std::nullopt);

    // Runs a program to its end; true when it exits with 0.
    static bool run(const std::vector<std::string>& argv, std::string* output = nullptr);

private:
    static std::unique_ptr<LocalServer> spawn(const std::vector<std::string>& argv, std::string* whyNot);
};
