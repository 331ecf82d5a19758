// Suggestions for a new activity built around a device, and which devices the iTunes-style media
// guide works with. They read device records only and change nothing.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "foundation/TovrinImage.h"
#include "foundation/UnicodeText.h"
#include "platform/Format.h"

namespace {

// Turns a device record into a proposed activity name and image name, and decides whether the
// iTunes guide applies to it. The record's numeric type selects a fixed suggestion, and type 13
// goes on to a table of players tested by brand and code set. Where neither has an answer, the
// name and image are derived from the brand. The guide test is separate and goes by code set and,
// for one of them, the model number. Nothing is kept between calls.
constexpr const char* kNoBrandImage = "logo-d-hdmi";

// Apple TV models from the fifth generation on ("AppleTV5,3") have no iTunes guide.
bool modelHasITunesGuide(std::string_view model) {
    const std::size_t digit = model.find_first_of("0123456789");
    // A model without a digit, including an empty one, gives no ground for refusal and counts as
    // supported.
    if (digit == std::string_view::npos) return true;
    // Takes the text between the first digit and the comma: "AppleTV5,3" gives "5", and
    // "AppleTV11,1" gives "11" rather than "1". Without a comma the length is huge and substr cuts
    // it to the end of the text.
    const std::string_view generation = model.substr(digit, model.find(',', digit) - digit);
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(generation.data(), generation.data() + generation.size(), number);
    // A number too large for 64 bits is certainly 5 or more, so it is refused here instead of
    // passing as text that is not a number.
    if (error == std::errc::result_out_of_range) return false;
    const bool isInteger = error == std::errc() && end == generation.data() + generation.size();
    // The number has to fill the whole piece: "3" is below 5 and passes, "5" is refused, and "4K"
    // is not an integer and passes.
    return !(isInteger && number >= 5);
}

std::string brandImage(const std::string& brand) {
    if (brand.empty()) return kNoBrandImage;
    const std::string image = "logo-" + lowercaseString(brand);
    // The image is looked up before its name is handed out, so a brand without a logo gets the
    // general one instead of a name that leads nowhere.
    return TovrinImage::imageNamed(image) ? image : kNoBrandImage;
}

std::string defaultName(const std::string& brand) {
    // A brand "sony" becomes "Watch Sony"; without a brand there is nothing to watch by name.
    return brand.empty() ? "Unnamed Activity" : stringWithFormat("Watch %@", capitalizedString(brand));
}

struct Suggestion {
    std::string name;
    std::string image;
};

// A media player: the first row whose condition holds, else nothing.
std::optional<Suggestion> mediaPlayerSuggestion(const std::string& brand, const std::string& category, const std::string& codeSet) {
    if (brand == "TiVo") return Suggestion{"Watch TiVo", brandImage(brand)};
    if (codeSet == kCodeSetSonos) return Suggestion{"Listen to Sonos", brandImage(brand)};
    if (codeSet == kCodeSetBoseSoundTouch) return Suggestion{"Listen to Bose", brandImage(brand)};
    if (codeSet == kCodeSetHEOS) return Suggestion{"Listen to HEOS", "logo-heos"};
    // The logo is fixed, but the name still follows the brand, so a record without one becomes
    // "Unnamed Activity" with the Fire TV logo.
    if (codeSet == kCodeSetFireTV) return Suggestion{defaultName(brand), "logo-amazonfiretv"};
    // Ends the search for every Apple record that gets this far: a category other than "iTunes",
    // even an empty one, means Apple TV. Rows below are not reached for this brand.
    if (brand == "Apple") return category == "iTunes" ? Suggestion{"Play iTunes", "logo-itunes"} : Suggestion{"Watch AppleTV", "logo-appletv"};
    if (brand == "VideoLAN") return Suggestion{"Watch VLC", brandImage(brand)};
    if (brand == "iospirit") return Suggestion{"Control Remote Buddy", brandImage(brand)};
    if (codeSet == kCodeSetXBMC) return Suggestion{"Watch Kodi", "logo-kodi"};
    if (codeSet == kCodeSetKaleidescape) return Suggestion{"Play Kaleidescape", brandImage(brand)};
    if (codeSet == kCodeSetCasaTunes) return Suggestion{"Listen to CasaTunes", brandImage(brand)};
    // Leaves the choice to the brand-based default in getActivityNameAndImageForDevice.
    return std::nullopt;
}

// An empty result is not an error; it tells the caller to use the brand. That happens for unlisted
// types and for types 8, 13 and 18 when their inner tests fail.
std::optional<Suggestion> suggestionByType(std::int64_t type, const std::string& brand, const std::string& category, const std::string& codeSet) {
    switch (type) {
    case 1: return Suggestion{"Control Mac", "logo-veltissync"};
    case 2: return Suggestion{"Watch Blu-ray", "logo-bluray"};
    case 4: return Suggestion{"Listen to CD", "category-d-disc"};
    case 6:
    case 7: return Suggestion{"Watch DVD", "logo-dvd"};
    case 8:
        // Searches within the category and minds case: "XBOX 360" matches, "Xbox" does not.
        if (category.find("XBOX") != std::string::npos) return Suggestion{"Play XBOX", "logo-xbox"};
        if (category.find("PS3") != std::string::npos || category.find("PS 3") != std::string::npos) return Suggestion{"Play PS3", "logo-ps"};
        return std::nullopt;
    case 10: return Suggestion{"Listen to iPod", "category-d-music-local"};
    case 11: return Suggestion{"Watch LaserDisc", "category-d-disc"};
    case 12: return codeSet == kCodeSetNest ? Suggestion{"Works With Nest", "category-d-climate"} : Suggestion{"Automation", "category-d-lighting"};
    case 13: return mediaPlayerSuggestion(brand, category, codeSet);
    case 16: return Suggestion{"Listen to Music", "category-d-audio"};
    case 18:
        if (brand == "DirecTV") return Suggestion{"Watch DirecTV", "logo-directv"};
        return std::nullopt;
    case 23: return Suggestion{"Watch TV", "ap-tv-98"};
    case 27: return Suggestion{"Watch VCR", brandImage(brand)};
    case 29: return Suggestion{"Climate Control", "category-d-climate"};
    case 30: return Suggestion{"Monitor Camera", "category-d-camera"};
    default: return std::nullopt;
    }
}

}  // namespace

bool TovrinConfiguration::isiTunesGuideSupportedForDevice(const Value& device) {
    // Something that is not a dictionary, or an empty one, is refused before its fields are read.
    if (const auto record = device.asDictionary(); !record || record->empty()) return false;
    const std::string codeSet = device.objectForKey("codesetuuid").asString().value_or("");
    if (codeSet == kCodeSetAppleTVIR) return true;
    if (codeSet != kCodeSetAppleTVDACP) return false;
    // A missing model is passed as empty text, which modelHasITunesGuide accepts. Such a device
    // therefore counts as supported.
    return modelHasITunesGuide(device.objectForKey("serviceAttributes").objectForKey("R-DvTy").asString().value_or(""));
}

// The hub speaks English only: the names are the texts themselves.
void TovrinConfiguration::getActivityNameAndImageForDevice(const Value& device, std::string* name, std::string* image) {
    const std::string brand = device.objectForKey("brand").asString().value_or("");
    const std::string category = device.objectForKey("cat").asString().value_or("");
    const std::string codeSet = device.objectForKey("codesetuuid").asString().value_or("");
    // A missing type reads as 0, which has no case in suggestionByType and so leads to the
    // default.
    const std::int64_t type = device.objectForKey("type").asInteger().value_or(0);
    const Suggestion suggestion =
        suggestionByType(type, brand, category, codeSet).value_or(Suggestion{defaultName(brand), brandImage(brand)});
    if (name) *name = suggestion.name;
    if (image) *image = suggestion.image;
}
