/*
 * Turns service names, call signs and logo URLs into resource names, and recognises image bytes by
 * how they begin. Constant rule tables do the translating, and the resulting names go through
 * imageNamed, which asks the installed TovrinImageResources for a file. A service gives a single
 * name to look up; a channel gives a series, from the call sign first and the logo URL last, and
 * the first name with a file wins. Bytes take a separate path through the signature table and
 * touch no resources. Nothing is kept between calls: the shared state is the installed resources
 * pointer, and lookups give nothing until it is set.
 */
#include "foundation/TovrinImage.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "foundation/StringParsing.h"
#include "foundation/UnicodeText.h"

namespace {

using namespace std::string_view_literals;

// The bytes a format begins with and, for container formats, the form type further in.
struct ImageSignature {
    std::string_view format;
    std::string_view head;
    // Counted from the start of the data, not from the end of head. With the defaults, an empty
    // tag at offset 0, the second comparison holds for any data, so plain formats need only head.
    std::size_t tagOffset = 0;
    std::string_view tag = {};
};

// The sv suffix keeps the NUL bytes: "MM\0*"sv is four bytes long, while a view made from the
// plain literal would stop at "MM" and accept far more data. WebP skips bytes 4 to 7, the RIFF
// chunk size, which differs from file to file.
constexpr std::array kImageSignatures{
    ImageSignature{"png", "\x89PNG\r\n\x1a\n"sv},
    ImageSignature{"jpeg", "\xff\xd8\xff"sv},
    ImageSignature{"gif", "GIF87a"sv},
    ImageSignature{"gif", "GIF89a"sv},
    ImageSignature{"tiff", "II*\0"sv},
    ImageSignature{"tiff", "MM\0*"sv},
    ImageSignature{"webp", "RIFF"sv, 8, "WEBP"sv},
};

// Data too short to hold the expected bytes is a mismatch, and that check must come before the
// comparison, which reads expected.size() bytes without looking at the end of data.
bool bytesAt(const Bytes& data, std::size_t offset, std::string_view expected) {
    if (data.size() < offset + expected.size()) return false;
    // The cast matters where char is signed: '\x89' would be -119 there and never equal the byte
    // 137.
    return std::equal(expected.begin(), expected.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char wanted, std::uint8_t byte) { return static_cast<std::uint8_t>(wanted) == byte; });
}

// Both parts must match, so WebP needs at least 12 bytes: "RIFF" at 0 and "WEBP" at 8 to 11.
bool hasSignature(const Bytes& data, const ImageSignature& signature) {
    return bytesAt(data, 0, signature.head) && bytesAt(data, signature.tagOffset, signature.tag);
}

enum class Match { Equal, Contains, BeginsWith };

// A text that matches gives the name.
struct NameRule {
    Match match;
    std::string_view text;
    std::string_view name;
};

// Comparison is exact as to case, so callers lower-case the text first where the rule texts need
// it.
bool ruleMatches(const NameRule& rule, std::string_view text) {
    switch (rule.match) {
        case Match::Equal: return text == rule.text;
        case Match::Contains: return text.find(rule.text) != std::string_view::npos;
        case Match::BeginsWith: return text.starts_with(rule.text);
    }
    // Each enumerator returns above; this line covers a value outside the enumeration.
    return false;
}

// Table order decides when several rules fit, so a narrow rule has to stand before a broader one
// that also matches. The view returned points into the rule's string literal, not into text, so it
// stays valid after text is changed or gone.
template <std::size_t N>
std::optional<std::string_view> firstMatch(std::string_view text, const std::array<NameRule, N>& rules) {
    for (const NameRule& rule : rules) {
        if (ruleMatches(rule, text)) return rule.name;
    }
    return std::nullopt;
}

// Service names, lower-cased, and the resource name the first matching one gives.

constexpr std::array kServiceRules{
    NameRule{Match::Equal, "live tv", "ch-station"},   NameRule{Match::BeginsWith, "amazon", "logo-amazon"},
    NameRule{Match::BeginsWith, "hbo", "ch-hbo"},          NameRule{Match::BeginsWith, "vudu", "ch-vudu"},
    NameRule{Match::BeginsWith, "starz", "ch-stz"},        NameRule{Match::BeginsWith, "hdmi", "logo-hdmi"},
    NameRule{Match::BeginsWith, "playstation", "ch-playstationvue"},
};

// Call signs, lower-cased, and the base of the channel's resource name. Tried in order; several
// rows may give one base.
constexpr std::array kCallSignRules{
    NameRule{Match::BeginsWith, "kpix", "cbs"},
    NameRule{Match::Equal, "foxb", "fbn"},
    NameRule{Match::Equal, "fxnws", "fnc"},
    NameRule{Match::Equal, "disc", "dsc"},      NameRule{Match::Equal, "dishd", "dsc"},
    NameRule{Match::Equal, "disw", "ds"},       NameRule{Match::Equal, "disney", "ds"},     NameRule{Match::Equal, "disehd", "ds"},
    NameRule{Match::Equal, "hbohdw", "hbow"},
    NameRule{Match::Equal, "hbohde", "hboe"},
    NameRule{Match::Equal, "hbo2hw", "hbo2"},   NameRule{Match::BeginsWith, "hb2", "hbo2"},
    NameRule{Match::BeginsWith, "hbs", "hbos"},     NameRule{Match::Equal, "hbosg", "hbos"},
    NameRule{Match::BeginsWith, "hbf", "hbof"},
    NameRule{Match::Equal, "hbo2he", "hbo2e"},
    NameRule{Match::Equal, "spike", "spk"},
    NameRule{Match::Equal, "shnxhd", "shon"},
    NameRule{Match::Equal, "sunde", "sundance"},
    NameRule{Match::Equal, "trv", "travd"},     NameRule{Match::Equal, "travel", "travd"},  NameRule{Match::Equal, "travhd", "travd"},
    NameRule{Match::BeginsWith, "extr", "shoex"},
    NameRule{Match::BeginsWith, "shby", "showtimebeyond"},
    NameRule{Match::BeginsWith, "sbynd", "showtimebeyond"},
    NameRule{Match::BeginsWith, "kqed", "pbs"},
    NameRule{Match::BeginsWith, "hgtv", "hgtv"},
    NameRule{Match::BeginsWith, "e!", "e"},
    NameRule{Match::BeginsWith, "ktsf", "ktsf"},
    NameRule{Match::BeginsWith, "weath", "weather"},
    NameRule{Match::Equal, "animal", "ap"},     NameRule{Match::Equal, "aplhd", "ap"},
    NameRule{Match::BeginsWith, "ntgeo", "ngc"},    NameRule{Match::BeginsWith, "ngwhd", "ngc"},
    NameRule{Match::BeginsWith, "ngwild", "ngcwild"},
    NameRule{Match::BeginsWith, "hlmrk", "hall"},   NameRule{Match::BeginsWith, "halmrk", "hall"},
    NameRule{Match::BeginsWith, "lifemov", "lmn"},
    NameRule{Match::Equal, "frefm", "frf"},
    NameRule{Match::Equal, "cmdhd", "cmdy"},
    NameRule{Match::Equal, "comhd", "cmdy"},
    NameRule{Match::Equal, "toonh", "toon"},    NameRule{Match::Equal, "cnehd", "toon"},
    NameRule{Match::Equal, "nickw", "nic"},     NameRule{Match::Equal, "nickhd", "nic"},    NameRule{Match::Equal, "nikehd", "nic"},
    NameRule{Match::Equal, "nickt", "nktn"},
    NameRule{Match::Equal, "espnap", "espn"},
    NameRule{Match::BeginsWith, "oxygn", "oxy"},
    NameRule{Match::BeginsWith, "szhdw", "stz"},
    NameRule{Match::BeginsWith, "brvo", "bravo"},
    NameRule{Match::BeginsWith, "vh-1", "vh1"},
    NameRule{Match::Equal, "histhd", "his"},
    NameRule{Match::Equal, "outd", "outdoor"},  NameRule{Match::Equal, "outhd", "outdoor"},
    NameRule{Match::BeginsWith, "id", "investigationdsc"},
    NameRule{Match::Equal, "hmm", "hmmd"},
    NameRule{Match::Equal, "strz", "stz"},
    NameRule{Match::BeginsWith, "szci", "stzci"},
    NameRule{Match::BeginsWith, "disjr", "dsjr"},
};

// Endings a channel's resource name is tried without, one after the other.
constexpr std::array kChannelNameSuffixes{"-w"sv, "w"sv, "e"sv, "hd"sv, "d"sv, "h"sv, "_"sv, "-"sv};

// Endings of a logo file name that stand for its plain ".png" form, replaced one after the other.
constexpr std::array kLogoFileEndings{"hd.png"sv,  "blk.png"sv,        "_light.png"sv, "_.png"sv,
                                      "_92x36.png"sv, "_hd.png"sv,     "hd.png"sv,     "_colordark.png"sv,
                                      "hdtv.png"sv, "hdtvchannel.png"sv, "hd.png"sv};

// Matched against the file name after its endings were replaced, with ".png" still on it; that is
// why the Equal rule spells out the extension. A matching rule replaces the whole name, extension
// included.
constexpr std::array kLogoRules{
    NameRule{Match::Equal, "nationalgeographic.png", "ngc"},
    NameRule{Match::Contains, "foxtv", "fox"},
    NameRule{Match::Contains, "pbstv", "pbs"},
    NameRule{Match::Contains, "nbctv", "nbc"},
    NameRule{Match::Contains, "abctv", "abc"},
    NameRule{Match::Contains, "lifetime", "life"},
    NameRule{Match::Contains, "nickelodeon", "nic"},
    NameRule{Match::Contains, "cartoonnetwork", "toon"},
    NameRule{Match::Contains, "history", "his"},
    NameRule{Match::Contains, "starzinblack", "starzinblack"},
    NameRule{Match::Contains, "nickjr", "nickjr"},
    NameRule{Match::Contains, "univision", "univision"},
    NameRule{Match::Contains, "universalkids", "sprout"},
    NameRule{Match::BeginsWith, "nbcsports", "nbcsports"},
    NameRule{Match::BeginsWith, "cbssports", "nbcsports"},
    NameRule{Match::BeginsWith, "cinemax", "max"},
    NameRule{Match::BeginsWith, "showcase", "shoc"},
    NameRule{Match::BeginsWith, "golf", "golf"},
    NameRule{Match::BeginsWith, "outdoor", "out"},
    NameRule{Match::BeginsWith, "thrillermax", "thmax"},
};

std::string channelResourceName(std::string_view base) { return "ch-" + std::string(base); }

// The last "/"-separated piece of a text, trailing slashes aside: the platform's last path component.
std::string_view lastPathComponent(std::string_view text) {
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    // The loop above leaves at least one character, so "a/b//" becomes "a/b" and gives "b", while
    // "///" becomes "/".
    const std::size_t slash = text.rfind('/');
    // A lone "/" is returned as it is rather than as an empty text; imageNamed later refuses a
    // name holding it.
    if (slash == std::string_view::npos || text.size() == 1) return text;
    return text.substr(slash + 1);
}

// The channel name a logo URL's file name stands for.
std::optional<std::string> logoName(std::string_view url) {
    std::string name(lastPathComponent(url));
    // The partner query is cut off before the endings are compared, since they match only at the
    // very end: "ABCHD.png?partner=x" becomes "abchd.png".
    if (const std::size_t partner = name.find("?partner="); partner != std::string::npos) {
        name = lowercaseString(std::string_view(name).substr(0, partner));
    }
    // Each replacement works on the result of the one before, so the order counts and "hd.png" is
    // listed more than once. "espnhd_light.png" becomes "espnhd.png" at "_light.png", and the next
    // "hd.png" makes it "espn.png".
    for (const std::string_view ending : kLogoFileEndings) {
        // The strict size comparison leaves a name that is nothing but an ending alone, so it
        // never shrinks to a bare ".png".
        if (name.size() > ending.size() && name.ends_with(ending)) name.replace(name.size() - ending.size(), ending.size(), ".png");
    }
    if (const std::optional<std::string_view> base = firstMatch(name, kLogoRules)) name = std::string(*base);
    // Decoding comes last, so endings and rules see the encoded text. It can bring in a "/" from
    // "%2F", which the check in imageNamed then catches.
    return removingPercentEncoding(name);
}

}  // namespace

std::optional<TovrinImage> TovrinImage::imageNamed(std::string_view name) {
    // Names may come from a home's records or a logo URL: never a path.
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return std::nullopt;
    // Read once into a local, so the null check and the call use the same pointer even if another
    // thread installs other resources in between.
    const TovrinImageResources* resources = TovrinImageResources::current();
    if (!resources) return std::nullopt;
    std::optional<std::string> path = resources->pathForImageNamed(name);
    if (!path) return std::nullopt;
    TovrinImage image;
    image.name_ = std::string(name);
    image.path_ = std::move(*path);
    return image;
}

std::optional<Bytes> TovrinImage::imageDataNamed(std::string_view name) {
    (void)name;
    return std::nullopt;
}

// Only the opening bytes are checked, so a truncated or damaged picture with a good signature
// still gives an image. Null, empty or too short data gives nothing.
std::optional<TovrinImage> TovrinImage::imageWithData(std::shared_ptr<const Bytes> data) {
    if (!data) return std::nullopt;
    for (const ImageSignature& signature : kImageSignatures) {
        if (!hasSignature(*data, signature)) continue;
        TovrinImage image;
        // The image shares ownership of the bytes instead of copying them. Moving inside the loop
        // is sound because the function returns in this same pass, so data is not read again.
        image.data_ = std::move(data);
        image.format_ = std::string(signature.format);
        return image;
    }
    return std::nullopt;
}

std::optional<TovrinImage> TovrinImage::serviceIcon(std::string_view serviceName, std::string* outName) {
    const std::string service = lowercaseString(serviceName);
    const std::optional<std::string_view> ruled = firstMatch(service, kServiceRules);
    // "HDMI 2" is lower-cased to "hdmi 2" and the "hdmi" rule gives "logo-hdmi". "Live TV 2"
    // misses the Equal rule for "live tv" and becomes "logo-live tv 2", inner spaces kept.
    const std::string name = ruled ? std::string(*ruled) : "logo-" + service;
    if (outName) *outName = name;
    return imageNamed(name);
}

// Tries the names from the most to the least specific and stops at the first that has an image.
// The URL is looked at only once every form of the call sign has failed.
std::optional<TovrinImage> TovrinImage::channelIcon(std::string_view callSign, const std::optional<std::string>& url) {
    std::string key = lowercaseString(callSign);
    if (const std::optional<std::string_view> base = firstMatch(key, kCallSignRules)) key = std::string(*base);
    // Runs after the rules because some of them, such as "histhd", need the "hd" still there.
    // "ESPNHD" matches no rule and becomes "espn"; trimming takes care of the space left by "ESPN
    // HD".
    if (key.ends_with("hd")) key = trimmedWhitespace(std::string_view(key).substr(0, key.size() - 2));

    std::string name = channelResourceName(key);
    if (std::optional<TovrinImage> image = imageNamed(name)) return image;
    // Cuts add up: name is not restored after a miss, and each suffix is tried once, in table
    // order. "ch-abcdw" loses "w" and is looked up as "ch-abcd", then loses "d" and is looked up
    // as "ch-abc". "-w" stands before "w" so that the hyphen goes in the same step.
    for (const std::string_view suffix : kChannelNameSuffixes) {
        if (!name.ends_with(suffix)) continue;
        name = trimmedWhitespace(std::string_view(name).substr(0, name.size() - suffix.size()));
        if (std::optional<TovrinImage> image = imageNamed(name)) return image;
    }

    if (url && !url->empty()) {
        const std::optional<std::string> logo = logoName(*url);
        if (!logo) return std::nullopt;  // not valid percent encoding: no resource has such a name
        // The logo name gets no suffix stripping of its own, and its result is final, found or
        // not.
        return imageNamed(channelResourceName(*logo));
    }
    return imageNamed(name);
}
