// Events held while one report fans out: each distinct event goes out once, in order, when the
// outermost scope closes; without a scope nothing is held.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <thread>
#include <vector>

#include "foundation/CoalescedEvents.h"

namespace {

// What a thread's sender delivered: one entry per event, and the lists as they came.
struct Sent {
    std::vector<std::string> names;
    std::vector<std::size_t> deliveries;  // the length of each list delivered

    void send(std::int64_t type, const Dictionary& params) {
        current = this;
        if (CoalescedEvents::hold(type, params, &deliverEvents)) return;
        const TovrinEvent event{type, params};
        deliverEvents(std::span<const TovrinEvent>(&event, 1));
    }
    static void deliverEvents(std::span<const TovrinEvent> events) {
        for (const TovrinEvent& event : events)
            current->names.push_back(std::to_string(event.type) + ":" + event.params.stringForKey("v").value_or("-"));
        current->deliveries.push_back(events.size());
    }
    static thread_local Sent* current;
};

thread_local Sent* Sent::current = nullptr;

// Another sender's events: delivered apart from the first sender's.
std::vector<std::string> otherNames;
void deliverOther(std::span<const TovrinEvent> events) {
    for (const TovrinEvent& event : events) otherNames.push_back(std::to_string(event.type));
}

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
    EXPECT_EQ(sent.deliveries, std::vector<std::size_t>{3});  // the report's events as one list
    sent.send(7, Dictionary::make({{"v", "a"}}));  // a new press: sent again
    EXPECT_EQ(sent.names.back(), "7:a");
    EXPECT_EQ(sent.names.size(), 4u);
}

// A delivery that reports again (its own scope, its own events) has them go out when its scope
// closes; the next report's scope starts empty and holds again.
std::vector<std::string>* reportedAgain = nullptr;
void deliverAndReportAgain(std::span<const TovrinEvent> events) {
    for (const TovrinEvent& event : events) reportedAgain->push_back(std::to_string(event.type) + ":again");
    Sent& sent = *Sent::current;
    CoalescedEvents::Scope nested;
    sent.send(9, Dictionary::make({{"v", "n"}}));
    sent.send(9, Dictionary::make({{"v", "n"}}));
    sent.send(7, Dictionary::make({{"v", "a"}}));  // the outer event went already: not a copy of a held one
}

TEST(CoalescedEvents, EventsHeldWhileDeliveringGoOutAndTheNextScopeStartsEmpty) {
    Sent sent;
    reportedAgain = &sent.names;
    {
        CoalescedEvents::Scope scope;
        sent.send(7, Dictionary::make({{"v", "a"}}));
        CoalescedEvents::hold(8, Dictionary::make({{"v", "again"}}), &deliverAndReportAgain);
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

// Runs of one sender's events go to it together; another sender's events between them split them.
TEST(CoalescedEvents, EachSendersRunOfEventsIsOneDelivery) {
    Sent sent;
    otherNames.clear();
    {
        CoalescedEvents::Scope scope;
        sent.send(6, Dictionary::make({{"v", "a"}}));
        sent.send(5, Dictionary::make({{"v", "b"}}));
        CoalescedEvents::hold(8, Dictionary::make({{"v", "c"}}), &deliverOther);
        sent.send(7, Dictionary::make({{"v", "d"}}));
    }
    EXPECT_EQ(sent.names, (std::vector<std::string>{"6:a", "5:b", "7:d"}));
    EXPECT_EQ(sent.deliveries, (std::vector<std::size_t>{2, 1}));
    EXPECT_EQ(otherNames, std::vector<std::string>{"8"});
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
