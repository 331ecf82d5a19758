#pragma once
// Collection helpers: shared operations on the dictionaries and arrays of records.
//
// Dictionaries
//   Value port = objectForKey(device, "port", ValueFamily::Number);   // nil, and a log line when
//                                                                      // present with another type
//   Derived dictionaries never change their inputs: they return the input itself when nothing
//   changes, or a new mutable dictionary (dictionaryWithDictionaryByRemovingKey(s),
//   dictionaryByAddingEntriesFromDictionary, dictionaryByRemovingKeys,
//   dictionaryByRemovingNullValues).
//   applyDiffFromDictionary(doc, diff, mutable, ignoredKeys) makes `doc` equal to `diff` outside
//   the ignored keys, replacing only values that differ (equal values keep their identity).
//
// Path copying (the one writer of a published, frozen tree)
//   The writer holds a mutable copy of the root and makes each container on its way mutable
//   before changing it: a mutable child is its own already; an immutable one is replaced in the
//   parent by a shallow mutable copy, which is returned. Nothing when the child is not a container
//   of that kind. Untouched siblings stay shared with the published tree.
//     MutableDictionary rooms... = editableArrayForKey(root, "rooms"), editableDictionaryAtIndex(*rooms, 2)
//
// Text forms (dictionaries and arrays)
//   serializedString  XML property list          dictionaryWithSerializedString reads it back
//   archivedString    Base64 of a keyed archive  dictionaryWithArchivedString reads it back
//   jsonData / jsonString  pretty-printed JSON of the JSON-safe encoding (ObjectHelpers.h)
//   Failures give nothing after one log line (level 3, "def") and DebugBreak::debugBreak().
//
// Arrays
//   filters by family (firstStringObject, arrayWithStringObjects, firstObjectWithClass, ...),
//   joins, the root-prefix test of configuration paths, containsString with compare options,
//   insertObjects, arrayWithObject, and asyncSafeContainsObject under the array's own lock
//   (arrayLock: writers of an array read that way take the same lock).
//
// Threads: any thread; nobody may change a collection while an operation reads it (except through
// arrayLock as described).

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ObjectHelpers.h"
#include "foundation/StringComparison.h"
#include "platform/Value.h"

// --- Dictionaries -------------------------------------------------------------------------------

// Nothing for an empty or unreadable text, or one that holds another type than a dictionary.
std::optional<Dictionary> dictionaryWithSerializedString(std::string_view text);
// Nothing for an empty text, undecodable Base64, a refused archive, or an archive whose root is not
// a dictionary; then `whyNot` (when given) says which, and the reader's reason for a refusal.
std::optional<Dictionary> dictionaryWithArchivedString(std::string_view text, std::string* whyNot = nullptr);

Dictionary dictionaryWithDictionaryByRemovingKey(const Dictionary& dictionary, std::string_view key);
Dictionary dictionaryWithDictionaryByRemovingKeys(const Dictionary& dictionary, const std::vector<std::string>& keys);

std::optional<std::string> serializedString(const Dictionary& dictionary);
std::optional<std::string> archivedString(const Dictionary& dictionary);
// The same text appended to `text` (its room used again); false, with `text` as it was, when there
// is none.
bool appendArchivedString(const Dictionary& dictionary, std::string& text);
std::optional<Bytes> jsonData(const Dictionary& dictionary);
std::optional<std::string> jsonString(const Dictionary& dictionary);  // nothing when the data is missing or empty

// Entries of `other` are added; a key the receiver already has is replaced only when overwriting.
MutableDictionary dictionaryByAddingEntriesFromDictionary(const Dictionary& receiver, const Dictionary& other,
                                                          bool overwriteValues = false);
MutableDictionary dictionaryByRemovingKeys(const Dictionary& receiver, const std::vector<std::string>& keys);
// Top level only: nested containers keep their null values.
Dictionary dictionaryByRemovingNullValues(const Dictionary& receiver);

Value objectForKey(const Dictionary& receiver, std::string_view key, ValueFamily family);

// The keys whose values equal `value` (isEqual), in the dictionary's order; empty when none.
std::vector<std::string> allKeysForObjectFast(const Dictionary& receiver, const Value& value);

void keepOnlyObjectsForKeys(MutableDictionary& receiver, const std::vector<std::string>& keys);

void applyDiffFromDictionary(MutableDictionary& receiver, const Dictionary& diff, bool creatingMutableContainersAndLeaves,
                             const std::vector<std::string>& ignoringKeys = {});

std::optional<MutableDictionary> editableDictionaryForKey(const MutableDictionary& parent, std::string_view key);
std::optional<MutableArray> editableArrayForKey(const MutableDictionary& parent, std::string_view key);
std::optional<MutableDictionary> editableDictionaryAtIndex(const MutableArray& parent, std::size_t index);
std::optional<MutableArray> editableArrayAtIndex(const MutableArray& parent, std::size_t index);

// --- Arrays -------------------------------------------------------------------------------------

std::optional<std::string> serializedString(const Array& array);
std::optional<std::string> archivedString(const Array& array);
std::optional<Bytes> jsonData(const Array& array);
std::optional<std::string> jsonString(const Array& array);

// Whether a text element equals `text` under StringCompareOptions (StringComparison.h): case and
// diacritic insensitivity are honoured, per character; elements that are not texts are skipped.
bool containsString(const Array& array, std::string_view text, unsigned options);

// Whether the shorter of the two arrays equals the leading part of the longer. An empty receiver
// is the root of every array; a non-empty receiver is not the root of an empty one.
bool isRootArrayForArray(const Array& receiver, const Array& other);

// Texts as they are, other elements by their description, the delimiter between them.
std::string stringWithArrayItemsUsingDelimiter(const Array& array, std::string_view delimiter);

Value firstStringObject(const Array& array);  // the first non-empty text; nil when none
std::optional<Array> arrayWithStringObjects(const Array& array);  // non-empty texts; nothing when none
Value firstNumberObject(const Array& array);

using ObjectValidator = std::function<bool(const Value&)>;  // an empty validator accepts every element
Value firstObjectWithClass(const Array& array, ValueFamily family, const ObjectValidator& objectValidator);
std::optional<Array> arrayWithObjectsWithClass(const Array& array, ValueFamily family, const ObjectValidator& objectValidator);

// `count` copies of the value (mutable copies when asked and the kind has one); nothing for nil.
std::optional<MutableArray> arrayWithObject(const Value& value, std::size_t count, bool mutableCopy);

// The array's own lock, recursive like the platform's per-object lock; several arrays may share one.
std::recursive_mutex& arrayLock(const Array& array);
bool asyncSafeContainsObject(const Array& array, const Value& value);

// Inserts the elements in order from `index`; false without change for no elements or an index
// past the end (the count itself appends).
bool insertObjects(MutableArray& array, const Array& elements, std::size_t index);
