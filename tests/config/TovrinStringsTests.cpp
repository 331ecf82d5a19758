/*
 * Checks the texts shown to users: the option tables, the feedback and room names, and the labels
 * built for commands. The tables are compared row by row, and values outside them must give no
 * text or, for feedback codes, a fixed fallback. The label tests install a fake host that supplies
 * button texts, codes, parameter formats and manifest names, and that writes its arguments into
 * its answers, so an expected label shows which calls were made. The host is installed globally,
 * so the fixture puts the previous one back after each test; the last test needs no host at all.
 */
#include "config/TovrinStrings.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/CommandLabelHost.h"
#include "config/TovrinConfiguration.h"

namespace {

using Row = std::pair<std::int64_t, const char*>;

// The rows must not be empty and must be in ascending order, because the last row plus one is
// taken as the first value past the table: the delay table ends at 21, so 22 must give nothing.
void expectTable(std::optional<std::string> (*lookup)(std::int64_t), const std::vector<Row>& rows, const char* table) {
    for (const auto& [value, text] : rows) EXPECT_EQ(lookup(value), text) << table << " " << value;
    const std::int64_t past = rows.back().first + 1;
    // The extremes catch a lookup that narrows the number or does arithmetic on it before checking
    // the range; -1 catches a missing lower bound.
    for (const std::int64_t outside : {std::int64_t{-1}, past, std::int64_t{1000}, INT64_MIN, INT64_MAX}) {
        EXPECT_EQ(lookup(outside), std::nullopt) << table << " " << outside;
    }
}

}  // namespace

// The value is a position in the list and not a duration: 6 means 750 ms and 7 means 1 second.
// Reordering the texts would change the meaning of values already stored.
TEST(TovrinStrings, DelayOptions) {
    expectTable(TovrinStrings::getDelayOptionString,
                {{0, "None"},        {1, "100 ms"},      {2, "200 ms"},      {3, "300 ms"},       {4, "400 ms"},
                 {5, "500 ms"},      {6, "750 ms"},      {7, "1 second"},    {8, "1.5 seconds"},  {9, "2 seconds"},
                 {10, "3 seconds"},  {11, "5 seconds"},  {12, "7.5 seconds"}, {13, "10 seconds"}, {14, "15 seconds"},
                 {15, "20 seconds"}, {16, "25 seconds"}, {17, "30 seconds"}, {18, "1 minute"},    {19, "2 minutes"},
                 {20, "3 minutes"},  {21, "5 minutes"}},
                "delay");
}

// The two special entries at 1 and 2 shift the durations against the delay table, so 100 ms is 3
// here and 1 there. Times of a second and more stay in milliseconds, such as "1000 ms" for 9. The
// tables can't be shared.
TEST(TovrinStrings, RepeatOptions) {
    expectTable(TovrinStrings::getRepeatOptionString,
                {{0, "None"},    {1, "Constant"}, {2, "Progressive"}, {3, "100 ms"},   {4, "200 ms"},
                 {5, "300 ms"},  {6, "400 ms"},   {7, "500 ms"},      {8, "750 ms"},   {9, "1000 ms"},
                 {10, "1500 ms"}, {11, "2000 ms"}, {12, "3000 ms"},   {13, "5000 ms"}},
                "repeat");
}

TEST(TovrinStrings, URLOpenOptionsAndDISHTimerTypes) {
    expectTable(TovrinStrings::getURLOpenOptionString, {{0, "Silently"}, {1, "in Safari"}, {2, "in Veltis Control"}}, "url");
    expectTable(TovrinStrings::getDISHTimerTypeString,
                {{0, "Once"}, {1, "Weekly"}, {2, "Monday - Friday"}, {3, "Daily"}, {4, "All Episodes"}, {5, "New Episodes"}},
                "dish");
}

// The codes are sparse, so expectTable, which looks only at the rows and a few outside values,
// would miss the gaps between them.
TEST(TovrinStrings, FeedbackNames) {
    const std::map<std::int64_t, const char*> names{
        {1, "Input (Receiver)"}, {2, "Mode (Receiver)"}, {3, "Mute"},           {4, "Volume"},
        {5, "Power"},            {25, "Input"},          {26, "Mode"},          {27, "Sensor"},
        {50, "3D Status"},       {500, "Channel"},       {501, "Channel Number"}, {502, "Show Title"},
        {503, "Episode Title"},  {504, "Rating"},        {1000, "Brightness"},  {1002, "Hue"},
        {1003, "Saturation"},    {1005, "Screen Brightness"}, {1006, "Screen Contrast"}, {1007, "Shade Height"},
        {1200, "Locked"},        {3000, "Song Title"},   {3001, "Album Title"}, {3002, "Station Name"},
        {3003, "Artist Name"},   {3004, "Category Name"}, {3005, "Composer Name"}, {7005, "Away Mode"},
        {7008, "Button Press"},  {7009, "Button Release"}, {7010, "Smoke Alarm Status"}, {7011, "CO2 Alarm Status"},
    };
    // A map silently drops a repeated key. The count shows that no code was entered twice in the
    // list above.
    ASSERT_EQ(names.size(), 32u);
    // The scan runs through every code from below zero to past the last name, so gaps such as 6 to
    // 24, 1001 and 1004 are checked for the fallback text too.
    for (std::int64_t code = -2; code <= 8000; ++code) {
        const auto named = names.find(code);
        EXPECT_EQ(TovrinStrings::feedbackName(code), named == names.end() ? "Unknown Feedback" : named->second) << code;
    }
}

TEST(TovrinStrings, DefaultRoomNames) {
    const std::vector<std::string> expected{"Basement",    "Bathroom",   "Bedroom",     "Den",     "Dining Room",
                                            "Family Room", "Front Door", "Garage",      "Great Room", "Guest Room",
                                            "Gym",         "Kitchen",    "Living Room", "Lounge",  "Master Bathroom",
                                            "Master Bedroom", "Media",   "Office",      "Patio",   "Playroom",
                                            "Pool",        "Study",      "Theater"};
    const Array names = TovrinStrings::getDefaultRoomNameArray();
    // Must stop the test on a mismatch, since the loop below indexes the returned array by the
    // expected length.
    ASSERT_EQ(names.count(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(names.objectAtIndex(i).asString(), expected[i]) << i;
    // A new array each time.
    EXPECT_FALSE(TovrinStrings::getDefaultRoomNameArray().isIdenticalTo(names));
    EXPECT_EQ(TovrinStrings::hkValueStringForNumber(Value(1), Value("light")), std::nullopt);
}

namespace {

// Button texts, codes and formats of a made-up code set; manifest names when a manifest is set.
class FakeCommandLabelHost : public CommandLabelHost {
public:
    // The prefix marks a text that came through the host, which tells it apart from a label that
    // shows the bare command.
    std::string userVisibleCommand(std::string_view command) override { return "Label of " + std::string(command); }
    Value codeForCommand(const Dictionary& device, std::string_view command) override {
        (void)device;
        const auto found = codes.find(std::string(command));
        // A command that isn't listed gets a null value, meaning it has no code at all; that
        // differs from a code that exists but isn't text.
        return found == codes.end() ? Value() : found->second;
    }
    std::int64_t paramFormat(std::string_view command, const Dictionary& device) override {
        (void)command, (void)device;
        return format;
    }
    Value manifestFromDevice(const Dictionary& device, std::int64_t asked) override {
        (void)device;
        // Records the format each manifest was asked for, so a test can check the requests as well
        // as the labels.
        manifestFormats.push_back(asked);
        return manifest;
    }
    std::optional<std::string> areaNameForAddress(std::string_view address, const Value&) override {
        return "Area " + std::string(address);
    }
    std::optional<std::string> outputNameForAddress(std::string_view address, const Value&) override {
        // One address without a name, to show what the label falls back to.
        if (address == "unnamed") return std::nullopt;
        return "Output " + std::string(address);
    }
    std::optional<std::string> normalizeParamString(const std::optional<std::string>& text, std::int64_t paramID,
                                                    std::int64_t asked) override {
        if (!text) return std::nullopt;
        // Writes all arguments into the result: "b/1/7" is the text b, passed as parameter 1 in
        // format 7. Parameters are numbered from 0.
        return *text + "/" + std::to_string(paramID) + "/" + std::to_string(asked);
    }

    std::map<std::string, Value> codes;
    std::int64_t format = 7;
    Value manifest;
    std::vector<std::int64_t> manifestFormats;
};

class CommandLabelTest : public ::testing::Test {
protected:
    // Installing returns the host that was there before. It has to be put back, because the fake
    // is a member of the fixture and is gone after the test.
    void SetUp() override { previous_ = CommandLabelHost::install(&host); }
    void TearDown() override { CommandLabelHost::install(previous_); }

    FakeCommandLabelHost host;

private:
    CommandLabelHost* previous_ = nullptr;
};

}  // namespace

TEST_F(CommandLabelTest, TitleAndCreator) {
    // A title is shown with the bare command, without the host's text. In the next case param1 is
    // left out as well: the title and creator take the place of the parameters.
    EXPECT_EQ(TovrinStrings::commandLabel({.command = "PLAY", .dict = Dictionary::make({{"title", "Jazz"}})}), "PLAY (Jazz)");
    EXPECT_EQ(TovrinStrings::commandLabel(
                  {.command = "+DIAL APP LAUNCH", .param1 = "x", .dict = Dictionary::make({{"title", "Jazz"}, {"creator", "Ann"}})}),
              "+DIAL APP LAUNCH (Jazz - Ann)");
    // An empty title is no title.
    EXPECT_EQ(TovrinStrings::commandLabel({.command = "PLAY", .dict = Dictionary::make({{"title", ""}})}), "Label of PLAY");
}

TEST_F(CommandLabelTest, ParametersShownWhereTheCodeHasPlaceholders) {
    // In a code ## stands for the first parameter, $$ for the second and ^^ for the third. The
    // label shows a parameter only if the code holds its placeholder, so .VOLUME SET can show the
    // second one alone.
    host.codes = {{".INPUT SET", Value("SI##$$^^\r")}, {".VOLUME SET", Value("MV$$\r")}};
    // The first parameter only with the show flag.
    EXPECT_EQ(TovrinStrings::commandLabel({.command = ".INPUT SET", .param1 = "a", .param2 = "b", .param3 = "c"}),
              "Label of .INPUT SET (b/1/7) (c/2/7)");
    EXPECT_EQ(TovrinStrings::commandLabel({.command = ".INPUT SET", .param1 = "a", .param2 = "b", .manifest = true}),
              "Label of .INPUT SET (a/0/7) (b/1/7)");
    // No placeholder, no parameter.
    EXPECT_EQ(TovrinStrings::commandLabel({.command = ".VOLUME SET", .param1 = "a", .param3 = "c", .manifest = true}),
              "Label of .VOLUME SET");
    // The second parameter needs no flag, in contrast to the first: with $$ in the code, 40
    // appears although .manifest is not set.
    EXPECT_EQ(TovrinStrings::commandLabel({.command = ".VOLUME SET", .param2 = "40"}), "Label of .VOLUME SET (40/1/7)");
}

TEST_F(CommandLabelTest, ReceiverFamilyReadsInFormat11) {
    host.codes = {{".INPUT SET", Value("SI##$$\r")}};
    const Dictionary onkyo = Dictionary::make({{"method", "onkyo"}, {"model", "TX-RZ810"}});
    // Makes sure the sample device really belongs to the family. The host still answers format 7,
    // so the 11 in the label can come only from the device check.
    ASSERT_TRUE(TovrinConfiguration::isOnkyo200DBModel(Value(onkyo)));
    EXPECT_EQ(TovrinStrings::commandLabel({.command = ".INPUT SET", .param1 = "a", .param2 = "b", .device = onkyo, .manifest = true}),
              "Label of .INPUT SET (a/0/11) (b/1/11)");
}

TEST_F(CommandLabelTest, ManifestNamesTheFirstParameter) {
    host.codes = {{".SET", Value("X##$$")}};
    // An empty manifest is enough: the names come from the host's lookups, and what counts is that
    // a manifest exists.
    host.manifest = Value(Array::make());
    EXPECT_EQ(TovrinStrings::commandLabel({.command = ".SET", .param1 = "12", .param2 = "b", .manifest = true}),
              "Label of .SET (Output 12) (b/1/7)");
    // With no output name the raw address is shown, not the normalised "unnamed/0/7".
    EXPECT_EQ(TovrinStrings::commandLabel({.command = ".SET", .param1 = "unnamed", .manifest = true}), "Label of .SET (unnamed)");
    // Format 2103 has the address looked up as an area, where format 7 looked it up as an output.
    host.format = 2103;
    EXPECT_EQ(TovrinStrings::commandLabel({.command = ".SET", .param1 = "12", .manifest = true}), "Label of .SET (Area 12)");
    // One request per label, each with the format of that command, even when the label shows two
    // parameters.
    EXPECT_EQ(host.manifestFormats, (std::vector<std::int64_t>{7, 7, 2103}));
}

TEST_F(CommandLabelTest, SpecialCommandsWithoutTextCode) {
    // These four have no code and so no placeholders, yet they show their first parameter,
    // unformatted and without the flag. "+OTHER" below shows that a plus sign alone doesn't earn
    // this.
    for (const char* command : {"+WAKE ON LAN", "+DIAL APP LAUNCH", "+DIAL APP PLAY", "+DIAL APP CLOSE"}) {
        EXPECT_EQ(TovrinStrings::commandLabel({.command = command, .param1 = "Netflix"}), "Label of " + std::string(command) + " (Netflix)");
        EXPECT_EQ(TovrinStrings::commandLabel({.command = command}), "Label of " + std::string(command));
    }
    EXPECT_EQ(TovrinStrings::commandLabel({.command = "+OTHER", .param1 = "x"}), "Label of +OTHER");
    host.codes = {{".DATA", Value(Bytes{1, 2})}};  // a code that is not a text
    // Bytes can't be searched for placeholders, so the parameter is left out even with the flag
    // set.
    EXPECT_EQ(TovrinStrings::commandLabel({.command = ".DATA", .param1 = "x", .manifest = true}), "Label of .DATA");
}

TEST_F(CommandLabelTest, TrackedPowerToggle) {
    // The entry is present but false, and the tracked labels still appear.
    const Dictionary tracked = Dictionary::make({{"trackpower", false}});
    // The label names what the toggle will do next, so a device that is on reads "Power Off". Left
    // out, power counts as off. Other commands for the same device keep their ordinary label.
    EXPECT_EQ(TovrinStrings::commandLabel({.command = "POWER TOGGLE", .device = tracked, .power = true}), "Power Off (Track State)");
    EXPECT_EQ(TovrinStrings::commandLabel({.command = "POWER TOGGLE", .device = tracked}), "Power On (Track State)");
    EXPECT_EQ(TovrinStrings::commandLabel({.command = "POWER TOGGLE"}), "Label of POWER TOGGLE");
    EXPECT_EQ(TovrinStrings::commandLabel({.command = "POWER ON", .device = tracked}), "Label of POWER ON");
}

TEST(CommandLabelWithoutHost, CommandNameAndStoredParameters) {
    // With no host the command serves as its own text, and a stored parameter is shown as it is.
    EXPECT_EQ(TovrinStrings::commandLabel({.command = "VOLUME UP"}), "VOLUME UP");
    EXPECT_EQ(TovrinStrings::commandLabel({.command = "+WAKE ON LAN", .param1 = "00:11"}), "+WAKE ON LAN (00:11)");
}
