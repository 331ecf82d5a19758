#include "foundation/StringGenerators.h"

#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

TEST(StringGenerators, UuidsAreVersion4InUpperCase) {
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string uuid = stringWithUUID();
        EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(StringGenerators, PairAndDnsIdentifiers) {
    const std::regex pair("[0-9A-F]{16}");
    const std::regex dns("[0-9A-F]{40}");
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(std::regex_match(stringWithPairID(), pair));
        EXPECT_TRUE(std::regex_match(stringWithDNSGUID(), dns));
    }
    EXPECT_NE(stringWithPairID(), stringWithPairID());
}

TEST(StringGenerators, PinsAreFourDigitsCoveringTheRange) {
    const std::regex form("[0-9]{4}");
    int belowThousand = 0;
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string pin = stringWithPIN();
        ASSERT_TRUE(std::regex_match(pin, form)) << pin;
        if (pin[0] == '0') ++belowThousand;  // zero-padded, about one in ten
        seen.insert(pin);
    }
    EXPECT_GT(belowThousand, 100);
    EXPECT_LT(belowThousand, 320);
    EXPECT_GT(seen.size(), 1500u);
}
