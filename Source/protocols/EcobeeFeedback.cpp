/*
 * Turns ecobee's JSON replies into thermostat feedback and decides which request has to follow. A
 * ".STATUS" reply is compared with the manifest kept on the device: a difference, or the lack of a
 * stored thermostat list, leads to ".THERMOSTAT STATUS", and otherwise the token's age is checked,
 * which may lead to ".TOKEN STATUS". A thermostat reply is reported through the parser and its
 * body kept compressed in the configuration under the device's UUID. The static methods read that
 * stored copy back to repeat the feedback or look up a climate.
 */
#include "protocols/EcobeeFeedback.h"

#include <cstdint>
#include <vector>

#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "foundation/DataHelpers.h"
#include "foundation/SecretRedaction.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Date.h"
#include "platform/JSONSerialization.h"
#include "platform/UserDefaults.h"
#include "protocols/JSONReplyFields.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

constexpr const char* kEcobeeFamily = "ecobee";
// Marks the stored list among a device's saved feedback elements. Storing and reading back must
// use the same number, or the list is not found again.
constexpr std::int64_t kEcobeeListElement = FeedbackThermostat;
// A stored list is read back through the inflater: far more than any account's list, far less
// than memory.
constexpr std::size_t kEcobeeMaximumListLength = 16 * 1024 * 1024;

std::string ecobeeDeviceUUID(const Value& device) { return device.objectForKey("uuid").asString().value_or(""); }

// Tenths of a degree to whole degrees, halves away from zero.
double ecobeeWholeDegrees(std::int64_t tenths) { return static_cast<double>((tenths + (tenths < 0 ? -5 : 5)) / 10); }

// A runtime figure: absent counts as 0; of another kind, the thermostat is not reported.
std::optional<double> ecobeeRuntimeDegrees(const Dictionary& runtime, std::string_view key) {
    if (runtime.objectForKey(key).isNil()) return 0.0;
    const std::optional<std::int64_t> tenths = JSONReplyFields(runtime, kEcobeeFamily).wholeNumber(key);
    if (!tenths) return std::nullopt;
    // Integer division cuts towards zero, so five is first added in the direction of the sign: 715
    // becomes 720 and then 72, 714 gives 71, and -5 becomes -10 and then -1.
    return ecobeeWholeDegrees(*tenths);
}

// Builds the record reported for one thermostat. An identifier and three usable temperatures are
// required; name and mode are added only when present.
std::optional<Dictionary> ecobeeThermostatRecord(const Value& thermostat) {
    const std::optional<Dictionary> object = thermostat.asDictionary();
    if (!object) {
        JSONReplyFields::logWrongKind(kEcobeeFamily, "thermostatList", thermostat);
        return std::nullopt;
    }
    const JSONReplyFields fields(*object, kEcobeeFamily);
    const std::optional<std::string> identifier = fields.textOrNumber("identifier");
    if (!identifier) return std::nullopt;
    // Without a runtime section the empty dictionary stands in, so the thermostat is still
    // reported, with its temperatures at 0 and its fan off.
    const Dictionary runtime = fields.dictionary("runtime").value_or(Dictionary::make());
    const std::optional<double> current = ecobeeRuntimeDegrees(runtime, "actualTemperature");
    const std::optional<double> cool = ecobeeRuntimeDegrees(runtime, "desiredCool");
    const std::optional<double> heat = ecobeeRuntimeDegrees(runtime, "desiredHeat");
    // One unusable figure drops the whole thermostat, so no record goes out with only some of its
    // temperatures.
    if (!current || !cool || !heat) return std::nullopt;
    MutableDictionary record = MutableDictionary::make({{"thermoID", *identifier}, {"currentTemp", *current}});
    if (const auto settings = fields.dictionary("settings"))
        if (const auto mode = JSONReplyFields(*settings, kEcobeeFamily).text("hvacMode")) record.setObject(Value(*mode), "hvacMode");
    if (const auto name = fields.text("name")) record.setObject(Value(*name), "name");
    // The cooling setpoint is the upper limit of the wanted range and the heating setpoint the
    // lower one.
    record.setObject(Value(*cool), "targetHigh");
    record.setObject(Value(*heat), "targetLow");
    // An absent fan mode compares unequal to "on", so it counts as off, as does a mode such as
    // "auto".
    const bool fanOn = JSONReplyFields(runtime, kEcobeeFamily).text("desiredFanMode") == std::optional<std::string>("on");
    record.setObject(Value(static_cast<std::int64_t>(fanOn ? 1 : 0)), "fan");
    return record.copy();
}

void storeEcobeeTokens(CommandParser& parser, const Dictionary& reply, const Dictionary& device) {
    const Value access = reply.objectForKey("access_token"), refresh = reply.objectForKey("refresh_token");
    // Both tokens must be text before either is stored. A reply holding only one of them leaves
    // the stored pair as it was.
    if (!access.isString() || !refresh.isString()) return;
    TovrinGranule::updateAccessToken(access, refresh, Value(Date::now()), ecobeeDeviceUUID(Value(device)));
    updateActivityDevice(parser, device);
}

void storeEcobeeThermostatList(CommandParser& parser, const Dictionary& reply, const Bytes& body, const Dictionary& device) {
    // A reply without a usable list ends here, so it neither reports anything nor replaces the
    // list stored earlier.
    const std::optional<Array> list = JSONReplyFields(reply, kEcobeeFamily).array("thermostatList");
    if (!list) return;
    // Compression comes before any feedback, so if it fails the reply is neither reported nor
    // stored. The whole body is packed, not just the list, which is why lastEcobeeThermostatList
    // looks up "thermostatList" again after unpacking.
    const std::optional<Bytes> compressed = compressGZip(body);
    if (!compressed || compressed->empty()) return;
    EcobeeFeedback::parseEcobeeThermostatList(parser, *list, Value(device));
    const std::string uuid = ecobeeDeviceUUID(Value(device));
    const Dictionary element = Dictionary::make({{"fbt", kEcobeeListElement}, {"value", Value(*compressed)}});
    TovrinConfiguration::shared().updateDeviceFeedbacks(Value(Array::make({Value(element)})), uuid);
    refreshActivityDevice(parser, uuid);
}

// One "revisionList" entry: identifier, name and thermostat revision (fields 0, 1 and 3).
Dictionary ecobeeRevisionEntry(const std::string& entry) {
    // Empty fields are kept so that later ones do not change position. "123:Home:true:456" gives
    // address "123", name "Home" and version "456".
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t end; (end = entry.find(':', start)) != std::string::npos; start = end + 1) fields.push_back(entry.substr(start, end - start));
    // The text after the last colon is added even when there is no colon at all, so the first
    // field always exists.
    fields.push_back(entry.substr(start));
    return Dictionary::make({{"address", fields[0]}, {"name", fields.size() > 1 ? fields[1] : ""}, {"vers", fields.size() > 3 ? fields[3] : ""}});
}

// Brings the device's manifest in line with the revision list and then sends at most one
// follow-up: a thermostat request, or the token refresh if one is due.
void readEcobeeRevisions(CommandParser& parser, const Dictionary& reply, const Dictionary& device, CommandController& controller) {
    const std::optional<Array> revisions = JSONReplyFields(reply, kEcobeeFamily).array("revisionList");
    if (!revisions) return;
    MutableArray list = device.objectForKey("manifest").asArray().value_or(Array::make()).mutableCopy();
    bool changed = false;
    // Counts only the entries that are text. One of another kind leaves no gap, and after the loop
    // this is the number of entries the manifest should have.
    std::size_t index = 0;
    for (const Value& revision : *revisions) {
        const std::optional<std::string> text = revision.asString();
        if (!text) {
            JSONReplyFields::logWrongKind(kEcobeeFamily, "revisionList", revision);
            continue;
        }
        const Dictionary wanted = ecobeeRevisionEntry(*text);
        // Entries are matched by position, not by address, so a changed order counts as a change
        // too. Beyond the end of the manifest the nil value makes the comparison fail.
        const Value stored = index < list.count() ? list.objectAtIndex(index) : Value();
        bool same = true;
        for (const char* key : {"address", "name", "vers"})
            if (stored.objectForKey(key).isNil() || stored.objectForKey(key) != wanted.objectForKey(key)) same = false;
        if (!same) {
            // Starting from the stored entry keeps keys other than the three being compared.
            MutableDictionary entry = stored.asDictionary() ? stored.asDictionary()->mutableCopy() : MutableDictionary::make();
            for (const DictionaryEntry& field : wanted) entry.setObject(field.value, field.key);
            // The index is never past the end by more than one place, since each earlier pass
            // found or added its entry. Appending therefore puts the new entry exactly at this
            // index.
            if (index < list.count()) {
                list.replaceObjectAtIndex(index, Value(entry.copy()));
            } else {
                list.addObject(Value(entry.copy()));
            }
            changed = true;
        }
        ++index;
    }
    // A thermostat removed from the account leaves the list with its entry.
    while (list.count() > index) {
        list.removeObjectAtIndex(list.count() - 1);
        changed = true;
    }
    // Matching revisions are not enough if no stored list can be read, because the thermostat
    // details would then be missing. The stored list is unpacked only when nothing has changed.
    if (changed || !EcobeeFeedback::lastEcobeeThermostatList(Value(device))) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseEcobeeFeedback: revision updated, requesting thermostat status");
        // The request and the running activity both get a copy of the device with the new
        // manifest, as the device passed in still holds the old one.
        MutableDictionary copy = device.mutableCopy();
        copy.setObject(Value(list.copy()), "manifest");
        sendFollowUp(controller, ".THERMOSTAT STATUS", copy.copy());
        TovrinGranule::updateDeviceUUID(ecobeeDeviceUUID(Value(device)), Value(list.copy()), "manifest");
        updateActivityDevice(parser, copy.copy());
    } else {
        // With no thermostat request to send, this reply is used to check the token's age; no
        // error has been seen, so age alone decides.
        EcobeeFeedback::ecobeeTokenNeedsRefresh(parser, Value(device), false, controller);
    }
}

}  // namespace

void EcobeeFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    Error error;
    const Value object = JSONSerialization::JSONObjectWithData(reply.data, 0, &error);
    // The tokens never reach the log: only whether one is held, and the reply with its secrets redacted.
    const bool holdsToken = !context.parser.tc().accessTokenForDevice(Value(reply.device)).isNil();
    // Logging comes before the check below, so an empty reply or one that is not a JSON object
    // still leaves a trace.
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseEcobeeFeedback %@ - %@ - %@", reply.command, std::string(holdsToken ? "token held" : "no token"),
                     redactedForLog(object));
    const std::optional<Dictionary> dictionary = object.asDictionary();
    if (!dictionary || dictionary->count() == 0) return;
    if (reply.command == ".TOKEN STATUS") {
        storeEcobeeTokens(context.parser, *dictionary, reply.device);
    } else if (reply.command == ".THERMOSTAT STATUS") {
        // The raw bytes go along with the parsed reply because they are what gets compressed and
        // stored.
        storeEcobeeThermostatList(context.parser, *dictionary, reply.data, reply.device);
    } else if (reply.command == ".STATUS") {
        readEcobeeRevisions(context.parser, *dictionary, reply.device, reply.controller);
    }
}

// Without a list, the stored one is reported again; a list that is given but empty is used as it
// is. A thermostat that yields no record is passed over and the others are still reported.
void EcobeeFeedback::parseEcobeeThermostatList(CommandParser& parser, const std::optional<Array>& list, const Value& device) {
    const std::optional<Array> thermostats = list ? list : lastEcobeeThermostatList(device);
    if (!thermostats) return;
    for (const Value& thermostat : *thermostats)
        if (const auto record = ecobeeThermostatRecord(thermostat)) parser.incThermoUpdate(Value(*record), device);
}

std::optional<Array> EcobeeFeedback::lastEcobeeThermostatList(const Value& device) {
    const Value elements = TovrinConfiguration::shared().deviceFeedbacksForDeviceUUID(ecobeeDeviceUUID(device));
    for (const Value& element : elements.asArray().value_or(Array::make())) {
        // The first element with this mark decides. If its data is missing or cannot be unpacked,
        // the search stops without a list and no later element is tried.
        if (element.objectForKey("fbt").asInteger() != kEcobeeListElement) continue;
        const std::shared_ptr<const Bytes> compressed = element.objectForKey("value").asData();
        if (!compressed) return std::nullopt;
        // The limit applies to the unpacked size, so damaged data cannot grow without bound in
        // memory.
        const std::optional<Bytes> body = dataWithGZIPData(*compressed, kEcobeeMaximumListLength);
        if (!body) return std::nullopt;
        const Value stored = JSONSerialization::JSONObjectWithData(*body);
        return stored.objectForKey("thermostatList").asArray();
    }
    return std::nullopt;
}

std::optional<std::string> EcobeeFeedback::ecobeeCurrentClimate(const std::string& thermostatID, const Value& device) {
    const std::optional<Array> list = lastEcobeeThermostatList(device);
    if (!list) return std::nullopt;
    for (const Value& thermostat : *list) {
        // The identifier is compared as text, so one that was stored as a number can still match
        // the "thermoID" reported earlier.
        if (textFromValue(thermostat.objectForKey("identifier")) != thermostatID) continue;
        // The first match ends the search, even if that thermostat names no current climate.
        return thermostat.objectForKey("program").objectForKey("currentClimateRef").asString();
    }
    return std::nullopt;
}

void EcobeeFeedback::ecobeeTokenNeedsRefresh(CommandParser& parser, const Value& device, bool errorSeen, CommandController& controller) {
    // Locked settings rule out a refresh, even after an error.
    if (UserDefaults::standardUserDefaults().boolForKey("lockSettings")) return;
    const Value last = TovrinConfiguration::shared().lastTokenRefreshForDevice(device);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "ecobeeTokenNeedsRefresh: lastTokenRefresh: %@", last);
    const std::optional<Date> lastDate = last.asDate();
    // The interval to a past date is negative, so its negation is the age in seconds: a refresh
    // 600 seconds ago gives 600. A missing date or an error seen goes on to refresh whatever the
    // age.
    if (!errorSeen && lastDate && -lastDate->timeIntervalSinceNow() <= kTokenLifetimeSeconds) return;
    const std::optional<Dictionary> record = device.asDictionary();
    if (!record) return;
    // The refresh time is noted before the request goes out, without waiting for new tokens to
    // arrive.
    TovrinGranule::updateTokenLastRefreshForDeviceUUID(ecobeeDeviceUUID(device));
    updateActivityDevice(parser, *record);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "ecobeeTokenNeedsRefresh: token expiring, requesting refresh");
    sendFollowUp(controller, ".TOKEN STATUS", *record);
}
