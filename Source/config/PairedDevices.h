#pragma once
// The handsets paired for remote access, as a configuration document holds them:
// "remoteAccess"."pairedDevices", entries with "deviceId". Any thread (documents are snapshots).
//
//   pairedDevicesOfDocument(document)                  the list, empty when none
//   isDevicePairedInDocument("A1B2C3", document)       exact text; false for an empty identifier

#include <string_view>

#include "platform/Value.h"

Array pairedDevicesOfDocument(const Dictionary& document);
bool isDevicePairedInDocument(std::string_view deviceID, const Dictionary& document);
