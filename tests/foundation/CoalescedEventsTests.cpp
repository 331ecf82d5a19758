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

// A delivery that reports again (its own scope, its own events) has them go out when its scope
// closes; the next report's scope starts empty and holds again.
TEST(CoalescedEvents, EventsHeldWhileDeliveringGoOutAndTheNextScopeStartsEmpty) {
    Sent sent;
    {
        CoalescedEvents::Scope scope;
        sent.send(7, Dictionary::make({{"v", "a"}}));
        const Dictionary again = Dictionary::make({{"v", "again"}});
        CoalescedEvents::hold(8, again, [&sent, again] {
            sent.deliver(8, again);
            CoalescedEvents::Scope nested;
            sent.send(9, Dictionary::make({{"v", "n"}}));
            sent.send(9, Dictionary::make({{"v", "n"}}));
            sent.send(7, Dictionary::make({{"v", "a"}}));  // the outer event went already: not a copy of a held one
        });
    }
    EXPECT_EQ(sent.names, (std::vector<std::string>{"7:a", "8:again", "9:n", "7:a"}));
    for (const char* value : {"b", "c"}) {
        CoalescedEvents::Scope scope;
        sent.send(7, Dictionary::make({{"v", value}}));
        sent.send(7, Dictionary::make({{"v", value}}));
        EXPECT_EQ(sent.names.size(), value == std::string("b") ? 4u : 5u);  // held until the scope closes
    }
    EXPECT_EQ(sent.names, (std::vector<std::string>{"7:a", "8:again", "9:n", "7:a", "7:b", "7:c"}));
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
