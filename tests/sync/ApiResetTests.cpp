// The two-step reset of the hub: a key issued by the first call, confirmed by the second within
// its lifetime, then an empty home under a new identifier with a new agent certificate. Lifetimes
// are shortened through the API's test timing instead of waiting 30 s.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "config/TovrinConfiguration.h"
#include "platform/RunLoop.h"
#include "support/LocalServers.h"
#include "support/TestFiles.h"
#include "webservice/HubApiFixture.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceIdentity.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "remoteaccess/TovrinRemoteAccessUtils.h"
#include "sync/TovrinSync.h"
#include "config/TovrinApplication.h"

namespace {

std::string withoutSpace(const std::string& text) {
    std::string compact;
    for (char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
    }
    return compact;
}

// The PEM certificate a TLS port presents, whitespace removed; empty when none could be read.
std::string presentedCertificate(std::uint16_t port) {
    std::string output;
    LocalServers::run({"sh", "-c", "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " </dev/null 2>/dev/null | openssl x509"},
                      &output);
    return withoutSpace(output);
}

constexpr const char* kInitiated = "Reset initiated, call the reset endpoint again with the provided key to confirm";

}  // namespace

class ApiResetTest : public HubApiTest {
protected:
    void SetUp() override {
        HubApiTest::SetUp();
        // The key lives long enough for the test's calls; the reset follows its confirmation at once.
        service->api().setResetTimingForTesting(30.0, 0.01);
        // The hub's own agent entry, refreshed when the new home is installed, is not what these
        // tests are about.
        TovrinRemoteAccessUtils::setAgentRecordingForTesting(false);
    }
    void TearDown() override {
        // A confirmed reset must have run before the next test installs its home.
        runFor(0.1);
        TovrinRemoteAccessUtils::setAgentRecordingForTesting(true);
        HubApiTest::TearDown();
    }

    Reply reset(const std::string& body, const TovrinWebServiceRequest::Peer& peer = homePeer(), const std::vector<std::string>& headers = {}) {
        return call("POST", "/api/v1/reset", body, headers, peer, tls);
    }
    static std::string keyOf(const Reply& reply) { return reply.json.objectForKey("data").objectForKey("key").asString().value_or(""); }
    static bool hasCertificate() {
        return !TovrinConfiguration::shared().tovrinData().objectForKey("remoteAccess").objectForKey("pemCertificate").isNil();
    }
    // The announcement of the new certificate is the last thing a reset does.
    std::size_t certificateAnnouncements() const { return announcementsMentioning("pemCertificate"); }
    static std::string home() { return TovrinConfiguration::shared().tovrinData().objectForKey("home").asString().value_or(""); }
};

TEST_F(ApiResetTest, ConfirmedResetEmptiesTheHomeAndMakesANewCertificate) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    const std::optional<std::string> oldCertificate = TovrinWebServiceIdentity::certificatePEM();
    ASSERT_TRUE(oldCertificate);  // the TLS instance made one
    // The file in which older versions kept remotes goes with the home.
    const std::filesystem::path legacyRemotes = std::filesystem::path(TovrinApplication::shared().settingsDirectory()) / "TovrinRemotes.plist";
    writeText(legacyRemotes, "<plist><array/></plist>");

    const Reply issued = curl({"-X", "POST", url("/api/v1/reset", true)});
    ASSERT_EQ(issued.status, 200) << issued.body;
    EXPECT_EQ(issued.json.objectForKey("message").asString(), kInitiated);
    const std::string key = keyOf(issued);
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{32}"))) << key;
    EXPECT_EQ(service->api().resetKey(), key);

    const Reply confirmed = curl({"--data-binary", R"({"key": ")" + key + R"("})", url("/api/v1/reset", true)});
    EXPECT_EQ(confirmed.status, 200);
    EXPECT_EQ(confirmed.body, R"({"data":{},"code":200,"status":"success"})");
    EXPECT_FALSE(service->api().resetKey());

    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    ASSERT_TRUE(runUntil([&] { return home() != "H-1"; }, 5.0));
    const Dictionary document = configuration.tovrinData();
    EXPECT_EQ(home().size(), 36u);
    EXPECT_EQ(document.objectForKey("version"), Value(74));
    EXPECT_EQ(document.objectForKey("sync"), Value(0));
    EXPECT_EQ(document.objectForKey("rooms").count(), 0u);
    EXPECT_FALSE(document.objectForKey("state"));
    EXPECT_FALSE(configuration.activityByUUID("A-1"));
    EXPECT_TRUE(std::filesystem::exists(TovrinConfiguration::configurationFilePath()));
    EXPECT_FALSE(std::filesystem::exists(legacyRemotes));

    // The new certificate is the one the TLS port now has on file, and the document holds it.
    ASSERT_TRUE(runUntil([&] { return hasCertificate() && certificateAnnouncements() == 1; }, 10.0));
    const std::optional<std::string> newCertificate = TovrinWebServiceIdentity::certificatePEM();
    ASSERT_TRUE(newCertificate);
    EXPECT_NE(*newCertificate, *oldCertificate);
    EXPECT_EQ(configuration.tovrinData().objectForKey("remoteAccess").objectForKey("pemCertificate"), Value(*newCertificate));
    EXPECT_EQ(configuration.tovrinData().objectForKey("remoteAccess").objectForKey("enabled"), Value(true));
}

TEST_F(ApiResetTest, KeyExpiresAfterItsLifetime) {
    service->api().setResetTimingForTesting(0.1, 0.01);
    const std::string key = keyOf(reset(""));
    ASSERT_FALSE(key.empty());
    EXPECT_TRUE(runUntil([&] { return !service->api().resetKey(); }, 5.0));
    const Reply late = reset(R"({"key": ")" + key + R"("})");
    EXPECT_EQ(late.status, 400);
    EXPECT_EQ(late.body, R"({"data":{},"code":400,"status":"fail","message":"Reset key expired prior to confirmation"})");
    runFor(0.1);
    EXPECT_EQ(home(), "H-1");
}

TEST_F(ApiResetTest, AnExpiryArmedForAnEarlierKeyLeavesALaterKeyAlone) {
    service->api().setResetTimingForTesting(0.1, 0.01);
    reset("");
    reset("");  // mismatch: clears the first key and cancels its expiry
    service->api().setResetTimingForTesting(30.0, 0.01);
    const std::string second = keyOf(reset(""));
    ASSERT_FALSE(second.empty());
    runFor(0.4);  // the first key's expiry fires meanwhile
    EXPECT_EQ(service->api().resetKey(), second);
}

TEST_F(ApiResetTest, AKeyIsGoodForOneAttempt) {
    const std::string key = keyOf(reset(""));
    const Reply wrong = reset(R"({"key": "00000000000000000000000000000000"})");
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.json.objectForKey("message").asString(), "Reset key mismatch");
    const Reply right = reset(R"({"key": ")" + key + R"("})");
    EXPECT_EQ(right.status, 400);
    EXPECT_EQ(right.json.objectForKey("message").asString(), "Reset key expired prior to confirmation");
    runFor(0.1);
    EXPECT_EQ(home(), "H-1");
}

TEST_F(ApiResetTest, BadInputCountsAsAMissingKey) {
    struct Case {
        std::string body;
        std::string message;
    } cases[] = {
        {"", "Reset key mismatch"},                 // a second issuing call
        {R"({"key": 5})", "Reset key mismatch"},    // a number is no key
        {R"(["key"])", "Reset key mismatch"},       // not an object
        {R"({"key": null})", "Reset key mismatch"},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(keyOf(reset("")).empty()) << c.body;
        const Reply reply = reset(c.body);
        EXPECT_EQ(reply.status, 400) << c.body;
        EXPECT_EQ(reply.json.objectForKey("message").asString(), c.message) << c.body;
        EXPECT_FALSE(service->api().resetKey()) << c.body;
    }
    // A key presented when none is pending.
    EXPECT_EQ(reset(R"({"key": "abc"})").json.objectForKey("message").asString(), "Reset key expired prior to confirmation");
}

TEST_F(ApiResetTest, PlainPortRedirectsAndLeavesThePendingKey) {
    const std::string key = keyOf(reset(""));
    const Reply redirected = call("POST", "/api/v1/reset", R"({"key": "wrong"})");
    EXPECT_EQ(redirected.status, 307);
    EXPECT_EQ(redirected.header("Location"), "https://127.0.0.1:" + std::to_string(tls->listenPort()) + "/api/v1/reset");
    EXPECT_EQ(service->api().resetKey(), key);
}

TEST_F(ApiResetTest, FromOutsideTheHomeNetworkTheCookieIsNeeded) {
    const Reply refused = reset("", outsidePeer());
    EXPECT_EQ(refused.status, 401);
    EXPECT_FALSE(service->api().resetKey());
    const std::string key = keyOf(reset("", outsidePeer(), {cookieHeader()}));
    EXPECT_FALSE(key.empty());
    // Nor can an outsider without cookie spend the pending key.
    EXPECT_EQ(reset(R"({"key": "x"})", outsidePeer()).status, 401);
    EXPECT_EQ(service->api().resetKey(), key);
}

TEST_F(ApiResetTest, RacingConfirmationsResetOnce) {
    for (int round = 0; round < 5; ++round) {
        const std::string key = keyOf(reset(""));
        ASSERT_FALSE(key.empty());
        std::atomic<int> confirmed{0};
        std::atomic<int> refused{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                const Reply reply = reset(R"({"key": ")" + key + R"("})");
                (reply.status == 200 ? confirmed : refused)++;
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(confirmed.load(), 1) << "round " << round;
        EXPECT_EQ(refused.load(), 7) << "round " << round;
        // The confirmed reset runs on the main loop and makes its certificate in the background; let
        // both finish before the next round.
        ASSERT_TRUE(runUntil([&] { return home() != "H-1" && certificateAnnouncements() == static_cast<std::size_t>(round + 1); }, 10.0));
        installHome();
    }
}

// The reset through the hub's own running web service: the service is restarted on the ports it
// served, with one new certificate that both its TLS port and the document hold.
TEST_F(ApiResetTest, RunningHubServiceComesBackOnItsPortsWithOneNewCertificate) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl", "openssl", "sh"}, &whyNot)) GTEST_SKIP() << whyNot;
    TovrinSync& sync = TovrinApplication::shared().tovrinSync();
    sync.startWebServiceOnPorts(0, 0);
    struct StopService {
        TovrinSync& sync;
        ~StopService() { sync.stopWebService(); }
    } stopService{sync};
    const std::shared_ptr<TovrinWebService> running = sync.webService();
    ASSERT_TRUE(running);
    running->api().setResetTimingForTesting(30.0, 0.01);
    std::uint16_t plainPort = 0;
    std::uint16_t tlsPort = 0;
    for (const auto& instance : running->instances()) (instance->useSSL() ? tlsPort : plainPort) = instance->listenPort();
    ASSERT_NE(plainPort, 0);
    ASSERT_NE(tlsPort, 0);
    const std::string oldCertificate = withoutSpace(TovrinWebServiceIdentity::certificatePEM().value_or(""));
    ASSERT_EQ(presentedCertificate(tlsPort), oldCertificate);

    const std::string resetURL = "https://127.0.0.1:" + std::to_string(tlsPort) + "/api/v1/reset";
    const std::string key = keyOf(curl({"-X", "POST", resetURL}));
    ASSERT_FALSE(key.empty());
    ASSERT_EQ(curl({"--data-binary", R"({"key": ")" + key + R"("})", resetURL}).status, 200);

    ASSERT_TRUE(runUntil([&] { return home() != "H-1" && hasCertificate(); }, 10.0));
    const std::shared_ptr<TovrinWebService> restarted = sync.webService();
    ASSERT_TRUE(restarted);
    EXPECT_NE(restarted, running);
    ASSERT_TRUE(runUntil([&] { return restarted->sslPort() == tlsPort; }, 10.0));
    runFor(0.5);  // a second certificate, had one been made, would land meanwhile

    const std::string documentCertificate =
        withoutSpace(TovrinConfiguration::shared().tovrinData().objectForKey("remoteAccess").objectForKey("pemCertificate").asString().value_or(""));
    EXPECT_NE(documentCertificate, oldCertificate);
    EXPECT_EQ(withoutSpace(TovrinWebServiceIdentity::certificatePEM().value_or("")), documentCertificate);
    EXPECT_EQ(presentedCertificate(tlsPort), documentCertificate);
    EXPECT_EQ(certificateAnnouncements(), 1u);

    // The plain port answers again and describes the new home.
    const Reply description = curl({"http://127.0.0.1:" + std::to_string(plainPort) + TovrinSync::upnpDevicePath});
    EXPECT_EQ(description.status, 200);
    EXPECT_NE(description.body.find("uuid:" + home()), std::string::npos) << description.body;
}
