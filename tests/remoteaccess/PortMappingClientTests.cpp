// The NAT-PMP reply decoding, the gateway description and control URL rules, and the UPnP IGD
// client's SOAP actions against a fake gateway on loopback (faults miniupnpd does not produce).

#include <gtest/gtest.h>

#include "FakeGateway.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "remoteaccess/PMP.h"
#include "remoteaccess/UPNPIGD.h"
#include "remoteaccess/UPNPIGDDevice.h"

namespace {

using namespace FakeGatewayTexts;

// --- NAT-PMP replies ------------------------------------------------------------------------------

struct PostedReply {
    std::string name;
    Dictionary userInfo = Dictionary::make();
};

// Feeds one datagram to a new PMP object as if it came from the given sender and returns the
// notifications it caused. All six outcomes are observed, so an unexpected one shows up as well.
// Only what is posted during pmpReceiveData counts, since the observers are gone before the
// function returns.
std::vector<PostedReply> decode(const Bytes& datagram, const std::string& sender) {
    std::vector<PostedReply> posted;
    std::vector<ObserverToken> tokens;
    for (const char* name : {PMPDetermineExternalIPFinishedNotification, PMPDetermineExternalIPFailedNotification,
                             PMPAddMappingFinishedNotification, PMPAddMappingFailedNotification, PMPDeleteMappingFinishedNotification,
                             PMPDeleteMappingFailedNotification}) {
        tokens.push_back(NotificationCenter::defaultCenter().addObserverForName(
            name, nullptr, nullptr, [&posted](const Notification& n) { posted.push_back({n.name, n.userInfo}); }));
    }
    PMP pmp;
    // Replies are taken from this address alone, so it has to be set before the datagram is handed
    // over.
    pmp.setGatewayIPAddress("192.168.77.1");
    pmp.pmpReceiveData(datagram, sender);
    // The observers write to the local vector through a reference; one left registered would write
    // to it after it is gone.
    for (const auto& token : tokens) NotificationCenter::defaultCenter().removeObserver(token);
    return posted;
}

// Builds the 16 bytes of a mapping reply: version, opcode, result, four bytes of gateway time,
// both ports and the lifetime. Fields wider than a byte go most significant byte first, so port
// 20443 becomes 79, 219 (79 * 256 + 219) and a lifetime of 3600 becomes 0, 0, 14, 16.
Bytes mappingReply(int opcode, int result, int internalPort, int externalPort, std::uint32_t lifetime) {
    return Bytes{0, static_cast<std::uint8_t>(opcode), static_cast<std::uint8_t>(result >> 8), static_cast<std::uint8_t>(result), 0, 0, 1, 0,
                 static_cast<std::uint8_t>(internalPort >> 8), static_cast<std::uint8_t>(internalPort),
                 static_cast<std::uint8_t>(externalPort >> 8), static_cast<std::uint8_t>(externalPort),
                 static_cast<std::uint8_t>(lifetime >> 24), static_cast<std::uint8_t>(lifetime >> 16),
                 static_cast<std::uint8_t>(lifetime >> 8), static_cast<std::uint8_t>(lifetime)};
}

// Every case departs from an acceptable reply in one respect: sender, version, opcode or length.
// Lengths must match exactly, 12 bytes for an address and 16 for a mapping, so one byte more is
// refused just like one byte less.
TEST(PMPReplies, DroppedDatagramsPostNothing) {
    const Bytes address{0, 128, 0, 0, 0, 0, 0, 1, 11, 22, 33, 44};
    const struct {
        const char* what;
        Bytes datagram;
        const char* sender;
    } cases[] = {
        {"another host of the home network", address, "192.168.77.9"},
        {"version 1", Bytes{1, 128, 0, 0, 0, 0, 0, 1, 11, 22, 33, 44}, "192.168.77.1"},
        {"opcode 131", Bytes{0, 131, 0, 0, 0, 0, 0, 1, 11, 22, 33, 44}, "192.168.77.1"},
        {"11 bytes for an address", Bytes(address.begin(), address.end() - 1), "192.168.77.1"},
        {"13 bytes for an address", [&] { Bytes b = address; b.push_back(0); return b; }(), "192.168.77.1"},
        {"15 bytes for a mapping", [] { Bytes b = mappingReply(130, 0, 1, 1, 1); b.pop_back(); return b; }(), "192.168.77.1"},
        {"two bytes", Bytes{0, 128}, "192.168.77.1"},
    };
    for (const auto& c : cases) EXPECT_TRUE(decode(c.datagram, c.sender).empty()) << c.what;
}

TEST(PMPReplies, DecodedRepliesAndTheirErrors) {
    // The last four bytes are the address, one number each, which gives 11.22.33.44.
    auto posted = decode(Bytes{0, 128, 0, 0, 0, 0, 0, 1, 11, 22, 33, 44}, "192.168.77.1");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].name, PMPDetermineExternalIPFinishedNotification);
    EXPECT_EQ(posted[0].userInfo.stringForKey("externalIP"), "11.22.33.44");

    // Opcode 130 answers for TCP and 129, further down, for UDP. The ports and the lifetime must
    // come back as the numbers that were packed, which checks the byte order of each field.
    posted = decode(mappingReply(130, 0, 20443, 47148, 3600), "192.168.77.1");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].name, PMPAddMappingFinishedNotification);
    EXPECT_EQ(posted[0].userInfo.stringForKey("portType"), "tcp");
    EXPECT_EQ(posted[0].userInfo.integerForKey("internalPort"), 20443);
    EXPECT_EQ(posted[0].userInfo.integerForKey("externalPort"), 47148);
    EXPECT_EQ(posted[0].userInfo.integerForKey("lifetime"), 3600);

    // External port and lifetime 0 read as a delete's answer, whatever was asked.
    posted = decode(mappingReply(129, 2, 20443, 0, 0), "192.168.77.1");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].name, PMPDeleteMappingFailedNotification);
    EXPECT_EQ(posted[0].userInfo.stringForKey("portType"), "udp");
    // The reply carried result 2, and the error reports it as 102.
    EXPECT_EQ(posted[0].userInfo.dictionaryForKey("error")->integerForKey("code"), 102);

    // Result 9 has no code of its own here: the error gets code 0 and a general description,
    // unlike result 2 above.
    posted = decode(Bytes{0, 128, 0, 9, 0, 0, 0, 1, 0, 0, 0, 0}, "192.168.77.1");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].name, PMPDetermineExternalIPFailedNotification);
    EXPECT_EQ(posted[0].userInfo.dictionaryForKey("error")->integerForKey("code"), 0);
    EXPECT_EQ(posted[0].userInfo.dictionaryForKey("error")->stringForKey("description"), "PMP failed to determine external IP");
}

// --- Descriptions and control URLs ----------------------------------------------------------------

std::shared_ptr<UPNPIGDDevice> deviceAt(const std::string& location, const std::string& xml) {
    const std::string text = xml;
    // LOCATION is handed over as the search reply's header would give it, because relative control
    // URLs and the check of the host both start from it.
    return UPNPIGDDevice::deviceWithType("urn:schemas-upnp-org:device:InternetGatewayDevice:1", Bytes(text.begin(), text.end()),
                                         Dictionary::make({{"R-LOCATION", location}}));
}

TEST(UPNPIGDDevices, ControlURLStaysOnTheGateway) {
    const struct {
        const char* what;
        std::string location;
        std::string xml;
        std::optional<std::string> controlURL;
    } cases[] = {
        {"relative to LOCATION", "http://192.168.77.1:5000/rootDesc.xml", description(service("WANIPConnection:1", "/ctl/IPConn")),
         "http://192.168.77.1:5000/ctl/IPConn"},
        {"LOCATION without a port", "http://192.168.77.1/desc.xml", description(service("WANIPConnection:1", "ctl")),
         "http://192.168.77.1:80/ctl"},
        {"relative to URLBase", "http://192.168.77.1:5000/d.xml",
         description(service("WANIPConnection:1", "/ctl"), "http://192.168.77.1:6000/"), "http://192.168.77.1:6000/ctl"},
        {"absolute, used as given", "http://192.168.77.1:5000/d.xml",
         description(service("WANIPConnection:1", "http://192.168.77.1:7000/upnp/control?x=1")),
         "http://192.168.77.1:7000/upnp/control?x=1"},
        {"absolute, elsewhere", "http://192.168.77.1:5000/d.xml",
         description(service("WANIPConnection:1", "http://192.168.77.66:7000/ctl")), std::nullopt},
        {"URLBase elsewhere", "http://192.168.77.1:5000/d.xml", description(service("WANIPConnection:1", "/ctl"), "http://10.9.9.9:80/"),
         std::nullopt},
        {"not http", "http://192.168.77.1:5000/d.xml", description(service("WANIPConnection:1", "file://192.168.77.1/etc/passwd")),
         std::nullopt},
        {"no connection service", "http://192.168.77.1:5000/d.xml", description(service("Layer3Forwarding:1", "/l3f")), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto device = deviceAt(c.location, c.xml);
        // A refused control URL does not make the description unusable: the device still exists
        // and just has no URL to send actions to.
        ASSERT_TRUE(device) << c.what;
        EXPECT_EQ(device->controlURL(), c.controlURL) << c.what;
    }
}

// The first connection service in the document becomes the primary and the next the secondary,
// whether it is PPP or IP. The common interface service stands before both here and takes neither
// place.
TEST(UPNPIGDDevices, ConnectionServicesInDocumentOrder) {
    const auto device = deviceAt("http://192.168.77.1:5000/d.xml",
                                 description(service("WANCommonInterfaceConfig:1", "/cif") + service("WANPPPConnection:1", "/ppp") +
                                             service("WANIPConnection:1", "/ip")));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->primaryConnection()->stringForKey("controlURL"), "/ppp");
    EXPECT_EQ(device->secondaryConnection()->stringForKey("controlURL"), "/ip");
    EXPECT_EQ(device->commonInterface()->stringForKey("controlURL"), "/cif");
    device->swapConnections();
    // If the second call swapped back, the primary would be "/ppp" again and the next check would
    // fail.
    device->swapConnections();  // once only
    EXPECT_EQ(device->primaryConnection()->stringForKey("controlURL"), "/ip");
    // XML that breaks off yields no device at all, and neither does the document below, which
    // declares an entity of its own.
    EXPECT_FALSE(deviceAt("http://192.168.77.1/d.xml", "<root><device>"));
    EXPECT_FALSE(deviceAt("http://192.168.77.1/d.xml",
                          "<!DOCTYPE r [<!ENTITY a \"aaaa\">]><root><URLBase>&a;</URLBase></root>"));
}

TEST(UPNPIGDSoap, ValuesAreEscapedAndFaultsRead) {
    // The value holds the closing tag of its own element and all five characters that XML
    // reserves. Unescaped, it would end the element early and add another one to the request.
    const std::string body = UPNPIGD::soapBody("AddPortMapping", "urn:schemas-upnp-org:service:WANIPConnection:1",
                                               {{"NewPortMappingDescription", "</NewPortMappingDescription><x>&\"'"}});
    EXPECT_NE(body.find("<NewPortMappingDescription>&lt;/NewPortMappingDescription&gt;&lt;x&gt;&amp;&quot;&apos;</NewPortMappingDescription>"),
              std::string::npos)
        << body;
    // rfind with position 0 can match only at the very start, so this tests that the body begins
    // with the declaration and the envelope.
    EXPECT_EQ(body.rfind("<?xml version=\"1.0\"?>\r\n<s:Envelope", 0), 0u) << body;

    // The code and the text are taken from the UPnPError inside the fault's detail. A plain action
    // response, checked last, yields no fault.
    const auto fault = UPNPIGD::checkResponseForFault(
        "<s:Fault><detail><UPnPError><errorCode>725</errorCode><errorDescription>OnlyPermanentLeasesSupported</errorDescription>"
        "</UPnPError></detail></s:Fault>");
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->domain, "UPnPError");
    EXPECT_EQ(fault->code, 725);
    EXPECT_EQ(fault->description, "OnlyPermanentLeasesSupported");
    EXPECT_FALSE(UPNPIGD::checkResponseForFault("<u:AddPortMappingResponse/>"));
}

// --- The client against a fake gateway --------------------------------------------------------------

template <class Done>
void runUntil(Done done) {
    // Turns the current run loop so that the client's callbacks can arrive, for 10 seconds at
    // most. ASSERT_TRUE needs a function that returns void, which is why this helper gives nothing
    // back.
    ASSERT_TRUE(RunLoop::current()->runUntil(done, 10.0));
}

// The device is built from text made here and not fetched from the gateway, so the gateway's
// request list holds nothing but the SOAP actions a test triggers.
std::shared_ptr<UPNPIGDDevice> loopbackDevice(const FakeGateway& gateway, const std::string& services) {
    return deviceAt(gateway.location(), description(services));
}

TEST(UPNPIGDClient, ProbeFallsToTheSecondConnectionAndStaysThere) {
    FakeGateway gateway([](const FakeGateway::Request& request) -> FakeGateway::Reply {
        const std::string& action = request.soapAction;
        if (action.find("WANIPConnection") != std::string::npos) {
            return {200, response("GetExternalIPAddress", "<NewExternalIPAddress>0.0.0.0</NewExternalIPAddress>")};
        }
        if (action.find("GetExternalIPAddress") != std::string::npos) {
            // The line break and the spaces around the address must be trimmed before it is stored
            // in the device.
            return {200, response("GetExternalIPAddress", "<NewExternalIPAddress>\n 11.22.33.44 </NewExternalIPAddress>")};
        }
        return {200, response("AddPortMapping", "")};
    });
    auto upnp = std::make_shared<UPNPIGD>();
    const auto device = loopbackDevice(gateway, service("WANIPConnection:1", "/ip") + service("WANPPPConnection:1", "/ppp"));
    std::optional<bool> probed;
    upnp->probeDeviceForIGDSupport(device, [&](bool ok, const std::optional<Error>&) { probed = ok; });
    runUntil([&] { return probed.has_value(); });
    EXPECT_TRUE(*probed);
    EXPECT_EQ(device->externalIP(), "11.22.33.44");
    // The swap stays recorded in the device, so later actions go to the connection that worked
    // without probing again.
    EXPECT_TRUE(device->swappedConnections());

    std::optional<bool> added;
    upnp->addDevicePortMapping(device, "127.0.0.1", "20443", std::nullopt, "20443", "TCP", 3600,
                               [&](bool ok, const std::optional<Error>&) { added = ok; });
    runUntil([&] { return added.has_value(); });
    EXPECT_TRUE(*added);
    const auto requests = gateway.requests();
    // Two probes, one for each connection, and then the mapping: the third request is the one
    // examined below.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].soapAction, "\"urn:schemas-upnp-org:service:WANPPPConnection:1#AddPortMapping\"");
    EXPECT_NE(requests[2].body.find("<NewLeaseDuration>3600</NewLeaseDuration>"), std::string::npos);
    EXPECT_NE(requests[2].body.find("<NewPortMappingDescription>Veltis Sync Remote Access</NewPortMappingDescription>"),
              std::string::npos);
}

TEST(UPNPIGDClient, AddAndDeleteReportWhatTheGatewayDid) {
    struct Case {
        const char* what;
        int status;  // 0: the gateway closes without a reply
        std::string body;
        bool succeeds;
        // -3 stands for a failure that brought no UPnP fault, as with the 404 page and the closed
        // connection; 0 means that no error was passed.
        std::int64_t faultCode;
    };
    const Case cases[] = {
        {"accepted", 200, response("X", ""), true, 0},
        {"fault 725", 500, fault(725, "OnlyPermanentLeasesSupported"), false, 725},
        {"fault 718", 500, fault(718, "ConflictInMappingEntry"), false, 718},
        {"error page", 404, "<html>not here</html>", false, -3},
        {"no reply", 0, "", false, -3},
    };
    for (const Case& c : cases) {
        // The same reply is given to every request, so the add and the delete in one round meet
        // the same behaviour.
        FakeGateway gateway([&](const FakeGateway::Request&) { return FakeGateway::Reply{c.status, c.body}; });
        auto upnp = std::make_shared<UPNPIGD>();
        const auto device = loopbackDevice(gateway, service("WANIPConnection:1", "/ctl"));
        std::optional<bool> added;
        std::optional<Error> error;
        upnp->addDevicePortMapping(device, "127.0.0.1", "20443", std::nullopt, "20443", "TCP", 0, [&](bool ok, const std::optional<Error>& e) {
            added = ok;
            error = e;
        });
        runUntil([&] { return added.has_value(); });
        EXPECT_EQ(*added, c.succeeds) << c.what;
        // An absent error is turned into 0 to compare with the table, so a success that carried an
        // error would fail here.
        EXPECT_EQ(error ? error->code : 0, c.faultCode) << c.what;
        std::optional<bool> deleted;
        upnp->deleteDevicePortMapping(device, "20443", "TCP", std::nullopt, [&](bool ok) { deleted = ok; });
        runUntil([&] { return deleted.has_value(); });
        EXPECT_EQ(*deleted, c.succeeds) << c.what;
        const auto requests = gateway.requests();
        // One request for the add and one for the delete: after a fault, an error page or a
        // hang-up neither is sent again.
        ASSERT_EQ(requests.size(), 2u) << c.what;
        EXPECT_NE(requests[0].body.find("<NewLeaseDuration>0</NewLeaseDuration>"), std::string::npos) << c.what;
        // The remote host was given as nullopt, yet its element is sent, empty, and ahead of the
        // port and the protocol.
        EXPECT_NE(requests[1].body.find("<NewRemoteHost></NewRemoteHost><NewExternalPort>20443</NewExternalPort><NewProtocol>TCP</NewProtocol>"),
                  std::string::npos)
            << c.what;
    }
}

TEST(UPNPIGDClient, MappingListEndsAtTheFirstMissingEntryAndIsBounded) {
    const auto entry = [](const std::string& body) {
        const std::size_t at = body.find("<NewPortMappingIndex>");
        // The opening tag is 21 characters long, so the number starts right after it, and stoi
        // stops at the "<" of the closing tag.
        return std::stoi(body.substr(at + 21));
    };
    {
        FakeGateway gateway([&](const FakeGateway::Request& request) -> FakeGateway::Reply {
            const int index = entry(request.body);
            // Indexes 0, 1 and 2 are answered and index 3 gets fault 713. That fault is the normal
            // end of the list, so the client makes four requests and reports three entries.
            if (index >= 3) return {500, fault(713, "SpecifiedArrayIndexInvalid")};
            return {200, response("GetGenericPortMappingEntry", "<NewRemoteHost></NewRemoteHost><NewExternalPort>" +
                                                                    std::to_string(30000 + index) +
                                                                    "</NewExternalPort><NewProtocol>TCP</NewProtocol>")};
        });
        auto upnp = std::make_shared<UPNPIGD>();
        std::optional<std::vector<Dictionary>> listed;
        upnp->queryDevicePortMappings(loopbackDevice(gateway, service("WANIPConnection:1", "/ctl")),
                                      [&](const std::vector<Dictionary>& entries) { listed = entries; });
        runUntil([&] { return listed.has_value(); });
        ASSERT_EQ(listed->size(), 3u);
        EXPECT_EQ(gateway.requests().size(), 4u);
        // The gateway sent this element empty, and an empty value is left out of the entry.
        EXPECT_FALSE((*listed)[0].containsKey("NewRemoteHost"));
        EXPECT_EQ((*listed)[2].stringForKey("NewExternalPort"), "30002");
    }
    {
        // A gateway that answers every index with the same entry.
        FakeGateway gateway([&](const FakeGateway::Request&) -> FakeGateway::Reply {
            return {200, response("GetGenericPortMappingEntry", "<NewExternalPort>1</NewExternalPort>")};
        });
        auto upnp = std::make_shared<UPNPIGD>();
        std::optional<std::vector<Dictionary>> listed;
        upnp->queryDevicePortMappings(loopbackDevice(gateway, service("WANIPConnection:1", "/ctl")),
                                      [&](const std::vector<Dictionary>& entries) { listed = entries; });
        // One request goes out for each entry up to the maximum, so this run gets more time than
        // the usual 10 seconds.
        ASSERT_TRUE(RunLoop::current()->runUntil([&] { return listed.has_value(); }, 60.0));
        EXPECT_EQ(static_cast<std::int64_t>(listed->size()), UPNPIGD::maximumPortMappingEntries);
        // The client stops on reaching the maximum and does not ask for one index more.
        EXPECT_EQ(static_cast<std::int64_t>(gateway.requests().size()), UPNPIGD::maximumPortMappingEntries);
    }
}

TEST(UPNPIGDClient, RefusedControlURLSendsNothing) {
    FakeGateway gateway([](const FakeGateway::Request&) { return FakeGateway::Reply{200, response("X", "")}; });
    auto upnp = std::make_shared<UPNPIGD>();
    // LOCATION on loopback, controlURL on another machine.
    const auto device = loopbackDevice(gateway, service("WANIPConnection:1", "http://192.0.2.7:80/ctl"));
    std::optional<bool> added;
    upnp->addDevicePortMapping(device, "127.0.0.1", "20443", std::nullopt, "20443", "TCP", 0,
                               [&](bool ok, const std::optional<Error>&) { added = ok; });
    // The refusal still reaches the callback, as a failure, so a caller waiting for an answer gets
    // one.
    runUntil([&] { return added.has_value(); });
    EXPECT_FALSE(*added);
    // The action is not sent to the host of LOCATION instead; this gateway would have accepted it.
    EXPECT_TRUE(gateway.requests().empty());
}

}  // namespace
