#pragma once
// TovrinRemotes: the remote layouts that handsets show, made from a device's code set. No
// instances, no state: every operation is a pure function of its arguments (apart from the
// command lists it is handed and told to consume), safe on any thread while the code sets it reads
// do not change.
//
// Command lists
//   A builder takes a device's command names into a mutable *remaining-command list* and removes
//   every command it places, so nothing is placed twice; prioritizedCommands() is the fixed order
//   in which free slots (corner keys, button rows, trays) are filled:
//     MutableArray priority = TovrinRemotes::prioritizedCommands().mutableCopy();
//     Value next = TovrinRemotes::popUntilFound(remaining, priority);  // next command the device has
//
// Labels and images
//   userVisibleCommand("MENU POP UP") -> "Popup", ("INPUT HDMI1") -> "Input HDMI1"
//   imageNameForCommand("VOLUME UP") -> "vr-volup"; apImageNameForCommand("PLAY") -> "ap-play"
//
// Button items (dictionaries: "type", "name", "image", "actions" [{"command", ...}], ...)
//   dictForCommand("GUIDE", 2001, 0, &remaining)   {"type" 2001, "actions" [{"command" "GUIDE"}], "name" "Guide"}
//
// The generated remote
//   Dictionary remote = TovrinRemotes::generateRemoteForDevice(device, codeSet, shadow, volumeDevice,
//                                                              volumeCodeSet, pureRemote, area);
//   {"version" 1, "deviceuuid", "tbar"/"dpad"/"mpad"/"ppad"/"npad" true when made, "buttons" [...]}
//   "buttons" is grouped by pad (feed, toolbar, direction pad, corners, media grid, media pad, play
//   pad, number pad, rows, function and shoulder keys, general area): an activity controller finds
//   a released button by its index in that list.
//
// The action panel (generateActionPanelForDevice) is the pad-based form of the same for an
// activity; XIBParser.h reads a drawn remote from an interface file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

class TovrinCodeSet;

class TovrinRemotes {
public:
    TovrinRemotes() = delete;

    // --- Command matching (TovrinRemotesMatching.cpp) ----------------------------------------------
    // Positions in `list` of the elements that `candidates` holds (an array or a set).
    static std::vector<std::size_t> findMatchingCommandSet(const Value& candidates, const Value& list);
    // The elements of `list`, in its order, that `pool` holds.
    static MutableArray findMatchingCommands(const Value& list, const Value& pool);
    // The first element of `list` that `collection` holds; it and everything before it leave `list`.
    // Nil (and `list` emptied) when none matches.
    static Value popUntilFound(const Value& collection, MutableArray& list);
    static Array prioritizedCommands();
    // A copy of the item whose first action carries "repeat" = repeat (removed when nil).
    static Dictionary setCommandRepeat(const Dictionary& item, const Value& repeat);

    // --- Labels and image names (TovrinRemotesLabels.cpp) ------------------------------------------
    static std::string userVisibleCommand(std::string_view command);
    static std::optional<std::string> imageNameForCommand(std::string_view command);
    static std::optional<std::string> apImageNameForCommand(std::string_view command);
    static std::optional<std::string> widgetCommandImageName(std::string_view command);
    static std::string widgetImageName(std::string_view image);
    static std::optional<std::string> shortNameForImage(std::string_view image);

    // --- Button items (TovrinRemotesItems.cpp) -----------------------------------------------------
    // Each removes the command it places from `commands` when given.
    static MutableDictionary dictForCommand(std::string_view command, std::int64_t type, std::int64_t align, MutableArray* commands);
    static MutableDictionary actionPanelDictForCommand(std::string_view command, const Value& dUUID, std::uint64_t type,
                                                       std::int64_t align, MutableArray* commands, bool lock);
    // A code set's layout entry: a command name, or {"cmd" name or names, "icon", "name", "action"}.
    // Nil for anything else.
    static Value layoutDictForCommand(const Value& entry, std::int64_t type, const Value& dUUID, std::int64_t align,
                                      MutableArray* commands);

    // --- The generated remote (RemoteLayoutGenerator.cpp and its stages) ---------------------------
    // A missing code set is looked up for the device; pureRemote does not change the layout; with an
    // area only manifest entries of that area are used.
    static Dictionary generateRemoteForDevice(const Value& device, std::shared_ptr<TovrinCodeSet> codeSet,
                                              const std::shared_ptr<TovrinCodeSet>& shadowCodeSet, const Value& volumeDevice,
                                              std::shared_ptr<TovrinCodeSet> volumeCodeSet, bool pureRemote,
                                              const std::optional<std::string>& area);
    // Deletes the remotes file of earlier versions ("TovrinRemotes.plist" in the settings directory).
    static void resetLegacyRemotes();

    // --- The action panel (TovrinRemotesActionPanel.cpp, TovrinRemotesActionPanelPads.cpp) ---------
    // The pad-based remote of an activity: {"ap-version" 1, "deviceuuid", "apmpad"/"ppad"/"dpad"/
    // "vpad"/"tray" true when made, "groups" [[pad...] per device], "owners" [device uuid...]}.
    // Nil without a device. The pads take what they place from `commands`; the media pad excepted.
    // activityDevices: the devices the activity refers to, in order
    // (TovrinConfiguration::topDevicesReferencedByActivity, which the activities layer answers).
    static Value generateActionPanelForDevice(const Value& device, std::shared_ptr<TovrinCodeSet> codeSet,
                                              const std::shared_ptr<TovrinCodeSet>& shadowCodeSet, const Value& volumeDevice,
                                              const std::shared_ptr<TovrinCodeSet>& volumeCodeSet, const Value& activityDevices);
    static std::optional<MutableArray> actionPanelSortedCommandsFromCodeSet(std::shared_ptr<TovrinCodeSet> codeSet, const Value& device,
                                                                            const std::shared_ptr<TovrinCodeSet>& shadowCodeSet);
    static Value actionPanelTrayForDevice(const Value& device, const std::shared_ptr<TovrinCodeSet>& codeSet, MutableArray& commands,
                                          MutableArray& prioritized);
    static MutableArray actionPanelTrayButtonsFromCommands(const MutableArray& commands, const Value& dUUID,
                                                           const std::shared_ptr<TovrinCodeSet>& codeSet);
    static void insertFunctionButtons(MutableArray& buttons, const Value& dUUID);

    static Value actionPanelMediaPadForDevice(const Value& device, const std::shared_ptr<TovrinCodeSet>& codeSet, MutableArray& commands,
                                              MutableArray& prioritized);
    static Value actionPanelDPadForDevice(const Value& device, const std::shared_ptr<TovrinCodeSet>& codeSet, MutableArray& commands,
                                          MutableArray& prioritized);
    static Array actionPanelDPadButtonsForDevice(const Value& device);
    static Value actionPanelPlayPadForDevice(const Value& device, const std::shared_ptr<TovrinCodeSet>& codeSet, MutableArray& commands,
                                             MutableArray& prioritized);
    static Value actionPanelVolumePadForDevice(const Value& device, const std::shared_ptr<TovrinCodeSet>& codeSet, MutableArray& commands);
    static Value actionPanelNumberPadForDevice(const Value& device, MutableArray& commands);

    // Ascending, case-insensitive, in a fixed locale, so that a layout never depends on the
    // process's locale.
    static void sortCommands(MutableArray& commands);
};
