#pragma once
// DNSSD: the DNS-SD operations discovery uses, behind a small interface of our own: browsing for a
// service type in a domain, resolving a found service to its addresses, port and TXT record, and
// resolving a ".local" host name. DNSSD::makeAvahi() is the implementation on Linux (Avahi's
// client library, over the system bus); tests may give another.
//
//   std::shared_ptr<DNSSD> dnssd = DNSSD::makeAvahi(loop);
//   std::unique_ptr<DNSSDBrowser> browser = dnssd->makeBrowser(delegate);
//   browser->searchForServicesOfType("_daap._tcp.", "local.");
//   // delegate.netServiceBrowserDidFindService(browser, service, moreComing) ...
//   service->setDelegate(&resolver);
//   service->resolveWithTimeout(0);           // 0: as long as the implementation allows
//   // resolver.netServiceDidResolveAddress(*service): addresses(), port(), TXTRecordData()
//
// Scope: browsing and resolving stay on the hub's chosen interface (TovrinNetwork's primary
// interface) and IPv4, where the hub controls its devices.
//
// Threads: a DNSSD belongs to the run loop it was made on; every delegate call comes on that loop,
// and every operation is called there. Objects may go at any time: a late answer finds nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

class DNSSDNetService;
class DNSSDBrowser;
class RunLoop;

class DNSSDNetServiceDelegate {
public:
    virtual ~DNSSDNetServiceDelegate() = default;
    virtual void netServiceDidResolveAddress(DNSSDNetService&) {}
    // `errorDict` holds "code" (the implementation's error number) and "description".
    virtual void netServiceDidNotResolve(DNSSDNetService&, const Dictionary& /*errorDict*/) {}
};

// One service instance. Its name, type and domain never change; addresses, port and TXT record are
// known once it resolved (empty and 0 before).
class DNSSDNetService {
public:
    virtual ~DNSSDNetService() = default;
    virtual const std::string& name() const = 0;
    virtual const std::string& type() const = 0;    // "_daap._tcp."
    virtual const std::string& domain() const = 0;  // "local."
    virtual int port() const = 0;
    // Socket addresses as byte blocks: a sockaddr_in (16 bytes) for each IPv4 address.
    virtual std::vector<Bytes> addresses() const = 0;
    virtual Bytes TXTRecordData() const = 0;
    virtual void setDelegate(DNSSDNetServiceDelegate* delegate) = 0;
    virtual void resolveWithTimeout(double seconds) = 0;
    virtual void stop() = 0;

    // The service instance as one text, and as what a service record keeps under "netservice"
    // ({"name", "type", "domain"}): both equal for the same instance, as the platform's services are.
    std::string identity() const;
    Dictionary recordEntry() const;
    // The TXT record's entries, key -> value bytes; an entry without "=" has an empty value. Malformed
    // strings (running past the end) end the reading; the first of two equal keys wins (RFC 6763).
    static std::vector<std::pair<std::string, Bytes>> dictionaryFromTXTRecordData(const Bytes& txt);
    // The dotted IPv4 text of a sockaddr_in block; nothing for another block.
    static std::optional<std::string> ipv4AddressOf(const Bytes& socketAddress);
};

class DNSSDBrowserDelegate {
public:
    virtual ~DNSSDBrowserDelegate() = default;
    virtual void netServiceBrowserDidFindService(DNSSDBrowser&, const std::shared_ptr<DNSSDNetService>&, bool /*moreComing*/) {}
    virtual void netServiceBrowserDidRemoveService(DNSSDBrowser&, const std::shared_ptr<DNSSDNetService>&, bool /*moreComing*/) {}
};

class DNSSDBrowser {
public:
    virtual ~DNSSDBrowser() = default;
    // The domain "" means the default browsing domains.
    virtual void searchForServicesOfType(const std::string& type, const std::string& domain) = 0;
    virtual void stop() = 0;
    virtual const std::string& searchedType() const = 0;
};

class DNSSD {
public:
    virtual ~DNSSD() = default;
    virtual std::unique_ptr<DNSSDBrowser> makeBrowser(DNSSDBrowserDelegate& delegate) = 0;
    // The first IPv4 address of a ".local" host name, or nothing; `done` runs on the run loop.
    virtual void resolveHostName(const std::string& hostName, std::function<void(std::optional<std::string>)> done) = 0;

    // Avahi's client library; the daemon is reached over the system bus (DBUS_SYSTEM_BUS_ADDRESS
    // when set). Without a daemon the browsers find nothing, as the platform's do.
    static std::shared_ptr<DNSSD> makeAvahi(RunLoop& loop);
};
