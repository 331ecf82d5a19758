/*
 * Keeps a small dictionary in memory and mirrors it to a property-list file. The first use of the
 * shared object loads the file, and later reads are answered from memory. A changed identifier
 * goes into the dictionary first, then through serialization and an atomic file write within the
 * same call. A missing file starts an empty dictionary that can be filled, while a failed load
 * leaves no dictionary at all, which blocks both changes and writes.
 */
#include "sync/TovrinHandset.h"

#include <filesystem>

#include "config/TovrinApplication.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/AtomicFile.h"
#include "platform/Error.h"
#include "platform/PropertyListSerialization.h"

TovrinHandset& TovrinHandset::shared() {
    // The initializer runs once even when several threads arrive together, and load() finishes
    // before any of them gets the reference. The object is never deleted, so it stays usable while
    // other statics are destroyed at exit.
    static TovrinHandset* const handset = [] {
        auto* made = new TovrinHandset();
        made->load();
        return made;
    }();
    return *handset;
}

std::string TovrinHandset::tovrinHandsetPathAndFile() {
    return (std::filesystem::path(TovrinApplication::shared().settingsDirectory()) / fileName).string();
}

void TovrinHandset::load() {
    const std::string path = tovrinHandsetPathAndFile();
    std::error_code exists;
    if (!std::filesystem::exists(path, exists)) {
        tovrinHandset_ = MutableDictionary::make();
        return;
    }
    // Cleared before the read, so that a repeated load() that fails leaves no dictionary rather
    // than the values of the earlier one.
    tovrinHandset_.reset();
    Error error;
    const std::optional<Bytes> data = AtomicFile::read(path, &error);
    if (!data) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "load: tovrin handset data read failed with error %@", error.text());
        return;
    }
    // Mutable containers are requested because the result becomes the live store, which
    // setIdentifierForVendor() changes in place.
    const Value plist = PropertyListSerialization::propertyListWithData(*data, PropertyListMutability::MutableContainersAndLeaves);
    if (const std::optional<MutableDictionary> values = plist.asMutableDictionary()) {
        tovrinHandset_ = *values;
    } else {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "load: tovrin handset object class mismatch %@ != %@", plist.typeName(),
                         "NSMutableDictionary");
    }
}

std::optional<Bytes> TovrinHandset::tovrinHandsetData() const {
    if (!tovrinHandset_) return std::nullopt;
    Error error;
    std::optional<Bytes> data = PropertyListSerialization::dataWithPropertyList(*tovrinHandset_, PropertyListFormat::Binary, &error);
    if (!data) TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "save: tovrin handset serialization failed with error %@", error.text());
    return data;
}

void TovrinHandset::writeTovrinHandsetData(const std::optional<Bytes>& data) const {
    if (!data) return;
    Error error;
    // Mode 0600 limits reading and writing to the file's owner.
    if (!AtomicFile::write(tovrinHandsetPathAndFile(), *data, 0600, &error)) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "save: tovrin handset data write failed with error %@", error.text());
    }
}

// A missing dictionary or a failed serialization arrives as an empty optional and ends at the
// writer's early return, leaving the existing file untouched.
void TovrinHandset::save() { writeTovrinHandsetData(tovrinHandsetData()); }

std::optional<std::string> TovrinHandset::identifierForVendor() const {
    if (!tovrinHandset_) return std::nullopt;
    return tovrinHandset_->stringForKey(identifierForVendorKey);
}

void TovrinHandset::setIdentifierForVendor(const std::optional<std::string>& identifier) {
    if (!identifier || identifier->empty()) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "setIdentifierForVendor: invalid idfv %@", identifier.value_or(""));
        return;
    }
    if (!tovrinHandset_ || identifierForVendor() == identifier) return;
    tovrinHandset_->setObject(Value(*identifier), identifierForVendorKey);
    save();
}
