// Shinybow video switchers: ";"-ended replies, kept per device until their end arrives.
//
//   "VOLUME01?#25;"                 volume 25 of zone 1
//   "MUTE02?#1;"                    zone 2 muted
//
// A reply whose fields are not the numbers they must be is logged at the trace level.

#include "protocols/ShinybowFeedback.h"

#include <string>
#include <string_view>

#include "feedback/CommandParser.h"
#include "protocols/ReceiverFeedbackHelpers.h"

namespace {

// A switcher reply is a few characters; this much text without a ";" is not one.
constexpr std::size_t kMaxShinybowPending = 1024;

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// One reply without its ";": a name, a zone number that starts with 0, "?#" and the value.
void shinybowReply(CommandParser& parser, std::string_view text, const Dictionary& device) {
    Scanner scanner{std::string(text)};
    std::string name, value;
    std::int64_t zone = 0;
    if (!scanner.scanUpToString("0", &name)) return;
    if (!scanner.scanInteger(&zone) || !scanner.scanString("?#") || !scanner.scanUpToString(";", &value)) {
        return logIgnoredLine("shinybowSwitcherFeedback", "incomplete reply", scanner.string());
    }
    const bool volume = equalsIgnoringASCIICase(name, "VOLUME");
    const bool mute = equalsIgnoringASCIICase(name, "MUTE");
    if (!volume && !mute) return;
    const auto number = integerText(value);
    if (!number) return logIgnoredLine("shinybowSwitcherFeedback", "value is not a number", scanner.string());
    if (volume) parser.incVolume(static_cast<double>(*number), zone, device);
    else parser.incMute(*number != 0 ? 1 : 0, zone, device);
}

}  // namespace

void ShinybowFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    auto& pending = parser.familyState<State>().pending;
    // Every reply ends with ";"; what follows the last one waits for the rest of its reply.
    const std::string uuid = reply.device.stringForKey("uuid").value_or("");
    std::string text = std::move(pending[uuid]);
    pending.erase(uuid);
    text += reply.text;
    const std::size_t end = text.rfind(';');
    if (end == std::string::npos) {
        if (text.size() <= kMaxShinybowPending) pending[uuid] = std::move(text);
        else logIgnoredLine("shinybowSwitcherFeedback", "no end of reply", text.substr(0, 64));
        return;
    }
    if (end + 1 < text.size()) {
        std::string rest = text.substr(end + 1);
        if (rest.size() <= kMaxShinybowPending) pending[uuid] = std::move(rest);
        else logIgnoredLine("shinybowSwitcherFeedback", "no end of reply", rest.substr(0, 64));
    }
    std::size_t start = 0;
    while (start <= end) {
        const std::size_t stop = text.find(';', start);
        shinybowReply(parser, std::string_view(text).substr(start, stop - start), reply.device);
        start = stop + 1;
    }
}
