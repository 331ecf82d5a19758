// The application's service browser, made by the discovery folder that owns it, and the
// configuration's host for what it asks of the browser.
#include <memory>
#include <mutex>

#include "config/TovrinApplication.h"
#include "config/TovrinConfigurationHosts.h"
#include "discovery/ServiceBrowser.h"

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

}  // namespace
