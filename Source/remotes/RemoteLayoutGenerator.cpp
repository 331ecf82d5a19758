/*
 * Turns a device record and its code set into the dictionary that describes its remote. It
 * collects the inputs and the device's command names in one build state, passes that state through
 * the layout stages in a fixed order, and then joins the pieces into the "buttons" list. Stages
 * claim commands by taking them off the remaining list, so whichever runs first has first choice.
 * The build state's shared helpers for searching, removing and placing commands are here too,
 * along with the removal of the old remotes file.
 */
#include <filesystem>

#include "codesets/TovrinCodeSet.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfigurationHosts.h"
#include "remotes/RemoteLayoutBuild.h"
#include "remotes/TovrinRemotes.h"

namespace {

// A missing text field becomes an empty string, so the stages can compare it without testing for
// absence.
std::string generatorText(const Dictionary& record, std::string_view key) { return record.stringForKey(key).value_or(std::string()); }

// Slots in the order the "buttons" list shows them.
constexpr std::int64_t kGeneratorSlotOrder[] = {3001, 3002, 3003, 3004, 3005, 3006, 3007, 3008, 3009,
                                                1101, 1102, 1103, 1104, 1105, 1001, 1002, 1003, 1004,
                                                1005, 1006, 1007, 1008, 1009, 1010, 1011};

void generatorAssemble(RemoteLayoutBuild& build) {
    MutableArray buttons = build.feed;
    buttons.addObjectsFromArray(build.toolbar);
    const auto addSlot = [&](std::int64_t slot) {
        if (const auto found = build.slots.find(slot); found != build.slots.end()) buttons.addObject(found->second);
    };
    for (std::int64_t slot : kGeneratorSlotOrder) {
        // The media grid has no slot number of its own; it goes in just before slot 1101, after
        // the direction pad and its corners.
        if (slot == 1101) buttons.addObjectsFromArray(build.mediaGrid);
        addSlot(slot);
    }
    buttons.addObjectsFromArray(build.digits);
    // These two slots are kept out of the order table because they belong after the digits, which
    // are a list and not slots.
    addSlot(4011);
    addSlot(4012);
    buttons.addObjectsFromArray(build.rows);
    buttons.addObjectsFromArray(build.functionKeys);
    buttons.addObjectsFromArray(build.shoulderKeys);
    buttons.addObjectsFromArray(build.general);
    build.layout.setObject(Value(buttons.copy()), "buttons");
}

}  // namespace

Dictionary TovrinRemotes::generateRemoteForDevice(const Value& device, std::shared_ptr<TovrinCodeSet> codeSet,
                                                  const std::shared_ptr<TovrinCodeSet>& shadowCodeSet, const Value& volumeDevice,
                                                  std::shared_ptr<TovrinCodeSet> volumeCodeSet, bool /*pureRemote*/,
                                                  const std::optional<std::string>& area) {
    RemoteLayoutBuild build;
    const std::optional<Dictionary> record = device.asDictionary();
    if (record) {
        build.device = *record;
        build.deviceType = record->integerForKey("type").value_or(0);
        build.method = generatorText(*record, "method");
        build.brand = generatorText(*record, "brand");
        build.cat = generatorText(*record, "cat");
        build.codeSetUUID = generatorText(*record, "codesetuuid");
        build.family = generatorText(*record, "family");
        build.uuid = generatorText(*record, "uuid");
        // The lookup is only a fallback: a code set passed by the caller is used as it is.
        if (!codeSet) codeSet = TovrinApplication::shared().codeSetLookup(*record);
    }
    build.volumeType = volumeDevice.objectForKey("type").asInteger().value_or(0);
    build.codeSet = codeSet;
    build.volumeDevice = volumeDevice;
    build.volumeCodeSet = std::move(volumeCodeSet);
    build.area = area;

    if (codeSet) {
        // The names are copied because the stages remove entries as they use them, and the code
        // set's own list must stay whole.
        if (const std::optional<Array> names = codeSet->allCommandNames()) build.remaining = names->mutableCopy();
        build.deviceConfiguration = codeSet->metadataWithName("deviceConfiguration", ValueFamily::Dictionary).asDictionary();
    }
    build.irGateway = build.method == "gc";
    build.hasVolumeDevice = !volumeDevice.isNil();
    // The shadow code set lends only its keyboard. Either of its two key commands adds ".KEY
    // DOWN", which is enough for remoteLayoutKeyboardAndMouse to offer the key.
    if (shadowCodeSet && (shadowCodeSet->hasCommandName(".KEY DOWN") || shadowCodeSet->hasCommandName(".KEY STRING")))
        build.remaining.addObject(".KEY DOWN");

    build.layout.setObject(1, "version");
    // Without a device record the caller still gets a well-formed layout, with a version and an
    // empty button list, and no stage runs.
    if (!record) {
        build.layout.setObject(Value(Array::make()), "buttons");
        return build.layout;
    }
    if (const Value uuid = record->objectForKey("uuid"); !uuid.isNil()) build.layout.setObject(uuid, "deviceuuid");
    // Sorting comes after the last addition and before the first stage, because match() returns
    // positions that a later sort would make wrong.
    sortCommands(build.remaining);
    // Only the layout type changes for Kaleidescape; deviceType keeps the recorded value for rules
    // that depend on it.
    build.layoutType = build.isCodeSet(kCodeSetKaleidescape) ? RemoteDeviceBluRay : build.deviceType;
    // Each call works on its own copy, since remoteLayoutCorners reorders the list.
    build.priority = prioritizedCommands().mutableCopy();

    // The order decides who gets a command. The pad, brand and type stages run before the corner
    // stage so that it fills only what they left, and the keyboard stage comes after it to use any
    // corner still free. Assembly must be last, as it copies the lists as they stand.
    remoteLayoutFeedItems(build);
    remoteLayoutToolbar(build);
    remoteLayoutDirectionPad(build);
    remoteLayoutMediaPads(build);
    remoteLayoutNumberPad(build);
    remoteLayoutBrandRules(build);
    remoteLayoutTypeRules(build);
    remoteLayoutCorners(build);
    remoteLayoutRows(build);
    remoteLayoutKeyboardAndMouse(build);
    remoteLayoutGeneralArea(build);
    remoteLayoutCloseToolbar(build);
    remoteLayoutReceiverLists(build);
    generatorAssemble(build);
    return build.layout;
}

void TovrinRemotes::resetLegacyRemotes() {
    std::error_code ignored;
    // The error_code form does not throw on a file system error, and a file that is already gone
    // is no problem.
    std::filesystem::remove(std::filesystem::path(TovrinApplication::shared().settingsDirectory()) / "TovrinRemotes.plist", ignored);
}

namespace {

// The configuration's reset of the home deletes the file through this.
class RemotesConfigurationHost final : public ConfigurationRemotes {
public:
    void resetLegacyRemotes() override { TovrinRemotes::resetLegacyRemotes(); }
};

RemotesConfigurationHost remotesConfigurationHost;
// The host is installed while static objects are being initialized. It is defined above this line
// in the same source file, so it is constructed first; the comma expression merely gives the
// constant a value.
[[maybe_unused]] const bool remotesConfigurationHostInstalled = (ConfigurationRemotes::install(&remotesConfigurationHost), true);

}  // namespace

// --- Build state --------------------------------------------------------------------------------

bool remoteCommandsHold(const Array& commands, std::string_view command) {
    for (const Value& name : commands.values())
        if (const std::string* text = name.stringPointer(); text && *text == command) return true;
    return false;
}

bool RemoteLayoutBuild::has(std::string_view command) const { return remoteCommandsHold(remaining, command); }

// All entries with this name go, so has() is false afterwards even if the list held duplicates.
void RemoteLayoutBuild::remove(std::string_view command) {
    std::erase_if(remaining.mutableValues(), [&](const Value& name) {
        const std::string* text = name.stringPointer();
        return text && *text == command;
    });
}

// Positions come back in list order, not in the order of the candidates, and each appears once.
// For a list of EXIT, MUTE ON, VOLUME UP and the candidates VOLUME UP, EXIT the result is 0, 2.
// The rising order is what removeAt relies on.
std::vector<std::size_t> RemoteLayoutBuild::match(std::initializer_list<const char*> candidates) const {
    std::vector<std::size_t> positions;
    const std::vector<Value>& values = remaining.values();
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string* name = values[i].stringPointer();
        if (!name) continue;
        for (const char* candidate : candidates) {
            if (*name == candidate) {
                positions.push_back(i);
                break;
            }
        }
    }
    return positions;
}

void RemoteLayoutBuild::removeAt(const std::vector<std::size_t>& positions) {
    std::vector<Value>& values = remaining.mutableValues();
    // Erasing from the back keeps the earlier positions right: for 0 and 2, entry 2 goes first and
    // entry 0 has not moved. Going forwards, the second erase would hit the wrong command.
    for (auto position = positions.rbegin(); position != positions.rend(); ++position)
        if (*position < values.size()) values.erase(values.begin() + static_cast<std::ptrdiff_t>(*position));
}

bool RemoteLayoutBuild::anyCodeSet(std::initializer_list<std::string_view> identifiers) const {
    for (std::string_view identifier : identifiers)
        if (codeSetUUID == identifier) return true;
    return false;
}

Dictionary RemoteLayoutBuild::action(std::string_view command, std::int64_t repeat) {
    // A repeat of 0 is left out of the dictionary, so an absent key and 0 stand for the same thing
    // here.
    if (repeat == 0) return Dictionary::make({{"command", command}});
    return Dictionary::make({{"command", command}, {"repeat", repeat}});
}

MutableDictionary RemoteLayoutBuild::item(std::int64_t type, std::string_view image, std::string_view command, std::int64_t repeat) {
    MutableDictionary made = MutableDictionary::make({{"type", type}});
    if (!image.empty()) made.setObject(image, "image");
    made.setObject(Value(Array::make({Value(action(command, repeat))})), "actions");
    return made;
}

bool RemoteLayoutBuild::place(std::int64_t slot, std::string_view command, std::string_view image, std::int64_t repeat) {
    // The false result lets a caller try another command for the slot. On success the key replaces
    // whatever the slot held, so test filled() first where an earlier key must stay.
    if (!has(command)) return false;
    slots[slot] = Value(item(slot, image, command, repeat));
    remove(command);
    return true;
}

void RemoteLayoutBuild::fixedCommandKey(std::int64_t slot, std::string_view command) {
    if (filled(slot)) return;
    // The remaining list is passed along, unlike in item(), which knows nothing of it.
    slots[slot] = Value(TovrinRemotes::dictForCommand(command, slot, 0, &remaining));
}

void RemoteLayoutBuild::insertIntoToolbar(const Value& made) {
    // The newest item ends up first, and the slot count rises with it so that later checks for
    // room stay right.
    toolbar.insertObject(made, 0);
    ++toolbarSlots;
}
