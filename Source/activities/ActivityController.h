#pragma once
// ActivityController: the live state of one activity of one room while something uses it (a
// handset that shows it, a voice request, a command session, a trigger, a hub-relay command).
//
// Making one
//   Through the manager (ActivityControllerManager.h), which shares, registers and detaches them:
//     auto ac = ActivityControllerManager::headlessActivityControllerWithRoom(room, activity, device);
//   Directly (tests, the manager itself):
//     auto ac = ActivityController::initWithRoom(room, activity, Value(), true);
//     ac->recalculateDevicesList();        // roles, capabilities and the feedback list
//     ac->startFeedbackLoopImmediateUpdate(true);
//     ...
//     ac->detach();                        // final; idempotent
//
// What it keeps
//   Device roles (main, volume, receiver, progress, guide, shadow, radio, pairing) and their code
//   sets, capability flags read from the code sets, what feedback last said (receiver power, mute,
//   input and mode, volume in dB, play state, tuner list), and the feedback list that polling walks.
//
// Feedback (ActivityControllerFeedback.cpp): incomingFeedback() records a value, tells the front
// end, the guide and polling, and sends web-service event 6 (sync event 15 for a hub-relay
// controller) and keeps selected codes in the manager's cache. updateStatus()
// (ActivityControllerStatus.cpp) does the same for send status as event 7.
//
// Threads
//   The controller belongs to the run loop that made it (the main loop in the hub). Feedback, send
//   status and tuner-list changes that arrive on another thread (a parser running on a command
//   controller's loop) are handed to that loop and applied there, in order; nothing is written from
//   another thread. What parsers read from other threads (the device roles, the device list, the
//   tuner list) is published as immutable records under a small lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "feedback/CommandParser.h"
#include "platform/Date.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"

class ActivityController;
class CommandController;
class GuideDelegate;
class RunLoop;
class Timer;
class TovrinCodeSet;

inline constexpr const char* ActivityControllerDidUpdateDeviceNotification = "ActivityControllerDidUpdateDeviceNotification";

// The front end that shows an activity (in the hub only the voice channel tuners). Every call but
// the first four is optional: the defaults do nothing.
class ActivityUIProtocol {
public:
    virtual ~ActivityUIProtocol() = default;
    virtual void updateStatus(std::int64_t type, const Value& value, const Value& lastCommand) = 0;
    virtual void updateWithValue(const Value& value, const Dictionary& feedback, const Dictionary& viewInfo, const Value& params) = 0;
    virtual void incomingFeedback(std::int32_t code, const Value& value, const Value& device, const Value& params) = 0;
    virtual ActivityController* activityController() = 0;
    virtual void detach() {}
    virtual void resetReceiverFeedback() {}
    virtual void commandLogUpdated() {}
    virtual void updateThermostat(const Dictionary& /*entry*/) {}
    // Nothing: not implemented (polling then stops while this front end is set); a value answers.
    virtual std::optional<bool> hasVRView() { return std::nullopt; }
    virtual std::optional<bool> isTrackingVolume() { return std::nullopt; }
};

class ActivityController : public CommandParserDelegate, public std::enable_shared_from_this<ActivityController> {
public:
    // --- Creation and end (ActivityController.cpp) ---
    // Records are dictionaries or nil. With an activity and no device the activity's transition
    // device is the main device; the volume device is the activity's only when there is a main one.
    static std::shared_ptr<ActivityController> initWithRoom(const Value& room, const Value& activity, const Value& device,
                                                             bool pureRemote);
    // A bare controller without room, activity or devices (parsers' tests); initWithRoom is the
    // way for everything else.
    ActivityController();
    ~ActivityController() override;
    ActivityController(const ActivityController&) = delete;
    ActivityController& operator=(const ActivityController&) = delete;

    void detach();
    void detachFromCommandControllers();
    void deferredDetach();
    std::string description() const;

    // --- Notifications ---
    void registerForNotifications();
    void unregisterForNotifications();
    void remoteAccessConnectionQualityDidChangeNotification(const Notification& notification);
    void remoteAccessConnectionStatusDidChangeNotification(const Notification& notification);
    void serviceBrowserUPnPChangedNotification(const Notification& notification);
    void serviceBrowserDeviceResyncedNotification(const Notification& notification);
    void tovrinConfigDidChangeNotification(const Notification& notification);

    // --- Device records ---
    void updateDevice(const Value& device);
    void updateDevice(const Value& device, bool didUpdateNetworkSettings);
    void refreshDevice(std::string_view deviceUUID);
    void updateReceiverDevice(const Value& device);
    void updateGuideDevice(const Value& device);
    void addDevice(const Value& device);

    // --- Roles and records (readable from any thread) ---
    Value room() const;
    Value activity() const;
    Value device() const;
    Value volumeDevice() const;
    Value receiverDevice() const;
    Value progressDevice() const;
    Value guideDevice() const;
    Value shadowDevice() const;
    Value radioDevice() const;
    Value pairingDevice() const;
    Value refreshDevice() const;
    Array devices() const;  // a copy of the device list
    std::int64_t receiverZone() const;
    // The now-playing list, element 0 the current item; nil when none. A parser on another thread
    // may replace it: the new list is applied on the controller's loop, before any feedback the
    // parser reports after it.
    Value tunerArray() const;
    void setTunerArray(const Value& tunerArray);
    const std::shared_ptr<CommandParser>& commandParser() const { return commandParser_; }
    GuideDelegate* guideDelegate() const { return guideDelegate_.get(); }

    // Plain setters of the roles, for parsers' tests and front ends; set-up writes them itself.
    void setRoom(const Value& room) { setRole(room_, room); }
    void setActivity(const Value& activity) { setRole(activity_, activity); }
    void setDevice(const Value& device) { setRole(device_, device); }
    void setDevices(const Array& devices);
    void setReceiverDevice(const Value& device) { updateReceiverDevice(device); }
    // A zone that overrides the one the receiver record's category gives.
    void setReceiverZone(std::int64_t zone) { receiverZoneOverride_ = zone; }
    void setProgressDevice(const Value& device) { setRole(progressDevice_, device); }
    void setGuideDevice(const Value& device) { setRole(guideDevice_, device); }
    void setShadowDevice(const Value& device) { setRole(shadowDevice_, device); }
    std::string receiverInputName() const { return receiverInputString().value_or(""); }
    void setReceiverInputName(std::string name) { setReceiverInputString(std::move(name)); }
    std::string receiverModeName() const { return receiverModeString().value_or(""); }
    void setReceiverModeName(std::string name) { setReceiverModeString(std::move(name)); }

    std::shared_ptr<TovrinCodeSet> deviceCodeSet() const { return deviceCodeSet_; }
    std::shared_ptr<TovrinCodeSet> volumeCodeSet() const { return volumeCodeSet_; }
    std::shared_ptr<TovrinCodeSet> receiverCodeSet() const {
        std::lock_guard lock(publishedLock_);
        return receiverCodeSet_;
    }
    void setReceiverCodeSet(std::shared_ptr<TovrinCodeSet> codeSet) {
        std::lock_guard lock(publishedLock_);
        receiverCodeSet_ = std::move(codeSet);
    }
    std::shared_ptr<TovrinCodeSet> shadowCodeSet() const { return shadowCodeSet_; }
    std::shared_ptr<TovrinCodeSet> pairingCodeSet() const { return pairingCodeSet_; }
    const std::string& deviceCodeSetUUID() const { return deviceCodeSetUUID_; }

    // --- Queries ---
    Dictionary remoteDict() const;
    Array buttonArray() const;
    MutableArray feedbacks() const { return internalFeedbacks_; }
    std::optional<std::string> brand() const;
    std::optional<std::string> cat() const;
    std::int64_t type() const;
    Value remoteName() const;
    bool isiTunesSource() const;
    bool isXBMCSource() const;
    bool isPlexSource() const;
    bool isDishSource() const;
    bool isTiVoSource() const;
    bool isDirecTVSource() const;
    bool isSonosSource() const;
    bool isProxyDAAP() const;
    bool hasRepeat() const;
    bool hasShuffle() const;
    bool hasButtonTimer() const { return false; }
    bool hasIPVolume() const;
    double nextRepeatInterval(double previous, std::int64_t controllerType, std::int64_t repeat) const;

    // Media progress in the device status store under the progress device.
    std::int64_t elapsedSeconds() const;
    void setElapsedSeconds(std::int64_t seconds);
    std::int64_t progressChapter() const;
    void setProgressChapter(std::int64_t chapter);
    Value progressChapters() const;
    void setProgressChapters(const Value& chapters);
    std::int64_t totalSeconds() const;
    void setTotalSeconds(std::int64_t seconds);

    // --- Class helpers ---
    static std::optional<std::string> serialNumberToSonosNative(const std::optional<std::string>& serial, bool rincon,
                                                                bool zeroSuffix);
    // The extra device records through which a device is also driven over a second protocol;
    // nothing when there are none.
    static std::optional<Array> alternateDevicesForDevice(const Dictionary& device);
    static Value alternateDeviceForDevice(const Value& device, std::size_t index = 0);
    // The status command that polls a feedback type; nothing for other types.
    static std::optional<std::string> feedbackCommand(std::int64_t type);
    static double ntohVolume(double value, std::int32_t feedbackFormat);
    static double ntohSpeed(double value, std::int64_t feedbackFormat);

    // --- CommandParserDelegate; feedback (ActivityControllerFeedback.cpp) ---
    void incomingFeedback(std::int32_t code, const Value& value, const Value& device, const Value& params) override;
    void updateStatus(std::int64_t type, const Value& value, const Value& lastCommand) override;
    bool wantsFeedbackForDevice(const Value& device) override;

    void updateFrontendWithFeedback(std::int32_t code, const Value& value, const Value& device, const Value& params);
    void resetReceiverFeedback();
    Array chapterTimesFromChapters() const;
    std::int64_t chapterFromElapsed(std::int64_t elapsed) const;

    // --- Command status (ActivityControllerStatus.cpp) ---
    void attemptPairingStartForDevice(const Value& device);
    void attemptRegistrationForDevice(const Value& device);
    void showForbiddenAlert();

    // --- Polling (ActivityControllerPolling.cpp) ---
    void startFeedbackLoopImmediateUpdate(bool immediate);
    void stopFeedbackLoop();
    void pingFeedbackLoop();
    void feedbackTimerFired(Timer* timer);
    void responseReceived(const Value& device, std::int32_t type);
    void addFeedbackType(std::int32_t type, double frequency, const Value& params, const Value& device);
    void removeFeedbacksForDevice(const Value& device);
    void removeFeedbacksWithType(std::int32_t type);
    void removeAllFeedbacks();
    void replaceFeedbackAtIndex(std::size_t index, const Value& feedback);
    void resetFeedbackDisplays();
    const std::shared_ptr<Timer>& feedbackTimer() const { return feedbackTimer_; }
    std::int64_t feedbacksStart() const { return feedbacksStart_; }
    // The clock polling reads ("last" stamps, due tests); tests step it by hand.
    void setClock(std::function<Date()> clock) { clock_ = std::move(clock); }

    // --- Device list and configuration (ActivityControllerDeviceList.cpp) ---
    void recalculateDevicesList();
    void configureForDevice(const Value& device);
    void recalculateVolumeParameters();
    void updateRemoteStateWithRemoteName(const Value& name);
    bool isRelatedCommandController(const CommandController& controller) const;
    bool isRelatedDevice(const Value& device) const;
    void verifyDeviceFeedback(const Value& device);
    static std::int32_t deviceVolumeFeedbackFormat(const Value& device);
    bool commandControllerWillSendCommand(CommandController& controller, const MutableDictionary& command);
    void commandControllerDidHandleCommand(CommandController& controller, const MutableDictionary& command, bool sent);
    void removePendingCommandID(std::uint64_t commandID, const Value& device);

    // --- Plain state (ActivityController.cpp); set-up and feedback write these ---
#define AC_PROPERTY(Type, name, Setter, initial) \
public:                                          \
    Type name() const { return name##_; }        \
    void Setter(Type v) { name##_ = v; }         \
                                                 \
private:                                         \
    Type name##_ = initial;
    AC_PROPERTY(bool, ackMouse, setAckMouse, false)
    AC_PROPERTY(bool, asciiKeyDown, setAsciiKeyDown, false)
    AC_PROPERTY(bool, customDesign, setCustomDesign, false)
    AC_PROPERTY(bool, hasAirplay, setHasAirplay, false)
    AC_PROPERTY(bool, hasChaptersList, setHasChaptersList, false)
    AC_PROPERTY(bool, hasDVR, setHasDVR, false)
    AC_PROPERTY(bool, hasGuideJump, setHasGuideJump, false)
    AC_PROPERTY(bool, hasModeSet, setHasModeSet, false)
    AC_PROPERTY(bool, hasMouse, setHasMouse, false)
    AC_PROPERTY(bool, hasParamVolume, setHasParamVolume, false)
    AC_PROPERTY(bool, hasPlaylists, setHasPlaylists, false)
    AC_PROPERTY(bool, hasPlaySet, setHasPlaySet, false)
    AC_PROPERTY(bool, hasRecording, setHasRecording, false)
    AC_PROPERTY(bool, hasScreenFeedback, setHasScreenFeedback, false)
    AC_PROPERTY(bool, hasScreenStatus, setHasScreenStatus, false)
    AC_PROPERTY(bool, hasServiceList, setHasServiceList, false)
    AC_PROPERTY(bool, hasShadowKeyboard, setHasShadowKeyboard, false)
    AC_PROPERTY(bool, hasSonosGroups, setHasSonosGroups, false)
    AC_PROPERTY(bool, hasSpeed, setHasSpeed, false)
    AC_PROPERTY(bool, hasVolumeSet, setHasVolumeSet, false)
    AC_PROPERTY(bool, immediateVolume, setImmediateVolume, false)
    AC_PROPERTY(bool, needsChannelUpdate, setNeedsChannelUpdate, false)
    AC_PROPERTY(bool, proportionalMouse, setProportionalMouse, false)
    AC_PROPERTY(bool, pureRemote, setPureRemote, false)
    AC_PROPERTY(bool, relativeMouse, setRelativeMouse, false)
    AC_PROPERTY(bool, noContentMatch, setNoContentMatch, false)
    AC_PROPERTY(bool, forcedSSDP, setForcedSSDP, false)
    AC_PROPERTY(bool, hasDynamicZones, setHasDynamicZones, false)
    AC_PROPERTY(bool, attemptedRegistration, setAttemptedRegistration, false)
    AC_PROPERTY(bool, showForbiddenAlertComplete, setShowForbiddenAlertComplete, false)
    AC_PROPERTY(std::int32_t, volumeFormat, setVolumeFormat, 0)
    AC_PROPERTY(float, trackingParamVolume, setTrackingParamVolume, 0)
    AC_PROPERTY(float, elapsedSliderValue, setElapsedSliderValue, 0)
    AC_PROPERTY(ActivityUIProtocol*, uivc, setUivc, nullptr)
    AC_PROPERTY(std::int64_t, receiverMuted, setReceiverMuted, 0)
    AC_PROPERTY(double, dbVolume, setDbVolume, -1000.0)
    AC_PROPERTY(Value, dbSavedVolume, setDbSavedVolume, Value())
    AC_PROPERTY(double, speed, setSpeed, 0)
    AC_PROPERTY(std::int64_t, speedFormat, setSpeedFormat, 0)
    AC_PROPERTY(std::optional<std::string>, receiverInputString, setReceiverInputString, std::nullopt)
    AC_PROPERTY(std::optional<std::string>, receiverModeString, setReceiverModeString, std::nullopt)
    AC_PROPERTY(std::int64_t, mediaRepeatState, setMediaRepeatState, 0)
    AC_PROPERTY(std::int64_t, mediaShuffleState, setMediaShuffleState, 0)
    AC_PROPERTY(std::int64_t, mediaPlayState, setMediaPlayState, 0)
    AC_PROPERTY(std::int64_t, previousMediaPlayState, setPreviousMediaPlayState, 0)
    AC_PROPERTY(Value, mediaKind, setMediaKind, Value())
    AC_PROPERTY(Value, airPlayState, setAirPlayState, Value())
    AC_PROPERTY(Value, kaleidescapePlayers, setKaleidescapePlayers, Value())
    AC_PROPERTY(std::optional<std::string>, inputPrefix, setInputPrefix, std::nullopt)
    AC_PROPERTY(Value, keyDown, setKeyDown, Value())
    AC_PROPERTY(Value, keyUp, setKeyUp, Value())
    AC_PROPERTY(Value, keyString, setKeyString, Value())
    AC_PROPERTY(Value, keyStringEnd, setKeyStringEnd, Value())
    AC_PROPERTY(Value, thermostatsDict, setThermostatsDict, Value())
    AC_PROPERTY(std::optional<Date>, lastVolumeSet, setLastVolumeSet, std::nullopt)
    AC_PROPERTY(std::uint64_t, trackingCmd, setTrackingCmd, 0)
    AC_PROPERTY(Value, trackingDevice, setTrackingDevice, Value())
    AC_PROPERTY(Value, trackingDict, setTrackingDict, Value())
    AC_PROPERTY(std::optional<std::string>, savedKeyboardString, setSavedKeyboardString, std::nullopt)
    AC_PROPERTY(std::int64_t, activityBehavior, setActivityBehavior, 0)
    AC_PROPERTY(Value, hasVolumeFeedback, setHasVolumeFeedback, Value())
    AC_PROPERTY(std::optional<std::string>, defaultArea, setDefaultArea, std::nullopt)
    AC_PROPERTY(std::optional<Date>, lastChapterPreviousDate, setLastChapterPreviousDate, std::nullopt)
#undef AC_PROPERTY

public:
    // Read by parsers on their own loop, so held atomically.
    bool receiverColdShutdown() const { return receiverColdShutdown_.load(); }
    void setReceiverColdShutdown(bool v) { receiverColdShutdown_.store(v); }
    bool showMediaDisplay() const { return showMediaDisplay_.load(); }
    void setShowMediaDisplay(bool v) { showMediaDisplay_.store(v); }
    std::int64_t receiverOnStatus() const { return receiverOnStatus_.load(); }
    void setReceiverOnStatus(std::int64_t v) { receiverOnStatus_.store(v); }

    bool detached() const { return detached_.load(); }
    void setReceiverMutedStatus(std::int64_t muted) { receiverMuted_ = muted; }

private:
    void setUp(const Value& room, const Value& activity, const Value& device, bool pureRemote);

    // Runs `work` on the controller's loop: at once when called there, else queued, and dropped
    // when the controller has gone by then.
    bool handOver(std::function<void(ActivityController&)> work);
    bool onOwnerLoop() const;

    void setRole(Value& field, const Value& value);
    void publishDevices();
    Date now() const { return clock_ ? clock_() : Date::now(); }

    // Feedback handlers (ActivityControllerFeedback.cpp)
    void receivedPowerFeedbackValue(const Value& value, const Value& device, const Value& params);
    void receivedVolumeFeedbackValue(const Value& value, const Value& device, const Value& params);
    void receivedMuteFeedbackValue(const Value& value, const Value& device, const Value& params);
    void receivedInputFeedbackValue(const Value& value, const Value& device, const Value& params);
    void receivedModeFeedbackValue(const Value& value, const Value& device, const Value& params);
    void receivedTotalElapsedFeedbackValue(const Value& value);
    void receivedTotalSecondsFeedbackValue(const Value& value);
    void receivedChaptersFeedbackValue(const Value& value);
    void receivedDVRInfoFeedbackValue(const Value& value);
    void receivedDVRItemsFeedbackValue(const Value& value);
    void receivedManifestStatusFeedbackValue(const Value& value, const Value& device);
    void receivedThermoUpdate(const Value& value);
    bool receivedTunerStatus(const Value& value, const Value& device);
    bool isKnownDevice(const Value& device) const;
    bool isVolumeFeedbackDevice(const Value& device, std::int64_t zone) const;
    void cacheFeedback(std::int32_t code, const Value& value, const Value& device, const Value& params);
    void sendFeedbackEvent(std::int32_t code, const Value& value, const Value& device, const Value& params);

    // Device configuration (ActivityControllerDeviceList.cpp, ActivityControllerDeviceConfiguration.cpp)
    // Role tests by record equality.
    struct DeviceRoles {
        bool main = false, shadow = false, mainOrShadow = false, volume = false, guide = false, volumeRole = false;
    };
    DeviceRoles rolesForDevice(const Value& device) const;
    void configureBuiltIn(const Value& device, std::int64_t type, const DeviceRoles& roles, const std::shared_ptr<TovrinCodeSet>& codeSet,
                          const std::shared_ptr<CommandController>& controller);
    bool isRelatedDeviceListed(const Value& device) const;
    double specFrequency(const Value& frequency) const;
    void configureReceiver(const Value& device, const DeviceRoles& roles, const std::shared_ptr<CommandController>& controller);
    void configureFromMetadata(const Value& device, const Dictionary& configuration, const DeviceRoles& roles);
    void applyReceiverItems(const Value& device, const DeviceRoles& roles, std::optional<std::int64_t>* statusType,
                            std::optional<std::int64_t>* lineStatusType, bool* queryMode);
    void configureMouseAndKeys(const Value& device);
    void appendFeedbackEntry(const Array& types, const Value& device, const Value& param = Value());
    void appendListedDevice(const Value& device, bool unlessListed);

    // Main-loop ownership and the records other threads read.
    std::shared_ptr<RunLoop> ownerLoop_;
    mutable std::mutex publishedLock_;
    Value room_, activity_, device_, volumeDevice_, receiverDevice_, progressDevice_, guideDevice_, shadowDevice_,
        radioDevice_, pairingDevice_, refreshDevice_;
    Value tunerArray_;
    Array publishedDevices_ = Array::make();
    std::optional<std::int64_t> receiverZoneOverride_;

    std::atomic<bool> detached_{false};
    std::atomic<bool> receiverColdShutdown_{false}, showMediaDisplay_{false};
    std::atomic<std::int64_t> receiverOnStatus_{0};
    std::recursive_mutex detachLock_;

    std::shared_ptr<CommandParser> commandParser_;
    std::unique_ptr<GuideDelegate> guideDelegate_;
    std::shared_ptr<TovrinCodeSet> deviceCodeSet_, volumeCodeSet_, receiverCodeSet_, shadowCodeSet_, pairingCodeSet_;
    std::string deviceCodeSetUUID_;

    MutableArray internalDevices_ = MutableArray::make();
    MutableDictionary internalRemoteDict_ = MutableDictionary::make();
    MutableArray internalButtonArray_ = MutableArray::make();
    MutableArray internalFeedbacks_ = MutableArray::make();

    std::shared_ptr<Timer> feedbackTimer_;
    std::int64_t feedbacksStart_ = 0;
    std::function<Date()> clock_;

    std::vector<ObserverToken> observers_;
};
