// The device list and the configuration of a controller for each device: built-in rules by device
// type and connection, configuration metadata of code sets, and records it refuses.
#include <gtest/gtest.h>

#include "ActivityFixtures.h"
#include "codesets/AlternateDevices.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"

namespace {

// Each test installs code sets, builds a home whose activity uses the devices under test, and lets
// a controller work out its device list. The results are read back either one getter at a time or
// as text from polls() and state(). Code sets must be installed before controllerFor() runs,
// because the list is built there from the code sets the devices name.
class DeviceListTest : public ActivityTest {
protected:
    // The controller can be null here, since some tests reset it after each case. Others have
    // already detached it, so detach() must bear a second call. It comes before the base tear-down
    // so that the controller stops observing notifications while its home is still installed.
    void TearDown() override {
        if (controller) controller->detach();
        ActivityTest::TearDown();
    }
    // A home whose activity "A-X" opens `main` (and uses `volume` when given).
    std::shared_ptr<ActivityController> controllerFor(const Dictionary& main, const std::optional<Dictionary>& volume = std::nullopt) {
        // The home gets mutable copies, so the caller's records stay as they were and can be used
        // for another controller.
        std::vector<Value> devices = {Value(main.mutableCopy())};
        MutableDictionary activity = MutableDictionary::make({{"uuid", "A-X"}, {"name", "X"}, {"open", main.objectForKey("uuid")}});
        if (volume) {
            devices.push_back(Value(volume->mutableCopy()));
            // The activity refers to its devices by uuid only: "open" for the main one, "vuuid"
            // for the volume one. Without a volume record the key is left out altogether.
            activity.setObject(volume->objectForKey("uuid"), "vuuid");
        }
        installHome(devices, {Value(activity)});
        // Assigning drops this fixture's reference to an earlier controller but does not detach
        // it, so tests that call this twice detach the first one themselves.
        controller = ActivityController::initWithRoom(Value(), TovrinConfiguration::shared().activityByUUID("A-X"), Value(), true);
        controller->recalculateDevicesList();
        return controller;
    }
    // The type, code set, method, brand and category are what the tests vary. The address is
    // always loopback and the port that of the fixture's line device, so no real equipment is
    // contacted.
    Dictionary record(const char* uuid, std::int64_t type, const char* codeSet, const char* method = "lineio-crlf", const char* brand = "Test",
                      const char* cat = "Box") {
        return Dictionary::make({{"uuid", uuid}, {"type", type}, {"method", method}, {"address", "127.0.0.1"},
                                 {"port", static_cast<std::int64_t>(device.port())}, {"codesetuuid", codeSet}, {"brand", brand}, {"cat", cat}});
    }
    // Gives one string per feedback entry, written as uuid, colon, then type@interval for each
    // type in order. An entry for D-R with types 5 and 1 at 3 seconds becomes "D-R:5@3 1@3 ", and
    // the space at the end is part of the expected text.
    std::vector<std::string> polls() const {
        std::vector<std::string> described;
        for (const Value& entry : controller->feedbacks()) {
            std::string text = entry.objectForKey("device").objectForKey("uuid").asString().value_or("?") + ":";
            // The array and the integer are dereferenced unchecked, so an entry must have a
            // "types" array whose items each hold an integer "fbt".
            for (const Value& t : *entry.objectForKey("types").asArray())
                text += std::to_string(*t.objectForKey("fbt").asInteger()) + "@" + t.objectForKey("freq").description() + " ";
            described.push_back(text);
        }
        return described;
    }

    // Everything set-up leaves on the controller from its device list, one line per part.
    std::string state() const {
        // A nil device and a record without a uuid both read as "-", so this text cannot tell them
        // apart.
        const auto uuid = [](const Value& record) { return record.objectForKey("uuid").asString().value_or("-"); };
        const auto code = [](const Value& value) { return value.isNil() ? std::string("-") : value.description(); };
        std::string text = "flags";
        // Only flags that are on are written, in the order of this table. A new flag must
        // therefore be placed in the expected texts at the same position as here.
        const std::pair<const char*, bool> flags[] = {
            {"playlists", controller->hasPlaylists()}, {"dvr", controller->hasDVR()}, {"recording", controller->hasRecording()},
            {"serviceList", controller->hasServiceList()}, {"playSet", controller->hasPlaySet()}, {"airplay", controller->hasAirplay()},
            {"chapters", controller->hasChaptersList()}, {"modeSet", controller->hasModeSet()}, {"speed", controller->hasSpeed()},
            {"sonosGroups", controller->hasSonosGroups()}, {"shadowKeyboard", controller->hasShadowKeyboard()},
            {"screenFeedback", controller->hasScreenFeedback()}, {"screenStatus", controller->hasScreenStatus()},
            {"mouse", controller->hasMouse()}, {"coldShutdown", controller->receiverColdShutdown()},
            {"relativeMouse", controller->relativeMouse()}, {"proportionalMouse", controller->proportionalMouse()},
            {"ackMouse", controller->ackMouse()}, {"guideJump", controller->hasGuideJump()},
            {"mediaDisplay", controller->showMediaDisplay()}, {"immediateVolume", controller->immediateVolume()},
            {"noContentMatch", controller->noContentMatch()}, {"channelUpdate", controller->needsChannelUpdate()},
            {"paramVolume", controller->hasParamVolume()}, {"volumeSet", controller->hasVolumeSet()},
            {"asciiKeyDown", controller->asciiKeyDown()}, {"dynamicZones", controller->hasDynamicZones()}};
        for (const auto& [name, on] : flags)
            if (on) text += std::string(" ") + name;
        text += "\nroles main " + uuid(controller->device()) + " volume " + uuid(controller->volumeDevice()) + " receiver " +
                uuid(controller->receiverDevice()) + " progress " + uuid(controller->progressDevice()) + " guide " +
                uuid(controller->guideDevice()) + " shadow " + uuid(controller->shadowDevice()) + " radio " +
                uuid(controller->radioDevice()) + " pairing " + uuid(controller->pairingDevice()) + " refresh " +
                uuid(controller->refreshDevice());
        // An on status of -1 is the undetermined state, which the controller has until something
        // settles it.
        text += "\nreceiver codes " + (controller->receiverCodeSet() ? controller->receiverCodeSet()->uuid() : std::string("-")) + " on " +
                std::to_string(controller->receiverOnStatus());
        text += "\ndevices";
        for (const Value& listed : controller->devices()) text += " " + uuid(listed);
        text += "\npolls";
        // Each poll text already ends in a space and gets another in front, so two entries stand
        // two spaces apart while the types inside one entry stand one apart. That shows whether
        // types share an entry.
        for (const std::string& poll : polls()) text += " " + poll;
        text += "\nvolume format " + std::to_string(controller->volumeFormat()) + " feedback " + code(controller->hasVolumeFeedback()) +
                " speed format " + std::to_string(controller->speedFormat());
        text += "\nkeys " + code(controller->keyDown()) + " " + code(controller->keyUp()) + " " + code(controller->keyString()) + " " +
                code(controller->keyStringEnd()) + " prefix " + controller->inputPrefix().value_or("-");
        return text;
    }

    // Shared by the helpers and the tests: controllerFor() replaces it, polls() and state() read
    // it and need it set, and TearDown() detaches it.
    std::shared_ptr<ActivityController> controller;
};

// With ".POWER STATUS" a device of type 16 gets one entry holding types 5, 1, 2, 3 and 4, each
// every 3 seconds. With only ".STATUS" it gets the single type 0, at an interval that depends on
// the connection method.
TEST_F(DeviceListTest, ReceiverPollsFollowItsStatusCommands) {
    installCodeSets({codeSet("R-POWER", Dictionary::make({{".POWER STATUS", "P"}}), Dictionary::make(), 16),
                     codeSet("R-QUERY", Dictionary::make({{".POWER STATUS", "P"}}),
                             Dictionary::make({{"prefixInputs", Value(Array::make({Value(Dictionary::make({{"queryMode", 1}}))}))}}), 16),
                     codeSet("R-STATUS", Dictionary::make({{".STATUS", "S"}}), Dictionary::make(), 16)});
    controllerFor(record("D-R", 16, "R-POWER"));
    EXPECT_EQ(polls(), (std::vector<std::string>{"D-R:5@3 1@3 2@3 3@3 4@3 "}));
    controller->detach();
    controllerFor(record("D-R", 16, "R-QUERY"));
    // The "queryMode" item in "prefixInputs" removes type 2 and leaves the order of the others
    // unchanged.
    EXPECT_EQ(polls(), (std::vector<std::string>{"D-R:5@3 1@3 3@3 4@3 "}));
    controller->detach();
    controllerFor(record("D-R", 16, "R-STATUS", "lineio-crlf", "Yamaha"));
    EXPECT_EQ(polls(), (std::vector<std::string>{"D-R:0@10 "}));
    controller->detach();
    // Brand and code set are the same as in the case before, so the method alone brings the
    // interval from 10 down to 3.
    controllerFor(record("D-R", 16, "R-STATUS", "lineio", "Yamaha"));
    EXPECT_EQ(polls(), (std::vector<std::string>{"D-R:0@3 "}));
}

// The second records of a controller come from the code sets of its main and volume devices: a
// second protocol of the main box, or the pairing box's two records (of the volume device when the
// activity has one, else of the main device).
TEST_F(DeviceListTest, SecondRecordsFollowTheCodeSetsOfTheMainAndVolumeDevices) {
    // A row names the code sets of the two devices and which of them should own the shadow and the
    // pairing record. The expected records themselves are computed in the loop.
    struct Case {
        const char* what;
        const char* mainCodeSet;
        const char* volumeCodeSet;  // nullptr: no volume device
        const char* shadowOf;       // "main", "volume" or nullptr for none
        const char* pairingOf;
    };
    // The pairing main box shows how the roles interact: alone it supplies both records, but next
    // to an AVR-CS volume device it keeps the pairing record and loses the shadow. The main box
    // with a second protocol keeps its shadow in either case.
    const std::vector<Case> cases = {
        {"a second protocol of the main box", kCodeSetVLC, nullptr, "main", nullptr},
        {"the same with a volume device", kCodeSetSonyBluRay2012, "AVR-CS", "main", nullptr},
        {"a pairing main box", kCodeSetSamsungTV2014, nullptr, "main", "main"},
        {"a pairing main box with a volume device", kCodeSetSamsungTV2014, "AVR-CS", nullptr, "main"},
        {"a pairing volume device", "X-CS", kCodeSetSamsungTV2014, "volume", "volume"},
        {"no second records", "X-CS", "AVR-CS", nullptr, nullptr},
        {"no code set", "", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MutableDictionary main = record("D-X", 5, c.mainCodeSet).mutableCopy();
        main.setObject(9000, "uport");  // the pairing box's first record needs it
        // An empty string in the table means that the record has no "codesetuuid" key at all,
        // which is a different case from a key with an unknown code set.
        if (!*c.mainCodeSet) main.removeObjectForKey("codesetuuid");
        std::optional<Dictionary> volume;
        if (c.volumeCodeSet) {
            MutableDictionary made = record("D-V", 16, c.volumeCodeSet).mutableCopy();
            made.setObject(9001, "uport");
            volume = made.copy();
        }
        controllerFor(main.copy(), volume);
        // Makes the expected record with alternateDeviceForDevice() itself, index 0 for the shadow
        // and 1 for the pairing record. The test thus checks which device and index the controller
        // picks, not what such a record contains. It has to run after controllerFor(), which
        // installs the home that deviceByUUID() searches.
        const auto second = [](const char* of, std::int64_t index) -> Value {
            if (!of) return Value();
            const Value owner = TovrinConfiguration::shared().deviceByUUID(std::string(of) == "main" ? "D-X" : "D-V");
            const std::optional<MutableDictionary> alternate = alternateDeviceForDevice(*owner.asDictionary(), index);
            return alternate ? Value(*alternate) : Value();
        };
        const Value shadow = second(c.shadowOf, 0), pairing = second(c.pairingOf, 1);
        // Without these two checks a row that expects a record would still pass if both the
        // controller and alternateDeviceForDevice() gave nil, because two nils compare as equal
        // further down.
        EXPECT_EQ(shadow.isNil(), c.shadowOf == nullptr);
        EXPECT_EQ(pairing.isNil(), c.pairingOf == nullptr);
        // The pairing box's records get fresh identifiers each time they are made.
        const auto withoutUUID = [](const Value& record) -> Value {
            // A missing record passes through unchanged, so rows that expect none can use the same
            // comparison.
            if (!record.asDictionary()) return record;
            MutableDictionary copy = record.asDictionary()->mutableCopy();
            copy.removeObjectForKey("uuid");
            return Value(copy);
        };
        EXPECT_TRUE(withoutUUID(controller->shadowDevice()).isEqual(withoutUUID(shadow))) << controller->shadowDevice();
        EXPECT_TRUE(withoutUUID(controller->pairingDevice()).isEqual(withoutUUID(pairing))) << controller->pairingDevice();
        controller->detach();
        // Dropping the controller makes each row start without one, and TearDown() then skips its
        // detach.
        controller.reset();
    }
}

// The two code sets show which command decides the poll. P-CHAN has both ".CHANNEL STATUS" and
// ".STATUS", yet only type 500 is polled, so the channel command displaces the general one. P-CHAP
// has ".CHAPTER STATUS" and gets type 14 instead.
TEST_F(DeviceListTest, BuiltInRulesByDeviceTypeAndConnection) {
    installCodeSets({codeSet("P-CHAN", Dictionary::make({{".CHANNEL STATUS", "C"}, {".STATUS", "S"}, {".VOLUME SET", "V"}})),
                     codeSet("P-CHAP", Dictionary::make({{".CHAPTER STATUS", "C"}, {".PLAY SET", "P"}}))});
    controllerFor(record("D-P", 13, "P-CHAN"));
    EXPECT_EQ(polls(), (std::vector<std::string>{"D-P:500@5 "}));
    EXPECT_TRUE(controller->showMediaDisplay());
    controller->detach();

    controllerFor(record("D-P", 13, "P-CHAP"));
    EXPECT_EQ(polls(), (std::vector<std::string>{"D-P:14@3 "}));
    // P-CHAP offers no command for a guide jump by name; the flag comes on for a device of this
    // type with chapter status and ".PLAY SET".
    EXPECT_TRUE(controller->hasGuideJump());
    EXPECT_TRUE(controller->hasPlaySet());
    EXPECT_EQ(controller->volumeFormat(), 0);  // no ".VOLUME FORMAT"
    controller->detach();

    // An IR gateway is not feedback-capable: no built-in polls.
    controllerFor(record("D-P", 13, "P-CHAN", "gc"));
    EXPECT_TRUE(polls().empty());
}

// The whole state a device list leaves, for several kinds of device: the flags, roles, lists,
// volume and key settings that set-up reads from the devices' code sets.
TEST_F(DeviceListTest, SetUpLeavesTheStateItsDevicesCodeSetsGive) {
    // BOX-CS and TUNER-CS carry many dot commands, so their state shows how commands turn into
    // flags, such as "relative ack" giving mouse, relativeMouse and ackMouse together. META-CS
    // gets most of its state from "deviceConfiguration" instead, where "volume" 3 ends as volume
    // feedback 3 and "speedFormat" 4 also turns on the speed flag.
    installCodeSets({
        codeSet("BOX-CS", Dictionary::make({{".PLAYLIST STATUS", "PL?"}, {".RECORD STATUS", "RC?"}, {".STATUS", "ST?"}, {".PLAY SET", "PLAY"},
                                            {".VOLUME SET", "VOL ##"}, {".MOUSE FORMAT", "relative ack"}, {".SCREEN STATUS", "SC?"},
                                            {".KEY DOWN", "KD"}, {".KEY STRING", "KS"}, {"VOLUME UP", "VU ##"}, {".VOLUME FORMAT", "200"}})),
        codeSet("TUNER-CS", Dictionary::make({{".CHANNEL STATUS", "CH?"}, {".CHANNELS STATUS", "CHS?"}, {".CHAPTER STATUS", "CP?"},
                                              {".MOUSE FORMAT", "proportional"}, {".ASCII KEY DOWN", "AK"}})),
        codeSet("PLAIN-CS", Dictionary::make({{"POWER ON", "P"}, {".ASCII KEY DOWN", "AK"}, {".KEY UP", "KU"}})),
        codeSet("META-CS", Dictionary::make({{".PLAY SET", "P"}, {".MODE SET", "M"}, {".KEY STRING END", "KE"}}),
                Dictionary::make({{"deviceConfiguration", Value(Dictionary::make({{"hasAirplay", 1}, {"hasServiceList", 1}, {"volume", 3},
                                                                                  {"speedFormat", 4}, {"progressDevice", "i"}}))}})),
        codeSet("LIGHT-CS", Dictionary::make({{".LIGHT STATUS", "L?"}}), Dictionary::make(), 12),
        codeSet("SWITCH-CS", Dictionary::make({{".VOLUME SET", "V"}}), Dictionary::make(), 21),
        codeSet("OLD-AVR-CS", Dictionary::make({{"VOLUME UP", "U"}}), Dictionary::make(), 16),
    });
    // Puts extra fields over a copy of a record, for the few cases that need more than record()
    // can set, such as "thxvolume" or "param1".
    const auto with = [](Dictionary base, std::initializer_list<std::pair<const char*, Value>> extra) {
        MutableDictionary changed = base.mutableCopy();
        for (const auto& [key, value] : extra) changed.setObject(value, key);
        return changed.copy();
    };
    struct Case {
        const char* what;
        Dictionary main;
        std::optional<Dictionary> volume;
        // The complete text of state(). Because it is compared as a whole, a flag, role or poll
        // that appears unexpectedly fails the case just as a missing one does.
        const char* expected;
    };
    // Some results are easy to misread. TUNER-CS has channel and chapter status, but only type 500
    // is polled. The switcher keeps the receiver role although D-OLD has type 16, and its types 3
    // and 4 are two entries, not one. asciiKeyDown is on even for the box whose code set is
    // missing, whereas BOX-CS, with ".KEY DOWN", and META-CS, with ".KEY STRING END", leave it
    // off.
    const std::vector<Case> cases = {
        {"a box with status, mouse, keys and a THX volume", with(record("D-BOX", 23, "BOX-CS"), {{"thxvolume", Value(1)}}), std::nullopt,
         "flags playlists dvr recording playSet screenStatus mouse relativeMouse ackMouse paramVolume volumeSet\n"
         "roles main D-BOX volume - receiver - progress D-BOX guide - shadow - radio - pairing - refresh -\n"
         "receiver codes - on -1\n"
         "devices D-BOX\n"
         "polls D-BOX:0@1  D-BOX:4@3 \n"
         "volume format 5 feedback - speed format 0\n"
         "keys KD - KS - prefix -"},
        {"a tuner with channels and a receiver for volume", record("D-TUN", 13, "TUNER-CS"), receiverDevice(receiverLine.port()),
         "flags mouse proportionalMouse mediaDisplay channelUpdate asciiKeyDown\n"
         "roles main D-TUN volume D-AVR receiver D-AVR progress D-TUN guide - shadow - radio - pairing - refresh -\n"
         "receiver codes AVR-CS on -1\n"
         "devices D-TUN D-AVR\n"
         "polls D-TUN:500@5  D-AVR:5@3 1@3 2@3 3@3 4@3 \n"
         "volume format 1 feedback - speed format 0\n"
         "keys AK - - - prefix -"},
        {"a device configured by its code set's metadata", record("D-META", 13, "META-CS"), std::nullopt,
         "flags serviceList playSet airplay modeSet speed\n"
         "roles main D-META volume - receiver - progress D-META guide - shadow - radio - pairing - refresh -\n"
         "receiver codes - on -1\n"
         "devices D-META\n"
         "polls\n"
         "volume format 0 feedback 3 speed format 4\n"
         "keys - - - KE prefix -"},
        {"a light", with(record("D-LIGHT", 12, "LIGHT-CS"), {{"param1", Value("7")}}), std::nullopt,
         "flags asciiKeyDown\n"
         "roles main D-LIGHT volume - receiver - progress - guide - shadow - radio - pairing - refresh -\n"
         "receiver codes - on -1\n"
         "devices D-LIGHT\n"
         "polls D-LIGHT:1000@3 \n"
         "volume format 0 feedback - speed format 0\n"
         "keys - - - - prefix -"},
        {"a switcher that takes the receiver's role, and an older receiver", record("D-SW", 21, "SWITCH-CS"),
         record("D-OLD", 16, "OLD-AVR-CS", "lineio-crlf", "Test", "Older Models AV"),
         "flags coldShutdown asciiKeyDown\n"
         "roles main D-SW volume D-OLD receiver D-SW progress - guide - shadow - radio - pairing - refresh -\n"
         "receiver codes SWITCH-CS on 0\n"
         "devices D-SW D-OLD\n"
         "polls D-SW:3@3  D-SW:4@3 \n"
         "volume format 0 feedback - speed format 0\n"
         "keys - - - - prefix -"},
        {"a plain box whose code set is missing", record("D-NONE", 23, "NO-SUCH-CS"), std::nullopt,
         "flags asciiKeyDown\n"
         "roles main D-NONE volume - receiver - progress - guide - shadow - radio - pairing - refresh -\n"
         "receiver codes - on -1\n"
         "devices D-NONE\n"
         "polls\n"
         "volume format 0 feedback - speed format 0\n"
         "keys - - - - prefix -"},
        {"a plain box with an ASCII key and a key up", record("D-PLAIN", 23, "PLAIN-CS"), std::nullopt,
         "flags asciiKeyDown\n"
         "roles main D-PLAIN volume - receiver - progress - guide - shadow - radio - pairing - refresh -\n"
         "receiver codes - on -1\n"
         "devices D-PLAIN\n"
         "polls\n"
         "volume format 0 feedback - speed format 0\n"
         "keys AK KU - - prefix -"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        controllerFor(c.main, c.volume);
        EXPECT_EQ(state(), c.expected);
        // A second pass over the same devices starts from scratch and ends the same.
        controller->recalculateDevicesList();
        // Device or poll entries left over from the first pass would show up here as doubled
        // names, and a role or flag that was not cleared would show as a difference.
        EXPECT_EQ(state(), c.expected);
        controller->detach();
        controller.reset();
    }
}

TEST_F(DeviceListTest, AMainDeviceThatIsAlsoTheVolumeDeviceIsListedTwice) {
    // The same record goes in for both roles, so "open" and "vuuid" hold one uuid and the home has
    // two records with it.
    controllerFor(tvDevice(device.port()), tvDevice(device.port()));
    // The list has an entry per role and does not merge equal devices, so code that walks
    // devices() can meet the same uuid twice.
    EXPECT_EQ(controller->devices().count(), 2u);
}

TEST_F(DeviceListTest, ConfigurationMetadataSetsFlagsByPresenceAndBuildsOnePollPerTypeAndDevice) {
    // "hasDVR" is 0 on purpose: the key being there is what counts. In "fbs" the type 51 appears
    // twice with different intervals to test duplicates, and types 13 and 14 depend on "token", a
    // field that record() never sets.
    const Dictionary configuration = Dictionary::make(
        {{"hasDVR", 0},
         {"speedFormat", 2},
         {"fbs", Value(Array::make({Value(Dictionary::make({{"fbType", 51}, {"freq", 2}})), Value(Dictionary::make({{"fbType", 51}, {"freq", 9}})),
                                    Value(Dictionary::make({{"fbType", 13}, {"freq", 1}, {"condition", "token"}})),
                                    Value(Dictionary::make({{"fbType", 14}, {"freq", 1}, {"negativeCondition", "token"}}))}))}});
    installCodeSets({codeSet("M-CFG", Dictionary::make({{"POWER ON", "P"}}), Dictionary::make({{"deviceConfiguration", Value(configuration)}}))});
    controllerFor(record("D-M", 13, "M-CFG"));
    // The value in the metadata is 0, yet the flag is on. Setting a flag to 0 in a code set does
    // not turn it off; the key has to be left out.
    EXPECT_TRUE(controller->hasDVR());
    EXPECT_TRUE(controller->hasSpeed());
    EXPECT_EQ(controller->speedFormat(), 2);
    // The first spec of type 51 wins, so its interval is 2 and the one with 9 is dropped. Type 13
    // requires the absent token and is refused, while type 14 requires that it be absent and is
    // kept. Each spec that is accepted makes its own entry, unlike the shared entry of a receiver.
    EXPECT_EQ(polls(), (std::vector<std::string>{"D-M:51@2 ", "D-M:14@1 "}));
}

// Two code sets of devices that answer the browser's SSDP search: their controller opens the
// search once; the search answers no when it was open already, and later specs ask again.
TEST_F(DeviceListTest, ADeviceFoundBySSDPOpensTheBrowsersSearch) {
    // Stands in for the real discovery, counting the requests to open the search and giving a
    // scripted answer.
    struct RecordingDiscovery : ConfigurationDiscovery {
        bool startSSDPListener() override {
            ++starts;
            return opens;
        }
        int starts = 0;
        // The answer to give: true when this request opened the search, false when it was open
        // already.
        bool opens = true;
    } discovery;
    // The double lives on this function's stack, so the previous discovery must be put back before
    // the function returns, or a dangling pointer stays installed. The checks in between are
    // EXPECTs for that reason; a failing ASSERT would return before the restore.
    ConfigurationDiscovery* const previous = ConfigurationDiscovery::install(&discovery);
    // Two feedback specs are needed, since the number of requests depends on whether the second
    // spec asks again after the answer to the first.
    const Dictionary configuration = Dictionary::make(
        {{"fbs", Value(Array::make({Value(Dictionary::make({{"fbType", 51}, {"freq", 2}})), Value(Dictionary::make({{"fbType", 14}, {"freq", 1}}))}))}});
    const char* const ssdpCodeSet = kCodeSetSamsungTVRenderingControl;
    installCodeSets({codeSet(ssdpCodeSet, Dictionary::make({{"POWER ON", "P"}}), Dictionary::make({{"deviceConfiguration", Value(configuration)}}))});
    controllerFor(record("D-F", 13, ssdpCodeSet));
    // The first spec asks and gets yes, so the second does not ask.
    EXPECT_EQ(discovery.starts, 1);
    EXPECT_TRUE(controller->forcedSSDP());
    controller->detach();

    discovery.opens = false;
    controllerFor(record("D-F", 13, ssdpCodeSet));
    // With the answer no, both specs ask: 1 request from the first controller plus 2 from this one
    // makes 3. The controller did not open the search itself, so forcedSSDP() stays false.
    EXPECT_EQ(discovery.starts, 3);
    EXPECT_FALSE(controller->forcedSSDP());
    ConfigurationDiscovery::install(previous);
}

TEST_F(DeviceListTest, RoleAndMethodSwitchesChooseTheConfiguration) {
    // Only "mainDevice" is listed under the switch, so a device in any other role finds nothing
    // there, even though the poll inside is marked "notMain".
    const Dictionary roles = Dictionary::make(
        {{"deviceSwitch", Value(Dictionary::make({{"mainDevice", Value(Dictionary::make({{"hasRecording", 1},
                                                                                          {"fbs", Value(Array::make({Value(Dictionary::make({{"fbType", 4}, {"freq", 3}, {"notMain", 1}}))}))}}))}}))}});
    // Both switches are present and both would match: the device is the main one, and
    // "lineio-crlf" is the default method of record().
    const Dictionary methods = Dictionary::make(
        {{"deviceSwitch", Value(Dictionary::make({{"mainDevice", Value(Dictionary::make({{"hasRecording", 1}}))}}))},
         {"methodSwitch", Value(Dictionary::make({{"lineio-crlf", Value(Dictionary::make({{"hasServiceList", 1}}))}}))}});
    installCodeSets({codeSet("S-ROLE", Dictionary::make(), Dictionary::make({{"deviceConfiguration", Value(roles)}}), 16),
                     codeSet("S-METHOD", Dictionary::make(), Dictionary::make({{"deviceConfiguration", Value(methods)}}))});
    // The volume device matches no role: an empty configuration.
    controllerFor(tvDevice(device.port()), record("D-V", 16, "S-ROLE"));
    EXPECT_FALSE(controller->hasRecording());
    EXPECT_EQ(polls().size(), 1u);  // only the main device's own ".STATUS" poll
    controller->detach();

    controllerFor(record("D-S", 13, "S-METHOD"));
    EXPECT_TRUE(controller->hasServiceList());
    EXPECT_FALSE(controller->hasRecording());  // the method switch discards the role switch
}

TEST_F(DeviceListTest, AReceiverItemForAnInputAppliesInAnyCaseOfLetters) {
    // This item ties a further status type, 500, to one input of the receiver, spelled in capitals
    // here and in small letters when the input is set below.
    const Dictionary metadata = Dictionary::make({{"prefixInputs", Value(Array::make({Value(Dictionary::make({{"input", "TUNER"}, {"status", 500}}))}))}});
    installCodeSets({codeSet("R-ITEMS", Dictionary::make({{".POWER STATUS", "P"}}), metadata, 16)});
    controllerFor(record("D-R", 16, "R-ITEMS"));
    EXPECT_EQ(polls(), (std::vector<std::string>{"D-R:5@3 1@3 2@3 3@3 4@3 "}));
    controller->setReceiverInputString(std::string("tuner"));
    // The item is taken into account while the list is being built, so the new input is followed
    // by another pass before the polls are read.
    controller->recalculateDevicesList();
    // Type 500 joins the receiver's existing entry as its last type, with the interval of 3 that
    // the others have.
    EXPECT_EQ(polls(), (std::vector<std::string>{"D-R:5@3 1@3 2@3 3@3 4@3 500@3 "}));
}

TEST_F(DeviceListTest, ADemotedReceiverIsNoLongerPolled) {
    // A switcher with a volume command plays the receiver until the activity's receiver takes the
    // role: every poll of the switcher goes with it.
    installCodeSets({codeSet("SW-CS", Dictionary::make({{".VOLUME SET", "V"}}), Dictionary::make(), 21)});
    // The volume device here has the receiver code set AVR-CS, which claims the role. Compare the
    // older receiver in the set-up test, where the switcher keeps it.
    controllerFor(record("D-SW", 21, "SW-CS"), receiverDevice(receiverLine.port()));
    EXPECT_EQ(controller->receiverDevice().objectForKey("uuid").asString(), "D-AVR");
    EXPECT_EQ(polls(), (std::vector<std::string>{"D-AVR:5@3 1@3 2@3 3@3 4@3 "}));
}

TEST_F(DeviceListTest, ADeviceWithoutAMethodIsLoggedAndNotConfigured) {
    // The capture has to exist before the device list is built, because the message is logged
    // during that pass.
    LogCapture log;
    Dictionary noMethod = record("D-N", 16, "AVR-CS");
    MutableDictionary mutableRecord = noMethod.mutableCopy();
    // Type 16 with AVR-CS would otherwise make this device a polled receiver, so the missing
    // method alone accounts for the empty results.
    mutableRecord.removeObjectForKey("method");
    installHome({Value(mutableRecord)}, {Value(MutableDictionary::make({{"uuid", "A-N"}, {"open", "D-N"}}))});
    controller = ActivityController::initWithRoom(Value(), TovrinConfiguration::shared().activityByUUID("A-N"), Value(), true);
    controller->recalculateDevicesList();
    EXPECT_TRUE(polls().empty());
    // The device is turned away before it is given a role, not merely left without polls.
    EXPECT_TRUE(controller->receiverDevice().isNil());
    EXPECT_TRUE(log.logged("configureForDevice: skipping a device without a method: D-N"));
}

TEST_F(DeviceListTest, ADeviceUpdateReplacesTheRecordEverywhereAndIsAnnounced) {
    controllerFor(tvDevice(device.port()), receiverDevice(receiverLine.port()));
    int announced = 0;
    // The block captures a local counter by reference, so the observer is removed before the
    // function ends.
    const ObserverToken token = NotificationCenter::defaultCenter().addObserverForName(
        ActivityControllerDidUpdateDeviceNotification, nullptr, nullptr, [&](const Notification&) { ++announced; });
    // The uuid stays the same and only the name changes, which lets the checks tell the new record
    // from the old one.
    MutableDictionary moved = receiverDevice(receiverLine.port()).mutableCopy();
    moved.setObject(Value("Receiver 2"), "name");
    controller->updateDevice(Value(moved), false);
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(controller->volumeDevice().objectForKey("name").asString(), "Receiver 2");
    // The loop checks only entries of D-AVR. Without this marker the test would pass even if the
    // update had removed them all.
    bool found = false;
    for (const Value& entry : controller->feedbacks())
        if (entry.objectForKey("device").objectForKey("uuid").asString() == "D-AVR") {
            EXPECT_EQ(entry.objectForKey("device").objectForKey("name").asString(), "Receiver 2");
            found = true;
        }
    EXPECT_TRUE(found);
}

// Each notification the controller observes reaches its own handler; none does after detach.
TEST_F(DeviceListTest, EachObservedNotificationReachesItsHandlerUntilDetach) {
    controllerFor(tvDevice(device.port()), receiverDevice(receiverLine.port()));
    NotificationCenter& center = NotificationCenter::defaultCenter();
    int announced = 0;
    // The observer listens to this controller alone, so an announcement by another sender would
    // not be counted.
    const ObserverToken token = center.addObserverForName(ActivityControllerDidUpdateDeviceNotification, controller.get(), nullptr,
                                                          [&](const Notification&) { ++announced; });
    // The path leads to the first device of the first room, which is D-TV because controllerFor()
    // puts the main device first.
    const Array granules = Array::make({Value(itemGranule("tovrin{rooms}[0]{devices}[0]{name}", 2, "TV"))});
    struct Case {
        const char* name;
        Dictionary userInfo;
        // The cases that update a device identify it in three ways: by a whole record, by a bare
        // uuid, or by a configuration path.
        bool updatesDevice;  // else it rebuilds the device list and its polls
    } cases[] = {{"RemoteAccessConnectionQualityDidChangeNotification", Dictionary::make(), false},
                 {"raConnectionStatusDidChange", Dictionary::make(), false},
                 {"ServiceBrowserUPnPChangedNotification", tvDevice(device.port()), true},
                 {"ServiceBrowserDeviceResyncedNotification", Dictionary::make({{"uuid", "D-TV"}}), true},
                 {"TovrinConfigDidChangeNotification", Dictionary::make({{"itemGranules", Value(granules)}}), true}};
    // The attached round runs first and detach() is called between the rounds, so both use the
    // same controller and the same notifications.
    for (const bool detached : {false, true}) {
        if (detached) controller->detach();
        for (const Case& c : cases) {
            // Starting from an empty list makes a rebuild visible: if polls are there after the
            // post, the handler must have built them.
            controller->removeAllFeedbacks();
            announced = 0;
            center.postNotificationName(c.name, Value(), c.userInfo);
            EXPECT_EQ(announced, !detached && c.updatesDevice ? 1 : 0) << c.name << (detached ? " after detach" : "");
            // Polls return only when the controller is attached and the notification rebuilds the
            // list. A device update replaces records in existing entries and adds none, so the
            // cleared list stays empty.
            EXPECT_EQ(polls().empty(), detached || c.updatesDevice) << c.name << (detached ? " after detach" : "");
        }
    }
    center.removeObserver(token);
}

}  // namespace
