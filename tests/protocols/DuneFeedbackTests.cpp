// Dune media players' <command_result> documents through the dispatcher.
#include <gtest/gtest.h>

#include "ReceiverFamilyHarness.h"
#include "config/KnownCodeSets.h"
#include "support/LogCapture.h"

namespace {

using Lines = std::vector<std::string>;

Dictionary dunePlayer() {
    return Dictionary::make({{"uuid", "DUNE-1"}, {"type", 13}, {"method", "http"}, {"brand", "Dune"}, {"port", 80},
                             {"codesetuuid", kCodeSetDune}});
}

// The text in params must bring its own line ends, as param does. An empty string gives a document
// with no parameters.
std::string result(const std::string& params) { return "<?xml version=\"1.0\" ?>\n<command_result>\n" + params + "</command_result>\n"; }

// The value is inserted without escaping, so it must not contain quotes or markup.
std::string param(const char* name, const char* value) {
    return std::string("    <param name=\"") + name + "\" value=\"" + value + "\"/>\n";
}

}  // namespace

TEST(DuneFeedback, StatusDocument) {
    ReceiverFamilyHarness h(dunePlayer());
    // The protocol version is delivered too but reports nothing. A state of file_playback counts
    // as power on.
    h.deliver(result(param("protocol_version", "2") + param("player_state", "file_playback") + param("playback_speed", "256") +
                     param("playback_duration", "5400") + param("playback_position", "61")),
              ".STATUS", Dictionary::make());
    EXPECT_EQ(h.delegate.summaries(), (Lines{"5=1@0", "51=1", "40=256", "38=5400", "13=61"}));
}

TEST(DuneFeedback, SpeedsAndStates) {
    // The raw speed goes out as 40, and 51 is derived from it: 1 for both 1 and 256, 4 for 512, 2
    // for 0 and 5 for -256. Text that is not a number, or is empty, reports nothing and is not
    // taken as 0. In these cases only standby means power off; navigator counts as on.
    const std::vector<std::pair<std::string, Lines>> cases = {
        {param("playback_speed", "256"), {"51=1", "40=256"}},
        {param("playback_speed", "512"), {"51=4", "40=512"}},
        {param("playback_speed", "1"), {"51=1", "40=1"}},
        {param("playback_speed", "0"), {"51=2", "40=0"}},
        {param("playback_speed", "-256"), {"51=5", "40=-256"}},
        {param("playback_speed", "fast"), {}},
        {param("playback_position", ""), {}},
        {param("player_state", "standby"), {"5=0@0"}},
        {param("player_state", "navigator"), {"5=1@0"}},
        {param("playback_url", "http://x/"), {}},
    };
    for (const auto& [line, expected] : cases) {
        // A new player for each case, so the summaries hold that one line's feedback alone.
        ReceiverFamilyHarness h(dunePlayer());
        h.deliver(result(line), ".STATUS", Dictionary::make());
        EXPECT_EQ(h.delegate.summaries(), expected) << line;
    }
}

TEST(DuneFeedback, ReplyWithoutTheResultElementIsOnlyLogged) {
    LogCapture log;
    ReceiverFamilyHarness h(dunePlayer());
    // The parameter is well formed but has no command_result around it, so its speed must not be
    // reported.
    h.deliver(param("playback_speed", "256"), ".STATUS", Dictionary::make());
    EXPECT_TRUE(h.delegate.summaries().empty());
    EXPECT_NE(log.text().find("Dune Response: "), std::string::npos);

    // The element may open the document.
    h.deliver("<command_result>\n" + param("playback_position", "7") + "</command_result>", ".STATUS", Dictionary::make());
    // The first reply left nothing behind, so the list holds only the position from the second,
    // which has no XML declaration.
    EXPECT_EQ(h.delegate.summaries(), (Lines{"13=7"}));
}
