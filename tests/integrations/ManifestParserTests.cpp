// Other makers' hub manifests read from recorded files: support, the parsers of every hub, the
// lookups and display lists over their results, and that a stored manifest is parsed only once.

#include <gtest/gtest.h>

#include <thread>

#include "config/ManifestParser.h"
#include "foundation/DataHelpers.h"
#include "integrations/HubManifestParsers.h"
#include "platform/JSONSerialization.h"
#include "platform/PropertyListSerialization.h"
#include "support/TestFiles.h"

namespace {

namespace K = ManifestKey;

Bytes manifestFixture(const std::string& name) { return readFile(fixturesDirectory() / "integrations" / name); }

// Compresses bytes into the form in which many of the hub records below store their manifest. The
// result of the compression is dereferenced directly, as failing to compress a test's own data is
// not a case of interest.
Value gzipped(const Bytes& bytes) { return Value(*compressGZip(bytes)); }
Value gzippedFixture(const std::string& name) { return gzipped(manifestFixture(name)); }
Value gzippedText(std::string_view text) { return gzipped(Bytes(text.begin(), text.end())); }

// Makes a minimal device record: a fixed uuid, the code set that selects the parser, and whatever
// entries the test adds. The entries are set last, so one that repeats a fixed key replaces it.
Value hubDevice(const char* codeSet, std::initializer_list<std::pair<std::string_view, Value>> entries = {}) {
    MutableDictionary device = MutableDictionary::make({{"uuid", "HUB"}, {"codesetuuid", codeSet}});
    for (const auto& [key, value] : entries) device.setObject(value, key);
    return device.copy();
}

// "name" of every item of one section, in order.
std::vector<std::string> itemNames(const Value& section) {
    // A section without an item list gives an empty result, while an item without a name gives
    // "(none)". A test can therefore tell a missing item from an unnamed one.
    std::vector<std::string> names;
    if (const auto items = section.objectForKey(K::output).asArray()) {
        for (const Value& item : *items) names.push_back(item.objectForKey(K::name).asString().value_or("(none)"));
    }
    return names;
}

// Works like itemNames() but on the sections themselves. A nil value gives an empty list here, so
// tests that care about nil against empty check that separately.
std::vector<std::string> sectionNames(const Value& sections) {
    std::vector<std::string> names;
    if (const auto list = sections.asArray()) {
        for (const Value& section : *list) names.push_back(section.objectForKey(K::name).asString().value_or("(none)"));
    }
    return names;
}

// The hub parsers are installed in state shared by the whole process, so they are put in before
// each test and taken out after it. Tests that parse hub manifests need this fixture; those that
// only look at supplied values or support flags use plain TEST.
class ManifestParserTest : public ::testing::Test {
protected:
    void SetUp() override { HubManifestParsers::installIntoLowerLayers(); }
    void TearDown() override { ManifestParser::installFactory(nullptr); }
};

}  // namespace

// Support is decided from the code set and, for Lutron, the model as well. No manifest is parsed,
// so the hub parsers need not be installed.
TEST(ManifestSupport, HubCodeSetsHaveManifestsAndSomeCanBeRefreshed) {
    struct Case {
        const char* codeSet;
        const char* model;
        bool supported;
        bool hasUpdate;
    };
    // The two Lutron rows differ only in their model and give opposite answers. Support and
    // refresh are separate: several hubs have a manifest but report no update for it.
    const Case cases[] = {
        {kCodeSetLutron, "RadioRA 2", true, true},
        {kCodeSetLutron, "Caséta", false, false},
        {kCodeSetISY, "", true, true},
        {kCodeSetHue, "", true, true},
        {kCodeSetVera, "", true, true},
        {kCodeSetIndigo, "", true, true},
        {kCodeSetSomfy, "", true, true},
        {kCodeSetInsteonWeb, "", true, false},
        {kCodeSetSmartThings, "", true, false},
        {kCodeSetNest, "", true, false},
        {kCodeSetEcobee, "", true, false},
        {kCodeSetHoneywell, "", true, false},
        {kCodeSetArlo, "", true, false},
        {kCodeSetRing, "", true, false},
        {"00000000-0000-0000-0000-000000000000", "", false, false},
    };
    for (const Case& c : cases) {
        // Starts at false for each row, so a value from the row before cannot satisfy this one.
        bool hasUpdate = false;
        EXPECT_EQ(ManifestParser::deviceSupportsManifest(hubDevice(c.codeSet, {{"model", c.model}}), &hasUpdate), c.supported) << c.codeSet << " " << c.model;
        EXPECT_EQ(hasUpdate, c.hasUpdate) << c.codeSet << " " << c.model;
    }
    // A record without a code set is simply unsupported, and the update flag may be left out of
    // the call.
    EXPECT_FALSE(ManifestParser::deviceSupportsManifest(Dictionary::make({{"uuid", "X"}})));
    const Value params = Dictionary::make({{"param", "10"}});
    // The parameter is passed through for ISY, and an unknown code set gives nil even when the
    // parameters hold one.
    EXPECT_EQ(ManifestParser::manifestParamForDevice(hubDevice(kCodeSetISY), params), Value("10"));
    EXPECT_TRUE(ManifestParser::manifestParamForDevice(hubDevice("OTHER"), params).isNil());
}

TEST_F(ManifestParserTest, LutronAreasListTheirOutputsAndDevicesInDocumentOrder) {
    // Format 0 asks for the hub's ordinary list. Other numbers select scenes, groups or device
    // families, depending on the hub.
    const Value sections = ManifestParser::manifestFromDevice(hubDevice(kCodeSetLutron, {{"manifest", gzippedFixture("lutron.xml")}}), 0);
    // An output before the first area is no one's; one after a nested area inside its parent is lost.
    EXPECT_EQ(sectionNames(sections), (std::vector<std::string>{"Kitchen", "Pantry", "(none)"}));
    EXPECT_EQ(itemNames(sections.objectAtIndex(0)), (std::vector<std::string>{"Lamp", "Fan"}));
    EXPECT_EQ(itemNames(sections.objectAtIndex(1)), (std::vector<std::string>{"Pantry Light"}));
    EXPECT_EQ(itemNames(sections.objectAtIndex(2)), (std::vector<std::string>{"Motion", "Blind"}));
    // An output's integration id becomes its "address", the key the lookups search by, while the
    // area keeps its own under "IntegrationID". Comparing the whole section also shows that no
    // further keys slip in.
    EXPECT_EQ(sections.objectAtIndex(0), Value(Dictionary::make({
        {"name", "Kitchen"}, {"IntegrationID", "1"},
        {"Output", Array::make({Value(Dictionary::make({{"name", "Lamp"}, {"address", "10"}, {"OutputType", "INC"}})),
                                Value(Dictionary::make({{"name", "Fan"}, {"address", "11"}, {"OutputType", "NON_DIM"}}))})}})));
    // The "(none)" above comes from the test's helper. The parser leaves the key out altogether,
    // and the display list depends on telling unnamed sections apart.
    EXPECT_FALSE(sections.objectAtIndex(2).asDictionary()->containsKey(K::name));
    // Items that are devices and not outputs sit in the same list and are marked by "DeviceType",
    // which the type guessing reads later.
    EXPECT_EQ(sections.objectAtIndex(2).objectForKey(K::output).objectAtIndex(0).objectForKey("DeviceType"), Value("MOTION_SENSOR"));
}

TEST_F(ManifestParserTest, LutronKeepsWhatItReadBeforeBrokenMarkupAndCasetaIsStillParsed) {
    // The text stops inside the second output's name. The first output was complete by then and
    // must be kept, even though neither the area nor the project was ever closed.
    const Value broken = gzippedText("<Project><Area Name=\"Den\"><Output Name=\"Lamp\" IntegrationID=\"5\"/><Output Name=");
    // This model is reported as unsupported by deviceSupportsManifest(), but parsing goes by the
    // code set, so a manifest that is already stored is still read.
    const Value sections = ManifestParser::manifestFromDevice(hubDevice(kCodeSetLutron, {{"model", "Caséta"}, {"manifest", broken}}), 0);
    EXPECT_EQ(sectionNames(sections), (std::vector<std::string>{"Den"}));
    EXPECT_EQ(itemNames(sections.objectAtIndex(0)), (std::vector<std::string>{"Lamp"}));
    // Data that does not inflate: an empty list, not nil; no manifest at all: nil.
    EXPECT_EQ(ManifestParser::manifestFromDevice(hubDevice(kCodeSetLutron, {{"manifest", Value(Bytes{1, 2, 3})}}), 0), Value(Array::make()));
    EXPECT_TRUE(ManifestParser::manifestFromDevice(hubDevice(kCodeSetLutron), 0).isNil());
}

TEST_F(ManifestParserTest, ISYScenesHoldTheirMemberNodes) {
    const Value device = hubDevice(kCodeSetISY, {{"manifest", gzippedFixture("isy.xml")}});
    // With format 0 the sections are the hub's groups, and the items are the nodes linked from
    // them, with their names looked up in the node list.
    const Value groups = ManifestParser::manifestFromDevice(device, 0);
    EXPECT_EQ(sectionNames(groups), (std::vector<std::string>{"Evening", "Nobody"}));
    // " 1" is cut from node addresses and links alike; " 2" stays and still finds its node.
    EXPECT_EQ(groups.objectAtIndex(0).objectForKey(K::output),
              Value(Array::make({Value(Dictionary::make({{"address", "1A 2B 3C"}, {"name", "Porch Light"}})),
                                 Value(Dictionary::make({{"address", "4D 5E 6F"}, {"name", "Hall Dimmer"}})),
                                 Value(Dictionary::make({{"address", "1A 2B 3C 2"}, {"name", "Porch Button"}}))})));
    EXPECT_EQ(groups.objectAtIndex(0).objectForKey(K::address), Value("11111"));
    // A group without members has no "Output" key at all, so readers must cope with its absence
    // and not just with an empty list.
    EXPECT_FALSE(groups.objectAtIndex(1).asDictionary()->containsKey(K::output));

    const Value scenes = ManifestParser::manifestFromDevice(device, 503);
    // Format 503 turns the same groups into items of a single "Default" section, so that a scene
    // itself can be picked by its address. The members are not repeated here.
    EXPECT_EQ(scenes, Value(Array::make({Value(Dictionary::make({{"name", "Default"},
        {"Output", Array::make({Value(Dictionary::make({{"address", "11111"}, {"name", "Evening"}})),
                                Value(Dictionary::make({{"address", "22222"}, {"name", "Nobody"}}))})}}))})));
    // An unsupported format gives nil for a manifest that parses well with other formats.
    EXPECT_TRUE(ManifestParser::manifestFromDevice(device, 506).isNil());
}

TEST_F(ManifestParserTest, VeraListsDevicesOrScenesAndLeavesOutItsOwnNetworks) {
    const Value device = hubDevice(kCodeSetVera, {{"manifest", gzippedFixture("vera.xml")}});
    const Value devices = ManifestParser::manifestFromDevice(device, 0);
    // A device without a device file still gets listed, just without that key. The single section
    // is named "Default", a name the display list does not put in front of items.
    EXPECT_EQ(devices, Value(Array::make({Value(Dictionary::make({{"name", "Default"},
        {"Output", Array::make({Value(Dictionary::make({{"address", "5"}, {"name", "Living Dimmer"}, {"device_file", "D_DimmableLight1.xml"}})),
                                Value(Dictionary::make({{"address", "7"}, {"name", "Garage Door"}}))})}}))})));
    EXPECT_EQ(itemNames(ManifestParser::manifestFromDevice(device, 513).objectAtIndex(0)), (std::vector<std::string>{"Good Night", "Morning"}));
    // Broken markup gives nil here, unlike Lutron, where the part read before the break is kept.
    // The result on bad input differs from hub to hub, so callers cannot rely on one form.
    EXPECT_TRUE(ManifestParser::manifestFromDevice(hubDevice(kCodeSetVera, {{"manifest", gzippedText("<root><device ")}}), 0).isNil());
}

TEST_F(ManifestParserTest, IndigoReadsItsDeviceLinksOrAStoredSectionList) {
    const Value items = ManifestParser::manifestFromDevice(hubDevice(kCodeSetIndigo, {{"manifest", gzippedFixture("indigo.txt")}}), 0);
    // The name is readable text, while "device_file" keeps its percent-encoding: %20 is a space
    // and %26 an ampersand, so "Rock%20%26%20Roll" goes with "Rock & Roll".
    EXPECT_EQ(items, Value(Array::make({Value(Dictionary::make({{"name", "Default"},
        {"Output", Array::make({Value(Dictionary::make({{"name", "Kitchen Lights"}, {"device_file", "Kitchen%20Lights"}})),
                                Value(Dictionary::make({{"name", "Rock & Roll"}, {"device_file", "Rock%20%26%20Roll"}})),
                                Value(Dictionary::make({{"name", "Den"}, {"device_file", "Den"}}))})}}))})));
    // Items without an address are found by their name.
    EXPECT_EQ(ManifestParser::outputNameForAddress("Den", items), Value("Den"));

    // The "state" key is not one the link parser produces. Its presence in the result shows that a
    // stored list comes back unchanged and is not rebuilt.
    const Value stored = Array::make({Value(Dictionary::make({{"name", "Default"}, {"Output", Array::make({Value(Dictionary::make({{"name", "Lamp"}, {"state", 1}}))})}}))});
    const Bytes plist = *PropertyListSerialization::dataWithPropertyList(stored, PropertyListFormat::Binary);
    EXPECT_EQ(ManifestParser::manifestFromDevice(hubDevice(kCodeSetIndigo, {{"manifest", gzipped(plist)}}), 0), stored);
    // Data that cannot be inflated gives one "Default" section with an empty list, so the section
    // is there even when nothing could be read.
    EXPECT_EQ(ManifestParser::manifestFromDevice(hubDevice(kCodeSetIndigo, {{"manifest", Value(Bytes{7, 7})}}), 0),
              Value(Array::make({Value(Dictionary::make({{"name", "Default"}, {"Output", Array::make()}}))})));
    // The same fixture parses with format 0, so this nil is due to the format and not the data.
    EXPECT_TRUE(ManifestParser::manifestFromDevice(hubDevice(kCodeSetIndigo, {{"manifest", gzippedFixture("indigo.txt")}}), 524).isNil());
}

TEST_F(ManifestParserTest, HueListsLightsGroupsOrScenesAddressedByTheirIds) {
    // Lights and groups come from "manifest", scenes from a second stored answer under "mscene".
    const Value device = hubDevice(kCodeSetHue, {{"manifest", gzippedFixture("hue.json")}, {"mscene", gzippedFixture("hue-scenes.json")}});
    const Value lights = ManifestParser::manifestFromDevice(device, 0).objectAtIndex(0).objectForKey(K::output);
    ASSERT_EQ(lights.count(), 2u);
    // The id is added as "address" in text form next to the light's own keys, which gives the
    // lookups the same key as for other hubs.
    EXPECT_EQ(lights.objectAtIndex(0), Value(Dictionary::make({{"name", "Desk"}, {"type", "Extended color light"}, {"address", "1"}})));
    const Value groups = ManifestParser::manifestFromDevice(device, 519).objectAtIndex(0).objectForKey(K::output);
    // Group members stay a plain list of light ids; they are not resolved to names.
    EXPECT_EQ(groups, Value(Array::make({Value(Dictionary::make({{"name", "Living room"}, {"lights", Array::make({"1", "2"})}, {"address", "7"}}))})));
    const Value scenes = ManifestParser::manifestFromDevice(device, 522).objectAtIndex(0).objectForKey(K::output);
    ASSERT_EQ(scenes.count(), 2u);
    EXPECT_EQ(scenes.objectAtIndex(1), Value(Dictionary::make({{"name", "Concentrate"}, {"lights", Array::make({"1", "2"})}, {"recycle", true}, {"address", "def456"}})));
    // Text that inflates but is not JSON still gives the "Default" section with no items, not nil.
    EXPECT_EQ(ManifestParser::manifestFromDevice(hubDevice(kCodeSetHue, {{"manifest", gzippedText("{not json")}}), 0),
              Value(Array::make({Value(Dictionary::make({{"name", "Default"}, {"Output", Array::make()}}))})));
    // Without the "mscene" entry the scenes format has nothing to read and gives nil, although the
    // lights are there.
    EXPECT_TRUE(ManifestParser::manifestFromDevice(hubDevice(kCodeSetHue, {{"manifest", gzippedFixture("hue.json")}}), 522).isNil());
}

TEST_F(ManifestParserTest, InsteonPlacesNamedDevicesInTheirRoomsAndListsScenes) {
    // Three stored answers work together: the devices with their names, the rooms that refer to
    // those devices, and the scenes. The rooms decide the sections, the devices supply the items.
    const Value device = hubDevice(kCodeSetInsteonWeb, {{"manifest", gzippedFixture("insteon-devices.json")},
                                                                      {"mrooms", gzippedFixture("insteon-rooms.json")},
                                                                      {"mscene", gzippedFixture("insteon-scenes.json")}});
    const Value rooms = ManifestParser::manifestFromDevice(device, 0);
    EXPECT_EQ(sectionNames(rooms), (std::vector<std::string>{"Den", "(none)"}));
    // Device 99 has no name in the manifest.
    EXPECT_EQ(rooms.objectAtIndex(0).objectForKey(K::output),
              Value(Array::make({Value(Dictionary::make({{"DeviceID", 12}, {"DeviceName", "Den Lamp"}, {"DevCat", 1}, {"name", "Den Lamp"}, {"address", "12"}}))})));
    EXPECT_EQ(itemNames(rooms.objectAtIndex(1)), (std::vector<std::string>{"Attic Fan"}));

    const Value scenes = ManifestParser::manifestFromDevice(device, 521);
    EXPECT_EQ(sectionNames(scenes), (std::vector<std::string>{"Default"}));
    // Both scenes are looked up by a text address, whether it looks like a number or not.
    const Value sceneItems = scenes.objectAtIndex(0).objectForKey(K::output);
    EXPECT_EQ(sceneItems.objectAtIndex(0).objectForKey(K::address), Value("4021"));
    EXPECT_EQ(sceneItems.objectAtIndex(1).objectForKey(K::address), Value("x7"));
    EXPECT_EQ(sceneItems.objectAtIndex(1).objectForKey(K::name), Value("Movie"));

    // Without rooms the devices land in one "Default" section with no items of its own.
    const Value withoutRooms = ManifestParser::manifestFromDevice(hubDevice(kCodeSetInsteonWeb, {{"manifest", gzippedFixture("insteon-devices.json")}}), 0);
    // The section is present with an empty list, so the devices are not shown as items until the
    // rooms are known.
    EXPECT_EQ(withoutRooms, Value(Array::make({Value(Dictionary::make({{"name", "Default"}, {"Output", Array::make()}}))})));
    // Devices alone do not answer a request for scenes: without "mscene" the result is nil.
    EXPECT_TRUE(ManifestParser::manifestFromDevice(hubDevice(kCodeSetInsteonWeb, {{"manifest", gzippedFixture("insteon-devices.json")}}), 521).isNil());
    // Scene data that is present but unreadable gives a "Default" section without an "Output" key.
    // That differs both from the nil for absent data and from the empty list given when rooms are
    // missing.
    EXPECT_EQ(ManifestParser::manifestFromDevice(hubDevice(kCodeSetInsteonWeb, {{"mscene", gzippedText("[1,")}}), 521),
              Value(Array::make({Value(Dictionary::make({{"name", "Default"}}))})));
}

TEST_F(ManifestParserTest, NestListsOneSectionPerStructureWithTheFamilyTheFormatAsks) {
    // This manifest is stored as a parsed JSON value and not as compressed bytes; the last check
    // of this test shows that the compressed form is not accepted.
    const Value manifest = JSONSerialization::JSONObjectWithData(manifestFixture("nest.json"));
    const Value device = hubDevice(kCodeSetNest, {{"manifest", manifest}});
    struct Case {
        std::int64_t format;
        // The expected item names for each of the two structures. An empty list means that the
        // structure has no device of the requested family.
        std::vector<std::string> home, cabin;
    };
    // Formats 0 and 2100 both give the thermostats, 2104 the cameras and 2105 the protects. The
    // section list is the same for each, so a structure stays visible when none of its devices
    // match.
    const Case cases[] = {{0, {"Hallway"}, {"Upstairs"}}, {2100, {"Hallway"}, {"Upstairs"}}, {2104, {"Front Door"}, {}}, {2105, {}, {"Kitchen Protect"}}};
    for (const Case& c : cases) {
        const Value sections = ManifestParser::manifestFromDevice(device, c.format);
        EXPECT_EQ(sectionNames(sections), (std::vector<std::string>{"Home", "Cabin"})) << c.format;
        EXPECT_EQ(itemNames(sections.objectAtIndex(0)), c.home) << c.format;
        EXPECT_EQ(itemNames(sections.objectAtIndex(1)), c.cabin) << c.format;
    }
    const Value sections = ManifestParser::manifestFromDevice(device, 0);
    // Here the sections have addresses of their own, which is what lets the locations list below
    // offer them as items.
    EXPECT_EQ(sections.objectAtIndex(0).objectForKey(K::address), Value("s1"));
    EXPECT_EQ(sections.objectAtIndex(0).objectForKey("away"), Value("home"));
    EXPECT_EQ(sections.objectAtIndex(0).objectForKey(K::output).objectAtIndex(0).objectForKey(K::address), Value("t1"));
    // The locations list is the structures themselves.
    EXPECT_EQ(ManifestParser::parseManifestForDisplay(sections, 2103),
              Value(Array::make({Value(Dictionary::make({{"name", "Home"}, {"address", "s1"}})), Value(Dictionary::make({{"name", "Cabin"}, {"address", "s2"}}))})));
    // The same content that works as a value gives nil when it is handed over as compressed data.
    EXPECT_TRUE(ManifestParser::manifestFromDevice(hubDevice(kCodeSetNest, {{"manifest", gzippedFixture("nest.json")}}), 0).isNil());
}

TEST_F(ManifestParserTest, StoredListsAndPropertyListsComeBackAsSections) {
    const Value stored = PropertyListSerialization::propertyListWithData(manifestFixture("smartthings.plist"));
    // Fatal on purpose: if the fixture failed to load, the comparison below could pass by matching
    // one nil with another.
    ASSERT_TRUE(stored.isArray());
    EXPECT_EQ(ManifestParser::manifestFromDevice(hubDevice(kCodeSetSmartThings, {{"manifest", gzippedFixture("smartthings.plist")}}), 0), stored);
    // Bytes that inflate properly but hold no property list give nil, not an empty section.
    EXPECT_TRUE(ManifestParser::manifestFromDevice(hubDevice(kCodeSetSmartThings, {{"manifest", gzippedText("nonsense")}}), 0).isNil());

    // These hubs store a bare list of items. The parser puts it into one "Default" section, so
    // that callers see the same shape as with hubs that have rooms.
    const Value list = Array::make({Value(Dictionary::make({{"name", "Cam"}, {"address", "c9"}}))});
    const Value wrapped = Array::make({Value(Dictionary::make({{"name", "Default"}, {"Output", list}}))});
    struct Case {
        const char* codeSet;
        const char* key;
    };
    // The key differs between these hubs: Arlo and Ring keep their list under "mcams", the others
    // under "manifest".
    const Case cases[] = {{kCodeSetHoneywell, "manifest"}, {kCodeSetSomfy, "manifest"},
                          {kCodeSetArlo, "mcams"},         {kCodeSetRing, "mcams"},
                          {kCodeSetEcobee, "manifest"}};
    for (const Case& c : cases) {
        EXPECT_EQ(ManifestParser::manifestFromDevice(hubDevice(c.codeSet, {{c.key, list}}), 0), wrapped) << c.codeSet;
        // Without the expected key the result is nil and not a "Default" section without items.
        EXPECT_TRUE(ManifestParser::manifestFromDevice(hubDevice(c.codeSet), 0).isNil()) << c.codeSet;
    }
    // A usable list is not enough; an unknown code set has no parser to read it.
    EXPECT_TRUE(ManifestParser::manifestFromDevice(hubDevice("OTHER", {{"manifest", list}}), 0).isNil());
    EXPECT_TRUE(ManifestParser::manifestFromDevice(Value(), 0).isNil());
}

TEST_F(ManifestParserTest, AStoredManifestIsParsedOnceAndKeptWhileItsDataIsTheSame) {
    const Value data = gzippedFixture("lutron.xml");
    // Both records below hold this one data value. Sharing it is what counts as "the same data",
    // not the equality of bytes or of the records.
    const Value first = ManifestParser::manifestFromDevice(hubDevice(kCodeSetLutron, {{"manifest", data}}), 0);
    // Another record (a later configuration snapshot) sharing the same stored data.
    const Value again = ManifestParser::manifestFromDevice(hubDevice(kCodeSetLutron, {{"manifest", data}, {"name", "renamed"}}), 0);
    // Identity is checked, not equality: a second parse would give an equal result but a different
    // object.
    EXPECT_TRUE(again.isIdenticalTo(first));
    // One result is handed to many callers, so it must be immutable through to its sections.
    // Otherwise a change made by one caller would show up for the others.
    EXPECT_FALSE(first.isMutable());
    EXPECT_FALSE(first.objectAtIndex(0).isMutable());
    // Equal bytes stored anew, or another format, are parsed again.
    const Value replaced = ManifestParser::manifestFromDevice(hubDevice(kCodeSetLutron, {{"manifest", gzippedFixture("lutron.xml")}}), 0);
    // Loading the fixture again makes a new value with equal bytes. It gives an equal but separate
    // result, so the lookup goes by the stored object and does not compare contents.
    EXPECT_FALSE(replaced.isIdenticalTo(first));
    EXPECT_EQ(replaced, first);
    // A manifest still being edited (a mutable list) is read afresh each time.
    MutableArray list = MutableArray::make({Value(Dictionary::make({{"name", "A"}}))});
    const Value editing = hubDevice(kCodeSetHoneywell, {{"manifest", list}});
    EXPECT_EQ(ManifestParser::manifestFromDevice(editing, 0).objectAtIndex(0).objectForKey(K::output).count(), 1u);
    // The list is changed through the test's own handle while the device record stays the same. A
    // kept result would still show one item at the next call.
    list.addObject(Dictionary::make({{"name", "B"}}));
    EXPECT_EQ(ManifestParser::manifestFromDevice(editing, 0).objectAtIndex(0).objectForKey(K::output).count(), 2u);
}

TEST_F(ManifestParserTest, LookupsFromSeveralThreadsShareOneParsedManifest) {
    const Value lutron = hubDevice(kCodeSetLutron, {{"manifest", gzippedFixture("lutron.xml")}});
    const Value vera = hubDevice(kCodeSetVera, {{"manifest", gzippedFixture("vera.xml")}});
    std::vector<std::thread> readers;
    // One slot per thread, sized before the threads start. Each thread writes its own slot and the
    // vector never grows meanwhile, so the slots need no lock.
    std::vector<Value> seen(8);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference, which holds because the threads are joined before those variables
        // go out of scope.
        readers.emplace_back([&, i] {
            for (int round = 0; round < 50; ++round) {
                // Odd threads read Vera and even ones Lutron, and the format alternates by round.
                // The last round is 49, which is odd, so each slot ends with the result for format
                // 513; the comparison after the join depends on that.
                seen[i] = ManifestParser::manifestFromDevice(i % 2 ? vera : lutron, round % 2 ? 513 : 0);
                // The result is ignored; the call is there to have several threads read the shared
                // manifest at once.
                ManifestParser::outputNameForAddress("10", seen[i]);
            }
        });
    }
    // The slots may be read only after the join, which also makes the threads' last writes visible
    // here.
    for (std::thread& reader : readers) reader.join();
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i].isIdenticalTo(ManifestParser::manifestFromDevice(i % 2 ? vera : lutron, 513)));
}

TEST_F(ManifestParserTest, AManifestThatInflatesBeyondTheCapIsRefused) {
    // The spaces alone reach the cap, and the tags around them push the text over it. Such a run
    // compresses to very little, so the limit has to be applied to the inflated size.
    const std::string huge = "<Project><Area Name=\"A\">" + std::string(ManifestParser::maximumInflatedLength, ' ') + "</Area></Project>";
    const Value sections = ManifestParser::manifestFromDevice(hubDevice(kCodeSetLutron, {{"manifest", gzippedText(huge)}}), 0);
    // The markup is well formed and names an area "A", so an empty list shows that the whole text
    // was refused and not cut off at the cap and parsed as far as it went.
    EXPECT_EQ(sections, Value(Array::make()));
}

TEST(ManifestParserWithoutHubParsers, OnlyEcobeeIsReadUntilTheIntegrationsInstallTheirs) {
    // Cleared explicitly, so the test does not depend on which tests ran before it in the same
    // process.
    ManifestParser::installFactory(nullptr);
    EXPECT_TRUE(ManifestParser::manifestFromDevice(hubDevice(kCodeSetLutron, {{"manifest", gzippedFixture("lutron.xml")}}), 0).isNil());
    // An empty stored list still makes one section, so a count of 1 shows that the Ecobee parser
    // ran although no factory is installed.
    EXPECT_EQ(ManifestParser::manifestFromDevice(hubDevice(kCodeSetEcobee, {{"manifest", Array::make()}}), 0).count(), 1u);
}

TEST(ManifestDisplay, ItemsAreNamedBySectionUnlessWholeItemsAreAsked) {
    // The sample covers the exceptions to plain naming: items lacking an address or a name, a
    // "Default" section, an address that occurs twice and a section without a name.
    const Value manifest = Array::make({
        Value(Dictionary::make({{"name", "Kitchen"}, {"Output", Array::make({Value(Dictionary::make({{"name", "Lamp"}, {"address", "1"}})),
                                                                             Value(Dictionary::make({{"name", "Only name"}})),
                                                                             Value(Dictionary::make({{"address", "2"}}))})}})),
        Value(Dictionary::make({{"name", "Default"}, {"Output", Array::make({Value(Dictionary::make({{"name", "Fan"}, {"address", "3"}})),
                                                                             Value(Dictionary::make({{"name", "Lamp again"}, {"address", "1"}}))})}})),
        Value(Dictionary::make({{"Output", Array::make({Value(Dictionary::make({{"name", "Unnamed area item"}, {"address", "4"}}))})}})),
    });
    const auto entry = [](std::initializer_list<std::pair<std::string_view, Value>> keys) { return Value(Dictionary::make(keys)); };
    // With format 0 an item with both name and address gets its section in front, "Kitchen: Lamp",
    // except in "Default". Items of the unnamed section are left out. "Lamp again" is dropped
    // because address "1" was already listed; the first occurrence wins.
    EXPECT_EQ(ManifestParser::parseManifestForDisplay(manifest, 0),
              Value(Array::make({entry({{"name", "Kitchen: Lamp"}, {"address", "1"}}), entry({{"name", "Only name"}}), entry({{"address", "2"}}),
                                 entry({{"name", "Fan"}, {"address", "3"}})})));
    // With format 513 the items appear as they are, without a section name, and those of the
    // unnamed section are included. The repeated address is still dropped, while items without an
    // address stay.
    EXPECT_EQ(ManifestParser::parseManifestForDisplay(manifest, 513),
              Value(Array::make({entry({{"name", "Lamp"}, {"address", "1"}}), entry({{"name", "Only name"}}), entry({{"address", "2"}}),
                                 entry({{"name", "Fan"}, {"address", "3"}}), entry({{"name", "Unnamed area item"}, {"address", "4"}})})));
    EXPECT_EQ(ManifestParser::parseManifestForDisplay(Value(), 0), Value(Array::make()));

    EXPECT_EQ(ManifestParser::outputNameForAddress("3", manifest), Value("Fan"));
    // Address "1" occurs in two sections, and the lookup returns the first in order, the same one
    // the display list keeps.
    EXPECT_EQ(ManifestParser::outputForAddress("1", manifest), entry({{"name", "Lamp"}, {"address", "1"}}));
    EXPECT_TRUE(ManifestParser::outputForAddress("9", manifest).isNil());
    const Value areas = Array::make({entry({{"name", "Den"}, {"address", "a1"}})});
    // Areas are matched by the address of the section itself, not by the addresses of items inside
    // it.
    EXPECT_EQ(ManifestParser::areaNameForAddress("a1", areas), Value("Den"));
    EXPECT_TRUE(ManifestParser::areaNameForAddress("a2", areas).isNil());
}

TEST(ManifestDisplay, TitlesFollowTheFormat) {
    // The last two rows share the general title: 0 names no particular kind of item, and 2105 has
    // no title of its own.
    const std::pair<std::int64_t, const char*> cases[] = {{513, "Scenes"}, {522, "Scenes"}, {2100, "Thermostats"}, {2102, "Thermostats"},
                                                          {2103, "Locations"}, {2104, "Cameras"}, {2105, "Available Devices"}, {0, "Available Devices"}};
    for (const auto& [format, title] : cases) EXPECT_EQ(ManifestParser::manifestItemsTitle(format), title) << format;
}

TEST(ManifestDisplay, OverridesComeFromTheDeviceRecord) {
    // Overrides are kept in the record under "moverride", keyed by the item's address, so one
    // entry can hide, move and rename an item at once.
    const Value device = Dictionary::make({{"moverride", Dictionary::make({{"10", Dictionary::make({{"hide", true}, {"roomuuid", "R1"}, {"name", "Mine"}})}})}});
    EXPECT_TRUE(ManifestParser::overrideHideForAddress("10", Value(), device));
    // An address without an entry counts as not hidden, and its name comes back as nil, so the
    // caller can fall back to the hub's own name.
    EXPECT_FALSE(ManifestParser::overrideHideForAddress("11", Value(), device));
    EXPECT_EQ(ManifestParser::overrideRoomForAddress("10", Value(), device), Value("R1"));
    EXPECT_EQ(ManifestParser::overrideNameForAddress("10", Value(), device), Value("Mine"));
    EXPECT_TRUE(ManifestParser::overrideNameForAddress("11", Value(), device).isNil());
}

TEST(ManifestDisplay, ItemTypesAreGuessedFromTheHubAndTheItem) {
    // Builds a command list in the form an item carries it, one dictionary with a "name" per
    // command.
    const auto commands = [](std::initializer_list<const char*> names) {
        MutableArray list = MutableArray::make();
        for (const char* name : names) list.addObject(Dictionary::make({{"name", name}}));
        return Value(list);
    };
    const Value lutron = Dictionary::make({{"codesetuuid", kCodeSetLutron}});
    struct Case {
        Value item;
        Value device;
        std::int64_t type;
        // Three outcomes have to be told apart: set to true, set to false and not written at all.
        std::optional<bool> dimmer;  // nothing: left as it was
    };
    // Commands can decide the type: "setLevel" makes a dimmable 32 and "lock" gives 36, while
    // "getVolume" or an empty list leaves 1. An explicit "NON_DIM" gives an undimmed 32, with or
    // without commands. The "type" text can move an item that has "on" to 33 or 23. The hub
    // matters as well: the same motion sensor is 35 for Lutron but 32 for Insteon, and for Nest,
    // Ring and Somfy an empty item is enough.
    const Case cases[] = {
        {Dictionary::make({{"commands", commands({"on", "setLevel"})}}), lutron, 32, true},
        {Dictionary::make({{"commands", commands({"on", "getVolume"})}}), lutron, 1, std::nullopt},
        {Dictionary::make({{"commands", commands({"on"})}, {"OutputType", "NON_DIM"}}), lutron, 32, false},
        {Dictionary::make({{"commands", commands({"lock"})}}), lutron, 36, false},
        {Dictionary::make({{"commands", commands({})}}), lutron, 1, std::nullopt},
        {Dictionary::make({{"commands", commands({"on"})}, {"type", "Smart Outlet"}}), lutron, 33, std::nullopt},
        {Dictionary::make({{"commands", commands({"on"})}, {"type", "Samsung OCF TV"}}), lutron, 23, std::nullopt},
        {Dictionary::make({{"OutputType", "NON_DIM"}}), lutron, 32, false},
        {Dictionary::make({{"OutputType", "SYSTEM_SHADE"}}), lutron, 37, true},
        {Dictionary::make({{"DeviceType", "MOTION_SENSOR"}}), lutron, 35, std::nullopt},
        {Dictionary::make({{"DeviceType", "SEETOUCH_KEYPAD"}}), lutron, 1, true},
        {Dictionary::make({{"device_file", "D_BinaryLight1.xml"}}), lutron, 32, false},
        {Dictionary::make({{"device_file", "D_DimmableLight1.xml"}}), lutron, 32, true},
        {Dictionary::make({{"DeviceType", "MOTION_SENSOR"}}), Dictionary::make({{"codesetuuid", kCodeSetInsteonWeb}}), 32, true},
        {Dictionary::make(), Dictionary::make({{"codesetuuid", kCodeSetNest}}), 34, std::nullopt},
        {Dictionary::make(), Dictionary::make({{"codesetuuid", kCodeSetRing}}), 30, std::nullopt},
        {Dictionary::make(), Dictionary::make({{"codesetuuid", kCodeSetSomfy}}), 37, std::nullopt},
    };
    for (const Case& c : cases) {
        // One run starts from false and the other from true. A function that writes true changes
        // the first, one that writes false changes the second, so only a flag left alone keeps
        // both starting values.
        bool dimmer = false;
        bool untouched = true;
        EXPECT_EQ(ManifestParser::guessOutputType(c.item, c.device, &dimmer), c.type) << c.item;
        // Probe whether the flag was written: run again from the other starting value.
        bool probe = true;
        ManifestParser::guessOutputType(c.item, c.device, &probe);
        untouched = dimmer == false && probe == true;
        // Where a value is expected, both runs must end with it, whatever they started from.
        if (c.dimmer) {
            EXPECT_EQ(dimmer, *c.dimmer) << c.item;
            EXPECT_EQ(probe, *c.dimmer) << c.item;
        } else {
            EXPECT_TRUE(untouched) << c.item;
        }
    }
}
