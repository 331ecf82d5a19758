// The application's service browser, made by the discovery folder.
#include <string>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfigurationHosts.h"
#include "discovery/ServiceBrowser.h"
#include "platform/RunLoop.h"
#include "support/LogCapture.h"

namespace {

// Nothing listens on the discard port of loopback: the revocation fails there and goes nowhere else.
constexpr const char* kRevocationURL = "http://127.0.0.1:9/oauth/revoke?token=";

bool revocationQueued(ServiceBrowser& browser, const std::string& url) {
    for (const URLQueueItem& item : browser.fetchQueue().urlQueue()) {
        if (item.requestType == DescriptionRequestType::TokenRevocation && item.urlString == url && item.replaceMethod == "DELETE") return true;
    }
    return false;
}

}  // namespace

TEST(ApplicationServiceBrowser, RevokesATokenWithoutLoggingIt) {
    LogCapture log;
    TovrinApplication& application = TovrinApplication::shared();
    EXPECT_EQ(&application.serviceBrowser(), &application.serviceBrowser());  // made once
    const std::string url = std::string(kRevocationURL) + "secret-token-value";
    application.serviceBrowser().deleteAccessToken(url);
    EXPECT_TRUE(revocationQueued(application.serviceBrowser(), url));
    RunLoop::main().runUntil([&] { return application.serviceBrowser().fetchQueue().urlQueue().empty(); }, 10);
    EXPECT_EQ(log.text().find("secret-token-value"), std::string::npos);
}

// The configuration reaches the browser through the host discovery installs.
TEST(ApplicationServiceBrowser, ConfigurationHostHandsTheRevocationToTheBrowser) {
    LogCapture log;
    const std::string url = std::string(kRevocationURL) + "host-token-value";
    ConfigurationDiscovery::current().deleteAccessToken(url);
    EXPECT_TRUE(revocationQueued(TovrinApplication::shared().serviceBrowser(), url));
    RunLoop::main().runUntil([&] { return TovrinApplication::shared().serviceBrowser().fetchQueue().urlQueue().empty(); }, 10);
    EXPECT_EQ(log.text().find("host-token-value"), std::string::npos);
}
