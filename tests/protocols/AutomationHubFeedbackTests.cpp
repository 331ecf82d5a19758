// Somfy, Indigo, Vera and Insteon replies through the dispatcher: manifests kept in the device
// record, light, power and lock feedback, and the Insteon command status that is asked again only
// while someone needs it.
#include <gtest/gtest.h>

#include "CloudFamilyHarness.h"
#include "RecordingBrowserNotices.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "foundation/DataHelpers.h"
#include "platform/PropertyListSerialization.h"
#include "platform/RunLoop.h"
#include "protocols/InsteonFeedback.h"
#include "support/LogCapture.h"

namespace {

std::vector<std::string> hubSummaries(const std::vector<RecordedFeedback>& feedback) {
    std::vector<std::string> out;
    for (const RecordedFeedback& f : feedback) out.push_back(std::to_string(f.code) + " " + f.value.description() + " " + f.params.objectForKey("param").description());
    return out;
}

Bytes indigoManifest(const Array& outputs) {
    const Value manifest(Array::make({Value(Dictionary::make({{"name", "Default"}, {"Output", Value(outputs)}}))}));
    return *compressGZip(*PropertyListSerialization::dataWithPropertyList(manifest, PropertyListFormat::Binary));
}

Array indigoOutputs(const Dictionary& device) {
    const Bytes plist = *dataWithGZIPData(*device.objectForKey("manifest").asData());
    return PropertyListSerialization::propertyListWithData(plist).objectAtIndex(0).objectForKey("Output").asArray().value();
}

}  // namespace

TEST(AutomationHubFeedback, SomfyLoginAndTargets) {
    CloudFamilyHarness h(cloudDevice(12, kCodeSetSomfy, "lineio"), {".MANIFEST STATUS"});
    h.deliver(R"({"jsonrpc":"2.0","result":[""],"id":1})", ".LOGIN STATUS");
    EXPECT_TRUE(h.takeSentCommands().empty());
    EXPECT_TRUE(h.stored().objectForKey("serial").isNil());

    h.deliver(R"({"jsonrpc":"2.0","result":["SYS-0042"],"id":1})", ".LOGIN STATUS");
    EXPECT_EQ(h.stored().objectForKey("serial"), Value("SYS-0042"));
    EXPECT_EQ(h.takeSentCommands(), (std::vector<std::string>{".MANIFEST STATUS"}));

    TovrinGranule::updateDeviceUUID("CLOUD-1", Value(Array::make({Value(Dictionary::make({{"address", "01.02.03"}, {"name", "Patio"}})),
                                                                  Value(Dictionary::make({{"address", "09.09.09"}, {"name", "Gone"}}))})),
                                    "manifest");
    h.resetParser();
    h.deliver(R"({"jsonrpc":"2.0","result":["01.02.03","04.05.06"],"id":2})", ".MANIFEST STATUS");
    EXPECT_EQ(h.stored().objectForKey("manifest"),
              Value(Array::make({Value(Dictionary::make({{"address", "01.02.03"}, {"name", "Patio"}})), Value(Dictionary::make({{"address", "04.05.06"}}))})));
    EXPECT_EQ(h.activity->updatedDevices.back().objectForKey("manifest"), h.stored().objectForKey("manifest"));
}

TEST(AutomationHubFeedback, IndigoDeviceReplies) {
    CloudFamilyHarness h(cloudDevice(12, kCodeSetIndigo), {});
    h.deliver("<?xml version=\"1.0\"?><Device><name>Lamp</name><isOn>False</isOn><typeSupportsDim>False</typeSupportsDim></Device>");
    h.deliver("<Device><name>Hall</name><brightness>40</brightness><isOn>True</isOn></Device>");
    EXPECT_EQ(hubSummaries(h.delegate.feedback), (std::vector<std::string>{"5 0 Lamp", "1000 40 Hall", "5 1 Hall"}));

    // The stored output's dim type follows the server; one that matches writes nothing.
    TovrinGranule::updateDeviceUUID("CLOUD-1",
                                    Value(indigoManifest(Array::make({Value(Dictionary::make({{"name", "Lamp"}, {"type", "nodim"}})),
                                                                      Value(Dictionary::make({{"address", "Hall"}, {"name", "Hall light"}, {"type", "nodim"}}))}))),
                                    "manifest");
    h.resetParser();
    h.deliver("<Device><name>Lamp</name><isOn>True</isOn><typeSupportsDim>False</typeSupportsDim></Device>");
    EXPECT_TRUE(h.activity->updatedDevices.empty());
    h.deliver("<Device><name>Hall</name><brightness>10</brightness><typeSupportsDim>True</typeSupportsDim></Device>");
    const Array outputs = indigoOutputs(h.stored());
    EXPECT_EQ(outputs.objectAtIndex(0).objectForKey("type"), Value("nodim"));
    EXPECT_EQ(outputs.objectAtIndex(1).objectForKey("type"), Value("dimmer"));
    EXPECT_EQ(h.activity->updatedDevices.size(), 1u);
}

TEST(AutomationHubFeedback, VeraDevices) {
    CloudFamilyHarness h(cloudDevice(12, kCodeSetVera), {});
    h.deliver(R"(<root><devices>
<device id="12" device_file="D_DoorLock1.xml" status="-1"><states><state id="1" service="urn:micasaverde-com:serviceId:DoorLock1" variable="Status" value="1"/></states></device>
<device id="14" device_file="D_DimmableLight1.xml" status="-1"><states><state id="2" variable="Status" value="0"/><state id="3" variable="LoadLevelStatus" value="40"/></states></device>
<device id="15" device_file="D_BinaryLight1.xml"><states><state id="4" variable="Other" value="7"/></states></device>
<device id="16" device_file="D_BinaryLight1.xml"><states><state id="5" variable="Status" value="on"/></states></device>
</devices></root>)");
    EXPECT_EQ(hubSummaries(h.delegate.feedback), (std::vector<std::string>{"5 1 12", "1200 1 12", "5 0 14", "1000 40 14"}));
}

TEST(AutomationHubFeedback, InsteonCommandStatusIsAskedAgainWhilePending) {
    CloudFamilyHarness h(cloudDevice(12, kCodeSetInsteonWeb), {".COMMAND STATUS"});
    RunLoop& loop = *RunLoop::current();
    h.deliver(R"({"status":"pending","link":"/api/v2/commands/4711","id":4711})", ".LIGHT STATUS");
    h.deliver(R"({"status":"pending","id":815})", ".LIGHT STATUS");
    EXPECT_TRUE(h.takeSentCommands().empty());  // asked 0.1 s later
    ASSERT_TRUE(loop.runUntil([&] { return h.controller->outputArray().count() >= 2; }, 5));
    EXPECT_EQ(h.takeSentCommands(), (std::vector<std::string>{".COMMAND STATUS param=4711", ".COMMAND STATUS param=815"}));

    h.deliver(R"({"status":"succeeded","response":{"level":87},"command":{"device_id":2000,"command":"on"}})", ".COMMAND STATUS",
              Dictionary::make({{"param", "4711"}}));
    h.deliver(R"({"status":"succeeded","response":{"level":"87"},"command":{"device_id":2000}})", ".COMMAND STATUS");
    EXPECT_EQ(hubSummaries(h.delegate.feedback), (std::vector<std::string>{"1000 87 2000"}));

    // Nobody needs the answer once the parser is gone: nothing more is asked.
    h.deliver(R"({"status":"pending","id":816})", ".COMMAND STATUS", Dictionary::make({{"param", "816"}}));
    h.parser->detach();
    loop.runForInterval(0.3);
    EXPECT_TRUE(h.takeSentCommands().empty());
}

TEST(AutomationHubFeedback, InsteonStopsAskingAboutACommandThatStaysPending) {
    CloudFamilyHarness h(cloudDevice(12, kCodeSetInsteonWeb), {".COMMAND STATUS"});
    LogCapture log;
    for (int reply = 0; reply <= InsteonFeedback::kMaximumStatusPolls; ++reply)
        h.deliver(R"({"status":"pending","id":99})", ".COMMAND STATUS", Dictionary::make({{"param", "99"}}));
    EXPECT_TRUE(log.contains("parseInsteonWebFeedback: command 99 still pending, no longer asking"));
    RunLoop::current()->runForInterval(0.3);
    EXPECT_EQ(h.takeSentCommands().size(), static_cast<std::size_t>(InsteonFeedback::kMaximumStatusPolls));
}

TEST(AutomationHubFeedback, InsteonListsAndTokens) {
    CloudFamilyHarness h(cloudDevice(12, kCodeSetInsteonWeb), {});
    const std::string devices = R"({"DeviceList":[{"DeviceID":2000,"DeviceName":"Lamp"}]})";
    h.deliver(devices, ".DEVICE LIST STATUS");
    h.resetParser();
    h.deliver(devices, ".DEVICE LIST STATUS");
    EXPECT_TRUE(h.activity->updatedDevices.size() == 1u);
    EXPECT_EQ(*dataWithGZIPData(*h.stored().objectForKey("manifest").asData()), bytesFromString(devices));
    h.deliver(R"({"SceneList":[]})", ".SCENE LIST STATUS");
    EXPECT_FALSE(h.stored().objectForKey("mscene").isNil());

    LogCapture log;
    h.deliver(R"({"access_token":"ins-access-1","refresh_token":"ins-refresh-1","expires_in":7200})", ".TOKEN STATUS");
    EXPECT_EQ(TovrinConfiguration::shared().accessTokenForDevice(Value(h.device)), Value("ins-access-1"));
    EXPECT_EQ(TovrinConfiguration::shared().refreshTokenForDevice(Value(h.device)), Value("ins-refresh-1"));
    EXPECT_FALSE(log.contains("ins-access-1"));
}

// Each family that changes a manifest tells the discovery browser (the device's address, the key,
// no update: the parser stored it itself); a reply that changes nothing tells nothing.
TEST(AutomationHubFeedback, ManifestChangesAreToldToTheServiceBrowser) {
    struct Case {
        const char* name;
        const char* codeSet;
        const char* method;
        std::vector<std::pair<std::string, std::string>> replies;  // body, command
        std::vector<std::string> told;
        const char* lastKey;  // where the configuration holds the manifest of the last notice
    };
    const std::string devices = R"({"DeviceList":[{"DeviceID":2000,"DeviceName":"Lamp"}]})";
    const Case cases[] = {
        {"Somfy targets", kCodeSetSomfy, "lineio", {{R"({"jsonrpc":"2.0","result":["01.02.03"],"id":2})", ".MANIFEST STATUS"}},
         {"127.0.0.1 manifest 0"}, "manifest"},
        {"Insteon lists, the same device list twice", kCodeSetInsteonWeb, "http",
         {{devices, ".DEVICE LIST STATUS"}, {devices, ".DEVICE LIST STATUS"}, {R"({"SceneList":[]})", ".SCENE LIST STATUS"}},
         {"127.0.0.1 manifest 0", "127.0.0.1 mscene 0"}, "mscene"},
        {"Somfy login", kCodeSetSomfy, "lineio", {{R"({"jsonrpc":"2.0","result":["SYS-1"],"id":1})", ".LOGIN STATUS"}}, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudFamilyHarness h(cloudDevice(12, c.codeSet, c.method), {".MANIFEST STATUS"});
        RecordingBrowserNotices notices;
        for (const auto& [body, command] : c.replies) {
            h.deliver(body, command);
            h.resetParser();
        }
        EXPECT_EQ(notices.lines(), c.told);
        if (c.lastKey) {
            EXPECT_EQ(notices.lastManifest(), h.stored().objectForKey(c.lastKey));
        }
    }

    // Indigo: only the output whose dim type changed makes a new manifest.
    CloudFamilyHarness h(cloudDevice(12, kCodeSetIndigo), {});
    TovrinGranule::updateDeviceUUID("CLOUD-1", Value(indigoManifest(Array::make({Value(Dictionary::make({{"name", "Hall"}, {"type", "nodim"}}))}))),
                                    "manifest");
    h.resetParser();
    RecordingBrowserNotices notices;
    h.deliver("<Device><name>Hall</name><typeSupportsDim>False</typeSupportsDim></Device>");
    EXPECT_TRUE(notices.lines().empty());
    h.deliver("<Device><name>Hall</name><typeSupportsDim>True</typeSupportsDim></Device>");
    EXPECT_EQ(notices.lines(), (std::vector<std::string>{"127.0.0.1 manifest 0"}));
    EXPECT_EQ(notices.lastManifest(), h.stored().objectForKey("manifest"));
}
