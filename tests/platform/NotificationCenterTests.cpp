/*
 * Exercises a notification center from both sides: blocks are registered under a name, a sender
 * filter and an optional queue, then posts are made and the recorded deliveries compared with what
 * should have matched. Without a queue a block runs inside the post, on the posting thread; with
 * the main queue it runs only once the main run loop turns, so those tests drain the queue before
 * they count. Tokens returned by registration drive removal, which is tested before a queued
 * delivery runs, during a call on another thread, and from inside a block. Most blocks write to
 * locals of the test by reference, so each test finishes or joins its deliveries before it
 * returns.
 */
#include "platform/NotificationCenter.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"

namespace {

// Work queued on one queue runs in order: once a marker queued last has run, so has every delivery
// queued before it.
void drainMainQueue() {
    // A plain bool is enough: main queue blocks run on the main thread, which is the one turning
    // the loop in runUntil, so no other thread touches the flag.
    bool drained = false;
    DispatchQueue::main().async([&drained] { drained = true; });
    EXPECT_TRUE(RunLoop::main().runUntil([&drained] { return drained; }, 5));
}

}  // namespace

// Posts from a second thread, so that delivery on the posting thread can be told from delivery on
// the thread that registered the blocks.
TEST(NotificationCenterTest, DeliversOnThePostingThreadDuringThePost) {
    NotificationCenter center;
    std::vector<std::string> seen;
    pid_t deliveredOn = 0;
    center.addObserverForName("RoomChanged", nullptr, nullptr, [&](const Notification& note) {
        // The "?" fallbacks turn a missing object or uuid into a visible mismatch in the final
        // comparison.
        seen.push_back("room:" + note.object.asString().value_or("?") + ":" +
                       note.userInfo.stringForKey("uuid").value_or("?"));
        deliveredOn = gettid();
    });
    // An empty name matches every post. Added second, this block also runs second, which is why
    // "all:RoomChanged" follows the room entry.
    center.addObserverForName("", nullptr, nullptr, [&](const Notification& note) { seen.push_back("all:" + note.name); });

    // The join orders everything the thread wrote before the last comparison, so seen and
    // deliveredOn need no lock.
    std::thread([&] {
        center.postNotificationName("RoomChanged", "Lounge", Dictionary::make({{"uuid", "R1"}}));
        EXPECT_EQ(seen.size(), 2u);  // both ran inside the post
        EXPECT_EQ(deliveredOn, gettid());
        // No observer is registered for this name, so the post adds just "all:DeviceChanged", and
        // it carries neither object nor user info.
        center.postNotificationName("DeviceChanged");
    }).join();
    EXPECT_EQ(seen, (std::vector<std::string>{"room:Lounge:R1", "all:RoomChanged", "all:DeviceChanged"}));
}

TEST(NotificationCenterTest, SenderFilter) {
    NotificationCenter center;
    int first = 0, second = 0, any = 0;
    // The two ints exist for their addresses alone. Both hold 0, so a filter that compared what
    // the pointers refer to would let both senders through.
    const int senderA = 0, senderB = 0;
    center.addObserverForName("Tick", &senderA, nullptr, [&](const Notification&) { ++first; });
    center.addObserverForName("Tick", &senderB, nullptr, [&](const Notification&) { ++second; });
    center.addObserverForName("Tick", nullptr, nullptr, [&](const Notification&) { ++any; });
    // The counts are running totals, so the order of the rows matters. The post from senderA gives
    // 1, 0, 1; senderB then makes it 1, 1, 2; a post with no sender reaches the unfiltered block
    // alone and ends at 1, 1, 3.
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
    // Zero is no thread's id, so it serves as "not delivered yet" both in the check after the post
    // and in the runUntil condition.
    pid_t deliveredOn = 0;
    std::string name;
    center.addObserverForName("Saved", nullptr, &DispatchQueue::main(), [&](const Notification& note) {
        deliveredOn = gettid();
        name = note.name;
    });
    center.postNotificationName("Saved");
    EXPECT_EQ(deliveredOn, 0);  // not inside the post, even on the queue's own thread
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return deliveredOn != 0; }, 5));
    // On Linux the main thread's id equals the process id, so this shows that the block ran on the
    // main thread.
    EXPECT_EQ(deliveredOn, getpid());
    EXPECT_EQ(name, "Saved");
}

// The same name has one direct and one queued observer. The first post runs the direct block at
// once but only queues the other, so removing both before the loop turns separates a delivery
// already made from one still pending.
TEST(NotificationCenterTest, RemovedObserverIsNotCalledAndQueuedDeliveriesAreDropped) {
    NotificationCenter center;
    int direct = 0, queued = 0;
    ObserverToken directToken = center.addObserverForName("X", nullptr, nullptr, [&](const Notification&) { ++direct; });
    ObserverToken queuedToken =
        center.addObserverForName("X", nullptr, &DispatchQueue::main(), [&](const Notification&) { ++queued; });
    EXPECT_TRUE(directToken);
    EXPECT_FALSE(directToken == queuedToken);
    center.postNotificationName("X");  // queues one delivery on the main queue
    // This must come before the queue is drained: the delivery is already queued, and it has to
    // find its observer gone when its turn comes.
    center.removeObserver(queuedToken);
    center.removeObserver(directToken);
    center.removeObserver(directToken);  // twice is harmless
    center.postNotificationName("X");
    // Without the drain queued would be 0 merely because nothing had had a chance to run.
    drainMainQueue();
    EXPECT_EQ(direct, 1);
    EXPECT_EQ(queued, 0);
}

// Holds a block open on one thread while another removes it. Callers depend on this wait to
// destroy what a block refers to as soon as removeObserver returns.
TEST(NotificationCenterTest, RemovalWaitsForACallInProgressOnAnotherThread) {
    NotificationCenter center;
    std::promise<void> entered;
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};
    ObserverToken token = center.addObserverForName("Slow", nullptr, nullptr, [&](const Notification&) {
        // Only the first call signals and sleeps. A second set_value on the same promise would
        // throw, so a stray later call is merely counted and shows up in the last check.
        if (++calls == 1) {
            entered.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            finished = true;
        }
    });
    std::thread poster([&] { center.postNotificationName("Slow"); });
    // Removal must start while the block is running. This wait ensures that the block has been
    // entered, and its sleep of 100 ms leaves time for removeObserver to be called before it ends.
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
    // Declared before the registration so that the block can capture it by reference. The block
    // first runs in a post, by which time the token has been assigned.
    ObserverToken token;
    token = center.addObserverForName("Once", nullptr, nullptr, [&](const Notification&) {
        ++selfRemoving;
        // The call being removed is the one now running on this thread. Waiting for it to end, as
        // removal from another thread does, would never finish.
        center.removeObserver(token);
        center.addObserverForName("Once", nullptr, nullptr, [&](const Notification&) { ++added; });
    });
    center.postNotificationName("Once");
    EXPECT_EQ(selfRemoving, 1);
    EXPECT_EQ(added, 0);  // added during the post: from the next post on
    // The first block is gone, so nothing adds a third observer: the block added in the first post
    // runs once and added stops at 1.
    center.postNotificationName("Once");
    EXPECT_EQ(selfRemoving, 1);
    EXPECT_EQ(added, 1);
}

// A null block registers nothing and gives a token that tests false. Removing an empty token and
// posting the name afterwards must both do nothing, so a caller need not check the token first.
TEST(NotificationCenterTest, EmptyBlockGivesEmptyToken) {
    NotificationCenter center;
    EXPECT_FALSE(center.addObserverForName("X", nullptr, nullptr, nullptr));
    center.removeObserver(ObserverToken());
    center.postNotificationName("X");
}

// One observer for several names gets what separate observers for each name, added at the same
// place, would get: the same posts, in the same order among the others, through the same filters.
TEST(NotificationCenterTest, SeveralNamesDeliverAsSeparateObserversWould) {
    static constexpr std::string_view kNames[] = {"Alpha", "Beta", "Gamma"};
    const int senderA = 0, senderB = 0;
    struct Case {
        const char* label;
        const void* sender;
        DispatchQueue* queue;
    } cases[] = {{"any sender, at once", nullptr, nullptr},
                 {"sender A, at once", &senderA, nullptr},
                 {"any sender, queued", nullptr, &DispatchQueue::main()},
                 {"sender A, queued", &senderA, &DispatchQueue::main()}};
    // Plays one fixed script on a fresh center and returns the log. The only difference between
    // the two modes is whether the three names share one registration, so any difference between
    // the logs comes from that.
    const auto run = [&](const Case& c, bool together) {
        NotificationCenter center;
        std::vector<std::string> seen;
        const auto record = [&](const char* who) {
            return [&seen, who](const Notification& note) { seen.push_back(std::string(who) + ":" + note.name); };
        };
        // This block and "after" below hear every post, and they bracket the named observers. An
        // observer placed wrongly among the others would therefore show in the log.
        center.addObserverForName("", nullptr, nullptr, record("before"));
        std::vector<ObserverToken> tokens;
        if (together) {
            tokens.push_back(center.addObserverForNames(kNames, c.sender, c.queue, record("named")));
        } else {
            for (std::string_view name : kNames)
                tokens.push_back(center.addObserverForName(std::string(name), c.sender, c.queue, record("named")));
        }
        center.addObserverForName("", nullptr, nullptr, record("after"));
        // Six names times three senders make 18 posts. "Delta" has no observer of its own, "Alph"
        // is a prefix of "Alpha" that must not match it, and the repeated "Gamma" checks that an
        // observer stays registered after its first call.
        for (const char* name : {"Alpha", "Delta", "Gamma", "Beta", "Alph", "Gamma"})
            for (const void* sender : {static_cast<const void*>(&senderA), static_cast<const void*>(&senderB), static_cast<const void*>(nullptr)})
                center.postNotificationName(name, {}, Dictionary::make(), sender);
        // In the queued cases the named deliveries are still pending here. They have to run before
        // the tokens are removed, since removal drops what is queued.
        drainMainQueue();
        for (const ObserverToken& token : tokens) center.removeObserver(token);
        // Posted after removal, "Beta" may add only the "before" and "after" entries; the second
        // drain gives a wrongly queued delivery the chance to appear.
        center.postNotificationName("Beta");
        drainMainQueue();
        return seen;
    };
    for (const Case& c : cases) {
        const std::vector<std::string> together = run(c, true);
        EXPECT_EQ(together, run(c, false)) << c.label;
        // Equal logs could both be wrong, so the count is checked too: "Gamma" is posted twice for
        // each of three senders, which gives 6 without a filter and 2 when only senderA passes.
        EXPECT_EQ(std::count(together.begin(), together.end(), "named:Gamma"), c.sender ? 2 : 6) << c.label;
        EXPECT_EQ(std::count(together.begin(), together.end(), "named:Delta"), 0) << c.label;
    }
}

TEST(NotificationCenterTest, RemovingSeveralNamesWaitsForACallInProgressUnderAnyOfThem) {
    static constexpr std::string_view kNames[] = {"Fast", "Slow"};
    NotificationCenter center;
    std::promise<void> entered;
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};
    const ObserverToken token = center.addObserverForNames(kNames, nullptr, nullptr, [&](const Notification& note) {
        // The long call is made under the second name of the list, so a removal that waited only
        // for calls under the first name would return early and leave finished false.
        if (++calls == 1 && note.name == "Slow") {
            entered.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            finished = true;
        }
    });
    EXPECT_TRUE(token);
    std::thread poster([&] { center.postNotificationName("Slow"); });
    // The wait has a limit because a block that never ran for "Slow" would leave it hanging. The
    // thread is joined first, since FAIL returns from the test and destroying a joinable thread
    // ends the process.
    if (entered.get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        poster.join();
        FAIL() << "the block never ran for the second name";
    }
    center.removeObserver(token);
    EXPECT_TRUE(finished);
    poster.join();
    // Both names are posted again, so that removing the token has to end the registration under
    // each of them.
    center.postNotificationName("Fast");
    center.postNotificationName("Slow");
    EXPECT_EQ(calls, 1);
}

TEST(NotificationCenterTest, NoNamesOrNoBlockGivesEmptyToken) {
    static constexpr std::string_view kNames[] = {"X"};
    NotificationCenter center;
    int calls = 0;
    // An empty list means no names at all, unlike an empty name, which means every name. The two
    // posts below would raise calls if the list were taken that way.
    EXPECT_FALSE(center.addObserverForNames({}, nullptr, nullptr, [&](const Notification&) { ++calls; }));
    EXPECT_FALSE(center.addObserverForNames(kNames, nullptr, nullptr, nullptr));
    center.postNotificationName("X");
    center.postNotificationName("");
    EXPECT_EQ(calls, 0);
}

// Observers for one name, for several, for every name and for one sender, added in turn: a post
// reaches those that match in the order added, and one removed by an earlier block during the
// post is skipped, whatever kind it is.
TEST(NotificationCenterTest, MixedObserversKeepTheOrderAddedAndRemovalDuringAPostSkipsThem) {
    // "Alpha" is listed twice, yet "several" appears once for each post of it. The list also puts
    // "Beta" first, to show that its order has no effect on delivery order.
    static constexpr std::string_view kNames[] = {"Beta", "Alpha", "Alpha"};
    const int senderA = 0;
    // Each expected log covers three posts in turn. With none removed they give seven entries,
    // then six because "alphaA" needs its sender, then five for "Beta". When the first block
    // removes five others, only "any1", "alpha1" and "any2" are left for the first two posts, and
    // "any1" and "any2" for the third.
    struct Case {
        const char* label;
        std::vector<std::string> removedByTheFirst;  // during the first post
        std::vector<std::string> seen;
    } cases[] = {
        {"none removed",
         {},
         {"any1:Alpha", "alpha1:Alpha", "several:Alpha", "any2:Alpha", "alphaA:Alpha", "alpha2:Alpha", "any3:Alpha",
          "any1:Alpha", "alpha1:Alpha", "several:Alpha", "any2:Alpha", "alpha2:Alpha", "any3:Alpha", "any1:Beta",
          "several:Beta", "any2:Beta", "beta:Beta", "any3:Beta"}},
        {"one of each kind removed mid-post",
         {"several", "any3", "alpha2", "beta", "alphaA"},
         {"any1:Alpha", "alpha1:Alpha", "any2:Alpha", "any1:Alpha", "alpha1:Alpha", "any2:Alpha", "any1:Beta",
          "any2:Beta"}},
        {"the block removes itself and the next",
         {"any1", "alpha1"},
         {"any1:Alpha", "several:Alpha", "any2:Alpha", "alphaA:Alpha", "alpha2:Alpha", "any3:Alpha", "several:Alpha",
          "any2:Alpha", "alpha2:Alpha", "any3:Alpha", "several:Beta", "any2:Beta", "beta:Beta", "any3:Beta"}},
    };
    for (const Case& c : cases) {
        NotificationCenter center;
        std::vector<std::string> seen;
        std::vector<std::pair<std::string, ObserverToken>> tokens;
        bool removed = false;
        // The label is copied into the returned block because the parameter ends with this call.
        // The rest is captured by reference, so the block sees tokens as it stands at the post,
        // with every registration in it.
        const auto observe = [&](const std::string& who) {
            return [&, who](const Notification& note) {
                seen.push_back(who + ":" + note.name);
                // Only "any1" removes, and only the first time it runs. It was added first, so the
                // observers it removes have not yet been reached in the same post.
                if (who != "any1" || removed) return;
                removed = true;
                for (const std::string& gone : c.removedByTheFirst)
                    for (const auto& [name, token] : tokens)
                        if (name == gone) center.removeObserver(token);
            };
        };
        const auto add = [&](const std::string& who, std::string name, const void* sender) {
            tokens.emplace_back(who, center.addObserverForName(std::move(name), sender, nullptr, observe(who)));
        };
        add("any1", "", nullptr);
        add("alpha1", "Alpha", nullptr);
        tokens.emplace_back("several", center.addObserverForNames(kNames, nullptr, nullptr, observe("several")));
        add("any2", "", nullptr);
        add("alphaA", "Alpha", &senderA);
        add("beta", "Beta", nullptr);
        add("alpha2", "Alpha", nullptr);
        add("any3", "", nullptr);

        // The one post that carries senderA, and so the only one that can reach "alphaA".
        center.postNotificationName("Alpha", {}, Dictionary::make(), &senderA);
        center.postNotificationName("Alpha");
        center.postNotificationName("Beta");
        EXPECT_EQ(seen, c.seen) << c.label;
    }
}
