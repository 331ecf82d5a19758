// The built tovrin-agent's UDP sync port under a flood, with diagnostics on, in the hub's namespace
// of a home network (HomeRouter): python3 in the router's namespace plays an internet address
// (the router's outside one) and a node of the home (its home one).

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "SyncTestSupport.h"
#include "platform/JSONSerialization.h"
#include "support/AgentProcess.h"
#include "support/HomeRouter.h"
#include "support/LocalServers.h"
#include "support/NetworkNamespace.h"
#include "support/TestFiles.h"
#include "sync/TovrinSync.h"

namespace {

namespace fs = std::filesystem;

const std::string kFloodPeer = (fixturesDirectory() / "sync" / "sync_peer.py").string();
constexpr int kFloodCount = 1000;

std::size_t floodLines(const std::string& log, const std::string& fragment) {
    std::size_t count = 0;
    for (std::size_t at = log.find(fragment); at != std::string::npos; at = log.find(fragment, at + 1)) ++count;
    return count;
}

std::string floodJSON(const Value& value) {
    const Bytes json = JSONSerialization::dataWithJSONObject(value).value();
    return std::string(json.begin(), json.end());
}

class UDPSyncFlood : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        if (!LocalServers::havePrograms({"python3"}, &whyNot)) GTEST_SKIP() << whyNot;
        if (!router.build(/*defaultRoute=*/true, &whyNot)) GTEST_SKIP() << whyNot;
        std::string output;
        // The router hears the hub's multicasts on its home side.
        ASSERT_TRUE(router.router().ip({"route", "add", "224.0.0.0/4", "dev", "lan0"}, &output)) << output;
        settings = home / "data" / "Tovrin Agent";
        fs::create_directories(settings);
        const Value room(Dictionary::make({{"uuid", "R-1"}, {"name", "Hall"}}));
        writePropertyList(settings / "Tovrin.plist",
                          Value(Dictionary::make({{"version", 74}, {"home", "H-FLOOD"}, {"sync", 10}, {"rooms", Value(Array::make({room}))}})));
        writePropertyList(settings / "com.tovrin.agent.plist", Value(Dictionary::make({{"diagnostics", true}})));
    }

    // Runs the peer with `plan` in the router's namespace; its output.
    NetworkNamespace::CommandResult peer(const Dictionary& plan) {
        const fs::path path = home / "plan.json";
        writeText(path, floodJSON(Value(plan)));
        return router.router().exec({"/usr/bin/python3", kFloodPeer, path.string()});
    }

    // Datagrams to the hub that the protocol must drop: longer than the limit, and not a property list.
    static Array badDatagrams(int count) {
        const Dictionary hello = Dictionary::make({{"version", 5}, {"command", "hello"}, {"home", "H-FLOOD"}, {"sender", "0B00000000EE"}});
        return Array::make({Value(Dictionary::make({{"to", HomeRouter::hubAddress}, {"message", hello},
                                                    {"pad_to", static_cast<std::int64_t>(TovrinSync::maximumDatagramLength + 800)},
                                                    {"repeat", static_cast<std::int64_t>(count)}})),
                            Value(Dictionary::make({{"to", HomeRouter::hubAddress}, {"raw", "bm90IGEgcGxpc3Q="}, {"repeat", static_cast<std::int64_t>(count)}}))});
    }

    // An announce from the home, answered by the hub's multicast reply: the datagrams sent before it
    // have all been read by then.
    bool announceIsAnswered() {
        const Dictionary announce = Dictionary::make(
            {{"version", 5}, {"command", "announce"}, {"home", "H-FLOOD"}, {"name", "Flood Test"}, {"sender", "0B00000000FF"}, {"sync", 0}});
        const auto result = peer(Dictionary::make({{"send", Array::make({Value(Dictionary::make({{"to", HomeRouter::hubAddress}, {"message", announce}}))})},
                                                   {"listen", 30}, {"until", "announcereply"}}));
        return result.succeeded() && result.output.find("\"announcereply\"") != std::string::npos;
    }

    std::string log() const { return readText(home / "tmp" / "TovrinLog.txt"); }

    HomeRouter router;
    const fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / "flood";
    fs::path settings;
};

// From an internet address, oversized and malformed datagrams reach the hub's socket and are read,
// and the log does not grow by them; from the home network the same flood writes at most a few
// lines in each window, and an announce after it is still answered.
TEST_F(UDPSyncFlood, OutsideDatagramsWriteNothingAndTheHomesAreLoggedWithinABudget) {
    std::string error;
    ASSERT_TRUE(router.hub().runInside(
        [&] {
            AgentProcess agent(home.string(), {{"TOVRIN_WEB_PORT", std::to_string(OwnNetworkPorts::web)},
                                               {"TOVRIN_WEB_TLS_PORT", std::to_string(OwnNetworkPorts::tls)}});
            ASSERT_NE(agent.firstLine(std::chrono::seconds(30)).find("running"), std::string::npos) << agent.standardError();
            ASSERT_TRUE(announceIsAnswered()) << log();

            const std::size_t linesBefore = floodLines(log(), "\n");
            const std::int64_t deliveredBefore = udpDatagramsDelivered(router.hub());
            const auto outside = peer(Dictionary::make({{"bind", false}, {"source", HomeRouter::externalAddress}, {"pace", 0.0002},
                                                        {"send", badDatagrams(kFloodCount)}}));
            ASSERT_TRUE(outside.succeeded()) << outside.output;
            ASSERT_TRUE(announceIsAnswered());
            // Most reached the hub's socket (the kernel may drop some of a burst) and were read.
            EXPECT_GT(udpDatagramsDelivered(router.hub()) - deliveredBefore, kFloodCount / 2);
            const std::string afterOutside = log();
            EXPECT_EQ(afterOutside.find(HomeRouter::externalAddress), std::string::npos) << afterOutside;
            EXPECT_EQ(floodLines(afterOutside, "dropped"), 0u) << afterOutside;
            // The announces and their replies write a few lines of their own; the flood none.
            EXPECT_LT(floodLines(afterOutside, "\n") - linesBefore, 200u) << afterOutside;

            const auto start = std::chrono::steady_clock::now();
            const auto inside = peer(Dictionary::make({{"bind", false}, {"pace", 0.0002}, {"send", badDatagrams(kFloodCount)}}));
            ASSERT_TRUE(inside.succeeded()) << inside.output;
            EXPECT_TRUE(announceIsAnswered()) << "a good datagram after the flood was not taken";
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // Each window the flood touched gives a budget of lines.
            const std::size_t windows = static_cast<std::size_t>(seconds / TovrinSync::droppedDatagramLineSeconds) + 2;
            const std::string afterInside = log();
            const std::size_t dropped = floodLines(afterInside, "dropped, oversized datagram from 192.168.77.1") +
                                        floodLines(afterInside, "dropped, invalid packet");
            EXPECT_GE(dropped, 1u) << "diagnostics were off";
            EXPECT_LE(dropped, windows * TovrinSync::droppedDatagramLines) << seconds << " s\n" << afterInside;

            agent.signal(SIGTERM);
            const auto status = agent.waitForExit(std::chrono::seconds(30));
            ASSERT_TRUE(status);
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << agent.standardError();
        },
        &error))
        << error;
}

}  // namespace
