// Kodi commands on rows (play, queue, browse root, clear queue, details), the search for a row and
// the play state of a row.
#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "guide/GuideDelegate.h"
#include "guide/GuideViewControllerProtocol.h"
#include "guide/KodiGuideFamily.h"
#include "guide/KodiGuideLibrary.h"
#include "guide/KodiGuideListRules.h"
#include "guide/ListingsSearchText.h"

namespace {

// Carries out the commands on Kodi rows, picks the search that fits a row and tells whether a row
// is what is playing now. What a row stands for is read from its "userData" record and, where that
// is not enough, from the display level. Playing is usually three requests in a fixed order: clear
// a queue, add one item, start at a position. Queue 0 takes music and queue 1 takes video. Players
// that are only browsed through a Kodi device skip the queues and get a file path instead.
std::optional<std::int64_t> kodiCommandNumber(const Value& record, std::string_view key) {
    return requireNumber(record.objectForKey(key)).asInteger();
}

// A library id as the player takes it: a number's text. Anything else gives no id (and nothing is
// queued), so no text from a record lands unquoted in a request body.
std::string kodiCommandIDText(const Value& id) {
    const std::optional<std::int64_t> number = id.isInteger() ? id.asInteger() : std::nullopt;
    return number ? std::to_string(*number) : std::string();
}

// 1 audio, 2 video, 0 other, by the path's extension.
std::int64_t kodiCommandFileType(const std::string& path) {
    // A dot before the last slash belongs to a folder name, so "/music.d/track" has no extension
    // and gives 0.
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return 0;
    return GuideDelegate::fileExtensionFileTypeForItemExtension(path.substr(dot + 1));
}

// A queue position from a 1-based number; a missing or 0 number is the first place, not -1.
std::int64_t kodiCommandPosition(const Value& record, std::string_view key) {
    const std::int64_t number = kodiCommandNumber(record, key).value_or(0);
    return number > 0 ? number - 1 : 0;
}

// How a video is named to the library: the item type to send, and the key of the row's record that
// holds its id. The key is kept per kind because an episode has its id under "episodeId", not
// "id".
struct KodiLibraryItem {
    const char* type;
    const char* idKey;
};

// Kind 0 has no entry since both callers deal with music before they come here. An empty result
// makes them stop without sending anything for the row.
std::optional<KodiLibraryItem> kodiCommandVideoItem(std::int64_t mediaKind) {
    switch (mediaKind) {
        case 1: return KodiLibraryItem{"movieid", "id"};
        case 3: return KodiLibraryItem{"musicvideoid", "id"};
        case 4: return KodiLibraryItem{"episodeid", "episodeId"};
        default: return std::nullopt;
    }
}

}  // namespace

// Only "queue" uses all the rows; the other row commands act on the first one. The view and the
// parser can each be missing, so each branch checks the one it needs.
void KodiGuideFamily::xbmcPlaylistCommand(const std::string& command, const Array& rows, KodiGuideRect at, std::uint64_t index) {
    const std::optional<std::string> codeSet = guide_.codeSetUUID();
    // Players browsed through a Kodi device of the home: they play video files by path and have no
    // play queue of the guide's.
    const bool browsedPlayer = codeSet == kCodeSetDune || codeSet == kCodeSetMede8er;
    GuideViewControllerProtocol* shown = view();
    CommandParser* commands = parser();
    if (command == "play") {
        if (!rows.empty()) xbmcPlay(rows.firstObject());
    } else if (command == "queue") {
        if (!browsedPlayer) xbmcQueue(rows);
    } else if (command == "togglefavorite") {
        if (rows.empty() || !commands) return;
        // The alert depends on what the toggle returns, but the table is reloaded in either case.
        if (kodiGuideLibrary()->xbmcToggleCurrentBrowserRoot(*commands, rows.firstObject().objectForKey("userData")) && shown)
            shown->showFileBrowserSetRootAlert();
        if (shown) shown->tableReloadData();
    } else if (command == "clearqueue") {
        const std::uint32_t level = display();
        // Clearing works only while a queue is on show: level 43 clears queue 0 and level 44
        // clears queue 1.
        if (browsedPlayer || (level != 43 && level != 44)) return;
        if (commands) kodiGuideLibrary()->xbmcClearQueue(*commands, level == 43 ? 0 : 1);
        // Index -2 restarts the navigation, so the list of the cleared queue does not stay on
        // show.
        xbmcSelectedPlaylist(Value(), -2);
    } else if (command == "info") {
        // With no width there is no place for details, so the row is searched for instead.
        if (at.width == 0) {
            xbmcSearchForFavoritesItem(rows.firstObject());
            return;
        }
        const Value userData = rows.firstObject().objectForKey("userData");
        if (!shown || rows.empty()) return;
        // A record without a kind counts as -1 and opens nothing; only episodes (4) and movies (1)
        // have a details page here.
        const std::int64_t kind = kodiCommandNumber(userData, "mediaKind").value_or(-1);
        if (kind == 4) shown->openTVShowEpisode(userData, 1, index);
        else if (kind == 1) shown->openMovie(userData, 1, index);
    }
}

// The first key found decides how the row plays, in this order: "stringId", "playlistFile",
// "playlistId", "mediaKind", "path". A branch that then refuses does not fall through to the next
// one. The order matters because a row can carry several of them: an entry of a playlist file also
// has a media kind, and testing that first would play it alone, without the rest of its playlist.
void KodiGuideFamily::xbmcPlay(const Value& row) {
    const std::optional<std::string> codeSet = guide_.codeSetUUID();
    const bool browsedPlayer = codeSet == kCodeSetDune || codeSet == kCodeSetMede8er;
    CommandParser* commands = parser();
    if (!commands) return;
    KodiGuideLibrary& library = *kodiGuideLibrary();
    // The queue is cleared first because the position counts from the start of the queue: with
    // older entries left in it, position 0 would start one of those and not the item just added.
    const auto playFrom = [&](std::int64_t queue, const std::string& type, const std::string& id, std::int64_t position) {
        library.xbmcClearQueue(*commands, queue);
        library.xbmcAddItemType(*commands, type, id, queue);
        library.xbmcPlayPosition(*commands, position, queue);
    };
    const Value userData = row.objectForKey("userData");
    const Value mediaKind = userData.objectForKey("mediaKind");
    if (const std::optional<std::string> playlist = kodiRowText(userData, "stringId")) {
        const std::uint32_t level = display();
        // A playlist row does not say what it holds, so the level tells: 38 plays in queue 0, 40
        // in queue 1.
        if (browsedPlayer || (level != 38 && level != 40)) return;
        playFrom(level == 38 ? 0 : 1, "directory", *playlist, 0);
        return;
    }
    if (const std::optional<std::string> file = kodiRowText(userData, "playlistFile")) {
        const std::int64_t kind = requireNumber(mediaKind).asInteger().value_or(0);
        // A missing kind counts as 0 and so plays as music. Kind 2 and anything outside 0 to 4
        // plays nothing.
        if (browsedPlayer || kind == 2 || kind > 4 || kind < 0) return;
        // The whole playlist is queued and play starts at this entry: track number 3 becomes
        // position 2.
        playFrom(kind == 0 ? 0 : 1, "directory", *file, kodiCommandPosition(userData, "playlistTrackNumber"));
        return;
    }
    if (!userData.objectForKey("playlistId").isNil()) {
        if (browsedPlayer) return;
        // This entry is already in a queue, so nothing is cleared or added; play only jumps to its
        // place. "playlistId" is the queue's number, and 0 is used when it cannot be read.
        library.xbmcPlayPosition(*commands, kodiCommandPosition(userData, "playlistTrackNumber"),
                                 kodiCommandNumber(userData, "playlistId").value_or(0));
        return;
    }
    if (!mediaKind.isNil()) {
        // A kind that is present but unreadable becomes -1, finds no library item and ends here;
        // the path is not tried.
        const std::int64_t kind = requireNumber(mediaKind).asInteger().value_or(-1);
        if (kind == 0) {
            if (browsedPlayer) return;
            // The whole album is queued; play starts at this song's place in it.
            playFrom(0, "albumid", kodiCommandIDText(userData.objectForKey("albumId")), xbmcAlbumPositionForSong(userData));
            return;
        }
        const std::optional<KodiLibraryItem> item = kodiCommandVideoItem(kind);
        if (!item) return;
        if (browsedPlayer) xbmcPlayFile(kodiRowText(userData, "file").value_or(""));
        else playFrom(1, item->type, kodiCommandIDText(userData.objectForKey(item->idKey)), 0);
        return;
    }
    // What is left is a plain file, and its extension alone decides between the audio and the
    // video queue.
    const std::string path = kodiRowText(userData, "path").value_or("");
    const std::int64_t fileType = kodiCommandFileType(path);
    if (fileType == 0) return;
    if (browsedPlayer) {
        // Audio files are ignored for these players.
        if (fileType == 2) xbmcPlayFile(path);
        return;
    }
    playFrom(fileType == 2 ? 1 : 0, "file", path, 0);
}

void KodiGuideFamily::xbmcPlayFile(const std::string& path) {
    CommandParser* commands = parser();
    if (!commands || path.empty()) return;
    constexpr std::string_view stack = "stack://";
    // A path without the stack prefix is one file and is played as it stands.
    if (path.compare(0, stack.size(), stack) != 0) {
        kodiGuideLibrary()->mediaPlayXBMCItemID(*commands, path);
        return;
    }
    // A stacked file: the user picks the part to play, through the guide's sheet, so that a view
    // that asks nobody (the headless hub's) plays the first part, as the resume question resumes.
    std::vector<GuideDelegate::SheetButton> buttons;
    // With the prefix cut off, "/a/x1.avi , /a/x2.avi" gives two buttons, "x1.avi" and "x2.avi",
    // each playing its full path. A stack of one part still asks.
    const std::string parts = path.substr(stack.size());
    for (std::size_t start = 0;;) {
        const std::size_t end = parts.find(" , ", start);
        std::string part = parts.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::size_t slash = part.find_last_of('/');
        std::string name = slash == std::string::npos ? part : part.substr(slash + 1);
        GuideDelegate& guide = guide_;
        // The action runs after this call has returned, when this object may be gone, so it holds
        // the guide by reference and the part by value, and asks for the parser afresh. The guide
        // must outlive the sheet.
        const auto play = [&guide, part] {
            if (CommandParser* chosen = KodiGuideFamily(guide).parser()) kodiGuideLibrary()->mediaPlayXBMCItemID(*chosen, part);
        };
        // The last field is true only for the first part, since the list is still empty when it is
        // read.
        buttons.push_back(GuideDelegate::SheetButton{std::move(name), 1, play, buttons.empty()});
        if (end == std::string::npos) break;
        start = end + 3;
    }
    buttons.push_back(GuideDelegate::SheetButton{"Cancel", 3, nullptr});
    guide_.showActionSheet("mediaPlayXBMCItemID", std::move(buttons), "Please select the file to play.", "Stacked File");
}

// Adds to the queues without clearing them or starting play. Rows are sent one by one, so when a
// row ends the batch, the rows before it stay queued.
void KodiGuideFamily::xbmcQueue(const Array& rows) {
    CommandParser* commands = parser();
    if (!commands) return;
    KodiGuideLibrary& library = *kodiGuideLibrary();
    for (const Value& row : rows) {
        const Value userData = row.objectForKey("userData");
        const bool album = requireNumber(row.objectForKey("userDataType")).asInteger() == std::optional<std::int64_t>(6);
        // An album row is treated as music whatever its record says, and its own "id" is then sent
        // as an album id; for a song the same key gives a song id.
        const Value mediaKind = album ? Value(0) : userData.objectForKey("mediaKind");
        if (!mediaKind.isNil()) {
            const std::int64_t kind = requireNumber(mediaKind).asInteger().value_or(-1);
            if (kind == 0) {
                library.xbmcAddItemType(*commands, album ? "albumid" : "songid", kodiCommandIDText(userData.objectForKey("id")), 0);
                continue;
            }
            const std::optional<KodiLibraryItem> item = kodiCommandVideoItem(kind);
            if (!item) return;  // a kind that cannot be queued ends the batch
            library.xbmcAddItemType(*commands, item->type, kodiCommandIDText(userData.objectForKey(item->idKey)), 1);
            continue;
        }
        const std::int64_t fileType = kodiCommandNumber(userData, "fileType").value_or(0);
        // A row with no file type ends the batch, while a path that is neither audio nor video, a
        // few lines below, skips only that row.
        if (fileType == 0) return;
        const std::string path = kodiRowText(userData, "path").value_or("");
        const std::int64_t media = kodiCommandFileType(path);
        if (media == 0) continue;
        library.xbmcAddItemType(*commands, fileType == 1 ? "directory" : fileType == 2 ? "file" : "", path, media == 2 ? 1 : 0);
    }
}

// A movie is recognised by its record at any level; everything else goes by the level on show. The
// second argument selects the search: 2 for movies, 6 for shows, 7 for episodes and 1 for the
// rest.
void KodiGuideFamily::xbmcSearchForFavoritesItem(const Value& row) {
    GuideViewControllerProtocol* shown = view();
    if (!shown) return;
    const Value userData = row.objectForKey("userData");
    const std::optional<std::string> name = kodiRowText(userData, "name");
    const std::optional<std::string> title = kodiRowText(row, "chname");
    const std::uint32_t level = display();
    if (kodiCommandNumber(userData, "mediaKind") == std::optional<std::int64_t>(1)) {
        shown->searchWithFilter(name ? name : title, 2);
    } else if (level == 21) {
        shown->searchWithFilter(name ? name : title, 6);
    } else if (level == 23 || level == 24) {
        // An episode is searched by series and name together; when these give no filter, no search
        // is opened.
        if (const std::optional<std::string> filter = searchFilterForSeries(kodiRowText(userData, "seriesName"), name))
            shown->searchWithFilter(filter, 7);
    } else {
        shown->searchWithFilter(title, 1);
    }
}

// Compares the record of what is playing, kept in the first tuner row, with the row's own record.
// The level decides which keys must agree: at level 3 a playing song marks its artist, at level 5
// its album, at level 9 the song itself. Without a match the state is 0.
std::int64_t KodiGuideFamily::xbmcPlayStateForFavorite(const Value& row) const {
    const Value playing = guide_.tunerArray().objectAtIndex(0).objectForKey("userData");
    const Value userData = row.objectForKey("userData");
    const std::uint32_t level = display();
    if (playing.objectForKey("mediaKind").isNil() || !userData.asDictionary() || level < 3 || level > 44) return 0;
    const std::int64_t kind = kodiCommandNumber(playing, "mediaKind").value_or(-1);
    // A key missing from the playing record never matches, so two records that both lack an id are
    // not taken for the same item.
    const auto same = [&](const char* playingKey, const char* rowKey) {
        return !playing.objectForKey(playingKey).isNil() && playing.objectForKey(playingKey) == userData.objectForKey(rowKey);
    };
    bool match = false;
    switch (level) {
        case 3: match = kind == 0 && same("artistiId", "id"); break;
        case 4: case 5: case 8: match = kind == 0 && same("albumId", "id"); break;
        case 6: case 9: match = kind == 0 && same("id", "id"); break;
        case 12: case 14: case 16: case 18: match = kind == 1 && same("id", "id"); break;
        case 13: match = kind == 1 && same("seriesId", "id"); break;
        case 21: case 26: case 28: match = kind == 4 && same("seriesId", "id"); break;
        case 22: {
            if (kind != 4) break;
            // Level 22 mixes season rows with an "All Episodes" row whose record is the show's. A
            // season names its show under "seriesId", the show's own record under "id".
            const bool season = !userData.objectForKey("seasonNumber").isNil();
            const Value showID = userData.objectForKey(season ? "seriesId" : "id");
            if (showID.isNil() || !(playing.objectForKey("seriesId") == showID)) break;
            Value playingSeason;
            for (const Value& record : kodiRowsListOf(guide_.tvShowSeasonList()))
                if (!record.objectForKey("seasonNumber").isNil() && record.objectForKey("seasonNumber") == playing.objectForKey("seasonNumber")) {
                    playingSeason = record.objectForKey("seasonNumber");
                    break;
                }
            // With seasons 1 and 2 stored and season 2 playing, the season 2 row matches. If
            // season 3 is playing, no stored season fits and the "All Episodes" row is marked
            // instead.
            match = playingSeason.isNil() ? !season : userData.objectForKey("seasonNumber") == playingSeason;
            break;
        }
        // The playing record has the episode's id under "id", the row under "episodeId".
        case 23: case 24: match = kind == 4 && same("seriesId", "seriesId") && same("id", "episodeId"); break;
        case 31: case 33: case 35: match = kind == 3 && same("id", "id"); break;
        case 43:
        case 44: {
            const Value player = DeviceStatus::sharedDeviceStatus().statusObjectForDevice(guide_.device(), "xbmcActivePlayerID");
            // The queue on show must also be the active player's, so an item with the same id in
            // the other queue is not marked.
            match = requireNumber(player).asInteger() == std::optional<std::int64_t>(level == 43 ? 0 : 1) && same("id", "id");
            break;
        }
        default: break;
    }
    if (!match) return 0;
    // State 3 is reported as 0, the same as for a row that is not playing.
    return guide_.mediaPlayState() == 3 ? 0 : guide_.mediaPlayState();
}
