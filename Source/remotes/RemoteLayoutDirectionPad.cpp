/*
 * Builds the direction pad, fills the four corner keys around it and finds places for the keyboard
 * and mouse keys. The three stages run at different points of the generator and meet in the
 * build's slots: the pad stage reserves some corners and sets the corner candidates, the corner
 * stage fills what is still empty, and the keyboard stage takes leftovers. Each corner is written
 * once its command is settled, so the stages must keep that order. Commands given a key by the pad
 * stage leave the remaining list, which keeps later stages from showing them again.
 */
#include "config/KnownCodeSets.h"
#include "remotes/RemoteLayoutBuild.h"
#include "remotes/TovrinRemotes.h"

namespace {

constexpr std::int64_t kDirectionCorners[] = {3006, 3007, 3008, 3009};

void directionPopCorner(RemoteLayoutBuild& build, std::int64_t corner) {
    // When no command is found the result is not a string and the corner stays empty, free for the
    // keyboard or mouse key later.
    const Value command = TovrinRemotes::popUntilFound(Value(build.remaining), build.priority);
    if (const std::string* name = command.stringPointer())
        build.slots[corner] = Value(TovrinRemotes::dictForCommand(*name, corner, 0, &build.remaining));
}

// The first empty corner, or 0 when all four are taken.
std::int64_t directionFreeCorner(const RemoteLayoutBuild& build) {
    for (std::int64_t corner : kDirectionCorners)
        if (!build.filled(corner)) return corner;
    // Zero is no slot number, so callers can test the result directly in an if.
    return 0;
}

}  // namespace

void remoteLayoutDirectionPad(RemoteLayoutBuild& build) {
    // One cursor command is enough to get the whole pad: a device with only CURSOR UP still gets
    // all five keys.
    const std::vector<std::size_t> matched = build.match({"CURSOR UP", "CURSOR DOWN", "CURSOR LEFT", "CURSOR RIGHT", "CURSOR ENTER"});
    if (matched.empty()) return;
    // An IR gateway sends repeat 0 except for the Apple TV IR code set; every other case gets -2.
    const std::int64_t repeat = build.irGateway && !build.isCodeSet(kCodeSetAppleTVIR) ? 0 : -2;
    const auto arrow = [&](std::int64_t slot, const char* image, const char* command) {
        MutableDictionary key = MutableDictionary::make({{"type", slot}, {"image", image}});
        key.setObject(Value(Array::make({Value(Dictionary::make({{"command", command}, {"repeat", repeat}}))})), "actions");
        build.slots[slot] = Value(key);
    };
    arrow(3001, "vr-dpad-up", "CURSOR UP");
    arrow(3002, "vr-dpad-down", "CURSOR DOWN");
    arrow(3003, "vr-dpad-left", "CURSOR LEFT");
    arrow(3004, "vr-dpad-right", "CURSOR RIGHT");
    build.slots[3005] = Value(RemoteLayoutBuild::item(3005, "vr-dpad-enter", "CURSOR ENTER"));
    build.setFlag("dpad");
    // The positions are still valid here because building the keys left the remaining list alone.
    build.removeAt(matched);
    // Setting the candidates is what lets remoteLayoutCorners act; it returns at once while they
    // are absent.
    build.corners = std::vector<std::string>{"TOOLS", "RETURN", "INFO", "EXIT"};

    if (build.isCodeSet(kCodeSetAppleTVIR)) {
        build.place(3008, "PLAY PAUSE TOGGLE", "vr-playpause", -1);
        if (build.has("MENU")) {
            // This key carries a name in place of an image, which item() and place() cannot make,
            // so it is built by hand and MENU is removed separately.
            MutableDictionary menu = MutableDictionary::make({{"type", 3006}, {"name", "Menu"}});
            menu.setObject(Value(Array::make({Value(RemoteLayoutBuild::action("MENU", -1))})), "actions");
            build.slots[3006] = Value(menu);
            build.remove("MENU");
        }
    } else if (build.isCodeSet(kCodeSetAppleTVDACP)) {
        build.place(3009, "STOP", "vr-stop");
    } else if (build.brand == "VideoLAN") {
        build.place(3008, "NEXT", "vr-skip");
        build.place(3006, "PREVIOUS", "vr-skipback");
    }
}

void remoteLayoutCorners(RemoteLayoutBuild& build) {
    if (!build.corners) return;
    std::vector<Value>& priority = build.priority.mutableValues();
    std::vector<Value> front;
    // Each candidate is first erased from the priority list, then all go in front in their given
    // order, so none appears twice. A list of INFO, PLAY, EXIT becomes TOOLS, RETURN, INFO, EXIT,
    // PLAY.
    for (const std::string& candidate : *build.corners) {
        std::erase(priority, Value(candidate));
        front.emplace_back(candidate);
    }
    priority.insert(priority.begin(), front.begin(), front.end());

    if (!build.filled(3006)) directionPopCorner(build, 3006);
    directionPopCorner(build, 3007);
    if (!build.filled(3008)) directionPopCorner(build, 3008);
    if (!build.filled(3009)) directionPopCorner(build, 3009);
}

void remoteLayoutKeyboardAndMouse(RemoteLayoutBuild& build) {
    if (!build.match({".KEY DOWN", ".KEY STRING", ".KEY STRING END", ".ASCII KEY DOWN"}).empty()) {
        // The key joins a toolbar that has one to three slots, making four at most. With none, or
        // with four or more, it tries a corner and then the general area.
        if (build.toolbarSlots >= 1 && build.toolbarSlots <= 3) {
            build.insertIntoToolbar(Value(Dictionary::make({{"type", RemoteItemButton}, {"image", "keyboard"}, {"action", "kb"}})));
        } else if (const std::int64_t corner = directionFreeCorner(build)) {
            build.slots[corner] = Value(Dictionary::make({{"type", corner}, {"image", "keyboard"}, {"action", "kb"}}));
        } else {
            build.general.addObject(Value(Dictionary::make({{"type", RemoteItemButton}, {"image", "keyboard"}, {"action", "kb"}})));
        }
    }
    // The mouse key comes after the keyboard key and so gets the next corner: if 3008 and 3009
    // were free and the keyboard took 3008, the mouse gets 3009.
    if (build.has(".MOUSE FORMAT")) {
        if (const std::int64_t corner = directionFreeCorner(build))
            build.slots[corner] = Value(Dictionary::make({{"type", corner}, {"image", "vr-mouse"}, {"action", "screen"}}));
        else
            build.general.addObject(Value(Dictionary::make({{"type", RemoteItemButton}, {"image", "vr-mouse"}, {"action", "screen"}})));
    }
}
