/*
 * Decides what the remote shows ahead of its ordinary keys: camera pictures, manifest entries or
 * lighting controls, chosen by device type, method and code set. Exactly one branch runs for a
 * device. Lighting devices get one row of controls per manifest output in the general area, or a
 * plain toolbar when they support no manifest. Devices that fit none of these cases get their
 * power, volume and channel commands located for the toolbar stage, which runs next.
 */
#include "config/KnownCodeSets.h"
#include "config/ManifestParser.h"
#include "remotes/RemoteLayoutBuild.h"

namespace {

// The outputs of the manifest's entries for the area (every entry without one).
template <class Visit>
void feedForEachOutput(const Value& manifest, const std::optional<std::string>& area, Visit visit) {
    const auto entries = manifest.asArray();
    if (!entries) return;
    for (const Value& entry : *entries) {
        // An entry without a name never equals a given area, so it is skipped whenever an area is
        // set.
        if (area && entry.objectForKey("name").asString() != area) continue;
        if (const auto outputs = entry.objectForKey("Output").asArray())
            for (const Value& output : *outputs) visit(output);
    }
}

void feedCamerasWithSource(RemoteLayoutBuild& build) {
    // One camera item is added per entry of the device's "mcams" list, each pointing back to this
    // device by uuid and told apart by its address.
    const auto cameras = build.device.objectForKey("mcams").asArray();
    if (!cameras) return;
    for (const Value& camera : *cameras)
        build.feed.addObject(Value(Dictionary::make(
            {{"type", RemoteItemCamera}, {"feeduuid", build.device.objectForKey("uuid")}, {"param", camera.objectForKey("address")}})));
}

void feedManifestEntries(RemoteLayoutBuild& build) {
    feedForEachOutput(ManifestParser::manifestFromDevice(Value(build.device), 0), build.area, [&](const Value& output) {
        build.feed.addObject(Value(Dictionary::make({{"type", RemoteItemManifest}, {"param", output.objectForKey("address")}})));
    });
    feedCamerasWithSource(build);
}

void feedCameraDevice(RemoteLayoutBuild& build) {
    // One camera item without a source is enough when there is no code set or the device has the
    // small video command; otherwise each listed camera gets its own item.
    if (!build.codeSet || build.has(".VIDEO SMALL STATUS")) build.feed.addObject(Value(Dictionary::make({{"type", RemoteItemCamera}})));
    else feedCamerasWithSource(build);
}

bool feedCommandsName(const Array& commands, std::string_view name) {
    for (const Value& command : commands)
        if (command.objectForKey("name").asString() == std::optional<std::string>(name)) return true;
    return false;
}

// Slots are counted, not items: on and off make 2, and the brighten and dim pair together adds one
// more. With a status item added, a dimmable light ends at 5 slots and a plain one at 4, which
// keeps the keyboard key out of the toolbar.
void feedLightingToolbar(RemoteLayoutBuild& build, const std::string& level) {
    MutableDictionary on = MutableDictionary::make({{"type", RemoteItemButton}, {"image", "vr-lights-on"}});
    on.setObject(Value(Array::make({Value(Dictionary::make({{"command", ".LIGHT ON"}, {"param2", level}}))})), "actions");
    build.toolbar.addObject(Value(on));
    build.toolbarSlots = 2;
    if (build.has(".LIGHT DIM")) {
        build.toolbar.addObject(Value(RemoteLayoutBuild::item(RemoteItemRepeating, "vr-dpad-up", ".LIGHT BRIGHTEN", -1)));
        build.toolbar.addObject(Value(RemoteLayoutBuild::item(RemoteItemRepeating, "vr-dpad-down", ".LIGHT DIM", -1)));
        build.toolbarSlots = 3;
    }
    build.toolbar.addObject(Value(RemoteLayoutBuild::item(RemoteItemButton, "vr-lights-off", ".LIGHT OFF")));
    if (build.has(".LIGHT STATUS")) {
        build.toolbar.addObject(Value(Dictionary::make({{"type", RemoteItemFollowing}, {"feed", 1000}})));
        build.toolbarSlots += 2;
    }
    build.setFlag("tbar");
    // A lighting toolbar leaves no part for a separate volume device, so later stages see none.
    build.hasVolumeDevice = false;
}

void feedLightOutput(RemoteLayoutBuild& build, const Value& output, const std::string& level, std::int64_t switchFeed) {
    const Value name = output.objectForKey("name");
    const std::optional<std::string> outputType = output.objectForKey("OutputType").asString();
    // For the Insteon web code set the device type is treated as empty, so neither the motion
    // sensor test nor the keypad test below applies to it.
    const std::string deviceType =
        build.isCodeSet(kCodeSetInsteonWeb) ? std::string() : output.objectForKey("DeviceType").asString().value_or("");
    if (deviceType == "MOTION_SENSOR") return;
    const bool nonDim = outputType == std::optional<std::string>("NON_DIM");
    bool dimmable = !nonDim;
    // A command list, when present, decides more than the type: the output needs "on" and must not
    // have "getVolume", and it counts as dimmable only with "setLevel". Without a list, everything
    // but NON_DIM is taken as dimmable.
    if (const auto commands = output.objectForKey("commands").asArray()) {
        if (!feedCommandsName(*commands, "on") || feedCommandsName(*commands, "getVolume")) return;
        dimmable = feedCommandsName(*commands, "setLevel") && !nonDim;
    }
    Value address = output.objectForKey("address");
    // Outputs without an address are addressed by their name, so the actions below still have a
    // target.
    if (address.isNil()) address = name;

    // A shade gets open, label, close in that order, with the label between the two buttons.
    if (outputType == std::optional<std::string>("SYSTEM_SHADE")) {
        MutableDictionary open = MutableDictionary::make({{"type", RemoteItemButton}, {"image", "vr-drapes-open"}});
        open.setObject(Value(Array::make({Value(Dictionary::make({{"command", ".LIFT RAISE"}, {"param1", address}}))})), "actions");
        MutableDictionary close = MutableDictionary::make({{"type", RemoteItemButton}, {"image", "vr-drapes-close"}});
        close.setObject(Value(Array::make({Value(Dictionary::make({{"command", ".LIFT LOWER"}, {"param1", address}}))})), "actions");
        build.general.addObject(Value(open));
        build.general.addObject(Value(Dictionary::make({{"type", RemoteItemLabel}, {"param", address}, {"name", name}})));
        build.general.addObject(Value(close));
    } else if (deviceType.find("KEYPAD") == std::string::npos && deviceType != "MAIN_REPEATER") {
        // The second image and "actions1" form the other state of the same key: the first set
        // turns the light on at the chosen level, the second turns it off. "feed" and "param" tie
        // the key to this output's state.
        MutableDictionary toggle = MutableDictionary::make({{"type", RemoteItemButton}, {"image", "vr-lights-off"}, {"image1", "vr-lights-on"}});
        toggle.setObject(Value(Array::make({Value(Dictionary::make({{"command", ".LIGHT ON"}, {"param1", address}, {"param2", level}}))})),
                         "actions");
        toggle.setObject(Value(Array::make({Value(Dictionary::make({{"command", ".LIGHT OFF"}, {"param1", address}}))})), "actions1");
        toggle.setObject(switchFeed, "feed");
        toggle.setObject(address, "param");
        build.general.addObject(Value(toggle));
        // Hue outputs get no label. Elsewhere a dimmable output's label follows feed 1000 for its
        // address, while a non-dimmable one shows just the name.
        if (!build.isCodeSet(kCodeSetHue)) {
            if (dimmable)
                build.general.addObject(
                    Value(Dictionary::make({{"type", RemoteItemLabel}, {"feed", 1000}, {"param", address}, {"name", name}})));
            else
                build.general.addObject(Value(Dictionary::make({{"type", RemoteItemLabel}, {"name", name}})));
        }
    }
    // The break ends this output's row, and a keypad or main repeater adds nothing else. Outputs
    // that returned early add no break, so they leave no empty row.
    build.general.addObject(Value(Dictionary::make({{"type", RemoteItemRowBreak}})));
}

void feedLighting(RemoteLayoutBuild& build) {
    // The level is text because its form differs by system: "255" by default, "100" for three code
    // sets, "FF" for an Insteon SmartLinc. It goes into each on action as "param2".
    std::string level = "255";
    std::int64_t switchFeed = 1000;
    if (build.anyCodeSet({kCodeSetLutron, kCodeSetBracketedLevels, kCodeSetInsteonWeb})) {
        level = "100";
    } else if (build.anyCodeSet({kCodeSetSmartThings, kCodeSetHue})) {
        switchFeed = 5;
    } else if (build.brand == "Insteon" && build.cat.rfind("SmartLinc", 0) == 0) {
        level = "FF";
    }
    const Value manifest = ManifestParser::manifestFromDevice(Value(build.device), 0);
    // The toolbar is used only when the device can have no manifest. If it supports one that is
    // merely absent, the loop below visits nothing and no lighting controls are added.
    if (manifest.isNil() && !ManifestParser::deviceSupportsManifest(Value(build.device))) {
        feedLightingToolbar(build, level);
        return;
    }
    feedForEachOutput(manifest, build.area, [&](const Value& output) { feedLightOutput(build, output, level, switchFeed); });
}

}  // namespace

void remoteLayoutFeedItems(RemoteLayoutBuild& build) {
    if (build.method == "hk") return;
    // A climate device reached through method "gc" is left out here and falls to the last branch,
    // so it gets ordinary toolbar keys.
    if ((build.deviceType == RemoteDeviceClimate && build.method != "gc") || build.isCodeSet(kCodeSetNest)) {
        feedManifestEntries(build);
    } else if (build.deviceType == RemoteDeviceCamera) {
        feedCameraDevice(build);
    } else if (build.deviceType == RemoteDeviceTV && build.isCodeSet(kCodeSetHDHomeRun)) {
        build.feed.addObject(Value(Dictionary::make({{"type", RemoteItemCamera}, {"feeduuid", build.device.objectForKey("uuid")}})));
    } else if (build.deviceType == RemoteDeviceAutomation && build.has(".LIGHT ON")) {
        feedLighting(build);
    } else {
        // Positions are kept, not names, so they hold only until the remaining list changes; the
        // toolbar stage must come before anything that removes commands. A present but empty list
        // means the search found nothing, while an absent one means it was not made.
        build.toolbarMatches = build.match(
            {"POWER TOGGLE", "VOLUME UP", "VOLUME DOWN", "MUTE TOGGLE", "MUTE ON", "MUTE OFF", "CHANNEL UP", "CHANNEL DOWN"});
    }
}
