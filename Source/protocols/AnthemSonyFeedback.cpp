// Anthem receivers (text replies: "P", the zone, then one-letter commands with their values) and
// Sony receivers on their IP control channel (one JSON object per reply). Both report power,
// volume, mute and input per zone and the listening mode; neither sends requests or keeps state.

#include <optional>
#include <string>
#include <string_view>

#include "feedback/CommandParser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/JSONSerialization.h"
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

std::int64_t sonyZone(std::string_view feature) {
    if (feature.starts_with("main.")) return 1;
    if (feature.starts_with("zone2.")) return 2;
    if (feature.starts_with("zone3.")) return 3;
    if (feature.starts_with("zoneHDMI.")) return 4;
    return 0;
}

}  // namespace

void CommandParser::parseAnthemFeedback(const std::string& text, const Dictionary& device) {
    TovrinLogMessage(5, TovrinLogContextParser, "Anthem Feedback: %@", loggableReply(text));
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
            incPower(number, zone, deviceValue);
        } else if (scanner.scanString("S")) {
            const std::string_view rest = scanner.remainder();
            // The source character counts only when something (the terminator) follows it.
            if (rest.size() >= 2) {
                const char* name = anthemSourceName(rest.front(), olderModel);
                if (name) rememberedInput = name;
                if (rememberedInput) incInput(Value(rememberedInput), zone, deviceValue);
            }
            scanner.setScanLocation(scanner.scanLocation() + utf16LengthOfFirstCharacter(rest));
        } else if (scanner.scanString("V")) {
            if (scanner.scanDouble(&level)) {
                incVolume(level, zone, deviceValue);
                scanner.scanString("dB");
            }
        } else if (scanner.scanString("M")) {
            if (!scanner.scanInteger(&number)) {
                scanner.setScanLocation(start);
                break;
            }
            incMute(number, zone, deviceValue);
        } else if (scanner.scanString("D")) {
            continue;
        } else if (scanner.scanString("Q")) {
            incMode(Value(std::string(scanner.remainder())), deviceValue);
            break;
        } else {
            break;  // the ";" after the first message, or anything unknown
        }
    }
}

void CommandParser::parseSonyCISIP2Feedback(const std::string& text, const Dictionary& device) {
    Error error;
    const Value object = JSONSerialization::JSONObjectWithData(bytesFromString(text), 0, &error);
    TovrinLogMessage(5, TovrinLogContextParser, "Sony CIS Feedback: %@ - %@", object, Value(error.description));
    auto reply = object.asDictionary();
    if (!reply || reply->stringForKey("type") != "result") return;
    const std::optional<std::string> feature = reply->stringForKey("feature");
    const std::optional<std::string> value = reply->stringForKey("value");
    if (!feature || !value || value->empty()) return;

    const std::int64_t zone = sonyZone(*feature);
    const Value deviceValue(device);
    if (feature->ends_with(".power")) {
        incPower(*value == "on" ? 1 : 0, zone, deviceValue);
    } else if (feature->ends_with(".mute")) {
        incMute(*value == "on" ? 1 : 0, zone, deviceValue);
    } else if (feature->ends_with(".volumedb") || feature->ends_with(".volumestep")) {
        // A value that is no number is no volume (it would read as 0).
        Scanner number(*value);
        double level = 0.0;
        if (number.scanDouble(&level)) incVolume(level, zone, deviceValue);
    } else if (feature->ends_with(".input")) {
        incInput(Value(uppercaseASCII(*value)), zone, deviceValue);
    } else if (*feature == "audio.soundfield") {
        incMode(Value(uppercaseASCII(*value)), deviceValue);
    }
}
