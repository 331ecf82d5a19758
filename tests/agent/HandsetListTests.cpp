// The handset list as the sync object feeds it: messages go in as datagrams through the receive
// path (or, for what never comes from the network, as the sync object hands them over), and the
// hub's own announces show as the sync object's local updates.

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "AgentShellTestSupport.h"
#include "RecordingUserInterface.h"
#include "agent/AgentHandsetList.h"
#include "codesets/BackingStore.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "platform/Date.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "remoteaccess/TovrinRemoteAccessUtils.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"
#include "sync/TovrinSync.h"

namespace {

using Senders = std::vector<std::string>;

// The list as the agent runs it, recording what the sync object multicasts on its behalf.
class ListUnderTest : public AgentHandsetList {
public:
    using AgentHandsetList::AgentHandsetList;
    // Only the command name is kept, in order of sending. An update without a command is recorded
    // as an empty string, so it still counts when the whole vector is compared.
    void tovrinSyncSendLocalUpdate(TovrinSync&, const Dictionary& update) override {
        sent.push_back(update.stringForKey("command").value_or(""));
    }
    std::vector<std::string> sent;
};

// Wires a real sync object to the list and the list to a recording window, so a test can feed a
// message in at one end and read the effects at the other. The order of the members matters:
// shell_ must exist before list_ is built from its hooks, and sync_, declared last, is destroyed
// first, while the list it reports to still exists.
class HandsetListTest : public AgentShellTest {
protected:
    void SetUp() override {
        AgentShellTest::SetUp();
        sync_.setDelegate(&list_);
        list_.setWindow(&window_);
    }

    // Encodes the message and passes it through the sync object's datagram entry point, so a test
    // covers decoding and dispatch as well as the list's own handling. Tests that need the list
    // alone call its tovrinSync... methods directly.
    void receive(const Dictionary& message, const std::string& from = "10.0.0.7") {
        sync_.rsReceiveDatagram(*TovrinSync::encodeDatagram(message), from);
    }

    // Gives the senders in list order, so comparisons check position as well as membership. A
    // record without a sender shows as "?" and makes the comparison fail instead of being passed
    // over.
    Senders senders() const {
        Senders result;
        for (const Value& record : list_.tovrinList()) result.push_back(record.objectForKey("sender").asString().value_or("?"));
        return result;
    }

    // Drops what the preparing messages left behind, so that the expectations see only the message
    // under test. The records in the list stay, and so does everything in shell_.
    void forget() {
        list_.sent.clear();
        window_.updates.clear();
    }

    ShellHooksRecorder shell_;
    ListUnderTest list_{shell_.hooks()};
    RecordingWindow window_;
    TovrinSync sync_;
};

struct ReceivedCase {
    const char* name;
    Senders listedBefore;
    const char* command;
    const char* sender;
    const char* home;
    Senders listedAfter;
    std::vector<std::string> sent;  // by the sync object: "announcereply"; by the list: "announce"
    // The flag expected with the window update. In the table it is false only for an announce from
    // a sender already listed; even a bye, which removes a record, carries true.
    bool isNew;
};

TEST_F(HandsetListTest, MessagesOfNodesKeepTheListAndGreetNewcomersOfThisHome) {
    // Each row gives the list before, one message and the list after. An announce from a newcomer
    // of this home gets two messages, the sync object's reply first and then the list's own
    // announce, while an announcereply gets none, so an exchange of greetings comes to an end. A
    // node of another home is listed too, but nothing is sent to it. A hello updates the window
    // without adding a record.
    const ReceivedCase cases[] = {
        {"announce of a newcomer", {}, "announce", "AA01", "H-1", {"AA01"}, {"announcereply", "announce"}, true},
        {"reply of a newcomer", {}, "announcereply", "AA01", "H-1", {"AA01"}, {}, true},
        {"hello of a newcomer", {}, "hello", "AA01", "H-1", {}, {}, true},
        {"bye of a listed node", {"AA01", "AA02"}, "bye", "AA01", "H-1", {"AA02"}, {}, true},
        {"bye of an unknown node of this home", {"AA02"}, "bye", "AA01", "H-1", {"AA02"}, {"announce"}, true},
        {"announce of a listed node", {"AA01"}, "announce", "AA01", "H-1", {"AA01"}, {"announcereply"}, false},
        {"announce of another home", {}, "announce", "BB01", "H-2", {"BB01"}, {}, true},
        {"bye of another home", {}, "bye", "BB01", "H-2", {}, {}, true},
        {"any home", {}, "announcereply", "AA01", "*", {"AA01"}, {}, true},
    };
    for (const ReceivedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so records of the previous row have to go first.
        list_.removeAllTovrins();
        // An announcereply is used to fill the list because it adds a record without making either
        // side send something, as the second row of the table shows.
        for (const std::string& sender : c.listedBefore) receive(nodeMessage("announcereply", sender));
        ASSERT_EQ(senders(), c.listedBefore);
        forget();

        receive(nodeMessage(c.command, c.sender, c.home));
        EXPECT_EQ(senders(), c.listedAfter);
        EXPECT_EQ(list_.sent, c.sent);
        // Exactly one update per message. This has to be an ASSERT, since the next two lines index
        // the first element.
        ASSERT_EQ(window_.updates.size(), 1u);
        EXPECT_EQ(window_.updates[0].first, c.sender);
        EXPECT_EQ(window_.updates[0].second, c.isNew);
    }
}

TEST_F(HandsetListTest, ARecordKeepsTheSenderAndAddsWhereAndWhenItWasHeard) {
    // Taken before the message goes in, so it is a lower bound for the time stored in the record.
    const double before = Date::now().timeIntervalSince1970();
    receive(nodeMessage("announce", "AA01"), "10.0.0.7");
    const std::optional<Dictionary> record = list_.findSenderTovrin("AA01");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->stringForKey("address"), "10.0.0.7");
    EXPECT_EQ(record->stringForKey("command"), "announce");
    EXPECT_EQ(record->stringForKey("name"), "Kitchen handset");
    const Value time = record->objectForKey("time");
    ASSERT_TRUE(time.isDate());
    EXPECT_GE(time.asDate()->timeIntervalSince1970(), before);
}

TEST_F(HandsetListTest, ASecondAnnounceMergesIntoTheRecordInItsPlace) {
    // Three nodes, so that the one announcing again sits in the middle; a record removed and
    // appended anew would show up as a changed order.
    for (const char* sender : {"AA01", "AA02", "AA03"}) {
        MutableDictionary first = nodeMessage("announcereply", sender);
        // Only the first message carries "room", which tells a merge from a replacement: after a
        // replacement the key would be gone.
        first.setObject("Kitchen", "room");
        receive(first, "10.0.0.7");
    }
    const Value firstTime = list_.findSenderTovrin("AA02")->objectForKey("time");

    MutableDictionary again = nodeMessage("announce", "AA02");
    again.setObject("Renamed", "name");
    again.setObject(true, "locked");
    // Comes from a different address, so the record must follow the node to where it was heard
    // last.
    receive(again, "10.0.0.8");

    EXPECT_EQ(senders(), (Senders{"AA01", "AA02", "AA03"}));
    const Dictionary merged = *list_.findSenderTovrin("AA02");
    EXPECT_EQ(merged.stringForKey("name"), "Renamed");
    EXPECT_EQ(merged.boolForKey("locked"), true);
    EXPECT_EQ(merged.stringForKey("room"), "Kitchen") << "a key only the first message had is kept";
    EXPECT_EQ(merged.stringForKey("address"), "10.0.0.8");
    EXPECT_EQ(merged.stringForKey("command"), "announce");
    // Not strictly greater, because both messages may be handled within the same clock reading.
    EXPECT_GE(merged.objectForKey("time").asDate()->timeIntervalSince1970(), firstTime.asDate()->timeIntervalSince1970());
}

struct CommandCase {
    const char* name;
    bool listed;
    bool ownSender;
    bool asDatagram;  // else handed over as the sync object does for a looped-back message
    // The address handed over with the message; it is absent for a message looped back from this
    // computer.
    std::optional<std::string> from;
    bool runs;
    // Whether the handler's parameters carry the sending address under "param2".
    bool withParam2;
};

TEST_F(HandsetListTest, HostCommandsRunOnlyForListedSendersAndThisComputer) {
    // The second and fourth rows have the same listed sender and the same address and differ only
    // in the path: handed to the list directly the command runs, arriving as a datagram it does
    // not. Being listed is therefore not enough for a command from the network.
    const CommandCase cases[] = {
        {"this computer, looped back", false, true, false, std::nullopt, true, false},
        {"a listed node", true, false, false, "10.0.0.7", true, true},
        {"an unlisted node", false, false, false, "10.0.0.7", false, false},
        {"a listed node's datagram", true, false, true, "10.0.0.7", false, false},
    };
    std::vector<std::pair<std::string, Dictionary>> ran;
    list_.setAgentCommandHandler([&](const std::string& command, const Dictionary& params) { ran.emplace_back(command, params); });
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        list_.removeAllTovrins();
        ran.clear();
        // This computer is recognised by its own sender ID, which is why the first row runs
        // although nothing is listed.
        const std::string sender = c.ownSender ? TovrinApplication::shared().localSenderID() : "AA01";
        if (c.listed) receive(nodeMessage("announcereply", sender));
        forget();

        MutableDictionary command = nodeMessage("command", sender);
        // The trailing space belongs to the command and has to reach the handler unchanged, as the
        // check on ran[0].first shows.
        command.setObject(".KEY ", "acmd");
        command.setObject("a", "param");
        if (c.asDatagram) {
            receive(command, *c.from);
        } else if (c.ownSender) {
            sync_.rsReceiveMessage(command.copy(), std::nullopt);
        } else {
            // Goes straight to the delegate method and bypasses sync_, so only the list's own
            // check of the sender decides here.
            list_.tovrinSyncReceivedUpdate(sync_, command, c.from);
        }

        if (!c.runs) {
            EXPECT_TRUE(ran.empty());
            continue;
        }
        ASSERT_EQ(ran.size(), 1u);
        EXPECT_EQ(ran[0].first, ".KEY ");
        EXPECT_EQ(ran[0].second.stringForKey("param"), "a");
        EXPECT_EQ(ran[0].second.stringForKey("param2"), c.withParam2 ? c.from : std::nullopt);
        EXPECT_EQ(senders(), c.listed ? Senders{sender} : Senders{}) << "a command adds no record";
    }
}

TEST_F(HandsetListTest, WithoutAHostControlHandlerACommandIsOnlyLogged) {
    LogCapture log;
    // Uses this computer's own sender ID, so the command passes the check of the sender and is
    // dropped only because no handler was set.
    MutableDictionary command = nodeMessage("command", TovrinApplication::shared().localSenderID());
    command.setObject(".SCREEN STATUS", "acmd");
    sync_.rsReceiveMessage(command.copy(), std::nullopt);
    EXPECT_NE(log.text().find("host control is off; dropped .SCREEN STATUS"), std::string::npos) << log.text();
}

TEST_F(HandsetListTest, TheListIsBoundedAndForgetsTheLongestSilentFirst) {
    // The loop below adds limit - 1 nodes, N0 upwards, and the stale one makes the list exactly
    // full. The next newcomer then forces a record out.
    const std::size_t limit = TovrinSync::maxVisibleDevices;
    // A node silent for longer than a record lives, in the middle of the list.
    for (std::size_t i = 0; i + 1 < limit; ++i) {
        // Puts the stale record at index 7, between N6 and N7, so that dropping simply the first
        // record would remove N0 and fail the test.
        if (i == 7) {
            MutableDictionary stale = nodeMessage("announce", "STALE");
            // Sixty seconds past the lifetime, which leaves no doubt that the record has expired
            // however fast the test runs.
            stale.setObject(Date::now().dateByAddingTimeInterval(-(TovrinSync::visibleDeviceLifetimeSeconds + 60)), "time");
            // Added directly, because the receive path notes the time at which it heard the
            // message and the old date would not last.
            list_.addTovrin(stale);
        }
        receive(nodeMessage("announcereply", "N" + std::to_string(i)));
    }
    ASSERT_EQ(list_.tovrinList().count(), limit);

    // The list is full, so one record must make room. STALE goes although N0 stands before it: age
    // decides, not position.
    receive(nodeMessage("announcereply", "NEW1"));
    EXPECT_EQ(list_.tovrinList().count(), limit);
    EXPECT_EQ(list_.findSenderIndex("STALE"), TovrinListProtocol::notFound);
    EXPECT_NE(list_.findSenderIndex("N0"), TovrinListProtocol::notFound);

    // No expired record is left now, so the one heard longest ago, N0, has to go. NEW1 came in
    // just before and stays.
    receive(nodeMessage("announcereply", "NEW2"));
    EXPECT_EQ(list_.tovrinList().count(), limit);
    EXPECT_EQ(list_.findSenderIndex("N0"), TovrinListProtocol::notFound) << "the one heard longest ago goes next";
    EXPECT_NE(list_.findSenderIndex("NEW1"), TovrinListProtocol::notFound);
    EXPECT_NE(list_.findSenderIndex("NEW2"), TovrinListProtocol::notFound);

    MutableArray many = MutableArray::make();
    // Ten more than fit. Replacing the whole list obeys the same bound as adding one by one; which
    // records remain is not checked here.
    for (std::size_t i = 0; i < limit + 10; ++i) many.addObject(nodeMessage("announce", "M" + std::to_string(i)));
    list_.replaceTovrins(many);
    EXPECT_EQ(list_.tovrinList().count(), limit);
}

TEST_F(HandsetListTest, ListOperations) {
    const Dictionary a = nodeMessage("announce", "AA01").copy();
    const Dictionary b = nodeMessage("announce", "AA02").copy();
    const Dictionary c = nodeMessage("announce", "AA03").copy();
    // The same record twice: replacing the list does not remove duplicates, which the removal
    // below relies on.
    list_.replaceTovrins(Array::make({a, b, a, c}));
    EXPECT_EQ(senders(), (Senders{"AA01", "AA02", "AA01", "AA03"}));

    list_.removeTovrin(std::nullopt);
    EXPECT_EQ(senders(), (Senders{"AA01", "AA02", "AA01", "AA03"}));
    // Records are compared by content, and every equal one goes: AA01, AA02, AA01, AA03 becomes
    // AA02, AA03.
    list_.removeTovrin(a.mutableCopy().copy());  // an equal record, not the same one
    EXPECT_EQ(senders(), (Senders{"AA02", "AA03"}));

    list_.replaceTovrin(a, c);  // no longer listed: nothing happens
    EXPECT_EQ(senders(), (Senders{"AA02", "AA03"}));
    // The new record takes the place of the old one, here index 1, and is not appended.
    list_.replaceTovrin(c, a);
    EXPECT_EQ(senders(), (Senders{"AA02", "AA01"}));

    // A caller may hold on to this array while the list changes; adding AA03 below must leave it
    // at two records.
    const Array before = list_.tovrinList();
    list_.addTovrin(c);
    EXPECT_EQ(before.count(), 2u) << "a list handed out does not change";
    // Added records go to the end, so AA03 follows AA02 and AA01 at index 2.
    EXPECT_EQ(list_.findSenderIndex("AA03"), 2u);
    EXPECT_EQ(list_.findSenderIndex(std::nullopt), TovrinListProtocol::notFound);
    EXPECT_EQ(list_.findSenderIndex("AA09"), TovrinListProtocol::notFound);
    EXPECT_FALSE(list_.findSenderTovrin("AA09"));

    list_.removeTovrinsInArray(Array::make({a, c}));
    EXPECT_EQ(senders(), Senders{"AA02"});
    list_.removeAllTovrins();
    EXPECT_TRUE(list_.tovrinList().empty());
}

// --- Nodes of another home ---

struct OtherHomeCase {
    const char* name;
    bool configured;
    bool masterMode;
    const char* home;
    const char* agentAddress;  // "sa"; nullptr: absent
    bool viaReceivePath;       // else asked directly, as the sync object's change-counter check does
    bool asks;
};

TEST_F(HandsetListTest, ANodeOfAnotherHomeNamingItsHubLeadsToOneQuestion) {
    // A question needs a hub address that is present and not empty. An unconfigured hub then asks
    // about another home. A configured one ignores another home and asks only about a hub of its
    // own home, and not even that in master mode.
    const OtherHomeCase cases[] = {
        {"without hub address", false, false, "H-2", nullptr, true, false},
        {"empty hub address", false, false, "H-2", "", true, false},
        {"unconfigured hub", false, false, "H-2", "10.0.0.9", true, true},
        {"configured hub, other home", true, false, "H-2", "10.0.0.9", true, false},
        {"configured hub, same home", true, false, "H-1", "10.0.0.9", false, true},
        {"configured master hub, same home", true, true, "H-1", "10.0.0.9", false, false},
    };
    for (const OtherHomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        installHome(c.configured);
        UserDefaults::standardUserDefaults().setBool(c.masterMode, "mastermode");
        // The list remembers that it has asked. Without this reset, a row following one that asked
        // would stay silent for the wrong reason.
        list_.resetOtherHomeDetection();
        shell_.sheets.clear();
        MutableDictionary message = nodeMessage("announce", "BB01", c.home);
        message.setObject(true, "agent");
        message.setObject("Studio hub", "name");
        if (c.agentAddress) message.setObject(c.agentAddress, "sa");
        // The same message comes in twice, as a node repeats its announces; the second must not
        // put the question again.
        for (int twice = 0; twice < 2; ++twice) {
            if (c.viaReceivePath) {
                receive(message);
            } else {
                list_.tovrinSyncUnrecognizedHome(sync_, message);
            }
        }
        if (!c.asks) {
            EXPECT_TRUE(shell_.sheets.empty());
            continue;
        }
        ASSERT_EQ(shell_.sheets.size(), 1u) << "asked once only";
        EXPECT_EQ(shell_.sheets[0].title, "Detected Home");
        EXPECT_EQ(shell_.sheets[0].message,
                  "A hub has been detected on the network. Pairing may require approval. Would you like to pair with Studio hub?");
        EXPECT_EQ(shell_.sheets[0].buttons, (std::vector<std::pair<std::string, std::int64_t>>{{"Yes", 1}, {"No", 3}}));
    }
}

TEST_F(HandsetListTest, TheDetectedHomeQuestionComesBackAfterAConfigurationResetAndNamesTheHubByAddressWithoutName) {
    // Makes the configuration report its reset to the list, which is how the memory of the
    // detected home gets cleared further down.
    TovrinConfiguration::shared().setDelegate(&list_);
    MutableDictionary message = nodeMessage("hello", "BB01", "H-2");
    message.setObject("", "name");
    message.setObject("10.0.0.9", "sa");
    receive(message);
    shell_.sheetAnswers.push_back("No");
    receive(message);
    ASSERT_EQ(shell_.sheets.size(), 1u);
    EXPECT_TRUE(list_.otherHomeDetected());

    // After the reset the same message counts as a new detection: the flag is off and a second
    // sheet appears.
    TovrinConfiguration::shared().resetConfigurationAdoptHome(std::nullopt, false, false);
    EXPECT_FALSE(list_.otherHomeDetected());
    receive(message);
    ASSERT_EQ(shell_.sheets.size(), 2u);
    EXPECT_EQ(shell_.sheets[1].message,
              "A hub has been detected on the network. Pairing may require approval. Would you like to pair with 10.0.0.9?");
}

TEST_F(HandsetListTest, YesOnAnUnconfiguredHubAdoptsTheDetectedHome) {
    MutableDictionary message = nodeMessage("announce", "BB01", "H-2");
    message.setObject("10.0.0.9", "sa");
    // Queued before the message goes in, because the question is put and answered while receive()
    // is still running.
    shell_.sheetAnswers.push_back("Yes");
    receive(message);
    ASSERT_EQ(shell_.sheets.size(), 1u);
    EXPECT_EQ(TovrinConfiguration::shared().tovrinData().stringForKey("home"), "H-2");
    // Without a configuration of its own the hub simply takes over the home ID from the message;
    // no pairing is started on this path.
    EXPECT_TRUE(shell_.pairings.empty());
}

TEST_F(HandsetListTest, ThroughTheUserInterfaceTheQuestionIsAModalAlertAndTheUnpairingANotice) {
    RecordingUserInterface ui;
    AgentShellHooks hooks;
    // Only the user interface is set, so questions and notices have to go through it and not
    // through the shell's recording hooks.
    hooks.ui = &ui;
    ListUnderTest list(hooks);
    // Replaces list_ as the delegate, so both the message and the unpairing below reach the list
    // that has the user interface.
    sync_.setDelegate(&list);
    MutableDictionary message = nodeMessage("announce", "BB01", "H-2");
    message.setObject("Studio hub", "name");
    message.setObject("10.0.0.9", "sa");
    ui.alertAnswers.push_back(0);  // "Yes"
    receive(message);

    const auto questions = ui.callsNamed("runModalAlert");
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].arguments[0], "Detected Home");
    EXPECT_EQ(questions[0].arguments[1],
              "A hub has been detected on the network. Pairing may require approval. Would you like to pair with Studio hub?");
    EXPECT_EQ(TovrinConfiguration::shared().tovrinData().stringForKey("home"), "H-2");

    sync_.requireUnPairing();
    const auto notices = ui.callsNamed("showNotice");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].arguments, (std::vector<std::string>{"Pairing Deleted", "Pairing credentials deleted, please re-pair."}));
}

// One way a pairing can end and what should follow. Cancelling is kept apart from failing: neither
// changes master mode, but only a failure brings up the question to try again.
struct PairingOutcomeCase {
    const char* name;
    PairingResult result;
    bool masterModeAfter;
    bool asksAgain;
};

TEST_F(HandsetListTest, YesOnTheSameHomePairsWithTheHubAndAFailureAsksToTryAgain) {
    const PairingOutcomeCase cases[] = {
        {"paired", {true, false}, false, false},
        {"cancelled", {false, true}, true, false},
        {"failed", {false, false}, true, true},
    };
    installHome(true);
    for (const PairingOutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        list_.resetOtherHomeDetection();
        shell_.sheets.clear();
        shell_.pairings.clear();
        // Holds the completions of pairings still under way; a leftover from the previous row
        // would upset the count and the index used below.
        shell_.pendingPairings.clear();
        MutableDictionary message = nodeMessage("announce", "BB01", "H-1");
        message.setObject("Studio hub", "name");
        message.setObject("10.0.0.9", "sa");
        // A single answer, meant for the first question. In the failed row the question to try
        // again finds no answer queued, so the sequence stops there and can be inspected.
        shell_.sheetAnswers = {"Yes"};
        // Must be off at this point, since a configured hub in master mode is not asked about its
        // own home at all.
        UserDefaults::standardUserDefaults().setBool(false, "mastermode");
        list_.tovrinSyncUnrecognizedHome(sync_, message);
        ASSERT_EQ(shell_.pairings.size(), 1u);
        EXPECT_EQ(shell_.pairings[0].address, "10.0.0.9");
        ASSERT_EQ(shell_.pendingPairings.size(), 1u);

        // Whatever the role meanwhile, a successful pairing leaves this computer without one.
        UserDefaults::standardUserDefaults().setBool(true, "mastermode");
        // No result was queued for the pairing, so it is still waiting, and the test completes it
        // by hand. This allows master mode to be switched on between start and end.
        shell_.pendingPairings[0](c.result.success, c.result.cancelled);
        EXPECT_EQ(UserDefaults::standardUserDefaults().boolForKey("mastermode"), c.masterModeAfter);
        if (!c.asksAgain) {
            EXPECT_EQ(shell_.sheets.size(), 1u);
            continue;
        }
        ASSERT_EQ(shell_.sheets.size(), 2u);
        EXPECT_EQ(shell_.sheets[1].title, "Pairing Unsuccessful");
        EXPECT_EQ(shell_.sheets[1].message, "Pairing with Studio hub was unsuccessful. Would you like to try again?");
        EXPECT_EQ(shell_.sheets[1].buttons, (std::vector<std::pair<std::string, std::int64_t>>{{"Yes", 1}, {"No", 3}}));
    }
}

TEST_F(HandsetListTest, TryingAgainRemovesTheCredentialsAndPairsAgainUntilTheUserSaysNo) {
    installHome(true);
    MutableDictionary message = nodeMessage("announce", "BB01", "H-1");
    message.setObject("", "name");
    message.setObject("10.0.0.9", "sa");
    // One answer per sheet: the first "Yes" starts a pairing, the second starts another after the
    // failure, and "No" ends it. With two failing results queued, that makes two pairings and
    // three sheets.
    shell_.sheetAnswers = {"Yes", "Yes", "No"};
    shell_.pairingResults = {{false, false}, {false, false}};
    LogCapture log;
    list_.tovrinSyncUnrecognizedHome(sync_, message);

    EXPECT_EQ(shell_.pairings.size(), 2u);
    ASSERT_EQ(shell_.sheets.size(), 3u);
    EXPECT_EQ(shell_.sheets[0].title, "Detected Home");
    EXPECT_EQ(shell_.sheets[1].title, "Pairing Unsuccessful");
    EXPECT_EQ(shell_.sheets[1].message, "Pairing with 10.0.0.9 was unsuccessful. Would you like to try again?");
    EXPECT_EQ(shell_.sheets[2].title, "Pairing Unsuccessful");
    // The removal of the credentials is observed only through its log line, so a change to that
    // text breaks this test.
    EXPECT_NE(log.text().find("tovrinSync:unrecognizedHome:pairingReprompt: removing remote access credentials"), std::string::npos);
}

struct PushCase {
    const char* name;
    Value hubSync;  // the hub's "sync"; nil: absent
    bool pushes;
};

TEST_F(HandsetListTest, ThisHomeIsPushedOnlyToAHubThatHasNoneOfItsOwn) {
    // Counters 3 and 4 lead to a push and 12 does not; the table does not pin down where between 4
    // and 12 the limit lies. A hub that names no counter is treated like one with a home, so
    // nothing it holds is overwritten on a guess.
    const PushCase cases[] = {
        {"new hub", Value(3), true},
        {"hub at 4", Value(4), true},
        {"hub with a home", Value(12), false},
        {"no change counter", Value(), false},
    };
    installHome(true);
    for (const PushCase& c : cases) {
        SCOPED_TRACE(c.name);
        list_.resetOtherHomeDetection();
        shell_.pairings.clear();
        MutableDictionary message = nodeMessage("announce", "BB01", "H-1");
        message.setObject("10.0.0.9", "sa");
        message.setObject(c.hubSync, "sync");
        // A missing counter means the key itself is absent, so the key is taken out and not left
        // holding nil.
        if (c.hubSync.isNil()) message.removeObjectForKey("sync");
        shell_.sheetAnswers = {"Yes"};
        list_.tovrinSyncUnrecognizedHome(sync_, message);
        ASSERT_EQ(shell_.pairings.size(), 1u);
        // Stops here on a mismatch, because the package is dereferenced below.
        ASSERT_EQ(shell_.pairings[0].pushConfig.has_value(), c.pushes);
        if (c.pushes) {
            // The package is this home, as a handset would take it.
            EXPECT_FALSE(shell_.pairings[0].pushConfig->empty());
        }
    }
}

// --- What the sync object, the configuration and the code-set monitor tell the list ---

TEST_F(HandsetListTest, UnpairingShowsTheNotice) {
    // The notice is recorded among the alerts, not the sheets: it informs and asks nothing.
    sync_.requireUnPairing();
    ASSERT_EQ(shell_.alerts.size(), 1u);
    EXPECT_EQ(shell_.alerts[0].title, "Pairing Deleted");
    EXPECT_EQ(shell_.alerts[0].message, "Pairing credentials deleted, please re-pair.");
}

TEST_F(HandsetListTest, BandwidthIsAddedUpForTheWindow) {
    list_.tovrinSyncBandwidthInc(sync_, 100);
    list_.tovrinSyncBandwidthInc(sync_, 250);
    // The window is given the running total, not the increment: 100 first, then 100 + 250 = 350.
    EXPECT_EQ(window_.bandwidth, (std::vector<std::uint64_t>{100, 350}));
    EXPECT_EQ(list_.bandwidthUsed(), 350u);
}

struct ChangeCase {
    const char* name;
    Value granules;
    bool refreshes;
};

TEST_F(HandsetListTest, StateChangesOfTheConfigurationRefreshTheWindow) {
    // One state granule anywhere in the array is enough, which is why the second row puts it last.
    // Changes to rooms alone, or a notification without granules, leave the window as it is.
    const ChangeCase cases[] = {
        {"state granule", Array::make({itemGranule("state{lastActivities}", 1, Value(Dictionary::make()))}), true},
        {"rooms then state",
         Array::make({itemGranule("tovrin{rooms}[0]{name}", 1, Value("Den")), itemGranule("state{powerToggleState}", 1, Value(1))}), true},
        {"rooms only", Array::make({itemGranule("tovrin{rooms}[0]{name}", 1, Value("Den"))}), false},
        {"no granules", Value(), false},
    };
    // Until this call the list does not follow the configuration's notifications.
    list_.startObserving();
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        window_.updates.clear();
        MutableDictionary userInfo = MutableDictionary::make({{"configSyncId", 11}});
        if (!c.granules.isNil()) userInfo.setObject(c.granules, "itemGranules");
        NotificationCenter::defaultCenter().postNotificationName(TovrinConfigDidChangeNotification, Value(), userInfo.copy());
        // A marker posted after it arrives after it: the main queue keeps order.
        bool marker = false;
        DispatchQueue::main().async([&] { marker = true; });
        // The refresh arrives through the main queue, so the queue has to run before anything is
        // checked. Otherwise the rows expecting no update would pass simply because nothing had
        // been delivered yet.
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return marker; }, 10));
        if (c.refreshes) {
            // A refresh names no sender, unlike the updates that a node's message causes.
            EXPECT_EQ(window_.updates, (std::vector<std::pair<std::optional<std::string>, bool>>{{std::nullopt, true}}));
        } else {
            EXPECT_TRUE(window_.updates.empty());
        }
    }
    list_.stopObserving();
    // Sends the granules of the first row again. They caused a refresh above, so silence now can
    // only come from stopObserving. The last row left the updates empty, so they need no clearing.
    NotificationCenter::defaultCenter().postNotificationName(
        TovrinConfigDidChangeNotification, Value(), Dictionary::make({{"itemGranules", cases[0].granules}}));
    bool marker = false;
    DispatchQueue::main().async([&] { marker = true; });
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return marker; }, 10));
    EXPECT_TRUE(window_.updates.empty()) << "observed after stopObserving";
}

TEST_F(HandsetListTest, TheCodeSetMonitorIsToldWhichDevicesToValidate) {
    // One device with a code set and one without, to tell the two questions of the monitor apart:
    // all devices to validate are D-1 and D-2, those of the user only D-2.
    MutableArray devices = MutableArray::make({MutableDictionary::make({{"uuid", "D-1"}, {"name", "Receiver"}, {"codesetuuid", "C-1"}}),
                                               MutableDictionary::make({{"uuid", "D-2"}, {"name", "Lamp"}})});
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", devices}})}));
    // A monitor of its own, whose checkers do not start during the test; the answers come from the list.
    const std::string directory = std::string(std::getenv("TOVRIN_HOME")) + "/handset-list-codesets";
    // The monitor is built on a reference to this store, so the store is declared first and is
    // destroyed after it.
    std::unique_ptr<BackingStore> store = BackingStore::initWithCacheDirectory(directory, BackingStore::typeBlob);
    ASSERT_TRUE(store);
    TovrinCodeSetMonitorTiming timing;
    timing.firstPingDelay = 3600;
    timing.userCheckerStartupDelay = 3600;
    TovrinCodeSetMonitor monitor(*store, nullptr, timing);

    const Array all = list_.tovrinCodeSetMonitorCodeSetsNeedValidating(monitor);
    EXPECT_TRUE(all.isEqual(TovrinConfiguration::shared().codeSetsForValidation()));
    EXPECT_EQ(all.count(), 2u);
    const std::optional<Array> user = list_.tovrinCodeSetMonitorUserCodeSetsNeedValidation(monitor);
    ASSERT_TRUE(user);
    ASSERT_EQ(user->count(), 1u);
    EXPECT_EQ(user->objectAtIndex(0).objectForKey("uuid").asString(), "D-2");
    EXPECT_FALSE(list_.tovrinCodeSetMonitorIsTovrinBrandedDevice(monitor, *all.objectAtIndex(0).asDictionary()));

    // An empty result is a legal answer and must be accepted before the real one below.
    list_.tovrinCodeSetMonitorUserCodeSetsValidationUpdatedDevices(monitor, Array::make());
    // The found code set is put into a copy of the device; the list has to carry it over into the
    // configuration.
    MutableDictionary found = user->objectAtIndex(0).asDictionary()->mutableCopy();
    found.setObject("C-9", "codesetuuid");
    list_.tovrinCodeSetMonitorUserCodeSetsValidationUpdatedDevices(monitor, Array::make({found}));
    // Lets the pending saves finish before the configuration is read back.
    TovrinConfiguration::shared().waitForSaves();
    // Walks to the first room's second device, which is D-2, the lamp that had no code set when it
    // was installed.
    const Value lamp = Value(TovrinConfiguration::shared().tovrinData()).objectForKey("rooms").asArray()->objectAtIndex(0)
                           .objectForKey("devices").asArray()->objectAtIndex(1);
    EXPECT_EQ(lamp.objectForKey("codesetuuid").asString(), "C-9");
}

}  // namespace
