#pragma once
// The code-set monitor's two helpers, each with a database object of its own over the shared
// backing store, so that its downloads, index loads and reports stay with it.
//
//   TovrinCodeSetChecker checker(store);
//   checker.checkCodeSetForDevice(device);    // downloads the device's code set when it has no codes
//
//   TovrinUserCodeSetChecker userChecker(store, true, &monitor);   // waits the start-up delay
//   userChecker.checkUserCodeSetsForDevices(devices);   // devices without "codesetuuid" get one by
//                                                       // brand, "cat", type and method, if the index has it
//
// TovrinCodeSetChecker: remote refresh on; a download is only logged ("TovrinCodeSets: check code
// set ...") and announced with "TovrinCodeSetNotification" ({"codeSetUUID": identifier}).
//
// TovrinUserCodeSetChecker: remote refresh off. Devices wait in a queue until the start-up delay
// (30 s in the hub agent, 90 s elsewhere; a timer on the creating thread's run loop) is over; then
// each non-empty queue leads to one background index load and one matching step, whose result goes
// to the delegate (looked-at devices unchanged, updated copies with their new "codesetuuid"), after
// which the queue is empty and the index dropped again. When the load fails, the devices wait for
// the next one.
//
// Threads: both are used on the main thread (the monitor's); reports arrive there too.

#include <memory>
#include <optional>
#include <vector>

#include "codesets/TovrinCodeSets.h"
#include "platform/Value.h"

class BackingStore;
class Timer;
class TovrinUserCodeSetChecker;

// Posted when a code set was downloaded anew; user info {"codeSetUUID": identifier}.
inline constexpr const char* TovrinCodeSetNotification = "TovrinCodeSetNotification";

class TovrinCodeSetChecker final : public TovrinCodeSetsDelegate {
public:
    explicit TovrinCodeSetChecker(BackingStore& backingStore, AmazonDownloaderSettings downloads = AmazonDownloaderSettings());
    ~TovrinCodeSetChecker() override;
    TovrinCodeSetChecker(const TovrinCodeSetChecker&) = delete;
    TovrinCodeSetChecker& operator=(const TovrinCodeSetChecker&) = delete;

    TovrinCodeSets* tovrinCodeSets() const { return tovrinCodeSets_.get(); }
    void checkCodeSetForDevice(const Dictionary& device);
    void resetUserCodesSupplements(const Array& supplements);
    // Cancels the downloads and drops the database; the checker does nothing afterwards.
    void reset();

    void tovrinCodeSetsTovrinCodeSetError(TovrinCodeSets& database, const TovrinCodeSet& codeSet) override;
    void tovrinCodeSetsUpdatedTovrinCodeSet(TovrinCodeSets& database, const TovrinCodeSet& codeSet) override;

private:
    std::shared_ptr<TovrinCodeSets> tovrinCodeSets_;
};

class TovrinUserCodeSetCheckerDelegate {
public:
    virtual ~TovrinUserCodeSetCheckerDelegate() = default;
    virtual void tovrinUserCodeSetsCheckerCheckedDevices(TovrinUserCodeSetChecker& checker, const Array& checkedDevices,
                                                         const Array& updatedDevices) = 0;
};

class TovrinUserCodeSetChecker final : public TovrinCodeSetsDelegate {
public:
    static constexpr double agentStartupDelay = 30.0;
    static constexpr double otherStartupDelay = 90.0;
    // 30 s in the hub agent, else 90 s.
    static double defaultStartupDelay();

    // The delegate is held without ownership; it may be null. No delay given: defaultStartupDelay().
    TovrinUserCodeSetChecker(BackingStore& backingStore, bool shouldDelayStartup, TovrinUserCodeSetCheckerDelegate* delegate,
                             std::optional<double> startupDelay = std::nullopt);
    ~TovrinUserCodeSetChecker() override;
    TovrinUserCodeSetChecker(const TovrinUserCodeSetChecker&) = delete;
    TovrinUserCodeSetChecker& operator=(const TovrinUserCodeSetChecker&) = delete;

    TovrinCodeSets* tovrinCodeSets() const { return tovrinCodeSets_.get(); }
    TovrinUserCodeSetCheckerDelegate* delegate() const { return delegate_; }
    void setDelegate(TovrinUserCodeSetCheckerDelegate* delegate) { delegate_ = delegate; }
    bool readyForProcessing() const { return readyForProcessing_; }
    std::size_t queuedDeviceCount() const { return userCodeSetDevicesQueue_.size(); }

    void checkUserCodeSetsForDevices(const Array& devices);
    void processCache();
    void endStartupDelay();

    void tovrinCodeSetsIndexCached(TovrinCodeSets& database) override;

private:
    std::shared_ptr<TovrinCodeSets> tovrinCodeSets_;
    TovrinUserCodeSetCheckerDelegate* delegate_;
    std::vector<Dictionary> userCodeSetDevicesQueue_;  // a set: equal records held once
    bool readyForProcessing_ = false;
    std::shared_ptr<Timer> startupTimer_;
};
