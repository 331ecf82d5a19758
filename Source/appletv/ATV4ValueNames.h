#pragma once
// ATV4ValueNames: the texts the Apple TV plug-in gives the protocol's small numbers in its log lines
// and message descriptions (misspellings included, as the protocol's vocabulary has them), and the
// few numbers it turns into the hub's feedback values. Every function defines what a value outside
// its table gives. Stateless; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class ATV4ValueNames {
public:
    static std::string stringFromInputMode(std::uint8_t mode);
    static std::string stringFromVirtualEventPhase(std::int32_t phase);
    static std::string stringFromTLV8ErrorCode(std::uint8_t code);
    // "%@: 0x%x (%d)"; an empty description is logged and shown as "<unknown>".
    static std::string stringDescription(std::string_view description, std::int32_t errorCode);
    static std::string stringFromMediaRemoteMessageErrorCode(std::uint32_t code);
    static std::string stringFromMediaRemoteMessageType(std::int32_t type);
    static std::string stringFromCommand(std::int32_t command);
    static std::string stringFromShuffleMode(std::int32_t mode, bool mini);
    static std::string stringFromRepeatMode(std::int32_t mode, bool mini);
    // Case-insensitive; no text gives 1 (off).
    static std::int32_t shuffleModeFromString(const std::optional<std::string>& text);
    static std::int32_t repeatModeFromString(const std::optional<std::string>& text);
    static std::string stringFromSendCommandSendError(std::int32_t error);
    static std::string stringFromHandlerReturnStatus(std::int32_t status);
    static std::string stringFromCryptoPairingStatus(std::int32_t status);
    static std::string stringFromPlaybackState(std::int32_t state);
    static std::string stringFromKeyboardState(std::int32_t state);
    static std::string stringFromKeyboardAutocapitalizationType(std::int32_t type);
    static std::string stringFromKeyboardType(std::int32_t type);
    static std::string stringFromKeyboardReturnKeyType(std::int32_t type);
    static std::string stringFromAudioSessionType(std::int32_t type);
    static std::string stringFromDeviceClass(std::int32_t deviceClass);
    static std::string stringFromOriginType(std::int32_t type);
    static std::string stringFromVisibility(std::int32_t visibility);
    static std::string stringFromInputModeFlags(std::int32_t flags);
    static std::string stringFromVolumeControlCapabilities(std::int32_t capabilities);
    static std::string stringFromTransactionName(std::uint64_t name);
    static std::string stringFromGameControllerProfile(std::int32_t profile);
    static std::string stringFromAudioRecordingState(std::int32_t state);

    // The hub's feedback values: play state 1 playing, 2 paused, 3 stopped; shuffle 0 off, 1 on;
    // repeat 0 off, 1 all, 2 one; keyboard and return-key types as they are.
    static std::optional<std::int32_t> numberFromPlaybackState(std::int32_t state);
    static std::optional<std::int32_t> numberFromShuffleMode(std::int32_t mode);
    static std::optional<std::int32_t> numberFromRepeatMode(std::int32_t mode);
    static std::int32_t numberFromKeyboardType(std::int32_t type);
    static std::int32_t numberFromKeyboardReturnKeyType(std::int32_t type);
};
