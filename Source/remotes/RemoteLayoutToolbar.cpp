/*
 * Builds the toolbar from power, eject, mute, volume and channel buttons and counts its slots,
 * which later decide whether extras such as a logo still fit. Closing is a separate step, so that
 * other stages can insert buttons before the row break.
 */
#include "codesets/TovrinCodeSet.h"
#include "remotes/RemoteLayoutBuild.h"

void remoteLayoutToolbar(RemoteLayoutBuild& build) {
    bool powerStatus = build.has(".POWER STATUS");
    const bool matched = build.toolbarMatches && !build.toolbarMatches->empty();
    // The configured "power" value is read only after this test, so it cannot bring about a
    // toolbar by itself.
    if (!build.hasVolumeDevice && !powerStatus && !matched) return;
    if (build.deviceConfiguration) {
        const Value power = build.deviceConfiguration->objectForKey("power");
        if (power.isNumber() && power.asBool().value_or(false)) powerStatus = true;
    }

    // Separate on and off actions need a receiver or a known power status; otherwise POWER TOGGLE
    // is used if present.
    if (!build.irGateway && build.has("POWER ON") && (build.deviceType == RemoteDeviceReceiver || powerStatus)) {
        MutableDictionary power = RemoteLayoutBuild::item(RemoteItemButton, "vr-power", "POWER ON");
        power.setObject(Value(Array::make({Value(RemoteLayoutBuild::action("POWER OFF"))})), "actions1");
        power.setObject(5, "feed");
        build.toolbar.addObject(Value(power));
        ++build.toolbarSlots;
    } else if (build.has("POWER TOGGLE")) {
        build.toolbar.addObject(Value(RemoteLayoutBuild::item(RemoteItemButton, "vr-power", "POWER TOGGLE")));
        ++build.toolbarSlots;
    }
    // Remembers the place right after power for the eject button added at the end.
    const std::size_t ejectPosition = build.toolbar.count();

    const bool discreteVolume =
        build.codeSet && build.codeSet->codeWithName("VOLUME UP").asString().value_or("").find("##") != std::string::npos;
    if (build.hasVolumeDevice || discreteVolume || build.has("MUTE TOGGLE") || build.has("MUTE ON")) {
        build.toolbar.addObject(Value(RemoteLayoutBuild::item(RemoteItemButton, "vr-mute", "MUTE TOGGLE")));
        ++build.toolbarSlots;
    }
    if ((build.codeSet && build.codeSet->hasCommandName(".VOLUME SET")) || build.hasVolumeDevice || build.has("VOLUME UP")) {
        build.toolbar.addObject(Value(RemoteLayoutBuild::item(RemoteItemRepeating, "vr-volup", "VOLUME UP", -1)));
        build.toolbar.addObject(Value(RemoteLayoutBuild::item(RemoteItemRepeating, "vr-voldown", "VOLUME DOWN", -1)));
        // Up and down are two items but count as one slot.
        ++build.toolbarSlots;
    }
    if (build.has("CHANNEL UP")) {
        build.toolbar.addObject(Value(RemoteLayoutBuild::item(RemoteItemRepeating, "vr-plus", "CHANNEL UP", -2)));
        build.toolbar.addObject(Value(RemoteLayoutBuild::item(RemoteItemRepeating, "vr-minus", "CHANNEL DOWN", -2)));
        ++build.toolbarSlots;
    }
    // These positions were found earlier, so they are used before anything else leaves the list,
    // yet after the has() tests that need the commands.
    if (build.toolbarMatches) build.removeAt(*build.toolbarMatches);
    build.setFlag("tbar");

    // Power, mute, volume and channel make 4, so eject is left out and OPEN CLOSE remains for
    // later stages.
    if (build.toolbarSlots <= 3 && build.has("OPEN CLOSE")) {
        build.toolbar.insertObject(Value(RemoteLayoutBuild::item(RemoteItemButton, "vr-eject", "OPEN CLOSE")), ejectPosition);
        build.remove("OPEN CLOSE");
        ++build.toolbarSlots;
    }
}

void remoteLayoutCloseToolbar(RemoteLayoutBuild& build) {
    if (build.toolbarSlots != 0) build.toolbar.addObject(Value(Dictionary::make({{"type", RemoteItemRowBreak}})));
}
