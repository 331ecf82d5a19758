// The hub's own events for the local web service's event streams.

#include <gtest/gtest.h>

#include "config/WebServiceEvents.h"
#include "foundation/CoalescedEvents.h"
#include "support/LogCapture.h"

TEST(WebServiceEvents, WithoutAHandlerAnEventIsDroppedAndSaidSo) {
    WebServiceEvents::setHandler(nullptr);
    LogCapture log;
    WebServiceEvents::send(Dictionary::make({{"n", 1}}), 7);
    EXPECT_TRUE(log.logged("sendWebServiceEvent: no event stream; event 7 not sent"));
}

TEST(WebServiceEvents, TheHandlerGetsEachEventAndOneReportsCopiesOnce) {
    std::vector<std::pair<std::int64_t, Dictionary>> delivered;
    WebServiceEvents::setHandler([&](const Dictionary& params, std::int64_t type) { delivered.emplace_back(type, params); });
    WebServiceEvents::send(Dictionary::make({{"n", 1}}), 7);
    ASSERT_EQ(delivered.size(), 1u);
    {
        const CoalescedEvents::Scope oneReport;
        WebServiceEvents::send(Dictionary::make({{"n", 2}}), 7);
        WebServiceEvents::send(Dictionary::make({{"n", 2}}), 7);  // a second controller's copy
        WebServiceEvents::send(Dictionary::make({{"n", 3}}), 6);
        EXPECT_EQ(delivered.size(), 1u);  // held until the report's scope closes
    }
    WebServiceEvents::setHandler(nullptr);
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[1], std::make_pair(std::int64_t{7}, Dictionary::make({{"n", 2}})));
    EXPECT_EQ(delivered[2], std::make_pair(std::int64_t{6}, Dictionary::make({{"n", 3}})));
}
