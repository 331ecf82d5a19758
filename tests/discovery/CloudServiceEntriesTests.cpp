// Cloud-service records, manifest and token requests, and the store of fetched manifests.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinApplicationDelegate.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "discovery/CloudServiceEntries.h"
#include "discovery/DescriptionAcceptance.h"
#include "discovery/DescriptionFetchQueue.h"
#include "foundation/KeychainHelper.h"
#include "foundation/StringHelpers.h"
#include "support/ConfigurationFixtures.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/URLConnectionTestSupport.h"

namespace {

using Type = DescriptionRequestType;

// The queue needs a delegate to ask for known services and to hand results to. This one knows none
// and discards what it is given, so the tests see the effects on the queue alone.
class NoBrowser : public DescriptionFetchQueueDelegate {
public:
    MutableArray knownServices() override { return MutableArray::make(); }
    void reconcileRecognizedService(const MutableDictionary&) override {}
};

class RecordingAlerts : public TovrinApplicationDelegate {
public:
    std::vector<std::string> titles;
    void showAlertMessage(const std::string&, const std::string& title) override { titles.push_back(title); }
};

// The item is identified by its class and service name, without an account. The tests write here
// what the token requests later read under the same service name.
void setKeychainSetting(const char* service, const std::string& value) {
    KeychainHelper::setString(value, Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                                        {Keychain::attrService, service}}));
}

class CloudServiceEntriesTest : public testing::Test {
protected:
    // Each test starts with a configuration that has no rooms and no settings. The Hue test relies
    // on that, as a bridge user left in the settings would skip the registration.
    void SetUp() override { installHubConfiguration(MutableArray::make()); }
    void TearDown() override { queue->cancelAll(); }

    // The request just queued: it is the one in flight, first in the queue.
    const URLQueueItem* sent() const { return queue->urlQueue().empty() ? nullptr : &queue->urlQueue().front(); }
    // No request, a request without replaced headers and a missing header all give the same empty
    // result. A test that expects no header therefore first makes sure that there is a request.
    std::string header(const char* name) const {
        const URLQueueItem* item = sent();
        if (!item || !item->replaceHeaders) return {};
        return item->replaceHeaders->stringForKey(name).value_or("");
    }

    // The order of these three members matters: the queue is made with a reference to the browser,
    // and cloud with one to the queue. They are destroyed in reverse, so neither reference
    // outlives its object.
    NoBrowser browser;
    std::shared_ptr<DescriptionFetchQueue> queue = DescriptionFetchQueue::make(browser);
    CloudServiceEntries cloud{*queue};
};

}  // namespace

TEST(CloudServiceStubs, SevenServicesInTheirOrder) {
    struct Row {
        const char* brand;
        const char* category;
        std::int64_t deviceType;
        const char* codeSet;
    };
    const std::vector<Row> rows = {
        {"Ecobee", nullptr, 29, kCodeSetEcobee},
        {"Honeywell", nullptr, 29, kCodeSetHoneywell},
        {"Insteon", nullptr, 12, kCodeSetInsteonWeb},
        {"Nest", nullptr, 12, kCodeSetNest},
        {"Netgear", "Arlo", 30, kCodeSetArlo},
        {"Ring", "Video Doorbells", 30, kCodeSetRing},
        {"Smartthings", nullptr, 12, kCodeSetSmartThings},
    };
    const Array services = CloudServiceEntries::webServicesArray();
    // The rows are matched by position, so the order of the services is part of the check. A wrong
    // count ends the test here, before objectAtIndex could go past the end.
    ASSERT_EQ(services.count(), rows.size());
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const Value service = services.objectAtIndex(index);
        EXPECT_EQ(service.objectForKey("brand").asString(), rows[index].brand);
        // A service without a category must lack the key altogether, because an empty string would
        // not equal nullopt. The null pointer is tested first, since a std::string cannot be made
        // from it.
        EXPECT_EQ(service.objectForKey("cat").asString(), rows[index].category ? std::optional<std::string>(rows[index].category)
                                                                                 : std::nullopt);
        EXPECT_EQ(service.objectForKey("dtype"), Value(rows[index].deviceType));
        EXPECT_EQ(service.objectForKey("csuuid").asString(), rows[index].codeSet);
        EXPECT_EQ(service.objectForKey("type"), Value(6));
        EXPECT_EQ(service.objectForKey("port"), Value(443));
        EXPECT_FALSE(service.objectForKey("address").asString().value_or("").empty());
    }
    // Only the path is fixed; the host in front of it is left open.
    EXPECT_TRUE(CloudServiceEntries::oauthRedirectURI().ends_with("/api/v1/oauth/redirect"));
    EXPECT_EQ(CloudServiceEntries::oauthRedirectURIEscaped(), percentEscaped(CloudServiceEntries::oauthRedirectURI()));
}

TEST_F(CloudServiceEntriesTest, ManifestRequestsByCodeSetWithCredentialsOutOfTheURL) {
    struct Row {
        const char* codeSet;
        std::string url;
        Type type;
        std::string authorization;
    };
    const std::string basic = "Basic " + base64String("admin:p@ss/word@evil.example");
    // All four rows use the same device, with port 8080 and both credentials, so the differences
    // come from the code set. ISY and Indigo keep the device's port, Lutron leaves it out and Vera
    // uses 3480. ISY alone sends Basic authorization up front.
    const std::vector<Row> rows = {
        {kCodeSetISY, "http://10.0.0.5:8080/rest/nodes", Type::NodeListManifest, basic},
        {kCodeSetLutron, "http://10.0.0.5/DbXmlInfo.xml", Type::HubManifest, ""},
        {kCodeSetVera, "http://10.0.0.5:3480/data_request?id=user_data&output_format=xml", Type::UserDataManifest, ""},
        // Digest: the credentials stay in the device record for the challenge, never in a header up front.
        {kCodeSetIndigo, "http://10.0.0.5:8080/devices.xml/", Type::DigestDeviceList, ""},
    };
    LogCapture log;
    for (const Row& row : rows) {
        cloud.retrieveManifest(Dictionary::make({{"address", "10.0.0.5"}, {"port", 8080}, {"codesetuuid", row.codeSet},
                                                 {"auth1", "admin"}, {"auth2", "p@ss/word@evil.example"}}));
        ASSERT_NE(sent(), nullptr) << row.codeSet << log.text();
        EXPECT_EQ(sent()->urlString, row.url);
        EXPECT_EQ(sent()->requestType, row.type);
        EXPECT_EQ(header("Authorization"), row.authorization) << row.codeSet;
        // Emptying the queue makes the next row's request the first one again, which is the one
        // that sent() returns.
        queue->cancelAll();
    }
    cloud.retrieveManifest(Dictionary::make({{"address", "10.0.0.5"}, {"codesetuuid", "00000000-0000-0000-0000-000000000000"}}));
    EXPECT_EQ(sent(), nullptr);
    // The password is searched for as it stands and in its percent-escaped form, where @ becomes
    // %40.
    for (const char* secret : {"p@ss", "p%40ss"}) EXPECT_EQ(log.text().find(secret), std::string::npos);
}

TEST_F(CloudServiceEntriesTest, HueBridgeIsRegisteredFirstThenAskedWithItsUser) {
    RecordingAlerts alerts;
    TovrinApplication::shared().setDelegate(&alerts);
    const Dictionary bridge = Dictionary::make({{"address", "10.0.0.6"}, {"codesetuuid", kCodeSetHue}});
    cloud.retrieveManifest(bridge);
    // The application keeps a pointer to an object on this test's stack, so it is cleared before
    // any check can end the test. The alert has to be raised during retrieveManifest itself, as
    // the delegate is gone afterwards.
    TovrinApplication::shared().setDelegate(nullptr);
    ASSERT_NE(sent(), nullptr);
    EXPECT_EQ(sent()->urlString, "http://10.0.0.6/api");
    EXPECT_EQ(sent()->requestType, Type::HueRegistration);
    EXPECT_EQ(sent()->replaceMethod, "POST");
    EXPECT_EQ(sent()->replaceBody, "{\"devicetype\": \"Tovrin\"}");
    EXPECT_EQ(alerts.titles, std::vector<std::string>{"Press Hue Button"});
    queue->cancelAll();

    // The same bridge dictionary is used again; the setting in the configuration is what changes
    // the request. The user goes into the path, and no second registration is made.
    installHubConfiguration(MutableArray::make(), {{"hueUsername", Value("bridge-user-7")}});
    cloud.retrieveManifest(bridge);
    ASSERT_NE(sent(), nullptr);
    EXPECT_EQ(sent()->urlString, "http://10.0.0.6/api/bridge-user-7");
    EXPECT_EQ(sent()->requestType, Type::HueState);
}

TEST_F(CloudServiceEntriesTest, TokenRequestsNeedTheirCredentials) {
    LogCapture log;
    // These refusals must come before the keychain settings further down, which would supply what
    // is missing. Nothing is cleared between the four calls, so the single check after them covers
    // each one.
    cloud.getRingAccessToken(Dictionary::make({{"auth1", "me@example.com"}}));
    cloud.getHoneywellAccessToken("https://api.honeywell.example/oauth2/token\n\ngrant_type=x");  // no client secret yet
    cloud.getInsteonAccessToken("code-1");                                                      // no client credentials yet
    cloud.getHoneywellAccessToken("https://api.honeywell.example/oauth2/token\ngrant_type=x");  // two lines
    EXPECT_EQ(sent(), nullptr);

    cloud.getRingAccessToken(Dictionary::make({{"auth1", "me@example.com"}, {"auth2", "ring pass&word"}}));
    ASSERT_NE(sent(), nullptr);
    EXPECT_EQ(sent()->requestType, Type::RingToken);
    EXPECT_EQ(sent()->replaceBody, "username=" + percentEscaped("me@example.com") + "&scope=client&password=" +
                                       percentEscaped("ring pass&word") + "&client_id=bell_standard_tablets&grant_type=password");
    EXPECT_EQ(header("USER-AGENT"), "Dalvik/1.6.0 (Linux; Android 4.4.4; Build/KTU84Q)");
    queue->cancelAll();

    setKeychainSetting(CommandController::honeywellClientSecretService, "hw-client-secret");
    // The argument holds a URL, an empty line and a body. It is split at the line breaks: the
    // first line becomes the request's URL, and what follows the empty line is sent as the body.
    cloud.getHoneywellAccessToken("https://api.honeywell.example/oauth2/token\n\ngrant_type=authorization_code&code=9");
    ASSERT_NE(sent(), nullptr);
    EXPECT_EQ(sent()->urlString, "https://api.honeywell.example/oauth2/token");
    EXPECT_EQ(sent()->replaceBody, "grant_type=authorization_code&code=9");
    // The client secret comes from the keychain and travels in the header, joined to the client ID
    // by a colon before the encoding. It appears in neither the URL nor the body.
    EXPECT_EQ(header("Authorization"), "Basic " + base64String(std::string(CommandController::honeywellClientID) + ":hw-client-secret"));
    queue->cancelAll();

    setKeychainSetting(CloudServiceEntries::insteonClientIDService, "insteon-id");
    setKeychainSetting(CloudServiceEntries::insteonClientSecretService, "insteon-secret");
    cloud.getInsteonAccessToken("code-1");
    ASSERT_NE(sent(), nullptr);
    EXPECT_EQ(sent()->requestType, Type::InsteonToken);
    EXPECT_TRUE(sent()->urlString.ends_with("/api/v2/oauth2/token"));
    // The redirect address is a value inside a form body, so its escaped form is needed. The code
    // and both client settings appear in this fixed order.
    EXPECT_EQ(sent()->replaceBody, "grant_type=authorization_code&code=code-1&client_id=insteon-id&client_secret=insteon-secret"
                                   "&redirect_uri=" + CloudServiceEntries::oauthRedirectURIEscaped());
    for (const std::string& secret : {std::string("ring pass"), std::string("hw-client-secret"), std::string("insteon-secret"),
                                      base64String("hw-client-secret")}) {
        EXPECT_EQ(log.text().find(secret), std::string::npos) << secret;
    }
}

TEST_F(CloudServiceEntriesTest, RevocationIsOneDeleteTriedThreeTimes) {
    std::string whyNot;
    auto server = LocalServers::startTestServer(std::nullopt, &whyNot);
    if (!server) GTEST_SKIP() << whyNot;
    // The endpoint fails twice under the key "revoke" and then answers, so two failures and one
    // success make the three requests counted at the end. The queue holds one item for all of
    // them: a retry repeats that item and does not add another.
    cloud.deleteAccessToken(server->url("/flaky?key=revoke&failures=2"));
    ASSERT_NE(sent(), nullptr);
    EXPECT_EQ(queue->urlQueue().size(), 1u);
    EXPECT_EQ(sent()->requestType, Type::TokenRevocation);
    EXPECT_EQ(sent()->replaceMethod, "DELETE");
    // The count is read only when no request is in flight, since an earlier look could miss a
    // retry still to come.
    ASSERT_TRUE(waitFor([&] { return !queue->requestInFlight(); }));
    EXPECT_EQ(text(fetch(requestFor(server->url("/count?key=revoke"))).body), "3");
}

TEST_F(CloudServiceEntriesTest, FetchedManifestsReachEveryDeviceOfTheHubOnce) {
    const char* hue = kCodeSetHue;
    auto device = [](const char* uuid, const char* address, const char* codeSet) {
        return Value(MutableDictionary::make({{"uuid", uuid}, {"address", address}, {"codesetuuid", codeSet}}));
    };
    installHubConfiguration(MutableArray::make(
        {Value(MutableDictionary::make({{"uuid", "R-1"}, {"devices", Value(MutableArray::make({device("D-1", "10.0.0.6", hue),
                                                                                              device("D-3", "10.0.0.6", "TV-CODES")}))}})),
         Value(MutableDictionary::make({{"uuid", "R-2"}, {"devices", Value(MutableArray::make({device("D-2", "10.0.0.6", hue),
                                                                                              device("D-4", "10.0.0.9", hue)}))}}))}));
    auto manifestOf = [](const char* uuid) {
        for (const Value& room : TovrinConfiguration::shared().roomsArray()) {
            for (const Value& device : *room.objectForKey("devices").asArray()) {
                if (device.objectForKey("uuid").asString() == uuid) return device.objectForKey("manifest");
            }
        }
        return Value();
    };
    const Value manifest(bytesFromString("lights"));
    // Two calls that must store nothing come first: one passes false as its fourth argument, the
    // other a nil manifest with an error text. D-1 would receive the manifest in the good case, so
    // it is the device to look at.
    CloudServiceEntries::updateManifests("10.0.0.6", manifest, "manifest", false, std::nullopt);
    EXPECT_FALSE(manifestOf("D-1"));
    CloudServiceEntries::updateManifests("10.0.0.6", Value(), "manifest", true, std::string("unreachable"));
    EXPECT_FALSE(manifestOf("D-1"));

    LogCapture log;
    CloudServiceEntries::updateManifests("10.0.0.6", manifest, "manifest", true, std::nullopt);
    EXPECT_EQ(manifestOf("D-1"), manifest);
    EXPECT_EQ(manifestOf("D-2"), manifest);
    EXPECT_FALSE(manifestOf("D-3"));  // a TV at the bridge's address has no manifest
    EXPECT_FALSE(manifestOf("D-4"));
    const std::string written = log.text();
    // The second manifest is built anew from the same text, so the two can be found equal only by
    // comparing their bytes, not by being the same object.
    CloudServiceEntries::updateManifests("10.0.0.6", Value(bytesFromString("lights")), "manifest", true, std::nullopt);
    EXPECT_EQ(log.text(), written);  // equal again: nothing written, nothing logged
}
