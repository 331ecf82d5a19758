/*
 * Looks a handset up by a linear scan of the document's pairing list; a missing list reads as
 * empty, and an entry without a text deviceId never matches.
 */
#include "config/PairedDevices.h"

Array pairedDevicesOfDocument(const Dictionary& document) {
    return document.objectForKey("remoteAccess").objectForKey("pairedDevices").asArray().value_or(Array::make());
}

bool isDevicePairedInDocument(std::string_view deviceID, const Dictionary& document) {
    if (deviceID.empty()) return false;
    for (const Value& entry : pairedDevicesOfDocument(document)) {
        const std::string* paired = entry.objectForKey("deviceId").stringPointer();
        if (paired && *paired == deviceID) return true;
    }
    return false;
}
