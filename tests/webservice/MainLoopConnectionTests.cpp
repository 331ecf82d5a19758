// Connections served on the main run loop (as the agent serves its plain port): a button press is
// read, handled and written to its device there, while TLS connections stay on the listener's
// thread; requests handled by the workers still answer through such a connection, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "CommandSessionFixture.h"
#include "platform/RunLoop.h"
#include "support/LocalServers.h"
#include "support/TLSFixtures.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceConnection.h"
#include "webservice/TovrinWebServiceInstance.h"

namespace {

class MainLoopConnectionTest : public SendCommandsTest {
protected:
    void SetUp() override {
        TovrinWebServiceInstance::setPlainConnectionsOnMainLoop(true);
        SendCommandsTest::SetUp();
    }
    void TearDown() override {
        SendCommandsTest::TearDown();
        TovrinWebServiceInstance::setPlainConnectionsOnMainLoop(false);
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
};

TEST_F(MainLoopConnectionTest, PlainConnectionsAreServedOnTheMainLoopAndTLSOnesOnTheListenersThread) {
    const auto plain = loopOfNextConnection(instance);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain.get(), &RunLoop::main());

    const auto tls = service->startListeningOnPort(0, true);
    ASSERT_TRUE(tls);
    const auto secure = loopOfNextConnection(tls);
    ASSERT_TRUE(secure);
    EXPECT_NE(secure.get(), &RunLoop::main());
    EXPECT_EQ(secure, tls->listener()->runLoop());

    // Off again (the default): plain connections stay on the listener's thread.
    TovrinWebServiceInstance::setPlainConnectionsOnMainLoop(false);
    const auto byDefault = loopOfNextConnection(instance);
    ASSERT_TRUE(byDefault);
    EXPECT_EQ(byDefault, instance->listener()->runLoop());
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

}  // namespace
