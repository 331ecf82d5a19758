#pragma once
// TovrinSync: the UDP sync object between the hub and its handsets.
//
// Only what the configuration and the application object need exists in this build:
//   TovrinApplication::shared().tovrinSync()   the one sync object (created on first use)
//   TovrinSync::activateConfigurationData(package, rejectEmpty)
// The sync protocol itself is not built yet: a configuration package cannot be activated, so
// activateConfigurationData logs the refusal (level 1) and answers false; the caller keeps
// the package and its own document.

#include "platform/Value.h"

class TovrinSync {
public:
    TovrinSync() = default;
    TovrinSync(const TovrinSync&) = delete;
    TovrinSync& operator=(const TovrinSync&) = delete;

    // Gzip-compressed binary property list of a configuration package ("config", "channels",
    // "codes", "images"). True when the package became the loaded home.
    static bool activateConfigurationData(const Bytes& data, bool rejectEmpty);
};
