// The Sonos family: menus, pages of rows, search, navigation, commands and the play state, and the
// Pandora station lists.
#include <gtest/gtest.h>

#include "config/KnownCodeSets.h"
#include "feedback/FeedbackCodes.h"
#include "guide/GuideCodeSets.h"
#include "guide/SonosGuide.h"
#include "GuideTestSupport.h"

namespace {

// Feeds menu choices, searches and feedback pages into a guide set up for one Sonos player, then
// reads the result from the test view, the guide's playlist values and the host's alerts. A choice
// changes the playlist values, chiefly display, cat and id, and these decide how a later feedback
// page is taken. Pages therefore have to come after the choice that opens their screen. The
// sorting test needs no fixture, and the play state test sets the tuner record directly instead of
// navigating.
Value sonosRecord(std::initializer_list<std::pair<std::string_view, Value>> fields) { return Value(Dictionary::make(fields)); }

// Each test starts without an open screen, so the menu tests first select index -2. The display
// value identifies the screen in these tests: 4 is the top menu, 3 the queue, 11 a library
// category, 12 the Pandora stations and 13 a station search.
class SonosGuideTest : public GuideStateTest {
protected:
    // The base set-up runs first because the activity is filled in on top of it. The address and
    // serial matter later: the address becomes the host of relative cover art, and the serial
    // appears in the queue and stream URIs.
    void SetUp() override {
        GuideStateTest::SetUp();
        activity.sonos = true;
        activity.primary = Value(Dictionary::make({{"uuid", "SONOS-1"}, {"codesetuuid", kCodeSetSonos}, {"address", "10.0.0.5"},
                                                   {"serial", "RINCON_1"}, {"model", "PLAYBAR"}}));
    }
    // Delivers one page as the primary device's feedback. The total counts the whole list, not
    // this page, so a two-item page with total 3 leaves one item to load.
    void page(const Array& items, std::uint64_t total) {
        guide.incFeedback(Value(Dictionary::make({{"items", items}, {"total", total}})), FeedbackBrowserSonosPage, activity.primary);
    }
    // A row picks an entry. A nil row with index -2 opens the top menu, and with -1 goes back one
    // level.
    bool select(const Value& row, std::int64_t index) { return guide.guideViewControllerSelectedPlaylist(view.get(), row, index); }
    // Finds the first row on show with this title. A missing title gives a nil value, which select
    // would pass on without failing here, so the checks after it must catch a wrong menu.
    Value rowNamed(const std::string& name) const {
        for (const Value& row : view->favoritesObj())
            if (row.objectForKey("chname") == Value(name)) return row;
        return Value();
    }
};

}  // namespace

// Scores arrive as text, as a number, not at all, or as text that is no number, so one call covers
// each form.
TEST(SonosGuideRows, PandoraResultsSortByScoreAsANumber) {
    const Array sorted = SonosGuide::sonosSortedByScore(Array::make({sonosRecord({{"dc:title", "a"}, {"score", "95"}}),
                                                                     sonosRecord({{"dc:title", "b"}, {"score", "100"}}),
                                                                     sonosRecord({{"dc:title", "c"}}),
                                                                     sonosRecord({{"dc:title", "d"}, {"score", 9}}),
                                                                     sonosRecord({{"dc:title", "e"}, {"score", "n/a"}})}));
    std::vector<std::string> titles;
    for (const Value& record : sorted) titles.push_back(*record.objectForKey("dc:title").asString());
    // By number the order is 100, 95, 9; compared as text, 95 would come before 100. The records
    // without a usable score, c and e, go last in the order they arrived.
    EXPECT_EQ(titles, (std::vector<std::string>{"b", "a", "d", "c", "e"}));
}

TEST_F(SonosGuideTest, TheTopMenuAndItsRows) {
    EXPECT_FALSE(select(Value(), -2));
    EXPECT_EQ(view->titles(), (std::vector<std::string>{"Sonos Favorites", "Sonos Queue", "Music Library", "Sonos Playlists", "Line-In", "Radio", "TV"}));
    EXPECT_EQ(view->getPlaylistTitle(), "Sonos");
    EXPECT_EQ(guide.playlistObject("display"), Value(4));
    // The category already has a value before the library is opened.
    EXPECT_EQ(guide.playlistObject("cat"), Value("A:ALBUMARTIST"));

    // Music Library (no id, position 2) opens the library menu; a category sets the search.
    EXPECT_FALSE(select(rowNamed("Music Library"), 2));
    EXPECT_EQ(view->getPlaylistTitle(), "Music Library");
    EXPECT_EQ(view->favoritesCount(), 7u);
    EXPECT_FALSE(select(rowNamed("Albums"), 1));
    EXPECT_EQ(guide.playlistObject("cat"), Value("A:ALBUM"));
    EXPECT_EQ(guide.playlistObject("id"), Value("A:ALBUM"));
    EXPECT_EQ(guide.playlistObject("display"), Value(11));
    // Choosing a category empties the list at once; its rows come only with a feedback page.
    EXPECT_EQ(view->favoritesCount(), 0u);

    // A search browses the category with the text and remembers where to go back to.
    guide.guideViewControllerSearch(view.get(), "abba");
    // The search text is appended to the category id, so A:ALBUM and abba give A:ALBUM:abba.
    EXPECT_EQ(guide.playlistObject("id"), Value("A:ALBUM:abba"));
    EXPECT_EQ(view->getPlaylistTitle(), "Search: abba");
    // Going back from a search restores the category's title and its id without the text; the
    // second step back reaches the library menu.
    select(Value(), -1);
    EXPECT_EQ(view->getPlaylistTitle(), "Albums");
    EXPECT_EQ(guide.playlistObject("id"), Value("A:ALBUM"));
    select(Value(), -1);
    EXPECT_EQ(view->getPlaylistTitle(), "Music Library");
}

TEST_F(SonosGuideTest, PagesNumberItemsAcrossPagesAndEndThePaging) {
    select(Value(), -2);
    select(rowNamed("Sonos Queue"), 1);
    EXPECT_EQ(guide.playlistObject("display"), Value(3));
    EXPECT_EQ(view->extraCommand(), std::optional<std::string>("clearqueue"));
    page(Array::make({sonosRecord({{"item", true}, {"id", "Q:0/1"}, {"parentID", "Q:0"}, {"dc:title", "One%20Song"}, {"res", "x-file:1"},
                                   {"upnp:albumArtURI", "/getaa?u=1"}}),
                      sonosRecord({{"item", true}, {"id", "Q:0/2"}, {"parentID", "Q:0"}, {"dc:title", "Two"}})}),
         3);
    // Two of three items are loaded. Index 2 gives 2 + 1 = 3, which is the total, so no page is
    // asked for; index 1 gives 2, which is below it.
    EXPECT_FALSE(guide.guideViewControllerLoadNextPage(view.get(), 2)) << "index 2 + 1 reaches the total";
    EXPECT_TRUE(guide.guideViewControllerLoadNextPage(view.get(), 1));
    EXPECT_FALSE(guide.guideViewControllerLoadNextPage(view.get(), 1)) << "one page at a time";
    // The second page completes the total of 3. Its arrival ends the pending load, and its row is
    // added after the first two instead of replacing them.
    page(Array::make({sonosRecord({{"container", true}, {"id", "A:1"}, {"parentID", "A:X"}, {"dc:title", "Box"}, {"res", "x:1"},
                                   {"upnp:albumArtURI", "http://art/x.jpg"}})}),
         3);
    EXPECT_FALSE(guide.loadingNextPage());
    EXPECT_EQ(view->count("loadComplete"), 1u);
    const Array rows = view->favoritesObj();
    ASSERT_EQ(rows.count(), 3u);
    // The title arrived percent-encoded as One%20Song and is decoded for the row.
    EXPECT_EQ(rows.objectAtIndex(0).objectForKey("chname"), Value("One Song"));
    EXPECT_EQ(rows.objectAtIndex(0).objectForKey("channel"), Value("1."));
    // A relative art path gets the primary device's address and port 1400 in front; the absolute
    // one in the third row stays as it came.
    EXPECT_EQ(rows.objectAtIndex(0).objectForKey("imageURL"), Value("http://10.0.0.5:1400/getaa?u=1"));
    EXPECT_EQ(rows.objectAtIndex(0).objectForKey("tap"), Value("play"));
    EXPECT_TRUE(rows.objectAtIndex(0).objectForKey("extraAccessory").isNil()) << "queue rows get no extra accessory";
    // This item has no res, so the row offers no tap action.
    EXPECT_TRUE(rows.objectAtIndex(1).objectForKey("tap").isNil());
    EXPECT_EQ(rows.objectAtIndex(2).objectForKey("imageURL"), Value("http://art/x.jpg"));
    // A container opens instead of playing, even though it has a res like the first item.
    EXPECT_EQ(rows.objectAtIndex(2).objectForKey("tap"), Value("open"));
    EXPECT_EQ(rows.objectAtIndex(2).objectForKey("extraAccessory"), Value(2));
    EXPECT_TRUE(view->largeMedia());
}

TEST_F(SonosGuideTest, PandoraAndRadioNeedTheirDevices) {
    select(Value(), -2);
    // True comes back here, where the device needed for the screen is absent, and each refused
    // choice adds one alert.
    EXPECT_TRUE(select(sonosRecord({{"id", "P"}, {"chname", "Pandora"}}), 7));
    EXPECT_TRUE(select(rowNamed("Radio"), 5));
    ASSERT_EQ(host.alerts.size(), 2u);
    EXPECT_TRUE(host.alerts[0].starts_with("Sonos – Pandora: ")) << host.alerts[0];
    EXPECT_TRUE(host.alerts[1].starts_with("Sonos – Radio: ")) << host.alerts[1];

    // With a device of the Pandora code set among the others, the same choice now opens the
    // station screen.
    activity.otherDevices = Array::make({Value(Dictionary::make({{"uuid", "PANDORA-1"}, {"codesetuuid", kCodeSetSonosPandora},
                                                                 {"auth1", "user"}, {"auth2", "secret"}}))});
    EXPECT_FALSE(select(sonosRecord({{"id", "P"}, {"chname", "Pandora"}}), 7));
    EXPECT_EQ(guide.playlistObject("display"), Value(12));
    EXPECT_EQ(view->getPlaylistTitle(), "Pandora Stations");
    // Stations arrive for 12, search results for 13 only.
    guide.incFeedback(Value(Dictionary::make({{"items", Array::make({sonosRecord({{"dc:title", "Jazz"}, {"id", "s1"}})})}, {"total", 1}, {"itemType", 0}})),
                      FeedbackBrowserSonosPage, activity.primary);
    // The page had itemType 0, which the station screen ignores, so its list stays empty. The same
    // item with itemType 1 is shown next.
    EXPECT_EQ(view->favoritesCount(), 0u);
    guide.incFeedback(Value(Dictionary::make({{"items", Array::make({sonosRecord({{"dc:title", "Jazz"}, {"id", "s1"}})})}, {"total", 1}, {"itemType", 1}})),
                      FeedbackBrowserSonosPage, activity.primary);
    EXPECT_EQ(view->titles(), std::vector<std::string>{"Jazz"});
    guide.guideViewControllerSearch(view.get(), "miles");
    EXPECT_EQ(guide.playlistObject("display"), Value(13));
    EXPECT_EQ(view->getPlaylistTitle(), "Stations: miles");
    guide.incFeedback(Value(Dictionary::make({{"items", Array::make({sonosRecord({{"dc:title", "Low"}, {"score", "95"}}),
                                                                     sonosRecord({{"dc:title", "High"}, {"score", "100"}})})},
                                              {"total", 2}, {"itemType", 0}})),
                      FeedbackBrowserSonosPage, activity.primary);
    // On the search screen itemType 0 is the accepted kind, and the rows are put in score order:
    // 100 before 95.
    EXPECT_EQ(view->titles(), (std::vector<std::string>{"High", "Low"}));
    // The reset takes the guide from the search, 13, back to the stations, 12, and removes the
    // stored match total.
    guide.incFeedback(Value(), FeedbackBrowserPandoraSearchReset, activity.primary);
    EXPECT_EQ(guide.playlistObject("display"), Value(12));
    EXPECT_TRUE(guide.playlistObject("TotalMatches").isNil());
}

TEST_F(SonosGuideTest, PlayStateByTransportURI) {
    struct Case {
        const char* uri;
        Value row;
        std::int64_t expected;
    };
    // Each case pairs the URI being played with a row. Streams match by the id between the colon
    // and the question mark, so s123 matches and s124 does not. A pndrradio URI marks the Pandora
    // row, a queue URI the Q:0 row, and the last two rows carry the URI in res.
    const Case cases[] = {
        {"x-sonosapi-stream:s123?sid=254", sonosRecord({{"id", "s123"}}), 1},
        {"x-sonosapi-stream:s123?sid=254", sonosRecord({{"id", "s124"}}), 0},
        {"pndrradio:77", sonosRecord({{"id", "P"}}), 1},
        {"x-rincon-queue:RINCON_1#0", sonosRecord({{"id", "Q:0"}}), 1},
        {"x-rincon-stream:RINCON_1", sonosRecord({{"id", "AI:1"}, {"res", "x-rincon-stream:RINCON_1"}}), 1},
        {"x-file-cifs://nas/a.mp3", sonosRecord({{"id", "T:1"}, {"res", "x-file-cifs://nas/a.mp3"}}), 1},
    };
    // The expected 1 is this play state handed back for a matching row; a row that is not playing
    // gives 0.
    guide.setMediaPlayState(1);
    for (const Case& c : cases) {
        // The record's id is the same file path in all cases, so it must not make the stream,
        // radio or queue rows match or fail.
        activity.tuners = Value(Array::make({sonosRecord({{"AVTransportURI", c.uri}, {"id", "x-file-cifs://nas/a.mp3"}})}));
        EXPECT_EQ(guide.guideViewControllerGetPlayStateForFavorite(view.get(), c.row), c.expected) << c.uri;
    }
    // Without a tuner record nothing can match, so even the first case's row, which matched above,
    // gives 0.
    activity.tuners = Value();
    EXPECT_EQ(guide.guideViewControllerGetPlayStateForFavorite(view.get(), cases[0].row), 0);
}
