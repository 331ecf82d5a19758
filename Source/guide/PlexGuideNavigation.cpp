// Plex navigation, commands, search and play state: a chosen row opens its level and asks the
// library for its list; back pops a level; play and info act on the first row.
#include "config/TovrinApplication.h"
#include "foundation/DateHelpers.h"
#include "foundation/ObjectHelpers.h"
#include "guide/GuideActivity.h"
#include "guide/GuideDelegate.h"
#include "guide/ListingsSearchText.h"
#include "guide/PlexGuide.h"
#include "guide/PlexGuideMediaLibrary.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

// The section request of a category row: the key it asks for.
struct PlexCategoryKey {
    // Equals the userDataType that the menus in PlexGuideRows.cpp give the row. Changing a code
    // there without changing it here leaves the row without a request.
    std::uint64_t code;
    const char* key;
};
// Codes 8 to 17 come from the movie menu, 24 to 34 from the TV show menu and 43 to 49 from the
// music menu. A key may repeat, because the section sent with it decides which library is meant:
// 14, 31 and 45 all ask for "genre".
constexpr PlexCategoryKey plexCategoryKeys[] = {
    {8, "unwatched"},   {9, "newest"},           {10, "recentlyAdded"}, {11, "recentlyViewed"}, {12, "onDeck"},
    {13, "collection"}, {14, "genre"},           {15, "year"},          {16, "decade"},         {17, "contentRating"},
    {24, "unwatched"},  {25, "recentlyViewedShows"}, {26, "newest"},    {27, "recentlyAdded"},  {28, "recentlyViewed"},
    {29, "onDeck"},     {30, "collection"},      {31, "genre"},         {32, "year"},           {33, "decade"},
    {34, "contentRating"}, {43, "all"},          {44, "albums"},        {45, "genre"},          {46, "decade"},
    {47, "year"},       {48, "collection"},      {49, "recentlyAdded"},
};

// The request of a filter value row: the key prefix and the record key naming the value.
struct PlexFilterKey {
    std::uint64_t code;
    // Ends in a slash, as the value is appended directly: "genre/" and "12" give "genre/12".
    const char* prefix;
    const char* valueKey;
};
// These are the second numbers of the pairs passed to addFilterRows. A genre row below movie level
// 14 carries 19, below show level 31 it carries 36, and below music level 45 it carries 52.
constexpr PlexFilterKey plexFilterKeys[] = {
    {18, "collection/", "id"}, {19, "genre/", "id"}, {20, "year/", "stringId"}, {21, "decade/", "stringId"}, {22, "contentRating/", "stringId"},
    {35, "collection/", "id"}, {36, "genre/", "id"}, {37, "year/", "stringId"}, {38, "decade/", "stringId"}, {39, "contentRating/", "stringId"},
    {52, "genre/", "id"},      {53, "decade/", "stringId"}, {54, "year/", "stringId"}, {55, "collection/", "id"},
};

// Movies, episodes and songs: rows with no level below them.
bool plexIsLeaf(std::uint64_t code) { return code == 23 || code == 42 || code == 56; }

// A missing number reads as 0, so callers cannot tell it from a real 0.
std::int64_t plexInteger(const Value& value) { return requireNumber(value).asInteger().value_or(0); }

// Treats empty text as missing, so that callers need only one test before they fall back.
std::optional<std::string> plexNonEmptyText(const Value& value) {
    std::optional<std::string> text = value.asString();
    return text && !text->empty() ? text : std::nullopt;
}

}  // namespace

// The reset comes before the request, so it cannot undo what the request brings. The reply arrives
// later through plexIncPlaylists. Without an owner or a parser only the local state changes.
void PlexGuide::restart() {
    guide_.restartMediaBrowsing("Plex");
    if (GuideActivity* owner = guide_.activityController(); owner && owner->commandParser())
        plexGuideMediaLibrary()->plexFetchPlaylists(*owner->commandParser());
    if (GuideViewControllerProtocol* view = guide_.guideView()) view->setPlaylistHasSearch(true);
}

// Turns a row code into at most one library request: the category table first, then the filter
// table, then the codes that open a record. Only the request is made here; the rows come later
// through the plexInc methods.
void PlexGuide::requestForCode(std::uint64_t code, const Value& record) {
    GuideActivity* owner = guide_.activityController();
    if (!owner || !owner->commandParser()) return;
    CommandParser& parser = *owner->commandParser();
    const std::shared_ptr<PlexGuideMediaLibrary> library = plexGuideMediaLibrary();
    // Stored by plexSelectedPlaylist when the section was opened, since rows further down do not
    // carry it. With section "1" open, a genre row with code 19 and id 12 asks for "genre/12" in
    // "1".
    const std::string section = textFromValue(guide_.playlistObject("playlistStringId")).value_or("");
    for (const PlexCategoryKey& category : plexCategoryKeys)
        if (category.code == code) return library->plexFetchItems(parser, category.key, section);
    for (const PlexFilterKey& filter : plexFilterKeys) {
        if (filter.code != code) continue;
        const std::optional<std::string> value = textFromValue(record.objectForKey(filter.valueKey));
        // Without a value nothing is sent, rather than a bare prefix such as "genre/".
        if (value) library->plexFetchItems(parser, filter.prefix + *value, section);
        return;
    }
    switch (code) {
        case 2:
        // A section row names its section itself, in its own record.
        case 3: library->plexFetchItems(parser, "all", textFromValue(record.objectForKey("stringId")).value_or("")); break;
        case 40:
        case 50: library->plexFetchChildren(parser, record.objectForKey("id")); break;
        case 41: library->plexFetchEpisodesForSeason(parser, record.objectForKey("id"), record.objectForKey("seasonNumber")); break;
        case 51: library->plexFetchSongsForAlbum(parser, record.objectForKey("id"), record.objectForKey("index")); break;
        case 57: library->plexFetchPlaylistItems(parser, record); break;
        default: break;
    }
}

// Returns true only for a leaf row, which is left to the caller; false means the selection was
// dealt with here. An index of -1 means back.
bool PlexGuide::plexSelectedPlaylist(const Value& row, std::int64_t index) {
    GuideViewControllerProtocol* view = guide_.guideView();
    // Stays empty for levels the library must fill, so show() clears the old rows until the reply
    // arrives.
    Array shown = Array::make();
    const auto show = [&] {
        if (!view) return;
        view->setPlaylistItems(shown);
        view->setPlaylistShowSectionIndexes(plexShouldEnableSectionIndexesForDataSource(shown));
    };
    if (index == -1) {
        // Back: the view shows the level it kept; only the top asks the server again.
        const std::optional<Value> popped = view ? view->setPlaylistPopPlaylist() : std::nullopt;
        // With no view or nothing left to pop, the level counts as 1, the top.
        const std::int64_t code = popped ? plexInteger(popped->objectForKey("display")) : 1;
        if (code != 1) {
            // The display code must follow the view back, because the plexInc methods compare it
            // to decide whether an arriving list belongs to the level on show.
            guide_.setPlaylistObject(Value(code), "display");
            return false;
        }
    }
    // Reached by back at the top level, by other negative indexes and by a row that is no
    // dictionary. All of them start again from the top with an empty list.
    if (index < 0 || !row.asDictionary()) {
        restart();
        show();
        return false;
    }
    // Clamped before the cast, as a negative number would wrap to a huge unsigned one. Code 0
    // leads to no request.
    const std::uint64_t code = static_cast<std::uint64_t>(std::max<std::int64_t>(plexInteger(row.objectForKey("userDataType")), 0));
    // Tested before the push, so choosing a leaf leaves the level and its saved state alone.
    if (plexIsLeaf(code)) return true;
    const Value record = row.objectForKey("userData");
    if (view) {
        const Value current = guide_.playlistObject("display");
        // Saves the level being left, so this must run before "display" is overwritten below.
        // Opening a show from level 3 pushes {display: 3}, and back later restores 3. A level
        // never set is saved as 1.
        view->setPlaylistPushPlaylist(Value(Dictionary::make({{"display", current.isNil() ? Value(1) : current}})));
        view->setPlaylistLargeMedia(false);
    }
    switch (code) {
        case 1: show(); return false;
        case 2:
        case 3:
            // Must precede requestForCode, which reads the stored section for category and filter
            // rows; later levels depend on it too.
            guide_.setPlaylistObject(record.objectForKey("stringId"), "playlistStringId");
            requestForCode(code, record);
            break;
        case 4:
        case 5:
        case 6:
            // These menus are fixed and built here, so no request is sent. The section id is
            // stored for the category rows chosen next.
            shown = code == 4 ? plexMusic() : code == 5 ? plexMovieCategories() : plexTVShowCategories();
            guide_.setPlaylistObject(record.objectForKey("stringId"), "playlistStringId");
            break;
        // The playlists have already arrived with the top level, so they are shown from the
        // guide's state.
        case 7: shown = plexPlaylists(guide_.playlists(), view); break;
        case 57:
            // Here the stored id is the playlist's, which plexPlaylistCommand hands on when a
            // track is played.
            guide_.setPlaylistObject(record.objectForKey("stringId"), "playlistStringId");
            requestForCode(code, record);
            break;
        default: requestForCode(code, record); break;
    }
    if (view) {
        view->setPlaylistBack(true);
        view->setPlaylistTitle(row.objectForKey("chname").asString().value_or(""));
    }
    // From here on the intake accepts lists for the new level and ignores those meant for the old
    // one.
    guide_.setPlaylistObject(Value(code), "display");
    // Replaces the old rows, with a menu or with nothing. addFilterRows appends to the list, so it
    // needs this clearing first.
    show();
    return false;
}

// Sends nothing unless there is a parser and the guide's device is a dictionary, as the library
// needs both.
void PlexGuide::playItem(const Dictionary& item, const std::string& playlistStringID) {
    GuideActivity* owner = guide_.activityController();
    const std::optional<Dictionary> player = guide_.device().asDictionary();
    if (!owner || !owner->commandParser() || !player) return;
    plexGuideMediaLibrary()->plexPlayItem(*owner->commandParser(), item, playlistStringID, *player);
}

// Only the first of the rows is used. Commands other than "play" and "info" are ignored.
void PlexGuide::plexPlaylistCommand(const std::string& command, const Array& rows, double rectangleWidth, std::int64_t index) {
    const Value row = rows.firstObject();
    const Value record = row.objectForKey("userData");
    if (command == "play") {
        const std::optional<Dictionary> item = record.asDictionary();
        if (!item) return;
        // At level 7 the row is itself a playlist and brings its own id; elsewhere the id of the
        // opened section or playlist applies.
        const Value id = display() == 7 ? record.objectForKey("stringId") : guide_.playlistObject("playlistStringId");
        const std::int64_t kind = plexInteger(record.objectForKey("mediaKind"));
        // Only a movie (1) or an episode (4) with a stored offset asks whether to resume; the rest
        // plays directly.
        if ((kind == 1 || kind == 4) && !requireNumber(record.objectForKey("playOffset")).isNil())
            showResumePlayCommandForItem(*item, textFromValue(id).value_or(""));
        else
            playItem(*item, textFromValue(id).value_or(""));
    } else if (command == "info") {
        if (row.isNil()) return;
        // With no rectangle to open a details view from, the command becomes a search.
        if (rectangleWidth == 0) {
            plexSearchForFavoritesItem(row);
            return;
        }
        GuideViewControllerProtocol* view = guide_.guideView();
        const std::int64_t kind = plexInteger(record.objectForKey("mediaKind"));
        if (!view || record.isNil()) return;
        if (kind == 4) view->openTVShowEpisode(record, 2, index);
        else if (kind == 1) view->openMovie(record, 2, index);
    }
}

// Picks the search text and type from the row: 2 for a movie, 6 for a row of the show list, 7 for
// an episode, and 1 with the plain row title for the rest.
void PlexGuide::plexSearchForFavoritesItem(const Value& row) {
    const Value record = row.objectForKey("userData");
    const std::optional<std::string> title = row.objectForKey("chname").asString();
    const auto nameOrTitle = [&] { return plexNonEmptyText(record.objectForKey("name")) ? record.objectForKey("name").asString() : title; };
    std::optional<std::string> filter;
    std::int64_t type = 1;
    const std::int64_t kind = requireNumber(record.objectForKey("mediaKind")).asInteger().value_or(-1);
    if (kind == 1) {
        filter = nameOrTitle();
        type = 2;
    } else if (display() == 3) {
        filter = nameOrTitle();
        type = 6;
    } else if (kind == 4) {
        // An episode is searched by its series, with its own name as the second input. If that
        // yields no filter, no search is made.
        filter = searchFilterForSeries(plexNonEmptyText(record.objectForKey("seriesName")), plexNonEmptyText(record.objectForKey("name")));
        if (!filter) return;
        type = 7;
    } else {
        filter = title;
    }
    if (GuideViewControllerProtocol* view = guide_.guideView()) view->searchWithFilter(filter, type);
}

// Compares a record with the first tuner entry. If the playing item has a mediaKind, kind and id
// decide; otherwise the level on show tells which ids can be compared.
bool PlexGuide::plexIsNowPlayingItem(const Value& record) const {
    if (!record.asDictionary() || record.count() == 0) return false;
    const Value nowPlaying = guide_.tunerArray().objectAtIndex(0);
    const Value current = nowPlaying.objectForKey("userData");
    if (!current.asDictionary()) return false;
    const Value kind = current.objectForKey("mediaKind");
    if (!kind.isNil()) {
        if (!(record.objectForKey("mediaKind") == kind)) return false;
        const std::int64_t number = plexInteger(kind);
        // An episode is matched by "episodeId" and a movie by "id". Other kinds have no key here
        // and do not match.
        const char* key = number == 4 ? "episodeId" : number == 1 ? "id" : nullptr;
        return key && !record.objectForKey(key).isNil() && record.objectForKey(key) == current.objectForKey(key);
    }
    // The nil test matters: two missing ids would otherwise compare as equal and mark the wrong
    // row.
    const auto same = [](const Value& a, const Value& b) { return !a.isNil() && a == b; };
    switch (display()) {
        case 43:
        // Artist rows light up for whatever is playing by that album artist.
        case 52: return same(record.objectForKey("id"), current.objectForKey("albumArtistID"));
        case 44:
        case 49:
        case 50:
        case 53:
        case 54: return same(record.objectForKey("id"), current.objectForKey("id"));
        case 51:
        case 57:
            // A song needs both album and track number, since a track number repeats across
            // albums. The playing track number sits on the tuner entry itself, not in its
            // userData.
            return same(record.objectForKey("albumId"), current.objectForKey("id")) &&
                   same(record.objectForKey("trackNumber"), nowPlaying.objectForKey("trackNumber"));
        default: return false;
    }
}

std::int64_t PlexGuide::plexPlayStateForFavorite(const Value& row) const {
    if (!plexIsNowPlayingItem(row.objectForKey("userData"))) return 0;
    const std::int64_t state = guide_.mediaPlayState();
    // State 3 is reported as 0, the same answer as for a row that is not playing.
    return state == 3 ? 0 : state;
}

void PlexGuide::showResumePlayCommandForItem(const Dictionary& item, const std::string& playlistStringID) {
    // The offset is in milliseconds: 90500 becomes 90.5 seconds.
    const double seconds = static_cast<double>(plexInteger(item.objectForKey("playOffset"))) / 1000.0;
    // The sheet's actions outlive this family object: they find the guide again.
    GuideDelegate* guide = &guide_;
    guide_.showResumePlayCommandForItem(item.stringForKey("name").value_or(""), formatResumeTimeInterval(seconds),
                                        [guide, item, playlistStringID](bool resume) {
                                            MutableDictionary played = item.mutableCopy();
                                            // Without "playOffset" the library plays from the
                                            // start. The change is made on a copy, so the row's
                                            // record keeps its offset.
                                            if (!resume) played.removeObjectForKey("playOffset");
                                            // A temporary PlexGuide is enough, because playItem
                                            // reads the parser and the player from the guide at
                                            // that moment.
                                            PlexGuide(*guide).playItem(played.copy(), playlistStringID);
                                        });
}
