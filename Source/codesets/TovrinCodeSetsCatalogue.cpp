// The code-set database's catalogue: device types, brands and code sets per connection method,
// and the index listing of the database-generation build.
#include <algorithm>

#include "codesets/TovrinCodeSets.h"
#include "config/TovrinDeviceTypes.h"
#include "foundation/UnicodeText.h"

namespace {

// The two index key shapes meet here: a key without a fourth element reads as "gc", so callers can
// compare methods without caring which shape they hold. The default is a static because the
// function returns a reference, which must outlive the call.
const std::string& methodOfKey(const CodeSetIndexKey& key) {
    static const std::string infrared = "gc";
    return key.method ? *key.method : infrared;
}

// Elements of the list that are not strings are passed over, and the match is exact, so "GC" does
// not find "gc".
bool containsMethod(const Array& methods, const std::string& method) {
    return std::any_of(methods.begin(), methods.end(), [&](const Value& candidate) {
        const std::string* text = candidate.stringPointer();
        return text && *text == method;
    });
}

// Takes the method as a supplement holds it; an absent or non-string method matches nothing, which
// leaves that supplement out of the result.
bool containsMethod(const Array& methods, const Value& method) {
    const std::string* text = method.stringPointer();
    return text && containsMethod(methods, *text);
}

// Needs only equality between values, at the price of a linear scan for each addition. That suits
// the short list of distinct types, and the value found first is the one that stays.
void addOnce(std::vector<Value>& values, const Value& value) {
    if (std::none_of(values.begin(), values.end(), [&](const Value& held) { return held.isEqual(value); })) values.push_back(value);
}

// A type without a name gives the empty string, so such entries sort ahead of the named types of
// the same brand.
std::string typeName(const Value& type) { return TovrinDeviceTypes::deviceTypeString(type).value_or(""); }

// Three-element keys first; then brand, type name and model.
bool listingOrder(const CodeSetIndexEntry* a, const CodeSetIndexEntry* b) {
    const bool threeA = !a->key.method.has_value();
    const bool threeB = !b->key.method.has_value();
    // Key shape outranks brand: [B, m, t] comes before [A, m, t, "gc"], although A sorts before B.
    // The later comparisons run only between keys of the same shape.
    if (threeA != threeB) return threeA;
    if (const int byBrand = a->key.brand.compare(b->key.brand)) return byBrand < 0;
    if (const int byType = typeName(a->key.type).compare(typeName(b->key.type))) return byType < 0;
    return a->key.model < b->key.model;
}

// The names are copied out so that they can be sorted; unsorted, they keep the dictionary's own
// iteration order.
std::vector<std::string> namesOf(const Dictionary& dictionary, bool sort) {
    std::vector<std::string> names;
    names.reserve(dictionary.count());
    for (const DictionaryEntry& entry : dictionary) names.push_back(entry.key);
    if (sort) std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

Array TovrinCodeSets::allTypes() { return TovrinDeviceTypes::allDeviceTypes(); }

std::optional<Array> TovrinCodeSets::typesWithMethods(const Array& methods) const {
    // An empty method list is an unusable question and gives nothing, whereas methods that match
    // no entry give an empty array.
    if (methods.empty()) return std::nullopt;
    std::vector<Value> types;
    for (const Dictionary& supplement : *supplementsSnapshot())
        if (containsMethod(methods, supplement.objectForKey("method"))) addOnce(types, supplement.objectForKey("type"));
    // The local pointer keeps this index alive for the whole loop, even if another thread unloads
    // or replaces it meanwhile. Without a loaded index the result comes from the supplements
    // alone.
    if (const std::shared_ptr<const CodeSetIndex> current = index()) {
        for (const CodeSetIndexEntry& entry : current->entries())
            if (containsMethod(methods, methodOfKey(entry.key))) addOnce(types, entry.key.type);
    }
    const TovrinDeviceTypes::Comparator compare = TovrinDeviceTypes::deviceTypeComparator();
    // Being stable, the sort leaves types that compare equal in the order found, those of the
    // supplements first.
    std::stable_sort(types.begin(), types.end(), [compare](const Value& a, const Value& b) { return compare(a, b) < 0; });
    return Array::make(std::move(types));
}

std::optional<Array> TovrinCodeSets::brandsWithType(const Value& type, const Array& methods) const {
    if (type.isNil() || !TovrinDeviceTypes::isSupportedType(type) || methods.empty()) return std::nullopt;
    std::vector<std::string> brands;
    auto add = [&brands](const std::string& brand) {
        // Brands are told apart by their exact text, so two spellings that the localized
        // comparison below treats as equal both stay in the list.
        if (std::find(brands.begin(), brands.end(), brand) == brands.end()) brands.push_back(brand);
    };
    for (const Dictionary& supplement : *supplementsSnapshot()) {
        const std::optional<std::string> brand = supplement.stringForKey("brand");
        if (brand && supplement.objectForKey("type").isEqual(type) && containsMethod(methods, supplement.objectForKey("method")))
            add(*brand);
    }
    if (const std::shared_ptr<const CodeSetIndex> current = index()) {
        for (const CodeSetIndexEntry& entry : current->entries())
            if (entry.key.type.isEqual(type) && containsMethod(methods, methodOfKey(entry.key))) add(entry.key.brand);
    }
    std::stable_sort(brands.begin(), brands.end(),
                     [](const std::string& a, const std::string& b) { return localizedCompare(a, b, false) < 0; });
    std::vector<Value> values(brands.begin(), brands.end());
    return Array::make(std::move(values));
}

std::optional<std::vector<std::shared_ptr<TovrinCodeSet>>> TovrinCodeSets::codeSetsWithBrand(const Value& brand, const Value& type,
                                                                                             const Array& methods) const {
    const std::string* brandText = brand.stringPointer();
    if (!brandText || brandText->empty() || !TovrinDeviceTypes::isSupportedType(type) || methods.empty()) return std::nullopt;
    std::vector<std::shared_ptr<TovrinCodeSet>> found;
    for (const Dictionary& supplement : *supplementsSnapshot()) {
        // A supplement without a brand string yields no value here, which never equals the brand
        // asked for, so it is skipped.
        if (supplement.stringForKey("brand") == *brandText && supplement.objectForKey("type").isEqual(type) &&
            containsMethod(methods, supplement.objectForKey("method")))
            found.push_back(codeSetForSupplement(supplement));
    }
    const std::shared_ptr<const CodeSetIndex> current = index();
    // Having no index is not a failure: the matching supplements, possibly none, are still the
    // answer.
    if (!current) return found;
    for (const CodeSetIndexEntry& entry : current->entries()) {
        if (entry.key.brand != *brandText || !entry.key.type.isEqual(type) || !containsMethod(methods, methodOfKey(entry.key))) continue;
        // The type needs no comparison, as everything in the list already matched it. A supplement
        // for "Acme", "X1", "gc" hides both the three-element key and the four-element "gc" key of
        // that model, but not a key with another method. Index entries added earlier in this loop
        // are in the list too, so they also hide later ones that match.
        const bool hidden = std::any_of(found.begin(), found.end(), [&](const std::shared_ptr<TovrinCodeSet>& held) {
            return held->brand() == entry.key.brand && held->model() == entry.key.model && held->method() == methodOfKey(entry.key);
        });
        if (!hidden) found.push_back(codeSetForEntry(entry, entry.uuid));
    }
    return found;
}

TovrinCodeSets::CodeSetComparator TovrinCodeSets::codeSetModelComparator() {
    // The lambda captures nothing, which is what lets it convert to the plain function pointer
    // returned.
    return [](const TovrinCodeSet& a, const TovrinCodeSet& b) { return localizedCompare(a.model(), b.model(), false); };
}

void TovrinCodeSets::listIndex(TovrinCodeSetsLister& lister, bool sort) {
    TovrinCodeSet::requireDatabaseGeneration("listIndex");
    if (delegate() || !loadIndexFile()) return;
    // The entries collected below are pointers into this index, so this reference must be held
    // until the listing ends.
    const std::shared_ptr<const CodeSetIndex> current = index();
    if (!current) return;
    std::vector<const CodeSetIndexEntry*> entries;
    entries.reserve(current->count());
    for (const CodeSetIndexEntry& entry : current->entries()) entries.push_back(&entry);
    if (sort) std::stable_sort(entries.begin(), entries.end(), listingOrder);
    for (const CodeSetIndexEntry* entry : entries) {
        const bool threeElements = !entry->key.method.has_value();
        // An entry whose code set cannot be found or read is still reported, with an empty
        // dictionary as its file, so it shows no format, commands or metadata.
        const std::shared_ptr<TovrinCodeSet> codeSet = lookupCodeSetWithUUID(entry->uuid);
        const std::optional<Dictionary> contents = codeSet ? codeSet->prepareForMigration() : std::nullopt;
        const Dictionary file = contents.value_or(Dictionary::make());
        bool listCodeSet = true;
        bool listMetadata = true;
        if (lister.tovrinCodeSetsIndexEntry(*this, entry->key.brand, entry->key.model, entry->key.type, methodOfKey(entry->key),
                                            threeElements ? TovrinCodeSet::CodeSetTypeO1R : TovrinCodeSet::CodeSetTypeSupplemental,
                                            file.objectForKey("codeSetFormat"), entry->uuid, listCodeSet, listMetadata))
            break;
        if (listCodeSet && codeSet) {
            const std::optional<Dictionary> modern = file.dictionaryForKey("codeSet");
            const std::optional<Dictionary> legacy = file.dictionaryForKey("codeSetLegacyIR");
            if (modern) {
                for (const std::string& name : namesOf(*modern, sort))
                    if (lister.tovrinCodeSetsCommand(*this, name, codeSet->codeWithName(name, modern), 1)) break;
            }
            // Picks the second command pass. With "codeSetLegacyIR" it lists those commands as sub
            // type 2, also when "codeSet" was listed before; with "codeSet" alone there is no
            // second pass; with neither, the file's own top-level entries are listed as sub type
            // 0. Stopping the first pass does not prevent this one.
            const std::optional<Dictionary> second = legacy ? legacy : (modern ? std::nullopt : std::optional<Dictionary>(file));
            if (second) {
                for (const std::string& name : namesOf(*second, sort))
                    if (lister.tovrinCodeSetsCommand(*this, name, codeSet->codeWithName(name, second), legacy ? 2 : 0)) break;
            }
        }
        if (listMetadata) {
            if (const std::optional<Dictionary> metadata = file.dictionaryForKey("codeSetMetadata")) {
                for (const std::string& name : namesOf(*metadata, sort))
                    if (lister.tovrinCodeSetsMetadata(*this, name, metadata->objectForKey(name))) break;
            }
        }
    }
    // Also reached when the lister stops the listing early, since that only leaves the loop.
    unloadIndexFile();
}

std::shared_ptr<const CodeSetIndex> TovrinCodeSets::prepareForMerge() {
    TovrinCodeSet::requireDatabaseGeneration("prepareForMerge");
    // Unlike the listing, this leaves the index loaded, and the caller shares the database's own
    // immutable snapshot rather than a copy.
    if (!loadIndexFile()) return nullptr;
    return index();
}
