/*
 * Downloads guide pictures one after another and stores them in a file cache under their content
 * ids. A request joins the queue and starts a transfer at once only if nothing was waiting; its
 * entry stays at the front until the transfer ends, and then the next one starts. Failed downloads
 * are logged and passed over. The completion handler is told the id of each stored picture in its
 * rewritten form, which is also the form that cachedImage looks up.
 */
#include "guide/GuideImageQueue.h"

#include <deque>

#include "config/TovrinApplication.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/FileCache.h"
#include "net/URLConnection.h"
#include "net/URLRequest.h"
#include "platform/RunLoop.h"

namespace {

std::string guideImageSafeID(std::string id) {
    static constexpr std::string_view from = "tivo:", to = "tivo-";
    // Rewrites each occurrence, so "tivo:12" becomes "tivo-12". The search resumes behind the
    // replacement and leaves other ids alone.
    for (std::size_t at = id.find(from); at != std::string::npos; at = id.find(from, at + to.size())) id.replace(at, from.size(), to);
    return id;
}

bool guideImageURLAllowed(const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

}  // namespace

struct GuideImageQueue::State : std::enable_shared_from_this<GuideImageQueue::State> {
    struct Entry {
        std::string url;
        std::string id;
    };
    // The front entry is the one being downloaded; it is removed only when finish runs or when it
    // cannot be started.
    std::deque<Entry> entries;
    std::shared_ptr<URLConnection> connection;
    CompletionHandler completion;
    double timeout = defaultTimeout;
    std::uint64_t retries = defaultRetries;
    std::shared_ptr<FileCache> cache;

    FileCache* imageCache() {
        if (!cache) cache = FileCache::initWithCacheDirectory(TovrinApplication::shared().applicationCachesDirectory() + "/gic");
        return cache.get();
    }

    void next() {
        connection.reset();
        // Entries that cannot start are dropped until one does, so an unusable URL does not block
        // those behind it.
        while (!entries.empty()) {
            const Entry& entry = entries.front();
            if (start(entry)) return;
            entries.pop_front();
        }
    }

    bool start(const Entry& entry) {
        std::optional<URLRequest> request = URLRequest::mutableURLRequestFromStringURL(entry.url);
        if (!request) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDevice, "requestImage: unusable URL for %@", Value(entry.id));
            return false;
        }
        std::weak_ptr<State> weak = weak_from_this();
        connection = URLConnection::initWithRequest(
            *request, timeout, retries,
            [weak](URLConnection& finished, const Bytes& body, const Dictionary&, std::uint64_t status, std::uint64_t error, bool willRetry) {
                // A failure that will be retried is not final, so the entry keeps its place.
                if (willRetry) return;
                // The pointer comparison ignores a connection that has since been replaced, which
                // would otherwise remove the wrong entry.
                if (const auto state = weak.lock(); state && state->connection.get() == &finished) state->finish(body, status, error);
            });
        if (!connection) return false;
        connection->setMaximumBodyLength(maximumImageLength);
        connection->scheduleOnRunLoop(RunLoop::current());
        connection->sendRequest();
        return true;
    }

    void finish(const Bytes& body, std::uint64_t status, std::uint64_t error) {
        // Copied because popping the front destroys the original, while its id is still needed
        // below.
        const Entry entry = entries.front();
        entries.pop_front();
        if (error == URLConnectionErrorSuccess && status >= 200 && status < 300 && !body.empty()) {
            // The picture is stored before the handler runs, so the handler can already read it
            // through cachedImage.
            if (FileCache* files = imageCache()) files->addCacheData(body, entry.id);
            if (completion) completion(entry.id);
        } else {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDevice, "requestImage: download of %@ failed (status %llu, error %llu)", Value(entry.id),
                             static_cast<unsigned long long>(status), static_cast<unsigned long long>(error));
        }
        next();
    }
};

GuideImageQueue::GuideImageQueue() : state_(std::make_shared<State>()) {}

GuideImageQueue::~GuideImageQueue() {
    if (state_->connection) state_->connection->cancel();
}

void GuideImageQueue::setCompletionHandler(CompletionHandler handler) { state_->completion = std::move(handler); }

void GuideImageQueue::setTimeout(double seconds, std::uint64_t retries) {
    // New values apply from the next transfer on; a running one keeps its own.
    state_->timeout = seconds;
    state_->retries = retries;
}

void GuideImageQueue::requestImage(const std::string& url, const std::string& contentID) {
    if (!guideImageURLAllowed(url) || contentID.empty()) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDevice, "requestImage: refused %@ for %@", Value(url), Value(contentID));
        return;
    }
    // The limit includes the entry being downloaded.
    if (state_->entries.size() >= maximumQueuedRequests) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDevice, "requestImage: queue full, dropping %@", Value(contentID));
        return;
    }
    state_->entries.push_back({url, guideImageSafeID(contentID)});
    // A size of 1 means the queue was idle. Otherwise finish reaches this entry in turn.
    if (state_->entries.size() == 1) state_->next();
}

Array GuideImageQueue::imageRequests() const {
    MutableArray list = MutableArray::make();
    for (const State::Entry& entry : state_->entries) list.addObject(Value(Dictionary::make({{"url", entry.url}, {"id", entry.id}})));
    return list.copy();
}

std::optional<Bytes> GuideImageQueue::cachedImage(const std::string& id) const {
    FileCache* files = state_->imageCache();
    return files ? files->cacheDataForKey(id) : std::nullopt;
}
