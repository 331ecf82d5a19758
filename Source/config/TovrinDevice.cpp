/*
 * Derives display facts from a device record without changing it: a receiver zone parsed from the
 * category text, and a name and model line chosen by connection method.
 */
#include "config/TovrinDevice.h"

#include "config/TovrinDeviceTypes.h"
#include "platform/Format.h"

std::int64_t TovrinDevice::receiverZoneForDevice(const Value& device) {
    const std::optional<std::string> category = device.objectForKey("cat").asString();
    if (!category) return 0;
    // The whole suffix must match, so "Receiver Zone 2" gives 2 while "Zone 12" gives 0.
    for (std::int64_t zone = 1; zone <= 4; ++zone) {
        if (category->ends_with("Zone " + std::to_string(zone))) return zone;
    }
    return 0;
}

bool TovrinDevice::displayStringsForDevice(const Value& device, std::optional<std::string>* name,
                                           std::optional<std::string>* model) {
    // Clearing comes before the nil check so that a false return leaves no stale text; either
    // pointer may be null.
    if (name) name->reset();
    if (model) model->reset();
    if (!device) return false;

    const Value method = device.objectForKey("method");
    std::optional<std::string> displayName;
    std::optional<std::string> displayModel;
    if (!method) {
        displayName = "HTTP Connection";
    } else {
        if (method == Value("ts")) {
            displayName = "Veltis";
        } else {
            const std::optional<std::string> typeName = TovrinDeviceTypes::deviceTypeString(device.objectForKey("type"));
            displayName = stringWithFormat("%@ %@", device.objectForKey("brand"), typeName ? Value(*typeName) : Value());
            if (const Value deviceModel = device.objectForKey("model")) *displayName += stringWithFormat(" %@", deviceModel);
        }
        displayModel = device.objectForKey("cat").asString();
        // With "cat" equal to "Amp" and a "module" present, method "ip" gives "Amp - Serial" and
        // "gc" leaves "Amp".
        if (displayModel && device.objectForKey("module") && method != Value("gc")) *displayModel += " - Serial";
    }
    if (name) *name = displayName;
    if (model) *model = displayModel;
    return true;
}
