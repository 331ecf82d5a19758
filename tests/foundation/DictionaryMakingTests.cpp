// Dictionaries made from a list in one step, against the same list set one key at a time.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Exception.h"
#include "platform/Value.h"

namespace {

using List = std::vector<std::pair<std::string, Value>>;

std::vector<std::string> keysOf(const Dictionary& dictionary) {
    std::vector<std::string> keys;
    for (const DictionaryEntry& entry : dictionary) keys.push_back(entry.key);
    return keys;
}

std::vector<DictionaryEntry> entriesOf(const List& list) {
    std::vector<DictionaryEntry> entries;
    for (const auto& [key, value] : list) entries.push_back(DictionaryEntry{key, value});
    return entries;
}

MutableDictionary setOneByOne(const List& list) {
    MutableDictionary reference = MutableDictionary::make();
    for (const auto& [key, value] : list) reference.setObject(value, key);
    return reference;
}

// Same keys in the same order, the same values, and every key found (and a missing one not).
void expectSameAs(const Dictionary& made, const Dictionary& reference, const List& list) {
    EXPECT_EQ(keysOf(made), keysOf(reference));
    EXPECT_EQ(made.allValues(), reference.allValues());
    for (const auto& [key, value] : list) EXPECT_EQ(made.objectForKey(key), reference.objectForKey(key)) << key;
    EXPECT_FALSE(made.containsKey("missing"));
}

List numbered(int count, const std::string& prefix = "key") {
    List list;
    for (int i = 0; i < count; ++i) list.emplace_back(prefix + std::to_string(i), i);
    return list;
}

}  // namespace

// Small lists are told apart without a table: keys of one length must still be compared, of
// every length (none, and past what a word of length marks covers), wherever the repeat falls.
TEST(DictionaryMaking, SmallListsAsIfSetOneByOne) {
    const std::string long63(63, 'x'), long64(64, 'y'), long64b = std::string(63, 'y') + "z", long70(70, 'z');
    const std::pair<const char*, List> cases[] = {
        {"all lengths differ", {{"a", 1}, {"bb", 2}, {"ccc", 3}, {"dddd", 4}, {"eeeee", 5}}},
        {"one length, all distinct", {{"ab", 1}, {"ba", 2}, {"aa", 3}, {"bb", 4}}},
        {"a queue entry's keys", {{"command", "PWR"}, {"name", "POWER"}, {"module", "m"}, {"retransmit", 1},
                                  {"device", "d"}, {"forceQueue", true}, {"index", 3}}},
        {"repeat right after", {{"device", 1}, {"device", 2}}},
        {"repeat of the first, other lengths between", {{"name", 1}, {"command", 2}, {"index", 3}, {"name", 4}}},
        {"repeat of a later key of a shared length", {{"module", 1}, {"device", 2}, {"other", 3}, {"device", 4}}},
        {"repeat at the threshold", {{"k0", 0}, {"k1", 1}, {"k2", 2}, {"k3", 3}, {"k4", 4}, {"k5", 5}, {"k6", 6}, {"k3", 33}}},
        {"empty key", {{"", 1}, {"a", 2}, {"", 3}}},
        {"63 bytes, repeated", {{long63, 1}, {"a", 2}, {long63, 3}}},
        {"64 bytes, distinct", {{long64, 1}, {long64b, 2}, {long70, 3}}},
        {"64 bytes, repeated", {{long64, 1}, {long70, 2}, {long64, 3}}},
        {"past 64 bytes, repeated", {{long70, 1}, {long70, 2}}},
        {"nil among them", {{"a", 1}, {"b", Value()}, {"a", 2}}},
    };
    for (const auto& [name, list] : cases) {
        SCOPED_TRACE(name);
        const MutableDictionary reference = setOneByOne(list);
        expectSameAs(Dictionary::make(entriesOf(list)), reference, list);
        expectSameAs(MutableDictionary::make(entriesOf(list)), reference, list);
    }
}

// A list known to be distinct becomes the entries as it is, on both sides of the point where a
// lookup table takes over, and later edits find every key.
TEST(DictionaryMaking, DistinctListAsIfSetOneByOne) {
    const std::pair<const char*, List> cases[] = {
        {"empty", {}},
        {"one", numbered(1)},
        {"a queue entry's keys", {{"command", Bytes{1, 2}}, {"name", "POWER"}, {"retransmit", 1}, {"device", Dictionary::make({{"uuid", "A"}})},
                                  {"forceQueue", true}, {"index", 0}}},
        {"at the threshold", numbered(8)},
        {"past the threshold", numbered(9)},
        {"large", numbered(40)},
    };
    for (const auto& [name, list] : cases) {
        SCOPED_TRACE(name);
        MutableDictionary reference = setOneByOne(list);
        MutableDictionary made = MutableDictionary::makeDistinct(entriesOf(list));
        EXPECT_TRUE(made.isMutable());
        expectSameAs(made, reference, list);
        const std::string first = list.empty() ? "new" : list.front().first;
        for (MutableDictionary* d : {&reference, &made}) {
            d->removeObjectForKey(first);
            d->setObject("added", "added");
            d->setObject("again", "added");
        }
        expectSameAs(made, reference, numbered(0));
        for (const DictionaryEntry& entry : reference) EXPECT_EQ(made.objectForKey(entry.key), entry.value) << entry.key;
        EXPECT_FALSE(made.containsKey(first));
    }
    // Each call makes a dictionary of its own, empty or not.
    EXPECT_FALSE(MutableDictionary::makeDistinct({}).isIdenticalTo(MutableDictionary::makeDistinct({})));
}

#ifndef NDEBUG
// A debug build refuses a list that breaks the promise instead of holding a key twice.
TEST(DictionaryMaking, DistinctListThatIsNotIsRefusedInADebugBuild) {
    EXPECT_THROW(MutableDictionary::makeDistinct({{"a", 1}, {"b", 2}, {"a", 3}}), Exception);
    EXPECT_THROW(MutableDictionary::makeDistinct({{"a", 1}, {"b", Value()}}), Exception);
    List large = numbered(12);
    large.emplace_back("key3", 33);
    EXPECT_THROW(MutableDictionary::makeDistinct(entriesOf(large)), Exception);
}
#endif
