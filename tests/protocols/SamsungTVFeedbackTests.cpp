// Samsung TV companion channels through the dispatcher: socket.io registrations and events, the
// WebSocket token, apps and icons.
#include <gtest/gtest.h>

#include "RequestingFamilyHarness.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "devices/DeviceCookies.h"
#include "foundation/DataHelpers.h"
#include "net/FileCache.h"
#include "protocols/SamsungPINPairing.h"
#include "protocols/SamsungTVFeedback.h"
#include "support/ConfigurationFixtures.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"

namespace {

// The address is the loopback interface and the port comes from freeLoopbackPort(), so a record
// built here points at this machine and not at a TV on the network.
MutableDictionary samsungDevice(const char* uuid, const char* method, const char* codeSet) {
    return MutableDictionary::make({{"uuid", uuid}, {"type", 1}, {"method", method}, {"brand", "Samsung"}, {"codesetuuid", codeSet},
                                    {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(LocalServers::freeLoopbackPort())}});
}

// Harness for the socket.io channel. The four registration names go to the base class so that the
// tests can compare the requests sent. installed(record) is an argument of the base constructor,
// so the hub configuration is in place before the base class starts to build.
struct SamsungSocketIO : RequestingFamilyHarness {
    explicit SamsungSocketIO(MutableDictionary record = samsungDevice("SIO-1", "sio", kCodeSetSamsungTV2014))
        : RequestingFamilyHarness(installed(record), {".STV REGISTER", ".RC REGISTER", ".AKE REGISTER", ".DUID REGISTER"}) {}
    // Static because it runs before the base class exists. It installs the record under test next
    // to PAIR-1, a second Samsung device with the PIN pairing code set. The restart of the pairing
    // needs that device as the target of its REGISTER request. The copy it returns becomes the
    // harness's own device record.
    static Dictionary installed(const MutableDictionary& record) {
        installHubConfiguration(MutableArray::make(
            {MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make({record, samsungDevice("PAIR-1", "http", kCodeSetSamsungTVPINPairing)})}})}));
        return record.copy();
    }
};

// Harness for the WebSocket channel. Icon requests are the only named requests these tests
// compare, so .ICON STATUS is the only name passed on.
struct SamsungWebSocket : RequestingFamilyHarness {
    SamsungWebSocket() : RequestingFamilyHarness(samsungDevice("WS-1", "websocket", kCodeSetSamsungTV2016), {".ICON STATUS"}) {}
};

}  // namespace

// Joining the companion namespace triggers the registrations in a fixed order. A device with no
// stored serial also asks for its DUID, while a record that already has a serial leaves that last
// request out.
TEST(SamsungSocketIOFeedback, NamespaceConnectionSendsTheRegistrations) {
    {
        SamsungSocketIO h;
        h.deliver("1::/com.samsung.companion");
        EXPECT_EQ(h.namedRequests(), (std::vector<std::string>{".STV REGISTER", ".RC REGISTER", ".AKE REGISTER", ".DUID REGISTER"}));
        // Starts as false, so the check fails both when .STV REGISTER is missing from the output
        // array and when it is queued with a priority other than 100.
        bool prioritised = false;
        for (const Value& entry : h.controller->outputArray())
            if (entry.objectForKey("name") == Value(".STV REGISTER")) prioritised = entry.objectForKey("priority") == Value(100);
        EXPECT_TRUE(prioritised);
    }
    // The first harness ended with the block above, so this one installs its configuration afresh.
    // The serial has to be in the record before the harness is built, because the constructor
    // installs and copies it.
    MutableDictionary known = samsungDevice("SIO-1", "sio", kCodeSetSamsungTV2014);
    known.setObject(Value("DUID-KNOWN"), "serial");
    SamsungSocketIO h(known);
    h.deliver("1::/com.samsung.companion");
    EXPECT_EQ(h.namedRequests(), (std::vector<std::string>{".STV REGISTER", ".RC REGISTER", ".AKE REGISTER"}));
}

// A GetDUID result is kept as the device's serial, both in the shared configuration and in the
// update passed to the activity. That is the same key whose presence makes the next connection
// skip .DUID REGISTER.
TEST(SamsungSocketIOFeedback, DecipheredEvents) {
    SamsungSocketIO h;
    // The line breaks between the members are plain JSON whitespace, so the object still has to be
    // read.
    h.deliver("{\"plugin\":\"NNavi\",\r\n\r\n\"api\":\"GetDUID\",\"result\":\"0c:89:10:aa\"}\x00\x07 stray");
    EXPECT_EQ(TovrinConfiguration::shared().deviceByUUID("SIO-1").objectForKey("serial"), Value("0c:89:10:aa"));
    ASSERT_EQ(h.activity->updatedDevices.size(), 1u);
    EXPECT_EQ(h.activity->updatedDevices[0].objectForKey("serial"), Value("0c:89:10:aa"));
    h.deliver(R"({"plugin":"RemoteControl","api":"ProcessTouchDevice","result":true})");
    h.deliver(R"({"plugin":"RemoteControl","api":"ProcessTouchDevice"})");  // no result: ignored
    h.deliver(R"({"plugin":"RemoteControl",)");                              // not JSON: ignored
    // One entry for all four deliveries: the DUID event changes the record but reports no
    // feedback, and of the three touch events only the one with a result counts.
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"61=(null)"}));
}

// An event whose args cannot be read shows that the two sides no longer share a session. The
// parser then logs the failure, drops its pairing state and sends a new registration.
TEST(SamsungSocketIOFeedback, AStillEncipheredEventRestartsThePairing) {
    LogCapture log;
    SamsungSocketIO h;
    // Set beforehand so that the later check proves a reset. On a fresh state the pin could be
    // absent without anything having cleared it.
    h.parser->familyState<SAKEPState>().pin = "1234";
    h.deliver("5::/com.samsung.companion:{\"name\":\"x\",\"args\":[\"Zm9v\"]}");
    EXPECT_TRUE(log.logged("Samsung SocketIO Remote Parse Failure, resetting"));
    EXPECT_FALSE(h.parser->familyState<SAKEPState>().pin);
    // "REGISTER" went to the TV's pairing device, whose code set here names no requests.
    EXPECT_TRUE(log.contains("REGISTER")) << log.text();
}

// The token of a connect event is found again through DeviceCookies, but must appear neither in
// the configuration data nor in the log. The activity still hears of the changed device once. An
// empty token counts as no token and causes no second update.
TEST(SamsungWebSocketFeedback, TheTokenGoesToTheSecretStoreOnly) {
    LogCapture log;
    SamsungWebSocket h;
    h.deliver(R"({"event":"ms.channel.connect","data":{"id":"x","token":"83219771"}})");
    EXPECT_EQ(DeviceCookies::vendorTokenForDeviceUUID("WS-1"), "83219771");
    // Searches the text of the whole configuration, so the token would be found under any key or
    // device.
    EXPECT_EQ(Value(TovrinConfiguration::shared().tovrinData()).description().find("83219771"), std::string::npos);
    EXPECT_EQ(h.activity->updatedDevices.size(), 1u);
    EXPECT_FALSE(log.containsWord("83219771"));
    h.deliver(R"({"event":"ms.channel.connect","data":{"token":""}})");
    EXPECT_EQ(h.activity->updatedDevices.size(), 1u);
}

TEST(SamsungWebSocketFeedback, InstalledApps) {
    SamsungWebSocket h;
    h.deliver(R"({"event":"ed.installedApp.get","data":{"data":[{"name":"YouTube","icon":"/y.png","appId":"1"},7,{"name":"Netflix","appId":"2"}]}})");
    h.deliver(R"({"event":"ed.installedApp.get","data":{"data":[]}})");
    h.deliver(R"({"event":"ed.installedApp.get","data":{"data":{"name":"x"}}})");
    // Three messages, one report: an empty list and a data member that is not an array give
    // nothing. The count must be fatal because element 0 is read next.
    ASSERT_EQ(h.delegate.feedback.size(), 1u);
    EXPECT_EQ(h.delegate.feedback[0].code, FeedbackBrowserPlaylists);
    // The bare 7 is skipped, and Netflix comes first although YouTube arrived first. Each app
    // gains chname, a copy of its name, and tap. A missing icon stays missing and is not filled
    // with an empty value.
    EXPECT_EQ(h.delegate.feedback[0].value,
              Value(Array::make({Dictionary::make({{"name", "Netflix"}, {"appId", "2"}, {"chname", "Netflix"}, {"tap", "play"}}),
                                 Dictionary::make({{"name", "YouTube"}, {"icon", "/y.png"}, {"appId", "1"}, {"chname", "YouTube"}, {"tap", "play"}})})));
}

// Icon requests form a queue with one request in flight. A reply, with or without an image,
// releases the next path, and an icon already received is answered from the cache.
TEST(SamsungWebSocketFeedback, IconsAreFetchedOneAtATimeAndCached) {
    SamsungWebSocket h;
    // Random paths keep an icon cached by an earlier run from answering the first fetch, which
    // would leave no request to observe.
    const std::string first = "/icons/" + hexString(randomDataWithLength(8).value()) + "/a.png";
    const std::string second = "/icons/" + hexString(randomDataWithLength(8).value()) + "/b.png";
    samsungWSFetchArtwork(*h.parser, first);
    samsungWSFetchArtwork(*h.parser, second);
    samsungWSFetchArtwork(*h.parser, first);
    // Three fetches, one request: the second path waits for the first reply, and asking again for
    // the first path adds nothing.
    EXPECT_EQ(h.namedRequests(), (std::vector<std::string>{".ICON STATUS param=" + first}));

    // The quote just before the closing parenthesis belongs to the JSON text, and the one after it
    // ends the raw literal. The path is therefore inserted between proper JSON quotes.
    h.deliver(R"({"event":"ed.apps.icon","data":{"iconPath":")" + first + R"(","imageBase64":"iVBORw0K"}})");
    EXPECT_EQ(h.namedRequests(), (std::vector<std::string>{".ICON STATUS param=" + first, ".ICON STATUS param=" + second}));
    ASSERT_EQ(h.delegate.feedback.size(), 1u);
    EXPECT_EQ(h.delegate.feedback[0].value.objectForKey("iconPath"), Value(first));
    EXPECT_EQ(h.delegate.feedback[0].value.objectForKey("imageData"), Value(*dataFromBase64String("iVBORw0K")));

    // No image: nothing reported, the queue still moves on.
    h.deliver(R"({"event":"ed.apps.icon","data":{"iconPath":")" + second + R"("}})");
    EXPECT_EQ(h.delegate.feedback.size(), 1u);
    // A cached icon is reported without a request.
    samsungWSFetchArtwork(*h.parser, first);
    // Still the two earlier requests, so this fetch was served without asking the TV.
    EXPECT_EQ(h.namedRequests().size(), 2u);
    ASSERT_EQ(h.delegate.feedback.size(), 2u);
    EXPECT_EQ(h.delegate.feedback[1].value.objectForKey("iconPath"), Value(first));
}

// Messages cut short anywhere give nothing.
TEST(SamsungWebSocketFeedback, TruncatedMessagesReportNothing) {
    const std::string message = R"({"event":"ed.installedApp.get","data":{"data":[{"name":"YouTube","icon":"/y.png"}]}})";
    SamsungWebSocket h;
    // Stops one short of the full length, since the whole message would rightly be reported. The
    // prefixes all go to the same harness, so this also shows that pieces of separate messages are
    // not joined into a readable one.
    for (std::size_t length = 0; length < message.size(); ++length) h.deliver(message.substr(0, length));
    EXPECT_TRUE(h.delegate.feedback.empty());
    SamsungSocketIO io;
    const std::string payload = R"({"plugin":"RemoteControl","api":"ProcessTouchDevice","result":true})";
    for (std::size_t length = 0; length < payload.size(); ++length) io.deliver(payload.substr(0, length));
    EXPECT_TRUE(io.delegate.feedback.empty());
}
