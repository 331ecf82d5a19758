#include "foundation/UnicodeText.h"

#include <gtest/gtest.h>

TEST(UnicodeText, LowercaseStringIsFullAndLocaleFree) {
    const std::pair<const char*, const char*> cases[] = {
        {"ON", "on"},         {"Silently", "silently"}, {"", ""},         {"a1-B2_C3", "a1-b2_c3"},
        {"ÉTÉ", "été"},       {"ΣΟΦΟΣ", "σοφος"},       {"İ", "i̇"},       // dotted capital I: two characters, in every locale
        {"Straße", "straße"}, {"ǅ", "ǆ"},
    };
    for (const auto& [text, lower] : cases) EXPECT_EQ(lowercaseString(text), lower) << text;
    EXPECT_EQ(lowercaseString(std::string("\xC3\x28", 2)), "");  // invalid UTF-8 reads as the empty text
}
