// The pairing dialogs with the recording user interface: pair requests arrive as the sync service
// posts them, and their decisions go back to the callbacks it keeps.

#include <thread>

#include <gtest/gtest.h>

#include "AgentShellTestSupport.h"
#include "RecordingUserInterface.h"
#include "agent/AgentPairingDialogs.h"
#include "agent/HeadlessUserInterface.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "remoteaccess/RemoteAccessService.h"
#include "remoteaccess/TovrinRemoteAccessUtils.h"
#include "support/LogCapture.h"
#include "sync/TovrinSyncService.h"

namespace {

using Buttons = std::vector<std::pair<std::string, std::int64_t>>;

// Runs the main queue until what was posted before this call has been delivered.
void deliverMainQueue() {
    // The marker lives on this stack frame and the queued block writes to it by reference, so the
    // wait below has to see the block run before the function returns.
    bool marker = false;
    // The marker joins the queue behind everything already waiting, so once it is set the earlier
    // blocks have run. Blocks posted by those earlier ones land behind the marker and need a
    // second call.
    DispatchQueue::main().async([&] { marker = true; });
    // A failed ASSERT in a helper leaves the helper but not the test that called it, so a timeout
    // is reported and the test goes on.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return marker; }, 10));
}

// Builds the announcement of a hub that can be paired with. Tests that need a handset, another
// sender or a changed key edit a mutable copy. An empty address is passed in directly.
Dictionary hubRecord(std::string_view name = "Studio", std::string_view address = "10.0.0.9") {
    MutableDictionary record = MutableDictionary::make({{"version", 5},
                                                        {"command", "announce"},
                                                        {"home", "H-2"},
                                                        {"name", name},
                                                        {"sender", "BB01"},
                                                        {"agent", true},
                                                        {"address", address}});
    return record.copy();
}

// Joins the dialogs to a recording shell and a recording user interface, so a test can script the
// answers and then read what was shown. Master mode is on at the start, which lets the tests see
// pairing switch it off.
class PairingDialogTest : public AgentShellTest {
protected:
    void SetUp() override {
        AgentShellTest::SetUp();
        UserDefaults::standardUserDefaults().setBool(true, "mastermode");
        // Observing starts last, when the base set-up and the setting are in place.
        dialogs_.startObserving();
    }
    void TearDown() override {
        // Observing ends first, so nothing posted during the rest of the cleanup can open a
        // dialog.
        dialogs_.stopObserving();
        // The sync service is shared by the whole process and its callbacks capture this fixture.
        // A request left behind would keep a callback into a destroyed object.
        for (const std::string& id : requested_) TovrinSyncService::shared().forgetPairRequest(id);
        AgentShellTest::TearDown();
    }

    // A handset's request as the hub's pairing code announces it; decisions land in decisions_[id].
    void request(const std::string& transactionId, const std::string& deviceName) {
        // The id is noted before the request is sent, so TearDown forgets it even if the test
        // fails right after.
        requested_.push_back(transactionId);
        // The id is captured by value, so each callback reports under its own transaction however
        // many requests are open.
        TovrinSyncService::shared().sendPairRequestWithPairingTransactionId(
            transactionId, deviceName, [this, transactionId](bool approved) { decisions_.emplace_back(transactionId, approved); });
        deliverMainQueue();
    }

    ShellHooksRecorder shell_;
    RecordingUserInterface ui_;
    // Built from the two recorders, so it must be declared after them: members are initialised in
    // declaration order and destroyed in reverse.
    AgentPairingDialogs dialogs_{ui_, shell_.hooks()};
    std::vector<std::string> requested_;
    // A list of pairs and not a map, so a callback that ran twice would show as a second entry.
    std::vector<std::pair<std::string, bool>> decisions_;
};

// --- Pairing this computer with another hub ---

TEST_F(PairingDialogTest, OnlyAHubIsOfferedForPairing) {
    // A missing "agent" key and an explicit false must be refused alike. The record is otherwise a
    // complete hub record, so nothing else can be the reason for the refusal.
    MutableDictionary handset = hubRecord().mutableCopy();
    handset.removeObjectForKey("agent");
    dialogs_.pairWithAgent(handset.copy());
    handset.setObject(false, "agent");
    dialogs_.pairWithAgent(handset.copy());
    EXPECT_TRUE(shell_.sheets.empty());

    // The unchanged record is accepted, which shows that the refusals above came from the "agent"
    // value.
    dialogs_.pairWithAgent(hubRecord("Studio"));
    ASSERT_EQ(shell_.sheets.size(), 1u);
    EXPECT_EQ(shell_.sheets[0].title, "Pairing");
    EXPECT_EQ(shell_.sheets[0].message, "Pair with Veltis Hub (Studio)?");
    EXPECT_EQ(shell_.sheets[0].buttons, (Buttons{{"Pair", 2}, {"Cancel", 3}}));
    EXPECT_TRUE(shell_.pairings.empty()) << "nothing happens before the user chooses";
}

// The offer changes its wording when the hub is already paired. The test builds that state from
// master mode off, a current agent with the same name and address as the record, and the client
// pairing flags, then checks the resulting pair state before it relies on it.
TEST_F(PairingDialogTest, AHubAlreadyPairedWithIsOfferedToPairAgain) {
    UserDefaults::standardUserDefaults().setBool(false, "mastermode");
    TovrinRemoteAccessUtils::updateCurrentRemoteAccessAgentWithName("Studio", "10.0.0.9");
    RemoteAccessService::setClientPairingForTesting(false, true);
    ASSERT_EQ(TovrinConfiguration::shared().veltisPairState(), 3u);
    // The record also carries this application's own sender ID in place of the "BB01" that
    // hubRecord() gives.
    MutableDictionary record = hubRecord("Studio").mutableCopy();
    record.setObject(TovrinApplication::shared().localSenderID(), "sender");

    dialogs_.pairWithAgent(record.copy());
    ASSERT_EQ(shell_.sheets.size(), 1u);
    EXPECT_EQ(shell_.sheets[0].message,
              "You are already paired with Veltis Hub (Studio). You may reset the pairing and pair again.\n\nWould you like to pair again?");
}

struct HubPairingCase {
    const char* name;
    // The first flag says paired, the second cancelled. {false, true} is therefore a cancel and
    // {false, false} a real failure, and just the latter is reported as one.
    PairingResult result;
    const char* alertTitle;  // nullptr: no alert
    const char* alertMessage;
};

TEST_F(PairingDialogTest, PairingWithAHubReportsSuccessAndFailureButNotACancel) {
    const HubPairingCase cases[] = {
        {"paired", {true, false}, "Pairing Complete", "This Veltis Hub has been paired."},
        {"failed", {false, false}, "Pairing Failed", "This Veltis Hub was not able to be paired with the selected Veltis Hub."},
        {"cancelled", {false, true}, nullptr, nullptr},
    };
    for (const HubPairingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous round switched master mode off, so it is switched on again. Without this
        // the check below would pass from the second round on whatever the code did.
        UserDefaults::standardUserDefaults().setBool(true, "mastermode");
        shell_.alerts.clear();
        shell_.pairings.clear();
        // The answer and the result are scripted before the call, because the sheet and the
        // pairing attempt both complete within pairWithAgent().
        shell_.sheetAnswers = {"Pair"};
        shell_.pairingResults = {c.result};
        dialogs_.pairWithAgent(hubRecord());

        ASSERT_EQ(shell_.pairings.size(), 1u);
        EXPECT_EQ(shell_.pairings[0].address, "10.0.0.9");
        EXPECT_FALSE(shell_.pairings[0].pushConfig) << "nothing of this home is pushed";
        // Checked before the cases part, so it holds for a failed and a cancelled attempt as well
        // as for a successful one.
        EXPECT_FALSE(UserDefaults::standardUserDefaults().boolForKey("mastermode")) << "this computer stops being a hub of its own";
        if (!c.alertTitle) {
            EXPECT_TRUE(shell_.alerts.empty());
            continue;
        }
        ASSERT_EQ(shell_.alerts.size(), 1u);
        EXPECT_EQ(shell_.alerts[0].title, c.alertTitle);
        EXPECT_EQ(shell_.alerts[0].message, c.alertMessage);
    }
}

// The completion of a pairing may run on a network thread, while alerts belong to the main thread.
// The test calls the completion from a second thread and records which thread shows the alert.
TEST_F(PairingDialogTest, APairingReportedFromAnotherThreadIsShownOnTheMainThread) {
    const std::thread::id mainThread = std::this_thread::get_id();
    std::vector<std::thread::id> alertThreads;
    // A copy of the recorder's hooks with one replaced. The replacement receives the message first
    // and the title second, and keeps just the title.
    AgentShellHooks hooks = shell_.hooks();
    hooks.showAlertMessage = [&](const std::string&, const std::string& title) {
        alertThreads.push_back(std::this_thread::get_id());
        shell_.alerts.push_back({"", title});
    };
    // A separate object is needed because dialogs_ was built with the unmodified hooks.
    AgentPairingDialogs dialogs(ui_, hooks);
    dialogs.pairWithAgentAction(hubRecord());
    // No result was scripted, so the recorder has kept the completion for the test to call.
    ASSERT_EQ(shell_.pendingPairings.size(), 1u);

    // The completion is copied into the thread. The main loop has to run before the join, since
    // the alert appears when the main thread gets to it.
    std::thread remote([completion = shell_.pendingPairings[0]] { completion(true, false); });
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return !shell_.alerts.empty(); }, 10));
    remote.join();
    ASSERT_EQ(alertThreads.size(), 1u);
    EXPECT_EQ(alertThreads[0], mainThread);
    EXPECT_EQ(shell_.alerts[0].title, "Pairing Complete");
}

TEST_F(PairingDialogTest, ThroughTheUserInterfaceTheOfferIsAModalAlertAndTheOutcomeANotice) {
    // Just the pairing hook is filled in. With the sheet and alert hooks empty, the dialogs turn
    // to the user interface they were given.
    ShellHooksRecorder pairingOnly;
    AgentShellHooks hooks;
    hooks.pairWithAgent = pairingOnly.hooks().pairWithAgent;
    pairingOnly.pairingResults = {{false, false}};
    AgentPairingDialogs dialogs(ui_, hooks);
    // Here the answer is a button index, so 0 picks the first button.
    ui_.alertAnswers.push_back(0);  // "Pair"
    dialogs.pairWithAgent(hubRecord("Studio"));

    const auto offers = ui_.callsNamed("runModalAlert");
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].arguments[0], "Pairing");
    EXPECT_EQ(offers[0].arguments[1], "Pair with Veltis Hub (Studio)?");
    ASSERT_EQ(pairingOnly.pairings.size(), 1u);
    const auto notices = ui_.callsNamed("showNotice");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].arguments[0], "Pairing Failed");
}

TEST_F(PairingDialogTest, ARepairAskedByRemoteAccessPairsWithoutAnyAlert) {
    // Success, failure and cancel all have to stay silent, since the user did not start this
    // pairing.
    for (const PairingResult result : {PairingResult{true, false}, PairingResult{false, false}, PairingResult{false, true}}) {
        shell_.pairingResults = {result};
        // Nothing is called on the dialogs directly: the notification is enough, because they have
        // been observing since SetUp.
        NotificationCenter::defaultCenter().postNotificationName(RemoteAccessServiceRepairNotification, Value(),
                                                                 Dictionary::make({{"agent", hubRecord()}}));
        deliverMainQueue();
        deliverMainQueue();  // the re-pair itself is queued once more
    }
    // The recorder is not cleared between rounds, so the three rounds add up to three attempts.
    ASSERT_EQ(shell_.pairings.size(), 3u);
    for (const PairingAttempt& attempt : shell_.pairings) EXPECT_EQ(attempt.address, "10.0.0.9");
    EXPECT_TRUE(shell_.alerts.empty());
    EXPECT_TRUE(shell_.sheets.empty());
}

// Calls the action behind the offer, so no sheet is involved. The address has to be checked before
// master mode is switched off, or an attempt that cannot start would still cost this computer its
// hub role.
TEST_F(PairingDialogTest, AHubRecordWithoutAddressChangesNothingAndFails) {
    LogCapture log;
    dialogs_.pairWithAgentAction(hubRecord("Studio", ""));
    EXPECT_TRUE(shell_.pairings.empty());
    EXPECT_TRUE(UserDefaults::standardUserDefaults().boolForKey("mastermode")) << "the role is kept";
    ASSERT_EQ(shell_.alerts.size(), 1u);
    EXPECT_EQ(shell_.alerts[0].title, "Pairing Failed");
}

// --- A handset's pairing request ---

struct RequestAnswerCase {
    const char* name;
    // An index into the buttons "Deny" and "Approve", or no value when the sheet was closed
    // without a choice.
    UserInterfacePort::ButtonChoice choice;
    bool approved;
};

TEST_F(PairingDialogTest, APairRequestIsApprovedOnlyByTheSecondButton) {
    const RequestAnswerCase cases[] = {
        {"Approve", 1, true},
        {"Deny", 0, false},
        {"closed without a choice", std::nullopt, false},
    };
    // Requests are shown just while the handset window is visible, so each round depends on this.
    ui_.handsetWindowVisible = true;
    int n = 0;
    for (const RequestAnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        decisions_.clear();
        ui_.clearCalls();
        // Gives T-1, T-2 and T-3. A new id per round keeps a late decision from an earlier round
        // from passing as this one's.
        const std::string id = "T-" + std::to_string(++n);
        request(id, "Anna's phone");
        ASSERT_TRUE(ui_.sheetOpen());
        EXPECT_EQ(dialogs_.pairingAuthorizationTransactionId(), id);
        const auto sheets = ui_.callsNamed("beginSheet");
        ASSERT_EQ(sheets.size(), 1u);
        EXPECT_EQ(sheets[0].arguments[0], "Pairing Request");
        EXPECT_EQ(sheets[0].arguments[1], "Would you like to pair with the device \"Anna's phone\"?");
        EXPECT_EQ(ui_.sheetButtons(), (std::vector<std::string>{"Deny", "Approve"}));
        EXPECT_TRUE(decisions_.empty());

        ASSERT_TRUE(ui_.answerSheet(c.choice));
        // The decision may still be on its way through the main queue when answerSheet() returns.
        deliverMainQueue();
        EXPECT_EQ(decisions_, (std::vector<std::pair<std::string, bool>>{{id, c.approved}}));
        // The id must be cleared once the sheet is answered, because while one is set the next
        // request is not shown.
        EXPECT_FALSE(dialogs_.pairingAuthorizationTransactionId());
    }
}

TEST_F(PairingDialogTest, ARequestIsShownOnlyOnTheVisibleWindowAndOneAtATime) {
    // A request that arrives while the window is hidden is not kept for later: when the window
    // becomes visible, T-first is the one shown.
    request("T-hidden", "Anna's phone");
    EXPECT_FALSE(ui_.sheetOpen()) << "shown while the window is hidden";
    EXPECT_FALSE(dialogs_.pairingAuthorizationTransactionId());

    ui_.handsetWindowVisible = true;
    request("T-first", "Anna's phone");
    ASSERT_EQ(dialogs_.pairingAuthorizationTransactionId(), "T-first");
    // While T-first is on screen, T-second neither replaces it nor opens a second sheet.
    request("T-second", "Ben's tablet");
    EXPECT_EQ(dialogs_.pairingAuthorizationTransactionId(), "T-first");
    EXPECT_EQ(ui_.callsNamed("beginSheet").size(), 1u);

    ASSERT_TRUE(ui_.answerSheet(1));
    deliverMainQueue();
    EXPECT_EQ(decisions_, (std::vector<std::pair<std::string, bool>>{{"T-first", true}})) << "the others are left unanswered here";

    // The service still holds the unanswered ones; the next announcement of one is shown.
    request("T-second", "Ben's tablet");
    EXPECT_EQ(dialogs_.pairingAuthorizationTransactionId(), "T-second");
}

// Tries one missing part at a time: a callback, a transaction id and a name. An approval without a
// callback would have nowhere to go.
TEST_F(PairingDialogTest, ARequestWithoutNameOrWithoutCallbackIsNotShown) {
    ui_.handsetWindowVisible = true;
    // Posted without the service holding a callback for it.
    NotificationCenter::defaultCenter().postNotificationName(TovrinSyncService::pairRequestNotification, Value(),
                                                             Dictionary::make({{"transactionId", "T-9"}, {"deviceName", "Anna's phone"}}));
    deliverMainQueue();
    EXPECT_FALSE(ui_.sheetOpen());
    dialogs_.presentPairingAuthorizationDialogForRequest(Dictionary::make({{"deviceName", "Anna's phone"}}));
    EXPECT_FALSE(ui_.sheetOpen());

    // This time the service does hold a callback, so the empty name is what keeps the sheet
    // closed. The id is noted by hand because request() is not used.
    requested_.push_back("T-10");
    TovrinSyncService::shared().sendPairRequestWithPairingTransactionId("T-10", "Anna's phone", [](bool) {});
    dialogs_.presentPairingAuthorizationDialogForRequest(Dictionary::make({{"transactionId", "T-10"}, {"deviceName", ""}}));
    EXPECT_FALSE(ui_.sheetOpen());
}

TEST_F(PairingDialogTest, ThePairUpdateOfTheShownRequestClosesItAsNotApproved) {
    ui_.handsetWindowVisible = true;
    request("T-1", "Anna's phone");
    // Sent directly and not through request(), so its callback leaves decisions_ alone and the
    // list speaks for T-1 only.
    requested_.push_back("T-2");
    TovrinSyncService::shared().sendPairRequestWithPairingTransactionId("T-2", "Ben's tablet", [](bool) {});
    deliverMainQueue();
    ASSERT_EQ(dialogs_.pairingAuthorizationTransactionId(), "T-1");

    // Another transaction decided elsewhere leaves the shown one alone.
    TovrinSyncService::shared().sendPairUpdateWithPairingTransactionId("T-2");
    deliverMainQueue();
    EXPECT_TRUE(ui_.sheetOpen());
    EXPECT_TRUE(decisions_.empty());

    // An update for the shown transaction closes the sheet and answers its callback with false, so
    // the service is not left holding an open request.
    TovrinSyncService::shared().sendPairUpdateWithPairingTransactionId("T-1");
    deliverMainQueue();
    EXPECT_FALSE(ui_.sheetOpen());
    EXPECT_FALSE(dialogs_.pairingAuthorizationTransactionId());
    EXPECT_EQ(decisions_, (std::vector<std::pair<std::string, bool>>{{"T-1", false}}));

    dialogs_.dismissPairingAuthorizationDialog();  // nothing shown: nothing happens
    EXPECT_EQ(decisions_.size(), 1u);
}

TEST_F(PairingDialogTest, HeadlessTheSheetWaitsForADecisionMadeThroughTheAPI) {
    // The fixture's dialogs listen to the same notifications and would handle the request as well,
    // so they stop before the headless ones start.
    dialogs_.stopObserving();
    HeadlessUserInterface headless;
    AgentPairingDialogs dialogs(headless, shell_.hooks());
    dialogs.startObserving();
    headless.showHandsetWindow();
    LogCapture log;

    request("T-1", "Anna's phone");
    EXPECT_EQ(dialogs.pairingAuthorizationTransactionId(), "T-1");
    EXPECT_NE(log.text().find("sheet waiting for a decision: Pairing Request"), std::string::npos) << log.text();
    // Gives the loop time to run, so a headless interface that answered by itself would be caught
    // here.
    RunLoop::main().runForInterval(0.05);
    EXPECT_TRUE(decisions_.empty()) << "nobody answered";

    // With no one at a screen, the pair update is what ends the wait, and the callback still gets
    // its answer.
    TovrinSyncService::shared().sendPairUpdateWithPairingTransactionId("T-1");
    deliverMainQueue();
    EXPECT_FALSE(dialogs.pairingAuthorizationTransactionId());
    EXPECT_EQ(decisions_, (std::vector<std::pair<std::string, bool>>{{"T-1", false}}));
}

}  // namespace
