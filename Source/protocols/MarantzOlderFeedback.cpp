// Older Marantz receivers, one status per line:
//
//   "@PWR:2", "@AMT:1", "@VOL:-355", "@SRC:B", "@SUR:0F"
//
// Values belong to the parser's receiver zone. A line that does not fit is logged at the trace level.

#include "protocols/MarantzOlderFeedback.h"

#include <array>
#include <string>
#include <string_view>

#include "feedback/CommandParser.h"
#include "platform/Utf16.h"
#include "protocols/ReceiverFeedbackHelpers.h"

namespace {

struct CharacterName {
    char16_t character;
    std::string_view name;
};

constexpr std::array<CharacterName, 22> kMarantzInputs = {{
    {u'1', "TV"},       {u'2', "DVD"},   {u'3', "VCR1"},  {u'4', "VCR2"}, {u'5', "DSS/VCR2"}, {u'6', "LD"},
    {u'7', "USB"},      {u'8', "NETWORK"}, {u'9', "AUX1"}, {u'A', "AUX2"}, {u'B', "CD"},       {u'C', "CD"},
    {u'D', "CDR"},      {u'E', "TAPE"},  {u'F', "TUNER"}, {u'G', "FM"},   {u'H', "AM"},       {u'J', "XM"},
    {u'K', "FM2"},      {u'L', "AM2"},   {u'M', "BD"},    {u'N', "M-XPort"},
}};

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
    if (const auto c = utf16CharacterAt(text, index)) {
        for (const CharacterName& entry : table) {
            if (entry.character == *c) return std::string(entry.name);
        }
    }
    return std::string(text);
}

}  // namespace

void MarantzOlderFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    Scanner& scanner = *context.scanner;
    const std::int64_t zone = parser.receiverZone();
    const std::string& line = scanner.string();
    if (scanner.scanString("@PWR:")) {
        int n = 0;
        if (!scanner.scanInt(&n)) return logIgnoredLine("marantzOlderLineFeedback", "no power number", line);
        parser.incPower(n == 2 ? 1 : 0, zone, reply.device);
    } else if (scanner.scanString("@AMT:")) {
        int n = 0;
        if (!scanner.scanInt(&n)) return logIgnoredLine("marantzOlderLineFeedback", "no mute number", line);
        parser.incMute(n == 2 ? 1 : 0, zone, reply.device);
    } else if (scanner.scanString("@VOL:")) {
        const auto volume = decodeMarantzVolume(scanner.remainder());
        if (!volume) return logIgnoredLine("marantzOlderLineFeedback", "short volume", line);
        parser.incVolume(*volume, zone, reply.device);
    } else if (scanner.scanString("@SRC:")) {
        const std::string_view rest = scanner.remainder();
        if (!rest.empty()) parser.incInput(Value(nameForCharacter(kMarantzInputs, rest, 0)), zone, reply.device);
    } else if (scanner.scanString("@SUR:")) {
        const std::string_view rest = scanner.remainder();
        if (utf16Length(rest) >= 2) parser.incMode(Value(nameForCharacter(kMarantzSurroundModes, rest, 1)), reply.device);
    } else {
        logIgnoredLine("marantzOlderLineFeedback", "unknown line", line);
    }
}

std::optional<double> decodeMarantzVolume(std::string_view text) {
    // Three characters: a sign or digit, then digits. A text cut short is no volume at all, not 0 dB.
    if (text.size() < 3) return std::nullopt;
    const char sign = text[0];
    if (sign != '-' && sign != '+' && (sign < '0' || sign > '9')) return std::nullopt;
    int whole = (sign >= '0' && sign <= '9') ? sign - '0' : 0;
    for (std::size_t i = 1; i < 3; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        whole = whole * 10 + (text[i] - '0');
    }
    const bool negative = sign == '-';
    double volume = negative ? -whole : whole;
    // A fourth character "5" is half a dB further from zero.
    if (text.size() > 3 && text[3] == '5') volume += negative ? -0.5 : 0.5;
    return volume;
}
