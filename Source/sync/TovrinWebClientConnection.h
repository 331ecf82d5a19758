#pragma once
// TovrinWebClientConnection: one exchange of the web client with its hub over URLConnection.
//
//   auto connection = TovrinWebClientConnection::clientConnectionWithRequest(request, pinnedPEM);
//   connection->scheduleInRunLoop(sharedLoop);
//   connection->load([connection] { ...read statusCode(), responseJSON(), error()... });
//
// load() sends the request and calls its block once, on a worker of the global queue, when the
// reply or the final transport failure arrived, or when the hub stayed silent (nothing read or
// written) for stallRounds rounds of roundSeconds in a row: error "TovrinWebClient" -1. Any
// progress starts the count again. cancel() (any thread) stops the exchange; the block is then
// never called. A timed-out exchange cancels its HTTP connection, so nothing is left running.
//
// The HTTP connection gets a time-out of the larger of 5 s and the request's, 6 retries. With a
// pinned certificate the TLS peer must present its public key; without one the peer is unchecked
// (the web client sends nothing secret then).
//
// Threads: the HTTP connection's callbacks run on the run loop; what they store is guarded by one
// lock, so the block and any thread read a consistent state.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/URLConnection.h"
#include "net/URLRequest.h"
#include "platform/Error.h"
#include "platform/Value.h"

class RunLoop;
class Timer;

class TovrinWebClientConnection : public URLConnectionDelegate, public std::enable_shared_from_this<TovrinWebClientConnection> {
public:
    static constexpr int stallRounds = 6;
    static double roundSeconds;  // 5 s; tests shorten it
    static constexpr std::uint64_t connectionRetries = 6;
    static constexpr double minimumConnectionTimeout = 5.0;

    // Nothing when the request cannot be sent (no URL, a line break in a field).
    static std::shared_ptr<TovrinWebClientConnection> clientConnectionWithRequest(const URLRequest& request,
                                                                                  const std::optional<std::string>& pinnedCertificate);
    ~TovrinWebClientConnection() override;

    void scheduleInRunLoop(RunLoop* runLoop);
    void load(std::function<void()> finishedBlock);
    void cancel();

    const URLRequest& request() const { return request_; }
    std::uint64_t statusCode() const;
    Dictionary allHeaderFields() const;
    // A reply header by name, without regard to case.
    std::optional<std::string> headerValue(const std::string& name) const;
    Bytes responseData() const;
    // The body parsed as JSON once; a parse failure becomes the error unless one is set. Empty
    // body: nothing and no error.
    Value responseJSON();
    std::optional<Error> error() const;
    void setError(std::optional<Error> error);
    bool finished() const;
    bool cancelled() const;
    const std::optional<std::string>& pinnedCertificate() const { return pinnedCertificate_; }
    // The reply's bytes as they came (head and body, before any gzip was undone).
    std::uint64_t bytesRead() const;

    // URLConnectionDelegate
    void urlConnectionDidReadBytes(URLConnection&, std::uint64_t count) override;
    void urlConnectionDidWriteBytes(URLConnection&, std::uint64_t count) override;
    void urlConnectionDidCompleteWithStatus(URLConnection&, std::uint64_t statusCode) override;
    void urlConnectionDidCompleteWithHeaders(URLConnection&, const Dictionary& headers) override;
    void urlConnectionDidCompleteWithBody(URLConnection&, const Bytes& body) override;
    void urlConnectionDidFailWithError(URLConnection&, std::uint64_t error, bool willRetry) override;

    TovrinWebClientConnection(URLRequest request, std::optional<std::string> pinnedCertificate);

private:
    void stallRoundEnded();
    void finish();

    const URLRequest request_;
    const std::optional<std::string> pinnedCertificate_;
    std::shared_ptr<URLConnection> connection_;

    mutable std::mutex mutex_;
    std::uint64_t statusCode_ = 0;
    Dictionary allHeaderFields_ = Dictionary::make();
    Bytes responseData_;
    std::optional<Value> responseJSON_;
    std::optional<Error> error_;
    std::uint64_t bytesRead_ = 0;
    std::uint64_t bytesWritten_ = 0;
    std::uint64_t bytesAtRoundStart_ = 0;
    int stallCounter_ = stallRounds;
    bool finished_ = false;
    bool cancelled_ = false;
    bool reported_ = false;
    std::function<void()> finishedBlock_;
    std::shared_ptr<Timer> stallTimer_;
    RunLoop* runLoop_ = nullptr;
};
