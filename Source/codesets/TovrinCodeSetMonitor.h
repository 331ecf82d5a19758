#pragma once
// TovrinCodeSetMonitor: the application's entry to the code-set database.
//
//   TovrinCodeSetMonitor::setupDatabaseLocation();            // start-up: installs the shipped index
//   TovrinCodeSetMonitor* monitor = TovrinApplication::shared().codeSetMonitor();
//   std::shared_ptr<TovrinCodeSet> codeSet = monitor->lookupCodeSetWithDevice(device);
//   monitor->resetUserCodesSupplements(userCodes);             // the user's own code sets
//
// It owns one database (TovrinCodeSets) over the application's backing store and is that
// database's delegate: import errors and warnings of user code supplements are logged (context
// "tcs"). In this build the monitor answers lookups from the database alone: the remote refresh,
// the per-device and user-code checkers and the validation queue do not exist yet, so a code set
// whose file is missing is not fetched (updateMissingCodeSets() and forceFullCodeSetUpdate() say
// so in the log).
//
// Threads: lookups may come from any thread (the database publishes immutable snapshots); the
// rest runs on the main thread as the start-up calls it.

#include <memory>
#include <optional>

#include "codesets/TovrinCodeSets.h"
#include "platform/Date.h"
#include "platform/Value.h"

class BackingStore;
class TovrinCodeSetMonitor;

// What the monitor tells its owner (the application delegate); every operation is optional.
class TovrinCodeSetMonitorDelegate {
public:
    virtual ~TovrinCodeSetMonitorDelegate() = default;
    virtual void tovrinCodeSetMonitorIndexesCached(TovrinCodeSetMonitor& monitor) { (void)monitor; }
};

class TovrinCodeSetMonitor final : public TovrinCodeSetsDelegate {
public:
    static constexpr int indexVersion = 1;

    // The delegate is held without ownership (it outlives the monitor); it may be null.
    TovrinCodeSetMonitor(BackingStore& backingStore, TovrinCodeSetMonitorDelegate* delegate);
    ~TovrinCodeSetMonitor() override;
    TovrinCodeSetMonitor(const TovrinCodeSetMonitor&) = delete;
    TovrinCodeSetMonitor& operator=(const TovrinCodeSetMonitor&) = delete;

    // Makes the database caches directory and writes the index shipped with the application (the
    // resource "TovrinCodeSetsIndex" of type "plist") into the backing store of the application's
    // monitor, replacing what it held; a plain index file in the directory is removed.
    static void setupDatabaseLocation();

    BackingStore& backingStore() const { return backingStore_; }
    TovrinCodeSetMonitorDelegate* delegate() const { return delegate_; }
    void setDelegate(TovrinCodeSetMonitorDelegate* delegate) { delegate_ = delegate; }
    TovrinCodeSets& tovrinCodeSets() const { return *tovrinCodeSets_; }

    std::shared_ptr<TovrinCodeSet> lookupCodeSetWithDevice(const Dictionary& device);
    std::shared_ptr<TovrinCodeSet> lookupCodeSetSimpleWithDevice(const Dictionary& device);
    // The database drops its supplements and adds these.
    void resetUserCodesSupplements(const Array& supplements);
    void forceCodeSetUpdate();
    void forceFullCodeSetUpdate();
    std::optional<Date> lastUpdate();
    bool loadIndexesAsync();
    void unloadCaches();

    // Fetches the code sets that devices of the document name but the database lacks.
    void updateMissingCodeSets();

    // --- TovrinCodeSetsDelegate ---
    void tovrinCodeSetsIndexesCached(TovrinCodeSets& database) override;
    void tovrinCodeSetsUserCodesSupplementImportError(TovrinCodeSets& database, const std::string& message) override;
    void tovrinCodeSetsUserCodesSupplementImportWarning(TovrinCodeSets& database, const std::string& message) override;
    void tovrinCodeSetsImportedUserCodesSupplement(TovrinCodeSets& database, const Dictionary& supplement) override;

private:
    BackingStore& backingStore_;
    TovrinCodeSetMonitorDelegate* delegate_;
    std::shared_ptr<TovrinCodeSets> tovrinCodeSets_;
};
