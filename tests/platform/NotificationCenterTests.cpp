#include "platform/NotificationCenter.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"

namespace {


}  // namespace

TEST(NotificationCenterTest, DeliversOnThePostingThreadDuringThePost) {
    NotificationCenter center;
    std::vector<std::string> seen;
    pid_t deliveredOn = 0;
    center.addObserverForName("RoomChanged", nullptr, nullptr, [&](const Notification& note) {
        seen.push_back("room:" + note.object.asString().value_or("?") + ":" +
                       note.userInfo.stringForKey("uuid").value_or("?"));
        deliveredOn = gettid();
    });
    center.addObserverForName("", nullptr, nullptr, [&](const Notification& note) { seen.push_back("all:" + note.name); });

    std::thread([&] {
        center.postNotificationName("RoomChanged", "Lounge", Dictionary::make({{"uuid", "R1"}}));
        EXPECT_EQ(seen.size(), 2u);  // both ran inside the post
        EXPECT_EQ(deliveredOn, gettid());
        center.postNotificationName("DeviceChanged");
    }).join();
    EXPECT_EQ(seen, (std::vector<std::string>{"room:Lounge:R1", "all:RoomChanged", "all:DeviceChanged"}));
}

TEST(NotificationCenterTest, SenderFilter) {
    NotificationCenter center;
    int first = 0, second = 0, any = 0;
    const int senderA = 0, senderB = 0;
    center.addObserverForName("Tick", &senderA, nullptr, [&](const Notification&) { ++first; });
    center.addObserverForName("Tick", &senderB, nullptr, [&](const Notification&) { ++second; });
    center.addObserverForName("Tick", nullptr, nullptr, [&](const Notification&) { ++any; });
    struct Case {
        const void* sender;
        int first, second, any;
    } cases[] = {{&senderA, 1, 0, 1}, {&senderB, 1, 1, 2}, {nullptr, 1, 1, 3}};
    for (const Case& c : cases) {
        center.postNotificationName("Tick", {}, Dictionary::make(), c.sender);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
        EXPECT_EQ(any, c.any);
    }
}

TEST(NotificationCenterTest, QueueObserversGetItLaterOnTheirQueue) {
    NotificationCenter center;
    pid_t deliveredOn = 0;
    std::string name;
    center.addObserverForName("Saved", nullptr, &DispatchQueue::main(), [&](const Notification& note) {
        deliveredOn = gettid();
        name = note.name;
    });
    center.postNotificationName("Saved");
    EXPECT_EQ(deliveredOn, 0);  // not inside the post, even on the queue's own thread
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return deliveredOn != 0; }, 5));
    EXPECT_EQ(deliveredOn, getpid());
    EXPECT_EQ(name, "Saved");
}

TEST(NotificationCenterTest, RemovedObserverIsNotCalledAndQueuedDeliveriesAreDropped) {
    NotificationCenter center;
    int direct = 0, queued = 0;
    ObserverToken directToken = center.addObserverForName("X", nullptr, nullptr, [&](const Notification&) { ++direct; });
    ObserverToken queuedToken =
        center.addObserverForName("X", nullptr, &DispatchQueue::main(), [&](const Notification&) { ++queued; });
    EXPECT_TRUE(directToken);
    EXPECT_FALSE(directToken == queuedToken);
    center.postNotificationName("X");  // queues one delivery on the main queue
    center.removeObserver(queuedToken);
    center.removeObserver(directToken);
    center.removeObserver(directToken);  // twice is harmless
    center.postNotificationName("X");
    RunLoop::main().runForInterval(0.05);
    EXPECT_EQ(direct, 1);
    EXPECT_EQ(queued, 0);
}

TEST(NotificationCenterTest, RemovalWaitsForACallInProgressOnAnotherThread) {
    NotificationCenter center;
    std::promise<void> entered;
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};
    ObserverToken token = center.addObserverForName("Slow", nullptr, nullptr, [&](const Notification&) {
        if (++calls == 1) {
            entered.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            finished = true;
        }
    });
    std::thread poster([&] { center.postNotificationName("Slow"); });
    entered.get_future().wait();
    center.removeObserver(token);
    EXPECT_TRUE(finished);  // removeObserver returned only after the running call ended
    poster.join();
    center.postNotificationName("Slow");
    EXPECT_EQ(calls, 1);
}

TEST(NotificationCenterTest, BlocksMayRemoveThemselvesAndAddObservers) {
    NotificationCenter center;
    int selfRemoving = 0, added = 0;
    ObserverToken token;
    token = center.addObserverForName("Once", nullptr, nullptr, [&](const Notification&) {
        ++selfRemoving;
        center.removeObserver(token);
        center.addObserverForName("Once", nullptr, nullptr, [&](const Notification&) { ++added; });
    });
    center.postNotificationName("Once");
    EXPECT_EQ(selfRemoving, 1);
    EXPECT_EQ(added, 0);  // added during the post: from the next post on
    center.postNotificationName("Once");
    EXPECT_EQ(selfRemoving, 1);
    EXPECT_EQ(added, 1);
}

TEST(NotificationCenterTest, EmptyBlockGivesEmptyToken) {
    NotificationCenter center;
    EXPECT_FALSE(center.addObserverForName("X", nullptr, nullptr, nullptr));
    center.removeObserver(ObserverToken());
    center.postNotificationName("X");
}
