// The sync event service: dispatch of received events, the answers it gives, what it forwards to
// one peer, and what it refuses.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "configsync/TovrinGranule.h"
#include "foundation/ObjectHelpers.h"
#include "net/TovrinNetwork.h"
#include "platform/NotificationCenter.h"
#include "remoteaccess/RemoteAccessService.h"
#include "support/ConfigurationFixtures.h"
#include "support/FakeGranuleSyncOperations.h"
#include "support/LogCapture.h"
#include "sync/TovrinSyncService.h"
#include "webservice/TovrinWebShared.h"

namespace {

// Feeds hand-made event dictionaries to the shared sync service and checks where each outcome
// goes: back to the sender through the response block, to other peers through the block handed in
// with the event, to all peers through the global block, or to local hooks and notifications. The
// fixture records these routes in separate vectors, so a test can also assert that a route stayed
// silent. The service outlives each test, so whatever a test installs must be taken out again in
// TearDown. The last test needs no service and checks how stream versions are parsed.
struct SentEvent {
    std::int64_t type;
    Dictionary params;
    std::optional<Dictionary> widget;
    std::optional<std::string> target;
};

// The vectors are new for each test while the service is shared, and blocks stored in the service
// write into those vectors. Several tests install no hooks at all and count on finding none left
// over.
class SyncEvents : public ::testing::Test {
protected:
    // Runs after a failed ASSERT or a skip too, and before the members are destroyed. That order
    // matters: the installed blocks capture the fixture or its vectors, and would write to dead
    // memory if they stayed in the service.
    void TearDown() override {
        service.setGlobalNotificationBlock(nullptr);
        service.setGranuleSyncOperations(nullptr);
        service.setConfigurationGranuleOperations({});
        service.setAgentCommandHandler(nullptr);
        RemoteAccessService::sharedService().setSyncEventTransportForTesting(nullptr);
        for (const ObserverToken& observer : observers) NotificationCenter::defaultCenter().removeObserver(observer);
    }

    // Each call makes a new block, but all of them append to the same vector, so a test that sends
    // several events counts their answers together.
    TovrinSyncService::ResponseBlock responder() {
        return [this](std::int64_t type, const Dictionary& params) { responses.emplace_back(type, params); };
    }
    // The block keeps a reference to the vector, which must therefore outlive it. Handing
    // othersHeard to the event and allHeard to the global block is what lets a test tell which of
    // the two routes was taken.
    TovrinSyncService::NotificationBlock recorder(std::vector<SentEvent>& into) {
        return [&into](std::int64_t type, const Dictionary& params, const std::optional<Dictionary>& widget,
                       const std::optional<std::string>& target) { into.push_back({type, params, widget, target}); };
    }
    // Anything that is not a dictionary is received as an empty one. Both blocks are passed, so
    // the service is free to answer or to forward, and silence on either is its own choice.
    void receive(const Value& event) {
        service.receivedEventDict(event.asDictionary().value_or(Dictionary::make()), responder(), recorder(othersHeard));
    }
    void receiveJSON(std::string_view json) { receive(objectWithJSONString(json)); }
    // The token is kept because the observer block captures the fixture and has to be removed
    // before it goes. Observers for different names share one vector, which keeps the order of
    // posting visible across names.
    void observe(const char* name) {
        observers.push_back(NotificationCenter::defaultCenter().addObserverForName(
            name, nullptr, nullptr, [this](const Notification& note) { notifications.push_back(note); }));
    }
    // Installs configuration checks that accept (or refuse) and record what they applied.
    void installConfigurationChecks(bool accept) {
        TovrinSyncService::ConfigurationGranuleOperations operations;
        // One check serves both restore and validate, so a test cannot accept one and refuse the
        // other without its own operations.
        const auto should = [accept](const Array&) { return accept; };
        // Hands back the granules unchanged, so what is pushed to the peers afterwards can be
        // compared directly with what came in.
        const auto apply = [this](const Array& granules) {
            applied.push_back(granules);
            return std::optional<Array>(granules);
        };
        operations.shouldRestoreConfigGranules = should;
        operations.shouldValidateConfigGranules = should;
        operations.applyRestoredConfigGranules = apply;
        operations.applyValidatedConfigGranules = apply;
        // Widget granules land in the same vector as the other two kinds, so applied tells what
        // was applied but not by which hook.
        operations.applyWidgetGranules = [this](const Array& granules) { applied.push_back(granules); };
        service.setConfigurationGranuleOperations(operations);
    }
    // The fake sends its notice on whichever block the service passes to it, with neither widget
    // nor target. The recorder that hears it therefore shows which block the service chose.
    void installConfigNotify() {
        auto operations = std::make_shared<FakeGranuleSyncOperations>();
        operations->onConfigNotify = [this](const TovrinSyncService::NotificationBlock& block, const Array& granules, bool force) {
            EXPECT_TRUE(force);  // a restored or validated configuration is always pushed
            block(TovrinSyncService::eventConfigNotify, Dictionary::make({{"item_granules", granules}}), std::nullopt, std::nullopt);
        };
        service.setGranuleSyncOperations(operations);
    }

    TovrinSyncService& service = TovrinSyncService::shared();
    std::vector<std::pair<std::int64_t, Dictionary>> responses;
    std::vector<SentEvent> othersHeard;  // through the block handed in with the event
    std::vector<SentEvent> allHeard;     // through the global block
    std::vector<Array> applied;
    std::vector<ObserverToken> observers;
    std::vector<Notification> notifications;
};

TEST_F(SyncEvents, MalformedTypesAreDroppedWithALogLine) {
    // Absent, a numeric string, a boolean and null: none of them counts as an integer type. So "7"
    // is not taken for a ping, nor true for type 1.
    for (const char* json : {R"({"params":{}})", R"({"type":"7","params":{}})", R"({"type":true})", R"({"type":null})"}) {
        // A new capture for each case makes each one log its own line; with a shared one the first
        // case could satisfy the rest.
        LogCapture log;
        receiveJSON(json);
        EXPECT_TRUE(log.logged("receivedEventRequest: missing sync event type")) << json;
    }
    EXPECT_TRUE(responses.empty());
}

TEST_F(SyncEvents, UnknownTypesAreIgnoredSilently) {
    LogCapture log;
    // Both are proper integers and so pass the check that logs malformed types. 103 lies just
    // above the highest type these tests use and 0 just below the lowest.
    receiveJSON(R"({"type":103,"params":{}})");
    receiveJSON(R"({"type":0})");
    EXPECT_EQ(log.text(), "");
    EXPECT_TRUE(responses.empty());
    EXPECT_TRUE(othersHeard.empty());
}

TEST_F(SyncEvents, PingIsAnsweredWithAnEmptyPongToTheSenderOnly) {
    service.setGlobalNotificationBlock(recorder(allHeard));
    // There is no params key at all, since a ping needs none. The global block is installed
    // beforehand so that a pong sent to all peers would show up in allHeard.
    receiveJSON(R"({"type":7})");
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].first, 8);
    EXPECT_TRUE(responses[0].second.empty());
    EXPECT_TRUE(othersHeard.empty());
    EXPECT_TRUE(allHeard.empty());
}

TEST_F(SyncEvents, ValidateIsAlwaysAnsweredWithAPong) {
    struct Case {
        const char* json;
        std::optional<bool> checksAccept;  // nothing: no checks installed
        const char* logLine;
    };
    // Three ways to end without applying anything: no granules although the checks would accept,
    // granules that the checks refuse, and granules with no checks installed, which counts as a
    // refusal. The sender still gets type 8 each time.
    for (const Case& c : {Case{R"({"type":11,"params":{}})", true, "TovrinSyncService: missing item granules"},
                          Case{R"({"type":11,"params":{"item_granules":[{"path":"x"}]}})", false, "TovrinSyncService: rejecting config"},
                          Case{R"({"type":11,"params":{"item_granules":[{"path":"x"}]}})", std::nullopt,
                               "TovrinSyncService: rejecting config"}}) {
        // Without this the third case would run with the refusing checks of the second and would
        // no longer test their absence.
        service.setConfigurationGranuleOperations({});
        if (c.checksAccept) installConfigurationChecks(*c.checksAccept);
        responses.clear();
        LogCapture log;
        receiveJSON(c.json);
        EXPECT_TRUE(log.logged(c.logLine)) << c.json;
        ASSERT_EQ(responses.size(), 1u) << c.json;
        EXPECT_EQ(responses[0].first, 8);
    }
    EXPECT_TRUE(applied.empty());
}

TEST_F(SyncEvents, AcceptedRestoreAndValidateArePushedToEveryPeer) {
    installConfigurationChecks(true);
    installConfigNotify();
    // A working block is also handed in with each event below, so the empty othersHeard at the end
    // shows that the service passed it over, not that there was none.
    service.setGlobalNotificationBlock(recorder(allHeard));
    const Array granules = Array::make({Dictionary::make({{"path", "tovrin{homeName}"}, {"op", 2}, {"value", "Home"}})});
    for (const std::int64_t type : {TovrinSyncService::eventConfigRestore, TovrinSyncService::eventConfigValidate}) {
        service.receivedEventDict(Dictionary::make({{"type", type}, {"params", Dictionary::make({{"item_granules", granules}})}}),
                                  responder(), recorder(othersHeard));
    }
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[0], granules);
    // The notice reaches every peer, the sender too: the global block, not the one handed in.
    ASSERT_EQ(allHeard.size(), 2u);
    for (const SentEvent& event : allHeard) {
        // Type 5 is the config notify the fake sends. Both accepted events end in the same notice,
        // carrying the granules that the apply hook returned.
        EXPECT_EQ(event.type, 5);
        EXPECT_EQ(event.params.objectForKey("item_granules"), Value(granules));
    }
    EXPECT_TRUE(othersHeard.empty());
    ASSERT_EQ(responses.size(), 1u);  // only the validate is answered
    EXPECT_EQ(responses[0].first, 8);
}

TEST_F(SyncEvents, ParamsAreDecodedFromTheJSONSafeEncoding) {
    std::vector<Dictionary> requests;
    auto operations = std::make_shared<FakeGranuleSyncOperations>();
    operations->onHandleSyncRequest = [&](const Dictionary& params, const TovrinSyncService::ResponseBlock& response,
                                       const TovrinSyncService::NotificationBlock& notify) {
        // The request handler can answer the sender and notify the others only if the service
        // passes both blocks on to it.
        EXPECT_TRUE(response);
        EXPECT_TRUE(notify);
        requests.push_back(params);
    };
    service.setGranuleSyncOperations(operations);
    // Text behind the data marker is Base64: AAEC decodes to the bytes 0, 1, 2. The null marker
    // turns into a real null, and the plain number 12 passes through as it is. The handler sees
    // the params only after this step.
    receiveJSON(R"({"type":3,"params":{"blob":":TOVRIN_DATA:AAEC","gone":":TOVRIN_NULL:","config_sync_id":12}})");
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_TRUE(requests[0].objectForKey("blob").isData());
    EXPECT_EQ(*requests[0].objectForKey("blob").asData(), (Bytes{0, 1, 2}));
    EXPECT_TRUE(requests[0].objectForKey("gone").isNull());
    EXPECT_EQ(requests[0].integerForKey("config_sync_id"), 12);
}

TEST_F(SyncEvents, GranuleSyncEventsReachTheSyncQueue) {
    std::vector<std::string> calls;
    auto operations = std::make_shared<FakeGranuleSyncOperations>();
    operations->onFlushSyncQueue = [&] { calls.push_back("flush"); };
    // A missing x would be recorded as "response " with nothing after it, so the comparison below
    // also shows that the params arrived with the event.
    operations->onHandleSyncResponse = [&](const Dictionary& params) { calls.push_back("response " + params.stringForKey("x").value_or("")); };
    operations->onHandleConfigNotify = [&](const Dictionary& params) { calls.push_back("notify " + params.stringForKey("x").value_or("")); };
    service.setGranuleSyncOperations(operations);
    // A handset gets these from its hub with neither block.
    for (const char* json : {R"({"type":1})", R"({"type":4,"params":{"x":"a"}})", R"({"type":5,"params":{"x":"b"}})", R"({"type":2})"}) {
        service.receivedEventDict(objectWithJSONString(json).asDictionary().value(), nullptr, nullptr);
    }
    // Types 1 and 2 both just flush the queue, while 4 and 5 each go to a handler of their own
    // with their params. Comparing the whole list also fixes the order in which the events were
    // handled.
    EXPECT_EQ(calls, (std::vector<std::string>{"flush", "response a", "notify b", "flush"}));
}

TEST_F(SyncEvents, WithoutTheSyncQueueRequestsAreRefusedNotAnswered) {
    LogCapture log;
    // The request itself is complete, with a hash set that is merely empty, so the refusal can
    // come only from the operations that are not installed. The sender learns nothing of it,
    // although a response block is there.
    receiveJSON(R"({"type":3,"params":{"hash_set":[]}})");
    EXPECT_TRUE(log.logged("TovrinSyncService: sync requests not available"));
    EXPECT_TRUE(responses.empty());
}

TEST_F(SyncEvents, LockRequestsGoOnlyToTheAddressedPeer) {
    struct Case {
        const char* json;
        const char* refusal;  // nullptr: forwarded
    };
    // Unlocking needs no pin, while locking needs one that is not empty. The lock value must be a
    // boolean, so "yes" counts as missing, and so does an empty address.
    for (const Case& c : {Case{R"({"ip_address":"10.0.0.7","lock":false})", nullptr},
                          Case{R"({"ip_address":"10.0.0.7","lock":true,"pin":"1234"})", nullptr},
                          Case{R"({"ip_address":"10.0.0.7","lock":true,"pin":""})", "TovrinSyncService: missing pin in lock request"},
                          Case{R"({"ip_address":"10.0.0.7","lock":true})", "TovrinSyncService: missing pin in lock request"},
                          Case{R"({"ip_address":"10.0.0.7","lock":"yes"})", "TovrinSyncService: missing lock in lock request"},
                          Case{R"({"ip_address":"","lock":false})", "TovrinSyncService: missing receiver in lock request"}}) {
        // The recorder appends, so events forwarded in an earlier case have to go before this one
        // is counted.
        othersHeard.clear();
        LogCapture log;
        const Dictionary params = objectWithJSONString(c.json).asDictionary().value();
        service.receivedEventDict(Dictionary::make({{"type", 100}, {"params", params}}), responder(), recorder(othersHeard));
        if (c.refusal) {
            EXPECT_TRUE(log.text().find(c.refusal) != std::string::npos) << c.json;
            EXPECT_TRUE(othersHeard.empty()) << c.json;
            continue;
        }
        ASSERT_EQ(othersHeard.size(), 1u) << c.json;
        EXPECT_EQ(othersHeard[0].type, 100);
        EXPECT_EQ(othersHeard[0].target, "10.0.0.7");
        EXPECT_FALSE(othersHeard[0].widget);
        // The address moves out of the params and becomes the target: it says where the event goes
        // and is not part of what the peer receives.
        EXPECT_FALSE(othersHeard[0].params.containsKey("ip_address"));
        EXPECT_EQ(othersHeard[0].params.objectForKey("lock"), params.objectForKey("lock"));
    }
    EXPECT_TRUE(responses.empty());
}

TEST_F(SyncEvents, HubLockRequestsUseTheGlobalBlock) {
    // No event came in here, so there is no handed-in block and only the global one can carry the
    // request. While that is unset the request is dropped, not queued: a queued one would make the
    // count below two.
    service.sendLockRequest(Dictionary::make({{"ip_address", "10.0.0.9"}, {"lock", true}, {"pin", "42"}}));  // no peers: nothing
    service.setGlobalNotificationBlock(recorder(allHeard));
    service.sendLockRequest(Dictionary::make({{"ip_address", "10.0.0.9"}, {"lock", true}, {"pin", "42"}}));
    ASSERT_EQ(allHeard.size(), 1u);
    EXPECT_EQ(allHeard[0].target, "10.0.0.9");
    EXPECT_EQ(allHeard[0].params, Dictionary::make({{"lock", true}, {"pin", "42"}}));
}

TEST_F(SyncEvents, AgentCommandsForAnotherComputerAreForwarded) {
    // The address must not be this computer's own, because a command addressed here is run and not
    // forwarded. As with lock requests, ip_address becomes the target, while the command and its
    // nested params go on unchanged.
    receiveJSON(R"({"type":101,"params":{"ip_address":"10.0.0.8","command":"sleep","params":{"a":1}}})");
    ASSERT_EQ(othersHeard.size(), 1u);
    EXPECT_EQ(othersHeard[0].type, 101);
    EXPECT_EQ(othersHeard[0].target, "10.0.0.8");
    EXPECT_EQ(othersHeard[0].params, Dictionary::make({{"command", "sleep"}, {"params", Dictionary::make({{"a", 1}})}}));

    othersHeard.clear();
    // An empty command, then a command with no address. Each is refused with a log line and
    // forwarded to nobody.
    for (const char* json : {R"({"type":101,"params":{"ip_address":"10.0.0.8","command":""}})",
                             R"({"type":101,"params":{"command":"sleep"}})"}) {
        LogCapture log;
        receiveJSON(json);
        EXPECT_NE(log.text(), "") << json;
    }
    EXPECT_TRUE(othersHeard.empty());
}

TEST_F(SyncEvents, AgentCommandsForThisComputerRunHereOnlyWhenAllowed) {
    // The address is read at run time because the match with it decides between running and
    // forwarding. Without a network address there is nothing to match, hence the skip.
    const std::optional<std::string> own = TovrinNetwork::getIPAddress();
    if (!own) GTEST_SKIP() << "this computer has no network address";
    const Dictionary params = Dictionary::make({{"ip_address", *own}, {"command", "sleep"}});
    {
        // No handler is installed yet, and that alone is what turns agent commands off. The
        // command is not forwarded instead, as the last check shows for both attempts.
        LogCapture log;
        service.receivedEventDict(Dictionary::make({{"type", 101}, {"params", params}}), responder(), recorder(othersHeard));
        EXPECT_TRUE(log.logged("TovrinSyncService: agent commands are off"));
    }
    std::vector<Dictionary> ran;
    service.setAgentCommandHandler([&](const Dictionary& command) { ran.push_back(command); });
    service.receivedEventDict(Dictionary::make({{"type", 101}, {"params", params}}), responder(), recorder(othersHeard));
    ASSERT_EQ(ran.size(), 1u);
    // The handler gets the params whole, with ip_address still in them, unlike a forwarded
    // command, which loses it.
    EXPECT_EQ(ran[0], params);
    EXPECT_TRUE(othersHeard.empty());  // run here, never forwarded
}

TEST_F(SyncEvents, StateSyncRequestAnswersWithTheMissingStateGranules) {
    // Gives the state level something to hash, a last activity for room R-1, so that the two
    // requests below can differ.
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}})}),
                            {{"state", MutableDictionary::make({{"lastActivities", MutableDictionary::make({{"R-1", "A-1"}})}})}});
    // Our own hashes are sent back as if they were the peer's. The peer then lacks nothing, and
    // the answer is a type 13 with empty params, not silence.
    const Array ours = TovrinGranule::hashSetForLevel(TovrinGranuleLevelState).value_or(Array::make());

    service.receivedEventDict(Dictionary::make({{"type", 12}, {"params", Dictionary::make({{"hash_set", ours}})}}), responder(),
                              nullptr);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].first, 13);
    EXPECT_TRUE(responses[0].second.empty());  // in step: nothing to send

    // With no hashes of our own, the request below would equal the first one and prove nothing.
    if (ours.empty()) GTEST_SKIP() << "the state level hashes nothing here";
    // An empty hash set says that the peer holds nothing, so the answer has to carry granules this
    // time.
    service.receivedEventDict(Dictionary::make({{"type", 12}, {"params", Dictionary::make({{"hash_set", Array::make()}})}}),
                              responder(), nullptr);
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[1].first, 13);
    const auto granules = responses[1].second.arrayForKey("item_granules");
    ASSERT_TRUE(granules);
    EXPECT_FALSE(granules->empty());
}

TEST_F(SyncEvents, StateSyncResponseAppliesGranulesAndTellsWhetherAnythingChanged) {
    installConfigurationChecks(true);
    observe(TovrinSyncService::didFinishStateSyncNotification);
    const Array granules = Array::make({Dictionary::make({{"path", "state{x}"}})});
    // Type 13 is itself an answer and ends the exchange, so it is handled with neither block.
    service.receivedEventDict(Dictionary::make({{"type", 13}, {"params", Dictionary::make({{"item_granules", granules}})}}), nullptr,
                              nullptr);
    // Without granules nothing is applied, yet the notification is still posted, with changed set
    // to false. An observer can thus tell a sync that changed nothing from one that has not
    // finished.
    service.receivedEventDict(Dictionary::make({{"type", 13}, {"params", Dictionary::make()}}), nullptr, nullptr);
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0], granules);
    ASSERT_EQ(notifications.size(), 2u);
    EXPECT_EQ(notifications[0].userInfo, Dictionary::make({{"changed", true}}));
    EXPECT_EQ(notifications[1].userInfo, Dictionary::make({{"changed", false}}));
}

TEST_F(SyncEvents, ReceivedPairingEventsPostTheirNotifications) {
    observe(TovrinSyncService::pairRequestNotification);
    observe(TovrinSyncService::pairUpdateNotification);
    // The event's pairing_transaction reaches observers under another key, transactionId. Both
    // events carry the same transaction, so only the name of the notification tells a request from
    // an update.
    receiveJSON(R"({"type":9,"params":{"pairing_transaction":"T-9"}})");
    receiveJSON(R"({"type":10,"params":{"pairing_transaction":"T-9"}})");
    ASSERT_EQ(notifications.size(), 2u);
    EXPECT_EQ(notifications[0].name, TovrinSyncService::pairRequestNotification);
    EXPECT_EQ(notifications[1].name, TovrinSyncService::pairUpdateNotification);
    for (const Notification& note : notifications) EXPECT_EQ(note.userInfo, Dictionary::make({{"transactionId", "T-9"}}));
}

TEST_F(SyncEvents, AgentActivityRequests) {
    {
        LogCapture log;
        receiveJSON(R"({"type":102,"params":{}})");
        EXPECT_TRUE(log.text().find("TovrinSyncService: missing activity in agent activity request") != std::string::npos);
    }
    std::vector<std::pair<std::int64_t, Dictionary>> sent;
    // Catches the outgoing request before it leaves the process, and reports completion at once
    // through done.
    RemoteAccessService::sharedService().setSyncEventTransportForTesting(
        [&](const Dictionary& params, std::int64_t type, const std::function<void()>& done) {
            sent.emplace_back(type, params);
            done();
        });
    {
        LogCapture log;
        service.sendAgentActivityRequestForActivityUUID("");
        EXPECT_TRUE(log.logged("sendAgentActivityRequestForActivityUUID: missing activity"));
    }
    service.sendAgentActivityRequestForActivityUUID("A-3");
    // A count of one also shows that the empty activity above was turned down before it reached
    // the transport.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, 102);
    EXPECT_EQ(sent[0].second, Dictionary::make({{"activity_uuid", "A-3"}}));
}

TEST_F(SyncEvents, PushedEventsReachOrdinaryAndWidgetPeersAlike) {
    // Pushed before any global block exists, this event is lost and not held back for later, which
    // is why only one is counted below.
    service.pushEventToStreamListeners(Dictionary::make({{"device_uuid", "D-1"}}), 16);  // no peers: nothing
    service.setGlobalNotificationBlock(recorder(allHeard));
    service.pushEventToStreamListeners(Dictionary::make({{"device_uuid", "D-1"}}), 16);
    ASSERT_EQ(allHeard.size(), 1u);
    EXPECT_EQ(allHeard[0].type, 16);
    // The same dictionary fills both the ordinary and the widget slot, so peers of either kind get
    // the event, and without a target it is addressed to no single one.
    EXPECT_EQ(allHeard[0].widget, allHeard[0].params);
    EXPECT_FALSE(allHeard[0].target);
}

// Peers come and go (the stream endpoint replaces the global block) while other peers' events are
// handled on several threads.
TEST_F(SyncEvents, EventsFromSeveralThreadsWhileTheGlobalBlockIsReplaced) {
    // Refusing checks keep the four threads away from applied, a plain vector without a lock. If
    // they accepted, the apply hook would append to it from several threads at once.
    installConfigurationChecks(false);
    // Atomic because the response blocks run on the peer threads.
    std::atomic<int> pongs{0};
    std::vector<std::thread> peers;
    for (int peer = 0; peer < 4; ++peer) {
        peers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                service.receivedEventDict(objectWithJSONString(R"({"type":11,"params":{"item_granules":[{"path":"x"}]}})")
                                              .asDictionary()
                                              .value(),
                                          [&](std::int64_t type, const Dictionary&) { pongs += type == 8 ? 1 : 0; }, nullptr);
                service.pushEventToStreamListeners(Dictionary::make({{"n", i}}), 15);
            }
        });
    }
    // Counted but not checked: how many pushes meet an installed block depends on timing. The
    // counter gives the block some shared state to touch while it is being replaced.
    std::atomic<int> heard{0};
    // Each round installs a block and takes it out again, so the pushing threads meet both states,
    // and the loop ends with none installed.
    for (int i = 0; i < 200; ++i) {
        service.setGlobalNotificationBlock(
            [&heard](std::int64_t, const Dictionary&, const std::optional<Dictionary>&, const std::optional<std::string>&) { ++heard; });
        service.setGlobalNotificationBlock(nullptr);
    }
    // The threads use locals of this test by reference, so they must end before it does. After the
    // joins the total is final: 4 peers with 200 validates each make 800 pongs, so no answer was
    // lost or doubled.
    for (std::thread& peer : peers) peer.join();
    EXPECT_EQ(pongs, 800);
}

TEST(SyncStreamVersion, FeaturesFollowMajorAndMinor) {
    struct Case {
        const char* version;
        bool hubRelay;
        bool hardwareHubs;
    };
    // Hub relay begins at 1.5 and hardware hubs at 1.1, and a higher major version has both, even
    // 2.0 with its minor of 0. The minor part is compared as a number, so 1.10 means ten and
    // passes the limit of five. Anything but two numeric parts, such as 1.5.1, 1 or .5, supports
    // neither.
    for (const Case& c : {Case{"1.5", true, true}, Case{"1.4", false, true}, Case{"1.0", false, false}, Case{"1.1", false, true},
                          Case{"2.0", true, true}, Case{"1.10", true, true}, Case{"1.5.1", false, false}, Case{"1", false, false},
                          Case{"", false, false}, Case{"a.b", false, false}, Case{"1.x", false, false}, Case{".5", false, false}}) {
        EXPECT_EQ(TovrinWebShared::hasSupportForHubRelayCommandsWithSyncStreamVersion(c.version), c.hubRelay) << c.version;
        EXPECT_EQ(TovrinWebShared::hasSupportFor5XXHardwareHubWithSyncStreamVersion(c.version), c.hardwareHubs) << c.version;
    }
    EXPECT_EQ(TovrinWebShared::stringForTovrinSyncWebServiceEventType(12), "state sync request");
    // 103 is the number that the service ignores as unknown above, and it has no name here either.
    EXPECT_EQ(TovrinWebShared::stringForTovrinSyncWebServiceEventType(103), "<unknown>");
}

}  // namespace
