// Code-set comparison of the database-generation build: codes and metadata added, changed and
// removed, the version-1 entries, the orders the walk relies on, migration and merge contents.

#include <algorithm>

#include <gtest/gtest.h>

#include "CodeSetsTestSupport.h"
#include "codesets/CodeCrypto.h"
#include "codesets/CodeSetKeys.h"
#include "codesets/TovrinCodeSet.h"
#include "config/TovrinApplication.h"
#include "platform/PropertyListSerialization.h"

namespace {

// Writes code sets as property lists into a backing store and compares them with other codes or
// metadata. A comparison yields nothing when both sides agree, otherwise a dictionary of added,
// changed and removed names. Codes are compared by their deciphered text, since enciphering the
// same code twice gives different bytes. SetUp switches on the database-generation flag that these
// operations require, and the death test switches it off to show that the process stops without
// it.
Value stored(const std::string& code) { return Value(*CodeCrypto::encryptedCode(Value(code), CodeSetKeys::codeSetKey())); }

// Each call enciphers afresh, so two dictionaries built from the same entries differ in their
// bytes and are equal only after deciphering.
Dictionary codes(std::initializer_list<std::pair<std::string, std::string>> entries) {
    MutableDictionary commands = MutableDictionary::make();
    for (const auto& [name, code] : entries) commands.setObject(stored(code), name);
    return commands.copy();
}

Array names(std::initializer_list<const char*> list) {
    std::vector<Value> values;
    for (const char* name : list) values.emplace_back(name);
    return Array::make(std::move(values));
}

// A changed entry is reported as a pair, here with the same name in both places, whereas added and
// removed entries are bare names.
Array changedPairs(std::initializer_list<const char*> list) {
    std::vector<Value> values;
    for (const char* name : list) values.emplace_back(Array::make({Value(name), Value(name)}));
    return Array::make(std::move(values));
}

// The code sets hold a raw pointer to store_, so they must not outlive the fixture; in these tests
// they are locals or temporaries.
class CodeSetComparisonTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = BackingStore::initWithCacheDirectory(testPath("comparison-" + std::to_string(++counter_)).string(), BackingStore::typeBlob);
        store_->setDelegate(&keys_);
        TovrinApplication::shared().setGenDB(true);
    }
    void TearDown() override { TovrinApplication::shared().setGenDB(false); }

    std::shared_ptr<TovrinCodeSet> codeSetWithFile(const std::string& uuid, const Dictionary& root) {
        // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and so
        // cannot be used in a function that returns one. The file name has to be the uuid plus
        // .plist for the code set to find it.
        EXPECT_TRUE(store_->writeData(*PropertyListSerialization::dataWithPropertyList(Value(root), PropertyListFormat::Binary),
                                      uuid + ".plist"));
        return TovrinCodeSet::initWithBackingStore(store_.get(), uuid, "Acme", "X1", Value(23), "ip", TovrinCodeSet::CodeSetTypeSupplemental);
    }

    static inline int counter_ = 0;
    TestStoreKeys keys_;
    std::unique_ptr<BackingStore> store_;
};

TEST_F(CodeSetComparisonTest, CodeDifferencesAreAddedChangedAndRemoved) {
    auto mine = codeSetWithFile("MINE", codes({{"POWER ON", "p1"}, {"POWER OFF", "p0"}, {"MUTE", "m"}, {"Z ONLY MINE", "z"}}));
    struct Case {
        const char* name;
        Dictionary other;
        // Empty means that no difference is expected, which is not the same as a dictionary with
        // three empty lists.
        std::optional<Dictionary> expected;
    };
    // The argument is the newer side: names found just there are added, names found just in mine
    // are removed. Case counts, so power on is an addition although its code equals that of POWER
    // ON. Once anything differs, all three lists are present, even when empty, and the names come
    // sorted.
    const Case cases[] = {
        {"identical", codes({{"MUTE", "m"}, {"POWER OFF", "p0"}, {"POWER ON", "p1"}, {"Z ONLY MINE", "z"}}), std::nullopt},
        {"all kinds",
         codes({{"POWER ON", "changed"}, {"POWER OFF", "p0"}, {"A NEW", "a"}, {"power on", "p1"}}),
         Dictionary::make({{"codesAdded", names({"A NEW", "power on"})},
                           {"codesChanged", changedPairs({"POWER ON"})},
                           {"codesRemoved", names({"MUTE", "Z ONLY MINE"})}})},
        {"other empty", Dictionary::make(),
         Dictionary::make({{"codesAdded", names({})}, {"codesChanged", names({})},
                           {"codesRemoved", names({"MUTE", "POWER OFF", "POWER ON", "Z ONLY MINE"})}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Dictionary> found = mine->diffCodesWithCodeSet(c.other);
        // Stops the case on a mismatch, so that the comparison below never reads an empty expected
        // value.
        ASSERT_EQ(found.has_value(), c.expected.has_value()) << (found ? Value(*found).description() : "nil");
        if (found) {
            EXPECT_EQ(Value(*found), Value(*c.expected));
        }
    }
}

TEST_F(CodeSetComparisonTest, CodesThatDoNotDecipherAreNotReportedAsChanged) {
    MutableDictionary broken = MutableDictionary::make();
    // These bytes begin with the proper marker, so the marker check alone cannot reject them;
    // deciphering has to fail.
    broken.setObject(Value(bytesFromString("TECo not really a code")), "BROKEN");
    broken.setObject(stored("ok"), "OK");
    auto mine = codeSetWithFile("BROKEN", broken.copy());
    MutableDictionary other = MutableDictionary::make();
    other.setObject(Value(bytesFromString("TECo garbage too")), "BROKEN");
    other.setObject(Value(bytesFromString("TECo undecipherable")), "OK");
    const std::optional<Dictionary> found = mine->diffCodesWithCodeSet(other.copy());
    ASSERT_TRUE(found);
    // Both sides undecipherable: nothing to say. One side good, the other not: a change.
    EXPECT_EQ(found->objectForKey("codesChanged"), Value(changedPairs({"OK"})));
}

// The direction is reversed here: the version-1 entries are the old side, so NEW IN V2, present
// just in mine, counts as added and GONE as removed.
TEST_F(CodeSetComparisonTest, VersionOneEntriesAreTheFirstList) {
    auto mine = codeSetWithFile("V2", codes({{"POWER ON", "p1"}, {"NEW IN V2", "n"}, {"VOLUME UP", "v+"}}));
    const std::string v1Key = CodeSetKeys::version1CodeKey();
    auto v1 = [&](const char* name, const char* code) {
        // Version-1 codes have a key of their own. VOLUME UP is v+ on both sides and goes
        // unreported only if each side is deciphered with its own key.
        return CommandCode{name, Value(*CodeCrypto::encryptedCode(Value(code), v1Key)), nullptr};
    };
    const std::optional<Dictionary> found =
        mine->diffWithTovrinV1Codes({v1("VOLUME UP", "v+"), v1("POWER ON", "different"), v1("GONE", "g"), CommandCode{"", Value(), nullptr}});
    ASSERT_TRUE(found);
    EXPECT_EQ(Value(*found), Value(Dictionary::make({{"codesAdded", names({"NEW IN V2"})},
                                                     {"codesChanged", changedPairs({"POWER ON"})},
                                                     {"codesRemoved", names({"GONE"})}})));
}

TEST_F(CodeSetComparisonTest, MetadataDifferencesCompareValuesByKind) {
    MutableDictionary root = codes({{"POWER ON", "p"}}).mutableCopy();
    root.setObject(Value(1), "codeSetFormat");
    root.setObject(Value(codes({{"POWER ON", "p"}})), "codeSet");
    root.setObject(Value(Dictionary::make({{"encoding", "utf8"}, {"port", 23}, {"list", Array::make({1, 2})}, {"only", true}})),
                   "codeSetMetadata");
    auto mine = codeSetWithFile("META", root.copy());
    // The two lists are separate arrays with equal contents and must count as unchanged; port
    // differs by value, 23 against 24.
    const std::optional<Dictionary> found =
        mine->diffMetadataWithMetadata(Dictionary::make({{"encoding", "utf8"}, {"port", 24}, {"list", Array::make({1, 2})}, {"new", "x"}}));
    ASSERT_TRUE(found);
    EXPECT_EQ(Value(*found), Value(Dictionary::make({{"metadataAdded", names({"new"})},
                                                     {"metadataChanged", changedPairs({"port"})},
                                                     {"metadataRemoved", names({"only"})}})));
    // Metadata compared with itself gives no dictionary at all, as with codes.
    EXPECT_FALSE(mine->diffMetadataWithMetadata(*mine->metadata()));
}

TEST_F(CodeSetComparisonTest, ComparatorsAreStrictWeakOrders) {
    const TovrinCodeSet::Comparator byName = TovrinCodeSet::commandNameComparator();
    const std::vector<Value> values = {Value(), Value(""), Value("A"), Value("B"), Value("a")};
    for (const Value& a : values) {
        EXPECT_EQ(byName(a, a), 0) << a;
        // Swapping the arguments must flip the sign exactly. Without this symmetry, sorting and a
        // walk along two sorted lists could miss matching names.
        for (const Value& b : values) EXPECT_EQ(byName(a, b), -byName(b, a)) << a << " " << b;
    }
    // Nil and the empty string are the same name, and as the next check shows, an empty name sorts
    // after a filled one.
    EXPECT_EQ(byName(Value(), Value("")), 0);
    EXPECT_EQ(byName(Value(""), Value("Z")), 1);
    EXPECT_EQ(byName(Value("B"), Value("a")), -1);  // case-sensitive: upper case first

    const TovrinCodeSet::Comparator byCode = TovrinCodeSet::commandComparator();
    EXPECT_EQ(byCode(Value(), Value()), 0);
    // The kind decides before the content does: both hold x, yet data and string are not equal.
    EXPECT_EQ(byCode(Value(bytesFromString("x")), Value("x")), -1);  // data before anything else
    EXPECT_EQ(byCode(Value(bytesFromString("x")), Value(bytesFromString("x"))), 0);
    EXPECT_EQ(byCode(Value("b"), Value("a")), 1);
}

TEST_F(CodeSetComparisonTest, MigrationAndMergeContents) {
    // Enciphered once and reused, because the expectations below compare stored bytes and a second
    // call to codes would produce different ones.
    const Dictionary plain = codes({{"POWER ON", "p"}});
    EXPECT_EQ(Value(*codeSetWithFile("PLAIN", plain)->prepareForMigration()), Value(plain));
    for (int format : {1, 2}) {
        SCOPED_TRACE(format);
        const Dictionary root = Dictionary::make({{"codeSetFormat", format}, {"codeSet", Value(plain)}});
        auto keyed = codeSetWithFile("KEYED" + std::to_string(format), root);
        // Format 1 migrates with its whole root, format 2 with just the inner codeSet dictionary;
        // merging keeps the root for both.
        EXPECT_EQ(Value(*keyed->prepareForMigration()), Value(format == 1 ? root : plain));
        EXPECT_EQ(Value(*keyed->prepareForMerge()), Value(root));
    }
    // Without a file there is nothing to migrate, and the answer is empty rather than an empty
    // dictionary.
    EXPECT_FALSE(TovrinCodeSet::initWithBackingStore(store_.get(), "ABSENT", "A", "M", Value(23), "ip", 2)->prepareForMigration());
}

using CodeSetComparisonDeathTest = CodeSetComparisonTest;

TEST_F(CodeSetComparisonDeathTest, OutsideDatabaseGenerationTheProcessStops) {
    // In this style the child process runs the test again from its start up to the death
    // statement, so the fixture and the lines before it must be repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Created while the flag is still on, so that switching it off is the last change before the
    // calls that have to stop.
    auto mine = codeSetWithFile("HUB", codes({{"POWER ON", "p"}}));
    TovrinApplication::shared().setGenDB(false);
    // The empty pattern matches whatever is printed, so what is checked is that the process dies.
    // It dies in a child, and the parent goes on to the next check.
    EXPECT_DEATH(mine->diffCodesWithCodeSet(Dictionary::make()), "");
    EXPECT_DEATH(mine->prepareForMigration(), "");
}

}  // namespace
