// The application's service browser, made by the discovery folder that owns it, the
// configuration's host for what it asks of the browser, the device parsers' notices to it and
// the activity controllers' token requests.
#include <memory>
#include <mutex>

#include "config/TovrinApplication.h"
#include "config/TovrinConfigurationHosts.h"
#include "discovery/ServiceBrowser.h"
#include "activities/ServiceBrowserTokenRequests.h"
#include "protocols/ServiceBrowserNotices.h"

ServiceBrowser& TovrinApplication::serviceBrowser() {
    std::lock_guard guard(lock_);
    if (!serviceBrowser_) serviceBrowser_ = std::make_shared<ServiceBrowser>();
    return *serviceBrowser_;
}

namespace {

class ApplicationConfigurationDiscovery final : public ConfigurationDiscovery {
public:
    void deleteAccessToken(std::string_view url) override { TovrinApplication::shared().serviceBrowser().deleteAccessToken(url); }
    bool startSSDPListener() override { return TovrinApplication::shared().serviceBrowser().startSSDPListener(); }
};

ApplicationConfigurationDiscovery applicationConfigurationDiscovery;
[[maybe_unused]] const bool applicationConfigurationDiscoveryInstalled =
    (ConfigurationDiscovery::install(&applicationConfigurationDiscovery), true);

// The device parsers' notices, handed to the application's browser.
class ApplicationServiceBrowserNotices final : public ServiceBrowserNotices {
public:
    void updateManifests(const std::string& address, const Value& manifest, const std::string& manifestKey, bool update,
                         const std::optional<std::string>& error) const override {
        TovrinApplication::shared().serviceBrowser().updateManifests(address, manifest, manifestKey, update, error);
    }
};

// The activity controllers' token requests, handed to the application's browser.
class ApplicationServiceBrowserTokenRequests final : public ServiceBrowserTokenRequests {
public:
    void getRingAccessToken(const Dictionary& device) const override { TovrinApplication::shared().serviceBrowser().getRingAccessToken(device); }
};

}  // namespace

void ServiceBrowser::installTokenRequests() {
    ServiceBrowserTokenRequests::install(std::make_shared<const ApplicationServiceBrowserTokenRequests>());
}

void ServiceBrowser::installParserNotices() { ServiceBrowserNotices::install(std::make_shared<const ApplicationServiceBrowserNotices>()); }
