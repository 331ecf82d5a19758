#pragma once
// Value: the property-list value of the hub, with the sharing rules of the platform's objects.
//
// What it is for
//   Every record that crosses a subsystem (room, device, activity, granule, feedback, the whole
//   configuration document) is a tree of these values. They behave like object pointers, not like
//   C++ values: copying a Value shares the node behind it, so a change made through one holder of a
//   mutable container is seen by every holder.
//
// Kinds
//   nil (no object: "returns nothing"), null (the single null object), boolean, integer (64-bit,
//   signed or unsigned), real, string (UTF-8), data (bytes), date, array, dictionary, set.
//   Containers never hold nil: adding nil is ignored.
//
// Construction
//   Value v;                          // nil
//   Value::null();                    // the null object
//   Value(true), Value(42), Value(uint64_t(1) << 63), Value(1.5), Value("text"), Value(bytes),
//   Value(Date::now())
//   Dictionary::make({{"uuid", "A"}, {"port", 80}})     // immutable
//   MutableDictionary::make()                           // mutable, empty
//   Array::make({1, "two"}), MutableArray::make()
//
// Reading (type-tested: another kind yields nothing)
//   v.asString() -> std::optional<std::string>      v.asInteger() -> std::optional<int64_t>
//   v.asDictionary() -> OptionalContainer<Dictionary>, a std::optional (see Looping)
//   v.asMutableDictionary() only for a mutable one
//   d.stringForKey("uuid"), d.dictionaryForKey("state"), d.objectForKey("x") (nil when absent)
//   Numbers read across their kinds the way the platform's number does: a boolean reads as 0 or 1,
//   a real as its truncated integer (saturated beyond the int64 range, NaN as 0), an unsigned
//   value above INT64_MAX through asInteger() as its wrapped bits. Strings never read as numbers.
//   The accessors of Value itself pass nil through, the way a message to nil does:
//   v.objectForKey("a").objectForKey("b") is nil when any step is missing.
//
// Editing (mutable containers only)
//   Dictionaries keep insertion order; setting an existing key keeps its place; removing keeps the
//   order of the rest; lookups stay fast for large dictionaries and sets. An index out of range
//   (insert past the end, replace or remove beyond it) changes nothing, where the platform would
//   raise: a hub keeps running.
//
// Looping
//   for (const Value& v : array)                     an Array or Dictionary you hold
//   for (const Value& v : *value.asArray())          straight from a Value (after testing it)
//   The container accessors return an OptionalContainer: dereferencing a temporary one yields the
//   container itself (a handle sharing the node), which the loop holds until it ends.
//
// Copying
//   copy()          an immutable container (an immutable one returns itself); leaves are shared
//   mutableCopy()   a new mutable shallow copy; strings and data (immutable here) return themselves;
//                   nil for numbers, null and dates
//   deepCopy(), deepMutableCopy()  new containers all the way down, immutable or mutable; leaves shared
//   Empty immutable containers of one kind are all the same node, as on the platform.
//
// Publishing (the one writer of a tree that other threads read)
//   freeze()        turns a mutable container immutable in place, with every mutable container
//                   reached through mutable ones; immutable subtrees are left alone (already
//                   frozen and shared). Only for a writer that made those containers itself and has
//                   not yet handed them out. A Mutable... handle kept past freeze() raises Exception
//                   (NSInternalInconsistencyException) instead of changing what readers share.
//
// Equality and identity
//   a == b is the platform's isEqual: numbers compare by value across kinds (true == 1 == 1.0),
//   exactly (2^53 + 1 is not 2^53 as a real; an unsigned 2^63 is not int64 -2^63), strings and
//   data by their bytes, dates by instant, containers deeply, dictionaries and sets regardless of
//   order. Two nils are equal, and NaN equals NaN, so that every value equals itself.
//   a.isIdenticalTo(b) tests that both hold the very same node (scalars: the same kind and bits).
//   hash() agrees with isEqual (an integral real hashes like the integer); containers nested
//   inside containers contribute only their count to it.
//
// Text
//   description() is the "%@" form: see the comment at the declaration. typeName() gives
//   "NSNumber" for booleans too (one number family, as the type tests of the platform see it).
//
// Threads
//   Reading is safe from several threads; mutating a container is not. A tree that several
//   threads read is published frozen, and its one writer copies the path it changes.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/Date.h"

using Bytes = std::vector<std::uint8_t>;

class Array;
class MutableArray;
class Dictionary;
class MutableDictionary;
class Set;
class MutableSet;
struct ValueNode;

// What the container accessors return: a std::optional whose `*` and value() on a temporary give
// the container by value (a cheap handle) instead of a reference into the dying optional, so that
// `for (x : *v.asArray())` and `const Dictionary& d = *v.asDictionary();` hold what they use.
template <class Container>
class OptionalContainer : public std::optional<Container> {
    using Base = std::optional<Container>;

public:
    using Base::Base;
    OptionalContainer(Base other) : Base(std::move(other)) {}

    Container& operator*() & { return Base::operator*(); }
    const Container& operator*() const& { return Base::operator*(); }
    Container operator*() && { return std::move(Base::operator*()); }
    Container operator*() const&& { return Base::operator*(); }
    Container& value() & { return Base::value(); }
    const Container& value() const& { return Base::value(); }
    Container value() && { return std::move(Base::value()); }
    Container value() const&& { return Base::value(); }
};

class Value {
public:
    enum class Kind { Nil, Null, Boolean, Integer, Real, String, Data, Date, Array, Dictionary, Set };

    Value() = default;
    static Value null();

    Value(bool b);
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
    Value(T i) : Value(static_cast<std::int64_t>(i), false) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>, int> = 0>
    Value(T u) : Value(static_cast<std::int64_t>(static_cast<std::uint64_t>(u)), static_cast<std::uint64_t>(u) > INT64_MAX) {}
    Value(double d);
    Value(const char* s);  // nullptr gives nil
    Value(std::string s);
    Value(std::string_view s);
    Value(Bytes data);
    Value(std::shared_ptr<const Bytes> data);  // shares the bytes; nullptr gives nil
    Value(Date date);
    Value(const Array& array);
    Value(const Dictionary& dictionary);
    Value(const Set& set);

    Kind kind() const { return kind_; }
    bool isNil() const { return kind_ == Kind::Nil; }
    explicit operator bool() const { return kind_ != Kind::Nil; }
    bool isNull() const { return kind_ == Kind::Null; }
    bool isNumber() const { return kind_ == Kind::Boolean || kind_ == Kind::Integer || kind_ == Kind::Real; }
    bool isBoolean() const { return kind_ == Kind::Boolean; }
    bool isInteger() const { return kind_ == Kind::Integer; }
    bool isUnsignedInteger() const { return kind_ == Kind::Integer && unsigned_; }  // above INT64_MAX
    bool isReal() const { return kind_ == Kind::Real; }
    bool isString() const { return kind_ == Kind::String; }
    bool isData() const { return kind_ == Kind::Data; }
    bool isDate() const { return kind_ == Kind::Date; }
    bool isArray() const { return kind_ == Kind::Array; }
    bool isDictionary() const { return kind_ == Kind::Dictionary; }
    bool isSet() const { return kind_ == Kind::Set; }
    bool isContainer() const { return isArray() || isDictionary() || isSet(); }
    bool isMutable() const;  // a mutable array, dictionary or set

    // Numbers (any of boolean, integer, real); nothing for every other kind.
    std::optional<bool> asBool() const;
    std::optional<std::int64_t> asInteger() const;
    std::optional<std::uint64_t> asUnsigned() const;
    std::optional<double> asDouble() const;

    std::optional<std::string> asString() const;
    const std::string* stringPointer() const;  // valid while any holder keeps the node; nullptr for another kind
    std::shared_ptr<const Bytes> asData() const;  // nullptr for another kind
    std::optional<Date> asDate() const;
    OptionalContainer<Array> asArray() const;
    OptionalContainer<MutableArray> asMutableArray() const;
    OptionalContainer<Dictionary> asDictionary() const;
    OptionalContainer<MutableDictionary> asMutableDictionary() const;
    OptionalContainer<Set> asSet() const;
    OptionalContainer<MutableSet> asMutableSet() const;

    // Nil-passing shortcuts: nil unless this is a dictionary (or array) holding the entry.
    Value objectForKey(std::string_view key) const;
    Value objectAtIndex(std::size_t index) const;
    std::size_t count() const;  // elements of a container, 0 for every other kind

    Value copy() const;
    Value mutableCopy() const;  // nil for kinds that have no mutable form (numbers, null, dates)
    Value deepCopy() const;
    Value deepMutableCopy() const;
    Value freeze() const;  // returns this value, now immutable all the way down its mutable part

    bool isEqual(const Value& other) const;
    bool isIdenticalTo(const Value& other) const;
    std::size_t hash() const;  // consistent with isEqual

    // The platform's text form: strings as they are, containers in the old property-list style,
    // one entry a line, nested containers indented by four spaces a level, in insertion order:
    //   {                          (               {(
    //       key = value;               1,              a,
    //       "other key" = 1;           two             b
    //   }                          )               )}
    // Inside containers, strings, dates and null are quoted when they hold anything other than
    // [A-Za-z0-9_$./:-] or are empty (\" \\ \n \r \t escaped, other control characters as octal).
    // Numbers: integers as such, reals in the shortest form that reads back ("1.5", "1", "1e+20"),
    // booleans as 1 and 0. Data: "{length = 4, bytes = 0x01020304}" (longer than 24 bytes: the
    // first 16 and the last 8 bytes around " ... "). Dates: "2024-05-06 07:08:09 +0000" (UTC).
    // Null: "<null>"; nil: "(null)".
    std::string description() const;
    // The platform's class name, for log lines ("NSDictionary", "NSMutableArray", "NSNumber", ...).
    std::string typeName() const;

private:
    friend class Array;
    friend class Dictionary;
    friend class Set;
    Value(std::int64_t i, bool isUnsigned);
    Value(Kind kind, std::shared_ptr<ValueNode> node);

    Kind kind_ = Kind::Nil;
    bool unsigned_ = false;
    union {
        bool boolean_;
        std::int64_t integer_ = 0;
        double real_;
    };
    std::shared_ptr<ValueNode> node_;  // strings, data, containers
};

inline bool operator==(const Value& a, const Value& b) { return a.isEqual(b); }

// Writes the description (so that test failures and streams show the value).
std::ostream& operator<<(std::ostream& out, const Value& value);

struct ValueHash {
    std::size_t operator()(const Value& v) const { return v.hash(); }
};

// --- Arrays ---------------------------------------------------------------------------------

class Array {
public:
    static Array make(std::initializer_list<Value> values = {});
    static Array make(std::vector<Value> values);

    std::size_t count() const;
    bool empty() const { return count() == 0; }
    Value objectAtIndex(std::size_t index) const;  // nil past the end
    Value firstObject() const;
    Value lastObject() const;
    bool containsObject(const Value& value) const;
    std::optional<std::size_t> indexOfObject(const Value& value) const;  // by isEqual
    const std::vector<Value>& values() const;
    auto begin() const { return values().begin(); }
    auto end() const { return values().end(); }

    bool isMutable() const;
    Array copy() const;
    MutableArray mutableCopy() const;
    bool isEqual(const Array& other) const;
    bool isIdenticalTo(const Array& other) const { return node_ == other.node_; }

protected:
    friend class Value;
    explicit Array(std::shared_ptr<ValueNode> node) : node_(std::move(node)) {}
    std::shared_ptr<ValueNode> node_;
};

class MutableArray : public Array {
public:
    static MutableArray make(std::initializer_list<Value> values = {});
    static MutableArray make(std::vector<Value> values);

    void addObject(Value value);
    void addObjectsFromArray(const Array& array);
    void insertObject(Value value, std::size_t index);  // index <= count
    void replaceObjectAtIndex(std::size_t index, Value value);
    void removeObjectAtIndex(std::size_t index);
    void removeObject(const Value& value);  // every element equal to it
    void removeLastObject();
    void removeAllObjects();
    std::vector<Value>& mutableValues();  // in-place edits (sorting); nil must not be stored

private:
    friend class Value;
    friend class Array;
    explicit MutableArray(std::shared_ptr<ValueNode> node) : Array(std::move(node)) {}
};

// --- Dictionaries ---------------------------------------------------------------------------
// Keys are strings. Entries keep their insertion order (a replaced value keeps its place).

struct DictionaryEntry {
    std::string key;
    Value value;
};

class Dictionary {
public:
    static Dictionary make(std::initializer_list<std::pair<std::string_view, Value>> entries = {});
    // Entries in order, as setObject() one by one would leave them (a repeated key keeps its first
    // place and its last value; a nil value removes its key). The list becomes the dictionary's own.
    static Dictionary make(std::vector<DictionaryEntry> entries);

    std::size_t count() const;
    bool empty() const { return count() == 0; }
    Value objectForKey(std::string_view key) const;  // nil when absent
    bool containsKey(std::string_view key) const;
    std::vector<std::string> allKeys() const;
    std::vector<Value> allValues() const;
    const std::vector<DictionaryEntry>& entries() const;
    auto begin() const { return entries().begin(); }
    auto end() const { return entries().end(); }

    // Type-tested reads: nothing when absent or of another kind.
    std::optional<std::string> stringForKey(std::string_view key) const;
    std::optional<std::int64_t> integerForKey(std::string_view key) const;
    std::optional<double> doubleForKey(std::string_view key) const;
    std::optional<bool> boolForKey(std::string_view key) const;
    std::shared_ptr<const Bytes> dataForKey(std::string_view key) const;
    std::optional<Date> dateForKey(std::string_view key) const;
    OptionalContainer<Array> arrayForKey(std::string_view key) const;
    OptionalContainer<Dictionary> dictionaryForKey(std::string_view key) const;
    OptionalContainer<MutableArray> mutableArrayForKey(std::string_view key) const;
    OptionalContainer<MutableDictionary> mutableDictionaryForKey(std::string_view key) const;

    bool isMutable() const;
    Dictionary copy() const;
    MutableDictionary mutableCopy() const;
    bool isEqual(const Dictionary& other) const;
    bool isIdenticalTo(const Dictionary& other) const { return node_ == other.node_; }

protected:
    friend class Value;
    friend class MutableDictionary;  // takes another dictionary's lookup table along with its entries
    explicit Dictionary(std::shared_ptr<ValueNode> node) : node_(std::move(node)) {}
    std::shared_ptr<ValueNode> node_;
};

class MutableDictionary : public Dictionary {
public:
    static MutableDictionary make(std::initializer_list<std::pair<std::string_view, Value>> entries = {});
    static MutableDictionary make(std::vector<DictionaryEntry> entries);  // as Dictionary::make
    // As make(), for a list whose keys the caller knows to be distinct and whose values are never
    // nil: the list becomes the entries as it is, with no key compared (a debug build checks).
    static MutableDictionary makeDistinct(std::vector<DictionaryEntry> entries);

    void setObject(Value value, std::string_view key);  // a nil value removes the key
    void removeObjectForKey(std::string_view key);
    void removeObjectsForKeys(const std::vector<std::string>& keys);
    void removeAllObjects();
    void addEntriesFromDictionary(const Dictionary& other);
    void setDictionary(const Dictionary& other);  // replace all entries

private:
    friend class Value;
    friend class Dictionary;
    explicit MutableDictionary(std::shared_ptr<ValueNode> node) : Dictionary(std::move(node)) {}
};

// --- Sets -----------------------------------------------------------------------------------
// Unordered in meaning (equality ignores order); enumeration follows insertion order.

class Set {
public:
    static Set make(std::initializer_list<Value> values = {});

    std::size_t count() const;
    bool containsObject(const Value& value) const;
    const std::vector<Value>& values() const;
    auto begin() const { return values().begin(); }
    auto end() const { return values().end(); }

    bool isMutable() const;
    Set copy() const;
    MutableSet mutableCopy() const;
    bool isEqual(const Set& other) const;

protected:
    friend class Value;
    explicit Set(std::shared_ptr<ValueNode> node) : node_(std::move(node)) {}
    std::shared_ptr<ValueNode> node_;
};

class MutableSet : public Set {
public:
    static MutableSet make(std::initializer_list<Value> values = {});
    void addObject(Value value);  // no effect when an equal value is present
    void removeObject(const Value& value);
    void removeAllObjects();

private:
    friend class Value;
    friend class Set;
    explicit MutableSet(std::shared_ptr<ValueNode> node) : Set(std::move(node)) {}
};

// Bytes <-> text without conversion (UTF-8 in, UTF-8 out).
Bytes bytesFromString(std::string_view text);
std::string stringFromBytes(const Bytes& bytes);
