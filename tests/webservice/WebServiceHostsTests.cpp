// The services above the web service, as its endpoints reach them: through the hosts it owns. With
// none installed (this program links neither the sync service nor the voice assistant) nothing is
// served and every endpoint answers its failure; with a host installed the work goes to it, with
// the arguments each endpoint means.
#include <gtest/gtest.h>

#include "HubApiFixture.h"
#include "support/FakeWebServiceHosts.h"
#include "support/LogCapture.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebServiceResponse.h"
#include "webservice/WebServiceHosts.h"

namespace {

// Keeps every pairing callback: the test fires the announcements itself.
class HeldPairingScheduler final : public TovrinAgentAuthenticator::PairingScheduler {
public:
    double now() override { return 0; }
    void after(double, std::function<void()>) override {}
};

}  // namespace

class WebServiceHostsTest : public HubApiTest {};

TEST_F(WebServiceHostsTest, WithoutTheServicesEveryEndpointAnswersItsFailure) {
    EXPECT_EQ(call("GET", "/api/v1/config").status, 404);

    const Reply activation = call("POST", "/api/v1/config", "a package");
    EXPECT_EQ(activation.status, 500);
    EXPECT_EQ(activation.json.objectForKey("message").asString(), "Failed to activate the configuration data");

    const Reply voice = call("POST", "/api/v1/alexa", "{}");
    EXPECT_EQ(voice.status, 503);
    EXPECT_EQ(voice.json.objectForKey("message").asString(), "The voice assistant is not running on this hub");

    LogCapture log;
    int answered = 0;
    WebServiceSyncHost::current().receivedEventDict(
        Dictionary::make({{"type", 7}, {"params", Dictionary::make()}}), [&](std::int64_t, const Dictionary&) { ++answered; },
        [&](std::int64_t, const Dictionary&, const std::optional<Dictionary>&, const std::optional<std::string>&) { ++answered; });
    EXPECT_EQ(answered, 0);
    EXPECT_TRUE(log.logged("receivedEventDict: no sync service in this program; event 7 dropped")) << log.text();
}

TEST_F(WebServiceHostsTest, TheConfigurationGoesToAndComesFromTheSyncService) {
    FakeWebServiceSyncHost sync;
    WebServiceSyncHost::DocumentFilter handedFilter;
    sync.onConfigurationData = [&](bool, const WebServiceSyncHost::DocumentFilter& filter) {
        handedFilter = filter;
        return std::optional<Bytes>(Bytes{'p', 'k', 'g'});
    };
    const Reply served = call("GET", "/api/v1/config");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "pkg");
    EXPECT_EQ(served.header("Content-Encoding"), "gzip");
    // A caller without the cookie gets the home without device secrets.
    ASSERT_TRUE(handedFilter);
    const Dictionary filtered = handedFilter(Dictionary::make(
        {{"rooms", Array::make({Dictionary::make({{"devices", Array::make({Dictionary::make({{"uuid", "D-1"}, {"auth2", "hunter2"}})})}})})}}));
    const Value device = filtered.objectForKey("rooms").asArray()->objectAtIndex(0).objectForKey("devices").asArray()->objectAtIndex(0);
    EXPECT_EQ(device.objectForKey("uuid"), Value("D-1"));
    EXPECT_FALSE(device.objectForKey("auth2"));

    // POST: the activation's outcome is the reply; a package without rooms is refused.
    struct Row {
        bool activates;
        int status;
    };
    for (const Row row : {Row{false, 500}, Row{true, 200}}) {
        sync.onActivate = [&](const Bytes&, bool) { return row.activates; };
        EXPECT_EQ(call("POST", "/api/v1/config", "a package").status, row.status) << row.activates;
    }
    // Sent without a login, by a sender shown only the home without its secrets: those it lacks are kept.
    EXPECT_EQ(sync.calls(), (std::vector<std::string>{"configurationData filtered", "activateConfigurationData 9 rejectEmpty senderWithoutLogin",
                                                      "activateConfigurationData 9 rejectEmpty senderWithoutLogin"}));
}

TEST_F(WebServiceHostsTest, PairingTransactionsAreAnnouncedDecidedAndForgottenThroughTheSyncService) {
    FakeWebServiceSyncHost sync;
    TovrinAgentAuthenticator authenticator;
    authenticator.setPairingScheduler(std::make_shared<HeldPairingScheduler>());
    std::string token;
    std::string transaction;
    ASSERT_TRUE(authenticator.requestPairingAuthorizationForDeviceWithName("Tablet", "DEV-1", true, &token, &transaction, 1));
    authenticator.authorizationTimerFired();
    ASSERT_EQ(sync.calls(), (std::vector<std::string>{"sendPairRequest " + transaction + " Tablet"}));

    // A handset's decision comes back through the callback the announcement carried.
    ASSERT_TRUE(sync.lastPairingCompletion());
    sync.lastPairingCompletion()(true);
    EXPECT_EQ(authenticator.pairingStatusForDeviceId("DEV-1", token), TovrinAgentAuthenticator::PairingStatusApproved);
    authenticator.clearPendingPairingTransactions();
    EXPECT_EQ(sync.calls(), (std::vector<std::string>{"sendPairRequest " + transaction + " Tablet", "sendPairUpdate " + transaction,
                                                      "forgetPairRequest " + transaction}));
}

TEST_F(WebServiceHostsTest, VoiceRequestsGoToTheVoiceAssistant) {
    FakeWebServiceVoiceHost voice;
    voice.response = TovrinWebServiceResponse::responseWithJSONDictionary(Dictionary::make({{"version", "1.0"}}), 200);
    const Reply reply = call("POST", "/api/v1/alexa", R"({"request": {"type": "LaunchRequest"}})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json.objectForKey("version"), Value("1.0"));
}
