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

class DeviceListTest : public ActivityTest {
protected:
    void TearDown() override {
        if (controller) controller->detach();
        ActivityTest::TearDown();
    }
    // A home whose activity "A-X" opens `main` (and uses `volume` when given).
    std::shared_ptr<ActivityController> controllerFor(const Dictionary& main, const std::optional<Dictionary>& volume = std::nullopt) {
        std::vector<Value> devices = {Value(main.mutableCopy())};
        MutableDictionary activity = MutableDictionary::make({{"uuid", "A-X"}, {"name", "X"}, {"open", main.objectForKey("uuid")}});
        if (volume) {
            devices.push_back(Value(volume->mutableCopy()));
            activity.setObject(volume->objectForKey("uuid"), "vuuid");
        }
        installHome(devices, {Value(activity)});
        controller = ActivityController::initWithRoom(Value(), TovrinConfiguration::shared().activityByUUID("A-X"), Value(), true);
        controller->recalculateDevicesList();
        return controller;
    }
    Dictionary record(const char* uuid, std::int64_t type, const char* codeSet, const char* method = "lineio-crlf", const char* brand = "Test",
                      const char* cat = "Box") {
        return Dictionary::make({{"uuid", uuid}, {"type", type}, {"method", method}, {"address", "127.0.0.1"},
                                 {"port", static_cast<std::int64_t>(device.port())}, {"codesetuuid", codeSet}, {"brand", brand}, {"cat", cat}});
    }
    std::vector<std::string> polls() const {
        std::vector<std::string> described;
        for (const Value& entry : controller->feedbacks()) {
            std::string text = entry.objectForKey("device").objectForKey("uuid").asString().value_or("?") + ":";
            for (const Value& t : *entry.objectForKey("types").asArray())
                text += std::to_string(*t.objectForKey("fbt").asInteger()) + "@" + t.objectForKey("freq").description() + " ";
            described.push_back(text);
        }
        return described;
    }

    std::shared_ptr<ActivityController> controller;
};

TEST_F(DeviceListTest, ReceiverPollsFollowItsStatusCommands) {
    installCodeSets({codeSet("R-POWER", Dictionary::make({{".POWER STATUS", "P"}}), Dictionary::make(), 16),
                     codeSet("R-QUERY", Dictionary::make({{".POWER STATUS", "P"}}),
                             Dictionary::make({{"prefixInputs", Value(Array::make({Value(Dictionary::make({{"queryMode", 1}}))}))}}), 16),
                     codeSet("R-STATUS", Dictionary::make({{".STATUS", "S"}}), Dictionary::make(), 16)});
    controllerFor(record("D-R", 16, "R-POWER"));
    EXPECT_EQ(polls(), (std::vector<std::string>{"D-R:5@3 1@3 2@3 3@3 4@3 "}));
    controller->detach();
    controllerFor(record("D-R", 16, "R-QUERY"));
    EXPECT_EQ(polls(), (std::vector<std::string>{"D-R:5@3 1@3 3@3 4@3 "}));
    controller->detach();
    controllerFor(record("D-R", 16, "R-STATUS", "lineio-crlf", "Yamaha"));
    EXPECT_EQ(polls(), (std::vector<std::string>{"D-R:0@10 "}));
    controller->detach();
    controllerFor(record("D-R", 16, "R-STATUS", "lineio", "Yamaha"));
    EXPECT_EQ(polls(), (std::vector<std::string>{"D-R:0@3 "}));
}

// The second records of a controller come from the code sets of its main and volume devices: a
// second protocol of the main box, or the pairing box's two records (of the volume device when the
// activity has one, else of the main device).
TEST_F(DeviceListTest, SecondRecordsFollowTheCodeSetsOfTheMainAndVolumeDevices) {
    struct Case {
        const char* what;
        const char* mainCodeSet;
        const char* volumeCodeSet;  // nullptr: no volume device
        const char* shadowOf;       // "main", "volume" or nullptr for none
        const char* pairingOf;
    };
    const std::vector<Case> cases = {
        {"a second protocol of the main box", kCodeSetVLC, nullptr, "main", nullptr},
        {"the same with a volume device", kCodeSetShadowF609, "AVR-CS", "main", nullptr},
        {"a pairing main box", kCodeSetPairing8A09, nullptr, "main", "main"},
        {"a pairing main box with a volume device", kCodeSetPairing8A09, "AVR-CS", nullptr, "main"},
        {"a pairing volume device", "X-CS", kCodeSetPairing8A09, "volume", "volume"},
        {"no second records", "X-CS", "AVR-CS", nullptr, nullptr},
        {"no code set", "", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MutableDictionary main = record("D-X", 5, c.mainCodeSet).mutableCopy();
        main.setObject(9000, "uport");  // the pairing box's first record needs it
        if (!*c.mainCodeSet) main.removeObjectForKey("codesetuuid");
        std::optional<Dictionary> volume;
        if (c.volumeCodeSet) {
            MutableDictionary made = record("D-V", 16, c.volumeCodeSet).mutableCopy();
            made.setObject(9001, "uport");
            volume = made.copy();
        }
        controllerFor(main.copy(), volume);
        const auto second = [](const char* of, std::int64_t index) -> Value {
            if (!of) return Value();
            const Value owner = TovrinConfiguration::shared().deviceByUUID(std::string(of) == "main" ? "D-X" : "D-V");
            const std::optional<MutableDictionary> alternate = alternateDeviceForDevice(*owner.asDictionary(), index);
            return alternate ? Value(*alternate) : Value();
        };
        const Value shadow = second(c.shadowOf, 0), pairing = second(c.pairingOf, 1);
        EXPECT_EQ(shadow.isNil(), c.shadowOf == nullptr);
        EXPECT_EQ(pairing.isNil(), c.pairingOf == nullptr);
        // The pairing box's records get fresh identifiers each time they are made.
        const auto withoutUUID = [](const Value& record) -> Value {
            if (!record.asDictionary()) return record;
            MutableDictionary copy = record.asDictionary()->mutableCopy();
            copy.removeObjectForKey("uuid");
            return Value(copy);
        };
        EXPECT_TRUE(withoutUUID(controller->shadowDevice()).isEqual(withoutUUID(shadow))) << controller->shadowDevice();
        EXPECT_TRUE(withoutUUID(controller->pairingDevice()).isEqual(withoutUUID(pairing))) << controller->pairingDevice();
        controller->detach();
        controller.reset();
    }
}

TEST_F(DeviceListTest, BuiltInRulesByDeviceTypeAndConnection) {
    installCodeSets({codeSet("P-CHAN", Dictionary::make({{".CHANNEL STATUS", "C"}, {".STATUS", "S"}, {".VOLUME SET", "V"}})),
                     codeSet("P-CHAP", Dictionary::make({{".CHAPTER STATUS", "C"}, {".PLAY SET", "P"}}))});
    controllerFor(record("D-P", 13, "P-CHAN"));
    EXPECT_EQ(polls(), (std::vector<std::string>{"D-P:500@5 "}));
    EXPECT_TRUE(controller->showMediaDisplay());
    controller->detach();

    controllerFor(record("D-P", 13, "P-CHAP"));
    EXPECT_EQ(polls(), (std::vector<std::string>{"D-P:14@3 "}));
    EXPECT_TRUE(controller->hasGuideJump());
    EXPECT_TRUE(controller->hasPlaySet());
    EXPECT_EQ(controller->volumeFormat(), 0);  // no ".VOLUME FORMAT"
    controller->detach();

    // An IR gateway is not feedback-capable: no built-in polls.
    controllerFor(record("D-P", 13, "P-CHAN", "gc"));
    EXPECT_TRUE(polls().empty());
}

TEST_F(DeviceListTest, AMainDeviceThatIsAlsoTheVolumeDeviceIsListedTwice) {
    controllerFor(tvDevice(device.port()), tvDevice(device.port()));
    EXPECT_EQ(controller->devices().count(), 2u);
}

TEST_F(DeviceListTest, ConfigurationMetadataSetsFlagsByPresenceAndBuildsOnePollPerTypeAndDevice) {
    const Dictionary configuration = Dictionary::make(
        {{"hasDVR", 0},
         {"speedFormat", 2},
         {"fbs", Value(Array::make({Value(Dictionary::make({{"fbType", 51}, {"freq", 2}})), Value(Dictionary::make({{"fbType", 51}, {"freq", 9}})),
                                    Value(Dictionary::make({{"fbType", 13}, {"freq", 1}, {"condition", "token"}})),
                                    Value(Dictionary::make({{"fbType", 14}, {"freq", 1}, {"negativeCondition", "token"}}))}))}});
    installCodeSets({codeSet("M-CFG", Dictionary::make({{"POWER ON", "P"}}), Dictionary::make({{"deviceConfiguration", Value(configuration)}}))});
    controllerFor(record("D-M", 13, "M-CFG"));
    EXPECT_TRUE(controller->hasDVR());
    EXPECT_TRUE(controller->hasSpeed());
    EXPECT_EQ(controller->speedFormat(), 2);
    EXPECT_EQ(polls(), (std::vector<std::string>{"D-M:51@2 ", "D-M:14@1 "}));
}

// Two code sets of devices that answer the browser's SSDP search: their controller opens the
// search once; the search answers no when it was open already, and later specs ask again.
TEST_F(DeviceListTest, ADeviceFoundBySSDPOpensTheBrowsersSearch) {
    struct RecordingDiscovery : ConfigurationDiscovery {
        bool startSSDPListener() override {
            ++starts;
            return opens;
        }
        int starts = 0;
        bool opens = true;
    } discovery;
    ConfigurationDiscovery* const previous = ConfigurationDiscovery::install(&discovery);
    const Dictionary configuration = Dictionary::make(
        {{"fbs", Value(Array::make({Value(Dictionary::make({{"fbType", 51}, {"freq", 2}})), Value(Dictionary::make({{"fbType", 14}, {"freq", 1}}))}))}});
    const char* const ssdpCodeSet = "BDC17BC9-A7A4-4771-9C4C-9085ADAEC085";
    installCodeSets({codeSet(ssdpCodeSet, Dictionary::make({{"POWER ON", "P"}}), Dictionary::make({{"deviceConfiguration", Value(configuration)}}))});
    controllerFor(record("D-F", 13, ssdpCodeSet));
    EXPECT_EQ(discovery.starts, 1);
    EXPECT_TRUE(controller->forcedSSDP());
    controller->detach();

    discovery.opens = false;
    controllerFor(record("D-F", 13, ssdpCodeSet));
    EXPECT_EQ(discovery.starts, 3);
    EXPECT_FALSE(controller->forcedSSDP());
    ConfigurationDiscovery::install(previous);
}

TEST_F(DeviceListTest, RoleAndMethodSwitchesChooseTheConfiguration) {
    const Dictionary roles = Dictionary::make(
        {{"deviceSwitch", Value(Dictionary::make({{"mainDevice", Value(Dictionary::make({{"hasRecording", 1},
                                                                                          {"fbs", Value(Array::make({Value(Dictionary::make({{"fbType", 4}, {"freq", 3}, {"notMain", 1}}))}))}}))}}))}});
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
    const Dictionary metadata = Dictionary::make({{"prefixInputs", Value(Array::make({Value(Dictionary::make({{"input", "TUNER"}, {"status", 500}}))}))}});
    installCodeSets({codeSet("R-ITEMS", Dictionary::make({{".POWER STATUS", "P"}}), metadata, 16)});
    controllerFor(record("D-R", 16, "R-ITEMS"));
    EXPECT_EQ(polls(), (std::vector<std::string>{"D-R:5@3 1@3 2@3 3@3 4@3 "}));
    controller->setReceiverInputString(std::string("tuner"));
    controller->recalculateDevicesList();
    EXPECT_EQ(polls(), (std::vector<std::string>{"D-R:5@3 1@3 2@3 3@3 4@3 500@3 "}));
}

TEST_F(DeviceListTest, ADemotedReceiverIsNoLongerPolled) {
    // A switcher with a volume command plays the receiver until the activity's receiver takes the
    // role: every poll of the switcher goes with it.
    installCodeSets({codeSet("SW-CS", Dictionary::make({{".VOLUME SET", "V"}}), Dictionary::make(), 21)});
    controllerFor(record("D-SW", 21, "SW-CS"), receiverDevice(receiverLine.port()));
    EXPECT_EQ(controller->receiverDevice().objectForKey("uuid").asString(), "D-AVR");
    EXPECT_EQ(polls(), (std::vector<std::string>{"D-AVR:5@3 1@3 2@3 3@3 4@3 "}));
}

TEST_F(DeviceListTest, ADeviceWithoutAMethodIsLoggedAndNotConfigured) {
    LogCapture log;
    Dictionary noMethod = record("D-N", 16, "AVR-CS");
    MutableDictionary mutableRecord = noMethod.mutableCopy();
    mutableRecord.removeObjectForKey("method");
    installHome({Value(mutableRecord)}, {Value(MutableDictionary::make({{"uuid", "A-N"}, {"open", "D-N"}}))});
    controller = ActivityController::initWithRoom(Value(), TovrinConfiguration::shared().activityByUUID("A-N"), Value(), true);
    controller->recalculateDevicesList();
    EXPECT_TRUE(polls().empty());
    EXPECT_TRUE(controller->receiverDevice().isNil());
    EXPECT_TRUE(log.logged("configureForDevice: skipping a device without a method: D-N"));
}

TEST_F(DeviceListTest, ADeviceUpdateReplacesTheRecordEverywhereAndIsAnnounced) {
    controllerFor(tvDevice(device.port()), receiverDevice(receiverLine.port()));
    int announced = 0;
    const ObserverToken token = NotificationCenter::defaultCenter().addObserverForName(
        ActivityControllerDidUpdateDeviceNotification, nullptr, nullptr, [&](const Notification&) { ++announced; });
    MutableDictionary moved = receiverDevice(receiverLine.port()).mutableCopy();
    moved.setObject(Value("Receiver 2"), "name");
    controller->updateDevice(Value(moved), false);
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(controller->volumeDevice().objectForKey("name").asString(), "Receiver 2");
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
    const ObserverToken token = center.addObserverForName(ActivityControllerDidUpdateDeviceNotification, controller.get(), nullptr,
                                                          [&](const Notification&) { ++announced; });
    const Array granules = Array::make({Value(itemGranule("tovrin{rooms}[0]{devices}[0]{name}", 2, "TV"))});
    struct Case {
        const char* name;
        Dictionary userInfo;
        bool updatesDevice;  // else it rebuilds the device list and its polls
    } cases[] = {{"RemoteAccessConnectionQualityDidChangeNotification", Dictionary::make(), false},
                 {"raConnectionStatusDidChange", Dictionary::make(), false},
                 {"ServiceBrowserUPnPChangedNotification", tvDevice(device.port()), true},
                 {"ServiceBrowserDeviceResyncedNotification", Dictionary::make({{"uuid", "D-TV"}}), true},
                 {"TovrinConfigDidChangeNotification", Dictionary::make({{"itemGranules", Value(granules)}}), true}};
    for (const bool detached : {false, true}) {
        if (detached) controller->detach();
        for (const Case& c : cases) {
            controller->removeAllFeedbacks();
            announced = 0;
            center.postNotificationName(c.name, Value(), c.userInfo);
            EXPECT_EQ(announced, !detached && c.updatesDevice ? 1 : 0) << c.name << (detached ? " after detach" : "");
            EXPECT_EQ(polls().empty(), detached || c.updatesDevice) << c.name << (detached ? " after detach" : "");
        }
    }
    center.removeObserver(token);
}

}  // namespace
