/*
 * Checks decoding and encoding against tables of input and expected text, and runs the encoding
 * table backwards as well to show that decoding restores the input.
 */
#include "foundation/HTMLEntities.h"

#include <gtest/gtest.h>

TEST(HTMLEntities, DecodesNamedAndNumericReferences) {
    // Decoding is a single pass, so "&amp;amp;" ends as "&amp;" and not "&". Unknown, unterminated
    // and invalid references stay as written: 1114112 is 0x110000, one past the last code point,
    // and D800 is a surrogate.
    const std::pair<const char*, const char*> cases[] = {
        {"Rock &amp; Roll", "Rock & Roll"},   {"&#233;t&#xE9;", "\xC3\xA9t\xC3\xA9"}, {"&amp;amp;", "&amp;"},
        {"a &bogus; b & c", "a &bogus; b & c"}, {"&lt;&gt;&quot;&apos;&nbsp;", "<>\"'\xC2\xA0"}, {"&#0;&#xD800;&#1114112;", "&#0;&#xD800;&#1114112;"},
        {"&#x1F600;", "\xF0\x9F\x98\x80"},    {"&amp", "&amp"},                  {"&", "&"},
        {"&euro;&AElig;&aelig;", "\xE2\x82\xAC\xC3\x86\xC3\xA6"}, {"&#123456789012;", "&#123456789012;"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(stringByDecodingHTMLEntities(in), out) << in;
}

TEST(HTMLEntities, EncodesTheFiveXMLReferencesAndDecodesBackToTheSameText) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a<b & 'c'", "a&lt;b &amp; &apos;c&apos;"},
        {"\"</u:Tag>", "&quot;&lt;/u:Tag&gt;"},
        {"&amp;", "&amp;amp;"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(stringByEncodingXMLEntities(in), out) << in;
        EXPECT_EQ(stringByDecodingHTMLEntities(out), in) << out;
    }
}
