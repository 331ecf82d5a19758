#pragma once
// Alexa smart-home directives (payload version 2): discovery of the home's appliances and their
// control. A directive reaches AlexaService by either door; its "header"/"namespace" starts with
// "Alexa.ConnectedHome", and AlexaSmartHome::handleDirective() hands it to the first class that
// takes its namespace and name:
//   "Alexa.ConnectedHome.Discovery" "DiscoverAppliancesRequest"           the exposed appliances
//   "Alexa.ConnectedHome.Control"   "SetPercentageRequest", "Increment…", "Decrement…"  a device's volume
//   "Alexa.ConnectedHome.Control"   "SetTargetTemperatureRequest"          refused: nothing to set
//   "Alexa.ConnectedHome.Control"   "TurnOnRequest", "TurnOffRequest"      a room, an activity or a device
// Anything else gets no reply.
//
// Appliances: rooms and activities as scenes, devices with power or ".VOLUME SET" as appliances,
// each under its configuration "uuid" (ApplianceNamer.h names them). What discovery leaves out
// (hidden with "alexahide", power-off, pop-up, disallowed device types, rooms without a runnable
// activity) cannot be controlled either: its identifier answers "NoSuchTargetError".
//
// Replies: {"header": {"messageId": a fresh UUID, "name", "namespace", "payloadVersion": "2"},
// "payload": {...}}, status 200; errors are in "Alexa.ConnectedHome.Control". A confirmation goes
// out once the activity run or command is handed to the main thread; a device that already is in
// the asked power state gets no power toggle.
//
// Threads: directives are answered on the thread that delivers them; device work runs on the main
// thread, which must be running. Control directives look up only their target: the web service
// answers turning on and off on the main thread, where the command goes out at once.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

class TovrinWebServiceResponse;

class AlexaSmartHome {
public:
    using ResponsePointer = std::shared_ptr<TovrinWebServiceResponse>;

    static std::string generateMessageId();
    // Nothing when the name or the namespace is missing.
    static std::optional<Dictionary> responseDictionaryWithName(const std::optional<std::string>& name,
                                                                const std::optional<std::string>& nameSpace,
                                                                const std::optional<Dictionary>& payload);
    static std::optional<Dictionary> errorResponseWithName(const std::optional<std::string>& name, const std::optional<Dictionary>& payload);
    static ResponsePointer response(const std::optional<Dictionary>& envelope);

    // Nothing for a directive no class takes.
    static ResponsePointer handleDirective(const Dictionary& directive);
};

// What discovery shows, and so what control may act on: the exposed records in configuration
// order and the actions each "uuid" accepts. Both read the prepared VoiceHomeIndex.h; a device's
// actions come from its code set at the time of asking.
struct AlexaSmartHomeExposure {
    Array rooms = Array::make();
    Array activities = Array::make();
    Array devices = Array::make();
    std::map<std::string, std::vector<std::string>> actionsByUUID;

    static AlexaSmartHomeExposure gather();
    // The actions of one identifier, as gather() would list them, without going through the home;
    // nothing when discovery does not show it.
    static std::optional<std::vector<std::string>> actionsFor(const std::string& uuid);
    bool exposes(const std::string& uuid) const { return actionsByUUID.count(uuid) != 0; }
};

class AlexaSmartHomeRequest {
public:
    using ResponsePointer = AlexaSmartHome::ResponsePointer;
    explicit AlexaSmartHomeRequest(Dictionary requestDict) : requestDict_(std::move(requestDict)) {}
    virtual ~AlexaSmartHomeRequest() = default;
    virtual ResponsePointer handleRequest() = 0;

    const Dictionary& requestDict() const { return requestDict_; }
    Value header() const { return requestDict_.objectForKey("header"); }
    Value payload() const { return requestDict_.objectForKey("payload"); }
    std::optional<std::string> name() const { return header().objectForKey("name").asString(); }
    std::optional<std::string> nameSpace() const { return header().objectForKey("namespace").asString(); }
    std::optional<std::string> messageId() const { return header().objectForKey("messageId").asString(); }
    std::optional<std::string> payloadVersion() const { return header().objectForKey("payloadVersion").asString(); }
    // A value of another type counts as absent.
    std::optional<std::string> applianceId() const { return payload().objectForKey("appliance").objectForKey("applianceId").asString(); }

protected:
    // The number under payload/key/"value"; nothing for another type.
    std::optional<double> payloadNumber(const char* key) const;

private:
    const Dictionary requestDict_;
};

class AlexaSmartHomeDiscoverAppliancesRequest final : public AlexaSmartHomeRequest {
public:
    using AlexaSmartHomeRequest::AlexaSmartHomeRequest;
    static bool canHandleRequestDictionary(const Dictionary& directive);
    ResponsePointer handleRequest() override;
    // {"discoveredAppliances": [...]}: rooms, then activities, then devices.
    static Dictionary discoveredDevicesPayload();
    static Dictionary deviceInfoForDevice(const Value& device, const std::string& friendlyName, const std::string& friendlyDescription);
    static Dictionary deviceInfoForSceneWithId(const std::string& uuid, const std::string& friendlyName, const std::string& friendlyDescription);
};

class AlexaSmartHomeTurnOnOffRequest final : public AlexaSmartHomeRequest {
public:
    using AlexaSmartHomeRequest::AlexaSmartHomeRequest;
    static bool canHandleRequestDictionary(const Dictionary& directive);
    // 1 on, 2 off, 0 neither.
    std::int64_t powerState() const;
    ResponsePointer handleRequest() override;

private:
    ResponsePointer turnDevice(const Value& device, bool on) const;
};

class AlexaSmartHomeSetPercentageRequest final : public AlexaSmartHomeRequest {
public:
    using AlexaSmartHomeRequest::AlexaSmartHomeRequest;
    static bool canHandleRequestDictionary(const Dictionary& directive);
    std::optional<double> percentage() const { return payloadNumber("percentageState"); }
    // Negative for "DecrementPercentageRequest".
    std::optional<double> percentageDelta() const;
    ResponsePointer handleRequest() override;
};

class AlexaSmartHomeSetTargetTemperatureRequest final : public AlexaSmartHomeRequest {
public:
    using AlexaSmartHomeRequest::AlexaSmartHomeRequest;
    static bool canHandleRequestDictionary(const Dictionary& directive);
    std::optional<double> targetTemperature() const { return payloadNumber("targetTemperature"); }
    ResponsePointer handleRequest() override;
};
