// URLConnection against real servers on loopback: a byte-exact Node.js server for well-formed,
// odd and broken replies, and (in URLConnectionServerTests.cpp) nginx, lighttpd and an object store.

#include <thread>

#include <gtest/gtest.h>

#include "foundation/TovrinSharedRunLoop.h"
#include "net/URLConnection.h"
#include "net/URLConnectionManager.h"
#include "platform/JSONSerialization.h"
#include "platform/RunLoop.h"
#include "support/LocalServers.h"
#include "support/URLConnectionTestSupport.h"

namespace {

// One server process serves the whole suite. It counts requests by the key in their query and
// gives the number back under /count, so tests that count attempts each use a key of their own.
class URLConnectionTest : public ::testing::Test {
protected:
    // No certificate pair is passed, so this server speaks plain HTTP.
    static void SetUpTestSuite() { server_ = LocalServers::startTestServer(std::nullopt, &whyNot_); }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        // The url() helper and the tests use server_ without a check; skipping here is what makes
        // that valid.
        if (!server_) GTEST_SKIP() << whyNot_;
    }
    static std::string url(const std::string& path) { return server_->url(path); }

    static inline std::unique_ptr<LocalServer> server_;
    static inline std::string whyNot_;
};

// One reply and what must come of it. In a failing case status is 0 and body is empty, even if the
// server had already sent a good status line.
struct FramingCase {
    const char* path;
    std::uint64_t error;
    std::uint64_t status;
    const char* body;
};

TEST_F(URLConnectionTest, ResponsesCompleteOnlyByTheirOwnFraming) {
    // Each path ends its reply in a different way. In /chunked-lookalike the 8 bytes of data
    // contain "0\r\n", which looks like the last chunk: a parser that searches for it instead of
    // counting chunk sizes would stop after "abc". The cut, short and malformed replies must fail,
    // and the error tells a lost connection from bad chunking and from a bad head or body.
    const FramingCase cases[] = {
        {"/hello", 0, 200, "hello"},
        {"/split-head", 0, 200, "hello"},  // the server keeps the socket open: Content-Length decides
        {"/chunked-odd", 0, 200, "hello0123456789abcdef"},
        {"/chunked-trailers", 0, 200, "abc"},
        {"/chunked-lookalike", 0, 200, "abc0\r\nzz"},
        {"/close-delimited", 0, 200, "first second"},
        {"/status-204", 0, 204, ""},
        {"/status-304", 0, 304, ""},
        {"/interim", 0, 200, "ok"},
        {"/bare-lf", 0, 200, "ok"},
        {"/no-reason", 0, 200, "ok"},
        {"/longer-than-length", 0, 200, "ok"},
        {"/chunked-cut", URLConnectionErrorRead, 0, ""},
        {"/short-close", URLConnectionErrorRead, 0, ""},
        {"/chunked-bad", URLConnectionErrorEncoding, 0, ""},
        {"/gzip-truncated", URLConnectionErrorParse, 0, ""},
        {"/no-bytes", URLConnectionErrorParse, 0, ""},
        {"/garbage", URLConnectionErrorParse, 0, ""},
        {"/not-http", URLConnectionErrorParse, 0, ""},
        {"/huge-head", URLConnectionErrorParse, 0, ""},
        {"/conflicting-length", URLConnectionErrorParse, 0, ""},
        {"/chunked-and-length", URLConnectionErrorParse, 0, ""},  // which framing holds is for a smuggler to pick
        {"/field-name-with-spaces", URLConnectionErrorParse, 0, ""},
    };
    for (const FramingCase& c : cases) {
        // A reply whose end is not recognised would run into this limit and show as a timeout, not
        // hang the suite.
        const FetchResult result = fetch(requestFor(url(c.path)), FetchOptions().withTimeout(5));
        // The path is printed with each check, because the loop gives the cases no other name.
        ASSERT_TRUE(result.finished) << c.path;
        EXPECT_EQ(result.error, c.error) << c.path;
        EXPECT_EQ(result.status, c.status) << c.path;
        EXPECT_EQ(text(result.body), c.body) << c.path;
        if (c.error != 0) {
            EXPECT_TRUE(result.body.empty()) << c.path << ": a failure never carries a partial body";
        }
    }
}

TEST_F(URLConnectionTest, TheHeadEndsAtTheFirstBlankLineOfEitherKind) {
    // A bare-LF head must not run on to a CRLF blank line inside the body.
    const FetchResult result = fetch(requestFor(url("/bare-lf-crlf-body")));
    EXPECT_EQ(result.error, 0u);
    // A parser that looked for the CRLF pair first would count "body" as part of the head and
    // deliver only "more".
    EXPECT_EQ(text(result.body), "body\r\n\r\nmore");
    // The field is found, so the lines of a bare-LF head are split correctly as well.
    EXPECT_EQ(result.headers.stringForKey("X-A"), "1");
}

TEST_F(URLConnectionTest, BodiesPastTheCapFailEarlyAndClose) {
    // The cap is in bytes and applies to the body as delivered, after inflating.
    struct Case {
        const char* path;
        std::uint64_t cap;
    };
    // The first two announce too much, so they can be refused before the data arrives. The others
    // never give such a warning, or hide it behind compression, so the count has to stop them at 4
    // MiB, which is 4,194,304 bytes.
    const Case cases[] = {
        {"/huge-length", URLConnection::defaultMaximumBodyLength},  // refused from the head alone
        {"/huge-chunk", URLConnection::defaultMaximumBodyLength},   // likewise from a chunk's size
        {"/endless-length", 4u << 20},
        {"/endless-close", 4u << 20},
        {"/endless-chunked", 4u << 20},
        {"/gzip-bomb", 4u << 20},  // 8 KiB on the wire, 8 MiB inflated
    };
    for (const Case& c : cases) {
        // The time limit is generous so that the cap is what ends an endless reply; without a
        // working cap the error would be a timeout.
        const FetchResult result = fetch(requestFor(url(c.path)), FetchOptions().withTimeout(20).withMaximumBodyLength(c.cap));
        ASSERT_TRUE(result.finished) << c.path;
        EXPECT_EQ(result.error, URLConnectionErrorTooLarge) << c.path;
        EXPECT_TRUE(result.body.empty()) << c.path;
    }
    // Up to the cap is fine.
    const FetchResult bomb = fetch(requestFor(url("/gzip-bomb")), FetchOptions().withMaximumBodyLength(8u << 20));
    EXPECT_EQ(bomb.error, 0u);
    // The cap of 8,388,608 bytes equals the inflated size exactly, so a body that just reaches the
    // cap is still accepted.
    EXPECT_EQ(bomb.body.size(), 8u << 20);
    EXPECT_EQ(URLConnection::urlConnectionErrorString(URLConnectionErrorTooLarge), "response too large");
}

TEST_F(URLConnectionTest, ARepliesThatNeverEndsTimesOutEvenWhileBytesArrive) {
    // The second path keeps sending bytes. A timer that started again with each read would never
    // fire for it, so the limit has to cover the whole attempt.
    for (const char* path : {"/never-ends", "/drip"}) {
        const auto start = std::chrono::steady_clock::now();
        const FetchResult result = fetch(requestFor(url(path)), FetchOptions().withTimeout(0.5));
        // The steady clock is used because a change of the system time must not affect the
        // measurement.
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(result.error, URLConnectionErrorTimeout) << path;
        // The bound is well above the 0.5 seconds asked for, to leave room for a slow machine.
        EXPECT_LT(elapsed, 3.0) << path;
    }
}

TEST_F(URLConnectionTest, GzipBodiesAreInflatedUnlessTurnedOff) {
    // The text is 14 characters repeated 50 times, 700 bytes in all, and must match what the
    // server compresses.
    const std::string expected = [] {
        std::string s;
        for (int i = 0; i < 50; ++i) s += "inflated body ";
        return s;
    }();
    EXPECT_EQ(text(fetch(requestFor(url("/gzip-raw"))).body), expected);
    const FetchResult raw = fetch(requestFor(url("/gzip-raw")), FetchOptions().withoutDecompression());
    // The first two bytes are read next, so the length has to be certain.
    ASSERT_GE(raw.body.size(), 2u);
    // 1f 8b are the bytes every gzip stream starts with: the body has come through still
    // compressed.
    EXPECT_EQ(raw.body[0], 0x1f);
    EXPECT_EQ(raw.body[1], 0x8b);
}

TEST_F(URLConnectionTest, HeadCompletesAtTheEndOfTheHead) {
    URLRequest request = requestFor(url("/anything"));
    request.setHTTPMethod("HEAD");
    // The head promises 1234 bytes that never come. A connection that waited for them would hit
    // this short limit.
    const FetchResult result = fetch(request, FetchOptions().withTimeout(3));
    EXPECT_EQ(result.error, 0u);
    EXPECT_EQ(result.status, 200u);
    EXPECT_TRUE(result.body.empty());
    EXPECT_EQ(result.headers.stringForKey("Content-Length"), "1234");
}

TEST_F(URLConnectionTest, OfTwoHeadersTheLaterWinsButEveryCookieIsKept) {
    const FetchResult result = fetch(requestFor(url("/duplicate-headers")));
    // The headers are looked up by name and give one value for each, so an earlier value of the
    // same name is lost there.
    EXPECT_EQ(result.headers.stringForKey("X-Dup"), "second");
    // Cookies cannot be joined: each Set-Cookie field stays, whatever the case of its name.
    ASSERT_TRUE(result.connection);
    // The second field stays one entry although it contains a comma. Splitting or joining at
    // commas would make its parts indistinguishable from separate cookies.
    EXPECT_EQ(result.connection->responseSetCookieFields(), (std::vector<std::string>{"a=1; Path=/", "b=2, c=3"}));
}

TEST_F(URLConnectionTest, WritesTheRequestTheServerExpects) {
    URLRequest request = requestFor(url("/echo?x=1"));
    request.setHTTPMethod("POST");
    request.setValue("text/plain", "accept");      // kept beside the connection's own Accept
    request.setValue("evil.example", "host");      // the connection alone names the host
    request.setValue("tester/1", "User-Agent");
    request.setHTTPBody(bytesFromString("a=1"));
    const FetchResult result = fetch(request);
    ASSERT_EQ(result.error, 0u);
    const Value echo = JSONSerialization::JSONObjectWithData(result.body);
    EXPECT_EQ(echo.objectForKey("method").asString(), "POST");
    EXPECT_EQ(echo.objectForKey("target").asString(), "/echo?x=1");
    // A list of pairs, not a map: the order of the fields and the repeated accept/Accept are part
    // of what is checked.
    std::vector<std::pair<std::string, std::string>> fields;
    for (const Value& pair : echo.objectForKey("headers").asArray()->values()) {
        fields.emplace_back(*pair.objectAtIndex(0).asString(), *pair.objectAtIndex(1).asString());
    }
    // The caller's own fields come first, in the case they were given, and the connection's
    // follow. The caller's host is gone. The length 3 is that of "a=1", and the form content type
    // is filled in because the caller set none.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"accept", "text/plain"},
        {"User-Agent", "tester/1"},
        {"Accept", "*/*"},
        {"Accept-Language", "en-us"},
        {"Accept-Encoding", "gzip"},
        {"Connection", "close"},
        {"Host", "127.0.0.1:" + std::to_string(server_->port())},
        {"Content-Length", "3"},
        {"Content-Type", "application/x-www-form-urlencoded"},
    };
    EXPECT_EQ(fields, expected);
    // The server returns the body in Base64, and "YT0x" is "a=1".
    EXPECT_EQ(echo.objectForKey("body").asString(), "YT0x");
}

TEST_F(URLConnectionTest, RetriesUntilAnAttemptSucceeds) {
    // The server remembers how often it has failed a key, so the process id keeps this run apart
    // from any other.
    const std::string key = "flaky-" + std::to_string(::getpid());
    // Three retries allow four attempts. The first two fail and the third succeeds, so one retry
    // is left unused.
    const FetchResult result = fetch(requestFor(url("/flaky?failures=2&key=" + key)), FetchOptions().withRetries(3));
    EXPECT_EQ(result.error, 0u);
    EXPECT_EQ(text(result.body), "ok after 3");
    ASSERT_EQ(result.failures.size(), 2u);
    // Both failures are reported as they happen, each with the word that another attempt follows.
    for (const auto& [error, willRetry] : result.failures) {
        EXPECT_EQ(error, URLConnectionErrorParse);
        EXPECT_TRUE(willRetry);
    }
}

TEST_F(URLConnectionTest, MakesOnePlusRetriesAttemptsThenGivesUp) {
    // With 0 retries there is one attempt, and with 3 there are four.
    for (std::uint64_t retries : {0u, 3u}) {
        const std::string key = "attempts-" + std::to_string(retries);
        const FetchResult result = fetch(requestFor(url("/no-bytes?key=" + key)), FetchOptions().withRetries(retries));
        EXPECT_EQ(result.failures.size(), retries + 1);
        for (std::size_t i = 0; i < result.failures.size(); ++i) {
            // For 3 retries the flags read true, true, true, false: only the last failure says
            // that nothing follows.
            EXPECT_EQ(result.failures[i].second, i < retries) << "attempt " << i;
        }
        // The server's own count confirms that the attempts really went out and were not merely
        // reported.
        EXPECT_EQ(text(fetch(requestFor(url("/count?key=" + key))).body), std::to_string(retries + 1));
        // With a completion callback the connection leaves the registry by itself.
        ASSERT_TRUE(result.connection);
        // It leaves shortly after the report, not necessarily before it, hence the wait.
        EXPECT_TRUE(waitFor([&] { return !URLConnectionManager::shared().containsURLConnection(*result.connection); }));
    }
}

TEST_F(URLConnectionTest, ADelegateThatCancelsOnFailureHearsNothingMore) {
    auto recorder = std::make_shared<RecordingDelegate>();
    // The recorder cancels the connection from inside the failure report, at the moment when a
    // retry would be due.
    recorder->cancelOnFailure = true;
    const std::string key = "cancel-on-failure";
    auto connection = URLConnection::initWithRequest(requestFor(url("/no-bytes?key=" + key)), false, 5, 3, recorder);
    ASSERT_TRUE(connection);
    connection->sendRequest();
    ASSERT_TRUE(waitFor([&] { return !URLConnectionManager::shared().containsURLConnection(*connection); }));
    // The loop runs on for a while so that a late event or another attempt could still show
    // itself.
    RunLoop::main().runForInterval(0.2);
    // The failure still says "retry", because retries were left when it was reported; the cancel
    // comes after that. No second "sendingRequest" may follow.
    const std::vector<std::string> expected = {"sendingRequest", "didClose", "didFail 7 retry"};
    std::vector<std::string> seen;
    for (const std::string& event : recorder->events) {
        // The write and send reports are left out, since they say nothing about what happens after
        // the cancel.
        if (event.starts_with("did") && !event.starts_with("didWrite") && !event.starts_with("didSend")) seen.push_back(event);
        if (event == "sendingRequest") seen.push_back(event);
    }
    EXPECT_EQ(seen, expected);
    // One request at the server: none of the three retries was made.
    EXPECT_EQ(text(fetch(requestFor(url("/count?key=" + key))).body), "1");
}

TEST_F(URLConnectionTest, DelegateHearsEveryStepInOrder) {
    auto recorder = std::make_shared<RecordingDelegate>();
    auto connection = URLConnection::initWithRequest(requestFor(url("/hello")), false, 5, 0, recorder);
    connection->sendRequest();
    ASSERT_TRUE(waitFor([&] { return recorder->completed; }));
    const std::vector<std::string>& events = recorder->events;
    // Eight is the least possible: three events at the start, one received-bytes report and the
    // four at the end. It also makes the indexing and the tail below valid.
    ASSERT_GE(events.size(), 8u);
    EXPECT_EQ(events.front(), "sendingRequest");
    // Only the start of the name is compared, because the byte counts after it depend on the
    // length of the request.
    EXPECT_EQ(events[1].substr(0, 13), "didWriteBytes");
    EXPECT_EQ(events[2].substr(0, 12), "didSendBytes");
    // The socket is closed before the outcome is reported, and the status comes before the headers
    // and the body.
    const std::vector<std::string> tail(events.end() - 4, events.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"didClose", "didCompleteWithStatus 200", "didCompleteWithHeaders",
                                             "didCompleteWithBody 5"}));
    EXPECT_NE(std::find(events.begin(), events.end(), "didReceiveBytes 5/5"), events.end());
    // A delegate-only connection stays registered until its owner cancels it.
    EXPECT_TRUE(URLConnectionManager::shared().containsURLConnection(*connection));
    // Without this the connection would remain in the shared registry and be seen by later tests.
    connection->cancel();
    EXPECT_TRUE(waitFor([&] { return !URLConnectionManager::shared().containsURLConnection(*connection); }));
    EXPECT_NE(connection->description().find("<cancelled>"), std::string::npos);
}

TEST_F(URLConnectionTest, SendingTwiceMakesOneAttemptAndLateSchedulingChangesNothing) {
    const std::string key = "send-twice";
    int completions = 0;
    auto connection = URLConnection::initWithRequest(
        requestFor(url("/hello?key=" + key)), false, 5, 0,
        [&](URLConnection&, const Bytes&, const Dictionary&, std::uint64_t, std::uint64_t, bool) { ++completions; });
    connection->sendRequest();
    // The second call must neither start another attempt nor lead to a second completion.
    connection->sendRequest();
    auto other = TovrinSharedRunLoop::sharedRunLoopWithName("URLConnectionTests");
    connection->scheduleOnRunLoop(other->runLoop());
    // The addresses are compared: after sending, the connection stays on the loop it started on,
    // here the main one.
    EXPECT_EQ(&connection->runLoop(), &RunLoop::main());
    ASSERT_TRUE(waitFor([&] { return completions > 0; }));
    // A second completion might come a little later than the first, so the loop gets time to
    // deliver it.
    RunLoop::main().runForInterval(0.1);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(text(fetch(requestFor(url("/count?key=" + key))).body), "1");
}

TEST_F(URLConnectionTest, RunsOnTheRunLoopItWasScheduledOn) {
    auto shared = TovrinSharedRunLoop::sharedRunLoopWithName("URLConnectionTests");
    ASSERT_TRUE(shared);
    // The callback runs on the other loop's thread while this one watches, so both flags have to
    // be atomic.
    std::atomic<bool> done{false};
    std::atomic<bool> onThatLoop{false};
    RunLoop* loop = shared->runLoop();
    auto connection = URLConnection::initWithRequest(
        requestFor(url("/hello")), false, 5, 0,
        [&](URLConnection&, const Bytes& body, const Dictionary&, std::uint64_t, std::uint64_t, bool) {
            // The result is stored before done is set, so once the test sees done, the result is
            // final.
            onThatLoop = loop->isCurrent() && text(body) == "hello";
            done = true;
        });
    // This has to come before sendRequest(), as the test above shows that it has no effect later.
    connection->scheduleOnRunLoop(loop);
    connection->sendRequest();
    // The thread sleeps, for 5 seconds at most, instead of running the main loop. A completion
    // wrongly bound to the main loop would therefore never arrive.
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done);
    EXPECT_TRUE(onThatLoop);
}

TEST_F(URLConnectionTest, ManyConnectionsShareOneRunLoop) {
    constexpr int kCount = 60;
    // The callbacks all run on the main loop, which is this thread, so plain counters are enough.
    int finished = 0, good = 0;
    std::vector<std::shared_ptr<URLConnection>> connections;
    for (int i = 0; i < kCount; ++i) {
        auto connection = URLConnection::initWithRequest(
            requestFor(url(i % 2 ? "/hello" : "/chunked-odd")), false, 10, 0,
            [&](URLConnection&, const Bytes& body, const Dictionary&, std::uint64_t status, std::uint64_t error, bool) {
                ++finished;
                // Adds 1 only if all three conditions hold, so good equals kCount only when no
                // reply was mixed up or lost.
                good += error == 0 && status == 200 && !body.empty();
            });
        connection->sendRequest();
    }
    // The wait is longer than the 10 seconds each connection has, so a slow one ends with its own
    // error and is counted first.
    EXPECT_TRUE(waitFor([&] { return finished == kCount; }, 20));
    EXPECT_EQ(good, kCount);
}

TEST_F(URLConnectionTest, ConnectionRefusedIsAConnectError) {
    // Nothing listens on this port, so the system refuses the connection at once.
    const std::uint16_t closedPort = LocalServers::freeLoopbackPort();
    const FetchResult result = fetch(requestFor("http://127.0.0.1:" + std::to_string(closedPort) + "/"));
    EXPECT_EQ(result.error, URLConnectionErrorConnect);
}

TEST_F(URLConnectionTest, HostNamesAreResolved) {
    // The other tests reach the server by its address; this name has to go through the resolver
    // first.
    const FetchResult result = fetch(requestFor(server_->urlWithHost("localhost", "/hello")));
    EXPECT_EQ(result.error, 0u);
    EXPECT_EQ(text(result.body), "hello");
}

TEST_F(URLConnectionTest, IPv6LiteralsAreConnectedToDirectly) {
    const FetchResult result = fetch(requestFor(server_->urlWithHost("[::1]", "/echo")));
    // A machine without IPv6 fails in the same way as a closed port, which says nothing about the
    // literal, so the test is skipped.
    if (result.error == URLConnectionErrorConnect) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_EQ(result.error, 0u);
    // The echoed Host field must keep the brackets around the address, since without them the port
    // could not be told from it.
    EXPECT_NE(text(result.body).find("\"[::1]:" + std::to_string(server_->port()) + "\""), std::string::npos) << text(result.body);
}

TEST_F(URLConnectionTest, RetryMethodOneWaitsLongerEachTime) {
    std::vector<std::chrono::steady_clock::time_point> attempts;
    // The delegate notes the time at which each attempt begins, so the pauses between them can be
    // measured from outside.
    class AttemptClock : public URLConnectionDelegate {
    public:
        explicit AttemptClock(std::vector<std::chrono::steady_clock::time_point>* attempts) : attempts_(attempts) {}
        void urlConnectionSendingRequest(URLConnection&, const URLRequest&) override {
            attempts_->push_back(std::chrono::steady_clock::now());
        }

    private:
        // Not owned: the vector belongs to the test and is declared before the connection, so it
        // is destroyed after the test's own reference.
        std::vector<std::chrono::steady_clock::time_point>* attempts_;
    };
    // Two retries make three attempts, and so two gaps to measure.
    auto connection = URLConnection::initWithRequest(requestFor(url("/no-bytes")), false, 5, 2,
                                                     std::make_shared<AttemptClock>(&attempts));
    connection->setRetryMethod(1);
    connection->setRetryTimeout(0.1);
    connection->sendRequest();
    ASSERT_TRUE(waitFor([&] { return attempts.size() == 3; }));
    // Leaves time for a fourth attempt, which must not come.
    RunLoop::main().runForInterval(0.1);
    EXPECT_EQ(attempts.size(), 3u);
    const auto gap = [&](int i) { return std::chrono::duration<double>(attempts[i + 1] - attempts[i]).count(); };
    // Only lower bounds are checked, because a busy machine can make a pause longer but must not
    // make it shorter.
    EXPECT_GE(gap(0), 0.1);
    EXPECT_GE(gap(1), 0.2);
    // The pause doubles each time: 0.1 seconds before the second attempt, 0.2 before the third,
    // and 0.4 is left as the next value.
    EXPECT_DOUBLE_EQ(connection->retryTimeout(), 0.4);
    connection->cancel();
}

TEST_F(URLConnectionTest, RefusesRequestsItCannotWriteSafely) {
    // A request without a URL gives a null connection, so callers must check the result before
    // sending.
    EXPECT_FALSE(URLConnection::initWithRequest(URLRequest(), false, 5, 0));

    URLRequest injected = requestFor(url("/hello"));
    // The line break would end the field and let the rest of the value pass as a header of its
    // own.
    injected.setValue("1\r\nX-Injected: yes", "X-Value");
    Error error;
    // The refusal comes while the text is being built, before any socket exists, and the error
    // names the offending field.
    EXPECT_FALSE(URLConnection::serializeRequest(injected, false, &error));
    EXPECT_NE(error.description.find("X-Value"), std::string::npos);
    EXPECT_FALSE(URLConnection::initWithRequest(injected, false, 5, 0));

    // The URL is well formed but names no host, so there is nothing to connect to.
    URLRequest noHost(*URL::URLWithString("mailto:someone@example.com"));
    EXPECT_FALSE(URLConnection::initWithRequest(noHost, false, 5, 0));
}

TEST_F(URLConnectionTest, CancelFromAnotherThreadStopsEveryReport) {
    int reports = 0;
    auto connection = URLConnection::initWithRequest(
        requestFor(url("/delay?ms=300")), false, 5, 0,
        [&](URLConnection&, const Bytes&, const Dictionary&, std::uint64_t, std::uint64_t, bool) { ++reports; });
    connection->sendRequest();
    // The thread holds its own reference while it cancels. After the join cancel() has returned,
    // but the clean-up may still be waiting for the connection's loop, so the next line waits for
    // it.
    std::thread([connection] { connection->cancel(); }).join();
    EXPECT_TRUE(waitFor([&] { return !URLConnectionManager::shared().containsURLConnection(*connection); }));
    // Half a second is longer than the server's 300 ms delay, so a reply that was still being
    // listened for would have arrived by now.
    RunLoop::main().runForInterval(0.5);
    EXPECT_EQ(reports, 0);
    EXPECT_FALSE(connection->connected());
}

}  // namespace
