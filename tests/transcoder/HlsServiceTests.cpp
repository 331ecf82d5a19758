// The HLS service: sessions found again, restarts of a live stream that number chunks on, a file
// served once to its end, back-off for a failing source, the bounds, and chunk names that never
// reach the disk unchecked.
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "TranscoderTestSupport.h"
#include "support/LocalServers.h"
#include "support/MediaPeers.h"
#include "transcoder/hls_service.h"

namespace {

namespace fs = std::filesystem;

tc::TranscoderOptions hlsTestOptions() {
    tc::TranscoderOptions options;
    options.container.type = tc::ContainerType::HLS;
    options.container.chunkDuration = 1.0f;
    options.container.playlistUrlPrefix = "/transcode?hlsSession=%{id}&chunk=";
    options.video.bitRate.bitRate = 300000;
    options.audio.bitRate.bitRate = 64000;
    return options;
}

std::string hlsText(const std::optional<std::vector<std::uint8_t>>& bytes) {
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

class HlsService : public ::testing::Test {
protected:
    void SetUp() override {
        root = LocalServers::makeDirectory("hls") + "/transcoder";
        media = LocalServers::makeDirectory("hls-media");
        fs::permissions(media, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    }
    std::shared_ptr<tc::TranscoderHlsService> service(float idleTimeout = 30, int maxSessions = 4) {
        return tc::TranscoderHlsServiceFactory::make({root, idleTimeout, maxSessions});
    }
    std::unique_ptr<MediaServer> httpWith(const std::string& name, const MediaSourceSpec& spec) {
        std::string whyNot;
        if (!MediaPeers::makeSource(media, name, spec, &whyNot)) return nullptr;
        return MediaPeers::startHttpServer(media, &whyNot);
    }
    std::size_t sessionDirectories() {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(root)) count += entry.is_directory();
        return count;
    }

    ScopedTranscoderLog log;
    std::string root, media;
};

TEST_F(HlsService, ServesAPlaylistWhoseChunksComeBackThroughTheRoute) {
    auto server = httpWith("clip.ts", {.seconds = 3});
    if (!server) GTEST_SKIP() << "no media peers";
    auto hls = service();
    EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
    auto session = hls->make_session(server->url("clip.ts"), hlsTestOptions(), std::nullopt);
    ASSERT_TRUE(session->wait_for_playlist(20)) << log.logger->text();
    const std::string playlist = hlsText(session->playlist());
    const std::string prefix = "/transcode?hlsSession=" + session->id() + "&chunk=";
    ASSERT_NE(playlist.find(prefix + "0.ts"), std::string::npos) << playlist;
    EXPECT_TRUE(session->chunk("0.ts"));
    EXPECT_EQ(hls->find_session(session->id()), session);
    EXPECT_EQ(hls->make_session(server->url("clip.ts"), hlsTestOptions(), std::nullopt), session);
    tc::TranscoderOptions other = hlsTestOptions();
    other.container.chunkDuration = 2.0f;
    EXPECT_NE(hls->make_session(server->url("clip.ts"), other, std::nullopt), session);
}

TEST_F(HlsService, ChunkNamesAreTheMuxersOnly) {
    auto hls = service();
    auto session = hls->make_session("http://127.0.0.1:1/none.ts", hlsTestOptions(), std::nullopt);
    fs::create_directories(root + "/secret");
    for (const std::string& name : {"../secret", "../../x.ts", "a/1.ts", "1.ts/..", "playlist.m3u8/../x", "", ".ts", "1.tsx"}) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(session->chunk(name)) << name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500)) << name;  // refused, not waited for
    }
}

TEST_F(HlsService, ARestartedSessionIsFoundAgainAndNumbersChunksOn) {
    auto server = httpWith("short.ts", {.seconds = 2});
    if (!server) GTEST_SKIP() << "no media peers";
    auto hls = service();
    auto session = hls->make_session(server->url("live/short.ts"), hlsTestOptions(), std::nullopt);
    // The 2 s live stream ends; the session starts a second run that numbers on from the first.
    for (int i = 0; i < 100 && log.logger->count("Transcoding session starting") < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GE(log.logger->count("Transcoding session starting"), 2u) << log.logger->text();
    EXPECT_EQ(hls->make_session(server->url("live/short.ts"), hlsTestOptions(), std::nullopt), session);
    bool numberedOn = false;
    for (int i = 0; i < 100 && !numberedOn; ++i) {
        numberedOn = hlsText(session->playlist()).find("chunk=3.ts") != std::string::npos;
        if (!numberedOn) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(numberedOn) << hlsText(session->playlist());
}

// A short live stream ends again and again. A player that reads the segments of one run gets them (the
// route looks for the playlist before each) even after the run after it has ended, until it
// takes a segment of a newer run.
TEST_F(HlsService, APlayerKeepsTheRunItReadsUntilItMovesOn) {
    auto server = httpWith("short.ts", {.seconds = 2});
    if (!server) GTEST_SKIP() << "no media peers";
    auto hls = service();
    auto session = hls->make_session(server->url("live/short.ts"), hlsTestOptions(), std::nullopt);
    std::string held;
    for (int i = 0; i < 200 && held.find("#EXT-X-ENDLIST") == std::string::npos; ++i) {
        held = hlsText(session->playlist());
        if (held.find("#EXT-X-ENDLIST") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(held.find("chunk=1.ts"), std::string::npos) << held;
    const auto waitForLine = [&](const char* line, std::size_t count) {
        for (int i = 0; i < 200 && log.logger->count(line) < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return log.logger->count(line) >= count;
    };
    // The player keeps fetching the first segment, as a slow one would, while the next run starts
    // and goes (a run of this short source may end within a moment; a check that only looked
    // after the next run's start could come after its end). Then the second segment, once that
    // run has ended too.
    std::atomic<bool> playing{true};
    std::atomic<int> firstFetched{0}, firstMissed{0};
    std::thread player([&] {
        while (playing) {
            (session->chunk("0.ts") ? firstFetched : firstMissed)++;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const bool nextRunStarted = waitForLine("Transcoding session starting", 2);
    const bool nextRunEnded = nextRunStarted && waitForLine("; restarting in", 2);
    const bool playlistBack = nextRunEnded && session->wait_for_playlist(20);
    playing = false;
    player.join();
    ASSERT_TRUE(nextRunEnded) << log.logger->text();
    EXPECT_TRUE(playlistBack);
    EXPECT_GT(firstFetched.load(), 0);
    EXPECT_EQ(firstMissed.load(), 0);
    EXPECT_TRUE(session->chunk("0.ts"));
    EXPECT_TRUE(session->chunk("1.ts")) << log.logger->text();

    std::string next = held;
    for (int i = 0; i < 200 && next == held; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        next = hlsText(session->playlist());
    }
    ASSERT_NE(next, held) << log.logger->text();
    const std::size_t at = next.find("chunk=") + 6;
    const std::string newSegment = next.substr(at, next.find('\n', at) - at);
    EXPECT_NE(newSegment, "0.ts");
    ASSERT_TRUE(session->chunk(newSegment)) << newSegment;
    EXPECT_FALSE(session->chunk("0.ts"));
}

// A file played to its end is not played again: its final playlist and chunks stay, and a player
// that holds the playlist gets every chunk in it however late it asks.
TEST_F(HlsService, AFinishedFileIsServedWithoutRestarting) {
    auto server = httpWith("short.ts", {.seconds = 2});
    if (!server) GTEST_SKIP() << "no media peers";
    auto hls = service();
    auto session = hls->make_session(server->url("short.ts"), hlsTestOptions(), std::nullopt);
    for (int i = 0; i < 200 && log.logger->count("source finished; serving its stream without restarting") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(log.logger->count("source finished; serving its stream without restarting"), 1u) << log.logger->text();
    const std::string playlist = hlsText(session->playlist());
    EXPECT_NE(playlist.find("#EXT-X-ENDLIST"), std::string::npos) << playlist;
    // Past the pause after which a run that ended this soon would have been restarted.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(log.logger->count("Transcoding session starting"), 1u) << log.logger->text();
    EXPECT_EQ(hlsText(session->playlist()), playlist);
    std::size_t chunks = 0;
    for (std::size_t at = playlist.find("chunk="); at != std::string::npos; at = playlist.find("chunk=", at + 1)) {
        const std::string name = playlist.substr(at + 6, playlist.find('\n', at) - at - 6);
        EXPECT_TRUE(session->chunk(name)) << name;
        ++chunks;
    }
    EXPECT_GE(chunks, 2u) << playlist;
}

TEST_F(HlsService, AFailingSourceBacksOff) {
    auto hls = service();
    hls->make_session("http://127.0.0.1:1/refused.ts", hlsTestOptions(), std::nullopt);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // At once, then after 1 s, then after 2 s more: three runs at most, never a tight loop.
    EXPECT_LE(log.logger->count("Transcoding session starting"), 3u) << log.logger->text();
    EXPECT_GE(log.logger->count("restarting in"), 1u);
}

TEST_F(HlsService, BoundsPlayersAndIdleSessions) {
    auto hls = service(/*idleTimeout=*/0.5f, /*maxSessions=*/2);
    auto a = hls->make_session("http://127.0.0.1:1/a.ts", hlsTestOptions(), std::nullopt);
    auto b = hls->make_session("http://127.0.0.1:1/b.ts", hlsTestOptions(), std::nullopt);
    EXPECT_THROW(hls->make_session("http://127.0.0.1:1/c.ts", hlsTestOptions(), std::nullopt), std::runtime_error);

    a->add_player("one");
    a->add_player("two");
    hls->remove_player("one");
    EXPECT_TRUE(hls->find_session(a->id()));
    hls->remove_player("two");
    EXPECT_FALSE(hls->find_session(a->id()));
    hls->remove_player("nobody");
    EXPECT_TRUE(hls->find_session(b->id()));

    EXPECT_TRUE(hls->purge_idle_sessions());
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_FALSE(hls->purge_idle_sessions());
    EXPECT_FALSE(hls->find_session(b->id()));
    b.reset();
    a.reset();
    for (int i = 0; i < 50 && sessionDirectories() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string left;
    for (const auto& entry : fs::recursive_directory_iterator(root)) left += entry.path().string() + "\n";
    EXPECT_EQ(sessionDirectories(), 0u) << left;
}

TEST_F(HlsService, RefusesOtherContainersAndLeavesNothingBehind) {
    auto hls = service();
    tc::TranscoderOptions options = hlsTestOptions();
    options.container.type = tc::ContainerType::MP4;
    try {
        hls->make_session("http://127.0.0.1:1/a.ts", options, std::nullopt);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "container type is not HLS");
    }
    EXPECT_EQ(sessionDirectories(), 0u);
}

}  // namespace
