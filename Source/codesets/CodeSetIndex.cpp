/*
 * Converts the code-set catalogue between a keyed archive and an in-memory list with a hash
 * lookup. On reading, indexWithArchive checks the envelope, IndexArchiveReader follows the UIDs
 * through the object table, and addEntry files each result; indexWithEntries uses the same last
 * step. The lookup and the reverse index store positions in the entry list, so entries must not be
 * moved or removed once added. On writing, archivedData lets IndexArchiveWriter build a new object
 * table in which repeated values share a slot.
 */
#include "codesets/CodeSetIndex.h"

#include <functional>
#include <map>

#include "platform/PropertyListSerialization.h"

namespace {

// Other covers a missing class reference as well as a class name that is not recognised.
enum class ObjectClass { Other, Dictionary, Array, String };

// Walks the $objects table of one keyed archive. Strings and numbers sit inline; dictionaries,
// arrays and (from some writers) strings are objects naming their class through a UID.
class IndexArchiveReader {
public:
    explicit IndexArchiveReader(Array objects) : objects_(std::move(objects)) {}

    Value object(const Value& reference) const {
        // UID 0 is the archive's slot for null, which holds the string "$null"; without the zero
        // check that text would pass as a real value. A UID beyond the table also gives nil.
        const std::optional<std::uint64_t> uid = PropertyListSerialization::uidFromValue(reference);
        if (!uid || *uid == 0 || *uid >= objects_.count()) return Value();
        return objects_.objectAtIndex(*uid);
    }

    // Finds the kind of an object from its class description and remembers it by class UID, since
    // the keys of an index usually share one class and would otherwise repeat the search.
    ObjectClass classOf(const Dictionary& item) {
        const Value reference = item.objectForKey("$class");
        const std::optional<std::uint64_t> uid = PropertyListSerialization::uidFromValue(reference);
        if (!uid) return ObjectClass::Other;
        if (const auto known = classes_.find(*uid); known != classes_.end()) return known->second;
        ObjectClass found = ObjectClass::Other;
        if (const std::optional<Dictionary> description = object(reference).asDictionary()) {
            // The class's own name is tried first, then its ancestors, and the first known name
            // wins. A custom class listing itself, "NSArray" and "NSObject" is thus read as an
            // array.
            std::vector<Value> names{description->objectForKey("$classname")};
            if (const std::optional<Array> parents = description->arrayForKey("$classes")) names.insert(names.end(), parents->begin(), parents->end());
            for (const Value& name : names) {
                const std::string* text = name.stringPointer();
                if (!text) continue;
                if (*text == "NSDictionary" || *text == "NSMutableDictionary") found = ObjectClass::Dictionary;
                else if (*text == "NSArray" || *text == "NSMutableArray") found = ObjectClass::Array;
                else if (*text == "NSString" || *text == "NSMutableString") found = ObjectClass::String;
                else continue;
                break;
            }
        }
        // Unknown classes are remembered as Other too, so they are searched only once.
        classes_.emplace(*uid, found);
        return found;
    }

    // A string or number element: inline, or a string object.
    Value scalar(const Value& reference) {
        const Value value = object(reference);
        if (value.isString() || value.isNumber()) return value;
        const std::optional<Dictionary> stringObject = value.asDictionary();
        if (!stringObject || classOf(*stringObject) != ObjectClass::String) return Value();
        // The text of a string object may be inline or a further UID; one such step is followed,
        // and anything but a string at its end gives nil.
        Value text = stringObject->objectForKey("NS.string");
        if (PropertyListSerialization::uidFromValue(text)) text = object(text);
        return text.isString() ? text : Value();
    }

    // Resolves an array object of three or four elements into a key. Anything else gives nothing,
    // and indexWithArchive then skips the entry.
    std::optional<CodeSetIndexKey> key(const Value& reference) {
        const std::optional<Dictionary> arrayObject = object(reference).asDictionary();
        if (!arrayObject || classOf(*arrayObject) != ObjectClass::Array) return std::nullopt;
        const std::optional<Array> elements = arrayObject->arrayForKey("NS.objects");
        if (!elements || elements->count() < 3 || elements->count() > 4) return std::nullopt;
        const Value brand = scalar(elements->objectAtIndex(0));
        const Value model = scalar(elements->objectAtIndex(1));
        const Value type = scalar(elements->objectAtIndex(2));
        if (!brand.isString() || !model.isString() || !type.isNumber()) return std::nullopt;
        CodeSetIndexKey result{*brand.stringPointer(), *model.stringPointer(), type, std::nullopt};
        if (elements->count() == 4) {
            const Value method = scalar(elements->objectAtIndex(3));
            // A fourth element that is no string refuses the whole key; dropping it would turn the
            // entry into a three-element key, which means something else.
            if (!method.isString()) return std::nullopt;
            result.method = *method.stringPointer();
        }
        return result;
    }

private:
    Array objects_;
    // UIDs have meaning only within one object table, so a reader and this cache serve a single
    // archive.
    std::map<std::uint64_t, ObjectClass> classes_;
};

// Builds the $objects table of an index archive; equal strings and numbers are stored once.
class IndexArchiveWriter {
public:
    // Slot 0 must be taken by "$null" before anything else is added, because UID 0 reads as
    // nothing.
    IndexArchiveWriter() { objects_.addObject(Value("$null")); }

    // The UID is the slot just filled, so slots may be replaced later but never removed or
    // reordered. The first append gives UID 1.
    Value append(Value object) {
        objects_.addObject(std::move(object));
        return PropertyListSerialization::uidValue(objects_.count() - 1);
    }

    // Looks the value up before storing it, so a brand that occurs in a thousand keys takes one
    // slot and is referred to by the same UID.
    Value shared(const Value& scalar) {
        const auto found = scalars_.find(scalar);
        if (found != scalars_.end()) return found->second;
        Value uid = append(scalar);
        scalars_.emplace(scalar, uid);
        return uid;
    }

    // Writes a class description the first time its name is needed; later objects of that class
    // reuse the UID.
    Value classUID(const char* name) {
        if (const auto found = classUIDs_.find(name); found != classUIDs_.end()) return found->second;
        Value uid = append(Value(Dictionary::make({{"$classname", name}, {"$classes", Value(Array::make({name, "NSObject"}))}})));
        classUIDs_.emplace(name, uid);
        return uid;
    }

    MutableArray& objects() { return objects_; }

private:
    MutableArray objects_ = MutableArray::make();
    std::unordered_map<Value, Value, ValueHash> scalars_;
    std::map<std::string, Value> classUIDs_;
};

}  // namespace

// Mixes the same four fields that operator== compares, since equal keys must hash alike. An absent
// method adds a fixed number; it stays distinct from an empty one through operator==, whatever the
// hashes.
std::size_t CodeSetIndexKeyHash::operator()(const CodeSetIndexKey& key) const {
    std::size_t hash = std::hash<std::string>()(key.brand);
    hash = hash * 31 + std::hash<std::string>()(key.model);
    hash = hash * 31 + key.type.hash();
    hash = hash * 31 + (key.method ? std::hash<std::string>()(*key.method) : 7);
    return hash;
}

void CodeSetIndex::addEntry(CodeSetIndexEntry entry) {
    // The position is the slot the entry is about to take: with five entries stored, a new key
    // maps to 5. The map takes its own copy of the key, because the entry is moved afterwards.
    const auto [position, added] = positions_.try_emplace(entry.key, entries_.size());
    if (added) entries_.push_back(std::move(entry));
    else entries_[position->second].uuid = std::move(entry.uuid);  // a later equal key replaces the value
}

// Equal keys are merged, so the index may hold fewer entries than were passed in; a merged entry
// keeps its first place and its last identifier.
std::shared_ptr<const CodeSetIndex> CodeSetIndex::indexWithEntries(std::vector<CodeSetIndexEntry> entries) {
    auto index = std::make_shared<CodeSetIndex>();
    index->entries_.reserve(entries.size());
    for (CodeSetIndexEntry& entry : entries) index->addEntry(std::move(entry));
    return index;
}

std::shared_ptr<const CodeSetIndex> CodeSetIndex::indexWithArchive(const Bytes& archive, std::string* problem) {
    // Every refusal returns a null pointer, and the reason is written only if the caller passed a
    // string for it. On success that string is left untouched.
    auto fail = [problem](const char* reason) {
        if (problem) *problem = reason;
        return std::shared_ptr<const CodeSetIndex>();
    };
    const Value plist = PropertyListSerialization::propertyListWithData(archive);
    const std::optional<Dictionary> top = plist.asDictionary();
    if (!top) return fail("not a property list dictionary");
    if (top->stringForKey("$archiver") != "NSKeyedArchiver") return fail("not a keyed archive");
    const std::optional<Array> objects = top->arrayForKey("$objects");
    const std::optional<Dictionary> roots = top->dictionaryForKey("$top");
    if (!objects || !roots) return fail("keyed archive without $objects or $top");

    IndexArchiveReader reader(*objects);
    const std::optional<Dictionary> root = reader.object(roots->objectForKey("root")).asDictionary();
    if (!root || reader.classOf(*root) != ObjectClass::Dictionary) return fail("root object is not a dictionary");
    const std::optional<Array> keys = root->arrayForKey("NS.keys");
    const std::optional<Array> values = root->arrayForKey("NS.objects");
    // Keys and values are matched by position alone, so unequal counts would leave some without a
    // partner.
    if (!keys || !values || keys->count() != values->count()) return fail("dictionary keys and objects do not pair up");

    auto index = std::make_shared<CodeSetIndex>();
    index->entries_.reserve(keys->count());
    index->positions_.reserve(keys->count());
    for (std::size_t i = 0; i < keys->count(); ++i) {
        std::optional<CodeSetIndexKey> key = reader.key(keys->objectAtIndex(i));
        const Value uuid = reader.scalar(values->objectAtIndex(i));
        // One bad entry is counted and passed over without refusing the archive. Repeated keys do
        // not count as skipped.
        if (!key || !uuid.isString()) {
            ++index->skipped_;
            continue;
        }
        index->addEntry(CodeSetIndexEntry{std::move(*key), *uuid.stringPointer()});
    }
    return index;
}

std::optional<Bytes> CodeSetIndex::archivedData() const {
    IndexArchiveWriter writer;
    writer.append(Value(Dictionary::make()));  // the root, filled in once its parts exist
    MutableArray keyUIDs = MutableArray::make();
    MutableArray valueUIDs = MutableArray::make();
    for (const CodeSetIndexEntry& entry : entries_) {
        // If all values differ, the first three-element entry puts brand, model and type in slots
        // 2, 3 and 4, the array class in 5, the key array in 6 and the identifier in 7.
        MutableArray elements = MutableArray::make({writer.shared(Value(entry.key.brand)), writer.shared(Value(entry.key.model)),
                                                    writer.shared(entry.key.type)});
        if (entry.key.method) elements.addObject(writer.shared(Value(*entry.key.method)));
        keyUIDs.addObject(writer.append(Value(Dictionary::make({{"$class", writer.classUID("NSArray")}, {"NS.objects", Value(elements)}}))));
        valueUIDs.addObject(writer.shared(Value(entry.uuid)));
    }
    // The root had to hold slot 1 from the start, as "$top" points there, but its lists of UIDs
    // are complete only after the loop.
    writer.objects().replaceObjectAtIndex(
        1, Value(Dictionary::make({{"$class", writer.classUID("NSDictionary")}, {"NS.keys", Value(keyUIDs)}, {"NS.objects", Value(valueUIDs)}})));
    const Value archive(Dictionary::make({{"$version", 100000},
                                          {"$archiver", "NSKeyedArchiver"},
                                          {"$top", Value(Dictionary::make({{"root", PropertyListSerialization::uidValue(1)}}))},
                                          {"$objects", Value(writer.objects())}}));
    return PropertyListSerialization::dataWithPropertyList(archive, PropertyListFormat::Binary);
}

// Gives a pointer into the index's own storage, so it is valid only while the index lives.
const CodeSetIndexEntry* CodeSetIndex::entryForKey(const CodeSetIndexKey& key) const {
    const auto found = positions_.find(key);
    return found == positions_.end() ? nullptr : &entries_[found->second];
}

const std::string* CodeSetIndex::uuidForKey(const CodeSetIndexKey& key) const {
    const CodeSetIndexEntry* entry = entryForKey(key);
    return entry ? &entry->uuid : nullptr;
}

// Scans every entry on each call; CodeSetReverseIndex answers the same question by hash lookup
// when there are many identifiers to resolve.
std::vector<std::size_t> CodeSetIndex::entriesForUUID(const std::string& uuid) const {
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].uuid == uuid) positions.push_back(i);
    return positions;
}

// Keeps positions and not the index itself, so the results make sense only against the entries of
// the index it was built from.
CodeSetReverseIndex::CodeSetReverseIndex(const CodeSetIndex& index) {
    const std::vector<CodeSetIndexEntry>& entries = index.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) positions_[entries[i].uuid].push_back(i);
}

// An unknown identifier gives a null pointer, not an empty list.
const std::vector<std::size_t>* CodeSetReverseIndex::entriesForUUID(const std::string& uuid) const {
    const auto found = positions_.find(uuid);
    return found == positions_.end() ? nullptr : &found->second;
}
