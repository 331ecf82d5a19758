// Events held while one report fans out: each distinct event goes out once, in order, when the
// outermost scope closes; without a scope nothing is held.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/CoalescedEvents.h"

namespace {

struct Sent {
    std::vector<std::string> names;
    void send(std::int64_t type, const Dictionary& params) {
        if (!CoalescedEvents::hold(type, params, [this, type, params] { deliver(type, params); })) deliver(type, params);
    }
    void deliver(std::int64_t type, const Dictionary& params) {
        names.push_back(std::to_string(type) + ":" + params.stringForKey("v").value_or("-"));
    }
};

TEST(CoalescedEvents, WithoutAScopeEveryEventGoesAtOnce) {
    Sent sent;
    sent.send(7, Dictionary::make({{"v", "a"}}));
    sent.send(7, Dictionary::make({{"v", "a"}}));
    EXPECT_EQ(sent.names, (std::vector<std::string>{"7:a", "7:a"}));
}

TEST(CoalescedEvents, EqualEventsInAScopeGoOnceInTheOrderFirstSent) {
    Sent sent;
    {
        CoalescedEvents::Scope outer;
        sent.send(7, Dictionary::make({{"v", "a"}}));
        sent.send(6, Dictionary::make({{"v", "a"}}));  // another type: another event
        {
            CoalescedEvents::Scope inner;
            sent.send(7, Dictionary::make({{"v", "a"}}));
            sent.send(7, Dictionary::make({{"v", "b"}}));
        }
        EXPECT_TRUE(sent.names.empty());  // held until the outermost scope closes
        sent.send(7, Dictionary::make({{"v", "b"}}));
    }
    EXPECT_EQ(sent.names, (std::vector<std::string>{"7:a", "6:a", "7:b"}));
    sent.send(7, Dictionary::make({{"v", "a"}}));  // a new press: sent again
    EXPECT_EQ(sent.names.back(), "7:a");
    EXPECT_EQ(sent.names.size(), 4u);
}

TEST(CoalescedEvents, AScopeHoldsOnlyItsOwnThreadsEvents) {
    Sent here;
    Sent there;
    CoalescedEvents::Scope scope;
    here.send(7, Dictionary::make({{"v", "a"}}));
    std::thread([&] { there.send(7, Dictionary::make({{"v", "a"}})); }).join();
    EXPECT_TRUE(here.names.empty());
    EXPECT_EQ(there.names, (std::vector<std::string>{"7:a"}));
}

}  // namespace
