/*
 * Turns what the guide asks of its surroundings into short strings that a test can compare.
 * Library requests collect in the library's requests list and view calls in the view's calls list,
 * each in the order they were made. The fixture wires both recorders, a fake activity and a host
 * to one GuideDelegate before each test body, then takes the process-wide parts down again in
 * reverse order. The helpers at the end build rows in the shape the guide reads and pull single
 * columns out of the rows it produces.
 */
#pragma once
// What the Kodi guide tests share: a Kodi library that records the requests the guide sends, a
// view that records the Kodi-only view calls, and a fixture with a Kodi activity, its guide and
// the images the rows name.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GuideTestSupport.h"
#include "config/KnownCodeSets.h"
#include "guide/KodiGuideFamily.h"
#include "guide/KodiGuideLibrary.h"
#include "support/FakeImageResources.h"

class RecordingKodiLibrary final : public KodiGuideLibrary {
public:
    void xbmcFetch(CommandParser&, KodiGuideFetch request) override { record("fetch:" + std::to_string(static_cast<int>(request))); }
    void xbmcFetchNowPlayingCountForQueue(CommandParser&, std::int64_t queue) override { record("queueCount:" + std::to_string(queue)); }
    void xbmcFetchNowPlayingQueue(CommandParser&, std::int64_t queue) override { record("queue:" + std::to_string(queue)); }
    // The bool answers of the four record-based fetches below come from recordWithID: true means a
    // request was written, false that the record carried no usable id. A test can therefore reach
    // the guide's "nothing to fetch" path by leaving the id out.
    bool xbmcFetchMovieSetForItem(CommandParser&, const Value& set) override { return recordWithID("movieSet", set.objectForKey("id")); }
    bool xbmcFetchTVShowSeasonsForItem(CommandParser&, const Value& show) override { return recordWithID("seasons", show.objectForKey("id")); }
    // Takes the bare id instead of a record, and is written as "episodes:", not under its method
    // name.
    bool xbmcFetchTVShowsForSeriesId(CommandParser&, const Value& id) override { return recordWithID("episodes", id); }
    bool xbmcFetchAudioPlaylistForItem(CommandParser&, const Value& playlist) override {
        return recordWithID("audioPlaylist", playlist.objectForKey("stringId"));
    }
    bool xbmcFetchVideoPlaylistForItem(CommandParser&, const Value& playlist) override {
        return recordWithID("videoPlaylist", playlist.objectForKey("stringId"));
    }
    void xbmcFetchFileBrowserListForPath(CommandParser&, const std::string& path) override { record("files:" + path); }
    void xbmcClearQueue(CommandParser&, std::int64_t queue) override { record("clear:" + std::to_string(queue)); }
    void xbmcAddItemType(CommandParser&, const std::string& type, const std::string& id, std::int64_t queue) override {
        record("add:" + type + ":" + id + ":" + std::to_string(queue));
    }
    void xbmcPlayPosition(CommandParser&, std::int64_t position, std::int64_t queue) override {
        record("playPosition:" + std::to_string(position) + ":" + std::to_string(queue));
    }
    void mediaPlayXBMCItemID(CommandParser&, const std::string& path) override { record("playFile:" + path); }
    bool xbmcIsCurrentBrowserRoot(CommandParser&, const Value& entry) override { return isRoot(entry); }
    // Whether the entry is the root has to be worked out before root changes. With root "/music",
    // toggling "/music" clears it and returns false, while toggling "/video" moves the root
    // straight there and returns true. An entry without a path clears the root as well.
    bool xbmcToggleCurrentBrowserRoot(CommandParser&, const Value& entry) override {
        record("toggleRoot");
        const bool becomes = !isRoot(entry) && !entry.objectForKey("path").isNil();
        root = becomes ? entry.objectForKey("path").asString().value_or("") : "";
        return becomes;
    }

    // The empty check keeps "no root set" from matching an entry whose path is an empty string.
    bool isRoot(const Value& entry) const { return !root.empty() && entry.objectForKey("path") == Value(root); }
    void record(std::string request) { requests.push_back(std::move(request)); }
    // A nil or empty id records nothing and gives false; id 12 under "movieSet" records
    // "movieSet:12" and gives true.
    bool recordWithID(const char* what, const Value& id) {
        if (id.isNil() || id == Value("")) return false;
        record(std::string(what) + ":" + id.description());
        return true;
    }
    std::vector<std::string> requests;
    std::string root;
};

// The fetches by name, as the recording library writes them.
inline std::string kodiFetch(KodiGuideFetch request) { return "fetch:" + std::to_string(static_cast<int>(request)); }

// The strings go into the calls list inherited from RecordingGuideView, so Kodi-only calls and the
// shared ones keep their order relative to each other. The record passed to the two open calls is
// not written, only type and index.
class KodiRecordingGuideView final : public RecordingGuideView {
public:
    void openMovie(const Value&, std::int64_t type, std::int64_t index) override {
        calls.push_back("openMovie:" + std::to_string(type) + ":" + std::to_string(index));
    }
    void openTVShowEpisode(const Value&, std::int64_t type, std::int64_t index) override {
        calls.push_back("openEpisode:" + std::to_string(type) + ":" + std::to_string(index));
    }
    void showFileBrowserConfigHelpAlert() override { calls.push_back("configHelp"); }
    void showFileBrowserSetRootAlert() override { calls.push_back("setRootAlert"); }
    void refreshItem(const Value& item) override { calls.push_back("refresh:" + item.objectForKey("name").description()); }
};

class KodiGuideTest : public ::testing::Test {
protected:
    void SetUp() override {
        TovrinApplication::shared().setDelegate(&host);
        TovrinApplication::shared().setResources(images);
        activity.xbmc = true;
        activity.primary = Value(Dictionary::make({{"uuid", "KODI-GUIDE-1"}, {"codesetuuid", kCodeSetXBMC}}));
        guide.setActivityController(&activity);
        guide.setGuideView(view);
        installKodiGuideLibrary(library);
    }
    // The host is handed over as a plain pointer to a fixture member, so the shared application
    // must let go of it before the fixture is destroyed. Clearing the library and the images keeps
    // one test's recorders from serving the next test.
    void TearDown() override {
        installKodiGuideLibrary(nullptr);
        TovrinApplication::shared().setResources(nullptr);
        TovrinApplication::shared().setDelegate(nullptr);
    }

    // Builds a new family object at each call, so state that must last between two calls has to
    // live outside it, as the display level does in guide.
    KodiGuideFamily kodi() { return KodiGuideFamily(guide); }
    void atLevel(std::int64_t display) { guide.setPlaylistObject(Value(display), "display"); }
    // The -99 stands for a level that is missing or not an integer, which makes the comparison
    // fail with a visible number.
    std::int64_t level() const { return guide.playlistObject("display").asInteger().value_or(-99); }
    // Replaces only the primary record; the activity's xbmc flag stays true.
    void onOtherCodeSet() { activity.primary = Value(Dictionary::make({{"uuid", "PLAYER-1"}, {"codesetuuid", "CS-OTHER"}})); }
    // A row as the view hands it back: a kind, a title and the record behind it.
    static Value rowOf(std::int64_t kind, const char* title = nullptr, const Value& record = Value()) {
        MutableDictionary row = MutableDictionary::make({{"userDataType", kind}});
        if (title) row.setObject(Value(title), "chname");
        if (!record.isNil()) row.setObject(record, "userData");
        return Value(row);
    }
    static Value record(std::initializer_list<std::pair<std::string_view, Value>> fields) { return Value(Dictionary::make(fields)); }
    static Value list(std::initializer_list<Value> items) { return Value(Array::make(items)); }
    static std::vector<std::string> titlesOf(const Array& rows) {
        std::vector<std::string> titles;
        for (const Value& row : rows) titles.push_back(row.objectForKey("chname").asString().value_or("?"));
        return titles;
    }
    static std::vector<std::string> textsOf(const Array& rows, const char* key) {
        std::vector<std::string> texts;
        for (const Value& row : rows) texts.push_back(row.objectForKey(key).asString().value_or("-"));
        return texts;
    }

    FakeGuideActivity activity;
    RecordingApplicationHost host;
    std::shared_ptr<FakeImageResources> images = std::make_shared<FakeImageResources>(std::set<std::string>{
        "guide-artist36", "guide-genre36", "guide-album36", "guide-song36", "playlist-tv", "playlist-movie", "playlist-years",
        "guide-queue36", "playlist-L-videos", "playlist-file", "guide-folders36", "guide-playlists36", "playlist-smart", "playlist-browser"});
    std::shared_ptr<KodiRecordingGuideView> view = std::make_shared<KodiRecordingGuideView>();
    std::shared_ptr<RecordingKodiLibrary> library = std::make_shared<RecordingKodiLibrary>();
    // Declared last so that it is destroyed first, while the activity it points to still exists.
    GuideDelegate guide;
};
