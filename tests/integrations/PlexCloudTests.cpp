// The media-server account against a fake account service and media server (python3, https on
// loopback with the test CA): sign-in, the server list, where credentials and tokens may go and
// where they are kept, the media-server entries of the configuration, and the client probe.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <tuple>

#include "config/TovrinApplication.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "devices/MediaServerAccount.h"
#include "integrations/PlexCloud.h"
#include "integrations/PlexMediaServer.h"
#include "integrations/PlexServerDevice.h"
#include "net/URLConnection.h"
#include "platform/JSONSerialization.h"
#include "platform/Keychain.h"
#include "support/ConfigurationFixtures.h"
#include "support/LocalServers.h"
#include "support/TLSFixtures.h"
#include "support/TestFiles.h"
#include "support/URLConnectionTestSupport.h"

namespace {

// Runs the account client over real https against a python process that answers from a table of
// routes and whose printed output lists the requests it got. The fixture starts that process,
// points the client at it and installs a one-room configuration; tests then sign in, list servers
// or probe, and compare both the client's state and the request lines. Handlers that need an
// answer from the network are awaited with waitFor, while those that must refuse at once are
// checked without waiting. Base URL, trusted certificates, token cache and account factory are
// process-wide, so they must be reset between tests.
std::string fixtureText(const std::string& name) { return readText(fixturesDirectory() / "integrations" / name); }

// The text is serialized as the single element of an array and the outer brackets are cut off,
// which leaves a JSON string with its quotes and escapes: a="1" first becomes ["a=\"1\""] and then
// "a=\"1\"". This lets whole XML fixtures be pasted into the routes as bodies.
std::string quotedJSON(const std::string& text) {
    const Bytes array = *JSONSerialization::dataWithJSONObject(Value(Array::make({Value(text)})));
    return std::string(array.begin() + 1, array.end() - 1);
}

// The account service and a media server in one https process; "{}" routes answer 404.
class FakeMediaServer {
public:
    // Returns null when a program, the certificates or the process is missing, and hands whyNot to
    // each step so that the caller can skip or fail with a reason. With selfSigned the process
    // presents a certificate the client cannot verify against the test CA; everything else stays
    // the same.
    static std::unique_ptr<FakeMediaServer> start(const std::string& routesJSON, bool selfSigned, std::string* whyNot) {
        if (!LocalServers::havePrograms({"python3"}, whyNot)) return nullptr;
        const TestCertificates* certificates = LocalServers::certificates(whyNot);
        if (!certificates) return nullptr;
        // A plain new is needed because the constructor is private and std::make_unique could not
        // reach it.
        std::unique_ptr<FakeMediaServer> server(new FakeMediaServer());
        server->port_ = LocalServers::freeLoopbackPort();
        const std::string script = LocalServers::makeDirectory("fake-media-server") + "/routes.json";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the process that reads it is started.
        std::ofstream(script) << routesJSON;
        server->process_ = ChildProcess::start({"python3", LocalServers::testsDirectory() + "/integrations/servers/fake_media_server.py",
                                                std::to_string(server->port_),
                                                selfSigned ? certificates->selfSignedCertificate : certificates->serverCertificate,
                                                selfSigned ? certificates->selfSignedKey : certificates->serverKey, script},
                                               whyNot);
        // Without this wait the first request could arrive before the port accepts connections and
        // fail for a reason the test is not about.
        if (!server->process_ || !server->process_->waitForOutput("LISTENING", 30)) {
            // The process's own output explains the failure when there is a process; when none was
            // created, whatever ChildProcess::start left in whyNot is kept.
            if (whyNot && server->process_) *whyNot = "the fake media server did not start: " + server->process_->output();
            return nullptr;
        }
        return server;
    }

    std::uint16_t port() const { return port_; }
    // The numeric address matters: the credentials test expects "localhost" on the same port to
    // count as a different host from this one.
    std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // The requests once at least `count` of them were printed (the server's output reaches the
    // test a moment after its answer reaches the hub); the hub's loop runs meanwhile.
    std::vector<std::string> requestsOnceThereAre(std::size_t count) const {
        // The result of the wait is ignored on purpose of the return value: after a timeout the
        // caller gets the shorter list and its own comparison fails. More than `count` requests
        // may also come back.
        waitFor([&] { return requests().size() >= count; }, 5);
        return requests();
    }
    // Parses the whole output anew on each call. The marker "REQUEST " is 8 characters long, so
    // "REQUEST GET /clients auth=" followed by a newline gives "GET /clients auth=". Other output
    // between the request lines is passed over.
    std::vector<std::string> requests() const {
        std::vector<std::string> found;
        const std::string output = process_->output();
        for (std::size_t at = output.find("REQUEST "); at != std::string::npos; at = output.find("REQUEST ", at)) {
            at += 8;
            found.push_back(output.substr(at, output.find('\n', at) - at));
        }
        return found;
    }

private:
    FakeMediaServer() = default;
    std::unique_ptr<ChildProcess> process_;
    std::uint16_t port_ = 0;
};

// Each key is the method and path of a request. The sign-in body is the same whatever the status,
// so routes(204) differs from routes() in nothing but the status of that one answer.
std::string routes(int signInStatus = 201) {
    return std::string("{\"POST /users/sign_in.xml\": {\"status\": ") + std::to_string(signInStatus) + ", \"body\": " +
           quotedJSON(fixtureText("plex-sign-in.xml")) + "}, \"GET /pms/servers.xml\": {\"body\": " + quotedJSON(fixtureText("plex-servers.xml")) +
           "}, \"GET /clients\": {\"body\": " + quotedJSON(fixtureText("plex-clients.xml")) + "}}";
}

const std::string kBasicOwnerSecret = "Basic b3duZXI6c2VjcmV0";  // owner:secret

// Every test gets a process of its own, so the request list starts empty and exact counts can be
// compared.
class PlexCloudTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        server = FakeMediaServer::start(routes(), false, &whyNot);
        // GTEST_SKIP returns from SetUp and the test body is not run, but TearDown still is, so
        // TearDown must not use `server`, which is null here.
        if (!server) GTEST_SKIP() << whyNot;
        URLConnection::setTrustedCertificatesFile(LocalServers::certificates(&whyNot)->caCertificate);
        PlexCloud::setAccountBaseURL(server->baseURL());
        // The tests share the user name "owner", and tokens are found by user name. A token left
        // by an earlier test would break the checks that expect none before or after a failed
        // sign-in.
        PlexCloud::clearCache();
        installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"sources", MutableArray::make()}, {"devices", MutableArray::make()}})}));
    }
    void TearDown() override {
        // Both settings are static and outlast the fixture; later tests would otherwise still be
        // pointed at the port of a process that is gone.
        URLConnection::setTrustedCertificatesFile("");
        PlexCloud::setAccountBaseURL(PlexCloud::defaultAccountBaseURL);
    }

    // Signs in and lists the servers; false when either fails.
    bool signInAndList(PlexCloud& cloud) {
        // An empty optional means that the handler has not run yet, which a plain bool could not
        // tell from a reported failure. The list is requested after the sign-in has succeeded,
        // because it is fetched with the token the sign-in brings.
        std::optional<bool> signedIn, listed;
        cloud.loginWithCompletionHandler([&](bool ok) { signedIn = ok; });
        if (!waitFor([&] { return signedIn.has_value(); }) || !*signedIn) return false;
        cloud.refreshServerList([&](bool ok) { listed = ok; });
        return waitFor([&] { return listed.has_value(); }) && *listed;
    }

    std::unique_ptr<FakeMediaServer> server;
};

}  // namespace

TEST_F(PlexCloudTest, SignsInWithBasicCredentialsAndKeepsTheTokenInTheSecretStore) {
    std::shared_ptr<PlexCloud> cloud = PlexCloud::initWithOwnerUsername("owner", "secret");
    ASSERT_NE(cloud, nullptr);
    EXPECT_EQ(cloud->loginURL(), server->baseURL() + "/users/sign_in.xml");
    std::optional<bool> signedIn;
    cloud->loginWithCompletionHandler([&](bool ok) { signedIn = ok; });
    ASSERT_TRUE(waitFor([&] { return signedIn.has_value(); }));
    EXPECT_TRUE(*signedIn);  // 201 counts
    // The whole line is compared: the credentials travel in the Basic header and the token field
    // is still empty, since no token exists before this answer.
    EXPECT_EQ(server->requestsOnceThereAre(1), (std::vector<std::string>{"POST /users/sign_in.xml auth=" + kBasicOwnerSecret + " token= client=yes"}));
    EXPECT_EQ(cloud->ownerAuthToken(), std::optional<std::string>("OWNER-TOKEN"));

    // Another client of the same user finds the token (and the password) by the user name alone.
    std::shared_ptr<PlexCloud> later = PlexCloud::initWithOwnerUsername("owner", "");
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->ownerAuthToken(), std::optional<std::string>("OWNER-TOKEN"));
    EXPECT_EQ(PlexCloud::storedPassword("owner"), std::optional<std::string>("secret"));
    // Nothing of it is in the configuration; another user has an entry of its own.
    EXPECT_EQ(readText(TovrinConfiguration::configurationFilePath()).find("OWNER-TOKEN"), std::string::npos);
    // A password is enough to create a client, but tokens are kept per user, so "other" does not
    // see the one of "owner". The next two lines give the cases with no client at all: a user with
    // neither a given nor a stored password, and an empty user name.
    EXPECT_EQ(PlexCloud::initWithOwnerUsername("other", "pw")->ownerAuthToken(), std::nullopt);
    EXPECT_EQ(PlexCloud::initWithOwnerUsername("nobody", ""), nullptr);
    EXPECT_EQ(PlexCloud::initWithOwnerUsername("", "pw"), nullptr);

    // `later` returned the token a moment ago. That it returns none now shows that a client looks
    // the token up in the shared cache and keeps no copy that would survive clearing.
    PlexCloud::clearCache();
    EXPECT_EQ(later->ownerAuthToken(), std::nullopt);
}

TEST_F(PlexCloudTest, ARefusedSignInReportsFalseAndCachesNothing) {
    std::string whyNot;
    // 204 is a success status in HTTP, yet the sign-in must be reported as failed: a 2xx status
    // alone is not enough, while the 201 of the default routes is.
    std::unique_ptr<FakeMediaServer> refusing = FakeMediaServer::start(routes(204), false, &whyNot);
    ASSERT_NE(refusing, nullptr) << whyNot;
    PlexCloud::setAccountBaseURL(refusing->baseURL());
    std::shared_ptr<PlexCloud> cloud = PlexCloud::initWithOwnerUsername("owner", "secret");
    std::optional<bool> signedIn;
    cloud->loginWithCompletionHandler([&](bool ok) { signedIn = ok; });
    ASSERT_TRUE(waitFor([&] { return signedIn.has_value(); }));
    EXPECT_FALSE(*signedIn);
    EXPECT_EQ(cloud->ownerAuthToken(), std::nullopt);
    // Without a token the list is not asked for.
    std::optional<bool> listed;
    cloud->refreshServerList([&](bool ok) { listed = ok; });
    // Checked without waitFor, so the handler must have run before refreshServerList returned.
    EXPECT_EQ(listed, std::optional<bool>(false));
    // The one request is the sign-in; asking for the list would have added a second line.
    EXPECT_EQ(refusing->requestsOnceThereAre(1).size(), 1u);
}

TEST_F(PlexCloudTest, CredentialsGoOnlyOverHttpsToTheAccountHost) {
    const std::string port = std::to_string(server->port());
    const std::string https = "https://127.0.0.1:" + port;
    const std::vector<std::tuple<std::string, std::string, bool, bool>> cases = {
        {https + "/v2/sign_in.xml", https + "/v2/servers.xml", true, true},
        {"http://127.0.0.1:" + port + "/users/sign_in.xml", "", false, false},  // only one given: the other stays unset
        {"https://localhost:" + port + "/users/sign_in.xml", https + "/pms/servers.xml", false, true},
        {"https://127.0.0.1:1/users/sign_in.xml", "", false, false},
    };
    for (const auto& [login, servers, loginUsable, serversUsable] : cases) {
        MutableDictionary metadata = MutableDictionary::make({{"plexCloudLoginURL", login}});
        if (!servers.empty()) metadata.setObject(servers, "plexCloudServersURL");
        // The code set has the same uuid in each pass, so the client made after the sync has to
        // see the URLs of this case and not those of the one before.
        ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(Value(Array::make({Value(Dictionary::make(
            {{"uuid", "PLEX-CODES"}, {"brand", "Plex"}, {"cat", "Media Server"}, {"type", 1}, {"method", "http"},
             {"codes", Dictionary::make({{"PLAY", "GET /play"}})}, {"codeSetMetadata", metadata.copy()}}))}))));
        std::shared_ptr<PlexCloud> cloud = PlexCloud::initWithOwnerUsername("owner", "secret", "PLEX-CODES");
        ASSERT_NE(cloud, nullptr);
        // A refused URL is dropped rather than replaced by the default address that a client
        // without such metadata uses.
        EXPECT_EQ(cloud->loginURL(), loginUsable ? login : "") << login;
        EXPECT_EQ(cloud->serversURL(), serversUsable ? servers : "") << servers;
        if (!loginUsable) {
            std::optional<bool> signedIn;
            cloud->loginWithCompletionHandler([&](bool ok) { signedIn = ok; });
            EXPECT_EQ(signedIn, std::optional<bool>(false));  // at once, with no request
        }
    }
    // Clients whose login URL was usable never signed in, so a single line here would mean that
    // credentials had gone to a URL that was refused.
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(PlexCloudTest, TheServerListKeepsValidServersAndTheirTokensStayInTheSecretStore) {
    std::shared_ptr<PlexCloud> cloud = PlexCloud::initWithOwnerUsername("owner", "secret");
    ASSERT_TRUE(signInAndList(*cloud));
    // Once signed in, the client sends the token and no longer the user name and password.
    EXPECT_EQ(server->requestsOnceThereAre(2).back(), "GET /pms/servers.xml auth= token=OWNER-TOKEN client=yes");

    const std::optional<Array> cached = cloud->servers();
    ASSERT_TRUE(cached);
    std::vector<std::string> machines;
    for (const Value& record : *cached) machines.push_back(record.objectForKey("MachineIdentifier").asString().value_or(""));
    EXPECT_EQ(machines, (std::vector<std::string>{"MACHINE-A", "MACHINE-B", "MACHINE-C"}));
    // XML attributes are plain text, so this comparison of a whole record also fixes the types:
    // the port is a number, IsOwned a boolean and LocalAddresses an array even for one address.
    // The cached record keeps its AccessToken, unlike the copies made for the configuration.
    EXPECT_EQ(cached->objectAtIndex(0), Value(Dictionary::make({{"AccessToken", "TOKEN-A"},
                                                                {"LocalAddresses", Array::make({"127.0.0.1"})},
                                                                {"IsOwned", true},
                                                                {"RemotePort", 32400},
                                                                {"MachineIdentifier", "MACHINE-A"},
                                                                {"Address", "203.0.113.9"},
                                                                {"Host", "203.0.113.9"},
                                                                {"Name", "Den Server"},
                                                                {"Version", "1.32.5"}})));
    EXPECT_EQ(cached->objectAtIndex(1).objectForKey("IsOwned"), Value(false));
    EXPECT_EQ(cloud->tokenForMachineIdentifier("MACHINE-B"), "TOKEN-B");
    // An unlisted or empty identifier falls back to the owner's token. Getting a token is
    // therefore no proof that the account lists the server; the probe has to check that
    // separately.
    EXPECT_EQ(cloud->tokenForMachineIdentifier("UNKNOWN"), "OWNER-TOKEN");
    EXPECT_EQ(cloud->tokenForMachineIdentifier(""), "OWNER-TOKEN");

    // The configuration learns the servers, without their tokens.
    EXPECT_EQ(cloud->recentlyDiscoveredPlexCloudServers().count(), 3u);
    EXPECT_FALSE(cloud->recentlyDiscoveredPlexCloudServers().objectAtIndex(0).objectForKey("AccessToken"));
    EXPECT_EQ(PlexServerDevice::plexServers().count(), 3u);
    // The tokens of the listed servers share this prefix, so one search covers them; the owner's
    // token does not contain it and is searched for in the sign-in test.
    EXPECT_EQ(readText(TovrinConfiguration::configurationFilePath()).find("TOKEN-"), std::string::npos);
}

TEST_F(PlexCloudTest, CommandControllersGetAnAccountThatFindsItsPasswordByUserName) {
    PlexCloud::installIntoLowerLayers();
    EXPECT_EQ(MediaServerAccount::make("stranger", "", kCodeSetPlexMediaServer), nullptr);
    // The order matters: this call leaves the password in the store, and the later call without
    // one can succeed because of it. "stranger" has nothing stored and got no account.
    const std::shared_ptr<MediaServerAccount> account = MediaServerAccount::make("owner", "secret", kCodeSetPlexMediaServer);
    ASSERT_NE(std::dynamic_pointer_cast<PlexCloud>(account), nullptr);
    const std::shared_ptr<MediaServerAccount> again = MediaServerAccount::make("owner", "", kCodeSetPlexMediaServer);
    ASSERT_NE(again, nullptr);
    std::optional<bool> signedIn;
    again->loginWithCompletionHandler([&](bool ok) { signedIn = ok; });
    ASSERT_TRUE(waitFor([&] { return signedIn.has_value(); }));
    EXPECT_TRUE(*signedIn);
    bool refreshed = false;
    again->refreshServersWithCompletionHandler([&] { refreshed = true; });
    ASSERT_TRUE(waitFor([&] { return refreshed; }));
    // The refresh handler carries no result, so this is the check that the list arrived: without
    // it the answer would be the fallback, OWNER-TOKEN.
    EXPECT_EQ(again->tokenForMachineIdentifier("MACHINE-C"), "TOKEN-C");
    MediaServerAccount::installFactory(nullptr);
}

TEST_F(PlexCloudTest, TheProbeAsksOnlyListedServersWithTheOwnerToken) {
    PlexMediaServer& media = PlexMediaServer::shared();
    media.configureUsername("owner", "secret");
    // Turns the handler's answer into a return value. The wait uses EXPECT because gtest's ASSERT
    // macros return nothing and cannot stand in a lambda that returns a pair; after a timeout the
    // probe counts as refused, with no players.
    const auto probe = [&](const Value& device, bool force) {
        std::optional<std::pair<bool, Array>> result;
        media.plexMediaServer(device, force, [&](bool ok, const Array& players) { result.emplace(ok, players); });
        EXPECT_TRUE(waitFor([&] { return result.has_value(); }));
        return result.value_or(std::make_pair(false, Array::make()));
    };
    const Value listed = Dictionary::make({{"address", "127.0.0.1"}, {"port", server->port()}, {"machineIdentifier", "MACHINE-A"}});
    const auto [ok, players] = probe(listed, false);
    ASSERT_TRUE(ok);
    ASSERT_EQ(players.count(), 2u);  // port 0 and other products are left out
    EXPECT_EQ(players.objectAtIndex(0).objectForKey("persistent"), Value("ATV-1"));
    EXPECT_EQ(players.objectAtIndex(0).objectForKey("port"), Value(32500));
    EXPECT_EQ(players.objectAtIndex(0).objectForKey("auth1"), Value("owner"));
    EXPECT_FALSE(players.objectAtIndex(0).objectForKey("auth2"));
    EXPECT_EQ(players.objectAtIndex(0).objectForKey("serviceAttributes").objectForKey("deviceClass"), Value("stb"));
    EXPECT_EQ(players.objectAtIndex(1).objectForKey("persistent"), Value("ATV-3"));
    // Sign-in, the list, then the clients.
    EXPECT_EQ(server->requestsOnceThereAre(3).back(), "GET /clients auth= token=OWNER-TOKEN client=yes");

    // Within the interval the same server is not asked again, unless forced.
    const std::size_t asked = server->requests().size();
    EXPECT_FALSE(probe(listed, false).first);
    EXPECT_EQ(server->requests().size(), asked);
    EXPECT_TRUE(probe(listed, true).first);

    // A server the account does not list never sees the token.
    const Value stranger = Dictionary::make({{"address", "127.0.0.1"}, {"port", server->port()}, {"machineIdentifier", "STRANGER"}});
    // The probe is forced so that the interval cannot be the reason for the refusal. Sign-in and
    // list still run, since the list is what shows that STRANGER is not in it.
    EXPECT_FALSE(probe(stranger, true).first);
    // With 3 requests so far this waits for 8. Of those, two are for the clients, from the first
    // and the forced probe of MACHINE-A; a third would mean that the stranger had been asked with
    // the token.
    const std::vector<std::string> requests = server->requestsOnceThereAre(asked + 5);  // forced: 3, stranger: 2
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const std::string& r) { return r.rfind("GET /clients", 0) == 0; }), 2);

    // A listed identifier at an address whose certificate does not verify: the token is not sent.
    std::string whyNot;
    std::unique_ptr<FakeMediaServer> impostor = FakeMediaServer::start(routes(), true, &whyNot);
    ASSERT_NE(impostor, nullptr) << whyNot;
    EXPECT_FALSE(probe(Dictionary::make({{"address", "127.0.0.1"}, {"port", impostor->port()}, {"machineIdentifier", "MACHINE-A"}}), true).first);
    // The handshake fails before any HTTP is sent, so the impostor logs no request, although it
    // claims a listed identifier and would answer every route.
    EXPECT_TRUE(impostor->requests().empty());

    // Without an identifier there is nothing to look up in the list, so even the right address and
    // port are refused.
    EXPECT_FALSE(probe(Dictionary::make({{"address", "127.0.0.1"}, {"port", server->port()}}), true).first);
}

TEST(PlexServerRecordsOfTheAccount, IdentifiedServersAreTheSameOnlyByIdentifier) {
    const Value a = Dictionary::make({{"MachineIdentifier", "M-1"}, {"LocalAddresses", Array::make({"10.0.0.5", "10.0.0.6"})}});
    struct Case {
        Value other;
        bool same;
    };
    const Case cases[] = {
        {Dictionary::make({{"MachineIdentifier", "M-1"}, {"LocalAddresses", Array::make({"10.0.0.9"})}}), true},
        {Dictionary::make({{"MachineIdentifier", "M-2"}, {"LocalAddresses", Array::make({"10.0.0.5"})}}), false},
        {Dictionary::make({{"LocalAddresses", Array::make({"10.0.0.6"})}}), true},
        {Dictionary::make({{"LocalAddresses", "10.0.0.7,10.0.0.5"}}), true},
        {Dictionary::make({{"LocalAddresses", Array::make({"10.0.0.7"})}}), false},
    };
    for (const Case& c : cases) {
        // Both argument orders are tried because the answer must not depend on which record is the
        // stored one.
        EXPECT_EQ(PlexCloud::isPlexServer(a, c.other), c.same) << c.other;
        EXPECT_EQ(PlexCloud::isPlexServer(c.other, a), c.same) << c.other;
    }
    // With no Name the local address is preferred to the identifier, which is used when there is
    // no address either.
    EXPECT_EQ(PlexCloud::nameForPlexServer(Dictionary::make({{"LocalAddresses", Array::make({"10.0.0.5"})}, {"MachineIdentifier", "M"}})), Value("10.0.0.5"));
    EXPECT_EQ(PlexCloud::nameForPlexServer(Dictionary::make({{"MachineIdentifier", "M"}})), Value("M"));
    // The port defaults to 32400 when the record has none; the next line shows a given Port taking
    // its place.
    EXPECT_EQ(PlexCloud::addressForPlexServer(Dictionary::make({{"LocalAddresses", Array::make({"10.0.0.5"})}})), "10.0.0.5:32400");
    EXPECT_EQ(PlexCloud::addressForPlexServer(Dictionary::make({{"Address", "203.0.113.1"}, {"Port", 32500}})), "203.0.113.1:32500");
    EXPECT_EQ(PlexCloud::plexServerForNetService(Dictionary::make({{"address", "10.0.0.5"}, {"port", 32400}, {"name", "Den"}, {"persistent", "M"}})),
              Value(Dictionary::make({{"LocalAddresses", Array::make({"10.0.0.5"})}, {"Port", 32400}, {"Name", "Den"}, {"MachineIdentifier", "M"}})));
    // An address by itself gives nil instead of a half-filled record, so callers have to check the
    // result.
    EXPECT_TRUE(PlexCloud::plexServerForNetService(Dictionary::make({{"address", "10.0.0.5"}})).isNil());
}
