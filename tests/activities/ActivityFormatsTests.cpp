// Volume and speed scales and the feedback status commands: every table checked row by row, the
// conversions both ways, and undefined formats and values answered without a crash.

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "activities/ActivityController.h"

namespace {

struct RangeRow {
    std::int64_t format;
    float min;
    float max;
};

// Many formats share a scale, so the rows are grouped by range rather than by number.
TEST(ActivityFormats, VolumeRangesOfEveryFormat) {
    const RangeRow rows[] = {
        {1, -80, 16.5f},  {2, -80, 16.5f}, {4, -80, 16.5f},  {8, -80, 16.5f},   {3, -80, 12},   {100, -80, 12},
        {101, -80, 12},   {5, -82, 18},    {6, -90, 10},     {7, 0, 34},        {9, -71, 18},   {10, -92, 23},
        {50, -80.5f, 16.5f}, {11, 0, 100}, {200, 0, 100},    {204, 0, 100},     {300, 0, 100},  {301, 0, 100},
        {304, 0, 100},    {407, 0, 100},   {504, 0, 100},    {512, 0, 100},     {514, 0, 100},  {520, 0, 100},
        {201, -99, 19},   {202, 0, 74},    {203, 0, 160},    {302, 0, 200},     {303, 0, 50},   {400, 0, 10},
        {401, 0, 20},     {402, 0, 30},    {403, 0, 60},     {404, 0, 63},      {405, 0, 99},   {500, 0, 255},
        {501, 0, 255},    {509, 0, 255},   {510, 0, 255},    {513, 0, 255},     {519, 0, 255},  {522, 0, 255},
        {511, 0, 65535},  {2100, 9, 32},   {2101, 50, 90},
        // No range: both written as 0.
        {0, 0, 0},        {406, 0, 0},     {12, 0, 0},       {2102, 0, 0},      {999, 0, 0},    {-1, 0, 0},
    };
    for (const RangeRow& row : rows) {
        // Neither 123 nor 456 is an expected limit, so a place the function left unwritten shows
        // up, even for the formats that answer 0 and 0.
        float min = 123, max = 456;
        ActivityController::getFeedbackFormat(row.format, &min, &max);
        EXPECT_EQ(min, row.min) << "format " << row.format;
        EXPECT_EQ(max, row.max) << "format " << row.format;
    }
    float max = 1;
    ActivityController::getFeedbackFormat(50, nullptr, &max);  // either place may be left out
    EXPECT_EQ(max, 16.5f);
    ActivityController::getFeedbackFormat(50, nullptr, nullptr);
}

// One input goes through both directions separately, so the last two columns are not inverse to
// each other: 30 in format 5 is -52 coming in and 112 going out.
struct VolumeRow {
    std::int64_t format;
    float in;
    float nativeToNormalised;
    float normalisedToNative;
};

TEST(ActivityFormats, VolumeConversionsBothWays) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Format 5 rounds up and then shifts by 82: 30.2 becomes 31, which gives 31 - 82 = -51 coming
    // in and 31 + 82 = 113 going out. In format 302 native 100 lies between step 39 (native 99)
    // and step 40 (native 102) and reads as 40. Inputs beyond native 512 or step 200, or below 0,
    // give 0.
    const VolumeRow rows[] = {
        // Format 5: rounded up, offset by the bottom of the scale.
        {5, 30, -52, 112}, {5, -52, -134, 30}, {5, 30.2f, -51, 113}, {5, -51.5f, -133, 31},
        // Format 11: halved coming in; going out the parameter text doubles it.
        {11, 40, 20, 40}, {11, 20, 10, 20}, {11, 7, 3.5f, 7},
        // Format 302: the two tables.
        {302, 100, 40, 256}, {302, 256, 100, 0}, {302, 1, 1, 2}, {302, 0, 0, 0}, {302, 512, 200, 0},
        {302, 200, 79, 512}, {302, 513, 0, 0}, {302, 201, 79, 0}, {302, -1, 0, 0}, {302, 100.9f, 40, 256},
        {302, 255, 100, 0}, {302, 254, 100, 0}, {302, 253, 99, 0},
        // Every other format passes the volume through.
        {1, -40.5f, -40.5f, -40.5f}, {50, 3, 3, 3}, {999, 12.25f, 12.25f, 12.25f}, {-4, 1, 1, 1},
    };
    for (const VolumeRow& row : rows) {
        EXPECT_EQ(ActivityController::ntohVolume(row.in, row.format), row.nativeToNormalised) << row.format << " " << row.in;
        EXPECT_EQ(ActivityController::htonVolume(row.in, row.format), row.normalisedToNative) << row.format << " " << row.in;
        EXPECT_EQ(ActivityController::mapVolume(row.in, true, row.format), row.nativeToNormalised);
    }
    // NaN and infinity have no whole part that could pick a table entry, and converting them to an
    // integer is undefined in C++, so they need an answer of their own.
    EXPECT_EQ(ActivityController::ntohVolume(nan, 302), 0);
    EXPECT_EQ(ActivityController::htonVolume(std::numeric_limits<float>::infinity(), 302), 0);
}

// The 200 steps are spread over 512 native values, so no two steps share one and the way out and
// back is exact. Step 3 is 7.68, cut to 7, and 7 reads as 3.
TEST(ActivityFormats, Format302TablesRoundTripEveryStep) {
    for (int step = 0; step <= 200; ++step) {
        const float native = ActivityController::htonVolume(static_cast<float>(step), 302);
        EXPECT_EQ(native, std::floor(step * 512 / 200.0)) << step;
        EXPECT_EQ(ActivityController::ntohVolume(native, 302), step) << step;
    }
    // A native value between two steps reads as the step above it.
    for (int native = 1; native <= 512; ++native) {
        // Together the two checks say that the step is the smallest one whose native value is not
        // below the input. Native 6 gives step 3, since step 3 is 7 and step 2 is 5. Native 0 is
        // left out because no step lies below it.
        const float step = ActivityController::ntohVolume(static_cast<float>(native), 302);
        EXPECT_GE(ActivityController::htonVolume(step, 302), native) << native;
        EXPECT_LT(ActivityController::htonVolume(step - 1, 302), native) << native;
    }
}

struct SpeedRow {
    std::int64_t format;
    float native;
    float step;
};

TEST(ActivityFormats, SpeedFromNative) {
    // Format 3 looks up the whole part, so 2.9 reads as 2, and a number missing from its table,
    // such as 3 or 64, reads as 1. Format 4 divides by 256, but again just for known values: 2560
    // gives 10 and 128.5 counts as 128, while 100 gives 1 and not 0.39.
    const SpeedRow rows[] = {
        {0, 2.5f, 2.5f}, {1, -3, -3}, {5, 0.5f, 0.5f},
        // Format 2: rate factor ranges, both edges of each.
        {2, 0.25f, -8}, {2, 0.49f, -8}, {2, 0.5f, -7}, {2, 0.75f, -7}, {2, 0.76f, -6}, {2, 0.8f, -6}, {2, 0.81f, -5},
        {2, 0.83f, -5}, {2, 0.84f, -4}, {2, 0.86f, -4}, {2, 0.87f, -3}, {2, 0.9f, -3}, {2, 0.91f, -2}, {2, 0.94f, -2},
        {2, 0.95f, -1}, {2, 0.99f, -1}, {2, 1.0f, 1}, {2, 1.01f, 2}, {2, 1.05f, 2}, {2, 1.06f, 3}, {2, 1.09f, 3},
        {2, 1.095f, 4}, {2, 1.1f, 4}, {2, 1.14f, 4}, {2, 1.15f, 5}, {2, 1.19f, 5}, {2, 1.2f, 6}, {2, 2.01f, 6},
        {2, 2.02f, 7}, {2, 3.01f, 7}, {2, 3.02f, 8}, {2, 16, 8}, {2, -1, -8},
        // Format 3: multipliers by their whole part.
        {3, -32, -6}, {3, -16, -5}, {3, -8, -4}, {3, -4, -3}, {3, -2, -2}, {3, -1, -1}, {3, 2, 2}, {3, 4, 3},
        {3, 8, 4}, {3, 16, 5}, {3, 32, 6}, {3, 3, 1}, {3, 1, 1}, {3, 0, 1}, {3, 64, 1}, {3, 2.9f, 2}, {3, -32.7f, -6},
        // Format 4: rate x 256.
        {4, -4096, -16}, {4, -2560, -10}, {4, -1024, -4}, {4, -512, -2}, {4, -256, -1}, {4, -128, -0.5f},
        {4, -64, -0.25f}, {4, 0, 0}, {4, 64, 0.25f}, {4, 128, 0.5f}, {4, 512, 2}, {4, 1024, 4}, {4, 2560, 10},
        {4, 4096, 16}, {4, 256, 1}, {4, 100, 1}, {4, 128.5f, 0.5f},
        // No conversion.
        {6, 4, 1}, {99, -2, 1}, {-1, 3, 1},
    };
    for (const SpeedRow& row : rows)
        EXPECT_EQ(ActivityController::ntohSpeed(row.native, row.format), row.step) << row.format << " " << row.native;
    // NaN is neither below nor above any number, so it fits no range or table entry and must end
    // at the fallback, 1.
    EXPECT_EQ(ActivityController::ntohSpeed(std::numeric_limits<float>::quiet_NaN(), 2), 1);
    EXPECT_EQ(ActivityController::ntohSpeed(std::numeric_limits<float>::quiet_NaN(), 3), 1);
}

TEST(ActivityFormats, SpeedToNativeTables) {
    // Seventeen entries for the steps -8 to 8, with step s at index s + 8. Step 0 sits at index 8
    // and has the factor 1.0, like step 1.
    const float factors[17] = {0.25f, 0.5f, 0.76f, 0.82f, 0.85f, 0.88f, 0.92f, 0.96f, 1.0f,
                               1.0f,  1.04f, 1.08f, 1.13f, 1.18f, 2.0f,  3.0f,  4.0f};
    // The scale ends at 32, so steps 6, 7 and 8 share that multiplier, as -6, -7 and -8 share -32.
    const float multipliers[17] = {-32, -32, -32, -16, -8, -4, -2, -1, 1, 1, 2, 4, 8, 16, 32, 32, 32};
    for (int step = -8; step <= 8; ++step) {
        EXPECT_EQ(ActivityController::htonSpeed(static_cast<float>(step), 2), factors[step + 8]) << step;
        EXPECT_EQ(ActivityController::htonSpeed(static_cast<float>(step), 3), multipliers[step + 8]) << step;
        EXPECT_EQ(ActivityController::htonSpeed(static_cast<float>(step), 4), step * 256.0f) << step;
    }
    // The whole part picks the entry; outside -8...8 there is none.
    EXPECT_EQ(ActivityController::htonSpeed(2.9f, 3), 2);
    // The cut goes towards zero: -2.9 picks the entry of step -2 and not that of -3, which is -4.
    EXPECT_EQ(ActivityController::htonSpeed(-2.9f, 3), -2);
    EXPECT_EQ(ActivityController::htonSpeed(9, 2), 1);
    EXPECT_EQ(ActivityController::htonSpeed(-9, 3), 1);
    // Format 4 multiplies without cutting to the whole part, so halves and quarters survive: 0.5 *
    // 256 = 128.
    EXPECT_EQ(ActivityController::htonSpeed(0.5f, 4), 128);
    EXPECT_EQ(ActivityController::htonSpeed(-0.25f, 4), -64);
    EXPECT_EQ(ActivityController::htonSpeed(2.5f, 0), 2.5f);
    EXPECT_EQ(ActivityController::htonSpeed(-3, 5), -3);
    EXPECT_EQ(ActivityController::htonSpeed(3, 6), 1);
    EXPECT_EQ(ActivityController::htonSpeed(std::numeric_limits<float>::quiet_NaN(), 2), 1);
}

// A step sent to a device and reported back must read as the same step.
TEST(ActivityFormats, SpeedStepsRoundTrip) {
    for (int step = -8; step <= 8; ++step) {
        if (step == 0) continue;  // no pause step in these scales: 0 is normal speed
        const float expected = static_cast<float>(step);
        // The factor sent must fall in the range that reads as the same step: step 2 goes out as
        // 1.04, which lies between 1.01 and 1.05 and comes back as 2.
        EXPECT_EQ(ActivityController::ntohSpeed(ActivityController::htonSpeed(expected, 2), 2), expected) << step;
        // Beyond 6 the multiplier stays at 32, which reads back as 6, so steps 7 and 8 cannot
        // survive the trip.
        if (step >= -6 && step <= 6) {
            EXPECT_EQ(ActivityController::ntohSpeed(ActivityController::htonSpeed(expected, 3), 3), expected) << step;
        }
    }
    // These steps have native values that ntohSpeed() knows in format 4. Multiplying them by 256
    // is exact in a float, so a plain comparison for equality works.
    for (float step : {-16.0f, -10.0f, -4.0f, -2.0f, -1.0f, -0.5f, -0.25f, 0.0f, 0.25f, 0.5f, 2.0f, 4.0f, 10.0f, 16.0f})
        EXPECT_EQ(ActivityController::ntohSpeed(ActivityController::htonSpeed(step, 4), 4), step) << step;
}

// Format 2 prints the rate factor with two decimals, so step -2 is "0.92"; the other formats print
// a whole number. Formats 0 and 1 drop the fraction towards zero: 2.7 gives "2" and -1.5 gives
// "-1". A format without a conversion gives "1".
TEST(ActivityFormats, SpeedAsParameterText) {
    const struct {
        float step;
        std::int64_t format;
        const char* text;
    } rows[] = {
        {6, 2, "2.00"},  {-2, 2, "0.92"}, {1, 2, "1.00"},  {-8, 3, "-32"}, {3, 3, "4"},   {0.5f, 4, "128"},
        {-0.25f, 4, "-64"}, {2.7f, 0, "2"}, {-1.5f, 1, "-1"}, {4, 5, "4"}, {3, 6, "1"}, {3, -1, "1"},
    };
    for (const auto& row : rows) EXPECT_EQ(ActivityController::htonParamSpeed(row.step, row.format), row.text) << row.format;
}

// The number shown is the one passed in, with no table applied, so 4 in format 3 is "4X". Negative
// steps of format 2 are written with an S, -3 as "S3". An unknown format gives no text, in
// contrast to the "1" of htonParamSpeed().
TEST(ActivityFormats, SpeedDisplayTexts) {
    const struct {
        float speed;
        std::int64_t format;
        std::optional<std::string> text;
    } rows[] = {
        {-0.25f, 4, "-\u00bcX"}, {0.5f, 4, "\u00bdX"}, {-0.5f, 4, "-\u00bdX"}, {16, 4, "16X"}, {-2, 4, "-2X"},
        {1, 4, "1X"},            {-3, 2, "S3"},        {2, 2, "2X"},           {1, 2, "1X"},   {4, 3, "4X"},
        {-6, 3, "-6X"},          {1, 0, "1X"},         {2.7f, 1, "2X"},        {-2, 5, "-2X"}, {1, 6, std::nullopt},
        {1, -1, std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ActivityController::deviceNativeSpeedString(row.speed, row.format), row.text) << row.speed << " " << row.format;
}

// Two digits are whole steps and a third adds tenths; then 80 is subtracted, so "395" is 39.5 - 80
// = -40.5. "99" and "995" stand apart: they give -80.5, just below the -80 of "00", and not 19.
// Text without digits counts as 0.
TEST(ActivityFormats, DenonVolumeTexts) {
    const struct {
        const char* text;
        float dB;
    } rows[] = {
        {"99", -80.5f}, {"995", -80.5f}, {"5", -75}, {"395", -40.5f}, {"40", -40}, {"805", 0.5f},
        {"80", 0},      {"98", 18},      {"00", -80}, {"005", -79.5f}, {"", -80},  {"xx", -80},
    };
    for (const auto& row : rows) EXPECT_EQ(ActivityController::decodeDenonVolume(row.text), row.dB) << row.text;
}

TEST(ActivityFormats, SonosAndHEOSPlayModes) {
    // Sonos has one mode name for shuffle and repeat together, and repeat 1 and 2 lead to the same
    // name. Shuffle is on for 1, while 7 is treated as off.
    EXPECT_EQ(ActivityController::sonosModeStringForMediaShuffleState(1, 1), "SHUFFLE");
    EXPECT_EQ(ActivityController::sonosModeStringForMediaShuffleState(1, 2), "SHUFFLE");
    EXPECT_EQ(ActivityController::sonosModeStringForMediaShuffleState(1, 0), "SHUFFLE_NOREPEAT");
    EXPECT_EQ(ActivityController::sonosModeStringForMediaShuffleState(0, 1), "REPEAT_ALL");
    EXPECT_EQ(ActivityController::sonosModeStringForMediaShuffleState(0, 2), "REPEAT_ALL");
    EXPECT_EQ(ActivityController::sonosModeStringForMediaShuffleState(0, 0), "NORMAL");
    EXPECT_EQ(ActivityController::sonosModeStringForMediaShuffleState(7, 0), "NORMAL");

    EXPECT_EQ(ActivityController::heosModeStringForMediaShuffleState(1), "on");
    EXPECT_EQ(ActivityController::heosModeStringForMediaShuffleState(0), "off");
    // A state with no HEOS text gives an empty optional, where the Sonos function falls back to
    // "NORMAL". Repeat 2 has a text of its own here.
    EXPECT_EQ(ActivityController::heosModeStringForMediaShuffleState(2), std::nullopt);
    EXPECT_EQ(ActivityController::heosModeStringForMediaRepeatState(0), "off");
    EXPECT_EQ(ActivityController::heosModeStringForMediaRepeatState(1), "on_all");
    EXPECT_EQ(ActivityController::heosModeStringForMediaRepeatState(2), "on_one");
    EXPECT_EQ(ActivityController::heosModeStringForMediaRepeatState(3), std::nullopt);
    EXPECT_EQ(ActivityController::heosModeStringForMediaRepeatState(-1), std::nullopt);
}

TEST(ActivityFormats, StatusCommandOfEveryFeedbackCode) {
    // Some codes share a command, such as 1 and 25 or 7008 and 7009, so the code cannot be worked
    // out from the command. Code 29 is the one whose command has no leading dot.
    const std::pair<std::int32_t, const char*> rows[] = {
        {0, ".STATUS"}, {1, ".INPUT STATUS"}, {25, ".INPUT STATUS"}, {2, ".MODE STATUS"}, {26, ".MODE STATUS"},
        {3, ".MUTE STATUS"}, {4, ".VOLUME STATUS"}, {5, ".POWER STATUS"}, {6, ".RESOLUTION STATUS"},
        {7, ".PLAYBACK REGISTER"}, {8, ".TRACK STATUS"}, {9, ".TITLE STATUS"}, {10, ".CHAPTER STATUS"},
        {11, ".TITLE ELAPSED STATUS"}, {12, ".TITLE REMAINING STATUS"}, {13, ".TOTAL ELAPSED STATUS"},
        {14, ".TOTAL REMAINING STATUS"}, {16, ".DISC STATUS"}, {17, ".AUDIO STATUS"}, {18, ".SUBTITLES STATUS"},
        {19, ".LIVE REGISTER"}, {20, ".RENDER REGISTER"}, {21, ".TRANSPORT REGISTER"}, {22, ".MUSIC REGISTER"},
        {23, ".CONTENT REGISTER"}, {24, ".ZONES REGISTER"}, {27, ".SENSOR STATUS"}, {28, ".LOGIN STATUS"},
        {29, "REGISTER"}, {30, ".ATTACH STATUS"}, {31, ".POSITION STATUS"}, {33, ".DEVICE LIST STATUS"},
        {34, ".SCENE LIST STATUS"}, {35, ".ROOM LIST STATUS"}, {36, ".HOME LIST STATUS"}, {37, ".SOURCES STATUS"},
        {50, ".3D STATUS"}, {51, ".PLAY STATUS"}, {62, ".TOKEN STATUS"}, {63, ".DEVICE STATUS"},
        {500, ".CHANNEL STATUS"}, {501, ".CHANNEL NUMBER STATUS"}, {502, ".SHOW TITLE STATUS"},
        {503, ".EPISODE TITLE STATUS"}, {504, ".RATING STATUS"}, {1000, ".LIGHT STATUS"}, {1001, ".BUFFER STATUS"},
        {1002, ".HUE STATUS"}, {1003, ".SATURATION STATUS"}, {1005, ".BRIGHTNESS STATUS"}, {1006, ".CONTRAST STATUS"},
        {1007, ".LIFT STATUS"}, {1100, ".GROUP LIGHT STATUS"}, {1101, ".GROUP HUE STATUS"},
        {1102, ".GROUP SATURATION STATUS"}, {1103, ".GROUP POWER STATUS"}, {1200, ".LOCK STATUS"},
        {3101, ".NETRADIO STATUS"}, {3102, ".USB STATUS"}, {3103, ".PANDORA STATUS"}, {3104, ".IPOD STATUS"},
        {3105, ".IPODUSB STATUS"}, {3106, ".SERVER STATUS"}, {3107, ".SIRIUS STATUS"}, {3108, ".SIRIUSXM STATUS"},
        {3109, ".RHAPSODY STATUS"}, {3110, ".NAPSTER STATUS"}, {3111, ".HDRADIO STATUS"}, {3112, ".TUNER STATUS"},
        {3113, ".XM STATUS"}, {3114, ".HMG STATUS"}, {3115, ".NETUSB STATUS"}, {3500, ".NETRADIO LINE STATUS"},
        {3501, ".USB LINE STATUS"}, {3502, ".PANDORA LINE STATUS"}, {3503, ".IPOD LINE STATUS"},
        {3504, ".IPODUSB LINE STATUS"}, {3505, ".RHAPSODY LINE STATUS"}, {3506, ".SERVER LINE STATUS"},
        {3507, ".SIRIUSXM LINE STATUS"}, {3508, ".NAPSTER LINE STATUS"}, {3509, ".TUNER LINE STATUS"},
        {4000, ".IMAGE STATUS"}, {4001, ".SCREEN STATUS"}, {5000, ".IS PLAYING STATUS"}, {6000, ".UI STATUS"},
        {6001, ".SERIAL STATUS"}, {6002, ".EVENT STATUS"}, {7005, ".AWAY STATUS"}, {7007, ".THERMOSTAT STATUS"},
        {7008, ".BUTTON STATUS"}, {7009, ".BUTTON STATUS"}, {7010, ".ALARM SMOKE STATUS"},
        {7011, ".ALARM CO2 STATUS"}, {31901, ".BROWSER SONGS COUNT STATUS"},
    };
    for (const auto& [code, command] : rows) EXPECT_EQ(ActivityController::feedbackCommand(code), command) << code;
    // Gaps inside the ranges and codes no command asks for.
    for (std::int32_t code : {15, 32, 38, 49, 52, 61, 64, 505, 999, 1004, 1008, 1104, 3100, 3116, 3510, 7006, 7012, -1, 31900})
        EXPECT_EQ(ActivityController::feedbackCommand(code), std::nullopt) << code;
}

// Code and device type decide together. 501 and 504 give 500 even for a device without a type,
// while 1000 gives 0 for type 12 but 32054 for type 16. Codes 5 and 1200 give 0 for both of these
// types.
TEST(ActivityFormats, SimplifiedFeedbackClassByDeviceType) {
    const Dictionary light = Dictionary::make({{"type", 12}});
    const Dictionary receiver = Dictionary::make({{"type", 16}});
    // The same type as receiver, but written as text; the row for code 4 checks that this form is
    // understood too.
    const Dictionary receiverAsText = Dictionary::make({{"type", "16"}});
    const Dictionary other = Dictionary::make({{"type", 3}});
    const Dictionary untyped = Dictionary::make();
    const struct {
        std::int32_t code;
        const Dictionary& device;
        std::int32_t result;
    } rows[] = {
        {501, other, 500},     {504, untyped, 500},    {500, other, 32054},     {505, other, 32054},
        {1000, light, 0},      {1002, light, 0},       {1003, light, 0},        {1000, receiver, 32054},
        {1001, light, 32054},  {1200, light, 0},       {1200, receiver, 0},     {5, receiver, 0},
        {5, light, 0},         {5, other, 32054},      {1200, untyped, 32054},  {1, receiver, 0},
        {4, receiverAsText, 0}, {25, receiver, 0},     {26, receiver, 0},       {3, light, 32054},
        {2, untyped, 32054},   {0, receiver, 32054},   {7, receiver, 32054},    {3112, light, 32054},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ActivityController::simplifiedFeedbackCommand(row.code, row.device), row.result) << row.code;
}

}  // namespace

namespace {

// The first use of the format-302 tables may come from several threads at once.
TEST(ActivityFormats, Format302TablesBuiltOnceUnderConcurrentFirstUse) {
    constexpr int kThreads = 8;
    // The outer vector has its full size before the threads start and is not resized later, so
    // each thread can append to its own inner vector without a lock.
    std::vector<std::vector<float>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&results, t] {
            for (int native = 0; native <= 512; ++native)
                results[t].push_back(ActivityController::ntohVolume(static_cast<float>(native), 302));
        });
    for (std::thread& thread : threads) thread.join();
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(results[t], results[0]);
    // The index equals the native value, since each thread starts at 0. Comparing threads with
    // each other would miss tables that are wrong in the same way; native 256 reading as step 100
    // ties them to a known value.
    EXPECT_EQ(results[0][256], 100);
}

}  // namespace
