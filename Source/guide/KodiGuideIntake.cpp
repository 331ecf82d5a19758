// Kodi result intake: the top menu built from a chain of counts, the loading row, the music,
// movies, TV and music-video menus, and the lists a level waits for.
#include "feedback/FeedbackCodes.h"
#include "guide/GuideDelegate.h"
#include "guide/GuideViewControllerProtocol.h"
#include "guide/KodiGuideFamily.h"
#include "guide/KodiGuideLibrary.h"
#include "guide/KodiGuideListRules.h"

namespace {

// Puts a Kodi player's replies on show: the feedback type picks a handler, which builds rows from
// the guide's stored lists or from a count. The top menu grows by a chain in which each handler
// adds its row and sends the next request: songs, movies, TV shows, music videos, audio playlists,
// video playlists, audio queue, video queue. A handler that returns early therefore ends the
// chain. Many handlers first check the display level or look for their own row, because replies
// can come late or twice.
std::uint64_t kodiIntakeUnsigned(const Value& value) {
    const Value number = requireNumber(value);
    // When neither reading gives a number the count is 0, which the menu handlers take as nothing
    // to list.
    if (const std::optional<std::uint64_t> count = number.asUnsigned()) return *count;
    return static_cast<std::uint64_t>(number.asInteger().value_or(0));
}

}  // namespace

// Only counts, progress and details are taken from the value itself. The other handlers read the
// guide's stored lists, so the value must be stored before this is called.
void KodiGuideFamily::xbmcIncFeedback(const Value& value, std::int32_t type) {
    switch (type) {
        case FeedbackBrowserAlbums: xbmcIncAlbums(); break;
        case FeedbackBrowserArtists: xbmcIncArtists(); break;
        case FeedbackBrowserGenres: xbmcIncGenres(); break;
        case FeedbackBrowserMovies:
            // The level is checked here because xbmcIncMovies does not check it: a late reply
            // would otherwise replace the list on show with the movies menu.
            if (display() == 11) xbmcIncMovies();
            break;
        case FeedbackBrowserMovieSets: xbmcIncMovieSets(); break;
        case FeedbackBrowserMovieSetMovies: xbmcIncMoviesTrackList(guide_.movieSetsTrackList()); break;
        case FeedbackBrowserMovieDetails:
        case FeedbackBrowserEpisodeDetails:
        case FeedbackBrowserFileDetails: xbmcIncDetails(value); break;
        case FeedbackBrowserTVShows: xbmcIncTVShowList(); break;
        case FeedbackBrowserSeasons: xbmcIncTVShowSeasonList(); break;
        case FeedbackBrowserEpisodes: xbmcIncTVShowEpisodes(); break;
        case FeedbackBrowserMusicVideos: xbmcIncMusicVideos(); break;
        case FeedbackBrowserTracks: xbmcIncTrackList(); break;
        case FeedbackBrowserAudioPlaylists: xbmcIncAudioPlaylists(); break;
        case FeedbackBrowserVideoPlaylists: xbmcIncVideoPlaylists(); break;
        case FeedbackBrowserNowPlayingAudio: xbmcIncNowPlayingAudio(); break;
        case FeedbackBrowserNowPlayingVideo: xbmcIncNowPlayingVideo(); break;
        case FeedbackBrowserMoviesCount: xbmcIncMoviesCount(kodiIntakeUnsigned(value)); break;
        case FeedbackBrowserMusicVideosCount: xbmcIncMusicVideosCount(kodiIntakeUnsigned(value)); break;
        case FeedbackBrowserNowPlayingAudioCount: xbmcIncNowPlayingAudioCount(kodiIntakeUnsigned(value)); break;
        case FeedbackBrowserNowPlayingVideoCount: xbmcIncNowPlayingVideoCount(kodiIntakeUnsigned(value)); break;
        case FeedbackBrowserSongsCount: xbmcIncSongsCount(kodiIntakeUnsigned(value)); break;
        case FeedbackBrowserTVShowsCount: xbmcIncTVShowsCount(kodiIntakeUnsigned(value)); break;
        case FeedbackBrowserFetchProgress:
            xbmcIncFetchLimitsProgress(kodiIntakeUnsigned(value.objectForKey("current")), kodiIntakeUnsigned(value.objectForKey("total")));
            break;
        default: break;
    }
}

// The kind is stored as the row's "userDataType". It is the level the row opens and also the mark
// by which later replies see that the row is already there. A null singular leaves the row without
// a count.
void KodiGuideFamily::appendMenuRow(const char* title, const char* imageNamed, std::uint64_t kind, const Value& count, const char* singular,
                                    const char* plural) {
    GuideViewControllerProtocol* shown = view();
    if (!shown) return;
    const std::optional<std::string> right = singular ? kodiRowCountText(count, singular, plural) : std::nullopt;
    if (kind == 45)
        shown->addFavorite(GuideDelegate::iTunesNewFavoritesItem(std::string(title), std::string(imageNamed), std::nullopt, std::nullopt, Value(), kind));
    else
        shown->addFavorite(xbmcNewFavoritesItem({.name = std::string(title), .imageNamed = std::string(imageNamed), .right = right, .userDataType = kind}));
}

// Tells the menu handlers whether their step was already done. With no view the answer is false,
// so a chain of counts can go on while nothing is shown.
bool KodiGuideFamily::xbmcFavoritesListContainsItemWithUserDataType(std::uint64_t kind) const {
    GuideViewControllerProtocol* shown = view();
    if (!shown) return false;
    for (const Value& row : shown->favoritesObj())
        if (row.objectForKey("userDataType") == Value(kind)) return true;
    return false;
}

// --- The top menu: each count asks for the next ---------------------------------------------------

void KodiGuideFamily::xbmcIncSongsCount(std::uint64_t count) {
    // This step is guarded by a flag and not by its row, since a count of 0 leaves no row to find.
    // The flag is set before anything is sent, so a second songs count cannot start a second
    // chain.
    if (guide_.playlistObject("topResolved").asBool().value_or(false)) return;
    guide_.setPlaylistObject(Value(true), "topResolved");
    if (count > 0) appendMenuRow("Music", "guide-song36", 2, Value(count), "song", "songs");
    // The next count is asked for even when there are no songs; an empty part of the library must
    // not end the menu.
    if (CommandParser* commands = parser()) kodiGuideLibrary()->xbmcFetch(*commands, KodiGuideFetch::MoviesCount);
}

void KodiGuideFamily::xbmcIncMoviesCount(std::uint64_t count) {
    // A reply that comes after the user left the top menu, or when the Movies row is already
    // there, adds nothing and asks for nothing.
    if (display() != 1 || xbmcFavoritesListContainsItemWithUserDataType(11)) return;
    if (count > 0) appendMenuRow("Movies", "playlist-movie", 11, Value(count), "movie", "movies");
    if (CommandParser* commands = parser()) kodiGuideLibrary()->xbmcFetch(*commands, KodiGuideFetch::TVShowsCount);
}

void KodiGuideFamily::xbmcIncTVShowsCount(std::uint64_t count) {
    // Kind 20 is the row this step itself adds; each of these guards looks for its own row, not
    // for the one before.
    if (display() != 1 || xbmcFavoritesListContainsItemWithUserDataType(20)) return;
    if (count > 0) appendMenuRow("TV Shows", "playlist-tv", 20, Value(count), "show", "shows");
    if (CommandParser* commands = parser()) kodiGuideLibrary()->xbmcFetch(*commands, KodiGuideFetch::MusicVideosCount);
}

void KodiGuideFamily::xbmcIncMusicVideosCount(std::uint64_t count) {
    if (display() != 1 || xbmcFavoritesListContainsItemWithUserDataType(30)) return;
    if (count > 0) appendMenuRow("Music Videos", "playlist-L-videos", 30, Value(count), "video", "videos");
    // From here the chain goes on to the playlists, which add no row of their own when they
    // arrive.
    if (CommandParser* commands = parser()) kodiGuideLibrary()->xbmcFetch(*commands, KodiGuideFetch::AudioPlaylists);
}

void KodiGuideFamily::xbmcIncAudioPlaylists() {
    // The playlists are only counted at the end of the chain, together with the video playlists,
    // so that both kinds share one row.
    if (display() != 1) return;
    if (CommandParser* commands = parser()) kodiGuideLibrary()->xbmcFetch(*commands, KodiGuideFetch::VideoPlaylists);
}

void KodiGuideFamily::xbmcIncVideoPlaylists() {
    if (display() != 1) return;
    // The chain now turns to the queues: 0 is the audio queue, and its reply asks for queue 1, the
    // video queue.
    if (CommandParser* commands = parser()) kodiGuideLibrary()->xbmcFetchNowPlayingCountForQueue(*commands, 0);
}

void KodiGuideFamily::xbmcIncNowPlayingAudioCount(std::uint64_t count) {
    if (display() != 1) return;
    // The count is kept because the "Now Playing" row needs both queues and can be built only when
    // the video count is in.
    guide_.setNowPlayingAudioCount(Value(count));
    if (CommandParser* commands = parser()) kodiGuideLibrary()->xbmcFetchNowPlayingCountForQueue(*commands, 1);
}

void KodiGuideFamily::xbmcIncNowPlayingVideoCount(std::uint64_t count) {
    // The File Browser row is this step's mark: it is added whatever the counts are, while the
    // playlists and queue rows can be missing.
    if (display() != 1 || xbmcFavoritesListContainsItemWithUserDataType(45)) return;
    guide_.setNowPlayingVideoCount(Value(count));
    // Audio and video playlists are added up: 2 and 1 give one row with a count of 3.
    const std::size_t playlists = guide_.audioPlaylists().count() + guide_.videoPlaylists().count();
    if (playlists > 0) appendMenuRow("Playlists", "guide-playlists36", 37, Value(playlists), "playlist", "playlists");
    // Counts the queues that hold something, not their entries: 12 songs and no videos give 1, and
    // two empty queues give no row.
    const int queues = (requireNumber(guide_.nowPlayingAudioCount()).asInteger().value_or(0) != 0 ? 1 : 0) + (count != 0 ? 1 : 0);
    if (queues > 0) appendMenuRow("Now Playing", "guide-queue36", 42, Value(queues), "queue", "queues");
    appendMenuRow("File Browser", "playlist-browser", 45, Value(), nullptr, nullptr);
}

// While a long list is fetched, one row stands in for it and is replaced at each report: at level
// 11, 50 of 200 reads "50 / 200 movies". Only the three levels named here show progress; elsewhere
// the report is dropped.
void KodiGuideFamily::xbmcIncFetchLimitsProgress(std::uint64_t current, std::uint64_t total) {
    const char* noun = nullptr;
    const char* image = nullptr;
    switch (display()) {
        case 2: noun = "songs", image = "guide-song36"; break;
        case 11: noun = "movies", image = "playlist-movie"; break;
        case 20: noun = "shows", image = "playlist-tv"; break;
        default: return;
    }
    GuideViewControllerProtocol* shown = view();
    if (!shown) return;
    const std::string left = std::to_string(current) + " / " + std::to_string(total) + " " + noun;
    // The kind is -1 turned unsigned, a number no real row has, so the checks for an existing menu
    // row cannot mistake the loading row for one.
    shown->setPlaylistItems(Array::make({Value(GuideDelegate::iTunesNewFavoritesItem(std::string("Loading items..."), std::string(image), left,
                                                                                      std::nullopt, Value(), static_cast<std::uint64_t>(-1)))}));
}

// --- The music menu --------------------------------------------------------------------------------

void KodiGuideFamily::xbmcIncArtists() {
    GuideViewControllerProtocol* shown = view();
    // With no artists the list on show is left as it is.
    if (!shown || guide_.artists().count() == 0) return;
    // This sets the whole list and so begins the music menu, taking the place of a loading row.
    // Albums, genres and songs are appended to it, so they must come after the artists or their
    // rows would be lost.
    shown->setPlaylistItems(Array::make({Value(xbmcNewFavoritesItem(
        {.name = std::string("Artists"), .imageNamed = std::string("guide-artist36"),
         .right = kodiRowCountText(Value(guide_.artists().count()), "artist", "artists"), .userDataType = 3}))}));
}

void KodiGuideFamily::xbmcIncAlbums() {
    // Zero albums add no row, and so it is with genres below.
    if (const std::size_t albums = guide_.albums().count()) appendMenuRow("Albums", "guide-album36", 5, Value(albums), "album", "albums");
}

void KodiGuideFamily::xbmcIncGenres() {
    if (const std::size_t genres = guide_.genres().count()) appendMenuRow("Genres", "guide-genre36", 7, Value(genres), "genre", "genres");
}

void KodiGuideFamily::xbmcIncTrackList() {
    GuideViewControllerProtocol* shown = view();
    // Several levels wait for the same kind of reply, a track list; only the level tells whether
    // it is a playlist, a folder or the music library.
    switch (display()) {
        case 41:
            if (shown) shown->setPlaylistItems(xbmcTracksForTrackList(guide_.trackList()));
            return;
        case 39:
            // There is no album to choose by, and false asks for no sorting, so the playlist's own
            // order is kept.
            if (shown) shown->setPlaylistItems(xbmcSongsForAlbumId(Value(), false));
            return;
        case 45:
        case 46:
            if (!shown) return;
            // An empty reply brings up the help alert in place of an empty list, for the browser's
            // root and for a folder alike.
            if (guide_.trackList().count() == 0) shown->showFileBrowserConfigHelpAlert();
            else shown->setPlaylistItems(xbmcTracksForBrowserList(guide_.trackList()));
            return;
        case 2:
            // The songs close the music menu; once.
            if (!xbmcFavoritesListContainsItemWithUserDataType(9))
                appendMenuRow("Songs", "guide-song36", 9, Value(guide_.trackList().count()), "song", "songs");
            return;
        default:
            // A track list that no level waits for (a late reply after the user moved on) is
            // stored but not shown: a "Songs" row would land in whatever list is on show.
            return;
    }
}

// --- Movies, TV shows and music videos -------------------------------------------------------------

void KodiGuideFamily::xbmcIncMovies() {
    GuideViewControllerProtocol* shown = view();
    // Setting the list drops what was there, a loading row included, and makes "All Movies" the
    // first row, which xbmcIncMovieSets relies on.
    if (shown)
        shown->setPlaylistItems(Array::make({Value(xbmcNewFavoritesItem(
            {.name = std::string("All Movies"), .imageNamed = std::string("playlist-movie"),
             .right = kodiRowCountText(Value(guide_.moviesTrackList().count()), "movie", "movies"), .userDataType = 12}))}));
    // The rest of the menu waits for the sets: their reply adds the genres, sets and years. It is
    // asked for even when no view is there.
    if (CommandParser* commands = parser()) kodiGuideLibrary()->xbmcFetch(*commands, KodiGuideFetch::MovieSets);
}

void KodiGuideFamily::xbmcIncMovieSets() {
    GuideViewControllerProtocol* shown = view();
    if (!shown) return;
    // Genres and years are worked out from the movies already stored, so those must have arrived
    // before the sets.
    if (const Array genres = xbmcMovieGenres(); !genres.empty()) appendMenuRow("Genres", "guide-genre36", 15, Value(genres.count()), "genre", "genres");
    if (const std::size_t sets = guide_.movieSets().count()) appendMenuRow("Movie Sets", "guide-queue36", 13, Value(sets), "set", "sets");
    if (const Array years = xbmcMovieYears(); !years.empty()) appendMenuRow("Years", "playlist-years", 17, Value(years.count()), "year", "years");
    // Opens the first row, normally "All Movies", at once, so the user lands in the movies
    // themselves. This has to stay last: it moves the navigation to another level, and rows
    // appended after it would land in that level's list.
    if (const Value first = shown->favoritesObj().firstObject(); !first.isNil()) xbmcSelectedPlaylist(first, 0);
}

void KodiGuideFamily::xbmcIncTVShowList() {
    GuideViewControllerProtocol* shown = view();
    if (!shown) return;
    // Unlike the movies, the shows need no second request: the whole menu is built from this one
    // reply.
    shown->setPlaylistItems(Array::make({Value(xbmcNewFavoritesItem(
        {.name = std::string("All TV Shows"), .imageNamed = std::string("playlist-tv"),
         .right = kodiRowCountText(Value(guide_.tvShowsList().count()), "show", "shows"), .userDataType = 21}))}));
    if (const Array genres = xbmcTVShowGenres(); !genres.empty()) appendMenuRow("Genres", "guide-genre36", 25, Value(genres.count()), "genre", "genres");
    if (const Array years = xbmcTVShowYears(); !years.empty()) appendMenuRow("Years", "playlist-years", 27, Value(years.count()), "year", "years");
    // As with the movies, the first row is opened only when the menu is complete.
    if (const Value first = shown->favoritesObj().firstObject(); !first.isNil()) xbmcSelectedPlaylist(first, 0);
}

void KodiGuideFamily::xbmcIncMusicVideos() {
    const std::size_t videos = guide_.musicVideosList().count();
    // Without videos the menu gets no rows at all, not even an "All Music Videos" row with a count
    // of zero.
    if (videos == 0) return;
    // These rows are appended to the list on show instead of replacing it, and no row is opened
    // for the user.
    appendMenuRow("All Music Videos", "playlist-L-videos", 31, Value(videos), "video", "videos");
    if (const Array genres = xbmcMusicVideoGenres(); !genres.empty()) appendMenuRow("Genres", "guide-genre36", 32, Value(genres.count()), "genre", "genres");
    if (const Array years = xbmcMusicVideoYears(); !years.empty()) appendMenuRow("Years", "playlist-years", 34, Value(years.count()), "year", "years");
}

void KodiGuideFamily::xbmcIncTVShowSeasonList() {
    GuideViewControllerProtocol* shown = view();
    const Array seasons = kodiRowsListOf(guide_.tvShowSeasonList());
    // Seasons are shown only while a show is open at level 22; a late reply is ignored.
    if (!shown || seasons.empty() || display() != 22) return;
    // The reply holds the seasons of one show, so the first season's id is enough to find the show
    // among those stored.
    const Value seriesID = seasons.firstObject().objectForKey("seriesId");
    Value show;
    for (const Value& candidate : kodiRowsListOf(guide_.tvShowsList()))
        if (candidate.objectForKey("id") == seriesID) {
            show = candidate;
            break;
        }
    // The row for all seasons carries the show's record, not a season's, and
    // xbmcPlayStateForFavorite tells it from the others by the missing season number. If the show
    // is not stored, the row still appears, without picture or count.
    MutableDictionary all = xbmcNewFavoritesItem({.name = std::string("All Episodes"), .imageNamed = std::string("playlist-tv"),
                                                  .imageURL = kodiRowText(show, "imageURL"),
                                                  .right = show.isNil() ? std::nullopt : kodiRowCountText(show.objectForKey("episodeCount"), "episode", "episodes"),
                                                  .userData = show, .userDataType = 23});
    kodiRowSetWatched(all, show);
    shown->addFavorite(all);
    for (const Value& season : seasons) {
        // A season whose count gives no text gets a single space on the right, where the "All
        // Episodes" row is left with nothing.
        MutableDictionary row = xbmcNewFavoritesItem(
            {.name = kodiRowText(season, "name"), .imageNamed = std::string("playlist-tv"), .imageURL = kodiRowText(season, "imageURL"),
             .right = kodiRowCountText(season.objectForKey("episodeCount"), "episode", "episodes").value_or(" "), .userData = season,
             .userDataType = 24});
        kodiRowSetWatched(row, season);
        shown->addFavorite(row);
    }
}

void KodiGuideFamily::xbmcIncTVShowEpisodes() {
    const Array episodes = kodiRowsListOf(guide_.tvShowsTrackList());
    const std::uint32_t level = display();
    // Both episode levels are served: 23 for all episodes of a show and 24 for one season. An
    // empty reply changes nothing, not even the remembered series.
    if (episodes.empty() || (level != 23 && level != 24)) return;
    // The season chosen earlier is read from the playlist state. When the builder gives nothing,
    // the list on show stays.
    if (GuideViewControllerProtocol* shown = view())
        if (const std::optional<Array> rows = xbmcTVShowEpisodesForSeasonNumber(guide_.playlistObject("displaySeasonNumber")))
            shown->setPlaylistItems(*rows);
    // Remembers which series the stored episodes belong to, taken from the first of them. It is
    // done even without a view, since the episodes are stored all the same.
    guide_.setPlaylistObject(episodes.firstObject().objectForKey("seriesId"), "cachedSeriesId");
}

// --- Other arrivals --------------------------------------------------------------------------------

void KodiGuideFamily::xbmcIncMoviesTrackList(const Value& movies) {
    // The movies of a set come in as an argument, so the full list in moviesTrackList, from which
    // the genres and years are built, is left alone.
    if (GuideViewControllerProtocol* shown = view()) shown->setPlaylistItems(xbmcMoviesForMovies(movies));
}

void KodiGuideFamily::xbmcIncNowPlayingAudio() {
    // There is no check for an empty queue here: the list is set in any case, so entries that have
    // gone do not stay on show.
    if (GuideViewControllerProtocol* shown = view()) shown->setPlaylistItems(xbmcTracksForTrackList(guide_.nowPlayingAudioList()));
}

void KodiGuideFamily::xbmcIncNowPlayingVideo() {
    if (GuideViewControllerProtocol* shown = view()) shown->setPlaylistItems(xbmcTracksForTrackList(guide_.nowPlayingVideoList()));
}

void KodiGuideFamily::xbmcIncDetails(const Value& record) {
    // Details of a movie, an episode or a file all end here. The record goes to the view for that
    // one item, and the list is not built again.
    if (GuideViewControllerProtocol* shown = view()) shown->refreshItem(record);
}
