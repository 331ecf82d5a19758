// Dune media players answer every request with one XML document:
//
//   <command_result>
//       <param name="player_state" value="file_playback"/>
//       <param name="playback_speed" value="256"/>        256 is normal play, 0 paused, below 0 rewind
//       <param name="playback_duration" value="5400"/>
//       <param name="playback_position" value="61"/>
//   </command_result>
//
// Each line after <command_result> is read on its own; lines the family does not know, and values
// that are no number, report nothing.

#include "protocols/DuneFeedback.h"

#include <string>
#include <string_view>

#include "feedback/CommandParser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

std::int64_t playStateFromSpeed(std::int64_t speed) {
    if (speed > 256) return 4;
    if (speed > 0) return 1;
    if (speed == 0) return 2;
    return 5;
}

void parseParamLine(CommandParser& parser, const std::string& line, const Value& device) {
    Scanner scanner(line);
    std::int64_t n = 0;
    if (scanner.scanString(R"(<param name="playback_speed" value=")")) {
        if (!scanner.scanInteger(&n)) return;
        parser.incPlayState(playStateFromSpeed(n), device);
        parser.incSpeed(static_cast<double>(n), device);
    } else if (scanner.scanString(R"(<param name="playback_duration" value=")")) {
        if (scanner.scanInteger(&n)) parser.incProgressTotal(n, device);
    } else if (scanner.scanString(R"(<param name="playback_position" value=")")) {
        if (scanner.scanInteger(&n)) parser.incProgressElapsed(n, device);
    } else if (scanner.scanString(R"(<param name="player_state" value=")")) {
        parser.incPower(scanner.scanString("standby") ? 0 : 1, 0, device);
    }
}

}  // namespace

void DuneFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Dune Response: %@", loggableReply(reply.text));
    // The document may start with the element itself: find it rather than require text before it.
    constexpr std::string_view kResult = "<command_result>";
    const auto start = reply.text.find(kResult);
    if (start == std::string::npos) return;
    const std::string_view rest = std::string_view(reply.text).substr(start + kResult.size());
    const Value device(reply.device);
    std::size_t from = 0;
    while (from <= rest.size()) {
        const auto end = rest.find('\n', from);
        const auto stop = end == std::string_view::npos ? rest.size() : end;
        parseParamLine(context.parser, std::string(rest.substr(from, stop - from)), device);
        from = stop + 1;
    }
}
