// The description fetch queue against real HTTP servers on loopback: nginx for descriptions,
// lighttpd for Digest-protected device lists, and the byte-exact test server for slow, endless and
// chosen answers.
#include <atomic>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "discovery/CloudServiceEntries.h"
#include "discovery/DescriptionFetchQueue.h"
#include "foundation/DataHelpers.h"
#include "foundation/StringHelpers.h"
#include "platform/JSONSerialization.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "support/ConfigurationFixtures.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/RunLoopThread.h"
#include "support/TestFiles.h"
#include "support/URLConnectionTestSupport.h"

namespace {

using Type = DescriptionRequestType;

// The browser's side of the queue, recording what reaches it.
class RecordingBrowser : public DescriptionFetchQueueDelegate {
public:
    // Tests put the known services here, and knownServices() hands the queue the same array.
    // Entries that the queue changes or replaces can therefore be checked through this field.
    MutableArray services = MutableArray::make();
    std::vector<MutableDictionary> recognized;
    std::vector<MutableDictionary> updated;
    std::vector<std::string> searchAnswers;
    struct Manifest {
        std::string address;
        // An empty Value means that the fetch brought nothing. Otherwise it holds gzip data, which
        // gunzipped() turns back into text.
        Value manifest;
        std::optional<std::string> error;
    };
    std::vector<Manifest> manifests;

    MutableArray knownServices() override { return services; }
    void reconcileRecognizedService(const MutableDictionary& service) override { recognized.push_back(service); }
    void updateService(const MutableDictionary& service) override { updated.push_back(service); }
    void targetedSearchAnswered(const std::string& location, const Bytes& body) override {
        // Location and body are joined by a space, so a test can check both with one string.
        searchAnswers.push_back(location + " " + text(body));
    }
    void receivedNewManifest(const std::string& address, const Value& manifest, const std::string&,
                             const std::optional<std::string>& error) override {
        manifests.push_back({address, manifest, error});
    }
};

// The tail is the last group of the device's UUID. The queue uses it in capitals as the service's
// "persistent" key, so "0005cd00000a" is expected back as "0005CD00000A", and distinct tails tell
// the descriptions apart.
std::string receiverDescription(const std::string& udnTail, const std::string& model = "AVR-X1600H") {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
           "<manufacturer>DENON</manufacturer><modelDescription>AV Receiver</modelDescription>"
           "<modelName>" + model + "</modelName><UDN>uuid:5f9ec1b3-ed3a-4d6e-9c8a-" + udnTail + "</UDN></device></root>";
}

class DescriptionFetchQueueTest : public testing::Test {
protected:
    void SetUp() override {
        queue = DescriptionFetchQueue::make(browser);
        queue->setTimeouts(5, 5);
    }
    // Some tests end with requests still open, the flood among them. Cancelling them here, while
    // browser and queue are both alive, keeps a late answer from reaching a browser that is gone.
    void TearDown() override { queue->cancelAll(); }

    bool waitUntilIdle(double seconds = 10) {
        // Idle takes both conditions: no request on its way and none listed in urlQueue(). waitFor
        // gives up after the given seconds and returns false, so callers wrap this in ASSERT_TRUE.
        return waitFor([&] { return !queue->requestInFlight() && queue->urlQueue().empty(); }, seconds);
    }
    // nginx serving the given files.
    std::unique_ptr<LocalServer> startDescriptionServer(const std::vector<std::pair<std::string, std::string>>& files) {
        const std::string root = LocalServers::makeDirectory("descriptions");
        for (const auto& [name, content] : files) writeText(std::filesystem::path(root) / name, content);
        std::string whyNot;
        auto server = LocalServers::startNginx(root, std::nullopt, &whyNot);
        // The reason is kept in the fixture and a null pointer returned, because GTEST_SKIP has to
        // stand in the test body to end the test. Each caller checks the pointer first.
        if (!server) skipReason = whyNot;
        return server;
    }
    std::unique_ptr<LocalServer> startTestServer() {
        std::string whyNot;
        auto server = LocalServers::startTestServer(std::nullopt, &whyNot);
        if (!server) skipReason = whyNot;
        return server;
    }
    // The test server's answer with a chosen body.
    static std::string answering(const LocalServer& server, const std::string& body) {
        // The body travels in the query of the URL, so it must be escaped: a raw "&" or a space in
        // the XML or JSON would cut it short. The server then sends it back as an ordinary 200
        // answer.
        return server.url("/status?code=200&body=" + percentEscaped(body));
    }

    RecordingBrowser browser;
    std::shared_ptr<DescriptionFetchQueue> queue;
    std::string skipReason;
};

// The log's entries (a value's description spans several lines) that contain one of the markers.
std::vector<std::string> linesContaining(const std::string& log, std::initializer_list<const char*> markers) {
    std::vector<std::string> entries;
    for (const auto line : componentsSeparatedByString(log, "\n")) {
        // An entry opens with a date, as in "2001-01-01": a digit first and a dash in fifth place.
        // The cast matters because isdigit is undefined for negative chars, which the bytes of
        // UTF-8 text can be.
        const bool startsEntry = line.size() > 5 && std::isdigit(static_cast<unsigned char>(line[0])) && line[4] == '-';
        // The first line opens an entry whatever it looks like, so that back() below is never
        // called on an empty vector.
        if (startsEntry || entries.empty()) {
            entries.emplace_back(line);
        } else {
            // Puts back the line break that the split took out, so a value printed over several
            // lines is searched as part of the entry it belongs to.
            entries.back() += "\n" + std::string(line);
        }
    }
    std::vector<std::string> found;
    for (const std::string& entry : entries) {
        for (const char* marker : markers) {
            if (entry.find(marker) != std::string::npos) {
                found.push_back(entry);
                // One matching marker is enough. Without the break an entry holding two of them
                // would be counted twice, and the tests compare exact counts.
                break;
            }
        }
    }
    return found;
}

std::string gunzipped(const Value& manifest) {
    const auto data = manifest.asData();
    if (!data) return {};
    // Data that is not valid gzip gives an empty text, so the comparison in the test fails instead
    // of the test crashing on a missing value.
    return text(dataWithGZIPData(*data).value_or(Bytes()));
}

}  // namespace

TEST_F(DescriptionFetchQueueTest, SendsOneRequestAtATimeAndFetchesADescriptionOnce) {
    auto server = startDescriptionServer({{"a.xml", receiverDescription("0005cd00000a")},
                                          {"b.xml", receiverDescription("0005cd00000b")},
                                          {"c.xml", receiverDescription("0005cd00000c")}});
    if (!server) GTEST_SKIP() << skipReason;
    // The first request starts at once and the others wait behind it. The fourth names the same
    // URL as the first, with the same type and nothing else set, which makes it a duplicate.
    for (const char* name : {"/a.xml", "/b.xml", "/c.xml", "/a.xml"}) queue->queueURL(server->url(name), {}, {}, {}, Type::Description);
    EXPECT_TRUE(queue->requestInFlight());
    // The list includes the request in flight: "/a.xml" on its way plus "/b.xml" and "/c.xml"
    // waiting make three.
    EXPECT_EQ(queue->urlQueue().size(), 3u);  // the waiting duplicate was dropped; the first is in flight
    std::vector<std::size_t> waitingAtEachAnswer;
    ASSERT_TRUE(waitFor([&] {
        if (waitingAtEachAnswer.size() < browser.recognized.size()) waitingAtEachAnswer.push_back(queue->urlQueue().size());
        return browser.recognized.size() == 3 && !queue->requestInFlight();
    }));
    // The answers arrive in the order of the requests because just one is open at a time, so a
    // fixed index can stand for a fixed file.
    EXPECT_EQ(browser.recognized[0].stringForKey("persistent"), "0005CD00000A");
    EXPECT_EQ(browser.recognized[2].stringForKey("persistent"), "0005CD00000C");
    // The location that led to the description is kept with the service, and its port separately
    // under "lport" as a number, so later requests can be aimed at the same server.
    EXPECT_EQ(browser.recognized[1].stringForKey("R-LOCATION"), server->url("/b.xml"));
    EXPECT_EQ(browser.recognized[1].objectForKey("lport"), Value(server->port()));
    EXPECT_EQ(browser.recognized[1].objectForKey("type"), Value(7));

    // A fetched description is not fetched again until the list of fetched ones is forgotten.
    queue->queueURL(server->url("/a.xml"), {}, {}, {}, Type::Description);
    // The repeat is turned away inside queueURL itself; no loop has to run before this can be
    // checked.
    EXPECT_FALSE(queue->requestInFlight());
    EXPECT_TRUE(queue->isCheckedURL(server->url("/a.xml")));
    queue->checkURLReset();
    queue->queueURL(server->url("/a.xml"), {}, {}, {}, Type::Description);
    EXPECT_TRUE(queue->requestInFlight());
    ASSERT_TRUE(waitUntilIdle());
    // After the reset the same page is fetched and reported anew, which brings the three earlier
    // services to four.
    EXPECT_EQ(browser.recognized.size(), 4u);
}

TEST_F(DescriptionFetchQueueTest, DuplicateTestKeepsTargetedSearchesAndDistinctTokens) {
    auto server = startTestServer();
    if (!server) GTEST_SKIP() << skipReason;
    // While this answer is held back for 300 ms nothing behind it can start, so the requests below
    // are still in the list when it is counted.
    queue->queueURL(server->url("/delay?ms=300"), {}, {}, {}, Type::Description);  // holds the queue
    const std::string location = server->url("/status?code=200&body=described");
    // Targeted searches are exempt from the duplicate test. The same location queued twice must
    // give two answers, which is checked at the end.
    queue->queueURL(location, {}, {}, {}, Type::TargetedSearchDescription);
    queue->queueURL(location, {}, {}, {}, Type::TargetedSearchDescription);
    const std::string deviceList = server->url("/status?code=200&body=list");
    queue->queueURL(deviceList, {}, {}, Dictionary::make({{"authToken", "T-1"}}), Type::HubManifest);
    queue->queueURL(deviceList, {}, {}, Dictionary::make({{"authToken", "T-1"}}), Type::HubManifest);  // equal: dropped
    queue->queueURL(deviceList, {}, {}, Dictionary::make({{"authToken", "T-2"}}), Type::HubManifest);
    // A request without a token differs from those with one, so it stays. Together with T-1 and
    // T-2 it makes three requests for a single URL.
    queue->queueURL(deviceList, {}, {}, {}, Type::HubManifest);
    // The delayed request, two targeted searches and three device lists make 6; the repeated T-1
    // is missing from the count.
    EXPECT_EQ(queue->urlQueue().size(), 6u);
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_EQ(browser.searchAnswers.size(), 2u);
    EXPECT_EQ(browser.searchAnswers[0], location + " described");
    EXPECT_EQ(browser.manifests.size(), 3u);
    // The manifest reaches the browser compressed, while a targeted search answer above is handed
    // on as it came.
    EXPECT_EQ(gunzipped(browser.manifests[0].manifest), "list");
}

TEST_F(DescriptionFetchQueueTest, RequestsWithoutAHostDoNotHoldUpTheQueue) {
    auto server = startDescriptionServer({{"d.xml", receiverDescription("0005cd00000d")}});
    if (!server) GTEST_SKIP() << skipReason;
    LogCapture log;
    // Three locations that give no host to connect to: an empty host, plain text, and a whole HTTP
    // request in place of a URL. A request that cannot start brings no answer either, so the queue
    // has to move on by itself.
    queue->queueURL("http:///d.xml", {}, {}, {}, Type::Description);
    queue->queueURL("not a url", {}, {}, {}, Type::Description);
    queue->queueURL("GET /d.xml HTTP/1.1\r\n\r\n", {}, {}, {}, Type::Description);
    queue->queueURL(server->url("/d.xml"), {}, {}, {}, Type::Description);
    ASSERT_TRUE(waitUntilIdle());
    // The one usable location, queued last, is reached, and the three before it report nothing to
    // the browser.
    ASSERT_EQ(browser.recognized.size(), 1u);
    EXPECT_EQ(browser.recognized[0].stringForKey("persistent"), "0005CD00000D");
}

TEST_F(DescriptionFetchQueueTest, SlowAndEndlessAnswersEndTheirRequestOnly) {
    auto server = startTestServer();
    if (!server) GTEST_SKIP() << skipReason;
    // Short limits, because several of the requests below end by running into them, one after the
    // other.
    queue->setTimeouts(1, 1);
    queue->queueURL(server->url("/never-ends"), {}, {}, {}, Type::Description);
    queue->queueURL(server->url("/endless-close"), {}, {}, {}, Type::Description);    // cut off at the cap
    queue->queueURL(server->url("/endless-chunked"), {}, {}, {}, Type::SCPD);
    queue->queueURL(server->url("/never-ends"), {}, {}, {}, Type::HubManifest);
    queue->queueURL(server->url("/no-bytes"), {}, {}, {}, Type::UserDataManifest);
    // The good description stands last on purpose: it can be fetched only after each request ahead
    // of it has ended, so its arrival proves that none of them blocked the queue.
    queue->queueURL(answering(*server, receiverDescription("0005cd00000e")), {}, {}, {}, Type::Description);
    // Longer than the usual wait, since the time of the stalled requests adds up when they run in
    // sequence.
    ASSERT_TRUE(waitUntilIdle(30));
    ASSERT_EQ(browser.recognized.size(), 1u);
    EXPECT_EQ(browser.recognized[0].stringForKey("persistent"), "0005CD00000E");
    // A manifest that failed is reported as an empty one; one that timed out is not reported.
    ASSERT_EQ(browser.manifests.size(), 1u);
    // For a manifest the browser is given the host of the URL alone, without scheme, port or path.
    EXPECT_EQ(browser.manifests[0].address, "127.0.0.1");
    EXPECT_FALSE(browser.manifests[0].manifest);
}

TEST_F(DescriptionFetchQueueTest, AFloodOfLocationsIsBounded) {
    auto server = startTestServer();
    if (!server) GTEST_SKIP() << skipReason;
    LogCapture log;
    // Held open for two seconds, so that no place in the list becomes free while the flood is
    // being queued.
    queue->queueURL(server->url("/delay?ms=2000"), {}, {}, {}, Type::Description);
    for (int index = 0; index < 400; ++index) {
        // The index makes each URL different. With equal ones the duplicate test would drop them
        // first and the limit would not be reached.
        queue->queueURL(server->url("/flood-" + std::to_string(index) + ".xml"), {}, {}, {}, Type::Description);
    }
    // The limit covers the whole list, the request in flight included. Locations beyond it are
    // dropped, not kept for later.
    EXPECT_EQ(queue->urlQueue().size(), DescriptionFetchQueue::maximumQueuedRequests);
    // One line for the flood, not one for each dropped location; otherwise the flood would move
    // from the queue into the log.
    EXPECT_EQ(linesContaining(log.text(), {"requests waiting, dropped"}).size(), 1u);  // once for the flood
}

TEST_F(DescriptionFetchQueueTest, DigestDeviceListWithWrongCredentialsStops) {
    const std::string root = LocalServers::makeDirectory("controller");
    std::filesystem::create_directories(std::filesystem::path(root) / "protected");
    writeText(std::filesystem::path(root) / "protected" / "devices.xml", "<devices><device id=\"1\"/></devices>");
    std::string whyNot;
    // The server is given the user name and password that it will accept. The first request below
    // uses the same name with a wrong password.
    auto server = LocalServers::startLighttpd(root, "installer", "right-password", &whyNot);
    if (!server) GTEST_SKIP() << whyNot;
    LogCapture log;
    const std::string url = server->url("/protected/devices.xml");
    // For this type the dictionary carries the user name under "auth1" and the password under
    // "auth2".
    queue->queueURL(url, {}, {}, Dictionary::make({{"auth1", "installer"}, {"auth2", "wrong-password"}}), Type::DigestDeviceList);
    ASSERT_TRUE(waitUntilIdle());
    // After two refused answers the request is given up, and the browser hears nothing, not even
    // the empty manifest that other failed fetches bring.
    EXPECT_TRUE(browser.manifests.empty());
    EXPECT_NE(log.text().find("refused 2 Digest answers, giving up"), std::string::npos) << log.text();
    // The line that reports the refusal must not carry the password that was tried.
    EXPECT_EQ(log.text().find("wrong-password"), std::string::npos);

    // The same URL once more. The earlier refusal must not bar it, so correcting the password is
    // enough to get the list.
    queue->queueURL(url, {}, {}, Dictionary::make({{"auth1", "installer"}, {"auth2", "right-password"}}), Type::DigestDeviceList);
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_EQ(browser.manifests.size(), 1u);
    EXPECT_EQ(gunzipped(browser.manifests[0].manifest), "<devices><device id=\"1\"/></devices>");
}

TEST_F(DescriptionFetchQueueTest, CredentialsInAURLTravelAsAnAuthorizationHeader) {
    auto server = startTestServer();
    if (!server) GTEST_SKIP() << skipReason;
    LogCapture log;
    std::string url = server->url("/echo");
    // Puts user and password right after the "//", where a URL carries them. The password holds an
    // escaped colon, %3A, to show that it is decoded before use.
    url.insert(url.find("//") + 2, "hub-user:s%3Acret-word@");
    queue->queueURL(url, {}, {}, {}, Type::NodeListManifest);
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_EQ(browser.manifests.size(), 1u);
    const Value echo = JSONSerialization::JSONObjectWithData(bytesFromString(gunzipped(browser.manifests[0].manifest)));
    // The echoed target is the bare path, so the credentials were taken out of the URL before it
    // was sent.
    EXPECT_EQ(echo.objectForKey("target").asString(), "/echo");
    const std::string headers = echo.objectForKey("headers").description();
    // The decoded password is "s:cret-word". Basic authentication splits at the first colon, so
    // the user is still "hub-user" and the second colon belongs to the password.
    EXPECT_NE(headers.find("Basic " + base64String("hub-user:s:cret-word")), std::string::npos) << headers;
    // Both spellings are looked for, because the log could show the URL as it was given or the
    // password after decoding.
    for (const char* secret : {"s:cret-word", "s%3Acret-word"}) EXPECT_EQ(log.text().find(secret), std::string::npos) << secret;
}

TEST_F(DescriptionFetchQueueTest, LocationsAreFetchedOnlyFromTheirSenderAndNeverFromTheHub) {
    LogCapture log;
    queue->queueURL("http://10.1.2.3:49152/device.xml", {}, {}, {}, Type::Description, std::string("10.1.2.4"));
    // Here and in the next line host and sender agree, so the sender rule alone would let them
    // pass, and they are dropped all the same. The other tests may fetch from loopback because
    // they name no sender.
    queue->queueURL("http://127.0.0.1:47147/api/v1/config", {}, {}, {}, Type::Description, std::string("127.0.0.1"));
    queue->queueURL("http://[::1]:47147/", {}, {}, {}, Type::Description, std::string("::1"));
    // A host name is not the sender's address, so it is turned down as well.
    queue->queueURL("http://example.com/device.xml", {}, {}, {}, Type::Description, std::string("10.1.2.4"));
    // The decision falls inside queueURL, so nothing has been started or listed by the time of
    // this check.
    EXPECT_FALSE(queue->requestInFlight());
    EXPECT_TRUE(queue->urlQueue().empty());
    EXPECT_NE(log.text().find("is not at its sender 10.1.2.4, dropped"), std::string::npos);
}

// A Roku reply's device information, fetched from its sender, vouches for the key the reply
// claimed when its serial number is that key: then the claim, with what the page says of the
// player, is handed on as recognised (it may move a configured player). Anything else stays a claim.
TEST_F(DescriptionFetchQueueTest, RokuDeviceInformationVouchesForTheClaimedSerial) {
    auto server = startTestServer();
    if (!server) GTEST_SKIP() << skipReason;
    const std::string page = "<device-info><serial-number>P0A070000007</serial-number><model-number>4660X</model-number>"
                             "<is-tv>true</is-tv><vendor-name>TCL</vendor-name></device-info>";
    // Builds what a reply would claim. Address and key vary because those two decide whether the
    // page can vouch for it; the other values are the same in each case.
    auto claim = [](const char* address, const char* key) {
        return Value(Dictionary::make({{"address", address}, {"persistent", key}, {"brand", "Roku"}, {"dtype", 13}, {"type", 6}, {"port", 8060}}));
    };
    struct Case {
        const char* name;
        Value claim;
        // True when the claim has to come back as recognised; false when the page must have no
        // effect on the browser.
        bool vouched;
    };
    const Case cases[] = {
        {"the serial of the claim", claim("127.0.0.1", "P0A070000007"), true},
        {"written in other letters", claim("127.0.0.1", "p0a070000007"), true},
        {"another serial", claim("127.0.0.1", "P0A070000008"), false},
        {"a claim for another address", claim("10.1.2.3", "P0A070000007"), false},
        {"no claim", Value(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        browser.recognized.clear();
        // The same URL is used for each case. That works because pages of this type are not put on
        // the list of fetched descriptions, so none of the repeats is dropped.
        queue->queueURL(answering(*server, page), {}, {}, c.claim, Type::RokuDeviceInfo);
        ASSERT_TRUE(waitUntilIdle());
        ASSERT_EQ(browser.recognized.size(), c.vouched ? 1u : 0u);
        if (!c.vouched) continue;
        const MutableDictionary& vouched = browser.recognized[0];
        // The key keeps the claim's own spelling: "p0a070000007" matches the page's serial without
        // regard to case but is not rewritten to the page's capitals.
        EXPECT_EQ(vouched.objectForKey("persistent"), c.claim.objectForKey("persistent"));
        EXPECT_EQ(vouched.stringForKey("address"), "127.0.0.1");
        EXPECT_EQ(vouched.stringForKey("model"), "4660X");
        // The claim says "Roku" and the page names the vendor, and the page wins. The model comes
        // from the page too, as the claim has none.
        EXPECT_EQ(vouched.stringForKey("brand"), "TCL");
    }
}

TEST_F(DescriptionFetchQueueTest, VendorAnswersCompleteKnownServices) {
    auto server = startTestServer();
    if (!server) GTEST_SKIP() << skipReason;
    auto known = MutableDictionary::make({{"address", "127.0.0.1"}, {"port", 8001}, {"brand", "Samsung"}});
    // The array holds this very dictionary, not a copy, so what the queue writes into the service
    // can be read from known below.
    browser.services.addObject(known);
    queue->queueURL(answering(*server, R"({"device":{"TokenAuthSupport":"true","wifiMac":"aa:bb:cc:dd:ee:ff"}})"), {}, {}, {},
                    Type::SamsungAPIInfo);
    queue->queueURL(answering(*server, "<device-info><model-number>4660X</model-number><is-tv>true</is-tv>"
                                       "<vendor-name>TCL</vendor-name></device-info>"),
                    {}, {}, {}, Type::RokuDeviceInfo);
    queue->queueURL(answering(*server, "<s:Envelope><Linked_Receiver_ID>R1234567</Linked_Receiver_ID></s:Envelope>"), {}, {}, {},
                    Type::DishLinkedReceiver);
    // The first client address has 12 characters and the second 11; the different lengths decide
    // which of them becomes a service.
    queue->queueURL(answering(*server, R"({"locations":[{"clientAddr":"0123456789AB","locationName":"Den"},)"
                                       R"({"clientAddr":"0123456789A","locationName":"Short"}]})"),
                    {}, {}, {}, Type::DirecTVLocations);
    ASSERT_TRUE(waitUntilIdle());
    // The answer says that tokens are supported, which moves the service from port 8001 to 8002.
    EXPECT_EQ(known.objectForKey("port"), Value(8002));
    // The address is stored without its colons and in capitals: "aa:bb:cc:dd:ee:ff" becomes
    // "AABBCCDDEEFF".
    EXPECT_EQ(known.stringForKey("macaddr"), "AABBCCDDEEFF");
    EXPECT_EQ(known.stringForKey("model"), "4660X");
    EXPECT_EQ(known.stringForKey("csuuid"), kCodeSetRokuTV);  // the Roku TV's, set last
    // The answers are handled in the order they were queued, so the second page's vendor name
    // replaces the brand the service began with. Queued the other way round, the result could
    // differ.
    EXPECT_EQ(known.stringForKey("brand"), "TCL");
    EXPECT_EQ(known.stringForKey("linked"), "R1234567");
    ASSERT_EQ(browser.recognized.size(), 1u);  // the short client address is skipped
    EXPECT_EQ(browser.recognized[0].stringForKey("persistent"), "0123456789AB");
    EXPECT_EQ(browser.recognized[0].stringForKey("name"), "Den");
    EXPECT_EQ(browser.recognized[0].objectForKey("port"), Value(8080));
    // Vendor pages are not descriptions: they stay out of the list of fetched ones.
    EXPECT_EQ(queue->checkedURLCount(), 0u);
}

TEST_F(DescriptionFetchQueueTest, TokenAnswersGoToTheKeychainAndNeverToTheLog) {
    auto server = startTestServer();
    if (!server) GTEST_SKIP() << skipReason;
    LogCapture log;
    Dictionary received = Dictionary::make();
    // Registered before the request is made, or the notification could be sent with nobody
    // listening. The block writes to a local variable by reference, so the observer is removed
    // again before the test ends.
    const ObserverToken observer = NotificationCenter::defaultCenter().addObserverForName(
        CloudServiceEntries::receivedTokenNotification, nullptr, nullptr,
        [&](const Notification& notification) { received = notification.userInfo; });
    const std::string answer = R"({"access_token":"tok-secret-1","refresh_token":"ref-secret-2","expires_in":3600})";
    CloudServiceEntries cloud(*queue);
    cloud.getAccessToken(answering(*server, answer));
    ASSERT_TRUE(waitUntilIdle());
    NotificationCenter::defaultCenter().removeObserver(observer);
    EXPECT_EQ(received.stringForKey("access_token"), "tok-secret-1");
    // What is stored is the answer as it came, refresh token and lifetime included, not just the
    // access token.
    EXPECT_EQ(CloudServiceEntries::storedToken(Type::OAuthToken, Value()), answer);
    // The answer rides in this test's URL, which the HTTP client traces: the discovery lines are checked.
    const std::vector<std::string> lines = linesContaining(log.text(), {"queueURL:", "Token Reply: "});
    // One entry for the request and one for the reply. The exact count makes sure that the secrets
    // are searched for in lines that were really written.
    ASSERT_EQ(lines.size(), 2u) << log.text();
    for (const std::string& line : lines) {
        for (const char* secret : {"tok-secret-1", "ref-secret-2"}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

TEST_F(DescriptionFetchQueueTest, LightBridgeAnswersPairStoreOrAskToPairAgain) {
    auto server = startTestServer();
    if (!server) GTEST_SKIP() << skipReason;
    // Starts with an old user name in the configuration, so the checks can tell a replaced value
    // from one that was there before.
    installHubConfiguration(MutableArray::make(), {{"hueUsername", Value("old-user")}});
    LogCapture log;
    const std::string registered = R"([{"success":{"username":"bridge-user-9"}}])";
    // A registration is a POST with a JSON body; the second and third arguments carry body and
    // method, which the plain fetches leave empty.
    queue->queueURL(answering(*server, registered), std::string("{\"devicetype\": \"Tovrin\"}"), std::string("POST"), {},
                    Type::HueRegistration);
    ASSERT_TRUE(waitUntilIdle());
    // The new name has replaced "old-user" by the time the queue is idle, which includes the
    // second request that the answer set off.
    EXPECT_EQ(TovrinConfiguration::shared().tovrinData().stringForKey("hueUsername"), "bridge-user-9");
    // The registration answer is stored, then the bridge is asked for its state with the new user
    // (on port 80 of loopback, where nothing listens: reported as an empty manifest).
    ASSERT_EQ(browser.manifests.size(), 2u);
    // The order shows the sequence: first the registration answer, handed on unchanged, then the
    // empty result of the state request.
    EXPECT_EQ(gunzipped(browser.manifests[0].manifest), registered);
    EXPECT_FALSE(browser.manifests[1].manifest);
    const std::vector<std::string> entries = linesContaining(log.text(), {"queueURL:", "Hue Response: ", "Hue Username: "});
    EXPECT_EQ(entries.size(), 4u) << log.text();  // two requests, the registration answer and its user
    for (const std::string& line : entries) {
        // The user name is the key to the bridge, so it must be missing from the request's URL,
        // the logged answer and the line about the user alike.
        EXPECT_EQ(line.find("bridge-user-9"), std::string::npos) << line;
    }
    EXPECT_TRUE(log.logged("queueURL: http://127.0.0.1/api/<redacted> – 13")) << log.text();

    browser.manifests.clear();
    // Error type 1 means that the bridge no longer knows the user. The stored name is removed, so
    // that it is not used again, and the message asks for a new pairing.
    queue->queueURL(answering(*server, R"([{"error":{"type":1,"description":"unauthorized user"}}])"), {}, {}, {}, Type::HueState);
    // Error type 101 means that the button on the bridge has not been pressed. The message asks
    // for that and a second try.
    queue->queueURL(answering(*server, R"([{"error":{"type":101,"description":"link button not pressed"}}])"), {}, {}, {},
                    Type::HueRegistration);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_FALSE(TovrinConfiguration::shared().tovrinData().objectForKey("hueUsername"));
    ASSERT_EQ(browser.manifests.size(), 2u);
    // An error that the bridge reports arrives as an empty manifest together with a text for the
    // user, while the failed fetch earlier in this test is checked for its empty manifest alone.
    EXPECT_FALSE(browser.manifests[0].manifest);
    EXPECT_EQ(browser.manifests[0].error,
              "The Hue bridge has been reset since it was last added. Please use Update Manifest to re-pair.");
    EXPECT_EQ(browser.manifests[1].error, "Please press the Link button on your Hue Bridge and then tap Update Manifest.");
}

// The browser's sockets may report on another thread: their requests join the queue on its own.
TEST_F(DescriptionFetchQueueTest, RequestsFromAnotherThreadJoinTheQueueOnItsRunLoop) {
    auto server = startDescriptionServer({{"t.xml", receiverDescription("0005cd00000f")}});
    if (!server) GTEST_SKIP() << skipReason;
    RunLoopThread sockets;
    // Atomic because it is written on the other thread and read on this one. It is set after both
    // calls, so the wait below cannot end before they were made.
    std::atomic<bool> queued{false};
    sockets.loop().perform([&] {
        queue->queueURL(server->url("/t.xml"), {}, {}, {}, Type::Description);
        // The same location twice, so the duplicate test must also hold for requests that come in
        // from another thread.
        queue->queueURL(server->url("/t.xml"), {}, {}, {}, Type::Description);
        queued = true;
    });
    // The browser's lists have no lock. Reading them here is in order because the queue reports on
    // this thread's run loop, not on the thread that asked.
    ASSERT_TRUE(waitFor([&] { return queued.load() && browser.recognized.size() == 1 && !queue->requestInFlight(); }));
    // stop() is called from within the loop it ends, and join() then waits for the thread. This
    // comes before the locals that the first block captured by reference go out of scope.
    sockets.loop().perform([&] { sockets.loop().stop(); });
    sockets.join();
    EXPECT_EQ(browser.recognized[0].stringForKey("persistent"), "0005CD00000F");
    EXPECT_EQ(queue->checkedURLCount(), 1u);
}

TEST_F(DescriptionFetchQueueTest, SonySystemGenerationGivesTheKnownPlayerItsCodeSet) {
    auto server = startTestServer();
    if (!server) GTEST_SKIP() << skipReason;
    // Two players at one address that differ in "dtype". The answer names no device, so the queue
    // has to choose between them by that number.
    browser.services.addObject(MutableDictionary::make({{"address", "127.0.0.1"}, {"dtype", 23}, {"brand", "Sony"}}));
    browser.services.addObject(MutableDictionary::make({{"address", "127.0.0.1"}, {"dtype", 2}, {"brand", "Sony"}}));
    queue->queueURL(answering(*server, "<systemInformation><generation>2011</generation></systemInformation>"), {}, {}, {},
                    Type::SonySystemInformation);
    ASSERT_TRUE(waitUntilIdle());
    // Generation 2011 changes nothing, which shows that the code set depends on the value and not
    // just on the answer having arrived.
    EXPECT_TRUE(browser.updated.empty());
    queue->queueURL(answering(*server, "<systemInformation><generation>2012</generation></systemInformation>"), {}, {}, {},
                    Type::SonySystemInformation);
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_EQ(browser.updated.size(), 1u);
    EXPECT_EQ(browser.updated[0].stringForKey("csuuid"), kCodeSetSonyBluRay2012);
    EXPECT_TRUE(browser.services.objectAtIndex(1).isIdenticalTo(Value(browser.updated[0])));  // replaced by the copy
    // The entry with "dtype" 23 shares address and brand with the updated one and still gets no
    // code set.
    EXPECT_FALSE(browser.services.objectAtIndex(0).objectForKey("csuuid"));
    // The change goes through updateService(). A player that is already known is not reported as
    // newly recognised.
    EXPECT_TRUE(browser.recognized.empty());
}

TEST_F(DescriptionFetchQueueTest, ServiceOfAConnectionIsTheVerifyingOneAtItsHostAndPort) {
    // The entry to be found comes last. The first has the right host and type but another port,
    // the second the right host and port but another type, so a search that skips one of the three
    // conditions would stop too early.
    browser.services.addObject(MutableDictionary::make({{"address", "10.0.0.7"}, {"port", 23}, {"type", 11}}));
    browser.services.addObject(MutableDictionary::make({{"address", "10.0.0.7"}, {"port", 80}, {"type", 6}}));
    browser.services.addObject(MutableDictionary::make({{"address", "10.0.0.7"}, {"port", 80}, {"type", 11}, {"name", "this"}}));
    // A connection needs a handler for its data. This one does nothing, because the connections
    // serve just to carry a host and a port.
    auto ignore = [](URLConnection&, const Bytes&, const Dictionary&, std::uint64_t, std::uint64_t, bool) {};
    const auto connection = URLConnection::initWithRequest(requestFor("http://10.0.0.7:80/description.xml"), 1, 0, ignore);
    ASSERT_TRUE(connection);
    const auto found = queue->serviceFromURLConnection(*connection);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->stringForKey("name"), "this");
    // Port 23 does occur among the services, but at 10.0.0.7. The host has to match as well, so
    // nothing is found.
    const auto other = URLConnection::initWithRequest(requestFor("http://10.0.0.8:23/"), 1, 0, ignore);
    EXPECT_FALSE(queue->serviceFromURLConnection(*other));
    // Both are cancelled so that neither goes on trying to reach its address after the test.
    connection->cancel();
    other->cancel();
}
