/*
 * Builds the digit, colour function and shoulder keys, then adjusts corners and extra keys by
 * brand and by device type. The stages share one RemoteLayoutBuild and depend on their order: the
 * number pad sets the "npad" flag that the type rules read, and brand corners must be in place
 * before the type rules supply defaults. The brand table yields at most one rule, which is applied
 * separately from the lookup. The fallbacks for keys 4011 and 4012 run last, so they fill only
 * what every earlier rule left empty.
 */
#include "config/KnownCodeSets.h"
#include "remotes/RemoteLayoutBuild.h"
#include "remotes/TovrinRemotes.h"

namespace {

struct NumberPadBrandRule {
    std::vector<std::string> corners;  // empty: the corner list keeps its value
    // Slot and command pairs, handed to fixedCommandKey() in this order.
    std::vector<std::pair<std::int64_t, const char*>> fixedKeys;
    // Asks for the PLAYSTATION logo button, which is added only while the toolbar has room.
    bool consoleLogo = false;
};

bool numberPadContains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The first row of the brand and device-type table that holds; nothing when none does.
std::optional<NumberPadBrandRule> numberPadBrandRule(const RemoteLayoutBuild& build) {
    const std::int64_t type = build.layoutType;
    const std::string& brand = build.brand;
    // Comes first so that a set-top box of another brand, such as Motorola, still gets this row
    // when its cat mentions TiVo.
    if (brand == "TiVo" || (type == RemoteDeviceSetTopBox && numberPadContains(build.cat, "TiVo")))
        return NumberPadBrandRule{{"NOW PLAYING", "LIVE TV", "INFO", "GUIDE"}, {{1001, "THUMB DOWN"}, {1009, "THUMB UP"}, {4011, "CLEAR"}}};
    if (type == RemoteDeviceMediaPlayer) {
        if (build.isCodeSet(kCodeSetRoku)) return NumberPadBrandRule{{"BACK", "OPTIONS", "SEARCH"}, {}};
        if (brand == "Western Digital") {
            NumberPadBrandRule rule{{"BACK", "OPTIONS", "PAGE UP", "PAGE DOWN"}, {}};
            // Unlike the fixed keys written directly into the table, this one depends on the
            // commands still remaining, so the rule can differ between two devices of the same
            // brand.
            if (build.has("MENU HOME")) rule.fixedKeys.emplace_back(1002, "MENU HOME");
            return rule;
        }
        if (brand == "Boxee") return NumberPadBrandRule{{"EXIT", "LOGOUT", "HOME", "MENU MAIN"}, {}};
        if (build.isCodeSet(kCodeSetFireTV)) return NumberPadBrandRule{{"BACK", "SEARCH"}, {}};
        if (build.isCodeSet(kCodeSetDune))
            return NumberPadBrandRule{{"RETURN", "INFO", "MENU TOP", "MENU POP UP"}, {}};
        // Ends the search for media players: a Samsung media player with none of the code sets
        // above gets no rule, not the Samsung row further down.
        return std::nullopt;
    }
    if (brand == "Sony") {
        if (type == RemoteDeviceTV) return NumberPadBrandRule{{"GUIDE", "RETURN", "DISPLAY", "MENU OPTIONS"}, {}};
        if (type == RemoteDeviceReceiver) return NumberPadBrandRule{{"DISPLAY", "RETURN", "ON SCREEN DISPLAY", "OPTIONS"}, {}};
        if (type == RemoteDeviceBluRay)
            return NumberPadBrandRule{{"MENU TOP", "RETURN", "MENU POP UP", "MENU MAIN"}, {{4011, "AUDIO"}, {4012, "SUBTITLE"}}};
        return std::nullopt;
    }
    if (brand == "Samsung") return NumberPadBrandRule{{"TOOLS", "RETURN", "EXIT", "INFO"}, {}};
    if (brand == "Panasonic") {
        if (type == RemoteDeviceBluRay) return NumberPadBrandRule{{"STATUS", "MENU POPUP", "EXIT", "RETURN"}, {{4011, "CANCEL"}, {4012, "#"}}};
        return std::nullopt;
    }
    if (type == RemoteDeviceSetTopBox && brand == "Motorola")
        return NumberPadBrandRule{{"MENU DVR", "LIVE", "GUIDE", "MENU MAIN"}, {{1009, "PAGE UP"}, {1010, "PAGE DOWN"}}};
    // The empty corner list means that only the three keys change and corners set earlier survive.
    if (type == RemoteDeviceSetTopBox && brand == "DirecTV") return NumberPadBrandRule{{}, {{1001, "GUIDE"}, {1009, "ACTIVE"}, {1010, "BACK"}}};
    // Only the "http" method gets this row; a Dish box controlled in another way moves on to the
    // test below.
    if (type == RemoteDeviceSetTopBox && brand == "Dish" && build.method == "http")
        return NumberPadBrandRule{{"DVR", "GUIDE", "MENU MAIN", "CANCEL"},
                                  {{4011, "*"}, {4012, "#"}, {1003, "LIVE TV"}, {1011, "DISH"}, {1010, "INFO"}}};
    if (numberPadContains(build.cat, "PS3"))
        return NumberPadBrandRule{{"TRIANGLE", "SQUARE", "CIRCLE", "X"}, {{4011, "CLEAR"}, {4012, "TIME"}}, true};
    return std::nullopt;
}

// Adds a key for each listed command without asking whether the device has it, so callers check
// first that at least one of the group is present.
void numberPadKeys(std::initializer_list<const char*> commands, MutableArray& into,
                   const std::vector<std::string>& images, bool labelled) {
    std::size_t i = 0;
    for (const char* command : commands) {
        MutableDictionary key = MutableDictionary::make({{"type", RemoteItemButton}});
        if (labelled) key.setObject(command, "name");
        else key.setObject(images[i], "image");
        key.setObject(Value(Array::make({Value(RemoteLayoutBuild::action(command))})), "actions");
        into.addObject(Value(key));
        ++i;
    }
}

}  // namespace

void remoteLayoutNumberPad(RemoteLayoutBuild& build) {
    static constexpr const char* digits[] = {"DIGIT 1", "DIGIT 2", "DIGIT 3", "DIGIT 4", "DIGIT 5",
                                             "DIGIT 6", "DIGIT 7", "DIGIT 8", "DIGIT 9", "DIGIT 0"};
    const std::vector<std::size_t> matched = build.match(
        {digits[0], digits[1], digits[2], digits[3], digits[4], digits[5], digits[6], digits[7], digits[8], digits[9]});
    // One digit is enough to make the whole pad: all ten keys are added even when the device lacks
    // some of them.
    if (!matched.empty()) {
        for (std::int64_t i = 0; i < 10; ++i) {
            // Maps the index to type and label: i = 0 gives 4001 and "1", i = 8 gives 4009 and
            // "9", and i = 9 gives 4010 and "0".
            MutableDictionary key = MutableDictionary::make({{"type", 4001 + i}, {"name", std::to_string((i + 1) % 10)}});
            key.setObject(Value(Array::make({Value(RemoteLayoutBuild::action(digits[i]))})), "actions");
            build.digits.addObject(Value(key));
        }
        build.setFlag("npad");
        // The matched positions hold only while the list is unchanged, so the digits are removed
        // before the separator and ENTER keys are placed.
        build.removeAt(matched);
        if (build.has("DIGIT SEPARATOR")) build.fixedCommandKey(4011, "DIGIT SEPARATOR");
        if (build.has("ENTER")) build.fixedCommandKey(4012, "ENTER");
    }
    if (const auto functions = build.match({"FUNCTION RED", "FUNCTION GREEN", "FUNCTION YELLOW", "FUNCTION BLUE"}); !functions.empty()) {
        numberPadKeys({"FUNCTION RED", "FUNCTION GREEN", "FUNCTION YELLOW", "FUNCTION BLUE"}, build.functionKeys,
                      {"vr-func-red", "vr-func-green", "vr-func-yellow", "vr-func-blue"}, false);
        build.removeAt(functions);
    }
    // A device with just L1 and R1 still gets all six labelled keys; only the commands really
    // found are removed.
    if (const auto shoulders = build.match({"L1", "L2", "L3", "R1", "R2", "R3"}); !shoulders.empty()) {
        numberPadKeys({"L1", "L2", "L3", "R1", "R2", "R3"}, build.shoulderKeys, {}, true);
        build.removeAt(shoulders);
    }
}

void remoteLayoutBrandRules(RemoteLayoutBuild& build) {
    const std::optional<NumberPadBrandRule> rule = numberPadBrandRule(build);
    if (!rule) return;
    // Replaces whatever corners an earlier stage chose, such as those of the media grid, but only
    // if the rule names some.
    if (!rule->corners.empty()) build.corners = rule->corners;
    for (const auto& [slot, command] : rule->fixedKeys) build.fixedCommandKey(slot, command);
    // Reads the slot count, so the toolbar has to be built before this stage.
    if (rule->consoleLogo && build.toolbarSlots <= 3) {
        build.insertIntoToolbar(Value(RemoteLayoutBuild::item(RemoteItemButton, "logo-ps", "PLAYSTATION")));
        build.remove("PLAYSTATION");
    }
}

void remoteLayoutTypeRules(RemoteLayoutBuild& build) {
    // Takes the shuffle and repeat commands away without giving them keys, so that no later stage
    // turns them into buttons.
    if (build.method == "dacp" || build.family == kDeviceFamilyMusicCast)
        build.removeAt(build.match(
            {"SHUFFLE OFF", "SHUFFLE ON", "SHUFFLE TOGGLE", "REPEAT ALL", "REPEAT ONE", "REPEAT OFF", "REPEAT TOGGLE"}));
    if (build.layoutType == RemoteDeviceBluRay) {
        // Corners from a brand rule win: a Sony or Samsung Blu-ray player keeps its own list, and
        // only players without any list get this one.
        if (!build.corners) build.corners = std::vector<std::string>{"MENU TOP", "RETURN", "MENU POP UP", "MENU MAIN"};
        // The flag exists only if remoteLayoutNumberPad() found a digit, so it must have run
        // already.
        if (build.layout.containsKey("npad")) {
            build.fixedCommandKey(4011, "AUDIO");
            build.fixedCommandKey(4012, "SUBTITLE");
        }
    }
    if (build.layoutType == RemoteDeviceTV) build.fixedCommandKey(4012, "PREVIOUS CHANNEL");
    remoteLayoutPlacePlayPause(build);
    // What is left of the common extra commands fills the extra keys.
    static const std::vector<const char*> fallbacks4011 = {"PREVIOUS CHANNEL", "DIGIT 100"};
    // DIGIT ENTER is offered to 4012 alone. If both keys are empty and all three commands remain,
    // 4011 takes PREVIOUS CHANNEL, 4012 takes DIGIT 100 and DIGIT ENTER is left over.
    static const std::vector<const char*> fallbacks4012 = {"PREVIOUS CHANNEL", "DIGIT 100", "DIGIT ENTER"};
    for (const auto& [slot, fallbacks] : {std::pair{4011, &fallbacks4011}, std::pair{4012, &fallbacks4012}}) {
        // A key filled by the number pad, brand or type rules is kept.
        if (build.filled(slot)) continue;
        for (const char* command : *fallbacks) {
            if (build.has(command)) {
                build.fixedCommandKey(slot, command);
                break;
            }
        }
    }
}
