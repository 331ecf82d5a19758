// TovrinConfiguration: the home configuration document, its loading, installing and saving, and
// the change counter "sync".

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include "config/DeviceSecrets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "config/TovrinConfigurationSaver.h"
#include "config/TovrinConfigurationState.h"
#include "foundation/DataHelpers.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinNetwork.h"
#include "platform/AtomicFile.h"
#include "platform/Error.h"
#include "platform/Format.h"
#include "platform/Keychain.h"
#include "platform/NotificationCenter.h"
#include "platform/PropertyListSerialization.h"

namespace {

// Holds one home configuration in memory as a chain of immutable snapshots and moves it between
// disk, import package and saver. Readers take the published snapshot and keep it however long
// they like. Writers open an Edit, which holds the configuration lock, change a private root, and
// have it published when the outermost Edit ends. A whole document from a file or a peer goes
// through installDocument instead, which drops the pending root. The change counter lives both in
// the document under "sync" and in an atomic high-water mark, and the saving code reconciles the
// two. A widget process follows the same paths in memory but writes no file.
constexpr std::int64_t kWidgetApplicationClass = 4;
constexpr unsigned kConfigurationFileMode = 0600;  // the document holds device credentials

bool isWidgetProcess() { return TovrinApplication::shared().appClass() == kWidgetApplicationClass; }

// The host is looked up at each call, not bound once, so the import reaches whichever sync host is
// current at that moment.
bool activateWithSync(const Bytes& package) { return ConfigurationSyncHost::current().activateConfigurationData(package); }

// Guards importActivation, which a test may replace while an import is starting.
std::mutex importActivationMutex;
TovrinConfiguration::ImportActivation importActivation = activateWithSync;

// A keychain error, an item that is not data and empty data all end as nullopt, so
// importConfigurationFile treats each of them as "no key" and leaves the package where it is.
std::optional<std::string> configurationImportKey() {
    const Dictionary query = Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                               {Keychain::attrService, TovrinConfiguration::configurationImportKeyService},
                                               {Keychain::returnData, true}});
    Value found;
    if (Keychain::shared().copyMatching(query, &found) != errSecSuccess) return std::nullopt;
    const std::shared_ptr<const Bytes> data = found.asData();
    if (!data || data->empty()) return std::nullopt;
    return stringFromBytes(*data);
}

// A missing counter, or a value with no unsigned reading, counts as 0, so it loses every std::max
// against a real counter.
std::uint64_t unsignedCounter(const Value& value) { return value.asUnsigned().value_or(0); }

// A one-time time trigger whose moment has come.
bool isExpiredTrigger(const Value& trigger, const Date& now) {
    // All conditions must hold: a "time" trigger, marked "once", with a date not later than now. A
    // repeating trigger or one without a date is therefore kept. The bound is inclusive: a trigger
    // set for 08:00 is expired when the check runs at exactly 08:00.
    const std::optional<Dictionary> record = trigger.asDictionary();
    if (!record || record->stringForKey("type") != "time" || !record->boolForKey("once").value_or(false)) return false;
    const std::optional<Date> date = record->dateForKey("date");
    return date && *date <= now;
}

}  // namespace

// --- Shared and detached instances --------------------------------------------------------------

TovrinConfiguration& TovrinConfiguration::shared() {
    // The language runs this initializer once even when several threads arrive together, so the
    // observer is registered a single time. It captures the raw pointer, which is valid only
    // because the instance is never deleted. Detached instances do not pass through here and do
    // not listen for connection changes.
    static TovrinConfiguration* const configuration = [] {
        auto* created = new TovrinConfiguration();  // lives for the whole process, so never removed
        NotificationCenter::defaultCenter().addObserverForName(
            "syncConnectionStatusDidChange", nullptr, nullptr, [created](const Notification&) { created->syncConnectionStatusChanged(); });
        return created;
    }();
    return *configuration;
}

// The saver gets callbacks instead of a document: it fetches tovrinData() when it calls the first,
// so what it writes is the snapshot published by then. Both callbacks capture this, so the saver
// must not outlive the configuration.
TovrinConfiguration::TovrinConfiguration()
    : state_(std::make_unique<State>()),
      saver_(std::make_unique<TovrinConfigurationSaver>([this] { return tovrinData(); },
                                                        [this](const Dictionary& document, std::string* problem) {
                                                            return writeDocument(document, problem);
                                                        })) {}

// Defined here, where State and the saver are complete types, as the deletion in unique_ptr
// requires.
TovrinConfiguration::~TovrinConfiguration() = default;

// Serializing and reading back yields containers shared with nobody, and refuses a document
// holding values a property list cannot carry. On either failure the current document stays as it
// was. Only the document is installed: no triggers are loaded and no agents updated, unlike
// updateTovrinData.
bool TovrinConfiguration::applyExternalTovrinData(const Dictionary& data) {
    Error error;
    std::optional<Bytes> bytes;
    bytes = PropertyListSerialization::dataWithPropertyList(data, PropertyListFormat::Binary, &error);
    if (!bytes) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault,
                         "tovrinConfigurationWithTovrinData: Failed to serialize tovrinData to plist format: %@", error);
        return false;
    }
    const Value copy =
        PropertyListSerialization::propertyListWithData(*bytes, PropertyListMutability::MutableContainersAndLeaves, nullptr, &error);
    if (!copy.isDictionary()) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault,
                         "tovrinConfigurationWithTovrinData: Failed to deserialize tovrinData from plist format: %@", error);
        return false;
    }
    setCurrentTovrinData(copy);
    return true;
}

// Works from one published snapshot, so edits still open on the shared instance are not in the
// copy. Null when the document does not survive the property list round trip.
std::unique_ptr<TovrinConfiguration> TovrinConfiguration::copySharedTovrinConfiguration() {
    return tovrinConfigurationWithTovrinData(shared().tovrinData());
}

std::unique_ptr<TovrinConfiguration> TovrinConfiguration::tovrinConfigurationWithTovrinData(const Dictionary& data) {
    auto configuration = std::make_unique<TovrinConfiguration>();
    if (!configuration->applyExternalTovrinData(data)) return nullptr;
    return configuration;
}

// Null for empty bytes, bytes that do not parse, and a property list whose top level is not a
// dictionary, which includes the old array form.
std::unique_ptr<TovrinConfiguration> TovrinConfiguration::tovrinConfigurationWithTovrinNSData(const Bytes& data) {
    if (data.empty()) return nullptr;
    const std::optional<Dictionary> document = PropertyListSerialization::propertyListWithData(data).asDictionary();
    if (!document) return nullptr;
    return tovrinConfigurationWithTovrinData(*document);
}

// --- Snapshots ----------------------------------------------------------------------------------

TovrinConfigurationIndex::TovrinConfigurationIndex(const Array& roomList) {
    const auto indexItems = [](Map<ItemEntry>& map, const Value& room, const char* listKey) {
        const std::optional<Array> items = room.objectForKey(listKey).asArray();
        if (!items) return;
        for (std::size_t index = 0; index < items->count(); ++index) {
            const Value item = items->objectAtIndex(index);
            // try_emplace keeps the first entry, so with a duplicate "uuid" the item in the
            // earliest room wins, and within a room the one with the lowest index. Items without a
            // string "uuid" are skipped but still count in the index: if the first of three has
            // none, the others are stored with 1 and 2.
            if (const std::string* uuid = item.objectForKey("uuid").stringPointer()) map.try_emplace(*uuid, ItemEntry{item, index, room});
        }
    };
    for (std::size_t index = 0; index < roomList.count(); ++index) {
        const Value room = roomList.objectAtIndex(index);
        // A room without a "uuid" cannot be looked up itself, yet its activities and devices are
        // still indexed below.
        if (const std::string* uuid = room.objectForKey("uuid").stringPointer()) rooms.try_emplace(*uuid, RoomEntry{room, index});
        indexItems(activities, room, "sources");
        indexItems(devices, room, "devices");
    }
}

// Built on the first lookup, so a snapshot nobody searches costs no index. call_once makes
// simultaneous readers wait for one build, and if the build throws, the next caller tries again.
const TovrinConfigurationIndex& TovrinConfigurationLazyIndex::get() const {
    std::call_once(built_, [this] { index_ = std::make_unique<const TovrinConfigurationIndex>(rooms_); });
    return *index_;
}

// Missing or mistyped "rooms" become an empty array, while "triggers" stays an empty Value unless
// it is an array. The snapshot's rooms can therefore be walked without checks, but its triggers
// must be tested first.
TovrinConfigurationSnapshot::TovrinConfigurationSnapshot(std::optional<Dictionary> installed, const TovrinConfigurationSnapshot* previous)
    : document(std::move(installed)), rooms(Array::make()) {
    if (document) {
        if (const std::optional<Array> list = document->arrayForKey("rooms")) rooms = *list;
        if (const Value list = document->objectForKey("triggers"); list.isArray()) triggers = list;
    }
    // The index follows the rooms array: a change elsewhere (state, counters) keeps it.
    if (previous && previous->lazyIndex->rooms().isIdenticalTo(rooms)) {
        lazyIndex = previous->lazyIndex;
    } else {
        lazyIndex = std::make_shared<const TovrinConfigurationLazyIndex>(rooms);
    }
}

// The mutex covers only the copy of the pointer. The caller's reference keeps that snapshot alive
// and unchanged after a later publish.
std::shared_ptr<const TovrinConfigurationSnapshot> TovrinConfiguration::State::snapshot() const {
    std::lock_guard guard(publishedMutex_);
    return published_;
}

// Callers hold the configuration lock; without it two publishers could start from the same
// predecessor and one would overwrite the other.
void TovrinConfiguration::State::publish(std::optional<Dictionary> document) {
    // Frozen before anyone else can see it, because readers use the containers without a lock.
    if (document) Value(*document).freeze();
    // Besides offering its index for reuse, this reference keeps the replaced snapshot alive until
    // after the guard below is released, so a large document is not torn down while readers wait
    // for the mutex.
    const std::shared_ptr<const TovrinConfigurationSnapshot> previous = snapshot();
    auto next = std::make_shared<const TovrinConfigurationSnapshot>(std::move(document), previous.get());
    std::lock_guard guard(publishedMutex_);
    published_ = std::move(next);
}

// --- The document -------------------------------------------------------------------------------

Dictionary TovrinConfiguration::tovrinData() const { return state_->snapshot()->document.value_or(Dictionary::make()); }

// Each accessor takes the snapshot anew, so two calls in a row may see different documents. Use
// one snapshot, or hold the configuration lock, when rooms and triggers must match.
Array TovrinConfiguration::roomsArray() const { return state_->snapshot()->rooms; }

Value TovrinConfiguration::triggersArray() const { return state_->snapshot()->triggers; }

std::uint64_t TovrinConfiguration::syncHighwater() const { return state_->syncHighwater.load(); }

Array TovrinConfiguration::validatedItemGranules() const {
    ScopedConfigurationLock lock("validatedItemGranules");
    return state_->validatedItemGranules;
}

void TovrinConfiguration::setValidatedItemGranules(Array granules) {
    ScopedConfigurationLock lock("setValidatedItemGranules");
    state_->validatedItemGranules = std::move(granules);
}

TovrinConfigurationDelegate* TovrinConfiguration::delegate() const { return state_->delegate.load(); }

void TovrinConfiguration::setDelegate(TovrinConfigurationDelegate* delegate) { state_->delegate.store(delegate); }

// The first call after a publish copies the current document; later calls return the same root
// until didUpdateTovrinData takes it. Changes stay invisible to tovrinData() and roomsArray()
// until then.
MutableDictionary TovrinConfiguration::editableTovrinData() {
    ScopedConfigurationLock lock("editableTovrinData");
    if (!state_->editRoot) state_->editRoot = tovrinData().mutableCopy();
    return *state_->editRoot;
}

// Does nothing inside an open Edit or when no root was asked for, so an Edit that only reads
// publishes nothing. The root is let go before publishing because publish freezes it; the next
// edit must start from a fresh copy.
void TovrinConfiguration::didUpdateTovrinData() {
    ScopedConfigurationLock lock("didUpdateTovrinData");
    if (editDepth_ > 0 || !state_->editRoot) return;
    Dictionary root = *state_->editRoot;
    state_->editRoot.reset();
    state_->publish(root);
}

// The host is kept as a reference so that the destructor unlocks the same one that was locked,
// even if current() has changed in between. Edits may nest on one thread, and code inside them
// takes the lock again, so the lock has to be recursive.
TovrinConfiguration::Edit::Edit(TovrinConfiguration& configuration, std::string_view operation)
    : configuration_(configuration), granules_(ConfigurationGranules::current()) {
    granules_.configLock(operation);
    ++configuration_.editDepth_;
}

// The order matters. The depth drops first, because didUpdateTovrinData returns while it is above
// 0; publishing comes before the unlock, so that the next holder starts from this result. With two
// nested edits the inner one goes from 2 to 1 and publishes nothing, and the outer one goes from 1
// to 0 and publishes the changes of both.
TovrinConfiguration::Edit::~Edit() {
    --configuration_.editDepth_;
    configuration_.didUpdateTovrinData();
    granules_.configUnlock();
}

// Without a document, readers get the empty state and the high-water mark returns to 0. The
// containers passed in are frozen by publish, so the caller must hand over a copy of its own.
void TovrinConfiguration::installDocument(std::optional<Dictionary> frozen, bool restartCounter) {
    ScopedConfigurationLock lock("setCurrentTovrinData:");
    State& state = *state_;
    // An install replaces whatever an open edit held.
    state.editRoot.reset();
    if (!frozen) {
        state.publish(std::nullopt);
        state.syncHighwater.store(0);
        return;
    }
    // Read before the document is moved away on the next line.
    const std::uint64_t stored = unsignedCounter(frozen->objectForKey("sync"));
    state.publish(std::move(frozen));
    // With a mark of 50 and an incoming "sync" of 47, a normal install keeps 50 and a restart sets
    // 47. In the normal case the published document still says 47 until a save raises it.
    state.syncHighwater.store(restartCounter ? stored : std::max(state.syncHighwater.load(), stored));
}

// An array is replaced by an empty document, a dictionary is installed, an empty value removes the
// document, and any other type is logged and leaves the current one in place.
void TovrinConfiguration::setCurrentTovrinData(const Value& data) {
    if (data.isArray()) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "updateTovrinData: warning: Ignoring Tovrin v1 configuration");
        installDocument(Dictionary::make());
    } else if (data.isDictionary()) {
        // The caller keeps its own containers: what readers share must be a copy no one else holds.
        installDocument(data.deepCopy().asDictionary());
    } else if (data) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "updateTovrinData: ignoring a configuration of type %@", data.typeName());
    } else {
        installDocument(std::nullopt);
    }
}

void TovrinConfiguration::updateTovrinData(const Value& data) { updateTovrinData(data, false); }

// restartCounter matters only for a dictionary; other values take the ordinary path. Installing
// comes first, then loadTriggers, then documentInstalled, so that expired one-time triggers are
// already gone when the triggers are armed.
void TovrinConfiguration::updateTovrinData(const Value& data, bool restartCounter) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "updateTovrinData");
    if (restartCounter && data.isDictionary()) {
        installDocument(data.deepCopy().asDictionary(), true);
    } else {
        setCurrentTovrinData(data);
    }
    if (!isWidgetProcess()) loadTriggers();
    TovrinApplication& application = TovrinApplication::shared();
    if (data && application.tovrinWebBackend()) {
        ConfigurationRemoteAccess::current().updateCurrentRemoteAccessAgent(application.deviceNameCleanType(3),
                                                                            TovrinNetwork::getIPAddress());
    }
    // No granule tells of a whole document: the triggers are armed again from it.
    if (!isWidgetProcess()) ConfigurationActivities::current().documentInstalled();
}

void TovrinConfiguration::loadTriggers() {
    std::size_t left = 0;
    {
        Edit edit(*this, "loadTriggers");
        const std::optional<Array> triggers = triggersArray().asArray();
        if (triggers) {
            const Date now = Date::now();
            std::vector<Value> kept;
            std::copy_if(triggers->begin(), triggers->end(), std::back_inserter(kept),
                         [&now](const Value& trigger) { return !isExpiredTrigger(trigger, now); });
            // With nothing expired the root is not requested here, so this edit causes no publish
            // of its own and the current snapshot stays.
            left = kept.size();
            // Stored without a granule, as the shortened list always was: the next save writes it.
            if (left != triggers->count()) edit.root().setObject(Array::make(std::move(kept)), "triggers");
        }
    }
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "loadTriggers: %d", left);
}

// Granules that were held back wait until a connection exists. They are taken and cleared in one
// step under the lock, so two notifications cannot send the same batch, and they are sent after
// the lock is released so that other threads need not wait for the sync.
void TovrinConfiguration::syncConnectionStatusChanged() {
    if (!ConfigurationRemoteAccess::current().haveSyncConnection()) return;
    Array granules = Array::make();
    {
        ScopedConfigurationLock lock("syncConnectionStatusChanged:");
        granules = state_->validatedItemGranules;
        if (granules.empty()) return;
        state_->validatedItemGranules = Array::make();
    }
    ConfigurationGranules::current().syncValidatedGranules(granules);
}

// --- Loading ------------------------------------------------------------------------------------

void TovrinConfiguration::setImportActivationForTesting(ImportActivation activation) {
    std::lock_guard guard(importActivationMutex);
    importActivation = activation ? std::move(activation) : ImportActivation(activateWithSync);
}

// True means the package has been activated and loadRoomsSaveAndBroadcast must not load the
// ordinary file as well. Every false return leaves the package untouched on disk, so a later start
// can try again, and lets the load continue with the home on file.
bool TovrinConfiguration::importConfigurationFile() {
    const std::string path = TovrinApplication::shared().settingsDirectory() + "/" + importFileName;
    std::optional<Bytes> package = AtomicFile::read(path);
    if (!package || package->empty()) return false;

    const std::optional<std::string> key = configurationImportKey();
    if (!key) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "loadRooms: no configuration import key; \"%@\" left in place", path);
        return false;
    }
    // Decrypts in place: from here on the package holds the plain bytes that are passed to the
    // activation.
    if (!decryptWithKey(*package, *key)) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "loadRooms: cannot decipher \"%@\"; left in place", path);
        return false;
    }
    // Copied under the mutex and called outside it, so a slow activation does not block
    // setImportActivationForTesting.
    ImportActivation activate;
    {
        std::lock_guard guard(importActivationMutex);
        activate = importActivation;
    }
    if (!activate(*package)) {
        // The home on file stays the home: loading it beats starting empty.
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextDefault, "loadRooms: import of \"%@\" failed; left in place, loading %@",
                         path, fileName);
        return false;
    }
    // Consumed: the next start must not import it again over later changes.
    if (const auto kept = AtomicFile::keepAside(path, "imported")) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "loadRooms: imported \"%@\", kept as \"%@\"", path, *kept);
    } else if (unlink(path.c_str()) != 0) {
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextDefault, "loadRooms: imported \"%@\" but could not move or remove it: %s",
                         path, std::strerror(errno));
    }
    return true;
}

// The result says whether something was found, not whether a home was loaded: a missing or empty
// file gives false, but an unreadable or malformed one gives true after being set aside.
bool TovrinConfiguration::loadRoomsSaveAndBroadcast(bool save) {
    if (importConfigurationFile()) return true;

    const std::string path = configurationFilePath();
    Error error;
    const std::optional<Bytes> bytes = AtomicFile::read(path, &error);
    // Only a missing file counts as a first run. Any other read error leaves the document empty
    // and ends at the dictionary check below, where the file is set aside with the error as the
    // reason.
    if (!bytes && error.code == ENOENT) return false;  // first run
    // Never let the empty home that follows overwrite what may still be rescued, and say so: the
    // user's home is gone until someone restores it.
    const auto keepAside = [&path](const std::string& why) {
        const std::optional<std::string> kept = AtomicFile::keepAside(path, "corrupt");
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextDefault, "loadRooms: cannot load \"%@\" (%@); kept as \"%@\", starting without it",
                         path, why, kept.value_or("(not moved)"));
    };
    if (bytes && bytes->empty()) {
        // What a power cut during a write leaves: still no home to load, as on a first run.
        keepAside("the file is empty");
        return false;
    }

    Value document;
    if (bytes) {
        document = PropertyListSerialization::propertyListWithData(*bytes, PropertyListMutability::MutableContainersAndLeaves,
                                                                   nullptr, &error);
    }
    if (document.isArray()) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "loadRooms: warning: Ignoring Tovrin v1 configuration");
        document = MutableDictionary::make();
    }
    if (!document.isDictionary()) {
        keepAside(bytes && document ? "not a configuration" : error.description);
        return true;
    }

    if (!isWidgetProcess()) DeviceSecrets::reportMissingStore(document);
    updateTovrinData(document);
    if (!isWidgetProcess()) {
        const std::int64_t repairs = validateRoomsData();
        // A paired handset leaves saving a migrated document to its hub.
        const bool savesOwnDocument = TovrinApplication::shared().tovrinWebBackend() || ConfigurationGranules::current().pairState() == 0;
        // The repair count includes secrets moved out of the document, so a file that still held
        // some is rewritten without them even if nothing else changed.
        if (save && repairs > 0 && savesOwnDocument) saveRoomsAndIncrement(true, false);
    }
    return true;
}

std::int64_t TovrinConfiguration::validateRoomsData() {
    // Before the pass, so that nothing it hands on carries a secret; after it too, for the tokens
    // it moves from old device records into the state and the passwords of devices it has just
    // given a "uuid".
    const std::int64_t moved = moveDeviceSecretsToStore();
    const std::int64_t repairs = validateRoomsDataInternal();
    // The second move runs only when the pass changed something, since otherwise it would find
    // what the first one left. With 2 secrets moved, 3 repairs and 1 more secret the result is 6;
    // 0 means the document needs no save on this account.
    return moved + repairs + (repairs > 0 ? moveDeviceSecretsToStore() : 0);
}

std::int64_t TovrinConfiguration::moveDeviceSecretsToStore() {
    // Checked before the edit, because asking for the root without a document would create an
    // empty one and publish it, turning "no home" into "an empty home".
    if (!state_->snapshot()->document) return 0;
    Edit edit(*this, "moveDeviceSecretsToStore");
    MutableDictionary document = edit.root();
    return DeviceSecrets::moveSecretsToStore(document);
}

// A changed configuration file is reloaded into the shared instance, whichever instance received
// the call. A change to the user codes reloads only the code sets, and other names are ignored.
void TovrinConfiguration::fileUpdated(std::string_view name) {
    if (name == fileName) {
        shared().loadRoomsSaveAndBroadcast(true);
        TovrinApplication::shared().updatedRooms();
    } else if (name == "TovrinCodes.plist") {
        ConfigurationCodeSets::current().reloadUserCodes();
    }
}

// Needs both the file on disk and a loaded document with a "version", a counter of at least 10 and
// a room with a device. A home at counter 9 is not yet configured.
bool TovrinConfiguration::isConfigured() {
    struct stat info {};
    if (stat(configurationFilePath().c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
    // One snapshot serves the document and the rooms, so both tests look at the same state.
    const std::shared_ptr<const TovrinConfigurationSnapshot> snapshot = state_->snapshot();
    if (!snapshot->document) return false;
    const Dictionary& document = *snapshot->document;
    if (!document.containsKey("version") || unsignedCounter(document.objectForKey("sync")) <= 9) return false;
    return std::any_of(snapshot->rooms.begin(), snapshot->rooms.end(),
                       [](const Value& room) { return room.objectForKey("devices").count() > 0; });
}

bool TovrinConfiguration::isSoftAgent() const { return UserDefaults::standardUserDefaults().boolForKey("softagent"); }

// --- Saving -------------------------------------------------------------------------------------

std::string TovrinConfiguration::configurationFilePath() {
    return TovrinApplication::shared().settingsDirectory() + "/" + fileName;
}

// Brings the document's counter and the high-water mark to one value: with a mark of 41 and a
// stored 40, a save with increment gives 42 in both, one without gives 41. If no document is
// installed, this creates one holding just the counter and an empty room list.
void TovrinConfiguration::saveRoomsInternal(bool increment) {
    Edit edit(*this, "saveRoomsInternal:");
    MutableDictionary document = edit.root();
    const std::uint64_t high = state_->syncHighwater.load();
    const Value stored = document.objectForKey("sync");
    const std::uint64_t counter = std::max(high, stored ? unsignedCounter(stored) : high) + (increment ? 1 : 0);
    state_->syncHighwater.store(counter);
    document.setObject(Value(counter), "sync");
    // Rooms of another kind are kept as they were read; only a document without rooms gains a list.
    if (!document.objectForKey("rooms")) document.setObject(MutableArray::make(), "rooms");
}

// The document is a parameter by value, so raising its counter affects only what is written and
// not the published snapshot. Exceptions become a false result with a reason, so the saver gets
// one kind of failure to handle.
bool TovrinConfiguration::writeDocument(Dictionary document, std::string* problem) {
    // The writer logs the reason, once for a run of failures.
    const auto fail = [problem](const std::string& reason) {
        if (problem) *problem = reason;
        return false;
    };
    try {
        // A document installed with a lower counter is written with the high-water mark.
        const std::uint64_t high = state_->syncHighwater.load();
        if (unsignedCounter(document.objectForKey("sync")) < high) {
            MutableDictionary raised = document.mutableCopy();
            raised.setObject(Value(high), "sync");
            document = raised;
        }
        Error error;
        const std::optional<Bytes> bytes = PropertyListSerialization::dataWithPropertyList(document, PropertyListFormat::Binary, &error);
        if (!bytes) return fail(stringWithFormat("property list serialization failed with error %@", error));
        if (!AtomicFile::write(configurationFilePath(), *bytes, kConfigurationFileMode, &error)) {
            return fail(stringWithFormat("write failed with error %@", error));
        }
        return true;
    } catch (const std::exception& exception) {
        return fail(stringWithFormat("caught exception: %@", exception));
    }
}

// The edit in saveRoomsInternal has ended before the saver is asked, so the new counter is
// published and gets written. Do not call this inside another Edit: the inner one would publish
// nothing and the saver could write the previous snapshot. False means the change is in memory but
// not confirmed on disk.
bool TovrinConfiguration::saveRoomsAndIncrement(bool increment, bool broadcast, std::string* problem) {
    (void)broadcast;  // saving announces nothing; the granule layer does
    saveRoomsInternal(increment);
    if (isWidgetProcess()) return true;
    const bool durable = saver_->saveAndWait(problem);
    ConfigurationCodeSets::current().updateMissingCodeSets();
    return durable;
}

// Saves without touching the counter. In a widget process it reports success, as there is nothing
// to write.
bool TovrinConfiguration::saveConfig(std::string* problem) { return isWidgetProcess() || saver_->saveAndWait(problem); }

// In a widget process whenDurable runs before this call returns, on the caller's thread, so the
// caller must be ready for it by then.
void TovrinConfiguration::saveConfigLater(std::function<void()> whenDurable, std::function<void(const std::string& problem)> whenFailed) {
    if (isWidgetProcess()) {
        if (whenDurable) whenDurable();  // nothing is ever written here: nothing to wait for
        return;
    }
    saver_->saveLater(std::move(whenDurable), std::move(whenFailed));
}

void TovrinConfiguration::waitForSaves() { saver_->waitForSaves(); }

bool TovrinConfiguration::finishSaves() { return isWidgetProcess() || saver_->finishSaves(); }

std::uint64_t TovrinConfiguration::fileWrites() const { return saver_->writes(); }

void TovrinConfiguration::saveConfigSyncId(const Value& syncId) {
    if (applyConfigSyncId(syncId)) saveConfig();
}

// False means nothing was changed and there is nothing to save. A value that is not a number is
// refused, even text made of digits.
bool TovrinConfiguration::applyConfigSyncId(const Value& syncId) {
    if (!syncId) return false;
    const std::optional<std::uint64_t> received = syncId.isNumber() ? syncId.asUnsigned() : std::nullopt;
    if (!received) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "saveConfigSyncId: ignoring invalid change counter %@", syncId);
        return false;
    }
    // Opened before the mark is read, so that no other edit can raise the counter between the
    // comparison and the store below.
    Edit edit(*this, "saveConfigSyncId:");
    std::uint64_t counter = *received;
    const std::uint64_t high = state_->syncHighwater.load();
    if (counter < high) {
        // The counter never falls within a run: peers compare it to find the newer copy.
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "saveConfigSyncId: keeping change counter %llu above received %llu", high,
                         counter);
        counter = high;
    }
    // With a mark of 15, a received 12 is stored as 15 and a received 20 as 20, in the document
    // and the mark alike.
    edit.root().setObject(Value(counter), "sync");
    state_->syncHighwater.store(counter);
    return true;
}

// --- Levels -------------------------------------------------------------------------------------

const std::vector<std::string>& TovrinConfiguration::stateKeys() {
    static const std::vector<std::string> keys = {"activityToggleState", "lastActivities", "deviceFeedbacks",
                                                  "powerToggleState", "state"};
    return keys;
}

// The keys are removed from a copy, so the published document keeps them. Without state and
// counter, two homes that differ only in those give the same result.
Dictionary TovrinConfiguration::tovrinDataWithoutStateJSONEncoded(bool jsonEncoded) {
    MutableDictionary copy = shared().tovrinData().mutableCopy();
    copy.removeObjectsForKeys(stateKeys());
    copy.removeObjectForKey("sync");
    if (!jsonEncoded) return copy;
    return *copyWithDeepCopiedValuesJSONEncoded(copy).asDictionary();
}

// Collects only the state keys that are present, and gives nullopt, not an empty dictionary, when
// there are none.
std::optional<Dictionary> TovrinConfiguration::tovrinStateDataJSONEncoded(bool jsonEncoded) {
    const Dictionary document = shared().tovrinData();
    MutableDictionary state = MutableDictionary::make();
    for (const std::string& key : stateKeys()) {
        if (Value value = document.objectForKey(key)) state.setObject(value, key);
    }
    if (state.empty()) return std::nullopt;
    if (!jsonEncoded) return state;
    return copyWithDeepCopiedValuesJSONEncoded(state).asDictionary();
}

namespace {

Value settingsPropertyList(const char* name, bool jsonEncoded) {
    const Value list = TovrinConfiguration::propertyListForPathAndFile(TovrinApplication::shared().settingsDirectory() + "/" + name);
    // An empty result is returned as it is; only a list that was actually read goes through the
    // JSON encoding.
    return jsonEncoded && list ? copyWithDeepCopiedValuesJSONEncoded(list) : list;
}

}  // namespace

Value TovrinConfiguration::tovrinChannelsDataJSONEncoded(bool jsonEncoded) {
    return settingsPropertyList("TovrinChannels.plist", jsonEncoded);
}

Value TovrinConfiguration::tovrinCodesDataJSONEncoded(bool jsonEncoded) {
    return settingsPropertyList("TovrinCodes.plist", jsonEncoded);
}
