/*
 * Keeps a list of JSON dictionaries on disk, oldest first, and drops the oldest when a count or
 * size limit is passed. A state file holds the limits and one metadata entry per item (key, file
 * number, size); the values lie in numbered files, read only when a search wants them. A buffer
 * must be opened before items can be added. Changes go in a fixed order: new value file, state
 * file, then removal of files the state no longer names. A stop in between thus leaves an extra
 * file, not an entry without its value.
 */
#include "configsync/RingBuffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include <sys/stat.h>

#include "foundation/CollectionHelpers.h"
#include "foundation/DebugBreak.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/AtomicFile.h"
#include "platform/Directories.h"
#include "platform/Format.h"
#include "platform/Utf16.h"

namespace fs = std::filesystem;

namespace {

// These names are the keys of the stored state file: after renaming one, the values in existing
// buffers would no longer be found.
constexpr const char* kMaxItemCount = "max_item_count";
constexpr const char* kMaxBufferSize = "max_buffer_size";
constexpr const char* kItemMetadatas = "item_metadatas";
constexpr const char* kValueIndex = "value_index";
constexpr const char* kValueSize = "value_size";
constexpr const char* kUserKey = "user_key";
// Octal: the owner may read and write, group and others have no access.
constexpr unsigned kFileMode = 0600;

// type_identity_t keeps the format out of template deduction: Args comes from the arguments alone,
// and a plain string literal can then convert to the CheckedFormat for them.
template <class... Args>
void logRingBufferNote(CheckedFormat<std::type_identity_t<Args>...> format, const Args&... args) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, format, args...);
}

// stat follows symbolic links, so a link to a directory counts as one; a path that cannot be
// examined counts as none.
bool isDirectory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A sibling name no other process or object uses, for building and removing directories.
std::string siblingTemporaryPath(const std::string& path, std::string_view purpose) {
    // One generator per thread needs no lock. The name stays in the same parent directory, as in
    // "buf.new-" and 16 hex digits for "buf", because a rename works only within one file system.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return stringWithFormat("%@.%@-%016llx", path, purpose, static_cast<unsigned long long>(random()));
}

std::string posixErrorText(int code) { return stringWithFormat("%@ (%d)", std::strerror(code), code); }

// JSON text of a dictionary made JSON-safe: the form every file of the directory holds.
std::optional<std::string> jsonText(const Dictionary& dictionary) {
    try {
        return jsonString(*copyWithDeepCopiedValuesJSONEncoded(dictionary).asDictionary());
    } catch (const std::exception&) {
        // Encoding failures become nullopt here, so the callers report them through their own
        // result instead of letting an exception out.
        return std::nullopt;
    }
}

// Value files are numbered on from the newest item; an empty buffer starts again at 0.
std::int64_t nextValueIndex(const MutableArray& entries) {
    // With newest entry 6 the next file is 7.json, even if older entries were evicted; numbers are
    // not reused while any item remains.
    return entries.empty() ? 0 : entries.lastObject().objectForKey(kValueIndex).asInteger().value_or(-1) + 1;
}

}  // namespace

// --- Creation -----------------------------------------------------------------------------------

std::unique_ptr<RingBuffer> RingBuffer::initWithPath(const std::string& path) {
    // Nothing on disk is touched yet: the object has no state until setupRingBufferAllowCreation
    // succeeds, and until then reads find no items and adds are refused.
    if (path.empty()) return nullptr;
    return std::unique_ptr<RingBuffer>(new RingBuffer(path));
}

std::unique_ptr<RingBuffer> RingBuffer::initWithPathMaxItemCount(const std::string& path, std::int64_t maxItemCount) {
    if (maxItemCount <= 0) return nullptr;
    return openWithLimits(path, maxItemCount, -1);
}

std::unique_ptr<RingBuffer> RingBuffer::initWithPathMaxBufferSize(const std::string& path, std::int64_t maxBufferSize) {
    if (maxBufferSize <= 0) return nullptr;
    return openWithLimits(path, -1, maxBufferSize);
}

// Opens or creates the buffer and brings its limits to the given pair, where -1 means no limit.
// The two public variants each pass one positive limit, so a buffer opened this way is bound by
// count or by size, not by both.
std::unique_ptr<RingBuffer> RingBuffer::openWithLimits(const std::string& path, std::int64_t maxItemCount,
                                                       std::int64_t maxBufferSize) {
    std::unique_ptr<RingBuffer> buffer = initWithPath(path);
    if (!buffer || !buffer->setupRingBufferAllowCreation(true)) return nullptr;
    const std::int64_t storedCount = buffer->maxItemCount();
    const std::int64_t storedSize = buffer->maxBufferSize();
    // Unchanged limits need neither eviction nor a write of the state file.
    if (storedCount == maxItemCount && storedSize == maxBufferSize) return buffer;
    // Both limits at -1 are what a newly created state holds, so setting them for the first time
    // is not logged as a change.
    if (storedCount != -1 || storedSize != -1) {
        if (maxItemCount > 0) {
            logRingBufferNote("ringBuffer: setting maximum item count %ld for ring buffer %@", maxItemCount, path);
        } else {
            logRingBufferNote("ringBuffer: setting maximum buffer size %ld for ring buffer %@", maxBufferSize, path);
        }
    }
    // Both are overwritten, so opening by count also clears a stored size limit: a count of 50
    // turns the stored pair -1 and 4096 into 50 and -1.
    buffer->setMaxItemCount(maxItemCount);
    buffer->setMaxBufferSize(maxBufferSize);
    // Tighter limits take effect at once: with 5 items stored and a new count of 3, the two oldest
    // entries go here, and their files go once the save below has succeeded.
    buffer->checkMaximumSizes();
    if (!buffer->saveRingBufferState()) return nullptr;
    return buffer;
}

// Opens only a buffer that already exists, with the limits stored in it; nothing is created or
// evicted.
std::unique_ptr<RingBuffer> RingBuffer::ringBufferWithPath(const std::string& path) {
    std::unique_ptr<RingBuffer> buffer = initWithPath(path);
    if (!buffer || !buffer->setupRingBufferAllowCreation(false)) return nullptr;
    return buffer;
}

void RingBuffer::deleteRingBufferAtPath(const std::string& path) {
    if (path.empty() || !Directories::pathExists(path)) return;
    // Renamed away first: a kill during the removal must not leave a half-emptied buffer in place.
    const std::string doomed = siblingTemporaryPath(path, "deleted");
    std::string target = path;
    // If the rename fails, the directory is removed where it stands.
    if (std::rename(path.c_str(), doomed.c_str()) == 0) target = doomed;
    std::error_code error;
    fs::remove_all(target, error);
    if (error) logRingBufferNote("deleteRingBufferAtPath: error %@ removing ring buffer %@", error.message(), path);
}

// --- Opening and the state file -----------------------------------------------------------------

std::string RingBuffer::statePathAndFile() const { return path_ + "/" + stateFileName; }

std::string RingBuffer::valuePathAndForForId(std::int64_t valueIndex) const {
    return stringWithFormat("%@/%ld.json", path_, valueIndex);
}

// Loads the stored state or, if allowed, creates a new one; once a state is held, further calls
// return at once. Each failure leaves state_ unset, so the object stays closed and the call can be
// repeated.
bool RingBuffer::setupRingBufferAllowCreation(bool allowCreation) {
    if (state_) return true;
    if (!isDirectory(path_)) {
        if (!allowCreation) return false;
        // Built under another name with its state file, then renamed into place: the directory
        // never exists without a state.
        MutableDictionary fresh = MutableDictionary::make(
            {{kItemMetadatas, MutableArray::make()}, {kMaxItemCount, -1}, {kMaxBufferSize, -1}});
        const std::string building = siblingTemporaryPath(path_, "new");
        std::error_code error;
        // create_directory makes one level only, so the parent directory must exist already.
        if (!fs::create_directory(building, error)) {
            logRingBufferNote("setupRingBuffer: error %@ creating buffer directory %@", error ? error.message() : "exists", path_);
            return false;
        }
        const std::optional<std::string> text = jsonText(fresh);
        Error writeError;
        if (!text || !AtomicFile::write(building + "/" + stateFileName, *text, kFileMode, &writeError) ||
            std::rename(building.c_str(), path_.c_str()) != 0) {
            logRingBufferNote("setupRingBuffer: error %@ creating buffer directory %@", text ? writeError.text() : "encoding", path_);
            // Whichever step failed, the half-built directory goes again, so failed attempts do
            // not pile up beside path_.
            fs::remove_all(building, error);
            return false;
        }
        state_ = fresh;
        recalculateItemCount();
        recalculateBufferSize();
        return true;
    }

    Error error;
    const std::optional<Bytes> bytes = AtomicFile::read(statePathAndFile(), &error);
    if (!bytes) {
        // A directory without a state file is never reinitialised: it must be deleted first.
        logRingBufferNote("setupRingBuffer: missing state");
        return false;
    }
    const Value parsed = objectWithJSONData(*bytes);
    if (!parsed) {
        logRingBufferNote("setupRingBuffer: could not de-serialize state");
        return false;
    }
    if (!parsed.isDictionary()) {
        logRingBufferNote("setupRingBuffer: invalid state class %@", parsed.typeName());
        return false;
    }
    // An exception leaves decoded empty, and the test below then handles it like any other
    // undecodable state.
    Value decoded;
    try {
        decoded = mutableCopyWithDeepCopiedMutableValuesJSONDecoded(parsed);
    } catch (const std::exception&) {
    }
    if (!decoded.asMutableDictionary()) {
        logRingBufferNote("setupRingBuffer: could not decode state");
        return false;
    }
    state_ = decoded.asMutableDictionary();
    // The array must be part of the state itself: otherwise itemMetadatas() would hand out a
    // detached one, and entries added to it would not be saved.
    if (!state_->objectForKey(kItemMetadatas).asMutableArray()) state_->setObject(MutableArray::make(), kItemMetadatas);
    recalculateItemCount();
    recalculateBufferSize();
    return true;
}

// Writes the state held in memory and, only after that succeeded, removes the files of evicted
// items. On failure the state file may still name those files, so they stay on disk and in the
// pending list.
bool RingBuffer::saveRingBufferState() {
    if (!state_) return false;
    const std::optional<std::string> text = jsonText(*state_);
    if (!text) {
        logRingBufferNote("saveRingBufferState: could not encode state");
        return false;
    }
    if (text->empty()) {
        logRingBufferNote("saveRingBufferState: could not serialize state");
        return false;
    }
    Error error;
    if (!AtomicFile::write(statePathAndFile(), *text, kFileMode, &error)) {
        logRingBufferNote("saveRingBufferState: error %@ writing state file %@", error, statePathAndFile());
        return false;
    }
    deletePendingValueFiles();
    return true;
}

void RingBuffer::deletePendingValueFiles() {
    // A file that is missing or cannot be removed is only logged: the saved state no longer names
    // it, so the change itself has already succeeded.
    for (const std::int64_t index : pendingValueDeletions_) {
        const std::string valuePath = valuePathAndForForId(index);
        if (!Directories::pathExists(valuePath)) {
            logRingBufferNote("internalRemoveRingBufferItemForKey: missing item value %@", valuePath);
        } else if (std::remove(valuePath.c_str()) != 0) {
            logRingBufferNote("internalRemoveRingBufferItemForKey: error %@ removing item value %@", posixErrorText(errno), valuePath);
        }
    }
    pendingValueDeletions_.clear();
}

// Returns the live array inside the state: adding or removing entries through it changes what the
// next save writes. Only a buffer without a state, or without that array, gives a separate empty
// one.
MutableArray RingBuffer::itemMetadatas() {
    if (!state_) return MutableArray::make();
    return state_->objectForKey(kItemMetadatas).asMutableArray().value_or(MutableArray::make());
}

// --- Limits -------------------------------------------------------------------------------------

std::int64_t RingBuffer::maxItemCount() const {
    if (!state_) return -1;
    return state_->objectForKey(kMaxItemCount).asInteger().value_or(-1);
}

std::int64_t RingBuffer::maxBufferSize() const {
    if (!state_) return -1;
    return state_->objectForKey(kMaxBufferSize).asInteger().value_or(-1);
}

// Changes the limit in memory only; the caller must still run checkMaximumSizes() and save, as
// openWithLimits does.
void RingBuffer::setMaxItemCount(std::int64_t count) {
    if (!state_) return DebugBreak::debugBreak();
    state_->setObject(Value(count), kMaxItemCount);
}

void RingBuffer::setMaxBufferSize(std::int64_t size) {
    if (!state_) return DebugBreak::debugBreak();
    state_->setObject(Value(size), kMaxBufferSize);
}

void RingBuffer::recalculateItemCount() { itemCount_ = static_cast<std::int64_t>(itemMetadatas().count()); }

// Sums the sizes recorded in the metadata without looking at the files; an entry without a size
// counts as 0.
void RingBuffer::recalculateBufferSize() {
    std::int64_t total = 0;
    for (const Value& entry : itemMetadatas()) total += entry.objectForKey(kValueSize).asInteger().value_or(0);
    bufferSize_ = total;
}

// Evicts from the oldest end until both limits hold, and tells whether anything went. With a size
// limit of 100 and items of 40, 50 and 30, the total of 120 is over; dropping the 40 leaves 80 and
// ends the loop. Only memory changes here, so the caller has to save.
bool RingBuffer::checkMaximumSizes() {
    bool evicted = false;
    for (;;) {
        const std::int64_t countLimit = maxItemCount();
        const std::int64_t sizeLimit = maxBufferSize();
        // A limit of 0 or below is no limit, and reaching a limit exactly is still allowed.
        const bool over = (countLimit > 0 && itemCount_ > countLimit) || (sizeLimit > 0 && bufferSize_ > sizeLimit);
        if (!over || itemCount_ == 0) return evicted;
        const std::int64_t before = itemCount_;
        internalRemoveRingBufferItem();
        if (itemCount_ >= before) return evicted;  // nothing could be removed: never loop forever
        evicted = true;
    }
}

// Takes the oldest entry out of the state and puts its file number on the pending list. The file
// itself must stay until the state without the entry is on disk; before that, a stop would leave
// the stored state naming a lost value.
void RingBuffer::internalRemoveRingBufferItem() {
    MutableArray entries = itemMetadatas();
    const Value first = entries.firstObject();
    if (!first) {
        logRingBufferNote("internalRemoveRingBufferItemForKey: %@ has no item to remove", path_);
        return;
    }
    const std::optional<std::int64_t> index = first.objectForKey(kValueIndex).asInteger();
    if (!index) {
        // Such an entry names no file; it is dropped so that eviction can go on past it.
        logRingBufferNote("internalRemoveRingBufferItemForKey: missing index for item %@", first);
    } else {
        pendingValueDeletions_.push_back(*index);
    }
    entries.removeObjectAtIndex(0);
    // Both counters are kept in step by hand, because the eviction loop tests them after each
    // removal instead of recounting.
    itemCount_ -= 1;
    bufferSize_ -= first.objectForKey(kValueSize).asInteger().value_or(0);
}

// --- Adding -------------------------------------------------------------------------------------

std::optional<std::string> RingBuffer::itemTextToAdd(const Dictionary& item, const Dictionary& forKey, Error* error) {
    if (item.empty() || forKey.empty()) {
        Error::set(error, errorDomain, errorInvalidItem, "The item and its key must not be empty");
        return std::nullopt;
    }
    if (!state_) {
        Error::set(error, errorDomain, errorNotOpen, "The ring buffer is not open");
        return std::nullopt;
    }
    // Both encoding failures fall through to the one error at the end; only usable text returns
    // from inside the chain.
    const std::optional<std::string> text = jsonText(item);
    if (!text) {
        logRingBufferNote("internalAddRingBufferItem: could not encode item %@", Value(item));
    } else if (text->empty()) {
        logRingBufferNote("internalAddRingBufferItem: could not serialize item %@", Value(item));
    } else {
        return text;
    }
    Error::set(error, errorDomain, errorInvalidItem, "The item cannot be written as JSON");
    return std::nullopt;
}

// Writes the value file, appends its entry, evicts and then saves the state. With a limit of 3 and
// items 4, 5 and 6 stored, it writes 7.json, drops entry 4, saves the state with 5, 6 and 7, and
// only then removes 4.json. On failure the item list is as it was before the call.
bool RingBuffer::addItem(const Dictionary& item, const Dictionary& forKey, Error* error) {
    const std::optional<std::string> text = itemTextToAdd(item, forKey, error);
    if (!text) return false;
    // Sizes and the size limit count UTF-16 units of the JSON text, not bytes in the file; the two
    // differ for text beyond ASCII.
    const auto size = static_cast<std::int64_t>(utf16Length(*text));
    const std::int64_t sizeLimit = maxBufferSize();
    if (sizeLimit > 0 && size > sizeLimit) {
        // Writing it would evict it at once together with every older item.
        logRingBufferNote("internalAddRingBufferItem: item of size %ld exceeds the maximum buffer size %ld of %@", size, sizeLimit, path_);
        Error::set(error, errorDomain, errorItemTooLarge,
                   stringWithFormat("The item of size %ld exceeds the maximum buffer size %ld", size, sizeLimit));
        return false;
    }

    MutableArray entries = itemMetadatas();
    const std::int64_t index = nextValueIndex(entries);
    const std::string valuePath = valuePathAndForForId(index);
    // A file can already have this number when an earlier add wrote its value but could not save
    // the state: the entry was taken back, so the number comes up again.
    if (Directories::pathExists(valuePath)) {
        logRingBufferNote("internalAddRingBufferItem: overwriting unexpected item value %@", valuePath);
        DebugBreak::debugBreak();
    }
    Error writeError;
    if (!AtomicFile::write(valuePath, *text, kFileMode, &writeError)) {
        logRingBufferNote("internalAddRingBufferItem: error %@ writing value item %@", writeError, valuePath);
        Error::set(error, errorDomain, errorWriteFailed, writeError.description);
        return false;
    }
    // A deep copy is needed because entries is the live array: the append and the evictions below
    // change it, and a second handle to it would change too.
    const Value savedEntries = mutableCopyWithDeepCopiedMutableValues(entries);
    entries.addObject(MutableDictionary::make(
        {{kUserKey, mutableCopyWithDeepCopiedMutableValues(forKey)}, {kValueIndex, index}, {kValueSize, size}}));
    itemCount_ += 1;
    bufferSize_ += size;
    checkMaximumSizes();
    if (!saveRingBufferState()) {
        // The state stays as it was on disk; the written item file is unreferenced.
        state_->setObject(savedEntries, kItemMetadatas);
        recalculateItemCount();
        recalculateBufferSize();
        // The evicted entries are back in the list, so their files are needed again; left pending,
        // the next successful save would delete them.
        pendingValueDeletions_.clear();
        Error::set(error, errorDomain, errorWriteFailed, "The state file cannot be written");
        return false;
    }
    return true;
}

// Puts one item in place of all others. With items 2, 3 and 4 stored, it writes 5.json, saves a
// state that lists only 5, then removes the three old files. Until that save succeeds, the old
// items stay complete on disk.
bool RingBuffer::replaceAllItemsWithItem(const Dictionary& item, const Dictionary& forKey, Error* error) {
    const std::optional<std::string> text = itemTextToAdd(item, forKey, error);
    if (!text) return false;
    const auto size = static_cast<std::int64_t>(utf16Length(*text));
    if (maxBufferSize() > 0 && size > maxBufferSize()) {
        Error::set(error, errorDomain, errorItemTooLarge, "The item exceeds the maximum buffer size");
        return false;
    }
    MutableArray entries = itemMetadatas();
    const std::int64_t index = nextValueIndex(entries);
    Error writeError;
    if (!AtomicFile::write(valuePathAndForForId(index), *text, kFileMode, &writeError)) {
        logRingBufferNote("internalAddRingBufferItem: error %@ writing value item %@", writeError, valuePathAndForForId(index));
        Error::set(error, errorDomain, errorWriteFailed, writeError.description);
        return false;
    }
    // The old numbers are gathered now, while the old list is at hand; entries without a number
    // name no file and are passed over.
    std::vector<std::int64_t> replaced;
    for (const Value& entry : entries) {
        if (const auto old = entry.objectForKey(kValueIndex).asInteger()) replaced.push_back(*old);
    }
    // The new list goes into a copy, so the limits carry over and the old state stays whole for
    // the way back if the save fails.
    MutableDictionary next = state_->mutableCopy();
    next.setObject(MutableArray::make({MutableDictionary::make(
                       {{kUserKey, mutableCopyWithDeepCopiedMutableValues(forKey)}, {kValueIndex, index}, {kValueSize, size}})}),
                   kItemMetadatas);
    const MutableDictionary saved = *state_;
    state_ = next;
    if (!saveRingBufferState()) {
        state_ = saved;
        Error::set(error, errorDomain, errorWriteFailed, "The state file cannot be written");
        return false;
    }
    // Listed only after the save: saveRingBufferState() removes pending files itself, and after a
    // failed save the old files must not be on that list. The counters are likewise left alone
    // until the new state is stored.
    pendingValueDeletions_ = replaced;
    deletePendingValueFiles();
    recalculateItemCount();
    recalculateBufferSize();
    return true;
}

// --- Reading ------------------------------------------------------------------------------------

std::optional<Dictionary> RingBuffer::ringBufferValueForItemMetadata(const Value& itemMetadata) const {
    const std::optional<std::int64_t> index = itemMetadata.objectForKey(kValueIndex).asInteger();
    if (!index) {
        logRingBufferNote("ringBufferValueForItemMetadata: missing item value index for metadata %@", itemMetadata);
        return std::nullopt;
    }
    const std::string valuePath = valuePathAndForForId(*index);
    Error error;
    const std::optional<Bytes> bytes = AtomicFile::read(valuePath, &error);
    // An empty file holds no JSON and counts as a failed read; it gets an error of its own because
    // the read reported none.
    if (!bytes || bytes->empty()) {
        logRingBufferNote("ringBufferValueForItemMetadata: error %@ loading value %@", bytes ? Error(errorDomain, 0, "empty file") : error,
                valuePath);
        return std::nullopt;
    }
    const Value parsed = objectWithJSONData(*bytes);
    if (!parsed) {
        logRingBufferNote("ringBufferValueForItemMetadata: could not de-serialize value");
        return std::nullopt;
    }
    if (!parsed.isDictionary()) {
        logRingBufferNote("ringBufferValueForItemMetadata: invalid value class %@", parsed.typeName());
        return std::nullopt;
    }
    Value decoded;
    try {
        decoded = copyWithDeepCopiedValuesJSONDecoded(parsed);
    } catch (const std::exception&) {
    }
    // This also catches an exception from the decoding, which leaves decoded empty.
    if (!decoded.isDictionary()) {
        logRingBufferNote("ringBufferValueForItemMetadata: could not decode value");
        return std::nullopt;
    }
    return decoded.asDictionary();
}

std::optional<Array> RingBuffer::itemsPassingTest(const Predicate& predicate) { return itemsPassingTest(0, predicate); }

// Shows the predicate each item's key and reads the value file only for keys it accepts. Items
// whose value cannot be read are left out, and the result is nullopt, not an empty array, when
// nothing was collected.
std::optional<Array> RingBuffer::itemsPassingTest(std::uint64_t options, const Predicate& predicate) {
    if (!predicate) return std::nullopt;
    // The walk goes over a copy of the list, so count and positions stay valid even if the
    // predicate adds or evicts items.
    const Array entries = itemMetadatas().copy();
    const bool backwards = (options & searchBackwards) != 0;
    std::vector<Value> collected;
    const std::size_t count = entries.count();
    for (std::size_t step = 0; step < count; ++step) {
        const Value entry = entries.objectAtIndex(backwards ? count - 1 - step : step);
        bool stop = false;
        // An entry without a usable key is still offered to the predicate, with an empty
        // dictionary.
        const Dictionary key = entry.objectForKey(kUserKey).asDictionary().value_or(Dictionary::make());
        if (predicate(key, &stop)) {
            if (const auto item = ringBufferValueForItemMetadata(entry)) collected.emplace_back(*item);
        }
        // Tested after collecting, so an item for which the predicate both returns true and sets
        // stop is still part of the result.
        if (stop) break;
    }
    if (collected.empty()) return std::nullopt;
    // Results come oldest first in either direction. Searching items 1 to 5 backwards and stopping
    // after two matches collects 5 and 4, and returns 4 and 5.
    if (backwards) std::reverse(collected.begin(), collected.end());
    return Array::make(std::move(collected));
}

std::optional<Dictionary> RingBuffer::itemPassingTest(const Predicate& predicate) { return itemPassingTest(0, predicate); }

// Wraps the predicate so that the first accepted key ends the search: the oldest match, or the
// newest with searchBackwards. The search ends there even if that item's value cannot be read, and
// the result is then nullopt.
std::optional<Dictionary> RingBuffer::itemPassingTest(std::uint64_t options, const Predicate& predicate) {
    if (!predicate) return std::nullopt;
    const std::optional<Array> items = itemsPassingTest(options, [&predicate](const Dictionary& key, bool* stop) {
        const bool wanted = predicate(key, stop);
        if (wanted) *stop = true;
        return wanted;
    });
    if (!items) return std::nullopt;
    // The wrapper stops at its first match, so the array holds exactly one item here.
    return items->firstObject().asDictionary();
}
