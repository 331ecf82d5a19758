// Kodi rows of the video libraries: TV shows and episodes, movies and movie sets, music videos,
// with their genre and year lists.
#include <unordered_map>

#include "foundation/CollectionHelpers.h"
#include "guide/GuideDelegate.h"
#include "guide/KodiGuideFamily.h"
#include "guide/KodiGuideListRules.h"
#include "platform/Format.h"

namespace {

// Holds what differs between the three video libraries when genre and year rows are built, the
// nouns of the count and the row kinds, so that kodiGenreRows and kodiYearRows need no branch per
// library.
struct KodiVideoFamilyTraits {
    const char* singular;
    const char* plural;
    // When false, genre rows carry an empty user-data value and the genre stands only in the row's
    // name.
    bool genreUserData;
    std::uint64_t genreKind, yearKind;
};

constexpr KodiVideoFamilyTraits kodiTVShowTraits{"show", "shows", true, 26, 28};
constexpr KodiVideoFamilyTraits kodiMovieTraits{"movie", "movies", false, 16, 18};
constexpr KodiVideoFamilyTraits kodiMusicVideoTraits{"video", "videos", true, 33, 35};

// A set that counts each distinct value, kept in first-seen order.
template <class Key>
struct KodiCountedSet {
    // Keeps the first-seen order, which the map would lose; each key stands here once and has its
    // entry in counts.
    std::vector<Key> order;
    std::unordered_map<Key, std::uint64_t> counts;
    // A key not yet in the map starts at 0 there, so only its first add appends it. Adding Drama,
    // Comedy, Drama leaves the order Drama, Comedy with the counts 2 and 1.
    void add(const Key& key) {
        if (counts[key]++ == 0) order.push_back(key);
    }
};

// Counts over all records first and builds the rows afterwards, since a count is final only after
// the last record. Records without a genre list and genres that are not text are passed over; a
// record with two genres counts under both.
Array kodiGenreRows(const KodiGuideFamily& family, const Value& source, const KodiVideoFamilyTraits& traits) {
    KodiCountedSet<std::string> genres;
    for (const Value& record : kodiRowsListOf(source))
        if (const OptionalContainer<Array> recordGenres = record.objectForKey("genres").asArray())
            for (const Value& genre : *recordGenres)
                if (const std::optional<std::string> text = genre.asString()) genres.add(*text);
    std::vector<Value> rows;
    rows.reserve(genres.order.size());
    for (const std::string& genre : genres.order)
        rows.emplace_back(family.xbmcNewFavoritesItem({.name = genre, .imageNamed = "guide-genre36",
                                                       .right = kodiRowCountText(Value(genres.counts[genre]), traits.singular, traits.plural),
                                                       .userData = traits.genreUserData ? Value(genre) : Value(),
                                                       .userDataType = traits.genreKind}));
    return kodiRowsLocaleOrder(std::move(rows));
}

// This text is the grouping key and user data of the year rows and also the test in
// kodiRecordsOfYear. Both sides must keep using the same conversion, or a chosen year would match
// no record.
std::optional<std::string> kodiYearText(const Value& record) {
    const Value year = requireNumber(record.objectForKey("year"));
    return year.isNil() ? std::nullopt : std::optional<std::string>(year.description());
}

// Records without a year are left out, so the counts can add up to less than the number of
// records.
Array kodiYearRows(const KodiGuideFamily& family, const Value& source, const KodiVideoFamilyTraits& traits) {
    KodiCountedSet<std::string> years;
    for (const Value& record : kodiRowsListOf(source))
        if (const std::optional<std::string> year = kodiYearText(record)) years.add(*year);
    std::vector<Value> rows;
    rows.reserve(years.order.size());
    for (const std::string& year : years.order)
        rows.emplace_back(family.xbmcNewFavoritesItem({.name = year, .imageNamed = "playlist-years",
                                                       .right = kodiRowCountText(Value(years.counts[year]), traits.singular, traits.plural),
                                                       .userData = Value(year), .userDataType = traits.yearKind}));
    return kodiRowsNewestFirst(std::move(rows));
}

// Takes a record when its list holds an element equal to the whole genre, so "Drama" does not find
// "Drama Series". The records keep the order of the source.
Array kodiRecordsOfGenre(const Value& source, const std::string& genre) {
    const Value wanted(genre);
    MutableArray records = MutableArray::make();
    for (const Value& record : kodiRowsListOf(source))
        if (const std::optional<Array> genres = record.objectForKey("genres").asArray(); genres && genres->containsObject(wanted))
            records.addObject(record);
    return records;
}

Array kodiRecordsOfYear(const Value& source, const std::string& year) {
    MutableArray records = MutableArray::make();
    // A record without a year gives an empty optional, which equals no string, so it never
    // matches.
    for (const Value& record : kodiRowsListOf(source))
        if (kodiYearText(record) == year) records.addObject(record);
    return records;
}

// Movie and episode rows: "info" on tap; a queue entry has no controls, others the details control
// and the add-to-queue one.
void kodiSetVideoControls(MutableDictionary& row, const Value& record, std::int64_t queueAccessory) {
    row.setObject(Value("info"), "tap");
    // Both accessories are written in either case: a queue entry gets 0 and 0, another record gets
    // 1 and the accessory passed in by the caller.
    const bool entry = kodiRowIsQueueEntry(record);
    row.setObject(Value(entry ? 0 : 1), "accessory");
    row.setObject(Value(entry ? 0 : queueAccessory), "extraAccessory");
    kodiRowSetWatched(row, record);
}

}  // namespace

// --- TV shows ------------------------------------------------------------------------------------

Array KodiGuideFamily::xbmcTVShowGenres() const { return kodiGenreRows(*this, guide_.tvShowsList(), kodiTVShowTraits); }
Array KodiGuideFamily::xbmcTVShowYears() const { return kodiYearRows(*this, guide_.tvShowsList(), kodiTVShowTraits); }
// Filters the library list by genre, then hands the records to the row builder that the year
// filter uses too, so both lists get the same rows and styling.
Array KodiGuideFamily::xbmcTVShowsForGenre(const std::string& genre) const {
    return xbmcTVShowsForTVShows(Value(kodiRecordsOfGenre(guide_.tvShowsList(), genre)));
}
Array KodiGuideFamily::xbmcTVShowsForYear(const std::string& year) const {
    return xbmcTVShowsForTVShows(Value(kodiRecordsOfYear(guide_.tvShowsList(), year)));
}

Array KodiGuideFamily::xbmcTVShowsForTVShows(const Value& shows) const {
    std::vector<Value> rows;
    for (const Value& show : kodiRowsListOf(shows)) {
        // The year goes to the left and the episode count to the right, with a single blank when
        // there is no count text.
        MutableDictionary row = xbmcNewFavoritesItem(
            {.name = kodiRowText(show, "name"), .imageNamed = "playlist-tv", .imageURL = kodiRowText(show, "imageURL"), .left = kodiYearText(show),
             .right = kodiRowCountText(show.objectForKey("episodeCount"), "episode", "episodes").value_or(" "), .userData = show,
             .userDataType = 22});
        row.setObject(Value(5), "accessory");
        kodiRowSetWatched(row, show);
        rows.emplace_back(row);
    }
    return kodiRowsListStyle(std::move(rows));
}

// Builds the row of one episode, not of a show. xbmcTracksForTrackList uses it as well, so the
// record may be a queue entry, for which kodiSetVideoControls turns the controls off.
MutableDictionary KodiGuideFamily::xbmcTVShowForTVShow(const Value& episode) const {
    const Value number = episode.objectForKey("episodeNumber");
    const Value season = episode.objectForKey("seasonNumber");
    std::optional<std::string> title = kodiRowText(episode, "name");
    // Number 5 and name "Pilot" give "5. Pilot"; without a number the name stands alone.
    if (!number.isNil()) title = stringWithFormat("%@. %@", number, episode.objectForKey("name"));
    MutableDictionary row = xbmcNewFavoritesItem(
        {.name = title, .imageNamed = "playlist-tv", .imageURL = kodiRowText(episode, "imageURL"),
         .left = season.isNil() ? std::nullopt : std::optional<std::string>(stringWithFormat("Season %@", season)),
         .right = kodiRowTimeText(episode), .userData = episode, .userDataType = 29});
    kodiSetVideoControls(row, episode, xbmcQueueAccessory());
    return row;
}

// Lists the loaded episodes of one season or of all. An empty optional is returned when the
// display level is neither 23 nor 24, or when there is neither an episode nor a season to go by;
// an empty array means that no loaded episode matched the season.
std::optional<Array> KodiGuideFamily::xbmcTVShowEpisodesForSeasonNumber(const Value& seasonNumber) const {
    const Array episodes = kodiRowsListOf(guide_.tvShowsTrackList());
    // An empty track list ends the call here only when no season was given; with a season the code
    // goes on and can return an empty array.
    if (episodes.empty() && seasonNumber.isNil()) return std::nullopt;
    const std::uint32_t level = display();
    if (level != 23 && level != 24) return std::nullopt;
    // Nil or a negative number selects all seasons; 0 is a season of its own and is matched like
    // any other.
    const bool allSeasons = seasonNumber.isNil() || requireNumber(seasonNumber).asInteger().value_or(0) < 0;
    std::vector<Value> rows;
    for (const Value& episode : episodes)
        if (allSeasons || episode.objectForKey("seasonNumber") == seasonNumber) rows.emplace_back(xbmcTVShowForTVShow(episode));
    // The stored season is cleared only once the rows are built; the early returns above leave it
    // in place. This changes the guide's state although the method is const.
    guide_.setPlaylistObject(Value(), "displaySeasonNumber");
    // The episodes stay in track-list order, without the list styling that the show and movie
    // lists get.
    return Array::make(std::move(rows));
}

// --- Movies --------------------------------------------------------------------------------------

Array KodiGuideFamily::xbmcMovieGenres() const { return kodiGenreRows(*this, guide_.moviesTrackList(), kodiMovieTraits); }
Array KodiGuideFamily::xbmcMovieYears() const { return kodiYearRows(*this, guide_.moviesTrackList(), kodiMovieTraits); }
Array KodiGuideFamily::xbmcMoviesForGenre(const std::string& genre) const {
    return xbmcMoviesForMovies(Value(kodiRecordsOfGenre(guide_.moviesTrackList(), genre)));
}
Array KodiGuideFamily::xbmcMoviesForYear(const std::string& year) const {
    return xbmcMoviesForMovies(Value(kodiRecordsOfYear(guide_.moviesTrackList(), year)));
}

Array KodiGuideFamily::xbmcMoviesForMovies(const Value& movies) const {
    const Array records = kodiRowsListOf(movies);
    std::vector<Value> rows;
    rows.reserve(records.count());
    for (const Value& movie : records) rows.emplace_back(xbmcMovieForMovie(movie));
    return kodiRowsListStyle(std::move(rows));
}

MutableDictionary KodiGuideFamily::xbmcMovieForMovie(const Value& movie) const {
    std::optional<std::string> left;
    // The genres Drama and Crime with the year 1994 give "1994 – Drama / Crime". The year is only
    // put in front of genres, so without a genre list the left text stays unset.
    if (const std::optional<Array> genres = movie.objectForKey("genres").asArray()) {
        left = stringWithArrayItemsUsingDelimiter(*genres, " / ");
        if (const std::optional<std::string> year = kodiYearText(movie)) left = *year + " \u2013 " + *left;
    }
    MutableDictionary row = xbmcNewFavoritesItem({.name = kodiRowText(movie, "name"), .imageNamed = "playlist-movie",
                                                  .imageURL = kodiRowText(movie, "imageURL"), .left = left, .right = kodiRowTimeText(movie),
                                                  .userData = movie, .userDataType = 19});
    kodiSetVideoControls(row, movie, xbmcQueueAccessory());
    return row;
}

Array KodiGuideFamily::xbmcMovieSets() const {
    const Array sets = kodiRowsListOf(guide_.movieSets());
    MutableArray rows = MutableArray::make();
    // Sets keep the order in which the guide holds them, and their rows get the watched state but
    // no tap action or accessory here.
    for (const Value& set : sets) {
        MutableDictionary row = xbmcNewFavoritesItem({.name = kodiRowText(set, "name"), .imageNamed = "guide-queue36",
                                                      .imageURL = kodiRowText(set, "imageURL"), .userData = set, .userDataType = 14});
        kodiRowSetWatched(row, set);
        rows.addObject(row);
    }
    return rows;
}

// --- Music videos --------------------------------------------------------------------------------

Array KodiGuideFamily::xbmcMusicVideoGenres() const { return kodiGenreRows(*this, guide_.musicVideosList(), kodiMusicVideoTraits); }
Array KodiGuideFamily::xbmcMusicVideoYears() const { return kodiYearRows(*this, guide_.musicVideosList(), kodiMusicVideoTraits); }
Array KodiGuideFamily::xbmcMusicVideosForGenre(const std::string& genre) const {
    return xbmcMusicVideosForMusicVideos(Value(kodiRecordsOfGenre(guide_.musicVideosList(), genre)));
}
Array KodiGuideFamily::xbmcMusicVideosForYear(const std::string& year) const {
    return xbmcMusicVideosForMusicVideos(Value(kodiRecordsOfYear(guide_.musicVideosList(), year)));
}

Array KodiGuideFamily::xbmcMusicVideosForMusicVideos(const Value& videos) const {
    const Array records = kodiRowsListOf(videos);
    std::vector<Value> rows;
    rows.reserve(records.count());
    for (const Value& video : records) rows.emplace_back(xbmcMusicVideoForMusicVideo(video));
    return kodiRowsListStyle(std::move(rows));
}

MutableDictionary KodiGuideFamily::xbmcMusicVideoForMusicVideo(const Value& video) const {
    MutableDictionary row = xbmcNewFavoritesItem({.name = kodiRowText(video, "name"), .imageNamed = "playlist-L-videos",
                                                  .imageURL = kodiRowText(video, "imageURL"), .left = kodiRowText(video, "artist"),
                                                  .right = kodiRowTimeText(video), .userData = video, .userDataType = 36});
    // Unlike movie and episode rows, a tap plays at once, and the one accessory set here is the
    // queue control, 0 for a queue entry. That is why kodiSetVideoControls is not used.
    row.setObject(Value("play"), "tap");
    row.setObject(Value(kodiRowIsQueueEntry(video) ? 0 : xbmcQueueAccessory()), "accessory");
    kodiRowSetWatched(row, video);
    return row;
}
