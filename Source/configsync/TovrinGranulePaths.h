#pragma once
// TovrinGranulePaths: the vocabulary of configuration change granules: levels, operations, the
// granule dictionaries, and the path grammar with its builder, escaping and parser. Reach it
// through TovrinGranule (TovrinGranule.h), which gathers every granule operation:
//   TovrinGranule::atomsForPath("tovrin{rooms}[1]{name}")
//
// Levels
//   A level is one independently synchronised part of the configuration; the content levels have
//   a name, the first word of every path into them:
//     2 "tovrin"   the configuration without its state keys and "sync"
//     3 "state"    the five state keys of the configuration
//     4 "channels" "TovrinChannels.plist"     5 "codes" "TovrinCodes.plist"
//     7 "images"   one file per image in the settings directory's "images"
//   1 stands for all levels (hash-set requests only), 100 is reserved, 200 is the file list of the
//   images level. There is no level 6. allGranuleLevels() is 2, 3, 4, 5, 7: every walk over all
//   levels uses that order.
//
// Granules (dictionaries; the keys are the constants below)
//   item granule       {"path", "operation", "timestamp", "dataValue" (absent for none)}
//   file-list granule  {"path": "images", "dataKey": "list", "dataValue": [names], "operation": 1}
//   hash granule       {"path": level name, "hash"}; hash-diff granule adds "operation"
//   Operations: 1 modify, 2 add, 3 delete.
//
// Paths
//   level name, then atoms: "[" index "]", "{" key "}", "/" file name.
//     pathForTovrinGranuleLevel(2, TovrinGranuleAtomTypeKey, {"rooms", TovrinGranuleAtomTypeIndex, 1,
//                               TovrinGranuleAtomTypeKey, "name"})  -> "tovrin{rooms}[1]{name}"
//     pathForTovrinGranuleLevel(4, TovrinGranuleAtomTypeRootOnly)  -> "channels"
//   The list alternates an atom's value and the next atom type; it ends at type 0 or at its end.
//   An empty key or file name ends the path there (no error). Keys and file names holding
//   "[]{}/%" are percent-escaped ("x/y" -> "x%2Fy").
//   atomsForPath() gives an array of atom dictionaries {"type": 2..5, "value": string or index};
//   the root atom (type 2) comes first. Malformed paths give nothing and one log line.
//
// What is refused (a path may come from a peer, the cloud or a stored queue)
//   - a file atom whose decoded name is empty, ".", "..", or holds "/" or NUL: such a name could
//     leave the level's directory; the parser and the builder refuse it;
//   - a key or file atom whose percent escapes do not decode to UTF-8 text.
//
// Failures are reported by an empty result and, where a message is named, one log line with the
// context "sync" (level 1 failure, level 2 tolerated). Nothing here throws or keeps state; every
// operation may run on any thread. Reading a directory takes no lock: a caller that needs it to
// agree with the configuration holds the configuration lock around the call.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

// Granule dictionary keys.
inline constexpr const char* TovrinGranuleKeyPath = "path";
inline constexpr const char* TovrinGranuleKeyOperation = "operation";
inline constexpr const char* TovrinGranuleKeyTimestamp = "timestamp";
inline constexpr const char* TovrinGranuleKeyDataValue = "dataValue";
inline constexpr const char* TovrinGranuleKeyDataKey = "dataKey";
inline constexpr const char* TovrinGranuleKeyHash = "hash";
inline constexpr const char* TovrinGranuleDataKeyList = "list";  // "dataKey" of a file-list granule
// The images level: a folder of this name in the settings directory (and in every stored home).
inline constexpr const char* TovrinGranuleImagesDirectoryName = "images";

// Path atom dictionary keys.
inline constexpr const char* TovrinGranuleAtomKeyType = "type";
inline constexpr const char* TovrinGranuleAtomKeyValue = "value";

// Levels.
inline constexpr std::uint64_t TovrinGranuleLevelAll = 1;
inline constexpr std::uint64_t TovrinGranuleLevelTovrin = 2;
inline constexpr std::uint64_t TovrinGranuleLevelState = 3;
inline constexpr std::uint64_t TovrinGranuleLevelChannels = 4;
inline constexpr std::uint64_t TovrinGranuleLevelCodes = 5;
inline constexpr std::uint64_t TovrinGranuleLevelImages = 7;
inline constexpr std::uint64_t TovrinGranuleLevelReserved = 100;
inline constexpr std::uint64_t TovrinGranuleLevelImagesFileList = 200;

// Operations.
inline constexpr std::uint64_t TovrinGranuleOperationModify = 1;
inline constexpr std::uint64_t TovrinGranuleOperationAdd = 2;
inline constexpr std::uint64_t TovrinGranuleOperationDelete = 3;

// Atom types. 0 ends a builder list; 1 is the builder's root-only marker.
inline constexpr std::uint64_t TovrinGranuleAtomTypeEnd = 0;
inline constexpr std::uint64_t TovrinGranuleAtomTypeRootOnly = 1;
inline constexpr std::uint64_t TovrinGranuleAtomTypeRoot = 2;
inline constexpr std::uint64_t TovrinGranuleAtomTypeIndex = 3;
inline constexpr std::uint64_t TovrinGranuleAtomTypeKey = 4;
inline constexpr std::uint64_t TovrinGranuleAtomTypeFile = 5;

class TovrinGranulePaths {
public:
    // --- Levels and operations ---

    static std::optional<std::string> granuleNameForLevel(std::uint64_t level);  // the five content levels only
    static std::optional<std::uint64_t> granuleLevelForName(std::string_view name);  // nothing for "" too
    static const std::vector<std::uint64_t>& allGranuleLevels();  // 2, 3, 4, 5, 7
    // "modify", "add", "delete" or "<unknown>".
    static std::string granuleOperationStringFromOperation(std::uint64_t operation);

    // --- Character sets and delimiters ---

    static std::string_view pathNameCharacterSet();       // [A-Za-z0-9] and "-_."
    static std::string_view delimiterCharacterSet();      // "[]{}/"
    static std::string_view delimiterCloseCharacterSet(); // "]}"
    // "[" or "]" -> 3, "{" or "}" -> 4, "/" -> 5; anything else (also a run such as "{[") -> nothing.
    static std::optional<std::uint64_t> granuleAtomTypeForDelimiter(std::string_view delimiter);
    // True only for "[" with "]" and "{" with "}".
    static bool openingDelimiter(std::string_view opening, std::string_view matchesClosingDelimiter);

    // --- Paths ---

    // The path of a level followed by atoms (see the header comment), or nothing: for levels 1, 100
    // and those without a name (no log line), and for an invalid atom (a negative index, a root-only
    // marker after an atom, atom type 2, a key that is not text, an unsafe file name), which logs
    // "pathForTovrinGranuleLevel: invalid path atom (partial path "...")". An index equal to
    // INT64_MAX (the platform's not-found marker) counts as -1.
    static std::optional<std::string> pathForTovrinGranuleLevel(std::uint64_t level, std::uint64_t rootAtomType,
                                                                std::initializer_list<Value> atoms = {});
    static std::optional<std::string> pathForTovrinGranuleLevel(std::uint64_t level, std::uint64_t rootAtomType,
                                                                const std::vector<Value>& atoms);

    // The atoms of a path, or nothing for an empty path, a path without a level name at its start
    // (logged unless the path starts with a delimiter), a bad delimiter, a bad index, mismatched
    // delimiters, undecodable escapes or an unsafe file name (all logged).
    static std::optional<Array> atomsForPath(std::string_view path);
    // The text before the first delimiter character (the whole path when it has none); not checked.
    static std::string rootAtomNameForPath(std::string_view path);

    // Escaping of keys and file names: nothing for an empty text; text without "[]{}/%" unchanged.
    static std::optional<std::string> encodePathAtom(std::string_view text);
    // Percent-decodes a text holding "%"; other text unchanged. Nothing when an escape is not "%"
    // and two hex digits, or the bytes are not UTF-8.
    static std::optional<std::string> decodePathAtom(std::string_view text);

    // --- Granules ---

    // A new item granule; nothing for an empty path, for no value with a modify or add, and for a
    // value that is not an array, dictionary, data, date, number or string. The value is stored
    // as a deep immutable copy, stamped now.
    static std::optional<MutableDictionary> granuleForItem(const Value& item, std::uint64_t operation,
                                                           std::string_view path);
    // {"path", "dataKey": "list", "dataValue": the list as given, "operation": 1}; nothing when the
    // list is not an array or the path is empty.
    static std::optional<Dictionary> granuleForFileList(const Value& fileList, std::string_view path);

    // One item granule per non-empty file of a directory (names in hash key order), and the
    // file-list granule of the names through `filesListGranule` (cleared first; set only on
    // success). Only level 7 gives granules. Nothing for operation 0, an empty path, the levels 1
    // to 5, 100 and 200, an unreadable file, or a missing, non-directory or unlistable path
    // unless `allowPathErrors` (then an empty array).
    static std::optional<Array> granulesForItemAtPath(const std::string& directoryPath, std::uint64_t level,
                                                      std::uint64_t operation, bool allowPathErrors,
                                                      std::optional<Dictionary>* filesListGranule);
    // The same for contents held in memory (name -> data), in the dictionary's order; empty or
    // non-data contents are skipped with a log line.
    static std::optional<Array> granulesForFileItems(const Dictionary& fileItems, std::uint64_t level,
                                                     std::uint64_t operation,
                                                     std::optional<Dictionary>* fileListGranule);

    // The level of a granule's path (hash granules included); nothing, with a log line, when the
    // path does not parse; nothing for a file-list granule of level 7.
    static std::optional<std::uint64_t> granuleLevelForItemGranule(const Value& granule);
    // The levels of the granules that have one; empty stands for nil.
    static std::set<std::uint64_t> granuleLevelsFromItemGranules(const Array& granules);
    // The "dataValue" of the first granule whose path is exactly the level's name; nil otherwise
    // (a missing level or one that is not a content level is logged).
    static Value granuleDataFromItemGranules(const Array& granules, std::optional<std::uint64_t> matchingLevel);

private:
    static std::optional<std::string> buildPath(std::uint64_t level, std::uint64_t rootAtomType, const Value* atoms,
                                                std::size_t count);
};
