/*
 * Runs one relayed URL request as an asynchronous operation and reports its result through one of
 * two callbacks. The factory checks the inputs, the shared queue starts main(), and main() sets a
 * time-out and passes the request text to the current response source. The answer, the time-out
 * and a thrown exception compete through claimOutcome(); the one that wins calls the matching
 * callback and then completes the operation.
 */
#include "foundation/FetchURLResponseOperation.h"

#include <exception>
#include <utility>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/DispatchQueue.h"
#include "platform/Format.h"

namespace {

// The text of the exception being handled; called inside a catch block.
std::string currentExceptionText() {
    // The bare throw raises the current exception again so that its type can be examined; with no
    // exception being handled it would terminate the process.
    try {
        throw;
    } catch (const std::exception& exception) {
        return stringWithFormat("%@", exception);
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

FetchURLResponseOperation::FetchURLResponseOperation(std::string urlRequestString, CompleteBlock completeBlock,
                                                     FailedBlock failedBlock)
    : urlRequestString_(std::move(urlRequestString)),
      completeBlock_(std::move(completeBlock)),
      failedBlock_(std::move(failedBlock)) {}

std::shared_ptr<FetchURLResponseOperation> FetchURLResponseOperation::initWithURLRequestString(std::string urlRequestString,
                                                                                               CompleteBlock completeBlock,
                                                                                               FailedBlock failedBlock) {
    // An operation exists only with a request text and both callbacks; otherwise the first missing
    // one is logged and the result is null.
    if (urlRequestString.empty()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSocket, "fetchURLResponseOperation: error: missing url request string");
        return nullptr;
    }
    if (!completeBlock) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSocket, "fetchURLResponseOperation: error: missing completion block");
        return nullptr;
    }
    if (!failedBlock) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSocket, "fetchURLResponseOperation: error: missing failed block");
        return nullptr;
    }
    return std::shared_ptr<FetchURLResponseOperation>(
        new FetchURLResponseOperation(std::move(urlRequestString), std::move(completeBlock), std::move(failedBlock)));
}

void FetchURLResponseOperation::fetchURLResponse(URLResponseSource::Completion report) {
    // The pointer is loaded once, so the null test and the call below use the same source even if
    // it is replaced in between.
    URLResponseSource* const source = responseSource_.load(std::memory_order_acquire);
    if (!source) {
        // Reported through the normal completion, so a missing source ends the operation through
        // the failed block like other errors.
        report(std::nullopt, std::nullopt, Error(errorDomain, errorCodeNoSource, "No service answers relayed requests"));
        return;
    }
    source->urlResponseForURLRequestString(urlRequestString_, report);
}

void FetchURLResponseOperation::main() {
    const double timeout = timeoutInterval();
    auto weak = std::weak_ptr<AsynchronousOperation>(shared_from_this());
    // A time-out of zero or less sets no timer. A timer that was set is not cancelled; when it
    // fires late, it finds the operation gone or its outcome claimed and does nothing.
    if (timeout > 0) {
        // Without it a service that never answers would hold one of the two slots for good.
        DispatchQueue::global().asyncAfter(timeout, [weak, timeout] {
            auto self = std::static_pointer_cast<FetchURLResponseOperation>(weak.lock());
            if (!self || !self->claimOutcome()) return;
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "fetchURLResponseOperation: no response for %@ after %g s",
                             self->urlRequestString_, timeout);
            self->finishWithError(Error(errorDomain, errorCodeTimedOut,
                                        stringWithFormat("No response from the hub within %g seconds", timeout)));
        });
    }

    // Weak: a service that keeps the completion after a time-out keeps nothing of the operation alive
    // (the queue holds it while it runs).
    try {
        fetchURLResponse([weak](std::optional<Bytes> body, std::optional<Dictionary> headers, std::optional<Error> error) {
            auto self = std::static_pointer_cast<FetchURLResponseOperation>(weak.lock());
            if (!self || !self->claimOutcome()) return;
            // An error takes precedence over a body that came with it. Without an error, a missing
            // body or missing headers become empty values, so the complete block always receives
            // both.
            if (error) {
                self->finishWithError(*error);
            } else {
                self->finishWithResponse(body.value_or(Bytes()), headers.value_or(Dictionary::make()));
            }
        });
    } catch (...) {
        // If the source reported before it threw, the outcome is already claimed and the exception
        // is dropped.
        if (!claimOutcome()) return;
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "fetchURLResponseOperation: exception fetching %@: %@",
                         urlRequestString_, currentExceptionText());
        finishWithError(Error(errorDomain, errorCodeException,
                              stringWithFormat("The operation couldn’t be completed. (%s error %d.)", errorDomain,
                                               static_cast<int>(errorCodeException))));
    }
}

void FetchURLResponseOperation::finishWithResponse(const Bytes& body, const Dictionary& headers) {
    CompleteBlock complete;
    {
        std::lock_guard lock(mutex_);
        // The callback is copied under the lock but called outside it, so a callback that comes
        // back into this operation does not meet a mutex its own thread holds.
        complete = completeBlock_;
    }
    if (complete) complete(urlRequestString_, body, headers);
    // Runs even when the callback is empty, since the operation has to complete to give up its
    // place in the queue.
    completeOperation();
}

void FetchURLResponseOperation::finishWithError(const Error& error) {
    FailedBlock failed;
    {
        std::lock_guard lock(mutex_);
        failed = failedBlock_;
    }
    if (failed) failed(urlRequestString_, error);
    completeOperation();
}

// Uses the same mutex as the copies in the finish methods, so a callback is never copied while it
// is being released.
void FetchURLResponseOperation::releaseCallbacks() { releaseCallbacksGuardedBy(mutex_, completeBlock_, failedBlock_); }

// --- FetchURLResponseOperationQueue ----------------------------------------------------------------

std::shared_ptr<OperationQueue> FetchURLResponseOperationQueue::queue() {
    // The queue is allocated once and never deleted, so it stays usable while static objects are
    // destroyed at exit.
    static const auto* const shared = new std::shared_ptr<OperationQueue>(OperationQueue::make(width));
    return *shared;
}

void FetchURLResponseOperationQueue::fetchURLResponse(const std::shared_ptr<FetchURLResponseOperation>& operation) {
    // Null is ignored, so the factory's result can be passed on without a check.
    if (operation) queue()->addOperation(operation);
}

void FetchURLResponseOperationQueue::cancelFetchURLResponseOperation(const std::shared_ptr<FetchURLResponseOperation>& operation) {
    if (operation) operation->cancel();
}

void FetchURLResponseOperationQueue::cancelAllFetchURLResponseOperations() { queue()->cancelAllOperations(); }
