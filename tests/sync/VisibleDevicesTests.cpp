// The list of nodes heard on the sync port.

#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SyncTestSupport.h"
#include "platform/NotificationCenter.h"
#include "platform/Format.h"
#include "support/ConfigurationFixtures.h"

namespace {

// Feeds messages straight into a TovrinSync, without a network, and checks the list of visible
// devices and the notifications that changes to it post. The fixture collects each notification's
// user info in posts_, so a test can tell a real change from a repeat by counting. Records are
// keyed by sender: announces and replies add or revive one, a bye marks it offline, and the agent
// and handset queries pick from the same list in a set order. The last test shares one object
// between a writing and a reading thread.
class VisibleDevicesTest : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        // Tests read posts_ right after a call, so they rely on the notification arriving before
        // that call returns.
        token_ = NotificationCenter::defaultCenter().addObserverForName(
            RSVisibleDevicesDidChangeNotification, nullptr, nullptr, [this](const Notification& note) { posts_.push_back(note.userInfo); });
    }
    void TearDown() override {
        // The block captures this fixture, so it has to be removed before the fixture is
        // destroyed; a later post would otherwise call into a dead object.
        NotificationCenter::defaultCenter().removeObserver(token_);
        SyncTest::TearDown();
    }

    // Turns the handset message into one from a paired hub: without "locked" and "room", and with
    // "agent" true, which places it among the agents.
    static MutableDictionary agent(std::string_view sender, std::string_view name) {
        MutableDictionary message = peerMessage("announce", sender);
        message.removeObjectForKey("locked");
        message.removeObjectForKey("room");
        message.setObject(true, "agent");
        message.setObject(name, "name");
        return message;
    }

    static std::vector<std::string> senders(const Array& records) {
        std::vector<std::string> result;
        for (const Value& record : records) result.push_back(record.objectForKey("sender").asString().value_or("?"));
        return result;
    }

    TovrinSync sync_;
    ObserverToken token_;
    std::vector<Dictionary> posts_;
};

TEST_F(VisibleDevicesTest, ResetLeavesThisNodeAloneAndSaysSo) {
    sync_.trackVisibleDevicesForMsgDict(peerMessage("announce"), "10.0.0.2");
    // Drops the post made by the announce, so the count below covers the reset alone.
    posts_.clear();
    sync_.resetVisibleDeviceList();
    ASSERT_EQ(sync_.rsVisibleDevices().count(), 1u);
    const Value own = sync_.rsVisibleDevices().objectAtIndex(0);
    EXPECT_EQ(own.objectForKey("sender").asString(), sync_.rsLocalSender());
    EXPECT_EQ(own.objectForKey("online").asBool(), true);
    // This node's record is not built from a received message, so it has neither a command nor a
    // sender's address.
    EXPECT_FALSE(own.objectForKey("command"));
    EXPECT_FALSE(own.objectForKey("address"));
    ASSERT_EQ(posts_.size(), 1u);
    EXPECT_EQ(posts_[0], Dictionary::make({{"reset", true}}));
}

TEST_F(VisibleDevicesTest, RepeatedAnnouncesChangeNothingAndByeKeepsTheRecordOffline) {
    // Presence messages are sent in three copies, so repeats are the normal case. Only the first
    // may post, or observers would be woken three times for one event.
    for (int copy = 0; copy < 3; ++copy) sync_.trackVisibleDevicesForMsgDict(peerMessage("announce"), "10.0.0.2");
    ASSERT_EQ(sync_.rsVisibleDevices().count(), 1u);
    ASSERT_EQ(posts_.size(), 1u);
    EXPECT_EQ(posts_[0], Dictionary::make({{"id", "0022446688AA"}}));
    const Value record = sync_.rsVisibleDevices().objectAtIndex(0);
    EXPECT_EQ(record.objectForKey("address").asString(), "10.0.0.2");
    EXPECT_EQ(record.objectForKey("online").asBool(), true);

    // The bye's own fields do not replace the record: only "online" changes.
    MutableDictionary bye = MutableDictionary::make({{"version", 5}, {"command", "bye"}, {"home", "H-1"}, {"sender", "0022446688AA"}});
    for (int copy = 0; copy < 3; ++copy) sync_.trackVisibleDevicesForMsgDict(bye, "10.0.0.2");
    ASSERT_EQ(posts_.size(), 2u);
    const Value offline = sync_.rsVisibleDevices().objectAtIndex(0);
    EXPECT_EQ(offline.objectForKey("online").asBool(), false);
    EXPECT_EQ(offline.objectForKey("name").asString(), "Kitchen handset");

    // Coming back online is a change again, so it posts, and an announcereply counts as presence
    // just as an announce does.
    sync_.trackVisibleDevicesForMsgDict(peerMessage("announcereply"), "10.0.0.2");
    EXPECT_EQ(posts_.size(), 3u);
    EXPECT_EQ(sync_.rsVisibleDevices().objectAtIndex(0).objectForKey("online").asBool(), true);

    // A bye from a node never heard changes nothing.
    bye.setObject("0000000000FF", "sender");
    sync_.trackVisibleDevicesForMsgDict(bye, "10.0.0.3");
    EXPECT_EQ(posts_.size(), 3u);
    EXPECT_EQ(sync_.rsVisibleDevices().count(), 1u);
}

TEST_F(VisibleDevicesTest, OnlyPresenceWithASenderIsRecorded) {
    MutableDictionary discovery = peerMessage("announce");
    discovery.setObject("discovery", "subcommand");
    MutableDictionary anonymous = peerMessage("announce");
    anonymous.removeObjectForKey("sender");
    // None of the five may leave a record: a discovery announce, an announce without a sender, a
    // hello, a command and an empty message.
    for (const Dictionary& message : {Dictionary(discovery), Dictionary(anonymous), Dictionary(peerMessage("hello")),
                                      Dictionary(peerMessage("command")), Dictionary::make()}) {
        sync_.trackVisibleDevicesForMsgDict(message, "10.0.0.2");
    }
    // Without any address there is nothing to reach the node at.
    sync_.trackVisibleDevicesForMsgDict(peerMessage("announce"), "");
    EXPECT_EQ(sync_.rsVisibleDevices().count(), 0u);
    EXPECT_TRUE(posts_.empty());

    // The message's own address wins over the datagram's.
    MutableDictionary relayed = peerMessage("announce");
    relayed.setObject("10.0.0.40", "address");
    sync_.trackVisibleDevicesForMsgDict(relayed, "10.0.0.2");
    EXPECT_EQ(sync_.rsVisibleDevices().objectAtIndex(0).objectForKey("address").asString(), "10.0.0.40");
}

TEST_F(VisibleDevicesTest, AgentsComeConfiguredFirstThenOnlineThenByName) {
    // The four names arrive out of order and share one address, so neither arrival nor address can
    // explain the order checked below.
    for (const auto& [sender, name] : std::vector<std::pair<const char*, const char*>>{
             {"AAAAAAAAAAA1", "Zeta hub"}, {"AAAAAAAAAAA2", "Alpha hub"}, {"AAAAAAAAAAA3", "Beta hub"}, {"AAAAAAAAAAA4", "Attic hub"}}) {
        sync_.trackVisibleDevicesForMsgDict(agent(sender, name), "10.0.0.2");
    }
    sync_.trackVisibleDevicesForMsgDict(MutableDictionary::make({{"command", "bye"}, {"sender", "AAAAAAAAAAA4"}}), "10.0.0.2");
    // Version 4 is not the protocol's version here, and this hub is missing from the expected
    // agents although it announced itself.
    MutableDictionary old = agent("AAAAAAAAAAA5", "Old hub");
    old.setObject(4, "version");
    sync_.trackVisibleDevicesForMsgDict(old, "10.0.0.2");
    sync_.trackVisibleDevicesForMsgDict(peerMessage("announce", "BBBBBBBBBBB1"), "10.0.0.9");

    // Alpha, Beta and Zeta are online and sorted by name. Attic would come second by name, but its
    // bye puts it last.
    EXPECT_EQ(senders(sync_.allVisibleAgents()), (std::vector<std::string>{"AAAAAAAAAAA2", "AAAAAAAAAAA3", "AAAAAAAAAAA1", "AAAAAAAAAAA4"}));
    EXPECT_EQ(senders(sync_.allVisibleTovrins()), (std::vector<std::string>{"BBBBBBBBBBB1"}));

    // Naming Attic as the configured agent moves it to the front although it is offline: being
    // configured outweighs being online.
    setDocumentValue(Dictionary::make({{"agent", Dictionary::make({{"agent", "AAAAAAAAAAA4"}, {"internalHost", "10.0.0.2"}})}}),
                     "remoteAccess");
    EXPECT_EQ(senders(sync_.allVisibleAgents()), (std::vector<std::string>{"AAAAAAAAAAA4", "AAAAAAAAAAA2", "AAAAAAAAAAA3", "AAAAAAAAAAA1"}));
    // All the agents share this address, so the lookup returns the first in that order, the
    // configured one.
    EXPECT_EQ(sync_.visibleAgentWithIPAddress("10.0.0.2")->stringForKey("sender"), "AAAAAAAAAAA4");
    EXPECT_FALSE(sync_.visibleAgentWithIPAddress("10.0.0.9"));  // a handset, not an agent
    EXPECT_FALSE(sync_.visibleAgentWithIPAddress(""));
}

TEST_F(VisibleDevicesTest, HandsetsComeWithThisNodeFirst) {
    // The reset puts this node's own record in the list; without it the handset would be the only
    // entry.
    sync_.resetVisibleDeviceList();
    sync_.trackVisibleDevicesForMsgDict(peerMessage("announce", "BBBBBBBBBBB1"), "10.0.0.9");
    const MutableArray handsets = sync_.allVisibleTovrins();
    ASSERT_EQ(handsets.count(), 2u);
    EXPECT_EQ(handsets.objectAtIndex(0).objectForKey("sender").asString(), sync_.rsLocalSender());
}

TEST_F(VisibleDevicesTest, TheListIsBoundedAndKeepsThisNodeAndTheLiveOnes) {
    sync_.resetVisibleDeviceList();
    // A node that said goodbye is the first to go when the list is full.
    sync_.trackVisibleDevicesForMsgDict(peerMessage("announce", "GONE00000000"), "10.0.1.1");
    sync_.trackVisibleDevicesForMsgDict(MutableDictionary::make({{"command", "bye"}, {"sender", "GONE00000000"}}), "10.0.1.1");
    // Twice the limit forces evictions well after the offline node is gone, so records of online
    // nodes have to give way too.
    const std::size_t flood = TovrinSync::maxVisibleDevices * 2;
    for (std::size_t n = 0; n < flood; ++n) {
        // The number is padded to ten digits, so n = 7 gives FL0000000007 and each sender is
        // different.
        sync_.trackVisibleDevicesForMsgDict(peerMessage("announce", stringWithFormat("FL%010lu", static_cast<unsigned long>(n))), "10.0.2.2");
    }
    const Array records = sync_.rsVisibleDevices();
    EXPECT_LE(records.count(), TovrinSync::maxVisibleDevices);
    // This node's record is the oldest, yet it stays at the front. Evicting purely by age would
    // have removed it first.
    EXPECT_EQ(records.objectAtIndex(0).objectForKey("sender").asString(), sync_.rsLocalSender());
    const std::vector<std::string> kept = senders(records);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), "GONE00000000"), 0);
    // The newest node is kept at the end, so a full list still takes newcomers.
    EXPECT_EQ(kept.back(), stringWithFormat("FL%010lu", static_cast<unsigned long>(flood - 1)));
}

}  // namespace

namespace {

// Remote access reads the agents from its own threads while the network code changes the list.
TEST(VisibleDevicesThreads, ReadersOnOtherThreadsSeeWholeRecords) {
    TovrinSync sync;
    std::atomic<bool> done{false};
    // The reader walks the agents while the main thread changes them. Each record must be complete
    // at any moment, with a sender and an online flag.
    std::thread reader([&] {
        while (!done.load()) {
            for (const Value& record : sync.allVisibleAgents()) {
                EXPECT_TRUE(record.objectForKey("sender").isString());
                EXPECT_TRUE(record.objectForKey("online").isBoolean());
            }
        }
    });
    for (int round = 0; round < 200; ++round) {
        // Every third round is a bye and the senders repeat every 20 rounds. Round 2 is a bye from
        // AG0000000002 before it was ever heard, which adds nothing; round 22 is its first
        // announce.
        MutableDictionary message = peerMessage(round % 3 == 2 ? "bye" : "announce", stringWithFormat("AG%010d", round % 20));
        message.setObject(true, "agent");
        sync.trackVisibleDevicesForMsgDict(message, "10.0.0.2");
    }
    // The flag must be set before join(), or the reader would loop forever. Joining before the
    // object goes out of scope keeps the reader from using a destroyed one.
    done = true;
    reader.join();
    // Each of the 20 senders announces at least once in 200 rounds, and a bye keeps the record, so
    // all 20 remain.
    EXPECT_EQ(sync.rsVisibleDevices().count(), 20u);
}

}  // namespace
