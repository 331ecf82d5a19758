/*
 * Free functions that convert, copy, edit and search the platform's Dictionary and Array values.
 * Functions with a const Dictionary or Array receiver hand back a copy or the receiver itself,
 * while the diff, the key filter, the editable-child lookups and insertObjects change a container
 * in place. Bad input comes back as an absent optional, a nil Value or false, in several cases
 * after logFailure. The text helpers at the top serve dictionaries and arrays alike, and
 * arrayLock's static mutexes are state shared by all threads.
 */
#include "foundation/CollectionHelpers.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <unordered_set>

#include "foundation/DataHelpers.h"
#include "foundation/DebugBreak.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/UnicodeText.h"
#include "platform/Format.h"
#include "platform/KeyedArchiver.h"
#include "platform/Utf16.h"

namespace {

// type_identity_t keeps the format out of template deduction, so the argument types come from
// `args` and the format is checked against them.
template <class... Args>
void logFailure(CheckedFormat<std::type_identity_t<Args>...> format, const Args&... args) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, format, args...);
    DebugBreak::debugBreak();
}

bool containsKey(const std::vector<std::string>& keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::optional<std::string> textOfJSON(const std::optional<Bytes>& data) {
    // Absent and empty data both count as no text, so a failed encoding does not come back as an
    // empty string.
    if (!data || data->empty()) return std::nullopt;
    return utf8String(*data);
}

// An event's archive goes from the archiver's room straight into Base64 at the end of `text`, with
// no bytes of its own; a failure is written again the usual way, which logs it.
bool appendArchivedText(const Value& value, std::string& text) {
    try {
        if (const auto bytes = KeyedArchiver::archivedBytesWithRootObject(value); bytes && !bytes->empty()) {
            appendBase64EncodedString(*bytes, text);
            return true;
        }
    } catch (const std::exception&) {
    }
    // An exception, a missing archive and an empty one all lead here for the second attempt.
    const std::optional<Bytes> data = archivedObjectData(value);
    if (!data) return false;
    appendBase64EncodedString(*data, text);
    return true;
}

std::optional<std::string> archivedText(const Value& value) {
    std::string text;
    if (!appendArchivedText(value, text)) return std::nullopt;
    return text;
}

// The text's characters, folded as the options ask, so that equal texts give equal sequences.
std::u32string comparableCharacters(std::string_view text, unsigned options) {
    std::u32string characters;
    const std::u16string units = toUtf16(text);
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        // Joins a high and a low surrogate into one character: D83D DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600, and ++i steps over the second half. A surrogate without its
        // partner stays as it is, and the length test keeps the look ahead inside the text.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        }
        // Diacritics go before case, so with both options set "É" is first reduced to "E" and then
        // folded to "e".
        if (options & DiacriticInsensitiveSearch) c = characterWithoutDiacritics(c);
        if (options & CaseInsensitiveSearch) c = foldedCharacter(c);
        characters.push_back(c);
    }
    return characters;
}

// Both lists must hold at least `length` elements, since std::equal does not check the end of `b`.
// The callers pass the size of the shorter list.
bool elementsEqual(const std::vector<Value>& a, const std::vector<Value>& b, std::size_t length) {
    return std::equal(a.begin(), a.begin() + length, b.begin(), [](const Value& x, const Value& y) { return x.isEqual(y); });
}

}  // namespace

// --- Dictionaries -------------------------------------------------------------------------------

std::optional<Dictionary> dictionaryWithSerializedString(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const Value object = objectWithSerializedString(text);
    if (!object) return std::nullopt;  // already logged by the reader
    auto dictionary = object.asDictionary();
    // The text was readable but held something other than a dictionary, an array for instance;
    // that is logged and returned as absent.
    if (!dictionary) logFailure("error: invalid serialization class %@ (expected %@)", object.typeName(), "NSDictionary");
    return dictionary;
}

std::optional<Dictionary> dictionaryWithArchivedString(std::string_view text, std::string* whyNot) {
    // All refusals below go through this lambda, so `whyNot` gets a reason whenever one of them
    // returns nothing; on success it is left untouched. The log call comes before the move, which
    // empties `why`. Empty text and bad Base64 are refused without a log entry.
    const auto refuse = [whyNot](std::string why, bool logged) -> std::optional<Dictionary> {
        if (logged) logFailure("error: %@", why);
        if (whyNot) *whyNot = std::move(why);
        return std::nullopt;
    };
    if (text.empty()) return refuse("no archive", false);
    const auto data = dataFromBase64String(text);
    if (!data) return refuse("not Base64", false);
    Error error;
    Value object;
    // The unarchiver can fail in two ways, by throwing or by returning nil with the reason in
    // `error`. Both end as "archive refused: " plus the reason.
    try {
        object = KeyedUnarchiver::unarchiveObjectWithData(*data, &error);
    } catch (const std::exception& exception) {
        return refuse(std::string("archive refused: ") + exception.what(), true);
    }
    if (!object) return refuse("archive refused: " + (error.description.empty() ? std::string("no reason given") : error.description), true);
    auto dictionary = object.asDictionary();
    if (!dictionary) return refuse(stringWithFormat("invalid archive class %@ (expected %@)", object.typeName(), "NSDictionary"), true);
    return dictionary;
}

Dictionary dictionaryWithDictionaryByRemovingKey(const Dictionary& dictionary, std::string_view key) {
    // With nothing to remove, the dictionary is returned as it came and no mutable copy is made.
    if (!dictionary.containsKey(key)) return dictionary;
    auto copy = dictionary.mutableCopy();
    copy.removeObjectForKey(key);
    return copy;
}

Dictionary dictionaryWithDictionaryByRemovingKeys(const Dictionary& dictionary, const std::vector<std::string>& keys) {
    if (dictionary.empty() || keys.empty()) return dictionary;
    auto copy = dictionary.mutableCopy();
    copy.removeObjectsForKeys(keys);
    return copy;
}

std::optional<std::string> serializedString(const Dictionary& dictionary) { return serializedObjectString(dictionary); }
std::optional<std::string> archivedString(const Dictionary& dictionary) { return archivedText(dictionary); }
bool appendArchivedString(const Dictionary& dictionary, std::string& text) { return appendArchivedText(dictionary, text); }
std::optional<Bytes> jsonData(const Dictionary& dictionary) { return jsonDataWithObject(dictionary); }
std::optional<std::string> jsonString(const Dictionary& dictionary) { return textOfJSON(jsonData(dictionary)); }

std::optional<std::string> serializedString(const Array& array) { return serializedObjectString(array); }
std::optional<std::string> archivedString(const Array& array) { return archivedText(array); }
std::optional<Bytes> jsonData(const Array& array) { return jsonDataWithObject(array); }
std::optional<std::string> jsonString(const Array& array) { return textOfJSON(jsonData(array)); }

MutableDictionary dictionaryByAddingEntriesFromDictionary(const Dictionary& receiver, const Dictionary& other,
                                                          bool overwriteValues) {
    auto result = receiver.mutableCopy();
    for (const auto& entry : other) {
        // Asks the receiver which keys were there before. For {a:1, b:2} and {b:3, c:4} the result
        // is {a:1, b:2, c:4}, or {a:1, b:3, c:4} when overwriting.
        if (overwriteValues || !receiver.containsKey(entry.key)) result.setObject(entry.value, entry.key);
    }
    return result;
}

// Makes a copy even when `keys` is empty, so the caller can add or remove entries in the result
// and leave the receiver as it was.
MutableDictionary dictionaryByRemovingKeys(const Dictionary& receiver, const std::vector<std::string>& keys) {
    auto result = receiver.mutableCopy();
    result.removeObjectsForKeys(keys);
    return result;
}

// Looks at the top level alone: nulls inside nested containers stay. Without any null the receiver
// itself is returned.
Dictionary dictionaryByRemovingNullValues(const Dictionary& receiver) {
    std::vector<std::string> nullKeys;
    for (const auto& entry : receiver) {
        if (entry.value.isNull()) nullKeys.push_back(entry.key);
    }
    if (nullKeys.empty()) return receiver;
    return dictionaryByRemovingKeys(receiver, nullKeys);
}

// An absent key gives nil silently, a value of the wrong family gives nil with a log entry. The
// result alone does not tell the two apart.
Value objectForKey(const Dictionary& receiver, std::string_view key, ValueFamily family) {
    const Value value = receiver.objectForKey(key);
    if (!value || isKindOfFamily(value, family)) return value;
    logFailure("error: %@: attempt to read key \"%@\" with value of type %@, actual type %@, value %@",
               Value(receiver).typeName(), key, familyTypeName(family), value.typeName(), value);
    return Value();
}

std::vector<std::string> allKeysForObjectFast(const Dictionary& receiver, const Value& value) {
    // One pass comparing by isEqual: the same keys, in the same order, as an index of values.
    std::vector<std::string> keys;
    if (!value) return keys;
    for (const auto& entry : receiver) {
        if (entry.value.isEqual(value)) keys.push_back(entry.key);
    }
    return keys;
}

void keepOnlyObjectsForKeys(MutableDictionary& receiver, const std::vector<std::string>& keys) {
    // The keys are gathered first, since removing entries inside the loop would change the
    // dictionary being walked. An empty `keys` list removes every entry.
    std::vector<std::string> removed;
    for (const auto& entry : receiver) {
        if (!containsKey(keys, entry.key)) removed.push_back(entry.key);
    }
    receiver.removeObjectsForKeys(removed);
}

void applyDiffFromDictionary(MutableDictionary& receiver, const Dictionary& diff, bool creatingMutableContainersAndLeaves,
                             const std::vector<std::string>& ignoringKeys) {
    // A snapshot of the diff's entries: the diff may be the receiver itself or share nodes with it.
    std::vector<DictionaryEntry> changes;
    // The diff is the full wanted state and not a list of edits, so a key it lacks is removed from
    // the receiver. With receiver {a:1, b:2, x:9}, diff {a:1, c:3} and x ignored, b is removed, a
    // is left alone, c is set and x stays: {a:1, c:3, x:9}.
    for (const auto& entry : diff) {
        if (!containsKey(ignoringKeys, entry.key)) changes.push_back(entry);
    }
    // These views point into the strings held by `changes`, which must not be altered while the
    // set is in use.
    std::unordered_set<std::string_view> changedKeys;
    for (const auto& change : changes) changedKeys.insert(change.key);

    std::vector<std::string> removed;
    for (const auto& entry : receiver) {
        if (!containsKey(ignoringKeys, entry.key) && !changedKeys.contains(entry.key)) removed.push_back(entry.key);
    }
    receiver.removeObjectsForKeys(removed);

    for (const auto& change : changes) {
        if (receiver.objectForKey(change.key).isEqual(change.value)) continue;  // keep the identity of equal values
        // Values are stored as deep copies, so a nested container in the diff is not shared with
        // the receiver. The flag decides whether the copies can be edited in place later.
        receiver.setObject(creatingMutableContainersAndLeaves ? mutableCopyWithDeepCopiedMutableValues(change.value)
                                                              : copyWithDeepCopiedValues(change.value),
                           change.key);
    }
}

namespace {

// The child made mutable in its parent: `replace` puts the copy where the immutable child was.
template <class Mutable, class Replace>
std::optional<Mutable> editableChild(const Value& child, Replace replace) {
    constexpr bool wantsArray = std::is_same_v<Mutable, MutableArray>;
    // A child that is absent or of the other kind gives nothing, and the parent is not touched.
    if (wantsArray ? !child.isArray() : !child.isDictionary()) return std::nullopt;
    // A mutable child is handed out as it is: the returned handle refers to the storage the parent
    // holds, so edits show up in the parent.
    if (child.isMutable()) {
        if constexpr (wantsArray) {
            return child.asMutableArray();
        } else {
            return child.asMutableDictionary();
        }
    }
    const Value copy = child.mutableCopy();
    // The copy has to go into the parent before its handle is returned, or the caller would edit a
    // container that belongs to nobody.
    replace(copy);
    if constexpr (wantsArray) {
        return copy.asMutableArray();
    } else {
        return copy.asMutableDictionary();
    }
}

}  // namespace

std::optional<MutableDictionary> editableDictionaryForKey(const MutableDictionary& parent, std::string_view key) {
    // `parent` is const, but a copied handle refers to the same storage, so setObject on `owner`
    // changes the caller's dictionary. The three functions after this one use the same step.
    MutableDictionary owner = parent;
    return editableChild<MutableDictionary>(parent.objectForKey(key), [&](const Value& copy) { owner.setObject(copy, key); });
}

std::optional<MutableArray> editableArrayForKey(const MutableDictionary& parent, std::string_view key) {
    MutableDictionary owner = parent;
    return editableChild<MutableArray>(parent.objectForKey(key), [&](const Value& copy) { owner.setObject(copy, key); });
}

std::optional<MutableDictionary> editableDictionaryAtIndex(const MutableArray& parent, std::size_t index) {
    MutableArray owner = parent;
    // Replacing at the same index keeps the array's length and the positions of the other
    // elements.
    return editableChild<MutableDictionary>(parent.objectAtIndex(index),
                                            [&](const Value& copy) { owner.replaceObjectAtIndex(index, copy); });
}

std::optional<MutableArray> editableArrayAtIndex(const MutableArray& parent, std::size_t index) {
    MutableArray owner = parent;
    return editableChild<MutableArray>(parent.objectAtIndex(index), [&](const Value& copy) { owner.replaceObjectAtIndex(index, copy); });
}

// --- Arrays -------------------------------------------------------------------------------------

bool containsString(const Array& array, std::string_view text, unsigned options) {
    // Without a folding option the strings are compared byte for byte and no conversion to
    // characters takes place.
    const bool folding = options & (CaseInsensitiveSearch | DiacriticInsensitiveSearch);
    // Folded once ahead of the loop, while every string element is folded as its turn comes.
    // Elements that are not strings are passed over.
    const std::u32string wanted = folding ? comparableCharacters(text, options) : std::u32string();
    for (const Value& element : array) {
        const std::string* candidate = element.stringPointer();
        if (!candidate) continue;
        if (folding ? comparableCharacters(*candidate, options) == wanted : *candidate == text) return true;
    }
    return false;
}

bool isRootArrayForArray(const Array& receiver, const Array& other) {
    const auto& a = receiver.values();
    const auto& b = other.values();
    // True when either array is the beginning of the other: [1, 2] and [1, 2, 3] match in both
    // orders. An empty receiver counts as the beginning of a longer array.
    if (a.size() < b.size()) return elementsEqual(a, b, a.size());
    // An empty `other` is left to isEqual below, so the argument order matters there: [] against
    // [1] is true, [1] against [] is false.
    if (!b.empty() && b.size() < a.size()) return elementsEqual(b, a, b.size());
    return receiver.isEqual(other);
}

std::string stringWithArrayItemsUsingDelimiter(const Array& array, std::string_view delimiter) {
    std::string joined;
    const auto& values = array.values();
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The delimiter goes in front of every item but the first, so empty strings keep their
        // place: "a", "", "b" joined with "," gives "a,,b".
        if (i > 0) joined.append(delimiter);
        if (const std::string* text = values[i].stringPointer()) {
            joined.append(*text);
        } else {
            joined.append(values[i].description());
        }
    }
    return joined;
}

Value firstStringObject(const Array& array) {
    for (const Value& element : array) {
        if (isNonEmptyString(element)) return element;
    }
    return Value();
}

std::optional<Array> arrayWithStringObjects(const Array& array) {
    std::vector<Value> strings;
    std::copy_if(array.begin(), array.end(), std::back_inserter(strings), isNonEmptyString);
    // No match gives an absent result and not an empty array; arrayWithObjectsWithClass follows
    // the same rule.
    if (strings.empty()) return std::nullopt;
    return Array::make(std::move(strings));
}

// The nullptr makes an empty validator, so the family test alone decides.
Value firstNumberObject(const Array& array) { return firstObjectWithClass(array, ValueFamily::Number, nullptr); }

Value firstObjectWithClass(const Array& array, ValueFamily family, const ObjectValidator& objectValidator) {
    for (const Value& element : array) {
        // The family is tested first, so a validator is called with values of that family and need
        // not check for it.
        if (isKindOfFamily(element, family) && (!objectValidator || objectValidator(element))) return element;
    }
    return Value();
}

std::optional<Array> arrayWithObjectsWithClass(const Array& array, ValueFamily family, const ObjectValidator& objectValidator) {
    std::vector<Value> matches;
    for (const Value& element : array) {
        if (isKindOfFamily(element, family) && (!objectValidator || objectValidator(element))) matches.push_back(element);
    }
    if (matches.empty()) return std::nullopt;
    return Array::make(std::move(matches));
}

// With `mutableCopy` every slot gets a copy of its own where the kind has a mutable form, so a
// change to one leaves the others alone; otherwise all slots hold the same value. A nil value
// gives nothing, while a count of 0 gives an empty array.
std::optional<MutableArray> arrayWithObject(const Value& value, std::size_t count, bool mutableCopy) {
    if (!value) return std::nullopt;
    std::vector<Value> copies;
    copies.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        Value copy = mutableCopy ? value.mutableCopy() : value;
        copies.push_back(copy ? std::move(copy) : value);  // kinds without a mutable form are shared
    }
    return MutableArray::make(std::move(copies));
}

std::recursive_mutex& arrayLock(const Array& array) {
    // Striped like the platform's per-object locks: the array's storage address picks the lock.
    static std::array<std::recursive_mutex, 64> locks;
    // Handles to the same storage get the same mutex. The shift drops the low four bits, which
    // alignment leaves nearly constant: 0x1230 becomes 0x123, or 291, and 291 % 64 picks lock 35.
    // Unrelated arrays can land on one lock, and as the mutexes are recursive, a thread that holds
    // it for one array can take it for the other.
    const auto address = reinterpret_cast<std::uintptr_t>(&array.values());
    return locks[(address >> 4) % locks.size()];
}

bool asyncSafeContainsObject(const Array& array, const Value& value) {
    // Holds off just those threads that take arrayLock for the same array around their own
    // changes. The functions here that change arrays do not take it.
    std::lock_guard lock(arrayLock(array));
    return array.containsObject(value);
}

bool insertObjects(MutableArray& array, const Array& elements, std::size_t index) {
    // An index equal to the count is allowed and appends. Beyond that, or with nothing to insert,
    // the array stays unchanged and the result is false.
    if (elements.empty() || index > array.count()) return false;
    const std::vector<Value> inserted = elements.values();  // the elements may be the array itself
    auto& values = array.mutableValues();
    // Inserting [8, 9] at index 1 of [1, 2, 3] gives [1, 8, 9, 2, 3]: the elements from `index` on
    // move back and keep their order.
    values.insert(values.begin() + static_cast<std::ptrdiff_t>(index), inserted.begin(), inserted.end());
    return true;
}
