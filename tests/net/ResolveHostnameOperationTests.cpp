/*
 * Checks hostname lookups that run in the background: what they report, how they are cancelled,
 * and how an operation queue limits what runs at once. Each operation's callbacks record into a
 * shared Outcome, while the test submits the operation, polls isFinished() and then reads the
 * record. Tests that let a lookup run do so inside a loopback-only network namespace, where
 * HeldNameServer takes the place of the configured name server so that a lookup can be caught in
 * progress. The queue test needs no network: its operations are gates that the test opens by hand.
 */
#include "net/ResolveHostnameOperation.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/NetworkNamespace.h"

namespace {

using namespace std::chrono_literals;

// What one operation reported, safe to read from the test thread.
struct Outcome {
    // Guards the fields below. Tests that read them directly do so only after isFinished() was
    // seen true; before that, go through reports().
    std::mutex mutex;
    int completions = 0;
    int failures = 0;
    std::optional<std::string> ipv4;
    std::optional<std::string> ipv6;

    int reports() {
        std::lock_guard lock(mutex);
        return completions + failures;
    }
};

// Both callbacks hold their own reference to the outcome, so the record outlives a test body that
// returns early from a failed ASSERT while the operation is still running.
std::shared_ptr<ResolveHostnameOperation> makeOperation(const std::string& name, const std::shared_ptr<Outcome>& outcome) {
    return ResolveHostnameOperation::initWithHostname(
        name,
        [outcome](ResolveHostnameOperation&, const std::optional<std::string>& ipv4, const std::optional<std::string>& ipv6) {
            std::lock_guard lock(outcome->mutex);
            ++outcome->completions;
            outcome->ipv4 = ipv4;
            outcome->ipv6 = ipv6;
        },
        [outcome](ResolveHostnameOperation&) {
            std::lock_guard lock(outcome->mutex);
            ++outcome->failures;
        });
}

// Looks at the condition before the clock, so one that already holds returns true without
// sleeping, and even a zero timeout checks once. The steady clock keeps the deadline right when
// the system time is changed.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class ResolveHostnameOperationTest : public ::testing::Test {
protected:
    std::string logText() const { return log_.text(); }

    // A private network namespace with loopback only: lookups made inside cannot leave the machine.
    // Threads started inside (the operations' own threads) stay inside.
    void inIsolatedNetwork(const std::function<void(NetworkNamespace&)>& body) {
        std::string whyNot;
        auto ns = NetworkNamespace::create(&whyNot);
        // GTEST_SKIP and ASSERT return only from the function that holds them: this helper, or the
        // body lambda when used in there. The test carries on after the call, so code that depends
        // on the body having run belongs inside the body.
        if (!ns) GTEST_SKIP() << "needs a private network namespace, so that no lookup leaves the machine: " << whyNot;
        std::string error;
        ASSERT_TRUE(ns->runInside([&] { body(*ns); }, &error)) << error;
    }

private:
    LogCapture log_;
};

// --- Resolving --------------------------------------------------------------------------------------

TEST_F(ResolveHostnameOperationTest, NamesAndLiteralsResolveToTheirFirstAddressOfEachFamily) {
    struct Case {
        const char* name;
        std::optional<std::string> ipv4;
        std::optional<std::string> ipv6;
        bool checkIPv6;  // whether "localhost" also has ::1 depends on the hosts file
    };
    const Case cases[] = {
        {"localhost", "127.0.0.1", std::nullopt, false},
        {"127.0.0.1", "127.0.0.1", std::nullopt, true},
        {"10.1.2.3", "10.1.2.3", std::nullopt, true},  // a literal is never looked up
        {"::1", std::nullopt, "::1", true},
        {"fe80::1:2", std::nullopt, "fe80::1:2", true},
    };
    inIsolatedNetwork([&](NetworkNamespace&) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto outcome = std::make_shared<Outcome>();
            auto operation = makeOperation(c.name, outcome);
            ResolveHostnameOperationQueue::resolveHostname(operation);
            ASSERT_TRUE(pollUntil([&] { return operation->isFinished(); }));
            EXPECT_EQ(outcome->completions, 1);
            EXPECT_EQ(outcome->failures, 0);
            EXPECT_EQ(outcome->ipv4, c.ipv4);
            if (c.checkIPv6) {
                EXPECT_EQ(outcome->ipv6, c.ipv6);
            }
            EXPECT_EQ(operation->ipv4Address(), outcome->ipv4);
            EXPECT_FALSE(operation->isExecuting());
        }
    });
}

// The missing log line is the evidence that the resolver was not called: a resolver error is
// logged under that prefix, as the next test shows.
TEST_F(ResolveHostnameOperationTest, EmptyNameFailsOnceWithoutAsking) {
    auto outcome = std::make_shared<Outcome>();
    auto operation = makeOperation("", outcome);
    ResolveHostnameOperationQueue::resolveHostname(operation);
    ASSERT_TRUE(pollUntil([&] { return operation->isFinished(); }));
    EXPECT_EQ(outcome->failures, 1);
    EXPECT_EQ(outcome->completions, 0);
    EXPECT_EQ(logText().find("resolveHostname: error"), std::string::npos) << "the resolver was not asked";
}

TEST_F(ResolveHostnameOperationTest, UnknownNameFailsOnceWithTheResolversTextAndDoesNotStick) {
    inIsolatedNetwork([&](NetworkNamespace&) {
        auto outcome = std::make_shared<Outcome>();
        // The .invalid top-level domain is reserved, so this name cannot come to exist.
        auto operation = makeOperation("tovrin-test.invalid", outcome);
        ResolveHostnameOperationQueue::resolveHostname(operation);
        // With glibc's usual settings, five seconds a try and two tries per server, an unanswered
        // lookup can use up pollUntil's default ten seconds, so this wait is longer.
        ASSERT_TRUE(pollUntil([&] { return operation->isFinished(); }, 30s));
        EXPECT_EQ(outcome->failures, 1);
        EXPECT_EQ(outcome->completions, 0);
        const std::string log = logText();
        const std::string prefix = "resolveHostname: error \"";
        const auto at = log.find(prefix);
        ASSERT_NE(at, std::string::npos) << log;
        // The search starts just past the opening quote. An empty resolver text would put the
        // closing quote at exactly at + prefix.size() and fail the strict comparison below. The
        // text itself is not compared, since its wording belongs to the resolver.
        const auto end = log.find('"', at + prefix.size());
        EXPECT_GT(end, at + prefix.size()) << "the resolver's text is in the line";
        const std::string rest = "\" resolving hostname \"tovrin-test.invalid\"";
        EXPECT_EQ(log.compare(end, rest.size(), rest), 0) << log.substr(at, 120);

        // The next request asks again and succeeds.
        auto again = std::make_shared<Outcome>();
        auto next = makeOperation("localhost", again);
        ResolveHostnameOperationQueue::resolveHostname(next);
        ASSERT_TRUE(pollUntil([&] { return next->isFinished(); }));
        EXPECT_EQ(again->completions, 1);
    });
}

// --- Cancelling -------------------------------------------------------------------------------------

TEST_F(ResolveHostnameOperationTest, CancelledBeforeStartFinishesWithoutCallingBack) {
    auto outcome = std::make_shared<Outcome>();
    auto operation = makeOperation("localhost", outcome);
    // Cancelled before any queue has it. Submitting it afterwards must still bring it to finished,
    // or whoever waits on it would wait for ever.
    ResolveHostnameOperationQueue::cancelResolveHostnameOperation(operation);
    ResolveHostnameOperationQueue::resolveHostname(operation);
    ASSERT_TRUE(pollUntil([&] { return operation->isFinished(); }));
    // A callback that must not come cannot be polled for, so a short wait gives a late one time to
    // show up.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(outcome->reports(), 0);
    EXPECT_TRUE(operation->isCancelled());
}

// A name server inside the namespace, at the address the resolver is configured with, that tells
// the test when a query arrives and answers "no such name" only when asked to.
class HeldNameServer {
public:
    // Nothing when the resolver's configuration names no IPv4 server.
    static std::unique_ptr<HeldNameServer> start(NetworkNamespace& ns, std::string* whyNot) {
        std::ifstream config("/etc/resolv.conf");
        std::string line;
        std::string server;
        while (std::getline(config, line)) {
            std::istringstream words(line);
            std::string keyword;
            if (words >> keyword && keyword == "nameserver" && words >> server) break;
            server.clear();
        }
        in_addr address{};
        if (server.empty() || inet_pton(AF_INET, server.c_str(), &address) != 1) {
            *whyNot = "no IPv4 name server in /etc/resolv.conf";
            return nullptr;
        }
        // On the namespace's loopback: the queries never leave it.
        if ((ntohl(address.s_addr) >> 24) != 127 && !ns.ip({"addr", "add", server + "/32", "dev", "lo"}, whyNot)) {
            return nullptr;
        }
        // The object owns the socket from here on, so the return after a failed bind closes it
        // through the destructor. Plain new is used because std::make_unique cannot reach the
        // private constructor.
        std::unique_ptr<HeldNameServer> held(new HeldNameServer());
        held->fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_addr = address;
        // Port 53 is where the resolver sends its queries; resolv.conf has no way to name another.
        bound.sin_port = htons(53);
        if (bind(held->fd_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
            *whyNot = "cannot bind the name server's address";
            return nullptr;
        }
        return held;
    }
    ~HeldNameServer() { close(fd_); }

    // Waits for a query; true when one came.
    bool waitForQuery(std::chrono::milliseconds timeout) {
        // Only polls and does not read: the query stays in the socket, unanswered, until
        // answerUntil takes it. That is what keeps the lookup held.
        pollfd entry{fd_, POLLIN, 0};
        return poll(&entry, 1, static_cast<int>(timeout.count())) == 1;
    }
    // Answers every pending query with "no such name" (RCODE 3), until `done` is true.
    void answerUntil(const std::function<bool()>& done) {
        // The loop has no deadline and ends only when done turns true. The short wait inside makes
        // sure done is looked at again even when no query comes.
        while (!done()) {
            if (!waitForQuery(20ms)) continue;
            unsigned char packet[512];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t count = recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &length);
            // A DNS header is 12 bytes. A shorter datagram, or a failed read with count -1, has no
            // complete header to turn into a reply.
            if (count < 12) continue;
            // The query itself is sent back as the reply, so its ID and question match what the
            // resolver is waiting for.
            packet[2] |= 0x80;                           // a response
            // Keeps the three bits of 0x70 and sets the others: 0x00 becomes 0x83, and 0x20
            // becomes 0xA3.
            packet[3] = (packet[3] & 0x70) | 0x80 | 3;  // recursion available, no such name
            sendto(fd_, packet, static_cast<std::size_t>(count), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

private:
    HeldNameServer() = default;
    int fd_ = -1;
};

TEST_F(ResolveHostnameOperationTest, CancelledWhileRunningFinishesWithoutCallingBack) {
    struct Case {
        const char* name;
        bool cancelAll;
    };
    const Case cases[] = {{"cancel one", false}, {"cancel all", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a namespace of its own, so adding the address and binding the port start
        // afresh.
        inIsolatedNetwork([&](NetworkNamespace& ns) {
            std::string whyNot;
            auto server = HeldNameServer::start(ns, &whyNot);
            if (!server) GTEST_SKIP() << whyNot;
            auto outcome = std::make_shared<Outcome>();
            auto operation = makeOperation("tovrin-test.invalid", outcome);
            ResolveHostnameOperationQueue::resolveHostname(operation);
            // The query's arrival shows that the operation is inside the lookup, so the cancel
            // below lands in the middle of it and not before the start.
            ASSERT_TRUE(server->waitForQuery(10s)) << "the lookup is under way";
            EXPECT_TRUE(operation->isExecuting());

            if (c.cancelAll) {
                ResolveHostnameOperationQueue::cancelAllResolveHostnameOperations();
                EXPECT_EQ(ResolveHostnameOperationQueue::queue(), nullptr);
            } else {
                ResolveHostnameOperationQueue::cancelResolveHostnameOperation(operation);
            }
            // The lookup may still be blocked on the held query, so it is answered now. The answer
            // would otherwise be reported as a failure; a cancelled operation must keep it to
            // itself.
            server->answerUntil([&] { return operation->isFinished(); });
            EXPECT_EQ(outcome->reports(), 0);

            // The queue goes on (a new one after cancelling all).
            auto later = std::make_shared<Outcome>();
            // A literal needs no answer from the held server, which nobody is serving at this
            // point.
            auto next = makeOperation("127.0.0.1", later);
            ResolveHostnameOperationQueue::resolveHostname(next);
            ASSERT_TRUE(pollUntil([&] { return next->isFinished(); }));
            EXPECT_EQ(later->completions, 1);
        });
    }
}

// --- The queue --------------------------------------------------------------------------------------

// An operation that runs until the test lets it finish.
class GateOperation : public AsynchronousOperation {
public:
    static std::shared_ptr<GateOperation> make() { return std::shared_ptr<GateOperation>(new GateOperation()); }
    void open() { gate_ = true; }
    std::atomic<bool> ran{false};

protected:
    void main() override {
        // The test thread reads ran and sets gate_ while this runs, hence the atomics. The loop
        // does not look at cancellation, so an operation that has started ends only through
        // open().
        ran = true;
        while (!gate_) std::this_thread::sleep_for(1ms);
        completeOperation();
    }
    const char* threadName() const override { return "gate"; }
    void releaseCallbacks() override {}

private:
    std::atomic<bool> gate_{false};
};

TEST(OperationQueueTest, RunsAtMostItsWidthAndTheRestInOrder) {
    auto queue = OperationQueue::make(2);
    std::vector<std::shared_ptr<GateOperation>> operations;
    for (int i = 0; i < 4; ++i) {
        operations.push_back(GateOperation::make());
        queue->addOperation(operations.back());
    }
    ASSERT_TRUE(pollUntil([&] { return operations[0]->ran && operations[1]->ran; }));
    // Gives an operation started beyond the width time to show itself before the checks that it
    // did not run.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(operations[2]->ran);
    EXPECT_FALSE(operations[3]->ran);
    // The count covers running and waiting operations: two of each here.
    EXPECT_EQ(queue->operationCount(), 4u);

    // Frees one of the two places. Operation 2 takes it, and operation 3 still waits because 0 and
    // 2 now fill the width.
    operations[1]->open();
    ASSERT_TRUE(pollUntil([&] { return operations[2]->ran.load(); }));
    EXPECT_FALSE(operations[3]->ran);

    // A waiting operation that is cancelled finishes at once, without running.
    operations[3]->cancel();
    ASSERT_TRUE(pollUntil([&] { return operations[3]->isFinished(); }));
    EXPECT_FALSE(operations[3]->ran);

    operations[0]->open();
    operations[2]->open();
    // Operations 0 and 2 must be opened first, since both have started and would otherwise keep
    // the count above zero.
    ASSERT_TRUE(pollUntil([&] { return queue->operationCount() == 0; }));
}

}  // namespace
