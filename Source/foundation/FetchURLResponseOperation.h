#pragma once
// Fetching, through remote access, the response that the hub holds for a relayed request.
//
//   auto op = FetchURLResponseOperation::initWithURLRequestString(requestText,
//       [](const std::string& request, const Bytes& body, const Dictionary& headers) { ... },
//       [](const std::string& request, const Error& error) { ... });
//   if (op) FetchURLResponseOperationQueue::fetchURLResponse(op);
//
//   Creation gives nothing (and logs what was missing) without a request string or either callback.
//   The shared queue runs at most 2 fetches at a time; the others wait in order.
//   Exactly one callback runs per started operation, on the thread where the remote-access service
//   reports. The service is the URLResponseSource that remote access installs at start-up
//   (RemoteAccessService::installIntoLowerLayers); without one a fetch fails at once with
//   errorCodeNoSource. A service that raises fails the operation with the domain errorDomain, code
//   errorCodeException. A service that does not answer within timeoutInterval() seconds (60 by
//   default; 0 or less waits for ever) fails it with errorCodeTimedOut and frees its slot; a late
//   answer is then dropped.
//   Cancelling a waiting operation finishes it without fetching; a running fetch still reports.
//
// The operation machinery is AsynchronousOperation and OperationQueue (platform/OperationQueue.h).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/OperationQueue.h"
#include "platform/Value.h"

// Where the hub's response to a relayed request comes from.
class URLResponseSource {
public:
    // Body and headers of the hub's cached response, or an error.
    using Completion =
        std::function<void(std::optional<Bytes> body, std::optional<Dictionary> headers, std::optional<Error> error)>;
    virtual ~URLResponseSource() = default;
    virtual void urlResponseForURLRequestString(const std::string& urlRequestString, const Completion& completionBlock) = 0;
};

class FetchURLResponseOperation : public AsynchronousOperation {
public:
    using CompleteBlock = std::function<void(const std::string& urlRequestString, const Bytes& body, const Dictionary& headers)>;
    using FailedBlock = std::function<void(const std::string& urlRequestString, const Error& error)>;

    static constexpr const char* errorDomain = "TovrinFetchURLResponseOperationErrorDomain";
    static constexpr std::int64_t errorCodeException = 1;
    static constexpr std::int64_t errorCodeTimedOut = 2;
    static constexpr std::int64_t errorCodeNoSource = 3;
    static constexpr double defaultTimeoutInterval = 60.0;

    static std::shared_ptr<FetchURLResponseOperation> initWithURLRequestString(std::string urlRequestString,
                                                                               CompleteBlock completeBlock,
                                                                               FailedBlock failedBlock);

    const std::string& urlRequestString() const { return urlRequestString_; }
    double timeoutInterval() const { return timeoutInterval_.load(); }
    // Takes effect for an operation that has not started yet.
    void setTimeoutInterval(double seconds) { timeoutInterval_ = seconds; }

    // Installed once at start-up; the source stays alive for the process.
    static void setResponseSource(URLResponseSource* source) { responseSource_.store(source, std::memory_order_release); }

protected:
    FetchURLResponseOperation(std::string urlRequestString, CompleteBlock completeBlock, FailedBlock failedBlock);

    // Asks for the hub's response and hands the outcome to `report` (on any thread, at most once
    // counts). The default asks the installed URLResponseSource.
    virtual void fetchURLResponse(URLResponseSource::Completion report);

    void main() override;
    const char* threadName() const override { return "fetchURLResponse"; }
    void releaseCallbacks() override;

private:
    // The first outcome wins; the operation then completes.
    void finishWithResponse(const Bytes& body, const Dictionary& headers);
    void finishWithError(const Error& error);
    bool claimOutcome() { return !outcomeClaimed_.exchange(true); }

    static inline constinit std::atomic<URLResponseSource*> responseSource_{nullptr};
    const std::string urlRequestString_;
    std::atomic<double> timeoutInterval_{defaultTimeoutInterval};
    std::atomic<bool> outcomeClaimed_{false};
    std::mutex mutex_;  // guards the callbacks
    CompleteBlock completeBlock_;
    FailedBlock failedBlock_;
};

class FetchURLResponseOperationQueue {
public:
    static constexpr std::size_t width = 2;

    static void fetchURLResponse(const std::shared_ptr<FetchURLResponseOperation>& operation);
    static void cancelFetchURLResponseOperation(const std::shared_ptr<FetchURLResponseOperation>& operation);
    static void cancelAllFetchURLResponseOperations();
    static std::shared_ptr<OperationQueue> queue();
};
