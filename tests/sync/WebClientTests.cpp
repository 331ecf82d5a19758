// The web client against the hub's own web service over TLS on loopback: pairing, confirmation,
// login, the request frame's re-login after a 401, certificate pinning, and the frame's time-out
// and cancelling against a loopback server that answers slowly or not at all.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "../webservice/HubApiFixture.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "platform/RunLoop.h"
#include "remoteaccess/RemoteAccessClientCredentials.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "sync/TovrinWebClient.h"
#include "sync/TovrinWebClientConnection.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceIdentity.h"
#include "webservice/TovrinWebServiceInstance.h"

namespace {

// What one operation handed to its completion.
struct WebClientOutcome {
    // Raised after the fields below have been stored, so a waiter that sees it above zero finds
    // the outcome filled in. It counts rather than flags, which lets a test show that a completion
    // ran exactly once.
    std::atomic<int> calls{0};
    std::mutex mutex;
    Value data;
    std::optional<Dictionary> dictionary;
    std::optional<Bytes> config;
    std::optional<Error> error;

    // The returned closure holds a bare pointer to this object, so the outcome has to stay in
    // scope until the operation has completed or can no longer do so.
    TovrinWebClient::DataCompletion dataCompletion() {
        return [this](const Value& value, const std::optional<Error>& failure) {
            {
                std::lock_guard lock(mutex);
                data = value;
                error = failure;
            }
            ++calls;
        };
    }
    // Fills `dictionary` and `config` instead of `data`; after a pairing `data` keeps its default
    // value.
    TovrinWebClient::PairingCompletion pairingCompletion() {
        return [this](const std::optional<Dictionary>& dict, const std::optional<Bytes>& package, const std::optional<Error>& failure) {
            {
                std::lock_guard lock(mutex);
                dictionary = dict;
                config = package;
                error = failure;
            }
            ++calls;
        };
    }
    // Turns the current run loop instead of blocking the thread, so work queued on that loop goes
    // on while the test waits. False means nothing completed in time. The count is not reset, so a
    // second wait on the same outcome returns at once: use a new outcome per operation.
    bool wait(double seconds = 20.0) {
        return RunLoop::current()->runUntil([this] { return calls.load() > 0; }, seconds);
    }
};

// A file that cannot be opened gives an empty string rather than a failure, so the caller has to
// check for that.
std::string fileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Hub and client live in one process here. The client's token and cookies sit in the process-wide
// credential store and the hub's paired devices in the shared configuration, so both ends can be
// inspected directly, but what one test leaves behind would be met by the next.
class WebClientTest : public HubApiTest {
protected:
    void SetUp() override {
        HubApiTest::SetUp();
        // The forced state is process-wide too; TearDown passes nullopt so that later tests do not
        // inherit it.
        TovrinGranule::setPairStateForTesting(1);
        RemoteAccessClientCredentials::clearClientAuthenticationToken();
        RemoteAccessClientCredentials::clearClientAuthenticationCookies();
    }
    void TearDown() override {
        RemoteAccessClientCredentials::clearClientAuthenticationToken();
        RemoteAccessClientCredentials::clearClientAuthenticationCookies();
        service->authenticator().clearPendingPairingTransactions();
        // Saves that the test set off are finished here, before the base fixture is taken down.
        TovrinConfiguration::shared().waitForSaves();
        TovrinGranule::setPairStateForTesting(std::nullopt);
        HubApiTest::TearDown();
    }

    // Makes a new client under this process's own sender id, which is therefore the id the hub
    // records when pairing. Without a token the client can pair but has nothing to log in with. No
    // certificate is pinned here; a test that goes beyond pairing calls setExpectedCertificate()
    // itself.
    std::shared_ptr<TovrinWebClient> clientFor(const std::optional<std::string>& token = std::nullopt) const {
        return TovrinWebClient::clientWithHost(
            TovrinWebClientHost::host("127.0.0.1", tls->listenPort(), TovrinApplication::shared().localSenderID(), token, true));
    }
    static std::string hubCertificate() { return TovrinWebServiceIdentity::certificatePEM().value_or(""); }

    // Pairs this process's sender id with the hub and confirms it, pinned to the hub's certificate.
    std::string pairAndConfirm(TovrinWebClient& client) {
        WebClientOutcome paired;
        // Failures come by two routes: the returned error says the request could not be started at
        // all, and then the completion stays silent; the completion's error says what became of a
        // request that was started.
        EXPECT_FALSE(client.v2PairWithCompletion(paired.pairingCompletion(), std::nullopt, std::nullopt, nullptr));
        EXPECT_TRUE(paired.wait());
        EXPECT_FALSE(paired.error) << paired.error->text();
        // The lines below dereference the dictionary. The empty token returned here makes the
        // caller's own assertion stop the test.
        if (!paired.dictionary) return {};
        // 2 is what the reply "approved" parses to, so the hub grants this pairing at once rather
        // than leaving it pending.
        EXPECT_EQ(paired.dictionary->objectForKey("pairingStatus"), Value(2));
        // Pinned before confirming, so the request that carries the pairing token goes out over a
        // checked connection.
        client.setExpectedCertificate(hubCertificate());
        WebClientOutcome confirmed;
        EXPECT_FALSE(client.confirmPairingWithCompletion(confirmed.dataCompletion(),
                                                         paired.dictionary->stringForKey("pairingToken").value_or(""), nullptr));
        EXPECT_TRUE(confirmed.wait());
        EXPECT_FALSE(confirmed.error);
        // The hub forgets its cookies once the new paired device is saved: let that happen first.
        TovrinConfiguration::shared().waitForSaves();
        // The save is complete by now, but what follows from it still needs the run loop to turn.
        // Skipping this could let the hub drop a cookie that the test has just obtained by logging
        // in.
        RunLoop::current()->runForInterval(0.3);
        // Read from the credential store, because that is where parsePairingResponseData() puts an
        // `auth_token`.
        return RemoteAccessClientCredentials::clientAuthenticationToken().value_or("");
    }
};

TEST_F(WebClientTest, ANodePairsConfirmsLogsInAndLosesItsAccessWhenUnpaired) {
    // Installed before pairing starts, so the checks at the end cover every step at which the
    // token or the cookie is handled.
    LogCapture log;
    auto client = clientFor();
    const std::string token = pairAndConfirm(*client);
    ASSERT_FALSE(token.empty());
    EXPECT_TRUE(TovrinConfiguration::shared().haveRemoteAccessPairedDeviceWithID(TovrinApplication::shared().localSenderID()));

    // Logged in with the token, the pinned hub hands out its cookie; a guarded route then answers.
    auto loggedIn = clientFor(token);
    // The pin belongs to the client object, and this is a new one.
    loggedIn->setExpectedCertificate(hubCertificate());
    WebClientOutcome login;
    ASSERT_FALSE(loggedIn->loginWithCompletion(login.dataCompletion(), nullptr));
    ASSERT_TRUE(login.wait());
    EXPECT_FALSE(login.error) << login.error->text();
    EXPECT_TRUE(loggedIn->completedLogin());
    ASSERT_EQ(RemoteAccessClientCredentials::clientAuthenticationCookies().size(), 1u);

    // An unknown transaction is asked for on purpose. The error's domain then tells how far the
    // request came: "TovrinWebService" means the hub let it in and looked, "TovrinWebClient" means
    // it was refused for lack of access.
    WebClientOutcome info;
    ASSERT_FALSE(loggedIn->requestPairingInfoForTransactionId(std::string("NO-SUCH"), info.dataCompletion(), nullptr));
    ASSERT_TRUE(info.wait());
    ASSERT_TRUE(info.error);
    EXPECT_EQ(info.error->domain, "TovrinWebService");  // past the cookie check: the hub knows no such transaction
    // Still one: the request used the cookie from the explicit login and did not set off another.
    EXPECT_EQ(loggedIn->loginCount(), 1u);

    // Unpaired on the hub: the cookie and the token open nothing more; the caller hears it.
    WebClientOutcome unpaired;
    // The device deletes its own record, which works because its cookie is still good at this
    // moment.
    ASSERT_FALSE(loggedIn->deletePairedDeviceWithId(TovrinApplication::shared().localSenderID(), unpaired.dataCompletion(), nullptr));
    ASSERT_TRUE(unpaired.wait());
    EXPECT_FALSE(unpaired.error);
    EXPECT_FALSE(TovrinConfiguration::shared().haveRemoteAccessPairedDeviceWithID(TovrinApplication::shared().localSenderID()));
    WebClientOutcome refused;
    ASSERT_FALSE(loggedIn->requestPairingInfoForTransactionId(std::string("NO-SUCH"), refused.dataCompletion(), nullptr));
    ASSERT_TRUE(refused.wait());
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->domain, "TovrinWebClient");
    EXPECT_EQ(refused.error->code, TovrinWebClient::errorCodeUnauthorized);
    // The 401 and the refused login behind it are folded into one completion; the caller must not
    // hear of both.
    EXPECT_EQ(refused.calls.load(), 1);

    // No secret reached the log.
    EXPECT_FALSE(log.contains(token));
    EXPECT_FALSE(log.contains(RemoteAccessClientCredentials::clientAuthenticationCookies().front().value));
}

TEST_F(WebClientTest, AfterA401TheRequestIsSentOnceMoreWithTheNewCookie) {
    auto client = clientFor();
    const std::string token = pairAndConfirm(*client);
    ASSERT_FALSE(token.empty());
    auto loggedIn = clientFor(token);
    loggedIn->setExpectedCertificate(hubCertificate());

    // The hub forgets every cookie: each request meets a 401, logs in once and is answered.
    service->authenticator().clearAuthenticationCookies();
    // Emptied on this side as well, so the requests below do not start out with a cookie from an
    // earlier step.
    RemoteAccessClientCredentials::clearClientAuthenticationCookies();
    WebClientOutcome first;
    WebClientOutcome second;
    ASSERT_FALSE(loggedIn->requestPairingInfoForTransactionId(std::string("NO-SUCH"), first.dataCompletion(), nullptr));
    // Started before the first is waited for, so that both are outstanding together and their 401s
    // can overlap.
    ASSERT_FALSE(loggedIn->requestPairingInfoForTransactionId(std::string("NO-SUCH"), second.dataCompletion(), nullptr));
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    for (WebClientOutcome* outcome : {&first, &second}) {
        ASSERT_TRUE(outcome->error);
        // The hub's own domain shows that the repeated request was let in and answered; a failed
        // login would have left the client's domain here.
        EXPECT_EQ(outcome->error->domain, "TovrinWebService");
        EXPECT_EQ(outcome->calls.load(), 1);
    }
    // Timing decides between one and two: a request whose 401 arrives during the other's login can
    // share it, otherwise each logs in for itself. Three would mean that a request had been
    // through the cycle more than once.
    EXPECT_LE(loggedIn->loginCount(), 2u);
    EXPECT_TRUE(loggedIn->completedLogin());
}

TEST_F(WebClientTest, AWrongTokenEndsTheWaitingRequestWithTheLoginsError) {
    auto client = clientFor("not-the-token");
    client->setExpectedCertificate(hubCertificate());
    WebClientOutcome outcome;
    // No login is asked for. The client starts one by itself when the request meets its 401, and
    // the request waits on the result.
    ASSERT_FALSE(client->requestPairingInfoForTransactionId(std::string("T-1"), outcome.dataCompletion(), nullptr));
    ASSERT_TRUE(outcome.wait());
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, TovrinWebClient::errorCodeUnauthorized);
    // Attempts are counted, not successes: one login was tried, yet completedLogin() stays false.
    EXPECT_EQ(client->loginCount(), 1u);
    EXPECT_FALSE(client->completedLogin());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(outcome.calls.load(), 1);
}

TEST_F(WebClientTest, AHubWithAnotherCertificateGetsNothingSecret) {
    std::string whyNot;
    const TestCertificates* certificates = LocalServers::certificates(&whyNot);
    if (!certificates) GTEST_SKIP() << whyNot;
    // A well-formed certificate that is not the hub's, so the connection fails on the mismatch and
    // not because the pin cannot be read.
    const std::string foreign = fileText(certificates->selfSignedCertificate);
    ASSERT_FALSE(foreign.empty());

    auto client = clientFor("some-token");
    client->setExpectedCertificate(foreign);
    // With a saved cookie as well as the token, the client has two secrets it could give away.
    RemoteAccessClientCredentials::saveClientAuthenticationCookies({{"ra", "cookie-value"}});
    WebClientOutcome login;
    ASSERT_FALSE(client->loginWithCompletion(login.dataCompletion(), nullptr));
    ASSERT_TRUE(login.wait(60.0));
    ASSERT_TRUE(login.error);
    // The connection's domain, not the client's: the failure lies below HTTP, so there is no 401
    // and no login cycle.
    EXPECT_EQ(login.error->domain, "TovrinURLConnection");
    EXPECT_EQ(login.error->code, 2);  // the TLS handshake failed: nothing was written
    EXPECT_FALSE(client->completedLogin());

    // Pairing is pinned too once a certificate is known.
    WebClientOutcome paired;
    ASSERT_FALSE(client->v2PairWithCompletion(paired.pairingCompletion(), std::nullopt, std::nullopt, nullptr));
    ASSERT_TRUE(paired.wait(60.0));
    ASSERT_TRUE(paired.error);
    EXPECT_EQ(paired.error->domain, "TovrinURLConnection");
}

TEST_F(WebClientTest, WithoutAKnownCertificateOnlyPairingPathsAreSentAndWithoutSecrets) {
    // A certificate stored in the configuration would count as a known one, and the refusals below
    // would not come about.
    ASSERT_FALSE(TovrinConfiguration::shared().remoteAccessCertificate());
    auto client = clientFor("some-token");
    // Shared by the refused calls, since none of them may complete; the count is checked once at
    // the end.
    WebClientOutcome outcome;
    // The refusal is returned straight from the call, before anything is sent, so there is nothing
    // to wait for.
    const std::optional<Error> login = client->loginWithCompletion(outcome.dataCompletion(), nullptr);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->code, TovrinWebClient::errorCodeUntrustedHub);
    const std::optional<Error> info = client->requestPairingInfoForTransactionId(std::string("T-1"), outcome.dataCompletion(), nullptr);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->code, TovrinWebClient::errorCodeUntrustedHub);
    const std::optional<Error> stream = client->registerSyncEventStreamHandler([](std::int64_t, const std::optional<Bytes>&, const std::optional<Error>&) {});
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->code, TovrinWebClient::errorCodeUntrustedHub);

    // The first pairing request goes out unchecked, without the cloud account.
    TovrinConfiguration::shared().setVeltisControlEmail(std::string("owner@example.com"), std::string("cloud-password"));
    WebClientOutcome paired;
    ASSERT_FALSE(client->v2PairWithCompletion(paired.pairingCompletion(), bytesFromString("package"), std::nullopt, nullptr));
    // The arrival of a completion is the point here: pairing was let out by the same client that
    // refused the login, the pairing info and the event stream.
    ASSERT_TRUE(paired.wait());
    EXPECT_EQ(outcome.calls.load(), 0);
    // The configuration is shared by the whole process, so the account is taken out again.
    TovrinConfiguration::shared().setVeltisControlEmail(std::nullopt, std::nullopt);
}

TEST(WebClientDecoding, TheEnvelopeGivesItsDataOrItsError) {
    struct Row {
        Dictionary envelope;
        Value data;
        std::optional<std::pair<std::int64_t, std::string>> error;
    };
    // Only a text status of "SUCCESS" yields the data. The third row has data but no status and is
    // an error all the same. The fourth has a code of "7" as text, which is not converted: the
    // error carries code 0 and an empty message.
    const std::vector<Row> rows = {
        {Dictionary::make({{"status", "SUCCESS"}, {"data", 5}}), Value(5), std::nullopt},
        {Dictionary::make({{"status", "fail"}, {"code", 404}, {"message", "Not here"}}), Value(), std::pair<std::int64_t, std::string>{404, "Not here"}},
        {Dictionary::make({{"data", 1}}), Value(), std::pair<std::int64_t, std::string>{0, ""}},
        {Dictionary::make({{"status", 1}, {"code", "7"}}), Value(), std::pair<std::int64_t, std::string>{0, ""}},
    };
    for (const Row& row : rows) {
        std::optional<Error> error;
        EXPECT_EQ(TovrinWebClient::JSONDataFromDictionary(row.envelope, &error), row.data) << Value(row.envelope).description();
        // Stops the test on a mismatch, so `row.error` can be dereferenced below once `error` is
        // known to be set.
        ASSERT_EQ(error.has_value(), row.error.has_value());
        if (!error) continue;
        EXPECT_EQ(error->domain, "TovrinWebService");
        EXPECT_EQ(error->code, row.error->first);
        EXPECT_EQ(error->description, row.error->second);
    }
}

TEST(WebClientDecoding, APairingReplyBecomesThePairingDictionary) {
    // Started empty so that the check after the loop proves that none of these replies stored a
    // token.
    RemoteAccessClientCredentials::clearClientAuthenticationToken();
    struct Row {
        std::string reply;
        Dictionary expected;
    };
    // "pending", "approved" and "rejected" become 1, 2 and 3, and other text 0. With an empty
    // transaction id the pairing token is left out too, and a user name without its password is
    // dropped. The last row has no status and a token that is not text: the result is empty, not a
    // status of 0.
    const std::vector<Row> rows = {
        {R"({"pairing_status": "pending", "pairing_token": "P", "pairing_transaction": "T"})",
         Dictionary::make({{"pairingStatus", 1}, {"pairingToken", "P"}, {"pairingTransactionId", "T"}})},
        {R"({"pairing_status": "approved", "pairing_token": "P", "pairing_transaction": ""})", Dictionary::make({{"pairingStatus", 2}})},
        {R"({"pairing_status": "maybe", "username": "u", "password": "p"})",
         Dictionary::make({{"pairingStatus", 0}, {"pairingVeltisControlEmail", "u"}, {"pairingVeltisControlPassword", "p"}})},
        {R"({"pairing_status": "rejected", "username": "u"})", Dictionary::make({{"pairingStatus", 3}})},
        {R"({"pairing_token": 5})", Dictionary::make()},
    };
    for (const Row& row : rows) {
        Dictionary parsed = Dictionary::make();
        EXPECT_FALSE(TovrinWebClient::parsePairingResponseData(bytesFromString(row.reply), &parsed));
        EXPECT_EQ(parsed, row.expected) << row.reply;
    }
    EXPECT_FALSE(RemoteAccessClientCredentials::haveClientAuthenticationToken());
    Dictionary parsed = Dictionary::make();
    const std::optional<Error> missing = TovrinWebClient::parsePairingResponseData(std::nullopt, &parsed);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->code, 3);
    EXPECT_EQ(missing->description, "Missing pairing response data");
    // Bytes that are present but not JSON are an error as well, apart from the case of no bytes at
    // all.
    EXPECT_TRUE(TovrinWebClient::parsePairingResponseData(bytesFromString("not json"), &parsed));

    // The token is kept in the keychain before anyone hears of the reply, and never logged.
    LogCapture log;
    EXPECT_FALSE(TovrinWebClient::parsePairingResponseData(bytesFromString(R"({"auth_token": "secret-token-1"})"), &parsed));
    EXPECT_EQ(RemoteAccessClientCredentials::clientAuthenticationToken(), "secret-token-1");
    EXPECT_FALSE(log.contains("secret-token-1"));
    // This test has no fixture to clean up after it, and the store outlives it.
    RemoteAccessClientCredentials::clearClientAuthenticationToken();
}

// A loopback server that reads a request and answers as told: never, or a few bytes at a time.
class TrickleServer {
public:
    // Sends `head`, then each byte of `body` after `gap`.
    TrickleServer(std::string head, std::string body, std::chrono::milliseconds gap) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, so bind() picks a free one; getsockname() then writes the chosen
        // port back into this structure, in network order.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started once the socket is listening, so a client may connect as soon as the constructor
        // returns. One connection is served, and the thread owns its copies of the texts.
        thread_ = std::thread([this, head = std::move(head), body = std::move(body), gap] {
            // Blocks until a client comes or the destructor shuts the listener down; the latter
            // makes accept() fail and ends the thread.
            const int peer = ::accept(listener_, nullptr, nullptr);
            if (peer < 0) return;
            char buffer[4096];
            (void)::recv(peer, buffer, sizeof buffer, 0);
            // MSG_NOSIGNAL because the client may have hung up already; a plain send() would then
            // raise SIGPIPE and end the test program.
            if (!head.empty()) (void)::send(peer, head.data(), head.size(), MSG_NOSIGNAL);
            for (char byte : body) {
                if (stop_) break;
                std::this_thread::sleep_for(gap);
                (void)::send(peer, &byte, 1, MSG_NOSIGNAL);
            }
            while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::close(peer);
        });
    }
    ~TrickleServer() {
        // Set first, so that the sending and idling loops leave on their next pass. The shutdown
        // wakes a thread still waiting in accept(), and only then can the join return.
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class WebClientFrame : public ::testing::Test {
protected:
    // The time-out is six silent rounds in a row, so 0.1 s makes it about 0.6 s instead of the 30
    // s that rounds of 5 s give. The value is static, hence the reset in TearDown.
    void SetUp() override { TovrinWebClientConnection::roundSeconds = 0.1; }
    void TearDown() override { TovrinWebClientConnection::roundSeconds = 5.0; }

    // Port 1 is not contacted by these tests: startRequest() gets a request that already holds the
    // server's full URL.
    static std::shared_ptr<TovrinWebClient> plainClient() {
        return TovrinWebClient::clientWithHost(TovrinWebClientHost::host("127.0.0.1", 1, std::nullopt, std::nullopt, false));
    }
    static URLRequest settingsRequest(const TrickleServer& server) {
        // The request's own limit of 30 s lies far beyond the shortened rounds, so it is the
        // frame's count of silent rounds that ends a wait.
        URLRequest request(*URL::URLWithString(server.url("/api/v1/settings")), URLRequestCachePolicy::ReloadIgnoringLocalCacheData, 30.0);
        request.setHTTPMethod("POST");
        return request;
    }
};

TEST_F(WebClientFrame, ASilentHubEndsTheWaitWithATimeOut) {
    // With neither head nor body the server reads the request and then holds the connection open
    // in silence, so the client sees no close either.
    TrickleServer silent("", "", std::chrono::milliseconds(0));
    auto client = plainClient();
    std::atomic<int> calls{0};
    std::optional<Error> error;
    ASSERT_FALSE(client->startRequest(settingsRequest(silent), [&](TovrinWebClientConnection& connection) {
        error = connection.error();
        ++calls;
    }, nullptr));
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return calls.load() > 0; }, 20.0));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "TovrinWebClient");
    EXPECT_EQ(error->code, -1);
    EXPECT_EQ(error->description, "Timed out waiting for connection response.");
}

TEST_F(WebClientFrame, AReplyThatKeepsMovingIsNeverCutOff) {
    // Two silent rounds between bytes, twelve bytes: far more than six silent rounds in all, never six in a row.
    const std::string body = R"({"a":"1234"})";
    // Twelve bytes at 250 ms make about 3 s, or thirty rounds, while a single gap is two and a
    // half. The exact Content-Length matters: the server does not close after the last byte, so
    // the length is what tells the client that the reply is complete.
    TrickleServer slow("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
                       body, std::chrono::milliseconds(250));
    auto client = plainClient();
    std::atomic<int> calls{0};
    std::optional<Error> error;
    Value json;
    ASSERT_FALSE(client->startRequest(settingsRequest(slow), [&](TovrinWebClientConnection& connection) {
        error = connection.error();
        json = connection.responseJSON();
        ++calls;
    }, nullptr));
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return calls.load() > 0; }, 30.0));
    EXPECT_FALSE(error) << error->text();
    EXPECT_EQ(json, Value(Dictionary::make({{"a", "1234"}})));
}

TEST_F(WebClientFrame, ACancelledRequestNeverCompletes) {
    TrickleServer silent("", "", std::chrono::milliseconds(0));
    auto client = plainClient();
    std::atomic<int> calls{0};
    TovrinWebClient::CancelBlock cancel;
    ASSERT_FALSE(client->startRequest(settingsRequest(silent), [&](TovrinWebClientConnection&) { ++calls; }, &cancel));
    ASSERT_TRUE(cancel);
    cancel();
    // The condition is never met, so the loop turns for the full second. That is longer than the
    // 0.6 s after which a request still alive would have timed out and completed.
    RunLoop::current()->runUntil([] { return false; }, 1.0);
    EXPECT_EQ(calls.load(), 0);
    cancel();  // again: nothing
}

}  // namespace
