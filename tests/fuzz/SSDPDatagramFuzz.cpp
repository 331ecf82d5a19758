// SSDP datagrams as anything on the home network can send them to the discovery sockets: the
// record made of their header lines, the reply and search tests, and the device identity and
// announcement lifetime read from them.
//
// Input: the datagram.
#include <cstddef>
#include <cstdint>
#include <string>

#include "discovery/DeviceNames.h"
#include "discovery/SSDPMessage.h"
#include "foundation/StringDecoding.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    const std::string text = stringWithData(Bytes(data, data + size), StringEncoding::ISOLatin1).value_or("");
    MutableDictionary record = MutableDictionary::make({{"address", "192.168.1.30"}});
    SSDPMessage::readHeaders(text, record);
    for (const auto& [key, value] : record.copy()) {
        if (key == "address") continue;
        const std::optional<std::string> header = value.asString();
        fuzzCheck(key.starts_with("R-") && header && !header->empty(), "a header line gives an R- entry with a value");
        fuzzCheck(header->find("\r\n") == std::string::npos, "a value stays within its line");
    }
    fuzzCheck(!(SSDPMessage::isReply(text) && SSDPMessage::isSearch(text)), "a datagram is a reply or a search, not both");
    (void)SSDPMessage::answersSearch(record.copy());
    if (const auto usn = record.stringForKey("R-USN")) {
        if (const auto identity = SSDPMessage::deviceIdentity(*usn)) {
            fuzzCheck(!identity->empty() && identity->find("::") == std::string::npos, "an identity is the USN's device part");
        }
    }
    if (const auto cacheControl = record.stringForKey("R-CACHE-CONTROL")) {
        if (const auto seconds = SSDPMessage::maxAge(*cacheControl)) fuzzCheck(*seconds >= 0, "a lifetime is never negative");
    }
    (void)DeviceNames::persistentKey(record.copy());
    fuzzCheck(record.stringForKey("address") == "192.168.1.30", "the sender's address stays");
    return 0;
}
