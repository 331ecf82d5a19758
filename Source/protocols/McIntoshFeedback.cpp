// McIntosh receivers, one status per line:
//
//   "!POWER(1)", "!MUTEON", "!VOL(40)", "!SRC(3)\"BD\"", "!AUDMODE(44)"
//
// Values belong to the parser's receiver zone; other lines report nothing.

#include "protocols/McIntoshFeedback.h"

#include <array>
#include <string>
#include <string_view>

#include "feedback/CommandParser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "protocols/ReceiverFeedbackHelpers.h"

namespace {

// The index is the mode number, so the order matters and the empty slot 0 keeps "NONE" at 1 and
// "PARTY" at 12.
constexpr std::array<std::string_view, 13> kMcIntoshModes = {
    "", "NONE", "MONO", "STEREO", "PLII MOVIE", "PLII MUSIC", "PLIIx MOVIE", "PLIIx MUSIC", "PLIIx GAMES",
    "DOLBY DIGITAL EX", "DTS NEO6 CINEMA", "DTS NEO6 MUSIC", "PARTY",
};

std::string mcintoshMode(std::int64_t n) {
    // 44 lies beyond the table and is matched first; 0, negative numbers and the other numbers
    // from 13 up give empty text.
    if (n == 44) return "PURE STEREO";
    if (n >= 1 && n < static_cast<std::int64_t>(kMcIntoshModes.size())) return std::string(kMcIntoshModes[n]);
    return "";
}

// An integer at the scan location, 0 when there is none.
std::int64_t integerOrZero(Scanner& scanner) {
    std::int64_t value = 0;
    return scanner.scanInteger(&value) ? value : 0;
}

}  // namespace

void McIntoshFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    Scanner& scanner = *context.scanner;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "McIntosh Feedback: %@", scanner.string());
    const std::int64_t zone = parser.receiverZone();
    if (scanner.scanString("!POWER(")) {
        const std::int64_t n = integerOrZero(scanner);
        // 3 means on in both zones; with n 2, zone 1 reports off and zone 2 on. A receiver zone
        // other than 1 or 2 reports off whatever the number.
        const bool on = (zone == 1 && (n == 1 || n == 3)) || (zone == 2 && (n == 2 || n == 3));
        parser.incPower(on ? 1 : 0, zone, reply.device);
    } else if (scanner.scanString("!MUTE")) {
        // Anything but "ON" after the prefix, such as "OFF", reports unmuted.
        parser.incMute(scanner.scanString("ON") ? 1 : 0, zone, reply.device);
    } else if (scanner.scanString("!VOL(")) {
        parser.incVolume(static_cast<double>(integerOrZero(scanner)), zone, reply.device);
    } else if (scanner.scanString("!SRC(")) {
        int source = 0;
        // The number must be there but is not passed on; reading it moves the scanner to the
        // quoted name.
        if (!scanner.scanInt(&source)) return logIgnoredLine("mcintoshLineFeedback", "no source number", scanner.string());
        std::string name;
        Value input;
        // For "!SRC(3)\"BD\"" the input is "BD"; without a quoted name it stays nil and is still
        // reported.
        if (scanner.scanString(")\"") && scanner.scanUpToString("\"", &name)) input = Value(name);
        parser.incInput(input, zone, reply.device);
    } else if (scanner.scanString("!AUDMODE(")) {
        parser.incMode(Value(mcintoshMode(integerOrZero(scanner))), reply.device);
    }
}
