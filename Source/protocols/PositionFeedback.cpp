// Position lines of a Blu-ray player: twelve digits, the chapter and the elapsed time.
//
//   "001012011405"                  chapter 12 at 1:14:05
//
// Any other line is logged at the trace level.

#include "protocols/PositionFeedback.h"

#include <string>
#include <string_view>

#include "feedback/CommandParser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "protocols/ReceiverFeedbackHelpers.h"

namespace {

// Three leading digits, three for the chapter and two each for hours, minutes and seconds: 3 + 3 +
// 2 + 2 + 2.
constexpr std::size_t kPositionLineLength = 12;

}  // namespace

void PositionFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    // The line comes from the scanner, which must be set because it is dereferenced untested; the
    // reply supplies only the device.
    Scanner& scanner = *context.scanner;
    const std::string& line = scanner.string();
    // The length keeps the fixed offsets below in range, and the digit test on the whole line lets
    // each slice be dereferenced unchecked.
    if (line.size() != kPositionLineLength || !decimalDigits(line)) return logIgnoredLine("positionLineFeedback", "not a position", line);
    const std::string_view digits(line);
    // The first three digits are checked but not used.
    const std::int64_t chapter = *decimalDigits(digits.substr(3, 3));
    const std::int64_t hours = *decimalDigits(digits.substr(6, 2));
    const std::int64_t minutes = *decimalDigits(digits.substr(8, 2));
    const std::int64_t seconds = *decimalDigits(digits.substr(10, 2));
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Pioneer BDP Received Elapsed %d, %ld:%ld:%ld", chapter, hours, minutes,
                     seconds);
    parser.incProgressChapter(chapter, reply.device);
    // 01, 14 and 05 give 3600 + 840 + 5 = 4445 seconds.
    parser.incProgressElapsed(hours * 3600 + minutes * 60 + seconds, reply.device);
}
