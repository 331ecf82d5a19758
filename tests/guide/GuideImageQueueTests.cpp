// The guide's image downloads against real servers on loopback: nginx serves the images, a peer
// that never answers stands for a download that never ends.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "guide/GuideImageQueue.h"
#include "platform/RunLoop.h"
#include "support/LocalServers.h"
#include "support/LoopbackRecordingPeer.h"

namespace {

// Downloads make progress while the run loop runs, so a test has to pump it with runUntilIdle
// before it reads stored or the cache.
class GuideImageQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = TovrinApplication::shared().applicationCachesDirectory() + "/images-root";
        std::filesystem::create_directories(root + "/art");
        std::ofstream(root + "/art/a.png", std::ios::binary) << "\x89PNG\r\n\x1a\nfirst";
        std::ofstream(root + "/art/b.png", std::ios::binary) << "\x89PNG\r\n\x1a\nsecond";
        // One byte over the limit, the smallest body that the queue must still turn down.
        std::ofstream(root + "/art/big.png", std::ios::binary) << std::string(GuideImageQueue::maximumImageLength + 1, 'x');
        std::string whyNot;
        server = LocalServers::startNginx(root, std::nullopt, &whyNot);
        // GTEST_SKIP returns from SetUp and the test body is not run, so no test meets a null
        // server.
        if (!server) GTEST_SKIP() << whyNot;
        queue.setCompletionHandler([this](const std::string& id) { stored.push_back(id); });
        // The short timeout ends a download from a peer that stays silent, well inside the ten
        // seconds that runUntilIdle waits by default.
        queue.setTimeout(1.0, 0);
    }

    // A request stays in imageRequests until its download is over, so an empty list means the work
    // is done. False means the time ran out first.
    bool runUntilIdle(double timeout = 10.0) {
        return RunLoop::current()->runUntil([this] { return queue.imageRequests().empty(); }, timeout);
    }

    std::string root;
    std::unique_ptr<LocalServer> server;
    GuideImageQueue queue;
    std::vector<std::string> stored;
};

TEST_F(GuideImageQueueTest, ImagesAreFetchedOneAtATimeAndStoredUnderTheirId) {
    queue.requestImage(server->url("/art/a.png"), "tivo:1");
    queue.requestImage(server->url("/art/b.png"), "tivo:2");
    // The second request only waits behind the first.
    ASSERT_EQ(queue.imageRequests().count(), 2u);
    // The id is already rewritten in the queue: the colon of tivo:2 becomes a hyphen, and the
    // handler and cachedImage use that form.
    EXPECT_EQ(queue.imageRequests().objectAtIndex(1).objectForKey("id"), Value("tivo-2"));
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(stored, (std::vector<std::string>{"tivo-1", "tivo-2"}));
    const std::optional<Bytes> second = queue.cachedImage("tivo-2");
    ASSERT_TRUE(second);
    EXPECT_EQ(std::string(second->begin(), second->end()), "\x89PNG\r\n\x1a\nsecond");
    // The file is named by the id's digest, never by the id a device sent.
    for (const auto& entry : std::filesystem::directory_iterator(TovrinApplication::shared().applicationCachesDirectory() + "/gic"))
        EXPECT_EQ(entry.path().filename().string().find("tivo"), std::string::npos);
}

TEST_F(GuideImageQueueTest, AFailedMissingTooLargeOrSilentDownloadDoesNotStallTheQueue) {
    // With the silent peer at the head of the queue, the other three can start only after its
    // timeout.
    LoopbackRecordingPeer silent;
    queue.requestImage("http://127.0.0.1:" + std::to_string(silent.port()) + "/never", "silent");
    queue.requestImage(server->url("/art/missing.png"), "missing");
    queue.requestImage(server->url("/art/big.png"), "big");
    queue.requestImage(server->url("/art/a.png"), "../../etc/passwd");
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(stored, (std::vector<std::string>{"../../etc/passwd"}));
    EXPECT_FALSE(queue.cachedImage("missing"));
    EXPECT_FALSE(queue.cachedImage("big"));
    EXPECT_TRUE(queue.cachedImage("../../etc/passwd"));
}

TEST_F(GuideImageQueueTest, OnlyWebURLsAreFetched) {
    queue.requestImage("file:///etc/passwd", "local");
    // An empty id is refused even with a good URL. Both refusals happen inside requestImage, as
    // the count is read without running the loop.
    queue.requestImage(server->url("/art/a.png"), "");
    EXPECT_EQ(queue.imageRequests().count(), 0u);
}

}  // namespace
