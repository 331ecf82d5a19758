// The application's service browser, made by the discovery folder.
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
#include "discovery/CloudServiceEntries.h"
#include "net/URLConnection.h"
#include "support/TLSFixtures.h"
#include "support/TestFiles.h"
#include "foundation/StringHelpers.h"
#include "protocols/ServiceBrowserNotices.h"
#include "support/NetworkNamespace.h"
#include "support/ConfigurationFixtures.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"

namespace {

// Nothing listens on the discard port of loopback: the revocation fails there and goes nowhere else.
constexpr const char* kRevocationURL = "http://127.0.0.1:9/oauth/revoke?token=";

// Type, exact URL and the DELETE method must all match in the same item. The tests ask before they
// run the main loop, since the item leaves the queue once its request has ended.
bool revocationQueued(ServiceBrowser& browser, const std::string& url) {
    for (const URLQueueItem& item : browser.fetchQueue().urlQueue()) {
        if (item.requestType == DescriptionRequestType::TokenRevocation && item.urlString == url && item.replaceMethod == "DELETE") return true;
    }
    return false;
}

}  // namespace

// The token is part of the URL's query, so a log line that printed the whole URL would give it
// away. The log is searched after the queue has drained, which takes in the lines written when the
// connection fails.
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
    // The browser is shared by the whole process, the test above included. A token text of its own
    // keeps an entry left by that test from being taken for this one.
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
    // The configuration gets a mutable copy that can take the manifest, while the local dictionary
    // stays as it is and serves to find the controller. That is why the check further down asks
    // deviceByUUID.
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make({device.mutableCopy()})}})}));
    ServiceBrowser& browser = TovrinApplication::shared().serviceBrowser();
    browser.reconcileRecognizedService(
        MutableDictionary::make({{"address", "127.0.0.1"}, {"persistent", "SYS-0042"}, {"brand", "Somfy"}, {"dtype", 12}, {"type", 7}}));
    // The notices have to be in place before parseReceived runs, as they are the parser's way to
    // the browser.
    ServiceBrowser::installParserNotices();

    const std::shared_ptr<CommandController> controller = TovrinApplication::shared().controllerForDevice(Value(device));
    ASSERT_TRUE(controller);
    const auto parser = CommandParser::commandParserWithDelegate(nullptr, {}, feedbackRoutingTable());
    // No server is involved: the reply is handed to the parser as bytes. Each string in result
    // becomes a dictionary of its own, so "01.02.03" ends up as an entry whose address is
    // 01.02.03, in the order of the reply.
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

    // The notices and the controllers belong to the process and not to this test, so they are
    // taken down before another test runs.
    parser->detach();
    ServiceBrowserNotices::install(nullptr);
    TovrinApplication::shared().closeAllControllers();
}

// Ring's token endpoint on loopback inside the test's namespace: oauth.ring.com is 127.0.0.1 there
// (the namespace's own /etc/hosts), and its certificate is one of the tests' CA.
class RingTokenEndpoint {
public:
    // The answers in turn, the last one again; "401 {...}" is answered with that status.
    static std::unique_ptr<RingTokenEndpoint> start(const std::vector<std::string>& answers, std::string* whyNot) {
        // Call start only inside the test's own namespace, because further down it mounts a file
        // over /etc/hosts. A null result means that no endpoint came up.
        const TestCertificates* certificates = LocalServers::certificates(whyNot);
        if (!certificates) return nullptr;
        const std::string d = certificates->directory;
        const std::string key = d + "/ring.key", certificate = d + "/ring.pem", request = d + "/ring.csr", names = d + "/ring.ext";
        // The stream is a temporary, so the file is closed and complete at the end of the
        // statement, before openssl reads it. TLS clients compare the host they asked for with
        // subjectAltName, so the name in the request's CN would not be enough.
        std::ofstream(names) << "subjectAltName=DNS:oauth.ring.com\nextendedKeyUsage=serverAuth\n";
        std::ofstream(d + "/hosts") << "127.0.0.1 localhost\n127.0.0.1 oauth.ring.com\n";
        // The commands build on each other and stop at the first failure: a key with its signing
        // request, then the certificate signed by the tests' CA, and last the mount, so that the
        // name leads to loopback only once the certificate exists.
        if (!LocalServers::run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                                "-out", request, "-subj", "/CN=oauth.ring.com"}) ||
            !LocalServers::run({"openssl", "x509", "-req", "-in", request, "-CA", certificates->caCertificate, "-CAkey", d + "/ca.key",
                                "-CAcreateserial", "-out", certificate, "-days", "2", "-extfile", names}) ||
            !LocalServers::run({"mount", "--bind", d + "/hosts", "/etc/hosts"})) {
            *whyNot = "the endpoint's certificate or its host name could not be made";
            return nullptr;
        }
        std::unique_ptr<RingTokenEndpoint> endpoint(new RingTokenEndpoint);
        // 443 is the default port of HTTPS, so a URL for oauth.ring.com that names no port arrives
        // here.
        std::vector<std::string> argv = {"python3", (fixturesDirectory() / "discovery" / "ring-token-peer.py").string(), "127.0.0.1",
                                          "443", certificate, key};
        argv.insert(argv.end(), answers.begin(), answers.end());
        endpoint->peer = ChildProcess::start(argv, whyNot);
        // Waiting for READY keeps a test from sending its request before the peer is prepared to
        // answer it.
        if (!endpoint->peer || !endpoint->peer->waitForOutput("READY", 30)) return nullptr;
        // This setting belongs to URLConnection as a whole and not to the endpoint, and the
        // destructor replaces it. A test therefore has to keep its endpoint until the last request
        // is done, or the certificate from the tests' CA is no longer accepted.
        URLConnection::setTrustedCertificatesFile(certificates->caCertificate);
        return endpoint;
    }
    ~RingTokenEndpoint() { URLConnection::setTrustedCertificatesFile(""); }

    std::unique_ptr<ChildProcess> peer;

private:
    RingTokenEndpoint() = default;
};

// An activity controller's request for a Ring token (its cloud refused a command) reaches the
// application's browser through the requests discovery installs, from any thread: the account's
// credentials (the password from the secret store) go to the token endpoint, and its answer is
// kept in the secret store for the device.
TEST(ApplicationServiceBrowser, ActivityControllersTokenRequestsReachTheRingEndpoint) {
    RUN_INSIDE_OWN_NETWORK();
    const std::string answer = R"({"access_token":"ring-access-1","refresh_token":"ring-refresh-1","token_type":"Bearer"})";
    std::string whyNot;
    const auto endpoint = RingTokenEndpoint::start({answer}, &whyNot);
    ASSERT_TRUE(endpoint) << whyNot;
    installHubConfiguration(MutableArray::make());
    // The password is stored under the device's uuid. The device dictionary holds a user name in
    // auth1 but no password, so the one in the posted body has to come from this store.
    ASSERT_TRUE(DeviceSecrets::setPassword("RING-1", "ring pass&word"));
    ServiceBrowser::installTokenRequests();
    const Dictionary device = Dictionary::make({{"uuid", "RING-1"}, {"auth1", "me@example.com"}, {"codesetuuid", kCodeSetRing}});
    // The main thread waits in join and runs no loop meanwhile, so the call must return without
    // needing the main loop; the waits below turn it afterwards. The join also keeps device,
    // captured by reference, alive for as long as the thread uses it.
    std::thread([&] { ServiceBrowserTokenRequests::installedShared()->getRingAccessToken(device); }).join();

    // The peer prints method, path and body on one line. The & inside the password must arrive
    // escaped, since a bare one would end the form field after "ring pass". The closing newline
    // makes the match reach the end of the body.
    const std::string posted = "POST /oauth/token username=" + percentEscaped("me@example.com") + "&scope=client&password=" +
                               percentEscaped("ring pass&word") + "&client_id=bell_standard_tablets&grant_type=password\n";
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return endpoint->peer->output().find(posted) != std::string::npos; }, 30))
        << endpoint->peer->output();
    // Seeing the request at the peer says nothing yet about its answer, hence a second wait. What
    // is stored is the full text of the answer, not just its access_token.
    ASSERT_TRUE(RunLoop::main().runUntil(
        [&] { return CloudServiceEntries::storedToken(DescriptionRequestType::RingToken, Value(device)) == answer; }, 30));
    ServiceBrowserTokenRequests::install(nullptr);
    DeviceSecrets::removeSecretsForDeviceUUID("RING-1");
}

// The account refuses the next request (a changed password): the token kept from the last good
// answer stays, and the log says that the request was refused, without the secrets the answer held.
TEST(ApplicationServiceBrowser, ARefusedRingTokenRequestKeepsTheTokenItHad) {
    RUN_INSIDE_OWN_NETWORK();
    const std::string good = R"({"access_token":"ring-access-1","refresh_token":"ring-refresh-1","token_type":"Bearer"})";
    // The refusal carries an access_token of its own. Code that looked for that field without
    // minding the status would replace the kept token, and the comparison with good would fail.
    const std::string refused = R"(401 {"error":"invalid_grant","access_token":"ring-refused-secret"})";
    std::string whyNot;
    const auto endpoint = RingTokenEndpoint::start({good, refused}, &whyNot);
    ASSERT_TRUE(endpoint) << whyNot;
    installHubConfiguration(MutableArray::make());
    ASSERT_TRUE(DeviceSecrets::setPassword("RING-1", "ring pass&word"));
    ServiceBrowser::installTokenRequests();
    const Dictionary device = Dictionary::make({{"uuid", "RING-1"}, {"auth1", "me@example.com"}, {"codesetuuid", kCodeSetRing}});
    const auto stored = [&] { return CloudServiceEntries::storedToken(DescriptionRequestType::RingToken, Value(device)); };
    ServiceBrowserTokenRequests::installedShared()->getRingAccessToken(device);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return stored() == good; }, 30)) << endpoint->peer->output();

    // Capturing starts after the good answer is stored, so the line waited for belongs to the
    // refused request.
    LogCapture log;
    ServiceBrowserTokenRequests::installedShared()->getRingAccessToken(device);
    // A refusal leaves the store as it was, so there is no change to wait for there. The log line
    // marks the end of the request instead, and it takes invalid_grant from the answer's error
    // field.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return log.logged("Token Reply: refused with status 401 (invalid_grant); the kept token stays"); }, 30))
        << log.text() << endpoint->peer->output();
    EXPECT_EQ(stored(), good);
    EXPECT_FALSE(log.contains("ring-refused-secret")) << log.text();
    ServiceBrowserTokenRequests::install(nullptr);
    DeviceSecrets::removeSecretsForDeviceUUID("RING-1");
}
