// The transcoder pipeline against real peers: sources made by ffmpeg and served over HTTP and
// RTSP; outputs read back by ffprobe and played through by ffmpeg.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "TranscoderTestSupport.h"
#include "support/HostControlPeers.h"
#include "support/LocalServers.h"
#include "support/LoopbackRecordingPeer.h"
#include "support/MediaPeers.h"
#include "transcoder/temp_path.h"
#include "transcoder/transcoder_impl.h"

namespace {

namespace fs = std::filesystem;

// Fields not set here keep the defaults of TranscoderOptions, so a test that names no video or
// audio type depends on those defaults.
tc::TranscoderOptions pipelineOptions(tc::ContainerType type) {
    tc::TranscoderOptions options;
    options.container.type = type;
    options.video.bitRate.bitRate = 400000;
    options.audio.bitRate.bitRate = 64000;
    return options;
}

// The stream is a temporary, so it is flushed and closed at the end of its statement and the
// returned path can go straight to a probe. An existing file at that path is overwritten.
std::string pipelineWriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::size_t pipelineSegments(const std::string& directory) {
    std::size_t count = 0;
    // The comparison adds 0 or 1 per entry. The directory must exist, or the iterator throws.
    for (const auto& entry : fs::directory_iterator(directory)) count += entry.path().extension() == ".ts";
    return count;
}

// googletest builds a fresh fixture for each test, so the logger is installed before SetUp() and
// its line counts start from zero. Within one test the counts add up across sessions. Tests that
// loop over cases have to expect the sum, or look for a different message per case.
class TranscoderPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        // A skip in SetUp() also keeps the test body from running, so no test works with an empty
        // `media`.
        if (!MediaPeers::available(&whyNot)) GTEST_SKIP() << whyNot;
        media = LocalServers::makeDirectory("media");
        // Mode 0755: a server process running as another user can enter the directory and read it,
        // but not write to it.
        fs::permissions(media, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
    }
    // Returns a value, so it can't use ASSERT_*, which needs a void function. A failure is
    // recorded, the path comes back empty and the test goes on.
    std::string source(const std::string& name, const MediaSourceSpec& spec) {
        std::string whyNot;
        auto path = MediaPeers::makeSource(media, name, spec, &whyNot);
        EXPECT_TRUE(path) << whyNot;
        return path.value_or("");
    }
    // Null after a recorded failure, so callers assert on the result before use. The caller owns
    // the server and has to keep it until the transcoder has finished reading. Files written to
    // `media` after the start are served too; the playlist tests rely on that.
    std::unique_ptr<MediaServer> http() {
        std::string whyNot;
        auto server = MediaPeers::startHttpServer(media, &whyNot);
        EXPECT_TRUE(server) << whyNot;
        return server;
    }
    // "list.m3u8" and its 1 s segments, made by ffmpeg from `name`: the playlist's lines.
    std::vector<std::string> playlistOf(const std::string& name) {
        std::string output;
        // With `-c copy` a segment can only begin at a key frame of the source, so -hls_time is a
        // lower bound for the cut. List size 0 keeps old segments listed. ffmpeg derives the
        // segment names from the playlist's: list0.ts, list1.ts and so on.
        EXPECT_TRUE(LocalServers::run({"ffmpeg", "-hide_banner", "-v", "error", "-i", media + "/" + name, "-c", "copy", "-f", "hls", "-hls_time",
                                       "1", "-hls_list_size", "0", media + "/list.m3u8"},
                                      &output))
            << output;
        std::vector<std::string> lines;
        std::ifstream list(media + "/list.m3u8");
        // getline drops the line ends, so whoever writes the lines back adds "\n" again.
        for (std::string line; std::getline(list, line);) lines.push_back(line);
        return lines;
    }
    // Runs a transcoder to its end; false when it did not end in time.
    bool runToEnd(const std::shared_ptr<tc::Transcoder>& transcoder) {
        auto callback = std::make_shared<WaitableTranscoderCallback>();
        transcoder->start(callback);
        // Failing sessions are expected to come through here as well: done() reports the end, not
        // success. Tests tell the two apart by the log and the output.
        const bool ended = callback->waitDone(std::chrono::seconds(60));
        if (!ended) transcoder->stop(false);  // a hung read is interrupted: the test fails, it does not hang
        transcoder->waitForStop();
        // Counted after waitForStop(), so that a second done() during shutdown would be noticed
        // too.
        EXPECT_EQ(callback->calls(), 1);
        return ended;
    }

    // Declared first and so destroyed last among the members; the test body's own transcoders and
    // servers are gone before it.
    ScopedTranscoderLog log;
    std::string media;
};

TEST_F(TranscoderPipeline, HttpSourceToHlsPlaylistAndSegments) {
    source("clip.mp4", {.seconds = 4});
    auto server = http();
    ASSERT_TRUE(server);
    const std::string out = media + "/hls";
    tc::TranscoderOptions options = pipelineOptions(tc::ContainerType::HLS);
    // With about one second per chunk the 4 s clip gives around four segments; the check below
    // asks for three, which leaves room for uneven cuts.
    options.container.chunkDuration = 1.0f;
    options.container.chunkCount = 0;  // keep every segment in the playlist
    auto transcoder = tc::TranscoderFactory::make(options);
    transcoder->setSourceUrl(server->url("clip.mp4"));
    transcoder->setTempPath(out);
    ASSERT_TRUE(runToEnd(transcoder));
    // The test never creates `out`: the pipeline does, and with mode 0700, so neither group nor
    // others can look into the output.
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_all);

    const std::string playlist = out + "/playlist.m3u8";
    const MediaProbe probe = MediaPeers::probe(playlist);
    ASSERT_TRUE(probe.ok) << log.logger->text();
    EXPECT_EQ(probe.streamTypes, (std::vector<std::string>{"video", "audio"}));
    EXPECT_EQ(probe.codecs, (std::vector<std::string>{"h264", "aac"}));
    EXPECT_NEAR(probe.duration, 4.0, 0.3);
    EXPECT_TRUE(probe.monotonic());
    EXPECT_GE(pipelineSegments(out), 3u);
    std::string output;
    EXPECT_TRUE(MediaPeers::playsThrough(playlist, &output)) << output;
}

// A player starts once the first segment is listed: re-encoded video makes it short, and the
// segments after it as long as asked. The source's own key frames give no orders. At the short
// segment's end a player's buffer must not break: both streams end there within one audio frame
// of each other, and go on in the next segment, which starts with a key frame, where they ended.
TEST_F(TranscoderPipeline, TheFirstSegmentOfReencodedVideoIsShortAndEndsCleanly) {
    // Two ways to get re-encoded video: a codec that is not passed on, and H.264 that would be but
    // for the dynamic bit rate.
    const struct {
        const char* videoCodec;
        bool dynamicBitRate;  // as a player over remote access asks: audio is re-encoded too
    } table[] = {{"mpeg2video", false}, {"libx264", true}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.videoCodec);
        const std::string name = std::string(row.videoCodec) + ".ts";
        // Five seconds split into 0.5 + 2 + 2 + a rest of about 0.5, so there are whole segments
        // between the short first one and the last.
        source(name, {.seconds = 5, .frameRate = 30, .videoCodec = row.videoCodec});
        auto server = http();
        ASSERT_TRUE(server);
        const std::string out = media + "/hls-" + row.videoCodec;
        tc::TranscoderOptions options = pipelineOptions(tc::ContainerType::HLS);
        options.container.chunkCount = 0;  // keep every segment in the playlist
        options.container.dynamicBitRate = row.dynamicBitRate;
        auto transcoder = tc::TranscoderFactory::make(options);
        transcoder->setSourceUrl(server->url(name));
        transcoder->setTempPath(out);
        ASSERT_TRUE(runToEnd(transcoder));

        std::ifstream playlist(out + "/playlist.m3u8");
        std::vector<double> durations;
        // The prefix "#EXTINF:" is 8 characters long, and atof stops at the comma after the
        // number: "#EXTINF:0.500000," gives 0.5.
        for (std::string line; std::getline(playlist, line);)
            if (line.rfind("#EXTINF:", 0) == 0) durations.push_back(std::atof(line.c_str() + 8));
        ASSERT_GE(durations.size(), 3u) << log.logger->text();
        EXPECT_NEAR(durations[0], 0.5, 0.05);
        // The last segment holds whatever remains and is left out. With four durations this checks
        // indexes 1 and 2. Writing `i + 1 < size` avoids subtracting from an unsigned size.
        for (std::size_t i = 1; i + 1 < durations.size(); ++i) EXPECT_NEAR(durations[i], 2.0, 0.05) << i;

        // Segments are numbered from 0 in the output directory, so these are the short one and its
        // successor.
        const MediaProbe first = MediaPeers::probe(out + "/0.ts"), second = MediaPeers::probe(out + "/1.ts");
        ASSERT_TRUE(first.ok && second.ok);
        ASSERT_EQ(first.streamTypes, (std::vector<std::string>{"video", "audio"}));
        // An absent stream gives an empty Packet; the fallback values at the uses below (duration
        // 0, time -1) then make the checks fail instead of reading an empty optional.
        const auto firstOf = [](const MediaProbe& probe, int stream) {
            for (const MediaProbe::Packet& packet : probe.packets)
                if (packet.stream == stream) return packet;
            return MediaProbe::Packet{};
        };
        // Takes the maximum, not the last packet: with reordered video frames the packet stored
        // last need not be the one shown last.
        const auto endOf = [](const MediaProbe& probe, int stream) {
            double end = 0;
            for (const MediaProbe::Packet& packet : probe.packets)
                if (packet.stream == stream) end = std::max(end, packet.pts.value_or(0) + packet.duration.value_or(0));
            return end;
        };
        // Stream 1 is audio, as the stream types asserted above guarantee. For AAC at 48 kHz a
        // frame is 1024 / 48000 = 0.0213 s, so the two ends may then lie at most about 0.022 s
        // apart.
        const double audioFrame = firstOf(first, 1).duration.value_or(0);
        ASSERT_GT(audioFrame, 0);
        EXPECT_TRUE(firstOf(first, 0).key);
        EXPECT_TRUE(firstOf(second, 0).key);
        EXPECT_LE(std::abs(endOf(first, 0) - endOf(first, 1)), audioFrame + 0.001) << endOf(first, 0) << " " << endOf(first, 1);
        // A missing first time becomes -1 and can't match an end, which is never below 0. The 2 ms
        // tolerance is far smaller than an audio frame, so a dropped or repeated frame at the
        // border shows.
        for (int stream : {0, 1})
            EXPECT_NEAR(firstOf(second, stream).pts.value_or(-1), endOf(first, stream), 0.002) << "stream " << stream;
        std::string output;
        EXPECT_TRUE(MediaPeers::playsThrough(out + "/playlist.m3u8", &output)) << output;
    }
}

TEST_F(TranscoderPipeline, PassthroughPacketsTakeTheOutputTimeBaseAndNoneIsLost) {
    // MP4 keeps video in 1/12800 and audio in 1/48000; MPEG-TS writes everything in 1/90000.
    source("clip.mp4", {.seconds = 3});
    auto server = http();
    ASSERT_TRUE(server);
    auto sink = std::make_shared<MemoryTranscoderSink>();
    tc::TranscoderOptions options = pipelineOptions(tc::ContainerType::MPEGTS);
    // Both streams have to be set to passthrough: an encoder in either path would make its own
    // packets, and the count at the end would no longer compare with the source.
    options.video.type = tc::VideoType::PASSTHROUGH;
    options.audio.type = tc::AudioType::PASSTHROUGH;
    auto transcoder = tc::TranscoderFactory::make(options);
    transcoder->setSourceUrl(server->url("clip.mp4"));
    transcoder->setSink(sink);
    ASSERT_TRUE(runToEnd(transcoder));
    const std::string file = pipelineWriteFile(media + "/out.ts", sink->data());
    const MediaProbe probe = MediaPeers::probe(file);
    const MediaProbe original = MediaPeers::probe(media + "/clip.mp4");
    ASSERT_TRUE(probe.ok);
    // Catches timestamps copied without conversion: 3 s of video is 38400 ticks of 1/12800, which
    // read as 1/90000 would last only 0.43 s.
    EXPECT_NEAR(probe.duration, 3.0, 0.2);
    EXPECT_TRUE(probe.monotonic());
    // Every packet but those before the start (the audio encoder's priming packet).
    std::size_t expected = 0;
    for (const MediaProbe::Packet& packet : original.packets) expected += packet.pts && *packet.pts >= 0;
    // Equality, not a lower bound, so a duplicated packet fails the test just as a lost one does.
    EXPECT_EQ(probe.packets.size(), expected);
    EXPECT_TRUE(MediaPeers::playsThrough(file));
}

TEST_F(TranscoderPipeline, ReencodesWhatTheOptionsDoNotAcceptAndFollowsARateChange) {
    // Neither MPEG-2 video nor MP2 audio may reach the output; the codecs checked below are h264
    // and aac.
    source("clip.ts", {.seconds = 3, .videoCodec = "mpeg2video", .audioCodec = "mp2", .audioChannels = 2});
    auto server = http();
    ASSERT_TRUE(server);
    auto sink = std::make_shared<MemoryTranscoderSink>();
    tc::TranscoderOptions options = pipelineOptions(tc::ContainerType::MPEGTS);
    options.container.dynamicBitRate = true;
    // Built directly instead of through the factory, because setDynamicBitRate() is called on the
    // implementation class.
    auto transcoder = std::make_shared<tc::TranscoderImpl>(options);
    transcoder->setSourceUrl(server->url("clip.ts"));
    transcoder->setSink(sink);
    // Half of the 400000 in the options and set before the start, so the session has a change to
    // carry out however quickly it gets through the short clip.
    transcoder->setDynamicBitRate(200000);
    ASSERT_TRUE(runToEnd(transcoder));
    const std::string file = pipelineWriteFile(media + "/out.ts", sink->data());
    const MediaProbe probe = MediaPeers::probe(file);
    EXPECT_EQ(probe.codecs, (std::vector<std::string>{"h264", "aac"}));
    EXPECT_NEAR(probe.duration, 3.0, 0.2);
    EXPECT_TRUE(probe.monotonic());
    EXPECT_TRUE(MediaPeers::playsThrough(file));
    // The log line is the evidence that the new rate was taken up; the probe above shows that the
    // change left timestamps and playback intact.
    EXPECT_GE(log.logger->count("switching bitrate"), 1u) << log.logger->text();
}

TEST_F(TranscoderPipeline, AnAudioOnlySourceWithADynamicRate) {
    source("tone.ts", {.seconds = 2, .video = false, .audioCodec = "mp2"});
    auto server = http();
    ASSERT_TRUE(server);
    const std::string out = media + "/hls";
    tc::TranscoderOptions options = pipelineOptions(tc::ContainerType::HLS);
    options.container.dynamicBitRate = true;
    auto transcoder = std::make_shared<tc::TranscoderImpl>(options);
    transcoder->setSourceUrl(server->url("tone.ts"));
    transcoder->setTempPath(out);
    // The rate change arrives in a session that has no video stream to apply it to, and must
    // neither end it nor add a stream.
    transcoder->setDynamicBitRate(300000);
    ASSERT_TRUE(runToEnd(transcoder));
    const MediaProbe probe = MediaPeers::probe(out + "/playlist.m3u8");
    EXPECT_EQ(probe.streamTypes, std::vector<std::string>{"audio"});
    EXPECT_NEAR(probe.duration, 2.0, 0.3);
}

TEST_F(TranscoderPipeline, RtspSourceOverTcp) {
    const std::string file = source("clip.ts", {.seconds = 3});
    std::string whyNot;
    auto server = MediaPeers::startRtspServer(file, &whyNot);
    // A missing RTSP server skips the test, while a missing HTTP server fails the tests that need
    // it.
    if (!server) GTEST_SKIP() << whyNot;
    const std::string out = media + "/hls";
    tc::TranscoderOptions options = pipelineOptions(tc::ContainerType::HLS);
    options.container.chunkDuration = 1.0f;
    options.container.chunkCount = 0;
    auto transcoder = tc::TranscoderFactory::make(options);
    transcoder->setSourceUrl(server->url("live"));
    transcoder->setTempPath(out);
    ASSERT_TRUE(runToEnd(transcoder));
    const MediaProbe probe = MediaPeers::probe(out + "/playlist.m3u8");
    ASSERT_TRUE(probe.ok) << log.logger->text();
    EXPECT_EQ(probe.streamTypes, (std::vector<std::string>{"video", "audio"}));
    // A live stream can be joined after its beginning, so the length has a lower bound below the 3
    // s of the source and no exact value.
    EXPECT_GT(probe.duration, 2.0);
    EXPECT_TRUE(probe.monotonic());
    EXPECT_TRUE(MediaPeers::playsThrough(out + "/playlist.m3u8"));
}

TEST_F(TranscoderPipeline, AStoppedOutputIsCompleteAndPlays) {
    // Long enough that the stop below comes well before the natural end.
    source("long.ts", {.seconds = 30, .width = 320, .height = 240});
    auto server = http();
    ASSERT_TRUE(server);
    auto sink = std::make_shared<MemoryTranscoderSink>();
    tc::TranscoderOptions options = pipelineOptions(tc::ContainerType::MPEGTS);
    options.container.dynamicBitRate = true;  // re-encoded: the stop meets frames inside the encoders
    auto transcoder = tc::TranscoderFactory::make(options);
    transcoder->setSourceUrl(server->url("long.ts"));
    transcoder->setSink(sink);
    auto callback = std::make_shared<WaitableTranscoderCallback>();
    // Started by hand, not through runToEnd(), because the stop has to land in mid-stream. The
    // loop below waits until 20000 bytes are out, and gives up when the session ends early. It
    // needs isRunning() to be true once start() has returned, or it would fall through at once.
    transcoder->start(callback);
    while (sink->data().size() < 20000 && transcoder->isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // No waitForStop() follows, so the checks below hold only if stop(true) returns after the
    // output is finished and done() has been called. runToEnd() uses stop(false) and waits
    // separately.
    transcoder->stop(true);
    EXPECT_FALSE(transcoder->isRunning());
    EXPECT_EQ(callback->calls(), 1);
    const std::string file = pipelineWriteFile(media + "/out.ts", sink->data());
    const MediaProbe probe = MediaPeers::probe(file);
    EXPECT_TRUE(probe.monotonic());
    // Less than the 30 s of the source: the stop really cut the session short.
    EXPECT_LT(probe.duration, 29.0);
    std::string output;
    EXPECT_TRUE(MediaPeers::playsThrough(file, &output)) << output;
    // A requested stop is a normal end and must not be logged as a failure.
    EXPECT_EQ(log.logger->count("Transcoding terminated with exception"), 0u) << log.logger->text();
}

TEST_F(TranscoderPipeline, AClosedSinkEndsTheSession) {
    source("long.ts", {.seconds = 30});
    auto server = http();
    ASSERT_TRUE(server);
    auto sink = std::make_shared<MemoryTranscoderSink>();
    // The sink keeps the first non-empty write whole and then reports itself closed; the
    // transcoder has to notice that and end without being stopped.
    sink->closeAfter(1);
    auto transcoder = tc::TranscoderFactory::make(pipelineOptions(tc::ContainerType::MPEGTS));
    transcoder->setSourceUrl(server->url("long.ts"));
    transcoder->setSink(sink);
    ASSERT_TRUE(runToEnd(transcoder));
    // Had the session read on to the end, the output would last about 30 s.
    EXPECT_LT(MediaPeers::probe(pipelineWriteFile(media + "/out.ts", sink->data())).duration, 29.0);
}

TEST_F(TranscoderPipeline, RefusesLocalFilesAndContainerTricks) {
    const std::string file = source("clip.ts", {.seconds = 1});
    // Four spellings of the same existing file: the file protocol, a bare path, and FFmpeg's
    // concat and subfile protocols, which wrap another path. As the file is readable, an empty
    // output comes from the refusal and not from a failed open.
    for (const std::string& url : {"file:" + file, file, "concat:" + file + "|" + file, "subfile:,start,0,end,0,:" + file}) {
        auto sink = std::make_shared<MemoryTranscoderSink>();
        auto transcoder = tc::TranscoderFactory::make(pipelineOptions(tc::ContainerType::MPEGTS));
        transcoder->setSourceUrl(url);
        transcoder->setSink(sink);
        // The refusal comes out of the running session: setSourceUrl() does not throw, and done()
        // is still called once.
        ASSERT_TRUE(runToEnd(transcoder));
        EXPECT_TRUE(sink->data().empty()) << url;
    }
    // One log collects the whole loop, so four means one failure for each URL.
    EXPECT_EQ(log.logger->count("Transcoding terminated with exception"), 4u) << log.logger->text();
}

// The source's host is the one that was checked: a redirect elsewhere ends the session, and the
// other address never sees a connection.
TEST_F(TranscoderPipeline, DoesNotFollowARedirectToAnotherAddress) {
    source("clip.ts", {.seconds = 1});
    auto server = http();
    ASSERT_TRUE(server);
    // Really listens, so a followed redirect would leave a trace here instead of failing to
    // connect.
    LoopbackRecordingPeer elsewhere;
    // Followed, the redirect would reach `elsewhere`; the same file straight from the server plays.
    const std::string redirected = server->url("redirect/" + std::to_string(elsewhere.port()) + "/clip.ts");
    auto sink = std::make_shared<MemoryTranscoderSink>();
    auto transcoder = tc::TranscoderFactory::make(pipelineOptions(tc::ContainerType::MPEGTS));
    transcoder->setSourceUrl(redirected);
    transcoder->setSink(sink);
    ASSERT_TRUE(runToEnd(transcoder));
    EXPECT_TRUE(sink->data().empty());
    // Exactly one: the redirect ends the session and is not retried.
    EXPECT_EQ(log.logger->count("Transcoding terminated with exception"), 1u) << log.logger->text();
    EXPECT_EQ(elsewhere.received(), "");

    // The control run: same server, same file, same options, no redirect. Without it, a source
    // broken for some other reason would pass the checks above.
    auto direct = tc::TranscoderFactory::make(pipelineOptions(tc::ContainerType::MPEGTS));
    auto directSink = std::make_shared<MemoryTranscoderSink>();
    direct->setSourceUrl(server->url("clip.ts"));
    direct->setSink(directSink);
    ASSERT_TRUE(runToEnd(direct));
    EXPECT_FALSE(directSink->data().empty());
    EXPECT_EQ(elsewhere.received(), "");
}

// An HLS playlist as the source names its segments: those on the source's host play, one on any
// other host (here "localhost" for the source's 127.0.0.1) is never opened.
TEST_F(TranscoderPipeline, APlaylistSourceOpensSegmentsOnTheSourcesHostOnly) {
    source("clip.ts", {.seconds = 2});
    const std::vector<std::string> lines = playlistOf("clip.ts");
    ASSERT_FALSE(lines.empty());
    LoopbackRecordingPeer elsewhere;
    {
        // The inner scope closes the file, so its content is on disk before the server is asked
        // for it.
        std::ofstream moved(media + "/moved.m3u8");
        for (const std::string& line : lines)
            moved << (line.size() > 3 && line.compare(line.size() - 3, 3, ".ts") == 0
                          ? "http://localhost:" + std::to_string(elsewhere.port()) + "/" + line
                          : line)
                  << "\n";
    }
    auto server = http();
    ASSERT_TRUE(server);
    // The untouched list goes first as the control; it differs from the moved one only in where
    // the segments are.
    for (const char* name : {"list.m3u8", "moved.m3u8"}) {
        SCOPED_TRACE(name);
        auto sink = std::make_shared<MemoryTranscoderSink>();
        auto transcoder = tc::TranscoderFactory::make(pipelineOptions(tc::ContainerType::MPEGTS));
        transcoder->setSourceUrl(server->url(name));
        transcoder->setSink(sink);
        ASSERT_TRUE(runToEnd(transcoder));
        if (std::string(name) == "list.m3u8") {
            // MPEG-TS is written in packets of 188 bytes, so this means at least six of them.
            EXPECT_GT(sink->data().size(), 1000u) << log.logger->text();
        } else {
            EXPECT_GE(log.logger->count("Refusing to open"), 1u) << log.logger->text();
            // The other name leads to the same machine, where the peer is listening. An empty
            // record thus shows that nothing was sent there, not that it was out of reach.
            EXPECT_EQ(elsewhere.received(), "");
        }
    }
}

// Every hop of a playlist source opens where it says or not at all: a segment (the first, or one
// on the connection the reader keeps) or a key on the playlist's own host that answers with a
// redirect to another port is not followed there.
TEST_F(TranscoderPipeline, NoHopOfAPlaylistSourceFollowsARedirect) {
    // Keep the source long enough for three segments: the second row redirects list2.ts, and would
    // change nothing if the playlist did not list it.
    source("clip.ts", {.seconds = 3});
    const std::vector<std::string> lines = playlistOf("clip.ts");
    ASSERT_FALSE(lines.empty());
    auto server = http();
    ASSERT_TRUE(server);
    const struct {
        const char* name;
        const char* redirected;  // the playlist line sent elsewhere
        bool key;                // or a key in front of the segments
    } table[] = {{"first-segment", "list0.ts", false}, {"later-segment", "list2.ts", false}, {"key", nullptr, true}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // A new peer for each row, so a contact is charged to the row that caused it.
        LoopbackRecordingPeer elsewhere;
        // A relative address: it resolves against the playlist's own URL, so the request goes to
        // the allowed host first and only the answer points away.
        const std::string away = "redirect/" + std::to_string(elsewhere.port()) + "/";
        {
            std::ofstream moved(media + "/" + row.name + ".m3u8");
            // Rows without a key count as already keyed, so the tag is never inserted for them.
            bool keyed = !row.key;
            for (const std::string& line : lines) {
                if (!keyed && line.rfind("#EXTINF", 0) == 0) {
                    // Goes in once, before the first #EXTINF. A key tag holds for the segments
                    // after it, so the reader needs the key before it can use the first one.
                    moved << "#EXT-X-KEY:METHOD=AES-128,URI=\"" << away << "key.bin\",IV=0x00000000000000000000000000000001\n";
                    keyed = true;
                }
                // `redirected` is null in the key row and has to be tested before the comparison,
                // which would read through it. A matching line becomes "redirect/<port>/list0.ts".
                moved << (row.redirected && line == row.redirected ? away + line : line) << "\n";
            }
        }
        auto sink = std::make_shared<MemoryTranscoderSink>();
        auto transcoder = tc::TranscoderFactory::make(pipelineOptions(tc::ContainerType::MPEGTS));
        transcoder->setSourceUrl(server->url(std::string(row.name) + ".m3u8"));
        transcoder->setSink(sink);
        ASSERT_TRUE(runToEnd(transcoder));
        EXPECT_EQ(elsewhere.received(), "") << log.logger->text();
        // The segments that stay on the host still play.
        if (!row.key) {
            // This holds for the first-segment row too: with list0.ts refused, the reader has to
            // go on to the segments after it.
            EXPECT_GT(sink->data().size(), 1000u) << log.logger->text();
        }
    }
}

// An RTSP source that answers with a redirect is refused before the hub connects anywhere else;
// a camera that does not redirect plays (RtspSourceOverTcp).
TEST_F(TranscoderPipeline, AnRtspSourceThatRedirectsIsRefused) {
    // The server script gets this path; the test takes the file's existence as the sign that the
    // second port was contacted, so nothing here may create it.
    const std::string notes = media + "/contacted";
    std::string line, whyNot;
    // Waits for one line from the script, which carries the two ports. The process handle stays in
    // scope until the test ends, and the server with it.
    auto redirecting = PeerProcess::startReportingLine(
        {"/usr/bin/python3", LocalServers::testsDirectory() + "/fixtures/transcoder/rtsp-redirect-server.py", notes}, &line, &whyNot);
    ASSERT_TRUE(redirecting) << whyNot;
    std::istringstream ports(line);
    int port = 0, elsewhere = 0;
    ports >> port >> elsewhere;
    // A line that can't be parsed leaves the ports at 0 and stops the test here, before it could
    // pass against a server that isn't there.
    ASSERT_GT(port, 0);
    ASSERT_GT(elsewhere, 0);
    auto sink = std::make_shared<MemoryTranscoderSink>();
    auto transcoder = tc::TranscoderFactory::make(pipelineOptions(tc::ContainerType::MPEGTS));
    transcoder->setSourceUrl("rtsp://127.0.0.1:" + std::to_string(port) + "/camera");
    transcoder->setSink(sink);
    ASSERT_TRUE(runToEnd(transcoder));
    EXPECT_TRUE(sink->data().empty());
    // The specific message matters: a plain connection failure would also leave the sink empty and
    // end the session with an exception.
    EXPECT_EQ(log.logger->count("Refusing to follow a redirect of the RTSP source"), 1u) << log.logger->text();
    EXPECT_EQ(log.logger->count("Transcoding terminated with exception"), 1u) << log.logger->text();
    EXPECT_FALSE(fs::exists(notes)) << "port " << elsewhere << " was contacted";
}

// Holds the output at its second segment until the whole source has been read, as a machine whose
// output falls behind its input: every packet of the file is queued when the muxer goes on.
class SourceReadFirstGate : public tc::SegmentGate {
public:
    explicit SourceReadFirstGate(std::shared_ptr<RecordingTranscoderLogger> log) : log(std::move(log)) {}
    bool segmentStarting() override {
        // Counts calls, and just the second one waits. By then the first segment has been started
        // normally, so the backlog builds up in mid-output.
        if (++segments != 2) return true;
        // Half of the 60 s that runToEnd() allows: if the awaited line never comes, the gate opens
        // again and the session can still end by itself.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Depends on the wording of a log message; if that changes, this waits out the full 30 s.
        // Reading has to go on in another thread while the muxer is held here.
        while (log->count("done reading from demux") == 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return true;
    }

private:
    std::shared_ptr<RecordingTranscoderLogger> log;
    // Not guarded, so the gate must be called from one thread at a time.
    int segments = 0;
};

// A recording's sound stays with its picture whatever the order the streams' packets are ready
// in: every chunk holds both, starting together, and the list is as long as the source.
TEST_F(TranscoderPipeline, EveryChunkOfACopiedRecordingHoldsSoundWithItsPicture) {
    // At about 2 s a chunk, 20 s give some ten chunks; the test asks for at least eight.
    source("cam.ts", {.seconds = 20, .width = 320, .height = 240, .frameRate = 30});
    auto server = http();
    ASSERT_TRUE(server);
    const std::string out = media + "/hls";
    tc::TranscoderOptions options = pipelineOptions(tc::ContainerType::HLS);
    options.video.type = tc::VideoType::PASSTHROUGH;
    options.audio.type = tc::AudioType::PASSTHROUGH;
    auto transcoder = std::make_shared<tc::TranscoderImpl>(options);
    transcoder->setSourceUrl(server->url("cam.ts"));
    transcoder->setTempPath(out);
    transcoder->setSegmentGate(std::make_shared<SourceReadFirstGate>(log.logger));
    ASSERT_TRUE(runToEnd(transcoder));
    EXPECT_EQ(log.logger->count("Transcoding terminated with exception"), 0u) << log.logger->text();

    std::ifstream playlist(out + "/playlist.m3u8");
    double listed = 0;
    std::vector<std::string> chunks;
    for (std::string line; std::getline(playlist, line);) {
        // Sums the durations from the tags; lines that are neither empty nor tags are the chunk
        // names, in playing order.
        if (line.rfind("#EXTINF:", 0) == 0) listed += std::atof(line.c_str() + 8);
        else if (!line.empty() && line[0] != '#') chunks.push_back(line);
    }
    ASSERT_GE(chunks.size(), 8u);
    EXPECT_NEAR(listed, 20.0, 0.5);
    std::size_t audioPackets = 0;
    for (const std::string& chunk : chunks) {
        SCOPED_TRACE(chunk);
        const MediaProbe probe = MediaPeers::probe(out + "/" + chunk);
        ASSERT_TRUE(probe.ok);
        // Keyed by stream index, 0 for video and 1 for audio. `first` keeps the first timed packet
        // of each stream, `end` the latest end seen so far.
        std::map<int, double> first, end;
        for (const MediaProbe::Packet& packet : probe.packets) {
            if (!packet.pts) continue;
            audioPackets += packet.stream == 1;
            if (!first.count(packet.stream)) first[packet.stream] = *packet.pts;
            end[packet.stream] = std::max(end[packet.stream], *packet.pts + packet.duration.value_or(0));
        }
        // Has to come before the comparisons below: operator[] inserts a zero for a missing
        // stream, which would hide that it is absent.
        ASSERT_EQ(first.size(), 2u) << "a stream is missing";
        EXPECT_NEAR(first[1], first[0], 0.2);
        EXPECT_NEAR(end[1], end[0], 0.2);
    }
    std::size_t sourceAudio = 0;
    for (const MediaProbe::Packet& packet : MediaPeers::probe(media + "/cam.ts").packets) sourceAudio += packet.stream == 1 && packet.pts && *packet.pts >= 0;
    // The chunks together hold as many audio packets as the source from time 0 on, so none was
    // lost or written twice at a chunk border.
    EXPECT_EQ(audioPackets, sourceAudio);
}

// The transcoders get neither a sink nor a temp path, so each container type complains about the
// one it needs. The third type is a number the pipeline doesn't know.
TEST_F(TranscoderPipeline, ConfigurationErrorsEndTheSessionThroughItsCallback) {
    const struct {
        tc::ContainerType type;
        const char* message;
    } table[] = {{tc::ContainerType::MPEGTS, "Muxer requires sink, but none provided"},
                 {tc::ContainerType::HLS, "Muxer requires temp path, but none provided"},
                 {static_cast<tc::ContainerType>(7), "Bad ContainerType: 7"}};
    const std::string file = source("clip.ts", {.seconds = 1});
    auto server = http();
    ASSERT_TRUE(server);
    for (const auto& row : table) {
        auto transcoder = tc::TranscoderFactory::make(pipelineOptions(row.type));
        transcoder->setSourceUrl(server->url("clip.ts"));
        // start() must not throw for a bad configuration; as with a failing source, the end
        // arrives through done().
        ASSERT_TRUE(runToEnd(transcoder));
        EXPECT_EQ(log.logger->count(row.message), 1u) << row.message;
    }
    // A transcoder that was never started counts as stopped: waitForStop() has to return at once,
    // or the test would hang here.
    auto never = tc::TranscoderFactory::make(pipelineOptions(tc::ContainerType::HLS));
    EXPECT_FALSE(never->isRunning());
    never->waitForStop();
}

// A byte source whose reads fail half-way: the failure ends the session, it never unwinds FFmpeg.
class FailingFileSource : public tc::TranscoderSource {
public:
    explicit FailingFileSource(const std::string& path) : file(path, std::ios::binary) {}
    std::string name() override { return "failing file"; }
    // Gives at most `count` bytes, fewer near the end of the file, and nullopt once nothing is
    // left.
    std::optional<std::vector<std::uint8_t>> read(std::int32_t count) override {
        // Checked before reading, so blocks already handed out stay valid. With reads of 32768
        // bytes, the first two succeed (32768, then 65536 served) and the third throws. The file
        // must be larger than 40000 bytes, or the end comes first.
        if (served > 40000) throw std::runtime_error("disk on fire");
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
        file.read(reinterpret_cast<char*>(bytes.data()), count);
        // A short read sets the stream's fail bit but still delivers bytes; gcount() tells how
        // many, and the rest of the buffer is cut off.
        bytes.resize(static_cast<std::size_t>(file.gcount()));
        served += bytes.size();
        if (bytes.empty()) return std::nullopt;
        return bytes;
    }

private:
    std::ifstream file;
    std::size_t served = 0;
};

TEST_F(TranscoderPipeline, AByteSourceThatThrowsEndsTheSessionCleanly) {
    const std::string file = source("clip.ts", {.seconds = 4});
    auto sink = std::make_shared<MemoryTranscoderSink>();
    tc::TranscoderOptions options = pipelineOptions(tc::ContainerType::MPEGTS);
    // Copied streams keep encoders out of the test, so the output depends just on what was read
    // before the failure.
    options.video.type = tc::VideoType::PASSTHROUGH;
    options.audio.type = tc::AudioType::PASSTHROUGH;
    auto transcoder = tc::TranscoderFactory::make(options);
    transcoder->setSource(std::make_shared<FailingFileSource>(file));
    transcoder->setSink(sink);
    ASSERT_TRUE(runToEnd(transcoder));
    // The exception's own text must reach the log, so the cause isn't lost on the way through
    // FFmpeg's C code.
    EXPECT_GE(log.logger->count("disk on fire"), 1u) << log.logger->text();
    const std::string out = pipelineWriteFile(media + "/out.ts", sink->data());
    // What was read before the failure is in a finished container (the last packet may be cut).
    const MediaProbe probe = MediaPeers::probe(out);
    EXPECT_TRUE(probe.ok);
    // At least half a second of the clip survives: the packets read before the failure are written
    // out, not thrown away.
    EXPECT_GT(probe.duration, 0.5);
    EXPECT_TRUE(probe.monotonic());
}

}  // namespace
