#pragma once
// TovrinWebShared: what the hub side and the handset side of the local API agree on about the sync
// event stream: feature tests on the sync-stream version a peer reports ("<major>.<minor>"), and
// the log names of the sync event types.
//
//   TovrinWebShared::hasSupportForHubRelayCommandsWithSyncStreamVersion("1.5")   // true
//   TovrinWebShared::stringForTovrinSyncWebServiceEventType(TovrinSyncEventTypes::eventPing)  // "ping"
//
// A version that is missing, empty or not exactly two numbers joined by "." supports nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class TovrinWebShared {
public:
    // The sync-stream version this hub announces.
    static constexpr const char* syncStreamVersion = "1.5";

    static bool hasSupportFor5XXHardwareHubWithSyncStreamVersion(const std::optional<std::string_view>& version);  // from 1.1
    static bool hasSupportForHubRelayCommandsWithSyncStreamVersion(const std::optional<std::string_view>& version);  // from 1.5
    // "<unknown>" for a number without a name.
    static std::string stringForTovrinSyncWebServiceEventType(std::int64_t type);

    TovrinWebShared() = delete;
};
