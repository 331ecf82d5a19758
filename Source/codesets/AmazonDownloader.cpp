/*
 * Fetches files, or just their modification dates, from an Amazon S3 bucket and reports the
 * results to a delegate held weakly. Each path has at most one record; adding one leads to
 * sendRequest, which starts the next connection while the running count is below the limit.
 * Connection reports return through a forwarder to the urlConnection methods, which find the path
 * by the connection's address, tell the delegate, and on completion or final failure drop the
 * record and start the next. The records, the delegate link and the reset flag are guarded by
 * lock_, which is released before the delegate is called, so the delegate may call back in.
 */
#include "codesets/AmazonDownloader.h"

#include <strings.h>

#include <vector>

#include "codesets/CodeSetKeys.h"
#include "foundation/DateHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/URLConnection.h"
#include "net/URLRequest.h"

namespace {

// The bucket name and its lock are shared by all downloaders in the process. As static locals they
// are created at first use, so they work even during the start-up of other static objects.
std::mutex& bucketLock() {
    static std::mutex lock;
    return lock;
}

std::string& bucketStorage() {
    static std::string bucket = "tovrin-codesets";
    return bucket;
}

// The value of a response field, whatever the spelling of its name.
std::optional<std::string> headerValue(const Dictionary& headers, const char* name) {
    for (const DictionaryEntry& entry : headers)
        if (strcasecmp(entry.key.c_str(), name) == 0) return entry.value.asString();
    return std::nullopt;
}

// Hands the client's reports to the downloader while it lives; the client owns this object, the
// downloader owns the client, so the link back is weak.
class ConnectionForwarder final : public URLConnectionDelegate {
public:
    explicit ConnectionForwarder(std::weak_ptr<AmazonDownloader> downloader) : downloader_(std::move(downloader)) {}
    void urlConnectionDidCompleteWithStatus(URLConnection& connection, std::uint64_t status) override {
        // Locking the weak link gives a strong reference, so the downloader cannot be destroyed in
        // the middle of a report. Once it is gone, reports are dropped.
        if (auto downloader = downloader_.lock()) downloader->urlConnectionDidCompleteWithStatus(connection, status);
    }
    void urlConnectionDidCompleteWithHeaders(URLConnection& connection, const Dictionary& headers) override {
        if (auto downloader = downloader_.lock()) downloader->urlConnectionDidCompleteWithHeaders(connection, headers);
    }
    void urlConnectionDidCompleteWithBody(URLConnection& connection, const Bytes& body) override {
        if (auto downloader = downloader_.lock()) downloader->urlConnectionDidCompleteWithBody(connection, body);
    }
    void urlConnectionDidFailWithError(URLConnection& connection, std::uint64_t error, bool willRetry) override {
        if (auto downloader = downloader_.lock()) downloader->urlConnectionDidFailWithError(connection, error, willRetry);
    }

private:
    std::weak_ptr<AmazonDownloader> downloader_;
};

}  // namespace

// Returns a copy, since another thread may replace the stored name as soon as the lock is
// released.
std::string AmazonDownloader::bucket() {
    std::lock_guard guard(bucketLock());
    return bucketStorage();
}

// Affects requests added from now on; addRequest has already built the earlier ones with the old
// name.
void AmazonDownloader::setBucket(std::string bucket) {
    std::lock_guard guard(bucketLock());
    bucketStorage() = std::move(bucket);
}

AmazonDownloader::AmazonDownloader(std::weak_ptr<AmazonDownloaderDelegate> delegate, Settings settings)
    : settings_(settings), delegate_(std::move(delegate)) {}

// The forwarders' weak links have expired by now, so anything the cancelled connections still
// report goes nowhere.
AmazonDownloader::~AmazonDownloader() {
    for (auto& [path, record] : requests_)
        if (record.request) record.request->cancel();
}

// The object has to be owned by a shared_ptr: addRequest hands out weak_from_this(), which would
// be empty otherwise, and no report would arrive.
std::shared_ptr<AmazonDownloader> AmazonDownloader::initWithDelegate(std::weak_ptr<AmazonDownloaderDelegate> delegate,
                                                                     Settings settings) {
    return std::make_shared<AmazonDownloader>(std::move(delegate), settings);
}

// The caller gets a strong reference and uses it after lock_ is released. After reset() this gives
// null, so reports still in progress end silently.
std::shared_ptr<AmazonDownloaderDelegate> AmazonDownloader::liveDelegate() const {
    std::lock_guard guard(lock_);
    return reset_ ? nullptr : delegate_.lock();
}

void AmazonDownloader::fetchMetadata(const std::string& path) { addRequest(path, RequestMetadata); }

void AmazonDownloader::fetchFile(const std::string& path) { addRequest(path, RequestFile); }

// The path alone is the key, so a file request is ignored while a metadata request for the same
// path is on record, and the reverse. A metadata record stays until its body report, so fetching
// that path from inside amazonDownloaderLastModified has no effect.
void AmazonDownloader::addRequest(const std::string& path, RequestType type) {
    {
        std::lock_guard guard(lock_);
        // This early test saves building a request for nothing. It does not settle the matter,
        // because the lock is released while the connection is made; the test is repeated before
        // the record is stored.
        if (reset_ || requests_.count(path)) return;
    }
    const std::string storeBucket = bucket();
    const std::string accessKeyId = CodeSetKeys::objectStoreAccessKeyId();
    const std::string secretKey = CodeSetKeys::objectStoreSecretKey();
    const std::optional<URLRequest> request =
        type == RequestFile ? URLRequest::mutableURLRequestForFileFromAmazonS3Bucket(storeBucket, path, accessKeyId, secretKey)
                            : URLRequest::mutableURLRequestForMetadataFromAmazonS3Bucket(storeBucket, path, accessKeyId, secretKey);
    std::shared_ptr<URLConnection> connection;
    if (request) {
        connection = URLConnection::initWithRequest(*request, true, settings_.timeout, settings_.retries,
                                                    std::make_shared<ConnectionForwarder>(weak_from_this()));
    }
    if (!connection) {
        // No record has been stored yet, so there is nothing to remove and no running place to
        // free.
        notifyDelegateOfFailureForFile(path, "request could not be made");
        return;
    }
    connection->setRetryMethod(settings_.retryMethod);
    connection->setRetryTimeout(settings_.retryTimeout);
    connection->setSslPeerTrust(URLConnection::PeerTrust::Verified);  // never a device on the home network
    connection->setMaximumBodyLength(settings_.maximumBodyLength);
    // The delegate receives a file's bytes as they were sent, even when the file is itself
    // compressed.
    if (type == RequestFile) connection->setDisableBodyDecompression(true);
    {
        std::lock_guard guard(lock_);
        if (reset_ || requests_.count(path)) {
            connection->cancel();  // another thread made one meanwhile
            return;
        }
        // The map is sorted by path, so the growing number is what preserves the order of arrival
        // for sendRequest.
        requests_[path] = Record{connection, type, requestNumber_++, false};
    }
    sendRequest();
}

// Takes lock_ itself, so sendRequest calls it before taking the lock for its own search.
bool AmazonDownloader::shouldStartNextRequest() const {
    std::lock_guard guard(lock_);
    std::size_t running = 0;
    for (const auto& [path, record] : requests_) running += record.running ? 1 : 0;
    return running < maximumRunningRequests;
}

void AmazonDownloader::sendRequest() {
    if (!shouldStartNextRequest()) return;
    std::shared_ptr<URLConnection> next;
    {
        std::lock_guard guard(lock_);
        Record* chosen = nullptr;
        // Files go before metadata, and within a type the lowest number wins. With files 4 and 7
        // and metadata 2 on record, file 4 is chosen; metadata gets its turn only when no file
        // record is left.
        for (RequestType type : {RequestFile, RequestMetadata}) {
            for (auto& [path, record] : requests_)
                if (record.type == type && (!chosen || record.number < chosen->number)) chosen = &record;
            if (chosen) break;
        }
        if (!chosen) return;
        // Marked under the lock, before the connection starts, so that the running count already
        // includes it.
        chosen->running = true;
        next = chosen->request;
    }
    // Called without the lock, since the reports take it again. The local pointer keeps the
    // connection alive if its record is removed meanwhile.
    next->sendRequest();  // nothing when it is already under way
}

// The connection is moved out under the lock and cancelled after it is released. An unknown path
// is ignored, so removing a record twice does no harm.
void AmazonDownloader::popRequest(const std::string& path) {
    std::shared_ptr<URLConnection> connection;
    {
        std::lock_guard guard(lock_);
        auto found = requests_.find(path);
        if (found == requests_.end()) return;
        connection = std::move(found->second.request);
        requests_.erase(found);
    }
    if (connection) connection->cancel();
}

// This is final: nothing here clears reset_, and later fetches return at once. Setting the flag
// and emptying the map under one lock means that an addRequest already under way either has its
// record dropped here or sees the flag at its second test.
void AmazonDownloader::reset() {
    std::map<std::string, Record> dropped;
    {
        std::lock_guard guard(lock_);
        reset_ = true;
        delegate_.reset();
        dropped.swap(requests_);
    }
    for (auto& [path, record] : dropped)
        if (record.request) record.request->cancel();
}

std::size_t AmazonDownloader::requestCount() const {
    std::lock_guard guard(lock_);
    return requests_.size();
}

bool AmazonDownloader::hasRequestForPath(const std::string& path) const {
    std::lock_guard guard(lock_);
    return requests_.count(path) > 0;
}

std::optional<std::pair<std::string, AmazonDownloader::RequestType>> AmazonDownloader::requestForURLConnection(
    const URLConnection& connection) const {
    // A record holds its connection, so the address cannot pass to another connection while the
    // record exists. The path is returned as a copy, which callers still use after removing the
    // record.
    std::lock_guard guard(lock_);
    for (const auto& [path, record] : requests_)
        if (record.request.get() == &connection) return std::make_pair(path, record.type);
    return std::nullopt;
}

// Returns true when the connection has no record, as with a late report after popRequest or reset.
// The connection is then cancelled, the next request gets a chance to start, and the caller must
// return without touching found.
bool AmazonDownloader::handleMissingRequest(URLConnection& connection,
                                            std::optional<std::pair<std::string, RequestType>>& found) {
    found = requestForURLConnection(connection);
    if (found) return false;
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextObjectStore, "TovrinCodeSets: amazon: missing request %@", connection.description());
    connection.cancel();
    sendRequest();
    return true;
}

void AmazonDownloader::notifyDelegateOfFailureForFile(const std::string& path, const std::string& reason) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextObjectStore, "TovrinCodeSets: amazon: file %@, failure %@", path, reason);
    if (const auto delegate = liveDelegate()) delegate->amazonDownloaderFailureForFile(*this, path, reason);
}

void AmazonDownloader::finishRequest(const std::string& path) {
    // The record has to go first: left in place, it would still count as running and could be
    // chosen again by sendRequest.
    popRequest(path);
    sendRequest();
}

void AmazonDownloader::urlConnectionDidCompleteWithStatus(URLConnection& connection, std::uint64_t status) {
    std::optional<std::pair<std::string, RequestType>> found;
    if (handleMissingRequest(connection, found)) return;
    // Only 200 lets the exchange go on to its headers and body; any other status, even 204, is a
    // failure.
    if (status == 200) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextObjectStore, "TovrinCodeSets: amazon: HTTP status code: %d", static_cast<int>(status));
        return;
    }
    // Removing the record cancels the exchange: no header or body report follows.
    popRequest(found->first);
    // The record is already gone, so the delegate may request the same path again from inside this
    // call.
    notifyDelegateOfFailureForFile(found->first, "HTTP status code " + std::to_string(status));
    sendRequest();
}

void AmazonDownloader::urlConnectionDidCompleteWithHeaders(URLConnection& connection, const Dictionary& headers) {
    std::optional<std::pair<std::string, RequestType>> found;
    if (handleMissingRequest(connection, found)) return;
    if (found->second == RequestFile) {
        const std::optional<std::string> length = headerValue(headers, "Content-Length");
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextObjectStore, "TovrinCodeSets: amazon: file content length %d",
                         static_cast<int>(length ? std::atoll(length->c_str()) : 0));
        // For a file the headers serve only the log, where a missing length shows as 0; the result
        // comes with the body.
        return;
    }
    const std::optional<std::string> lastModifiedText = headerValue(headers, "Last-Modified");
    const std::optional<Date> lastModified = lastModifiedText ? dateWithRFC822String(*lastModifiedText) : std::nullopt;
    if (!lastModified) {
        // Unlike a bad status, this leaves the record in place. The request ends, and the next one
        // starts, with the body report.
        notifyDelegateOfFailureForFile(found->first, "last modified missing");
        return;
    }
    if (const auto delegate = liveDelegate()) delegate->amazonDownloaderLastModified(*this, found->first, *lastModified);
}

void AmazonDownloader::urlConnectionDidCompleteWithBody(URLConnection& connection, const Bytes& body) {
    std::optional<std::pair<std::string, RequestType>> found;
    if (handleMissingRequest(connection, found)) return;
    if (found->second == RequestFile) {
        // An empty file counts as a failure even after status 200. The record is still present
        // during either call, so a new fetch of this path from inside it is ignored.
        if (body.empty()) notifyDelegateOfFailureForFile(found->first, "zero length body");
        else if (const auto delegate = liveDelegate()) delegate->amazonDownloaderContents(*this, found->first, body);
    }
    // Metadata requests come straight here: their result went out with the headers, and the body
    // report just ends them.
    finishRequest(found->first);
}

void AmazonDownloader::urlConnectionDidFailWithError(URLConnection& connection, std::uint64_t error, bool willRetry) {
    // Before a retry the record keeps its place and its running mark, and the delegate hears
    // nothing; only the last failure is passed on.
    if (willRetry) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextObjectStore, "TovrinCodeSets: amazon: warning: connection failed with error: %@ (will retry)",
                         URLConnection::urlConnectionErrorString(error));
        return;
    }
    std::optional<std::pair<std::string, RequestType>> found;
    if (handleMissingRequest(connection, found)) return;
    // Removed before the delegate is told, as with a bad status, so that it can ask for the path
    // again at once.
    popRequest(found->first);
    notifyDelegateOfFailureForFile(found->first, URLConnection::urlConnectionErrorString(error));
    sendRequest();
}
