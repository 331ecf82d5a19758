// DACP listings as records: playlists (with the iTunes Radio container and its stations), AirPlay
// speakers, artists and albums.
#include "config/DeviceStatus.h"
#include "feedback/DMAPTaggedItems.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "medialibrary/DACPLibrary.h"

namespace {

// A missing tag, or one that does not read as an integer, counts as false, so callers need no
// separate test for presence.
bool dacpTrue(const Value& value) { return value.asInteger().value_or(0) != 0; }

// The special kind wins over both flags: a smart playlist with special kind 5 gets type 3, not 5.
// A special kind outside the table yields no type, and the caller then leaves "type" out of the
// record. With no special kind, saved Genius is tested before smart, so a playlist with both flags
// gets 7 and a plain one gets 9.
std::optional<std::int64_t> dacpPlaylistType(const Value& specialKind, bool savedGenius, bool smart) {
    if (specialKind) {
        static constexpr std::pair<std::int64_t, std::int64_t> kTypes[] = {{6, 0},  {4, 1},  {20, 2}, {5, 3},  {1, 4},
                                                                          {13, 6}, {12, 7}, {16, 8}, {230, 11}};
        const std::int64_t kind = specialKind.asInteger().value_or(-1);
        for (const auto& [special, type] : kTypes) {
            if (kind == special) return type;
        }
        return std::nullopt;
    }
    if (savedGenius) return 7;
    if (smart) return 5;
    return 9;
}

// Kinds 20 and 230 have a type in the table above but are not accepted here, so they can appear in
// the radio database's listing but not in the library's.
bool dacpListedSpecialKind(std::int64_t kind) {
    return kind == 1 || kind == 4 || kind == 5 || kind == 6 || kind == 12 || kind == 13 || kind == 16;
}


}  // namespace

// The database id selects one of two modes: the library's own playlists, or the stations of the
// radio database. The library wins if both ids match, and an id matching neither gives an empty
// list. The device's stored status must therefore already hold these ids before a listing is
// parsed.
Array DACPLibrary::dacpPlaylistsFromListingItems(const DACPListingItems& items, const Value& databaseId, const Dictionary& device) {
    const Value nowPlaying = DACPLibrary::libraryStatus(Value(device), "nowPlaying");
    const Value libraryId = DACPLibrary::libraryStatus(Value(device), "databaseId");
    const Value radioId = DACPLibrary::libraryStatus(Value(device), "iTunesRadioPlaylistId");
    const bool library = libraryId && databaseId.asInteger() == libraryId.asInteger();
    const bool radio = !library && radioId && databaseId.asInteger() == radioId.asInteger();
    auto playlists = MutableArray::make();
    if (!library && !radio) return playlists;
    const bool appleTV = dacpIsAppleTV(Value(device));
    const bool iTunes = dacpIsiTunes(Value(device));
    for (const DACPListingItem& item : items) {
        const bool base = dacpTrue(item.valueForTag(dmapTag("abpl")));
        Value specialKind = item.valueForTag(dmapTag("aePS"));
        // An Apple TV's zero is turned into an absent kind. Left as zero it would fail the library
        // filter below and would also get no type, so ordinary playlists would vanish.
        if (appleTV && specialKind.asInteger() == 0) specialKind = Value();
        const bool smart = dacpTrue(item.valueForTag(dmapTag("aeSP")));
        const bool savedGenius = dacpTrue(item.valueForTag(dmapTag("aeSG")));
        const Value persistentId = item.valueForTag(dmapTag("mper"));
        const Value id = item.valueForTag(dmapTag("miid"));
        const Value name = item.valueForTag(dmapTag("minm"));
        const Value count = item.valueForTag(dmapTag("mimc"));
        // The audiobooks playlist is never listed, but it is what plays an audiobook.
        if (specialKind.asInteger() == 7 && persistentId) {
            // This has to run before the library filters, since those drop kind 7 and the id would
            // then not be stored.
            DeviceStatus::shared().setStatusObjectForDevice(persistentId, device, "booksPlaylistId");
        }
        if (library) {
            // For iTunes a missing count is treated like zero and the playlist is dropped; other
            // servers keep their empty playlists.
            if (base || (iTunes && count.asInteger().value_or(0) == 0)) continue;
            if (specialKind && !dacpListedSpecialKind(specialKind.asInteger().value_or(-1))) continue;
        }
        if (!persistentId || !id || !name.isString()) continue;
        auto playlist = MutableDictionary::make({{"persistentId", persistentId}, {"id", id}, {"name", name}});
        if (count) playlist.setObject(count, "count");
        if (smart) playlist.setObject(true, "smartPlaylist");
        if (specialKind) playlist.setObject(specialKind, "specialPlaylist");
        if (savedGenius) playlist.setObject(true, "savedGenius");
        if (const Value shuffle = item.valueForTag(dmapTag("apsm"))) playlist.setObject(shuffle, "shuffleMode");
        if (const Value repeat = item.valueForTag(dmapTag("aprm"))) playlist.setObject(repeat, "repeatMode");
        // Unlike the smart and saved Genius flags, this key is stored even when false, provided
        // the tag is present.
        if (const Value featured = item.valueForTag(dmapTag("aeRf"))) playlist.setObject(dacpTrue(featured), "rentalFeatured");
        if (const auto type = dacpPlaylistType(specialKind, savedGenius, smart)) playlist.setObject(*type, "type");
        const Value playingContainer = nowPlaying.objectForKey("containerId");
        const Value playingRadio = nowPlaying.objectForKey("radioName");
        // A playing station is recognised by its name, so two entries sharing that name would both
        // be marked; ordinary playlists are matched by container id.
        if ((playingContainer && playingContainer.asInteger() == id.asInteger()) || (playingRadio && playingRadio == name)) {
            playlist.setObject(true, "nowPlaying");
        }
        playlists.addObject(playlist);
    }
    if (library) {
        const Value containerCount = DACPLibrary::libraryStatus(Value(device), "iTunesRadioContainerCount");
        const Value radioPersistentId = DACPLibrary::libraryStatus(Value(device), "iTunesRadioPlaylistPersistentId");
        // The radio entry is built from stored status rather than from the listing, and goes last.
        // It needs all three values; type 11 is the one the table gives special kind 230.
        if (containerCount && radioId && radioPersistentId) {
            playlists.addObject(Dictionary::make(
                {{"id", radioId}, {"persistentId", radioPersistentId}, {"name", "iTunes Radio"}, {"count", containerCount}, {"type", 11}}));
        }
    } else {
        // Every station up to the last featured one counts as featured.
        bool featuredSeen = false;
        std::vector<Value>& stations = playlists.mutableValues();
        // Walking backwards lets one flag carry the state: once a featured station is met, the
        // ones before it become featured too. Flags true, false, true, false end as true, true,
        // true, false.
        for (auto it = stations.rbegin(); it != stations.rend(); ++it) {
            // The change below has to land in the list, so this relies on the dictionary being
            // shared with the list entry and not a copy.
            MutableDictionary station = *it->asMutableDictionary();
            const bool featured = station.boolForKey("rentalFeatured").value_or(false);
            if (featured) {
                featuredSeen = true;
            } else if (featuredSeen) {
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "dacp: warning: non-featured iTunes Radio item found in featured list %@", *it);
                station.setObject(true, "rentalFeatured");
            }
        }
    }
    return playlists;
}

// Works on records from dacpPlaylistsFromListingItems, after its backward pass has filled the gaps
// in the flag. The input order is kept.
Array DACPLibrary::dacpiTunesRadioFeaturedStationsFromAllStations(const Array& stations) {
    auto featured = MutableArray::make();
    for (const Value& station : stations.values()) {
        if (station.objectForKey("rentalFeatured").asBool().value_or(false)) featured.addObject(station);
    }
    return featured;
}

// The complement of the featured filter: a station without the flag counts as not featured, so a
// station lands in exactly one of the two lists.
Array DACPLibrary::dacpiTunesRadioMyStationsFromAllStations(const Array& stations) {
    auto own = MutableArray::make();
    for (const Value& station : stations.values()) {
        if (!station.objectForKey("rentalFeatured").asBool().value_or(false)) own.addObject(station);
    }
    return own;
}

// The first base playlist in the listing wins; the result is empty if there is none.
Value DACPLibrary::dacpBasePlaylistIdFromListingItems(const DACPListingItems& items) {
    for (const DACPListingItem& item : items) {
        if (dacpTrue(item.valueForTag(dmapTag("abpl")))) return item.valueForTag(dmapTag("miid"));
    }
    return Value();
}

Array DACPLibrary::dacpSpeakersFromListingItems(const DACPListingItems& items, const Dictionary& device) {
    // An unknown version reads as 0 and so takes the older path.
    const bool newer = DACPLibrary::libraryStatus(Value(device), "serverVersion").asUnsigned().value_or(0) >= 0x20009;
    bool anyPlaying = false;
    // The whole listing is scanned first, because the fallback for address 0 below depends on
    // whether any speaker reports playing, including later ones.
    for (const DACPListingItem& item : items) anyPlaying = anyPlaying || dacpTrue(item.valueForTag(dmapTag("caip")));
    auto speakers = MutableArray::make();
    for (const DACPListingItem& item : items) {
        const Value name = item.valueForTag(dmapTag("minm"));
        const Value volume = item.valueForTag(dmapTag("cmvo"));
        const Value address = item.valueForTag(dmapTag("msma"));
        if (!name.isString() || !volume || !address) continue;
        auto speaker = MutableDictionary::make({{"name", name}, {"relativeVolume", volume}, {"machineAddress", address}});
        bool active = false;
        bool playing = false;
        if (newer) {
            active = playing = dacpTrue(item.valueForTag(dmapTag("caia")));
        } else {
            Value playingValue = item.valueForTag(dmapTag("caip"));
            // When no speaker reports playing, the one at address 0 is taken to be playing.
            if (!anyPlaying && address.asUnsigned() == 0) playingValue = Value(true);
            playing = dacpTrue(playingValue);
            // On older servers the presence of caip is enough for active, whatever its value; caia
            // is read only when caip is absent.
            active = playingValue ? true : dacpTrue(item.valueForTag(dmapTag("caia")));
        }
        if (active) speaker.setObject(true, "isActive");
        if (playing) speaker.setObject(true, "isPlaying");
        speakers.addObject(speaker);
    }
    const char* inUse = newer ? "isActive" : "isPlaying";
    bool featureActive = false;
    for (const Value& speaker : speakers.values()) {
        // Only a speaker with a nonzero address can turn the feature on; the one at address 0 in
        // use alone does not.
        if (speaker.objectForKey("machineAddress").asUnsigned().value_or(0) != 0 && speaker.objectForKey(inUse).asBool().value_or(false)) {
            featureActive = true;
            break;
        }
    }
    if (featureActive) {
        // The flag goes on the whole list, including idle speakers and address 0, so a single
        // record tells whether the feature is in use.
        for (Value& speaker : speakers.mutableValues()) speaker.asMutableDictionary()->setObject(true, "isFeatureActive");
    }
    return speakers;
}

Array DACPLibrary::dacpArtistsFromListingItems(const DACPListingItems& items, const Dictionary& device) {
    const bool iTunes = dacpIsiTunes(Value(device));
    const bool proxy = dacpIsProxyDAAP(Value(device));
    auto artists = MutableArray::make();
    for (const DACPListingItem& item : items) {
        const Value name = item.valueForTag(dmapTag("minm"));
        const Value albumCount = item.valueForTag(dmapTag("agac"));
        const Value trackCount = item.valueForTag(dmapTag("mimc"));
        if (!item.valueForTag(dmapTag("mper")) || !item.valueForTag(dmapTag("miid")) || !name.isString()) continue;
        // iTunes rows must carry both counts; for other servers a missing count just leaves its
        // key out.
        if (iTunes && (!albumCount || !trackCount)) continue;
        // A row without mgds is dropped too, since an absent integer also differs from 1.
        if (proxy && item.valueForTag(dmapTag("mgds")).asInteger() != 1) continue;
        auto artist = MutableDictionary::make(
            {{"persistentId", item.valueForTag(dmapTag("mper"))}, {"id", item.valueForTag(dmapTag("miid"))}, {"name", name}});
        if (albumCount) artist.setObject(albumCount, "albumCount");
        if (trackCount) artist.setObject(trackCount, "totalTrackCount");
        artists.addObject(artist);
    }
    return artists;
}

Array DACPLibrary::dacpAlbumsFromListingItems(const DACPListingItems& items, const Dictionary& device) {
    const bool iTunes = dacpIsiTunes(Value(device));
    const bool proxy = dacpIsProxyDAAP(Value(device));
    auto albums = MutableArray::make();
    for (const DACPListingItem& item : items) {
        const Value name = item.valueForTag(dmapTag("minm"));
        const Value trackCount = item.valueForTag(dmapTag("mimc"));
        if (!item.valueForTag(dmapTag("mper")) || !item.valueForTag(dmapTag("miid")) || !name.isString()) continue;
        if (iTunes && !trackCount) continue;
        if (proxy && item.valueForTag(dmapTag("mgds")).asInteger() != 1) continue;
        auto album = MutableDictionary::make(
            {{"persistentId", item.valueForTag(dmapTag("mper"))}, {"id", item.valueForTag(dmapTag("miid"))}, {"name", name}});
        if (trackCount) album.setObject(trackCount, "trackCount");
        const Value albumArtist = item.valueForTag(dmapTag("asaa"));
        // The comparison is exact, so only this spelling is treated as no album artist.
        if (albumArtist.isString() && !(albumArtist == Value("Unknown"))) album.setObject(albumArtist, "albumArtist");
        albums.addObject(album);
    }
    return albums;
}
