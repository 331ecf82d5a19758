// What DNS-SD resolution brings for a found service (an instance name, socket addresses, a port
// and the TXT record, all as the service advertised them), read by the discovery browser into
// service records for every type it browses. The socket address goes to the reader on its own; the
// browser gets the loopback address, so that nothing it may contact leaves this machine.
//
// Input: [type choice] [instance name] "\n" [port: 2 bytes] [socket address: 16 bytes] [TXT record...]
#include <cstddef>
#include <cstdint>
#include <string>

#include "discovery/DNSSD.h"
#include "discovery/ServiceBrowser.h"
#include "fuzz/FuzzSupport.h"
#include "platform/RunLoop.h"
#include "support/FakeDNSSD.h"

namespace {

constexpr const char* kBrowsedTypes[] = {
    "_tivo-remote._tcp.", "_tivo-mindrpc._tcp.", "_tivo-videos._tcp.", "_xbmc-web._tcp.",   "_xbmc-jsonrpc-h._tcp.", "_plexmediasvr._tcp.",
    "_lg_bd_remote._tcp.", "_lutron._tcp.",      "_googlecast._tcp.",  "_amzn-wplay._tcp.", "_viziocast._tcp.",      "_androidtvremote._tcp.",
    "_soundtouch._tcp.",  "_dacp._tcp.",         "_daap._tcp.",        "_touch-able._tcp.", "_mediaremotetv._tcp.",  "_http._tcp."};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    FuzzInput input(data, size);
    const std::string type = kBrowsedTypes[input.takeByte() % std::size(kBrowsedTypes)];
    const std::string name(input.takeLine());
    const int port = (input.takeByte() << 8) | input.takeByte();
    const auto socketBytes = input.take(16);
    const Bytes socketAddress(socketBytes.begin(), socketBytes.end());
    if (const auto address = DNSSDNetService::ipv4AddressOf(socketAddress)) fuzzCheck(!address->empty(), "an IPv4 address has a text");
    const Bytes txt = input.restBytes();
    for (const auto& [key, value] : DNSSDNetService::dictionaryFromTXTRecordData(txt)) {
        fuzzCheck(!key.empty() && key.find('=') == std::string::npos, "a TXT key is the text before its first '='");
        fuzzCheck(key.size() + value.size() < 256, "a TXT entry fits its length byte");
    }

    auto dnssd = std::make_shared<FakeDNSSD>();
    ServiceBrowser browser(RunLoop::current());
    browser.setDNSSD(dnssd);
    browser.startBonjourListeners();
    browser.startMediaRemoteListener();
    const std::shared_ptr<FakeNetService> service = dnssd->find(type, name);
    service->setRawResolved({FakeNetService::socketAddress("127.0.0.1", port)}, port, txt);
    service->finishResolution();
    for (const Value& record : browser.services()) {
        fuzzCheck(record.objectForKey("address").asString() == "127.0.0.1", "a record is at the address resolution gave");
    }
    runQueuedWork();
    return 0;
}
