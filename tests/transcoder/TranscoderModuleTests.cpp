// The built tovrin-agent maps FFmpeg only once a transcode is likely: the transcoder's FFmpeg side is
// a module that loads in the background when /transcode is first asked, or at start when the home
// holds a camera. Checked in the agent's /proc/<pid>/maps, with curl as the handset and a source
// made by ffmpeg and served by python3, inside a network namespace of its own.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "platform/PropertyListSerialization.h"
#include "support/AgentProcess.h"
#include "support/LocalServers.h"
#include "support/MediaPeers.h"
#include "support/NetworkNamespace.h"
#include "support/TestFiles.h"

namespace {

namespace fs = std::filesystem;

bool transcoderModuleTestMaps(pid_t pid, const std::string& library) {
    return readText("/proc/" + std::to_string(pid) + "/maps").find(library) != std::string::npos;
}

// Mapped within a minute: the background load has no signal of its own but the mapping.
bool transcoderModuleTestMapsSoon(pid_t pid, const std::string& library) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!transcoderModuleTestMaps(pid, library)) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A home whose one device is the source's host and port (127.0.0.1), of the given type.
void transcoderModuleTestHome(const fs::path& home, std::int64_t type, std::uint16_t port) {
    const fs::path settings = home / "data" / "Tovrin Agent";
    fs::create_directories(settings);
    const Value device(Dictionary::make(
        {{"uuid", "D-1"}, {"name", "Device"}, {"type", type}, {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(port)}}));
    const Value room(Dictionary::make({{"uuid", "R-1"}, {"name", "Hall"}, {"devices", Value(Array::make({device}))}}));
    writeFile(settings / "Tovrin.plist",
              *PropertyListSerialization::dataWithPropertyList(
                  Value(Dictionary::make({{"version", 74}, {"home", "H-M"}, {"sync", 10}, {"rooms", Value(Array::make({room}))}})),
                  PropertyListFormat::Binary));
}

NetworkNamespace::CommandResult transcoderModuleTestGet(const std::string& target, const std::string& file = "/dev/null") {
    return NetworkNamespace::run({"/usr/bin/curl", "-sS", "--max-time", "60", "-o", file, "-w", "%{http_code}",
                                  "http://127.0.0.1:" + std::to_string(OwnNetworkPorts::web) + target});
}

TEST(TranscoderModuleTest, TheAgentMapsFFmpegOnlyOnceATranscodeIsLikely) {
    RUN_INSIDE_OWN_NETWORK();
    std::string whyNot;
    if (!MediaPeers::available(&whyNot)) GTEST_SKIP() << whyNot;
    const std::string media = LocalServers::makeDirectory("module-media");
    if (!MediaPeers::makeSource(media, "clip.ts", {.seconds = 2}, &whyNot)) GTEST_SKIP() << whyNot;
    auto server = MediaPeers::startHttpServer(media, &whyNot);
    if (!server) GTEST_SKIP() << whyNot;

    const fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / "module";
    transcoderModuleTestHome(home, 16, server->port());  // a receiver: no camera
    AgentProcess agent(home.string(), {{"TOVRIN_WEB_PORT", std::to_string(OwnNetworkPorts::web)},
                                       {"TOVRIN_WEB_TLS_PORT", std::to_string(OwnNetworkPorts::tls)}});
    ASSERT_NE(agent.firstLine(std::chrono::seconds(30)).find("running"), std::string::npos) << agent.standardError();
    // Other routes load nothing.
    EXPECT_NE(transcoderModuleTestGet("/api/v1/nosuchroute").output, "000");
    EXPECT_FALSE(transcoderModuleTestMaps(agent.pid(), "/tovrin-transcoder.so"));
    EXPECT_FALSE(transcoderModuleTestMaps(agent.pid(), "/libavcodec.so"));

    // A player's first question, about a session that does not exist: the answer does not wait for
    // the load, which follows.
    EXPECT_EQ(transcoderModuleTestGet("/transcode?hlsSession=NOSUCHSESSION").output, "404");
    EXPECT_TRUE(transcoderModuleTestMapsSoon(agent.pid(), "/libavcodec.so"));

    const std::string out = media + "/direct.ts";
    const auto streamed = transcoderModuleTestGet("/transcode?containerType=mpegts&sourceUrl=" + server->url("clip.ts"), out);
    EXPECT_EQ(streamed.output, "200");
    const MediaProbe probe = MediaPeers::probe(out);
    EXPECT_EQ(probe.streamTypes, (std::vector<std::string>{"video", "audio"})) << agent.standardError();
    EXPECT_NEAR(probe.duration, 2.0, 0.3);
    EXPECT_TRUE(transcoderModuleTestMaps(agent.pid(), "/tovrin-transcoder.so"));
    EXPECT_TRUE(transcoderModuleTestMaps(agent.pid(), "/libavcodec.so"));

    agent.signal(SIGTERM);
    const auto status = agent.waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << agent.standardError();
}

TEST(TranscoderModuleTest, AHomeWithACameraLoadsTheTranscoderAtStart) {
    RUN_INSIDE_OWN_NETWORK();
    const fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / "camera";
    transcoderModuleTestHome(home, 30, 554);  // a camera
    AgentProcess agent(home.string(), {{"TOVRIN_WEB_PORT", std::to_string(OwnNetworkPorts::web)},
                                       {"TOVRIN_WEB_TLS_PORT", std::to_string(OwnNetworkPorts::tls)}});
    ASSERT_NE(agent.firstLine(std::chrono::seconds(30)).find("running"), std::string::npos) << agent.standardError();
    EXPECT_TRUE(transcoderModuleTestMapsSoon(agent.pid(), "/tovrin-transcoder.so")) << agent.standardError();
    EXPECT_TRUE(transcoderModuleTestMapsSoon(agent.pid(), "/libavcodec.so"));
    agent.signal(SIGTERM);
    const auto status = agent.waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << agent.standardError();
}

}  // namespace
