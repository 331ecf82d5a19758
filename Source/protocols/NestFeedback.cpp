/*
 * Turns one event of a Nest stream into feedback and keeps the device's stored copy of the tree
 * current. parseNestFeedback drives the work: it cuts out the JSON, has parseNestDict report the
 * present values, then compares cameras and thermostats with the "manifest" and "mcams" entries of
 * the device record. A first tree, a detected change or a revoked token goes on to update storage
 * and the activity device and to send FeedbackManifest; other events end after the value reports.
 * The comparisons must run before the stored entries are replaced.
 */
#include "protocols/NestFeedback.h"

#include <string>
#include <string_view>

#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "feedback/CommandParser.h"
#include "foundation/SecretRedaction.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/JSONSerialization.h"
#include "protocols/JSONReplyFields.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

constexpr const char* kNestFamily = "Nest";

// A member copied as the tree holds it, when it has the kind the record needs.
Value nestNumber(const Dictionary& object, std::string_view key) {
    const Value value = object.objectForKey(key);
    if (value.isNil()) return Value();
    // Booleans are refused by name, so true or false can never pass as a temperature.
    if (!value.isNumber() || value.isBoolean()) {
        JSONReplyFields::logWrongKind(kNestFamily, key, value);
        return Value();
    }
    return value;
}

Value nestText(const Dictionary& object, std::string_view key) {
    const std::optional<std::string> text = JSONReplyFields(object, kNestFamily).text(key);
    return text ? Value(*text) : Value();
}

// A missing or wrongly typed group becomes an empty dictionary, so callers can loop over it and
// count it without a check.
Dictionary nestMembers(const Value& tree, std::string_view group) {
    const Value devices = tree.objectForKey("devices");
    return devices.objectForKey(group).asDictionary().value_or(Dictionary::make());
}

Dictionary nestStructures(const Value& tree) { return tree.objectForKey("structures").asDictionary().value_or(Dictionary::make()); }

// Any other scale, or none at all, is treated as Celsius.
bool isFahrenheit(const Dictionary& thermostat) { return thermostat.objectForKey("temperature_scale") == Value("F"); }

// "ambient_temperature_f" or "_c", in the thermostat's own scale.
std::string scaled(const Dictionary& thermostat, const std::string& stem) { return stem + (isFahrenheit(thermostat) ? "_f" : "_c"); }

Dictionary nestThermostatRecord(const std::string& identifier, const Dictionary& thermostat, const Dictionary& structures) {
    MutableDictionary record = MutableDictionary::make({{"thermoID", identifier}});
    // Absent values leave their key out of the record, so a reader can tell "not reported" from a
    // real value.
    const auto put = [&](const Value& value, const char* key) {
        if (!value.isNil()) record.setObject(value, key);
    };
    put(nestNumber(thermostat, scaled(thermostat, "ambient_temperature")), "currentTemp");
    put(nestText(thermostat, "hvac_mode"), "hvacMode");
    put(nestText(thermostat, "hvac_state"), "hvacState");
    put(nestText(thermostat, "name"), "name");
    put(nestNumber(thermostat, scaled(thermostat, "target_temperature_high")), "targetHigh");
    put(nestNumber(thermostat, scaled(thermostat, "target_temperature_low")), "targetLow");
    put(nestNumber(thermostat, scaled(thermostat, "target_temperature")), "targetTemp");
    // Copied as it stands, without the kind check the temperatures get.
    put(thermostat.objectForKey("fan_timer_active"), "fan");
    if (const auto structureID = thermostat.stringForKey("structure_id")) {
        const Value structure = structures.objectForKey(*structureID);
        // Set only when the structure is in the tree; an unknown structure leaves "away" out
        // instead of claiming that somebody is home.
        if (!structure.isNil()) record.setObject(Value(structure.objectForKey("away") == Value("away")), "away");
    }
    return record.copy();
}

// Structures and alarms share this shape: the Nest identifier as "param" and always zone 0.
Dictionary nestFeedbackParams(const std::string& identifier) {
    return Dictionary::make({{"param", identifier}, {"zone", static_cast<std::int64_t>(0)}});
}

// The cameras whose last event has an image, in the order of the tree.
Array nestCameraList(const Value& tree) {
    MutableArray list = MutableArray::make();
    for (const DictionaryEntry& camera : nestMembers(tree, "cameras")) {
        const Value url = camera.value.objectForKey("last_event").objectForKey("animated_image_url");
        // Skipped cameras make this list shorter than the tree's camera group, so a camera gaining
        // or losing its image changes the count that nestCamerasChanged compares.
        if (url.isNil()) continue;
        Value name = camera.value.objectForKey("name");
        if (name.isNil()) name = camera.value.objectForKey("name_long");
        const Value appURL = camera.value.objectForKey("app_url");
        MutableDictionary entry = MutableDictionary::make({{"address", camera.key}});
        if (!name.isNil()) entry.setObject(name, "name");
        entry.setObject(url, "url");
        // "appurl" is always present, as empty text when the tree has none, unlike "name", which
        // may be missing.
        entry.setObject(appURL.isNil() ? Value("") : appURL, "appurl");
        list.addObject(Value(entry.copy()));
    }
    return list.copy();
}

// Both present and equal: absent on either side counts as a difference.
bool sameNestValue(const Value& a, const Value& b) { return !a.isNil() && !b.isNil() && a == b; }

// Positions whose camera is the same but whose image moved report 4000; true when the list itself changed.
bool nestCamerasChanged(CommandParser& parser, const Array& cameras, const Value& storedList, const Value& device) {
    // With nothing stored the old list is empty, so a first list with at least one camera counts
    // as changed.
    const Array stored = storedList.asArray().value_or(Array::make());
    // Different counts end the comparison before any single camera is reported.
    if (stored.count() != cameras.count()) return true;
    bool changed = false;
    for (std::size_t index = 0; index < cameras.count(); ++index) {
        const Value entry = cameras.objectAtIndex(index), old = stored.objectAtIndex(index);
        // Cameras are matched by position, so the same cameras in another order count as a changed
        // list.
        if (!sameNestValue(entry.objectForKey("address"), old.objectForKey("address")) ||
            !sameNestValue(entry.objectForKey("name"), old.objectForKey("name"))) {
            changed = true;
        } else if (!sameNestValue(entry.objectForKey("url"), old.objectForKey("url"))) {
            parser.incomingFeedback(FeedbackCameraChanged, entry, device);
        }
    }
    return changed;
}

// Flags that are raised but never lowered while one event is handled. A thermostat difference
// raises both; a changed count, id or camera list raises only manifest.
struct NestChanges {
    bool manifest = false;
    bool attribute = false;
};

// Compares counts first, then thermostats one by one, and stops at the first difference. The HVAC
// state, fan, away and alarm values are not compared, so a change in them alone does not replace
// the stored tree; parseNestDict has already reported them.
void compareNestTrees(const Value& tree, const Value& storedTree, NestChanges& changes) {
    const Dictionary thermostats = nestMembers(tree, "thermostats"), oldThermostats = nestMembers(storedTree, "thermostats");
    if (thermostats.count() != oldThermostats.count() || nestStructures(tree).count() != nestStructures(storedTree).count() ||
        nestMembers(tree, "cameras").count() != nestMembers(storedTree, "cameras").count()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Nest Manifest Changed: count changed");
        changes.manifest = true;
        return;
    }
    for (const DictionaryEntry& entry : thermostats) {
        const Value old = oldThermostats.objectForKey(entry.key);
        // Equal counts can hide one thermostat replaced by another, so each identifier is looked
        // up in the old tree.
        if (old.isNil()) {
            changes.manifest = true;
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Nest Manifest Changed: id changed");
            return;
        }
        const Dictionary thermostat = entry.value.asDictionary().value_or(Dictionary::make());
        bool differs = !sameNestValue(entry.value.objectForKey("temperature_scale"), old.objectForKey("temperature_scale"));
        for (const std::string key : {"name", "hvac_mode"})
            if (!sameNestValue(entry.value.objectForKey(key), old.objectForKey(key))) differs = true;
        // The new tree's scale picks the key for both sides: with "F", "target_temperature_f" is
        // compared with "target_temperature_f". A switch of scale has already been caught above.
        for (const char* stem : {"target_temperature_high", "target_temperature_low", "target_temperature", "ambient_temperature"}) {
            const std::string key = scaled(thermostat, stem);
            if (!sameNestValue(entry.value.objectForKey(key), old.objectForKey(key))) differs = true;
        }
        if (differs) {
            changes.manifest = changes.attribute = true;
            return;
        }
    }
}

// Every run of line breaks as one space, a trailing run dropped.
std::string collapsedLineBreaks(std::string_view text) {
    std::string out;
    bool inBreak = false;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            inBreak = true;
            continue;
        }
        // The space is written only once another character follows, which is what drops a trailing
        // run: "ab\r\ncd\n" becomes "ab cd".
        if (inBreak) out += ' ';
        inBreak = false;
        out += c;
    }
    return out;
}

}  // namespace

void NestFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    parseNestFeedback(context.parser, reply.text, Value(reply.device));
}

void NestFeedback::parseNestDict(CommandParser& parser, const Value& tree, const Value& device) {
    // Fetched before the loop because thermostat records take their away state from their
    // structure.
    const Dictionary structures = nestStructures(tree);
    for (const DictionaryEntry& thermostat : nestMembers(tree, "thermostats")) {
        const std::optional<Dictionary> object = thermostat.value.asDictionary();
        if (!object) {
            // One malformed thermostat is logged and passed over; the others are still reported.
            JSONReplyFields::logWrongKind(kNestFamily, "thermostats", thermostat.value);
            continue;
        }
        parser.incThermoUpdate(Value(nestThermostatRecord(thermostat.key, *object, structures)), device);
    }
    for (const DictionaryEntry& structure : structures) {
        // Anything but "away", a missing value included, reports "0".
        const bool away = structure.value.objectForKey("away") == Value("away");
        parser.incomingFeedback(FeedbackAwayMode, Value(away ? "1" : "0"), device, "", Dictionary::make(), nestFeedbackParams(structure.key));
    }
    for (const DictionaryEntry& alarm : nestMembers(tree, "smoke_co_alarms")) {
        parser.incomingFeedback(FeedbackSmokeAlarm, alarm.value.objectForKey("smoke_alarm_state"), device, "", Dictionary::make(),
                                nestFeedbackParams(alarm.key));
        parser.incomingFeedback(FeedbackCO2Alarm, alarm.value.objectForKey("co_alarm_state"), device, "", Dictionary::make(),
                                nestFeedbackParams(alarm.key));
    }
}

void NestFeedback::parseNestFeedback(CommandParser& parser, const std::string& text, const Value& device) {
    if (text.rfind("event: keep-alive", 0) == 0) return;
    const std::size_t data = text.find("data: ");
    if (data == std::string::npos) return;
    // 6 is the length of "data: ". The payload runs to the end of the text, so it can carry
    // trailing line breaks.
    const std::string payload = text.substr(data + 6);
    const std::optional<Dictionary> record = device.asDictionary();
    if (!record) return;
    const std::string uuid = record->stringForKey("uuid").value_or("");

    NestChanges changes;
    // Only a dictionary counts as a stored tree; a null entry reads as nothing stored.
    const Value storedTree = record->objectForKey("manifest").asDictionary() ? record->objectForKey("manifest") : Value();
    const Value token = parser.tc().accessTokenForDevice(device);
    // A revocation counts only when its payload is this device's own token. Line breaks are
    // collapsed first, since a trailing one would make equal tokens differ.
    const bool revoked = text.rfind("event: auth_revoked", 0) == 0 && token.isString() && collapsedLineBreaks(payload) == *token.asString();

    Value tree;
    Array cameras = Array::make();
    Error error;
    // A revocation carries a token instead of JSON, so it is not parsed.
    const Value object = revoked ? Value() : JSONSerialization::JSONObjectWithData(bytesFromString(payload), 0, &error);
    // A failed parse does not return here: the tree stays nil and the check below decides whether
    // to go on.
    if (revoked || !object.asDictionary()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Nest Parsing Error: %@", revoked ? Value() : Value(error.description));
    } else {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Nest Feedback: %@", redactedForLog(object));
        tree = object.objectForKey("data").asDictionary() ? object.objectForKey("data") : Value();
        parseNestDict(parser, tree, device);
        cameras = nestCameraList(tree);
        if (nestCamerasChanged(parser, cameras, record->objectForKey("mcams"), device)) changes.manifest = true;
        if (!storedTree.isNil()) compareNestTrees(tree, storedTree, changes);
    }

    // Without a stored tree the work goes on even when no change was found, so that the first tree
    // gets stored.
    if (!storedTree.isNil() && !changes.manifest && !revoked) return;
    MutableDictionary copy = record->mutableCopy();
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Nest Manifest Changed: %@", redactedForLog(tree));
    if (revoked) {
        // The stored entries are overwritten with null, while the working copy below drops the
        // keys altogether.
        TovrinGranule::updateDeviceUUIDWithEntriesFromDictionary(uuid, Dictionary::make({{"manifest", Value::null()}, {"mcams", Value::null()}}));
        TovrinGranule::removeTokenStateForDeviceUUID(uuid);
        changes.manifest = true;
        copy.removeObjectForKey("manifest");
        copy.removeObjectForKey("mcams");
    } else if (!tree.isNil()) {
        TovrinGranule::updateDeviceUUID(uuid, tree, "manifest", Value(cameras), "mcams");
        copy.setObject(tree, "manifest");
        copy.setObject(Value(cameras), "mcams");
    }
    // Runs before the final report, which looks the device up again by its uuid.
    updateActivityDevice(parser, copy.copy());
    // For a first tree manifestChanged stays false unless the camera list raised it. The tree
    // itself is added only when there is one, so a revocation is announced without "manifest".
    MutableDictionary status = MutableDictionary::make({{"manifestChanged", changes.manifest}, {"attributeChanged", changes.attribute}});
    if (!tree.isNil()) status.setObject(tree, "manifest");
    parser.incomingFeedback(FeedbackManifest, Value(status.copy()), parser.tc().deviceByUUID(uuid));
}
