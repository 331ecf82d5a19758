#pragma once
// ActivityController: the live state of one activity of one room while something uses it (a
// handset that shows it, a voice request, a command session, a trigger, a hub-relay command).
//
// Class operations (Sonos identifiers, volume, speed and parameter formats, alternate devices)
// keep no per-controller state and are safe from any thread.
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

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "activities/HandledCommandReport.h"
#include "devices/CommandSendOptions.h"
#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "guide/GuideActivity.h"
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
    // Held buttons, sliders and the action walk. visible(): nothing when the front end cannot tell,
    // which counts as not visible.
    virtual void setVolumeLabels(double /*dbVolume*/) {}
    virtual void setSpeedLabels() {}
    virtual void setMute(bool /*muted*/) {}
    virtual std::optional<bool> visible() { return std::nullopt; }
    virtual void buttonEnd(const Value& /*button*/) {}
    virtual void accessURL(const std::string& /*url*/, std::int64_t /*opensType*/, bool /*retry*/) {}
};

class ActivityController : public CommandParserDelegate,
                           public FeedbackActivityState,
                           public GuideActivity,
                           public std::enable_shared_from_this<ActivityController> {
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
    // The line has commands queued, or another activity controller or a trigger uses it.
    bool isLineHeldByOthers(const CommandController& controller, const Value& record) const;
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
    void updateDevice(const Value& device) override;
    void updateDevice(const Value& device, bool didUpdateNetworkSettings);
    void refreshDevice(std::string_view deviceUUID) override;
    void updateReceiverDevice(const Value& device);
    void updateGuideDevice(const Value& device);
    void addDevice(const Value& device);

    // --- Roles and records (readable from any thread) ---
    Value room() const;
    Value activity() const;
    Value device() const override;
    Value volumeDevice() const;
    Value receiverDevice() const override;
    Value progressDevice() const override;
    Value guideDevice() const override;
    Value shadowDevice() const override;
    Value radioDevice() const;
    Value pairingDevice() const;
    Value refreshDevice() const;
    Array devices() const override;  // a copy of the device list
    // Whether a record of the device list passes `test`: read in place on the controller's loop,
    // elsewhere from a copy.
    template <class Test>
    bool anyListedDevice(Test test) const {
        if (onOwnerLoop()) return std::any_of(ownDevices().begin(), ownDevices().end(), test);
        const Array listed = devices();
        return std::any_of(listed.begin(), listed.end(), test);
    }
    std::int64_t receiverZone() const override;
    // The now-playing list, element 0 the current item; nil when none. A parser on another thread
    // may replace it: the new list is applied on the controller's loop, before any feedback the
    // parser reports after it.
    Value tunerArray() const override;
    void setTunerArray(const Value& tunerArray) override;
    const std::shared_ptr<CommandParser>& commandParser() const { return commandParser_; }
    GuideDelegate* guideDelegate() const override { return guideDelegate_.get(); }
    // Results parsers hand straight to the guide; applied on the controller's loop.
    void guideFeedback(const Value& value, std::int32_t code, const Value& device) override;
    void guidePopPlaylist() override;

    // Plain setters of the roles, for parsers' tests and front ends; set-up writes them itself.
    void setRoom(const Value& room) { setRole(room_, room); }
    void setActivity(const Value& activity) { setRole(activity_, activity); }
    void setDevice(const Value& device) { setRole(device_, device); }
    void setDevices(const Array& devices);
    void setReceiverDevice(const Value& device) { updateReceiverDevice(device); }
    // A zone that overrides the one the receiver record's category gives.
    void setReceiverZone(std::int64_t zone) {
        receiverZoneOverride_ = zone;
        rolesChanged();
    }
    void setProgressDevice(const Value& device) { setRole(progressDevice_, device); }
    void setGuideDevice(const Value& device) { setRole(guideDevice_, device); }
    void setShadowDevice(const Value& device) { setRole(shadowDevice_, device); }
    std::string receiverInputName() const { return receiverInputString().value_or(""); }
    void setReceiverInputName(std::string name) { setReceiverInputString(std::move(name)); }
    std::string receiverModeName() const override { return receiverModeString().value_or(""); }
    void setReceiverModeName(std::string name) { setReceiverModeString(std::move(name)); }

    std::shared_ptr<TovrinCodeSet> deviceCodeSet() const { return deviceCodeSet_; }
    std::shared_ptr<TovrinCodeSet> volumeCodeSet() const { return volumeCodeSet_; }
    std::shared_ptr<TovrinCodeSet> receiverCodeSet() const override {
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
    bool hasButtonTimer() const { return buttonTimer() != nullptr; }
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

    // --- Format tables: volumes, speeds, parameters ---------------------------------------------
    // Class operations that keep no state beyond the format-302 tables; safe from any thread.
    // Volumes and speeds are floats, as devices and handsets send them: the table boundaries are
    // float values, so 0.76 read from a reply is 0.76.
    // Unknown formats have a defined answer: no range, the volume unchanged, speed 1, the floor as
    // text. Nothing here throws or crashes on bad input.
    //
    //   getFeedbackFormat(50, &min, &max)        -> -80.5, 16.5
    //   ntohVolume(30, 5) -> -52;  htonVolume(100, 302) -> 256
    //   ntohSpeed(1.13f, 2) -> 4;  htonParamSpeed(6, 2) -> "2.00"
    //   deviceNativeFormatString(-40.5f, 50)     -> "395"
    //   normalizeParamString("245", 0, 2)        -> "24.5"
    //   getParamFormat(".VOLUME SET", codeSet)   -> the code set's ".VOLUME FORMAT" entry

    // Volumes and speeds (ActivityControllerFormats.cpp). Either out pointer may be null.
    static void getFeedbackFormat(std::int64_t format, float* min, float* max);
    static float mapVolume(float volume, bool ntoh, std::int64_t feedbackFormat);
    static float ntohVolume(float volume, std::int64_t feedbackFormat);
    static float htonVolume(float volume, std::int64_t feedbackFormat);
    static float ntohSpeed(float speed, std::int64_t feedbackFormat);
    static float htonSpeed(float speed, std::int64_t feedbackFormat);
    static std::string htonParamSpeed(float speed, std::int64_t feedbackFormat);
    // The display text of a speed in a speed format ("2X", "S3", "-¼X"); nothing above 5.
    static std::optional<std::string> deviceNativeSpeedString(float speed, std::int64_t speedFormat);
    // dB of a Denon volume text ("395" -40.5, "40" -40, "99" and "995" -80.5).
    static float decodeDenonVolume(std::string_view text);
    // Shuffle 0 off, 1 on; repeat 0 off, 1 all, 2 one.
    static std::string sonosModeStringForMediaShuffleState(std::int64_t shuffle, std::int64_t repeat);
    static std::optional<std::string> heosModeStringForMediaShuffleState(std::int64_t shuffle);
    static std::optional<std::string> heosModeStringForMediaRepeatState(std::int64_t repeat);
    // The status command that asks a device for a feedback code (".VOLUME STATUS" for 4); nothing
    // for a code no command asks for.
    static std::optional<std::string> feedbackCommand(std::int32_t feedbackType);
    // 0, 500 or 32054: whether a code is one of the device's basic states, a channel detail or
    // anything else; the device's "type" (number or numeric text) decides for some codes.
    static std::int32_t simplifiedFeedbackCommand(std::int32_t feedbackType, const Dictionary& device);

    // Command parameters (ActivityControllerParamFormats.cpp).
    // The parameter format of a command: its code set's "<first word> FORMAT" entry; 0 for a
    // command not starting with "." or without such an entry (or without a code set).
    static std::int64_t getParamFormat(std::string_view command, TovrinCodeSet* codeSet);
    // A normalised value as the device's own text.
    static std::string deviceNativeFormatString(float value, std::int64_t format);
    // What a person typed, turned in place into the native texts; either pointer may be null and
    // an absent text stays absent.
    static void userParamsToNativeString(std::int64_t format, std::optional<std::string>* p1, std::optional<std::string>* p2);
    // A native text as a person reads it; paramID counts from 0. Format 2002 names the configured
    // Sonos player whose native identifier the text is.
    static std::optional<std::string> normalizeParamString(const std::optional<std::string>& text, std::int64_t paramID,
                                                           std::int64_t format);
    // The label of a parameter field (nothing when the format has none for that field) and, through
    // placeholder when given, its example text (or nothing).
    static std::optional<std::string> getParamLabel(std::int64_t format, std::string_view command, std::int64_t paramNum,
                                                    std::optional<std::string>* placeholder);

    // --- End of the format tables ---------------------------------------------------------------

    // --- Held buttons (ActivityControllerHeldButtons.cpp) ---------------------------------------
    // A held button: the action walk sends the first command, sets the tracked device and calls
    // buttonStart(); the repeat timer then sends the command again on every tick until
    // actionButtonEnd() (or detach()). Repeat mode -1 refreshes a command the command controller
    // keeps repeating; -2 resends it with ticks coming faster, down to the device's interval.
    // Sliders are tracked locally while they move and committed as one absolute command. Repeat and
    // shuffle buttons send the command for the next mode and report that mode as feedback at once.
    // All of it runs on the controller's loop; calls from elsewhere are handed over to it.
    void buttonStart(const Value& action, double interval);
    void buttonRepeatTimer(Timer& timer);
    void actionButtonEnd(const Value& button);
    void actionButtonEndIndex(std::int64_t index);
    void actionRepeatButton();
    void actionShuffleButton();
    void actionTrackingUpdateVolume(double volume);
    void actionTrackingCommitVolume();
    void actionTrackingUpdateElapsedSliderValue(float seconds);
    void actionTrackingCommitElapsedSliderValue();
    // The volume range in dB of the controller's volume format (or of the "vformat" record of the
    // volume device with dynamic zones); 0 when unknown.
    double dbMinVolume() const;
    double dbMaxVolume() const;
    // The held button's timer while it runs, else nothing; and its interval in seconds (before
    // any time scale), 0 when none runs.
    std::shared_ptr<Timer> buttonTimer() const;
    double buttonTimerInterval() const { return buttonTimer() ? buttonInterval_ : 0.0; }
    // Tests and benchmarks run the repeat timer faster: it fires after interval x scale, while the
    // intervals the schedule computes stay the device's.
    void setButtonTimeScale(double scale) { buttonTimeScale_ = scale > 0 ? scale : 1.0; }

private:
    void scheduleButtonTimer(double interval);
    void invalidateButtonTimer();
    std::weak_ptr<Timer> buttonTimer_;  // the run loop owns a valid timer
    double buttonInterval_ = 0;
    double buttonTimeScale_ = 1.0;

public:
    // --- End of held buttons ----------------------------------------------------------------------

    // --- Action execution (ActivityControllerActions.cpp, ActivityControllerCommandRewriting.cpp) ---
    // Walks an action list on the controller's loop, item by item: global delays move the list's
    // execution clock (and commands after one carry it as "exectime"), conditions test an
    // activity's toggle state, URL and activity items run, and command items are rewritten for the
    // device (mute, volume, play, chapters, speed) and sent through its command controller.
    //   ac->actionExecuteCommands(Value(Array::make({Value(Dictionary::make({{"command", "POWER ON"}}))})),
    //                             Value(Dictionary::make({{"skipConfirmation", true}})), ActionTracking::off);
    // Bad items (not a record, a parameter that is not text or a number, a device that is not one
    // of the controller's) are logged and skipped; the rest of the list runs. URL items fetched by
    // the hub must be http or https to a host on the home network or a configured device's address.
    // The answer names every command item that sent nothing ("missing device X", "missing command
    // X for device Y", ...); it is empty when all went out, and when the walk was handed over to
    // the controller's own loop (whose log then tells).
    // on: a held command of the list (repeat -1) is tracked and repeats until its button is released;
    // off: every command goes out once.
    enum class ActionTracking { off, on };
    using ActionFailures = std::vector<std::string>;
    ActionFailures actionExecuteCommands(const Value& actions, const Value& actionParams, ActionTracking tracking);
    ActionFailures actionExecuteCommands(const Value& actions, ActionTracking tracking, std::function<void()> completionBlock);
    // The same, without a completion, for a command session's press whose lookup noted the use of
    // the session in this step: the commands it queues do not note it again.
    ActionFailures actionExecuteSessionCommands(const Value& actions, ActionTracking tracking);
    void actionExecuteCommands(const Value& actions, ActionTracking tracking, double afterDelay, std::function<void()> completionBlock);
    // The queued command's index; nothing when it did not go out (logged by its controller).
    std::optional<std::uint64_t> actionExecuteRawCommand(const Value& code, const Value& refreshCode, const Value& endCode,
                                                         const std::optional<std::string>& commandName, const Value& device,
                                                         const CommandSendOptions& options,
                                                         const std::optional<Dictionary>& params, std::function<void()> completionBlock);
    void addPendingCommandID(std::uint64_t commandID, const Value& device);
    // Commands the command controller carries out itself (wake-on-LAN, DIAL).
    static bool isIntrinsicCommand(std::string_view command);
    // Whether the hub may fetch this URL for an action: http or https to a private, link-local or
    // loopback address literal, or to the address of a device of the configuration.
    static bool isHomeNetworkURL(std::string_view url);
    // Start in seconds of chapter n (clamped to the chapter list); 0 without chapters.
    std::int64_t elapsedFromChapter(std::int64_t chapter) const;

private:
    enum class ActionOutcome { send, next, stop };
    // One command item on its way through rewriting (ActivityControllerCommandRewriting.cpp).
    // The command's text and code set stay with the walk (its item, a literal, the controller or
    // the walk's own holder) while the item is rewritten and sent.
    struct ActionCommand {
        std::string_view command;
        Value param;  // nil: none
        bool namesDevice = false;
        bool forAnotherDevice = false;
        bool namesVolumeDevice = false;
        TovrinCodeSet* codeSet = nullptr;
        bool volumeFlags = true;  // cleared when a named device's own volume rules applied
    };
    ActionOutcome rewriteCommand(ActionCommand& item);
    ActionOutcome rewriteMute(ActionCommand& item);
    ActionOutcome rewriteVolumeStep(ActionCommand& item);
    ActionOutcome rewritePlayback(ActionCommand& item);
    bool volumeTrackingApplies(const ActionCommand& item) const;
    ActionOutcome trackVolume(ActionCommand& item);
    void runActivityItem(const Dictionary& item, const Value& actionParams);
    // The record an item's "deviceuuid" names: the device list's first with that uuid, else the
    // configuration's (nil for none); `listed` tells which.
    Value namedDevice(const std::string& uuid, bool& listed);
    // The controllers a walk queued commands on, in the order first used (ActivityControllerActions.cpp).
    struct QueuedOn;
    // On the owner loop, the walk and the servicing of what it queued; handed over from elsewhere.
    // `useNoted`: the caller noted the managed entry's use in this step.
    ActionFailures runActions(const Value& actions, const Value& actionParams, ActionTracking tracking, bool useNoted);
    // The walk itself: each item by its kind (ActivityControllerActions.cpp).
    struct Walk;
    struct ItemFields;
    struct NamedTarget;
    enum class WalkStep { next, stop };
    void walkActions(const Array& list, const Value& actionParams, bool withTracking, QueuedOn& queuedOn, ActionFailures& failures);
    static void walkDelayStep(const ItemFields& fields, Walk& walk);
    static bool conditionHolds(const Value& condition);
    WalkStep walkURLItem(const std::string& url, const Value& opens, Walk& walk);
    std::optional<NamedTarget> trackNamedDevice(const Value& deviceUUID, const std::string* command, Walk& walk);
    WalkStep walkCommandItem(const Dictionary& item, const ItemFields& fields, const std::string& command, const NamedTarget& named, Walk& walk);

    std::function<void()> actionExecuteCommandsCompletionBlock_;

public:
    // --- End of action execution ---

    // --- Volume texts (ActivityControllerVolume.cpp) ------------------------------------------------
    // How front ends show the volume: dbMinVolume()/dbMaxVolume() give the range, these the texts.
    // Receivers of volume formats 200, 204, 300-302, 400-405 and 407 show whole numbers, all others
    // one decimal. A receiver with dynamic zones takes its range from its record's "vformat"
    // {"min", "max", "step"}; with "thxvolume" a raw step v shows as v x 0.5 - 80.5 dB.
    //   dbVolumeTextForDBVolume(-35.7)  -> "-35" (format 400), "-35.7" (format 406)
    //   volume(&whole, &decimal, &decibel, -35.5)  -> "-35", ".5", true (format 1)
    // Undetermined (-1000) gives nothing, below -80 dB "--". The device form reads the format and
    // dynamic zones from the device's code set and ignores the saved (muted) volume.
    std::string dbVolumeTextForDBVolume(double dbVolume) const;
    std::string dbMinVolumeText() const;
    std::string dbMaxVolumeText() const;
    void volume(std::optional<std::string>* whole, std::optional<std::string>* decimal, bool* decibel, double dbVolume) const;
    void volume(std::optional<std::string>* whole, std::optional<std::string>* decimal, bool* decibel, const Value& device,
                double dbVolume) const;
    // --- End of volume texts -------------------------------------------------------------------------

    // --- Remote title, thermostats and button groups (ActivityControllerRemoteTitle.cpp) -----------
    // What a front end that shows the activity's remote asks for; nothing in the hub calls them.
    //   ac->remoteTitleWithDefault("Remote")   the activity's design name, else the device's brand
    //                                          and category ("Acme TV-100"), else brand and type name
    //   ac->thermostatModesForDict(thermostat) mode actions {"name", "command", "param", "device",
    //                                          "icon"} that changeThermostatMode() sends
    //   ac->commitThermostatChange(thermostat) sends the edited set points "eheat"/"ecool" when they
    //                                          differ from the last sent "lheat"/"lcool"
    //   ac->addButtonGroups(buttons) / removeButtonGroups()   after the 2004 button; 9000..9001 runs
    // Thermostat dictionaries: "id", "device" (uuid), "fahr", "mode", "fan", "modes", "canheat",
    // "cancool", the edited and last sent set points. A thermostat whose device is not in the home is
    // logged and nothing is sent.
    std::optional<std::string> setupRemoteStateWithName(const std::optional<std::string>& name);
    // The generated layout ({"buttons", "or", ...}); an empty one means none.
    void setRemoteDict(const Dictionary& remote) { internalRemoteDict_ = remote.mutableCopy(); }
    std::optional<std::string> remoteTitleWithDefault(const std::optional<std::string>& defaultTitle) const;
    static bool widgetAllowedAction(const Value& action);
    Array thermostatModesForDict(const Dictionary& thermostat) const;
    static void thermostatLimitsForDict(const Dictionary& thermostat, float* min, float* max, float* step);
    void changeThermostatMode(const Dictionary& modeAction);
    void toggleThermostatFan(const Dictionary& thermostat);
    void commitThermostatChange(MutableDictionary& thermostat);
    void addButtonGroups(const Array& buttons);
    void removeButtonGroups();
    // --- End of remote title, thermostats and button groups -----------------------------------------

    // --- CommandParserDelegate; feedback (ActivityControllerFeedback.cpp) ---
    void incomingFeedback(std::int32_t code, const Value& value, const Value& device, const Value& params) override;
    // What handling a feedback decides from the feedback roles alone (FeedbackRoles): whether it is
    // taken at all (a device the home still holds; a main-device code from the main device) and
    // whether the code's own handler applies (the volume device, the receiver and its zone, the
    // main tuner). Controllers of equal roles decide the same. On the controller's loop.
    struct FeedbackDecision {
        bool known = true;
        bool taken = true;
        bool applies = true;
        // The params' zone and "param", read once.
        std::int64_t zone = 0;
        Value param;
    };
    FeedbackDecision decideFeedback(std::int32_t code, const Value& device, const Value& params) const;
    // One feedback on its way through the controllers that take it: one controller alone, or a
    // group of controllers of equal roles (LineRecord), whose first decides and leads and whose
    // others follow (SharedReplyParse). What they all need of it alike is worked out here the
    // first time one asks, and kept for the others: the dB of a volume in each volume format,
    // whether a guide reads the code, whether debug lines are written, whether a loop is this
    // thread's. The value, device and params are the caller's and outlive the pass.
    class FeedbackPass {
    public:
        FeedbackPass(std::int32_t code, const Value& value, const Value& device, const Value& params, FeedbackDecision decision);
        std::int32_t code() const { return code_; }
        const Value& value() const { return value_; }
        const Value& device() const { return device_; }
        const Value& params() const { return params_; }
        const FeedbackDecision& decision() const { return decision_; }
        // The value as handsets get it: power given as text is its number.
        const Value& handsetValue() { return code_ != FeedbackPower ? value_ : powerNumber(); }
        // The volume value in dB as a controller of this volume format reads it (ntohVolume).
        float dbVolume(std::int32_t format) { return volume_ && volume_->first == format ? volume_->second : readVolume(format); }
        bool guideReads(GuideDelegate& guide) { return guideReads_ ? *guideReads_ : askGuide(guide); }
        bool logged() { return logged_ ? *logged_ : askLog(); }
        bool onLoop(const RunLoop* loop) { return !loop || (loop == checkedLoop_ ? onCheckedLoop_ : askLoop(loop)); }

    private:
        const Value& powerNumber();
        float readVolume(std::int32_t format);
        bool askGuide(GuideDelegate& guide);
        bool askLog();
        bool askLoop(const RunLoop* loop);
        std::int32_t code_;
        const Value& value_;
        const Value& device_;
        const Value& params_;
        FeedbackDecision decision_;
        std::optional<Value> powerNumber_;
        std::optional<std::pair<std::int32_t, float>> volume_;
        std::optional<bool> guideReads_, logged_;
        const RunLoop* checkedLoop_ = nullptr;
        bool onCheckedLoop_ = false;
    };
    // The first handling of a feedback by a group: in full, events and cache included. Off the
    // controller's loop it is handed over and decided there.
    void leadFeedback(FeedbackPass& pass);
    // The one way a follower takes a feedback its group's lead has just handled with `pass` in the
    // same report (ReceivedFeedbackReport): it applies it to its own state, feedback list, front
    // end, guide and polling, and skips what the lead sent out (the events, the feedback cache,
    // the pure controller's copy), which would be the very same. What the lead dropped it drops
    // without a word. Off its loop it is handed over and handled there in full.
    void followFeedback(FeedbackPass& pass) {
        if (!pass.onLoop(ownerLoop())) return incomingFeedback(pass.code(), pass.value(), pass.device(), pass.params());
        const FeedbackDecision& decision = pass.decision();
        if (detached() || !decision.known || !decision.taken) return;
        // Most followers keep no feedback list and have no front end, and their guide reads none of
        // the code: they have nothing to tell of it but the tuner list, which the cache takes of
        // each; a volume in their format (most of the chatter) is then their dB and no more.
        const bool tells = internalFeedbacks_.count() != 0 || uivc_ || (guideDelegate_ && pass.guideReads(*guideDelegate_));
        if (!tells && pass.code() == FeedbackVolume) {
            if (decision.applies) receivedVolumeFeedbackValue(pass);
            return;
        }
        if (applyFeedback(pass, false) && (tells || pass.code() == FeedbackTunerUpdate)) tellFeedback(pass, false);
    }
    // What decides how a feedback or a written command's report applies to the controller, apart
    // from its own state: its role records, receiver zone, device list, activity, pure-remote
    // flag, and whether a front end decides for it. Read at feedbackRolesVersion(), which moves
    // whenever any of them changes.
    struct FeedbackRoles {
        Value device, volumeDevice, receiverDevice, shadowDevice, guideDevice, pairingDevice, radioDevice, activityUUID;
        Array devices = Array::make();
        std::int64_t receiverZone = 0;
        bool pureRemote = false, frontEnd = false;
        // Equal roles; a front end is equal to nothing, since it decides for itself.
        bool alike(const FeedbackRoles& other) const;
        // The same for roles alike.
        std::size_t hash() const;
    };
    FeedbackRoles feedbackRoles() const;
    // Moves (to a number no controller had before) whenever a role record, the device list or the
    // receiver zone changes; 0 while none was ever set.
    std::uint64_t feedbackRolesVersion() const { return feedbackRolesVersion_.load(std::memory_order_acquire); }
    // Its number among the controllers this process made, never another's: a table keeps what it
    // knows of a controller under it, as a later controller may take a freed one's address.
    std::uint64_t serial() const { return serial_; }
    bool onItsLoop() const { return onOwnerLoop(); }
    // The loop it is driven on (nil: any).
    const RunLoop* ownerLoop() const { return ownerLoop_.get(); }
    void updateStatus(std::int64_t type, const Value& value, const Value& lastCommand) override;
    bool wantsFeedbackForDevice(const Value& device) override;
    // The same answer for the device's controller, when the caller has looked it up already.
    bool wantsFeedbackFromController(const CommandController* controller) const;

    void updateFrontendWithFeedback(std::int32_t code, const Value& value, const Value& device, const Value& params,
                                    const FeedbackDecision& decision);
    static inline const Value kNoRecord{};
    void logFrontendFeedback(std::int32_t code, const Value& value, const Value& device, const FeedbackDecision& decision);
    void resetReceiverFeedback() override;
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
    // One report of a written command (the manager reads `handled` once for every controller), to
    // a controller the manager found related to `controller`.
    void commandControllerDidHandleCommand(CommandController& controller, const CommandParser::HandledCommand& handled, bool sent);
    // A report that the lead of this controller's group (LineRecord: equal feedback roles) has
    // just heard in full: its status and events are the lead's; only the sender's rule the lead's
    // receiver found for it (`rule`, for the command's `device`), which reads this controller's own
    // receiver state, is left to apply.
    void followHandledCommand(CommandParser::SenderRule rule, const Dictionary& device, const CommandParser::HandledCommand& handled);

    // --- Plain state (ActivityController.cpp); set-up and feedback write these ---
#define AC_PROPERTY(Type, name, Setter, initial)    \
public:                                             \
    Type name() const { return name##_; }           \
    void Setter(Type v) { name##_ = std::move(v); } \
                                                    \
private:                                            \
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
public:
    bool pureRemote() const { return pureRemote_; }
    void setPureRemote(bool pure) {
        pureRemote_ = pure;
        rolesChanged();
    }

private:
    bool pureRemote_ = false;
    AC_PROPERTY(bool, relativeMouse, setRelativeMouse, false)
    AC_PROPERTY(bool, noContentMatch, setNoContentMatch, false)
    AC_PROPERTY(bool, forcedSSDP, setForcedSSDP, false)
    AC_PROPERTY(bool, hasDynamicZones, setHasDynamicZones, false)
    AC_PROPERTY(bool, attemptedRegistration, setAttemptedRegistration, false)
    AC_PROPERTY(bool, showForbiddenAlertComplete, setShowForbiddenAlertComplete, false)
    AC_PROPERTY(std::int32_t, volumeFormat, setVolumeFormat, 0)
    AC_PROPERTY(float, trackingParamVolume, setTrackingParamVolume, 0)
    AC_PROPERTY(float, elapsedSliderValue, setElapsedSliderValue, 0)
public:
    ActivityUIProtocol* uivc() const { return uivc_; }
    // A front end decides feedback and status for itself (FeedbackRoles): its coming and going
    // moves the roles' version.
    void setUivc(ActivityUIProtocol* frontEnd) {
        uivc_ = frontEnd;
        rolesChanged();
    }

private:
    ActivityUIProtocol* uivc_ = nullptr;
    AC_PROPERTY(std::int64_t, receiverMuted, setReceiverMuted, 0)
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
    AC_PROPERTY(std::optional<std::uint64_t>, trackingCmd, setTrackingCmd, std::nullopt)
    AC_PROPERTY(Value, trackingDevice, setTrackingDevice, Value())
    AC_PROPERTY(Value, trackingDict, setTrackingDict, Value())
    AC_PROPERTY(std::optional<std::string>, savedKeyboardString, setSavedKeyboardString, std::nullopt)
    AC_PROPERTY(std::int64_t, activityBehavior, setActivityBehavior, 0)
    AC_PROPERTY(Value, hasVolumeFeedback, setHasVolumeFeedback, Value())
    AC_PROPERTY(std::optional<std::string>, defaultArea, setDefaultArea, std::nullopt)
    AC_PROPERTY(std::optional<Date>, lastChapterPreviousDate, setLastChapterPreviousDate, std::nullopt)
#undef AC_PROPERTY

public:
    double dbVolume() const override { return dbVolume_; }
    void setDbVolume(double v) { dbVolume_ = v; }

    // Read by parsers on their own loop, so held atomically.
    bool receiverColdShutdown() const override { return receiverColdShutdown_.load(); }
    void setReceiverColdShutdown(bool v) { receiverColdShutdown_.store(v); }
    bool showMediaDisplay() const override { return showMediaDisplay_.load(); }
    void setShowMediaDisplay(bool v) { showMediaDisplay_.store(v); }
    std::int64_t receiverOnStatus() const override { return receiverOnStatus_.load(); }
    void setReceiverOnStatus(std::int64_t v) override { receiverOnStatus_.store(v); }

    bool detached() const { return detached_.load(); }
    // The lines of the device list (CommandController::lineKeyOfRecord), each once.
    std::vector<std::string> deviceLineKeys() const;
    // Set while the manager's tables hold the controller: each move of its roles and each new
    // device list is then reported to it (ActivityControllerManager::activityControllerRolesDidChange,
    // activityControllerDevicesDidChange), which finds a line's controllers by that list and groups
    // them by their roles.
    void setReportsDevicesToManager(bool reports) { reportsDevicesToManager_.store(reports); }
    void setReceiverMutedStatus(std::int64_t muted) { receiverMuted_ = muted; }

private:
    void setUp(const Value& room, const Value& activity, const Value& device, bool pureRemote);

    // Runs `work` on the controller's loop: at once when called there, else queued, and dropped
    // when the controller has gone by then.
    bool handOver(std::function<void(ActivityController&)> work);
    bool onOwnerLoop() const;

    void setRole(Value& field, const Value& value);
    void rolesChanged();
    // `sendsOut`: it sends the events, fills the cache and tells the pure controller (a lead, or a
    // controller alone); a follower leaves them to its lead.
    void handleFeedback(FeedbackPass& pass, bool sendsOut);
    // Its two halves: the controller's own state (false: the feedback is dropped), then who hears of it.
    bool applyFeedback(FeedbackPass& pass, bool sendsOut);
    void tellFeedback(FeedbackPass& pass, bool sendsOut);
    // The owner loop is the one writer of the roles and the device list (under the lock, for the
    // readers on other threads): on that loop they are read in place, without the lock or a copy.
    const Value& ownActivity() const { return activity_; }
    const Value& ownDevice() const { return device_; }
    const Value& ownVolumeDevice() const { return volumeDevice_; }
    const Value& ownReceiverDevice() const { return receiverDevice_; }
    const Array& ownDevices() const { return publishedDevices_; }
    // The alternate record at `index` of a device value; nil for no record or past the end.
    static Value alternateDeviceValue(const Value& device, std::int64_t index);
    void publishDevices();
    Date now() const { return clock_ ? clock_() : Date::now(); }

    // Feedback handlers (ActivityControllerFeedback.cpp)
    void receivedPowerFeedbackValue(const Value& value);
    void receivedVolumeFeedbackValue(FeedbackPass& pass) {
        if (uivc_ && uivc_->isTrackingVolume().value_or(false)) return;
        dbVolume_ = pass.dbVolume(volumeFormat_);
        if (pass.logged()) logVolume(pass);
    }
    void logVolume(FeedbackPass& pass) const;
    void receivedMuteFeedbackValue(const Value& value);
    void receivedInputFeedbackValue(const Value& value);
    void receivedModeFeedbackValue(const Value& value);
    void receivedTotalElapsedFeedbackValue(const Value& value);
    void receivedTotalSecondsFeedbackValue(const Value& value);
    void receivedChaptersFeedbackValue(const Value& value);
    void receivedDVRInfoFeedbackValue(const Value& value);
    void receivedDVRItemsFeedbackValue(const Value& value);
    void receivedManifestStatusFeedbackValue(const Value& value, const Value& device);
    void receivedThermoUpdate(const Value& value);
    void receivedTunerStatus(const Value& value);
    bool isKnownDevice(const Value& device) const;
    bool isVolumeFeedbackDevice(const Value& device, std::int64_t zone) const;
    void cacheFeedback(std::int32_t code, const Value& value, const Value& device, const Value& params);
    void sendFeedbackEvent(std::int32_t code, const Value& value, const Value& device, const Value& params);
    void sendFeedbackOut(std::int32_t code, const Value& handsetValue, const Value& device, const Value& params, bool sendsOut);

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
    double dbVolume_ = -1000.0;

    std::atomic<bool> detached_{false};
    std::atomic<bool> reportsDevicesToManager_{false};
    std::atomic<bool> receiverColdShutdown_{false}, showMediaDisplay_{false};
    std::atomic<std::int64_t> receiverOnStatus_{0};
    std::atomic<std::uint64_t> feedbackRolesVersion_{0};
    const std::uint64_t serial_ = newSerial();
    static std::uint64_t newSerial();
    // isXBMCSource, which the guide asks at every feedback, for the roles' version: the version
    // times two, plus one when it is.
    mutable std::atomic<std::uint64_t> xbmcSourceAtVersion_{0};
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

    // The last status-update event: a press after press on one device reports the same one, so it
    // is made again only when a field differs. Owner loop only.
    std::optional<HandledCommandReport::StatusEvent> lastStatusEvent_;
    std::function<Date()> clock_;

    ObserverToken notificationObserver_;
};
