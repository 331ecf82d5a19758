/*
 * Unit tests for several small helpers: a set of two-way pairs, a random text generator, one
 * encoder switch, colour and placeholder text, and the wrapper around OpenSSL's error queue. The
 * pair tests each build their own set and then look at both of its maps, so a half-stored or
 * half-removed pair is noticed. The OpenSSL tests work on the calling thread's queue, which
 * outlives a test, so each of them clears it first.
 */
#include <openssl/err.h>
#include <openssl/pem.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/OpenSSLError.h"
#include "foundation/PairSet.h"
#include "foundation/TextStyles.h"
#include "transcoder/encoder_options.h"
#include "transcoder/random_string.h"

TEST(PairSet, AnItemOccursOnceOnEitherSide) {
    PairSet pairs;
    EXPECT_TRUE(pairs.addItem("x", "y"));
    EXPECT_FALSE(pairs.addItem("y", "z"));  // y is a pair item already
    EXPECT_FALSE(pairs.addItem("w", "x"));  // x is a first item already
    // A refused add must leave nothing behind, not even the half that was new: "z" and "w" occur
    // in the refused pairs only.
    EXPECT_FALSE(pairs.containsItem("z"));
    EXPECT_FALSE(pairs.containsItem("w"));
    EXPECT_EQ(pairs.aToB().count(), 1u);
    EXPECT_EQ(pairs.bToA().count(), 1u);
}

TEST(PairSet, FindsAndRemovesFromEitherSide) {
    PairSet pairs;
    ASSERT_TRUE(pairs.addItem("x", "y"));
    ASSERT_TRUE(pairs.addItem("a", "b"));
    EXPECT_EQ(pairs.itemForItem("x"), "y");
    EXPECT_EQ(pairs.itemForItem("y"), "x");
    EXPECT_EQ(pairs.itemForItem("q"), std::nullopt);

    // Removing by the second item takes the whole pair away, so "x" goes with "y" while the other
    // pair stays.
    pairs.removeItem("y");
    EXPECT_FALSE(pairs.containsItem("x"));
    EXPECT_FALSE(pairs.containsItem("y"));
    EXPECT_TRUE(pairs.containsItem("b"));
    pairs.removeItem("absent");
    pairs.removeItem("a");
    EXPECT_EQ(pairs.aToB().count(), 0u);
    EXPECT_EQ(pairs.bToA().count(), 0u);
    EXPECT_TRUE(pairs.addItem("y", "x"));  // both free again
}

TEST(PairSet, AnItemMayBeItsOwnPartner) {
    PairSet pairs;
    // The occurrence check is made against stored pairs, not between the two arguments. "x" is
    // then a key in both maps, and one removal has to clear both.
    EXPECT_TRUE(pairs.addItem("x", "x"));
    EXPECT_EQ(pairs.itemForItem("x"), "x");
    pairs.removeItem("x");
    EXPECT_FALSE(pairs.containsItem("x"));
    EXPECT_EQ(pairs.bToA().count(), 0u);
}

TEST(PairSet, EnumeratesInOrderAndStops) {
    PairSet pairs;
    pairs.addItem("1", "one");
    pairs.addItem("2", "two");
    pairs.addItem("3", "three");
    std::vector<std::string> seen;
    pairs.enumerateItemsAndPairItemsUsingBlock([&](const std::string& item, const std::string& pairItem, bool& stop) {
        seen.push_back(item + "=" + pairItem);
        // The flag is read after the block returns, so "2=two" is still recorded and the third
        // pair is not visited.
        stop = item == "2";
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"1=one", "2=two"}));
    // An empty block is accepted and simply does nothing.
    pairs.enumerateItemsAndPairItemsUsingBlock(nullptr);

    // A block that empties the set still sees every pair once.
    seen.clear();
    // The block removes the very pair it was handed, so the enumeration cannot depend on the live
    // maps staying unchanged while it runs.
    pairs.enumerateItemsAndPairItemsUsingBlock([&](const std::string& item, const std::string&, bool&) {
        seen.push_back(item);
        pairs.removeItem(item);
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_FALSE(pairs.containsItem("three"));
}

TEST(PairSet, DescriptionIsThatOfTheFirstToSecondMap) {
    PairSet pairs;
    pairs.addItem("x", "y");
    EXPECT_EQ(pairs.description(), Value(pairs.aToB()).description());
    EXPECT_NE(pairs.description().find("x = y"), std::string::npos) << pairs.description();
}

TEST(RandomString, LengthAndAlphabet) {
    EXPECT_EQ(tc::randomString(0), "");
    for (const std::size_t length : {1u, 10u, 20u, 100u}) {
        const std::string text = tc::randomString(length);
        ASSERT_EQ(text.size(), length);
        for (const char c : text) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) << text;
    }
    // With 36 possible characters there are about 1.3e31 texts of length 20, so two equal draws
    // would mean a broken generator rather than bad luck.
    EXPECT_NE(tc::randomString(20), tc::randomString(20));
}

TEST(RandomString, EveryCharacterEquallyLikely) {
    // 36 000 draws: 1000 ± 31 of each character. A byte taken modulo 36 would give the first four
    // characters 8/256 instead of 7/256, about 1125 each.
    std::map<char, int> counts;
    for (const char c : tc::randomString(36000)) ++counts[c];
    ASSERT_EQ(counts.size(), 36u);
    for (const auto& [character, count] : counts) {
        // The limits lie 140 from the mean, about 4.5 standard deviations, so a fair generator
        // very rarely fails. They are too wide to show the modulo bias, since 1125 is still below
        // 1140; the sum of the first four below is what catches it.
        EXPECT_GT(count, 860) << character;
        EXPECT_LT(count, 1140) << character;
    }
    const int firstFour = counts['0'] + counts['1'] + counts['2'] + counts['3'];
    EXPECT_LT(firstFour, 4300);  // fair: 4000 ± 60; biased: about 4500
}

TEST(RandomString, ConcurrentCallersGetDistinctTexts) {
    std::array<std::vector<std::string>, 4> drawn;
    std::vector<std::thread> threads;
    for (auto& texts : drawn) {
        // Each thread appends to its own vector, so the test needs no lock. The reference names an
        // element of drawn, which outlives the threads because they are joined before it is read.
        threads.emplace_back([&texts] {
            for (int i = 0; i < 200; ++i) texts.push_back(tc::randomString(20));
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> all;
    for (const auto& texts : drawn) all.insert(texts.begin(), texts.end());
    // 4 threads times 200 texts; the set drops duplicates, so a text drawn twice would lower the
    // count.
    EXPECT_EQ(all.size(), 800u);
}

TEST(EncoderOptions, RealtimeIsAllowed) { EXPECT_TRUE(tc::encoderRealtimeAllowed()); }

TEST(TextStyles, ColorFromHexNumber) {
    // One byte per channel, red highest: 0xFF, 0x80 and 0x00 become 255/255, 128/255 and 0/255.
    // Alpha comes from the second argument.
    const Color orange = colorWithHexNumber(0xFF8000, 1.0);
    EXPECT_DOUBLE_EQ(orange.red, 1.0);
    EXPECT_DOUBLE_EQ(orange.green, 128.0 / 255.0);
    EXPECT_DOUBLE_EQ(orange.blue, 0.0);
    EXPECT_DOUBLE_EQ(orange.alpha, 1.0);
    // Bits above 23 are not part of the colour.
    EXPECT_EQ(colorWithHexNumber(0xAB0000FF, 0.25), (Color{0, 0, 1, 0.25}));
}

TEST(TextStyles, PlaceholderIsGrey) {
    // Empty text still gives a styled string; only a missing text gives no result.
    EXPECT_EQ(attributedStringWithPlaceholder(std::string("Search")), (AttributedString{"Search", Color::gray()}));
    EXPECT_EQ(attributedStringWithPlaceholder(std::string()), (AttributedString{"", Color::gray()}));
    EXPECT_EQ(attributedStringWithPlaceholder(std::nullopt), std::nullopt);
}

TEST(OpenSSLError, EmptyQueueGivesCodeZero) {
    ERR_clear_error();
    // An empty queue still yields an Error, so callers must look at the code, not at whether a
    // value came back.
    const std::optional<Error> error = lastOpenSSLError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "com.tovrin.error");
    EXPECT_EQ(error->code, 0);
    EXPECT_EQ(error->description, "error:00000000:lib(0)::reason(0)");
}

TEST(OpenSSLError, LatestEntryIsReadAndKept) {
    ERR_clear_error();
    // A length of -1 makes OpenSSL measure the text up to its NUL. The BIO reads the literal in
    // place without copying it.
    BIO* garbage = BIO_new_mem_buf("not a certificate", -1);
    EXPECT_EQ(PEM_read_bio_X509(garbage, nullptr, nullptr, nullptr), nullptr);
    BIO_free(garbage);
    // Peeking leaves the entry in the queue, so lastOpenSSLError() meets the same state that this
    // value was taken from.
    const unsigned long latest = ERR_peek_last_error();
    ASSERT_NE(latest, 0u);

    const std::optional<Error> error = lastOpenSSLError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, static_cast<std::int64_t>(latest));
    std::array<char, 256> expected{};
    ERR_error_string_n(latest, expected.data(), expected.size());
    EXPECT_EQ(error->description, expected.data());
    EXPECT_EQ(error->description.rfind("error:", 0), 0u);
    EXPECT_EQ(ERR_peek_last_error(), latest);  // still queued
    ERR_clear_error();
}
