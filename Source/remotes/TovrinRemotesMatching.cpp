/*
 * Selects, orders and adjusts commands held in loosely typed values. The matching functions share
 * one membership test that accepts an array or a set, and they follow the order of the list
 * walked, not that of the collection tested against. Sorting compares by language rules and falls
 * back to byte order when the collator can't be used.
 */
#include "remotes/TovrinRemotes.h"

#include <algorithm>
#include <memory>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>

namespace {

// A value that is neither array nor set holds nothing, so callers need no type check of their own.
bool matchingCollectionHolds(const Value& collection, const Value& element) {
    if (const auto array = collection.asArray()) return array->containsObject(element);
    if (const auto set = collection.asSet()) return set->containsObject(element);
    return false;
}

// Root collation at secondary strength: case-insensitive, the same on every machine.
const icu::Collator* commandCollator() {
    static const std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        // A failed creation is remembered as null, and commandLess then compares bytes.
        if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
        made->setStrength(icu::Collator::SECONDARY);
        return made;
    }();
    return collator.get();
}

bool commandLess(const Value& a, const Value& b) {
    const std::string* x = a.stringPointer();
    const std::string* y = b.stringPointer();
    // Strings come before other values, and two non-strings count as equal, which keeps the
    // ordering consistent as the sort requires.
    if (!x || !y) return x && !y;
    const icu::Collator* collator = commandCollator();
    if (collator) {
        UErrorCode status = U_ZERO_ERROR;
        const UCollationResult order = collator->compareUTF8(icu::StringPiece(x->data(), static_cast<std::int32_t>(x->size())),
                                                             icu::StringPiece(y->data(), static_cast<std::int32_t>(y->size())), status);
        if (U_SUCCESS(status)) return order == UCOL_LESS;
    }
    return *x < *y;
}

}  // namespace

// Gives positions in the list, ascending: for "PLAY", "STOP", "NEXT" and candidates "NEXT" and
// "PLAY" the result is 0 and 2.
std::vector<std::size_t> TovrinRemotes::findMatchingCommandSet(const Value& candidates, const Value& list) {
    std::vector<std::size_t> positions;
    const auto array = list.asArray();
    if (!array) return positions;
    for (std::size_t i = 0; i < array->count(); ++i)
        if (matchingCollectionHolds(candidates, array->objectAtIndex(i))) positions.push_back(i);
    return positions;
}

// Gives the elements themselves in the order of the list, repeats included.
MutableArray TovrinRemotes::findMatchingCommands(const Value& list, const Value& pool) {
    MutableArray found = MutableArray::make();
    if (const auto array = list.asArray())
        for (const Value& element : *array)
            if (matchingCollectionHolds(pool, element)) found.addObject(element);
    return found;
}

// Consumes the list up to and including the first match. With "PLAY", "STOP", "NEXT" and a
// collection holding "STOP", it returns "STOP" and leaves "NEXT"; without a match the list ends up
// empty and the result is nil.
Value TovrinRemotes::popUntilFound(const Value& collection, MutableArray& list) {
    std::vector<Value>& values = list.mutableValues();
    std::size_t passed = 0;
    Value found;
    for (; passed < values.size(); ++passed) {
        if (matchingCollectionHolds(collection, values[passed])) {
            found = values[passed];
            // Counts the match itself, so that the erase below removes it too.
            ++passed;
            break;
        }
    }
    values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(passed));
    return found;
}

// The order carries meaning: given as the list to findMatchingCommands, it carries over to the
// result.
Array TovrinRemotes::prioritizedCommands() {
    return Array::make({"PREVIOUS", "NEXT", "OPEN CLOSE", "MENU HOME", "MENU MAIN", "MENU", "MENU DVD", "MENU POP UP", "MENU TOP",
                        "MENU DVR", "TOOLS", "INFO", "EXIT", "GUIDE", "RETURN", "SLEEP", "ON DEMAND", "WINDOWS START", "DISPLAY",
                        "PLAYSTATION", "BACK"});
}

Dictionary TovrinRemotes::setCommandRepeat(const Dictionary& item, const Value& repeat) {
    MutableDictionary copy = item.mutableCopy();
    const std::optional<Array> actions = item.arrayForKey("actions");
    if (!actions || actions->empty()) return copy;
    MutableArray changed = actions->mutableCopy();
    // Only the first action gets the repeat. A first action that is no dictionary is replaced by
    // one holding just "repeat".
    MutableDictionary first = changed.objectAtIndex(0).asDictionary().value_or(Dictionary::make()).mutableCopy();
    first.setObject(repeat, "repeat");
    changed.replaceObjectAtIndex(0, Value(first));
    copy.setObject(Value(changed), "actions");
    return copy;
}

void TovrinRemotes::sortCommands(MutableArray& commands) {
    std::vector<Value>& values = commands.mutableValues();
    // Names differing only in case compare equal under the collator, and the stable sort keeps
    // them in their earlier order.
    std::stable_sort(values.begin(), values.end(), commandLess);
}
