// The listings search text of a TV episode, as the guide builds it.
#include <gtest/gtest.h>

#include "guide/ListingsSearchText.h"

// The year goes only when a space precedes it and the name ends there, so "Harbour Lights(2005)"
// keeps it, as does a name with a line break. An empty or absent episode, or an empty series,
// gives no filter.
TEST(ListingsSearchText, SeriesYearIsLeftOutOnlyAtTheEnd) {
    const struct {
        std::optional<std::string> series, episode, filter;
    } cases[] = {
        {"Harbour Lights (2005)", "Pilot", "Harbour Lights Pilot"},
        {"Harbour Lights(2005)", "Pilot", "Harbour Lights(2005) Pilot"},
        {"Lights (2005) Returns", "Pilot", "Lights (2005) Returns Pilot"},
        {"Two\nLines (2005)", "Pilot", "Two\nLines (2005) Pilot"},
        {"Harbour Lights", "", std::nullopt},
        {"Harbour Lights", std::nullopt, std::nullopt},
        {"", "Pilot", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(searchFilterForSeries(c.series, c.episode), c.filter) << c.series.value_or("-");
}
