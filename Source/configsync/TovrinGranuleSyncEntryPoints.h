#pragma once
// TovrinGranuleSyncEntryPoints: how a batch of granules that is already applied reaches the peers.
// Reach it through TovrinGranule (TovrinGranule.h):
//   TovrinGranule::syncGranules(granules);                                   // persist (hub) or send/queue (handset)
//   TovrinGranule::syncGranules(granules, TovrinGranuleSyncOptionValidate);  // a handset's migration, for its hub
// Restore (option bit 1) and validate (bit 2) are a handset's requests to its hub: on the hub they
// are logged at level 0 and nothing is sent; an empty list is logged at level 1. With both bits the
// restore goes first.

#include <cstdint>

#include "platform/Value.h"

inline constexpr std::uint64_t TovrinGranuleSyncOptionRestore = 1;
inline constexpr std::uint64_t TovrinGranuleSyncOptionValidate = 2;

class TovrinGranuleSyncEntryPoints {
public:
    static void syncGranules(const Array& granules);
    static void syncGranules(const Array& granules, std::uint64_t options);
};
