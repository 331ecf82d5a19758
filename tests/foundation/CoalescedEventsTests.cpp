// Events held while the reports of one read fan out: when the outermost scope closes, the latest
// event of every kind goes out, in order (a state replaces the earlier one of its kind, a copy of
// the latest record is dropped, a device's bytes each count); without a scope nothing is
// held; a window keeps a source's events across its scopes until released.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <thread>
#include <vector>

#include "foundation/CoalescedEvents.h"
#include "foundation/DataHelpers.h"

namespace {

constexpr std::int64_t kFeedback = TovrinWebServiceEventTypes::webServiceEventIncomingFeedback;
constexpr std::int64_t kResponse = TovrinWebServiceEventTypes::webServiceEventCommandResponse;
constexpr std::int64_t kStatus = TovrinWebServiceEventTypes::webServiceEventStatusUpdate;
constexpr std::int64_t kDeviceStatus = TovrinWebServiceEventTypes::webServiceEventDeviceStatus;

// Event 6 as an activity controller sends it: code 4 volume, 3 mute, 25 input.
TovrinEvent feedback(std::uint64_t code, const Value& value, std::int64_t zone = 1, const char* device = "D-AVR", const char* activity = "A-TV") {
    return {kFeedback, Dictionary::make({{"type", Value(code)}, {"value", value}, {"device_uuid", device},
                                         {"params", Dictionary::make({{"zone", zone}})}, {"activity_uuid", activity}})};
}
TovrinEvent response(const std::string& bytes, const char* command = "POWER ON") {
    return {kResponse, Dictionary::make({{"data", base64EncodedString(bytesFromString(bytes))}, {"device_uuid", "D-AVR"},
                                         {"command_name", command}, {"params", Value::null()}})};
}
TovrinEvent status(std::int64_t sendStatus, const char* activity = "A-TV") {
    return {kStatus, Dictionary::make({{"type", sendStatus}, {"value", "VOLUME UP"}, {"device_uuid", "D-AVR"}, {"activity_uuid", activity}})};
}
TovrinEvent deviceStatus(const char* key, const Value& value) {
    if (!key) return {kDeviceStatus, Dictionary::make({{"device_uuid", "D-AVR"}, {"clear", true}})};
    return {kDeviceStatus, Dictionary::make({{"device_uuid", "D-AVR"}, {"key", key}, {"value", value}})};
}

// A short name of what a handset is told: "6:4=-40@1/A-TV", "5:MV40\r", "7:2/A-TV", "8:elapsed=3".
std::string named(const TovrinEvent& event) {
    const Dictionary& p = event.params;
    switch (event.type) {
    case kFeedback:
        return "6:" + p.objectForKey("type").description() + "=" + p.objectForKey("value").description() + "@" +
               p.dictionaryForKey("params")->objectForKey("zone").description() + "/" + p.stringForKey("activity_uuid").value_or("-");
    case kResponse: {
        const std::optional<Bytes> bytes = dataWithBase64String(p.stringForKey("data").value_or(""));
        return "5:" + std::string(bytes->begin(), bytes->end()) + "/" + p.stringForKey("command_name").value_or("-");
    }
    case kStatus:
        return "7:" + p.objectForKey("type").description() + "/" + p.stringForKey("activity_uuid").value_or("-");
    case kDeviceStatus:
        return p.objectForKey("clear") ? "8:clear" : "8:" + *p.stringForKey("key") + "=" + p.objectForKey("value").description();
    default:
        return std::to_string(event.type) + ":" + p.stringForKey("v").value_or("-");
    }
}

// What a thread's sender delivered: one name per event, and the length of each list delivered.
struct Sent {
    std::vector<std::string> names;
    std::vector<std::size_t> deliveries;

    void send(const TovrinEvent& event) {
        current = this;
        if (CoalescedEvents::hold(event.type, event.params, &deliverEvents)) return;
        deliverEvents(std::span<const TovrinEvent>(&event, 1));
    }
    void send(std::int64_t type, const char* v) { send(TovrinEvent{type, Dictionary::make({{"v", v}})}); }
    static void deliverEvents(std::span<const TovrinEvent> events) {
        for (const TovrinEvent& event : events) current->names.push_back(named(event));
        current->deliveries.push_back(events.size());
    }
    static thread_local Sent* current;
};

thread_local Sent* Sent::current = nullptr;

// Another sender's events: delivered apart from the first sender's.
std::vector<std::string> otherNames;
void deliverOther(std::span<const TovrinEvent> events) {
    for (const TovrinEvent& event : events) otherNames.push_back(named(event));
}

TEST(CoalescedEvents, WithoutAScopeEveryEventGoesAtOnce) {
    Sent sent;
    for (int i = 0; i < 2; ++i) sent.send(feedback(4, Value(-40.0)));
    EXPECT_EQ(sent.names, (std::vector<std::string>{"6:4=-40@1/A-TV", "6:4=-40@1/A-TV"}));
}

// The receiver's lines of one read, as its sessions tell them: what goes out when the read's scope
// closes.
TEST(CoalescedEvents, TheLatestOfEachKindGoesOutInTheOrderTheLatestCame) {
    struct Case {
        const char* name;
        std::vector<TovrinEvent> sent;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {"a return to an earlier volume", {feedback(4, Value(-40.0)), feedback(4, Value(-30.0)), feedback(4, Value(-40.0))}, {"6:4=-40@1/A-TV"}},
        {"mute on, off, on", {feedback(3, Value(1)), feedback(3, Value(0)), feedback(3, Value(1))}, {"6:3=1@1/A-TV"}},
        {"input CD, DVD, CD", {feedback(25, Value("CD")), feedback(25, Value("DVD")), feedback(25, Value("CD"))}, {"6:25=CD@1/A-TV"}},
        {"kinds keep the order of their latest",
         {feedback(4, Value(-40.0)), feedback(3, Value(1)), feedback(4, Value(-30.0))},
         {"6:3=1@1/A-TV", "6:4=-30@1/A-TV"}},
        {"another zone, activity or device is another kind",
         {feedback(4, Value(-40.0)), feedback(4, Value(-30.0), 2), feedback(4, Value(-20.0), 1, "D-AVR", "A-RADIO"),
          feedback(4, Value(-10.0), 1, "D-OTHER")},
         {"6:4=-40@1/A-TV", "6:4=-30@2/A-TV", "6:4=-20@1/A-RADIO", "6:4=-10@1/A-TV"}},
        {"sessions of one activity tell one volume", {feedback(4, Value(-40.0)), feedback(4, Value(-40.0))}, {"6:4=-40@1/A-TV"}},
        {"a press's statuses each count, a copy of the latest does not",
         {status(1), status(2), status(2), status(1), status(2, "A-RADIO")},
         {"7:1/A-TV", "7:2/A-TV", "7:1/A-TV", "7:2/A-RADIO"}},
        {"a device's replies each count, the same bytes again too",
         {response("MV40\r"), feedback(4, Value(-40.0)), response("MV40\r"), response("MUON\r", "MUTE ON")},
         {"5:MV40\r/POWER ON", "6:4=-40@1/A-TV", "5:MV40\r/POWER ON", "5:MUON\r/MUTE ON"}},
        {"a key set after the device's clear stays set",
         {deviceStatus("elapsed", Value(1)), deviceStatus(nullptr, Value()), deviceStatus("elapsed", Value(3)), deviceStatus("total", Value(9))},
         {"8:clear", "8:elapsed=3", "8:total=9"}},
        {"a clear after the key's last setting clears it",
         {deviceStatus("elapsed", Value(1)), deviceStatus("elapsed", Value(3)), deviceStatus(nullptr, Value())},
         {"8:elapsed=3", "8:clear"}},
    };
    for (const Case& c : cases) {
        Sent sent;
        {
            const CoalescedEvents::Scope read;
            for (const TovrinEvent& event : c.sent) sent.send(event);
            EXPECT_TRUE(sent.names.empty()) << c.name << ": held until the scope closes";
        }
        EXPECT_EQ(sent.names, c.out) << c.name;
        EXPECT_EQ(sent.deliveries, std::vector<std::size_t>{c.out.size()}) << c.name << ": the read's events as one list";
    }
}

TEST(CoalescedEvents, NestedScopesHoldUntilTheOutermostClosesAndTheNextStartsAfresh) {
    Sent sent;
    {
        CoalescedEvents::Scope outer;
        sent.send(feedback(4, Value(-40.0)));
        {
            CoalescedEvents::Scope inner;
            sent.send(feedback(4, Value(-30.0)));
            sent.send(status(1));
        }
        EXPECT_TRUE(sent.names.empty());
        sent.send(status(1));  // a copy of the latest status
    }
    EXPECT_EQ(sent.names, (std::vector<std::string>{"6:4=-30@1/A-TV", "7:1/A-TV"}));
    {
        CoalescedEvents::Scope next;
        sent.send(status(1));  // a new press: sent again
    }
    EXPECT_EQ(sent.names.size(), 3u);
}

// A delivery that reports again (its own scope, its own events) has them go out when its scope
// closes; the next report's scope starts empty and holds again.
std::vector<std::string>* reportedAgain = nullptr;
void deliverAndReportAgain(std::span<const TovrinEvent> events) {
    for (const TovrinEvent& event : events) reportedAgain->push_back(named(event) + ":again");
    Sent& sent = *Sent::current;
    CoalescedEvents::Scope nested;
    sent.send(9, "n");
    sent.send(9, "n");
    sent.send(13, "a");  // the outer event went already: not a copy of a held one
}

TEST(CoalescedEvents, EventsHeldWhileDeliveringGoOutAndTheNextScopeStartsEmpty) {
    Sent sent;
    reportedAgain = &sent.names;
    {
        CoalescedEvents::Scope scope;
        sent.send(13, "a");
        CoalescedEvents::hold(12, Dictionary::make({{"v", "again"}}), &deliverAndReportAgain);
    }
    EXPECT_EQ(sent.names, (std::vector<std::string>{"13:a", "12:again:again", "9:n", "13:a"}));
    for (const char* value : {"b", "c"}) {
        CoalescedEvents::Scope scope;
        sent.send(12, value);
        sent.send(12, value);
        EXPECT_EQ(sent.names.size(), value == std::string("b") ? 4u : 5u);  // held until the scope closes
    }
    EXPECT_EQ(sent.names, (std::vector<std::string>{"13:a", "12:again:again", "9:n", "13:a", "12:b", "12:c"}));
}

// Runs of one sender's events go to it together; another sender's events between them split them.
TEST(CoalescedEvents, EachSendersRunOfEventsIsOneDelivery) {
    Sent sent;
    otherNames.clear();
    {
        CoalescedEvents::Scope scope;
        sent.send(feedback(4, Value(-40.0)));
        sent.send(response("MV40\r"));
        CoalescedEvents::hold(kStatus, status(1).params, &deliverOther);
        sent.send(feedback(3, Value(1)));
    }
    EXPECT_EQ(sent.names, (std::vector<std::string>{"6:4=-40@1/A-TV", "5:MV40\r/POWER ON", "6:3=1@1/A-TV"}));
    EXPECT_EQ(sent.deliveries, (std::vector<std::size_t>{2, 1}));
    EXPECT_EQ(otherNames, std::vector<std::string>{"7:1/A-TV"});
}

TEST(CoalescedEvents, AScopeHoldsOnlyItsOwnThreadsEvents) {
    Sent here;
    Sent there;
    CoalescedEvents::Scope scope;
    here.send(13, "a");
    std::thread([&] { there.send(13, "a"); }).join();
    EXPECT_TRUE(here.names.empty());
    EXPECT_EQ(there.names, (std::vector<std::string>{"13:a"}));
}

// A flooding device's reports: held in its window across their scopes, merged there, and sent
// merged with what the thread holds when the window is released.
TEST(CoalescedEvents, AWindowKeepsItsSourcesEventsAcrossScopesUntilReleased) {
    Sent sent;
    CoalescedEvents::Window window;
    for (const double volume : {-40.0, -30.0, -40.0}) {
        const CoalescedEvents::Scope report(&window);
        sent.send(feedback(4, Value(volume)));
        sent.send(response("MV40\r"));
    }
    {
        const CoalescedEvents::Scope another;  // without the window: its events go out as usual
        sent.send(feedback(4, Value(-50.0), 1, "D-OTHER"));
    }
    EXPECT_EQ(sent.names, (std::vector<std::string>{"6:4=-50@1/A-TV"}));
    EXPECT_FALSE(window.empty());
    {
        const CoalescedEvents::Scope turn;
        sent.send(feedback(3, Value(1)));
        window.release();
        EXPECT_TRUE(window.empty());
        sent.send(feedback(3, Value(0)));
    }
    EXPECT_EQ(sent.names, (std::vector<std::string>{"6:4=-50@1/A-TV", "5:MV40\r/POWER ON", "5:MV40\r/POWER ON", "6:4=-40@1/A-TV",
                                                    "5:MV40\r/POWER ON", "6:3=0@1/A-TV"}));
    window.release();  // empty: nothing more
    EXPECT_EQ(sent.names.size(), 6u);
    {
        const CoalescedEvents::Scope report(&window);
        sent.send(status(1));
    }
    window.release();  // outside any scope: out at once
    EXPECT_EQ(sent.names.back(), "7:1/A-TV");
}

}  // namespace
