// The receive side of command controllers against peers on loopback: HTTP responses (a scripted
// device, nginx, lighttpd with Digest), gateway acknowledgements, authentication replies, WebSocket
// frames (the npm ws server), what handsets are told (event 5), and bad replies.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FakeDevices.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/WebServiceEvents.h"
#include "devices/CommandController.h"
#include "devices/MediaServerAccount.h"
#include "foundation/DataHelpers.h"
#include "net/TovrinWebSocketFrame.h"
#include "platform/Compression.h"
#include "platform/RunLoop.h"
#include "support/ConfigurationFixtures.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/TLSFixtures.h"
#include "support/TestFiles.h"

namespace {


// Counts matches that do not overlap, since each search resumes behind the last match: "aa" is
// found twice in "aaaa". The part must not be empty, because the position would then stay where it
// is and the loop would not end.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
    return found;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A code of an HTTP device: the method and target, then header lines.
std::string request(const std::string& path, const std::string& extraLines = "") {
    // The line feed is added only when header lines follow, so a plain path gives "GET /a" and the
    // event stream's request gives "GET /events", a line feed and its headers.
    return "GET " + path + (extraLines.empty() ? "" : "\n" + extraLines);
}

// How many requests for `path` the device received.
std::size_t requests(const FakeDevice& device, const std::string& path) {
    // The version and line end belong to the pattern, so a request for a longer path that starts
    // with the same characters is not counted, and neither is a request line that has only partly
    // arrived.
    return occurrences(device.received(), "GET " + path + " HTTP/1.1\r\n");
}

// Base of the tests here: it shortens the controllers' time-outs, loads the code sets the records
// refer to, and collects two streams of results. What the delegate hears ends up in
// delegate.events, what handsets are told in published. A test usually compares both, because some
// replies belong in the first but not in the second.
class ReceivingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The defaults are changed before a test creates its controllers. The spacing of 0.05 s
        // between connections matters most: many tests wait for a second command that goes out on
        // a new connection, inside the time runUntil allows.
        CommandControllerTimings timings;
        timings.connectTimeoutAddress = 1.0;
        timings.connectTimeoutHost = 1.0;
        timings.idleTimeout = 5.0;
        timings.reconnectSpacing = 0.05;
        CommandController::defaultTimings() = timings;
        const Dictionary lineCodes = Dictionary::make({{"POWER", "PWR"}, {"MUTE", "MU"}, {".PAIR STATUS", "PAIR"}});
        ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(Value(Array::make({
            Value(ipCodeSet("LINE-CS", lineCodes)),
            Value(ipCodeSet("AUTH-CS", Dictionary::make({{"POWER", "PWR"}, {".AUTH 1 STATUS", "A1"}, {".AUTH 2 STATUS", "A2"}}))),
            Value(ipCodeSet("IR-CS", Dictionary::make({{"POWER", "IRPWR"}, {"MUTE", "IRMUTE"}}))),
        }))));
        // The handler captures the fixture, so it must be removed before the fixture is destroyed;
        // TearDown does that first. Events of other types are dropped here, which lets tests
        // compare the size of published with an exact number.
        WebServiceEvents::setHandler([this](std::span<const TovrinEvent> events) {
            for (const TovrinEvent& event : events)
                if (event.type == 5) published.push_back(event.params);
        });
    }
    // The order matters: the event handler goes before the controllers are closed, so nothing that
    // closing sets off is added to published. The defaults are restored at the end because they
    // are shared with the tests of other fixtures.
    void TearDown() override {
        WebServiceEvents::setHandler(nullptr);
        TovrinApplication::shared().closeAllControllers();
        runFor(0.01);
        CommandController::defaultTimings() = CommandControllerTimings();
    }

    static Dictionary device(const char* method, std::int64_t port, const char* codeSetUUID = "LINE-CS") {
        return Dictionary::make({{"uuid", "DEV-1"}, {"method", method}, {"address", "127.0.0.1"}, {"port", port}, {"codesetuuid", codeSetUUID}});
    }

    CommandController::SendResult sendRaw(CommandController& controller, const Dictionary& record, const Value& command,
                                          const std::string& name, const std::optional<Dictionary>& params = std::nullopt) {
        return controller.sendRawCommand(command, Value(), Value(), name, record, {}, params);
    }

    // A controller for an HTTP device that has asked it for an event stream.
    std::shared_ptr<CommandController> startEventStream(FakeDevice& fake) {
        // Returns once the device has the request, so the caller can answer straight away. The
        // checks in these helpers are EXPECT rather than ASSERT because a fatal assertion returns
        // without a value and cannot be used in a function that returns one.
        const Dictionary record = device("http", fake.port());
        auto controller = CommandController::initWithDevice(record, &delegate);
        sendRaw(*controller, record, Value(request("/events", "Accept: text/event-stream\nConnection: keep-alive")), "EVENTS");
        EXPECT_TRUE(runUntil([&] { return requests(fake, "/events") == 1; }));
        return controller;
    }

    // A controller for an HTTP device that has written A, with B queued behind it.
    std::shared_ptr<CommandController> startTwoRequests(FakeDevice& fake, const char* method = "http") {
        // A and B are queued together, but only A is awaited. B is the probe for what a reply to A
        // does to the queue: it is written next, reported unsent as did:B:0, or left alone.
        // Neither request asks for keep-alive.
        const Dictionary record = device(method, fake.port());
        auto controller = CommandController::initWithDevice(record, &delegate);
        sendRaw(*controller, record, Value(request("/a")), "A");
        sendRaw(*controller, record, Value(request("/b")), "B");
        EXPECT_TRUE(runUntil([&] { return requests(fake, "/a") == 1; }));
        return controller;
    }

    // Keeps the deliveries, which read "received:", the command's name, a colon and the body, in
    // the order they came. Reports such as "did:" and "failed:" are left out, so a test can state
    // the full list of deliveries whatever else happened.
    std::vector<std::string> received() const {
        std::vector<std::string> found;
        for (const std::string& event : delegate.events) {
            if (event.rfind("received:", 0) == 0) found.push_back(event);
        }
        return found;
    }

    RecordingDelegate delegate;
    std::vector<Dictionary> published;
};

// --- HTTP responses from a scripted device ---------------------------------------------------------

struct ReplyCase {
    const char* name;
    std::vector<std::string> pieces;  // sent with a pause between them: separate arrivals
    bool deviceCloses;
    // An empty list means that the reply ends the command but hands nothing to the delegate. That
    // differs from "received:A:", which is a delivery with an empty body.
    std::vector<std::string> delivered;
};

TEST_F(ReceivingTest, HTTPResponsesAreFramedByLengthChunksOrCloseAndMoveTheQueueOnce) {
    // The packed body is sent without a Content-Encoding header, so the delivered plain text shows
    // that the controller recognises gzip by the bytes themselves.
    const std::string packed = stringFromBytes(*gzipCompress(bytesFromString("inflated text")));
    // The chunked case is cut at awkward places: the chunk of 5 arrives as "hel" and "lo", and the
    // size line "3" is split between its carriage return and line feed. Joined, 5 and 3 bytes give
    // "helloabc". The table also fixes what is delivered: a 204 gives an empty body, a 200 of
    // length zero nothing, an error status nothing, and a reply without a length its head as well.
    const ReplyCase cases[] = {
        {"length over two arrivals", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n1234", "567890"}, false, {"received:A:1234567890"}},
        {"length zero", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, false, {}},
        {"chunks with an extension",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=x\r\nhel", "lo\r\n3\r", "\nabc\r\n0\r\n\r\n"}, false,
         {"received:A:helloabc"}},
        {"no length: the body ends with the connection", {"HTTP/1.1 200 OK\r\nServer: t\r\n\r\nuntil", " close"}, true,
         {"received:A:HTTP/1.1 200 OK\r\nServer: t\r\n\r\nuntil close"}},
        {"gzip not announced", {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(packed.size()) + "\r\n\r\n" + packed}, false,
         {"received:A:inflated text"}},
        {"no content", {"HTTP/1.1 204 No Content\r\n\r\n"}, false, {"received:A:"}},
        {"error status with a body", {"HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nnope"}, false, {}},
    };
    for (const ReplyCase& test : cases) {
        SCOPED_TRACE(test.name);
        delegate.events.clear();
        published.clear();
        FakeDevice fake;
        auto controller = startTwoRequests(fake);
        // The loop runs after each piece so that the controller reads it before the next is sent.
        // Without the pause two pieces could arrive in one read, and the cases about split replies
        // would test nothing.
        for (const std::string& piece : test.pieces) {
            fake.send(piece);
            runFor(0.03);
        }
        // For a reply without length or chunks the end of the connection is the only sign that the
        // body is complete. In the other cases the device keeps its side open, so the reply itself
        // must end the command.
        if (test.deviceCloses) fake.closeAll();
        // The queue moves once: B is written (on a new connection), never dropped unsent.
        ASSERT_TRUE(runUntil([&] { return requests(fake, "/b") == 1; }));
        EXPECT_EQ(received(), test.delivered);
        // Each delivery is matched by one event to the handsets, and a reply that delivers nothing
        // publishes nothing. B has not been answered yet at this point, so both counts concern A
        // alone.
        EXPECT_EQ(published.size(), test.delivered.size());
        fake.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        ASSERT_TRUE(runUntil([&] { return !controller->isBusy(); }));
        EXPECT_EQ(delegate.events.back(), "received:B:ok");
        // Neither command may be reported unsent. A queue that moved twice for one reply would
        // drop B, and that would show here as did:B:0.
        EXPECT_EQ(delegate.count("did:A:0") + delegate.count("did:B:0"), 0);
        controller->detach();
    }
}

TEST_F(ReceivingTest, ABodyArrivingInPiecesIsDeliveredOnceWithoutTheHead) {
    LogCapture log;
    FakeDevice fake;
    const Dictionary record = device("http", fake.port());
    auto controller = CommandController::initWithDevice(record, &delegate);
    sendRaw(*controller, record, Value(request("/a")), "A");
    ASSERT_TRUE(runUntil([&] { return fake.accepted() == 1 && !fake.received().empty(); }));
    fake.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n1234");
    runFor(0.05);
    // Four of the ten announced bytes are in. Nothing may be delivered yet, because a delegate
    // that got "1234" now would hear of the same reply a second time when the rest arrives.
    EXPECT_TRUE(received().empty());
    fake.send("567890");
    ASSERT_TRUE(runUntil([&] { return !controller->isBusy(); }));
    EXPECT_EQ(received(), std::vector<std::string>{"received:A:1234567890"});
    // The log line gives body bytes received and expected, without the head: "1234" counts as 4 of
    // 10. Finding it once shows that the partial body was noticed in a single read and not
    // examined again while nothing new came.
    EXPECT_EQ(occurrences(log.text(), "cc: http: pending data 4/10"), 1u);
}

TEST_F(ReceivingTest, AChunkedBodyTricklingInIsDeliveredOnceWhenItsLastChunkArrives) {
    FakeDevice fake;
    const Dictionary record = device("http", fake.port());
    auto controller = CommandController::initWithDevice(record, &delegate);
    sendRaw(*controller, record, Value(request("/a")), "A");
    ASSERT_TRUE(runUntil([&] { return !fake.received().empty(); }));
    const std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n";
    // Pieces of three bytes cut through the head, the size lines, the data and the line ends
    // alike, so the reader has to keep its place between reads wherever it stops. The chunks of 4
    // and 2 bytes must still come out as one "abcdef".
    for (std::size_t at = 0; at < reply.size(); at += 3) {
        fake.send(reply.substr(at, 3));
        runFor(0.005);
    }
    ASSERT_TRUE(runUntil([&] { return !controller->isBusy(); }));
    EXPECT_EQ(received(), std::vector<std::string>{"received:A:abcdef"});
}

TEST_F(ReceivingTest, ChunkedRepliesOnAKeptAliveConnectionEachCompleteOnce) {
    FakeDevice fake;
    int answered = 0;
    // Each request gets a body with its own number: the chunk of 3 bytes is "r", the count and
    // "x", which fits as long as the count has one digit. The numbers tie each reply to its
    // command, so a reply credited to the wrong entry would show. Text without a request line gets
    // no answer.
    fake.reply = [&answered](const std::string& text) {
        if (text.find(" HTTP/1.1\r\n") == std::string::npos) return std::string();
        return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nr") + std::to_string(++answered) +
               "x\r\n0\r\n\r\n";
    };
    const Dictionary record = device("http", fake.port());
    auto controller = CommandController::initWithDevice(record, &delegate);
    // The keep-alive header is what lets the three requests share a connection. On a shared
    // connection nothing but the zero chunk separates the replies, so one byte too many or too few
    // taken for A would spoil B.
    for (const char* name : {"A", "B", "C"}) sendRaw(*controller, record, Value(request("/" + std::string(name), "Connection: keep-alive")), name);
    ASSERT_TRUE(runUntil([&] { return !controller->isBusy(); }));
    EXPECT_EQ(received(), (std::vector<std::string>{"received:A:r1x", "received:B:r2x", "received:C:r3x"}));
    EXPECT_EQ(fake.accepted(), 1);  // one connection for all three
    EXPECT_EQ(delegate.count("did:A:1") + delegate.count("did:B:1") + delegate.count("did:C:1"), 3);
    // The last reply leaves the connection open as well: the command ends with its zero chunk and
    // does not need a close to finish.
    EXPECT_TRUE(controller->isOpen());
}

TEST_F(ReceivingTest, ErrorStatusesAreReportedAndActedOn) {
    struct Case {
        const char* name;
        const char* method;
        std::string reply;
        std::vector<std::string> events;  // the reports about A, in order
        bool secondCommandSent;           // false: the queue was flushed
        std::int64_t altPort;
    };
    // The statuses differ in what happens to B. After 403 it is reported unsent, and that report
    // comes before the failure itself; after 503 and 302 it is still sent. The 404 on the DACP
    // device makes no report: the controller takes 49152 as its other port, and B is not written
    // to the first device.
    const Case cases[] = {
        {"forbidden flushes the queue", "http", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", {"did:B:0", "failed:403"}, false, 0},
        {"unavailable", "http", "HTTP/1.1 503 Busy\r\nContent-Length: 3\r\n\r\nbsy", {"failed:503"}, true, 0},
        {"found: reported, not followed", "http", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:9/x\r\nContent-Length: 0\r\n\r\n",
         {"redirect:A:http://127.0.0.1:9/x", "failed:302"}, true, 0},
        {"missing on a DACP device without a session moves to its other port", "dacp",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", {}, false, 49152},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        delegate.events.clear();
        FakeDevice fake;
        auto controller = startTwoRequests(fake, test.method);
        fake.send(test.reply);
        // A fixed wait instead of a condition, because some cases expect that something does not
        // happen: no request for B, or no report at all. A wait for a condition could return
        // before an unwanted report had its chance to appear.
        runFor(0.1);
        std::vector<std::string> reports;
        for (const std::string& event : delegate.events) {
            // Only reports about the outcome are kept, in order. The will: and did:A events of
            // ordinary writing would otherwise have to be listed in each case.
            if (event.rfind("failed:", 0) == 0 || event.rfind("redirect:", 0) == 0 || event.rfind("did:B:0", 0) == 0) reports.push_back(event);
        }
        EXPECT_EQ(reports, test.events);
        // The 503 carries a body of three bytes. It has to be read to find the end of the reply,
        // yet it is not handed on as if it were an answer to A.
        EXPECT_TRUE(received().empty());
        EXPECT_EQ(controller->altPort(), test.altPort);
        if (test.secondCommandSent) {
            EXPECT_TRUE(runUntil([&] { return requests(fake, "/b") == 1; }));
        } else {
            EXPECT_EQ(requests(fake, "/b"), 0u);
        }
        controller->detach();
    }
}

TEST_F(ReceivingTest, AnEventStreamDeliversEachBlockOnceItsBlankLineArrives) {
    FakeDevice fake;
    auto controller = startEventStream(fake);
    EXPECT_TRUE(controller->eventStream());
    fake.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: one\n\n");
    ASSERT_TRUE(runUntil([&] { return received().size() == 1; }));
    // The first delivery holds the head as well.
    EXPECT_EQ(received()[0], "received:EVENTS:HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: one\n\n");
    // The block is cut in the middle of a word. It must be held back until its blank line arrives,
    // and the count still being 1 after the wait shows that the piece was neither delivered nor
    // lost.
    fake.send("data: tw");
    runFor(0.05);
    EXPECT_EQ(received().size(), 1u);
    fake.send("o\n\n");
    ASSERT_TRUE(runUntil([&] { return received().size() == 2; }));
    EXPECT_EQ(received()[1], "received:EVENTS:data: two\n\n");
    // An event stream has no end of its own, so a delivered block does not finish the link as a
    // complete reply to an ordinary request would.
    EXPECT_TRUE(controller->isOpen());
}

// A stream sent in chunks is read by its chunks: each delivery is whole blocks of the stream, never
// a chunk-size line, and a block cut between chunks waits for its end.
TEST_F(ReceivingTest, AChunkedEventStreamDeliversWholeBlocksWithoutItsChunkLines) {
    FakeDevice fake;
    auto controller = startEventStream(fake);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    fake.send(head);
    ASSERT_TRUE(runUntil([&] { return received().size() == 1; }));
    // The size d is 13: "data: one" has 9 bytes, the two line feeds make 11, and "da" starts the
    // next block. Only the 11 bytes up to the blank line may be delivered; the two left over must
    // wait for the next chunk.
    fake.send("d\r\ndata: one\n\nda\r\n");
    ASSERT_TRUE(runUntil([&] { return received().size() == 2; }));
    // The size 9 covers "ta: two" and two line feeds. Joined with the "da" kept from the previous
    // chunk it makes "data: two", so the block arrives whole although its first word was split
    // across chunks.
    fake.send("9\r\nta: two\n\n\r\n");
    ASSERT_TRUE(runUntil([&] { return received().size() == 3; }));
    EXPECT_EQ(received(), (std::vector<std::string>{"received:EVENTS:" + head, "received:EVENTS:data: one\n\n", "received:EVENTS:data: two\n\n"}));
    EXPECT_TRUE(controller->isOpen());
}

// The stream belongs to the link, not to the entry that opened it: an entry written on the link
// after it does not make the stream's next blocks read as a response head.
TEST_F(ReceivingTest, AnEventStreamGoesOnAfterTheNextEntryIsWritten) {
    FakeDevice fake;
    auto controller = startEventStream(fake);
    fake.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: one\n\n");
    ASSERT_TRUE(runUntil([&] { return received().size() == 1; }));
    // The record is built anew with the same values; the command goes out on the link that already
    // carries the stream, as the single accepted connection checked below confirms.
    sendRaw(*controller, device("http", fake.port()), Value(request("/b")), "B");
    ASSERT_TRUE(runUntil([&] { return requests(fake, "/b") == 1; }));
    fake.send("data: two\n\n");
    ASSERT_TRUE(runUntil([&] { return received().size() == 2; }));
    // "received:" is nine characters long, so the search for a colon from position 9 finds the one
    // after the command's name. What follows is the payload, whether the block was credited to
    // EVENTS or to B; the test leaves that open.
    EXPECT_EQ(received()[1].substr(received()[1].find(':', 9) + 1), "data: two\n\n");
    // Code 20 is what a reply that cannot be read as an HTTP head gives in the table of bad
    // replies. It would appear here if "data: two" were taken for the start of B's response.
    EXPECT_EQ(delegate.count("connectfailed:20"), 0);
    EXPECT_EQ(fake.accepted(), 1);
}

// --- Bad replies --------------------------------------------------------------------------------------

struct BadReplyCase {
    const char* name;
    std::string reply;
    std::int64_t code;
};

TEST_F(ReceivingTest, BadRepliesFailTheCommandCloseTheConnectionAndTheControllerGoesOn) {
    // The code tells at which stage reading stopped: 20 for a head that cannot be read, 21 for a
    // head that grows too long, 23 for a body over the limit, 24 for a chunk size that is missing
    // or too large. The announced sizes are refused from the number alone; the device sends no
    // body for them.
    const BadReplyCase cases[] = {
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", 20},
        {"unreadable status", "HTTP/1.1 OK fine\r\n\r\n", 20},
        {"head over the limit", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(70 * 1024, 'x'), 21},
        // A length too long to count is no length: the head is unreadable.
        {"content length too long to count", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", 20},
        {"content length one over the body limit",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(CommandController::maximumResponseBodyLength + 1) + "\r\n\r\n", 23},
        // A reply that never ends is read up to the limit, not further.
        {"body without length over the limit",
         "HTTP/1.1 200 OK\r\n\r\n" + std::string(CommandController::maximumResponseBodyLength + 1, 'x'), 23},
        {"chunk size that overflows", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFFFF\r\n", 24},
        {"chunk size over the body limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7FFFFFFF\r\n", 24},
        {"chunk-size line without a size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 24},
    };
    for (const BadReplyCase& test : cases) {
        SCOPED_TRACE(test.name);
        delegate.events.clear();
        FakeDevice fake;
        auto controller = startTwoRequests(fake);
        fake.send(test.reply);
        // A is reported as failed even though it was written, because no usable answer can follow
        // any more. The match on exactly 1 also catches a failure that is reported twice.
        ASSERT_TRUE(runUntil([&] { return delegate.count("did:A:0") == 1; }));
        EXPECT_EQ(delegate.count("connectfailed:" + std::to_string(test.code)), 1);
        // The connection has to go. After a reply whose framing is broken nobody can tell where
        // the next one starts, and what is left of the bad bytes would be read as the answer to B.
        ASSERT_TRUE(runUntil([&] { return fake.closedByPeer() >= 1; }));
        // The next command goes out on a fresh connection and its reply is read normally.
        ASSERT_TRUE(runUntil([&] { return requests(fake, "/b") == 1; }));
        fake.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        ASSERT_TRUE(runUntil([&] { return !controller->isBusy(); }));
        // Only B delivers. Nothing of the bad reply reached the delegate, not even in the cases
        // where the head was good and the body began to arrive.
        EXPECT_EQ(received(), std::vector<std::string>{"received:B:ok"});
        controller->detach();
    }
}

TEST_F(ReceivingTest, AResponseCutShortByTheDeviceFailsTheCommand) {
    FakeDevice fake;
    const Dictionary record = device("http", fake.port());
    auto controller = CommandController::initWithDevice(record, &delegate);
    sendRaw(*controller, record, Value(request("/a")), "A");
    ASSERT_TRUE(runUntil([&] { return !fake.received().empty(); }));
    fake.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n1234");
    // Lets the controller read the four bytes first, so that the close finds a body that has
    // begun. The same close would complete a reply without a length; here ten bytes were
    // announced, so it is a failure.
    runFor(0.03);
    fake.closeAll();
    ASSERT_TRUE(runUntil([&] { return delegate.count("did:A:0") == 1; }));
    EXPECT_TRUE(received().empty());
    EXPECT_FALSE(controller->isBusy());
}

// --- Real HTTP servers ----------------------------------------------------------------------------------

TEST_F(ReceivingTest, NginxBodiesArriveWholeByLengthAndByGzippedChunks) {
    std::string whyNot;
    const std::string root = LocalServers::makeDirectory("www");
    std::string text;
    // Four thousand similar lines compress well and make a body far larger than one read, so
    // unpacking and chunk handling are both put to work on more than one arrival.
    for (int line = 0; line < 4000; ++line) text += "line " + std::to_string(line) + " of a text the server packs\n";
    Bytes binary(300 * 1024);
    // Gives a repeatable pattern that spreads over the byte values, including zeros and line ends:
    // position 1 gives 7919 >> 3 = 989, stored as 221, and position 2 gives 1979, stored as 187. A
    // body treated as text, or shifted by one byte, would not compare equal.
    for (std::size_t at = 0; at < binary.size(); ++at) binary[at] = static_cast<std::uint8_t>((at * 7919) >> 3);
    std::filesystem::create_directories(root + "/nogzip");
    writeText(root + "/text.txt", text);
    writeFile(root + "/nogzip/data.bin", binary);
    auto server = LocalServers::startNginx(root, std::nullopt, &whyNot);
    if (!server) GTEST_SKIP() << whyNot;

    const Dictionary record = device("http", server->port());
    std::vector<Value> bodies;
    // Keeps the delivered values themselves, because the binary body has to be compared byte by
    // byte. The call still goes on to the base class, so the events are recorded as usual. The
    // bodies pointer must be set before the controller can deliver anything.
    struct Collector : RecordingDelegate {
        std::vector<Value>* bodies = nullptr;
        bool commandControllerReceived(CommandController& c, const Value& r, const Value& n, const Value& p, const Value& d) override {
            bodies->push_back(r);
            return RecordingDelegate::commandControllerReceived(c, r, n, p, d);
        }
    } collector;
    collector.bodies = &bodies;
    auto controller = CommandController::initWithDevice(record, &collector);
    sendRaw(*controller, record, Value(request("/text.txt")), "TEXT");
    sendRaw(*controller, record, Value(request("/nogzip/data.bin")), "DATA");
    sendRaw(*controller, record, Value(request("/missing.txt")), "MISSING");
    ASSERT_TRUE(runUntil([&] { return !controller->isBusy(); }, 10));
    // Three requests but two bodies: the page nginx sends with its 404 is not delivered. That is
    // reported as failed:404 instead, and since this request was the last one, its status is the
    // one the controller still holds.
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(*bodies[0].asData(), bytesFromString(text));  // chunked and gzipped on the wire
    EXPECT_EQ(*bodies[1].asData(), binary);
    EXPECT_EQ(collector.count("failed:404"), 1);
    EXPECT_EQ(controller->httpResponseCode(), 404);
}

TEST_F(ReceivingTest, ADigestChallengeIsAnsweredOnceAndASecondRefusalIsReported) {
    std::string whyNot;
    const std::string root = LocalServers::makeDirectory("digest");
    std::filesystem::create_directories(root + "/protected");
    writeText(root + "/protected/secret.txt", "secret");
    auto server = LocalServers::startLighttpd(root, "user", "pass", &whyNot);
    if (!server) GTEST_SKIP() << whyNot;
    struct Case {
        const char* password;
        std::vector<std::string> delivered;
        int failures;
    };
    // Both passwords go through the same first round, a request refused with a challenge. They
    // part at the second: the right one brings the file, the wrong one a second 401, which has to
    // end the matter instead of starting another round.
    for (const Case& test : {Case{"pass", {"received:SECRET:secret"}, 0}, Case{"wrong", {}, 1}}) {
        SCOPED_TRACE(test.password);
        delegate.events.clear();
        MutableDictionary record = device("http", server->port()).mutableCopy();
        record.setObject("user", "auth1");
        record.setObject(test.password, "auth2");
        auto controller = CommandController::initWithDevice(record.copy(), &delegate);
        sendRaw(*controller, record.copy(), Value(request("/protected/secret.txt")), "SECRET");
        // Two did: reports mean two writes, the first request and the one that answers the
        // challenge. Waiting for the line to be idle as well makes sure that a third write would
        // have been counted.
        ASSERT_TRUE(runUntil([&] { return delegate.count("did:SECRET") == 2 && !controller->isBusy(); }, 10));
        EXPECT_EQ(delegate.count("will:SECRET"), 2);  // written again once, answering the challenge
        // The first 401 is not reported in either case, as it is part of the exchange. Only the
        // refusal after credentials were given counts as a failure.
        EXPECT_EQ(delegate.count("failed:401"), test.failures);
        EXPECT_EQ(received(), test.delivered);
        // The token is what the controller took from the challenge. It is kept even after the
        // refusal, so its realm and qop can be checked in both cases.
        const std::optional<Dictionary> token = controller->digestAuthToken().asDictionary();
        ASSERT_TRUE(token);
        EXPECT_EQ(token->stringForKey("realm"), std::optional<std::string>("tovrin"));
        EXPECT_EQ(token->stringForKey("qop"), std::optional<std::string>("auth"));
        controller->detach();
    }
}

// --- Redirects -----------------------------------------------------------------------------------------------

TEST_F(ReceivingTest, A307RepeatsTheRequestThereAndCredentialsStayWithTheDevicesOwnHost) {
    // Both names lead to this machine, and the second device is the same in both cases. What
    // differs is the name in the Location: localhost is not the address in the device's record, so
    // it counts as another host although it reaches the same place.
    struct Case {
        const char* host;
        bool carriesCredentials;
    };
    for (const Case& test : {Case{"127.0.0.1", true}, Case{"localhost", false}}) {
        SCOPED_TRACE(test.host);
        delegate.events.clear();
        FakeDevice first;
        FakeDevice second;
        const std::string location = "http://" + std::string(test.host) + ":" + std::to_string(second.port()) + "/moved";
        // The 307 is answered for whatever the first device receives. Its Location holds the
        // second device's port, which is why both devices must exist before the text is built.
        first.reply = [&](const std::string&) {
            return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
        };
        second.reply = [](const std::string&) {
            return std::string("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"abc\", qop=\"auth\"\r\n"
                               "Content-Length: 0\r\n\r\n");
        };
        MutableDictionary record = device("http", first.port()).mutableCopy();
        record.setObject("user", "auth1");
        record.setObject("pw", "auth2");
        auto controller = CommandController::initWithDevice(record.copy(), &delegate);
        sendRaw(*controller, record.copy(), Value(request("/a")), "A");
        ASSERT_TRUE(runUntil([&] { return !controller->isBusy(); }, 5));
        // A redirect that is followed is still reported twice, once with its target and once as
        // failed:307. Reports about the first address therefore do not mean that the request was
        // given up.
        EXPECT_EQ(delegate.count("redirect:A:" + location), 1);
        EXPECT_EQ(delegate.count("failed:307"), 1);
        EXPECT_EQ(controller->mayCarryCredentials(), test.carriesCredentials);
        // The first device gets the Basic header in both cases, so its absence at the second one
        // comes from the change of host and not from a record without credentials.
        EXPECT_NE(first.received().find("Authorization: Basic "), std::string::npos);
        // The device's own host gets its credentials and an answer to its challenge; another host
        // gets neither.
        EXPECT_EQ(requests(second, "/a"), test.carriesCredentials ? 2u : 1u);
        EXPECT_EQ(contains(second.received(), "Authorization: Basic "), test.carriesCredentials);
        EXPECT_EQ(contains(second.received(), "Authorization: Digest "), test.carriesCredentials);
        EXPECT_EQ(controller->digestAuthToken().isNil(), !test.carriesCredentials);
        // One 401 is reported either way, but not the same one. On the device's own host the first
        // starts the Digest answer and the second is reported; on the other host there are no
        // credentials to answer with, so the first is reported at once.
        EXPECT_EQ(delegate.count("failed:401"), 1);
        controller->detach();
    }
}

// --- Token authentication -------------------------------------------------------------------------------------

namespace {

// An account client whose sign-in the test completes.
class ManualCloud : public MediaServerAccount {
public:
    // Only stores the completion. The sign-in stays open until the test calls finish(), so the
    // test can look at the controller while a token is being fetched. A pending completion also
    // shows that a fetch was started.
    void loginWithCompletionHandler(std::function<void(bool)> completion) override { pending = std::move(completion); }
    void refreshServersWithCompletionHandler(std::function<void()> completion) override { completion(); }
    std::string tokenForMachineIdentifier(const std::string&) override { return std::string(); }
    std::optional<std::string> ownerAuthToken() override { return token; }
    // The token is set before the completion runs, so a completion that asks for it gets the new
    // one. The completion is moved out and pending cleared before the call, because the call may
    // lead to another sign-in that stores a new one. Without a sign-in under way only the token
    // changes.
    void finish(bool succeeded, std::string newToken) {
        token = std::move(newToken);
        auto completion = std::move(pending);
        pending = nullptr;
        if (completion) completion(succeeded);
    }
    std::function<void(bool)> pending;
    std::string token;
};

}  // namespace

TEST_F(ReceivingTest, ARefusedTokenIsFetchedAgainAndTheQueueWaitsForIt) {
    FakeDevice fake;
    // The answer depends on the token in the request: the old one is refused, the new one
    // accepted, and a request with neither stays unanswered. A request sent with an empty token
    // would therefore leave the test waiting instead of passing.
    fake.reply = [](const std::string& text) {
        if (text.find("X-Plex-Token: old") != std::string::npos) return std::string("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
        if (text.find("X-Plex-Token: new") != std::string::npos) return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        return std::string();
    };
    ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(Value(Array::make(
        {Value(ipCodeSet(kCodeSetPlexMediaServer, Dictionary::make({{"PLAY", "GET /player/play"}})))}))));
    MutableDictionary record = device("http", fake.port(), kCodeSetPlexMediaServer).mutableCopy();
    record.setObject("owner", "auth1");
    record.setObject("secret", "auth2");
    auto controller = CommandController::initWithDevice(record.copy(), &delegate);
    EXPECT_TRUE(controller->isAuthTokenDevice());
    runFor(0.02);  // no account client is installed here: no token, the account headers go instead
    EXPECT_EQ(controller->authToken(), std::nullopt);

    auto cloud = std::make_shared<ManualCloud>();
    // The account client has to be in place before the fetch, since the fetch leaves its
    // completion there and finish() is what completes it. This first round gives the controller
    // the token that the device will refuse.
    controller->setPlexCloud(cloud);
    controller->fetchAuthToken();
    cloud->finish(true, "old");
    ASSERT_TRUE(runUntil([&] { return controller->authToken() == std::optional<std::string>("old"); }));

    controller->sendCommand("PLAY", record.copy(), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return bool(cloud->pending); }));  // the 401 started a new fetch
    // An empty string, not nullopt: the refused token is cleared as soon as the new fetch begins.
    // Before the first fetch of this test the value was nullopt, so the two states can be told
    // apart.
    EXPECT_EQ(controller->authToken(), std::optional<std::string>(""));
    EXPECT_EQ(delegate.count("failed:401"), 0);  // re-keyed, not reported
    // A second command is queued while no token is available. With the refused one that makes two
    // waiting entries, yet the device has still seen a single request, the one that carried the
    // old token.
    controller->sendCommand("PLAY", record.copy(), std::nullopt);
    runFor(0.1);
    EXPECT_EQ(requests(fake, "/player/play"), 1u);  // nothing is written while the token is fetched
    // The account client answers on its own thread.
    std::thread([&cloud] { cloud->finish(true, "new"); }).join();
    ASSERT_TRUE(runUntil([&] { return received().size() == 1; }));
    EXPECT_EQ(received().front(), "received:PLAY:ok");
    EXPECT_EQ(controller->authToken(), std::optional<std::string>("new"));
}

// --- What handsets are told ---------------------------------------------------------------------------------

TEST_F(ReceivingTest, RepliesArePublishedAsEvent5ExceptRelayedAndCredentialExchanges) {
    struct Case {
        const char* name;
        std::optional<Dictionary> params;
        bool publishedExpected;
    };
    const Case cases[] = {
        {"POWER", std::nullopt, true},
        {"MUTE", Dictionary::make({{"param", "7"}}), true},
        {"POWER", Dictionary::make({{"relay", true}}), false},
        {".PAIR STATUS", std::nullopt, false},
    };
    FakeDevice fake;
    // The line end the controller adds is stripped first, so the answer depends only on the code:
    // PWR and its terminator become "R:PWR". It stands in for any device that echoes what it was
    // told.
    fake.reply = [](std::string text) {
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
        return "R:" + text;
    };
    const Dictionary record = device("lineio", fake.port());
    auto controller = CommandController::initWithDevice(record, &delegate);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        published.clear();
        const std::size_t before = received().size();
        controller->sendCommand(test.name, record, test.params);
        ASSERT_TRUE(runUntil([&] { return received().size() == before + 1; }));
        // The delegate has its reply at this point. The extra moment gives an event that should
        // not be published time to show up, without which the two cases that expect none could
        // pass too early.
        runFor(0.02);
        ASSERT_EQ(published.size(), test.publishedExpected ? 1u : 0u);
        if (!test.publishedExpected) continue;
        const Dictionary& event = published.front();
        const std::string code = test.name == std::string("POWER") ? "PWR" : "MU";
        // The reply travels as base64 text, so replies with bytes that are not text survive the
        // event too. The comparison is with the encoded form of "R:PWR" or "R:MU".
        EXPECT_EQ(event.stringForKey("data"), std::optional<std::string>(base64EncodedString(bytesFromString("R:" + code))));
        EXPECT_EQ(event.stringForKey("device_uuid"), std::optional<std::string>("DEV-1"));
        EXPECT_EQ(event.stringForKey("command_name"), std::optional<std::string>(test.name));
        if (test.params) {
            EXPECT_EQ(event.dictionaryForKey("params")->stringForKey("param"), std::optional<std::string>("7"));
        } else {
            // A command without parameters still has the key in its event, with a null value. A
            // receiver can rely on the key being there and must be ready for null.
            EXPECT_TRUE(event.objectForKey("params").isNull());
        }
    }
}

TEST_F(ReceivingTest, ARelayedReplyReachesTheDevicesDelegateAndIsNotPublishedAgain) {
    const Dictionary record = Dictionary::make({{"uuid", "RELAYED-1"}, {"method", "lineio"}, {"address", "127.0.0.1"}, {"port", 9},
                                                {"codesetuuid", "LINE-CS"}});
    // The relayed response names its device by uuid only, and the configuration installed here
    // holds the record with that uuid. No controller is created for it, so the reply cannot have
    // come over a connection of this hub.
    installHubConfiguration(MutableArray::make({Value(MutableDictionary::make({{"uuid", "R-1"}, {"devices", Value(Array::make({Value(record)}))}}))}));
    CommandController::setSharedDelegate(&delegate);
    CommandController::receivedCommandResponseWithDictionary(Value(Dictionary::make(
        {{"data", base64EncodedString(bytesFromString("PWR=1"))}, {"device_uuid", "RELAYED-1"}, {"command_name", "POWER"},
         {"params", Value(Dictionary::make({{"param", "1"}}))}})));
    // A nil value in place of the response must be ignored. The single delivery expected below
    // shows that it added nothing.
    CommandController::receivedCommandResponseWithDictionary(Value());  // nothing
    CommandController::setSharedDelegate(nullptr);
    EXPECT_EQ(received(), std::vector<std::string>{"received:POWER:PWR=1"});
    // The reply came in as such a response already. Publishing it again would tell the handsets
    // the same thing twice.
    EXPECT_TRUE(published.empty());
}

TEST_F(ReceivingTest, AuthenticationRepliesCountDownAndStayOffTheEventStream) {
    LogCapture log;
    FakeDevice fake;
    // The device asks for the password after A1 and gives no answer to A2. The power code is
    // looked for anywhere in the text, not only at its start, because it may arrive in one read
    // together with A2.
    fake.reply = [](const std::string& text) {
        if (text.rfind("A1", 0) == 0) return std::string("password:");
        if (text.find("PWR") != std::string::npos) return std::string("POWER=ON");
        return std::string();
    };
    const Dictionary record = device("lineio", fake.port(), "AUTH-CS");
    auto controller = CommandController::initWithDevice(record, &delegate);
    controller->sendCommand("POWER", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return fake.accepted() == 1; }));
    runFor(0.05);
    EXPECT_EQ(fake.received(), "");  // the device's prompt comes first
    // The state counts the authentication replies still to come. The code set has two such codes,
    // so it starts at 2; "login:" and "password:" take it to 0, and only then does the waiting
    // POWER go out.
    EXPECT_EQ(controller->authState(), 2);
    fake.send("login:");
    ASSERT_TRUE(runUntil([&] { return fake.received().find("PWR") != std::string::npos; }));
    EXPECT_EQ(fake.received().find("A1"), 0u);
    // The three deliveries are "login:", "password:" and "POWER=ON". The delegate hears the whole
    // exchange, while the handsets are told of the last one only.
    ASSERT_TRUE(runUntil([&] { return received().size() == 3; }));
    EXPECT_EQ(controller->authState(), 0);
    EXPECT_FALSE(controller->needsACK());
    EXPECT_TRUE(log.logged("cc: auth complete"));
    ASSERT_EQ(published.size(), 1u);  // only the reply to POWER
    EXPECT_EQ(published.front().stringForKey("command_name"), std::optional<std::string>("POWER"));
    // The exchange's bytes are not dumped; other replies are.
    EXPECT_EQ(log.text().find(hexString(bytesFromString("password:"))), std::string::npos);
    EXPECT_NE(log.text().find(hexString(bytesFromString("POWER=ON"))), std::string::npos);
}

// --- The IR gateway -------------------------------------------------------------------------------------------

TEST_F(ReceivingTest, GatewayAcknowledgementsRemoveTheHeadOnlyWhenTheyNameIt) {
    FakeDevice fake;
    const Dictionary record = Dictionary::make({{"uuid", "IR-1"}, {"method", "gc"}, {"controller", "iTach"}, {"address", "127.0.0.1"},
                                                {"port", fake.port()}, {"module", "1:2"}, {"codesetuuid", "IR-CS"}});
    auto controller = CommandController::initWithDevice(record, &delegate);
    // The index a command gets when it is queued comes back in the gateway's acknowledgement. Both
    // are kept so that the test can acknowledge the wrong command first.
    const std::uint64_t first = *controller->sendCommand("POWER", record, std::nullopt).index;
    const std::uint64_t second = *controller->sendCommand("MUTE", record, std::nullopt).index;
    ASSERT_TRUE(runUntil([&] { return contains(fake.received(), "IRPWR"); }));
    fake.send("completeir,1:2," + std::to_string(second) + "\r");  // not the head's index
    runFor(0.05);
    // Both entries are still queued. Had the acknowledgement for the second command removed the
    // head, POWER would count as done while the gateway was still sending it.
    EXPECT_EQ(controller->outputArray().count(), 2u);
    fake.send("busyIR,1:2,1\r\n stopir,1:3\r");  // unknown replies and another connector change nothing
    runFor(0.05);
    EXPECT_EQ(controller->outputArray().count(), 2u);
    fake.send("completeir,1:2," + std::to_string(first) + "\r");
    ASSERT_TRUE(runUntil([&] { return contains(fake.received(), "IRMUTE"); }));
    // This reply carries no index, only the connector. It ends the head because the connector is
    // the one in the device's record, 1:2, whereas the same word for 1:3 changed nothing before.
    fake.send("stopir,1:2\r");
    ASSERT_TRUE(runUntil([&] { return !controller->isBusy(); }));
    EXPECT_TRUE(received().empty());  // acknowledgements are not replies
    EXPECT_TRUE(published.empty());
}

TEST_F(ReceivingTest, EveryReplyOfAnArrivalIsRead) {
    FakeDevice fake;
    const Dictionary record = Dictionary::make({{"uuid", "IR-1"}, {"method", "gc"}, {"controller", "iTach"}, {"address", "127.0.0.1"},
                                                {"port", fake.port()}, {"module", "1:2"}, {"codesetuuid", "IR-CS"}});
    auto controller = CommandController::initWithDevice(record, &delegate);
    const std::uint64_t first = *controller->sendCommand("POWER", record, std::nullopt).index;
    ASSERT_TRUE(runUntil([&] { return contains(fake.received(), "IRPWR"); }));
    // Two replies in one arrival, the first for a connector that is not this device's. If reading
    // stopped after the first, the completion behind it would be lost and POWER would stay at the
    // head of the queue.
    fake.send("stopir,1:9\r\ncompleteir,1:2," + std::to_string(first) + "\r");
    ASSERT_TRUE(runUntil([&] { return controller->outputArray().count() == 0; }));
}

// Hears each received piece of a line, and has the loop note (once) how much had arrived when the
// work queued after the first piece ran. What it notes outlives it: the queued work may run late.
class FloodWatcher final : public RecordingDelegate {
public:
    // Held through a shared pointer because the queued work keeps a copy of it. That work can then
    // run after the watcher has been destroyed and still write to memory that exists.
    struct Seen {
        std::string arrived;
        std::size_t deliveries = 0;
        std::optional<std::size_t> arrivedWhenOtherWorkRan;
    };
    bool commandControllerReceived(CommandController& line, const Value& received, const Value& name, const Value& params,
                                   const Value& device) override {
        ++seen->deliveries;
        if (const auto bytes = received.asData()) seen->arrived += stringFromBytes(*bytes);
        if (const auto text = received.asString()) seen->arrived += *text;
        // Done for the first piece only. The work waits in the loop's queue until the controller
        // lets the loop go on, so the amount it notes shows whether the reading was interrupted: a
        // number below the total means that it was.
        if (!queued) {
            queued = true;
            RunLoop::current()->perform([seen = seen] { seen->arrivedWhenOtherWorkRan = seen->arrived.size(); });
        }
        return RecordingDelegate::commandControllerReceived(line, received, name, params, device);
    }
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    bool queued = false;
};

// The bytes of the command responses published for one device, in order.
std::string publishedBytes(const std::vector<Dictionary>& published, const std::string& uuid) {
    // Joins the decoded data of one device's events in the order they were published. How the
    // bytes were divided among events does not matter to a comparison, only that none is missing,
    // repeated or out of order. Data that does not decode is left out.
    std::string bytes;
    for (const Dictionary& event : published) {
        if (event.stringForKey("device_uuid") != uuid) continue;
        const std::optional<Bytes> data = dataWithBase64String(event.stringForKey("data").value_or(""));
        if (data) bytes += stringFromBytes(*data);
    }
    return bytes;
}

// The slices of a read are the hub's own business: handsets get one command response per read, of
// all its bytes.
TEST_F(ReceivingTest, AFloodingLineIsReadInSlicesWithTheLoopsOtherWorkBetweenThem) {
    FakeDevice fake;
    const Dictionary record = device("lineio", fake.port());
    FloodWatcher watcher;
    auto controller = CommandController::initWithDevice(record, &watcher);
    controller->sendCommand("POWER", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return contains(fake.received(), "PWR"); }));
    std::string flood;
    // Each line has six bytes, so 500 lines, MV100 to MV599, make up the 3000. Being all
    // different, they reveal a piece that was dropped, repeated or moved, which a flood of equal
    // lines would hide.
    for (int i = 0; flood.size() < 3000; ++i) flood += "MV" + std::to_string(100 + i % 800) + "\r";
    fake.send(flood);
    ASSERT_TRUE(runUntil([&] { return watcher.seen->arrived.size() >= flood.size(); }));
    EXPECT_EQ(watcher.seen->arrived, flood);  // every byte, in order, once
    ASSERT_TRUE(watcher.seen->arrivedWhenOtherWorkRan);
    // Less than the whole flood had been delivered when the other work ran. A controller that read
    // everything in one go would give the full size here and keep the loop's other work waiting.
    EXPECT_LT(*watcher.seen->arrivedWhenOtherWorkRan, flood.size());
    // Six hundred lines at once flood the line: the response waits for the window's release.
    EXPECT_TRUE(runUntil([&] { return publishedBytes(published, "DEV-1") == flood; })) << publishedBytes(published, "DEV-1");
    EXPECT_LT(published.size(), watcher.seen->deliveries) << "a response per read, not per slice";
}

// A device that floods its line is named once in the log, and what handsets are told of its bytes
// is capped at the device; another device's replies on the same loop meanwhile reach them whole.
// Once the device is quiet for a second its replies reach them as before.
TEST_F(ReceivingTest, AFloodingDeviceIsNamedOnceAndItsResponsesAreCappedWhileAnotherDevicesAreNot) {
    LogCapture log;
    FakeDevice flooding, quiet;
    const Dictionary floodingRecord = device("lineio", flooding.port());
    // A second device with its own uuid, served by the same loop. The uuid is what separates the
    // two in the published events and in the log, where only the flooding one may be named.
    const Dictionary quietRecord = Dictionary::make({{"uuid", "DEV-2"}, {"method", "lineio"}, {"address", "127.0.0.1"},
                                                     {"port", quiet.port()}, {"codesetuuid", "LINE-CS"}});
    FloodWatcher watcher;
    auto floodingLine = CommandController::initWithDevice(floodingRecord, &watcher);
    auto quietLine = CommandController::initWithDevice(quietRecord, &delegate);
    floodingLine->sendCommand("POWER", floodingRecord, std::nullopt);
    quietLine->sendCommand("POWER", quietRecord, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return contains(flooding.received(), "PWR") && contains(quiet.received(), "PWR"); }));

    std::string burst;
    // Enough to pass the flood's limits many times over; with the diagnostics of the log it
    // captures, no more than the log keeps.
    for (int i = 0; burst.size() < 16 * 1024; ++i) burst += "MV" + std::to_string(100 + i % 800) + "\r";
    std::string said;
    const auto began = std::chrono::steady_clock::now();
    for (int round = 0; round < 10; ++round) {
        flooding.send(burst);
        // Each round's reply is different, and said collects what the handsets should have been
        // told so far. The comparison after each round therefore notices a reply that is missing,
        // late or mixed up, not just a wrong total at the end.
        const std::string reply = "MU" + std::to_string(round) + "\r";
        quiet.send(reply);
        said += reply;
        ASSERT_TRUE(runUntil([&] { return publishedBytes(published, "DEV-2") == said; })) << "the other device's reply " << round;
    }
    ASSERT_TRUE(runUntil([&] { return watcher.seen->arrived.size() >= 10 * burst.size(); }, 30)) << "the flood was not all read";
    // Bytes held back during the flood are published later, so a few release intervals pass before
    // the total is taken. The clock stops after this wait, which keeps the time used for the limit
    // in step with what was published.
    runFor(3 * CommandController::floodReleaseInterval);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    EXPECT_EQ(occurrences(log.text(), "floods its line"), 1u);
    EXPECT_TRUE(contains(log.text(), "device DEV-1 at 127.0.0.1"));
    EXPECT_FALSE(contains(log.text(), "device DEV-2 at"));
    // The cap is a rate: a loaded machine that takes longer to read the flood tells more of it.
    const std::string told = publishedBytes(published, "DEV-1");
    // The limit is a rate multiplied by the measured time, plus two seconds' worth as allowance. A
    // slow run thus has a higher limit.
    EXPECT_LE(told.size(), CommandController::floodResponseBytesPerSecond * (seconds + 2)) << "capped at the device, in " << seconds << " s";
    // A second bound that does not depend on the rate: a burst is 2731 lines or 16386 bytes, ten
    // make 163860, and fewer than 81930 may reach the handsets. Without it a very slow run could
    // satisfy the first check with hardly anything held back.
    EXPECT_LT(told.size(), 10 * burst.size() / 2) << told.size() << " bytes told in " << seconds << " s";

    // A quiet second ends the flood: the next reply is told at once, whole.
    runFor(1.2);
    // The earlier events are dropped so that the comparison sees the new reply alone. It must
    // arrive complete, which shows that the cap went away with the flood.
    published.clear();
    flooding.send("MV555\r");
    EXPECT_TRUE(runUntil([&] { return publishedBytes(published, "DEV-1") == "MV555\r"; }));
}

TEST_F(ReceivingTest, InLearnModeTheGatewaysBytesAreTheLearnedCode) {
    FakeDevice fake;
    const Dictionary record = Dictionary::make({{"uuid", "IR-1"}, {"method", "gc"}, {"controller", "iTach"}, {"address", "127.0.0.1"},
                                                {"port", fake.port()}, {"module", "1:2"}, {"codesetuuid", "IR-CS"}});
    auto controller = CommandController::initWithDevice(record, &delegate);
    // The mode is set before anything is queued. The commands then make the controller connect,
    // and what the gateway is seen to get is get_IRL, the request to start learning.
    controller->setControllerMode(1);
    controller->sendCommand("POWER", record, std::nullopt);
    controller->sendCommand("MUTE", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return contains(fake.received(), "get_IRL"); }));
    fake.send("sendir,1:2,1,38000,1,1,342,171\r");
    ASSERT_TRUE(runUntil([&] { return received().size() == 1; }));
    // The code comes through as the gateway sent it, with its carriage return, under the name "-"
    // instead of that of a queued command. It starts like a sendir command, and in this mode it is
    // not interpreted but handed on.
    EXPECT_EQ(received().front(), "received:-:sendir,1:2,1,38000,1,1,342,171\r");
    // Two commands were queued and neither is left, although the gateway acknowledged none of
    // them. Nothing remains that could be sent to the gateway after the learning.
    EXPECT_EQ(controller->outputArray().count(), 0u);
    EXPECT_TRUE(published.empty());
}

// --- WebSocket links ----------------------------------------------------------------------------------------------

struct WebSocketPeer {
    // Keeps the server process together with the port it reported, so the peer has to be held for
    // as long as the test connects to it.
    std::unique_ptr<ChildProcess> process;
    std::uint16_t port = 0;
};

std::optional<WebSocketPeer> startWebSocketPeer(std::string* whyNot) {
    // What is missing is found out in order, first node, then the package, then a server that does
    // not start, and each leaves its reason in whyNot. The caller turns a nullopt into a skipped
    // test, not a failure.
    if (!LocalServers::havePrograms({"node"}, whyNot)) return std::nullopt;
    const std::string tests = LocalServers::testsDirectory();
    if (access((tests + "/node/node_modules/ws/package.json").c_str(), R_OK) != 0) {
        *whyNot = "the ws package is not installed (tests/node/install installs it)";
        return std::nullopt;
    }
    WebSocketPeer peer;
    peer.process = ChildProcess::start({"node", tests + "/net/servers/ws-test-server.js"}, whyNot);
    if (!peer.process || !peer.process->waitForOutput("LISTENING ", 30)) {
        *whyNot = "the WebSocket server did not start";
        return std::nullopt;
    }
    const std::string output = peer.process->output();
    // The server picks the port and prints it. "LISTENING " has ten characters, so the number
    // starts ten behind the match, and stoi stops at the first character that is not a digit.
    peer.port = static_cast<std::uint16_t>(std::stoi(output.substr(output.find("LISTENING ") + 10)));
    return peer;
}

// The accept value that answers the opening request in `text` (RFC 6455, 4.2.2).
std::string acceptFor(const std::string& text) {
    const std::size_t at = text.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) return std::string();
    // "Sec-WebSocket-Key: " has 19 characters, so the key runs from there to the end of its line.
    // A text without that header gives an empty result, which is no valid accept value.
    const std::string key = text.substr(at + 19, text.find("\r\n", at) - at - 19);
    return base64SHA1String(bytesFromString(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
}

std::string upgradeReply(const std::string& accept) {
    // The accept value is the only part that varies, so the same reply serves a correct handshake
    // and, with a made-up value, a wrong one.
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept +
           "\r\n\r\n";
}

TEST_F(ReceivingTest, TheSocketIOHandshakeOpensTheWebSocketOfItsSession) {
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "by length");
        delegate.events.clear();
        FakeDevice fake;
        fake.reply = [chunked](const std::string& text) {
            // The answer's first field, 4d5e6f, is the session. The controller has to cut it out
            // and put it in the path of its next request, which is the only path the device
            // upgrades. The chunk size 22 is hexadecimal for the 34 characters of the body.
            if (text.rfind("GET /socket.io/1/?t=", 0) == 0) {
                const std::string body = "4d5e6f:60:60:websocket,xhr-polling";
                if (chunked) return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n22\r\n" + body + "\r\n0\r\n\r\n";
                return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            }
            if (text.rfind("GET /socket.io/1/websocket/4d5e6f ", 0) == 0) return upgradeReply(acceptFor(text));
            return std::string();
        };
        const Dictionary record = device("sio", fake.port());
        auto controller = CommandController::initWithDevice(record, &delegate);
        controller->sendCommand("POWER", record, std::nullopt);
        // Engaged means that both steps worked: the session was read from the first answer, and
        // the accept value of the second matched the key sent. A wrong session would get no answer
        // at all from this device.
        ASSERT_TRUE(runUntil([&] { return controller->wsEngaged(); }));
        EXPECT_TRUE(received().empty());  // the handshake's answer is not a reply
        controller->detach();
    }
}

TEST_F(ReceivingTest, WebSocketLinksAnswerPingsReadLongFramesWholeAndHonourClose) {
    std::string whyNot;
    std::optional<WebSocketPeer> peer = startWebSocketPeer(&whyNot);
    if (!peer) GTEST_SKIP() << whyNot;
    struct Case {
        const char* path;
        std::vector<std::string> messages;
        std::vector<std::string> delivered;
    };
    // 70000 is above 65535, the most a 16-bit length can state, so the frame uses the longest form
    // of the header. It is also too large to be sure of arriving in one read, so it has to be put
    // together.
    const std::string large(70000, 'q');  // read with a 64-bit length
    const Case cases[] = {
        {"/hello", {"noop"}, {"hello"}},  // may share a read with the 101
        {"/ping", {"noop"}, {"pong:are you there"}},
        {"/echo", {"short", large}, {"short", large}},
        {"/close", {}, {"bye"}},
    };
    std::vector<Value> sets;
    for (const Case& test : cases) {
        // The path serves as the code set's uuid too. Each record then refers to the set whose
        // wsurl leads to the matching part of the server, and the only thing that changes from
        // case to case is the path.
        sets.push_back(Value(ipCodeSet(test.path, Dictionary::make({{"NOOP", "noop"}}), Dictionary::make({{"wsurl", test.path}}))));
    }
    ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(Value(Array::make(sets))));
    for (const Case& test : cases) {
        SCOPED_TRACE(test.path);
        delegate.events.clear();
        const Dictionary record = device("websocket", peer->port, test.path);
        auto controller = CommandController::initWithDevice(record, &delegate);
        // The case for the close has no message of its own to send, but without a command no link
        // would be opened. The code set's NOOP does that.
        if (test.messages.empty()) {
            controller->sendCommand("NOOP", record, std::nullopt);
        }
        for (const std::string& message : test.messages) sendRaw(*controller, record, Value(message), "-");
        ASSERT_TRUE(runUntil([&] { return received().size() >= test.delivered.size(); }, 5));
        // The wait above ends as soon as enough has arrived. This moment lets a surplus message
        // come in too, so that the comparison of the lists can fail on it.
        runFor(0.05);
        EXPECT_TRUE(controller->wsEngaged() || std::string(test.path) == "/close");
        // The payloads (which command was last written when they came depends on timing).
        std::vector<std::string> payloads;
        for (const std::string& event : received()) payloads.push_back(event.substr(event.find(':', 9) + 1));
        if (std::string(test.path) == "/close") {
            // The Close is answered and the link ends; a command still queued then opens a new
            // link, which says "bye" again.
            ASSERT_TRUE(runUntil([&] { return !controller->isOpen(); }, 5));
            ASSERT_FALSE(payloads.empty());
            for (const std::string& payload : payloads) EXPECT_EQ(payload, "bye");
        } else {
            EXPECT_EQ(payloads, test.delivered);
        }
        controller->detach();
    }
}

TEST_F(ReceivingTest, AWrongAcceptKeyLeavesTheLinkUnengagedAndAHugeFrameIsRefused) {
    {
        FakeDevice fake;
        // The accept value is fixed and does not depend on the key the controller sent, so it
        // stands for a peer that answers without having understood the request.
        fake.reply = [](const std::string&) { return upgradeReply("AAAAAAAAAAAAAAAAAAAAAAAAAAA="); };
        const Dictionary record = device("websocket", fake.port());
        auto controller = CommandController::initWithDevice(record, &delegate);
        controller->sendCommand("POWER", record, std::nullopt);
        ASSERT_TRUE(runUntil([&] { return delegate.count("connectfailed:20") == 1; }));
        EXPECT_FALSE(controller->wsEngaged());
        // Checks each connection, because the controller may have tried more than once. The
        // command must not have been written on one whose handshake failed, where the peer might
        // not speak WebSocket at all.
        for (const std::string& connection : fake.receivedPerConnection()) EXPECT_EQ(connection.find("PWR"), std::string::npos) << connection;
        controller->detach();
    }
    {
        delegate.events.clear();
        FakeDevice fake;
        // The frame's second byte, 0x7f, says that the length is in the next eight bytes, where a
        // 1 followed by five zero bytes gives 2^40. The explicit 10 is needed because the text
        // holds zero bytes; without it the string would end after the first two. No payload
        // follows, so the refusal must come from the length alone.
        fake.reply = [](const std::string& text) {
            if (text.rfind("GET", 0) != 0) return std::string();
            // A frame announcing 2^40 bytes follows the upgrade.
            return upgradeReply(acceptFor(text)) + std::string("\x82\x7f\x00\x00\x01\x00\x00\x00\x00\x00", 10);
        };
        const Dictionary record = device("websocket", fake.port());
        auto controller = CommandController::initWithDevice(record, &delegate);
        controller->sendCommand("POWER", record, std::nullopt);
        ASSERT_TRUE(runUntil([&] { return delegate.count("connectfailed:22") == 1; }));
        EXPECT_TRUE(received().empty());
        // The controller closes the connection itself. Waiting for the announced bytes would hold
        // the line for data that does not come, and the next frame could not be found without
        // them.
        ASSERT_TRUE(runUntil([&] { return fake.closedByPeer() == 1; }));
        controller->detach();
    }
}

}  // namespace

// --- Plug-in stages ------------------------------------------------------------------------------------------------

namespace {

// A plug-in whose steps are scripts; it records every exchange as "<step>:<input or nil>".
class ScriptedPlugin : public CommandControllerPlugin {
public:
    // The values are also the indexes of needs, complete and the names in run(), so the order here
    // and the order of those names must stay the same, and a new step needs a larger array.
    enum Step { Probe, Pair, Login, Config };
    using Exchange = std::function<bool(ScriptedPlugin&, Step, const std::string& input, Value* out, Error* error)>;
    using Control = std::function<bool(ScriptedPlugin&, const std::string& input, Value* out, Error* error)>;

    explicit ScriptedPlugin(Dictionary device) : device_(std::move(device)) {}
    void pluginDetach() override {}
    bool pluginRequiresProbe() override { return needs[Probe]; }
    bool pluginRequiresPairing() override { return needs[Pair]; }
    bool pluginRequiresLogin() override { return needs[Login]; }
    bool pluginRequiresConfig() override { return needs[Config]; }
    bool pluginWantsWrite() override { return wantsWrite; }
    double pluginCommandTimeoutDuration() override { return 0; }
    Dictionary device() override { return device_; }
    bool pluginIsProbeComplete() override { return complete[Probe]; }
    bool pluginIsPairComplete() override { return complete[Pair]; }
    bool pluginIsLoginComplete() override { return complete[Login]; }
    bool pluginIsConfigComplete() override { return complete[Config]; }
    bool pluginHandleProbeExchange(const Value& in, Value* out, Error* error) override { return run(Probe, in, out, error); }
    bool pluginHandlePairExchange(const Value& in, Value* out, Error* error) override { return run(Pair, in, out, error); }
    bool pluginHandleLoginExchange(const Value& in, Value* out, Error* error) override { return run(Login, in, out, error); }
    bool pluginHandleConfigExchange(const Value& in, Value* out, Error* error) override { return run(Config, in, out, error); }
    bool pluginPairProvideUserInput(const std::string& input) override {
        calls.push_back("input:" + input);
        return true;
    }
    // nullopt says that the plug-in has no control step, and the bytes are then delivered as they
    // arrived. That is different from true without output, which means that the step took the
    // bytes and has nothing to hand on.
    std::optional<bool> pluginHandleHostToControllerData(const Value& in, Value* out, Error* error) override {
        if (!control) return std::nullopt;
        const std::string text = textOf(in);
        calls.push_back("control:" + text);
        return control(*this, text, out, error);
    }

    bool needs[4] = {false, false, false, false};
    bool complete[4] = {false, false, false, false};
    bool wantsWrite = false;
    bool greeted = false;
    Exchange exchange;
    Control control;
    std::vector<std::string> calls;

private:
    // A call without bytes is recorded as "nil", which is how the scripts tell a turn to write
    // from an arrival. A device in these tests must therefore not send the word nil itself.
    static std::string textOf(const Value& in) {
        const auto bytes = in.asData();
        return bytes ? stringFromBytes(*bytes) : std::string("nil");
    }
    bool run(Step step, const Value& in, Value* out, Error* error) {
        static const char* kNames[] = {"probe", "pair", "login", "config"};
        const std::string text = textOf(in);
        // The call is recorded before the script runs, so refused steps appear in calls too. A
        // test that sets one of the needs must also set exchange, because calling an empty
        // std::function throws.
        calls.push_back(std::string(kNames[step]) + ":" + text);
        return exchange(*this, step, text, out, error);
    }
    Dictionary device_;
};

Value data(const std::string& text) { return Value(bytesFromString(text)); }

class PluginStagesTest : public ReceivingTest {
protected:
    void SetUp() override {
        ReceivingTest::SetUp();
        // These controllers are created with a plug-in where the others get a delegate, so their
        // reports reach the fixture's delegate as the shared one. It is taken away again after the
        // controller has been detached.
        CommandController::setSharedDelegate(&delegate);
    }
    void TearDown() override {
        if (controller) controller->detach();
        CommandController::setSharedDelegate(nullptr);
        ReceivingTest::TearDown();
    }
    // The plug-in is configured before the controller exists, because creation already runs the
    // first step. Needs that were set afterwards would come too late for it.
    void start(const std::function<void(ScriptedPlugin&)>& configure) {
        record = device("plugin", fake.port());
        plugin = std::make_shared<ScriptedPlugin>(record);
        configure(*plugin);
        controller = CommandController::initWithDevice(record, plugin);
    }

    FakeDevice fake;
    Dictionary record = Dictionary::make();
    std::shared_ptr<ScriptedPlugin> plugin;
    std::shared_ptr<CommandController> controller;
};

TEST_F(PluginStagesTest, WithoutStagesOrAControlStepBytesAreDeliveredAsTheyArrived) {
    fake.reply = [](const std::string& text) { return text == "PWR" ? std::string("state=on") : std::string(); };
    start([](ScriptedPlugin&) {});
    controller->sendCommand("POWER", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return received().size() == 1; }));
    EXPECT_EQ(received().front(), "received:POWER:state=on");
    ASSERT_EQ(published.size(), 1u);
    // The plug-in was not called for an exchange or a control step. It declares no need and has no
    // control script, so the reply went straight to the delegate and to the handsets.
    EXPECT_TRUE(plugin->calls.empty());
}

TEST_F(PluginStagesTest, AProbeAskingForPairingStartsItAndAFinishedPairingStartsLogin) {
    start([](ScriptedPlugin& p) {
        p.needs[ScriptedPlugin::Probe] = p.needs[ScriptedPlugin::Pair] = p.needs[ScriptedPlugin::Login] = true;
        // The counter lives in the lambda and survives from call to call, which is why the lambda
        // is mutable. Whether the greeting was sent is kept in the plug-in instead, where a test
        // could look at it.
        p.exchange = [pairs = 0](ScriptedPlugin& self, ScriptedPlugin::Step step, const std::string& in, Value* out, Error* error) mutable {
            switch (step) {
            case ScriptedPlugin::Probe:
                if (in == "nil" && !self.greeted) {
                    self.greeted = true;
                    *out = data("HELLO;");
                    return true;
                }
                // Called again without bytes after the greeting, the probe has nothing to write.
                // Code 1 says that it waits for the device, and the stage stays open without
                // counting as failed.
                if (in == "nil") {
                    *error = Error("Plugin", 1, "waiting for the device");
                    return false;
                }
                // The probe is marked complete although the call is refused. Code 2 is not a
                // failure of this stage but a request for the next, and a probe left incomplete
                // would have to be run again after the pairing.
                self.complete[ScriptedPlugin::Probe] = true;
                *error = Error("Plugin", 2, "pairing needed");
                return false;
            case ScriptedPlugin::Pair:
                // Two results in a row: the plug-in still wants to write after the first.
                *out = data(++pairs == 1 ? "PAIR1;" : "PAIR2;");
                // While wantsWrite is set the step is called again without waiting for the device.
                // The first call gives PAIR1 and asks for another turn; the second gives PAIR2,
                // clears the flag and completes the pairing, which lets the login begin.
                self.wantsWrite = pairs == 1;
                self.complete[ScriptedPlugin::Pair] = pairs == 2;
                return true;
            case ScriptedPlugin::Login:
                *out = data("LOGIN;");
                self.complete[ScriptedPlugin::Login] = true;
                return true;
            case ScriptedPlugin::Config:
                break;
            }
            return false;
        };
        // The control step accepts what it is given and returns nothing, so no bytes of this test
        // can reach the delegate by way of it.
        p.control = [](ScriptedPlugin&, const std::string&, Value*, Error*) { return true; };
    });
    EXPECT_EQ(plugin->calls, std::vector<std::string>{"probe:nil"});  // the probe starts at creation
    controller->sendCommand("POWER", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return fake.received() == "HELLO;"; }));
    fake.send("NEEDPAIR");
    // Once every step is done the command goes out.
    ASSERT_TRUE(runUntil([&] { return fake.received().rfind("HELLO;PAIR1;PAIR2;LOGIN;PWR", 0) == 0; }));
    // Only the calls from the device's answer onwards are compared. How often the probe was asked
    // without bytes before that depends on when the connection was ready.
    const auto arrival = std::find(plugin->calls.begin(), plugin->calls.end(), "probe:NEEDPAIR");
    ASSERT_NE(arrival, plugin->calls.end());
    EXPECT_EQ(std::vector<std::string>(arrival, plugin->calls.end()),
              (std::vector<std::string>{"probe:NEEDPAIR", "pair:nil", "pair:nil", "login:nil"}));
    EXPECT_TRUE(received().empty());  // nothing of the arrival went further
}

TEST_F(PluginStagesTest, ARefusedStepWaitsForTheUserOrClosesAndFlushes) {
    struct Case {
        const char* name;
        ScriptedPlugin::Step step;
        std::int64_t code;
        bool delegateAsks;
        const char* logLine;
        bool flushes;
    };
    // The outcome depends on step and code together. Code 3 during pairing asks the user and keeps
    // the connection, even when nobody can answer. Code 2, which starts a pairing when the probe
    // gives it, closes and flushes when it comes from the configuration, as does the other
    // failure, code 5.
    const Case cases[] = {
        {"pairing needs the user", ScriptedPlugin::Pair, 3, true, "cc: plugin waiting for user input", false},
        {"nobody can ask the user", ScriptedPlugin::Pair, 3, false, "cc: plugin needs user input that cannot be provided", false},
        {"pairing needed during configuration", ScriptedPlugin::Config, 2, true, "", true},
        {"configuration fails", ScriptedPlugin::Config, 5, true, "", true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        LogCapture log;
        delegate.events.clear();
        delegate.answersUserInput = test.delegateAsks;
        start([&test](ScriptedPlugin& p) {
            p.needs[test.step] = true;
            // The first call has no bytes and gets code 1, so the stage waits for the device. The
            // case's own code comes only with the reply, and the text in its dictionary is the
            // question the user is to see.
            p.exchange = [&test](ScriptedPlugin&, ScriptedPlugin::Step, const std::string& in, Value*, Error* error) {
                *error = in == "nil" ? Error("Plugin", 1, "more bytes needed")
                                     : Error("Plugin", test.code, "refused", Dictionary::make({{"NSLocalizedDescription", "Enter the PIN"}}));
                return false;
            };
        });
        // The device is shared by the cases, so its connections and bytes add up. Both are noted
        // here and compared with what is there later, not with fixed numbers.
        const int connections = fake.accepted();
        const std::string before = fake.received();
        controller->sendCommand("POWER", record, std::nullopt);
        ASSERT_TRUE(runUntil([&] { return fake.accepted() == connections + 1 && plugin->calls.size() == 1; }));
        fake.send("REPLY");
        ASSERT_TRUE(runUntil([&] { return plugin->calls.size() >= 2; }));
        EXPECT_EQ(plugin->calls[1], std::string(test.step == ScriptedPlugin::Pair ? "pair:REPLY" : "config:REPLY"));
        runFor(0.05);
        // The question reaches the delegate once for code 3, whether or not the delegate can put
        // it to the user. What its answer changes is the log line.
        EXPECT_EQ(delegate.count("userinput:Enter the PIN"), test.code == 3 ? 1 : 0);
        if (*test.logLine) {
            EXPECT_TRUE(log.logged(test.logLine));
        }
        EXPECT_EQ(delegate.count("did:POWER:0"), test.flushes ? 1 : 0);
        // A stage that waits for the user keeps its connection open, with POWER still queued
        // behind it. A stage that failed closes the connection and reports POWER unsent.
        EXPECT_EQ(controller->isOpen(), !test.flushes);
        EXPECT_EQ(fake.received(), before);  // the command never went out
        controller->detach();
        controller.reset();
    }
}

TEST_F(PluginStagesTest, TheUsersAnswerGoesOnlyToAPairingThatAskedAndIsNeverLogged) {
    LogCapture log;
    start([](ScriptedPlugin& p) {
        p.needs[ScriptedPlugin::Pair] = true;
        p.exchange = [](ScriptedPlugin&, ScriptedPlugin::Step, const std::string& in, Value*, Error* error) {
            *error = in == "nil" ? Error("Plugin", 1, "more bytes needed")
                                 : Error("Plugin", 3, "refused", Dictionary::make({{"NSLocalizedDescription", "Enter the PIN"}}));
            return false;
        };
    });
    // Nothing asked yet: an answer is dropped.
    controller->pluginContinuePairWithUserInput("8642");
    // The answer given before the pairing asked is logged as dropped, without its text. It is not
    // kept for later either: the plug-in gets the input once, after the question.
    EXPECT_TRUE(log.logged("cc: plugin user input dropped: none was asked for"));
    controller->sendCommand("POWER", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return plugin->calls.size() == 1; }));
    fake.send("REPLY");
    // The answer counts only from here on. The device's reply must first reach the plug-in and be
    // refused with code 3, since that is what makes the controller wait for the user.
    ASSERT_TRUE(runUntil([&] { return controller->pluginAwaitsUserInput(); }));
    controller->pluginContinuePairWithUserInput("8642");
    controller->pluginContinuePairWithUserInput("1111");  // the one request has its answer
    EXPECT_EQ(std::count(plugin->calls.begin(), plugin->calls.end(), "input:8642"), 1);
    EXPECT_EQ(std::count(plugin->calls.begin(), plugin->calls.end(), "input:1111"), 0);
    // Covers the whole test, so it holds for the answer that was dropped as well as for the one
    // handed to the plug-in. On failure the log is printed to show where the number appeared.
    EXPECT_FALSE(log.containsWord("8642")) << log.text();
}

TEST_F(PluginStagesTest, TheControlStepRunsAgainWithNothingWhileThePlugInWantsToWrite) {
    fake.reply = [](const std::string& text) { return text == "PWR" ? std::string("AB") : std::string(); };
    start([](ScriptedPlugin& p) {
        // Three turns for one arrival: "A" with a wish to write, then a refusal with code 1, then
        // "B" with the wish withdrawn. The refusal in the middle must not end the round, because
        // the wish still stands.
        p.control = [turn = 0](ScriptedPlugin& self, const std::string&, Value* out, Error* error) mutable {
            switch (turn++) {
            case 0:
                *out = data("A");
                self.wantsWrite = true;
                return true;
            case 1:
                *error = Error("Plugin", 1, "more bytes needed");
                return false;
            default:
                *out = data("B");
                self.wantsWrite = false;
                return true;
            }
        };
    });
    controller->sendCommand("POWER", record, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return received().size() == 2; }));
    EXPECT_EQ(received(), (std::vector<std::string>{"received:POWER:A", "received:POWER:B"}));
    // The device's bytes are given to the first call only. The two that follow get nothing, so a
    // plug-in does not process the same input again while it works through its output.
    EXPECT_EQ(plugin->calls, (std::vector<std::string>{"control:AB", "control:nil", "control:nil"}));
}

}  // namespace
