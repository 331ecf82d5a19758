// The catalogue of the code-set database: device types per method, brands per type, code sets per
// brand and type (user code supplements first), and the index listing of the generation build.

#include <gtest/gtest.h>

#include "CodeSetsTestSupport.h"
#include "codesets/CodeCrypto.h"
#include "codesets/CodeSetKeys.h"
#include "codesets/TovrinCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinDeviceTypes.h"
#include "foundation/DataHelpers.h"
#include "foundation/UnicodeText.h"
#include "platform/PropertyListSerialization.h"

namespace {

// Builds a small code-set index in a fresh backing store and checks what the catalogue answers for
// given methods, types and brands. The fixture writes the index as a compressed file; a test then
// adds supplements, loads the index and queries, and skipping the load leaves the supplements
// alone to answer. An index key without a method counts as gc. The listing tests switch on the
// application-wide generation flag and record the callbacks in order, and TearDown switches the
// flag off again.
CodeSetIndexEntry entry(const char* brand, const char* model, int type, std::optional<std::string> method, const char* uuid) {
    return CodeSetIndexEntry{CodeSetIndexKey{brand, model, Value(type), std::move(method)}, uuid};
}

// Shapes one user supplement as a dictionary; the model travels under cat. Its brand, model, type
// and method decide which index entry it can hide, as S-HIDE does with the Acme HIDDEN entry.
Dictionary supplement(const char* uuid, const char* brand, const char* model, int type, const char* method) {
    return Dictionary::make({{"uuid", uuid}, {"brand", brand}, {"cat", model}, {"type", type}, {"method", method},
                             {"codes", Dictionary::make({{"POWER ON", "on"}})}});
}

Array strings(std::initializer_list<const char*> list) {
    std::vector<Value> values;
    for (const char* text : list) values.emplace_back(text);
    return Array::make(std::move(values));
}

// Member order matters: the store is given the address of keys_ and the database a raw pointer to
// store_. Destruction runs in reverse, so database_ goes first and keys_ last, and neither pointer
// outlives its target.
class CodeSetCatalogueTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter gives each test of this run its own directory, so files written by one test
        // cannot answer for another.
        store_ = BackingStore::initWithCacheDirectory(testPath("catalogue-" + std::to_string(++counter_)).string(), BackingStore::typeBlob);
        store_->setDelegate(&keys_);
        database_ = TovrinCodeSets::initWithBackingStore(store_.get());
        const auto index = CodeSetIndex::indexWithEntries({
            entry("Sonia", "TV-1", 2, std::nullopt, "U-SONIA-TV1"),
            entry("Acme", "X1", 23, "ip", "U-ACME-X1-IP"),
            entry("Acme", "X1", 23, std::nullopt, "U-ACME-X1"),
            entry("Acme", "X2", 23, "gc", "U-ACME-X2-GC"),
            entry("Acme", "X3", 2, "rs", "U-ACME-X3-RS"),
            entry("bolt", "B", 23, std::nullopt, "U-BOLT"),
            entry("Acme", "HIDDEN", 23, std::nullopt, "U-HIDDEN-BY-SUPPLEMENT"),
        });
        // Only the file is written here. Nothing is loaded yet, which lets a test choose between
        // querying with and without the index.
        ASSERT_TRUE(store_->writeData(*compressGZip(*index->archivedData()), TovrinCodeSets::indexFileName));
    }
    // The flag sits in a shared application object, so leaving it on would change the setting for
    // whichever test runs next.
    void TearDown() override { TovrinApplication::shared().setGenDB(false); }

    static inline int counter_ = 0;
    TestStoreKeys keys_;
    std::unique_ptr<BackingStore> store_;
    std::shared_ptr<TovrinCodeSets> database_;
};

TEST_F(CodeSetCatalogueTest, TypesPerMethod) {
    database_->addUserCodesSupplements(Array::make({Value(supplement("S1", "Mine", "M", 7, "gc"))}));
    ASSERT_TRUE(database_->loadIndexFile());
    // Type 2 comes from Sonia, whose key has no method, 23 from several Acme and bolt entries, and
    // 7 from the supplement. The count of 3 shows that 23 is reported once despite its many
    // entries.
    const Array infrared = *database_->typesWithMethods(strings({"gc"}));
    for (int type : {2, 23, 7}) EXPECT_TRUE(std::count(infrared.begin(), infrared.end(), Value(type))) << type;
    EXPECT_EQ(infrared.count(), 3u);
    // Ordered by the types' names, as the type comparator orders them.
    const TovrinDeviceTypes::Comparator compare = TovrinDeviceTypes::deviceTypeComparator();
    EXPECT_TRUE(std::is_sorted(infrared.begin(), infrared.end(), [&](const Value& a, const Value& b) { return compare(a, b) < 0; }));
    EXPECT_EQ(Value(*database_->typesWithMethods(strings({"rs"}))), Value(Array::make({2})));
    // An empty method list gives no answer at all rather than an empty array.
    EXPECT_FALSE(database_->typesWithMethods(Array::make()));
}

TEST_F(CodeSetCatalogueTest, BrandsPerTypeInLocalizedOrder) {
    database_->addUserCodesSupplements(Array::make({Value(supplement("S1", "Mine", "M", 23, "gc"))}));
    ASSERT_TRUE(database_->loadIndexFile());
    const Array brands = *database_->brandsWithType(Value(23), strings({"gc"}));
    std::vector<std::string> sorted;
    for (const Value& brand : brands) sorted.push_back(*brand.stringPointer());
    // Plain byte order puts upper case before lower case, hence bolt last. This sorted copy checks
    // the contents only; the order the database returned is checked separately on brands.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"Acme", "Mine", "bolt"}));
    EXPECT_TRUE(std::is_sorted(brands.begin(), brands.end(), [](const Value& a, const Value& b) {
        return localizedCompare(*a.stringPointer(), *b.stringPointer(), false) < 0;
    }));
    // Mine is missing because its supplement is gc; X1 with ip is the one match of type 23.
    EXPECT_EQ(Value(*database_->brandsWithType(Value(23), strings({"ip"}))), Value(strings({"Acme"})));
    EXPECT_FALSE(database_->brandsWithType(Value(500), strings({"gc"})));  // not a supported type
    EXPECT_FALSE(database_->brandsWithType(Value(), strings({"gc"})));
    EXPECT_FALSE(database_->brandsWithType(Value(23), Array::make()));
}

TEST_F(CodeSetCatalogueTest, CodeSetsOfABrandWithSupplementsFirst) {
    database_->addUserCodesSupplements(Array::make({Value(supplement("S-HIDE", "Acme", "HIDDEN", 23, "gc"))}));
    ASSERT_TRUE(database_->loadIndexFile());
    // Type 23 leaves out X3, which is type 2. X1 appears twice, once for each method, because
    // brand and model alone do not identify a code set.
    auto found = *database_->codeSetsWithBrand(Value("Acme"), Value(23), strings({"gc", "ip"}));
    std::sort(found.begin(), found.end(), [compare = TovrinCodeSets::codeSetModelComparator()](const auto& a, const auto& b) {
        return compare(*a, *b) < 0;
    });
    std::vector<std::string> seen;
    for (const auto& codeSet : found)
        seen.push_back(codeSet->model() + "/" + codeSet->method() + "/" + codeSet->uuid() + "/" + std::to_string(codeSet->codeSetType()));
    // The last number is the kind of code set: 3 for a supplement, 2 for an index key with a
    // method, 1 for one without. U-HIDDEN-BY-SUPPLEMENT is absent since S-HIDE has the same brand,
    // model and type, and gc is what a missing method means.
    EXPECT_EQ(seen, (std::vector<std::string>{"HIDDEN/gc/S-HIDE/3", "X1/ip/U-ACME-X1-IP/2", "X1/gc/U-ACME-X1/1", "X2/gc/U-ACME-X2-GC/2"}));
    // An unknown brand is a valid question with an empty list as answer, while an empty brand or
    // an unsupported type gives no list, so callers must tell the two apart.
    EXPECT_TRUE(database_->codeSetsWithBrand(Value("acme"), Value(23), strings({"gc"}))->empty());  // brands compare exactly
    EXPECT_FALSE(database_->codeSetsWithBrand(Value(""), Value(23), strings({"gc"})));
    EXPECT_FALSE(database_->codeSetsWithBrand(Value("Acme"), Value(500), strings({"gc"})));
}

// loadIndexFile is deliberately not called here, so the index written by the fixture must not show
// up in the answers.
TEST_F(CodeSetCatalogueTest, WithoutTheIndexOnlySupplementsAnswer) {
    database_->addUserCodesSupplements(Array::make({Value(supplement("S1", "Mine", "M", 23, "gc"))}));
    EXPECT_EQ(Value(*database_->brandsWithType(Value(23), strings({"gc"}))), Value(strings({"Mine"})));
    EXPECT_EQ(Value(*database_->typesWithMethods(strings({"gc"}))), Value(Array::make({23})));
    EXPECT_EQ(database_->codeSetsWithBrand(Value("Mine"), Value(23), strings({"gc"}))->size(), 1u);
}

// Puts the three kinds of callback into one vector, so that their order relative to each other can
// be checked and not just the order within a kind. Returning false lets the listing run on to its
// end.
struct RecordingLister : TovrinCodeSetsLister {
    std::vector<std::string> events;
    std::string skipCommandsOf;
    bool tovrinCodeSetsIndexEntry(TovrinCodeSets&, const std::string& brand, const std::string& model, const Value&,
                                  const std::string& method, std::uint64_t codeSetType, const Value&, const std::string&,
                                  bool& listCodeSet, bool&) override {
        events.push_back("entry " + brand + " " + model + " " + method + " " + std::to_string(codeSetType));
        // Clearing listCodeSet suppresses the commands of this entry but not its metadata.
        if (model == skipCommandsOf) listCodeSet = false;
        return false;
    }
    bool tovrinCodeSetsCommand(TovrinCodeSets&, const std::string& name, const Value& code, std::uint64_t subType) override {
        // A code that is not a string would show up as a question mark, so the expected A=a also
        // proves that the listing deciphers codes before passing them on.
        events.push_back("command " + name + "=" + code.asString().value_or("?") + " " + std::to_string(subType));
        return false;
    }
    bool tovrinCodeSetsMetadata(TovrinCodeSets&, const std::string& name, const Value&) override {
        events.push_back("metadata " + name);
        return false;
    }
};

TEST_F(CodeSetCatalogueTest, TheSortedListingPutsThreeElementKeysFirst) {
    const std::string key = CodeSetKeys::codeSetKey();
    // B is given before A so that the expected name order cannot simply echo the order of input.
    const Dictionary commands = Dictionary::make({{"B", Value(*CodeCrypto::encryptedCode(Value("b"), key))},
                                                  {"A", Value(*CodeCrypto::encryptedCode(Value("a"), key))}});
    const Dictionary keyed = Dictionary::make({{"codeSetFormat", 1}, {"codeSet", Value(commands)},
                                               {"codeSetMetadata", Dictionary::make({{"encoding", "utf8"}})}});
    // Files exist just for the entries without a method; the others must still be listed although
    // nothing was written for them.
    for (const char* uuid : {"U-SONIA-TV1", "U-ACME-X1", "U-BOLT", "U-HIDDEN-BY-SUPPLEMENT"})
        ASSERT_TRUE(store_->writeData(*PropertyListSerialization::dataWithPropertyList(Value(keyed), PropertyListFormat::Binary),
                                      std::string(uuid) + ".plist"));
    TovrinApplication::shared().setGenDB(true);
    RecordingLister lister;
    lister.skipCommandsOf = "HIDDEN";
    // No load comes first: the listing reads the index itself and drops it when done.
    database_->listIndex(lister, true);
    std::vector<std::string> entries;
    for (const std::string& event : lister.events)
        if (event.rfind("entry", 0) == 0) entries.push_back(event);
    // Within a group: brand, then the type's name (type 2's sorts before type 23's), then model.
    ASSERT_LT(TovrinDeviceTypes::deviceTypeString(Value(2)), TovrinDeviceTypes::deviceTypeString(Value(23)));
    // Keys without a method form the first group and are reported as gc with kind 1. In the second
    // group X3 precedes X1 because the type is compared before the model, and bolt follows Sonia
    // because case counts.
    EXPECT_EQ(entries, (std::vector<std::string>{"entry Acme HIDDEN gc 1", "entry Acme X1 gc 1", "entry Sonia TV-1 gc 1", "entry bolt B gc 1",
                                                 "entry Acme X3 rs 2", "entry Acme X1 ip 2", "entry Acme X2 gc 2"}));
    // HIDDEN: commands skipped, metadata still listed; X1: commands in name order, then metadata.
    EXPECT_EQ(std::vector<std::string>(lister.events.begin(), lister.events.begin() + 6),
              (std::vector<std::string>{"entry Acme HIDDEN gc 1", "metadata encoding", "entry Acme X1 gc 1", "command A=a 1", "command B=b 1",
                                        "metadata encoding"}));
    EXPECT_FALSE(database_->index());  // unloaded at the end
}

TEST_F(CodeSetCatalogueTest, ListingWithADelegateDoesNothing) {
    TovrinApplication::shared().setGenDB(true);
    TovrinCodeSetsDelegate owner;
    database_->setDelegate(&owner);
    RecordingLister lister;
    database_->listIndex(lister, false);
    EXPECT_TRUE(lister.events.empty());
    // The delegate is a local object while the database lives until the fixture is destroyed, so
    // the pointer has to be cleared before owner goes away.
    database_->setDelegate(nullptr);
}

}  // namespace
