/*
 * Pins down how configuration content is turned into hashes and how two sides' hash sets are
 * compared. The first tests fix the bytes fed to the digest: type marks, key order and number
 * text. Later ones build granules for single levels, gather them into hash sets, and then look up,
 * diff and merge those sets. Most of this works on literal granules, while the two fixtures put
 * real images, property lists and a document into the shared settings directory and configuration.
 * These are process-wide, so the fixtures clean up after each test.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <locale>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "foundation/DataHelpers.h"
#include "foundation/StringEscaping.h"
#include "platform/PropertyListSerialization.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {


// The shape of an entry in a hash set: a path and a hash, with no operation.
Value hashGranule(const char* path, const char* hash) { return Value(Dictionary::make({{"path", path}, {"hash", hash}})); }
// The same entry as it appears in a diff, where the operation says what happened to the level.
Value diffGranule(const char* path, const char* hash, int operation) {
    return Value(Dictionary::make({{"path", path}, {"hash", hash}, {"operation", operation}}));
}
// An item granule whose value is only a filler, for tests whose outcome turns on the path.
Value pathOnlyGranule(const char* path) { return Value(Dictionary::make({{"path", path}, {"operation", 1}, {"dataValue", 1}})); }

std::string imagesDirectory() { return TovrinApplication::shared().settingsDirectory() + "/images"; }


// The images level hash, computed from its definition with the one-shot digest helpers.
std::string expectedImagesHash(const std::vector<std::pair<std::string, std::string>>& sortedFiles) {
    // Each file adds 64 hex digits, the digest of its name and then that of its contents. An empty
    // a.png thus still adds md5("a.png") and md5(""). The joined text is digested, and that digest
    // is hashed once more as a string item, hence the "s". The files are not sorted here; the
    // caller must pass them in hash key order.
    std::string text;
    for (const auto& [name, contents] : sortedFiles) text += md5String(std::string_view(name)) + md5String(bytesFromString(contents));
    return md5String(std::string_view("s" + md5String(std::string_view(text))));
}

class ImagesDirectory : public ::testing::Test {
protected:
    // Clears the directory first as well, because a single file left by an interrupted run would
    // change the level's hash.
    void SetUp() override {
        fs::remove_all(imagesDirectory());
        fs::create_directories(imagesDirectory());
    }
    void TearDown() override { fs::remove_all(imagesDirectory()); }
};

// Installs a configuration document and the channels and codes files of the settings directory;
// leaves an empty home behind.
class ConfigurationLevels : public ImagesDirectory {
protected:
    // GoogleTest calls only this override, so the base clean-up has to be called by hand or the
    // images would stay behind.
    void TearDown() override {
        TovrinConfiguration::shared().setCurrentTovrinData(Value());
        fs::remove(settingsFile("TovrinChannels.plist"));
        fs::remove(settingsFile("TovrinCodes.plist"));
        ImagesDirectory::TearDown();
    }
    static std::string settingsFile(const char* name) { return TovrinApplication::shared().settingsDirectory() + "/" + name; }
    // Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper, not
    // the test that called it. The data is written with its explicit size, since a binary property
    // list may contain zero bytes.
    static void writePropertyList(const char* name, const Value& plist) {
        const auto data = PropertyListSerialization::dataWithPropertyList(plist, PropertyListFormat::Binary);
        ASSERT_TRUE(data);
        writeText(settingsFile(name), std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    }
};

// A decimal comma and a dot for grouping, the way a German locale writes numbers.
struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // This is a byte of value 3, not the digit: groups of three digits, repeated to the left.
    std::string do_grouping() const override { return "\3"; }
};

}  // namespace

// Every item starts with a type mark: "{" dictionary, "[" array, "s" string, "n" number, "d" data.
// Nothing marks the end, so an empty container feeds just its opening mark. In the first case key
// a comes first and its true feeds "n1", then b feeds "[n1sx". The digests are literals on
// purpose: computed ones would follow a change in the byte format and hide it.
TEST(HashSetTests, SerialisationIsBitExact) {
    // {b: [1, "x"], a: true} feeds "{san1sb[n1sx".
    const Dictionary item = Dictionary::make({{"b", Array::make({1, "x"})}, {"a", true}});
    EXPECT_EQ(TovrinGranule::hashForItem(Value(item)), "3b0a112f44ed41b395732aebcc12e4f5");

    EXPECT_EQ(TovrinGranule::hashForItem(Value(Dictionary::make())), "f95b70fdc3088560732a5ac135644506");  // "{"
    EXPECT_EQ(TovrinGranule::hashForItem(Value(Array::make())), "815417267f76f6f460a4a61f9db75fdb");       // "["
    EXPECT_EQ(TovrinGranule::hashForItem(Value("")), "03c7c0ace395d80182db07ae2c30f034");                  // "s"
    // The explicit length 3 gets the zero byte into the string. Hashing stops at that byte, so
    // strings that differ only after a zero share a hash.
    EXPECT_EQ(TovrinGranule::hashForItem(Value(std::string("a\0b", 3))), "c12e01f2a13ff5587e1e9e4aedb8242d");  // "sa"
    EXPECT_EQ(TovrinGranule::hashForItem(Value(Bytes{1, 2})), "959f034eeb3fabd55322944bbe7ce2b4");         // "d\1\2"
    // Numbers are hashed as their formatted text, grouping comma included, so a change to
    // roundNumber changes hashes too.
    EXPECT_EQ(TovrinGranule::hashForItem(Value(1234.5)), "afb55997036cf9ed048aceb5c6073ecf");              // "n1,234.5"

    // Keys in UTF-16 order, whatever the insertion order: "B" before "a"; U+1F600 (a surrogate
    // pair starting 0xD83D) before U+FF5E, although its UTF-8 bytes sort after.
    const Dictionary upperFirst = Dictionary::make({{"B", 1}, {"a", 2}});
    const Dictionary lowerFirst = Dictionary::make({{"a", 2}, {"B", 1}});
    EXPECT_EQ(TovrinGranule::hashForItem(Value(upperFirst)), "ff7fac204ef10b212e56c8a90c0d917b");  // "{sBn1san2"
    EXPECT_EQ(TovrinGranule::hashForItem(Value(lowerFirst)), "ff7fac204ef10b212e56c8a90c0d917b");
    // In UTF-8 the order would be the reverse: U+FF5E starts with 0xEF and U+1F600 with 0xF0. A
    // plain byte comparison of the keys would therefore give another digest.
    const Dictionary wide = Dictionary::make({{"～", 2}, {"😀", 1}});
    EXPECT_EQ(TovrinGranule::hashForItem(Value(wide)), "91a8bfaed0046b01d6e63412771f5b4e");  // "{s😀n1s～n2"

    // The context form feeds the same bytes.
    TovrinGranuleHashContext ctx;
    TovrinGranule::hashForItem(Value(item), ctx);
    EXPECT_EQ(ctx.hexDigest(), "3b0a112f44ed41b395732aebcc12e4f5");
}

TEST(HashSetTests, ValuesThatCannotBeHashedFeedNothing) {
    LogCapture log;
    // The date and the null add no bytes, not even a mark, so this array of three hashes like one
    // that holds just 0. Each skipped item is logged.
    EXPECT_EQ(TovrinGranule::hashForItem(Value(Array::make({Value(Date::now()), Value::null(), 0}))),
              "5fcf850b3f08c9f28faabd5bc5323672");  // "[n0"
    EXPECT_TRUE(log.logged("hashForItem: invalid item class NSDate")) << log.text();
    EXPECT_TRUE(log.logged("hashForItem: invalid item class NSNull")) << log.text();
}

TEST(HashSetTests, LargeValuesHashLikeTheirSerialisation) {
    // Longer than the context's gathering buffer, mixed with small pieces.
    const std::string longText(10000, 'x');
    const Bytes longData(5000, 7);
    // The expected bytes are laid out by hand: "[", "s" and 10000 letters, "d" and 5000 bytes,
    // "n7", 15005 in all. A piece lost, doubled or reordered around the buffer's edge would change
    // the digest.
    Bytes expected{'['};
    const auto append = [&](std::string_view text) { expected.insert(expected.end(), text.begin(), text.end()); };
    append("s" + longText);
    append("d");
    expected.insert(expected.end(), longData.begin(), longData.end());
    append("n7");
    EXPECT_EQ(TovrinGranule::hashForItem(Value(Array::make({Value(longText), Value(longData), Value(7)}))), md5String(expected));
}

TEST(HashSetTests, NumberText) {
    // At most six decimals are kept, trailing zeros are dropped and thousands get a comma. A half
    // in the seventh place goes up: 0.0000005 gives 0.000001, and 123456.7890125 gives
    // 123,456.789013. Rounding can carry through the whole number, as 999999.9999995 gives
    // 1,000,000. What rounds to zero loses its minus sign, so -0.0000001 and 0.0 hash alike.
    const std::vector<std::pair<Value, std::string>> cases{
        {Value(1234.5), "1,234.5"},
        {Value(0.0000004), "0"},
        {Value(0.0000005), "0.000001"},
        {Value(-0.0000001), "0"},
        {Value(-0.0), "0"},
        {Value(2.5), "2.5"},
        {Value(-2.5), "-2.5"},
        {Value(1.0 / 3.0), "0.333333"},
        {Value(2.0 / 3.0), "0.666667"},
        {Value(0.1 + 0.2), "0.3"},
        {Value(1.0000005), "1.000001"},
        {Value(123456.7890125), "123,456.789013"},
        {Value(999999.9999995), "1,000,000"},
        {Value(12.0), "12"},
        {Value(1e20), "100,000,000,000,000,000,000"},
        {Value(true), "1"},
        {Value(false), "0"},
        {Value(0), "0"},
        {Value(999), "999"},
        {Value(1000), "1,000"},
        {Value(1234567), "1,234,567"},
        {Value(-1234567), "-1,234,567"},
        {Value(std::numeric_limits<std::int64_t>::min()), "-9,223,372,036,854,775,808"},
        {Value(std::numeric_limits<std::uint64_t>::max()), "18,446,744,073,709,551,615"},
        {Value(), "0"},
    };
    // The two 64-bit limits must come out digit for digit, which a detour through double would not
    // allow, as it holds whole numbers exactly only up to 2^53. Booleans count as 1 and 0, an
    // empty value as 0.
    for (const auto& [number, text] : cases) EXPECT_EQ(TovrinGranule::roundNumber(number), text) << number;
}

TEST(HashSetTests, NumberTextIgnoresTheProcessLocale) {
    // The locale takes ownership of the facet, so the bare new is not a leak. Under this locale a
    // stream would write 1234.5 as "1.234,5".
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    const std::string text = TovrinGranule::roundNumber(Value(1234.5));
    const std::string hash = TovrinGranule::hashForItem(Value(1234.5));
    // The old locale is put back before the checks, so that nothing after this point runs under
    // the altered one.
    std::locale::global(previous);
    EXPECT_EQ(text, "1,234.5");
    EXPECT_EQ(hash, "afb55997036cf9ed048aceb5c6073ecf");
}

TEST(HashSetTests, HashKeyOrder) {
    // A strict ordering: equal keys are not less than each other, and a prefix comes before the
    // longer key. The comparison goes by UTF-16 units, so "é" (0x00E9) comes before the emoji's
    // 0xD83D, and that before 0xFF5E.
    const auto less = TovrinGranule::hashKeyComparator();
    EXPECT_TRUE(less("Z", "a"));
    EXPECT_TRUE(less("a", "ab"));
    EXPECT_TRUE(less("", "a"));
    EXPECT_FALSE(less("a", "a"));
    EXPECT_TRUE(less("😀", "～"));
    EXPECT_TRUE(less("x😀", "x～"));
    EXPECT_TRUE(less("é", "😀"));
    EXPECT_TRUE(less("b", "é"));
    EXPECT_FALSE(less("～", "😀"));
}

TEST(HashSetTests, HashGranuleBuilders) {
    EXPECT_TRUE(TovrinGranule::granuleForHash("abc", "tovrin")->isEqual(Dictionary::make({{"path", "tovrin"}, {"hash", "abc"}})));
    // Without a hash or a path there is no granule at all, rather than one with an empty field.
    EXPECT_FALSE(TovrinGranule::granuleForHash("", "tovrin"));
    EXPECT_FALSE(TovrinGranule::granuleForHash("abc", ""));
    EXPECT_TRUE(TovrinGranule::granuleForHash("abc", 2, "state")
                    ->isEqual(Dictionary::make({{"path", "state"}, {"hash", "abc"}, {"operation", 2}})));
    EXPECT_FALSE(TovrinGranule::granuleForHash("", 2, "state"));
}

TEST_F(ImagesDirectory, ImagesLevelHashAndFileList) {
    EXPECT_FALSE(TovrinGranule::granuleForLevel(7));  // an empty directory has no hash
    // The file list differs from the hash here: for an empty directory it is still a granule, with
    // an empty array as its value.
    const auto emptyList = TovrinGranule::granuleForLevel(200);
    ASSERT_TRUE(emptyList);
    EXPECT_EQ(emptyList->objectForKey("dataValue"), Value(Array::make()));

    // Written in an order that is neither the expected one nor its reverse, so the result must
    // come from sorting. "B.png" leads because capitals come before small letters. The file system
    // has to tell b.png from B.png.
    writeText(imagesDirectory() + "/b.png", "bee");
    writeText(imagesDirectory() + "/B.png", "Bee");
    writeText(imagesDirectory() + "/a.png", "");
    const auto granule = TovrinGranule::granuleForLevel(7);
    ASSERT_TRUE(granule);
    EXPECT_EQ(granule->stringForKey("path"), "images");
    EXPECT_EQ(granule->stringForKey("hash"), expectedImagesHash({{"B.png", "Bee"}, {"a.png", ""}, {"b.png", "bee"}}));

    const auto list = TovrinGranule::granuleForLevel(200);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->isEqual(Dictionary::make({{"path", "images"},
                                                {"dataKey", "list"},
                                                {"dataValue", Array::make({"B.png", "a.png", "b.png"})},
                                                {"operation", 1}})));

    // The hash set for a single level is an array with just that level's granule.
    const auto hashSet = TovrinGranule::hashSetForLevel(7);
    ASSERT_TRUE(hashSet);
    EXPECT_TRUE(hashSet->isEqual(Array::make({Value(*granule)})));
}

TEST_F(ImagesDirectory, UnreadableImageEntryLeavesTheLevelOut) {
    writeText(imagesDirectory() + "/a.png", "x");
    // A directory cannot be read as a file. It is not skipped: the whole level is given up, though
    // a.png is readable, so no hash is issued that leaves an entry out.
    fs::create_directory(imagesDirectory() + "/folder");
    LogCapture log;
    EXPECT_FALSE(TovrinGranule::hashSetForLevel(7));
    EXPECT_TRUE(log.contains("hashForFile: error")) << log.text();
    EXPECT_TRUE(log.contains("reading file folder")) << log.text();
    EXPECT_TRUE(log.contains("hashSetForLevel: caught exception")) << log.text();

    // The form for several levels returns an empty array where the single one returns nothing, and
    // logs under its own name.
    const Array viaLevels = TovrinGranule::hashSetForLevels(std::vector<std::uint64_t>{7});
    EXPECT_TRUE(viaLevels.empty());
    EXPECT_TRUE(log.contains("hashSetForLevels: caught exception")) << log.text();
}

TEST_F(ImagesDirectory, HashSetsForItemGranules) {
    writeText(imagesDirectory() + "/a.png", "x");
    // Both paths belong to the images level, so they lead to one granule and not two. b.png does
    // not exist, which does not matter, because the level is hashed as a whole and not the items.
    const Array items = Array::make({pathOnlyGranule("images/a.png"), pathOnlyGranule("images/b.png")});
    const auto hashSet = TovrinGranule::hashSetForGranules(items);
    ASSERT_TRUE(hashSet);
    EXPECT_TRUE(hashSet->isEqual(*TovrinGranule::hashSetForLevel(7)));

    fs::remove(imagesDirectory() + "/a.png");  // the level has no content now
    LogCapture log;
    EXPECT_FALSE(TovrinGranule::hashSetForGranules(items));
    EXPECT_TRUE(log.contains("hashSetForGranules: unable to determine hash set for item granules")) << log.text();
    // No items means no hash set, just as when the level has no content.
    EXPECT_FALSE(TovrinGranule::hashSetForGranules(Array::make()));
}

TEST(HashSetTests, LevelsWithoutAHashSet) {
    // Level 200 is among these although granuleForLevel gives a file list for it: that granule
    // carries a value and takes no part in hash sets.
    for (const std::uint64_t level : {0, 6, 100, 200}) EXPECT_FALSE(TovrinGranule::hashSetForLevel(level)) << level;
    EXPECT_FALSE(TovrinGranule::granuleForLevel(6));
    EXPECT_FALSE(TovrinGranule::granuleForLevel(1));
}

TEST(HashSetTests, HashSetForGranulesFromAGivenSet) {
    const Array given = Array::make({hashGranule("tovrin", "T"), hashGranule("state", "S"), hashGranule("images", "I")});
    // Takes entries from the given set by the level name that starts each path, and does not
    // compute hashes, as the made-up "T" and "S" show. The two state items yield one entry, and
    // tovrin comes first although a state path was asked for first. Images is left out because no
    // item touches it.
    const auto picked = TovrinGranule::hashSetForGranules(
        Array::make({pathOnlyGranule("state{lastActivities}{R-1}"), pathOnlyGranule("tovrin{rooms}"), pathOnlyGranule("state{x}")}), given);
    ASSERT_TRUE(picked);
    EXPECT_TRUE(picked->isEqual(Array::make({hashGranule("tovrin", "T"), hashGranule("state", "S")})));

    LogCapture log;
    // A level that the given set lacks is not worked out from the configuration; the result is
    // nothing and a log line.
    EXPECT_FALSE(TovrinGranule::hashSetForGranules(Array::make({pathOnlyGranule("codes")}), given));
    EXPECT_TRUE(log.contains("hashSetForGranules:fromHashSet: unable to determine hash set for item granules")) << log.text();
    EXPECT_FALSE(TovrinGranule::hashSetForGranules(Array::make(), given));
}

TEST(HashSetTests, Lookups) {
    // The string entry must be passed over without harm, and of the two tovrin entries the first
    // one wins, so "T2" is not found.
    const Array set = Array::make({Value("junk"), hashGranule("state", "S"), hashGranule("tovrin", "T"), hashGranule("tovrin", "T2")});
    EXPECT_EQ(Value(*TovrinGranule::findGranuleForLevel(2, set)), hashGranule("tovrin", "T"));
    EXPECT_FALSE(TovrinGranule::findGranuleForLevel(4, set));
    EXPECT_FALSE(TovrinGranule::findGranuleForLevel(1, set));
    EXPECT_EQ(Value(*TovrinGranule::granuleFromHashSet(set, 3u)), hashGranule("state", "S"));
    EXPECT_FALSE(TovrinGranule::granuleFromHashSet(set, 5u));

    LogCapture log;
    EXPECT_FALSE(TovrinGranule::granuleFromHashSet(set, std::nullopt));
    EXPECT_TRUE(log.logged("granuleFromHashSet: missing level")) << log.text();

    // The path asked for may be just the beginning of the entry's path. An empty path would begin
    // every entry, so it is ruled out separately.
    EXPECT_EQ(Value(*TovrinGranule::findParentGranuleForPath("sta", set)), hashGranule("state", "S"));
    EXPECT_FALSE(TovrinGranule::findParentGranuleForPath("", set));
    EXPECT_FALSE(TovrinGranule::findParentGranuleForPath("codes", set));
    EXPECT_FALSE(TovrinGranule::findParentGranuleForPath("state", Array::make()));
}

TEST(HashSetTests, MatchingPieces) {
    const Array set = Array::make({hashGranule("tovrin", "T"), hashGranule("state", "S")});
    // True when each piece has an equal entry in the set. No pieces therefore always match, and an
    // entry with the same path and hash but an extra operation key does not.
    EXPECT_TRUE(TovrinGranule::hashSet(set, Array::make()));
    EXPECT_TRUE(TovrinGranule::hashSet(set, Array::make({hashGranule("state", "S")})));
    EXPECT_TRUE(TovrinGranule::hashSet(set, set));
    EXPECT_FALSE(TovrinGranule::hashSet(set, Array::make({hashGranule("state", "X")})));
    EXPECT_FALSE(TovrinGranule::hashSet(set, Array::make({hashGranule("codes", "C")})));
    EXPECT_FALSE(TovrinGranule::hashSet(set, Array::make({diffGranule("state", "S", 1)})));  // differs in a key
    EXPECT_FALSE(TovrinGranule::hashSet(set, Array::make({Value("junk")})));
}

TEST(HashSetTests, Diff) {
    const Array from = Array::make({hashGranule("tovrin", "A"), hashGranule("state", "B")});
    const Array to = Array::make({hashGranule("tovrin", "C"), hashGranule("channels", "D")});
    // The diff tells how to get from the first set to the second: operation 1 for a changed hash,
    // 2 for a new level, 3 for one that is gone. A changed or new level carries the new hash; the
    // removed state has none, so it carries its old one, "B".
    const auto diff = TovrinGranule::diffHashSet(from, to);
    ASSERT_TRUE(diff);
    EXPECT_TRUE(diff->isEqual(Array::make({diffGranule("tovrin", "C", 1), diffGranule("state", "B", 3), diffGranule("channels", "D", 2)})))
        << Value(*diff);

    // Equal sets give no diff at all, not an empty array, so callers must test the optional.
    EXPECT_FALSE(TovrinGranule::diffHashSet(from, from));
    // Deliberately shuffled: the diff comes out in the fixed level order tovrin, state, channels,
    // codes, images, whatever the order of the input.
    const Array full = Array::make({hashGranule("images", "I"), hashGranule("codes", "K"), hashGranule("tovrin", "T"),
                                    hashGranule("channels", "C"), hashGranule("state", "S")});
    const auto adds = TovrinGranule::diffHashSet(Array::make(), full);
    ASSERT_TRUE(adds);
    EXPECT_TRUE(adds->isEqual(Array::make({diffGranule("tovrin", "T", 2), diffGranule("state", "S", 2), diffGranule("channels", "C", 2),
                                           diffGranule("codes", "K", 2), diffGranule("images", "I", 2)})));

    // A granule without a hash (malformed, from a peer) counts as absent.
    const Array malformed = Array::make({Value(Dictionary::make({{"path", "tovrin"}})), hashGranule("state", "B")});
    // Tovrin is reported as an addition, not a change, because its old entry has no hash. State is
    // equal on both sides and drops out.
    const auto repaired = TovrinGranule::diffHashSet(malformed, from);
    ASSERT_TRUE(repaired);
    EXPECT_TRUE(repaired->isEqual(Array::make({diffGranule("tovrin", "A", 2)})));
}

TEST(HashSetTests, Merge) {
    const Array first = Array::make({hashGranule("state", "S1"), hashGranule("tovrin", "T1")});
    const Array second = Array::make({hashGranule("images", "I2"), hashGranule("state", "S2")});
    // Where both sets have a level the second wins, so state becomes "S2". Levels found in one set
    // only are kept, and the result is in level order even when one side is empty.
    const auto merged = TovrinGranule::hashSetByMergingHashSet(first, second);
    ASSERT_TRUE(merged);
    EXPECT_TRUE(merged->isEqual(Array::make({hashGranule("tovrin", "T1"), hashGranule("state", "S2"), hashGranule("images", "I2")})));
    EXPECT_TRUE(TovrinGranule::hashSetByMergingHashSet(Array::make(), first)
                    ->isEqual(Array::make({hashGranule("tovrin", "T1"), hashGranule("state", "S1")})));
    EXPECT_FALSE(TovrinGranule::hashSetByMergingHashSet(Array::make(), Array::make()));
}

TEST(HashSetTests, MergeRules) {
    // Three depths matter to the rules: one entry inside a state key, the whole state key, and
    // something in the tovrin level.
    const Value stateEntry = pathOnlyGranule("state{lastActivities}{R-1}");
    const Value stateKey = pathOnlyGranule("state{lastActivities}");
    const Value room = pathOnlyGranule("tovrin{rooms}[0]");
    const Array stateDiff = Array::make({diffGranule("state", "S", 1)});
    const Array tovrinDiff = Array::make({diffGranule("tovrin", "T", 1)});

    // An item is free to merge when its level has no diff. When the level did change, only a
    // single entry inside a state key may merge; a whole state key or a tovrin item may not.
    EXPECT_TRUE(TovrinGranule::canMergeItemGranule(stateEntry, Value()));
    EXPECT_TRUE(TovrinGranule::canMergeItemGranule(stateEntry, stateDiff.objectAtIndex(0)));
    EXPECT_FALSE(TovrinGranule::canMergeItemGranule(stateKey, stateDiff.objectAtIndex(0)));
    EXPECT_FALSE(TovrinGranule::canMergeItemGranule(room, tovrinDiff.objectAtIndex(0)));

    // For a list every item must pass on its own. With a tovrin diff the two state items pass,
    // since their level is unchanged, but adding room fails the list. An empty list passes.
    EXPECT_TRUE(TovrinGranule::canMergeItemGranules(Array::make({stateEntry}), stateDiff));
    EXPECT_FALSE(TovrinGranule::canMergeItemGranules(Array::make({stateKey}), stateDiff));
    EXPECT_TRUE(TovrinGranule::canMergeItemGranules(Array::make({room}), stateDiff));
    EXPECT_FALSE(TovrinGranule::canMergeItemGranules(Array::make({room}), tovrinDiff));
    EXPECT_TRUE(TovrinGranule::canMergeItemGranules(Array::make({stateEntry, stateKey}), tovrinDiff));
    EXPECT_FALSE(TovrinGranule::canMergeItemGranules(Array::make({stateEntry, room}), tovrinDiff));
    EXPECT_TRUE(TovrinGranule::canMergeItemGranules(Array::make(), tovrinDiff));

    LogCapture log;
    // This path has no level name before its first brace, so the item is refused and logged
    // instead of being taken as unaffected.
    EXPECT_FALSE(TovrinGranule::canMergeItemGranules(Array::make({pathOnlyGranule("{rooms}")}), stateDiff));
    EXPECT_TRUE(log.contains("canMergeItemGranules: invalid item granule")) << log.text();
}

TEST_F(ConfigurationLevels, EmptyHomeStillHasTheTovrinLevel) {
    TovrinConfiguration::shared().setCurrentTovrinData(Value());
    const auto hashSet = TovrinGranule::hashSetForLevel(TovrinGranuleLevelAll);
    ASSERT_TRUE(hashSet);
    // This is the digest of "{", the empty dictionary. The tovrin level is thus present even for
    // an empty home, while levels without content are left out.
    EXPECT_TRUE(hashSet->isEqual(Array::make({hashGranule("tovrin", "f95b70fdc3088560732a5ac135644506")}))) << Value(*hashSet);
}

TEST_F(ConfigurationLevels, EveryLevelInOrder) {
    const Dictionary room = Dictionary::make({{"uuid", "R-1"}, {"name", "Den"}, {"volume", 0.5}});
    // The keys are split between levels: lastActivities and powerToggleState go to state, sync
    // goes nowhere, the rest to tovrin. The icon's bytes 1 and 2 are AQI= in base64, the text that
    // follows the tag in the expected value.
    TovrinConfiguration::shared().setCurrentTovrinData(Value(Dictionary::make({
        {"home", "H-1"},
        {"sync", 12},
        {"rooms", Array::make({Value(room)})},
        {"icon", Value(Bytes{1, 2})},
        {"lastActivities", Dictionary::make({{"R-1", 3}})},
        {"powerToggleState", Dictionary::make({{"D-1", true}})},
    })));
    writePropertyList("TovrinChannels.plist", Value(Dictionary::make({{"guides", Array::make({"g"})}})));
    writePropertyList("TovrinCodes.plist", Value(Array::make({Value(Dictionary::make({{"name", "TV"}}))})));
    writeText(imagesDirectory() + "/tv.png", "png");

    // What each level hashes, written out from its definition: the document without the state
    // keys and "sync", JSON-safe (data as a tagged string); the state keys; the two files.
    const std::string tovrin = TovrinGranule::hashForItem(Value(Dictionary::make(
        {{"home", "H-1"}, {"rooms", Array::make({Value(room)})}, {"icon", ":TOVRIN_DATA:AQI="}})));
    // The toggle is expected as 1 although the document holds true; both feed "n1", so the hash is
    // the same.
    const std::string state = TovrinGranule::hashForItem(
        Value(Dictionary::make({{"lastActivities", Dictionary::make({{"R-1", 3}})}, {"powerToggleState", Dictionary::make({{"D-1", 1}})}})));
    const std::string channels = TovrinGranule::hashForItem(Value(Dictionary::make({{"guides", Array::make({"g"})}})));
    const std::string codes = TovrinGranule::hashForItem(Value(Array::make({Value(Dictionary::make({{"name", "TV"}}))})));

    const auto all = TovrinGranule::hashSetForLevel(TovrinGranuleLevelAll);
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->isEqual(Array::make({hashGranule("tovrin", tovrin.c_str()), hashGranule("state", state.c_str()),
                                          hashGranule("channels", channels.c_str()), hashGranule("codes", codes.c_str()),
                                          hashGranule("images", expectedImagesHash({{"tv.png", "png"}}).c_str())})))
        << Value(*all);

    // One level at a time, and any collection of levels in its own order.
    EXPECT_TRUE(TovrinGranule::hashSetForLevel(3)->isEqual(Array::make({hashGranule("state", state.c_str())})));
    // Here the order asked for is kept, codes before tovrin, unlike in a diff or a merge. Level 6
    // has no hash and is passed over without spoiling the others.
    EXPECT_TRUE(TovrinGranule::hashSetForLevels(std::vector<std::uint64_t>{5, 2, 6})
                    .isEqual(Array::make({hashGranule("codes", codes.c_str()), hashGranule("tovrin", tovrin.c_str())})));

    // The counter is not content: raising it changes no hash. A state edit changes only "state".
    setDocumentValue(13, "sync");
    setDocumentValue(Dictionary::make({{"R-1", 4}}), "lastActivities");
    const auto after = TovrinGranule::hashSetForLevel(TovrinGranuleLevelAll);
    ASSERT_TRUE(after);
    const auto diff = TovrinGranule::diffHashSet(*all, *after);
    ASSERT_TRUE(diff);
    // Exactly one granule: if sync counted as content, raising it to 13 would add a change of
    // tovrin as well.
    ASSERT_EQ(diff->count(), 1u);
    EXPECT_EQ(diff->objectAtIndex(0).objectForKey("path"), Value("state"));
    EXPECT_EQ(diff->objectAtIndex(0).objectForKey("operation"), Value(1));
}

TEST_F(ConfigurationLevels, AnUnreadableImageEntryDropsOnlyTheImagesLevel) {
    TovrinConfiguration::shared().setCurrentTovrinData(Value(Dictionary::make({{"home", "H-1"}})));
    fs::create_directory(imagesDirectory() + "/folder");
    LogCapture log;
    // Asked for alone, the images level would give no hash set here. Among all levels its failure
    // costs only its own entry, so tovrin remains and the caller still gets a set.
    const auto hashSet = TovrinGranule::hashSetForLevel(TovrinGranuleLevelAll);
    ASSERT_TRUE(hashSet);
    ASSERT_EQ(hashSet->count(), 1u);
    EXPECT_EQ(hashSet->objectAtIndex(0).objectForKey("path"), Value("tovrin"));
    EXPECT_TRUE(log.contains("hashForFile: error")) << log.text();
    EXPECT_TRUE(log.contains("hashSetForLevel: caught exception")) << log.text();
}

TEST_F(ConfigurationLevels, HashSetsWaitForTheConfigurationLock) {
    // Held by the test's own thread, so the reader has to run on a second one to be kept waiting.
    TovrinGranule::shared().granuleConfigLock("test holder");
    std::atomic<bool> done{false};
    std::thread reader([&] {
        TovrinGranule::hashSetForLevel(TovrinGranuleLevelAll);
        done = true;
    });
    // The pause can only let a missing lock go unnoticed, not raise a false alarm: a reader that
    // starts late leaves done at false too.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // An ASSERT would return at this point with the lock held and the thread still joinable, and
    // destroying such a std::thread ends the process.
    EXPECT_FALSE(done);
    // Must come before join, which would otherwise wait for a reader that is itself waiting for
    // this lock.
    TovrinGranule::shared().granuleConfigUnlock();
    reader.join();
    EXPECT_TRUE(done);
}
