// The record of who shares a device line, on its own: members in order, their groups of alike
// roles, a walk that sessions coming and going leave as it was, and who takes the line's replies.
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "activities/ActivityController.h"
#include "activities/LineRecord.h"

namespace {

LineRecord::Rank keyed(const std::string& key) { return LineRecord::Rank{3, 0, key}; }

struct Met {
    ActivityController* controller;
    std::uint64_t group;
};

std::vector<Met> walked(LineRecord& record, LineRecord::Walk::Of of = LineRecord::Walk::Of::all, std::uint64_t view = 0) {
    std::vector<Met> met;
    LineRecord::Walk walk(record, of, view);
    while (const LineRecord::Met* next = walk.next()) met.push_back({next->controller, next->group});
    return met;
}

// A controller made in storage of the test's own, so that the next can be made at the very address
// of the one before.
class ControllerStorage {
public:
    std::shared_ptr<ActivityController> make() {
        return std::shared_ptr<ActivityController>(new (bytes_) ActivityController(), [](ActivityController* made) { made->~ActivityController(); });
    }

private:
    alignas(ActivityController) unsigned char bytes_[sizeof(ActivityController)];
};

Value receiverRecord(const char* uuid) { return Value(Dictionary::make({{"uuid", uuid}, {"type", 16}})); }

}  // namespace

// Controllers that never had roles set (version 0) differ only in being hub relays or not: the one
// made at a freed one's address, at that one's place, is placed by what it is itself, whichever way
// round.
TEST(LineRecordTest, AControllerMadeAtAFreedOnesAddressIsPlacedByWhatItIsNotByTheOldOnesPlace) {
    for (const bool firstIsRelay : {true, false}) {
        SCOPED_TRACE(firstIsRelay ? "a hub relay, then a session" : "a session, then a hub relay");
        LineRecord record;
        const auto one = std::make_shared<ActivityController>(), two = std::make_shared<ActivityController>();
        record.add(keyed("A"), one, 1, false);
        record.add(keyed("B"), two, 1, false);
        ControllerStorage storage;
        std::shared_ptr<ActivityController> earlier = storage.make();
        ActivityController* const address = earlier.get();
        record.add(keyed("C"), earlier, 1, firstIsRelay);
        const std::vector<Met> before = walked(record);
        ASSERT_EQ(before.size(), 3u);
        EXPECT_NE(before[0].group, 0u);
        EXPECT_EQ(before[0].group, before[1].group);
        EXPECT_EQ(before[2].group == before[0].group, !firstIsRelay);

        record.remove(keyed("C"));
        earlier.reset();
        const std::shared_ptr<ActivityController> later = storage.make();
        ASSERT_EQ(later.get(), address);
        ASSERT_EQ(later->feedbackRolesVersion(), 0u);
        record.add(keyed("C"), later, 1, !firstIsRelay);
        const std::vector<Met> after = walked(record);
        ASSERT_EQ(after.size(), 3u);
        EXPECT_EQ(after[2].controller, address);
        EXPECT_EQ(after[2].group == after[0].group, firstIsRelay);
        EXPECT_EQ(after[2].group == 0, !firstIsRelay);
        record.remove(keyed("C"));
    }
}

// A member whose roles moved is placed anew when the manager says so, or where a walk meets it at
// another version (the walk after it then finds the groups as the roles are).
TEST(LineRecordTest, AMemberWhoseRolesMovedIsPlacedAnewByTheManagerOrByTheNextWalk) {
    LineRecord record;
    std::vector<std::shared_ptr<ActivityController>> members;
    for (const char* key : {"A", "B", "C", "D"}) {
        members.push_back(std::make_shared<ActivityController>());
        members.back()->setReceiverDevice(receiverRecord("D-AVR"));
        members.back()->setReceiverZone(1);
        record.add(keyed(key), members.back(), 1, false);
    }
    std::vector<Met> met = walked(record);
    for (const Met& one : met) EXPECT_EQ(one.group, met[0].group);

    members[1]->setReceiverZone(2);
    record.rolesMoved(keyed("B"));
    met = walked(record);
    EXPECT_EQ(met[0].group, met[2].group);
    EXPECT_EQ(met[1].group, 0u);  // alone in zone 2
    members[2]->setReceiverZone(2);  // told to nobody
    walked(record);
    met = walked(record);
    EXPECT_EQ(met[0].group, met[3].group);
    EXPECT_EQ(met[1].group, met[2].group);
    EXPECT_NE(met[1].group, 0u);
    EXPECT_NE(met[0].group, met[1].group);

    members[1]->setReceiverZone(1);
    members[2]->setReceiverZone(1);
    walked(record);
    met = walked(record);
    for (const Met& one : met) EXPECT_EQ(one.group, met[0].group);
    // A front end decides for itself: alone in a group, however alike the rest of its roles.
    struct NoFrontEnd : ActivityUIProtocol {
        void updateStatus(std::int64_t, const Value&, const Value&) override {}
        void updateWithValue(const Value&, const Dictionary&, const Dictionary&, const Value&) override {}
        void incomingFeedback(std::int32_t, const Value&, const Value&, const Value&) override {}
        ActivityController* activityController() override { return nullptr; }
    } frontEnd;
    members[3]->setUivc(&frontEnd);
    met = walked(record);
    EXPECT_EQ(met[3].group, 0u);
    EXPECT_EQ(met[0].group, met[1].group);
    members[3]->setUivc(nullptr);
}

// A walk under way meets the members as they stood when it began: one removed meanwhile, ahead of
// where the walk stands, is not met, and stays held until the walk ends; one added meanwhile is not
// met either, though it took a removed one's place. The next walk meets the members as they are.
TEST(LineRecordTest, AWalkUnderWayMeetsTheMembersAsTheyStoodWhenItBegan) {
    LineRecord record;
    std::vector<std::weak_ptr<ActivityController>> made;
    for (int i = 0; i < 40; ++i) {
        auto controller = std::make_shared<ActivityController>();
        made.push_back(controller);
        record.add(keyed("S-" + std::to_string(100 + i)), controller, 1, false);
    }
    std::vector<int> met;
    {
        LineRecord::Walk walk(record, LineRecord::Walk::Of::view, 1);
        for (int i = 0; const LineRecord::Met* next = walk.next(); ++i) {
            for (int index = 0; index < 40; ++index)
                if (next->controller == made[static_cast<std::size_t>(index)].lock().get()) met.push_back(index);
            if (i == 2) {
                // Past the walk's first batch: one goes, one comes, one goes and another takes its place.
                record.remove(keyed("S-135"));
                record.add(keyed("S-136x"), std::make_shared<ActivityController>(), 1, false);
                record.remove(keyed("S-138"));
                record.add(keyed("S-138"), std::make_shared<ActivityController>(), 1, false);
            }
        }
        EXPECT_FALSE(made[35].expired());
        EXPECT_FALSE(made[38].expired());
    }
    EXPECT_TRUE(made[35].expired());
    EXPECT_TRUE(made[38].expired());
    std::vector<int> expected;
    for (int i = 0; i < 40; ++i)
        if (i != 35 && i != 38) expected.push_back(i);
    EXPECT_EQ(met, expected);
    EXPECT_EQ(walked(record, LineRecord::Walk::Of::view, 1).size(), 40u);
}

// Who takes the line's replies: each member of view 0, each other view once where its first member
// stands. It moves only when one of those changes, not with every member of a view.
TEST(LineRecordTest, TheTakersMoveOnlyWhenAViewsFirstOrAMemberWithItsOwnParserChanges) {
    LineRecord record;
    record.add(LineRecord::Rank{1, 1, {}}, std::make_shared<ActivityController>(), 0, false);
    record.add(keyed("M"), std::make_shared<ActivityController>(), 7, false);
    const std::uint64_t two = record.takersVersion();
    std::vector<LineRecord::Taker> takers = record.takers();
    ASSERT_EQ(takers.size(), 2u);
    EXPECT_EQ(takers[0].view, 0u);
    EXPECT_TRUE(takers[0].own);
    EXPECT_EQ(takers[1].view, 7u);
    EXPECT_FALSE(takers[1].own);

    for (const char* key : {"P", "Q", "N"}) record.add(keyed(key), std::make_shared<ActivityController>(), 7, false);
    record.remove(keyed("P"));
    EXPECT_EQ(record.takersVersion(), two);
    record.add(keyed("A"), std::make_shared<ActivityController>(), 7, false);  // the view's new first
    EXPECT_NE(record.takersVersion(), two);
    EXPECT_EQ(record.takers()[1].rank, keyed("A"));
    const std::uint64_t firstMoved = record.takersVersion();
    record.remove(keyed("A"));
    EXPECT_NE(record.takersVersion(), firstMoved);
    EXPECT_EQ(record.takers()[1].rank, keyed("M"));
}
