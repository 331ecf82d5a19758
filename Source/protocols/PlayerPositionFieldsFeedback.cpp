// Position replies: the prefix 00,"",1 then comma-separated fields, counted from 0 after it:
// 3 elapsed seconds, 4 total seconds, 7 current chapter. A field the reply does not reach is not
// reported; one that is not a number is logged and skipped.

#include "protocols/PlayerPositionFieldsFeedback.h"

#include <string>
#include <string_view>
#include <vector>

#include "feedback/CommandParser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

constexpr std::string_view kPrefix = "00,\"\",1";
constexpr std::size_t kElapsedField = 3, kTotalField = 4, kChapterField = 7;

std::vector<std::string_view> splitAtCommas(std::string_view text) {
    std::vector<std::string_view> fields;
    while (true) {
        const std::size_t comma = text.find(',');
        fields.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos) return fields;
        text.remove_prefix(comma + 1);
    }
}

}  // namespace

void PlayerPositionFieldsFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    if (!isSameDevice(parser.progressDevice(), Value(reply.device))) return;
    const std::string_view text(reply.text);
    if (!text.starts_with(kPrefix)) return;
    const std::vector<std::string_view> fields = splitAtCommas(text.substr(kPrefix.size()));
    const Value device(reply.device);
    auto field = [&](std::size_t index) -> std::optional<std::int64_t> {
        if (fields.size() <= index) return std::nullopt;
        auto number = strictInteger(fields[index]);
        if (!number)
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Player position: field %lu is not a number, ignoring it",
                             static_cast<unsigned long>(index));
        return number;
    };
    if (auto elapsed = field(kElapsedField)) parser.incProgressElapsed(*elapsed, device);
    if (auto total = field(kTotalField)) parser.incProgressTotal(*total, device);
    if (auto chapter = field(kChapterField)) parser.incProgressChapter(*chapter, device);
}
