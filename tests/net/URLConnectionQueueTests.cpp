// Request queues: one request at a time, cancellation, the response cache, and relaying through
// the hub. Requests go to the byte-exact test server on loopback.

#include <thread>

#include <gtest/gtest.h>

#include "net/URLConnectionManager.h"
#include "net/URLConnectionQueue.h"
#include "platform/RunLoop.h"
#include "support/FakeURLConnectionHost.h"
#include "support/LocalServers.h"
#include "support/URLConnectionTestSupport.h"

namespace {

// Keeps responses in a map under a mutex. Body and headers are stored together in one dictionary,
// under "response" and "headers", which is the form a lookup hands back.
class MemoryResponseCache : public URLResponseCache {
public:
    std::optional<Dictionary> cacheItemForURLRequest(const std::string& requestKey) override {
        std::lock_guard lock(mutex);
        auto it = items.find(requestKey);
        // An empty optional is a miss; it differs from a stored response with an empty body.
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
    void addURLResponse(const Bytes& body, const Dictionary& headers, const std::string& requestKey) override {
        std::lock_guard lock(mutex);
        // A later response for the same key replaces the earlier one.
        items.insert_or_assign(requestKey, Dictionary::make({{"response", body}, {"headers", headers}}));
    }
    std::mutex mutex;
    std::map<std::string, Dictionary> items;
};

// Claims that a remote connection exists, which lets a handset's queue relay, and records each
// event instead of sending it.
class RecordingRelay : public URLConnectionQueueRelay {
public:
    bool haveRemoteConnection() override { return true; }
    void sendEvent(const Dictionary& params, std::int64_t type) override {
        std::lock_guard lock(mutex);
        events.emplace_back(type, params);
    }
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, Dictionary>> events;
};

// One completion callback, copied so that it can be checked after the callback has returned. The
// UUID is empty for an answer from the cache.
struct Report {
    std::optional<std::string> connectionUUID;
    std::string body;
    std::uint64_t status = 0;
    std::uint64_t error = 0;
};

class URLConnectionQueueTest : public ::testing::Test {
protected:
    // One server serves the whole suite. If it can't start, the reason is kept and each test is
    // skipped with it.
    static void SetUpTestSuite() { server_ = LocalServers::startTestServer(std::nullopt, &whyNot_); }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        // Set before the skip check and before any queue exists, so each test begins as a handset.
        host_.backend = false;
        if (!server_) GTEST_SKIP() << whyNot_;
        // The queue manager is shared by the whole process, so each test uses its own name as
        // queue UUID to avoid meeting another's queue.
        queueUUID_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    // These hooks are static and outlive a test. A sender left in place would still refer to a
    // vector on the stack of a finished test.
    void TearDown() override {
        URLConnectionQueueManager::setResponseCache(nullptr);
        URLConnectionQueueManager::setRelay(nullptr);
        URLConnectionQueueManager::setWebServiceEventSender(nullptr);
    }

    FakeURLConnectionHost host_;  // a handset, unless a test makes it the hub

    static std::string url(const std::string& path) { return server_->url(path); }
    // Asks the server through a separate curl process, so the query itself doesn't pass through
    // the queues being tested. The count comes back as text, which is why it is compared with
    // strings.
    static std::string serverCount(const std::string& key) {
        std::string output;
        LocalServers::run({"curl", "-s", url("/count?key=" + key)}, &output);
        return output;
    }
    // The returned block holds the vector by reference, so the vector must outlive the requests.
    // Setting doNotCache makes the block ask for its response to stay out of the cache.
    URLConnectionQueue::CompletionBlock recordInto(std::vector<Report>& reports, bool doNotCache = false) {
        return [&reports, doNotCache](const std::optional<std::string>& uuid, const Bytes& body, const Dictionary&,
                                      std::uint64_t status, std::uint64_t error, bool* keepOut) {
            reports.push_back({uuid, text(body), status, error});
            *keepOut = doNotCache;
        };
    }

    static inline std::unique_ptr<LocalServer> server_;
    static inline std::string whyNot_;
    std::string queueUUID_;
};

TEST_F(URLConnectionQueueTest, TheNextRequestStartsOnlyAfterThePreviousCallbackReturned) {
    auto queue = URLConnectionQueueManager::queueWithUUID(queueUUID_);
    std::vector<Report> reports;
    // Filled from inside the first callback with the number of times the server has seen the
    // second request.
    std::string secondSeenDuringFirstCallback;
    std::optional<std::string> first, second;
    ASSERT_EQ(queue->addURL(url("/delay?ms=200"), 5, 0, &first,
                            [&](const std::optional<std::string>& uuid, const Bytes& body, const Dictionary&, std::uint64_t status,
                                std::uint64_t error, bool*) {
                                // The second request is already queued at this point. If the queue
                                // started it before this callback returned, the server could have
                                // counted it by now.
                                secondSeenDuringFirstCallback = serverCount("queue-order");
                                reports.push_back({uuid, text(body), status, error});
                            }),
              URLConnectionQueue::AddResultQueued);
    // Shares its key with the count above, so the server's tally refers to this request alone.
    ASSERT_EQ(queue->addURL(url("/hello?key=queue-order"), 5, 0, &second, recordInto(reports)), URLConnectionQueue::AddResultQueued);
    EXPECT_TRUE(queue->isRunning());
    // The running request still counts, so both are in the queue.
    EXPECT_EQ(queue->count(), 2u);
    ASSERT_TRUE(waitFor([&] { return reports.size() == 2; }));
    EXPECT_EQ(secondSeenDuringFirstCallback, "0");
    EXPECT_EQ(serverCount("queue-order"), "1");
    EXPECT_EQ(reports[0].connectionUUID, first);
    EXPECT_EQ(reports[0].body, "waited 200");
    EXPECT_EQ(reports[1].connectionUUID, second);
    EXPECT_EQ(reports[1].body, "hello");
    // An empty queue leaves the manager.
    EXPECT_TRUE(waitFor([&] { return !queue->isRunning(); }));
    // The retired queue is still held here, so a different pointer means that the manager made a
    // new one for the same UUID.
    EXPECT_NE(URLConnectionQueueManager::queueWithUUID(queueUUID_), queue);
}

TEST_F(URLConnectionQueueTest, GoodResponsesAreAnsweredFromTheCacheAfterwards) {
    auto cache = std::make_shared<MemoryResponseCache>();
    URLConnectionQueueManager::setResponseCache(cache);
    const std::string request = url("/hello?key=cached");
    std::vector<Report> reports;

    auto queue = URLConnectionQueueManager::queueWithUUID(queueUUID_);
    queue->setCacheResponses(true);
    ASSERT_EQ(queue->addURL(request, 5, 0, nullptr, recordInto(reports)), URLConnectionQueue::AddResultQueued);
    ASSERT_TRUE(waitFor([&] { return reports.size() == 1; }));

    // The first queue may have emptied and left the manager, and a new one starts with caching
    // off, so both the queue and the flag are set up again.
    queue = URLConnectionQueueManager::queueWithUUID(queueUUID_);
    queue->setCacheResponses(true);
    // The preset value shows that an answer from the cache clears the output, as no connection was
    // made.
    std::optional<std::string> used = "stale";
    EXPECT_EQ(queue->addURL(request, 5, 0, &used, recordInto(reports)), URLConnectionQueue::AddResultFromCache);
    // No wait is needed or wanted: the callback has to run before addURL returns.
    ASSERT_EQ(reports.size(), 2u);  // called back inside the add
    EXPECT_FALSE(used);
    EXPECT_FALSE(reports[1].connectionUUID);
    EXPECT_EQ(reports[1].body, "hello");
    EXPECT_EQ(reports[1].status, 200u);
    // The count is still 1, so the second answer came without a request to the server.
    EXPECT_EQ(serverCount("cached"), "1");

    // Not cached: an error status, or a callback that keeps the response out.
    for (const auto& [path, keepOut] : {std::pair<std::string, bool>{"/status?code=404&body=x", false}, {"/hello?k=2", true}}) {
        // Each path gets a queue with caching on, so the response stays out because of its status
        // or the callback's wish, not because of the flag.
        queue = URLConnectionQueueManager::queueWithUUID(queueUUID_);
        queue->setCacheResponses(true);
        const std::size_t before = reports.size();
        queue->addURL(url(path), 5, 0, nullptr, recordInto(reports, keepOut));
        ASSERT_TRUE(waitFor([&] { return reports.size() == before + 1; }));
        EXPECT_FALSE(cache->cacheItemForURLRequest(url(path))) << path;
    }
}

TEST_F(URLConnectionQueueTest, ASchemeInCapitalsStillMeansTLS) {
    std::string whyNot;
    const TestCertificates* certificates = LocalServers::certificates(&whyNot);
    if (!certificates) GTEST_SKIP() << whyNot;
    // The server speaks TLS with a self-signed certificate, which is accepted below because the
    // host is written as a loopback address.
    auto tlsServer = LocalServers::startTestServer(std::make_pair(certificates->selfSignedCertificate, certificates->selfSignedKey),
                                                   &whyNot);
    if (!tlsServer) GTEST_SKIP() << whyNot;
    std::vector<Report> reports;
    // If the scheme were compared in lower case only, the request would go out without TLS and
    // this server could not answer it.
    const std::string request = "HTTPS://127.0.0.1:" + std::to_string(tlsServer->port()) + "/hello";
    ASSERT_EQ(URLConnectionQueueManager::queueWithUUID(queueUUID_)->addURL(request, 5, 0, nullptr, recordInto(reports)), 0);
    ASSERT_TRUE(waitFor([&] { return reports.size() == 1; }));
    EXPECT_EQ(reports[0].error, 0u);
    EXPECT_EQ(reports[0].body, "hello");
}

TEST_F(URLConnectionQueueTest, CancellingEverythingSilencesTheQueueAndRetiresIt) {
    auto queue = URLConnectionQueueManager::queueWithUUID(queueUUID_);
    std::vector<Report> reports;
    queue->addURL(url("/delay?ms=300"), 5, 0, nullptr, recordInto(reports));
    queue->addURL(url("/hello"), 5, 0, nullptr, recordInto(reports));
    // Cancelling while the first request waits on the server covers both a running and a waiting
    // request.
    queue->cancelAllConnections();
    // Checked without running the loop: the queue must be stopped and empty as soon as the cancel
    // returns.
    EXPECT_FALSE(queue->isRunning());
    EXPECT_EQ(queue->count(), 0u);
    auto fresh = URLConnectionQueueManager::queueWithUUID(queueUUID_);
    EXPECT_NE(fresh, queue);
    // A retired queue passes nothing on to its successor; caching starts off.
    EXPECT_FALSE(fresh->cacheResponses());
    // 0.6 seconds is twice the server's delay of 300 ms, so a late answer would have shown up by
    // the check below.
    RunLoop::main().runForInterval(0.6);
    EXPECT_TRUE(reports.empty());
}

TEST_F(URLConnectionQueueTest, CancellingTheHeadStartsTheNext) {
    auto queue = URLConnectionQueueManager::queueWithUUID(queueUUID_);
    std::vector<Report> reports;
    std::optional<std::string> head, next;
    // This response does not end by itself, so within its 30-second timeout only the cancellation
    // can let the second request start.
    queue->addURL(url("/never-ends"), 30, 0, &head, recordInto(reports));
    queue->addURL(url("/hello"), 5, 0, &next, recordInto(reports));
    // The connection is held across the cancel so that the registry can still be asked about it at
    // the end.
    auto headConnection = queue->urlConnectionForUUID(*head);
    ASSERT_TRUE(headConnection);
    EXPECT_EQ(queue->uuidForURLConnection(*headConnection), head);
    queue->cancelConnectionWithUUID(*head);
    // An unknown UUID is ignored and must not disturb the request that has just moved to the
    // front.
    queue->cancelConnectionWithUUID("unknown");
    ASSERT_TRUE(waitFor([&] { return reports.size() == 1; }));
    // The cancelled head makes no report of its own, so the first entry belongs to the second
    // request.
    EXPECT_EQ(reports[0].connectionUUID, next);
    // The registry lets go of a cancelled connection some time later, so this is polled.
    EXPECT_TRUE(waitFor([&] { return !URLConnectionManager::shared().containsURLConnection(*headConnection); }));
}

TEST_F(URLConnectionQueueTest, RequestsThatCannotBeBuiltAreNotQueued) {
    auto queue = URLConnectionQueueManager::queueWithUUID(queueUUID_);
    std::vector<Report> reports;
    // A request string may start with a method, but PATCH is not one that is accepted here.
    EXPECT_EQ(queue->addURL("PATCH http://127.0.0.1/", 5, 0, nullptr, recordInto(reports)), URLConnectionQueue::AddResultNotQueued);
    EXPECT_EQ(queue->addURL("not a url", 5, 0, nullptr, recordInto(reports)), URLConnectionQueue::AddResultNotQueued);
    // A second request under a connection UUID in use would strand one of them.
    EXPECT_EQ(queue->addURL(url("/delay?ms=100"), 5, 0, std::string("same"), nullptr, recordInto(reports)), 0);
    // The first request takes 100 ms and still holds the UUID "same" when the second arrives.
    EXPECT_EQ(queue->addURL(url("/hello"), 5, 0, std::string("same"), nullptr, recordInto(reports)),
              URLConnectionQueue::AddResultNotQueued);
    ASSERT_TRUE(waitFor([&] { return reports.size() == 1; }));
    // The surviving report is the first request's, so the refused one did not take its place.
    EXPECT_EQ(reports[0].body, "waited 100");
}

TEST_F(URLConnectionQueueTest, RequestsWithoutACallbackLeaveTheQueueByThemselves) {
    auto queue = URLConnectionQueueManager::queueWithUUID(queueUUID_);
    // Without a callback there is no report to wait for. The queue has to move on by itself after
    // a response and also after the second request, whose path sends no bytes.
    queue->addURL(url("/hello?key=no-callback"), 5, 0, nullptr, nullptr);
    queue->addURL(url("/no-bytes?key=no-callback"), 5, 0, nullptr, nullptr);
    EXPECT_TRUE(waitFor([&] { return queue->count() == 0; }));
    EXPECT_FALSE(queue->isRunning());
    // Both requests use the same key, so 2 shows that each was really sent and not just dropped.
    EXPECT_EQ(serverCount("no-callback"), "2");
}

TEST_F(URLConnectionQueueTest, AddingFromManyThreadsKeepsEveryRequest) {
    constexpr int kThreads = 4, kEach = 15;
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    std::mutex orderMutex;
    std::vector<std::string> order;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Four threads share two queues: 0 and 2 use the first, 1 and 3 the second. The
                // queue is looked up for each request, because one that empties between two adds
                // is retired and must be replaced.
                auto queue = URLConnectionQueueManager::queueWithUUID(queueUUID_ + std::to_string(t % 2));
                queue->addURL(url("/hello"), 10, 0, nullptr,
                              [&, t, i](const std::optional<std::string>&, const Bytes& body, const Dictionary&, std::uint64_t,
                                        std::uint64_t error, bool*) {
                                  // The two queues' callbacks and the test share this vector, so
                                  // entries are added under the lock.
                                  std::lock_guard lock(orderMutex);
                                  if (error == 0 && text(body) == "hello") order.push_back(std::to_string(t) + "." + std::to_string(i));
                                  // Counted after the entry is stored, so once the total is
                                  // reached the vector is complete and can be read without the
                                  // lock.
                                  ++done;
                              });
            }
        });
    }
    // The adding threads are joined before the wait, so all 60 requests have been handed over by
    // then.
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(waitFor([&] { return done == kThreads * kEach; }, 30));
    // An error or a wrong body leaves an entry out, so 60 entries mean 60 good answers.
    EXPECT_EQ(order.size(), static_cast<std::size_t>(kThreads * kEach));
    // Within one thread's requests to one queue, the order of adding is the order of completion.
    for (int t = 0; t < kThreads; ++t) {
        // Starts below zero so that request 0 passes the first comparison.
        int last = -1;
        for (const std::string& entry : order) {
            // Entries look like "2.7", thread and request. Other threads' entries may lie between,
            // since two threads share each queue.
            if (entry.starts_with(std::to_string(t) + ".")) {
                const int i = std::stoi(entry.substr(entry.find('.') + 1));
                // A plain increase is enough here; the size check above has already ruled out
                // missing entries.
                EXPECT_GT(i, last);
                last = i;
            }
        }
    }
}

TEST_F(URLConnectionQueueTest, AHandsetRelaysThroughItsHub) {
    auto relay = std::make_shared<RecordingRelay>();
    URLConnectionQueueManager::setRelay(relay);
    auto queue = URLConnectionQueueManager::queueWithUUID(queueUUID_);
    queue->setCacheResponses(true);
    // Relayed results are reported where the fetch of the body ends: another thread.
    std::mutex reportMutex;
    std::vector<Report> reports;
    auto record = [&](const std::optional<std::string>& uuid, const Bytes& body, const Dictionary&, std::uint64_t status,
                      std::uint64_t error, bool*) {
        std::lock_guard lock(reportMutex);
        reports.push_back({uuid, text(body), status, error});
    };
    // Takes the lock itself, so it must not be called while the lock is held.
    auto reported = [&] {
        std::lock_guard lock(reportMutex);
        return reports.size();
    };
    std::optional<std::string> used;
    ASSERT_EQ(queue->addURL(url("/hello?key=relayed"), 7.5, 2, &used, record), 0);
    // The event is recorded before addURL returns, so no wait comes first.
    ASSERT_EQ(relay->events.size(), 1u);
    // These names refer into the recorded vector, so they hold only as long as no further event is
    // added.
    const auto& [type, params] = relay->events[0];
    EXPECT_EQ(type, URLConnectionQueue::rawURLRequestEvent);
    // The relay gets the address in the form the request parser gives it, so the expected value
    // goes through the same parser.
    EXPECT_EQ(params.stringForKey("url_string"), URLRequest::mutableURLRequestFromStringRequest(url("/hello?key=relayed"))->absoluteString());
    EXPECT_EQ(params.doubleForKey("timeout"), 7.5);
    EXPECT_EQ(params.integerForKey("retries"), 2);
    // The hub's answer is matched by this UUID, so it has to be the one given to the caller.
    EXPECT_EQ(params.stringForKey("connection_uuid"), used);
    EXPECT_EQ(params.stringForKey("queue_uuid"), queueUUID_);
    EXPECT_EQ(params.boolForKey("queue_cache"), true);

    // The hub's answer for an unknown connection is ignored; for ours the body is fetched from the
    // hub, which this build cannot reach: the request completes with status all ones and error 9.
    queue->rawResultsWithDictionary(Dictionary::make({{"connection_uuid", "unknown"}, {"http_status_code", 200}, {"error_code", 0}}));
    // The hub reports 200 and no error here, yet the caller sees the failure of the body fetch
    // instead.
    queue->rawResultsWithDictionary(Dictionary::make({{"connection_uuid", *used}, {"http_status_code", 200}, {"error_code", 0}}));
    ASSERT_TRUE(waitFor([&] { return reported() == 1; }));
    // Locked only after the wait, because the condition above takes the same mutex on each try.
    std::lock_guard lock(reportMutex);
    EXPECT_EQ(reports[0].connectionUUID, used);
    EXPECT_EQ(reports[0].status, UINT64_MAX);
    EXPECT_EQ(reports[0].error, URLConnectionErrorInternal);
    // The handset did not contact the server itself, so the request went through the relay alone.
    EXPECT_EQ(serverCount("relayed"), "0");
    EXPECT_TRUE(waitFor([&] { return !queue->isRunning(); }));
}

TEST_F(URLConnectionQueueTest, TheHubPerformsRelayedRequestsAndAnswersWithEvent12) {
    // Switched on before the queue is used, so that it acts as the hub and performs requests
    // itself.
    host_.backend = true;
    URLConnectionQueueManager::setRelay(std::make_shared<RecordingRelay>());  // the hub never relays
    std::vector<std::pair<std::int64_t, Dictionary>> sent;
    // The sender keeps a reference to the local vector; TearDown removes it again.
    URLConnectionQueueManager::setWebServiceEventSender(
        [&](const Dictionary& params, std::int64_t type) { sent.emplace_back(type, params); });

    auto queue = URLConnectionQueueManager::queueWithUUID(queueUUID_);
    // This entry lacks both the retries and a connection UUID, and no event is expected for it.
    queue->addRawURLWithDictionary(Dictionary::make({{"url_string", "GET " + url("/hello")}, {"timeout", 5.0}}));  // no retries
    queue->addRawURLWithDictionary(Dictionary::make(
        {{"url_string", "GET " + url("/status?code=201&body=x")}, {"timeout", 5.0}, {"retries", 0}, {"connection_uuid", "C1"}}));
    ASSERT_TRUE(waitFor([&] { return !sent.empty(); }));
    // Gives an unwanted second event another 0.1 seconds to show up before the count is checked.
    RunLoop::main().runForInterval(0.1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, URLConnectionQueue::rawURLResultEvent);
    EXPECT_EQ(sent[0].second.stringForKey("queue_uuid"), queueUUID_);
    EXPECT_EQ(sent[0].second.stringForKey("connection_uuid"), "C1");
    // The 201 reaches the event unchanged, next to an error code of 0: status and transport error
    // are reported apart.
    EXPECT_EQ(sent[0].second.integerForKey("http_status_code"), 201);
    EXPECT_EQ(sent[0].second.integerForKey("error_code"), 0);
}

}  // namespace

namespace {

// The queue carries device URLs and relayed requests alike: TLS comes from the parsed request, and
// only a host written as a home-network address goes unchecked.
class URLConnectionQueueTLSTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without certificates no server is started, the pointers stay null and SetUp skips each
        // test with the reason.
        const TestCertificates* certificates = LocalServers::certificates(&whyNot_);
        if (!certificates) return;
        trusted_ = LocalServers::startTestServer(std::make_pair(certificates->serverCertificate, certificates->serverKey), &whyNot_);
        selfSigned_ = LocalServers::startTestServer(
            std::make_pair(certificates->selfSignedCertificate, certificates->selfSignedKey), &whyNot_);
        // Makes the test authority trusted, so the first server's certificate can be verified
        // while the self-signed one cannot.
        URLConnection::setTrustedCertificatesFile(certificates->caCertificate);
    }
    // The trusted file is a static setting of the connection class and would otherwise carry over
    // into later suites.
    static void TearDownTestSuite() {
        URLConnection::setTrustedCertificatesFile("");
        trusted_.reset();
        selfSigned_.reset();
    }
    void SetUp() override {
        if (!trusted_ || !selfSigned_) GTEST_SKIP() << whyNot_;
    }
    static inline std::unique_ptr<LocalServer> trusted_, selfSigned_;
    static inline std::string whyNot_;
};

}  // namespace

TEST_F(URLConnectionQueueTLSTest, TLSComesFromTheParsedRequestAndNamesAreVerified) {
    struct Case {
        std::string request;
        std::uint64_t error;
    };
    // The device is the self-signed server addressed by number, so its certificate goes unchecked.
    const std::string device = "127.0.0.1:" + std::to_string(selfSigned_->port());
    // The two localhost rows differ only in the server behind the name: the self-signed one fails
    // the handshake, the one issued by the trusted authority passes. Both names lead to the same
    // machine as the numeric address, so how the host is written makes the difference.
    const std::vector<Case> cases = {
        // The relayed form begins with its method: still TLS, credentials and all.
        {"POST https://" + device + "/echo\nAuthorization: Bearer secret\n\nbody", 0},
        {"HTTPS://" + device + "/hello", 0},
        {"GET https://" + device + "/hello", 0},
        // A name is verified, even one that resolves to loopback.
        {"GET https://localhost:" + std::to_string(selfSigned_->port()) + "/hello", URLConnectionErrorSSLConnect},
        {"GET https://localhost:" + std::to_string(trusted_->port()) + "/hello", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto queue = URLConnectionQueueManager::queueWithUUID("tls-choice");
        std::vector<Report> reports;
        ASSERT_EQ(queue->addURL(c.request, 5, 0, nullptr,
                                [&](const std::optional<std::string>&, const Bytes& body, const Dictionary&, std::uint64_t status,
                                    std::uint64_t error, bool*) { reports.push_back({std::nullopt, text(body), status, error}); }),
                  URLConnectionQueue::AddResultQueued);
        // The callback writes to a vector of this loop pass, so the pass must not end before the
        // report is in.
        ASSERT_TRUE(waitFor([&] { return reports.size() == 1; }));
        EXPECT_EQ(reports[0].error, c.error);
        // The status is checked only on success, since a failed handshake brings no HTTP response.
        if (c.error == 0) {
            EXPECT_EQ(reports[0].status, 200u);
        }
    }
}
