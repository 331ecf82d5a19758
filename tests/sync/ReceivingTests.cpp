// The gates and reactions of the receive path, fed datagrams directly (no socket: answers that
// would be multicast show as local updates).

#include <gtest/gtest.h>

#include "SyncTestSupport.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "platform/PropertyListSerialization.h"
#include "remoteaccess/RemoteAccessClientCredentials.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"

namespace {

using Kinds = std::vector<std::string>;

// The delegate keeps its calls and local updates for the whole test, so a test that wants the
// effect of one message alone clears those lists first; otherwise the entries of earlier messages
// would be compared as well.
class ReceivingTest : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        sync_.setDelegate(&delegate_);
    }

    // Reads the live configuration on each call, and gives nothing when no home is set, so a test
    // can tell "no home" from a home that was left alone.
    std::optional<std::string> home() const { return TovrinConfiguration::shared().tovrinData().stringForKey("home"); }

    TovrinSync sync_;
    RecordingSyncDelegate delegate_;
};

// logLine is searched for inside the captured log, so a row may give just the beginning of the
// line when the rest is a detail of no interest.
struct BadDatagram {
    const char* name;
    Bytes bytes;
    const char* logLine;
};

// All rows go through one sync_, and nothing is cleared between them: a single delegate call or
// answer from an early row would fail every row after it too.
TEST_F(ReceivingTest, BadDatagramsAreDroppedWithALogLineAndApplyNothing) {
    becomeHub(false);
    MutableDictionary oversized = peerMessage("announce");
    // The padding alone has as many characters as a datagram may have bytes, so with the other
    // keys and the encoding around it the message is certain to exceed the limit.
    oversized.setObject(std::string(TovrinSync::maximumDatagramLength, 'x'), "pad");
    // The same announce, but sent under this node's own sender id, which is how a node recognizes
    // its multicast coming back.
    MutableDictionary own = peerMessage("announce", sync_.rsLocalSender());
    MutableDictionary version4 = peerMessage("announce");
    version4.setObject(4, "version");
    MutableDictionary noVersion = peerMessage("announce");
    noVersion.removeObjectForKey("version");
    const std::string text = "not a property list";
    const BadDatagram cases[] = {
        {"garbage", Bytes(text.begin(), text.end()), "TovrinSync: rsReceive: dropped, invalid packet:"},
        {"array", PropertyListSerialization::dataWithPropertyList(Array::make({"announce"}), PropertyListFormat::Binary).value(),
         "TovrinSync: rsReceive: dropped, invalid packet: a NSArray"},
        {"empty", Bytes(), "TovrinSync: rsReceive: dropped, invalid packet:"},
        {"oversized", datagramOf(oversized), "TovrinSync: rsReceive: dropped, invalid packet: oversized"},
        {"own", datagramOf(own), "TovrinSync: rsReceive: dropped, own datagram"},
        {"version 4", datagramOf(version4), "TovrinSync: dropped, different version 4"},
        {"no version", datagramOf(noVersion), "TovrinSync: dropped, different version"},
    };
    for (const BadDatagram& bad : cases) {
        SCOPED_TRACE(bad.name);
        LogCapture log;
        // Taken anew for each row, because sync_ is shared and its list may already hold devices
        // from earlier rows.
        const Array before = sync_.rsVisibleDevices();
        sync_.rsReceiveDatagram(bad.bytes, "10.0.0.2");
        EXPECT_TRUE(delegate_.calls.empty());
        EXPECT_TRUE(delegate_.localUpdates.empty()) << "an announce was answered";
        EXPECT_NE(log.text().find(bad.logLine), std::string::npos) << log.text();
        // Messages of another version are dropped but their sender still enters the visible
        // devices, as the next test shows, so the unchanged-list check applies to the other rows
        // only.
        if (std::string(bad.name).starts_with("version") || std::string(bad.name) == "no version") continue;
        EXPECT_TRUE(sync_.rsVisibleDevices().isEqual(before)) << "recorded as visible";
    }
    EXPECT_EQ(home(), "H-1");
}

// A version mismatch stops the message, not the sighting: the sender is listed with its address
// among the raw visible devices, while the lists of agents and Tovrins leave it out.
TEST_F(ReceivingTest, AnOldVersionIsStillSeenButReachesNoDelegate) {
    becomeHub(false);
    MutableDictionary message = peerMessage("announce");
    message.setObject(4, "version");
    sync_.rsReceiveDatagram(datagramOf(message), "10.0.0.2");
    EXPECT_TRUE(delegate_.calls.empty());
    ASSERT_EQ(sync_.rsVisibleDevices().count(), 1u);
    EXPECT_EQ(sync_.rsVisibleDevices().objectAtIndex(0).objectForKey("address").asString(), "10.0.0.2");
    EXPECT_TRUE(sync_.allVisibleAgents().empty());
    EXPECT_TRUE(sync_.allVisibleTovrins().empty());
}

// An announce asks for an announcereply, and the exchange must end there. If replies were answered
// as well, two nodes would go on answering each other.
TEST_F(ReceivingTest, AnAnnounceIsAnsweredOnceAndAReplyIsNot) {
    becomeHub(false);
    sync_.rsReceiveDatagram(datagramOf(peerMessage("announce")), "10.0.0.2");
    EXPECT_EQ(delegate_.localUpdateCommands(), Kinds{"announcereply"});
    EXPECT_EQ(delegate_.kinds(), (Kinds{"receivedUpdate", "received"}));
    EXPECT_EQ(delegate_.calls[0].from, "10.0.0.2");

    // Both lists are emptied, so the checks below see the reply's effect and not what the announce
    // left behind.
    delegate_.localUpdates.clear();
    delegate_.calls.clear();
    sync_.rsReceiveDatagram(datagramOf(peerMessage("announcereply")), "10.0.0.2");
    EXPECT_TRUE(delegate_.localUpdates.empty());
    EXPECT_EQ(delegate_.kinds(), (Kinds{"receivedUpdate", "received"}));
}

// The same command is sent by two ways in: as a datagram with a sender address, which is refused,
// and as a message without an address, which is how a node's own command arrives. Only the second
// may reach the delegate.
TEST_F(ReceivingTest, AgentCommandsAreNeverTakenFromTheNetwork) {
    becomeHub(false);  // unpaired: nothing supersedes the command
    LogCapture log;
    MutableDictionary command = peerMessage("command");
    command.setObject(".SCREEN STATUS", "acmd");
    command.setObject("", "param");
    // The command names this node as its receiver, so a wrong receiver cannot be the reason it is
    // dropped; its arrival from the network is.
    command.setObject(sync_.rsLocalSender(), "receiver");
    sync_.rsReceiveDatagram(datagramOf(command), "10.0.0.2");
    EXPECT_TRUE(delegate_.calls.empty()) << "the command reached the host";
    EXPECT_NE(log.text().find("dropped agent command .SCREEN STATUS from 10.0.0.2"), std::string::npos) << log.text();

    // A command this node loops back to itself is applied; one for another agent is not.
    delegate_.calls.clear();
    sync_.rsReceiveMessage(command.copy(), std::nullopt);
    EXPECT_EQ(delegate_.kinds(), Kinds{"receivedUpdate"});
    delegate_.calls.clear();
    // Still without a sender address, so now the receiver alone decides that nothing is applied.
    command.setObject("FFFFFFFFFFFF", "receiver");
    sync_.rsReceiveMessage(command.copy(), std::nullopt);
    EXPECT_TRUE(delegate_.calls.empty());
}

// Pairing closes the old route for commands that act on the hub, while messages that tell who is
// present, and screen content, still pass. The log is captured per command, so a line written for
// an earlier one cannot satisfy the check.
TEST_F(ReceivingTest, PairedHubDropsSupersededCommandsButHearsPresence) {
    becomeHub(true);
    for (const char* command : {"command", "activity", "agentactivity", "power", "unlock"}) {
        SCOPED_TRACE(command);
        LogCapture log;
        sync_.rsReceiveDatagram(datagramOf(peerMessage(command)), "10.0.0.2");
        EXPECT_TRUE(delegate_.calls.empty());
        EXPECT_TRUE(log.logged(std::string("TovrinSync: rsReceive: superceded, dropped command ") + command)) << log.text();
    }
    for (const char* command : {"hello", "bye", "announcereply"}) {
        SCOPED_TRACE(command);
        delegate_.calls.clear();
        sync_.rsReceiveDatagram(datagramOf(peerMessage(command)), "10.0.0.2");
        EXPECT_EQ(delegate_.kinds(), (Kinds{"receivedUpdate", "received"}));
    }
    delegate_.calls.clear();
    // Screen content takes its own path: the delegate gets a screenUpdate carrying the value under
    // "scr" in place of the general receivedUpdate.
    MutableDictionary screen = peerMessage("screen");
    screen.setObject(Dictionary::make({{"tile", 3}}), "scr");
    sync_.rsReceiveDatagram(datagramOf(screen), "10.0.0.2");
    ASSERT_EQ(delegate_.kinds(), (Kinds{"screenUpdate", "received"}));
    EXPECT_EQ(delegate_.calls[0].value, Value(Dictionary::make({{"tile", 3}})));
}

// Walks every pairing state from 0 to 4 against both values of the second argument, which must not
// matter. For example "command" passes in state 0 and is superseded in states 1 to 4, while
// "screen" passes in all five.
TEST(SupersededRule, FollowsThePairingState) {
    TovrinSync sync;
    const std::vector<std::string> superseded{"activity", "agentactivity", "command", "power", "unlock"};
    for (std::uint64_t state : {0u, 1u, 2u, 3u, 4u}) {
        TovrinGranule::setPairStateForTesting(state);
        for (const char* command : {"activity", "agentactivity", "command", "power", "unlock", "announce", "bye", "screen", "hello"}) {
            const bool expected = state != 0 && std::find(superseded.begin(), superseded.end(), command) != superseded.end();
            EXPECT_EQ(sync.isSupercededRSCommand(command, true), expected) << command << " in state " << state;
            EXPECT_EQ(sync.isSupercededRSCommand(command, false), expected) << command << " in state " << state;
        }
    }
    // The forced state is static and would outlive this test, so it is withdrawn for the tests
    // that follow.
    TovrinGranule::setPairStateForTesting(std::nullopt);
}

// While pairing runs, the announce is neither answered nor handed to the delegate, yet its sender
// is still listed, so the visible devices stay current.
TEST_F(ReceivingTest, PairingInProgressRecordsTheSenderAndDropsTheRest) {
    becomeHub(false);
    sync_.setPairingInProgress(true);
    sync_.rsReceiveDatagram(datagramOf(peerMessage("announce")), "10.0.0.2");
    EXPECT_TRUE(delegate_.calls.empty());
    EXPECT_TRUE(delegate_.localUpdates.empty());
    EXPECT_EQ(sync_.rsVisibleDevices().count(), 1u);
}

// State 3 leads to a request for re-pairing and state 4 to one for unpairing. In both, that
// request is the only delegate call: no receivedUpdate or received follows, so the announce itself
// goes no further.
TEST_F(ReceivingTest, IncompletePairingsAskTheDelegateAndApplyNothing) {
    becomeHandset();
    TovrinGranule::setPairStateForTesting(3);
    sync_.rsReceiveDatagram(datagramOf(peerMessage("announce")), "10.0.0.2");
    EXPECT_EQ(delegate_.kinds(), Kinds{"requiresRePairing"});

    // Unpairing takes the hub's record and this node's credentials for it: its token and cookies.
    delegate_.calls.clear();
    setDocumentValue(Dictionary::make({{"agent", Dictionary::make({{"internalHost", "10.0.0.9"}})}}), "remoteAccess");
    RemoteAccessClientCredentials::saveClientAuthenticationToken("client-token");
    RemoteAccessClientCredentials::saveClientAuthenticationCookies(
        RemoteAccessClientCredentials::cookiesFromSetCookieHeaders({"ra=0123456789abcdef0123456789abcdef; Path=/; Secure"}));
    // Shows that the cookie was really parsed and stored; without this, the empty list at the end
    // would prove nothing about its removal.
    ASSERT_EQ(RemoteAccessClientCredentials::clientAuthenticationCookies().size(), 1u);
    TovrinGranule::setPairStateForTesting(4);
    sync_.rsReceiveDatagram(datagramOf(peerMessage("announce")), "10.0.0.2");
    EXPECT_EQ(delegate_.kinds(), Kinds{"requiresUnPairing"});
    EXPECT_FALSE(TovrinConfiguration::shared().tovrinData().containsKey("remoteAccess"));
    EXPECT_FALSE(RemoteAccessClientCredentials::haveClientAuthenticationToken());
    EXPECT_TRUE(RemoteAccessClientCredentials::clientAuthenticationCookies().empty());
}

// A foreign home does not stop the message: the delegate still gets receivedUpdate and received,
// with unrecognizedHome between them. The agent flag adds unrecognizedAgent in front. What must
// not happen is an answer or a change of this node's home.
TEST_F(ReceivingTest, AnotherHomeReachesTheDelegateAsUnrecognized) {
    becomeHub(false);
    MutableDictionary message = peerMessage("announce");
    message.setObject("H-OTHER", "home");
    message.setObject(true, "agent");
    sync_.rsReceiveDatagram(datagramOf(message), "10.0.0.2");
    EXPECT_EQ(delegate_.kinds(), (Kinds{"unrecognizedAgent", "receivedUpdate", "unrecognizedHome", "received"}));
    EXPECT_TRUE(delegate_.localUpdates.empty()) << "another home's announce was answered";
    EXPECT_EQ(home(), "H-1");

    // Without a home the message counts as another home's too; the wildcard never does.
    delegate_.calls.clear();
    message.removeObjectForKey("home");
    // With the agent flag off, unrecognizedAgent disappears from the expected calls and the home
    // is the one thing left to judge.
    message.setObject(false, "agent");
    sync_.rsReceiveDatagram(datagramOf(message), "10.0.0.2");
    EXPECT_EQ(delegate_.kinds(), (Kinds{"receivedUpdate", "unrecognizedHome", "received"}));
    delegate_.calls.clear();
    message.setObject("*", "home");
    sync_.rsReceiveDatagram(datagramOf(message), "10.0.0.2");
    EXPECT_EQ(delegate_.kinds(), (Kinds{"receivedUpdate", "received"}));
}

// Adoption needs a node without a home and anyHome switched on. The wildcard "*" fits every home
// but names none, so storing it would leave the node with a home that identifies nothing.
TEST_F(ReceivingTest, AdoptingAHomeNeverTakesTheWildcard) {
    becomeHandset();
    setDocumentValue(Value(), "home");
    sync_.setAnyHome(true);
    MutableDictionary wildcard = peerMessage("hello");
    wildcard.setObject("*", "home");
    sync_.rsReceiveDatagram(datagramOf(wildcard), "10.0.0.2");
    EXPECT_EQ(home(), std::nullopt);

    // The ordinary peer message carries H-1, and the same node now adopts it, which shows that the
    // wildcard was passed over and adoption itself was still open.
    sync_.rsReceiveDatagram(datagramOf(peerMessage("hello")), "10.0.0.2");
    EXPECT_EQ(home(), "H-1");
    // The calls were not cleared in between, so this list covers both datagrams: the wildcard
    // message was applied like the other and differed only in not being adopted.
    EXPECT_EQ(delegate_.kinds(), (Kinds{"receivedUpdate", "received", "receivedUpdate", "received"}));

    // An activated package ends the adoption.
    sync_.switchedConfiguration();
    EXPECT_FALSE(sync_.anyHome());
}

// An absent local value stands for a configuration that stores no counter, which is a different
// case from a stored counter of 0.
struct CounterCase {
    const char* name;
    std::optional<std::uint64_t> local;
    std::uint64_t remote;
    bool adopts;
};

// The remote counter must be greater than the local one, with two exceptions: both are zero, or
// there is no local counter. Against a local 10, a remote 11 is adopted while 10 and 9 are not; 0
// against 0 is adopted, and so are 4 and 5 against no counter.
TEST_F(ReceivingTest, ANewerCounterOfAnotherNodeLetsAnAdoptingHandsetTakeItsHome) {
    const CounterCase cases[] = {
        {"newer", 10, 11, true},
        {"older", 10, 9, false},
        {"equal", 10, 10, false},
        {"both zero", 0, 0, true},
        {"no local counter, small remote", std::nullopt, 4, true},
        {"no local counter, large remote", std::nullopt, 5, true},
    };
    for (const CounterCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The role, home and counter are set again for every row, because an adopting row leaves
        // H-2 behind and the next one must start without a home.
        becomeHandset();
        setDocumentValue(Value(), "home");
        setDocumentValue(c.local ? Value(*c.local) : Value(), "sync");
        sync_.setAnyHome(true);
        MutableDictionary message = peerMessage("announcereply");
        message.setObject("H-2", "home");
        message.setObject(c.remote, "sync");
        // Applying the message first adopts the home when none is set; compare counters directly.
        sync_.rsReceiveSyncNotify(message.copy(), "10.0.0.2");
        EXPECT_EQ(home(), c.adopts ? std::optional<std::string>("H-2") : std::nullopt);
    }
}

// When the delegate handles homes itself and the message names an agent, the decision is left to
// it: it is told of the unrecognized home, and the node does not store H-2 on its own.
TEST_F(ReceivingTest, ANewerHomeWithAnAgentGoesToADelegateThatHandlesHomes) {
    becomeHandset();
    delegate_.handlesHomes = true;
    setDocumentValue(Value(), "home");
    sync_.setAnyHome(true);
    MutableDictionary message = peerMessage("announcereply");
    message.setObject("H-2", "home");
    message.setObject(11, "sync");
    message.setObject("10.0.0.7", "sa");
    sync_.rsReceiveSyncNotify(message.copy(), "10.0.0.2");
    EXPECT_EQ(delegate_.kinds(), Kinds{"unrecognizedHome"});
    EXPECT_EQ(home(), std::nullopt);
}

TEST_F(ReceivingTest, NothingIsAppliedWhileSyncIsOff) {
    becomeHandset();
    TovrinConfiguration::setTovrinSync(false);
    sync_.rsReceiveDatagram(datagramOf(peerMessage("announce")), "10.0.0.2");
    // The switch is static, so it goes back on before the checks and later tests do not inherit
    // it.
    TovrinConfiguration::setTovrinSync(true);
    // With sync off the delegate still hears that a datagram was received, but the receivedUpdate
    // that goes with an applied message is missing.
    EXPECT_EQ(delegate_.kinds(), Kinds{"received"});
    EXPECT_TRUE(delegate_.localUpdates.empty());
}

}  // namespace
