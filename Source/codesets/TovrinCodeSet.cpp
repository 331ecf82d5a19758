/*
 * Holds the named codes and the metadata of one code set and reads them from the backing store
 * when they are first needed. Code queries take a snapshot through loadedCodeSet(), which loads
 * under lock_, and then work on it without the lock; plain accessors such as codeSet() do not
 * load. Stored codes stay encrypted in memory and are decrypted as they are looked up, except in
 * user code sets, whose codes arrive in a supplement dictionary. Metadata comes from the file
 * first, then from a process-wide table of run-time additions with a lock of its own. The
 * remaining functions sort command names by prefix and ending.
 */
#include "codesets/TovrinCodeSet.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "codesets/BackingStore.h"
#include "codesets/CodeCrypto.h"
#include "codesets/CodeSetKeys.h"
#include "config/TovrinApplication.h"
#include "config/TovrinDeviceTypes.h"
#include "foundation/CollectionHelpers.h"
#include "foundation/DebugBreak.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/UnicodeText.h"
#include "platform/PropertyListSerialization.h"

namespace {

// A text shorter than the prefix gives a shorter substr() and compares unequal. An empty prefix
// matches everything, which is why mergedCommandNamesForPrefix() and configureInputPrefix() turn
// one away first.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
    // The size test has to come first: for a shorter text the unsigned subtraction would wrap
    // around and substr() would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isStatusCommand(std::string_view name) { return startsWith(name, ".") && endsWith(name, "STATUS"); }
bool isFormatCommand(std::string_view name) { return startsWith(name, ".") && endsWith(name, "FORMAT"); }

std::string lowercasedASCII(std::string_view text) {
    std::string lower(text);
    // The cast matters because tolower() is undefined for negative values, which a plain char can
    // hold for bytes outside ASCII.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Guards additionsStorage(), which must not be touched without it. Both are function-local
// statics, made on first use, so they also work when called during another file's static
// initialization.
std::mutex& additionsLock() {
    static std::mutex lock;
    return lock;
}

MutableDictionary& additionsStorage() {
    static MutableDictionary additions = MutableDictionary::make();
    return additions;
}

// The run-time addition for (uuid, key), outside database-generation mode.
Value additionFor(const std::string& uuid, std::string_view key) {
    if (TovrinApplication::shared().genDB()) return Value();
    std::lock_guard guard(additionsLock());
    return additionsStorage().objectForKey(uuid).objectForKey(key);
}

bool hasAdditionsFor(const std::string& uuid) {
    // Additions are hidden here just as in additionFor(), so that during database generation
    // hasMetadata() and metadataWithName() answer from the files alone.
    if (TovrinApplication::shared().genDB()) return false;
    std::lock_guard guard(additionsLock());
    return additionsStorage().containsKey(uuid);
}

Array sortedNames(std::vector<Value> names) {
    std::sort(names.begin(), names.end(), [](const Value& a, const Value& b) {
        // Each value has to hold a string, since the pointers are used unchecked. Names are
        // compared in lower case, so "Menu" and "MENU" rank as equal.
        return localizedCompare(lowercasedASCII(*a.stringPointer()), lowercasedASCII(*b.stringPointer()), false) < 0;
    });
    return Array::make(std::move(names));
}

}  // namespace

// The store is kept as a raw pointer and has to outlive the code set and its copies. Null is
// accepted: such a set has no file to load and no update date.
TovrinCodeSet::TovrinCodeSet(BackingStore* backingStore, std::string uuid, std::string brand, std::string model, Value type,
                             std::string method, std::uint64_t codeSetType)
    : backingStore_(backingStore), uuid_(std::move(uuid)), brand_(std::move(brand)), model_(std::move(model)),
      type_(std::move(type)), method_(std::move(method)), codeSetType_(codeSetType) {}

std::shared_ptr<TovrinCodeSet> TovrinCodeSet::initWithBackingStore(BackingStore* backingStore, std::string uuid, std::string brand,
                                                                   std::string model, Value type, std::string method,
                                                                   std::uint64_t codeSetType) {
    return std::make_shared<TovrinCodeSet>(backingStore, std::move(uuid), std::move(brand), std::move(model), std::move(type),
                                           std::move(method), codeSetType);
}

// The codes come with the supplement in plain form. CodeSetTypeUser is what makes codeWithName()
// return them undecrypted and reloadCodes() leave them alone. Absent strings become empty, and the
// model is taken from "cat".
std::shared_ptr<TovrinCodeSet> TovrinCodeSet::initWithBackingStore(BackingStore* backingStore, const Dictionary& supplement) {
    auto codeSet = std::make_shared<TovrinCodeSet>(backingStore, supplement.stringForKey("uuid").value_or(""),
                                                   supplement.stringForKey("brand").value_or(""),
                                                   supplement.stringForKey("cat").value_or(""), supplement.objectForKey("type"),
                                                   supplement.stringForKey("method").value_or(""), CodeSetTypeUser);
    codeSet->codeSet_ = supplement.dictionaryForKey("codes");
    codeSet->metadata_ = supplement.dictionaryForKey("codeSetMetadata");
    return codeSet;
}

TovrinCodeSet::TovrinCodeSet(CopyKey, const TovrinCodeSet& original)
    : backingStore_(original.backingStore_), uuid_(original.uuid_), brand_(original.brand_), model_(original.model_),
      type_(original.type_), method_(original.method_), codeSetType_(original.codeSetType_) {
    // Only the loaded dictionaries change after construction, so only they are read under the
    // original's lock. The copy has a lock of its own and starts with what is loaded now; a later
    // reload or alias in one does not show in the other.
    std::lock_guard guard(original.lock_);
    codeSet_ = original.codeSet_;
    metadata_ = original.metadata_;
    rawCodeSet_ = original.rawCodeSet_;
}

std::shared_ptr<TovrinCodeSet> TovrinCodeSet::copy() const { return std::make_shared<TovrinCodeSet>(CopyKey(), *this); }

bool TovrinCodeSet::isIRCodeSet() const {
    // loadCodesFileLocked() uses this to decide whether the legacy table may stand in for a
    // missing modern one. A supplemental set counts only with the method "gc", and a user set does
    // not count.
    return codeSetType_ == CodeSetTypeO1R || (codeSetType_ == CodeSetTypeSupplemental && method_ == "gc");
}

std::optional<Dictionary> TovrinCodeSet::codeSet() const {
    // Gives what is in memory and does not load, so it can be nullopt although the file exists;
    // loadedCodeSet() is the variant that loads.
    std::lock_guard guard(lock_);
    return codeSet_;
}

std::optional<Dictionary> TovrinCodeSet::metadata() const {
    std::lock_guard guard(lock_);
    return metadata_;
}

std::optional<Dictionary> TovrinCodeSet::rawCodeSet() const {
    // Set only when the file was loaded in database-generation mode, and then holds the whole root
    // dictionary, not just the codes.
    std::lock_guard guard(lock_);
    return rawCodeSet_;
}

// --- Loading ------------------------------------------------------------------------------------

bool TovrinCodeSet::loadCodesFile() {
    std::lock_guard guard(lock_);
    return loadCodesFileLocked();
}

// The caller has to hold lock_. While codeSet_ stays empty, each later call tries the file again.
bool TovrinCodeSet::loadCodesFileLocked() {
    // A user code set that came with codes leaves here, so the backing store is not asked for it.
    if (codeSet_) return true;
    const std::string name = filename();
    // A missing file is not logged, unlike one that exists but cannot be read or parsed.
    if (!backingStore_ || !backingStore_->fileExistsAtPath(name)) return false;
    Error error;
    const std::optional<Bytes> contents = backingStore_->contentsOfFileAtPath(name, &error);
    if (!contents) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCodeSets, "TovrinCodeSets: error %@ reading code set file %@", error.text(), name);
        return false;
    }
    const Value root = PropertyListSerialization::propertyListWithData(*contents, PropertyListMutability::Immutable, nullptr, &error);
    if (root.isNil()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCodeSets, "TovrinCodeSets: error %@ could not deserialize code set file %@", error.text(), name);
        return false;
    }
    const std::optional<Dictionary> rootDictionary = root.asDictionary();
    if (!rootDictionary) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCodeSets, "TovrinCodeSets: root object type mismatch %@ for code set file %@", root.typeName(), name);
        return false;
    }
    const bool generating = TovrinApplication::shared().genDB();
    const Value format = rootDictionary->objectForKey("codeSetFormat");
    // Without "codeSetFormat" the root itself maps command names to codes and there is no
    // metadata. With it, the root is a wrapper whose parts sit under "codeSet", "codeSetLegacyIR"
    // and "codeSetMetadata".
    if (format.isNil()) {
        codeSet_ = rootDictionary;
        if (generating) rawCodeSet_ = rootDictionary;
        return true;
    }
    // Only the presence and type of the format entry count here; its value is not looked at.
    if (!format.isNumber()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCodeSets, "TovrinCodeSets: code set format object type mismatch %@ for code set file %@",
                         format.typeName(), name);
        return false;
    }
    const Value legacy = rootDictionary->objectForKey("codeSetLegacyIR");
    if (!legacy.isNil() && !legacy.isDictionary()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCodeSets, "TovrinCodeSets: legacy code set object type mismatch %@ for code set file %@",
                         legacy.typeName(), name);
        return false;
    }
    const Value modern = rootDictionary->objectForKey("codeSet");
    if (!modern.isNil() && !modern.isDictionary()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCodeSets, "TovrinCodeSets: modern code set object type mismatch %@ for code set file %@",
                         modern.typeName(), name);
        return false;
    }
    // The modern table wins wherever it exists. An infrared set with only "codeSetLegacyIR" gets
    // that one; another set with only the legacy table gets no codes, although the load still
    // returns true. Callers therefore have to test codeSet_ and not just the result.
    codeSet_ = (isIRCodeSet() && modern.isNil() ? legacy : modern).asDictionary();
    const Value metadata = rootDictionary->objectForKey("codeSetMetadata");
    if (!metadata.isNil()) {
        if (!metadata.isDictionary()) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCodeSets, "TovrinCodeSets: metadata object type mismatch %@ for code set file %@",
                             metadata.typeName(), name);
            return false;
        }
        metadata_ = metadata.asDictionary();
    }
    if (generating) rawCodeSet_ = rootDictionary;
    return true;
}

std::optional<Dictionary> TovrinCodeSet::loadedCodeSet() {
    std::lock_guard guard(lock_);
    // The result can be ignored because codeSet_ itself tells whether there are codes. It is
    // returned by value, so callers can go through it after the lock is released, while another
    // thread reloads or adds aliases.
    loadCodesFileLocked();
    return codeSet_;
}

bool TovrinCodeSet::isCodeSetCached() const {
    std::lock_guard guard(lock_);
    return codeSet_.has_value();
}

bool TovrinCodeSet::isCodesFileCached() const {
    // The file is only checked for existence, not opened, so true does not promise that it can be
    // parsed.
    return isCodeSetCached() || (backingStore_ && backingStore_->fileExistsAtPath(filename()));
}

void TovrinCodeSet::reloadCodes() {
    // The codes of a user set came from its supplement, not from a file, so clearing them would
    // lose them.
    if (codeSetType_ == CodeSetTypeUser || uuid_.empty()) return;
    std::lock_guard guard(lock_);
    // One lock covers both clearing and loading, so no other thread finds the set empty in
    // between. Aliases made by configureInputPrefix() go with the old dictionary and have to be
    // configured again.
    codeSet_.reset();
    metadata_.reset();
    rawCodeSet_.reset();
    loadCodesFileLocked();
}

std::optional<Date> TovrinCodeSet::lastUpdate() const {
    // This is the date of the stored file, which may be newer than the codes already in memory.
    return backingStore_ ? backingStore_->modificationDateOfFileAtPath(filename()) : std::nullopt;
}

// --- Codes --------------------------------------------------------------------------------------

Value TovrinCodeSet::codeWithName(std::string_view name) { return codeWithName(name, loadedCodeSet()); }

// Works on the dictionary passed in, so that commandCodesWithName() and Commands can make several
// lookups in one snapshot. Nil can mean an empty name, no code set, an unknown name or a failed
// decryption; of these, only the unknown name is not logged.
Value TovrinCodeSet::codeWithName(std::string_view name, const std::optional<Dictionary>& codeSet) const {
    if (name.empty()) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextCodeSets, "TovrinCodeSets: warning: codeWithName missing name");
        return Value();
    }
    if (!codeSet) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextCodeSets, "TovrinCodeSets: warning: codeWithName missing codeSet");
        return Value();
    }
    Value stored = codeSet->objectForKey(name);  // returned as it is by a user code set
    if (stored.isNil()) return Value();
    if (codeSetType_ == CodeSetTypeUser) return stored;
    Value code = CodeCrypto::decryptedCode(stored, CodeSetKeys::codeSetKey());
    if (code.isNil()) TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextCodeSets, "TovrinCodeSets: warning: codeWithName decryption failed");
    return code;
}

// Looks only for the key and decrypts nothing, so a true result does not promise that
// codeWithName() returns a code.
bool TovrinCodeSet::hasCommandName(std::string_view name) { return Commands(this).has(name); }

const std::optional<Dictionary>& TovrinCodeSet::Commands::codes() {
    // The snapshot from the first use is kept, so one Commands object gives consistent answers
    // even if the set is reloaded meanwhile. If nothing could be loaded, codes_ stays empty and
    // the next use tries again.
    if (!codes_) codes_ = codeSet_->loadedCodeSet();
    return codes_;
}

bool TovrinCodeSet::Commands::has(std::string_view name) {
    if (!codeSet_ || name.empty()) return false;
    const std::optional<Dictionary>& loaded = codes();
    return loaded && loaded->containsKey(name);
}

Value TovrinCodeSet::Commands::code(std::string_view name) { return codeSet_ ? codeSet_->codeWithName(name, codes()) : Value(); }

TovrinCodeSet::CommandCodes TovrinCodeSet::commandCodesWithName(std::string_view name) {
    return commandCodesWithName(name, loadedCodeSet());
}

TovrinCodeSet::CommandCodes TovrinCodeSet::commandCodesWithName(std::string_view name, const std::optional<Dictionary>& codes) const {
    CommandCodes found;
    found.code = codeWithName(name, codes);
    // Companions are not reported without a main code. A code that is not nil also proves that
    // `codes` holds a dictionary, which the uses of codes-> below depend on.
    if (found.code.isNil()) return found;
    // The companions' names are the name and one byte more: written once, on the stack when the
    // name is of a usual length, and only their last byte changed between them.
    char onStack[64];
    std::string spilled;
    // A name of 63 bytes still fits the array: 63 + 1 = 64, and no terminator is needed because
    // companionName carries its length. A longer name goes into `spilled`, which is declared
    // outside the expression so that it lives as long as the view.
    char* const companion = name.size() < sizeof onStack ? onStack : (spilled.resize(name.size() + 1), spilled.data());
    std::memcpy(companion, name.data(), name.size());
    const std::string_view companionName(companion, name.size() + 1);
    // companionName looks into this buffer, so the same view reads "UP#" here and "UP$" after the
    // next change, for the name "UP".
    companion[name.size()] = '#';
    if (codes->containsKey(companionName)) found.refresh = codeWithName(companionName, codes);
    companion[name.size()] = '$';
    if (codes->containsKey(companionName)) found.end = codeWithName(companionName, codes);
    return found;
}

std::size_t TovrinCodeSet::numberOfCodes() {
    const std::optional<Dictionary> codes = loadedCodeSet();
    // Counts stored entries, so "#" and "$" companions and aliases from configureInputPrefix() are
    // included.
    return codes ? codes->count() : 0;
}

std::optional<Array> TovrinCodeSet::allCommandNames() {
    const std::optional<Dictionary> codes = loadedCodeSet();
    // nullopt means that no codes could be loaded; a loaded but empty set gives an empty array,
    // unlike the filtered lists below.
    if (!codes) return std::nullopt;
    std::vector<Value> names;
    names.reserve(codes->count());
    for (const DictionaryEntry& entry : *codes) names.emplace_back(entry.key);
    return Array::make(std::move(names));
}

std::optional<Array> TovrinCodeSet::namesMatching(bool (*test)(std::string_view)) {
    const std::optional<Dictionary> codes = loadedCodeSet();
    if (!codes) return std::nullopt;
    std::vector<Value> names;
    for (const DictionaryEntry& entry : *codes)
        if (test(entry.key)) names.emplace_back(entry.key);
    // No match and no code set both come back as nullopt, so a caller that gets an array can count
    // on at least one name.
    if (names.empty()) return std::nullopt;
    return Array::make(std::move(names));
}

std::optional<Array> TovrinCodeSet::mergedCommandNamesForPrefix(std::string_view prefix) {
    if (prefix.empty()) return std::nullopt;
    const std::optional<Dictionary> codes = loadedCodeSet();
    if (!codes) return std::nullopt;
    std::vector<Value> names;
    for (const DictionaryEntry& entry : *codes) {
        const std::string& name = entry.key;
        if (!startsWith(name, prefix) || endsWith(name, "$")) continue;
        // The prefix has to end at a word boundary: "MODE" takes "MODE" and "MODE A" but not
        // "MODEL". The size test comes first, so the index is read only when a character follows
        // the prefix.
        if (name.size() == prefix.size() || name[prefix.size()] == ' ') names.emplace_back(name);
    }
    if (names.empty()) return std::nullopt;
    return sortedNames(std::move(names));
}

std::optional<Array> TovrinCodeSet::statusCommandNames() { return namesMatching(&isStatusCommand); }

std::optional<Array> TovrinCodeSet::formatCommandNames() { return namesMatching(&isFormatCommand); }

std::optional<Array> TovrinCodeSet::commandNamesForCode(const Value& code) {
    if (code.isNil()) return std::nullopt;
    const std::optional<Dictionary> codes = loadedCodeSet();
    if (!codes) return std::nullopt;
    // Fetched once for the whole loop. User codes are compared as they are stored, so no key is
    // fetched for them.
    const std::string key = codeSetType_ == CodeSetTypeUser ? std::string() : CodeSetKeys::codeSetKey();
    std::vector<Value> names;
    for (const DictionaryEntry& entry : *codes) {
        // There is no index from code to name: each call goes through the whole set and decrypts
        // each entry, so the cost grows with the number of codes.
        const Value plain = codeSetType_ == CodeSetTypeUser ? entry.value : CodeCrypto::decryptedCode(entry.value, key);
        // An entry that cannot be decrypted is passed over. Comparing kinds first means that
        // values of different kinds do not match, whatever isEqual() would say.
        if (!plain.isNil() && plain.kind() == code.kind() && plain.isEqual(code)) names.emplace_back(entry.key);
    }
    if (names.empty()) return std::nullopt;
    return Array::make(std::move(names));
}

bool TovrinCodeSet::hasInputCommands() {
    const std::optional<Dictionary> codes = loadedCodeSet();
    if (!codes) return false;
    return std::any_of(codes->begin(), codes->end(), [](const DictionaryEntry& entry) { return isInputCommand(entry.key); });
}

bool TovrinCodeSet::hasChannelCommands() {
    const std::optional<Dictionary> codes = loadedCodeSet();
    // Either name is enough, so a device with digits but no channel stepping counts too.
    return codes && (codes->containsKey("CHANNEL UP") || codes->containsKey("DIGIT 0"));
}

bool TovrinCodeSet::hasModeCommands() {
    const std::optional<Dictionary> codes = loadedCodeSet();
    if (!codes) return false;
    // The space in "MODE " keeps out names that merely begin with the same letters, such as
    // "MODEL".
    return std::any_of(codes->begin(), codes->end(), [](const DictionaryEntry& entry) { return startsWith(entry.key, "MODE "); });
}

void TovrinCodeSet::configureInputPrefix(std::string_view prefix) {
    if (prefix.empty()) return;
    std::lock_guard guard(lock_);
    loadCodesFileLocked();
    if (!codeSet_ || codeSet_->empty()) return;
    // Aliases go into a mutable copy while the loop walks the unchanged original, so no alias is
    // itself given an alias and the iteration is not disturbed.
    MutableDictionary aliased = codeSet_->mutableCopy();
    for (const DictionaryEntry& entry : *codeSet_) {
        // With the prefix "ZONE2", "ZONE2 POWER ON" has 14 characters, at least 5 + 2, and is also
        // entered as substr(6), "POWER ON". The minimum leaves at least one character for the
        // alias. An entry that already has the alias's name is replaced, and the prefixed one
        // stays.
        if (startsWith(entry.key, prefix) && entry.key.size() >= prefix.size() + 2)
            aliased.setObject(entry.value, std::string_view(entry.key).substr(prefix.size() + 1));
    }
    // A new dictionary is put in place only if an alias changed something; snapshots handed out
    // earlier keep the old one.
    if (!aliased.isEqual(*codeSet_)) codeSet_ = aliased.copy();
}

// --- Metadata -----------------------------------------------------------------------------------

bool TovrinCodeSet::hasMetadata() {
    {
        // This block ends before hasAdditionsFor() is called, so lock_ and additionsLock() are not
        // held together. Keep it so, to leave no lock order to get wrong.
        std::lock_guard guard(lock_);
        loadCodesFileLocked();
        if (metadata_) return true;
    }
    return hasAdditionsFor(uuid_);
}

Value TovrinCodeSet::metadataWithName(std::string_view name, ValueFamily family) {
    std::optional<Dictionary> fileMetadata;
    {
        std::lock_guard guard(lock_);
        loadCodesFileLocked();
        fileMetadata = metadata_;
    }
    if (name.empty()) return Value();
    if (!fileMetadata && !hasAdditionsFor(uuid_)) return Value();
    Value value = fileMetadata ? fileMetadata->objectForKey(name) : Value();
    // An addition only fills a gap; it does not override the file. A file value of the wrong
    // family is not replaced by an addition either: it is logged below and the result is nil.
    if (value.isNil()) value = additionFor(uuid_, name);
    if (value.isNil()) return Value();
    if (isKindOfFamily(value, family)) return value;
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCodeSets,
                     "TovrinCodeSets: attempt to read metadata key \"%@\" with value of type %@, actual type %@, value %@", name,
                     familyTypeName(family), value.typeName(), value);
    return Value();
}

Value TovrinCodeSet::deviceConfigMetadataWithName(std::string_view name, ValueFamily family) {
    if (!hasMetadata()) return Value();
    const std::optional<Dictionary> configuration = metadataWithName("deviceConfiguration", ValueFamily::Dictionary).asDictionary();
    if (!configuration) return Value();
    // The family is checked at both levels: "deviceConfiguration" has to be a dictionary, and the
    // entry found in it has to be of the family asked for.
    return objectForKey(*configuration, name, family);
}

std::optional<Dictionary> TovrinCodeSet::mainDeviceMetadata() {
    if (!hasMetadata()) return std::nullopt;
    const std::optional<Dictionary> configuration = metadataWithName("deviceConfiguration", ValueFamily::Dictionary).asDictionary();
    if (!configuration) return std::nullopt;
    const std::optional<Dictionary> deviceSwitch = configuration->dictionaryForKey("deviceSwitch");
    // Without "deviceSwitch" the configuration describes a single device and is returned whole.
    // With it, only the "mainDevice" part counts, and nullopt comes back if that part is missing.
    if (!deviceSwitch) return configuration;
    return deviceSwitch->dictionaryForKey("mainDevice");
}

Dictionary TovrinCodeSet::codeSetMetadataAdditions() {
    std::lock_guard guard(additionsLock());
    // The deep copy is made under the lock, so the caller can read the result freely while other
    // threads go on adding.
    return Value(additionsStorage()).deepCopy().asDictionary().value_or(Dictionary::make());
}

void TovrinCodeSet::addMetadataToCodeSet(const std::string& uuid, const Value& value, const std::string& key) {
    if (TovrinApplication::shared().genDB()) {
        // Database generation must never see values that exist only in this process.
        TovrinLogMessage(TovrinLogLevelCritical, TovrinLogContextCodeSets, "TovrinCodeSets: refusing run-time metadata while generating the database");
        DebugBreak::debugBreak();
        return;
    }
    std::lock_guard guard(additionsLock());
    MutableDictionary& additions = additionsStorage();
    std::optional<MutableDictionary> inner = additions.mutableDictionaryForKey(uuid);
    // The first addition for a uuid creates its inner dictionary and stores it before it is
    // filled. The setObject() call at the end therefore relies on the stored value and `inner`
    // sharing the same contents.
    if (!inner) {
        inner = MutableDictionary::make();
        additions.setObject(Value(*inner), uuid);
    }
    // A second addition under the same key replaces the first.
    inner->setObject(value, key);
}

// --- Name classes -------------------------------------------------------------------------------

bool TovrinCodeSet::isInputCommand(std::string_view name) {
    // The size has to equal the number of entries. One too many would leave an empty suffix, which
    // endsWith() finds in any name, and no command would count as an input; the same holds for the
    // table of parts.
    static constexpr std::array<std::string_view, 17> excludedSuffixes = {
        " UP", " DOWN", " NEXT", " PREVIOUS", " LEFT", " RIGHT", " SCROLL", " SETUP", " MODE",
        " AUTO", " TOGGLE", " SELECT", " DETECT", " ON", " OFF", " RECORD", " ATTENUATION"};
    static constexpr std::array<std::string_view, 10> excludedParts = {" SCROLL ", " TOGGLE ", " SETUP ", " MODE ", " A B ",
                                                                       " AUTO ", " PRESETS ", " RECORDER ", " WITH ", " DYNAMIC RANGE "};
    // "INPUT HDMI 1" passes all tests, "INPUT SCROLL UP" fails on the suffix " UP", and "INPUT
    // MODE 2" fails on the part " MODE ". The leading space in each suffix makes it match whole
    // words only, so "INPUT BACKUP" is still an input.
    if (!startsWith(name, "INPUT ")) return false;
    for (std::string_view suffix : excludedSuffixes)
        if (endsWith(name, suffix)) return false;
    for (std::string_view part : excludedParts)
        if (name.find(part) != std::string_view::npos) return false;
    return true;
}

bool TovrinCodeSet::isInternalCommand(std::string_view name) {
    // The word endings count only after a leading dot, so a plain name such as "SHOW STATUS" is
    // not internal. The last line also takes in the "#" and "$" companions that
    // commandCodesWithName() looks up.
    if (startsWith(name, ".")) {
        for (std::string_view suffix : {"STATUS", "FORMAT", "REGISTER", "REWRITE", "INTERNAL"})
            if (endsWith(name, suffix)) return true;
    }
    return endsWith(name, "$") || endsWith(name, "#") || isAccidentalExternalCommand(name);
}

bool TovrinCodeSet::isAccidentalExternalCommand(std::string_view name) {
    static constexpr std::array<std::string_view, 26> names = {
        ".GESTURE TOUCH DOWN SET", ".GESTURE TOUCH MOVE SET", ".GESTURE TOUCH UP SET", ".PLAYLIST MOVIE ITEM SET",
        ".PLAYLIST PROXY ITUNESU ITEM SET", ".PLAYLIST PROXY MOVIE ITEM SET", ".PLAYLIST PROXY PODCAST ITEM SET",
        ".PLAYLIST PROXY QUEUE ALBUM ITEM SET", ".PLAYLIST PROXY QUEUE ARTIST ITEM SET",
        ".PLAYLIST PROXY QUEUE MUSIC VIDEO ITEM SET", ".PLAYLIST PROXY TV SHOW ITEM SET", ".PLAYLIST ITEM SET",
        ".PLAYLIST ITEMID SET", ".PLAYLIST QUEUE ALBUM ITEM SET", ".PLAYLIST QUEUE ARTIST ITEM SET",
        ".PLAYLIST QUEUE PLAYLIST ITEM SET", ".PLAYLIST QUEUE SINGLE SONG ITEM SET", ".PLAYLIST QUEUE SONG ITEM SET",
        ".PLAYLIST SET", ".BROWSER PLAYLIST ADD", ".BROWSER PLAYLIST CLEAR", ".BROWSER PLAYLIST ITEM SET",
        ".BROWSER ADD ITEM SET", ".BROWSER ENQUEUE ITEM SET", ".HTTP PLAYLIST ITEM SET", ".PLAYLIST CLEAR SET"};
    // Only an exact match counts, including case. A new name needs its own entry and a larger
    // array size, because these names do not end in the words that isInternalCommand() tests for.
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string TovrinCodeSet::codeSetTypeString(std::uint64_t codeSetType) {
    // These short tags appear in description(); stringForCodeSetType() gives the longer wording
    // for the same values. A new type needs a case in both, or it shows as unknown.
    switch (codeSetType) {
    case CodeSetTypeO1R: return "o1r";
    case CodeSetTypeSupplemental: return "sup";
    case CodeSetTypeUser: return "usr";
    default: return "unk";
    }
}

std::string TovrinCodeSet::stringForCodeSetType(std::uint64_t codeSetType) {
    switch (codeSetType) {
    case CodeSetTypeO1R: return "Tovrin O1R";
    case CodeSetTypeSupplemental: return "Tovrin Supplemental";
    case CodeSetTypeUser: return "User Supplemental";
    default: return "Unknown";
    }
}

std::string TovrinCodeSet::description() const {
    // The address tells copies with the same identity apart. Brand, model, type and method are
    // read without lock_, since they do not change after construction, so this can be called with
    // the lock held.
    return stringWithFormat("<TovrinCodeSet: %p, brand: %@, model: %@, type: %@ (%@), method: %@, cstype: %@>",
                            static_cast<const void*>(this), brand_, model_, type_,
                            Value(TovrinDeviceTypes::deviceTypeString(type_).value_or("(null)")), method_,
                            codeSetTypeString(codeSetType_));
}

std::string TovrinCodeSet::logDescription() const {
    // Shorter than description(): there is no address, and the code-set type is written as its
    // number instead of its tag.
    return stringWithFormat("%@, %@, %@, %@, %lu", brand_, model_, type_, method_, static_cast<unsigned long>(codeSetType_));
}
