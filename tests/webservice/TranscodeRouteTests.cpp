// GET /transcode through the hub's API, against real peers: a source made by ffmpeg and served by
// python3 on loopback, the playlist and chunks fetched back and played through by ffmpeg over the
// hub's own HTTP port, and the direct MPEG-TS stream read by curl and ffprobe.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "HubApiFixture.h"
#include "foundation/StringEscaping.h"
#include "platform/RunLoop.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/MediaPeers.h"
#include "webservice/TovrinWebServiceTranscodeHandler.h"
#include "webservice/TranscodeProxy.h"

namespace {

namespace fs = std::filesystem;

class TranscodeRouteTest : public HubApiTest {
protected:
    void SetUp() override {
        HubApiTest::SetUp();
        std::string whyNot;
        if (!MediaPeers::available(&whyNot)) GTEST_SKIP() << whyNot;
        media = LocalServers::makeDirectory("transcode-media");
        fs::permissions(media, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        if (!MediaPeers::makeSource(media, "clip.ts", {.seconds = 3}, &whyNot)) GTEST_SKIP() << whyNot;
        server = MediaPeers::startHttpServer(media, &whyNot);
        if (!server) GTEST_SKIP() << whyNot;
    }
    // A program run to its end while the main loop serves the hub.
    bool runWhileServing(const std::vector<std::string>& argv, std::string* output) {
        std::atomic<bool> done{false};
        bool ok = false;
        std::thread client([&] {
            ok = LocalServers::run(argv, output);
            done = true;
        });
        RunLoop::current()->runUntil([&] { return done.load(); }, 60.0);
        client.join();
        return ok;
    }
    std::string sourceQuery() { return "sourceUrl=" + sonosURLEncode(server->url("clip.ts")); }

    std::string media;
    std::unique_ptr<MediaServer> server;
};

TEST_F(TranscodeRouteTest, RedirectsToASessionWhosePlaylistAndChunksPlayThroughTheHub) {
    const Reply redirect = call("GET", "/transcode?" + sourceQuery() + "&chunkDuration=1&player=hall%20tv");
    ASSERT_EQ(redirect.status, 307) << redirect.body;
    const std::string location = redirect.header("Location").value_or("");
    ASSERT_EQ(location.rfind("/transcode?hlsSession=", 0), 0u) << location;
    EXPECT_NE(location.find("&player=hall%20tv"), std::string::npos) << location;
    // The same source and options again: the same session.
    EXPECT_EQ(call("GET", "/transcode?" + sourceQuery() + "&chunkDuration=1").header("Location"),
              location.substr(0, location.find("&player")));

    const Reply playlist = call("GET", location);
    ASSERT_EQ(playlist.status, 200) << playlist.body;
    EXPECT_EQ(playlist.header("Cache-Control"), "no-cache");
    const std::string session = location.substr(std::string("/transcode?hlsSession=").size(), 20);
    EXPECT_NE(playlist.body.find("/transcode?hlsSession=" + session + "&chunk=0.ts"), std::string::npos) << playlist.body;
    const Reply chunk = call("GET", "/transcode?hlsSession=" + session + "&chunk=0.ts");
    EXPECT_EQ(chunk.status, 200);
    EXPECT_GT(chunk.body.size(), 1000u);
    for (const char* bad : {"..%2Fsecret", "0.ts%2F..", "%2Fetc%2Fpasswd", "x.m3u8"}) {
        const Reply refused = call("GET", "/transcode?hlsSession=" + session + "&chunk=" + bad);
        EXPECT_EQ(refused.status, 400) << bad;
    }
    EXPECT_EQ(call("GET", "/transcode?hlsSession=NOSUCHSESSION").status, 404);

    // ffmpeg plays the playlist over the hub's own port, chunks through the route.
    std::string output;
    EXPECT_TRUE(runWhileServing({"ffmpeg", "-hide_banner", "-v", "error", "-i", url(location, false), "-f", "null", "-"}, &output))
        << output;
    EXPECT_EQ(output.find("rror"), std::string::npos) << output;

    const Reply seen = call("GET", "/transcode?playerLastSeenQuery=hall%20tv");
    EXPECT_EQ(seen.status, 200);
    EXPECT_EQ(seen.json.objectForKey("player").asString(), "hall tv");
    EXPECT_EQ(call("GET", "/transcode?playerLastSeenQuery=nobody").status, 404);
    EXPECT_EQ(call("GET", "/transcode?playerStopped=hall%20tv").status, 200);
    EXPECT_EQ(call("GET", "/transcode?hlsSession=" + session).status, 404);  // its last player left
}

// Both ways a session makes its segments: the source's H.264 and AAC copied, and re-encoded (a
// dynamic bit rate, as a player over remote access asks), whose first segment is short.
TEST_F(TranscodeRouteTest, HlsJsInChromiumPlaysTheStream) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"node", "chromium"}, &whyNot)) GTEST_SKIP() << whyNot;
    if (!fs::exists(LocalServers::testsDirectory() + "/node/node_modules/hls.js"))
        GTEST_SKIP() << "npm hls.js is not installed (tests/node/install installs it)";
    std::vector<std::string> argv{"node", LocalServers::testsDirectory() + "/node/hls-play.js", "30"};
    for (const char* extra : {"", "&dynamicBitRate=2000000"}) {
        const Reply redirect = call("GET", "/transcode?" + sourceQuery() + "&chunkDuration=1&player=browser" + extra);
        ASSERT_EQ(redirect.status, 307) << redirect.body;
        argv.push_back(url(redirect.header("Location").value_or(""), false));
    }
    std::string output;
    const bool played = runWhileServing(argv, &output);
    EXPECT_TRUE(played) << output;
    std::size_t players = 0;
    for (std::size_t at = output.find("{\"url\""); at != std::string::npos; at = output.find("{\"url\"", at + 1)) {
        ++players;
        const std::string line = output.substr(at, output.find('\n', at) - at);
        EXPECT_NE(line.find("\"errors\":[]"), std::string::npos) << line;
    }
    EXPECT_EQ(players, 2u) << output;
}

TEST_F(TranscodeRouteTest, StreamsMpegTsDirectly) {
    std::string output;
    const std::string file = media + "/direct.ts";
    ASSERT_TRUE(runWhileServing({"curl", "-s", "-f", "--max-time", "40", "-o", file,
                                 url("/transcode?" + sourceQuery() + "&containerType=mpegts", false)},
                                &output))
        << output;
    const MediaProbe probe = MediaPeers::probe(file);
    EXPECT_EQ(probe.streamTypes, (std::vector<std::string>{"video", "audio"}));
    EXPECT_NEAR(probe.duration, 3.0, 0.3);
    EXPECT_TRUE(probe.monotonic());
    EXPECT_TRUE(MediaPeers::playsThrough(file));
}

TEST_F(TranscodeRouteTest, RefusesSourcesOutsideTheHomeAndBadParameters) {
    const struct {
        std::string query;
        std::string message;
    } table[] = {
        {"", "Missing sourceUrl"},
        {"sourceUrl=", "Missing sourceUrl"},
        {"sourceUrl=" + sonosURLEncode("file://" + media + "/clip.ts"), "sourceUrl must be an http, https or rtsp URL of a device or of the home network"},
        {"sourceUrl=" + sonosURLEncode("concat:" + media + "/clip.ts"), "sourceUrl must be an http, https or rtsp URL of a device or of the home network"},
        {"sourceUrl=" + sonosURLEncode("http://93.184.216.34/x.ts"), "sourceUrl must be an http, https or rtsp URL of a device or of the home network"},
        {"sourceUrl=" + sonosURLEncode("http://127.0.0.1.example.com/x.ts"), "sourceUrl must be an http, https or rtsp URL of a device or of the home network"},
        {sourceQuery() + "&containerType=avi", "Invalid containerType: avi"},
        {sourceQuery() + "&videoBitRate=0", "Invalid videoBitRate: 0"},
        {sourceQuery() + "&audioStreamSelection=most", "Invalid audioStreamSelection: most"},
        {sourceQuery() + "&chunkCount=", "Invalid chunkCount: "},
    };
    for (const auto& row : table) {
        const Reply reply = call("GET", "/transcode?" + row.query);
        EXPECT_EQ(reply.status, 400) << row.query;
        EXPECT_EQ(reply.json.objectForKey("message").asString(), row.message) << row.query;
    }
    EXPECT_TRUE(TovrinWebServiceTranscodeHandler::isAllowedSourceURL("rtsp://192.168.1.20:554/live"));
    EXPECT_TRUE(TovrinWebServiceTranscodeHandler::isAllowedSourceURL("http://[fe80::1]/x.ts"));
    EXPECT_FALSE(TovrinWebServiceTranscodeHandler::isAllowedSourceURL("rtmp://192.168.1.20/live"));
}

TEST_F(TranscodeRouteTest, FromOutsideTheHomeTheCookieIsNeeded) {
    EXPECT_EQ(call("GET", "/transcode?" + sourceQuery(), "", {}, outsidePeer(), plain).status, 401);
    EXPECT_EQ(call("GET", "/transcode?playerLastSeenQuery=x", "", {cookieHeader()}, outsidePeer(), plain).status, 404);
}


// A process that forwards to its hub: what goes out, and what comes back. (The real forwarding,
// over the remote-access client to a hub over TLS, is in tests/sync.)
class ScriptedTranscodeProxy : public TranscodeProxy {
public:
    bool needToProxyVideo() override { return true; }
    std::optional<Error> proxyGetForPath(const std::string& path, Completion completion, std::function<void()>* cancel) override {
        paths.push_back(path);
        if (refuse) return Error("TranscodeTest", 7, "not connected");
        if (silent) {
            *cancel = [this] { cancelled = true; };
            return std::nullopt;
        }
        // Later, on another thread, as the remote-access client answers.
        std::thread([completion, reply = reply] { completion(reply, std::nullopt); }).detach();
        return std::nullopt;
    }
    std::vector<std::string> paths;
    TranscodeProxyReply reply;
    bool refuse = false;
    bool silent = false;  // the hub never answers
    std::atomic<bool> cancelled{false};
};

TEST_F(TranscodeRouteTest, AProcessWithoutTheHubRoleForwardsToTheHub) {
    LogCapture log;
    auto proxy = std::make_shared<ScriptedTranscodeProxy>();
    TranscodeProxy::install(proxy);
    struct Uninstall {
        ~Uninstall() { TranscodeProxy::install(nullptr); }
    } uninstall;
    proxy->reply = {307,
                    Dictionary::make({{"Location", "/transcode?hlsSession=S1"}, {"Server", "hub"}, {"Date", "today"},
                                      {"Connection", "close"}, {"Keep-Alive", "5"}, {"Content-Length", "0"},
                                      {"Transfer-Encoding", "chunked"}, {"Cache-Control", "no-cache"}}),
                    {}};
    const struct {
        std::string query;
        std::string forwarded;  // after "/transcode?"
    } table[] = {
        // The values go on as they came; one audio stream unless another selection is asked for; the
        // rate the connection carries per player (nothing measured yet, one player: 192000).
        {"sourceUrl=http%3A%2F%2Fcam%3As3cr3t%4010.0.0.9%2Fa.ts&player=p%201",
         "sourceUrl=http%3A%2F%2Fcam%3As3cr3t%4010.0.0.9%2Fa.ts&player=p%201&audioStreamSelection=first&dynamicBitRate=192000"},
        {"hlsSession=S1&audioStreamSelection=all&dynamicBitRate=9",
         "hlsSession=S1&audioStreamSelection=first&dynamicBitRate=192000"},
        {"hlsSession=S1&audioStreamSelection=none&empty=", "hlsSession=S1&audioStreamSelection=none&empty=&dynamicBitRate=192000"},
    };
    for (const auto& row : table) {
        const Reply reply = call("GET", "/transcode?" + row.query);
        ASSERT_FALSE(proxy->paths.empty());
        EXPECT_EQ(proxy->paths.back(), "/transcode?" + row.forwarded);
        EXPECT_EQ(reply.status, 307);
        EXPECT_EQ(reply.header("Location"), "/transcode?hlsSession=S1");
        EXPECT_EQ(reply.header("Cache-Control"), "no-cache");
        EXPECT_NE(reply.header("Server"), "hub");
        EXPECT_NE(reply.header("Date"), "today");
        EXPECT_FALSE(reply.header("Transfer-Encoding")) << reply.head;
    }
    // The player has stopped: it no longer shares the rate.
    call("GET", "/transcode?playerStopped=p%201");
    call("GET", "/transcode?hlsSession=S1");
    EXPECT_EQ(proxy->paths.back(), "/transcode?hlsSession=S1&audioStreamSelection=first&dynamicBitRate=384000");

    proxy->reply = {200, Dictionary::make(), Bytes(5000, 0x47)};
    const Reply chunk = call("GET", "/transcode?hlsSession=S1&chunk=3.ts");
    EXPECT_EQ(chunk.status, 200);
    EXPECT_EQ(chunk.body.size(), 5000u);

    // A hub that does not answer: 504, and the request is given up.
    proxy->silent = true;
    TovrinWebServiceTranscodeHandler::setProxyTimeoutForTesting(0.3);
    struct RestoreTimeout {
        ~RestoreTimeout() { TovrinWebServiceTranscodeHandler::setProxyTimeoutForTesting(std::nullopt); }
    } restoreTimeout;
    const Reply timedOut = call("GET", "/transcode?hlsSession=S1&chunk=4.ts");
    EXPECT_EQ(timedOut.status, 504);
    EXPECT_TRUE(timedOut.body.empty()) << timedOut.body;
    EXPECT_TRUE(proxy->cancelled);
    EXPECT_NE(log.text().find("/transcode: Proxy request timed out"), std::string::npos) << log.text();
    proxy->silent = false;

    proxy->refuse = true;
    const Reply refused = call("GET", "/transcode?hlsSession=S1");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.json.objectForKey("message").asString(), "not connected");
    // The camera's password goes to the hub, never into the log.
    EXPECT_NE(log.text().find("/transcode: Proxy request to /transcode?sourceUrl="), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("s3cr3t"), std::string::npos) << log.text();
}

}  // namespace
