#pragma once
// CodeSetIndex: the catalogue of the code-set database in memory, read from (and written to) the
// index file's form: a keyed archive (binary property list, NSKeyedArchiver layout) whose root is
// a dictionary from keys that are arrays to code-set identifiers:
//   [brand, model, device type]          -> identifier   method "gc", code-set type 1
//   [brand, model, device type, method]  -> identifier   that method, code-set type 2
// Brand, model and method are strings compared exactly; the type is a number compared by value.
// The file itself is the gzip of that archive; gzip is the caller's business.
//
//   std::string problem;
//   std::shared_ptr<const CodeSetIndex> index = CodeSetIndex::indexWithArchive(archive, &problem);
//   if (index) index->uuidForKey(CodeSetIndexKey{"Acme", "X1", Value(23), "ip"});
//
// An index is immutable once made, so any thread may read one that was published to it. Entries
// keep the order of the archive's dictionary. An entry whose key is not such an array, or whose
// value is not a string, is left out (skippedEntries() counts them); an archive that is no keyed
// archive of a dictionary is refused with the reason in `problem`.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Value.h"

struct CodeSetIndexKey {
    std::string brand;
    std::string model;
    Value type;                         // a number
    std::optional<std::string> method;  // only in four-element keys

    bool operator==(const CodeSetIndexKey& other) const {
        return brand == other.brand && model == other.model && type.isEqual(other.type) && method == other.method;
    }
};

struct CodeSetIndexKeyHash {
    std::size_t operator()(const CodeSetIndexKey& key) const;
};

struct CodeSetIndexEntry {
    CodeSetIndexKey key;
    std::string uuid;
};

class CodeSetIndex {
public:
    static std::shared_ptr<const CodeSetIndex> indexWithArchive(const Bytes& archive, std::string* problem);
    static std::shared_ptr<const CodeSetIndex> indexWithEntries(std::vector<CodeSetIndexEntry> entries);
    // The keyed archive of the index (not compressed).
    std::optional<Bytes> archivedData() const;

    std::size_t count() const { return entries_.size(); }
    std::size_t skippedEntries() const { return skipped_; }
    const std::vector<CodeSetIndexEntry>& entries() const { return entries_; }
    // The identifier under exactly this key; nothing when absent.
    const std::string* uuidForKey(const CodeSetIndexKey& key) const;
    const CodeSetIndexEntry* entryForKey(const CodeSetIndexKey& key) const;
    // The positions in entries() of the keys that carry an identifier, in entry order (one pass).
    std::vector<std::size_t> entriesForUUID(const std::string& uuid) const;

private:
    void addEntry(CodeSetIndexEntry entry);

    std::vector<CodeSetIndexEntry> entries_;
    std::unordered_map<CodeSetIndexKey, std::size_t, CodeSetIndexKeyHash> positions_;
    std::size_t skipped_ = 0;
};

// Identifier -> positions of its keys in the index's entries, in entry order. Immutable once made.
class CodeSetReverseIndex {
public:
    explicit CodeSetReverseIndex(const CodeSetIndex& index);
    const std::vector<std::size_t>* entriesForUUID(const std::string& uuid) const;

private:
    std::unordered_map<std::string, std::vector<std::size_t>> positions_;
};
