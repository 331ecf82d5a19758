/*
 * The fixtures put a real GuideDelegate between recorders: a test sends feedback or view events
 * into the guide, then reads what reached the view, the application host or the media library. The
 * host and the library write calls down in order and send no feedback, so a device's reply has to
 * come from the test through incFeedback. Both are registered outside the fixture, so the SetUp
 * that installs one is paired with a TearDown that removes it. The iTunes fixture adds its library
 * on top of the plain fixture.
 */
#pragma once
// What the guide tests share: an application host that records alerts and sheets, and a fixture
// with a guide, its activity and a recording view.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinApplicationDelegate.h"
#include "guide/GuideDelegate.h"
#include "guide/GuideMediaLibrary.h"
#include "support/FakeGuideActivity.h"
#include "support/RecordingGuideView.h"

// Entries read title first, as in "Title: Pick", though the message is the first argument. sheets
// and sheetButtons grow together, so one index finds a sheet's text and its buttons.
class RecordingApplicationHost final : public TovrinApplicationDelegate {
public:
    void showAlertMessage(const std::string& message, const std::string& title) override { alerts.push_back(title + ": " + message); }
    void showActionSheetButtons(const Array& buttons, const std::string& message, const std::string& title) override {
        sheets.push_back(title + ": " + message);
        sheetButtons.push_back(buttons);
    }
    bool isShowingAlert() override { return showing; }
    std::vector<std::string> alerts, sheets;
    std::vector<Array> sheetButtons;
    // A test sets this to tell the guide that an alert is on screen; showAlertMessage does not
    // change it.
    bool showing = false;
};

class GuideStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        TovrinApplication::shared().setDelegate(&host);
        guide.setActivityController(&activity);
        guide.setGuideView(view);
    }
    // The application object is shared and the host dies with the fixture, so the pointer has to
    // be taken back before the next test.
    void TearDown() override { TovrinApplication::shared().setDelegate(nullptr); }

    static Value list(std::initializer_list<Value> items) { return Value(Array::make(items)); }
    static Value row(const char* name) { return Value(Dictionary::make({{"chname", name}})); }

    // The activity, host and view are declared before the guide and so are destroyed after it. The
    // guide is given a pointer to the activity, which must not dangle while the guide exists.
    FakeGuideActivity activity;
    RecordingApplicationHost host;
    std::shared_ptr<RecordingGuideView> view = std::make_shared<RecordingGuideView>();
    GuideDelegate guide;
};


// A media library that records the requests the guide sends it.
class RecordingMediaLibrary final : public GuideMediaLibrary {
public:
    // Count requests have names of their own, so asking for the number of artists cannot pass for
    // fetching them.
    void dacpFetchArtistsCount(CommandParser&) override { record("artistsCount"); }
    void dacpFetchPlaylists(CommandParser&) override { record("playlists"); }
    void dacpFetchPlaylist(CommandParser&, const Value& playlist) override { record("playlist:" + playlist.objectForKey("name").description()); }
    void dacpFetchArtists(CommandParser&) override { record("artists"); }
    void dacpFetchAlbums(CommandParser&) override { record("albums"); }
    void dacpFetchComposers(CommandParser&) override { record("composers"); }
    void dacpFetchGenres(CommandParser&) override { record("genres"); }
    void dacpFetchSongs(CommandParser&) override { record("songs"); }
    void dacpFetchAudiobooks(CommandParser&) override { record("audiobooks"); }
    void dacpFetchMusicVideos(CommandParser&) override { record("musicVideos"); }
    void dacpFetchAlbumsForArtist(CommandParser&, const Value& artist) override { record("albumsFor:" + artist.objectForKey("name").description()); }
    void dacpFetchAlbumsForComposer(CommandParser&, const std::string& composer) override { record("albumsForComposer:" + composer); }
    void dacpFetchArtistsForGenre(CommandParser&, const std::string& genre) override { record("artistsForGenre:" + genre); }
    // A request to save adds a suffix, as in songsFor:Blue:save, so a test can tell the two uses
    // apart.
    void dacpFetchSongsForAlbum(CommandParser&, const Value& album, bool save) override {
        record("songsFor:" + album.objectForKey("name").description() + (save ? ":save" : ""));
    }
    void dacpPlayPlaylist(CommandParser&, const Value& playlist) override { record("play:" + playlist.objectForKey("name").description()); }
    // Shares the play prefix with dacpPlayPlaylist and adds the item: play:Mix is the whole list,
    // play:Mix:Song one item of it.
    void dacpPlayPlaylistItem(CommandParser&, const Value& playlist, const Value& item) override {
        record("play:" + playlist.objectForKey("name").description() + ":" + item.objectForKey("name").description());
    }
    void dacpATVProxyPlayItem(CommandParser&, const Value& item) override { record("proxyPlay:" + item.objectForKey("name").description()); }
    void dacpFetchAlbumsCount(CommandParser&) override { record("albumsCount"); }
    void dacpFetchAudiobooksCount(CommandParser&) override { record("audiobooksCount"); }
    void dacpFetchComposersCount(CommandParser&) override { record("composersCount"); }
    void dacpFetchGenresCount(CommandParser&) override { record("genresCount"); }
    void dacpFetchSongsCount(CommandParser&) override { record("songsCount"); }
    void dacpFetchMusicVideosCount(CommandParser&) override { record("musicVideosCount"); }
    void dacpFetchAlbumsForComposerCount(CommandParser&, const std::string& composer) override { record("albumsForComposerCount:" + composer); }
    void dacpFetchArtistsForGenreCount(CommandParser&, const std::string& genre) override { record("artistsForGenreCount:" + genre); }
    void dacpFetchArtworkForAlbum(CommandParser&, const Value& album) override { record("albumArt:" + album.objectForKey("id").description()); }
    void dacpFetchArtworkForItem(CommandParser&, const Value& item) override { record("itemArt:" + item.objectForKey("id").description()); }
    void dacpFetchArtworkForPlaylist(CommandParser&, const Value& list) override { record("playlistArt:" + list.objectForKey("id").description()); }
    void dacpFetchMovies(CommandParser&) override { record("movies"); }
    void dacpFetchTVShows(CommandParser&) override { record("tvShows"); }
    // Shows and seasons are read by chname, the key of a guide row, where artists and albums above
    // use name.
    void dacpFetchTVShowSeasonsForTVShow(CommandParser&, const Value& show) override { record("seasonsFor:" + show.objectForKey("chname").description()); }
    void dacpFetchTVShowEpisodesForSeason(CommandParser&, const Value& season) override {
        record("episodesFor:" + season.objectForKey("chname").description());
    }
    void dacpATVResetNavigationState(CommandParser&) override { record("resetNavigation"); }
    void dacpATVPlayItem(CommandParser&, const Value& item) override { record("atvPlay:" + item.objectForKey("name").description()); }

    void record(std::string request) { requests.push_back(std::move(request)); }
    std::vector<std::string> requests;
};

class GuideITunesTest : public GuideStateTest {
protected:
    void SetUp() override {
        GuideStateTest::SetUp();
        activity.iTunes = true;
        installGuideMediaLibrary(library);
    }
    // Undone in reverse order of SetUp. Without the null install the library would stay in place
    // for tests that expect none.
    void TearDown() override {
        installGuideMediaLibrary(nullptr);
        GuideStateTest::TearDown();
    }

    static Value playlist(const char* name, std::int64_t type, std::int64_t count = 3) {
        return Value(Dictionary::make({{"name", name}, {"type", type}, {"count", count}}));
    }
    static Value rowOfType(const char* name, std::int64_t type, const Value& record = Value()) {
        MutableDictionary made = MutableDictionary::make({{"chname", name}, {"userDataType", type}});
        // Without a record the userData key is left out, not stored as nil.
        if (!record.isNil()) made.setObject(record, "userData");
        return Value(made);
    }
    // The lists go in as feedback from the activity's primary device, so the guide's own code
    // builds the rows that the view gets.
    void showPlaylists(std::initializer_list<Value> lists) {
        guide.incFeedback(Value(Array::make(lists)), FeedbackBrowserPlaylists, activity.primary);
    }

    // Kept here as well as handed to installGuideMediaLibrary, so a test can read requests after
    // the guide has made them.
    std::shared_ptr<RecordingMediaLibrary> library = std::make_shared<RecordingMediaLibrary>();
};
