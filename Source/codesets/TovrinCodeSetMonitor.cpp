/*
 * Answers code lookups for devices and keeps the code sets behind them fresh. A lookup returns at
 * once and then hands the device to one of two helper checkers on the main thread, which one
 * depending on a hit or a miss. Separately, ping() compares the stored index version with the
 * built-in one and may fill a validation queue, which a repeating timer works through one code set
 * at a time. Database reports take entries off that queue or move them to an error queue for
 * another try. Progress flags live in the user defaults, so an interrupted validation can be taken
 * up again by a later ping.
 */
#include "codesets/TovrinCodeSetMonitor.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "codesets/AlternateDevices.h"
#include "codesets/BackingStore.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/UserDefaults.h"

namespace {

// Shared by the whole process, not held per monitor: once one monitor has pinged, a second one
// created later does not delay its first ping.
std::atomic<bool> firstPingDone{false};
// Keeps the "no updates needed" line to one per process, however often ping() runs.
std::atomic<bool> noUpdateLogged{false};

// A missing identifier and an empty one both come back as "", so callers need a single test for
// "has no code set".
std::string codeSetUUIDOf(const Dictionary& device) { return device.stringForKey("codesetuuid").value_or(""); }

bool isHomeKitDevice(const Dictionary& device) { return device.stringForKey("method") == "hk"; }

// The device's alternate records, then the device itself.
std::vector<Dictionary> deviceWithAlternates(const Dictionary& device) {
    // The order matters to the validation queue: alternates come first, so when an alternate and
    // the device share an identifier, it is the alternate's record that gets queued.
    std::vector<Dictionary> all;
    if (const std::optional<Array> alternates = alternateDevicesForDevice(device)) {
        for (const Value& alternate : *alternates)
            if (std::optional<Dictionary> record = alternate.asDictionary()) all.push_back(std::move(*record));
    }
    all.push_back(device);
    return all;
}

// The format needs exactly four placeholders, filled in the order brand, cat, type, method.
void logDevices(CheckedFormat<Value, Value, Value, Value> format, const Array& devices) {
    for (const Value& device : devices)
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, format, device.objectForKey("brand"), device.objectForKey("cat"),
                         device.objectForKey("type"), device.objectForKey("method"));
}

// Off is stored by removing the key, not by writing false, so a cleared flag leaves nothing behind
// in the defaults. The synchronize() call follows each change because these flags are meant to be
// read after a restart.
void writeFlag(std::string_view key, bool on) {
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    if (on) defaults.setBool(true, key);
    else defaults.removeObjectForKey(key);
    defaults.synchronize();
}

}  // namespace

// self_ is a shared pointer to the bare this pointer and serves as a life token: timers and posted
// blocks keep a weak pointer to it and do nothing once it is gone. It does not own the monitor.
TovrinCodeSetMonitor::TovrinCodeSetMonitor(BackingStore& backingStore, TovrinCodeSetMonitorDelegate* delegate,
                                           TovrinCodeSetMonitorTiming timing)
    : backingStore_(backingStore), delegate_(delegate), timing_(timing), self_(std::make_shared<TovrinCodeSetMonitor*>(this)) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextCodeSets, "%@ <%@: %p, version: %@>", "starting", "TovrinCodeSetMonitor",
                     static_cast<const void*>(this), Value(indexVersion));
    tovrinCodeSets_ = TovrinCodeSets::initWithBackingStore(&backingStore);
    // Delegate and download settings are set before enableRemote(), so no remote work of this
    // database can begin without a receiver for its reports or with default settings.
    tovrinCodeSets_->setDelegate(this);
    tovrinCodeSets_->setDownloaderSettings(timing_.downloads);
    tovrinCodeSets_->enableRemote();
    tovrinCodeSetChecker_ = std::make_unique<TovrinCodeSetChecker>(backingStore, timing_.downloads);
    tovrinUserCodeSetChecker_ = std::make_unique<TovrinUserCodeSetChecker>(backingStore, true, this, timing_.userCheckerStartupDelay);
}

TovrinCodeSetMonitor::~TovrinCodeSetMonitor() {
    // Dropped first, so that a timer or posted block that runs from here on fails to lock its weak
    // pointer and leaves the monitor alone.
    self_.reset();
    if (firstPingTimer_) firstPingTimer_->invalidate();
    // reset() does not touch the user checker, so its way back to this object is cut here.
    if (tovrinUserCodeSetChecker_) tovrinUserCodeSetChecker_->setDelegate(nullptr);
    reset();
}

// --- Database location --------------------------------------------------------------------------

void TovrinCodeSetMonitor::setupDatabaseLocation() {
    TovrinApplication& application = TovrinApplication::shared();
    const std::string directory = application.applicationDatabaseCachesDirectory();
    // A failure here is logged but does not end the method: the index goes through the backing
    // store, not straight into this directory.
    if (!BackingStore::createCacheDirectory(directory)) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextCodeSets, "setupDatabaseLocation: no database caches directory %@", directory);
    } else {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "setupDatabaseLocation: created database cache directory %@", directory);
    }
    TovrinCodeSetMonitor* monitor = application.codeSetMonitor();
    const std::shared_ptr<TovrinCoreResources> resources = application.resources();
    // Missing resources and a missing file both end as no path, which is reported below at info
    // level. A file that exists but can't be read counts as a real error.
    const std::optional<std::string> path = resources ? resources->pathForResource("TovrinCodeSetsIndex", "plist") : std::nullopt;
    Error error;
    std::optional<Bytes> index = path ? BackingStore::dataWithContentsOfFile(*path, &error) : std::nullopt;
    if (!path) error = Error("TovrinCodeSets", 1, "no index among the application's resources");
    // The tests run left to right: nothing is written without a monitor, and error holds the
    // reason of whichever step failed, reading or writing.
    if (monitor && index && monitor->backingStore().writeData(*index, TovrinCodeSets::indexFileName, &error)) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "setupDatabaseLocation: installed bundle code set index file");
    } else if (!path) {
        // A build that ships no index: the database comes from the object store, nothing is wrong.
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextCodeSets, "setupDatabaseLocation: no internal database index file: %@",
                         error.localizedDescription());
    } else {
        // Replaces whatever reading left in error, since without a monitor there was no store to
        // write to in the first place.
        if (!monitor) error = Error("TovrinCodeSets", 2, "no code-set support");
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextCodeSets, "setupDatabaseLocation: error: could not copy internal database index file: %@",
                         error.localizedDescription());
    }
    // Frees the index bytes, which are no longer needed after the write.
    index.reset();
    // Runs on each path through the method, also after a failed install. The result is ignored, as
    // the file is often not there.
    unlink((directory + "/" + TovrinCodeSets::indexFileName).c_str());
}

void TovrinCodeSetMonitor::resetDatabaseLocation() {
    const std::string directory = TovrinApplication::shared().applicationDatabaseCachesDirectory();
    std::error_code error;
    // symlink_status does not follow links, so a dangling link at this path counts as existing and
    // is removed too; remove_all then deletes the link itself, not its target. The error-code
    // forms are used so that a file system failure is logged instead of thrown.
    if (std::filesystem::exists(std::filesystem::symlink_status(directory, error))) {
        std::filesystem::remove_all(directory, error);
        if (error)
            TovrinLogFailure(TovrinLogLevelError, TovrinLogContextCodeSets, "resetDatabaseLocation: error: could not remove code set cache directory %@",
                             error.message());
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "resetDatabaseLocation: removed database cache directory %@", directory);
    // The directory has to exist again before the database is used, so setup follows even when
    // there was nothing to remove.
    setupDatabaseLocation();
}

// Makes the next ping() count as the first of the process again, with its delay and its one log
// line.
void TovrinCodeSetMonitor::resetProcessFlags() {
    firstPingDone.store(false);
    noUpdateLogged.store(false);
}

// --- Lookups ------------------------------------------------------------------------------------

std::shared_ptr<TovrinCodeSet> TovrinCodeSetMonitor::lookupCodeSetWithDevice(const Dictionary& device) {
    // The database is null after reset(); the lookup then finds nothing and starts no checks.
    if (!tovrinCodeSets_) return nullptr;
    std::shared_ptr<TovrinCodeSet> codeSet = tovrinCodeSets_->lookupCodeSetWithDevice(device);
    // The result is already fixed here. The checks can start a download or an index load, whose
    // outcome benefits a later lookup, not this one.
    checkAfterLookup(device, codeSet != nullptr);
    return codeSet;
}

TovrinCodeSet::CommandCodes TovrinCodeSetMonitor::commandCodesWithDevice(const Dictionary& device, std::string_view name, bool& found) {
    // The found flag tells a miss from a command without codes, and it also decides which checker
    // gets the device.
    TovrinCodeSet::CommandCodes codes = commandCodesWithDeviceUnchecked(device, name, found);
    if (tovrinCodeSets_) checkAfterLookup(device, found);
    return codes;
}

TovrinCodeSet::CommandCodes TovrinCodeSetMonitor::commandCodesWithDeviceUnchecked(const Dictionary& device, std::string_view name,
                                                                                  bool& found) {
    // Cleared before the early return, so that a caller reads false and not its old value when
    // there is no database.
    found = false;
    if (!tovrinCodeSets_) return {};
    return tovrinCodeSets_->commandCodesWithDevice(device, name, found);
}

void TovrinCodeSetMonitor::checkAfterLookup(const Dictionary& device, bool found) {
    if (RunLoop::main().isCurrent()) {
        runLookupChecks(device, found);
    } else {
        // The checkers and their queues belong to the main thread.
        const std::weak_ptr<TovrinCodeSetMonitor*> weakSelf = self_;
        // Device and result are copied into the block because the caller's references may be gone
        // by the time the main loop runs it. If the monitor has been destroyed by then, the check
        // is dropped.
        RunLoop::main().perform([weakSelf, device, found] {
            if (const std::shared_ptr<TovrinCodeSetMonitor*> self = weakSelf.lock()) (*self)->runLookupChecks(device, found);
        });
    }
}

// A hit means the code set is known but its codes may still have to be downloaded, for the device
// and for its alternates. A miss means the device may lack an identifier, which the user checker
// tries to find in the index.
void TovrinCodeSetMonitor::runLookupChecks(const Dictionary& device, bool found) {
    if (found) {
        checkCodeSetForDevice(device);
        checkAlternateCodeSetsForDevice(device);
    } else {
        checkUserCodeSetForDevice(device);
    }
}

// Starts no checks. Validation uses it so that merely sorting or fetching queue members does not
// set off further downloads.
std::shared_ptr<TovrinCodeSet> TovrinCodeSetMonitor::lookupCodeSetSimpleWithDevice(const Dictionary& device) {
    return tovrinCodeSets_ ? tovrinCodeSets_->lookupCodeSetWithDevice(device) : nullptr;
}

void TovrinCodeSetMonitor::checkCodeSetForDevice(const Dictionary& device) {
    if (tovrinCodeSetChecker_) tovrinCodeSetChecker_->checkCodeSetForDevice(device);
}

void TovrinCodeSetMonitor::checkAlternateCodeSetsForDevice(const Dictionary& device) {
    std::optional<Array> alternates;
    // The cache of alternates is used on the main thread alone and has no lock, so other threads
    // work the answer out anew each time.
    if (!RunLoop::main().isCurrent()) {
        alternates = alternateDevicesForDevice(device);
    } else if (const std::optional<Array>* known = alternatesByRecord_.find(device)) {
        alternates = *known;
    } else {
        alternates = alternateDevicesForDevice(device);
        // An empty result is remembered as well. find() returns a pointer to an optional: a null
        // pointer means "not asked yet", an empty optional means "asked, has no alternates".
        alternatesByRecord_.remember(device, alternates);
    }
    if (!alternates) return;
    for (const Value& alternate : *alternates)
        if (const std::optional<Dictionary> record = alternate.asDictionary()) checkCodeSetForDevice(*record);
}

void TovrinCodeSetMonitor::checkUserCodeSetForDevice(const Dictionary& device) {
    // HomeKit devices are left out here and in the validation queue: they get no code set
    // identifier from the index.
    if (isHomeKitDevice(device) || !tovrinUserCodeSetChecker_) return;
    // The index is searched by these four fields, so a record lacking one can't be matched. Brand,
    // cat and method must be non-empty strings; type need only be present, so a number passes too.
    if (isNonEmptyString(device.objectForKey("brand")) && isNonEmptyString(device.objectForKey("cat")) &&
        !device.objectForKey("type").isNil() && isNonEmptyString(device.objectForKey("method")))
        tovrinUserCodeSetChecker_->checkUserCodeSetsForDevices(Array::make({Value(device)}));
}

void TovrinCodeSetMonitor::updateMissingCodeSets() {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: update missing code sets");
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    // The current room goes first so that its devices are looked up before the others. The
    // comparison below keeps it from being visited a second time as part of the full list.
    const Value currentRoom = configuration.currentRoom();
    std::vector<Value> rooms;
    if (currentRoom.isDictionary()) rooms.push_back(currentRoom);
    for (const Value& room : configuration.roomsArray())
        if (!room.isEqual(currentRoom)) rooms.push_back(room);
    for (const Value& room : rooms) {
        const std::optional<Array> devices = room.objectForKey("devices").asArray();
        if (!devices) continue;
        for (const Value& device : *devices) {
            const std::optional<Dictionary> record = device.asDictionary();
            if (!record) continue;
            // The plain lookup comes first so that devices whose codes are already cached cause no
            // checks. The full lookup is repeated just for its side effect of handing the device
            // to a checker.
            const std::shared_ptr<TovrinCodeSet> codeSet = lookupCodeSetSimpleWithDevice(*record);
            if (!codeSet || !codeSet->isCached()) lookupCodeSetWithDevice(*record);
        }
    }
}

void TovrinCodeSetMonitor::resetUserCodesSupplements(const Array& supplements) {
    if (tovrinCodeSets_) {
        // Old supplements are removed before the new ones go in, so the new list replaces the old
        // one and is not merged with it.
        tovrinCodeSets_->resetUserCodesSupplements();
        tovrinCodeSets_->addUserCodesSupplements(supplements);
    }
    // New supplements can give a match to devices that had none, so the delegate's list goes
    // through the user checker again. The delegate may answer with no list, and then this step is
    // skipped.
    if (delegate_ && tovrinUserCodeSetChecker_) {
        if (const std::optional<Array> devices = delegate_->tovrinCodeSetMonitorUserCodeSetsNeedValidation(*this))
            tovrinUserCodeSetChecker_->checkUserCodeSetsForDevices(*devices);
    }
    if (tovrinCodeSetChecker_) tovrinCodeSetChecker_->resetUserCodesSupplements(supplements);
}

// --- Settings -----------------------------------------------------------------------------------

std::optional<std::int64_t> TovrinCodeSetMonitor::lastIndexVersion() const {
    // Empty when no version was ever stored, which ping() treats as a first run and not as an
    // outdated index.
    return UserDefaults::standardUserDefaults().objectForKey(lastIndexVersionKey).asInteger();
}

// Passing no version removes the key, which brings back the first-run state.
void TovrinCodeSetMonitor::setLastIndexVersion(std::optional<std::int64_t> version) {
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    if (version) defaults.setInteger(*version, lastIndexVersionKey);
    else defaults.removeObjectForKey(lastIndexVersionKey);
    defaults.synchronize();
}

// The flag outlives the process. If it is still set when ping() runs, the queue, which is held in
// memory alone, is filled again from the delegate.
bool TovrinCodeSetMonitor::isCodeSetValidationRunning() const {
    return UserDefaults::standardUserDefaults().boolForKey(codeSetsValidationKey);
}

void TovrinCodeSetMonitor::setCodeSetValidationRunning(bool running) { writeFlag(codeSetsValidationKey, running); }

bool TovrinCodeSetMonitor::isUserCodeSetValidationRunning() const {
    return UserDefaults::standardUserDefaults().boolForKey(userCodeSetsValidationKey);
}

void TovrinCodeSetMonitor::setUserCodeSetValidationRunning(bool running) { writeFlag(userCodeSetsValidationKey, running); }

// --- Validation ---------------------------------------------------------------------------------

void TovrinCodeSetMonitor::ping() {
    // exchange() comes first in the condition, so the process flag is set even when this monitor
    // does not delay. The timer's own call finds it set and goes on to the real work, so the delay
    // can't repeat.
    if (!firstPingDone.exchange(true) && delayFirstPing_) {
        const std::weak_ptr<TovrinCodeSetMonitor*> weakSelf = self_;
        // A thread without a run loop could never fire the timer, so the main loop stands in.
        RunLoop* loop = RunLoop::current();
        firstPingTimer_ = Timer::scheduledTimer(loop ? *loop : RunLoop::main(), timing_.firstPingDelay, false, [weakSelf](Timer&) {
            if (const std::shared_ptr<TovrinCodeSetMonitor*> self = weakSelf.lock()) (*self)->ping();
        });
        return;
    }
    const std::optional<std::int64_t> stored = lastIndexVersion();
    // Both flags are read before anything else, because queueing rewrites them.
    const bool codeSetsRunning = isCodeSetValidationRunning();
    const bool userCodeSetsRunning = isUserCodeSetValidationRunning();
    // Three cases. Same version: go on only if a validation was left running. No stored version:
    // record the built-in one and skip the check, as there is nothing older to bring up to date.
    // Another version, say 4 stored and 5 built in: start the metadata update and leave the rest
    // to it.
    if (stored == indexVersion) {
        if (!codeSetsRunning && !userCodeSetsRunning) {
            if (!noUpdateLogged.exchange(true))
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: no updates needed (index version: %@)", Value(*stored));
            return;
        }
        if (codeSetsRunning) TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: code set validation running");
        if (userCodeSetsRunning) TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: user code set validation running");
    } else {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: last index version: %@",
                         stored ? Value(*stored) : Value("<never checked>"));
        if (stored) {
            updateMetadataInternal();
            return;
        }
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextCodeSets, "TovrinCodeSets: overriding initial version (skipping code sets check)");
        setLastIndexVersion(indexVersion);
    }
    // One pass is enough when both flags are set: it also picks out the records meant for the user
    // checker.
    if (codeSetsRunning) queueDelegateCodeSetsForValidation();
    else if (userCodeSetsRunning) queueDelegateUserCodeSetsForValidation();
}

void TovrinCodeSetMonitor::queueDelegateCodeSetsForValidation() {
    // Without a delegate an empty list still goes through, so that the flags are brought in line
    // with the queues.
    queueCodeSetsForValidation(delegate_ ? delegate_->tovrinCodeSetMonitorCodeSetsNeedValidating(*this) : Array::make());
}

void TovrinCodeSetMonitor::queueDelegateUserCodeSetsForValidation() {
    std::optional<Array> devices;
    if (delegate_) devices = delegate_->tovrinCodeSetMonitorUserCodeSetsNeedValidation(*this);
    queueCodeSetsForValidation(devices.value_or(Array::make()));
}

void TovrinCodeSetMonitor::queueCodeSetsForValidation(const Array& devices) {
    std::vector<Dictionary> userList;
    for (const Value& value : devices) {
        const std::optional<Dictionary> device = value.asDictionary();
        if (!device) continue;
        // Each record goes one of two ways. One with an identifier whose code set is not of the
        // user type joins the validation queue, even if the lookup did not find that code set. The
        // rest go to the user checker.
        for (const Dictionary& record : deviceWithAlternates(*device)) {
            if (isHomeKitDevice(record)) continue;
            const std::shared_ptr<TovrinCodeSet> codeSet = lookupCodeSetSimpleWithDevice(record);
            const std::string uuid = codeSetUUIDOf(record);
            const bool userCodeSet = codeSet && codeSet->codeSetType() == TovrinCodeSet::CodeSetTypeUser;
            if (!uuid.empty() && !userCodeSet) {
                bool held = false;
                // One record per identifier is enough, as the code set is what gets fetched. With
                // alternates A and B and a device that also has A, the queue gets two entries, A
                // and B.
                for (const Dictionary& member : codeSetValidationQueue_) held = held || codeSetUUIDOf(member) == uuid;
                if (!held) codeSetValidationQueue_.push_back(record);
                continue;
            }
            // Records without the key are not compared here and are each added; the user checker's
            // own queue holds equal records once.
            bool listed = false;
            if (const std::optional<std::string> key = record.stringForKey("codesetuuid")) {
                for (const Dictionary& member : userList) listed = listed || member.stringForKey("codesetuuid") == key;
            }
            if (!listed) userList.push_back(record);
        }
    }
    // The queue may still hold members from an earlier call, so this asks about the whole queue
    // and not just the devices added now.
    if (!codeSetValidationQueue_.empty()) {
        if (validationTimerRunning()) {
            setCodeSetValidationRunning(false);  // the timer keeps draining the set
        } else {
            setCodeSetValidationRunning(true);
            const std::weak_ptr<TovrinCodeSetMonitor*> weakSelf = self_;
            RunLoop* loop = RunLoop::current();
            codeSetValidationTimer_ = Timer::scheduledTimer(loop ? *loop : RunLoop::main(), timing_.validationInterval, true,
                                                            [weakSelf](Timer& timer) {
                                                                const std::shared_ptr<TovrinCodeSetMonitor*> self = weakSelf.lock();
                                                                // A repeating timer would otherwise go on firing
                                                                // with nothing to do after the monitor is gone.
                                                                if (!self) return timer.invalidate();
                                                                (*self)->checkCodeSetValidationQueue();
                                                            });
        }
    } else {
        setCodeSetValidationRunning(false);
    }
    if (!userList.empty() && tovrinUserCodeSetChecker_) {
        // Set before the devices are handed over, because the checker's report clears it. In the
        // other order, a report arriving within the call would leave the flag on.
        setUserCodeSetValidationRunning(true);
        std::vector<Value> values(userList.begin(), userList.end());
        tovrinUserCodeSetChecker_->checkUserCodeSetsForDevices(Array::make(std::move(values)));
    } else {
        setUserCodeSetValidationRunning(false);
    }
}

// The monitor holds this timer weakly, so one that has been freed counts as not running, just like
// one that was invalidated.
bool TovrinCodeSetMonitor::validationTimerRunning() const {
    const std::shared_ptr<Timer> timer = codeSetValidationTimer_.lock();
    return timer && timer->isValid();
}

// One timer tick, at most one fetch. The member stays at the front until a report for its
// identifier removes it, so a tick that comes before the report asks for the same code set again.
void TovrinCodeSetMonitor::checkCodeSetValidationQueue() {
    // Fetching waits while an index update is under way; the timer keeps ticking and tries again
    // at the next interval.
    if (indexUpdatePending_) return;
    if (codeSetValidationQueue_.empty()) {
        // Both queues empty means the work is done: the timer stops and the stored flag goes off,
        // so later pings need not resume anything.
        if (codeSetErrorQueue_.empty()) {
            if (const std::shared_ptr<Timer> timer = codeSetValidationTimer_.lock()) timer->invalidate();
            codeSetValidationTimer_.reset();
            setCodeSetValidationRunning(false);
            return;
        }
        // Failed devices get another try once the main queue is empty. The entry stays in the
        // error queue, as it carries the count of tries.
        codeSetValidationQueue_.push_back(codeSetErrorQueue_.front().device);
    }
    if (!tovrinCodeSets_) return;
    const Dictionary member = codeSetValidationQueue_.front();
    tovrinCodeSets_->fetchTovrinCodeSet(lookupCodeSetSimpleWithDevice(member));
}

// Also called for code sets that were never queued; then no member matches and nothing changes.
void TovrinCodeSetMonitor::validationCompleteForCodeSetUUID(const std::string& uuid) {
    for (auto member = codeSetValidationQueue_.begin(); member != codeSetValidationQueue_.end(); ++member) {
        if (codeSetUUIDOf(*member) != uuid) continue;
        // Copied before the erase, since the record is still needed to find its entry in the error
        // queue.
        const Dictionary device = *member;
        codeSetValidationQueue_.erase(member);
        for (auto entry = codeSetErrorQueue_.begin(); entry != codeSetErrorQueue_.end(); ++entry) {
            if (entry->device.isEqual(device)) {
                codeSetErrorQueue_.erase(entry);
                break;
            }
        }
        // The loop must end here: the erase has made its iterator invalid, and an identifier is
        // queued once at most.
        return;
    }
}

void TovrinCodeSetMonitor::errorValidatingCodeSetUUID(const std::string& uuid) {
    auto member = codeSetValidationQueue_.begin();
    while (member != codeSetValidationQueue_.end() && codeSetUUIDOf(*member) != uuid) ++member;
    // A failure of a code set that is not being validated is not counted.
    if (member == codeSetValidationQueue_.end()) return;
    const Dictionary device = *member;
    auto entry = codeSetErrorQueue_.begin();
    while (entry != codeSetErrorQueue_.end() && !entry->device.isEqual(device)) ++entry;
    if (entry == codeSetErrorQueue_.end()) {
        // The first failure counts as the second try: three fetches in all.
        codeSetErrorQueue_.push_back(ErrorEntry{device, 2});
    } else if (entry->tries + 1 <= maximumValidationTries) {
        // Moved to the back so that other failed devices get their turn first. With a maximum of
        // 3, the first failure stores 2, the second stores 3, and the third would make 4, so the
        // device is given up.
        ErrorEntry moved{entry->device, entry->tries + 1};
        codeSetErrorQueue_.erase(entry);
        codeSetErrorQueue_.push_back(std::move(moved));
    } else {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: unable to update code set %@", uuid);
        codeSetErrorQueue_.erase(entry);
    }
    // Removed in each of the three cases, or it would block the front of the queue. The iterator
    // is still valid, as the steps above changed the error queue alone.
    codeSetValidationQueue_.erase(member);
}

void TovrinCodeSetMonitor::updateMetadataInternal() {
    if (indexUpdatePending_) return;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: updating index...");
    indexUpdatePending_ = true;
    // Nothing is downloaded here: the handler for an updated index is called directly. It clears
    // the pending flag, stores the built-in version and queues the delegate's code sets, all
    // before this returns.
    if (tovrinCodeSets_) tovrinCodeSetsIndexUpdated(*tovrinCodeSets_);
    else indexUpdatePending_ = false;
}

void TovrinCodeSetMonitor::forceCodeSetUpdate() {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: force code set update");
}

void TovrinCodeSetMonitor::forceFullCodeSetUpdate() {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: force full code set update");
    // Unlike ping(), this does not compare versions first, so validation starts even when the
    // index version is current.
    updateMetadataInternal();
}

// --- Lent database objects ----------------------------------------------------------------------

std::shared_ptr<TovrinCodeSets> TovrinCodeSetMonitor::checkoutTovrinCodeSets(TovrinCodeSetsDelegate* borrower) {
    if (!borrower) return nullptr;
    // Collected and removed after the loop, because erasing during it would break the iteration.
    std::vector<std::shared_ptr<TovrinCodeSets>> expired;
    for (const std::shared_ptr<TovrinCodeSets>& kept : delayedCacheUnloadTovrinCodeSets_) {
        // A set delegate marks a database as lent out; one without a delegate is free for the next
        // borrower.
        if (kept->delegate()) continue;
        if (!kept->isIndexCacheExpired()) {
            kept->setDelegate(borrower);
            return kept;
        }
        expired.push_back(kept);
    }
    for (const std::shared_ptr<TovrinCodeSets>& stale : expired) {
        stale->reset();
        std::erase(delayedCacheUnloadTovrinCodeSets_, stale);
    }
    std::shared_ptr<TovrinCodeSets> fresh = TovrinCodeSets::initWithBackingStore(&backingStore_);
    fresh->setDelegate(borrower);
    // The list keeps its own reference, so the database and its loaded index outlive the loan and
    // can be reused. Unlike the monitor's own database, it gets no enableRemote() call here.
    delayedCacheUnloadTovrinCodeSets_.push_back(fresh);
    return fresh;
}

void TovrinCodeSetMonitor::returnTovrinCodeSets(const std::shared_ptr<TovrinCodeSets>& database, TovrinCodeSetsDelegate* borrower) {
    for (const std::shared_ptr<TovrinCodeSets>& kept : delayedCacheUnloadTovrinCodeSets_) {
        // Both must match. If A returns a database, B borrows it and A returns it again, the
        // second return is ignored and B keeps its loan.
        if (kept == database && kept->delegate() == borrower) {
            kept->setDelegate(nullptr);
            return;
        }
    }
}

void TovrinCodeSetMonitor::handleMemoryWarning() {
    TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextCodeSets, "TovrinCodeSets: application did receive memory warning");
    std::erase_if(delayedCacheUnloadTovrinCodeSets_, [](const std::shared_ptr<TovrinCodeSets>& kept) {
        // Databases on loan are kept, since their borrowers are still using them; the idle ones
        // are emptied and dropped.
        if (kept->delegate()) return false;
        kept->reset();
        return true;
    });
}

void TovrinCodeSetMonitor::reset() {
    // Cleared first, so that no report arriving during the teardown reaches the delegate. The
    // stored running flags are left as they are, which lets a later ping take up the interrupted
    // validation.
    delegate_ = nullptr;
    codeSetValidationQueue_.clear();
    codeSetErrorQueue_.clear();
    if (const std::shared_ptr<Timer> timer = codeSetValidationTimer_.lock()) timer->invalidate();
    codeSetValidationTimer_.reset();
    if (tovrinCodeSets_) {
        // The database may be shared and live on after this, so it is cut off from the monitor
        // before it is reset.
        tovrinCodeSets_->setDelegate(nullptr);
        tovrinCodeSets_->reset();
        tovrinCodeSets_.reset();
    }
    if (tovrinCodeSetChecker_) {
        tovrinCodeSetChecker_->reset();
        tovrinCodeSetChecker_.reset();
    }
    // Includes databases still on loan: the borrower keeps its object, but it has been reset.
    for (const std::shared_ptr<TovrinCodeSets>& kept : delayedCacheUnloadTovrinCodeSets_) kept->reset();
    delayedCacheUnloadTovrinCodeSets_.clear();
}

std::optional<Date> TovrinCodeSetMonitor::lastUpdate() { return tovrinCodeSets_ ? tovrinCodeSets_->lastUpdate() : std::nullopt; }

bool TovrinCodeSetMonitor::loadIndexesAsync() { return tovrinCodeSets_ && tovrinCodeSets_->loadIndexesAsync(); }

void TovrinCodeSetMonitor::unloadCaches() {
    if (tovrinCodeSets_) tovrinCodeSets_->unloadCaches();
}

bool TovrinCodeSetMonitor::remoteOperationsPending() const { return tovrinCodeSets_ && tovrinCodeSets_->remoteOperationsPending(); }

// --- Database reports ---------------------------------------------------------------------------

bool TovrinCodeSetMonitor::tovrinCodeSetsIsTovrinBrandedDevice(TovrinCodeSets& database, const Dictionary& device) {
    (void)database;
    // Without a delegate no device counts as branded.
    return delegate_ && delegate_->tovrinCodeSetMonitorIsTovrinBrandedDevice(*this, device);
}

void TovrinCodeSetMonitor::tovrinCodeSetsIndexesCached(TovrinCodeSets& database) {
    (void)database;
    if (delegate_) delegate_->tovrinCodeSetMonitorIndexesCached(*this);
}

void TovrinCodeSetMonitor::tovrinCodeSetsIndexError(TovrinCodeSets& database) {
    (void)database;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: index update failed");
    // Lets the validation timer fetch again; the stored version stays as it was, so a later ping
    // still sees a difference.
    indexUpdatePending_ = false;
}

void TovrinCodeSetMonitor::tovrinCodeSetsIndexUpdated(TovrinCodeSets& database) {
    (void)database;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: index updated");
    indexUpdatePending_ = false;
    // Stored before validation has finished. From here on the running flag, not the version, tells
    // a later ping that work remains.
    setLastIndexVersion(indexVersion);
    queueDelegateCodeSetsForValidation();
}

void TovrinCodeSetMonitor::tovrinCodeSetsIndexUpToDate(TovrinCodeSets& database) {
    (void)database;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: index up-to-date");
    // The index did not change, so no code sets are queued.
    indexUpdatePending_ = false;
}

void TovrinCodeSetMonitor::tovrinCodeSetsTovrinCodeSetError(TovrinCodeSets& database, const TovrinCodeSet& codeSet) {
    (void)database;
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCodeSets, "TovrinCodeSets: failed to update code set %@", codeSet.logDescription());
    // Counts the failure if the code set is queued, and puts its device up for another try or
    // gives it up.
    errorValidatingCodeSetUUID(codeSet.uuid());
}

void TovrinCodeSetMonitor::tovrinCodeSetsUpdatedTovrinCodeSet(TovrinCodeSets& database, const TovrinCodeSet& codeSet) {
    (void)database;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: updated code set %@", codeSet.logDescription());
    validationCompleteForCodeSetUUID(codeSet.uuid());
    // Posted even when the code set was not in the validation queue. An up-to-date report posts
    // nothing, as the codes are the same as before.
    NotificationCenter::defaultCenter().postNotificationName(TovrinCodeSetNotification, Value(),
                                                             Dictionary::make({{"codeSetUUID", codeSet.uuid()}}));
}

void TovrinCodeSetMonitor::tovrinCodeSetsUpToDateTovrinCodeSet(TovrinCodeSets& database, const TovrinCodeSet& codeSet) {
    (void)database;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: up-to-date code set %@", codeSet.logDescription());
    validationCompleteForCodeSetUUID(codeSet.uuid());
}

void TovrinCodeSetMonitor::tovrinCodeSetsUserCodesSupplementImportError(TovrinCodeSets& database, const std::string& message) {
    (void)database;
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCodeSets, "TovrinCodeSets: error importing user codes supplement: %@", message);
}

void TovrinCodeSetMonitor::tovrinCodeSetsUserCodesSupplementImportWarning(TovrinCodeSets& database, const std::string& message) {
    (void)database;
    TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextCodeSets, "TovrinCodeSets: warning importing user codes supplement: %@", message);
}

void TovrinCodeSetMonitor::tovrinCodeSetsImportedUserCodesSupplement(TovrinCodeSets& database, const Dictionary& supplement) {
    (void)database;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: imported user codes supplement %@, %@, %@, %@",
                     supplement.objectForKey("brand"), supplement.objectForKey("cat"), supplement.objectForKey("type"),
                     supplement.objectForKey("method"));
}

void TovrinCodeSetMonitor::tovrinUserCodeSetsCheckerCheckedDevices(TovrinUserCodeSetChecker& checker, const Array& checkedDevices,
                                                                   const Array& updatedDevices) {
    (void)checker;
    logDevices("TovrinCodeSets: up-to-date user codes supplement device %@, %@, %@, %@", checkedDevices);
    logDevices("TovrinCodeSets: updated user codes supplement device %@, %@, %@, %@", updatedDevices);
    // The delegate hears of devices that gained an identifier; unchanged ones are merely logged.
    if (!updatedDevices.empty() && delegate_) delegate_->tovrinCodeSetMonitorUserCodeSetsValidationUpdatedDevices(*this, updatedDevices);
    // Cleared whether or not anything was updated, as the report itself marks the end of the user
    // check.
    setUserCodeSetValidationRunning(false);
}
