// The remote-access client of a node that pairs with a hub, against the hub's own web service over
// TLS on loopback: pairing through the web client, the login and sync event stream, the refusal of
// agent commands from the hub, unpairing, the bounds on overlapping requests, and from outside the
// home the event stream with its heartbeat.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "../webservice/HubApiFixture.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/HubSyncConnection.h"
#include "config/WebServiceEvents.h"
#include "configsync/TovrinGranule.h"
#include "foundation/BlockHelper.h"
#include "foundation/CollectionHelpers.h"
#include "foundation/TovrinEventTypes.h"
#include "net/TovrinNetwork.h"
#include "net/URLConnectionQueue.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "remoteaccess/RemoteAccessClientCredentials.h"
#include "remoteaccess/RemoteAccessService.h"
#include "remoteaccess/RemoteAccessServiceHeartbeatHandler.h"
#include "remoteaccess/RemoteAccessServicePairingHandler.h"
#include "remoteaccess/RemoteAccessWebClient.h"
#include "foundation/StringEscaping.h"
#include "support/MediaPeers.h"
#include "webservice/TranscodeProxy.h"
#include "remoteaccess/TovrinRemoteAccessUtils.h"
#include "support/FakeRemoteAccessEnvironment.h"
#include "support/LocalServers.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"
#include "sync/TovrinGranuleSyncQueue.h"
#include "sync/TovrinSync.h"
#include "sync/TovrinSyncService.h"
#include "sync/TovrinWebClient.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceIdentity.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceSyncStreamHandler.h"

namespace {

// The hub and this node share one process, so the hub's home is not activated here: the package
// is recorded, and whatever address the node picks, it reaches the hub's test port on loopback.
// For the availability check the node is a client whose hub is on its home network.
//
// They share one configuration too: the hub records its own agent (its name and the host's
// address) as it confirms a pairing, as it does at home. Until then the record is the fixture's,
// on loopback, announced before a test begins.
class RemoteAccessClient : public HubApiTest {
protected:
    void SetUp() override {
        HubApiTest::SetUp();
        environment->localHosts = {"127.0.0.1"};
        if (const std::optional<std::string> address = TovrinNetwork::getIPAddress()) environment->localHosts.insert(*address);
        TovrinGranule::setPairStateForTesting(1);
        RemoteAccessClientCredentials::clearClientAuthenticationToken();
        RemoteAccessClientCredentials::clearClientAuthenticationCookies();
        RemoteAccessServicePairingHandler::pollInterval = 0.1;
        TovrinConfiguration::shared().updateRemoteAccessCertificate(TovrinWebServiceIdentity::certificatePEM());
        TovrinConfiguration::shared().setRemoteAccessAgent(fixtureAgent());
        saveAndAnnounce();
        installed = RemoteAccessClientHooks::installed();
        RemoteAccessClientHooks hooks = installed;
        const std::int64_t port = tls->listenPort();
        hooks.makeWebClient = [port](const RemoteAccessHubEndpoint& endpoint) -> std::shared_ptr<RemoteAccessWebClient> {
            return TovrinWebClient::clientWithHost(TovrinWebClientHost::host("127.0.0.1", port, endpoint.identifier, endpoint.authToken, endpoint.ssl));
        };
        hooks.activateConfigurationPackage = [this](const Bytes& package) {
            std::lock_guard lock(mutex);
            activated.push_back(package);
            return true;
        };
        hooks.setPairingInProgress = [this](bool inProgress) {
            std::lock_guard lock(mutex);
            pairingInProgress.push_back(inProgress);
        };
        RemoteAccessClientHooks::install(hooks);
        RemoteAccessService::setSyncEventReceiver([this](const Dictionary& event) {
            std::lock_guard lock(mutex);
            events.push_back(event.objectForKey("type").asInteger().value_or(-1));
        });
    }
    void TearDown() override {
        RemoteAccessService::sharedService().closeConnections();
        // The hub lets go of the node's sync stream once it sees it closed; what is left goes now,
        // so that no later test meets this node's stream.
        auto& streams = TovrinWebServiceSyncStreamHandler::shared();
        waitFor([&] { return streams.webSocketObserverCallbacks().empty(); }, 5.0);
        for (const auto& entry : streams.webSocketObserverCallbacks()) streams.removeWebSocketObserverForPeerIdentifier(entry.first);
        RemoteAccessClientHooks::install(installed);
        RemoteAccessService::setSyncEventReceiver(
            [](const Dictionary& event) { TovrinSyncService::shared().receivedEventDict(event, nullptr, nullptr); });
        RemoteAccessServicePairingHandler::pollInterval = 2.5;
        RemoteAccessClientCredentials::clearClientAuthenticationToken();
        RemoteAccessClientCredentials::clearClientAuthenticationCookies();
        service->authenticator().clearPendingPairingTransactions();
        TovrinConfiguration::shared().waitForSaves();
        TovrinGranule::setPairStateForTesting(std::nullopt);
        HubApiTest::TearDown();
    }

    struct PairingResult {
        std::atomic<int> calls{0};
        std::atomic<bool> success{false};
        std::atomic<bool> cancelled{false};
        RemoteAccessService::PairingCompletion completion() {
            return [this](bool ok, bool wasCancelled) {
                success = ok;
                cancelled = wasCancelled;
                ++calls;
            };
        }
    };
    static Dictionary fixtureAgent() {
        return Dictionary::make({{"agent", TovrinApplication::shared().localSenderID()}, {"name", "Hub"}, {"internalHost", "127.0.0.1"}});
    }
    static bool waitFor(const std::function<bool()>& condition, double seconds = 20.0) {
        return RunLoop::current()->runUntil(condition, seconds);
    }
    // Every change made so far is written, and its announcement (queued on the main loop once
    // written) has reached the hub and the node. Queued behind it: a zero-delay timer may fire in
    // a turn queued before it.
    static void saveAndAnnounce() {
        TovrinConfiguration::shared().waitForSaves();
        std::atomic<bool> announced{false};
        DispatchQueue::main().async([&announced] { announced = true; });
        ASSERT_TRUE(waitFor([&announced] { return announced.load(); }));
    }
    bool havePendingPairing() {
        return service->authenticator().pendingPairingRequestMatchingWithBlock([](const auto&) { return true; }).has_value();
    }
    std::vector<std::int64_t> receivedEvents() {
        std::lock_guard lock(mutex);
        return events;
    }

    std::mutex mutex;
    std::vector<Bytes> activated;
    std::vector<bool> pairingInProgress;
    std::vector<std::int64_t> events;
    RemoteAccessClientHooks installed;
    FakeRemoteAccessEnvironment::Installed environment = FakeRemoteAccessEnvironment::install();
};

TEST_F(RemoteAccessClient, ANodePairsConnectsAndIsShutOutOnceUnpaired) {
    LogCapture log;
    RemoteAccessService& remoteAccess = RemoteAccessService::sharedService();
    EXPECT_FALSE(remoteAccess.haveClientAuthenticationToken());

    PairingResult paired;
    remoteAccess.pairWithAgent("127.0.0.1", std::nullopt, paired.completion());
    // A second request while the first runs is answered at once, and fails.
    PairingResult second;
    remoteAccess.pairWithAgent("127.0.0.1", std::nullopt, second.completion());
    EXPECT_EQ(second.calls.load(), 1);
    EXPECT_FALSE(second.success.load());

    ASSERT_TRUE(waitFor([&] { return paired.calls.load() > 0; }));
    EXPECT_TRUE(paired.success.load());
    EXPECT_FALSE(remoteAccess.isPairing());
    EXPECT_TRUE(remoteAccess.haveClientAuthenticationToken());
    EXPECT_TRUE(remoteAccess.isInPairedDeviceList());
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(activated.size(), 1u);
        EXPECT_EQ(pairingInProgress, (std::vector<bool>{true, false}));
    }

    // Paired, the node logs in and opens its sync event stream: sync events then go out through it.
    ASSERT_TRUE(waitFor([&] { return HubSyncConnection::haveSyncConnection() && !receivedEvents().empty(); }));
    EXPECT_EQ(receivedEvents().front(), TovrinSyncService::eventClientConnected);

    // An agent command from the hub is refused; a relayed command's feedback passes.
    TovrinSyncService::shared().pushEventToStreamListeners(Dictionary::make({{"command", ".KEY ENTER"}}), TovrinSyncService::eventAgentCommand);
    TovrinSyncService::shared().pushEventToStreamListeners(Dictionary::make({{"uuid", "D-TV"}}), TovrinSyncService::eventHubRelayCommandResponse);
    ASSERT_TRUE(waitFor([&] {
        const auto received = receivedEvents();
        return std::find(received.begin(), received.end(), TovrinSyncService::eventHubRelayCommandResponse) != received.end();
    }));
    EXPECT_TRUE(log.contains("refusing agent command from the hub"));
    const auto received = receivedEvents();
    EXPECT_EQ(std::count(received.begin(), received.end(), TovrinSyncService::eventAgentCommand), 0);

    // Unpaired on the hub: logging in again fails, and so does an unpairing the hub refuses.
    TovrinConfiguration::shared().removeRemoteAccessPairedDeviceWithID(TovrinApplication::shared().localSenderID());
    service->authenticator().clearAuthenticationCookies();
    TovrinConfiguration::shared().waitForSaves();
    std::atomic<bool> reconnected{false};
    std::optional<Error> reconnectError;
    remoteAccess.connectToHub([&](const std::optional<Error>& error) {
        reconnectError = error;
        reconnected = true;
    });
    ASSERT_TRUE(waitFor([&] { return reconnected.load(); }));
    EXPECT_TRUE(reconnectError);
    PairingResult unpaired;
    remoteAccess.unpairDeviceWithId("OTHER-DEVICE", unpaired.completion());
    ASSERT_TRUE(waitFor([&] { return unpaired.calls.load() > 0; }));
    EXPECT_FALSE(unpaired.success.load());
    EXPECT_FALSE(unpaired.cancelled.load());

    const std::string token = RemoteAccessClientCredentials::clientAuthenticationToken().value_or("no token");
    EXPECT_FALSE(log.contains(token));
}

// The hub records its own name and address as it confirms the pairing, while the node logs in and
// opens its sync stream; and again later, on the same login. Neither ends it.
TEST_F(RemoteAccessClient, APairedNodeKeepsItsLoginWhileTheHubRecordsItsOwnAgent) {
    const std::optional<std::string> address = TovrinNetwork::getIPAddress();
    if (!address) GTEST_SKIP() << "this host has no IPv4 address for the hub to record";
    LogCapture log;
    const auto logins = [&log] {
        const std::string text = log.text();
        std::size_t count = 0;
        for (std::size_t at = text.find("Sending authentication cookie"); at != std::string::npos;
             at = text.find("Sending authentication cookie", at + 1)) {
            ++count;
        }
        return count;
    };
    const auto connectedEvents = [this] {
        const auto received = receivedEvents();
        return std::count(received.begin(), received.end(), TovrinSyncService::eventClientConnected);
    };
    PairingResult paired;
    RemoteAccessService::sharedService().pairWithAgent("127.0.0.1", std::nullopt, paired.completion());
    ASSERT_TRUE(waitFor([&] { return paired.calls.load() > 0; }));
    ASSERT_TRUE(paired.success.load());
    ASSERT_TRUE(waitFor([&] { return HubSyncConnection::haveSyncConnection() && connectedEvents() > 0; }));
    ASSERT_NO_FATAL_FAILURE(saveAndAnnounce());
    EXPECT_EQ(TovrinConfiguration::shared().remoteAccessAgentIP(), address);
    EXPECT_EQ(logins(), 1u);

    const std::vector<HTTPCookie> cookies = RemoteAccessClientCredentials::clientAuthenticationCookies();
    ASSERT_TRUE(service->authenticator().haveValidAuthenticationCookie(cookies));
    TovrinConfiguration::shared().setRemoteAccessAgent(fixtureAgent());
    ASSERT_NO_FATAL_FAILURE(saveAndAnnounce());
    TovrinRemoteAccessUtils::agentUpdateRemoteAccessAgentWithConfig();
    ASSERT_NO_FATAL_FAILURE(saveAndAnnounce());
    EXPECT_EQ(TovrinConfiguration::shared().remoteAccessAgentIP(), address);
    EXPECT_TRUE(service->authenticator().haveValidAuthenticationCookie(cookies));
    RunLoop::current()->runForInterval(0.5);  // what the node would do about a lost login
    EXPECT_TRUE(HubSyncConnection::haveSyncConnection());
    EXPECT_EQ(logins(), 1u);
    EXPECT_EQ(connectedEvents(), 1);
}

// A handset's login and a pending pairing made before a change of the hub's agent record, and
// whether they outlive its announcement: what the hub writes of itself (its name and address)
// leaves them; a change of who or where the hub is from outside ends them, as does the record's
// removal. Each row starts from the fixture's record, announced.
TEST_F(RemoteAccessClient, OnlyAChangeOfTheHubsIdentityEndsLoginsAndPendingPairings) {
    const std::string self = TovrinApplication::shared().localSenderID();
    const Dictionary otherHub = Dictionary::make({{"agent", "0011223344FF"}, {"name", "Attic"}, {"internalHost", "192.0.2.9"}});
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    struct Row {
        const char* change;
        std::function<void()> before;  // announced before the login
        std::function<void()> apply;
        bool ends;
    };
    const std::vector<Row> rows = {
        {"the hub records its name and address", nullptr,
         [] { TovrinRemoteAccessUtils::updateCurrentRemoteAccessAgentWithName(std::string("Studio"), std::string("192.0.2.4")); }, false},
        {"the hub's address alone", nullptr, [&] { configuration.updateRemoteAccessAgentIP(std::string("192.0.2.5")); }, false},
        {"the hub's first record", [&] { configuration.setRemoteAccessAgent(std::nullopt); },
         [] { TovrinRemoteAccessUtils::updateCurrentRemoteAccessAgentWithName(std::string("Studio"), std::string("192.0.2.4")); }, false},
        {"a paired device added", nullptr,
         [&] { configuration.addRemoteAccessPairedDevice(Dictionary::make({{"deviceId", "TABLET-1"}, {"deviceName", "Tablet"}})); }, false},
        {"the external host and port", nullptr,
         [&] { configuration.setRemoteAccessAgentExternalHostname(std::string("hub.example.net"), Value(47149)); }, true},
        {"another hub named", nullptr, [&] { configuration.setRemoteAccessAgent(otherHub); }, true},
        {"the hub records itself where another hub was named", [&] { configuration.setRemoteAccessAgent(otherHub); },
         [] { TovrinRemoteAccessUtils::updateCurrentRemoteAccessAgentWithName(std::string("Studio"), std::string("192.0.2.4")); }, true},
        {"the record removed", nullptr, [&] { configuration.setRemoteAccessAgent(std::nullopt); }, true},
        // Announced late, once the record is back as the logins found it: nothing moved.
        {"another hub's record left and put back before its announcements", [&] { configuration.setRemoteAccessAgent(otherHub); },
         [&] {
             configuration.setRemoteAccessAgent(fixtureAgent());
             configuration.setRemoteAccessAgent(otherHub);
         },
         false},
        {"a record of this hub with another key", nullptr,
         [&] { configuration.setRemoteAccessAgent(Dictionary::make({{"agent", self}, {"name", "Hub"}, {"internalHost", "127.0.0.1"}, {"externalHost", "hub.example.net"}})); },
         true},
    };
    TovrinAgentAuthenticator& authenticator = service->authenticator();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.change);
        if (row.before) {
            row.before();
            ASSERT_NO_FATAL_FAILURE(saveAndAnnounce());
        }
        const std::string cookie = authenticator.authenticationCookieForServerURL(std::nullopt)->value;
        std::string pairingToken, transaction;
        ASSERT_TRUE(authenticator.requestPairingAuthorizationForDeviceWithName("Phone", "PHONE-2", true, &pairingToken, &transaction, 1));
        row.apply();
        ASSERT_NO_FATAL_FAILURE(saveAndAnnounce());
        EXPECT_EQ(authenticator.haveValidAuthenticationCookie({{TovrinAgentAuthenticator::cookieName, cookie}}), !row.ends);
        EXPECT_EQ(authenticator.pairingStatusForDeviceId("PHONE-2", pairingToken),
                  row.ends ? TovrinAgentAuthenticator::PairingStatusNone : TovrinAgentAuthenticator::PairingStatusPending);

        authenticator.clearAuthenticationCookies();
        authenticator.clearPendingPairingTransactions();
        configuration.removeRemoteAccessPairedDeviceWithID("TABLET-1");
        configuration.setRemoteAccessAgent(fixtureAgent());
        ASSERT_NO_FATAL_FAILURE(saveAndAnnounce());
    }
}

TEST_F(RemoteAccessClient, AHubThatDoesNotOwnTheCertificateOfItsHomeCannotFinishThePairing) {
    std::string whyNot;
    const TestCertificates* certificates = LocalServers::certificates(&whyNot);
    if (!certificates) GTEST_SKIP() << whyNot;
    // The node knows no certificate yet; the home the hub hands out names another one.
    TovrinConfiguration::shared().updateRemoteAccessCertificate(std::nullopt);
    RemoteAccessClientHooks hooks = RemoteAccessClientHooks::installed();
    const std::string foreign = [&] {
        std::ifstream file(certificates->selfSignedCertificate);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }();
    hooks.certificateOfConfigurationPackage = [foreign](const Bytes&) { return std::optional<std::string>(foreign); };
    RemoteAccessClientHooks::install(hooks);

    PairingResult paired;
    RemoteAccessService::sharedService().pairWithAgent("127.0.0.1", std::nullopt, paired.completion());
    ASSERT_TRUE(waitFor([&] { return paired.calls.load() > 0; }, 60.0));
    EXPECT_FALSE(paired.success.load());
    EXPECT_FALSE(RemoteAccessService::sharedService().haveClientAuthenticationToken());
    std::lock_guard lock(mutex);
    EXPECT_TRUE(activated.empty());
    EXPECT_EQ(pairingInProgress, (std::vector<bool>{true, false}));
}

TEST_F(RemoteAccessClient, APendingPairingPollsUntilCancelledAndThenAborts) {
    // The hub already has a paired handset: a new one waits for a decision.
    TovrinConfiguration::shared().addRemoteAccessPairedDevice(Dictionary::make({{"deviceId", "PHONE-1"}, {"deviceName", "Phone"}}));
    TovrinConfiguration::shared().waitForSaves();
    PairingResult paired;
    RemoteAccessService::sharedService().pairWithAgent("127.0.0.1", std::nullopt, paired.completion());
    ASSERT_TRUE(waitFor([&] { return havePendingPairing(); }));
    RunLoop::current()->runForInterval(0.5);  // a few polls
    EXPECT_EQ(paired.calls.load(), 0);
    RemoteAccessService::sharedService().cancelPairing();
    EXPECT_EQ(paired.calls.load(), 1);
    EXPECT_TRUE(paired.cancelled.load());
    EXPECT_FALSE(RemoteAccessService::sharedService().isPairing());
    ASSERT_TRUE(waitFor([&] { return !havePendingPairing(); }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(pairingInProgress, (std::vector<bool>{true, false}));
}


// The route of a process that is not the hub forwards to the hub over the remote-access client. The
// hub and the node share this process: requests handled on this thread play the node (proxied),
// the hub's own arrive on its request threads over TLS and are served there.
class NodeOnThisThreadTranscodeProxy : public TranscodeProxy {
public:
    bool needToProxyVideo() override { return std::this_thread::get_id() == node_; }
    std::optional<Error> proxyGetForPath(const std::string& path, Completion completion, std::function<void()>* cancelBlock) override {
        {
            std::lock_guard lock(mutex);
            paths.push_back(path);
        }
        return RemoteAccessService::sharedService().proxyGetForPath(path, std::move(completion), cancelBlock);
    }
    std::mutex mutex;
    std::vector<std::string> paths;

private:
    std::thread::id node_ = std::this_thread::get_id();
};

TEST_F(RemoteAccessClient, TheTranscodeRouteOfANodeForwardsToItsHub) {
    std::string whyNot;
    if (!MediaPeers::available(&whyNot)) GTEST_SKIP() << whyNot;
    const std::string media = LocalServers::makeDirectory("proxied-media");
    std::filesystem::permissions(media, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                            std::filesystem::perms::others_exec);
    ASSERT_TRUE(MediaPeers::makeSource(media, "clip.ts", {.seconds = 3}, &whyNot)) << whyNot;
    auto server = MediaPeers::startHttpServer(media, &whyNot);
    ASSERT_TRUE(server) << whyNot;
    // The source is a camera of the home: a device on loopback is its own port only.
    installHome({Value(MutableDictionary::make(
        {{"uuid", "D-CAM"}, {"name", "Camera"}, {"type", 30}, {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(server->port())}}))});
    TovrinConfiguration::shared().updateRemoteAccessCertificate(TovrinWebServiceIdentity::certificatePEM());
    TovrinConfiguration::shared().setRemoteAccessAgent(fixtureAgent());
    saveAndAnnounce();

    const std::shared_ptr<TranscodeProxy> before = TranscodeProxy::installed();
    auto proxy = std::make_shared<NodeOnThisThreadTranscodeProxy>();
    TranscodeProxy::install(proxy);
    struct Restore {
        std::shared_ptr<TranscodeProxy> proxy;
        ~Restore() { TranscodeProxy::install(proxy); }
    } restore{before};

    // Not connected to a hub yet: nothing to forward to.
    const std::string query = "/transcode?sourceUrl=" + sonosURLEncode(server->url("clip.ts")) + "&chunkDuration=1&player=hall";
    const Reply unconnected = call("GET", query);
    EXPECT_EQ(unconnected.status, 500) << unconnected.body;

    RemoteAccessService& remoteAccess = RemoteAccessService::sharedService();
    PairingResult paired;
    remoteAccess.pairWithAgent("127.0.0.1", std::nullopt, paired.completion());
    ASSERT_TRUE(waitFor([&] { return paired.calls.load() > 0; }));
    ASSERT_TRUE(paired.success.load());
    ASSERT_TRUE(waitFor([&] { return HubSyncConnection::haveSyncConnection(); }));

    // The hub makes the session and sends the player on; the node asks for the rate its connection
    // carries, and one audio stream.
    const Reply redirect = call("GET", query);
    ASSERT_EQ(redirect.status, 307) << redirect.body;
    const std::string location = redirect.header("Location").value_or("");
    ASSERT_EQ(location.rfind("/transcode?hlsSession=", 0), 0u) << location;
    {
        std::lock_guard lock(proxy->mutex);
        ASSERT_EQ(proxy->paths.size(), 2u);
        EXPECT_NE(proxy->paths.back().find("&dynamicBitRate=192000"), std::string::npos) << proxy->paths.back();
        EXPECT_NE(proxy->paths.back().find("&audioStreamSelection=first"), std::string::npos) << proxy->paths.back();
    }

    const Reply playlist = call("GET", location);
    ASSERT_EQ(playlist.status, 200) << playlist.body;
    EXPECT_EQ(playlist.header("Cache-Control"), "no-cache");
    EXPECT_NE(playlist.body.find("#EXTM3U"), std::string::npos) << playlist.body;
    const std::string session = location.substr(std::string("/transcode?hlsSession=").size(), 20);
    const Reply chunk = call("GET", "/transcode?hlsSession=" + session + "&chunk=0.ts");
    EXPECT_EQ(chunk.status, 200);
    EXPECT_GT(chunk.body.size(), 1000u);
    // What the hub refuses comes back as it is.
    EXPECT_EQ(call("GET", "/transcode?hlsSession=NOSUCHSESSION").status, 404);

    // A hub whose certificate is not known gets nothing: the node answers the failure itself.
    TovrinConfiguration::shared().updateRemoteAccessCertificate(std::nullopt);
    const Reply untrusted = call("GET", location);
    EXPECT_EQ(untrusted.status, 500) << untrusted.body;
    EXPECT_EQ(call("GET", "/transcode?playerStopped=hall").status, 500);
}

// --- From outside the home: the event stream and the heartbeat on it ---------------------------------

class RemoteAccessClientFromOutside : public RemoteAccessClient {
protected:
    void SetUp() override {
        RemoteAccessClient::SetUp();
        // The hub's address is not on this node's home network.
        environment->localHosts.clear();
        qualityObserver = NotificationCenter::defaultCenter().addObserverForName(
            RemoteAccessServiceHeartbeatHandler::qualityDidChangeNotification, nullptr, nullptr, [this](const Notification&) { ++qualityChanges; });
    }
    void TearDown() override {
        NotificationCenter::defaultCenter().removeObserver(qualityObserver);
        RemoteAccessService::sharedService().closeConnections();
        RemoteAccessService::sharedService().setLocallyConnected(true);
        service->unregisterEventHandler();
        WebServiceEvents::setHandler(nullptr);
        RemoteAccessClient::TearDown();
    }
    // The hub's web back end: events of the streams go to its sync object, which answers heartbeats
    // on every stream.
    void hubAnswersEvents() {
        service->registerEventHandler([this](const std::shared_ptr<TovrinWebServiceInstance>&,
                                             const std::shared_ptr<TovrinWebServiceConnection>& connection, const Value& event) {
            {
                std::lock_guard lock(mutex);
                hubEvents.push_back(event);
            }
            BlockHelper::mainQueueBlock([this, connection, event] { hubSync.receivedEventFromWebService(event, connection); });
        });
        WebServiceEvents::setHandler([weak = std::weak_ptr<TovrinWebService>(service)](std::span<const TovrinEvent> events) {
            if (auto running = weak.lock()) running->sendEvents(events);
        });
    }
    // Pairs this node with the hub through its web client, then connects as from outside the home.
    void pairFromOutside() {
        auto client = TovrinWebClient::clientWithHost(
            TovrinWebClientHost::host("127.0.0.1", tls->listenPort(), TovrinApplication::shared().localSenderID(), std::nullopt, true));
        std::atomic<bool> paired{false};
        std::optional<Dictionary> pairing;
        ASSERT_FALSE(client->v2PairWithCompletion(
            [&](const std::optional<Dictionary>& dictionary, const std::optional<Bytes>&, const std::optional<Error>&) {
                pairing = dictionary;
                paired = true;
            },
            std::nullopt, std::nullopt, nullptr));
        ASSERT_TRUE(waitFor([&] { return paired.load(); }));
        ASSERT_TRUE(pairing);
        std::atomic<bool> confirmed{false};
        ASSERT_FALSE(client->confirmPairingWithCompletion([&](const Value&, const std::optional<Error>&) { confirmed = true; },
                                                          pairing->stringForKey("pairingToken").value_or(""), nullptr));
        ASSERT_TRUE(waitFor([&] { return confirmed.load(); }));
        ASSERT_TRUE(RemoteAccessService::haveClientAuthenticationToken());
        ASSERT_TRUE(TovrinConfiguration::shared().haveRemoteAccessPairedDeviceWithID(TovrinApplication::shared().localSenderID()));
        // What the check reaches from outside: the hub's external address. A change of the hub's
        // record ends the logins made before it is announced: the node logs in after.
        TovrinConfiguration::shared().setRemoteAccessAgentExternalHostname(std::string("127.0.0.1"), Value());
        ASSERT_NO_FATAL_FAILURE(saveAndAnnounce());
        std::atomic<bool> connected{false};
        RemoteAccessService::sharedService().connectToHub([&](const std::optional<Error>&) { connected = true; });
        // Both streams: what the hub pushes on the sync stream is lost before it opens.
        ASSERT_TRUE(waitFor([&] {
            return connected.load() && RemoteAccessService::sharedService().haveRemoteConnection() &&
                   RemoteAccessService::sharedService().haveSyncConnection();
        }, 40.0));
    }

    // The parameters of the events of a type that reached the hub on the event stream.
    std::vector<Dictionary> hubEventParams(std::int64_t type) {
        std::vector<Dictionary> params;
        std::lock_guard lock(mutex);
        for (const Value& event : hubEvents) {
            if (event.objectForKey("type") != Value(type)) continue;
            params.push_back(dictionaryWithArchivedString(event.objectForKey("params").asString().value_or("")).value_or(Dictionary::make()));
        }
        return params;
    }

    TovrinSync hubSync;
    std::vector<Value> hubEvents;
    ObserverToken qualityObserver;
    std::atomic<int> qualityChanges{0};
};

TEST_F(RemoteAccessClientFromOutside, HeartbeatsGoOutOnTheEventStreamAndTheHubAnswersThem) {
    LogCapture log;
    hubAnswersEvents();
    ASSERT_NO_FATAL_FAILURE(pairFromOutside());
    RemoteAccessServiceHeartbeatHandler& heartbeat = RemoteAccessServiceHeartbeatHandler::shared();
    ASSERT_TRUE(waitFor([&] { return heartbeat.timerRunning(); })) << RemoteAccessService::sharedService().haveRemoteConnection() << " sent " << heartbeat.sentRequests();
    // The first batch leaves at once and comes back; the next beat finds it all answered.
    ASSERT_TRUE(waitFor([&] { return heartbeat.receivedRequests() >= RemoteAccessServiceHeartbeatHandler::maximumBeatCount; }));
    ASSERT_TRUE(waitFor([&] { return heartbeat.currentBeat() >= 2; }, 3 * RemoteAccessServiceHeartbeatHandler::beatInterval));
    ASSERT_FALSE(heartbeat.beatWindow().empty());
    EXPECT_EQ(heartbeat.beatWindow().front().numberOfResponses, heartbeat.beatWindow().front().numberOfRequests);
    EXPECT_EQ(heartbeat.quality(), RemoteAccessServiceHeartbeatHandler::qualityNormal);
    EXPECT_EQ(qualityChanges.load(), 0);
    // The stream opened with the activity this client follows: none, no room being chosen.
    ASSERT_TRUE(waitFor([&] { return !hubEventParams(TovrinWebServiceEventTypes::webServiceEventSubscribeActivity).empty(); }));
    const Dictionary subscribed = hubEventParams(TovrinWebServiceEventTypes::webServiceEventSubscribeActivity).front();
    EXPECT_TRUE(subscribed.objectForKey("activity_uuid").isNull()) << Value(subscribed).description();

    // Closing the connection stops the beats.
    RemoteAccessService::sharedService().closeConnections();
    EXPECT_FALSE(RemoteAccessService::sharedService().haveRemoteConnection());
    EXPECT_FALSE(heartbeat.timerRunning());
    EXPECT_EQ(heartbeat.sentRequests(), 0u);
    const std::string token = RemoteAccessClientCredentials::clientAuthenticationToken().value_or("no token");
    EXPECT_FALSE(log.contains(token));
}

TEST_F(RemoteAccessClientFromOutside, AHubThatStopsAnsweringLeavesTheConnectionDegradedAndItsActivitiesPollSlowly) {
    // An activity whose device is polled every 2 s at home: over remote access every 5 s, every
    // 10 s while the heartbeat finds the connection degraded. The activity reads the connection
    // through the relay remote access installs at start-up.
    RemoteAccessService::installIntoLowerLayers();
    const Dictionary configuration =
        Dictionary::make({{"fbs", Value(Array::make({Value(Dictionary::make({{"fbType", 51}, {"freq", 2}}))}))}});
    installCodeSets({codeSet("POLL-CS", Dictionary::make({{"POWER ON", "P"}}), Dictionary::make({{"deviceConfiguration", Value(configuration)}}))});
    MutableArray rooms = TovrinConfiguration::shared().tovrinData().objectForKey("rooms").asArray()->mutableCopy();
    MutableDictionary room = rooms.objectAtIndex(0).asDictionary()->mutableCopy();
    MutableArray devices = room.arrayForKey("devices")->mutableCopy();
    devices.addObject(Value(Dictionary::make({{"uuid", "D-POLL"}, {"type", 13}, {"method", "lineio-crlf"}, {"address", "127.0.0.1"},
                                              {"port", static_cast<std::int64_t>(device.port())}, {"codesetuuid", "POLL-CS"},
                                              {"brand", "Test"}, {"cat", "Box"}})));
    MutableArray activities = room.arrayForKey("sources")->mutableCopy();
    activities.addObject(Value(Dictionary::make({{"uuid", "A-POLL"}, {"name", "Poll"}, {"open", "D-POLL"}})));
    room.setObject(devices, "devices");
    room.setObject(activities, "sources");
    rooms.replaceObjectAtIndex(0, Value(room));
    setDocumentValue(Value(rooms), "rooms");
    const auto controller = ActivityController::initWithRoom(Value(), TovrinConfiguration::shared().activityByUUID("A-POLL"), Value(), true);
    const auto pollEvery = [&] {
        const Value polls = controller->feedbacks();
        return polls.objectAtIndex(0).objectForKey("types").objectAtIndex(0).objectForKey("freq").asDouble().value_or(-1);
    };
    controller->recalculateDevicesList();
    EXPECT_EQ(pollEvery(), 2.0);

    ASSERT_NO_FATAL_FAILURE(pairFromOutside());  // nothing on the hub answers heartbeats
    RemoteAccessServiceHeartbeatHandler& heartbeat = RemoteAccessServiceHeartbeatHandler::shared();
    ASSERT_TRUE(waitFor([&] { return pollEvery() == 5.0; }));
    ASSERT_TRUE(waitFor([&] { return heartbeat.quality() == RemoteAccessServiceHeartbeatHandler::qualityDegraded; },
                        4 * RemoteAccessServiceHeartbeatHandler::beatInterval));
    EXPECT_EQ(qualityChanges.load(), 1);
    EXPECT_EQ(heartbeat.receivedRequests(), 0u);
    EXPECT_LT(heartbeat.beatCount(), RemoteAccessServiceHeartbeatHandler::maximumBeatCount);
    EXPECT_TRUE(waitFor([&] { return pollEvery() == 10.0; }));

    // Without the stream an event is not sent, and its sender hears so; polls are local again.
    RemoteAccessService::sharedService().closeConnections();
    EXPECT_EQ(heartbeat.quality(), RemoteAccessServiceHeartbeatHandler::qualityNormal);
    EXPECT_TRUE(waitFor([&] { return pollEvery() == 2.0; }));
    controller->detach();
    URLConnectionQueueManager::setRelay(nullptr);
    int calls = 0;
    std::optional<Error> failure;
    RemoteAccessService::sharedService().sendEvent(Dictionary::make({{"client_time", "1"}}), 14, [&](std::optional<Error> error) {
        failure = error;
        ++calls;
    });
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, RemoteAccessService::errorCodeNotAvailable);
}

TEST_F(RemoteAccessClientFromOutside, EchoAndURLResponsesGoThroughThePairedHubOnceEach) {
    ASSERT_NO_FATAL_FAILURE(pairFromOutside());
    RemoteAccessService& remoteAccess = RemoteAccessService::sharedService();
    std::atomic<int> echoes{0};
    std::optional<Bytes> echoed;
    std::optional<Error> echoError;
    remoteAccess.echoWithData(bytesFromString("ping"), [&](const std::optional<Bytes>& data, const std::optional<Error>& error) {
        echoed = data;
        echoError = error;
        ++echoes;
    });
    // One echo at a time: the second hears at once that it was refused.
    std::optional<Error> refused;
    remoteAccess.echoWithData(bytesFromString("again"), [&](const std::optional<Bytes>&, const std::optional<Error>& error) { refused = error; });
    EXPECT_TRUE(refused);
    // This hub serves no echo route: the caller hears the failure, once.
    ASSERT_TRUE(waitFor([&] { return echoes.load() > 0; }));
    EXPECT_FALSE(echoed);
    EXPECT_TRUE(echoError);
    RunLoop::current()->runForInterval(0.2);
    EXPECT_EQ(echoes.load(), 1);

    // Two callers of one URL: one request to the hub (which has nothing cached), and both hear it.
    std::atomic<int> answers{0};
    std::mutex answersMutex;
    std::vector<std::optional<Error>> errors;
    auto collect = [&](std::optional<Bytes>, std::optional<Dictionary>, std::optional<Error> error) {
        std::lock_guard lock(answersMutex);
        errors.push_back(error);
        ++answers;
    };
    remoteAccess.urlResponseForURLRequestString("GET http://192.0.2.9/status", collect);
    remoteAccess.urlResponseForURLRequestString("GET http://192.0.2.9/status", collect);
    ASSERT_TRUE(waitFor([&] { return answers.load() == 2; }));
    std::lock_guard lock(answersMutex);
    EXPECT_TRUE(errors[0] && errors[1]);
}

// A sync response naming a hash-set difference makes the granule queue fetch the hub's granules
// for it through the remote-access client; without a hub the fetch fails at once and the queue
// moves on.
TEST_F(RemoteAccessClientFromOutside, AFallbackSyncFetchesTheHubsGranulesForTheDifference) {
    LogCapture log;
    ASSERT_NO_FATAL_FAILURE(pairFromOutside());
    TovrinGranuleSyncQueue queue;  // the granule layer and the remote-access client
    std::atomic<int> finished{0};
    const ObserverToken observer = NotificationCenter::defaultCenter().addObserverForName(
        TovrinGranuleSyncQueue::didFinishSyncingNotification, nullptr, nullptr, [&](const Notification&) { ++finished; });
    const Array difference = Array::make({Dictionary::make({{"path", "tovrin{rooms}[0]{uuid}"}, {"hash", "aa"}})});
    queue.handleSyncResponse(Dictionary::make({{"hash_set", difference}}));
    EXPECT_TRUE(waitFor([&] { return finished.load() == 1; }));
    EXPECT_TRUE(log.contains("TovrinSyncService: received 1 granule(s) for config sync id " +
                             TovrinGranule::currentConfigSyncId().description()))
        << log.text();
    EXPECT_FALSE(log.contains("fallback sync failed"));

    RemoteAccessService::sharedService().closeConnections();
    queue.handleSyncResponse(Dictionary::make({{"hash_set", difference}}));
    EXPECT_EQ(finished.load(), 2);
    EXPECT_TRUE(log.contains("TovrinSyncService: fallback sync failed with error")) << log.text();
    NotificationCenter::defaultCenter().removeObserver(observer);
}

TEST_F(RemoteAccessClientFromOutside, APairingRequestWithoutDetailsIsDroppedAndNotAskedAgain) {
    LogCapture log;
    ASSERT_NO_FATAL_FAILURE(pairFromOutside());
    RemoteAccessService& remoteAccess = RemoteAccessService::sharedService();
    // The hub announces another device's request on the sync stream; it knows no such transaction,
    // so there is no device name to show.
    TovrinSyncService::shared().pushEventToStreamListeners(Dictionary::make({{"pairing_transaction", "T-NONE"}}),
                                                           TovrinSyncService::eventPairRequest);
    ASSERT_TRUE(waitFor([&] { return remoteAccess.isPairingTransactionHandled("T-NONE"); }));
    EXPECT_FALSE(remoteAccess.pairingRequestTransactionId());
    TovrinSyncService::shared().pushEventToStreamListeners(Dictionary::make({{"pairing_transaction", "T-NONE"}}),
                                                           TovrinSyncService::eventPairRequest);
    ASSERT_TRUE(waitFor([&] { return log.contains("pairing request for T-NONE already handled"); }));
    // An update for a transaction that is not waiting changes nothing.
    remoteAccess.handlePairingUpdate(Dictionary::make({{"transactionId", "T-OTHER"}}));
    EXPECT_FALSE(remoteAccess.isPairingTransactionHandled("T-OTHER"));
}

}  // namespace
