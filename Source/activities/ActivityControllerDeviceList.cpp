// The activity's device list and the configuration of the controller for each device on it:
// capability flags, the receiver, progress and guide roles, the feedback entries polling walks,
// the volume format, mouse and key commands. A code set with configuration metadata configures
// its device (ActivityControllerDeviceConfiguration.cpp); the others follow the built-in rules
// here, by device type and connection type.
#include "activities/ActivityController.h"
#include "activities/ActivityControllerManager.h"
#include "activities/MediaServerGuideDevices.h"
#include "codesets/TovrinCodeSet.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "foundation/InstalledObject.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "remotes/TovrinRemotes.h"

namespace {

// Gates the built-in rules alone; a device with configuration metadata is set up whatever its
// controller type.
bool isFeedbackCapable(std::int32_t controllerType) {
    switch (controllerType) {
        case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 11: case 15: case 16: case 17: case 18: return true;
        default: return false;
    }
}

// The interval is stored as given: built-in entries do not pass through specFrequency, so a remote
// connection does not lengthen them here.
Value pollType(std::int64_t fbt, double freq) {
    return Value(MutableDictionary::make({{"fbt", Value(fbt)}, {"freq", Value(freq)}}));
}

InstalledObject<MediaServerGuideDevices> installedMediaServerGuideDevices;

}  // namespace

void installMediaServerGuideDevices(std::shared_ptr<MediaServerGuideDevices> devices) { installedMediaServerGuideDevices.install(std::move(devices)); }

// Can return null when nothing has been installed, so callers must test it as
// recalculateDevicesList does.
std::shared_ptr<MediaServerGuideDevices> mediaServerGuideDevices() { return installedMediaServerGuideDevices.current(); }

// Adds one polling entry: a list of types, the device they are asked of and, if given, a
// parameter. The order of the types matters, because the duplicate test in configureFromMetadata
// looks at the first one.
void ActivityController::appendFeedbackEntry(const Array& types, const Value& device, const Value& param) {
    MutableArray mutableTypes = MutableArray::make();
    // Dictionary types are copied as mutable ones, so changing a type inside this entry does not
    // touch the caller's dictionary.
    for (const Value& type : types) mutableTypes.addObject(type.asDictionary() ? Value(type.asDictionary()->mutableCopy()) : type);
    MutableDictionary entry = MutableDictionary::make({{"types", Value(mutableTypes)}, {"device", device}});
    if (!param.isNil()) entry.setObject(param, "param");
    internalFeedbacks_.addObject(Value(entry));
}

void ActivityController::appendListedDevice(const Value& device, bool unlessListed) {
    // Lookups can hand over their result unchecked: a value that is not a dictionary is dropped
    // here.
    if (!device.asDictionary()) return;
    if (unlessListed)
        for (const Value& listed : internalDevices_)
            if (haveSameUUID(listed, device)) return;
    internalDevices_.addObject(device);
    // Publishes after each single addition; code that adds to the internal list directly has to
    // publish by itself.
    publishDevices();
}

// Rebuilds the controller's set-up in a fixed order: clear the flags and roles, collect and
// publish the devices, configure them one by one, then work out the volume format. Clearing comes
// first because much of the configuring code raises flags without lowering them, and a flag from
// the previous device list would otherwise stay on.
void ActivityController::recalculateDevicesList() {
    setHasPlaylists(false), setHasDVR(false), setHasRecording(false), setHasServiceList(false), setHasPlaySet(false);
    setHasAirplay(false), setHasChaptersList(false), setHasModeSet(false), setHasSpeed(false), setHasSonosGroups(false);
    setHasShadowKeyboard(false), setHasScreenFeedback(false), setHasScreenStatus(false), setHasMouse(false);
    setReceiverColdShutdown(false), setRelativeMouse(false), setProportionalMouse(false), setAckMouse(false);
    setHasGuideJump(false), setShowMediaDisplay(false), setImmediateVolume(false), setNoContentMatch(false);
    setHasVolumeFeedback(Value());

    setReceiverMuted(-1), setReceiverOnStatus(-1), setSpeed(1.0);
    setMediaRepeatState(0), setMediaShuffleState(0), setPreviousMediaPlayState(0), setMediaPlayState(0);
    // The receiver and progress roles are given out again during configuring. Without this,
    // configureReceiver would find the old receiver and could keep it for its "autovolume" key.
    updateReceiverDevice(Value());
    setRole(progressDevice_, Value());
    setRole(refreshDevice_, Value());

    internalDevices_ = MutableArray::make();
    // Emptied together with the devices: a leftover entry would make configureFromMetadata treat
    // its type as already polled.
    internalFeedbacks_ = MutableArray::make();
    // Cleared so that configureReceiver, which compares the prefix before and after reading the
    // items, sees any prefix found in this pass as a change and reloads the codes.
    setInputPrefix(std::nullopt);

    // Set-up and the controller's loop write the roles: here they are read in place (see ownDevice()).
    const Value main = ownDevice();
    // The order here is also the order of configuring, with the main device first. Roles that are
    // not filled are skipped.
    for (const Value* role : {&device_, &volumeDevice_, &guideDevice_, &shadowDevice_, &pairingDevice_})
        if (role->isDictionary()) internalDevices_.addObject(*role);

    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    const std::string_view codeSetUUID = deviceCodeSetUUID_;
    if (codeSetUUID == kCodeSetSonos) {
        // The lookup gets a copy of the list as it stands now, while the result goes into the live
        // one.
        const Array listed = internalDevices_.copy();
        appendListedDevice(configuration.deviceForSonosPandora(&listed, true), true);
        const Value radio = alternateDeviceValue(main, 0);
        appendListedDevice(radio, true);
        // The role is set even if no alternate device was found, which clears an earlier radio
        // device; appendListedDevice above simply ignores such a value.
        setRole(radioDevice_, radio);
    } else if (codeSetUUID == kCodeSetPlexHomeTheater || codeSetUUID == kCodeSetPlexMediaPlayer || codeSetUUID == kCodeSetAppleTVMediaRemote) {
        if (const std::shared_ptr<MediaServerGuideDevices> servers = mediaServerGuideDevices()) {
            // The guide role changes only when the integration returns a device; otherwise the
            // guide that was set before stays.
            if (const Value server = servers->guideDeviceForActivity(activity(), main); server.asDictionary()) {
                setRole(guideDevice_, server);
                appendListedDevice(server, true);
            }
        } else {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextActivity, "recalculateDevicesList: no media-server integration for the guide device");
        }
    } else if (codeSetUUID == kCodeSetSonyBluRay2012) {
        // This guide device gets the role without being added to the list here, so it is
        // configured in this pass only if something else lists it.
        setRole(guideDevice_, alternateDeviceValue(main, 1));
    } else if (codeSetUUID == kCodeSetXBMC) {
        setRole(guideDevice_, main);
    }

    // Buttons can send commands to devices that hold no role. Adding them here gets those devices
    // configured too, and the UUID test keeps a device used by many buttons from being added
    // again.
    for (const Value& button : internalButtonArray_) {
        const std::optional<Array> actions = button.objectForKey("actions").asArray();
        if (!button.asDictionary() || !actions) continue;
        for (const Value& action : *actions) {
            const std::optional<std::string> uuid = action.objectForKey("deviceuuid").asString();
            if (uuid && !uuid->empty()) appendListedDevice(configuration.deviceByUUID(*uuid), true);
        }
    }

    // Cuts the tuner list down to one entry that keeps just "lines" and, if present, "lineselect"
    // of the first tuner. If the first tuner has no "lines", the list stays as it is.
    if (const std::optional<Array> tuners = tunerArray_.asArray(); tuners && tuners->count() > 0) {
        const Value first = tuners->objectAtIndex(0);
        if (!first.objectForKey("lines").isNil()) {
            MutableDictionary kept = MutableDictionary::make({{"lines", first.objectForKey("lines")}});
            if (const Value select = first.objectForKey("lineselect"); !select.isNil()) kept.setObject(select, "lineselect");
            setTunerArray(Value(Array::make({Value(kept)})));
        }
    }
    // Needed even though appendListedDevice publishes, because the roles above were added directly
    // and there may have been no further device.
    publishDevices();

    // The list just published; configuring a device does not change it.
    const Array listed = ownDevices();
    for (const Value& record : listed) {
        configureForDevice(record);
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextActivity, "recalculateDevicesList: device = %@ %@: %@", record.objectForKey("brand"),
                         record.objectForKey("cat"), record.objectForKey("uuid"));
    }

    // A separate volume code set takes precedence over the main device's; either may be missing,
    // and then the format becomes 0.
    TovrinCodeSet* const volumeSet = (volumeCodeSet_ ? volumeCodeSet_ : deviceCodeSet_).get();
    const Value formatCode = volumeSet ? volumeSet->codeWithName(".VOLUME FORMAT") : Value();
    if (!formatCode.isNil()) {
        // atoi reads leading digits, so a text that does not start with a number gives 0.
        std::int32_t format = static_cast<std::int32_t>(std::atoi(formatCode.asString().value_or("0").c_str()));
        // Format 200 is refined by device. A matching Onkyo model turns it into 11, which
        // ntohVolume halves; otherwise a "thxvolume" key turns it into 5, which ntohVolume rounds
        // up and lowers by 82. With neither it stays 200 and values pass through unchanged.
        if (format == 200) {
            const Value& volume = ownVolumeDevice().isNil() ? main : ownVolumeDevice();
            if (hasStringForKey(volume, "method", "onkyo") && TovrinConfiguration::isOnkyo200DBModel(volume)) format = 11;
            // The device asked follows the code set that supplied the format, whereas the Onkyo
            // test above goes by whether a volume device exists.
            const Value& thx = volumeCodeSet_ ? ownVolumeDevice() : main;
            if (format != 11 && !thx.objectForKey("thxvolume").isNil()) format = 5;
        }
        setVolumeFormat(format);
    } else {
        setVolumeFormat(0);
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextActivity, "recalculateDevicesList: No VolumeFormat");
    }
    for (const Value& entry : internalFeedbacks_) {
        const Value entryDevice = entry.objectForKey("device");
        for (const Value& type : entry.objectForKey("types").asArray().value_or(Array::make()))
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextActivity, "setDeviceList: fb = t %@: f %@: d %@ %@: %@", type.objectForKey("fbt"),
                             type.objectForKey("freq"), entryDevice.objectForKey("brand"), entryDevice.objectForKey("cat"),
                             entryDevice.objectForKey("uuid"));
    }
    // Runs last and raises two more volume flags from the same code set that supplied the format.
    recalculateVolumeParameters();
}

// The roles are read in place: configuring runs where they are written (see ownDevice()).
ActivityController::DeviceRoles ActivityController::rolesForDevice(const Value& record) const {
    DeviceRoles roles;
    roles.main = record == device_;
    // The nil tests on the optional roles keep an unfilled role from matching a nil record.
    roles.shadow = !shadowDevice_.isNil() && record == shadowDevice_;
    roles.mainOrShadow = roles.main || roles.shadow;
    roles.volume = !volumeDevice_.isNil() && record == volumeDevice_;
    roles.guide = !guideDevice_.isNil() && record == guideDevice_;
    // Exactly one side handles volume: the volume device if there is one, otherwise the main and
    // shadow devices.
    roles.volumeRole = volumeDevice_.isNil() ? roles.mainOrShadow : roles.volume;
    return roles;
}

// Configures one device on top of what is already set, without clearing anything. Its metadata
// decides if there is a configuration dictionary; otherwise the built-in rules apply, provided a
// feedback-capable controller exists. The record must have a method as a string, or it is skipped
// with a warning.
void ActivityController::configureForDevice(const Value& record) {
    if (!record.isDictionary()) return;
    if (!record.objectForKey("method").isString()) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextActivity, "configureForDevice: skipping a device without a method: %@", record.objectForKey("uuid"));
        return;
    }
    const std::int64_t type = record.objectForKey("type").asInteger().value_or(0);
    const DeviceRoles roles = rolesForDevice(record);
    const auto controller = TovrinApplication::shared().controllerForDevice(record);

    std::shared_ptr<TovrinCodeSet> codeSet;
    // The first matching role supplies the code set, so a record that is both main and volume
    // device uses the main one. The lookup by record is for devices without one of these roles.
    if (roles.main) codeSet = deviceCodeSet_;
    else if (roles.shadow) codeSet = shadowCodeSet_;
    else if (roles.volume) codeSet = volumeCodeSet_;
    else if (!receiverDevice_.isNil() && record == receiverDevice_) codeSet = receiverCodeSet();
    else if (!pairingDevice_.isNil() && record == pairingDevice_) codeSet = pairingCodeSet_;
    else codeSet = TovrinApplication::shared().codeSetLookup(*record.asDictionary());

    // Checked apart from the main configuration, so it also works for a device that goes on to the
    // built-in rules.
    if (type == 16 && codeSet && roles.volumeRole) {
        const Value immediate = codeSet->metadataWithName("deviceConfigurationC", ValueFamily::Dictionary);
        if (!immediate.objectForKey("immediate").isNil()) setImmediateVolume(true);
    }

    const Value configuration = codeSet && codeSet->hasMetadata() ? codeSet->metadataWithName("deviceConfiguration", ValueFamily::Dictionary) : Value();
    // The two paths exclude each other: once there is a configuration dictionary, even an empty
    // one, the built-in rules are not consulted.
    if (const std::optional<Dictionary> metadata = configuration.asDictionary()) {
        configureFromMetadata(record, *metadata, roles);
    } else if (controller && isFeedbackCapable(controller->controllerType())) {
        configureBuiltIn(record, type, roles, codeSet, controller);
    }
    // Comes after the configuration because that may switch on the shadow keyboard, which decides
    // whose key commands are read.
    if (roles.main) configureMouseAndKeys(record);
}

// Chooses polling entries by device type when there is no configuration metadata. Commands present
// in the code set decide what is polled, so a device is not asked for a status its code set lacks
// a command for in the branches that test for one.
void ActivityController::configureBuiltIn(const Value& record, std::int64_t type, const DeviceRoles& roles,
                                          const std::shared_ptr<TovrinCodeSet>& codeSet, const std::shared_ptr<CommandController>& controller) {
    const Value main = ownDevice();
    switch (type) {
        case 0:
        case 16: configureReceiver(record, roles, controller); break;
        case 12:
            if (roles.main && TovrinCodeSet::Commands(deviceCodeSet_.get()).has(".LIGHT STATUS") && !main.objectForKey("param1").isNil()) {
                // The device's "param1" travels with the entry as its parameter, which is why a
                // device without that key is left out above.
                appendFeedbackEntry(Array::make({pollType(FeedbackBrightness, 3.0)}), main, main.objectForKey("param1"));
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDevice, "setDeviceList: found lighting device");
                // One code set gets a second, faster entry: type 1001, which feedbackCommand maps
                // to ".BUFFER STATUS", at 0.75 next to brightness at 3.0.
                if (deviceCodeSetUUID_ == kCodeSetLighting)
                    appendFeedbackEntry(Array::make({pollType(1001, 0.75)}), main, main.objectForKey("param1"));
            }
            break;
        case 2:
        case 13:
        case 18:
        case 23: {
            if (!roles.mainOrShadow) break;
            TovrinCodeSet::Commands commands(deviceCodeSet_.get());
            // Skipped if an earlier device already set the flag, so that device's recording flag
            // is not overwritten here.
            if (!hasDVR() && commands.has(".PLAYLIST STATUS")) {
                setHasDVR(true);
                setHasPlaylists(true);
                setHasRecording(commands.has(".RECORD STATUS"));
            }
            // Tested first so that a true value from an earlier device is not replaced by false.
            if (!showMediaDisplay())
                setShowMediaDisplay(commands.has(".CHANNEL STATUS") || hasStringForKey(record, "codesetuuid", kCodeSetITunes));
            // A channel status ends the case: the device is polled for its channel alone, and the
            // progress, play and volume rules below do not run.
            if (commands.has(".CHANNEL STATUS")) {
                if (commands.has(".CHANNELS STATUS")) setNeedsChannelUpdate(true);
                setRole(progressDevice_, record);
                appendFeedbackEntry(Array::make({pollType(FeedbackChannel, 5.0)}), main);
                break;
            }
            const bool status = commands.has(".STATUS");
            const bool chapter = commands.has(".CHAPTER STATUS");
            if (status || chapter) {
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDevice, "setDeviceList: found progress device");
                setRole(progressDevice_, record);
                // The general status is preferred and polled at 1.0. A device with just a chapter
                // status is polled for type 14 at 3.0 instead and gets the guide jump. With both
                // commands, the general one wins.
                if (status) {
                    appendFeedbackEntry(Array::make({pollType(0, 1.0)}), progressDevice());
                } else {
                    appendFeedbackEntry(Array::make({pollType(14, 3.0)}), progressDevice());
                    setHasGuideJump(true);
                }
            }
            if (commands.has(".PLAY SET")) setHasPlaySet(true);
            if (commands.has(".VOLUME SET")) appendFeedbackEntry(Array::make({pollType(FeedbackVolume, 3.0)}), main);
            break;
        }
        case 14:
            // Takes the receiver role without the checks in configureReceiver, so it replaces a
            // receiver set earlier in the pass.
            updateReceiverDevice(record);
            appendFeedbackEntry(Array::make({pollType(0, 3.0)}), record);
            break;
        case 21: {
            // Becomes the receiver only if its volume can be set, but mute and volume are polled
            // either way.
            if (TovrinCodeSet::Commands(codeSet.get()).has(".VOLUME SET")) {
                updateReceiverDevice(record);
                setReceiverCodeSet(codeSet);
            }
            // Two separate entries rather than one with two types, so the duplicate test in
            // configureFromMetadata can see both.
            appendFeedbackEntry(Array::make({pollType(FeedbackMute, 3.0)}), record);
            appendFeedbackEntry(Array::make({pollType(FeedbackVolume, 3.0)}), record);
            break;
        }
        case 29: appendFeedbackEntry(Array::make({pollType(0, -1)}), record); break;
        default:
            // For other types, volume is polled on the main device just when no separate volume
            // device takes that over. The command name goes along as the entry's parameter.
            if (roles.main && volumeDevice_.isNil() && TovrinCodeSet::Commands(deviceCodeSet_.get()).has(".VOLUME STATUS"))
                appendFeedbackEntry(Array::make({pollType(FeedbackVolume, 3.0)}), main, Value(".VOLUME STATUS"));
            break;
    }
}

// Makes the record the receiver if it handles the volume and no protected receiver is in place,
// then adds its polling entries. A code set with ".STATUS" gets one general poll; one with just
// ".POWER STATUS" gets a combined entry of single queries.
void ActivityController::configureReceiver(const Value& record, const DeviceRoles& roles, const std::shared_ptr<CommandController>& controller) {
    const std::shared_ptr<TovrinCodeSet> own = TovrinApplication::shared().codeSetLookup(*record.asDictionary());
    TovrinCodeSet::Commands commands(own.get());
    const bool status = commands.has(".STATUS");
    // Counts only without the general status, so the two kinds of polling do not mix.
    const bool power = !status && commands.has(".POWER STATUS");
    const auto coldShutdown = [&] {
        // rfind with position 0 is a prefix test: "Older Models 2" matches, "Other Older Models"
        // does not.
        if (record.objectForKey("cat").asString().value_or("").rfind("Older Models", 0) == 0) {
            setReceiverOnStatus(0);
            setReceiverColdShutdown(true);
        }
    };
    // Without a status command there is nothing to poll, but the cold-shutdown rule must still be
    // applied before leaving.
    if (!status && !power) return coldShutdown();
    // The main device qualifies just when there is no separate volume device; a shadow device does
    // not qualify on its own.
    if (!(roles.volume || (volumeDevice().isNil() && roles.main))) return;
    const Value previous = receiverDevice();
    // A receiver whose record has "autovolume" keeps the role against later candidates.
    if (!previous.isNil() && !previous.objectForKey("autovolume").isNil()) return;
    // The old receiver's entries must go before the role moves, or both receivers would be polled.
    if (!previous.isNil()) removeFeedbacksForDevice(previous);
    updateReceiverDevice(record);

    std::optional<std::int64_t> statusType, lineStatusType;
    bool queryMode = false;
    if (roles.main) {
        // Remembered so that the costly reload below runs just when the items really changed the
        // prefix.
        const std::optional<std::string> oldPrefix = inputPrefix();
        if (deviceCodeSet_ && deviceCodeSet_->hasMetadata()) applyReceiverItems(record, roles, &statusType, &lineStatusType, &queryMode);
        if (inputPrefix() != oldPrefix && deviceCodeSet_) {
            // The prefix is applied after the codes are reloaded, and the remote is generated last
            // because it is built from this code set.
            deviceCodeSet_->reloadCodes();
            deviceCodeSet_->configureInputPrefix(inputPrefix().value_or(""));
            updateRemoteStateWithRemoteName(Value());
        }
    }
    const Value receiver = receiverDevice();
    if (status) {
        // Yamaha receivers on controller type 8 get the general poll at 10.0 instead of 3.0; the
        // extra types below stay at 3.0.
        const bool slow = record.objectForKey("brand").asString() == std::optional<std::string>("Yamaha") && controller &&
                          controller->controllerType() == 8;
        appendFeedbackEntry(Array::make({pollType(0, slow ? 10.0 : 3.0)}), receiver);
        // Type 0 is left out because the general entry just added already asks for it.
        if (statusType && *statusType != 0) appendFeedbackEntry(Array::make({pollType(*statusType, 3.0)}), receiver);
        if (lineStatusType) appendFeedbackEntry(Array::make({pollType(*lineStatusType, 3.0)}), receiver);
    } else {
        // These types share one entry and keep their order, with power first. The mode query is
        // left out when a matching item carries "queryMode".
        MutableArray types = MutableArray::make({pollType(FeedbackPower, 3.0), pollType(FeedbackReceiverInput, 3.0)});
        if (!queryMode) types.addObject(pollType(FeedbackReceiverMode, 3.0));
        types.addObject(pollType(FeedbackMute, 3.0));
        types.addObject(pollType(FeedbackVolume, 3.0));
        if (statusType) types.addObject(pollType(*statusType, 3.0));
        appendFeedbackEntry(types.copy(), receiver);
    }
    // Also reached after a full set-up, so an older model is marked whether or not it can be
    // polled.
    coldShutdown();
}

void ActivityController::configureMouseAndKeys(const Value&) {
    TovrinCodeSet::Commands deviceCommands(deviceCodeSet_.get());
    if (deviceCommands.has(".MOUSE FORMAT")) {
        setHasMouse(true);
        // The format is a text searched for words, so one text can set several flags: "relative
        // ack" sets the first and the third.
        const std::string format = deviceCommands.code(".MOUSE FORMAT").asString().value_or("");
        if (format.find("relative") != std::string::npos) setRelativeMouse(true);
        if (format.find("proportional") != std::string::npos) setProportionalMouse(true);
        if (format.find("ack") != std::string::npos) setAckMouse(true);
        if (deviceCommands.has(".SCREEN STATUS")) setHasScreenStatus(true);
    }
    TovrinCodeSet::Commands shadowCommands(shadowCodeSet_.get());
    // The keys come entirely from one code set or the other; a key missing from the shadow
    // device's set is not looked up in the main one.
    TovrinCodeSet::Commands& keys = hasShadowKeyboard() ? shadowCommands : deviceCommands;
    setKeyDown(keys.code(".KEY DOWN"));
    setKeyUp(keys.code(".KEY UP"));
    setKeyString(keys.code(".KEY STRING"));
    setKeyStringEnd(keys.code(".KEY STRING END"));
    // The ASCII command is a fallback for when no key-down or string command exists. A lone ".KEY
    // UP" does not prevent it, and stays set.
    if (keyDown().isNil() && keyString().isNil() && keyStringEnd().isNil()) {
        setKeyDown(keys.code(".ASCII KEY DOWN"));
        setAsciiKeyDown(true);
    }
}

// Reads the same code set as the volume format, and does nothing without a main device or code
// set. Both flags are only raised here, not cleared.
void ActivityController::recalculateVolumeParameters() {
    if (ownDevice().isNil()) return;
    TovrinCodeSet* const codeSet = (volumeCodeSet_ ? volumeCodeSet_ : deviceCodeSet_).get();
    if (!codeSet) return;
    TovrinCodeSet::Commands commands(codeSet);
    const Value volumeUp = commands.code("VOLUME UP");
    // A "##" in the volume-up command marks it as taking a parameter. A command that is not text
    // gives a null pointer and is passed over.
    if (const std::string* text = volumeUp.stringPointer(); text && text->find("##") != std::string::npos) setHasParamVolume(true);
    if (commands.has(".VOLUME SET")) setHasVolumeSet(true);
}

// Builds the remote again from the current devices and code sets. configureReceiver calls this
// after a prefix change, so that the remote is made from the reloaded codes.
void ActivityController::updateRemoteStateWithRemoteName(const Value&) {
    const Dictionary remote = TovrinRemotes::generateRemoteForDevice(device(), deviceCodeSet_, shadowCodeSet_, volumeDevice(), volumeCodeSet_,
                                                                      pureRemote(), defaultArea());
    // Both the dictionary and the button list are mutable copies, so editing them does not change
    // the generated remote. A remote without buttons gives an empty list.
    internalRemoteDict_ = remote.mutableCopy();
    // A released button is found by its index in this list.
    internalButtonArray_ = remote.arrayForKey("buttons").value_or(Array::make()).mutableCopy();
}

bool ActivityController::isRelatedCommandController(const CommandController& controller) const {
    // Asks the controller about the listed devices, so a device that is not on the list does not
    // count as related.
    return anyListedDevice([&controller](const Value& record) { return controller.isControllingDevice(record); });
}

bool ActivityController::isRelatedDevice(const Value& record) const {
    const std::optional<std::string> uuid = record.objectForKey("uuid").asString();
    // A record without a UUID cannot be matched and is treated as unrelated.
    if (!uuid || uuid->empty()) return false;
    // The main and volume devices count even when the list does not hold them.
    if (haveSameUUID(record, device()) || haveSameUUID(record, volumeDevice())) return true;
    for (const Value& listed : devices())
        if (haveSameUUID(listed, record)) return true;
    return false;
}

// Makes sure that a device reporting feedback is listed and configured. Nothing is cleared, so the
// flags and entries of the other devices stay in place; a device already listed is left untouched.
void ActivityController::verifyDeviceFeedback(const Value& record) {
    if (isRelatedDeviceListed(record)) return;
    TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextActivity, "%@: verifyDeviceFeedback: added %@", description(), record.objectForKey("address"));
    // Listed before it is configured, so that a later call finds it and does not configure it
    // again.
    addDevice(record);
    configureForDevice(record);
}

// Looks at the list alone, unlike isRelatedDevice, which also accepts the main and volume devices
// by role.
bool ActivityController::isRelatedDeviceListed(const Value& record) const {
    for (const Value& listed : devices())
        if (haveSameUUID(listed, record)) return true;
    return false;
}

// Works out the format for any record from its own code set, without touching the controller's
// stored format. It returns 0 when the record is not a dictionary or has no format command.
std::int32_t ActivityController::deviceVolumeFeedbackFormat(const Value& record) {
    const std::optional<Dictionary> dictionary = record.asDictionary();
    if (!dictionary) return 0;
    const std::shared_ptr<TovrinCodeSet> codeSet = TovrinApplication::shared().codeSetLookup(*dictionary);
    const Value code = codeSet ? codeSet->codeWithName(".VOLUME FORMAT") : Value();
    std::int32_t format = static_cast<std::int32_t>(std::atoi(code.asString().value_or("0").c_str()));
    // The same refinement of 200 as in recalculateDevicesList, but without testing the method for
    // "onkyo": a matching model gives 11, else a "thxvolume" key gives 5, else 200 is returned.
    if (format == 200) {
        if (TovrinConfiguration::isOnkyo200DBModel(record)) format = 11;
        else if (!record.objectForKey("thxvolume").isNil()) format = 5;
    }
    return format;
}

// --- The controller's side of the command-controller delegate ---

bool ActivityController::commandControllerWillSendCommand(CommandController& controller, const MutableDictionary& command) {
    // Without a parser there is nothing to object, so the command may go ahead.
    return commandParser_ ? commandParser_->commandControllerWillSendCommand(controller, command) : true;
}

// The command's entries are read from `handled`, taken when it was handled. Its ID goes only from
// the sessions that await it: the manager drops it from them (commandIDHeard) once all have heard.
void ActivityController::commandControllerDidHandleCommand(CommandController& controller, const CommandParser::HandledCommand& handled,
                                                          bool sent) {
    if (!commandParser_) return;
    // Related to the reporting line, as the manager found: only another line is asked about.
    const CommandController* deviceController = handled.deviceController.get();
    // Compares addresses, so the same line is wanted without a further question;
    // wantsFeedbackFromController runs only for a different one.
    const bool wanted = deviceController == &controller || wantsFeedbackFromController(deviceController);
    // The report is made even when the feedback is not wanted; the parser gets that answer as an
    // argument.
    commandParser_->reportHandledCommand(controller, handled, sent, wanted);
}

void ActivityController::followHandledCommand(CommandParser::SenderRule rule, const Dictionary& device, const CommandParser::HandledCommand& handled) {
    // A detached controller ignores the rule. The name and parameters come from the handled
    // record, not from the live command.
    if (commandParser_ && !detached()) commandParser_->applySenderRule(rule, *this, device, handled.name, handled.params);
}

