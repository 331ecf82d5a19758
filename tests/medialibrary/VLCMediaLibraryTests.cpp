// VLC's browse listings, remote-control replies and requests through the dispatcher with the media
// library's handler installed, and a VLC player driven through the hub's connections end to end.
#include <functional>

#include <gtest/gtest.h>

#include "KodiPlexVLCHarness.h"
#include "codesets/TovrinCodeSet.h"
#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "medialibrary/VLCMediaLibrary.h"
#include "platform/RunLoop.h"
#include "protocols/VLCLibraryReplies.h"
#include "support/LogCapture.h"
#include "support/VLCHTTPPeer.h"
#include "foundation/StringEscaping.h"

namespace {

using Lines = std::vector<std::string>;

// Feeds VLC replies to the harness's parser and compares the feedback it reports and the commands
// it sends with what is expected. One player is described by two device dictionaries sharing a
// uuid: the lineio one takes the remote-control commands, its http shadow the status, playlist and
// browse requests. Tests that deliver replies install the library's reply handler before they
// build the harness. Most run on refusing ports and look only at the recorded commands; the last
// one points the shadow at a running VLC and turns the run loop until the awaited feedback
// arrives.
Dictionary vlcRemoteControl(std::int64_t port, std::initializer_list<std::pair<std::string_view, Value>> more = {}) {
    MutableDictionary device = MutableDictionary::make({{"uuid", "VLC-LIB-1"}, {"type", 13}, {"method", "lineio"}, {"brand", "VideoLAN"},
                                                        {"codesetuuid", kCodeSetVLC}, {"address", "127.0.0.1"}, {"port", port}});
    for (const auto& [key, value] : more) device.setObject(value, key);
    return device.copy();
}

// The activity's copy for the HTTP interface: same uuid, the HTTP connection.
Dictionary vlcShadow(const Dictionary& primary, std::int64_t port) {
    // The copy keeps uuid, code set and any auth fields, so both dictionaries still name the same
    // player. The port is always replaced, which is why callers may build the primary with port 0.
    MutableDictionary shadow = primary.mutableCopy();
    shadow.setObject(Value("http"), "method");
    shadow.setObject(Value(port), "port");
    return shadow.copy();
}

// Names starting with .HTTP are sent to the shadow, the others to the lineio device. Entries
// holding ## are the ones sent with a "param".
const KodiPlexVLCHarness::Codes kVLCCodes = {
    {".HTTP STATUS", "GET /requests/status.xml"},
    {".HTTP PLAYLIST STATUS", "GET /requests/playlist.xml"},
    {".HTTP BROWSE STATUS", "GET /requests/browse.xml?uri=##"},
    {".HTTP PLAYLIST ITEM SET", "GET /requests/status.xml?command=pl_play&id=##"},
    {".HTTP PAUSE", "GET /requests/status.xml?command=pl_forcepause"},
    {".HTTP SEEK", "GET /requests/status.xml?command=seek&val=##"},
    {".IS OLDRC STATUS", "help"},
    {".IS PLAYING STATUS", "is_playing"},
    {".CHAPTER STATUS", "chapter"},
    {".PLAYLIST CLEAR SET", "clear"},
    {".BROWSER ADD ITEM SET", "add ##"},
    {".BROWSER ENQUEUE ITEM SET", "enqueue ##"},
};

// Ties the reply handler to the test's scope, so that a failed ASSERT, which returns early, still
// removes it before the next test. Declared ahead of the harness, it is destroyed after it.
struct InstalledVLCLibrary {
    InstalledVLCLibrary() { VLCMediaLibrary::install(); }
    ~InstalledVLCLibrary() { VLCLibraryReplies::install(nullptr); }
};

// Puts both connections on refusing ports, so no player is needed. The extra fields go to the
// primary only; a "filebrowserroot" given here is not in the shadow.
struct VLCHarness : KodiPlexVLCHarness {
    VLCHarness(std::initializer_list<std::pair<std::string_view, Value>> more = {})
        : KodiPlexVLCHarness(vlcRemoteControl(mediaLibraryRefusingPort(), more), kVLCCodes,
                              vlcShadow(vlcRemoteControl(0), mediaLibraryRefusingPort())) {}
    void browse(const std::string& listed, const std::string& reply) {
        // Puts the status in the state a real browse request leaves behind: the path being listed
        // is stored under "fileBrowserPath" before the reply comes in. The same URI goes along as
        // the request's param.
        DeviceStatus::shared().setStatusObjectForDevice(Value(listed), Value(device), "fileBrowserPath");
        deliverFrom(*shadow, reply, ".HTTP BROWSE STATUS", Dictionary::make({{"param", listed}}));
    }
    // Expects one report per harness, so a second listing needs a fresh harness. With no report it
    // returns an empty array, and the callers' count assertion fails instead of an index running
    // past the end.
    Array listing() const {
        EXPECT_EQ(reported().size(), 1u);
        return delegate.feedback.empty() ? Array::make() : delegate.feedback[0].value.asArray().value_or(Array::make());
    }
};

Value vlcItem(std::initializer_list<std::pair<std::string_view, Value>> fields) { return Value(Dictionary::make(fields)); }

}  // namespace

TEST(VLCMediaLibrary, RecordedBrowseListing) {
    InstalledVLCLibrary installed;
    VLCHarness h;
    h.browse("file:///tmp/tmp.VCzKt9G9Fx/media", mediaLibraryFixture("vlc/browse.xml"));
    const Array items = h.listing();
    ASSERT_EQ(items.count(), 3u);
    // The parent entry's uri is resolved to the folder above, closing slash included, while its
    // path keeps the "..". Directories have type 1 and carry neither size nor extension.
    EXPECT_EQ(items.objectAtIndex(0), vlcItem({{"type", 1}, {"path", "/tmp/tmp.VCzKt9G9Fx/media/.."}, {"name", ".."},
                                                {"uri", "file:///tmp/tmp.VCzKt9G9Fx/"}, {"displayName", ".."}}));
    // Below the top, displayName is an ellipsis, the separator and the name. The uri keeps its
    // escapes (%20%26%20) while path and name hold the plain text.
    EXPECT_EQ(items.objectAtIndex(1), vlcItem({{"type", 2}, {"path", "/tmp/tmp.VCzKt9G9Fx/media/Tom & Jerry.wav"}, {"name", "Tom & Jerry.wav"},
                                                {"uri", "file:///tmp/tmp.VCzKt9G9Fx/media/Tom%20%26%20Jerry.wav"},
                                                {"displayName", "\u2026/Tom & Jerry.wav"}, {"size", 720044}, {"extension", "wav"}}));
    EXPECT_EQ(items.objectAtIndex(2).objectForKey("displayName"), Value("\u2026/sub/"));
    EXPECT_EQ(h.delegate.feedback[0].code, FeedbackBrowserTracks);
}

TEST(VLCMediaLibrary, ListingsAtTheTopAndOnWindows) {
    InstalledVLCLibrary installed;
    {
        VLCHarness h;
        h.browse("file:///", "<root><element type='dir' path='/..' name='..' uri='file:///..' size='0'/>"
                             "<element type='dir' path='/music' name='music' uri='file:///music' size='4096'/>"
                             "<element type='file' path='/big.iso' name='big.iso' uri='file:///big.iso' size='-1294967296'/>"
                             "<element type='file' path='/noext' name='noext' uri='file:///noext'/></root>");
        // A negative size is shown as the text "> 2 GB" instead of a number. An element without a
        // size gets no "size" field, and a name without a dot no "extension". Display names start
        // with a plain slash here, with no ellipsis.
        EXPECT_EQ(h.listing(), Array::make({vlcItem({{"type", 1}, {"path", "/music"}, {"name", "music"}, {"uri", "file:///music"}, {"displayName", "/music/"}}),
                                            vlcItem({{"type", 2}, {"path", "/big.iso"}, {"name", "big.iso"}, {"uri", "file:///big.iso"},
                                                     {"displayName", "/big.iso"}, {"size", "> 2 GB"}, {"extension", "iso"}}),
                                            vlcItem({{"type", 2}, {"path", "/noext"}, {"name", "noext"}, {"uri", "file:///noext"}, {"displayName", "/noext"}})}));
    }
    VLCHarness h;
    // This reply has no ".." element, and one of its folders is $Recycle.Bin.
    h.browse("file:///C:/Users", "<root><element type='dir' path='C:\\Users' name='Users' uri='file:///C:/Users' size='0'/>"
                                 "<element type='dir' path='C:\\$Recycle.Bin' name='$Recycle.Bin' uri='file:///C:/$Recycle.Bin' size='0'/>"
                                 "<element type='file' path='C:\\a.txt' name='a.txt' uri='file:///C:/a.txt' size='12'/></root>");
    const Array items = h.listing();
    ASSERT_EQ(items.count(), 3u);
    EXPECT_EQ(items.objectAtIndex(0), vlcItem({{"type", 1}, {"path", "C:\\.."}, {"name", ".."}, {"uri", "file:///C:/.."}, {"displayName", ".."}}));
    EXPECT_EQ(items.objectAtIndex(1).objectForKey("displayName"), Value("\u2026\\Users\\"));
    EXPECT_EQ(items.objectAtIndex(2).objectForKey("displayName"), Value("\u2026\\a.txt"));
}

TEST(VLCMediaLibrary, AnEmptyListingForgetsTheRootAndListsTheTopOnce) {
    InstalledVLCLibrary installed;
    // The saved root is the very folder that will list nothing, as when it was deleted after being
    // chosen.
    VLCHarness h({{"filebrowserroot", "file:///gone"}});
    EXPECT_TRUE(VLCMediaLibrary::isCurrentBrowserRoot(*h.parser, Dictionary::make({{"uri", "file:///gone"}})));
    h.browse("file:///gone", "<root></root>");
    // The empty listing is not reported to the guide; the saved root is removed from the
    // configured device, so the next browse does not start there again.
    EXPECT_TRUE(h.delegate.feedback.empty());
    EXPECT_EQ(h.configuredDevice().objectForKey("filebrowserroot"), Value());
    // The request for the top need not go out while the reply is being handled, so the run loop is
    // turned until it shows up.
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return !h.sentTo(*h.shadow).empty(); }, 5.0));
    EXPECT_EQ(h.sentTo(*h.shadow), Lines{".HTTP BROWSE STATUS param=file:///"});
    EXPECT_EQ(h.status("fileBrowserPath"), Value("file:///"));

    // The top itself listing nothing: no retry, every half second, for ever.
    LogCapture log;
    h.deliverFrom(*h.shadow, "<root></root>", ".HTTP BROWSE STATUS", Dictionary::make({{"param", "file:///"}}));
    // One second covers two of the half-second retry periods, so a repeated request would raise
    // the count above the one already sent.
    RunLoop::current()->runForInterval(1.0);
    EXPECT_EQ(h.sentTo(*h.shadow).size(), 1u);
    EXPECT_NE(log.text().find("VLC: the listing of file:/// is empty"), std::string::npos);
}

TEST(VLCMediaLibrary, BrowseURIs) {
    // A closing ".." takes the folder before it along: /home/user/music/.. leaves /home/user/.
    // Going up from a drive letter leads to the top, and a bare ".." has no normal form. Only file
    // URIs are changed: the double slash in the smb one stays.
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"file:///home/user/music/..", "file:///home/user/"},
        {"file:///a//b", "file:///a/b"},
        {"file:///a%2Fb%2F..", "file:///"},
        {"file:///C:/..", "file:///"},
        {"..", std::nullopt},
        {"file:///", "file:///"},
        {"smb://host//share", "smb://host//share"},
    };
    for (const auto& [uri, expected] : cases) EXPECT_EQ(VLCMediaLibrary::normalisedBrowseURI(uri), expected) << uri;

    VLCHarness h;
    // No reply handler is installed in this test, since sending requests does not depend on it.
    VLCMediaLibrary::fetchFileBrowserListForURI(h.parser.operator*(), "..", h.device);
    VLCMediaLibrary::fetchFileBrowserListForDevice(*h.parser, h.device);
    VLCMediaLibrary::fetchPlaylists(*h.parser);
    VLCMediaLibrary::playPlaylistItem(*h.parser, Dictionary::make({{"index", "12"}}));
    VLCMediaLibrary::playPlaylistItem(*h.parser, Dictionary::make());
    EXPECT_EQ(h.sentTo(*h.shadow), (Lines{".HTTP BROWSE STATUS param=file:///", ".HTTP PLAYLIST STATUS", ".HTTP PLAYLIST ITEM SET param=12"}));
    VLCMediaLibrary::playBrowserItemWithURI(*h.parser, "file:///a.wav");
    VLCMediaLibrary::enqueueBrowserItemWithURI(*h.parser, "");
    VLCMediaLibrary::clearPlaylist(*h.parser);
    // Playing, queueing and clearing use the remote-control connection, not the HTTP one. The
    // empty URI sends no enqueue command.
    EXPECT_EQ(h.sentTo(h.device), (Lines{".BROWSER ADD ITEM SET param=file:///a.wav", ".PLAYLIST CLEAR SET"}));
}

TEST(VLCMediaLibrary, TheBrowseRoot) {
    VLCHarness h;
    const Dictionary music = Dictionary::make({{"uri", "file:///music"}});
    // The result tells whether the folder is the root afterwards: the first call saves it and
    // gives true, the second finds the same uri saved, removes the field and gives false.
    EXPECT_TRUE(VLCMediaLibrary::toggleCurrentBrowserRoot(*h.parser, music));
    EXPECT_EQ(h.configuredDevice().objectForKey("filebrowserroot"), Value("file:///music"));
    EXPECT_TRUE(VLCMediaLibrary::isCurrentBrowserRoot(*h.parser, music));
    EXPECT_FALSE(VLCMediaLibrary::toggleCurrentBrowserRoot(*h.parser, music));
    EXPECT_EQ(h.configuredDevice().objectForKey("filebrowserroot"), Value());
    EXPECT_TRUE(VLCMediaLibrary::isMediaLibraryRoot(Dictionary::make({{"index", 3}})));
    EXPECT_FALSE(VLCMediaLibrary::isMediaLibraryRoot(Dictionary::make({{"index", 2}})));
    // Border lines are skipped, and each row between them becomes a key without its leading bar. A
    // trailing " *" marks the selected row and is cut from the key, so "| -1 - Disable *" gives
    // "-1 - Disable" with true.
    EXPECT_EQ(VLCMediaLibrary::parseTableValues({"+----[ spu-es ]", "| -1 - Disable *", "| 3 - Track 1", "+----[ end of spu-es ]"}),
              (std::map<std::string, bool>{{"-1 - Disable", true}, {"3 - Track 1", false}}));
}

TEST(VLCMediaLibrary, RemoteControlReplies) {
    InstalledVLCLibrary installed;
    VLCHarness h;
    // Nothing is read before the interface's generation is known; the first reply asks for it.
    h.deliver("1\r\n> ", ".IS PLAYING STATUS");
    EXPECT_TRUE(h.delegate.feedback.empty());
    EXPECT_EQ(h.sentTo(h.device), Lines{".IS OLDRC STATUS"});
    // This help text has no `description' entry, which marks the newer interface; from here on
    // replies are read.
    h.deliver("+----[ Remote control commands ]\r\n| add XYZ  . . . . . . . . . . . . . . . . . . . . add XYZ to playlist\r\n> ", ".IS OLDRC STATUS");
    // The newer interface: a reply holding the prompt is dropped.
    h.deliver("> 2", ".CHAPTER STATUS");
    EXPECT_TRUE(h.delegate.feedback.empty());
    h.deliver("2\r\n", ".CHAPTER STATUS");
    h.deliver("Currently playing chapter 4/9\r\n", ".CHAPTER STATUS");
    // The chapter is reported one higher than VLC gives it: 2 becomes 3, and 4/9 becomes 5. Both
    // the bare number and the sentence are understood.
    EXPECT_EQ(h.delegate.summaries(), (Lines{"10=3", "10=5"}));

    h.delegate.feedback.clear();
    h.deliver("0\r\n", ".IS PLAYING STATUS");
    // A player that is not playing reports 0 under the chapter's code, and the state is then asked
    // for over HTTP.
    EXPECT_EQ(h.delegate.summaries(), Lines{"10=0"});
    EXPECT_EQ(h.sentTo(*h.shadow), (Lines{".HTTP STATUS", ".HTTP PLAYLIST STATUS"}));
    h.deliver("1\r\n", ".IS PLAYING STATUS");
    // The sent commands are not cleared between steps, so the first help request is still in the
    // list. Playing adds the chapter request, and the help is not asked for again.
    EXPECT_EQ(h.sentTo(h.device), (Lines{".IS OLDRC STATUS", ".CHAPTER STATUS"}));

    // The older interface names its help entries `description'.
    VLCHarness old;
    old.deliver("| `description' ...\r\n", ".IS OLDRC STATUS");
    old.deliver("chapter 3 of 5\r\n", ".CHAPTER STATUS");
    EXPECT_EQ(old.delegate.summaries(), Lines{"10=4"});
}

TEST(VLCMediaLibrary, InstalledVLCEndToEnd) {
    std::string whyNot;
    const auto vlc = VLCHTTPPeer::start({"Tom & Jerry.wav", "second.wav"}, &whyNot);
    if (!vlc) GTEST_SKIP() << "VLC not run: " << whyNot;
    InstalledVLCLibrary installed;
    const Dictionary shadow =
        vlcShadow(vlcRemoteControl(0, {{"auth1", ""}, {"auth2", vlc->password()}}), vlc->port());
    // The primary stays on a refusing port, so whatever reaches the running VLC goes over the
    // shadow's HTTP connection.
    KodiPlexVLCHarness h(vlcRemoteControl(mediaLibraryRefusingPort(), {{"auth1", ""}, {"auth2", vlc->password()}}), kVLCCodes, shadow);
    CommandController::setSharedDelegate(h.parser.get());
    // The shared delegate is a raw pointer to the harness's parser. This guard is declared after
    // the harness, so it clears the pointer before the parser can go away.
    struct RestoreDelegate {
        ~RestoreDelegate() { CommandController::setSharedDelegate(nullptr); }
    } restore;
    // Keeps a controller opened by an earlier test from being used in place of one for this VLC's
    // port.
    TovrinApplication::shared().closeAllControllers();
    auto codeOf = [&](const char* name) { return TovrinApplication::shared().codeSetLookup(h.device)->codeWithName(name); };
    // The code is looked up through the primary device, but the controller and the device sent
    // with it are the shadow's.
    auto sendHTTP = [&](const char* name, const std::optional<Dictionary>& params = std::nullopt) {
        TovrinApplication::shared().controllerForDevice(Value(shadow))->sendRawCommand(codeOf(name), Value(), Value(), name, shadow, {}, params);
    };
    // Looks through everything recorded so far, so a report that came before the call counts too.
    auto waitFor = [&](std::int32_t code, auto&& test) {
        return RunLoop::current()->runUntil([&] {
            for (const RecordedFeedback& f : h.delegate.feedback)
                if (f.code == code && test(f.value)) return true;
            return false;
        }, 15.0);
    };

    // Browse the media folder: its two files, the "&" in a name and in the URI carried safely.
    VLCMediaLibrary::fetchFileBrowserListForURI(*h.parser, vlc->mediaURI(), h.device);
    Value listed;
    // Three entries are the two files and the parent folder. The test stores each value it looks
    // at, so the accepted listing is left in `listed`.
    ASSERT_TRUE(waitFor(FeedbackBrowserTracks, [&](const Value& v) { return (listed = v).count() >= 3; })) << h.delegate.summaries().size();
    Value tom;
    for (const Value& item : *listed.asArray())
        if (item.objectForKey("name") == Value("Tom & Jerry.wav")) tom = item;
    ASSERT_FALSE(tom.isNil()) << listed;
    EXPECT_EQ(tom.objectForKey("extension"), Value("wav"));

    // Queue it over the HTTP interface, read the playlist, play the entry the hub read.
    sendHTTP(".HTTP STATUS", Dictionary::make());
    const std::string enqueue = "status.xml?command=in_enqueue&input=" + tom.objectForKey("uri").asString().value_or("");
    // The query is decoded once on arrival, so each % is sent as %25: Tom%20%26%20Jerry.wav
    // travels as Tom%2520%2526%2520Jerry.wav and arrives with its own escapes intact.
    ASSERT_NE(vlc->get(stringByReplacingOccurrencesOfString(enqueue, "%", "%25")), "");
    VLCMediaLibrary::fetchPlaylists(*h.parser);
    Value entry;
    // A playlist read before the file was added does not match, and the wait goes on. The matching
    // entry is kept because playing it needs the data the hub read.
    ASSERT_TRUE(waitFor(FeedbackBrowserPlaylists, [&](const Value& lists) {
        const Value items = lists.objectAtIndex(0).objectForKey("items");
        entry = items.objectAtIndex(0);
        return entry.objectForKey("name") == Value("Tom & Jerry");
    })) << h.delegate.summaries().size();
    // VLC takes its time to start, seek or pause under load: the status is asked again until it
    // shows what the test waits for, and `again` (when given) is sent before each ask.
    auto statusShows = [&](std::int32_t code, const std::function<bool(const Value&)>& shown, const std::function<void()>& again = {}) {
        for (int attempt = 0; attempt < 30; ++attempt) {
            // Without this an old report could satisfy the check. It also means that after a
            // return the list holds only what came in since the last ask.
            h.delegate.feedback.clear();
            if (again) again();
            sendHTTP(".HTTP STATUS");
            // Each ask gets up to one second, so thirty attempts give up after about half a
            // minute.
            if (RunLoop::current()->runUntil([&] {
                    for (const RecordedFeedback& f : h.delegate.feedback)
                        if (f.code == code && shown(f.value)) return true;
                    return false;
                }, 1.0))
                return true;
        }
        return false;
    };
    const auto playState = [](std::int64_t state) { return [state](const Value& value) { return value == Value(state); }; };
    // Playback runs on after the seek, so any position from 40 up counts; a value that is no
    // integer counts as 0.
    const auto pastSeekPoint = [](const Value& value) { return value.asInteger().value_or(0) >= 40; };
    VLCMediaLibrary::playPlaylistItem(*h.parser, *entry.asDictionary());
    ASSERT_TRUE(statusShows(FeedbackPlayState, playState(1)));
    EXPECT_EQ(h.activity->tunerArray().objectAtIndex(0).objectForKey("trackName"), Value("Tom & Jerry.wav"));

    // Seek, then pause: the status the hub reads shows both. A seek while VLC still opens the
    // file is dropped, so it goes again until it shows; a pause toggles and goes once.
    ASSERT_TRUE(statusShows(FeedbackProgressElapsed, pastSeekPoint, [&] { sendHTTP(".HTTP SEEK", Dictionary::make({{"param", "40"}})); }))
        << testing::PrintToString(h.delegate.summaries());
    sendHTTP(".HTTP PAUSE");
    ASSERT_TRUE(statusShows(FeedbackPlayState, playState(2)));
    // Reads the reports left by the last status ask, the one that showed the pause, so the
    // position must still be past 40 while paused.
    bool seeked = false;
    for (const RecordedFeedback& f : h.delegate.feedback)
        if (f.code == FeedbackProgressElapsed && pastSeekPoint(f.value)) seeked = true;
    EXPECT_TRUE(seeked) << testing::PrintToString(h.delegate.summaries());
}
