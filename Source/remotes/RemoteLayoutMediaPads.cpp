/*
 * Turns a device's transport commands into playback keys on the shared RemoteLayoutBuild. The
 * first brand, code set or method that matches picks the table of slots, commands and images. The
 * result is 11xx slots flagged "mpad", 10xx slots flagged "ppad", or a media grid without a flag.
 * Commands that get a key leave the remaining list, so later stages see only what is left. The
 * play/pause step has to come after the pads, because it chooses its slot by which 10xx slots are
 * already filled.
 */
#include "config/KnownCodeSets.h"
#include "remotes/RemoteLayoutBuild.h"
#include "remotes/TovrinRemotes.h"

namespace {

struct MediaPadKey {
    std::int64_t slot;
    const char* command;
    const char* image;
    // Passed on as the last argument of place(); table rows with three values leave it at 0.
    std::int64_t repeat = 0;
};

void mediaPadPlace(RemoteLayoutBuild& build, std::initializer_list<MediaPadKey> keys) {
    // The result of place() is ignored, so a key that cannot be placed does not hold up the rows
    // after it.
    for (const MediaPadKey& key : keys) build.place(key.slot, key.command, key.image, key.repeat);
}

void mediaPadGrid(RemoteLayoutBuild& build) {
    build.mediaGrid.addObject(Value(Dictionary::make({{"type", RemoteItemGrid}})));
    // Returns whether the key was made, which the play and pause line below relies on to choose
    // between alternatives.
    const auto grid = [&](std::int64_t type, const char* command, const char* image) {
        if (!build.has(command)) return false;
        build.mediaGrid.addObject(Value(RemoteLayoutBuild::item(type, image, command)));
        build.remove(command);
        return true;
    };
    grid(3006, "PREVIOUS", "vr-previous");
    grid(3003, "REVERSE", "vr-reverse");
    // A toggle takes 3005 and leaves PLAY and PAUSE untouched. Without a toggle, PLAY gets 3001
    // and only then is PAUSE tried for 3005, so the two uses of 3005 cannot collide.
    if (!grid(3005, "PLAY PAUSE TOGGLE", "vr-play") && grid(3001, "PLAY", "vr-play")) grid(3005, "PAUSE", "vr-pause");
    grid(3004, "FORWARD", "vr-forward");
    grid(3008, "NEXT", "vr-next");
    grid(3002, "STOP", "vr-stop");
    grid(3007, "REPLAY", "vr-replay");
    grid(3009, "SKIP", "vr-skip");
    // Of the code sets that use the grid, only this one also sets corners; a brand rule with its
    // own corner list replaces them later.
    if (build.isCodeSet(kCodeSetPlexHomeTheater)) build.corners = std::vector<std::string>{"INFO", "OSD", "HOME", "RETURN"};
}

}  // namespace

void remoteLayoutMediaPads(RemoteLayoutBuild& build) {
    // A device with PREVIOUS and NEXT but none of these four gets no playback keys and no flag
    // here.
    if (build.match({"PLAY", "PAUSE", "STOP", "PLAY PAUSE TOGGLE"}).empty()) return;
    bool mediaPad = true;
    // The order of the branches matters: a brand match here wins before any code set is looked at.
    if (build.brand == "Sonos") {
        mediaPadPlace(build, {{1101, "STOP", "vr-stop"}, {1102, "PREVIOUS", "vr-previous"}, {1103, "PLAY", "vr-play"}, {1104, "NEXT", "vr-next"}});
        // This table has no key for PAUSE, so it is dropped here; otherwise the rows or the
        // general area could still make a button of it.
        build.remove("PAUSE");
    } else if (build.isCodeSet(kCodeSetRoku)) {
        mediaPadPlace(build, {{1101, "REPLAY", "vr-replay"},
                              {1102, "REVERSE", "vr-reverse"},
                              {1103, "PLAY PAUSE TOGGLE", "vr-playpause"},
                              {1104, "FORWARD", "vr-forward"}});
    } else if (build.isCodeSet(kCodeSetBoseSoundTouch)) {
        mediaPadPlace(build, {{1101, "PREVIOUS", "vr-previous"},
                              {1102, "STOP", "vr-stop"},
                              {1103, "PLAY PAUSE TOGGLE", "vr-playpause"},
                              {1105, "NEXT", "vr-next"}});
    } else if (build.brand == "VideoLAN") {
        mediaPadPlace(build, {{1101, "CHAPTER PREVIOUS", "vr-previous"},
                              {1102, "REVERSE", "vr-slowforward"},
                              {1103, "PLAY PAUSE TOGGLE", "vr-play"},
                              {1104, "FORWARD", "vr-forward2"},
                              {1105, "CHAPTER NEXT", "vr-next"}});
    } else if (build.anyCodeSet({kCodeSetPlexHomeTheater, kCodeSetXBMC,
                                 kCodeSetKaleidescape})) {
        mediaPadGrid(build);
        // Leaves before setFlag(), so the grid sets neither "mpad" nor "ppad".
        return;
    } else if (build.method == "dacp") {
        mediaPadPlace(build, {{1101, "PREVIOUS", "vr-previous"},
                              {1102, "REVERSE", "vr-reverse"},
                              {1103, "PLAY PAUSE TOGGLE", "vr-play"},
                              {1104, "FORWARD", "vr-forward"},
                              {1105, "NEXT", "vr-next"}});
    } else if (build.isCodeSet(kCodeSetFireTV)) {
        mediaPadPlace(build, {{1101, "REPLAY", "vr-replay"},
                              {1102, "REVERSE", "vr-reverse", -1},
                              {1103, "PLAY PAUSE TOGGLE", "vr-playpause"},
                              {1104, "FORWARD", "vr-forward", -1}});
    } else if (build.anyCodeSet({kCodeSetSamsungTV2016, kCodeSetSamsungTV2018})) {
        mediaPadPlace(build,
                      {{1102, "REVERSE", "vr-reverse", -1}, {1103, "PLAY", "vr-play"}, {1104, "FORWARD", "vr-forward", -1}, {1105, "PAUSE", "vr-pause"}});
    } else if (build.isCodeSet(kCodeSetLGWebOS)) {
        mediaPadPlace(build, {{1101, "REVERSE", "vr-reverse"}, {1102, "PAUSE", "vr-pause"}, {1103, "PLAY", "vr-play"}, {1104, "FORWARD", "vr-forward"}});
        if (build.has("3D")) {
            MutableDictionary threeD = MutableDictionary::make({{"type", 1105}, {"name", "3D"}});
            threeD.setObject(Value(Array::make({Value(RemoteLayoutBuild::action("3D"))})), "actions");
            threeD.setObject(Value(Array::make({Value(RemoteLayoutBuild::action("3D"))})), "actions1");
            threeD.setObject(50, "feed");
            // Written to the slot directly, because a MediaPadKey row cannot carry a second action
            // list or a feed. The command therefore has to be removed by hand on the next line.
            build.slots[1105] = Value(threeD);
            build.remove("3D");
        }
    } else if (build.isCodeSet(kCodeSetHEOS)) {
        mediaPadPlace(build, {{1101, "PAUSE", "vr-pause"},
                              {1102, "PREVIOUS", "vr-previous"},
                              {1103, "PLAY", "vr-play"},
                              {1104, "NEXT", "vr-next"},
                              {1105, "STOP", "vr-stop"}});
    } else if (build.isCodeSet(kCodeSetPlexMediaPlayer)) {
        mediaPad = false;
        mediaPadPlace(build, {{1001, "PREVIOUS", "vr-previous"},
                              {1003, "REPLAY", "vr-replay"},
                              {1005, "CHAPTER PREVIOUS", "vr-reverse"},
                              {1006, "PLAY", "vr-play"},
                              {1007, "CHAPTER NEXT", "vr-forward"},
                              {1008, "STOP", "vr-stop"},
                              {1009, "NEXT", "vr-next"},
                              {1011, "SKIP", "vr-skip"}});
        build.remove("PAUSE");
    } else {
        mediaPad = false;
        build.place(1001, "PREVIOUS", "vr-previous");
        // RECORD gets slot 1002 only when SLOW REVERSE could not be placed; with both present,
        // RECORD stays available to later stages.
        if (!build.place(1002, "SLOW REVERSE", "vr-slowreverse")) build.place(1002, "RECORD", "vr-record");
        mediaPadPlace(build, {{1003, "REPLAY", "vr-replay"},
                              {1004, "PLAY", "vr-play"},
                              {1005, "REVERSE", "vr-reverse"},
                              {1006, "PAUSE", "vr-pause"},
                              {1007, "FORWARD", "vr-forward"},
                              {1008, "STOP", "vr-stop"},
                              {1009, "NEXT", "vr-next"},
                              {1010, "SLOW FORWARD", "vr-slowforward"},
                              {1011, "SKIP", "vr-skip"}});
    }
    build.setFlag(mediaPad ? "mpad" : "ppad");
}

void remoteLayoutPlacePlayPause(RemoteLayoutBuild& build) {
    if (!build.has("PLAY PAUSE TOGGLE")) return;
    const bool first = build.filled(1004);
    const bool second = build.filled(1006);
    if (first && second) return;
    // With 1004 filled the toggle goes to 1006, with only 1006 filled it goes to 1004, and with
    // both free it goes to 1006. A Plex Media Player layout with PLAY in 1006 thus gets its toggle
    // in 1004.
    const std::int64_t slot = first ? 1006 : second ? 1004 : 1006;
    // Handing over the remaining list makes dictForCommand() take the toggle off it, so it is not
    // placed twice.
    build.slots[slot] = Value(TovrinRemotes::dictForCommand("PLAY PAUSE TOGGLE", slot, 0, &build.remaining));
}
