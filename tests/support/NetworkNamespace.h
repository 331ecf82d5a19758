#pragma once
// NetworkNamespace: a private network namespace for one test, so that a test sees the interfaces,
// addresses, routes and hardware addresses it chose, and never the machine's own network.
//
//   std::string whyNot;
//   auto ns = NetworkNamespace::create(&whyNot);
//   if (!ns) GTEST_SKIP() << whyNot;
//   ASSERT_TRUE(ns->ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}));
//   ASSERT_TRUE(ns->ip({"addr", "add", "192.168.1.20/24", "brd", "+", "dev", "v1"}));
//
// Running code inside
//   runInside(body)   runs body on a new thread that has entered the namespace, and waits for it.
//                     Sockets, interface lists and routes read on that thread (and on threads it
//                     starts) are the namespace's. gtest assertions work in body.
//   exec(argv, env)   runs a program inside (`ip netns exec`), its output collected.
//   start(argv)       starts a program inside and returns at once: the test reads its output as it
//                     comes (ChildProcess) and waits for what it needs; it is killed with the object.
//   rerunCurrentTestInside()
//                     runs this test binary again inside, filtered to the running test, with
//                     NETNS_INNER_RUN set: for code that keeps process-wide state. The test body
//                     checks NetworkNamespace::isInnerRun() and, there, does its checks directly.
//   RUN_INSIDE_OWN_NETWORK()
//                     the first statement of such a test (one that starts the hub, which announces
//                     itself, or the agent binary): outside, it reruns the test inside a fresh
//                     namespace, expects that run to pass and returns; inside, the test goes on.
//                     Skips where no namespace can be made.
//
// Lifetime: the namespace is deleted when the object goes. Names are "tovrin-test-<pid>-<n>", so
// parallel test processes never meet; namespaces left behind by a test process that died are
// removed by the next create(). Loopback is up inside. Needs root and the `ip` command; create()
// gives nothing and the reason otherwise.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class ChildProcess;

class NetworkNamespace {
public:
    struct CommandResult {
        int status = -1;     // the exit status; -1 when the program could not run or was killed
        std::string output;  // standard output and standard error, interleaved
        bool succeeded() const { return status == 0; }
    };
    using Environment = std::vector<std::pair<std::string, std::string>>;

    static constexpr const char* innerRunVariable = "NETNS_INNER_RUN";

    static std::unique_ptr<NetworkNamespace> create(std::string* whyNot);
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    const std::string& name() const { return name_; }

    // `ip -n <name> args...`; on failure the command's output goes to *output (when given).
    bool ip(const std::vector<std::string>& args, std::string* output = nullptr) const;
    // Waits (bounded) until the link reports it is up. A veth end brought up before its peer
    // drops what is sent until the kernel's deferred link handling has run, which a busy
    // machine can hold back for seconds.
    bool waitUntilUp(const std::string& device, std::string* output = nullptr) const;
    // A home network 192.168.1.0/24 on the veth end v0 (192.168.1.20, default route via
    // 192.168.1.1): the hub's primary network, so that peers on 127.0.0.2 and up are outside it.
    bool buildHomeNetwork(std::string* output = nullptr) const;
    // False (with the reason in *error) when the thread could not enter the namespace.
    bool runInside(const std::function<void()>& body, std::string* error = nullptr) const;
    CommandResult exec(const std::vector<std::string>& argv, const Environment& environment = {}) const;
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv, std::string* whyNot = nullptr) const;
    CommandResult rerunCurrentTestInside(const Environment& environment = {}) const;

    static bool isInnerRun();
    // Runs a program (no shell) with extra environment entries and collects its output.
    static CommandResult run(const std::vector<std::string>& argv, const Environment& environment = {});
    // The same for a command line read by /bin/sh.
    static CommandResult shell(const std::string& command);

private:
    explicit NetworkNamespace(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// Listening ports for a server that a test starts inside a namespace of its own. Nothing else
// listens there, and both lie below the kernel's range for outgoing connections, so no client
// socket of the test can hold one before the server binds it (the agent binds its TLS port only
// once its first key is made).
struct OwnNetworkPorts {
    static constexpr std::uint16_t web = 20080;
    static constexpr std::uint16_t tls = 20443;
};

#define RUN_INSIDE_OWN_NETWORK()                                \
    if (!NetworkNamespace::isInnerRun()) {                      \
        std::string whyNot;                                     \
        auto ns = NetworkNamespace::create(&whyNot);            \
        if (!ns) GTEST_SKIP() << whyNot;                        \
        const auto result = ns->rerunCurrentTestInside();       \
        EXPECT_TRUE(result.succeeded()) << result.output;       \
        return;                                                 \
    }
