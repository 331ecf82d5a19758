#pragma once
// Helpers for tests that send requests with URLConnection on the main run loop.
//
//   FetchResult result = fetch(requestFor(server->url("/hello")), FetchOptions().withTimeout(2).withRetries(1));
//   EXPECT_EQ(result.error, 0u);
//
// fetch() runs the main run loop until the completion callback reports an outcome without a
// retry to follow, or until `wait` seconds have passed (result.finished is false then). Every
// failure report is kept in result.failures as (error, willRetry).

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/URLConnection.h"
#include "net/URLRequest.h"
#include "platform/Value.h"

struct FetchOptions {
    double timeout = 5;
    std::uint64_t retries = 0;
    bool disableBodyDecompression = false;
    std::string sslClientCertificate;
    URLConnection::PeerTrust peerTrust = URLConnection::PeerTrust::Verified;  // the connection's own default
    std::uint64_t maximumBodyLength = URLConnection::defaultMaximumBodyLength;
    double wait = 20;

    FetchOptions& withTimeout(double seconds) { timeout = seconds; return *this; }
    FetchOptions& withRetries(std::uint64_t count) { retries = count; return *this; }
    FetchOptions& withoutDecompression() { disableBodyDecompression = true; return *this; }
    FetchOptions& withExpectedCertificate(std::string pem) { sslClientCertificate = std::move(pem); return *this; }
    FetchOptions& withPeerTrust(URLConnection::PeerTrust trust) { peerTrust = trust; return *this; }
    FetchOptions& unchecked() { peerTrust = URLConnection::PeerTrust::Unchecked; return *this; }
    FetchOptions& withMaximumBodyLength(std::uint64_t length) { maximumBodyLength = length; return *this; }
};

struct FetchResult {
    bool finished = false;
    Bytes body;
    Dictionary headers = Dictionary::make();
    std::uint64_t status = 0;
    std::uint64_t error = 0;
    std::vector<std::pair<std::uint64_t, bool>> failures;
    std::shared_ptr<URLConnection> connection;
};

URLRequest requestFor(const std::string& url);
FetchResult fetch(const URLRequest& request, const FetchOptions& options = {});
// Runs the main run loop until `done` or the timeout; returns done().
bool waitFor(const std::function<bool()>& done, double timeout = 10);
std::string text(const Bytes& bytes);

// Records every delegate call as a short text, in order.
class RecordingDelegate : public URLConnectionDelegate {
public:
    std::vector<std::string> events;
    bool completed = false;
    bool cancelOnFailure = false;

    void urlConnectionSendingRequest(URLConnection&, const URLRequest&) override;
    void urlConnectionDidCompleteWithStatus(URLConnection&, std::uint64_t statusCode) override;
    void urlConnectionDidCompleteWithHeaders(URLConnection&, const Dictionary&) override;
    void urlConnectionDidCompleteWithBody(URLConnection&, const Bytes& body) override;
    void urlConnectionDidFailWithError(URLConnection& connection, std::uint64_t error, bool willRetry) override;
    void urlConnectionDidClose(URLConnection&) override;
    void urlConnectionDidReadBytes(URLConnection&, std::uint64_t count) override;
    void urlConnectionDidWriteBytes(URLConnection&, std::uint64_t count) override;
    void urlConnectionDidReceiveBytes(URLConnection&, std::uint64_t bytes, std::int64_t totalBytes) override;
    void urlConnectionDidSendBytes(URLConnection&, std::uint64_t bytes, std::uint64_t totalBytes) override;
};
