/*
 * Reads and builds SSDP datagrams as plain text, without sockets or state of its own. Incoming
 * text is first classified by its opening line, and its headers are put into a record under
 * prefixed upper-case names, which the responder's rule then looks up. The builders return whole
 * messages ending in the blank line that closes the header block.
 */
#include "discovery/SSDPMessage.h"

#include <cctype>
#include <charconv>

#include "platform/Format.h"

namespace {

// The set is spelled out so that it does not depend on the locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view skipSpace(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    return text;
}

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

}  // namespace

void SSDPMessage::readHeaders(std::string_view text, MutableDictionary& record) {
    while (!text.empty()) {
        const std::size_t end = text.find("\r\n");
        std::string_view line = skipSpace(text.substr(0, end));
        // A last line without CR LF is still read; emptying the text then ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view value = skipSpace(line.substr(colon + 1));
        if (value.empty()) continue;
        record.setObject(std::string(value), "R-" + upper(line.substr(0, colon)));
    }
}

bool SSDPMessage::isReply(std::string_view text) {
    text = skipSpace(text);
    return text.starts_with("HTTP/1.1 200 OK") || text.starts_with("HTTP/1.0 200 OK");
}

// Unlike isReply, this does not skip leading white space.
bool SSDPMessage::isSearch(std::string_view text) { return text.starts_with("M-SEARCH * HTTP/1.1"); }

// One match is enough. An absent header is an empty optional, which compares unequal to each text.
// The quotes are part of the MAN value, and case counts.
bool SSDPMessage::answersSearch(const Dictionary& record) {
    const std::optional<std::string> man = record.stringForKey("R-MAN");
    const std::optional<std::string> target = record.stringForKey("R-ST");
    return man == "\"ssdp:discover\"" || target == hubSearchTarget || target == "ssdp:all";
}

// Without "::" the whole text is the identity; a text that begins with "::" has none.
std::optional<std::string> SSDPMessage::deviceIdentity(std::string_view usn) {
    const std::string_view device = skipSpace(usn.substr(0, usn.find("::")));
    if (device.empty()) return std::nullopt;
    return std::string(device);
}

// "no-cache, Max-Age = 1800" gives 1800. A match with no "=" after it is passed over, but once "="
// is found the result is final: a missing, negative or overflowing number gives nothing. Digits
// are read up to the first other character.
std::optional<std::int64_t> SSDPMessage::maxAge(std::string_view cacheControl) {
    // Written as an addition because size() - 7 would wrap around for shorter text.
    for (std::size_t at = 0; at + 7 <= cacheControl.size(); ++at) {
        if (!equalsIgnoringCase(cacheControl.substr(at, 7), "max-age")) continue;
        std::string_view rest = skipSpace(cacheControl.substr(at + 7));
        if (rest.empty() || rest.front() != '=') continue;
        rest = skipSpace(rest.substr(1));
        std::int64_t seconds = 0;
        const auto [next, error] = std::from_chars(rest.data(), rest.data() + rest.size(), seconds);
        if (error != std::errc() || next == rest.data() || seconds < 0) return std::nullopt;
        return seconds;
    }
    return std::nullopt;
}

std::string SSDPMessage::searchMessage(std::string_view target) {
    return stringWithFormat("M-SEARCH * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nMan: \"ssdp:discover\"\r\nST: %@\r\nMX: 3\r\n"
                            "Content-Length: 0\r\n\r\n",
                            std::string(target));
}

std::string SSDPMessage::targetedSearchMessage(std::string_view target) {
    // ST bare, not quoted as MAN is: the port mapper's gateways (miniupnpd among them) compare the
    // target as it stands and leave a quoted one unanswered.
    return stringWithFormat("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: %@\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\n\r\n",
                            std::string(target));
}

// ST is the hub's own target even when the search asked for "ssdp:all". The same target is spelled
// out in the USN, so the literal and hubSearchTarget must change together. deviceIdentity reads
// such a USN back as "uuid:" plus the home.
std::string SSDPMessage::searchResponse(std::string_view hubAddress, std::int64_t advertisedPort, std::string_view server,
                                        std::string_view home) {
    return stringWithFormat("HTTP/1.1 200 OK\r\nLocation: http://%@:%d%@\r\nCache-Control: max-age=1800\r\nServer: %@\r\nEXT:\r\n"
                            "ST: %@\r\nUSN: uuid:%@::urn:tovrinremote-com:device:tovrin:1\r\n\r\n",
                            std::string(hubAddress), static_cast<long long>(advertisedPort), "/upnp/Tovrin.xml", std::string(server),
                            hubSearchTarget, std::string(home));
}

// Matches isSearch, but has neither MAN nor ST, so answersSearch does not accept it.
std::string SSDPMessage::gdmProbe() { return "M-SEARCH * HTTP/1.1\r\n\r\n"; }
