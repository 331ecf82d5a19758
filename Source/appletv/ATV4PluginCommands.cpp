// ATV4Plugin: what the hub sends once the session is encrypted. The registration messages of the
// config stage, text input, HID button events, virtual touches and the game-controller
// registration, and the translation of the hub's command names into host commands, each holding
// one finished frame.
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "appletv/ATV4Log.h"
#include "appletv/ATV4Plugin.h"
#include "appletv/ATV4ValueNames.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "foundation/DataHelpers.h"
#include "platform/DispatchQueue.h"
#include "platform/PropertyListSerialization.h"

namespace {

// Event times are nanoseconds of the monotonic clock, so one tick is one nanosecond.
constexpr std::uint64_t kCommandsPressNanoseconds = 100000000;
// A long press is stamped ahead of now by this much, while an ordinary press has its key-down
// moved back by the constant above.
constexpr std::uint64_t kCommandsLongPressNanoseconds = 250000000;
// The delay put on each touch step of a long press except the closing one. The twelve held steps
// of a HID long press add up to about 0.2 before the button goes down.
constexpr double kCommandsTouchStepDelay = 0.01666;

// Where the template's time, page, usage and key-down flag go.
constexpr const char* kCommandsHIDEventTemplate =
    "5306246277ed03000000000000000000010000000000000001000000180000000300000001000000000000000100860001000000";

// substr cuts at the end of a short text instead of reading past it, so a text shorter than the
// prefix simply compares unequal.
bool commandsHasPrefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A leading decimal number of a parameter text (blanks skipped, the rest ignored).
std::optional<double> commandsScanNumber(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const char* begin = text->c_str();
    char* end = nullptr;
    const double value = std::strtod(begin, &end);
    // An unmoved end pointer means no number was found, which must not pass for a real 0. The
    // finite test also turns away "nan", "inf" and overflow such as "1e999", so callers can
    // compare and narrow the result without those cases.
    if (end == begin || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Brings a parameter to text whether the hub gave it as a string or as a number. A number goes
// through %g, which keeps six significant digits: 0.165 becomes "0.165" and 12345.67 becomes
// "12345.7". An empty result means that neither form was there, which callers treat differently
// from an empty string.
std::optional<std::string> commandsParam(const Dictionary& command, const char* key) {
    const Value value = command.objectForKey(key);
    if (std::optional<std::string> text = value.asString()) return text;
    if (std::optional<double> number = value.asDouble()) return stringWithFormat("%g", *number);
    return std::nullopt;
}

// Writes the low byte first, whatever the byte order of the host: 0x0086 in two bytes gives 86 00.
// Bits above the given size are dropped, and the caller must make sure that offset plus size lies
// within the buffer, since nothing is checked here.
void commandsPutLittleEndian(Bytes& bytes, std::size_t offset, std::uint64_t value, std::size_t size) {
    for (std::size_t index = 0; index < size; ++index) bytes[offset + index] = static_cast<std::uint8_t>(value >> (8 * index));
}

// A coordinate truncated toward zero, its low 16 bits; one that is no number goes as 0.
std::uint16_t commandsPackedCoordinate(float value) {
    // Converting a float outside the 64-bit range to an integer is undefined in C++, so the limit
    // sits just below 2^63, about 9.22e18, and is tested before the cast.
    if (!std::isfinite(value) || std::fabs(value) >= 9.0e18F) return 0;
    // Going through the signed 64-bit type first keeps negative values defined: -1.5 becomes -1
    // and then 0xFFFF, the two's complement form in 16 bits.
    return static_cast<std::uint16_t>(static_cast<std::int64_t>(value));
}

}  // namespace

// --- Frames ----------------------------------------------------------------------------------------

std::optional<Bytes> ATV4Plugin::frameForMessage(atv4::MediaRemoteMessage& message, atv4::MediaRemoteMessage::MessageType type,
                                                 Error* outError, bool alwaysSetError) {
    // The type must name the submessage the caller has just filled; nothing compares the two, so a
    // new builder has to pass a matching pair.
    message.set_type(type);
    message.set_error_code(0);
    bool cryptoError = false;
    std::optional<Bytes> frame = serializeMessage(&message, &cryptoError);
    // An empty frame counts as a failure just like a missing one, so callers that receive a value
    // can send it without looking at its length.
    if (frame && !frame->empty()) return frame;
    // Without alwaysSetError a failure that is not a crypto error leaves outError alone.
    // rewriteControllerCommand depends on this: it reports a failure only when an error code was
    // set and otherwise takes the missing frame as nothing to send.
    if (cryptoError || alwaysSetError) Error::set(outError, errorDomain, errorControl, "unable to build frame");
    return std::nullopt;
}

// --- Registration, text and voice -------------------------------------------------------------------

std::optional<Bytes> ATV4Plugin::commandSetConnectionState(std::int32_t state, Error* outError) {
    ATV4LogMessage(ATV4LogLevelDebug, false, "commandSetConnectionState", "%u", unsigned(state));
    // The cast to the enum further down checks nothing itself, so a number that the enum lacks has
    // to be refused first.
    if (!atv4::SetConnectionStateMessage::ConnectionState_IsValid(state)) {
        Error::set(outError, errorDomain, errorControl, "invalid connection state");
        return std::nullopt;
    }
    atv4::MediaRemoteMessage message;
    message.mutable_set_connection_state_message()->set_state(static_cast<atv4::SetConnectionStateMessage::ConnectionState>(state));
    return frameForMessage(message, atv4::MediaRemoteMessage::SetDisconnectingStateMessage, outError, true);
}

std::optional<Bytes> ATV4Plugin::commandClientUpdatesConfiguration(Error* outError) {
    ATV4LogMessage(ATV4LogLevelDebug, false, "commandClientUpdatesConfigurationOutputData", "");
    atv4::MediaRemoteMessage message;
    // Calling a mutable accessor creates the submessage and marks it as present, so the pointer
    // belongs to the message and must not be used after it is gone.
    atv4::ClientUpdatesConfigMessage* config = message.mutable_client_updates_config_message();
    config->set_updates_flag_1(true);
    config->set_updates_flag_2(true);
    config->set_updates_flag_3(true);
    config->set_updates_flag_4(true);
    return frameForMessage(message, atv4::MediaRemoteMessage::ClientUpdatesConfiguration, outError, true);
}

std::optional<Bytes> ATV4Plugin::commandRegisterHIDDevice(Error* outError) {
    ATV4LogMessage(ATV4LogLevelDebug, false, "commandRegisterHIDDeviceOutputData", "");
    atv4::MediaRemoteMessage message;
    auto* descriptor = message.mutable_register_hid_device_message()->mutable_device_descriptor();
    descriptor->set_flag_1(false);
    descriptor->set_flag_2(false);
    // The surface announced here is 1000 by 1000. appendGesture clamps input mode 0 to the same 0
    // to 1000 range, and the long press picks its point, 165 by 111, on that scale, so a change of
    // size has to be carried over to both.
    descriptor->set_width(1000.0F);
    descriptor->set_height(1000.0F);
    return frameForMessage(message, atv4::MediaRemoteMessage::RegisterHIDDevice, outError, true);
}

// At 16000 frames a second, 320 frames make packets of 20 ms. The list is serialized once and used
// by commandRegisterVoiceInputDevice for both the supported and the default format.
std::optional<Bytes> ATV4Plugin::audioFormatSettingsPropertyList(Error* outError) {
    // Opus, 16 kHz, one channel, 320 frames a packet: the voice format the hub announces.
    const Dictionary settings = Dictionary::make({{"AVFormatIDKey", 1869641075}, {"AVSampleRateKey", 16000.0}, {"AVNumberOfChannelsKey", 1},
                                                  {"AVEncoderFramesPerPacketKey", 320}});
    return PropertyListSerialization::dataWithPropertyList(Value(settings), PropertyListFormat::Binary, outError);
}

std::optional<Bytes> ATV4Plugin::commandRegisterVoiceInputDevice(Error* outError) {
    static constexpr const char* method = "commandRegisterVoiceInputDeviceOutputData";
    ATV4LogMessage(ATV4LogLevelDebug, false, method, "");
    // A local error is used because outError may be null, and the log line needs the reason either
    // way.
    Error error;
    std::optional<Bytes> format = audioFormatSettingsPropertyList(&error);
    if (!format) {
        ATV4LogMessage(ATV4LogLevelError, false, method, "format settings serialization failed %@", error);
        if (outError) *outError = error;
        return std::nullopt;
    }
    atv4::MediaRemoteMessage message;
    auto* descriptor = message.mutable_register_voice_input_device_message()->mutable_device_descriptor();
    // Built from the iterator range and not from a C string, because a binary property list can
    // contain zero bytes that would cut it short.
    const std::string bytes(format->begin(), format->end());
    descriptor->add_supported_formats()->set_format_settings(bytes);
    descriptor->mutable_default_format()->set_format_settings(bytes);
    return frameForMessage(message, atv4::MediaRemoteMessage::RegisterVoiceInputDevice, outError, true);
}

std::optional<Bytes> ATV4Plugin::commandTextInputMessageWithText(const std::optional<std::string>& text, Error* outError) {
    // Typed text can be a password: the log gets its length only.
    ATV4LogMessage(ATV4LogLevelDebug, false, "commandTextInputMessageWithText", "%zu characters", text.value_or("").size());
    atv4::MediaRemoteMessage message;
    atv4::TextInputMessage* input = message.mutable_text_input_message();
    // A missing text is sent as an empty one, so the command still produces a message when its
    // parameter is absent.
    input->set_text(text.value_or(""));
    input->set_action_type(static_cast<atv4::TextInputMessage::ActionType>(2));
    return frameForMessage(message, atv4::MediaRemoteMessage::TextInput, outError, false);
}

// The hub records no voice itself, so no voice packet is ever queued and every flush is abandoned;
// while recording, one that comes before the Apple TV records asks again.
std::optional<Bytes> ATV4Plugin::commandFlushQueuedVoiceInputMessages(bool* outAbandoned, Error* /*outError*/) {
    static constexpr const char* method = "commandFlushQueuedVoiceInputMessagesOutAbandoned";
    ATV4LogMessage(ATV4LogLevelDebug, false, method, "isRecording: %s, recordingState: %@", isRecording_ ? "yes" : "no",
                   ATV4ValueNames::stringFromAudioRecordingState(recordingState_));
    if (isRecording_ && recordingState_ == 1) {
        ATV4LogMessage(ATV4LogLevelDebug, false, method, "flushing packet queue count %u", 0U);
    } else if (isRecording_) {
        // Asks for another round only while recording is on and the state is not yet 1. As soon as
        // either changes, the next flush schedules nothing and the repetition ends.
        internalNotifyFlushPacketBuffer();
    }
    // Tells rewriteControllerCommand that having no frame is the intended outcome, so it hands
    // back an empty list instead of logging missing host commands.
    if (outAbandoned) *outAbandoned = true;
    return std::nullopt;
}

// Queues the same command name that rewriteControllerCommand answers with a flush, so a flush that
// came too early is tried again through the ordinary command queue instead of by a direct call.
void ATV4Plugin::internalNotifyFlushPacketBuffer() {
    const Dictionary command = Dictionary::make({{"device", Value(device_)}, {"name", ".SEND VOICE INPUT INTERNAL"}, {"command", Value(Bytes())}});
    // The block captures only the dictionary, not this plugin, and looks the controller up when it
    // runs. If no controller is found for the device by then, the retry is dropped.
    DispatchQueue::main().asyncAfter(0.075, [command] {
        if (auto controller = TovrinApplication::shared().controllerForDevice(command.objectForKey("device"), false)) {
            controller->queueOutputDict(command.mutableCopy());
        }
    });
}

// --- Buttons, touches, game controllers ----------------------------------------------------------

std::uint64_t ATV4Plugin::commandButtonPressNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The seconds are widened before the multiplication so that the product is computed in 64
    // bits. The monotonic clock does not jump when the wall clock is set, which keeps the down and
    // up times of a press in order.
    return std::uint64_t(now.tv_sec) * 1000000000ULL + std::uint64_t(now.tv_nsec);
}

// Pairs a usage with its HID usage page: 0x86 belongs to the generic desktop page, 0x28 to the
// keyboard page and the remaining buttons used here to the consumer page. appendLongPress spells
// out the same pairs for its own buttons, so the two must agree.
std::uint16_t ATV4Plugin::pageForButton(std::uint16_t button) {
    if (button == 0x86) return 1;
    if (button == 0x28) return 7;
    return 12;
}

// Builds one key-down or key-up record by overwriting the variable parts of the template: bytes 0
// to 7 take the time, 44 and 45 the page, 46 and 47 the usage and 48 the key flag. The other bytes
// are sent as the template has them.
Bytes ATV4Plugin::commandSendHIDEventDataForButton(std::uint16_t button, std::uint64_t time, bool keyDown) {
    // The fallback has the template's 52 bytes, so the fixed offsets below stay inside the buffer
    // even if the text could not be decoded.
    Bytes record = dataWithHexBytesString(kCommandsHIDEventTemplate).value_or(Bytes(52));
    commandsPutLittleEndian(record, 0, time, 8);
    commandsPutLittleEndian(record, 44, pageForButton(button), 2);
    commandsPutLittleEndian(record, 46, button, 2);
    record[48] = keyDown ? 1 : 0;
    return record;
}

// Gives two records for an ordinary button, one for a long-press code and none for a code that is
// not handled. Callers must accept an empty list, which is logged here but is not an error.
std::vector<Bytes> ATV4Plugin::commandSendHIDEventDatasForButton(std::int32_t button) {
    static constexpr const char* method = "commandSendHIDEventDatasForButton";
    ATV4LogMessage(ATV4LogLevelDebug, true, method, "0x%02x", unsigned(button));
    std::vector<Bytes> records;
    const auto code = static_cast<std::int16_t>(button);
    // The clock is read once so that both records of a press are measured from the same instant.
    const std::uint64_t now = commandButtonPressNow();
    switch (code) {
    case 0x28:
    case 0x42:
    case 0x43:
    case 0x44:
    case 0x45:
    case 0x60:
    case 0x80:
    case 0x86:
    case 0xCD:
        // Both records are made at the same moment, so the key-down is dated back to give the
        // press a length. With now at 5000000000, down is stamped 4900000000 and up 5000000000, a
        // press of 100 ms.
        records.push_back(commandSendHIDEventDataForButton(std::uint16_t(code), now - kCommandsPressNanoseconds, true));
        records.push_back(commandSendHIDEventDataForButton(std::uint16_t(code), now, false));
        break;
    // The codes 666, 667 and 2001 are not usages themselves but select a long press of 0x60, 0x86
    // and 0x80. Each gives a key-down only, stamped 250 ms ahead, with no key-up record.
    case 666: records.push_back(commandSendHIDEventDataForButton(0x60, now + kCommandsLongPressNanoseconds, true)); break;
    case 667: records.push_back(commandSendHIDEventDataForButton(0x86, now + kCommandsLongPressNanoseconds, true)); break;
    case 2001: records.push_back(commandSendHIDEventDataForButton(0x80, now + kCommandsLongPressNanoseconds, true)); break;
    case 0: ATV4LogMessage(ATV4LogLevelWarning, true, method, "unknown button: 0x%x", unsigned(button)); break;
    case 4:
    case 0xE9:
    case 0xEA: ATV4LogMessage(ATV4LogLevelWarning, true, method, "unhandled button: 0x%x", unsigned(button)); break;
    default: break;
    }
    if (records.empty()) ATV4LogMessage(ATV4LogLevelWarning, true, method, "missing output event datas");
    return records;
}

// Wraps a finished record without looking inside it. The string is built from the range because
// records contain zero bytes.
std::optional<Bytes> ATV4Plugin::commandSendHIDEventData(const Bytes& record, Error* outError) {
    atv4::MediaRemoteMessage message;
    message.mutable_send_hid_event_message()->set_hid_event_data(std::string(record.begin(), record.end()));
    return frameForMessage(message, atv4::MediaRemoteMessage::SendHIDEvent, outError, false);
}

// Unlike the HID records, this message carries page and usage as separate fields and has no time
// of its own. A long press uses it for the down and up that enclose its held touches.
std::optional<Bytes> ATV4Plugin::commandSendButtonEvent(std::uint32_t usagePage, std::uint32_t usage, bool buttonDown, Error* outError) {
    ATV4LogMessage(ATV4LogLevelDebug, false, "commandSendButtonEventUsagePage", "usagePage: 0x%x (%u), usage: 0x%x (%u), buttonDown: %s", usagePage,
                   usagePage, usage, usage, buttonDown ? "yes" : "no");
    atv4::MediaRemoteMessage message;
    atv4::SendButtonEventMessage* event = message.mutable_send_button_event_message();
    event->set_usage_page(usagePage);
    event->set_usage(usage);
    event->set_button_down(buttonDown);
    return frameForMessage(message, atv4::MediaRemoteMessage::SendButtonEvent, outError, false);
}

// Picks the identifier that a touch is sent under: mode 0 uses the HID device, mode 1 the game
// controller. A missing identifier is logged and returned as 0, and the callers here still build
// their message with it.
std::uint64_t ATV4Plugin::virtualDeviceIdFromInputMode(std::uint8_t mode) const {
    static constexpr const char* method = "virtualDeviceIdFromInputMode";
    if (mode == 0) {
        if (!hidDeviceIdentifier_) return ATV4LogMessage(ATV4LogLevelWarning, false, method, "missing HID device identifier"), 0;
        return *hidDeviceIdentifier_;
    }
    if (mode == 1) {
        if (!gameControllerId_) return ATV4LogMessage(ATV4LogLevelWarning, false, method, "missing game controller id"), 0;
        return *gameControllerId_;
    }
    return 0;
}

// With a game controller active, a touch that begins is sent as a move, phase 2 instead of 1. The
// test looks at the plugin's current inputMode_ and not at the mode a caller passes along, so it
// also applies to mode 0 touches sent during that time.
std::int32_t ATV4Plugin::virtualTouchEventPhaseFromPhase(std::int32_t phase) const { return inputMode_ == 1 && phase == 1 ? 2 : phase; }

std::optional<Bytes> ATV4Plugin::commandSendVirtualTouchEvent(const ATV4Touch& touch, std::uint8_t inputMode, Error* outError) {
    const std::int32_t phase = virtualTouchEventPhaseFromPhase(touch.phase);
    ATV4LogMessage(ATV4LogLevelDebug, false, "commandSendVirtualTouchEventWithTouch", "input mode: %@, x: %0.6f, y: %0.6f, phase: %@",
                   ATV4ValueNames::stringFromInputMode(inputMode), touch.x, touch.y, ATV4ValueNames::stringFromVirtualEventPhase(phase));
    using Event = atv4::SendVirtualTouchEventMessage::VirtualTouchEvent;
    // Checked after the translation, because that is the value that gets cast and sent.
    if (!Event::Phase_IsValid(phase)) {
        Error::set(outError, errorDomain, errorControl, "invalid touch phase");
        return std::nullopt;
    }
    atv4::MediaRemoteMessage message;
    atv4::SendVirtualTouchEventMessage* touchMessage = message.mutable_send_virtual_touch_event_message();
    touchMessage->set_virtual_device_id(virtualDeviceIdFromInputMode(inputMode));
    Event* event = touchMessage->mutable_event();
    event->set_x(touch.x);
    event->set_y(touch.y);
    event->set_phase(static_cast<Event::Phase>(phase));
    event->set_number_4(1);
    return frameForMessage(message, atv4::MediaRemoteMessage::SendVirtualTouchEvent, outError, false);
}

// Packs five 16-bit little-endian values into ten bytes: x, y and then the three event numbers. An
// x of 165.7 is cut to 165 and stored as a5 00. Fractions are lost, so this form does not suit the
// -1 to 1 coordinates of input mode 1.
std::optional<Bytes> ATV4Plugin::commandSendPackedVirtualTouchEvent(const ATV4TouchEvent& touch, Error* outError) {
    Bytes packed(10);
    commandsPutLittleEndian(packed, 0, commandsPackedCoordinate(touch.point.x), 2);
    commandsPutLittleEndian(packed, 2, commandsPackedCoordinate(touch.point.y), 2);
    commandsPutLittleEndian(packed, 4, touch.first, 2);
    commandsPutLittleEndian(packed, 6, touch.second, 2);
    commandsPutLittleEndian(packed, 8, touch.third, 2);
    atv4::MediaRemoteMessage message;
    message.mutable_send_packed_virtual_touch_event_message()->set_data(std::string(packed.begin(), packed.end()));
    return frameForMessage(message, atv4::MediaRemoteMessage::SendPackedVirtualTouchEvent, outError, false);
}

// Reduces a phase to finger down or not: 1 and 2 are down and 4 is lifted. Other values are logged
// and reported as lifted.
bool ATV4Plugin::digitizerTouchDownFromPhase(std::int32_t phase) {
    if (phase == 1 || phase == 2) return true;
    if (phase != 4) ATV4LogMessage(ATV4LogLevelWarning, true, "digitizerTouchDownFromPhase", "unhandled phase %d", phase);
    return false;
}

// Turns seconds into the nanosecond ticks used for event times: 1.5 becomes 1500000000. The
// seconds must not be negative, since converting a negative double to an unsigned type is
// undefined.
std::uint64_t ATV4Plugin::machTimeForUIEventTimestamp(double seconds) { return static_cast<std::uint64_t>(seconds * 1e9); }

std::optional<Bytes> ATV4Plugin::commandSendGameControllerMessageWithTouch(const ATV4Touch& touch, Error* outError) {
    const std::int32_t phase = virtualTouchEventPhaseFromPhase(touch.phase);
    ATV4LogMessage(ATV4LogLevelDebug, false, "commandSendGameControllerMessageWithTouch", "input mode: %@, x: %0.6f, y: %0.6f, phase: %@",
                   ATV4ValueNames::stringFromInputMode(inputMode_), touch.x, touch.y, ATV4ValueNames::stringFromVirtualEventPhase(phase));
    atv4::MediaRemoteMessage message;
    atv4::GameControllerMessage* controller = message.mutable_game_controller_message();
    // The identifier for mode 1 is asked for whatever inputMode_ currently is, because this
    // message exists only for the game controller.
    controller->set_controller_id(virtualDeviceIdFromInputMode(1));
    atv4::GameControllerMessage::Digitizer* digitizer = controller->mutable_digitizer();
    digitizer->set_x(touch.x);
    digitizer->set_y(touch.y);
    digitizer->set_touch_down(digitizerTouchDownFromPhase(phase));
    // Taken from the same monotonic clock as the button records, so digitizer and button times can
    // be compared.
    digitizer->set_timestamp(machTimeForUIEventTimestamp(double(commandButtonPressNow()) / 1e9));
    return frameForMessage(message, atv4::MediaRemoteMessage::GameController, outError, false);
}

// Only builds the request. It does not set gameControllerId_, so mode 1 touches keep going out
// with identifier 0 until that field has been filled.
std::optional<Bytes> ATV4Plugin::registerGameController(Error* outError) {
    atv4::MediaRemoteMessage message;
    atv4::GameControllerProperties* properties = message.mutable_register_game_controller_message()->mutable_properties();
    properties->set_button_a_up_delay(-1);
    properties->set_profile(static_cast<atv4::GameControllerProperties::Profile>(1));
    properties->set_supports_extended_motion(true);
    return frameForMessage(message, atv4::MediaRemoteMessage::RegisterGameController, outError, false);
}

// True with outFrame left untouched means there was no controller to unregister, so the caller
// must look at the frame as well as at the result. False means that outFrame was null or that the
// frame could not be built.
bool ATV4Plugin::unregisterGameController(std::optional<Bytes>* outFrame, Error* outError) {
    if (!outFrame) return false;
    if (!gameControllerId_) {
        ATV4LogMessage(ATV4LogLevelWarning, false, "unregisterGameControllerOutputData", "missing game controller id");
        return true;
    }
    atv4::MediaRemoteMessage message;
    message.mutable_unregister_game_controller_message()->set_controller_id(*gameControllerId_);
    // The identifier is forgotten before the frame is built, so the controller counts as gone even
    // if building fails, and a second call takes the early return above.
    gameControllerId_.reset();
    *outFrame = frameForMessage(message, atv4::MediaRemoteMessage::UnregisterGameController, outError, false);
    return outFrame->has_value();
}

// --- Command translation -----------------------------------------------------------------------------

std::int32_t ATV4Plugin::commandFromCommandName(std::string_view name) {
    // Matching is exact, including case and the leading dot. Several names share a number, such as
    // "SKIP" and ".SKIP SET" with 18, so whoever needs the difference must still look at the name.
    // Since 0 is the answer for an unknown name, no entry may use it.
    static constexpr std::pair<std::string_view, std::int32_t> kTable[] = {
        {".PLAY SET", 45},       {".RATE SET", 20},          {".REPEAT SET", 46},        {".SHUFFLE SET", 47},     {"ALBUM NEXT", 27},
        {"ALBUM PREVIOUS", 28},  {"CHAPTER NEXT", 25},       {"CHAPTER PREVIOUS", 26},   {"CONTEXT NEXT", 34},     {"CONTEXT PREVIOUS", 35},
        {"FORWARD", 9},          {"PAUSE", 2},               {"PLAY", 1},                {"PLAY PAUSE TOGGLE", 3}, {"PLAYLIST NEXT", 29},
        {"PLAYLIST PREVIOUS", 30}, {"REPEAT TOGGLE", 8},     {"REPLAY", 19},             {".REPLAY SET", 19},      {"REVERSE", 11},
        {"SHUFFLE TOGGLE", 7},   {"SKIP", 18},               {".SKIP SET", 18},          {"STOP", 4},              {"TRACK NEXT", 5},
        {"TRACK PREVIOUS", 6}};
    for (const auto& [entry, value] : kTable) {
        if (entry == name) return value;
    }
    return 0;
}

// Returns true only with a finished frame. False covers an unknown name, a refused parameter, a
// command that is unavailable and a failed frame; the caller tells them apart by outAbandoned,
// which is set only for the unavailable command, and by the error code.
bool ATV4Plugin::commandSendCommandName(const std::string& name, const std::optional<std::string>& param, bool* outAbandoned,
                                        std::optional<Bytes>* outFrame, Error* outError) {
    static constexpr const char* method = "commandSendCommandName";
    const std::int32_t command = commandFromCommandName(name);
    if (command == 0) return ATV4LogMessage(ATV4LogLevelWarning, false, method, "unknown command %@", name), false;
    // Asked before any parameter is read, so an unavailable command ends as abandoned even when
    // its parameter is bad as well.
    if (!canSendATV4Command(command)) {
        ATV4LogMessage(ATV4LogLevelInfo, false, method, "unavailable: %u (%@)", unsigned(command), ATV4ValueNames::stringFromCommand(command));
        if (outAbandoned) *outAbandoned = true;
        return false;
    }
    atv4::MediaRemoteMessage message;
    atv4::SendCommandMessage* send = message.mutable_send_command_message();
    send->set_command(static_cast<atv4::Command>(command));
    const std::optional<double> number = commandsScanNumber(param);
    const std::string shown = param.value_or("(null)");
    switch (command) {
    case 1:
    case 2:
    case 3:
    case 4: handleSendCommandCheckElapsedTimer(); break;
    case 18:
    case 19: {
        float interval = 10.0F;
        // The length test comes first because size() - 4 would wrap around for a shorter name and
        // make compare throw.
        const bool set = name.size() > 4 && name.compare(name.size() - 4, 4, " SET") == 0;
        // Only the SET forms read the parameter. ".SKIP SET" with "30" sends 30, with "0" or "abc"
        // it logs and sends 10, and with no parameter it sends 10 silently. Plain "SKIP" sends 10
        // whatever parameter comes with it.
        if (set && param && !param->empty()) {
            if (!number || *number == 0) {
                ATV4LogMessage(ATV4LogLevelWarning, false, method, "bad param: %@", shown);
            } else {
                interval = static_cast<float>(*number);
            }
        }
        send->mutable_options()->set_skip_interval(interval);
        break;
    }
    case 20: {
        float rate = 1.0F;
        // A rate that is missing, unreadable or 0 is logged, yet the command still goes out with
        // the normal rate of 1. Negative rates are passed on.
        if (!number || *number == 0) {
            ATV4LogMessage(ATV4LogLevelWarning, false, method, "bad param: %@", shown);
        } else {
            rate = static_cast<float>(*number);
        }
        send->mutable_options()->set_playback_rate(rate);
        break;
    }
    case 45:
        // Zero is allowed here because it is the start of the item. A bad position has no sensible
        // default, so nothing is sent, and since no error is set the caller does not treat it as a
        // failure.
        if (!number || *number < 0) return ATV4LogMessage(ATV4LogLevelWarning, false, method, "bad param: %@", shown), false;
        send->mutable_options()->set_playback_position(*number);
        break;
    case 46: {
        const std::int32_t mode = ATV4ValueNames::repeatModeFromString(param);
        // Both tests are needed: 0 is refused even if the enum should contain it, and other
        // numbers must be members of the enum before the cast.
        if (mode == 0 || !atv4::RepeatMode_IsValid(mode)) return ATV4LogMessage(ATV4LogLevelWarning, false, method, "bad param: %@", shown), false;
        send->mutable_options()->set_repeat_mode(static_cast<atv4::RepeatMode>(mode));
        break;
    }
    case 47: {
        const std::int32_t mode = ATV4ValueNames::shuffleModeFromString(param);
        if (mode == 0 || !atv4::ShuffleMode_IsValid(mode)) return ATV4LogMessage(ATV4LogLevelWarning, false, method, "bad param: %@", shown), false;
        send->mutable_options()->set_shuffle_mode(static_cast<atv4::ShuffleMode>(mode));
        break;
    }
    // The remaining commands, such as the track, album and chapter steps, are complete with their
    // number and carry no options.
    default: break;
    }
    std::optional<Bytes> frame = frameForMessage(message, atv4::MediaRemoteMessage::SendCommand, outError, false);
    if (!frame) return false;
    if (outFrame) *outFrame = std::move(frame);
    return true;
}

// When one controller command has become several host commands, only the last keeps the original
// name; the earlier ones get " REWRITE" added. A press of "MENU" thus gives "MENU REWRITE" and
// "MENU", and a single entry stays as it is.
void ATV4Plugin::rewriteControllerCommandNamesForCommands(MutableArray& commands) {
    const std::size_t count = commands.count();
    for (std::size_t index = 0; index < count; ++index) {
        // The entry is not put back into the array, so the renaming relies on this being a handle
        // to the stored dictionary. The elements must be mutable dictionaries, as
        // commandsHostCommand makes them, because the optional is dereferenced unchecked.
        MutableDictionary entry = *commands.objectAtIndex(index).asMutableDictionary();
        const std::string name = entry.stringForKey("name").value_or("");
        if (index + 1 < count) {
            entry.setObject(name + " REWRITE", "name");
            ATV4LogMessage(ATV4LogLevelDebug, true, "rewriteControllerCommandNamesForCommands", "%@ -> %@", name, name + " REWRITE");
        } else {
            ATV4LogMessage(ATV4LogLevelDebug, true, "rewriteControllerCommandNamesForCommands", "%@ -X", name);
        }
    }
}

namespace {

// A host command: a deep copy of the controller command carrying one frame.
MutableDictionary commandsHostCommand(const Dictionary& command, const Bytes& frame, std::optional<double> delay) {
    // A deep copy gives each host command its own nested containers, so changing one, as the
    // renaming does, leaves the controller command and its siblings alone.
    MutableDictionary host = *Value(command).deepMutableCopy().asMutableDictionary();
    host.setObject(Value(frame), "command");
    host.setObject(true, "plugin");
    // Without a delay argument, a "delay" already present in the controller command survives from
    // the copy; it is not reset to zero.
    if (delay) host.setObject(*delay, "delay");
    return host;
}

}  // namespace

// Turns one button into its HID frames, collecting them apart so that a failure halfway adds
// nothing and a key-down cannot go out without its key-up. A button with no records adds nothing
// and still returns true.
bool ATV4Plugin::appendButtonPress(const Dictionary& command, std::int32_t button, MutableArray& hostCommands, Error* outError) {
    const std::vector<Bytes> records = commandSendHIDEventDatasForButton(button);
    const double ownDelay = command.objectForKey("delay").asDouble().value_or(0.0);
    MutableArray press = MutableArray::make();
    for (std::size_t index = 0; index < records.size(); ++index) {
        std::optional<Bytes> frame = commandSendHIDEventData(records[index], outError);
        if (!frame) return false;
        // The key-down carries a fixed 0.1 and the key-up the delay that the controller command
        // asked for, or 0, so the requested delay is attached to the end of the press.
        press.addObject(Value(commandsHostCommand(command, *frame, index == 0 ? 0.1 : ownDelay)));
    }
    hostCommands.addObjectsFromArray(press);
    return true;
}

// Imitates a finger resting on the touch surface while the button is held: touch, button down,
// more touch, lift, button up. In game-controller mode the touches are doubled, once for each
// virtual device. The whole series is built before any of it is handed over.
bool ATV4Plugin::appendLongPress(const Dictionary& command, const std::string& name, MutableArray& hostCommands, Error* outError) {
    std::uint32_t page = 0, usage = 0;
    if (name == "LONG PRESS CURSOR ENTER") page = 12, usage = 0x80;
    else if (name == "LONG PRESS HOME") page = 12, usage = 0x60;
    else if (name == "LONG PRESS MENU") page = 1, usage = 0x86;
    const bool game = inputMode_ == 1;
    MutableArray sequence = MutableArray::make();
    auto touches = [&](std::uint8_t mode, int stationary, std::int32_t first, bool endsWithEnded) {
        // The same point on two scales: the HID surface runs from 0 to 1000, the game controller
        // from -1 to 1.
        const double x = mode == 0 ? 165.0 : 0.165, y = mode == 0 ? 111.0 : 0.111;
        std::vector<ATV4Touch> steps;
        // A first phase of 0 means that the touch is already down from an earlier call, so only
        // held steps follow.
        if (first != 0) steps.push_back({x, y, first, kCommandsTouchStepDelay});
        for (int step = 0; step < stationary; ++step) steps.push_back({x, y, 3, kCommandsTouchStepDelay});
        if (endsWithEnded) steps.push_back({x, y, 4, 0.0});
        for (const ATV4Touch& touch : steps) {
            std::optional<Bytes> frame = commandSendVirtualTouchEvent(touch, mode, outError);
            if (!frame) return false;
            sequence.addObject(Value(commandsHostCommand(command, *frame, touch.delay)));
        }
        return true;
    };
    // These frames get no delay of their own, so they keep whatever delay the controller command
    // had.
    auto button = [&](bool down) {
        std::optional<Bytes> frame = commandSendButtonEvent(page, usage, down, outError);
        if (!frame) return false;
        sequence.addObject(Value(commandsHostCommand(command, *frame, std::nullopt)));
        return true;
    };
    // The order of these operands is the order of sending, and && stops at the first frame that
    // fails. Normally this makes 13 touches, button down, 32 touches and button up, 47 host
    // commands. With a game controller it is 9 and 9, down, 21 and 21, up, which makes 62.
    const bool built = touches(0, game ? 8 : 12, 1, false) && (!game || touches(1, 8, 1, false)) && button(true) &&
                       touches(0, game ? 20 : 31, 0, true) && (!game || touches(1, 20, 0, true)) && button(false);
    if (!built) return false;
    hostCommands.addObjectsFromArray(sequence);
    return true;
}

bool ATV4Plugin::appendGesture(const Dictionary& command, const std::string& name, MutableArray& hostCommands, Error* outError) {
    static constexpr const char* method = "rewriteControllerCommand";
    const std::optional<std::string> xText = commandsParam(command, "param");
    const std::optional<std::string> yText = commandsParam(command, "param2");
    const Value modeValue = command.objectForKey("param3");
    // Missing parameters are logged but do not stop the gesture; they count as 0 below.
    if (!xText || xText->empty()) ATV4LogMessage(ATV4LogLevelError, false, method, "missing gesture x parameter");
    if (!yText || yText->empty()) ATV4LogMessage(ATV4LogLevelError, false, method, "missing gesture y parameter");
    if (!modeValue) ATV4LogMessage(ATV4LogLevelError, false, method, "missing gesture input mode parameter");
    double x = commandsScanNumber(xText).value_or(0.0), y = commandsScanNumber(yText).value_or(0.0);
    // The mode may arrive as an integer or as numeric text; anything else means mode 0, the HID
    // surface.
    const auto mode = static_cast<std::uint8_t>(modeValue.asInteger().value_or(commandsScanNumber(modeValue.asString()).value_or(0)));
    std::int32_t phase = 0;
    if (name == ".GESTURE TOUCH DOWN SET") phase = 1;
    else if (name == ".GESTURE TOUCH MOVE SET") phase = 2;
    else if (name == ".GESTURE TOUCH UP SET") phase = 4;
    // Mode 1 uses the game controller's -1 to 1 range; other modes use the size announced in
    // commandRegisterHIDDevice.
    const double low = mode == 1 ? -1.0 : 0.0, high = mode == 1 ? 1.0 : 1000.0;
    const std::string modeName = ATV4ValueNames::stringFromInputMode(mode);
    // Corrects the value in place instead of refusing the gesture: in mode 0 an x of 1200 becomes
    // 1000, and in mode 1 a y of -1.7 becomes -1. The value is logged before it is changed.
    auto clamp = [&](double& value, const char* axis) {
        if (value < low) {
            ATV4LogMessage(ATV4LogLevelWarning, false, method, "gesture %s-coordinate %0.3f too small for input mode %@", axis, value, modeName);
            value = low;
        } else if (value > high) {
            ATV4LogMessage(ATV4LogLevelWarning, false, method, "gesture %s-coordinate %0.3f too large for input mode %@", axis, value, modeName);
            value = high;
        }
    };
    clamp(x, "x");
    clamp(y, "y");
    // The name had the gesture prefix but was none of the three known gestures. It is dropped
    // without counting as a failure, and rewriteControllerCommand then also logs that no host
    // command came out.
    if (phase == 0) {
        ATV4LogMessage(ATV4LogLevelWarning, false, method, "bad params for controller command %@", Value(command));
        return true;
    }
    if (mode > 1) return true;
    std::optional<Bytes> frame = commandSendVirtualTouchEvent({x, y, phase, 0.0}, mode, outError);
    if (!frame) return false;
    ATV4LogMessage(ATV4LogLevelDebug, false, method, "%@: x=%.2f, y=%.2f, phase=%@", name, x, y, ATV4ValueNames::stringFromVirtualEventPhase(phase));
    hostCommands.addObject(Value(commandsHostCommand(command, *frame, std::nullopt)));
    return true;
}

// Returns false only when a step left an error code. True can come with a filled list, with an
// empty list for an abandoned command, or with outHostCommands untouched when nothing was
// produced, so callers should initialise it first.
bool ATV4Plugin::rewriteControllerCommand(const Dictionary& command, Array* outHostCommands, Error* outError) {
    static constexpr const char* method = "rewriteControllerCommand";
    std::string name = command.stringForKey("name").value_or("");
    const bool isGesture = commandsHasPrefix(name, ".GESTURE TOUCH ");
    // Renamed before the dispatch so that it takes the playback path. Only the local name changes;
    // the host command is copied from the original dictionary and keeps "SET ELAPSED".
    if (name == "SET ELAPSED") {
        ATV4LogMessage(ATV4LogLevelDebug, false, method, "%@ -> %@", name, std::string(".PLAY SET"));
        name = ".PLAY SET";
    }
    if (!isGesture) ATV4LogMessage(ATV4LogLevelDebug, false, method, "%@", name);
    MutableArray hostCommands = MutableArray::make();
    bool abandoned = false;
    Error error;
    bool failed = false;
    // For the commands that yield at most one frame. A missing frame fails the command only if an
    // error code was set, so an abandoned voice flush passes through without one.
    auto single = [&](std::optional<Bytes> frame) {
        if (frame) hostCommands.addObject(Value(commandsHostCommand(command, *frame, std::nullopt)));
        else failed = error.code != 0;
    };

    // Matched so that it is not reported as unknown. It produces nothing and ends at the last
    // warning of this method.
    if (name == "TEST") {
    } else if (name == ".KEY STRING END" || commandsHasPrefix(name, "CURSOR ")) {
        static constexpr std::pair<std::string_view, std::int32_t> kButtons[] = {
            {"CURSOR UP", 0x42}, {"CURSOR DOWN", 0x43}, {"CURSOR LEFT", 0x44}, {"CURSOR RIGHT", 0x45}, {"CURSOR ENTER", 0x80}, {".KEY STRING END", 0x28}};
        // A cursor name that is not in the table leaves 0, for which no records are made.
        std::int32_t button = 0;
        for (const auto& [entry, code] : kButtons) {
            if (entry == name) button = code;
        }
        failed = !appendButtonPress(command, button, hostCommands, &error) && error.code != 0;
    } else if (name == "MENU HOME") {
        failed = !appendButtonPress(command, 0x60, hostCommands, &error) && error.code != 0;
    } else if (commandsHasPrefix(name, "LONG PRESS ")) {
        failed = !appendLongPress(command, name, hostCommands, &error) && error.code != 0;
    } else if (name == "MENU") {
        failed = !appendButtonPress(command, 0x86, hostCommands, &error) && error.code != 0;
    } else if (name == ".KEY STRING") {
        single(commandTextInputMessageWithText(commandsParam(command, "param"), &error));
    } else if (isGesture) {
        failed = !appendGesture(command, name, hostCommands, &error) && error.code != 0;
    } else if (isPlaybackCommandName(name)) {
        // Sent as a press of button 0xCD and not as playback command 3, so it does not pass the
        // canSendATV4Command check. The elapsed timer has to be handled here because
        // commandSendCommandName, which does it for play, pause and stop, is bypassed.
        if (name == "PLAY PAUSE TOGGLE") {
            handleSendCommandCheckElapsedTimer();
            failed = !appendButtonPress(command, 0xCD, hostCommands, &error) && error.code != 0;
        } else {
            std::optional<Bytes> frame;
            if (commandSendCommandName(name, commandsParam(command, "param"), &abandoned, &frame, &error)) single(std::move(frame));
            else failed = error.code != 0;
        }
    } else if (name == ".SEND VOICE START INTERNAL" || name == ".SEND VOICE STOP INTERNAL") {
        const bool down = name == ".SEND VOICE START INTERNAL";
        ATV4LogMessage(ATV4LogLevelDebug, true, "commandSendHIDEventDataForButton", "button: 0x%02x, down: %s", 4U, down ? "yes" : "no");
        // Start sends only the key-down and stop only the key-up, so the button stays held for the
        // whole recording. The record is built directly because commandSendHIDEventDatasForButton
        // produces nothing for button 4.
        single(commandSendHIDEventData(commandSendHIDEventDataForButton(4, commandButtonPressNow(), down), &error));
    } else if (name == ".SEND VOICE INPUT INTERNAL") {
        single(commandFlushQueuedVoiceInputMessages(&abandoned, &error));
    } else if (name == ".REGISTER GAME CONTROLLER INTERNAL" || name == ".UNREGISTER GAME CONTROLLER INTERNAL") {
        // These host commands are marked for the plugin but get no frame under "command" here,
        // unlike those made by commandsHostCommand.
        MutableDictionary host = *Value(command).deepMutableCopy().asMutableDictionary();
        host.setObject(true, "plugin");
        hostCommands.addObject(Value(host));
    } else {
        ATV4LogMessage(ATV4LogLevelWarning, false, method, "dropping unknown command: %@", name);
    }

    // Tested first, so that a failure is reported without handing out a list.
    if (failed) {
        if (outError) *outError = error;
        return false;
    }
    if (hostCommands.count() > 0) {
        rewriteControllerCommandNamesForCommands(hostCommands);
        if (outHostCommands) *outHostCommands = hostCommands;
        return true;
    }
    if (abandoned) {
        // The empty list tells the caller that the command was understood and that there is
        // nothing to send.
        if (outHostCommands) *outHostCommands = Array::make();
        return true;
    }
    ATV4LogMessage(ATV4LogLevelWarning, false, method, "missing out host commands for controller command: %@", Value(command));
    return true;
}
