// Kodi navigation: the level on show ("display"), what choosing a row opens, back and restart.
#include "feedback/CommandParser.h"
#include "guide/GuideActivity.h"
#include "guide/GuideDelegate.h"
#include "guide/GuideViewControllerProtocol.h"
#include "guide/KodiGuideFamily.h"
#include "guide/KodiGuideLibrary.h"
#include "guide/KodiGuideListRules.h"

namespace {

// Leaf rows open no further level: they are not pushed for back, send no request here and make
// xbmcSelectedPlaylist return true. Type 10 is the song row.
bool kodiNavigationIsLeaf(std::uint32_t kind) { return kind == 10 || kind == 19 || kind == 29 || kind == 36; }

// Tries the unsigned reading first, then the signed one; a value with neither reads as 0, which
// matches no level.
std::uint32_t kodiNavigationCode(const Value& number) {
    return static_cast<std::uint32_t>(requireNumber(number).asUnsigned().value_or(requireNumber(number).asInteger().value_or(0)));
}

}  // namespace

// The level is kept among the guide's playlist objects and not in this class, so whatever resets
// those objects affects it as well.
std::uint32_t KodiGuideFamily::display() const { return kodiNavigationCode(guide_.playlistObject("display")); }
void KodiGuideFamily::setDisplay(std::uint32_t code) { guide_.setPlaylistObject(Value(code), "display"); }

// Null without an activity or while the activity has no parser. Callers test it before they send,
// and the pointer is borrowed, not owned.
CommandParser* KodiGuideFamily::parser() const {
    const GuideActivity* activity = guide_.activityController();
    return activity ? activity->commandParser().get() : nullptr;
}

void KodiGuideFamily::restart() {
    GuideViewControllerProtocol* shown = view();
    if (shown) shown->resetPlaylistState();
    guide_.resetPlaylistObjects();
    guide_.setPlaylists(Value());
    guide_.removeAllStatusObjects();
    // Has to follow resetPlaylistObjects, because the level is stored among the objects that call
    // resets. The guide's state is put back even when no view is there to be updated.
    setDisplay(1);
    if (!shown) return;
    shown->setPlaylistTitle("Kodi");
    shown->setPlaylistHasSearch(true);
    shown->setPlaylistItems(Array::make());
    shown->setPlaylistShowSectionIndexes(false);
}

// No value means "leave the list on show alone", whereas an empty array clears it. The section
// index choice is made again for each new set of rows.
void KodiGuideFamily::showRows(const std::optional<Array>& rows) {
    GuideViewControllerProtocol* shown = view();
    if (!rows || !shown) return;
    shown->setPlaylistItems(*rows);
    shown->setPlaylistShowSectionIndexes(xbmcShouldEnableSectionIndexesForDataSource(*rows));
}

// Index -1 goes back a level and -2 restarts, as does a nil row with any index but -1. True leaves
// the row to the caller (leaf rows, some file browser entries, or no list to show); false means
// the choice has been dealt with here.
bool KodiGuideFamily::xbmcSelectedPlaylist(const Value& row, std::int64_t index) {
    GuideViewControllerProtocol* shown = view();
    if (index == -2 || (row.isNil() && index != -1)) {
        restart();
        return false;
    }
    if (index == -1) {
        // Takes the record pushed when the level was entered. Level 1 is the top, so going back to
        // it is a full restart; without a view or a record the code is 0.
        const std::optional<Value> record = shown ? shown->setPlaylistPopPlaylist() : std::nullopt;
        const std::uint32_t code = record ? kodiNavigationCode(record->objectForKey("display")) : 0;
        if (code == 1) {
            restart();
            return false;
        }
        setDisplay(code);
        // The all-songs list holds only leaf rows, so no deeper level can return to it and the
        // mark can go on every step back.
        guide_.setPlaylistObject(Value(), "browsingAllSongs");
        return false;
    }

    const std::uint32_t kind = kodiNavigationCode(row.objectForKey("userDataType"));
    const Value userData = row.objectForKey("userData");
    const std::optional<std::string> title = kodiRowText(row, "chname");
    // Stores the level being left, so it must run before setDisplay below. Choosing an artist
    // (kind 4) in the artist list (3) pushes 3, and back then restores 3. Browser entries (46) are
    // not pushed: moving between folders stays on one level, and back leaves the browser as a
    // whole.
    if (kind != 46 && !kodiNavigationIsLeaf(kind) && !guide_.playlistObject("display").isNil() && shown) {
        shown->setPlaylistPushPlaylist(Value(Dictionary::make({{"display", guide_.playlistObject("display")}})));
        shown->setPlaylistLargeMedia(false);
    }
    if (kodiNavigationIsLeaf(kind)) return true;

    CommandParser* commands = parser();
    KodiGuideLibrary& library = *kodiGuideLibrary();
    if (kind == 46) {
        const Value fileType = userData.objectForKey("fileType");
        if (fileType.isNil()) return true;
        const std::int64_t type = requireNumber(fileType).asInteger().value_or(0);
        if (type == 0) return false;
        const std::string path = kodiRowText(userData, "path").value_or("");
        // Type 1 is listed as a folder further down; any other non-zero type is judged by its
        // extension.
        if (type != 1) {
            const std::size_t dot = path.find_last_of('.');
            const std::size_t slash = path.find_last_of('/');
            // The dot counts only after the last slash: "/old.music/track" has no extension, while
            // "/music/track.mp3" gives "mp3".
            const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
            const std::int64_t media = hasExtension ? GuideDelegate::fileExtensionFileTypeForItemExtension(path.substr(dot + 1)) : 0;
            return media == 1 || media == 2;
        }
        if (shown) shown->setPlaylistExtraCommand(std::nullopt);
        if (commands) library.xbmcFetchFileBrowserListForPath(*commands, path);
        guide_.setPlaylistObject(Value(), "browsingAllSongs");
        // Empties the list at once; the folder's listing arrives later as feedback.
        showRows(Array::make());
        return false;
    }

    // Starts as an empty list, so kinds that only send a request clear the old rows while the
    // reply is on its way. Kinds built from stored records replace it.
    std::optional<Array> rows = Array::make();
    bool refused = false;
    // For requests the library can turn down: its NO, or having no parser, marks the choice as
    // refused, and the browsing restarts below.
    const auto ask = [&](auto request) {
        if (commands) refused = !request(*commands);
        else refused = true;
    };
    if (kind >= 2 && kind <= 45) {
        if (shown) {
            shown->setPlaylistBack(true);
            if (kind == 43 || kind == 44) shown->setPlaylistExtraCommand(std::string("clearqueue"));
            // These kinds show a fixed title in place of the row's own. A row with neither leaves
            // the title as it was.
            const char* fixed = kind == 8 ? "Music Genres" : kind == 15 ? "Movie Genres" : kind == 25 ? "TV Show Genres" : kind == 32 ? "Music Video Genres" : nullptr;
            if (fixed) shown->setPlaylistTitle(fixed);
            else if (title) shown->setPlaylistTitle(*title);
        }
        setDisplay(kind);
        // Unlike ask, a missing parser is no refusal here: the level still opens, with an empty
        // list.
        const auto fetch = [&](KodiGuideFetch request) {
            if (commands) library.xbmcFetch(*commands, request);
        };
        const std::string chname = title.value_or("");
        // TV show and music video lists look up the genre or year in userData, while the movie
        // lists use the row's title.
        const std::string genreOrYear = userData.asString().value_or("");
        switch (kind) {
            case 2: fetch(KodiGuideFetch::Artists); break;
            case 3: rows = xbmcArtists(); break;
            case 4: rows = xbmcAlbumsForArtistId(userData.objectForKey("id")); break;
            case 5: rows = xbmcAlbumsForArtistId(Value()); break;
            case 6: rows = xbmcSongsForAlbumId(userData.objectForKey("id"), true); break;
            case 7: rows = xbmcMusicGenres(); break;
            case 8: rows = xbmcAlbumsForGenreId(userData.objectForKey("id")); break;
            case 9: rows = xbmcSongsForAlbumId(Value(), true); break;
            case 11: fetch(KodiGuideFetch::Movies); break;
            case 12: rows = xbmcMoviesForMovies(guide_.moviesTrackList()); break;
            case 13: rows = xbmcMovieSets(); break;
            case 14: ask([&](CommandParser& p) { return library.xbmcFetchMovieSetForItem(p, userData); }); break;
            case 15: rows = xbmcMovieGenres(); break;
            case 16: rows = xbmcMoviesForGenre(chname); break;
            case 17: rows = xbmcMovieYears(); break;
            case 18: rows = xbmcMoviesForYear(chname); break;
            case 20: fetch(KodiGuideFetch::TVShows); break;
            case 21: rows = xbmcTVShowsForTVShows(guide_.tvShowsList()); break;
            case 22:
                // Forgets the previous show before the seasons are asked for, so that kinds 23 and
                // 24 do not take their episodes from it.
                guide_.setPlaylistObject(Value(), "cachedSeriesId");
                ask([&](CommandParser& p) { return library.xbmcFetchTVShowSeasonsForItem(p, userData); });
                break;
            case 23:
            case 24: {
                // Kind 23 stores -1 in place of a season and kind 24 the row's own season. It is
                // stored even when the episodes must first be fetched, so the choice is still
                // known once they arrive.
                guide_.setPlaylistObject(kind == 23 ? Value(-1) : userData.objectForKey("seasonNumber"), "displaySeasonNumber");
                if (!guide_.playlistObject("cachedSeriesId").isNil()) {
                    rows = xbmcTVShowEpisodesForSeasonNumber(guide_.playlistObject("displaySeasonNumber"));
                } else if (commands) {
                    // The two rows keep the series id under different keys: "id" for kind 23,
                    // "seriesId" for kind 24. The answer is not looked at, so a NO leaves an empty
                    // list and does not restart.
                    library.xbmcFetchTVShowsForSeriesId(*commands, userData.objectForKey(kind == 23 ? "id" : "seriesId"));
                }
                break;
            }
            case 25: rows = xbmcTVShowGenres(); break;
            case 26: rows = xbmcTVShowsForGenre(genreOrYear); break;
            case 27: rows = xbmcTVShowYears(); break;
            case 28: rows = xbmcTVShowsForYear(genreOrYear); break;
            case 30: fetch(KodiGuideFetch::MusicVideos); break;
            case 31: rows = xbmcMusicVideosForMusicVideos(guide_.musicVideosList()); break;
            case 32: rows = xbmcMusicVideoGenres(); break;
            case 33: rows = xbmcMusicVideosForGenre(genreOrYear); break;
            case 34: rows = xbmcMusicVideoYears(); break;
            case 35: rows = xbmcMusicVideosForYear(genreOrYear); break;
            case 37: rows = xbmcPlaylists(); break;
            case 38: rows = xbmcAudioPlaylists(); break;
            case 39: ask([&](CommandParser& p) { return library.xbmcFetchAudioPlaylistForItem(p, userData); }); break;
            case 40: rows = xbmcVideoPlaylists(); break;
            case 41: ask([&](CommandParser& p) { return library.xbmcFetchVideoPlaylistForItem(p, userData); }); break;
            case 42: rows = xbmcQueues(); break;
            case 43:
            case 44:
                if (commands) library.xbmcFetchNowPlayingQueue(*commands, kind == 43 ? 0 : 1);
                break;
            case 45: fetch(KodiGuideFetch::FileBrowserList); break;
            default: break;
        }
    }
    // By now the level has been pushed and display changed; restart undoes both, so no half-opened
    // level stays behind.
    if (refused) {
        restart();
        return false;
    }
    // Must be settled before showRows, whose section index test reads it for song rows.
    if (kind == 9) guide_.setPlaylistObject(Value(true), "browsingAllSongs");
    else guide_.setPlaylistObject(Value(), "browsingAllSongs");
    showRows(rows);
    return !rows.has_value();
}

bool KodiGuideFamily::xbmcShouldEnableSectionIndexesForDataSource(const Array& rows) const {
    if (rows.empty()) return false;
    // The first row stands for the whole list. Twenty rows of a listed type get section indexes,
    // nineteen do not.
    switch (kodiNavigationCode(rows.firstObject().objectForKey("userDataType"))) {
        case 4: case 6: case 8: case 14: case 16: case 19: case 22: case 26: case 33: case 36: return rows.count() > 19;
        // Songs qualify only in the all-songs list, which is sorted by title; an album's songs run
        // by disc and track, where letter sections would not fit.
        case 10: return rows.count() > 19 && guide_.playlistObject("browsingAllSongs").asBool().value_or(false);
        default: return false;
    }
}

bool KodiGuideFamily::xbmcIsCurrentFavorite(const Value& row) const {
    const Value userData = row.objectForKey("userData");
    CommandParser* commands = parser();
    // Without a record or a parser there is nothing to ask about, so the row counts as no
    // favorite.
    if (userData.isNil() || !commands) return false;
    return kodiGuideLibrary()->xbmcIsCurrentBrowserRoot(*commands, userData);
}
