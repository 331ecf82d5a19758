#pragma once
// Helpers of the Sonos tests: the players' and companions' code sets, and event bodies built the
// way the player escapes them.

#include <string>
#include <vector>

#include "RequestCodeSets.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "protocols/SonosRequests.h"

// The player's, the Pandora account's and the radio directory's requests, each "REQ <name>"; the
// Pandora login text holds the credentials placeholder.
inline void installSonosTestCodeSets() {
    installRequestCodeSets({
        {kCodeSetSonos, {".META STATUS", ".SOURCE SET", ".TRACK SET", "PLAY", ".BROWSE STATUS", ".QUEUE ADD SET", ".RADIO SET",
                              ".TRANSPORT SET", ".TRANSPORT QUEUE SET", ".PANDORA SET"}},
        {kCodeSetSonosPandora, {".PARTNER STATUS", ".STATION STATUS", ".SEARCH STATUS", ".CREATE STATUS", ".THUMBS UP", ".THUMBS DOWN"},
         {{".LOGIN STATUS", "POST /login <methodCall><struct>RPASS</struct></methodCall>"}}},
        {kCodeSetSonosRadioDirectory, {".BROWSE STATUS"}},
    });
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
