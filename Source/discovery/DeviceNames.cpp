/*
 * Turns a discovered service record into text: a key for recognising the device again, a name for
 * lists, and a port label for a gateway module. Nothing is stored, and the record is only read.
 * The name depends on the record's numeric type first, with a general brand, model and device type
 * form for the remaining types; the shared application object is asked only for types 1 and 2.
 */
#include "discovery/DeviceNames.h"

#include <cstdlib>

#include "config/TovrinApplication.h"
#include "config/TovrinDeviceTypes.h"
#include "discovery/ServiceRecordKeys.h"
#include "foundation/StringHelpers.h"
#include "platform/Format.h"
#include "platform/Utf16.h"

namespace {

// Its length, 6, is also the offset at which the address starts.
constexpr std::string_view hardwareAddressNamePrefix = "none [";
constexpr std::size_t hardwareAddressLength = 17;  // six two-digit pairs with colons

// The Bonjour name of a record: its "netservice" entry is the service's name, or a dictionary
// with a "name".
std::optional<std::string> netServiceName(const Dictionary& service) {
    const Value entry = service.objectForKey(ServiceRecordKey::netService);
    if (auto name = entry.asString()) return name;
    return entry.objectForKey(ServiceRecordKey::name).asString();
}

// The text from the third character on ("5:1" -> "1").
std::string portOfModule(std::string_view module) { return utf16Substring(module, 2, utf16Length(module) - 2); }

}  // namespace

// The service name wins over the stored persistent entry. "none [00:11:22:AA:BB:CC]" gives
// "001122AABBCC", while another name is returned unchanged. "Lutron Status", a missing name and a
// cut-off address fall through to the persistent entry, which may be absent too.
std::optional<std::string> DeviceNames::persistentKey(const Dictionary& service) {
    if (auto name = netServiceName(service)) {
        if (name->starts_with(hardwareAddressNamePrefix)) {
            // A name too short to hold the whole address has no key of its own.
            const std::size_t start = utf16Length(hardwareAddressNamePrefix);
            // At least 6 + 17 = 23 UTF-16 units are needed; the closing bracket is not required.
            if (utf16Length(*name) >= start + hardwareAddressLength) {
                return stringByReplacingOccurrencesOfString(utf16Substring(*name, start, hardwareAddressLength), ":", "");
            }
        } else if (*name != "Lutron Status") {
            return name;
        }
    }
    return service.stringForKey(ServiceRecordKey::persistent);
}

std::string DeviceNames::userVisibleName(const Dictionary& service) {
    // A record without a type counts as 0 and so gets the general form at the end.
    const std::int64_t type = service.objectForKey(ServiceRecordKey::type).asInteger().value_or(0);
    if (type == 1 || type == 2) {
        const std::string model = service.stringForKey(ServiceRecordKey::ssdpModel).value_or("…");
        TovrinApplication& application = TovrinApplication::shared();
        // The order matters: a device that both tests accept is labelled Veltis.
        if (application.isVeltisBlasterDevice(service)) return stringWithFormat("Veltis Blaster %@", model);
        if (application.isTovrinBlasterDevice(service)) return stringWithFormat("Tovrin Blaster %@", model);
        return stringWithFormat("Global Caché %@", model);
    }
    if (type == 10) return "TiVo DVR (Enable Network Remote)";
    if (type == 13) {
        const auto agentName = service.objectForKey(ServiceRecordKey::agent).objectForKey(ServiceRecordKey::name).asString();
        return agentName ? stringWithFormat("Veltis Hub%@%@", " - ", *agentName) : std::string("Veltis Hub");
    }
    // The SSDP model is preferred, and the plain model entry is used only when it is absent.
    const std::string model = service.stringForKey(ServiceRecordKey::ssdpModel)
                                  .value_or(service.stringForKey(ServiceRecordKey::model).value_or(""));
    std::string brand = service.stringForKey(ServiceRecordKey::brand).value_or("");
    // Keeps the brand from appearing twice: "Denon" with the model "Denon AVR" leaves just the
    // model. The comparison is case-sensitive.
    if (!brand.empty() && model.starts_with(brand)) brand.clear();
    std::string typeText = TovrinDeviceTypes::deviceTypeBriefString(service.objectForKey(ServiceRecordKey::deviceType)).value_or("");
    if (typeText == model) typeText.clear();
    std::string suffix;
    // A placeholder takes precedence over a pairing check, so the two suffixes are not combined.
    if (service.objectForKey(ServiceRecordKey::placeholder)) {
        suffix = "…";
    } else if (service.stringForKey(ServiceRecordKey::pairingStatus) == "checking") {
        suffix = "- Verifying…";
    }
    // The space before the suffix is written even when the suffix is empty, so such names end in a
    // space.
    return brand + (brand.empty() ? "" : " ") + model + (model.empty() ? "" : " ") + typeText + " " + suffix;
}

std::string DeviceNames::userVisibleGCModule(std::string_view model, std::string_view module) {
    if (module.starts_with("Serial")) return std::string(module);
    if (model == "GC-100-06" || model.starts_with("iTach")) return stringWithFormat("IR Port %@", portOfModule(module));
    if (model == "GC-100-12" || model == "GC-100-18") {
        // Module 5 carries the port numbers on after 3: "5:1" gives 3 + 1 = 4 and "5:3" gives 6,
        // whereas "4:2" keeps its own number, 2.
        if (module.starts_with('5')) {
            return stringWithFormat("IR Port %d", 3 + std::atoi(portOfModule(module).c_str()));
        }
        return stringWithFormat("IR Port %@", portOfModule(module));
    }
    return std::string(module);
}
