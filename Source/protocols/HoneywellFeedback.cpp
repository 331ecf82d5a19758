/*
 * Walks an account through a chain of requests: parse decodes a reply, wraps the device record in
 * a HoneywellStep and picks a handler by the command. The handlers save what they learned and send
 * the next request. No position is kept in memory; it is read from the members "confirmed",
 * "allowedModes" and "fan" of the entries in the saved list. confirmed and
 * scheduleConfirmationTimeout call each other, so the walk can go on without an answer. After the
 * last fan reply parseHoneywellThermostats turns the finished list into feedback.
 */
#include "protocols/HoneywellFeedback.h"

#include <memory>
#include <string>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "foundation/SecretRedaction.h"
#include "foundation/StringParsing.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/JSONSerialization.h"
#include "protocols/JSONReplyFields.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

constexpr const char* kHoneywellFamily = "Honeywell";

// One reply's view of the account: the device record as it is being changed, and where requests go.
struct HoneywellStep {
    CommandParser& parser;
    MutableDictionary copy;
    CommandController& controller;

    std::string uuid() const { return copy.stringForKey("uuid").value_or(""); }
    // Writes one key to the saved record, to the working copy and to the activity's device.
    // Changing only the copy would lose the progress, since the next reply comes with a device
    // record of its own.
    void store(const Value& value, const char* key) {
        TovrinGranule::updateDeviceUUID(uuid(), value, key);
        if (value.isNil()) {
            copy.removeObjectForKey(key);
        } else {
            copy.setObject(value, key);
        }
        updateActivityDevice(parser, copy.copy());
    }
    // An address travels as "param", the key that parse reads to learn which thermostat a reply is
    // about. Without one, no params are passed.
    void send(const std::string& name, const Value& address = Value()) {
        std::optional<Dictionary> params;
        if (!address.isNil()) params = Dictionary::make({{"param", address}});
        sendFollowUp(controller, name, copy.copy(), params);
    }
    Array list(const char* key) const { return copy.objectForKey(key).asArray().value_or(Array::make()); }
};

void scheduleConfirmationTimeout(CommandParser& parser, const std::string& deviceUUID, const Value& address);

// The confirmation of `address` came (or is given up on): walk on to the next one, or to the status.
void confirmed(HoneywellStep& step, const Value& address) {
    // The list is rebuilt entry by entry. With A at false and B and C unmarked, the answer for A
    // sets A to true, sends the request for B and marks B false, and leaves C alone because
    // pending is already set.
    MutableArray walked = MutableArray::make();
    bool pending = false;
    for (const Value& entry : step.list("premanifest")) {
        MutableDictionary item = entry.asDictionary().value_or(Dictionary::make()).mutableCopy();
        if (!address.isNil() && item.objectForKey("address") == address) item.setObject(Value(true), "confirmed");
        const Value itemAddress = item.objectForKey("address");
        if (!pending && !itemAddress.isNil()) {
            const bool isConfirmed = item.objectForKey("confirmed") == Value(true);
            const bool accessConfirmed = wholeNumberFromValue(item.objectForKey("accessConfirmed")).value_or(0) != 0;
            if (!isConfirmed && !accessConfirmed) {
                pending = true;
                // No mark means not asked yet. False means a request is out, so an answer for
                // another address does not send it a second time.
                if (item.objectForKey("confirmed").isNil()) {
                    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseHoneywellFeedback: sending next confirm status: %@", itemAddress);
                    step.send(".CONFIRM STATUS", itemAddress);
                    item.setObject(Value(false), "confirmed");
                    scheduleConfirmationTimeout(step.parser, step.uuid(), itemAddress);
                }
            }
        }
        walked.addObject(Value(item.copy()));
    }
    if (!pending) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseHoneywellFeedback: advancing to thermostat status");
        if (walked.count() > 0) step.send(".THERMOSTAT STATUS", walked.objectAtIndex(0).objectForKey("address"));
    }
    // Saved even while a request is out, since the timer looks for the false mark in the saved
    // record.
    step.store(Value(walked.copy()), "premanifest");
}

void scheduleConfirmationTimeout(CommandParser& parser, const std::string& deviceUUID, const Value& address) {
    const double timeout = parser.familyState<HoneywellFeedback::State>().confirmationTimeout;
    // The uuid and address are copied into the callback, while parser is held by reference and has
    // to outlive the wait. The record is fetched anew when the time is up, because replies may
    // have changed it meanwhile.
    parser.performAfterDelay(timeout, [&parser, deviceUUID, address] {
        const std::optional<Dictionary> device = parser.tc().deviceByUUID(deviceUUID).asDictionary();
        if (!device) return;
        // An answer that came in time has turned the mark to true, and a finished sequence has no
        // "premanifest" left. In both cases nothing is waiting and the timer ends without effect.
        bool waiting = false;
        for (const Value& entry : device->objectForKey("premanifest").asArray().value_or(Array::make()))
            if (entry.objectForKey("address") == address && entry.objectForKey("confirmed") == Value(false)) waiting = true;
        if (!waiting) return;
        const auto controller = parser.ta().controllerForDevice(Value(*device));
        if (!controller) return;
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextParser, "parseHoneywellFeedback: confirmation of %@ timed out, going on", address);
        HoneywellStep step{parser, device->mutableCopy(), *controller};
        confirmed(step, address);
    });
}

// The list with the entry of `address` changed by `change`; nothing when no entry has that address.
template <class Change>
std::optional<Array> withEntry(const Array& list, const Value& address, Change change) {
    MutableArray changed = MutableArray::make();
    bool found = false;
    for (const Value& entry : list) {
        // A nil address matches nothing, not even entries that lack an address. If several entries
        // share one, the change is made to each of them.
        if (!address.isNil() && entry.objectForKey("address") == address) {
            MutableDictionary item = entry.asDictionary().value_or(Dictionary::make()).mutableCopy();
            change(item);
            changed.addObject(Value(item.copy()));
            found = true;
        } else {
            changed.addObject(entry);
        }
    }
    // An empty result, unlike an unchanged list, tells the caller that the reply matched no entry.
    if (!found) return std::nullopt;
    return changed.copy();
}

// Finds the next thermostat to ask: an entry without the given member counts as not yet handled.
// Nil means that no such entry is left or that the list is empty.
Value firstWithout(const Array& list, const char* key) {
    for (const Value& entry : list)
        if (entry.objectForKey(key).isNil()) return entry;
    return Value();
}

void thermostatStatus(HoneywellStep& step, const Value& reply, const Value& address) {
    // A list under "premanifest" means the account is still being walked. Otherwise the reply
    // refreshes a single thermostat in the finished "manifest", and no further request follows.
    const bool sequence = step.copy.objectForKey("premanifest").asArray().has_value();
    const char* key = sequence ? "premanifest" : "manifest";
    const std::optional<Dictionary> members = reply.asDictionary();
    if (!members || !sequence) {
        if (members) {
            if (const auto list = withEntry(step.list(key), address, [&](MutableDictionary& item) { item.addEntriesFromDictionary(*members); }))
                step.store(Value(*list), key);
        }
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseHoneywellFeedback: singleton thermostat update complete");
        return;
    }
    const std::optional<Array> list = withEntry(step.list(key), address, [&](MutableDictionary& item) { item.addEntriesFromDictionary(*members); });
    const Array current = list.value_or(step.list(key));
    if (list) {
        step.store(Value(*list), key);
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseHoneywellFeedback: thermostat %@ updated", address);
    }
    // With A merged and B still without "allowedModes", B is asked next. Once both have it, the
    // fan round starts from the first entry.
    const Value next = firstWithout(current, "allowedModes");
    if (!next.isNil()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseHoneywellFeedback: next thermostat status");
        step.send(".THERMOSTAT STATUS", next.objectForKey("address"));
    } else if (current.count() > 0) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseHoneywellFeedback: advancing to fan status");
        step.send(".FAN STATUS", current.objectAtIndex(0).objectForKey("address"));
    }
}

// Puts the whole reply under the entry's "fan", then asks for the next entry without one. The
// result is true only when the list is complete and the thermostats were reported, and parse
// passes it on as goOn.
bool fanStatus(HoneywellStep& step, const Value& reply, const Value& address, const std::string& command, const Dictionary& params) {
    if (!reply.asDictionary()) return false;
    const char* key = step.copy.objectForKey("premanifest").asArray() ? "premanifest" : "manifest";
    const std::optional<Array> changed = withEntry(step.list(key), address, [&](MutableDictionary& item) { item.setObject(reply, "fan"); });
    const Array list = changed.value_or(step.list(key));
    if (changed) TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseHoneywellFeedback: fan %@ updated", address);
    const Value next = firstWithout(list, "fan");
    if (!next.isNil()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseHoneywellFeedback: next fan status");
        step.send(".FAN STATUS", next.objectForKey("address"));
        step.store(Value(list), "premanifest");
        return false;
    }
    // Both keys go out in one update, and the copy is then changed to match. A list left under
    // "premanifest" would make later thermostat replies look like part of a running sequence.
    TovrinGranule::updateDeviceUUIDWithEntriesFromDictionary(step.uuid(), Dictionary::make({{"premanifest", Value::null()}, {"manifest", Value(list)}}));
    step.copy.removeObjectForKey("premanifest");
    step.copy.setObject(Value(list), "manifest");
    updateActivityDevice(step.parser, step.copy.copy());
    // This reads "manifest" from the copy, so it has to come after the finished list was put
    // there.
    HoneywellFeedback::parseHoneywellThermostats(step.parser, Value(step.copy.copy()), command, params);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseHoneywellFeedback: finished update");
    return true;
}

void thermostatList(HoneywellStep& step, const Array& devices) {
    MutableArray list = MutableArray::make();
    for (const Value& device : devices) {
        const std::optional<Dictionary> object = device.asDictionary();
        // Entries that are no object, or that lack an id or a name, are left out of the sequence.
        if (!object || object->objectForKey("deviceId").isNil() || object->objectForKey("deviceName").isNil()) continue;
        MutableDictionary entry = object->mutableCopy();
        // The id is kept as text. This value goes out as "param", and the address of a later reply
        // is compared with it.
        entry.setObject(Value(textFromValue(object->objectForKey("deviceId")).value_or("")), "address");
        entry.setObject(object->objectForKey("deviceName"), "name");
        // A mark that came with the account's list would make the walk take the entry as already
        // asked or confirmed.
        entry.removeObjectForKey("confirmed");
        list.addObject(Value(entry.copy()));
    }
    step.store(Value(list.copy()), "premanifest");
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseHoneywellFeedback: manifest updated: %@", Value(list.copy()));
    if (list.count() > 0) {
        const Value first = list.objectAtIndex(0).objectForKey("address");
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseHoneywellFeedback: starting confirmation");
        step.send(".CONFIRM STATUS", first);
        scheduleConfirmationTimeout(step.parser, step.uuid(), first);
    }
}

}  // namespace

void HoneywellFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    context.goOn = false;
    Error error;
    const Value object = JSONSerialization::JSONObjectWithData(reply.data, 0, &error);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseHoneywellFeedback %@ %@", reply.command, redactedForLog(object));
    HoneywellStep step{context.parser, reply.device.mutableCopy(), reply.controller};
    const Value address = reply.params.objectForKey("param");
    if (reply.command == ".TOKEN STATUS") {
        const Value access = object.objectForKey("access_token"), refresh = object.objectForKey("refresh_token");
        if (!access.isString() || !refresh.isString()) return;
        // A token equal to the one already held stops here, so an unchanged token does not start
        // the whole sequence again.
        if (context.parser.tc().accessTokenForDevice(Value(reply.device)) == access) return;
        TovrinGranule::updateAccessToken(access, refresh, step.uuid());
        updateActivityDevice(context.parser, step.copy.copy());
        step.send(".LOGIN STATUS");
    } else if (reply.command == ".LOGIN STATUS") {
        const std::optional<std::string> user = textFromValue(object.objectForKey("userID"));
        if (!user) return;
        step.store(Value(*user), "hwuid");
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseHoneywellFeedback: retrieving manifest");
        step.send(".MANIFEST STATUS");
    } else if (reply.command == ".MANIFEST STATUS") {
        if (const auto devices = object.asArray()) thermostatList(step, *devices);
    } else if (reply.command == ".CONFIRM STATUS") {
        // The confirmation's answer is no JSON; a JSON answer is not one.
        if (object.isNil() && !address.isNil()) confirmed(step, address);
    } else if (reply.command == ".THERMOSTAT STATUS") {
        thermostatStatus(step, object, address);
    } else if (reply.command == ".FAN STATUS") {
        context.goOn = fanStatus(step, object, address, reply.command, reply.params);
    }
}

void HoneywellFeedback::parseHoneywellThermostats(CommandParser& parser, const Value& device, const std::string& command, const Dictionary& params) {
    for (const Value& entry : device.objectForKey("manifest").asArray().value_or(Array::make())) {
        const Value values = entry.objectForKey("changeableValues");
        // Only "thermoID" and "fan" are set for every entry. The other members are added when the
        // entry has them, so a missing reading stays absent instead of turning into zero.
        MutableDictionary record = MutableDictionary::make({{"thermoID", entry.objectForKey("address")}});
        if (const Value indoor = entry.objectForKey("indoorTemperature"); !indoor.isNil()) record.setObject(indoor, "currentTemp");
        if (const auto mode = values.objectForKey("mode").asString()) record.setObject(Value(asciiLowercased(*mode)), "hvacMode");
        if (const Value name = entry.objectForKey("name"); !name.isNil()) record.setObject(name, "name");
        if (const Value cool = values.objectForKey("coolSetpoint").objectForKey("value"); !cool.isNil()) record.setObject(cool, "targetHigh");
        if (const Value heat = values.objectForKey("heatSetpoint").objectForKey("value"); !heat.isNil()) record.setObject(heat, "targetLow");
        const std::optional<std::string> fanMode = entry.objectForKey("fan").objectForKey("changeableValues").objectForKey("mode").asString();
        // A mode of "On" gives "fan" 1 and "fanMode" "on", and "Auto" gives 0 and "auto". With no
        // mode "fan" is 0 and "fanMode" is left out.
        record.setObject(Value(static_cast<std::int64_t>(fanMode && asciiLowercased(*fanMode) == "on" ? 1 : 0)), "fan");
        if (fanMode) record.setObject(Value(asciiLowercased(*fanMode)), "fanMode");
        parser.incomingFeedback(FeedbackThermostat, Value(record.copy()), device, command, params, Dictionary::make());
    }
}
