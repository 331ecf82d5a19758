// The HLS service: sessions found again; a recording longer than the live window listed and kept
// from its first chunk; a live source that ends and is opened again served as one stream; the
// disk cap that makes a recording's transcode wait for its player, and a chunk that never ends held
// to it; back-off for a failing source; the cap on transcodes; chunk names that never reach the
// disk unchecked.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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

// A served playlist as a player reads it: each chunk with the media sequence and discontinuity
// sequence numbers its place gives it (RFC 8216, 6.2.1 and 6.2.2).
struct HlsList {
    struct Entry {
        int sequence;
        int discontinuity;
        std::string name;  // "<n>.ts" after "chunk="
    };
    std::vector<Entry> entries;
    bool endList = false;
    bool startsAtZero = false;
    bool hasDiscontinuitySequence = false;
    std::size_t discontinuityTags = 0;

    static HlsList parse(const std::string& text) {
        HlsList list;
        int sequence = 0, discontinuity = 0;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) sequence = std::stoi(line.substr(22));
            else if (line.rfind("#EXT-X-DISCONTINUITY-SEQUENCE:", 0) == 0) {
                discontinuity = std::stoi(line.substr(30));
                list.hasDiscontinuitySequence = true;
            } else if (line == "#EXT-X-DISCONTINUITY") {
                ++discontinuity;
                ++list.discontinuityTags;
            } else if (line == "#EXT-X-ENDLIST") list.endList = true;
            else if (line == "#EXT-X-START:TIME-OFFSET=0") list.startsAtZero = true;
            else if (!line.empty() && line[0] != '#') {
                const std::size_t at = line.find("chunk=");
                list.entries.push_back({sequence++, discontinuity, at == std::string::npos ? line : line.substr(at + 6)});
            }
        }
        return list;
    }
};

class HlsService : public ::testing::Test {
protected:
    void SetUp() override {
        root = LocalServers::makeDirectory("hls") + "/transcoder";
        media = LocalServers::makeDirectory("hls-media");
        fs::permissions(media, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    }
    std::shared_ptr<tc::TranscoderHlsService> service(float idleTimeout = 30, int maxSessions = 4, std::int64_t diskCap = std::int64_t{1} << 30) {
        return tc::TranscoderHlsServiceFactory::make({root, idleTimeout, maxSessions, diskCap});
    }
    std::optional<std::string> file(const std::string& name, const MediaSourceSpec& spec) {
        std::string whyNot;
        return MediaPeers::makeSource(media, name, spec, &whyNot);
    }
    std::unique_ptr<MediaServer> httpWith(const std::string& name, const MediaSourceSpec& spec) {
        std::string whyNot;
        if (!file(name, spec)) return nullptr;
        return MediaPeers::startHttpServer(media, &whyNot);
    }
    std::size_t sessionDirectories() {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(root)) count += entry.is_directory();
        return count;
    }
    std::uintmax_t chunkBytesOnDisk() {
        std::uintmax_t total = 0;
        // Read while runs come and go: a folder removed on the way is skipped, never thrown over.
        std::error_code error;
        for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
            std::error_code sizeError;
            if (it->path().extension() == ".ts") total += fs::file_size(it->path(), sizeError) * !sizeError;
        }
        return total;
    }
    // Polls the session's playlist until `done` holds (or a minute passes); the last one read.
    HlsList playlistUntil(tc::TranscoderHlsSession& session, const std::function<bool(const HlsList&)>& done,
                          const std::function<void(const HlsList&)>& each = nullptr) {
        HlsList list;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < limit) {
            list = HlsList::parse(hlsText(session.playlist()));
            if (each) each(list);
            if (done(list)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return list;
    }

    ScopedTranscoderLog log;
    std::string root, media;
};

TEST_F(HlsService, ServesAPlaylistWhoseChunksComeBackThroughTheRoute) {
    auto server = httpWith("clip.ts", {.seconds = 3});
    if (!server) GTEST_SKIP() << "no media peers";
    auto hls = service();
    EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
    auto session = hls->make_session(server->url("clip.ts"), "", hlsTestOptions(), std::nullopt);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->wait_for_playlist(20)) << log.logger->text();
    const std::string playlist = hlsText(session->playlist());
    const std::string prefix = "/transcode?hlsSession=" + session->id() + "&chunk=";
    ASSERT_NE(playlist.find(prefix + "0.ts"), std::string::npos) << playlist;
    EXPECT_TRUE(session->chunk("0.ts"));
    EXPECT_EQ(hlsText(session->chunk("playlist.m3u8")).substr(0, 7), "#EXTM3U");
    EXPECT_EQ(hls->find_session(session->id()), session);
    EXPECT_EQ(hls->make_session(server->url("clip.ts"), "", hlsTestOptions(), std::nullopt), session);
    tc::TranscoderOptions other = hlsTestOptions();
    other.container.chunkDuration = 2.0f;
    EXPECT_NE(hls->make_session(server->url("clip.ts"), "", other, std::nullopt), session);
}

TEST_F(HlsService, ChunkNamesAreTheMuxersOnly) {
    auto hls = service();
    auto session = hls->make_session("http://127.0.0.1:1/none.ts", "", hlsTestOptions(), std::nullopt);
    fs::create_directories(root + "/secret");
    for (const std::string name : {"../secret", "../../x.ts", "a/1.ts", "1.ts/..", "playlist.m3u8/../x", "", ".ts", "1.tsx", "-1.ts"}) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(session->chunk(name)) << name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500)) << name;  // refused, not waited for
    }
}

// A recording of 20 chunks with a window of 3: transcoded far faster than it plays, yet every
// chunk stays listed and on disk from the first, for a player that reads in real time.
TEST_F(HlsService, ARecordingLongerThanTheWindowKeepsEveryChunkFromTheFirst) {
    auto server = httpWith("recording.ts", {.seconds = 20});
    if (!server) GTEST_SKIP() << "no media peers";
    auto hls = service();
    tc::TranscoderOptions options = hlsTestOptions();
    options.container.chunkCount = 3;
    auto session = hls->make_session(server->url("recording.ts"), "", options, std::nullopt);
    ASSERT_TRUE(session);
    // Before the end: listed from the first chunk, and marked to be watched from its start.
    const HlsList early = playlistUntil(*session, [](const HlsList& list) { return !list.entries.empty(); });
    ASSERT_FALSE(early.entries.empty()) << log.logger->text();
    EXPECT_EQ(early.entries.front().name, "0.ts");
    EXPECT_TRUE(early.startsAtZero);

    const HlsList last = playlistUntil(*session, [](const HlsList& list) { return list.endList; });
    ASSERT_TRUE(last.endList) << log.logger->text();
    ASSERT_GE(last.entries.size(), 18u);
    EXPECT_EQ(last.discontinuityTags, 0u);
    for (std::size_t i = 0; i < last.entries.size(); ++i) {
        EXPECT_EQ(last.entries[i].sequence, static_cast<int>(i));
        EXPECT_EQ(last.entries[i].name, std::to_string(i) + ".ts");
        EXPECT_TRUE(session->chunk(last.entries[i].name)) << last.entries[i].name;
    }
    // Read once: it is not opened again.
    EXPECT_EQ(log.logger->count("Transcoding session starting"), 1u) << log.logger->text();
    EXPECT_EQ(log.logger->count("source finished; serving its"), 1u);
}

// A camera (RTSP, three seconds each time) that ends again and again: one stream whose media
// sequence goes on, each break marked where the timestamps restart, and no end marker.
TEST_F(HlsService, ALiveSourceThatEndsStaysOneStream) {
    const std::optional<std::string> clip = file("camera.ts", {.seconds = 3});
    ASSERT_TRUE(clip);
    std::string whyNot;
    auto camera = MediaPeers::startRtspServer(*clip, &whyNot);
    if (!camera) GTEST_SKIP() << whyNot;
    auto hls = service();
    tc::TranscoderOptions options = hlsTestOptions();
    options.container.chunkCount = 3;
    auto session = hls->make_session(camera->url("live"), "", options, std::nullopt);
    ASSERT_TRUE(session);

    // What each chunk's place made of it, as a player keeps it over successive playlists.
    std::map<std::string, std::pair<int, int>> seen;  // name -> sequence, discontinuity
    std::vector<std::string> broken;
    int lastSequence = -1;
    std::optional<std::pair<std::string, std::string>> aroundBreak;  // the chunks either side of a break
    const auto check = [&](const HlsList& list) {
        if (list.endList) broken.push_back("#EXT-X-ENDLIST in a live playlist");
        if (list.entries.empty()) return;
        if (list.entries.front().sequence < lastSequence) broken.push_back("media sequence went back");
        lastSequence = list.entries.front().sequence;
        for (std::size_t i = 0; i < list.entries.size(); ++i) {
            const HlsList::Entry& entry = list.entries[i];
            if (entry.name != std::to_string(entry.sequence) + ".ts") broken.push_back(entry.name + " listed as " + std::to_string(entry.sequence));
            const auto [known, added] = seen.emplace(entry.name, std::make_pair(entry.sequence, entry.discontinuity));
            if (!added && known->second != std::make_pair(entry.sequence, entry.discontinuity))
                broken.push_back(entry.name + " changed its numbers");
            if (i > 0 && entry.discontinuity != list.entries[i - 1].discontinuity && !aroundBreak) {
                // Both read at once, while the list still holds them.
                auto before = session->chunk(list.entries[i - 1].name), after = session->chunk(entry.name);
                if (before && after) {
                    std::ofstream(media + "/before.ts", std::ios::binary).write(reinterpret_cast<const char*>(before->data()), static_cast<std::streamsize>(before->size()));
                    std::ofstream(media + "/after.ts", std::ios::binary).write(reinterpret_cast<const char*>(after->data()), static_cast<std::streamsize>(after->size()));
                    aroundBreak.emplace(media + "/before.ts", media + "/after.ts");
                }
            }
        }
    };
    // Until the first break has left the list (the discontinuity sequence says how many have).
    const HlsList last = playlistUntil(*session, [](const HlsList& list) { return list.hasDiscontinuitySequence; }, check);
    EXPECT_TRUE(last.hasDiscontinuitySequence) << log.logger->text();
    EXPECT_GE(last.entries.front().discontinuity, 1);
    EXPECT_TRUE(broken.empty()) << broken.front();
    EXPECT_GE(log.logger->count("Transcoding session starting"), 2u);

    // The chunk after the break starts its timestamps again; the player was told.
    ASSERT_TRUE(aroundBreak) << log.logger->text();
    const MediaProbe before = MediaPeers::probe(aroundBreak->first), after = MediaPeers::probe(aroundBreak->second);
    ASSERT_FALSE(before.packets.empty());
    ASSERT_FALSE(after.packets.empty());
    EXPECT_LT(after.packets.front().pts.value_or(0), before.packets.back().pts.value_or(0));
}

// A recording under a disk cap of a few chunks: its transcode waits for the player, which reads
// every chunk in order, and the folder never holds much more than the cap.
TEST_F(HlsService, ARecordingUnderTheDiskCapWaitsForItsPlayer) {
    auto server = httpWith("recording.ts", {.seconds = 20});
    if (!server) GTEST_SKIP() << "no media peers";
    const std::int64_t cap = 120000;
    auto hls = service(30, 4, cap);
    tc::TranscoderOptions options = hlsTestOptions();
    options.container.chunkCount = 2;
    auto session = hls->make_session(server->url("recording.ts"), "", options, std::nullopt);
    ASSERT_TRUE(session);
    for (int i = 0; i < 1200 && log.logger->count("waiting for its players to move on") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(log.logger->count("waiting for its players to move on"), 1u) << log.logger->text();
    const HlsList waiting = HlsList::parse(hlsText(session->playlist()));
    EXPECT_FALSE(waiting.endList);
    ASSERT_FALSE(waiting.entries.empty());
    EXPECT_EQ(waiting.entries.front().name, "0.ts");

    std::uintmax_t largestChunk = 0, mostOnDisk = 0;
    int next = 0;
    std::vector<std::string> missed;
    const HlsList last = playlistUntil(*session, [&](const HlsList& list) {
        for (const HlsList::Entry& entry : list.entries) {
            if (entry.sequence < next) continue;
            if (entry.sequence > next) missed.push_back(std::to_string(next) + ".ts");
            const auto bytes = session->chunk(entry.name);
            if (!bytes) missed.push_back(entry.name);
            largestChunk = std::max<std::uintmax_t>(largestChunk, bytes ? bytes->size() : 0);
            mostOnDisk = std::max(mostOnDisk, chunkBytesOnDisk());
            next = entry.sequence + 1;
        }
        return list.endList && !list.entries.empty() && next > list.entries.back().sequence;
    });
    EXPECT_TRUE(last.endList) << log.logger->text();
    EXPECT_TRUE(missed.empty()) << missed.front();
    EXPECT_GE(next, 18);
    EXPECT_LE(mostOnDisk, static_cast<std::uintmax_t>(cap) + 4 * largestChunk);
    // The chunks the player has long passed are gone from the list.
    EXPECT_GT(last.entries.front().sequence, 0);
}

// A live source whose video timestamps advance one tick a frame never reaches a chunk boundary:
// its one chunk counts against the disk cap as it is written, and at the cap the session ends and
// says why, with nothing of it left on disk and no run started again. A new request for the
// source gets a new session.
TEST_F(HlsService, AChunkThatNeverEndsEndsTheSessionAtTheDiskCap) {
    std::string output;
    ASSERT_TRUE(LocalServers::run({"ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-t", "12", "-i", "testsrc=size=320x240:rate=30",
                                   "-f", "lavfi", "-t", "12", "-i", "sine=frequency=440:sample_rate=48000", "-vf", "settb=1/90000,setpts=N",
                                   "-fps_mode", "passthrough", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-bf", "0", "-g", "30",
                                   "-c:a", "aac", "-f", "mpegts", media + "/stuck.ts"},
                                  &output))
        << output;
    const std::int64_t cap = 400000;
    ASSERT_GT(fs::file_size(media + "/stuck.ts"), 3u * cap);
    std::string whyNot;
    auto server = MediaPeers::startHttpServer(media, &whyNot);
    ASSERT_TRUE(server) << whyNot;
    auto hls = service(30, 4, cap);
    tc::TranscoderOptions options = hlsTestOptions();
    options.video.type = tc::VideoType::PASSTHROUGH;
    options.audio.type = tc::AudioType::PASSTHROUGH;
    const std::string live = server->url("live/stuck.ts");  // no length: a live source
    auto session = hls->make_session(live, "", options, std::nullopt);
    ASSERT_TRUE(session);
    std::uintmax_t mostOnDisk = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!session->failure() && std::chrono::steady_clock::now() < limit) {
        mostOnDisk = std::max(mostOnDisk, chunkBytesOnDisk());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(session->failure()) << log.logger->text();
    EXPECT_NE(session->failure()->find("a chunk has outgrown the disk cap of 400000 bytes"), std::string::npos) << *session->failure();
    // At most one packet over it (the source's largest is far smaller than this).
    EXPECT_LE(mostOnDisk, static_cast<std::uintmax_t>(cap) + 65536);
    EXPECT_FALSE(session->playlist());
    EXPECT_FALSE(session->wait_for_playlist(30));
    for (int i = 0; i < 1200 && chunkBytesOnDisk() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(chunkBytesOnDisk(), 0u);
    EXPECT_EQ(log.logger->count("Transcoding session starting"), 1u) << log.logger->text();
    auto again = hls->make_session(live, "", options, std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_NE(again->id(), session->id());
}

TEST_F(HlsService, ASourceThatGivesNothingBacksOff) {
    auto hls = service();
    hls->make_session("http://127.0.0.1:1/refused.ts", "", hlsTestOptions(), std::nullopt);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // At once, then after 1 s, then after 2 s more: three runs at most, never a tight loop.
    EXPECT_LE(log.logger->count("Transcoding session starting"), 3u) << log.logger->text();
    // The first run may not have failed yet on a busy machine: waited for, bounded.
    for (int i = 0; i < 1200 && log.logger->count("source gave nothing; restarting in") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(log.logger->count("source gave nothing; restarting in"), 1u) << log.logger->text();
}

// Sessions and direct streams share one cap; players and idle time end sessions.
TEST_F(HlsService, BoundsTranscodesPlayersAndIdleSessions) {
    auto hls = service(/*idleTimeout=*/2.0f, /*maxSessions=*/3);
    auto a = hls->make_session("http://127.0.0.1:1/a.ts", "", hlsTestOptions(), std::nullopt);
    auto b = hls->make_session("http://127.0.0.1:1/b.ts", "", hlsTestOptions(), std::nullopt);
    ASSERT_TRUE(a && b);
    auto slot = hls->reserve_stream_slot();
    ASSERT_TRUE(slot);
    EXPECT_FALSE(hls->make_session("http://127.0.0.1:1/c.ts", "", hlsTestOptions(), std::nullopt));
    EXPECT_FALSE(hls->reserve_stream_slot());
    // A running session is still found at the cap.
    EXPECT_EQ(hls->make_session("http://127.0.0.1:1/a.ts", "", hlsTestOptions(), std::nullopt), a);
    slot.reset();
    auto c = hls->make_session("http://127.0.0.1:1/c.ts", "", hlsTestOptions(), std::nullopt);
    ASSERT_TRUE(c);
    EXPECT_FALSE(hls->reserve_stream_slot());

    a->add_player("one");
    a->add_player("two");
    hls->remove_player("one");
    EXPECT_TRUE(hls->find_session(a->id()));
    hls->remove_player("two");
    EXPECT_FALSE(hls->find_session(a->id()));
    hls->remove_player("nobody");
    EXPECT_TRUE(hls->find_session(b->id()));
    EXPECT_TRUE(hls->reserve_stream_slot());  // a's place is free again

    // Asked for again just now: kept; two seconds later: gone.
    hls->make_session("http://127.0.0.1:1/b.ts", "", hlsTestOptions(), std::nullopt);
    c->playlist();
    EXPECT_TRUE(hls->purge_idle_sessions());
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_FALSE(hls->purge_idle_sessions());
    EXPECT_FALSE(hls->find_session(b->id()));
    c.reset();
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
        hls->make_session("http://127.0.0.1:1/a.ts", "", options, std::nullopt);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "container type is not HLS");
    }
    EXPECT_EQ(sessionDirectories(), 0u);
}

}  // namespace
