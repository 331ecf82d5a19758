#pragma once
// SupportFileManager: the hub's link to its maker's support storage in a cloud object store. It
// uploads the diagnostics log as one dated object, and downloads named support files from the
// store's public folder into the caches directory.
//
// Uploading the log
//   bool started = SupportFileManager::shared().uploadTovrinLog(*TovrinLog::shared().logFileDataEncrypted(false),
//       std::nullopt,
//       [](std::int64_t total) { ... },        // at once, inside the call: the whole request's size
//       [](std::uint64_t sent) { ... },        // progress, on the main queue
//       [](bool success) { ... });             // the outcome, on the main queue
//
//   The object is named "<prefix>-<device name>-<yyyyMMddHHmmss>.gz" (prefix "a" in the hub agent,
//   "r" elsewhere, unless the caller gives one) and sent as a signed PUT ("application/gzip") over
//   TLS with the peer verified, 30 s per attempt and 3 retries. Success is status 200; any other
//   final status, or a transport failure after the retries, is a failure.
//   One upload at a time: empty data, a missing callback or a running upload make the call do
//   nothing and return false; no callback of that call ever runs. Once the completion has run, the
//   next upload may start.
//
// Downloading support files
//   SupportFileManager::shared().fetchRemoteFilename("gcm");
//
//   GET <download address>remotes/<name> (15 s, the peer verified), one file at a time, in the
//   order asked. A file that arrives (status 200, a non-empty body) is written atomically to
//   TovrinApplication's caches directory under its name, and then
//   "SupportFileManagerFileDownloadedNotification" (object: the name) is posted on the main
//   thread. A failed attempt is tried again at once, at most 4 attempts per file; a file that
//   cannot be written is dropped with a log line. The name becomes a path: only a plain file name
//   is accepted (no "/", not "." or "..", no NUL); others are refused with a log line.
//
// Settings (read when an upload or a download starts)
//   user default "supportUploadBucket"     the bucket that receives uploads ("tovrin-support")
//   user default "supportUploadAddress"    where uploads are sent, path-style ("/<bucket>/<name>");
//                                          "https://<store host>" (URLRequest::amazonS3Host())
//   user default "supportDownloadAddress"  the public base address downloads are made under,
//                                          ending in "/" ("https://<store host>/tovrin-support/public/")
//   Both defaults follow the store host, so that a process pointed at another store (the tests
//   point it at loopback) never asks for a name made from the bucket.
//   keychain "com.tovrin.supportStoreAccessKeyId" / "com.tovrin.supportStoreSecretKey"
//                                          the keys that sign uploads; without them, the keys of
//                                          the code-set object store (CodeSetKeys) apply. Keys
//                                          never reach the log.
//
// Threads: uploadTovrinLog() and fetchRemoteFilename() are meant for the main thread (the shell
// calls them there); the state is guarded all the same, and no lock is held while a callback runs.
// The exchanges report on the main run loop.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/TovrinApplication.h"  // SupportFileManagerFileDownloadedNotification
#include "platform/Date.h"
#include "platform/Value.h"

class URLConnection;

// One pending download.
struct SupportFileManagerQueueItem {
    std::string filename;     // the object's name in the store and the local copy's name
    std::int64_t retries = 0; // failed attempts so far
};

class SupportFileManager : public std::enable_shared_from_this<SupportFileManager> {
public:
    using TotalBytesHandler = std::function<void(std::int64_t totalBytes)>;
    using BytesSentHandler = std::function<void(std::uint64_t bytesSent)>;
    using Completion = std::function<void(bool success)>;

    static constexpr const char* uploadBucketDefaultsKey = "supportUploadBucket";
    static constexpr const char* uploadAddressDefaultsKey = "supportUploadAddress";
    static constexpr const char* downloadAddressDefaultsKey = "supportDownloadAddress";
    static constexpr const char* accessKeyIdService = "com.tovrin.supportStoreAccessKeyId";
    static constexpr const char* secretKeyService = "com.tovrin.supportStoreSecretKey";
    static constexpr const char* defaultUploadBucket = "tovrin-support";
    static constexpr const char* uploadContentType = "application/gzip";

    static constexpr double uploadTimeout = 30.0;
    static constexpr std::uint64_t uploadRetries = 3;
    static constexpr double downloadTimeout = 15.0;
    static constexpr std::int64_t maximumDownloadRetries = 3;  // a file is tried at most one more time
    static constexpr std::uint64_t maximumDownloadLength = 16ull * 1024 * 1024;

    // The one manager of the process, created on first use.
    static SupportFileManager& shared();
    static SupportFileManager& sharedSupportFileManager() { return shared(); }
    // A manager of its own (tests); the process uses shared().
    static std::shared_ptr<SupportFileManager> make();

    // --- Upload ---
    bool uploadTovrinLog(const Bytes& data, std::optional<std::string> prefix, TotalBytesHandler totalBytesHandler,
                         BytesSentHandler bytesSentHandler, Completion completion);
    bool isUploading() const;

    // "a" in the hub agent, "r" elsewhere.
    static std::string tovrinLogFilenamePrefix();
    // Local time as "yyyyMMddHHmmss".
    static std::string dateForS3FileUpload(const Date& date = Date::now());
    // "<prefix>-<cleaned device name>-<dateForS3FileUpload>.gz"
    static std::string uploadObjectName(std::optional<std::string> prefix, const Date& date = Date::now());

    // --- Download ---
    void fetchRemoteFilename(const std::string& filename);
    void nextURL();
    // Whether a support file's name may become a local file name.
    static bool isPlainFilename(std::string_view filename);
    std::size_t pendingDownloadCount() const;

    // --- Settings ---
    static std::string uploadBucket();
    static std::string uploadAddress();
    static std::string downloadAddress();

    ~SupportFileManager();
    SupportFileManager(const SupportFileManager&) = delete;
    SupportFileManager& operator=(const SupportFileManager&) = delete;

    // --- The upload connection's reports (through a forwarding delegate) ---
    void urlConnectionDidCompleteWithStatus(URLConnection& connection, std::uint64_t status);
    void urlConnectionDidFailWithError(URLConnection& connection, std::uint64_t error, bool willRetry);
    void urlConnectionDidSendBytes(URLConnection& connection, std::uint64_t bytes, std::uint64_t totalBytes);
    // Finishes the running upload: drops the connection, then calls the completion on the main queue.
    void notifyTovrinLogUploadSuccess(bool success);

private:
    SupportFileManager() = default;

    bool isCurrentUpload(const URLConnection& connection) const;
    void downloadFinished(const std::string& filename, const Bytes& body, std::uint64_t status, std::uint64_t error);

    mutable std::mutex mutex_;  // guards everything below
    // The running upload; all three are empty while none runs.
    std::shared_ptr<URLConnection> tovrinLogUploadURLConnection_;
    BytesSentHandler tovrinLogUploadProgress_;
    Completion tovrinLogUploadCompletion_;

    std::deque<SupportFileManagerQueueItem> fetchQueue_;
    std::shared_ptr<URLConnection> downloadConnection_;  // the head item's request in flight
};
