// Sony Blu-ray status documents through the dispatcher, and the status-group reader.
#include <gtest/gtest.h>

#include "ReceiverFamilyHarness.h"
#include "config/KnownCodeSets.h"
#include "protocols/SonyBluRayStatusFeedback.h"
#include "HTTPFamilyFixtures.h"

using Lines = std::vector<std::string>;

namespace {

// Status documents are delivered to a disc player and the outcome is read in two places: the
// delegate's recorded feedback and the activity's tuner array, whose single entry holds title and
// running time. The reader sorts status items into groups by the name of their status element, and
// the viewing group supplies both fields. The media display has to be switched on before delivery,
// or the reply is not handled. The last test calls the group reader directly, without a device.
Dictionary player() {
    return Dictionary::make({{"uuid", "BD-1"}, {"type", 1}, {"method", "http"}, {"brand", "Sony"},
                             {"codesetuuid", kCodeSetSonyBluRayExtension}});
}

// The tuner array is compared as a whole, so the expected fields are wrapped as its one and only
// entry.
Value blurayEntry(const Dictionary& fields) { return Value(Array::make({Value(fields)})); }

}  // namespace

TEST(SonyBluRayStatusFeedback, ViewingPartGivesTitleAndRunningTime) {
    ReceiverFamilyHarness h(player());
    h.activity->setShowMediaDisplay(true);
    // The HTTP status line before the declaration is skipped.
    h.deliver(httpFamilyFixture("sony-bd-status.xml"), ".STATUS", Dictionary::make());
    // Tuner updates are filtered out of this comparison and checked separately below, where one
    // must be the last feedback.
    EXPECT_EQ(withoutTunerUpdates(h.delegate.summaries()), (Lines{"502=The Long Feature@0"}));
    EXPECT_EQ(h.delegate.feedback.back().code, FeedbackTunerUpdate);
    // This build keeps no logo images: the entry has no "jacketimage".
    EXPECT_EQ(h.activity->tunerArray(), blurayEntry(Dictionary::make({{"show", "The Long Feature"}, {"episode", "01:23:45"}})));

    // The same status again: the title again, the list unchanged and no update.
    h.resetParser();
    h.deliver(httpFamilyFixture("sony-bd-status.xml"), ".STATUS", Dictionary::make());
    // This comparison is unfiltered, so a second tuner update would show up and fail it.
    EXPECT_EQ(h.delegate.summaries(), (Lines{"502=The Long Feature@0"}));
}

// None of these replies yields a title, so show is a single blank and one feedback with a null
// value goes out. A usable duration still counts on its own: 59 becomes 00:00:59. The values 1h
// and -5 leave the episode key out.
TEST(SonyBluRayStatusFeedback, RepliesWithoutAUsableViewingPart) {
    struct Case {
        const char* name;
        const char* reply;
        Value tunerArray;
    };
    const Value blank = blurayEntry(Dictionary::make({{"show", " "}}));
    const Case cases[] = {
        {"no declaration: an empty document", "<statusList><status name=\"viewing\"><statusItem field=\"title\" value=\"X\"/></status></statusList>", blank},
        {"disc only", R"(<?xml version="1.0" encoding="UTF-8"?><statusList><status name="disc"><statusItem field="type" value="DVD"/></status></statusList>)", blank},
        {"broken document keeps what came first",
         R"(<?xml version="1.0" encoding="UTF-8"?><statusList><status name="viewing"><statusItem field="duration" value="59"/><oops></statusList>)",
         blurayEntry(Dictionary::make({{"show", " "}, {"episode", "00:00:59"}}))},
        {"a duration that is not a number", R"(<?xml version="1.0" encoding="UTF-8"?><status name="viewing"><statusItem field="duration" value="1h"/></status>)",
         blank},
        {"a negative duration", R"(<?xml version="1.0" encoding="UTF-8"?><status name="viewing"><statusItem field="duration" value="-5"/></status>)",
         blank},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverFamilyHarness h(player());
        h.activity->setShowMediaDisplay(true);
        h.deliver(c.reply, ".STATUS", Dictionary::make());
        EXPECT_EQ(h.delegate.summaries(), (Lines{"3112=(null)"}));
        EXPECT_EQ(h.activity->tunerArray(), c.tunerArray);
    }
}

// Each run breaks one condition: first a good document with the media display off, then a reply of
// two spaces with it on. The tuner array stays unset in both, without even the blank entry of the
// test above.
TEST(SonyBluRayStatusFeedback, NotHandledWithoutMediaDisplayOrText) {
    for (const bool showsMedia : {false, true}) {
        ReceiverFamilyHarness h(player());
        h.activity->setShowMediaDisplay(showsMedia);
        h.deliver(showsMedia ? "  " : httpFamilyFixture("sony-bd-status.xml"), ".STATUS", Dictionary::make());
        EXPECT_TRUE(h.delegate.feedback.empty());
        EXPECT_FALSE(h.activity->tunerArray());
    }
}

// The reader itself accepts text without an XML declaration, although the same text delivered
// through the dispatcher counts as an empty document. An item without a value attribute adds
// nothing, so disc holds just its type.
TEST(SonyBluRayStatusFeedback, StatusGroups) {
    const Dictionary groups = SonyBluRayStatusFeedback::statusGroups(
        R"(<s><status name="viewing"><statusItem field="source" value="BD"/><statusItem field="title" value="T"/></status>)"
        R"(<status name="disc"><statusItem field="type" value="BD"/><statusItem field="novalue"/></status>)"
        R"(<status name="viewing"><statusItem field="extra" value="to viewing"/></status>)"
        R"(<status><statusItem field="lost" value="1"/></status></s>)");
    // A repeated name adds to its own group, not to the one open before it; an unnamed group keeps nothing.
    EXPECT_EQ(Value(groups), Value(Dictionary::make({{"viewing", Dictionary::make({{"source", "BD"}, {"title", "T"}, {"extra", "to viewing"}})},
                                                     {"disc", Dictionary::make({{"type", "BD"}})}})));
    // Empty text gives an empty dictionary, so a caller can look up a group without a check of its
    // own.
    EXPECT_EQ(SonyBluRayStatusFeedback::statusGroups("").count(), 0u);
    // Entity declarations are refused before anything is expanded.
    EXPECT_EQ(SonyBluRayStatusFeedback::statusGroups(R"(<!DOCTYPE s [<!ENTITY a "aaaa">]><s><status name="x"/></s>)").count(), 0u);
}
