// ActivityController: what a front end showing the activity's remote asks of it: the title,
// thermostat modes, limits and set points, and the button groups of the layout.

#include <cstdlib>
#include <string>

#include "activities/ActivityController.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinDeviceTypes.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Format.h"
#include "platform/JSONSerialization.h"
#include "protocols/EcobeeFeedback.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

// Marks the place in a layout after which addButtonGroups inserts. removeButtonGroups leaves it in
// place, so the next groups land at the same spot.
constexpr std::int64_t kButtonTypeGroupAnchor = 2004;
// A group runs from this marker to the end marker, and removeButtonGroups takes out both along
// with what lies between.
constexpr std::int64_t kButtonTypeGroupStart = 9000;
constexpr std::int64_t kButtonTypeGroupEnd = 9001;

bool isHomeKit(const Value& device) {
    // The pointer is null when the method is missing or not a text; such a device does not count
    // as HomeKit.
    const std::string* method = device.objectForKey("method").stringPointer();
    return method && *method == "hk";
}

// A button without a numeric type gets -1, which equals none of the group markers.
std::int64_t buttonType(const Value& button) { return button.objectForKey("type").asInteger().value_or(-1); }

// The device a thermostat belongs to, looked up in the whole home.
Value thermostatDevice(const Dictionary& thermostat) {
    const std::optional<std::string> uuid = thermostat.stringForKey("device");
    return uuid ? TovrinConfiguration::shared().deviceByUUID(*uuid) : Value();
}

// A missing number reads as 0, so two missing set points compare as equal in
// commitThermostatChange.
float floatOf(const Value& value) { return static_cast<float>(value.asDouble().value_or(0)); }

// Builds an action that carries what changeThermostatMode needs later: the command, the device,
// and the thermostat's identifier in a nested dictionary that becomes the command's parameters.
Dictionary modeAction(const char* name, const char* command, const char* icon, const Value& thermostatID, const Value& device) {
    MutableDictionary action = MutableDictionary::make({{"name", name},
                                                        {"command", command},
                                                        {"param", Dictionary::make({{"param", thermostatID}})},
                                                        {"icon", icon}});
    action.setObject(device, "device");
    return action.copy();
}

// Sends a thermostat command to its device; false when the device has no connection.
bool sendThermostatCommand(const std::string& command, const Value& device, const Dictionary& params,
                           const Dictionary& controlKeys = Dictionary::make()) {
    const std::optional<Dictionary> record = device.asDictionary();
    // A device that is not a dictionary gets no controller lookup and ends in the same warning as
    // one without a connection.
    const std::shared_ptr<CommandController> controller = record ? TovrinApplication::shared().controllerForDevice(device) : nullptr;
    if (!controller) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextActivity, "%@: no connection for thermostat device %@", command, device.objectForKey("uuid"));
        return false;
    }
    controller->sendCommand(command, *record, {}, params, controlKeys);
    // True means that the command was handed to the controller, not that the device has carried it
    // out.
    return true;
}

// A set point as the device reads it, and the same text back as a number.
std::string setPointText(float value, bool fahrenheit) { return stringWithFormat(fahrenheit ? "%.f" : "%.1f", static_cast<double>(value)); }

}  // namespace

// --- Title --------------------------------------------------------------------------------------

std::optional<std::string> ActivityController::setupRemoteStateWithName(const std::optional<std::string>& name) {
    // Without a layout one is built from the device, if there is a device. With a layout its
    // buttons are taken afresh, which drops groups added since. The name is used for the build and
    // as the last choice for the title.
    if (internalRemoteDict_.empty()) {
        if (!device().isNil()) {
            setDefaultArea(activity().objectForKey("area").asString());
            updateRemoteStateWithRemoteName(name ? Value(*name) : Value());
        }
    } else {
        // The working list is a mutable copy, so adding or removing groups leaves the layout's own
        // buttons as they were.
        internalButtonArray_ = internalRemoteDict_.objectForKey("buttons").asArray().value_or(Array::make()).mutableCopy();
    }
    return remoteTitleWithDefault(name);
}

// Tries the sources in order: the remote's own name, the Nest wording, brand with category, brand
// with type name, and last the given default. Without a device and a usable remote name the result
// is empty and the default is not used.
std::optional<std::string> ActivityController::remoteTitleWithDefault(const std::optional<std::string>& defaultTitle) const {
    // The "or" key in the layout rules out its name as a title, so the search goes on with the
    // device.
    if (const std::optional<std::string> design = remoteName().asString(); design && !internalRemoteDict_.containsKey("or")) return design;
    const Value main = device();
    if (main.isNil()) return std::nullopt;
    // Either the code set in use or the one recorded for the device is enough.
    if (deviceCodeSetUUID() == kCodeSetNest || main.objectForKey("codesetuuid").asString() == std::optional<std::string>(kCodeSetNest)) {
        return std::string("Works With Nest");
    }
    const std::optional<std::string> brand = main.objectForKey("brand").asString();
    if (const std::optional<std::string> category = main.objectForKey("cat").asString(); brand && category) {
        // A category that already begins with the brand is not given it twice: brand "Abc" with
        // category "Abc Player" stays "Abc Player".
        if (category->rfind(*brand, 0) == 0) return category;
        return *brand + " " + *category;
    }
    if (const std::optional<std::string> typeName = TovrinDeviceTypes::deviceTypeString(main.objectForKey("type")); brand && typeName) {
        return *brand + " " + *typeName;
    }
    return defaultTitle;
}

// Refuses the two kinds "screen" and "kb". An action without a kind is allowed.
bool ActivityController::widgetAllowedAction(const Value& action) {
    const std::string* kind = action.objectForKey("action").stringPointer();
    return !(kind && (*kind == "screen" || *kind == "kb"));
}

// --- Thermostats --------------------------------------------------------------------------------

Array ActivityController::thermostatModesForDict(const Dictionary& thermostat) const {
    const Value id = thermostat.objectForKey("id");
    const Value device = thermostatDevice(thermostat);
    // These three are built ahead because both ways below use them. The automatic mode is built
    // separately, since its command differs between the two.
    const Dictionary heat = modeAction("Heat", ".MODE HEAT SET", "thermoheat", id, device);
    const Dictionary cool = modeAction("Cool", ".MODE COOL SET", "thermocool", id, device);
    const Dictionary off = modeAction("Off", ".MODE OFF SET", "thermooff", id, device);
    MutableArray modes = MutableArray::make();
    // A list of modes takes precedence over the two flags and keeps its own order. An empty list
    // still ends here and gives no modes, not even Off.
    if (const std::optional<Array> listed = thermostat.arrayForKey("modes")) {
        for (const Value& mode : *listed) {
            // An entry that is not a text becomes an empty name and, like an unknown mode, is left
            // out.
            std::string name = mode.asString().value_or("");
            // The cast to unsigned char is required: tolower is undefined for negative values,
            // which a plain char can hold for bytes outside ASCII.
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (name == "auto") modes.addObject(modeAction("Auto", ".MODE AUTO SET", "thermoauto", id, device));
            else if (name == "heat") modes.addObject(heat);
            else if (name == "cool") modes.addObject(cool);
            else if (name == "off") modes.addObject(off);
        }
        return modes.copy();
    }
    const bool canHeat = thermostat.objectForKey("canheat").asBool().value_or(false);
    const bool canCool = thermostat.objectForKey("cancool").asBool().value_or(false);
    if (canHeat) modes.addObject(heat);
    if (canCool) modes.addObject(cool);
    // Auto needs both abilities. With both flags the result is Heat, Cool, Auto, Off; with neither
    // it is Off alone.
    if (canHeat && canCool) modes.addObject(modeAction("Auto", ".MODE HEATCOOL SET", "thermoauto", id, device));
    modes.addObject(off);
    return modes.copy();
}

// Each pointer may be null if the caller does not need that value. The steps fit the text
// setPointText sends: whole degrees for Fahrenheit and one decimal for Celsius. A finer step would
// be lost in the rounding there.
void ActivityController::thermostatLimitsForDict(const Dictionary& thermostat, float* min, float* max, float* step) {
    const bool fahrenheit = thermostat.objectForKey("fahr").asBool().value_or(false);
    if (min) *min = fahrenheit ? 50.0f : 9.0f;
    if (max) *max = fahrenheit ? 90.0f : 32.0f;
    if (step) *step = fahrenheit ? 1.0f : 0.5f;
}

// Takes an action as modeAction builds it. A HomeKit device, a missing command or a missing device
// ends in a log message, with nothing sent.
void ActivityController::changeThermostatMode(const Dictionary& modeAction) {
    const Value device = modeAction.objectForKey("device");
    if (isHomeKit(device)) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextActivity, "changeThermostatMode: HomeKit not available, command failed");
        return;
    }
    const std::optional<std::string> command = modeAction.stringForKey("command");
    if (!command || device.isNil()) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextActivity, "changeThermostatMode: mode action without command or device: %@", Value(modeAction));
        return;
    }
    sendThermostatCommand(*command, device, modeAction.dictionaryForKey("param").value_or(Dictionary::make()));
}

// Sends the opposite of the fan state in the given dictionary and does not change that dictionary.
// A second call with the same record therefore sends the same command again.
void ActivityController::toggleThermostatFan(const Dictionary& thermostat) {
    const Value device = thermostatDevice(thermostat);
    if (device.isNil()) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextActivity, "toggleThermostatFan: no device %@ for thermostat %@", thermostat.objectForKey("device"),
                         thermostat.objectForKey("id"));
        return;
    }
    const Value id = thermostat.objectForKey("id");
    MutableDictionary params = MutableDictionary::make({{"param", id}});
    if (device.objectForKey("codesetuuid").asString() == std::optional<std::string>(kCodeSetEcobee)) {
        // The fan commands name the thermostat's current climate; without one there is nothing to send.
        const std::optional<std::string> climate = EcobeeFeedback::ecobeeCurrentClimate(textFromValue(id).value_or(""), device);
        if (!climate) return;
        params.setObject(Value(*climate), "param2");
    }
    // A missing fan state counts as off, so the command then switches the fan on.
    const bool fanOn = thermostat.objectForKey("fan").asInteger().value_or(0) != 0;
    sendThermostatCommand(fanOn ? ".MODE FAN OFF SET" : ".MODE FAN ON SET", device, params.copy());
}

// Compares the edited set points, "eheat" and "ecool", with the last ones, "lheat" and "lcool",
// and sends a command that suits the device and mode. It then stores the edited values as the last
// ones and tells the front end.
void ActivityController::commitThermostatChange(MutableDictionary& thermostat) {
    const Value editedHeat = thermostat.objectForKey("eheat");
    const Value editedCool = thermostat.objectForKey("ecool");
    // Without a change nothing is sent, stored or reported. One changed value is enough to go on
    // with both.
    if (floatOf(editedHeat) == floatOf(thermostat.objectForKey("lheat")) && floatOf(editedCool) == floatOf(thermostat.objectForKey("lcool")))
        return;
    const Value device = thermostatDevice(thermostat);
    const Value id = thermostat.objectForKey("id");
    if (device.isNil()) {
        // This path and the one for HomeKit send nothing but still reach the storing steps at the
        // end, so the display follows the edit.
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextActivity, "commitThermostatChange: no device %@ for thermostat %@", thermostat.objectForKey("device"), id);
    } else if (!isHomeKit(device)) {
        const bool fahrenheit = thermostat.objectForKey("fahr").asBool().value_or(false);
        // Both texts are made once and used in each branch below: 70 Fahrenheit gives "70" and
        // 21.5 Celsius gives "21.5".
        const std::string heat = setPointText(floatOf(editedHeat), fahrenheit);
        const std::string cool = setPointText(floatOf(editedCool), fahrenheit);
        const bool celsius = !fahrenheit;
        MutableDictionary params = MutableDictionary::make({{"param", id}});
        const std::string mode = thermostat.stringForKey("mode").value_or("");
        if (device.objectForKey("codesetuuid").asString() == std::optional<std::string>(kCodeSetHoneywell)) {
            Value item;
            for (const Value& candidate : device.objectForKey("manifest").asArray().value_or(Array::make())) {
                // The identifier must be present, because a nil one would equal the missing
                // address of an unrelated entry.
                if (!id.isNil() && candidate.objectForKey("address") == id) {
                    item = candidate;
                    break;
                }
            }
            if (const std::optional<Dictionary> values = item.objectForKey("changeableValues").asDictionary()) {
                // Starts from a copy of the device's current values, so settings that were not
                // edited go back unchanged along with the new set points.
                MutableDictionary changed = values->mutableCopy();
                bool anyStatus = false;
                const auto setPoint = [&](const Value& edited, const std::string& text, const char* key) {
                    // A set point that was not edited keeps the value from the copy.
                    if (edited.isNil()) return;
                    const Value old = values->objectForKey(key);
                    // The number is read back from the rounded text, so it has the same precision
                    // as the one the other devices are sent.
                    MutableDictionary point = MutableDictionary::make({{"value", std::strtod(text.c_str(), nullptr)}});
                    // The status goes where the record already keeps it, inside the set point. The
                    // flag remembers that this happened for at least one of them.
                    if (!old.objectForKey("status").isNil()) {
                        point.setObject("Temporary", "status");
                        anyStatus = true;
                    }
                    // The time of the next change is carried over, because the new point replaces
                    // the old one as a whole.
                    if (const Value next = old.objectForKey("nextTime"); !next.isNil()) point.setObject(next, "nextTime");
                    changed.setObject(point, key);
                };
                setPoint(editedHeat, heat, "heatSetpoint");
                setPoint(editedCool, cool, "coolSetpoint");
                // If neither set point took a status, one for the whole record is written instead.
                if (!anyStatus) changed.setObject("Temporary", "status");
                if (const std::optional<Bytes> json = JSONSerialization::dataWithJSONObject(changed, 0, nullptr)) {
                    params.setObject(std::string(json->begin(), json->end()), "param2");
                    sendThermostatCommand(".THERMOSTAT SET", device, params.copy(), Dictionary::make({{"noescape", true}}));
                } else {
                    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextActivity, "commitThermostatChange: cannot encode the set points of %@", id);
                }
            }
        } else if (mode == "heat-cool" || mode.rfind("auto", 0) == 0) {
            // Automatic modes hold a range, with the heating value as the lower bound and the
            // cooling value as the upper one. This is the order of the fields in climateLabel.
            params.setObject(heat, "param2");
            params.setObject(cool, "param3");
            sendThermostatCommand(celsius ? ".CELSIUS RANGE SET" : ".FAHRENHEIT RANGE SET", device, params.copy());
        } else if (mode == "heat" || mode == "cool") {
            // A single mode sends just its own set point. Modes matched by none of these branches,
            // such as off, send nothing, but the edit is still stored below.
            params.setObject(mode == "heat" ? heat : cool, "param2");
            sendThermostatCommand(celsius ? ".CELSIUS TEMP SET" : ".FAHRENHEIT TEMP SET", device, params.copy());
        }
    }
    // The edited values become the last ones whether or not a command went out, so a second commit
    // of the same values stops at the comparison above. A missing edit leaves the old value in
    // place.
    if (!editedHeat.isNil()) thermostat.setObject(editedHeat, "lheat");
    if (!editedCool.isNil()) thermostat.setObject(editedCool, "lcool");
    if (const std::optional<std::string> key = id.asString()) {
        // The shared table is copied, changed and put back whole; if there is none yet, a new one
        // is started. A thermostat whose identifier is not a text gets no entry.
        MutableDictionary table = thermostatsDict().asDictionary() ? thermostatsDict().asDictionary()->mutableCopy() : MutableDictionary::make();
        table.setObject(thermostat.copy(), *key);
        setThermostatsDict(Value(table));
    }
    // The front end is told last, when the dictionary and the table already hold the new values.
    if (ActivityUIProtocol* frontEnd = uivc()) frontEnd->updateThermostat(thermostat.copy());
}

// --- Button groups ------------------------------------------------------------------------------

void ActivityController::addButtonGroups(const Array& buttons) {
    // This is a reference into the array, so the search and the size test must be finished before
    // the insertions below change it.
    const std::vector<Value>& current = internalButtonArray_.values();
    std::optional<std::size_t> anchor;
    for (std::size_t index = 0; index < current.size(); ++index) {
        if (buttonType(current[index]) == kButtonTypeGroupAnchor) {
            anchor = index;
            // If there are several anchors, the first one counts.
            break;
        }
    }
    if (!anchor) {
        // A layout without an anchor takes the groups at its end.
        internalButtonArray_.addObjectsFromArray(buttons);
        return;
    }
    if (*anchor + 1 >= current.size()) return;  // an anchor at the end takes no groups
    std::size_t at = *anchor + 1;
    // The position moves on with each button, which keeps their order: with the anchor at 2 they
    // land at 3, 4, 5. A fixed position would reverse them.
    for (const Value& button : buttons) internalButtonArray_.insertObject(button, at++);
}

// Copies the buttons outside the groups into a new list, with a flag for being inside one. A group
// without an end marker runs to the end of the layout, and the buttons after its start go with it.
void ActivityController::removeButtonGroups() {
    MutableArray kept = MutableArray::make();
    bool inGroup = false;
    for (const Value& button : internalButtonArray_) {
        const std::int64_t type = buttonType(button);
        if (!inGroup && type == kButtonTypeGroupStart) {
            inGroup = true;
            continue;
        }
        // Inside a group a further start marker is dropped like the other buttons, so groups do
        // not nest: the first end marker closes the group. An end marker outside a group is kept.
        if (inGroup) {
            if (type == kButtonTypeGroupEnd) inGroup = false;
            continue;
        }
        kept.addObject(button);
    }
    internalButtonArray_ = kept;
}
