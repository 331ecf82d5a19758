/*
 * Builds configuration documents and change granules for tests and puts them into the shared
 * configuration. One group of functions changes process-wide state: the current document, the
 * keychain's device secrets, the agent flag and the user defaults. The other only builds values,
 * such as the large home, which the caller must install itself. Reading the file back lets a test
 * compare what reached the disk with what is in memory.
 */
#include "support/ConfigurationFixtures.h"

#include "config/DeviceSecrets.h"
#include "config/TovrinAppClass.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "platform/Keychain.h"
#include "platform/PropertyListSerialization.h"
#include "platform/UserDefaults.h"
#include "support/TestFiles.h"

void installHubConfiguration(const MutableArray& rooms, std::initializer_list<std::pair<std::string_view, Value>> moreEntries) {
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    configuration.setCurrentTovrinData(Value());
    // Nor the secrets an earlier test's devices left in the keychain.
    for (const char* service : {DeviceSecrets::passwordService, DeviceSecrets::accessTokenService, DeviceSecrets::refreshTokenService,
                                DeviceSecrets::cookieService, DeviceSecrets::vendorTokenService}) {
        // The query names a service but no account, because the accounts used by earlier devices
        // are not known here.
        Keychain::shared().deleteItems(Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword}, {Keychain::attrService, service}}));
    }
    MutableDictionary document = MutableDictionary::make({{"version", 74}, {"sync", 10}, {"home", "H-1"}, {"rooms", rooms}});
    // Applied after the defaults, so an entry with the same key replaces one: {"sync", 5} makes
    // the document start at 5 instead of 10.
    for (const auto& [key, value] : moreEntries) document.setObject(value, key);
    configuration.setCurrentTovrinData(document);
}

// A granule without a value or key lacks that entry altogether, rather than holding an empty one,
// so code that tests for the entry's presence sees the difference.
Dictionary itemGranule(std::string_view path, std::uint64_t operation, const Value& value, const Value& key) {
    MutableDictionary granule = MutableDictionary::make({{"path", path}, {"operation", operation}});
    if (value) granule.setObject(value, "dataValue");
    if (key) granule.setObject(key, "dataKey");
    return granule;
}

void setDocumentValue(const Value& value, std::string_view key) {
    // A named local, so the edit stays open while the root is changed and ends when the function
    // returns.
    TovrinConfiguration::Edit edit(TovrinConfiguration::shared(), "setDocumentValue");
    edit.root().setObject(value, key);
}

// The one place that forms device ids, so that inputs, actions and tests agree: room 3, device 24
// is "D-3-24".
std::string largeHomeDeviceUUID(int room, int device) { return "D-" + std::to_string(room) + "-" + std::to_string(device); }

// Every value follows from the loop indexes, so two calls with the same count build equal
// documents. The default 20 rooms hold 500 devices, 100 activities and 600 actions. The room index
// is also the third part of each address, which stays a valid IPv4 address up to 256 rooms. Device
// d uses code set d % 7, so all rooms share the seven sets "CS-0" to "CS-6". Each device's input
// names the next device, and the last, 24, wraps round to device 0 of its room.
MutableDictionary largeHomeDocument(int roomCount) {
    MutableArray rooms = MutableArray::make();
    for (int r = 0; r < roomCount; ++r) {
        MutableArray devices = MutableArray::make();
        MutableArray activities = MutableArray::make();
        for (int d = 0; d < kLargeHomeDevicesPerRoom; ++d) {
            devices.addObject(MutableDictionary::make({
                {"uuid", largeHomeDeviceUUID(r, d)},
                {"name", "Device " + std::to_string(d)},
                {"type", 23},
                {"brand", "Brand"},
                {"model", "Model-" + std::to_string(d)},
                {"codesetuuid", "CS-" + std::to_string(d % 7)},
                {"method", "tcp"},
                {"address", "10.0." + std::to_string(r) + "." + std::to_string(d)},
                {"port", 8080},
                {"inputs", MutableDictionary::make({{"HDMI 1", largeHomeDeviceUUID(r, (d + 1) % kLargeHomeDevicesPerRoom)}})},
            }));
        }
        for (int a = 0; a < 5; ++a) {
            MutableArray actions = MutableArray::make();
            // Actions address devices 0 to 5 of their own room, so a room needs at least six
            // devices for them all to resolve.
            for (int s = 0; s < 6; ++s) {
                actions.addObject(
                    MutableDictionary::make({{"deviceuuid", largeHomeDeviceUUID(r, s)}, {"command", "POWER ON"}, {"delay", 0.5}}));
            }
            activities.addObject(MutableDictionary::make({{"uuid", "A-" + std::to_string(r) + "-" + std::to_string(a)},
                                                          {"name", "Activity " + std::to_string(a)},
                                                          {"actions", actions}}));
        }
        rooms.addObject(MutableDictionary::make({{"uuid", "R-" + std::to_string(r)},
                                                 {"name", "Room " + std::to_string(r)},
                                                 {"devices", devices},
                                                 {"sources", activities}}));
    }
    return MutableDictionary::make({{"version", 74}, {"home", "H-bench"}, {"sync", 10}, {"rooms", rooms}});
}

// Sets both the application's flag and the stored default; neither is undone here, so later tests
// in the same process still see them.
void becomeHubForTesting() {
    TovrinApplication::shared().setTovrinAgent(true);
    UserDefaults::standardUserDefaults().setBool(true, "mastermode");
}

Value readDocumentFile() {
    return PropertyListSerialization::propertyListWithData(readFile(TovrinConfiguration::configurationFilePath()));
}
