#pragma once
// The state of one TovrinConfiguration instance, shared by its source files. Every field except
// the two atomics is read and written under the configuration lock.

#include <atomic>
#include <cstdint>
#include <optional>

#include "config/TovrinConfiguration.h"
#include "platform/Value.h"

struct TovrinConfiguration::State {
    std::optional<MutableDictionary> tovrinData;
    std::optional<MutableArray> roomsArray;  // the very array under "rooms"
    Value triggersArray;                     // the very array under "triggers", or nil
    std::atomic<std::uint64_t> syncHighwater{0};
    std::atomic<TovrinConfigurationDelegate*> delegate{nullptr};
    Array validatedItemGranules = Array::make();

    // Caches "rooms" and "triggers" of the installed document (a document must be installed).
    void cacheRecordsFromDocument();
};
