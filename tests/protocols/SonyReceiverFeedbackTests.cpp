// Sony receiver IP-control JSON replies.
#include <gtest/gtest.h>

#include "ReceiverFamilyHarness.h"
#include "support/LogCapture.h"

namespace {

// Receiver replies are delivered as text and the resulting feedback summaries are compared. A
// reply counts when it is a JSON object of type result with a feature and a non-empty text value.
// The feature is split at its dot: the first part gives the zone and the second the kind of
// feedback. Anything else yields no feedback.
Dictionary sonyReceiver() { return Dictionary::make({{"brand", "Sony"}, {"type", 16}, {"method", "lineio"}}); }

}  // namespace

TEST(SonyCISFeedback, ResultObjectsByFeature) {
    struct Case {
        const char* json;
        std::vector<std::string> expected;
    };
    // The prefixes main, zone2, zone3 and zoneHDMI give zones 1 to 4, and an unknown one such as
    // other gives 0. Input and sound field values come out in capitals. A volumedb value must be a
    // number, so loud is dropped, and soundfield is read with the audio prefix but not with main.
    const Case cases[] = {
        {R"({"type":"result","feature":"zone2.mute","value":"on"})", {"3=1@2"}},
        {R"({"type":"result","feature":"main.input","value":"bd"})", {"25=BD@1"}},
        {R"({"type":"result","feature":"main.power","value":"off"})", {"5=0@1"}},
        {R"({"type":"result","feature":"zone3.power","value":"on"})", {"5=1@3"}},
        {R"({"type":"result","feature":"zoneHDMI.volumestep","value":"35"})", {"4=35@4"}},
        {R"({"type":"result","feature":"main.volumedb","value":"-20.5"})", {"4=-20.5@1"}},
        {R"({"type":"result","feature":"main.volumedb","value":"loud"})", {}},
        {R"({"type":"result","feature":"other.mute","value":"off"})", {"3=0@0"}},
        {R"({"type":"result","feature":"audio.soundfield","value":"2ch_stereo"})", {"26=2CH_STEREO"}},
        {R"({"type":"result","feature":"main.soundfield","value":"x"})", {}},
        {R"({"type":"notify","feature":"main.power","value":"on"})", {}},
        {R"({"type":"result","feature":"main.power","value":""})", {}},
        {R"({"type":"result","feature":"main.power","value":1})", {}},
        {R"({"type":"result","value":"on"})", {}},
        {R"(["type","result"])", {}},
        {R"({"type":"result","feature":"main.power","val)", {}},
        {"P1P1;", {}},
    };
    for (const Case& c : cases) {
        ReceiverFamilyHarness h(sonyReceiver());
        h.deliver(std::string(c.json));
        EXPECT_EQ(h.delegate.summaries(), c.expected) << c.json;
    }
}

// Both replies go to the same harness, which shows that a failed decode does not hold back the
// reply after it.
TEST(SonyCISFeedback, UndecodableRepliesAreLogged) {
    LogCapture log;
    ReceiverFamilyHarness h(sonyReceiver());
    h.deliver(std::string("not json"));
    h.deliver(std::string(R"({"type":"result","feature":"main.mute","value":"on"})"));
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"3=1@1"}));
    EXPECT_NE(log.text().find("Sony CIS Feedback: (null)"), std::string::npos);
}
