/*
 * Checks the free functions that derive, compare, filter and convert dictionaries and arrays. Two
 * kinds of comparison carry most of the meaning: equality of Value wrappers compares content,
 * while isIdenticalTo tells whether the very same object came back or a copy was made. The fixture
 * captures the log, so a test can also require that an ordinary miss is silent and a refusal is
 * reported. The archive tests compare against fixed texts, because readers outside this program
 * depend on the exact bytes.
 */
#include "foundation/CollectionHelpers.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogCapture.h"

namespace {

class CollectionHelpersTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so an empty log speaks for that test alone.
    LogCapture log_;
};

}  // namespace

// --- Derived dictionaries -----------------------------------------------------------------------

TEST_F(CollectionHelpersTest, AddingEntriesKeepsOrReplacesExistingValues) {
    const Dictionary receiver = Dictionary::make({{"a", 1}});
    const Dictionary other = Dictionary::make({{"a", 2}, {"b", 3}});
    // Without the third argument the receiver wins: a stays 1 and only b is added. With true,
    // further down, the other dictionary wins and a becomes 2.
    const MutableDictionary kept = dictionaryByAddingEntriesFromDictionary(receiver, other);
    EXPECT_EQ(Value(kept), Value(Dictionary::make({{"a", 1}, {"b", 3}})));
    EXPECT_TRUE(kept.isMutable());
    EXPECT_EQ(Value(dictionaryByAddingEntriesFromDictionary(receiver, other, true)),
              Value(Dictionary::make({{"a", 2}, {"b", 3}})));
    // The receiver still has its single entry: the additions went into a new dictionary.
    EXPECT_EQ(receiver.count(), 1u);
}

TEST_F(CollectionHelpersTest, RemovingKeysReturnsTheInputWhenNothingChanges) {
    const Dictionary dictionary = Dictionary::make({{"a", 1}, {"b", 2}});
    // When no key has to go, the input itself comes back rather than a copy. A caller must not
    // take the result for a separate dictionary that it may change freely.
    EXPECT_TRUE(dictionaryWithDictionaryByRemovingKey(dictionary, "c").isIdenticalTo(dictionary));
    EXPECT_TRUE(dictionaryWithDictionaryByRemovingKeys(dictionary, {}).isIdenticalTo(dictionary));
    const Dictionary empty = Dictionary::make();
    EXPECT_TRUE(dictionaryWithDictionaryByRemovingKeys(empty, {"a"}).isIdenticalTo(empty));

    const Dictionary withoutA = dictionaryWithDictionaryByRemovingKey(dictionary, "a");
    // Once a key is really removed, the result is a new mutable dictionary and the input keeps
    // both entries.
    EXPECT_TRUE(withoutA.isMutable());
    EXPECT_EQ(Value(withoutA), Value(Dictionary::make({{"b", 2}})));
    // The absent z is skipped, and removing every entry leaves an empty dictionary.
    EXPECT_EQ(Value(dictionaryWithDictionaryByRemovingKeys(dictionary, {"a", "b", "z"})), Value(Dictionary::make()));
    EXPECT_EQ(Value(dictionaryByRemovingKeys(dictionary, {"b"})), Value(Dictionary::make({{"a", 1}})));
    EXPECT_EQ(dictionary.count(), 2u);
}

TEST_F(CollectionHelpersTest, RemovingNullValuesLooksAtTheTopLevelOnly) {
    const Dictionary nested = Dictionary::make({{"c", Value::null()}});
    const Dictionary dictionary = Dictionary::make({{"a", Value::null()}, {"b", nested}});
    // The null under a goes, while the null inside the nested dictionary stays.
    EXPECT_EQ(Value(dictionaryByRemovingNullValues(dictionary)), Value(Dictionary::make({{"b", nested}})));
    const Dictionary clean = Dictionary::make({{"b", nested}});
    EXPECT_TRUE(dictionaryByRemovingNullValues(clean).isIdenticalTo(clean));
}

TEST_F(CollectionHelpersTest, TypedReadLogsOnlyAMismatch) {
    const Dictionary device = Dictionary::make({{"port", "80"}, {"type", 3}});
    EXPECT_EQ(objectForKey(device, "type", ValueFamily::Number), Value(3));
    // An absent key is an ordinary case and logs nothing; the empty log is checked before the
    // mismatch below adds its line.
    EXPECT_TRUE(objectForKey(device, "absent", ValueFamily::Number).isNil());
    EXPECT_EQ(log_.text(), "");
    // The text "80" is not converted to a number: the read gives nil and logs the expected type,
    // the actual type and the value.
    EXPECT_TRUE(objectForKey(device, "port", ValueFamily::Number).isNil());
    EXPECT_TRUE(log_.logged("error: NSDictionary: attempt to read key \"port\" with value of type NSNumber, actual type NSString, value 80"));
}

TEST_F(CollectionHelpersTest, InvertedLookup) {
    const Dictionary dictionary = Dictionary::make({{"a", "x"}, {"b", "y"}, {"c", "x"}, {"d", 1}, {"e", true}});
    EXPECT_EQ(allKeysForObjectFast(dictionary, Value("x")), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(allKeysForObjectFast(dictionary, Value(1)), (std::vector<std::string>{"d", "e"}));  // YES equals 1
    EXPECT_TRUE(allKeysForObjectFast(dictionary, Value("z")).empty());
}

// --- Diffs --------------------------------------------------------------------------------------

TEST_F(CollectionHelpersTest, ApplyingADiffKeepsIgnoredKeysAndEqualValues) {
    const Value unchanged = Array::make({1, 2});
    MutableDictionary document = MutableDictionary::make({{"a", unchanged}, {"c", 9}, {"d", 4}});
    const Dictionary nested = Dictionary::make({{"x", Array::make({"y"})}});
    const Dictionary diff = Dictionary::make({{"a", Array::make({1, 2})}, {"b", nested}, {"c", 100}});

    // Each key takes another path. The array under a equals the one in the diff, so the old object
    // stays; b is new and is copied in; c is ignored and keeps 9 instead of 100; d is missing from
    // the diff and is removed.
    applyDiffFromDictionary(document, diff, true, {"c"});
    EXPECT_EQ(Value(document), Value(Dictionary::make({{"a", unchanged}, {"b", nested}, {"c", 9}})));
    EXPECT_TRUE(document.objectForKey("a").isIdenticalTo(unchanged));
    // New values are deep copies, mutable as asked.
    const Value b = document.objectForKey("b");
    EXPECT_FALSE(b.isIdenticalTo(Value(nested)));
    EXPECT_TRUE(b.isMutable());
    EXPECT_TRUE(b.objectForKey("x").isMutable());

    // With no ignored keys the document ends up with exactly the diff's keys, so a and c go and b
    // is replaced.
    applyDiffFromDictionary(document, Dictionary::make({{"b", 1}}), false);
    EXPECT_EQ(Value(document), Value(Dictionary::make({{"b", 1}})));
}

TEST_F(CollectionHelpersTest, ApplyingADictionaryToItselfChangesNothing) {
    MutableDictionary document = MutableDictionary::make({{"a", Array::make({1})}, {"b", 2}});
    const Value a = document.objectForKey("a");
    // Target and source are the same object here, so the function must not lose entries by
    // changing what it is still reading. Equal values are kept, which leaves the identity of a
    // intact.
    applyDiffFromDictionary(document, document, false);
    EXPECT_EQ(document.count(), 2u);
    EXPECT_TRUE(document.objectForKey("a").isIdenticalTo(a));
}

TEST_F(CollectionHelpersTest, KeepOnlyObjectsForKeys) {
    MutableDictionary dictionary = MutableDictionary::make({{"a", 1}, {"b", 2}, {"c", 3}});
    // A listed key that the dictionary lacks, such as z, is not added, and the order of the list
    // does not matter.
    keepOnlyObjectsForKeys(dictionary, {"c", "a", "z"});
    EXPECT_EQ(Value(dictionary), Value(Dictionary::make({{"a", 1}, {"c", 3}})));
}

// --- Text forms ---------------------------------------------------------------------------------

TEST_F(CollectionHelpersTest, TextFormsRoundTrip) {
    const Dictionary dictionary = Dictionary::make({{"name", "Den"}, {"devices", Array::make({1, "two"})}});
    const auto serialized = serializedString(dictionary);
    // The text is dereferenced on the next line, so the test has to stop here if there is none.
    ASSERT_TRUE(serialized);
    EXPECT_EQ(Value(*dictionaryWithSerializedString(*serialized)), Value(dictionary));

    const auto archived = archivedString(dictionary);
    ASSERT_TRUE(archived);
    const auto unarchived = dictionaryWithArchivedString(*archived);
    ASSERT_TRUE(unarchived);
    EXPECT_EQ(Value(*unarchived), Value(dictionary));
    EXPECT_EQ(log_.text(), "");

    // Empty text and text that is not Base64 give no dictionary and no log line, unlike the
    // refusals in the next test.
    EXPECT_FALSE(dictionaryWithSerializedString(""));
    EXPECT_FALSE(dictionaryWithArchivedString(""));
    EXPECT_FALSE(dictionaryWithArchivedString("\xC3\xA9"));  // not Base64 at all
    EXPECT_EQ(log_.text(), "");
}

TEST_F(CollectionHelpersTest, TextFormsOfAnotherTypeAreRefused) {
    const Array array = Array::make({"a"});
    // The array is written without trouble; the refusal comes when the text is read back and its
    // root turns out not to be a dictionary.
    EXPECT_FALSE(dictionaryWithSerializedString(*serializedString(array)));
    EXPECT_TRUE(log_.logged("error: invalid serialization class NSArray (expected NSDictionary)"));
    EXPECT_FALSE(dictionaryWithArchivedString(*archivedString(array)));
    EXPECT_TRUE(log_.logged("error: invalid archive class NSArray (expected NSDictionary)"));
    // A refused archive is said with the reader's reason, and the caller may have it too.
    std::string whyNot;
    // "AAAA" is valid Base64 for three zero bytes, so decoding succeeds and it is the archive
    // reader that refuses them.
    EXPECT_FALSE(dictionaryWithArchivedString("AAAA", &whyNot));
    // The apostrophes in this message are typographic ones, so plain ASCII apostrophes would make
    // the comparison fail.
    EXPECT_EQ(whyNot, "archive refused: The data couldn’t be read because it isn’t in the correct format.");
    EXPECT_TRUE(log_.logged("error: " + whyNot));
    EXPECT_EQ(log_.text().find("(null)"), std::string::npos) << log_.text();
    // The same string is passed again: each failure replaces the earlier reason instead of adding
    // to it.
    EXPECT_FALSE(dictionaryWithArchivedString(*archivedString(array), &whyNot));
    EXPECT_EQ(whyNot, "invalid archive class NSArray (expected NSDictionary)");
    // The reason is filled in here although the same text, read in TextFormsRoundTrip, logs
    // nothing.
    EXPECT_FALSE(dictionaryWithArchivedString("\xC3\xA9", &whyNot));
    EXPECT_EQ(whyNot, "not Base64");
}

namespace {

// Event bodies as the agent pushes them: a reply (event 5), feedback (event 6), a status, and one
// with every kind an event may hold.
struct ArchivedEvent {
    const char* name;
    Dictionary body;
    const char* text;  // the archive's Base64, as handsets have read it
};

// Builds the bodies anew on each call. A body and its text belong together: changing a value, its
// number type or the mutability of a container without renewing the text would break both tests
// that walk this list. The last entry goes to the edges, with an integer beyond 32 bits, the
// largest unsigned 64-bit one, negative and fractional numbers, an empty string, an empty array, a
// repeated string and a text of 300 characters.
std::vector<ArchivedEvent> archivedEvents() {
    return {
        {"a reply",
         Dictionary::make({{"data", "TVYzNQ0="},
                           {"device_uuid", "7F1C2D3E-AAAA-4BBB-8CCC-0123456789AB"},
                           {"command_name", "VOLUME UP"},
                           {"params", Dictionary::make({{"zone", 1}})}}),
         "YnBsaXN0MDBVJG51bGxUZGF0YVtkZXZpY2VfdXVpZFxjb21tYW5kX25hbWVWcGFyYW1zWFRWWXpOUTA9XxAkN0YxQzJEM0Ut"
         "QUFBQS00QkJCLThDQ0MtMDEyMzQ1Njc4OUFCWVZPTFVNRSBVUFR6b25lEAGiCwxcTlNEaWN0aW9uYXJ5WE5TT2JqZWN00g4P"
         "CwpaJGNsYXNzbmFtZVgkY2xhc3Nlc6ERgAqhE4ALgAzTFhcYEBIUV05TLmtleXNaTlMub2JqZWN0c1YkY2xhc3OkGhscHYAC"
         "gAOABIAFpB8gISKABoAHgAiACdMWFxgZHhTUJygpKissJSbRLS6tACMBAgMEBQYHFQgJDVgkdmVyc2lvblkkYXJjaGl2ZXJU"
         "JHRvcFgkb2JqZWN0cxIAAYagXxAPTlNLZXllZEFyY2hpdmVyVHJvb3SAAQAIAA4AEwAfACwAMwA8AGMAbQByAHQAdwCEAI0A"
         "kgCdAKYAqACqAKwArgCwALcAvwDKANEA1gDYANoA3ADeAOMA5QDnAOkA6wDyAPsA/gEMARUBHwEkAS0BMgFEAUkAAAAAAAAC"
         "AQAAAAAAAAAvAAAAAAAAACQAAAAAAAABSw=="},
        {"a reply without a command",
         Dictionary::make({{"data", "TVYzNg0="}, {"device_uuid", "D-AVR"}, {"command_name", Value::null()}, {"params", Value::null()}}), 
         "YnBsaXN0MDBVJG51bGxUZGF0YVtkZXZpY2VfdXVpZFxjb21tYW5kX25hbWVWcGFyYW1zWFRWWXpOZzA9VUQtQVZSoggJVk5T"
         "TnVsbFhOU09iamVjdNILDAgHWiRjbGFzc25hbWVYJGNsYXNzZXOACdEPDVYkY2xhc3OiEQlcTlNEaWN0aW9uYXJ50gsMERCk"
         "FBUWF4ACgAOABIAFpBkaGxuABoAHgAiACtMeHw8TGBxXTlMua2V5c1pOUy5vYmplY3Rz1CMkJSYnKCEi0SkqqwAdAQIDBAUG"
         "DgoSWCR2ZXJzaW9uWSRhcmNoaXZlclQkdG9wWCRvYmplY3RzEgABhqBfEA9OU0tleWVkQXJjaGl2ZXJUcm9vdIABAAgADgAT"
         "AB8ALAAzADwAQgBFAEwAVQBaAGUAbgBwAHMAegB9AIoAjwCUAJYAmACaAJwAoQCjAKUApwCpALAAuADDAMwAzwDbAOQA7gDz"
         "APwBAQETARgAAAAAAAACAQAAAAAAAAArAAAAAAAAACAAAAAAAAABGg=="},
        {"feedback",
         Dictionary::make({{"type", Value(std::uint64_t(3))},
                           {"value", "-35.5"},
                           {"device_uuid", "7F1C2D3E-AAAA-4BBB-8CCC-0123456789AB"},
                           {"params", Dictionary::make({{"zone", 1}})},
                           {"activity_uuid", "0A1B2C3D-EEEE-4FFF-8000-0123456789AB"}}),
         "YnBsaXN0MDBVJG51bGxUdHlwZVV2YWx1ZVtkZXZpY2VfdXVpZFZwYXJhbXNdYWN0aXZpdHlfdXVpZBADVS0zNS41XxAkN0Yx"
         "QzJEM0UtQUFBQS00QkJCLThDQ0MtMDEyMzQ1Njc4OUFCVHpvbmUQAaIMDVxOU0RpY3Rpb25hcnlYTlNPYmplY3TSDxAMC1ok"
         "Y2xhc3NuYW1lWCRjbGFzc2VzoRKAC6EUgAyADdMXGBkRExVXTlMua2V5c1pOUy5vYmplY3RzViRjbGFzc18QJDBBMUIyQzNE"
         "LUVFRUUtNEZGRi04MDAwLTAxMjM0NTY3ODlBQqUcHR4fIIACgAOABIAFgAalIiMkJSaAB4AIgAmACoAO0xcYGRshFdQrLC0u"
         "LzApKtExMq8QDwAnAQIDBAUGBwgWCQoOGlgkdmVyc2lvblkkYXJjaGl2ZXJUJHRvcFgkb2JqZWN0cxIAAYagXxAPTlNLZXll"
         "ZEFyY2hpdmVyVHJvb3SAAQAIAA4AEwAZACUALAA6ADwAQgBpAG4AcABzAIAAiQCOAJkAogCkAKYAqACqAKwAswC7AMYAzQD0"
         "APoA/AD+AQABAgEEAQoBDAEOARABEgEUARsBJAEnATkBQgFMAVEBWgFfAXEBdgAAAAAAAAIBAAAAAAAAADMAAAAAAAAAKAAA"
         "AAAAAAF4"},
        {"a status in another script",
         Dictionary::make({{"type", 2}, {"value", "K\u00fcche \u2603 \U0001F3B5"}, {"activity_uuid", "A-K\u00fcche"}, {"on", true}}), 
         "YnBsaXN0MDBVJG51bGxUdHlwZVV2YWx1ZV1hY3Rpdml0eV91dWlkUm9uEAJqAEsA/ABjAGgAZQAgJgMAINg837VnAEEALQBL"
         "APwAYwBoAGUJogoLXE5TRGljdGlvbmFyeVhOU09iamVjdNINDgoJWiRjbGFzc25hbWVYJGNsYXNzZXOkEBESE4ACgAOABIAF"
         "pBUWFxiABoAHgAiACYAK0xscHQ8UGVdOUy5rZXlzWk5TLm9iamVjdHNWJGNsYXNz1CEiIyQlJh8g0ScoqwAaAQIDBAUGBwgM"
         "WCR2ZXJzaW9uWSRhcmNoaXZlclQkdG9wWCRvYmplY3RzEgABhqBfEA9OU0tleWVkQXJjaGl2ZXJUcm9vdIABAAgADgATABkA"
         "JwAqACwAQQBQAFEAVABhAGoAbwB6AIMAiACKAIwAjgCQAJUAlwCZAJsAnQCfAKYArgC5AMAAyQDMANgA4QDrAPAA+QD+ARAB"
         "FQAAAAAAAAIBAAAAAAAAACkAAAAAAAAAHgAAAAAAAAEX"},
        {"every kind, nested",
         Dictionary::make({{"names", Array::make({"a", "\u00e9t\u00e9", "", "a"})},
                           {"numbers", Array::make({0, -1, std::int64_t(1) << 40, std::numeric_limits<std::uint64_t>::max(), 0.5, -35.5})},
                           {"flags", MutableArray::make({true, false, true})},
                           {"nothing", Value::null()},
                           {"blob", Bytes{0, 1, 2, 255}},
                           {"inner", MutableDictionary::make({{"deeper", Dictionary::make({{"zone", 2}, {"list", Array::make({})}})},
                                                               {"text", std::string(300, 'x')}})}}),
         "YnBsaXN0MDBVJG51bGxVbmFtZXNXbnVtYmVyc1VmbGFnc1dub3RoaW5nVGJsb2JVaW5uZXJRYWMA6QB0AOlQogsMV05TQXJy"
         "YXlYTlNPYmplY3TSDg8LClokY2xhc3NuYW1lWCRjbGFzc2VzpBESExSACYAKgAuADIAN0hcYEBVaTlMub2JqZWN0c1YkY2xh"
         "c3MQABP//////////xMAAAEAAAAAABQAAAAAAAAAAP//////////Iz/gAAAAAAAAI8BBwAAAAAAApiAhIiMkJYAPgBCAEYAS"
         "gBOAFNIXGB8VCQijKgsMXk5TTXV0YWJsZUFycmF50g4PKimjLS4tgBaAF4AY0hcYLC+iMgxWTlNOdWxs0g4PMjGAGtEYNEQA"
         "AQL/VmRlZXBlclR0ZXh0VHpvbmVUbGlzdBACoNIXGDwVoj8MXE5TRGljdGlvbmFyedIODz8+okJDgCCAIaJFRoAigCOAJNNJ"
         "FxhBREdXTlMua2V5c18RASx4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4"
         "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4"
         "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4"
         "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4"
         "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHijTD8MXxATTlNNdXRhYmxlRGljdGlvbmFyedIOD0xLok9QgB2AHqJSU4Af"
         "gCWAJtNJFxhOUVSmV1hZWltcgAKAA4AEgAWABoAHpl5fYGFiY4AIgA6AFYAZgBuAHNNJFxhWXUfUaGlqa2xtZmfRbm+vECcA"
         "ZAECAwQFBhYHCAkHDSYZGhscHR4wJygrNTM2VTc4SDk6Oz1ASk1YJHZlcnNpb25ZJGFyY2hpdmVyVCR0b3BYJG9iamVjdHMS"
         "AAGGoF8QD05TS2V5ZWRBcmNoaXZlclRyb290gAEACAAOABQAHAAiACoALwA1ADcAPgA/AEIASgBTAFgAYwBsAHEAcwB1AHcA"
         "eQB7AIAAiwCSAJQAnQCmALcAwADJANAA0gDUANYA2ADaANwA4QDiAOMA5wD2APsA/wEBAQMBBQEKAQ0BFAEZARsBHgEjASoB"
         "LwE0ATkBOwE8AUEBRAFRAVYBWQFbAV0BYAFiAWQBZgFtAXUCpQKpAr8CxALHAskCywLOAtAC0gLUAtsC4gLkAuYC6ALqAuwC"
         "7gL1AvcC+QL7Av0C/wMBAwgDEQMUAz4DRwNRA1YDXwNkA3YDewAAAAAAAAIBAAAAAAAAAHAAAAAAAAAAZQAAAAAAAAN9"},
    };
}

}  // namespace

// The archive of an event is byte for byte what handsets have read, on its own as after another of
// its shape (written from that one's layout).
TEST_F(CollectionHelpersTest, EventArchivesKeepTheirBytes) {
    for (const ArchivedEvent& event : archivedEvents()) {
        std::optional<std::string> alone, again;
        // A new thread starts with its thread-local variables in their initial state, so nothing
        // an earlier event left in them can influence the first archive. The second call then
        // follows a body of the same shape on the same thread. The join comes before both results
        // are read, so they need no lock.
        std::thread([&] {
            alone = archivedString(event.body);
            again = archivedString(event.body);
        }).join();
        // Should there be no archive, "none" shows up as a readable mismatch; dereferencing an
        // empty optional would be undefined.
        EXPECT_EQ(alone.value_or("none"), event.text) << event.name;
        EXPECT_EQ(again.value_or("none"), event.text) << event.name;
        ASSERT_TRUE(alone) << event.name;
        // An unreadable archive is compared as an empty dictionary, which equals none of the
        // bodies, so the check fails without a dereference.
        EXPECT_EQ(Value(dictionaryWithArchivedString(*alone).value_or(Dictionary::make())), Value(event.body)) << event.name;
    }
    EXPECT_EQ(log_.text(), "");
}

// A push's archives go one after the other into one text that keeps its room: each is the text it
// is alone, behind whatever the text held, and a text used again gives the same.
TEST_F(CollectionHelpersTest, EventArchivesAppendedOneAfterAnotherKeepTheirBytes) {
    // The whole text is put together beforehand, so the comparison after each round also notices
    // an append that damaged what stood before it.
    std::string expected = "held:";
    for (const ArchivedEvent& event : archivedEvents()) expected += event.text;
    std::string texts;
    for (int round = 0; round < 2; ++round) {
        // The same string object serves both rounds. The second one writes into a string that was
        // already filled once, which would show leftovers from the first.
        texts.assign("held:");
        for (const ArchivedEvent& event : archivedEvents()) {
            // The archives follow each other without a separator, so the length before the append
            // is the only mark of where this one starts. The first starts at 5, right behind
            // "held:".
            const std::size_t before = texts.size();
            ASSERT_TRUE(appendArchivedString(event.body, texts)) << event.name;
            EXPECT_EQ(texts.substr(before), event.text) << event.name << " in round " << round;
        }
        // Comparing inside EXPECT_TRUE keeps a failure short: only the round is reported, not both
        // long texts.
        EXPECT_TRUE(texts == expected) << "round " << round;
    }
    EXPECT_EQ(log_.text(), "");
}

TEST_F(CollectionHelpersTest, JsonForms) {
    const Dictionary dictionary = Dictionary::make({{"when", Date::dateWithTimeIntervalSince1970(2.5)}});
    const auto text = jsonString(dictionary);
    ASSERT_TRUE(text);
    // JSON has no date type, so a date is written as a marked string holding its seconds since
    // 1970. As 2.5 is exact in binary, the remaining decimals are all zeros.
    EXPECT_NE(text->find("\":TOVRIN_DATE:2.5000000000000000\""), std::string::npos) << *text;
    EXPECT_TRUE(jsonData(Array::make({1})));
    // A set has no JSON form, and one nested value of that kind makes the whole conversion give
    // nothing.
    EXPECT_FALSE(jsonString(Dictionary::make({{"set", Set::make({1})}})));
}

// --- Arrays -------------------------------------------------------------------------------------

TEST_F(CollectionHelpersTest, RootArrayTest) {
    const auto array = [](std::initializer_list<Value> values) { return Array::make(values); };
    // The two arrays must agree over the length of the shorter one, whichever side that is: {1, 2}
    // and {1, 2, 3} match both ways, while {1, 3} fails at its second item. Empty arrays break the
    // symmetry: an empty receiver matches anything, but an empty other matches only an empty
    // receiver.
    const std::tuple<Array, Array, bool> cases[] = {
        {array({}), array({1, 2}), true},
        {array({1, 2}), array({}), false},
        {array({1, 2}), array({1, 2, 3}), true},
        {array({1, 2, 3}), array({1, 2}), true},
        {array({1, 3}), array({1, 2, 3}), false},
        {array({1, 2}), array({1, 2}), true},
        {array({}), array({}), true},
    };
    for (const auto& [receiver, other, expected] : cases) {
        EXPECT_EQ(isRootArrayForArray(receiver, other), expected) << Value(receiver).description() << " / " << Value(other).description();
    }
}

TEST_F(CollectionHelpersTest, JoinAndStringFilters) {
    // The number is joined by its text form, and delimiters stand only between items.
    EXPECT_EQ(stringWithArrayItemsUsingDelimiter(Array::make({"a", 1, "b"}), ", "), "a, 1, b");
    EXPECT_EQ(stringWithArrayItemsUsingDelimiter(Array::make(), ", "), "");
    EXPECT_EQ(stringWithArrayItemsUsingDelimiter(Array::make({"only"}), ", "), "only");

    const Array mixed = Array::make({"", 5, "x", 2.5});
    // An empty string does not count as a string here: the first item is passed over, as are the
    // numbers, which leaves "x".
    EXPECT_EQ(firstStringObject(mixed), Value("x"));
    EXPECT_EQ(Value(*arrayWithStringObjects(mixed)), Value(Array::make({"x"})));
    // No match gives an empty optional rather than an array without items, so a caller has to test
    // it before dereferencing.
    EXPECT_FALSE(arrayWithStringObjects(Array::make({5})));
    EXPECT_EQ(firstNumberObject(mixed), Value(5));
    EXPECT_TRUE(firstNumberObject(Array::make({"5"})).isNil());
}

TEST_F(CollectionHelpersTest, FiltersByFamilyAndValidator) {
    const Array array = Array::make({1, "a", 20, Dictionary::make(), 300});
    // Anything without an integer value counts as 0 and so fails the test.
    const auto large = [](const Value& v) { return v.asInteger().value_or(0) >= 20; };
    // 1 is of the right family but fails the validator, and "a" is of the wrong family, so 20 is
    // the first to pass both.
    EXPECT_EQ(firstObjectWithClass(array, ValueFamily::Number, large), Value(20));
    EXPECT_EQ(Value(*arrayWithObjectsWithClass(array, ValueFamily::Number, large)), Value(Array::make({20, 300})));
    EXPECT_FALSE(arrayWithObjectsWithClass(array, ValueFamily::Data, nullptr));
    // Without a validator the family alone decides, so even an empty dictionary is found.
    EXPECT_EQ(firstObjectWithClass(array, ValueFamily::Dictionary, nullptr), Value(Dictionary::make()));
}

TEST_F(CollectionHelpersTest, ContainsStringUnderCompareOptions) {
    const Array extensions = Array::make({7, "mp3", "\xC3\xA4rger", "Cafe\xCC\x81"});
    EXPECT_TRUE(containsString(extensions, "mp3", 0));
    EXPECT_FALSE(containsString(extensions, "MP3", 0));
    EXPECT_TRUE(containsString(extensions, "MP3", CaseInsensitiveSearch));
    EXPECT_TRUE(containsString(extensions, "\xC3\x84RGER", CaseInsensitiveSearch));  // "ÄRGER"
    // An item has to match as a whole; a mere prefix such as "mp" is not enough.
    EXPECT_FALSE(containsString(extensions, "mp", CaseInsensitiveSearch));
    // The number 7 is not compared by its text form.
    EXPECT_FALSE(containsString(extensions, "7", CaseInsensitiveSearch));
    // Options are combined as bits; ignoring diacritics is what lets a plain a match the accented
    // first letter.
    EXPECT_TRUE(containsString(extensions, "arger", CaseInsensitiveSearch | DiacriticInsensitiveSearch));
}

TEST_F(CollectionHelpersTest, InsertObjects) {
    MutableArray array = MutableArray::make({"a", "b"});
    // Index 3 lies beyond the two items and is refused. An empty list also returns false, so false
    // does not always mean a bad index. Both calls leave the array as it was.
    EXPECT_FALSE(insertObjects(array, Array::make({"x"}), 3));
    EXPECT_FALSE(insertObjects(array, Array::make(), 0));
    EXPECT_EQ(Value(array), Value(Array::make({"a", "b"})));
    // An index equal to the count is allowed and appends.
    EXPECT_TRUE(insertObjects(array, Array::make({"x", "y"}), 2));
    EXPECT_EQ(Value(array), Value(Array::make({"a", "b", "x", "y"})));
    EXPECT_TRUE(insertObjects(array, Array::make({"0"}), 0));
    // The source is the array being changed, so it has to be read as it stood before the call. The
    // five items 0, a, b, x, y go in behind the first 0, and the old a, b, x, y follow, which
    // makes ten.
    EXPECT_TRUE(insertObjects(array, array, 1));  // into itself
    EXPECT_EQ(Value(array), Value(Array::make({"0", "0", "a", "b", "x", "y", "a", "b", "x", "y"})));
}

TEST_F(CollectionHelpersTest, ArrayWithObject) {
    // A count of zero gives an empty array, while a nil value gives no array at all.
    EXPECT_EQ(arrayWithObject(Value(1), 0, false)->count(), 0u);
    EXPECT_FALSE(arrayWithObject(Value(), 3, false));
    const auto numbers = arrayWithObject(Value(7), 3, true);
    EXPECT_EQ(Value(*numbers), Value(Array::make({7, 7, 7})));

    const Value room = Dictionary::make({{"uuid", "R"}});
    // With false, the slots hold the very object passed in, so a change made through one would
    // show in all of them.
    const auto shared = arrayWithObject(room, 2, false);
    EXPECT_TRUE(shared->objectAtIndex(1).isIdenticalTo(room));
    // With true, each slot gets its own mutable copy, equal in content to the original but sharing
    // no identity with its neighbour.
    const auto copies = arrayWithObject(room, 2, true);
    ASSERT_EQ(copies->count(), 2u);
    EXPECT_TRUE(copies->objectAtIndex(0).isMutable());
    EXPECT_FALSE(copies->objectAtIndex(0).isIdenticalTo(copies->objectAtIndex(1)));
    EXPECT_EQ(copies->objectAtIndex(1), room);
}

TEST_F(CollectionHelpersTest, AsyncSafeContainsObjectSharesTheWritersLock) {
    // "keep" sits at index 0 and the writer removes only index 1, so it is present at every moment
    // and the reader must find it each time.
    MutableArray array = MutableArray::make({"keep"});
    std::atomic<bool> done = false;
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            // One lock spans both the append and the removal. The lookup takes the same lock, so
            // it cannot walk the items while they are being moved.
            std::lock_guard lock(arrayLock(array));
            array.addObject(i);
            // The array grows to 51 items and is cut back to 50 on every later turn, so both kinds
            // of change keep happening while the reader looks.
            if (array.count() > 50) array.removeObjectAtIndex(1);
        }
        done = true;
    });
    while (!done) EXPECT_TRUE(asyncSafeContainsObject(array, Value("keep")));
    // The join has to come before the array goes out of scope, since the writer refers to it.
    writer.join();
    EXPECT_FALSE(asyncSafeContainsObject(array, Value("gone")));
}
