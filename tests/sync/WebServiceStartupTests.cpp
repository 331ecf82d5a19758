// The sync object's local web service: start and stop, the device description, and the events of
// handsets' event streams.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "activities/ActivityControllerManager.h"
#include "activities/ActivityFixtures.h"
#include "activities/TriggerController.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/FakeDevices.h"
#include "foundation/CollectionHelpers.h"
#include "foundation/DataHelpers.h"
#include "foundation/StringParsing.h"
#include "net/URLConnectionQueue.h"
#include "platform/JSONSerialization.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/NetworkNamespace.h"
#include "support/SmallDisk.h"
#include "sync/TovrinSync.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceConnection.h"
#include "webservice/TovrinWebServiceIdentity.h"
#include "webservice/TovrinWebServiceInstance.h"

namespace {

// Kept by value, because the span handed to the event handler does not own the events it shows.
struct HandledWebServiceEvent {
    Dictionary params;
    std::int64_t type;
};

class WebServiceStartupTests : public ::testing::Test {
protected:
    // Outside the hub role the service opens a plain port only. The tests that need TLS switch the
    // role on themselves and off again at their end.
    void SetUp() override { TovrinApplication::shared().setTovrinAgent(false); }
    // Runs even when an assertion has left the test early, so no listening port outlives it.
    void TearDown() override { sync_.stopWebService(); }

    // The tests ask for port 0 and let the system choose, so the real port has to be read back.
    // The plain instance is the first in the list, in the hub role too. Zero means there is no
    // service or no instance.
    std::uint16_t plainPort() {
        auto service = sync_.webService();
        if (!service || service->instances().empty()) return 0;
        return service->instances().front()->listenPort();
    }

    // Events the sync object pushes to the event streams, recorded instead.
    std::vector<HandledWebServiceEvent>& recordSentEvents() {
        // The reference returned below is to the member itself, so a test can take it once and
        // watch it grow as more events are handled.
        sync_.setWebServiceEventHandler([this](std::span<const TovrinEvent> events) {
            for (const TovrinEvent& event : events) sent_.push_back({event.params, event.type});
        });
        return sent_;
    }

    // Builds an event in the shape a handset sends: `params` is not a nested dictionary but an
    // archive packed into a string.
    static Value eventOf(std::int64_t type, const Dictionary& params) {
        return Value(Dictionary::make({{"type", type}, {"params", *archivedString(params)}}));
    }

    TovrinSync sync_;
    std::vector<HandledWebServiceEvent> sent_;
};

// Collects standard output alone; the exit status and error output are not looked at. If the
// command cannot be started the result is empty, so callers judge by the text they expect.
std::string run(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t read = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, read);
        pclose(pipe);
    }
    return output;
}

TEST_F(WebServiceStartupTests, StartsOnceAndStopsCleanly) {
    // Port 0 lets the system pick a free port, so the tests do not collide with another service on
    // the machine.
    sync_.startWebServiceOnPorts(0, 0);
    // This pointer keeps the service alive past the stop, which is what lets the test see below
    // that its instances and its event handler are gone.
    const auto service = sync_.webService();
    ASSERT_TRUE(service);
    ASSERT_EQ(service->instances().size(), 1u);  // not the hub role: plain only
    EXPECT_FALSE(service->instances().front()->useSSL());
    // A second start while running changes nothing: the service object stays the same and no
    // second listener is added.
    sync_.startWebServiceOnPorts(0, 0);
    EXPECT_EQ(sync_.webService(), service);
    EXPECT_EQ(service->instances().size(), 1u);

    sync_.stopWebService();
    EXPECT_FALSE(sync_.webService());
    EXPECT_TRUE(service->instances().empty());
    EXPECT_FALSE(service->eventHandler());
    EXPECT_EQ(sync_.countOfActiveWebServiceConnections(), 0u);
    EXPECT_FALSE(sync_.webServiceExternalURL());

    // Stopped: events to handsets go nowhere.
    auto& sent = recordSentEvents();
    // With the service stopped and the handler removed, a heartbeat has nowhere to be answered and
    // must pass without harm.
    sync_.setWebServiceEventHandler(nullptr);
    sync_.receivedEventFromWebService(eventOf(14, Dictionary::make({{"client_time", "1"}})), nullptr);
    EXPECT_TRUE(sent.empty());
}

TEST_F(WebServiceStartupTests, ServesTheDeviceDescriptionOverHTTP) {
    sync_.startWebServiceOnPorts(0, 0);
    const std::uint16_t port = plainPort();
    ASSERT_NE(port, 0);
    // popen() and the reads hold this thread until curl has finished, so the main loop does not
    // turn meanwhile and the page has to be served without it.
    const std::string output =
        run("curl -s -i --max-time 10 http://127.0.0.1:" + std::to_string(port) + "/upnp/Tovrin.xml");
    ASSERT_NE(output.find("200"), std::string::npos) << output;
    EXPECT_NE(output.find("Content-Type: text/xml"), std::string::npos) << output;
    // curl's -i puts the headers ahead of the body. They end at the first blank line, and the four
    // characters of that separator are skipped to get the body alone.
    const auto bodyStart = output.find("\r\n\r\n");
    ASSERT_NE(bodyStart, std::string::npos);
    EXPECT_EQ(output.substr(bodyStart + 4), TovrinSync::upnpDeviceDescription());
}

TEST_F(WebServiceStartupTests, DeviceDescriptionNamesTheHome) {
    setDocumentValue(Value("H-UPNP-1"), "home");
    // Index 13 is the fourteenth line; the next test checks the count of lines that this position
    // relies on.
    EXPECT_EQ(componentsSeparatedByString(TovrinSync::upnpDeviceDescription(), "\n")[13], "    <UDN>uuid:H-UPNP-1</UDN>");
}

TEST_F(WebServiceStartupTests, DeviceDescriptionWithoutHomeHasAnEmptyUDN) {
    setDocumentValue(Value(), "home");
    const std::string body = TovrinSync::upnpDeviceDescription();
    const auto lines = componentsSeparatedByString(body, "\n");
    // Twenty-five lines without a closing newline: one at the end would add an empty twenty-sixth
    // part to the split.
    ASSERT_EQ(lines.size(), 25u);
    EXPECT_NE(body.back(), '\n');
    EXPECT_EQ(lines[0], R"(<?xml version="1.0" encoding="utf-8"?>)");
    EXPECT_EQ(lines[8], std::string("    <friendlyName>") + TovrinApplication::bundleName + "</friendlyName>");
    EXPECT_EQ(lines[12], "    <modelNumber>" + TovrinApplication::shared().applicationVersion() + "</modelNumber>");
    // Without a home the line stays and the id after "uuid:" is empty, so the lines below do not
    // move up.
    EXPECT_EQ(lines[13], "    <UDN>uuid:</UDN>");
    EXPECT_EQ(lines[24], "</root>");
}

TEST_F(WebServiceStartupTests, HeartbeatIsAnsweredWithBothTimes) {
    sync_.startWebServiceOnPorts(0, 0);
    auto& sent = recordSentEvents();
    // 14 is the heartbeat and 15 its answer. The client's time comes back as the same text it was
    // sent as, and no connection is needed for this event.
    sync_.receivedEventFromWebService(eventOf(14, Dictionary::make({{"client_time", "12.5"}})), nullptr);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 15);
    EXPECT_EQ(sent[0].params.stringForKey("client_time"), "12.5");
    const auto serverTime = sent[0].params.stringForKey("server_time");
    ASSERT_TRUE(serverTime);
    // Seconds since 1970 are well above this floor, whereas zero or a time counted from the
    // machine's start would fall below it.
    EXPECT_GT(std::stod(*serverTime), 1.6e9);

    // No client time to carry: the answer still comes, with an empty one.
    sync_.receivedEventFromWebService(eventOf(14, Dictionary::make({{"client_time", 3}})), nullptr);
    ASSERT_EQ(sent.size(), 2u);
    // The time was sent as the number 3, not as text, so it counts as absent; it is not turned
    // into "3".
    EXPECT_EQ(sent[1].params.stringForKey("client_time"), "");
}

TEST_F(WebServiceStartupTests, BadEventsAreIgnored) {
    sync_.startWebServiceOnPorts(0, 0);
    auto& sent = recordSentEvents();
    // In turn: nothing, plain text, a heartbeat whose type is the text "14", two types that get no
    // answer from the hub (15 is itself the answer), and a subscription whose params cannot be
    // unpacked. None may bring forth an event.
    const std::vector<Value> events = {
        Value(),
        Value("not a dictionary"),
        Value(Dictionary::make({{"type", "14"}, {"params", *archivedString(Dictionary::make({{"client_time", "1"}}))}})),
        eventOf(3, Dictionary::make({{"client_time", "1"}})),
        eventOf(15, Dictionary::make({{"client_time", "1"}})),
        Value(Dictionary::make({{"type", 10}, {"params", "not an archive"}})),
    };
    for (const Value& event : events) sync_.receivedEventFromWebService(event, nullptr);
    EXPECT_TRUE(sent.empty());
}

TEST_F(WebServiceStartupTests, URLRequestFromAnUnauthenticatedConnectionIsNotFetched) {
    sync_.startWebServiceOnPorts(0, 0);
    const std::string queueUUID = "Q-WEB-1";
    // Passing no connection stands for a sender that has not logged in. The address is port 1 on
    // loopback, so even a request wrongly let through would not leave the machine.
    sync_.receivedEventFromWebService(eventOf(11, Dictionary::make({{"queue_uuid", queueUUID},
                                                                    {"connection_uuid", "C-1"},
                                                                    {"url_string", "http://127.0.0.1:1/x"},
                                                                    {"timeout", 1},
                                                                    {"retries", 0}})),
                                      nullptr);
    auto queue = URLConnectionQueueManager::queueWithUUID(queueUUID);
    // The queue is there, so the missing entry checked next means that the request was not taken
    // up, not that the lookup went to the wrong place.
    ASSERT_TRUE(queue);
    EXPECT_FALSE(queue->urlConnectionForUUID("C-1"));
}

TEST_F(WebServiceStartupTests, ConnectAndDisconnectKeepTheConnectedFlagCurrent) {
    sync_.startWebServiceOnPorts(0, 0);
    const std::uint16_t port = plainPort();
    ASSERT_NE(port, 0);
    // The flag is static and may be left over from another test; cleared, it can become true below
    // only through the new connection.
    TriggerController::setWebServiceConnectionActive(false);

    // A bare TCP connection on which nothing is sent: being connected is enough to count, without
    // a request.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The flag follows on the main loop some time after connect() returns, hence the wait instead
    // of a direct check.
    EXPECT_TRUE(RunLoop::main().runUntil([] { return TriggerController::isWebServiceConnectionActive(); }, 10));
    EXPECT_EQ(sync_.countOfActiveWebServiceConnections(), 1u);

    // Closing the socket is the only sign the service gets that the peer has gone; flag and count
    // both have to follow from it.
    close(fd);
    EXPECT_TRUE(RunLoop::main().runUntil([] { return !TriggerController::isWebServiceConnectionActive(); }, 10));
    EXPECT_EQ(sync_.countOfActiveWebServiceConnections(), 0u);
}

TEST_F(WebServiceStartupTests, HubWithoutCertificateServesPlainAtOnceAndTLSOnceGenerated) {
    // The role and the "mastermode" default live beyond the fixture, so both are undone at the end
    // of the test.
    TovrinApplication::shared().setTovrinAgent(true);
    UserDefaults::standardUserDefaults().setBool(true, "mastermode");
    ASSERT_FALSE(TovrinWebServiceIdentity::certificatePEM());  // a fresh home has none

    sync_.startWebServiceOnPorts(0, 0);
    const auto service = sync_.webService();
    ASSERT_TRUE(service);
    // At least one, not exactly one: the TLS instance is added when the certificate is ready,
    // which may already have happened.
    ASSERT_GE(service->instances().size(), 1u);
    EXPECT_FALSE(service->instances().front()->useSSL());
    // The certificate is generated while the service is running, and the TLS port appears as the
    // main loop turns. The 30 s leave room for a slow machine.
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return service->sslPort().has_value(); }, 30));
    EXPECT_TRUE(TovrinWebServiceIdentity::certificatePEM());
    // The external port is the default one although the TLS listener itself sits on a port chosen
    // by the system.
    EXPECT_EQ(service->externalPort(), TovrinWebService::defaultSSLPort);  // no configured external port

    // With the certificate in place a new start brings TLS up at once.
    sync_.stopWebService();
    sync_.startWebServiceOnPorts(0, 0);
    // No loop is turned between start and check, so TLS must be up when the start returns.
    EXPECT_TRUE(sync_.webService()->sslPort().has_value());

    // Storing the certificate changed the configuration; its notice reaches the main queue
    // before this marker, so it cannot log out the handsets of a later test.
    bool drained = false;
    RunLoop::main().perform([&] { drained = true; });
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return drained; }, 10));
    sync_.stopWebService();
    UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
    TovrinApplication::shared().setTovrinAgent(false);
}

// A first start on a full disk: the identity cannot be written, so the TLS port stays closed (the
// plain one serves); it opens by itself once there is room for the identity.
TEST_F(WebServiceStartupTests, AFirstStartOnAFullDiskOpensTheTLSPortOnceTheIdentityCanBeWritten) {
    // The disk below is mounted over the settings directory, so the test needs mounts of its own.
    RUN_WITH_OWN_MOUNTS();
    TovrinApplication::shared().setTovrinAgent(true);
    UserDefaults::standardUserDefaults().setBool(true, "mastermode");
    std::string whyNot;
    // A small volume is quickly filled. Mounted on the settings directory, it takes the identity's
    // files and also hides any that were there before.
    const auto disk = SmallDisk::mount(TovrinApplication::shared().settingsDirectory(), 256 * 1024, &whyNot);
    ASSERT_TRUE(disk) << whyNot;
    // Filled before the service starts, so that the very first attempt to write the identity
    // already fails.
    disk->fill();
    ASSERT_FALSE(TovrinWebServiceIdentity::certificatePEM());

    sync_.startWebServiceOnPorts(0, 0);
    const auto service = sync_.webService();
    ASSERT_TRUE(service);
    EXPECT_NE(plainPort(), 0);
    // A first attempt and its retry a second later both fail.
    EXPECT_FALSE(RunLoop::main().runUntil([&] { return service->sslPort().has_value(); }, 2.5));
    // The failed attempts must not leave a partial certificate file either, since a later start
    // could find it.
    EXPECT_FALSE(std::filesystem::exists(TovrinWebServiceIdentity::certificateFile()));

    disk->makeRoom();
    // The service is not restarted: its own repeated attempts have to notice the room and open the
    // port.
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return service->sslPort().has_value(); }, 30));
    EXPECT_TRUE(TovrinWebServiceIdentity::certificatePEM());
    const std::string port = std::to_string(*service->sslPort());
    // The certificate is the hub's own, which curl would reject without -k. The page is thrown
    // away and the status code printed alone, which is why the answer can be compared as a whole.
    const std::string answer = run("curl -sS -k --max-time 10 -o /dev/null -w '%{http_code}' https://127.0.0.1:" + port + "/upnp/Tovrin.xml");
    EXPECT_EQ(answer, "200");

    bool drained = false;  // the stored certificate's configuration notice, within this test
    RunLoop::main().perform([&] { drained = true; });
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return drained; }, 10));
    sync_.stopWebService();
    UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
    TovrinApplication::shared().setTovrinAgent(false);
}

// A handset on a real event stream over TLS (npm ws), in the hub role.
class WebServiceStreamTests : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        // A skip here also skips the test body, but TearDown still runs, so TearDown has to cope
        // with a service that was never started.
        if (!LocalServers::havePrograms({"node"}, &whyNot)) GTEST_SKIP() << whyNot;
        if (!std::filesystem::exists(LocalServers::testsDirectory() + "/node/node_modules/ws")) GTEST_SKIP() << "npm ws is not installed";
        TovrinApplication::shared().setTovrinAgent(true);
        UserDefaults::standardUserDefaults().setBool(true, "mastermode");
        // With an identity in place TLS comes up at once; storing a newly generated certificate
        // would change the agent record and log every handset out.
        ASSERT_TRUE(TovrinWebServiceIdentity::ensureIdentity());
        sync_.startWebServiceOnPorts(0, 0);
        service_ = sync_.webService();
        ASSERT_TRUE(service_);
        auto& api = service_->api();
        // Registered only if the route is missing, so a service that already has it keeps its own
        // handler. The closure refers to the API object, which belongs to the service this fixture
        // holds on to.
        if (!api.getRouter().handlerForPath("/api/v1/stream")) {
            api.registerMethod("GET", "/api/v1/stream", [&api](const auto& request, const auto& instance) {
                return api.getStreamWithRequest(request, instance);
            });
        }
        ASSERT_TRUE(service_->sslPort().has_value());
        // The cookie is taken straight from the authenticator, so the peer counts as logged in
        // without pairing or a login request.
        cookie_ = service_->authenticator().authenticationCookieForServerURL(std::nullopt)->value;
    }
    void TearDown() override {
        sync_.stopWebService();
        UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
        TovrinApplication::shared().setTovrinAgent(false);
    }

    // The same event as eventOf() builds elsewhere, but written out as the JSON text that travels
    // over the stream.
    static std::string eventText(std::int64_t type, const Dictionary& params) {
        const auto data = JSONSerialization::dataWithJSONObject(Dictionary::make({{"type", type}, {"params", *archivedString(params)}}));
        return std::string(data->begin(), data->end());
    }

    // Runs the peer while the main loop handles the events; the messages it read, decoded.
    std::vector<Dictionary> exchange(std::int64_t wanted, const std::vector<std::string>& outgoing) {
        // After the address and the cookie the peer is told which event type ends the exchange,
        // then the texts to send, in order.
        std::vector<std::string> command = {"/usr/bin/env", "node", LocalServers::testsDirectory() + "/sync/event_sender_peer.js",
                                            "wss://127.0.0.1:" + std::to_string(*service_->sslPort()) + "/api/v1/stream", cookie_,
                                            std::to_string(wanted)};
        command.insert(command.end(), outgoing.begin(), outgoing.end());
        std::atomic<bool> done{false};
        NetworkNamespace::CommandResult result;
        // The peer gets its own thread because its events are handled on the main loop; waiting
        // for the process here would leave them unhandled and the peer without an answer. `result`
        // is written before `done` is set and read after the join.
        std::thread peer([&] {
            result = NetworkNamespace::run(command, {{"NODE_PATH", LocalServers::testsDirectory() + "/node/node_modules"}});
            done = true;
        });
        RunLoop::main().runUntil([&] { return done.load(); }, 60);
        peer.join();
        lastOutput_ = result.output;
        std::vector<Dictionary> decoded;
        // Other output may come ahead of the report, so it is looked for by its opening brace and
        // quote and cut at the end of that line. If no newline follows, the length becomes very
        // large and substr() stops at the end of the text.
        const std::size_t start = result.output.find("{\"");
        if (start == std::string::npos) {
            ADD_FAILURE() << result.output;
            return decoded;
        }
        const std::string line = result.output.substr(start, result.output.find('\n', start) - start);
        const Value report = JSONSerialization::JSONObjectWithData(Bytes(line.begin(), line.end()));
        EXPECT_FALSE(report.asDictionary()->objectForKey("timeout").asBool().value_or(false)) << result.output;
        for (const Value& message : report.asDictionary()->arrayForKey("messages").value_or(Array::make())) {
            // Decoded in layers: the report is JSON, each message in it is again JSON text, and
            // the params inside that are an archive in a string. A message that is not a
            // dictionary is passed over.
            const std::string text = *message.asString();
            const auto event = JSONSerialization::JSONObjectWithData(Bytes(text.begin(), text.end())).asDictionary();
            if (!event) continue;
            auto params = dictionaryWithArchivedString(event->stringForKey("params").value_or(""));
            auto entry = MutableDictionary::make();
            entry.setObject(event->objectForKey("type"), "type");
            // Params that cannot be unpacked are left out while the type is kept, so a test has to
            // check for them before using them.
            if (params) entry.setObject(Value(*params), "params");
            decoded.push_back(entry.copy());
        }
        return decoded;
    }

    TovrinSync sync_;
    std::shared_ptr<TovrinWebService> service_;
    std::string cookie_;
    std::string lastOutput_;  // what the peer printed
};

TEST_F(WebServiceStreamTests, HeartbeatOverTheStreamIsAnsweredOnIt) {
    // The unreadable text goes first, to show that it neither ends the stream nor gets a reply:
    // the heartbeat behind it is answered, and that answer is the one message read.
    const auto messages = exchange(15, {"not json", eventText(14, Dictionary::make({{"client_time", "12.5"}}))});
    ASSERT_EQ(messages.size(), 1u) << lastOutput_;
    EXPECT_EQ(messages[0].integerForKey("type"), 15);
    const auto params = messages[0].dictionaryForKey("params");
    ASSERT_TRUE(params);
    EXPECT_EQ(params->stringForKey("client_time"), "12.5");
    EXPECT_TRUE(params->stringForKey("server_time"));
}

TEST_F(WebServiceStreamTests, URLRequestFromALoggedInHandsetIsFetchedAndReported) {
    // Port 1 on loopback refuses: the result still comes back as event 12.
    const auto messages = exchange(12, {eventText(11, Dictionary::make({{"queue_uuid", "Q-STREAM-1"},
                                                                        {"connection_uuid", "C-STREAM-1"},
                                                                        {"url_string", "http://127.0.0.1:1/x"},
                                                                        {"timeout", 5},
                                                                        {"retries", 0}}))});
    ASSERT_FALSE(messages.empty()) << lastOutput_;
    // The exchange ends with the awaited type, so the result is the last message, whatever arrived
    // before it. Its two ids tie it to the request.
    const auto params = messages.back().dictionaryForKey("params");
    ASSERT_TRUE(params);
    EXPECT_EQ(params->stringForKey("queue_uuid"), "Q-STREAM-1");
    EXPECT_EQ(params->stringForKey("connection_uuid"), "C-STREAM-1");
}

// A raw device command (event 4) reaches the device only from a handset that logged in.
Dictionary rawCommandFor(const std::string& deviceUUID, const std::string& code) {
    return Dictionary::make({{"device_uuid", deviceUUID}, {"command_name", "POWER"}, {"raw_command", code}, {"delay", 0},
                             {"repeat", 0}, {"toggle_power", false}, {"hub_relay", false}});
}

// Sets the document's rooms to a single room with one device that points at the fake device's
// loopback port, so a command that gets through is received within the test.
void installLoopbackDevice(const std::string& uuid, std::uint16_t port) {
    const Dictionary device = Dictionary::make(
        {{"uuid", uuid}, {"name", "Box"}, {"method", "binary"}, {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(port)}});
    setDocumentValue(Value(Array::make({Dictionary::make({{"uuid", "R-RAW"}, {"name", "Den"}, {"devices", Array::make({device})}})})),
                     "rooms");
}

TEST_F(WebServiceStreamTests, RawCommandFromALoggedInHandsetReachesTheDevice) {
    FakeDevice device;
    installLoopbackDevice("D-RAW-1", device.port());
    // The heartbeat's answer comes after the command was handled: events are handled in order.
    const auto messages =
        exchange(15, {eventText(4, rawCommandFor("D-RAW-1", "PWR1")), eventText(14, Dictionary::make({{"client_time", "1"}}))});
    ASSERT_FALSE(messages.empty()) << lastOutput_;
    // The answer on the stream shows that the command was handled, but its bytes may still be on
    // their way to the device, so the loop is turned until they arrive.
    EXPECT_TRUE(runUntil([&] { return device.received() == "PWR1"; })) << device.received();
    // Closed while the fake device at the other end still exists.
    TovrinApplication::shared().closeAllControllers();
}

TEST_F(WebServiceStartupTests, RawCommandFromAnUnauthenticatedConnectionIsNotSent) {
    sync_.startWebServiceOnPorts(0, 0);
    FakeDevice device;
    installLoopbackDevice("D-RAW-2", device.port());
    // A connection object that never logged in. It is tried beside no connection at all, and both
    // must be refused.
    auto stranger = std::make_shared<TovrinWebServiceConnection>();
    sync_.receivedEventFromWebService(eventOf(4, rawCommandFor("D-RAW-2", "PWR1")), stranger);
    sync_.receivedEventFromWebService(eventOf(4, rawCommandFor("D-RAW-2", "PWR1")), nullptr);
    // Gives a command that was wrongly let through time to arrive; without the pause the checks
    // below could pass too early.
    runFor(0.3);
    EXPECT_EQ(device.received(), "");
    // Stronger than having received nothing: the device was not even connected to, and the next
    // check shows that no controller was made for it.
    EXPECT_EQ(device.accepted(), 0);
    EXPECT_FALSE(TovrinApplication::shared().controllerForDeviceUUID(std::string("D-RAW-2")));
    // Empties the shared configuration, so the room and its device do not carry over into later
    // tests.
    TovrinConfiguration::shared().setCurrentTovrinData(Value());
}

// The service is not started here. Events are handed to the sync object directly, along with the
// connection they are meant to have come from.
class WebServiceSubscriptionTests : public ActivityTest {
protected:
    static Value eventOf(std::int64_t type, const Dictionary& params) {
        return Value(Dictionary::make({{"type", type}, {"params", *archivedString(params)}}));
    }
    TovrinSync sync_;
};

TEST_F(WebServiceSubscriptionTests, ClosingAConnectionDetachesItsActivityControllers) {
    ActivityControllerManager& manager = ActivityControllerManager::shared();
    auto first = std::make_shared<TovrinWebServiceConnection>();
    auto second = std::make_shared<TovrinWebServiceConnection>();
    sync_.receivedEventFromWebService(eventOf(10, Dictionary::make({{"activity_uuid", "A-1"}})), first);
    sync_.receivedEventFromWebService(eventOf(10, Dictionary::make({{"activity_uuid", "A-1"}})), second);
    // Subscriptions are counted per connection: two connections on the same activity make 2, not
    // 1.
    EXPECT_EQ(manager.connectionCountForActivity("A-1"), 2u);

    // Type 2 reports that a connection has closed and needs no params. It must detach the one it
    // came with and leave the other subscribed, so the count goes from 2 to 1 and then to 0.
    sync_.receivedEventFromWebService(Value(Dictionary::make({{"type", 2}})), first);
    EXPECT_EQ(manager.connectionCountForActivity("A-1"), 1u);
    sync_.receivedEventFromWebService(Value(Dictionary::make({{"type", 2}})), second);
    EXPECT_EQ(manager.connectionCountForActivity("A-1"), 0u);
}

// A subscription the hub cannot read subscribes nothing, and the log says what was wrong with it.
TEST_F(WebServiceSubscriptionTests, AnUnreadableSubscriptionIsLoggedWithWhatWasWrong) {
    const auto connection = std::make_shared<TovrinWebServiceConnection>();
    // Proper base64 around bytes that are no archive, so the text passes the first decoding and is
    // refused by the unpacking itself.
    const std::string notAnArchive = base64EncodedString(bytesFromString("a handset's own bytes"));
    struct Case {
        Value event;
        const char* said;
    };
    // Each case gets one step further than the one before: no params, params that do not unpack,
    // an archive that holds an array where a dictionary is needed, and a dictionary without the
    // needed key.
    const Case cases[] = {
        {Value(Dictionary::make({{"type", 10}})), "its params are unreadable (no params)"},
        {Value(Dictionary::make({{"type", 10}, {"params", notAnArchive}})), "its params are unreadable (archive refused: "},
        {Value(Dictionary::make({{"type", 10}, {"params", *archivedString(Array::make({Value("A-1")}))}})),
         "its params are unreadable (invalid archive class"},
        {eventOf(10, Dictionary::make({{"activity", "A-1"}})), "its params have no \"activity_uuid\" text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        // A new capture for each case, so a line logged for an earlier one cannot satisfy the
        // search.
        LogCapture log;
        sync_.receivedEventFromWebService(c.event, connection);
        EXPECT_NE(log.text().find(std::string("TovrinSync: activity subscription (10) dropped: ") + c.said), std::string::npos) << log.text();
        // "(null)" would show that a reason was put into the message without its text.
        EXPECT_EQ(log.text().find("(null)"), std::string::npos) << log.text();
        // The last two cases do contain "A-1", in an array and under another key; it must not be
        // picked up from there.
        EXPECT_EQ(ActivityControllerManager::shared().connectionCountForActivity("A-1"), 0u);
    }
}

}  // namespace
