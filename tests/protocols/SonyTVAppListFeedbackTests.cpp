// Sony TV application lists through the dispatcher.
#include <gtest/gtest.h>

#include "ReceiverFamilyHarness.h"
#include "config/KnownCodeSets.h"
#include "protocols/SonyTVAppListFeedback.h"
#include "HTTPFamilyFixtures.h"

namespace {

// Application lists are delivered for two devices with different types and code sets, and both
// must give the same single feedback, an array with one dictionary per app. This helper reduces
// such an array to its names so that the order can be compared in one line. An item without a name
// shows as a dash, and a value that is not an array gives an empty list.
std::vector<std::string> names(const Value& items) {
    std::vector<std::string> out;
    for (const Value& item : items.asArray().value_or(Array::make())) out.push_back(item.objectForKey("name").asString().value_or("-"));
    return out;
}

}  // namespace

TEST(SonyTVAppListFeedback, FeaturedAppsSortedThenTheOthersInReplyOrder) {
    const Dictionary params = Dictionary::make({{"param", "apps"}});
    for (const Dictionary& device : {Dictionary::make({{"uuid", "TV-A"}, {"type", 1}, {"method", "http"}, {"codesetuuid", kCodeSetSonyBluRayGuide}}),
                                    Dictionary::make({{"uuid", "TV-B"}, {"type", 23}, {"method", "http"}, {"codesetuuid", kCodeSetSonyTV}})}) {
        SCOPED_TRACE(device.stringForKey("uuid").value_or(""));
        ReceiverFamilyHarness h(device);
        h.deliver(httpFamilyFixture("sony-applist.xml"), ".CHANNELS STATUS", params);
        ASSERT_EQ(h.delegate.feedback.size(), 1u);
        const RecordedFeedback& list = h.delegate.feedback[0];
        EXPECT_EQ(list.code, FeedbackBrowserPlaylists);
        // The command is not among the parameters passed to deliver; it is added on the way to the
        // delegate.
        EXPECT_EQ(list.params.objectForKey("command"), Value(".CHANNELS STATUS"));
        // The unclosed last app ends the list.
        EXPECT_EQ(names(list.value), (std::vector<std::string>{"Netflix", "YouTube", "Weather &amp; News", "Games"}));
        // The icon address is stored under two keys, icon_url and imageURL, and the name under
        // name and chname.
        EXPECT_EQ(list.value.objectAtIndex(1), Value(Dictionary::make({{"id", "com.example.youtube"}, {"action", "launch"},
                                                                       {"icon_url", "http://127.0.0.1/y.png"}, {"imageURL", "http://127.0.0.1/y.png"},
                                                                       {"name", "YouTube"}, {"chname", "YouTube"}, {"tap", "play"}})));
        // Here the two names differ: name keeps the reply's escaped text, Weather &amp; News,
        // while chname is decoded.
        EXPECT_EQ(list.value.objectAtIndex(2).objectForKey("chname"), Value("Weather & News"));
        // A block without an element lacks its key.
        EXPECT_EQ(list.value.objectAtIndex(3), Value(Dictionary::make({{"id", "com.example.games"}, {"name", "Games"}, {"chname", "Games"}, {"tap", "play"}})));
    }
}

// With no complete app there is no feedback at all, not an empty list. The second reply has a name
// but no closing app tag; the third is a complete app, delivered under a command that does not ask
// for the list.
TEST(SonyTVAppListFeedback, EmptyListsAndOtherCommandsReportNothing) {
    const std::pair<const char*, const char*> cases[] = {
        {"<appList></appList>", ".CHANNELS STATUS"},
        {"<app><name>Open</name>", ".CHANNELS STATUS"},
        {"<app><name>Netflix</name></app>", ".STATUS"},
    };
    for (const auto& [reply, command] : cases) {
        SCOPED_TRACE(reply);
        ReceiverFamilyHarness h(Dictionary::make({{"type", 1}, {"method", "http"}, {"codesetuuid", kCodeSetSonyBluRayGuide}}));
        h.deliver(reply, command, Dictionary::make());
        EXPECT_TRUE(h.delegate.feedback.empty());
    }
}
