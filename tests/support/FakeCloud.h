#pragma once
// FakeCloud: the fake cloud service of tests/node/fake-cloud.js on loopback, over TLS with the
// tests' server certificate (LocalServers::certificates(), signed by the tests' own CA).
//
//   std::string whyNot;
//   auto cloud = FakeCloud::start(&whyNot);          // nothing (and why) when node or ws is missing
//   if (!cloud) GTEST_SKIP() << whyNot;
//   cloud->addUser({{"email", "ada@example.org"}, {"password", "pw"}, ...});   // JSON fields
//   cloud->command(R"({"script": {"method": "POST", "path": "/api/v1/auth/login", "status": 500}})");
//   ... point the hub at 127.0.0.1:cloud->port() and trust cloud->caFile() ...
//   auto requests = cloud->requests("/api/v1/auth/login");   // what the hub sent, in order
//
// It knows nothing of the hub: the test itself gives the hub the address and the CA. The fake ends
// with the object (or when the test process dies: its standard input closes).
//
// Nothing here uses GoogleTest, so that the benchmarks can use it too.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ChildProcess;

class FakeCloud {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string cookie;  // empty when none was sent
        std::string json;    // the JSON body as the fake read it ("null" when none)
        std::string line;    // the whole line
    };

    // With `presentOtherHostName` the fake shows a certificate of the tests' CA for "wrong.example".
    static std::unique_ptr<FakeCloud> start(std::string* whyNot, bool presentOtherHostName = false);
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& caFile() const { return caFile_; }

    // Sends one JSON command line and waits until the fake took it; false when it did not.
    bool command(const std::string& jsonLine);
    bool addUser(const std::string& email, const std::string& password, const std::string& authToken,
                 const std::string& customerId, const std::string& firstName = "Ada", const std::string& lastName = "Lovelace");
    // The requests to `path` so far (every path when empty), in order.
    std::vector<Request> requests(const std::string& path = "") const;
    // Waits until `count` requests to `path` arrived.
    bool waitForRequests(const std::string& path, std::size_t count, double timeoutSeconds = 10) const;
    bool waitForOutput(const std::string& text, double timeoutSeconds = 10) const;
    std::string output() const;

private:
    FakeCloud() = default;
    bool sendCommand(const std::string& jsonLine) const;
    std::vector<Request> requestsReadSoFar(const std::string& path) const;
    std::unique_ptr<ChildProcess> process_;
    std::uint16_t port_ = 0;
    std::string caFile_;
    mutable std::size_t commandsSent_ = 0;
};
