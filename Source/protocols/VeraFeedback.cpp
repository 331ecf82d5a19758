/*
 * Walks the status text from one device marker to the next and turns each device's attributes into
 * parser feedback, using plain substring searches instead of an XML parser. parse() cuts out the
 * slice of one device, takes its identifier and file name, and lets veraState() read the integers
 * from that same slice. Nothing is kept between replies.
 */
#include "protocols/VeraFeedback.h"

#include <string>
#include <string_view>

#include "feedback/CommandParser.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

constexpr std::string_view kVeraDeviceMarker = "<device id=\"";

// The integer that follows `marker` in the device text; nothing when either is missing.
std::optional<std::int64_t> veraState(std::string_view device, std::string_view marker) {
    const std::size_t at = device.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = device.substr(at + marker.size());
    // A leading sign is stepped over first: `-5" ` gives end 2 and the text "-5".
    std::size_t end = !rest.empty() && (rest[0] == '-' || rest[0] == '+') ? 1 : 0;
    while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
    return strictInteger(rest.substr(0, end));
}

}  // namespace

void VeraFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    const std::string_view text = context.scanner ? std::string_view(context.scanner->string()) : std::string_view(reply.text);
    const Value device(reply.device);
    for (std::size_t at = text.find(kVeraDeviceMarker); at != std::string_view::npos; at = text.find(kVeraDeviceMarker, at)) {
        // Moving past the marker also keeps the loop advancing when the device is skipped below.
        at += kVeraDeviceMarker.size();
        const std::size_t end = text.find("</device>", at);
        const std::string_view body = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        const std::size_t idEnd = body.find("\" ");
        if (idEnd == std::string_view::npos || idEnd == 0) continue;
        const Value id{std::string(body.substr(0, idEnd))};
        std::string file;
        if (const std::size_t marker = body.find("device_file=\""); marker != std::string_view::npos) {
            // 13 is the length of `device_file="`.
            const std::string_view rest = body.substr(marker + 13);
            file = std::string(rest.substr(0, rest.find("\" ")));
        }
        // The marker's opening quote keeps it from matching inside "LoadLevelStatus".
        if (const auto state = veraState(body, "\"Status\" value=\"")) {
            context.parser.incFeedbackParam(FeedbackPower, id, Value(std::to_string(*state)), device, 0);
            if (file == "D_DoorLock1.xml") context.parser.incFeedbackParam(FeedbackLocked, id, Value(std::to_string(*state)), device, 0);
        }
        if (const auto level = veraState(body, "\"LoadLevelStatus\" value=\""))
            context.parser.incFeedbackParam(FeedbackBrightness, id, Value(std::to_string(*level)), device, 0);
    }
}
