/*
 * Drives URLConnection from tests in two ways. fetch sends one request and runs the main run loop
 * until the final callback or the time limit, then returns what was collected. RecordingDelegate
 * turns each delegate call into a line of text, so a test can compare the order of events as
 * strings.
 */
#include "support/URLConnectionTestSupport.h"

#include "platform/RunLoop.h"

URLRequest requestFor(const std::string& url) {
    // A text that does not parse as a URL gives a default request instead of an error.
    auto parsed = URL::URLWithString(url);
    return parsed ? URLRequest(*parsed) : URLRequest();
}

bool waitFor(const std::function<bool()>& done, double timeout) { return RunLoop::main().runUntil(done, timeout); }

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

FetchResult fetch(const URLRequest& request, const FetchOptions& options) {
    // Shared with the callback, which keeps its own reference, so the result stays valid if the
    // callback runs after fetch stopped waiting.
    auto result = std::make_shared<FetchResult>();
    auto connection = URLConnection::initWithRequest(
        request, request.sslEnabled(), options.timeout, options.retries,
        [result](URLConnection&, const Bytes& body, const Dictionary& headers, std::uint64_t status, std::uint64_t error,
                 bool willRetry) {
            // Collects failed attempts in order, including those to be retried; only the last call
            // fills in the fields below.
            if (error != 0) result->failures.emplace_back(error, willRetry);
            if (willRetry) return;
            result->finished = true;
            result->body = body;
            result->headers = headers;
            result->status = status;
            result->error = error;
        });
    if (!connection) return {};
    // All settings are applied before sendRequest starts the exchange.
    connection->setDisableBodyDecompression(options.disableBodyDecompression);
    connection->setSslClientCertificate(options.sslClientCertificate);
    connection->setSslPeerTrust(options.peerTrust);
    connection->setMaximumBodyLength(options.maximumBodyLength);
    result->connection = connection;
    connection->sendRequest();
    waitFor([&] { return result->finished; }, options.wait);
    // Returns a copy. When the time limit passes first, finished is not set, and failures holds
    // the attempts seen so far.
    return *result;
}

void RecordingDelegate::urlConnectionSendingRequest(URLConnection&, const URLRequest&) { events.push_back("sendingRequest"); }

void RecordingDelegate::urlConnectionDidCompleteWithStatus(URLConnection&, std::uint64_t statusCode) {
    events.push_back("didCompleteWithStatus " + std::to_string(statusCode));
}

void RecordingDelegate::urlConnectionDidCompleteWithHeaders(URLConnection&, const Dictionary&) {
    events.push_back("didCompleteWithHeaders");
}

void RecordingDelegate::urlConnectionDidCompleteWithBody(URLConnection&, const Bytes& body) {
    events.push_back("didCompleteWithBody " + std::to_string(body.size()));
    // Set only when a body arrives, so a wait on it after a final failure runs to its timeout.
    completed = true;
}

void RecordingDelegate::urlConnectionDidFailWithError(URLConnection& connection, std::uint64_t error, bool willRetry) {
    events.push_back("didFail " + std::to_string(error) + (willRetry ? " retry" : " final"));
    // Cancels from inside the failure callback, also when a retry was announced.
    if (cancelOnFailure) connection.cancel();
}

void RecordingDelegate::urlConnectionDidClose(URLConnection&) { events.push_back("didClose"); }

void RecordingDelegate::urlConnectionDidReadBytes(URLConnection&, std::uint64_t count) {
    events.push_back("didReadBytes " + std::to_string(count));
}

void RecordingDelegate::urlConnectionDidWriteBytes(URLConnection&, std::uint64_t count) {
    events.push_back("didWriteBytes " + std::to_string(count));
}

void RecordingDelegate::urlConnectionDidReceiveBytes(URLConnection&, std::uint64_t bytes, std::int64_t totalBytes) {
    events.push_back("didReceiveBytes " + std::to_string(bytes) + "/" + std::to_string(totalBytes));
}

void RecordingDelegate::urlConnectionDidSendBytes(URLConnection&, std::uint64_t bytes, std::uint64_t totalBytes) {
    events.push_back("didSendBytes " + std::to_string(bytes) + "/" + std::to_string(totalBytes));
}
