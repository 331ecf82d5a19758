#pragma once
// Helpers of the Sonos tests: the players' and companions' code sets, the requests queued for a
// device, and event bodies built the way the player escapes them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "protocols/SonosRequests.h"

inline constexpr const char* kSonosRadioDirectoryCodeSet = "E194E2D6-D6B0-4231-9B94-922DBDF4AC2B";

// The player's, the Pandora account's and the radio directory's requests, each "REQ <name>"; the
// Pandora login text holds the credentials placeholder.
inline void installSonosTestCodeSets() {
    const auto codeSet = [](const char* uuid, std::initializer_list<const char*> names) {
        MutableDictionary codes = MutableDictionary::make();
        for (const char* name : names) codes.setObject(Value(std::string("REQ ") + name), name);
        return Value(Dictionary::make({{"uuid", uuid}, {"brand", "Test"}, {"cat", "Box"}, {"type", 13}, {"method", "http"},
                                       {"codes", Value(codes.copy())}, {"codeSetMetadata", Value(Dictionary::make())}}));
    };
    MutableDictionary pandora = codeSet(TovrinCodeSetSonosPandora, {".PARTNER STATUS", ".STATION STATUS", ".SEARCH STATUS", ".CREATE STATUS",
                                                                    ".THUMBS UP", ".THUMBS DOWN"})
                                    .asDictionary()
                                    ->mutableCopy();
    MutableDictionary pandoraCodes = pandora.objectForKey("codes").asDictionary()->mutableCopy();
    pandoraCodes.setObject(Value("POST /login <methodCall><struct>RPASS</struct></methodCall>"), ".LOGIN STATUS");
    pandora.setObject(Value(pandoraCodes.copy()), "codes");
    ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(Value(Array::make(
        {codeSet(TovrinCodeSetSonos, {".META STATUS", ".SOURCE SET", ".TRACK SET", "PLAY", ".BROWSE STATUS", ".QUEUE ADD SET", ".RADIO SET",
                                      ".TRANSPORT SET", ".TRANSPORT QUEUE SET", ".PANDORA SET"}),
         Value(pandora.copy()), codeSet(kSonosRadioDirectoryCodeSet, {".BROWSE STATUS"})}))));
}

// "NAME param=.. param2=.." per request queued on the application's controller for the device.
inline std::vector<std::string> queuedRequests(const Dictionary& device) {
    std::vector<std::string> sent;
    const auto controller = TovrinApplication::shared().controllerForDevice(Value(device));
    if (!controller) return sent;
    for (const Value& entry : controller->outputArray()) {
        std::string text = entry.objectForKey("name").asString().value_or("?");
        for (const char* key : {"param", "param2", "param3", "param4", "param5", "usertoken"})
            if (auto value = entry.objectForKey(key).asString()) text += std::string(" ") + key + "=" + *value;
        sent.push_back(text);
    }
    return sent;
}

// An element whose "val" is a DIDL-Lite document holding `items`, as the player writes one.
inline std::string metadataElement(const std::string& name, const std::string& items) {
    const std::string didl = "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
                             "xmlns:r=\"urn:schemas-rinconnetworks-com:metadata-1-0/\" xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">" +
                             items + "</DIDL-Lite>";
    return "<" + name + " val=\"" + sonosEscapeForXML(didl) + "\"/>";
}

// A "LastChange" event body whose instance holds `elements`.
inline std::string lastChangeEvent(const std::string& elements) {
    const std::string lastChange = "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\" xmlns:r=\"urn:schemas-rinconnetworks-com:metadata-1-0/\">"
                                   "<InstanceID val=\"0\">" + elements + "</InstanceID></Event>";
    return "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><LastChange>" + sonosEscapeForXML(lastChange) +
           "</LastChange></e:property></e:propertyset>";
}
