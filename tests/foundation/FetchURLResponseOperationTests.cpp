/*
 * Runs fetch operations through the shared queue and checks how they end: with an answer, an
 * error, a timeout or a cancellation, and with no more than one report. Outcome supplies the
 * callbacks and records what they receive, while HeldFetch keeps the service's completion so that
 * a test decides when the answer comes. A typical test queues an operation, waits until it has
 * fetched, answers it, and waits for it to finish before reading the outcome. The queue outlives
 * the single test, so the fixture waits for it to empty after each one.
 */
#include "foundation/FetchURLResponseOperation.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/URLConnectionTestSupport.h"

namespace {

using namespace std::chrono_literals;

// The callbacks hold a pointer to this object, so a test has to wait for its operations to finish
// or report before it returns. An entry in completedRequests, bodies and headers shares its index
// with the other two.
struct Outcome {
    // Callbacks may come from another thread than the test's. Tests read the vectors without this
    // lock only after waiting for the reports.
    std::mutex mutex;
    std::vector<std::string> completedRequests;
    std::vector<Bytes> bodies;
    std::vector<Dictionary> headers;
    std::vector<Error> errors;

    FetchURLResponseOperation::CompleteBlock completeBlock() {
        return [this](const std::string& request, const Bytes& body, const Dictionary& headerFields) {
            std::lock_guard lock(mutex);
            completedRequests.push_back(request);
            bodies.push_back(body);
            headers.push_back(headerFields);
        };
    }
    FetchURLResponseOperation::FailedBlock failedBlock() {
        return [this](const std::string&, const Error& error) {
            std::lock_guard lock(mutex);
            errors.push_back(error);
        };
    }
    // Counts successes and failures together under the lock, so it can be polled while callbacks
    // are still arriving.
    std::size_t reports() {
        std::lock_guard lock(mutex);
        return completedRequests.size() + errors.size();
    }
};

// A fetch whose service answers when the test says so (or throws, or never answers).
class HeldFetch : public FetchURLResponseOperation {
public:
    enum class Behaviour { Hold, Throw };

    // The constructor is private, which rules out std::make_shared, so the object is created with
    // new and handed straight to the shared pointer.
    static std::shared_ptr<HeldFetch> make(const std::string& request, Outcome& outcome, Behaviour behaviour = Behaviour::Hold) {
        return std::shared_ptr<HeldFetch>(new HeldFetch(request, outcome, behaviour));
    }
    bool fetched() const { return fetched_.load(); }
    // Answers as the remote-access service would, from this thread.
    void answer(std::optional<Bytes> body, std::optional<Dictionary> headers, std::optional<Error> error) {
        // The completion is copied under the lock and called after the lock is released, so
        // whatever it sets off does not run with mutex_ held. The stored one stays in place, which
        // lets a test answer a second time or too late.
        RemoteAccessService::URLResponseCompletion report;
        {
            std::lock_guard lock(mutex_);
            report = report_;
        }
        // Stops an answer that comes before the fetch. The assertion leaves only this method, not
        // the test that called it.
        ASSERT_TRUE(report);
        report(std::move(body), std::move(headers), std::move(error));
    }

protected:
    // Takes the place of the real service call. In Throw mode it leaves before anything is stored,
    // so fetched() stays false and there is nothing to answer.
    void fetchURLResponse(RemoteAccessService::URLResponseCompletion report) override {
        if (behaviour_ == Behaviour::Throw) throw std::runtime_error("the service raised");
        std::lock_guard lock(mutex_);
        report_ = std::move(report);
        // Set after the completion is stored, so a test that sees fetched() as true can call
        // answer() at once.
        fetched_ = true;
    }

private:
    HeldFetch(const std::string& request, Outcome& outcome, Behaviour behaviour)
        : FetchURLResponseOperation(request, outcome.completeBlock(), outcome.failedBlock()), behaviour_(behaviour) {}

    const Behaviour behaviour_;
    std::mutex mutex_;
    RemoteAccessService::URLResponseCompletion report_;
    // Atomic because the test polls it without taking mutex_.
    std::atomic<bool> fetched_{false};
};

class FetchURLResponseOperationTest : public ::testing::Test {
protected:
    // A fetch that a test leaves unanswered keeps its slot until it times out, and may make this
    // wait fail.
    void TearDown() override {
        // The queue is shared by the whole process: the next test starts with free slots.
        EXPECT_TRUE(waitFor([] { return FetchURLResponseOperationQueue::queue()->operationCount() == 0; }));
    }
    std::string logText() const { return log_.text(); }

private:
    LogCapture log_;
};

TEST_F(FetchURLResponseOperationTest, CreationNeedsARequestAndBothCallbacks) {
    Outcome outcome;
    struct Case {
        std::string request;
        bool complete;
        bool failed;
        const char* logLine;
    };
    // Rows with more than one thing missing fix the order of the checks: first the request, then
    // the completion block, then the failed block. The log names just the first one found.
    const Case cases[] = {
        {"", true, true, "fetchURLResponseOperation: error: missing url request string"},
        {"", false, false, "fetchURLResponseOperation: error: missing url request string"},
        {"GET / HTTP/1.1", false, true, "fetchURLResponseOperation: error: missing completion block"},
        {"GET / HTTP/1.1", false, false, "fetchURLResponseOperation: error: missing completion block"},
        {"GET / HTTP/1.1", true, false, "fetchURLResponseOperation: error: missing failed block"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logLine);
        // Several rows expect the same log line, so the search starts where the log ended before
        // this call. Otherwise a line from an earlier row would satisfy it.
        const std::size_t before = logText().size();
        auto operation = FetchURLResponseOperation::initWithURLRequestString(
            c.request, c.complete ? outcome.completeBlock() : nullptr, c.failed ? outcome.failedBlock() : nullptr);
        EXPECT_EQ(operation, nullptr);
        EXPECT_NE(logText().find(c.logLine, before), std::string::npos);
    }
    EXPECT_NE(FetchURLResponseOperation::initWithURLRequestString("GET / HTTP/1.1", outcome.completeBlock(), outcome.failedBlock()),
              nullptr);
}

TEST_F(FetchURLResponseOperationTest, WithoutRemoteAccessTheFetchFailsAndSaysWhy) {
    Outcome outcome;
    // Uses the real operation and not HeldFetch, so the error has to come from the remote access
    // service itself.
    auto operation = FetchURLResponseOperation::initWithURLRequestString("GET /api/v1/x HTTP/1.1", outcome.completeBlock(),
                                                                         outcome.failedBlock());
    ASSERT_NE(operation, nullptr);
    FetchURLResponseOperationQueue::fetchURLResponse(operation);
    // The errors are read right after this without a lock, so the operation has to report before
    // it shows itself as finished.
    ASSERT_TRUE(waitFor([&] { return operation->isFinished(); }));
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_TRUE(outcome.completedRequests.empty());
    EXPECT_EQ(outcome.errors[0].domain, RemoteAccessService::errorDomain);
    EXPECT_NE(outcome.errors[0].description.find("not available"), std::string::npos);
}

TEST_F(FetchURLResponseOperationTest, AnswerReachesTheCompletionWithBodyAndHeaders) {
    Outcome outcome;
    auto operation = HeldFetch::make("GET /a HTTP/1.1", outcome);
    FetchURLResponseOperationQueue::fetchURLResponse(operation);
    ASSERT_TRUE(waitFor([&] { return operation->fetched(); }));
    // The service has been asked but has not answered, and the operation counts as executing for
    // all of that time.
    EXPECT_TRUE(operation->isExecuting());
    operation->answer(Bytes{'o', 'k'}, Dictionary::make({{"Content-Type", "text/plain"}}), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return operation->isFinished(); }));
    ASSERT_EQ(outcome.completedRequests.size(), 1u);
    EXPECT_EQ(outcome.completedRequests[0], "GET /a HTTP/1.1");
    EXPECT_EQ(outcome.bodies[0], (Bytes{'o', 'k'}));
    EXPECT_EQ(outcome.headers[0].stringForKey("Content-Type"), "text/plain");

    // A second answer is dropped.
    operation->answer(Bytes{}, std::nullopt, std::nullopt);
    EXPECT_EQ(outcome.reports(), 1u);
}

TEST_F(FetchURLResponseOperationTest, AServiceThatRaisesFailsTheFetchWithCodeOne) {
    Outcome outcome;
    // An exception from the service has to end the operation as a failure. If it were lost, the
    // operation would hold its slot without a report.
    auto operation = HeldFetch::make("GET /b HTTP/1.1", outcome, HeldFetch::Behaviour::Throw);
    FetchURLResponseOperationQueue::fetchURLResponse(operation);
    ASSERT_TRUE(waitFor([&] { return operation->isFinished(); }));
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_EQ(outcome.errors[0].domain, "TovrinFetchURLResponseOperationErrorDomain");
    EXPECT_EQ(outcome.errors[0].code, 1);
    // The exception's text goes to the log, while the error carries no user info.
    EXPECT_EQ(outcome.errors[0].userInfo.count(), 0u);
    EXPECT_NE(logText().find("the service raised"), std::string::npos);
}

TEST_F(FetchURLResponseOperationTest, AtMostTwoFetchesRunAndAThirdWaitsForAFreeSlot) {
    Outcome outcome;
    std::vector<std::shared_ptr<HeldFetch>> operations;
    for (int i = 0; i < 3; ++i) {
        operations.push_back(HeldFetch::make("GET /" + std::to_string(i) + " HTTP/1.1", outcome));
        FetchURLResponseOperationQueue::fetchURLResponse(operations.back());
    }
    ASSERT_TRUE(waitFor([&] { return operations[0]->fetched() && operations[1]->fetched(); }));
    // That something does not happen cannot be waited for, so this pause gives the third fetch
    // time to start if the limit were not kept.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(operations[2]->fetched());
    EXPECT_FALSE(operations[2]->isExecuting());

    // The second fetch is answered first, while the first still runs: one free slot is enough for
    // the third to start.
    operations[1]->answer(Bytes{}, Dictionary::make(), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return operations[2]->fetched(); }));
    operations[0]->answer(Bytes{}, Dictionary::make(), std::nullopt);
    // An error in place of a body goes to the failed block with the service's own code, 7, unlike
    // the code 1 used when the service throws.
    operations[2]->answer(std::nullopt, std::nullopt, Error("RemoteAccessService", 7, "no hub"));
    ASSERT_TRUE(waitFor([&] { return outcome.reports() == 3; }));
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_EQ(outcome.errors[0].code, 7);
}

TEST_F(FetchURLResponseOperationTest, AServiceThatNeverAnswersTimesOutAndFreesItsSlot) {
    Outcome outcome;
    auto silent = HeldFetch::make("GET /silent HTTP/1.1", outcome);
    // Set before the operation is queued, so the short limit is in place when it starts.
    silent->setTimeoutInterval(0.2);
    FetchURLResponseOperationQueue::fetchURLResponse(silent);
    ASSERT_TRUE(waitFor([&] { return silent->isFinished(); }));
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_EQ(outcome.errors[0].domain, FetchURLResponseOperation::errorDomain);
    EXPECT_EQ(outcome.errors[0].code, FetchURLResponseOperation::errorCodeTimedOut);

    // The operation has already reported its timeout, so this answer must add neither a completion
    // nor a second error.
    silent->answer(Bytes{'l', 'a', 't', 'e'}, std::nullopt, std::nullopt);
    EXPECT_EQ(outcome.reports(), 1u) << "a late answer is dropped";
}

TEST_F(FetchURLResponseOperationTest, CancellingAWaitingFetchFinishesItWithoutFetching) {
    Outcome outcome;
    auto first = HeldFetch::make("GET /1 HTTP/1.1", outcome);
    auto second = HeldFetch::make("GET /2 HTTP/1.1", outcome);
    auto waiting = HeldFetch::make("GET /3 HTTP/1.1", outcome);
    for (const auto& operation : {first, second, waiting}) FetchURLResponseOperationQueue::fetchURLResponse(operation);
    // Both slots are taken from here on, so the third operation is certain to be still waiting
    // when it is cancelled.
    ASSERT_TRUE(waitFor([&] { return first->fetched() && second->fetched(); }));

    FetchURLResponseOperationQueue::cancelFetchURLResponseOperation(waiting);
    // Neither running fetch has been answered yet, so a cancelled operation has to finish without
    // getting a slot first.
    ASSERT_TRUE(waitFor([&] { return waiting->isFinished(); }));
    EXPECT_FALSE(waiting->fetched());
    // Cancelling is silent: neither the completion block nor the failed block is called.
    EXPECT_EQ(outcome.reports(), 0u);

    // The two held fetches are answered so that they give back their slots and report while
    // outcome still exists.
    first->answer(Bytes{}, Dictionary::make(), std::nullopt);
    second->answer(Bytes{}, Dictionary::make(), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return outcome.reports() == 2; }));
}

}  // namespace
