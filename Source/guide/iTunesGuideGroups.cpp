// iTunes libraries: TV shows, podcasts, iTunes U courses, music videos and audiobooks grouped from
// one track list by album, the rows inside a group, and the iTunes Radio station folders.
#include <algorithm>
#include <map>
#include <vector>

#include "foundation/ObjectHelpers.h"
#include "foundation/StringDisplay.h"
#include "feedback/FeedbackCodes.h"
#include "guide/GuideDelegate.h"

namespace {

// One grouped list: the rows of its groups and of the tracks inside one group.
struct ITunesGrouping {
    // With groupType, one of two lookup keys: this one is for an arriving track list, groupType
    // for a row that is opened.
    std::int32_t feedback;      // the track list's code
    std::int64_t groupType;     // row type of a group
    const char* groupImage;
    const char* singular;
    const char* plural;
    const char* groupKey;       // the group shown, when one is (nullptr: always the groups)
    std::int64_t mediaKind;     // of the rows inside a group
    const char* itemImage;
};
// Group types and feedback codes must each be unique, because the first matching entry is used.
// Only the first three have a group key, so only those can show the inside of a group when a track
// list arrives.
constexpr ITunesGrouping iTunesGroupings[] = {
    {FeedbackBrowserEpisodes, 19, "playlist-tv", "episode", "episodes", "currentTVShow", 4, "playlist-tv"},
    {FeedbackBrowserPodcastTracks, 21, "playlist-podcast", "podcast", "podcasts", "currentPodcast", 2, "playlist-podcast"},
    {FeedbackBrowseriTunesUTracks, 23, "playlist-itunesu", "course", "courses", "currentiTunesU", 6, "playlist-itunesu"},
    {FeedbackBrowserMusicVideoTracks, 15, "guide-artist36", "video", "videos", nullptr, 3, "playlist-L-videos"},
    {FeedbackBrowserAudiobookTracks, 8, "playlist-L-audiobook", "track", "tracks", nullptr, 5, "playlist-L-audiobook"},
};

// Callers know one key and pass a value no entry has for the other: 0 as feedback, -1 as group
// type. An entry using either value would be returned for unrelated lookups.
const ITunesGrouping* iTunesGroupingFor(std::int64_t groupType, std::int32_t feedback) {
    for (const ITunesGrouping& grouping : iTunesGroupings)
        if (grouping.groupType == groupType || grouping.feedback == feedback) return &grouping;
    return nullptr;
}

// An empty string counts as a match and is returned as it is; the fallback is for records where
// none of the keys holds a string.
std::string iTunesGroupsName(const Value& record, std::initializer_list<std::string_view> keys, const char* fallback, bool* found = nullptr) {
    if (found) *found = false;
    for (std::string_view key : keys)
        if (const std::optional<std::string> text = record.objectForKey(key).asString()) {
            if (found) *found = !text->empty();
            return *text;
        }
    return fallback;
}

// Keeps the low 32 bits as an unsigned number: 7 gives "7" and -1 gives "4294967295". A value
// without an integer gives "0", so callers test for nil first.
std::string iTunesUnsignedText(const Value& number) { return std::to_string(static_cast<std::uint32_t>(requireNumber(number).asInteger().value_or(0))); }

// A group's title, from its first track.
std::string iTunesGroupTitle(std::int64_t groupType, const Value& track) {
    // The order of the keys is the order of preference. Audiobooks, type 8, take the default
    // branch, so a new group type needs its own case or it gets the audiobook title.
    switch (groupType) {
        case 19: return iTunesGroupsName(track, {"album", "seriesName", "artist", "albumArtist"}, "Unknown TV Show");
        case 21: return iTunesGroupsName(track, {"album", "albumArtist"}, "Unknown Podcast");
        case 23: return iTunesGroupsName(track, {"album"}, "Unknown iTunes U Album");
        case 15: return iTunesGroupsName(track, {"artist", "albumArtist"}, "Unknown Artist");
        default: return iTunesGroupsName(track, {"album"}, "Unknown Audiobook");
    }
}

// An item's title inside its group; hasName: it has its own name (not a number or fallback).
std::string iTunesItemTitle(std::int64_t mediaKind, const Value& track, bool* hasName) {
    *hasName = false;
    switch (mediaKind) {
        case 4: {
            // Tries the name, then the episode id, then the episode number. An empty name is still
            // returned, but leaves hasName false, and iTunesGroupItems then sets no accessory on
            // the row.
            const std::optional<std::string> name = track.objectForKey("name").asString();
            *hasName = name && !name->empty();
            if (name) return *name;
            if (const std::optional<std::string> episode = track.objectForKey("episodeId").asString()) return *episode;
            return track.objectForKey("episodeNumber").isNil() ? "Unknown Episode" : iTunesUnsignedText(track.objectForKey("episodeNumber"));
        }
        case 2:
            // Unlike TV episodes, podcasts do not fall back on "episodeId", and hasName stays
            // false even when a name is found.
            if (const std::optional<std::string> name = track.objectForKey("name").asString()) return *name;
            return track.objectForKey("episodeNumber").isNil() ? "Unknown Episode" : iTunesUnsignedText(track.objectForKey("episodeNumber"));
        case 6: return iTunesGroupsName(track, {"name"}, "Unknown Course");
        case 3: return iTunesGroupsName(track, {"name"}, "Unknown Video");
        default: return iTunesGroupsName(track, {"name"}, "Unknown Song");
    }
}

// The album a track belongs to, as a key equal for equal numbers ("3" and 3.0 alike); tracks
// without one form one group of their own so that none is lost.
std::string iTunesAlbumKey(const Value& track) {
    // Going through double gives one spelling per number: 3 and 3.0 both become "3.000000". The
    // "-" used for tracks without an id cannot equal such a text, as that always has digits.
    const Value album = requireNumber(track.objectForKey("albumId"));
    if (const std::optional<double> number = album.asDouble()) return std::to_string(*number);
    return "-";
}

}  // namespace

// Builds the rows inside a group or radio folder. Of track only the album is read, so any track of
// the group will do; for the radio types it is ignored.
Array GuideDelegate::iTunesGroupItems(std::int64_t rowType, const Value& track) const {
    MutableArray rows = MutableArray::make();
    if (rowType == 26 || rowType == 27) {
        for (const Value& station : (rowType == 26 ? iTunesRadioFeatured_ : iTunesRadioMyStations_).asArray().value_or(Array::make())) {
            // The station is the row's record, so iTunesPlayStateForFavorite can read its
            // "nowPlaying" through type 30.
            MutableDictionary row = iTunesNewFavoritesItem(station.objectForKey("name").asString(), "guide-station36", std::nullopt, std::nullopt, station, 30);
            row.setObject(Value("play"), "tap");
            rows.addObject(Value(row.copy()));
        }
        return rows.copy();
    }
    // 0 stands for "no feedback code", so only the row type decides. An unknown type gives an
    // empty list.
    const ITunesGrouping* grouping = iTunesGroupingFor(rowType, 0);
    if (!grouping) return rows.copy();
    // Binds to the member without copying it. Music videos and audiobooks have no list of their
    // own here and share trackList_.
    const Value& list = grouping->groupType == 19 ? tvShowsTrackList_ : grouping->groupType == 21 ? podcastsTrackList_
                        : grouping->groupType == 23 ? iTunesUTrackList_ : trackList_;
    // A track without an album id gets the key "-", so opening its row lists all the tracks that
    // have none.
    const std::string album = iTunesAlbumKey(track);
    for (const Value& item : list.asArray().value_or(Array::make())) {
        if (iTunesAlbumKey(item) != album) continue;
        bool hasName = false;
        std::string title = iTunesItemTitle(grouping->mediaKind, item, &hasName);
        // Puts the number in front: "3" and "Pilot" give "3. Pilot". A podcast titled "Episode 12"
        // with number "12" stays as it is, while a TV episode gets the prefix even then. Music
        // videos are not numbered.
        if (grouping->mediaKind != 3)
            if (const std::optional<std::string> number = iTunesChannelNumberForTrack(item, grouping->mediaKind))
                // A podcast episode that names its number keeps its name alone.
                if (grouping->mediaKind != 2 || title.find(*number) == std::string::npos) title = *number + ". " + title;
        // Raised to at least 0 before the unsigned cast below, where -1 would become a huge
        // duration. A missing time counts as 0.
        const std::optional<std::int64_t> time = requireNumber(item.objectForKey("time")).asInteger();
        MutableDictionary row = iTunesNewFavoritesItem(title, grouping->itemImage, iTunesLeftForTrack(item, grouping->mediaKind),
                                                       stringWithMilliseconds(static_cast<std::uint64_t>(std::max<std::int64_t>(time.value_or(0), 0))), item, 30);
        row.setObject(Value("play"), "tap");
        if (grouping->mediaKind == 4 && hasName) row.setObject(Value(5), "accessory");
        // The key is left out when there is no watched value, so a row does not carry a nil entry.
        if (const Value watched = watchedValueFromPlayedBubbleStatus(item.objectForKey("playedBubbleStatus")); !watched.isNil()) row.setObject(watched, "watched");
        rows.addObject(Value(row.copy()));
    }
    return rows.copy();
}

// Turns an arrived track list into rows: the tracks of the open group if there is one, otherwise
// one row per album.
void GuideDelegate::iTunesIncGroupedTrackList(std::int32_t feedbackType) {
    // -1 stands for "no row type", so only the feedback code decides; a code outside the table is
    // ignored.
    const ITunesGrouping* grouping = iTunesGroupingFor(-1, feedbackType);
    if (!grouping) return;
    const Value& list = feedbackType == FeedbackBrowserEpisodes ? tvShowsTrackList_ : feedbackType == FeedbackBrowserPodcastTracks ? podcastsTrackList_
                        : feedbackType == FeedbackBrowseriTunesUTracks ? iTunesUTrackList_ : trackList_;
    if (grouping->groupKey) {
        // While a group is open, a new list refreshes its tracks and the group rows are not built.
        // The stored value is the record whose album selects them.
        if (const Value current = playlistObject(grouping->groupKey); !current.isNil()) {
            if (GuideViewControllerProtocol* view = guideView()) view->setPlaylistItems(iTunesGroupItems(grouping->groupType, current));
            return;
        }
    }
    // The map sorts by key text, so the order in which albums first appear is kept apart and used
    // for the rows.
    std::vector<std::string> order;
    std::map<std::string, std::pair<Value, std::int64_t>> groups;  // first track, track count
    for (const Value& track : list.asArray().value_or(Array::make())) {
        const std::string key = iTunesAlbumKey(track);
        // Adds the album with count 0, or finds it and leaves its first track in place; the
        // increment below covers both cases. Album ids 7, 3, 7 give the order 7, 3 with counts 2
        // and 1.
        auto [at, added] = groups.try_emplace(key, track, 0);
        if (added) order.push_back(key);
        ++at->second.second;
    }
    MutableArray rows = MutableArray::make();
    for (const std::string& key : order) {
        // The lookup cannot fail, since a key enters order only when it has just been added to the
        // map.
        const auto& [first, count] = groups.at(key);
        // The first track supplies the title and becomes the row's record, from which the play
        // state later takes the album id.
        MutableDictionary row = iTunesNewFavoritesItem(iTunesGroupTitle(grouping->groupType, first), grouping->groupImage,
                                                       favoritesCount(Value(count), grouping->singular, grouping->plural), std::nullopt, first,
                                                       static_cast<std::uint64_t>(grouping->groupType));
        if (grouping->groupType == 19) row.setObject(Value(5), "accessory");
        rows.addObject(Value(row.copy()));
    }
    // Lists that have a group key are shown as favorites; music videos and audiobooks replace the
    // playlist items of the view directly.
    if (grouping->groupKey) {
        iTunesShowGuideViewFavorites(rows.copy());
    } else if (GuideViewControllerProtocol* view = guideView()) {
        view->setPlaylistItems(rows.copy());
    }
}

void GuideDelegate::iTunesIncRadioFolder(bool featured) {
    const Value& stations = featured ? iTunesRadioFeatured_ : iTunesRadioMyStations_;
    GuideViewControllerProtocol* view = guideView();
    // Stations may arrive after the guide has moved on, so the folder is added only while level 25
    // shows. An unreadable display does not equal 25 either, and an empty folder is left out.
    if (!view || requireNumber(playlistObject("display")).asInteger() != std::optional<std::int64_t>(25) || stations.count() == 0) return;
    // The record is an empty dictionary, not nil, because iTunesPlayStateForFavorite answers 0 for
    // a nil record before it looks at the station lists.
    view->addFavorite(Value(iTunesNewFavoritesItem(featured ? "Featured Stations" : "My Stations", "guide-station36",
                                                   favoritesCount(Value(static_cast<std::int64_t>(stations.count())), "station", "stations"), std::nullopt,
                                                   Value(Dictionary::make()), featured ? 26 : 27)));
}
