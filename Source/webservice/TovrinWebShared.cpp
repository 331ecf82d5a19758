/*
 * Judges from a sync stream version's text whether two features are supported, and turns sync
 * event type numbers into readable words. Both version checks share one parser and answer false
 * when it yields nothing. No state is kept between calls, so their order does not matter.
 */
#include "webservice/TovrinWebShared.h"

#include <algorithm>
#include <cctype>

#include "foundation/TovrinEventTypes.h"

namespace {

struct SyncStreamVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
};

// The leading decimal digits of a piece, 0 when it does not begin with one. A number too large for
// 32 bits stays the largest one, so that a far newer version never reads as an old one.
std::uint32_t leadingNumber(std::string_view piece) {
    std::uint64_t number = 0;
    for (const char c : piece) {
        // The cast matters because isdigit is undefined for negative values, which a plain char
        // can hold.
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        // Clamping at every digit keeps the next multiplication by ten well inside 64 bits,
        // however long the piece is.
        number = std::min<std::uint64_t>(number * 10u + static_cast<std::uint64_t>(c - '0'), UINT32_MAX);
    }
    return static_cast<std::uint32_t>(number);
}

// Needs exactly one dot: "1.4" gives 1 and 4, as does "1.4b2", while "1" and "1.2.3" give nothing.
std::optional<SyncStreamVersion> parsedVersion(const std::optional<std::string_view>& version) {
    if (!version || version->empty()) return std::nullopt;
    const std::size_t dot = version->find('.');
    if (dot == std::string_view::npos || version->find('.', dot + 1) != std::string_view::npos) return std::nullopt;
    // A dot at the end is fine, since substr accepts a start equal to the length: "2." reads as
    // 2.0.
    return SyncStreamVersion{leadingNumber(version->substr(0, dot)), leadingNumber(version->substr(dot + 1))};
}

}  // namespace

bool TovrinWebShared::hasSupportFor5XXHardwareHubWithSyncStreamVersion(const std::optional<std::string_view>& version) {
    const auto parsed = parsedVersion(version);
    if (!parsed) return false;
    // With major 1 any minor but zero passes: "1.0" fails, "1.1" and "2.0" pass.
    return parsed->major > 1 || (parsed->major == 1 && parsed->minor != 0);
}

bool TovrinWebShared::hasSupportForHubRelayCommandsWithSyncStreamVersion(const std::optional<std::string_view>& version) {
    const auto parsed = parsedVersion(version);
    if (!parsed) return false;
    // Minors compare as whole numbers, not decimal fractions, so "1.10" passes while "1.4" does
    // not.
    return parsed->major > 1 || (parsed->major == 1 && parsed->minor > 4);
}

std::string TovrinWebShared::stringForTovrinSyncWebServiceEventType(std::int64_t type) {
    switch (type) {
    case TovrinSyncEventTypes::eventClientConnected: return "client connected";
    case TovrinSyncEventTypes::eventClientDisconnected: return "client disconnected";
    case TovrinSyncEventTypes::eventSyncRequest: return "sync";
    case TovrinSyncEventTypes::eventSyncResponse: return "sync response";
    case TovrinSyncEventTypes::eventConfigNotify: return "config notify";
    case TovrinSyncEventTypes::eventConfigRestore: return "config restore";
    case TovrinSyncEventTypes::eventPing: return "ping";
    case TovrinSyncEventTypes::eventPong: return "pong";
    case TovrinSyncEventTypes::eventPairRequest: return "pair request";
    case TovrinSyncEventTypes::eventPairUpdate: return "pair update";
    case TovrinSyncEventTypes::eventConfigValidate: return "config validate";
    case TovrinSyncEventTypes::eventStateSyncRequest: return "state sync request";
    case TovrinSyncEventTypes::eventStateSyncResponse: return "state sync response";
    case TovrinSyncEventTypes::eventHubRelayCommandRequest: return "hub relay command request";
    case TovrinSyncEventTypes::eventHubRelayCommandResponse: return "hub relay command response";
    case TovrinSyncEventTypes::eventHubRelayRefreshAuthentication: return "hub relay refresh auth";
    case TovrinSyncEventTypes::eventLockClient: return "lock client";
    case TovrinSyncEventTypes::eventAgentCommand: return "agent command";
    case TovrinSyncEventTypes::eventAgentActivity: return "agent activity";
    // A number not listed above still gets a printable placeholder.
    default: return "<unknown>";
    }
}
