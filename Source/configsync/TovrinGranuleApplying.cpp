/*
 * Applies configuration granules to the live document and to files in the settings directory, and
 * builds granules from values and paths. A batch holds the batch monitor and feeds its granules in
 * order to internalApplyGranule, which takes the configuration lock, opens an edit and lets
 * updateConfigurationPath walk the path's atoms. The walk ends in an array, dictionary or file
 * operation, in the replacement of a whole level, or in a hand-over to the channel guides or code
 * sets. In the other direction, the builders turn a change into a granule, and itemGranulesForPath
 * returns what a path selects.
 */
#include "configsync/TovrinGranuleApplying.h"
#include "configsync/TovrinGranuleBatchLock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "configsync/ChannelGuidesSync.h"
#include "configsync/TovrinGranule.h"
#include "configsync/TovrinGranuleLog.h"
#include "configsync/TovrinGranuleSecrets.h"
#include "foundation/CollectionHelpers.h"
#include "foundation/DataHelpers.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/SecretRedaction.h"
#include "foundation/StringDisplay.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/AtomicFile.h"
#include "platform/Directories.h"
#include "platform/Error.h"
#include "platform/Exception.h"

namespace {

// Read and write for the owner, nothing for group and others.
constexpr unsigned kImageFileMode = 0600;
constexpr std::size_t kLoggedValueLength = 100;

// Batches follow each other; the flag tells a granule that it runs inside one.
std::recursive_mutex& batchMonitor() {
    // Recursive, so that work run by TovrinGranuleWithBatchAndConfigLock can itself apply a batch
    // on the same thread without blocking on its own hold.
    static std::recursive_mutex monitor;
    return monitor;
}
std::atomic<bool> batchRunning{false};

// type_identity_t keeps the format out of template deduction: the types come from the arguments
// alone, and a plain literal then converts to the CheckedFormat for them.
template <class... Args>
void logWarning(CheckedFormat<std::type_identity_t<Args>...> format, const Args&... args) {
    TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextGranules, format, args...);
}

template <class... Args>
void logNote(CheckedFormat<std::type_identity_t<Args>...> format, const Args&... args) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextGranules, format, args...);
}

bool isKnownOperation(std::uint64_t operation) {
    return operation == TovrinGranuleOperationModify || operation == TovrinGranuleOperationAdd ||
           operation == TovrinGranuleOperationDelete;
}

// --- Values -------------------------------------------------------------------------------------

// Whether a property list can hold the value: what the document stores must stay writable.
bool isPropertyListValue(const Value& value) {
    // Containers are checked down to the bottom, so a single unsuitable value deep inside makes
    // the whole container unsuitable.
    switch (value.kind()) {
        case Value::Kind::Boolean:
        case Value::Kind::Integer:
        case Value::Kind::Real:
        case Value::Kind::String:
        case Value::Kind::Data:
        case Value::Kind::Date: return true;
        case Value::Kind::Array:
            return std::all_of(value.asArray()->begin(), value.asArray()->end(), isPropertyListValue);
        case Value::Kind::Dictionary: {
            const Dictionary dictionary = *value.asDictionary();
            return std::all_of(dictionary.begin(), dictionary.end(),
                               [](const DictionaryEntry& entry) { return isPropertyListValue(entry.value); });
        }
        default: return false;
    }
}

// The deep mutable copy that is stored; nil when the value cannot be stored.
// Readers share what is stored: a copy that nobody else holds, immutable all the way down.
Value storableCopy(const Value& value) {
    // Callers test the result for nil before they touch the document, so a refused value leaves
    // the old content in place.
    if (!isPropertyListValue(value)) return Value();
    return copyWithDeepCopiedValues(value);
}

// The walk's next step, made private to the open edit when it is a container (path copying).
Value editableElement(const Value& parent, std::size_t index) {
    // Arrays and dictionaries are tried first; a plain value comes back as it is, and a following
    // index or key atom then refuses it for its class.
    const MutableArray array = *parent.asMutableArray();
    if (const auto list = editableArrayAtIndex(array, index)) return *list;
    if (const auto record = editableDictionaryAtIndex(array, index)) return *record;
    return array.objectAtIndex(index);
}

Value editableEntry(const Value& parent, std::string_view key) {
    const MutableDictionary dictionary = *parent.asMutableDictionary();
    if (const auto list = editableArrayForKey(dictionary, key)) return *list;
    if (const auto record = editableDictionaryForKey(dictionary, key)) return *record;
    return dictionary.objectForKey(key);
}

// An equal value of the same family leaves the stored one, and its identity, in place.
bool isEqualOfSameFamily(const Value& stored, const Value& value) { return isClassOfObject(stored, value) && stored == value; }

// Turns each run of whitespace into one space, so that a value with line breaks stays on one log
// line: "a", newline, tab, "b" becomes "a b". A run at the start or end also leaves one space.
std::string collapsedWhitespace(std::string_view text) {
    std::string collapsed;
    collapsed.reserve(text.size());
    bool inWhitespace = false;
    for (const char c : text) {
        const bool whitespace = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        if (whitespace) {
            if (!inWhitespace) collapsed.push_back(' ');
        } else {
            collapsed.push_back(c);
        }
        inWhitespace = whitespace;
    }
    return collapsed;
}

// A value as a line shows it; `credential` when it sits under a secret key.
std::string valueText(const Value& value, bool credential) {
    // The missing value is handled before the redaction, so a log line can still show that a
    // secret was absent without showing any secret.
    if (!value) return "<nil>";
    if (credential) return std::string(kRedactedText);
    if (const auto data = value.asData()) return obfuscatedString(*data);
    return redactedForLog(value).description();
}

// A short stand-in for a container in a log line: the container may be the whole document.
std::string containerSummary(const Value& container) {
    return stringWithFormat("<%@ of %lu entries>", container.typeName(), container.count());
}

// --- Files --------------------------------------------------------------------------------------

std::string settingsPath(std::string_view relative) {
    return TovrinApplication::shared().settingsDirectory() + "/" + std::string(relative);
}

enum class FileKind { None, File, Directory, Other };

FileKind fileKind(const std::string& path) {
    struct stat info {};
    // stat follows symbolic links, so a link counts as what it points to. Any failure of the call,
    // not just a missing item, gives None.
    if (stat(path.c_str(), &info) != 0) return FileKind::None;
    if (S_ISDIR(info.st_mode)) return FileKind::Directory;
    if (S_ISREG(info.st_mode)) return FileKind::File;
    return FileKind::Other;
}

}  // namespace

// --- Roles and logging --------------------------------------------------------------------------

bool TovrinGranuleApplying::isServerDevice() { return TovrinApplication::shared().tovrinWebBackend(); }

std::string TovrinGranuleApplying::tovrinGranuleApplicationStateStringFromApplicationState(std::uint64_t applicationState) {
    switch (applicationState) {
        case applicationStateApplied: return "applied";
        case applicationStateRejected: return "rejected";
        case applicationStateQueued: return "queued";
        case applicationStateDequeued: return "dequeued";
        case applicationStateRead: return "read";
        default: return "<unknown>";
    }
}

void TovrinGranuleApplying::logGranule(const Value& granule, std::uint64_t applicationState) {
    if (!TovrinLogGate::isOpen()) return;  // the value text costs more than the line
    // Missing fields fall back to empty text or zero here, so a malformed granule can be logged
    // too; internalApplyGranule logs rejected granules through this method.
    const std::string path = granule.objectForKey(TovrinGranuleKeyPath).asString().value_or("");
    const std::optional<std::string> key = granule.objectForKey(TovrinGranuleKeyDataKey).asString();
    // The granule as a whole: its path decides whether its value is a secret.
    std::string text = collapsedWhitespace(valueText(redactedForLog(granule).objectForKey(TovrinGranuleKeyDataValue), false));
    // Only the value is shortened; path and key stay whole, so the line still tells which entry
    // was meant. While diagnostics are collected, the value is logged in full length.
    if (!TovrinConfiguration::collectingDiagnostics()) text = truncatedStringAtIndex(text, kLoggedValueLength);
    const std::uint64_t operation = granule.objectForKey(TovrinGranuleKeyOperation).asUnsigned().value_or(0);
    // The optional key brings its own trailing space, so a line without a key has no double space
    // before the path.
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextGranules, "logGranule: %@ %@ %@%@%@",
                     tovrinGranuleApplicationStateStringFromApplicationState(applicationState),
                     TovrinGranule::granuleOperationStringFromOperation(operation),
                     key ? stringWithFormat("(%@) ", *key) : std::string(), path, " \"" + text + "\"");
}

// --- Batches ------------------------------------------------------------------------------------

void TovrinGranuleApplying::internalApplyGranules(const Array& granules) {
    // An empty batch returns before the monitor, so it never waits for a running one.
    if (granules.empty()) return;
    std::lock_guard monitor(batchMonitor());
    // The destructor clears the flag also when an exception leaves the loop. Declared after the
    // monitor's guard, it is destroyed first, so the flag is already cleared when another thread's
    // batch can enter and set it.
    struct BatchFlag {
        BatchFlag() { batchRunning.store(true); }
        ~BatchFlag() { batchRunning.store(false); }
    } flag;
    // Order matters, because each granule works on what the earlier ones left: two deletes at
    // index 0 of one array remove its first two elements.
    for (const Value& granule : granules) internalApplyGranule(granule);
}

void TovrinGranuleWithBatchAndConfigLock(const std::function<void()>& work, std::string_view lockingSelector) {
    // The monitor comes before the configuration lock, the same order as in a batch, where
    // internalApplyGranules takes the monitor and internalApplyGranule the lock. With the order
    // reversed in one place, two threads could each hold what the other waits for.
    std::lock_guard monitor(batchMonitor());
    TovrinGranule::ScopedConfigLock lock(lockingSelector);
    work();
}

void TovrinGranuleApplying::internalApplyGranule(const Value& granule) {
    if (!batchRunning.load()) logFailureAndBreak("internalApplyGranule: invalid internal method call");
    const std::string path = granule.objectForKey(TovrinGranuleKeyPath).asString().value_or("");
    // Kept next to its numeric form so that the rejection message can show what really arrived,
    // also when it is not a number.
    const Value operationValue = granule.objectForKey(TovrinGranuleKeyOperation);
    const std::uint64_t operation = operationValue.asUnsigned().value_or(0);
    const std::optional<std::string> key = granule.objectForKey(TovrinGranuleKeyDataKey).asString();
    const Value value = granule.objectForKey(TovrinGranuleKeyDataValue);

    // Held until the edit has ended, so other threads that take this lock see the configuration
    // before or after the granule, not in between. The lock is recursive, so a caller that already
    // holds it can get here.
    TovrinGranule::ScopedConfigLock lock("internalApplyGranule:");
    if (!isKnownOperation(operation)) {
        // Granules arrive from peers: one that cannot say what to do changes nothing.
        logGranule(granule, applicationStateRejected);
        logFailure("internalApplyGranule: unknown operation %@ for path %@", operationValue, path);
        return;
    }
    // Written before the change is tried, so the line means that the granule was accepted. A
    // failure during the walk adds its own line after it.
    logGranule(granule, applicationStateApplied);
    // An Exception ends this granule only: it is logged here, and the batch goes on with the next
    // one. The immutable-container exceptions of applyGranuleOperation end up here too.
    try {
        // One publish for the change and the secrets it brought: no reader of the document, and no
        // save, ever sees them there (they go to the keychain).
        TovrinConfiguration::Edit edit(TovrinConfiguration::shared(), "internalApplyGranule:");
        // The order of the three steps counts. Secrets that the granule deletes are dealt with
        // while the document still has its old content, and those it brings can be moved out only
        // after the walk has stored them. All three lie inside the edit, so nothing is published
        // between them.
        TovrinGranuleSecrets::clearSecretsDeletedBy(granule);
        updateConfigurationPath(path, operation, key, value);
        TovrinGranuleSecrets::moveSecretsToStore(granule);
    } catch (const Exception& exception) {
        logFailure("internalApplyGranule: caught exception %@", exception);
    }
}

// --- The path walk ------------------------------------------------------------------------------

void TovrinGranuleApplying::updateConfigurationPath(std::string_view path, std::uint64_t operation,
                                                    const std::optional<std::string>& key, const Value& value) {
    // Walks the atoms from the root, with current as the container reached so far; the last atom
    // names the place to change. With the atoms root, key "lastActivities" and key R, position 0
    // sets current to the document, position 1 moves it to the "lastActivities" entry, and
    // position 2 is the last and applies the operation to key R of that entry.
    if (path.empty()) {
        logFailureAndBreak("updateConfigurationPath: missing path");
        return;
    }
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    // The destructor runs on every way out below, including the early returns and exceptions, so
    // the caches are refreshed even when the walk stops halfway. The empty path above returns
    // before it exists.
    struct CachesFollowDocument {
        TovrinConfiguration& configuration;
        ~CachesFollowDocument() { configuration.didUpdateTovrinData(); }
    } refresh{configuration};

    const std::optional<Array> atoms = TovrinGranule::atomsForPath(path);
    if (!atoms) return;  // the parser logged why
    const std::size_t count = atoms->count();
    Value current;
    for (std::size_t position = 0; position < count; ++position) {
        const Value atom = atoms->objectAtIndex(position);
        const Value atomValue = atom.objectForKey(TovrinGranuleAtomKeyValue);
        // Only index and key atoms ask for this: before the last position they step deeper, at the
        // last they apply the operation. The root atom looks at the count instead.
        const bool last = position + 1 == count;
        switch (atom.objectForKey(TovrinGranuleAtomKeyType).asUnsigned().value_or(0)) {
            case TovrinGranuleAtomTypeRoot: {
                const std::string name = atomValue.asString().value_or("");
                const std::optional<std::uint64_t> level = TovrinGranule::granuleLevelForName(name);
                if (!level) {
                    logFailureAndBreak("updateConfigurationPath: root path atom found at non-root level %@", name);
                    return;
                }
                switch (*level) {
                    case TovrinGranuleLevelTovrin:
                    case TovrinGranuleLevelState:
                        // Both levels live in the same document, so a longer path starts from the
                        // same container for either. Only the replacement of a whole level needs
                        // to tell them apart.
                        if (count > 1) {
                            current = configuration.editableTovrinData();
                        } else {
                            // The operation is not passed on: a granule for a bare root hands over
                            // the level's new content whatever operation it names.
                            replaceConfigRootLevel(*level, value);
                        }
                        break;
                    // Channel guides are kept outside the document and are taken only as a whole.
                    // A longer path is refused, and the walk ends here because there is no
                    // container to step into.
                    case TovrinGranuleLevelChannels:
                        if (count > 1) {
                            logFailure("updateConfigurationPath: unsupported channels granule path %@", path);
                        } else if (ChannelGuidesSync* guides = ChannelGuidesSync::current()) {
                            guides->syncGuides(value);
                        } else {
                            logFailure("updateConfigurationPath: no channel guides to take the channels level");
                        }
                        return;
                    // Codes follow the same rule as channels: the whole level is handed over, and
                    // paths into it are refused.
                    case TovrinGranuleLevelCodes:
                        if (count > 1) {
                            logFailure("updateConfigurationPath: unsupported codes granule path %@", path);
                        } else {
                            ConfigurationCodeSets::current().syncUserCodes(value);
                        }
                        return;
                    case TovrinGranuleLevelImages:
                        if (count > 1) {
                            // For images, current holds a directory name instead of a container;
                            // the file atom that follows reads it back as a string.
                            current = Value(TovrinGranuleImagesDirectoryName);
                        } else if (!key) {
                            logFailureAndBreak("updateConfigurationPath: images root update not supported");
                        } else if (*key == TovrinGranuleDataKeyList) {
                            if (const auto list = value.asArray()) {
                                // The value lists the names to keep, not those to remove, so an
                                // empty list asks for everything in the directory to go.
                                prunePath(TovrinGranuleImagesDirectoryName, *list);
                            } else {
                                logFailureAndBreak("updateConfigurationPath: unexpected file list class %@", value.typeName());
                            }
                        } else {
                            logFailureAndBreak("updateConfigurationPath: unhandled data key value %@", *key);
                        }
                        break;
                }
                break;
            }
            case TovrinGranuleAtomTypeIndex: {
                if (!current.isArray()) {
                    logFailure("updateConfigurationPath: intermediate array path atom points to non-array class %@",
                               current.typeName());
                    return;
                }
                const std::optional<std::int64_t> index = atomValue.asInteger();
                if (!index) {
                    logFailureAndBreak("updateConfigurationPath: missing atom value");
                    return;
                }
                if (last) {
                    // The integer argument selects the array overload. The range is left to that
                    // overload, because an addition may point one past the last element while the
                    // other operations may not.
                    applyGranuleOperation(operation, current, value, *index);
                } else {
                    // The cast turns a negative index into a huge number, so one comparison
                    // refuses both ends: -1 becomes 2^64 - 1, which is never below the count.
                    if (static_cast<std::uint64_t>(*index) >= current.count()) {
                        logFailure("updateConfigurationPath: intermediate array index out of bounds %@", atomValue);
                        return;
                    }
                    // The step goes through the editable element, so that the final change lands
                    // in this edit and not in a value that readers share.
                    current = editableElement(current, static_cast<std::size_t>(*index));
                }
                break;
            }
            case TovrinGranuleAtomTypeKey: {
                if (!current.isDictionary()) {
                    logFailure("updateConfigurationPath: intermediate dictionary path atom points to non-dictionary class %@",
                               current.typeName());
                    return;
                }
                const std::optional<std::string> atomKey = atomValue.asString();
                if (!atomKey || atomKey->empty()) {
                    logFailureAndBreak("updateConfigurationPath: missing atom value");
                    return;
                }
                if (last) {
                    // The optional string selects the dictionary overload. A key that does not
                    // exist yet is no error here, since an addition needs just that.
                    applyGranuleOperation(operation, current, value, atomKey);
                } else {
                    // Missing containers on the way are not created. A granule for an entry below
                    // a new container therefore has to come after the one that adds the container.
                    if (!current.objectForKey(*atomKey)) {
                        logFailure("updateConfigurationPath: intermediate dictionary path atom %@ not found on object %@",
                                   *atomKey, containerSummary(current));
                        return;
                    }
                    current = editableEntry(current, *atomKey);
                }
                break;
            }
            case TovrinGranuleAtomTypeFile: {
                // A file atom must come directly after the root: position 0 gives the directory,
                // position 1 the file name. Deeper paths are refused.
                if (position != 1) {
                    logFailure("updateConfigurationPath: multi-level directory structures not supported");
                    return;
                }
                // Only the images root leaves a string in current. After the document roots it is
                // a dictionary, so a file atom under those levels stops here.
                const std::optional<std::string> directory = current.asString();
                if (!directory) {
                    logFailureAndBreak("updateConfigurationPath: intermediate path component atom points to non-string class %@",
                                       current.typeName());
                    return;
                }
                const std::optional<std::string> fileName = atomValue.asString();
                if (!fileName || fileName->empty()) {
                    logFailureAndBreak("updateConfigurationPath: missing atom value");
                    return;
                }
                // The directory and the file name are joined below the settings directory; the
                // three-argument call selects the file overload.
                applyGranuleOperation(operation, settingsPath(*directory + "/" + *fileName), value);
                break;
            }
            default: return;  // the parser gives no other atoms
        }
    }
}

// --- Array, dictionary and file operations ------------------------------------------------------

void TovrinGranuleApplying::applyGranuleOperation(std::uint64_t operation, const Value& toArray, const Value& value,
                                                  std::int64_t index) {
    if (!toArray.isArray()) {
        logFailureAndBreak("applyGranuleOperation: missing array");
        return;
    }
    std::optional<MutableArray> array = toArray.asMutableArray();
    // Thrown, not logged, unlike the other checks here: a caller outside internalApplyGranule,
    // which catches it, must expect the exception.
    if (!array) throw Exception("NSInternalInconsistencyException", "mutating method sent to immutable array");
    // Tested before the cast below, which would turn a negative index into a large position.
    if (index < 0) {
        logFailureAndBreak("applyGranuleOperation: illegal array index %lld", index);
        return;
    }
    const auto position = static_cast<std::size_t>(index);
    switch (operation) {
        case TovrinGranuleOperationModify: {
            // Returning the void call logs and leaves in one statement; the operations below use
            // the same form.
            if (!value) return logFailure("applyGranuleOperation: modify missing array value");
            if (position >= array->count()) {
                return logFailure("applyGranuleOperation: modify specifies out-of-bounds array index %lld", index);
            }
            if (isEqualOfSameFamily(array->objectAtIndex(position), value)) return;
            // The copy is made before the array is touched, so a value that cannot be stored
            // leaves the old element in place.
            const Value copy = storableCopy(value);
            if (!copy) return logFailure("applyGranuleOperation: modify could not create mutable array value");
            array->replaceObjectAtIndex(position, copy);
            return;
        }
        case TovrinGranuleOperationAdd: {
            if (!value) return logFailure("applyGranuleOperation: addition missing array value");
            // Here the position may equal the count, which appends. An array of three elements
            // takes additions at 0 to 3, but modifications and deletions only at 0 to 2.
            if (position > array->count()) {
                return logFailure("applyGranuleOperation: addition specifies out-of-bounds array index %lld", index);
            }
            const Value copy = storableCopy(value);
            if (!copy) return logFailure("applyGranuleOperation: addition could not create mutable array value");
            array->insertObject(copy, position);
            return;
        }
        case TovrinGranuleOperationDelete:
            // A value sent along with a delete is logged and otherwise ignored; the element is
            // still removed. An array element has no key of its own, so the value is not marked as
            // a credential.
            if (value) logWarning("applyGranuleOperation: delete specifies extraneous array value %@", valueText(value, false));
            if (position >= array->count()) {
                return logFailure("applyGranuleOperation: delete specifies out-of-bounds array index %lld", index);
            }
            // Later elements move down by one, so the granules that follow in the batch must count
            // with the new positions.
            array->removeObjectAtIndex(position);
            return;
        // Another operation changes nothing. internalApplyGranule has already rejected those, so
        // this matters to direct callers.
        default: return;
    }
}

void TovrinGranuleApplying::applyGranuleOperation(std::uint64_t operation, const Value& toDictionary, const Value& value,
                                                  const std::optional<std::string>& key) {
    if (!toDictionary.isDictionary()) {
        logFailureAndBreak("applyGranuleOperation: missing dictionary");
        return;
    }
    std::optional<MutableDictionary> dictionary = toDictionary.asMutableDictionary();
    if (!dictionary) throw Exception("NSInternalInconsistencyException", "mutating method sent to immutable dictionary");
    if (!key || key->empty()) {
        logFailureAndBreak("applyGranuleOperation: missing dictionary key");
        return;
    }
    // Looked up once, before any change; the cases use it to tell a new key from a known one, to
    // skip equal values and to show the old value in the log.
    const Value existing = dictionary->objectForKey(*key);
    // Decides whether the warnings below show the values or the redaction mark, because a value
    // alone does not tell that its key is secret.
    const bool credential = isSecretKey(*key);
    switch (operation) {
        case TovrinGranuleOperationModify: {
            if (!value) return logFailure("applyGranuleOperation: modify missing dictionary value for key %@", *key);
            if (existing && existing == value) return;
            const Value copy = storableCopy(value);
            if (!copy) return logFailure("applyGranuleOperation: modify could not create mutable dictionary value");
            // A modification of a missing key is stored all the same, after a warning. The copy
            // has succeeded by then, so the warning is followed by the change.
            if (!existing) logWarning("applyGranuleOperation: modify for key %@ is missing value", *key);
            dictionary->setObject(copy, *key);
            return;
        }
        case TovrinGranuleOperationAdd: {
            if (!value) return logFailure("applyGranuleOperation: addition missing dictionary value for key %@", *key);
            if (existing && existing == value) return;
            const Value copy = storableCopy(value);
            if (!copy) return logFailure("applyGranuleOperation: addition could not create mutable dictionary value");
            // An addition to a key that is already there replaces the old value. Apart from the
            // warnings, modify and add thus end alike, with the key holding the new value.
            if (existing) {
                logWarning("applyGranuleOperation: addition value %@ for key %@ overwrites existing value %@",
                           valueText(value, credential), *key, valueText(existing, credential));
            }
            dictionary->setObject(copy, *key);
            return;
        }
        case TovrinGranuleOperationDelete:
            if (value) {
                logWarning("applyGranuleOperation: delete specifies extraneous dictionary value %@", valueText(value, credential));
            }
            // Deleting a key that is not there is no error, so the same delete can be applied
            // twice with the same result.
            if (existing) dictionary->removeObjectForKey(*key);
            return;
        default: return;
    }
}

void TovrinGranuleApplying::applyGranuleOperation(std::uint64_t operation, const std::string& toPath, const Value& value) {
    if (toPath.empty()) {
        logFailureAndBreak("applyGranuleOperation: missing path");
        return;
    }
    const std::shared_ptr<const Bytes> data = value.asData();
    if (!data || data->empty()) {
        logFailureAndBreak("applyGranuleOperation: empty value");
        return;
    }
    // Read before the parent directory is created, and used for the directory check as well as for
    // the choice between warnings later.
    const FileKind target = fileKind(toPath);
    if (target == FileKind::Directory) {
        logFailureAndBreak("applyGranuleOperation: path target is directory");
        return;
    }
    const bool existed = target != FileKind::None;
    const std::string parent = std::filesystem::path(toPath).parent_path().string();
    // A missing parent is created with access for the owner only, so the first image can arrive
    // before its directory exists. A parent that is something else than a directory is refused.
    switch (fileKind(parent)) {
        case FileKind::Directory: break;
        case FileKind::None:
            if (!Directories::createDirectory(parent, 0700)) {
                logFailureAndBreak("applyGranuleOperation: creating root path \"%@\" failed with error %@", parent,
                                   std::strerror(errno));
                return;
            }
            logNote("applyGranuleOperation: created root path \"%@\"", parent);
            break;
        default: logFailureAndBreak("applyGranuleOperation: root path of target is not a directory"); return;
    }
    Error error;
    switch (operation) {
        case TovrinGranuleOperationModify:
            // Modify and add write the file in the same way and differ only in what they warn
            // about: modify expects the file to exist, add expects it not to.
            if (!existed) logWarning("applyGranuleOperation: modify is missing file \"%@\"", toPath);
            if (!AtomicFile::write(toPath, *data, kImageFileMode, &error)) {
                return TovrinLogFailure(TovrinLogLevelError, TovrinLogContextGranules, "applyGranuleOperation: modify file \"%@\" failed with error %@", toPath, error);
            }
            return logNote("applyGranuleOperation: modified file \"%@\"", toPath);
        case TovrinGranuleOperationAdd:
            if (existed) logWarning("applyGranuleOperation: addition overwriting file \"%@\"", toPath);
            if (!AtomicFile::write(toPath, *data, kImageFileMode, &error)) {
                return TovrinLogFailure(TovrinLogLevelError, TovrinLogContextGranules, "applyGranuleOperation: add file \"%@\" failed with error %@", toPath, error);
            }
            return logNote("applyGranuleOperation: added file \"%@\"", toPath);
        case TovrinGranuleOperationDelete:
            // A file that is already gone gives a warning, not a failure, and unlink is not
            // called.
            if (!existed) return logWarning("applyGranuleOperation: delete is missing file \"%@\"", toPath);
            // errno is read in the failure branch directly after the call, before another library
            // call can overwrite it.
            if (unlink(toPath.c_str()) != 0) {
                return TovrinLogFailure(TovrinLogLevelError, TovrinLogContextGranules, "applyGranuleOperation: delete file \"%@\", failed with error %@", toPath,
                                  std::strerror(errno));
            }
            return logNote("applyGranuleOperation: deleted file \"%@\"", toPath);
        default: return;
    }
}

// --- Whole levels and pruning -------------------------------------------------------------------

void TovrinGranuleApplying::replaceConfigRootLevel(std::uint64_t level, const Value& value) {
    // Replaces one level of the document while keeping the keys of the other. The configuration
    // and the state share one dictionary, so the switch collects the keys that the diff must leave
    // alone.
    if (!value) {
        logFailureAndBreak("replaceConfigRootLevel: missing value");
        return;
    }
    const std::vector<std::string>& stateKeys = TovrinConfiguration::stateKeys();
    MutableDictionary document = TovrinConfiguration::shared().editableTovrinData();
    std::vector<std::string> ignoredKeys;
    // Take a document with the keys a, sync and s, where s is the only state key. Replacing the
    // Tovrin level ignores s and sync, so only a can change; replacing the state level ignores a
    // and sync, so only s can change.
    switch (level) {
        case TovrinGranuleLevelTovrin:
            if (!value.isDictionary()) {
                logFailureAndBreak("replaceConfigRootLevel: invalid config encountered %@", value.typeName());
                return;
            }
            ignoredKeys = stateKeys;
            // The document's own "sync" entry is left as it is when the rest of the configuration
            // is replaced.
            ignoredKeys.emplace_back("sync");
            break;
        case TovrinGranuleLevelState:
            if (!value.isDictionary()) {
                logFailureAndBreak("replaceConfigRootLevel: invalid state encountered %@", value.typeName());
                return;
            }
            // Everything in the document that is not a state key is protected. Without this,
            // entries that the incoming state does not mention would take part in the diff.
            for (const std::string& key : document.allKeys()) {
                if (std::find(stateKeys.begin(), stateKeys.end(), key) == stateKeys.end()) ignoredKeys.push_back(key);
            }
            break;
        default: logFailureAndBreak("replaceConfigRootLevel: unhandled level %lu", level); return;
    }
    // The whole value is checked before the diff starts, so an unsuitable entry refuses the level
    // as a whole and the document is not changed in part.
    if (!isPropertyListValue(value)) {
        logFailure("replaceConfigRootLevel: level %lu value holds values a property list cannot hold", level);
        return;
    }
    applyDiffFromDictionary(document, *value.asDictionary(), false, ignoredKeys);
}

void TovrinGranuleApplying::prunePath(std::string_view path, const Array& usingFileList) {
    namespace fs = std::filesystem;
    const std::string directory = settingsPath(path);
    switch (fileKind(directory)) {
        case FileKind::Directory: break;
        case FileKind::None: return logFailure("prunePath: missing item at path \"%@\"", directory);
        default: return logFailure("prunePath: non-directory encountered at path \"%@\"", directory);
    }
    std::set<std::string, std::less<>> keep;
    for (const Value& name : usingFileList) {
        // Entries that are not strings are passed over; they neither keep a file nor stop the
        // pruning.
        if (const std::string* text = name.stringPointer()) keep.insert(*text);
    }
    // The names are collected before anything is removed, because the standard leaves open whether
    // a directory iterator notices changes made while it runs.
    std::vector<fs::path> entries;
    std::error_code error;
    // The error_code forms report a failure through error instead of throwing, and the loop ends
    // at the first one.
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(it->path());
    }
    // An incomplete listing ends the method before the first removal, so files are removed only
    // after the whole directory was read.
    if (error) return logFailure("prunePath: could not get current file list for items at path \"%@\"", directory);
    for (const fs::path& entry : entries) {
        // Only the last path component is compared, and exactly, so the list must hold bare file
        // names with the same spelling and case.
        if (keep.contains(entry.filename().string())) continue;
        // A removal that fails is logged and the loop goes on with the next entry. A subdirectory
        // that is not empty cannot be removed by this call.
        if (fs::remove(entry, error)) {
            logNote("prunePath: removed file \"%@\"", entry.string());
        } else {
            logFailure("prunePath: remove file \"%@\" failed with error %@", entry.string(), error.message());
        }
    }
}

// --- Granule builders ---------------------------------------------------------------------------

std::optional<MutableDictionary> TovrinGranuleApplying::createGranuleForArray(const Value& array, std::string_view atPath,
                                                                              const Value& value, std::int64_t index,
                                                                              std::uint64_t operation) {
    // Checks the change against the given array but does not make it. The limits match those of
    // applyGranuleOperation, so a granule built here fits an array of the same length when it is
    // applied.
    if (index < 0) {
        logFailureAndBreak("createGranuleForArray: illegal array index %lld", index);
        return std::nullopt;
    }
    if (atPath.empty()) {
        logFailureAndBreak("createGranuleForArray: missing path");
        return std::nullopt;
    }
    if (!array.isArray()) {
        logFailureAndBreak("createGranuleForArray: missing array");
        return std::nullopt;
    }
    const auto position = static_cast<std::size_t>(index);
    switch (operation) {
        case TovrinGranuleOperationModify:
            // The comma operator logs first and then yields the empty result, so both fit in one
            // return statement.
            if (!value) return logFailure("createGranuleForArray: modify missing array value"), std::nullopt;
            if (position >= array.count()) {
                return logFailure("createGranuleForArray: modify specifies out-of-bounds array index %lld", index), std::nullopt;
            }
            break;
        case TovrinGranuleOperationAdd:
            if (!value) return logFailure("createGranuleForArray: addition missing array value"), std::nullopt;
            // One past the end is allowed here as well, for an addition that appends.
            if (position > array.count()) {
                return logFailure("createGranuleForArray: addition specifies out-of-bounds array index %lld", index),
                       std::nullopt;
            }
            break;
        case TovrinGranuleOperationDelete:
            if (position >= array.count()) {
                return logFailure("createGranuleForArray: delete specifies out-of-bounds array index %lld", index), std::nullopt;
            }
            if (value) logWarning("createGranuleForArray: warning, delete specifies extraneous array value %@", valueText(value, false));
            break;
        default: return std::nullopt;
    }
    // The index served only for the checks and is not handed on, so atPath must already end at the
    // element that is meant.
    return TovrinGranule::granuleForItem(value, operation, atPath);
}

std::optional<MutableDictionary> TovrinGranuleApplying::createGranuleForDictionary(const Value& dictionary,
                                                                                   std::string_view atPath,
                                                                                   const Value& value,
                                                                                   const std::optional<std::string>& key) {
    // Derives the operation from the old and the new state of the key. A key without an old value
    // gives an add, a missing new value gives a delete, two different values give a modify. No
    // granule results when both are missing or when nothing changed. As with arrays, atPath must
    // already lead to the key.
    if (!key || key->empty()) {
        logFailureAndBreak("createGranuleForDictionary: missing key");
        return std::nullopt;
    }
    if (atPath.empty()) {
        logFailureAndBreak("createGranuleForDictionary: missing path");
        return std::nullopt;
    }
    if (!dictionary.isDictionary()) {
        logFailureAndBreak("createGranuleForDictionary: missing dictionary");
        return std::nullopt;
    }
    // The dictionary must still hold the old content, so the granule has to be built before the
    // change is made; afterwards both values would be equal and nothing would be reported.
    const Value existing = dictionary.objectForKey(*key);
    if (!existing) {
        if (!value) return std::nullopt;
        return TovrinGranule::granuleForItem(value, TovrinGranuleOperationAdd, atPath);
    }
    if (!value) return TovrinGranule::granuleForItem(Value(), TovrinGranuleOperationDelete, atPath);
    // A value that compares equal but belongs to another class still counts as a change and gives
    // a modify.
    if (isEqualOfSameFamily(existing, value)) return std::nullopt;
    return TovrinGranule::granuleForItem(value, TovrinGranuleOperationModify, atPath);
}

// --- Reading a path -----------------------------------------------------------------------------

std::optional<Array> TovrinGranuleApplying::itemGranulesForPath(std::string_view path) {
    // Walks a path like updateConfigurationPath, but only to read: each atom must find something
    // that exists, and the selection comes back as modify granules. A path to an entry or a file
    // gives one granule; the images root gives those for its files and one for the file list.
    if (path.empty()) {
        logFailureAndBreak("itemGranulesForPath: missing path");
        return std::nullopt;
    }
    // The path is parsed before the lock is taken, so a bad path does not wait for it.
    const std::optional<Array> atoms = TovrinGranule::atomsForPath(path);
    if (!atoms) return std::nullopt;

    // Held while the selected value is copied into the granule: no granule may change it meanwhile.
    TovrinGranule::ScopedConfigLock lock("itemGranulesForPath:");
    Value current;
    // Set by the images root. Together with filePath it tells the three endings apart: the whole
    // directory, one file, or a value from the configuration.
    bool fileLevel = false;
    std::optional<std::string> filePath;
    for (std::size_t position = 0; position < atoms->count(); ++position) {
        const Value atom = atoms->objectAtIndex(position);
        const Value atomValue = atom.objectForKey(TovrinGranuleAtomKeyValue);
        switch (atom.objectForKey(TovrinGranuleAtomKeyType).asUnsigned().value_or(0)) {
            case TovrinGranuleAtomTypeRoot: {
                const std::string name = atomValue.asString().value_or("");
                switch (TovrinGranule::granuleLevelForName(name).value_or(0)) {
                    case TovrinGranuleLevelTovrin: current = TovrinConfiguration::tovrinDataWithoutStateJSONEncoded(false); break;
                    case TovrinGranuleLevelState: {
                        // The state can be absent. current then stays nil: a bare root path gives
                        // no granule at the end, and a longer path stops at the next atom's class
                        // check.
                        const auto state = TovrinConfiguration::tovrinStateDataJSONEncoded(false);
                        current = state ? Value(*state) : Value();
                        break;
                    }
                    case TovrinGranuleLevelChannels: current = TovrinConfiguration::tovrinChannelsDataJSONEncoded(false); break;
                    case TovrinGranuleLevelCodes: current = TovrinConfiguration::tovrinCodesDataJSONEncoded(false); break;
                    case TovrinGranuleLevelImages:
                        current = Value(TovrinGranuleImagesDirectoryName);
                        fileLevel = true;
                        break;
                    default:
                        logFailureAndBreak("itemGranulesForPath: root path atom found at non-root level %@", name);
                        return std::nullopt;
                }
                break;
            }
            case TovrinGranuleAtomTypeIndex: {
                if (!current.isArray()) {
                    logFailureAndBreak("itemGranulesForPath: intermediate array path atom points to non-array class %@",
                                       current.typeName());
                    return std::nullopt;
                }
                const std::optional<std::int64_t> index = atomValue.asInteger();
                if (!index) {
                    logFailureAndBreak("itemGranulesForPath: missing atom value");
                    return std::nullopt;
                }
                // Reading needs an existing element at every position, the last included, while an
                // addition in updateConfigurationPath may end one past it.
                if (*index < 0 || static_cast<std::uint64_t>(*index) >= current.count()) {
                    logFailureAndBreak("itemGranulesForPath: intermediate array index out of bounds %@", atomValue);
                    return std::nullopt;
                }
                // A plain read without an editable copy, since nothing is written through this
                // walk.
                current = current.objectAtIndex(static_cast<std::size_t>(*index));
                break;
            }
            case TovrinGranuleAtomTypeKey: {
                if (!current.isDictionary()) {
                    logFailureAndBreak("itemGranulesForPath: intermediate dictionary path atom points to non-dictionary class %@",
                                       current.typeName());
                    return std::nullopt;
                }
                const std::optional<std::string> key = atomValue.asString();
                if (!key || key->empty()) {
                    logFailureAndBreak("itemGranulesForPath: missing atom value");
                    return std::nullopt;
                }
                // Kept apart from current until it is known to exist, so that the failure line can
                // still describe the container that was searched.
                const Value next = current.objectForKey(*key);
                if (!next) {
                    logFailureAndBreak("itemGranulesForPath: intermediate dictionary path atom %@ not found on object %@",
                                       *key, containerSummary(current));
                    return std::nullopt;
                }
                current = next;
                break;
            }
            case TovrinGranuleAtomTypeFile: {
                if (position != 1) {
                    logFailureAndBreak("itemGranulesForPath: multi-level directory structures not supported");
                    return std::nullopt;
                }
                const std::optional<std::string> directory = current.asString();
                if (!directory) {
                    logFailureAndBreak("itemGranulesForPath: intermediate path component atom points to non-string class %@",
                                       current.typeName());
                    return std::nullopt;
                }
                const std::optional<std::string> fileName = atomValue.asString();
                if (!fileName || fileName->empty()) {
                    logFailureAndBreak("itemGranulesForPath: missing atom value");
                    return std::nullopt;
                }
                // Relative to the settings directory; the absolute path is made below, when the
                // file is read.
                filePath = *directory + "/" + *fileName;
                break;
            }
            default: return std::nullopt;
        }
    }

    // The path ended at the images root, so the answer covers the directory. Both parts are
    // needed: when the files or the list cannot be produced, the caller gets nothing instead of
    // half an answer.
    if (fileLevel && !filePath) {
        std::optional<Array> files = TovrinGranule::granulesForItemAtPath(settingsPath(TovrinGranuleImagesDirectoryName),
                                                                          TovrinGranuleLevelImages,
                                                                          TovrinGranuleOperationModify, false, nullptr);
        if (!files) {
            logFailure("itemGranulesForPath: root level path granule generation failed");
            return std::nullopt;
        }
        const std::optional<Dictionary> list = TovrinGranule::granuleForLevel(TovrinGranuleLevelImagesFileList);
        if (!list) {
            logFailure("itemGranulesForPath: files list granule generation failed");
            return std::nullopt;
        }
        MutableArray granules = files->mutableCopy();
        // The list goes last. Applied in this order, the files are written first, and then
        // prunePath removes what the list does not name.
        granules.addObject(*list);
        return Array(granules);
    }
    if (fileLevel) {
        const std::string absolute = settingsPath(*filePath);
        // Missing items and directories are sorted out here to give them their own messages; other
        // read errors are reported with the error from the read itself.
        switch (fileKind(absolute)) {
            case FileKind::None: return logFailure("itemGranulesForPath: missing item at path \"%@\"", absolute), std::nullopt;
            case FileKind::Directory:
                return logFailure("itemGranulesForPath: unable to process directory at path \"%@\"", absolute), std::nullopt;
            default: break;
        }
        Error error;
        const std::optional<Bytes> contents = AtomicFile::read(absolute, &error);
        if (!contents) {
            return logFailure("itemGranulesForPath: read file \"%@\" failed with error %@", absolute, error), std::nullopt;
        }
        // An empty file gives no granule, because applyGranuleOperation refuses empty data for
        // files and the granule could not be applied.
        if (contents->empty()) return logWarning("itemGranulesForPath: skipping empty file \"%@\"", absolute), std::nullopt;
        // The granule carries the path that was asked for, so applying it leads to the same file
        // name in the images directory.
        const auto granule = TovrinGranule::granuleForItem(Value(*contents), TovrinGranuleOperationModify, path);
        if (!granule) return std::nullopt;
        return Array::make({*granule});
    }
    // Nothing was selected, as with a bare state path when there is no state.
    if (!current) return std::nullopt;
    // Modify also suits a receiver that lacks the key: the dictionary operation then stores the
    // value after a warning. For an array element, the receiver must already have that index.
    const auto granule = TovrinGranule::granuleForItem(current, TovrinGranuleOperationModify, path);
    if (!granule) return std::nullopt;
    return Array::make({*granule});
}
