// The VLC family: the top list, the play queue, media-library folders and the file browser as rows,
// and navigation and commands against a recording library.
#include <gtest/gtest.h>

#include "feedback/FeedbackCodes.h"
#include "guide/PlexGuideMediaLibrary.h"
#include "guide/VLCGuide.h"
#include "GuideTestSupport.h"

namespace {

// Runs a VLC guide against a library that notes each request instead of sending it, so both sides
// can be checked: the calls going out and the rows shown. A choice or command makes the guide call
// the library, and the test then supplies the answer itself as feedback. The play queue and the
// media library folders are opened from the tree already received, while the file browser asks the
// library for each folder. The row builders are also tested alone, without a guide.
Value vlcRecord(std::initializer_list<std::pair<std::string_view, Value>> fields) { return Value(Dictionary::make(fields)); }

// Stands in for the real library. Fetch, play, enqueue and clear calls are noted in order as short
// texts; the two browse-root methods keep real state and add nothing to the list.
class RecordingVLCLibrary final : public VLCGuideMediaLibrary {
public:
    void vlcFetchPlaylists(CommandParser&) override { calls.push_back("playlists"); }
    // Notes the entry's own index, so a test can tell it from the row's position.
    void vlcPlayPlaylistItem(CommandParser&, const Dictionary& entry) override { calls.push_back("playItem " + entry.objectForKey("index").description()); }
    void vlcClearPlaylist(CommandParser&) override { calls.push_back("clear"); }
    void vlcFetchFileBrowserListForDevice(CommandParser&, const Dictionary&) override { calls.push_back("browseRoot"); }
    void vlcFetchFileBrowserListForURI(CommandParser&, const std::string& uri, const Dictionary&) override { calls.push_back("browse " + uri); }
    void vlcPlayBrowserItemWithURI(CommandParser&, const std::string& uri) override { calls.push_back("play " + uri); }
    void vlcEnqueueBrowserItemWithURI(CommandParser&, const std::string& uri) override { calls.push_back("enqueue " + uri); }
    // Compares with the root kept here, so the answer changes as soon as the toggle has run.
    bool vlcIsCurrentBrowserRoot(const CommandParser&, const Dictionary& entry) override { return entry.objectForKey("uri") == Value(root); }
    // Choosing the current root again clears it, and another uri replaces it. The result is true
    // only when a root is set afterwards, which lets the guide tell setting from clearing.
    bool vlcToggleCurrentBrowserRoot(CommandParser&, const Dictionary& entry) override {
        const std::string uri = entry.objectForKey("uri").asString().value_or("");
        root = root == uri ? "" : uri;
        return !root.empty();
    }
    std::vector<std::string> calls;
    std::string root;
};

// A play queue of two tracks and a media library two folders deep.
Value vlcTree() {
    // The index numbers are unlike the positions in the lists, so a mix-up of the two shows: Inner
    // is 31 and Outer is 30, though each comes first in its list.
    const Value inner = vlcRecord({{"type", 1}, {"index", 31}, {"name", "Inner"},
                                   {"items", Array::make({vlcRecord({{"type", 2}, {"index", 32}, {"name", "deep"}, {"extension", "mp3"}, {"seconds", 5}})})}});
    // The second child has no items and must not appear when Outer is opened.
    const Value outer = vlcRecord({{"type", 1}, {"index", 30}, {"name", "Outer"}, {"items", Array::make({inner, vlcRecord({{"type", 1}, {"index", 33}, {"name", "Empty"}})})}});
    // The media library has type 2, the type the tracks have, yet it holds items and must be
    // listed. The last node has none and must be left out.
    return Value(Array::make({vlcRecord({{"name", "Playlist"}, {"index", 2}, {"type", 1},
                                         {"items", Array::make({vlcRecord({{"type", 2}, {"index", 4}, {"name", "One"}, {"minutes", 59}, {"seconds", 5}}),
                                                                vlcRecord({{"type", 2}, {"index", 5}, {"name", "Two"}})})}}),
                              vlcRecord({{"name", "Media Library"}, {"index", 3}, {"type", 2}, {"items", Array::make({outer})}}),
                              vlcRecord({{"name", "Empty"}, {"index", 9}, {"type", 1}})}));
}

// Gives each test a new recording library, installed for the guide to find. The primary device
// counts as VLC through its cat value, as the last test shows.
class VLCGuideTest : public GuideStateTest {
protected:
    void SetUp() override {
        GuideStateTest::SetUp();
        activity.primary = Value(Dictionary::make({{"uuid", "VLC-1"}, {"brand", "VideoLAN"}, {"cat", "VLC"}}));
        installVLCGuideMediaLibrary(library);
    }
    // The installed library is global, so it is removed before the base class tears down;
    // otherwise the next test could still reach this one.
    void TearDown() override {
        installVLCGuideMediaLibrary(nullptr);
        GuideStateTest::TearDown();
    }
    // Chooses a row by its title, always with position 0, so the guide has to go by the row's
    // content. A missing title is reported as a failure and gives false, and the test goes on.
    bool select(const std::string& name) {
        for (const Value& row : view->favoritesObj())
            if (row.objectForKey("chname") == Value(name)) return guide.guideViewControllerSelectedPlaylist(view.get(), row, 0);
        ADD_FAILURE() << "no row " << name;
        return false;
    }
    std::shared_ptr<RecordingVLCLibrary> library = std::make_shared<RecordingVLCLibrary>();
};

}  // namespace

TEST(VLCGuideRows, DurationsCountsAndFileBrowserRows) {
    // Minutes and seconds have two digits, so 59 and 5 give 59:05. Hours appear only when present,
    // and missing minutes count as 0, as in 00:40.
    EXPECT_EQ(VLCGuide::vlcDurationText(vlcRecord({{"minutes", 59}, {"seconds", 5}})), "59:05");
    EXPECT_EQ(VLCGuide::vlcDurationText(vlcRecord({{"hours", 1}, {"minutes", 2}, {"seconds", 3}})), "1:02:03");
    EXPECT_EQ(VLCGuide::vlcDurationText(vlcRecord({{"seconds", 40}})), "00:40");
    // A record without any time part gives one space, not 00:00.
    EXPECT_EQ(VLCGuide::vlcDurationText(vlcRecord({})), " ");
    // Only Outer is counted; what lies inside it is not added.
    EXPECT_EQ(VLCGuide::vlcPlaylistItemCount(vlcTree().objectAtIndex(1).objectForKey("items")), 1u);

    const Array top = VLCGuide::vlcTopListRows(vlcTree());
    // Three nodes go in and three rows come out, but the third row is the file browser entry added
    // at the end, not the empty node.
    ASSERT_EQ(top.count(), 3u) << "a node without items is not listed";
    EXPECT_EQ(top.objectAtIndex(0).objectForKey("left"), Value("2 items"));
    EXPECT_EQ(top.objectAtIndex(1).objectForKey("left"), Value("1 item"));
    EXPECT_EQ(top.objectAtIndex(1).objectForKey("userDataType"), Value(4u));
    EXPECT_EQ(top.objectAtIndex(2).objectForKey("chname"), Value("File Browser"));

    const Array queue = VLCGuide::vlcPlayQueueRows(vlcTree().objectAtIndex(0).objectForKey("items"));
    // The number shown is the position counted from 1. The track's own index is 5 and is used for
    // playing it.
    EXPECT_EQ(queue.objectAtIndex(1).objectForKey("channel"), Value("2"));
    EXPECT_EQ(queue.objectAtIndex(1).objectForKey("right"), Value(" "));

    const Array files = VLCGuide::vlcFileBrowserRows(Value(Array::make(
        {vlcRecord({{"type", 1}, {"displayName", ".."}}), vlcRecord({{"type", 1}, {"displayName", "sub"}}),
         vlcRecord({{"type", 2}, {"displayName", "film.MKV"}, {"extension", "MKV"}, {"size", "> 2 GB"}}),
         vlcRecord({{"type", 2}, {"displayName", "notes.txt"}, {"extension", "txt"}, {"size", 2048}}), vlcRecord({{"type", 0}, {"displayName", "odd"}})})));
    // One entry per file in input order; a nil value means the key must be absent from the row.
    struct Expected {
        Value tap, accessory, right;
    };
    // The parent entry gets no accessory, unlike the ordinary folder. MKV is playable although
    // written in capitals, and its size, already text, is kept as it is. The text file is not
    // playable, and its 2048 bytes are shown as 2.0 KB. An entry of neither type gets no
    // right-hand text at all.
    const Expected expected[] = {{Value(), Value(), Value(" ")},
                                 {Value(), Value(4), Value(" ")},
                                 {Value("play"), Value(2), Value("> 2 GB")},
                                 {Value(), Value(), Value("2.0 KB")},
                                 {Value(), Value(), Value()}};
    for (std::size_t i = 0; i < files.count(); ++i) {
        EXPECT_EQ(files.objectAtIndex(i).objectForKey("tap"), expected[i].tap) << i;
        EXPECT_EQ(files.objectAtIndex(i).objectForKey("accessory"), expected[i].accessory) << i;
        EXPECT_EQ(files.objectAtIndex(i).objectForKey("right"), expected[i].right) << i;
        EXPECT_EQ(files.objectAtIndex(i).objectForKey("userDataType"), Value(7u)) << i;
    }
}

TEST_F(VLCGuideTest, RestartTopListQueueAndClearQueue) {
    // Index -2 starts the guide over: it asks for the playlists at once, and the rows follow only
    // with the feedback below.
    EXPECT_FALSE(guide.guideViewControllerSelectedPlaylist(view.get(), Value(), -2));
    EXPECT_EQ(library->calls, std::vector<std::string>{"playlists"});
    EXPECT_EQ(view->getPlaylistTitle(), "VLC");
    guide.incFeedback(vlcTree(), FeedbackBrowserPlaylists, activity.primary);
    EXPECT_EQ(view->titles(), (std::vector<std::string>{"Playlist", "Media Library", "File Browser"}));

    select("Playlist");
    EXPECT_EQ(view->titles(), (std::vector<std::string>{"One", "Two"}));
    EXPECT_EQ(view->extraCommand(), std::optional<std::string>("clearqueue"));
    // Opening the queue also fills the guide's track list, not just the view.
    EXPECT_EQ(guide.trackList().count(), 2u);
    select("Two");
    // The second track is played by its index 5, not by its position.
    EXPECT_EQ(library->calls.back(), "playItem 5");
    guide.guideViewControllerPlaylistCommand(view.get(), "clearqueue", Array::make(), 0);
    // Clearing is followed by a new request for the playlists, since the tree received before
    // still holds the removed tracks. The guide is back on the top list, display 1.
    EXPECT_EQ(library->calls, (std::vector<std::string>{"playlists", "playItem 5", "clear", "playlists"}));
    EXPECT_EQ(guide.playlistObject("display"), Value(1));
}

TEST_F(VLCGuideTest, MediaLibraryFoldersForwardAndBack) {
    guide.guideViewControllerSelectedPlaylist(view.get(), Value(), -2);
    guide.incFeedback(vlcTree(), FeedbackBrowserPlaylists, activity.primary);
    select("Media Library");
    // The folders come from the tree delivered above; no further feedback is needed on the way
    // down.
    EXPECT_EQ(view->titles(), std::vector<std::string>{"Outer"});
    select("Outer");
    EXPECT_EQ(view->titles(), std::vector<std::string>{"Inner"}) << "an empty folder gives no row";
    select("Inner");
    EXPECT_EQ(view->titles(), std::vector<std::string>{"deep"});
    // The path is kept as the folder indexes from the outside in: 30 for Outer, then 31 for Inner.
    EXPECT_EQ(guide.playlistObject("mediaLibraryIndexes"), Value(Array::make({30, 31})));

    // Going back drops the last index, leaving 30, so the title and rows are those of Outer again.
    guide.guideViewControllerSelectedPlaylist(view.get(), Value(), -1);
    EXPECT_EQ(view->getPlaylistTitle(), "Outer");
    EXPECT_EQ(view->titles(), std::vector<std::string>{"Inner"});
    guide.guideViewControllerSelectedPlaylist(view.get(), Value(), -1);
    EXPECT_EQ(view->getPlaylistTitle(), "Media Library");
    EXPECT_EQ(guide.playlistObject("display"), Value(4));
    // At the library's own level the path is removed, not kept as an empty list.
    EXPECT_TRUE(guide.playlistObject("mediaLibraryIndexes").isNil());
    // From there a step back reaches the top list and asks for the playlists again.
    guide.guideViewControllerSelectedPlaylist(view.get(), Value(), -1);
    EXPECT_EQ(guide.playlistObject("display"), Value(1));
    EXPECT_EQ(library->calls.back(), "playlists");
}

TEST_F(VLCGuideTest, FileBrowserPlayQueueAndBrowseRoot) {
    guide.guideViewControllerSelectedPlaylist(view.get(), Value(), -2);
    guide.incFeedback(vlcTree(), FeedbackBrowserPlaylists, activity.primary);
    select("File Browser");
    EXPECT_EQ(library->calls.back(), "browseRoot");
    // Answers the request for the browser's root folder. The folder and the audio file have a uri;
    // the text file has none and is not playable.
    guide.incFeedback(Value(Array::make({vlcRecord({{"type", 1}, {"displayName", "music"}, {"uri", "file:///music"}}),
                                         vlcRecord({{"type", 2}, {"displayName", "a.mp3"}, {"extension", "mp3"}, {"uri", "file:///a.mp3"}}),
                                         vlcRecord({{"type", 2}, {"displayName", "b.txt"}, {"extension", "txt"}})})),
                      FeedbackBrowserTracks, activity.primary);
    ASSERT_EQ(view->favoritesCount(), 3u);
    const Array rows = view->favoritesObj();
    // Remembers how many calls were made, so the two choices below can be shown to add none.
    const std::size_t asked = library->calls.size();
    EXPECT_TRUE(guide.guideViewControllerSelectedPlaylist(view.get(), rows.objectAtIndex(1), 1)) << "a playable file sends nothing";
    // The text file sends nothing either, but the result is false where the playable file gave
    // true.
    EXPECT_FALSE(guide.guideViewControllerSelectedPlaylist(view.get(), rows.objectAtIndex(2), 2));
    EXPECT_EQ(library->calls.size(), asked);
    // Playing and queuing a file are separate commands, and both pass on its uri.
    guide.guideViewControllerPlaylistCommand(view.get(), "play", Array::make({rows.objectAtIndex(1)}), 1);
    guide.guideViewControllerPlaylistCommand(view.get(), "queue", Array::make({rows.objectAtIndex(1)}), 1);
    EXPECT_FALSE(guide.guideViewControllerIsCurrentFavoriteItem(view.get(), rows.objectAtIndex(0)));
    guide.guideViewControllerPlaylistCommand(view.get(), "togglefavorite", Array::make({rows.objectAtIndex(0)}), 0);
    EXPECT_TRUE(guide.guideViewControllerIsCurrentFavoriteItem(view.get(), rows.objectAtIndex(0)));
    // Setting the root shows the alert once; the count must still be 1 after the second toggle
    // clears it.
    EXPECT_EQ(view->count("rootAlert"), 1u);
    guide.guideViewControllerPlaylistCommand(view.get(), "togglefavorite", Array::make({rows.objectAtIndex(0)}), 0);
    EXPECT_EQ(view->count("rootAlert"), 1u) << "clearing the root shows no alert";
    guide.guideViewControllerSelectedPlaylist(view.get(), rows.objectAtIndex(0), 0);
    EXPECT_EQ(library->calls.back(), "browse file:///music");
    // The toggles are not noted by the library, so the enqueue call stands directly before the
    // browse call.
    EXPECT_EQ(library->calls[library->calls.size() - 2], "enqueue file:///a.mp3");
}

TEST_F(VLCGuideTest, TheSourceIsAnyOfTheActivitysVLCDevices) {
    // The brand alone does not make the device a VLC source; the cat value is missing here.
    activity.primary = Value(Dictionary::make({{"uuid", "VLC-1"}, {"brand", "VideoLAN"}}));
    EXPECT_FALSE(guide.isVLCSource());
    // The shadow device has the cat value, and that is enough although the primary still lacks it.
    activity.shadow = Value(Dictionary::make({{"uuid", "VLC-1"}, {"brand", "VideoLAN"}, {"cat", "VLC"}}));
    EXPECT_TRUE(guide.isVLCSource());
}
