// LG UDAP replies through the dispatcher: status, the running application, the application list,
// the 3D state and the authorisation failure.
#include <gtest/gtest.h>

#include "ReceiverFamilyHarness.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "protocols/LGUDAPFeedback.h"
#include "support/ConfigurationFixtures.h"
#include "HTTPFamilyFixtures.h"

using Lines = std::vector<std::string>;

namespace {

// The same text is the TV's uuid in lgTV() and the key of its records in storeFeedbacks(), so both
// must stay equal or the stored records belong to no device under test.
constexpr const char* kUUID = "LG-TV-1";

Dictionary lgTV() {
    // Address and port reappear in the icon URLs expected further down, so changing either here
    // means changing those strings too.
    return Dictionary::make({{"uuid", kUUID}, {"type", 23}, {"method", "http"}, {"brand", "LG"}, {"address", "127.0.0.1"},
                             {"port", 8080}, {"codesetuuid", kCodeSetLGTV}});
}

// Stored records live in the shared configuration, not in the harness. A test that needs them
// calls storeFeedbacks() before it delivers a reply, and TearDown() empties the configuration
// again.
class LGUDAP : public ::testing::Test {
protected:
    // The TV's stored feedback records, as the configuration keeps them between replies.
    void storeFeedbacks(const Array& records) {
        // Each call installs a whole configuration, so a loop over cases can call it again and get
        // the new records in place of the old ones. The list sits in a dictionary keyed by device
        // uuid.
        installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}})}),
                                {{"deviceFeedbacks", MutableDictionary::make({{kUUID, Value(records)}})}});
    }
    // The configuration is a shared object that outlives the fixture; without this, records of one
    // test would still be there for the next.
    void TearDown() override { TovrinConfiguration::shared().setCurrentTovrinData(Value()); }
};

}  // namespace

TEST_F(LGUDAP, StatusReportsMuteAndLevelThenAsksForTheStoredApplication) {
    storeFeedbacks(Array::make({Dictionary::make({{"fbt", 502}, {"value", "News"}}), Dictionary::make({{"fbt", 500}, {"value", "1A"}}),
                                Dictionary::make({{"fbt", 500}, {"value", "FF"}})}));
    // The records are in place before the reply arrives, because the follow-up command is built
    // from them and not from the reply.
    ReceiverFamilyHarness h(lgTV());
    h.deliver(httpFamilyFixture("lg-status.xml"), ".STATUS", Dictionary::make());
    // Code 3 is the mute state and code 4 the level, compared in the order they were reported.
    EXPECT_EQ(h.delegate.summaries(), (Lines{"3=1@0", "4=12@0"}));
    // The first record of code 500 decides, read as hexadecimal.
    EXPECT_EQ(h.sentCommands(), (Lines{".APP STATUS param=26"}));
}

// No case has a "<mute>" tag, and each has a different reason for having no application to ask
// about. "1G" must be refused as a whole and not read as 1 up to the bad digit, and the number 26
// is refused although the text "1A" would give the same value.
TEST_F(LGUDAP, StatusWithoutMuteOrUsableApplication) {
    struct Case {
        const char* name;
        Array records;
    };
    const Case cases[] = {
        {"no records", Array::make()},
        {"not hexadecimal", Array::make({Dictionary::make({{"fbt", 500}, {"value", "1G"}})})},
        {"a number, not text", Array::make({Dictionary::make({{"fbt", 500}, {"value", 26}})})},
        {"empty", Array::make({Dictionary::make({{"fbt", 500}, {"value", ""}})})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Records and harness are both renewed for each case, so the empty checks cannot be met or
        // spoilt by what an earlier case left behind.
        storeFeedbacks(c.records);
        ReceiverFamilyHarness h(lgTV());
        h.deliver("<envelope><level>30</level></envelope>", ".STATUS", Dictionary::make());
        // Without "<mute>" the level is not read either.
        EXPECT_TRUE(h.delegate.feedback.empty());
        EXPECT_TRUE(h.sentCommands().empty());
    }
}

// The reply names no application; its "UNKNOWN" merely contains the "UN" that marks one as
// running. Name and id come from the stored records, and here the last record of a code wins,
// whereas the .STATUS reply takes the first record of code 500.
TEST_F(LGUDAP, RunningApplicationBecomesTheNowPlayingEntry) {
    storeFeedbacks(Array::make({Dictionary::make({{"fbt", 502}, {"value", "Old"}}), Dictionary::make({{"fbt", 500}, {"value", "112ae"}}),
                                Dictionary::make({{"fbt", 502}, {"value", "Movies & Shows"}})}));
    ReceiverFamilyHarness h(lgTV());
    h.deliver("<envelope><data><cpType>UNKNOWN</cpType></data></envelope>", ".APP STATUS", Dictionary::make());
    // The feedback carries no value of its own. It announces that the activity's tunerArray has
    // changed, which is why the array is checked separately.
    EXPECT_EQ(h.delegate.summaries(), (Lines{"3112=(null)"}));
    // The last records of 502 and 500 win; the URL has its "//" and escapes the name.
    EXPECT_EQ(h.activity->tunerArray(),
              Value(Array::make({Dictionary::make(
                  {{"show", "Movies & Shows"},
                   {"jacketurl", "http://127.0.0.1:8080/udap/api/data?target=appicon_get&auid=112ae&appname=Movies%20%26%20Shows"}})})));
}

TEST_F(LGUDAP, ApplicationStatusCases) {
    struct Case {
        const char* name;
        const char* reply;
        bool mainDevice;
        Array records;
        Value tunerArray;  // nil: left alone, no update
    };
    // Clearing leaves one entry with empty texts, not an empty or nil array, so it still counts as
    // an update and is announced.
    const Value cleared(Array::make({Dictionary::make({{"show", ""}, {"jacketurl", ""}})}));
    const Array both = Array::make({Dictionary::make({{"fbt", 502}, {"value", "Show"}}), Dictionary::make({{"fbt", 500}, {"value", "7"}})});
    const Case cases[] = {
        {"no UN clears the entry", "<envelope><data/></envelope>", true, both, cleared},
        {"UN at the very start counts as none", "UN<envelope/>", true, both, cleared},
        {"no show stored", "<cp>UN</cp>", true, Array::make({Dictionary::make({{"fbt", 500}, {"value", "7"}})}), Value()},
        {"another device", "<cp>UN</cp>", false, both, Value()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storeFeedbacks(c.records);
        ReceiverFamilyHarness h(lgTV());
        // The reply still comes from the TV, but the activity now holds a device with another
        // uuid, so its entry must stay untouched.
        if (!c.mainDevice) h.activity->setDevice(Value(Dictionary::make({{"uuid", "OTHER"}})));
        h.deliver(c.reply, ".APP STATUS", Dictionary::make());
        EXPECT_EQ(h.activity->tunerArray(), c.tunerArray);
        // A nil expectation stands for two things: the array was not written, and no feedback was
        // sent. Any other expectation needs exactly one feedback.
        EXPECT_EQ(h.delegate.feedback.size(), c.tunerArray ? 1u : 0u);
    }
}

// Every entry must be built from its own part of the list. Name and "cpid" missing in the second
// entry come out as empty texts, and the entry itself is kept.
TEST_F(LGUDAP, ApplicationListKeepsEachNameWithItsApplication) {
    ReceiverFamilyHarness h(lgTV());
    const Dictionary params = Dictionary::make({{"param", "x"}});
    h.deliver(httpFamilyFixture("lg-applist.xml"), ".CHANNELS STATUS", params);
    // Fatal on purpose, since the next lines index the first feedback.
    ASSERT_EQ(h.delegate.feedback.size(), 1u);
    EXPECT_EQ(h.delegate.feedback[0].code, FeedbackBrowserPlaylists);
    const Value items = h.delegate.feedback[0].value;
    ASSERT_EQ(items.count(), 2u);
    // The title keeps its entity undecoded, and the URL is made from that raw text: spaces become
    // "%20" and the ampersand "%26", while "amp;" passes through, giving "%26amp;". The id keeps
    // its leading zeros.
    EXPECT_EQ(items.objectAtIndex(0),
              Value(Dictionary::make({{"auid", "00000000000112ae"}, {"title", "Movies &amp; Shows"}, {"cpid", "netflix"},
                                      {"imageURL", "http://127.0.0.1:8080/udap/api/data?target=appicon_get&auid=00000000000112ae"
                                                   "&appname=Movies%20%26amp;%20Shows"},
                                      {"chname", "Movies &amp; Shows"}, {"tap", "play"}})));
    // The second has no name of its own: it does not borrow one from further on.
    EXPECT_EQ(items.objectAtIndex(1).objectForKey("title"), Value(""));
    EXPECT_EQ(items.objectAtIndex(1).objectForKey("cpid"), Value(""));

    // Feedback piles up in the delegate from one delivery to the next, so the first list has to be
    // gone before the empty check below can mean anything.
    h.resetParser();
    h.deliver("<envelope><dataList/></envelope>", ".CHANNELS STATUS", params);
    EXPECT_TRUE(h.delegate.feedback.empty());
}

// The comparison is case-sensitive: "TRUE" is reported as off, not passed over. Nothing is
// reported when the tag is missing, so an unrelated reply cannot switch the state off.
TEST_F(LGUDAP, ThreeDimensionalState) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"<is3D>true</is3D>", {"50=1@0"}},
        {"<is3D>false</is3D>", {"50=0@0"}},
        {"<is3D>TRUE</is3D>", {"50=0@0"}},
        {"<envelope/>", {}},
    };
    for (const auto& [reply, expected] : cases) {
        SCOPED_TRACE(reply);
        ReceiverFamilyHarness h(lgTV());
        h.deliver(reply, ".3D STATUS", Dictionary::make());
        EXPECT_EQ(h.delegate.summaries(), expected);
    }
}

TEST_F(LGUDAP, RefusedRequestFailsTheCommandAndNothingElse) {
    storeFeedbacks(Array::make({Dictionary::make({{"fbt", 500}, {"value", "1A"}})}));
    ReceiverFamilyHarness h(lgTV());
    // Mute tag and stored "1A" are there as bait: without the error this reply would report mute
    // and send the application query, as in the first test. The error must be handled before
    // either.
    h.deliver("<envelope><ROAPError>401</ROAPError><mute>true</mute></envelope>", ".STATUS", Dictionary::make({{"param", "1"}}));
    EXPECT_TRUE(h.delegate.feedback.empty());
    EXPECT_TRUE(h.sentCommands().empty());
    ASSERT_EQ(h.delegate.statuses.size(), 1u);
    // The failure carries the number from the reply as its value and the command that was refused,
    // so the receiver of the status can tell which request failed.
    EXPECT_EQ(h.delegate.statuses[0].status, 2);
    EXPECT_EQ(h.delegate.statuses[0].value.asInteger(), 401);
    EXPECT_EQ(h.delegate.statuses[0].lastCommand.objectForKey("name"), Value(".STATUS"));
}

// The command that was sent decides which tags are looked for. Both tags here are ones that
// .STATUS and .3D STATUS would report.
TEST_F(LGUDAP, OtherCommandsReportNothing) {
    ReceiverFamilyHarness h(lgTV());
    h.deliver("<mute>true</mute><is3D>true</is3D>", ".VOLUME SET", Dictionary::make());
    EXPECT_TRUE(h.delegate.feedback.empty());
}
