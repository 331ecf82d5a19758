// Pairing transactions: opening, announcements every 5 s, decisions, polls, aborts and the 600 s
// expiry, stepped with a manual clock instead of waiting.

#include <algorithm>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "platform/AtomicFile.h"
#include "platform/NotificationCenter.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"
#include "sync/TovrinSyncService.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebServiceIdentity.h"

namespace {

using Auth = TovrinAgentAuthenticator;

// Time moves only when a test says so; due callbacks run in order of their due time.
class ManualScheduler final : public Auth::PairingScheduler {
public:
    // Takes the lock because the concurrent test moves the clock on one thread while handset
    // threads are using the authenticator.
    double now() override {
        std::lock_guard lock(mutex_);
        return time_;
    }
    void after(double seconds, std::function<void()> block) override {
        std::lock_guard lock(mutex_);
        // The key is the due time plus a running number, so blocks due at the same moment run in
        // the order they were queued.
        queue_.emplace(std::make_pair(time_ + seconds, sequence_++), std::move(block));
    }
    // Runs everything due up to now + seconds.
    void advance(double seconds) {
        // The target is fixed before the loop, so a block that queues itself again keeps running
        // only while it stays within the window. From 1000, advance(10) runs a 5 s repeater at
        // 1005 and 1010 and leaves the one for 1015 queued.
        const double target = now() + seconds;
        for (;;) {
            std::function<void()> block;
            {
                std::lock_guard lock(mutex_);
                // The comparison is strict, so a block due exactly at the target still runs, and
                // advance(0) runs whatever is due right now.
                if (queue_.empty() || queue_.begin()->first.first > target) break;
                // The clock is set to the block's own due time before it runs, so that an after()
                // made inside it counts from that moment and not from the target.
                time_ = queue_.begin()->first.first;
                block = std::move(queue_.begin()->second);
                queue_.erase(queue_.begin());
            }
            // Called with the mutex released: the block may call now() or after(), which take the
            // same non-recursive mutex and would deadlock.
            block();
        }
        std::lock_guard lock(mutex_);
        // Covers the rest of the window once nothing more is due, and the whole of it when the
        // queue was empty.
        time_ = target;
    }
    // Moves the clock without running anything, as a main queue too busy to run its timers.
    void jump(double seconds) {
        std::lock_guard lock(mutex_);
        time_ += seconds;
    }

private:
    std::mutex mutex_;
    double time_ = 1000;
    std::uint64_t sequence_ = 0;
    std::multimap<std::pair<double, std::uint64_t>, std::function<void()>> queue_;
};

// What one request hands back. The token is the handset's half, used for polls and aborts; the
// transaction id is what decisions, events and notifications go by.
struct Opened {
    std::string token;
    std::string transaction;
};

// Works against shared services (sync service, notification center, configuration, pair state), so
// whatever SetUp installs there has to be undone in TearDown or it would leak into the next test.
class PairingTransactions : public ::testing::Test {
protected:
    void SetUp() override {
        installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}})}));
        TovrinGranule::setPairStateForTesting(0);
        authenticator = std::make_unique<Auth>();
        // Has to come before the first request, so that announcements and expiry are queued on the
        // manual clock.
        authenticator->setPairingScheduler(scheduler);
        TovrinSyncService::shared().setGlobalNotificationBlock(
            [this](std::int64_t type, const Dictionary& params, const std::optional<Dictionary>&, const std::optional<std::string>&) {
                // Events can arrive from the handset threads and the timer thread at once in the
                // concurrent test, hence the lock around the shared list.
                std::lock_guard lock(eventsMutex);
                events.emplace_back(type, params.stringForKey("pairing_transaction").value_or(""));
            });
        // Both names feed one list in order of arrival, so notifications.back() is the latest of
        // either kind.
        for (const char* name : {TovrinSyncService::pairRequestNotification, TovrinSyncService::pairUpdateNotification}) {
            observers.push_back(NotificationCenter::defaultCenter().addObserverForName(
                name, nullptr, nullptr, [this](const Notification& note) {
                    std::lock_guard lock(eventsMutex);
                    notifications.push_back(note);
                }));
        }
    }
    void TearDown() override {
        // The observers and the event block capture this fixture, while the notification center
        // and the sync service outlive it. Both must be detached before the fixture is destroyed.
        for (const ObserverToken& observer : observers) NotificationCenter::defaultCenter().removeObserver(observer);
        TovrinSyncService::shared().setGlobalNotificationBlock(nullptr);
        // Harmless when a test has already dropped the authenticator itself, since resetting an
        // empty pointer does nothing.
        authenticator.reset();
        TovrinGranule::setPairStateForTesting(std::nullopt);
        TovrinConfiguration::shared().setCurrentTovrinData(Value());
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a test that
    // needs both ids therefore runs on after a failed opening. The default version 1 means that
    // approval through the callback does not yet pair the device.
    Opened open(const std::string& deviceId, bool needApproval = true, std::int64_t version = 1, const std::string& name = "Phone") {
        Opened opened;
        EXPECT_TRUE(authenticator->requestPairingAuthorizationForDeviceWithName(name, deviceId, needApproval, &opened.token,
                                                                                &opened.transaction, version));
        return opened;
    }
    // How often each kind of event went out for a transaction.
    int count(std::int64_t type, const std::string& transaction) {
        std::lock_guard lock(eventsMutex);
        return static_cast<int>(std::count(events.begin(), events.end(), std::make_pair(type, transaction)));
    }
    int requests(const std::string& transaction) { return count(TovrinSyncService::eventPairRequest, transaction); }
    int updates(const std::string& transaction) { return count(TovrinSyncService::eventPairUpdate, transaction); }
    // Reads the configuration afresh on each call, so a check sees what the decision just before
    // it has written.
    Value remoteAccess() { return TovrinConfiguration::shared().tovrinData().objectForKey("remoteAccess"); }

    // Shared with the authenticator and kept by the fixture, so a test can go on advancing the
    // clock after the authenticator is gone.
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::unique_ptr<Auth> authenticator;
    // Guards both lists while they are being recorded. Tests that read events or notifications
    // directly do so without it, which holds only because they run on a single thread.
    std::mutex eventsMutex;
    std::vector<std::pair<std::int64_t, std::string>> events;
    std::vector<Notification> notifications;
    std::vector<ObserverToken> observers;
};

// --- Announcements --------------------------------------------------------------------------------

TEST_F(PairingTransactions, PendingIsAnnouncedAtOnceThenEveryFiveSecondsUntilDecided) {
    const Opened t = open("P-1");
    // 64 lowercase hex digits, that is 32 bytes. Token and transaction id have the same length, so
    // the check that they differ matters.
    EXPECT_EQ(t.transaction.size(), 64u);
    EXPECT_EQ(t.transaction.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(t.token.size(), 64u);
    EXPECT_NE(t.token, t.transaction);
    EXPECT_EQ(authenticator->pairingStatusForDeviceId("P-1", t.token), Auth::PairingStatusPending);

    // Runs what is due without moving the clock: the first prompt must go out before any time
    // passes.
    scheduler->advance(0);
    EXPECT_EQ(requests(t.transaction), 1);
    // 4.9 s stops just short of the second announcement, and the following 0.1 s reaches it.
    scheduler->advance(4.9);
    EXPECT_EQ(requests(t.transaction), 1);
    scheduler->advance(0.1);
    EXPECT_EQ(requests(t.transaction), 2);

    // The request the agent shows: the name, and its approval callback kept by the sync service.
    ASSERT_FALSE(notifications.empty());
    EXPECT_EQ(notifications.back().name, TovrinSyncService::pairRequestNotification);
    EXPECT_EQ(notifications.back().userInfo.stringForKey("transactionId"), t.transaction);
    EXPECT_EQ(notifications.back().userInfo.stringForKey("deviceName"), "Phone");
    // The sync service keeps the callback under the transaction id only while a decision is open;
    // after decide(true) the same look-up has to come back empty.
    const auto decide = TovrinSyncService::shared().pairRequestCompletionBlock(t.transaction);
    ASSERT_TRUE(decide);
    decide(true);

    EXPECT_EQ(authenticator->pairingStatusForDeviceId("P-1", t.token), Auth::PairingStatusApproved);
    EXPECT_EQ(updates(t.transaction), 1);
    EXPECT_EQ(notifications.back().name, TovrinSyncService::pairUpdateNotification);
    EXPECT_FALSE(TovrinSyncService::shared().pairRequestCompletionBlock(t.transaction));
    // Thirty seconds would hold six more announcements, so an unchanged count shows that the
    // decision ended them.
    scheduler->advance(30);
    EXPECT_EQ(requests(t.transaction), 2);
    // Approved through a version-1 callback: the pairing endpoints pair the device at confirmation.
    EXPECT_FALSE(remoteAccess().objectForKey("pairedDevices"));
}

TEST_F(PairingTransactions, ABurstIsAnnouncedAsOnePromptOldestFirst) {
    const Opened a = open("P-1");
    scheduler->advance(2);
    std::vector<Opened> burst;
    // All ten open at the same clock reading, 2 s after the first, so their order in the queue can
    // only come from the order of opening, not from their times.
    for (int i = 0; i < 10; ++i) burst.push_back(open("B-" + std::to_string(i)));
    scheduler->advance(3);  // t = 5: one timer, one prompt per pass
    EXPECT_EQ(requests(a.transaction), 2);
    scheduler->advance(5);  // t = 10
    EXPECT_EQ(requests(a.transaction), 3);
    for (const Opened& waiting : burst) EXPECT_EQ(requests(waiting.transaction), 0);
    // Counts every recorded event, not just prompts: the three announcements of the first
    // transaction at 0, 5 and 10 s and nothing else.
    EXPECT_EQ(events.size(), 3u);

    // Once decided, the next in line is announced at the next pass.
    authenticator->updatePairingTransaction(a.transaction, false, 1);
    // The decision itself does not bring the next prompt forward; the pass at 15 s picks up B-0,
    // now the oldest still waiting.
    scheduler->advance(5);
    EXPECT_EQ(requests(burst[0].transaction), 1);
    EXPECT_EQ(requests(burst[1].transaction), 0);
    // An abort moves the line on just as a decision does, so B-1 is announced at 20 s.
    authenticator->abortPairingForDeviceId("B-0", burst[0].token);
    scheduler->advance(5);
    EXPECT_EQ(requests(burst[1].transaction), 1);
}

TEST_F(PairingTransactions, UndecidedRequestsAreBoundedPerPeerAndOverallWithRoomForTheHome) {
    // Keeps neither token nor transaction id, so entries made through it have to be found again by
    // device id.
    const auto openFrom = [&](const std::string& deviceId, const Auth::PairingPeer& peer, Auth::PairingRefusal* refusal) {
        std::string token, transaction;
        return authenticator->requestPairingAuthorizationForDeviceWithName("Phone", deviceId, true, &token, &transaction, 1, peer, refusal);
    };
    Auth::PairingRefusal refusal = Auth::PairingRefusal::None;
    // The flag tells whether the peer is on the home network; false puts it under the tighter
    // limit for outside.
    const Auth::PairingPeer outside{"203.0.113.9", false};
    for (std::size_t i = 0; i < Auth::maximumPendingPairingsPerPeer; ++i) {
        EXPECT_TRUE(openFrom("O-" + std::to_string(i), outside, &refusal)) << i;
    }
    // Uses a new device id, so the refusal can only be due to the address. The limit counts
    // requests per peer, not per device.
    EXPECT_FALSE(openFrom("O-last", outside, &refusal));
    EXPECT_EQ(refusal, Auth::PairingRefusal::TooManyFromPeer);

    // Other addresses outside the home share a part of the whole.
    std::size_t fromOutside = Auth::maximumPendingPairingsPerPeer;
    for (int address = 10; fromOutside < Auth::maximumPendingPairingsFromOutside; ++address, ++fromOutside) {
        const Auth::PairingPeer other{"203.0.113." + std::to_string(address), false};
        ASSERT_TRUE(openFrom("X-" + std::to_string(address), other, &refusal));
    }
    // This address has nothing pending, so the reason has to be the shared limit and not the one
    // per peer.
    EXPECT_FALSE(openFrom("X-more", {"198.51.100.1", false}, &refusal));
    EXPECT_EQ(refusal, Auth::PairingRefusal::TooManyPending);
    // A peer without an address counts as outside: it is refused here although the home network
    // still has room.
    EXPECT_FALSE(openFrom("X-unknown", {}, &refusal));

    // The home network still has room, up to the overall limit.
    std::size_t total = fromOutside;
    for (int address = 10; total < Auth::maximumPendingPairings; ++address, ++total) {
        const Auth::PairingPeer home{"192.168.1." + std::to_string(address), true};
        ASSERT_TRUE(openFrom("H-" + std::to_string(address), home, &refusal)) << total;
    }
    EXPECT_FALSE(openFrom("H-more", {"192.168.1.200", true}, &refusal));
    EXPECT_EQ(refusal, Auth::PairingRefusal::TooManyPending);
    // Exactly the limit, which also shows that none of the refused requests left an entry behind.
    EXPECT_EQ(authenticator->pendingPairingRequests().size(), Auth::maximumPendingPairings);

    // A transaction that needs no decision is not held to the limits, and a decided one frees its place.
    std::string token, transaction;
    EXPECT_TRUE(authenticator->requestPairingAuthorizationForDeviceWithName("Phone", "H-now", false, &token, &transaction, 1,
                                                                            {"192.168.1.200", true}, &refusal));
    const auto first = authenticator->pendingPairingRequestMatchingWithBlock([](const auto& entry) { return entry.deviceId == "O-0"; });
    ASSERT_TRUE(first);
    // Rejecting O-0 frees a place in all three counts at once: its peer's, the outside share and
    // the total. Without each of them the next request from that same address would still be
    // refused.
    authenticator->updatePairingTransaction(first->transactionId, false, 1);
    EXPECT_TRUE(openFrom("O-again", outside, &refusal));
    EXPECT_EQ(refusal, Auth::PairingRefusal::None);
    // And an expired one too.
    scheduler->advance(600);
    // Comes from the address that was turned away above, and is accepted now that the 600 s have
    // passed for everything opened before.
    EXPECT_TRUE(openFrom("X-later", {"198.51.100.1", false}, &refusal));
}

TEST_F(PairingTransactions, DeviceNamesAreShortPrintableText) {
    // The two names around maximumDeviceNameLength show that the limit itself is still allowed and
    // one more is not. The refused characters include the C1 control U+0085, written as its two
    // UTF-8 bytes, and 0xff, a byte that cannot occur in valid UTF-8.
    const std::pair<std::string, bool> cases[] = {
        {"Anna's phone", true},
        {"Küchen-Tablet 📱", true},
        {std::string(Auth::maximumDeviceNameLength, 'a'), true},
        {std::string(Auth::maximumDeviceNameLength + 1, 'a'), false},
        {std::string(61440, 'a'), false},
        {"", false},
        {"line\nbreak", false},
        {"tab\there", false},
        {"escape\x1b[2J", false},
        {"del\x7f", false},
        {"c1\xc2\x85", false},
        {"broken\xff", false},
    };
    for (const auto& [name, acceptable] : cases) {
        // The name is cut to 40 bytes so that a failure on one of the long cases stays readable.
        EXPECT_EQ(Auth::isAcceptableDeviceName(name), acceptable) << name.substr(0, 40);
        std::string token, transaction;
        Auth::PairingRefusal refusal = Auth::PairingRefusal::None;
        // The request must agree with the plain check on the same name. The three accepted names
        // stay undecided under one address, so adding more good cases here could run into the
        // limit per peer and change the expected refusal.
        EXPECT_EQ(authenticator->requestPairingAuthorizationForDeviceWithName(name, "P-1", true, &token, &transaction, 1,
                                                                              {"192.168.1.20", true}, &refusal),
                  acceptable);
        EXPECT_EQ(refusal, acceptable ? Auth::PairingRefusal::None : Auth::PairingRefusal::InvalidRequest);
    }
}

TEST_F(PairingTransactions, TimerStopsWithTheLastTransactionAndStartsAgain) {
    const Opened a = open("P-1");
    scheduler->advance(0);
    EXPECT_TRUE(authenticator->authorizationTimerRunning());
    authenticator->abortPairingForDeviceId("P-1", a.token);
    // The timer is given until its next pass to notice that nothing is left; the test does not
    // require it to stop within the abort.
    scheduler->advance(5);
    EXPECT_FALSE(authenticator->authorizationTimerRunning());
    EXPECT_EQ(requests(a.transaction), 1);

    const Opened b = open("P-2");
    // The first timer has ended by now, so this prompt proves that a new request starts another
    // one.
    scheduler->advance(0);
    EXPECT_EQ(requests(b.transaction), 1);
    EXPECT_TRUE(authenticator->authorizationTimerRunning());
}

TEST_F(PairingTransactions, WithoutApprovalItIsApprovedAndNeverAnnounced) {
    // Approved as soon as it is opened, so there is nothing to ask and no timer is started for it.
    const Opened t = open("P-1", false);
    EXPECT_EQ(authenticator->pairingStatusForDeviceId("P-1", t.token), Auth::PairingStatusApproved);
    EXPECT_FALSE(authenticator->authorizationTimerRunning());
    scheduler->advance(20);
    EXPECT_EQ(requests(t.transaction), 0);
}

// --- Decisions ----------------------------------------------------------------------------------

TEST_F(PairingTransactions, DecisionsOnMissingTransactionsFailAndAnnounceNothing) {
    EXPECT_FALSE(authenticator->updatePairingTransaction("", true, 0));
    // Has the shape of a real id, 64 hex digits, so it fails because it is unknown and not because
    // of its form. Version 0 is used since a decision wrongly taken would then show up as a paired
    // device.
    EXPECT_FALSE(authenticator->updatePairingTransaction(std::string(64, 'a'), true, 0));
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(remoteAccess().objectForKey("pairedDevices"));

    const Opened t = open("P-1");
    authenticator->abortPairingForDeviceId("P-1", t.token);
    // The abort sends an update of its own, so the failed decision is measured against the count
    // after it instead of against zero.
    const int before = updates(t.transaction);
    EXPECT_FALSE(authenticator->updatePairingTransaction(t.transaction, true, 0));
    EXPECT_EQ(updates(t.transaction), before);
}

TEST_F(PairingTransactions, ADecidedTransactionKeepsItsFirstDecision) {
    const Opened t = open("P-1");
    EXPECT_TRUE(authenticator->updatePairingTransaction(t.transaction, false, 0));
    EXPECT_EQ(authenticator->pairingStatusForDeviceId("P-1", t.token), Auth::PairingStatusRejected);
    // The result only says that the transaction was found, not that this decision took effect. The
    // call still sends another update, which makes two, while the status stays rejected.
    EXPECT_TRUE(authenticator->updatePairingTransaction(t.transaction, true, 0));
    EXPECT_EQ(authenticator->pairingStatusForDeviceId("P-1", t.token), Auth::PairingStatusRejected);
    EXPECT_EQ(updates(t.transaction), 2);
    // A rejected handset is not paired by a late approval.
    EXPECT_FALSE(remoteAccess().objectForKey("pairedDevices"));
    EXPECT_EQ(authenticator->pairingInfoForTransactionId(t.transaction)->stringForKey("pairing_status"), "rejected");
}

TEST_F(PairingTransactions, ApprovalWithVersionZeroPairsTheDeviceAndStoresTheCertificate) {
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    // The file has to exist before the approval, because approving with version 0 copies its text
    // into the configuration.
    ASSERT_TRUE(AtomicFile::write(TovrinWebServiceIdentity::certificateFile(), std::string_view(pem), 0600));
    const Opened v1 = open("P-1", true, 1, "Phone");
    // Also opened with version 1: what counts for a direct decision is the version given to
    // updatePairingTransaction, not the one from the opening.
    const Opened v0 = open("P-2", true, 1, "Tablet");

    EXPECT_TRUE(authenticator->updatePairingTransaction(v1.transaction, true, 1));
    EXPECT_FALSE(remoteAccess().objectForKey("pairedDevices"));
    EXPECT_FALSE(remoteAccess().objectForKey("pemCertificate"));

    EXPECT_TRUE(authenticator->updatePairingTransaction(v0.transaction, true, 0));
    // Only P-2 is listed. P-1 was approved as well, but with version 1, which leaves the
    // configuration alone.
    EXPECT_EQ(remoteAccess().objectForKey("pairedDevices"),
              Value(Array::make({Dictionary::make({{"deviceId", "P-2"}, {"deviceName", "Tablet"}})})));
    EXPECT_EQ(remoteAccess().objectForKey("pemCertificate"), Value(pem));
}

TEST_F(PairingTransactions, ACertificateFileThatIsMissingChangesNothing) {
    // The result is ignored on purpose: whether an earlier test left the file there or not, it is
    // absent afterwards.
    std::remove(TovrinWebServiceIdentity::certificateFile().c_str());
    LogCapture log;
    Auth::writeSSLCertificateToConfiguration();
    EXPECT_FALSE(remoteAccess().objectForKey("pemCertificate"));
    EXPECT_NE(log.text().find("writeSSLCertificateToConfiguration: error"), std::string::npos);
}

// --- Polls, look-ups and aborts ------------------------------------------------------------------

TEST_F(PairingTransactions, PollsMatchDeviceAndTokenTogether) {
    const Opened first = open("P-1");
    // A second request from the same device does not replace the first. Both stay open with their
    // own tokens, and approving one must not show in a poll for the other.
    const Opened second = open("P-1");
    const Opened other = open("P-9");
    authenticator->updatePairingTransaction(second.transaction, true, 1);

    EXPECT_EQ(authenticator->pairingStatusForDeviceId("P-1", first.token), Auth::PairingStatusPending);
    EXPECT_EQ(authenticator->pairingStatusForDeviceId("P-1", second.token), Auth::PairingStatusApproved);
    // Zero is the answer when device and token do not belong to the same transaction. Either one
    // being real is not enough, as this check and the next show from both sides.
    EXPECT_EQ(authenticator->pairingStatusForDeviceId("P-1", other.token), 0);
    EXPECT_EQ(authenticator->pairingStatusForDeviceId("P-9", second.token), 0);
    // One character short, so a match on part of the token would be caught.
    EXPECT_EQ(authenticator->pairingStatusForDeviceId("P-1", second.token.substr(1)), 0);
    EXPECT_EQ(authenticator->pairingStatusForDeviceId("P-1", ""), 0);
    EXPECT_EQ(authenticator->pairingStatusForDeviceId("", second.token), 0);

    EXPECT_TRUE(authenticator->isPairingTokenValid(first.token, first.transaction));
    EXPECT_FALSE(authenticator->isPairingTokenValid(second.token, first.transaction));
    EXPECT_FALSE(authenticator->isPairingTokenValid("", first.transaction));

    EXPECT_EQ(authenticator->pairingInfoForTransactionId(other.transaction),
              Dictionary::make({{"device_id", "P-9"}, {"device_name", "Phone"}, {"pairing_status", "pending"}}));
    EXPECT_FALSE(authenticator->pairingInfoForTransactionId("nope"));
    EXPECT_EQ(authenticator->deviceNameForPairingRequestWithPairingToken(other.token), "Phone");
    EXPECT_EQ(authenticator->pairingTransactionForPairingToken(second.token), second.transaction);
    EXPECT_FALSE(authenticator->pairingTransactionForPairingToken("unknown"));
    // The block is offered decided entries too, so an approved transaction can still be found
    // until it expires or is aborted.
    const auto approved = authenticator->pendingPairingRequestMatchingWithBlock(
        [](const Auth::PendingPairing& entry) { return entry.status == Auth::PairingStatusApproved; });
    ASSERT_TRUE(approved);
    EXPECT_EQ(approved->transactionId, second.transaction);
}

TEST_F(PairingTransactions, AbortNeedsTheDevicesOwnToken) {
    const Opened t = open("P-1");
    const Opened other = open("P-2");
    // Both tokens are real but swapped, so each abort names a device that exists with a token that
    // is not its own. Neither may remove anything or send an update.
    authenticator->abortPairingForDeviceId("P-1", other.token);
    authenticator->abortPairingForDeviceId("P-2", t.token);
    EXPECT_EQ(authenticator->pairingStatusForDeviceId("P-1", t.token), Auth::PairingStatusPending);
    EXPECT_EQ(updates(t.transaction), 0);

    authenticator->abortPairingForDeviceId("P-1", t.token);
    // An abort removes the entry instead of marking it, so the poll finds nothing, yet one update
    // goes out to announce it.
    EXPECT_EQ(authenticator->pairingStatusForDeviceId("P-1", t.token), 0);
    EXPECT_EQ(updates(t.transaction), 1);
    EXPECT_EQ(authenticator->pendingPairingRequests().size(), 1u);
}

TEST_F(PairingTransactions, InvalidRequestsStoreNothing) {
    struct Case {
        const char* name;
        const char* deviceId;
        bool tokenOutput;
    };
    for (const Case& c : {Case{"", "P-1", true}, Case{"Phone", "", true}, Case{"Phone", "P-1", false}}) {
        // The marker text shows that a refused request leaves its outputs untouched, rather than
        // clearing them or handing out an id that was never stored.
        std::string token = "keep";
        std::string transaction = "keep";
        EXPECT_FALSE(authenticator->requestPairingAuthorizationForDeviceWithName(c.name, c.deviceId, true,
                                                                                 c.tokenOutput ? &token : nullptr, &transaction, 1));
        EXPECT_EQ(token, "keep");
        EXPECT_EQ(transaction, "keep");
    }
    std::string token = "keep";
    EXPECT_FALSE(authenticator->addPendingPairingForDeviceWithName("Phone", "P-1", nullptr, 1, &token, nullptr));
    EXPECT_EQ(token, "keep");
    EXPECT_TRUE(authenticator->pendingPairingRequests().empty());
    EXPECT_FALSE(authenticator->authorizationTimerRunning());
}

// --- Expiry and clearing -------------------------------------------------------------------------

TEST_F(PairingTransactions, TransactionsExpireAfterSixHundredSeconds) {
    const Opened t = open("P-1");
    // Stops one second before the limit, where the transaction must still be open, so that the
    // next step crosses exactly 600 s.
    scheduler->advance(599);
    EXPECT_EQ(authenticator->pairingStatusForDeviceId("P-1", t.token), Auth::PairingStatusPending);
    const int announced = requests(t.transaction);
    // 595 / 5 = 119 intervals plus the one at the start gives 120.
    EXPECT_EQ(announced, 120);  // at 0, 5, ... 595
    scheduler->advance(1);
    EXPECT_EQ(authenticator->pairingStatusForDeviceId("P-1", t.token), 0);
    EXPECT_FALSE(authenticator->pairingInfoForTransactionId(t.transaction));
    EXPECT_FALSE(authenticator->updatePairingTransaction(t.transaction, true, 0));
    EXPECT_EQ(updates(t.transaction), 0);  // silently, and a late decision announces nothing
    EXPECT_FALSE(TovrinSyncService::shared().pairRequestCompletionBlock(t.transaction));
    // One more pass lets the timer find the list empty. The unchanged count also shows that
    // nothing was announced at 600 s itself.
    scheduler->advance(5);
    EXPECT_EQ(requests(t.transaction), announced);
    EXPECT_FALSE(authenticator->authorizationTimerRunning());
}

TEST_F(PairingTransactions, AnExpiredTransactionIsGoneEvenBeforeItsExpiryRuns) {
    const Opened t = open("P-1");
    // The expiry callback is still queued and has not run, so the look-ups and the decision have
    // to compare the transaction's age with the clock themselves. An age of exactly 600 s already
    // counts as expired.
    scheduler->jump(600);
    EXPECT_EQ(authenticator->pairingStatusForDeviceId("P-1", t.token), 0);
    EXPECT_FALSE(authenticator->isPairingTokenValid(t.token, t.transaction));
    EXPECT_FALSE(authenticator->updatePairingTransaction(t.transaction, true, 0));
    EXPECT_FALSE(remoteAccess().objectForKey("pairedDevices"));
}

TEST_F(PairingTransactions, ClearingStopsTheTimerAndDropsEverything) {
    const Opened t = open("P-1");
    scheduler->advance(0);
    authenticator->clearPendingPairingTransactions();
    // Checked without advancing: unlike after an abort, the timer must be stopped as soon as the
    // clearing returns.
    EXPECT_FALSE(authenticator->authorizationTimerRunning());
    EXPECT_TRUE(authenticator->pendingPairingRequests().empty());
    EXPECT_FALSE(TovrinSyncService::shared().pairRequestCompletionBlock(t.transaction));
    // Runs whatever callbacks were queued before the clearing. Twelve intervals pass and none may
    // announce again.
    scheduler->advance(60);
    EXPECT_EQ(requests(t.transaction), 1);
}

TEST_F(PairingTransactions, LateCallbacksAfterTheAuthenticatorIsGoneDoNothing) {
    const Opened t = open("P-1");
    scheduler->advance(0);
    // Fetched while the authenticator lives and called after it is gone, as an agent with an open
    // prompt could do. Neither this callback nor the blocks queued on the scheduler may touch the
    // destroyed object.
    const auto decide = TovrinSyncService::shared().pairRequestCompletionBlock(t.transaction);
    ASSERT_TRUE(decide);
    authenticator.reset();
    decide(true);
    // Goes beyond 600 s so that the leftover expiry callback runs too, not just the announcements.
    scheduler->advance(700);
    EXPECT_EQ(requests(t.transaction), 1);
    EXPECT_EQ(updates(t.transaction), 0);
}

// --- Secrets and threads -------------------------------------------------------------------------

TEST_F(PairingTransactions, PairingTokensNeverReachTheLog) {
    // Starts before the request so that the creation of the token falls within the capture; the
    // calls after it take the token through announcement, poll, decision and abort.
    LogCapture log;
    const Opened t = open("P-1");
    scheduler->advance(0);
    authenticator->pairingStatusForDeviceId("P-1", t.token);
    authenticator->updatePairingTransaction(t.transaction, true, 1);
    authenticator->abortPairingForDeviceId("P-1", t.token);
    // These two lines prove that the capture was working. Without them an empty log would pass the
    // token check as well.
    EXPECT_TRUE(log.logged("TovrinSyncService: sending pair request"));
    EXPECT_TRUE(log.logged("Updating pair request approval status to: 2"));
    EXPECT_EQ(log.text().find(t.token), std::string::npos);
}

TEST_F(PairingTransactions, ConcurrentHandsetsAndTimer) {
    constexpr int kThreads = 4;
    constexpr int kEach = 20;
    std::atomic<bool> done{false};
    std::thread timer([&] {
        while (!done) scheduler->advance(1);
    });
    std::vector<std::thread> handsets;
    std::atomic<int> wrong{0};
    for (int h = 0; h < kThreads; ++h) {
        // The handset number is copied because the loop changes it while the thread runs.
        // Everything else is shared by reference and stays alive until the joins below.
        handsets.emplace_back([&, h] {
            for (int i = 0; i < kEach; ++i) {
                const std::string deviceId = "P-" + std::to_string(h) + "-" + std::to_string(i);
                std::string token;
                std::string transaction;
                // Each thread decides its request before opening the next, so at most four are
                // undecided at any time.
                if (!authenticator->requestPairingAuthorizationForDeviceWithName("Phone", deviceId, true, &token, &transaction, 1)) {
                    wrong++;
                    continue;
                }
                const bool approve = i % 2 == 0;
                // The result is not checked, because the transaction may already have expired
                // under the fast clock.
                authenticator->updatePairingTransaction(transaction, approve, 1);
                const std::int64_t status = authenticator->pairingStatusForDeviceId(deviceId, token);
                // It may have expired under the fast clock, but never flipped.
                if (status != 0 && status != (approve ? Auth::PairingStatusApproved : Auth::PairingStatusRejected)) wrong++;
            }
        });
    }
    for (auto& handset : handsets) handset.join();
    // Set only after the handsets have finished, so the clock runs throughout their work, and
    // before the join, which would otherwise wait forever.
    done = true;
    timer.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
