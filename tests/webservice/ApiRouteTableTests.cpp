// The API's route table: which routes a hub serves, what each demands (TLS, cookie, CORS), which
// paths are open to the internet, and what a process without the hub role serves.
#include <gtest/gtest.h>

#include "HubApiFixture.h"
#include "config/TovrinApplication.h"
#include "platform/UserDefaults.h"
#include "support/LocalServers.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

// One route and the demands that EachRowsDemandsTLSThenCookieAndItsCORS checks on live replies. A
// tls row answers the plain port with a 307, a cookie row answers 401 to a home network request
// that carries none, and a cors row must send Access-Control-Allow-Origin with the value "*".
struct Row {
    const char* method;
    const char* path;
    bool tls;
    bool cookie;
    bool cors;
};

// Rows whose demands this table checks; the pairing rows belong to the pairing endpoints and the
// event stream to its own tests.
constexpr Row kRows[] = {
    {"HEAD", "/api/v1/config", false, false, false},
    {"GET", "/api/v1/config", false, false, false},
    {"GET", "/api/v1/activities", false, false, true},
    {"GET", "/api/v1/devices", false, false, true},
    {"POST", "/api/v1/runactivity", false, false, true},
    {"POST", "/api/v1/urlresponse", true, true, false},
    {"POST", "/api/v1/reset", true, false, false},
    {"POST", "/api/v1/senddiagnostics", false, false, false},
    {"POST", "/api/v1/settings", false, false, false},
    {"POST", "/api/v1/sendcommands", false, false, true},
    {"POST", "/api/v1/refreshcommands", false, false, true},
    {"POST", "/api/v1/stopcommands", false, false, true},
    {"GET", "/api/v1/cloudcredentials", true, true, false},
    {"POST", "/api/v1/cloudcredentials", true, true, false},
    {"POST", "/api/v1/devicepin", true, true, false},
    {"GET", "/api/v1/syncstream", true, true, false},
    {"GET", "/api/v1/sync", true, true, false},
};

// Any method other than HEAD, GET and POST falls through to the DELETE router, so a mistyped
// method in a table is looked up among the DELETE routes.
TovrinWebServiceRouter& routerFor(TovrinWebServiceAPI& api, const std::string& method) {
    if (method == "HEAD") return api.headRouter();
    if (method == "GET") return api.getRouter();
    if (method == "POST") return api.postRouter();
    return api.deleteRouter();
}

}  // namespace

class ApiRouteTableTest : public HubApiTest {};

// Works on two levels: the routers are asked directly whether a handler exists, without running
// it, and then real calls show how paths and methods without a route are answered.
TEST_F(ApiRouteTableTest, HubServesEveryRowOfTheTable) {
    // Longer than kRows because only the presence of a handler matters here, so the pairing,
    // login, stream, voice and transcoder routes are listed too. The check goes from this list to
    // the routers, so a new route has to be added by hand to be covered.
    const std::pair<const char*, const char*> routes[] = {
        {"HEAD", "/api/v1/config"},           {"GET", "/api/v1/config"},          {"GET", "/api/v1/activities"},
        {"GET", "/api/v1/devices"},           {"GET", "/api/v1/stream"},          {"GET", "/api/v1/pairrequest"},
        {"POST", "/api/v1/config"},           {"POST", "/api/v1/pairdevice"},     {"POST", "/api/v2/pairdevice"},
        {"POST", "/api/v2/pairconfirm"},      {"POST", "/api/v1/pairrequest"},    {"POST", "/api/v1/login"},
        {"POST", "/api/v1/runactivity"},      {"POST", "/api/v1/urlresponse"},    {"POST", "/api/v1/reset"},
        {"POST", "/api/v1/senddiagnostics"},  {"POST", "/api/v1/settings"},       {"POST", "/api/v1/alexa"},
        {"DELETE", "/api/v1/pairdevice"},     {"POST", "/api/v1/sendcommands"},   {"POST", "/api/v1/refreshcommands"},
        {"POST", "/api/v1/stopcommands"},     {"GET", "/api/v1/cloudcredentials"}, {"POST", "/api/v1/cloudcredentials"},
        {"GET", "/api/v1/syncstream"},        {"GET", "/api/v1/sync"},            {"GET", "/transcode"},
        {"POST", "/api/v1/devicepin"},
    };
    TovrinWebServiceAPI& api = service->api();
    for (const auto& [method, path] : routes) {
        EXPECT_TRUE(routerFor(api, method).handlerForPath(path)) << method << " " << path;
    }
    // Only these five are open to the internet without a cookie; the pairing confirmation is not.
    EXPECT_EQ(api.noAuthWhitelist(), (std::set<std::string, std::less<>>{"/api/v1/pairdevice", "/api/v2/pairdevice", "/api/v1/login",
                                                                         "/api/v1/reset", "/api/v1/alexa"}));
    // Paths of the shared constants that the hub does not serve.
    for (const char* path : {"/api/v1/configure", "/api/v1/isconfigured", "/api/v1/lock", "/api/v1/unlock", "/api/v1/echo",
                             "/smartthings/event"}) {
        // A path that no method serves gives 404, unlike the 405 below, which is for a known path
        // asked with the wrong method.
        EXPECT_EQ(call("GET", path).status, 404) << path;
        EXPECT_EQ(call("POST", path).status, 404) << path;
    }
    // PUT has no route on this path while GET, HEAD and POST do, so the answer is 405 rather than
    // 404.
    const auto refused = call("PUT", "/api/v1/config");
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.header("Allow"), "GET, HEAD, POST");  // the methods of the path's routes
    // The list is built for each path: this one has only a POST and a DELETE route, so neither GET
    // nor HEAD may show up.
    EXPECT_EQ(call("OPTIONS", "/api/v1/pairdevice").header("Allow"), "POST, DELETE");
}

// Each row is called up to four times: on the plain port, over TLS without the cookie, over TLS
// with it, and once more on the port the row is meant for to see its CORS header. Rows that demand
// both TLS and a cookie, such as /api/v1/urlresponse, must redirect first, which fixes the order
// of the two checks.
TEST_F(ApiRouteTableTest, EachRowsDemandsTLSThenCookieAndItsCORS) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path);
        // No cookie is passed here, so a tls row that also demands one must still answer 307 and
        // not 401.
        const Reply onPlain = call(row.method, row.path, "{}");
        if (row.tls) {
            EXPECT_EQ(onPlain.status, 307);
            // The port comes from the running TLS listener instead of a constant, and the redirect
            // has to keep the path.
            EXPECT_EQ(onPlain.header("Location"), "https://127.0.0.1:" + std::to_string(tls->listenPort()) + row.path);
        } else {
            EXPECT_NE(onPlain.status, 307);
        }
        // From the home network, no cookie: only the rows that demand it refuse.
        const Reply noCookie = call(row.method, row.path, "{}", {}, homePeer(), tls);
        if (row.cookie) {
            EXPECT_EQ(noCookie.status, 401);
            EXPECT_EQ(noCookie.json.objectForKey("message").asString(), "Authentication is required");
            // Only 401 is ruled out. The body is an empty object, so an endpoint may still refuse
            // it for its own reasons: /api/v1/sync answers 500 for a missing hash set, for
            // example.
            EXPECT_NE(call(row.method, row.path, "{}", {cookieHeader()}, homePeer(), tls).status, 401);
        } else {
            EXPECT_NE(noCookie.status, 401);
        }
        // Rows without the TLS demand go back to the plain port here. The cookie is sent in every
        // case, so the reply comes from behind the gate and its CORS header can be judged.
        const Reply served = call(row.method, row.path, "{}", {cookieHeader()}, homePeer(), row.tls ? tls : plain);
        // A handler class's raised request error skips its post-processing, CORS included.
        if (served.status == 400 && std::string_view(row.path).ends_with("commands")) continue;
        // A missing header compares unequal to "*", so a row with cors set to false passes when
        // the header is absent, and a row with cors set to true needs exactly that value.
        EXPECT_EQ(served.header("Access-Control-Allow-Origin") == std::optional<std::string>("*"), row.cors) << served.head;
    }
}

// The first two paths ask for no cookie in kRows, so their 401 here comes from where the peer is,
// not from a demand of the route.
TEST_F(ApiRouteTableTest, FromTheInternetOnlyTheOpenPathsPassTheGateWithoutCookie) {
    EXPECT_EQ(call("GET", "/api/v1/config", "", {}, outsidePeer(), tls).status, 401);
    EXPECT_EQ(call("POST", "/api/v1/runactivity", R"({"activity_uuid": "A-1"})", {}, outsidePeer(), tls).status, 401);
    EXPECT_EQ(call("POST", "/api/v2/pairconfirm", "{}", {}, outsidePeer(), tls).status, 401);
    // Open: the gate lets these through and the endpoint answers itself.
    const Reply voice = call("POST", "/api/v1/alexa", "{}", {}, outsidePeer(), tls);
    // The 503 and its message belong to the voice endpoint. A refusal by the gate would have been
    // a 401.
    EXPECT_EQ(voice.status, 503);
    EXPECT_EQ(voice.json.objectForKey("message").asString(), "The voice assistant is not running on this hub");
    const Reply pairing = call("POST", "/api/v2/pairdevice", "{}", {}, outsidePeer(), tls);
    EXPECT_EQ(pairing.status, 400);
    // The message lists the two received values after the colon. The body "{}" has neither, so two
    // empty strings around the separator leave ": , " at the end.
    EXPECT_EQ(pairing.json.objectForKey("message").asString(), "Pairing request must include device_name and device_id: , ");
    // With the cookie the rest is reachable too.
    EXPECT_EQ(call("HEAD", "/api/v1/config", "", {cookieHeader()}, outsidePeer(), tls).status, 200);
}

// What the gate makes of a head from the internet, before any of the body is read: the open
// paths take bodies of what they carry, the others nothing without the cookie; the home network
// keeps the general cap.
TEST_F(ApiRouteTableTest, FromTheInternetTheOpenPathsTakeOnlySmallBodies) {
    TovrinWebServiceAPI& api = service->api();
    // Builds a bare POST head. The announced length stays 0, so the verdict depends on path, peer
    // and cookie and not on the size of a body. Whatever is passed as extra must end with its own
    // line break, because it is spliced in right before Content-Length.
    const auto head = [](const std::string& path, const TovrinWebServiceRequest::Peer& peer, const std::string& extra = "") {
        const std::string text = "POST " + path + " HTTP/1.1\r\nHost: hub.example.org\r\n" + extra + "Content-Length: 0\r\n\r\n";
        return TovrinWebServiceRequest::requestWithData(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), peer);
    };
    constexpr std::uint64_t general = TovrinWebServiceRequest::maximumContentLength;
    // Caps in bytes: 64 KiB for the voice requests, 16 KiB for pairing, 4 KiB for login and reset.
    // These are the same five paths that noAuthWhitelist() returns, so a path opened there needs
    // its cap listed here.
    const std::pair<const char*, std::uint64_t> open[] = {{"/api/v1/alexa", 65536}, {"/api/v2/pairdevice", 16384}, {"/api/v1/pairdevice", 16384},
                                                          {"/api/v1/login", 4096},  {"/api/v1/reset", 4096}};
    for (const auto& [path, cap] : open) {
        const auto verdict = api.judgeHead(*head(path, outsidePeer()));
        EXPECT_FALSE(verdict.refusal) << path;
        EXPECT_EQ(verdict.maximumBodyLength, cap) << path;
        // The same path from the home network keeps the general cap, so the small one depends on
        // path and peer together.
        EXPECT_EQ(api.judgeHead(*head(path, homePeer())).maximumBodyLength, general) << path;
    }
    const auto refused = api.judgeHead(*head("/api/v1/config", outsidePeer()));
    // Has to be an ASSERT, since the next line dereferences the refusal.
    ASSERT_TRUE(refused.refusal);
    EXPECT_EQ(refused.refusal->statusCode(), 401);
    // The header text comes without a line ending, hence the added one. With the cookie an outside
    // peer is treated like a home one: no refusal and the general cap.
    const auto withCookie = api.judgeHead(*head("/api/v1/config", outsidePeer(), cookieHeader() + "\r\n"));
    EXPECT_FALSE(withCookie.refusal);
    EXPECT_EQ(withCookie.maximumBodyLength, general);
    EXPECT_FALSE(api.judgeHead(*head("/api/v1/config", homePeer())).refusal);
}

// Cookie and plain port are given, so nothing in front of the endpoint can object. The 400 naming
// the absent sourceUrl parameter shows that the request got as far as the transcoder.
TEST_F(ApiRouteTableTest, TheTranscoderRouteAnswersItself) {
    const Reply reply = call("GET", "/transcode", "", {cookieHeader()}, homePeer(), plain);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json.objectForKey("message").asString(), "Missing sourceUrl");
}

// Both rows demand TLS and the cookie, so both are supplied; otherwise a 307 or 401 would come
// back before the endpoint is reached. The message then tells which endpoint answered.
TEST_F(ApiRouteTableTest, TheSyncRowsReachTheirEndpoints) {
    struct Case {
        const char* path;
        int status;
        const char* message;
    } cases[] = {
        {"/api/v1/syncstream", 400, "Requires WebSocket"},
        {"/api/v1/sync", 500, "Missing hash set"},
    };
    for (const Case& c : cases) {
        const Reply reply = call("GET", c.path, "{}", {cookieHeader()}, homePeer(), tls);
        EXPECT_EQ(reply.status, c.status) << c.path;
        EXPECT_EQ(reply.json.objectForKey("message").asString(), c.message) << c.path;
    }
}

// All three answer 400 to an empty object, so the status alone could not tell the endpoints apart;
// the message does.
TEST_F(ApiRouteTableTest, ThePairingRowsReachTheirEndpoints) {
    struct Case {
        const char* method;
        const char* path;
        const char* message;
    } cases[] = {
        {"GET", "/api/v1/pairrequest", "Missing pairing_transaction query parameter"},
        {"DELETE", "/api/v1/pairdevice", "Missing device_id parameter"},
        {"POST", "/api/v1/login", "Invalid authentication token"},
    };
    for (const Case& c : cases) {
        const Reply reply = call(c.method, c.path, "{}", {cookieHeader()}, homePeer(), tls);
        EXPECT_EQ(reply.status, 400) << c.path;
        EXPECT_EQ(reply.json.objectForKey("message").asString(), c.message) << c.path;
    }
}

TEST_F(ApiRouteTableTest, CurlReachesTheRoutesOverBothPorts) {
    std::string whyNot;
    // Without curl on the machine the test is skipped with the reason, not failed.
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    // The redirect itself is the reply being checked. For this path it must point to the same path
    // on the TLS port, which is what url() gives with true as its second argument.
    const Reply redirected = curl({"-X", "POST", "--data-binary", "{}", url("/api/v1/reset", false)});
    EXPECT_EQ(redirected.status, 307);
    EXPECT_EQ(redirected.header("Location"), url("/api/v1/reset", true));
    const Reply transcode = curl({url("/transcode", false)});
    EXPECT_EQ(transcode.status, 400);
    // This is a plain GET and no WebSocket handshake, which with a cookie would give 400 "Requires
    // WebSocket". Without one the 401 has to win.
    const Reply stream = curl({url("/api/v1/syncstream", true)});
    EXPECT_EQ(stream.status, 401);  // the cookie comes before the answer
}

// Uses no fixture, so it sets the process-wide role itself and puts it back at the end.
TEST(ApiRouteTableWithoutHubRole, ServesTheTranscoderAndItsOwnComputersPresses) {
    TovrinApplication& application = TovrinApplication::shared();
    // Both settings have to be in place before the service is made, because the route table under
    // test is that of a process without the hub role. The ASSERT makes sure that no hub backend
    // exists before going on.
    application.setTovrinAgent(true);
    UserDefaults::standardUserDefaults().setBool(false, "mastermode");
    ASSERT_FALSE(application.tovrinWebBackend());
    const auto service = TovrinWebService::make();
    TovrinWebServiceAPI& api = service->api();
    EXPECT_TRUE(api.getRouter().handlerForPath("/transcode"));
    // A sample of routes that a hub does serve and that must be absent here.
    for (const char* path : {"/api/v1/config", "/api/v1/stream", "/api/v1/syncstream", "/api/v1/cloudcredentials"}) {
        EXPECT_FALSE(api.getRouter().handlerForPath(path)) << path;
    }
    // Presses go to the hub; only programs of this computer may send them (tests/agent: two agents).
    for (const char* path : {"/api/v1/sendcommands", "/api/v1/refreshcommands", "/api/v1/stopcommands"}) {
        EXPECT_TRUE(api.postRouter().handlerForPath(path)) << path;
    }
    EXPECT_FALSE(api.postRouter().handlerForPath("/api/v1/settings"));
    EXPECT_FALSE(api.postRouter().handlerForPath("/api/v1/alexa"));
    // On a hub this set holds five paths; here nothing is open without a cookie.
    EXPECT_TRUE(api.noAuthWhitelist().empty());
    // The voice endpoint itself gives nothing without the hub role, which the gate turns into 500.
    EXPECT_EQ(api.postAlexa(nullptr, nullptr), nullptr);
    // The application object and the user defaults are shared by the whole process, so later tests
    // would otherwise run as an agent. The key is removed instead of set to true, which leaves no
    // stored choice behind.
    application.setTovrinAgent(false);
    UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
}
