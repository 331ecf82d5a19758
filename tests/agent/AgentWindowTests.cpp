// The handset window: rows, sort, re-selection, bandwidth text and the PIN lock.
#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "agent/AgentWindow.h"
#include "agent/RecordingUserInterface.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/DateHelpers.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"

namespace {

MutableDictionary handset(const std::string& sender, const std::string& name, const std::string& room = "R-1") {
    return MutableDictionary::make({{"sender", sender},
                                    {"name", name},
                                    {"rversion", "3.1"},
                                    {"rbuild", "412"},
                                    {"model", "Phone"},
                                    {"osversion", "17.2"},
                                    {"home", "H-1"},
                                    {"room", room},
                                    {"address", "127.0.0.5"},
                                    {"command", "announce"},
                                    {"time", Date::dateWithTimeIntervalSince1970(1700000000)}});
}

// One captured call of the sendLock hook. The fields are optional so that an absent PIN stays
// distinct from an empty one, and the defaulted comparison lets a test check the whole vector at
// once, including the order and number of calls.
struct SentLock {
    bool lock;
    std::optional<std::string> pin;
    std::optional<std::string> receiver;
    std::optional<std::string> address;
    bool operator==(const SentLock&) const = default;
};

// Gives each test a window wired to a recording interface and to hooks that read and write the
// fixture's own members. A test changes the list, calls the window, then checks what reached the
// interface, the list or the captured calls.
class HandsetWindow : public ::testing::Test {
protected:
    void SetUp() override {
        TovrinApplication::shared().setTovrinAgent(true);
        UserDefaults::standardUserDefaults().setBool(true, "mastermode");
        // The tests lean on these two rooms: with the activity values below, a handset in R-1
        // shows "Living" and "Movie", and one in R-2 shows "attic" and "System Off". The
        // lower-case "attic" also makes the room sort sensitive to letter case.
        installHubConfiguration(
            MutableArray::make({MutableDictionary::make(
                                    {{"uuid", "R-1"},
                                     {"name", "Living"},
                                     {"icon", "living"},
                                     {"sources", MutableArray::make({MutableDictionary::make({{"name", "Movie"}, {"icon", "movie"}})})}}),
                                MutableDictionary::make({{"uuid", "R-2"}, {"name", "attic"}, {"icon", "attic"}})}),
            {{"lastActivities", MutableDictionary::make({{"R-1", 0}, {"R-2", -1}})}});
        AgentWindow::Hooks hooks;
        // The list is read afresh on each call, so a test can change it after the window was built
        // and the next update sees the change.
        hooks.tovrinList = [this] { return list.copy(); };
        // A sort by the window is written back here, so the order can be checked in the list
        // itself and not just in the displayed rows.
        hooks.replaceTovrins = [this](const Array& sorted) {
            list = sorted.mutableCopy();
            ++replacements;
        };
        hooks.pairWithAgent = [this](const Dictionary& record) { paired.push_back(record); };
        hooks.sendLock = [this](bool lock, const std::optional<std::string>& pin, const std::optional<std::string>& receiver,
                                const std::optional<std::string>& address) {
            locks.push_back({lock, pin, receiver, address});
        };
        // Reads the member when called, not when the hook is set, so a test can still change the
        // time after SetUp.
        hooks.secondsSinceLaunch = [this] { return secondsSinceLaunch; };
        window.emplace(ui, hooks);
    }

    // Replaces the list with immutable copies, so a later change to a test's mutable record does
    // not reach it. The window is not told: showWindow or updatedList has to follow before the
    // rows match.
    void setList(std::initializer_list<MutableDictionary> records) {
        list = MutableArray::make();
        for (const MutableDictionary& record : records) list.addObject(record.copy());
    }
    // Reads the names from the shared list rather than from the interface, so a sort that only
    // rearranged the display would be noticed.
    std::vector<std::string> listNames() const {
        std::vector<std::string> names;
        for (const Value& record : list) names.push_back(record.objectForKey("name").asString().value_or(""));
        return names;
    }

    RecordingUserInterface ui;
    MutableArray list = MutableArray::make();
    int replacements = 0;
    std::vector<Dictionary> paired;
    std::vector<SentLock> locks;
    double secondsSinceLaunch = 3600;
    // An optional, because the window can be built only once SetUp has filled the hooks. It is the
    // last member and so is destroyed first, while the interface and the captured vectors that its
    // hooks use still exist.
    std::optional<AgentWindow> window;
};

TEST_F(HandsetWindow, ShowingLoadsTheTableWithoutTheSenderColumn) {
    setList({handset("S1", "Kitchen"), handset("S2", "Den")});
    window->showWindow();
    EXPECT_TRUE(ui.handsetWindowVisible);
    EXPECT_EQ(ui.handsetColumns, (std::vector<std::string>{"name", "version", "device", "os", "room", "activity"}));
    ASSERT_EQ(ui.handsetRows.size(), 2u);
    EXPECT_EQ(ui.columnTexts("name"), (std::vector<std::string>{"Kitchen", "Den"}));
    EXPECT_EQ(ui.onlineCount, "2");
}

// Each column has its own fallback. A missing model or OS version reads "N/A", a missing version
// stays blank, and a room id that is not configured, R-9, reads "None" for both room and activity.
// The empty name with the agent flag set becomes "Sync".
TEST_F(HandsetWindow, CellsShowTheRecordsTexts) {
    MutableDictionary departed = handset("S3", "", "R-2");
    departed.setObject(Value(true), "agent");
    departed.setObject(Value("bye"), "command");
    departed.removeObjectForKey("model");
    departed.removeObjectForKey("rversion");
    MutableDictionary lost = handset("S4", "Guest", "R-9");
    lost.removeObjectForKey("osversion");
    setList({handset("S1", "Kitchen"), departed, lost});
    window->showWindow();

    EXPECT_EQ(ui.columnTexts("name"), (std::vector<std::string>{"Kitchen", "Sync", "Guest"}));
    EXPECT_EQ(ui.columnTexts("version"), (std::vector<std::string>{"3.1", "", "3.1"}));
    EXPECT_EQ(ui.columnTexts("device"), (std::vector<std::string>{"Phone", "N/A", "Phone"}));
    EXPECT_EQ(ui.columnTexts("os"), (std::vector<std::string>{"17.2", "17.2", "N/A"}));
    EXPECT_EQ(ui.columnTexts("room"), (std::vector<std::string>{"Living", "attic", "None"}));
    EXPECT_EQ(ui.columnTexts("activity"), (std::vector<std::string>{"Movie", "System Off", "None"}));
    // The departed row is included: its "bye" command does not change the text colour.
    for (const HandsetTableRow& row : ui.handsetRows) {
        for (const HandsetTableCell& cell : row) EXPECT_EQ(cell.textColor, 0xD3DEE8u) << cell.column;
    }
    // The result is dereferenced unchecked, which is fine for row 0 of three. The tool tip joins
    // the record's address and its formatted time.
    const HandsetTableCell room = *window->stringValueForTableColumn("room", 0);
    EXPECT_EQ(room.toolTip, "127.0.0.5 • " + formatMediumDateTime(Date::dateWithTimeIntervalSince1970(1700000000)));
    // Keeps the comparison above meaningful: if the formatter returned nothing, both sides would
    // still be equal.
    EXPECT_FALSE(formatMediumDateTime(Date::dateWithTimeIntervalSince1970(1700000000)).empty());
    EXPECT_EQ(window->stringValueForTableColumn("name", 0)->imageName, "logo-veltis");
    // An unknown column still yields a cell, with empty text, whereas row 3, one past the last of
    // three rows, yields no cell at all.
    EXPECT_EQ(window->stringValueForTableColumn("unknown", 0)->text, "");
    EXPECT_FALSE(window->stringValueForTableColumn("name", 3));
}

struct IconCase {
    std::string name;
    std::string home;
    bool locked;
    bool ownSender;
    std::string image;
};

// The image function is static and needs no window, but the cases rely on the application and
// configuration state that the fixture's SetUp installs, against which H-1 counts as the home.
class RowIcons : public HandsetWindow, public ::testing::WithParamInterface<IconCase> {};

// The cases fix the precedence of the images. A handset from H-2 shows the globe even when locked,
// and the hub's own record shows its own logo even when locked, so the lock image is left for
// other senders of the same home.
TEST_P(RowIcons, FollowHomeLockAndHub) {
    const IconCase& c = GetParam();
    MutableDictionary record = handset(c.ownSender ? TovrinApplication::shared().localSenderID() : "S1", "Kitchen");
    record.setObject(Value(c.home), "home");
    // An unlocked record has no "locked" key at all, so the plain case also covers the missing
    // value.
    if (c.locked) record.setObject(Value(true), "locked");
    EXPECT_EQ(AgentWindow::imageNameForTovrin(record.copy()), c.image);
}

INSTANTIATE_TEST_SUITE_P(Cases, RowIcons,
                         ::testing::Values(IconCase{"Plain", "H-1", false, false, "logo-veltis"},
                                           IconCase{"OtherHome", "H-2", false, false, "globe72-G"},
                                           IconCase{"OtherHomeLocked", "H-2", true, false, "globe72-G"},
                                           IconCase{"Locked", "H-1", true, false, "lock64"},
                                           IconCase{"ThisHub", "H-1", true, true, "logo-veltissync"}),
                         [](const ::testing::TestParamInfo<IconCase>& info) { return info.param.name; });

// S2 sits at index 1, so the update must reload row "1" alone and then refresh the count. The
// calls made by showWindow are cleared first, as they would otherwise appear in the exact
// operation list.
TEST_F(HandsetWindow, AnUpdateOfAListedSenderReloadsOnlyItsRow) {
    setList({handset("S1", "Kitchen"), handset("S2", "Den"), handset("S3", "Hall")});
    window->showWindow();
    ui.clearCalls();
    list.replaceObjectAtIndex(1, handset("S2", "Study").copy());

    window->updatedList(std::string("S2"), false);
    EXPECT_EQ(ui.operations(), (std::vector<std::string>{"reloadHandsetRow", "setHandsetOnlineCount"}));
    EXPECT_EQ(ui.callsNamed("reloadHandsetRow")[0].arguments[0], "1");
    EXPECT_EQ(ui.columnTexts("name"), (std::vector<std::string>{"Kitchen", "Study", "Hall"}));

    ui.clearCalls();
    // A sender that is not listed and no sender at all both have no row to reload, so each falls
    // back to the full table. Two passes give the four operations expected below.
    for (const std::optional<std::string>& sender : {std::optional<std::string>("S9"), std::optional<std::string>()}) {
        window->updatedList(sender, false);
    }
    EXPECT_EQ(ui.operations(), (std::vector<std::string>{"reloadHandsetTable", "setHandsetOnlineCount",
                                                         "reloadHandsetTable", "setHandsetOnlineCount"}));
}

// The window is never shown here, so an update must not touch the table, even for a listed sender
// and with the second argument true. The count is still kept current.
TEST_F(HandsetWindow, AHiddenWindowOnlyCounts) {
    setList({handset("S1", "Kitchen")});
    window->updatedList(std::string("S1"), true);
    EXPECT_EQ(ui.operations(), std::vector<std::string>{"setHandsetOnlineCount"});
    EXPECT_EQ(ui.onlineCount, "1");
}

// The selected and reselected values are row indexes, the first into the original four rows and
// the second into the changed list.
struct ReselectCase {
    std::string name;
    std::vector<std::size_t> selected;
    std::vector<std::string> keptSenders;  // the list after the change, by sender
    std::vector<std::size_t> reselected;
};

class Reselection : public HandsetWindow, public ::testing::WithParamInterface<ReselectCase> {};

// Several selected rows shrink to one after a change. In FirstGone, rows 1 and 3 remember S2 and
// S4; the new list is S1, S3, S4, so S4 is found at row 2. In ListOrderNotSelectionOrder, S1 and
// S3 are remembered but S3 now comes first, so row 0 wins.
TEST_P(Reselection, SelectsTheFirstRememberedRecordStillListed) {
    const ReselectCase& c = GetParam();
    setList({handset("S1", "A"), handset("S2", "B"), handset("S3", "C"), handset("S4", "D")});
    window->showWindow();
    ui.selectRowsAsUser(c.selected);
    // The window has to be told of the selection, since what it remembers here is what it looks
    // for after the list changes.
    window->selectionChanged();

    const Array before = list.copy();
    MutableArray after = MutableArray::make();
    // The outer loop runs over the kept senders so that the new list takes their order. The
    // records themselves are reused unchanged, which matters because selection is matched on the
    // whole record.
    for (const std::string& sender : c.keptSenders) {
        for (const Value& record : before) {
            if (record.objectForKey("sender").asString() == sender) after.addObject(record);
        }
    }
    list = after;
    // With no sender given the whole table is reloaded, which is the path that has to restore the
    // selection.
    window->updatedList(std::nullopt, false);
    EXPECT_EQ(ui.selection, c.reselected);
    EXPECT_EQ(ui.selectedCount, std::to_string(c.reselected.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Reselection,
    ::testing::Values(ReselectCase{"OneOfSeveral", {1, 3}, {"S1", "S2", "S3", "S4"}, {1}},
                      ReselectCase{"FirstGone", {1, 3}, {"S1", "S3", "S4"}, {2}},
                      ReselectCase{"ListOrderNotSelectionOrder", {0, 2}, {"S3", "S1"}, {0}},
                      ReselectCase{"AllGone", {0, 1}, {"S3", "S4"}, {}},
                      ReselectCase{"NothingSelected", {}, {"S1", "S2"}, {}}),
    [](const ::testing::TestParamInfo<ReselectCase>& info) { return info.param.name; });

// The remembered record is compared as a whole, not by its sender. S1 is still listed at row 0,
// but its new name makes it a different record, so nothing is selected again.
TEST_F(HandsetWindow, AChangedRecordIsNoLongerTheSelectedOne) {
    setList({handset("S1", "A"), handset("S2", "B")});
    window->showWindow();
    ui.selectRowsAsUser({0});
    window->selectionChanged();
    list.replaceObjectAtIndex(0, handset("S1", "A renamed").copy());
    window->updatedList(std::string("S1"), false);
    EXPECT_TRUE(ui.selection.empty());
}

struct SortCase {
    std::string name;
    std::vector<std::string> clicks;
    std::vector<std::string> order;
    std::string indicator;
};

// Each case replays its clicks on one fresh window, so the direction depends only on the clicks
// listed in the case.
class Sorting : public HandsetWindow, public ::testing::WithParamInterface<SortCase> {};

// Case is ignored: the first click gives Delta, Charlie, bravo, alpha. A plain byte comparison
// from Z to A would put the lower-case names first, as bravo, alpha, Delta, Charlie.
TEST_P(Sorting, OrdersByTheClickedColumn) {
    const SortCase& c = GetParam();
    // Rooms: Living, attic, Living, Living; names differ in case.
    setList({handset("S1", "bravo", "R-1"), handset("S2", "Delta", "R-2"), handset("S3", "alpha", "R-1"),
             handset("S4", "Charlie", "R-1")});
    window->showWindow();
    for (const std::string& column : c.clicks) window->didClickTableColumn(column);
    // The shared list and the displayed rows must agree, because rows are looked up by index for
    // selection, pairing and locking.
    EXPECT_EQ(listNames(), c.order);
    EXPECT_EQ(ui.columnTexts("name"), c.order);
    EXPECT_EQ(ui.highlightedColumn, c.clicks.back());
    // Comparing the whole map also proves that no other column still carries an indicator.
    EXPECT_EQ(ui.sortIndicators, (std::map<std::string, std::string>{{c.clicks.back(), c.indicator}}));
}

// In RoomThenName the three Living rows come before attic, since L sorts after A when case is
// ignored, and among themselves they run Charlie, bravo, alpha. The second click reverses both
// levels, so Delta in attic comes first, followed by alpha, bravo, Charlie.
INSTANTIATE_TEST_SUITE_P(
    Cases, Sorting,
    ::testing::Values(
        // The ascending indicator shows the texts from Z to A.
        SortCase{"FirstClick", {"name"}, {"Delta", "Charlie", "bravo", "alpha"}, "NSAscendingSortIndicator"},
        SortCase{"SecondClick", {"name", "name"}, {"alpha", "bravo", "Charlie", "Delta"}, "NSDescendingSortIndicator"},
        SortCase{"ThirdClick", {"name", "name", "name"}, {"Delta", "Charlie", "bravo", "alpha"}, "NSAscendingSortIndicator"},
        // Equal rooms are ordered by name, in the same direction.
        SortCase{"RoomThenName", {"room"}, {"Charlie", "bravo", "alpha", "Delta"}, "NSAscendingSortIndicator"},
        SortCase{"RoomThenNameReversed", {"room", "room"}, {"Delta", "alpha", "bravo", "Charlie"}, "NSDescendingSortIndicator"},
        // Another column starts over with the ascending indicator, and the old one loses its own.
        SortCase{"OtherColumn", {"name", "name", "room"}, {"Charlie", "bravo", "alpha", "Delta"}, "NSAscendingSortIndicator"}),
    [](const ::testing::TestParamInfo<SortCase>& info) { return info.param.name; });

// The first click sorts from Z to A, so this also rules out sorting upwards and then reversing the
// result: that would swap the equal pair to S2, S1.
TEST_F(HandsetWindow, EqualTextsKeepTheirOrder) {
    MutableDictionary first = handset("S1", "Same");
    MutableDictionary second = handset("S2", "same");
    setList({first, second});
    window->showWindow();
    window->didClickTableColumn("device");  // every model is "Phone", names equal ignoring case
    std::vector<std::string> senders;
    for (const Value& record : list) senders.push_back(record.objectForKey("sender").asString().value_or(""));
    EXPECT_EQ(senders, (std::vector<std::string>{"S1", "S2"}));
}

// The selection follows the record and not the row number. The order becomes charlie, bravo,
// alpha, so the selected alpha goes from row 0 to row 2.
TEST_F(HandsetWindow, SortingKeepsTheSelectedRecordSelected) {
    setList({handset("S1", "alpha"), handset("S2", "bravo"), handset("S3", "charlie")});
    window->showWindow();
    ui.selectRowsAsUser({0});
    window->selectionChanged();
    window->didClickTableColumn("name");  // Z to A: alpha moves to the end
    EXPECT_EQ(ui.selection, std::vector<std::size_t>{2});
}

// The new record is appended at the end of the list, and the update must apply the current column
// and direction again to bring it to the front. No further click is needed.
TEST_F(HandsetWindow, NewRecordsAreSortedByTheHighlightedColumn) {
    setList({handset("S1", "alpha"), handset("S2", "bravo")});
    window->showWindow();
    window->didClickTableColumn("name");
    window->didClickTableColumn("name");  // A to Z
    list.addObject(handset("S0", "aardvark").copy());
    window->updatedList(std::string("S0"), true);
    EXPECT_EQ(ui.columnTexts("name"), (std::vector<std::string>{"aardvark", "alpha", "bravo"}));
}

struct BandwidthCase {
    std::uint64_t bytes;
    double seconds;
    std::string text;
};

// The text comes from a static function of bytes and seconds, so these cases need neither window
// nor configuration.
class Bandwidth : public ::testing::TestWithParam<BandwidthCase> {};

TEST_P(Bandwidth, ShowsBytesPerTimeSinceLaunch) {
    EXPECT_EQ(AgentWindow::bandwidthText(GetParam().bytes, GetParam().seconds), GetParam().text);
}

// Both units switch just above their limit. 1048576 bytes still read as 1024 KB and one more byte
// gives 1 MB; 86400 seconds read as 24.00 h and one more gives 1.00 d. Sizes are cut, not rounded:
// 1023 bytes are 0 KB, and one byte short of 6 MB is 5 MB. The last case needs 64 bits, as 2^50 /
// 2^20 is 1073741824, and shows that zero seconds is a valid time.
INSTANTIATE_TEST_SUITE_P(Cases, Bandwidth,
                         ::testing::Values(BandwidthCase{1048576, 3600, "1024 KB/1.00 h"},
                                           BandwidthCase{1048577, 3600, "1 MB/1.00 h"},
                                           BandwidthCase{1023, 3600, "0 KB/1.00 h"},
                                           BandwidthCase{5u * 1048576 + 1048575, 5400, "5 MB/1.50 h"},
                                           BandwidthCase{2048, 86400, "2 KB/24.00 h"},
                                           BandwidthCase{2048, 86401, "2 KB/1.00 d"},
                                           BandwidthCase{1048577, 2 * 86400, "1 MB/2.00 d"},
                                           BandwidthCase{std::uint64_t(1) << 50, 0, "1073741824 MB/0.00 h"}));

// Checks that the time comes from the hook: 172800 seconds are 2.00 days, while the fixture's
// default of 3600 would give 1.00 h.
TEST_F(HandsetWindow, DisplaysTheBandwidth) {
    secondsSinceLaunch = 2 * 86400;
    window->displayBandwidth(1048577);
    EXPECT_EQ(ui.bandwidth, "1 MB/2.00 d");
}

// Two rows exist, so row 2 is one past the end, and nullopt stands for a click on no row. Neither
// may call the pairing hook, which leaves the one record from row 1.
TEST_F(HandsetWindow, DoubleClickPairsWithTheRowsRecord) {
    LogCapture log;
    setList({handset("S1", "Kitchen"), handset("S2", "Den")});
    window->showWindow();
    window->doubleClickRow(1);
    window->doubleClickRow(2);
    window->doubleClickRow(std::nullopt);
    ASSERT_EQ(paired.size(), 1u);
    EXPECT_EQ(paired[0].stringForKey("sender"), "S2");
    EXPECT_TRUE(log.logged("doubleClickRow"));
}

// A record whose command is "bye" refuses selection, as does a row past the end.
TEST_F(HandsetWindow, DepartedRowsCannotBeSelected) {
    MutableDictionary gone = handset("S2", "Den");
    gone.setObject(Value("bye"), "command");
    setList({handset("S1", "Kitchen"), gone, handset("S3", "Hall")});
    window->showWindow();
    EXPECT_TRUE(window->shouldSelectRow(0));
    EXPECT_FALSE(window->shouldSelectRow(1));
    EXPECT_FALSE(window->shouldSelectRow(3));
    // The interface is made to select the departed row anyway. selectionChanged must then take row
    // 1 out again and count just the two that remain.
    ui.selectRowsAsUser({0, 1, 2});
    window->selectionChanged();
    EXPECT_EQ(ui.selection, (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(ui.selectedCount, "2");
}

struct PINCase {
    std::string text;
    bool valid;
};

class PINField : public ::testing::TestWithParam<PINCase> {};

// The check runs on the text as it would stand after each edit, so the empty string must pass or
// the field could not be cleared.
TEST_P(PINField, TakesUpToFiveDigits) {
    PINFormatter formatter;
    formatter.setCharacterLimit(5);
    EXPECT_EQ(formatter.isPartialStringValid(GetParam().text), GetParam().valid) << GetParam().text;
}

// Each character has to be a digit from 0 to 9, so texts that a number parser might accept, such
// as "-1", " 1" and "1.5", are refused. The limit is inclusive: five digits pass and six do not.
// The last text is a byte that cannot occur in UTF-8, and it must be refused rather than cause a
// failure.
INSTANTIATE_TEST_SUITE_P(Cases, PINField,
                         ::testing::Values(PINCase{"", true}, PINCase{"0", true}, PINCase{"12345", true},
                                           PINCase{"123456", false}, PINCase{"12a", false}, PINCase{"-1", false},
                                           PINCase{" 1", false}, PINCase{"1.5", false},
                                           PINCase{"\xd9\xa1\xd9\xa2", false},  // Arabic-Indic digits
                                           PINCase{"\xff", false}));

TEST(PINFormatterDefaults, HaveNoLimitAndDigitsOnly) {
    PINFormatter formatter;
    // A limit of -1 means none, which the twenty digits below confirm.
    EXPECT_EQ(formatter.characterLimit(), -1);
    EXPECT_TRUE(formatter.isPartialStringValid("12345678901234567890"));
    // Setting the characters replaces the digits instead of adding to them, so "12" is refused
    // afterwards.
    formatter.setAllowedCharacters(U"ab");
    EXPECT_TRUE(formatter.isPartialStringValid("abba"));
    EXPECT_FALSE(formatter.isPartialStringValid("12"));
    const PINFormatter copy = formatter;
    EXPECT_EQ(copy.allowedCharacters(), U"ab");
    std::string value;
    // Conversion hands the text over as it is and does not apply the character set: "42" is
    // accepted although only a and b are allowed by now.
    EXPECT_TRUE(formatter.getObjectValue(&value, "42"));
    EXPECT_EQ(value, "42");
}

// The record in the middle has no sender and so cannot be addressed. It is selected like the
// others but must be skipped without stopping the lock for the row after it.
TEST_F(HandsetWindow, LockAsksForAPinAndLocksTheSelectedHandsets) {
    MutableDictionary noSender = handset("", "Ghost");
    noSender.removeObjectForKey("sender");
    setList({handset("S1", "Kitchen"), noSender, handset("S3", "Hall")});
    window->showWindow();
    ui.selectRowsAsUser({0, 1, 2});

    window->lockButton(AgentWindow::LockButton::lock);
    const auto sheets = ui.callsNamed("beginSheetWithTextField");
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0].arguments,
              (std::vector<std::string>{"You may optionally enter a PIN to allow unlocking from Veltis Control.",
                                        "PINs should be up to 5 digits.", "Lock|Cancel", "YES", "200x24"}));
    EXPECT_FALSE(ui.sheetButtonEnabled(0));  // empty field: no lock without a PIN
    EXPECT_TRUE(ui.typeIntoSheetField("12"));
    EXPECT_TRUE(ui.sheetButtonEnabled(0));
    // A refused edit returns false and leaves the field as it was, so after both refusals the text
    // is still "12".
    EXPECT_FALSE(ui.typeIntoSheetField("123456"));
    EXPECT_FALSE(ui.typeIntoSheetField("12x"));
    EXPECT_EQ(ui.sheetFieldText(), "12");
    EXPECT_TRUE(ui.typeIntoSheetField(""));
    EXPECT_FALSE(ui.sheetButtonEnabled(0));
    EXPECT_TRUE(ui.typeIntoSheetField("54321"));
    // Typing a valid PIN sends nothing by itself; the lock goes out only when the sheet is
    // answered.
    EXPECT_TRUE(locks.empty());

    ASSERT_TRUE(ui.answerSheet(0));
    EXPECT_FALSE(window->lockSheetOpen());
    // Each selected record that has a sender gets its own call, in row order, with the same PIN
    // and the address from its record.
    EXPECT_EQ(locks, (std::vector<SentLock>{{true, "54321", "S1", "127.0.0.5"}, {true, "54321", "S3", "127.0.0.5"}}));
}

// The choice is the index of the sheet's button, 0 for Lock and 1 for Cancel, and nullopt when the
// sheet ends without a button.
struct LockEndCase {
    std::string name;
    UserInterfacePort::ButtonChoice choice;
    std::string typed;
    bool locked;
};

class LockSheetEnding : public HandsetWindow, public ::testing::WithParamInterface<LockEndCase> {};

// Whatever way the sheet ends, it must no longer count as open. A lock is sent only when button 0
// is chosen and the field holds an accepted PIN.
TEST_P(LockSheetEnding, LocksOnlyWithLockAndAPin) {
    const LockEndCase& c = GetParam();
    setList({handset("S1", "Kitchen")});
    window->showWindow();
    ui.selectRowsAsUser({0});
    // The answer has to be queued before lockButton, because the recording interface uses it as
    // soon as the sheet is opened.
    ui.sheetAnswers.push_back({c.choice, c.typed});
    window->lockButton(AgentWindow::LockButton::lock);
    EXPECT_FALSE(window->lockSheetOpen());
    if (c.locked) {
        EXPECT_EQ(locks, (std::vector<SentLock>{{true, c.typed, "S1", "127.0.0.5"}}));
    } else {
        EXPECT_TRUE(locks.empty());
    }
}

// LockWithoutPin chooses button 0 with an empty field, so the PIN has to be checked again on the
// answer and not only through the disabled button. In LockWithRefusedText the field refuses "abc"
// and stays empty, which ends the same way.
INSTANTIATE_TEST_SUITE_P(Cases, LockSheetEnding,
                         ::testing::Values(LockEndCase{"Lock", 0, "7", true}, LockEndCase{"Cancel", 1, "7", false},
                                           LockEndCase{"Dismissed", std::nullopt, "7", false},
                                           LockEndCase{"LockWithoutPin", 0, "", false},
                                           LockEndCase{"LockWithRefusedText", 0, "abc", false}),
                         [](const ::testing::TestParamInfo<LockEndCase>& info) { return info.param.name; });

// Row 7 does not exist and must be ignored. The call for S2 carries no PIN at all, rather than an
// empty one.
TEST_F(HandsetWindow, UnlockNeedsNoPinAndNoSheet) {
    setList({handset("S1", "Kitchen"), handset("S2", "Den")});
    window->showWindow();
    ui.selectRowsAsUser({1, 7});
    window->lockButton(AgentWindow::LockButton::unlock);
    EXPECT_TRUE(ui.callsNamed("beginSheetWithTextField").empty());
    EXPECT_EQ(locks, (std::vector<SentLock>{{false, std::nullopt, "S2", "127.0.0.5"}}));
}

}  // namespace
