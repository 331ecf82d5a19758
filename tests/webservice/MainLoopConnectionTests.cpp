// Connections served on the main run loop (as the agent serves the home's): a button press is read,
// handled and written to its device there, while TLS handshakes stay on the listener's thread;
// requests handled by the workers still answer through such a connection, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <poll.h>

#include <sys/socket.h>
#include <unistd.h>

#include "CommandSessionFixture.h"
#include "platform/RunLoop.h"
#include "support/BenchSockets.h"
#include "support/LocalServers.h"
#include "support/TLSFixtures.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceConnection.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

class MainLoopConnectionTest : public SendCommandsTest {
protected:
    void SetUp() override {
        TovrinWebServiceInstance::setHomeConnectionsOnMainLoop(true);
        SendCommandsTest::SetUp();
    }
    void TearDown() override {
        SendCommandsTest::TearDown();
        TovrinWebServiceInstance::setHomeConnectionsOnMainLoop(false);
    }

    // The run loop that serves the next connection to `instance` (nothing when none came).
    std::shared_ptr<RunLoop> loopOfNextConnection(const std::shared_ptr<TovrinWebServiceInstance>& on) {
        struct Seen {
            std::mutex lock;
            std::shared_ptr<TovrinWebServiceConnection> connection;
        };
        auto seen = std::make_shared<Seen>();
        service->registerEventHandler([seen](const auto&, const std::shared_ptr<TovrinWebServiceConnection>& connection, const Value& event) {
            if (event.objectForKey("type") != Value(1)) return;
            std::lock_guard guard(seen->lock);
            seen->connection = connection;
        });
        const int fd = connectToLoopback(on->listenPort());
        const auto connected = [&] {
            std::lock_guard guard(seen->lock);
            return seen->connection != nullptr;
        };
        runUntil(connected, 5.0);
        service->unregisterEventHandler();
        // Asked while the client is still there: a closed connection lets go of its loop.
        std::shared_ptr<RunLoop> loop;
        {
            std::lock_guard guard(seen->lock);
            if (seen->connection) loop = seen->connection->runLoop();
        }
        if (fd >= 0) ::close(fd);
        return loop;
    }

    // Writes `requests` in one piece on a new connection while the main loop runs, and reads until
    // `replies` whole responses came or the hub closed; the bytes with each Date value as "*".
    std::string exchange(const std::string& requests, std::size_t replies) {
        std::string received;
        std::atomic<bool> done{false};
        std::thread client([&] {
            const int fd = connectToLoopback(port);
            if (fd >= 0 && ::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(requests.size())) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                char buffer[4096];
                while (completeReplies(received) < replies && std::chrono::steady_clock::now() < deadline) {
                    pollfd readable{fd, POLLIN, 0};
                    if (::poll(&readable, 1, 100) <= 0) continue;
                    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n <= 0) break;
                    received.append(buffer, static_cast<std::size_t>(n));
                }
            }
            if (fd >= 0) ::close(fd);
            done = true;
        });
        runUntil([&] { return done.load(); }, 15.0);
        client.join();
        std::string masked;
        std::size_t at = 0;
        for (std::size_t date; (date = received.find("\r\nDate: ", at)) != std::string::npos;) {
            const std::size_t end = received.find("\r\n", date + 8);
            if (end == std::string::npos) break;
            masked.append(received, at, date - at).append("\r\nDate: *");
            at = end;
        }
        return masked.append(received, at, std::string::npos);
    }

    static std::size_t completeReplies(const std::string& bytes) {
        std::size_t count = 0;
        for (std::size_t at = 0;; ++count) {
            const std::size_t headEnd = bytes.find("\r\n\r\n", at);
            if (headEnd == std::string::npos) return count;
            const std::size_t length = bytes.find("\r\nContent-Length: ", at);
            const std::size_t bodyLength = length < headEnd ? std::stoul(bytes.substr(length + 18)) : 0;
            if (bytes.size() < headEnd + 4 + bodyLength) return count;
            at = headEnd + 4 + bodyLength;
        }
    }
};

std::string pressRequest(const std::string& body, const std::string& extraHeaders = "", const char* version = "HTTP/1.1") {
    return std::string("POST /api/v1/sendcommands ") + version + "\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extraHeaders +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What the hub answers, byte for byte, with its Date as "*"; `headers` come after the
// Content-Length line.
std::string reply(const char* status, const std::string& body, const std::string& headers) {
    return std::string("HTTP/1.1 ") + status + "\r\nDate: *\r\nServer: " + TovrinWebServiceResponse::serverHeaderString() +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

// A home handset's TLS connection is served on the main loop too, but its handshake, which would
// hold up presses, runs on the listener's thread: here it completes while the main loop stands.
TEST_F(MainLoopConnectionTest, HomeConnectionsAreServedOnTheMainLoopTheirTLSHandshakesOnTheListenersThread) {
    const auto plain = loopOfNextConnection(instance);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain.get(), &RunLoop::main());

    const auto tls = service->startListeningOnPort(0, true);
    ASSERT_TRUE(tls);
    const auto secure = loopOfNextConnection(tls);
    ASSERT_TRUE(secure);
    EXPECT_EQ(secure.get(), &RunLoop::main());

    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> clientContext(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    ASSERT_TRUE(clientContext);
    std::unique_ptr<LoopbackTLSClient> client;
    std::atomic<bool> handshaken{false};
    std::thread connecting([&] {
        client = std::make_unique<LoopbackTLSClient>(tls->listenPort(), clientContext.get());
        handshaken = true;
    });
    for (int waited = 0; !handshaken && waited < 1000; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(handshaken.load()) << "the handshake waited for the main loop";
    runUntil([&] { return handshaken.load(); }, 10.0);
    connecting.join();
    ASSERT_TRUE(client->ok());
    // The session goes on on the main loop.
    std::atomic<int> status{-1};
    std::thread asking([&] { status = client->exchange("GET /no/such/path HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); });
    runUntil([&] { return status.load() != -1; }, 10.0);
    asking.join();
    EXPECT_EQ(status.load(), 404);

    // Off again (the default): connections stay on the listener's thread.
    TovrinWebServiceInstance::setHomeConnectionsOnMainLoop(false);
    const auto byDefault = loopOfNextConnection(instance);
    ASSERT_TRUE(byDefault);
    EXPECT_EQ(byDefault, instance->listener()->runLoop());
    const auto secureByDefault = loopOfNextConnection(tls);
    ASSERT_TRUE(secureByDefault);
    EXPECT_EQ(secureByDefault, tls->listener()->runLoop());
}

// One keep-alive connection: two presses, a worker's endpoint between them, and a held button
// that refresh and stop reach; every answer comes back in order and the box gets the presses.
TEST_F(MainLoopConnectionTest, PressesAndWorkerRequestsShareOneConnectionOnTheMainLoop) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    const std::string press = R"({"commands": [{"type": "command", "params": {"command": "POWER ON", "device": "D-BOX"}}]})";
    const std::string held =
        R"({"commands": [{"type": "command", "params": {"command": "CURSOR UP", "device": "D-BOX", "repeat": "constant"}}]})";
    setRepeatScale(1000);  // only the stop ends the held button
    std::string output;
    std::atomic<bool> done{false};
    std::thread client([&] {
        const auto post = [&](const std::string& path, const std::string& body) {
            return std::vector<std::string>{"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body, url + path};
        };
        std::vector<std::string> argv{"curl"};
        for (const auto& request : {post("/api/v1/sendcommands", press), std::vector<std::string>{url + "/api/v1/activities"},
                                    post("/api/v1/sendcommands", press), post("/api/v1/sendcommands", held)}) {
            if (argv.size() > 1) argv.push_back("--next");  // options hold for one transfer each
            argv.insert(argv.end(), {"-s", "-i", "--max-time", "20"});
            argv.insert(argv.end(), request.begin(), request.end());
        }
        LocalServers::run(argv, &output);
        done = true;
    });
    runUntil([&] { return done.load(); }, 30.0);
    client.join();

    std::vector<std::string> statuses;
    for (std::size_t at = output.find("HTTP/1.1 "); at != std::string::npos; at = output.find("HTTP/1.1 ", at + 1))
        statuses.push_back(output.substr(at + 9, 3));
    ASSERT_EQ(statuses.size(), 4u) << output;
    EXPECT_EQ(statuses[0], "200");
    EXPECT_EQ(statuses[2], "200");
    EXPECT_EQ(statuses[3], "200");
    ASSERT_TRUE(runUntil([&] { return boxCount("PWON") == 2 && boxCount("CU") >= 2; }));

    const std::size_t last = output.rfind("\"session\":\"");
    ASSERT_NE(last, std::string::npos) << output;
    const std::string session = output.substr(last + 11, 36);
    const Reply stopped = curl("/api/v1/stopcommands", R"({"session": ")" + session + R"("})");
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    const auto controller = sessionController(session);
    ASSERT_TRUE(controller);
    ASSERT_TRUE(runUntil([&] { return !controller->buttonTimer(); }));
    const std::size_t afterStop = boxCount("CU");
    runFor(0.3);
    EXPECT_EQ(boxCount("CU"), afterStop);
}

// Presses on one connection, alone or pipelined, from pages of the home network or elsewhere, kept
// alive or not: every reply is the exact bytes the hub has always sent, in request order, both
// where a press is answered on the loop that read it and where it is handed to the main thread.
TEST_F(MainLoopConnectionTest, PressRepliesAreExactInEveryOrderAndForEveryOrigin) {
    const std::string session = sessionOf(send("/api/v1/sendcommands",
                                               R"({"commands": [{"type": "command", "params": {"command": "POWER ON", "device": "D-BOX"}}]})"));
    ASSERT_FALSE(session.empty());
    ASSERT_TRUE(runUntil([&] { return boxCount("PWON") == 1; }));
    const std::string press =
        R"({"session": ")" + session + R"(", "commands": [{"type": "command", "params": {"command": "POWER ON", "device": "D-BOX"}}]})";
    const std::string stranger = R"({"session": "NO-SUCH-SESSION", "commands": [{"type": "command", "params": {"command": "POWER ON", "device": "D-BOX"}}]})";
    const std::string ok = R"({"data":{"session":")" + session + R"("},"code":200,"status":"success"})";
    const std::string keptAlive = "Access-Control-Allow-Origin: *\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=6\r\n";
    struct Case {
        const char* label;
        std::string requests;
        std::size_t replies;
        std::string expected;
        int presses;  // that reach the box
    };
    const std::vector<Case> cases = {
        {"one press", pressRequest(press), 1, reply("200 OK", ok, keptAlive), 1},
        {"three pipelined, the second echoed", pressRequest(press) + pressRequest(press, "X-Tovrin-Echo: 7\r\n") + pressRequest(press), 3,
         reply("200 OK", ok, keptAlive) +
             reply("200 OK", ok, "Access-Control-Allow-Origin: *\r\nX-Tovrin-Echo: 7\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=6\r\n") +
             reply("200 OK", ok, keptAlive),
         3},
        {"a page of the home network", pressRequest(press, "Origin: http://localhost:8080\r\n"), 1, reply("200 OK", ok, keptAlive), 1},
        {"a page elsewhere, after a press", pressRequest(press) + pressRequest(press, "Origin: https://example.com\r\n"), 2,
         reply("200 OK", ok, keptAlive) +
             reply("403 Forbidden", R"({"data":"Forbidden","code":403,"status":"fail","message":"Origin not allowed"})", "Connection: close\r\n"),
         1},
        {"HTTP/1.0 closes", pressRequest(press, "", "HTTP/1.0"), 1,
         reply("200 OK", ok, "Access-Control-Allow-Origin: *\r\nConnection: close\r\n"), 1},
        {"HTTP/1.0 asking to keep the connection", pressRequest(press, "Connection: keep-alive\r\n", "HTTP/1.0"), 1,
         reply("200 OK", ok, keptAlive), 1},
        {"an unknown session after a press", pressRequest(press) + pressRequest(stranger), 2,
         reply("200 OK", ok, keptAlive) +
             reply("400 Bad Request", R"({"data":"BadParams","code":400,"status":"fail","message":"Invalid session"})",
                   "Access-Control-Allow-Origin: *\r\nConnection: close\r\n"),
         1},
    };
    for (const bool onMainLoop : {true, false}) {
        TovrinWebServiceInstance::setHomeConnectionsOnMainLoop(onMainLoop);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (onMainLoop ? " (main loop)" : " (listener's loop)"));
            const std::size_t before = boxCount("PWON");
            EXPECT_EQ(exchange(c.requests, c.replies), c.expected);
            EXPECT_TRUE(runUntil([&] { return boxCount("PWON") == before + static_cast<std::size_t>(c.presses); }));
        }
    }
}


// One reply read from `fd` (head and body), or "" when the hub closed first; 10 s at most.
std::string readReply(int fd) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        const std::size_t headEnd = received.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            const std::size_t length = received.find("\r\nContent-Length: ");
            const std::size_t bodyLength = length < headEnd ? std::stoul(received.substr(length + 18)) : 0;
            if (received.size() >= headEnd + 4 + bodyLength) return received;
        }
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return "";
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return "";
}

// Eight handsets of the home network press at once on keep-alive connections, pause for longer
// than the hub's advertised keep-alive time-out, and press at once again: every press is answered
// on its own connection, and the connections stay open. A close at the pause's end would race the
// next press, which a handset cannot safely send again.
TEST_F(MainLoopConnectionTest, EightHandsetsPressingAtOnceKeepTheirConnectionsAcrossAPause) {
    constexpr std::size_t kHandsets = 8;
    const std::string press =
        pressRequest(R"({"commands": [{"type": "command", "params": {"command": "POWER ON", "device": "D-BOX"}}]})");
    std::vector<int> handsets;
    for (std::size_t i = 0; i < kHandsets; ++i) handsets.push_back(connectToLoopback(port));
    ASSERT_TRUE(std::all_of(handsets.begin(), handsets.end(), [](int fd) { return fd >= 0; }));

    // All press at once, each reading its reply on its own connection, while the main loop serves.
    const auto pressAtOnce = [&] {
        std::vector<std::string> replies(kHandsets);
        std::atomic<std::size_t> ready{0}, done{0};
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < kHandsets; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                while (ready.load() < kHandsets) std::this_thread::yield();
                if (::send(handsets[i], press.data(), press.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(press.size()))
                    replies[i] = readReply(handsets[i]);
                ++done;
            });
        }
        runUntil([&] { return done.load() == kHandsets; }, 30.0);
        for (std::thread& thread : threads) thread.join();
        return replies;
    };
    const auto answered = [](const std::string& reply) { return reply.starts_with("HTTP/1.1 200 OK\r\n") && reply.find("\"success\"") != std::string::npos; };

    const std::vector<std::string> first = pressAtOnce();
    for (const std::string& reply : first) ASSERT_TRUE(answered(reply)) << reply;
    const std::size_t timeoutAt = first[0].find("\r\nKeep-Alive: timeout=");
    ASSERT_NE(timeoutAt, std::string::npos) << first[0];
    const double advertised = std::stod(first[0].substr(timeoutAt + 22));

    runFor(advertised + 1.0);
    const std::vector<std::string> second = pressAtOnce();
    for (std::size_t i = 0; i < kHandsets; ++i) EXPECT_TRUE(answered(second[i])) << "handset " << i << ": " << second[i];
    // Still open: nothing to read, no end of the stream.
    runFor(0.1);
    for (std::size_t i = 0; i < kHandsets; ++i) {
        pollfd readable{handsets[i], POLLIN, 0};
        EXPECT_EQ(::poll(&readable, 1, 0), 0) << "handset " << i << "'s connection was closed";
    }
    EXPECT_TRUE(runUntil([&] { return boxCount("PWON") == 2 * kHandsets; }));
    for (const int fd : handsets) ::close(fd);
}

// The longer wait is for a handset between requests only: one that begins a request after its
// press and stalls there has the usual idle time-out, as before its first request.
TEST_F(MainLoopConnectionTest, AHandsetThatStallsInItsNextRequestIsStillCutOff) {
    const std::string press =
        pressRequest(R"({"commands": [{"type": "command", "params": {"command": "POWER ON", "device": "D-BOX"}}]})");
    const int fd = connectToLoopback(port);
    ASSERT_GE(fd, 0);
    std::string reply;
    std::atomic<bool> answered{false}, closed{false};
    std::thread handset([&] {
        if (::send(fd, press.data(), press.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(press.size())) return;
        reply = readReply(fd);
        answered = true;
        const std::string half = press.substr(0, press.size() / 2);
        if (::send(fd, half.data(), half.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(half.size())) return;
        char byte;
        pollfd readable{fd, POLLIN, 0};
        // Well past the usual time-out, well short of the wait between requests.
        if (::poll(&readable, 1, 30000) == 1 && ::recv(fd, &byte, 1, 0) == 0) closed = true;
    });
    runUntil([&] { return answered.load(); }, 15.0);
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(runUntil([&] { return closed.load(); }, 40.0)) << "the stalled request held its connection";
    handset.join();
    ::close(fd);
}

}  // namespace
