#pragma once
// TovrinCodeSetMonitor: the application's entry to the code-set database, and its upkeep.
//
//   TovrinCodeSetMonitor::setupDatabaseLocation();            // start-up: installs the shipped index
//   TovrinCodeSetMonitor* monitor = TovrinApplication::shared().codeSetMonitor();
//   std::shared_ptr<TovrinCodeSet> codeSet = monitor->lookupCodeSetWithDevice(device);
//   monitor->ping();                                           // every 60 s from the start-up
//
// It owns one database (remote refresh on) over the application's backing store and is its
// delegate, a per-device checker that downloads a looked-up code set that has no codes, and a
// user-code checker that finds code sets for devices without one (TovrinCodeSetCheckers.h).
//
// Validation: queueCodeSetsForValidation() puts the configured code sets (each identifier once,
// never HomeKit devices, never user code sets) into a set that a repeating timer (0.5 s) drains one
// refresh per tick; a failed refresh is tried three times in all, then given up. The user
// defaults "codeSetsValidation" and "userCodeSetsValidation" say that a validation runs, so that
// the next process resumes it at its first ping; "lastIndexVersion" holds the index version (1) for
// which the configured code sets were last validated.
//
// Lent databases: checkoutTovrinCodeSets() lends a database object of its own to another delegate
// (reused while its index is current), returnTovrinCodeSets() takes it back.
//
// Threads: lookups may come from any thread (the database publishes immutable snapshots); the
// checks a lookup starts are handed to the main run loop. Everything else, the timers and the
// reports, run on the main thread.

#include <memory>
#include <optional>
#include <vector>

#include "codesets/TovrinCodeSetCheckers.h"
#include "codesets/TovrinCodeSets.h"
#include "platform/Date.h"
#include "platform/RecentRecords.h"
#include "platform/Value.h"

class BackingStore;
class Timer;
class TovrinCodeSetMonitor;

// What the monitor tells its owner (the application delegate); every operation has a default.
class TovrinCodeSetMonitorDelegate {
public:
    virtual ~TovrinCodeSetMonitorDelegate() = default;
    virtual void tovrinCodeSetMonitorIndexesCached(TovrinCodeSetMonitor& monitor) { (void)monitor; }
    // Every device of the configuration.
    virtual Array tovrinCodeSetMonitorCodeSetsNeedValidating(TovrinCodeSetMonitor& monitor) {
        (void)monitor;
        return Array::make();
    }
    // The configuration's devices without a "codesetuuid"; nothing: the delegate does not answer.
    virtual std::optional<Array> tovrinCodeSetMonitorUserCodeSetsNeedValidation(TovrinCodeSetMonitor& monitor) {
        (void)monitor;
        return std::nullopt;
    }
    // Copies of devices that got a code set, each with its new "codesetuuid"; never empty.
    virtual void tovrinCodeSetMonitorUserCodeSetsValidationUpdatedDevices(TovrinCodeSetMonitor& monitor, const Array& devices) {
        (void)monitor;
        (void)devices;
    }
    virtual bool tovrinCodeSetMonitorIsTovrinBrandedDevice(TovrinCodeSetMonitor& monitor, const Dictionary& device) {
        (void)monitor;
        (void)device;
        return false;
    }
};

// The monitor's delays; tests shorten them.
struct TovrinCodeSetMonitorTiming {
    double validationInterval = 0.5;
    double firstPingDelay = 5.0;
    std::optional<double> userCheckerStartupDelay;  // nothing: TovrinUserCodeSetChecker's default
    AmazonDownloaderSettings downloads;
};

class TovrinCodeSetMonitor final : public TovrinCodeSetsDelegate, public TovrinUserCodeSetCheckerDelegate {
public:
    static constexpr int indexVersion = 1;
    static constexpr std::uint64_t maximumValidationTries = 3;
    static constexpr const char* lastIndexVersionKey = "lastIndexVersion";
    static constexpr const char* codeSetsValidationKey = "codeSetsValidation";
    static constexpr const char* userCodeSetsValidationKey = "userCodeSetsValidation";

    // The delegate is held without ownership (it outlives the monitor); it may be null.
    TovrinCodeSetMonitor(BackingStore& backingStore, TovrinCodeSetMonitorDelegate* delegate,
                         TovrinCodeSetMonitorTiming timing = TovrinCodeSetMonitorTiming());
    ~TovrinCodeSetMonitor() override;
    TovrinCodeSetMonitor(const TovrinCodeSetMonitor&) = delete;
    TovrinCodeSetMonitor& operator=(const TovrinCodeSetMonitor&) = delete;

    // Makes the database caches directory and writes the index shipped with the application (the
    // resource "TovrinCodeSetsIndex" of type "plist") into the backing store of the application's
    // monitor, replacing what it held; a plain index file in the directory is removed.
    static void setupDatabaseLocation();
    // Removes the database caches directory, then sets it up again.
    static void resetDatabaseLocation();
    // The first-ping and no-update flags are per process; this clears both (a new process).
    static void resetProcessFlags();

    BackingStore& backingStore() const { return backingStore_; }
    TovrinCodeSetMonitorDelegate* delegate() const { return delegate_; }
    void setDelegate(TovrinCodeSetMonitorDelegate* delegate) { delegate_ = delegate; }
    // Nothing after reset().
    TovrinCodeSets* tovrinCodeSets() const { return tovrinCodeSets_.get(); }
    TovrinCodeSetChecker* tovrinCodeSetChecker() const { return tovrinCodeSetChecker_.get(); }
    TovrinUserCodeSetChecker* tovrinUserCodeSetChecker() const { return tovrinUserCodeSetChecker_.get(); }
    bool delayFirstPing() const { return delayFirstPing_; }
    void setDelayFirstPing(bool delay) { delayFirstPing_ = delay; }
    bool indexUpdatePending() const { return indexUpdatePending_; }

    // --- Lookups ---
    std::shared_ptr<TovrinCodeSet> lookupCodeSetWithDevice(const Dictionary& device);
    std::shared_ptr<TovrinCodeSet> lookupCodeSetSimpleWithDevice(const Dictionary& device);
    // One command's codes as lookupCodeSetWithDevice()'s code set has them, with the same checks,
    // without a copy of a kept code set; `found` says whether there is a code set.
    TovrinCodeSet::CommandCodes commandCodesWithDevice(const Dictionary& device, std::string_view name, bool& found);
    // The same without the checks: the caller runs checkAfterLookup() itself, so that a command
    // found can go out before them.
    TovrinCodeSet::CommandCodes commandCodesWithDeviceUnchecked(const Dictionary& device, std::string_view name, bool& found);
    // The checks after a device lookup, on the main thread (handed to it from other threads).
    void checkAfterLookup(const Dictionary& device, bool found);
    void checkCodeSetForDevice(const Dictionary& device);
    void checkAlternateCodeSetsForDevice(const Dictionary& device);
    void checkUserCodeSetForDevice(const Dictionary& device);
    // Looks up again, with the checks, every configured device whose code set is not stored.
    void updateMissingCodeSets();
    void resetUserCodesSupplements(const Array& supplements);

    // --- Validation ---
    void ping();
    void queueCodeSetsForValidation(const Array& devices);
    void checkCodeSetValidationQueue();
    void validationCompleteForCodeSetUUID(const std::string& uuid);
    void errorValidatingCodeSetUUID(const std::string& uuid);
    void updateMetadataInternal();
    void forceCodeSetUpdate();
    void forceFullCodeSetUpdate();
    std::size_t codeSetValidationQueueCount() const { return codeSetValidationQueue_.size(); }
    std::size_t codeSetErrorQueueCount() const { return codeSetErrorQueue_.size(); }
    bool validationTimerRunning() const;

    // --- Settings (user defaults, synchronised at once) ---
    std::optional<std::int64_t> lastIndexVersion() const;
    void setLastIndexVersion(std::optional<std::int64_t> version);
    bool isCodeSetValidationRunning() const;
    void setCodeSetValidationRunning(bool running);
    bool isUserCodeSetValidationRunning() const;
    void setUserCodeSetValidationRunning(bool running);

    // --- Lent database objects ---
    std::shared_ptr<TovrinCodeSets> checkoutTovrinCodeSets(TovrinCodeSetsDelegate* borrower);
    void returnTovrinCodeSets(const std::shared_ptr<TovrinCodeSets>& database, TovrinCodeSetsDelegate* borrower);
    void handleMemoryWarning();
    std::size_t lentTovrinCodeSetsCount() const { return delayedCacheUnloadTovrinCodeSets_.size(); }

    // Drops the delegate, the queues and the timer, and resets the database and the per-device
    // checker; the monitor does nothing useful afterwards.
    void reset();

    std::optional<Date> lastUpdate();
    bool loadIndexesAsync();
    void unloadCaches();
    bool remoteOperationsPending() const;

    // --- TovrinCodeSetsDelegate ---
    bool tovrinCodeSetsIsTovrinBrandedDevice(TovrinCodeSets& database, const Dictionary& device) override;
    void tovrinCodeSetsIndexesCached(TovrinCodeSets& database) override;
    void tovrinCodeSetsIndexError(TovrinCodeSets& database) override;
    void tovrinCodeSetsIndexUpdated(TovrinCodeSets& database) override;
    void tovrinCodeSetsIndexUpToDate(TovrinCodeSets& database) override;
    void tovrinCodeSetsTovrinCodeSetError(TovrinCodeSets& database, const TovrinCodeSet& codeSet) override;
    void tovrinCodeSetsUpdatedTovrinCodeSet(TovrinCodeSets& database, const TovrinCodeSet& codeSet) override;
    void tovrinCodeSetsUpToDateTovrinCodeSet(TovrinCodeSets& database, const TovrinCodeSet& codeSet) override;
    void tovrinCodeSetsUserCodesSupplementImportError(TovrinCodeSets& database, const std::string& message) override;
    void tovrinCodeSetsUserCodesSupplementImportWarning(TovrinCodeSets& database, const std::string& message) override;
    void tovrinCodeSetsImportedUserCodesSupplement(TovrinCodeSets& database, const Dictionary& supplement) override;

    // --- TovrinUserCodeSetCheckerDelegate ---
    void tovrinUserCodeSetsCheckerCheckedDevices(TovrinUserCodeSetChecker& checker, const Array& checkedDevices,
                                                 const Array& updatedDevices) override;

private:
    struct ErrorEntry {
        Dictionary device;
        std::uint64_t tries;
    };
    void runLookupChecks(const Dictionary& device, bool found);
    void queueDelegateCodeSetsForValidation();
    void queueDelegateUserCodeSetsForValidation();

    BackingStore& backingStore_;
    TovrinCodeSetMonitorDelegate* delegate_;
    const TovrinCodeSetMonitorTiming timing_;
    std::shared_ptr<TovrinCodeSets> tovrinCodeSets_;
    std::unique_ptr<TovrinCodeSetChecker> tovrinCodeSetChecker_;
    std::unique_ptr<TovrinUserCodeSetChecker> tovrinUserCodeSetChecker_;
    std::vector<Dictionary> codeSetValidationQueue_;  // a set of device records, one per code-set identifier
    std::vector<ErrorEntry> codeSetErrorQueue_;
    std::weak_ptr<Timer> codeSetValidationTimer_;
    std::shared_ptr<Timer> firstPingTimer_;
    std::vector<std::shared_ptr<TovrinCodeSets>> delayedCacheUnloadTovrinCodeSets_;
    bool indexUpdatePending_ = false;
    bool delayFirstPing_ = false;
    // The alternate records of the devices checked last, by record: the same record always has the
    // same ones. The main thread's alone.
    RecentRecords<std::optional<Array>, 4> alternatesByRecord_;
    // Lets work handed to the main loop find out that the monitor has gone.
    std::shared_ptr<TovrinCodeSetMonitor*> self_;
};
