/*
 * Keeps code sets usable in two ways: one class downloads the codes of a code set that has none,
 * the other finds a code-set identifier for device records without one. Each owns a code-set
 * database, is its delegate, and detaches from it before going away. The first works per device
 * and announces each update by notification. The second queues records until its startup delay is
 * over and the index is loaded, then hands them to its own delegate in two lists and empties the
 * queue.
 */
#include "codesets/TovrinCodeSetCheckers.h"

#include "config/TovrinApplication.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace {

// An empty identifier counts as none, so such a record is looked up like one without the key.
bool hasCodeSetUUID(const Dictionary& device) {
    const std::optional<std::string> uuid = device.stringForKey("codesetuuid");
    return uuid && !uuid->empty();
}

}  // namespace

// --- TovrinCodeSetChecker -----------------------------------------------------------------------

TovrinCodeSetChecker::TovrinCodeSetChecker(BackingStore& backingStore, AmazonDownloaderSettings downloads)
    : tovrinCodeSets_(TovrinCodeSets::initWithBackingStore(&backingStore)) {
    tovrinCodeSets_->setDelegate(this);
    tovrinCodeSets_->setDownloaderSettings(downloads);
    tovrinCodeSets_->enableRemote();
}

TovrinCodeSetChecker::~TovrinCodeSetChecker() { reset(); }

// The delegate is cleared first, so the database's own reset cannot call back into this object.
// Afterwards the null pointer makes further checks, supplement changes and resets do nothing,
// which lets the destructor call this again.
void TovrinCodeSetChecker::reset() {
    if (!tovrinCodeSets_) return;
    tovrinCodeSets_->setDelegate(nullptr);
    tovrinCodeSets_->reset();
    tovrinCodeSets_.reset();
}

void TovrinCodeSetChecker::checkCodeSetForDevice(const Dictionary& device) {
    if (!tovrinCodeSets_ || tovrinCodeSets_->recordHasKeptCodes(device)) return;  // every press asks this
    const std::shared_ptr<TovrinCodeSet> codeSet = tovrinCodeSets_->lookupCodeSetWithDevice(device);
    // User code sets are complete from creation, so there is nothing to download for them. For the
    // others a count of 0 is what marks the codes as missing.
    if (!codeSet || codeSet->codeSetType() == TovrinCodeSet::CodeSetTypeUser || codeSet->numberOfCodes() != 0) return;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: check code set downloading missing code set for device %@",
                     codeSet->logDescription());
    tovrinCodeSets_->fetchTovrinCodeSet(codeSet);
}

// Replaces the supplements instead of merging: an empty array leaves none of the earlier ones.
void TovrinCodeSetChecker::resetUserCodesSupplements(const Array& supplements) {
    if (!tovrinCodeSets_) return;
    tovrinCodeSets_->resetUserCodesSupplements();
    tovrinCodeSets_->addUserCodesSupplements(supplements);
}

// The failure is not remembered here, so a later check of the same device can start the download
// again.
void TovrinCodeSetChecker::tovrinCodeSetsTovrinCodeSetError(TovrinCodeSets& database, const TovrinCodeSet& codeSet) {
    (void)database;
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCodeSets, "TovrinCodeSets: check code set failed to update code set %@", codeSet.logDescription());
}

void TovrinCodeSetChecker::tovrinCodeSetsUpdatedTovrinCodeSet(TovrinCodeSets& database, const TovrinCodeSet& codeSet) {
    (void)database;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: check code set updated code set %@", codeSet.logDescription());
    // The notification carries no object; observers tell code sets apart by "codeSetUUID".
    NotificationCenter::defaultCenter().postNotificationName(TovrinCodeSetNotification, Value(),
                                                             Dictionary::make({{"codeSetUUID", codeSet.uuid()}}));
}

// --- TovrinUserCodeSetChecker -------------------------------------------------------------------

double TovrinUserCodeSetChecker::defaultStartupDelay() {
    return TovrinApplication::shared().isTovrinAgent() ? agentStartupDelay : otherStartupDelay;
}

TovrinUserCodeSetChecker::TovrinUserCodeSetChecker(BackingStore& backingStore, bool shouldDelayStartup,
                                                   TovrinUserCodeSetCheckerDelegate* delegate, std::optional<double> startupDelay)
    : tovrinCodeSets_(TovrinCodeSets::initWithBackingStore(&backingStore)), delegate_(delegate) {
    tovrinCodeSets_->setDelegate(this);
    if (!shouldDelayStartup) {
        readyForProcessing_ = true;
        return;
    }
    RunLoop* loop = RunLoop::current();
    // Fires once, on the calling thread's run loop or, if it has none, on the main one. The
    // callback holds a bare this, which is why the destructor invalidates the timer.
    startupTimer_ = Timer::scheduledTimer(loop ? *loop : RunLoop::main(), startupDelay.value_or(defaultStartupDelay()), false,
                                          [this](Timer&) { endStartupDelay(); });
}

TovrinUserCodeSetChecker::~TovrinUserCodeSetChecker() {
    if (startupTimer_) startupTimer_->invalidate();
    tovrinCodeSets_->setDelegate(nullptr);
}

void TovrinUserCodeSetChecker::endStartupDelay() {
    if (readyForProcessing_) return;
    // Must be set before processCache(), which returns at once without it.
    readyForProcessing_ = true;
    if (startupTimer_) startupTimer_->invalidate();
    processCache();
}

// A single record without an identifier queues the whole list, so the delegate gets the complete
// picture: with three devices of which one lacks it, all three are queued; if none lacks it,
// nothing happens.
void TovrinUserCodeSetChecker::checkUserCodeSetsForDevices(const Array& devices) {
    bool someLackACodeSet = false;
    for (const Value& device : devices) {
        const std::optional<Dictionary> record = device.asDictionary();
        if (record && !hasCodeSetUUID(*record)) someLackACodeSet = true;
    }
    if (!someLackACodeSet) return;
    for (const Value& device : devices) {
        const std::optional<Dictionary> record = device.asDictionary();
        if (!record) continue;
        bool held = false;
        // Records are compared by their whole content, so a device whose record changed in any
        // field is queued beside its older record.
        for (const Dictionary& queued : userCodeSetDevicesQueue_) held = held || queued.isEqual(*record);
        if (!held) userCodeSetDevicesQueue_.push_back(*record);
    }
    processCache();
}

void TovrinUserCodeSetChecker::processCache() {
    if (!readyForProcessing_ || userCodeSetDevicesQueue_.empty()) return;
    // A true answer means the index can be used now, so the callback is run directly. Otherwise
    // the queue stays as it is until the database calls it.
    if (tovrinCodeSets_->loadIndexAsync()) tovrinCodeSetsIndexCached(*tovrinCodeSets_);
}

// Sorts the queue into two lists: if A has an identifier, B is matched by the index and C is not,
// checked is [A, C] and updated is [B], with B's copy carrying the found "codesetuuid".
void TovrinUserCodeSetChecker::tovrinCodeSetsIndexCached(TovrinCodeSets& database) {
    (void)database;
    MutableArray checked = MutableArray::make();
    MutableArray updated = MutableArray::make();
    for (const Dictionary& device : userCodeSetDevicesQueue_) {
        if (hasCodeSetUUID(device)) {
            checked.addObject(Value(device));
            continue;
        }
        const std::optional<std::string> uuid = tovrinCodeSets_->uuidForCodeSetWithBrand(
            device.objectForKey("brand"), device.objectForKey("cat"), device.objectForKey("type"), device.objectForKey("method"));
        if (uuid && !uuid->empty()) {
            MutableDictionary copy = device.mutableCopy();
            copy.setObject(Value(*uuid), "codesetuuid");
            updated.addObject(Value(copy.copy()));
        } else {
            checked.addObject(Value(device));
        }
    }
    // Emptied before the delegate is told, so records it queues from within that call are not
    // lost.
    userCodeSetDevicesQueue_.clear();
    tovrinCodeSets_->unloadCaches();
    if ((!checked.empty() || !updated.empty()) && delegate_)
        delegate_->tovrinUserCodeSetsCheckerCheckedDevices(*this, checked.copy(), updated.copy());
}
