#include "webservice/TovrinWebShared.h"

#include <algorithm>
#include <cctype>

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
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        number = std::min<std::uint64_t>(number * 10u + static_cast<std::uint64_t>(c - '0'), UINT32_MAX);
    }
    return static_cast<std::uint32_t>(number);
}

std::optional<SyncStreamVersion> parsedVersion(const std::optional<std::string_view>& version) {
    if (!version || version->empty()) return std::nullopt;
    const std::size_t dot = version->find('.');
    if (dot == std::string_view::npos || version->find('.', dot + 1) != std::string_view::npos) return std::nullopt;
    return SyncStreamVersion{leadingNumber(version->substr(0, dot)), leadingNumber(version->substr(dot + 1))};
}

}  // namespace

bool TovrinWebShared::hasSupportFor5XXHardwareHubWithSyncStreamVersion(const std::optional<std::string_view>& version) {
    const auto parsed = parsedVersion(version);
    if (!parsed) return false;
    return parsed->major > 1 || (parsed->major == 1 && parsed->minor != 0);
}

bool TovrinWebShared::hasSupportForHubRelayCommandsWithSyncStreamVersion(const std::optional<std::string_view>& version) {
    const auto parsed = parsedVersion(version);
    if (!parsed) return false;
    return parsed->major > 1 || (parsed->major == 1 && parsed->minor > 4);
}

std::string TovrinWebShared::stringForTovrinSyncWebServiceEventType(std::int64_t type) {
    switch (type) {
    case 1: return "client connected";
    case 2: return "client disconnected";
    case 3: return "sync";
    case 4: return "sync response";
    case 5: return "config notify";
    case 6: return "config restore";
    case 7: return "ping";
    case 8: return "pong";
    case 9: return "pair request";
    case 10: return "pair update";
    case 11: return "config validate";
    case 12: return "state sync request";
    case 13: return "state sync response";
    case 14: return "hub relay command request";
    case 15: return "hub relay command response";
    case 16: return "hub relay refresh auth";
    case 100: return "lock client";
    case 101: return "agent command";
    case 102: return "agent activity";
    default: return "<unknown>";
    }
}
