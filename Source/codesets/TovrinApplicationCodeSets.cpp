// The application's side of the code-set database: the backing store and the monitor, lookups
// through the monitor, the user's own codes in "TovrinCodes.plist", the keys of the backing store,
// and the blaster list; and the configuration's host for them.
#include "config/TovrinApplication.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codesets/BackingStore.h"
#include "codesets/CodeSetKeys.h"
#include "codesets/TovrinCodeSetMonitor.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "configsync/TovrinGranule.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/AtomicFile.h"
#include "platform/PropertyListSerialization.h"

namespace {

// reloadUserCodes(), syncUserCodes() and haveUserCodes() each join this name to the settings
// directory on their own, so all three have to keep using the same constant.
constexpr const char* kUserCodesFileName = "TovrinCodes.plist";
constexpr const char* kBlobFileName = "80D6F539-0524-0769-79CD-2C6D31D14CC4";
// SupportFileManager stores a download in the caches directory under the name it was asked for, so
// this has to stay equal to the name passed to fetchRemoteFilename().
constexpr const char* kGcmFileName = "gcm";

// Reads a hexadecimal number at the front of `text` (after white space) and drops it.
std::optional<std::uint64_t> takeHexNumber(std::string_view& text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    std::size_t length = 0;
    std::uint64_t value = 0;
    // At most 16 digits are read, 4 bits each, so the value can fill 64 bits but not overflow; a
    // 17th digit stays in `text`. For "1F-2A" the loop gives 1 * 16 + 15 = 31 and leaves "-2A" for
    // the caller.
    while (length < text.size() && length < 16 && std::isxdigit(static_cast<unsigned char>(text[length]))) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[length])));
        value = value * 16 + static_cast<std::uint64_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'a' + 10);
        ++length;
    }
    // Even without a digit, leading white space has already been dropped from the caller's view.
    if (length == 0) return std::nullopt;
    text.remove_prefix(length);
    return value;
}

// Takes what lineMatchesAddress() has left of a line once the address or range is read. Text after
// the four marker characters is ignored, and a shorter rest compares unequal because substr()
// returns fewer characters.
bool hasVeltisMarker(std::string_view rest) {
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
    return rest.substr(0, 4) == "# VX";
}

// Whether a blaster-list line covers the address; *veltis says whether it carries the marker.
bool lineMatchesAddress(std::string_view line, std::uint64_t address, bool* veltis) {
    // A line holds one address or an inclusive range. For "10-1F # VX" and address 0x1A, start is
    // 16, the '-' is dropped, end is 31, 26 lies between them, and the rest " # VX" carries the
    // marker. The '-' has to follow the first number directly to be seen as a range.
    const std::optional<std::uint64_t> start = takeHexNumber(line);
    // A line that does not begin with a hexadecimal number, such as one starting with '#', covers
    // no address.
    if (!start) return false;
    bool matches = false;
    if (!line.empty() && line.front() == '-') {
        line.remove_prefix(1);
        const std::optional<std::uint64_t> end = takeHexNumber(line);
        // A range without a readable end, such as "10-", matches nothing, not even its start.
        matches = end && *start <= address && address <= *end;
    } else {
        matches = address == *start;
    }
    // *veltis is written only on a match, so the caller has to give it a value beforehand.
    if (matches) *veltis = hasVeltisMarker(line);
    return matches;
}

// After a forced update the hub looks up the code set of every device of every room.
void lookUpEveryDeviceCodeSet(TovrinApplication& application) {
    // The code sets found are dropped; the calls are made only for what a lookup itself does. A
    // room without a "devices" array counts as having none, and an entry that is not a dictionary
    // is skipped.
    const Array rooms = TovrinConfiguration::shared().roomsArray();
    for (const Value& room : rooms)
        for (const Value& device : room.objectForKey("devices").asArray().value_or(Array::make()))
            if (const std::optional<Dictionary> record = device.asDictionary()) application.codeSetLookup(*record);
}

// The backing store asks the application for its file and keys.
class ApplicationBackingStoreKeys final : public BackingStoreDelegate {
public:
    std::optional<std::string> aDataForBackingStore(BackingStore& store) override {
        return TovrinApplication::shared().aDataForBackingStore(store);
    }
    std::optional<std::string> bDataForBackingStore(BackingStore& store) override {
        return TovrinApplication::shared().bDataForBackingStore(store);
    }
    std::optional<std::string> blobFilenameForBackingStore(BackingStore& store) override {
        return TovrinApplication::shared().blobFilenameForBackingStore(store);
    }
};

// What the configuration tells the code-set database: a save may name devices without a code set,
// and "TovrinCodes.plist" changed or goes with the home.
class ApplicationConfigurationCodeSets final : public ConfigurationCodeSets {
public:
    void updateMissingCodeSets() override {
        // codeSetMonitor() is null in a process without code-set support or without a backing
        // store; the request is then dropped.
        if (TovrinCodeSetMonitor* monitor = TovrinApplication::shared().codeSetMonitor()) monitor->updateMissingCodeSets();
    }
    bool syncUserCodes(const Value& userCodes) override { return TovrinApplication::shared().syncUserCodes(userCodes); }
    bool haveUserCodes() override { return TovrinApplication::shared().haveUserCodes(); }
    void reloadUserCodes() override { TovrinApplication::shared().reloadUserCodes(); }
    // A nil value makes syncUserCodes() delete the file and reload, which leaves an empty list in
    // memory.
    void removeUserCodes() override { TovrinApplication::shared().syncUserCodes(Value()); }
    void resetDatabaseLocation() override { TovrinCodeSetMonitor::resetDatabaseLocation(); }
    bool hasInputCommands(const Dictionary& device) override {
        const std::shared_ptr<TovrinCodeSet> codeSet = TovrinApplication::shared().codeSetLookup(device);
        return codeSet && codeSet->hasInputCommands();
    }
    std::optional<std::string> metadataText(const Dictionary& device, std::string_view name) override {
        const std::shared_ptr<TovrinCodeSet> codeSet = TovrinApplication::shared().codeSetLookup(device);
        if (!codeSet) return std::nullopt;
        // The caller cannot tell a missing code set from a missing name or a value that is not
        // text: each comes back as nullopt.
        return codeSet->metadataWithName(name, ValueFamily::String).asString();
    }
    std::optional<Dictionary> mainDeviceMetadata(const Dictionary& device) override {
        const std::shared_ptr<TovrinCodeSet> codeSet = TovrinApplication::shared().codeSetLookup(device);
        if (!codeSet || !codeSet->hasMetadata()) return std::nullopt;
        // nullopt stands for no code set or no metadata; metadata without a main device gives an
        // empty dictionary, so the caller can tell the two cases apart.
        return codeSet->mainDeviceMetadata().value_or(Dictionary::make());
    }
};

ApplicationConfigurationCodeSets applicationConfigurationCodeSets;
// The flag exists for the side effect of its initializer: install() runs with the program's static
// initialization, and the comma operator then yields true. The host object is defined above it in
// the same file and is therefore constructed first.
[[maybe_unused]] const bool applicationConfigurationCodeSetsInstalled =
    (ConfigurationCodeSets::install(&applicationConfigurationCodeSets), true);

}  // namespace

// --- The backing store and the monitor ----------------------------------------------------------

BackingStore* TovrinApplication::backingStore() {
    // The store is made on the first call, and a failed attempt is repeated on the next one.
    // codeSetMonitor() calls this while it holds lock_, so lock_ has to be a mutex that one thread
    // can take twice.
    std::lock_guard guard(lock_);
    if (!backingStore_) {
        backingStore_ = BackingStore::initWithCacheDirectory(applicationDatabaseCachesDirectory(), BackingStore::typeBlob);
        if (backingStore_) {
            // setDelegate() gets a raw pointer, so the application keeps the owning pointer in
            // backingStoreKeys_ beside the store.
            backingStoreKeys_ = std::make_shared<ApplicationBackingStoreKeys>();
            backingStore_->setDelegate(backingStoreKeys_.get());
        }
    }
    return backingStore_.get();
}

TovrinCodeSetMonitor* TovrinApplication::codeSetMonitor() {
    if (!codesetSupport()) return nullptr;
    // Once the monitor is published, callers get it without taking lock_. The acquire load pairs
    // with the release store below, so a thread that sees the pointer also sees the finished
    // monitor.
    if (TovrinCodeSetMonitor* monitor = publishedCodeSetMonitor_.load(std::memory_order_acquire)) return monitor;
    std::lock_guard guard(lock_);
    // Checked again under the lock, because another thread may have made the monitor after the
    // load above. If there is no store, nothing is published and the next call starts over.
    if (!codeSetMonitor_) {
        BackingStore* store = backingStore();
        if (!store) return nullptr;
        codeSetMonitor_ = std::make_shared<TovrinCodeSetMonitor>(*store, codeSetMonitorDelegate_);
    }
    publishedCodeSetMonitor_.store(codeSetMonitor_.get(), std::memory_order_release);
    return codeSetMonitor_.get();
}

void TovrinApplication::setTovrinCodeSetMonitorDelegate(TovrinCodeSetMonitorDelegate* delegate) {
    if (!codesetSupport()) return;
    std::lock_guard guard(lock_);
    // Kept even when no monitor exists yet: codeSetMonitor() hands it to the constructor when it
    // makes one.
    codeSetMonitorDelegate_ = delegate;
    // The monitor usually exists already (made when the database location was set up).
    if (codeSetMonitor_) codeSetMonitor_->setDelegate(delegate);
}

// --- Code sets ----------------------------------------------------------------------------------

std::shared_ptr<TovrinCodeSet> TovrinApplication::codeSetLookup(const Dictionary& device) {
    // A null result covers a process without code-set support and a backing store that could not
    // be opened, as well as a lookup that found nothing.
    TovrinCodeSetMonitor* monitor = codeSetMonitor();
    return monitor ? monitor->lookupCodeSetWithDevice(device) : nullptr;
}

std::shared_ptr<TovrinCodeSet> TovrinApplication::simpleCodeSetLookup(const Dictionary& device) {
    TovrinCodeSetMonitor* monitor = codeSetMonitor();
    return monitor ? monitor->lookupCodeSetSimpleWithDevice(device) : nullptr;
}

std::optional<Date> TovrinApplication::codeSetsLastUpdate() {
    TovrinCodeSetMonitor* monitor = codeSetMonitor();
    return monitor ? monitor->lastUpdate() : std::nullopt;
}

void TovrinApplication::forceCodeSetUpdate() {
    TovrinCodeSetMonitor* monitor = codeSetMonitor();
    if (!monitor) return;
    monitor->forceCodeSetUpdate();
    // The lookups come after the monitor has been told to update, and only in the agent process.
    if (isTovrinAgent()) lookUpEveryDeviceCodeSet(*this);
}

void TovrinApplication::forceFullCodeSetUpdate() {
    TovrinCodeSetMonitor* monitor = codeSetMonitor();
    if (!monitor) return;
    monitor->forceFullCodeSetUpdate();
    if (isTovrinAgent()) lookUpEveryDeviceCodeSet(*this);
}

// --- User codes ---------------------------------------------------------------------------------

std::optional<Array> TovrinApplication::userCodes() const {
    std::lock_guard guard(lock_);
    return userCodes_;
}

bool TovrinApplication::reloadUserCodes() {
    if (!codesetSupport()) return false;
    // Puts a list in both places that use it: userCodes_, under lock_, and the monitor's
    // supplements, after that guard is gone, so that the monitor is not called with the lock taken
    // here.
    auto install = [this](const Array& codes) {
        {
            std::lock_guard guard(lock_);
            userCodes_ = codes;
        }
        if (TovrinCodeSetMonitor* monitor = codeSetMonitor()) monitor->resetUserCodesSupplements(codes);
    };
    // The empty list goes in first, so that each early return below, for a missing, empty or
    // unreadable file, leaves no codes of an earlier load in force.
    install(Array::make());
    const std::string path = settingsDirectory() + "/" + kUserCodesFileName;
    Error error;
    const std::optional<Bytes> contents = AtomicFile::read(path, &error);
    if (!contents) {
        // Having no file is the normal state without user codes and counts as success, as an empty
        // file does; other read errors do not.
        if (error.code == ENOENT) return true;
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: error reading user codes %@", error.text());
        return false;
    }
    if (contents->empty()) return true;
    const Value root = PropertyListSerialization::propertyListWithData(*contents, PropertyListMutability::Immutable, nullptr, &error);
    if (root.isNil()) {
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextCodeSets, "TovrinCodeSets: failed to deserialize user codes %@", error.text());
        return false;
    }
    const std::optional<Array> codes = root.asArray();
    if (!codes) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextCodeSets, "TovrinCodeSets: user codes root object type mismatch %@", root.typeName());
        // A readable property list with the wrong root would fail on each load, so it is removed.
        // A file that cannot be deserialized stays on disk.
        std::remove(path.c_str());
        return false;
    }
    install(*codes);
    return true;
}

bool TovrinApplication::syncUserCodes(const Value& userCodes, std::string* problem) {
    // A value that is neither nil nor an array changes nothing, on disk or in memory. *problem is
    // filled only when writing or removing the file fails, so it stays as it was here.
    if (!userCodes.isNil() && !userCodes.isArray()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCodeSets, "syncUserCodes: ignoring invalid user codes %@ %@", userCodes.typeName(), userCodes);
        return false;
    }
    const std::string path = settingsDirectory() + "/" + kUserCodesFileName;
    // Nil and an empty array both mean that there are no codes, and the file is then deleted
    // instead of being written empty. A file that is already gone is no error.
    if (userCodes.count() > 0) {
        Error error;
        const std::optional<Bytes> bytes = PropertyListSerialization::dataWithPropertyList(userCodes, PropertyListFormat::Binary, &error);
        if (!bytes) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCodeSets, "syncUserCodes: failed to serialize user codes %@", error.text());
            return false;
        }
        // The file is written before anything in memory changes, so after a failure the codes in
        // force stay as they were.
        if (!AtomicFile::write(path, *bytes, 0600, &error)) {
            TovrinLogFailure(TovrinLogLevelError, TovrinLogContextCodeSets, "syncUserCodes: error saving user code sets %@", error.text());
            if (problem) *problem = error.description;
            return false;
        }
    } else if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
        const Error error("NSPOSIXErrorDomain", errno, "cannot remove " + path + ": " + std::strerror(errno));
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextCodeSets, "syncUserCodes: error removing user codes file %@", error.text());
        if (problem) *problem = error.description;
        return false;
    }
    // The file is read back instead of installing `userCodes` directly, so memory and monitor hold
    // what the next start would load. The result is not passed on: true from this method means
    // that the file was stored or removed.
    reloadUserCodes();
    return true;
}

bool TovrinApplication::saveUserCodes(const Value& userCodes) {
    // The local file comes first; if it cannot be brought up to date, the granule is not given the
    // new codes either.
    if (!codesetSupport() || !syncUserCodes(userCodes)) return false;
    const std::optional<std::string> path = TovrinGranule::pathForTovrinGranuleLevel(5, TovrinGranuleAtomTypeRootOnly);
    if (!path) return false;
    // The granule gets an empty array in place of nil, so that clearing the codes is passed on as
    // a value too.
    TovrinGranule::updateGenericPath(*path, 1, userCodes.isNil() ? Value(Array::make()) : userCodes);
    return true;
}

bool TovrinApplication::haveUserCodes() {
    if (!codesetSupport()) return false;
    // Asks the disk, not userCodes_, so releaseUserCodes() does not change the answer, and a file
    // of zero bytes still counts.
    return AtomicFile::read(settingsDirectory() + "/" + kUserCodesFileName).has_value();
}

void TovrinApplication::releaseUserCodes() {
    std::lock_guard guard(lock_);
    // Drops only the application's list; the file stays, and reloadUserCodes() can bring the codes
    // back.
    userCodes_ = Array::make();
}

// --- Backing store ------------------------------------------------------------------------------

std::optional<std::string> TovrinApplication::aDataForBackingStore(BackingStore& store) {
    (void)store;
    return CodeSetKeys::backingStoreBlobKey();
}

std::optional<std::string> TovrinApplication::bDataForBackingStore(BackingStore& store) {
    (void)store;
    return CodeSetKeys::backingStoreEntryKey();
}

std::optional<std::string> TovrinApplication::blobFilenameForBackingStore(BackingStore& store) {
    (void)store;
    return std::string(kBlobFileName);
}

// --- Blasters -----------------------------------------------------------------------------------

std::optional<Array> TovrinApplication::loadGcmLines() {
    // While a list is stored, the files are not read again, so a newly downloaded copy has no
    // effect until that list is cleared or replaced.
    if (std::optional<Array> loaded = gcmLines()) return loaded;
    // The downloaded copy comes before the one that ships with the resources; an empty or
    // unreadable download falls back to the latter.
    std::optional<Bytes> data = AtomicFile::read(applicationCachesDirectory() + "/" + kGcmFileName);
    if (data && !data->empty()) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "gcm: loaded cached file");
    } else {
        const std::shared_ptr<TovrinCoreResources> provider = resources();
        const std::optional<std::string> path = provider ? provider->gcmFileName() : std::nullopt;
        data = path ? AtomicFile::read(*path) : std::nullopt;
        if (data && !data->empty()) TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "gcm: loaded bundle file");
    }
    // Nothing is stored in this case, so the next call looks for the files again. An empty
    // resource file does not end here: it becomes a list with one empty line.
    if (!data) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "gcm: warning: missing data");
        return std::nullopt;
    }
    std::vector<Value> lines;
    const std::string text = stringFromBytes(*data);
    std::size_t start = 0;
    while (true) {
        // Empty pieces are kept: "a\nb\n" gives "a", "b" and "". The last piece is added when
        // find() returns npos, before the loop ends. isBlasterDevice() skips the empty ones.
        const std::size_t end = text.find('\n', start);
        lines.emplace_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    const Array list = Array::make(std::move(lines));
    setGcmLines(list);
    return list;
}

bool TovrinApplication::isBlasterDevice(const Dictionary& device, bool* veltis) {
    const std::optional<std::string> persistent = device.stringForKey("persistent");
    // This return and the next one leave *veltis unwritten, which is why the two callers below set
    // it to false first.
    if (!persistent || persistent->size() != 12) return false;
    std::string_view digits = *persistent;
    const std::optional<std::uint64_t> address = takeHexNumber(digits);
    if (!address) return false;
    bool marked = false;
    bool found = false;
    if (const std::optional<Array> lines = loadGcmLines()) {
        for (const Value& line : *lines) {
            const std::string* text = line.stringPointer();
            if (!text || text->empty()) continue;
            // The first line that covers the address decides both the result and the marker; later
            // lines are not looked at.
            if (lineMatchesAddress(*text, *address, &marked)) {
                found = true;
                break;
            }
        }
    }
    if (veltis) *veltis = found && marked;
    return found;
}

bool TovrinApplication::isVeltisBlasterDevice(const Dictionary& device) {
    bool veltis = false;
    // The call has to stand to the left of &&, since it fills in `veltis`.
    return isBlasterDevice(device, &veltis) && veltis;
}

bool TovrinApplication::isTovrinBlasterDevice(const Dictionary& device) {
    bool veltis = false;
    // A device that no line covers is neither kind of blaster, so this is not simply the opposite
    // of isVeltisBlasterDevice().
    return isBlasterDevice(device, &veltis) && !veltis;
}

bool TovrinApplication::hasLegacyiTach() {
    const Array rooms = TovrinConfiguration::shared().roomsArray();
    for (const Value& room : rooms)
        for (const Value& device : room.objectForKey("devices").asArray().value_or(Array::make())) {
            const std::string controller = device.objectForKey("controller").asString().value_or("");
            // rfind() with position 0 can match only at the start, so these are prefix tests:
            // "GC-1" matches and "my GC-1" does not. A missing controller reads as empty and
            // matches neither.
            if (controller.rfind("iTach", 0) == 0 || controller.rfind("GC-", 0) == 0) return true;
        }
    return false;
}
