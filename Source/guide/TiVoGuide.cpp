// TiVo recordings: season-pass folders, details that complete a row and cover art from the image
// cache.
#include "guide/TiVoGuide.h"

#include <ctime>

#include "foundation/DateHelpers.h"
#include "foundation/ObjectHelpers.h"
#include "guide/GuideDelegate.h"
#include "guide/GuideImageQueue.h"
#include "guide/GuideRows.h"
#include "platform/Format.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

// Replaces each occurrence of `from`, resuming after the inserted text so that a replacement
// containing `from` is not scanned again. `from` must not be empty, or the search would never end.
std::string tivoReplaced(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
    return text;
}

// A row without a "container" flag counts as a single recording; tivoRows sets the flag on the
// folders it builds.
bool tivoIsFolder(const Value& row) { return row.objectForKey("container").asBool().value_or(false); }

}  // namespace

std::optional<std::string> TiVoGuide::tivoSeasonPassID(const Value& recording) {
    const Value first = recording.objectForKey("subscriptionIdentifier").objectAtIndex(0);
    // A recording whose first subscription is of another type belongs to no season pass here, even
    // if a later subscription is one.
    if (!first.asDictionary() || !(first.objectForKey("subscriptionType") == Value("seasonPass"))) return std::nullopt;
    return textFromValue(first.objectForKey("subscriptionId"));
}

std::optional<Date> TiVoGuide::tivoDateFromString(const std::string& text) {
    std::tm parts{};
    // strptime returns the first character it did not use, so the check below refuses trailing
    // text: "2014-03-01 20:00:00" is read, "2014-03-01 20:00:00Z" is not.
    const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parts);
    if (!end || *end != '\0') return std::nullopt;
    // timegm reads the parts as GMT; mktime would shift the date by the device's own time zone.
    return Date::dateWithTimeIntervalSince1970(static_cast<double>(timegm(&parts)));
}

std::optional<std::string> TiVoGuide::tivoRowKey(const Value& row) {
    return row.objectForKey(tivoIsFolder(row) ? "collectionId" : "contentId").asString();
}

Array TiVoGuide::tivoRows(const Value& recordings, const std::optional<std::string>& filter, GuideDelegate& guide) {
    // tivoSeasonPassID supplies the grouping key, and the size of a group is read back below from
    // "folderItemCount" to tell folders from recordings.
    const std::vector<MutableDictionary> listed =
        dvrGroupedRows(recordings.asArray().value_or(Array::make()), filter, tivoSeasonPassID, "folderItemCount");
    MutableArray rows = MutableArray::make();
    for (const MutableDictionary& entry : listed) {
        MutableDictionary row = entry.mutableCopy();
        // A missing or unreadable start time leaves "meta" as it was; the row is still listed.
        if (const std::optional<std::string> start = row.objectForKey("startTime").asString())
            if (const std::optional<Date> date = tivoDateFromString(*start)) row.setObject(Value(formatMediumDateTime(*date)), "meta");
        std::optional<std::string> title = row.objectForKey("title").asString();
        const std::int64_t count = row.objectForKey("folderItemCount").asInteger().value_or(0);
        std::optional<std::string> key;
        // A missing count reads as 0, so a season pass with one recording becomes a playable row
        // instead of a folder of one.
        if (count < 2) {
            key = row.objectForKey("contentId").asString();
            row.setObject(Value("play"), "tap");
            // Inside a season pass the show name is dropped. For `Nova: "Black Holes"` the
            // separator is at 4, substr(7) leaves `Black Holes"` and pop_back removes the closing
            // quote. Without a filter the full title stays.
            if (const std::size_t at = title ? title->find(": \"") : std::string::npos; filter && at != std::string::npos && at > 0) {
                std::string episode = title->substr(at + 3);
                if (!episode.empty()) episode.pop_back();
                title = episode;
            }
        } else {
            key = row.objectForKey("collectionId").asString();
            row.setObject(Value(true), "container");
            row.setObject(Value("open"), "tap");
            // A folder keeps what precedes the first ": ", so `Nova: "Black Holes"` becomes
            // `Nova`; a title that starts with the separator is kept whole.
            if (const std::size_t at = title ? title->find(": ") : std::string::npos; at != std::string::npos && at > 0) title = title->substr(0, at);
            row.setObject(Value(stringWithFormat("%lld episodes", static_cast<long long>(count))), "right");
        }
        // Only art already in the cache is set here; missing art is requested by
        // tivoIncPlaylistItem and drawn by tivoItemRefreshImage. The cache is asked with "tivo-"
        // where the row's key has "tivo:".
        if (key)
            if (const std::optional<Bytes> image = guide.imageQueue().cachedImage(tivoReplaced(*key, "tivo:", "tivo-"))) row.setObject(Value(*image), "image");
        row.setObject(Value(5), "accessory");
        if (title) row.setObject(Value(*title), "chname");
        rows.addObject(Value(row));
    }
    return rows.copy();
}

void TiVoGuide::tivoIncPlaylistSubscriptionFilterID(const std::optional<std::string>& filter) {
    const Array rows = tivoRows(guide_.playlistObject("recordings"), filter, guide_);
    GuideViewControllerProtocol* view = guide_.guideView();
    if (!view) return;
    // The old rows are emptied before the new ones are added. Back is switched off for the top
    // list alone; for a season pass it is left as it stands.
    view->setPlaylistItems(Array::make());
    if (!filter) view->setPlaylistBack(false);
    view->addFavorites(rows);
    view->tableReloadData();
}

void TiVoGuide::tivoIncPlaylistItem(const Value& details) {
    GuideViewControllerProtocol* view = guide_.guideView();
    if (!view || !details.asDictionary()) return;
    const Array rows = view->favoritesObj();
    const Value content = details.objectForKey("contentId");
    const Value collection = details.objectForKey("collectionId");
    // A folder can match by either id of the details, a recording by its contentId. The nil checks
    // keep a row without an id from matching details that lack one too.
    const auto matches = [&](const Value& row) {
        if (tivoIsFolder(row)) {
            const Value id = row.objectForKey("collectionId");
            return !id.isNil() && (id == collection || id == content);
        }
        return !content.isNil() && row.objectForKey("contentId") == content;
    };
    std::size_t index = 0;
    while (index < rows.count() && !matches(rows.objectAtIndex(index))) ++index;
    if (index == rows.count()) return;
    const Value row = rows.objectAtIndex(index);
    const std::optional<std::string> key = tivoRowKey(row);
    // Art is requested before the season check below, so folders and recordings without season
    // data get theirs as well.
    if (key && !guide_.imageQueue().cachedImage(tivoReplaced(*key, "tivo:", "tivo-"))) {
        const Value images = details.objectForKey("image");
        const std::optional<std::string> url = images.count() > 0 ? images.objectAtIndex(images.count() - 1).objectForKey("imageUrl").asString() : std::nullopt;
        if (url && !url->empty()) guide_.requestImage(*url, *key);
    }
    const std::optional<std::string> season = textFromValue(details.objectForKey("seasonNumber"));
    const std::optional<std::string> episode = textFromValue(details.objectForKey("episodeNum").objectAtIndex(0));
    if (tivoIsFolder(row) || !season || !episode) return;
    MutableDictionary completed = row.asDictionary()->mutableCopy();
    // "duration" is in seconds and the division rounds down: season 2, episode 5 and 1799 seconds
    // give "S2:E5, 29m".
    const std::int64_t minutes = requireNumber(details.objectForKey("duration")).asInteger().value_or(0) / 60;
    completed.setObject(Value(stringWithFormat("S%@:E%@, %dm", Value(*season), Value(*episode), static_cast<int>(minutes))), "right");
    const GuideIndexPath path = view->favoritesIndexToIndexPath(index);
    view->replaceFavoriteAtIndexPath(path, Value(completed));
    view->tableReloadRowsAtIndexPaths({path});
}

void TiVoGuide::tivoItemRefreshImage(const std::string& key) {
    GuideViewControllerProtocol* view = guide_.guideView();
    if (!view) return;
    // Rows carry the "tivo:" form, so the key is brought to it for the comparison; the cache
    // lookup below turns it back.
    const std::string rowKey = tivoReplaced(key, "tivo-", "tivo:");
    const Array rows = view->favoritesObj();
    for (std::size_t index = 0; index < rows.count(); ++index) {
        const Value row = rows.objectAtIndex(index);
        if (tivoRowKey(row) != std::optional<std::string>(rowKey)) continue;
        const std::optional<Bytes> image = guide_.imageQueue().cachedImage(tivoReplaced(rowKey, "tivo:", "tivo-"));
        // The first row with the key ends the search, even when no image can be read for it.
        if (!image || !row.asDictionary()) return;
        MutableDictionary refreshed = row.asDictionary()->mutableCopy();
        refreshed.setObject(Value(*image), "image");
        const GuideIndexPath path = view->favoritesIndexToIndexPath(index);
        view->replaceFavoriteAtIndexPath(path, Value(refreshed));
        view->tableReloadRowsAtIndexPaths({path});
        return;
    }
}
