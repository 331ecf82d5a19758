// Nest accounts: data events of the cloud's event stream through the dispatcher, the stored account
// tree and camera list, revocation, and a real event stream from a fake Nest cloud.
#include <gtest/gtest.h>

#include "CloudFamilyHarness.h"
#include "FakeCloudService.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "platform/JSONSerialization.h"
#include "platform/RunLoop.h"
#include "protocols/FeedbackRoutingTable.h"
#include "protocols/NestFeedback.h"
#include "support/ConfigurationFixtures.h"
#include "support/FeedbackTranscript.h"
#include "support/LogCapture.h"

namespace {

// The fixture's bytes go into the string unchanged, so line endings and the blank lines between
// events reach the parser just as they are stored.
std::string nestEvent(const std::string& name) {
    const Bytes bytes = readTranscriptFixture("nest/" + name);
    return std::string(bytes.begin(), bytes.end());
}

// One stored account with its parser and recording delegate. Tests drive it through event() and
// then read codes() and last(), which see only the feedback of the latest event.
struct NestAccount : CloudFamilyHarness {
    NestAccount() : CloudFamilyHarness(cloudDevice(12, kCodeSetNest), {}) {}
    // The next event as the stream would deliver it, with the record as the configuration now holds it.
    void event(const std::string& text) {
        // The reset must come before the delivery: it empties the recorded feedback and hands the
        // parser the current record. Without it a repeated event would be compared with the old
        // record, and codes() would mix two events.
        resetParser();
        deliver(text);
    }
    std::vector<std::int32_t> codes() const {
        std::vector<std::int32_t> out;
        for (const RecordedFeedback& f : delegate.feedback) out.push_back(f.code);
        return out;
    }
    // The search runs from the back, so the newest feedback with this code wins. The result is
    // null when the latest event gave none, and it points into the delegate's list, so it must not
    // be kept across the next event().
    const RecordedFeedback* last(std::int32_t code) const {
        for (auto it = delegate.feedback.rbegin(); it != delegate.feedback.rend(); ++it)
            if (it->code == code) return &*it;
        return nullptr;
    }
};

}  // namespace

// The order matters: thermostat (56), away state (7005) and the two alarm reports (7010, 7011)
// come first, and the status of the stored tree (7006) closes the event, once everything in it has
// been read.
TEST(NestFeedback, FirstEventReportsEverythingAndStoresTheTree) {
    NestAccount h;
    h.event(nestEvent("first.txt"));
    EXPECT_EQ(h.codes(), (std::vector<std::int32_t>{56, 7005, 7010, 7011, 7006}));
    EXPECT_EQ(h.delegate.feedback[0].value,
              Value(Dictionary::make({{"thermoID", "T-1"}, {"currentTemp", 20.5}, {"hvacMode", "heat"}, {"hvacState", "heating"}, {"name", "Hall"},
                                      {"targetHigh", 24.0}, {"targetLow", 19.0}, {"targetTemp", 21.5}, {"fan", false}, {"away", false}})));
    EXPECT_EQ(h.delegate.feedback[1].value, Value("0"));
    EXPECT_EQ(h.delegate.feedback[1].params, Value(Dictionary::make({{"param", "S-1"}, {"zone", 0}})));
    EXPECT_EQ(h.delegate.feedback[2].value, Value("ok"));
    EXPECT_EQ(h.delegate.feedback[3].value, Value("warning"));
    EXPECT_EQ(h.delegate.feedback[3].params, Value(Dictionary::make({{"param", "A-1"}, {"zone", 0}})));

    // A camera list where none was stored: the list changed, the thermostats did not.
    const Value status = h.delegate.feedback[4].value;
    EXPECT_EQ(status.objectForKey("manifestChanged"), Value(true));
    EXPECT_EQ(status.objectForKey("attributeChanged"), Value(false));
    EXPECT_FALSE(status.objectForKey("manifest").isNil());
    // The device sent with the status already carries the new camera list, so a receiver of the
    // feedback need not look the record up again.
    EXPECT_EQ(h.delegate.feedback[4].device.objectForKey("mcams"), h.stored().objectForKey("mcams"));

    const Dictionary stored = h.stored();
    EXPECT_EQ(stored.objectForKey("manifest"), status.objectForKey("manifest"));
    // Only the camera with an event image is listed.
    EXPECT_EQ(stored.objectForKey("mcams"), Value(Array::make({Value(Dictionary::make(
                                                 {{"address", "C-1"}, {"name", "Porch"}, {"url", "https://img/1.gif"}, {"appurl", "nestmobile://cameras/C-1"}}))})));
    ASSERT_EQ(h.activity->updatedDevices.size(), 1u);
    EXPECT_EQ(h.activity->updatedDevices[0].objectForKey("mcams"), stored.objectForKey("mcams"));

    // The same event again changes nothing.
    h.event(nestEvent("first.txt"));
    // State is reported on each event, but 7006 is sent only when the tree or the camera list
    // differs from what is stored. Here both are equal, so four codes remain of the five.
    EXPECT_EQ(h.codes(), (std::vector<std::int32_t>{56, 7005, 7010, 7011}));
}

// Each case stores the tree of first.txt and then sends one other event. The four state reports
// are expected in every case, and the table adds only what follows them.
TEST(NestFeedback, WhatCountsAsAChangeOfTheStoredTree) {
    const struct {
        const char* name;
        const char* event;
        std::vector<std::int32_t> codes;  // after the thermostat, away and alarm feedback
        bool attributeChanged;
    } cases[] = {
        {"a changed target", "target-changed.txt", {7006}, true},
        {"Fahrenheit against Celsius", "fahrenheit.txt", {7006}, true},
        {"a new event image only", "image-changed.txt", {4000}, false},
        {"away: feedback, no manifest change", "away.txt", {}, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A new account for each case keeps the comparison against the tree of first.txt, not
        // against what the case before it stored.
        NestAccount h;
        h.event(nestEvent("first.txt"));
        const Value before = h.stored().objectForKey("manifest");
        h.event(nestEvent(test.event));
        std::vector<std::int32_t> expected = {56, 7005, 7010, 7011};
        expected.insert(expected.end(), test.codes.begin(), test.codes.end());
        EXPECT_EQ(h.codes(), expected);
        // The status and the stored tree must agree: a 7006 means that the tree was replaced, and
        // its absence means that the tree is untouched. The new event image takes the second
        // branch, since it gives 4000 but leaves the manifest equal.
        if (const RecordedFeedback* status = h.last(FeedbackManifest)) {
            EXPECT_EQ(status->value.objectForKey("manifestChanged"), Value(true));
            EXPECT_EQ(status->value.objectForKey("attributeChanged"), Value(test.attributeChanged));
            EXPECT_NE(h.stored().objectForKey("manifest"), before);
        } else {
            EXPECT_EQ(h.stored().objectForKey("manifest"), before);
        }
    }
    // One account now goes through several events in a row, to check the values behind the codes.
    // The image change leaves the away state at "0".
    NestAccount h;
    h.event(nestEvent("first.txt"));
    h.event(nestEvent("image-changed.txt"));
    EXPECT_EQ(h.last(FeedbackCameraChanged)->value.objectForKey("url"), Value("https://img/2.gif"));
    EXPECT_EQ(h.last(FeedbackAwayMode)->value, Value("0"));
    h.event(nestEvent("away.txt"));
    EXPECT_EQ(h.last(FeedbackAwayMode)->value, Value("1"));
    // The away state is reported twice, once as its own feedback and once as a field of the
    // thermostat's record, and both must follow the same event.
    EXPECT_EQ(h.last(FeedbackThermostat)->value.objectForKey("away"), Value(true));
}

// The event's name is judged before its data: the second text puts the keep-alive name ahead of
// content that fills the tree in other tests, and still nothing is reported or stored. A put
// without a data line is dropped as well.
TEST(NestFeedback, KeepAlivesAndTextWithoutDataAreIgnored) {
    for (const std::string& text : {std::string("event: keep-alive\ndata: null\n\n"), std::string("event: keep-alive\ndata: ") + nestEvent("first.txt"),
                                   std::string("event: put\n\n")}) {
        NestAccount h;
        h.event(text);
        EXPECT_TRUE(h.delegate.feedback.empty());
        EXPECT_TRUE(h.stored().objectForKey("manifest").isNil());
    }
}

TEST(NestFeedback, UnreadableEventsAndWrongKinds) {
    NestAccount h;
    h.event("event: put\ndata: {\"data\": [1,\n\n");
    // No stored tree yet: the record still goes to the activity controller, with an empty status.
    ASSERT_EQ(h.codes(), (std::vector<std::int32_t>{7006}));
    EXPECT_EQ(h.delegate.feedback[0].value, Value(Dictionary::make({{"manifestChanged", false}, {"attributeChanged", false}})));
    EXPECT_TRUE(h.stored().objectForKey("manifest").isNil());

    h.event(nestEvent("first.txt"));
    // With a tree in store an unreadable event gives no feedback at all. The empty status above is
    // sent only because that account had no tree yet.
    h.event("event: put\ndata: not json\n\n");
    EXPECT_TRUE(h.delegate.feedback.empty());

    LogCapture log;
    // Two fields have the wrong kind: the name is a number and the temperature a string. Each is
    // left out by itself, so the thermostat is still reported with its ID and its mode.
    h.event(R"(event: put
data: {"data":{"devices":{"thermostats":{"T-1":{"temperature_scale":"C","name":7,"hvac_mode":"heat","ambient_temperature_c":"hot"}}}}}

)");
    // Only the first report matters here. Others may follow it, so the count is a lower bound, and
    // the assertion protects the access to element 0.
    ASSERT_GE(h.delegate.feedback.size(), 1u);
    EXPECT_EQ(h.delegate.feedback[0].value, Value(Dictionary::make({{"thermoID", "T-1"}, {"hvacMode", "heat"}})));
    EXPECT_TRUE(log.contains("Nest reply: ignoring \"ambient_temperature_c\" of the wrong kind"));
}

TEST(NestFeedback, RevocationOfTheAccountsOwnTokenForgetsTheAccount) {
    NestAccount h;
    // The token has to be stored before the events, because a revocation counts only when its data
    // equals the account's own token.
    TovrinGranule::updateAccessToken(Value("c.nest-token-1"), Value("r-1"), "CLOUD-1");
    h.event(nestEvent("first.txt"));
    // Another token: an ordinary event, whose payload is no JSON.
    h.event("event: auth_revoked\ndata: c.other-token\n\n");
    EXPECT_TRUE(h.delegate.feedback.empty());
    EXPECT_FALSE(h.stored().objectForKey("manifest").isNil());

    // The data line ends in a carriage return before the newline. It must not become part of the
    // token, or the comparison would fail and the account would stay.
    h.event("event: auth_revoked\ndata: c.nest-token-1\r\n\n");
    ASSERT_EQ(h.codes(), (std::vector<std::int32_t>{7006}));
    // Forgetting the tree counts as a manifest change but not as an attribute change, and the
    // status carries no manifest.
    EXPECT_EQ(h.delegate.feedback[0].value, Value(Dictionary::make({{"manifestChanged", true}, {"attributeChanged", false}})));
    EXPECT_TRUE(h.stored().objectForKey("manifest").isNil());
    EXPECT_TRUE(h.stored().objectForKey("mcams").isNil());
    // The access token goes together with the tree and the camera list, so no later request can
    // use a revoked token.
    EXPECT_TRUE(TovrinConfiguration::shared().accessTokenForDevice(Value(h.device)).isNil());
    EXPECT_TRUE(h.activity->updatedDevices.back().objectForKey("manifest").isNil());

    // The next event is again the first one.
    h.event(nestEvent("first.txt"));
    // With the tree gone there is nothing to compare with, so the same event that was silent as a
    // repeat ends with a 7006 again.
    EXPECT_EQ(h.codes().back(), 7006);
}

// The stored tree alone must be enough to repeat the state reports without a new event from the
// cloud. The replay gives the first four summaries and not the fifth, because it stores nothing
// and so has no change to report.
TEST(NestFeedback, StoredTreeReplaysTheThermostats) {
    NestAccount h;
    h.event(nestEvent("first.txt"));
    const std::vector<std::string> first = h.delegate.summaries();
    h.resetParser();
    NestFeedback::parseNestDict(*h.parser, h.stored().objectForKey("manifest"), Value(h.device));
    EXPECT_EQ(h.delegate.summaries(), std::vector<std::string>(first.begin(), first.begin() + 4));
}

// A real event stream: the stream request of the account goes to a fake Nest cloud, whose events
// arrive one block at a time while the stream stays open.
TEST(NestFeedback, EventStreamFromTheCloud) {
    std::string whyNot;
    // The four blocks arrive in this order: a keep-alive, the full tree, a new event image and the
    // revocation. The revocation has to be last, since the loss of the token is what ends the wait
    // below.
    const std::string script = R"({"GET /": [{"auth": "Bearer c.stream-token", "events": [)" + jsonQuoted("event: keep-alive\ndata: null\n\n") + "," +
                               jsonQuoted(nestEvent("first.txt")) + "," + jsonQuoted(nestEvent("image-changed.txt")) + "," +
                               jsonQuoted("event: auth_revoked\ndata: c.stream-token\n\n") + "]}]}";
    auto cloud = FakeCloudService::start(script, &whyNot);
    // If the fake cloud cannot be started the test is skipped with the reason, not failed.
    if (!cloud) GTEST_SKIP() << whyNot;
    const Dictionary codes = Dictionary::make({{".STREAM", "GET /\nAccept: text/event-stream\nConnection: keep-alive\nAuthorization: Bearer $ATOKEN$"}});
    CloudAccountRig rig(*cloud, kCodeSetNest, 12, codes);
    // The token must be stored before the command is sent, because $ATOKEN$ in the code set is
    // filled from it. The request checked at the end shows the result.
    TovrinGranule::updateAccessToken(Value("c.stream-token"), Value(), "CLOUD-1");
    const Dictionary& device = rig.device;
    rig.controller->sendCommand(".STREAM", device, std::nullopt);
    // The run loop turns until the revocation has removed the token, with 10 as the time limit. On
    // a timeout the number of requests tells whether the stream was opened at all.
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return TovrinConfiguration::shared().accessTokenForDevice(Value(device)).isNil(); }, 10))
        << cloud->requests().size();
    std::vector<std::int32_t> codesSeen;
    for (const RecordedFeedback& f : rig.delegate.feedback) codesSeen.push_back(f.code);
    // The keep-alive adds nothing, first.txt gives five codes, the image change gives four state
    // reports and 4000, and the final 7006 comes from the revocation.
    EXPECT_EQ(codesSeen, (std::vector<std::int32_t>{56, 7005, 7010, 7011, 7006, 56, 7005, 7010, 7011, 4000, 7006}));
    EXPECT_TRUE(TovrinConfiguration::shared().deviceByUUID("CLOUD-1").objectForKey("manifest").isNil());
    // A single request for all the events shows that they came over one open stream and not by
    // asking again.
    EXPECT_EQ(cloud->requests(), (std::vector<std::string>{"GET / auth=Bearer c.stream-token"}));
}
