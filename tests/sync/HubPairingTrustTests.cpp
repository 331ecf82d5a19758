// "--pair ADDRESS" without trust on first use, against the hub's own web service over TLS on
// loopback: the fingerprint of the certificate the hub presents (as openssl reads it), the three
// ways a node decides (a fingerprint given, the user on a terminal, neither), and a pairing pinned
// to the confirmed certificate from its first request, which a hub presenting another one never
// hears.

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <thread>
#include <mutex>
#include <vector>

#include "../webservice/HubApiFixture.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "platform/RunLoop.h"
#include "remoteaccess/RemoteAccessClientCredentials.h"
#include "remoteaccess/RemoteAccessHubTrust.h"
#include "remoteaccess/RemoteAccessService.h"
#include "remoteaccess/RemoteAccessServicePairingHandler.h"
#include "remoteaccess/RemoteAccessWebClient.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/TLSFixtures.h"
#include "support/TestFiles.h"
#include "sync/TovrinWebClient.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceIdentity.h"
#include "webservice/TovrinWebServiceInstance.h"

namespace {

// The hub and this node share one process: the hub's home is recorded, not activated.
class HubPairingTrust : public HubApiTest {
protected:
    void SetUp() override {
        HubApiTest::SetUp();
        TovrinGranule::setPairStateForTesting(1);
        RemoteAccessClientCredentials::clearClientAuthenticationToken();
        RemoteAccessClientCredentials::clearClientAuthenticationCookies();
        RemoteAccessServicePairingHandler::pollInterval = 0.1;
        // A node that has never met the hub knows no certificate of it.
        TovrinConfiguration::shared().updateRemoteAccessCertificate(std::nullopt);
        installed = RemoteAccessClientHooks::installed();
        RemoteAccessClientHooks hooks = installed;
        const std::int64_t port = tls->listenPort();
        hooks.makeWebClient = [port](const RemoteAccessHubEndpoint& endpoint) -> std::shared_ptr<RemoteAccessWebClient> {
            return TovrinWebClient::clientWithHost(TovrinWebClientHost::host(endpoint.address, port, endpoint.identifier, endpoint.authToken, endpoint.ssl));
        };
        hooks.activateConfigurationPackage = [this](const Bytes&) {
            ++activated;
            return true;
        };
        hooks.setPairingInProgress = [](bool) {};
        // The hub's home names the hub's certificate (the node's configuration, shared with the hub
        // here, does not).
        hooks.certificateOfConfigurationPackage = [](const Bytes&) { return TovrinWebServiceIdentity::certificatePEM(); };
        RemoteAccessClientHooks::install(hooks);
    }
    void TearDown() override {
        RemoteAccessService::sharedService().cancelPairing();
        RemoteAccessService::sharedService().closeConnections();
        RemoteAccessServicePairingHandler::expectHubCertificate("127.0.0.1", std::nullopt);
        RemoteAccessClientHooks::install(installed);
        RemoteAccessServicePairingHandler::pollInterval = 2.5;
        RemoteAccessClientCredentials::clearClientAuthenticationToken();
        RemoteAccessClientCredentials::clearClientAuthenticationCookies();
        TovrinConfiguration::shared().setVeltisControlEmail(std::nullopt, std::nullopt);
        service->authenticator().clearPendingPairingTransactions();
        TovrinConfiguration::shared().waitForSaves();
        TovrinGranule::setPairStateForTesting(std::nullopt);
        HubApiTest::TearDown();
    }

    // The fingerprint of the certificate the hub's TLS port presents, as openssl reads it.
    std::string opensslFingerprint() const {
        std::string output;
        LocalServers::run({"sh", "-c",
                           "openssl s_client -connect 127.0.0.1:" + std::to_string(tls->listenPort()) +
                               " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256"},
                          &output);
        const std::size_t equals = output.find('=');
        if (equals == std::string::npos) return {};
        std::string fingerprint = output.substr(equals + 1);
        while (!fingerprint.empty() && std::isspace(static_cast<unsigned char>(fingerprint.back()))) fingerprint.pop_back();
        return fingerprint;
    }
    RemoteAccessHubTrust::Decision decide(const std::optional<std::string>& given, int input = -1, int output = -1) const {
        std::optional<RemoteAccessHubTrust::Decision> decision;
        // It blocks (handshake, the user): off the main loop, which the hub's TLS port needs.
        std::thread worker([&] { decision = RemoteAccessHubTrust::decide("127.0.0.1", tls->listenPort(), given, input, output); });
        worker.join();
        return *decision;
    }
    bool hubHeardOfThisNode() {
        const std::string self = TovrinApplication::shared().localSenderID();
        return TovrinConfiguration::shared().haveRemoteAccessPairedDeviceWithID(self) ||
               service->authenticator().pendingPairingRequestMatchingWithBlock([](const auto&) { return true; }).has_value();
    }
    struct PairingResult {
        std::atomic<int> calls{0};
        std::atomic<bool> success{false};
        RemoteAccessService::PairingCompletion completion() {
            return [this](bool ok, bool) {
                success = ok;
                ++calls;
            };
        }
    };

    std::atomic<int> activated{0};
    RemoteAccessClientHooks installed;
};

TEST_F(HubPairingTrust, AGivenFingerprintOfTheHubPairsPinnedToItsCertificate) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"openssl", "sh"}, &whyNot)) GTEST_SKIP() << whyNot;
    const std::string presented = opensslFingerprint();
    ASSERT_EQ(presented.size(), 95u) << presented;
    EXPECT_EQ(RemoteAccessHubTrust::sha256Fingerprint(TovrinWebServiceIdentity::certificatePEM().value_or("")), presented);

    // As a user types it: lower case, without colons.
    std::string typed;
    for (char c : presented)
        if (c != ':') typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const RemoteAccessHubTrust::Decision decision = decide(typed);
    ASSERT_TRUE(decision.pair) << decision.message;
    EXPECT_EQ(decision.fingerprint, presented);
    ASSERT_TRUE(decision.certificate);

    // The pairing, pinned to that certificate from its first request.
    RemoteAccessServicePairingHandler::expectHubCertificate("127.0.0.1", decision.certificate);
    PairingResult paired;
    RemoteAccessService::sharedService().pairWithAgent("127.0.0.1", std::nullopt, paired.completion());
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return paired.calls.load() > 0; }, 20.0));
    EXPECT_TRUE(paired.success.load());
    EXPECT_EQ(activated.load(), 1);
    EXPECT_TRUE(TovrinConfiguration::shared().haveRemoteAccessPairedDeviceWithID(TovrinApplication::shared().localSenderID()));
}

TEST_F(HubPairingTrust, AnotherFingerprintRefusesAndAnotherCertificateHearsNothing) {
    std::string whyNot;
    const auto other = makeSelfSignedCertificate(tempPath("").string(), "impostor", "Veltis Sync", "", &whyNot);
    ASSERT_TRUE(other) << whyNot;
    const std::optional<std::string> otherFingerprint = RemoteAccessHubTrust::sha256Fingerprint(other->certificatePEM());
    ASSERT_TRUE(otherFingerprint);
    const std::string presented = RemoteAccessHubTrust::sha256Fingerprint(TovrinWebServiceIdentity::certificatePEM().value_or("")).value_or("");

    const RemoteAccessHubTrust::Decision decision = decide(otherFingerprint);
    EXPECT_FALSE(decision.pair);
    EXPECT_EQ(decision.message, "not pairing: the hub at 127.0.0.1 presents the certificate with SHA-256 fingerprint " + presented +
                                    ", not the one given (" + *otherFingerprint + ")");

    // A hub that presents another certificate than the confirmed one (it changed since, or another
    // machine answers) gets no request at all: not the first, which would carry the cloud account.
    TovrinConfiguration::shared().setVeltisControlEmail(std::string("owner@example.com"), std::string("cloud-secret"));
    RemoteAccessServicePairingHandler::expectHubCertificate("127.0.0.1", other->certificatePEM());
    PairingResult paired;
    RemoteAccessService::sharedService().pairWithAgent("127.0.0.1", Bytes{'p', 'k', 'g'}, paired.completion());
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return paired.calls.load() > 0; }, 20.0));
    EXPECT_FALSE(paired.success.load());
    EXPECT_FALSE(hubHeardOfThisNode());
    EXPECT_EQ(activated.load(), 0);
    EXPECT_FALSE(RemoteAccessService::sharedService().haveClientAuthenticationToken());

    // The expectation went with that pairing: the next one is not pinned by it.
    RemoteAccessServicePairingHandler::expectHubCertificate("127.0.0.1", std::nullopt);
}

TEST_F(HubPairingTrust, WithoutAFingerprintTheUserConfirmsOnATerminalOrNothingIsPaired) {
    const std::string presented = RemoteAccessHubTrust::sha256Fingerprint(TovrinWebServiceIdentity::certificatePEM().value_or("")).value_or("");
    ASSERT_FALSE(presented.empty());

    // No terminal (a pipe, as under a service manager): refused, and the message names the fingerprint.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const RemoteAccessHubTrust::Decision unattended = decide(std::nullopt, pipeEnds[0], pipeEnds[1]);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    EXPECT_FALSE(unattended.pair);
    EXPECT_EQ(unattended.message, "not pairing: the hub at 127.0.0.1 presents the certificate with SHA-256 fingerprint " + presented +
                                      "; check it against the hub's and pass it with --hub-fingerprint, or run on a terminal to confirm it");

    // On a terminal the question shows the fingerprint; only a yes pairs.
    struct Answer {
        const char* typed;
        bool pair;
    };
    for (const Answer& answer : {Answer{"yes\r\n", true}, Answer{"Y\n", true}, Answer{"n\n", false}, Answer{"\n", false}}) {
        int controller = -1;
        int terminal = -1;
        ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
        ASSERT_GT(::write(controller, answer.typed, std::strlen(answer.typed)), 0);
        const RemoteAccessHubTrust::Decision asked = decide(std::nullopt, terminal, terminal);
        // What the terminal shows (the echo of the answer, the question) comes in pieces.
        std::string shown;
        pollfd readable{controller, POLLIN, 0};
        while (shown.find("[y/N]") == std::string::npos && ::poll(&readable, 1, 2000) > 0) {
            char piece[1024];
            const ssize_t count = ::read(controller, piece, sizeof piece);
            if (count <= 0) break;
            shown.append(piece, static_cast<std::size_t>(count));
        }
        ::close(terminal);
        ::close(controller);
        EXPECT_EQ(asked.pair, answer.pair) << answer.typed;
        EXPECT_NE(shown.find(presented), std::string::npos) << shown;
        if (!answer.pair) {
            EXPECT_EQ(asked.message, "not pairing: the fingerprint " + presented + " of the hub at 127.0.0.1 was not confirmed");
        }
    }
}

TEST_F(HubPairingTrust, AHubWhoseCertificateCannotBeReadIsRefused) {
    // A port where nothing listens.
    const int port = LocalServers::freeLoopbackPort();
    std::string whyNot;
    EXPECT_FALSE(RemoteAccessHubTrust::presentedCertificate("127.0.0.1", port, 2.0, &whyNot));
    EXPECT_NE(whyNot.find("cannot connect to 127.0.0.1 port " + std::to_string(port)), std::string::npos) << whyNot;
    const RemoteAccessHubTrust::Decision decision = RemoteAccessHubTrust::decide("127.0.0.1", port, std::nullopt, -1, -1);
    EXPECT_FALSE(decision.pair);
    EXPECT_EQ(decision.message.rfind("not pairing: the certificate of the hub at 127.0.0.1 cannot be read: ", 0), 0u) << decision.message;

    // Fingerprints as users write them; anything but 32 bytes of hex is none.
    const std::string canonical = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
    EXPECT_EQ(RemoteAccessHubTrust::normalizedFingerprint("abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789\n"), canonical);
    EXPECT_EQ(RemoteAccessHubTrust::normalizedFingerprint(canonical), canonical);
    EXPECT_FALSE(RemoteAccessHubTrust::normalizedFingerprint("abcdef"));
    EXPECT_FALSE(RemoteAccessHubTrust::normalizedFingerprint(canonical + ":00"));
    EXPECT_FALSE(RemoteAccessHubTrust::normalizedFingerprint("zz" + canonical.substr(2)));
    EXPECT_FALSE(RemoteAccessHubTrust::sha256Fingerprint("not a certificate"));
}

}  // namespace
