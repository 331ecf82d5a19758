#pragma once
// TovrinCodeSet: the commands of one device family: command name -> code, plus metadata.
//
//   std::shared_ptr<TovrinCodeSet> codeSet = database.lookupCodeSetWithDevice(device);
//   Value code = codeSet->codeWithName("POWER ON");   // a string or data; nil when absent
//
// The code-set file "<uuid>.plist" (any property-list format) is read from the backing store on
// first use and kept. Its root is either the command dictionary itself (plain layout) or, when it
// has "codeSetFormat" (a number), {"codeSet": commands, "codeSetLegacyIR": older IR commands,
// "codeSetMetadata": metadata}. An IR code set (type 1, or type 2 with method "gc") falls back to
// "codeSetLegacyIR" when "codeSet" is absent.
//
// Codes of code-set types 1 and 2 are stored enciphered (CodeCrypto.h, key CodeSetKeys::codeSetKey())
// and deciphered anew on every lookup; nothing deciphered is kept or logged. A user code set
// (type 3, made from a user code supplement) holds plain codes and is complete from creation.
//
// Command names: upper-case words; "." starts a protocol command (".X STATUS", ".X FORMAT"); a
// command's refresh code is stored under "<name>#", its end code under "<name>$".
//
// A file that is missing or bad never stops anything: the load answers false (with one log line,
// context "tcs", for a bad file), lookups give nothing, and the next call tries again.
//
// Threads: an object may be shared; its command dictionary and metadata are replaced whole under
// its own lock and read as immutable snapshots. The backing store must outlive the object.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ObjectHelpers.h"
#include "platform/Date.h"
#include "platform/Value.h"

class BackingStore;
class TovrinCodeSet;

// An entry of the older, version-1 code database: a command's code enciphered under the
// version-1 code key (CodeSetKeys::version1CodeKey()).
struct CommandCode {
    std::string commandName;
    Value command;  // data
    std::shared_ptr<TovrinCodeSet> codeSet;  // the owning code set of the older database
};

class TovrinCodeSet {
public:
    enum CodeSetType : std::uint64_t { CodeSetTypeO1R = 1, CodeSetTypeSupplemental = 2, CodeSetTypeUser = 3 };

    static std::shared_ptr<TovrinCodeSet> initWithBackingStore(BackingStore* backingStore, std::string uuid, std::string brand,
                                                               std::string model, Value type, std::string method,
                                                               std::uint64_t codeSetType);
    // From a user code supplement: "uuid", "brand", "cat" (the model), "type", "method", "codes",
    // "codeSetMetadata"; code-set type 3.
    static std::shared_ptr<TovrinCodeSet> initWithBackingStore(BackingStore* backingStore, const Dictionary& userCodesSupplement);

    // A new object of the same code set holding the codes loaded so far: the database's lookups
    // hand out such copies of the code sets they keep, so that no caller sees another's changes.
    std::shared_ptr<TovrinCodeSet> copy() const;

    BackingStore* backingStore() const { return backingStore_; }
    const std::string& uuid() const { return uuid_; }
    const std::string& brand() const { return brand_; }
    const std::string& model() const { return model_; }
    const Value& type() const { return type_; }
    const std::string& method() const { return method_; }
    std::uint64_t codeSetType() const { return codeSetType_; }
    std::string filename() const { return uuid_ + ".plist"; }
    bool isIRCodeSet() const;

    std::optional<Dictionary> codeSet() const;
    std::optional<Dictionary> metadata() const;
    std::optional<Dictionary> rawCodeSet() const;  // only in database-generation mode

    bool loadCodesFile();
    bool isCodeSetCached() const;
    bool isCodesFileCached() const;
    bool isCached() const { return isCodesFileCached(); }
    void reloadCodes();
    std::optional<Date> lastUpdate() const;

    Value codeWithName(std::string_view name);
    Value codeWithName(std::string_view name, const std::optional<Dictionary>& codeSet) const;
    bool hasCommandName(std::string_view name);
    // A command's code with its refresh code ("<name>#") and end code ("<name>$"), read from one
    // load of the codes; the companions are nil when absent, and both when the code is.
    struct CommandCodes {
        Value code, refresh, end;
    };
    CommandCodes commandCodesWithName(std::string_view name);
    CommandCodes commandCodesWithName(std::string_view name, const std::optional<Dictionary>& codeSet) const;
    // Several commands of one code set asked in a row (a device's configuration asks for a dozen):
    // the codes are loaded and taken under the lock once, at the first question, and the answers
    // are those of hasCommandName() and codeWithName(). Codes that did not load are loaded again
    // by each question, as those calls do. Changes to the code set after the first question
    // (reloadCodes(), configureInputPrefix()) are not seen: make a new one after them. A null
    // code set has no commands.
    class Commands {
    public:
        explicit Commands(TovrinCodeSet* codeSet) : codeSet_(codeSet) {}
        bool has(std::string_view name);
        Value code(std::string_view name);

    private:
        const std::optional<Dictionary>& codes();
        TovrinCodeSet* const codeSet_;
        std::optional<Dictionary> codes_;
    };
    std::size_t numberOfCodes();
    std::optional<Array> allCommandNames();
    std::optional<Array> mergedCommandNamesForPrefix(std::string_view prefix);
    std::optional<Array> statusCommandNames();
    std::optional<Array> formatCommandNames();
    std::optional<Array> commandNamesForCode(const Value& code);
    bool hasInputCommands();
    bool hasChannelCommands();
    bool hasModeCommands();
    void configureInputPrefix(std::string_view prefix);

    bool hasMetadata();
    Value metadataWithName(std::string_view name, ValueFamily family);
    Value deviceConfigMetadataWithName(std::string_view name, ValueFamily family);
    std::optional<Dictionary> mainDeviceMetadata();

    static bool isInputCommand(std::string_view name);
    static bool isInternalCommand(std::string_view name);
    static bool isAccidentalExternalCommand(std::string_view name);
    static std::string codeSetTypeString(std::uint64_t codeSetType);     // "o1r", "sup", "usr", "unk"
    static std::string stringForCodeSetType(std::uint64_t codeSetType);  // "Tovrin O1R", ...

    // Run-time metadata: code-set identifier -> key -> value, consulted after the file's own
    // metadata and never written to a file. Ignored (and refused) in database-generation mode.
    static Dictionary codeSetMetadataAdditions();
    static void addMetadataToCodeSet(const std::string& uuid, const Value& value, const std::string& key);

    std::string description() const;
    std::string logDescription() const;

    // --- Comparison (CodeSetComparison.cpp) ---
    // What changed between versions of a code set, for the build that generates the database:
    // every operation below needs database-generation mode (TovrinApplication::genDB()) and stops
    // the process without it. Results: {"codesAdded": names only in the second list,
    // "codesChanged": [[first name, second name]...] for names in both whose codes differ,
    // "codesRemoved": names only in the first list} (or "metadataAdded" ...), nothing when all
    // three are empty or this code set's file does not load. This code set is the first list,
    // except for diffWithTovrinV1Codes, where the version-1 entries are. Entries with an empty
    // name or key are left out. Two codes that do not decipher count as the same, not as changed.
    std::optional<Dictionary> diffWithTovrinV1Codes(const std::vector<CommandCode>& v1Codes);
    std::optional<Dictionary> diffCodesWithCodeSet(const Dictionary& commands);
    std::optional<Dictionary> diffCodesWithTovrinCodeSet(TovrinCodeSet& other);
    std::optional<Dictionary> diffMetadataWithMetadata(const Dictionary& metadata);
    std::optional<Dictionary> diffMetadataWithTovrinCodeSet(TovrinCodeSet& other);
    // The whole file for "codeSetFormat" 1, else the command dictionary; nothing when it does not load.
    std::optional<Dictionary> prepareForMigration();
    // The whole file; nothing when it does not load.
    std::optional<Dictionary> prepareForMerge();

    // Stops the process outside database-generation mode: calling a generation-only operation in
    // the hub is a programming error.
    static void requireDatabaseGeneration(const char* operation);

    // [name, code] and [key, value] pairs in the dictionary's order; any mode.
    static Array codesArrayFromCodesDictionary(const Dictionary& commands);
    static Array metadataArrayFromMetadataDictionary(const Dictionary& metadata);

    // Comparison callbacks, -1, 0 or 1; each a strict weak order. Absent or empty names and keys
    // sort after all others; an absent code or value sorts after a present one.
    using Comparator = int (*)(const Value& a, const Value& b);
    using V1Comparator = int (*)(const CommandCode& a, const CommandCode& b);
    using V1V2Comparator = int (*)(const CommandCode& a, const Value& pair);
    static Comparator commandNameComparator();
    static Comparator metadataKeyComparator();
    static Comparator commandComparator();        // two deciphered codes
    static Comparator metadataValueComparator();
    static V1Comparator v1CommandNameComparator();
    static Comparator v2CommandNameComparator();  // [name, code] pairs by name
    static Comparator v2MetadataPairKeyComparator();
    static V1V2Comparator v1v2CodeComparator();   // by name, then by deciphered code
    static Comparator v2CodeComparator();
    static Comparator v2MetadataPairKeyValueComparator();

    TovrinCodeSet(BackingStore* backingStore, std::string uuid, std::string brand, std::string model, Value type,
                  std::string method, std::uint64_t codeSetType);
    TovrinCodeSet(const TovrinCodeSet&) = delete;
    TovrinCodeSet& operator=(const TovrinCodeSet&) = delete;

private:
    // copy() alone makes one: its fields are copied straight from the original.
    struct CopyKey {
        explicit CopyKey() = default;
    };

public:
    TovrinCodeSet(CopyKey, const TovrinCodeSet& original);

private:
    bool loadCodesFileLocked();
    std::optional<Dictionary> loadedCodeSet();
    std::optional<Array> namesMatching(bool (*test)(std::string_view));

    BackingStore* const backingStore_;
    const std::string uuid_;
    const std::string brand_;
    const std::string model_;
    const Value type_;
    const std::string method_;
    const std::uint64_t codeSetType_;

    mutable std::mutex lock_;  // guards the three dictionaries below
    std::optional<Dictionary> codeSet_;
    std::optional<Dictionary> metadata_;
    std::optional<Dictionary> rawCodeSet_;
};
