// /transcode through the built tovrin-agent, as a home client names a source, inside a network
// namespace with hosts and resolver files of its own: a source on this machine or on the link is
// its device's own port only, however its address is spelled or named, and the transcoder goes to
// the address judged, not to where the name points later. A listener on 0.0.0.0:18080 stands for
// the hub's other port, one on 169.254.169.254:80 for a cloud's metadata service; a camera served
// by python3 (which checks the Host it is asked for) still plays.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "support/AgentProcess.h"
#include "support/LocalServers.h"
#include "support/MediaPeers.h"
#include "support/NetworkNamespace.h"
#include "support/TestFiles.h"

namespace {

namespace fs = std::filesystem;

// A TCP listener that never answers: the connections that reached it wait in its queue.
class SourceAddressListener {
public:
    SourceAddressListener(const char* address, std::uint16_t port) {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int on = 1;
        ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &bound.sin_addr);
        listening_ = ::bind(socket_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 && ::listen(socket_, 64) == 0;
    }
    ~SourceAddressListener() { ::close(socket_); }
    bool listening() const { return listening_; }
    // The connections that arrived since the last call.
    int connections() {
        int count = 0;
        for (int accepted; (accepted = ::accept(socket_, nullptr, nullptr)) >= 0; ++count) ::close(accepted);
        return count;
    }

private:
    int socket_ = -1;
    bool listening_ = false;
};

struct SourceAddressReply {
    std::string status;
    std::string body;
};

// The curl arguments of a transcode of `source` on the agent's web port.
std::vector<std::string> sourceAddressTranscode(const std::string& source, const std::string& container) {
    return {"-G", "--data-urlencode", "sourceUrl=" + source, "--data-urlencode", "containerType=" + container,
            "http://127.0.0.1:" + std::to_string(OwnNetworkPorts::web) + "/transcode"};
}

// curl with the arguments; the body is read back from `file` when none is given.
SourceAddressReply sourceAddressGet(std::vector<std::string> arguments, const std::string& file = "") {
    const std::string out = file.empty() ? tempPath("reply.txt").string() : file;
    arguments.insert(arguments.begin(), {"/usr/bin/curl", "-sS", "--max-time", "60", "-o", out, "-w", "%{http_code}"});
    const auto result = NetworkNamespace::run(arguments);
    return {result.output, file.empty() ? readText(out) : std::string()};
}

Value sourceAddressDevice(const std::string& uuid, const std::string& address, std::int64_t port) {
    return Value(Dictionary::make({{"uuid", uuid}, {"name", uuid}, {"type", 30}, {"address", address}, {"port", port}}));
}

class TranscodeSourceAddress : public ::testing::Test {
protected:
    // Inside the test's own network: the namespace's hosts and resolver files (a name server on
    // the namespace's loopback that is not there: a name the hosts file lacks fails at once), the
    // camera, and the metadata address on the loopback interface.
    void SetUp() override {
        if (!NetworkNamespace::isInnerRun()) return;
        std::string whyNot;
        if (!MediaPeers::available(&whyNot)) GTEST_SKIP() << whyNot;
        media = LocalServers::makeDirectory("source-address-media");
        fs::permissions(media, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        if (!MediaPeers::makeSource(media, "clip.ts", {.seconds = 2}, &whyNot)) GTEST_SKIP() << whyNot;
        camera = MediaPeers::startHttpServer(media, &whyNot);
        ASSERT_TRUE(camera) << whyNot;
        hosts = media + "/hosts";
        mapCamera("127.0.0.1");
        writeText(media + "/resolv.conf", "nameserver 127.0.0.1\n");
        for (const auto& [file, over] : {std::pair{hosts, "/etc/hosts"}, {media + "/resolv.conf", "/etc/resolv.conf"}})
            ASSERT_TRUE(LocalServers::run({"mount", "--bind", file, over})) << over;
        ASSERT_TRUE(LocalServers::run({"ip", "addr", "add", "169.254.169.254/32", "dev", "lo"}));
    }
    // The hosts file, with camera.example at `address`.
    void mapCamera(const std::string& address) {
        writeText(hosts, "127.0.0.1 localhost\n" + address + " camera.example\n127.0.0.1 loopcam.example\n169.254.169.254 metadata.example\n");
    }
    std::unique_ptr<AgentProcess> startAgent(const std::vector<Value>& devices) {
        const fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / "agent";
        const fs::path settings = home / "data" / "Tovrin Agent";
        fs::create_directories(settings);
        const Value room(Dictionary::make({{"uuid", "R-1"}, {"name", "Hall"}, {"devices", Value(Array::make(devices))}}));
        writePropertyList(settings / "Tovrin.plist", Value(Dictionary::make({{"version", 74}, {"home", "H-A"}, {"sync", 10}, {"rooms", Value(Array::make({room}))}})));
        auto agent = std::make_unique<AgentProcess>(home.string(), AgentProcess::Environment{{"TOVRIN_WEB_PORT", std::to_string(OwnNetworkPorts::web)},
                                                                                           {"TOVRIN_WEB_TLS_PORT", std::to_string(OwnNetworkPorts::tls)}});
        EXPECT_NE(agent->firstLine(std::chrono::seconds(30)).find("running"), std::string::npos) << agent->standardError();
        return agent;
    }
    void stopAgent(AgentProcess& agent) {
        agent.signal(SIGTERM);
        const auto status = agent.waitForExit(std::chrono::seconds(30));
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << agent.standardError();
    }
    std::string cameraAt(const std::string& host, const std::string& path) const {
        return "http://" + host + ":" + std::to_string(camera->port()) + path;
    }
    // A path the camera serves only to a request that names it as camera.example.
    std::string namedPath(const std::string& file) const { return "/host/camera.example:" + std::to_string(camera->port()) + "/" + file; }

    std::string media;
    std::string hosts;
    std::unique_ptr<MediaServer> camera;
};

// Cameras on port 9 at every spelling of this machine and of the metadata address: asked for at
// another port, each is refused, in both containers, and nothing reaches the listeners; the
// camera at its own port plays, by its address in any spelling and by a name the hosts file gives
// it, with that name as the Host it is asked for.
TEST_F(TranscodeSourceAddress, EverySpellingOfThisMachineOrTheLinkIsItsDevicesPortOnly) {
    RUN_INSIDE_OWN_NETWORK();
    SourceAddressListener hubPort("0.0.0.0", 18080), metadata("169.254.169.254", 80);
    ASSERT_TRUE(hubPort.listening() && metadata.listening());
    const std::int64_t cameraPort = camera->port();
    std::vector<Value> devices{sourceAddressDevice("D-CAM", "127.0.0.1", cameraPort), sourceAddressDevice("D-NAMED", "camera.example", cameraPort),
                               sourceAddressDevice("D-GONE", "nowhere.example", 8080)};
    const std::vector<std::string> spellings = {"loopcam.example", "127.1", "2130706433", "0x7f000001", "0177.0.0.1", "0", "::ffff:127.0.0.1",
                                                "::1", "2852039166", "metadata.example"};
    for (const std::string& address : spellings) devices.push_back(sourceAddressDevice("D-" + address, address, 9));
    const auto agent = startAgent(devices);

    std::vector<std::string> refused;
    for (const std::string& address : spellings) {
        const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
        refused.push_back("http://" + host + ":18080/x.ts");
        refused.push_back("http://" + host + "/latest/meta-data/");
    }
    refused.push_back("http://camera.example:18080/x.ts");
    for (const std::string& source : refused) {
        for (const char* container : {"mpegts", "hls"}) {
            const SourceAddressReply reply = sourceAddressGet(sourceAddressTranscode(source, container));
            EXPECT_EQ(reply.status, "400") << source << " " << container << ": " << reply.body;
        }
    }
    EXPECT_EQ(hubPort.connections(), 0);
    EXPECT_EQ(metadata.connections(), 0);

    // A device's name that resolves to nothing: the camera cannot be reached, said so.
    const SourceAddressReply gone = sourceAddressGet(sourceAddressTranscode("http://nowhere.example:8080/x.ts", "mpegts"));
    EXPECT_EQ(gone.status, "502") << gone.body;
    EXPECT_NE(gone.body.find("The source's host could not be resolved"), std::string::npos) << gone.body;

    for (const std::string& source : {cameraAt("127.0.0.1", "/clip.ts"), cameraAt("2130706433", "/clip.ts"), cameraAt("camera.example", namedPath("clip.ts"))}) {
        const std::string out = media + "/played.ts";
        fs::remove(out);
        EXPECT_EQ(sourceAddressGet(sourceAddressTranscode(source, "mpegts"), out).status, "200") << source;
        const MediaProbe probe = MediaPeers::probe(out);
        EXPECT_EQ(probe.streamTypes, (std::vector<std::string>{"video", "audio"})) << source << "\n" << agent->standardError();
        EXPECT_NEAR(probe.duration, 2.0, 0.3) << source;
    }
    // As an HLS session too: its playlist comes.
    std::vector<std::string> session = sourceAddressTranscode(cameraAt("camera.example", namedPath("clip.ts")), "hls");
    session.insert(session.begin(), "-L");
    const SourceAddressReply playlist = sourceAddressGet(session);
    EXPECT_EQ(playlist.status, "200");
    EXPECT_NE(playlist.body.find("#EXTM3U"), std::string::npos) << playlist.body;
    EXPECT_EQ(hubPort.connections(), 0);
    stopAgent(*agent);
}

// A camera whose live playlist names its segments by the camera's name: once the stream has
// begun, the name is pointed elsewhere (DNS rebinding); the segments listed after that still come
// from the address judged, with the name as their Host, and nothing reaches where it now points.
TEST_F(TranscodeSourceAddress, ANameRepointedAfterTheJudgementMovesNothing) {
    RUN_INSIDE_OWN_NETWORK();
    // Four seconds in half-second segments, each beginning with a key frame.
    std::string output;
    ASSERT_TRUE(LocalServers::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=24:duration=4", "-f", "lavfi", "-i",
                                   "sine=duration=4", "-c:v", "libx264", "-g", "12", "-sc_threshold", "0", "-c:a", "aac", "-ac", "1", "-f", "segment",
                                   "-segment_time", "0.5", "-reset_timestamps", "0", media + "/seg%d.ts"},
                                  &output))
        << output;
    std::vector<std::string> segments;
    for (int i = 0; fs::exists(media + "/seg" + std::to_string(i) + ".ts"); ++i) segments.push_back("seg" + std::to_string(i) + ".ts");
    ASSERT_GE(segments.size(), 6u);
    const auto playlist = [&](std::size_t listed, bool ended) {
        std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
        for (std::size_t i = 0; i < listed; ++i) text += "#EXTINF:0.5,\n" + cameraAt("camera.example", namedPath(segments[i])) + "\n";
        writeText(media + "/live.m3u8", text + (ended ? "#EXT-X-ENDLIST\n" : ""));
    };
    playlist(3, false);  // a live list is played from its third segment from the end
    SourceAddressListener elsewhere("127.0.0.2", camera->port());
    ASSERT_TRUE(elsewhere.listening());
    const auto agent = startAgent({sourceAddressDevice("D-NAMED", "camera.example", camera->port())});

    const std::string head = media + "/head.txt", out = media + "/rebound.ts";
    std::atomic<bool> done{false};
    std::thread player([&] {
        std::vector<std::string> arguments = sourceAddressTranscode(cameraAt("camera.example", namedPath("live.m3u8")), "mpegts");
        arguments.insert(arguments.begin(), {"/usr/bin/curl", "-sS", "--max-time", "90", "-D", head, "-o", out});
        LocalServers::run(arguments);
        done = true;
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (readText(head).find(" 200") == std::string::npos && !done && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(readText(head).find(" 200"), std::string::npos) << readText(head);
    mapCamera("127.0.0.2");
    playlist(segments.size(), true);
    player.join();
    EXPECT_EQ(elsewhere.connections(), 0);
    const MediaProbe probe = MediaPeers::probe(out);
    EXPECT_EQ(probe.streamTypes, (std::vector<std::string>{"video", "audio"})) << agent->standardError();
    EXPECT_NEAR(probe.duration, 4.0, 0.4) << agent->standardError();
    stopAgent(*agent);
    // A camera that played as it should is no error of the hub's.
    const std::string log = readText(fs::path(std::getenv("TOVRIN_HOME")) / "agent" / "tmp" / "TovrinLog.txt");
    EXPECT_EQ(log.find(" error "), std::string::npos) << log;
}

}  // namespace
