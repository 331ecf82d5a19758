/*
 * Sends the log to an object store and fetches remote files into the caches directory. An upload
 * claims the single slot by storing its completion, signs a PUT, and ends in
 * notifyTovrinLogUploadSuccess, which frees the slot on the main queue. Downloads wait in a queue
 * whose head stays in place while its request is out; downloadFinished removes it or counts a
 * retry, then calls nextURL again. mutex_ guards the handlers, both connections and the queue, and
 * is released before handlers or connections are called. Callbacks hold the manager weakly, so it
 * must be owned by a shared_ptr.
 */
#include "codesets/SupportFileManager.h"

#include <ctime>

#include "codesets/CodeSetKeys.h"
#include "foundation/BlockHelper.h"
#include "foundation/KeychainHelper.h"
#include "foundation/StringEscaping.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/URLConnection.h"
#include "net/URLRequest.h"
#include "platform/AtomicFile.h"
#include "platform/Directories.h"
#include "platform/Error.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

namespace {

// The keychain's text for the service, or the fallback when there is none.
std::string keychainSettingOr(const char* service, std::string (*fallback)()) {
    // An item with empty text counts as absent. The fallback is passed as a function, so it runs
    // only when the keychain gives nothing usable.
    const std::optional<std::string> stored = KeychainHelper::stringForQuery(
        Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword}, {Keychain::attrService, service}}));
    if (stored && !stored->empty()) return *stored;
    return fallback();
}

// Treats an empty setting like a missing one, so clearing it restores the default. Callers may
// rely on a returned text having at least one character.
std::optional<std::string> nonEmptyDefault(const char* key) {
    std::optional<std::string> value = UserDefaults::standardUserDefaults().stringForKey(key);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::string withoutTrailingSlash(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// Hands the upload connection's reports to the manager while it lives; the connection owns this
// object and the manager owns the connection, so the link back is weak.
class UploadForwarder final : public URLConnectionDelegate {
public:
    explicit UploadForwarder(std::weak_ptr<SupportFileManager> manager) : manager_(std::move(manager)) {}
    void urlConnectionDidCompleteWithStatus(URLConnection& connection, std::uint64_t status) override {
        // Locking keeps the manager alive for the length of the call. Once it is gone, late
        // reports end here.
        if (auto manager = manager_.lock()) manager->urlConnectionDidCompleteWithStatus(connection, status);
    }
    void urlConnectionDidFailWithError(URLConnection& connection, std::uint64_t error, bool willRetry) override {
        if (auto manager = manager_.lock()) manager->urlConnectionDidFailWithError(connection, error, willRetry);
    }
    void urlConnectionDidSendBytes(URLConnection& connection, std::uint64_t bytes, std::uint64_t totalBytes) override {
        if (auto manager = manager_.lock()) manager->urlConnectionDidSendBytes(connection, bytes, totalBytes);
    }

private:
    std::weak_ptr<SupportFileManager> manager_;
};

}  // namespace

SupportFileManager& SupportFileManager::shared() {
    // Built on first use, and only once even when several threads arrive together. The static
    // pointer keeps the returned reference valid for the rest of the run.
    static const std::shared_ptr<SupportFileManager> manager = make();
    return *manager;
}

// Without shared ownership weak_from_this() would be empty, and the queued blocks would find no
// manager and do nothing.
std::shared_ptr<SupportFileManager> SupportFileManager::make() {
    return std::shared_ptr<SupportFileManager>(new SupportFileManager());
}

// No lock is needed: the last owner is gone, so the weak pointers in the callbacks no longer lock
// and cannot enter the object.
SupportFileManager::~SupportFileManager() {
    if (tovrinLogUploadURLConnection_) tovrinLogUploadURLConnection_->cancel();
    if (downloadConnection_) downloadConnection_->cancel();
}

// --- Settings -----------------------------------------------------------------------------------

std::string SupportFileManager::uploadBucket() {
    return nonEmptyDefault(uploadBucketDefaultsKey).value_or(defaultUploadBucket);
}

// The trailing slash goes because uploadTovrinLog joins the address, bucket and name with its own
// slashes.
std::string SupportFileManager::uploadAddress() {
    return withoutTrailingSlash(nonEmptyDefault(uploadAddressDefaultsKey).value_or("https://" + URLRequest::amazonS3Host()));
}

std::string SupportFileManager::downloadAddress() {
    // The default names the built-in bucket, not uploadBucket(), so changing the upload bucket
    // does not move the downloads.
    std::string address = nonEmptyDefault(downloadAddressDefaultsKey)
                              .value_or("https://" + URLRequest::amazonS3Host() + "/" + defaultUploadBucket + "/public/");
    // Here the slash must be present, since nextURL appends "remotes/" directly. back() is valid
    // because neither the setting nor the default can be empty.
    if (address.back() != '/') address.push_back('/');
    return address;
}

// --- Upload -------------------------------------------------------------------------------------

std::string SupportFileManager::tovrinLogFilenamePrefix() { return TovrinApplication::shared().isTovrinAgent() ? "a" : "r"; }

// Gives fourteen digits in the device's local time, with fractions of a second dropped; 07:08:09
// ends in 070809. localtime_r fills a local struct, so concurrent calls do not share a buffer.
std::string SupportFileManager::dateForS3FileUpload(const Date& date) {
    const std::time_t seconds = static_cast<std::time_t>(date.timeIntervalSince1970());
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    return std::string(text, length);
}

// Joins prefix, device name and time with hyphens. Only a missing prefix falls back to "a" or "r";
// an empty one is used as it is.
std::string SupportFileManager::uploadObjectName(std::optional<std::string> prefix, const Date& date) {
    return stringWithFormat("%@-%@-%@%@", prefix.value_or(tovrinLogFilenamePrefix()),
                            TovrinApplication::shared().deviceNameCleanType(2), dateForS3FileUpload(date), ".gz");
}

bool SupportFileManager::isUploading() const {
    std::lock_guard guard(mutex_);
    // The stored completion doubles as the busy mark. It is set when an upload is accepted and
    // cleared just before the completion runs, so it also covers the time without a connection.
    return static_cast<bool>(tovrinLogUploadCompletion_);
}

bool SupportFileManager::uploadTovrinLog(const Bytes& data, std::optional<std::string> prefix,
                                         TotalBytesHandler totalBytesHandler, BytesSentHandler bytesSentHandler,
                                         Completion completion) {
    // False means that nothing was started and none of the handlers will be called. True means the
    // outcome comes through the completion, even when no request could be made.
    if (data.empty() || !totalBytesHandler || !bytesSentHandler || !completion) return false;
    {
        std::lock_guard guard(mutex_);
        // Test and claim happen under one lock, so two simultaneous callers cannot both get the
        // slot.
        if (tovrinLogUploadCompletion_) return false;
        tovrinLogUploadCompletion_ = std::move(completion);
        tovrinLogUploadProgress_ = std::move(bytesSentHandler);
    }

    const std::string bucket = uploadBucket();
    const std::string name = uploadObjectName(std::move(prefix));
    std::optional<URLRequest> request = URLRequest::mutableURLRequestForPutFromAmazonS3Bucket(
        bucket, name, data, uploadContentType, keychainSettingOr(accessKeyIdService, &CodeSetKeys::objectStoreAccessKeyId),
        keychainSettingOr(secretKeyService, &CodeSetKeys::objectStoreSecretKey));
    if (request) {
        // The signature covers bucket and name, not the host: the request goes path-style to the
        // store's own host (or the address set), never to a host name made from the bucket.
        const std::optional<URL> url = URL::URLWithString(uploadAddress() + "/" + bucket + "/" + percentEscaped(name));
        if (url) {
            // The address changed after the request was built, so Host has to follow it. The port
            // is added only when the address names one, as in host:9000.
            request->setValue(url->port() ? url->host() + ":" + std::to_string(*url->port()) : url->host(), "Host");
            request->setURL(*url);
        } else {
            request.reset();
        }
    }
    std::shared_ptr<URLConnection> connection;
    if (request) {
        connection = URLConnection::initWithRequest(*request, true, uploadTimeout, uploadRetries,
                                                    std::make_shared<UploadForwarder>(weak_from_this()));
    }
    if (!connection) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "supportFileManager: upload request for %@ could not be made", name);
        // Runs inside the caller's call, unlike the completion, and reports 0 because there is
        // nothing to send.
        totalBytesHandler(0);
        notifyTovrinLogUploadSuccess(false);  // the completion follows on the main queue, as for any failure
        return true;
    }
    connection->setSslPeerTrust(URLConnection::PeerTrust::Verified);  // the store is never a home device
    {
        std::lock_guard guard(mutex_);
        // Must precede sendRequest(). Reports are matched against this pointer, so an early one
        // would be dropped as foreign; if that were the final report, the slot would stay taken.
        tovrinLogUploadURLConnection_ = connection;
    }
    // The total is handed over before sending starts, so the caller knows it before the first
    // progress report.
    totalBytesHandler(static_cast<std::int64_t>(connection->serializedLength()));
    connection->sendRequest();
    return true;
}

// Compares identity, not content. After the upload has ended the stored pointer is null and
// matches no connection, so a late report cannot end the next upload.
bool SupportFileManager::isCurrentUpload(const URLConnection& connection) const {
    std::lock_guard guard(mutex_);
    return tovrinLogUploadURLConnection_.get() == &connection;
}

void SupportFileManager::urlConnectionDidSendBytes(URLConnection& connection, std::uint64_t bytes, std::uint64_t totalBytes) {
    (void)totalBytes;
    BytesSentHandler progress;
    {
        std::lock_guard guard(mutex_);
        if (tovrinLogUploadURLConnection_.get() != &connection) return;
        // Copied under the lock and called later on the main queue, so the handler survives even
        // if the upload ends and clears the stored one meanwhile.
        progress = tovrinLogUploadProgress_;
    }
    if (progress) BlockHelper::mainQueueBlock([progress, bytes] { progress(bytes); });
}

void SupportFileManager::urlConnectionDidCompleteWithStatus(URLConnection& connection, std::uint64_t status) {
    if (!isCurrentUpload(connection)) return;
    // Only 200 counts as success; a finished exchange with any other status completes with false.
    notifyTovrinLogUploadSuccess(status == 200);
}

void SupportFileManager::urlConnectionDidFailWithError(URLConnection& connection, std::uint64_t error, bool willRetry) {
    if (!isCurrentUpload(connection)) return;
    // The connection will try again itself, so the stored connection and handlers must remain.
    // Ending the upload here would make the retry's reports look foreign.
    if (willRetry) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "supportFileManager: urlConnection:didFailWithError: %lu (will retry)",
                         static_cast<unsigned long>(error));
        return;
    }
    notifyTovrinLogUploadSuccess(false);
}

// The common end of an upload, also used when no connection was ever made; the pointer is then
// simply null.
void SupportFileManager::notifyTovrinLogUploadSuccess(bool success) {
    std::shared_ptr<URLConnection> connection;
    {
        std::lock_guard guard(mutex_);
        connection = std::move(tovrinLogUploadURLConnection_);
        tovrinLogUploadURLConnection_.reset();
    }
    // The pointer is already taken out and the lock released, so any report that cancel() sets off
    // can take the lock and is then ignored as not current.
    if (connection) connection->cancel();
    // The completion and progress stay stored until the completion has run, so that no second
    // upload starts in between.
    // Never inside the caller's own call, even on the main thread.
    std::weak_ptr<SupportFileManager> weak = weak_from_this();
    // If the manager is destroyed before this block runs, the completion is dropped with it and
    // never called.
    BlockHelper::mainQueueBlock(
        [weak, success] {
            const std::shared_ptr<SupportFileManager> manager = weak.lock();
            if (!manager) return;
            Completion completion;
            {
                std::lock_guard guard(manager->mutex_);
                completion = std::move(manager->tovrinLogUploadCompletion_);
                // Moving from a handler need not leave it empty, so it is set to null explicitly.
                // isUploading() and the next upload both test it.
                manager->tovrinLogUploadCompletion_ = nullptr;
                manager->tovrinLogUploadProgress_ = nullptr;
            }
            // By now the slot is free and the lock released, so the completion may itself call
            // uploadTovrinLog.
            if (completion) completion(success);
        },
        0.0);
}

// --- Download -----------------------------------------------------------------------------------

bool SupportFileManager::isPlainFilename(std::string_view filename) {
    // The name becomes part of a path under the caches directory. A slash or ".." could lead out
    // of it, and a NUL would cut the path short where it is passed on as a C string.
    return !filename.empty() && filename != "." && filename != ".." && filename.find('/') == std::string_view::npos &&
           filename.find('\0') == std::string_view::npos;
}

// Includes the item whose request is out, since it leaves the queue only when it has ended.
std::size_t SupportFileManager::pendingDownloadCount() const {
    std::lock_guard guard(mutex_);
    return fetchQueue_.size();
}

void SupportFileManager::fetchRemoteFilename(const std::string& filename) {
    if (filename.empty()) return;
    if (!isPlainFilename(filename)) {
        // The refused name is logged in escaped form, because it may contain characters that do
        // not belong in a log line.
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "SupportFileManager: fetchRemoteFilename: refused file name %@",
                         percentEscaped(filename));
        return;
    }
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "SupportFileManager: fetchRemoteFilename: %@", filename);
    {
        std::lock_guard guard(mutex_);
        // Names are not compared with those already waiting: the same file asked for twice is
        // queued twice.
        fetchQueue_.push_back(SupportFileManagerQueueItem{filename, 0});
    }
    nextURL();
}

void SupportFileManager::nextURL() {
    std::string filename;
    {
        // An item is dropped only once its count exceeds the limit, so a limit of 2 would allow
        // three requests: the first try and two more. The name is copied because the queue may
        // change after the lock is released.
        std::lock_guard guard(mutex_);
        // The head item's request is still out: it moves the queue on when it ends.
        if (downloadConnection_) return;
        while (!fetchQueue_.empty() && fetchQueue_.front().retries > maximumDownloadRetries) fetchQueue_.pop_front();
        if (fetchQueue_.empty()) return;
        filename = fetchQueue_.front().filename;
    }

    const std::string urlText = downloadAddress() + "remotes/" + percentEscapedWithSlash(filename);
    const std::optional<URL> url = URL::URLWithString(urlText);
    std::shared_ptr<URLConnection> connection;
    std::weak_ptr<SupportFileManager> weak = weak_from_this();
    if (url) {
        URLRequest request(*url, URLRequestCachePolicy::ReloadIgnoringLocalCacheData, downloadTimeout);
        // The handler captures the manager weakly, as the manager owns the connection and a strong
        // capture would keep both alive.
        connection = URLConnection::initWithRequest(
            request, downloadTimeout, 0,
            [weak, filename](URLConnection&, const Bytes& body, const Dictionary&, std::uint64_t status, std::uint64_t error,
                             bool willRetry) {
                // An attempt that will be repeated is not an outcome. Passing it on would release
                // the connection while it is still working.
                if (willRetry) return;
                // The body is captured by value, since the reference is only good during the
                // callback. The file write and the queue update then happen on the main queue.
                BlockHelper::mainQueueBlock([weak, filename, body, status, error] {
                    if (const auto manager = weak.lock()) manager->downloadFinished(filename, body, status, error);
                });
            });
    }
    if (!connection) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "SupportFileManager: %@: no request for %@", filename, urlText);
        std::lock_guard guard(mutex_);
        // An item for which no request can be made leaves at once, without using up its retries.
        fetchQueue_.pop_front();
        return;
    }
    connection->setSslPeerTrust(URLConnection::PeerTrust::Verified);
    connection->setMaximumBodyLength(maximumDownloadLength);
    connection->setDisableBodyDecompression(false);
    {
        std::lock_guard guard(mutex_);
        // Stored before sending, so that downloadFinished cannot run first and find nothing to
        // clear. A pointer stored after that would make nextURL return early from then on.
        downloadConnection_ = connection;
    }
    connection->sendRequest();
}

void SupportFileManager::downloadFinished(const std::string& filename, const Bytes& body, std::uint64_t status,
                                          std::uint64_t error) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "SupportFileManager: %@: length: %d, response: %@, error: %@", filename,
                     static_cast<int>(body.size()), std::to_string(status),
                     error ? URLConnection::urlConnectionErrorString(error) : std::string("(null)"));
    // An empty body counts as a failed attempt even with status 200, so no empty file replaces an
    // earlier one.
    const bool arrived = error == 0 && status == 200 && !body.empty();
    bool written = false;
    if (arrived) {
        Error writeError;
        const std::string directory = TovrinApplication::shared().applicationCachesDirectory();
        // Mode 0600 lets only the owning user read and write the file.
        written = AtomicFile::write(directory + "/" + filename, body, 0600, &writeError);
        if (!written)
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "SupportFileManager: file write failed with error %@",
                             writeError.text());
    }
    {
        std::lock_guard guard(mutex_);
        // Has to happen before nextURL runs again, which returns at once while a connection is
        // stored.
        downloadConnection_.reset();
        if (!fetchQueue_.empty() && fetchQueue_.front().filename == filename) {
            // What counts is the arrival, not the write: a file that arrived but could not be
            // written is not fetched again. A failed item stays at the head and is tried before
            // those behind it.
            if (arrived) fetchQueue_.pop_front();
            else ++fetchQueue_.front().retries;
        }
    }
    // Posted only for a file that is really on disk, and outside the lock, so an observer may call
    // fetchRemoteFilename directly.
    if (written) NotificationCenter::defaultCenter().postNotificationName(SupportFileManagerFileDownloadedNotification, Value(filename));
    std::weak_ptr<SupportFileManager> weak = weak_from_this();
    // Going through the main queue lets this call return before the next request is made, so
    // repeated failures do not nest.
    BlockHelper::mainQueueBlock(
        [weak] {
            if (const auto manager = weak.lock()) manager->nextURL();
        },
        0.0);
}
