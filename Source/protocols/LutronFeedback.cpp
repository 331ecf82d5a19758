/*
 * Searches a Lutron reply twice from the start, first for an output level and then for a keypad
 * action, so one text can yield a report of each kind. Only the first "~OUTPUT," and the first
 * "~DEVICE," are looked at. A level goes to the parser and then to the device's stored elements
 * under the same code.
 */
#include "protocols/LutronFeedback.h"

#include <string>

#include "config/TovrinConfiguration.h"
#include "feedback/CommandParser.h"

namespace {

Dictionary lutronParams(int integrationID) {
    return Dictionary::make({{"param", std::to_string(integrationID)}, {"zone", static_cast<std::int64_t>(0)}});
}

}  // namespace

void LutronFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    // A local scanner leaves the position of context.scanner untouched.
    Scanner scanner(context.scanner ? context.scanner->string() : reply.text);
    const Value device(reply.device);
    int id = 0, level = 0;
    scanner.scanUpToString("~OUTPUT,");
    // The id must be followed by ",1,", so other output actions report nothing: "~OUTPUT,5,1,75"
    // gives id 5 and level 75.
    if (scanner.scanString("~OUTPUT,") && scanner.scanInt(&id) && scanner.scanString(",1,") &&
        scanner.scanInt(&level)) {
        const std::int32_t code = reply.command == ".LIFT STATUS" ? FeedbackShadeHeight : FeedbackBrightness;
        context.parser.incomingFeedback(code, Value(std::to_string(level)), device, reply.command, Dictionary::make(), lutronParams(id));
        const Dictionary element = Dictionary::make({{"fbt", static_cast<std::uint64_t>(code)}, {"param", std::to_string(id)}, {"value", std::to_string(level)}});
        context.parser.tc().updateDeviceFeedbackElement(element, reply.device.stringForKey("uuid").value_or(""));
    }
    // The output search has moved the scan location, so the keypad search needs a rewind.
    scanner.setScanLocation(0);
    int component = 0, action = 0;
    scanner.scanUpToString("~DEVICE,");
    if (scanner.scanString("~DEVICE,") && scanner.scanInt(&id) && scanner.scanString(",") &&
        scanner.scanInt(&component) && scanner.scanString(",") && scanner.scanInt(&action) && (action == 3 || action == 4)) {
        context.parser.incomingFeedback(action == 3 ? FeedbackButtonPress : FeedbackButtonRelease, Value(std::to_string(component)), device,
                                        reply.command, Dictionary::make(), lutronParams(id));
    }
}
