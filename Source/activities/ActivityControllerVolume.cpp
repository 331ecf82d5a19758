// ActivityController: the volume texts front ends show (range ends and the split display form).

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "activities/ActivityController.h"
#include "codesets/TovrinCodeSet.h"
#include "config/TovrinApplication.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Format.h"

namespace {

// Marks a volume that is not known. It is compared exactly, and splitVolume then returns no text
// at all.
constexpr double kUndeterminedVolume = -1000.0;
// Below this splitVolume shows "--" in place of a number. The value -80 itself is still shown as a
// number.
constexpr double kLowestShownVolume = -80.0;
// The same value thxDecibels gives for step 0: 0 * 0.5 - 80.5.
constexpr const char* kTHXMinimumText = "-80.5";

// Each step is half a decibel, counted up from -80.5: step 120 gives -20.5 and step 161 gives 0.
double thxDecibels(double step) { return step * 0.5 - 80.5; }

bool showsWholeDecibels(std::int64_t format) {
    switch (format) {
        case 200: case 204: case 300: case 301: case 302: case 400: case 401: case 402: case 403: case 404: case 405: case 407:
            return true;
        default:
            return false;
    }
}

// Cuts towards zero and does not round: -35.5 becomes "-35".
std::string wholeText(double value) { return stringWithFormat("%d", static_cast<int>(std::trunc(value))); }

// The number's own text, split at its first ".": nothing when there is no text before it.
struct SplitText {
    std::string whole;
    // Keeps its leading dot: "-35.5" splits into "-35" and ".5".
    std::string rest;
};
std::optional<SplitText> splitNumber(double value) {
    const std::string text = Value(value).description();
    const std::size_t dot = text.find('.');
    // Without a dot, find returns npos, so the first substr takes the whole text and rest stays
    // empty.
    SplitText split{text.substr(0, dot), dot == std::string::npos ? std::string() : text.substr(dot)};
    if (split.whole.empty()) return std::nullopt;
    return split;
}

// Only a rest that starts with ".5" counts as a half. Others are cut to ".0", so ".25" and ".75"
// both give ".0".
const char* halfOrWhole(const std::string& rest) { return rest.rfind(".5", 0) == 0 ? ".5" : ".0"; }

// An unset whole means there is no volume to show, and an unset decimal that no fraction belongs
// after it. The flag is true where the text stands for decibels.
struct VolumeText {
    std::optional<std::string> whole;
    std::optional<std::string> decimal;
    bool decibel = false;
};

// Dynamic zones are decided first and ignore the format. Only without them does the format choose
// between a plain number and decibels.
VolumeText splitVolume(double value, std::int64_t format, bool dynamicZones, bool thx) {
    VolumeText out;
    if (value == kUndeterminedVolume) return out;
    const std::optional<SplitText> split = splitNumber(value);
    if (!split) return out;
    if (dynamicZones) {
        if (!thx) return {split->whole, std::nullopt, false};
        if (value < kLowestShownVolume) return {"--", std::nullopt, true};
        // The value is a step count here: 120 maps to -20.5 and is returned as "-20" and ".5".
        const std::optional<SplitText> mapped = splitNumber(thxDecibels(value));
        if (!mapped) return out;
        return {mapped->whole, halfOrWhole(mapped->rest), true};
    }
    if (format >= 200) return {split->whole, std::nullopt, false};
    if (value < kLowestShownVolume) return {"--", std::nullopt, true};
    // Format 5 drops the half: -35.5 gives "-35" with ".0", where other formats below 200 give
    // ".5".
    return {split->whole, format == 5 ? ".0" : halfOrWhole(split->rest), true};
}

// Callers may pass null for parts they do not need. Unset texts are written too, so an old text in
// the caller's variable is cleared.
void deliver(const VolumeText& text, std::optional<std::string>* whole, std::optional<std::string>* decimal, bool* decibel) {
    if (whole) *whole = text.whole;
    if (decimal) *decimal = text.decimal;
    if (decibel) *decibel = text.decibel;
}

}  // namespace

// With format 400 a volume of -35.5 reads "-35", with format 5 it reads "-35.5".
std::string ActivityController::dbVolumeTextForDBVolume(double dbVolume) const {
    if (showsWholeDecibels(volumeFormat())) return wholeText(dbVolume);
    return stringWithFormat("%.1f", dbVolume);
}

std::string ActivityController::dbMinVolumeText() const {
    // The record comes from the volume device when there is a volume code set, otherwise from the
    // activity's device.
    if (hasDynamicZones() && !(volumeCodeSet() ? volumeDevice() : device()).objectForKey("thxvolume").isNil()) return kTHXMinimumText;
    return dbVolumeTextForDBVolume(dbMinVolume());
}

std::string ActivityController::dbMaxVolumeText() const {
    const Value record = volumeCodeSet() ? volumeDevice() : device();
    const std::optional<Dictionary> range = record.objectForKey("vformat").asDictionary();
    if (!hasDynamicZones() || !range) return dbVolumeTextForDBVolume(dbMaxVolume());
    if (record.objectForKey("thxvolume").isNil()) return wholeText(dbMaxVolume());
    double step = range->objectForKey("step").asDouble().value_or(0);
    // Written as a negation so that NaN is caught along with zero and negative steps.
    if (!(step > 0)) {
        // A range without a usable step would divide by zero; one step per dB is what receivers use.
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextActivity, "dbMaxVolumeText: volume range of %@ has no usable step (%@)",
                         record.objectForKey("uuid"), range->objectForKey("step"));
        step = 1;
    }
    const double min = range->objectForKey("min").asDouble().value_or(0);
    // Turns the maximum into a step count and that into decibels: a maximum of 98 with min 0 and
    // step 0.5 is step 196, shown as "17.5".
    return stringWithFormat("%.1f", thxDecibels((dbMaxVolume() - min) / step));
}

void ActivityController::volume(std::optional<std::string>* whole, std::optional<std::string>* decimal, bool* decibel,
                                double dbVolume) const {
    // The marker for an unknown volume is not replaced by the saved one, so it still ends in no
    // text.
    double value = dbVolume;
    // While muted the volume to show is the one before muting.
    if (dbVolume != kUndeterminedVolume) {
        if (const std::optional<double> saved = dbSavedVolume().asDouble()) value = *saved;
    }
    const bool thx = !(volumeCodeSet() ? volumeDevice() : device()).objectForKey("thxvolume").isNil();
    deliver(splitVolume(value, volumeFormat(), hasDynamicZones(), thx), whole, decimal, decibel);
}

void ActivityController::volume(std::optional<std::string>* whole, std::optional<std::string>* decimal, bool* decibel, const Value& device,
                                double dbVolume) const {
    // Format and zones come from the given device's code set, not from this controller, and no
    // saved volume is applied. Without a code set these defaults stay, which gives the decibel
    // form.
    std::int64_t format = 0;
    bool dynamicZones = false;
    if (const std::optional<Dictionary> record = device.asDictionary()) {
        if (const std::shared_ptr<TovrinCodeSet> codeSet = TovrinApplication::shared().codeSetLookup(*record)) {
            // Text that does not start with a number gives 0 as well.
            format = std::atoi(codeSet->codeWithName(".VOLUME FORMAT").asString().value_or("0").c_str());
            dynamicZones = codeSet->deviceConfigMetadataWithName("dynamicZone", ValueFamily::Number).asBool().value_or(false);
        }
    }
    const bool thx = !device.objectForKey("thxvolume").isNil();
    // Format 200 would show a bare whole number. As format 5 the device gets decibels with ".0".
    // With dynamic zones the change has no effect, as splitVolume does not look at the format
    // there.
    if (format == 200 && thx) format = 5;
    deliver(splitVolume(dbVolume, format, dynamicZones, thx), whole, decimal, decibel);
}
