// Philips Hue bridge replies through the dispatcher: light and group state, the scene manifest and
// a bridge that forgot the hub's user name.
#include <gtest/gtest.h>

#include "RequestingFamilyHarness.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "platform/Compression.h"
#include "support/ConfigurationFixtures.h"
#include "support/FeedbackTranscript.h"
#include "support/LogCapture.h"

namespace {

// The tests rely on two parts of this record: the uuid finds it again in the configuration, and
// the address decides which other records share its scene list.
Dictionary hueBridge() {
    return Dictionary::make({{"uuid", "HUE-1"}, {"type", 12}, {"method", "http"}, {"brand", "Philips"}, {"codesetuuid", kCodeSetHue},
                             {"address", "127.0.0.1"}});
}

// Title and message are joined into one string, so a single comparison checks both. The
// application is handed the address of a recorder that is a local of the test, so a test has to
// clear the delegate before it returns.
class AlertRecorder : public TovrinApplicationDelegate {
public:
    void showAlertMessage(const std::string& message, const std::string& title) override { alerts.push_back(title + ": " + message); }
    std::vector<std::string> alerts;
};

// The string is built from the byte range, so a zero byte in a fixture would not cut it short.
std::string hueFixture(const std::string& name) {
    const Bytes bytes = readTranscriptFixture("hue/" + name);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

TEST(HueFeedback, LightsAndGroupsAreReportedByIdInTheBridgesOrder) {
    RequestingFamilyHarness h(hueBridge(), {});
    h.deliver(hueFixture("state.json"), ".STATUS", Dictionary::make());
    std::vector<std::string> out;
    // Each report is flattened to "code:id=value", so "1000:1=254" is code 1000 for id 1 with
    // value 254.
    for (const RecordedFeedback& f : h.delegate.feedback)
        out.push_back(std::to_string(f.code) + ":" + f.params.objectForKey("param").description() + "=" + f.value.description());
    // Comparing whole vectors pins the order as well as the content: four entries for id 1, then
    // two for id 3, then two for id 2.
    EXPECT_EQ(out, (std::vector<std::string>{"5:1=1", "1000:1=254", "1003:1=140", "1002:1=8418", "5:3=0", "1000:3=20", "1103:2=1", "1100:2=100"}));
    // The loop above reads only "param". This checks the whole dictionary: the zone is the number
    // 0, while the id stays the string "1".
    EXPECT_EQ(h.delegate.feedback[0].params, Value(Dictionary::make({{"zone", 0}, {"param", "1"}})));
}

TEST(HueFeedback, HeadersBeforeTheBodyAreSkipped) {
    RequestingFamilyHarness bare(hueBridge(), {}), withHeaders(hueBridge(), {});
    const std::string body = hueFixture("state.json");
    bare.deliver(body, ".STATUS", Dictionary::make());
    withHeaders.deliver("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body, ".STATUS", Dictionary::make());
    EXPECT_EQ(withHeaders.delegate.summaries(), bare.delegate.summaries());
    // Two empty lists would also compare equal, so the reference has to report something for the
    // line above to prove anything.
    EXPECT_FALSE(bare.delegate.summaries().empty());
}

// What the bridge sent, read until it closed: its head is cut off by the HTTP reader; cut anywhere
// before the end (its last line end aside), the reply reports nothing.
TEST(HueFeedback, ARecordedReplyWithItsHeadReportsAsItsBodyAndCutShortNothing) {
    RequestingFamilyHarness bare(hueBridge(), {});
    bare.deliver(hueFixture("state.json"), ".STATUS", Dictionary::make());
    const std::string reply = hueFixture("state-reply.txt");
    RequestingFamilyHarness whole(hueBridge(), {});
    whole.deliver(reply, ".STATUS", Dictionary::make());
    EXPECT_EQ(whole.delegate.summaries(), bare.delegate.summaries());
    EXPECT_FALSE(bare.delegate.summaries().empty());
    // The longest piece tried lacks the last two bytes: for a reply of 10 bytes, length runs from
    // 0 to 8. Writing length + 1 < size also avoids the unsigned wrap that size - 1 would give for
    // an empty fixture.
    for (std::size_t length = 0; length + 1 < reply.size(); ++length) {
        // A new harness for each cut keeps every piece independent, so nothing buffered or
        // reported for one length reaches the next.
        RequestingFamilyHarness h(hueBridge(), {});
        h.deliver(reply.substr(0, length), ".STATUS", Dictionary::make());
        ASSERT_TRUE(h.delegate.feedback.empty()) << length;
    }
}

// Only an HTTP head is cut off: one whose lines end in LF alone is one, a blank line inside the
// JSON is not.
TEST(HueFeedback, OnlyAnHTTPHeadIsTakenForAHead) {
    const std::string body = hueFixture("state.json");
    RequestingFamilyHarness bare(hueBridge(), {});
    bare.deliver(body, ".STATUS", Dictionary::make());
    // Whitespace between JSON tokens is legal, so the reply still parses with a blank line before
    // the "groups" key. The fixture must contain that key: if find fails, insert throws.
    const std::string spaced = std::string(body).insert(body.find("\"groups\""), "\r\n\r\n");
    for (const std::string& reply : {"HTTP/1.1 200 OK\nContent-Type: application/json\n\n" + body, spaced}) {
        SCOPED_TRACE(reply.substr(0, 40));
        RequestingFamilyHarness h(hueBridge(), {});
        h.deliver(reply, ".STATUS", Dictionary::make());
        EXPECT_EQ(h.delegate.summaries(), bare.delegate.summaries());
    }
}

TEST(HueFeedback, WrongShapesGiveNoFeedbackAndALogLine) {
    // The first three are valid JSON with a wrong type at successively deeper levels: the light
    // map, a light's state, then the state's own fields. In the third, "254" in quotes must not be
    // read as the number 254. The last two are a bare string and text that is not JSON.
    const char* const replies[] = {
        R"({"lights":[1,2]})",
        R"({"lights":{"1":{"state":"on"}}})",
        R"({"lights":{"1":{"state":{"on":"yes","bri":"254"}}}})",
        R"("unauthorized user")",
        "<html>not json</html>",
    };
    for (const char* reply : replies) {
        SCOPED_TRACE(reply);
        // A capture per reply means a line logged for an earlier reply cannot satisfy the check
        // for this one.
        LogCapture log;
        RequestingFamilyHarness h(hueBridge(), {});
        h.deliver(reply, ".STATUS", Dictionary::make());
        EXPECT_TRUE(h.delegate.feedback.empty());
        EXPECT_TRUE(log.contains("Hue reply")) << log.text();
    }
}

// A reply cut short anywhere gives nothing.
TEST(HueFeedback, TruncatedRepliesReportNothing) {
    const std::string body = hueFixture("state.json");
    // Here the body comes without an HTTP head, so no header can reveal its length and the cut has
    // to show in the JSON itself.
    for (std::size_t length = 0; length + 1 < body.size(); ++length) {
        RequestingFamilyHarness h(hueBridge(), {});
        h.deliver(body.substr(0, length), ".STATUS", Dictionary::make());
        ASSERT_TRUE(h.delegate.feedback.empty()) << length;
    }
}

TEST(HueFeedback, SceneListIsStoredOnceAndSharedWithDevicesAtTheSameAddress) {
    MutableDictionary bridge = hueBridge().mutableCopy();
    // This record has no brand, method or code set, yet it must receive the list: sharing its type
    // and address with the bridge is enough.
    MutableDictionary sibling = MutableDictionary::make({{"uuid", "HUE-2"}, {"type", 12}, {"address", "127.0.0.1"}});
    MutableDictionary elsewhere = MutableDictionary::make({{"uuid", "HUE-3"}, {"type", 12}, {"address", "10.0.0.9"}});
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make({bridge, sibling, elsewhere})}})}));
    // The harness gets a copy taken before the delivery, so the stored list has to be read back
    // from the configuration and not from this record.
    RequestingFamilyHarness h(bridge.copy(), {});
    const std::string scenes = R"({"abc":{"name":"Relax","lights":["1","3"]}})";
    h.deliver(scenes, ".SCENE LIST STATUS", Dictionary::make());
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    const Value stored = configuration.deviceByUUID("HUE-1").objectForKey("mscene");
    ASSERT_TRUE(stored.asData());
    // The list is kept gzip-compressed. Comparing the unpacked bytes keeps the test independent of
    // how the compressor encodes them.
    EXPECT_EQ(gzipDecompress(*stored.asData()), bytesFromString(scenes));
    EXPECT_EQ(configuration.deviceByUUID("HUE-2").objectForKey("mscene"), stored);
    EXPECT_TRUE(configuration.deviceByUUID("HUE-3").objectForKey("mscene").isNil());
    // Only the device that received the reply is refreshed, although the sibling's record changed
    // too.
    EXPECT_EQ(h.activity->refreshedDeviceUUIDs, std::vector<std::string>{"HUE-1"});

    // The same list again (the bridge record now holds it) changes nothing.
    RequestingFamilyHarness again(Value(configuration.deviceByUUID("HUE-1")).asDictionary().value(), {});
    again.deliver(scenes, ".SCENE LIST STATUS", Dictionary::make());
    EXPECT_TRUE(again.activity->refreshedDeviceUUIDs.empty());
    EXPECT_TRUE(again.delegate.feedback.empty());
}

TEST(HueFeedback, UnauthorizedUserForgetsTheUserNameAndAlertsOnce) {
    installHubConfiguration(MutableArray::make(), {{"hueUsername", Value("hub-user-1")}});
    AlertRecorder alerts;
    TovrinApplication::shared().setDelegate(&alerts);
    RequestingFamilyHarness h(hueBridge(), {});
    const std::string refused = R"([{"error":{"type":1,"address":"/lights","description":"unauthorized user"}}])";
    // An error of another type comes first, while the user name is still stored. Sent after a
    // refusal it could not show that such errors leave the name alone.
    h.deliver(R"([{"error":{"type":7,"description":"invalid value"}}])", ".STATUS", Dictionary::make());
    EXPECT_FALSE(TovrinConfiguration::shared().tovrinData().objectForKey("hueUsername").isNil());
    h.deliver(refused, ".STATUS", Dictionary::make());
    // The repeated refusal must add no second alert; the expected list below holds exactly one.
    h.deliver(refused, ".STATUS", Dictionary::make());
    // The shared application outlives this test and the recorder does not, so the delegate is
    // cleared before the checks.
    TovrinApplication::shared().setDelegate(nullptr);
    EXPECT_TRUE(TovrinConfiguration::shared().tovrinData().objectForKey("hueUsername").isNil());
    EXPECT_EQ(alerts.alerts, (std::vector<std::string>{
                                 "Hue Bridge Reset: The Hue bridge has been reset. Please delete the device and add it as a fresh device."}));
    EXPECT_TRUE(h.delegate.feedback.empty());
}
