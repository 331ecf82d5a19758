/*
 * Drives the granule sync queue against recorded fake services, first as a handset and then as a
 * hub. On the handset side, batches wait in line, one request is out at a time, and each response
 * either stores a counter or starts a fallback fetch that the test answers by hand. On the hub
 * side, a request is judged by its counter and hash set, then applied or rejected, answered, and
 * announced to the others. The recorder's counter starts at 10 and its hash set holds one entry,
 * and the expected numbers follow from these. Fakes that a test replaces are set before its queue
 * is built.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "configsync/TovrinGranule.h"
#include "support/FakeGranuleSyncServices.h"
#include "support/LogCapture.h"
#include "sync/TovrinGranuleSyncQueue.h"

namespace {

// A granule with operation 1 carries its new value in "dataValue". The batches below put a short
// name there, so that nameOf can tell later which batch was sent, applied, rejected or set aside.
Dictionary granule(const std::string& path, const Value& value) {
    return Dictionary::make({{"path", path}, {"operation", 1}, {"dataValue", value}});
}
Array batch(const std::string& name) { return Array::make({granule("tovrin{rooms}[0]{name}", name)}); }
// Reads the first granule only, which is enough because batch() makes arrays of one.
std::string nameOf(const Array& granules) { return granules.objectAtIndex(0).objectForKey("dataValue").description(); }

// A handset's or hub's surroundings, recorded: what went to the hub, what was applied, rejected,
// set aside, and the fallback fetch waiting for its answer.
struct Recorder {
    struct Sent {
        Dictionary params;
        std::int64_t type;
    };
    std::vector<Sent> sent;
    int completions = 0;
    std::vector<Array> fallbackRequests;
    // The fetch's completion is kept instead of run, so a test can look at the queue while it
    // waits and then choose the answer.
    TovrinGranuleSyncQueue::FallbackCompletion pendingFallback;
    std::vector<std::string> deferrable;  // batch names that qualify for deferral
    std::vector<std::string> rejected, offline, appliedServer;
    struct Applied {
        // Both are optional so that a test can tell "nothing to apply, only a counter to store"
        // from an empty list.
        std::optional<Array> granules;
        std::optional<Array> hashSet;
        Value configSyncId;
    };
    std::vector<Applied> appliedClient;
    int manualSyncs = 0;
    int finished = 0;
    // The counter the queue reads as its own. It goes up by one with each applied server batch, so
    // the first change on the hub gets 11.
    std::uint64_t counter = 10;
    Array hubHashSet = Array::make({Dictionary::make({{"path", "tovrin"}, {"hash", "aaaa"}})});

    // The fakes capture this recorder, so it has to outlive the queue that uses them and must not
    // move.
    std::shared_ptr<FakeGranuleSyncServices> services() {
        auto s = std::make_shared<FakeGranuleSyncServices>();
        s->onSendSyncEvent = [this](const Dictionary& params, std::int64_t type, const std::function<void()>& done) {
            sent.push_back({params, type});
            ++completions;
            // The completion runs inside the send call, so sending is over at once; the request
            // itself still waits for handleSyncResponse.
            done();
        };
        s->onSyncHashSet = [this](const Array& diff, const TovrinGranuleSyncQueue::FallbackCompletion& completion) {
            fallbackRequests.push_back(diff);
            pendingFallback = completion;
        };
        s->onShouldDeferFallbackSyncForGranules = [this](const Array& g) {
            for (const auto& name : deferrable)
                if (nameOf(g) == name) return true;
            return false;
        };
        s->onRejectGranules = [this](const Array& g) { rejected.push_back(nameOf(g)); };
        s->onSaveOfflineGranules = [this](const Array& g) { offline.push_back(nameOf(g)); };
        s->onManualSync = [this] { ++manualSyncs; };
        s->onApplyClientGranules = [this](const std::optional<Array>& g, const std::optional<Array>& h, const Value& id) {
            appliedClient.push_back({g, h, id});
        };
        s->onPostDidFinishSyncing = [this] { ++finished; };
        s->onConfigSyncId = [this] { return counter; };
        s->onHashSet = [this] { return hubHashSet; };
        // Applying counts as well as records, as the hub's answers and notices are expected to
        // carry the raised counter.
        s->onApplyServerGranules = [this](const Array& g) {
            appliedServer.push_back(nameOf(g));
            ++counter;
        };
        // By default there is nothing for widgets. Tests that expect a widget part replace this.
        s->onWidgetGranules = [](const Array&) { return std::optional<Array>(); };
        return s;
    }
};

// Stands in for the real encoder. Without granules it makes a manual sync request that has
// counters and no "item_granules" key, and sentName relies on that key being absent to show
// "<manual>".
TovrinGranuleSyncQueue::EncoderBlock encoder() {
    return [](const Array& granules) -> std::optional<Dictionary> {
        Dictionary params = Dictionary::make({{"config_sync_id", 10}, {"last_config_sync_id", 10}});
        if (!granules.empty()) params = Dictionary::make({{"config_sync_id", 10}, {"item_granules", granules}});
        return params;
    };
}
TovrinGranuleSyncQueue::CompletionBlock noop() {
    return [] {};
}
std::string sentName(const Recorder::Sent& sent) {
    auto granules = sent.params.objectForKey("item_granules").asArray();
    return granules ? nameOf(*granules) : std::string("<manual>");
}

// Members are built in this order and destroyed in reverse, so the log and the recorder are there
// before the queue and still there when it goes.
class GranuleSyncQueueTest : public ::testing::Test {
protected:
    LogCapture log;
    Recorder rec;
    TovrinGranuleSyncQueue queue{rec.services()};
};

// Three requests are queued: a, b and a manual sync. Each response takes the front one off and
// lets the next one out.
TEST_F(GranuleSyncQueueTest, SendsOneRequestAtATimeAndMovesOnWithEachResponse) {
    queue.sendSyncRequestWithItemGranules(batch("a"), encoder(), noop());
    queue.sendSyncRequestWithItemGranules(batch("b"), encoder(), noop());
    queue.sendSyncRequestWithItemGranules(std::nullopt, encoder(), noop());
    ASSERT_EQ(rec.sent.size(), 1u);
    EXPECT_EQ(rec.sent[0].type, 3);
    EXPECT_EQ(sentName(rec.sent[0]), "a");
    // The request in flight still counts, so the queue holds 3 and not 2 until the first response
    // arrives.
    EXPECT_EQ(queue.syncQueueCount(), 3u);

    queue.handleSyncResponse(Dictionary::make({{"config_sync_id", 11}}));
    ASSERT_EQ(rec.sent.size(), 2u);
    EXPECT_EQ(sentName(rec.sent[1]), "b");
    ASSERT_EQ(rec.appliedClient.size(), 1u);  // the confirmed counter is stored, nothing else
    EXPECT_FALSE(rec.appliedClient[0].granules);
    EXPECT_FALSE(rec.appliedClient[0].hashSet);
    EXPECT_EQ(rec.appliedClient[0].configSyncId.asInteger(), 11);

    queue.handleSyncResponse(Dictionary::make({{"config_sync_id", 12}}));
    ASSERT_EQ(rec.sent.size(), 3u);
    EXPECT_EQ(sentName(rec.sent[2]), "<manual>");
    // The manual request has gone out but is not answered yet. Finishing is reported when the
    // queue is empty, not when the last request leaves.
    EXPECT_EQ(rec.finished, 0);

    queue.handleSyncResponse(Dictionary::make({{"config_sync_id", 12}}));
    EXPECT_TRUE(log.logged("dequeueSyncQueueRequest: manual sync finished"));
    EXPECT_EQ(queue.syncQueueCount(), 0u);
    EXPECT_EQ(rec.finished, 1);
    EXPECT_EQ(rec.completions, 3);
}

// Both blocks are checked when a request is handed in, so nothing is queued that could not be
// encoded or completed later.
TEST_F(GranuleSyncQueueTest, MissingBlocksQueueNothing) {
    queue.sendSyncRequestWithItemGranules(batch("a"), nullptr, noop());
    queue.sendSyncRequestWithItemGranules(batch("a"), encoder(), nullptr);
    EXPECT_TRUE(log.logged("sendSyncRequestWithItemGranules: missing encoder block"));
    EXPECT_TRUE(log.logged("sendSyncRequestWithItemGranules: missing completion block"));
    EXPECT_EQ(queue.syncQueueCount(), 0u);
    EXPECT_TRUE(rec.sent.empty());
}

// The counter is text and there is no hash set, so the response says nothing usable. No counter is
// stored, but "a" is still taken off; otherwise "b" would wait forever behind it.
TEST_F(GranuleSyncQueueTest, AnIncompleteResponseStillMovesTheQueueOn) {
    queue.sendSyncRequestWithItemGranules(batch("a"), encoder(), noop());
    queue.sendSyncRequestWithItemGranules(batch("b"), encoder(), noop());
    queue.handleSyncResponse(Dictionary::make({{"config_sync_id", "eleven"}}));
    ASSERT_EQ(rec.sent.size(), 2u);
    EXPECT_EQ(sentName(rec.sent[1]), "b");
    EXPECT_TRUE(rec.appliedClient.empty());
    EXPECT_NE(log.text().find("TovrinSyncService: incomplete sync event response"), std::string::npos);
}

// No dictionary and an empty dictionary both count as an encoding failure. Each such batch is
// saved for offline use and the queue goes straight on, so "good" is sent without a response being
// needed in between.
TEST_F(GranuleSyncQueueTest, ABatchThatCannotBeEncodedWaitsOfflineInsteadOfBlockingTheQueue) {
    auto failing = [](const Array&) -> std::optional<Dictionary> { return std::nullopt; };
    auto empty = [](const Array&) -> std::optional<Dictionary> { return Dictionary::make(); };
    queue.sendSyncRequestWithItemGranules(batch("bad"), failing, noop());
    queue.sendSyncRequestWithItemGranules(batch("empty"), empty, noop());
    queue.sendSyncRequestWithItemGranules(batch("good"), encoder(), noop());
    ASSERT_EQ(rec.sent.size(), 1u);
    EXPECT_EQ(sentName(rec.sent[0]), "good");
    EXPECT_EQ(rec.offline, (std::vector<std::string>{"bad", "empty"}));
    // What remains is "good", which is in flight.
    EXPECT_EQ(queue.syncQueueCount(), 1u);
    EXPECT_TRUE(log.logged("sendSyncQueueRequest: error encoding sync event request from item granules <1 granules>"));
}

// Of the four requests, the first is in flight and the third is a manual sync without granules to
// keep. That leaves waiting1 and waiting2 to save, in their queue order.
TEST_F(GranuleSyncQueueTest, EmptyingTheQueueKeepsUnsentChangesForTheNextConnection) {
    queue.sendSyncRequestWithItemGranules(batch("inflight"), encoder(), noop());
    queue.sendSyncRequestWithItemGranules(batch("waiting1"), encoder(), noop());
    queue.sendSyncRequestWithItemGranules(std::nullopt, encoder(), noop());
    queue.sendSyncRequestWithItemGranules(batch("waiting2"), encoder(), noop());
    queue.dequeueAllSyncQueueRequests();
    EXPECT_EQ(queue.syncQueueCount(), 0u);
    // The request in flight reached the hub; the others never left.
    EXPECT_EQ(rec.offline, (std::vector<std::string>{"waiting1", "waiting2"}));
    // A new request after the flush goes out at once.
    queue.sendSyncRequestWithItemGranules(batch("next"), encoder(), noop());
    // The two sends are "inflight" and "next". The second shows that the flush also ended the wait
    // for the old response.
    ASSERT_EQ(rec.sent.size(), 2u);
    EXPECT_EQ(sentName(rec.sent[1]), "next");
}

// A response with a hash set instead of a counter means that the two copies differ. The difference
// is passed unchanged to the fetch, and the queue stands still until the fetch answers.
TEST_F(GranuleSyncQueueTest, FallbackFetchAppliesTheHubsGranulesThenMovesOn) {
    const Array diff = Array::make({Dictionary::make({{"path", "tovrin"}, {"operation", 1}, {"hash", "bbbb"}})});
    queue.sendSyncRequestWithItemGranules(batch("a"), encoder(), noop());
    queue.sendSyncRequestWithItemGranules(batch("b"), encoder(), noop());
    queue.handleSyncResponse(Dictionary::make({{"hash_set", diff}}));
    ASSERT_EQ(rec.fallbackRequests.size(), 1u);
    EXPECT_TRUE(rec.fallbackRequests[0].isEqual(diff));
    EXPECT_EQ(rec.sent.size(), 1u);  // waiting for the fetch

    // Plays the hub's answer: one batch, the counter 20 and no error. Granules and counter have to
    // be stored together.
    rec.pendingFallback(batch("hub"), Value(20), std::nullopt);
    ASSERT_EQ(rec.appliedClient.size(), 1u);
    ASSERT_TRUE(rec.appliedClient[0].granules);
    EXPECT_EQ(nameOf(*rec.appliedClient[0].granules), "hub");
    EXPECT_FALSE(rec.appliedClient[0].hashSet);
    EXPECT_EQ(rec.appliedClient[0].configSyncId.asInteger(), 20);
    // Queued changes made against the drifted copy are rejected, recent power or activity
    // changes excepted; the request in flight is answered and leaves the queue.
    EXPECT_EQ(rec.rejected, (std::vector<std::string>{"b"}));
    EXPECT_EQ(rec.sent.size(), 1u);
    EXPECT_EQ(queue.syncQueueCount(), 0u);
    // With "a" answered and "b" rejected nothing is left, so the sync is finished without another
    // send.
    EXPECT_EQ(rec.finished, 1);
}

// The waiting "b" may stay, as it qualifies for deferral. It must go out next, and neither batch
// may be reported as rejected.
TEST_F(GranuleSyncQueueTest, FallbackKeepsQualifyingChangesQueuedBehindTheRequestInFlight) {
    rec.deferrable = {"b"};
    queue.sendSyncRequestWithItemGranules(batch("a"), encoder(), noop());
    queue.sendSyncRequestWithItemGranules(batch("b"), encoder(), noop());
    queue.handleSyncResponse(Dictionary::make({{"hash_set", Array::make({Dictionary::make({{"path", "state"}})})}}));
    rec.pendingFallback(batch("hub"), Value(20), std::nullopt);
    // "a" does not qualify but is the request the hub answered: removing it as well would make
    // the queue drop "b" unsent when it moves on.
    EXPECT_TRUE(rec.rejected.empty());
    ASSERT_EQ(rec.sent.size(), 2u);
    EXPECT_EQ(sentName(rec.sent[1]), "b");
}

// Three answers that cannot be used: an error, an empty list and a missing counter. In each case
// nothing is applied, the reason is logged, and "b" goes out, so a failed fetch does not stop the
// queue.
TEST_F(GranuleSyncQueueTest, FallbackFailuresApplyNothingAndMoveOn) {
    struct Case {
        const char* name;
        std::optional<Array> granules;
        Value counter;
        std::optional<Error> error;
        const char* line;
    };
    // Each row has a single defect. The error row even carries good granules and a counter, which
    // shows that the error alone is enough to refuse them.
    const std::vector<Case> cases = {
        {"error", batch("hub"), Value(20), Error("RemoteAccessService", 1, "down"), "TovrinSyncService: fallback sync failed with error down"},
        {"no granules", Array::make(), Value(20), std::nullopt, "TovrinSyncService: fallback sync missing item granules"},
        {"no counter", batch("hub"), Value(), std::nullopt, "TovrinSyncService: fallback sync missing config sync ID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        TovrinGranuleSyncQueue q{r.services()};
        // A new capture for each case, so the expected line has to come from this case.
        LogCapture capture;
        q.sendSyncRequestWithItemGranules(batch("a"), encoder(), noop());
        q.sendSyncRequestWithItemGranules(batch("b"), encoder(), noop());
        q.handleSyncResponse(Dictionary::make({{"hash_set", Array::make({Dictionary::make({{"path", "state"}})})}}));
        r.pendingFallback(c.granules, c.counter, c.error);
        EXPECT_TRUE(capture.logged(c.line));
        EXPECT_TRUE(r.appliedClient.empty());
        ASSERT_EQ(r.sent.size(), 2u);
        EXPECT_EQ(sentName(r.sent[1]), "b");
    }
}

// Applying the fetched copy now would overwrite a recent local change that has not reached the
// hub. The fetch result is therefore dropped, the qualifying batch is sent first, and a manual
// sync fetches the state again once the queue is empty.
TEST_F(GranuleSyncQueueTest, RecentLocalChangesDeferTheFallbackUntilTheQueueRunsEmpty) {
    rec.deferrable = {"power"};
    queue.sendSyncRequestWithItemGranules(batch("a"), encoder(), noop());      // in flight
    queue.sendSyncRequestWithItemGranules(batch("old"), encoder(), noop());    // does not qualify
    queue.sendSyncRequestWithItemGranules(batch("power"), encoder(), noop());  // qualifies
    queue.sendSyncRequestWithItemGranules(std::nullopt, encoder(), noop());    // manual sync stays
    queue.handleSyncResponse(Dictionary::make({{"hash_set", Array::make({Dictionary::make({{"path", "state"}})})}}));
    rec.pendingFallback(batch("hub"), Value(20), std::nullopt);

    EXPECT_TRUE(log.logged("TovrinSyncService: fallback sync deferred until all local changes have been processed"));
    EXPECT_TRUE(queue.fallbackSyncDeferred());
    EXPECT_TRUE(rec.appliedClient.empty());  // the fetched granules were dropped
    EXPECT_EQ(rec.rejected, (std::vector<std::string>{"old"}));
    // "old" is out of the queue, so "power" directly follows "a".
    ASSERT_EQ(rec.sent.size(), 2u);
    EXPECT_EQ(sentName(rec.sent[1]), "power");

    // While deferred, only changes that qualify are queued.
    queue.sendSyncRequestWithItemGranules(batch("late"), encoder(), noop());
    EXPECT_EQ(rec.rejected, (std::vector<std::string>{"old", "late"}));
    // "power" in flight and the manual request behind it. The batch "late" did not join them.
    EXPECT_EQ(queue.syncQueueCount(), 2u);

    queue.handleSyncResponse(Dictionary::make({{"config_sync_id", 21}}));
    EXPECT_EQ(sentName(rec.sent.back()), "<manual>");
    // The request just sent is the manual sync that was queued from the start, not the one owed by
    // the deferral, so the count is still 0.
    EXPECT_EQ(rec.manualSyncs, 0);
    queue.handleSyncResponse(Dictionary::make({{"config_sync_id", 21}}));
    // The queue ran empty: the deferred fallback becomes a manual sync.
    EXPECT_EQ(rec.manualSyncs, 1);
    EXPECT_FALSE(queue.fallbackSyncDeferred());
    EXPECT_TRUE(log.logged("sendSyncQueueRequest: fallback sync deferred performing manual sync"));
    // The deferred fallback has started another sync, so the end is not announced here.
    EXPECT_EQ(rec.finished, 0);
}

// The notice's counter is compared with the handset's own, which is 10. 11 is the next change and
// 10 is already counted, so both are applied; 12 means that 11 was missed, so its granules are
// rejected and a manual sync is asked for. A notice without granules or without a numeric counter
// is ignored and does not lead to a sync.
TEST_F(GranuleSyncQueueTest, ConfigNotices) {
    const Array hubHash = Array::make({Dictionary::make({{"path", "tovrin"}, {"hash", "cccc"}})});
    struct Case {
        const char* name;
        Dictionary params;
        bool applied;
        bool manualSync;
    };
    const std::vector<Case> cases = {
        {"next change", Dictionary::make({{"config_sync_id", 11}, {"item_granules", batch("x")}, {"hash_set", hubHash}}), true, false},
        {"forced, no hash set", Dictionary::make({{"config_sync_id", 11}, {"item_granules", batch("x")}}), true, false},
        {"already counted", Dictionary::make({{"config_sync_id", 10}, {"item_granules", batch("x")}}), true, false},
        {"missed a change", Dictionary::make({{"config_sync_id", 12}, {"item_granules", batch("x")}}), false, true},
        {"no counter", Dictionary::make({{"item_granules", batch("x")}}), false, false},
        {"no granules", Dictionary::make({{"config_sync_id", 11}}), false, false},
        {"text counter", Dictionary::make({{"config_sync_id", "11"}, {"item_granules", batch("x")}}), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        TovrinGranuleSyncQueue q{r.services()};
        q.handleConfigNotify(c.params);
        EXPECT_EQ(r.appliedClient.size(), c.applied ? 1u : 0u);
        EXPECT_EQ(r.manualSyncs, c.manualSync ? 1 : 0);
        // Only the notice after a gap counts as rejected; the malformed ones leave no trace here.
        EXPECT_EQ(r.rejected.size(), c.manualSync ? 1u : 0u);
        if (c.applied) {
            EXPECT_EQ(r.appliedClient[0].configSyncId.description(), c.params.objectForKey("config_sync_id").description());
            // The hash set is handed on only when the notice brought one. A forced notice has
            // none, and it is applied without it.
            EXPECT_EQ(r.appliedClient[0].hashSet.has_value(), c.params.objectForKey("hash_set").isArray());
        }
    }
}

// --- Hub ---

struct Reply {
    // What the requesting handset gets is kept apart from what the other handsets hear. The blocks
    // made below capture this object, so it has to live as long as they are used.
    std::vector<std::pair<std::int64_t, Dictionary>> responses;
    struct Notice {
        std::int64_t type;
        Dictionary params;
        std::optional<Dictionary> widget;
    };
    std::vector<Notice> notices;
    TovrinGranuleSyncQueue::ResponseBlock response() {
        return [this](std::int64_t type, const Dictionary& params) { responses.emplace_back(type, params); };
    }
    TovrinGranuleSyncQueue::NotificationBlock notification() {
        return [this](std::int64_t type, const Dictionary& params, const std::optional<Dictionary>& widget,
                      const std::optional<std::string>&) { notices.push_back({type, params, widget}); };
    }
};

// The handset's counter, 10, and its hash set both match the hub's, so the change is applied
// without further judging. The sender gets the new counter as type 4, and the others get the
// counter, the granules and the new hash set as type 5.
TEST_F(GranuleSyncQueueTest, HubAppliesAChangeFromAnUpToDateHandsetAndNotifiesTheOthers) {
    Reply reply;
    queue.handleSyncRequest(Dictionary::make({{"hash_set", rec.hubHashSet}, {"last_config_sync_id", 10}, {"item_granules", batch("a")}}),
                            reply.response(), reply.notification());
    EXPECT_EQ(rec.appliedServer, (std::vector<std::string>{"a"}));
    ASSERT_EQ(reply.responses.size(), 1u);
    EXPECT_EQ(reply.responses[0].first, 4);
    // The hub stood at 10 and applied one batch, hence 11. The answer must be made after applying,
    // or it would carry the old counter.
    EXPECT_EQ(reply.responses[0].second.objectForKey("config_sync_id").asInteger(), 11);
    ASSERT_EQ(reply.notices.size(), 1u);
    EXPECT_EQ(reply.notices[0].type, 5);
    EXPECT_EQ(reply.notices[0].params.objectForKey("config_sync_id").asInteger(), 11);
    EXPECT_TRUE(reply.notices[0].params.objectForKey("hash_set").isEqual(rec.hubHashSet));
    EXPECT_EQ(nameOf(*reply.notices[0].params.objectForKey("item_granules").asArray()), "a");
    EXPECT_FALSE(reply.notices[0].widget);  // no state granules: widgets hear nothing
}

// A handset that posts a device with its password, or a token entry with its tokens: the hub takes
// the change as posted (the granule layer moves the secrets to its keychain), and the other
// handsets hear of it without them.
TEST_F(GranuleSyncQueueTest, TheOtherHandsetsHearOfAChangeWithoutTheSecretsItBrought) {
    // The three ways a secret can arrive: as a field of a whole device, as a path that leads
    // directly to the secret, and as a field of a token entry.
    const Array posted = Array::make({
        granule("tovrin{rooms}[0]{devices}[1]", Dictionary::make({{"uuid", "D-9"}, {"name", "Amp"}, {"auth1", "me"}, {"auth2", "pw-posted"}})),
        granule("tovrin{rooms}[0]{devices}[0]{auth2}", "pw-by-path"),
        granule("state{state}{token}{D-9}", Dictionary::make({{"atoken", "at-posted"}, {"lasttoken", 3}})),
    });
    Reply reply;
    queue.handleSyncRequest(Dictionary::make({{"hash_set", rec.hubHashSet}, {"last_config_sync_id", 10}, {"item_granules", posted}}),
                            reply.response(), reply.notification());
    EXPECT_EQ(rec.appliedServer.size(), 1u);
    ASSERT_EQ(reply.notices.size(), 1u);
    const Value heard = reply.notices[0].params.objectForKey("item_granules");
    // Fields are taken out of dictionaries: auth2 goes while auth1 stays, and atoken goes while
    // lasttoken stays. A path that is itself the secret cannot be trimmed, so its granule is sent
    // with operation 3 and without a value.
    EXPECT_EQ(heard, Value(Array::make({
                         granule("tovrin{rooms}[0]{devices}[1]", Dictionary::make({{"uuid", "D-9"}, {"name", "Amp"}, {"auth1", "me"}})),
                         Dictionary::make({{"path", "tovrin{rooms}[0]{devices}[0]{auth2}"}, {"operation", 3}}),
                         granule("state{state}{token}{D-9}", Dictionary::make({{"lasttoken", 3}})),
                     })));
    // Every secret value above contains "posted" or "by-path", so searching the whole text finds
    // one wherever it might be left.
    EXPECT_EQ(heard.description().find("posted"), std::string::npos);
    EXPECT_EQ(heard.description().find("by-path"), std::string::npos);
}

// The answer to a change that was applied waits for the write that holds it; answers that carry no
// change of the hub's go at once.
TEST_F(GranuleSyncQueueTest, HubAnswersAnAppliedChangeOnlyOnceItIsDurable) {
    Recorder r;
    auto services = r.services();
    std::vector<std::function<void()>> waitingForTheDisk;
    // Holds the answer back until the test releases it, like a write that is still on its way to
    // the disk. The failure callback is not used here.
    services->onSendWhenDurable = [&](std::function<void()> send, std::function<void(const std::string&)>) {
        waitingForTheDisk.push_back(std::move(send));
    };
    TovrinGranuleSyncQueue q{services};
    Reply reply;
    q.handleSyncRequest(Dictionary::make({{"hash_set", r.hubHashSet}, {"last_config_sync_id", 10}, {"item_granules", batch("a")}}),
                        reply.response(), reply.notification());
    EXPECT_EQ(r.appliedServer, (std::vector<std::string>{"a"}));
    // The change is already applied, but the handset has not been told. Otherwise it could count a
    // change as done that the hub might still lose.
    EXPECT_TRUE(reply.responses.empty());
    ASSERT_EQ(waitingForTheDisk.size(), 1u);
    // Plays the finished write, and only now does the answer go out.
    waitingForTheDisk[0]();
    ASSERT_EQ(reply.responses.size(), 1u);
    EXPECT_EQ(reply.responses[0].second.objectForKey("config_sync_id").asInteger(), 11);

    // Rejected, or only asking: nothing of the hub's changed, nothing to wait for.
    const Array otherHash = Array::make({Dictionary::make({{"path", "tovrin"}, {"hash", "ffff"}})});
    q.handleSyncRequest(Dictionary::make({{"hash_set", otherHash}, {"last_config_sync_id", 3}, {"item_granules", batch("b")}}),
                        reply.response(), reply.notification());
    q.handleSyncRequest(Dictionary::make({{"hash_set", r.hubHashSet}, {"last_config_sync_id", 11}}), reply.response(),
                        reply.notification());
    // The rejected change and the plain question were answered at once, which makes three answers,
    // while the list of held sends has not grown.
    EXPECT_EQ(reply.responses.size(), 3u);
    EXPECT_EQ(waitingForTheDisk.size(), 1u);
}

// The handset says 9 while the hub stands at 10, so the counters alone cannot decide. The hash
// sets are compared, and the kind of drift decides whether the change can still be merged.
TEST_F(GranuleSyncQueueTest, HubJudgesAHandsetThatIsBehind) {
    const Array otherHash = Array::make({Dictionary::make({{"path", "tovrin"}, {"hash", "ffff"}})});
    // The "tovrin" entry equals the hub's, and "state" is an entry the hub's set does not have, so
    // the two sets differ in the state part alone.
    const Array stateDrift = Array::make({Dictionary::make({{"path", "tovrin"}, {"hash", "aaaa"}}),
                                          Dictionary::make({{"path", "state"}, {"hash", "1111"}})});
    struct Case {
        const char* name;
        Array clientHashSet;
        Array granules;
        bool applied;
    };
    const std::vector<Case> cases = {
        // Same configuration, only the counter lags: the change merges.
        {"same hash set", rec.hubHashSet, batch("a"), true},
        // The main configuration drifted: a change to it cannot be merged.
        {"main configuration drifted", otherHash, batch("a"), false},
        // Only the state drifted: a single state entry merges, a main-configuration change does not.
        {"state drifted, state entry", stateDrift,
         Array::make({Dictionary::make({{"path", "state{lastActivities}{R-1}"}, {"operation", 1}, {"dataValue", "A"}})}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        TovrinGranuleSyncQueue q{r.services()};
        Reply reply;
        // Worked out before the request is handled, because the answer has to describe the drift
        // as it was then. No difference becomes an empty list.
        const Array diff = TovrinGranule::diffHashSet(c.clientHashSet, r.hubHashSet).value_or(Array::make());
        q.handleSyncRequest(Dictionary::make({{"hash_set", c.clientHashSet}, {"last_config_sync_id", 9}, {"item_granules", c.granules}}),
                            reply.response(), reply.notification());
        EXPECT_EQ(r.appliedServer.size(), c.applied ? 1u : 0u);
        EXPECT_EQ(r.rejected.size(), c.applied ? 0u : 1u);
        // The other handsets hear about a merged change only. A rejected one is answered to its
        // sender and goes no further.
        EXPECT_EQ(reply.notices.size(), c.applied ? 1u : 0u);
        ASSERT_EQ(reply.responses.size(), 1u);
        // The difference is the one from before the change was applied.
        EXPECT_TRUE(reply.responses[0].second.objectForKey("hash_set").isEqual(diff));
        // The answer carries no counter in any of these cases, even when the change was merged, so
        // the handset is not told that it has caught up.
        EXPECT_FALSE(reply.responses[0].second.objectForKey("config_sync_id"));
    }
}

// A request without granules only asks where the handset stands. Equal hash sets are enough for an
// answer with the hub's counter 10, although the handset said 3.
TEST_F(GranuleSyncQueueTest, HubAnswersARequestWithoutGranules) {
    Reply same, drifted;
    queue.handleSyncRequest(Dictionary::make({{"hash_set", rec.hubHashSet}, {"last_config_sync_id", 3}}), same.response(),
                            same.notification());
    ASSERT_EQ(same.responses.size(), 1u);
    EXPECT_EQ(same.responses[0].second.objectForKey("config_sync_id").asInteger(), 10);
    EXPECT_FALSE(same.responses[0].second.objectForKey("hash_set"));

    // No hash set is sent here. The hub compares as if the handset had nothing, so its one entry
    // comes back as the difference.
    queue.handleSyncRequest(Dictionary::make({{"last_config_sync_id", 3}}), drifted.response(), drifted.notification());
    ASSERT_EQ(drifted.responses.size(), 1u);
    EXPECT_EQ(drifted.responses[0].second.objectForKey("hash_set").count(), 1u);
    EXPECT_TRUE(rec.appliedServer.empty());
    EXPECT_TRUE(same.notices.empty());
}

TEST_F(GranuleSyncQueueTest, ForcedNoticeCarriesNoHashSetAndWidgetsGetTheStateGranules) {
    Recorder r;
    auto services = r.services();
    // Picks the first granule for the widgets, so that the notice gets a widget part.
    services->onWidgetGranules = [](const Array& g) -> std::optional<Array> { return Array::make({g.objectAtIndex(0)}); };
    TovrinGranuleSyncQueue q{services};
    Reply reply;
    q.configNotify(reply.notification(), batch("a"), true);
    q.configNotify(reply.notification(), Array::make(), true);
    q.configNotify(nullptr, batch("a"), false);
    // Of the three calls only the first sends. An empty batch has nothing to tell, and without a
    // notification block there is nobody to tell it to.
    ASSERT_EQ(reply.notices.size(), 1u);
    EXPECT_FALSE(reply.notices[0].params.objectForKey("hash_set"));
    EXPECT_EQ(reply.notices[0].params.objectForKey("config_sync_id").asInteger(), 10);
    ASSERT_TRUE(reply.notices[0].widget);
    EXPECT_EQ(reply.notices[0].widget->objectForKey("item_granules").count(), 1u);
    // Widgets get the granules without a hash set.
    EXPECT_FALSE(reply.notices[0].widget->objectForKey("hash_set"));
}

// Records the order of the steps and whether each ran inside the configuration lock. Applying and
// announcing have to share one locked stretch, so that the counter in the notice belongs to that
// change; the answer is sent after the lock is released.
TEST_F(GranuleSyncQueueTest, HubJudgesAppliesAndNoticesUnderTheLockAndAnswersOutsideIt) {
    // What happened inside and outside the configuration lock, in order.
    std::vector<std::string> steps;
    bool locked = false;
    Recorder r;
    auto services = r.services();
    // The flag is true exactly while the locked work runs, so each recorded step can tell which
    // side it was on.
    services->onWithConfigLock = [&](const std::function<void()>& work) {
        locked = true;
        work();
        locked = false;
    };
    // Keeps the recorder's own function before it is replaced. The new one still calls it, because
    // it raises the counter that the notice is checked for.
    const auto applyServer = services->onApplyServerGranules;
    services->onApplyServerGranules = [&](const Array& g) {
        steps.push_back(std::string("apply:") + (locked ? "locked" : "unlocked"));
        applyServer(g);
    };
    services->onSendConfigNotify = [&](const TovrinGranuleSyncQueue::NotificationBlock& block, const Dictionary& params,
                                    const std::optional<Dictionary>& widget) {
        steps.push_back(std::string("notice:") + (locked ? "locked" : "unlocked") + ":" +
                        params.objectForKey("config_sync_id").description());
        // Passes the notice on as type 5 without a target, after the step has been noted.
        block(5, params, widget, std::nullopt);
    };
    TovrinGranuleSyncQueue q{services};
    const auto response = [&](std::int64_t type, const Dictionary&) {
        steps.push_back("answer:" + std::to_string(type) + ":" + (locked ? "locked" : "unlocked"));
    };
    const auto others = [](std::int64_t, const Dictionary&, const std::optional<Dictionary>&, const std::optional<std::string>&) {};

    q.handleSyncRequest(Dictionary::make({{"hash_set", r.hubHashSet}, {"last_config_sync_id", 10}, {"item_granules", batch("a")}}),
                        response, others);
    // The notice carries the counter the change got: nothing else can count in between.
    EXPECT_EQ(steps, (std::vector<std::string>{"apply:locked", "notice:locked:11", "answer:4:unlocked"}));

    steps.clear();
    // The counter 11 matches the hub after the first change. With no granules there is nothing to
    // apply or announce, so the answer is the only step.
    q.handleSyncRequest(Dictionary::make({{"hash_set", r.hubHashSet}, {"last_config_sync_id", 11}}), response, others);
    EXPECT_EQ(steps, (std::vector<std::string>{"answer:4:unlocked"}));

    steps.clear();
    q.configNotify(others, batch("b"), true);
    // The counter is still 11: configNotify announces a change but does not count one. It takes
    // the lock here too.
    EXPECT_EQ(steps, (std::vector<std::string>{"notice:locked:11"}));
}

}  // namespace
