#include "platform/KeyedArchiver.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "platform/BinaryPropertyListWriter.h"
#include "platform/PropertyListSerialization.h"

namespace {

constexpr const char* kArchiverName = "NSKeyedArchiver";
constexpr std::int64_t kArchiveVersion = 100000;
constexpr const char* kNullObject = "$null";
constexpr const char* kClassKey = "$class";
constexpr const char* kClassNameKey = "$classname";
constexpr const char* kClassesKey = "$classes";
constexpr const char* kKeysKey = "NS.keys";
constexpr const char* kObjectsKey = "NS.objects";
constexpr const char* kTimeKey = "NS.time";
constexpr const char* kStringKey = "NS.string";
constexpr const char* kBytesKey = "NS.bytes";
constexpr const char* kDataKey = "NS.data";

// --- Writing --------------------------------------------------------------------------------

// The node a container's handles share: one node in two places is one archived object.
const void* containerNode(const Value& value) {
    switch (value.kind()) {
    case Value::Kind::Array: return &value.asArray()->values();
    case Value::Kind::Dictionary: return &value.asDictionary()->entries();
    case Value::Kind::Set: return &value.asSet()->values();
    default: return nullptr;
    }
}
// The archive's objects go straight into the binary writer: each UID's object is numbered as the
// platform numbers it (a container before its keys, values and class), and the property list
// around them ($version, $archiver, $top, $objects) is written last, as the top object.

class ArchiveWriter {
public:
    using Index = BinaryPropertyListWriter::Index;
    static constexpr Index kFailed = BinaryPropertyListWriter::kFailed;

    ArchiveWriter() : plist_(nullptr) {}

    // Starts an archive, in the room the last one left.
    void begin(std::string* problem) {
        problem_ = problem;
        plist_.reset(problem);
        objects_.clear();
        leaves_.clear();
        shared_.clear();
        keys_.clear();
        uids_.clear();
        classes_.clear();
        open_.clear();
        append(plist_.string(kNullObject));
    }

    // Ends an archive: a large one's room (its tables grow with its property list) goes back now,
    // while the caller still holds nothing else of it; a small one's stays for the next.
    void end() {
        if (plist_.holdsLargeList()) *this = ArchiveWriter();
    }

    // The UID of the value's object (0 for nil), or nothing with *problem.
    std::optional<std::uint64_t> encode(const Value& value, std::size_t depth) {
        if (value.isNil()) return 0;
        const Identity identity = identityOf(value);
        if (auto found = shared_.find(identity); found != shared_.end()) return found->second;

        std::optional<std::uint64_t> uid;
        switch (value.kind()) {
        case Value::Kind::Boolean: uid = appendLeaf(plist_.boolean(*value.asBool())); break;
        case Value::Kind::Integer:
            uid = appendLeaf(value.isUnsignedInteger() ? plist_.unsignedInteger(*value.asUnsigned()) : plist_.integer(*value.asInteger()));
            break;
        case Value::Kind::Real: uid = appendLeaf(plist_.real(*value.asDouble())); break;
        case Value::Kind::String: uid = appendLeaf(plist_.string(*value.stringPointer())); break;
        case Value::Kind::Data: uid = appendLeaf(plist_.data(*value.asData())); break;
        case Value::Kind::Null: {
            uid = append(kFailed);  // the object precedes its class, as in the platform's archives
            const auto classRef = classUid("NSNull", {"NSNull", "NSObject"});
            if (!classRef || !setObject(*uid, classObject({}, {}, *classRef))) return std::nullopt;
            break;
        }
        case Value::Kind::Date: {
            uid = append(kFailed);
            const double seconds = value.asDate()->timeIntervalSinceReferenceDate();
            const auto classRef = classUid("NSDate", {"NSDate", "NSObject"});
            if (!classRef || !setObject(*uid, classObject({kTimeKey}, {plist_.real(seconds)}, *classRef))) return std::nullopt;
            break;
        }
        case Value::Kind::Array:
        case Value::Kind::Dictionary:
        case Value::Kind::Set: uid = encodeContainer(value, identity, depth); break;
        case Value::Kind::Nil: break;
        }
        if (uid) shared_.emplace(identity, *uid);
        return uid;
    }

    std::optional<Bytes> write(std::uint64_t rootUid) {
        bool added = false;
        const Index top = plist_.openContainer(BinaryPropertyListWriter::Kind::Dictionary, nullptr, 4, 0, &added);
        const Index rootKey = plist_.openContainer(BinaryPropertyListWriter::Kind::Dictionary, nullptr, 1, 1, &added);
        const Index objects = plist_.openContainer(BinaryPropertyListWriter::Kind::Array, nullptr, objects_.size(), 1, &added);
        if (top == kFailed || rootKey == kFailed || objects == kFailed) return std::nullopt;
        const Index refs[8] = {plist_.string("$version"), plist_.string("$archiver"), plist_.string("$top"), plist_.string("$objects"),
                               plist_.integer(kArchiveVersion), plist_.string(kArchiverName), rootKey, objects};
        for (std::size_t i = 0; i < 8; ++i) {
            if (refs[i] == kFailed) return std::nullopt;
            plist_.setRef(top, i, refs[i]);
        }
        const Index root = plist_.string("root");
        const Index rootRef = plist_.uid(rootUid);
        if (root == kFailed || rootRef == kFailed) return std::nullopt;
        plist_.setRef(rootKey, 0, root);
        plist_.setRef(rootKey, 1, rootRef);
        for (std::size_t i = 0; i < objects_.size(); ++i) plist_.setRef(objects, i, objects_[i]);
        for (const Index container : {rootKey, objects, top}) plist_.close(container);
        top_ = top;
        return plist_.write(top);
    }

    // The archive just written as a layout whose open places are its strings, numbers and data
    // (the leaves of an ArchiveShape, in the order encode met them).
    BinaryPropertyListWriter::Layout layout(const Bytes& written) const { return plist_.layout(written, top_, leaves_); }

private:
    // What makes two values one archived object: the same node for strings, data and containers
    // (as the platform shares one object), the same kind and bits for scalars (which the platform
    // keeps as shared constants).
    struct Identity {
        Value::Kind kind;
        const void* node;
        std::uint64_t bits;
        bool operator==(const Identity&) const = default;
    };
    struct IdentityHash {
        std::size_t operator()(const Identity& identity) const {
            return std::hash<const void*>()(identity.node) ^ (std::hash<std::uint64_t>()(identity.bits) * 31) ^
                   static_cast<std::size_t>(identity.kind);
        }
    };

    static Identity identityOf(const Value& value) {
        Identity identity{value.kind(), nullptr, 0};
        switch (value.kind()) {
        case Value::Kind::Boolean: identity.bits = *value.asBool(); break;
        case Value::Kind::Integer:
            identity.bits = *value.asUnsigned();
            identity.node = value.isUnsignedInteger() ? &kUnsignedTag : nullptr;
            break;
        case Value::Kind::Real: identity.bits = std::bit_cast<std::uint64_t>(*value.asDouble()); break;
        case Value::Kind::Date: identity.bits = std::bit_cast<std::uint64_t>(value.asDate()->timeIntervalSinceReferenceDate()); break;
        case Value::Kind::String: identity.node = value.stringPointer(); break;
        case Value::Kind::Data: identity.node = value.asData().get(); break;
        case Value::Kind::Array:
        case Value::Kind::Dictionary:
        case Value::Kind::Set: identity.node = containerNode(value); break;
        case Value::Kind::Nil:
        case Value::Kind::Null: break;
        }
        return identity;
    }
    static constexpr char kUnsignedTag = 0;

    // A new UID for the object (kFailed: made once its contents are).
    std::uint64_t append(Index object) {
        objects_.push_back(object);
        return objects_.size() - 1;
    }
    std::optional<std::uint64_t> appendMade(Index object) {
        if (object == kFailed) return std::nullopt;
        return append(object);
    }
    std::optional<std::uint64_t> appendLeaf(Index object) {
        if (object != kFailed) leaves_.push_back(object);
        return appendMade(object);
    }
    bool setObject(std::uint64_t uid, Index object) {
        if (object == kFailed) return false;
        objects_[uid] = object;
        return true;
    }

    // A class's object, once per archive; the names are literals, which outlive the writer.
    std::optional<std::uint64_t> classUid(std::string_view name, std::initializer_list<std::string_view> classes) {
        for (const auto& [known, uid] : classes_)
            if (known == name) return uid;
        bool added = false;
        const Index list = plist_.openContainer(BinaryPropertyListWriter::Kind::Array, nullptr, classes.size(), 2, &added);
        if (list == kFailed) return std::nullopt;
        std::size_t position = 0;
        for (const std::string_view className : classes) {
            const Index text = plist_.string(className);
            if (text == kFailed) return std::nullopt;
            plist_.setRef(list, position++, text);
        }
        plist_.close(list);
        const Index nameText = plist_.string(name);
        if (nameText == kFailed) return std::nullopt;
        const std::string_view keys[] = {kClassNameKey, kClassesKey};
        const Index values[] = {nameText, list};
        const auto uid = appendMade(dictionary(keys, values));
        if (uid) classes_.emplace_back(name, *uid);
        return uid;
    }

    // A dictionary of literal keys and made values.
    Index dictionary(std::span<const std::string_view> keys, std::span<const Index> values) {
        bool added = false;
        const Index object = plist_.openContainer(BinaryPropertyListWriter::Kind::Dictionary, nullptr, keys.size(), 1, &added);
        if (object == kFailed) return kFailed;
        std::size_t position = 0;
        for (const std::string_view key : keys) {
            const Index text = plist_.string(key);
            if (text == kFailed) return kFailed;
            plist_.setRef(object, position++, text);
        }
        for (const Index value : values) {
            if (value == kFailed) return kFailed;
            plist_.setRef(object, position++, value);
        }
        plist_.close(object);
        return object;
    }

    // An object naming its class last: {key: value, ..., "$class": UID}, of two keys at most.
    Index classObject(std::initializer_list<std::string_view> keys, std::initializer_list<Index> values, std::uint64_t classRef) {
        std::array<std::string_view, 3> allKeys;
        std::array<Index, 3> allValues;
        std::copy(keys.begin(), keys.end(), allKeys.begin());
        std::copy(values.begin(), values.end(), allValues.begin());
        allKeys[keys.size()] = kClassKey;
        allValues[values.size()] = plist_.uid(classRef);
        return dictionary(std::span(allKeys).first(keys.size() + 1), std::span(allValues).first(values.size() + 1));
    }

    // Keys are shared by their text, as the platform's interned key strings are.
    std::optional<std::uint64_t> keyUid(const std::string& key) {
        if (auto found = keys_.find(key); found != keys_.end()) return found->second;
        const auto uid = appendMade(plist_.string(key));
        if (uid) keys_.emplace(key, *uid);
        return uid;
    }

    // An array of UIDs.
    Index uidList(std::span<const std::uint64_t> uids) {
        bool added = false;
        const Index list = plist_.openContainer(BinaryPropertyListWriter::Kind::Array, nullptr, uids.size(), 2, &added);
        if (list == kFailed) return kFailed;
        for (std::size_t i = 0; i < uids.size(); ++i) {
            const Index ref = plist_.uid(uids[i]);
            if (ref == kFailed) return kFailed;
            plist_.setRef(list, i, ref);
        }
        plist_.close(list);
        return list;
    }

    // The elements' UIDs go on top of uids_; a nested container's own are gone again by then.
    template <class Elements, class ValueOf>
    bool encodeElements(const Elements& elements, ValueOf valueOf, std::size_t depth) {
        for (const auto& element : elements) {
            const auto uid = encode(valueOf(element), depth + 1);
            if (!uid) return false;
            uids_.push_back(*uid);
        }
        return true;
    }

    std::optional<std::uint64_t> encodeContainer(const Value& value, const Identity& identity, std::size_t depth) {
        if (!open_.insert(identity.node).second) {
            *problem_ = "a container contains itself";
            return std::nullopt;
        }
        if (depth >= PropertyListSerialization::kMaximumDepth) {
            *problem_ = "containers nested too deeply";
            return std::nullopt;
        }
        const std::uint64_t uid = append(kFailed);  // the object precedes its contents and class
        const bool isMutable = value.isMutable();
        const std::size_t first = uids_.size();
        Index object = kFailed;
        if (const auto dictionary = value.asDictionary()) {
            for (const DictionaryEntry& entry : *dictionary) {
                const auto key = keyUid(entry.key);
                if (!key) return std::nullopt;
                uids_.push_back(*key);
            }
            const std::size_t firstValue = uids_.size();
            if (!encodeElements(*dictionary, [](const DictionaryEntry& entry) -> const Value& { return entry.value; }, depth))
                return std::nullopt;
            const auto classRef = isMutable ? classUid("NSMutableDictionary", {"NSMutableDictionary", "NSDictionary", "NSObject"})
                                            : classUid("NSDictionary", {"NSDictionary", "NSObject"});
            if (!classRef) return std::nullopt;
            const std::span<const std::uint64_t> uids(uids_);
            const Index keys = uidList(uids.subspan(first, firstValue - first));
            const Index values = uidList(uids.subspan(firstValue));
            object = classObject({kKeysKey, kObjectsKey}, {keys, values}, *classRef);
        } else {
            const bool isArray = value.isArray();
            const auto itself = [](const Value& element) -> const Value& { return element; };
            if (!encodeElements(isArray ? value.asArray()->values() : value.asSet()->values(), itself, depth)) return std::nullopt;
            const auto classRef = isArray ? (isMutable ? classUid("NSMutableArray", {"NSMutableArray", "NSArray", "NSObject"})
                                                       : classUid("NSArray", {"NSArray", "NSObject"}))
                                          : (isMutable ? classUid("NSMutableSet", {"NSMutableSet", "NSSet", "NSObject"})
                                                       : classUid("NSSet", {"NSSet", "NSObject"}));
            if (!classRef) return std::nullopt;
            object = classObject({kObjectsKey}, {uidList(std::span<const std::uint64_t>(uids_).subspan(first))}, *classRef);
        }
        uids_.resize(first);
        if (!setObject(uid, object)) return std::nullopt;
        open_.erase(identity.node);
        return uid;
    }

    std::string* problem_ = nullptr;
    BinaryPropertyListWriter plist_;
    std::vector<Index> objects_;  // the property-list object of each UID
    // Open addressing: no allocation per object.
    boost::unordered_flat_map<Identity, std::uint64_t, IdentityHash> shared_;
    boost::unordered_flat_map<std::string_view, std::uint64_t> keys_;  // views of the keys of the value being written
    std::vector<std::pair<std::string_view, std::uint64_t>> classes_;
    boost::unordered_flat_set<const void*> open_;
    std::vector<std::uint64_t> uids_;  // the keys and elements of the containers being written
    std::vector<Index> leaves_;        // the strings', numbers' and data's objects, as encode met them
    Index top_ = kFailed;
};

// The layouts of the small archives written again and again on a thread (an event's, a reply's):
// a root of a known shape whose values stand apart is written from its layout, with no lookup.
//
// A shape is what fixes an archive's objects but for its strings, numbers and data (the leaves):
// the containers, their kinds, mutability and keys, and where nulls stand, in the order the writer
// meets them. A root holding a date, a container in two places or more than a few containers or
// leaves has none, and is written as usual.
class ArchiveLayouts {
public:
    using Leaf = BinaryPropertyListWriter::Leaf;

    // Reads the root's shape and leaves; false when it has none.
    bool readShape(const Value& root) {
        used_ = 0;
        leaves_.clear();
        containers_.clear();
        return visit(root);
    }

    // The root just read, from its shape's layout; nothing when there is none or it does not
    // take the root's leaves (two of them equal, or one equal to a word of the archive's own).
    // Written at the start of `room`; its length.
    std::optional<std::size_t> write(Bytes& room) const {
        const Known* known = find();
        if (!known || !known->layout.takes(leaves_)) return std::nullopt;
        return BinaryPropertyListWriter::write(known->layout, leaves_, room);
    }

    // After the root just read was written as usual: its layout, kept when it takes its leaves
    // (a layout made where the writer shared a leaf would not hold another root of the shape).
    void keep(BinaryPropertyListWriter::Layout layout) {
        if (find() || !layout.takes(leaves_)) return;
        if (known_.size() < kKept) {
            known_.push_back({std::string(shape()), std::move(layout)});
            return;
        }
        known_[next_] = {std::string(shape()), std::move(layout)};
        next_ = (next_ + 1) % kKept;
    }

private:
    static constexpr std::size_t kKept = 8;
    static constexpr std::size_t kMostLeaves = 32;
    static constexpr std::size_t kMostContainers = 8;

    struct Known {
        std::string shape;
        BinaryPropertyListWriter::Layout layout;
    };

    const Known* find() const {
        for (const Known& known : known_)
            if (known.shape == shape()) return &known;
        return nullptr;
    }

    // The shape is written through a cursor into room kept from the last root, grown only when a
    // root's keys need more: a string's append per mark, count and key was a third of the reading.
    std::string_view shape() const { return std::string_view(shape_.data(), used_); }
    char* room(std::size_t length) {
        if (shape_.size() - used_ < length) shape_.resize(std::max(shape_.size() * 2, used_ + length + 64));
        char* at = shape_.data() + used_;
        used_ += length;
        return at;
    }
    void mark(char kind) { *room(1) = kind; }

    bool leaf(char kind, Leaf leaf) {
        if (leaves_.size() == kMostLeaves) return false;
        mark(kind);
        leaves_.push_back(leaf);
        return true;
    }

    void count(std::size_t number) {
        const auto value = static_cast<std::uint32_t>(number);
        std::memcpy(room(sizeof value), &value, sizeof value);
    }

    void text(const std::string& key) {
        count(key.size());
        if (!key.empty()) std::memcpy(room(key.size()), key.data(), key.size());
    }

    // In encode's order: a container's keys, then its values, each before the next.
    bool visit(const Value& value) {
        switch (value.kind()) {
        case Value::Kind::Boolean: return leaf('b', {Leaf::Kind::Boolean, *value.asBool() ? 1u : 0u, {}});
        case Value::Kind::Integer:
            return value.isUnsignedInteger() ? leaf('u', {Leaf::Kind::Unsigned, *value.asUnsigned(), {}})
                                             : leaf('i', {Leaf::Kind::Integer, static_cast<std::uint64_t>(*value.asInteger()), {}});
        case Value::Kind::Real: return leaf('r', {Leaf::Kind::Real, std::bit_cast<std::uint64_t>(*value.asDouble()), {}});
        case Value::Kind::String: return leaf('s', {Leaf::Kind::String, 0, *value.stringPointer()});
        case Value::Kind::Data: {
            const Bytes& bytes = *value.asData();  // the root holds the node
            return leaf('d', {Leaf::Kind::Data, 0, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())});
        }
        case Value::Kind::Null: mark('n'); return true;
        case Value::Kind::Array:
        case Value::Kind::Dictionary:
        case Value::Kind::Set: return visitContainer(value);
        case Value::Kind::Nil:
        case Value::Kind::Date: break;
        }
        return false;
    }

    bool visitContainer(const Value& value) {
        if (containers_.size() == kMostContainers) return false;
        const void* node = containerNode(value);
        if (std::find(containers_.begin(), containers_.end(), node) != containers_.end()) return false;
        containers_.push_back(node);
        const bool isMutable = value.isMutable();
        if (const auto dictionary = value.asDictionary()) {
            mark(isMutable ? 'M' : 'D');
            count(dictionary->count());
            for (const DictionaryEntry& entry : *dictionary) text(entry.key);
            for (const DictionaryEntry& entry : *dictionary)
                if (!visit(entry.value)) return false;
            return true;
        }
        const std::vector<Value>& elements = value.isArray() ? value.asArray()->values() : value.asSet()->values();
        mark(value.isArray() ? (isMutable ? 'A' : 'a') : (isMutable ? 'T' : 't'));
        count(elements.size());
        for (const Value& element : elements)
            if (!visit(element)) return false;
        return true;
    }

    std::string shape_;  // its first used_ bytes
    std::size_t used_ = 0;
    std::vector<Leaf> leaves_;
    std::vector<const void*> containers_;
    std::vector<Known> known_;
    std::size_t next_ = 0;
};

// --- Reading --------------------------------------------------------------------------------

enum class ArchivedClass { Dictionary, MutableDictionary, Array, MutableArray, Set, MutableSet, Date, Null, String, Data };

std::optional<ArchivedClass> classNamed(const std::string& name) {
    static const std::unordered_map<std::string, ArchivedClass> known = {
        {"NSDictionary", ArchivedClass::Dictionary}, {"NSMutableDictionary", ArchivedClass::MutableDictionary},
        {"NSArray", ArchivedClass::Array},           {"NSMutableArray", ArchivedClass::MutableArray},
        {"NSSet", ArchivedClass::Set},               {"NSMutableSet", ArchivedClass::MutableSet},
        {"NSDate", ArchivedClass::Date},             {"NSNull", ArchivedClass::Null},
        {"NSString", ArchivedClass::String},         {"NSMutableString", ArchivedClass::String},
        {"NSData", ArchivedClass::Data},             {"NSMutableData", ArchivedClass::Data},
    };
    const auto found = known.find(name);
    if (found == known.end()) return std::nullopt;
    return found->second;
}

class ArchiveReader {
public:
    explicit ArchiveReader(Array objects)
        : objects_(std::move(objects)), decoded_(objects_.count()), state_(objects_.count(), State::Unread) {}

    // False with *problem on failure; *out is nil for UID 0.
    bool decodeReference(const Value& reference, std::size_t depth, Value* out, std::string* problem) {
        const auto uid = PropertyListSerialization::uidFromValue(reference);
        if (!uid) return fail(problem, "expected a UID");
        return decode(*uid, depth, out, problem);
    }

private:
    enum class State : std::uint8_t { Unread, Reading, Read };

    static bool fail(std::string* problem, std::string text) {
        *problem = std::move(text);
        return false;
    }

    bool decode(std::uint64_t uid, std::size_t depth, Value* out, std::string* problem) {
        if (uid == 0) {
            *out = Value();
            return true;
        }
        if (uid >= objects_.count()) return fail(problem, "UID " + std::to_string(uid) + " out of range");
        if (state_[uid] == State::Read) {
            *out = decoded_[uid];
            return true;
        }
        if (state_[uid] == State::Reading) return fail(problem, "object " + std::to_string(uid) + " contains itself");
        if (depth >= PropertyListSerialization::kMaximumDepth) return fail(problem, "objects nested too deeply");
        state_[uid] = State::Reading;
        const Value object = objects_.objectAtIndex(uid);
        Value result;
        if (object.isString() || object.isNumber() || object.isData()) result = object;
        else if (!decodeClassed(object, depth, &result, problem)) return false;
        decoded_[uid] = result;
        state_[uid] = State::Read;
        *out = std::move(result);
        return true;
    }

    std::optional<ArchivedClass> classOf(const Dictionary& object, std::string* problem) {
        const auto classUid = PropertyListSerialization::uidFromValue(object.objectForKey(kClassKey));
        if (!classUid || *classUid == 0 || *classUid >= objects_.count()) {
            fail(problem, "object without a valid $class");
            return std::nullopt;
        }
        const auto description = objects_.objectAtIndex(*classUid).asDictionary();
        const auto name = description ? description->stringForKey(kClassNameKey) : std::nullopt;
        if (!name) {
            fail(problem, "class description without $classname");
            return std::nullopt;
        }
        if (auto known = classNamed(*name)) return known;
        if (const auto classes = description->arrayForKey(kClassesKey))
            for (const Value& candidate : *classes)
                if (const std::string* text = candidate.stringPointer())
                    if (auto known = classNamed(*text)) return known;
        fail(problem, "cannot decode an object of class " + *name);
        return std::nullopt;
    }

    // The elements behind an array of UIDs; a missing key gives none, as the platform decodes it.
    bool decodeList(const Dictionary& object, const char* key, std::size_t depth, std::vector<Value>* out, std::string* problem) {
        const Value list = object.objectForKey(key);
        if (list.isNil()) return true;
        const auto references = list.asArray();
        if (!references) return fail(problem, std::string(key) + " is not an array");
        out->reserve(references->count());
        for (const Value& reference : *references) {
            Value element;
            if (!decodeReference(reference, depth + 1, &element, problem)) return false;
            if (element.isNil()) return fail(problem, "a collection holds nil");
            out->push_back(std::move(element));
        }
        return true;
    }

    // A field stored inline or behind a UID.
    bool decodeField(const Dictionary& object, const char* key, std::size_t depth, Value* out, std::string* problem) {
        const Value field = object.objectForKey(key);
        if (PropertyListSerialization::uidFromValue(field)) return decodeReference(field, depth + 1, out, problem);
        *out = field;
        return true;
    }

    bool decodeClassed(const Value& value, std::size_t depth, Value* out, std::string* problem) {
        const auto object = value.asDictionary();
        if (!object) return fail(problem, "object of kind " + value.typeName() + " cannot stand in an archive");
        const auto archivedClass = classOf(*object, problem);
        if (!archivedClass) return false;
        switch (*archivedClass) {
        case ArchivedClass::Dictionary:
        case ArchivedClass::MutableDictionary: {
            std::vector<Value> keys;
            std::vector<Value> values;
            if (!decodeList(*object, kKeysKey, depth, &keys, problem) || !decodeList(*object, kObjectsKey, depth, &values, problem))
                return false;
            if (keys.size() != values.size()) return fail(problem, "dictionary keys and objects differ in number");
            MutableDictionary dictionary = MutableDictionary::make();
            for (std::size_t i = 0; i < keys.size(); ++i) {
                const std::string* key = keys[i].stringPointer();
                if (!key) return fail(problem, "dictionary key is not a string");
                dictionary.setObject(values[i], *key);
            }
            if (*archivedClass == ArchivedClass::MutableDictionary) *out = dictionary;
            else *out = dictionary.copy();
            return true;
        }
        case ArchivedClass::Array:
        case ArchivedClass::MutableArray: {
            std::vector<Value> elements;
            if (!decodeList(*object, kObjectsKey, depth, &elements, problem)) return false;
            if (*archivedClass == ArchivedClass::MutableArray) *out = MutableArray::make(std::move(elements));
            else *out = Array::make(std::move(elements));
            return true;
        }
        case ArchivedClass::Set:
        case ArchivedClass::MutableSet: {
            std::vector<Value> elements;
            if (!decodeList(*object, kObjectsKey, depth, &elements, problem)) return false;
            MutableSet set = MutableSet::make();
            for (Value& element : elements) set.addObject(std::move(element));
            if (*archivedClass == ArchivedClass::MutableSet) *out = set;
            else *out = set.copy();
            return true;
        }
        case ArchivedClass::Date: {
            const Value time = object->objectForKey(kTimeKey);
            if (!time.isNil() && !time.isNumber()) return fail(problem, "NS.time is not a number");
            *out = Date::dateWithTimeIntervalSinceReferenceDate(time.asDouble().value_or(0));
            return true;
        }
        case ArchivedClass::Null: *out = Value::null(); return true;
        case ArchivedClass::String: {
            Value text;
            if (!decodeField(*object, kStringKey, depth, &text, problem)) return false;
            if (text.isString()) {
                *out = text;
                return true;
            }
            Value bytes;
            if (!decodeField(*object, kBytesKey, depth, &bytes, problem)) return false;
            if (const auto data = bytes.asData()) {
                *out = Value(std::string(data->begin(), data->end()));
                return true;
            }
            return fail(problem, "string object without NS.string or NS.bytes");
        }
        case ArchivedClass::Data: {
            Value data;
            if (!decodeField(*object, kDataKey, depth, &data, problem)) return false;
            if (!data.isData()) return fail(problem, "data object without NS.data");
            *out = data;
            return true;
        }
        }
        return fail(problem, "unknown class");
    }

    Array objects_;
    std::vector<Value> decoded_;
    std::vector<State> state_;
};

}  // namespace

namespace {

// The room a thread's archives are written in; past kRoomKept it is given back once its caller is
// done with it.
thread_local Bytes archiveRoom;
constexpr std::size_t kRoomKept = std::size_t(1) << 16;

}  // namespace

std::optional<std::span<const std::uint8_t>> KeyedArchiver::archivedBytesWithRootObject(const Value& root, Error* error) {
    std::string problem;
    // One writer per thread, kept warm, and the thread's room: a small archive (an event's) then
    // allocates nothing. No code of the caller's runs while it writes, so a call never meets one
    // in progress.
    thread_local ArchiveWriter writer;
    thread_local ArchiveLayouts layouts;
    Bytes& room = archiveRoom;
    if (room.size() > kRoomKept) Bytes().swap(room);
    const bool shaped = layouts.readShape(root);
    if (shaped)
        if (const std::optional<std::size_t> length = layouts.write(room)) return std::span<const std::uint8_t>(room.data(), *length);
    writer.begin(&problem);
    const auto rootUid = writer.encode(root, 0);
    std::optional<Bytes> bytes = rootUid ? writer.write(*rootUid) : std::nullopt;
    if (bytes && shaped) layouts.keep(writer.layout(*bytes));
    writer.end();
    if (!bytes) {
        Error::set(error, kErrorDomain, kWriteInvalidError, "The data couldn\u2019t be written because it isn\u2019t in the correct format.",
                   Dictionary::make({{"NSDebugDescription", Value(problem)}}));
        return std::nullopt;
    }
    room = std::move(*bytes);
    return std::span<const std::uint8_t>(room);
}

std::optional<Bytes> KeyedArchiver::archivedDataWithRootObject(const Value& root, Error* error) {
    const std::optional<std::span<const std::uint8_t>> bytes = archivedBytesWithRootObject(root, error);
    if (!bytes) return std::nullopt;
    Bytes archive(bytes->begin(), bytes->end());
    if (archiveRoom.size() > kRoomKept) Bytes().swap(archiveRoom);
    return archive;
}

Value KeyedUnarchiver::unarchiveObjectWithData(const Bytes& data, Error* error) {
    auto failure = [error](const std::string& problem) {
        Error::set(error, kErrorDomain, kReadCorruptError, "The data couldn\u2019t be read because it isn\u2019t in the correct format.",
                   Dictionary::make({{"NSDebugDescription", Value(problem)}}));
        return Value();
    };
    Error plistError;
    const Value plist = PropertyListSerialization::propertyListWithData(data, PropertyListMutability::Immutable, nullptr, &plistError);
    if (plist.isNil()) {
        const Value detail = plistError.userInfo.objectForKey("NSDebugDescription");
        return failure("not a property list: " + detail.asString().value_or(plistError.description));
    }
    const auto archive = plist.asDictionary();
    if (!archive || archive->stringForKey("$archiver") != kArchiverName) return failure("not a keyed archive");
    const auto objects = archive->arrayForKey("$objects");
    const auto top = archive->dictionaryForKey("$top");
    if (!objects || !top) return failure("keyed archive without $objects or $top");
    const Value rootReference = top->objectForKey("root");
    if (rootReference.isNil()) return failure("keyed archive without a root object");

    ArchiveReader reader(*objects);
    Value root;
    std::string problem;
    if (!reader.decodeReference(rootReference, 0, &root, &problem)) return failure(problem);
    return root;
}
