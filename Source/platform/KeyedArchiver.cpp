#include "platform/KeyedArchiver.h"

#include <bit>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

class ArchiveWriter {
public:
    // The UID of the value's object (0 for nil), or nothing with *problem.
    std::optional<std::uint64_t> encode(const Value& value, std::size_t depth, std::string* problem) {
        if (value.isNil()) return 0;
        const Identity identity = identityOf(value);
        if (auto found = shared_.find(identity); found != shared_.end()) return found->second;

        std::optional<std::uint64_t> uid;
        switch (value.kind()) {
        case Value::Kind::Boolean:
        case Value::Kind::Integer:
        case Value::Kind::Real:
        case Value::Kind::String:
        case Value::Kind::Data: uid = append(value); break;
        case Value::Kind::Null: {
            uid = append(Value());  // the object precedes its class, as in the platform's archives
            Value object = Dictionary::make({{kClassKey, classUid("NSNull", {"NSNull", "NSObject"})}});
            objects_[*uid] = std::move(object);
            break;
        }
        case Value::Kind::Date: {
            uid = append(Value());
            const double seconds = value.asDate()->timeIntervalSinceReferenceDate();
            Value object = Dictionary::make({{kTimeKey, Value(seconds)}, {kClassKey, classUid("NSDate", {"NSDate", "NSObject"})}});
            objects_[*uid] = std::move(object);
            break;
        }
        case Value::Kind::Array:
        case Value::Kind::Dictionary:
        case Value::Kind::Set: uid = encodeContainer(value, identity, depth, problem); break;
        case Value::Kind::Nil: break;
        }
        if (uid) shared_.emplace(identity, *uid);
        return uid;
    }

    Value archive(std::uint64_t rootUid) {
        return Dictionary::make({
            {"$version", Value(kArchiveVersion)},
            {"$archiver", Value(kArchiverName)},
            {"$top", Dictionary::make({{"root", PropertyListSerialization::uidValue(rootUid)}})},
            {"$objects", Array::make(std::move(objects_))},
        });
    }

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
        case Value::Kind::Array: identity.node = &value.asArray()->values(); break;
        case Value::Kind::Dictionary: identity.node = &value.asDictionary()->entries(); break;
        case Value::Kind::Set: identity.node = &value.asSet()->values(); break;
        case Value::Kind::Nil:
        case Value::Kind::Null: break;
        }
        return identity;
    }
    static constexpr char kUnsignedTag = 0;

    std::uint64_t append(Value object) {
        objects_.push_back(std::move(object));
        return objects_.size() - 1;
    }

    Value classUid(const std::string& name, std::initializer_list<Value> classes) {
        auto found = classes_.find(name);
        if (found == classes_.end())
            found = classes_.emplace(name, append(Dictionary::make({{kClassNameKey, Value(name)}, {kClassesKey, Array::make(classes)}}))).first;
        return uidValue(found->second);
    }

    // Keys are shared by their text, as the platform's interned key strings are.
    std::uint64_t keyUid(const std::string& key) {
        auto found = keys_.find(key);
        if (found == keys_.end()) found = keys_.emplace(key, append(Value(key))).first;
        return found->second;
    }

    bool encodeElements(const std::vector<Value>& values, std::vector<Value>* uids, std::size_t depth, std::string* problem) {
        uids->reserve(values.size());
        for (const Value& element : values) {
            const auto uid = encode(element, depth + 1, problem);
            if (!uid) return false;
            uids->push_back(uidValue(*uid));
        }
        return true;
    }

    std::optional<std::uint64_t> encodeContainer(const Value& value, const Identity& identity, std::size_t depth, std::string* problem) {
        if (!open_.insert(identity.node).second) {
            *problem = "a container contains itself";
            return std::nullopt;
        }
        if (depth >= PropertyListSerialization::kMaximumDepth) {
            *problem = "containers nested too deeply";
            return std::nullopt;
        }
        const std::uint64_t uid = append(Value());  // the object precedes its contents and class
        const bool isMutable = value.isMutable();
        Value object;
        if (const auto dictionary = value.asDictionary()) {
            std::vector<Value> keys;
            std::vector<Value> values;
            keys.reserve(dictionary->count());
            for (const DictionaryEntry& entry : *dictionary) keys.push_back(uidValue(keyUid(entry.key)));
            if (!encodeElements(dictionary->allValues(), &values, depth, problem)) return std::nullopt;
            object = Dictionary::make({{kKeysKey, Array::make(std::move(keys))},
                                       {kObjectsKey, Array::make(std::move(values))},
                                       {kClassKey, isMutable ? classUid("NSMutableDictionary", {"NSMutableDictionary", "NSDictionary", "NSObject"})
                                                             : classUid("NSDictionary", {"NSDictionary", "NSObject"})}});
        } else {
            const bool isArray = value.isArray();
            std::vector<Value> uids;
            if (!encodeElements(isArray ? value.asArray()->values() : value.asSet()->values(), &uids, depth, problem)) return std::nullopt;
            Value classRef = isArray ? (isMutable ? classUid("NSMutableArray", {"NSMutableArray", "NSArray", "NSObject"})
                                                  : classUid("NSArray", {"NSArray", "NSObject"}))
                                     : (isMutable ? classUid("NSMutableSet", {"NSMutableSet", "NSSet", "NSObject"})
                                                  : classUid("NSSet", {"NSSet", "NSObject"}));
            object = Dictionary::make({{kObjectsKey, Array::make(std::move(uids))}, {kClassKey, classRef}});
        }
        objects_[uid] = std::move(object);
        open_.erase(identity.node);
        return uid;
    }

    // One UID value per object: keys and classes are referenced over and over.
    const Value& uidValue(std::uint64_t uid) {
        if (uid >= uids_.size()) uids_.resize(uid + 1);
        if (uids_[uid].isNil()) uids_[uid] = PropertyListSerialization::uidValue(uid);
        return uids_[uid];
    }

    std::vector<Value> objects_{Value(kNullObject)};
    std::vector<Value> uids_;
    std::unordered_map<Identity, std::uint64_t, IdentityHash> shared_;
    std::unordered_map<std::string, std::uint64_t> keys_;
    std::unordered_map<std::string, std::uint64_t> classes_;
    std::unordered_set<const void*> open_;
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

std::optional<Bytes> KeyedArchiver::archivedDataWithRootObject(const Value& root, Error* error) {
    ArchiveWriter writer;
    std::string problem;
    const auto rootUid = writer.encode(root, 0, &problem);
    if (!rootUid) {
        Error::set(error, kErrorDomain, kWriteInvalidError, "The data couldn\u2019t be written because it isn\u2019t in the correct format.",
                   Dictionary::make({{"NSDebugDescription", Value(problem)}}));
        return std::nullopt;
    }
    return PropertyListSerialization::dataWithPropertyList(writer.archive(*rootUid), PropertyListFormat::Binary, error);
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
