#pragma once
// AlexaIntent: one custom-skill intent that takes more than one step, and the replies that every
// voice handler shares.
//
//   auto response = AlexaIntent::handleWithSlots<AlexaSkipIntent>(slots, sessionAttributes);
//
// A subclass reads its slots (a session attribute of the same name wins: it carries the answer
// to an earlier question of the same dialogue), finds the room and its current activity, starts a
// headless activity controller for it on the main thread, sends its command through the
// controller exactly as a handset's press does, and replies. The controller is handed back to
// the manager 5 s after the intent is gone, so that feedback of the command still finds it.
//
// Replies: a status-200 JSON response in the custom-skill format, {"version": "1.0",
// "response": {...}, "sessionAttributes": {...}}. Speech texts are fixed English; card titles
// and texts go through the localisation (an English-only build uses them as they stand).
//
// Threads: handle() runs on the thread that delivers the request (never the main thread in the
// hub); it blocks that thread while the controller is made and the command is walked on the main
// thread, which must be running.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Value.h"

class ActivityController;
class TovrinWebServiceResponse;

class AlexaIntent {
public:
    using ResponsePointer = std::shared_ptr<TovrinWebServiceResponse>;
    // Device-command kinds of the success replies.
    enum DeviceCommand : std::uint32_t {
        DeviceCommandPlay = 1,
        DeviceCommandPause = 2,
        DeviceCommandSkipForward = 3,
        DeviceCommandSkipBackward = 4,
        DeviceCommandMute = 5,
        DeviceCommandUnmute = 6,
        DeviceCommandVolumeDown = 7,
        DeviceCommandVolumeUp = 8,
    };
    // Repeat counts of a spoken request stay below this (a bounded action list).
    static constexpr std::uint64_t maximumRepeat = 20;
    static constexpr double activityControllerTimeout = 5.0;
    static constexpr double headlessControllerLifetime = 5.0;

    AlexaIntent(Dictionary slots, Dictionary sessionAttributes);
    virtual ~AlexaIntent();
    AlexaIntent(const AlexaIntent&) = delete;
    AlexaIntent& operator=(const AlexaIntent&) = delete;

    template <class Intent>
    static ResponsePointer handleWithSlots(const Dictionary& slots, const Dictionary& sessionAttributes) {
        Intent intent(slots, sessionAttributes);
        return intent.handle();
    }
    virtual ResponsePointer handle() = 0;

    // --- Slots ---
    std::optional<std::string> slotValueWithName(const std::string& name) const;
    // "Room", else the remembered current room's name.
    std::optional<std::string> roomName() const;
    std::optional<std::string> channelName() const { return slotValueWithName("ChannelName"); }
    std::optional<std::string> repeat() const { return slotValueWithName("Repeat"); }
    // The count a repeat text asks for: 1 without a text, else its leading integer; nothing when
    // it has none, is negative or is not below maximumRepeat.
    static std::optional<std::uint64_t> repeatCount(const std::optional<std::string>& text);

    // --- The headless controller ---
    void startActivityControllerWithActivity(const Value& activity, const Value& room,
                                             const std::function<void(ActivityController&)>& postInitializationBlock);
    void waitForActivityControllerWithTimeout(double seconds);
    std::shared_ptr<ActivityController> activityController() const;
    // Walks `count` copies of the command on the main thread; true when every one went out.
    bool sendCommand(const std::string& command, std::uint64_t count);

    // --- Response format ---
    static Dictionary dictionaryWithOutputSpeech(const std::optional<std::string>& speech, const std::optional<std::string>& cardTitle,
                                                 const std::optional<std::string>& cardText, const std::optional<std::string>& repromptSpeech,
                                                 bool shouldEndSession);
    static Dictionary dictionaryWithAlexaResponse(const Dictionary& response, const std::optional<Dictionary>& sessionAttributes);
    // Both steps, as a status-200 JSON response.
    static ResponsePointer response(const std::optional<std::string>& speech, const std::optional<std::string>& cardTitle,
                                    const std::optional<std::string>& cardText, const std::optional<std::string>& repromptSpeech,
                                    bool shouldEndSession, const std::optional<Dictionary>& sessionAttributes = std::nullopt);

    // --- Shared replies ---
    static ResponsePointer responseForMissingRoomWithName(const std::string& roomName);
    static ResponsePointer responseForMissingRoomForChannelChangeWithSessionAttributes(const Dictionary& attributes);
    static ResponsePointer responseForPowerOffActivityInRoomWithName(const std::string& roomName);
    static ResponsePointer responseForStartActivityWithName(const std::string& activityName, const std::string& roomName);
    static ResponsePointer responseForSetVolume(const std::optional<std::string>& volume, const std::string& roomName);
    static ResponsePointer responseForDeviceCommand(DeviceCommand kind, const std::string& activityName, const std::string& roomName);
    // The command was found but did not go out (no code, a line that cannot open).
    static ResponsePointer responseForUnsentCommand(const std::string& action, const std::string& roomName);
    static ResponsePointer responseForInvalidRepeat();

protected:
    // The common start of the room-scoped intents: the room record and its current activity, or
    // the reply that ends the flow. missingRoom is the intent's own question for the room.
    struct RoomAndActivity {
        Value room;
        Value activity;
        std::string roomName;  // the acted-on room's configured name
        ResponsePointer reply;
    };
    RoomAndActivity resolveRoomAndActivity(const std::function<ResponsePointer()>& missingRoom,
                                           const std::function<ResponsePointer(const std::string&)>& noActivity);
    // The first command name of the controller's device's code set for the prefix.
    std::optional<std::string> commandNameForPrefix(const std::string& prefix) const;

    Dictionary slots_;
    Dictionary sessionAttributes_;

private:
    mutable std::mutex controllerLock_;
    std::shared_ptr<ActivityController> activityController_;
};
