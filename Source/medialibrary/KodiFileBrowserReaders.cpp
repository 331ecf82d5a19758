// The file browser of the Kodi family: directory listings, file details and Windows drives.
#include "configsync/TovrinGranule.h"
#include "medialibrary/KodiMediaLibraryReaders.h"
#include "medialibrary/KodiReadingHelpers.h"

namespace {

// A newer API sends sizes in bytes, an older one in kilobytes.
bool kodiSizesInBytes(const Dictionary& device) { return kodiVersionIsLaterThan(device, 6, 13, 4); }

}  // namespace

Dictionary KodiMediaLibraryReaders::fileDetails(const Dictionary& details, const std::string& fileName, const Dictionary& device) const {
    const KodiRecord r{Value(details)};
    MutableDictionary record = MutableDictionary::make();
    if (!fileName.empty()) record.setObject(Value(fileName), "file");
    // The size is left out when the player reports kilobytes, and also when it is zero or missing,
    // so a reader must allow for a record without "size".
    if (kodiSizesInBytes(device) && r.integer("size").value_or(0) != 0) record.setObject(r.number("size"), "size");
    if (auto modified = r.nonEmptyText("lastmodified")) record.setObject(Value(*modified), "lastModified");
    return record.copy();
}

// The first path with a telling form decides for the whole list: 1 for a leading slash, 2 for a
// leading backslash or a drive such as "D:". Empty paths and other forms are passed over, and 0
// means that no entry told.
std::int64_t KodiMediaLibraryReaders::serverFileType(const Array& files) const {
    for (const Value& entry : files) {
        const std::string path = KodiRecord(entry).text("file").value_or("");
        if (path.empty()) continue;
        if (path.front() == '/') return 1;
        if (path.front() == '\\' || (path.size() >= 2 && path[1] == ':')) return 2;
    }
    return 0;
}

Array KodiMediaLibraryReaders::trackListFromFileBrowser(const Array& files, const std::string& searchPath, const Dictionary& device) const {
    // Only "/" itself counts as the root, so the listing of a drive such as "C:/" still gets a
    // ".." row.
    const bool root = searchPath == "/";
    const bool bytes = kodiSizesInBytes(device);
    MutableArray items = MutableArray::make();
    for (const Value& entry : files) {
        const KodiRecord r(entry);
        const std::optional<std::string> label = r.nonEmptyText("label"), path = r.nonEmptyText("file"), type = r.nonEmptyText("filetype");
        // Label, path and type are all required; an entry lacking one is dropped, not shown half
        // filled.
        if (!label || !path || !type) continue;
        MutableDictionary item = MutableDictionary::make({{"name", *label},
                                                          {"path", *path},
                                                          {"isRootPathItem", root},
                                                          {"fileType", *type == "directory" ? 1 : *type == "file" ? 2 : 0}});
        const Value size = r.number("size");
        if (!size.isNil()) {
            // The kilobyte count is held to 32 bits, so multiplying by 1000 fits in 64: 1500
            // becomes 1500000. An entry without a size gets no "size" key.
            const std::uint64_t kilobytes = static_cast<std::uint32_t>(size.asInteger().value_or(0));
            item.setObject(bytes ? size : Value(kilobytes * 1000), "size");
        }
        setKodiImageURL(item, "imageURL", r, "thumbnail", device);
        items.addObject(Value(item.copy()));
    }
    // The ".." row goes first and carries an unresolved path such as "/media/music/..", which
    // KodiFileBrowser::fetchListForPath shortens when it is opened. searchPath has to end in a
    // slash: "/media/music.." would lose the whole last part and lead to "/".
    if (!root) items.insertObject(Value(Dictionary::make({{"name", ".."}, {"path", searchPath + ".."}, {"fileType", 1}, {"size", 0}})), 0);
    return items.copy();
}

// "C:" is shown as the name while the path becomes "C:/", the slash-ended form that the ".." row
// of a listing builds on.
Dictionary KodiMediaLibraryReaders::driveRootItem(const std::string& drivePath) const {
    return Dictionary::make({{"name", drivePath}, {"path", drivePath + "/"}, {"isRootPathItem", true}, {"fileType", 1}});
}

std::optional<std::string> KodiMediaLibraryReaders::nextDriveLetter(const std::string& path) const {
    // Letters only: anything else would probe on past the alphabet.
    const char letter = path.empty() ? '\0' : path.front();
    // The upper bound is exclusive, so the letter plus one stays in the alphabet: "C:" gives "D:",
    // while "Z:" ends the search. Case is kept, so "c:" gives "d:".
    if (!((letter >= 'A' && letter < 'Z') || (letter >= 'a' && letter < 'z'))) return std::nullopt;
    return std::string(1, static_cast<char>(letter + 1)) + ":";
}

// Writes the configuration only; unlike the method of the same name in KodiFileBrowser it has no
// parser and refreshes no activity.
void KodiMediaLibraryReaders::removeCurrentBrowserRoot(const Dictionary& device) const {
    const std::string uuid = device.stringForKey("uuid").value_or("");
    if (!uuid.empty()) TovrinGranule::updateDeviceUUID(uuid, Value(), "filebrowserroot");
}
