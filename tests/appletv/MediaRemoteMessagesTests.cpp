// The media-remote messages: bytes the peer expects for what the hub builds, proto2's rules for
// what it receives, every message type through protoc's own encoder, and the bounds of decoding.
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appletv/MediaRemoteEnvelope.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace {

// "0A 00" -> the two bytes.
std::string bytesOf(const std::string& hex) {
    // Bytes must be separated by white space, since each token is read as one hexadecimal number.
    // An empty text gives an empty string, which the empty-input row relies on.
    std::string bytes;
    std::istringstream in(hex);
    for (std::string pair; in >> pair;) bytes.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
    return bytes;
}

std::string hexOf(const std::string& bytes) {
    std::string hex;
    // Room for a space, two digits and the terminating zero.
    char pair[4];
    // Taking each byte as unsigned matters: a negative char would be widened by sign and print as
    // FFFFFFFF instead of FF.
    for (unsigned char byte : bytes) {
        // Only the first byte goes without a leading space, so the result has the same spacing as
        // the tables and can be compared with them as text.
        std::snprintf(pair, sizeof(pair), hex.empty() ? "%02X" : " %02X", byte);
        hex += pair;
    }
    return hex;
}

std::string messagesDirectory() { return LocalServers::testsDirectory() + "/../Source/appletv/messages"; }

// protoc's own encoding of a text form, or its complaint.
std::string protocEncode(const std::string& type, const std::string& text, std::string* complaint) {
    // The names are fixed, so each call overwrites the files of the one before; the result is read
    // back before returning.
    const std::string input = tempPath("protoc-input.txt").string();
    const std::string output = tempPath("protoc-output.bin").string();
    writeText(input, text);
    // The error output goes to a file of its own, so the output file holds nothing but the encoded
    // bytes. The quotes keep paths with spaces in one piece.
    const std::string command = "protoc --encode=" + type + " -I '" + messagesDirectory() + "' envelope.proto < '" + input + "' > '" +
                                output + "' 2> '" + output + ".err'";
    // Failure is told through the complaint, not through the empty result, because a message with
    // no fields also encodes to zero bytes. On success the complaint is left as it was, so the
    // caller must pass in an empty one.
    if (runCommand(command) != 0) {
        *complaint = readText(output + ".err");
        return {};
    }
    return readText(output);
}

// Raw decoding uses no message definitions and shows bare field numbers, which makes it a check
// independent of the hub's own classes.
std::string protocDecodeRaw(const std::string& bytes) {
    const std::string input = tempPath("raw-input.bin").string();
    const std::string output = tempPath("raw-output.txt").string();
    writeText(input, bytes);
    const std::string command = "protoc --decode_raw < '" + input + "' > '" + output + "' 2>&1";
    // A failure comes back as text too. It contains none of the field patterns searched for by the
    // caller, so the check there fails and prints the reason.
    return runCommand(command) == 0 ? readText(output) : "protoc failed: " + readText(output);
}

// Builds an envelope around a chain of device-info messages, each held in the grouped devices of
// the one above. The depth counts the outermost one: 1 gives no grouped device, 3 gives two levels
// below the first. The envelope itself adds one more level.
std::string nested(int depth) {
    atv4::DeviceInfoMessage outer;
    atv4::DeviceInfoMessage* level = &outer;
    // Each add returns a pointer to the new element inside its parent. The pointers stay valid
    // because every parent gets a single child and the chain is copied into the envelope only once
    // it is complete.
    for (int i = 1; i < depth; ++i) level = level->add_grouped_devices();
    level->set_name("deepest");
    atv4::MediaRemoteMessage message;
    message.set_type(atv4::MediaRemoteMessage::DeviceInfo);
    *message.mutable_device_info_message() = outer;
    return message.SerializeAsString();
}

}  // namespace

// What the hub builds, byte for byte as the device expects it.
TEST(MediaRemoteMessages, BuiltMessagesEncodeToTheBytesThePeerExpects) {
    // Each row builds its own message type and returns only the serialised bytes, which lets
    // unrelated types share one table.
    struct Case {
        const char* what;
        std::function<std::string()> build;
        const char* bytes;
    };
    // A tag is the field number times 8 plus the wire type, written as a varint: field 35 with a
    // plain number is 280, hence 98 02. Fields that were set are written even when they hold a
    // default, so an empty text gives 0A 00 and a false flag gives 48 00. An int32 of -1 is
    // extended to 64 bits and takes ten bytes.
    const Case cases[] = {
        {"route query with an empty text", [] { atv4::AVRouteQuery m; m.set_text_1(""); return m.SerializeAsString(); }, "0A 00"},
        {"descriptor device type", [] { atv4::AVOutputDeviceDescriotor m; m.set_device_type(atv4::AVOutputDeviceDescriotor::DEVICE_TYPE_3); return m.SerializeAsString(); }, "50 03"},
        {"descriptor field 35", [] { atv4::AVOutputDeviceDescriotor m; m.set_flag_35(true); return m.SerializeAsString(); }, "98 02 01"},
        {"descriptor empty source info", [] { atv4::AVOutputDeviceDescriotor m; m.mutable_source_info(); return m.SerializeAsString(); }, "92 01 00"},
        {"client pid -1", [] { atv4::Client m; m.set_process_identifier(-1); return m.SerializeAsString(); }, "08 FF FF FF FF FF FF FF FF FF 01"},
        {"client hierarchy", [] { atv4::Client m; m.add_bundle_identifier_hierarchy("a"); m.add_bundle_identifier_hierarchy("b"); return m.SerializeAsString(); }, "42 01 61 42 01 62"},
        {"client tint", [] { atv4::Client m; m.mutable_tint_color()->set_red(1.0f); return m.SerializeAsString(); }, "32 05 0D 00 00 80 3F"},
        {"client is_empty false", [] { atv4::Client m; m.set_is_empty(false); return m.SerializeAsString(); }, "48 00"},
        {"touch registration", [] {
             atv4::RegisterHIDDeviceMessage m;
             auto* descriptor = m.mutable_device_descriptor();
             // Setting false is not the same as leaving the flag out: both flags are on the wire
             // as 08 00 and 10 00. The length 0E is 14, two flags of 2 bytes and two floats of 5.
             descriptor->set_flag_1(false);
             descriptor->set_flag_2(false);
             descriptor->set_width(1000.0f);
             descriptor->set_height(1000.0f);
             return m.SerializeAsString();
         }, "0A 0E 08 00 10 00 1D 00 00 7A 44 25 00 00 7A 44"},
        {"touch sample", [] {
             atv4::SendVirtualTouchEventMessage m;
             m.set_virtual_device_id(3);
             auto* event = m.mutable_event();
             // The two coordinates are doubles of 9 bytes each with their tags, and phase and
             // number take 2 each, which makes the event length 22, or 16 in hex.
             event->set_x(500.0);
             event->set_y(250.0);
             event->set_phase(atv4::SendVirtualTouchEventMessage_VirtualTouchEvent::began);
             event->set_number_4(1);
             return m.SerializeAsString();
         }, "08 03 12 16 09 00 00 00 00 00 40 7F 40 11 00 00 00 00 00 40 6F 40 18 01 20 01"},
        {"voice descriptor", [] {
             atv4::VoiceInputDeviceDescriptor m;
             // The list entry and the default hold the same content, 0A 01 46, and differ only in
             // the outer tag: 0A for the list, 12 for the default.
             m.add_supported_formats()->set_format_settings("F");
             m.mutable_default_format()->set_format_settings("F");
             return m.SerializeAsString();
         }, "0A 03 0A 01 46 12 03 0A 01 46"},
        {"voice device", [] {
             atv4::VoiceInputDevice m;
             m.set_device_id(1);
             m.set_recording_state(atv4::RecordingState_NotRecording);
             return m.SerializeAsString();
         }, "08 01 18 02"},
        {"play", [] { atv4::SendCommandMessage m; m.set_command(atv4::Command_Play); return m.SerializeAsString(); }, "08 01"},
        {"play with empty options", [] { atv4::SendCommandMessage m; m.set_command(atv4::Command_Play); m.mutable_options(); return m.SerializeAsString(); }, "08 01 12 00"},
        {"update switches", [] {
             atv4::ClientUpdatesConfigMessage m;
             m.set_updates_flag_1(true);
             m.set_updates_flag_2(true);
             m.set_updates_flag_3(true);
             m.set_updates_flag_4(true);
             return m.SerializeAsString();
         }, "08 01 10 01 18 01 20 01"},
        {"game controller registration", [] {
             atv4::RegisterGameControllerMessage m;
             auto* properties = m.mutable_properties();
             // The -1 takes ten bytes after its tag, so the inner length is 11 + 2 + 2 = 15, or
             // 0F.
             properties->set_button_a_up_delay(-1);
             properties->set_profile(atv4::GameControllerProperties::B239);
             properties->set_supports_extended_motion(true);
             return m.SerializeAsString();
         }, "0A 0F 18 FF FF FF FF FF FF FF FF FF 01 20 01 28 01"},
        {"digitizer in field order", [] {
             atv4::GameControllerMessage_Digitizer m;
             // The setters run in a different order from the bytes on purpose of the check: the
             // two coordinates are set last yet written first, since serialising goes by field
             // number. Their zeros are written because they were set.
             m.set_timestamp(1);
             m.set_touch_down(true);
             m.set_y(0.0);
             m.set_x(0.0);
             return m.SerializeAsString();
         }, "09 00 00 00 00 00 00 00 00 11 00 00 00 00 00 00 00 00 18 01 20 01"},
        {"pair-setup message 1", [] {
             atv4::CryptoPairingMessage m;
             // The explicit length treats the data as raw bytes, so a zero byte within it would
             // not cut it short.
             m.set_pairing_data(std::string("\x06\x01\x01", 3));
             // The zero status and the false flag below must show up as 10 00 and 20 00; dropping
             // either call would change the bytes.
             m.set_status(0);
             m.set_starts_pair_setup(true);
             m.set_reserved_flag(false);
             m.set_operation(2);
             return m.SerializeAsString();
         }, "0A 03 06 01 01 10 00 18 01 20 00 28 02"},
        {"connection state in its envelope", [] {
             atv4::MediaRemoteMessage m;
             // Type 38 is 26 in hex, and its sub-message sits in field 42: 42 * 8 + 2 = 338,
             // written D2 02. The type and the sub-message are set separately, so both have to be
             // chosen to match.
             m.set_type(atv4::MediaRemoteMessage::SetDisconnectingStateMessage);
             m.set_error_code(0);
             m.mutable_set_connection_state_message()->set_state(atv4::SetConnectionStateMessage::CONNECTION_STATE_2);
             return m.SerializeAsString();
         }, "08 26 20 00 D2 02 02 08 02"},
        {"pairing request envelope", [] {
             atv4::MediaRemoteMessage m;
             m.set_type(atv4::MediaRemoteMessage::CryptoPairing);
             m.set_error_code(0);
             // Merely asking for the mutable sub-message makes it present, which is what puts BA
             // 02 00 on the wire: field 39 with length 0.
             m.mutable_crypto_pairing_message();
             return m.SerializeAsString();
         }, "08 22 20 00 BA 02 00"},
        {"envelope error -1", [] { atv4::MediaRemoteMessage m; m.set_error_code(-1); return m.SerializeAsString(); }, "20 FF FF FF FF FF FF FF FF FF 01"},
        {"wake and text-input session, empty", [] {
             atv4::MediaRemoteMessage m;
             // No type is set, so none is written; the envelope then consists of fields 45 and 72,
             // each with length 0.
             m.mutable_wake_device_message();
             m.mutable_get_remote_text_input_session_message();
             return m.SerializeAsString();
         }, "EA 02 00 C2 04 00"},
        {"playback queue range", [] {
             atv4::GetPlaybackQueueMessage m;
             // Location 0 is set explicitly and therefore sent as 08 00.
             m.set_location(0);
             m.set_length(10);
             m.set_include_metadata(true);
             return m.SerializeAsString();
         }, "08 00 10 0A 18 01"},
        {"remote text input", [] { atv4::RemoteTextInputMessage m; m.set_double_value(1.0); return m.SerializeAsString(); }, "09 00 00 00 00 00 00 F0 3F"},
        {"text input", [] {
             atv4::TextInputMessage m;
             m.set_text("abc");
             m.set_action_type(atv4::TextInputMessage::ACTION_TYPE_2);
             return m.SerializeAsString();
         }, "12 03 61 62 63 18 02"},
        {"keyboard traits", [] {
             atv4::KeyboardMessage_TextEditingAttributes_TextInputTraits m;
             m.set_keyboard_type(atv4::KeyboardMessage_TextEditingAttributes_TextInputTraits::KeyboardType_EmailAddress);
             m.set_secure_text_entry(true);
             // The indexes are not packed: each one carries its own tag, giving 50 03 50 06 for 3
             // and 6.
             m.add_pin_entry_separator_indexes(3);
             m.add_pin_entry_separator_indexes(6);
             return m.SerializeAsString();
         }, "10 07 38 01 50 03 50 06"},
        {"keyboard", [] {
             atv4::KeyboardMessage m;
             m.set_state(atv4::KeyboardMessage::Editing);
             m.mutable_attributes()->set_title("abc");
             return m.SerializeAsString();
         }, "08 03 1A 05 0A 03 61 62 63"},
        {"voice registration answer", [] { atv4::RegisterVoiceInputDeviceResponseMessage m; m.set_device_id(5); m.set_error_code(0); return m.SerializeAsString(); }, "08 05 10 00"},
        {"voice devices", [] { atv4::GetVoiceInputDevicesResponseMessage m; m.add_device_ids(1); m.add_device_ids(2); return m.SerializeAsString(); }, "08 01 08 02"},
        {"audio time", [] {
             atv4::SendVoiceInputMessage_AudioDataBlock_AudioTime m;
             // Doubles go out with the lowest byte first, so 1.5 ends in F8 3F and 16000 ends in
             // 40 CF 40.
             m.set_timestamp(1.5);
             m.set_sample_rate(16000.0);
             return m.SerializeAsString();
         }, "09 00 00 00 00 00 00 F8 3F 11 00 00 00 00 00 40 CF 40"},
        {"button press", [] {
             atv4::SendButtonEventMessage m;
             m.set_usage_page(12);
             m.set_usage(0x40);
             m.set_button_down(true);
             return m.SerializeAsString();
         }, "08 0C 10 40 18 01"},
        {"lyrics event", [] { atv4::SendLyricsEventMessage m; m.mutable_event()->set_start_time(1.5); return m.SerializeAsString(); }, "0A 09 09 00 00 00 00 00 00 F8 3F"},
        {"content item update", [] {
             atv4::UpdateContentItemMessage m;
             // Two empty items still encode as two entries, 0A 00 each, so the number of items
             // survives without any content.
             m.add_content_items();
             m.add_content_items();
             m.mutable_player_path();
             return m.SerializeAsString();
         }, "0A 00 0A 00 12 00"},
        {"transaction", [] {
             atv4::TransactionPacketsMessage m;
             m.set_name(2);
             // Lengths grow from the inside out: 2 data bytes make a packet of 4 bytes with tag
             // and length, and that makes a list of 6.
             m.mutable_transaction_packets()->add_packets()->set_packet_data(std::string("\x01\x02", 2));
             return m.SerializeAsString();
         }, "08 02 12 06 0A 04 12 02 01 02"},
        {"transaction packet", [] {
             atv4::TransactionPacketsMessage_TransactionPacket m;
             m.set_identifier("abc");
             // 300 needs two varint bytes: the low seven bits, 44, with the continuation bit set
             // give AC, and 300 / 128 leaves 02.
             m.set_total_length(300);
             m.set_total_write_position(0);
             return m.SerializeAsString();
         }, "1A 03 61 62 63 20 AC 02 28 00"},
        {"set volume", [] { atv4::SetVolumeMessage m; m.set_volume(0.5f); m.set_output_device_uid("abc"); return m.SerializeAsString(); }, "0D 00 00 00 3F 12 03 61 62 63"},
        {"output context", [] {
             atv4::ModifyOutputContextRequestMessage m;
             m.set_output_context_type(atv4::ModifyOutputContextRequestMessage::OUTPUT_CONTEXT_TYPE_1);
             // The third list is filled first but written last, as its field number, 4, is higher
             // than that of the first list, 2. Within a list the order of adding is kept.
             m.add_third_device_uids("c");
             m.add_first_device_uids("a");
             m.add_first_device_uids("b");
             return m.SerializeAsString();
         }, "08 01 12 01 61 12 01 62 22 01 63"},
        {"capabilities change", [] {
             atv4::VolumeControlCapabilitiesDidChangeMessage m;
             // Both calls reach the same sub-message, so the two values share one entry of length
             // 4 instead of making two.
             m.mutable_capabilities()->set_volume_control_available(true);
             m.mutable_capabilities()->set_volume_capabilities(3);
             m.set_endpoint_uid("e");
             m.set_output_device_uid("d");
             return m.SerializeAsString();
         }, "0A 04 08 01 10 03 1A 01 65 22 01 64"},
        {"route prompt", [] {
             atv4::PromptForRouteAuthorizationMessage m;
             m.mutable_route_query();
             m.set_input_type(atv4::PromptForRouteAuthorizationMessage::INPUT_TYPE_2);
             return m.SerializeAsString();
         }, "0A 00 10 02"},
        {"removed output devices", [] { atv4::RemoveOutputDevicesMessage m; m.add_output_device_uids("a"); m.add_output_device_uids("bc"); return m.SerializeAsString(); }, "0A 01 61 0A 02 62 63"},
    };
    // The hex texts are compared rather than the raw strings, so a mismatch prints readable bytes
    // next to the row's name.
    for (const Case& row : cases) EXPECT_EQ(hexOf(row.build()), row.bytes) << row.what;
}

// What arrives: enum values outside their sets, unknown numbers and wrong wire types travel on after
// the known fields; packed input is read; the last scalar wins and sub-messages merge.
TEST(MediaRemoteMessages, ReceivedBytesFollowProto2Rules) {
    // The received and written bytes are listed apart because a round trip may reorder or unpack
    // fields without losing any of them.
    struct Case {
        const char* what;
        std::function<bool(const std::string&, std::string*)> reencode;  // parse, check, serialise again
        const char* received;
        const char* written;
    };
    // Wraps any message type and its check in one function signature. The closure holds its own
    // copy of the message and must be mutable, since parsing changes that copy.
    auto through = [](auto message, auto check) {
        return [message, check](const std::string& in, std::string* out) mutable {
            // The check runs only after a successful parse. If either fails, the output is left
            // untouched.
            if (!message.ParseFromString(in) || !check(message)) return false;
            *out = message.SerializeAsString();
            return true;
        };
    };
    // An enum value outside its set counts as an unknown field: phase 6 reads as not set, and 18
    // 06 20 01 is written back as 20 01 18 06. A field declared as a plain int keeps such a value,
    // as playback state 9 shows. In the row with types 45 and 15, the first goes to the unknown
    // fields and the second is the type read. Packed pin indexes, 52 02 03 06, come back one tag
    // per value.
    const Case cases[] = {
        {"device type 6", through(atv4::AVOutputDeviceDescriotor(), [](const auto& m) { return !m.has_device_type(); }), "50 06", "50 06"},
        {"field 36 after 35", through(atv4::AVOutputDeviceDescriotor(), [](const auto& m) { return m.flag_35(); }), "A0 02 01 98 02 01", "98 02 01 A0 02 01"},
        {"visibility is a plain int", through(atv4::Client(), [](const auto& m) { return m.now_playing_visibility() == 7; }), "28 07", "28 07"},
        {"phase 6", through(atv4::SendVirtualTouchEventMessage_VirtualTouchEvent(), [](const auto& m) { return !m.has_phase() && m.number_4() == 1; }), "18 06 20 01", "20 01 18 06"},
        {"connection state 4", through(atv4::SetConnectionStateMessage(), [](const auto& m) { return !m.has_state() && m.state() == 0; }), "08 04", "08 04"},
        {"editing state 7", through(atv4::KeyboardMessage(), [](const auto& m) { return !m.has_state(); }), "08 07", "08 07"},
        {"packed pin indexes", through(atv4::KeyboardMessage_TextEditingAttributes_TextInputTraits(), [](const auto& m) { return m.pin_entry_separator_indexes_size() == 2; }), "52 02 03 06", "50 03 50 06"},
        {"packed device ids", through(atv4::GetVoiceInputDevicesResponseMessage(), [](const auto& m) { return m.device_ids_size() == 2; }), "0A 02 01 02", "08 01 08 02"},
        {"recording state 3", through(atv4::SetRecordingStateMessage(), [](const auto& m) { return !m.has_state(); }), "08 03", "08 03"},
        {"player path first", through(atv4::UpdateContentItemMessage(), [](const auto& m) { return m.content_items_size() == 1 && m.has_player_path(); }), "12 00 0A 00", "0A 00 12 00"},
        {"device lists in field order", through(atv4::ModifyOutputContextRequestMessage(), [](const auto&) { return true; }), "22 01 63 12 01 61", "12 01 61 22 01 63"},
        // The runtime keeps an out-of-range enum varint as it came (the same int32 to any reader).
        {"context type -1", through(atv4::ModifyOutputContextRequestMessage(), [](const auto& m) { return !m.has_output_context_type(); }), "08 FF FF FF FF FF FF FF FF FF 01", "08 FF FF FF FF FF FF FF FF FF 01"},
        {"route status 7", through(atv4::PresentRouteAuthorizationStatusMessage(), [](const auto& m) { return !m.has_status(); }), "10 07", "10 07"},
        {"repeat mode 4", through(atv4::SetStateMessage_NowPlayingInfo(), [](const auto& m) { return !m.has_repeat_mode(); }), "30 04", "30 04"},
        {"playback state 9 is kept", through(atv4::SetStateMessage(), [](const auto& m) { return m.playback_state() == 9; }), "30 09", "30 09"},
        {"packed intervals", through(atv4::SetStateMessage_SupportedCommands_CommandInfo(), [](const auto& m) { return m.preferred_intervals_size() == 3; }),
         "22 18 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 00 40 00 00 00 00 00 00 08 40",
         "21 00 00 00 00 00 00 F0 3F 21 00 00 00 00 00 00 00 40 21 00 00 00 00 00 00 08 40"},
        {"envelope type 13", through(atv4::MediaRemoteMessage(), [](const auto& m) { return !m.has_type() && m.type() == 0; }), "08 0D", "08 0D"},
        {"envelope type 45 then 15", through(atv4::MediaRemoteMessage(), [](const auto& m) { return m.type() == 15; }), "08 2D 08 0F", "08 0F 08 2D"},
        {"last scalar wins", through(atv4::GameControllerPropertiesMessage(), [](const auto& m) { return m.controller_id() == 2; }), "08 01 08 02", "08 02"},
        {"attributes merge", through(atv4::KeyboardMessage(), [](const auto& m) { return m.attributes().title() == "b" && m.attributes().prompt() == "p"; }),
         "1A 03 0A 01 61 1A 06 12 01 70 0A 01 62", "1A 06 0A 01 62 12 01 70"},
        {"a state in another wire type", through(atv4::KeyboardMessage(), [](const auto& m) { return !m.has_state(); }), "0A 01 00", "0A 01 00"},
        {"an unknown inside a lyrics event stays there", through(atv4::SendLyricsEventMessage(), [](const auto& m) { return m.has_event(); }), "0A 02 20 01", "0A 02 20 01"},
        {"sections keep their bytes", through(atv4::ContentItem(), [](const auto& m) { return m.sections_size() == 1; }), "42 03 08 96 01", "42 03 08 96 01"},
        {"no field 1 in command options", through(atv4::SendCommandMessage_CommandOptions(), [](const auto& m) { return m.option_34() == "x"; }), "08 01 92 02 01 78", "92 02 01 78 08 01"},
        {"empty input", through(atv4::SetStateMessage(), [](const auto& m) { return !m.has_now_playing_info(); }), "", ""},
    };
    for (const Case& row : cases) {
        // A fresh string for each row keeps a failed parse from being compared with the bytes of
        // the row before.
        std::string written;
        EXPECT_TRUE(row.reencode(bytesOf(row.received), &written)) << row.what;
        EXPECT_EQ(hexOf(written), row.written) << row.what;
    }
}

TEST(MediaRemoteMessages, MalformedPayloadsAreRefusedWithALogLine) {
    // Each entry breaks a single rule of the wire format. In the last one the outer length of 2 is
    // correct, but the text inside claims 5 bytes, so the inner length has to be checked against
    // the sub-message and not only against the whole input.
    const char* malformed[] = {
        "08",                    // a tag without its value
        "0A 05 61 62",           // a string running past the end
        "08 FF FF FF FF FF FF FF FF FF FF 01",  // an eleven-byte varint
        "00",                    // a zero tag at the top
        "0C",                    // an end-group tag at the top
        "0E 00",                 // wire type 6
        "BA 02 02 0A 05",        // a sub-message whose string runs past its length
    };
    for (const char* hex : malformed) {
        // One capture per payload, so that each refusal has to produce its own log line.
        LogCapture log;
        // The bytes need a named variable, because the decoder is given a pointer into them.
        const std::string bytes = bytesOf(hex);
        EXPECT_EQ(MediaRemoteEnvelope::decode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), nullptr) << hex;
        // This wording belongs to a payload that fails to parse; one that is too long is logged
        // differently, as the next test shows.
        EXPECT_TRUE(log.contains("does not decode, dropped")) << hex;
    }
}

// Covers the two bounds separately: 90 levels must pass and 150 must not, which leaves the exact
// depth limit open, while the length is tested at exactly one byte over the maximum.
TEST(MediaRemoteMessages, DecodingIsBoundedInDepthAndLength) {
    const std::string shallow = nested(90);
    const auto decoded = MediaRemoteEnvelope::decode(reinterpret_cast<const std::uint8_t*>(shallow.data()), shallow.size());
    // Has to stop the test on failure, since the result is dereferenced right after.
    ASSERT_NE(decoded, nullptr);
    // Encoding gives an optional, so a failed encoding would compare unequal here as well. Equal
    // bytes mean that no level was lost on the way.
    EXPECT_EQ(MediaRemoteEnvelope::encode(*decoded), Bytes(shallow.begin(), shallow.end()));

    // These bytes are well formed at every level; nothing but the depth is a reason to refuse
    // them.
    const std::string deep = nested(150);
    EXPECT_EQ(MediaRemoteEnvelope::decode(reinterpret_cast<const std::uint8_t*>(deep.data()), deep.size()), nullptr);

    LogCapture log;
    // A buffer of zeros would be refused by the parser anyway, because a zero tag is malformed.
    // The null result alone therefore proves little, and the log line below is what shows that the
    // length was the reason.
    const Bytes huge(MediaRemoteEnvelope::maximumPayloadLength + 1, 0);
    EXPECT_EQ(MediaRemoteEnvelope::decode(huge), nullptr);
    EXPECT_TRUE(log.contains("is over the limit, dropped"));
}

TEST(MediaRemoteMessages, TypeNamesAndSubMessageFields) {
    // The step from type to field is not constant, so it cannot be calculated: type 36 goes to 41,
    // a step of 5, type 38 to 42, a step of 4, and type 68 to 71, a step of 3. Types 37 and 67,
    // where the step changes, have a name but no sub-message field.
    struct Case {
        int type;
        const char* name;
        std::optional<int> field;
    } cases[] = {
        {0, "Unknown", std::nullopt},     {1, "SendCommand", 6},       {12, "ContentItemsChangedNotification", 17},
        {13, "UndocumentedType", std::nullopt}, {15, "DeviceInfo", 20}, {36, "SetReadyStateMessage", 41},
        {37, "DeviceInfoUpdate", std::nullopt}, {38, "SetDisconnectingStateMessage", 42}, {44, "SendLyricsEvent", 48},
        {45, "UndocumentedType", std::nullopt}, {46, "SetNowPlayingClient", 50}, {66, "RemoveOutputDevices", 70},
        {67, "RemoveFromParentGroup", std::nullopt}, {68, "RemoteTextInput", 71}, {69, "GetRemoteTextInputSession", 72},
        {70, "Unknown", std::nullopt},    {71, "UndocumentedType", std::nullopt}, {-1, "UndocumentedType", std::nullopt},
    };
    for (const Case& row : cases) {
        EXPECT_EQ(MediaRemoteEnvelope::typeDisplayName(row.type), row.name) << row.type;
        // A type without a sub-message must give no value; 0 would not compare equal to it.
        EXPECT_EQ(MediaRemoteEnvelope::subMessageFieldNumber(row.type), row.field) << row.type;
        // Ties the names to the enum: a type is valid exactly when its name is not
        // "UndocumentedType", so 0 and 70 count as valid although they read "Unknown". The name is
        // made a std::string to compare the text instead of two pointers.
        EXPECT_EQ(atv4::MediaRemoteMessage_MessageType_IsValid(row.type), std::string(row.name) != "UndocumentedType") << row.type;
    }
    // Probes both sides of the gaps in the command numbers: 16 and 18 exist but 17 does not, 41
    // exists but 42 does not, and 58 is followed by nothing at 59.
    EXPECT_TRUE(atv4::Command_IsValid(16) && atv4::Command_IsValid(18) && atv4::Command_IsValid(41) && atv4::Command_IsValid(58));
    EXPECT_FALSE(atv4::Command_IsValid(17) || atv4::Command_IsValid(36) || atv4::Command_IsValid(42) || atv4::Command_IsValid(59));
    // The full name uses dots where the C++ class has underscores, and it starts with the package,
    // the same form that protoc is given for the envelope below.
    EXPECT_EQ(atv4::Client_Color().GetTypeName(), "atv4.Client.Color");
    EXPECT_EQ(atv4::SetStateMessage_SupportedCommands_CommandInfo().GetTypeName(), "atv4.SetStateMessage.SupportedCommands.CommandInfo");
}

// Every message type written as text by the field names of its messages, encoded by protoc, then
// decoded and encoded by the hub: the same bytes, the type's own sub-message field, and the same
// fields for protoc's raw decoder.
TEST(MediaRemoteMessages, EveryMessageTypeRoundTripsProtocsEncoding) {
    std::string whyNot;
    // Without protoc there is nothing to compare against, so the test is skipped with the reason
    // instead of failing.
    if (!LocalServers::havePrograms({"protoc"}, &whyNot)) GTEST_SKIP() << whyNot;
    // The file alternates between a line with "# " and a name, and a line with one whole envelope
    // in text form. If it cannot be opened the loop does not run, and the count at the end fails.
    std::ifstream fixture(fixturesDirectory() / "atv4" / "envelopes.txt");
    std::string line;
    std::string name;
    std::set<int> typesSeen;
    while (std::getline(fixture, line)) {
        if (line.starts_with("#")) {
            // Drops the "#" and the space after it. The name stays in force for the lines that
            // follow, up to the next one of its kind.
            name = line.substr(2);
            continue;
        }
        // Must be empty for each envelope, as the encoder helper writes to it only on failure.
        std::string complaint;
        const std::string encoded = protocEncode("atv4.MediaRemoteMessage", line, &complaint);
        // A text form that protoc rejects ends the test here with protoc's own message, before its
        // empty result could be decoded as an empty envelope.
        ASSERT_TRUE(complaint.empty()) << name << ": " << complaint;
        const auto decoded = MediaRemoteEnvelope::decode(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size());
        ASSERT_NE(decoded, nullptr) << name;
        const std::optional<Bytes> again = MediaRemoteEnvelope::encode(*decoded);
        ASSERT_TRUE(again) << name;
        // Equal bytes are a stricter demand than equal fields: order, presence of defaults and the
        // form of repeated values must all agree with protoc.
        EXPECT_EQ(hexOf(std::string(again->begin(), again->end())), hexOf(encoded)) << name;
        // Types 0 and 70 share the display name "Unknown", so the fixture calls the latter
        // "Unknown70" to tell them apart, and that is mapped back here.
        EXPECT_EQ(MediaRemoteEnvelope::typeDisplayName(decoded->type()), name == "Unknown70" ? "Unknown" : name);
        typesSeen.insert(decoded->type());
        // The sub-message sits in the field its type names, and nothing was left unknown at the top.
        const std::string raw = protocDecodeRaw(encoded);
        if (const std::optional<int> field = MediaRemoteEnvelope::subMessageFieldNumber(decoded->type())) {
            // The newline ties the number to the start of a line. Nested fields are indented and
            // do not match, and a search for 7 cannot hit 17. The sub-message is never on the
            // first line, as the type, field 1, comes before it.
            const std::string number = "\n" + std::to_string(*field);
            // The raw decoder prints a sub-message with content as a block in braces, but an empty
            // one as an empty string, since without definitions the two cannot be told apart.
            EXPECT_TRUE(raw.find(number + " {") != std::string::npos || raw.find(number + ": \"\"") != std::string::npos) << name << "\n" << raw;
        }
    }
    // A set counts distinct types, so a repeated envelope cannot make up for a missing one. Adding
    // a type to the fixture means raising this number.
    EXPECT_EQ(typesSeen.size(), 67u);
}
