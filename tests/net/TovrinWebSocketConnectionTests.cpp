/*
 * Drives a WebSocket client over loopback, first against the ws package's server run under node,
 * then against in-process servers that send scripted bytes or stay silent. The connection reports
 * to a handler on its own queue. In most tests that handler belongs to a Recorder, which stores
 * the events under a mutex, while the test thread runs its run loop and checks copies of them.
 * Tests that set a timeout or a limit do so between creating the connection and scheduling it on
 * the run loop. The in-process servers accept one connection each on a thread of their own, which
 * their destructors stop and join.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/DataHelpers.h"
#include "net/HTTPMessageReader.h"
#include "net/TovrinSocketStream.h"
#include "net/TovrinSyncWebSocketConnection.h"
#include "net/TovrinWebSocketConnection.h"
#include "net/TovrinWebSocketFrame.h"
#include "net/URLConnection.h"
#include "net/URLRequest.h"
#include "platform/AtomicFile.h"
#include "platform/JSONSerialization.h"
#include "platform/RunLoop.h"
#include "support/FakeURLConnectionHost.h"
#include "support/LocalServers.h"
#include "support/TLSFixtures.h"

namespace {


// One call of the handler, copied by value so that it can be examined on the test thread after the
// handler has returned. An absent data or error is kept distinct from an empty one.
struct Event {
    // Several tests compare lists of these values as bare numbers: 1 is an open, 2 a message, 3 a
    // close, 4 an error, 5 a ping and 6 a pong.
    int type;
    std::optional<Bytes> data;
    std::optional<Error> error;
};

// Collects a connection's events (they arrive on its private queue) and lets a test act on them.
// Shared with the handler, so that a late event never finds it gone.
class Recorder : public std::enable_shared_from_this<Recorder> {
public:
    using Reaction = std::function<void(const std::shared_ptr<TovrinWebSocketConnection>&, const Event&)>;

    // Recorders are made through here so that a shared_ptr owns them before handler() calls
    // shared_from_this(), which throws without an owner. The reaction is set before a handler
    // exists and not changed afterwards, so the handler can read it without the lock.
    static std::shared_ptr<Recorder> make(Reaction reaction = nullptr) {
        auto recorder = std::make_shared<Recorder>();
        recorder->reaction_ = std::move(reaction);
        return recorder;
    }

    TovrinWebSocketConnection::EventHandler handler() {
        // The lambda owns the recorder, but the recorder stores no reference to the connection, so
        // the two do not keep each other alive.
        return [self = shared_from_this()](const std::shared_ptr<TovrinWebSocketConnection>& connection, int type,
                                           const std::optional<Bytes>& data, const std::optional<Error>& error) {
            Event event{type, data, error};
            {
                // The lock covers the append and nothing else. The event is recorded before the
                // reaction runs, so whatever the reaction causes is listed after the event that
                // caused it.
                std::lock_guard lock(self->mutex_);
                self->events_.push_back(event);
            }
            // Called with the mutex released, because std::mutex is not recursive: a reaction that
            // called events() under the lock would deadlock.
            if (self->reaction_) self->reaction_(connection, event);
        };
    }

    // Returns a copy taken under the lock, so a test can index it freely while more events arrive.
    // The price is that all payloads are copied at each call, including each check made by
    // waitForEvents().
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<int> types() const {
        std::vector<int> result;
        for (const auto& event : events()) result.push_back(event.type);
        return result;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        for (const auto& event : events()) {
            // Relies on a message event carrying data; dereferencing an empty optional would be
            // undefined.
            if (event.type == TovrinWebSocketEventTypeMessage) result.push_back(stringFromBytes(*event.data));
        }
        return result;
    }
    // Runs the loop until `count` events have arrived; then a moment longer, so that an event that
    // should not come has its chance.
    bool waitForEvents(std::size_t count, double timeout = 10) const {
        // Runs the loop instead of sleeping, because the connection is scheduled on this same loop
        // and has to make progress during the wait.
        const bool arrived = RunLoop::current()->runUntil([&] { return events().size() >= count; }, timeout);
        RunLoop::current()->runForInterval(0.1);
        // True means that at least `count` events came in time, not exactly that many. Tests that
        // must rule out an extra event therefore compare the whole list of types or its size
        // afterwards.
        return arrived;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    Reaction reaction_;
};

// The parsed URL is dereferenced unchecked, so the text has to be one that URLWithString accepts.
URLRequest requestFor(const std::string& url) { return URLRequest(*URL::URLWithString(url)); }

// Creates and schedules in one step, which leaves no room for setting options; tests that need a
// timeout or a limit create the connection themselves. A refused request gives null, which is
// returned without being scheduled.
std::shared_ptr<TovrinWebSocketConnection> connect(const std::string& url, const std::shared_ptr<Recorder>& recorder,
                                                   TovrinWebSocketConnection::Protocols protocols = std::nullopt) {
    auto connection = TovrinWebSocketConnection::webSocketConnectionWithRequest(requestFor(url), std::move(protocols),
                                                                               recorder->handler());
    if (connection) connection->scheduleOnRunLoop(RunLoop::current());
    return connection;
}

// --- The ws package's server ----------------------------------------------------------------------

struct WebSocketServer {
    // Owned by the struct, so a test has to keep the struct for as long as it talks to the server.
    // A test may also signal the process through it.
    std::unique_ptr<ChildProcess> process;
    int port = 0;
    std::string scheme;
    std::string url(const std::string& path) const {
        return scheme + "://127.0.0.1:" + std::to_string(port) + path;
    }
};

// With TLS: the CA-signed certificate for "localhost" and 127.0.0.1 unless others are given.
std::optional<WebSocketServer> startWebSocketServer(bool tls, std::string* whyNot, std::string certificate = "",
                                                    std::string key = "") {
    // Each failure returns nullopt with the reason in whyNot, which the callers use as their skip
    // or failure message.
    if (!LocalServers::havePrograms({"node"}, whyNot)) return std::nullopt;
    const std::string tests = LocalServers::testsDirectory();
    // Checked before launching, so that a missing package gives a reason that names the install
    // step instead of a server that fails to start.
    if (access((tests + "/node/node_modules/ws/package.json").c_str(), R_OK) != 0) {
        *whyNot = "the ws package is not installed (tests/node/install installs it)";
        return std::nullopt;
    }
    std::vector<std::string> argv = {"node", tests + "/net/servers/ws-test-server.js"};
    if (tls) {
        const TestCertificates* certificates = LocalServers::certificates(whyNot);
        if (!certificates) return std::nullopt;
        // The certificate decides for both values: without one, a key passed by the caller is
        // replaced too, so that certificate and key stay a matching pair.
        if (certificate.empty()) {
            certificate = certificates->serverCertificate;
            key = certificates->serverKey;
        }
        argv.insert(argv.end(), {"--tls", certificate, key});
    }
    WebSocketServer server;
    server.scheme = tls ? "wss" : "ws";
    server.process = ChildProcess::start(argv, whyNot);
    // The server announces itself by printing "LISTENING " and its port. If the child never
    // started there is no output to quote, so the message keeps the text already in whyNot; the
    // right-hand side is evaluated before the assignment overwrites it.
    if (!server.process || !server.process->waitForOutput("LISTENING ", 30)) {
        *whyNot = "the WebSocket server did not start: " + (server.process ? server.process->output() : *whyNot);
        return std::nullopt;
    }
    const std::string output = server.process->output();
    // The marker is 10 characters long, and stoi stops at the first character that is not a digit:
    // "LISTENING 41234" followed by a line end gives 41234. The find cannot miss, since
    // waitForOutput has already seen the marker.
    server.port = std::stoi(output.substr(output.find("LISTENING ") + 10));
    return server;
}

// The parameter chooses TLS (true) or plain (false). The server is started anew for each test, so
// a test may kill it without disturbing the next one.
class WebSocketServerTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        std::string whyNot;
        server_ = startWebSocketServer(GetParam(), &whyNot);
        // GTEST_SKIP returns from SetUp, so the lines below can count on a server. The test body
        // is then not run, and the tests may use server_ without checking it.
        if (!server_) GTEST_SKIP() << whyNot;
        // wss verifies the server: here against the test CA that signed its certificate.
        if (GetParam()) URLConnection::setTrustedCertificatesFile(LocalServers::certificates(&whyNot)->caCertificate);
    }
    // The trusted file is a static setting that outlives the fixture, so it is set back after each
    // test. GoogleTest also calls TearDown after a skipped SetUp, which is why nothing here
    // touches server_.
    void TearDown() override { URLConnection::setTrustedCertificatesFile(""); }
    std::string url(const std::string& path) const { return server_->url(path); }

    std::optional<WebSocketServer> server_;
};

// --- A hand-made server, for replies that the ws package would never send -------------------------

// Accepts one connection, reads the handshake request and answers it with the bytes `respond`
// makes (in one write, so that they arrive in one read, unless cut into writes of their own, a
// moment apart, at `cuts`); then collects what the client sends.
class RawServer {
public:
    using Respond = std::function<std::string(const std::string& request, const std::string& accept)>;

    explicit RawServer(Respond respond, std::vector<std::size_t> cuts = {}) : respond_(std::move(respond)), cuts_(std::move(cuts)) {
        // Started in the constructor's body, when all members exist, because serve() uses them at
        // once from the other thread.
        thread_ = std::thread([this] { serve(); });
    }
    // Destroying a joinable std::thread would terminate the program, so the thread is told to stop
    // and is waited for. The join also ends the use of whatever `respond` captured by reference;
    // such variables must be declared before the server so that they outlive it.
    ~RawServer() {
        stop_ = true;
        thread_.join();
    }
    // The listener is built together with the object, so the port is known before the thread
    // reaches accept().
    int port() const { return listener_.port(); }
    std::string url(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(port()) + path; }
    // Empty until the server has read the whole head and its early-frame wait is over. It is
    // stored before the response is written, so a test that has seen an event caused by the
    // response can rely on it.
    std::string request() const {
        std::lock_guard lock(mutex_);
        return request_;
    }
    // What the client sent before the response went out, beyond its request.
    std::string sentEarly() const {
        std::lock_guard lock(mutex_);
        return early_;
    }
    // A snapshot that can still grow. A test that expects a certain amount has to poll until that
    // much is there.
    std::string receivedAfterResponse() const {
        std::lock_guard lock(mutex_);
        return after_;
    }

    // The handshake's proof that the server read the request: the key followed by a fixed GUID,
    // hashed with SHA-1 and written in base64. The 20 hash bytes always give 28 characters.
    static std::string acceptFor(const std::string& key) {
        return base64SHA1String(bytesFromString(key + webSocketAcceptGUID));
    }
    // `extra` is placed directly before the blank line that ends the head, so each field in it
    // must bring its own line end, as in "X-Pad: p\r\n".
    static std::string switching(const std::string& accept, const std::string& extra = "") {
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept +
               "\r\n" + extra + "\r\n";
    }

private:
    // Runs on the server's thread: reads the head, waits for bytes sent too early, stores both for
    // the test, writes the response, and then collects input until the peer closes or the
    // destructor sets stop_.
    void serve() {
        const int peer = listener_.accept(10);
        if (peer < 0) return;
        std::string received;
        while (!stop_ && received.find("\r\n\r\n") == std::string::npos) readSome(peer, received);
        const std::size_t headEnd = received.find("\r\n\r\n");
        if (headEnd == std::string::npos) {
            ::close(peer);
            return;
        }
        // Keeps the blank line, so that each header line in the stored request has a line end on
        // both sides and a test can search for a complete line.
        const std::string request = received.substr(0, headEnd + 4);
        std::string key;
        if (const std::size_t at = request.find("Sec-WebSocket-Key: "); at != std::string::npos) {
            // The name with its colon and space is 19 characters long. With the name at 40 and the
            // line end at 83, the value starts at 59 and has 83 - 40 - 19 = 24 characters, the
            // base64 length of a 16-byte key.
            key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
        }
        // Give frames written before the handshake a chance to arrive too early.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (std::chrono::steady_clock::now() < until) readSome(peer, received, 20);
        {
            // Stored before the response is made and written, so that both values are in place
            // before the client can react to it. Whatever follows the head by now was sent without
            // waiting for the answer.
            std::lock_guard lock(mutex_);
            request_ = request;
            early_ = received.substr(headEnd + 4);
        }
        // Called on the server's thread with no lock held. It gets the correct accept value and
        // may ignore it to produce a bad answer.
        const std::string response = respond_(request, acceptFor(key));
        const int noDelay = 1;  // each piece its own segment
        if (!cuts_.empty()) ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        std::size_t written = 0;
        // Cuts are end offsets into the response, in rising order. For 200 bytes and cuts of 1, 12
        // and 13, this loop writes bytes 0, 1 to 11, and 12; the write after the loop sends 13 to
        // 199.
        for (std::size_t end : cuts_) {
            // Changes the loop's own copy. A cut beyond the response is drawn back to its end, and
            // one that adds nothing to what is already written is skipped below.
            end = std::min(end, response.size());
            if (end <= written) continue;
            if (::write(peer, response.data() + written, end - written) != static_cast<ssize_t>(end - written)) stop_ = true;
            written = end;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        // Without cuts `written` is still 0, so the whole response goes out in this one write. A
        // short or failed write sets stop_, which skips the collecting loop.
        if (::write(peer, response.data() + written, response.size() - written) != static_cast<ssize_t>(response.size() - written)) stop_ = true;
        std::string after;
        while (!stop_) {
            // The short wait lets the loop notice stop_ soon. The read goes into a local string
            // and the lock is taken only for the copy, so the test's accessors do not wait behind
            // poll().
            if (!readSome(peer, after, 20)) break;
            std::lock_guard lock(mutex_);
            after_ = after;
        }
        ::close(peer);
    }
    // False once the peer has closed.
    bool readSome(int fd, std::string& into, int waitMilliseconds = 100) {
        pollfd entry{fd, POLLIN, 0};
        // A timeout returns true with nothing appended: having nothing to read is not the same as
        // a closed peer, and the callers that watch for bytes simply call again.
        if (poll(&entry, 1, waitMilliseconds) != 1) return true;
        char buffer[65536];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // Zero means that the peer closed in an orderly way. A read error is treated the same,
        // since no more data can be expected in either case.
        if (n <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    Respond respond_;
    std::vector<std::size_t> cuts_;
    LoopbackListener listener_;
    // Atomic because the destructor sets it on the test's thread while serve() checks it on the
    // server's.
    std::atomic<bool> stop_{false};
    // Guards request_, early_ and after_, which the server's thread writes and the test reads.
    // respond_ and cuts_ are set before the thread starts and stay unchanged, so they need no
    // lock.
    mutable std::mutex mutex_;
    std::string request_;
    std::string early_;
    std::string after_;
    std::thread thread_;
};

// The last two arguments make the frame final and unmasked. The protocol demands masking from
// clients and forbids it to servers, so the client frames in these tests pass true for the mask.
std::string serverFrame(const Bytes& payload, std::uint8_t opcode = TovrinWebSocketOpcodeText) {
    return stringFromBytes(encodedWebSocketPacketWithPayload(payload, opcode, true, false));
}

}  // namespace

// --- Against the ws package, plain and TLS ---------------------------------------------------------

TEST_P(WebSocketServerTest, EchoesTextAndBinaryMessages) {
    auto recorder = Recorder::make();
    auto connection = connect(url("/echo"), recorder);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->useSSL(), GetParam());
    ASSERT_TRUE(recorder->waitForEvents(1));
    ASSERT_EQ(recorder->types(), std::vector<int>{TovrinWebSocketEventTypeOpen});

    // More than 65535 bytes, so the length needs the 64-bit form of the frame header; the short
    // text and the single byte use the 7-bit form.
    Bytes binary(200000);
    // 13 is odd, so the pattern goes through all 256 byte values before it repeats: index 19 gives
    // 247 and index 20 gives 260, stored as 4. A lost or shifted piece therefore shows in the
    // comparison.
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(i * 13);
    // Atomic because the callbacks need not run on the test's thread.
    std::atomic<int> handedOver{0};
    connection->writeFrame(encodedWebSocketPacketWithTextPayload("hello \xE2\x9C\x93", true), [&] { ++handedOver; });
    connection->writeFrame(encodedWebSocketPacketWithPayload(binary, TovrinWebSocketOpcodeBinary, true, true), [&] { ++handedOver; });
    // The callback is optional. This frame has none, which is why two calls are expected for three
    // frames.
    connection->writeFrame(encodedWebSocketPacketWithPayload(bytesFromString("x"), TovrinWebSocketOpcodeBinary, true, true), nullptr);
    ASSERT_TRUE(recorder->waitForEvents(4));
    EXPECT_EQ(handedOver.load(), 2);
    const auto events = recorder->events();
    // One open and three echoes. The exact size also shows that the 200000 bytes came back as a
    // single event and not in parts.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1].data, bytesFromString("hello \xE2\x9C\x93"));
    EXPECT_EQ(events[2].data, binary);
    EXPECT_EQ(events[3].data, bytesFromString("x"));
    connection->close();
}

TEST_P(WebSocketServerTest, JoinsFragmentedMessages) {
    auto recorder = Recorder::make();
    auto connection = connect(url("/fragmented"), recorder);
    // One open and three messages. The fragments do not show as events of their own; a handler
    // sees the joined payload.
    ASSERT_TRUE(recorder->waitForEvents(4));
    EXPECT_EQ(recorder->types(), (std::vector<int>{1, 2, 2, 2}));
    const auto messages = recorder->messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "fragmented text");
    // Begins with a zero byte, which std::string can hold because it stores its length.
    EXPECT_EQ(bytesFromString(messages[1]), (Bytes{0, 1, 2, 3, 4, 255}));
    EXPECT_EQ(messages[2], "done");
}

// The connection reports a ping but leaves the answer to its user, so the pong here comes from the
// reaction.
TEST_P(WebSocketServerTest, APingIsAnsweredWithAPongByTheUser) {
    auto recorder = Recorder::make([](const std::shared_ptr<TovrinWebSocketConnection>& connection, const Event& event) {
        if (event.type == TovrinWebSocketEventTypePing) connection->sendPong(*event.data);
    });
    auto connection = connect(url("/ping"), recorder);
    // The third event is the server's own message telling which pong it got, which proves that the
    // answer travelled back.
    ASSERT_TRUE(recorder->waitForEvents(3));
    const auto events = recorder->events();
    EXPECT_EQ(recorder->types(), (std::vector<int>{1, 5, 2}));
    EXPECT_EQ(events[1].data, bytesFromString("are you there"));
    EXPECT_EQ(recorder->messages(), std::vector<std::string>{"pong:are you there"}) << "the pong carried the ping's payload";
}

TEST_P(WebSocketServerTest, OurPingIsAnsweredAndTimed) {
    auto recorder = Recorder::make();
    auto connection = connect(url("/echo"), recorder);
    ASSERT_TRUE(recorder->waitForEvents(1));
    // Before any pong the delta has a reserved value, so it cannot be mistaken for a very fast
    // answer.
    EXPECT_EQ(connection->pingPongTimeDelta(), TovrinWebSocketConnection::noPingPongTimeDelta);
    connection->sendPing();
    ASSERT_TRUE(recorder->waitForEvents(2));
    EXPECT_EQ(recorder->types(), (std::vector<int>{1, 6}));
    EXPECT_GE(connection->pingPongTimeDelta(), 0.0);
    EXPECT_LT(connection->pingPongTimeDelta(), 5.0);
    connection->sendPing();
    // Read directly after sendPing(), with no wait between, because the next pong would replace
    // the reserved value with a new time.
    EXPECT_EQ(connection->pingPongTimeDelta(), TovrinWebSocketConnection::noPingPongTimeDelta) << "no pong since the last ping";
}

TEST_P(WebSocketServerTest, AServerCloseIsReportedAndTheUsersCloseReportsOnce) {
    auto recorder = Recorder::make([](const std::shared_ptr<TovrinWebSocketConnection>& connection, const Event& event) {
        // Runs for both closes. The first call answers the server's Close and brings the second
        // event; that event calls close() again, which must not bring a third.
        if (event.type == TovrinWebSocketEventTypeClose) connection->close();
    });
    auto connection = connect(url("/close"), recorder);
    ASSERT_TRUE(recorder->waitForEvents(4));
    EXPECT_EQ(recorder->types(), (std::vector<int>{1, 2, 3, 3}));
    const auto events = recorder->events();
    EXPECT_EQ(events[1].data, bytesFromString("bye"));
    ASSERT_TRUE(events[2].data);
    // The payload starts with the code in network byte order: 0x03E8 is 3 * 256 + 232 = 1000. The
    // literal is split because the d of "done" is a hex digit and would otherwise be read as part
    // of the escape.
    EXPECT_EQ(*events[2].data, bytesFromString("\x03\xE8" "done")) << "the Close frame's code and reason";
    EXPECT_TRUE(connection->isClosing());
}

TEST_P(WebSocketServerTest, AServerThatDiesIsAStreamError) {
    auto recorder = Recorder::make();
    auto connection = connect(url("/echo"), recorder);
    ASSERT_TRUE(recorder->waitForEvents(1));
    // SIGKILL cannot be handled, so the server gets no chance to send a Close frame or to end TLS
    // properly. What the client sees is the bare end of the stream.
    server_->process->signal(SIGKILL);
    ASSERT_TRUE(recorder->waitForEvents(2));
    const auto events = recorder->events();
    // An error without a close after it, unlike a broken frame or a handshake timeout, where the
    // connection closes itself as well.
    ASSERT_EQ(recorder->types(), (std::vector<int>{1, 4}));
    ASSERT_TRUE(events[1].error);
    EXPECT_EQ(events[1].error->domain, TovrinSocketStream::errorDomain);
    // Plain: the connection closed; TLS: it ended without a close notice, a failed read.
    EXPECT_TRUE(events[1].error->code == TovrinSocketStreamStatusConnectionClosedByRemoteHost ||
                events[1].error->code == TovrinSocketStreamStatusReadError)
        << events[1].error->text();
    EXPECT_FALSE(connection->isClosing()) << "the user decides";
    connection->closeWithoutNotify();
}

TEST_P(WebSocketServerTest, SendsTheHandshakeHeaders) {
    auto recorder = Recorder::make();
    URLRequest request = requestFor(url("/headers"));
    request.setValue("kept", "X-Custom");
    // Given in lower case to show that header names are matched without regard to case: the
    // handshake's own Upgrade value has to win over it, while the unrelated X-Custom passes
    // through.
    request.setValue("replaced", "upgrade");
    auto connection = TovrinWebSocketConnection::webSocketConnectionWithRequest(
        request, std::vector<std::string>{"a", "b"}, recorder->handler());
    ASSERT_TRUE(connection);
    connection->scheduleOnRunLoop(RunLoop::current());
    ASSERT_TRUE(recorder->waitForEvents(2));
    ASSERT_EQ(recorder->types(), (std::vector<int>{1, 2}));
    // At this path the server's first message is a JSON object of the request headers it received,
    // with the names in lower case.
    const Value headers = JSONSerialization::JSONObjectWithData(bytesFromString(recorder->messages()[0]));
    EXPECT_EQ(headers.objectForKey("host"), Value("127.0.0.1"));
    EXPECT_EQ(headers.objectForKey("upgrade"), Value("websocket"));
    EXPECT_EQ(headers.objectForKey("sec-websocket-version"), Value("13"));
    EXPECT_EQ(headers.objectForKey("sec-websocket-protocol"), Value("a, b"));
    // Ties the header to this connection's own key, the value from which the expected accept value
    // is derived.
    EXPECT_EQ(headers.objectForKey("sec-websocket-key"), Value(connection->wsKey()));
    EXPECT_EQ(headers.objectForKey("x-custom"), Value("kept"));
    // The server picks one of the two offered protocols, and its answer stays readable on the
    // connection after the handshake.
    EXPECT_EQ(connection->serverResponse().field("sec-websocket-protocol"), "b");
}

// Runs each TEST_P twice and names the variants, as in
// PlainAndTLS/WebSocketServerTest.JoinsFragmentedMessages/TLS.
INSTANTIATE_TEST_SUITE_P(PlainAndTLS, WebSocketServerTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "TLS" : "Plain"; });

// --- Creation ------------------------------------------------------------------------------------

TEST(TovrinWebSocketConnection, UsesTheSchemesDefaultPorts) {
    auto recorder = Recorder::make();
    struct Case {
        std::string url;
        bool tls;
        int port;
    };
    // Nothing is scheduled here, so the ports are examined without a server behind them. A port in
    // the URL wins over the scheme's default, as 47148 does over 443.
    for (const Case& c : std::vector<Case>{{"ws://127.0.0.1/a", false, 80},
                                           {"wss://localhost/a", true, 443},
                                           {"wss://127.0.0.1:47148/a", true, 47148}}) {
        SCOPED_TRACE(c.url);
        auto connection = TovrinWebSocketConnection::webSocketConnectionWithRequest(requestFor(c.url), recorder->handler());
        ASSERT_TRUE(connection);
        EXPECT_EQ(connection->useSSL(), c.tls);
        EXPECT_EQ(connection->port(), c.port);
    }
    // A request that cannot be used gives null at creation and not an error event later, so
    // callers have to check the result. "ws:relative" has a scheme but no host to connect to.
    EXPECT_FALSE(TovrinWebSocketConnection::webSocketConnectionWithRequest(URLRequest(), recorder->handler()));
    EXPECT_FALSE(TovrinWebSocketConnection::webSocketConnectionWithRequest(requestFor("ws:relative"), recorder->handler()));
    URLRequest injected = requestFor("ws://127.0.0.1:1/");
    // Written out as it stands, the line end inside the value would close the X-Bad line and make
    // "Evil: 1" a header of its own.
    injected.setValue("a\r\nEvil: 1", "X-Bad");
    EXPECT_FALSE(TovrinWebSocketConnection::webSocketConnectionWithRequest(injected, recorder->handler()))
        << "a header value with a line end is refused, not sent";
}

// --- Replies of a hand-made server ---------------------------------------------------------------

TEST(TovrinWebSocketConnection, DecodesFramesThatArriveWithTheHandshakeResponse) {
    // Everything goes out in one write, so a single read can hold the head and all three frames.
    // The bytes behind the blank line have to be passed on to the frame decoder, or these events
    // would be lost.
    RawServer server([](const std::string&, const std::string& accept) {
        return RawServer::switching(accept) + serverFrame(bytesFromString("one")) + serverFrame(bytesFromString("two")) +
               serverFrame(bytesFromString("p"), TovrinWebSocketOpcodePing);
    });
    auto recorder = Recorder::make();
    auto connection = connect(server.url("/"), recorder);
    ASSERT_TRUE(recorder->waitForEvents(4));
    EXPECT_EQ(recorder->types(), (std::vector<int>{1, 2, 2, 5}));
    EXPECT_EQ(recorder->messages(), (std::vector<std::string>{"one", "two"}));
}

// The response is read as it arrives: a head cut anywhere, and the frames right behind it in the
// read that ends it or the next.
TEST(TovrinWebSocketConnection, AHandshakeResponseInPiecesOpensAndItsFramesFollow) {
    // Used for its length alone. A real accept value also has 28 characters, so the offsets
    // computed from this head fit the one the server sends.
    const std::string head = RawServer::switching(std::string(28, 'a'));
    const std::size_t headEnd = head.size();
    // The cuts fall on delicate places: 12 is right after "HTTP/1.1 101", headEnd - 3 and headEnd
    // - 1 lie inside the closing line ends, and headEnd puts the frames in a write of their own.
    // The frame for "one" has 2 header and 3 payload bytes, so headEnd + 1 splits its header and
    // headEnd + 3 its payload.
    for (const std::vector<std::size_t>& cuts : std::vector<std::vector<std::size_t>>{
             {1, 12, 13, headEnd - 3, headEnd - 1}, {headEnd}, {headEnd - 2, headEnd + 1}, {headEnd + 3}}) {
        // The first cut differs in each set, so it is enough to tell which one failed.
        SCOPED_TRACE(cuts.front());
        // A new server for each set, since a RawServer accepts a single connection.
        RawServer server(
            [](const std::string&, const std::string& accept) {
                return RawServer::switching(accept) + serverFrame(bytesFromString("one")) + serverFrame(bytesFromString("two"));
            },
            cuts);
        auto recorder = Recorder::make();
        auto connection = connect(server.url("/"), recorder);
        ASSERT_TRUE(recorder->waitForEvents(3));
        EXPECT_EQ(recorder->types(), (std::vector<int>{1, 2, 2}));
        EXPECT_EQ(recorder->messages(), (std::vector<std::string>{"one", "two"}));
        EXPECT_EQ(connection->serverResponse().status(), 101);
        connection->closeWithoutNotify();
    }
}

// Refused: the caller can still read what the server said.
TEST(TovrinWebSocketConnection, AnAnswerOtherThan101ClosesWithItsStatusAndFieldsReadable) {
    // The accept value is correct, so the status alone has to cause the refusal.
    RawServer server([](const std::string&, const std::string& accept) {
        return "HTTP/1.1 403 Forbidden\r\nX-Reason: not paired\r\nSec-WebSocket-Accept: " + accept + "\r\nContent-Length: 4\r\n\r\nnope";
    });
    auto recorder = Recorder::make();
    auto connection = connect(server.url("/"), recorder);
    ASSERT_TRUE(recorder->waitForEvents(1));
    // A refused handshake is reported as a close with no error event; the reason has to be read
    // from serverResponse().
    EXPECT_EQ(recorder->types(), std::vector<int>{TovrinWebSocketEventTypeClose});
    EXPECT_EQ(connection->serverResponse().status(), 403);
    // Sent as X-Reason and asked for in lower case: the lookup ignores case.
    EXPECT_EQ(connection->serverResponse().field("x-reason"), "not paired");
}

// The head is held no longer than the one HTTP/1 reader holds any.
TEST(TovrinWebSocketConnection, AHandshakeHeadOverTheReadersCapCloses) {
    // Taken from the reader's defaults, so the test follows the limit if it changes. The padding
    // alone is as long as the cap, and the status line and the other fields push the head over it.
    const std::size_t cap = HTTPMessageReader::Options().maximumHeadLength;
    RawServer server([&](const std::string&, const std::string& accept) {
        return RawServer::switching(accept, "X-Pad: " + std::string(cap, 'p') + "\r\n");
    });
    auto recorder = Recorder::make();
    auto connection = connect(server.url("/"), recorder);
    ASSERT_TRUE(recorder->waitForEvents(1));
    EXPECT_EQ(recorder->types(), std::vector<int>{TovrinWebSocketEventTypeClose});
    EXPECT_EQ(connection->serverResponse().problem(), HTTPMessageReader::Problem::HeadTooLong);
}

TEST(TovrinWebSocketConnection, FramesWrittenBeforeTheHandshakeWaitForIt) {
    RawServer server([](const std::string&, const std::string& accept) { return RawServer::switching(accept); });
    auto recorder = Recorder::make();
    auto connection = connect(server.url("/"), recorder);
    const Bytes frame = encodedWebSocketPacketWithTextPayload("early", true);
    // Called before the loop has run since connecting, so the handshake cannot have been completed
    // through it yet and the frame has to be held back.
    connection->writeFrame(frame, nullptr);
    ASSERT_TRUE(recorder->waitForEvents(1));
    // The open event says nothing about the held frame, so the server's side is polled for it. The
    // masked frame has 2 header, 4 mask and 5 payload bytes, 11 in all.
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return server.receivedAfterResponse().size() >= frame.size(); }, 5));
    // The server reads on for 200 ms before it answers, so a frame sent too soon would be caught
    // here.
    EXPECT_EQ(server.sentEarly(), "") << "nothing may follow the request before the response";
    EXPECT_EQ(server.receivedAfterResponse(), stringFromBytes(frame));
}

TEST(TovrinWebSocketConnection, ChecksTheAcceptValueAndTheSubProtocol) {
    // `response` builds the whole answer from the correct accept value, and `protocols` is what
    // the client offers; nullopt offers none.
    struct Case {
        std::string name;
        std::function<std::string(const std::string& accept)> response;
        TovrinWebSocketConnection::Protocols protocols;
        bool opens;
    };
    // To open, an answer needs status 101 and the right accept value. If protocols were offered,
    // it must also name exactly one of them: "b" opens, while "a, b" or no protocol at all is
    // refused. With none offered, a protocol in the answer does not matter.
    const std::vector<Case> cases = {
        {"right accept", [](const std::string& a) { return RawServer::switching(a); }, std::nullopt, true},
        {"wrong accept", [](const std::string&) { return RawServer::switching("dGhlIHNhbXBsZSBub25jZQ=="); }, std::nullopt, false},
        {"no accept", [](const std::string&) { return std::string("HTTP/1.1 101 Switching Protocols\r\n\r\n"); }, std::nullopt, false},
        {"status 200 with the right accept",
         [](const std::string& a) { return "HTTP/1.1 200 OK\r\nSec-WebSocket-Accept: " + a + "\r\n\r\n"; }, std::nullopt, false},
        {"status 200 with every upgrade header",
         [](const std::string& a) {
             return "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + a + "\r\n\r\n";
         },
         std::nullopt, false},
        {"not HTTP", [](const std::string&) { return std::string("SSH-2.0-OpenSSH\r\n\r\n"); }, std::nullopt, false},
        {"offered protocol echoed",
         [](const std::string& a) { return RawServer::switching(a, "Sec-WebSocket-Protocol: b\r\n"); },
         std::vector<std::string>{"a", "b"}, true},
        {"both protocols echoed",
         [](const std::string& a) { return RawServer::switching(a, "Sec-WebSocket-Protocol: a, b\r\n"); },
         std::vector<std::string>{"a", "b"}, false},
        {"no protocol echoed", [](const std::string& a) { return RawServer::switching(a); }, std::vector<std::string>{"a", "b"},
         false},
        {"protocol not offered is ignored",
         [](const std::string& a) { return RawServer::switching(a, "Sec-WebSocket-Protocol: zz\r\n"); }, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server([&](const std::string&, const std::string& accept) { return c.response(accept); });
        auto recorder = Recorder::make();
        auto connection = connect(server.url("/"), recorder, c.protocols);
        ASSERT_TRUE(recorder->waitForEvents(1));
        // Comparing the whole list also shows that a refused handshake never reported an open
        // first.
        EXPECT_EQ(recorder->types(), std::vector<int>{c.opens ? TovrinWebSocketEventTypeOpen : TovrinWebSocketEventTypeClose});
        // A refusal puts the connection into closing by itself, before the test calls any close.
        EXPECT_EQ(connection->isClosing(), !c.opens);
        connection->closeWithoutNotify();
    }
}

TEST(TovrinWebSocketConnection, RefusesAnOversizedFrameAndABrokenFragmentSequence) {
    // `frames` follows the handshake response in the same write, and `messages` lists what must
    // still be delivered before the bad frame ends the connection.
    struct Case {
        std::string name;
        std::string frames;
        std::string domain;
        std::vector<std::string> messages;
    };
    // The oversized header announces a 64-bit length of 0x100000000, 4 GiB, with no payload behind
    // it, so it has to be refused from the header alone; its string length is explicit because the
    // bytes contain zeros. 0xC1 is a final text frame with a reserved bit set, and 0x83 uses the
    // unassigned opcode 3. A ping may carry 125 bytes, so 126 is the first length too long. 0xC0
    // 0xAF is an overlong form of "/". 0x03ED is 1005, a code that must not be sent in a frame.
    const std::vector<Case> cases = {
        {"oversized", serverFrame(bytesFromString("ok")) + std::string("\x82\x7F\x00\x00\x00\x01\x00\x00\x00\x00", 10),
         TovrinWebSocketFrame::errorDomain, {"ok"}},
        {"stray continuation", serverFrame(bytesFromString("ok")) + serverFrame(bytesFromString("more"), TovrinWebSocketOpcodeContinuation),
         TovrinWebSocketFrame::errorDomain, {"ok"}},
        {"new message inside a fragmented one",
         stringFromBytes(encodedWebSocketPacketWithPayload(bytesFromString("part"), TovrinWebSocketOpcodeText, false, false)) +
             serverFrame(bytesFromString("other")),
         TovrinWebSocketFrame::errorDomain, {}},
        // The rules a client enforces on what a server sends.
        {"masked frame", serverFrame(bytesFromString("ok")) + stringFromBytes(encodedWebSocketPacketWithTextPayload("masked", true)),
         TovrinWebSocketFrame::errorDomain, {"ok"}},
        {"reserved bit", serverFrame(bytesFromString("ok")) + std::string("\xC1\x01x", 3), TovrinWebSocketFrame::errorDomain, {"ok"}},
        {"unknown opcode", serverFrame(bytesFromString("ok")) + std::string("\x83\x01x", 3), TovrinWebSocketFrame::errorDomain, {"ok"}},
        {"long ping", serverFrame(bytesFromString("ok")) + serverFrame(Bytes(126, 'p'), TovrinWebSocketOpcodePing),
         TovrinWebSocketFrame::errorDomain, {"ok"}},
        {"text that is not UTF-8", serverFrame(bytesFromString("ok")) + serverFrame(Bytes{0xC0, 0xAF}), TovrinWebSocketFrame::errorDomain, {"ok"}},
        {"close code 1005", serverFrame(bytesFromString("ok")) + serverFrame(Bytes{0x03, 0xED}, TovrinWebSocketOpcodeClose),
         TovrinWebSocketFrame::errorDomain, {"ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server([&](const std::string&, const std::string& accept) { return RawServer::switching(accept) + c.frames; });
        auto recorder = Recorder::make();
        auto connection = connect(server.url("/"), recorder);
        // The open, the good messages, the error and the close. With "ok" that makes 4, with the
        // error at index 2 and the close at 3; the unfinished fragment delivers nothing and gives
        // 3.
        const std::size_t count = 3 + c.messages.size();
        ASSERT_TRUE(recorder->waitForEvents(count));
        const auto events = recorder->events();
        // Stops the test before the indexing below if an event is missing, and rules out events
        // after the close.
        ASSERT_EQ(events.size(), count);
        EXPECT_EQ(recorder->messages(), c.messages);
        EXPECT_EQ(events[count - 2].type, TovrinWebSocketEventTypeError);
        ASSERT_TRUE(events[count - 2].error);
        EXPECT_EQ(events[count - 2].error->domain, c.domain);
        EXPECT_EQ(events[count - 1].type, TovrinWebSocketEventTypeClose);
    }
}

TEST(TovrinWebSocketConnection, ClosingReportsOnceOrNotAtAll) {
    RawServer server([](const std::string&, const std::string& accept) { return RawServer::switching(accept); });
    auto recorder = Recorder::make();
    auto connection = connect(server.url("/"), recorder);
    ASSERT_TRUE(recorder->waitForEvents(1));
    connection->close();
    // Neither this call nor the one after it may add an event or take back the close already due.
    connection->close();
    connection->closeWithoutNotify();
    // The close comes on the handler's queue; then a while for a second one.
    recorder->waitForEvents(2);
    // Expected to time out, so its result is not checked; the list below tells whether a third
    // event came.
    recorder->waitForEvents(3, 0.5);
    EXPECT_EQ(recorder->types(), (std::vector<int>{1, 3}));

    // The reverse order: once the connection has been closed without notice, a later close() stays
    // silent too. It needs its own server because the first one has served its single connection.
    RawServer quiet([](const std::string&, const std::string& accept) { return RawServer::switching(accept); });
    auto silent = Recorder::make();
    auto other = connect(quiet.url("/"), silent);
    ASSERT_TRUE(silent->waitForEvents(1));
    other->closeWithoutNotify();
    other->close();
    silent->waitForEvents(2, 0.5);
    EXPECT_EQ(silent->types(), std::vector<int>{1});
}

TEST(TovrinWebSocketConnection, AnEmptyMessageGivesNoEvent) {
    // The empty message is a frame of two header bytes and no payload. The message after it shows
    // that the decoder went past it and kept its place in the stream.
    RawServer server([](const std::string&, const std::string& accept) {
        return RawServer::switching(accept) + serverFrame({}) + serverFrame(bytesFromString("after"));
    });
    auto recorder = Recorder::make();
    auto connection = connect(server.url("/"), recorder);
    ASSERT_TRUE(recorder->waitForEvents(2));
    EXPECT_EQ(recorder->types(), (std::vector<int>{1, 2}));
    EXPECT_EQ(recorder->messages(), std::vector<std::string>{"after"});
}

// --- Trust and limits -------------------------------------------------------------------------------

TEST(TovrinWebSocketConnection, AWssServerIsVerifiedByChainAndName) {
    std::string whyNot;
    const TestCertificates* certificates = LocalServers::certificates(&whyNot);
    if (!certificates) GTEST_SKIP() << whyNot;
    // Failing to start this first server means that the machine lacks something, so the test is
    // skipped. Once it has started, the second launch has no such excuse and its failure counts as
    // one.
    auto trusted = startWebSocketServer(true, &whyNot);
    if (!trusted) GTEST_SKIP() << whyNot;
    auto selfSigned = startWebSocketServer(true, &whyNot, certificates->selfSignedCertificate, certificates->selfSignedKey);
    ASSERT_TRUE(selfSigned) << whyNot;
    struct Case {
        std::string url;
        bool trustTestCA;
        bool opens;
    };
    const std::string trustedPort = std::to_string(trusted->port);
    // The failing cases differ from the passing ones in one respect: the trust setting for the
    // third, the server's certificate for the last two.
    const std::vector<Case> cases = {
        {"wss://localhost:" + trustedPort + "/echo", true, true},
        {"wss://127.0.0.1:" + trustedPort + "/echo", true, true},
        {"wss://localhost:" + trustedPort + "/echo", false, false},  // the system's roots do not know the test CA
        {"wss://localhost:" + std::to_string(selfSigned->port) + "/echo", true, false},
        {"wss://127.0.0.1:" + std::to_string(selfSigned->port) + "/echo", true, false},  // loopback earns no trust
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The setting is static and shared by all connections, so it is set again before each
        // connection is created.
        URLConnection::setTrustedCertificatesFile(c.trustTestCA ? certificates->caCertificate : "");
        auto recorder = Recorder::make();
        auto connection = connect(c.url, recorder);
        ASSERT_TRUE(recorder->waitForEvents(1));
        const auto events = recorder->events();
        if (c.opens) {
            EXPECT_EQ(events[0].type, TovrinWebSocketEventTypeOpen);
        } else {
            // A failed verification is reported as an error with no open before it, so no frame
            // can be exchanged with a server that was not accepted.
            EXPECT_EQ(events[0].type, TovrinWebSocketEventTypeError);
            ASSERT_TRUE(events[0].error);
            EXPECT_EQ(events[0].error->domain, TovrinSocketStream::errorDomain);
            EXPECT_EQ(events[0].error->code, TovrinSocketStreamStatusSSLConnectionError);
        }
        connection->closeWithoutNotify();
    }
    // Set back so that the test CA does not stay trusted in the tests that follow.
    URLConnection::setTrustedCertificatesFile("");
}

namespace {

// Accepts one connection and, unless told to stay silent, answers its handshake; then runs `then`
// with the descriptor on its own thread until the test ends. It never reads after the handshake.
class ScriptedServer {
public:
    // A null `then` is allowed. Otherwise it has to watch `stop` and return once that is set,
    // because the destructor waits for the thread that runs it.
    ScriptedServer(bool answer, std::function<void(int fd, const std::atomic<bool>& stop)> then)
        : answer_(answer), then_(std::move(then)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
    }
    std::string url(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(listener_.port()) + path; }

private:
    void serve() {
        const int peer = listener_.accept(10);
        if (peer < 0) return;
        std::string received;
        char buffer[4096];
        while (!stop_ && received.find("\r\n\r\n") == std::string::npos) {
            pollfd entry{peer, POLLIN, 0};
            // The short timeout makes the loop look at stop_ regularly, so a client that sends no
            // complete head cannot hold up the destructor.
            if (poll(&entry, 1, 50) != 1) continue;
            const ssize_t n = ::read(peer, buffer, sizeof buffer);
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        if (answer_) {
            const std::size_t at = received.find("Sec-WebSocket-Key: ");
            const std::string key = at == std::string::npos ? "" : received.substr(at + 19, received.find("\r\n", at) - at - 19);
            const std::string response = RawServer::switching(RawServer::acceptFor(key));
            if (::write(peer, response.data(), response.size()) != static_cast<ssize_t>(response.size())) stop_ = true;
        }
        // Afterwards the socket stays open and unread until the test ends. Closing it earlier
        // would give the client an end of stream, where these tests need a peer that is present
        // but idle.
        if (then_) then_(peer, stop_);
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::close(peer);
    }

    const bool answer_;
    std::function<void(int, const std::atomic<bool>&)> then_;
    LoopbackListener listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

TEST(TovrinWebSocketConnection, AServerThatNeverAnswersTheHandshakeTimesOut) {
    // Takes the request and keeps the connection open without a word, so nothing but the client's
    // own timeout can end the wait.
    ScriptedServer server(false, nullptr);
    auto recorder = Recorder::make();
    auto connection = TovrinWebSocketConnection::webSocketConnectionWithRequest(requestFor(server.url("/")), recorder->handler());
    ASSERT_TRUE(connection);
    connection->setHandshakeTimeout(0.3);
    connection->scheduleOnRunLoop(RunLoop::current());
    // An error that names the reason and then a close, with no open before them. The error's
    // domain is the connection's own and not the stream's, since the socket itself did not fail.
    ASSERT_TRUE(recorder->waitForEvents(2));
    const auto events = recorder->events();
    EXPECT_EQ(events[0].type, TovrinWebSocketEventTypeError);
    ASSERT_TRUE(events[0].error);
    EXPECT_EQ(events[0].error->domain, TovrinWebSocketConnection::errorDomain);
    EXPECT_EQ(events[0].error->code, TovrinWebSocketConnection::ErrorCodeHandshakeTimedOut);
    EXPECT_EQ(events[1].type, TovrinWebSocketEventTypeClose);
    EXPECT_TRUE(connection->isClosing());
}

TEST(TovrinWebSocketConnection, APeerThatNeverReadsFillsThePendingBytesUpToTheLimit) {
    ScriptedServer server(true, nullptr);
    auto recorder = Recorder::make();
    auto connection = TovrinWebSocketConnection::webSocketConnectionWithRequest(requestFor(server.url("/")), recorder->handler());
    ASSERT_TRUE(connection);
    // 1 MiB. Set before scheduling, so that it holds from the first frame on.
    connection->setMaximumPendingWriteLength(1 << 20);
    connection->scheduleOnRunLoop(RunLoop::current());
    ASSERT_TRUE(recorder->waitForEvents(1));
    ASSERT_EQ(recorder->types(), std::vector<int>{TovrinWebSocketEventTypeOpen});

    // The payload is 65536 bytes, one more than a 16-bit length can express, so the header takes 2
    // + 8 + 4 = 14 bytes and the frame 65550. Fifteen of them are 983250 bytes and fit under
    // 1048576; sixteen would not.
    const Bytes frame = encodedWebSocketPacketWithPayload(Bytes(64 * 1024, 'x'), TovrinWebSocketOpcodeBinary, true, true);
    std::size_t largestPending = 0;
    // The kernel's buffers take some megabytes first; then the frames wait, up to the limit.
    for (int i = 0; i < 2000 && !connection->isClosing(); ++i) {
        connection->writeFrame(frame, nullptr);
        // Gives the connection time to hand waiting bytes to the kernel, so that the limit is
        // reached because the peer does not read and not merely because the loop never ran.
        RunLoop::current()->runForInterval(0.001);
        largestPending = std::max(largestPending, connection->pendingWriteLength());
    }
    EXPECT_TRUE(connection->isClosing());
    EXPECT_GT(largestPending, 0u) << "an event stream can see its peer falling behind";
    // The frame that breaks the limit must not show in the pending length either.
    EXPECT_LE(largestPending, std::size_t(1) << 20);
    ASSERT_TRUE(recorder->waitForEvents(3));
    const auto events = recorder->events();
    EXPECT_EQ(events[1].type, TovrinWebSocketEventTypeError);
    ASSERT_TRUE(events[1].error);
    // The connection gives up by itself: an error with this code, then the close.
    EXPECT_EQ(events[1].error->code, TovrinWebSocketConnection::ErrorCodeWriteBufferFull);
    EXPECT_EQ(events[2].type, TovrinWebSocketEventTypeClose);
}

TEST(TovrinWebSocketConnection, ReadingWaitsForAHandlerThatFallsBehind) {
    constexpr std::size_t kMessages = 512;
    // 512 messages of 64 KiB make 32 MiB, meant to be far more than the socket buffers and the
    // event queue take in together.
    constexpr std::size_t kMessageLength = 64 * 1024;
    // Counts complete frames handed to the kernel. It is declared before the server, whose thread
    // uses it by reference, so it outlives that thread.
    std::atomic<std::size_t> sent{0};
    ScriptedServer server(true, [&](int fd, const std::atomic<bool>& stop) {
        // With a blocking socket, send() would hang once the buffers are full, and the thread
        // could not see `stop` when the test ends.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        const std::string frame = serverFrame(Bytes(kMessageLength, 'm'), TovrinWebSocketOpcodeBinary);
        std::size_t offset = 0;
        while (!stop && sent < kMessages) {
            // May take just part of the frame, so `offset` remembers where to go on; a frame
            // counts as sent when its last byte is accepted. MSG_NOSIGNAL turns a closed peer into
            // an error return where SIGPIPE would end the process.
            const ssize_t n = ::send(fd, frame.data() + offset, frame.size() - offset, MSG_NOSIGNAL);
            if (n > 0) {
                offset += static_cast<std::size_t>(n);
                if (offset == frame.size()) {
                    offset = 0;
                    ++sent;
                }
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    std::atomic<bool> release{false};
    std::atomic<std::size_t> messages{0};
    // Counts instead of recording: 32 MiB of events copied at every check would starve the loop.
    auto handler = [&](const std::shared_ptr<TovrinWebSocketConnection>&, int type, const std::optional<Bytes>& data,
                       const std::optional<Error>&) {
        // The open passes straight through, so the handler gets stuck on a message and not before
        // the stream has begun.
        if (type != TovrinWebSocketEventTypeMessage) return;
        // The handler is stuck on its first message until the test lets it go.
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Counts messages of full length only, so a cut or merged one would keep the total below
        // 512.
        if (data && data->size() == kMessageLength) ++messages;
    };
    auto connection = TovrinWebSocketConnection::webSocketConnectionWithRequest(requestFor(server.url("/")), handler);
    ASSERT_TRUE(connection);
    // Equal to the payload of four messages, so the connection has to stop reading early on.
    connection->setMaximumQueuedEventLength(256 * 1024);
    connection->scheduleOnRunLoop(RunLoop::current());
    RunLoop::current()->runForInterval(1.0);
    // Held back by TCP: far from all 32 MiB went out while the handler was stuck.
    EXPECT_LT(sent.load(), kMessages / 2);
    // Letting the handler go has to start the reading again. Waiting for all 512 messages shows
    // that they were delayed and not dropped.
    release = true;
    EXPECT_TRUE(RunLoop::current()->runUntil([&] { return messages == kMessages; }, 30)) << messages << " of " << kMessages;
    connection->closeWithoutNotify();
}

// --- The sync event stream -----------------------------------------------------------------------

TEST(TovrinSyncWebSocketConnection, AcceptsOnlyEventStreamVersionOne) {
    struct Case {
        std::string header;
        bool opens;
    };
    // The major number decides: 1, 1.5 and 1.9.3 open, while 2.0, a major that is not a number and
    // a missing header are refused.
    for (const Case& c : std::vector<Case>{{"X-Tovrin-SyncEventStream-Version: 1\r\n", true},
                                           {"X-Tovrin-SyncEventStream-Version: 1.5\r\n", true},
                                           {"X-Tovrin-SyncEventStream-Version: 1.9.3\r\n", true},
                                           {"X-Tovrin-SyncEventStream-Version: 2.0\r\n", false},
                                           {"X-Tovrin-SyncEventStream-Version: x.1\r\n", false},
                                           {"", false}}) {
        SCOPED_TRACE(c.header);
        RawServer server([&](const std::string&, const std::string& accept) { return RawServer::switching(accept, c.header); });
        auto recorder = Recorder::make();
        auto connection = TovrinSyncWebSocketConnection::syncWebSocketConnectionWithRequest(requestFor(server.url("/sync")),
                                                                                           std::nullopt, recorder->handler());
        ASSERT_TRUE(connection);
        connection->scheduleOnRunLoop(RunLoop::current());
        ASSERT_TRUE(recorder->waitForEvents(1));
        EXPECT_EQ(recorder->types(), std::vector<int>{c.opens ? TovrinWebSocketEventTypeOpen : TovrinWebSocketEventTypeClose});
        // The client names its own version, 1.5, in the request. The line ends in the search make
        // it match the complete header line, so a longer value such as 1.50 would not pass.
        EXPECT_NE(server.request().find("\r\nX-Tovrin-SyncEventStream-Version: 1.5\r\n"), std::string::npos);
        EXPECT_NE(server.request().find("\r\nX-Tovrin-SyncEventStream-UserAgent: "), std::string::npos);
        // The version the server sent stays readable after a refusal too, even for "x.1", so a
        // caller can tell why it failed.
        if (!c.header.empty()) {
            EXPECT_TRUE(connection->serverEventStreamVersion());
        }
        connection->closeWithoutNotify();
    }
}

TEST(TovrinSyncWebSocketConnection, AWssHubIsPinnedToTheStoredCertificate) {
    std::string whyNot;
    const TestCertificates* certificates = LocalServers::certificates(&whyNot);
    if (!certificates) GTEST_SKIP() << whyNot;
    // The hub's certificate is self-signed, so checking the chain would refuse it; a stored copy
    // is what can make it acceptable.
    auto hub = startWebSocketServer(true, &whyNot, certificates->selfSignedCertificate, certificates->selfSignedKey);
    if (!hub) GTEST_SKIP() << whyNot;
    // Gives an empty string if the file cannot be read.
    const auto pemOf = [](const std::string& path) {
        const auto bytes = AtomicFile::read(path);
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    };
    struct Case {
        const char* name;
        std::string stored;
        bool tlsSucceeds;
    };
    // The second case stores a certificate that is valid under the test CA but is not the one the
    // hub presents, so a match with the stored certificate is what counts.
    const std::vector<Case> cases = {
        {"the hub's own certificate", pemOf(certificates->selfSignedCertificate), true},
        {"another certificate", pemOf(certificates->serverCertificate), false},
        {"none stored: chain and name are checked", "", false},
    };
    FakeURLConnectionHost host;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty text becomes nullopt, so that the host reports no certificate at all instead of
        // an empty one.
        host.certificate = c.stored.empty() ? std::nullopt : std::optional<std::string>(c.stored);
        auto recorder = Recorder::make();
        auto connection = TovrinSyncWebSocketConnection::syncWebSocketConnectionWithRequest(
            requestFor("wss://127.0.0.1:" + std::to_string(hub->port) + "/sync"), std::nullopt, recorder->handler());
        ASSERT_TRUE(connection);
        connection->scheduleOnRunLoop(RunLoop::current());
        ASSERT_TRUE(recorder->waitForEvents(1));
        const auto events = recorder->events();
        if (c.tlsSucceeds) {
            // The test server names no event-stream version: past TLS, the handshake is refused.
            EXPECT_EQ(events[0].type, TovrinWebSocketEventTypeClose);
        } else {
            EXPECT_EQ(events[0].type, TovrinWebSocketEventTypeError);
            ASSERT_TRUE(events[0].error);
            // Both failing cases end as the same TLS error of the stream, whether the stored
            // certificate differs or there is none to compare with.
            EXPECT_EQ(events[0].error->code, TovrinSocketStreamStatusSSLConnectionError);
        }
        connection->closeWithoutNotify();
    }
}
