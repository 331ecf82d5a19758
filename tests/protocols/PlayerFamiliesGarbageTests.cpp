// Garbage from a player: random bytes, markup cut off or nested beyond any reply, JSON of another
// shape. Each family reports nothing, sends nothing, leaves its log line and does not crash.
#include <gtest/gtest.h>

#include <random>

#include "ReceiverFamilyHarness.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "support/LogCapture.h"

namespace {

// One row per family: the device record and command lead a reply to that family's reader, and the
// log text is searched for as a substring.
struct GarbageFamily {
    const char* name;
    Dictionary device;
    const char* command;
    const char* logged;  // what the family leaves in the log for a reply it cannot read
};

// Returns 13 replies: eight random texts and five broken or misshapen ones. The fixed seed makes
// them the same on each run, so a failure can be repeated.
std::vector<std::string> garbageReplies() {
    std::mt19937 random(45);
    std::vector<std::string> replies;
    for (int i = 0; i < 8; ++i) {
        // Lengths grow from 64 to 64 + 7 * 97 = 743 bytes.
        std::string bytes(64 + i * 97, '\0');
        for (char& c : bytes) c = static_cast<char>(random() % 96 + 32);  // printable: the text paths
        replies.push_back(bytes);
    }
    std::string deep;
    // Opens 400 elements and closes none, to test the depth of nesting as well as the missing end.
    for (int i = 0; i < 400; ++i) deep += "<a>";
    replies.push_back(deep);
    replies.push_back("<s:Envelope><s:Body><u:BrowseResponse><Result>&lt;DIDL-Lite&gt;&lt;item");
    // Valid JSON, but an array where the families expect an object.
    replies.push_back("[1,2,3]");
    replies.push_back("{\"cmd\":");
    replies.push_back("");
    return replies;
}

}  // namespace

TEST(PlayerFamiliesGarbage, NothingReportedNothingSentAndALogLine) {
    const GarbageFamily families[] = {
        {"sonos", Dictionary::make({{"type", 13}, {"method", "http"}, {"codesetuuid", kCodeSetSonos}}), ".BROWSE STATUS", "sonos parsed: "},
        {"bose", Dictionary::make({{"type", 13}, {"method", "http"}, {"codesetuuid", kCodeSetBoseSoundTouch}}), ".STATUS",
         "Bose Feedback: "},
        {"roku", Dictionary::make({{"type", 13}, {"method", "http"}, {"codesetuuid", kCodeSetRoku}}),
         ".CHANNELS STATUS", "Roku: channel list without"},
        {"wdtv", Dictionary::make({{"type", 13}, {"method", "http"}, {"codesetuuid", kCodeSetWDTV}}), ".STATUS",
         "WDTV: reply is not a JSON object"},
        {"movie server web API", Dictionary::make({{"type", 1}, {"method", "http"}, {"codesetuuid", kCodeSetKaleidescapeWeb}}),
         ".MOVIE STATUS", "reply is not a JSON object, ignoring it"},
    };
    for (const GarbageFamily& family : families) {
        SCOPED_TRACE(family.name);
        for (const std::string& reply : garbageReplies()) {
            // A fresh capture for each reply, so that a line logged for an earlier one cannot
            // satisfy the check.
            LogCapture log;
            ReceiverFamilyHarness h(family.device);
            h.deliver(reply, family.command, Dictionary::make());
            EXPECT_TRUE(h.delegate.feedback.empty()) << reply.substr(0, 60);
            // An empty output array shows that the reply did not make the parser queue a command.
            EXPECT_TRUE(h.controller->outputArray().empty());
            EXPECT_TRUE(log.contains(family.logged)) << reply.substr(0, 60) << "\n" << log.text();
        }
    }
}

TEST(PlayerFamiliesGarbage, RandomBridgeBytesAreDroppedOrAwaited) {
    std::mt19937 random(124);
    for (int round = 0; round < 20; ++round) {
        // Lengths run from 0 to 199, so an empty delivery is possible.
        Bytes bytes(static_cast<std::size_t>(random() % 200));
        for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
        // A new harness each round keeps bytes still awaiting their rest from joining the next
        // round's. No log line is demanded, since an incomplete message may simply be waiting.
        ReceiverFamilyHarness h(Dictionary::make({{"type", 23}, {"method", "adb"}, {"codesetuuid", kCodeSetFireTV}}));
        h.parser->parseReceived(Value(bytes), *h.controller, Value(h.device), Value(".POWER STATUS"), Value());
        EXPECT_TRUE(h.delegate.feedback.empty());
        EXPECT_TRUE(h.controller->outputArray().empty());
    }
}
