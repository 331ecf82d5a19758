// iPort keypads and Lutron integration lines through the dispatcher's line buffer (split at every
// byte), ISY node lists, the iPort LED colour, and the Lutron level kept among the feedback elements.
#include <gtest/gtest.h>

#include "CloudFamilyHarness.h"
#include "FamilyTranscriptHarness.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "support/FeedbackTranscript.h"
#include "support/LogCapture.h"

namespace {

// "code value param" per feedback.
std::vector<std::string> keypadSummaries(const std::vector<RecordedFeedback>& feedback) {
    // A nil value prints as "(null)", so "7008 (null) 3" is feedback 7008 with no value and param
    // 3. The zone is not part of the text and has to be checked apart.
    std::vector<std::string> out;
    for (const RecordedFeedback& f : feedback)
        out.push_back(std::to_string(f.code) + " " + f.value.description() + " " + f.params.objectForKey("param").description());
    return out;
}

}  // namespace

TEST(KeypadLightingFeedback, IPortKeyReportsHoweverTheLinesAreCut) {
    FamilyTranscriptHarness h(familyDevice(1, "Keypad", "lineio-crlf", kCodeSetIPort));
    const FamilyRun run = h.feedAtEverySplit(readTranscriptFixture("keypads/iport-keys.txt"));
    // The whole list is compared, so the order counts and one feedback too many fails as well,
    // such as a 7009 for the "keys" line.
    EXPECT_EQ(keypadSummaries(run.feedback()), (std::vector<std::string>{
                                                   "7008 (null) 3", "7009 (null) 3",   // repaired: no comma between the objects
                                                   "7008 (null) 1",                    // "keys": releases are not reported
                                                   "7008 (null) -1", "7009 (null) 9",  // no number; state 2 reports nothing
                                                   "7008 (null) 8",
                                               }));
    EXPECT_EQ(run.feedback()[0].params.objectForKey("zone"), Value(0));
}

TEST(KeypadLightingFeedback, IPortLEDColour) {
    // Three decimal digits per channel become two hex digits: 016 000 255 gives 10 00 FF. A colour
    // after "#" passes through with its letter case kept. The rejected lines have eight digits, a
    // channel above 255, a "0x" prefix, and "LED" in capitals, so the key is matched by case.
    const struct {
        const char* line;
        const char* colour;  // nullptr: nothing
    } cases[] = {
        {"led=016000255", "1000FF"}, {"led=255000128", "FF0080"}, {"led=#a0B1c2", "a0B1c2"},
        {"led=01600025", nullptr},   {"led=256000000", nullptr},  {"led=0x0000000", nullptr}, {"LED=016000255", nullptr},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.line);
        FamilyTranscriptHarness h(familyDevice(1, "Keypad", "lineio-crlf", kCodeSetIPort));
        h.command = Value(".LED STATUS");
        const FamilyRun run = h.feed(std::string(test.line) + "\r\n");
        if (!test.colour) {
            EXPECT_TRUE(run.feedback().empty());
            continue;
        }
        // The colour travels in the param, and the value stays nil.
        EXPECT_EQ(keypadSummaries(run.feedback()), (std::vector<std::string>{std::string("1008 (null) ") + test.colour}));
    }
}

TEST(KeypadLightingFeedback, IPortColourCommandAsksForTheLEDStatus) {
    CloudFamilyHarness h(cloudDevice(1, kCodeSetIPort, "lineio-crlf"), {".LED STATUS"});
    // Both replies are the same OK and differ only in the command they answer, so the single
    // queued request shows that the colour command caused it and the power command did not.
    h.deliver("OK\r\n", ".LED COLOR RED SET");
    h.deliver("OK\r\n", ".POWER ON");
    EXPECT_EQ(h.takeSentCommands(), (std::vector<std::string>{".LED STATUS"}));
    EXPECT_TRUE(h.delegate.feedback.empty());
}

TEST(KeypadLightingFeedback, LutronLinesHoweverTheyAreCut) {
    FamilyTranscriptHarness h(familyDevice(12, "Lutron", "lineio-crlf", kCodeSetLutron));
    const FamilyRun run = h.feedAtEverySplit(readTranscriptFixture("keypads/lutron.txt"));
    EXPECT_EQ(keypadSummaries(run.feedback()), (std::vector<std::string>{"1000 75 12", "7008 3 5", "7009 3 5", "1000 0 14"}));
    // The summaries print text and numbers alike. This check pins the param as the text "5" and
    // the zone as the number 0.
    EXPECT_EQ(run.feedback()[1].params, Value(Dictionary::make({{"param", "5"}, {"zone", 0}})));
}

TEST(KeypadLightingFeedback, LutronLevelsAreKeptPerOutput) {
    CloudFamilyHarness h(cloudDevice(12, kCodeSetLutron, "lineio-crlf"), {});
    h.deliver("~OUTPUT,12,1,75.00\r\n");
    // The command being answered picks the code: the same kind of line is 1000 without a command
    // and 1007 as the answer to ".LIFT STATUS". The decimals go, so 40.00 is reported as 40.
    h.deliver("~OUTPUT,12,1,40.00\r\n", ".LIFT STATUS");
    h.deliver("~OUTPUT,13,1,5\r\n");
    EXPECT_EQ(keypadSummaries(h.delegate.feedback), (std::vector<std::string>{"1000 75 12", "1007 40 12", "1000 5 13"}));
    EXPECT_EQ(h.delegate.feedback[1].params.objectForKey("command"), Value(".LIFT STATUS"));
    // Three feedbacks leave two entries, because the store keeps one entry per param: 1007 with 40
    // has replaced 1000 with 75 for output 12, although the codes differ. The level is kept as
    // text.
    EXPECT_EQ(TovrinConfiguration::shared().deviceFeedbacksForDeviceUUID("CLOUD-1"),
              Value(Array::make({Value(Dictionary::make({{"fbt", static_cast<std::uint64_t>(1007)}, {"param", "12"}, {"value", "40"}})),
                                 Value(Dictionary::make({{"fbt", static_cast<std::uint64_t>(1000)}, {"param", "13"}, {"value", "5"}}))})));
}

TEST(KeypadLightingFeedback, ISYMainNodesReportTheirOwnStatusOnly) {
    CloudFamilyHarness h(cloudDevice(12, kCodeSetISY), {});
    const Bytes nodes = readTranscriptFixture("keypads/isy-nodes.xml");
    h.deliver(std::string(nodes.begin(), nodes.end()));
    // The porch node has no status: it reports nothing rather than the den's.
    EXPECT_EQ(keypadSummaries(h.delegate.feedback), (std::vector<std::string>{"1000 255 1A 2B 3C", "1000 127 7A 8B 9C"}));
    // The node address goes into the param with its blanks kept.
    EXPECT_EQ(h.delegate.feedback[0].params, Value(Dictionary::make({{"zone", 0}, {"param", "1A 2B 3C"}})));
}
