#pragma once
// The state that one call of TovrinRemotes::generateRemoteForDevice shares between its stages, and
// the stages themselves, in the order the generator runs them. Nothing here outlives the call.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

class TovrinCodeSet;

// Whether a command list holds the name, compared as it is written (no allocation).
bool remoteCommandsHold(const Array& commands, std::string_view command);

// Device types with rules of their own.
inline constexpr std::int64_t RemoteDeviceBluRay = 2;
inline constexpr std::int64_t RemoteDeviceAutomation = 12;
inline constexpr std::int64_t RemoteDeviceMediaPlayer = 13;
inline constexpr std::int64_t RemoteDeviceReceiver = 16;
inline constexpr std::int64_t RemoteDeviceSetTopBox = 18;
inline constexpr std::int64_t RemoteDeviceTV = 23;
inline constexpr std::int64_t RemoteDeviceClimate = 29;
inline constexpr std::int64_t RemoteDeviceCamera = 30;

// Item types of the generated remote.
inline constexpr std::int64_t RemoteItemManifest = 910;
inline constexpr std::int64_t RemoteItemButton = 2001;
inline constexpr std::int64_t RemoteItemRepeating = 2002;
inline constexpr std::int64_t RemoteItemFollowing = 2003;
inline constexpr std::int64_t RemoteItemRowBreak = 2004;
inline constexpr std::int64_t RemoteItemLabel = 2005;
inline constexpr std::int64_t RemoteItemGrid = 3000;
inline constexpr std::int64_t RemoteItemCamera = 8000;

struct RemoteLayoutBuild {
    Dictionary device = Dictionary::make();
    std::shared_ptr<TovrinCodeSet> codeSet;
    Value volumeDevice;
    std::shared_ptr<TovrinCodeSet> volumeCodeSet;
    std::optional<std::string> area;

    std::int64_t deviceType = 0;
    std::int64_t volumeType = 0;
    std::int64_t layoutType = 0;
    std::string method, brand, cat, codeSetUUID, family, uuid;
    bool irGateway = false;
    bool hasVolumeDevice = false;
    std::optional<Dictionary> deviceConfiguration;

    MutableArray remaining = MutableArray::make();
    MutableArray priority = MutableArray::make();
    MutableDictionary layout = MutableDictionary::make();

    MutableArray feed = MutableArray::make();
    MutableArray toolbar = MutableArray::make();
    std::int64_t toolbarSlots = 0;
    std::optional<std::vector<std::size_t>> toolbarMatches;
    MutableArray mediaGrid = MutableArray::make();
    std::map<std::int64_t, Value> slots;  // 3001-3009, 1101-1105, 1001-1011, 4011, 4012
    MutableArray digits = MutableArray::make();
    std::optional<std::vector<std::string>> corners;
    MutableArray rows = MutableArray::make();
    MutableArray functionKeys = MutableArray::make();
    MutableArray shoulderKeys = MutableArray::make();
    MutableArray general = MutableArray::make();

    bool has(std::string_view command) const;
    void remove(std::string_view command);
    // Positions in the remaining list of the candidates it holds.
    std::vector<std::size_t> match(std::initializer_list<const char*> candidates) const;
    void removeAt(const std::vector<std::size_t>& positions);
    bool filled(std::int64_t slot) const { return slots.count(slot) != 0; }
    bool isCodeSet(std::string_view identifier) const { return codeSetUUID == identifier; }
    bool anyCodeSet(std::initializer_list<std::string_view> identifiers) const;
    void setFlag(const char* key) { layout.setObject(true, key); }

    // {"type", "image" (when given), "actions" [{"command", "repeat" (when not 0)}]}
    static MutableDictionary item(std::int64_t type, std::string_view image, std::string_view command, std::int64_t repeat = 0);
    static Dictionary action(std::string_view command, std::int64_t repeat = 0);
    // The item of a present command at `slot`, the command leaving the list; nothing when absent.
    bool place(std::int64_t slot, std::string_view command, std::string_view image, std::int64_t repeat = 0);
    // A key made whether or not the device has the command. Never over a slot already filled, so
    // that a command placed there stays in the layout.
    void fixedCommandKey(std::int64_t slot, std::string_view command);
    // Front insertion into the toolbar.
    void insertIntoToolbar(const Value& item);
};

// Stage 2 (RemoteLayoutFeed.cpp).
void remoteLayoutFeedItems(RemoteLayoutBuild& build);
// Stages 3 and 13 (RemoteLayoutToolbar.cpp).
void remoteLayoutToolbar(RemoteLayoutBuild& build);
void remoteLayoutCloseToolbar(RemoteLayoutBuild& build);
// Stages 4, 9 and 11 (RemoteLayoutDirectionPad.cpp).
void remoteLayoutDirectionPad(RemoteLayoutBuild& build);
void remoteLayoutCorners(RemoteLayoutBuild& build);
void remoteLayoutKeyboardAndMouse(RemoteLayoutBuild& build);
// Stage 5 and the play-pause placement of stage 8 (RemoteLayoutMediaPads.cpp).
void remoteLayoutMediaPads(RemoteLayoutBuild& build);
void remoteLayoutPlacePlayPause(RemoteLayoutBuild& build);
// Stages 6, 7 and 8 (RemoteLayoutNumberPad.cpp).
void remoteLayoutNumberPad(RemoteLayoutBuild& build);
void remoteLayoutBrandRules(RemoteLayoutBuild& build);
void remoteLayoutTypeRules(RemoteLayoutBuild& build);
// Stages 10, 12 and 14 (RemoteLayoutRows.cpp).
void remoteLayoutRows(RemoteLayoutBuild& build);
void remoteLayoutGeneralArea(RemoteLayoutBuild& build);
void remoteLayoutReceiverLists(RemoteLayoutBuild& build);
