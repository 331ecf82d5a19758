// Configuring a device from its code set's "deviceConfiguration" metadata: role configurations,
// connection-type configurations, capability flags and the feedback specs that become polling
// entries; and the receiver items ("prefixInputs" or "fbs") of a receiver's code set.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "activities/ActivityController.h"
#include "codesets/TovrinCodeSet.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/URLConnectionQueue.h"

namespace {

// A key of a configuration dictionary, type-tested (a mismatch is logged by the typed read).
Value typedKey(const Dictionary& configuration, std::string_view key, ValueFamily family) {
    // A missing key returns nil before the typed read, so leaving out an optional key is not
    // treated as a mismatch.
    const Value value = configuration.objectForKey(key);
    return value.isNil() ? Value() : requireClass(value, family);
}

bool present(const Dictionary& configuration, std::string_view key) {
    // Presence is what counts, not the number: a flag key holding 0 still switches its flag on.
    return !typedKey(configuration, key, ValueFamily::Number).isNil();
}

// Role configurations merged in order; specs of a type already taken are skipped.
MutableDictionary mergeConfigurations(const std::vector<Dictionary>& collected) {
    // With nothing collected the result holds just an empty "fbs", so a device that matches no
    // role in the switch gets no polling entries from it.
    MutableDictionary merged = MutableDictionary::make();
    MutableArray specs = MutableArray::make();
    std::vector<std::int64_t> taken;
    for (const Dictionary& configuration : collected) {
        merged.addEntriesFromDictionary(configuration);
        for (const Value& spec : configuration.arrayForKey("fbs").value_or(Array::make())) {
            // A spec without a type counts as type 0. The first spec of a type wins: if the main
            // configuration has types 0 and 4 and the guide one has 4 and 10, the result is 0, the
            // main device's 4, and 10.
            const std::int64_t type = spec.objectForKey("fbType").asInteger().value_or(0);
            if (std::find(taken.begin(), taken.end(), type) != taken.end()) continue;
            taken.push_back(type);
            specs.addObject(spec);
        }
    }
    // Set after the loop because the configurations' own "fbs" entries were merged in with the
    // rest; this replaces them with the filtered list.
    merged.setObject(Value(specs), "fbs");
    return merged;
}

std::string upper(std::string text) {
    // The character passes through unsigned char because toupper is undefined for negative values,
    // which a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

// Stretches a polling interval when the hub is reached remotely. A whole 3 becomes 6, or 10 on a
// degraded connection.
double ActivityController::specFrequency(const Value& frequencyValue) const {
    const double frequency = frequencyValue.asDouble().value_or(0);
    const double whole = std::trunc(frequency);
    // Remote access installs the relay to the hub.
    const std::shared_ptr<URLConnectionQueueRelay> relay = URLConnectionQueueManager::relay();
    // Fractional, zero and negative values are returned as they stand, remote or not: 0.75 stays
    // 0.75 and -1 stays -1.
    if (!(relay && relay->haveRemoteConnection()) || whole <= 0 || whole != frequency) return frequency;
    // The heartbeat's measure of the connection: a degraded one polls every 10 s.
    return relay->heartbeatQuality() == URLConnectionQueueRelay::heartbeatQualityDegraded ? 10.0 : whole + 3.0;
}

// Picks the configuration that applies to the record, raises flags and roles from it, then turns
// its specs into polling entries. The order matters: the specs can name the guide or progress
// device, which the earlier steps may just have set. Flags are mostly raised and not lowered,
// because recalculateDevicesList clears them before it configures the devices.
void ActivityController::configureFromMetadata(const Value& record, const Dictionary& metadata, const DeviceRoles& roles) {
    // 1. The configuration of this device.
    std::optional<MutableDictionary> chosen;
    // The fallback when no narrower configuration is chosen: the metadata itself, or the
    // "deviceSwitch" dictionary if there is one.
    Dictionary base = metadata;
    if (const Value switchValue = typedKey(metadata, "deviceSwitch", ValueFamily::Dictionary); !switchValue.isNil()) {
        const Dictionary roleSwitch = *switchValue.asDictionary();
        base = roleSwitch;
        std::vector<Dictionary> collected;
        const auto collect = [&](bool applies, const char* key) {
            if (!applies) return;
            if (const Value value = typedKey(roleSwitch, key, ValueFamily::Dictionary); !value.isNil()) collected.push_back(*value.asDictionary());
        };
        // The order of these calls decides which spec survives the merge when two roles ask for
        // the same type: main before guide, guide before progress, shadow last.
        collect(roles.mainOrShadow, "mainDevice");
        collect(roles.guide, "guideDevice");
        // The progress role is cleared at the start of a full recalculation, so in that pass this
        // matches when the role has been assigned since, for instance while configuring an earlier
        // device on the list.
        collect(!progressDevice().isNil() && record == progressDevice(), "progressDevice");
        collect(roles.shadow, "shadowDevice");
        // A single configuration is used as it is, so specs of equal type within it are not merged
        // away here; the duplicate test in step 4 still sees them.
        chosen = collected.size() == 1 ? collected.front().mutableCopy() : mergeConfigurations(collected);
    }
    if (const Value methodSwitch = typedKey(metadata, "methodSwitch", ValueFamily::Dictionary); !methodSwitch.isNil()) {
        // The connection type overrides the choice made by role. If the switch has no dictionary
        // for the record's method, that choice is dropped too and the fallback above is used.
        const Value entry = methodSwitch.objectForKey(record.objectForKey("method").asString().value_or(""));
        chosen = entry.asDictionary() ? std::optional<MutableDictionary>(entry.asDictionary()->mutableCopy()) : std::nullopt;
    }
    const Dictionary configuration = chosen ? chosen->copy() : base;

    // 2. Flags by role.
    if (roles.mainOrShadow) {
        if (present(configuration, "hasAirplay")) setHasAirplay(true);
        if (present(configuration, "hasChaptersList")) setHasChaptersList(true);
        if (present(configuration, "hasDVR")) setHasDVR(true);
        if (present(configuration, "hasGuideJump")) setHasGuideJump(true);
        if (present(configuration, "hasRecording")) setHasRecording(true);
        if (present(configuration, "hasServiceList")) setHasServiceList(true);
        if (present(configuration, "hasShadowkeyboard")) setHasShadowKeyboard(true);
        if (present(configuration, "channelUpdate")) setNeedsChannelUpdate(true);
        if (present(configuration, "showMediaDisplay")) setShowMediaDisplay(true);
        if (present(configuration, "noContentMatch")) setNoContentMatch(true);
        if (const Value speed = typedKey(configuration, "speedFormat", ValueFamily::Number); !speed.isNil()) {
            // Storing a format also marks the speed as available; recalculateDevicesList clears
            // that mark but leaves the stored format alone.
            setSpeedFormat(speed.asInteger().value_or(0));
            setHasSpeed(true);
        }
        // Here the key must hold a string, and its text is not read; inside "deviceSwitch" the
        // same key holds a dictionary.
        if (!typedKey(configuration, "progressDevice", ValueFamily::String).isNil()) setRole(progressDevice_, record);
        // The commands come from the main device's code set even when the record is the shadow
        // device, so both records give the same answer for these two flags.
        TovrinCodeSet::Commands commands(deviceCodeSet_.get());
        setHasPlaySet(commands.has(".PLAY SET"));
        setHasModeSet(commands.has(".MODE SET"));
    }
    if (roles.mainOrShadow || roles.volume) {
        if (present(configuration, "hasSonosGroups")) setHasSonosGroups(true);
        // With a separate volume device this is true for that device alone; without one, the main
        // and shadow devices take its place.
        if (roles.volumeRole) {
            // The value itself is stored, not just its presence, so a configuration without
            // "volume" stores nil.
            setHasVolumeFeedback(typedKey(configuration, "volume", ValueFamily::Number));
            if (present(configuration, "dynamicZone")) setHasDynamicZones(true);
            if (present(configuration, "immediate")) setImmediateVolume(true);
        }
    }
    if ((roles.mainOrShadow || roles.guide) && present(configuration, "hasPlaylists")) setHasPlaylists(true);

    // 3. Code-set rules that go with a configuration.
    const std::optional<std::string> codeSet = record.objectForKey("codesetuuid").asString();
    const std::optional<std::string> method = record.objectForKey("method").asString();
    // iTunes becomes the guide just when no guide is set, while VLC replaces an existing one. Both
    // must happen before step 4, where the targets "g" and "p" are resolved.
    if (codeSet == std::optional<std::string>(kCodeSetITunes) && guideDevice().isNil()) setRole(guideDevice_, record);
    if (codeSet == std::optional<std::string>(kCodeSetVLC)) {
        if (method == std::optional<std::string>("http")) setRole(guideDevice_, record);
        if (method == std::optional<std::string>("lineio-crlf")) setRole(progressDevice_, record);
    }

    // 4. Feedback specs.
    const Value specsValue = configuration.objectForKey("fbs");
    for (const Value& spec : specsValue.asArray().value_or(Array::make())) {
        const bool shadowSet = !shadowDevice().isNil();
        bool included = true;
        bool notMain = false;
        // The three keys are tried in this order, so "notMain" sets aside the shadow tests. "sd"
        // needs a shadow device to exist; "mdsd" also needs the record to be the main or shadow
        // device.
        if (!spec.objectForKey("notMain").isNil()) notMain = true;
        else if (!spec.objectForKey("sd").isNil()) included = shadowSet;
        else if (!spec.objectForKey("mdsd").isNil()) included = shadowSet && roles.mainOrShadow;

        // A missing or unlisted letter leaves the record itself as the target. A role that is not
        // filled gives nil, and the spec is then dropped below.
        const std::string target = spec.objectForKey("device").asString().value_or("i");
        Value targetDevice = record;
        if (target == "d") targetDevice = device();
        else if (target == "s") targetDevice = shadowDevice();
        else if (target == "p") targetDevice = progressDevice();
        else if (target == "g") targetDevice = guideDevice();

        const std::int64_t fbType = spec.objectForKey("fbType").asInteger().value_or(0);
        if (included)
            for (const Value& entry : internalFeedbacks_)
                if (haveSameUUID(entry.objectForKey("device"), targetDevice) &&
                    entry.objectForKey("types").objectAtIndex(0).objectForKey("fbt").asInteger() == std::optional<std::int64_t>(fbType)) {
                    included = false;
                    break;
                }
        if (included) {
            const std::string condition = spec.objectForKey("condition").asString().value_or("");
            const std::string negative = spec.objectForKey("negativeCondition").asString().value_or("");
            // Both conditions name a key of the device record and test whether it is there, not
            // what it holds. An empty name means no condition.
            if (!condition.empty() && record.objectForKey(condition).isNil()) included = false;
            if (!negative.empty() && !record.objectForKey(negative).isNil()) included = false;
        }
        // Without "notMain", a spec is kept just for the main or shadow device, even when its
        // target is some other device.
        if (included && !notMain && !roles.mainOrShadow) included = false;
        if (included && !targetDevice.isNil()) {
            // The entry has the same shape as the one pollType builds, but its interval goes
            // through specFrequency and so can lengthen on a remote connection.
            MutableDictionary type = MutableDictionary::make({{"fbt", spec.objectForKey("fbType")}, {"freq", Value(specFrequency(spec.objectForKey("freq")))}});
            appendFeedbackEntry(Array::make({Value(type)}), targetDevice);
        }
        // This sits inside the loop, so a configuration without specs does not start the listener,
        // while a spec that was filtered out still can. The flag keeps a later spec from starting
        // it again.
        if (!forcedSSDP() && (codeSet == std::optional<std::string>(kCodeSetSamsungTVRenderingControl) ||
                              codeSet == std::optional<std::string>(kCodeSetRenderingControlTV))) {
            setForcedSSDP(ConfigurationDiscovery::current().startSSDPListener());
        }
    }
    // Must come last: step 2 may have raised the flag being cleared here, and step 3 may have just
    // made this record the guide.
    if (!guideDevice().isNil() && record == guideDevice() &&
        guideDevice().objectForKey("codesetuuid").asString() == std::optional<std::string>(kCodeSetITunes) && isProxyDAAP())
        setHasAirplay(false);
}

// Reads the items that match the current receiver input and hands the status types back through
// the pointers, which stay untouched when no item sets them. The device code set must exist;
// configureReceiver checks that before calling.
void ActivityController::applyReceiverItems(const Value& record, const DeviceRoles& roles, std::optional<std::int64_t>* statusType,
                                            std::optional<std::int64_t>* lineStatusType, bool* queryMode) {
    Value items = deviceCodeSet_->metadataWithName("prefixInputs", ValueFamily::Array);
    // The second list is a fallback for a missing first one; the two are not combined.
    if (items.isNil()) items = deviceCodeSet_->metadataWithName("fbs", ValueFamily::Array);
    const std::string currentInput = upper(receiverInputString().value_or(""));
    for (const Value& item : items.asArray().value_or(Array::make())) {
        if (!item.asDictionary()) continue;
        // An item without an "input" applies to any input. One with an input must match the
        // current one regardless of case, so "hdmi1" matches "HDMI1".
        if (const std::optional<std::string> input = item.objectForKey("input").asString(); input && upper(*input) != currentInput) continue;
        // When several items match, the last one that carries a value wins.
        if (const std::optional<std::int64_t> status = item.objectForKey("status").asInteger()) *statusType = status;
        if (const std::optional<std::int64_t> line = item.objectForKey("linestatus").asInteger()) *lineStatusType = line;
        // An empty prefix is ignored, so it does not clear one set by an earlier item.
        if (const std::optional<std::string> prefix = item.objectForKey("prefix").asString(); prefix && !prefix->empty()) setInputPrefix(prefix);
        if (item.objectForKey("screenFeedback").asBool().value_or(false)) setHasScreenFeedback(true);
        if (item.objectForKey("showMediaDisplay").asBool().value_or(false)) setShowMediaDisplay(true);
        // Presence alone counts here, unlike the two flags above, whose values must be true.
        if (!item.objectForKey("queryMode").isNil()) *queryMode = true;
        if (const std::optional<std::string> pd = item.objectForKey("pd").asString(); pd && !pd->empty()) {
            // The value "i" stands for the record itself. Other values, or a record that is
            // neither main nor shadow, leave the role alone and are logged.
            if (*pd == "i" && roles.mainOrShadow)
                setRole(progressDevice_, record);
            else
                TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextActivity, "configureForDevice: warning: unhandled progress device value \"%@\" for device: %@", *pd,
                                 record);
        }
    }
}
