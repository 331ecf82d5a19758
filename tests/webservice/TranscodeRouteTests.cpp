// GET /transcode through the hub's API, against real peers: a source made by ffmpeg and served by
// python3 on loopback (where the fixture's home has its devices), the playlist and chunks fetched
// back and played through by ffmpeg over the hub's own HTTP port, the direct MPEG-TS stream read
// by curl, ffprobe and players on plain sockets that read slowly, stop reading or leave.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "HubApiFixture.h"
#include "config/TovrinConfiguration.h"
#include "foundation/StringEscaping.h"
#include "platform/RunLoop.h"
#include "support/ConfigurationFixtures.h"
#include "support/HostControlPeers.h"
#include "support/LocalServers.h"
#include "support/LoopbackRecordingPeer.h"
#include "support/LogCapture.h"
#include "support/MediaPeers.h"
#include "support/NetworkNamespace.h"
#include "webservice/HlsServiceManager.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceTranscodeHandler.h"
#include "webservice/TranscodeProxy.h"

namespace {

namespace fs = std::filesystem;

// A player on a plain socket with a small receive buffer (so the kernel holds little of what the
// hub sends): reads a streamed response at about `bytesPerSecond` (0: as fast as it can) until the
// last chunk, or only until `stopAfter` bytes of its body when that is given.
struct StreamReader {
    std::uint16_t port = 0;
    std::string path;
    std::size_t bytesPerSecond = 0;
    std::optional<std::size_t> stopAfter{};

    std::string head{};
    std::string body{};     // without the chunk framing
    bool complete = false;  // the last chunk came
    int socket = -1;

    ~StreamReader() {
        if (socket >= 0) ::close(socket);
    }
    void run() {
        socket = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 32 * 1024;
        setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const timeval limit{60, 0};  // a hub that sends nothing for this long has failed the test
        setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(socket, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return;
        const auto start = std::chrono::steady_clock::now();
        std::string pending;  // received, not yet parsed
        std::size_t total = 0;
        char buffer[65536];
        while (!complete && !(stopAfter && !head.empty() && body.size() >= *stopAfter)) {
            const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            pending.append(buffer, static_cast<std::size_t>(got));
            total += static_cast<std::size_t>(got);
            parse(pending);
            if (bytesPerSecond > 0)
                std::this_thread::sleep_until(start + std::chrono::duration<double>(static_cast<double>(total) / static_cast<double>(bytesPerSecond)));
        }
    }

private:
    void parse(std::string& pending) {
        if (head.empty()) {
            const std::size_t end = pending.find("\r\n\r\n");
            if (end == std::string::npos) return;
            head = pending.substr(0, end + 4);
            pending.erase(0, end + 4);
        }
        for (;;) {
            const std::size_t lineEnd = pending.find("\r\n");
            if (lineEnd == std::string::npos) return;
            const std::size_t length = std::stoul(pending.substr(0, lineEnd), nullptr, 16);
            if (pending.size() < lineEnd + 2 + length + 2) return;
            body.append(pending, lineEnd + 2, length);
            pending.erase(0, lineEnd + 2 + length + 2);
            if (length == 0) {
                complete = true;
                return;
            }
        }
    }
};

using Verdict = TovrinWebServiceTranscodeHandler::JudgedSource::Verdict;

bool transcodeRouteAllows(const std::string& url) {
    return TovrinWebServiceTranscodeHandler::judgeSourceURL(url).verdict == Verdict::allowed;
}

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
        installHomeWithCamera();
    }
    // The fixture's home, and the media server as a camera of it: a device on loopback is its
    // own port only.
    void installHomeWithCamera(const std::vector<Value>& more = {}) {
        std::vector<Value> devices{Value(MutableDictionary::make({{"uuid", "D-CAM"}, {"name", "Camera"}, {"type", 30}, {"address", "127.0.0.1"},
                                                                  {"port", static_cast<std::int64_t>(server->port())}}))};
        devices.insert(devices.end(), more.begin(), more.end());
        installHome(devices);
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
    void TearDown() override {
        // Sessions outlive a test in the one manager of the process: their players leave.
        for (const std::string& player : players) call("GET", "/transcode?playerStopped=" + sonosURLEncode(player));
        HubApiTest::TearDown();
    }
    std::string sourceQuery(const std::string& name = "clip.ts") { return "sourceUrl=" + sonosURLEncode(server->url(name)); }
    std::string player(const std::string& name) {
        players.push_back(name);
        return "&player=" + sonosURLEncode(name);
    }
    // Runs readers on threads of their own while the main loop serves the hub.
    void readWhileServing(const std::vector<StreamReader*>& readers) {
        std::atomic<std::size_t> done{0};
        std::vector<std::thread> threads;
        for (StreamReader* reader : readers)
            threads.emplace_back([reader, &done] {
                reader->run();
                ++done;
            });
        RunLoop::current()->runUntil([&] { return done.load() == readers.size(); }, 120.0);
        for (std::thread& thread : threads) thread.join();
    }
    bool waitForLog(const LogCapture& log, const std::string& fragment) {
        return RunLoop::current()->runUntil([&] { return log.contains(fragment); }, 60.0);
    }

    std::string media;
    std::unique_ptr<MediaServer> server;
    std::vector<std::string> players;
};

TEST_F(TranscodeRouteTest, RedirectsToASessionWhosePlaylistAndChunksPlayThroughTheHub) {
    players.push_back("hall tv");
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
        const Reply redirect = call("GET", "/transcode?" + sourceQuery() + "&chunkDuration=1" + player("browser") + extra);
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

// A camera that ends every three seconds and is opened again: hls.js plays on across the breaks,
// where an end marker would have stopped it after the first.
TEST_F(TranscodeRouteTest, HlsJsPlaysALiveSourceAcrossItsRestarts) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"node", "chromium"}, &whyNot)) GTEST_SKIP() << whyNot;
    if (!fs::exists(LocalServers::testsDirectory() + "/node/node_modules/hls.js"))
        GTEST_SKIP() << "npm hls.js is not installed (tests/node/install installs it)";
    auto camera = MediaPeers::startRtspServer(media + "/clip.ts", &whyNot);
    if (!camera) GTEST_SKIP() << whyNot;
    installHomeWithCamera({Value(MutableDictionary::make({{"uuid", "D-RTSP"}, {"name", "Porch"}, {"type", 30}, {"address", "127.0.0.1"},
                                                          {"port", static_cast<std::int64_t>(camera->port())}}))});
    const Reply redirect = call("GET", "/transcode?sourceUrl=" + sonosURLEncode(camera->url("live")) + "&chunkDuration=1&chunkCount=4" + player("camera"));
    ASSERT_EQ(redirect.status, 307) << redirect.body;
    std::string output;
    const bool played = runWhileServing({"node", LocalServers::testsDirectory() + "/node/hls-play.js", "60", "--until", "8",
                                         url(redirect.header("Location").value_or(""), false)},
                                        &output);
    EXPECT_TRUE(played) << output;
    EXPECT_NE(output.find("\"errors\":[]"), std::string::npos) << output;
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
    const std::string refused = "sourceUrl must be an http, https or rtsp URL of a device or of the home network";
    const struct {
        std::string query;
        std::string message;
    } table[] = {
        {"", "Missing sourceUrl"},
        {"sourceUrl=", "Missing sourceUrl"},
        {"sourceUrl=" + sonosURLEncode("file://" + media + "/clip.ts"), refused},
        {"sourceUrl=" + sonosURLEncode("concat:" + media + "/clip.ts"), refused},
        {"sourceUrl=" + sonosURLEncode("http://93.184.216.34/x.ts"), refused},
        {"sourceUrl=" + sonosURLEncode("http://127.0.0.1.example.com/x.ts"), refused},
        {"sourceUrl=" + sonosURLEncode("http://169.254.169.254/latest/meta-data/"), refused},
        {sourceQuery() + "&containerType=avi", "Invalid containerType: avi"},
        {sourceQuery() + "&videoBitRate=0", "Invalid videoBitRate: 0"},
        {sourceQuery() + "&audioStreamSelection=most", "Invalid audioStreamSelection: most"},
        {sourceQuery() + "&chunkCount=", "Invalid chunkCount: "},
        // A live list of any length would keep every chunk; chunks of any length, as much.
        {sourceQuery() + "&chunkCount=61", "Invalid chunkCount: 61 (at most 60)"},
        {sourceQuery() + "&chunkDuration=31", "Invalid chunkDuration: 31 (at most 30)"},
    };
    for (const auto& row : table) {
        const Reply reply = call("GET", "/transcode?" + row.query);
        EXPECT_EQ(reply.status, 400) << row.query;
        EXPECT_EQ(reply.json.objectForKey("message").asString(), row.message) << row.query;
    }
    EXPECT_FALSE(transcodeRouteAllows("rtmp://127.0.0.1/live"));
}

// Which sources the hub fetches, as it sees its network from a namespace of its own (home
// 192.168.1.0/24, the hub at .20): its neighbours there, in any spelling, and its configured
// devices wherever they are, but on the hub itself only a device's own port; never its loopback,
// a link-local address or another private network.
TEST_F(TranscodeRouteTest, SourcesAreConfiguredDevicesOrNeighboursOnTheHubsNetworks) {
    std::string whyNot;
    auto ns = NetworkNamespace::create(&whyNot);
    if (!ns) GTEST_SKIP() << "network namespaces cannot be made here: " << whyNot;
    std::string output;
    ASSERT_TRUE(ns->buildHomeNetwork(&output)) << output;
    MutableArray devices = MutableArray::make();
    for (const char* address : {"10.20.30.40", "fe80::7", "192.168.1.20"}) {
        devices.addObject(Value(MutableDictionary::make({{"uuid", std::string("D-") + address}, {"name", address}, {"type", 30},
                                                          {"address", address}})));
    }
    installHubConfiguration(MutableArray::make({Value(MutableDictionary::make({{"uuid", "R-1"}, {"name", "Hall"}, {"devices", Value(devices)}}))}));
    const std::pair<const char*, bool> cases[] = {
        {"rtsp://192.168.1.77:554/live", true},        // a neighbour
        {"http://3232235853/x.ts", true},              // the same, spelled otherwise
        {"http://0xc0a8014d:8080/x.ts", true},
        {"http://10.20.30.40:8080/stream.ts", true},   // devices, wherever they are
        {"http://169090600:8080/stream.ts", true},     // 10.20.30.40
        {"http://[fe80::7]/x.ts", true},
        {"http://192.168.1.20/", true},                // a device configured on the hub itself, at its port
        {"http://192.168.1.20:47147/", false},         // the hub's own port there is the hub
        {"http://3232235796:47147/", false},
        {"http://127.0.0.1:8080/", false},             // the hub's loopback: no device there now
        {"http://localhost/x.ts", false},              // no device's name: not looked up
        {"http://169.254.169.254/latest/meta-data/", false},
        {"http://2852039166/latest/meta-data/", false},
        {"http://0/x.ts", false},
        {"http://[fe80::1]/x.ts", false},
        {"http://10.0.0.5/x.ts", false},               // private, not the hub's network
        {"http://172.16.0.9/x.ts", false},
        {"http://192.168.2.5/x.ts", false},
        {"http://93.184.216.34/x.ts", false},
        {"rtmp://192.168.1.77/live", false},
        {"http://192.168.1.255/x.ts", false},
        {"http://%31%39%32.168.1.77/x.ts", false},     // an escaped host names nothing
    };
    std::string error;
    ASSERT_TRUE(ns->runInside(
        [&] {
            for (const auto& [url, allowed] : cases) EXPECT_EQ(transcodeRouteAllows(url), allowed) << url;
            // The transcoder gets the address judged, and the host as written for the camera.
            const auto judged = TovrinWebServiceTranscodeHandler::judgeSourceURL("http://user:pw@0xc0a8014d:8080/a/b.ts?c=1#f");
            EXPECT_EQ(judged.url, "http://user:pw@192.168.1.77:8080/a/b.ts?c=1#f");
            EXPECT_EQ(judged.hostName, "0xc0a8014d");
            const auto plain = TovrinWebServiceTranscodeHandler::judgeSourceURL("rtsp://192.168.1.77/live");
            EXPECT_EQ(plain.url, "rtsp://192.168.1.77/live");
            EXPECT_EQ(plain.hostName, "");
        },
        &error))
        << error;
    // Without the device there, the hub's own address is the hub, not a source.
    installHubConfiguration(MutableArray::make({Value(MutableDictionary::make({{"uuid", "R-1"}, {"name", "Hall"}}))}));
    ASSERT_TRUE(ns->runInside([&] { EXPECT_FALSE(transcodeRouteAllows("http://192.168.1.20/")); }, &error)) << error;
    installHomeWithCamera();
}

// A device on this machine or a link-local address shares its host with whatever else listens
// there (the hub's own services among them): only its own port (its scheme's when it names none)
// is the device, however the address is spelled (in the device or in the URL).
TEST_F(TranscodeRouteTest, ADeviceOnLoopbackOrTheLinkIsItsOwnPortOnly) {
    const auto deviceAt = [](const char* uuid, const char* address, std::optional<std::int64_t> port) {
        MutableDictionary entry = MutableDictionary::make({{"uuid", uuid}, {"name", uuid}, {"type", 30}, {"address", address}});
        if (port) entry.setObject(Value(*port), "port");
        return Value(entry);
    };
    installHomeWithCamera({deviceAt("D-LINK", "169.254.10.20", 8080), deviceAt("D-V6", "fe80::9", std::nullopt), deviceAt("D-LO6", "::1", 554),
                           deviceAt("D-SHORT", "127.1", 9), deviceAt("D-META", "2852039166", 9), deviceAt("D-ZERO", "0", 9),
                           deviceAt("D-HOSTS", "localhost", 9)});
    std::uint16_t other = 18080;  // a loopback port no device of the home has
    while (other == server->port() || other == device.port() || other == receiverLine.port()) ++other;
    const std::string otherPort = std::to_string(other);
    const std::string serverPort = std::to_string(server->port());
    const std::pair<std::string, bool> cases[] = {
        {server->url("clip.ts"), true},
        {"rtsp://127.0.0.1:" + serverPort + "/live", true},
        {"http://2130706433:" + serverPort + "/clip.ts", true},  // the camera, spelled otherwise
        {"http://[::ffff:127.0.0.1]:" + serverPort + "/clip.ts", true},
        {"http://127.0.0.1:" + otherPort + "/x.ts", false},
        {"rtsp://127.0.0.1:" + otherPort + "/x", false},
        {"http://127.0.0.1/x.ts", false},
        {"http://127.0.0.1:9/x.ts", true},                       // D-SHORT's port, at its address
        {"http://127.1:" + otherPort + "/x.ts", false},
        {"http://2130706433:" + otherPort + "/x.ts", false},
        {"http://0x7f000001:" + otherPort + "/x.ts", false},
        {"http://0177.0.0.1:" + otherPort + "/x.ts", false},
        {"http://0:" + otherPort + "/x.ts", false},
        {"http://0.0.0.0:" + otherPort + "/x.ts", false},
        {"http://[::ffff:127.0.0.1]:" + otherPort + "/x.ts", false},
        {"http://[::1]:" + otherPort + "/x.ts", false},
        {"http://localhost:" + otherPort + "/x.ts", false},      // a device's name, resolved to loopback
        {"http://2852039166/latest/meta-data/", false},
        {"http://169.254.169.254/latest/meta-data/", false},
        {"http://169.254.10.20:8080/x.ts", true},
        {"http://169.254.10.20/x.ts", false},
        {"http://169.254.10.20:8081/x.ts", false},
        {"http://[fe80::9]/x.ts", true},
        {"http://[fe80::9]:80/x.ts", true},
        {"http://[fe80::9]:8080/x.ts", false},
        {"rtsp://[::1]/live", true},
        {"rtsp://[::1]:8554/live", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(transcodeRouteAllows(url), allowed) << url;
    // And through the route: another loopback port is refused before anything is fetched.
    for (const std::string host : {"127.0.0.1", "127.1", "2130706433", "0x7f000001", "0177.0.0.1", "0", "[::ffff:127.0.0.1]"}) {
        const Reply refused = call("GET", "/transcode?sourceUrl=" + sonosURLEncode("http://" + host + ":" + otherPort + "/x.ts") + "&containerType=mpegts");
        EXPECT_EQ(refused.status, 400) << host;
    }
    installHomeWithCamera();
}

// A stream whose source does not open is answered with an error status the player shows, never
// a 200 with an empty body.
TEST_F(TranscodeRouteTest, AStreamWhoseSourceFailsIsAnsweredWithAnError) {
    // More of them than the cap on transcodes: each gives its place back.
    for (const char* container : {"mpegts", "mp4", "mpegts", "mp4", "mpegts"}) {
        SCOPED_TRACE(container);
        const Reply reply = call("GET", "/transcode?" + sourceQuery("missing.ts") + "&containerType=" + container);
        EXPECT_EQ(reply.status, 502) << reply.body;
        EXPECT_EQ(reply.json.objectForKey("message").asString(), "The source could not be opened") << reply.body;
    }
    std::string output;
    const std::string file = media + "/direct.ts";
    ASSERT_TRUE(runWhileServing({"curl", "-s", "-f", "--max-time", "40", "-o", file, url("/transcode?" + sourceQuery() + "&containerType=mpegts", false)},
                                &output))
        << output;
    EXPECT_NEAR(MediaPeers::probe(file).duration, 3.0, 0.3);
}

// A camera whose video timestamps advance one tick a frame never ends its first chunk: its
// session ends once the chunk has been open for 30 s, and the player asking for the playlist is
// told why instead of waiting for a chunk that never comes.
TEST_F(TranscodeRouteTest, APlayerIsToldWhyItsSessionEnded) {
    std::uint16_t port = 0;
    {
        LoopbackRecordingPeer probe;  // a free loopback port for ffmpeg's own server
        port = probe.port();
    }
    const std::string camera = "http://127.0.0.1:" + std::to_string(port) + "/camera.ts";
    std::string whyNot;
    auto peer = PeerProcess::start({"ffmpeg", "-hide_banner", "-v", "error", "-re", "-f", "lavfi", "-t", "300", "-i", "testsrc=size=160x120:rate=30",
                                    "-vf", "settb=1/90000,setpts=N", "-fps_mode", "passthrough", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0",
                                    "-g", "30", "-f", "mpegts", "-listen", "1", camera},
                                   &whyNot);
    ASSERT_TRUE(peer) << whyNot;
    installHomeWithCamera({Value(MutableDictionary::make(
        {{"uuid", "D-STUCK"}, {"name", "Stuck"}, {"type", 30}, {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(port)}}))});
    const Reply redirect = call("GET", "/transcode?sourceUrl=" + sonosURLEncode(camera) + "&videoType=passthrough" + player("stuck"));
    ASSERT_EQ(redirect.status, 307) << redirect.body;
    Reply playlist;
    for (int attempt = 0; attempt < 4 && playlist.status != 500; ++attempt) playlist = call("GET", redirect.header("Location").value_or(""));
    EXPECT_EQ(playlist.status, 500) << playlist.body;
    const std::string id = redirect.header("Location")->substr(std::string("/transcode?hlsSession=").size(), 20);
    EXPECT_EQ(playlist.json.objectForKey("message").asString(), "HLS session " + id + " has ended: a chunk has stayed open longer than 30 s");
    installHomeWithCamera();
}

// Four transcodes at once, HLS sessions and streams alike; the fifth is told why, and a place
// freed is taken again.
TEST_F(TranscodeRouteTest, AFifthTranscodeIsRefusedWithAReason) {
    for (int i = 1; i <= 3; ++i) {
        const Reply session = call("GET", "/transcode?" + sourceQuery("clip.ts?n=" + std::to_string(i)) + player("p" + std::to_string(i)));
        ASSERT_EQ(session.status, 307) << session.body;
    }
    // The fourth place: a stream, held while its player waits to read more.
    std::string whyNot;
    ASSERT_TRUE(MediaPeers::makeSource(media, "big.ts", {.seconds = 8, .width = 320, .height = 240, .videoBitRate = 20000000}, &whyNot)) << whyNot;
    StreamReader stream{plain->listenPort(), "/transcode?" + sourceQuery("big.ts") + "&containerType=mpegts", 0, 1000};
    readWhileServing({&stream});
    ASSERT_NE(stream.head.find("200 OK"), std::string::npos) << stream.head;
    for (const std::string& query : {sourceQuery("clip.ts?n=5") + player("p5"), sourceQuery() + "&containerType=mpegts"}) {
        const Reply busy = call("GET", "/transcode?" + query);
        EXPECT_EQ(busy.status, 503) << query;
        EXPECT_EQ(busy.json.objectForKey("message").asString(), "Too many transcodes at once (4); stop another one first");
        EXPECT_EQ(busy.json.objectForKey("status").asString(), "error");
    }
    // A session already running is still found.
    EXPECT_EQ(call("GET", "/transcode?" + sourceQuery("clip.ts?n=1")).status, 307);
    // Its player gone, the stream's place is free again (once its transcoder has ended).
    ::close(stream.socket);
    stream.socket = -1;
    EXPECT_TRUE(RunLoop::current()->runUntil([&] { return call("GET", "/transcode?" + sourceQuery("clip.ts?n=6") + player("p6")).status == 307; }, 60.0));
}

// A 20 MB stream read at 4 MB/s by a player that holds little in its socket: the hub waits for it
// and sends every byte, where a queue of the whole stream would have been cut off.
TEST_F(TranscodeRouteTest, ASlowPlayerIsPacedAndGetsTheWholeStream) {
    std::string whyNot;
    const auto big = MediaPeers::makeSource(media, "big.ts", {.seconds = 8, .width = 320, .height = 240, .videoBitRate = 20000000}, &whyNot);
    ASSERT_TRUE(big) << whyNot;
    ASSERT_GT(fs::file_size(*big), 16u * 1024 * 1024);
    LogCapture log;
    StreamReader slow{plain->listenPort(), "/transcode?" + sourceQuery("big.ts") + "&containerType=mpegts", 4 * 1024 * 1024};
    readWhileServing({&slow});
    EXPECT_TRUE(slow.complete) << slow.body.size() << " bytes\n" << log.text();
    const std::string file = media + "/paced.ts";
    std::ofstream(file, std::ios::binary) << slow.body;
    EXPECT_GT(fs::file_size(file), 16u * 1024 * 1024);
    const MediaProbe probe = MediaPeers::probe(file);
    EXPECT_EQ(probe.streamTypes, (std::vector<std::string>{"video", "audio"}));
    EXPECT_NEAR(probe.duration, 8.0, 0.3);
    EXPECT_FALSE(log.contains("cannot keep up"));
}

// A player that stops reading is given up after the time-out; one that leaves ends its
// transcoder at once, without the rest of the source being transcoded for nobody.
TEST_F(TranscodeRouteTest, AStreamEndsWhenItsPlayerStopsReadingOrLeaves) {
    std::string whyNot;
    ASSERT_TRUE(MediaPeers::makeSource(media, "long.ts", {.seconds = 30, .width = 320, .height = 240, .videoBitRate = 8000000}, &whyNot)) << whyNot;
    LogCapture log;
    TovrinWebServiceTranscodeHandler::setStalledReaderTimeoutForTesting(1.0);
    struct RestoreTimeout {
        ~RestoreTimeout() { TovrinWebServiceTranscodeHandler::setStalledReaderTimeoutForTesting(std::nullopt); }
    } restoreTimeout;
    StreamReader stalled{plain->listenPort(), "/transcode?" + sourceQuery("long.ts") + "&containerType=mpegts", 0, 1000};
    readWhileServing({&stalled});
    EXPECT_TRUE(waitForLog(log, "The player has stopped reading")) << log.text();
    EXPECT_TRUE(waitForLog(log, "Transcoding session complete")) << log.text();

    // Re-encoded (slowly, for a player that leaves after a little).
    StreamReader leaving{plain->listenPort(), "/transcode?" + sourceQuery("long.ts") + "&containerType=mpegts&dynamicBitRate=500000", 0, 100000};
    readWhileServing({&leaving});
    ::close(leaving.socket);
    leaving.socket = -1;
    EXPECT_TRUE(waitForLog(log, "The sink has closed; abandoning the session")) << log.text();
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
