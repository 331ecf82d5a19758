#pragma once
// AlexaService: the hub's one entry for the voice assistant's custom-skill requests.
//
// Doors
//   Local: POST "/api/v1/alexa" of the web service (hub role only) with the header
//   "X-Tovrin-Auth-Token": a token the hub issued for the cloud device identifier. Without a
//   token that verifies, the account-link answer goes back and nothing of the request is read:
//     auto response = AlexaService::shared().handleRequest(request);
//   Cloud: the persistent cloud connection hands the message text to handleJSONRequest().
//   On either door a smart-home directive ("header"/"namespace" "Alexa.ConnectedHome…") goes to
//   AlexaSmartHome.h.
//
// Requests: {"request": {"type", "intent": {"name", "slots"}}, "session": {"new", "attributes"}}.
// "LaunchRequest" and "SessionEndedRequest" get {"version": "1.0", "response": {}}; an intent goes
// to its handler by name, or, on a later turn of a dialogue, by the session attribute "Intent"
// that the question of the previous reply left. Anything else gets no response (the web service
// answers 500).
//
// Handlers (AlexaServiceIntents.cpp)
//   "SetRoom", "StartActivity", "PowerOff"                  rooms and whole activities
//   "Mute", "Unmute", "SetVolume", "VolumeUp", "VolumeDown" the volume device of an activity
//   "Play", "Pause", "Next", "Previous"                     the playing device
//   "ChannelAdjust", "TuneChannel", "Skip", "Replay", "Reprompt"  AlexaIntents.h
// Commands go through headless activity controllers on the main thread, as a handset's press does;
// a reply says success only when the command went out, and names the room acted on.
//
// Logging: the intent's name and its outcome; never a whole request, never the token.
//
// Threads: requests are answered on the thread that delivers them (not the main thread, which
// must be running); the current room is a group setting, safe from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Value.h"
#include "webservice/TovrinAgentAuthenticator.h"

class TovrinWebServiceRequest;
class TovrinWebServiceResponse;

class AlexaService {
public:
    using ResponsePointer = std::shared_ptr<TovrinWebServiceResponse>;

    // The identifier under which the hub issues the cloud's token and registers it.
    static constexpr const char* cloudDeviceId = TovrinAgentAuthenticator::cloudDeviceId;
    static constexpr const char* authTokenHeader = "X-Tovrin-Auth-Token";

    static AlexaService& shared();
    static void installIntoLowerLayers();

    // --- Doors ---
    ResponsePointer handleRequest(const std::shared_ptr<TovrinWebServiceRequest>& request);
    // True when handleRequest answers `request` without waiting (refused, an intent that acts at
    // once, or turning a smart-home target on or off); the web service then handles it on the
    // main thread. A request verified here is not verified again by handleRequest.
    bool answersAtOnce(const std::shared_ptr<TovrinWebServiceRequest>& request);
    ResponsePointer handleJSONRequest(const std::string& text);
    ResponsePointer handleCustomSkillJSONRequest(const Dictionary& request);
    ResponsePointer handleSmartHomeSkillJSONRequest(const Dictionary& directive);
    ResponsePointer handleIntentRequest(const Dictionary& request);
    static ResponsePointer launchOrSessionEndedResponse();
    static ResponsePointer accountLinkResponse();

    // --- Current room: the group setting "lastRoom" ---
    std::optional<std::string> currentRoomUUID() const;
    void setCurrentRoomUUID(const std::optional<std::string>& uuid);
    std::optional<std::string> currentRoomName() const;

    // --- Handlers ---
    ResponsePointer handleSetRoomIntentWithSlots(const Dictionary& slots);
    ResponsePointer handleStartActivityIntentWithSlots(const Dictionary& slots, const Dictionary& sessionAttributes);
    ResponsePointer handlePowerOffIntentWithSlots(const Dictionary& slots);
    // The volume and playback intents by name ("Mute" ... "Previous"); nothing for another name.
    ResponsePointer handleDeviceIntent(const std::string& intentName, const Dictionary& slots, const Dictionary& sessionAttributes);

    // A spoken level (0..200) or, without one, decibels (0..100, negated by a sign of "minus" or
    // "negative"); nothing when neither reads, with *invalidRange set when one was out of range.
    static std::optional<std::int64_t> volumeFromVolumeString(const std::optional<std::string>& volume,
                                                              const std::optional<std::string>& decibelVolume,
                                                              const std::optional<std::string>& sign, bool* invalidRange);

    AlexaService(const AlexaService&) = delete;
    AlexaService& operator=(const AlexaService&) = delete;

private:
    AlexaService() = default;
    ResponsePointer dispatchRequest(const Dictionary& request);

    std::mutex verifiedLock_;
    std::weak_ptr<TovrinWebServiceRequest> verifiedRequest_;
};
