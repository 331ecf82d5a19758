// The video library of the Kodi family (movies with their credits, movie sets, TV shows, seasons,
// episodes, music videos), its playlist files and the items of a playlist file or play queue.
#include <algorithm>
#include <unordered_map>

#include "foundation/StringComparison.h"
#include "medialibrary/KodiMediaLibraryReaders.h"
#include "medialibrary/KodiReadingHelpers.h"
#include "platform/Scanner.h"

namespace {

bool endsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }


// Keeps absent and empty texts alike out of the item, so a key set through here holds a text with
// content.
void setNonEmptyText(MutableDictionary& item, std::string_view key, const std::optional<std::string>& text) {
    if (text && !text->empty()) item.setObject(Value(*text), key);
}

void setNonEmptyArray(MutableDictionary& item, std::string_view key, const Array& values) {
    if (!values.empty()) item.setObject(Value(values), key);
}

// The integer at the start of a text ("1,234" gives 1), 0 when none.
std::int64_t leadingInteger(const std::string& text) {
    std::int64_t value = 0;
    Scanner(text).scanInteger(&value);
    return value;
}

Array acceptedCast(const KodiRecord& record) {
    MutableArray cast = MutableArray::make();
    // Rejected members are skipped one by one. What remains has a non-empty text as "name", which
    // the "starring" list and the credits both rely on.
    for (const Value& member : record.array("cast"))
        if (xbmcIsValidCastMember(member)) cast.addObject(member);
    return cast.copy();
}

// Play state, credits and the other fields movies and episodes share.
void addPlayedAndCredits(MutableDictionary& item, const KodiRecord& r, const Array& studios, const Dictionary& device) {
    // A missing play count is taken as 0, so "playCount" is set on each movie and episode.
    const std::int64_t playCount = r.integer("playcount").value_or(0);
    if (const std::optional<std::string> lastPlayed = r.text("lastplayed")) {
        item.setObject(Value(*lastPlayed), "lastPlayed");
        // The states are those of kodiLastPlayedRule, but that rule gives nothing without a play
        // count. Here the count falls back to 0, so a record with a date and no count gets 1. An
        // empty date gives 2.
        item.setObject(Value(!lastPlayed->empty() && playCount > 0 ? 0 : lastPlayed->empty() ? 2 : 1), "playedBubbleStatus");
    }
    item.setObject(Value(playCount), "playCount");
    const Array cast = acceptedCast(r);
    const Array directors = textElements(r.array("director")), writers = textElements(r.array("writer"));
    setNonEmptyArray(item, "directors", directors);
    // Only the first studio becomes "studio"; the full list goes into the credits below.
    if (!studios.empty()) item.setObject(studios.objectAtIndex(0), "studio");
    setNonEmptyArray(item, "writers", writers);
    MutableArray starring = MutableArray::make();
    for (const Value& member : cast) starring.addObject(member.objectForKey("name"));
    setNonEmptyArray(item, "starring", starring.copy());
    // programCredits returns an empty array when there is no accepted cast, and the key is then
    // left out, even if directors or writers are known. Those still stand under their own keys.
    setNonEmptyArray(item, "ProgramCredit", KodiMediaLibraryReaders::programCredits(cast, directors, writers, studios, device));
}

void addVotes(MutableDictionary& item, const KodiRecord& r) {
    // A count that is absent, unreadable or 0 leaves the key out.
    if (const std::int64_t votes = leadingInteger(r.text("votes").value_or("")); votes != 0) item.setObject(Value(votes), "votes");
}

// Builds the item for both movies() and movie(), so a list entry and a details reply use the same
// keys. Only the label and the movie id are required; a record without either is dropped.
std::optional<Dictionary> kodiMovie(const KodiRecord& r, const Dictionary& device) {
    const std::optional<std::string> label = r.nonEmptyText("label");
    const Value id = r.number("movieid");
    if (!label || id.isNil()) return std::nullopt;
    MutableDictionary item = MutableDictionary::make({{"name", *label}, {"id", id}});
    item.setObject(r.number("runtime"), "time");
    item.setObject(r.number("year"), "year");
    item.setObject(r.number("rating"), "scoreRating");
    item.setObject(r.number("setid"), "setID");
    // A rank of 0 is left out, so the key appears only on movies that have one.
    if (r.integer("top250").value_or(0) != 0) item.setObject(r.number("top250"), "top250");
    setNonEmptyArray(item, "genres", textElements(r.array("genre")));
    setKodiImageURL(item, "imageURL", r, "thumbnail", device);
    setKodiImageURL(item, "backdropURL", r, "fanart", device);
    addPlayedAndCredits(item, r, textElements(r.array("studio")), device);
    if (const std::optional<std::string> country = firstText(r.array("country"))) item.setObject(Value(*country), "country");
    setNonEmptyText(item, "file", r.text("file"));
    std::string rating = r.text("mpaa").value_or("");
    // "Rated PG-13" becomes "PG-13". A text of just "Rated " ends up empty and sets no key.
    if (rating.starts_with("Rated ")) rating.erase(0, 6);
    setNonEmptyText(item, "rating", rating);
    setNonEmptyText(item, "set", r.text("set"));
    setNonEmptyText(item, "synopsis", r.text("plot"));
    addVotes(item, r);
    item.setObject(Value(1), "mediaKind");
    return item.copy();
}

std::optional<Dictionary> kodiEpisode(const KodiRecord& r, const Dictionary& device) {
    const std::optional<std::string> title = r.nonEmptyText("title");
    const Value showID = r.number("tvshowid"), episodeID = r.number("episodeid");
    // An episode needs its own id and that of its show. They are stored as "episodeId" and
    // "seriesId" and there is no plain "id", so code that handles movies and episodes together
    // must pick the key by kind.
    if (!title || showID.isNil() || episodeID.isNil()) return std::nullopt;
    MutableDictionary item = MutableDictionary::make({{"name", *title}, {"seriesId", showID}, {"episodeId", episodeID}});
    // Unlike the texts below, the show title is stored even when it is empty.
    if (auto show = r.text("showtitle")) item.setObject(Value(*show), "seriesName");
    item.setObject(r.number("episode"), "episodeNumber");
    item.setObject(r.number("rating"), "scoreRating");
    item.setObject(r.number("season"), "seasonNumber");
    item.setObject(r.number("runtime"), "time");
    setKodiImageURL(item, "imageURL", r, "thumbnail", device);
    setKodiImageURL(item, "backdropURL", r, "fanart", device);
    // Episodes pass no studios, so they get neither a "studio" key nor a "Production Company"
    // credit.
    addPlayedAndCredits(item, r, Array::make(), device);
    setNonEmptyText(item, "productionCode", r.text("productioncode"));
    setNonEmptyText(item, "file", r.text("file"));
    setNonEmptyText(item, "firstAired", r.text("firstaired"));
    setNonEmptyText(item, "synopsis", r.text("plot"));
    addVotes(item, r);
    item.setObject(Value(4), "mediaKind");
    return item.copy();
}

// Shared by the audio and video lists; plainType is the type given to .m3u files, while .xsp files
// get 5 in both.
Array kodiPlaylists(const Array& files, std::int64_t plainType, const Dictionary& device) {
    return kodiItemsFromRecords(files, [&](const KodiRecord& r) -> std::optional<Dictionary> {
        std::optional<std::string> label = r.nonEmptyText("label");
        const std::optional<std::string> file = r.nonEmptyText("file");
        if (!label || !file) return std::nullopt;
        const bool smart = endsWith(*file, ".xsp");
        // The file, not the label, decides whether the entry is a playlist. The match is case
        // sensitive, so "Mix.M3U" is dropped.
        if (!smart && !endsWith(*file, ".m3u")) return std::nullopt;
        // The two endings are tested one after the other, so a label such as "Mix.xsp.m3u" loses
        // both and becomes "Mix".
        if (endsWith(*label, ".m3u")) label->resize(label->size() - 4);
        if (endsWith(*label, ".xsp")) label->resize(label->size() - 4);
        MutableDictionary item = MutableDictionary::make({{"name", *label}, {"stringId", *file}, {"type", smart ? 5 : plainType}});
        setKodiImageURL(item, "imageURL", r, "thumbnail", device);
        setKodiImageURL(item, "backdropURL", r, "fanart", device);
        return item.copy();
    });
}

Array kodiPLSTracks(const Array& records, const std::string& playlistFile) {
    MutableArray items = MutableArray::make();
    std::int64_t position = 0;
    for (const Value& entry : records) {
        // The position is counted before an entry can be dropped, so it stays the place in the
        // reply: if the second of three entries is skipped, the others keep 1 and 3.
        ++position;
        const KodiRecord r(entry);
        const std::optional<std::string> label = r.nonEmptyText("label"), file = r.nonEmptyText("file");
        // These entries are identified by their file path and need no library type or id, unlike
        // those in kodiDirectoryTracks.
        if (!label || !file) continue;
        MutableDictionary item = MutableDictionary::make(
            {{"name", *label}, {"file", *file}, {"playlistFile", playlistFile}, {"playlistTrackNumber", position}});
        item.setObject(r.number("duration"), "time");
        item.setObject(Value(0), "mediaKind");
        items.addObject(Value(item.copy()));
    }
    return items.copy();
}

// The items of a playlist file or a play queue, with their position in the reply.
Array kodiDirectoryTracks(const Array& records, const std::optional<std::string>& playlistFile, std::optional<std::int64_t> queue,
                          const Dictionary& device) {
    // This must come before the loop, whose test for type, title and id would drop entries that
    // carry just a label and a file. A queue passes no file name and does not take this path.
    if (playlistFile && playlistFile->ends_with(".pls")) return kodiPLSTracks(records, *playlistFile);
    // Maps the type text to the "mediaKind" numbers that the library readers also store, so an
    // item of a list or queue has the same kind as its library record.
    static const std::unordered_map<std::string, std::int64_t> kinds = {{"song", 0}, {"movie", 1}, {"episode", 4}, {"musicvideo", 3}};
    MutableArray items = MutableArray::make();
    std::int64_t position = 0;
    for (const Value& entry : records) {
        // Counted for each entry, including those skipped below, so that "playlistTrackNumber"
        // matches the place in the reply.
        ++position;
        const KodiRecord r(entry);
        const std::optional<std::string> type = r.nonEmptyText("type"), title = r.nonEmptyText("title");
        const Value id = r.number("id");
        if (!type || !title || id.isNil()) {
            const std::optional<std::string> label = r.nonEmptyText("label");
            // A queue entry that lacks a type, title or id is kept under its label, so the queue
            // still shows it at its position, but without a "mediaKind" or "id". In a playlist
            // file such an entry is dropped.
            if (queue && label)
                items.addObject(Value(Dictionary::make({{"name", *label}, {"playlistId", *queue}, {"playlistTrackNumber", position}})));
            continue;
        }
        const auto kind = kinds.find(*type);
        // An entry with a type outside the map is dropped even in a queue, leaving a gap in the
        // positions.
        if (kind == kinds.end()) continue;
        MutableDictionary item = MutableDictionary::make({{"name", *title}, {"id", id}});
        // The two callers pass either a playlist file or a queue, not both, and the item records
        // which one it came from.
        if (playlistFile)
            item.setObject(Value(*playlistFile), "playlistFile");
        else if (queue)
            item.setObject(Value(*queue), "playlistId");
        item.setObject(Value(position), "playlistTrackNumber");
        setKodiImageURL(item, "imageURL", r, "thumbnail", device);
        setKodiImageURL(item, "backdropURL", r, "fanart", device);
        setNonEmptyArray(item, "genres", textElements(r.array("genre")));
        item.setObject(r.number("year"), "year");
        item.setObject(Value(kind->second), "mediaKind");
        // Songs carry their length in "duration", the other kinds in "runtime"; both end up as
        // "time".
        item.setObject(r.number(kind->second == 0 ? "duration" : "runtime"), "time");
        // Only songs and music videos get an artist, and of several artists only the first text is
        // kept.
        if (kind->second == 0 || kind->second == 3) setNonEmptyText(item, "artist", firstText(r.array("artist")));
        if (kind->second == 4) {
            item.setObject(r.number("episode"), "episodeNumber");
            item.setObject(r.number("season"), "seasonNumber");
            setNonEmptyText(item, "seriesName", r.text("showtitle"));
        }
        items.addObject(Value(item.copy()));
    }
    return items.copy();
}

// One item per show id: the one with the most episodes, the earliest on a tie.
Array kodiOneShowPerID(const Array& shows) {
    // Maps each show id to the index of the show kept for it so far. The flags in keep mark the
    // same choice by position, so the result can be built in the original order.
    std::unordered_map<Value, std::size_t, ValueHash> kept;
    std::vector<bool> keep(shows.count(), false);
    for (std::size_t i = 0; i < shows.count(); ++i) {
        const Value show = shows.objectAtIndex(i);
        // "first" is true when the id was not seen before; otherwise "at" points to the index kept
        // earlier.
        const auto [at, first] = kept.try_emplace(show.objectForKey("id"), i);
        if (first) {
            keep[i] = true;
            continue;
        }
        const Value keptCount = shows.objectAtIndex(at->second).objectForKey("episodeCount"), count = show.objectForKey("episodeCount");
        // A show without a count does not replace another, and any count beats a missing one. For
        // one id with counts none, 5, 5, 8, the second replaces the first, the third loses the tie
        // and the fourth wins.
        if (count.isNil() || (!keptCount.isNil() && count.asInteger() <= keptCount.asInteger())) continue;
        // The flags and the stored index change together, so exactly one show per id stays marked
        // and the next duplicate is compared with the current winner.
        keep[at->second] = false;
        keep[i] = true;
        at->second = i;
    }
    MutableArray unique = MutableArray::make();
    // A later show that wins stands at its own place, not at that of the one it replaced.
    for (std::size_t i = 0; i < shows.count(); ++i)
        if (keep[i]) unique.addObject(shows.objectAtIndex(i));
    return unique.copy();
}

}  // namespace

Array KodiMediaLibraryReaders::programCredits(const Array& cast, const Array& directors, const Array& writers, const Array& studios,
                                              const Dictionary& device) {
    MutableArray credits = MutableArray::make();
    for (const Value& member : cast) {
        const KodiRecord r(member);
        MutableDictionary credit = MutableDictionary::make({{"CreditName", r.text("name").value_or("")},
                                                            {"PartName", r.nonEmptyText("role").value_or("Guest Star")},
                                                            {"IsCelebrity", "true"},
                                                            {"IsTovrinCastMember", "true"},
                                                            {"IsOrganization", "false"}});
        setKodiImageURL(credit, "ImageUrl", r, "thumbnail", device);
        credits.addObject(Value(credit.copy()));
    }
    // Without a cast the other names are not added at all.
    if (credits.empty()) return credits.copy();
    // The pairs hold references, not copies, because the loop recognises the studios by comparing
    // addresses. With copies "IsOrganization" would be "false" for studios too. The order of this
    // table is also the order of the credits after the cast.
    const std::pair<const Array&, const char*> others[] = {{directors, "Director"}, {writers, "Writer"}, {studios, "Production Company"}};
    for (const auto& [names, part] : others)
        for (const Value& name : names)
            credits.addObject(Value(Dictionary::make({{"CreditName", name},
                                                      {"PartName", part},
                                                      {"IsCelebrity", "false"},
                                                      {"IsTovrinCastMember", "false"},
                                                      {"IsOrganization", &names == &studios ? "true" : "false"}})));
    return credits.copy();
}

Array KodiMediaLibraryReaders::movies(const Array& entries, const Dictionary& device) const {
    return kodiItemsFromRecords(entries, [&](const KodiRecord& r) { return kodiMovie(r, device); });
}

Value KodiMediaLibraryReaders::movie(const Dictionary& details, const Dictionary& device) const {
    const std::optional<Dictionary> item = kodiMovie(KodiRecord(Value(details)), device);
    // A details record without a label or movie id gives nil, where movies() would just skip it.
    return item ? Value(*item) : Value();
}

Array KodiMediaLibraryReaders::movieSets(const Array& entries, const Dictionary& device) const {
    const Array sets = kodiItemsFromRecords(entries, [&](const KodiRecord& r) -> std::optional<Dictionary> {
        const std::optional<std::string> label = r.nonEmptyText("label");
        const Value id = r.number("setid");
        if (!label || id.isNil()) return std::nullopt;
        MutableDictionary item = MutableDictionary::make({{"name", *label}, {"id", id}});
        setKodiImageURL(item, "imageURL", r, "thumbnail", device);
        setKodiImageURL(item, "backdropURL", r, "fanart", device);
        if (auto played = kodiCountRule(r)) item.setObject(Value(*played), "playedBubbleStatus");
        return item.copy();
    });
    MutableArray sorted = sets.mutableCopy();
    // The comparison dereferences the name of both sets, which works because the filter above lets
    // through only sets with a text label. The sort is stable, so sets whose names compare equal
    // stay in the order of the reply.
    std::stable_sort(sorted.mutableValues().begin(), sorted.mutableValues().end(), [](const Value& a, const Value& b) {
        return appleListStyleLocalizedCompare(*a.objectForKey("name").asString(), *b.objectForKey("name").asString()) == OrderedAscending;
    });
    return sorted.copy();
}

Array KodiMediaLibraryReaders::movieSet(const Array& movies, const Array& storedMovies) const {
    std::unordered_map<Value, Value, ValueHash> byID;
    // If an id is stored twice, the first movie is used.
    for (const Value& movie : storedMovies) byID.try_emplace(movie.objectForKey("id"), movie);
    MutableArray found = MutableArray::make();
    for (const Value& entry : movies) {
        const Value id = KodiRecord(entry).number("movieid");
        // The reply supplies only the ids and the order; the items returned are the stored ones. A
        // movie that is not in storedMovies is skipped, so the movies have to be loaded before
        // their sets are opened. The nil test keeps an entry without an id from matching a stored
        // movie that has none.
        if (const auto at = byID.find(id); !id.isNil() && at != byID.end()) found.addObject(at->second);
    }
    return found.copy();
}

Array KodiMediaLibraryReaders::tvShowsList(const Array& entries, const Dictionary& device) const {
    // Duplicates are removed after the items are built, since kodiOneShowPerID compares the "id"
    // and "episodeCount" keys set here.
    return kodiOneShowPerID(kodiItemsFromRecords(entries, [&](const KodiRecord& r) -> std::optional<Dictionary> {
        const std::optional<std::string> label = r.nonEmptyText("label");
        const Value id = r.number("tvshowid");
        if (!label || id.isNil()) return std::nullopt;
        MutableDictionary item = MutableDictionary::make({{"name", *label}, {"id", id}});
        // A show with 0 episodes gets no count, so it loses to any duplicate that has episodes.
        if (r.integer("episode").value_or(0) > 0) item.setObject(r.number("episode"), "episodeCount");
        item.setObject(r.number("year"), "year");
        setNonEmptyArray(item, "genres", textElements(r.array("genre")));
        setKodiImageURL(item, "imageURL", r, "thumbnail", device);
        setKodiImageURL(item, "backdropURL", r, "fanart", device);
        if (auto played = kodiEpisodeRule(r)) item.setObject(Value(*played), "playedBubbleStatus");
        return item.copy();
    }));
}

Array KodiMediaLibraryReaders::tvShowSeasons(const Array& entries, const Dictionary& device) const {
    return kodiItemsFromRecords(entries, [&](const KodiRecord& r) -> std::optional<Dictionary> {
        const std::optional<std::string> label = r.nonEmptyText("label"), show = r.nonEmptyText("showtitle");
        const Value season = r.number("season"), episodes = r.number("episode"), showID = r.number("tvshowid");
        // All five fields are required, but the numbers are only tested for being present, so
        // season 0 is kept.
        if (!label || !show || season.isNil() || episodes.isNil() || showID.isNil()) return std::nullopt;
        MutableDictionary item = MutableDictionary::make(
            {{"name", *label}, {"episodeCount", episodes}, {"seasonNumber", season}, {"seriesName", *show}, {"seriesId", showID}});
        setKodiImageURL(item, "imageURL", r, "thumbnail", device);
        setKodiImageURL(item, "backdropURL", r, "fanart", device);
        if (auto played = kodiEpisodeRule(r)) item.setObject(Value(*played), "playedBubbleStatus");
        return item.copy();
    });
}

Array KodiMediaLibraryReaders::tvShowsTrackList(const Array& entries, const Dictionary& device) const {
    // The same builder serves tvShowEpisode, so the list and the details of an episode agree in
    // their keys.
    return kodiItemsFromRecords(entries, [&](const KodiRecord& r) { return kodiEpisode(r, device); });
}

Value KodiMediaLibraryReaders::tvShowEpisode(const Dictionary& details, const Dictionary& device) const {
    const std::optional<Dictionary> item = kodiEpisode(KodiRecord(Value(details)), device);
    return item ? Value(*item) : Value();
}

Array KodiMediaLibraryReaders::musicVideosList(const Array& entries, const Dictionary& device) const {
    return kodiItemsFromRecords(entries, [&](const KodiRecord& r) -> std::optional<Dictionary> {
        const std::optional<std::string> title = r.nonEmptyText("title");
        const Value id = r.number("musicvideoid");
        if (!title || id.isNil()) return std::nullopt;
        MutableDictionary item = MutableDictionary::make({{"name", *title}, {"id", id}});
        setNonEmptyText(item, "album", r.text("album"));
        setNonEmptyText(item, "artist", firstText(r.array("artist")));
        setNonEmptyText(item, "file", r.text("file"));
        setNonEmptyArray(item, "genres", textElements(r.array("genre")));
        if (r.integer("runtime").value_or(0) != 0) item.setObject(r.number("runtime"), "time");
        // Track 0 is kept here, whereas trackList leaves it out for songs. The fallback of -1
        // makes an absent number fail the test, while runtime and year are left out when they are
        // 0.
        if (r.integer("track").value_or(-1) >= 0) item.setObject(r.number("track"), "trackNumber");
        if (r.integer("year").value_or(0) != 0) item.setObject(r.number("year"), "year");
        setKodiImageURL(item, "imageURL", r, "thumbnail", device);
        setKodiImageURL(item, "backdropURL", r, "fanart", device);
        if (auto played = kodiLastPlayedRule(r)) item.setObject(Value(*played), "playedBubbleStatus");
        item.setObject(Value(3), "mediaKind");
        return item.copy();
    });
}

// The number is the type of a plain .m3u list: 0 for audio, 1 for video. Smart playlists get 5
// from both readers, so their type alone does not tell audio from video.
Array KodiMediaLibraryReaders::audioPlaylists(const Array& files, const Dictionary& device) const { return kodiPlaylists(files, 0, device); }
Array KodiMediaLibraryReaders::videoPlaylists(const Array& files, const Dictionary& device) const { return kodiPlaylists(files, 1, device); }

Array KodiMediaLibraryReaders::trackListFromDirectoryForQueue(const Array& items, std::int64_t queue, const Dictionary& device) const {
    // With no playlist file given, the items carry "playlistId", and entries known only by a label
    // are kept.
    return kodiDirectoryTracks(items, std::nullopt, queue, device);
}

Array KodiMediaLibraryReaders::trackListFromDirectoryForPlaylistFile(const Array& files, const std::string& playlistFile,
                                                                     const Dictionary& device) const {
    // Without this test an empty name would still count as a playlist file, and each item would
    // carry an empty "playlistFile".
    if (playlistFile.empty()) return Array::make();
    return kodiDirectoryTracks(files, playlistFile, std::nullopt, device);
}
