/*
 * Delivers service discovery events synchronously, on the thread of the test that calls find or
 * lose. A browser from makeBrowser is listed in `browsers_` and hears only about the type it last
 * searched for, so the search has to start before the find that it should report. Services are
 * kept by type and name, and a resolution finishes only when the test calls resolveAs or
 * finishResolution on one. Browsers hold a reference to their FakeDNSSD and use it in their
 * destructor, so it must outlive them.
 */
#pragma once
// FakeDNSSD: a DNS-SD implementation driven by the test, for the browser's rules on found, lost and
// resolved services without a daemon (the real one, Avahi, is tested against avahi-daemon).
//
//   auto dnssd = std::make_shared<FakeDNSSD>();
//   browser.setDNSSD(dnssd);
//   browser.startBonjourListeners();
//   auto tv = dnssd->find("_daap._tcp.", "Living Room");           // found, without addresses
//   tv->resolveAs("192.168.1.30", 3689, {"DvTy=AppleTV"});           // resolves it
//   dnssd->lose("_daap._tcp.", "Living Room");

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "discovery/DNSSD.h"

class FakeNetService final : public DNSSDNetService {
public:
    FakeNetService(std::string name, std::string type, std::string domain)
        : name_(std::move(name)), type_(std::move(type)), domain_(std::move(domain)) {}

    const std::string& name() const override { return name_; }
    const std::string& type() const override { return type_; }
    const std::string& domain() const override { return domain_; }
    int port() const override { return port_; }
    std::vector<Bytes> addresses() const override { return addresses_; }
    Bytes TXTRecordData() const override { return txt_; }
    void setDelegate(DNSSDNetServiceDelegate* delegate) override { delegate_ = delegate; }
    void resolveWithTimeout(double seconds) override { resolveTimeouts.push_back(seconds); }
    void stop() override { ++stops; }

    // Gives the raw bytes of an IPv4 sockaddr_in, with the port in network byte order: 3689 is
    // 0x0E69, so its two bytes are 0x0E and then 0x69 on any host.
    static Bytes socketAddress(const std::string& address, int port) {
        sockaddr_in socket{};
        socket.sin_family = AF_INET;
        socket.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &socket.sin_addr);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&socket);
        return Bytes(bytes, bytes + sizeof(socket));
    }
    // Each entry becomes one length byte followed by its text, without a terminator:
    // "DvTy=AppleTV" has 12 characters and takes 13 bytes, the first being 12. The length has a
    // single byte, so an entry must not exceed 255 bytes. No entries give an empty record.
    static Bytes txtRecord(const std::vector<std::string>& entries) {
        Bytes txt;
        for (const std::string& entry : entries) {
            txt.push_back(static_cast<std::uint8_t>(entry.size()));
            txt.insert(txt.end(), entry.begin(), entry.end());
        }
        return txt;
    }
    // Sets what resolution found, without telling anyone (a service found with addresses).
    void setResolved(const std::string& address, int port, const std::vector<std::string>& txt) {
        addresses_ = {socketAddress(address, port)};
        port_ = port;
        txt_ = txtRecord(txt);
    }
    // Takes the bytes as they are, for cases setResolved can't build, such as several addresses or
    // another address family. The delegate hears nothing until finishResolution.
    void setRawResolved(std::vector<Bytes> addresses, int port, Bytes txt) {
        addresses_ = std::move(addresses);
        port_ = port;
        txt_ = std::move(txt);
    }
    // Resolution finished: the delegate hears it.
    void resolveAs(const std::string& address, int port, const std::vector<std::string>& txt) {
        setResolved(address, port, txt);
        if (delegate_) delegate_->netServiceDidResolveAddress(*this);
    }
    void finishResolution() {
        if (delegate_) delegate_->netServiceDidResolveAddress(*this);
    }

    // A resolve request is only noted here with its timeout in seconds; no timer runs, so a test
    // decides whether and when an answer comes.
    std::vector<double> resolveTimeouts;
    int stops = 0;

private:
    std::string name_, type_, domain_;
    int port_ = 0;
    std::vector<Bytes> addresses_;
    Bytes txt_;
    DNSSDNetServiceDelegate* delegate_ = nullptr;
};

class FakeDNSSD final : public DNSSD {
public:
    struct Search {
        std::string type, domain;
        bool stopped = false;
    };

    class Browser final : public DNSSDBrowser {
    public:
        Browser(FakeDNSSD& owner, DNSSDBrowserDelegate& delegate) : owner_(owner), delegate_(delegate) {}
        // Unlisting keeps find and lose from calling through a pointer to a destroyed browser.
        ~Browser() override { std::erase(owner_.browsers_, this); }
        void searchForServicesOfType(const std::string& type, const std::string& domain) override {
            type_ = type;
            owner_.searches.push_back({type, domain});
        }
        void stop() override {
            // Searches are matched by type and not by browser, so this also marks the entries
            // other browsers made for the same type. An entry already stopped stays stopped.
            for (Search& search : owner_.searches) search.stopped = search.stopped || search.type == type_;
        }
        const std::string& searchedType() const override { return type_; }
        DNSSDBrowserDelegate& delegate() { return delegate_; }

    private:
        FakeDNSSD& owner_;
        DNSSDBrowserDelegate& delegate_;
        std::string type_;
    };

    std::unique_ptr<DNSSDBrowser> makeBrowser(DNSSDBrowserDelegate& delegate) override {
        auto browser = std::make_unique<Browser>(*this, delegate);
        // The caller owns the browser; the list keeps a plain pointer, which the browser's
        // destructor takes out again.
        browsers_.push_back(browser.get());
        return browser;
    }
    // The lookup is noted even when there is no answer for the name, and `done` runs before this
    // returns.
    void resolveHostName(const std::string& hostName, std::function<void(std::optional<std::string>)> done) override {
        hostLookups.push_back(hostName);
        const auto answer = hostAddresses.find(hostName);
        done(answer == hostAddresses.end() ? std::nullopt : std::optional<std::string>(answer->second));
    }

    // A browser of `type` finds a service (the same object for the same name, as the platform's).
    std::shared_ptr<FakeNetService> find(const std::string& type, const std::string& name) {
        // A new key yields a null pointer in the map, and as this is a reference, the assignment
        // below stores the service there. The key joins both parts, as in "_daap._tcp./Living
        // Room".
        std::shared_ptr<FakeNetService>& service = services_[type + "/" + name];
        if (!service) service = std::make_shared<FakeNetService>(name, type, "local.");
        // Walks a copy because a delegate may make another browser during its callback, and
        // growing `browsers_` would invalidate the iteration. A browser made that way isn't told
        // of this service.
        for (Browser* browser : std::vector<Browser*>(browsers_)) {
            if (browser->searchedType() == type) browser->delegate().netServiceBrowserDidFindService(*browser, service, false);
        }
        return service;
    }
    void lose(const std::string& type, const std::string& name) {
        // The removal carries a new object with the same name and type, not the one find returned,
        // so a listener has to match by name rather than by pointer. The entry in `services_`
        // stays: a later find gives back the earlier object with the addresses it had.
        const auto service = std::make_shared<FakeNetService>(name, type, "local.");
        for (Browser* browser : std::vector<Browser*>(browsers_)) {
            if (browser->searchedType() == type) browser->delegate().netServiceBrowserDidRemoveService(*browser, service, false);
        }
    }
    bool searching(const std::string& type) const {
        return std::any_of(searches.begin(), searches.end(), [&](const Search& s) { return s.type == type && !s.stopped; });
    }

    std::vector<Search> searches;
    std::map<std::string, std::string> hostAddresses;  // answers of resolveHostName
    std::vector<std::string> hostLookups;

private:
    std::vector<Browser*> browsers_;
    std::map<std::string, std::shared_ptr<FakeNetService>> services_;
};
