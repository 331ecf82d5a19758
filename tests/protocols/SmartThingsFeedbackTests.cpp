// SmartThings installations: endpoints and the move of the connection (only to the service's own
// https servers), the device list as manifest and its state feedback, and a whole attach against
// a fake SmartThings cloud over HTTPS.
#include <gtest/gtest.h>

#include "CloudFamilyHarness.h"
#include "FakeCloudService.h"
#include "RecordingBrowserNotices.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "foundation/DataHelpers.h"
#include "platform/JSONSerialization.h"
#include "platform/PropertyListSerialization.h"
#include "platform/RunLoop.h"
#include "protocols/FeedbackRoutingTable.h"
#include "protocols/SmartThingsFeedback.h"
#include "support/ConfigurationFixtures.h"
#include "support/FeedbackTranscript.h"
#include "support/LocalServers.h"

namespace {

// On loopback, so that no test request looks up a name.
struct SmartThingsAccount : CloudFamilyHarness {
    // The attach test passes the same 12 and code set to its rig, so the canned replies here and
    // the HTTPS run work on the same kind of device.
    SmartThingsAccount() : CloudFamilyHarness(cloudDevice(12, kCodeSetSmartThings), {".STATUS", ".ATTACH STATUS"}) {}
    bool reply(const std::string& body, const std::string& command) {
        // The parser is reset before every reply, so a test can deliver several bodies in a row
        // without the earlier one still being in it.
        resetParser();
        return deliver(body, command);
    }
};

std::string smartThingsFixture(const std::string& name) {
    const Bytes bytes = readTranscriptFixture("smartthings/" + name);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// Each row pairs the base_url of a reply with the host in use now. A move needs https and a host
// under the same parent domain, compared without regard to case and with any port. The dot before
// the parent counts, so xapi.example-cloud.com fails although its text ends in
// api.example-cloud.com. The bare parent fails too. An IP address has to be the same address.
TEST(SmartThingsFeedback, ServersTheConnectionMayMoveTo) {
    const struct {
        const char* baseURL;
        const char* current;
        bool allowed;
    } cases[] = {
        {"https://graph.api.example-cloud.com", "graph.api.example-cloud.com", true},
        {"https://graph-na02-useast1.api.example-cloud.com:443", "graph.api.example-cloud.com", true},
        {"HTTPS://GRAPH-EU01.API.EXAMPLE-CLOUD.COM", "graph.api.example-cloud.com", true},
        {"http://graph-na02.api.example-cloud.com", "graph.api.example-cloud.com", false},
        {"https://evil.example.net", "graph.api.example-cloud.com", false},
        {"https://api.example-cloud.com.evil.net", "graph.api.example-cloud.com", false},
        {"https://xapi.example-cloud.com", "graph.api.example-cloud.com", false},
        {"https://example-cloud.com", "api.example-cloud.com", false},
        {"https://127.0.0.1:8443", "127.0.0.1", true},
        {"https://127.0.0.2", "127.0.0.1", false},
        {"https://user:pw@10.0.0.1", "graph.api.example-cloud.com", false},
        {"not a url", "graph.api.example-cloud.com", false},
    };
    for (const auto& test : cases)
        EXPECT_EQ(SmartThingsFeedback::isServiceServer(test.baseURL, test.current), test.allowed) << test.baseURL << " from " << test.current;
}

// One endpoint reply has to do three things: store path, host and port in the device record, get a
// controller for the moved device, and queue the .STATUS request there rather than on the old
// connection.
TEST(SmartThingsFeedback, FirstAttachMovesTheConnectionAndAsksForTheDevices) {
    SmartThingsAccount h;
    const std::int64_t newPort = LocalServers::freeLoopbackPort();
    // The second entry has no base_url. The path and server stored below come from the first
    // entry, while both entries are kept under "endpoints".
    const std::string endpoints = R"([{"url":"/api/smartapps/installations/abc","base_url":"https://127.0.0.1:)" + std::to_string(newPort) +
                                  R"("},{"url":"/api/other"}])";
    h.reply(endpoints, ".ATTACH STATUS");
    const Dictionary stored = h.stored();
    EXPECT_EQ(stored.objectForKey("endpoint"), Value("/api/smartapps/installations/abc"));
    EXPECT_EQ(stored.objectForKey("address"), Value("127.0.0.1"));
    // The port is compared as a number, although it arrived as text inside the base_url.
    EXPECT_EQ(stored.objectForKey("port"), Value(newPort));
    EXPECT_EQ(stored.objectForKey("endpoints").count(), 2u);
    // The request goes to the new controller, for the moved server.
    const auto moved = TovrinApplication::shared().controllerForDevice(Value(stored), false);
    ASSERT_TRUE(moved);
    // The device record now names another port, so looking it up has to give a controller other
    // than the harness's own, which still belongs to the old server.
    EXPECT_NE(moved.get(), h.controller.get());
    ASSERT_EQ(moved->outputArray().count(), 1u);
    EXPECT_EQ(moved->outputArray().objectAtIndex(0).objectForKey("name"), Value(".STATUS"));
    // The old controller must stay silent. A .STATUS here would ask the old server for a path that
    // belongs to the new one.
    EXPECT_TRUE(h.takeSentCommands().empty());

    // The same endpoints again: nothing written, nothing sent.
    const std::size_t updates = h.activity->updatedDevices.size();
    h.reply(endpoints, ".ATTACH STATUS");
    EXPECT_EQ(h.activity->updatedDevices.size(), updates);
    EXPECT_EQ(moved->outputArray().count(), 1u);
}

// The first reply names a foreign host over https, the second the current host over plain http.
// Each breaks one of the two conditions for a move, so address and port must survive both.
TEST(SmartThingsFeedback, AForeignServerDoesNotGetTheConnection) {
    SmartThingsAccount h;
    const Value port = h.stored().objectForKey("port");
    h.reply(R"([{"url":"/api/installations/x","base_url":"https://collector.evil.example.net:8443"}])", ".ATTACH STATUS");
    h.reply(R"([{"url":"/api/installations/x","base_url":"http://127.0.0.1:8443"}])", ".ATTACH STATUS");
    const Dictionary stored = h.stored();
    EXPECT_EQ(stored.objectForKey("address"), Value("127.0.0.1"));
    EXPECT_EQ(stored.objectForKey("port"), port);
    // Refusing the server does not refuse the path: the url of the entry is stored all the same
    // and is used with the old address.
    EXPECT_EQ(stored.objectForKey("endpoint"), Value("/api/installations/x"));
    // Two replies lead to one .STATUS, because the second brings the path that is already stored.
    EXPECT_EQ(h.takeSentCommands(), (std::vector<std::string>{".STATUS"}));  // still to the old server
}

TEST(SmartThingsFeedback, DevicesBecomeTheManifestAndFeedback) {
    SmartThingsAccount h;
    // Created ahead of the first reply, because its lines are read at the end to show that two
    // deliveries gave one notice.
    RecordingBrowserNotices notices;
    h.reply(smartThingsFixture("devices.json"), ".STATUS");
    std::vector<std::string> reported;
    for (const RecordedFeedback& f : h.delegate.feedback)
        reported.push_back(std::to_string(f.code) + " " + f.value.description() + " " + f.params.objectForKey("param").description());
    // Each line is feedback code, value and device id. The devices d-1 and d-2 give two lines
    // each, d-3 and d-4 one, which makes the six that the attach test waits for with the same
    // fixture.
    EXPECT_EQ(reported, (std::vector<std::string>{"5 1 d-1", "1000 40 d-1", "4 25 d-2", "5 0 d-2", "1200 0 d-3", "7003 21.5 d-4"}));
    EXPECT_EQ(h.delegate.feedback[0].params, Value(Dictionary::make({{"command", ".STATUS"}, {"param", "d-1"}, {"zone", 0}})));

    // The manifest is stored as gzip data around a property list, an array whose first element
    // holds the devices under "Output". It has to be unpacked in that order to be compared.
    const Bytes plist = *dataWithGZIPData(*h.stored().objectForKey("manifest").asData());
    const Value outputs = PropertyListSerialization::propertyListWithData(plist).objectAtIndex(0).objectForKey("Output");
    // One output for each device, not for each feedback line: four here against six above.
    ASSERT_EQ(outputs.count(), 4u);
    EXPECT_EQ(outputs.objectAtIndex(0), Value(Dictionary::make({{"name", "Hall Light"}, {"address", "d-1"}, {"type", "Dimmer Switch"},
                                                                 {"commands", Array::make({"on", "off", "setLevel"})}})));
    EXPECT_EQ(outputs.objectAtIndex(1).objectForKey("type"), Value("Sonos Player"));

    // The discovery browser hears of the new manifest once: the same list again changes nothing.
    EXPECT_EQ(notices.lastManifest(), h.stored().objectForKey("manifest"));
    const std::size_t updates = h.activity->updatedDevices.size();
    h.reply(smartThingsFixture("devices.json"), ".STATUS");
    EXPECT_EQ(h.activity->updatedDevices.size(), updates);
    EXPECT_EQ(notices.lines(), (std::vector<std::string>{"127.0.0.1 manifest 0"}));
}

// Attach against a fake SmartThings cloud: the endpoint reply names the service's own server (the
// same host, another path), and the device list follows with the account's token.
TEST(SmartThingsFeedback, AttachAgainstTheCloud) {
    std::string whyNot;
    // The body of a scripted reply is a JSON string, so the fixture goes in through jsonQuoted.
    // The port of the fake cloud is not known while the script is written, hence {PORT} in the
    // base_url.
    const std::string script = R"({
        "GET /api/smartapps/endpoints": [{"auth": "Bearer st-token",
            "body": "[{\"url\":\"/api/smartapps/installations/abc\",\"base_url\":\"https://127.0.0.1:{PORT}\"}]"}],
        "GET /api/smartapps/installations/abc/devices": [{"auth": "Bearer st-token", "body": )" +
                               jsonQuoted(smartThingsFixture("devices.json")) + "}]}";
    auto cloud = FakeCloudService::start(script, &whyNot);
    if (!cloud) GTEST_SKIP() << whyNot;
    // The codes are templates. The requests expected below show the filling: $EURL$ becomes the
    // stored endpoint /api/smartapps/installations/abc, so .STATUS asks for that path plus
    // /devices, and $ATOKEN$ becomes st-token.
    const Dictionary codes = Dictionary::make({
        {".ATTACH STATUS", "GET /api/smartapps/endpoints\nAuthorization: Bearer $ATOKEN$"},
        {".STATUS", "GET $EURL$/devices\nAuthorization: Bearer $ATOKEN$"},
    });
    CloudAccountRig rig(*cloud, kCodeSetSmartThings, 12, codes);
    // The token has to be in place before the first command, since both templates put it in their
    // Authorization line.
    TovrinGranule::updateAccessToken(Value("st-token"), Value(), "CLOUD-1");
    // Only the attach is sent by hand. The .STATUS request must come from the handling of the
    // endpoint reply.
    rig.controller->sendCommand(".ATTACH STATUS", rig.device, std::nullopt);
    // On a timeout the message gives the number of requests the cloud saw: 1 means that the
    // endpoint reply led nowhere, 2 that the device list was requested but its feedback did not
    // arrive.
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return rig.delegate.feedback.size() >= 6; }, 10)) << cloud->requests().size();
    EXPECT_EQ(cloud->requests(), (std::vector<std::string>{"GET /api/smartapps/endpoints auth=Bearer st-token",
                                                           "GET /api/smartapps/installations/abc/devices auth=Bearer st-token"}));
    EXPECT_FALSE(rig.stored().objectForKey("manifest").isNil());
}
