// The application's service browser, made by the discovery folder.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfigurationHosts.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "discovery/ServiceBrowser.h"
#include "feedback/CommandParser.h"
#include "platform/RunLoop.h"
#include "protocols/FeedbackRoutingTable.h"
#include "activities/ServiceBrowserTokenRequests.h"
#include "config/DeviceSecrets.h"
#include "foundation/StringHelpers.h"
#include "protocols/ServiceBrowserNotices.h"
#include "support/NetworkNamespace.h"
#include "support/ConfigurationFixtures.h"
#include "support/LocalServers.h"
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

// A shade controller's parser learns its new list of targets: the configured device stores it, and
// the browser's record of the controller, reached through the notices discovery installs, keeps it too.
TEST(ApplicationServiceBrowser, ParsersTellTheBrowserOfNewManifests) {
    const Dictionary device = Dictionary::make({{"uuid", "SOMFY-1"}, {"type", 12}, {"method", "lineio"}, {"brand", "Somfy"},
                                                {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(LocalServers::freeLoopbackPort())},
                                                {"codesetuuid", kCodeSetSomfy}});
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make({device.mutableCopy()})}})}));
    ServiceBrowser& browser = TovrinApplication::shared().serviceBrowser();
    browser.reconcileRecognizedService(
        MutableDictionary::make({{"address", "127.0.0.1"}, {"persistent", "SYS-0042"}, {"brand", "Somfy"}, {"dtype", 12}, {"type", 7}}));
    ServiceBrowser::installParserNotices();

    const std::shared_ptr<CommandController> controller = TovrinApplication::shared().controllerForDevice(Value(device));
    ASSERT_TRUE(controller);
    const auto parser = CommandParser::commandParserWithDelegate(nullptr, {}, feedbackRoutingTable());
    parser->parseReceived(Value(bytesFromString(R"({"jsonrpc":"2.0","result":["01.02.03","04.05.06"],"id":2})")), *controller,
                          Value(device), Value(".MANIFEST STATUS"), Value());
    const Value manifest(Array::make({Value(Dictionary::make({{"address", "01.02.03"}})), Value(Dictionary::make({{"address", "04.05.06"}}))}));
    EXPECT_EQ(TovrinConfiguration::shared().deviceByUUID("SOMFY-1").objectForKey("manifest"), manifest);
    auto listed = [&] {
        for (const Value& service : browser.servicesSnapshot()) {
            if (service.objectForKey("address") == Value("127.0.0.1")) return service.objectForKey("manifest");
        }
        return Value();
    };
    EXPECT_EQ(listed(), manifest);

    parser->detach();
    ServiceBrowserNotices::install(nullptr);
    TovrinApplication::shared().closeAllControllers();
}

// An activity controller's request for a Ring token reaches the application's browser through the
// requests discovery installs, from any thread: the browser's fetch queue posts the account's
// credentials (the password from the secret store) to the token endpoint. In a namespace of its
// own: the endpoint is a cloud's, and nothing may reach it.
TEST(ApplicationServiceBrowser, ActivityControllersTokenRequestsReachTheBrowser) {
    RUN_INSIDE_OWN_NETWORK();
    installHubConfiguration(MutableArray::make());
    ASSERT_TRUE(DeviceSecrets::setPassword("RING-1", "ring pass&word"));
    ServiceBrowser::installTokenRequests();
    const Dictionary device = Dictionary::make({{"uuid", "RING-1"}, {"auth1", "me@example.com"}, {"codesetuuid", kCodeSetRing}});
    std::thread([&] { ServiceBrowserTokenRequests::installedShared()->getRingAccessToken(device); }).join();
    ServiceBrowser& browser = TovrinApplication::shared().serviceBrowser();
    const auto queued = [&]() -> const URLQueueItem* {
        for (const URLQueueItem& item : browser.fetchQueue().urlQueue()) {
            if (item.requestType == DescriptionRequestType::RingToken) return &item;
        }
        return nullptr;
    };
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return queued() != nullptr; }, 30));
    EXPECT_EQ(queued()->replaceMethod, "POST");
    EXPECT_EQ(queued()->urlString, "https://oauth.ring.com/oauth/token");
    EXPECT_EQ(queued()->replaceBody, "username=" + percentEscaped("me@example.com") + "&scope=client&password=" +
                                         percentEscaped("ring pass&word") + "&client_id=bell_standard_tablets&grant_type=password");
    browser.fetchQueue().cancelAll();
    ServiceBrowserTokenRequests::install(nullptr);
    DeviceSecrets::removeSecretsForDeviceUUID("RING-1");
}
