// MediaRemoteEnvelope: encoding, bounded decoding and the names of the message types.
#include "appletv/MediaRemoteEnvelope.h"

#include <array>
#include <string>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

namespace {

// Converts the message object to and from the bytes of a frame payload, and maps message type
// numbers to log names and envelope field numbers. Both directions apply the same length limit
// before protobuf does any work, and failure comes back as an empty result. The two type lookups
// are pure functions of the number and accept any int. This constant sizes the name table and
// bounds its lookup, so a new highest type needs both a new value here and a name at the matching
// index.
constexpr int lastMessageType = 70;

// Indexed by type; empty where a number is not a type.
constexpr std::array<std::string_view, lastMessageType + 1> displayNames = {
    "Unknown", "SendCommand", "SendCommandResult", "GetState", "SetState", "SetArtwork", "RegisterHIDDevice",
    "RegisterHIDDeviceResult", "SendHIDEvent", "SendHIDReport", "SendVirtualTouchEvent", "Notification",
    "ContentItemsChangedNotification", "", "", "DeviceInfo", "ClientUpdatesConfiguration", "VolumeControlAvailabilityNotification",
    "GameController", "RegisterGameController", "RegisterGameControllerResponse", "UnregisterGameController",
    "RegisterForGameControllerEvents", "Keyboard", "GetKeyboardSession", "TextInput", "GetVoiceInputDevices",
    "GetVoiceInputDevicesResponse", "RegisterVoiceInputDevice", "RegisterVoiceInputDeviceResponse", "SetVoiceInputRecordingState",
    "SendVoiceInput", "GetPlaybackQueue", "Transaction", "CryptoPairing", "GameControllerProperties", "SetReadyStateMessage",
    "DeviceInfoUpdate", "SetDisconnectingStateMessage", "SendButtonEvent", "SetHiliteMode", "WakeDevice", "GenericMessage",
    "SendPackedVirtualTouchEvent", "SendLyricsEvent", "", "SetNowPlayingClient", "SetNowPlayingPlayer", "ModifyOutputContextRequest",
    "GetVolume", "GetVolumeResult", "SetVolume", "VolumeDidChange", "RemoveClient", "RemovePlayer", "UpdateClient", "UpdateContentItem",
    "UpdateContentItemArtwork", "UpdatePlayer", "PromptForRouteAuthorization", "PromptForRouteAuthorizationResponse",
    "PresentRouteAuthorizationStatus", "GetVolumeControlCapabilities", "GetVolumeControlCapabilitiesResult",
    "VolumeControlCapabilitiesDidChange", "UpdateOutputDevices", "RemoveOutputDevices", "RemoveFromParentGroup", "RemoteTextInput",
    "GetRemoteTextInputSession", "Unknown",
};

}  // namespace

std::optional<Bytes> MediaRemoteEnvelope::encode(const atv4::MediaRemoteMessage& message) {
    // The size is measured before allocation, so an oversized message costs no buffer. The limit
    // of 64 MiB, 67108864 bytes, also keeps the later cast to int in range.
    const std::size_t size = message.ByteSizeLong();
    if (size > maximumPayloadLength) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextController, "MediaRemoteEnvelope: a %@ message of %lu bytes is too large to send",
                         std::string(typeDisplayName(message.type())), size);
        return std::nullopt;
    }
    Bytes payload(size);
    // A failed serialization returns nothing and, unlike the size check, writes no log line of its
    // own here.
    if (!message.SerializeToArray(payload.data(), static_cast<int>(size))) return std::nullopt;
    return payload;
}

std::unique_ptr<atv4::MediaRemoteMessage> MediaRemoteEnvelope::decode(const Bytes& payload) { return decode(payload.data(), payload.size()); }

std::unique_ptr<atv4::MediaRemoteMessage> MediaRemoteEnvelope::decode(const std::uint8_t* bytes, std::size_t length) {
    // This test must stay ahead of the parse: it bounds the work done on outside input and makes
    // the narrowing of length to int lossless. A payload of exactly the limit is still accepted.
    if (length > maximumPayloadLength) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextController, "MediaRemoteEnvelope: a payload of %lu bytes is over the limit, dropped", length);
        return nullptr;
    }
    auto message = std::make_unique<atv4::MediaRemoteMessage>();
    // A failed parse can leave the object partly filled; returning null discards it together with
    // the fields already read.
    if (!message->ParseFromArray(bytes, static_cast<int>(length))) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextController, "MediaRemoteEnvelope: a payload of %lu bytes does not decode, dropped", length);
        return nullptr;
    }
    return message;
}

std::string_view MediaRemoteEnvelope::typeDisplayName(int type) {
    // The range tests come first because they guard the index. Types 13, 14 and 45 are in range
    // but have empty names, so they get the same text as -1 or 71.
    if (type < 0 || type > lastMessageType || displayNames[static_cast<std::size_t>(type)].empty()) return "UndocumentedType";
    return displayNames[static_cast<std::size_t>(type)];
}

std::optional<int> MediaRemoteEnvelope::subMessageFieldNumber(int type) {
    // Field numbers follow the types at an offset that shrinks by one after each type that has a
    // name but no field. Type 36 gives 41, 37 gives nothing and 38 gives 42; likewise 66 gives 70,
    // 67 nothing and 68 gives 71. The unnamed types 13, 14 and 45 are left out too, but leave the
    // offset unchanged: 12 gives 17 and 15 gives 20.
    if ((type >= 1 && type <= 12) || (type >= 15 && type <= 36)) return type + 5;
    if ((type >= 38 && type <= 44) || (type >= 46 && type <= 66)) return type + 4;
    if (type == 68 || type == 69) return type + 3;
    return std::nullopt;
}
