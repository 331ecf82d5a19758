// The normal forms of spoken and configured names: the steps, the chains that order them, and the
// two vocabularies (spoken activity aliases, channel abbreviations).
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "foundation/StringParsing.h"
#include "foundation/UnicodeText.h"
#include "voice/VoiceService.h"

namespace {

using Block = VoiceService::TransformationBlock;

// One case-insensitive ICU pattern, compiled once and shared by every thread (matchers are not).
class VoiceTransformationPattern {
public:
    // A pattern that does not compile leaves pattern_ null, and replace then hands back its text
    // unchanged, so a bad pattern turns its step into one that does nothing.
    explicit VoiceTransformationPattern(const std::u16string& source) {
        UParseError parseError{};
        UErrorCode status = U_ZERO_ERROR;
        pattern_.reset(icu::RegexPattern::compile(icu::UnicodeString(source.data(), static_cast<int32_t>(source.size())),
                                                  UREGEX_CASE_INSENSITIVE, parseError, status));
        if (U_FAILURE(status)) pattern_.reset();
    }
    std::string replaceAll(const std::string& text) const { return replace(text, true); }
    std::string replaceFirst(const std::string& text) const { return replace(text, false); }

private:
    std::string replace(const std::string& text, bool all) const {
        if (!pattern_) return text;
        UErrorCode status = U_ZERO_ERROR;
        const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
        // A matcher is not shareable between threads but costs more to make than to use: one per
        // thread and pattern, reset to each input.
        thread_local std::map<const VoiceTransformationPattern*, std::unique_ptr<icu::RegexMatcher>> matchers;
        // The key is the pattern's address and entries are not taken out again, so a pattern must
        // live as long as any thread may use it. The steps below hold theirs as function statics
        // for that.
        std::unique_ptr<icu::RegexMatcher>& matcher = matchers[this];
        if (!matcher) {
            matcher.reset(pattern_->matcher(status));
            if (U_FAILURE(status)) {
                matcher.reset();
                return text;
            }
        }
        // ICU's matcher refers to the input and does not copy it: `input` must live until the
        // replacement is done, and the kept matcher needs this reset before each further use.
        matcher->reset(input);
        const icu::UnicodeString result = all ? matcher->replaceAll(icu::UnicodeString(), status)
                                              : matcher->replaceFirst(icu::UnicodeString(), status);
        if (U_FAILURE(status)) return text;
        std::string out;
        result.toUTF8String(out);
        return out;
    }
    std::unique_ptr<icu::RegexPattern> pattern_;
};

// Whether an ICU pattern can match at all: a text of ASCII only without `any` of the bytes cannot,
// which spares most names the pattern engine.
bool voiceTransformationMayMatch(const std::string& text, std::string_view any) {
    // False is certain, true only means that the engine has to look: "Den" with "Mm" gives false,
    // "Küche" gives true. Bytes outside ASCII count because ICU's classes and case folding reach
    // beyond ASCII.
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80 || any.find(c) != std::string_view::npos) return true;
    return false;
}

std::string voiceTransformationReplace(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a `to` that contains `from` cannot loop: in
    // "blu-ray", "u-r" is found at 2, "ur" replaces it, and the search resumes at 4. `from` must
    // not be empty, as an empty string is found everywhere and the loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
    return text;
}

bool voiceTransformationEndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ASCII letters compared without case: the vocabulary of these steps is ASCII.
bool voiceTransformationEqualsIgnoringCase(const std::string& text, const std::string& other) {
    if (text.size() != other.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(other[i]))) return false;
    return true;
}

// What "\\W++(Room)$" (case-insensitive) makes of a text of printable ASCII, where a word character
// is a letter, a digit or "_": the run of other characters right before a final "room" goes with
// it. Nothing for other texts (line ends, non-ASCII), which the pattern engine reads.
std::optional<std::string> voiceTransformationStripTrailingRoomInPrintableASCII(const std::string& text) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    for (const char c : text)
        if (c < 0x20 || c > 0x7E) return std::nullopt;
    constexpr std::size_t word = 4;  // "room"
    // A returned text is a final answer, while nothing sends the caller to the pattern. A bare
    // "Room" stays, because the pattern wants a character in front of the word.
    if (text.size() <= word || !voiceTransformationEqualsIgnoringCase(text.substr(text.size() - word), "room")) return text;
    const auto isWordCharacter = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    // In "Kids' Room" start moves from 6 over the space and the apostrophe to 4, which leaves
    // "Kids". In "Bedroom" it stays at 3, behind the "d", and the text is kept.
    std::size_t start = text.size() - word;
    while (start > 0 && !isWordCharacter(text[start - 1])) --start;
    return start < text.size() - word ? text.substr(0, start) : text;
}

// Made once and not changed afterwards, so threads may read it without a lock and pointers to its
// elements stay good.
const std::map<int, Block>& voiceTransformationBlocks() {
    static const std::map<int, Block> blocks = [] {
        std::map<int, Block> made;
        // Wraps a step so that it reports its own code, the key under which transformString finds
        // the next link. `reported` may be null.
        auto add = [&made](int code, std::function<std::optional<std::string>(const std::string&)> step) {
            made.emplace(code, [code, step = std::move(step)](const std::string& text, int* reported) {
                if (reported) *reported = code;
                return step(text);
            });
        };
        add(VoiceService::TransformationStripWhitespace, [](const std::string& text) {
            return voiceTransformationMayMatch(text, " \t\n\v\f\r") ? stringByRemovingWhitespace(text) : std::optional(text);
        });
        add(VoiceService::TransformationLowercase, [](const std::string& text) {
            if (voiceTransformationMayMatch(text, "")) return std::optional(lowercaseString(text));
            std::string lowered = text;  // ASCII only: the same as full lower-casing, without ICU
            for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return std::optional(lowered);
        });
        add(VoiceService::TransformationStripHyphens, [](const std::string& text) { return std::optional(voiceTransformationReplace(text, "-", "")); });
        add(VoiceService::TransformationStripUnderscores, [](const std::string& text) { return std::optional(voiceTransformationReplace(text, "_", "")); });
        add(VoiceService::TransformationRemovePercentEncoding, [](const std::string& text) { return removingPercentEncoding(text); });
        add(VoiceService::TransformationStripLeadingVerbs, [](const std::string& text) {
            // The space behind the verb stays: "Watch Movie" becomes " Movie". "Listen To" and
            // "Turn On" contain a space, so they are found only before whitespace is stripped.
            static const VoiceTransformationPattern verbs(u"^(Watch|Listen To|Play|Control|Turn On|Start|Open|Enable|Monitor|Launch)");
            // Only the first byte is tested, against the verbs' first letters in both cases. A new
            // verb needs its first letter here too, or the pattern is not tried.
            const bool may = !text.empty() && voiceTransformationMayMatch(text.substr(0, 1), "WwLlPpCcTtSsOoEeMm");
            return std::optional(may ? verbs.replaceFirst(text) : text);
        });
        add(VoiceService::TransformationNormalizeTV, [](const std::string& text) {
            const bool tv = voiceTransformationEqualsIgnoringCase(text, "television") || voiceTransformationEqualsIgnoringCase(text, "t.v.");
            return std::optional(tv ? std::string("tv") : text);
        });
        add(VoiceService::TransformationNormalizeDirecTV, [](const std::string& text) {
            return std::optional(voiceTransformationEqualsIgnoringCase(text, "directtv") ? std::string("directv") : text);
        });
        // Case-sensitive, and it needs the hyphen: "blu-ray" becomes "bluray", while "Blu-Ray" is
        // left alone unless it was lower-cased before.
        add(VoiceService::TransformationNormalizeBluray, [](const std::string& text) { return std::optional(voiceTransformationReplace(text, "u-r", "ur")); });
        add(VoiceService::TransformationStripTrailingRoom, [](const std::string& text) {
            // Possessive, so that "Kids' Room" loses its "' " with the word and "Bedroom" keeps its room.
            static const VoiceTransformationPattern room(u"\\W++(Room)$");
            if (const std::optional<std::string> stripped = voiceTransformationStripTrailingRoomInPrintableASCII(text)) return stripped;
            // Only texts with control characters or bytes outside ASCII get this far. ICU's $ also
            // matches before a final line end, so "Kids Room" followed by a newline still loses
            // its room.
            return std::optional(voiceTransformationMayMatch(text, "Mm") ? room.replaceAll(text) : text);
        });
        add(VoiceService::TransformationStripNonChannelChars, [](const std::string& text) {
            // Capitals are dropped, not folded, so lower-casing has to come first: "CNN 2" would
            // shrink to "2", while "cnn 2" gives "cnn2".
            std::string kept;
            for (const char c : text)
                if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) kept.push_back(c);
            return std::optional(kept);
        });
        add(VoiceService::TransformationStripChannelTrailingHD, [](const std::string& text) {
            if (voiceTransformationEndsWith(text, "hdtv")) return std::optional(text.substr(0, text.size() - 4));
            if (voiceTransformationEndsWith(text, "hd")) return std::optional(text.substr(0, text.size() - 2));
            return std::optional(text);
        });
        add(VoiceService::TransformationStripChannelImageNameDimension, [](const std::string& text) {
            // Has to run before the year step, which would take the "2048" of "2048x1536" for a
            // year and leave "x1536", where this pattern finds nothing.
            static const VoiceTransformationPattern dimension(u"\\d+x\\d+");
            return std::optional(voiceTransformationMayMatch(text, "Xx") ? dimension.replaceAll(text) : text);
        });
        add(VoiceService::TransformationStripChannelImageNameYear, [](const std::string& text) {
            static const VoiceTransformationPattern year(u"20\\d\\d");
            // The "20" is literal in the pattern, so no other text can match. The four digits also
            // go from inside a longer run: "12034" becomes "1".
            return std::optional(text.find("20") != std::string::npos ? year.replaceAll(text) : text);
        });
        add(VoiceService::TransformationStripChannelImageColorTag, [](const std::string& text) {
            // The count starts at 0, so a bare underscore goes too: "hbo_darkcolor" becomes "hbo"
            // and "fox_news" becomes "foxnews". With underscores stripped earlier, "hbo_dark"
            // would end as "hbodark".
            static const VoiceTransformationPattern colorTag(u"_(?:dark|light|color){0,3}");
            return std::optional(text.find('_') != std::string::npos ? colorTag.replaceAll(text) : text);
        });
        return made;
    }();
    return blocks;
}

// Links each step to its successor, starting from TransformationNone: steps A and B with the end
// Stop give None to A, A to B, B to Stop. A code may occur only once in a list, because a second
// link replaces the first: A, B, A would run A and then end.
VoiceService::Chain voiceTransformationChain(std::initializer_list<int> steps, int end) {
    VoiceService::Chain chain;
    int previous = VoiceService::TransformationNone;
    for (const int step : steps) {
        chain[previous] = step;
        previous = step;
    }
    chain[previous] = end;
    return chain;
}

}  // namespace

VoiceService& VoiceService::shared() {
    static VoiceService service;
    return service;
}

// The lists give step codes in running order. tovrinActivity_ is spokenActivity_ with 1000 in
// front, the two room chains are equal, and tovrinChannel_ is spokenChannel_ with 3001 added. Both
// vocabularies are written in lower-case letters and digits without spaces.
VoiceService::VoiceService()
    : spokenActivity_(voiceTransformationChain({1, 3, 2, 1001}, TransformationNone)),
      tovrinActivity_(voiceTransformationChain({1000, 1, 3, 2, 1001}, TransformationNone)),
      spokenRoom_(voiceTransformationChain({2000, 1, 2}, TransformationStop)),
      tovrinRoom_(voiceTransformationChain({2000, 1, 2}, TransformationStop)),
      spokenChannel_(voiceTransformationChain({1, 2, 3000}, TransformationStop)),
      tovrinChannel_(voiceTransformationChain({1, 2, 3000, 3001}, TransformationStop)),
      tovrinChannelImage_(voiceTransformationChain({5, 1, 2, 3002, 3003, 3004, 3000, 3001}, TransformationStop)),
      activityAliases_({{"directtv", "directv"}, {"osten", "osx"}, {"psfour", "ps4"}, {"psthree", "ps3"}}),
      channelAbbreviations_({{"aljazeera", {"aljazeeraamerica"}},
                             {"amazon", {"amazonvideo"}},
                             {"audience", {"aud", "audiencechannel"}},
                             {"axs", {"axstv", "axsod"}},
                             {"cbssports", {"cbssn", "cbssd", "cbssportsnetwork"}},
                             {"cinemaxeast", {"maxe"}},
                             {"cinemaxwest", {"maxw"}},
                             {"cnninternational", {"cnni"}},
                             {"discovery", {"dsc"}},
                             {"discoverychannel", {"dsc"}},
                             {"espnuniversity", {"espnu"}},
                             {"foodnetwork", {"food"}},
                             {"foxnews", {"foxnewschannel", "fnc"}},
                             {"gameshow", {"gsn"}},
                             {"hboeast", {"hboe"}},
                             {"hbowest", {"hbow"}},
                             {"headlinenews", {"hln"}},
                             {"homeandgarden", {"hgtv"}},
                             {"homeshoppingnetwork", {"hsn"}},
                             {"independentfilm", {"ifc"}},
                             {"nhl", {"nhltv"}}}) {
    // Build the steps' patterns now, so that two first requests never race to make them.
    blockForTransformation(TransformationStripWhitespace);
}

const VoiceService::TransformationBlock* VoiceService::blockForTransformation(int code) {
    const auto& blocks = voiceTransformationBlocks();
    const auto found = blocks.find(code);
    return found == blocks.end() ? nullptr : &found->second;
}

// Feeds each step's result to the next: whitespace stripping and then lower-casing turn "Living
// Room" into "LivingRoom" and "livingroom". Nothing from a step gives nothing, whereas a text that
// becomes empty ends the walk and is returned empty.
std::optional<std::string> VoiceService::transformString(const std::optional<std::string>& text, const Chain& chain) {
    if (!text) return std::nullopt;
    std::string current = *text;
    int key = TransformationNone;
    while (!current.empty()) {
        const auto next = chain.find(key);
        // Stop ends the walk here. A chain that ends in None ends just below instead, because no
        // step is registered under None.
        if (next == chain.end() || next->second == TransformationStop) break;
        const TransformationBlock* block = blockForTransformation(next->second);
        if (!block) break;
        int reported = TransformationNone;
        std::optional<std::string> result = (*block)(current, &reported);
        if (!result) return std::nullopt;
        current = std::move(*result);
        // The walk continues from the code the step reported; without a report it would start over
        // at the first link.
        key = reported;
    }
    return current;
}

// Keeps case and inner spaces: "Watch Movie Night" becomes " Movie Night", then "Movie Night". A
// name that is only a verb gives an empty string.
std::string VoiceService::activityNameByStrippingLeadingVerb(const std::string& name) const {
    int code = 0;
    const std::string stripped = (*blockForTransformation(TransformationStripLeadingVerbs))(name, &code).value_or(name);
    const std::size_t first = stripped.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return stripped.substr(first, stripped.find_last_not_of(" \t") - first + 1);
}
