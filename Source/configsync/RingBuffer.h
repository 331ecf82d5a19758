#pragma once
// RingBuffer: a small persistent first-in-first-out store of JSON items in one directory, with a
// limit on the number of items or on their total size. The change queues of the granule layer
// (TovrinGranuleChangeQueues.h) keep their batches in ring buffers; the class knows nothing of
// granules.
//
//   auto buffer = RingBuffer::initWithPathMaxItemCount(directory, 25);   // opened, created when missing
//   buffer->addItem(Dictionary::make({{"itemGranules", granules}}), Dictionary::make({{"configSyncId", 7}}));
//   auto items = buffer->itemsPassingTest([](const Dictionary&, bool*) { return true; });  // oldest first
//   RingBuffer::deleteRingBufferAtPath(directory);
//
// On disk (UTF-8 JSON text, every file replaced atomically, so a kill at any moment leaves each
// file old or new, never torn):
//   "state.json"  {"max_item_count", "max_buffer_size" (-1: no limit), "item_metadatas": [
//                  {"value_index", "value_size" (UTF-16 length of the item's text), "user_key"}, ...]}
//   "<value_index>.json"  one item, a JSON object
// Data, dates and nulls inside items and keys are stored as the tagged strings of ObjectHelpers.h
// and come back as data, dates and nulls.
//
// The state file is the commit point. An add writes the item file, then the state; an eviction
// writes the state first and deletes the evicted item files afterwards; a new directory is built
// under a temporary name and renamed into place with its state file; a delete renames the
// directory away before removing it. A kill therefore leaves at most unreferenced item files,
// never a state that names a file that was meant to be kept, nor a directory without a state.
//
// Limits: when an add or a new limit leaves more items (or more size) than allowed, the oldest
// items are evicted until the limits hold; eviction always ends (a malformed entry is dropped
// from the state). An item whose own size exceeds the size limit is refused with an error
// instead of being written and evicted at once together with everything older.
//
// Failures are logged at level 3 with the context "def" and reported as false or nothing. One
// object must be used by one thread at a time, and one directory by one object at a time; users
// open a fresh object for each operation.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Value.h"

class RingBuffer {
public:
    static constexpr const char* stateFileName = "state.json";
    static constexpr const char* errorDomain = "RingBuffer";
    static constexpr std::int64_t errorItemTooLarge = 1;
    static constexpr std::int64_t errorInvalidItem = 2;
    static constexpr std::int64_t errorWriteFailed = 3;
    static constexpr std::int64_t errorNotOpen = 4;
    static constexpr std::uint64_t searchBackwards = 1;  // options bit 0: from the newest item

    // Receives an item's key; returns whether the item is wanted; may set *stop to end the walk
    // after this item.
    using Predicate = std::function<bool(const Dictionary& userKey, bool* stop)>;

    // An unopened ring buffer at the path (no file touched); nothing for an empty path.
    static std::unique_ptr<RingBuffer> initWithPath(const std::string& path);
    // Opened with that limit (and no other), created when missing; nothing for a limit <= 0 or
    // when the directory cannot be opened, created or its state written.
    static std::unique_ptr<RingBuffer> initWithPathMaxItemCount(const std::string& path, std::int64_t maxItemCount);
    static std::unique_ptr<RingBuffer> initWithPathMaxBufferSize(const std::string& path, std::int64_t maxBufferSize);
    // An existing ring buffer opened unchanged; nothing when there is none or it cannot be read.
    static std::unique_ptr<RingBuffer> ringBufferWithPath(const std::string& path);
    // Removes the whole directory (nothing for an empty path or when nothing is there).
    static void deleteRingBufferAtPath(const std::string& path);

    // Adds the item at the newest end. Both must be non-empty. False (with `error` set) when the
    // item is refused or a file cannot be written; the stored state is then as before.
    bool addItem(const Dictionary& item, const Dictionary& forKey, Error* error = nullptr);

    // Items whose keys pass, oldest first whatever the direction of the walk; nothing when none.
    std::optional<Array> itemsPassingTest(const Predicate& predicate);
    std::optional<Array> itemsPassingTest(std::uint64_t options, const Predicate& predicate);
    // The first passing item in the direction of the walk.
    std::optional<Dictionary> itemPassingTest(const Predicate& predicate);
    std::optional<Dictionary> itemPassingTest(std::uint64_t options, const Predicate& predicate);

    // Replaces every item by one item, committed by one state write (the old item files are
    // removed afterwards). For users that fold their oldest entries together instead of losing
    // them to eviction.
    bool replaceAllItemsWithItem(const Dictionary& item, const Dictionary& forKey, Error* error = nullptr);

    const std::string& path() const { return path_; }
    std::optional<MutableDictionary> state() const { return state_; }
    std::int64_t itemCount() const { return itemCount_; }
    std::int64_t bufferSize() const { return bufferSize_; }
    std::int64_t maxItemCount() const;
    std::int64_t maxBufferSize() const;
    // Store the limit into the loaded state (the file is written by the caller's next save).
    void setMaxItemCount(std::int64_t count);
    void setMaxBufferSize(std::int64_t size);

    // --- Internal steps, public for the tests of their edge cases ---
    bool setupRingBufferAllowCreation(bool allowCreation);
    bool saveRingBufferState();
    std::string statePathAndFile() const;
    std::string valuePathAndForForId(std::int64_t valueIndex) const;
    std::optional<Dictionary> ringBufferValueForItemMetadata(const Value& itemMetadata) const;
    void recalculateItemCount();
    void recalculateBufferSize();
    // True when it evicted; the evicted item files are deleted by the next saveRingBufferState().
    bool checkMaximumSizes();

private:
    explicit RingBuffer(std::string path) : path_(std::move(path)) {}
    static std::unique_ptr<RingBuffer> openWithLimits(const std::string& path, std::int64_t maxItemCount,
                                                      std::int64_t maxBufferSize);
    MutableArray itemMetadatas();
    // The item as JSON text once it, its key and the open state are checked; nothing (and `error`
    // set) otherwise.
    std::optional<std::string> itemTextToAdd(const Dictionary& item, const Dictionary& forKey, Error* error);
    void internalRemoveRingBufferItem();
    void deletePendingValueFiles();

    std::string path_;
    std::optional<MutableDictionary> state_;
    std::int64_t itemCount_ = 0;
    std::int64_t bufferSize_ = 0;
    std::vector<std::int64_t> pendingValueDeletions_;  // evicted, deleted once the state is written
};
