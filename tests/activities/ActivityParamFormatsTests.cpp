// Command parameters in the devices' notations: the format of a command from its code set, values
// to native text, typed text to native text and native text back to readable text, field labels.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "activities/ActivityController.h"
#include "codesets/TovrinCodeSet.h"
#include "config/TovrinConfiguration.h"
#include "support/ConfigurationFixtures.h"

namespace {

using OptionalText = std::optional<std::string>;

// The code set is built without a backing store, since the first argument is null, and its
// dictionary holds just a uuid and the codes. A test thus states in one place what a format can be
// derived from.
std::shared_ptr<TovrinCodeSet> codeSetWith(const Dictionary& codes) {
    return TovrinCodeSet::initWithBackingStore(nullptr, Dictionary::make({{"uuid", "CS-1"}, {"codes", codes}}));
}

TEST(ActivityParamFormats, FormatOfACommandFromItsCodeSet) {
    // The format entry for a family of commands is keyed by the family's first word plus "
    // FORMAT". The values mix kinds on purpose: digits as text, a number and text padded with
    // spaces are readable, while raw bytes and the word "none" must give format 0 rather than an
    // error.
    const std::shared_ptr<TovrinCodeSet> codeSet = codeSetWith(Dictionary::make({
        {".VOLUME FORMAT", "302"},
        {".LIGHT FORMAT", 509},
        {".CHANNEL FORMAT", "5"},
        {".INPUT FORMAT", Bytes{0x35}},
        {".SCENE FORMAT", " 513 "},
        {".BAD FORMAT", "none"},
    }));
    // The set word may stand before or after the name, so "SET VOLUME" finds the same entry as
    // ".VOLUME SET", yet "VOLUME UP" finds none. ".CHANNEL SET" must give 1000 although the code
    // set says 5, because a fixed name wins over the entry. A command of no words, or one without
    // an entry, gives 0.
    const struct {
        const char* command;
        std::int64_t format;
    } rows[] = {
        {".VOLUME SET", 302}, {"SET VOLUME", 302},  {".VOLUME", 302},      {"VOLUME UP", 0},  {".CHANNEL SET", 1000},
        {"+WAKE ON LAN", 2003}, {".LIGHT SET 1", 509}, {".SCENE SET", 513}, {".MUTE ON", 0}, {".INPUT SET", 0},
        {".BAD SET", 0},      {"", 0},              {".", 0},
    };
    for (const auto& row : rows) EXPECT_EQ(ActivityController::getParamFormat(row.command, codeSet.get()), row.format) << row.command;
    // Without a code set only the fixed names have a format.
    EXPECT_EQ(ActivityController::getParamFormat(".VOLUME SET", nullptr), 0);
    // The two fixed names give the same formats here as in the table above, so a caller without a
    // code set can still ask for them.
    EXPECT_EQ(ActivityController::getParamFormat(".CHANNEL SET", nullptr), 1000);
    EXPECT_EQ(ActivityController::getParamFormat("+WAKE ON LAN", nullptr), 2003);
}

struct NativeRow {
    std::int64_t format;
    float value;
    // Non-printing bytes are expected as escape text, a backslash, an x and two hex digits, and
    // not as the raw bytes.
    const char* text;
};

// Several scales are an offset and a factor. Format 4 is hex of twice the value plus 199: -80
// gives 39, "27". Format 50 is the value plus 80 with the point removed: -40.5 gives 39.5, "395",
// and -80.5 wraps below zero to "995". Format 100 is twice the value plus 80.5: -40 gives 81,
// "081". Format 11 doubles into hex: 20 gives 40, "28". In format 204 the two bytes add up to D5:
// 10 gives 0A and CB.
TEST(ActivityParamFormats, ValueAsNativeTextForEveryFormat) {
    // Rounding differs by format and must not be unified. -2.5 is cut towards zero to "-2" in
    // format 300 but goes down to "-3" in formats 302 and 999, and format 101 cuts first, so -40.9
    // becomes -40 and then 41. Width differs too: 256 wraps to "00" in format 203, whereas format
    // 500 writes 4096 as "1000". Format 7 yields a single character, value plus 48, and an empty
    // text when that leaves the usable range, as for 100 or -48.
    const NativeRow rows[] = {
        {1, -40.5f, "-40.5"},  {1, -40.25f, "-40.2"}, {10, 3, "3.0"},
        {2, -40.5f, "-405"},   {2, -40.3f, "-403"},   {2, 0.7f, "7"},      {2, 16.5f, "165"},
        {4, -80, "27"},        {4, 0, "C7"},          {4, 16.5f, "E8"},
        {5, 30, "1E"},         {5, -1, "FF"},         {200, 255, "FF"},    {203, 256, "00"}, {203, 160, "A0"},
        {6, 0, "+0.0"},        {6, -0.0f, "+0.0"},    {6, 2, "+2.0"},      {6, -3.5f, "-3.5"},
        {7, 0, "0"},           {7, 10, ":"},          {7, 34, "R"},        {7, 2.7f, "2"},   {7, 100, ""}, {7, -48, ""},
        {8, -1, "\\xFF\\x00"}, {8, 1, "\\x00\\x01"},  {8, -80, "\\xB0\\x00"}, {8, 16, "\\x00\\x10"},
        {9, 0, "000"},         {9, 3, "+3"},          {9, -3, "-3"},       {9, 0.5f, "+0"},  {9, -0.5f, "-1"},
        {11, 20, "28"},        {11, 0, "00"},         {11, 127.5f, "FF"},
        {50, -40.5f, "395"},   {50, -40, "40"},       {50, 0.5f, "805"},   {50, -80.5f, "995"}, {50, -80, "00"},
        {50, -75, "05"},       {50, 16.5f, "965"},    {50, 0, "80"},       {50, -0.5f, "795"}, {50, -79.5f, "005"},
        {100, -80.5f, "000"},  {100, -40, "081"},     {100, 12, "185"},    {100, -40.3f, "80.4"}, {100, -75.25f, "10.5"},
        {101, -81, "00"},      {101, -40, "41"},      {101, 12, "93"},     {101, -40.9f, "41"},
        {202, 5, "\\x00\\x05"}, {204, 10, "\\x0A\\xCB"}, {204, 0, "\\x00\\xD5"},
        {300, 45.9f, "45"},    {301, 7, "7"},         {400, 7, "7"},       {401, 7, "7"},    {402, 7, "7"},
        {405, 99, "99"},       {407, 7, "7"},         {508, 1, "1"},       {300, -2.5f, "-2"},
        {304, 7, "007"},       {304, 100, "100"},     {304, 7.9f, "007"},
        {403, 7, "07"},        {403, 12, "12"},       {404, 7, "07"},      {507, 3, "03"},   {800, 5, "05"},
        {302, 2.5f, "2"},      {302, -2.5f, "-3"},    {510, 200.7f, "200"}, {511, 65535, "65535"},
        {500, 255, "FF"},      {500, 10, "0A"},       {500, 4096, "1000"},
        {999, -2.5f, "-3"},    {0, 0, "0"},           {12, 7.5f, "7"},     {-1, 3, "3"},
    };
    for (const NativeRow& row : rows)
        EXPECT_EQ(ActivityController::deviceNativeFormatString(row.value, row.format), row.text) << row.format << " " << row.value;
}

// The half-step scales read back what they wrote, over their whole range.
TEST(ActivityParamFormats, HalfStepScalesRoundTrip) {
    // These formats can express half steps, so writing and reading must be exact inverses. A
    // change to the offset or factor on one side alone shows up here.
    for (std::int64_t format : {2, 10, 50, 100}) {
        float min = 0, max = 0;
        ActivityController::getFeedbackFormat(format, &min, &max);
        // A step of 0.5 is exact in binary, so repeated adding does not drift, the end value is
        // reached and the results can be compared for equality without a tolerance.
        for (float dB = min; dB <= max; dB += 0.5f) {
            const std::string native = ActivityController::deviceNativeFormatString(dB, format);
            const OptionalText readable = ActivityController::normalizeParamString(native, 0, format);
            ASSERT_TRUE(readable);
            EXPECT_EQ(std::stof(*readable), dB) << format << " " << native;
        }
    }
    // The range starts below -80 so that the wrapped texts are covered: -80.5 is written as "995"
    // and must not be decoded as 19.5.
    for (float dB = -80.5f; dB <= 16.5f; dB += 0.5f)
        EXPECT_EQ(ActivityController::decodeDenonVolume(ActivityController::deviceNativeFormatString(dB, 50)), dB) << dB;
    // Format 101 has whole steps only. Its lowest text, "00", is written for -81 but read back as
    // -81.5, so the round trip has this one expected exception.
    for (float dB = -81; dB <= 12; dB += 1)
        EXPECT_EQ(*ActivityController::normalizeParamString(ActivityController::deviceNativeFormatString(dB, 101), 0, 101),
                  dB == -81 ? "-81.5" : std::to_string(static_cast<int>(dB)));
}

TEST(ActivityParamFormats, UndefinedValuesGiveATextWithoutCrashing) {
    // Converting a NaN or a float beyond the integer's range to an integer is undefined in C++, so
    // the formatter has to deal with such values before it casts. The infinities and the largest
    // finite floats reach that case from both sides.
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max(),
                         -std::numeric_limits<float>::max()};
    // The loop runs through unassigned numbers as well, from -1 to past the highest format used in
    // this file, so that the fallback meets the same odd values. The result is discarded because
    // the point is that the call returns.
    for (std::int64_t format = -1; format <= 2200; ++format)
        for (float value : odd) (void)ActivityController::deviceNativeFormatString(value, format);
    // The texts cover a prefix and a sign without digits, numbers too large for 64 bits,
    // exponents, bytes that are not UTF-8 and a UTF-8 sequence that is cut short. Parsers must
    // neither throw nor read past the end on them.
    const char* texts[] = {"", " ", "0x", "-", "99999999999999999999999", "-99999999999999999999999", "1e999",
                           "-1e-999", "FFFFFFFFFFFFFFFFFFFF", "\xff\xfe", "\xe2\x82", "a b c d", "0 0 0"};
    for (std::int64_t format = -1; format <= 2200; ++format) {
        for (const char* text : texts) {
            // The conversion overwrites its arguments in place, so fresh copies are made for each
            // text; otherwise later formats would be fed the output of earlier ones.
            std::optional<std::string> p1 = text, p2 = text;
            ActivityController::userParamsToNativeString(format, &p1, &p2);
            for (std::int64_t paramID : {-1, 0, 1, 2}) (void)ActivityController::normalizeParamString(text, paramID, format);
        }
    }
    // These expectations fix the chosen results: NaN counts as 0, and infinity stops at the
    // largest signed 64-bit integer instead of overflowing when an offset is added.
    EXPECT_EQ(ActivityController::deviceNativeFormatString(std::numeric_limits<float>::quiet_NaN(), 300), "0");
    EXPECT_EQ(ActivityController::deviceNativeFormatString(std::numeric_limits<float>::infinity(), 101), "9223372036854775807");
    // Twenty hex digits do not fit, so the reading stops at 4294967295, the largest unsigned
    // 32-bit value.
    EXPECT_EQ(ActivityController::normalizeParamString("FFFFFFFFFFFFFFFFFFFF", 0, 200), "4294967295");
    // This is 2 to the power of 63, one above the largest signed 64-bit integer. A float can hold
    // it exactly, but near it neighbouring floats lie so far apart that an offset of 81 leaves no
    // trace.
    EXPECT_EQ(ActivityController::normalizeParamString("99999999999999999999999", 0, 101), "9223372036854775808");
    EXPECT_EQ(ActivityController::deviceNativeFormatString(std::numeric_limits<float>::infinity(), 999), "9223372036854775807");
}

// Both parameters before and after conversion. An empty optional means that the parameter is
// absent, which must stay distinct from an empty text.
struct TypedRow {
    std::int64_t format;
    OptionalText p1, p2;
    OptionalText native1, native2;
};

TEST(ActivityParamFormats, TypedTextToNativeText) {
    const std::nullopt_t none = std::nullopt;
    // Unreadable input normally comes back unchanged, so "-40.5dB" and "1e3" are left alone, while
    // format 502 turns "x" into "00". In format 500 the first text loses its separators and the
    // second goes from decimal to hex, -1 becoming eight digits. Format 501 strips a zero from
    // each space-separated part but, with dots, from the first part only. Formats on the
    // normalised scale map the number first: -52 gives "1E" in format 5, the text that a plain
    // value of 30 has.
    const TypedRow rows[] = {
        {0, "abc", "-40", "abc", "-40"},
        {516, "1:2", "50", "1:2", "50"},
        {1000, "12.5", none, "12.5", none},
        {506, "0002", "x", "0002", "x"},
        {500, "a1 b2.c3", "255", "A1B2C3", "FF"},
        {500, "a1", "10", "A1", "0A"},
        {500, none, none, none, none},
        {500, "11", "-1", "11", "FFFFFFFF"},
        {501, "0a 0b 0c", "x", "A B C", "x"},
        {501, "0a.0b.0c", none, "A 0B 0C", none},
        {501, "ZW123456", none, "ZW123456", none},
        {501, "abc", none, "abc", none},
        {502, "12", "7", "0C", "7"},
        {502, "x", none, "00", none},
        {800, "7", "3.9", "07", "03"},
        {800, "x", "12", "x", "12"},
        {2003, "aa:bb-cc (dd) ee", "x", "AABBCCDDEE", "x"},
        // Every other format: a number typed in the normalised scale becomes native text.
        {50, "-40.5", "5", "395", "5"},
        {50, " -40.5", none, "395", none},
        {50, "-40.5dB", none, "-40.5dB", none},
        {50, "abc", none, "abc", none},
        {50, "", none, "", none},
        {302, "100", none, "256", none},
        {5, "-52", none, "1E", none},
        {11, "20", none, "28", none},
        {2, "-40.5 ", none, "-405", none},
        {100, "-40", none, "081", none},
        {304, "7", none, "007", none},
        {2100, "21.5", "x", "21", "x"},
        {1, "1e3", none, "1e3", none},
        {1, "+3", none, "3.0", none},
        {1, "\u00e9", none, "\u00e9", none},
    };
    for (const TypedRow& row : rows) {
        OptionalText p1 = row.p1, p2 = row.p2;
        ActivityController::userParamsToNativeString(row.format, &p1, &p2);
        EXPECT_EQ(p1, row.native1) << row.format << " " << row.p1.value_or("(none)");
        EXPECT_EQ(p2, row.native2) << row.format << " " << row.p2.value_or("(none)");
    }
    // Either place may be left out.
    OptionalText only = "a1 b2";
    // A null pointer differs from an empty optional: there is nowhere to write a result. The place
    // that is given must still be converted as usual, and with two null pointers the call simply
    // returns.
    ActivityController::userParamsToNativeString(500, &only, nullptr);
    EXPECT_EQ(only, "A1B2");
    OptionalText second = "16";
    ActivityController::userParamsToNativeString(500, nullptr, &second);
    EXPECT_EQ(second, "10");
    ActivityController::userParamsToNativeString(800, nullptr, nullptr);
}

// The parameter's position matters as well as its format, because one format can treat the first
// parameter as an address and the second as a level.
struct ReadableRow {
    OptionalText native;
    std::int64_t paramID;
    std::int64_t format;
    OptionalText readable;
};

TEST(ActivityParamFormats, NativeTextAsReadableText) {
    const std::nullopt_t none = std::nullopt;
    // Reading undoes the scale: "081" in format 100 is 81 / 2 - 80.5, so -40, and "R" in format 7
    // is 82 - 48, so 34. Halving in format 11 drops the remainder, so "28" and "29" both give 20.
    // Format 50 takes "99" and "995" alike as -80.5. Address texts are regrouped only when they
    // have the full three parts: "A1B2" stays as it is. Text that does not parse is returned
    // unchanged, and an absent one stays absent.
    const ReadableRow rows[] = {
        {"245", 0, 2, "24.5"},   {"-405", 0, 10, "-40.5"}, {"5", 0, 2, ".5"},     {"", 0, 2, ""},
        {"-40.5", 0, 10, "-40.5"}, {"24.5", 0, 2, "24.5"},
        {"+3", 0, 3, "+3.0"},    {"-3", 0, 9, "-3.0"},     {"12", 0, 201, "12.0"},
        {"+2.5", 0, 6, "+2.5"},  {"+2", 0, 6, "+2.0"},
        {"R", 0, 7, "34"},       {"0", 0, 7, "0"},         {"", 0, 7, ""},
        {"28", 0, 11, "20"},     {"29", 0, 11, "20"},      {"FF", 0, 200, "255"},  {"0x1f", 0, 203, "31"},
        {"zz", 0, 203, "zz"},
        {"395", 0, 50, "-40.5"}, {"99", 0, 50, "-80.5"},   {"995", 0, 50, "-80.5"}, {"40", 0, 50, "-40"},
        {"805", 0, 50, "0.5"},
        {"081", 0, 100, "-40"},  {"000", 0, 100, "-80.5"}, {"185", 0, 100, "12"},  {"x", 0, 100, "x"},
        {"41", 0, 101, "-40"},   {"0", 0, 101, "-81.5"},   {"00", 0, 101, "-81.5"}, {"x", 0, 101, "x"},
        {"\n", 0, 204, "10"},    {"\u00e9", 0, 204, "233"}, {"", 0, 204, ""},
        {"0007", 0, 304, "7"},   {"00", 0, 304, "0"},      {"07", 0, 403, "7"},     {"0", 0, 800, "0"},
        {"0010", 0, 404, "10"},
        {"A1B2C3", 0, 500, "A1 B2 C3"}, {"FF", 1, 500, "255"}, {"A1B2", 0, 500, "A1B2"}, {"ZZ", 1, 500, "ZZ"},
        {"A1B2C3", 2, 500, "A1B2C3"},
        {"A B C", 0, 501, "0A 0B 0C"}, {"12 3 45", 0, 501, "12 03 45"}, {"A B", 0, 501, "A B"},
        {"A B C", 1, 501, "A B C"},
        {"0C", 0, 502, "12"},    {"0C", 1, 502, "0C"},
        {"abc", 0, 999, "abc"},  {"245", 0, 0, "245"},
        {none, 0, 2, none},      {none, 1, 500, none},     {none, 0, 2002, none},
    };
    for (const ReadableRow& row : rows)
        EXPECT_EQ(ActivityController::normalizeParamString(row.native, row.paramID, row.format), row.readable)
            << row.format << " " << row.native.value_or("(none)");
}

TEST(ActivityParamFormats, SonosSourceNamesTheConfiguredPlayer) {
    // The television carries the same serial as the kitchen player and comes first, so a search by
    // serial alone would return the wrong name. The code set has to match too. The second player
    // sits in another room, which shows that the search is not confined to the first one.
    installHubConfiguration(MutableArray::make({
        MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make({
            MutableDictionary::make({{"uuid", "TV"}, {"name", "Television"}, {"serial", "00-0E-58-12-34-56:7"}}),
            MutableDictionary::make({{"uuid", "S-1"}, {"name", "Kitchen"}, {"codesetuuid", kCodeSetSonos},
                                     {"serial", "00-0E-58-12-34-56:7"}}),
        })}}),
        MutableDictionary::make({{"uuid", "R-2"}, {"devices", MutableArray::make({
            MutableDictionary::make({{"uuid", "S-2"}, {"name", "Patio"}, {"codesetuuid", kCodeSetSonos},
                                     {"serial", "00-0E-58-AB-CD-EF:1"}}),
        })}}),
    }));
    // The serial matches once its dashes and the part from the colon on are gone:
    // 00-0E-58-12-34-56:7 becomes 000E58123456, the twelve digits after the underscore.
    EXPECT_EQ(ActivityController::normalizeParamString("x-rincon:RINCON_000E5812345601400", 0, 2002), "Kitchen");
    EXPECT_EQ(ActivityController::normalizeParamString("x-rincon:RINCON_000E58ABCDEF01400", 0, 2002), "Patio");
    // An unknown player, a text without the prefix and a second parameter all come back as given,
    // so the user still sees something.
    EXPECT_EQ(ActivityController::normalizeParamString("x-rincon:RINCON_FFFFFFFFFFFF01400", 0, 2002),
              "x-rincon:RINCON_FFFFFFFFFFFF01400");
    EXPECT_EQ(ActivityController::normalizeParamString("000E5812345601400", 0, 2002), "000E5812345601400");
    EXPECT_EQ(ActivityController::normalizeParamString("x-rincon:RINCON_000E5812345601400", 1, 2002),
              "x-rincon:RINCON_000E5812345601400");
}

// The label and the example are separate results, and either can be absent while the other is
// present.
struct LabelRow {
    std::int64_t format;
    const char* command;
    std::int64_t paramNum;
    OptionalText label;
    OptionalText example;
};

TEST(ActivityParamFormats, FieldLabelsAndExamples) {
    const std::nullopt_t none = std::nullopt;
    // The label depends on format, command and position together: format 504 names its second
    // field "Shade Height" for a lift and "Brightness" for a light, and format 516 has no label at
    // all for a shade. Format 498 still counts as volume and 499 does not. In format 2100 position
    // 3 has no label but keeps its example, so callers must not infer one from the other.
    const LabelRow rows[] = {
        {1, ".VOLUME SET", 0, "Volume", "(-42.5)"},   {498, ".VOLUME SET", 2, "Volume", "(-42.5)"},
        {302, ".X", 7, "Volume", "(-42.5)"},          {499, ".VOLUME SET", 0, none, none},
        {500, ".NODE SET", 0, "Node", "(A1 B2 C3)"},  {501, ".NODE SET", 1, "Brightness", "(0-255)"},
        {500, ".NODE SET", 2, none, none},
        {502, ".SCENE SET", 0, "Scene", "(1-240)"},   {513, ".SCENE SET", 1, none, none},
        {503, ".SCENE SET", 0, "Scene", "(12345)"},   {503, ".SCENE SET", 1, "Brightness", "(0-255)"},
        {504, ".LIFT SET", 0, "Integration ID", none}, {504, ".LIFT SET", 1, "Shade Height", "(0-100)"},
        {504, ".LIGHT SET", 1, "Brightness", "(0-100)"},
        {505, ".X", 0, "Integration ID", none},       {505, ".X", 1, "Button ID", none},
        {506, ".X", 0, "Program ID", "(0002)"},       {507, ".X", 0, "Somfy ID", none},
        {508, ".X", 0, "Port", "(1-4)"},              {508, ".X", 1, "State", "(0 or 1)"},
        {509, ".LIGHT SET", 0, "Light ID", none},     {512, ".X", 0, "Light ID", none},
        {519, ".X", 0, "Group ID", none},             {522, ".X", 0, "Scene ID", none},
        {509, ".LIGHT TEMPERATURE", 1, "Temperature", "(153-500)"},
        {509, ".GROUP LIGHT EFFECT", 1, "Effect", "(none/colorloop)"},
        {519, ".LIGHT COLOR SPACE", 1, "Color Space", "([0.5128,0.4147])"},
        {509, ".LIGHT MODE", 1, "Mode", "(hs/xy/ct)"}, {509, ".LIGHT SET", 1, "Brightness", "(0-255)"},
        {509, ".LIGHT SET", 2, none, none},
        {510, ".X", 0, "Light ID", none},             {510, ".X", 1, "Saturation", "(0-255)"},
        {511, ".X", 1, "Hue", "(0-65535)"},           {514, ".X", 0, "Device Name", none},
        {514, ".X", 1, "Brightness", "(0-100)"},      {515, ".X", 0, "Device ID", none},
        {516, ".LIGHT SET", 0, "Integration ID", "[1:2:3]"}, {516, ".LIGHT SET", 1, "Brightness", "0-100"},
        {516, ".LIGHT SET", 2, "Fade (seconds)", "0"},
        {516, ".CONTACT SET", 1, "Relay Number", "(1-8)"}, {516, ".CONTACT SET", 2, "Duration (1/2 Seconds)", "(1-245)"},
        {516, ".BUTTON PRESS", 0, "Integration ID", "[1:2:3]"}, {516, ".BUTTON PRESS", 1, "Button Number", "(1-24)"},
        {516, ".BUTTON PRESS", 2, none, none},        {516, ".SHADE SET", 0, none, none},
        {517, ".X", 0, none, none},
        {518, ".X", 0, "Light ID", none},             {518, ".X", 1, "Power", "(0 or 1)"},
        {520, ".X", 0, "Device ID", "(12345)"},       {521, ".X", 0, "Scene ID", "(12345)"},
        {521, ".X", 1, "Level", "(0-100)"},           {523, ".X", 0, "Button ID", none},
        {1000, ".CHANNEL SET", 0, "Channel", "(123)"}, {1000, ".CHANNEL SET", 1, none, none},
        {2000, ".APPLICATION ", 3, "Application", "(VLC)"},
        {2002, ".X", 0, "Sonos Source", none},        {2003, "+WAKE ON LAN", 0, "MAC Address", "(MAC Address)"},
        {2100, ".THERMOSTAT SET", 0, "Location", none}, {2100, ".THERMOSTAT SET", 1, "Temperature", "(9-32)"},
        {2101, ".THERMOSTAT RANGE SET", 1, "Temperature (Low)", "(50-90)"},
        {2102, ".THERMOSTAT RANGE SET", 2, "Temperature (High)", "(50-90)"},
        {2100, ".THERMOSTAT SET", 3, none, "(9-32)"},
        {2103, ".X", 1, "Away Status", "(0 or 1)"},   {2104, ".X", 0, "Camera", none},
        {2105, ".X", 0, "Alarm", none},               {2105, ".X", 1, "Status", "(ok/warning/emergency)"},
        {0, ".X", 0, none, none},                     {524, ".X", 0, none, none},   {999, ".X", 0, none, none},
        {2106, ".X", 0, none, none},                  {502, ".X", -1, none, none},
    };
    for (const LabelRow& row : rows) {
        // The starting text proves that the call writes the example in each case, and clears it
        // when there is none, so that a reused variable cannot show an old hint.
        OptionalText example = "stale";
        EXPECT_EQ(ActivityController::getParamLabel(row.format, row.command, row.paramNum, &example), row.label)
            << row.format << " " << row.command << " " << row.paramNum;
        EXPECT_EQ(example, row.example) << row.format << " " << row.command << " " << row.paramNum;
    }
    OptionalText example;
    EXPECT_EQ(ActivityController::getParamLabel(2001, ".SCRIPT ", 0, &example), "AppleScript");
    ASSERT_TRUE(example);
    // Just a fragment of the example is compared, which leaves the rest of the path open.
    EXPECT_NE(example->find("/home/"), std::string::npos);
    // A caller that wants the label alone may pass null for the example.
    EXPECT_EQ(ActivityController::getParamLabel(1000, ".CHANNEL SET", 0, nullptr), "Channel");
}

}  // namespace
