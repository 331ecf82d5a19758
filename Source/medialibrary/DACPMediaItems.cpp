// DACP track listings as media item records, their guide form, the Apple TV's TV shows grouped by
// show and season, chapter data, count phrases and watched values.
#include <algorithm>
#include <ctime>
#include <map>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "feedback/CommandParser.h"
#include "feedback/DMAPTaggedItems.h"
#include "foundation/StringDecoding.h"
#include "foundation/TovrinImage.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "medialibrary/DACPLibrary.h"
#include "platform/Format.h"

namespace {

// Text keys of a track record: present when the text is not empty.
constexpr std::pair<std::uint32_t, const char*> kDACPTrackTextKeys[] = {
    {dmapTag("asal"), "album"},       {dmapTag("asar"), "artist"},        {dmapTag("asaa"), "albumArtist"},
    {dmapTag("aeSN"), "seriesName"},  {dmapTag("aeEN"), "episodeId"},     {dmapTag("aeMX"), "movieInfoXML"},
    {dmapTag("ascm"), "comment"},     {dmapTag("ascp"), "composer"},      {dmapTag("asgn"), "genre"},
    {dmapTag("asdt"), "description"}, {dmapTag("asct"), "category"},      {dmapTag("ascn"), "contentDescription"},
    {dmapTag("aslc"), "contentLongDescription"}, {dmapTag("asfm"), "format"}, {dmapTag("aeNN"), "networkName"},
    {dmapTag("aeCR"), "contentRating"},
};
// Flags: true when the value is not zero, absent otherwise.
constexpr std::pair<std::uint32_t, const char*> kDACPTrackFlagKeys[] = {
    {dmapTag("asdb"), "disabled"}, {dmapTag("asco"), "compilation"}, {dmapTag("ases"), "excludeFromShuffle"},
    {dmapTag("aeHV"), "hasVideo"}, {dmapTag("aeHD"), "isHDVideo"},
};
// Numbers: present when the tag is.
constexpr std::pair<std::uint32_t, const char*> kDACPTrackNumberKeys[] = {
    {dmapTag("astm"), "time"},           {dmapTag("asai"), "albumId"},           {dmapTag("asdr"), "dateReleased"},
    {dmapTag("asdc"), "discCount"},      {dmapTag("asdn"), "discNumber"},        {dmapTag("astc"), "trackCount"},
    {dmapTag("astn"), "trackNumber"},    {dmapTag("aeSU"), "seasonNumber"},      {dmapTag("aeES"), "episodeNumber"},
    {dmapTag("ashp"), "hasBeenPlayed"},  {dmapTag("aspc"), "userPlayCount"},     {dmapTag("asur"), "userRating"},
    {dmapTag("asrs"), "userRatingStatus"}, {dmapTag("aslr"), "albumUserRating"}, {dmapTag("asas"), "albumUserRatingStatus"},
    {dmapTag("ascr"), "contentRatingByte"}, {dmapTag("asbr"), "bitRate"},        {dmapTag("asbt"), "beatsPerMinute"},
    {dmapTag("ascd"), "codecType"},      {dmapTag("ascs"), "codecSubtype"},      {dmapTag("asvc"), "primaryVideoCodec"},
    {dmapTag("askp"), "userSkipCount"},
};

// The root locale keeps the result independent of the user's language; under Turkish rules "i"
// would become a dotted capital.
std::string dacpUpperCase(const std::string& text) {
    std::string upper;
    icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(upper);
    return upper;
}

// Compatibility forms are folded, so a no-break space becomes a plain space and a genre written
// that way still compares equal. If ICU fails, the text comes back unchanged.
std::string dacpNFKC(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status)) return text;
    std::string normalized;
    nfkc->normalize(icu::UnicodeString::fromUTF8(text), status).toUTF8String(normalized);
    return U_SUCCESS(status) ? normalized : text;
}

// ICU counts dates in milliseconds, hence the factor of 1000. The US locale fixes the layout to
// month/day/year whatever the user's settings, while the day follows the default time zone.
std::string dacpShortDate(std::int64_t secondsSince1970) {
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateInstance(icu::DateFormat::kShort, icu::Locale::getUS()));
    if (!format) return {};
    icu::UnicodeString formatted;
    format->format(static_cast<UDate>(secondsSince1970) * 1000.0, formatted);
    std::string text;
    formatted.toUTF8String(text);
    return text;
}

// The -1 for an unreadable value equals neither 1.0 nor 0.0, so such an item counts as neither
// watched nor unwatched.
double dacpWatchedNumber(const Value& value) { return value.asDouble().value_or(-1); }

Value dacpIndexOf(const Value& row) { return row.objectForKey("userData").objectForKey("index"); }

// Rows without an index sort as 0, and equal indexes keep their current order because the sort is
// stable.
void dacpSortByIndex(std::vector<Value>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const Value& a, const Value& b) {
        return dacpIndexOf(a).asDouble().value_or(0) < dacpIndexOf(b).asDouble().value_or(0);
    });
}

}  // namespace

// Kinds not in the switch, 1 among them, become 0. This differs from trackFromDACPTrack, which
// leaves an unmatched kind as it was.
std::int64_t DACPLibrary::mediaKindFromDACPMediaKind(std::int64_t kind) {
    switch (kind) {
    case 2: return 1;
    case 4: return 2;
    case 8: return 5;
    case 32: return 3;
    case 64: return 4;
    case 0x200002: return 6;
    default: return 0;
    }
}

// A row needs a name, both ids and a media kind, or it is skipped. The remaining keys are optional
// and mostly come from the three tables above. The media kind stays in DACP numbering here;
// trackFromDACPTrack converts it later.
Array DACPLibrary::dacpTrackListFromListingItems(const DACPListingItems& items, const Value& nowPlayingTrackId,
                                                 const Value& nowPlayingContainerItemId, const Dictionary& device) {
    const bool appleTV = dacpIsAppleTV(Value(device));
    const bool proxy = dacpIsProxyDAAP(Value(device));
    auto tracks = MutableArray::make();
    std::int64_t position = 0;
    for (const DACPListingItem& item : items) {
        Value containerItemId = item.valueForTag(dmapTag("mcti"));
        // Rows without their own container item id all share the one of the playing item.
        if (!containerItemId) containerItemId = nowPlayingContainerItemId;
        // The Apple TV's tag differs only in the case of its last letter, and tags are
        // case-sensitive.
        const Value mediaKind = item.valueForTag(appleTV ? dmapTag("aeMk") : dmapTag("aeMK"));
        const Value name = item.valueForTag(dmapTag("minm"));
        const Value persistentId = item.valueForTag(dmapTag("mper"));
        const Value itemId = item.valueForTag(dmapTag("miid"));
        if (!name.isString() || !persistentId || !itemId || !mediaKind) continue;
        auto track = MutableDictionary::make({{"persistentId", persistentId}, {"id", itemId}, {"mediaKind", mediaKind}, {"name", name}});
        if (proxy) {
            if (const Value status = item.valueForTag(dmapTag("mdst"))) {
                // A proxy row with a status other than 1 is dropped; a row without a status is
                // kept but gets no index.
                if (status.asInteger() != 1) continue;
                track.setObject(position, "index");
            }
        }
        for (const auto& [tag, key] : kDACPTrackTextKeys) {
            const Value text = item.valueForTag(tag);
            if (text.isString() && !text.asString()->empty()) track.setObject(text, key);
        }
        for (const auto& [tag, key] : kDACPTrackFlagKeys) {
            if (item.valueForTag(tag).asInteger().value_or(0) != 0) track.setObject(true, key);
        }
        for (const auto& [tag, key] : kDACPTrackNumberKeys) {
            if (const Value number = item.valueForTag(tag); number.isNumber()) track.setObject(number, key);
        }
        if (containerItemId) track.setObject(containerItemId, "containerItemId");
        if (appleTV && item.valueForTag(dmapTag("asai"))) track.setObject(item.valueForTag(dmapTag("asai")), "artworkId");
        // Handled outside the number table because a year of 0 must be left out, whereas the table
        // stores zeros.
        if (const Value year = item.valueForTag(dmapTag("asyr")); year.asInteger().value_or(0) != 0) track.setObject(year, "year");
        if (const Value chapters = item.valueForTag(dmapTag("aeCD")); chapters.count() > 0) track.setObject(chapters, "chapters");
        if (nowPlayingTrackId && nowPlayingTrackId.asUnsigned() == itemId.asUnsigned()) track.setObject(true, "nowPlaying");
        const Value played = item.valueForTag(dmapTag("ashp"));
        const Value playCount = item.valueForTag(dmapTag("aspc"));
        if (played && playCount) {
            const bool wasPlayed = played.asInteger().value_or(0) != 0;
            // The values are 2 for unplayed, 1 for played with a play count of 0, and 0 for played
            // with a nonzero count. Without both tags the key is left out.
            track.setObject(!wasPlayed ? 2 : (playCount.asInteger().value_or(0) != 0 ? 0 : 1), "playedBubbleStatus");
        }
        tracks.addObject(track);
        // Reached only for rows that were added, so the index has no gaps: proxy statuses 1, 2, 1
        // give the two kept tracks indexes 0 and 1.
        ++position;
    }
    return tracks;
}

// Works on a copy, so the input keeps its DACP media kind. That matters because a record already
// converted must not go through again: kind 4 becomes 2, and a second pass would turn it into 1.
Dictionary DACPLibrary::trackFromDACPTrack(const Dictionary& track, bool iTunesU, const Dictionary& device) {
    MutableDictionary guide = track.mutableCopy();
    const std::optional<std::int64_t> dacpKind = track.integerForKey("mediaKind");
    if (dacpKind) {
        static constexpr std::pair<std::int64_t, std::int64_t> kKinds[] = {{1, 0}, {2, 1}, {4, 2}, {8, 5}, {32, 3}, {64, 4}};
        for (const auto& [from, to] : kKinds) {
            // A kind outside the table keeps its original number, since the copy already holds it.
            if (*dacpKind == from) guide.setObject(to, "mediaKind");
        }
    }
    if (dacpIsAppleTV(Value(device))) {
        const std::string rating = track.stringForKey("contentRating").value_or("");
        // The rating is the part between the first and second bar, or up to the end if there is
        // just one bar: "mpaa|pg-13|300" gives "PG-13". A rating without a bar sets nothing.
        if (const std::size_t bar = rating.find('|'); !rating.empty() && bar != std::string::npos) {
            const std::size_t end = rating.find('|', bar + 1);
            guide.setObject(dacpUpperCase(rating.substr(bar + 1, end == std::string::npos ? std::string::npos : end - bar - 1)), "rating");
        }
        const std::string synopsis = track.stringForKey("contentLongDescription").value_or("");
        if (!synopsis.empty()) guide.setObject(synopsis, "synopsis");
        if (const auto released = track.integerForKey("dateReleased")) {
            const std::time_t when = static_cast<std::time_t>(*released);
            std::tm local{};
            // The year is taken in local time and replaces any year copied from the track. A date
            // near New Year can thus fall in either year depending on the time zone.
            if (localtime_r(&when, &local) && local.tm_year + 1900 != 0) guide.setObject(local.tm_year + 1900, "year");
            if (const std::string date = dacpShortDate(*released); !date.empty()) guide.setObject(date, "firstAired");
        }
    }
    if (iTunesU) {
        guide.setObject(6, "mediaKind");
    } else if (dacpKind == 2 && dacpNFKC(track.stringForKey("genre").value_or("")) == "iTunes U") {
        guide.setObject(6, "mediaKind");
    }
    return guide;
}

// Passes false for iTunesU, so here a track gets kind 6 through its genre alone. Entries that are
// not dictionaries are dropped.
Array DACPLibrary::dacpTrackListFromDACPTrackList(const Array& tracks, const Dictionary& device) {
    auto guide = MutableArray::make();
    for (const Value& track : tracks.values()) {
        if (const auto record = track.asDictionary()) guide.addObject(trackFromDACPTrack(*record, false, device));
    }
    return guide;
}

// Groups in two passes: the first builds a tree of shows, seasons and episodes, and the second
// turns each show into a row with counts and a watched value. The watched values can only be
// worked out in the second pass, when the seasons are complete.
Array DACPLibrary::dacpATVGetTVShowsFromTrackList(const Array& episodes) {
    auto shows = MutableDictionary::make();
    std::int64_t position = 0;
    for (const Value& episode : episodes.values()) {
        // Taken before the checks, so skipped episodes still use up a number and the indexes match
        // positions in the input list.
        const std::int64_t index = position++;
        // The artist stands in for a missing series name, and the album below serves as the season
        // name. An episode lacking either grouping name is logged and left out of all counts.
        std::string showName = episode.objectForKey("seriesName").asString().value_or("");
        if (showName.empty()) showName = episode.objectForKey("artist").asString().value_or("");
        if (showName.empty()) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextParser, "dacp feedback: missing tv show name for episode %@", episode);
            continue;
        }
        const std::string seasonName = episode.objectForKey("album").asString().value_or("");
        if (seasonName.empty()) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextParser, "dacp feedback: missing tv show season for episode %@", episode);
            continue;
        }
        // The first episode of a show or season creates the entry and fixes its index and artwork;
        // later ones find it in place. With episodes of A, B, A, show A keeps index 0 and B gets
        // 1.
        auto entryFor = [&](MutableDictionary& in, const std::string& key) {
            if (!in.objectForKey(key))
                in.setObject(MutableDictionary::make({{"index", index}, {"artworkId", episode.objectForKey("persistentId")}}), key);
            return *in.objectForKey(key).asMutableDictionary();
        };
        // The returned dictionary must be the one held in the tree, since the seasons added to it
        // are read back from the tree in the second pass.
        MutableDictionary show = entryFor(shows, showName);
        if (!show.objectForKey("seasons")) show.setObject(MutableDictionary::make(), "seasons");
        MutableDictionary seasons = *show.objectForKey("seasons").asMutableDictionary();
        MutableDictionary season = entryFor(seasons, seasonName);
        if (!season.objectForKey("episodes")) season.setObject(MutableArray::make(), "episodes");
        MutableDictionary copy = episode.asDictionary() ? episode.asDictionary()->mutableCopy() : MutableDictionary::make();
        // Overrides the track's own artwork id, so the episodes of a season share the picture of
        // its first episode.
        copy.setObject(season.objectForKey("artworkId"), "artworkId");
        // Must be set on the copy here, because the season and show values below are computed from
        // this key.
        copy.setObject(mgWatchedFromHasBeenPlayed(episode.objectForKey("hasBeenPlayed"), episode.objectForKey("userPlayCount")), "watched");
        season.objectForKey("episodes").asMutableArray()->addObject(copy);
    }
    // Stored before the loop below adds the seasons' watched values, and replaces the tree from
    // any earlier listing.
    state().dacpTVShows = shows;

    std::vector<Value> rows;
    for (const DictionaryEntry& entry : shows.entries()) {
        const MutableDictionary show = *entry.value.asMutableDictionary();
        const Dictionary seasons = *show.objectForKey("seasons").asDictionary();
        if (seasons.empty()) continue;
        auto all = MutableArray::make();
        for (const DictionaryEntry& seasonEntry : seasons.entries()) {
            MutableDictionary season = *seasonEntry.value.asMutableDictionary();
            const Array seasonEpisodes = *season.objectForKey("episodes").asArray();
            all.addObjectsFromArray(seasonEpisodes);
            season.setObject(mgComputeWatchedForTrackListItems(seasonEpisodes), "watched");
        }
        // Computed over all episodes rather than over the season results. One watched and one
        // unwatched season give 0.5.
        const Value watched = mgComputeWatchedForTrackListItems(all);
        auto userData = MutableDictionary::make({{"name", entry.key},
                                                 {"seasonCount", static_cast<std::int64_t>(seasons.count())},
                                                 {"episodeCount", static_cast<std::int64_t>(all.count())},
                                                 {"index", show.objectForKey("index")},
                                                 {"artworkId", show.objectForKey("artworkId")},
                                                 {"watched", watched}});
        auto row = MutableDictionary::make({{"chname", entry.key},
                                            {"left", mgSeasonCount(static_cast<std::int64_t>(seasons.count()))},
                                            {"right", mgEpisodeCount(static_cast<std::int64_t>(all.count()))},
                                            {"userData", userData},
                                            {"watched", watched}});
        if (const auto image = TovrinImage::imageNamed("playlist-tv")) row.setObject(image->name(), "image");
        rows.push_back(row);
    }
    // The order of a dictionary's entries is not relied on; the index restores the order in which
    // the shows first appeared in the listing.
    dacpSortByIndex(rows);
    return Array::make(std::move(rows));
}

// Walks big chunks by offset, where an offset points at a chunk's type word and the size word lies
// four bytes before it. Damaged data returns an empty value and discards chapters already read,
// while an unexpected type word ends the walk and keeps them.
Value DACPLibrary::dacpChapterData(const std::uint8_t* data, std::size_t length) {
    static constexpr std::uint32_t kSean = dmapTag("sean"), kPloc = dmapTag("ploc"), kTrak = dmapTag("trak"), kChap = dmapTag("chap"), kName = dmapTag("name");
    if (!data || length < 20) return Value();
    if (length < 25 || dacpReadUInt32(data + 16) != kSean) return Value();
    // Covers both the count at 24 and the first record at 36, so the unchecked read below stays
    // inside the data.
    if (length < 37) return Value();
    const std::uint32_t count = dacpReadUInt32(data + 24);
    if (count == 0) return Value();
    auto chapters = MutableArray::make();
    std::size_t offset = 36;
    // Every word is read only when its four bytes lie inside the data.
    auto wordAt = [&](std::size_t at, std::uint32_t& word) {
        if (at > length || length - at < 4) return false;
        word = dacpReadUInt32(data + at);
        return true;
    };
    // The stored count is one more than the number of records read: 3 gives two chapters, and 1
    // gives none. Writing i + 1 < count also avoids subtracting from an unsigned value.
    for (std::uint32_t i = 0; i + 1 < count; ++i) {
        std::uint32_t word = 0;
        if (!wordAt(offset, word)) return Value();
        // A ploc chunk, and a trak chunk after it, may precede a chapter and are stepped over, 16
        // and then 20 bytes.
        if (word == kPloc) {
            offset += 16;
            if (offset >= length || !wordAt(offset, word)) return Value();
            if (word == kTrak) {
                offset += 20;
                if (offset >= length || !wordAt(offset, word)) return Value();
            }
        }
        if (word != kChap) break;
        const std::size_t chap = offset;
        std::uint32_t start = 0, nameSize = 0, nameWord = 0;
        // The title starts at chap + 39, so this also guarantees that the subtraction from length
        // further down cannot wrap.
        if (chap + 39 >= length) return Value();
        if (!wordAt(chap + 4, start) || !wordAt(chap + 16, nameSize) || !wordAt(chap + 20, nameWord) || nameWord != kName) return Value();
        // Sizes below 21 would make nameSize - 21 wrap to a huge unsigned number.
        if (nameSize < 21) return Value();
        const bool last = i + 2 >= count;
        // The name's type word is at chap + 20, and adding its size leads to the next type word.
        // The sum is made in 64 bits because nameSize comes from the data and could overflow 32.
        // With chap 36 and size 32, next is 88.
        const std::uint64_t next = static_cast<std::uint64_t>(chap) + 20 + nameSize;
        // A chapter before the last one must leave room for the next; the last one may run to the
        // end of the data, and its title is read only as far as the data goes.
        if (!last && next >= length) return Value();
        std::size_t titleLength = std::min<std::size_t>(nameSize - 21, length - (chap + 39));
        // UTF-16 units take two bytes, so an odd byte is cut off: a name size of 32 gives 11, then
        // 10 bytes, or five units.
        titleLength -= titleLength % 2;
        const auto title = stringWithBytes(data + chap + 39, titleLength, StringEncoding::UTF16LittleEndian);
        // An undecodable or empty title falls back to a number counted from 1, so the key below is
        // not empty.
        const std::string name = title && !title->empty() ? *title : stringWithFormat("Chapter %u", i + 1);
        // Each chapter is its own one-entry dictionary, which keeps the order and allows equal
        // titles. The start is divided by 1000 and rounded half up: 1499 gives 1 and 1500 gives 2.
        // Testing the remainder avoids adding 500 to a 32-bit value that might overflow.
        chapters.addObject(Dictionary::make({{name, Value(static_cast<std::int64_t>(start / 1000 + (start % 1000 > 499 ? 1 : 0)))}}));
        if (last) break;
        offset = static_cast<std::size_t>(next);
    }
    return chapters.empty() ? Value() : Value(chapters);
}

// Only exactly 1 takes the singular, so 0 reads "0 items". A null word falls back to "item" or
// "items", and a count that is not a number gives an empty value.
Value DACPLibrary::mgItemCount(const Value& count, const char* singular, const char* plural) {
    if (!count.isNumber()) return Value();
    const std::uint64_t n = count.asUnsigned().value_or(0);
    return stringWithFormat("%@ %@", count, n == 1 ? (singular ? singular : "item") : (plural ? plural : "items"));
}

// Three states come out: 0.0 for not played, 1.0 for played with a nonzero count, and 0.5 for
// played with a count of 0. If either input is missing, the result is empty rather than unwatched.
Value DACPLibrary::mgWatchedFromHasBeenPlayed(const Value& hasBeenPlayed, const Value& userPlayCount) {
    if (!hasBeenPlayed || !userPlayCount) return Value();
    if (hasBeenPlayed.asInteger().value_or(0) == 0) return 0.0;
    return userPlayCount.asInteger().value_or(0) != 0 ? 1.0 : 0.5;
}

// A single item without a watched value makes the whole result empty. Otherwise 1.0 or 0.0 needs
// all items to agree, and any mix, or any 0.5, gives 0.5. An empty list gives 1.0, but the show
// grouping does not pass one, since a season is created together with its first episode.
Value DACPLibrary::mgComputeWatchedForTrackListItems(const Array& items) {
    std::size_t watched = 0, unwatched = 0;
    for (const Value& item : items.values()) {
        const Value value = item.objectForKey("watched");
        if (!value) return Value();
        if (dacpWatchedNumber(value) == 1.0) ++watched;
        if (dacpWatchedNumber(value) == 0.0) ++unwatched;
    }
    if (watched == items.count()) return 1.0;
    if (unwatched == items.count()) return 0.0;
    return 0.5;
}

// Shared by the list handlers below, which differ in feedback code and the iTunes U flag. An empty
// list is still sent on, so the receiver learns that there are no tracks.
void DACPLibrary::relayTrackList(const Array& tracks, const Dictionary& device, std::int32_t code, bool iTunesU) {
    auto guide = MutableArray::make();
    for (const Value& track : tracks.values()) {
        if (const auto record = track.asDictionary()) guide.addObject(trackFromDACPTrack(*record, iTunesU, device));
    }
    parser_.incFeedbackType(guide, code, "", Dictionary::make(), Value(device));
}

void DACPLibrary::incDACPMoviesTrackList(const Array& t, const Dictionary& d) { relayTrackList(t, d, FeedbackBrowserMovies, false); }
void DACPLibrary::incDACPTvShowsTrackList(const Array& t, const Dictionary& d) { relayTrackList(t, d, FeedbackBrowserEpisodes, false); }
void DACPLibrary::incPodcastsTrackList(const Array& t, const Dictionary& d) { relayTrackList(t, d, FeedbackBrowserPodcastTracks, false); }
// The one handler that passes true, which forces kind 6 on its tracks whatever their kind or
// genre.
void DACPLibrary::inciTunesUTrackList(const Array& t, const Dictionary& d) { relayTrackList(t, d, FeedbackBrowseriTunesUTracks, true); }
void DACPLibrary::incMusicVideosTrackList(const Array& t, const Dictionary& d) {
    relayTrackList(t, d, FeedbackBrowserMusicVideoTracks, false);
}
void DACPLibrary::incAudiobooksTrackList(const Array& t, const Dictionary& d) {
    relayTrackList(t, d, FeedbackBrowserAudiobookTracks, false);
}
void DACPLibrary::incDACPTrackList(const Array& t, const Dictionary& d) { relayTrackList(t, d, FeedbackBrowserTracks, false); }

void DACPLibrary::incAudiobooksCount(std::uint64_t count, const Dictionary& device) {
    // The count is reduced to 0 or 1, so the receiver learns whether there are audiobooks but not
    // how many.
    parser_.incFeedbackType(count != 0 ? 1 : 0, FeedbackBrowserAudiobooksCount, "", Dictionary::make(), Value(device));
}

// A missing image is sent as an explicit null together with both ids, so the receiver can still
// tell which item the answer belongs to.
void DACPLibrary::incArtwork(const std::shared_ptr<const Bytes>& image, const Value& databaseID, const Value& itemID, const Value& device) {
    parser_.incFeedbackType(
        Dictionary::make({{"tovrinImage", image ? Value(image) : Value::null()}, {"databaseID", databaseID}, {"itemID", itemID}}),
        FeedbackBrowserArtwork, "", Dictionary::make(), device);
}
