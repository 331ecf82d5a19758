// What changed between two versions of a code set: sorted lists of names walked side by side.
#include <algorithm>
#include <cstdlib>
#include <functional>

#include "codesets/CodeCrypto.h"
#include "codesets/CodeSetKeys.h"
#include "codesets/TovrinCodeSet.h"
#include "config/TovrinApplication.h"
#include "foundation/StringDisplay.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Format.h"

namespace {

// Reduces a result to -1, 0 or 1, because string compare promises only the sign of its answer.
int sign(int value) { return (value > 0) - (value < 0); }

// Decides what counts as a name for both compareNames and the filter in differences, so the two
// must keep agreeing.
bool isPresentName(const Value& name) {
    const std::string* text = name.stringPointer();
    return text && !text->empty();
}

// Absent and empty names are equal to each other and sort after every real name.
int compareNames(const Value& a, const Value& b) {
    const bool hasA = isPresentName(a);
    const bool hasB = isPresentName(b);
    if (!hasA || !hasB) return hasA == hasB ? 0 : (hasA ? -1 : 1);
    return sign(a.stringPointer()->compare(*b.stringPointer()));
}

// Compares byte by byte, so case matters and no locale is involved: "Power" sorts before "power".
int compareTexts(const std::string& a, const std::string& b) { return sign(a.compare(b)); }

// Data sorts before text, and nil after both. Two data values are compared through their hex text,
// so data never equals a string even when its bytes spell the same characters.
int compareCodes(const Value& a, const Value& b) {
    if (a.isNil() || b.isNil()) return a.isNil() == b.isNil() ? 0 : (a.isNil() ? 1 : -1);
    if (a.isString() && b.isString()) return compareTexts(*a.stringPointer(), *b.stringPointer());
    if (a.isData() && b.isData()) return compareTexts(stringWithHexData(*a.asData()), stringWithHexData(*b.asData()));
    if (a.isData()) return -1;
    if (b.isData()) return 1;
    return 0;
}

// Orders metadata values of like kind by content, with nil last. The zero result matters most,
// since differences reports a change for anything else.
int compareMetadataValues(const Value& a, const Value& b) {
    if (a.isNil() || b.isNil()) return a.isNil() == b.isNil() ? 0 : (a.isNil() ? 1 : -1);
    if (a.isString() && b.isString()) return compareTexts(*a.stringPointer(), *b.stringPointer());
    if (a.isNumber() && b.isNumber()) {
        // Equality is settled by isEqual; the doubles only give the direction for numbers already
        // known to differ.
        if (a.isEqual(b)) return 0;
        return *a.asDouble() < *b.asDouble() ? -1 : 1;
    }
    // Containers are compared by their printed form, which decides both equality and direction.
    if ((a.isArray() && b.isArray()) || (a.isDictionary() && b.isDictionary())) return compareTexts(a.description(), b.description());
    if (a.isData() && b.isData()) return compareTexts(stringWithHexData(*a.asData()), stringWithHexData(*b.asData()));
    // With the type name in front, the kind of a value weighs before its content when the kinds
    // are mixed.
    return compareTexts(a.typeName() + a.description(), b.typeName() + b.description());
}

// Stored codes deciphered and compared; two that both fail to decipher tell nothing, so they count
// as the same rather than as a change.
int compareStoredCodes(const Value& storedA, const std::string& keyA, const Value& storedB, const std::string& keyB) {
    // Deciphering comes first because every enciphering uses a fresh random prefix: the same code
    // stored twice has different bytes, so comparing stored bytes would report changes that are
    // none.
    const Value a = storedA.isNil() ? Value() : CodeCrypto::decryptedCode(storedA, keyA);
    const Value b = storedB.isNil() ? Value() : CodeCrypto::decryptedCode(storedB, keyB);
    // Failure on one side only still counts as a change: a text in a against nil in b gives -1
    // from compareCodes.
    if (a.isNil() && b.isNil() && !storedA.isNil() && !storedB.isNil()) return 0;
    return compareCodes(a, b);
}

// A value that is no array, or an empty one, gives nil, so differences drops it as an entry
// without a name.
const Value& nameOfPair(const Value& pair) {
    static const Value none{};
    const std::optional<Array> elements = pair.asArray();
    return elements && elements->count() > 0 ? elements->values()[0] : none;
}

// A pair with only one element gives nil here, which the comparisons treat as an absent code or
// value.
const Value& secondOfPair(const Value& pair) {
    static const Value none{};
    const std::optional<Array> elements = pair.asArray();
    return elements && elements->count() > 1 ? elements->values()[1] : none;
}

int comparePairNames(const Value& a, const Value& b) { return compareNames(nameOfPair(a), nameOfPair(b)); }

// The name decides first, so the key is fetched and the codes deciphered only for pairs of the
// same name. Both sides use the same code-set key.
int comparePairCodes(const Value& a, const Value& b) {
    if (const int byName = comparePairNames(a, b)) return byName;
    const std::string key = CodeSetKeys::codeSetKey();
    return compareStoredCodes(secondOfPair(a), key, secondOfPair(b), key);
}

// Metadata is stored in the clear, so once the names match the values are compared directly,
// without a key.
int compareMetadataPairs(const Value& a, const Value& b) {
    if (const int byKey = comparePairNames(a, b)) return byKey;
    return compareMetadataValues(secondOfPair(a), secondOfPair(b));
}

int compareV1Names(const CommandCode& a, const CommandCode& b) { return compareNames(Value(a.commandName), Value(b.commandName)); }

// The two sides are enciphered under different keys, the entry under the version 1 key and the
// pair under the code-set key. Swapping them would make both fail to decipher, and
// compareStoredCodes would then report no change.
int compareV1WithPair(const CommandCode& entry, const Value& pair) {
    if (const int byName = compareNames(Value(entry.commandName), nameOfPair(pair))) return byName;
    return compareStoredCodes(entry.command, CodeSetKeys::version1CodeKey(), secondOfPair(pair), CodeSetKeys::codeSetKey());
}

// Makes one [name, value] array per entry in the dictionary's own order. Values stay enciphered,
// and differences does the sorting.
Array pairsOf(const Dictionary& dictionary) {
    std::vector<Value> pairs;
    pairs.reserve(dictionary.count());
    for (const DictionaryEntry& entry : dictionary) pairs.emplace_back(Array::make({Value(entry.key), entry.value}));
    return Array::make(std::move(pairs));
}

// Walks two lists sorted by name: names only in the first are removed, only in the second added,
// in both with different contents changed. Entries without a name are left out.
template <class A, class B>
std::optional<Dictionary> differences(std::vector<A> first, std::vector<B> second, std::function<Value(const A&)> nameOfFirst,
                                      std::function<Value(const B&)> nameOfSecond, std::function<int(const A&, const B&)> compareFull,
                                      const char* addedKey, const char* changedKey, const char* removedKey) {
    // Nameless entries must go before the walk. One of them would compare equal to the nil that
    // stands for a finished list, and the equal branch would then index past that list's end.
    std::erase_if(first, [&](const A& a) { return !isPresentName(nameOfFirst(a)); });
    std::erase_if(second, [&](const B& b) { return !isPresentName(nameOfSecond(b)); });
    // Both lists must be sorted by the same compareNames the walk uses. Duplicate names keep their
    // order and pair off one to one: "a", "a" against a single "a" compares the first and reports
    // the second as removed.
    std::stable_sort(first.begin(), first.end(), [&](const A& x, const A& y) { return compareNames(nameOfFirst(x), nameOfFirst(y)) < 0; });
    std::stable_sort(second.begin(), second.end(),
                     [&](const B& x, const B& y) { return compareNames(nameOfSecond(x), nameOfSecond(y)) < 0; });
    MutableArray added = MutableArray::make();
    MutableArray changed = MutableArray::make();
    MutableArray removed = MutableArray::make();
    std::size_t i = 0;
    std::size_t j = 0;
    // With A, C in the first list and B, C in the second, A is removed, B is added, and the two C
    // entries go to compareFull.
    while (i < first.size() || j < second.size()) {
        // A finished list supplies nil, which sorts after every real name, so the rest of the
        // other list drains as removed or added.
        const Value a = i < first.size() ? nameOfFirst(first[i]) : Value();
        const Value b = j < second.size() ? nameOfSecond(second[j]) : Value();
        const int order = compareNames(a, b);
        if (order < 0) {
            removed.addObject(a);
            ++i;
        } else if (order > 0) {
            added.addObject(b);
            ++j;
        } else {
            // A changed entry lists the name from each side, not the codes or values that differ.
            if (compareFull(first[i], second[j]) != 0) changed.addObject(Value(Array::make({a, b})));
            ++i;
            ++j;
        }
    }
    // No result means no difference. Otherwise all three keys are present, those without findings
    // holding empty arrays.
    if (added.empty() && changed.empty() && removed.empty()) return std::nullopt;
    return Dictionary::make({{addedKey, Value(added.copy())}, {changedKey, Value(changed.copy())}, {removedKey, Value(removed.copy())}});
}

std::optional<Dictionary> codeDifferences(const Array& first, const Array& second) {
    return differences<Value, Value>(first.values(), second.values(), nameOfPair, nameOfPair, comparePairCodes, "codesAdded",
                                     "codesChanged", "codesRemoved");
}

std::optional<Dictionary> metadataDifferences(const Array& first, const Array& second) {
    return differences<Value, Value>(first.values(), second.values(), nameOfPair, nameOfPair, compareMetadataPairs, "metadataAdded",
                                     "metadataChanged", "metadataRemoved");
}

}  // namespace

// Ends the process outside database-generation mode, so the operations below call it before they
// touch any file or set.
void TovrinCodeSet::requireDatabaseGeneration(const char* operation) {
    if (TovrinApplication::shared().genDB()) return;
    TovrinLogMessage(TovrinLogLevelCritical, TovrinLogContextCodeSets, "TovrinCodeSets: %@ needs database-generation mode", operation);
    std::abort();
}

Array TovrinCodeSet::codesArrayFromCodesDictionary(const Dictionary& commands) { return pairsOf(commands); }

Array TovrinCodeSet::metadataArrayFromMetadataDictionary(const Dictionary& metadata) { return pairsOf(metadata); }

TovrinCodeSet::Comparator TovrinCodeSet::commandNameComparator() { return compareNames; }
TovrinCodeSet::Comparator TovrinCodeSet::metadataKeyComparator() { return compareNames; }
TovrinCodeSet::Comparator TovrinCodeSet::commandComparator() { return compareCodes; }
TovrinCodeSet::Comparator TovrinCodeSet::metadataValueComparator() { return compareMetadataValues; }
TovrinCodeSet::V1Comparator TovrinCodeSet::v1CommandNameComparator() { return compareV1Names; }
TovrinCodeSet::Comparator TovrinCodeSet::v2CommandNameComparator() { return comparePairNames; }
TovrinCodeSet::Comparator TovrinCodeSet::v2MetadataPairKeyComparator() { return comparePairNames; }
// Takes a version 1 entry and a pair, so it can match across two lists but cannot sort either of
// them.
TovrinCodeSet::V1V2Comparator TovrinCodeSet::v1v2CodeComparator() { return compareV1WithPair; }
TovrinCodeSet::Comparator TovrinCodeSet::v2CodeComparator() { return comparePairCodes; }
TovrinCodeSet::Comparator TovrinCodeSet::v2MetadataPairKeyValueComparator() { return compareMetadataPairs; }

// The version 1 list comes first here, so "codesAdded" names codes found only in this set and
// "codesRemoved" those found only in version 1.
std::optional<Dictionary> TovrinCodeSet::diffWithTovrinV1Codes(const std::vector<CommandCode>& v1Codes) {
    requireDatabaseGeneration("diffWithTovrinV1Codes");
    if (!loadCodesFile()) return std::nullopt;
    const Array mine = codesArrayFromCodesDictionary(codeSet().value_or(Dictionary::make()));
    return differences<CommandCode, Value>(
        v1Codes, mine.values(), [](const CommandCode& entry) { return Value(entry.commandName); }, nameOfPair, compareV1WithPair,
        "codesAdded", "codesChanged", "codesRemoved");
}

// This set comes first, the reverse of diffWithTovrinV1Codes: "codesAdded" names codes found only
// in the given commands. Those must be enciphered under the code-set key, as this set's are.
std::optional<Dictionary> TovrinCodeSet::diffCodesWithCodeSet(const Dictionary& commands) {
    requireDatabaseGeneration("diffCodesWithCodeSet");
    if (!loadCodesFile()) return std::nullopt;
    return codeDifferences(codesArrayFromCodesDictionary(codeSet().value_or(Dictionary::make())), codesArrayFromCodesDictionary(commands));
}

std::optional<Dictionary> TovrinCodeSet::diffCodesWithTovrinCodeSet(TovrinCodeSet& other) {
    requireDatabaseGeneration("diffCodesWithTovrinCodeSet");
    // The other set is reloaded before its codes are read. If it then has none, an empty
    // dictionary stands in and every named code of this set is reported as removed.
    other.reloadCodes();
    return diffCodesWithCodeSet(other.codeSet().value_or(Dictionary::make()));
}

// The given metadata is the second side, so "metadataAdded" names keys this set lacks.
std::optional<Dictionary> TovrinCodeSet::diffMetadataWithMetadata(const Dictionary& metadata) {
    requireDatabaseGeneration("diffMetadataWithMetadata");
    if (!loadCodesFile()) return std::nullopt;
    return metadataDifferences(metadataArrayFromMetadataDictionary(this->metadata().value_or(Dictionary::make())),
                               metadataArrayFromMetadataDictionary(metadata));
}

std::optional<Dictionary> TovrinCodeSet::diffMetadataWithTovrinCodeSet(TovrinCodeSet& other) {
    requireDatabaseGeneration("diffMetadataWithTovrinCodeSet");
    other.reloadCodes();
    return diffMetadataWithMetadata(other.metadata().value_or(Dictionary::make()));
}

std::optional<Dictionary> TovrinCodeSet::prepareForMigration() {
    requireDatabaseGeneration("prepareForMigration");
    if (!loadCodesFile()) return std::nullopt;
    const std::optional<Dictionary> root = rawCodeSet();
    // A format 1 set is handed over whole, as a deep copy the caller can change without touching
    // the loaded one; for other formats only the codes are returned.
    if (root && root->objectForKey("codeSetFormat").isEqual(Value(1))) return Value(*root).deepCopy().asDictionary();
    return codeSet();
}

// Gives the whole raw set whatever its format, and without the deep copy made in
// prepareForMigration.
std::optional<Dictionary> TovrinCodeSet::prepareForMerge() {
    requireDatabaseGeneration("prepareForMerge");
    if (!loadCodesFile()) return std::nullopt;
    return rawCodeSet();
}
