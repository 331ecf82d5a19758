// The remote-access client's choice of the hub's endpoint and what follows a login: the endpoint
// builders, the availability check's branches (the world around it played by
// FakeRemoteAccessEnvironment, the hub by a web client that records what it is asked), the delayed
// check, the rejected-login count, the connection timer, the streams and the current-activity event.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "activities/ActivityFixtures.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfigManager.h"
#include "config/TovrinConfiguration.h"
#include "foundation/BlockHelper.h"
#include "foundation/CollectionHelpers.h"
#include "foundation/TovrinEventTypes.h"
#include "platform/JSONSerialization.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "remoteaccess/RemoteAccessClientCredentials.h"
#include "remoteaccess/RemoteAccessService.h"
#include "remoteaccess/RemoteAccessServicePairingHandler.h"
#include "remoteaccess/RemoteAccessWebClient.h"
#include "remoteaccess/TovrinAccountManager.h"
#include "support/FakeRemoteAccessEnvironment.h"
#include "support/LogCapture.h"

namespace {

// A hub's web client that records what the service asks of it. A login waits until the test
// finishes it; streams open when the test says so.
class RecordingHubWebClient final : public RemoteAccessWebClient, public std::enable_shared_from_this<RecordingHubWebClient> {
public:
    // The endpoint is kept so that a test can read which address the service chose for this
    // client.
    explicit RecordingHubWebClient(RemoteAccessHubEndpoint endpoint) : endpoint(std::move(endpoint)) {}

    void setExpectedCertificate(std::optional<std::string>) override {}
    // Pairing is outside these tests: the call reports an error through its return value and its
    // completion is never run. The other calls that return notOffered() behave the same way.
    std::optional<Error> v2PairWithCompletion(PairingCompletion, const std::optional<Bytes>&, const std::optional<std::string>&,
                                              CancelBlock*) override {
        return notOffered();
    }
    std::optional<Error> confirmPairingWithCompletion(DataCompletion, const std::string&, CancelBlock*) override { return notOffered(); }
    std::optional<Error> abortPairingWithCompletion(DataCompletion, const std::optional<std::string>&, CancelBlock*) override {
        return notOffered();
    }
    std::optional<Error> deletePairedDeviceWithId(const std::optional<std::string>&, DataCompletion, CancelBlock*) override {
        return notOffered();
    }
    // Returning no error tells the service that the login has started; the result comes when
    // finishLogin runs the stored completion. One completion is kept, so a second login replaces
    // the first.
    std::optional<Error> loginWithCompletion(DataCompletion completion, CancelBlock* cancelBlock) override {
        std::lock_guard lock(mutex);
        ++logins;
        pendingLogin = std::move(completion);
        // The cancel block holds the client weakly: it does not keep the client alive, and it does
        // nothing if the client is gone. Cancelling only forgets the completion, so the service is
        // not called back.
        if (cancelBlock) *cancelBlock = [weak = weak_from_this()] {
            if (const auto client = weak.lock()) {
                std::lock_guard lock(client->mutex);
                client->pendingLogin = nullptr;
            }
        };
        return std::nullopt;
    }
    bool completedLogin() const override {
        std::lock_guard lock(mutex);
        return loggedIn;
    }
    // Stored as "name=value", the form the tests compare with, such as "timeZone=" followed by the
    // zone. The completion is not run.
    std::optional<Error> changeSetting(const std::string& setting, const std::string& value, HeadersCompletion, CancelBlock*) override {
        std::lock_guard lock(mutex);
        settings.push_back(setting + "=" + value);
        return std::nullopt;
    }
    std::optional<Error> syncWithHashSet(const Value&, SyncCompletion, CancelBlock*) override { return notOffered(); }
    std::optional<Error> proxyGetForPath(const std::string&, TranscodeProxy::Completion, CancelBlock*) override { return notOffered(); }
    // Storing the handler opens nothing; a non-null handler just means the service has asked for
    // the stream. The test opens it later by sending an event.
    std::optional<Error> registerSyncEventStreamHandler(StreamHandler handler) override {
        std::lock_guard lock(mutex);
        syncStream = std::move(handler);
        return std::nullopt;
    }
    void sendSyncEventStreamData(const Bytes&, std::function<void()>) override {}
    void unregisterSyncEventStreamHandler() override {
        std::lock_guard lock(mutex);
        syncStream = nullptr;
    }
    std::optional<std::string> syncEventStreamVersion() const override { return std::string("1.5"); }
    std::optional<Error> registerEventStreamHandler(StreamHandler handler) override {
        std::lock_guard lock(mutex);
        eventStream = std::move(handler);
        return std::nullopt;
    }
    // Data that is not a JSON dictionary is recorded as an empty one, so the number of entries
    // still equals the number of sends.
    bool sendEventStreamData(const Bytes& data, std::function<void()>) override {
        std::lock_guard lock(mutex);
        sentEvents.push_back(JSONSerialization::JSONObjectWithData(data).asDictionary().value_or(Dictionary::make()));
        return true;
    }
    void unregisterEventStreamHandler() override {
        std::lock_guard lock(mutex);
        eventStream = nullptr;
    }

    // The hub answers the waiting login.
    void finishLogin(const std::optional<Error>& error) {
        // The completion is taken out under the lock and run after the lock is released. The
        // service may call back into this client from it, and those methods lock the same
        // non-recursive mutex.
        DataCompletion completion;
        {
            std::lock_guard lock(mutex);
            completion = std::move(pendingLogin);
            // A moved-from std::function is left in an unspecified state, so it is emptied
            // explicitly; a second finishLogin without a new login then fails at the check below.
            pendingLogin = nullptr;
            // Set before the completion runs, so that completedLogin() already gives the new
            // answer if the service asks during the callback.
            loggedIn = !error;
        }
        // Fails when no login is waiting, either because none was started or because the service
        // cancelled it.
        ASSERT_TRUE(completion);
        completion(Value(), error);
    }
    // A stream event, as the web client's delivery queue hands it on.
    void syncStreamEvent(std::int64_t kind, const std::optional<Error>& error = std::nullopt) { deliver(syncStream, kind, error); }
    // The tests send kind 1 when a stream opens and kind 3 when it ends; for the sync stream they
    // also use kind 4, with an error, for one that failed before opening.
    void eventStreamEvent(std::int64_t kind) { deliver(eventStream, kind, std::nullopt); }

    // Never changes after construction, so the tests read it without the lock.
    const RemoteAccessHubEndpoint endpoint;
    // Guards the recorded state below. It is mutable because completedLogin() is const and must
    // lock it too.
    mutable std::mutex mutex;
    int logins = 0;
    bool loggedIn = false;
    DataCompletion pendingLogin;
    StreamHandler syncStream;
    StreamHandler eventStream;
    std::vector<std::string> settings;
    std::vector<Dictionary> sentEvents;

private:
    static Error notOffered() { return Error("RecordingHubWebClient", 1, "not offered"); }
    // The handler is copied under the lock and called outside it. It may unregister itself in
    // response, which would deadlock on a held lock, and would destroy the function while it runs
    // if there were no copy.
    void deliver(const StreamHandler& which, std::int64_t kind, const std::optional<Error>& error) {
        StreamHandler handler;
        {
            std::lock_guard lock(mutex);
            handler = which;
        }
        ASSERT_TRUE(handler);
        handler(kind, std::nullopt, error);
    }
};

// Both addresses count as being on the home network in the fake environment. Having two shows
// where the service took its address from: the configured record or a hub it has heard.
constexpr const char* kAgentIP = "192.168.40.2";
constexpr const char* kVisibleAgentIP = "192.168.40.3";

// The configuration is the hub's home (the fixture's); the fake environment decides the role.
class RemoteAccessAvailability : public ActivityTest {
protected:
    // Swaps in a web client factory that records each client, then gives this node all it needs to
    // log in: an agent record, a client token and a cloud account. Tests take away what their case
    // must lack.
    void SetUp() override {
        ActivityTest::SetUp();
        installed = RemoteAccessClientHooks::installed();
        // Works on a copy of the hooks, so that only the factory is replaced and the untouched set
        // can be put back in TearDown.
        RemoteAccessClientHooks hooks = installed;
        hooks.makeWebClient = [this](const RemoteAccessHubEndpoint& endpoint) -> std::shared_ptr<RemoteAccessWebClient> {
            auto client = std::make_shared<RecordingHubWebClient>(endpoint);
            std::lock_guard lock(mutex);
            clients.push_back(client);
            return client;
        };
        RemoteAccessClientHooks::install(hooks);
        // The local hosts come before the agent record, because changing the record starts a check
        // that already looks at them.
        environment->localHosts = {kAgentIP, kVisibleAgentIP};
        setAgentRecord(kAgentIP);
        home = TovrinConfiguration::shared().tovrinData().stringForKey("home").value_or("");
        RemoteAccessClientCredentials::saveClientAuthenticationToken("client-token");
        TovrinAccountManager::setCustomerId(std::string("customer-7"));
        TovrinConfigManager::setUserAuthenticationToken(std::string("cloud-token"));
        // The steps above can start checks of their own. They are run out here and their clients
        // forgotten, so a test begins with an empty record.
        settle();
        clearRecords();
    }
    // The service is stopped and the queue drained while the recording factory is still installed;
    // the other way round, a check left in the queue would build its client with the original
    // hooks.
    void TearDown() override {
        RemoteAccessService::sharedService().cleanupAll();
        settle();
        RemoteAccessClientHooks::install(installed);
        RemoteAccessClientCredentials::clearClientAuthenticationToken();
        TovrinAccountManager::setCustomerId(std::nullopt);
        TovrinConfigManager::setUserAuthenticationToken(std::nullopt);
        TovrinConfiguration::shared().setRemoteAccessAgent(std::nullopt);
        // The cleared agent record is written out before the base class takes its fixture down, so
        // no save is still running at that point.
        TovrinConfiguration::shared().waitForSaves();
        ActivityTest::TearDown();
    }

    // Runs what the main queue holds now (a check runs there, never inside the caller).
    static void settle() {
        // Posts a block behind the work already queued and runs the loop until that block has run,
        // for five seconds at most. Work that those earlier blocks post in turn lands behind it
        // and may still be waiting.
        bool done = false;
        BlockHelper::mainQueueBlock([&done] { done = true; }, 0.0);
        RunLoop::current()->runUntil([&done] { return done; }, 5.0);
    }
    // On return the check itself has run, but a login it leads to may come later. Tests that
    // expect one therefore wait for loggedInto().
    void check() {
        RemoteAccessService::sharedService().checkAgentAvailability();
        settle();
    }
    // Runs the loop while it waits, so work on the main queue goes on. A false result means the
    // time ran out.
    static bool waitFor(const std::function<bool()>& condition, double seconds = 10.0) {
        return RunLoop::current()->runUntil(condition, seconds);
    }
    // A check whose login the hub accepts: the hub's client once the streams expected are asked for.
    std::shared_ptr<RecordingHubWebClient> connect(bool withEventStream) {
        check();
        // Gives nothing if no login starts or the streams are not requested in time; callers
        // assert on the result.
        if (!waitFor([&] { return loggedInto() != nullptr; })) return nullptr;
        std::shared_ptr<RecordingHubWebClient> hub = loggedInto();
        hub->finishLogin(std::nullopt);
        // The service asks for its streams only after the login has completed, so their handlers
        // are waited for here. The event stream counts only if the caller expects it.
        const bool streams = waitFor([&] {
            std::lock_guard lock(hub->mutex);
            return hub->syncStream != nullptr && (!withEventStream || hub->eventStream != nullptr);
        });
        return streams ? hub : nullptr;
    }
    std::vector<std::shared_ptr<RecordingHubWebClient>> madeClients() {
        std::lock_guard lock(mutex);
        return clients;
    }
    // The client the last login went to, if any.
    std::shared_ptr<RecordingHubWebClient> loggedInto() {
        // Searches from the newest client back and skips those that were built but never asked to
        // log in. The list's mutex is taken before a client's; no helper here takes them in the
        // opposite order, which could deadlock.
        std::lock_guard guard(mutex);
        for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
            std::lock_guard lock((*it)->mutex);
            if ((*it)->logins > 0) return *it;
        }
        return nullptr;
    }
    // After this, a client returned by loggedInto() must have been built since. Clients a test
    // still holds stay alive, because only the fixture's own references are dropped.
    void clearRecords() {
        std::lock_guard lock(mutex);
        clients.clear();
    }
    // The hub's record in the home: its address on the home network and, when given, outside.
    void setAgentRecord(const std::optional<std::string>& internalHost, const std::optional<std::string>& externalHost = std::nullopt,
                               const Value& externalPort = Value()) {
        // Values that are not given leave their key out of the record, so a test can describe a
        // hub without an internal host, without an outside address or without a port.
        MutableDictionary record = MutableDictionary::make({{"agent", "HUB-1"}, {"name", "Hub"}});
        if (internalHost) record.setObject(Value(*internalHost), "internalHost");
        if (externalHost) record.setObject(Value(*externalHost), "externalHost");
        if (externalPort) record.setObject(externalPort, "externalPort");
        // The change is announced once saved; the check it starts is left behind before the test goes on.
        std::atomic<bool> announced{false};
        // The observer is registered before the record changes, so the announcement cannot slip
        // past. The flag is atomic because the notification may be delivered on another thread.
        const ObserverToken observer = NotificationCenter::defaultCenter().addObserverForName(
            TovrinConfigDidChangeNotification, nullptr, nullptr, [&announced](const Notification&) { announced = true; });
        TovrinConfiguration::shared().setRemoteAccessAgent(record.copy());
        TovrinConfiguration::shared().waitForSaves();
        // The result is not looked at: if no announcement comes, the helper goes on after one
        // second.
        RunLoop::current()->runUntil([&announced] { return announced.load(); }, 1.0);
        NotificationCenter::defaultCenter().removeObserver(observer);
        settle();
        // Ends whatever login the change has set off and forgets its client, so that callers see
        // only the checks they start themselves.
        RemoteAccessService::sharedService().cleanupAll();
        clearRecords();
    }
    // Builds the list of visible devices with a single hub in it. The home decides whether the
    // service takes it for its own hub.
    static Array visibleAgent(const std::string& homeUUID, const std::string& address) {
        return Array::make({Value(Dictionary::make({{"home", homeUUID}, {"address", address}, {"agent", true}}))});
    }

    // Installed when the fixture is constructed, which is before SetUp, so even the base class's
    // setup already runs against the fake environment.
    FakeRemoteAccessEnvironment::Installed environment = FakeRemoteAccessEnvironment::install();
    RemoteAccessClientHooks installed;
    std::mutex mutex;
    std::vector<std::shared_ptr<RecordingHubWebClient>> clients;
    std::string home;
};

// --- Endpoints ---

TEST_F(RemoteAccessAvailability, EndpointBuildersTakeTheirAddressPortAndCredentialsFromTheirSource) {
    // The expected endpoints below list address, port, the identity that logs in and its token, in
    // that order. The identity is either this device's sender id or the cloud customer.
    const std::int64_t tlsPort = RemoteAccessServicePairingHandler::hubPort();
    const std::string device = TovrinApplication::shared().localSenderID();
    using Endpoint = std::optional<RemoteAccessHubEndpoint>;

    // On the home network: this device with its client token, else the cloud customer.
    EXPECT_EQ(RemoteAccessService::webClientHostForLocalAgent(kAgentIP, true), Endpoint({kAgentIP, tlsPort, device, "client-token", true}));
    // Passing false for the second argument allows a missing token, but an address is still
    // required, and it must be on the home network.
    EXPECT_EQ(RemoteAccessService::webClientHostForLocalAgent("", false), std::nullopt);
    EXPECT_EQ(RemoteAccessService::webClientHostForLocalAgent("10.9.9.9", false), std::nullopt);  // off the home network
    // Without a client token the device identity is no longer used; the cloud customer and its
    // token take its place.
    RemoteAccessClientCredentials::clearClientAuthenticationToken();
    EXPECT_EQ(RemoteAccessService::webClientHostForLocalAgent(kAgentIP, true), Endpoint({kAgentIP, tlsPort, "customer-7", "cloud-token", true}));
    TovrinConfigManager::setUserAuthenticationToken(std::nullopt);
    EXPECT_EQ(RemoteAccessService::webClientHostForLocalAgent(kAgentIP, true), std::nullopt);  // no token at all
    // The same state as the line above, differing only in the argument: where true demands a token
    // and yields nothing, false yields the customer's endpoint with no token.
    EXPECT_EQ(RemoteAccessService::webClientHostForLocalAgent(kAgentIP, false),
              Endpoint({kAgentIP, tlsPort, "customer-7", std::nullopt, true}));

    // The external address: the configured port, else the TLS port; this device's token may be absent.
    EXPECT_EQ(RemoteAccessService::webClientHostForExternalAgent(), std::nullopt);
    // The client token is still cleared from above, so this also shows that the external endpoint
    // is built without one, and that it does not switch to the cloud customer.
    setAgentRecord(kAgentIP, std::string("hub.example.net"));
    EXPECT_EQ(RemoteAccessService::webClientHostForExternalAgent(), Endpoint({"hub.example.net", tlsPort, device, std::nullopt, true}));
    setAgentRecord(kAgentIP, std::string("hub.example.net"), Value(40123));
    RemoteAccessClientCredentials::saveClientAuthenticationToken("client-token");
    EXPECT_EQ(RemoteAccessService::webClientHostForExternalAgent(), Endpoint({"hub.example.net", 40123, device, "client-token", true}));

    // A shared home's connection details: the host name before the address; the cloud customer.
    TovrinConfigManager::setUserAuthenticationToken(std::string("cloud-token"));
    struct DetailsRow {
        std::optional<TovrinAgentConnectionDetails> details;
        Endpoint expected;
    };
    // A port and at least one non-empty host are needed. The second row has hosts but no port and
    // the third has a port but empty hosts, so neither gives an endpoint; the last has an empty
    // host name and falls back to the address.
    const std::vector<DetailsRow> rows = {
        {std::nullopt, std::nullopt},
        {TovrinAgentConnectionDetails{"hub.cloud.example", "203.0.113.5", std::nullopt}, std::nullopt},
        {TovrinAgentConnectionDetails{std::string(), std::string(), 443}, std::nullopt},
        {TovrinAgentConnectionDetails{"hub.cloud.example", "203.0.113.5", 443}, Endpoint({"hub.cloud.example", 443, "customer-7", "cloud-token", true})},
        {TovrinAgentConnectionDetails{std::string(), "203.0.113.5", 443}, Endpoint({"203.0.113.5", 443, "customer-7", "cloud-token", true})},
    };
    for (const DetailsRow& row : rows) {
        environment->details = row.details;
        EXPECT_EQ(RemoteAccessService::webClientHostForConnectionDetails(), row.expected)
            << (row.details ? row.details->description() : std::string("no details"));
    }

    // The first that can be made: the local agent, then the details, then the external address.
    EXPECT_EQ(RemoteAccessService::webClientHost(), Endpoint({kAgentIP, tlsPort, device, "client-token", true}));
    environment->localHosts.clear();
    EXPECT_EQ(RemoteAccessService::webClientHost(), Endpoint({"203.0.113.5", 443, "customer-7", "cloud-token", true}));
    environment->details.reset();
    EXPECT_EQ(RemoteAccessService::webClientHost(), Endpoint({"hub.example.net", 40123, device, "client-token", true}));
}

// --- The check ---

TEST_F(RemoteAccessAvailability, TheCheckLogsInWhereTheHubIsAndOnlyWhenItMay) {
    // An empty home could not be told apart from a missing one in the rows that compare the heard
    // hub's home with this node's.
    ASSERT_FALSE(home.empty());
    RemoteAccessService& service = RemoteAccessService::sharedService();
    setAgentRecord(kAgentIP, std::string("hub.example.net"), Value(40123));
    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::optional<std::string> loginAddress;  // nothing: no login
        bool locallyConnected;
        // A null pointer means the row makes no claim about the log.
        const char* logLine;
    };
    // Each row starts from the same state: on the home network, reachable, with a client token,
    // not shared, and with a record holding an internal host and an external one. Its arrange step
    // makes only the change its name describes.
    const std::vector<Row> rows = {
        {"the hub role never connects", [&] { environment->hubRole = true; }, std::nullopt, true, nullptr},
        {"the configured internal host on the home network", [] {}, std::string(kAgentIP), true,
         "checkAgentAvailability: intHost 192.168.40.2 appears to be on local network"},
        {"a hub heard with this home wins over the configured host",
         [&] { environment->visible = visibleAgent(home, kVisibleAgentIP); }, std::string(kVisibleAgentIP), true,
         "checkAgentAvailability: found agent locally"},
        {"a hub heard with another home does not",
         [&] { environment->visible = visibleAgent("OTHER-HOME", kVisibleAgentIP); }, std::string(kAgentIP), true, nullptr},
        {"off the home network, not shared: the external address",
         [&] { environment->localHosts.clear(); }, std::string("hub.example.net"), false,
         "checkAgentAvailability: creating webClientHost from manually entered agent details"},
        {"no network: no login", [&] { environment->reachable = false; }, std::nullopt, true,
         "will not attempt login, haveNetwork = 0 haveClientAuthToken = 1"},
        {"no client token and no details: no login", [] { RemoteAccessClientCredentials::clearClientAuthenticationToken(); },
         std::nullopt, true, "will not attempt login, haveNetwork = 1 haveClientAuthToken = 0"},
        {"no candidate and no details: Wi-Fi decides the locality, and nothing is attempted",
         [&] {
             // A record without an internal host, and no hub heard, leaves nothing to look for on
             // the home network. Whether the node counts as local then rests on Wi-Fi, which is
             // off in this row, so the expected value is false.
             setAgentRecord(std::nullopt, std::string("hub.example.net"), Value(40123));
             environment->reachableViaWiFi = false;
         },
         std::nullopt, false, "will not attempt login"},
        {"shared, off the home network: the connection details",
         [&] {
             // All three are needed for this path: away from the home network, a shared
             // configuration, and details that are already known, so nothing has to be fetched
             // first.
             environment->localHosts.clear();
             environment->shared = true;
             environment->details = TovrinAgentConnectionDetails{"hub.cloud.example", std::nullopt, 443};
         },
         std::string("hub.cloud.example"), false, "checkAgentAvailability: creating webClientHost for shared config"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        // Arranging can itself start a check, for example through a changed record. That one is
        // run out, stopped and forgotten, so the login seen below comes from the explicit check.
        row.arrange();
        settle();
        service.cleanupAll();
        clearRecords();
        check();
        if (row.loginAddress) {
            ASSERT_TRUE(waitFor([&] { return loggedInto() != nullptr; })) << log.text();
            EXPECT_EQ(loggedInto()->endpoint.address, *row.loginAddress);
            EXPECT_TRUE(service.loginInProgress());
        } else {
            // check() has already run the queue, so a login started by the check itself would be
            // on record by now.
            EXPECT_EQ(loggedInto(), nullptr);
            EXPECT_FALSE(service.loginInProgress());
        }
        // The hub role makes no connection of its own, so its locality is not compared and the
        // value in that row has no effect.
        if (!environment->hubRole) {
            EXPECT_EQ(service.locallyConnected(), row.locallyConnected);
        }
        if (row.logLine) {
            EXPECT_TRUE(log.contains(row.logLine)) << row.logLine;
        }

        // Back to the start for the next row.
        service.cleanupAll();
        {
            // The fields are put back together under the environment's own mutex, so a reader that
            // locks it never meets a half-restored state.
            std::lock_guard lock(environment->mutex);
            environment->hubRole = false;
            environment->reachable = environment->reachableViaWiFi = true;
            environment->localHosts = {kAgentIP, kVisibleAgentIP};
            environment->visible = Array::make();
            environment->shared = false;
            environment->details.reset();
        }
        RemoteAccessClientCredentials::saveClientAuthenticationToken("client-token");
        // Comes last because changing the record starts a check, which should find the environment
        // and the token already restored.
        setAgentRecord(kAgentIP, std::string("hub.example.net"), Value(40123));
    }
}

TEST_F(RemoteAccessAvailability, MissingConnectionDetailsAreFetchedAndAFailedFetchChecksAgainInAMinute) {
    RemoteAccessService& service = RemoteAccessService::sharedService();
    // Away from home and with a shared configuration, the service depends on connection details.
    // None are set, so every check here has to fetch them.
    environment->localHosts.clear();
    environment->shared = true;
    struct Row {
        const char* name;
        Error error;
        // Tells whether the failure is also reported in the log. All three errors schedule another
        // check, but only the last one writes the line about the agent being offline.
        bool loggedFailure;
    };
    const std::vector<Row> rows = {
        {"the cloud failed", Error("TovrinCloud", 500, "down"), false},
        {"a fetch is already running", Error("TovrinConfigManager", 10, "in progress"), false},
        {"the hub is not registered", Error("TovrinConfigManager", 7, "timed out"), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        environment->fetchError = row.error;
        // The count runs on through all rows, so each one compares with its own starting value and
        // expects exactly one more fetch.
        const int fetchesBefore = environment->fetchCount();
        check();
        EXPECT_TRUE(log.contains("checkAgentAvailability: missing connection details. fetching..."));
        EXPECT_EQ(environment->fetchCount(), fetchesBefore + 1);
        // The failed fetch schedules the next check, which may happen after check() has returned.
        // Only the scheduling is tested; nobody waits out the minute.
        ASSERT_TRUE(waitFor([&] { return service.checkAgentAvailabilityScheduled(); }));
        EXPECT_EQ(log.contains("fetch agent details failed. agent may be offline/unreachable. reattempting in 60.000000 seconds"),
                  row.loggedFailure);
        EXPECT_EQ(loggedInto(), nullptr);
        // Any check takes the pending one back; this one's fetch succeeds, which asks for nothing more.
        environment->fetchError.reset();
        check();
        EXPECT_FALSE(service.checkAgentAvailabilityScheduled());
    }

    // Without a client token the details are fetched too, once the check gives up on a login.
    LogCapture log;
    // Still shared and away from home, so the missing token is the new condition. The log now
    // gives another reason for the fetch, and the delayed check follows a failure here as well.
    RemoteAccessClientCredentials::clearClientAuthenticationToken();
    environment->fetchError = Error("TovrinCloud", 500, "down");
    check();
    EXPECT_TRUE(log.contains("checkAgentAvailability: fetching agent connection details for shared config"));
    EXPECT_TRUE(log.contains("will not attempt login, haveNetwork = 1 haveClientAuthToken = 0 connectionDetails = (null)"));
    ASSERT_TRUE(waitFor([&] { return service.checkAgentAvailabilityScheduled(); }));
}

TEST_F(RemoteAccessAvailability, TheEarlierOfTwoDelayedChecksStands) {
    RemoteAccessService& service = RemoteAccessService::sharedService();
    environment->reachable = false;  // a check that runs says so in the log
    LogCapture log;
    // The short delay is set first and the long one second. If the later call replaced the
    // earlier, the check would be a minute away and the ten-second wait below would run out.
    service.scheduleCheckAgentAvailability(0.3);
    service.scheduleCheckAgentAvailability(60.0);
    settle();
    EXPECT_TRUE(service.checkAgentAvailabilityScheduled());
    ASSERT_TRUE(waitFor([&] { return log.contains("will not attempt login"); }));
    // Once the early check has run, nothing is pending: the sixty-second request was not kept as a
    // second one.
    EXPECT_FALSE(service.checkAgentAvailabilityScheduled());
}

// Ten rejections stay below the threshold and the eleventh reaches it. After that the count begins
// again at 1, so one more rejection is not enough. Each endpoint counts for itself: the single
// report for PHONE-B changes nothing for PHONE-A.
TEST(RemoteAccessRejectedLogins, TheEleventhRejectionOfAnEndpointReachesTheThresholdAndCountingStartsOver) {
    LogCapture log;
    for (int i = 0; i < 10; ++i) RemoteAccessClientCredentials::reportLoginBadRequestForHost("PHONE-A");
    RemoteAccessClientCredentials::reportLoginBadRequestForHost("PHONE-B");
    EXPECT_FALSE(RemoteAccessClientCredentials::loginBadRequestThresholdReachedForHost("PHONE-A"));
    EXPECT_TRUE(log.contains("reportLoginBadRequestForHost: PHONE-A 10"));
    RemoteAccessClientCredentials::reportLoginBadRequestForHost("PHONE-A");
    EXPECT_TRUE(RemoteAccessClientCredentials::loginBadRequestThresholdReachedForHost("PHONE-A"));
    RemoteAccessClientCredentials::reportLoginBadRequestForHost("PHONE-A");
    EXPECT_TRUE(log.contains("reportLoginBadRequestForHost: PHONE-A 1"));
    EXPECT_FALSE(RemoteAccessClientCredentials::loginBadRequestThresholdReachedForHost("PHONE-A"));
    EXPECT_FALSE(RemoteAccessClientCredentials::loginBadRequestThresholdReachedForHost("PHONE-B"));

    // An empty name cannot be counted. The report is only logged, and the question whether the
    // threshold is reached is answered with yes.
    RemoteAccessClientCredentials::reportLoginBadRequestForHost("");
    EXPECT_TRUE(log.contains("reportLoginBadRequestForHost: unable to track login errors"));
    EXPECT_TRUE(RemoteAccessClientCredentials::loginBadRequestThresholdReachedForHost(""));
    EXPECT_TRUE(log.contains("loginBadRequestThresholdReachedForHost: unable to track login errors"));
}

// --- After the login ---

TEST_F(RemoteAccessAvailability, ARefusedLoginRetriesEveryFiveSecondsAndATransportFailureTriesOutside) {
    // The kind of failure decides what comes next. A 401 means the hub was reached and said no, so
    // another address would not help and the timer repeats the attempt. A connect error means it
    // was not reached, so the external address is tried, and the timer is left for when there is
    // none.
    RemoteAccessService& service = RemoteAccessService::sharedService();
    setAgentRecord(kAgentIP, std::string("hub.example.net"), Value(40123));
    check();
    ASSERT_TRUE(waitFor([&] { return loggedInto() != nullptr; }));
    std::shared_ptr<RecordingHubWebClient> local = loggedInto();

    // Refused by the hub: no way round it, the connection timer tries again.
    local->finishLogin(Error("TovrinWebService", 401, "not paired"));
    ASSERT_TRUE(waitFor([&] { return service.connectTimerInstalled(); }));
    EXPECT_FALSE(service.loginInProgress());
    EXPECT_EQ(service.currentWebClientHost(), std::nullopt);
    // Forgets the refused client, so that the next one found must come from the timer.
    clearRecords();
    // Three intervals leave room for a slow machine; the timer needs only one.
    ASSERT_TRUE(waitFor([&] { return loggedInto() != nullptr; }, 3 * RemoteAccessService::connectTimerInterval));
    // The login the timer started ends it.
    loggedInto()->finishLogin(std::nullopt);
    ASSERT_TRUE(waitFor([&] { return !service.connectTimerInstalled(); }));

    // The hub did not answer on the home network: the external address next.
    clearRecords();
    // The accepted login above would keep a new check from logging in again, so the connection is
    // dropped first.
    service.cleanupAll();
    check();
    ASSERT_TRUE(waitFor([&] { return loggedInto() != nullptr; }));
    loggedInto()->finishLogin(Error("TovrinURLConnection", 1, "connect error"));
    // The address is part of the condition because loggedInto() goes on returning the local client
    // until the outside one has been asked to log in.
    ASSERT_TRUE(waitFor([&] { return loggedInto() && loggedInto()->endpoint.address == "hub.example.net"; }));
    EXPECT_FALSE(service.locallyConnected());

    // Nothing outside either: the timer takes it from there.
    service.cleanupAll();
    // The record now has no external host, which closes the way out used in the previous step.
    setAgentRecord(kAgentIP);
    clearRecords();
    check();
    ASSERT_TRUE(waitFor([&] { return loggedInto() != nullptr; }));
    loggedInto()->finishLogin(Error("TovrinURLConnection", 1, "connect error"));
    ASSERT_TRUE(waitFor([&] { return service.connectTimerInstalled(); }));
    service.cleanupAll();
    EXPECT_FALSE(service.connectTimerInstalled());
}

TEST_F(RemoteAccessAvailability, ATLSFailureOfAHubHeardHereIsNotTriedFromOutside) {
    // An external address is configured, so the service could go outside. The hub has been heard
    // on the home network with this home, though, and a TLS error from it must not lead there.
    RemoteAccessService& service = RemoteAccessService::sharedService();
    ASSERT_FALSE(home.empty());
    setAgentRecord(kAgentIP, std::string("hub.example.net"), Value(40123));
    environment->visible = visibleAgent(home, kAgentIP);
    // The expected outcome holds for a node in pairing state 1; in any other state the test is
    // skipped rather than failed.
    if (TovrinConfiguration::shared().veltisPairState() != 1) GTEST_SKIP() << "this node is not fully paired here";
    check();
    ASSERT_TRUE(waitFor([&] { return loggedInto() != nullptr; }));
    loggedInto()->finishLogin(Error("TovrinURLConnection", 2, "ssl connect error"));
    // The first pass runs what the failure posted, the second what that work posted in turn, so a
    // second attempt would have had its chance to appear.
    settle();
    settle();
    // One client means one attempt: no second endpoint was tried, and the check below shows that
    // no timer was started either.
    EXPECT_EQ(madeClients().size(), 1u);
    EXPECT_FALSE(service.connectTimerInstalled());
}

TEST_F(RemoteAccessAvailability, StreamsOpenAfterTheLoginAndAClosedOneBringsTheNextLogin) {
    // Follows one connection through its life: login, open stream, loss, new login, and a stream
    // that never opens. The status notification is counted along the way and must come once for
    // opening and once for losing the sync stream.
    RemoteAccessService& service = RemoteAccessService::sharedService();
    std::atomic<int> syncStatusChanges{0};
    const ObserverToken observer = NotificationCenter::defaultCenter().addObserverForName(
        RemoteAccessService::syncConnectionStatusDidChangeNotification, nullptr, nullptr, [&](const Notification&) { ++syncStatusChanges; });
    // On the home network: the sync event stream only, and the hub learns this client's time zone.
    std::shared_ptr<RecordingHubWebClient> hub = connect(false);
    ASSERT_TRUE(hub);
    {
        std::lock_guard lock(hub->mutex);
        EXPECT_EQ(hub->eventStream, nullptr);
        EXPECT_EQ(hub->settings, std::vector<std::string>{"timeZone=" + TovrinConfiguration::timeZone()});
    }
    hub->syncStreamEvent(1);
    EXPECT_TRUE(service.haveSyncConnection());
    // The connection counts as soon as the open event is delivered, while the ping timer may be
    // installed a little later, so only the timer is waited for.
    ASSERT_TRUE(waitFor([&] { return service.syncPingTimerInstalled(); }));
    EXPECT_EQ(syncStatusChanges.load(), 1);

    // A completed login: a later check only reopens what is missing.
    const int loginsBefore = hub->logins;
    // The client still reports a completed login and its sync stream is open, so the check has
    // nothing to do and the login count stays the same.
    check();
    EXPECT_EQ(hub->logins, loginsBefore);

    // The hub went away: the client drops the connection and logs in again at once.
    clearRecords();
    // The list was cleared just before, so the login awaited below must be a new client's. The
    // test's own pointer keeps the old client alive while its event is delivered.
    hub->syncStreamEvent(3);
    ASSERT_TRUE(waitFor([&] { return loggedInto() != nullptr; }));
    EXPECT_FALSE(service.haveSyncConnection());
    EXPECT_FALSE(service.syncPingTimerInstalled());
    EXPECT_EQ(syncStatusChanges.load(), 2);
    // Removed before the next stream is played, so its events do not touch the counter, which is a
    // local variable of this test.
    NotificationCenter::defaultCenter().removeObserver(observer);

    // A stream that fails before it opened is looked at again two seconds later.
    std::shared_ptr<RecordingHubWebClient> next = loggedInto();
    next->finishLogin(std::nullopt);
    // The handler must be there before an event can be delivered; sending one earlier would fail
    // inside deliver().
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(next->mutex);
        return next->syncStream != nullptr;
    }));
    next->syncStreamEvent(4, Error("TovrinWebSocket", 1, "refused"));
    ASSERT_TRUE(waitFor([&] { return service.checkAgentAvailabilityScheduled(); }));
    // A stream that fails to open also ends the connection it belonged to, although the login had
    // been accepted.
    EXPECT_EQ(service.currentWebClientHost(), std::nullopt);
}

TEST_F(RemoteAccessAvailability, FromOutsideTheEventStreamOpensAndTellsTheHubTheCurrentActivity) {
    // Away from the home network the service opens the event stream besides the sync stream, and
    // it is this one that counts as the remote connection.
    RemoteAccessService& service = RemoteAccessService::sharedService();
    setAgentRecord(kAgentIP, std::string("hub.example.net"), Value(40123));
    // With no local host the agent's internal address no longer qualifies, which leaves the
    // external one from the record.
    environment->localHosts.clear();
    std::shared_ptr<RecordingHubWebClient> hub = connect(true);
    ASSERT_TRUE(hub);
    hub->eventStreamEvent(1);
    EXPECT_TRUE(service.haveRemoteConnection());
    // Collects, from everything sent so far, the activity named in each subscribe event. It reads
    // the record afresh under the lock on every call, so it can serve as a condition to wait on.
    auto subscriptions = [&] {
        std::vector<Value> activities;
        std::lock_guard lock(hub->mutex);
        for (const Dictionary& event : hub->sentEvents) {
            if (event.objectForKey("type") != Value(TovrinWebServiceEventTypes::webServiceEventSubscribeActivity)) continue;
            // The parameters travel as an archived string inside the event. If they cannot be
            // unpacked, a null value is added, so the event is still counted.
            const auto params = dictionaryWithArchivedString(event.stringForKey("params").value_or(""));
            activities.push_back(params ? params->objectForKey("activity_uuid") : Value());
        }
        return activities;
    };
    ASSERT_EQ(subscriptions().size(), 1u);
    EXPECT_TRUE(subscriptions().front().isNull());  // no room chosen: no activity

    // A change of the current activity tells the hub again.
    NotificationCenter::defaultCenter().postNotificationName(TovrinCurrentActivityDidChangeNotification);
    // Sent events add up, so two means the first subscription plus exactly one caused by the
    // notification.
    ASSERT_TRUE(waitFor([&] { return subscriptions().size() == 2; }));

    // The event stream ends: the whole connection goes, and the client checks again at once.
    clearRecords();
    hub->eventStreamEvent(3);
    // The connection is gone as soon as the event has been delivered; the new login comes from a
    // later check and is waited for.
    EXPECT_FALSE(service.haveRemoteConnection());
    ASSERT_TRUE(waitFor([&] { return loggedInto() != nullptr; }));
}

}  // namespace
