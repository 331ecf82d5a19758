// Switch states and fixed-width dimmer level records through the dispatcher.
#include <gtest/gtest.h>

#include "ReceiverFamilyHarness.h"
#include "HTTPFamilyFixtures.h"
#include "config/KnownCodeSets.h"

using Lines = std::vector<std::string>;

namespace {

// A 72-character record: address at 18..23, level in hexadecimal from 52.
std::string levelRecord(const std::string& address, const std::string& level) {
    // The widths add up to 18 + 6 + 28 = 52, so the level lands at position 52 only if the address
    // has six characters.
    std::string record = std::string(18, '0') + address + std::string(28, '0') + level;
    // Dots fill the record up to 72. A one-digit level is therefore followed by a dot, so 0 has to
    // be read as a single digit.
    record.resize(72, '.');
    return record;
}

}  // namespace

// The number is passed on as it is, so the recorded reply gives 8 and not a plain 1 for on. Text
// that is not a number, another element name and an empty reply give nothing.
TEST(SwitchStateFeedback, BinaryStateIsThePowerState) {
    const Dictionary device = Dictionary::make({{"type", 1}, {"method", "http"}, {"codesetuuid", kCodeSetWeMo}});
        const std::pair<std::string, Lines> cases[] = {
        {httpFamilyFixture("switch-state.xml"), {"5=8@0"}},
        {"<BinaryState>0</BinaryState>", {"5=0@0"}},
        {"<BinaryState>on</BinaryState>", {}},
        {"<State>1</State>", {}},
        {"", {}},
    };
    for (const auto& [reply, expected] : cases) {
        SCOPED_TRACE(reply);
        ReceiverFamilyHarness h(device);
        h.deliver(reply, ".POWER STATUS", Dictionary::make());
        EXPECT_EQ(h.delegate.summaries(), expected);
    }
}

// A level is reported when the record has exactly 72 characters, its address equals the command's
// param and the level is hexadecimal: FE is 15 * 16 + 14 = 254. Records of 71 and 73 characters
// are refused, as is a command without a param to compare with.
TEST(HexLevelFeedback, LevelOfTheAskedAddressOnly) {
    const Dictionary device = Dictionary::make({{"type", 12}, {"method", "http"}, {"codesetuuid", kCodeSetLighting}});
    struct Case {
        std::string reply;
        const char* param;  // nullptr: the command has none
        Lines expected;
    };
    const Case cases[] = {
        {levelRecord("1A2B3C", "FE"), "1A2B3C", {"1000=254@0"}},
        {levelRecord("1A2B3C", "0"), "1A2B3C", {"1000=0@0"}},
        {levelRecord("1A2B3D", "FE"), "1A2B3C", {}},
        {levelRecord("1A2B3C", "zz"), "1A2B3C", {}},
        {levelRecord("1A2B3C", "FE"), nullptr, {}},
        {levelRecord("1A2B3C", "FE").substr(0, 71), "1A2B3C", {}},
        {levelRecord("1A2B3C", "FE") + ".", "1A2B3C", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        ReceiverFamilyHarness h(device);
        h.deliver(c.reply, ".LEVEL STATUS", c.param ? Dictionary::make({{"param", c.param}}) : Dictionary::make());
        EXPECT_EQ(h.delegate.summaries(), c.expected);
        // Cases that expect nothing have no first feedback to read. In the others the asked
        // address must come back with the level.
        if (!c.expected.empty()) {
            EXPECT_EQ(h.delegate.feedback[0].params.objectForKey("param"), Value(c.param));
        }
    }
}
