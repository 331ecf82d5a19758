#pragma once
// The state of one TovrinConfiguration instance, shared by its source files.
//
// The document is published as an immutable snapshot: readers take the current one (a pointer
// copy under a short lock) and read it without any lock, for as long as they like. The one writer
// works under the configuration lock on a private shallow copy of the root (editRoot), copying each
// container on the path it changes, and publishes the result frozen; siblings it did not touch
// stay shared with the previous snapshot.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/TovrinConfiguration.h"
#include "foundation/StringKeyedMap.h"
#include "platform/Value.h"

// Identifier to record, first match in room order (and stored order within a room), built on the
// first lookup of a published rooms array and shared by every snapshot with that same array.
struct TovrinConfigurationIndex {
    template <class T>
    using Map = StringKeyedMap<T>;

    struct RoomEntry {
        Value room;
        std::size_t index = 0;
    };
    struct ItemEntry {
        Value item;
        std::size_t index = 0;  // within its room's list
        Value room;
    };

    explicit TovrinConfigurationIndex(const Array& rooms);

    // Nothing when no record has that identifier.
    const RoomEntry* room(std::string_view uuid) const { return find(rooms, uuid); }
    const ItemEntry* activity(std::string_view uuid) const { return find(activities, uuid); }
    const ItemEntry* device(std::string_view uuid) const { return find(devices, uuid); }

    template <class T>
    static const T* find(const Map<T>& map, std::string_view uuid) {
        const auto found = map.find(uuid);
        return found == map.end() ? nullptr : &found->second;
    }

    Map<RoomEntry> rooms;
    Map<ItemEntry> activities;
    Map<ItemEntry> devices;
};

class TovrinConfigurationLazyIndex {
public:
    explicit TovrinConfigurationLazyIndex(Array rooms) : rooms_(std::move(rooms)) {}
    const TovrinConfigurationIndex& get() const;
    const Array& rooms() const { return rooms_; }

private:
    Array rooms_;
    mutable std::once_flag built_;
    mutable std::unique_ptr<const TovrinConfigurationIndex> index_;
};

struct TovrinConfigurationSnapshot {
    // `previous` lends its index when the rooms array is the same one.
    TovrinConfigurationSnapshot(std::optional<Dictionary> document, const TovrinConfigurationSnapshot* previous);

    const TovrinConfigurationIndex& index() const { return lazyIndex->get(); }

    std::optional<Dictionary> document;  // nothing when none is installed
    Array rooms;                         // "rooms" when it is an array, else empty (never stored)
    Value triggers;                      // "triggers" when it is an array, else nil
    std::shared_ptr<const TovrinConfigurationLazyIndex> lazyIndex;
};

struct TovrinConfiguration::State {
    std::shared_ptr<const TovrinConfigurationSnapshot> snapshot() const;
    // Freezes the document (nothing drops it) and makes it the one readers see.
    void publish(std::optional<Dictionary> document);

    // The writer's private root while an edit is open; only under the configuration lock.
    std::optional<MutableDictionary> editRoot;

    std::atomic<std::uint64_t> syncHighwater{0};
    std::atomic<TovrinConfigurationDelegate*> delegate{nullptr};
    Array validatedItemGranules = Array::make();  // under the configuration lock

private:
    mutable std::mutex publishedMutex_;
    std::shared_ptr<const TovrinConfigurationSnapshot> published_ =
        std::make_shared<const TovrinConfigurationSnapshot>(std::nullopt, nullptr);
};
