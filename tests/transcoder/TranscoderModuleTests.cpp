// The built tovrin-agent maps FFmpeg only once a transcode starts: the transcoder's FFmpeg side is a
// module that the first /transcode opens. Checked in the agent's /proc/<pid>/maps, with curl as the
// handset and a source made by ffmpeg and served by python3, inside a network namespace of its own.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>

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

NetworkNamespace::CommandResult transcoderModuleTestGet(const std::string& target, const std::string& file = "/dev/null") {
    return NetworkNamespace::run({"/usr/bin/curl", "-sS", "--max-time", "60", "-o", file, "-w", "%{http_code}",
                                  "http://127.0.0.1:" + std::to_string(OwnNetworkPorts::web) + target});
}

TEST(TranscoderModuleTest, TheAgentMapsFFmpegOnlyOnceATranscodeStarts) {
    RUN_INSIDE_OWN_NETWORK();
    std::string whyNot;
    if (!MediaPeers::available(&whyNot)) GTEST_SKIP() << whyNot;
    const std::string media = LocalServers::makeDirectory("module-media");
    if (!MediaPeers::makeSource(media, "clip.ts", {.seconds = 2}, &whyNot)) GTEST_SKIP() << whyNot;
    auto server = MediaPeers::startHttpServer(media, &whyNot);
    if (!server) GTEST_SKIP() << whyNot;

    const fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / "module";
    AgentProcess agent(home.string(), {{"TOVRIN_WEB_PORT", std::to_string(OwnNetworkPorts::web)},
                                       {"TOVRIN_WEB_TLS_PORT", std::to_string(OwnNetworkPorts::tls)}});
    ASSERT_NE(agent.firstLine(std::chrono::seconds(30)).find("running"), std::string::npos) << agent.standardError();
    EXPECT_FALSE(transcoderModuleTestMaps(agent.pid(), "/tovrin-transcoder.so"));
    EXPECT_FALSE(transcoderModuleTestMaps(agent.pid(), "/libavcodec.so"));

    // Asking after a session or a player that does not exist starts nothing.
    EXPECT_EQ(transcoderModuleTestGet("/transcode?hlsSession=NOSUCHSESSION").output, "404");
    EXPECT_EQ(transcoderModuleTestGet("/transcode?playerStopped=hall").output, "200");
    EXPECT_FALSE(transcoderModuleTestMaps(agent.pid(), "/libavcodec.so"));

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

}  // namespace
