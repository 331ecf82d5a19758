// Anthem receivers: text replies, "P", the zone, then one-letter commands with their values
// ("P1V-35.5dB;"), as ";"-ended messages on the binary connection and lines on the serial one.
// They report power, volume, mute and input per zone and the listening mode; no requests, no state.

#include "protocols/AnthemFeedback.h"

#include <optional>
#include <string>
#include <string_view>

#include "feedback/CommandParser.h"
#include "foundation/StringDecoding.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

struct AnthemSource {
    char character;
    const char* older;  // models whose "cat" begins with "D2"
    const char* newer;
};

constexpr AnthemSource kAnthemSources[] = {
    {'0', "CD", nullptr},          {'1', "2-Ch BAL", "BD"},         {'2', "6-Ch S/E", "CD"},    {'3', "Tape", "TV"},
    {'4', "FM/AM", "SAT"},         {'5', "DVD1", "GAME"},           {'6', "TV1", "AUX"},        {'7', "SAT1", "MEDIA"},
    {'8', "VCR", "AM/FM"},         {'9', "AUX", "IPOD"},            {'=', nullptr, "INTERNET RADIO"},
    {'>', nullptr, "MEDIA"},       {'d', "DVD2", "USB"},            {'e', "DVD3", "INTERNET RADIO"},
    {'f', "DVD4", nullptr},        {'g', "TV2", nullptr},           {'h', "TV3", nullptr},      {'i', "TV4", nullptr},
    {'j', "SAT2", nullptr},
};

const char* anthemSourceName(char character, bool older) {
    for (const AnthemSource& source : kAnthemSources)
        if (source.character == character) return older ? source.older : source.newer;
    return nullptr;
}

// UTF-16 length of the character at the front of a UTF-8 text (the scanner counts locations so).
std::size_t utf16LengthOfFirstCharacter(std::string_view text) {
    if (text.empty()) return 0;
    return static_cast<unsigned char>(text.front()) >= 0xF0 ? 2 : 1;
}

}  // namespace

void AnthemFeedback::parseMessage(CommandParser& parser, const std::string& text, const Dictionary& device) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Anthem Feedback: %@", loggableReply(text));
    Scanner scanner(text);
    std::int64_t zone = 0;
    if (!scanner.scanString("P") || !scanner.scanInteger(&zone) || scanner.isAtEnd()) return;

    const Value deviceValue(device);
    const bool olderModel = device.stringForKey("cat").value_or("").starts_with("D2");
    const char* rememberedInput = nullptr;

    while (!scanner.isAtEnd()) {
        const std::size_t start = scanner.scanLocation();
        std::int64_t number = 0;
        double level = 0.0;
        if (scanner.scanString("P")) {
            if (!scanner.scanInteger(&number)) {
                scanner.setScanLocation(start);
                break;
            }
            parser.incPower(number, zone, deviceValue);
        } else if (scanner.scanString("S")) {
            const std::string_view rest = scanner.remainder();
            // The source character counts only when something (the terminator) follows it.
            if (rest.size() >= 2) {
                const char* name = anthemSourceName(rest.front(), olderModel);
                if (name) rememberedInput = name;
                if (rememberedInput) parser.incInput(Value(rememberedInput), zone, deviceValue);
            }
            scanner.setScanLocation(scanner.scanLocation() + utf16LengthOfFirstCharacter(rest));
        } else if (scanner.scanString("V")) {
            if (scanner.scanDouble(&level)) {
                parser.incVolume(level, zone, deviceValue);
                scanner.scanString("dB");
            }
        } else if (scanner.scanString("M")) {
            if (!scanner.scanInteger(&number)) {
                scanner.setScanLocation(start);
                break;
            }
            parser.incMute(number, zone, deviceValue);
        } else if (scanner.scanString("D")) {
            continue;
        } else if (scanner.scanString("Q")) {
            parser.incMode(Value(std::string(scanner.remainder())), deviceValue);
            break;
        } else {
            break;  // the ";" after the first message, or anything unknown
        }
    }
}

void AnthemFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    if (context.stage != FeedbackStage::Binary) {
        parseMessage(context.parser, context.scanner->string(), reply.device);
        return;
    }
    // Replies can arrive cut anywhere: each complete one is handed over, the rest waits.
    const auto message = takeTerminatedMessage(*context.buffer, ';');
    if (!message) {
        context.pass = BinaryFramePass::Wait;
        return;
    }
    if (const auto text = stringWithUTF8Data(*message)) parseMessage(context.parser, *text, reply.device);
}
