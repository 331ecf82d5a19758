// What the Apple TV plug-in writes to the log about the messages it receives (golden texts of the
// per-type, keyboard, now-playing and voice descriptions, and their debug lines in the dispatch),
// the touch and game-controller frames it can build (their wire bytes, decoded), and the voice
// flush that asks again while the Apple TV is not yet recording.
#include <gtest/gtest.h>

#include "appletv/ATV4MessageDescriptions.h"
#include "appletv/ATV4Plugin.h"
#include "appletv/MediaRemoteEnvelope.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "platform/KeyedArchiver.h"
#include "platform/PropertyListSerialization.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"
#include "support/LoopbackRecordingPeer.h"
#include "support/URLConnectionTestSupport.h"

namespace {

using Descriptions = ATV4MessageDescriptions;
using Message = atv4::MediaRemoteMessage;

// The same string is the device record's "persistent" value and the key of its entry under "atv4"
// in the saved state, so the two must stay equal for the saved identifiers to belong to this
// device. It has the shape of a UUID, but V is not a hexadecimal digit, so it works as a plain
// string key and would not parse as a UUID.
constexpr const char* kTextsPersistent = "7E875000-0000-4000-8000-00000000A7V4";

// The default port 1 serves the tests that call the plug-in directly. The voice flush test passes
// the port of its loopback peer instead, because there a real controller opens the connection.
Dictionary textsDevice(std::int64_t port = 1) {
    return Dictionary::make({{"uuid", "ATV-TEXTS"}, {"codesetuuid", kCodeSetAppleTVMediaRemote}, {"method", "plugin"}, {"address", "127.0.0.1"},
                             {"port", port}, {"persistent", kTextsPersistent}});
}

// Puts the device into the hub configuration together with a saved state that has "muid" and
// "cpid" but no server pairing values. The tests call it before they create the plug-in or its
// controller, so that both the record and the state are already there to be found.
void installTextsDevice(const Dictionary& device) {
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make({device})}})}),
                            {{"state", MutableDictionary::make({{"atv4", MutableDictionary::make({{kTextsPersistent,
                                                                                                   MutableDictionary::make({{"muid", "MESH-1"},
                                                                                                                            {"cpid", "client-1"}})}})}})}});
}

// The one message of a plain frame the plug-in built.
std::unique_ptr<Message> textsFrameMessage(const std::optional<Bytes>& frame) {
    // A missing frame becomes a null pointer, so the caller's ASSERT_TRUE stops the test before
    // the message is dereferenced.
    if (!frame) return nullptr;
    const ATV4Varint prefix = ATV4VarintRead(*frame);
    // The length prefix and the body must fill the frame exactly. With a body of 60 bytes the
    // prefix is one byte and the frame has to be 61 bytes long; a cut-off body or extra bytes
    // after it give null instead of a message decoded from the wrong range.
    if (prefix.result != 1 || prefix.bytesUsed + prefix.value != frame->size()) return nullptr;
    return MediaRemoteEnvelope::decode(Bytes(frame->begin() + static_cast<std::ptrdiff_t>(prefix.bytesUsed), frame->end()));
}

std::string textsDescription(const Message& message) { return Descriptions::descriptionForReceivedMessage(message).value_or("<none>"); }

}  // namespace

// The table holds a copy of each message beside its golden text, and one loop at the end compares
// them. To cover another type, add a block that fills a fresh message and pushes it. Spaces,
// commas and line breaks in the golden texts all count, since the comparison is for equality.
TEST(ATV4ReceivedDescriptions, EachDescribedTypeAsTheLogShowsIt) {
    struct Case {
        const char* name;
        Message message;
        const char* text;
    };
    std::vector<Case> cases;
    {
        Message m;
        m.set_type(Message::SendCommandResult);
        auto* result = m.mutable_send_command_result_message();
        // Neither this error code nor the handler status 20 below has a name in the description,
        // so both print as "Undocumented" after the decimal and hexadecimal number, as in 20
        // (0x14).
        result->set_error_code(atv4::SendCommandResultMessage::SEND_ERROR_3);
        result->add_handler_return_status(atv4::SendCommandResultMessage::HANDLER_RETURN_STATUS_20);
        result->set_command_id("C-7");
        // Calling the mutable accessor is enough to mark a protobuf sub-message as set, even when
        // nothing is written to it. Here an empty path shows as "<present>", while the content
        // item case further down prints the same field as a pair of braces.
        result->mutable_player_path();
        cases.push_back({"a command result", m,
                         "send_command_result = {\n"
                         "    error_code = 3 (0x3) \"Undocumented\",\n"
                         "    handler_return_status = [\n"
                         "        handler_return_status = 20 (0x14) \"Undocumented\",\n"
                         "    ],\n"
                         "    command_id = C-7,\n"
                         "    player_path = <present>,\n"
                         "}"});
    }
    {
        Message m;
        m.set_type(Message::RegisterHIDDeviceResult);
        // The error code is deliberately left unset: this description prints it with its default
        // 0, unlike descriptions that leave out unset fields.
        m.mutable_register_hid_device_result_message()->set_device_identifier(5);
        cases.push_back({"a HID result prints both values", m, "RegisterHIDDeviceResult = {\n    error_code = 0,\n    device_identifier = 5,\n}"});
    }
    {
        Message m;
        m.set_type(Message::VolumeControlAvailabilityNotification);
        // The value 3 has the two lowest bits set, so both capability names appear, joined by a
        // bar. The availability flag is not set and still prints, as "no".
        m.mutable_volume_control_availability_message()->set_volume_capabilities(3);
        cases.push_back({"volume control", m,
                         "VolumeControlAvailabilityNotification = {\n    volume_control_available = no,\n"
                         "    volume_capabilities = 3 (0x3), \"Relative | Absolute\"\n}"});
    }
    {
        Message m;
        m.set_type(Message::RegisterForGameControllerEvents);
        // 5 is 4 + 1, so two mode names are expected; the bit worth 2 is clear and adds nothing to
        // the text.
        m.mutable_register_for_game_controller_events_message()->set_input_mode_flags(5);
        cases.push_back({"game-controller events", m, "RegisterForGameControllerEvents = {\n    input_mode_flags = 5 (0x5) \"Motion | Digitizer\",\n}"});
    }
    {
        Message m;
        m.set_type(Message::RegisterVoiceInputDeviceResponse);
        m.mutable_register_voice_input_device_response_message()->set_device_id(26);
        cases.push_back({"voice device", m, "RegisterVoiceInputDeviceResponse = {\n    device_id = 26 (0x1a),\n}"});
    }
    {
        Message m;
        m.set_type(Message::SetVoiceInputRecordingState);
        // The state is cast from its number because the number is what the text shows beside the
        // name. The voice flush test at the end uses the same value 2 to tell the plug-in that the
        // Apple TV is not recording.
        m.mutable_set_recording_state_message()->set_state(static_cast<atv4::RecordingState>(2));
        cases.push_back({"recording state", m, "SetVoiceInputRecordingState = {\n    state = 2 (0x2) \"Not Recording\",\n}"});
    }
    {
        Message m;
        m.set_type(Message::GameControllerProperties);
        m.mutable_game_controller_properties_message()->set_controller_id(16384);
        auto* properties = m.mutable_game_controller_properties_message()->mutable_properties();
        properties->set_vendor_name("Hub");
        // The number layout differs between descriptions and is pinned for each: the profile is
        // written 2 (2), the command result's error code 3 (0x3), and the transaction name 0x2
        // (2).
        properties->set_profile(atv4::GameControllerProperties::Extended);
        properties->set_supports_extended_motion(true);
        cases.push_back({"game-controller properties", m,
                         "GameControllerProperties = {\n"
                         "    controller_id = 16384,\n"
                         "    properties = {\n"
                         "        vendor_name = \"Hub\",\n"
                         "        profile = 2 (2) \"Extended\",\n"
                         "        supports_extended_motion = yes,\n"
                         "    },\n"
                         "}"});
    }
    {
        Message m;
        m.set_type(Message::SetHiliteMode);
        m.mutable_set_hilite_mode_message()->set_is_hilite_mode(true);
        cases.push_back({"hilite mode", m, "SetHiliteMode = {\n    is_hilite_mode = yes,\n}"});
    }
    {
        Message m;
        m.set_type(Message::UpdateContentItem);
        // The golden text for this list starts with "[," where the notification list starts with
        // "[" alone. The comma is part of the expected output, so a shared list helper would have
        // to keep that difference.
        m.mutable_update_content_item_message()->add_content_items()->set_identifier("item-1");
        m.mutable_update_content_item_message()->mutable_player_path();
        cases.push_back({"content items", m,
                         "UpdateContentItem = {\n"
                         "    content_items = [,\n"
                         "        content_item = {\n"
                         "            identifier = \"item-1\",\n"
                         "        },\n"
                         "    ],\n"
                         "    player_path = {\n"
                         "    },\n"
                         "}"});
    }
    {
        Message m;
        m.set_type(Message::UpdatePlayer);
        // Each mutable call creates its parent on the way, so this one statement sets the path,
        // the player inside it and the identifier, which gives the three nested levels in the
        // text.
        m.mutable_update_player_message()->mutable_player_path()->mutable_player()->set_identifier("tv");
        cases.push_back({"a player", m, "UpdatePlayer = {\n    player_path = {\n        player = {\n            identifier = \"tv\",\n        },\n    },\n}"});
    }
    {
        Message m;
        m.set_type(Message::Notification);
        m.mutable_notification_message()->add_notification("kMRPlayerStateDidChange");
        cases.push_back({"a notification", m, "Notification = {\n    notifications = [\n        notification = \"kMRPlayerStateDidChange\",\n    ],\n}"});
    }
    {
        Message m;
        // The type says Notification but no sub-message is set, so there is nothing to describe
        // and the result has no value.
        m.set_type(Message::Notification);
        cases.push_back({"a type without its sub-message", m, "<none>"});
    }
    {
        Message m;
        m.set_type(Message::ContentItemsChangedNotification);
        // Here the sub-message is present, in contrast to the case before. The missing description
        // therefore comes from the type itself and not from absent content.
        m.mutable_content_items_changed_notification_message();
        cases.push_back({"a type the dispatch does not describe", m, "<none>"});
    }
    // EXPECT lets the loop go on after a mismatch, and the case name tells which row failed.
    for (const Case& c : cases) EXPECT_EQ(textsDescription(c.message), c.text) << c.name;
}

TEST(ATV4ReceivedDescriptions, NotificationUserInfosAndTransactions) {
    Message notification;
    notification.set_type(Message::Notification);
    // Two plain bytes, 0x41 and 0x42, give a short hex dump that can be written out in full: a
    // length of 2 and then 4142 at offset 0x0000.
    notification.mutable_notification_message()->add_user_info("AB");
    const std::optional<Bytes> archive = KeyedArchiver::archivedDataWithRootObject(Value(Dictionary::make({{"kMRMediaRemoteOriginUserInfoKey", "Den"}})));
    ASSERT_TRUE(archive);
    // Protobuf keeps a bytes field in a std::string. Building the string from the iterator range
    // keeps zero bytes inside the binary archive, where a C string would end at the first one.
    notification.mutable_notification_message()->add_user_info(std::string(archive->begin(), archive->end()));
    notification.mutable_notification_message()->add_player_path();
    const std::string text = textsDescription(notification);
    // A search with rfind from position 0 can match only at the very start, so this is a "starts
    // with" check. The whole text is not compared because the dump of the second entry depends on
    // the exact bytes of the archive.
    EXPECT_EQ(text.rfind("Notification = {\n    user_infos = [\n        user_info = 2 byte(s),\n        user_info_data = length 2:\n0x0000  4142", 0), 0u)
        << text;
    // A keyed archive also shows as the property list it is.
    EXPECT_NE(text.find(",\n        user_info_property_list = "), std::string::npos) << text;
    EXPECT_NE(text.find("kMRMediaRemoteOriginUserInfoKey"), std::string::npos) << text;
    EXPECT_NE(text.find("    ],\n    player_paths = [\n        player_path = {\n        },\n    ],\n}"), std::string::npos) << text;

    Message transaction;
    transaction.set_type(Message::Transaction);
    transaction.mutable_transaction_packets_message()->set_name(2);
    atv4::ContentItem_Metadata metadata;
    metadata.set_title("Song");
    auto* packet = transaction.mutable_transaction_packets_message()->mutable_transaction_packets()->add_packets();
    packet->mutable_key()->set_identifier("k");
    // The key's user data is a plain bytes field that carries a serialized metadata message. The
    // expected text shows it decoded, with the title on its own line, under the label "user_data
    // (metadata)".
    packet->mutable_key()->set_user_data(metadata.SerializeAsString());
    EXPECT_EQ(textsDescription(transaction),
              "Transaction = {\n"
              "    name = 0x2 (2) \"ContentItemMetadataChanged\",\n"
              "    transaction_packets = [\n"
              "        packet = {\n"
              "            key = {\n"
              "                identifier = \"k\",\n"
              "                user_data (metadata) = {\n"
              "                    title = \"Song\",\n"
              "                },\n"
              "            },\n"
              "        },\n"
              "    ],\n"
              "}");
}

TEST(ATV4ReceivedDescriptions, KeyboardAttributes) {
    atv4::KeyboardMessage_TextEditingAttributes attributes;
    // With no field set the header and closing brace remain, so the caller gets a complete block
    // and never an empty string.
    EXPECT_EQ(Descriptions::descriptionForKeyboardAttributes(attributes), "attributes = {\n}");
    attributes.set_title("Search");
    auto* traits = attributes.mutable_traits();
    traits->set_keyboard_type(atv4::KeyboardMessage_TextEditingAttributes_TextInputTraits::KeyboardType_EmailAddress);
    // This value is set, yet the expected text has no line for it: the default return key type is
    // left out, while the keyboard type is shown as 7 (EmailAddress).
    traits->set_return_key_type(atv4::KeyboardMessage_TextEditingAttributes_TextInputTraits::ReturnKeyType_Default);
    traits->set_secure_text_entry(true);
    // 9223372036854775807 is 2^63 - 1, the value of NSNotFound on 64-bit Apple platforms, so the
    // text shows that name. Further down the same field is set to 12 and must print as an ordinary
    // number.
    traits->set_valid_text_range_length(9223372036854775807ULL);
    traits->add_pin_entry_separator_indexes(3);
    traits->add_pin_entry_separator_indexes(7);
    EXPECT_EQ(Descriptions::descriptionForKeyboardAttributes(attributes),
              "attributes = {\n"
              "    title: \"Search\",\n"
              "    traits = {\n"
              "        keyboard_type = 7 (EmailAddress),\n"
              "        secure_text_entry = yes,\n"
              "        valid_text_range_length = NSNotFound,\n"
              "        pin_entry_separator_indexes = [ 3, 7 ],\n"
              "    },\n"
              "}");
    traits->set_valid_text_range_length(12);
    EXPECT_NE(Descriptions::descriptionForKeyboardAttributes(attributes).find("        valid_text_range_length = 12,\n"), std::string::npos);
}

// Each part of a state message has its own description function, and this test calls them one
// after the other on separate pieces. The lines come in the order the description chooses and not
// in the order of the setters: the title is set first here but prints after the repeat mode.
TEST(ATV4NowPlayingDescriptions, StateMessageParts) {
    atv4::SetStateMessage state;
    auto* info = state.mutable_now_playing_info();
    info->set_title("Blue Train");
    info->set_duration(643.0);
    info->set_playback_rate(1.0F);
    info->set_repeat_mode(atv4::RepeatMode(3));
    info->set_unique_identifier(255);
    // The digest shows as its length, 10 bytes, and its content stays out of the text.
    info->set_artwork_data_digest("0123456789");
    // Setting false explicitly still yields a line with "no". Whether a field was set decides if
    // it prints here, so replacing the presence check with a test of the value would lose this
    // line.
    info->set_is_advertisement(false);
    EXPECT_EQ(Descriptions::descriptionForNowPlayingInfo(*info),
              "now_playing_info = {\n"
              "    duration = 643.000,\n"
              "    playback_rate = 1.000,\n"
              "    repeat_mode = All,\n"
              "    title = \"Blue Train\",\n"
              "    unique_identifier = 255 (0xff),\n"
              "    artwork_data_digest = 10 bytes,\n"
              "    is_advertisement = no,\n"
              "}");

    auto* commands = state.mutable_supported_commands();
    auto* shuffle = commands->add_supported_commands();
    shuffle->set_command(atv4::Command(47));
    shuffle->set_enabled(true);
    shuffle->set_shuffle_mode(atv4::ShuffleMode(3));
    // The table column for supported rates holds how many there are, here 2. The values
    // themselves, 0.500 and 2.000, follow on an extra line below the row.
    shuffle->add_supported_rates(0.5F);
    shuffle->add_supported_rates(2.0F);
    shuffle->set_title("Shuffle");
    // A command with nothing set still gets a row, with a dash in every column and quoted dashes
    // for the two titles. It has no rates, so the extra line is missing.
    commands->add_supported_commands();
    const std::string table = Descriptions::descriptionForSupportedCommands(*commands);
    EXPECT_EQ(table,
              "supported_commands = {\n"
              "    ID  En Ac Interval Min-Rtng Max-Rtng Sup-Rtes PrefRate R  S  Sc SQ (Presentation Style, Skip Interval, Num Available Skips, "
              "Skip Freq, Next Count, Short Title, Title, Command)\n"
              "    47  E  -     -        -        -        2        -     -  S  -  -  (-, -, -, -, -, \"-\", \"Shuffle\", ChangeShuffleMode),\n"
              "        supported_rates: [ 0.500, 2.000 ],\n"
              "     -  -  -     -        -        -        -        -     -  -  -  -  (-, -, -, -, -, \"-\", \"-\", -),\n"
              "}");

    // The state already holds now-playing info and commands at this point. The display description
    // must ignore them and show the display name alone.
    state.set_display_name("Den");
    EXPECT_EQ(Descriptions::descriptionForDisplay(state), "display = {\n    display_name = \"Den\",\n}");

    atv4::SetStateMessage_PlaybackQueue queue;
    // Location 0 equals the protobuf default but is set on purpose: the line "location = 0" has to
    // appear because the field is present.
    queue.set_location(0);
    auto* item = queue.add_content_items();
    item->set_identifier("q-1");
    item->mutable_metadata()->set_title("Blue Train");
    // The section is empty and is merely counted, as "present, 1 section(s)", while the metadata
    // beside it is described field by field.
    item->add_sections();
    queue.mutable_context()->set_revision("r9");
    queue.set_sending_playback_queue_transaction(true);
    EXPECT_EQ(Descriptions::descriptionForPlaybackQueue(queue),
              "playback_queue = {\n"
              "    location = 0,\n"
              "    content_items = [\n"
              "        content_item = {\n"
              "            identifier = \"q-1\",\n"
              "            metadata = {\n"
              "                title = \"Blue Train\",\n"
              "            },\n"
              "            sections = present, 1 section(s),\n"
              "        },\n"
              "    ],\n"
              "    context = {\n"
              "        revision = \"r9\",\n"
              "    },\n"
              "    sending_playback_queue_transaction(formerly not_sending_transaction) = yes,\n"
              "}");

    atv4::SetStateMessage_PlaybackQueueCapabilities capabilities;
    capabilities.set_request_by_range(true);
    EXPECT_EQ(Descriptions::descriptionForPlaybackQueueCapabilities(capabilities), "playback_queue_capabilities = {\n    request_by_range = yes,\n}");

    atv4::PlaybackQueueRequest request;
    // Number formats follow the field: the length prints as a plain integer, the width with three
    // decimals and the caching policy in decimal and hexadecimal.
    request.set_length(5);
    request.set_artwork_width(600.0);
    request.add_content_item_identifiers("q-1");
    request.set_caching_policy(2);
    EXPECT_EQ(Descriptions::descriptionForPlaybackQueueRequest(request),
              "playback_queue_request = {\n"
              "    length = 5,\n"
              "    artwork_width = 600.000,\n"
              "    content_item_identifiers = [\n"
              "        content_item_identifier = \"q-1\",\n"
              "    ],\n"
              "    caching_policy = 2 (0x2),\n"
              "}");
}

TEST(ATV4VoiceDescriptions, AVoiceInputMessageNestsItsParts) {
    atv4::SendVoiceInputMessage message;
    // The second argument is the label in front of the braces and the third the indentation level.
    // Level 0 starts at the left edge, and nested parts move four spaces to the right for each
    // level.
    EXPECT_EQ(Descriptions::descriptionForSendVoiceInputMessage(message, "send_voice_input", 0), "send_voice_input = {\n}");
    auto* block = message.mutable_data_block();
    auto* buffer = block->mutable_buffer();
    // The format settings come from the plug-in itself, so the golden text also pins the values it
    // produces. 320 frames per packet at 16000 samples per second make 20 milliseconds of sound
    // per packet.
    const std::optional<Bytes> format = ATV4Plugin::audioFormatSettingsPropertyList(nullptr);
    ASSERT_TRUE(format);
    buffer->mutable_format_settings()->set_format_settings(std::string(format->begin(), format->end()));
    buffer->set_packet_count(2);
    // The audio shows as its size and never as data. The sizes are printed as given: the count
    // says 2 packets while one packet description of 40 bytes is added, and the description does
    // not compare them.
    buffer->set_contents(std::string(80, '\0'));
    buffer->add_packet_descriptions()->set_data_bytes_size(40);
    block->mutable_time()->set_sample_rate(16000.0);
    block->set_gain(0.5);
    EXPECT_EQ(Descriptions::descriptionForSendVoiceInputMessage(message, "send_voice_input", 0),
              "send_voice_input = {\n"
              "    data_block = {\n"
              "        buffer = {\n"
              "            format_settings = {\n"
              "                format_settings = {\n"
              "                    AVFormatIDKey = 1869641075,\n"
              "                    AVSampleRateKey = 16000,\n"
              "                    AVNumberOfChannelsKey = 1,\n"
              "                    AVEncoderFramesPerPacketKey = 320,\n"
              "                },\n"
              "            },\n"
              "            packet_count = 2 (0x2),\n"
              "            contents = 80 bytes,\n"
              "            packet_descriptions = [\n"
              "                packet_description = {\n"
              "                    data_bytes_size = 40,\n"
              "                },\n"
              "            ],\n"
              "        },\n"
              "        time = {\n"
              "            sample_rate = 16000.000,\n"
              "        },\n"
              "        gain = 0.50,\n"
              "    },\n"
              "}");

    atv4::SendVoiceInputMessage_AudioDataBlock_AudioBuffer_AudioFormatSettings garbled;
    // These 19 characters cannot be read as a property list, so the text falls back to the byte
    // count and the reason for the failure.
    garbled.set_format_settings("not a property list");
    const std::string text = Descriptions::descriptionForAudioFormatSettings(garbled, "format", 0);
    // The middle of the line holds the conversion error, whose wording is not pinned. The test
    // therefore checks the start here and the last four characters, a bracket, a comma, a line
    // break and a brace, below.
    EXPECT_EQ(text.rfind("format = {\n    format_settings = 19 bytes (conversion failed ", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 4), "),\n}") << text;
}

TEST(ATV4MediaRemoteTexts, TheDispatchWritesItsDescriptionsAtDebugLevel) {
    installTextsDevice(textsDevice());
    // The plug-in is created without a command controller. That is enough here, because the
    // messages are handed to its parser directly and no connection is opened.
    const std::shared_ptr<ATV4Plugin> plugin = ATV4Plugin::initWithDevice(Value(textsDevice()));
    ASSERT_TRUE(plugin);
    Message hilite;
    hilite.set_type(Message::SetHiliteMode);
    hilite.mutable_set_hilite_mode_message()->set_is_hilite_mode(true);
    Message state;
    state.set_type(Message::SetState);
    state.mutable_set_state_message()->mutable_now_playing_info()->set_title("Blue Train");
    state.mutable_set_state_message()->mutable_now_playing_info()->set_duration(643.0);
    Message keyboard;
    keyboard.set_type(Message::Keyboard);
    keyboard.mutable_keyboard_message()->set_state(atv4::KeyboardMessage::DidBeginEditing);
    keyboard.mutable_keyboard_message()->mutable_attributes()->set_prompt("Search");
    // This text is put in so that its absence can be checked at the end: the attributes of the
    // same message are logged, the typed content must not be.
    keyboard.mutable_keyboard_message()->set_encrypted_text_cyphertext("typed secret");
    Message result;
    result.set_type(Message::SendCommandResult);
    result.mutable_send_command_result_message()->set_command_id("C-9");
    // The capture collects diagnostics: debug lines are written.
    LogCapture log;
    // All four messages go through the one dispatch entry point, which picks the handler from the
    // type. The output value and error are new for each round, so a failure message cannot come
    // from an earlier message.
    for (const Message* message : {&hilite, &state, &keyboard, &result}) {
        Value out;
        Error error;
        EXPECT_TRUE(plugin->parseMediaRemoteMessage(*message, &out, &error)) << error.description;
    }
    // The level and the method name belong to the expected line. The hilite mode is written by the
    // dispatch itself at "nfo", while the other three lines come from their own parse methods at
    // "dbg".
    EXPECT_TRUE(log.contains("atv4: nfo: -parseMediaRemoteMessage | SetHiliteMode = {\n    is_hilite_mode = yes,\n}")) << log.text();
    EXPECT_TRUE(log.contains("atv4: dbg: -parseSetStateMessage | now_playing_info = {\n    duration = 643.000,\n    title = \"Blue Train\",\n}"))
        << log.text();
    EXPECT_TRUE(log.contains("atv4: dbg: -parseKeyboardMessage | attributes = {\n    prompt: \"Search\",\n}")) << log.text();
    EXPECT_TRUE(log.contains("atv4: dbg: -parseSendCommandResultMessage | send_command_result = {\n    command_id = C-9,\n}")) << log.text();
    // The typed text goes to the hub only.
    EXPECT_FALSE(log.contains("typed secret")) << log.text();
}

TEST(ATV4TouchFrames, PackedAndGameControllerTouchesOnTheWire) {
    installTextsDevice(textsDevice());
    const std::shared_ptr<ATV4Plugin> plugin = ATV4Plugin::initWithDevice(Value(textsDevice()));
    ASSERT_TRUE(plugin);
    Error error;
    // Values chosen to show the narrowing to 16 bits: 512.9 becomes 512 (0x0200, bytes 00 02),
    // -300.2 becomes -300 (0xFED4, bytes d4 fe), 0x10002 keeps 0x0002 and 0x123456789 keeps 0x6789
    // (bytes 89 67).
    const std::unique_ptr<Message> packed = textsFrameMessage(plugin->commandSendPackedVirtualTouchEvent({{512.9F, -300.2F}, 0x10002, 0x123456789, 7}, &error));
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->type(), Message::SendPackedVirtualTouchEvent);
    EXPECT_EQ(packed->error_code(), 0);
    // Five little-endian 16-bit values: x and y truncated toward zero, then the low halves.
    EXPECT_EQ(packed->send_packed_virtual_touch_event_message().data(), std::string("\x00\x02\xd4\xfe\x02\x00\x89\x67\x07\x00", 10));

    struct PhaseCase {
        std::int32_t phase;
        bool touchDown;
    } phases[] = {{1, true}, {2, true}, {4, false}, {3, false}, {9, false}};
    // Phases 1 and 2 count as touching; 3, 4 and the out-of-range 9 count as lifted, so an unknown
    // phase does not leave a finger down.
    for (const PhaseCase& c : phases) EXPECT_EQ(ATV4Plugin::digitizerTouchDownFromPhase(c.phase), c.touchDown) << c.phase;
    // A timestamp in seconds becomes nanoseconds: 1.5 times 1,000,000,000 gives 1500000000.
    EXPECT_EQ(ATV4Plugin::machTimeForUIEventTimestamp(1.5), 1500000000u);

    LogCapture log;
    // The clock is read before the message is built and again in the last check. The digitizer's
    // timestamp must lie between the two readings, which tests it without knowing the exact time.
    const std::uint64_t before = ATV4Plugin::commandButtonPressNow();
    const std::unique_ptr<Message> game = textsFrameMessage(plugin->commandSendGameControllerMessageWithTouch({0.25, -0.5, 4, 0}, &error));
    ASSERT_TRUE(game);
    EXPECT_EQ(game->type(), Message::GameController);
    const auto& controller = game->game_controller_message();
    // No game controller registered yet: id 0, after a warning.
    EXPECT_TRUE(controller.has_controller_id());
    EXPECT_EQ(controller.controller_id(), 0u);
    EXPECT_TRUE(log.contains("missing game controller id")) << log.text();
    // 0.25 and -0.5 have exact binary representations, so equality holds even if the values pass
    // through a float on the way.
    EXPECT_EQ(controller.digitizer().x(), 0.25);
    EXPECT_EQ(controller.digitizer().y(), -0.5);
    EXPECT_FALSE(controller.digitizer().touch_down());
    EXPECT_GE(controller.digitizer().timestamp(), before);
    EXPECT_LE(controller.digitizer().timestamp(), ATV4Plugin::commandButtonPressNow());
}

TEST(ATV4VoiceFlush, WhileRecordingAFlushBeforeTheAppleTVRecordsAsksAgain) {
    LoopbackRecordingPeer appleTV;  // takes the connection and never answers: the queue waits
    const Dictionary device = textsDevice(appleTV.port());
    installTextsDevice(device);
    // The controller gets its plug-in from this maker, so it must be installed before the
    // controller is requested. The last line of the test removes it again, because the application
    // object is shared with other tests.
    TovrinApplication::installATV4PluginMaker(ATV4Plugin::pluginForDevice);
    const std::shared_ptr<CommandController> controller = TovrinApplication::shared().controllerForDevice(Value(device));
    ASSERT_TRUE(controller);
    // The test needs the controller's own plug-in and not a separate one: the repeated flush
    // request is looked for in this controller's output queue.
    const auto plugin = std::dynamic_pointer_cast<ATV4Plugin>(controller->plugin());
    ASSERT_TRUE(plugin);
    Message recording;
    recording.set_type(Message::SetVoiceInputRecordingState);
    recording.mutable_set_recording_state_message()->set_state(static_cast<atv4::RecordingState>(2));
    Error error;
    ASSERT_TRUE(plugin->parseMediaRemoteMessage(recording, nullptr, &error));
    ASSERT_EQ(plugin->recordingState(), 2);

    // Counts the internal flush commands waiting in the controller's queue and skips other
    // entries. For each one found it also checks that the command is empty and addressed to this
    // device.
    const auto flushRequests = [&] {
        std::size_t count = 0;
        for (const Value& entry : controller->outputArray()) {
            if (entry.objectForKey("name") != Value(".SEND VOICE INPUT INTERNAL")) continue;
            EXPECT_EQ(entry.objectForKey("command"), Value(Bytes()));
            EXPECT_EQ(entry.objectForKey("device").objectForKey("uuid"), Value("ATV-TEXTS"));
            ++count;
        }
        return count;
    };
    bool abandoned = false;
    EXPECT_FALSE(plugin->commandFlushQueuedVoiceInputMessages(&abandoned, &error));
    EXPECT_TRUE(abandoned);  // not recording: nothing more
    // From here the hub side is recording while the last state received from the Apple TV is still
    // 2. This is the combination in which a flush has to queue another request.
    plugin->setIsRecording(true);
    // The first call left the flag true. Without this reset the next check would pass even if the
    // second flush did not touch it.
    abandoned = false;
    EXPECT_FALSE(plugin->commandFlushQueuedVoiceInputMessages(&abandoned, &error));
    EXPECT_TRUE(abandoned);
    // The request may reach the queue a little after the call returns, so the test polls for it.
    // The count of exactly 1 afterwards also shows that the first flush, made while not recording,
    // added none.
    ASSERT_TRUE(waitFor([&] { return flushRequests() > 0; }));
    EXPECT_EQ(flushRequests(), 1u);

    TovrinApplication::shared().closeAllControllers();
    TovrinApplication::installATV4PluginMaker(nullptr);
}
