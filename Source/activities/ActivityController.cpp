/*
 * Runs one activity session: it works out which devices play which role, keeps their records
 * current and lets go of their connections at the end. setUp() chooses the main, volume, shadow,
 * guide and pairing devices, loads their code sets, and registers for notifications last. Later
 * changes arrive as notifications or direct calls, are moved to the owner's loop where needed, and
 * go through updateDevice(), which refreshes roles, lists and feedbacks. Roles and the device
 * snapshot are guarded by one lock so that other threads can read them, and a version number tells
 * readers when the roles changed. detach() ends the session and closes the lines nobody else
 * holds.
 */
#include "activities/ActivityController.h"

#include <algorithm>
#include <iterator>

#include "activities/ActivityControllerManager.h"
#include "activities/TriggerController.h"
#include "codesets/AlternateDevices.h"
#include "codesets/TovrinCodeSet.h"
#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinDevice.h"
#include "configsync/TovrinGranuleClassification.h"
#include "devices/CommandController.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "guide/GuideDelegate.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "protocols/FeedbackRoutingTable.h"

namespace {

// Gives nothing both for a missing key and for a value that is not a string; callers choose their
// own fallback.
std::optional<std::string> stringOf(const Value& record, std::string_view key) {
    return record.objectForKey(key).asString();
}

std::string uuidOf(const Value& record) { return stringOf(record, "uuid").value_or(""); }

// A device without a code set has "" here, which no listed code set is.
bool isCodeSetIn(std::string_view codeSet, std::initializer_list<std::string_view> uuids) {
    return std::find(uuids.begin(), uuids.end(), codeSet) != uuids.end();
}

// Unlike a plain comparison with "", a missing code set is told apart here and never matches,
// whatever the list contains.
bool hasCodeSet(const Value& device, std::initializer_list<std::string_view> uuids) {
    const std::optional<std::string> codeSet = stringOf(device, "codesetuuid");
    return codeSet && isCodeSetIn(*codeSet, uuids);
}

// Null for a record that is not a dictionary, which includes the nil value of an unfilled role.
std::shared_ptr<TovrinCodeSet> codeSetOf(const Value& device) {
    const std::optional<Dictionary> record = device.asDictionary();
    return record ? TovrinApplication::shared().codeSetLookup(*record) : nullptr;
}

}  // namespace

// --- Creation and end ---

ActivityController::ActivityController() = default;

// Setting up is a second step because setUp() uses weak_from_this(), which yields an empty pointer
// until a shared_ptr owns the object. A constructor could not do this work.
std::shared_ptr<ActivityController> ActivityController::initWithRoom(const Value& room, const Value& activity, const Value& device,
                                                                     bool pureRemote) {
    auto controller = std::make_shared<ActivityController>();
    controller->setUp(room, activity, device, pureRemote);
    return controller;
}

void ActivityController::setUp(const Value& roomIn, const Value& activityIn, const Value& deviceIn, bool pureRemote) {
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    RunLoop* loop = RunLoop::current();
    // The loop of the creating thread becomes the owner, or the main loop if that thread has none.
    // Changes to device records are later carried out there.
    ownerLoop_ = loop ? loop->shared_from_this() : RunLoop::main().shared_from_this();

    Value volumeCandidate;
    // Anything that is not a dictionary is treated as nil from here on, so the later tests need to
    // ask just isNil().
    Value device = deviceIn.asDictionary() ? deviceIn : Value();
    const Value activity = activityIn.asDictionary() ? activityIn : Value();
    Value room = roomIn.asDictionary() ? roomIn : Value();
    if (!activity.isNil()) {
        volumeCandidate = configuration.deviceForVolume(activity, room);
        // A device passed in by the caller wins; the activity's own transition device is looked up
        // only when none was given.
        if (device.isNil()) device = configuration.deviceForTransition(activity, room);
    }
    setActivityBehavior(0);
    if (room.isNil() && !activity.isNil()) room = configuration.roomForActivityUUID(uuidOf(activity));

    {
        // The four roles are stored under one lock, so a reader cannot find some of them filled
        // and the others not. Without a main device the volume role stays nil too, even if a
        // candidate was found.
        std::lock_guard lock(publishedLock_);
        room_ = room;
        activity_ = activity;
        device_ = device.asDictionary() ? device : Value();
        volumeDevice_ = device_.isNil() ? Value() : (volumeCandidate.asDictionary() ? volumeCandidate : Value());
    }
    rolesChanged();
    setPureRemote(pureRemote);

    guideDelegate_ = std::make_unique<GuideDelegate>();
    guideDelegate_->setActivityController(this);
    // The parser gets a weak pointer besides the plain one, so it does not keep this controller
    // alive.
    commandParser_ = CommandParser::commandParserWithDelegate(this, weak_from_this(), feedbackRoutingTable());
    setDbVolume(-1000.0);
    feedbacksStart_ = 0;
    deviceCodeSetUUID_ = stringOf(device_, "codesetuuid").value_or("");
    const std::string volumeCodeSet = stringOf(volumeCandidate, "codesetuuid").value_or("");

    // Second devices: a second protocol of the same box, or the box that serves the guide.
    if (isCodeSetIn(deviceCodeSetUUID_, {kCodeSetVLC, kCodeSetSonyBluRay2012, kCodeSetXBMC, kCodeSetKaleidescape, kCodeSetPlexHomeTheater})) {
        setRole(shadowDevice_, alternateDeviceValue(device_, 0));
    } else if (isCodeSetIn(deviceCodeSetUUID_, {kCodeSetDune, kCodeSetMede8er})) {
        Value guide = configuration.deviceForXBMC(activity, room_);
        // The XBMC device tied to the activity and room is preferred; the first one found anywhere
        // in the configuration is the fallback.
        if (guide.isNil()) guide = configuration.firstDeviceByCodeSetUUID(kCodeSetXBMC);
        if (!guide.isNil()) setRole(guideDevice_, guide);
    }
    const Value volume = volumeDevice();
    // May replace the shadow chosen above: with a Kaleidescape main device and a Samsung 2014
    // volume device, the shadow is first the main device's alternate 0 and then the volume
    // device's. The main device's Samsung alternate is considered only if there is no volume
    // candidate.
    if (!volumeCandidate.isNil()) {
        if (isCodeSetIn(volumeCodeSet, {kCodeSetSamsungTV2014})) setRole(shadowDevice_, alternateDeviceValue(volumeCandidate, 0));
    } else if (isCodeSetIn(deviceCodeSetUUID_, {kCodeSetSamsungTV2014})) {
        setRole(shadowDevice_, alternateDeviceValue(device_, 0));
    }
    // Alternate 1 is the pairing record, while alternate 0 served as the shadow. If both the main
    // and the volume device are Samsung 2014 sets, the main one wins.
    if (isCodeSetIn(deviceCodeSetUUID_, {kCodeSetSamsungTV2014}))
        setRole(pairingDevice_, alternateDeviceValue(device_, 1));
    else if (isCodeSetIn(volumeCodeSet, {kCodeSetSamsungTV2014}))
        setRole(pairingDevice_, alternateDeviceValue(volumeCandidate, 1));

    deviceCodeSet_ = codeSetOf(device_);
    // Loaded separately only if the volume device differs from the main one; for the same device
    // deviceCodeSet_ already holds it.
    if (!volume.isNil() && !haveSameUUID(volume, device_)) volumeCodeSet_ = codeSetOf(volume);
    if (!shadowDevice().isNil()) shadowCodeSet_ = codeSetOf(shadowDevice());
    if (!pairingDevice().isNil()) pairingCodeSet_ = codeSetOf(pairingDevice());

    TovrinApplication& application = TovrinApplication::shared();
    if (isCodeSetIn(deviceCodeSetUUID_, {kCodeSetKaleidescape, kCodeSetDISH, kCodeSetHEOS})) {
        // Connect commands go out again for this activity.
        for (const Value& record : {device_, shadowDevice()}) {
            if (record.isNil()) continue;
            if (const auto controller = application.controllerForDevice(record)) controller->connectCommands().reset();
        }
    } else if (isCodeSetIn(deviceCodeSetUUID_, {kCodeSetAppleTVMediaRemote})) {
        // The result is not used; the look-up is made for its own effect.
        application.controllerForDevice(device_);
    }
    publishDevices();
    // Last, because a notification may come from any thread as soon as the observer is in place,
    // and its handlers rely on the roles and lists filled above.
    registerForNotifications();
}

ActivityController::~ActivityController() {
    // Does nothing if detach() has already run, since the token is cleared there. Lines are not
    // closed here: that is left to detach().
    unregisterForNotifications();
    if (feedbackTimer_) feedbackTimer_->invalidate();
    invalidateButtonTimer();
    // The parser may outlive this controller (a pending PIN request keeps it): it must not call back.
    if (commandParser_) commandParser_->detach();
}

// The lock is held for the whole teardown, so a second thread waits and then finds the work done.
// Notifications and timers stop first, so that they do not start new work while the lines are
// being closed.
void ActivityController::detach() {
    std::lock_guard lock(detachLock_);
    if (detached_.load()) return;
    unregisterForNotifications();
    invalidateButtonTimer();
    stopFeedbackLoop();
    // Must come while the roles are still filled, because they tell which lines belong to this
    // session.
    detachFromCommandControllers();
    // The front end is told before the pointer to it is cleared; afterwards it could no longer be
    // reached.
    if (ActivityUIProtocol* frontEnd = uivc()) frontEnd->detach();
    setUivc(nullptr);
    if (guideDelegate_) guideDelegate_->setActivityController(nullptr);
    if (commandParser_) commandParser_->detach();
    // Set at the very end: whoever reads true can rely on the teardown being finished.
    detached_.store(true);
}

// Closes the lines that only this controller kept open. A line that another activity controller or
// a trigger uses, or that still has commands queued, stays open, and every other line (a command
// session's too) closes by its own idle time-out: ending a session never cuts another's press.
void ActivityController::detachFromCommandControllers() {
    TovrinApplication& application = TovrinApplication::shared();
    const Value main = device();
    if (!main.isNil()) {
        const auto controller = application.controllerForDevice(main, false);
        // The main line needs closing by hand only if it listens or is exempt from automatic
        // closing. Other main lines are left to their time-out.
        if (controller && (controller->isListening() || controller->noAutoClose()) && !isLineHeldByOthers(*controller, main))
            application.closeControllerForDevice(main);
    }
    // Lines with an event stream are found by going through the application's controllers, as they
    // may belong to devices other than the main one. The record looked up by uuid may be nil, and
    // then the triggers are not asked.
    for (const auto& controller : application.controllers()) {
        if (!controller->eventStream() || !isRelatedCommandController(*controller)) continue;
        if (!isLineHeldByOthers(*controller, TovrinConfiguration::shared().deviceByUUID(controller->deviceUUID())))
            application.closeController(controller);
    }
    const Value shadow = shadowDevice();
    if (!shadow.isNil()) {
        const auto controller = application.controllerForDevice(shadow, false);
        // A shadow line that has connect commands is left open, even if no one else holds it.
        if (controller && !controller->connectCommands() && !isLineHeldByOthers(*controller, shadow))
            application.closeControllerForDevice(shadow);
    }
}

// One reason is enough to keep a line: queued work, another activity controller showing it, or a
// trigger wanting its feedback. The trigger question needs a record, so with nil just the first
// two count.
bool ActivityController::isLineHeldByOthers(const CommandController& controller, const Value& record) const {
    if (controller.isBusy() || ActivityControllerManager::shared().lineShownByOthers(controller, *this)) return true;
    return !record.isNil() && TovrinApplication::shared().triggerController().wantsFeedbackForDevice(record);
}

// Needs a shared_ptr owner: shared_from_this() throws otherwise. The manager receives a strong
// pointer, so the controller is alive during the call.
void ActivityController::deferredDetach() { ActivityControllerManager::shared().deferredDetachForActivityController(shared_from_this()); }

// The number is the object's address in decimal. With a name and a brand the text reads like
// "<ActivityController: 4096: Movies: Sonos>"; a missing part is left out together with its colon.
std::string ActivityController::description() const {
    std::string text = "<ActivityController: " + std::to_string(reinterpret_cast<std::uintptr_t>(this));
    if (const auto name = stringOf(activity(), "name")) text += ": " + *name;
    if (const auto brand = stringOf(device(), "brand")) text += ": " + *brand;
    return text + ">";
}

// --- Thread ownership ---

bool ActivityController::onOwnerLoop() const { return !ownerLoop_ || ownerLoop_->isCurrent(); }

// False means the caller is already on the owner's loop and must do the work itself. True means
// the work was passed on and the caller must return at once, or it would be done twice. The work
// runs later, so it has to own copies of what it uses, and it is dropped if the controller is gone
// by then.
bool ActivityController::handOver(std::function<void(ActivityController&)> work) {
    if (onOwnerLoop()) return false;
    std::weak_ptr<ActivityController> weak = weak_from_this();
    ownerLoop_->perform([weak, work = std::move(work)] {
        if (const auto controller = weak.lock()) work(*controller);
    });
    return true;
}

// The field must be one of this controller's roles, as those are what the lock guards. A value
// that is not a dictionary clears the role.
void ActivityController::setRole(Value& field, const Value& value) {
    {
        std::lock_guard lock(publishedLock_);
        field = value.asDictionary() ? value : Value();
    }
    // The device polling refreshes moves at every reply and decides nothing of feedback.
    if (&field != &refreshDevice_) rolesChanged();
}

namespace {
// Shared by all controllers, so a version number is not given out twice in a process. The first is
// 1, which leaves 0 to mean that no version was assigned.
std::atomic<std::uint64_t> lastFeedbackRolesVersion{0};
std::atomic<std::uint64_t> lastSerial{0};
}  // namespace

std::uint64_t ActivityController::newSerial() { return lastSerial.fetch_add(1, std::memory_order_relaxed) + 1; }

void ActivityController::rolesChanged() {
    // fetch_add returns the old value, hence the + 1: if the counter stood at 7, this controller
    // gets version 8. The release order makes the role change visible to a reader that acquires
    // the new version.
    feedbackRolesVersion_.store(lastFeedbackRolesVersion.fetch_add(1, std::memory_order_acq_rel) + 1, std::memory_order_release);
    if (reportsDevicesToManager_.load()) ActivityControllerManager::shared().activityControllerRolesDidChange(*this);
}

// internalDevices_ is the working list; other threads see just the copy published here. Any change
// to the working list must be followed by this call, or devices() keeps returning the old state.
void ActivityController::publishDevices() {
    Array snapshot = internalDevices_.copy();
    {
        std::lock_guard lock(publishedLock_);
        publishedDevices_ = snapshot;
    }
    rolesChanged();
    if (reportsDevicesToManager_.load()) ActivityControllerManager::shared().activityControllerDevicesDidChange(*this);
}

// Works on the published snapshot. Devices that share a line yield one key: "b", "a", "b" becomes
// "a", "b". The sorting is required, since std::unique drops only equal neighbours.
std::vector<std::string> ActivityController::deviceLineKeys() const {
    std::vector<std::string> keys;
    const Array listed = devices();
    for (const Value& record : listed)
        if (const std::optional<Dictionary> dictionary = record.asDictionary()) keys.push_back(CommandController::lineKeyOfRecord(*dictionary));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// --- Notifications ---

namespace {

// One observer for all of them; the handler at the same place as the name.
constexpr std::string_view kObservedNames[] = {
    "RemoteAccessConnectionQualityDidChangeNotification", "raConnectionStatusDidChange", "ServiceBrowserUPnPChangedNotification",
    "ServiceBrowserDeviceResyncedNotification", "TovrinConfigDidChangeNotification"};
constexpr void (ActivityController::*kObservedHandlers[])(const Notification&) = {
    &ActivityController::remoteAccessConnectionQualityDidChangeNotification,
    &ActivityController::remoteAccessConnectionStatusDidChangeNotification, &ActivityController::serviceBrowserUPnPChangedNotification,
    &ActivityController::serviceBrowserDeviceResyncedNotification, &ActivityController::tovrinConfigDidChangeNotification};
// Catches a name without a handler, or the reverse, but not a wrong order: a new entry must go to
// the same position in both arrays.
static_assert(std::size(kObservedNames) == std::size(kObservedHandlers));

}  // namespace

// The observer holds a weak pointer, so being registered does not keep the controller alive, and a
// late notification finds it either gone or detached.
void ActivityController::registerForNotifications() {
    std::weak_ptr<ActivityController> weak = weak_from_this();
    const auto observer = [weak](const Notification& note) {
        const auto controller = weak.lock();
        if (!controller || controller->detached()) return;
        const auto named = std::find(std::begin(kObservedNames), std::end(kObservedNames), note.name);
        if (named == std::end(kObservedNames)) return;  // the center delivers only these names
        // The position of the name selects the handler: "ServiceBrowserUPnPChangedNotification" is
        // at index 2, and so is serviceBrowserUPnPChangedNotification.
        const auto handler = kObservedHandlers[named - std::begin(kObservedNames)];
        // Posted from any thread; applied on the controller's loop.
        if (controller->handOver([note, handler](ActivityController& c) { (c.*handler)(note); })) return;
        ((*controller).*handler)(note);
    };
    notificationObserver_ = NotificationCenter::defaultCenter().addObserverForNames(kObservedNames, nullptr, nullptr, observer);
}

void ActivityController::unregisterForNotifications() {
    if (!notificationObserver_) return;
    NotificationCenter::defaultCenter().removeObserver(notificationObserver_);
    // Clearing the token makes a second call harmless; both detach() and the destructor come
    // through here.
    notificationObserver_ = ObserverToken();
}

void ActivityController::remoteAccessConnectionQualityDidChangeNotification(const Notification&) { recalculateDevicesList(); }

void ActivityController::remoteAccessConnectionStatusDidChangeNotification(const Notification&) { recalculateDevicesList(); }

void ActivityController::serviceBrowserUPnPChangedNotification(const Notification& notification) {
    // The user info is itself the new device record here, so it is passed on without a look-up in
    // the configuration.
    if (notification.userInfo.count() > 0) updateDevice(Value(notification.userInfo));
}

void ActivityController::serviceBrowserDeviceResyncedNotification(const Notification& notification) {
    if (notification.userInfo.count() == 0) return;
    const std::optional<std::string> uuid = notification.userInfo.stringForKey("uuid");
    if (!uuid) return;
    // Only the uuid is taken from the notification; the record comes from the configuration. The
    // true below marks the network settings as changed, which closes the main device's connection.
    const Value record = TovrinConfiguration::shared().deviceByUUID(*uuid);
    if (!record.isNil()) updateDevice(record, true);
}

void ActivityController::tovrinConfigDidChangeNotification(const Notification& notification) {
    const std::optional<Array> granules = notification.userInfo.arrayForKey("itemGranules");
    if (!granules) return;
    // One notification may carry several granules, and three granules for one device cause three
    // updates. Granules about other things and devices no longer in the configuration are skipped.
    for (const Value& granule : *granules) {
        std::optional<std::string> deviceUUID;
        std::optional<std::string> keyName;
        if (!TovrinGranuleClassification::isDeviceGranule(granule, &deviceUUID, &keyName) || !deviceUUID) continue;
        const Value record = TovrinConfiguration::shared().deviceByUUID(*deviceUUID);
        if (record.isNil()) continue;
        updateDevice(record, TovrinGranuleClassification::isDeviceNetworkSettingsUpdateGranule(granule));
    }
}

// --- Device records ---

void ActivityController::updateDevice(const Value& record) { updateDevice(record, false); }

// Brings every place that holds a copy of the record up to date: the main and volume roles, the
// feedback entries and the device list. Records are matched by uuid, so the new one may differ in
// everything else.
void ActivityController::updateDevice(const Value& record, bool didUpdateNetworkSettings) {
    if (!record.asDictionary()) return;
    // A family parser on another loop may learn a device's new settings: applied on the owner's loop.
    if (handOver([record = record.deepCopy(), didUpdateNetworkSettings](ActivityController& controller) {
            controller.updateDevice(record, didUpdateNetworkSettings);
        }))
        return;
    TovrinApplication& application = TovrinApplication::shared();
    if (haveSameUUID(record, device())) {
        setRole(device_, record);
        // The open connection was made with the old settings, so it is closed. A change of other
        // properties leaves it open.
        if (didUpdateNetworkSettings) application.closeControllerForDeviceUUID(stringOf(record, "uuid"));
        const Value shadow = shadowDevice();
        if (!shadow.isNil()) {
            // The old shadow record is needed to find its connection, so this comes before the
            // role is filled from the new main record. A connection with connect commands is not
            // closed.
            const auto controller = application.controllerForDevice(shadow, false);
            if (controller && !controller->connectCommands()) application.closeControllerForDevice(shadow);
            setRole(shadowDevice_, alternateDeviceValue(record, 0));
        }
    }
    // Not an else branch: one device can be both the main and the volume device, and then both
    // roles must get the new record.
    if (!volumeDevice().isNil() && haveSameUUID(record, volumeDevice())) setRole(volumeDevice_, record);

    std::optional<std::size_t> listed;
    for (std::size_t i = 0; i < internalDevices_.count(); ++i)
        if (haveSameUUID(internalDevices_.objectAtIndex(i), record)) {
            listed = i;
            break;
        }
    MutableArray feedbacks = MutableArray::make();
    for (const Value& entry : internalFeedbacks_) {
        // Entries are copied and then changed, so holders of the old list see no change. An entry
        // that is not a dictionary becomes an empty one, which keeps the positions of the others.
        MutableDictionary copy = entry.asDictionary() ? entry.asDictionary()->mutableCopy() : MutableDictionary::make();
        if (haveSameUUID(entry.objectForKey("device"), record)) copy.setObject(record, "device");
        feedbacks.addObject(Value(copy));
    }
    internalFeedbacks_ = feedbacks;
    if (listed) {
        internalDevices_.replaceObjectAtIndex(*listed, record);
        // Published only if the list changed; changed roles were already announced by setRole().
        publishDevices();
    }
    // Posted for any valid record, even if the device has no role in this activity and is not
    // listed.
    NotificationCenter::defaultCenter().postNotificationName(ActivityControllerDidUpdateDeviceNotification, Value(), *record.asDictionary(), this);
}

// Reloads a record by uuid, unlike refreshDevice() without arguments, which returns a role. The
// view is copied to a string for the handover, as it may not outlive this call.
void ActivityController::refreshDevice(std::string_view deviceUUID) {
    if (handOver([uuid = std::string(deviceUUID)](ActivityController& controller) { controller.refreshDevice(uuid); })) return;
    Value record = TovrinConfiguration::shared().deviceByUUID(deviceUUID);
    // Devices missing from the configuration are looked for in the list of this session. If
    // neither knows the uuid, nothing happens.
    if (record.isNil())
        for (const Value& listed : internalDevices_)
            if (stringOf(listed, "uuid") == std::string(deviceUUID)) {
                record = listed;
                break;
            }
    if (!record.isNil()) updateDevice(record);
}

// Role and code set are changed together so that they always describe the same receiver; nil
// clears both.
void ActivityController::updateReceiverDevice(const Value& record) {
    setRole(receiverDevice_, record);
    setReceiverCodeSet(record.asDictionary() ? codeSetOf(record) : nullptr);
}

void ActivityController::updateGuideDevice(const Value& record) { setRole(guideDevice_, record); }

void ActivityController::addDevice(const Value& record) {
    if (record.isNil()) return;
    // No check for duplicates is made here; deviceLineKeys() merges devices that share a line.
    internalDevices_.addObject(record);
    publishDevices();
}

// --- Roles ---

Value ActivityController::room() const {
    // The role getters return a copy made under the lock. Two calls in a row may straddle an
    // update, so a caller that tests a role and then uses it should keep the value in a local
    // variable.
    std::lock_guard lock(publishedLock_);
    return room_;
}
Value ActivityController::activity() const {
    std::lock_guard lock(publishedLock_);
    return activity_;
}
Value ActivityController::device() const {
    std::lock_guard lock(publishedLock_);
    return device_;
}
Value ActivityController::volumeDevice() const {
    std::lock_guard lock(publishedLock_);
    return volumeDevice_;
}
Value ActivityController::receiverDevice() const {
    std::lock_guard lock(publishedLock_);
    return receiverDevice_;
}
Value ActivityController::progressDevice() const {
    std::lock_guard lock(publishedLock_);
    return progressDevice_;
}
Value ActivityController::guideDevice() const {
    std::lock_guard lock(publishedLock_);
    return guideDevice_;
}
Value ActivityController::shadowDevice() const {
    std::lock_guard lock(publishedLock_);
    return shadowDevice_;
}
Value ActivityController::radioDevice() const {
    std::lock_guard lock(publishedLock_);
    return radioDevice_;
}
Value ActivityController::pairingDevice() const {
    std::lock_guard lock(publishedLock_);
    return pairingDevice_;
}
Value ActivityController::refreshDevice() const {
    std::lock_guard lock(publishedLock_);
    return refreshDevice_;
}
Array ActivityController::devices() const {
    std::lock_guard lock(publishedLock_);
    return publishedDevices_;
}

std::int64_t ActivityController::receiverZone() const {
    // An override, once set, wins over the zone in the receiver's record, even if the receiver
    // changes afterwards.
    if (receiverZoneOverride_) return *receiverZoneOverride_;
    return TovrinDevice::receiverZoneForDevice(receiverDevice());
}

void ActivityController::setDevices(const Array& devices) {
    // A mutable copy, so that later changes to the working list do not touch the caller's array.
    internalDevices_ = devices.mutableCopy();
    publishDevices();
}

Value ActivityController::tunerArray() const {
    std::lock_guard lock(publishedLock_);
    return tunerArray_;
}

void ActivityController::setTunerArray(const Value& tunerArray) {
    // Published frozen: a parser on another loop may read it while the owner replaces it.
    const Value published = tunerArray.isNil() ? Value() : tunerArray.deepCopy();
    if (handOver([published](ActivityController& controller) { controller.setTunerArray(published); })) return;
    std::lock_guard lock(publishedLock_);
    tunerArray_ = published;
}

// --- Queries ---

Dictionary ActivityController::remoteDict() const { return internalRemoteDict_.copy(); }
Array ActivityController::buttonArray() const { return internalButtonArray_.copy(); }
std::optional<std::string> ActivityController::brand() const { return stringOf(device(), "brand"); }
std::optional<std::string> ActivityController::cat() const { return stringOf(device(), "cat"); }
std::int64_t ActivityController::type() const { return device().objectForKey("type").asInteger().value_or(0); }

Value ActivityController::remoteName() const {
    const Value current = activity();
    return current.isNil() ? Value() : current.objectForKey("design");
}

bool ActivityController::isiTunesSource() const {
    return hasCodeSet(device(), {kCodeSetITunes}) || hasCodeSet(guideDevice(), {kCodeSetITunes});
}
bool ActivityController::isXBMCSource() const {
    const std::uint64_t version = feedbackRolesVersion();
    // The lowest bit holds the answer and the rest the version: version 5 with true is stored as
    // 11, and 11 >> 1 is 5 again. Once the roles reach version 6 the entry no longer matches. The
    // version is read before the roles, so an answer overtaken by a change is filed under the old
    // version and worked out anew.
    const std::uint64_t known = xbmcSourceAtVersion_.load(std::memory_order_acquire);
    if (known >> 1 == version && version != 0) return (known & 1) != 0;
    const bool xbmc = hasCodeSet(device(), {kCodeSetXBMC}) || hasCodeSet(guideDevice(), {kCodeSetXBMC});
    xbmcSourceAtVersion_.store(version << 1 | (xbmc ? 1 : 0), std::memory_order_release);
    return xbmc;
}
bool ActivityController::isPlexSource() const {
    // The main and the guide device are tested against different code sets: players count as the
    // main device, the media server as the guide.
    return hasCodeSet(device(), {kCodeSetPlexHomeTheater, kCodeSetPlexMediaPlayer}) ||
           hasCodeSet(guideDevice(), {kCodeSetPlexMediaServer});
}
bool ActivityController::isDishSource() const { return hasCodeSet(device(), {kCodeSetDISH}); }
bool ActivityController::isTiVoSource() const { return hasCodeSet(device(), {kCodeSetTiVo}); }
bool ActivityController::isDirecTVSource() const {
    return hasCodeSet(device(), {kCodeSetDirecTV, kCodeSetDirecTVGenieClient});
}
// Told by the brand, not by a code set; a device without a brand does not match.
bool ActivityController::isSonosSource() const { return stringOf(device(), "brand") == std::string("Sonos"); }
bool ActivityController::isProxyDAAP() const {
    const Value current = activity();
    // Both conditions are needed: the activity must name an "itunesuuid", and its transition
    // device must be of the DACP kind.
    if (current.isNil() || current.objectForKey("itunesuuid").isNil()) return false;
    return hasCodeSet(TovrinConfiguration::shared().deviceForTransition(current, Value()), {kCodeSetAppleTVDACP});
}

bool ActivityController::hasRepeat() const {
    // Without a code set for the main device the answer is false; either of the two command names
    // is enough.
    return deviceCodeSet_ && (deviceCodeSet_->hasCommandName("REPEAT ALL") || deviceCodeSet_->hasCommandName("REPEAT TOGGLE"));
}
bool ActivityController::hasShuffle() const {
    return deviceCodeSet_ && (deviceCodeSet_->hasCommandName("SHUFFLE ON") || deviceCodeSet_->hasCommandName("SHUFFLE TOGGLE"));
}

bool ActivityController::hasIPVolume() const {
    // A reported value settles it, even if it is false. Only without one do the volume commands
    // count, and after them whether the receiver is also the volume or the main device.
    if (const std::optional<bool> reported = hasVolumeFeedback().asBool()) return *reported;
    if (hasVolumeSet() || hasParamVolume()) return true;
    const Value receiver = receiverDevice();
    if (!receiver.isNil()) return receiver == volumeDevice() || receiver == device();
    return false;
}

// Gives the seconds to wait before the next repeat. Controller types 1 and 2 use 0.33; others use
// the device's "interval", or 0.2 if that is missing or zero.
double ActivityController::nextRepeatInterval(double previous, std::int64_t controllerType, std::int64_t repeat) const {
    double deviceInterval = trackingDevice().objectForKey("interval").asDouble().value_or(0);
    if (deviceInterval == 0) deviceInterval = 0.2;
    double result = (controllerType == 1 || controllerType == 2) ? 0.33 : deviceInterval;
    if (repeat == -2) {
        // With repeat -2 the wait shrinks by a fifth each time: at a device interval of 0.2 and
        // controller type 0 it goes 0.6, 0.48, 0.384, 0.307, 0.246 and then stays at 0.2. For
        // types 1 and 2 it stops at 0.33.
        result = previous != 0 ? std::max(result, previous * 0.8) : 0.6;
        // The first value of 0.6 did not pass through the lower limit, so a device with an
        // interval of 0.7 is held to 0.7 here.
        result = std::max(result, deviceInterval);
    }
    return result;
}

// --- Media progress ---

std::int64_t ActivityController::elapsedSeconds() const {
    // Progress lives in the shared DeviceStatus under the device, not in this controller, so
    // controllers with the same progress device see the same values. Without such a device, or
    // without a number, the result is 0.
    const Value progress = progressDevice();
    return progress.isNil() ? 0 : DeviceStatus::shared().statusObjectForDevice(progress, "elapsedSeconds").asInteger().value_or(0);
}
void ActivityController::setElapsedSeconds(std::int64_t seconds) {
    // The role is read once into a local, so the test and the write concern the same device. With
    // no progress device the value is dropped.
    const Value progress = progressDevice();
    if (!progress.isNil()) DeviceStatus::shared().setStatusObjectForDevice(Value(seconds), progress, "elapsedSeconds");
}
std::int64_t ActivityController::progressChapter() const {
    const Value progress = progressDevice();
    return progress.isNil() ? 0 : DeviceStatus::shared().statusObjectForDevice(progress, "progressChapter").asInteger().value_or(0);
}
void ActivityController::setProgressChapter(std::int64_t chapter) {
    const Value progress = progressDevice();
    if (!progress.isNil()) DeviceStatus::shared().setStatusObjectForDevice(Value(chapter), progress, "progressChapter");
}
Value ActivityController::progressChapters() const {
    const Value progress = progressDevice();
    // Nil, not an empty list, when there is no progress device.
    return progress.isNil() ? Value() : DeviceStatus::shared().statusObjectForDevice(progress, "progressChapters");
}
void ActivityController::setProgressChapters(const Value& chapters) {
    const Value progress = progressDevice();
    if (!progress.isNil()) DeviceStatus::shared().setStatusObjectForDevice(chapters, progress, "progressChapters");
}
std::int64_t ActivityController::totalSeconds() const {
    const Value progress = progressDevice();
    return progress.isNil() ? 0 : DeviceStatus::shared().statusObjectForDevice(progress, "totalSeconds").asInteger().value_or(0);
}
void ActivityController::setTotalSeconds(std::int64_t seconds) {
    const Value progress = progressDevice();
    if (!progress.isNil()) DeviceStatus::shared().setStatusObjectForDevice(Value(seconds), progress, "totalSeconds");
}

// Nil both for a record that is not a dictionary and for a device without an alternate at this
// index, so the result can go straight to setRole().
Value ActivityController::alternateDeviceValue(const Value& device, std::int64_t index) {
    const std::optional<Dictionary> record = device.asDictionary();
    if (!record) return Value();
    const std::optional<MutableDictionary> alternate = alternateDeviceForDevice(*record, index);
    return alternate ? Value(*alternate) : Value();
}
