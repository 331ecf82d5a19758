// Command parameters in the devices' own notations: which format a command's parameter uses,
// a value as native text, typed text as native text, native text as readable text, and the
// labels of the parameter fields.

#include <utility>

#include "activities/ActivityController.h"
#include "codesets/TovrinCodeSet.h"
#include "config/SonosNativeIdentifier.h"
#include "config/TovrinConfiguration.h"
#include "foundation/FormatNumbers.h"
#include "foundation/StringEscaping.h"
#include "foundation/StringParsing.h"
#include "foundation/UnicodeText.h"
#include "platform/Format.h"
#include "platform/Utf16.h"

namespace {

// The low 8 bits of a whole number (two's complement, so -1 is FF).
std::string hexByte(std::int64_t value) { return stringWithFormat("%02X", static_cast<std::uint8_t>(value)); }

// Writes the bytes as visible escape text, not as raw bytes: (0, 45) gives the eight characters
// \x00\x2D.
std::string escapedBytePair(std::int64_t first, std::int64_t second) {
    return "\\x" + hexByte(first) + "\\x" + hexByte(second);
}

// The platform's 32-bit reading of a text's whole number: saturated, 0 when there is none.
std::int32_t intValue(std::string_view text) {
    // The limits are tested in 64 bits before the cast, which would otherwise wrap: 4294967297
    // would come out as 1.
    const std::int64_t value = integerValue(text);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

// Two digits are a minimum here, not a cut to one byte as in hexByte: 300 gives "12C" and -1 gives
// "FFFFFFFF". A text without a number gives "00".
std::string hexOfIntValue(std::string_view text) {
    return stringWithFormat("%02X", static_cast<std::uint32_t>(intValue(text)));
}

// ASCII only: the texts upper-cased here are node and MAC addresses.
std::string upperCased(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The second argument is a set of characters, not a substring: " ." removes spaces and points
// wherever they stand.
std::string withoutCharacters(std::string text, std::string_view removed) {
    std::erase_if(text, [removed](char c) { return removed.find(c) != std::string_view::npos; });
    return text;
}

// A typed volume or level: read as a number in the normalised scale and written natively, unless
// the text holds letters (a name, not a number) or starts with no number at all.
void convertNumber(std::int64_t format, std::optional<std::string>& text) {
    // The letter test looks at the whole text and comes before the scan, which reads just the
    // start. A name that begins with digits therefore stays as typed.
    if (!text || containsCharacter(*text, isLetterCharacter)) return;
    const std::optional<float> value = scanLeadingFloat(*text);
    if (!value) return;
    // htonVolume changes the scale and deviceNativeFormatString then applies the notation, so both
    // must be given the same format.
    text = ActivityController::deviceNativeFormatString(ActivityController::htonVolume(*value, format), format);
}

std::string denonVolumeText(float value) {
    if (value == -80.5f) return "995";
    // The half step belongs to the dB value below: -40.5 is "39" and a half, 0.5 is "80" and a half.
    const float whole = static_cast<float>(floorToInteger(value));
    // A fraction of whatever size counts as the half step, so -35.2 is written like -35.5: floor
    // -36, then 44, then "445".
    const bool half = value != whole;
    return zeroPadded(std::to_string(saturatingAdd(floorToInteger(value), 80)), 2) + (half ? "5" : "");
}

// The byte offset where the last character of a UTF-8 text starts.
std::size_t lastCharacterOffset(std::string_view text) {
    // The text must not be empty, or the subtraction wraps round to a huge offset. The caller
    // tests for this first. The loop then steps back over UTF-8 continuation bytes, whose top two
    // bits are 10.
    std::size_t at = text.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

// Searches the configured rooms for the Sonos device whose serial number, once turned into the
// native form, equals the identifier. The configuration holds serials rather than native
// identifiers, so the conversion has to run for each candidate.
std::optional<std::string> sonosPlayerName(const std::string& nativeIdentifier) {
    for (const Value& room : TovrinConfiguration::shared().roomsArray()) {
        const OptionalContainer<Array> devices = room.objectForKey("devices").asArray();
        if (!devices) continue;
        for (const Value& device : *devices) {
            if (device.objectForKey("codesetuuid").asString() != kCodeSetSonos) continue;
            const std::optional<std::string> serial = device.objectForKey("serial").asString();
            if (!serial || serialNumberToSonosNative(serial, true, false) != nativeIdentifier) continue;
            // The first match ends the search even if that device has no name. The result is then
            // empty, and normalizeParamString shows the native text instead.
            return device.objectForKey("name").asString();
        }
    }
    return std::nullopt;
}

using Label = std::pair<std::optional<std::string>, std::optional<std::string>>;  // label, example

// Field 0 is named by the format and field 1 by the command; other fields get an empty label.
// Brightness is what remains when no special command matches, so a new light command with a
// different value needs its own line above it.
Label lightLabel(std::int64_t format, std::string_view command, std::int64_t paramNum) {
    if (paramNum == 0) return {format == 519 ? "Group ID" : format == 522 ? "Scene ID" : "Light ID", std::nullopt};
    if (paramNum != 1) return {};
    if (command == ".LIGHT TEMPERATURE") return {"Temperature", "(153-500)"};
    // The suffix test also accepts commands with something in front of LIGHT, whereas the
    // temperature and mode commands must match in full.
    if (command.ends_with("LIGHT EFFECT")) return {"Effect", "(none/colorloop)"};
    if (command.ends_with("LIGHT COLOR SPACE")) return {"Color Space", "([0.5128,0.4147])"};
    if (command == ".LIGHT MODE") return {"Mode", "(hs/xy/ct)"};
    return {"Brightness", "(0-255)"};
}

Label integrationLabel(std::string_view command, std::int64_t paramNum) {
    // There is no space after LIGHT in this prefix, so longer family names that begin this way are
    // included. The contact and button tests below require the space.
    if (command.starts_with(".LIGHT")) {
        switch (paramNum) {
        case 0: return {"Integration ID", "[1:2:3]"};
        case 1: return {"Brightness", "0-100"};
        case 2: return {"Fade (seconds)", "0"};
        default: return {};
        }
    }
    if (command.starts_with(".CONTACT ")) {
        switch (paramNum) {
        case 0: return {"Integration ID", "[1:2:3]"};
        case 1: return {"Relay Number", "(1-8)"};
        case 2: return {"Duration (1/2 Seconds)", "(1-245)"};
        default: return {};
        }
    }
    if (command.starts_with(".BUTTON ")) {
        switch (paramNum) {
        case 0: return {"Integration ID", "[1:2:3]"};
        case 1: return {"Button Number", "(1-24)"};
        default: return {};
        }
    }
    return {};
}

// Format 2100 shows the Celsius range and the formats 2101 and 2102 the Fahrenheit one. The
// numbers agree with the limits that thermostatLimitsForDict reports, so a change to one belongs
// in the other too.
Label climateLabel(std::int64_t format, std::string_view command, std::int64_t paramNum) {
    const std::string example = format == 2100 ? "(9-32)" : "(50-90)";
    switch (paramNum) {
    case 0: return {"Location", std::nullopt};
    case 1:
        // Field 1 is the lower bound just for range commands, where field 2 carries the upper one.
        // Otherwise it is the single set point.
        return {command.find("RANGE") != std::string_view::npos ? "Temperature (Low)" : "Temperature", example};
    case 2: return {"Temperature (High)", example};
    default:
        // Further fields have no label of their own but keep the example.
        if (paramNum > 2) return {std::nullopt, example};
        return {};
    }
}

// Rows of the label table: the fields of each format, by parameter number.
Label paramLabel(std::int64_t format, std::string_view command, std::int64_t paramNum) {
    // Turns a parameter number into a row's field. A negative number or one past the end gives an
    // empty label instead of a read outside the list, so rows may have different lengths.
    auto byNumber = [paramNum](std::initializer_list<Label> fields) -> Label {
        if (paramNum < 0 || paramNum >= static_cast<std::int64_t>(fields.size())) return {};
        return fields.begin()[paramNum];
    };
    const std::nullopt_t none = std::nullopt;
    // This test precedes the switch and ignores the parameter number: each field of a volume
    // format is labelled the same way. Format 499 is outside the range and ends in the default
    // case.
    if (format >= 1 && format <= 498) return {"Volume", "(-42.5)"};
    switch (format) {
    case 500: case 501: return byNumber({{"Node", "(A1 B2 C3)"}, {"Brightness", "(0-255)"}});
    case 502: case 513: return byNumber({{"Scene", "(1-240)"}});
    case 503: return byNumber({{"Scene", "(12345)"}, {"Brightness", "(0-255)"}});
    case 504:
        return byNumber({{"Integration ID", none}, {command == ".LIFT SET" ? "Shade Height" : "Brightness", "(0-100)"}});
    case 505: return byNumber({{"Integration ID", none}, {"Button ID", none}});
    case 506: return byNumber({{"Program ID", "(0002)"}});
    case 507: return byNumber({{"Somfy ID", none}});
    case 508: return byNumber({{"Port", "(1-4)"}, {"State", "(0 or 1)"}});
    case 509: case 512: case 519: case 522: return lightLabel(format, command, paramNum);
    case 510: return byNumber({{"Light ID", none}, {"Saturation", "(0-255)"}});
    case 511: return byNumber({{"Light ID", none}, {"Hue", "(0-65535)"}});
    case 514: return byNumber({{"Device Name", none}, {"Brightness", "(0-100)"}});
    case 515: return byNumber({{"Device ID", none}});
    case 516: return integrationLabel(command, paramNum);
    case 518: return byNumber({{"Light ID", none}, {"Power", "(0 or 1)"}});
    case 520: return byNumber({{"Device ID", "(12345)"}, {"Level", "(0-100)"}});
    case 521: return byNumber({{"Scene ID", "(12345)"}, {"Level", "(0-100)"}});
    case 523: return byNumber({{"Button ID", none}});
    case 1000: return byNumber({{"Channel", "(123)"}});
    // This row and the next one bypass byNumber, so the label applies to whatever parameter number
    // is asked for.
    case 2000: return {"Application", "(VLC)"};
    case 2001: return {"AppleScript", "(/home/user/Scripts/Example.scpt)"};
    case 2002: return byNumber({{"Sonos Source", none}});
    case 2003: return byNumber({{"MAC Address", "(MAC Address)"}});
    case 2100: case 2101: case 2102: return climateLabel(format, command, paramNum);
    case 2103: return byNumber({{"Location", none}, {"Away Status", "(0 or 1)"}});
    case 2104: return byNumber({{"Camera", none}});
    case 2105: return byNumber({{"Alarm", none}, {"Status", "(ok/warning/emergency)"}});
    default: return {};
    }
}

}  // namespace

// Returns 0 when no format applies, and userParamsToNativeString leaves such parameters as typed.
// The two commands with fixed formats are answered without a code set; the remaining dotted
// commands need one.
std::int64_t ActivityController::getParamFormat(std::string_view command, TovrinCodeSet* codeSet) {
    if (command == "+WAKE ON LAN") return 2003;
    // The undotted spelling is mapped before the test for the leading point, which would otherwise
    // reject it with 0.
    if (command == "SET VOLUME") command = ".VOLUME SET";
    if (!command.starts_with(".")) return 0;
    if (command == ".CHANNEL SET") return 1000;
    if (!codeSet) return 0;
    // The family is the text before the first space: ".VOLUME SET" looks up ".VOLUME FORMAT". A
    // command without a space is its own family, because substr then takes the whole text.
    const std::string_view family = command.substr(0, command.find(' '));
    return integerValueOfObject(codeSet->codeWithName(stringWithFormat("%@ FORMAT", family)));
}

// Expects a value that is already in the device's scale; only the notation is chosen here. Where
// normalizeParamString has a case for the same format, the two must stay in step, since it turns
// native text back into readable text.
std::string ActivityController::deviceNativeFormatString(float value, std::int64_t format) {
    if (value == 0) value = 0;  // -0 reads as 0, so it takes the "+" of the signed formats
    const std::int64_t cut = cutToInteger(value);
    // Rounds down, away from zero for negative fractions: -40.5 becomes -41.
    const std::int64_t floor = floorToInteger(value);
    switch (format) {
    case 1: case 10:
        return stringWithFormat("%.1f", value);
    case 2:
        // Tenths without a point: 24.5 goes out as "245", and normalizeParamString puts the point
        // back before the last character.
        return std::to_string(cutToInteger(value * 10));
    case 4:
        // Half a dB is one count, with -80 at 39: -30 gives 139, written "8B".
        return hexByte(cutToInteger((value + 80) * 2 + 39));
    case 5: case 200: case 203:
        // Negative values go out as the low byte in two's complement: -20 gives "EC".
        return hexByte(cut);
    case 6:
        // The format writes the minus sign itself, so just the plus has to be added: 3 gives
        // "+3.0" and -3 gives "-3.0".
        return (value >= 0 ? "+" : "") + stringWithFormat("%.1f", value);
    case 7: {
        // One character; outside ASCII there is no character to send.
        if (floor < 1 - '0' || floor > 0x7F - '0') return std::string();
        // The value is an offset from the character "0": 5 gives "5" and 12 gives "<". The test
        // above admits -47 to 79, which are the codes 1 to 127, and so also keeps out the zero
        // byte.
        return std::string(1, static_cast<char>('0' + floor));
    }
    case 8:
        // The sign decides which byte carries the value. -20 gives \xEC\x00, with 236 in the first
        // byte, and 20 gives \x00\x14.
        return value < 0 ? escapedBytePair(cutToInteger(value + 256), 0) : escapedBytePair(0, cut);
    case 9:
        // Zero has no sign and three digits, so it must be caught before the signed form, where 5
        // is "+5" and -5 is "-5".
        if (value == 0) return "000";
        return (value >= 0 ? "+" : "") + std::to_string(floor);
    case 11:
        // Counts in half steps: 22.5 gives 45, written "2D".
        return hexByte(cutToInteger(value * 2));
    case 50:
        return denonVolumeText(value);
    case 100:
        // Half steps counted from -80.5, padded to three digits: -40 gives 81, written "081".
        return zeroPadded(shortestDecimalString((value + 80.5f) * 2), 3);
    case 101:
        // -30 gives "51". The saturating addition keeps a huge typed number from overflowing.
        return zeroPadded(std::to_string(saturatingAdd(cut, 81)), 2);
    case 202:
        return escapedBytePair(0, cut);
    case 204:
        // The second byte is 213 less the first, so the low bytes of the pair add up to 213: 20
        // gives \x14\xC1. The subtraction is unsigned because it may wrap there, while a signed
        // one could overflow for extreme values.
        return escapedBytePair(cut, static_cast<std::int64_t>(213 - static_cast<std::uint64_t>(cut)));
    case 300: case 301: case 400: case 401: case 402: case 405: case 407: case 508:
        return std::to_string(cut);
    case 304:
        return stringWithFormat("%03d", cut);
    case 403: case 404: case 507: case 800:
        return stringWithFormat("%02d", cut);
    case 500:
        return stringWithFormat("%02X", cut);
    default:  // 302, 510, 511 and every format without a notation of its own
        return std::to_string(floor);
    }
}

void ActivityController::userParamsToNativeString(std::int64_t format, std::optional<std::string>* p1,
                                                  std::optional<std::string>* p2) {
    // Local empty texts take the place of null pointers, so the cases below test just for a
    // missing text. What is written to them is lost on return.
    std::optional<std::string> none;
    std::optional<std::string>& first = p1 ? *p1 : none;
    std::optional<std::string> noneSecond;
    std::optional<std::string>& second = p2 ? *p2 : noneSecond;
    switch (format) {
    case 0: case 516: case 1000: case 506:
        // These formats send what was typed, without conversion.
        return;
    case 500:
        // "a1.b2 c3" becomes "A1B2C3". normalizeParamString splits the six digits into pairs
        // again.
        if (first) first = withoutCharacters(upperCased(*first), " .");
        // The brightness is typed in decimal and sent in hexadecimal: "255" becomes "FF".
        if (second) second = hexOfIntValue(*second);
        return;
    case 501:
        // Eight characters is the length of three pairs with separators. Texts of another length,
        // or with the ZW prefix, pass through unchanged.
        if (first && utf16Length(*first) == 8 && !first->starts_with("ZW")) {
            // Drops one leading zero from the pairs after a space: "0A 0B 0C" becomes "0A B C".
            // Only one zero goes, so "00" still leaves "0".
            std::string node = stringByReplacingOccurrencesOfString(upperCased(*first), " 0", " ");
            // The first pair has no space before it, so its zero needs a step of its own: "0A B C"
            // becomes "A B C".
            if (node.starts_with("0")) node.erase(0, 1);
            first = stringByReplacingOccurrencesOfString(node, ".", " ");
        }
        return;
    case 502:
        // "18" becomes "12", since the scene number is typed in decimal and sent in hexadecimal.
        if (first) first = hexOfIntValue(*first);
        return;
    case 800:
        // Both parameters are numbers here and are padded without a change of scale: "5" becomes
        // "05". A text that starts with no number stays as it is.
        for (std::optional<std::string>* text : {&first, &second})
            if (*text)
                if (const std::optional<float> value = scanLeadingFloat(**text)) *text = deviceNativeFormatString(*value, 800);
        return;
    case 2003:
        // "00:1a:2b:3c:4d:5e" becomes "001A2B3C4D5E".
        if (first) first = withoutCharacters(upperCased(*first), ":-() ");
        return;
    default:
        // For the remaining formats the second parameter stays as typed.
        convertNumber(format, first);
        return;
    }
}

std::optional<std::string> ActivityController::normalizeParamString(const std::optional<std::string>& native, std::int64_t paramID,
                                                                    std::int64_t format) {
    // A missing text stays missing. Text that a case below cannot read is returned unchanged, so
    // the user sees the native form rather than a made-up number.
    if (!native) return std::nullopt;
    const std::string& text = *native;
    switch (format) {
    case 2: case 10: {
        // Tenths without a point ("245"); format 10 goes out with its point already ("24.5"),
        // which must not gain a second one.
        if (text.empty() || text.find('.') != std::string::npos) return text;
        const std::size_t last = lastCharacterOffset(text);
        // "245" becomes "24.5". The split is at a character boundary, so a multi-byte last
        // character stays whole.
        return text.substr(0, last) + "." + text.substr(last);
    }
    case 3: case 9: case 201:
        // These formats carry whole numbers, and the text gets its decimal without being tested
        // for a number: "+5" becomes "+5.0".
        return text + ".0";
    case 6:
        return text.find('.') != std::string::npos ? text : text + ".0";
    case 7: {
        const std::optional<char16_t> code = utf16CharacterAt(text, 0);
        // The reverse of adding the value to the character "0": "<" has code 60 and gives "12".
        return code ? std::to_string(static_cast<int>(*code) - 48) : text;
    }
    case 11: case 200: case 203: {
        const std::optional<std::uint32_t> value = scanLeadingHex(text);
        if (!value) return text;
        // Format 11 counts in half steps, so "2C" is 44 and gives "22". For the other two the byte
        // is the value.
        return std::to_string(format == 11 ? *value / 2 : *value);
    }
    case 50:
        return shortestDecimalString(decodeDenonVolume(text));
    case 100: {
        const std::optional<std::int64_t> value = scanLeadingInteger(text);
        // "081" gives 81 * 0.5 - 80.5, which is -40.
        return value ? shortestDecimalString(static_cast<float>(*value) * 0.5f - 80.5f) : text;
    }
    case 101: {
        const std::optional<std::int64_t> value = scanLeadingInteger(text);
        if (!value) return text;
        // "51" gives -30. A count of zero reads as -81.5, half a step below what the subtraction
        // would give.
        return shortestDecimalString(*value == 0 ? -81.5f : static_cast<float>(*value) - 81);
    }
    case 204: {
        const std::optional<char16_t> code = utf16CharacterAt(text, 0);
        // Reads the raw first character, not escape text: "A" gives "65". Just the low byte of its
        // code counts.
        return code ? std::to_string(static_cast<std::uint8_t>(*code)) : text;
    }
    case 304: case 403: case 404: case 800: {
        std::size_t zeros = 0;
        while (text.size() - zeros >= 2 && text[zeros] == '0') ++zeros;
        // The loop stops before the last character, so "007" gives "7" and "000" still gives "0".
        return text.substr(zeros);
    }
    case 500:
        // "A1B2C3" becomes "A1 B2 C3". A node of another length, such as one already spaced, is
        // returned as it is.
        if (paramID == 0 && utf16Length(text) == 6)
            return utf16Substring(text, 0, 2) + " " + utf16Substring(text, 2, 2) + " " + utf16Substring(text, 4, 2);
        if (paramID == 1) {
            const std::optional<std::uint32_t> value = scanLeadingHex(text);
            return value ? std::to_string(*value) : text;
        }
        return text;
    case 501:
        if (paramID == 0) {
            const std::vector<std::string_view> parts = componentsSeparatedByString(text, " ");
            // The padding below is meant for a node of exactly three parts; other texts are shown
            // untouched.
            if (parts.size() != 3) return text;
            std::string node;
            for (std::string_view part : parts) {
                if (!node.empty()) node += " ";
                // Restores the zero that userParamsToNativeString removed: "A B 10" becomes "0A 0B
                // 10".
                if (utf16Length(part) == 1) node += "0";
                node += part;
            }
            return node;
        }
        return text;
    case 502:
        if (paramID == 0) {
            const std::optional<std::uint32_t> value = scanLeadingHex(text);
            return value ? std::to_string(*value) : text;
        }
        return text;
    case 2002:
        // An identifier that matches no configured player is shown as it is.
        if (paramID == 0) return sonosPlayerName(text).value_or(text);
        return text;
    default:
        return text;
    }
}

std::optional<std::string> ActivityController::getParamLabel(std::int64_t format, std::string_view command, std::int64_t paramNum,
                                                             std::optional<std::string>* placeholder) {
    // The label texts are their own English keys; other languages are not shipped.
    Label label = paramLabel(format, command, paramNum);
    // The placeholder is written even when there is no example, which clears an old one. Moving
    // the example out leaves the label itself intact for the return.
    if (placeholder) *placeholder = std::move(label.second);
    return label.first;
}
