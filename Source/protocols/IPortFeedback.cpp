/*
 * Turns one line from the keypad into button, release or colour feedback. A line starting with "{"
 * is read as a key report, repaired if need be, and each usable entry becomes one parameter
 * report. Other lines depend on the command they answer: an LED colour command leads to a status
 * request, and the "led=" answer to that request carries the colour. No state is kept between
 * lines.
 */
#include "protocols/IPortFeedback.h"

#include <cstdio>
#include <string>

#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/JSONSerialization.h"
#include "protocols/JSONReplyFields.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

constexpr const char* kIPortFamily = "iPort";

Value iPortKeyReport(const std::string& line) {
    const Value report = JSONSerialization::JSONObjectWithData(bytesFromString(line));
    if (!report.isNil()) return report;
    // Key objects inside one line may come without the comma between them.
    std::string repaired;
    // Runs only after the line failed to parse as it stands, so valid JSON is never altered. Two
    // objects written as "}{" become "},{".
    for (std::size_t at = 0; at < line.size(); ++at) {
        repaired += line[at];
        if (line[at] == '}' && at + 1 < line.size() && line[at + 1] == '{') repaired += ',';
    }
    return JSONSerialization::JSONObjectWithData(bytesFromString(repaired));
}

// "key 12" gives 12; any other label -1.
std::int64_t iPortKeyNumber(const Value& label) {
    const std::optional<std::string> text = label.asString();
    if (!text || text->rfind("key ", 0) != 0) return -1;
    Scanner scanner(text->substr(4));
    std::int64_t number = 0;
    return scanner.scanInteger(&number) ? number : -1;
}

void reportIPortKeys(CommandParser& parser, const Dictionary& report, const Value& device) {
    const JSONReplyFields fields(report, kIPortFamily);
    const std::optional<Array> keys = fields.array("keys"), events = fields.array("events");
    // "events" is preferred when both lists are there; "keys" still matters below, as its presence
    // drops entries with state 0.
    const std::optional<Array> walked = events ? events : keys;
    if (!walked) return;
    for (const Value& key : *walked) {
        const std::optional<Dictionary> object = key.asDictionary();
        if (!object) {
            JSONReplyFields::logWrongKind(kIPortFamily, events ? "events" : "keys", key);
            continue;
        }
        std::int64_t state = 0;
        // A missing state counts as 0, while one of the wrong kind is logged by wholeNumber and
        // skips just this key.
        if (!object->objectForKey("state").isNil()) {
            const std::optional<std::int64_t> read = JSONReplyFields(*object, kIPortFamily).wholeNumber("state");
            if (!read) continue;
            state = *read;
        }
        // Releases are therefore reported only from a report without a "keys" list.
        if (keys && state == 0) continue;
        if (state != 0 && state != 1) continue;
        const std::string number = std::to_string(iPortKeyNumber(object->objectForKey("label")));
        parser.incFeedbackParam(state == 1 ? FeedbackButtonPress : FeedbackButtonRelease, Value(number), Value(), device, 0);
    }
}

// Nine decimal digits (three 3-digit values) or "#" and six hex digits, as six hex digits.
std::optional<std::string> iPortColour(const std::string& value) {
    if (value.size() == 7 && value[0] == '#') return value.substr(1);
    if (value.size() != 9) return std::nullopt;
    std::string colour;
    // Each group of three digits is one component from 0 to 255: "255128000" gives FF, 80 and 00,
    // so "FF8000". One bad group rejects the whole colour.
    for (std::size_t at = 0; at < 9; at += 3) {
        const std::optional<std::int64_t> component = strictInteger(value.substr(at, 3));
        if (!component || *component < 0 || *component > 255) return std::nullopt;
        // Two digits and the terminating zero; the range check above keeps the number from needing
        // a third digit.
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(*component));
        colour += hex;
    }
    return colour;
}

}  // namespace

void IPortFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    const std::string line = context.scanner ? context.scanner->string() : reply.text;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseiPortFeedback %@ %@", reply.command, line);
    const Value device(reply.device);
    if (!line.empty() && line[0] == '{') {
        if (const auto report = iPortKeyReport(line).asDictionary()) reportIPortKeys(context.parser, *report, device);
        return;
    }
    // The reply to a colour command is not read for a colour; the keypad is asked for its status
    // instead, provided the device has a controller.
    if (reply.command.find("LED COLOR") != std::string::npos) {
        if (auto controller = context.parser.ta().controllerForDevice(device)) sendFollowUp(*controller, ".LED STATUS", reply.device);
    } else if (reply.command == ".LED STATUS" && line.rfind("led=", 0) == 0) {
        if (const auto colour = iPortColour(line.substr(4))) context.parser.incFeedbackParam(FeedbackKeypadColor, Value(*colour), Value(), device, 0);
    }
}
