// ATV4MessageDescriptions: the messages the Apple TV sends, as the dispatch's log lines show them.
#include <cstring>

#include "appletv/ATV4MessageDescriptions.h"
#include "appletv/ATV4ValueNames.h"
#include "foundation/DataHelpers.h"
#include "foundation/StringDisplay.h"
#include "platform/Format.h"
#include "platform/KeyedArchiver.h"
#include "platform/PropertyListSerialization.h"

namespace {

using Message = atv4::MediaRemoteMessage;

// Cuts the value at its first NUL byte, because c_str() exposes the whole buffer but strlen stops
// early: a field holding "ab", a NUL and "cd" is shown as "ab". Use it for fields meant to be read
// as text. Binary fields go through stringWithHexBytes with an explicit size instead, so that none
// of their bytes are dropped.
std::string receivedText(const std::string& value) { return std::string(value.c_str(), std::strlen(value.c_str())); }

const char* receivedYesNo(bool value) { return value ? "yes" : "no"; }

// Copies every byte, embedded NULs included, since the range runs over size() and not up to a
// terminator. The property list and archive functions need Bytes, while the message fields arrive
// as std::string.
Bytes receivedBytes(const std::string& value) { return Bytes(value.begin(), value.end()); }

// "    name = [\n" ... "    ],\n" around lines made by `line` for each entry.
template <typename List, typename Line>
std::string receivedList(const char* name, const List& list, Line line) {
    // An empty list leaves no trace in the log, not even an empty pair of brackets, so callers can
    // append the result without checking the size first.
    if (list.empty()) return "";
    std::string text = stringWithFormat("    %s = [\n", name);
    // The callback has to supply the whole entry: its own eight-space indent, its trailing comma
    // and its newline. Nothing is added between entries here, so a callback that leaves out the
    // newline runs its entry into the next one.
    for (const auto& entry : list) text += line(entry);
    return text + "    ],\n";
}

// The heading is a fixed lower-case text, so unlike most of its sibling helpers this one takes no
// name. Fields with a presence check are left out when unset, and the two lists drop out when
// empty, so a bare result is just the heading and a closing brace.
std::string receivedSendCommandResult(const atv4::SendCommandResultMessage& result) {
    std::string text = "send_command_result = {\n";
    if (result.has_error_code()) {
        // The unsigned cast keeps the value in step with %u and %x. A negative code therefore
        // appears as its 32-bit pattern: -1 reads as 4294967295 (0xffffffff). It is turned back
        // into an int for the name lookup.
        const auto code = static_cast<unsigned>(result.error_code());
        text += stringWithFormat("    error_code = %u (0x%x) \"%@\",\n", code, code, ATV4ValueNames::stringFromSendCommandSendError(int(code)));
    }
    text += receivedList("handler_return_status", result.handler_return_status(), [](int status) {
        return stringWithFormat("        handler_return_status = %u (0x%x) \"%@\",\n", unsigned(status), unsigned(status),
                                ATV4ValueNames::stringFromHandlerReturnStatus(status));
    });
    // These entries are raw data, so they are dumped as hex over their full size. receivedText
    // would stop at the first zero byte.
    text += receivedList("handler_return_status_datas", result.handler_return_status_data(), [](const std::string& data) {
        return stringWithFormat("        handler_return_status_data = %@,\n", stringWithHexBytes(data.data(), data.size()));
    });
    if (result.has_command_id()) text += stringWithFormat("    command_id = %s,\n", receivedText(result.command_id()));
    // Only the presence of the path is logged here. The transaction, content item and player
    // messages spell theirs out through descriptionForPlayerPath.
    if (result.has_player_path()) text += "    player_path = <present>,\n";
    return text + "}";
}

// A user-info item that is a keyed archive also shows as the property list it is.
std::string receivedUserInfo(const std::string& item) {
    // Works on a byte copy of the item because the checks and parsers below take Bytes. The byte
    // count and hex dump are built first, so they are logged whatever the later checks decide.
    const Bytes data = receivedBytes(item);
    std::string text = stringWithFormat("        user_info = %lu byte(s),\n        user_info_data = %@,\n", item.size(),
                                        stringWithHexBytes(item.data(), item.size()));
    // The two cheap tests come before any decoding: data without the binary property list form, or
    // longer than the limit, keeps only its size and hex dump. The limit bounds both the decoding
    // work and the length of the log entry.
    if (!isBinaryPropertyList(data) || data.size() > ATV4MessageDescriptions::maximumDescribedPropertyListLength) return text;
    // Unarchiving serves purely as a test, and the object it yields is thrown away. A plain binary
    // property list that is not a keyed archive stops here and gets no user_info_property_list
    // entry.
    if (!KeyedUnarchiver::unarchiveObjectWithData(data)) return text;
    Error error;
    // The same bytes are parsed a second time, now as a plain property list, so the log shows the
    // archive's raw structure and not the object it decodes to. If this parse fails, the error
    // takes the list's place in the entry.
    const Value plist = PropertyListSerialization::propertyListWithData(data, PropertyListMutability::Immutable, nullptr, &error);
    if (plist) return text + stringWithFormat("        user_info_property_list = %@,\n", plist);
    return text + stringWithFormat("        user_info_property_list = conversion error %@,\n", error);
}

// The three lists are printed one after another, each with its own length. Nothing here pairs the
// first notification with the first user info or player path, so a reader of the log has to match
// them by position.
std::string receivedNotification(const atv4::NotificationMessage& notification, const std::string& name) {
    std::string text = name + " = {\n";
    text += receivedList("notifications", notification.notification(),
                         [](const std::string& entry) { return stringWithFormat("        notification = \"%s\",\n", receivedText(entry)); });
    text += receivedList("user_infos", notification.user_info(), receivedUserInfo);
    // Player paths format themselves. The calls in this code pass 2 as the last argument for an
    // entry inside a list and 1 for a path directly under the message heading; keep to that when
    // adding a call.
    text += receivedList("player_paths", notification.player_path(), [](const atv4::PlayerPath& path) {
        return ATV4MessageDescriptions::descriptionForPlayerPath(path, "player_path", 2);
    });
    return text + "}";
}

std::string receivedTransaction(const atv4::TransactionPacketsMessage& transaction, const std::string& name) {
    std::string text = name + " = {\n";
    // Read before the presence check because the packets below need it too. When the field is
    // unset, the generated accessor returns the field's default, and the packets are described
    // with that value.
    const std::uint64_t transactionName = transaction.name();
    if (transaction.has_name()) {
        const auto value = static_cast<unsigned long long>(transactionName);
        text += stringWithFormat("    name = 0x%llu (%llX) \"%@\",\n", value, value, ATV4ValueNames::stringFromTransactionName(transactionName));
    }
    if (transaction.has_transaction_packets()) {
        // Each packet is described with the transaction's name, since a packet is passed on
        // together with the kind of transaction it belongs to. The lambda captures transactionName
        // by reference, which holds because receivedList calls it before returning.
        text += receivedList("transaction_packets", transaction.transaction_packets().packets(), [&](const auto& packet) {
            return ATV4MessageDescriptions::descriptionForTransactionPacketMessage(packet, transactionName, "packet", 2);
        });
    }
    if (transaction.has_player_path()) text += ATV4MessageDescriptions::descriptionForPlayerPath(transaction.player_path(), "player_path", 1);
    return text + "}";
}

// Has two levels of presence: the properties block appears when the sub-message is set, even if
// none of its fields are, and then shows as an empty pair of braces. Each field inside is checked
// separately, so an unset value is never logged as a zero.
std::string receivedGameControllerProperties(const atv4::GameControllerPropertiesMessage& message, const std::string& name) {
    std::string text = name + " = {\n";
    if (message.has_controller_id()) {
        text += stringWithFormat("    controller_id = %llu,\n", static_cast<unsigned long long>(message.controller_id()));
    }
    if (message.has_properties()) {
        const atv4::GameControllerProperties& properties = message.properties();
        text += "    properties = {\n";
        if (properties.has_player_index()) text += stringWithFormat("        player_index = %u,\n", properties.player_index());
        if (properties.has_vendor_name()) text += stringWithFormat("        vendor_name = \"%s\",\n", receivedText(properties.vendor_name()));
        if (properties.has_button_a_up_delay()) text += stringWithFormat("        button_a_up_delay = %d,\n", properties.button_a_up_delay());
        if (properties.has_profile()) {
            const int profile = properties.profile();
            text += stringWithFormat("        profile = %d (%x) \"%@\",\n", profile, unsigned(profile), ATV4ValueNames::stringFromGameControllerProfile(profile));
        }
        if (properties.has_supports_extended_motion()) {
            text += stringWithFormat("        supports_extended_motion = %s,\n", receivedYesNo(properties.supports_extended_motion()));
        }
        text += "    },\n";
    }
    return text + "}";
}

// A template because the content item update and the artwork update are different message types
// that share the same accessors: content_items, content_items_size, has_player_path and
// player_path. A type passed here must offer all four.
template <typename ContentItems>
std::string receivedContentItems(const ContentItems& message, const std::string& name) {
    std::string text = name + " = {\n";
    // The bracket lines are written by hand and not through receivedList, whose opening line has
    // no comma. As there, an empty list prints nothing at all.
    if (message.content_items_size() > 0) {
        // The opening line's comma is the protocol log's own.
        text += "    content_items = [,\n";
        for (const atv4::ContentItem& item : message.content_items()) {
            text += ATV4MessageDescriptions::descriptionForContentItemMessage(item, "content_item", 2);
        }
        text += "    ],\n";
    }
    if (message.has_player_path()) text += ATV4MessageDescriptions::descriptionForPlayerPath(message.player_path(), "player_path", 1);
    return text + "}";
}

}  // namespace

// Picks the sub-message from the envelope's type and renders it through the matching helper or in
// place. The result is empty in two cases: the type has no case here, or the type is known but its
// sub-message is absent. Callers must handle the empty result as "nothing to show" and not as an
// empty text.
std::optional<std::string> ATV4MessageDescriptions::descriptionForReceivedMessage(const Message& message) {
    const std::string name = ATV4ValueNames::stringFromMediaRemoteMessageType(message.type());
    switch (message.type()) {
    case Message::SendCommandResult:
        // The type and the sub-message are separate fields, so a message can announce a type
        // without carrying its body. Each case makes this check before reading the body; without
        // it, the accessor would hand back a default instance and the log would show made-up
        // values.
        if (!message.has_send_command_result_message()) break;
        return receivedSendCommandResult(message.send_command_result_message());
    case Message::RegisterHIDDeviceResult: {
        if (!message.has_register_hid_device_result_message()) break;
        const auto& result = message.register_hid_device_result_message();
        // Both numbers are printed without a presence check, so an unset field appears with its
        // default value. The voice input response below differs: it leaves unset fields out.
        return stringWithFormat("%@ = {\n    error_code = %u,\n    device_identifier = %u,\n}", name, result.error_code(), result.device_identifier());
    }
    case Message::Notification:
        if (!message.has_notification_message()) break;
        return receivedNotification(message.notification_message(), name);
    case Message::VolumeControlAvailabilityNotification: {
        if (!message.has_volume_control_availability_message()) break;
        const auto& volume = message.volume_control_availability_message();
        std::string text = name + " = {\n";
        // Availability is always printed, while the capabilities follow only when they were sent.
        // A log entry without a capabilities line thus means the field was absent, and a sent zero
        // reads as "None".
        text += stringWithFormat("    volume_control_available = %s,\n", receivedYesNo(volume.volume_control_available()));
        if (volume.has_volume_capabilities()) {
            const int capabilities = volume.volume_capabilities();
            text += stringWithFormat("    volume_capabilities = %d (0x%x), \"%@\"\n", capabilities, unsigned(capabilities),
                                     ATV4ValueNames::stringFromVolumeControlCapabilities(capabilities));
        }
        return text + "}";
    }
    case Message::RegisterForGameControllerEvents: {
        if (!message.has_register_for_game_controller_events_message()) break;
        const int flags = message.register_for_game_controller_events_message().input_mode_flags();
        // The flags appear as decimal, hex and joined names: 3 gives 3 (0x3) "Motion | Buttons".
        // The numbers matter, because bits without a name do not show up in the text.
        return stringWithFormat("%@ = {\n    input_mode_flags = %d (0x%x) \"%@\",\n}", name, flags, unsigned(flags),
                                ATV4ValueNames::stringFromInputModeFlags(flags));
    }
    case Message::RegisterVoiceInputDeviceResponse: {
        if (!message.has_register_voice_input_device_response_message()) break;
        const auto& response = message.register_voice_input_device_response_message();
        std::string text = name + " = {\n";
        if (response.has_error_code()) text += stringWithFormat("    error_code = %u (0x%x),\n", response.error_code(), response.error_code());
        if (response.has_device_id()) text += stringWithFormat("    device_id = %u (0x%x),\n", response.device_id(), response.device_id());
        return text + "}";
    }
    case Message::SetVoiceInputRecordingState: {
        if (!message.has_set_recording_state_message()) break;
        const auto& recording = message.set_recording_state_message();
        std::string text = name + " = {\n";
        if (recording.has_state()) {
            const int state = recording.state();
            text += stringWithFormat("    state = %d (0x%x) \"%@\",\n", state, unsigned(state), ATV4ValueNames::stringFromAudioRecordingState(state));
        }
        return text + "}";
    }
    case Message::Transaction:
        if (!message.has_transaction_packets_message()) break;
        return receivedTransaction(message.transaction_packets_message(), name);
    case Message::GameControllerProperties:
        if (!message.has_game_controller_properties_message()) break;
        return receivedGameControllerProperties(message.game_controller_properties_message(), name);
    case Message::SetHiliteMode:
        if (!message.has_set_hilite_mode_message()) break;
        return stringWithFormat("%@ = {\n    is_hilite_mode = %s,\n}", name, receivedYesNo(message.set_hilite_mode_message().is_hilite_mode()));
    case Message::UpdateContentItem:
        if (!message.has_update_content_item_message()) break;
        return receivedContentItems(message.update_content_item_message(), name);
    case Message::UpdateContentItemArtwork:
        if (!message.has_update_content_item_artwork_message()) break;
        return receivedContentItems(message.update_content_item_artwork_message(), name);
    case Message::UpdatePlayer: {
        if (!message.has_update_player_message()) break;
        std::string text = name + " = {\n";
        // Without a player path the entry is still returned, as a heading with an empty body, so
        // the log records that the message arrived.
        if (message.update_player_message().has_player_path()) {
            text += descriptionForPlayerPath(message.update_player_message().player_path(), "player_path", 1);
        }
        return text + "}";
    }
    default: break;
    }
    return std::nullopt;
}

// Describes the attributes of a text field being edited. It is a separate entry point: the switch
// above has no keyboard case and does not lead here. The traits block nests one level deeper, and
// nearly all of its fields are shown only when they were sent.
std::string ATV4MessageDescriptions::descriptionForKeyboardAttributes(const atv4::KeyboardMessage_TextEditingAttributes& attributes) {
    std::string text = "attributes = {\n";
    if (attributes.has_title()) text += stringWithFormat("    title: \"%s\",\n", receivedText(attributes.title()));
    if (attributes.has_prompt()) text += stringWithFormat("    prompt: \"%s\",\n", receivedText(attributes.prompt()));
    if (attributes.has_traits()) {
        const auto& traits = attributes.traits();
        text += "    traits = {\n";
        if (traits.has_autocapitalization_type()) {
            const int type = traits.autocapitalization_type();
            text += stringWithFormat("        autocapitalization_type = %d (%@),\n", type, ATV4ValueNames::stringFromKeyboardAutocapitalizationType(type));
        }
        if (traits.has_keyboard_type()) {
            const int type = traits.keyboard_type();
            text += stringWithFormat("        keyboard_type = %d (%@),\n", type, ATV4ValueNames::stringFromKeyboardType(type));
        }
        // Tests the value and not its presence, unlike the other traits: a return key type of 0,
        // which is named "Default", is left out even when it was sent explicitly.
        if (traits.return_key_type() != 0) {
            const int type = traits.return_key_type();
            text += stringWithFormat("        return_key_type = %d (%@),\n", type, ATV4ValueNames::stringFromKeyboardReturnKeyType(type));
        }
        if (traits.has_autocorrection()) text += stringWithFormat("        autocorrection = %s,\n", receivedYesNo(traits.autocorrection()));
        if (traits.has_spellchecking()) text += stringWithFormat("        spellchecking = %s,\n", receivedYesNo(traits.spellchecking()));
        if (traits.has_enables_return_key_automatically()) {
            text += stringWithFormat("        enables_return_key_automatically = %s,\n", receivedYesNo(traits.enables_return_key_automatically()));
        }
        if (traits.has_secure_text_entry()) text += stringWithFormat("        secure_text_entry = %s,\n", receivedYesNo(traits.secure_text_entry()));
        if (traits.has_valid_text_range_location()) {
            text += stringWithFormat("        valid_text_range_location = %llu,\n", static_cast<unsigned long long>(traits.valid_text_range_location()));
        }
        if (traits.has_valid_text_range_length()) {
            // The platform's "not found" marker reads as a huge length.
            const auto length = static_cast<unsigned long long>(traits.valid_text_range_length());
            // Lengths up to 666 are printed as numbers, and from 667 on the text becomes
            // NSNotFound. The value is compared as unsigned, so it cannot slip under the limit by
            // being negative.
            text += "        valid_text_range_length = " + (length > 666 ? std::string("NSNotFound") : std::to_string(length)) + ",\n";
        }
        if (traits.pin_entry_separator_indexes_size() > 0) {
            std::string indexes;
            for (const std::uint64_t index : traits.pin_entry_separator_indexes()) {
                // The separator goes in front of every index but the first, which is recognised by
                // the text still being empty. Indexes 3 and 6 give "[ 3, 6 ]".
                indexes += (indexes.empty() ? "" : ", ") + std::to_string(index);
            }
            text += "        pin_entry_separator_indexes = [ " + indexes + " ],\n";
        }
        text += "    },\n";
    }
    return text + "}";
}
