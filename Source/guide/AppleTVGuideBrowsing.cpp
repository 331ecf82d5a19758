/*
 * Shows an Apple TV's library as pages of the guide, keeping no state of its own: the lists, the
 * set-aside albums and the current level ("display") all live in the GuideDelegate. Opening a row
 * pushes the old level onto the view's stack, requests a list where one is needed and writes the
 * new level. Answers come back later through the inc functions, which, apart from tracks, compare
 * "display" with the level they serve and leave the page alone when it differs. Going back pops
 * the stack and restores the saved level without fetching the page again.
 */
#include "guide/AppleTVGuideBrowsing.h"

#include <memory>

#include "feedback/CommandParser.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/StringDisplay.h"
#include "guide/GuideActivity.h"
#include "guide/GuideDelegate.h"
#include "guide/GuideMediaLibrary.h"
#include "guide/GuideRows.h"
#include "guide/ListingsSearchText.h"
#include "guide/iTunesArtworkQueue.h"

namespace {

using ATV = AppleTVGuideBrowsing;

// A missing or non-numeric "display" reads as 0, which is no RowType, so the level tests and
// switches below then match nothing.
std::int64_t appleTVDisplay(const GuideDelegate& guide) { return requireNumber(guide.playlistObject("display")).asInteger().value_or(0); }

// Null both without a controller and without a parser; callers then skip the request and still
// update the page.
std::shared_ptr<CommandParser> appleTVParser(const GuideDelegate& guide) {
    GuideActivity* activity = guide.activityController();
    return activity ? activity->commandParser() : nullptr;
}

// The fallback is used when the record has no string under "name".
std::string appleTVName(const Value& record, const char* fallback) { return record.objectForKey("name").asString().value_or(fallback); }

// Whether the view shows a row of the category already (a second result adds nothing).
bool appleTVShowsCategory(const GuideDelegate& guide, std::int64_t type) {
    // Without a view nothing can be on show, so the answer is false and the chain of fetches can
    // still go on.
    GuideViewControllerProtocol* view = guide.guideView();
    if (!view) return false;
    for (const Value& row : view->favoritesObj())
        if (requireNumber(row.objectForKey("userDataType")).asInteger() == type) return true;
    return false;
}

// One step of the top-level chain: ask for the next list, then add the category when it has items.
void appleTVTopLevelStep(GuideDelegate& guide, std::int64_t type, const Value& list, const char* title, const char* image, const char* singular,
                         const char* plural, void (GuideMediaLibrary::*next)(CommandParser&)) {
    // Tested before the next request as well as before the row: a list that arrives below the top
    // level, or for a category already on the page, neither adds a row nor sets off the rest of
    // the chain again.
    if (appleTVDisplay(guide) != ATV::Top || appleTVShowsCategory(guide, type)) return;
    // The next list is requested before the empty test below, so an empty category does not end
    // the chain: a library without albums still goes on to movies and TV shows.
    if (next)
        if (const std::shared_ptr<CommandParser> parser = appleTVParser(guide)) ((*guideMediaLibrary()).*next)(*parser);
    if (list.count() == 0) return;
    // The count becomes the row's text, for instance "1 album" for one and "12 albums" for twelve.
    // The row carries no record, only its type, which is all that selectedPlaylist needs to open a
    // category.
    if (GuideViewControllerProtocol* view = guide.guideView())
        view->addFavorite(Value(GuideDelegate::iTunesNewFavoritesItem(title, image, GuideDelegate::favoritesCount(Value(static_cast<std::int64_t>(list.count())), singular, plural),
                                                                      std::nullopt, Value(), static_cast<std::uint64_t>(type))));
}

// For the pages without a section index; incTrackList sets its rows itself because it may want
// one.
void appleTVShow(GuideDelegate& guide, const Array& rows) {
    if (GuideViewControllerProtocol* view = guide.guideView()) {
        view->setPlaylistItems(rows);
        view->setPlaylistShowSectionIndexes(false);
    }
}

// Copies of the rows the library built, as rows of this family.
Array appleTVRowsOfType(const Value& list, std::int64_t type, bool playable) {
    MutableArray rows = MutableArray::make();
    for (const Value& built : list.asArray().value_or(Array::make())) {
        // Works on a mutable copy, so the list held by the guide keeps its own rows. An element
        // that is not a dictionary becomes a row with just the keys set here instead of being
        // dropped, which keeps the positions equal to those in the list.
        MutableDictionary row = built.asDictionary().value_or(Dictionary::make()).mutableCopy();
        // Replaces whatever type the row had: selectedPlaylist picks the next level from this
        // number.
        row.setObject(Value(type), "userDataType");
        if (playable) {
            row.setObject(Value(1), "accessory");
            row.setObject(Value("info"), "tap");
        }
        rows.addObject(Value(row.copy()));
    }
    return rows.copy();
}

// Starts over from an empty page. The level is written after the old playlist objects are reset
// and before the artists are requested, since appleTVTopLevelStep ignores a list unless "display"
// is Top.
void appleTVShowTopLevel(GuideDelegate& guide) {
    GuideViewControllerProtocol* view = guide.guideView();
    if (view) view->resetPlaylistState();
    guide.resetPlaylistObjects();
    guide.setPlaylists(Value());
    guide.removeAllStatusObjects();
    guide.setPlaylistObject(Value(std::int64_t{ATV::Top}), "display");
    if (view) view->setPlaylistTitle("Apple TV");
    // Only the artists are requested here; each answer then requests the next list through
    // appleTVTopLevelStep.
    if (const std::shared_ptr<CommandParser> parser = appleTVParser(guide)) guideMediaLibrary()->dacpFetchArtists(*parser);
    if (view) view->setPlaylistItems(Array::make());
}

// Takes the small dictionary that selectedPlaylist pushed, which holds just the "display" of the
// level being returned to. The view restores its own page; this brings the guide's state back in
// line with it.
void appleTVResetLocalStatePoppedState(GuideDelegate& guide, const Value& popped) {
    const Value display = popped.objectForKey("display");
    guide.setPlaylistObject(display, "display");
    if (requireNumber(display).asInteger() == std::optional<std::int64_t>(ATV::Top)) {
        if (const std::shared_ptr<CommandParser> parser = appleTVParser(guide)) guideMediaLibrary()->dacpATVResetNavigationState(*parser);
        // While an artist is open, albums() holds that artist's albums alone, so the full list set
        // aside earlier goes back once the top level is reached. Clearing the saved copy lets the
        // next visit to an artist save a fresh one.
        if (!guide.savedAlbums().isNil()) {
            guide.setAlbums(guide.savedAlbums());
            guide.setSavedAlbums(Value());
        }
    }
    // Done for every popped level, so pending artwork of the page being left is not carried into
    // the one restored.
    guide.setPlaylistObject(Value(), iTunesArtworkQueue::pendingKey);
}

}  // namespace

// --- Rows ----------------------------------------------------------------------------------------

Array AppleTVGuideBrowsing::artistRows(const GuideDelegate& guide) {
    // The whole artist record travels with the row, because selectedPlaylist needs it to request
    // that artist's albums. A nil list gives no rows.
    MutableArray rows = MutableArray::make();
    for (const Value& artist : guide.artists().asArray().value_or(Array::make()))
        rows.addObject(Value(GuideDelegate::iTunesNewFavoritesItem(appleTVName(artist, "Unknown Artist"), "guide-artist36", std::nullopt, std::nullopt, artist, Artist)));
    return rows.copy();
}

// Serves two pages: all albums, opened from the top level, and one artist's albums, when incAlbums
// runs at the Artist level. It shows whichever list the guide holds at that moment.
Array AppleTVGuideBrowsing::albumRows(const GuideDelegate& guide) {
    MutableArray rows = MutableArray::make();
    for (const Value& album : guide.albums().asArray().value_or(Array::make()))
        rows.addObject(Value(GuideDelegate::iTunesNewFavoritesItem(appleTVName(album, "Unknown Album"), "guide-album36", album.objectForKey("albumArtist").asString(),
                                                                   std::nullopt, album, Album)));
    return rows.copy();
}

Array AppleTVGuideBrowsing::movieRows(const GuideDelegate& guide) {
    MutableArray rows = MutableArray::make();
    for (const Value& movie : guide.moviesTrackList().asArray().value_or(Array::make())) {
        // An Apple TV's movie shows its artist, when it has one, and its length.
        std::optional<std::string> left = movie.objectForKey("artist").asString();
        // An empty artist counts as none, so the row gets no left text instead of a blank one.
        if (left && left->empty()) left.reset();
        // A missing or negative time is shown as zero. The clamp has to come before the unsigned
        // cast, where -1 would turn into 18446744073709551615 milliseconds.
        const std::optional<std::int64_t> time = requireNumber(movie.objectForKey("time")).asInteger();
        MutableDictionary row = GuideDelegate::iTunesNewFavoritesItem(appleTVName(movie, "Unknown Movie"), "playlist-movie", left,
                                                                      stringWithMilliseconds(static_cast<std::uint64_t>(std::max<std::int64_t>(time.value_or(0), 0))),
                                                                      movie, Movie);
        row.setObject(Value(1), "accessory");
        row.setObject(Value("info"), "tap");
        // Statuses 0, 1 and 2 give a value; with another or none the row has no "watched" key at
        // all.
        if (const Value watched = GuideDelegate::watchedValueFromPlayedBubbleStatus(movie.objectForKey("playedBubbleStatus")); !watched.isNil())
            row.setObject(watched, "watched");
        rows.addObject(Value(row.copy()));
    }
    return rows.copy();
}

// The library has built these rows already, so they are only copied and given the type TVShow.
Array AppleTVGuideBrowsing::tvShowRows(const GuideDelegate& guide) { return appleTVRowsOfType(guide.tvShowsList(), TVShow, false); }

// --- Lists from the intake -----------------------------------------------------------------------

void AppleTVGuideBrowsing::incArtists(GuideDelegate& guide) {
    // Acts at the top level only. The Artists page is built by selectedPlaylist from the stored
    // list, not from here.
    appleTVTopLevelStep(guide, Artists, guide.artists(), "Artists", "guide-artist36", "artist", "artists", &GuideMediaLibrary::dacpFetchAlbums);
}

void AppleTVGuideBrowsing::incAlbums(GuideDelegate& guide) {
    // The same feedback answers two requests. At Artist it is the answer to
    // dacpFetchAlbumsForArtist and fills the open page; otherwise it is treated as the second link
    // of the top-level chain, which ignores it below the top.
    const std::int64_t display = appleTVDisplay(guide);
    if (display == Artist) appleTVShow(guide, albumRows(guide));
    else appleTVTopLevelStep(guide, Albums, guide.albums(), "Albums", "guide-album36", "album", "albums", &GuideMediaLibrary::dacpFetchMovies);
}

void AppleTVGuideBrowsing::incMovies(GuideDelegate& guide) {
    appleTVTopLevelStep(guide, Movies, guide.moviesTrackList(), "Movies", "playlist-movie", "movie", "movies", &GuideMediaLibrary::dacpFetchTVShows);
}

void AppleTVGuideBrowsing::incTVShows(GuideDelegate& guide) {
    // The last link of the chain, hence no next request.
    appleTVTopLevelStep(guide, TVShows, guide.tvShowsList(), "TV Shows", "playlist-tv", "show", "shows", nullptr);
}

void AppleTVGuideBrowsing::incTVShowSeasons(GuideDelegate& guide) {
    // Fills the page of an open show. A nil list leaves the page as it is, while an empty one
    // clears it.
    if (appleTVDisplay(guide) == TVShow && !guide.tvShowSeasonList().isNil()) appleTVShow(guide, appleTVRowsOfType(guide.tvShowSeasonList(), Season, false));
}

void AppleTVGuideBrowsing::incTVShowEpisodes(GuideDelegate& guide) {
    // Episodes are marked playable, and their type makes selectedPlaylist return true instead of
    // opening a level.
    if (appleTVDisplay(guide) == Season && !guide.tvShowsTrackList().isNil()) appleTVShow(guide, appleTVRowsOfType(guide.tvShowsTrackList(), Episode, true));
}

void AppleTVGuideBrowsing::incTrackList(GuideDelegate& guide) {
    MutableArray rows = MutableArray::make();
    for (const Value& track : guide.trackList().asArray().value_or(Array::make())) {
        // A track without a media kind becomes -1, which falls outside the range 0 to 6 tested
        // below and so shows no length.
        const std::int64_t kind = requireNumber(track.objectForKey("mediaKind")).asInteger().value_or(-1);
        const Value episode = track.objectForKey("episodeNumber");
        // Episode 3 named "Pilot" becomes "3. Pilot"; a track without an episode number shows its
        // name alone, and one without a name has an empty title, not an "Unknown" one.
        const std::string title = (episode.isNil() ? "" : episode.description() + ". ") + appleTVName(track, "");
        const std::optional<std::int64_t> time = requireNumber(track.objectForKey("time")).asInteger();
        const std::optional<std::string> right = kind >= 0 && kind < 7 ? std::optional<std::string>(stringWithMilliseconds(
                                                                                 static_cast<std::uint64_t>(std::max<std::int64_t>(time.value_or(0), 0))))
                                                                           : std::nullopt;
        MutableDictionary row = GuideDelegate::iTunesNewFavoritesItem(title, "guide-song36", guide.iTunesLeftForTrack(track, kind), right, track, Track);
        // A tap plays a track, whereas movies and episodes answer a tap with "info";
        // playlistCommand handles both words.
        row.setObject(Value("play"), "tap");
        if (const Value watched = GuideDelegate::watchedValueFromPlayedBubbleStatus(track.objectForKey("playedBubbleStatus")); !watched.isNil())
            row.setObject(watched, "watched");
        rows.addObject(Value(row.copy()));
    }
    if (GuideViewControllerProtocol* view = guide.guideView()) {
        view->setPlaylistItems(rows.copy());
        // The guide decides from the finished rows whether a section index is worth showing.
        view->setPlaylistShowSectionIndexes(guide.iTunesShouldEnableSectionIndexesForDataSource(rows.copy()));
    }
}

void AppleTVGuideBrowsing::incArtwork(GuideDelegate& guide, const Value& image, const Value& itemID) {
    // "display" is the type of the row that opened the page, not of the rows on it: at Artist the
    // page lists albums, so it shares a case with Albums. The Album or Item kind must match the
    // one didDisplayFavorite queues for the same level. The key says which field of a record is
    // compared with the picture's itemID.
    switch (appleTVDisplay(guide)) {
        case Artist:
        case Albums: iTunesArtworkQueue::incArtwork(guide, image, itemID, "id", iTunesArtworkQueue::Album, true); break;
        case Album: iTunesArtworkQueue::incArtwork(guide, image, itemID, "artworkId", iTunesArtworkQueue::Album, true); break;
        case Movies: iTunesArtworkQueue::incArtwork(guide, image, itemID, "id", iTunesArtworkQueue::Item, true); break;
        case TVShows:
        case TVShow:
        case Season: iTunesArtworkQueue::incArtwork(guide, image, itemID, "artworkId", iTunesArtworkQueue::Item, true); break;
        default: break;
    }
}

// --- View callbacks ------------------------------------------------------------------------------

bool AppleTVGuideBrowsing::selectedPlaylist(GuideDelegate& guide, const Value& item, std::int64_t index) {
    GuideViewControllerProtocol* view = guide.guideView();
    // Index -1 goes back one level. With no view, or nothing left to pop, the page stays as it is.
    if (index == -1) {
        if (const std::optional<Value> popped = view ? view->setPlaylistPopPlaylist() : std::nullopt) appleTVResetLocalStatePoppedState(guide, *popped);
        return false;
    }
    // Index -2 goes back to the first level. From Top, Artists, Artist the pops restore display 2
    // and then 1. When nothing could be popped the guide is at the bottom already, and the top
    // level is loaded anew.
    if (index == -2) {
        bool first = true;
        while (const std::optional<Value> popped = view ? view->setPlaylistPopPlaylist() : std::nullopt) {
            appleTVResetLocalStatePoppedState(guide, *popped);
            first = false;
        }
        if (first) appleTVShowTopLevel(guide);
        return false;
    }
    // No row and no special index means the first display of the library.
    if (item.isNil()) {
        appleTVShowTopLevel(guide);
        return false;
    }
    const std::int64_t type = requireNumber(item.objectForKey("userDataType")).asInteger().value_or(0);
    if (type == Track || type == Movie || type == Episode) return true;
    // A row of no known type, including one without a type (0), stops here, before the push, so
    // that the stack gets no entry for a level that never opened.
    if (type != Artists && type != Artist && type != Albums && type != Album && type != Movies && type != TVShows && type != TVShow && type != Season)
        return false;

    // Saves the level being left, so it must run before "display" is overwritten further down. At
    // the first display there is no level yet and nothing is pushed.
    if (const Value display = guide.playlistObject("display"); !display.isNil() && view) {
        view->setPlaylistPushPlaylist(Value(Dictionary::make({{"display", display}})));
        view->setPlaylistLargeMedia(false);
    }
    const std::shared_ptr<CommandParser> parser = appleTVParser(guide);
    GuideMediaLibrary& library = *guideMediaLibrary();
    const Value record = item.objectForKey("userData");
    Array rows = Array::make();
    bool large = true;
    switch (type) {
        case Artists:
            rows = artistRows(guide);
            large = false;
            break;
        case Artist:
            if (parser) library.dacpFetchAlbumsForArtist(*parser, record);
            // Keeps the full list before the artist's albums replace it. It is saved only when
            // none is held: after going back from one artist and opening another, albums() may
            // hold the first artist's albums, and saving those would lose the full list.
            if (guide.savedAlbums().isNil()) guide.setSavedAlbums(guide.albums());
            break;
        case Albums: rows = albumRows(guide); break;
        case Album:
            if (parser) library.dacpFetchSongsForAlbum(*parser, record, true);
            break;
        case Movies: rows = movieRows(guide); break;
        case TVShows: rows = tvShowRows(guide); break;
        case TVShow:
            // Show and season requests take the whole row, not its "userData" as the artist and
            // album requests do.
            if (parser) library.dacpFetchTVShowSeasonsForTVShow(*parser, item);
            break;
        case Season:
            if (parser) library.dacpFetchTVShowEpisodesForSeason(*parser, item);
            break;
        default: break;
    }
    if (view) {
        view->setPlaylistBack(true);
        view->setPlaylistTitle(item.objectForKey("chname").asString().value_or(""));
        view->setPlaylistLargeMedia(large);
    }
    // Written so that the answer to a request made above finds its level open. Levels that had to
    // ask the library show an empty page until then; Artists, Albums, Movies and TVShows have
    // their rows at once from stored lists.
    guide.setPlaylistObject(Value(type), "display");
    appleTVShow(guide, rows);
    return false;
}

void AppleTVGuideBrowsing::playlistCommand(GuideDelegate& guide, const std::string& command, const Array& items) {
    if (items.empty()) return;
    // Only the first row is acted on, even when several are passed.
    const Value row = items.firstObject();
    if (command == "play") {
        if (const std::shared_ptr<CommandParser> parser = appleTVParser(guide)) guideMediaLibrary()->dacpATVPlayItem(*parser, row.objectForKey("userData"));
    } else if (command == "info") {
        // The view reports no rectangle: an info command searches the listings for the row.
        searchForFavoritesItem(guide, row);
    }
}

void AppleTVGuideBrowsing::didDisplayFavorite(GuideDelegate& guide, const Value& item, GuideIndexPath path) {
    // Queues artwork for rows as they come into view, under the same Album or Item split as
    // incArtwork. The top level and the artists list fetch none.
    switch (appleTVDisplay(guide)) {
        case Artist:
        case Albums:
        case Album: iTunesArtworkQueue::queueRow(guide, item, path, iTunesArtworkQueue::Album); break;
        case Movies:
        case TVShows:
        case TVShow:
        case Season: iTunesArtworkQueue::queueRow(guide, item, path, iTunesArtworkQueue::Item); break;
        default: break;
    }
}

void AppleTVGuideBrowsing::searchForFavoritesItem(GuideDelegate& guide, const Value& item) {
    GuideViewControllerProtocol* view = guide.guideView();
    if (!view) return;
    const Value record = item.objectForKey("userData");
    const std::optional<std::string> name = item.objectForKey("chname").asString();
    const std::optional<std::int64_t> kind = requireNumber(record.objectForKey("mediaKind")).asInteger();
    // Uses the record's own name before the row's title, since a title built by incTrackList can
    // start with an episode number, as in "3. Pilot".
    if (kind == 1) {
        view->searchWithFilter(record.objectForKey("name").asString().value_or(name.value_or("")), 2);
    } else if (kind == 4) {
        // When no filter can be made from the series and episode names, no search is started.
        if (const std::optional<std::string> filter = searchFilterForSeries(record.objectForKey("seriesName").asString(), record.objectForKey("name").asString()))
            view->searchWithFilter(filter, 7);
    } else {
        view->searchWithFilter(name, 1);
    }
}
