// The device push listener: a fake device calls the hub back over HTTP on loopback (curl, or a
// raw client when the test needs to send a request in pieces or stay silent).
#include <future>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FakeDevices.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"

namespace {

// A device's side of one callback connection, from a chosen loopback address.
class CallbackClient {
public:
    CallbackClient(std::uint16_t port, const char* from = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~CallbackClient() { ::close(fd_); }

    bool connected() const { return connected_; }
    void send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    // Reads what is there; true once the listener has closed the connection.
    bool closedByHub() {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got > 0) {
                answer_.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }
    const std::string& answer() const { return answer_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string answer_;
};

// A program that runs while the test drives the controller's loop.
struct RunningProgram {
    explicit RunningProgram(std::vector<std::string> argv)
        : result(std::async(std::launch::async, [argv, this] { return LocalServers::run(argv, &output); })) {}
    bool finish() {
        runUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10.0);
        return result.get();
    }
    std::string output;
    std::future<bool> result;
};

class PushListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        timings.listenTimeout = 0.3;
        CommandController::defaultTimings() = timings;
    }
    void TearDown() override {
        TovrinApplication::shared().closeAllControllers();
        runFor(0.01);
        CommandController::defaultTimings() = CommandControllerTimings();
    }

    void installListenCodeSet(std::int64_t listenPort) {
        ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(Value(Array::make({
            Value(ipCodeSet("LISTEN-CS", Dictionary::make({{"POWER", "GET /power"}}), Dictionary::make({{"listenPort", listenPort}}))),
            Value(ipCodeSet("CALLBACK-CS", Dictionary::make({{"SUBSCRIBE", "SUBSCRIBE /events\nCALLBACK: set by the hub\nNT: upnp:event"}}))),
        }))));
    }

    std::shared_ptr<CommandController> makeListening(const char* address = "127.0.0.1") {
        installListenCodeSet(LocalServers::freeLoopbackPort());
        auto controller = CommandController::initWithDevice(
            Dictionary::make({{"uuid", "DEV-L"}, {"method", "http"}, {"address", address}, {"port", 1}, {"codesetuuid", "LISTEN-CS"}}),
            &delegate);
        EXPECT_TRUE(controller->isListening());
        return controller;
    }

    std::uint16_t portOf(const CommandController& controller) { return static_cast<std::uint16_t>(controller.listenPort()); }
    std::string url(const CommandController& controller) { return "http://127.0.0.1:" + std::to_string(portOf(controller)) + "/notify"; }

    CommandControllerTimings timings;
    RecordingDelegate delegate;
};

TEST_F(PushListenerTest, ACallbackBodyReachesTheDelegateAndTheDeviceGetsOK) {
    auto controller = makeListening();
    RunningProgram curl({"curl", "-s", "-i", "--max-time", "5", "-X", "NOTIFY", "--data-binary", "volume=42", url(*controller)});
    ASSERT_TRUE(curl.finish()) << curl.output;
    EXPECT_EQ(curl.output.rfind("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 0), 0u) << curl.output;
    EXPECT_EQ(delegate.events, std::vector<std::string>{"received:-:volume=42"});
    // The listener stays for the next callback.
    RunningProgram again({"curl", "-s", "--max-time", "5", "--data-binary", "volume=43", url(*controller)});
    ASSERT_TRUE(again.finish());
    EXPECT_EQ(delegate.count("received:-:volume=43"), 1);
}

TEST_F(PushListenerTest, RequestsInPiecesAndTheirLengths) {
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::string> delivered;
        bool answered;
    };
    const Case cases[] = {
        // Head and body split anywhere: delivered once the announced length has arrived.
        {{"NOTIFY / HTTP/1.1\r\nContent-Len", "gth: 10\r\n\r\n1234", "567890"}, {"received:-:1234567890"}, true},
        {{"NOTIFY / HTTP/1.1\r\nCONTENT-LENGTH:3\r", "\n\r\nabc"}, {"received:-:abc"}, true},
        // An empty body is answered and nothing is delivered.
        {{"NOTIFY / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}, {}, true},
        // Without a length the request is never taken: the time-out ends it, unanswered.
        {{"NOTIFY / HTTP/1.1\r\nHost: x\r\n\r\nbody"}, {}, false},
        // Lengths the hub will not hold are dropped at once.
        {{"NOTIFY / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\nabc"}, {}, false},
        {{"NOTIFY / HTTP/1.1\r\nContent-Length: -5\r\n\r\nabc"}, {}, false},
        {{"NOTIFY / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a')}, {}, false},
    };
    auto controller = makeListening();
    for (const Case& test : cases) {
        delegate.events.clear();
        CallbackClient device(portOf(*controller));
        ASSERT_TRUE(device.connected());
        for (const std::string& piece : test.pieces) {
            device.send(piece);
            runFor(0.02);
        }
        EXPECT_TRUE(runUntil([&] { return device.closedByHub(); }, 2.0)) << test.pieces[0];
        EXPECT_EQ(delegate.events, test.delivered) << test.pieces[0];
        EXPECT_EQ(device.answer(), test.answered ? "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" : "") << test.pieces[0];
    }
}

// A request without a length is not kept growing until the time-out: past the head's cap the
// listener drops it (the time-out here is far away, so only the refusal can close it).
TEST_F(PushListenerTest, ARequestWithoutALengthIsDroppedOnceItOutgrowsTheHeadCap) {
    timings.listenTimeout = 3600;
    CommandController::defaultTimings() = timings;
    LogCapture log;
    auto controller = makeListening();
    CallbackClient device(portOf(*controller));
    ASSERT_TRUE(device.connected());
    const std::string head = "NOTIFY / HTTP/1.1\r\nHost: x\r\n\r\n";
    device.send(head);
    runFor(0.05);
    EXPECT_FALSE(device.closedByHub());  // within the cap it waits, as before
    // In pieces the hub reads as they come; the last one takes the request past the cap.
    for (std::size_t sent = head.size(); sent <= CommandController::maximumResponseHeadLength; sent += 8192) {
        device.send(std::string(8192, 'b'));
        runFor(0.005);
    }
    EXPECT_TRUE(runUntil([&] { return device.closedByHub(); }, 30.0));
    EXPECT_EQ(device.answer(), "");
    EXPECT_TRUE(delegate.events.empty());
    EXPECT_TRUE(log.contains("listener dropped a request from the device: it has no content length")) << log.text();
}

TEST_F(PushListenerTest, OneDeviceConnectionAtATimeAndSilentOnesTimeOut) {
    auto controller = makeListening();
    CallbackClient first(portOf(*controller));
    runFor(0.02);
    CallbackClient second(portOf(*controller));
    // The second is closed at once while the first is open.
    EXPECT_TRUE(runUntil([&] { return second.closedByHub(); }, 0.2));
    EXPECT_FALSE(first.closedByHub());
    // The first sends nothing: the limit closes it.
    EXPECT_TRUE(runUntil([&] { return first.closedByHub(); }, 2.0));
    EXPECT_EQ(first.answer(), "");
    // After that a new one is taken.
    CallbackClient third(portOf(*controller));
    third.send("NOTIFY / HTTP/1.1\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_TRUE(runUntil([&] { return third.closedByHub(); }, 2.0));
    EXPECT_EQ(third.answer(), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(delegate.events, std::vector<std::string>{"received:-:ok"});
}

TEST_F(PushListenerTest, OnlyTheDevicesAddressMayCallBack) {
    LogCapture log;
    auto controller = makeListening("127.0.0.1");
    RunningProgram stranger({"curl", "-s", "-i", "--max-time", "5", "--interface", "127.0.0.2", "--data-binary", "power=off", url(*controller)});
    EXPECT_FALSE(stranger.finish());
    EXPECT_EQ(stranger.output, "");
    EXPECT_TRUE(delegate.events.empty());
    EXPECT_TRUE(log.contains("listener closed a connection from 127.0.0.2, which is not the device's address")) << log.text();
    // A stranger does not hold the line: the device is heard right after.
    RunningProgram device({"curl", "-s", "--max-time", "5", "--data-binary", "power=on", url(*controller)});
    EXPECT_TRUE(device.finish());
    EXPECT_EQ(delegate.events, std::vector<std::string>{"received:-:power=on"});
}

TEST_F(PushListenerTest, NoPortNoListenerAndAPortInUseLeavesCommandsWorking) {
    installListenCodeSet(0);
    auto quiet = CommandController::initWithDevice(
        Dictionary::make({{"uuid", "DEV-Q"}, {"method", "http"}, {"address", "127.0.0.1"}, {"port", 1}, {"codesetuuid", "LISTEN-CS"}}), &delegate);
    EXPECT_FALSE(quiet->isListening());

    LogCapture log;
    auto holder = makeListening();
    ASSERT_TRUE(holder->isListening());
    FakeDevice fake;
    const Dictionary record =
        Dictionary::make({{"uuid", "DEV-B"}, {"method", "http"}, {"address", "127.0.0.1"}, {"port", fake.port()}, {"codesetuuid", "LISTEN-CS"}});
    auto blocked = CommandController::initWithDevice(record, &delegate);
    EXPECT_FALSE(blocked->isListening());
    EXPECT_TRUE(log.contains("listen bind socket error")) << log.text();
    fake.reply = [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\non"); };
    blocked->sendCommand("POWER", record, std::nullopt);
    EXPECT_TRUE(runUntil([&] { return fake.received().find("GET /power") != std::string::npos; }));
}

TEST_F(PushListenerTest, DetachStopsListening) {
    auto controller = makeListening();
    const std::uint16_t port = portOf(*controller);
    CallbackClient open(port);
    runFor(0.02);
    controller->detach();
    EXPECT_FALSE(controller->isListening());
    EXPECT_TRUE(runUntil([&] { return open.closedByHub(); }, 0.5));
    CallbackClient late(port);
    EXPECT_FALSE(late.connected());
}

TEST_F(PushListenerTest, ACallbackHeaderOpensAListenerAndNamesItsPort) {
    installListenCodeSet(0);
    FakeDevice fake;
    const Dictionary record =
        Dictionary::make({{"uuid", "DEV-C"}, {"method", "http"}, {"address", "127.0.0.1"}, {"port", fake.port()}, {"codesetuuid", "CALLBACK-CS"}});
    auto controller = CommandController::initWithDevice(record, &delegate);
    EXPECT_FALSE(controller->isListening());
    controller->sendCommand("SUBSCRIBE", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return fake.received().find("\r\n\r\n") != std::string::npos; }));
    ASSERT_TRUE(controller->isListening());
    EXPECT_NE(fake.received().find(":" + std::to_string(controller->listenPort()) + "/>\r\n"), std::string::npos) << fake.received();
    EXPECT_EQ(fake.received().find("set by the hub"), std::string::npos);
}

}  // namespace
