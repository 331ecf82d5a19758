/*
 * Implements a dynamically typed value with its array, dictionary and set handles. Scalars sit in
 * the Value itself, while text, bytes and containers live in shared nodes, so copying a handle
 * shares the node and a change made through one mutable handle shows in the others. Containers
 * keep their elements in an ordered vector; dictionaries and sets add a hash index once they
 * outgrow a linear scan. Mutators pass through writable(), which throws after freeze(). Nil stands
 * for absence, so the adding methods drop it or treat it as a removal. Equality and hash() must
 * stay in step, because the set index relies on both.
 */
#include "platform/Value.h"

#include "platform/Exception.h"
#include "platform/ShortTextHash.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <ostream>

// --- Nodes ----------------------------------------------------------------------------------
// A Value's kind says which node type sits behind node_; the casts below rely on that alone.

struct ValueNode {};

namespace {

struct StringNode : ValueNode {
    explicit StringNode(std::string s) : text(std::move(s)) {}
    std::string text;
};

struct DataNode : ValueNode {
    explicit DataNode(std::shared_ptr<const Bytes> b) : bytes(std::move(b)) {}
    std::shared_ptr<const Bytes> bytes;
};

// The common base of the three container nodes, so that isMutable can be read and cleared through
// containerNode() without knowing which container it is.
struct ContainerNode : ValueNode {
    explicit ContainerNode(bool m) : isMutable(m) {}
    bool isMutable;
};

// Open-addressing table (linear probing) of positions into an ordered vector, so that lookups in
// large containers do not scan. Small containers scan (quicker below a handful of entries) and keep
// no table. Each slot keeps 32 bits of its element's hash, so growing and removing never hash a
// key again. The table only changes with mutations, never with reads: concurrent readers are safe.
class PositionIndex {
public:
    // Eight elements are still scanned; the ninth brings the table into being.
    static constexpr std::size_t kThreshold = 8;

    // An empty slot vector is the sole sign that there is no table. Callers must test it before
    // find(), which has no slot to probe otherwise.
    bool active() const { return !slots_.empty(); }

    // Builds the table for `count` elements, or drops it for a small container.
    template <class HashAt>
    void rebuild(std::size_t count, HashAt hashAt) {
        slots_.clear();
        if (count <= kThreshold) {
            slots_.shrink_to_fit();
            return;
        }
        // At least two slots per element, rounded up to a power of two so that a mask can replace
        // the modulo. Nine elements ask for 18 and get 32. The empty slots this leaves are what
        // ends every probe.
        slots_.assign(std::bit_ceil(count * 2), Slot{});
        // Places elements without comparing them, so the caller must already know that they are
        // distinct.
        for (std::size_t position = 0; position < count; ++position) place(Slot{static_cast<std::uint32_t>(position + 1), mix(hashAt(position))});
    }

    // Builds the table for `count` elements known to be small enough to need none, or large, and
    // tells whether they are all distinct (`same(p, q)` compares two of them); false leaves no table.
    // `lengthAt(p)` is a length that equal elements share: an element whose length no earlier one
    // had is distinct from them without a comparison.
    template <class HashAt, class Same, class LengthAt>
    bool rebuildDistinct(std::size_t count, HashAt hashAt, Same same, LengthAt lengthAt) {
        slots_.clear();
        if (count <= kThreshold) {
            // One word of flags replaces most comparisons in a small container. For keys of
            // lengths 2, 5 and 2, the first two each set a new bit and are skipped, and only the
            // third is compared with the earlier ones.
            std::uint64_t lengthsSeen = 0;  // bit n: an element of length n came before (from 64 on, none is marked)
            for (std::size_t later = 0; later < count; ++later) {
                const std::size_t length = lengthAt(later);
                // Shifting by 64 or more would be undefined, so long elements get no bit and are
                // compared with all earlier ones.
                const std::uint64_t bit = length < 64 ? std::uint64_t{1} << length : 0;
                if (bit && !(lengthsSeen & bit)) {
                    lengthsSeen |= bit;
                    continue;
                }
                for (std::size_t earlier = 0; earlier < later; ++earlier)
                    if (same(earlier, later)) return false;
            }
            return true;
        }
        slots_.assign(std::bit_ceil(count * 2), Slot{});
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t position = 0; position < count; ++position) {
            const std::uint32_t mixed = mix(hashAt(position));
            std::size_t i = mixed & mask;
            // Two equal elements have equal hashes and so walk the same probe run: the later one
            // must meet the earlier one before it reaches an empty slot. Comparing along this run
            // is therefore enough to find any repeat.
            for (; slots_[i].position != 0; i = (i + 1) & mask) {
                if (slots_[i].hash == mixed && same(slots_[i].position - 1, position)) {
                    // Drops the half-built table, so that the caller can start again from an
                    // inactive index.
                    slots_.clear();
                    return false;
                }
            }
            slots_[i] = Slot{static_cast<std::uint32_t>(position + 1), mixed};
        }
        return true;
    }

    // The element at `position` (the last one) was appended; `hash` is its hash, read only while
    // the table is active (callers pass 0 otherwise, so that a small container hashes nothing).
    template <class HashAt>
    void appended(std::size_t position, std::size_t hash, HashAt hashAt) {
        // The element must already be in the caller's vector: when the threshold is crossed,
        // rebuild() hashes it through hashAt along with the others, and `hash` goes unused.
        const std::size_t count = position + 1;
        if (!active()) {
            if (count > kThreshold) rebuild(count, hashAt);
            return;
        }
        // Grows before placing, which keeps at least half the slots empty. A table of 32 takes 16
        // elements; the 17th makes 34 > 32 and doubles it to 64.
        if (count * 2 > slots_.size()) grow();
        place(Slot{static_cast<std::uint32_t>(position + 1), mix(hash)});
    }

    // The element at `position`, whose hash is `hash`, was erased; the ones after it moved down by one.
    void erased(std::size_t position, std::size_t hash) {
        // Erasing never drops a table, even when the count falls back to the threshold or below; a
        // later rebuild() does that.
        if (!active()) return;
        const std::size_t mask = slots_.size() - 1;
        const std::uint32_t mixed = mix(hash);
        // Searches by position and not by key, as the element has already left the vector. The
        // hash must be the one it was filed under, since the loop stops at nothing but the
        // matching slot.
        std::size_t hole = mixed & mask;
        while (slots_[hole].position != position + 1) hole = (hole + 1) & mask;
        // Backward-shift deletion: pull later members of the probe run into the hole when their
        // home slot allows it, so that no lookup stops early at the freed slot.
        for (std::size_t next = (hole + 1) & mask; slots_[next].position != 0; next = (next + 1) & mask) {
            const std::size_t home = slots_[next].hash & mask;
            // Tells whether the member's home lies after the hole and up to its own slot, going
            // round the end of the table. If so, moving it into the hole would put it before its
            // home, where no probe looks. With hole 30 and next 1 in 32 slots, home 31 stays put,
            // while home 30 moves into the hole.
            const bool homeBetween = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
            if (!homeBetween) {
                slots_[hole] = slots_[next];
                hole = next;
            }
        }
        // The last hole is cleared at the end, when no later member of the run needs it.
        slots_[hole] = Slot{};
        // The slots store positions, so those above the erased one must follow the vector down by
        // one. This visits the whole table, which makes an erase linear in its size.
        for (Slot& slot : slots_)
            if (slot.position > position + 1) --slot.position;
    }

    // Returns the position of the element that `matches` accepts. It needs an active table, and
    // the same hash function that filed the elements.
    template <class Matches>
    std::optional<std::size_t> find(std::size_t hash, Matches matches) const {
        const std::uint32_t mixed = mix(hash);
        const std::size_t mask = slots_.size() - 1;
        // Reaching an empty slot proves absence, because insertion fills the first free slot from
        // home and erased() closes the gaps. At least half the slots are empty, so the loop ends.
        for (std::size_t i = mixed & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.position == 0) return std::nullopt;
            if (slot.hash == mixed && matches(slot.position - 1)) return slot.position - 1;
        }
    }

private:
    struct Slot {
        std::uint32_t position = 0;  // position + 1; 0 marks an empty slot
        std::uint32_t hash = 0;      // the mixed hash: home slot, and a quick filter before comparing keys
    };

    // Keys such as small integers hash to themselves; spread them before masking.
    static std::uint32_t mix(std::size_t h) {
        // The shifts and odd multipliers let high bits influence the low ones. Without this, keys
        // such as 32, 64 and 96 would all land in slot 0 of a table with 32 slots.
        std::uint64_t x = h;
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        x ^= x >> 31;
        return static_cast<std::uint32_t>(x);
    }

    // Expects a free slot and an element that is not yet present; neither is checked here.
    void place(Slot slot) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = slot.hash & mask;
        while (slots_[i].position != 0) i = (i + 1) & mask;
        slots_[i] = slot;
    }

    void grow() {
        // After the swap `old` holds the previous slots and slots_ the empty table of twice the
        // size. Each element is placed anew because its home depends on the mask, using the stored
        // hash.
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (const Slot& slot : old)
            if (slot.position != 0) place(slot);
    }

    std::vector<Slot> slots_;
};

// Part of what Value::hash() returns for strings and dictionary keys. The dictionary index uses
// tableKeyHash instead, so the two must not be mixed when probing.
std::size_t keyHash(std::string_view key) { return std::hash<std::string_view>{}(key); }

// The hash a dictionary's lookup table files a key under (Value::hash() keeps keyHash).
std::size_t tableKeyHash(std::string_view key) { return static_cast<std::size_t>(shortTextHash(key)); }

// What a lookup that finds nothing refers to: made at compile time, so that a miss checks no
// guard, and never destroyed, like the empty containers below.
union ConstantNil {
    // As a union member the value is not destroyed automatically, and the empty destructor below
    // leaves it alone, so the reference from nilValue() stays usable during exit.
    Value value;
    constexpr ConstantNil() : value() {}
    ~ConstantNil() {}
};
constinit const ConstantNil kNil;

const Value& nilValue() { return kNil.value; }

struct ArrayNode : ContainerNode {
    ArrayNode(bool m, std::vector<Value> v) : ContainerNode(m), values(std::move(v)) {}
    std::vector<Value> values;
};

// Keys are mostly short: two overlapping word loads compare them without a call to memcmp.
bool sameBytes(const char* a, const char* b, std::size_t size) {
    // Copying through memcpy allows loads from unaligned addresses. The second argument serves to
    // choose the word size.
    const auto load = [](const char* at, auto word) {
        std::memcpy(&word, at, sizeof word);
        return word;
    };
    // Two words cover 8 to 16 bytes by overlapping. For 11 bytes they compare 0 to 7 and 3 to 10,
    // so no byte is missed and none outside the text is read.
    if (size >= 8) {
        if (size > 16) return std::memcmp(a, b, size) == 0;
        return load(a, std::uint64_t{}) == load(b, std::uint64_t{}) && load(a + size - 8, std::uint64_t{}) == load(b + size - 8, std::uint64_t{});
    }
    // The same overlap with 32-bit words for 4 to 7 bytes: a size of 5 compares 0 to 3 and 1 to 4.
    if (size >= 4) return load(a, std::uint32_t{}) == load(b, std::uint32_t{}) && load(a + size - 4, std::uint32_t{}) == load(b + size - 4, std::uint32_t{});
    for (std::size_t i = 0; i < size; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

bool sameKey(std::string_view a, std::string_view b) { return a.size() == b.size() && sameBytes(a.data(), b.data(), a.size()); }

// Entries keep insertion order in a vector, and the index maps key hashes to positions in it.
// Whatever changes `entries` must tell the index too, through appended(), erased() or reindex(),
// or lookups go to the wrong entry. Keys are distinct and no stored value is nil.
struct DictionaryNode : ContainerNode {
    explicit DictionaryNode(bool m) : ContainerNode(m) {}

    // The hash that find() and the index need: none for a small dictionary, which scans.
    std::size_t hashFor(std::string_view key) const { return index.active() ? tableKeyHash(key) : 0; }

    std::optional<std::size_t> find(std::string_view key) const { return index.active() ? findIndexed(key, tableKeyHash(key)) : scan(key); }

    // For callers that need the hash again after the lookup, as set() and remove() do. Pass the
    // result of hashFor(); it is ignored while the dictionary scans.
    std::optional<std::size_t> find(std::string_view key, std::size_t hash) const {
        return index.active() ? findIndexed(key, hash) : scan(key);
    }

    // Most lookups read small records, often for keys they do not hold: a tight scan, kept apart
    // from the table's probe so that it stays cheap to call.
    std::optional<std::size_t> scan(std::string_view key) const {
        const DictionaryEntry* const first = entries.data();
        const DictionaryEntry* const last = first + entries.size();
        for (const DictionaryEntry* entry = first; entry != last; ++entry)
            if (entry->key.size() == key.size() && sameBytes(entry->key.data(), key.data(), key.size()))
                return static_cast<std::size_t>(entry - first);
        return std::nullopt;
    }

    // The index compares the stored hashes first, so the full key comparison runs mainly for the
    // entry that is wanted.
    [[gnu::noinline]] std::optional<std::size_t> findIndexed(std::string_view key, std::size_t hash) const {
        return index.find(hash, [&](std::size_t p) { return sameKey(entries[p].key, key); });
    }

    // The reference points into `entries` or to the constant nil. It holds until the dictionary
    // next changes, so callers read from it or copy it at once.
    const Value& valueFor(std::string_view key) const {
        auto position = find(key);
        return position ? entries[*position].value : nilValue();
    }

    void reindex() {
        index.rebuild(entries.size(), [&](std::size_t p) { return tableKeyHash(entries[p].key); });
    }

    // Takes a string key as it is (a moved one is not copied) or makes one from a view.
    template <class Key>
    void set(Key&& key, Value value) {
        const std::string_view view(key);
        // Storing nil means removal; this keeps nil out of the entries, so that a nil result from
        // valueFor() means the key is absent.
        if (value.isNil()) {
            remove(view);
            return;
        }
        // Taken before the key is moved below, because `view` may point into the string that
        // push_back consumes.
        const std::size_t hash = hashFor(view);
        if (auto position = find(view, hash)) {
            // Replacing in place keeps the entry's position and key, so the index needs no update.
            entries[*position].value = std::move(value);
            return;
        }
        entries.push_back(DictionaryEntry{std::string(std::forward<Key>(key)), std::move(value)});
        // If this is the entry that crosses the threshold, `hash` is 0 and the index hashes all
        // the keys itself through the callback.
        index.appended(entries.size() - 1, hash, [&](std::size_t p) { return tableKeyHash(entries[p].key); });
    }

    // Leaves what set() of each entry in turn would (a repeated key keeps its first place and its
    // last value, a nil value removes its key); when neither happens, the list itself becomes the
    // entries, with each key hashed once at most.
    void assign(std::vector<DictionaryEntry> list) {
        const bool anyNil = std::any_of(list.begin(), list.end(), [](const DictionaryEntry& e) { return e.value.isNil(); });
        if (!anyNil) {
            // The callbacks read from `entries`, so the list has to be moved there before the
            // index is built.
            entries = std::move(list);
            if (index.rebuildDistinct(
                    entries.size(), [&](std::size_t p) { return tableKeyHash(entries[p].key); },
                    [&](std::size_t p, std::size_t q) { return sameKey(entries[p].key, entries[q].key); },
                    [&](std::size_t p) { return entries[p].key.size(); }))
                return;
            // A repeated key was found, so the list is taken back and replayed through set(). For
            // a=1, b=2, a=3 the result is a=3, b=2: `a` keeps its first place and takes the last
            // value. The failed build left no table, so the replay starts with an inactive index.
            list = std::move(entries);
        }
        entries.clear();
        entries.reserve(list.size());
        for (auto& entry : list) set(std::move(entry.key), std::move(entry.value));
    }

    void remove(std::string_view key) {
        // The hash is computed before the erase because the index needs it afterwards, when `key`
        // may refer to an entry that has moved.
        const std::size_t hash = hashFor(key);
        if (auto position = find(key, hash)) {
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*position));
            index.erased(*position, hash);
        }
    }

    std::vector<DictionaryEntry> entries;
    PositionIndex index;
};

struct SetNode : ContainerNode {
    explicit SetNode(bool m) : ContainerNode(m) {}

    std::optional<std::size_t> find(const Value& value) const { return find(value, index.active() ? value.hash() : 0); }

    std::optional<std::size_t> find(const Value& value, std::size_t hash) const {
        if (!index.active()) {
            for (std::size_t i = 0; i < values.size(); ++i)
                if (values[i].isEqual(value)) return i;
            return std::nullopt;
        }
        // This relies on equal values having equal hashes: isEqual is asked only about elements
        // whose stored hash matches.
        return index.find(hash, [&](std::size_t p) { return values[p].isEqual(value); });
    }

    void reindex() {
        index.rebuild(values.size(), [&](std::size_t p) { return values[p].hash(); });
    }

    void add(Value value) {
        if (value.isNil()) return;
        const std::size_t hash = index.active() ? value.hash() : 0;
        // The element that is already there is kept and the equal newcomer is dropped.
        if (find(value, hash)) return;
        values.push_back(std::move(value));
        index.appended(values.size() - 1, hash, [&](std::size_t p) { return values[p].hash(); });
    }

    void remove(const Value& value) {
        // Computed while `value` is still intact: the argument may be a reference to an element of
        // this set, which the erase would overwrite.
        const std::size_t hash = index.active() ? value.hash() : 0;
        if (auto position = find(value, hash)) {
            values.erase(values.begin() + static_cast<std::ptrdiff_t>(*position));
            index.erased(*position, hash);
        }
    }

    std::vector<Value> values;
    PositionIndex index;
};

ArrayNode& arrayNode(const std::shared_ptr<ValueNode>& node) { return static_cast<ArrayNode&>(*node); }
DictionaryNode& dictionaryNode(const std::shared_ptr<ValueNode>& node) { return static_cast<DictionaryNode&>(*node); }
SetNode& setNode(const std::shared_ptr<ValueNode>& node) { return static_cast<SetNode&>(*node); }
ContainerNode& containerNode(const std::shared_ptr<ValueNode>& node) { return static_cast<ContainerNode&>(*node); }

// A mutable handle kept past freeze() must not change what readers on other threads now share.
template <class Node>
Node& writable(const std::shared_ptr<ValueNode>& node) {
    auto& container = static_cast<Node&>(*node);
    if (!container.isMutable) throw Exception(InternalInconsistencyException, "mutating method sent to immutable object");
    return container;
}

std::shared_ptr<ValueNode> newArrayNode(bool isMutable, std::vector<Value> values) {
    // Arrays hold no nil, so that a nil from objectAtIndex means an index past the end. Dropping
    // one moves the later elements down: 1, nil, 2 becomes 1, 2.
    std::erase_if(values, [](const Value& v) { return v.isNil(); });
    return std::make_shared<ArrayNode>(isMutable, std::move(values));
}

// Shallow copies take the lookup table along: no key is hashed again.
std::shared_ptr<ValueNode> dictionaryNodeCopy(const DictionaryNode& source, bool isMutable) {
    // Copies the entries and the table together; their positions still agree because the order is
    // unchanged. The copy also brings the source's isMutable along, hence the next line.
    auto node = std::make_shared<DictionaryNode>(source);
    node->isMutable = isMutable;
    return node;
}

std::shared_ptr<ValueNode> setNodeCopy(const SetNode& source, bool isMutable) {
    auto node = std::make_shared<SetNode>(source);
    node->isMutable = isMutable;
    return node;
}

// Empty immutable containers cannot change, so every one of a kind can be the same node. The
// handles are never destroyed: values are still made by exit hooks after static destruction.
const std::shared_ptr<ValueNode>& emptyArrayNode() {
    static const auto* node = new std::shared_ptr<ValueNode>(newArrayNode(false, {}));
    return *node;
}
const std::shared_ptr<ValueNode>& emptyDictionaryNode() {
    // Held through a pointer that is never deleted. The initialisation of a function-local static
    // is done once even when threads race to it.
    static const auto* node = new std::shared_ptr<ValueNode>(std::make_shared<DictionaryNode>(false));
    return *node;
}
const std::shared_ptr<ValueNode>& emptySetNode() {
    static const auto* node = new std::shared_ptr<ValueNode>(std::make_shared<SetNode>(false));
    return *node;
}

// --- Numbers --------------------------------------------------------------------------------

constexpr double kTwoTo63 = 9223372036854775808.0;
// Both limits are powers of two and exact as doubles. INT64_MAX itself is not: converted to double
// it rounds up to 2^63, which is why the range tests use < against these constants.
constexpr double kTwoTo64 = 18446744073709551616.0;

// Whether an integer (signed, or unsigned above INT64_MAX) and a real are the same number, exactly.
bool integerEqualsReal(std::int64_t raw, bool isUnsigned, double real) {
    if (!std::isfinite(real) || std::trunc(real) != real) return false;
    // The range is checked before the cast, since converting a real outside the target range is
    // undefined. The lower limit is 2^63 because smaller integers are expected without the
    // unsigned flag.
    if (isUnsigned) return real >= kTwoTo63 && real < kTwoTo64 && static_cast<std::uint64_t>(real) == static_cast<std::uint64_t>(raw);
    // Compares as integers and not as doubles. The integer 9007199254740993 would round to
    // 9007199254740992.0 and seem equal to it; casting the real instead keeps them apart.
    return real >= -kTwoTo63 && real < kTwoTo63 && static_cast<std::int64_t>(real) == raw;
}

std::size_t integerHash(std::int64_t raw) { return std::hash<std::int64_t>{}(raw); }

// Must agree with integerHash wherever integerEqualsReal can be true, so whole reals in integer
// range are hashed as integers: 3.0 hashes like 3. This also gives 0.0 and -0.0, which compare
// equal, the same hash.
std::size_t realHash(double real) {
    // isEqual treats all NaNs as equal, whatever their bits, so they share one hash.
    if (std::isnan(real)) return 0x7ff8000000000000ULL;
    if (std::trunc(real) == real) {
        if (real >= -kTwoTo63 && real < kTwoTo63) return integerHash(static_cast<std::int64_t>(real));
        // Integers above INT64_MAX are stored as their bits in a signed field. Going through
        // uint64 produces those same bits, so the real 2^63 hashes like the unsigned integer 2^63.
        if (real >= kTwoTo63 && real < kTwoTo64) return integerHash(static_cast<std::int64_t>(static_cast<std::uint64_t>(real)));
    }
    return std::hash<double>{}(real);
}

std::int64_t truncatedInteger(double real) {
    if (std::isnan(real)) return 0;
    if (real >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
    if (real < -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(real);
}

// The order of mixing matters, so the arrays (1, 2) and (2, 1) normally hash differently.
// Dictionaries and sets add up their elements' hashes first, because their order must not count.
std::size_t combineHash(std::size_t seed, std::size_t h) {
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// --- Description ----------------------------------------------------------------------------

std::string realText(double real) {
    // Without a precision, to_chars writes the shortest text that reads back as the same double:
    // 0.1 gives "0.1" and 1.0 gives "1".
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, real);
    return std::string(buffer, result.ptr);
}

// An empty text needs quotes to be visible at all. Bytes of 0x80 and above are not in the plain
// list either, so any non-ASCII text is quoted.
bool needsQuotes(std::string_view text) {
    if (text.empty()) return true;
    for (unsigned char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '$' || c == '.' || c == '/' || c == ':' || c == '-';
        if (!plain) return true;
    }
    return false;
}

void appendQuotedIfNeeded(std::string& out, std::string_view text) {
    if (!needsQuotes(text)) {
        out += text;
        return;
    }
    out += '"';
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                // Other control characters as octal, so that an entry stays on one line.
                const auto u = static_cast<unsigned char>(c);
                out += '\\';
                // Three octal digits from the top down: 0x1B gives 0, 3 and 3, written as \033.
                out += static_cast<char>('0' + (u >> 6));
                out += static_cast<char>('0' + ((u >> 3) & 7));
                out += static_cast<char>('0' + (u & 7));
            } else {
                // Bytes from 0x20 up are copied as they are, so UTF-8 sequences inside quotes stay
                // readable.
                out += c;
            }
        }
    }
    out += '"';
}

std::string dateText(double secondsSinceReference) {
    // Rounds down rather than toward zero, so that times before 1970 land in the right second:
    // -0.5 becomes -1 and shows as 23:59:59 on the last day of 1969.
    const double since1970 = std::floor(secondsSinceReference + Date::kReferenceDateSince1970);
    // Beyond what a calendar can show (or not a number): keep the raw number rather than invent a date.
    if (!(since1970 > -1e15 && since1970 < 1e15)) return realText(secondsSinceReference);
    const auto t = static_cast<std::time_t>(since1970);
    std::tm parts{};
    if (!gmtime_r(&t, &parts)) return realText(secondsSinceReference);
    char buffer[64];
    const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &parts);
    return std::string(buffer, length);
}

// Data shows its length and its bytes in hex; long data shows its head and tail only, so that a
// log line stays readable.
std::string dataText(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    // Head and tail add up to the full limit, so the two never overlap: 25 bytes show the first 16
    // and the last 8, leaving out one.
    constexpr std::size_t kShownInFull = 24, kHead = 16, kTail = 8;
    std::string out = "{length = " + std::to_string(bytes.size()) + ", bytes = 0x";
    auto hex = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            out += digits[bytes[i] >> 4];
            out += digits[bytes[i] & 15];
        }
    };
    if (bytes.size() <= kShownInFull) {
        hex(0, bytes.size());
    } else {
        hex(0, kHead);
        out += " ... ";
        hex(bytes.size() - kTail, bytes.size());
    }
    out += '}';
    return out;
}

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 4, ' '); }

// Appends the text of a value, calling itself for the elements of containers. `level` is the depth
// of the container itself: its elements are indented one step further and its closing bracket
// lines up with it. `nested` tells whether the value stands inside a container, where text is
// quoted if needed; a string on its own is written raw.
void describe(std::string& out, const Value& value, int level, bool nested) {
    switch (value.kind()) {
    case Value::Kind::Nil: out += "(null)"; return;
    case Value::Kind::Null:
        // The angle brackets are not plain characters, so inside a container this comes out with
        // quotes around it.
        if (nested) appendQuotedIfNeeded(out, "<null>");
        else out += "<null>";
        return;
    case Value::Kind::Boolean: out += *value.asBool() ? '1' : '0'; return;
    case Value::Kind::Integer:
        // The flag decides how the same 64 bits are read: all bits set is 18446744073709551615
        // when unsigned and -1 otherwise.
        out += value.isUnsignedInteger() ? std::to_string(*value.asUnsigned()) : std::to_string(*value.asInteger());
        return;
    case Value::Kind::Real: out += realText(*value.asDouble()); return;
    case Value::Kind::String:
        if (nested) appendQuotedIfNeeded(out, *value.stringPointer());
        else out += *value.stringPointer();
        return;
    case Value::Kind::Data: out += dataText(*value.asData()); return;
    case Value::Kind::Date: {
        const std::string text = dateText(value.asDate()->timeIntervalSinceReferenceDate());
        if (nested) appendQuotedIfNeeded(out, text);
        else out += text;
        return;
    }
    case Value::Kind::Array: {
        const auto& values = value.asArray()->values();
        out += "(\n";
        for (std::size_t i = 0; i < values.size(); ++i) {
            indent(out, level + 1);
            describe(out, values[i], level + 1, true);
            // Commas separate elements and the last one has none, whereas each dictionary entry
            // below ends with a semicolon.
            out += i + 1 < values.size() ? ",\n" : "\n";
        }
        indent(out, level);
        out += ')';
        return;
    }
    case Value::Kind::Dictionary: {
        out += "{\n";
        for (const auto& entry : value.asDictionary()->entries()) {
            indent(out, level + 1);
            appendQuotedIfNeeded(out, entry.key);
            out += " = ";
            describe(out, entry.value, level + 1, true);
            out += ";\n";
        }
        indent(out, level);
        out += '}';
        return;
    }
    case Value::Kind::Set: {
        const auto& values = value.asSet()->values();
        out += "{(\n";
        for (std::size_t i = 0; i < values.size(); ++i) {
            indent(out, level + 1);
            describe(out, values[i], level + 1, true);
            out += i + 1 < values.size() ? ",\n" : "\n";
        }
        indent(out, level);
        out += ")}";
        return;
    }
    }
}

}  // namespace

// --- Value ----------------------------------------------------------------------------------

Value Value::null() {
    Value v;
    v.kind_ = Kind::Null;
    return v;
}

Value::Value(bool b) : kind_(Kind::Boolean) { boolean_ = b; }
Value::Value(std::int64_t i, bool isUnsigned) : kind_(Kind::Integer), unsigned_(isUnsigned) { integer_ = i; }
Value::Value(double d) : kind_(Kind::Real) { real_ = d; }
// A null pointer leaves the value nil instead of making an empty string.
Value::Value(const char* s) {
    if (s) *this = Value(std::string(s));
}
Value::Value(std::string s) : kind_(Kind::String), node_(std::make_shared<StringNode>(std::move(s))) {}
Value::Value(std::string_view s) : Value(std::string(s)) {}
Value::Value(Bytes data) : Value(std::make_shared<const Bytes>(std::move(data))) {}
// Shares the caller's bytes without copying them. A null pointer gives nil, so a Data value has
// bytes behind it, which isEqual and hashOf count on when they dereference asData().
Value::Value(std::shared_ptr<const Bytes> data) {
    if (data) {
        kind_ = Kind::Data;
        node_ = std::make_shared<DataNode>(std::move(data));
    }
}
// A date is kept as seconds in real_, the field that reals use; kind_ alone tells the two apart.
Value::Value(Date date) : kind_(Kind::Date) { real_ = date.timeIntervalSinceReferenceDate(); }
// The handle's node is shared, not copied: if the array is mutable, later changes to it show
// through this value. Use copy() or deepCopy() to detach it.
Value::Value(const Array& array) : kind_(Kind::Array), node_(array.node_) {}
Value::Value(const Dictionary& dictionary) : kind_(Kind::Dictionary), node_(dictionary.node_) {}
Value::Value(const Set& set) : kind_(Kind::Set), node_(set.node_) {}
Value::Value(Kind kind, std::shared_ptr<ValueNode> node) : kind_(kind), node_(std::move(node)) {}

bool Value::isMutable() const { return isContainer() && containerNode(node_).isMutable; }

// Numbers of any kind convert, and every non-zero one is true, NaN included. A string gives
// nothing here, even one such as "YES".
std::optional<bool> Value::asBool() const {
    switch (kind_) {
    case Kind::Boolean: return boolean_;
    case Kind::Integer: return integer_ != 0;
    case Kind::Real: return real_ != 0;
    default: return std::nullopt;
    }
}

std::optional<std::int64_t> Value::asInteger() const {
    switch (kind_) {
    case Kind::Boolean: return boolean_ ? 1 : 0;
    case Kind::Integer: return integer_;  // an unsigned value above INT64_MAX wraps, as the platform's does
    case Kind::Real: return truncatedInteger(real_);
    default: return std::nullopt;
    }
}

std::optional<std::uint64_t> Value::asUnsigned() const {
    switch (kind_) {
    case Kind::Boolean: return boolean_ ? 1 : 0;
    case Kind::Integer: return static_cast<std::uint64_t>(integer_);
    case Kind::Real:
        // Reals from 2^63 up do not fit the signed path, so they are converted directly, and from
        // 2^64 on they stay at the maximum.
        if (real_ >= kTwoTo63) return real_ >= kTwoTo64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(real_);
        // Smaller reals go through the signed conversion, so a negative one wraps: -1.0 becomes -1
        // and then 18446744073709551615.
        return static_cast<std::uint64_t>(truncatedInteger(real_));
    default: return std::nullopt;
    }
}

std::optional<double> Value::asDouble() const {
    switch (kind_) {
    case Kind::Boolean: return boolean_ ? 1.0 : 0.0;
    // Without the flag, an integer above INT64_MAX would come out as a negative double.
    case Kind::Integer: return unsigned_ ? static_cast<double>(static_cast<std::uint64_t>(integer_)) : static_cast<double>(integer_);
    case Kind::Real: return real_;
    default: return std::nullopt;
    }
}

std::optional<std::string> Value::asString() const {
    if (kind_ != Kind::String) return std::nullopt;
    return static_cast<const StringNode&>(*node_).text;
}

// Avoids the copy that asString() makes. The pointer is into the node, so it lasts as long as some
// value still holds that node.
const std::string* Value::stringPointer() const {
    return kind_ == Kind::String ? &static_cast<const StringNode&>(*node_).text : nullptr;
}

std::shared_ptr<const Bytes> Value::asData() const {
    return kind_ == Kind::Data ? static_cast<const DataNode&>(*node_).bytes : nullptr;
}

std::optional<Date> Value::asDate() const {
    if (kind_ != Kind::Date) return std::nullopt;
    return Date::dateWithTimeIntervalSinceReferenceDate(real_);
}

// The result is a view of the same node, mutable or not; no elements are copied, and changes made
// through a mutable handle stay visible in it.
OptionalContainer<Array> Value::asArray() const {
    if (kind_ != Kind::Array) return std::nullopt;
    return Array(node_);
}

// Gives a handle that can change the container in place, and nothing when it is immutable. Call
// mutableCopy() when a changeable version is needed in any case.
OptionalContainer<MutableArray> Value::asMutableArray() const {
    if (kind_ != Kind::Array || !isMutable()) return std::nullopt;
    return MutableArray(node_);
}

OptionalContainer<Dictionary> Value::asDictionary() const {
    if (kind_ != Kind::Dictionary) return std::nullopt;
    return Dictionary(node_);
}

OptionalContainer<MutableDictionary> Value::asMutableDictionary() const {
    if (kind_ != Kind::Dictionary || !isMutable()) return std::nullopt;
    return MutableDictionary(node_);
}

OptionalContainer<Set> Value::asSet() const {
    if (kind_ != Kind::Set) return std::nullopt;
    return Set(node_);
}

OptionalContainer<MutableSet> Value::asMutableSet() const {
    if (kind_ != Kind::Set || !isMutable()) return std::nullopt;
    return MutableSet(node_);
}

// A value that is not a dictionary answers nil, so lookups can be chained through nested records
// without testing each step.
Value Value::objectForKey(std::string_view key) const {
    if (kind_ != Kind::Dictionary) return Value();
    return dictionaryNode(node_).valueFor(key);
}

Value Value::objectAtIndex(std::size_t index) const {
    if (kind_ != Kind::Array) return Value();
    const auto& values = arrayNode(node_).values;
    return index < values.size() ? values[index] : Value();
}

std::size_t Value::count() const {
    switch (kind_) {
    case Kind::Array: return arrayNode(node_).values.size();
    case Kind::Dictionary: return dictionaryNode(node_).entries.size();
    case Kind::Set: return setNode(node_).values.size();
    default: return 0;
    }
}

// Copies one level. The elements are shared with the original, so a mutable container inside stays
// the same object; deepCopy() copies that too. An immutable container returns itself.
Value Value::copy() const {
    switch (kind_) {
    case Kind::Array: return Value(Array(node_).copy());
    case Kind::Dictionary: return Value(Dictionary(node_).copy());
    case Kind::Set: return Value(Set(node_).copy());
    default: return *this;
    }
}

Value Value::mutableCopy() const {
    switch (kind_) {
    case Kind::Array: return Value(Array(node_).mutableCopy());
    case Kind::Dictionary: return Value(Dictionary(node_).mutableCopy());
    case Kind::Set: return Value(Set(node_).mutableCopy());
    case Kind::String:
    case Kind::Data: return *this;  // immutable leaves: a copy could not be told apart
    // Numbers, dates, null and nil have no mutable copy; the result is nil, not the value itself.
    default: return Value();
    }
}

namespace {
// Rebuilds each container from copies of its elements, down to the leaves, and shares strings and
// data because they cannot change. Immutable containers are rebuilt as well, since they may hold
// mutable ones. The flag decides whether the containers at every level come out mutable or
// immutable.
Value deepCopyOf(const Value& value, bool mutableContainers) {
    switch (value.kind()) {
    case Value::Kind::Array: {
        std::vector<Value> values;
        values.reserve(value.count());
        for (const Value& element : value.asArray()->values()) values.push_back(deepCopyOf(element, mutableContainers));
        if (mutableContainers) return MutableArray::make(std::move(values));
        return Array::make(std::move(values));
    }
    case Value::Kind::Dictionary: {
        std::vector<DictionaryEntry> entries;
        entries.reserve(value.count());
        for (const auto& entry : value.asDictionary()->entries())
            entries.push_back(DictionaryEntry{entry.key, deepCopyOf(entry.value, mutableContainers)});
        if (mutableContainers) return MutableDictionary::make(std::move(entries));
        return Dictionary::make(std::move(entries));
    }
    case Value::Kind::Set: {
        // Built by adding one element at a time, because SetNode::add filters equal elements and
        // maintains the index.
        auto copy = MutableSet::make();
        for (const Value& element : value.asSet()->values()) copy.addObject(deepCopyOf(element, mutableContainers));
        if (mutableContainers) return copy;
        return copy.copy();
    }
    default: return value;
    }
}
}  // namespace

Value Value::deepCopy() const { return deepCopyOf(*this, false); }

// Makes this container and the mutable ones reached through it immutable in place, without
// copying. All handles to the same node are affected: their mutating methods throw from now on.
// The method is const because it changes the shared node and not this handle.
Value Value::freeze() const {
    if (!isMutable()) return *this;  // immutable subtrees are shared and already frozen
    auto& container = containerNode(node_);
    // Cleared before going into the elements, so that a container met again on the way down
    // returns at the check above instead of being walked once more.
    container.isMutable = false;
    const auto freezeAll = [](const std::vector<Value>& values) {
        for (const Value& element : values) element.freeze();
    };
    switch (kind_) {
    case Kind::Array: freezeAll(arrayNode(node_).values); break;
    case Kind::Set: freezeAll(setNode(node_).values); break;
    case Kind::Dictionary:
        for (const auto& entry : dictionaryNode(node_).entries) entry.value.freeze();
        break;
    default: break;
    }
    return *this;
}
Value Value::deepMutableCopy() const { return deepCopyOf(*this, true); }

bool Value::isEqual(const Value& other) const {
    // Booleans, integers and reals compare by numeric value, so true, 1 and 1.0 are all equal.
    // hashOf must give such values the same hash.
    if (isNumber() && other.isNumber()) {
        if (kind_ != Kind::Real && other.kind_ != Kind::Real) {
            const std::int64_t a = kind_ == Kind::Boolean ? boolean_ : integer_;
            const std::int64_t b = other.kind_ == Kind::Boolean ? other.boolean_ : other.integer_;
            const bool aUnsigned = kind_ == Kind::Integer && unsigned_;
            const bool bUnsigned = other.kind_ == Kind::Integer && other.unsigned_;
            // Equal bits are not enough: -1 and 18446744073709551615 are stored alike and differ
            // in the flag alone.
            return a == b && aUnsigned == bUnsigned;
        }
        if (kind_ == Kind::Real && other.kind_ == Kind::Real)
            return real_ == other.real_ || (std::isnan(real_) && std::isnan(other.real_));
        const Value& real = kind_ == Kind::Real ? *this : other;
        const Value& integer = kind_ == Kind::Real ? other : *this;
        // asInteger() returns the raw bits, and the flag tells integerEqualsReal how to read them.
        // A boolean takes part here as 0 or 1.
        return integerEqualsReal(*integer.asInteger(), integer.isUnsignedInteger(), real.real_);
    }
    if (kind_ != other.kind_) return false;
    // The same node is equal to itself without looking inside, which saves walking large shared
    // containers.
    if (node_ && node_ == other.node_) return true;
    switch (kind_) {
    case Kind::Nil:
    case Kind::Null: return true;
    case Kind::String: return *stringPointer() == *other.stringPointer();
    case Kind::Data: return *asData() == *other.asData();
    case Kind::Date: return real_ == other.real_ || (std::isnan(real_) && std::isnan(other.real_));
    case Kind::Array: return Array(node_).isEqual(Array(other.node_));
    case Kind::Dictionary: return Dictionary(node_).isEqual(Dictionary(other.node_));
    case Kind::Set: return Set(node_).isEqual(Set(other.node_));
    default: return false;
    }
}

// Stricter than isEqual: two strings with the same text in separate nodes are equal but not
// identical. The kinds must match too, so 1 and 1.0 differ here.
bool Value::isIdenticalTo(const Value& other) const {
    if (kind_ != other.kind_) return false;
    if (node_ || other.node_) return node_ == other.node_;
    // Scalars have no node: the same kind and the same bits are the same object.
    switch (kind_) {
    case Kind::Boolean: return boolean_ == other.boolean_;
    case Kind::Integer: return integer_ == other.integer_ && unsigned_ == other.unsigned_;
    case Kind::Real:
    // Comparing bits sets 0.0 apart from -0.0, and lets a NaN be identical to one with the same
    // bits, which == would deny.
    case Kind::Date: return std::bit_cast<std::uint64_t>(real_) == std::bit_cast<std::uint64_t>(other.real_);
    default: return true;
    }
}

namespace {
// Containers inside containers contribute their count only, so that hashing stays cheap for deep trees;
// equal values still hash alike.
std::size_t hashOf(const Value& value, int depth) {
    switch (value.kind()) {
    case Value::Kind::Nil: return 0;
    case Value::Kind::Null: return 0x6e756c6c;
    case Value::Kind::Boolean:
    // Booleans and integers share one path, and realHash joins them for whole reals, matching the
    // numeric equality in isEqual.
    case Value::Kind::Integer: return integerHash(*value.asInteger());
    case Value::Kind::Real: return realHash(*value.asDouble());
    case Value::Kind::String: return keyHash(*value.stringPointer());
    case Value::Kind::Data: {
        const auto& bytes = *value.asData();
        return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    case Value::Kind::Date: {
        const double seconds = value.asDate()->timeIntervalSinceReferenceDate();
        if (std::isnan(seconds)) return combineHash(0xda7e, 0x7ff8000000000000ULL);
        // -0.0 equals 0.0 as a date, so it is replaced by 0.0 to guarantee one hash for both.
        return combineHash(0xda7e, std::hash<double>{}(seconds == 0 ? 0.0 : seconds));
    }
    case Value::Kind::Array: {
        std::size_t h = combineHash(0xa77a, value.count());
        // A nested container stops here with its kind and count. Two different inner arrays of
        // length 3 therefore hash alike, and isEqual separates them.
        if (depth > 0) return h;
        for (const Value& element : value.asArray()->values()) h = combineHash(h, hashOf(element, depth + 1));
        return h;
    }
    case Value::Kind::Dictionary: {
        std::size_t h = combineHash(0xd1c7, value.count());
        if (depth > 0) return h;
        // Two dictionaries with the same entries in another order are equal, so the entry hashes
        // are added up: a sum does not depend on the order. Each key is first combined with its
        // own value, so swapping values between keys changes the sum.
        std::size_t sum = 0;  // order-independent
        for (const auto& entry : value.asDictionary()->entries())
            sum += combineHash(keyHash(entry.key), hashOf(entry.value, depth + 1));
        return combineHash(h, sum);
    }
    case Value::Kind::Set: {
        std::size_t h = combineHash(0x5e7, value.count());
        if (depth > 0) return h;
        std::size_t sum = 0;
        for (const Value& element : value.asSet()->values()) sum += hashOf(element, depth + 1);
        return combineHash(h, sum);
    }
    }
    return 0;
}
}  // namespace

std::size_t Value::hash() const { return hashOf(*this, 0); }

std::string Value::description() const {
    std::string out;
    describe(out, *this, 0, false);
    return out;
}

std::ostream& operator<<(std::ostream& out, const Value& value) { return out << value.description(); }

std::string Value::typeName() const {
    switch (kind_) {
    case Kind::Nil: return "(null)";
    case Kind::Null: return "NSNull";
    case Kind::Boolean:
    case Kind::Integer:
    case Kind::Real: return "NSNumber";
    case Kind::String: return "NSString";
    case Kind::Data: return "NSData";
    case Kind::Date: return "NSDate";
    case Kind::Array: return isMutable() ? "NSMutableArray" : "NSArray";
    case Kind::Dictionary: return isMutable() ? "NSMutableDictionary" : "NSDictionary";
    case Kind::Set: return isMutable() ? "NSMutableSet" : "NSSet";
    }
    return "(null)";
}

// --- Array ----------------------------------------------------------------------------------

Array Array::make(std::initializer_list<Value> values) { return make(std::vector<Value>(values)); }

// Filters nil before testing for emptiness, so a list of nothing but nil also ends up on the
// shared empty node.
Array Array::make(std::vector<Value> values) {
    std::erase_if(values, [](const Value& v) { return v.isNil(); });
    if (values.empty()) return Array(emptyArrayNode());
    return Array(newArrayNode(false, std::move(values)));
}

std::size_t Array::count() const { return arrayNode(node_).values.size(); }

Value Array::objectAtIndex(std::size_t index) const {
    const auto& values = arrayNode(node_).values;
    return index < values.size() ? values[index] : Value();
}

Value Array::firstObject() const { return objectAtIndex(0); }
// The emptiness test keeps count() - 1 from wrapping round to a huge index.
Value Array::lastObject() const { return empty() ? Value() : objectAtIndex(count() - 1); }
bool Array::containsObject(const Value& value) const { return indexOfObject(value).has_value(); }

// A linear scan by isEqual that returns the first match; arrays keep no index.
std::optional<std::size_t> Array::indexOfObject(const Value& value) const {
    const auto& values = arrayNode(node_).values;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i].isEqual(value)) return i;
    return std::nullopt;
}

const std::vector<Value>& Array::values() const { return arrayNode(node_).values; }
bool Array::isMutable() const { return arrayNode(node_).isMutable; }
// An immutable array can be shared as it is. A mutable one is copied, so that later changes to it
// do not reach the result.
Array Array::copy() const { return isMutable() ? Array::make(values()) : *this; }
MutableArray Array::mutableCopy() const { return MutableArray::make(values()); }

bool Array::isEqual(const Array& other) const {
    if (node_ == other.node_) return true;
    const auto& a = values();
    const auto& b = other.values();
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const Value& x, const Value& y) { return x.isEqual(y); });
}

MutableArray MutableArray::make(std::initializer_list<Value> values) { return make(std::vector<Value>(values)); }
// Creates a node of its own even when empty, because the shared empty node must never be changed.
MutableArray MutableArray::make(std::vector<Value> values) { return MutableArray(newArrayNode(true, std::move(values))); }

// Index errors, which the platform raises on, are ignored here: a hub keeps running.
void MutableArray::addObject(Value value) {
    // Nil is dropped before writable() is asked, so adding nil to a frozen array does nothing,
    // while adding a real value throws.
    if (!value.isNil()) writable<ArrayNode>(node_).values.push_back(std::move(value));
}

void MutableArray::addObjectsFromArray(const Array& array) {
    auto& values = writable<ArrayNode>(node_).values;
    if (&array.values() == &values) {
        const std::vector<Value> added = values;  // inserting a vector into itself is not allowed
        values.insert(values.end(), added.begin(), added.end());
    } else {
        values.insert(values.end(), array.values().begin(), array.values().end());
    }
}

void MutableArray::insertObject(Value value, std::size_t index) {
    auto& values = writable<ArrayNode>(node_).values;
    // An index equal to the size is accepted and appends; anything beyond it is ignored.
    if (value.isNil() || index > values.size()) return;
    values.insert(values.begin() + static_cast<std::ptrdiff_t>(index), std::move(value));
}

void MutableArray::replaceObjectAtIndex(std::size_t index, Value value) {
    auto& values = writable<ArrayNode>(node_).values;
    if (value.isNil() || index >= values.size()) return;
    values[index] = std::move(value);
}

void MutableArray::removeObjectAtIndex(std::size_t index) {
    auto& values = writable<ArrayNode>(node_).values;
    if (index < values.size()) values.erase(values.begin() + static_cast<std::ptrdiff_t>(index));
}

void MutableArray::removeObject(const Value& value) {
    const Value target = value;  // the argument may be an element that the erase moves over
    // Removes every equal element, not just the first. Equality is numeric here as well: removing
    // 1 also removes 1.0 and true.
    std::erase_if(writable<ArrayNode>(node_).values, [&](const Value& v) { return v.isEqual(target); });
}

void MutableArray::removeLastObject() {
    auto& values = writable<ArrayNode>(node_).values;
    if (!values.empty()) values.pop_back();
}

void MutableArray::removeAllObjects() { writable<ArrayNode>(node_).values.clear(); }
// Hands out the vector itself. Mutability is checked at this call and not at later uses of the
// reference, and nil values written through it are not filtered, so the caller has to keep them
// out.
std::vector<Value>& MutableArray::mutableValues() { return writable<ArrayNode>(node_).values; }

// --- Dictionary -----------------------------------------------------------------------------

namespace {
std::vector<DictionaryEntry> entryList(std::initializer_list<std::pair<std::string_view, Value>> entries) {
    std::vector<DictionaryEntry> list;
    list.reserve(entries.size());
    for (const auto& [key, value] : entries) list.push_back(DictionaryEntry{std::string(key), value});
    return list;
}

// The node is new, so assign() starts with no entries and an inactive index, as it needs to.
std::shared_ptr<DictionaryNode> newDictionaryNode(bool isMutable, std::vector<DictionaryEntry> entries) {
    auto node = std::make_shared<DictionaryNode>(isMutable);
    node->assign(std::move(entries));
    return node;
}
}  // namespace

Dictionary Dictionary::make(std::initializer_list<std::pair<std::string_view, Value>> entries) {
    if (entries.size() == 0) return Dictionary(emptyDictionaryNode());
    return Dictionary(newDictionaryNode(false, entryList(entries)));
}

Dictionary Dictionary::make(std::vector<DictionaryEntry> entries) {
    if (entries.empty()) return Dictionary(emptyDictionaryNode());
    return Dictionary(newDictionaryNode(false, std::move(entries)));
}

std::size_t Dictionary::count() const { return dictionaryNode(node_).entries.size(); }

Value Dictionary::objectForKey(std::string_view key) const { return dictionaryNode(node_).valueFor(key); }

bool Dictionary::containsKey(std::string_view key) const { return dictionaryNode(node_).find(key).has_value(); }

std::vector<std::string> Dictionary::allKeys() const {
    std::vector<std::string> keys;
    keys.reserve(count());
    for (const auto& entry : entries()) keys.push_back(entry.key);
    return keys;
}

std::vector<Value> Dictionary::allValues() const {
    std::vector<Value> values;
    values.reserve(count());
    for (const auto& entry : entries()) values.push_back(entry.value);
    return values;
}

const std::vector<DictionaryEntry>& Dictionary::entries() const { return dictionaryNode(node_).entries; }

// Typed reads look at the stored value in place rather than through a copy of it.
std::optional<std::string> Dictionary::stringForKey(std::string_view key) const { return dictionaryNode(node_).valueFor(key).asString(); }
std::optional<std::int64_t> Dictionary::integerForKey(std::string_view key) const { return dictionaryNode(node_).valueFor(key).asInteger(); }
std::optional<double> Dictionary::doubleForKey(std::string_view key) const { return dictionaryNode(node_).valueFor(key).asDouble(); }
std::optional<bool> Dictionary::boolForKey(std::string_view key) const { return dictionaryNode(node_).valueFor(key).asBool(); }
std::shared_ptr<const Bytes> Dictionary::dataForKey(std::string_view key) const { return dictionaryNode(node_).valueFor(key).asData(); }
std::optional<Date> Dictionary::dateForKey(std::string_view key) const { return dictionaryNode(node_).valueFor(key).asDate(); }
OptionalContainer<Array> Dictionary::arrayForKey(std::string_view key) const { return dictionaryNode(node_).valueFor(key).asArray(); }
OptionalContainer<Dictionary> Dictionary::dictionaryForKey(std::string_view key) const {
    return dictionaryNode(node_).valueFor(key).asDictionary();
}
// Gives nothing when the key is absent, when its value is not an array, and also when the stored
// array is immutable. A handle that is returned changes the stored array in place.
OptionalContainer<MutableArray> Dictionary::mutableArrayForKey(std::string_view key) const {
    return dictionaryNode(node_).valueFor(key).asMutableArray();
}
OptionalContainer<MutableDictionary> Dictionary::mutableDictionaryForKey(std::string_view key) const {
    return dictionaryNode(node_).valueFor(key).asMutableDictionary();
}

bool Dictionary::isMutable() const { return dictionaryNode(node_).isMutable; }

// The entries and table are copied, but the values in them are shared handles. A mutable container
// stored under a key can therefore still change under the copy.
Dictionary Dictionary::copy() const {
    if (!isMutable()) return *this;
    if (empty()) return Dictionary(emptyDictionaryNode());
    return Dictionary(dictionaryNodeCopy(dictionaryNode(node_), false));
}

MutableDictionary Dictionary::mutableCopy() const { return MutableDictionary(dictionaryNodeCopy(dictionaryNode(node_), true)); }

bool Dictionary::isEqual(const Dictionary& other) const {
    if (node_ == other.node_) return true;
    if (count() != other.count()) return false;
    const auto& otherNode = dictionaryNode(other.node_);
    for (const auto& entry : entries()) {
        // With equal counts and distinct keys on both sides, finding each of this side's entries
        // in the other is enough. The order of the entries does not matter.
        auto position = otherNode.find(entry.key);
        if (!position || !entry.value.isEqual(otherNode.entries[*position].value)) return false;
    }
    return true;
}

MutableDictionary MutableDictionary::make(std::initializer_list<std::pair<std::string_view, Value>> entries) {
    return MutableDictionary(newDictionaryNode(true, entryList(entries)));
}

MutableDictionary MutableDictionary::make(std::vector<DictionaryEntry> entries) {
    return MutableDictionary(newDictionaryNode(true, std::move(entries)));
}

// Takes the list as it is, without looking for repeats. The caller promises distinct keys and no
// nil values; debug builds check this and throw, while release builds rely on the promise.
MutableDictionary MutableDictionary::makeDistinct(std::vector<DictionaryEntry> entries) {
#ifndef NDEBUG
    // assign() merges repeated keys and drops nil values, so a broken promise shows as a smaller
    // count. It works on a copy, which leaves the list whole for the real node below.
    if (newDictionaryNode(false, entries)->entries.size() != entries.size())
        throw Exception(InvalidArgumentException, "makeDistinct: a repeated key or a nil value");
#endif
    auto node = std::make_shared<DictionaryNode>(true);
    node->entries = std::move(entries);
    if (node->entries.size() > PositionIndex::kThreshold) node->reindex();  // a new node has no table to drop
    return MutableDictionary(std::move(node));
}

// A key that views into an entry of this dictionary is safe: it is only read before the
// entries move (an existing key is replaced in place, a removal reads it before erasing).
void MutableDictionary::setObject(Value value, std::string_view key) { writable<DictionaryNode>(node_).set(key, std::move(value)); }
void MutableDictionary::removeObjectForKey(std::string_view key) { writable<DictionaryNode>(node_).remove(key); }

// Marks first and compacts afterwards, so the tail moves once for the whole batch and not once per
// key. Keys that are absent or listed twice do no harm, and the remaining entries keep their
// order.
void MutableDictionary::removeObjectsForKeys(const std::vector<std::string>& keys) {
    auto& node = writable<DictionaryNode>(node_);
    std::vector<bool> removed(node.entries.size(), false);
    bool any = false;
    for (const auto& key : keys) {
        if (auto position = node.find(key)) {
            removed[*position] = true;
            any = true;
        }
    }
    if (!any) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < node.entries.size(); ++i)
        if (!removed[i]) {
            // Skips the move while nothing has been removed yet, as it would assign an entry to
            // itself. With entries a, b, c and b removed, c moves from place 2 to place 1.
            if (kept != i) node.entries[kept] = std::move(node.entries[i]);
            ++kept;
        }
    node.entries.resize(kept);
    // Positions have shifted throughout, so the index is rebuilt; it is dropped if eight entries
    // or fewer remain.
    node.reindex();
}

void MutableDictionary::removeAllObjects() {
    auto& node = writable<DictionaryNode>(node_);
    node.entries.clear();
    // Rebuilding for zero entries drops the table, which otherwise would still point at the
    // cleared entries.
    node.reindex();
}

void MutableDictionary::addEntriesFromDictionary(const Dictionary& other) {
    auto& node = writable<DictionaryNode>(node_);
    if (&other.entries() == &node.entries) return;  // its own entries change nothing
    if (node.entries.empty()) {
        // Nothing to merge with: the entries and their lookup table are taken as they are.
        const auto& source = dictionaryNode(other.node_);
        node.entries = source.entries;
        node.index = source.index;
        return;
    }
    // The other's values win for keys present on both sides, and new keys are appended in its
    // order. set() cannot disturb this loop, because a shared node has already returned above.
    for (const auto& entry : other.entries()) node.set(entry.key, entry.value);
}

void MutableDictionary::setDictionary(const Dictionary& other) {
    auto& node = writable<DictionaryNode>(node_);
    const auto& source = dictionaryNode(other.node_);
    // Both handles share one node, so the contents are already what was asked for.
    if (&source == &node) return;
    // The other's keys are distinct already: its lookup table comes along, no key is hashed again.
    node.entries = source.entries;
    node.index = source.index;
}

// --- Set ------------------------------------------------------------------------------------

Set Set::make(std::initializer_list<Value> values) {
    if (values.size() == 0) return Set(emptySetNode());
    auto node = std::make_shared<SetNode>(false);
    // Goes through add(), so nil values and repeats are left out and the first of equal elements
    // stays.
    for (const Value& value : values) node->add(value);
    return Set(node);
}

std::size_t Set::count() const { return setNode(node_).values.size(); }
bool Set::containsObject(const Value& value) const { return setNode(node_).find(value).has_value(); }
const std::vector<Value>& Set::values() const { return setNode(node_).values; }
bool Set::isMutable() const { return setNode(node_).isMutable; }

Set Set::copy() const {
    if (!isMutable()) return *this;
    if (count() == 0) return Set(emptySetNode());
    // Copies the node with its table, so no element is hashed or compared again. The elements
    // themselves stay shared.
    return Set(setNodeCopy(setNode(node_), false));
}

MutableSet Set::mutableCopy() const { return MutableSet(setNodeCopy(setNode(node_), true)); }

bool Set::isEqual(const Set& other) const {
    if (node_ == other.node_) return true;
    if (count() != other.count()) return false;
    // Elements are distinct within each set, so equal counts and one-way containment prove
    // equality.
    for (const Value& value : values())
        if (!other.containsObject(value)) return false;
    return true;
}

MutableSet MutableSet::make(std::initializer_list<Value> values) {
    auto node = std::make_shared<SetNode>(true);
    for (const Value& value : values) node->add(value);
    return MutableSet(node);
}

void MutableSet::addObject(Value value) { writable<SetNode>(node_).add(std::move(value)); }

void MutableSet::removeObject(const Value& value) { writable<SetNode>(node_).remove(value); }

void MutableSet::removeAllObjects() {
    auto& node = writable<SetNode>(node_);
    node.values.clear();
    // Drops the table together with the values it pointed at, returning the set to plain scanning.
    node.reindex();
}

// --- Bytes ----------------------------------------------------------------------------------

Bytes bytesFromString(std::string_view text) { return Bytes(text.begin(), text.end()); }
// Takes the bytes by range and not up to a terminator, so zero bytes are kept. Nothing checks that
// the result is valid UTF-8.
std::string stringFromBytes(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
