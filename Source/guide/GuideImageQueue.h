#pragma once
// GuideImageQueue: the guide's image downloads, one at a time and in the order asked for.
//
//   queue.requestImage("http://10.0.0.9/art/1.jpg", "tivo:123");   // starts at once when idle
//   queue.cachedImage("tivo-123");                                  // the bytes once downloaded
//
// Each entry is {"url", "id"} with every "tivo:" of the content id made "tivo-". A download is a
// plain GET (http or https only) with a time-out per attempt and a few retries; its body, at most
// maximumImageLength bytes, goes into the file cache in the directory "gic" of the caches
// directory under the digest of the id, so a device's content id never names a file. A download
// that fails, answers with an error status, is too large or never ends is logged and dropped, and
// the next entry starts: one bad server never stalls the queue. The queue holds at most
// maximumQueuedRequests entries; further requests are dropped with a log line.
//
// Threads: used on one loop (the guide's); the downloads report on that loop. Destroying the queue
// cancels the download in flight and drops every later report.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

class GuideImageQueue {
public:
    static constexpr std::uint64_t maximumImageLength = 4ull * 1024 * 1024;
    static constexpr std::size_t maximumQueuedRequests = 256;
    static constexpr double defaultTimeout = 6.0;
    static constexpr std::uint64_t defaultRetries = 3;

    // Told the (made-safe) id of each image stored.
    using CompletionHandler = std::function<void(const std::string& id)>;

    GuideImageQueue();
    ~GuideImageQueue();
    GuideImageQueue(const GuideImageQueue&) = delete;
    GuideImageQueue& operator=(const GuideImageQueue&) = delete;

    void setCompletionHandler(CompletionHandler handler);
    // Tests shorten the downloads' time-out and retries.
    void setTimeout(double seconds, std::uint64_t retries);

    void requestImage(const std::string& url, const std::string& contentID);
    // The queued entries, the one downloading first.
    Array imageRequests() const;
    std::optional<Bytes> cachedImage(const std::string& id) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};
