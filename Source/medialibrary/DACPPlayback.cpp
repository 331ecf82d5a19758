// DACP playback: AirPlay speakers, playlists and items on an iTunes library or an Apple TV,
// seeking, and artwork from the file cache or the library.
#include "config/DeviceStatus.h"
#include "feedback/CommandParser.h"
#include "foundation/TovrinImage.h"
#include "medialibrary/DACPLibrary.h"
#include "net/FileCache.h"
#include "platform/Format.h"

namespace {

std::string dacpHex64(const Value& number) { return stringWithFormat("0x%llx", number.asUnsigned().value_or(0)); }
std::string dacpUpperHex64(const Value& number) { return stringWithFormat("0x%llX", number.asUnsigned().value_or(0)); }
// Keeps the low 32 bits, so 0x100000002 becomes "0x2"; a missing number becomes "0x0". The 64-bit
// variants above keep the whole value.
std::string dacpHex32(const Value& number) { return stringWithFormat("0x%x", static_cast<std::uint32_t>(number.asUnsigned().value_or(0))); }
// Strings pass through unchanged, and other values get their %@ form, so ids may come in either
// shape.
std::string dacpText(const Value& value) { return value.isString() ? *value.asString() : stringWithFormat("%@", value); }

}  // namespace

// --- AirPlay speakers ---

std::string DACPLibrary::dacpSpeakerIdText(const Dictionary& speaker) {
    // A missing or zero address is written as plain "0" without the hex prefix, while 255 becomes
    // "0xff".
    const std::uint64_t address = speaker.objectForKey("machineAddress").asUnsigned().value_or(0);
    return address == 0 ? std::string("0") : stringWithFormat("0x%llx", address);
}

// Sends this one id as the whole param, where dacpToggleSetAirPlaySpeaker sends a list built from
// the other speakers too.
void DACPLibrary::dacpSetAirPlaySpeaker(const Dictionary& speaker) {
    sendToDevice(dacpiTunesDevice(), ".AIRPLAY SET", Dictionary::make({{"param", dacpSpeakerIdText(speaker)}}));
}

// Builds the list of speakers that should be active after the toggle, from the speakers last
// stored by dacpSpeakersResults. Speakers are matched by name.
void DACPLibrary::dacpToggleSetAirPlaySpeaker(const Dictionary& target) {
    std::string ids;
    for (const Value& speaker : state().dacpSpeakers.values()) {
        const bool active = speaker.objectForKey("isActive").asBool().value_or(false);
        const bool isTarget = speaker.objectForKey("name") == target.objectForKey("name");
        // Keeps the active speakers other than the target, and the target if it is inactive. With
        // A active and B inactive, toggling B sends both ids; toggling A skips both.
        if (active == isTarget) continue;
        ids += dacpSpeakerIdText(speaker.asDictionary().value_or(Dictionary::make())) + ",";
    }
    // The list is empty when the target was the sole active speaker, so that toggle sends no
    // command. Past this test there is at least one trailing comma for pop_back to remove.
    if (ids.empty()) return;
    ids.pop_back();
    sendToDevice(dacpiTunesDevice(), ".AIRPLAY SET", Dictionary::make({{"param", ids}}));
}

// The first speaker with this name is taken; a name that is not in the stored list sends nothing.
void DACPLibrary::dacpSetAirPlaySpeakerByName(const std::string& name) {
    for (const Value& speaker : state().dacpSpeakers.values()) {
        if (speaker.objectForKey("name") == Value(name)) return dacpSetAirPlaySpeaker(*speaker.asDictionary());
    }
}

void DACPLibrary::dacpToggleSetAirPlaySpeakerByName(const std::string& name) {
    for (const Value& speaker : state().dacpSpeakers.values()) {
        if (speaker.objectForKey("name") == Value(name)) return dacpToggleSetAirPlaySpeaker(*speaker.asDictionary());
    }
}

// --- Playlists and items ---

void DACPLibrary::dacpPlayPlaylist(const Dictionary& playlist) {
    const Value target = dacpiTunesDevice();
    const Value database = libraryStatus(target, "databasePersistentId");
    // The database id is stored by dacpDatabaseResults, so before that reply has come no playlist
    // can be started from here.
    if (!database || !playlist.objectForKey("persistentId")) return;
    sendToDevice(target, ".PLAYLIST SET",
                 Dictionary::make({{"param", dacpHex64(database)}, {"param2", dacpHex64(playlist.objectForKey("persistentId"))}}));
}

// Chooses the command by server version first, then by playlist type, then by the item's media
// kind. The first rule that matches decides, and a missing id ends the method rather than trying
// the next rule.
void DACPLibrary::dacpPlayPlaylistItem(const Dictionary& playlist, const Dictionary& item) {
    const Value target = dacpiTunesDevice();
    // An unknown server version counts as 0 and so takes the itemSet path below.
    const std::uint64_t version = libraryStatus(target, "serverVersion").asUnsigned().value_or(0);
    // A playlist without a type gets -1, which matches none of the type tests and leaves the
    // choice to the media kind.
    const std::int64_t type = playlist.integerForKey("type").value_or(-1);
    const std::optional<std::int64_t> kind = item.integerForKey("mediaKind");
    // The direct form, addressed by database, container and item. It serves servers below 131081,
    // items without a media kind, and kinds 1, 2, 4 and 6.
    auto itemSet = [&] {
        const Value database = libraryStatus(target, "databasePersistentId");
        // Media kind 5 is looked up in the stored books playlist, whatever playlist the caller
        // passed.
        const Value container = kind == 5 ? libraryStatus(target, "booksPlaylistId") : playlist.objectForKey("persistentId");
        const Value id = item.objectForKey("id");
        if (!database || !container || !id) return;
        sendToDevice(target, ".PLAYLIST ITEM SET",
                     Dictionary::make({{"param", dacpHex64(database)}, {"param2", dacpHex64(container)}, {"param3", dacpHex32(id)}}));
    };
    if (version < 131081) return itemSet();
    // Types 5, 7, 8 and 9 are queued from 131081 on, the others one version later. A type 3
    // playlist at 131081 therefore falls through to the media kind, and at 131082 it is queued
    // here.
    const bool queuedPlaylist = type == 5 || type == 7 || type == 8 || type == 9 ||
                                (version >= 131082 && (type == 1 || type == 3 || type == 4 || type == 6));
    if (queuedPlaylist) {
        // This command names the item by its place in the container, not by its own id, so an item
        // record without containerItemId sends nothing.
        const Value containerItemId = item.objectForKey("containerItemId");
        const Value id = playlist.objectForKey("id");
        if (containerItemId && id)
            sendToDevice(target, ".PLAYLIST QUEUE PLAYLIST ITEM SET",
                         Dictionary::make({{"param", decimal32Text(containerItemId)}, {"param2", decimal32Text(id)}}));
        return;
    }
    if (type == 11) {
        const Value id = playlist.objectForKey("id");
        const Value itemId = item.objectForKey("id");
        if (id && itemId) sendToDevice(target, ".PLAYLIST ITEMID SET", Dictionary::make({{"param", dacpHex32(id)}, {"param2", dacpHex32(itemId)}}));
        return;
    }
    if (!kind) return itemSet();
    const Value id = item.objectForKey("id");
    switch (*kind) {
    case 0: {
        const char* command = ".PLAYLIST QUEUE SONG ITEM SET";
        Value scope;
        // The artist scope wins over the album scope. The assignment inside the condition is
        // deliberate: it both stores the value and tests whether there is one.
        if ((scope = libraryStatus(target, "currentArtistId"))) {
            command = ".PLAYLIST QUEUE ARTIST ITEM SET";
        } else if ((scope = libraryStatus(target, "currentAlbumId"))) {
            command = ".PLAYLIST QUEUE ALBUM ITEM SET";
        } else {
            for (const Value& candidate : state().dacpPlaylists.values()) {
                // The type must be present and equal to 0, so a playlist record without a type is
                // passed over. The first match supplies the scope, and the command stays the song
                // one.
                if (candidate.objectForKey("specialPlaylist").asInteger().value_or(0) != 0 && candidate.objectForKey("type").asInteger() == 0) {
                    scope = candidate.objectForKey("id");
                    break;
                }
            }
        }
        if (id && scope) sendToDevice(target, command, Dictionary::make({{"param", decimal32Text(id)}, {"param2", decimal64Text(scope)}}));
        return;
    }
    case 3:
        if (id) sendToDevice(target, ".PLAYLIST QUEUE SINGLE SONG ITEM SET", Dictionary::make({{"param", decimal32Text(id)}}));
        return;
    case 5:
        if (id && item.objectForKey("albumId"))
            sendToDevice(target, ".PLAYLIST QUEUE ALBUM ITEM SET",
                         Dictionary::make({{"param", decimal32Text(id)}, {"param2", decimal64Text(item.objectForKey("albumId"))}}));
        return;
    case 1:
    case 2:
    case 4:
    case 6: return itemSet();
    // Kinds outside 0 to 6 send nothing.
    default: return;
    }
}

void DACPLibrary::dacpATVPlayItem(const Dictionary& item) {
    const std::optional<std::int64_t> kind = item.integerForKey("mediaKind");
    if (!kind) return;
    const Value appleTV = dacpAppleTVDevice();
    // Kinds other than 0 are addressed by persistent ids and need no artist or album scope.
    if (*kind != 0) {
        const Value database = libraryStatus(appleTV, "databasePersistentId");
        const Value persistentId = item.objectForKey("persistentId");
        if (!database || !persistentId) return;
        // The database id is sent twice, the second time in the place where dacpPlayPlaylistItem
        // puts the container id.
        const std::string databaseText = dacpUpperHex64(database);
        sendToDevice(appleTV, ".PLAYLIST ITEM SET",
                     Dictionary::make({{"param", databaseText}, {"param2", databaseText}, {"param3", dacpUpperHex64(persistentId)}}));
        return;
    }
    const Value id = item.objectForKey("id");
    const char* command = ".PLAYLIST QUEUE ARTIST ITEM SET";
    // The artist scope is tried first and the album scope second. With neither stored nothing is
    // sent, as there is no playlist fallback like the one in dacpPlayPlaylistItem.
    Value scope = libraryStatus(appleTV, "currentArtistId");
    if (!scope) {
        command = ".PLAYLIST QUEUE ALBUM ITEM SET";
        scope = libraryStatus(appleTV, "currentAlbumId");
    }
    if (!id || !scope) return;
    sendToDevice(appleTV, command, Dictionary::make({{"param", dacpText(id)}, {"param2", dacpText(scope)}}));
}

// Plays an item of the iTunes library on the Apple TV: commands go to the Apple TV, while the
// server name and the artist or album scope are read from the iTunes device's status.
void DACPLibrary::dacpATVProxyPlayItem(const Dictionary& item) {
    const std::optional<std::int64_t> kind = item.integerForKey("mediaKind");
    if (item.empty() || !kind) return;
    const Value iTunes = dacpiTunesDevice();
    const Value appleTV = dacpAppleTVDevice();
    const std::string serverName = libraryStatus(iTunes, "serverName").asString().value_or("");
    // Without the library's name the Apple TV cannot tell which library the item is from.
    if (serverName.empty()) return;
    const Value id = item.objectForKey("id");
    switch (*kind) {
    case 1:
    case 2:
    case 4:
    case 6: {
        // Indexed directly by media kind. The null slots 0, 3 and 5 cannot be reached through the
        // case labels above, so a label added there needs a command in its slot.
        static constexpr const char* kCommands[] = {nullptr, ".PLAYLIST PROXY MOVIE ITEM SET", ".PLAYLIST PROXY PODCAST ITEM SET", nullptr,
                                                    ".PLAYLIST PROXY TV SHOW ITEM SET", nullptr, ".PLAYLIST PROXY ITUNESU ITEM SET"};
        const Value index = item.objectForKey("index");
        const std::string indexText = index ? dacpText(index) : std::string();
        // A missing index and an index with empty text both end here, since the item is named to
        // the Apple TV by that index alone.
        if (indexText.empty()) return;
        sendToDevice(appleTV, kCommands[*kind], Dictionary::make({{"param", indexText}, {"param2", serverName}}));
        return;
    }
    case 3:
        if (id) sendToDevice(appleTV, ".PLAYLIST PROXY QUEUE MUSIC VIDEO ITEM SET", Dictionary::make({{"param", dacpText(id)}, {"param2", serverName}}));
        return;
    case 5:
        if (id && item.objectForKey("albumId"))
            sendToDevice(appleTV, ".PLAYLIST PROXY QUEUE ALBUM ITEM SET",
                         Dictionary::make({{"param", dacpText(id)}, {"param2", serverName}, {"param3", dacpText(item.objectForKey("albumId"))}}));
        return;
    case 0: {
        const char* command = ".PLAYLIST PROXY QUEUE ARTIST ITEM SET";
        Value scope = libraryStatus(iTunes, "currentArtistId");
        if (!scope) {
            command = ".PLAYLIST PROXY QUEUE ALBUM ITEM SET";
            scope = libraryStatus(iTunes, "currentAlbumId");
        }
        if (id && scope)
            sendToDevice(appleTV, command, Dictionary::make({{"param", dacpText(id)}, {"param2", serverName}, {"param3", dacpText(scope)}}));
        return;
    }
    default: return;
    }
}

void DACPLibrary::dacpPlaySet(std::uint64_t seconds) {
    // The arithmetic is done in 32 bits: 90 seconds give 90000, and values above 4294967 seconds
    // wrap around.
    const std::uint32_t milliseconds = static_cast<std::uint32_t>(seconds) * 1000u;
    sendToDevice(dacpiTunesDevice(), ".PLAY SET", Dictionary::make({{"param", stringWithFormat("%u", milliseconds)}}));
}

// --- Artwork ---

std::optional<std::string> DACPLibrary::dacpImageCacheKeyForDatabaseID(const Value& databaseID, const Value& itemID) {
    // Both ids are required, giving for example dacp-image-1-42. fetchArtwork looks images up
    // under this key and dacpArtworkReply stores them under it, so a change of format must reach
    // both through here.
    if (!databaseID || !itemID) return std::nullopt;
    return stringWithFormat("dacp-image-%@-%@", databaseID, itemID);
}

// Serves the image from the file cache when it can and otherwise sends the given command, whose
// reply dacpArtworkReply stores in the cache for the next call.
void DACPLibrary::fetchArtwork(const Dictionary& record, const char* command) {
    const Value target = dacpGuideDevice();
    const Value databaseId = libraryStatus(target, "databaseId");
    Value itemId = record.objectForKey("id");
    // On an Apple TV a record's artworkId takes the place of its id, both in the cache key and in
    // the request.
    if (dacpIsAppleTV(target) && record.objectForKey("artworkId")) itemId = record.objectForKey("artworkId");
    if (!databaseId || !itemId) return;
    const auto key = dacpImageCacheKeyForDatabaseID(databaseId, itemId);
    const auto cache = FileCache::shared();
    std::optional<Bytes> cached = cache && key ? cache->cacheDataForKey(*key) : std::nullopt;
    // A cached entry must be within the size limit and decode as an image. One that fails either
    // test is treated as absent, and the request below fetches the artwork again.
    if (cached && cached->size() <= maximumArtworkBytes && TovrinImage::imageWithData(std::make_shared<const Bytes>(*cached))) {
        auto image = std::make_shared<const Bytes>(std::move(*cached));
        // The cached image is handed over through the parser's delayed call instead of directly.
        // The callback holds a weak reference, so a parser that is gone by then is skipped, and it
        // builds its own DACPLibrary because this one may no longer exist.
        parser_.performAfterDelay(0, [weak = parser_.weak_from_this(), image, databaseId, itemId, target] {
            if (const auto parser = weak.lock()) DACPLibrary(*parser).incArtwork(image, databaseId, itemId, target);
        });
        return;
    }
    sendToDevice(target, command, Dictionary::make({{"param", decimal32Text(databaseId)}, {"param2", dacpText(itemId)}}));
}

void DACPLibrary::dacpFetchArtworkForAlbum(const Dictionary& album) { fetchArtwork(album, ".ARTWORK GROUP STATUS"); }
void DACPLibrary::dacpFetchArtworkForItem(const Dictionary& item) { fetchArtwork(item, ".ARTWORK ITEM STATUS"); }

// Goes straight to the library without looking in the cache first. The database id is sent as
// param and the container id as param2, the order in which dacpArtworkReply reads them back.
void DACPLibrary::dacpFetchArtworkForPlaylistContainerId(const Value& containerId, const Value& databaseId) {
    if (!containerId || !databaseId) return;
    sendToDevice(dacpiTunesDevice(), ".ARTWORK CONTAINER STATUS",
                 Dictionary::make({{"param", decimal32Text(databaseId)}, {"param2", decimal32Text(containerId)}}));
}

void DACPLibrary::dacpFetchArtworkForPlaylist(const Dictionary& playlist) {
    dacpFetchArtworkForPlaylistContainerId(playlist.objectForKey("id"), libraryStatus(dacpiTunesDevice(), "databaseId"));
}

void DACPLibrary::dacpFetchArtworkForiTunesRadioPlaylist(const Dictionary& station) { dacpFetchArtworkForPlaylist(station); }
