#pragma once
// Honeywell accounts: one reply at a time advances the sequence token -> user -> locations'
// thermostats -> a confirmation per thermostat -> the status of each -> the fan of each. The list
// collected so far lives in the device record's "premanifest"; the last fan reply moves it to
// "manifest" and reports one thermostat feedback (56) per thermostat. Only that reply lets the
// dispatcher hand the reply on (goOn); every step before it ends there.
//
// A confirmation the cloud never answers does not hold the sequence for good: after
// State::confirmationTimeout seconds the sequence goes on as if it had been answered.

#include "feedback/FeedbackFamily.h"
#include "platform/Value.h"

class HoneywellFeedback final : public FeedbackFamily {
public:
    struct State {
        double confirmationTimeout = 30.0;
    };

    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;

    // One thermostat feedback per entry of the record's "manifest", with the command and params
    // (when given) attached.
    static void parseHoneywellThermostats(CommandParser& parser, const Value& device, const std::string& command = "",
                                          const Dictionary& params = Dictionary::make());
};
