#pragma once
// SSDPMessage: the texts of SSDP as the discovery browser reads and writes them.
//
// Reading a datagram (its bytes decoded as ISO Latin-1)
//   SSDPMessage::readHeaders(text, record)   every "Name: value" line with a value goes into the
//                                            record under "R-" + the upper-cased name (these
//                                            rules beside the HTTP/1 readers': the SSDP column
//                                            of tests/net/HTTPHeaderRulesTable.h)
//   isReply(text)    "HTTP/1.1 200 OK" or "HTTP/1.0 200 OK" after leading white space
//   isSearch(text)   begins with "M-SEARCH * HTTP/1.1"
//   answersSearch(record)   the responder's rule: MAN "ssdp:discover" (quoted), or ST the hub's
//                           own target, or ST "ssdp:all"
//   deviceIdentity(usn)     "uuid:abc" of "uuid:abc::upnp:rootdevice": the device that sent it
//   maxAge(cacheControl)    the seconds of "max-age=1800", or nothing
//
// Writing: the general and the targeted search, the reply to a search for the hub, the GDM probe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

class SSDPMessage {
public:
    static constexpr const char* multicastGroup = "239.255.255.250";
    static constexpr std::uint16_t port = 1900;
    static constexpr const char* hubSearchTarget = "urn:tovrinremote-com:device:tovrin:1";
    static constexpr const char* gdmGroup = "239.0.0.250";
    static constexpr std::uint16_t gdmPorts[] = {32412, 32414};

    static void readHeaders(std::string_view text, MutableDictionary& record);
    static bool isReply(std::string_view text);
    static bool isSearch(std::string_view text);
    static bool answersSearch(const Dictionary& record);
    static std::optional<std::string> deviceIdentity(std::string_view usn);
    static std::optional<std::int64_t> maxAge(std::string_view cacheControl);

    static std::string searchMessage(std::string_view target);
    // The search target is written bare: devices compare it as it stands, and a quoted one (as
    // MAN is written) goes unanswered by gateways such as miniupnpd.
    static std::string targetedSearchMessage(std::string_view target);
    static std::string searchResponse(std::string_view hubAddress, std::int64_t advertisedPort, std::string_view server,
                                      std::string_view home);
    static std::string gdmProbe();
};
