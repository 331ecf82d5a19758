#pragma once
// ATV4MessageDescriptions: protocol messages as the plug-in's log shows them, indented and
// brace-delimited, one present field a line under its schema name.
//
//   ATV4MessageDescriptions::descriptionForDeviceInfo(info, "probe found device_info", 0, true)
//   -> "probe found device_info = {\n    unique_identifier (server) = 6F2A…,\n    name = \"Den\",\n…}"
//
// At level 0 a description ends with "}"; nested ones (level 1 and up) with "},\n". Only message
// fields that carry no secret are printed: no key, PIN or typed text reaches these texts.
// Stateless; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "appletv/messages/client.pb.h"
#include "appletv/messages/content_item.pb.h"
#include "appletv/messages/device_info.pb.h"
#include "appletv/messages/envelope.pb.h"
#include "appletv/messages/keyboard.pb.h"
#include "appletv/messages/now_playing_update.pb.h"
#include "appletv/messages/playback_queue.pb.h"
#include "appletv/messages/player_path.pb.h"
#include "appletv/messages/state.pb.h"
#include "appletv/messages/voice_input.pb.h"
#include "platform/Value.h"

class ATV4MessageDescriptions {
public:
    static std::string stringForMessageIndentLevel(std::uint8_t level);  // 4 × level spaces
    static std::string stringForFieldIndentLevel(std::uint8_t level);    // 4 × level + 4 spaces
    static std::string headerForMessageFieldName(std::string_view name, std::uint8_t level);
    static void appendFooterToDescription(std::string& description, std::uint8_t level);

    // isServerDevice: the Apple TV's own record ("server" after unique_identifier), else the hub's.
    static std::string descriptionForDeviceInfo(const atv4::DeviceInfoMessage& info, std::string_view fieldName, std::uint8_t level,
                                                bool isServerDevice);
    static std::string descriptionForPlaybackQueueContext(const atv4::PlaybackQueueContext& context, std::string_view fieldName,
                                                          std::uint8_t level);
    static std::string descriptionForOrigin(const atv4::PlayerPath_Origin& origin, std::string_view fieldName, std::uint8_t level);
    static std::string descriptionForColor(const atv4::Client_Color& color, std::string_view fieldName, std::uint8_t level);
    static std::string descriptionForClient(const atv4::Client& client, std::string_view fieldName, std::uint8_t level);
    static std::string descriptionForPlayer(const atv4::PlayerPath_Player& player, std::string_view fieldName, std::uint8_t level);
    static std::string descriptionForPlayerPath(const atv4::PlayerPath& path, std::string_view fieldName, std::uint8_t level);

    // Content items and what travels in transactions (ATV4ContentDescriptions.cpp). A transaction
    // named 2 carries metadata changes: its bytes are decoded and printed, other names are dumped.
    static std::string descriptionForContentItemMessage(const atv4::ContentItem& item, std::string_view fieldName, std::uint8_t level);
    static std::string descriptionForMetadataMessage(const atv4::ContentItem_Metadata& metadata, std::string_view fieldName, std::uint8_t level);
    static std::string descriptionForTransactionPacketKeyMessage(const atv4::TransactionPacketsMessage_TransactionPacket_TransactionKey& key,
                                                                 std::uint64_t transactionName, std::string_view fieldName, std::uint8_t level);
    static std::string descriptionForTransactionPacketMessage(const atv4::TransactionPacketsMessage_TransactionPacket& packet,
                                                              std::uint64_t transactionName, std::string_view fieldName, std::uint8_t level);
    // A property list in a bytes field, as read plainly and as a keyed archive (whose reader knows
    // only the plain value classes); one longer than maximumDescribedPropertyListLength is not read.
    static constexpr std::size_t maximumDescribedPropertyListLength = 64 * 1024;
    static std::string descriptionForBinaryPropertyListData(const Bytes& data, std::string_view fieldName, std::uint8_t level);

    // Messages the Apple TV sends, as the dispatch shows them (ATV4ReceivedDescriptions.cpp): one
    // text for the sub-message of each type it describes (SendCommandResult, RegisterHIDDeviceResult,
    // Notification, VolumeControlAvailabilityNotification, RegisterForGameControllerEvents,
    // RegisterVoiceInputDeviceResponse, SetVoiceInputRecordingState, Transaction,
    // GameControllerProperties, SetHiliteMode, UpdateContentItem, UpdateContentItemArtwork,
    // UpdatePlayer), headed by the type's name; nothing for other types.
    static std::optional<std::string> descriptionForReceivedMessage(const atv4::MediaRemoteMessage& message);
    // A keyboard's attributes ("attributes = {"): title, prompt and the input traits.
    static std::string descriptionForKeyboardAttributes(const atv4::KeyboardMessage_TextEditingAttributes& attributes);

    // The parts of a state message (ATV4NowPlayingDescriptions.cpp), each at level 0.
    static std::string descriptionForNowPlayingInfo(const atv4::SetStateMessage_NowPlayingInfo& info);
    static std::string descriptionForSupportedCommands(const atv4::SetStateMessage_SupportedCommands& commands);
    static std::string descriptionForDisplay(const atv4::SetStateMessage& state);
    static std::string descriptionForPlaybackQueue(const atv4::SetStateMessage_PlaybackQueue& queue);
    static std::string descriptionForPlaybackQueueCapabilities(const atv4::SetStateMessage_PlaybackQueueCapabilities& capabilities);
    static std::string descriptionForPlaybackQueueRequest(const atv4::PlaybackQueueRequest& request);

    // Voice input (ATV4VoiceDescriptions.cpp).
    using AudioBuffer = atv4::SendVoiceInputMessage_AudioDataBlock_AudioBuffer;
    static std::string descriptionForAudioFormatSettings(const AudioBuffer::AudioFormatSettings& settings, std::string_view fieldName,
                                                         std::uint8_t level);
    static std::string descriptionForAudioStreamPacketDescription(const AudioBuffer::AudioStreamPacketDescription& packet,
                                                                  std::string_view fieldName, std::uint8_t level);
    static std::string descriptionForAudioBuffer(const AudioBuffer& buffer, std::string_view fieldName, std::uint8_t level);
    static std::string descriptionForAudioTime(const atv4::SendVoiceInputMessage_AudioDataBlock_AudioTime& time, std::string_view fieldName,
                                               std::uint8_t level);
    static std::string descriptionForAudioDataBlock(const atv4::SendVoiceInputMessage_AudioDataBlock& block, std::string_view fieldName,
                                                    std::uint8_t level);
    static std::string descriptionForSendVoiceInputMessage(const atv4::SendVoiceInputMessage& message, std::string_view fieldName,
                                                           std::uint8_t level);
};
