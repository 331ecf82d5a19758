/*
 * Checks a value type that can hold nil, null, numbers, text, data, dates and containers, together
 * with the array, dictionary and set handles that go with it. Handles share the container they
 * point to, so much depends on which calls give another handle to it and which give a new
 * container. Reads of a missing key, a wrong kind or an index past the end give nil or an empty
 * result. Dictionaries and sets keep insertion order while looking elements up by key or by
 * equality, and random edits are held against plain vectors to show that lookup and order stay in
 * step. Equality crosses number kinds and mutability, and hashes have to agree with it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/Value.h"

namespace {

const Date kSampleDate = Date::dateWithTimeIntervalSince1970(1714979289);  // 2024-05-06 07:08:09 UTC

// Gives the keys in their stored order, so comparing the result checks the order as well as which
// keys are there.
std::vector<std::string> keysOf(const Dictionary& d) { return d.allKeys(); }

// --- Sharing and copies ---------------------------------------------------------------------

TEST(ValueSharing, ChangeThroughOneHolderIsSeenByAll) {
    auto dictionary = MutableDictionary::make();
    Value first = dictionary;
    Value second = first;
    // This handle's type has no editing calls, but it still points at the same mutable dictionary
    // and so sees later changes.
    Dictionary third = *second.asDictionary();

    dictionary.setObject("on", "state");
    second.asMutableDictionary()->setObject(3, "count");

    for (const Value& holder : {first, second, Value(third)}) {
        EXPECT_EQ(holder.objectForKey("state"), Value("on"));
        EXPECT_EQ(holder.objectForKey("count"), Value(3));
    }
    // Identity, unlike equality, shows that no copy was made on the way through the value and the
    // two handle types.
    EXPECT_TRUE(first.isIdenticalTo(second));
    EXPECT_TRUE(Value(third).isIdenticalTo(first));
}

TEST(ValueSharing, NestedMutableContainerIsSharedByShallowCopyButNotByDeepCopy) {
    auto inner = MutableArray::make({1});
    auto outer = MutableDictionary::make({{"list", inner}});

    MutableDictionary shallow = outer.mutableCopy();
    // Both copies are taken before the inner array grows, so the counts below show which of them
    // still holds that array.
    Value deep = Value(outer).deepMutableCopy();
    shallow.setObject("added", "other");
    inner.addObject(2);

    EXPECT_FALSE(outer.containsKey("other"));  // the shallow copy is a new dictionary
    EXPECT_EQ(shallow.arrayForKey("list")->count(), 2u);  // ... holding the same array
    EXPECT_EQ(deep.objectForKey("list").count(), 1u);  // the deep copy holds its own array
    EXPECT_TRUE(deep.objectForKey("list").isMutable());
}

TEST(ValueSharing, CopyOfImmutableIsTheSameNodeAndOfMutableANewImmutableOne) {
    auto immutable = Dictionary::make({{"a", 1}});
    // Nobody can change an immutable container, so copy() may return the same one. Code that needs
    // a separate container has to ask for mutableCopy() or a deep copy.
    EXPECT_TRUE(immutable.copy().isIdenticalTo(immutable));
    EXPECT_TRUE(Value(immutable).copy().isIdenticalTo(Value(immutable)));

    auto mutableDictionary = MutableDictionary::make({{"a", 1}});
    Dictionary snapshot = mutableDictionary.copy();
    EXPECT_FALSE(snapshot.isIdenticalTo(mutableDictionary));
    EXPECT_FALSE(snapshot.isMutable());
    EXPECT_TRUE(snapshot.isEqual(mutableDictionary));
    // The snapshot must keep one entry although its source now has two; sharing the entries
    // without separating them on change would fail here.
    mutableDictionary.setObject(2, "b");
    EXPECT_EQ(snapshot.count(), 1u);

    auto array = MutableArray::make({1});
    Value arrayCopy = Value(array).copy();
    EXPECT_FALSE(arrayCopy.isIdenticalTo(Value(array)));
    EXPECT_FALSE(arrayCopy.isMutable());
    EXPECT_EQ(arrayCopy.typeName(), "NSArray");
    auto immutableArray = Array::make({1});
    EXPECT_TRUE(immutableArray.copy().isIdenticalTo(immutableArray));

    auto set = MutableSet::make({1});
    Value setCopy = Value(set).copy();
    EXPECT_FALSE(setCopy.isIdenticalTo(Value(set)));
    EXPECT_FALSE(setCopy.isMutable());
}

TEST(ValueSharing, MutableCopyIsIndependentOfTheOriginal) {
    // The original is immutable and may be held in other places, so an edit, a removal or a clear
    // on the mutable copy must not write through to it.
    auto original = Dictionary::make({{"a", 1}, {"b", 2}});
    auto changed = original.mutableCopy();
    changed.setObject(10, "a");
    changed.removeObjectForKey("b");
    EXPECT_EQ(original.objectForKey("a"), Value(1));
    EXPECT_TRUE(original.containsKey("b"));

    auto array = Array::make({1, 2});
    auto changedArray = array.mutableCopy();
    changedArray.removeAllObjects();
    EXPECT_EQ(array.count(), 2u);

    auto set = Set::make({1});
    auto changedSet = set.mutableCopy();
    changedSet.addObject(2);
    EXPECT_EQ(set.count(), 1u);
}

TEST(ValueSharing, DeepCopyMakesNewContainersAllTheWayDownAndSharesLeaves) {
    auto leaf = MutableArray::make({"text"});
    // An immutable outside with mutable parts inside, two levels down and in a set. Both deep
    // copies must reach these parts, whatever the kind of the containers around them.
    auto tree = Dictionary::make({{"level1", Dictionary::make({{"level2", leaf}})}, {"set", MutableSet::make({1})}});

    Value copy = Value(tree).deepCopy();
    EXPECT_TRUE(copy.isEqual(Value(tree)));
    // Even the immutable top level is made anew, which is where deepCopy() differs from copy().
    EXPECT_FALSE(copy.isIdenticalTo(Value(tree)));
    Value copiedLeaf = copy.objectForKey("level1").objectForKey("level2");
    EXPECT_FALSE(copiedLeaf.isIdenticalTo(Value(leaf)));
    EXPECT_FALSE(copiedLeaf.isMutable());
    EXPECT_FALSE(copy.objectForKey("set").isMutable());
    // Equal pointers show that the text itself is shared; being unchangeable, it needs no copy.
    EXPECT_EQ(copiedLeaf.objectAtIndex(0).stringPointer(), leaf.objectAtIndex(0).stringPointer());

    Value mutableCopy = Value(tree).deepMutableCopy();
    EXPECT_TRUE(mutableCopy.isMutable());
    EXPECT_TRUE(mutableCopy.objectForKey("level1").isMutable());
    EXPECT_TRUE(mutableCopy.objectForKey("level1").objectForKey("level2").isMutable());
    EXPECT_TRUE(mutableCopy.objectForKey("set").isMutable());
    leaf.addObject("more");
    // The original leaf now has two elements and the deep copy still has the one it was made with.
    EXPECT_EQ(mutableCopy.objectForKey("level1").objectForKey("level2").count(), 1u);
}

TEST(ValueSharing, CopiesOfLeavesAndScalars) {
    Value text("abc");
    EXPECT_TRUE(text.copy().isIdenticalTo(text));
    EXPECT_EQ(text.mutableCopy(), text);
    // Numbers, null and dates have no mutable form, so asking for one gives nil instead of the
    // value. Text is the exception among the leaves tried here and gives an equal value.
    EXPECT_TRUE(Value(5).mutableCopy().isNil());
    EXPECT_TRUE(Value::null().mutableCopy().isNil());
    EXPECT_TRUE(Value(kSampleDate).mutableCopy().isNil());
    EXPECT_EQ(Value(5).deepCopy(), Value(5));
    EXPECT_TRUE(Value().copy().isNil());
}

// --- Type-tested access ---------------------------------------------------------------------

TEST(ValueAccess, EachAccessorYieldsOnlyItsOwnKind) {
    // One sample for each kind, with containers in both their fixed and mutable forms, so that
    // every accessor below is also tried on all the kinds it must refuse.
    const std::vector<Value> values = {Value(), Value::null(), Value(true), Value(7), Value(2.5), Value("s"),
                                       Value(Bytes{1}), Value(kSampleDate), Array::make({1}), MutableArray::make(),
                                       Dictionary::make({{"k", 1}}), MutableDictionary::make(), Set::make({1}),
                                       MutableSet::make()};
    for (const Value& v : values) {
        SCOPED_TRACE(v.typeName());
        // The presence of a result is compared with the kind test, which checks both directions at
        // once. Booleans, integers and reals all count as numbers, so the three number accessors
        // answer for any of them.
        EXPECT_EQ(v.asBool().has_value(), v.isNumber());
        EXPECT_EQ(v.asInteger().has_value(), v.isNumber());
        EXPECT_EQ(v.asDouble().has_value(), v.isNumber());
        EXPECT_EQ(v.asString().has_value(), v.isString());
        EXPECT_EQ(v.stringPointer() != nullptr, v.isString());
        EXPECT_EQ(v.asData() != nullptr, v.isData());
        EXPECT_EQ(v.asDate().has_value(), v.isDate());
        EXPECT_EQ(v.asArray().has_value(), v.isArray());
        // Being an array is not enough here: an immutable one must give nothing, since a mutable
        // handle to it would let shared fixed contents change.
        EXPECT_EQ(v.asMutableArray().has_value(), v.isArray() && v.isMutable());
        EXPECT_EQ(v.asDictionary().has_value(), v.isDictionary());
        EXPECT_EQ(v.asMutableDictionary().has_value(), v.isDictionary() && v.isMutable());
        EXPECT_EQ(v.asSet().has_value(), v.isSet());
        EXPECT_EQ(v.asMutableSet().has_value(), v.isSet() && v.isMutable());
    }
}

TEST(ValueAccess, ImmutableDictionaryHasNoMutableView) {
    Value immutable = Dictionary::make({{"a", 1}});
    EXPECT_FALSE(immutable.asMutableDictionary());
    EXPECT_FALSE(immutable.isMutable());
    auto holder = Dictionary::make({{"inner", Dictionary::make()}, {"list", Array::make()}});
    // The reads for mutable containers give nothing when the stored container is immutable. They
    // do not make a copy, as edits to a copy would be lost without notice.
    EXPECT_FALSE(holder.mutableDictionaryForKey("inner"));
    EXPECT_FALSE(holder.mutableArrayForKey("list"));
    EXPECT_TRUE(holder.dictionaryForKey("inner"));
}

TEST(ValueAccess, NumbersReadAcrossTheirKinds) {
    EXPECT_EQ(Value(true).asInteger(), 1);
    EXPECT_EQ(Value(false).asDouble(), 0.0);
    // Reals are cut toward zero, so 1.9 gives 1 and -1.9 gives -1, not -2.
    EXPECT_EQ(Value(1.9).asInteger(), 1);
    EXPECT_EQ(Value(-1.9).asInteger(), -1);
    // Converting a real outside the integer range is undefined in C++, so the accessor has to
    // limit it first: 1e30 becomes the largest 64-bit integer, and NaN becomes 0.
    EXPECT_EQ(Value(1e30).asInteger(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(Value(std::nan("")).asInteger(), 0);
    // Truth is decided on the real itself. Going through the integer form would turn 0.2 into 0
    // and then into false.
    EXPECT_EQ(Value(0.2).asBool(), true);
    EXPECT_EQ(Value(0).asBool(), false);
    EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).asUnsigned(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(Value(std::numeric_limits<std::uint64_t>::max()).isUnsignedInteger());
    // The unsigned kind is for numbers that do not fit a signed 64-bit integer. A 5 fits, so it is
    // held like any other integer even though it was given as unsigned.
    EXPECT_FALSE(Value(std::uint64_t(5)).isUnsignedInteger());
    EXPECT_EQ(Value(std::uint64_t(1) << 63).asDouble(), 9223372036854775808.0);
    // Text is not parsed into a number here, in contrast to the settings store's integerForKey().
    EXPECT_EQ(Value("12").asInteger(), std::nullopt);
}

TEST(ValueAccess, DictionaryTypedReads) {
    auto d = Dictionary::make({{"name", "Den"}, {"port", 80}, {"on", true}, {"ratio", 0.5}, {"raw", Bytes{9}},
                               {"when", kSampleDate}, {"list", Array::make({1})}});
    EXPECT_EQ(d.stringForKey("name"), "Den");
    // A key that exists with another kind reads the same as a missing key, so a caller cannot tell
    // the two apart through a typed read.
    EXPECT_EQ(d.stringForKey("port"), std::nullopt);
    EXPECT_EQ(d.integerForKey("port"), 80);
    EXPECT_EQ(d.integerForKey("name"), std::nullopt);
    EXPECT_EQ(d.boolForKey("on"), true);
    EXPECT_EQ(d.doubleForKey("ratio"), 0.5);
    EXPECT_EQ(*d.dataForKey("raw"), Bytes{9});
    // Data comes back as a pointer, so the sign of a miss is null and not an empty optional.
    EXPECT_EQ(d.dataForKey("name"), nullptr);
    EXPECT_EQ(d.dateForKey("when"), kSampleDate);
    EXPECT_EQ(d.arrayForKey("list")->count(), 1u);
    EXPECT_EQ(d.arrayForKey("missing"), std::nullopt);
    EXPECT_EQ(d.dictionaryForKey("list"), std::nullopt);
}

TEST(ValueAccess, NilPassesThroughChainedReads) {
    auto d = Dictionary::make({{"a", Dictionary::make({{"b", Array::make({"x"})}})}, {"n", 1}});
    EXPECT_EQ(Value(d).objectForKey("a").objectForKey("b").objectAtIndex(0), Value("x"));
    // Reads on nil give nil again, so a chain needs one check at its end. The next lines break the
    // chain at a number and at an index past the end, with the same outcome.
    EXPECT_TRUE(Value(d).objectForKey("missing").objectForKey("b").isNil());
    EXPECT_TRUE(Value(d).objectForKey("n").objectForKey("b").isNil());
    EXPECT_TRUE(Value(d).objectForKey("a").objectForKey("b").objectAtIndex(5).isNil());
    EXPECT_TRUE(Value().objectForKey("a").objectAtIndex(0).isNil());
    EXPECT_EQ(Value().count(), 0u);
    // count() is for containers: text answers 0 and not its length.
    EXPECT_EQ(Value("text").count(), 0u);
}

// A loop or a reference over `*` of an accessor's temporary result holds the container itself:
// the value it came from may be a temporary too (AddressSanitizer reports any dangling read).
TEST(ValueAccess, LoopsOverDereferencedTemporariesHoldTheirContainer) {
    // Dereferencing a temporary result must give the container by value. With a reference the
    // loops below would read from a result already destroyed, because before C++23 a range-for
    // keeps alive just the object its range expression refers to.
    static_assert(std::is_same_v<decltype(*Value().asArray()), Array>);
    static_assert(std::is_same_v<decltype(Value().asDictionary().value()), Dictionary>);
    static_assert(std::is_same_v<decltype(*Dictionary::make().mutableArrayForKey("a")), MutableArray>);

    std::vector<Value> seen;
    for (const Value& element : *Value(Array::make({1, "two", 3.5})).asArray()) seen.push_back(element);
    EXPECT_EQ(seen, (std::vector<Value>{1, "two", 3.5}));

    std::vector<std::string> keys;
    for (const DictionaryEntry& entry : *Value(Dictionary::make({{"a", 1}, {"b", 2}})).asDictionary()) keys.push_back(entry.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));

    const Dictionary outer = Dictionary::make({{"list", MutableArray::make({"x"})}});
    std::size_t count = 0;
    for (const Value& element : *outer.mutableArrayForKey("list")) count += element == Value("x");
    // Adds 2 for the two integers in the set to the 1 from the list above, which makes the 3
    // expected below.
    for (const Value& element : Value(Set::make({1, 2})).asSet().value()) count += element.isInteger();
    EXPECT_EQ(count, 3u);

    // Binding a const reference to a returned object extends that object's life to the end of the
    // scope; this works because the dereference yields an object and not a reference.
    const Dictionary& held = *Value(Dictionary::make({{"k", "v"}})).asDictionary();
    EXPECT_EQ(held.stringForKey("k"), "v");

    auto kept = Value(Array::make({1})).asArray();  // a named result still gives references
    static_assert(std::is_same_v<decltype(*kept), Array&>);
    EXPECT_EQ(kept->count(), 1u);
}

// --- Equality and hashing -------------------------------------------------------------------

struct EqualityCase {
    const char* name;
    Value a;
    Value b;
    bool equal;
};

std::vector<EqualityCase> equalityCases() {
    // The first value that no longer fits a signed 64-bit integer. Its bits are the same as those
    // of the lowest signed one, so comparing raw bits would call the two equal.
    const std::uint64_t twoTo63 = std::uint64_t(1) << 63;
    // Numbers must compare by exact value, whatever their kind. Turning integers into doubles
    // would round 2^53 + 1 down to 2^53 and the largest signed integer up to 2^63, making both
    // falsely equal to the reals beside them. NaN equals NaN here, unlike in plain C++, which
    // keeps every value equal to itself.
    return {
        {"YES == 1", true, 1, true},
        {"YES == 1.0", true, 1.0, true},
        {"NO == 0", false, 0, true},
        {"NO == -0.0", false, -0.0, true},
        {"YES != 2", true, 2, false},
        {"1.5 != 1", 1.5, 1, false},
        {"unsigned max != -1", std::numeric_limits<std::uint64_t>::max(), -1, false},
        {"2^63 unsigned != int64 min", twoTo63, std::numeric_limits<std::int64_t>::min(), false},
        {"2^63 unsigned == 2^63 real", twoTo63, 9223372036854775808.0, true},
        {"int64 max != 2^63 real", std::numeric_limits<std::int64_t>::max(), 9223372036854775808.0, false},
        {"2^53+1 != 2^53 real", (std::int64_t(1) << 53) + 1, 9007199254740992.0, false},
        {"-3 == -3.0", -3, -3.0, true},
        {"NaN == NaN", std::nan(""), std::nan(""), true},
        {"1 != \"1\"", 1, "1", false},
        {"strings by bytes", "caf\xC3\xA9", std::string("caf\xC3\xA9"), true},
        {"different strings", "a", "b", false},
        {"data by bytes", Bytes{1, 2}, Bytes{1, 2}, true},
        {"different data", Bytes{1, 2}, Bytes{1, 3}, false},
        {"dates by instant", kSampleDate, Date::dateWithTimeIntervalSinceReferenceDate(kSampleDate.timeIntervalSinceReferenceDate()), true},
        {"date != its number", kSampleDate, kSampleDate.timeIntervalSinceReferenceDate(), false},
        {"NaN dates, whatever their bits", Date::dateWithTimeIntervalSinceReferenceDate(std::nan("")),
         Date::dateWithTimeIntervalSinceReferenceDate(-std::nan("1")), true},
        {"null == null", Value::null(), Value::null(), true},
        {"null != nil", Value::null(), Value(), false},
        {"nil == nil", Value(), Value(), true},
        {"empty string != null", "", Value::null(), false},
        {"arrays elementwise across mutability", Array::make({1, "a"}), MutableArray::make({true, "a"}), true},
        {"array order matters", Array::make({1, 2}), Array::make({2, 1}), false},
        {"array length matters", Array::make({1}), Array::make({1, 1}), false},
        {"dictionaries regardless of order", Dictionary::make({{"a", 1}, {"b", 2}}), MutableDictionary::make({{"b", 2}, {"a", 1}}), true},
        {"dictionary extra key", Dictionary::make({{"a", 1}}), Dictionary::make({{"a", 1}, {"b", 2}}), false},
        {"dictionary different value", Dictionary::make({{"a", 1}}), Dictionary::make({{"a", 2}}), false},
        {"nested containers", Dictionary::make({{"list", Array::make({1, Dictionary::make({{"x", 1.0}})})}}),
         MutableDictionary::make({{"list", MutableArray::make({true, MutableDictionary::make({{"x", 1}})})}}), true},
        {"sets regardless of order", Set::make({1, "two", 3.5}), MutableSet::make({3.5, "two", 1}), true},
        {"different sets", Set::make({1, 2}), Set::make({1, 3}), false},
        {"empty array != empty dictionary", Array::make(), Dictionary::make(), false},
        {"empty array != empty set", Array::make(), Set::make(), false},
    };
}

TEST(ValueEquality, FollowsThePlatformsIsEqual) {
    for (const auto& c : equalityCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a.isEqual(c.b), c.equal);
        // The pair is asked in both directions, because mixed kinds could take a different branch
        // depending on which side comes first.
        EXPECT_EQ(c.b.isEqual(c.a), c.equal);
        EXPECT_TRUE(c.a.isEqual(c.a));
    }
}

TEST(ValueEquality, EqualValuesHashAlike) {
    for (const auto& c : equalityCases()) {
        // Unequal pairs are left out because different values may share a hash.
        if (!c.equal) continue;
        SCOPED_TRACE(c.name);
        // Lookup by hash would miss an equal element if this failed. So true, 1 and 1.0 need one
        // hash, as do 0 and -0.0, the differing bit patterns of NaN, and containers whose entries
        // come in another order.
        EXPECT_EQ(c.a.hash(), c.b.hash());
    }
}

TEST(ValueEquality, IdentityIsSeparateFromEquality) {
    Value a = Array::make({1});
    Value b = Array::make({1});
    EXPECT_TRUE(a.isEqual(b));
    EXPECT_FALSE(a.isIdenticalTo(b));
    Value c = a;
    EXPECT_TRUE(c.isIdenticalTo(a));
    // Two texts made separately are equal but not the same object, so identity must not be used to
    // compare text.
    EXPECT_FALSE(Value("x").isIdenticalTo(Value("x")));
}

// --- Dictionaries ---------------------------------------------------------------------------

TEST(DictionaryOrder, InsertionOrderIsKeptAndAReplacedKeyKeepsItsPlace) {
    auto d = MutableDictionary::make({{"zeta", 1}, {"alpha", 2}, {"mid", 3}});
    // A new value for an existing key goes into the old place: alpha stays second and beta is
    // added at the end.
    d.setObject(20, "alpha");
    d.setObject(4, "beta");
    EXPECT_EQ(keysOf(d), (std::vector<std::string>{"zeta", "alpha", "mid", "beta"}));
    EXPECT_EQ(d.objectForKey("alpha"), Value(20));

    d.removeObjectForKey("alpha");
    EXPECT_EQ(keysOf(d), (std::vector<std::string>{"zeta", "mid", "beta"}));
    d.setObject(Value(), "mid");  // nil removes
    EXPECT_EQ(keysOf(d), (std::vector<std::string>{"zeta", "beta"}));
    // Once removed, a key has lost its place, so alpha now comes last although it was second
    // before.
    d.setObject(5, "alpha");
    EXPECT_EQ(keysOf(d), (std::vector<std::string>{"zeta", "beta", "alpha"}));
}

TEST(DictionaryOrder, BulkChangesKeepOrder) {
    auto d = MutableDictionary::make({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}});
    // Keys that are not there are passed over, and the ones that stay close up without changing
    // order.
    d.removeObjectsForKeys({"b", "missing", "d"});
    EXPECT_EQ(keysOf(d), (std::vector<std::string>{"a", "c"}));

    // The merge follows the same rule as single changes: c gets the value 30 where it stands, and
    // e is new and goes to the end.
    d.addEntriesFromDictionary(Dictionary::make({{"c", 30}, {"e", 5}}));
    EXPECT_EQ(keysOf(d), (std::vector<std::string>{"a", "c", "e"}));
    EXPECT_EQ(d.objectForKey("c"), Value(30));
    // Source and target are the same dictionary here, so the merge must cope with writing to the
    // entries it is reading.
    d.addEntriesFromDictionary(d);
    EXPECT_EQ(d.count(), 3u);

    // Replaces the contents instead of merging: a, c and e are gone afterwards.
    d.setDictionary(Dictionary::make({{"x", 1}}));
    EXPECT_EQ(keysOf(d), (std::vector<std::string>{"x"}));
    EXPECT_FALSE(d.containsKey("a"));
    d.removeAllObjects();
    EXPECT_TRUE(d.empty());
    EXPECT_TRUE(d.objectForKey("x").isNil());
}

TEST(DictionaryOrder, NilValuesAreNotStoredAndLaterDuplicatesWin) {
    // The entry with nil leaves no trace, and the second "a" takes over the value at the first
    // one's place, which leaves a single key with the value 2.
    auto d = Dictionary::make({{"a", 1}, {"nil", Value()}, {"a", 2}});
    EXPECT_EQ(keysOf(d), (std::vector<std::string>{"a"}));
    EXPECT_EQ(d.objectForKey("a"), Value(2));
}

// A dictionary made from a list must be what setObject() of each entry in turn leaves, on both
// sides of the point where a lookup table takes over, and stay correct under later edits.
TEST(DictionaryOrder, MadeFromAListAsIfSetOneByOne) {
    using List = std::vector<std::pair<std::string, Value>>;
    // Makes key0, key1 and so on with their numbers as values. The sizes 8 and 9 used below lie on
    // the two sides of the switch from scanning to a lookup table.
    const auto distinct = [](int count) {
        List list;
        for (int i = 0; i < count; ++i) list.emplace_back("key" + std::to_string(i), i);
        return list;
    };
    // The list is taken by value, so the extra entries go onto a copy.
    const auto with = [](List list, const List& more) {
        list.insert(list.end(), more.begin(), more.end());
        return list;
    };
    // The nil cases depend on order. For "small, nil", key1 is removed by the nil and then added
    // again, which leaves key0, key2, key1. In "repeat reaching the threshold" ten entries hold
    // nine different keys, so counting entries and counting keys give different sizes.
    const std::pair<const char*, List> cases[] = {
        {"empty", {}},
        {"three", distinct(3)},
        {"at the threshold", distinct(8)},
        {"past the threshold", distinct(9)},
        {"large", distinct(40)},
        {"small, repeated keys", with(distinct(4), {{"key0", "first again"}, {"key3", "last again"}, {"key0", "twice"}})},
        {"large, repeated keys", with(distinct(20), {{"key0", "first again"}, {"key19", "last again"}, {"key7", 7.5}})},
        {"repeat reaching the threshold", with(distinct(8), {{"key2", "again"}, {"key8", 8}})},
        {"small, nil", with(distinct(3), {{"key1", Value()}, {"key1", "back"}, {"none", Value()}})},
        {"large, nil", with(distinct(15), {{"key4", Value()}, {"key20", 20}, {"key4", "back at the end"}})},
        {"only nil", {{"a", Value()}}},
    };
    for (const auto& [name, list] : cases) {
        SCOPED_TRACE(name);
        // Built by setting the entries one at a time, this dictionary defines the right answer for
        // the two made from the list in one go.
        auto reference = MutableDictionary::make();
        std::vector<DictionaryEntry> entries;
        for (const auto& [key, value] : list) {
            reference.setObject(value, key);
            entries.push_back(DictionaryEntry{key, value});
        }
        const Dictionary made = Dictionary::make(entries);
        MutableDictionary madeMutable = MutableDictionary::make(entries);
        EXPECT_FALSE(made.isMutable());
        EXPECT_TRUE(madeMutable.isMutable());
        // The second one is the mutable dictionary seen through an immutable handle, so both ways
        // of making one go through the same checks.
        for (const Dictionary& d : {made, Dictionary(madeMutable)}) {
            EXPECT_EQ(keysOf(d), keysOf(reference));
            EXPECT_EQ(d.allValues(), reference.allValues());
            for (const auto& [key, value] : list) EXPECT_EQ(d.objectForKey(key), reference.objectForKey(key)) << key;
            EXPECT_FALSE(d.containsKey("missing"));
        }
        // Later edits find every key through whatever lookup the list left behind.
        const std::string first = reference.empty() ? "new" : reference.entries().front().key;
        for (MutableDictionary* d : {&reference, &madeMutable}) {
            d->removeObjectForKey(first);
            d->setObject("added", "added");
        }
        EXPECT_EQ(keysOf(madeMutable), keysOf(reference));
        for (const auto& entry : reference.entries()) EXPECT_EQ(madeMutable.objectForKey(entry.key), entry.value) << entry.key;
        EXPECT_FALSE(madeMutable.containsKey(first));
    }
    // Empty immutable dictionaries can share one object because none of them will change. Mutable
    // ones must be separate, or filling one would fill the others.
    EXPECT_TRUE(Dictionary::make(std::vector<DictionaryEntry>{}).isIdenticalTo(Dictionary::make()));
    EXPECT_FALSE(MutableDictionary::make(std::vector<DictionaryEntry>{}).isIdenticalTo(MutableDictionary::make()));
}

// Filling an empty dictionary from another takes the other's entries (and lookup table) along;
// the two must then change independently.
TEST(DictionaryLookup, FilledFromAnotherThenEditedIndependently) {
    // 3 stays within the scanned sizes and 20 is past them, so the second round also has a lookup
    // table to carry over.
    for (int size : {3, 20}) {
        SCOPED_TRACE(size);
        auto source = MutableDictionary::make();
        for (int i = 0; i < size; ++i) source.setObject(i, "key" + std::to_string(i));
        auto merged = MutableDictionary::make();
        merged.addEntriesFromDictionary(source);
        auto replaced = MutableDictionary::make({{"old", 1}});
        replaced.setDictionary(source);
        // Replacing a dictionary with itself must keep its contents; clearing the target before
        // reading the source would leave it empty.
        replaced.setDictionary(replaced);
        for (MutableDictionary* d : {&merged, &replaced}) {
            EXPECT_EQ(keysOf(*d), keysOf(source));
            EXPECT_FALSE(d->containsKey("old"));
            // A removal, an addition and a replacement, so that order, size and values all move
            // away from the source. Any storage still shared would show in the source checks after
            // the loop.
            d->removeObjectForKey("key1");
            d->setObject("new", "key" + std::to_string(size));
            d->setObject(-2, "key2");
            EXPECT_FALSE(d->containsKey("key1"));
            EXPECT_EQ(d->objectForKey("key" + std::to_string(size)), Value("new"));
            EXPECT_EQ(d->objectForKey("key2"), Value(-2));
            // For size 3 this loop has nothing to do, as key0 to key2 are the only original keys.
            for (int i = 3; i < size; ++i) EXPECT_EQ(d->objectForKey("key" + std::to_string(i)), Value(i));
        }
        EXPECT_EQ(source.count(), static_cast<std::size_t>(size));
        for (int i = 0; i < size; ++i) EXPECT_EQ(source.objectForKey("key" + std::to_string(i)), Value(i));
        EXPECT_FALSE(source.containsKey("key" + std::to_string(size)));
    }
}

// Sizes around the point where a lookup table takes over from scanning.
TEST(DictionaryLookup, CorrectAcrossSizesAndRemovals) {
    for (int size : {0, 1, 7, 8, 9, 16, 17, 100}) {
        SCOPED_TRACE(size);
        auto d = MutableDictionary::make();
        for (int i = 0; i < size; ++i) d.setObject(i, "key" + std::to_string(i));
        // Removes key0, key3, key6 and so on, so the very first entry goes and the survivors move
        // up by differing amounts.
        for (int i = 0; i < size; i += 3) d.removeObjectForKey("key" + std::to_string(i));
        int position = 0;
        for (int i = 0; i < size; ++i) {
            const std::string key = "key" + std::to_string(i);
            if (i % 3 == 0) {
                EXPECT_FALSE(d.containsKey(key));
            } else {
                EXPECT_EQ(d.objectForKey(key), Value(i));
                // The position counts survivors: with size 7, keys 1, 2, 4 and 5 must stand at 0,
                // 1, 2 and 3.
                EXPECT_EQ(d.entries()[static_cast<std::size_t>(position++)].key, key);
            }
        }
        EXPECT_EQ(d.count(), static_cast<std::size_t>(position));
        // A beginning shared by all the keys must not count as a match.
        EXPECT_FALSE(d.containsKey("key"));
    }
}

// Keys of one length that differ in a single byte, at every position, must stay apart, both in
// small dictionaries (which scan) and in large ones (which use the lookup table).
TEST(DictionaryLookup, KeysDifferingInOneByteAtAnyPosition) {
    EXPECT_EQ(MutableDictionary::make({{"", 1}, {"a", 2}}).objectForKey(""), Value(1));
    for (std::size_t length = 1; length <= 24; ++length) {
        SCOPED_TRACE(length);
        const std::string base(length, 'a');
        // The unchanged text comes first, followed by one variant for each position, so a length
        // of 3 gives aaa, baa, aba and aab.
        std::vector<std::string> keys{base};
        for (std::size_t at = 0; at < length; ++at) {
            std::string key = base;
            key[at] = 'b';
            keys.push_back(key);
        }
        auto small = MutableDictionary::make();
        auto large = MutableDictionary::make();
        // Ten other keys put the large dictionary past the size of 8 before the first similar key
        // arrives, so all of those go through the lookup table.
        for (int i = 0; i < 10; ++i) large.setObject(-i, "filler" + std::to_string(i));
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // Rebuilt on each round to hold the base key and at most one variant, which keeps it
            // small enough to be scanned for any length.
            small = MutableDictionary::make({{keys[0], 0}});
            if (i > 0) small.setObject(static_cast<int>(i), keys[i]);
            // In the first round the base key is the only one. Two entries in the later rounds
            // show that the variant was not taken for the base and written over it.
            EXPECT_EQ(small.count(), i > 0 ? 2u : 1u) << keys[i];
            EXPECT_EQ(small.objectForKey(keys[i]), Value(static_cast<int>(i))) << keys[i];
            large.setObject(static_cast<int>(i), keys[i]);
        }
        EXPECT_EQ(large.count(), 10 + keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(large.objectForKey(keys[i]), Value(static_cast<int>(i))) << keys[i];
        EXPECT_FALSE(large.containsKey(std::string(length, 'c')));
        // One byte longer with the same beginning, so the lengths have to be compared as well as
        // the bytes.
        EXPECT_FALSE(large.containsKey(base + "a"));
    }
}

TEST(DictionaryLookup, TenThousandKeys) {
    constexpr int kCount = 10000;
    auto d = MutableDictionary::make();
    for (int i = 0; i < kCount; ++i) d.setObject(i, "device-" + std::to_string(i));
    ASSERT_EQ(d.count(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(d.objectForKey("device-" + std::to_string(i)), Value(i));
    EXPECT_FALSE(d.containsKey("device-10000"));

    // Replaces half the values without adding keys, so count and order must stay as they were
    // until the removals below.
    for (int i = 0; i < kCount; i += 2) d.setObject(-i, "device-" + std::to_string(i));
    d.removeObjectsForKeys({"device-1", "device-9999"});
    EXPECT_EQ(d.count(), static_cast<std::size_t>(kCount - 2));
    EXPECT_EQ(d.entries().front().key, "device-0");
    // With device-1 gone, device-2 has moved up to the second place. Removing device-9999 likewise
    // makes device-9998 the last one.
    EXPECT_EQ(d.entries()[1].key, "device-2");
    EXPECT_EQ(d.entries().back().key, "device-9998");
    for (int i = 0; i < kCount; ++i) {
        const Value v = d.objectForKey("device-" + std::to_string(i));
        if (i == 1 || i == 9999) {
            ASSERT_TRUE(v.isNil());
        } else {
            ASSERT_EQ(v, Value(i % 2 == 0 ? -i : i));
        }
    }

    Dictionary frozen = d.copy();
    auto reordered = MutableDictionary::make();
    // The same entries in opposite order must be equal and have the same hash, so the hash may not
    // depend on the order in which entries are visited.
    for (auto it = d.entries().rbegin(); it != d.entries().rend(); ++it) reordered.setObject(it->value, it->key);
    EXPECT_TRUE(frozen.isEqual(reordered));
    EXPECT_EQ(Value(frozen).hash(), Value(reordered).hash());

    auto edited = frozen.mutableCopy();
    edited.removeObjectForKey("device-0");
    edited.setObject("new", "device-new");
    // Ten thousand entries may be shared between copies for a while, but the first edit has to
    // separate them: the frozen one keeps device-0 and does not see device-new.
    EXPECT_TRUE(frozen.containsKey("device-0"));
    EXPECT_FALSE(frozen.containsKey("device-new"));
    EXPECT_FALSE(edited.containsKey("device-0"));
    EXPECT_EQ(edited.objectForKey("device-new"), Value("new"));
    for (int i = 2; i < kCount; i += 97) EXPECT_EQ(edited.objectForKey("device-" + std::to_string(i)), frozen.objectForKey("device-" + std::to_string(i)));
}

// Random edits against a plain ordered list: the lookup table must follow every insertion,
// replacement and removal, with order kept.
TEST(DictionaryLookup, MatchesAReferenceModelUnderRandomEdits) {
    std::mt19937 random(7);
    auto d = MutableDictionary::make();
    std::vector<std::pair<std::string, int>> model;
    for (int step = 0; step < 30000; ++step) {
        // With 400 possible keys and 30000 steps the same ones come back again and again, so keys
        // are replaced, removed and added anew many times.
        const std::string key = "k" + std::to_string(random() % 400);
        auto it = std::find_if(model.begin(), model.end(), [&](const auto& entry) { return entry.first == key; });
        if (random() % 3 == 0) {
            // Also called for keys that are not there, which must change nothing.
            d.removeObjectForKey(key);
            if (it != model.end()) model.erase(it);
        } else {
            d.setObject(step, key);
            // The model repeats the ordering rule: a known key is changed in place and a new one
            // goes to the end.
            if (it != model.end()) it->second = step;
            else model.emplace_back(key, step);
        }
        // The full comparison runs after every thousandth step, 30 times in all, and stops the
        // test at the first difference.
        if (step % 1000 == 999) {
            ASSERT_EQ(d.count(), model.size());
            for (std::size_t i = 0; i < model.size(); ++i) {
                ASSERT_EQ(d.entries()[i].key, model[i].first);
                ASSERT_EQ(d.objectForKey(model[i].first), Value(model[i].second));
            }
            // Asks for all possible keys, so that a removed key still reachable through the lookup
            // table is found too.
            for (int k = 0; k < 400; ++k) {
                const std::string probe = "k" + std::to_string(k);
                const bool present = std::any_of(model.begin(), model.end(), [&](const auto& e) { return e.first == probe; });
                ASSERT_EQ(d.containsKey(probe), present) << probe;
            }
        }
    }
}

// Keys a dictionary lacks and indexes past an array's end read as nil, checked against a plain map
// and vector. The stored values include null, false, zero and empty ones, which are not nil.
TEST(DictionaryLookup, MissesReadAsNilLikeAReferenceModel) {
    std::vector<std::string> many;
    for (int i = 0; i < 20; ++i) many.push_back("k" + std::to_string(i));
    const std::vector<std::vector<std::string>> keySets = {
        {},
        {"a"},
        {"", "a"},
        {"ab", "abc", "abcd"},
        {"power", "input", "volume"},
        {"12345678", "123456789", "1234567890123456", "12345678901234567"},
        many,  // past the size where a lookup table takes over
    };
    // Values that are easily mistaken for nothing. A read that tested for truth or emptiness
    // instead of nil would report these as missing.
    const std::vector<Value> stored = {Value::null(), false, 0, "", Array::make(), Dictionary::make(), "on"};
    for (const auto& keys : keySets) {
        SCOPED_TRACE(keys.size());
        std::map<std::string, Value> model;
        auto mutableDictionary = MutableDictionary::make();
        std::vector<Value> elements;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const Value& value = stored[i % stored.size()];
            model[keys[i]] = value;
            mutableDictionary.setObject(value, keys[i]);
            elements.push_back(value);
        }
        std::vector<std::string> probes{"", "missing", "k20"};
        for (const std::string& key : keys) {
            // Near misses around each key: one byte longer, a NUL added, one byte shorter and the
            // last byte replaced. The NUL case would match by mistake if keys were compared as C
            // strings.
            probes.insert(probes.end(), {key, key + "x", key + '\0'});
            if (!key.empty()) probes.insert(probes.end(), {key.substr(0, key.size() - 1), key.substr(0, key.size() - 1) + '?'});
        }
        const Dictionary dictionary = mutableDictionary.copy();
        for (const std::string& probe : probes) {
            SCOPED_TRACE(probe);
            const auto found = model.find(probe);
            const Value expected = found == model.end() ? Value() : found->second;
            for (const Value& read : {dictionary.objectForKey(probe), mutableDictionary.objectForKey(probe), Value(dictionary).objectForKey(probe)}) {
                // The kind is compared too, because false and 0 are equal as values and a mix-up
                // between them would pass the equality check alone.
                EXPECT_EQ(read.kind(), expected.kind());
                EXPECT_EQ(read, expected);
            }
            EXPECT_EQ(dictionary.containsKey(probe), found != model.end());
            // Typed reads must agree with reading the value first and asking it for its kind, both
            // for misses and for stored values of another kind.
            EXPECT_EQ(dictionary.stringForKey(probe), expected.asString());
            EXPECT_EQ(dictionary.boolForKey(probe), expected.asBool());
        }

        const Array array = Array::make(elements);
        // Huge indexes are included because computing an address or a sum from them before the
        // range check could wrap around. The loop then adds the valid indexes and three past the
        // end.
        std::vector<std::size_t> indexes{SIZE_MAX, SIZE_MAX / 2};
        for (std::size_t i = 0; i < elements.size() + 3; ++i) indexes.push_back(i);
        for (const std::size_t index : indexes) {
            SCOPED_TRACE(index);
            const Value expected = index < elements.size() ? elements[index] : Value();
            for (const Value& read : {array.objectAtIndex(index), Value(array).objectAtIndex(index)}) {
                EXPECT_EQ(read.kind(), expected.kind());
                EXPECT_EQ(read, expected);
            }
        }
    }
}

TEST(SetElements, MatchesAReferenceModelUnderRandomEdits) {
    std::mt19937 random(11);
    auto s = MutableSet::make();
    std::vector<int> model;
    for (int step = 0; step < 20000; ++step) {
        const int element = static_cast<int>(random() % 300);
        auto it = std::find(model.begin(), model.end(), element);
        if (random() % 2 == 0) {
            // The element was added as an integer and is removed as a real, so the lookup has to
            // go by equality and by hashes that agree across number kinds.
            s.removeObject(static_cast<double>(element));
            if (it != model.end()) model.erase(it);
        } else {
            s.addObject(element);
            // Adding an element that is already there must neither duplicate it nor move it to the
            // end.
            if (it == model.end()) model.push_back(element);
        }
    }
    ASSERT_EQ(s.count(), model.size());
    for (std::size_t i = 0; i < model.size(); ++i) EXPECT_EQ(s.values()[i], Value(model[i]));
    for (int element = 0; element < 300; ++element)
        EXPECT_EQ(s.containsObject(element), std::find(model.begin(), model.end(), element) != model.end());
}

// --- Arrays ---------------------------------------------------------------------------------

TEST(ArrayEditing, NilIsIgnoredAndIndexesOutOfRangeChangeNothing) {
    // The nil is dropped while the array is made, so the two numbers end up at 0 and 1.
    auto a = MutableArray::make({1, Value(), 2});
    EXPECT_EQ(a.count(), 2u);
    a.addObject(Value());
    a.insertObject(Value(), 0);
    // The array has two elements, so index 5 would leave a gap and the call is ignored.
    a.insertObject(9, 5);
    a.replaceObjectAtIndex(7, 3);
    // Replacing with nil is ignored as well. This differs from a dictionary, where setting nil
    // removes the entry.
    a.replaceObjectAtIndex(0, Value());
    a.removeObjectAtIndex(2);
    EXPECT_TRUE(a.isEqual(Array::make({1, 2})));

    a.insertObject(0, 0);
    // An index equal to the count is allowed when inserting and adds at the end; for removing, as
    // with index 2 above, it is out of range.
    a.insertObject(3, 3);
    a.replaceObjectAtIndex(1, "one");
    EXPECT_TRUE(a.isEqual(Array::make({0, "one", 2, 3})));
    EXPECT_EQ(a.firstObject(), Value(0));
    EXPECT_EQ(a.lastObject(), Value(3));
    a.removeObjectAtIndex(0);
    a.removeLastObject();
    EXPECT_TRUE(a.isEqual(Array::make({"one", 2})));
    a.removeAllObjects();
    // Removing the last element of an empty array does nothing.
    a.removeLastObject();
    EXPECT_TRUE(a.firstObject().isNil());
    EXPECT_TRUE(a.lastObject().isNil());
}

TEST(ArrayEditing, RemoveObjectRemovesEveryEqualElement) {
    // 1, true and 1.0 are equal to one another and go together. The text "1" is no number, so it
    // stays and moves up to index 1.
    auto a = MutableArray::make({1, true, 1.0, 2, "1"});
    a.removeObject(a.objectAtIndex(0));  // an element of the array itself
    EXPECT_TRUE(a.isEqual(Array::make({2, "1"})));
    EXPECT_EQ(a.indexOfObject("1"), 1u);
    EXPECT_EQ(a.indexOfObject(3), std::nullopt);
    EXPECT_TRUE(a.containsObject(2.0));
}

TEST(ArrayEditing, AddingAnArrayToItself) {
    auto a = MutableArray::make({1, 2});
    // The array grows while it is also the source, so the call must add the two original elements
    // and neither follow its own growth nor read storage it has moved away from.
    a.addObjectsFromArray(a);
    EXPECT_TRUE(a.isEqual(Array::make({1, 2, 1, 2})));
    // This gives direct access to the stored elements, so the change is seen through any handle to
    // the array.
    a.mutableValues().front() = 5;
    EXPECT_EQ(Value(a).objectAtIndex(0), Value(5));
}

// --- Sets -----------------------------------------------------------------------------------

TEST(SetElements, UniqueByIsEqualInInsertionOrder) {
    // The three forms of one count as a single element, the text "1" is another and nil is not
    // stored, which leaves two.
    auto s = MutableSet::make({1, true, 1.0, "1", Value()});
    EXPECT_EQ(s.count(), 2u);
    EXPECT_EQ(s.values()[0], Value(1));
    EXPECT_EQ(s.values()[1], Value("1"));
    s.addObject(Array::make({1}));
    // Equal to the array just added, since true equals 1 and mutability does not matter, so the
    // count goes up by one for the two calls.
    s.addObject(MutableArray::make({true}));
    EXPECT_EQ(s.count(), 3u);
    s.removeObject(1.0);
    EXPECT_FALSE(s.containsObject(1));
    EXPECT_TRUE(s.containsObject(Array::make({1.0})));
    s.removeAllObjects();
    EXPECT_EQ(s.count(), 0u);
}

TEST(SetElements, LargeSetLookups) {
    auto s = MutableSet::make();
    for (int i = 0; i < 2000; ++i) s.addObject(i);
    for (int i = 0; i < 2000; ++i) s.addObject(static_cast<double>(i));  // equal numbers: no new elements
    EXPECT_EQ(s.count(), 2000u);
    for (int i = 0; i < 2000; i += 2) s.removeObject(i);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(s.containsObject(i), i % 2 == 1);
    // With the even numbers removed, 1 is the oldest element left and has moved to the front.
    EXPECT_EQ(s.values().front(), Value(1));

    // The copy is taken after many removals, so it has to carry over a lookup that is right for
    // the moved elements and then stay as it is while the source changes.
    Set frozen = s.copy();
    s.removeObject(1);
    s.addObject("late");
    EXPECT_TRUE(frozen.containsObject(1));
    EXPECT_FALSE(frozen.containsObject("late"));
    EXPECT_TRUE(frozen.containsObject(1999));
    EXPECT_TRUE(s.containsObject("late"));
}

// --- Text forms -----------------------------------------------------------------------------

TEST(ValueDescription, NestedContainersInTheOldPropertyListStyle) {
    auto d = Dictionary::make({
        {"key", "value"},
        {"other key", 1},
        {"list", Array::make({1, "two words", 1.5, true, Array::make()})},
        {"nested", Dictionary::make({{"empty", ""}, {"quote", "say \"hi\"\\\n"}, {"path", "/a/b-c_d.e:f$"}})},
        {"null", Value::null()},
        {"data", Bytes{1, 2, 3, 4}},
        {"date", kSampleDate},
        {"set", Set::make({"x"})},
    });
    // Inside a container, text is written bare when it is made of plain characters, which here
    // include / - _ . : and $, and quoted when it is empty or has spaces or other signs. Quotes,
    // backslashes and line ends are escaped. Dates and null are quoted, data is not. A nested
    // level is indented by four more spaces, and an empty array still takes two lines.
    EXPECT_EQ(Value(d).description(),
              "{\n"
              "    key = value;\n"
              "    \"other key\" = 1;\n"
              "    list = (\n"
              "        1,\n"
              "        \"two words\",\n"
              "        1.5,\n"
              "        1,\n"
              "        (\n"
              "        )\n"
              "    );\n"
              "    nested = {\n"
              "        empty = \"\";\n"
              "        quote = \"say \\\"hi\\\"\\\\\\n\";\n"
              "        path = /a/b-c_d.e:f$;\n"
              "    };\n"
              "    null = \"<null>\";\n"
              "    data = {length = 4, bytes = 0x01020304};\n"
              "    date = \"2024-05-06 07:08:09 +0000\";\n"
              "    set = {(\n"
              "        x\n"
              "    )};\n"
              "}");
}

TEST(ValueDescription, Leaves) {
    // Forty bytes are too many to print in full: the text shows the first 16, 00 to 0f, and the
    // last 8, 20 to 27, with dots between them.
    Bytes longData(40);
    for (std::size_t i = 0; i < longData.size(); ++i) longData[i] = static_cast<std::uint8_t>(i);
    // At the top level text is printed as it is, without the quotes it gets inside a container.
    // Dates go down to the whole second: adding 0.75 s changes nothing, and half a second before
    // 1970 prints as 23:59:59 of the day before, not as midnight.
    const std::vector<std::pair<Value, std::string>> cases = {
        {"two words", "two words"},
        {"", ""},
        {Value(), "(null)"},
        {Value::null(), "<null>"},
        {true, "1"},
        {false, "0"},
        {-42, "-42"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {1.0, "1"},
        {0.1, "0.1"},
        {1e20, "1e+20"},
        {-2.5e-7, "-2.5e-07"},
        {Bytes{}, "{length = 0, bytes = 0x}"},
        {longData, "{length = 40, bytes = 0x000102030405060708090a0b0c0d0e0f ... 2021222324252627}"},
        {kSampleDate.dateByAddingTimeInterval(0.75), "2024-05-06 07:08:09 +0000"},
        {Date::dateWithTimeIntervalSince1970(-0.5), "1969-12-31 23:59:59 +0000"},
        {Array::make(), "(\n)"},
        {Dictionary::make(), "{\n}"},
    };
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(value.description(), text);
    }
}

TEST(ValueDescription, TypeNames) {
    // Booleans, integers and reals share one type name, so the name alone does not tell them
    // apart. Containers do show whether they are mutable.
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value(), "(null)"},
        {Value::null(), "NSNull"},
        {true, "NSNumber"},
        {1, "NSNumber"},
        {1.5, "NSNumber"},
        {"s", "NSString"},
        {Bytes{}, "NSData"},
        {kSampleDate, "NSDate"},
        {Array::make(), "NSArray"},
        {MutableArray::make(), "NSMutableArray"},
        {Dictionary::make(), "NSDictionary"},
        {MutableDictionary::make(), "NSMutableDictionary"},
        {Set::make(), "NSSet"},
        {MutableSet::make(), "NSMutableSet"},
    };
    for (const auto& [value, name] : cases) EXPECT_EQ(value.typeName(), name);
}

TEST(ValueConstruction, NullPointersGiveNil) {
    // A null C string must be caught before its length is measured; the cast picks the constructor
    // for text.
    EXPECT_TRUE(Value(static_cast<const char*>(nullptr)).isNil());
    EXPECT_TRUE(Value(std::shared_ptr<const Bytes>()).isNil());
    auto shared = std::make_shared<const Bytes>(Bytes{1, 2});
    // The same pointer comes back, so the bytes are shared with the caller and not copied.
    EXPECT_EQ(Value(shared).asData(), shared);
    // A plain literal is measured up to its first NUL, so just "a" is converted. The next line
    // passes the length along with the text, and all three bytes survive.
    EXPECT_EQ(stringFromBytes(bytesFromString("a\0b")), std::string("a\0b", 1));
    EXPECT_EQ(stringFromBytes(bytesFromString(std::string_view("a\0b", 3))), std::string("a\0b", 3));
}

TEST(DateClock, NowFollowsTheSystemClock) {
    const Date before = Date::now();
    const Date after = Date::now();
    // Equal readings are allowed, since the clock may not have moved on between the two calls.
    EXPECT_LE(before, after);
    EXPECT_GT(before.timeIntervalSince1970(), 1700000000.0);
    // An instant ahead of now gives a positive interval. The 5 seconds of tolerance allow for a
    // slow or busy machine.
    EXPECT_NEAR(before.dateByAddingTimeInterval(60).timeIntervalSinceNow(), 60.0, 5.0);
    // Sub-second precision: two readings in a row differ, or at least one is not a whole second.
    EXPECT_TRUE(before != after || before.timeIntervalSince1970() != std::floor(before.timeIntervalSince1970()));
}

}  // namespace
