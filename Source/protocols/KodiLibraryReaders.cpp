/*
 * Supplies the fallback behaviour of the library readers and the place where a replacement is
 * installed. The list readers filter out entries that are not dictionaries and otherwise pass the
 * player's data through unchanged, while the file browser part works out path styles and drive
 * letters from plain strings. Callers fetch the current readers through installedShared, which
 * falls back to one shared default object, so they get a usable reader before anything is
 * installed.
 */
#include "protocols/KodiLibraryReaders.h"

#include <cctype>
#include "foundation/InstalledObject.h"

namespace {

// The entries of the reply that are dictionaries, in order.
Array dictionariesOf(const Array& entries) {
    MutableArray kept = MutableArray::make();
    for (const Value& entry : entries)
        if (entry.isDictionary()) kept.addObject(entry);
    return kept.copy();
}

InstalledObject<const KodiLibraryReaders> kodiInstalledReaders;

}  // namespace

Array KodiLibraryReaders::artists(const Array& entries, const Dictionary&) const { return dictionariesOf(entries); }
Array KodiLibraryReaders::albums(const Array& entries, const Dictionary&) const { return dictionariesOf(entries); }
Array KodiLibraryReaders::genres(const Array& entries, const Dictionary&) const { return dictionariesOf(entries); }
Array KodiLibraryReaders::trackList(const Array& entries, const Dictionary&) const { return dictionariesOf(entries); }
// Leaves the library as it is: without installed readers the artists, albums and genres are not
// linked to the songs.
Array KodiLibraryReaders::trackListFinalize(const Array& tracks, KodiMusicLibrary&) const { return tracks; }
Array KodiLibraryReaders::movies(const Array& entries, const Dictionary&) const { return dictionariesOf(entries); }
Array KodiLibraryReaders::movieSets(const Array& entries, const Dictionary&) const { return dictionariesOf(entries); }
// Ignores the stored movies, so the set shows the entries of the reply itself.
Array KodiLibraryReaders::movieSet(const Array& movies, const Array&) const { return dictionariesOf(movies); }
Value KodiLibraryReaders::movie(const Dictionary& details, const Dictionary&) const { return Value(details); }
Array KodiLibraryReaders::tvShowsList(const Array& entries, const Dictionary&) const { return dictionariesOf(entries); }
Array KodiLibraryReaders::tvShowSeasons(const Array& entries, const Dictionary&) const { return dictionariesOf(entries); }
Array KodiLibraryReaders::tvShowsTrackList(const Array& entries, const Dictionary&) const { return dictionariesOf(entries); }
Value KodiLibraryReaders::tvShowEpisode(const Dictionary& details, const Dictionary&) const { return Value(details); }
Array KodiLibraryReaders::musicVideosList(const Array& entries, const Dictionary&) const { return dictionariesOf(entries); }
Array KodiLibraryReaders::audioPlaylists(const Array& files, const Dictionary&) const { return dictionariesOf(files); }
Array KodiLibraryReaders::videoPlaylists(const Array& files, const Dictionary&) const { return dictionariesOf(files); }
Array KodiLibraryReaders::trackListFromDirectoryForQueue(const Array& items, std::int64_t, const Dictionary&) const { return dictionariesOf(items); }
Array KodiLibraryReaders::trackListFromDirectoryForPlaylistFile(const Array& files, const std::string&, const Dictionary&) const {
    return dictionariesOf(files);
}
Dictionary KodiLibraryReaders::fileDetails(const Dictionary& details, const std::string&, const Dictionary&) const { return details; }

std::int64_t KodiLibraryReaders::serverFileType(const Array& files) const {
    for (const Value& entry : files) {
        const std::optional<std::string> path = entry.objectForKey("file").asString();
        if (!path || path->empty()) continue;
        if (path->front() == '/') return 1;
        // "C:/Music" is recognised by its drive letter, "\\host\share" by its backslash. The
        // length is tested first so that index 1 exists, and the cast keeps isalpha defined for
        // bytes above 127.
        const bool driveLetter = path->size() >= 2 && std::isalpha(static_cast<unsigned char>((*path)[0])) && (*path)[1] == ':';
        if (driveLetter || path->find('\\') != std::string::npos) return 2;
    }
    return 0;
}

Array KodiLibraryReaders::trackListFromFileBrowser(const Array& files, const std::string&, const Dictionary&) const {
    return dictionariesOf(files);
}

Dictionary KodiLibraryReaders::driveRootItem(const std::string& drivePath) const {
    // For "C:" the name stays "C:" and the file becomes "C:\".
    return Dictionary::make({{"name", drivePath}, {"file", drivePath + "\\"}, {"filetype", "directory"}});
}

std::optional<std::string> KodiLibraryReaders::nextDriveLetter(const std::string& path) const {
    if (path.empty()) return std::nullopt;
    // Only the first character counts, in either case: "c:" and "C:" both give "D:".
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path.front())));
    // Stops at Z, whose successor in the character set is not a letter. A path such as "/" has no
    // drive and gives nothing too.
    if (letter < 'A' || letter >= 'Z') return std::nullopt;
    return std::string(1, static_cast<char>(letter + 1)) + ":";
}

void KodiLibraryReaders::removeCurrentBrowserRoot(const Dictionary&) const {}

void KodiLibraryReaders::install(std::shared_ptr<const KodiLibraryReaders> readers) {
    kodiInstalledReaders.install(std::move(readers));
}

std::shared_ptr<const KodiLibraryReaders> KodiLibraryReaders::installedShared() {
    // Created on the first call and shared from then on; the default readers hold no state, so one
    // object serves every caller.
    static const auto defaults = std::make_shared<const KodiLibraryReaders>();
    // Read once into a local, so the test and the returned pointer concern the same object even if
    // other readers are installed in between.
    const auto installed = kodiInstalledReaders.current();
    return installed ? installed : defaults;
}
