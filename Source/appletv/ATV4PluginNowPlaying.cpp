// ATV4Plugin: what the Apple TV sends once the session runs. Each message is dispatched by its
// type; now-playing state, artwork and keyboard sessions become one feedback dictionary (a keyed
// archive) for the hub's feedback parser, and the elapsed-time timer keeps the position moving.
#include <cctype>
#include <cmath>

#include "appletv/ATV4Log.h"
#include "appletv/ATV4MessageDescriptions.h"
#include "appletv/ATV4Plugin.h"
#include "appletv/ATV4ValueNames.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "platform/Date.h"
#include "platform/KeyedArchiver.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace {

// Replaces a Value that tests false with an explicit null, so that the key can be set in the
// dictionary with a null under it.
Value nowPlayingValueOrNull(const Value& value) { return value ? value : Value::null(); }

template <typename T>
Value nowPlayingValue(const std::optional<T>& value) {
    return value ? Value(*value) : Value();
}

// A title that is only a link is no title.
bool nowPlayingIsLink(const std::string& text) {
    std::string lower;
    for (std::size_t index = 0; index < text.size() && index < 8; ++index) lower += char(std::tolower(static_cast<unsigned char>(text[index])));
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

// Changes and logs a stored item only when the new value differs, which keeps repeated state
// messages from filling the log. An empty optional clears the item and is logged as "(reset)";
// shown is then ignored, so callers can pass an empty string.
template <typename T>
void nowPlayingStore(std::optional<T>& stored, const std::optional<T>& value, const char* item, const std::string& shown) {
    if (stored == value) return;
    stored = value;
    ATV4LogMessage(ATV4LogLevelInfo, true, "logUpdatedMetadataStateItemNamed", "set: %s: %@", item, value ? shown : std::string("(reset)"));
}

}  // namespace

// --- Dispatch --------------------------------------------------------------------------------------

bool ATV4Plugin::parseMediaRemoteMessage(const atv4::MediaRemoteMessage& message, Value* outData, Error* outError) {
    static constexpr const char* method = "parseMediaRemoteMessage";
    const auto errorCode = static_cast<std::uint32_t>(message.error_code());
    if (errorCode != 0) {
        ATV4LogMessage(ATV4LogLevelError, false, method, "unexpected error: %u (%@)", errorCode,
                       ATV4ValueNames::stringFromMediaRemoteMessageErrorCode(errorCode));
        Error::set(outError, errorDomain, errorControl, "unexpected error");
        return false;
    }
    // The two dictionaries go to different places: status is archived into outData for the hub,
    // while registration is a command queued back to the device. No message type fills both, which
    // is why the code after the switch can treat them as alternatives.
    MutableDictionary status = MutableDictionary::make();
    MutableDictionary registration = MutableDictionary::make();
    const std::string typeName = ATV4ValueNames::stringFromMediaRemoteMessageType(message.type());
    ATV4LogMessage(ATV4LogLevelInfo, false, method, "%@", typeName);
    // The described types other than a command result (which comes for every command and is
    // described among the debug lines below) are rare: their description is an info line.
    if (message.type() != atv4::MediaRemoteMessage::SendCommandResult) {
        if (const std::optional<std::string> description = ATV4MessageDescriptions::descriptionForReceivedMessage(message)) {
            ATV4LogMessage(ATV4LogLevelInfo, false, method, "%@", *description);
        }
    }
    auto missing = [&] { ATV4LogMessage(ATV4LogLevelWarning, false, method, "missing sub-message"); };
    switch (message.type()) {
    case atv4::MediaRemoteMessage::SendCommandResult: {
        if (!message.has_send_command_result_message()) return missing(), true;
        const auto& result = message.send_command_result_message();
        // A dropped debug line is not built.
        if (ATV4LogWritten(ATV4LogLevelDebug)) {
            ATV4LogMessage(ATV4LogLevelDebug, false, "parseSendCommandResultMessage", "%@",
                           ATV4MessageDescriptions::descriptionForReceivedMessage(message).value_or(""));
        }
        // A refused command is only logged. The method still returns true and puts nothing in
        // status.
        if (result.has_error_code() && result.error_code() != 0) {
            ATV4LogMessage(ATV4LogLevelWarning, false, "parseSendCommandResultMessage", "unexpected error: %u (0x%x)", unsigned(result.error_code()),
                           unsigned(result.error_code()));
        }
        break;
    }
    case atv4::MediaRemoteMessage::SetState:
        // Unlike the other cases this one goes on without its sub-message. Protobuf then hands out
        // a default instance with no field present, which parseSetStateMessage takes as the
        // stopped state.
        if (!message.has_set_state_message()) ATV4LogMessage(ATV4LogLevelInfo, false, method, "missing sub-message");
        parseSetStateMessage(message.set_state_message(), status);
        break;
    case atv4::MediaRemoteMessage::SetArtwork: {
        if (!message.has_set_artwork_message()) return missing(), true;
        const std::string& bytes = message.set_artwork_message().artwork_data();
        // Empty artwork data clears the stored picture instead of storing zero bytes, so artwork_
        // either is unset or holds data. The status entry below is written even if the picture has
        // not changed, with null for a cleared one.
        nowPlayingStore(artwork_, bytes.empty() ? std::optional<Bytes>() : std::optional<Bytes>(Bytes(bytes.begin(), bytes.end())), "artwork",
                        stringWithFormat("%zu bytes", bytes.size()));
        status.setObject(artwork_ ? Value(*artwork_) : Value::null(), "artwork");
        break;
    }
    case atv4::MediaRemoteMessage::RegisterHIDDeviceResult: {
        if (!message.has_register_hid_device_result_message()) return missing(), true;
        const auto& result = message.register_hid_device_result_message();
        if (result.error_code() != 0) {
            ATV4LogMessage(ATV4LogLevelError, false, method, "register HID device, error: %u (%@)", unsigned(result.error_code()),
                           ATV4ValueNames::stringFromMediaRemoteMessageErrorCode(result.error_code()));
            Error::set(outError, errorDomain, errorControl, "register HID device refused");
            return false;
        }
        setHidDeviceIdentifier(result.device_identifier());
        break;
    }
    case atv4::MediaRemoteMessage::RegisterGameControllerResponse:
        if (!message.has_register_game_controller_response_message()) return missing(), true;
        if (message.register_game_controller_response_message().has_controller_id()) {
            gameControllerId_ = message.register_game_controller_response_message().controller_id();
            ATV4LogMessage(ATV4LogLevelInfo, false, "setGameControllerId", "%llu", static_cast<unsigned long long>(*gameControllerId_));
        } else {
            // An answer without an id is logged but is no failure, and an id stored earlier stays
            // in place.
            ATV4LogMessage(ATV4LogLevelError, false, method, "missing game controller id");
        }
        break;
    case atv4::MediaRemoteMessage::RegisterForGameControllerEvents: {
        if (!message.has_register_for_game_controller_events_message()) return missing(), true;
        const std::int32_t flags = message.register_for_game_controller_events_message().input_mode_flags();
        ATV4LogMessage(ATV4LogLevelInfo, false, method, "input_mode_flags = %d (0x%x) \"%@\"", flags, unsigned(flags),
                       ATV4ValueNames::stringFromInputModeFlags(flags));
        Error error;
        if (!parseRegisterForGameControllerEvents(flags, &registration, &error)) {
            // The error from the mode switch is passed on when it carries a code; otherwise a
            // general one takes its place, so that a false result comes with an error set.
            if (outError) *outError = error.code != 0 ? error : Error(errorDomain, errorControl, "input mode switch failed");
            return false;
        }
        break;
    }
    case atv4::MediaRemoteMessage::Keyboard:
        if (!message.has_keyboard_message()) return missing(), true;
        parseKeyboardMessage(message.keyboard_message(), status);
        break;
    // Both a refusal and a missing device id are only logged here; neither makes the parse fail
    // nor changes any stored state.
    case atv4::MediaRemoteMessage::RegisterVoiceInputDeviceResponse: {
        if (!message.has_register_voice_input_device_response_message()) return missing(), true;
        const auto& response = message.register_voice_input_device_response_message();
        if (response.has_error_code() && response.error_code() != 0) {
            ATV4LogMessage(ATV4LogLevelError, false, method, "register voice input device, error: %u (%@)", unsigned(response.error_code()),
                           ATV4ValueNames::stringFromMediaRemoteMessageErrorCode(response.error_code()));
        } else if (!response.has_device_id()) {
            ATV4LogMessage(ATV4LogLevelWarning, false, method, "missing device id");
        }
        break;
    }
    case atv4::MediaRemoteMessage::SetVoiceInputRecordingState:
        if (!message.has_set_recording_state_message()) return missing(), true;
        recordingState_ = message.set_recording_state_message().state();
        ATV4LogMessage(ATV4LogLevelInfo, false, "setRecordingState", "%d", recordingState_);
        break;
    case atv4::MediaRemoteMessage::GameControllerProperties:
        if (!message.has_game_controller_properties_message()) return missing(), true;
        // Replaces the id stored by an earlier registration, including one that
        // parseRegisterForGameControllerEvents chose itself.
        if (message.game_controller_properties_message().has_controller_id()) {
            gameControllerId_ = message.game_controller_properties_message().controller_id();
        }
        break;
    case atv4::MediaRemoteMessage::Notification:
    case atv4::MediaRemoteMessage::VolumeControlAvailabilityNotification:
    case atv4::MediaRemoteMessage::Transaction:
    case atv4::MediaRemoteMessage::SetHiliteMode:
    case atv4::MediaRemoteMessage::UpdateContentItem:
    case atv4::MediaRemoteMessage::UpdateContentItemArtwork:
    case atv4::MediaRemoteMessage::UpdatePlayer: break;  // only named in the log
    default: ATV4LogMessage(ATV4LogLevelInfo, false, method, "command not handled: %@", typeName); break;
    }

    // outData is written only with a non-empty archive. When there is nothing to report or
    // archiving fails it keeps what the caller put there, so the caller should start with an empty
    // Value.
    if (outData && status.count() > 0) {
        std::optional<Bytes> archive = KeyedArchiver::archivedDataWithRootObject(Value(status));
        if (archive && !archive->empty()) {
            *outData = Value(std::move(*archive));
        } else {
            ATV4LogMessage(ATV4LogLevelWarning, false, method, "failed to archive command parser status %@", Value(status));
        }
    } else if (registration.count() > 0) {
        // Queued from the loop, not from inside the controller's own handling of this message.
        std::weak_ptr<ATV4Plugin> weak = weak_from_this();
        // Without a run loop on the current thread the registration command is dropped, though the
        // parse still succeeds.
        if (RunLoop* loop = RunLoop::current()) {
            loop->perform([weak, registration] {
                // The weak pointer keeps the queued block from extending the plugin's life. If the
                // plugin is gone when the block runs, the command is dropped, and the controller
                // is looked up only then, not when the block was queued.
                std::shared_ptr<ATV4Plugin> self = weak.lock();
                if (!self) return;
                if (auto controller = TovrinApplication::shared().controllerForDevice(Value(self->device_), false)) {
                    controller->queueOutputDict(registration);
                }
            });
        }
    }
    return true;
}

// Switches between gesture (inputMode_ 0) and game (1). Any non-zero flag asks for game. A request
// for the current mode succeeds without a command; a real change puts the frame to send in
// outCommand, which parseMediaRemoteMessage then queues to the device's controller.
bool ATV4Plugin::parseRegisterForGameControllerEvents(std::int32_t inputModeFlags, MutableDictionary* outCommand, Error* outError) {
    static constexpr const char* method = "parseRegisterForGameControllerEventsMessage";
    const bool wantsGame = inputModeFlags != 0;
    const bool newerBuild = isAtLeastSystemBuildVersion("16L226");
    // The three entries make up the command that queueOutputDict receives. Nothing is stored
    // unless this runs, and an empty dictionary is what tells the dispatcher that there is nothing
    // to queue.
    auto command = [&](const char* name, const Bytes& frame) {
        if (!outCommand) return;
        outCommand->setObject(Value(device_), "device");
        outCommand->setObject(name, "name");
        outCommand->setObject(Value(frame), "command");
    };
    if (inputMode_ == 0) {
        if (!wantsGame) return ATV4LogMessage(ATV4LogLevelInfo, false, method, "input mode already set to gesture"), true;
        ATV4LogMessage(ATV4LogLevelInfo, false, method, "switching input mode to game");
        inputMode_ = 1;
        std::optional<Bytes> frame = registerGameController(outError);
        if (!frame) return false;
        command(".REGISTER GAME CONTROLLER INTERNAL", *frame);
        if (newerBuild) {
            // On builds from "16L226" on, the id is chosen here instead of being awaited from the
            // device. The first registration uses 16384; leaving game mode adds one, so the next
            // registration uses 16385.
            if (gameControllerLastId_ == 0) gameControllerLastId_ = 16384;
            gameControllerId_ = gameControllerLastId_;
        }
        return true;
    }
    if (inputMode_ == 1) {
        if (wantsGame) return ATV4LogMessage(ATV4LogLevelInfo, false, method, "input mode already set to game"), true;
        ATV4LogMessage(ATV4LogLevelInfo, false, method, "switching input mode to gesture");
        inputMode_ = 0;
        std::optional<Bytes> frame;
        const bool result = unregisterGameController(&frame, outError);
        // A successful result without a frame queues nothing, and the switch to gesture still
        // counts as done.
        if (result && frame) command(".UNREGISTER GAME CONTROLLER INTERNAL", *frame);
        if (newerBuild) gameControllerLastId_ += 1;
        return result;
    }
    ATV4LogMessage(ATV4LogLevelError, false, method, "unhandled input mode: %u", unsigned(inputMode_));
    Error::set(outError, errorDomain, errorControl, "unhandled input mode");
    return false;
}

// Translates the device's keyboard state into the hub's own: 1 and 5 become 3, 2 becomes 1 with
// the text and field traits, and 4 becomes 2 with the text alone. Other states leave the
// dictionary empty, and then no "keyboardTraits" entry is reported.
void ATV4Plugin::parseKeyboardMessage(const atv4::KeyboardMessage& message, MutableDictionary& status) {
    static constexpr const char* method = "parseKeyboardMessage";
    const std::int32_t state = message.state();
    ATV4LogMessage(ATV4LogLevelDebug, false, method, "state: %d (%@)", state, ATV4ValueNames::stringFromKeyboardState(state));
    // Both stay unset unless the message carries the trait, and unset ones are left out of the
    // report for state 2. A return key type of 0 counts as not given.
    std::optional<std::int32_t> type, returnKey;
    bool secure = false;
    if (message.has_attributes() && ATV4LogWritten(ATV4LogLevelDebug)) {
        ATV4LogMessage(ATV4LogLevelDebug, false, method, "%@", ATV4MessageDescriptions::descriptionForKeyboardAttributes(message.attributes()));
    }
    if (message.has_attributes() && message.attributes().has_traits()) {
        const auto& traits = message.attributes().traits();
        if (traits.has_keyboard_type()) type = ATV4ValueNames::numberFromKeyboardType(traits.keyboard_type());
        if (traits.return_key_type() != 0) returnKey = ATV4ValueNames::numberFromKeyboardReturnKeyType(traits.return_key_type());
        secure = traits.has_secure_text_entry() && traits.secure_text_entry();
    }
    // The field's text is what the user typed: it goes to the hub, never to the log.
    Value text = Value::null();
    if (!message.encrypted_text_cyphertext().empty()) {
        const std::string& bytes = message.encrypted_text_cyphertext();
        // The bytes are used as text directly; no cipher is applied here. If the field is empty or
        // does not give a string, text stays null, and states 2 and 4 report that null instead of
        // leaving the key out.
        if (Value decoded = Value(bytes); decoded.asString()) text = decoded;
    }
    MutableDictionary traits = MutableDictionary::make();
    switch (state) {
    case 1:
    case 5: traits.setObject(3, "state"); break;
    case 2:
        traits.setObject(1, "state");
        traits.setObject(text, "text");
        if (type) traits.setObject(*type, "type");
        if (returnKey) traits.setObject(*returnKey, "return");
        if (secure) traits.setObject(true, "secure");
        break;
    case 4:
        traits.setObject(2, "state");
        traits.setObject(text, "text");
        break;
    case 3:
    case 6: ATV4LogMessage(ATV4LogLevelWarning, false, method, "unhandled keyboard state: %d", state); break;
    default: break;
    }
    // Written only when a state was translated, so an unhandled one adds nothing and the
    // dispatcher has no status to archive.
    if (traits.count() > 0) status.setObject(Value(traits), "keyboardTraits");
}

// --- Now-playing state -----------------------------------------------------------------------------

void ATV4Plugin::parseSetStateMessage(const atv4::SetStateMessage& message, MutableDictionary& status) {
    static constexpr const char* method = "parseSetStateMessage";
    // Any single part keeps the message from counting as empty, even one that is only logged, such
    // as the player path. A new part of the message has to be added to this list, or a message
    // carrying only that part would be taken as a stop.
    const bool empty = !message.has_now_playing_info() && !message.has_supported_commands() && !message.has_playback_queue() &&
                       !message.has_display_id() && !message.has_display_name() && !message.has_playback_state() &&
                       !message.has_playback_queue_context() && !message.has_playback_queue_capabilities() && !message.has_player_path() &&
                       !message.has_playback_queue_request();
    if (empty) {
        ATV4LogMessage(ATV4LogLevelDebug, false, method, "empty message, assuming stopped state");
        handleStoppedState(status);
        return;
    }
    if (ATV4LogWritten(ATV4LogLevelDebug)) logSetStateMessage(message);
    if (message.has_now_playing_info()) {
        const auto& info = message.now_playing_info();
        // An absent or empty text gives nullopt, and the stored value is then left alone. An empty
        // album in a later message therefore does not clear the earlier one.
        auto text = [](bool has, const std::string& value) { return has && !value.empty() ? std::optional<std::string>(value) : std::nullopt; };
        if (auto album = text(info.has_album(), info.album())) nowPlayingStore(album_, album, "album", "\"" + *album + "\"");
        if (auto artist = text(info.has_artist(), info.artist())) nowPlayingStore(artist_, artist, "artist", "\"" + *artist + "\"");
        if (auto title = text(info.has_title(), info.title())) {
            // A link is different from an empty title: it clears the stored title, so the previous
            // track's name is not shown beside the new track.
            const std::optional<std::string> kept = nowPlayingIsLink(*title) ? std::nullopt : title;
            nowPlayingStore(title_, kept, "title", "\"" + title->substr(0, 64) + "\"");
        }
        if (info.has_shuffle_mode()) {
            if (auto mode = ATV4ValueNames::numberFromShuffleMode(info.shuffle_mode())) {
                nowPlayingStore(shuffleState_, std::optional<std::uint32_t>(*mode), "shuffle mode", std::to_string(*mode));
            }
        }
        if (info.has_repeat_mode()) {
            if (auto mode = ATV4ValueNames::numberFromRepeatMode(info.repeat_mode())) {
                nowPlayingStore(repeatState_, std::optional<std::uint32_t>(*mode), "repeat state", std::to_string(*mode));
            }
        }
        // A missing duration counts as 0 and so takes the invalid branch below. Any now-playing
        // info without a duration therefore also clears the elapsed time and the timestamp.
        const double duration = info.has_duration() ? info.duration() : 0.0;
        // Durations from 10 to 90000 seconds are accepted, both ends included. Outside that range
        // the position is dropped with the duration, since elapsedTime needs the base and the
        // timestamp; play at normal speed is then not reported by handleUpdateState either.
        if (duration < 10.0 || duration > 90000.0) {
            ATV4LogMessage(ATV4LogLevelInfo, false, "updateNowPlayingForDuration", "invalid duration %g", duration);
            nowPlayingStore(duration_, std::optional<double>(), "duration", "");
            nowPlayingStore(elapsedTimeBase_, std::optional<double>(), "elapsed time", "");
            nowPlayingStore(timestamp_, std::optional<double>(), "timestamp", "");
        } else {
            nowPlayingStore(duration_, std::optional<double>(duration), "duration", stringWithFormat("%.3f", duration));
            // The base and its timestamp belong together: elapsedTime adds the time since the
            // timestamp to the base. A field that is absent here keeps its earlier value.
            if (info.has_elapsed_time()) {
                nowPlayingStore(elapsedTimeBase_, std::optional<double>(info.elapsed_time()), "elapsed time", stringWithFormat("%.3f", info.elapsed_time()));
            }
            if (info.has_timestamp()) {
                nowPlayingStore(timestamp_, std::optional<double>(info.timestamp()), "timestamp", stringWithFormat("%.3f", info.timestamp()));
            }
        }
        if (info.has_playback_rate()) {
            nowPlayingStore(playbackRate_, std::optional<float>(info.playback_rate()), "playback rate", stringWithFormat("%.3f", double(info.playback_rate())));
        }
    }
    if (message.has_supported_commands()) {
        // Built afresh and stored whole, so a command absent from the new list disappears from
        // supportedCommands_. Keys are the command numbers as text, for example "47", and a
        // command without an enabled flag is listed as not available.
        MutableDictionary commands = MutableDictionary::make();
        for (const auto& info : message.supported_commands().supported_commands()) {
            const auto command = static_cast<std::uint32_t>(info.command());
            commands.setObject(Dictionary::make({{"available", info.has_enabled() && info.enabled()}}), std::to_string(command));
            // Entries 47 and 46 also carry the current shuffle and repeat mode. They are read
            // after the now-playing info, so when both give a mode the one from the command list
            // is kept.
            if (command == 47) {
                if (auto mode = ATV4ValueNames::numberFromShuffleMode(info.shuffle_mode())) {
                    nowPlayingStore(shuffleState_, std::optional<std::uint32_t>(*mode), "shuffle mode", std::to_string(*mode));
                }
            } else if (command == 46) {
                if (auto mode = ATV4ValueNames::numberFromRepeatMode(info.repeat_mode())) {
                    nowPlayingStore(repeatState_, std::optional<std::uint32_t>(*mode), "repeat state", std::to_string(*mode));
                }
            }
        }
        supportedCommands_ = commands;
    }
    if (message.has_playback_state()) {
        const auto state = static_cast<std::int32_t>(message.playback_state());
        ATV4LogMessage(ATV4LogLevelDebug, false, method, "playback_state = %u (0x%x) \"%@\"", unsigned(state), unsigned(state),
                       ATV4ValueNames::stringFromPlaybackState(state));
        // A playback state with no translation leaves mediaPlayState_ as it was, and the report
        // below is then made from the earlier state.
        if (auto number = ATV4ValueNames::numberFromPlaybackState(state)) {
            nowPlayingStore(mediaPlayState_, std::optional<std::uint32_t>(*number), "media play state", std::to_string(*number));
        }
    }
    // Called even if nothing in the message changed the stored state, so each non-empty message
    // produces a report of what is known.
    handleUpdateState(status);
}

// The debug lines of a state message: one description for each part it carries.
void ATV4Plugin::logSetStateMessage(const atv4::SetStateMessage& message) {
    static constexpr const char* method = "parseSetStateMessage";
    using Descriptions = ATV4MessageDescriptions;
    const auto line = [](const std::string& description) { ATV4LogMessage(ATV4LogLevelDebug, false, method, "%@", description); };
    if (message.has_now_playing_info()) line(Descriptions::descriptionForNowPlayingInfo(message.now_playing_info()));
    if (message.has_supported_commands()) line(Descriptions::descriptionForSupportedCommands(message.supported_commands()));
    if (message.has_display_id() || message.has_display_name()) line(Descriptions::descriptionForDisplay(message));
    if (message.has_playback_queue()) line(Descriptions::descriptionForPlaybackQueue(message.playback_queue()));
    if (message.has_playback_queue_context()) {
        line(Descriptions::descriptionForPlaybackQueueContext(message.playback_queue_context(), "playback_queue_context", 0));
    }
    if (message.has_playback_queue_capabilities()) line(Descriptions::descriptionForPlaybackQueueCapabilities(message.playback_queue_capabilities()));
    if (message.has_player_path()) line(Descriptions::descriptionForPlayerPath(message.player_path(), "player_path", 0));
    if (message.has_playback_queue_request()) line(Descriptions::descriptionForPlaybackQueueRequest(message.playback_queue_request()));
}

// Writes the stored items into status, leaving out those that are unset, and then works out the
// play state. A state is reported only if the stored rate agrees with it; otherwise the metadata
// goes out alone, with neither play state nor position, and the timer is left as it is.
void ATV4Plugin::handleUpdateState(MutableDictionary& status) {
    static constexpr const char* method = "handleUpdateStateAndCommandParserStatus";
    if (artwork_) status.setObject(Value(*artwork_), "jacketimage");
    if (shuffleState_) status.setObject(*shuffleState_, "shuffleMode");
    if (repeatState_) status.setObject(*repeatState_, "repeatMode");
    if (album_) status.setObject(*album_, "album");
    if (artist_) status.setObject(*artist_, "artist");
    if (title_) status.setObject(*title_, "trackName");
    if (duration_) status.setObject(*duration_, "totalTime");
    if (!mediaPlayState_) return;
    // Calculated once, before the state is chosen, because play at normal speed depends on it and
    // the same value is reported at the end.
    const std::optional<double> elapsed = elapsedTime();
    std::optional<std::uint32_t> reported;
    auto skip = [&](const char* why) {
        ATV4LogMessage(ATV4LogLevelInfo, false, method, "%s", why);
        ATV4LogMessage(ATV4LogLevelInfo, false, method, "skipping playback state update");
    };
    switch (*mediaPlayState_) {
    // Play is split by rate: exactly 1 gives 1 and needs a known position, above 1 gives 4, and
    // other non-zero rates give 5. So a rate of 2 is reported as 4, and both 0.5 and -2 as 5. A
    // rate of 0 contradicts play and is skipped.
    case 1:
        if (!playbackRate_) skip("play && !playbackRateNumber");
        else if (*playbackRate_ == 1.0F) elapsed ? void(reported = 1) : skip("play && !elapsedTime");
        else if (*playbackRate_ == 0.0F) skip("play && !playbackRate");
        else reported = *playbackRate_ > 1.0F ? 4 : 5;
        break;
    // Pause is believed only with a stored rate of exactly 0. While the rate still says that
    // something is moving, the update is skipped until a later message brings the two into line.
    case 2:
        if (!playbackRate_) skip("pause && !playbackRateNumber");
        else if (*playbackRate_ != 0.0F) skip("pause && playbackRate");
        else reported = 2;
        break;
    default:
        // Stopped, interrupted or unknown inside a message that says more: reported as the stop it is.
        handleStoppedState(status);
        return;
    }
    // Empty when one of the checks above skipped the state. Returning here also keeps the timer
    // from being started or stopped on contradictory data.
    if (!reported) return;
    handleNowPlayingState(*reported);
    status.setObject(*reported, "mediaPlayState");
    if (elapsed) status.setObject(*elapsed, "elapsedTime");
}

// Clears the stored item and writes the matching reset into status. It serves both an empty state
// message and a play state that is neither play nor pause.
void ATV4Plugin::handleStoppedState(MutableDictionary& status) {
    nowPlayingStore(artwork_, std::optional<Bytes>(), "artwork", "");
    // Shuffle and repeat go back to a definite 0 instead of being unset, so both modes are
    // reported as 0 after a stop.
    nowPlayingStore(shuffleState_, std::optional<std::uint32_t>(0), "shuffle mode", "0");
    nowPlayingStore(repeatState_, std::optional<std::uint32_t>(0), "repeat state", "0");
    album_.reset(), artist_.reset(), title_.reset(), duration_.reset(), elapsedTimeBase_.reset(), timestamp_.reset(), playbackRate_.reset();
    handleNowPlayingState(3);
    status.setObject(Value::null(), "jacketimage");
    status.setObject(nowPlayingValueOrNull(nowPlayingValue(repeatState_)), "repeatMode");
    status.setObject(nowPlayingValueOrNull(nowPlayingValue(shuffleState_)), "shuffleMode");
    // The keys are sent with explicit nulls. handleUpdateState leaves a key out when its item is
    // merely unset, so the null is what marks a value as gone.
    for (const char* key : {"album", "artist", "trackName", "totalTime", "elapsedTime"}) status.setObject(Value::null(), key);
    status.setObject(3, "mediaPlayState");
}

// Projects the position from the last report: base plus the time since the timestamp, scaled by
// the rate. With base 30, a timestamp 10 seconds ago and rate 2 the result is 50; with rate 0 it
// stays at 30. The result is not limited to the duration, which elapsedTimerDidFire checks itself.
std::optional<double> ATV4Plugin::elapsedTime() const {
    if (!timestamp_ || !elapsedTimeBase_ || !playbackRate_) return std::nullopt;
    const double now = Date::now().timeIntervalSinceReferenceDate();
    return *elapsedTimeBase_ + (now - *timestamp_) * double(*playbackRate_);
}

// Takes the reported state, not mediaPlayState_: 0, 2 and 3 stop the timer, and 1, 4 and 5 restart
// it so that it picks up the current rate. Other values leave it alone.
void ATV4Plugin::handleNowPlayingState(std::uint32_t state) {
    if (state == 0 || state == 2 || state == 3) stopElapsedTimer();
    else if (state == 1 || state == 4 || state == 5) startOrRestartElapsedTimer();
}

// At rates other than 0 and 1 the period is the time in which the position moves by one second:
// 0.5 seconds at rate 2, and 0.25 at rate -4. The absolute value keeps the period positive when
// playing backwards, and the first check prevents a division by zero.
double ATV4Plugin::elapsedTimerPeriod() const {
    if (!playbackRate_ || *playbackRate_ == 0.0F || *playbackRate_ == 1.0F) return 0.98;
    return 1.0 / std::fabs(double(*playbackRate_));
}

void ATV4Plugin::startOrRestartElapsedTimer() {
    // The old timer has to go first: its period was fixed when it was made, and replacing the
    // pointer without invalidating it could leave two timers reporting. It is stopped even if no
    // run loop is found below, in which case no timer runs afterwards.
    stopElapsedTimer();
    RunLoop* loop = RunLoop::current();
    if (!loop) return;
    const double period = elapsedTimerPeriod();
    ATV4LogMessage(ATV4LogLevelDebug, false, "startOrRestartElapsedTimer", "frequency: %0.3f", period);
    // The callback holds only a weak pointer, so a repeating timer does not keep the plugin alive;
    // once the plugin is gone, a firing does nothing.
    std::weak_ptr<ATV4Plugin> weak = weak_from_this();
    elapsedTimer_ = Timer::scheduledTimer(*loop, period, true, [weak](Timer&) {
        if (std::shared_ptr<ATV4Plugin> self = weak.lock()) self->elapsedTimerDidFire();
    });
}

// May be called when no timer exists. The pointer is reset after invalidating, so an empty
// elapsedTimer_ means that no timer is set.
void ATV4Plugin::stopElapsedTimer() {
    if (!elapsedTimer_) return;
    ATV4LogMessage(ATV4LogLevelDebug, false, "stopElapsedTimer", "");
    elapsedTimer_->invalidate();
    elapsedTimer_.reset();
}

bool ATV4Plugin::elapsedTimerRunning() const { return elapsedTimer_ && elapsedTimer_->isValid(); }

// Each firing recalculates the position from the stored base instead of adding up periods, so late
// firings do not build up an error.
void ATV4Plugin::elapsedTimerDidFire() {
    static constexpr const char* method = "elapsedTimerDidFire";
    const std::optional<double> elapsed = elapsedTime();
    // Missing data does not stop the timer; it keeps firing silently and resumes reporting once a
    // message supplies the position and the duration.
    if (!elapsed || !duration_) return ATV4LogMessage(ATV4LogLevelDebug, false, method, "waiting for now playing info");
    // Ends the reports when the projected position reaches the track's length, for example 200.3
    // of 200. That last position is not sent, and a later play report starts the timer again.
    if (*elapsed >= *duration_) {
        ATV4LogMessage(ATV4LogLevelDebug, false, method, "duration exceeded");
        stopElapsedTimer();
        return;
    }
    ATV4LogMessage(ATV4LogLevelDebug, false, method, "elapsed_time: %.3f", *elapsed);
    pushUnsolicitedFeedbackDictionary(Dictionary::make({{"elapsedTime", *elapsed}}));
}

// The reported states 4 and 5 are not stored, so the check looks at what the timer runs for: a
// rate other than 1 (4 or 5) stops it before a play, pause or stop command.
void ATV4Plugin::handleSendCommandCheckElapsedTimer() {
    // An unset mediaPlayState_ compares unequal to 1, so nothing happens before the first playback
    // state arrives. At a rate of exactly 1 the timer goes on running.
    if (mediaPlayState_ == 1u && playbackRate_ && *playbackRate_ != 0.0F && *playbackRate_ != 1.0F) stopElapsedTimer();
}

// Packs the dictionary in the same archived form that parseMediaRemoteMessage gives through
// outData, but sends it without a message having arrived. A failed archive is logged and that
// report is dropped.
void ATV4Plugin::pushUnsolicitedFeedbackDictionary(const Dictionary& status) {
    std::optional<Bytes> archive = KeyedArchiver::archivedDataWithRootObject(Value(status));
    if (!archive || archive->empty()) {
        ATV4LogMessage(ATV4LogLevelWarning, false, "pushUnsolicitedFeedbackDictionary", "failed to archive command parser status %@", Value(status));
        return;
    }
    pushUnsolicitedFeedbackData(Value(std::move(*archive)));
}

// Hands the data to the device's controller under the name ".STATUS". With no data or no
// controller for the device it is dropped without a log line.
void ATV4Plugin::pushUnsolicitedFeedbackData(const Value& data) {
    if (!data) return;
    if (std::shared_ptr<CommandController> controller = TovrinApplication::shared().controllerForDevice(Value(device_), false)) {
        controller->notifyDelegateReceived(data, Value(".STATUS"), Value(), Value(device_));
    }
}
