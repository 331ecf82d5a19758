// The hub's own events for the local web service's event streams.

#include <gtest/gtest.h>

#include "config/WebServiceEvents.h"
#include "foundation/CoalescedEvents.h"
#include "support/LogCapture.h"

// The handler is global, so it is cleared first in case an earlier one is still set. Sending
// without one must not fail; the log line, which names the event type, is the one trace left.
TEST(WebServiceEvents, WithoutAHandlerAnEventIsDroppedAndSaidSo) {
    WebServiceEvents::setHandler(nullptr);
    LogCapture log;
    WebServiceEvents::send(Dictionary::make({{"n", 1}}), 7);
    EXPECT_TRUE(log.logged("sendWebServiceEvent: no event stream; event 7 not sent"));
}

TEST(WebServiceEvents, TheHandlerGetsEachEventAndOneReportsCopiesOnceInOneList) {
    std::vector<std::pair<std::int64_t, Dictionary>> delivered;
    std::vector<std::size_t> lists;
    // The handler captures local variables by reference, so it has to be removed before the test
    // returns.
    WebServiceEvents::setHandler([&](std::span<const TovrinEvent> events) {
        for (const TovrinEvent& event : events) delivered.emplace_back(event.type, event.params);
        lists.push_back(events.size());
    });
    WebServiceEvents::send(Dictionary::make({{"n", 1}}), 7);
    ASSERT_EQ(delivered.size(), 1u);
    {
        const CoalescedEvents::Scope oneReport;
        WebServiceEvents::send(Dictionary::make({{"n", 2}}), 7);
        WebServiceEvents::send(Dictionary::make({{"n", 2}}), 7);  // a second controller's copy
        // A different type and content, so it isn't a copy of the event before it and must be
        // kept.
        WebServiceEvents::send(Dictionary::make({{"n", 3}}), 6);
        EXPECT_EQ(delivered.size(), 1u);  // held until the report's scope closes
    }
    WebServiceEvents::setHandler(nullptr);
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[1], std::make_pair(std::int64_t{7}, Dictionary::make({{"n", 2}})));
    EXPECT_EQ(delivered[2], std::make_pair(std::int64_t{6}, Dictionary::make({{"n", 3}})));
    // The first event went out alone as a list of one. Closing the scope delivered the other three
    // sends as one list of two, with the repeated n=2 dropped and the order kept.
    EXPECT_EQ(lists, (std::vector<std::size_t>{1, 2}));
}
