// What a front end showing an activity's remote gets from its controller: the title, thermostat
// modes, limits and set-point commands (checked on a device on loopback), and button groups.

#include <gtest/gtest.h>

#include "activities/ActivityController.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "foundation/DataHelpers.h"
#include "platform/JSONSerialization.h"
#include "support/LogCapture.h"

#include "ActivityFixtures.h"

namespace {

// The type defaults to 1, which the group tests use for an ordinary button. They pass 2004 for the
// anchor and 9000 and 9001 for the two ends of a group.
Value button(const char* name, std::int64_t type = 1) { return Value(Dictionary::make({{"name", name}, {"type", type}})); }

// A button without a text name shows up as "?", so a lost name fails the comparison in place
// instead of shortening the list.
std::vector<std::string> names(const Array& buttons) {
    std::vector<std::string> result;
    for (const Value& b : buttons) result.push_back(b.objectForKey("name").asString().value_or("?"));
    return result;
}

class ThermostatFrontEnd : public RecordingFrontEnd {
public:
    // Keeps the pushed entries in order. The commit tests compare the size before and after a call
    // to see whether the controller told the front end about the edit.
    void updateThermostat(const Dictionary& entry) override { thermostats.push_back(entry); }
    std::vector<Dictionary> thermostats;
};

class RemoteTitleTest : public ActivityTest {
protected:
    // The order matters: the base fixture comes first because the records below need the fake
    // device's port, then the code sets, then the home that refers to them by uuid, and the
    // controller last.
    void SetUp() override {
        ActivityTest::SetUp();
        // The templates start with different letters, so a received line tells which command was
        // chosen. The placeholders take the parameters in turn: "FR ## $$ ^^" with T1, 68 and 76
        // arrives as "FR T1 68 76".
        const Dictionary thermostatCodes = Dictionary::make({
            {".MODE HEAT SET", "MH ##"},          {".MODE COOL SET", "MC ##"},      {".MODE OFF SET", "MO ##"},
            {".MODE AUTO SET", "MA ##"},          {".MODE HEATCOOL SET", "MHC ##"}, {".MODE FAN ON SET", "FON ##"},
            {".MODE FAN OFF SET", "FOFF ##"},      {".CELSIUS RANGE SET", "CR ## $$ ^^"},
            {".FAHRENHEIT RANGE SET", "FR ## $$ ^^"}, {".CELSIUS TEMP SET", "CT ## $$"}, {".FAHRENHEIT TEMP SET", "FT ## $$"},
            {".THERMOSTAT SET", "TS ## $$"},
        });
        // All three code sets hold the same codes, so a difference between the thermostats in
        // these tests comes from which code set the record names, not from its contents.
        installCodeSets({codeSet("THERM-CS", thermostatCodes, Dictionary::make(), 34),
                         codeSet(kCodeSetHoneywell, thermostatCodes, Dictionary::make(), 34),
                         codeSet(kCodeSetEcobee, thermostatCodes, Dictionary::make(), 34)});
        // The state the Honeywell test starts from. Its commit replaces the 20 and "Scheduled" of
        // the heat set-point, while "18:00" has to survive, so a change that rebuilt the
        // dictionary from scratch would fail there.
        const Array honeywellManifest = Array::make({Dictionary::make(
            {{"address", "T1"},
             {"name", "Hall"},
             {"changeableValues", Dictionary::make({{"mode", "Heat"},
                                                    {"heatSetpoint", Dictionary::make({{"value", 20}, {"status", "Scheduled"}, {"nextTime", "18:00"}})},
                                                    {"coolSetpoint", Dictionary::make({{"value", 25}})}})}})});
        // The four thermostats share one port, hence one list of received lines. D-HK differs from
        // D-TH in its method alone, which is what makes it a HomeKit device.
        installHome({thermostatRecord("D-TH", "THERM-CS"), thermostatRecord("D-HW", kCodeSetHoneywell, {{"manifest", honeywellManifest}}),
                     thermostatRecord("D-ECO", kCodeSetEcobee), thermostatRecord("D-HK", "THERM-CS", {{"method", "hk"}})});
        controller = std::make_shared<ActivityController>();
        // The controller is given the address of a fixture member, so the front end has to stay
        // alive until TearDown takes the pointer back.
        controller->setUivc(&frontEnd);
    }
    void TearDown() override {
        // The controller is shared: should something else still hold it after the test, it must
        // not keep a pointer to a front end that is destroyed with the fixture.
        controller->setUivc(nullptr);
        ActivityTest::TearDown();
    }

    // The extra pairs are set after the common ones, so they can replace them as well as add to
    // them: D-HK passes "hk" and loses "lineio-crlf", D-HW gains a manifest.
    Value thermostatRecord(const char* uuid, const char* codeSet, std::initializer_list<std::pair<std::string_view, Value>> extra = {}) {
        MutableDictionary record = MutableDictionary::make({{"uuid", uuid}, {"name", uuid}, {"brand", "Test"}, {"type", 34},
                                                            {"method", "lineio-crlf"}, {"address", "127.0.0.1"},
                                                            {"port", static_cast<std::int64_t>(device.port())}, {"codesetuuid", codeSet}});
        for (const auto& [key, value] : extra) record.setObject(value, key);
        return Value(record);
    }

    // The lines the thermostat device received, once `count` have arrived.
    std::vector<std::string> received(std::size_t count) {
        // An EXPECT, since an ASSERT cannot be used in a function that returns a value. On a
        // timeout the lines so far are returned and the caller's comparison fails too. Accepting
        // more than the count lets surplus lines show up in that comparison.
        EXPECT_TRUE(runUntil([&] { return device.lines().size() >= count; }));
        return device.lines();
    }

    // Starts a group test from a new layout: the setup call is what carries the layout's buttons
    // over to buttonArray(). No default title is passed because these tests do not look at the
    // title.
    void setButtons(std::initializer_list<Value> buttons) {
        controller->setRemoteDict(Dictionary::make({{"buttons", Array::make(buttons)}}));
        controller->setupRemoteStateWithName(std::nullopt);
    }

    ThermostatFrontEnd frontEnd;
    std::shared_ptr<ActivityController> controller;
};

// --- Title --------------------------------------------------------------------------------------

TEST_F(RemoteTitleTest, TheTitleComesFromTheDesignTheDeviceOrTheDefault) {
    // The rows go down the order of choice: the design name, unless the layout has "or"; then
    // brand and category, without repeating a brand the category already starts with; then brand
    // and type name, as type 23 gives "Acme TV"; and last the default.
    const struct {
        const char* name;
        Dictionary activity;
        Dictionary layout;
        Value device;
        // An empty optional differs from the default title: without a main device the result is no
        // title at all, even though "Remote" was offered.
        std::optional<std::string> title;
    } cases[] = {
        {"design name", Dictionary::make({{"design", "Movie Night"}}), Dictionary::make(),
         Dictionary::make({{"brand", "Acme"}, {"cat", "TV-100"}}), "Movie Night"},
        {"design of a layout with an \"or\"", Dictionary::make({{"design", "Movie Night"}}), Dictionary::make({{"or", 1}}),
         Dictionary::make({{"brand", "Acme"}, {"cat", "TV-100"}}), "Acme TV-100"},
        {"no main device", Dictionary::make({{"design", "Movie Night"}}), Dictionary::make({{"or", 1}}), Value(), std::nullopt},
        {"Nest", Dictionary::make(), Dictionary::make(), Dictionary::make({{"brand", "Nest"}, {"cat", "T3"}, {"codesetuuid", kCodeSetNest}}),
         "Works With Nest"},
        {"category starting with the brand", Dictionary::make(), Dictionary::make(),
         Dictionary::make({{"brand", "Acme"}, {"cat", "Acme TV-100"}}), "Acme TV-100"},
        {"brand and type", Dictionary::make(), Dictionary::make(), Dictionary::make({{"brand", "Acme"}, {"type", 23}}), "Acme TV"},
        {"nothing to name it by", Dictionary::make(), Dictionary::make(), Dictionary::make({{"type", 23}}), "Remote"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new controller for each row, so that an activity, device or layout from the row before
        // cannot supply the title.
        auto titled = std::make_shared<ActivityController>();
        titled->setActivity(Value(c.activity));
        titled->setDevice(c.device);
        titled->setRemoteDict(c.layout);
        EXPECT_EQ(titled->remoteTitleWithDefault("Remote"), c.title);
    }
}

TEST_F(RemoteTitleTest, SetupTakesTheButtonsOfAnExistingLayoutOrSetsTheDefaultAreaForANewOne) {
    // No activity is set here: the device alone gives the title and the layout alone gives the
    // buttons.
    auto laidOut = std::make_shared<ActivityController>();
    laidOut->setDevice(Value(Dictionary::make({{"brand", "Acme"}, {"cat", "TV-100"}})));
    laidOut->setRemoteDict(Dictionary::make({{"buttons", Array::make({button("Power"), button("Mute")})}}));
    EXPECT_EQ(laidOut->setupRemoteStateWithName("Remote"), "Acme TV-100");
    EXPECT_EQ(names(laidOut->buttonArray()), (std::vector<std::string>{"Power", "Mute"}));

    // The counterpart without a layout: setRemoteDict is never called, and setup takes the default
    // area from the activity's "area".
    auto fresh = std::make_shared<ActivityController>();
    fresh->setActivity(Value(Dictionary::make({{"area", "Kitchen"}})));
    fresh->setDevice(Value(Dictionary::make({{"brand", "Acme"}, {"type", 23}})));
    EXPECT_EQ(fresh->setupRemoteStateWithName("Remote"), "Acme TV");
    EXPECT_EQ(fresh->defaultArea(), "Kitchen");
}

TEST_F(RemoteTitleTest, WidgetsTakeEveryActionButScreenAndKeyboard) {
    EXPECT_FALSE(ActivityController::widgetAllowedAction(Dictionary::make({{"action", "screen"}})));
    EXPECT_FALSE(ActivityController::widgetAllowedAction(Dictionary::make({{"action", "kb"}})));
    EXPECT_TRUE(ActivityController::widgetAllowedAction(Dictionary::make({{"action", "command"}})));
    // The check refuses two named actions and lets the rest through, so an entry without an
    // action, or no entry at all, is allowed.
    EXPECT_TRUE(ActivityController::widgetAllowedAction(Dictionary::make()));
    EXPECT_TRUE(ActivityController::widgetAllowedAction(Value()));
}

// --- Thermostats --------------------------------------------------------------------------------

TEST_F(RemoteTitleTest, ModesFollowTheListedModesOrWhatTheThermostatCanDo) {
    // Joins name and command into one text per mode, so a single comparison covers the choice, the
    // order and the pairing. A missing half leaves an empty side instead of dropping the mode.
    const auto commands = [&](const Dictionary& thermostat) {
        std::vector<std::string> result;
        for (const Value& mode : controller->thermostatModesForDict(thermostat)) {
            result.push_back(mode.objectForKey("name").asString().value_or("") + " " + mode.objectForKey("command").asString().value_or(""));
        }
        return result;
    };
    // A "modes" list decides by itself, with no need for canheat or cancool. Matching ignores
    // case, the list's order is kept, and "fan", which is not among the known modes, is dropped:
    // four entries give three modes.
    const Dictionary listed = Dictionary::make({{"id", "T1"}, {"device", "D-TH"}, {"modes", Array::make({"Cool", "AUTO", "fan", "off"})}});
    EXPECT_EQ(commands(listed), (std::vector<std::string>{"Cool .MODE COOL SET", "Auto .MODE AUTO SET", "Off .MODE OFF SET"}));
    // Without a list the abilities decide. Auto needs both heating and cooling and then uses the
    // HEATCOOL command, whereas a listed "AUTO" uses the AUTO one. Off closes the list whatever
    // the thermostat can do.
    EXPECT_EQ(commands(Dictionary::make({{"id", "T1"}, {"canheat", true}, {"cancool", true}})),
              (std::vector<std::string>{"Heat .MODE HEAT SET", "Cool .MODE COOL SET", "Auto .MODE HEATCOOL SET", "Off .MODE OFF SET"}));
    EXPECT_EQ(commands(Dictionary::make({{"id", "T1"}, {"canheat", true}})), (std::vector<std::string>{"Heat .MODE HEAT SET", "Off .MODE OFF SET"}));
    EXPECT_EQ(commands(Dictionary::make({{"id", "T1"}})), (std::vector<std::string>{"Off .MODE OFF SET"}));

    // A mode entry carries what changeThermostatMode needs later: the thermostat's id wrapped in a
    // "param" dictionary, and the device record found through the uuid in "device".
    const Value first = controller->thermostatModesForDict(listed).objectAtIndex(0);
    EXPECT_EQ(first.objectForKey("param"), Value(Dictionary::make({{"param", "T1"}})));
    EXPECT_EQ(first.objectForKey("icon"), Value("thermocool"));
    EXPECT_EQ(first.objectForKey("device").objectForKey("uuid"), Value("D-TH"));
}

TEST_F(RemoteTitleTest, LimitsAreFahrenheitOrCelsiusAndAbsentPointersAreSkipped) {
    // The three variables are shared by the calls below on purpose: a value left over from one
    // call shows that the next one did not write it.
    float min = 0, max = 0, step = 0;
    ActivityController::thermostatLimitsForDict(Dictionary::make({{"fahr", true}}), &min, &max, &step);
    EXPECT_EQ(std::make_tuple(min, max, step), std::make_tuple(50.0f, 90.0f, 1.0f));
    // With no pointer for the maximum, max keeps the 90 of the Fahrenheit call while min and step
    // change to 9 and 0.5. A missing "fahr" means Celsius.
    ActivityController::thermostatLimitsForDict(Dictionary::make(), &min, nullptr, &step);
    EXPECT_EQ(std::make_tuple(min, max, step), std::make_tuple(9.0f, 90.0f, 0.5f));
    // An explicit false gives the same Celsius limits as a missing key, and this time the other
    // two pointers are the absent ones.
    ActivityController::thermostatLimitsForDict(Dictionary::make({{"fahr", false}}), nullptr, &max, nullptr);
    EXPECT_EQ(max, 32.0f);
}

TEST_F(RemoteTitleTest, AModeChangeAndAFanToggleReachTheDevice) {
    // With canheat alone the modes are Heat and Off, so index 0 below is Heat and has to arrive as
    // "MH T1".
    const Dictionary thermostat = Dictionary::make({{"id", "T1"}, {"device", "D-TH"}, {"canheat", true}, {"fan", 1}});
    controller->changeThermostatMode(*controller->thermostatModesForDict(thermostat).objectAtIndex(0).asDictionary());
    // The toggle sends the opposite of the state in the dictionary: "fan" 1 sends the off command,
    // "fan" 0 in the next call the on command. It works from the dictionary it is given, not from
    // an earlier call.
    controller->toggleThermostatFan(thermostat);
    controller->toggleThermostatFan(Dictionary::make({{"id", "T1"}, {"device", "D-TH"}, {"fan", 0}}));
    EXPECT_EQ(received(3), (std::vector<std::string>{"MH T1", "FOFF T1", "FON T1"}));
}

TEST_F(RemoteTitleTest, HomeKitModesAndEcobeeFansWithoutAClimateSendNothing) {
    LogCapture log;
    // No abilities are given, so the one mode offered is Off. The command is still refused,
    // because it is the device's method that rules it out and not the mode.
    const Dictionary homeKit = Dictionary::make({{"id", "T1"}, {"device", "D-HK"}});
    controller->changeThermostatMode(*controller->thermostatModesForDict(homeKit).objectAtIndex(0).asDictionary());
    EXPECT_TRUE(log.logged("changeThermostatMode: HomeKit not available, command failed"));
    controller->toggleThermostatFan(Dictionary::make({{"id", "T1"}, {"device", "D-ECO"}}));  // no climate known yet
    controller->toggleThermostatFan(Dictionary::make({{"id", "T1"}, {"device", "D-GONE"}}));
    // A command that has to get through, sent last to the same port. It gives received() something
    // to wait for and shows that the silence before it was not a dead connection. T2 sets it apart
    // from the T1 calls above.
    controller->changeThermostatMode(*controller->thermostatModesForDict(Dictionary::make({{"id", "T2"}, {"device", "D-TH"}}))
                                          .objectAtIndex(0)
                                          .asDictionary());
    runFor(0.2);  // time for anything sent by mistake to arrive
    EXPECT_EQ(received(1), (std::vector<std::string>{"MO T2"}));  // only the last one went out
}

TEST_F(RemoteTitleTest, EcobeeFanCommandsNameTheThermostatsCurrentClimate) {
    // The shared codes take a single parameter for the fan. These templates have a second
    // placeholder, so the climate becomes visible in the received line.
    const Dictionary ecobeeCodes = Dictionary::make({{".MODE FAN ON SET", "EFON ## $$"}, {".MODE FAN OFF SET", "EFOFF ## $$"}});
    installCodeSets({codeSet(kCodeSetEcobee, ecobeeCodes, Dictionary::make(), 34)});
    const std::string list = R"({"thermostatList":[{"identifier":"T1","program":{"currentClimateRef":"away"}},{"identifier":"T2"}]})";
    // The feedback value has to be the gzip-compressed JSON text, the form in which the
    // configuration is handed an Ecobee thermostat list here. The fan command later finds the
    // climate in it by the thermostat's identifier.
    const Dictionary element = Dictionary::make({{"fbt", 56}, {"value", Value(*compressGZip(bytesFromString(list)))}});
    TovrinConfiguration::shared().updateDeviceFeedbacks(Value(Array::make({Value(element)})), "D-ECO");
    controller->toggleThermostatFan(Dictionary::make({{"id", "T2"}, {"device", "D-ECO"}}));  // no program: nothing
    controller->toggleThermostatFan(Dictionary::make({{"id", "T1"}, {"device", "D-ECO"}, {"fan", 1}}));
    // T2 was toggled first, so a line sent for it would stand before this one and break the
    // comparison. "fan" 1 asks for off, which gives EFOFF, the id, and "away" from T1's program.
    EXPECT_EQ(received(1), (std::vector<std::string>{"EFOFF T1 away"}));
}

TEST_F(RemoteTitleTest, CommittedSetPointsAreSentInTheFormOfTheThermostatsMode) {
    // Heat sends eheat, cool sends ecool, and the two automatic modes send both as a range.
    // Celsius is written with one decimal, so 24 becomes "24.0"; Fahrenheit is rounded to whole
    // degrees, so 68.4 and 75.6 become 68 and 76.
    const struct {
        const char* name;
        Dictionary thermostat;
        const char* line;  // nullptr: nothing is sent
    } cases[] = {
        {"celsius heat", Dictionary::make({{"mode", "heat"}, {"eheat", 21.5}, {"ecool", 24}}), "CT T1 21.5"},
        {"celsius cool", Dictionary::make({{"mode", "cool"}, {"eheat", 21.5}, {"ecool", 24}}), "CT T1 24.0"},
        {"fahrenheit heat-cool", Dictionary::make({{"mode", "heat-cool"}, {"fahr", true}, {"eheat", 68.4}, {"ecool", 75.6}}), "FR T1 68 76"},
        {"fahrenheit auto", Dictionary::make({{"mode", "autoChangeover"}, {"fahr", true}, {"eheat", 66}, {"ecool", 70}}), "FR T1 66 70"},
        {"celsius heat-cool", Dictionary::make({{"mode", "heat-cool"}, {"eheat", 19}, {"ecool", 23.5}}), "CR T1 19.0 23.5"},
        {"eco mode", Dictionary::make({{"mode", "eco"}, {"eheat", 19}}), nullptr},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The commit writes "lheat" into the dictionary it is given, so it gets a copy and the row
        // keeps the original set-points to compare with. No row has an "lheat" yet, which makes
        // each one count as a change.
        MutableDictionary thermostat = c.thermostat.mutableCopy();
        thermostat.setObject("T1", "id");
        thermostat.setObject("D-TH", "device");
        const std::size_t updates = frontEnd.thermostats.size();
        controller->commitThermostatChange(thermostat);
        if (c.line) expected.push_back(c.line);
        // Sent or not, the edit is now the last sent value, kept and shown.
        EXPECT_EQ(thermostat.objectForKey("lheat"), c.thermostat.objectForKey("eheat"));
        // The comparison covers the whole entry, so the controller must keep the dictionary as it
        // is after the commit, "lheat" included, and not as it was passed in. Each row replaces
        // the entry for T1.
        EXPECT_EQ(controller->thermostatsDict().objectForKey("T1"), Value(thermostat));
        EXPECT_EQ(frontEnd.thermostats.size(), updates + 1);
    }
    // The lines are checked once, after all rows: they share one device, so they arrive in the
    // order of the table, and the eco row has added nothing to the expected list.
    EXPECT_EQ(received(expected.size()), expected);
}

TEST_F(RemoteTitleTest, AnUnchangedSetPointIsNotSentAgain) {
    MutableDictionary thermostat =
        MutableDictionary::make({{"id", "T1"}, {"device", "D-TH"}, {"mode", "heat"}, {"eheat", 21.5}, {"lheat", 21.5}});
    controller->commitThermostatChange(thermostat);
    // An edit equal to the last sent value (21.5 against 21.5) leaves no trace: no front end
    // update and no entry kept, so the dictionary of thermostats is still nil.
    EXPECT_TRUE(frontEnd.thermostats.empty());
    EXPECT_TRUE(controller->thermostatsDict().isNil());
    // Now 22.0 differs from the "lheat" of 21.5 and is sent. The comparison below is with the
    // whole received list, so a line from the first commit would show up ahead of it.
    thermostat.setObject(22.0, "eheat");
    controller->commitThermostatChange(thermostat);
    EXPECT_EQ(received(1), (std::vector<std::string>{"CT T1 22.0"}));
}

TEST_F(RemoteTitleTest, AHoneywellChangeSendsTheChangeableValuesAsJSON) {
    MutableDictionary thermostat = MutableDictionary::make({{"id", "T1"}, {"device", "D-HW"}, {"mode", "heat"}, {"eheat", 21.5}, {"ecool", 24}});
    controller->commitThermostatChange(thermostat);
    const std::vector<std::string> lines = received(1);
    ASSERT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 can match there alone, which makes this a test for the
    // prefix. "TS T1 " is six characters long, hence the substr(6) that cuts out the JSON.
    ASSERT_EQ(lines[0].rfind("TS T1 ", 0), 0u) << lines[0];
    const std::string json = lines[0].substr(6);
    // Parsed before comparing, because the order of keys in the JSON text carries no meaning and
    // should not decide the test.
    const Value sent = JSONSerialization::JSONObjectWithData(Bytes(json.begin(), json.end()), 0, nullptr);
    // From the manifest to the sent values: heat goes from 20 to 21.5 and its status from
    // "Scheduled" to "Temporary", nextTime is kept, and cool goes from 25 to 24 without gaining a
    // status. The mode is spelled "Heat" although the thermostat says "heat".
    EXPECT_EQ(sent, Value(Dictionary::make({
                        {"mode", "Heat"},
                        {"heatSetpoint", Dictionary::make({{"value", 21.5}, {"status", "Temporary"}, {"nextTime", "18:00"}})},
                        {"coolSetpoint", Dictionary::make({{"value", 24}})},
                    })))
        << json;
}

TEST_F(RemoteTitleTest, AHomeKitChangeIsKeptButNotSent) {
    MutableDictionary thermostat = MutableDictionary::make({{"id", "T1"}, {"device", "D-HK"}, {"mode", "heat"}, {"eheat", 21.5}});
    controller->commitThermostatChange(thermostat);
    EXPECT_EQ(thermostat.objectForKey("lheat"), Value(21.5));
    EXPECT_EQ(frontEnd.thermostats.size(), 1u);
    // A commit to a device that does receive lines, made after the HomeKit one. If the first had
    // been sent it would come first, so a list holding T2's line alone proves that it was not.
    MutableDictionary other = MutableDictionary::make({{"id", "T2"}, {"device", "D-TH"}, {"mode", "heat"}, {"eheat", 18}});
    controller->commitThermostatChange(other);
    EXPECT_EQ(received(1), (std::vector<std::string>{"CT T2 18.0"}));
}

// --- Button groups ------------------------------------------------------------------------------

TEST_F(RemoteTitleTest, GroupsGoRightAfterTheAnchorButtonOrAtTheEnd) {
    const Array groups = Array::make({button("G1", 9000), button("G2", 9001)});
    // The anchor is the button of type 2004. With A as the anchor both groups go between A and B,
    // in the order they were given.
    setButtons({button("A", 2004), button("B")});
    controller->addButtonGroups(groups);
    EXPECT_EQ(names(controller->buttonArray()), (std::vector<std::string>{"A", "G1", "G2", "B"}));

    // No button has the anchor type, so the groups are appended after B. Setting the buttons again
    // also clears away the groups added before.
    setButtons({button("A"), button("B")});
    controller->addButtonGroups(groups);
    EXPECT_EQ(names(controller->buttonArray()), (std::vector<std::string>{"A", "B", "G1", "G2"}));

    // An anchor in last place leaves the list as it is: with type 2004 on B, neither G1 nor G2 is
    // added.
    setButtons({button("A"), button("B", 2004)});
    controller->addButtonGroups(groups);
    EXPECT_EQ(names(controller->buttonArray()), (std::vector<std::string>{"A", "B"}));
}

TEST_F(RemoteTitleTest, RemovingGroupsDropsEachRunFromStartToEnd) {
    // 9000 opens a run and 9001 closes it, and both go together with what lies between: S, Y and
    // E. S2 opens a run that is never closed, so everything after it goes too, and X and Z remain.
    setButtons({button("X"), button("S", 9000), button("Y"), button("E", 9001), button("Z"), button("S2", 9000), button("W")});
    controller->removeButtonGroups();
    EXPECT_EQ(names(controller->buttonArray()), (std::vector<std::string>{"X", "Z"}));

    setButtons({button("E", 9001), button("X")});  // an end without a start is an ordinary button
    controller->removeButtonGroups();
    EXPECT_EQ(names(controller->buttonArray()), (std::vector<std::string>{"E", "X"}));
}

}  // namespace
