// Volume and speed scales of the devices, and the names of the status commands that ask for
// feedback. Everything here is a table; see ActivityController.h for the operations.

#include <array>
#include <cmath>

#include "activities/ActivityController.h"
#include "foundation/FormatNumbers.h"
#include "platform/Format.h"

namespace {

// Ends of a volume scale as shown to the user, after mapVolume has converted from the device's own
// numbers. Format 302, for example, is listed as 0 to 200 although its native values run to 512.
struct Range {
    float min;
    float max;
};

// Keyed by the device's volume format number. A format missing here has no range, which
// getFeedbackFormat turns into 0 to 0, so a new format needs a row before a slider or a held
// volume button can move within it.
std::optional<Range> volumeRange(std::int64_t format) {
    switch (format) {
    case 1: case 2: case 4: case 8: return Range{-80, 16.5f};
    case 3: case 100: case 101: return Range{-80, 12};
    case 5: return Range{-82, 18};
    case 6: return Range{-90, 10};
    case 7: return Range{0, 34};
    case 9: return Range{-71, 18};
    case 10: return Range{-92, 23};
    case 50: return Range{-80.5f, 16.5f};
    case 11: case 200: case 204: case 300: case 301: case 304: case 407: case 504: case 512: case 514: case 520:
        return Range{0, 100};
    case 201: return Range{-99, 19};
    case 202: return Range{0, 74};
    case 203: return Range{0, 160};
    case 302: return Range{0, 200};
    case 303: return Range{0, 50};
    case 400: return Range{0, 10};
    case 401: return Range{0, 20};
    case 402: return Range{0, 30};
    case 403: return Range{0, 60};
    case 404: return Range{0, 63};
    case 405: return Range{0, 99};
    case 500: case 501: case 509: case 510: case 513: case 519: case 522: return Range{0, 255};
    case 511: return Range{0, 65535};
    case 2100: return Range{9, 32};
    case 2101: return Range{50, 90};
    default: return std::nullopt;
    }
}

// Format 302 maps a normalised 0...200 onto a native 0...512.
constexpr int kFormat302Steps = 200;
constexpr int kFormat302Native = 512;

// Both directions of the format 302 conversion, worked out together so that they agree: a step
// sent out through forward and read back through backward returns unchanged.
struct Format302Tables {
    std::array<int, kFormat302Steps + 1> forward{};   // normalised -> native
    std::array<int, kFormat302Native + 1> backward{}; // native -> normalised

    Format302Tables() {
        // Marks the native values that some step lands on. The backward table cannot show this
        // itself, because its initial 0 is also the correct entry for native 0.
        std::array<bool, kFormat302Native + 1> reached{};
        for (int k = 0; k <= kFormat302Steps; ++k) {
            // Integer division drops the fraction: step 1 gives 2, step 2 gives 5, step 3 gives 7
            // and step 200 gives 512. Neighbouring steps lie more than two apart before rounding,
            // so no two share a native value and no entry in backward is overwritten. The gap
            // filling below then runs downwards from 511, relying on 512 being reached: native 4
            // copies 5 and native 3 copies 4, so both read as step 2.
            forward[k] = k * kFormat302Native / kFormat302Steps;
            backward[forward[k]] = k;
            reached[forward[k]] = true;
        }
        // A native value between two steps reads as the step above it.
        for (int n = kFormat302Native - 1; n >= 1; --n)
            if (!reached[n]) backward[n] = backward[n + 1];
    }
};

// Returned by reference, so callers share one pair of tables that lives until the program ends.
const Format302Tables& format302Tables() {
    static const Format302Tables tables;  // built once, on first use; thread-safe
    return tables;
}

template <std::size_t N>
float lookUp(const std::array<int, N>& table, float value) {
    // A fraction is floored to the entry below it, so 2.9 reads entry 2.
    const std::int64_t index = floorToInteger(value);
    // An index outside the table gives 0, not the nearest end: 201 looked up in the forward table
    // yields 0 instead of 512. Values have to be kept within the format's range before they get
    // here.
    if (index < 0 || index >= static_cast<std::int64_t>(N)) return 0;
    return static_cast<float>(table[static_cast<std::size_t>(index)]);
}

// Speed steps -8...8 as a rate factor (format 2) and a multiplier (format 3).
constexpr std::array<float, 17> kRateFactors = {0.25f, 0.5f, 0.76f, 0.82f, 0.85f, 0.88f, 0.92f, 0.96f, 1.0f,
                                                1.0f,  1.04f, 1.08f, 1.13f, 1.18f, 2.0f,  3.0f,  4.0f};
// Both tables are indexed by step + 8, so entry 8 is step 0 and entry 9 is step 1, and both mean
// normal speed. Here the ends repeat: steps 6, 7 and 8 all go out as 32, and a reported 32 comes
// back as step 6.
constexpr std::array<float, 17> kMultipliers = {-32, -32, -32, -16, -8, -4, -2, -1, 1, 1, 2, 4, 8, 16, 32, 32, 32};

// Inverse of kRateFactors by thresholds instead of equality, so a device may report a slightly
// different factor. The limits lie between the table entries or on them: 0.82 falls below 0.84 and
// gives -5, and 1.08 falls within 1.09 and gives 3. The tests must stay in ascending order, since
// each one relies on the earlier ones having failed. Normal speed comes back as 1, never 0.
float stepFromRateFactor(float r) {
    if (r < 0.5f) return -8;
    if (r < 0.76f) return -7;
    if (r < 0.81f) return -6;
    if (r < 0.84f) return -5;
    if (r < 0.87f) return -4;
    if (r < 0.91f) return -3;
    if (r < 0.95f) return -2;
    if (r < 1.0f) return -1;
    if (r == 1.0f) return 1;
    if (r <= 1.05f) return 2;
    if (r <= 1.09f) return 3;
    // Factors just above 1.09 belong to the next step up rather than to normal speed.
    if (r <= 1.14f) return 4;
    if (r <= 1.19f) return 5;
    if (r <= 2.01f) return 6;
    if (r <= 3.01f) return 7;
    if (r > 3.01f) return 8;
    return 1;  // NaN
}

// Inverse of kMultipliers after cutting off the fraction. A multiplier that is not listed, 0 and 3
// included, reads as normal speed.
float stepFromMultiplier(float m) {
    switch (cutToInteger(m)) {
    case -32: return -6;
    case -16: return -5;
    case -8: return -4;
    case -4: return -3;
    case -2: return -2;
    case -1: return -1;
    case 2: return 2;
    case 4: return 3;
    case 8: return 4;
    case 16: return 5;
    case 32: return 6;
    default: return 1;
    }
}

// Speeds in units of 1/256, the inverse of the multiplication by 256 in htonSpeed: 64 is a
// quarter, 512 is double speed. Only the listed values are recognised; 256 reaches 1 through the
// default, and so does an unlisted value such as 768.
float stepFromFixedPoint(float v) {
    switch (cutToInteger(v)) {
    case -4096: return -16;
    case -2560: return -10;
    case -1024: return -4;
    case -512: return -2;
    case -256: return -1;
    case -128: return -0.5f;
    case -64: return -0.25f;
    case 0: return 0;
    case 64: return 0.25f;
    case 128: return 0.5f;
    case 512: return 2;
    case 1024: return 4;
    case 2560: return 10;
    case 4096: return 16;
    default: return 1;
    }
}

// Formats whose speed needs no conversion. ntohSpeed, htonSpeed and htonParamSpeed all ask here
// first, so their switches need no cases for these numbers.
bool isPlainSpeedFormat(std::int64_t format) { return format == 0 || format == 1 || format == 5; }

}  // namespace

// Either pointer may be null when the caller wants only one end, as dbMinVolume and dbMaxVolume
// do. Both results are zeroed first, so an unknown format leaves 0 and 0 and not stale values.
void ActivityController::getFeedbackFormat(std::int64_t format, float* min, float* max) {
    if (min) *min = 0;
    if (max) *max = 0;
    const std::optional<Range> range = volumeRange(format);
    if (!range) return;
    if (min) *min = range->min;
    if (max) *max = range->max;
}

// One switch serves both directions so that the two halves of a conversion stay side by side. With
// ntoh true the value comes from the device, with false it goes to it; formats without a case use
// the same numbers on both sides.
float ActivityController::mapVolume(float volume, bool ntoh, std::int64_t feedbackFormat) {
    switch (feedbackFormat) {
    case 5: {
        const float offset = volumeRange(5)->min;
        // Rounded up to a whole number before the shift by 82. A native 62 reads as -20, and -20.5
        // is first raised to -20 and goes out as 62.
        const float whole = static_cast<float>(std::ceil(volume));
        return ntoh ? whole + offset : whole - offset;
    }
    case 11:
        return ntoh ? volume * 0.5f : volume;
    case 302:
        return ntoh ? lookUp(format302Tables().backward, volume) : lookUp(format302Tables().forward, volume);
    default:
        return volume;
    }
}

float ActivityController::ntohVolume(float volume, std::int64_t feedbackFormat) { return mapVolume(volume, true, feedbackFormat); }

float ActivityController::htonVolume(float volume, std::int64_t feedbackFormat) { return mapVolume(volume, false, feedbackFormat); }

// Turns a reported speed into the signed step that the rest of the controller uses. An unknown
// format reads as normal speed.
float ActivityController::ntohSpeed(float speed, std::int64_t feedbackFormat) {
    if (isPlainSpeedFormat(feedbackFormat)) return speed;
    switch (feedbackFormat) {
    case 2: return stepFromRateFactor(speed);
    case 3: return stepFromMultiplier(speed);
    case 4: return stepFromFixedPoint(speed);
    default: return 1;
    }
}

float ActivityController::htonSpeed(float speed, std::int64_t feedbackFormat) {
    if (isPlainSpeedFormat(feedbackFormat)) return speed;
    // Multiplied without a range check or rounding, so fractions of normal speed survive: 0.5
    // becomes 128.
    if (feedbackFormat == 4) return speed * 256;
    if (feedbackFormat == 2 || feedbackFormat == 3) {
        const std::int64_t step = cutToInteger(speed);
        // Must come before the index is formed: the tables hold 17 entries for steps -8 to 8, and
        // anything outside would read past them. Such a step is sent as normal speed.
        if (step < -8 || step > 8) return 1;
        const std::size_t index = static_cast<std::size_t>(step + 8);
        return feedbackFormat == 2 ? kRateFactors[index] : kMultipliers[index];
    }
    return 1;
}

// Text form of htonSpeed for use as a command parameter. Step 3 gives "1.08" in format 2 and "4"
// in format 3, and a speed of 0.5 gives "128" in format 4. Format 2 keeps two decimals because its
// neighbouring factors differ only in the hundredths.
std::string ActivityController::htonParamSpeed(float speed, std::int64_t feedbackFormat) {
    if (isPlainSpeedFormat(feedbackFormat)) return std::to_string(cutToInteger(speed));
    switch (feedbackFormat) {
    case 2: return stringWithFormat("%.2f", htonSpeed(speed, feedbackFormat));
    case 3:
    case 4: return std::to_string(cutToInteger(htonSpeed(speed, feedbackFormat)));
    default: return "1";
    }
}

// Label for a speed as the user reads it, or nothing for an unknown format. In format 2 a step of
// -3 becomes "S3"; in the plain formats it becomes "-3X".
std::optional<std::string> ActivityController::deviceNativeSpeedString(float speed, std::int64_t speedFormat) {
    switch (speedFormat) {
    case 0: case 1: case 3: case 5:
        return std::to_string(cutToInteger(speed)) + "X";
    case 2:
        // Negative steps are slow motion.
        if (speed < 0) return "S" + std::to_string(cutToInteger(-speed));
        return std::to_string(cutToInteger(speed)) + "X";
    case 4: {
        // The sign is split off so that one test covers both directions: -0.5 gives a minus sign,
        // the half character and X. Comparing floats exactly works because 0.5 and 0.25 have exact
        // binary forms and stepFromFixedPoint returns just these values. Without the two tests
        // both would be cut to 0.
        const float magnitude = std::fabs(speed);
        std::string text = speed < 0 ? "-" : "";
        if (magnitude == 0.5f) text += "\u00bd";
        else if (magnitude == 0.25f) text += "\u00bc";
        else text += std::to_string(cutToInteger(magnitude));
        return text + "X";
    }
    default:
        return std::nullopt;
    }
}

float ActivityController::decodeDenonVolume(std::string_view text) {
    // Two digits of dB + 80; a third character is the half step. 99 is the bottom of the scale.
    const std::int64_t value = integerValue(text.substr(0, 2));
    // Tested before the subtraction, which would turn 99 into +19 dB. For other values "80" is 0
    // dB and "745" is -6 plus the half step, -5.5 dB.
    if (value == 99) return -80.5f;
    return static_cast<float>(value - 80) + (text.size() == 3 ? 0.5f : 0.0f);
}

std::string ActivityController::sonosModeStringForMediaShuffleState(std::int64_t shuffle, std::int64_t repeat) {
    // The player has no single-track repeat in its play modes: repeat one goes out as repeat all.
    if (shuffle == 1) return repeat != 0 ? "SHUFFLE" : "SHUFFLE_NOREPEAT";
    return repeat != 0 ? "REPEAT_ALL" : "NORMAL";
}

// No text for an unknown state. modeSetParams then builds no parameters, so no mode command is
// sent.
std::optional<std::string> ActivityController::heosModeStringForMediaShuffleState(std::int64_t shuffle) {
    switch (shuffle) {
    case 0: return "off";
    case 1: return "on";
    default: return std::nullopt;
    }
}

std::optional<std::string> ActivityController::heosModeStringForMediaRepeatState(std::int64_t repeat) {
    switch (repeat) {
    case 0: return "off";
    case 1: return "on_all";
    case 2: return "on_one";
    default: return std::nullopt;
    }
}

// Name of the status command that answers a feedback type, or nothing if there is none. Some types
// share a command because one answer covers them, such as button press and release. Named
// constants and bare numbers are mixed, and a number equal to a constant already listed will not
// compile, so check the enumeration before adding one.
std::optional<std::string> ActivityController::feedbackCommand(std::int32_t feedbackType) {
    switch (feedbackType) {
    case 0: return ".STATUS";
    case FeedbackReceiverInput: case FeedbackInput: return ".INPUT STATUS";
    case FeedbackReceiverMode: case FeedbackMode: return ".MODE STATUS";
    case FeedbackMute: return ".MUTE STATUS";
    case FeedbackVolume: return ".VOLUME STATUS";
    case FeedbackPower: return ".POWER STATUS";
    case 6: return ".RESOLUTION STATUS";
    case 7: return ".PLAYBACK REGISTER";
    case 8: return ".TRACK STATUS";
    case 9: return ".TITLE STATUS";
    case FeedbackProgressChapter: return ".CHAPTER STATUS";
    case 11: return ".TITLE ELAPSED STATUS";
    case 12: return ".TITLE REMAINING STATUS";
    case FeedbackProgressElapsed: return ".TOTAL ELAPSED STATUS";
    case 14: return ".TOTAL REMAINING STATUS";
    case 16: return ".DISC STATUS";
    case 17: return ".AUDIO STATUS";
    case 18: return ".SUBTITLES STATUS";
    case 19: return ".LIVE REGISTER";
    case 20: return ".RENDER REGISTER";
    case 21: return ".TRANSPORT REGISTER";
    case 22: return ".MUSIC REGISTER";
    case 23: return ".CONTENT REGISTER";
    case 24: return ".ZONES REGISTER";
    case FeedbackSensor: return ".SENSOR STATUS";
    case 28: return ".LOGIN STATUS";
    case 29: return "REGISTER";
    case 30: return ".ATTACH STATUS";
    case 31: return ".POSITION STATUS";
    case 33: return ".DEVICE LIST STATUS";
    case 34: return ".SCENE LIST STATUS";
    case 35: return ".ROOM LIST STATUS";
    case 36: return ".HOME LIST STATUS";
    case 37: return ".SOURCES STATUS";
    case Feedback3DStatus: return ".3D STATUS";
    case FeedbackPlayState: return ".PLAY STATUS";
    case 62: return ".TOKEN STATUS";
    case 63: return ".DEVICE STATUS";
    case FeedbackChannel: return ".CHANNEL STATUS";
    case FeedbackChannelNumber: return ".CHANNEL NUMBER STATUS";
    case FeedbackShowTitle: return ".SHOW TITLE STATUS";
    case FeedbackEpisodeTitle: return ".EPISODE TITLE STATUS";
    case FeedbackRating: return ".RATING STATUS";
    case FeedbackBrightness: return ".LIGHT STATUS";
    case 1001: return ".BUFFER STATUS";
    case FeedbackHue: return ".HUE STATUS";
    case FeedbackSaturation: return ".SATURATION STATUS";
    case FeedbackScreenBrightness: return ".BRIGHTNESS STATUS";
    case FeedbackScreenContrast: return ".CONTRAST STATUS";
    case FeedbackShadeHeight: return ".LIFT STATUS";
    case FeedbackGroupLevel: return ".GROUP LIGHT STATUS";
    case FeedbackGroupHue: return ".GROUP HUE STATUS";
    case FeedbackGroupSaturation: return ".GROUP SATURATION STATUS";
    case FeedbackGroupPower: return ".GROUP POWER STATUS";
    case FeedbackLocked: return ".LOCK STATUS";
    case 3101: return ".NETRADIO STATUS";
    case 3102: return ".USB STATUS";
    case 3103: return ".PANDORA STATUS";
    case 3104: return ".IPOD STATUS";
    case 3105: return ".IPODUSB STATUS";
    case 3106: return ".SERVER STATUS";
    case 3107: return ".SIRIUS STATUS";
    case 3108: return ".SIRIUSXM STATUS";
    case 3109: return ".RHAPSODY STATUS";
    case 3110: return ".NAPSTER STATUS";
    case 3111: return ".HDRADIO STATUS";
    case FeedbackTunerUpdate: return ".TUNER STATUS";
    case 3113: return ".XM STATUS";
    case 3114: return ".HMG STATUS";
    case 3115: return ".NETUSB STATUS";
    case 3500: return ".NETRADIO LINE STATUS";
    case 3501: return ".USB LINE STATUS";
    case 3502: return ".PANDORA LINE STATUS";
    case 3503: return ".IPOD LINE STATUS";
    case 3504: return ".IPODUSB LINE STATUS";
    case 3505: return ".RHAPSODY LINE STATUS";
    case 3506: return ".SERVER LINE STATUS";
    case 3507: return ".SIRIUSXM LINE STATUS";
    case 3508: return ".NAPSTER LINE STATUS";
    case 3509: return ".TUNER LINE STATUS";
    case FeedbackCameraChanged: return ".IMAGE STATUS";
    case 4001: return ".SCREEN STATUS";
    case 5000: return ".IS PLAYING STATUS";
    case 6000: return ".UI STATUS";
    case 6001: return ".SERIAL STATUS";
    case 6002: return ".EVENT STATUS";
    case FeedbackAwayMode: return ".AWAY STATUS";
    case 7007: return ".THERMOSTAT STATUS";
    case FeedbackButtonPress: case FeedbackButtonRelease: return ".BUTTON STATUS";
    case FeedbackSmokeAlarm: return ".ALARM SMOKE STATUS";
    case FeedbackCO2Alarm: return ".ALARM CO2 STATUS";
    case 31901: return ".BROWSER SONGS COUNT STATUS";
    default: return std::nullopt;
    }
}

// Groups feedback types so that one query can stand for several. Channel number, titles and rating
// collapse into the channel query on any device. The result 0 is the type that feedbackCommand
// maps to the general ".STATUS": device type 12 gets it for light, power and lock, type 16 for
// power, lock, input, mode, mute and volume. Everything else falls back to kOther.
std::int32_t ActivityController::simplifiedFeedbackCommand(std::int32_t feedbackType, const Dictionary& device) {
    constexpr std::int32_t kOther = 32054;
    const std::int64_t type = integerValueOfObject(device.objectForKey("type"));
    switch (feedbackType) {
    case FeedbackChannelNumber: case FeedbackShowTitle: case FeedbackEpisodeTitle: case FeedbackRating:
        return FeedbackChannel;
    case FeedbackBrightness: case FeedbackHue: case FeedbackSaturation:
        return type == 12 ? 0 : kOther;
    case FeedbackPower: case FeedbackLocked:
        return type == 12 || type == 16 ? 0 : kOther;
    case FeedbackReceiverInput: case FeedbackReceiverMode: case FeedbackMute: case FeedbackVolume: case FeedbackInput: case FeedbackMode:
        return type == 16 ? 0 : kOther;
    default:
        return kOther;
    }
}
