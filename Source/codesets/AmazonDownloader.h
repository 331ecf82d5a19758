#pragma once
// AmazonDownloader: a small queue of signed object-store requests for the code-set database: the
// Last-Modified date of a file (HEAD) and the file itself (GET).
//
//   auto downloader = AmazonDownloader::initWithDelegate(weakDatabase);
//   downloader->fetchMetadata("ZE-3/9A1C....plist");   // -> amazonDownloaderLastModified or ...Failure
//   downloader->fetchFile("ZE-3/9A1C....plist");       // -> amazonDownloaderContents or ...Failure
//
// One record per remote path: a second request for a path that has one is dropped. File requests
// go first; within a kind, requests run in the order they were made, and only the oldest of each
// kind is in flight, so at most one GET and one HEAD run at a time.
//
// Requests are signed with the object store's keys (CodeSetKeys.h) for bucket() and sent over TLS
// with the peer verified by chain and host name (the store is never a device on the home network):
// Settings' time-out (20 s) per attempt and retries (5, retry method 1 from 0.1 s). Bodies are
// handed over exactly as sent (no gzip inflation), and a body over the settings' cap fails.
//
// Results reach the delegate on the main run loop, where the HTTP client reports. The request
// table is guarded by a lock, so requests may be made from any thread; no lock is held while the
// delegate or the client is called. reset() cancels everything and silences the downloader for good.
// The delegate is held weakly: a late result for a delegate that has gone is dropped.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Date.h"
#include "platform/Value.h"

class AmazonDownloader;
class URLConnection;

// Every callback is optional (empty by default). Paths are the remote paths given to fetch...().
class AmazonDownloaderDelegate {
public:
    virtual ~AmazonDownloaderDelegate() = default;
    virtual void amazonDownloaderContents(AmazonDownloader& downloader, const std::string& path, const Bytes& contents) {
        (void)downloader;
        (void)path;
        (void)contents;
    }
    virtual void amazonDownloaderLastModified(AmazonDownloader& downloader, const std::string& path, const Date& lastModified) {
        (void)downloader;
        (void)path;
        (void)lastModified;
    }
    virtual void amazonDownloaderFailureForFile(AmazonDownloader& downloader, const std::string& path, const std::string& reason) {
        (void)downloader;
        (void)path;
        (void)reason;
    }
};

// How each request is sent: time-out per attempt, retries, and the client's retry method and wait.
struct AmazonDownloaderSettings {
    double timeout = 20.0;
    std::uint64_t retries = 5;
    unsigned retryMethod = 1;
    double retryTimeout = 0.1;
    std::uint64_t maximumBodyLength = 64ULL << 20;  // a larger file fails as too large
};

class AmazonDownloader : public std::enable_shared_from_this<AmazonDownloader> {
public:
    enum RequestType : int { RequestMetadata = 0, RequestFile = 1 };

    using Settings = AmazonDownloaderSettings;
    // At most this many records are marked running before new ones wait.
    static constexpr std::size_t maximumRunningRequests = 13;

    // The bucket of the code-set database (a setting of the process; tests point it elsewhere).
    static std::string bucket();
    static void setBucket(std::string bucket);

    static std::shared_ptr<AmazonDownloader> initWithDelegate(std::weak_ptr<AmazonDownloaderDelegate> delegate,
                                                              Settings settings = Settings());

    void fetchMetadata(const std::string& path);
    void fetchFile(const std::string& path);
    void sendRequest();
    bool shouldStartNextRequest() const;
    void popRequest(const std::string& path);
    void reset();

    std::size_t requestCount() const;
    bool hasRequestForPath(const std::string& path) const;

    // --- The HTTP client's reports (through a forwarding delegate) ---
    void urlConnectionDidCompleteWithStatus(URLConnection& connection, std::uint64_t status);
    void urlConnectionDidCompleteWithHeaders(URLConnection& connection, const Dictionary& headers);
    void urlConnectionDidCompleteWithBody(URLConnection& connection, const Bytes& body);
    void urlConnectionDidFailWithError(URLConnection& connection, std::uint64_t error, bool willRetry);

    AmazonDownloader(std::weak_ptr<AmazonDownloaderDelegate> delegate, Settings settings);
    ~AmazonDownloader();
    AmazonDownloader(const AmazonDownloader&) = delete;
    AmazonDownloader& operator=(const AmazonDownloader&) = delete;

private:
    struct Record {
        std::shared_ptr<URLConnection> request;
        RequestType type = RequestMetadata;
        std::uint64_t number = 0;
        bool running = false;
    };

    void addRequest(const std::string& path, RequestType type);
    // The path and type of the record whose exchange this is.
    std::optional<std::pair<std::string, RequestType>> requestForURLConnection(const URLConnection& connection) const;
    // Logs the stray exchange, cancels it and moves on; true when there was no record.
    bool handleMissingRequest(URLConnection& connection, std::optional<std::pair<std::string, RequestType>>& found);
    void notifyDelegateOfFailureForFile(const std::string& path, const std::string& reason);
    void finishRequest(const std::string& path);
    std::shared_ptr<AmazonDownloaderDelegate> liveDelegate() const;

    const Settings settings_;
    mutable std::mutex lock_;  // guards everything below
    std::weak_ptr<AmazonDownloaderDelegate> delegate_;
    std::map<std::string, Record> requests_;
    std::uint64_t requestNumber_ = 0;
    bool reset_ = false;
};
