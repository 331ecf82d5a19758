// Denon and newer Marantz receivers: text replies such as "MV505", "Z2MUOFF", "SISAT/CBL", each
// ended by a carriage return, turned into power, volume, mute, input, mode and now-playing feedback.

#include "protocols/DenonFeedback.h"

#include <string_view>

#include "codesets/TovrinCodeSet.h"
#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Utf16.h"

namespace {

// restOfLine calls this with single bytes below 0x80 only, so there it picks out the controls 0x0A
// to 0x0D. The wider newline characters are recognised there by their UTF-8 byte sequences
// instead.
bool isLineEnd(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// The text from the scanner's location up to the next newline character; the scanner moves there.
std::string restOfLine(Scanner& scanner) {
    // The search runs over UTF-8 bytes, while the scanner counts its location in UTF-16 units, so
    // the two must not be mixed.
    const std::string_view rest = scanner.remainder();
    std::size_t end = 0;
    while (end < rest.size()) {
        const auto c = static_cast<unsigned char>(rest[end]);
        if (c < 0x80) {
            if (isLineEnd(c)) break;
            ++end;
            continue;
        }
        // U+0085 is C2 85; U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
        if (c == 0xC2 && end + 1 < rest.size() && static_cast<unsigned char>(rest[end + 1]) == 0x85) break;
        // Both following bytes are compared only after the length check, so a sequence cut off at
        // the end of the text counts as ordinary text.
        if (c == 0xE2 && end + 2 < rest.size() && static_cast<unsigned char>(rest[end + 1]) == 0x80 &&
            (static_cast<unsigned char>(rest[end + 2]) == 0xA8 || static_cast<unsigned char>(rest[end + 2]) == 0xA9))
            break;
        // Stepping one byte at a time through a longer character does no harm: its continuation
        // bytes lie between 80 and BF and can never be taken for the lead bytes C2 or E2.
        ++end;
    }
    std::string line(rest.substr(0, end));
    // The move is measured in UTF-16 units: an "é" in the line is two bytes but advances the
    // scanner by one. The newline itself is left unread.
    scanner.setScanLocation(scanner.scanLocation() + utf16Length(line));
    return line;
}

// Tells a level from a word after the same code: "MV505" leaves "505", but "MVMAX 80" leaves "MAX
// 80", which must not be read as a volume.
bool startsWithDigit(const std::string& text) { return !text.empty() && text[0] >= '0' && text[0] <= '9'; }

// Denon volume text to dB: the first two characters minus 80, half a step more for a third
// character ("505" is -29.5); "99" is the bottom of the scale, -80.5.
double denonVolume(const std::string& text) {
    // Only these two characters form the whole number, so "80" gives 0 dB, and "995" gives the
    // bottom of the scale just as "99" does.
    const std::string whole = text.substr(0, 2);
    if (whole == "99") return -80.5;
    int number = 0;
    for (const char c : whole) {
        if (c < '0' || c > '9') break;
        number = number * 10 + (c - '0');
    }
    return number - 80 + (text.size() >= 3 ? 0.5 : 0.0);
}

// Text made up solely of the given characters comes back empty. Past that check at least one other
// character exists, so the search from the end cannot fail.
std::string trimmed(const std::string& text, std::string_view characters) {
    const auto first = text.find_first_not_of(characters);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

}  // namespace

// Each pass reads one reply from its start and then jumps behind the next carriage return.
// "MV505\rMUOFF\r" is read at 0 and at 6, after which nothing but the return is left and the loop
// ends. The first pass takes text of any length; later ones need more than one character.
void DenonFeedback::parseLines(CommandParser& parser, const std::string& text, const Dictionary& device) {
    std::size_t start = 0;
    for (bool first = true; start < text.size() && (first || text.size() - start > 1); first = false) {
        Scanner scanner(text.substr(start));
        // With nothing skipped, a code must stand exactly at the scan location, and spaces stay
        // part of the parameter and of the fixed positions used below.
        scanner.setCharactersToBeSkipped(std::nullopt);

        // Zone prefix.
        static constexpr std::pair<const char*, std::int64_t> kZones[] = {{"ZM", 1}, {"Z2", 2}, {"Z3", 3}, {"Z4", 4}};
        // The first prefix that matches is used up, and the rest is read as that zone's reply.
        // "ZM" followed by neither ON nor OFF falls through to the main-zone codes with the
        // remaining text.
        for (const auto& [prefix, zone] : kZones) {
            if (!scanner.scanString(prefix)) continue;
            if (scanner.scanString("ON")) {
                parser.incPower(1, zone, device);
            } else if (scanner.scanString("OFF")) {
                parser.incPower(0, zone, device);
            } else if (zone > 1) {
                // Only zones 2 to 4 carry mute, volume and input behind the zone prefix; the main
                // zone has its own codes for them further down.
                if (scanner.scanString("MUON")) {
                    parser.incMute(1, zone, device);
                } else if (scanner.scanString("MUOFF")) {
                    parser.incMute(0, zone, device);
                } else {
                    // Taking the whole rest of the line also keeps a zone's parameter from being
                    // tried as a main-zone code afterwards.
                    const std::string parameter = restOfLine(scanner);
                    if (startsWithDigit(parameter)) {
                        parser.incVolume(denonVolume(parameter), zone, device);
                    } else {
                        // Only names the receiver's code set knows as an input of that zone are inputs;
                        // the other zone replies (levels, sleep timers) share the form.
                        const std::string code = "Z" + std::to_string(zone) + parameter;
                        // Without an activity controller or a receiver code set there are no names
                        // to check against, so no input is reported.
                        const auto ac = parser.activityController();
                        const auto codeSet = ac ? ac->receiverCodeSet() : nullptr;
                        const std::optional<Array> names = codeSet ? codeSet->commandNamesForCode(code) : std::nullopt;
                        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Denon commandNamesForCode: %@ - %@", code,
                                         names ? Value(*names) : Value());
                        // The lookup uses the full code, such as "Z2SAT/CBL", but the input is
                        // reported without its prefix, as "SAT/CBL" for zone 2.
                        if (names && !names->empty()) parser.incInput(parameter, zone, device);
                    }
                }
            }
            // Leaving here keeps the other prefixes from being tried on what follows the one
            // already read.
            break;
        }

        // Main-zone codes.
        if (scanner.scanString("MV")) {
            const std::string volume = restOfLine(scanner);
            if (startsWithDigit(volume)) parser.incVolume(denonVolume(volume), 1, device);
        } else if (scanner.scanString("MU")) {
            // Whatever follows "MU" other than "ON" is reported as not muted.
            parser.incMute(scanner.scanString("ON") ? 1 : 0, 1, device);
        } else if (scanner.scanString("SI")) {
            parser.incInput(restOfLine(scanner), 1, device);
        } else if (scanner.scanString("MS")) {
            parser.incMode(restOfLine(scanner), device);
        }

        // Tuner and network codes. Their fixed positions count within the reply's own line, so
        // a short reply never reads into the next one.
        const std::string line = [&] {
            // A second scanner over a copy leaves the main one in front of the code. The line
            // therefore still includes the code, and position 4 is the first character after
            // "TFHD".
            Scanner lineScanner(std::string(scanner.remainder()));
            lineScanner.setCharactersToBeSkipped(std::nullopt);
            return restOfLine(lineScanner);
        }();
        if (scanner.scanString("TFHD")) {
            // Four characters of whole number and two of fraction follow the code. "TFHD010590"
            // gives "0105" and "90", shown as "105.9 FM"; "TFHD053000" becomes "530.0 AM".
            if (utf16Length(line) >= 10) {
                std::string whole = utf16Substring(line, 4, 4);
                std::string fraction = utf16Substring(line, 8, 2);
                whole.erase(0, whole.find_first_not_of('0') == std::string::npos ? whole.size() : whole.find_first_not_of('0'));
                // At most one zero is dropped, so a digit always remains after the point.
                if (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
                const long frequency = std::strtol(whole.c_str(), nullptr, 10);
                // Changes go into a copy of the tuner record and count only once it is stored; the
                // update is reported after that.
                auto record = parser.tunerRecordCopy();
                record.setObject(whole + "." + fraction + " " + (frequency < 151 ? "FM" : "AM"), "trackName");
                parser.storeTunerRecord(record);
                parser.incTunerUpdate(device);
            }
        } else if (scanner.scanString("NSE")) {
            const auto lineNumber = utf16CharacterAt(line, 3);
            // Display lines are taken only from the device this parser belongs to. The line number
            // must be a digit, which also bounds the list index below to 0 to 9.
            if (haveSameUUID(parser.device(), device) && lineNumber && *lineNumber >= '0' && *lineNumber <= '9') {
                const std::int64_t n = *lineNumber - '0';
                auto record = parser.tunerRecordCopy();
                std::size_t textStart = 4;
                const std::size_t length = utf16Length(line);
                if (n >= 1 && n <= 7 && length >= 5) {
                    if (*utf16CharacterAt(line, 4) & 8) record.setObject(n, "lineselect");
                    textStart = 5;
                }
                if (length > textStart) {
                    // A reply carries one display line, so the lines of earlier replies are kept.
                    // Padding to ten entries makes each index valid whichever line arrives first.
                    auto lines = record.objectForKey("lines").asArray() ? record.objectForKey("lines").asArray()->mutableCopy()
                                                                        : MutableArray::make();
                    while (lines.count() < 10) lines.addObject(std::string());
                    lines.replaceObjectAtIndex(static_cast<std::size_t>(n),
                                               trimmed(utf16Substring(line, textStart, length - textStart), " \t\r\n\v\f/"));
                    record.setObject(lines.copy(), "lines");
                    parser.storeTunerRecord(record);
                    parser.incTunerUpdate(device);
                }
            }
        } else if (scanner.scanString("HD") && haveSameUUID(parser.device(), device)) {
            static constexpr struct {
                const char* code;
                const char* key;
                std::int32_t feedback;  // 0: none of its own
            } kFields[] = {{"ARTIST", "artist", FeedbackArtistName},
                           {"ALBUM", "album", 0},
                           {"TITLE", "trackName", FeedbackSongTitle},
                           {"ST NAME", "channel", FeedbackStationName}};
            // The first matching name ends the search. "HDARTIST Miles" stores "Miles" as the
            // artist.
            for (const auto& field : kFields) {
                if (!scanner.scanString(field.code)) continue;
                const std::string value = trimmed(restOfLine(scanner), " \t");
                auto record = parser.tunerRecordCopy();
                // An empty value removes the key, so the previous track's text does not linger in
                // the record.
                if (value.empty())
                    record.removeObjectForKey(field.key);
                else
                    record.setObject(value, field.key);
                if (field.feedback) parser.incFeedbackParam(field.feedback, Value(), value, device, 0);
                parser.storeTunerRecord(record);
                // If removing a key has left the record empty, it is still stored, but no tuner
                // update is reported.
                if (!record.empty()) parser.incTunerUpdate(device);
                break;
            }
        }

        // On to the next reply: past the next carriage return and the spaces and returns after it.
        const auto cr = text.find('\r', start);
        if (cr == std::string::npos) break;
        // The new start always lies beyond the return just found, so each pass moves forward and
        // the loop must end.
        start = text.find_first_not_of(" \r", cr);
        if (start == std::string::npos) break;
    }
}

void DenonFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    // At this stage the scanner already holds a single line, so the line buffer is bypassed.
    if (context.stage == FeedbackStage::Line) {
        parseLines(context.parser, context.scanner->string(), reply.device);
        return;
    }
    // Through the line buffer, so that a reply split across deliveries still arrives whole.
    context.parser.appendToDBuffer(reply.text, reply.device);
    while (const auto line = context.parser.nextDBufferLine(reply.device)) parseLines(context.parser, *line, reply.device);
}
