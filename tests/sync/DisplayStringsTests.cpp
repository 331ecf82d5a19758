// The column texts of visible-device records, the lock of a handset's settings, and agent commands.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "configsync/TovrinGranule.h"
#include "net/TovrinNetwork.h"
#include "platform/JSONSerialization.h"
#include "platform/UserDefaults.h"
#include "remoteaccess/RemoteAccessService.h"
#include "support/ConfigurationFixtures.h"
#include "sync/TovrinSync.h"
#include "sync/TovrinSyncService.h"
#include "webservice/TovrinWebServiceSyncStreamHandler.h"

namespace {

// Each value in lastActivities is an index into that room's sources. R-1 has 0, its first source
// "Movie"; R-2 has -1, which stands for the system being off; R-3 has 5 but no sources, so its
// index points past the end. R-2 also lacks a name and R-3 an icon, which gives the text functions
// one gap each to deal with.
void installRooms() {
    installHubConfiguration(
        MutableArray::make(
            {MutableDictionary::make({{"uuid", "R-1"},
                                      {"name", "Living"},
                                      {"icon", "living"},
                                      {"sources", MutableArray::make({MutableDictionary::make({{"uuid", "A-1"}, {"name", "Movie"}, {"icon", "movie"}}),
                                                                      MutableDictionary::make({{"icon", "nameless"}})})}}),
             MutableDictionary::make({{"uuid", "R-2"}, {"icon", "attic"}}),
             MutableDictionary::make({{"uuid", "R-3"}, {"name", "Hall"}})}),
        {{"lastActivities", MutableDictionary::make({{"R-1", 0}, {"R-2", -1}, {"R-3", 5}})}});
}

// Makes a device record from an inline list; an empty list gives an empty record, which stands for
// a device that told nothing about itself.
Dictionary record(std::initializer_list<std::pair<std::string_view, Value>> entries) {
    MutableDictionary built = MutableDictionary::make();
    for (const auto& [key, value] : entries) built.setObject(value, key);
    return built.copy();
}

// The texts depend on each other. An agent without a usable name shows as "Sync"; a build number
// appears only behind a version; a sender appears only behind a home. Missing model and OS texts
// become "N/A", while a missing name or version stays empty.
TEST(DisplayStrings, NameVersionModelOSAndSender) {
    struct Case {
        Dictionary record;
        std::string name, version, versionWithBuild, model, os, sender;
    };
    // Two rows show the pairing: version "2" with build 9 gives "2 (9)", but its sender S1 without
    // a home gives "N/A". Build 412 without a version gives an empty text, even when the build is
    // asked for.
    const std::vector<Case> cases = {
        {record({{"name", "Kitchen"}, {"rversion", "3.1"}, {"rbuild", "412"}, {"model", "Phone"}, {"osversion", "17.2"},
                 {"home", "H-1"}, {"sender", "S1"}}),
         "Kitchen", "3.1", "3.1 (412)", "Phone", "17.2", "H-1 / S1"},
        {record({{"agent", true}, {"rversion", "3.1"}, {"home", "H-1"}}), "Sync", "3.1", "3.1", "N/A", "N/A", "H-1"},
        {record({{"agent", true}, {"name", ""}}), "Sync", "", "", "N/A", "N/A", "N/A"},
        {record({{"name", ""}, {"rbuild", 412}}), "", "", "", "N/A", "N/A", "N/A"},
        {record({{"rversion", "2"}, {"rbuild", 9}, {"sender", "S1"}}), "", "2", "2 (9)", "N/A", "N/A", "N/A"},
        // Numbers show as numbers; other kinds are not shown.
        {record({{"model", 5}, {"osversion", 12.5}}), "", "", "", "5", "12.5", "N/A"},
        {record({{"model", true}, {"osversion", Dictionary::make()}}), "", "", "", "N/A", "N/A", "N/A"},
    };
    for (const Case& c : cases) {
        // Puts the record into the failure message, since the cases carry no names.
        SCOPED_TRACE(Value(c.record).description());
        EXPECT_EQ(TovrinSync::textValueForTovrin(c.record), c.name);
        EXPECT_EQ(TovrinSync::versionStringForTovrin(c.record, false), c.version);
        EXPECT_EQ(TovrinSync::versionStringForTovrin(c.record, true), c.versionWithBuild);
        EXPECT_EQ(TovrinSync::modelStringForTovrin(c.record), c.model);
        EXPECT_EQ(TovrinSync::osStringForTovrin(c.record), c.os);
        EXPECT_EQ(TovrinSync::senderStringForTovrin(c.record), c.sender);
    }
}

// Looks up the room by its identifier and then the room's last activity by index, once with plain
// placeholders and once with substitution. For R-1 the index 0 leads to "Movie" with the icon
// "movie".
TEST(DisplayStrings, RoomAndActivity) {
    installRooms();
    struct Case {
        Dictionary record;
        // With substitution there may be no room text at all: an unknown room without an address
        // gives nullopt, where the plain form gives "None".
        std::optional<std::string> room, roomSubstituted;
        std::string roomImage;
        std::string activity, activitySubstituted, activityImage;
    };
    const std::vector<Case> cases = {
        {record({{"room", "R-1"}, {"address", "127.0.0.5"}}), "Living", "Living", "living", "Movie", "Movie", "movie"},
        // A departed device shows the room's icon greyed.
        {record({{"room", "R-1"}, {"command", "bye"}}), "Living", "Living", "living-G", "Movie", "Movie", "movie"},
        // A room without a name; its activity index -1 is the system off.
        {record({{"room", "R-2"}}), "", "", "attic", "System Off", "System Off", "vr-power"},
        // An index past the room's activities.
        {record({{"room", "R-3"}}), "Hall", "Hall", "", "None", "N/A", "unchanged"},
        // A room the configuration does not know: the address only when asked for.
        {record({{"room", "R-9"}, {"address", "127.0.0.5"}}), "None", "127.0.0.5", "unchanged", "None", "N/A", "unchanged"},
        {record({{"room", "R-9"}}), "None", std::nullopt, "unchanged", "None", "N/A", "unchanged"},
        {record({}), "None", std::nullopt, "unchanged", "None", "N/A", "unchanged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Value(c.record).description());
        // A marker that no icon uses. If it is still there after the call, the function left the
        // image alone, which differs from writing an empty name: "Hall" is a known room without an
        // icon, so its image becomes empty, while unknown room R-9 keeps the marker.
        std::string image = "unchanged";
        EXPECT_EQ(TovrinSync::roomStringForTovrin(c.record, false, &image), c.room);
        EXPECT_EQ(image, c.roomImage);
        // The image pointer is optional, and the text must come out the same way without it.
        EXPECT_EQ(TovrinSync::roomStringForTovrin(c.record, true, nullptr), c.roomSubstituted);
        // The room call may have overwritten the marker, so it is set again before the activity
        // call.
        image = "unchanged";
        EXPECT_EQ(TovrinSync::activityStringForTovrin(c.record, false, &image), c.activity);
        EXPECT_EQ(image, c.activityImage);
        EXPECT_EQ(TovrinSync::activityStringForTovrin(c.record, true, nullptr), c.activitySubstituted);
    }
}

// Index 1 is within R-1's sources, but that entry has an icon and no name. It is treated like an
// index out of range: the text is "N/A" and its icon is not handed out either.
TEST(DisplayStrings, ANamelessActivityIsNotShown) {
    installRooms();
    // Replaces the indexes from installRooms, so it has to come after that call.
    setDocumentValue(Value(Dictionary::make({{"R-1", 1}})), "lastActivities");
    std::string image = "unchanged";
    EXPECT_EQ(TovrinSync::activityStringForTovrin(record({{"room", "R-1"}}), true, &image), "N/A");
    EXPECT_EQ(image, "unchanged");
}

// One recorded event. Both ways out use this type; the remote route reports no target, so its
// entries hold nullopt there.
struct Forwarded {
    std::int64_t type;
    Dictionary params;
    std::optional<std::string> target;
};

// Records the two ways a message can leave: the notification block, used in the hub role, and the
// remote access transport, used in the handset role. Tests check both lists, so a message on the
// wrong route is noticed.
class HandsetLocks : public ::testing::Test {
protected:
    void SetUp() override {
        // The widget params are not recorded, since these tests look only at type, params and
        // target.
        TovrinSyncService::shared().setGlobalNotificationBlock(
            [this](std::int64_t type, const Dictionary& params, const std::optional<Dictionary>&,
                   const std::optional<std::string>& target) { forwarded.push_back({type, params, target}); });
        // Replaces the transport, so the event is recorded instead of sent. The completion
        // function is left uncalled.
        RemoteAccessService::sharedService().setSyncEventTransportForTesting(
            [this](const Dictionary& params, std::int64_t type, const std::function<void()>&) {
                remote.push_back({type, params, std::nullopt});
            });
    }
    void TearDown() override {
        // Both lambdas capture the fixture, which is destroyed after each test, while the two
        // services are shared and live on. The hooks must therefore be cleared here.
        TovrinSyncService::shared().setGlobalNotificationBlock(nullptr);
        RemoteAccessService::sharedService().setSyncEventTransportForTesting(nullptr);
        TovrinApplication::shared().setTovrinAgent(true);
    }
    // The role is held in two places, the application flag and the "mastermode" default. They are
    // changed together so that code reading either one sees the same role.
    void setHub(bool hub) {
        TovrinApplication::shared().setTovrinAgent(hub);
        UserDefaults::standardUserDefaults().setBool(hub, "mastermode");
    }

    // A sync object of the fixture's own, separate from the one the application holds.
    TovrinSync sync;
    std::vector<Forwarded> forwarded;
    std::vector<Forwarded> remote;
};

// On the hub the address becomes the event's target and stays out of the params. An unlock without
// a pin leaves the "pin" key out altogether.
TEST_F(HandsetLocks, TheHubSendsThemToTheAddressedHandset) {
    setHub(true);
    sync.sendLock(true, std::string("12345"), std::string("S1"), std::string("127.0.0.5"));
    sync.sendLock(false, std::nullopt, std::string("S1"), std::string("127.0.0.5"));
    ASSERT_EQ(forwarded.size(), 2u);
    EXPECT_EQ(forwarded[0].type, TovrinSyncService::eventLockClient);
    EXPECT_EQ(forwarded[0].target, "127.0.0.5");
    EXPECT_EQ(forwarded[0].params, Dictionary::make({{"lock", true}, {"pin", "12345"}}));
    EXPECT_EQ(forwarded[1].params, Dictionary::make({{"lock", false}}));
    EXPECT_TRUE(remote.empty());
}

// An empty address counts as no address. The lock is dropped on both routes, so it cannot go out
// without a receiver.
TEST_F(HandsetLocks, NothingWithoutAnAddress) {
    setHub(true);
    sync.sendLock(false, std::nullopt, std::string("S1"), std::nullopt);
    sync.sendLock(false, std::nullopt, std::string("S1"), std::string());
    EXPECT_TRUE(forwarded.empty());
    EXPECT_TRUE(remote.empty());
}

// The remote route has no target argument, so the address travels in the params as "ip_address",
// and the event type differs from the one the hub uses.
TEST_F(HandsetLocks, AHandsetSendsThemThroughRemoteAccess) {
    setHub(false);
    sync.sendLock(true, std::string("7"), std::nullopt, std::string("127.0.0.5"));
    EXPECT_TRUE(forwarded.empty());
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_EQ(remote[0].type, TovrinSync::syncEventLock);
    EXPECT_EQ(remote[0].params, Dictionary::make({{"ip_address", "127.0.0.5"}, {"lock", true}, {"pin", "7"}}));
}

// What the sync object hands its owner.
class AgentCommandRecorder : public TovrinSyncDelegate {
public:
    void tovrinSyncReceivedUpdate(TovrinSync&, const Dictionary& message, const std::optional<std::string>& from) override {
        received.push_back(message);
        // Kept in step with the messages: the sender at an index belongs to the message at the
        // same index.
        receivedFrom.push_back(from);
    }
    void tovrinSyncSendLocalUpdate(TovrinSync&, const Dictionary& update) override { localUpdates.push_back(update); }

    std::vector<Dictionary> received;
    std::vector<std::optional<std::string>> receivedFrom;
    std::vector<Dictionary> localUpdates;
};

// Adds a document with rooms and a recording delegate to the two recorded routes, so that a
// command applied on this node can be told apart from one sent away.
class AgentCommands : public HandsetLocks {
protected:
    void SetUp() override {
        HandsetLocks::SetUp();
        installRooms();
        sync.setDelegate(&recorder);
    }
    void TearDown() override {
        // The pair state is a static override, so it is taken off again or it would carry over
        // into later tests.
        TovrinGranule::setPairStateForTesting(std::nullopt);
        HandsetLocks::TearDown();
    }
    void setPairState(std::uint64_t state) { TovrinGranule::setPairStateForTesting(state); }

    AgentCommandRecorder recorder;
};

// Another computer's agent is reached over the sync stream connected from its address, and the
// command counts as sent only when a stream there took it: none there, a stream at another
// address, or one whose client has gone, and it is not sent.
TEST_F(AgentCommands, AnotherAgentIsReachedOnlyThroughTheSyncStreamPairedOrNot) {
    // The test walks through no stream, a stream at another address, a working stream in three
    // pair states, and a stream whose client has left.
    setHub(true);
    TovrinWebServiceSyncStreamHandler& streams = TovrinWebServiceSyncStreamHandler::shared();
    std::vector<Value> frames;
    bool clientThere = true;
    // The return value tells the stream handler whether the frame was taken. Switching clientThere
    // to false plays a client that has gone.
    const auto client = [&](const Bytes& frame) {
        if (clientThere) frames.push_back(JSONSerialization::JSONObjectWithData(frame));
        return clientThere;
    };
    const auto send = [&] {
        return sync.sendAgentCommand(".APP LAUNCH", std::string("Calculator"), std::string("AGENT-2"), std::string("127.0.0.5"));
    };
    EXPECT_FALSE(send());
    streams.addWebSocketObserverForPeerIdentifier("127.0.0.6:50000", false, client);
    EXPECT_FALSE(send());
    streams.addWebSocketObserverForPeerIdentifier("127.0.0.5:50000", false, client);
    for (const std::uint64_t state : {0u, 1u, 2u}) {
        SCOPED_TRACE(state);
        setPairState(state);
        // Emptied for each pair state, so that exactly one frame per send can be checked.
        frames.clear();
        EXPECT_TRUE(send());
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].objectForKey("type").asInteger(), TovrinSync::syncEventAgentCommand);
        EXPECT_EQ(frames[0].objectForKey("params"),
                  Value(Dictionary::make({{"command", ".APP LAUNCH"}, {"params", Dictionary::make({{"param", "Calculator"}})}})));
    }
    clientThere = false;
    EXPECT_FALSE(send());
    EXPECT_FALSE(send());  // its entry went with the failed delivery
    // Only the stream at the other address is removed by hand. The list is then empty, which shows
    // that the failed send had already dropped the entry for 127.0.0.5.
    streams.removeWebSocketObserverForPeerIdentifier("127.0.0.6:50000");
    EXPECT_TRUE(streams.webSocketObserverCallbacks().empty());
    EXPECT_TRUE(forwarded.empty());
    EXPECT_TRUE(remote.empty());
    EXPECT_TRUE(recorder.received.empty());
}

// A handset passes the command on with the agent's address in "ip_address". The missing parameter
// leaves no "param" key, and for this screen command the node's own address is added as "param2".
TEST_F(AgentCommands, AHandsetSendsThemThroughRemoteAccessWithTheHubsAddressForAScreen) {
    setHub(false);
    setPairState(1);
    sync.sendAgentCommand(".SCREEN STATUS", std::nullopt, std::string("AGENT-2"), std::string("127.0.0.5"));
    EXPECT_TRUE(forwarded.empty());
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_EQ(remote[0].type, TovrinSync::syncEventAgentCommand);
    MutableDictionary params = MutableDictionary::make();
    // A machine without a network address has nothing to add, and the params are then expected to
    // be an empty dictionary.
    if (const std::optional<std::string> own = TovrinNetwork::getIPAddress()) params.setObject(Value(*own), "param2");
    EXPECT_EQ(remote[0].params,
              Dictionary::make({{"ip_address", "127.0.0.5"}, {"command", ".SCREEN STATUS"}, {"params", params.copy()}}));
}

// When the addressed agent is this node's own sender and the pair state is 0, the command skips
// both routes and reaches the delegate as a complete message. Sender and receiver are then the
// same, and no origin is reported.
TEST_F(AgentCommands, OneForThisNodeUnpairedIsAppliedAtOnce) {
    setHub(true);
    setPairState(0);
    sync.sendAgentCommand(".SCREEN STATUS", std::string("1"), sync.rsLocalSender(), std::string("127.0.0.5"));
    ASSERT_EQ(recorder.received.size(), 1u);
    EXPECT_EQ(recorder.received[0], Dictionary::make({{"version", TovrinSync::protocolVersion},
                                                      {"command", "command"},
                                                      {"acmd", ".SCREEN STATUS"},
                                                      {"param", "1"},
                                                      {"home", "H-1"},
                                                      {"receiver", sync.rsLocalSender()},
                                                      {"sender", sync.rsLocalSender()}}));
    EXPECT_EQ(recorder.receivedFrom[0], std::nullopt);
    EXPECT_TRUE(forwarded.empty());
    EXPECT_TRUE(remote.empty());
}

// Each case lacks one or more needed parts: the agent, the address, the command, or the parameter
// of a command for this node. Empty text counts as missing. Nothing may reach either route or the
// delegate.
TEST_F(AgentCommands, IncompleteOnesGoNowhere) {
    setHub(true);
    struct Case {
        std::uint64_t pairState;
        std::string command;
        std::optional<std::string> param, agent, address;
    };
    const std::string self = sync.rsLocalSender();
    const Case cases[] = {
        {0, ".APP LAUNCH", "x", std::nullopt, "127.0.0.5"},
        {0, ".APP LAUNCH", "x", "AGENT-2", std::nullopt},
        {0, ".APP LAUNCH", "x", "AGENT-2", ""},
        {0, "", "x", "AGENT-2", "127.0.0.5"},
        {0, ".APP LAUNCH", std::nullopt, self, "127.0.0.5"},
        {0, "", "x", self, "127.0.0.5"},
        {1, ".APP LAUNCH", "x", std::nullopt, std::nullopt},
        {1, "", "x", "AGENT-2", "127.0.0.5"},
    };
    for (const Case& c : cases) {
        setPairState(c.pairState);
        sync.sendAgentCommand(c.command, c.param, c.agent, c.address);
    }
    EXPECT_TRUE(forwarded.empty());
    EXPECT_TRUE(remote.empty());
    EXPECT_TRUE(recorder.received.empty());
}

// The same command as the one applied at once above, but with "home" taken out of the document.
// The message needs a home, so it is not built and the delegate hears nothing.
TEST_F(AgentCommands, OneForThisNodeWithoutAHomeIsDropped) {
    setHub(true);
    setPairState(0);
    setDocumentValue(Value(), "home");
    sync.sendAgentCommand(".SCREEN STATUS", std::string("1"), sync.rsLocalSender(), std::string("127.0.0.5"));
    EXPECT_TRUE(recorder.received.empty());
    EXPECT_TRUE(forwarded.empty());
}

// A-1 is the activity at index 0 of R-1, so it is found. An unknown or empty identifier makes no
// update, and the known one goes to the delegate alone, on neither network route.
TEST_F(AgentCommands, AgentActivityIsALocalUpdateForAKnownActivityOnly) {
    setDocumentValue(Value(Dictionary::make({{"R-1", 0}})), "lastActivities");
    sync.sendAgentActivity("A-unknown");
    sync.sendAgentActivity("");
    EXPECT_TRUE(recorder.localUpdates.empty());
    sync.sendAgentActivity("A-1");
    ASSERT_EQ(recorder.localUpdates.size(), 1u);
    EXPECT_EQ(recorder.localUpdates[0], Dictionary::make({{"command", "agentactivity"}, {"activity", "A-1"}}));
    EXPECT_TRUE(forwarded.empty());
    EXPECT_TRUE(remote.empty());
}

}  // namespace
