// GET and POST /api/v1/cloudcredentials: through the API gate, and with curl over TLS.
#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/WebServiceEvents.h"
#include "platform/JSONSerialization.h"
#include "platform/UserDefaults.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/NetworkNamespace.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceCloudCredentialsHandlers.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

using RequestPointer = std::shared_ptr<TovrinWebServiceRequest>;
using InstancePointer = std::shared_ptr<TovrinWebServiceInstance>;

// Every test gets its own service with a plain and a TLS listener. send() hands a parsed request
// straight to the API and names the listener it is taken to have come in on, so only the curl test
// puts its requests on a socket. The configuration, the user defaults and the application object
// are shared by the whole process, so what SetUp changes there TearDown has to undo.
class CloudCredentialsEndpointTests : public ::testing::Test {
protected:
    void SetUp() override {
        TovrinApplication::shared().setTovrinAgent(true);
        UserDefaults::standardUserDefaults().setBool(true, "mastermode");
        // The tests start with no stored credentials; the first GET of the round-trip test expects
        // an empty answer and would fail on leftovers.
        TovrinConfiguration::removeSettingForKey(TovrinSettingCloudCredentials);
        service_ = TovrinWebService::make();
        auto& api = service_->api();
        // Registers the handlers only if the router has no handler for the path yet; the one
        // lookup decides for GET and POST together.
        if (!api.getRouter().handlerForPath("/api/v1/cloudcredentials")) {
            TovrinWebServiceHandler::registerHandlerClass<TovrinWebServiceCloudCredentialsGETHandler>(api);
            TovrinWebServiceHandler::registerHandlerClass<TovrinWebServiceCloudCredentialsPOSTHandler>(api);
        }
        // Port 0 lets the system pick a free port, so the real one has to be read from
        // listenPort() wherever a URL is built.
        plain_ = service_->startListeningOnPort(0, false);
        tls_ = service_->startListeningOnPort(0, true);
        // A fatal failure here keeps the test body from running, so the tests use both listeners
        // without checking them. TearDown still runs then, which is why service_ is set before
        // this point.
        ASSERT_TRUE(plain_ && tls_ && tls_->isListening());
        // Taken from the authenticator of the service under test, which is also the one that
        // judges the requests carrying it.
        cookie_ = service_->authenticator().authenticationCookieForServerURL(std::nullopt)->value;
    }
    void TearDown() override {
        service_->stopListening();
        TovrinConfiguration::removeSettingForKey(TovrinSettingCloudCredentials);
        WebServiceEvents::setHandler(nullptr);
        UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
        TovrinApplication::shared().setTovrinAgent(false);
    }

    // Writes the request out as raw HTTP text, so that it goes through the real parser before it
    // reaches the API. Only a POST announces its body: "{}" is sent with "Content-Length: 2",
    // while a GET has the same two bytes after its blank line and no length for them.
    TovrinWebServiceResponse::Pointer send(const std::string& method, const std::string& body, bool withCookie, bool onTLS) {
        TovrinWebServiceRequest::Peer local;
        local.address = "127.0.0.1";
        local.localNetwork = true;
        std::string head = method + " /api/v1/cloudcredentials HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (withCookie) head += "Cookie: ra=" + cookie_ + "\r\n";
        if (method == "POST") head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        head += "\r\n" + body;
        const auto request =
            TovrinWebServiceRequest::requestWithData(std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()), local);
        // Nothing is encrypted here: the instance passed along is all that makes a request count
        // as plain or TLS.
        return service_->api().handleRequest(request, onTLS ? tls_ : plain_);
    }

    // A reply without a body gives a default Value, so a test can look up keys without checking
    // for a body first.
    static Value bodyOf(const TovrinWebServiceResponse::Pointer& response) {
        const auto& body = response->bodyData();
        return body ? JSONSerialization::JSONObjectWithData(*body) : Value();
    }

    std::shared_ptr<TovrinWebService> service_;
    InstancePointer plain_;
    InstancePointer tls_;
    std::string cookie_;
};

}  // namespace

// The order of the gates shows in the answers: on the plain listener the redirect comes with and
// without a cookie, so TLS is asked for before authentication. A 307 makes the client repeat the
// same method and body at the new address.
TEST_F(CloudCredentialsEndpointTests, TLSAndCookieComeFirst) {
    for (const char* method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        for (bool cookie : {false, true}) {
            const auto redirected = send(method, "{}", cookie, false);
            EXPECT_EQ(redirected->statusCode(), 307);
            EXPECT_EQ(redirected->headerValue("Location"),
                      "https://127.0.0.1:" + std::to_string(tls_->listenPort()) + "/api/v1/cloudcredentials");
        }
        // The body is a complete, valid pair, so the missing cookie is the only reason left for
        // the refusal.
        const auto refused = send(method, R"({"username":"u@example.com","password":"pw"})", false, true);
        EXPECT_EQ(refused->statusCode(), 401);
        EXPECT_EQ(bodyOf(refused).objectForKey("message").asString(), "Authentication is required");
    }
    // Checked after both methods have run: had the refused POST been carried out, its credentials
    // would be stored now.
    EXPECT_FALSE(TovrinConfiguration::shared().haveVeltisControlCredentials());
}

TEST_F(CloudCredentialsEndpointTests, BadBodiesChangeNothing) {
    // With a pair already stored, a bad body that overwrites it and one that clears it both show
    // up.
    TovrinConfiguration::shared().setVeltisControlEmail("kept@example.com", "kept-password");
    // The user name is looked at first, so {} lacks both values but reports only the user name. A
    // value of the wrong type or an empty string counts as missing, and a body that is no JSON
    // object at all ends with the user name message too.
    struct Case {
        std::string body;
        const char* message;
    } cases[] = {
        {R"({"username":"u@example.com","password":""})", "Missing password"},
        {R"({"username":"u@example.com"})", "Missing password"},
        {R"({"username":"u@example.com","password":7})", "Missing password"},
        {R"({})", "Missing user name"},
        {R"({"username":"","password":"pw"})", "Missing user name"},
        {R"({"username":5,"password":"pw"})", "Missing user name"},
        {R"(["u@example.com","pw"])", "Missing user name"},
        {R"("u@example.com")", "Missing user name"},
        {"username=u&password=pw", "Missing user name"},
        {"", "Missing user name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto response = send("POST", c.body, true, true);
        EXPECT_EQ(response->statusCode(), 400);
        const Value body = bodyOf(response);
        EXPECT_EQ(body.objectForKey("data").asString(), "BadParams");
        EXPECT_EQ(body.objectForKey("code").asInteger(), 400);
        EXPECT_EQ(body.objectForKey("status").asString(), "fail");
        EXPECT_EQ(body.objectForKey("message").asString(), c.message);
        // Compared after every body, so that the trace names the one that changed something.
        EXPECT_EQ(TovrinConfiguration::shared().veltisControlEmail(), "kept@example.com");
        EXPECT_EQ(TovrinConfiguration::shared().veltisControlPassword(), "kept-password");
    }
}

TEST_F(CloudCredentialsEndpointTests, PostThenGetNeverGivesThePasswordBack) {
    const auto empty = send("GET", "", true, true);
    EXPECT_EQ(empty->statusCode(), 200);
    // Having no credentials is a success with an empty dictionary as its data, not an error.
    EXPECT_EQ(bodyOf(empty).objectForKey("data"), Value(Dictionary::make()));

    LogCapture log;
    // The beginning, middle and end are distinct pieces that can be searched for separately, so a
    // masked form that still shows the first or last four characters is caught as well.
    const std::string password = "s3cret-Passw0rd-long";
    const auto stored = send("POST", R"({"username":"user@example.com","password":")" + password + R"("})", true, true);
    EXPECT_EQ(stored->statusCode(), 200);
    EXPECT_TRUE(!stored->bodyData() || stored->bodyData()->empty());
    EXPECT_EQ(TovrinConfiguration::shared().veltisControlPassword(), password);

    const auto read = send("GET", "", true, true);
    EXPECT_EQ(read->statusCode(), 200);
    // The raw text is searched, not the parsed fields, so the password is found wherever in the
    // reply it stands.
    const std::string text(read->bodyData()->begin(), read->bodyData()->end());
    EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
    const Value body = bodyOf(read);
    EXPECT_EQ(body.objectForKey("status").asString(), "success");
    // Compares the whole dictionary: a further key beside these two would fail the test.
    EXPECT_EQ(body.objectForKey("data"), Value(Dictionary::make({{"username", "user@example.com"}, {"password_set", true}})));

    // The request lines and the user name are logged; no piece of the password is.
    EXPECT_TRUE(log.logged("setting cloud username: user@example.com, cloud password: <hidden>")) << log.text();
    for (const std::string& part : {password, std::string("s3cr"), std::string("long"), std::string("Passw0rd")}) {
        EXPECT_EQ(log.text().find(part), std::string::npos) << part;
    }

    // A stored password that cannot be read back counts as none. Not whole cipher blocks, so that it
    // never deciphers: whole blocks of filler would pass the padding check once in a few hundred keys.
    TovrinConfiguration::setGroupSetting(Value(Dictionary::make({{"email", "user@example.com"}, {"password", Value(Bytes(53, 1))}})),
                                         TovrinSettingCloudCredentials);
    // The filler is 53 bytes, 3 x 16 + 5. The email in the record is readable, yet the reply
    // leaves out the user name too: without a usable password the pair is reported as absent.
    EXPECT_EQ(bodyOf(send("GET", "", true, true)).objectForKey("data"), Value(Dictionary::make()));
}

// Repeats the round trip with a real client, so the TLS handshake and the cookie header as curl
// writes it are covered too. -k makes curl accept the listener's certificate unchecked.
TEST_F(CloudCredentialsEndpointTests, CurlOverTLSWithTheCookie) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    const std::string url = "https://127.0.0.1:" + std::to_string(tls_->listenPort()) + "/api/v1/cloudcredentials";
    // The body goes to /dev/null and -w prints the status code, so the output is exactly "200" on
    // success.
    const auto post = NetworkNamespace::run({"/usr/bin/env", "curl", "-sS", "-k", "-o", "/dev/null", "-w", "%{http_code}", "-b", "ra=" + cookie_, "-H",
                                             "Content-Type: application/json", "--data", R"({"username":"a@example.com","password":"pw-123"})", url});
    EXPECT_EQ(post.output, "200");
    const auto get = NetworkNamespace::run({"/usr/bin/env", "curl", "-sS", "-k", "-b", "ra=" + cookie_, url});
    const Value body = JSONSerialization::JSONObjectWithData(Bytes(get.output.begin(), get.output.end()));
    EXPECT_EQ(body.objectForKey("data"), Value(Dictionary::make({{"username", "a@example.com"}, {"password_set", true}}))) << get.output;
    // Differs from the GET above in the missing cookie, so the 401 shows that the cookie is what
    // let that one in.
    const auto withoutCookie = NetworkNamespace::run({"/usr/bin/env", "curl", "-sS", "-k", "-o", "/dev/null", "-w", "%{http_code}", url});
    EXPECT_EQ(withoutCookie.output, "401");
}
