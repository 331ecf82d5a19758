#pragma once
// TovrinCodeSetMonitor: the application's entry to the code-set database.
//
// Only its creation and the request for missing code sets exist in this build:
//   TovrinCodeSetMonitor* monitor = TovrinApplication::shared().codeSetMonitor();
//   if (monitor) monitor->updateMissingCodeSets();
// The database is not built yet, so the request is logged (level 2) and fetches nothing.

class BackingStore;

// What the monitor tells its owner (the application delegate); every operation is optional.
class TovrinCodeSetMonitorDelegate {
public:
    virtual ~TovrinCodeSetMonitorDelegate() = default;
};

class TovrinCodeSetMonitor {
public:
    // The delegate is held without ownership (it outlives the monitor); it may be null.
    TovrinCodeSetMonitor(BackingStore& backingStore, TovrinCodeSetMonitorDelegate* delegate)
        : backingStore_(backingStore), delegate_(delegate) {}
    TovrinCodeSetMonitor(const TovrinCodeSetMonitor&) = delete;
    TovrinCodeSetMonitor& operator=(const TovrinCodeSetMonitor&) = delete;

    BackingStore& backingStore() const { return backingStore_; }
    TovrinCodeSetMonitorDelegate* delegate() const { return delegate_; }

    // Fetches the code sets that devices of the document name but the database lacks.
    void updateMissingCodeSets();

private:
    BackingStore& backingStore_;
    TovrinCodeSetMonitorDelegate* delegate_;
};
