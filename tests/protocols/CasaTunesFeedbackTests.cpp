// CasaTunes JSON replies through the dispatcher, by the command that asked.
#include <gtest/gtest.h>

#include "ReceiverFamilyHarness.h"
#include "support/LogCapture.h"

namespace {

using Lines = std::vector<std::string>;

// The address must match the one image() writes into its links, as the expected artwork links are
// compared as whole strings.
Dictionary casaTunes() {
    return Dictionary::make({{"uuid", "CASA-1"}, {"type", 13}, {"method", "http"}, {"brand", "CasaTunes"}, {"address", "10.0.0.5"}, {"port", 80}});
}

// Nothing is escaped here, so the caller passes the id already percent-encoded. Now-playing
// artwork is expected with the type JPG, channel artwork with PNG.
std::string image(const char* id, const char* type) {
    return std::string("http://10.0.0.5/casatunes/GetImage.ashx?ID=") + id +
           "&Transform=1&Width=200&Height=200&Reflection=25&MinWidth=0&MinHeight=0&Type=" + type;
}

// The list the guide got; handsets get none as feedback.
Value browseList(const ReceiverFamilyHarness& h) {
    // The expectation is not fatal, so the search below still runs. The first matching guide
    // report wins, and with none the nil Value makes the caller's comparison fail.
    for (const auto& f : h.delegate.feedback) EXPECT_NE(f.code, FeedbackBrowserPlaylists) << "a browse list reached the handsets";
    for (const auto& report : h.activity->guideReports)
        if (report.code == FeedbackBrowserPlaylists) return report.value;
    return Value();
}

}  // namespace

TEST(CasaTunesFeedback, NowPlayingAndProgress) {
    ReceiverFamilyHarness h(casaTunes());
    // Two entries are seeded so that the single expected entry shows the reply replacing the whole
    // list, not merging into it.
    h.activity->setTunerArray(Value(Array::make({Value(Dictionary::make({{"trackName", "Old"}})), Value(Dictionary::make())})));
    h.deliver(R"({"CurrSong":{"Title":"Blue","Artists":"Band","Album":"LP","ArtworkURI":"a1 b&c=d","Duration":240},"CurrProgress":61})",
              ".STATUS", Dictionary::make());
    // Summaries read code=value. The exact comparison also pins the order: progress (61) comes
    // before duration (240), though the reply carries the song first.
    EXPECT_EQ(h.delegate.summaries(), (Lines{"13=61", "38=240", "3112=(null)"}));
    // The space, "&" and "=" in the artwork id must arrive escaped, or they would break up the
    // query: "a1 b&c=d" becomes "a1%20b%26c%3Dd".
    EXPECT_EQ(h.activity->tunerArray(),
              Value(Array::make({Value(Dictionary::make({{"trackName", "Blue"}, {"artist", "Band"}, {"album", "LP"},
                                                          {"jacketurl", image("a1%20b%26c%3Dd", "JPG")}}))})));

    // Unchanged or thin, the entry is stored and reported again; fields of the wrong kind are left out.
    LogCapture log;
    // Without this the summaries of the first reply would still be in the list compared below.
    h.delegate.feedback.clear();
    // Each field has the wrong kind: a number as title, a text as duration, a boolean as progress.
    // So "240" is not converted and true does not count as 1.
    h.deliver(R"({"CurrSong":{"Title":7,"Duration":"240"},"CurrProgress":true})", ".STATUS", Dictionary::make());
    EXPECT_EQ(h.delegate.summaries(), (Lines{"3112=(null)"}));
    // The entry ends up empty: "Blue" from the first reply does not survive a reply without a
    // usable title.
    EXPECT_EQ(h.activity->tunerArray(), Value(Array::make({Value(Dictionary::make())})));
    EXPECT_NE(log.text().find("CasaTunes: Title is not a text"), std::string::npos);
    EXPECT_NE(log.text().find("CasaTunes: CurrProgress is not a number"), std::string::npos);
}

TEST(CasaTunesFeedback, ChannelsEndWithTheBookmarks) {
    ReceiverFamilyHarness h(casaTunes());
    // The numeric ID 12 is expected as the text "12", an item without artwork gets no imageURL,
    // and the text "junk" is skipped without losing the rest.
    h.deliver(R"({"MediaItems":[{"Title":"Radio","ArtworkURI":"r1","ID":12},{"Title":"Library","ID":"L"},"junk"]})", ".CHANNELS STATUS",
              Dictionary::make());
    EXPECT_EQ(browseList(h), Value(Array::make({
                                 Value(Dictionary::make({{"chname", "Radio"}, {"tap", "open"}, {"imageURL", image("r1", "PNG")}, {"ID", "12"}})),
                                 Value(Dictionary::make({{"chname", "Library"}, {"tap", "open"}, {"ID", "L"}})),
                                 Value(Dictionary::make({{"chname", "Bookmarks"}, {"tap", "open"}})),
                             })));

    // An empty list is still a valid answer and yields the Bookmarks entry alone. A new harness is
    // needed because browseList() returns the first report it finds.
    ReceiverFamilyHarness empty(casaTunes());
    empty.deliver(R"({"MediaItems":[]})", ".CHANNELS STATUS", Dictionary::make());
    EXPECT_EQ(browseList(empty), Value(Array::make({Value(Dictionary::make({{"chname", "Bookmarks"}, {"tap", "open"}}))})));

    // A dictionary in place of the array is no list at all, so not even the Bookmarks entry is
    // reported.
    ReceiverFamilyHarness wrong(casaTunes());
    wrong.deliver(R"({"MediaItems":{"Title":"Radio"}})", ".CHANNELS STATUS", Dictionary::make());
    EXPECT_TRUE(wrong.delegate.feedback.empty());
    EXPECT_TRUE(wrong.activity->guideReports.empty());
}

TEST(CasaTunesFeedback, SourceItemsOpenContainersAndPlayTheRest) {
    for (const char* command : {".SOURCE STATUS", ".BOOKMARK STATUS"}) {
        ReceiverFamilyHarness h(casaTunes());
        // A TotalItems of 3 makes "Albums" open; 0 ("Song") or no count ("Clip") means play. The
        // item without a title is dropped, and no Bookmarks entry is added here.
        h.deliver(R"({"MediaItems":[{"Title":"Albums","TotalItems":3,"ID":"A"},{"ID":"untitled"},{"Title":"Song","TotalItems":0,"ID":"S"},)"
                  R"({"Title":"Clip","ID":"C"}]})",
                  command, Dictionary::make());
        EXPECT_EQ(browseList(h), Value(Array::make({
                                     Value(Dictionary::make({{"chname", "Albums"}, {"tap", "open"}, {"ID", "A"}})),
                                     Value(Dictionary::make({{"chname", "Song"}, {"tap", "play"}, {"ID", "S"}})),
                                     Value(Dictionary::make({{"chname", "Clip"}, {"tap", "play"}, {"ID", "C"}})),
                                 })))
            << command;

        // When no item is left nothing is reported, unlike the channel list, where an empty array
        // still gives Bookmarks.
        ReceiverFamilyHarness none(casaTunes());
        none.deliver(R"({"MediaItems":[{"ID":"untitled"}]})", command, Dictionary::make());
        EXPECT_TRUE(none.delegate.feedback.empty()) << command;
        EXPECT_TRUE(none.activity->guideReports.empty()) << command;
    }
}

TEST(CasaTunesFeedback, MuteAndVolume) {
    // Expected entries read code=value@zone, so "3=1@0" is mute on in zone 0. Mute takes a boolean
    // or the texts "True" and "False" but not the number 1; volume takes 35 or "35" but not
    // "loud". A reply that is no JSON object gives nothing, nor does a Result under the power
    // command.
    const std::vector<std::tuple<const char*, const char*, Lines>> cases = {
        {".MUTE STATUS", R"({"Result":"True"})", {"3=1@0"}},
        {".MUTE STATUS", R"({"Result":"False"})", {"3=0@0"}},
        {".MUTE STATUS", R"({"Result":true})", {"3=1@0"}},
        {".MUTE STATUS", R"({})", {}},
        {".MUTE STATUS", R"({"Result":1})", {}},
        {".VOLUME STATUS", R"({"Result":35})", {"4=35@0"}},
        {".VOLUME STATUS", R"({"Result":"35"})", {"4=35@0"}},
        {".VOLUME STATUS", R"({})", {}},
        {".VOLUME STATUS", R"({"Result":"loud"})", {}},
        {".VOLUME STATUS", R"({"Result":null})", {}},
        {".VOLUME STATUS", R"([35])", {}},
        {".VOLUME STATUS", "<html><li>35</li></html>", {}},
        {".POWER STATUS", R"({"Result":"True"})", {}},
    };
    for (const auto& [command, reply, expected] : cases) {
        ReceiverFamilyHarness h(casaTunes());
        h.deliver(reply, command, Dictionary::make());
        EXPECT_EQ(h.delegate.summaries(), expected) << command << " " << reply;
    }
}
