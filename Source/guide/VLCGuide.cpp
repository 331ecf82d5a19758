// VLC browsing: the top list of playlist nodes, the play queue, the media library folders and the
// file browser, and the requests a chosen row or a command makes.
#include "guide/VLCGuide.h"

#include "foundation/ObjectHelpers.h"
#include "foundation/StringDisplay.h"
#include "guide/GuideActivity.h"
#include "guide/GuideDelegate.h"
#include "guide/GuideRows.h"
#include "guide/PlexGuideMediaLibrary.h"
#include "platform/Format.h"

namespace {

// Anything that does not yield a number reads as 0, which matches none of the entry types, levels
// or row kinds tested in this family.
std::int64_t vlcInteger(const Value& value) { return requireNumber(value).asInteger().value_or(0); }

std::int64_t vlcInteger(const Value& record, std::string_view key) { return vlcInteger(record.objectForKey(key)); }

// A media file's image by the type of its extension.
std::optional<std::string> vlcImageForExtension(const Value& entry, std::int64_t* fileType = nullptr) {
    // An entry without an extension is classified as the empty string. Callers that also need the
    // type pass `fileType`, which saves them a second lookup.
    const std::int64_t type = GuideDelegate::fileExtensionFileTypeForItemExtension(entry.objectForKey("extension").asString().value_or(""));
    if (fileType) *fileType = type;
    return GuideDelegate::fileBrowserImageNameForFileExtensionFileType(type);
}

// The pointer is borrowed from the activity, so use it within the call and do not store it. It is
// null without an activity or a parser, and callers must test it before dereferencing.
CommandParser* vlcParser(const GuideDelegate& guide) {
    GuideActivity* owner = guide.activityController();
    return owner && owner->commandParser() ? owner->commandParser().get() : nullptr;
}

}  // namespace

MutableDictionary VLCGuide::vlcNewFavoritesItem(const std::optional<std::string>& name, const std::optional<std::string>& channelNumber,
                                               const std::optional<std::string>& imageNamed, const std::optional<std::string>& left,
                                               const std::optional<std::string>& right, const Value& userData, std::uint64_t userDataType) {
    return newGuideRow({.name = name, .channelNumber = channelNumber, .imageNamed = imageNamed, .left = left, .right = right,
                        .userData = userData, .userDataType = userDataType},
                       nullptr);
}

// A type 1 entry adds the count of its own items but not itself, so a folder of two files beside
// one loose file gives 3. Other types are neither counted nor entered, and a value that is not an
// array gives 0.
std::uint64_t VLCGuide::vlcPlaylistItemCount(const Value& entries) {
    std::uint64_t count = 0;
    for (const Value& entry : entries.asArray().value_or(Array::make())) {
        const std::int64_t type = vlcInteger(entry, "type");
        if (type == 2) ++count;
        else if (type == 1) count += vlcPlaylistItemCount(entry.objectForKey("items"));
    }
    return count;
}

std::string VLCGuide::vlcDurationText(const Value& entry) {
    // A missing "seconds" means the length is unknown; the text is then a single space, not an
    // empty string.
    if (requireNumber(entry.objectForKey("seconds")).isNil()) return " ";
    const auto part = [&](const char* key) { return static_cast<unsigned>(vlcInteger(entry, key)); };
    // The parts arrive already split. Hours 1, minutes 3, seconds 7 give "1:03:07"; with hours 0
    // the same entry gives "03:07".
    if (part("hours") != 0) return stringWithFormat("%u:%02u:%02u", part("hours"), part("minutes"), part("seconds"));
    return stringWithFormat("%02u:%02u", part("minutes"), part("seconds"));
}

// Searches depth first: a folder is tested, then its whole subtree, before its next sibling. The
// first match wins, so folder indexes have to be unique in the tree. Nil means no folder has the
// index.
Value VLCGuide::vlcFindMediaLibraryDirectoryWithIndex(std::int64_t index, const Value& entries) {
    for (const Value& entry : entries.asArray().value_or(Array::make())) {
        if (vlcInteger(entry, "type") != 1) continue;
        // Both sides are cut to 32 bits, so an index reported as 4294967295 equals one held as -1.
        if (static_cast<std::int32_t>(vlcInteger(entry, "index")) == static_cast<std::int32_t>(index)) return entry;
        if (Value found = vlcFindMediaLibraryDirectoryWithIndex(index, entry.objectForKey("items")); !found.isNil()) return found;
    }
    return Value();
}

// The media library is recognised by its fixed index 3, not by its name or position.
// vlcSelectedPlaylist uses it for the title when Back returns to the library's root.
Value VLCGuide::vlcFindTopLevelMediaLibraryItemForPlaylists(const Value& playlists) {
    for (const Value& node : playlists.asArray().value_or(Array::make()))
        if (vlcInteger(node, "index") == 3) return node;
    return Value();
}

Array VLCGuide::vlcTopListRows(const Value& playlists) {
    MutableArray rows = MutableArray::make();
    for (const Value& node : playlists.asArray().value_or(Array::make())) {
        const Value items = node.objectForKey("items");
        // A node with nothing in it gets no row, so an empty play queue is absent from the top
        // list.
        if (items.count() == 0 || !items.asArray()) continue;
        // The count covers nested folders, while the test above looks at direct items: a node
        // holding nothing but empty folders is still listed, with "0 items".
        const std::uint64_t count = vlcPlaylistItemCount(items);
        const std::int64_t type = vlcInteger(node, "type");
        // The last argument is the row kind that vlcSelectedPlaylist switches on: node type 1
        // becomes kind 2, type 2 becomes kind 4. Another type becomes 0, which falls to the
        // default case there and empties the list.
        rows.addObject(Value(vlcNewFavoritesItem(node.objectForKey("name").asString(), std::nullopt, "guide-playlists36",
                                                 stringWithFormat("%lu %@", static_cast<unsigned long>(count), Value(count == 1 ? "item" : "items")),
                                                 std::nullopt, items, type == 1 ? 2 : type == 2 ? 4 : 0)));
    }
    // Added whatever the tree holds, so the file browser can be reached even when there are no
    // playlists.
    rows.addObject(Value(vlcNewFavoritesItem("File Browser", std::nullopt, "guide-queue36", std::nullopt, std::nullopt, Value(), 6)));
    return rows.copy();
}

// Rows are numbered from 1 in the order of the tracks. The whole track goes along as "userData",
// because playing the row later hands that record to the library.
Array VLCGuide::vlcPlayQueueRows(const Value& tracks) {
    MutableArray rows = MutableArray::make();
    unsigned long number = 0;
    for (const Value& track : tracks.asArray().value_or(Array::make()))
        rows.addObject(Value(vlcNewFavoritesItem(track.objectForKey("name").asString(), stringWithFormat("%lu", ++number), std::nullopt, std::nullopt,
                                                 vlcDurationText(track), track, 3)));
    return rows.copy();
}

Array VLCGuide::vlcFileBrowserRows(const Value& entries) {
    MutableArray rows = MutableArray::make();
    for (const Value& entry : entries.asArray().value_or(Array::make())) {
        std::optional<std::string> image, right;
        std::optional<std::string> tap;
        std::optional<std::int64_t> accessory;
        switch (vlcInteger(entry, "type")) {
            case 2: {
                std::int64_t fileType = 0;
                image = vlcImageForExtension(entry, &fileType);
                const Value size = entry.objectForKey("size");
                // A numeric size is formatted; a size that is already text is shown unchanged, and
                // with neither the right side stays unset.
                if (const std::optional<std::uint64_t> bytes = requireNumber(size).asUnsigned()) right = stringWithSize(*bytes);
                else if (const std::optional<std::string> text = size.asString()) right = text;
                // vlcSelectedPlaylist makes the same test for kind 7 rows; keep the two alike, or
                // a row could offer "play" while its selection reports otherwise.
                if (fileType == 1 || fileType == 2) {
                    tap = "play";
                    accessory = 2;
                }
                break;
            }
            case 1:
                image = "guide-folders36";
                right = " ";
                // The parent entry ".." can be opened like other folders but gets no accessory.
                if (!(entry.objectForKey("displayName") == Value(".."))) accessory = 4;
                break;
            default: break;
        }
        MutableDictionary row = vlcNewFavoritesItem(entry.objectForKey("displayName").asString(), std::nullopt, image, std::nullopt, right, entry, 7);
        if (tap) row.setObject(Value(*tap), "tap");
        if (accessory) row.setObject(Value(*accessory), "accessory");
        rows.addObject(Value(row));
    }
    return rows.copy();
}

std::int64_t VLCGuide::display() const { return vlcInteger(guide_.playlistObject("display")); }

void VLCGuide::showItems(const Array& rows) const {
    if (GuideViewControllerProtocol* view = guide_.guideView()) view->setPlaylistItems(rows);
}

void VLCGuide::vlcIncPlaylists() {
    // A tree that arrives after the user has moved on to another level is ignored, so it cannot
    // replace the rows of that level.
    if (display() != 1) return;
    showItems(vlcTopListRows(guide_.playlists()));
}

// The same track list is read differently on each level, so "display" must be set before a listing
// is shown. Levels with no case here, such as the top list, leave the view alone.
void VLCGuide::vlcIncTrackList() {
    switch (display()) {
        case 4:
        case 5: showItems(vlcGenerateMediaLibraryItems()); break;
        case 2: showItems(vlcPlayQueueRows(guide_.trackList())); break;
        case 6: showItems(vlcFileBrowserRows(guide_.trackList())); break;
        default: break;
    }
}

Array VLCGuide::vlcGenerateMediaLibraryItems() const {
    Value level = guide_.trackList();
    // The last index in the path is enough to find the folder, since the search covers the whole
    // tree; the earlier ones serve Back. Without a path the track list itself is the level. A
    // folder that is no longer in the tree gives nil and therefore no rows.
    if (const std::optional<Array> path = guide_.playlistObject("mediaLibraryIndexes").asArray(); path && path->count() > 0)
        level = vlcFindMediaLibraryDirectoryWithIndex(vlcInteger(path->lastObject()), guide_.trackList()).objectForKey("items");
    MutableArray rows = MutableArray::make();
    for (const Value& entry : level.asArray().value_or(Array::make())) {
        const std::int64_t type = vlcInteger(entry, "type");
        if (type == 2)
            rows.addObject(Value(vlcNewFavoritesItem(entry.objectForKey("name").asString(), std::nullopt, vlcImageForExtension(entry), std::nullopt,
                                                     vlcDurationText(entry), entry, 5)));
        else if (type == 1 && entry.objectForKey("items").count() > 0)
            rows.addObject(Value(vlcNewFavoritesItem(entry.objectForKey("name").asString(), std::nullopt, "guide-folders36", std::nullopt, " ", entry, 5)));
    }
    return rows.copy();
}

void VLCGuide::restart() {
    guide_.restartMediaBrowsing("VLC");
    if (CommandParser* parser = vlcParser(guide_)) vlcGuideMediaLibrary()->vlcFetchPlaylists(*parser);
    // The old rows are cleared because the tree has only been requested; vlcIncPlaylists fills the
    // list when it arrives.
    showItems(Array::make());
}

// Index -1 means Back and -2 means start again; a row that is not a dictionary also starts again.
// The result is true in one case, a file browser file of type 1 or 2; every other path returns
// false.
bool VLCGuide::vlcSelectedPlaylist(const Value& row, std::int64_t index) {
    GuideViewControllerProtocol* view = guide_.guideView();
    if (index == -1) {
        const std::optional<Array> path = guide_.playlistObject("mediaLibraryIndexes").asArray();
        // Back goes up one step only inside a library folder. From any other level it returns to
        // the top list.
        if (display() != 5 || !path || path->count() == 0) {
            restart();
            return false;
        }
        // With path [4, 9], Back leaves [4] and shows folder 4; a second Back empties the path and
        // returns to level 4. The path is stored before the rows are made, because
        // vlcGenerateMediaLibraryItems reads it from the playlist state.
        MutableArray remaining = path->mutableCopy();
        remaining.removeLastObject();
        Value level;
        if (remaining.count() > 0) {
            guide_.setPlaylistObject(Value(remaining), "mediaLibraryIndexes");
            level = vlcFindMediaLibraryDirectoryWithIndex(vlcInteger(remaining.lastObject()), guide_.trackList());
        } else {
            guide_.setPlaylistObject(Value(), "mediaLibraryIndexes");
            guide_.setPlaylistObject(Value(4), "display");
            level = vlcFindTopLevelMediaLibraryItemForPlaylists(guide_.playlists());
        }
        if (view) view->setPlaylistTitle(level.objectForKey("name").asString().value_or(""));
        showItems(vlcGenerateMediaLibraryItems());
        return false;
    }
    if (index == -2 || !row.asDictionary()) {
        restart();
        return false;
    }
    const Value entry = row.objectForKey("userData");
    CommandParser* parser = vlcParser(guide_);
    const std::shared_ptr<VLCGuideMediaLibrary> library = vlcGuideMediaLibrary();
    switch (vlcInteger(row, "userDataType")) {
        case 2:
        case 4: {
            const bool queue = vlcInteger(row, "userDataType") == 2;
            Value node;
            // The node is looked up again in the current playlists by type, reversing the mapping
            // of vlcTopListRows, so items saved in the row when it was drawn are not used.
            for (const Value& candidate : guide_.playlists().asArray().value_or(Array::make()))
                if (vlcInteger(candidate, "type") == (queue ? 1 : 2)) {
                    node = candidate;
                    break;
                }
            if (node.isNil()) {
                showItems(Array::make());
                return false;
            }
            if (view) {
                // The clear command is offered for the play queue alone; nil takes it away when
                // the library opens.
                view->setPlaylistExtraCommand(queue ? std::optional<std::string>("clearqueue") : std::nullopt);
                view->setPlaylistBack(true);
                view->setPlaylistTitle(row.objectForKey("chname").asString().value_or(""));
            }
            // The level is stored before the items are fed in as a 32022 listing, because
            // vlcIncTrackList picks its row builder from it.
            guide_.setPlaylistObject(Value(queue ? 2 : 4), "display");
            guide_.incFeedback(node.objectForKey("items"), 32022, guide_.device());
            return false;
        }
        case 3:
            if (const std::optional<Dictionary> track = entry.asDictionary(); track && parser) library->vlcPlayPlaylistItem(*parser, *track);
            return false;
        case 5: {
            // Anything but a folder is played, and the list stays as it is.
            if (vlcInteger(entry, "type") != 1) {
                if (const std::optional<Dictionary> item = entry.asDictionary(); item && parser) library->vlcPlayPlaylistItem(*parser, *item);
                return false;
            }
            guide_.setPlaylistObject(Value(5), "display");
            if (view) view->setPlaylistTitle(entry.objectForKey("name").asString().value_or(""));
            // Opening folder 9 from path [4] stores [4, 9]. The index must be appended before the
            // rows are made, since the last one selects the folder shown.
            MutableArray path = guide_.playlistObject("mediaLibraryIndexes").asArray().value_or(Array::make()).mutableCopy();
            path.addObject(entry.objectForKey("index"));
            guide_.setPlaylistObject(Value(path), "mediaLibraryIndexes");
            showItems(vlcGenerateMediaLibraryItems());
            return false;
        }
        case 6:
            if (const std::optional<Dictionary> device = guide_.device().asDictionary(); device && parser)
                library->vlcFetchFileBrowserListForDevice(*parser, *device);
            if (view) {
                view->setPlaylistBack(true);
                view->setPlaylistTitle(row.objectForKey("chname").asString().value_or(""));
            }
            guide_.setPlaylistObject(Value(6), "display");
            // The list stays empty until a listing arrives; at level 6 vlcIncTrackList then builds
            // the file rows.
            showItems(Array::make());
            return false;
        case 7: {
            const std::int64_t type = vlcInteger(entry, "type");
            if (type == 2) {
                const std::int64_t fileType =
                    GuideDelegate::fileExtensionFileTypeForItemExtension(entry.objectForKey("extension").asString().value_or(""));
                // Nothing is played here; the result tells the caller whether this file is of a
                // type whose row carries "play".
                return fileType == 1 || fileType == 2;
            }
            if (type == 1)
                if (const std::optional<Dictionary> device = guide_.device().asDictionary(); device && parser)
                    library->vlcFetchFileBrowserListForURI(*parser, entry.objectForKey("uri").asString().value_or(""), *device);
            // The old folder's rows go at once, while the listing of the chosen one is still to
            // come.
            showItems(Array::make());
            return false;
        }
        default: showItems(Array::make()); return false;
    }
}

void VLCGuide::vlcPlaylistCommand(const std::string& command, const Array& rows) {
    CommandParser* parser = vlcParser(guide_);
    const std::shared_ptr<VLCGuideMediaLibrary> library = vlcGuideMediaLibrary();
    // Handled before the row check because clearing needs no selected row. Index -2 then restarts
    // browsing, which asks for the tree again.
    if (command == "clearqueue") {
        if (parser) library->vlcClearPlaylist(*parser);
        vlcSelectedPlaylist(Value(), -2);
        return;
    }
    // The commands below act on the first row and ignore the rest.
    const Value entry = rows.firstObject().objectForKey("userData");
    if (rows.count() == 0 || !parser) return;
    const std::string uri = entry.objectForKey("uri").asString().value_or("");
    if (command == "play") {
        library->vlcPlayBrowserItemWithURI(*parser, uri);
    } else if (command == "queue") {
        library->vlcEnqueueBrowserItemWithURI(*parser, uri);
    } else if (command == "togglefavorite") {
        const bool root = library->vlcToggleCurrentBrowserRoot(*parser, entry.asDictionary().value_or(Dictionary::make()));
        if (GuideViewControllerProtocol* view = guide_.guideView()) {
            // The alert depends on the result of the toggle, but the table is redrawn either way
            // so that the favourite marks follow the change.
            if (root) view->showFileBrowserSetRootAlert();
            view->tableReloadData();
        }
    }
}

bool VLCGuide::vlcIsCurrentFavorite(const Value& row) const {
    const std::optional<Dictionary> entry = row.objectForKey("userData").asDictionary();
    CommandParser* parser = vlcParser(guide_);
    // The tests come first so that neither the entry nor the parser is dereferenced when missing;
    // such a row is simply not a favourite.
    return entry && parser && vlcGuideMediaLibrary()->vlcIsCurrentBrowserRoot(*parser, *entry);
}
