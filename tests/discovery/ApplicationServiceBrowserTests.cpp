// The application's service browser, made by the discovery folder.
#include <string>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfigurationHosts.h"
#include "discovery/ServiceBrowser.h"
#include "support/LogCapture.h"

TEST(ApplicationServiceBrowser, RefusesToPretendItRevokedATokenAndNeverLogsIt) {
    LogCapture log;
    TovrinApplication& application = TovrinApplication::shared();
    EXPECT_EQ(&application.serviceBrowser(), &application.serviceBrowser());  // made once
    const std::string url = "https://cloud.example/oauth/revoke?token=secret-token-value";
    application.serviceBrowser().deleteAccessToken(url);
    EXPECT_NE(log.text().find("was not revoked"), std::string::npos);
    EXPECT_EQ(log.text().find("secret-token-value"), std::string::npos);
}

// The configuration reaches the browser through the host discovery installs.
TEST(ApplicationServiceBrowser, ConfigurationHostHandsTheRevocationToTheBrowser) {
    LogCapture log;
    ConfigurationDiscovery::current().deleteAccessToken("https://cloud.example/oauth/revoke?token=host-token-value");
    EXPECT_NE(log.text().find("a token of 57 characters was not revoked"), std::string::npos);
    EXPECT_EQ(log.text().find("host-token-value"), std::string::npos);
}
