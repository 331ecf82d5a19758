// A spoken channel name against a guide's favourite channels.
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <boost/url/parse.hpp>

#include "foundation/StringComparison.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/UnicodeText.h"
#include "platform/Utf16.h"
#include "voice/VoiceService.h"

namespace {

using VoiceChannelIndex = std::map<std::string, Array>;

// The last path component of the text read as a URL, without its extension.
std::string voiceChannelBaseName(const std::string& text) {
    std::string path = text;
    // Text that doesn't parse as a URI reference, such as a name with a space in it, is cut as it
    // stands. For one that parses, query and fragment are gone before the slash search:
    // "logos/espn.png?s=2" gives the path "logos/espn.png" and in the end "espn". The path stays
    // percent-encoded.
    if (const auto url = boost::urls::parse_uri_reference(text)) path = std::string(url->encoded_path());
    const std::size_t slash = path.find_last_of('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    // Only the last extension goes, so "espn.hd.png" becomes "espn.hd". A dot in first place is
    // kept, because cutting there would leave an empty name.
    if (const std::size_t dot = last.find_last_of('.'); dot != std::string::npos && dot > 0) last.resize(dot);
    return last;
}

// Files a favourite under a key. An empty key, which is also what a failed transformation turns
// into, is dropped so that unrelated favourites don't collect under it.
void voiceChannelAdd(VoiceChannelIndex& index, const std::string& key, const Value& favorite) {
    if (key.empty()) return;
    auto [entry, made] = index.try_emplace(key, Array::make());
    // The stored list is extended through a mutable copy and then put back; favourites that share
    // a key keep the order in which they were added.
    MutableArray list = entry->second.mutableCopy();
    list.addObject(favorite);
    entry->second = list.copy();
}

// Appends in order and skips records already in the result. Two keys of one abbreviation can lead
// to the same favourite, which must be listed once.
void voiceChannelAppendNew(MutableArray& result, const Array& records) {
    for (const Value& record : records)
        if (!result.containsObject(record)) result.addObject(record);
}

}  // namespace

// Builds either index or both; a null pointer means the caller doesn't want that one. A favourite
// with both a name and an image is filed in both, and one with neither in none.
void VoiceService::favoriteChannels(const Array& favorites, std::optional<VoiceChannelIndex>* byChannelName,
                                    std::optional<VoiceChannelIndex>* byImageName) const {
    VoiceChannelIndex names, images;
    for (const Value& favorite : favorites) {
        if (const auto name = favorite.objectForKey("chname").asString())
            voiceChannelAdd(names, transformString(*name, tovrinChannel_).value_or(""), favorite);
        if (const auto image = favorite.objectForKey("imageURL").asString())
            voiceChannelAdd(images, transformString(voiceChannelBaseName(*image), tovrinChannelImage_).value_or(""), favorite);
    }
    // An index without keys is handed back as nothing rather than as an empty map, so a caller
    // that finds a value may rely on at least one key.
    if (byChannelName) *byChannelName = names.empty() ? std::nullopt : std::optional(std::move(names));
    if (byImageName) *byImageName = images.empty() ? std::nullopt : std::optional(std::move(images));
}

// Tries exact keys first and falls back to the nearest key by edit distance. Nothing is returned
// for an empty name or no favourites; otherwise the answer is an array, which may be empty.
std::optional<Array> VoiceService::channelsMatchingName(const std::string& name, const Array& favorites) const {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "channelsMatchingName: %@ with favoriteChannels count %lu", Value(name),
                     static_cast<unsigned long>(favorites.count()));
    if (name.empty() || favorites.empty()) return std::nullopt;
    const std::string spoken = transformString(name, spokenChannel_).value_or("");
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "channelsMatchingName: transformed channel name %@ to %@", Value(name), Value(spoken));
    std::optional<VoiceChannelIndex> byName, byImage;
    favoriteChannels(favorites, &byName, &byImage);

    const auto abbreviation = channelAbbreviations_.find(spoken);
    // A known abbreviation replaces the spoken key with its own list of keys; the spoken form
    // itself is then not looked up unless that list contains it.
    const std::vector<std::string> keys = abbreviation != channelAbbreviations_.end() ? abbreviation->second : std::vector<std::string>{spoken};
    MutableArray result = MutableArray::make();
    bool direct = false;
    for (const std::string& key : keys) {
        const Array* found = nullptr;
        // For each key the name index decides and the image index is asked only when the name is
        // absent, so the two lists are never merged for one key.
        if (byName && byName->count(key)) found = &byName->at(key);
        else if (byImage && byImage->count(key)) found = &byImage->at(key);
        if (!found) continue;
        direct = true;
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "channelsMatchingName: direct match for %@ -- channel name %@, image name %@", Value(name),
                         found->firstObject().objectForKey("chname"), found->firstObject().objectForKey("imageURL"));
        voiceChannelAppendNew(result, *found);
    }
    // The near match runs only if no key hit directly. It needs both indexes, since it takes the
    // front of each sorted key list and compares the two.
    if (!direct && byName && byImage) {
        auto keysOf = [](const VoiceChannelIndex& index) {
            std::vector<std::string> out;
            for (const auto& entry : index) out.push_back(entry.first);
            return out;
        };
        const std::string nameKey = stringsSortedByDistanceToString(keysOf(*byName), spoken).front();
        const std::string imageKey = stringsSortedByDistanceToString(keysOf(*byImage), spoken).front();
        // The sort measured lowercased base names, while these scores measure the whole keys
        // against the spoken text.
        const std::size_t nameScore = levenshteinDistanceToString(spoken, nameKey);
        const std::size_t imageScore = levenshteinDistanceToString(spoken, imageKey);
        // The smaller distance wins. At equal distance the key that sorts first in UTF-16 order
        // wins: for "abcd", the name "abce" and the image "abcf" both score 1, and the name is
        // taken. Identical keys go to the image.
        const bool nameWins = nameScore < imageScore || (nameScore == imageScore && utf16Compare(nameKey, imageKey) < 0);
        const Array& winner = nameWins ? byName->at(nameKey) : byImage->at(imageKey);
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "channelsMatchingName: close match for %@ -- channel name %@ (score=%lu), image name %@ (score=%lu)",
                         Value(name), byName->at(nameKey).firstObject().objectForKey("chname"), static_cast<unsigned long>(nameScore),
                         byImage->at(imageKey).firstObject().objectForKey("imageURL"), static_cast<unsigned long>(imageScore));
        voiceChannelAppendNew(result, winner);
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "channelsMatchingName: channel matches: %@", Value(result));
    return result.copy();
}

// Computes each distance once, sorts the pairs and strips the distances again. For the target
// "espn", "ESPN2.png" is measured as "espn2" with distance 1 and comes before "fox" with distance
// 4.
std::vector<std::string> VoiceService::stringsSortedByDistanceToString(std::vector<std::string> strings, const std::string& target) {
    std::vector<std::pair<std::size_t, std::string>> keyed;
    keyed.reserve(strings.size());
    for (std::string& text : strings) {
        // The distance must be taken before the next statement moves the text away.
        const std::size_t distance = levenshteinDistanceToString(target, lowercaseString(voiceChannelBaseName(text)));
        keyed.emplace_back(distance, std::move(text));
    }
    // Only the distance is compared, and the stable sort leaves equally distant strings in their
    // input order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> sorted;
    sorted.reserve(keyed.size());
    for (auto& entry : keyed) sorted.push_back(std::move(entry.second));
    return sorted;
}

// Returns the first channel whose name ends in "hd", give or take one trailing character, else the
// last channel, and a nil value for an empty array.
Value VoiceService::bestChannelFromChannelArray(const Array& channels) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "bestChannelFromChannelArray: channels: %@", Value(channels));
    if (channels.empty()) return Value();
    for (const Value& channel : channels) {
        const std::string name = channel.objectForKey("chname").asString().value_or("");
        const std::string lowered = lowercaseString(name);
        // Lowercasing can change the byte length of non-ASCII text. The offset found in the
        // lowered text is used on the original name, so a name whose length changed is passed
        // over.
        const std::size_t at = lowered.size() == name.size() ? lowered.rfind("hd") : std::string::npos;
        if (at == std::string::npos) continue;
        const std::size_t position = utf16Length(std::string_view(name).substr(0, at));
        const std::size_t length = utf16Length(name);
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "bestChannelFromChannelArray: found hd in %@ at range {%lu, 2}", Value(name),
                         static_cast<unsigned long>(position));
        // The difference counts "hd" itself, so at most one UTF-16 unit may follow it. "ESPNHD"
        // gives 6 - 4 = 2 and "ESPNHD2" gives 3, both accepted; "HD Net" gives 6 and is not.
        if (length - position < 4) return channel;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "bestChannelFromChannelArray: hd channel not found. returning last channel");
    return channels.lastObject();
}

bool VoiceService::isValidChannelNumber(const std::optional<std::string>& text) {
    if (!text || text->empty()) return false;
    const char* start = text->c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // otherwise reject a good number.
    errno = 0;
    if (text->find('.') == std::string::npos) {
        const long long number = std::strtoll(start, &end, 10);
        return end != start && errno == 0 && number >= 0 && number <= 9999;
    }
    // Text with a dot is read as a decimal, with the upper bound moved to below 10000: "7.1" and
    // "9999.5" pass, "10000.0" fails. A lone "." consumes nothing, leaves end at start and fails.
    const double number = std::strtod(start, &end);
    return end != start && number >= 0 && number < 10000;
}
