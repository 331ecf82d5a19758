// A node resets a hub through the remote-access client, against the hub's own web service over TLS
// on loopback: the key the hub issues, its confirmation, the hub's refusals, and a node that does
// not pin the hub (unpaired) or pins another one, which never gets a reset through.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>

#include "../webservice/HubApiFixture.h"
#include "config/TovrinConfiguration.h"
#include "platform/RunLoop.h"
#include "remoteaccess/RemoteAccessService.h"
#include "remoteaccess/RemoteAccessServicePairingHandler.h"
#include "remoteaccess/RemoteAccessWebClient.h"
#include "remoteaccess/TovrinRemoteAccessUtils.h"
#include "support/LogCapture.h"
#include "support/TLSFixtures.h"
#include "support/TestFiles.h"
#include "sync/TovrinWebClient.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceIdentity.h"
#include "webservice/TovrinWebServiceInstance.h"

namespace {

// What one reset handed to its completion.
struct HubResetOutcome {
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::optional<std::string> key;
    std::optional<Error> error;

    RemoteAccessService::ResetCompletion completion() {
        return [this](const std::optional<std::string>& issued, const std::optional<Error>& failure) {
            {
                std::lock_guard lock(mutex);
                key = issued;
                error = failure;
            }
            ++calls;
        };
    }
    bool wait() {
        return RunLoop::current()->runUntil([this] { return calls.load() > 0; }, 20.0);
    }
};

class HubResetClient : public HubApiTest {
protected:
    void SetUp() override {
        HubApiTest::SetUp();
        service->api().setResetTimingForTesting(30.0, 0.01);
        TovrinRemoteAccessUtils::setAgentRecordingForTesting(false);
        // This node is paired with the hub: it pins the hub's certificate.
        TovrinConfiguration::shared().updateRemoteAccessCertificate(TovrinWebServiceIdentity::certificatePEM());
        installed = RemoteAccessClientHooks::installed();
        RemoteAccessClientHooks hooks = installed;
        const std::int64_t port = tls->listenPort();
        hooks.makeWebClient = [this, port](const RemoteAccessHubEndpoint& endpoint) -> std::shared_ptr<RemoteAccessWebClient> {
            madeFor = endpoint;
            return TovrinWebClient::clientWithHost(TovrinWebClientHost::host(endpoint.address, port, endpoint.identifier, endpoint.authToken, endpoint.ssl));
        };
        RemoteAccessClientHooks::install(hooks);
    }
    void TearDown() override {
        RemoteAccessClientHooks::install(installed);
        // A confirmed reset must have run before the next test installs its home.
        runFor(0.1);
        TovrinConfiguration::shared().waitForSaves();
        TovrinRemoteAccessUtils::setAgentRecordingForTesting(true);
        HubApiTest::TearDown();
    }

    static std::string home() { return TovrinConfiguration::shared().tovrinData().objectForKey("home").asString().value_or(""); }

    RemoteAccessClientHooks installed;
    RemoteAccessHubEndpoint madeFor;
};

TEST_F(HubResetClient, APairedNodeGetsTheKeyAndConfirmsTheResetOfTheHub) {
    LogCapture log;
    RemoteAccessService& client = RemoteAccessService::sharedService();
    HubResetOutcome issued;
    client.resetAgent("127.0.0.1", std::nullopt, issued.completion());
    ASSERT_TRUE(issued.wait());
    ASSERT_FALSE(issued.error) << issued.error->text();
    ASSERT_TRUE(issued.key);
    EXPECT_TRUE(std::regex_match(*issued.key, std::regex("[0-9a-f]{32}"))) << *issued.key;
    EXPECT_EQ(service->api().resetKey(), issued.key);
    // The node's own client went to the address named, on the hub's TLS port, with nobody logged in.
    EXPECT_EQ(madeFor.address, "127.0.0.1");
    EXPECT_EQ(madeFor.port, RemoteAccessServicePairingHandler::hubPort());
    EXPECT_TRUE(madeFor.ssl);
    EXPECT_FALSE(madeFor.authToken);
    EXPECT_EQ(home(), "H-1");

    const std::size_t certificatesAnnounced = announcementsMentioning("pemCertificate");
    HubResetOutcome confirmed;
    client.resetAgent("127.0.0.1", issued.key, confirmed.completion());
    ASSERT_TRUE(confirmed.wait());
    EXPECT_FALSE(confirmed.error) << confirmed.error->text();
    EXPECT_FALSE(confirmed.key);
    EXPECT_FALSE(service->api().resetKey());
    ASSERT_TRUE(runUntil([&] { return home() != "H-1"; }, 5.0));
    EXPECT_EQ(home().size(), 36u);
    EXPECT_EQ(TovrinConfiguration::shared().tovrinData().objectForKey("rooms").count(), 0u);
    // The reset ends with the hub's new certificate in its home.
    const auto storedCertificate = [] {
        return TovrinConfiguration::shared().tovrinData().objectForKey("remoteAccess").objectForKey("pemCertificate").asString();
    };
    EXPECT_TRUE(runUntil([&] { return storedCertificate().has_value() && announcementsMentioning("pemCertificate") > certificatesAnnounced; }, 10.0));

    EXPECT_TRUE(log.logged("RemoteAccessServiceResetHandler: requesting reset"));
    EXPECT_TRUE(log.logged("RemoteAccessServiceResetHandler: reset completed: key received, (null)"));
    EXPECT_TRUE(log.logged("RemoteAccessServiceResetHandler: reset completed: no key, (null)"));
    // The key stays out of the node's lines (the hub's own expiry line may name it).
    for (const std::string& line : {std::string("requesting reset"), std::string("reset completed")}) {
        const std::string text = log.text();
        for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            EXPECT_EQ(text.substr(at, text.find('\n', at) - at).find(*issued.key), std::string::npos);
        }
    }
}

TEST_F(HubResetClient, TheHubsRefusalsReachTheCompletionAndOneResetRunsAtATime) {
    LogCapture log;
    RemoteAccessService& client = RemoteAccessService::sharedService();
    // A key the hub never issued.
    HubResetOutcome unknown;
    client.resetAgent("127.0.0.1", std::string("0123456789abcdef0123456789abcdef"), unknown.completion());
    ASSERT_TRUE(unknown.wait());
    ASSERT_TRUE(unknown.error);
    EXPECT_EQ(unknown.error->description, "Reset key expired prior to confirmation");
    EXPECT_TRUE(log.logged("RemoteAccessServiceResetHandler: request failed: " + unknown.error->text()));

    // A wrong key ends the pending one: the right one is then too late.
    HubResetOutcome issued;
    client.resetAgent("127.0.0.1", std::nullopt, issued.completion());
    ASSERT_TRUE(issued.wait());
    ASSERT_TRUE(issued.key);
    HubResetOutcome wrong;
    client.resetAgent("127.0.0.1", std::string("ffffffffffffffffffffffffffffffff"), wrong.completion());
    ASSERT_TRUE(wrong.wait());
    ASSERT_TRUE(wrong.error);
    EXPECT_EQ(wrong.error->description, "Reset key mismatch");
    HubResetOutcome late;
    client.resetAgent("127.0.0.1", issued.key, late.completion());
    ASSERT_TRUE(late.wait());
    ASSERT_TRUE(late.error);
    EXPECT_EQ(late.error->description, "Reset key expired prior to confirmation");

    // While one runs, a second is refused at once.
    HubResetOutcome first;
    HubResetOutcome second;
    client.resetAgent("127.0.0.1", std::nullopt, first.completion());
    client.resetAgent("127.0.0.1", std::nullopt, second.completion());
    EXPECT_EQ(second.calls.load(), 1);
    ASSERT_TRUE(second.error);
    EXPECT_TRUE(log.logged("Reset request is already being handled... Ignoring additional request"));
    ASSERT_TRUE(first.wait());
    EXPECT_TRUE(first.key);
    EXPECT_EQ(home(), "H-1");
}

TEST_F(HubResetClient, ANodeThatDoesNotPinTheHubNeverSendsTheKey) {
    LogCapture log;
    RemoteAccessService& client = RemoteAccessService::sharedService();
    HubResetOutcome issued;
    client.resetAgent("127.0.0.1", std::nullopt, issued.completion());
    ASSERT_TRUE(issued.wait());
    ASSERT_TRUE(issued.key);

    // Unpaired: no certificate of the hub is known, so the key is refused before anything is sent.
    TovrinConfiguration::shared().updateRemoteAccessCertificate(std::nullopt);
    HubResetOutcome unpinned;
    client.resetAgent("127.0.0.1", issued.key, unpinned.completion());
    EXPECT_EQ(unpinned.calls.load(), 1);  // at once, on this thread
    ASSERT_TRUE(unpinned.error);
    EXPECT_EQ(unpinned.error->domain, TovrinWebClient::errorDomain);
    EXPECT_EQ(unpinned.error->code, TovrinWebClient::errorCodeUntrustedHub);
    EXPECT_TRUE(log.logged("RemoteAccessServiceResetHandler: failed to initiate request: " + unpinned.error->text()));
    EXPECT_EQ(service->api().resetKey(), issued.key);  // the hub heard nothing

    // Pinned to another hub's certificate: the TLS handshake fails, and the hub hears nothing.
    std::string whyNot;
    const auto other = makeSelfSignedCertificate(tempPath("").string(), "other-hub", "Veltis Sync", "", &whyNot);
    ASSERT_TRUE(other) << whyNot;
    TovrinConfiguration::shared().updateRemoteAccessCertificate(other->certificatePEM());
    HubResetOutcome otherHub;
    client.resetAgent("127.0.0.1", issued.key, otherHub.completion());
    ASSERT_TRUE(otherHub.wait());
    EXPECT_TRUE(otherHub.error);
    EXPECT_FALSE(otherHub.key);
    EXPECT_EQ(service->api().resetKey(), issued.key);
    EXPECT_EQ(home(), "H-1");
}

}  // namespace
