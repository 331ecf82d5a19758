// The web client's event stream ("/api/v1/stream") against the hub's own web service over TLS on
// loopback: it opens only to a hub whose certificate the client pins, and only once at a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "../webservice/HubApiFixture.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "platform/RunLoop.h"
#include "remoteaccess/RemoteAccessClientCredentials.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "sync/TovrinWebClient.h"
#include "webservice/TovrinWebServiceIdentity.h"
#include "webservice/TovrinWebServiceInstance.h"

namespace {

class WebClientEventStream : public HubApiTest {
protected:
    void TearDown() override {
        RemoteAccessClientCredentials::clearClientAuthenticationCookies();
        TovrinConfiguration::shared().updateRemoteAccessCertificate(std::nullopt);
        HubApiTest::TearDown();
    }
    std::shared_ptr<TovrinWebClient> clientFor(bool ssl) const {
        return TovrinWebClient::clientWithHost(TovrinWebClientHost::host(
            "127.0.0.1", ssl ? tls->listenPort() : plain->listenPort(), TovrinApplication::shared().localSenderID(), std::string("a-token"), ssl));
    }
    TovrinWebClient::StreamHandler recorder() {
        return [this](std::int64_t kind, const std::optional<Bytes>&, const std::optional<Error>&) {
            std::lock_guard lock(mutex);
            kinds.push_back(kind);
        };
    }
    std::vector<std::int64_t> heard() {
        std::lock_guard lock(mutex);
        return kinds;
    }

    std::mutex mutex;
    std::vector<std::int64_t> kinds;
};

TEST_F(WebClientEventStream, WithoutAPinnedTLSHubItDoesNotOpen) {
    ASSERT_FALSE(TovrinConfiguration::shared().remoteAccessCertificate());
    const std::optional<Error> unknown = clientFor(true)->registerEventStreamHandler(recorder());
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->code, TovrinWebClient::errorCodeUntrustedHub);

    // A certificate is no use on a plain endpoint.
    auto plainClient = clientFor(false);
    plainClient->setExpectedCertificate(TovrinWebServiceIdentity::certificatePEM());
    const std::optional<Error> notTLS = plainClient->registerEventStreamHandler(recorder());
    ASSERT_TRUE(notTLS);
    EXPECT_EQ(notTLS->code, TovrinWebClient::errorCodeUntrustedHub);
    EXPECT_FALSE(plainClient->sendEventStreamData(bytesFromString("{}"), [] { ADD_FAILURE() << "nothing was written"; }));
}

TEST_F(WebClientEventStream, AHubWithAnotherCertificateNeverGetsTheCookie) {
    std::string whyNot;
    const TestCertificates* certificates = LocalServers::certificates(&whyNot);
    if (!certificates) GTEST_SKIP() << whyNot;
    std::ifstream file(certificates->selfSignedCertificate);
    const std::string foreign(std::istreambuf_iterator<char>(file), {});
    ASSERT_FALSE(foreign.empty());

    LogCapture log;
    RemoteAccessClientCredentials::saveClientAuthenticationCookies({{"ra", "stream-cookie-value"}});
    auto client = clientFor(true);
    client->setExpectedCertificate(foreign);
    ASSERT_FALSE(client->registerEventStreamHandler(recorder()));
    // One stream at a time.
    const std::optional<Error> second = client->registerEventStreamHandler(recorder());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->code, TovrinWebClient::errorCodeStreamRegistered);

    // The TLS handshake fails on the pinned key (a failure, kind 4), so the upgrade request with
    // the cookie is never written; a hub that had read it would have refused it (a close alone).
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return !heard().empty(); }, 60.0));
    const std::vector<std::int64_t> kinds = heard();
    EXPECT_EQ(kinds.front(), 4);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 1), 0);
    EXPECT_FALSE(log.contains("Handshake answered"));
    EXPECT_FALSE(client->haveEventStream());
    EXPECT_FALSE(log.contains("stream-cookie-value"));
    // Gone, it may be opened anew.
    EXPECT_FALSE(client->registerEventStreamHandler(recorder()));
    client->unregisterEventStreamHandler();
}

}  // namespace
