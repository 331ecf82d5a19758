// Line families of multizone systems, sensors, a Blu-ray player and receivers: one status per line.
//
//   Russound multizone     "N C[1].Z[2].volume=\"20\""     volume 20 of zone 2
//   Sensor state           "sensor state,1:5,80"           sensor 5 reads 80 (feedback 27)
//   Pioneer Blu-ray        "001012011405"                  chapter 12 at 1:14:05
//   Marantz older models   "@PWR:2", "@VOL:-355", "@SRC:B", "@SUR:0F"
//   McIntosh               "!POWER(1)", "!VOL(40)", "!SRC(3)\"BD\"", "!AUDMODE(44)"
//   NAD                    "Main.Power=On", "Main.Volume=-35.5", "Main.Source=BD"
//
// Values without a zone of their own belong to the parser's receiver zone. A line that does not
// fit its family's grammar reports nothing.

#include "protocols/LineFamiliesFeedback.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Format.h"
#include "platform/Utf16.h"
#include "protocols/MarantzVolume.h"
#include "protocols/ReceiverFeedbackHelpers.h"

namespace {

constexpr std::size_t kPositionLineLength = 12;

// Returns void so that a parser can log and leave in one statement, "return ignoring(...)".
void ignoring(const char* family, const char* what, const std::string& line) { logIgnoredLine(family, what, line); }

struct CharacterName {
    char16_t character;
    std::string_view name;
};

// The keys are compared exactly, and two keys may share a name, as B and C do. The size is written
// out: a further row without raising it doesn't compile, and a removed row without lowering it
// leaves an entry with character 0 and an empty name.
constexpr std::array<CharacterName, 22> kMarantzInputs = {{
    {u'1', "TV"},       {u'2', "DVD"},   {u'3', "VCR1"},  {u'4', "VCR2"}, {u'5', "DSS/VCR2"}, {u'6', "LD"},
    {u'7', "USB"},      {u'8', "NETWORK"}, {u'9', "AUX1"}, {u'A', "AUX2"}, {u'B', "CD"},       {u'C', "CD"},
    {u'D', "CDR"},      {u'E', "TAPE"},  {u'F', "TUNER"}, {u'G', "FM"},   {u'H', "AM"},       {u'J', "XM"},
    {u'K', "FM2"},      {u'L', "AM2"},   {u'M', "BD"},    {u'N', "M-XPort"},
}};

// Keyed by the second character behind "@SUR:", so "0F" gives "NEO6 CINEMA". Case counts: H and h
// have rows of their own.
constexpr std::array<CharacterName, 22> kMarantzSurroundModes = {{
    {u'0', "AUTO"},        {u'1', "STEREO"},         {u'2', "DOLBY"},          {u'3', "PL IIx MOVIE"},
    {u'5', "PL IIx MUSIC"}, {u'7', "PL IIx GAME"},    {u'A', "EX/ES"},          {u'E', "DTS ES"},
    {u'F', "NEO6 CINEMA"}, {u'G', "NEO6 MUSIC"},     {u'H', "MULTI CH"},       {u'I', "CSII CINEMA"},
    {u'J', "CSII MUSIC"},  {u'K', "CSII MONO"},      {u'L', "VIRTUAL"},        {u'M', "DTS"},
    {u'O', "DD+PLIIx MOVIE"}, {u'P', "DD+PLIIx MUSIC"}, {u'T', "SOURCE DIRECT"}, {u'U', "PURE DIRECT"},
    {u'Z', "DOLBY PLIIZ"}, {u'h', "MULTI CH"},
}};

// The name the character at `index` of the text stands for; the whole text when it stands for none.
template <std::size_t N>
std::string nameForCharacter(const std::array<CharacterName, N>& table, std::string_view text, std::size_t index) {
    // The index counts UTF-16 units, not bytes, to match the char16_t keys; an index without a
    // character falls through to the whole text.
    if (const auto c = utf16CharacterAt(text, index)) {
        for (const CharacterName& entry : table) {
            if (entry.character == *c) return std::string(entry.name);
        }
    }
    return std::string(text);
}

// The position is the mode number, so 3 is "STEREO" and 12 is "PARTY". The empty first entry holds
// place 0; inserting a name in the middle would shift all later modes.
constexpr std::array<std::string_view, 13> kMcIntoshModes = {
    "", "NONE", "MONO", "STEREO", "PLII MOVIE", "PLII MUSIC", "PLIIx MOVIE", "PLIIx MUSIC", "PLIIx GAMES",
    "DOLBY DIGITAL EX", "DTS NEO6 CINEMA", "DTS NEO6 MUSIC", "PARTY",
};

std::string mcintoshMode(std::int64_t n) {
    // 44 lies far outside the table and is therefore handled on its own.
    if (n == 44) return "PURE STEREO";
    // The table size is cast to signed so that a negative number compares correctly and is kept
    // from indexing. Numbers such as 0, 13 or -1 give the empty text.
    if (n >= 1 && n < static_cast<std::int64_t>(kMcIntoshModes.size())) return std::string(kMcIntoshModes[n]);
    return "";
}

// An integer at the scan location, 0 when there is none.
std::int64_t integerOrZero(Scanner& scanner) {
    std::int64_t value = 0;
    return scanner.scanInteger(&value) ? value : 0;
}

}  // namespace

void RussoundFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    Scanner& scanner = *context.scanner;
    std::string zoneText, key, value;
    // For N C[1].Z[2].volume="20" the scan passes the first dot, which skips the C[1] part, takes
    // "2" from the next brackets, "volume" between the following dot and "=", and "20" between the
    // quotes. The steps depend on each other's scan location, so their order must stay; the first
    // that fails rejects the line.
    if (!scanner.scanUpToString(".") || !scanner.scanString(".") || !scanner.scanUpToString("[") ||
        !scanner.scanString("[") || !scanner.scanUpToString("]", &zoneText) || !scanner.scanUpToString(".") ||
        !scanner.scanString(".") || !scanner.scanUpToString("=", &key) || !scanner.scanUpToString("\"") ||
        !scanner.scanString("\"") || !scanner.scanUpToString("\"", &value)) {
        return ignoring("russoundLineFeedback", "unknown line", scanner.string());
    }
    // A well-formed line with another key is passed over without a log entry, before its zone is
    // even checked.
    if (key != "volume" && key != "mute") return;
    const auto zone = integerText(zoneText);
    if (!zone) return ignoring("russoundLineFeedback", "zone is not a number", scanner.string());
    if (key == "volume") {
        const auto volume = integerText(value);
        if (!volume) return ignoring("russoundLineFeedback", "volume is not a number", scanner.string());
        parser.incVolume(static_cast<double>(*volume), *zone, reply.device);
    } else if (value == "OFF" || value == "ON") {
        // The value must be exactly ON or OFF; any other text leaves the mute state alone instead
        // of counting as off.
        parser.incMute(value == "ON" ? 1 : 0, *zone, reply.device);
    }
}

void SensorStateFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    Scanner& scanner = *context.scanner;
    // The result isn't checked because the line may begin with the mark itself; the scan that
    // follows decides whether it is there.
    scanner.scanUpToString("state,");
    if (!scanner.scanString("state,")) return ignoring("sensorStateLineFeedback", "unknown line", scanner.string());
    int a = 0, sensor = 0, reading = 0;
    // In "1:5,80" the 1 goes into a and is read only to get past it; 5 is the sensor and 80 the
    // reading. All three numbers and both separators must be present.
    if (!scanner.scanInt(&a) || !scanner.scanString(":") || !scanner.scanInt(&sensor) || !scanner.scanString(",") ||
        !scanner.scanInt(&reading)) {
        return ignoring("sensorStateLineFeedback", "incomplete state", scanner.string());
    }
    // Both numbers are written out again from their integer values, so a sensor sent as "05" is
    // reported as "5".
    parser.incFeedbackParam(FeedbackSensor, Value(stringWithFormat("%d", sensor)), Value(stringWithFormat("%d", reading)),
                     reply.device, 0);
}

void PositionFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    Scanner& scanner = *context.scanner;
    const std::string& line = scanner.string();
    // Length and digits are checked for the whole line here, which is what allows the slices below
    // to be dereferenced without a check of their own.
    if (line.size() != kPositionLineLength || !decimalDigits(line)) return ignoring("positionLineFeedback", "not a position", line);
    const std::string_view digits(line);
    // "001012011405" is cut into 001, 012, 01, 14 and 05: the first three digits aren't used, then
    // come chapter 12, 1 hour, 14 minutes and 5 seconds.
    const std::int64_t chapter = *decimalDigits(digits.substr(3, 3));
    const std::int64_t hours = *decimalDigits(digits.substr(6, 2));
    const std::int64_t minutes = *decimalDigits(digits.substr(8, 2));
    const std::int64_t seconds = *decimalDigits(digits.substr(10, 2));
    TovrinLogMessage(5, TovrinLogContextParser, "Pioneer BDP Received Elapsed %d, %ld:%ld:%ld", chapter, hours, minutes,
                     seconds);
    parser.incProgressChapter(chapter, reply.device);
    // The position is reported in seconds: 1:14:05 becomes 3600 + 840 + 5 = 4445.
    parser.incProgressElapsed(hours * 3600 + minutes * 60 + seconds, reply.device);
}

void MarantzOlderFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    Scanner& scanner = *context.scanner;
    const std::int64_t zone = parser.receiverZone();
    // This is the full line whatever has been scanned, so the log entries below show it with its
    // prefix.
    const std::string& line = scanner.string();
    // A prefix that matches is consumed, so each branch goes on with the value behind it; one that
    // doesn't match leaves the scanner in place for the next test.
    if (scanner.scanString("@PWR:")) {
        int n = 0;
        if (!scanner.scanInt(&n)) return ignoring("marantzOlderLineFeedback", "no power number", line);
        // Only 2 means on; every other number is reported as off. Mute below follows the same
        // rule.
        parser.incPower(n == 2 ? 1 : 0, zone, reply.device);
    } else if (scanner.scanString("@AMT:")) {
        int n = 0;
        if (!scanner.scanInt(&n)) return ignoring("marantzOlderLineFeedback", "no mute number", line);
        parser.incMute(n == 2 ? 1 : 0, zone, reply.device);
    } else if (scanner.scanString("@VOL:")) {
        // The decoder takes the raw text behind the prefix, and when it returns nothing the volume
        // is left as it was.
        const auto volume = decodeMarantzVolume(scanner.remainder());
        if (!volume) return ignoring("marantzOlderLineFeedback", "short volume", line);
        parser.incVolume(*volume, zone, reply.device);
    } else if (scanner.scanString("@SRC:")) {
        const std::string_view rest = scanner.remainder();
        // An empty source is skipped without a log entry. A character that isn't in the table is
        // still reported, as the text the line held.
        if (!rest.empty()) parser.incInput(Value(nameForCharacter(kMarantzInputs, rest, 0)), zone, reply.device);
    } else if (scanner.scanString("@SUR:")) {
        const std::string_view rest = scanner.remainder();
        // The mode is at index 1, so at least two UTF-16 units are needed; a shorter text reports
        // nothing. The mode is reported without a zone.
        if (utf16Length(rest) >= 2) parser.incMode(Value(nameForCharacter(kMarantzSurroundModes, rest, 1)), reply.device);
    } else {
        ignoring("marantzOlderLineFeedback", "unknown line", line);
    }
}

void McIntoshFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    Scanner& scanner = *context.scanner;
    TovrinLogMessage(5, TovrinLogContextParser, "McIntosh Feedback: %@", scanner.string());
    const std::int64_t zone = parser.receiverZone();
    if (scanner.scanString("!POWER(")) {
        const std::int64_t n = integerOrZero(scanner);
        // The number covers both zones: 1 is zone one alone, 2 is zone two alone and 3 is both.
        // "!POWER(2)" is thus on for a parser whose receiver zone is 2 and off for one whose zone
        // is 1. A missing number reads as 0, which is off.
        const bool on = (zone == 1 && (n == 1 || n == 3)) || (zone == 2 && (n == 2 || n == 3));
        parser.incPower(on ? 1 : 0, zone, reply.device);
    } else if (scanner.scanString("!MUTE")) {
        parser.incMute(scanner.scanString("ON") ? 1 : 0, zone, reply.device);
    } else if (scanner.scanString("!VOL(")) {
        // A missing number is reported as volume 0; the line isn't skipped.
        parser.incVolume(static_cast<double>(integerOrZero(scanner)), zone, reply.device);
    } else if (scanner.scanString("!SRC(")) {
        int source = 0;
        // The source number is only required to be there; its value isn't used, since the input is
        // reported by name.
        if (!scanner.scanInt(&source)) return ignoring("mcintoshLineFeedback", "no source number", scanner.string());
        std::string name;
        Value input;
        if (scanner.scanString(")\"") && scanner.scanUpToString("\"", &name)) input = Value(name);
        // Without a quoted name the input is still reported, but as a null value. For !SRC(3)"BD"
        // it is "BD".
        parser.incInput(input, zone, reply.device);
    } else if (scanner.scanString("!AUDMODE(")) {
        // A mode number without a name is reported as empty text, which differs from not reporting
        // a mode.
        parser.incMode(Value(mcintoshMode(integerOrZero(scanner))), reply.device);
    }
}

void NADFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    Scanner& scanner = *context.scanner;
    const std::int64_t zone = parser.receiverZone();
    if (scanner.scanString("Main.Power=")) {
        // Anything that doesn't begin with "On" is reported as off, and mute below is read the
        // same way.
        parser.incPower(scanner.scanString("On") ? 1 : 0, zone, reply.device);
    } else if (scanner.scanString("Main.Mute=")) {
        parser.incMute(scanner.scanString("On") ? 1 : 0, zone, reply.device);
    } else if (scanner.scanString("Main.Volume=")) {
        double volume = 0;
        // The volume may be negative and have a fraction, as in "-35.5". Text that is no number is
        // logged and leaves the volume unchanged, where it would otherwise be reported as 0.
        if (!scanner.scanDouble(&volume)) return ignoring("nadLineFeedback", "volume is not a number", scanner.string());
        parser.incVolume(volume, zone, reply.device);
    } else if (scanner.scanString("Main.Source=")) {
        // The rest of the line is taken as the name without a table, even when it is empty. The
        // listening mode is passed on likewise, but without a zone.
        parser.incInput(Value(scanner.remainder()), zone, reply.device);
    } else if (scanner.scanString("Main.ListeningMode=")) {
        parser.incMode(Value(scanner.remainder()), reply.device);
    } else {
        ignoring("nadLineFeedback", "unknown line", scanner.string());
    }
}
