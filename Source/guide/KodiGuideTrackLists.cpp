// Kodi rows of what is not a library view: play-queue and playlist entries, file-browser
// listings, the playlists and the play queues.
#include "guide/GuideDelegate.h"
#include "guide/KodiGuideFamily.h"
#include "guide/KodiGuideListRules.h"

namespace {

// The extension of a path's last component ("mkv" of "/a/b.c/x.mkv"); empty when it has none.
std::string kodiTrackPathExtension(const std::string& path) {
    // For "/a/b.c/x.mkv" the cut after the last slash leaves "x.mkv", so the dot in the folder
    // name "b.c" cannot be taken for the start of an extension.
    const std::size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.find_last_of('.');
    // A dot in first place, as in ".profile", does not start an extension; "x.tar.gz" gives "gz",
    // and a closing dot gives an empty string.
    return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
}

std::int64_t kodiTrackFileType(const std::string& path) {
    return GuideDelegate::fileExtensionFileTypeForItemExtension(kodiTrackPathExtension(path));
}

std::optional<std::string> kodiTrackFileIcon(const std::string& path) {
    return GuideDelegate::fileBrowserImageNameForFileExtensionFileType(kodiTrackFileType(path));
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would never end.
void kodiTrackReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
}

}  // namespace

MutableDictionary KodiGuideFamily::xbmcNonDatabaseItemForTrack(const Value& entry) const {
    // Only the name decides the icon here, and a missing name is looked up as an empty extension.
    // Kind 46 is shared with the file-browser rows.
    const std::optional<std::string> name = kodiRowText(entry, "name");
    return GuideDelegate::iTunesNewFavoritesItem(name, kodiTrackFileIcon(name.value_or("")), std::string(" "), std::nullopt, entry, 46);
}

Array KodiGuideFamily::xbmcTracksForTrackList(const Value& entries) const {
    MutableArray rows = MutableArray::make();
    for (const Value& entry : kodiRowsListOf(entries)) {
        const Value kind = entry.objectForKey("mediaKind");
        if (kind.isNil()) {
            rows.addObject(xbmcNonDatabaseItemForTrack(entry));
            continue;
        }
        // A missing kind got a plain file row above, but a number other than 0, 1, 3 and 4 adds no
        // row. The result can be shorter than the entries, so a row's position need not be its
        // entry's position.
        switch (requireNumber(kind).asInteger().value_or(-1)) {
            case 0: rows.addObject(xbmcSongForSong(entry, Value())); break;
            case 1: rows.addObject(xbmcMovieForMovie(entry)); break;
            case 3: rows.addObject(xbmcMusicVideoForMusicVideo(entry)); break;
            // Kind 4 is a single episode; despite its name the method builds an episode row.
            case 4: rows.addObject(xbmcTVShowForTVShow(entry)); break;
            default: break;
        }
    }
    return rows;
}

Array KodiGuideFamily::xbmcTracksForBrowserList(const Value& entries) const {
    // Sorting compares the bare names, before any prefix or slash is added to the titles; a
    // missing name sorts as empty text.
    const Array sorted = kodiRowsSortedByKey(
        kodiRowsListOf(entries).values(), [](const Value& entry) { return kodiRowText(entry, "name").value_or(""); },
        [](const std::string& a, const std::string& b) { return appleFolderStyleLocalizedCompare(a, b) == OrderedAscending; });
    const std::int64_t accessory = xbmcQueueAccessory();
    MutableArray rows = MutableArray::make();
    for (const Value& entry : sorted) {
        // Type 1 is handled as a folder and type 2 as a file whose extension decides image and
        // playing. A missing type becomes 0, which gets neither an image nor a control.
        const std::int64_t fileType = requireNumber(entry.objectForKey("fileType")).asInteger().value_or(0);
        const std::string name = kodiRowText(entry, "name").value_or("");
        const std::string path = kodiRowText(entry, "path").value_or("");
        const bool up = name == "..";
        const bool root = entry.objectForKey("isRootPathItem").asBool().value_or(false);
        const bool drivePath = path.size() >= 2 && path[1] == ':';
        const bool folder = fileType == 1;
        // A folder "Films" becomes "/Films/" at the root and "…/Films/" below it, a file "a.mkv"
        // below the root becomes "…/a.mkv", and ".." stays as it is.
        std::string title = std::string(up ? "" : root ? "/" : "\u2026/") + name + (folder && !up ? "/" : "");
        if (drivePath) {
            // Drive paths are shown with backslashes and no slash in front: a root folder "C:"
            // goes from "/C:/" to "C:/" and then to "C:\".
            if (root && !title.empty()) title.erase(0, 1);
            kodiTrackReplaceAll(title, "/", "\\");
        }
        std::optional<std::string> image;
        bool playable = false;
        if (folder) {
            image = "guide-folders36";
        } else if (fileType == 2) {
            // The extension comes from the path here, not from the shown name, and only types 1
            // and 2 can be started with a tap.
            const std::int64_t kind = kodiTrackFileType(path);
            image = GuideDelegate::fileBrowserImageNameForFileExtensionFileType(kind);
            playable = kind == 1 || kind == 2;
        }
        std::string right = " ";
        if (!folder)
            if (const std::optional<std::uint64_t> size = requireNumber(entry.objectForKey("size")).asUnsigned()) right = stringWithSize(*size);
        MutableDictionary row = GuideDelegate::iTunesNewFavoritesItem(title, image, std::nullopt, right, entry, 46);
        // The parent row ".." gets no accessory, and files that cannot be played get neither a tap
        // action nor an accessory.
        if (folder && !up) {
            row.setObject(Value(4), "accessory");
        } else if (playable) {
            row.setObject(Value("play"), "tap");
            row.setObject(Value(accessory), "accessory");
        }
        rows.addObject(row);
    }
    return rows;
}

namespace {

MutableDictionary kodiMenuRow(const KodiGuideFamily& family, const char* title, const char* image, const Value& count, const char* singular,
                              const char* plural, std::uint64_t kind) {
    return family.xbmcNewFavoritesItem(
        {.name = std::string(title), .imageNamed = std::string(image), .right = kodiRowCountText(count, singular, plural), .userDataType = kind});
}

Array kodiPlaylistRows(const KodiGuideFamily& family, const Value& playlists, std::uint64_t kind) {
    const Array records = kodiRowsListOf(playlists);
    std::vector<Value> rows;
    rows.reserve(records.count());
    for (const Value& playlist : records) {
        // An absent type compares unequal to 5, so such a playlist gets the ordinary image.
        const bool smart = requireNumber(playlist.objectForKey("type")).asInteger() == std::optional<std::int64_t>(5);
        MutableDictionary row = family.xbmcNewFavoritesItem({.name = kodiRowText(playlist, "name"),
                                                             .imageNamed = smart ? "playlist-smart" : "guide-playlists36",
                                                             .imageURL = kodiRowText(playlist, "imageURL"), .userData = playlist,
                                                             .userDataType = kind});
        row.setObject(Value(1), "accessory");
        rows.emplace_back(row);
    }
    return kodiRowsListStyle(std::move(rows));
}

}  // namespace

Array KodiGuideFamily::xbmcPlaylists() const {
    // A kind without playlists gets no menu row, so the result can be empty. Codes 38 and 40 mark
    // these menu rows; the rows of the playlists themselves carry 39 and 41.
    MutableArray rows = MutableArray::make();
    if (const std::size_t audio = guide_.audioPlaylists().count())
        rows.addObject(kodiMenuRow(*this, "Audio Playlists", "guide-playlists36", Value(audio), "playlist", "playlists", 38));
    if (const std::size_t video = guide_.videoPlaylists().count())
        rows.addObject(kodiMenuRow(*this, "Video Playlists", "guide-playlists36", Value(video), "playlist", "playlists", 40));
    return rows;
}

Array KodiGuideFamily::xbmcAudioPlaylists() const { return kodiPlaylistRows(*this, guide_.audioPlaylists(), 39); }
Array KodiGuideFamily::xbmcVideoPlaylists() const { return kodiPlaylistRows(*this, guide_.videoPlaylists(), 41); }

Array KodiGuideFamily::xbmcQueues() const {
    MutableArray rows = MutableArray::make();
    const Value audio = guide_.nowPlayingAudioCount(), video = guide_.nowPlayingVideoCount();
    // A count of zero, or one without an integer value, hides the queue's row.
    if (requireNumber(audio).asInteger().value_or(0) != 0)
        rows.addObject(kodiMenuRow(*this, "Now Playing Audio", "guide-queue36", audio, "item", "items", 43));
    if (requireNumber(video).asInteger().value_or(0) != 0)
        rows.addObject(kodiMenuRow(*this, "Now Playing Video", "guide-queue36", video, "item", "items", 44));
    return rows;
}
