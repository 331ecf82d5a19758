#pragma once
// ecobee accounts (cloud thermostats over HTTP, OAuth tokens): the revision summary polled as the
// account's feedback, the full thermostat list it asks for when a revision changed, and the token
// refresh.
//
//   ".STATUS"             revision list -> device key "manifest"; a change asks ".THERMOSTAT STATUS"
//   ".THERMOSTAT STATUS"  the body, compressed, becomes the device's one feedback element of type 56;
//                         one thermostat feedback (56) per thermostat
//   ".TOKEN STATUS"       access and refresh token -> the device's token state (never logged)
//
// The activity controller calls the static members directly: replaying the stored list, the
// current climate its fan commands need, and the token check after a failed command.

#include <optional>
#include <string>

#include "feedback/FeedbackFamily.h"
#include "platform/Value.h"

class EcobeeFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;

    // One thermostat feedback per entry of list; with no list, of the stored one.
    static void parseEcobeeThermostatList(CommandParser& parser, const std::optional<Array>& list, const Value& device);
    // The thermostat list of the device's stored feedback element; nothing when there is none or
    // it cannot be read.
    static std::optional<Array> lastEcobeeThermostatList(const Value& device);
    // The "currentClimateRef" of the thermostat's "program" in the stored list.
    static std::optional<std::string> ecobeeCurrentClimate(const std::string& thermostatID, const Value& device);
    // Sends ".TOKEN STATUS" when errorSeen, or when the last refresh is unknown or older than
    // kTokenLifetimeSeconds; never while the settings are locked. The attempt is recorded first, so
    // that checks in between send nothing.
    static void ecobeeTokenNeedsRefresh(CommandParser& parser, const Value& device, bool errorSeen, CommandController& controller);

    static constexpr double kTokenLifetimeSeconds = 540.0;
};
