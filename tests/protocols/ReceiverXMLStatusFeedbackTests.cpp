#include <gtest/gtest.h>

#include "protocols/FamilyTranscriptHarness.h"

// An HTTP reply reaches the parser whole (the command controller frames it), so the status
// documents are fed one reply per delivery.

using Lines = std::vector<std::string>;

namespace {

FamilyTranscriptHarness statusReceiver(const char* brand, const char* cat = "") {
    return FamilyTranscriptHarness(familyDevice(16, brand, "http", "TEST-CODESET", cat));
}

std::string fixture(const char* name) {
    const Bytes bytes = readTranscriptFixture(std::string("receiverstatus/") + name);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

TEST(ReceiverXMLStatusFeedback, YamahaMainZone) {
    auto h = statusReceiver("Yamaha");
    h.prepare = [](FakeFeedbackActivityState& ac) { ac.setReceiverOnStatus(0); };
    h.command = Value(".STATUS");
    const auto run = h.feed(fixture("yamaha-main-zone.xml"));
    // No title element follows the input: the identifier is the input.
    EXPECT_EQ(run.summaries(), (Lines{"5=1@1", "4=-25.5@1", "7012=-1@1", "3=0@1", "25=HDMI1@1", "26=7ch Stereo@1"}));
    EXPECT_EQ(run.feedback()[0].params, Value(Dictionary::make({{"command", ".STATUS"}, {"zone", 1}})));
}

TEST(ReceiverXMLStatusFeedback, YamahaOtherZoneWithTitleAndProgram) {
    const auto run = statusReceiver("Yamaha").feed(fixture("yamaha-zone2-titled.xml"));
    // The receiver is known to be on: no undetermined power state after the volume.
    EXPECT_EQ(run.summaries(), (Lines{"5=0@2", "4=-40@2", "3=1@2", "25=Blu-ray@2", "26=Hall in Munich@2"}));
}

TEST(ReceiverXMLStatusFeedback, YamahaWithoutZoneOrStatus) {
    auto run = statusReceiver("Yamaha").feed("<YAMAHA_AV rsp=\"GET\" RC=\"0\"><Basic_Status><Power_Control><Power>On</Power></Power_Control>"
                                       "<Volume><Lvl><Val>x</Val></Lvl></Volume></Basic_Status></YAMAHA_AV>");
    // Zone 0; a volume that is not a number reports nothing; no input element reports an empty input.
    EXPECT_EQ(run.summaries(), (Lines{"5=1@0", "25=(null)@0"}));
    run = statusReceiver("Yamaha").feed("<YAMAHA_AV rsp=\"GET\" RC=\"0\"><Main_Zone><Config>...</Config></Main_Zone></YAMAHA_AV>");
    EXPECT_TRUE(run.feedback().empty());
    // Only a zone element at the start of the document names the zone.
    run = statusReceiver("Yamaha").feed("<Basic_Status><Power_Control><Power>Standby</Power></Power_Control><Main_Zone>");
    EXPECT_EQ(run.summaries().front(), "5=0@0");
}

TEST(ReceiverXMLStatusFeedback, DenonMainZoneWithDisplayLines) {
    auto h = statusReceiver("Denon", "AVR-X Zone 2");
    h.prepare = [](FakeFeedbackActivityState& ac) {
        ac.setTunerArray(Array::make({Dictionary::make({{"jacketimage", Bytes{1, 2}},
                                                        {"lines", Array::make({"Now Playing", "old", "old", "4", "5", "6"})},
                                                        {"lineselect", 5}})}));
    };
    const auto run = h.feed(fixture("denon-main-zone.xml"));
    const auto all = run.summaries();
    ASSERT_EQ(all.size(), 6u) << ::testing::PrintToString(all);
    // The zone comes from the device's "cat"; the mode loses its padding; the receiver is on.
    EXPECT_EQ(Lines(all.begin(), all.begin() + 5), (Lines{"5=1@2", "25=NET/USB@2", "26=STEREO@2", "4=-35.5@2", "3=0@2"}));
    const Value record = run.feedback()[5].value.objectAtIndex(0);
    // Entities are undone twice; lines 4 to 10 of the old record stay, padded to ten.
    EXPECT_EQ(record.objectForKey("lines"),
              Value(Array::make({"Now Playing", "Rock & Roll", "Caf\xC3\xA9", "4", "5", "6", "", "", "", ""})));
    EXPECT_EQ(record.objectForKey("lineselect"), Value(1));
    // New lines without new art: the old cover goes.
    EXPECT_TRUE(record.objectForKey("jacketimage").isNil());
    // The activity controller stores the record from feedback 3112, not the parser.
    EXPECT_EQ(run.activityController->tunerArray().objectAtIndex(0).objectForKey("lineselect"), Value(5));
}

TEST(ReceiverXMLStatusFeedback, DenonEdges) {
    auto h = statusReceiver("Denon");
    EXPECT_EQ(h.feed("<item><Power><value>OFF</value></Power><MasterVolume><value>-20</value></MasterVolume></item>").summaries(),
              Lines{"5=0@0"});
    h.prepare = [](FakeFeedbackActivityState& ac) { ac.setReceiverOnStatus(0); };
    EXPECT_EQ(h.feed("<item><MasterVolume><value>--</value></MasterVolume><Mute><value>on</value></Mute></item>").summaries(),
              (Lines{"4=-80@0", "3=1@0"}));
    EXPECT_EQ(h.feed("<item><MasterVolume><value>-20</value></MasterVolume></item>").summaries(), (Lines{"4=-20@0", "7012=-1@0"}));
    EXPECT_TRUE(h.feed("<item><MasterVolume><value>max</value></MasterVolume><Power>ON</Power></item>").feedback().empty());
    EXPECT_EQ(h.feed("<item><InputFuncSelectMain><value>TUNER</value></InputFuncSelectMain>"
                     "<InputFuncSelect><value>CD</value></InputFuncSelect><SurrMode><value>DIRECT</value></SurrMode></item>")
                  .summaries(),
              (Lines{"25=TUNER@0", "26=DIRECT@0"}));

    // Unchanged lines keep the cover; art that says "1" keeps it too; no selection flag clears the selection.
    h.prepare = [](FakeFeedbackActivityState& ac) {
        ac.setTunerArray(Array::make({Dictionary::make({{"jacketimage", Bytes{1}}, {"lines", Array::make({"A"})}, {"lineselect", 3}})}));
    };
    auto record = h.feed("<item><szLine><value>A</value></szLine><Art><value>0</value></Art></item>").feedback()[0].value.objectAtIndex(0);
    EXPECT_EQ(record.objectForKey("jacketimage"), Value(Bytes{1}));
    EXPECT_TRUE(record.objectForKey("lineselect").isNil());
    record = h.feed("<item><szLine><value>B</value></szLine><Art><value>1</value></Art></item>").feedback()[0].value.objectAtIndex(0);
    EXPECT_EQ(record.objectForKey("jacketimage"), Value(Bytes{1}));
    // Eleven values: only ten lines.
    std::string eleven = "<item><szLine>";
    for (int i = 0; i < 11; ++i) eleven += "<value>" + std::to_string(i) + "</value>";
    record = h.feed(eleven + "</szLine></item>").feedback()[0].value.objectAtIndex(0);
    EXPECT_EQ(record.objectForKey("lines").count(), 10u);
    EXPECT_EQ(record.objectForKey("lines").objectAtIndex(9), Value("9"));
}

TEST(ReceiverXMLStatusFeedback, RepliesOfOtherFamiliesAndGarbageAreHarmless) {
    const std::string junk[] = {"", "<", "<<<<", "<item><Power><value>", "<YAMAHA_AV><Main_Zone><Basic_Status><Power_Control><Power>",
                                "<item><szLine><value>&amp;&#99999999;&#x;&#0;&bogus;", "{\"volume\": 20}", "PWR0\r\n",
                                std::string(20000, '<') + "value>"};
    for (const char* brand : {"Yamaha", "Denon"}) {
        for (const auto& text : junk) {
            const auto run = statusReceiver(brand).feed(text);
            EXPECT_TRUE(run.goOn);
            for (const auto& f : run.feedback()) EXPECT_TRUE(f.code == FeedbackTunerUpdate || f.code == FeedbackInput || f.code == FeedbackPower) << brand << text.substr(0, 30);
        }
    }
}
