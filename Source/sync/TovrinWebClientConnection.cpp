/*
 * Carries one HTTP exchange from sending to a single report, and ends it early when its byte
 * counts stop moving. A caller creates the connection, gives it a run loop, and then loads it;
 * load() needs that loop for the stall timer. The transport's callbacks store status, headers,
 * byte counts and the body or error under mutex_. A body, a final failure or the last silent timer
 * round leads to finish(), which reports at most once and not after cancel(). Calls into the
 * transport are made outside the lock.
 */
#include "sync/TovrinWebClientConnection.h"

#include "foundation/BlockHelper.h"
#include "net/HTTPText.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/DispatchQueue.h"
#include "platform/JSONSerialization.h"
#include "platform/Timer.h"

// With six rounds of 5 s, a silent hub is given up after at least 30 s.
double TovrinWebClientConnection::roundSeconds = 5.0;

// Creation takes two steps because the transport needs a shared pointer to this object as its
// delegate, which the constructor cannot supply. The time-out is raised to the minimum where
// needed: a request's 2 s becomes 5 s, while 10 s stays 10 s.
std::shared_ptr<TovrinWebClientConnection> TovrinWebClientConnection::clientConnectionWithRequest(
    const URLRequest& request, const std::optional<std::string>& pinnedCertificate) {
    auto connection = std::make_shared<TovrinWebClientConnection>(request, pinnedCertificate);
    const double timeout = std::max(minimumConnectionTimeout, request.timeoutInterval());
    connection->connection_ = URLConnection::initWithRequest(request, timeout, connectionRetries,
                                                             std::static_pointer_cast<URLConnectionDelegate>(connection));
    if (!connection->connection_) return nullptr;
    // The hub's certificate is self-signed: it is pinned, or (with nothing to pin) not checked.
    connection->connection_->setSslPeerTrust(URLConnection::PeerTrust::Unchecked);
    if (pinnedCertificate) connection->connection_->setSslClientCertificate(*pinnedCertificate);
    return connection;
}

TovrinWebClientConnection::TovrinWebClientConnection(URLRequest request, std::optional<std::string> pinnedCertificate)
    : request_(std::move(request)), pinnedCertificate_(std::move(pinnedCertificate)) {}

// The timer's block holds a weak pointer, so a running timer does not keep this object from being
// destroyed.
TovrinWebClientConnection::~TovrinWebClientConnection() {
    if (stallTimer_) stallTimer_->invalidate();
    // The HTTP connection holds this object as its delegate only while it runs.
    if (connection_) connection_->cancel();
}

// Must come before load(). The loop is kept as a plain pointer, so it has to outlive the exchange.
void TovrinWebClientConnection::scheduleInRunLoop(RunLoop* runLoop) {
    runLoop_ = runLoop;
    connection_->scheduleOnRunLoop(runLoop);
}

void TovrinWebClientConnection::load(std::function<void()> finishedBlock) {
    {
        std::lock_guard lock(mutex_);
        // After a cancel() nothing is sent and the block is dropped without being called.
        if (cancelled_) return;
        finishedBlock_ = std::move(finishedBlock);
    }
    // The block is stored before sending, since the reply may arrive on the run loop before load()
    // returns.
    connection_->sendRequest();
    BlockHelper::runLoopBlockAsync(runLoop_, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        // The exchange may have ended before this block ran. A timer started then would miss the
        // invalidate() in finish() or cancel() and keep firing.
        if (self->reported_ || self->cancelled_) return;
        self->stallTimer_ = Timer::scheduledTimer(*self->runLoop_, roundSeconds, true, [weak](Timer&) {
            if (auto self = weak.lock()) self->stallRoundEnded();
        });
    });
}

// Runs once a round on the run loop. Suppose the last byte moves at 12 s: the tick at 15 s sees
// progress and sets the counter to 6, the ticks from 20 s to 40 s take it down to 1, and the tick
// at 45 s ends the exchange.
void TovrinWebClientConnection::stallRoundEnded() {
    {
        std::lock_guard lock(mutex_);
        if (reported_ || cancelled_) return;
        // Both directions count, so a long upload is not taken for silence while the hub has yet
        // to answer.
        const std::uint64_t moved = bytesRead_ + bytesWritten_;
        if (moved != bytesAtRoundStart_) {
            // A transfer that keeps moving is never cut off.
            bytesAtRoundStart_ = moved;
            stallCounter_ = stallRounds;
            return;
        }
        if (--stallCounter_ > 0) return;
        // An error already stored, for instance through setError(), is kept.
        if (!error_) error_ = Error("TovrinWebClient", -1, "Timed out waiting for connection response.");
    }
    connection_->cancel();
    finish();
}

// The one way to the caller's block. reported_ is tested and set under the lock, so of several
// endings that race only the first gets through.
void TovrinWebClientConnection::finish() {
    std::function<void()> block;
    {
        std::lock_guard lock(mutex_);
        if (reported_ || cancelled_) return;
        reported_ = true;
        // Moving the block out also breaks a reference cycle: callers may capture this connection
        // in the block that it stores.
        block = std::move(finishedBlock_);
        if (stallTimer_) stallTimer_->invalidate();
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Finished handling request: %@", request_.loggingDescription());
    if (block) DispatchQueue::global().async(std::move(block));
}

void TovrinWebClientConnection::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        finishedBlock_ = nullptr;
        if (stallTimer_) stallTimer_->invalidate();
    }
    connection_->cancel();
}

std::uint64_t TovrinWebClientConnection::statusCode() const {
    std::lock_guard lock(mutex_);
    return statusCode_;
}

Dictionary TovrinWebClientConnection::allHeaderFields() const {
    std::lock_guard lock(mutex_);
    return allHeaderFields_;
}

// Searches a copy, so the lock is not held during the comparison; the first matching key wins.
std::optional<std::string> TovrinWebClientConnection::headerValue(const std::string& name) const {
    const Dictionary headers = allHeaderFields();
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringASCIICase(key, name)) return value.asString();
    }
    return std::nullopt;
}

Bytes TovrinWebClientConnection::responseData() const {
    std::lock_guard lock(mutex_);
    return responseData_;
}

// A result is cached even when parsing failed, so the body is parsed and the failure logged just
// once. A call made before the reply is complete caches nothing, and a later call can still parse.
Value TovrinWebClientConnection::responseJSON() {
    std::lock_guard lock(mutex_);
    if (responseJSON_) return *responseJSON_;
    if (!finished_ || responseData_.empty()) return Value();
    Error parseError;
    Value parsed = JSONSerialization::JSONObjectWithData(responseData_, 0, &parseError);
    if (parsed.isNil()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Failed to deserialize response as JSON: %@", parseError.text());
        if (!error_) error_ = parseError;
    }
    responseJSON_ = parsed;
    return parsed;
}

std::optional<Error> TovrinWebClientConnection::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void TovrinWebClientConnection::setError(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

bool TovrinWebClientConnection::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

bool TovrinWebClientConnection::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

std::uint64_t TovrinWebClientConnection::bytesRead() const {
    std::lock_guard lock(mutex_);
    return bytesRead_;
}

void TovrinWebClientConnection::urlConnectionDidReadBytes(URLConnection&, std::uint64_t count) {
    std::lock_guard lock(mutex_);
    bytesRead_ += count;
}

void TovrinWebClientConnection::urlConnectionDidWriteBytes(URLConnection&, std::uint64_t count) {
    std::lock_guard lock(mutex_);
    bytesWritten_ += count;
}

void TovrinWebClientConnection::urlConnectionDidCompleteWithStatus(URLConnection&, std::uint64_t statusCode) {
    std::lock_guard lock(mutex_);
    statusCode_ = statusCode;
}

void TovrinWebClientConnection::urlConnectionDidCompleteWithHeaders(URLConnection&, const Dictionary& headers) {
    std::lock_guard lock(mutex_);
    allHeaderFields_ = headers;
}

// finished_ is set here and on a final failure but not by a stall, so after a time-out
// responseJSON() returns nothing.
void TovrinWebClientConnection::urlConnectionDidCompleteWithBody(URLConnection& connection, const Bytes& body) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Received %ld bytes for request: %@", static_cast<long>(body.size()),
                     request_.loggingDescription());
    {
        std::lock_guard lock(mutex_);
        if (reported_) return;  // a reply after the time-out changes nothing the caller saw
        responseData_ = body;
        finished_ = true;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Finished loading request: %@", request_.loggingDescription());
    // The transport holds this object as its delegate while it runs; cancelling lets go of it.
    connection.cancel();
    finish();
}

// Attempts that will be retried leave no trace here; only the last failure becomes the error and
// ends the exchange.
void TovrinWebClientConnection::urlConnectionDidFailWithError(URLConnection& connection, std::uint64_t error, bool willRetry) {
    if (willRetry) return;
    const std::optional<Error> failure = URLConnection::errorWithError(error);
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Failed to load request %@ (error=%@)", request_.loggingDescription(),
                     failure ? failure->text() : std::string());
    {
        std::lock_guard lock(mutex_);
        if (reported_) return;
        error_ = failure;
        finished_ = true;
    }
    connection.cancel();
    finish();
}
