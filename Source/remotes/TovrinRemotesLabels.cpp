/*
 * Turns command names into the text and image names that remotes, action panels and widgets show.
 * Text comes from a fixed table first; a command without an entry is capitalized word by word, and
 * then acronyms and mixed-case words are written over it in their proper spelling. That second
 * path works on code points and keeps the name, its folded copy and the label equally long, so a
 * position found in one holds in the others. Images come from separate tables for each kind of
 * display, and a widget's image can in turn be looked up for a short text.
 */
#include "remotes/TovrinRemotes.h"

#include <string>
#include <utility>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "foundation/UnicodeText.h"

namespace {

using LabelPair = std::pair<std::string_view, std::string_view>;

// Labels that the capitalizing rules could not produce. A key must equal the command exactly, case
// included, and an entry here bypasses labelFromName: "MENU DVD" gives "DVD", where the rules
// would give "Menu DVD".
constexpr LabelPair kLabelTable[] = {
    {"MENU MAIN", "Menu"},
    {"MENU POP UP", "Popup"},
    {"MENU TOP", "Top"},
    {"MENU DVR", "DVR"},
    {"MENU DVD", "DVD"},
    {"MENU HOME", "Home"},
    {"MENU OPTIONS", "Options"},
    {"PAGE UP", "Up"},
    {"PAGE DOWN", "Down"},
    {"PAGE FIRST", "First Page"},
    {"PAGE LAST", "Last Page"},
    {"WINDOWS START", "Start"},
    {"DIGIT 100", "100"},
    {"DIGIT ENTER", "Enter"},
    {"DIGIT SEPARATOR", "-"},
    {"NOW PLAYING", "List"},
    {"LIVE TV", "Live"},
    {"ON SCREEN DISPLAY", "OSD"},
    {"PREVIOUS CHANNEL", "Pre-Ch"},
    {"DNIE TOGGLE", "DNIe"},
    {"PIP TOGGLE", "PIP"},
    {"OPEN CLOSE", "Eject"},
    {"RECORD", "\u2022 Rec"},
    {"PLAY PAUSE TOGGLE", "Play/Pause"},
    {"FUNCTION YELLOW", "A"},
    {"FUNCTION RED", "C"},
    {"FUNCTION GREEN", "D"},
    {"FUNCTION BLUE", "B"},
    {"+WAKE ON LAN", "Wake-on-LAN"},
};

// Written in capitals where they stand as whole words: "HDMI 1" is first capitalized to "Hdmi 1"
// and then becomes "HDMI 1". The "HD" inside it is passed over because a letter follows.
constexpr std::string_view kAcronyms[] = {
    "AAC",  "AM",   "APM",   "ARC",  "AV",   "BD",   "BG",  "CC",   "CD",   "CDR",  "CGDSX", "CSII",  "DAB",  "DAT",  "DB",
    "DBS",  "DD",   "DLNA",  "DMA",  "DNA",  "DND",  "DR",  "DRC",  "DSP",  "DSX",  "DTS",   "DTV",   "DVD",  "DVI",  "DVR",
    "EDID", "EQ",   "ES",    "EX",   "FL",   "FM",   "FPS", "GUI",  "HD",   "HDP",  "HDMI",  "HMG",   "IEEE", "IP",   "IR",
    "ISF",  "LCR",  "LD",    "LFE",  "LR",   "MCACC", "MCX", "MD",  "MHL",  "MTS",  "NTSC",  "OSD",   "PAL",  "PC",   "PIP",
    "PL",   "PLII", "PPV",   "PQLS", "PTY",  "PVR",  "RCA", "RDS",  "RGB",  "RS",   "RT",    "SACD",  "SAP",  "SB",   "SBL",
    "SBR",  "SBS",  "SECAM", "SEN",  "SP",   "SRGB", "SRS", "STB",  "THX",  "TP",   "TV",    "URL",   "USB",  "VCR",  "VDP",
    "VGA",  "VOD",  "WHM",   "YPAO", "XBMC", "XLR",  "XM",  "XMHD", "XV"};

// These are matched anywhere in a name, even inside a longer word, and are written after the
// acronyms. "PLIIX MOVIE" goes from "Pliix Movie" to "PlIIx Movie" by "IIx", then to "PLIIx Movie"
// by "PLIIx".
constexpr std::string_view kMixedCaseWords[] = {
    "1080i",   "1080p", "480i", "480p",  "576i", "576p", "720i", "720p", "AirPlay", "AuxiPod", "AuxNet", "DVol",   "HDRadio",
    "IIx",     "IIz",   "iLink", "iPod", "iRadio", "MCh", "PL2x", "PL2z", "PLIIx",  "PLIIz",   "TrueHD", "Update", "vTuner"};

// Images for remote items. A command left out here is shown as text by dictForCommand, so adding a
// row replaces that command's text with a picture.
constexpr LabelPair kRemoteImages[] = {
    {"OPEN CLOSE", "vr-eject"},       {"VOLUME UP", "vr-volup"},          {"VOLUME DOWN", "vr-voldown"},
    {"MUTE TOGGLE", "vr-mute"},       {"PLAY PAUSE TOGGLE", "vr-playpause"}, {"SLOW FORWARD", "vr-slowforward"},
    {"SLOW REVERSE", "vr-slowreverse"}, {"RECORD", "vr-record"},          {"STOP", "vr-stop"},
    {"CIRCLE", "vr-ps-circle"},       {"TRIANGLE", "vr-ps-triangle"},     {"SQUARE", "vr-ps-square"},
    {"X", "vr-ps-x"},                 {"THUMB UP", "vr-thumbup"},         {"THUMB DOWN", "vr-thumbdown"},
    {"MENU HOME", "vr-home"},         {"HOME", "vr-home"},                {"TV", "vr-tv"},
    {"SLEEP", "vr-sleep"},            {"BACK", "vr-back"},                {"PAGE UP", "vr-pageup"},
    {"PAGE DOWN", "vr-pagedown"},     {"TOOLS", "vr-tools"},              {"PLAYSTATION", "logo-ps"},
    {"XBOX", "logo-xbox"},            {"NETFLIX", "logo-netflix"},        {"AMAZON", "logo-amazon"},
    {"SKYPE", "logo-skype"},          {"PANDORA", "logo-pandora"},        {"SPOTIFY", "logo-spotify"},
    {"DISH", "logo-dish"},
};

// The same command can have another image here than in the tables for remotes and widgets: "BACK"
// is "ap-back" here, "vr-back" on a remote and "ap-return" on a widget.
constexpr LabelPair kActionPanelImages[] = {
    {"*", "ap-asterisk"},
    {"BACK", "ap-back"},
    {"CHAPTER NEXT", "ap-forward"},
    {"CHAPTER PREVIOUS", "ap-reverse"},
    {"CIRCLE", "ap-aux"},
    {"CURSOR UP", "ap-dpad-up"},
    {"CURSOR DOWN", "ap-dpad-down"},
    {"CURSOR LEFT", "ap-dpad-left"},
    {"CURSOR RIGHT", "ap-dpad-right"},
    {"CURSOR ENTER", "ap-dpad-enter"},
    {"OPEN CLOSE", "ap-disc-eject-alt"},
    {"FORWARD", "ap-forward"},
    {"HOME", "ap-home"},
    {"LIVE TV", "ap-tv"},
    {"MENU HOME", "ap-home"},
    {"MUTE TOGGLE", "ap-vol-mute"},
    {"NEXT", "ap-next"},
    {"PAUSE", "ap-pause"},
    {"PLAY", "ap-play"},
    {"PLAY PAUSE TOGGLE", "ap-playpause"},
    {"POWER TOGGLE", "ap-power"},
    {"PREVIOUS", "ap-back"},
    {"REPLAY", "ap-replay"},
    {"REVERSE", "ap-reverse"},
    {"SKIP", "ap-skip"},
    {"SLOW FORWARD", "ap-slow-forward"},
    {"SLOW REVERSE", "ap-slow-reverse"},
    {"STOP", "ap-stop"},
    {"THUMB DOWN", "ap-thumbsdown"},
    {"THUMB UP", "ap-thumbsup"},
    {"TV", "ap-tv"},
    {"VOLUME DOWN", "ap-minus"},
    {"VOLUME UP", "ap-plus"},
};

// The image found here can serve as the key into kShortNames: "PLAY PAUSE TOGGLE" gives
// "ap-playpause", whose short name is "Play". Some images, such as "ap-function" and "ap-record",
// have no short name.
constexpr LabelPair kWidgetImages[] = {
    {"PLAY", "ap-play"},           {"PLAY PAUSE TOGGLE", "ap-playpause"}, {"PAUSE", "ap-pause"},
    {"REVERSE", "ap-reverse"},     {"FORWARD", "ap-forward"},             {"REPLAY", "ap-replay"},
    {"PREVIOUS", "ap-previous"},   {"NEXT", "ap-next"},                   {"MENU HOME", "ap-home"},
    {"STOP", "ap-stop"},           {"RETURN", "ap-return"},               {"BACK", "ap-return"},
    {"SEARCH", "ap-asterisk"},     {"CHANNEL UP", "ap-plus"},             {"CHANNEL DOWN", "ap-minus"},
    {"POWER TOGGLE", "ap-power"},  {"RECORD", "ap-record"},               {"SKIP", "ap-skip"},
    {"SLOW FORWARD", "ap-slow-forward"}, {"SLOW REVERSE", "ap-slow-reverse"}, {"FUNCTION GREEN", "ap-function-green"},
    {"FUNCTION RED", "ap-function"}, {"FUNCTION BLUE", "ap-function"},     {"FUNCTION YELLOW", "ap-function"},
};

// Keyed by image name, not by command: it turns a remote's image into the one for widgets.
constexpr LabelPair kWidgetForRemoteImages[] = {
    {"vr-play", "ap-play"},     {"vr-playpause", "ap-playpause"}, {"vr-pause", "ap-pause"}, {"vr-reverse", "ap-reverse"},
    {"vr-forward", "ap-forward"}, {"vr-replay", "ap-replay"},     {"vr-previous", "ap-previous"}, {"vr-next", "ap-next"},
    {"vr-home", "ap-home"},     {"vr-stop", "ap-stop"},           {"vr-back", "ap-return"}, {"vr-tools", "ap-asterisk"},
};

// Also keyed by image name. Different images may share a text, as "ap-back" and "ap-return" both
// give "Back".
constexpr LabelPair kShortNames[] = {
    {"ap-play", "Play"},         {"ap-playpause", "Play"},    {"ap-pause", "Pause"},       {"ap-reverse", "Rev"},
    {"ap-forward", "Fwd"},       {"ap-replay", "Replay"},     {"ap-previous", "Prev"},     {"ap-next", "Next"},
    {"ap-home", "Home"},         {"ap-stop", "Stop"},         {"ap-back", "Back"},         {"ap-return", "Back"},
    {"ap-dpad-left", "<"},       {"ap-dpad-right", ">"},      {"ap-dpad-up", "^"},         {"ap-dpad-down", "v"},
    {"ap-dpad-enter", "o"},      {"ap-skip", "Skip"},         {"ap-media-skipx", "Skip"},  {"ap-skipx", "Skip"},
    {"ap-skip-back", "Replay"},  {"ap-multiskip2", "Skip2"},  {"ap-multiskip6", "Skip6"},  {"logo-tivo", "TiVo"},
    {"ap-function-green", "Green"}, {"ap-asterisk", "Search"}, {"ap-disc-eject-alt", "Eject"}, {"ap-list", "List"},
    {"ap-media-numpad", "NumPad"}, {"ap-media-repeat", "Repeat"}, {"ap-media-shuffle", "Shuffle"}, {"ap-power", "Power"},
    {"ap-slow-forward", "FwdSlow"}, {"ap-slow-reverse", "RevSlow"},
};

// Scans from the top and returns the first exact match, so a repeated key further down would have
// no effect. The result is an owned copy, and no match is distinct from an empty value.
template <std::size_t N>
std::optional<std::string> labelLookUp(const LabelPair (&table)[N], std::string_view key) {
    for (const auto& [name, value] : table)
        if (name == key) return std::string(value);
    return std::nullopt;
}

// Decodes so that one element is one code point, whatever its length in bytes. U8_NEXT moves the
// index itself and gives a negative value for a malformed sequence, which becomes U+FFFD instead
// of ending the text.
std::u32string labelCodePoints(std::string_view utf8) {
    std::u32string points;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        points.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
    }
    return points;
}

std::string labelUtf8Text(const std::u32string& points) {
    std::string text;
    for (char32_t c : points) {
        std::uint8_t buffer[4];
        std::int32_t length = 0;
        // The macro checks neither space nor validity: four bytes hold the longest UTF-8 sequence,
        // and the points must be valid code points, which labelCodePoints provides.
        U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(c));
        text.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
    }
    return text;
}

// Folds one code point to one code point, so the length stays the same and positions in the folded
// text fit the original.
std::u32string labelFolded(std::u32string text) {
    for (char32_t& c : text) c = foldedCharacter(c);
    return text;
}

// A word list as written and case-folded, made once.
struct LabelWords {
    // Index i is the same word in both vectors and has the same length in both: the folded form is
    // searched for, the written form goes into the label.
    std::vector<std::u32string> written;
    std::vector<std::u32string> folded;
};

template <std::size_t N>
LabelWords labelWords(const std::string_view (&words)[N]) {
    LabelWords made;
    for (std::string_view word : words) {
        made.written.push_back(labelCodePoints(word));
        made.folded.push_back(labelFolded(made.written.back()));
    }
    return made;
}

// Every letter that starts the name or follows a non-letter becomes upper case, the others lower.
std::u32string labelCapitalized(const std::u32string& name) {
    std::u32string label = name;
    bool afterLetter = false;
    for (char32_t& c : label) {
        const bool letter = isLetterCharacter(c);
        // The single code point mappings keep the length; a full case mapping could turn one
        // character into two and shift the positions used later.
        if (letter) c = static_cast<char32_t>(afterLetter ? u_tolower(static_cast<UChar32>(c)) : u_toupper(static_cast<UChar32>(c)));
        afterLetter = letter;
    }
    return label;
}

// Replaces exactly as many code points as the word has, so the label keeps its length and later
// matches still land in the right place.
void labelWriteOver(std::u32string& label, std::size_t at, const std::u32string& word) {
    label.replace(at, word.size(), word);
}

std::string labelFromName(std::string_view command) {
    // Both lists are converted on the first call only; the language makes this initialization safe
    // when threads arrive together.
    static const LabelWords acronyms = labelWords(kAcronyms);
    static const LabelWords mixedCase = labelWords(kMixedCaseWords);
    const std::u32string name = labelCodePoints(command);
    const std::u32string folded = labelFolded(name);
    std::u32string label = labelCapitalized(name);
    for (std::size_t w = 0; w < acronyms.folded.size(); ++w) {
        const std::u32string& word = acronyms.folded[w];
        // The search goes on after a rejected match: in "HDMI HD" the "HD" at 0 fails because "M"
        // follows, and the one at 5 is accepted.
        for (std::size_t at = folded.find(word); at != std::u32string::npos; at = folded.find(word, at + 1)) {
            // The neighbours are tested in the original name; the start and the end of the name
            // count as word boundaries too.
            const bool startsWord = at == 0 || !isLetterCharacter(name[at - 1]);
            const std::size_t end = at + word.size();
            const bool endsWord = end == name.size() || !isLetterCharacter(name[end]);
            if (startsWord && endsWord) labelWriteOver(label, at, acronyms.written[w]);
        }
    }
    // Only the first occurrence of each word is rewritten, with no test of its neighbours. Running
    // last, this pass wins where it overlaps an acronym.
    for (std::size_t w = 0; w < mixedCase.folded.size(); ++w)
        if (const std::size_t at = folded.find(mixedCase.folded[w]); at != std::u32string::npos)
            labelWriteOver(label, at, mixedCase.written[w]);
    return labelUtf8Text(label);
}

}  // namespace

// An empty label after the lookup means the table had no entry, since its values are all
// non-empty. An empty command therefore ends as an empty label.
std::string TovrinRemotes::userVisibleCommand(std::string_view command) {
    std::string label = labelLookUp(kLabelTable, command).value_or(std::string());
    if (label.empty()) label = labelFromName(command);
    // One leading period is dropped from the shown text, so ".TV INPUT" reads "TV Input"; a label
    // that is just "." stays.
    if (label.size() > 1 && label.front() == '.') label.erase(0, 1);
    return label;
}

std::optional<std::string> TovrinRemotes::imageNameForCommand(std::string_view command) { return labelLookUp(kRemoteImages, command); }

std::optional<std::string> TovrinRemotes::apImageNameForCommand(std::string_view command) { return labelLookUp(kActionPanelImages, command); }

std::optional<std::string> TovrinRemotes::widgetCommandImageName(std::string_view command) { return labelLookUp(kWidgetImages, command); }

// An image without a widget counterpart is returned unchanged, so "vr-home" becomes "ap-home" but
// "vr-mute" stays "vr-mute".
std::string TovrinRemotes::widgetImageName(std::string_view image) {
    return labelLookUp(kWidgetForRemoteImages, image).value_or(std::string(image));
}

std::optional<std::string> TovrinRemotes::shortNameForImage(std::string_view image) { return labelLookUp(kShortNames, image); }
