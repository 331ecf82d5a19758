// Device descriptions read into service records and accepted or refused by brand.
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/KnownCodeSets.h"
#include "discovery/DescriptionAcceptance.h"
#include "discovery/DescriptionReader.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace {

using Elements = std::vector<std::pair<std::string, std::string>>;

// A root device with the given elements in order, and `more` (services, device lists) after them.
std::string description(const Elements& elements, const std::string& more = "") {
    // Texts are pasted in unescaped, so a caller must write XML entities itself, as the Onkyo row
    // does with "&amp;". The order of the elements is kept because it can matter to the reader.
    std::string xml = "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>";
    for (const auto& [name, text] : elements) xml += "<" + name + ">" + text + "</" + name + ">";
    return xml + more + "</device></root>";
}

// The outcome of both stages. The record is kept even after a refusal, since some rows check what
// a refused device left in it: the Samsung Blu-ray player is refused with dtype 2 already set.
struct Reading {
    bool read = false;
    bool accepted = false;
    MutableDictionary service = MutableDictionary::make();
    std::vector<FollowUpRequest> followUps;
};

// Follow-up URLs are expected on this host. The Dish request also keeps port 49152, while Samsung
// and DirecTV requests go to ports of their own.
constexpr const char* kLocation = "http://10.0.0.7:49152/device.xml";

// Takes a description through reading and then the brand rules, both working on the same record:
// the reader fills it, and the rules add to it and decide.
Reading readAndAccept(const std::string& xml) {
    Reading reading;
    // Set before reading, with the same host as kLocation, so the record and the location agree.
    reading.service.setObject("10.0.0.7", "address");
    DescriptionReader reader(reading.service, DescriptionRequestType::Description);
    reading.read = reader.read(bytesFromString(xml));
    // The rules run on a description that was read in full. An abandoned one therefore has
    // accepted false as well, and tests that care about the difference check read first.
    if (reading.read) reading.accepted = DescriptionAcceptance::applyBrandRules(reading.service, kLocation, &reading.followUps);
    return reading;
}

// Turns a record's value into text so that one table can hold strings and numbers: the integer 7
// gives "7", a missing key gives "-", and a value of another kind gives "?". The text "7" and the
// number 7 look the same here.
std::string entry(const MutableDictionary& service, const char* key) {
    const Value value = service.objectForKey(key);
    if (auto text = value.asString()) return *text;
    if (auto number = value.asInteger()) return std::to_string(*number);
    return value ? "?" : "-";
}

// Its last group, 0005cd1a2b3c, yields the persistent key 0005CD1A2B3C. Rows that leave the UDN
// out test what happens without a key.
constexpr const char* kUDN = "uuid:5f9ec1b3-ed3a-4d6e-9c8a-0005cd1a2b3c";

// One row of the brand table: a description's elements and what must come of them. The last two
// fields have defaults, so a row without requests or a log line can stop early.
struct BrandCase {
    // Becomes part of the test's name, so it must be unique in the table and made of letters and
    // digits.
    const char* name;
    Elements elements;
    bool accepted;
    // Expected entries ("-" for absent).
    std::vector<std::pair<const char*, std::string>> entries;
    // Compared by position, so the order of the requests counts. An empty list means that no
    // request may be made.
    std::vector<std::pair<std::string, DescriptionRequestType>> followUps = {};
    // Null means the row makes no claim about the log.
    const char* logLine = nullptr;
};

// GoogleTest finds this by the argument's type, so it has to stay in the namespace of BrandCase.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const BrandCase& brandCase, std::ostream* out) { *out << brandCase.name; }

// The table is static because callers get a reference to it. Some rows come in pairs around a
// boundary. "TX-RZ3400 AV Receiver" has its first blank at index 9 and is cut there to TX-RZ3400,
// while "TX-8 AV Receiver Sys" has its first blank at index 4 and stays whole. For Samsung the
// year in sec:ProductCap decides the port: Y2015 gives 8000, Y2017 gives 8001 and Y2019 gives
// 8002, though the follow-up for 2019 still goes to 8001.
const std::vector<BrandCase>& brandCases() {
    static const std::vector<BrandCase> cases = {
        {"PioneerBasicDeviceIsAReceiver",
         {{"deviceType", "urn:schemas-upnp-org:device:Basic:1"}, {"manufacturer", "PIONEER CORPORATION"},
          {"friendlyName", "VSX-LX503"}, {"UDN", kUDN}},
         true, {{"brand", "Pioneer"}, {"model", "VSX-LX503"}, {"dtype", "16"}, {"type", "7"}, {"port", "8102"}}},
        {"PioneerBluRayPlayerByModel",
         {{"deviceType", "urn:schemas-upnp-org:device:MediaRenderer:1"}, {"manufacturer", "PIONEER CORPORATION"},
          {"friendlyName", "BDP-LX58"}, {"UDN", kUDN}},
         true, {{"dtype", "2"}, {"type", "7"}, {"port", "8102"}}},
        {"PioneerOtherDeviceIsRefused",
         {{"deviceType", "urn:schemas-upnp-org:device:MediaRenderer:1"}, {"manufacturer", "PIONEER CORPORATION"},
          {"friendlyName", "XW-SMA1"}, {"UDN", kUDN}},
         false, {{"dtype", "-"}, {"type", "-"}}, {}, "parseUPnPXML: unknown Pioneer device, discarding"},
        {"YamahaExtendedControlReceiver",
         {{"manufacturer", "Yamaha Corporation"}, {"modelDescription", "AV Receiver"}, {"modelName", "RX-V685"},
          {"yamaha:X_specType", "urn:schemas-yamaha-com:service:X_YamahaExtendedControl:1"}, {"UDN", kUDN}},
         true, {{"brand", "Yamaha"}, {"model", "RX-V685"}, {"dtype", "16"}, {"type", "6"}, {"port", "80"},
                {"csuuid", kCodeSetYamahaExtendedControl}}},
        {"DenonHEOSDeviceGetsHEOSModel",
         {{"deviceType", "urn:schemas-denon-com:device:AiosDevice:1"}, {"manufacturer", "Denon"},
          {"modelName", "*Denon AVR-X2700H"}, {"UDN", kUDN}},
         true, {{"brand", "Denon"}, {"model", "HEOS AVR-X2700H"}, {"dtype", "13"}, {"type", "8"}, {"port", "1255"},
                {"csuuid", kCodeSetHEOS}}},
        {"DenonWithoutReceiverTypeIsRefusedSilently",
         {{"manufacturer", "DENON"}, {"modelName", "DHT-S516H"}, {"UDN", kUDN}}, false, {{"type", "-"}}},
        {"MarantzSeriesMakesAReceiver",
         {{"manufacturer", "Marantz"}, {"modelName", "Marantz SR7015"}, {"UDN", kUDN}},
         true, {{"brand", "Marantz"}, {"model", "SR7015"}, {"dtype", "16"}, {"type", "7"}, {"port", "23"}}},
        {"OnkyoModelCutBeforeBlankAtNine",
         {{"manufacturer", "ONKYO"}, {"friendlyName", "Den"}, {"modelName", "TX-RZ3400 AV Receiver"}, {"UDN", kUDN}},
         true, {{"model", "TX-RZ3400"}, {"fname", "-"}, {"dtype", "16"}, {"type", "15"}, {"port", "60128"}}},
        {"OnkyoModelWithEarlyBlankStaysWhole",
         {{"manufacturer", "Onkyo &amp; Pioneer"}, {"modelName", "TX-8 AV Receiver Sys"}, {"UDN", kUDN}},
         true, {{"model", "TX-8 AV Receiver Sys"}, {"dtype", "16"}, {"type", "15"}}},
        {"Samsung2017TelevisionAskedForItsAPI",
         {{"manufacturer", "Samsung Electronics"}, {"modelDescription", "Samsung TV DMR"}, {"modelName", "UE55MU7000"},
          {"sec:ProductCap", "Tizen,Y2017,WebURIPlayable"}, {"df:X_deviceCategory", "Display.TV.LCD"}, {"UDN", kUDN}},
         true, {{"dtype", "23"}, {"type", "16"}, {"port", "8001"}, {"csuuid", kCodeSetSamsungTV2016}},
         {{"http://10.0.0.7:8001/api/v2/", DescriptionRequestType::SamsungAPIInfo}}},
        {"Samsung2017WithoutDisplayCategoryIsRefused",
         {{"manufacturer", "Samsung Electronics"}, {"modelDescription", "Samsung TV DMR"}, {"modelName", "UE55MU7000"},
          {"sec:ProductCap", "Tizen,Y2017"}, {"UDN", kUDN}},
         false, {{"type", "-"}}, {}, "parseUPnPXML: dropping Samsung non-DMR location 2"},
        {"Samsung2019TelevisionGetsTokenPort",
         {{"manufacturer", "Samsung Electronics"}, {"modelDescription", "Samsung TV DMR"}, {"modelName", "QE65Q90R"},
          {"sec:ProductCap", "Y2019"}, {"df:X_deviceCategory", "Display.TV.LCD"}, {"UDN", kUDN}},
         true, {{"type", "16"}, {"port", "8002"}, {"csuuid", kCodeSetSamsungTV2018}},
         {{"http://10.0.0.7:8001/api/v2/", DescriptionRequestType::SamsungAPIInfo}}},
        {"Samsung2015TelevisionUsesSocketIO",
         {{"manufacturer", "SAMSUNG"}, {"modelDescription", "Samsung TV"}, {"modelName", "UE48JU6400"},
          {"sec:ProductCap", "Y2015"}, {"df:X_deviceCategory", "Display.TV.LCD"}, {"UDN", kUDN}},
         true, {{"type", "17"}, {"port", "8000"}, {"csuuid", kCodeSetSamsungTV2014}}},
        {"SamsungBluRayIsRefused",
         {{"manufacturer", "Samsung Electronics"}, {"modelDescription", "Samsung BD-J5500"}, {"modelName", "BD-J5500"},
          {"UDN", kUDN}},
         false, {{"dtype", "2"}}, {}, "parseUPnPXML: unknown Samsung device, discarding"},
        {"SonosRoomBecomesNameAndSerialTheKey",
         {{"manufacturer", "Sonos, Inc."}, {"modelDescription", "Sonos Play:5"}, {"UDN", "uuid:RINCON_000E58AABBCC01400"},
          {"roomName", "Kitchen"}, {"serialNum", "00-0E-58-AA-BB-CC:1"}},
         true, {{"model", "Play:5"}, {"name", "Kitchen"}, {"persistent", "00-0E-58-AA-BB-CC:1"}, {"type", "6"}, {"port", "1400"}}},
        {"DirecTVGenieServerAskedForItsClients",
         {{"manufacturer", "DIRECTV"}, {"modelName", "HR44"}, {"UDN", kUDN}},
         true, {{"model", "HR44"}, {"dtype", "18"}, {"type", "6"}, {"port", "8080"}},
         {{"http://10.0.0.7:8080/info/getLocations", DescriptionRequestType::DirecTVLocations}}},
        {"DishJoeyAskedForItsHopper",
         {{"manufacturer", "Echostar Technologies"}, {"friendlyName", "Bedroom"}, {"modelDescription", "Joey 4K"},
          {"UDN", kUDN}},
         true, {{"brand", "Dish"}, {"model", "Joey 4K"}, {"name", "Bedroom"}, {"dtype", "18"}, {"port", "443"}},
         {{"http://10.0.0.7:49152/upnp/control/EchostarService", DescriptionRequestType::DishLinkedReceiver}}},
        {"DishWithoutDeviceTypeIsRefused",
         {{"manufacturer", "Echostar Technologies"}, {"modelDescription", "Receiver"}, {"UDN", kUDN}},
         false, {}, {}, "parseUPnPXML: unknown device, discarding"},
        {"GoogleDeviceIsRefused",
         {{"manufacturer", "Google Inc."}, {"modelName", "Eureka Dongle"}, {"UDN", kUDN}},
         false, {{"brand", "Google"}}, {}, "parseUPnPXML: unknown device, discarding"},
        {"VeraControllerWithoutKeyIsAccepted",
         {{"friendlyName", "MiOS 45001302"}, {"manufacturer", "MiOS, Ltd."}, {"modelName", "MiOS Edge"}},
         true, {{"brand", "Vera"}, {"model", "Edge"}, {"dtype", "12"}, {"port", "3480"}, {"csuuid", kCodeSetVera}}},
        {"WesternDigitalMediaPlayer",
         {{"manufacturer", "Western Digital Corporation"}, {"modelName", "WD TV Live"}, {"UDN", kUDN}},
         true, {{"dtype", "13"}, {"type", "6"}, {"port", "3388"}}},
        {"LGWebOSTelevisionModelFromItsName",
         {{"manufacturer", "LG Electronics."}, {"friendlyName", "[LG] webOS TV OLED55C1"}, {"modelDescription", "LG WebOSTV"},
          {"UDN", kUDN}},
         true, {{"brand", "LG"}, {"model", "OLED55C1"}, {"dtype", "23"}, {"type", "16"}, {"port", "3000"}}},
        {"DescriptionWithoutKeyIsRefusedSilently",
         {{"manufacturer", "DENON"}, {"modelDescription", "AV Receiver"}, {"modelName", "AVR-X1600H"}}, false, {{"type", "-"}}},
    };
    return cases;
}

}  // namespace

// Holds no state; it is there to bring the BrandCase parameter into the test.
class DescriptionBrandRules : public testing::TestWithParam<BrandCase> {};

TEST_P(DescriptionBrandRules, AcceptsOrRefusesAsTheBrandSays) {
    const BrandCase& brandCase = GetParam();
    // Must exist before the description is read, or the refusal's log line would be missed.
    LogCapture log;
    const Reading reading = readAndAccept(description(brandCase.elements));
    // Even a refused row has to be read completely, so the refusals in this table come from the
    // brand rules and not from the reader.
    ASSERT_TRUE(reading.read);
    // Prints the whole record on a mismatch, because the entries show how far the rules got.
    EXPECT_EQ(reading.accepted, brandCase.accepted) << Value(reading.service).description();
    for (const auto& [key, expected] : brandCase.entries) EXPECT_EQ(entry(reading.service, key), expected) << key;
    // Stops the test when the counts differ, since the loop below indexes both lists by the
    // expected count.
    ASSERT_EQ(reading.followUps.size(), brandCase.followUps.size());
    for (std::size_t index = 0; index < brandCase.followUps.size(); ++index) {
        EXPECT_EQ(reading.followUps[index].url, brandCase.followUps[index].first);
        EXPECT_EQ(reading.followUps[index].requestType, brandCase.followUps[index].second);
    }
    if (brandCase.logLine) {
        EXPECT_TRUE(log.logged(brandCase.logLine)) << log.text();
    }
    if (brandCase.accepted) {
        // The record keeps the address its description came from. This is checked for accepted
        // devices alone.
        EXPECT_EQ(entry(reading.service, "R-LOCATION"), kLocation);
    }
}

// The row's name replaces the default index, so a single brand case can be picked with a test
// filter.
INSTANTIATE_TEST_SUITE_P(Brands, DescriptionBrandRules, testing::ValuesIn(brandCases()),
                         [](const testing::TestParamInfo<BrandCase>& info) { return info.param.name; });

TEST(DescriptionBrandRules, DishJoeyRequestCarriesTheLinkedReceiverCall) {
    // A plain "Joey" with no friendly name is enough to cause the request; the table's row has
    // "Joey 4K" and a name.
    const Reading reading = readAndAccept(description(
        {{"manufacturer", "Echostar Technologies"}, {"modelDescription", "Joey"}, {"UDN", kUDN}}));
    // The lines below read the first element, so the test must stop here if there is none.
    ASSERT_EQ(reading.followUps.size(), 1u);
    EXPECT_EQ(reading.followUps[0].method, "POST");
    EXPECT_EQ(reading.followUps[0].body, DescriptionAcceptance::linkedReceiverSOAPBody());
    // The line above would hold for whatever text the function returns. This one pins the call's
    // name and its service namespace.
    EXPECT_NE(reading.followUps[0].body->find("<u:GetEchostarLinkedReceiverID xmlns:u=\"urn:schemas-echostar-com:service:EchostarService:1\">"),
              std::string::npos);
}

TEST(DescriptionManufacturerTable, MapsMakersToBrands) {
    // Matching depends on the exact spelling. "PIONEER CORPORATION" is known but "Pioneer
    // Corporation" is not, while Yamaha is known in both forms, and "Sonos" without ", Inc." gives
    // nothing. The brand is not always part of the maker's text: Echostar becomes Dish. MiOS maps
    // to MiCasaVerde here, although the finished record in the brand table says Vera.
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
        {"PIONEER CORPORATION", "Pioneer"}, {"Pioneer Corporation", std::nullopt},
        {"YAMAHA CORPORATION", "Yamaha"},   {"Yamaha Corporation", "Yamaha"},
        {"Panasonic", "Panasonic"},         {"Sony Corporation", "Sony"},
        {"Samsung Electronics", "Samsung"}, {"SAMSUNG", "Samsung"},
        {"ONKYO", "Onkyo"},                 {"Onkyo & Pioneer Corporation", "Onkyo"},
        {"Integra", "Integra"},             {"Denon", "Denon"},
        {"Marantz", "Marantz"},             {"DIRECTV", "DirecTV"},
        {"Western Digital Corporation", "Western Digital"},
        {"Universal Devices Inc.", "Universal Devices"},
        {"Sonos, Inc.", "Sonos"},           {"OPPO", "Oppo"},
        {"Mi Casa Verde", "MiCasaVerde"},   {"MiOS, Ltd.", "MiCasaVerde"},
        {"Royal Philips Electronics", "Philips"},
        {"Logitech", "Logitech"},           {"LG Electronics Inc.", "LG"},
        {"Belkin International Inc.", "Belkin"},
        {"Sharp Corporation", "Sharp"},     {"Echostar Technologies", "Dish"},
        {"Amazon.com, Inc.", "Amazon"},     {"Google Inc.", "Google"},
        {"Silicondust", "SiliconDust"},     {"HIKVISION", "Hikvision"},
        {"Sonos", std::nullopt},            {"", std::nullopt},
    };
    for (const auto& [maker, brand] : rows) EXPECT_EQ(DescriptionReader::brandForManufacturer(maker), brand) << maker;
}

TEST(DescriptionManufacturerTable, UnknownMakerAbandonsTheDescriptionUnlessABrandIsSet) {
    // The UDN is valid, so the maker is what stops the reading. The result is read false, before
    // the brand rules are reached.
    EXPECT_FALSE(readAndAccept(description({{"manufacturer", "Pioneer Corporation"}, {"UDN", kUDN}})).read);
    // The HEOS device type names the brand before the maker does.
    const Reading heos = readAndAccept(description({{"deviceType", "urn:schemas-denon-com:device:AiosDevice:1"},
                                                    {"manufacturer", "Sound United"}, {"modelName", "HEOS 7"}, {"UDN", kUDN}}));
    // "Sound United" is not known either, yet reading goes on because the device type came first
    // and had set a brand. This depends on the order of the elements.
    EXPECT_TRUE(heos.read);
    EXPECT_TRUE(heos.accepted);
    // The name already starts with HEOS and is left alone, whereas the table's "*Denon AVR-X2700H"
    // becomes "HEOS AVR-X2700H".
    EXPECT_EQ(entry(heos.service, "model"), "HEOS 7");
}

TEST(DescriptionElementReading, PersistentKeysFromIdentifiers) {
    // The brand is part of the input because the form of the key depends on it.
    struct Row {
        const char* text;
        const char* brand;
        std::optional<std::string> key;
    };
    // For Denon the last group of the UUID is used, in capitals. The Sonos address loses its
    // colons and is capitalised too. Amazon and MiCasaVerde identifiers are kept as written once
    // the "uuid:" in front is gone, even when it is doubled: "uuid:uuid:vera-55" gives "vera-55".
    // The rows without a key expect an empty optional, not an empty string.
    const std::vector<Row> rows = {
        {"uuid:5f9ec1b3-ed3a-4d6e-9c8a-0005cd1a2b3c", "Denon", "0005CD1A2B3C"},
        {"uuid:5f9ec1b3-ed3a-4d6e-9c8a-000000abcdef", "Denon", std::nullopt},  // six zeros: no key
        {"00:0e:58:aa:bb:cc", "Sonos", "000E58AABBCC"},
        {"AA_BB", "Sony", std::nullopt},
        {"uuid:amzn1.device.1234", "Amazon", "amzn1.device.1234"},
        {"uuid:uuid:vera-55", "MiCasaVerde", "vera-55"},
    };
    for (const Row& row : rows) EXPECT_EQ(DescriptionReader::persistentKeyFromIdentifier(row.text, row.brand), row.key) << row.text;
}

TEST(DescriptionElementReading, SonosAccessoriesAreAbandoned) {
    // The subwoofer is listed in two spellings; both must be caught.
    for (const char* accessory : {"Sub", "SUB", "Bridge", "Boost"}) {
        // The maker and the UDN are good, so the model alone causes this. The check is on read,
        // which shows that the reader itself gives up, before the brand rules run.
        EXPECT_FALSE(readAndAccept(description({{"manufacturer", "Sonos, Inc."},
                                                {"modelDescription", std::string("Sonos ") + accessory},
                                                {"UDN", kUDN}})).read)
            << accessory;
    }
}

TEST(DescriptionElementReading, RenderingServicesGiveTheirControlURLs) {
    // The URL elements have the same names in each service, so the serviceType before them has to
    // decide which key a URL goes to. ConnectionManager comes last on purpose of order: its "/cm"
    // must not replace a URL that was stored before it.
    const std::string services =
        "<serviceList>"
        "<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType><controlURL>/rc</controlURL></service>"
        "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType><controlURL>/avt</controlURL>"
        "<eventSubURL>/avt/event</eventSubURL></service>"
        "<service><serviceType>urn:schemas-sony-com:service:X_CIS:1</serviceType><controlURL>/cis</controlURL></service>"
        "<service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType><controlURL>/cm</controlURL></service>"
        "</serviceList>";
    const Reading reading = readAndAccept(description({{"manufacturer", "Sony Corporation"}, {"UDN", kUDN}}, services));
    // Acceptance is left out, as this test is about what the reader collects.
    ASSERT_TRUE(reading.read);
    // The paths are expected exactly as the description gives them, not joined to the host.
    EXPECT_EQ(entry(reading.service, "renderingURL"), "/rc");
    EXPECT_EQ(entry(reading.service, "avtransportURL"), "/avt");
    // The event address has a key of its own beside the control address of the same service.
    EXPECT_EQ(entry(reading.service, "aveventURL"), "/avt/event");
    EXPECT_EQ(entry(reading.service, "cisURL"), "/cis");
}

// Recorded from miniupnpd, which describes itself as the maker and model its configuration names.
TEST(DescriptionElementReading, RecordedGatewayDescriptionIsAReceiverKeyedByItsRoot) {
    // The expected values are those of kReceiver in the peer tests, so this covers the same
    // reading where the daemon cannot be run.
    const Reading reading = readAndAccept(readText(fixturesDirectory() / "discovery" / "miniupnpd-denon-receiver.xml"));
    ASSERT_TRUE(reading.read);
    EXPECT_TRUE(reading.accepted);
    // The key comes from the root device's identifier. Devices nested in the description have
    // identifiers too, and those must not take its place.
    EXPECT_EQ(entry(reading.service, "persistent"), "00A0DE5F3C21");
    EXPECT_EQ(entry(reading.service, "model"), "AVR-X3700H");
    EXPECT_EQ(entry(reading.service, "fname"), "Living Room Receiver");
    EXPECT_EQ(entry(reading.service, "serial"), "AB1234");
    EXPECT_EQ(entry(reading.service, "type"), "7");
    EXPECT_EQ(entry(reading.service, "port"), "23");
}

// The embedded device below lists its own devices before its identity: a device list inside a
// device list must not hand the rest of the embedded device to the root.
TEST(DescriptionElementReading, NestedDeviceListKeepsTheRootIdentity) {
    const Reading reading = readAndAccept(readText(fixturesDirectory() / "discovery" / "nested-device-list.xml"));
    ASSERT_TRUE(reading.read);
    // These two values are the root's. Had the reader left the embedded device too soon, at the
    // end of the inner list, later elements of that device would have replaced them.
    EXPECT_EQ(entry(reading.service, "persistent"), "00A0DE5F3C21");
    EXPECT_EQ(entry(reading.service, "model"), "AVR-X3700H");
}

TEST(DescriptionElementReading, ControllerIdentityIsNotOverwrittenByItsDevices) {
    // The child carries the same known maker plus a name and an identifier of its own, so nothing
    // but its place in the device list tells the reader to pass it over.
    const std::string devices =
        "<deviceList><device><manufacturer>MiOS, Ltd.</manufacturer><friendlyName>Z-Wave</friendlyName>"
        "<UDN>uuid:zwave-child</UDN></device></deviceList>";
    // The list follows the root's own elements, so a child that was read by mistake would
    // overwrite values already stored.
    const Reading reading = readAndAccept(description(
        {{"friendlyName", "MiOS 50002669"}, {"manufacturer", "MiOS, Ltd."}, {"UDN", "uuid:vera-root"}, {"modelName", "MiOS"}},
        devices));
    ASSERT_TRUE(reading.accepted);
    // "zwave-child" here would mean that the child had replaced the controller.
    EXPECT_EQ(entry(reading.service, "persistent"), "vera-root");
    // "Plus" stands nowhere in the XML, so it is worked out and not copied. The table's
    // controller, whose modelName is "MiOS Edge", gets "Edge".
    EXPECT_EQ(entry(reading.service, "model"), "Plus");
}

TEST(DescriptionElementReading, SonySystemGenerationAndActionList) {
    auto service = MutableDictionary::make({{"address", "10.0.0.9"}});
    // The reader is given the device's existing record, so stray entries from this answer would
    // show up in it.
    DescriptionReader generation(service, DescriptionRequestType::SonySystemInformation);
    // The blanks around 2012 are deliberate: the number must be found despite them.
    ASSERT_TRUE(generation.read(bytesFromString("<systemInformation><generation> 2012 </generation></systemInformation>")));
    // The generation is handed out by the reader itself and not through the record, whose count
    // stays at one for the address.
    EXPECT_EQ(generation.generation(), 2012);
    EXPECT_EQ(service.count(), 1u);  // nothing else is read from such an answer

    const std::string actions =
        "<actionList><action name=\"getSystemInformation\" url=\"http://10.0.0.9:50002/getSystemInformation\"/>"
        "<action name=\"getRemoteCommandList\" url=\"http://10.0.0.9:50002/getRemoteCommandList\"/>"
        "<action name=\"register\" url=\"http://10.0.0.9:50002/register\"/></actionList>";
    {
        // Runs while no LogCapture exists in this test. The actions are read without error, but no
        // requests come of them.
        DescriptionReader quiet(service, DescriptionRequestType::SonyActionList);
        ASSERT_TRUE(quiet.read(bytesFromString(actions)));
        EXPECT_TRUE(quiet.followUpRequests().empty());  // only while diagnostics are collected
    }
    // Declared after the quiet reader and before the collecting one. Moving it up would make the
    // empty result above fail.
    LogCapture log;  // collects diagnostics
    DescriptionReader collecting(service, DescriptionRequestType::SonyActionList);
    ASSERT_TRUE(collecting.read(bytesFromString(actions)));
    // Three actions give two requests: "register" is left out, so collecting diagnostics does not
    // start a registration with the device.
    ASSERT_EQ(collecting.followUpRequests().size(), 2u);
    // The requests keep the order of the action list, and the type follows from the action's name.
    // The type matters later, because it tells the reader how to take the answer.
    EXPECT_EQ(collecting.followUpRequests()[0].second, DescriptionRequestType::SonySystemInformation);
    EXPECT_EQ(collecting.followUpRequests()[1].first, "http://10.0.0.9:50002/getRemoteCommandList");
    EXPECT_EQ(collecting.followUpRequests()[1].second, DescriptionRequestType::SonyRemoteCommandList);
}

TEST(DescriptionElementReading, MalformedDescriptionIsNotRead) {
    Error error;
    auto service = MutableDictionary::make();
    DescriptionReader reader(service, DescriptionRequestType::Description);
    // The text breaks off with root still open, after a complete and known maker. Elements that
    // were fine up to that point do not make the reading a success.
    EXPECT_FALSE(reader.read(bytesFromString("<root><device><manufacturer>DENON</device>"), &error));
    // The error argument is optional, as the other tests leave it out. When it is passed, a
    // failure must put a message in it.
    EXPECT_FALSE(error.description.empty());
}
