#pragma once
// The state of ServiceBrowser's beacon listeners and DNS-SD browsers, for the browser's own files.
// Everything here lives on the browser's run loop.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "discovery/DNSSD.h"
#include "discovery/SSDPSocket.h"
#include "discovery/ServiceBrowser.h"

struct ServiceBrowser::Listeners final : public DNSSDBrowserDelegate, public DNSSDNetServiceDelegate {
    static constexpr std::size_t maximumFoundServices = 1024;
    static constexpr std::size_t maximumCheckedManifests = 1024;

    explicit Listeners(ServiceBrowser& browser) : browser(browser) {}
    ~Listeners() override;

    // DNS-SD answers go to the browser.
    void netServiceBrowserDidFindService(DNSSDBrowser& source, const std::shared_ptr<DNSSDNetService>& service, bool) override {
        browser.netServiceBrowserDidFindService(source.searchedType(), service);
    }
    void netServiceBrowserDidRemoveService(DNSSDBrowser&, const std::shared_ptr<DNSSDNetService>& service, bool) override {
        browser.netServiceBrowserDidRemoveService(service);
    }
    void netServiceDidResolveAddress(DNSSDNetService& service) override { browser.netServiceDidResolveAddress(service); }

    DNSSD& dnssd();

    ServiceBrowser& browser;
    std::unique_ptr<SSDPSocket> lutron, wsd, dddp, oppo;
    MutableArray checkedManifest = MutableArray::make();

    std::shared_ptr<DNSSD> dnssdImplementation;
    std::map<std::string, std::unique_ptr<DNSSDBrowser>> bonjourBrowsers;  // by service type
    std::unique_ptr<DNSSDBrowser> mediaRemoteBrowser;
    // The services that records name in "netservice", by identity.
    std::map<std::string, std::shared_ptr<DNSSDNetService>> foundServices;

    const std::shared_ptr<int> alive = std::make_shared<int>(0);  // weakly held by late answers
    bool bonjourLookupStarted = false;
    std::optional<std::string> kaleidescapeAddress;
    std::optional<std::string> casaTunesAddress;
};
