#pragma once
// TovrinGranuleHashing: level hashes and hash sets, so that two copies of the configuration (the
// hub's, a handset's, the cloud's) can be compared level by level. Reach it through TovrinGranule:
//   Array all = TovrinGranule::hashSetForLevel(TovrinGranuleLevelAll).value_or(Array::make());
//   auto diff = TovrinGranule::diffHashSet(mine, theirs);   // nothing when they agree
//
// The hash of a value is the MD5, as 32 lower-case hex digits, of its typed serialisation:
//   array       "[" then each element          dictionary  "{" then key ("s" + text), value, ...
//   data        "d" then the bytes             number      "n" then its text (roundNumber)
//   string      "s" then its UTF-8 bytes up to a first NUL
//   anything else (date, null, set) feeds nothing and logs "hashForItem: invalid item class ...".
// No closing marks or lengths. Dictionary keys go in hash key order: UTF-16 code units, no
// locale (Z before a, a prefix before the longer text). {b: [1, "x"], a: true} feeds
// "{san1sb[n1sx".
//
// Number text: decimal with "," grouping every three integer digits and "." before at most six
// fraction digits, rounded half away from zero ("1,234.5", one third "0.333333", true "1").
// The form is fixed (English), whatever the process locale, so that peers agree.
//
// Hash sets: arrays of hash granules {"path": level name, "hash"}, at most one per level, in the
// order 2, 3, 4, 5, 7 when built for all levels. The three builders hold the configuration lock
// (TovrinGranule.h) for their whole computation and may be called from any thread; an error while
// a level is computed (a value that cannot be made JSON-safe, an unreadable entry of the images
// directory) is logged and leaves that level and the later ones out. Everything else works only
// on the values it is given. Hash sets from peers may be malformed: entries that are not
// dictionaries, or lack a text "path" or "hash", are passed over.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

// An MD5 computation fed piece by piece (the serialisation is never built in memory whole).
class TovrinGranuleHashContext {
public:
    TovrinGranuleHashContext();
    ~TovrinGranuleHashContext();
    TovrinGranuleHashContext(const TovrinGranuleHashContext&) = delete;
    TovrinGranuleHashContext& operator=(const TovrinGranuleHashContext&) = delete;

    void update(const void* bytes, std::size_t length);
    void update(std::string_view text) { update(text.data(), text.size()); }
    // Finishes the computation: 32 lower-case hex digits. The context cannot be fed afterwards.
    std::string hexDigest();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class TovrinGranuleHashing {
public:
    // Orders keys and file names for hashing and listing: literal UTF-16 code-unit order.
    struct HashKeyComparator {
        bool operator()(std::string_view a, std::string_view b) const;
    };
    static HashKeyComparator hashKeyComparator() { return {}; }

    // --- Hashes ---

    static std::string hashForItem(const Value& item);
    static void hashForItem(const Value& item, TovrinGranuleHashContext& ctx);
    // The MD5 hex of the file's contents, or nothing (logged) when no data can be read.
    static std::optional<std::string> hashForFile(std::string_view fileName, std::string_view atPath);
    // The number text that is hashed; nil counts as 0, "-0" becomes "0".
    static std::string roundNumber(const Value& number);

    // --- Hash granules ---

    static std::optional<Dictionary> granuleForHash(std::string_view hash, std::string_view path);
    static std::optional<Dictionary> granuleForHash(std::string_view hash, std::uint64_t operation,
                                                    std::string_view path);
    // The granule of one level from the current configuration and settings directory: hash
    // granules for 2, 3, 4, 5, 7 (none when the level has no content), the file-list granule of
    // the images directory for 200, nothing for any other level. Takes no lock (the hash-set
    // builders do). Raises Exception when the content cannot be read or made JSON-safe.
    static std::optional<Dictionary> granuleForLevel(std::uint64_t level);

    // --- Hash sets (under the configuration lock) ---

    // Level 1: all content levels in order; 2 to 5 and 7: that level; other levels: nothing.
    // Nothing when empty.
    static std::optional<Array> hashSetForLevel(std::uint64_t level);
    // The granule of each level in the collection's order, when it exists and is not empty.
    static Array hashSetForLevels(const std::vector<std::uint64_t>& levels);
    static Array hashSetForLevels(const std::set<std::uint64_t>& levels);
    // The hash set of the levels the item granules touch; nothing (logged) when a level is missing.
    static std::optional<Array> hashSetForGranules(const Array& itemGranules);
    // The granules of `fromHashSet` for the levels the item granules touch; nothing (logged, with
    // the debug hook) when the set lacks one of them.
    static std::optional<Array> hashSetForGranules(const Array& itemGranules, const Array& fromHashSet);

    // --- Lookups, matching, diff, merge ---

    // The first granule whose "path" equals the level's name.
    static std::optional<Dictionary> findGranuleForLevel(std::uint64_t level, const Array& inHashSet);
    // The first granule whose level (granuleLevelForItemGranule) is the given one; a missing level
    // is logged.
    static std::optional<Dictionary> granuleFromHashSet(const Array& hashSet, std::optional<std::uint64_t> matchingLevel);
    // True when every piece is in the hash set unchanged (no pieces: true).
    static bool hashSet(const Array& hashSet, const Array& matchesPiecesFromHashSet);
    // Hash-diff granules from `from` to `to`, in level order: only in from -> delete (3) with from's
    // hash, only in to -> add (2), both with different hashes -> modify (1) with to's hash.
    // Nothing when the sets agree.
    static std::optional<Array> diffHashSet(const Array& from, const Array& withHashSet);
    // Per level in level order: the second set's granule, else the first's. Nothing when empty.
    static std::optional<Array> hashSetByMergingHashSet(const Array& first, const Array& withHashSet);
    // The first granule whose "path" begins with the text; nothing for an empty text or list.
    static std::optional<Dictionary> findParentGranuleForPath(std::string_view text, const Array& inGranules);
    // Whether an item granule may be merged into a sync whose hash sets differ as the diff granule
    // says: no diff granule -> true; a "state" diff -> only single state entries (three atoms).
    static bool canMergeItemGranule(const Value& itemGranule, const Value& forHashSetDiffGranule);
    static bool canMergeItemGranules(const Array& itemGranules, const Array& forHashSetDiff);
};
