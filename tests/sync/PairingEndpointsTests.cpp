// Handset pairing, pairing decisions, unpairing and login against a hub web service on loopback:
// curl and python3 over TLS end to end, and the API directly for peers outside the home network
// and for bad input.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "foundation/DataHelpers.h"
#include "net/TovrinMultipartPart.h"
#include "platform/Compression.h"
#include "platform/JSONSerialization.h"
#include "platform/PropertyListSerialization.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/NetworkNamespace.h"
#include "support/SmallDisk.h"
#include "support/TestFiles.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceIdentity.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

// Checks how a handset becomes a paired device of the hub: it asks to pair, is approved at once or
// waits for a decision, receives a token and the home, and is listed once it confirms. Requests
// reach the web service either as raw HTTP text passed to the API on the calling thread, where the
// test picks the peer, or through curl and python3 over TLS; both paths end in a PairingReply. The
// configuration, user defaults and pair state are shared by the process, so the fixture sets them
// up and clears them around each test. Helpers build on one another: pairedHandset() pairs and
// confirms, login() turns its token into a cookie, and call() carries them all.
constexpr const char* kPairDevice = "/api/v2/pairdevice";


// One shape for replies from the API, curl and python3, so the same checks fit all three. Status
// stays 0 when the request could not be parsed or the client printed no usable answer.
struct PairingReply {
    int status = 0;
    Dictionary headers = Dictionary::make();  // lower-cased names
    Bytes body;

    // The name must be given in lower case, as the keys are stored that way. A missing header
    // reads as an empty string.
    std::string header(const char* name) const { return headers.stringForKey(name).value_or(""); }
    // A body that is not a JSON object gives an empty dictionary, so a check on a key then fails
    // by its value instead of stopping the test.
    Dictionary json() const { return JSONSerialization::JSONObjectWithData(body).asDictionary().value_or(Dictionary::make()); }
    // The parts of a multipart reply by their form-data name ("response", "config").
    std::optional<Bytes> part(const std::string& name) const {
        // Gives nothing for a reply that is not multipart, for a body that cannot be split, and
        // for a name that no part carries.
        std::optional<std::string> boundary;
        if (!TovrinMultipartPart::isMultipartContentType(header("content-type"), &boundary)) return std::nullopt;
        const auto parts = TovrinMultipartPart::decodePartsWithData(body, *boundary);
        if (!parts) return std::nullopt;
        for (const auto& part : *parts) {
            std::optional<Dictionary> attributes;
            part.decodedHeaderValue("Content-Disposition", &attributes);
            // The attribute is compared together with its quotes: asking for response matches the
            // header text name="response".
            if (attributes && attributes->stringForKey("name") == "\"" + name + "\"") return part.decodedBody();
        }
        return std::nullopt;
    }
    // Approved replies are multipart and read through this method; pending, rejected and error
    // replies are plain JSON and read through json(). Using the wrong one gives an empty
    // dictionary.
    Dictionary responsePart() const {
        const auto data = part("response");
        return data ? JSONSerialization::JSONObjectWithData(*data).asDictionary().value_or(Dictionary::make()) : Dictionary::make();
    }
    // The document of the config part.
    Dictionary configDocument() const {
        // Unwraps three layers in turn: gzip, the property list, and its "config" key. A failure
        // in one of them gives an empty document.
        const auto data = part("config");
        if (!data) return Dictionary::make();
        const auto plist = gzipDecompress(*data);
        if (!plist) return Dictionary::make();
        return PropertyListSerialization::propertyListWithData(*plist).objectForKey("config").asDictionary().value_or(Dictionary::make());
    }
};

// Keeps the order of the list, so the result can be compared with an exact array. A document
// without paired devices gives an empty array.
Value pairedIds(const Dictionary& document) {
    MutableArray ids = MutableArray::make();
    for (const Value& device : document.objectForKey("remoteAccess").objectForKey("pairedDevices").asArray().value_or(Array::make())) {
        ids.addObject(device.objectForKey("deviceId"));
    }
    return ids;
}

// A hub with a fresh web service for each test, listening once with TLS and once without, so that
// both the routes and their redirects can be checked.
class PairingEndpoints : public ::testing::Test {
protected:
    void SetUp() override {
        TovrinApplication::shared().setTovrinAgent(true);
        defaults.setBool(true, "mastermode");
        // Without the setting a second handset has to wait for a decision; tests that want it
        // otherwise switch it on themselves.
        defaults.removeObjectForKey("autopair");
        // One room without devices. The hub still counts as empty with it, which the tests that
        // push a home depend on.
        installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}})}));
        TovrinGranule::setPairStateForTesting(1);
        service = TovrinWebService::make();
        // Port 0 lets the system choose a free port; listenPort() tells which one.
        tls = service->startListeningOnPort(0, true);
        plain = service->startListeningOnPort(0, false);
        ASSERT_TRUE(tls);
        ASSERT_TRUE(plain);
    }
    void TearDown() override {
        // Stops taking requests before the state behind them is cleared, so none can run against a
        // half-removed home.
        service->stopListening();
        service->authenticator().clearPendingPairingTransactions();
        // Saves may still be under way after a test; they finish before the document they belong
        // to is replaced.
        TovrinConfiguration::shared().waitForSaves();
        TovrinGranule::setPairStateForTesting(std::nullopt);
        TovrinConfiguration::shared().setCurrentTovrinData(Value());
        defaults.removeObjectForKey("autopair");
        defaults.removeObjectForKey("mastermode");
        TovrinApplication::shared().setTovrinAgent(false);
    }

    // --- Into the API on this thread, from a peer of our choosing ---
    PairingReply call(const std::string& method, const std::string& path, const std::string& body, bool homeNetwork = true,
               const std::string& contentType = "application/json", const std::string& cookie = "",
               std::shared_ptr<TovrinWebServiceInstance> instance = nullptr) {
        // localNetwork marks the peer as being at home or outside. The address changes with it, so
        // limits counted per address see two different peers.
        TovrinWebServiceRequest::Peer peer;
        peer.address = homeNetwork ? "127.0.0.1" : "203.0.113.9";
        peer.identifier = peer.address + ":50000";
        peer.localNetwork = homeNetwork;
        peer.secure = true;
        // The request is written out as HTTP text so that the service's own parser reads it.
        // Content-Length counts the bytes of the body, which matters for the gzip data in
        // multipart bodies.
        std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + contentType +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        if (!cookie.empty()) text += "Cookie: ra=" + cookie + "\r\n";
        text += "\r\n" + body;
        // The span points into text, which therefore has to live until the request has been
        // handled.
        const auto request = TovrinWebServiceRequest::requestWithData(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), peer);
        // A request the parser rejects returns the default reply; its status 0 matches none of the
        // expected codes.
        if (!request) return {};
        // Runs to the end on the calling thread. The instance tells the API which listener was
        // used; passing plain is how a test reaches the redirect to TLS.
        const auto response = service->api().handleRequest(request, instance ? instance : tls);
        PairingReply reply;
        reply.status = response->statusCode();
        MutableDictionary headers = MutableDictionary::make();
        // These four headers alone are copied. A test that checks another one has to add it here,
        // or it will read as empty.
        for (const char* name : {"Content-Type", "Set-Cookie", "Location", "Retry-After"}) {
            if (auto value = response->headerValue(name)) headers.setObject(Value(*value), lowercased(name));
        }
        reply.headers = headers;
        reply.body = response->bodyData().value_or(Bytes{});
        return reply;
    }
    static std::string lowercased(std::string text) {
        // The cast matters: std::tolower is undefined for a negative char.
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }
    // requestName includes its own quotes, so a test can also send the part name unquoted. The
    // config part is added only when a home is pushed.
    static std::string multipartBody(const std::string& requestJson, const std::optional<Bytes>& config = std::nullopt,
                                     const char* requestName = "\"request\"") {
        std::vector<TovrinMultipartPart> parts;
        auto request = TovrinMultipartPart::encodePartWithData(bytesFromString(requestJson));
        request.setHeader("Content-Disposition", std::string("form-data; name=") + requestName);
        parts.push_back(request);
        if (config) {
            auto configPart = TovrinMultipartPart::encodePartWithData(*config);
            configPart.setHeader("Content-Disposition", "form-data; name=\"config\"; filename=\"Tovrin.plist.gz\"");
            parts.push_back(configPart);
        }
        // The boundary has to be the one named in kMultipartType, or the service cannot split the
        // body.
        return stringFromBytes(*TovrinMultipartPart::encodeMultipartBodyWithParts(parts, "XyZ-boundary"));
    }
    static constexpr const char* kMultipartType = "multipart/form-data; boundary=XyZ-boundary";

    // Without a token this opens a pairing request; with the token from an earlier reply it asks
    // how that request stands. pair("TAB-1") sends the name "Handset TAB-1".
    PairingReply pair(const std::string& deviceId, const std::string& pairingToken = "", bool homeNetwork = true) {
        std::string json = R"({"device_id": ")" + deviceId + R"(", "device_name": "Handset )" + deviceId + "\"";
        if (!pairingToken.empty()) json += R"(, "pairing_token": ")" + pairingToken + "\"";
        return call("POST", kPairDevice, multipartBody(json + "}"), homeNetwork, kMultipartType);
    }
    // Comes from the home network and without a cookie. A handset outside needs one, so those
    // tests build the request with call().
    PairingReply confirm(const std::string& deviceId, const std::string& pairingToken) {
        return call("POST", "/api/v2/pairconfirm", R"({"device_id": ")" + deviceId + R"(", "pairing_token": ")" + pairingToken + "\"}");
    }
    PairingReply login(const std::string& deviceId, const std::string& authToken, bool homeNetwork = true) {
        return call("POST", "/api/v1/login", R"({"device_id": ")" + deviceId + R"(", "auth_token": ")" + authToken + "\"}", homeNetwork);
    }
    // For "ra=abc; Secure" the semicolon is at 6, so 3 characters are taken from position 3:
    // "abc". Without a semicolon the length is huge and substr takes the rest.
    static std::string cookieOf(const PairingReply& reply) {
        const std::string header = reply.header("set-cookie");
        if (header.rfind("ra=", 0) != 0) return "";
        return header.substr(3, header.find(';') - 3);
    }
    // A handset paired and confirmed through the API; its authentication token.
    std::string pairedHandset(const std::string& deviceId) {
        // Counts on being approved at once, which holds for the first handset at home or with
        // "autopair" on. Otherwise the token is empty and the check of the confirmation fails.
        const PairingReply approved = pair(deviceId);
        const std::string authToken = approved.responsePart().stringForKey("auth_token").value_or("");
        EXPECT_EQ(confirm(deviceId, approved.responsePart().stringForKey("pairing_token").value_or("")).status, 200);
        return authToken;
    }
    Array pairedDevices() { return TovrinConfiguration::shared().allRemoteAccessPairedDevices(); }

    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    std::shared_ptr<TovrinWebService> service;
    std::shared_ptr<TovrinWebServiceInstance> tls;
    std::shared_ptr<TovrinWebServiceInstance> plain;
};

// --- Real clients over TLS ------------------------------------------------------------------------

class PairingWithRealClients : public PairingEndpoints {
protected:
    // Names the loopback address and the TLS listener; the plain port is addressed separately by
    // the redirect test.
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(tls->listenPort()) + path; }

    // Runs the client on its own thread while the main loop runs (pairing work may go through it).
    NetworkNamespace::CommandResult runClient(const std::vector<std::string>& argv) {
        // The client thread writes the result and the caller reads it after join(); the atomic
        // flag only ends the loop.
        NetworkNamespace::CommandResult result;
        std::atomic<bool> done{false};
        std::thread client([&] {
            result = NetworkNamespace::run(argv);
            done = true;
        });
        // The loop gives up after 60 seconds, but join() still waits for the program to end.
        RunLoop::main().runUntil([&] { return done.load(); }, 60.0);
        client.join();
        return result;
    }
    PairingReply python(const std::string& method, const std::string& path, const std::string& json = "", const std::string& cookie = "") {
        // The script takes the hub's certificate file, the method and the URL, and prints one JSON
        // object with the status, headers and body.
        std::vector<std::string> argv = {"/usr/bin/env", "python3", LocalServers::testsDirectory() + "/sync/https_peer.py",
                                         TovrinWebServiceIdentity::certificateFile(), method, url(path)};
        if (!cookie.empty()) argv.insert(argv.end(), {"--cookie", cookie});
        if (!json.empty()) argv.insert(argv.end(), {"--json", json});
        const auto result = runClient(argv);
        const Value printed = JSONSerialization::JSONObjectWithData(bytesFromString(result.output));
        PairingReply reply;
        reply.status = static_cast<int>(printed.objectForKey("status").asInteger().value_or(0));
        reply.headers = printed.objectForKey("headers").asDictionary().value_or(Dictionary::make());
        // The body comes as base64, so binary content passes through the JSON unharmed.
        reply.body = dataFromBase64String(printed.objectForKey("body").asString().value_or("")).value_or(Bytes{});
        // Output that is not the expected JSON leaves the status at 0; the raw output is then
        // shown with the failure.
        EXPECT_NE(reply.status, 0) << result.output;
        return reply;
    }
    // curl, verifying the hub by its own certificate; the reply split into status, headers, body.
    PairingReply curl(std::vector<std::string> arguments) {
        // -i puts the headers in front of the body in the output, which the parsing below relies
        // on. The limit of 20 seconds lies well inside the 60 of runClient().
        std::vector<std::string> argv = {"/usr/bin/env", "curl", "-s", "-i", "--max-time", "20", "--cacert", TovrinWebServiceIdentity::certificateFile()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const auto result = runClient(argv);
        PairingReply reply;
        const std::size_t headEnd = result.output.find("\r\n\r\n");
        // "HTTP/1.1 200" has 12 characters, with the status at positions 9 to 11; anything shorter
        // cannot hold it.
        if (result.output.size() < 12 || headEnd == std::string::npos) {
            ADD_FAILURE() << result.output;
            return reply;
        }
        reply.status = std::atoi(result.output.substr(9, 3).c_str());
        MutableDictionary headers = MutableDictionary::make();
        // Starts after the status line.
        std::size_t at = result.output.find("\r\n") + 2;
        while (at < headEnd) {
            // For the last header this finds the blank line's own start, headEnd; at then becomes
            // headEnd + 2 and the loop ends.
            const std::size_t end = result.output.find("\r\n", at);
            const std::string line = result.output.substr(at, end - at);
            // Splits at the first colon, so an address in a Location header keeps its later ones.
            // If a name occurs twice, the last value stays.
            if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
                headers.setObject(Value(line.substr(line.find_first_not_of(' ', colon + 1))), lowercased(line.substr(0, colon)));
            }
            at = end + 2;
        }
        reply.headers = headers;
        reply.body = bytesFromString(result.output.substr(headEnd + 4));
        return reply;
    }
};

TEST_F(PairingWithRealClients, AHandsetPairsLogsInDecidesAnotherAndIsUnpaired) {
    std::string whyNot;
    // Skips the test on a machine without these programs instead of failing it.
    if (!LocalServers::havePrograms({"curl", "python3"}, &whyNot)) GTEST_SKIP() << whyNot;

    // The first handset pairs at once with curl -F, as handsets send it.
    const PairingReply first = curl({"-F", R"(request={"device_id": "PHONE-1", "device_name": "Phone"};type=application/json)", url(kPairDevice)});
    ASSERT_EQ(first.status, 200) << stringFromBytes(first.body);
    // Compared as a whole, boundary included, so a change to the multipart format shows up here.
    EXPECT_EQ(first.header("content-type"), "multipart/mixed; boundary=----------------------------00ceab26bd79");
    const Dictionary approved = first.responsePart();
    EXPECT_EQ(approved.stringForKey("pairing_status"), "approved");
    const std::string authToken = approved.stringForKey("auth_token").value_or("");
    const std::string pairingToken = approved.stringForKey("pairing_token").value_or("");
    ASSERT_FALSE(authToken.empty());
    EXPECT_FALSE(approved.containsKey("username"));  // the cloud account stays on the hub
    EXPECT_FALSE(approved.containsKey("password"));
    // The home sent with the approval already lists the handset, while the hub's own list stays
    // empty until the confirmation.
    EXPECT_EQ(pairedIds(first.configDocument()), Value(Array::make({Value("PHONE-1")})));
    EXPECT_TRUE(pairedDevices().empty());  // paired only once it confirms

    // Confirms with the pairing token, not with the authentication token; the latter is for
    // logging in.
    ASSERT_EQ(curl({"-H", "Content-Type: application/json", "--data-binary",
                    R"({"device_id": "PHONE-1", "pairing_token": ")" + pairingToken + "\"}", url("/api/v2/pairconfirm")})
                  .status,
              200);
    EXPECT_TRUE(TovrinConfiguration::shared().haveRemoteAccessPairedDeviceWithID(std::string("PHONE-1")));

    // Login with python3 gives the cookie.
    const PairingReply loggedIn = python("POST", "/api/v1/login", R"({"device_id": "PHONE-1", "auth_token": ")" + authToken + "\"}");
    ASSERT_EQ(loggedIn.status, 200);
    const std::string setCookie = loggedIn.header("set-cookie");
    EXPECT_NE(setCookie.find("Secure"), std::string::npos) << setCookie;
    EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos) << setCookie;
    const std::string cookie = cookieOf(loggedIn);
    ASSERT_EQ(cookie.size(), 32u);

    // A second handset waits: the hub has a paired handset and "autopair" is off.
    const PairingReply waiting = python("POST", kPairDevice, R"({"device_id": "TABLET-1", "device_name": "Tablet"})");
    ASSERT_EQ(waiting.status, 200);
    EXPECT_EQ(waiting.json().stringForKey("pairing_status"), "pending");
    // The two values serve different sides: the transaction names the request to the handset that
    // decides, and the token lets the waiting handset ask again and confirm.
    const std::string transaction = waiting.json().stringForKey("pairing_transaction").value_or("");
    const std::string tabletToken = waiting.json().stringForKey("pairing_token").value_or("");
    ASSERT_FALSE(transaction.empty());

    // The paired handset reads and approves it; without the cookie it may not.
    EXPECT_EQ(python("GET", "/api/v1/pairrequest?pairing_transaction=" + transaction).status, 401);
    const PairingReply info = python("GET", "/api/v1/pairrequest?pairing_transaction=" + transaction, "", cookie);
    ASSERT_EQ(info.status, 200);
    // The whole dictionary is compared: the deciding handset sees who asks and the status, but not
    // the other handset's pairing token.
    EXPECT_EQ(info.json().objectForKey("data"),
              Value(Dictionary::make({{"device_id", "TABLET-1"}, {"device_name", "Tablet"}, {"pairing_status", "pending"}})));
    const std::string decision = R"({"pairing_transaction": ")" + transaction + R"(", "approved": "yes"})";
    EXPECT_EQ(python("POST", "/api/v1/pairrequest", decision).status, 401);
    // Approval changes the transaction only; the paired list is checked next and does not hold the
    // tablet yet.
    EXPECT_EQ(python("POST", "/api/v1/pairrequest", decision, cookie).status, 200);
    EXPECT_FALSE(TovrinConfiguration::shared().haveRemoteAccessPairedDeviceWithID(std::string("TABLET-1")));

    // The waiting handset asks again with its pairing token and gets its token and the home; it is
    // paired once it confirms.
    const PairingReply tablet =
        curl({"-F", R"(request={"device_id": "TABLET-1", "device_name": "Tablet", "pairing_token": ")" + tabletToken + "\"}",
              url(kPairDevice)});
    ASSERT_EQ(tablet.status, 200);
    EXPECT_EQ(tablet.responsePart().stringForKey("pairing_status"), "approved");
    EXPECT_FALSE(tablet.responsePart().stringForKey("auth_token").value_or("").empty());
    // Confirms with the token from the first, pending reply; it stays the same through the
    // decision.
    EXPECT_EQ(python("POST", "/api/v2/pairconfirm", R"({"device_id": "TABLET-1", "pairing_token": ")" + tabletToken + "\"}").status, 200);
    EXPECT_TRUE(TovrinConfiguration::shared().haveRemoteAccessPairedDeviceWithID(std::string("TABLET-1")));

    // Unpairing the phone revokes it: its cookie and its token no longer open anything.
    EXPECT_EQ(python("DELETE", "/api/v1/pairdevice?device_id=PHONE-1").status, 401);
    EXPECT_EQ(python("DELETE", "/api/v1/pairdevice?device_id=PHONE-1", "", cookie).status, 200);
    EXPECT_FALSE(TovrinConfiguration::shared().haveRemoteAccessPairedDeviceWithID(std::string("PHONE-1")));
    // The same request succeeded with this cookie before the phone was unpaired.
    EXPECT_EQ(python("GET", "/api/v1/pairrequest?pairing_transaction=" + transaction, "", cookie).status, 401);
    // A login with a revoked token answers 400, while a route that needs the cookie answers 401.
    EXPECT_EQ(python("POST", "/api/v1/login", R"({"device_id": "PHONE-1", "auth_token": ")" + authToken + "\"}").status, 400);
}

TEST_F(PairingWithRealClients, ThePlainPortRedirectsToTLS) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    const std::string plainURL = "http://127.0.0.1:" + std::to_string(plain->listenPort());
    // Status 307 tells the client to repeat the same method and body at the new address, which
    // these POST routes need.
    for (const std::string& path : {std::string(kPairDevice), std::string("/api/v1/login"), std::string("/api/v2/pairconfirm")}) {
        const PairingReply reply = curl({"-X", "POST", "--data-binary", "{}", plainURL + path});
        EXPECT_EQ(reply.status, 307) << path;
        EXPECT_NE(reply.header("location").find("https://"), std::string::npos) << path;
    }
}

// --- Approval rules -------------------------------------------------------------------------------

TEST_F(PairingEndpoints, OnlyHandsetsInTheHomeNetworkAreApprovedWithoutADecision) {
    // The hub's first handset: at once from home, pending from outside.
    const PairingReply first = pair("OUT-1", "", false);
    EXPECT_EQ(first.json().stringForKey("pairing_status"), "pending") << first.status << stringFromBytes(first.body);
    // Approved but not confirmed here. The next line asks again under the same identifier and
    // confirms.
    EXPECT_EQ(pair("HOME-1").responsePart().stringForKey("pairing_status"), "approved");
    EXPECT_FALSE(pairedHandset("HOME-1").empty());  // confirmed: the hub has a handset now
    // "autopair": every handset of the home network at once, none from outside.
    defaults.setBool(true, "autopair");
    // HOME-2 is not the first handset any more, so its approval comes from the setting.
    EXPECT_EQ(pair("HOME-2").responsePart().stringForKey("pairing_status"), "approved");
    const PairingReply outside = pair("OUT-2", "", false);
    EXPECT_EQ(outside.json().stringForKey("pairing_status"), "pending");
    EXPECT_FALSE(outside.json().containsKey("auth_token"));
    defaults.setBool(false, "autopair");
    // With a handset paired and the setting off, even a request from home waits.
    EXPECT_EQ(pair("HOME-3").json().stringForKey("pairing_status"), "pending");
}

TEST_F(PairingEndpoints, APendingRequestIsAnsweredByItsDecision) {
    // A paired handset must exist, or TAB-1 would be approved at once and there would be nothing
    // to decide.
    pairedHandset("PHONE-1");
    const Dictionary pending = pair("TAB-1").json();
    const std::string token = pending.stringForKey("pairing_token").value_or("");
    const std::string transaction = pending.stringForKey("pairing_transaction").value_or("");
    // Asking again returns the status and nothing else; the token and transaction came with the
    // first reply.
    EXPECT_EQ(pair("TAB-1", token).json(), Dictionary::make({{"pairing_status", "pending"}}));
    EXPECT_EQ(pair("OTHER", token).status, 404);  // the token belongs to TAB-1 only
    // Decides directly on the authenticator, so this test needs neither a login nor the decision
    // route.
    ASSERT_TRUE(service->authenticator().updatePairingTransaction(transaction, false, 0));
    // The rejected transaction is still known, so the handset learns the decision instead of
    // getting a 404.
    EXPECT_EQ(pair("TAB-1", token).json(), Dictionary::make({{"pairing_status", "rejected"}}));
    EXPECT_FALSE(TovrinConfiguration::shared().haveRemoteAccessPairedDeviceWithID(std::string("TAB-1")));
}

// --- Confirmation ---------------------------------------------------------------------------------

TEST_F(PairingEndpoints, ConfirmationNeedsAnApprovedTransactionOfTheSameHandset) {
    pairedHandset("PHONE-1");
    const Dictionary pending = pair("TAB-1").json();
    const std::string pendingToken = pending.stringForKey("pairing_token").value_or("");
    // The right handset with the right token, but without a decision, is refused.
    EXPECT_EQ(confirm("TAB-1", pendingToken).status, 500);  // still undecided
    ASSERT_TRUE(service->authenticator().updatePairingTransaction(pending.stringForKey("pairing_transaction").value_or(""), true, 1));
    // Tried after the approval, so it is the identifier that does not fit, not the status.
    EXPECT_EQ(confirm("INTRUDER", pendingToken).status, 500);  // another handset's token
    EXPECT_EQ(confirm("TAB-1", std::string(64, '0')).status, 500);
    EXPECT_FALSE(TovrinConfiguration::shared().haveRemoteAccessPairedDeviceWithID(std::string("INTRUDER")));
    EXPECT_FALSE(TovrinConfiguration::shared().haveRemoteAccessPairedDeviceWithID(std::string("TAB-1")));
    // The refused attempts above did not use up the transaction: its own handset can still
    // confirm.
    EXPECT_EQ(confirm("TAB-1", pendingToken).status, 200);
    EXPECT_TRUE(TovrinConfiguration::shared().haveRemoteAccessPairedDeviceWithID(std::string("TAB-1")));
    // PHONE-1 was confirmed first and stands at index 0. The name comes from the pairing request,
    // since a confirmation carries none.
    EXPECT_EQ(pairedDevices().objectAtIndex(1).objectForKey("deviceName"), Value("Handset TAB-1"));
}

// A handset outside the home network meets the cookie gate at its confirmation: it logs in with
// the token its approval brought, and only its confirmation makes it a paired device.
TEST_F(PairingEndpoints, AHandsetApprovedFromOutsideLogsInToConfirmAndIsPairedOnlyThen) {
    // The inner call pairs and confirms the phone and returns its token; the login turns that into
    // the cookie used for decisions.
    const std::string phoneCookie = cookieOf(login("PHONE-1", pairedHandset("PHONE-1")));
    const Dictionary pending = pair("TAB-1", "", false).json();
    const std::string token = pending.stringForKey("pairing_token").value_or("");
    const std::string decision = R"({"pairing_transaction": ")" + pending.stringForKey("pairing_transaction").value_or("") +
                                 R"(", "approved": "yes"})";
    ASSERT_EQ(call("POST", "/api/v1/pairrequest", decision, true, "application/json", phoneCookie).status, 200);
    EXPECT_FALSE(TovrinConfiguration::shared().haveRemoteAccessPairedDeviceWithID(std::string("TAB-1")));

    // Asking again after the approval brings the authentication token, which the pending reply did
    // not hold.
    const PairingReply approved = pair("TAB-1", token, false);
    ASSERT_EQ(approved.responsePart().stringForKey("pairing_status"), "approved");
    const std::string authToken = approved.responsePart().stringForKey("auth_token").value_or("");
    const std::string confirmation = R"({"device_id": "TAB-1", "pairing_token": ")" + token + "\"}";
    // The same body from the home network would need no cookie, as confirm() shows.
    EXPECT_EQ(call("POST", "/api/v2/pairconfirm", confirmation, false).status, 401);
    const std::string cookie = cookieOf(login("TAB-1", authToken, false));
    ASSERT_FALSE(cookie.empty());
    // The login works on the strength of the approved transaction; it does not add the device to
    // the list.
    EXPECT_FALSE(TovrinConfiguration::shared().haveRemoteAccessPairedDeviceWithID(std::string("TAB-1")));
    EXPECT_EQ(call("POST", "/api/v2/pairconfirm", confirmation, false, "application/json", cookie).status, 200);
    EXPECT_TRUE(TovrinConfiguration::shared().haveRemoteAccessPairedDeviceWithID(std::string("TAB-1")));
    // Confirmed: the transaction is over, the login stays.
    EXPECT_EQ(call("POST", "/api/v2/pairconfirm", confirmation, false, "application/json", cookie).status, 500);
    // Used here and below to test a cookie: 401 means it was refused, 400 means it was accepted
    // and just the made-up transaction was unknown.
    EXPECT_EQ(call("GET", "/api/v1/pairrequest?pairing_transaction=x", "", false, "application/json", cookie).status, 400);
}

// Before its confirmation a handset's login opens its confirmation and nothing else, and lasts
// only as long as its approved transaction: one that is aborted, rejected or never approved opens
// nothing.
TEST_F(PairingEndpoints, ALoginBeforeTheConfirmationOpensOnlyTheConfirmationAndEndsWithItsTransaction) {
    const std::string phoneCookie = cookieOf(login("PHONE-1", pairedHandset("PHONE-1")));
    // Set by the lambda below to its latest request; the routes further down use the approved one.
    std::string transaction;
    // Opens a request from outside, lets PHONE-1 decide it, and returns the pairing token. The
    // handset has neither asked again nor confirmed afterwards.
    const auto approvedHandset = [&](const std::string& deviceId, bool approve) {
        const Dictionary pending = pair(deviceId, "", false).json();
        const std::string token = pending.stringForKey("pairing_token").value_or("");
        transaction = pending.stringForKey("pairing_transaction").value_or("");
        const std::string decision = R"({"pairing_transaction": ")" + transaction + R"(", "approved": ")" + (approve ? "yes" : "no") + "\"}";
        EXPECT_EQ(call("POST", "/api/v1/pairrequest", decision, true, "application/json", phoneCookie).status, 200);
        return token;
    };
    // A token of the device from its earlier pairing, as a device that was unpaired keeps it.
    const std::string staleToken = *TovrinAgentAuthenticator::generateAuthenticationTokenForDeviceWithName("Tablet", "TAB-1");

    EXPECT_EQ(login("TAB-1", staleToken, false).status, 400);  // nothing approved
    approvedHandset("TAB-1", false);
    // Having a decided transaction is not enough; it has to be an approved one.
    EXPECT_EQ(login("TAB-1", staleToken, false).status, 400);  // rejected

    const std::string token = approvedHandset("TAB-1", true);
    // The same old token now gives a cookie: what changed is the approved transaction of TAB-1,
    // not the token.
    const std::string cookie = cookieOf(login("TAB-1", staleToken, false));
    ASSERT_FALSE(cookie.empty());

    // Everything but the confirmation answers 401, from outside and from home alike; a second
    // outside device it approved with that login would stay unpaired.
    const std::string otherDecision = R"({"pairing_transaction": ")" + transaction + R"(", "approved": "yes"})";
    // A route that the home network reaches without a login says nothing about the cookie from
    // there, so it is tried from outside only.
    struct Route {
        const char* method;
        std::string path;
        std::string body;
        bool cookieAtHome;  // false: the home network reaches it without a login
    };
    const std::vector<Route> routes = {
        {"GET", "/api/v1/pairrequest?pairing_transaction=" + transaction, "", true},
        {"POST", "/api/v1/pairrequest", otherDecision, true},
        {"GET", "/api/v1/cloudcredentials", "", true},
        {"DELETE", "/api/v1/pairdevice?device_id=PHONE-1", "", true},
        {"GET", "/api/v1/config", "", false},
        {"GET", "/api/v1/devices", "", false},
        {"POST", "/api/v1/sendcommands", R"({"commands": []})", false},
    };
    for (const Route& route : routes) {
        // The method and path are added to the message, since a failure inside the loop would not
        // otherwise tell which route opened.
        EXPECT_EQ(call(route.method, route.path, route.body, false, "application/json", cookie).status, 401) << route.method << " " << route.path;
        if (route.cookieAtHome) {
            EXPECT_EQ(call(route.method, route.path, route.body, true, "application/json", cookie).status, 401)
                << route.method << " " << route.path << " at home";
        }
    }
    // The list of routes includes unpairing PHONE-1; it must have had no effect.
    EXPECT_TRUE(TovrinConfiguration::shared().haveRemoteAccessPairedDeviceWithID(std::string("PHONE-1")));

    // Aborted: the login ends with the transaction, the confirmation is refused at the gate.
    EXPECT_EQ(call("DELETE", "/api/v1/pairdevice?device_id=TAB-1&pairing_token=" + token, "", false).status, 200);
    const std::string confirmation = R"({"device_id": "TAB-1", "pairing_token": ")" + token + "\"}";
    // The cookie is the one that was accepted for login before; without its transaction it no
    // longer opens even the confirmation.
    EXPECT_EQ(call("POST", "/api/v2/pairconfirm", confirmation, false, "application/json", cookie).status, 401);
    // The phone's login is untouched by the other handset's abort: 400 means it got past the gate.
    EXPECT_EQ(call("GET", "/api/v1/pairrequest?pairing_transaction=x", "", false, "application/json", phoneCookie).status, 400);
    EXPECT_FALSE(TovrinConfiguration::shared().haveRemoteAccessPairedDeviceWithID(std::string("TAB-1")));
}

// A decision is a listed paired device's: a login of a device that was removed from the paired
// devices (by another handset's change of the home, say) decides nothing.
TEST_F(PairingEndpoints, OnlyAListedPairedDeviceDecidesPairingRequests) {
    const std::string phoneCookie = cookieOf(login("PHONE-1", pairedHandset("PHONE-1")));
    const std::string transaction = pair("TAB-1", "", false).json().stringForKey("pairing_transaction").value_or("");
    const std::string decision = R"({"pairing_transaction": ")" + transaction + R"(", "approved": "yes"})";
    // Taken off the list directly in the configuration, not through the unpairing route, so the
    // cookie itself has not been revoked by a request.
    TovrinConfiguration::shared().removeRemoteAccessPairedDeviceWithID(std::string("PHONE-1"));
    EXPECT_EQ(call("POST", "/api/v1/pairrequest", decision, true, "application/json", phoneCookie).status, 401);
    EXPECT_EQ(call("POST", "/api/v1/pairrequest", decision, false, "application/json", phoneCookie).status, 401);
    // The refused decisions left the request as it was.
    EXPECT_EQ(service->authenticator().pairingInfoForTransactionId(transaction)->stringForKey("pairing_status"), "pending");
    // Listed again, the same login decides.
    pairedHandset("PHONE-1");
    // No new login is made: the device's place on the list is looked up when the cookie is used,
    // so the old cookie works again.
    EXPECT_EQ(call("POST", "/api/v1/pairrequest", decision, true, "application/json", phoneCookie).status, 200);
}

// A handset may not pair under an identifier the hub keeps for itself: a token for the cloud's
// would open the voice door from outside.
TEST_F(PairingEndpoints, AReservedDeviceIdentifierIsRefusedInAnyCase) {
    const std::string cloud = TovrinAgentAuthenticator::cloudDeviceId;
    std::string lower = cloud;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The reserved identifier itself, in lower case, and as the start of a longer one. Comparing
    // for exact equality would let the last two through.
    for (const std::string& deviceId : {cloud, lower, cloud + "-and-more"}) {
        for (const bool homeNetwork : {true, false}) {
            // Names the identifier and the network in the messages of failures inside the loops.
            SCOPED_TRACE(deviceId + (homeNetwork ? " at home" : " outside"));
            const PairingReply reply = pair(deviceId, "", homeNetwork);
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.json().stringForKey("message"), "device_id is reserved");
            // Looks into the multipart form as well, in case a token came along with the approval
            // format.
            EXPECT_TRUE(reply.responsePart().stringForKey("auth_token").value_or("").empty());
        }
    }
    std::string token;
    std::string transaction;
    TovrinAgentAuthenticator::PairingRefusal refusal{};
    // The authenticator refuses on its own too, without the route in front of it, so other callers
    // are held to the same rule.
    EXPECT_FALSE(service->authenticator().requestPairingAuthorizationForDeviceWithName("Phone", lower, false, &token, &transaction, 1,
                                                                                      {"127.0.0.1", true}, &refusal));
    EXPECT_EQ(refusal, TovrinAgentAuthenticator::PairingRefusal::InvalidRequest);
    EXPECT_TRUE(service->authenticator().pendingPairingRequests().empty());
    EXPECT_TRUE(pairedDevices().empty());
}

// --- Bad input: the error reply, and nothing stored -----------------------------------------------

TEST_F(PairingEndpoints, BadPairingRequestsAreRefusedAndStoreNothing) {
    // Each row is one request with the exact status and message it must bring; name only
    // identifies the row in a failure.
    struct Case {
        const char* name;
        std::string body;
        std::string contentType;
        int status;
        const char* message;
    };
    // 70 * 1024 is 71680 bytes, far beyond the name limit. The answer is still "Bad request JSON"
    // and not the one about the name, so the size of the part is judged first.
    const std::string longName(70 * 1024, 'x');
    // In the messages about missing fields, the gap before ", P-1" is the device name: one of the
    // wrong type is treated like a missing one. The name of 257 characters is one byte over the
    // limit.
    const std::vector<Case> cases = {
        {"not multipart, not JSON", "device_id=P-1&device_name=Phone", "application/x-www-form-urlencoded", 400, "Bad request JSON"},
        {"no body", "", "application/json", 400, "Missing request data"},
        {"JSON that is no object", "[1, 2]", "application/json", 400, "Bad request JSON"},
        {"request part named without quotes", multipartBody(R"({"device_id": "P-1", "device_name": "Phone"})", std::nullopt, "request"),
         kMultipartType, 400, "Bad request JSON"},
        {"no device name", multipartBody(R"({"device_id": "P-1"})"), kMultipartType, 400,
         "Pairing request must include device_name and device_id: , P-1"},
        {"a device name of another type", multipartBody(R"({"device_id": "P-1", "device_name": 7})"), kMultipartType, 400,
         "Pairing request must include device_name and device_id: , P-1"},
        {"an oversized request part", multipartBody(R"({"device_id": "P-1", "device_name": ")" + longName + "\"}"), kMultipartType, 400,
         "Bad request JSON"},
        {"a device name that is too long", multipartBody(R"({"device_id": "P-1", "device_name": ")" + std::string(257, 'x') + "\"}"),
         kMultipartType, 400, "device_name must be printable text of at most 256 bytes"},
        {"a device name with a control character", multipartBody(R"({"device_id": "P-1", "device_name": "Phone\u001b[2J"})"),
         kMultipartType, 400, "device_name must be printable text of at most 256 bytes"},
    };
    for (const Case& c : cases) {
        // All rows come from the home network of a hub without handsets, where a well-formed
        // request would be approved at once.
        const PairingReply reply = call("POST", kPairDevice, c.body, true, c.contentType);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.json().stringForKey("data"), "BadParams") << c.name;
        EXPECT_EQ(reply.json().stringForKey("message"), c.message) << c.name;
    }
    // Neither a waiting request nor a paired device may remain from the refused requests.
    EXPECT_TRUE(service->authenticator().pendingPairingRequests().empty());
    EXPECT_TRUE(pairedDevices().empty());
}

TEST_F(PairingEndpoints, AFloodOfRequestsFromOutsideIsRefusedWithTooManyRequests) {
    // Needed for the last check: without a paired handset, HOME-1 would be approved at once
    // instead of pending.
    pairedHandset("PHONE-1");
    // Fills the limit exactly. All these requests come from the same outside address but under
    // different identifiers, so the count goes by address.
    for (std::size_t i = 0; i < TovrinAgentAuthenticator::maximumPendingPairingsPerPeer; ++i) {
        EXPECT_EQ(pair("FLOOD-" + std::to_string(i), "", false).json().stringForKey("pairing_status"), "pending") << i;
    }
    const PairingReply refused = pair("FLOOD-more", "", false);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.json().stringForKey("data"), "TooManyRequests");
    EXPECT_EQ(refused.json().stringForKey("message"), "Too many pairing requests from this address are waiting for a decision");
    // The header gives the wait in seconds.
    EXPECT_EQ(refused.headers.stringForKey("retry-after"), "60");
    const auto pending = service->authenticator().pendingPairingRequests();
    // Still exactly the limit: the refused request was not stored, and none of the earlier ones
    // was dropped to make room.
    EXPECT_EQ(std::count_if(pending.begin(), pending.end(),
                            [](const auto& entry) { return entry.status == TovrinAgentAuthenticator::PairingStatusPending; }),
              static_cast<std::ptrdiff_t>(TovrinAgentAuthenticator::maximumPendingPairingsPerPeer));
    // A handset at home still gets its turn.
    EXPECT_EQ(pair("HOME-1").json().stringForKey("pairing_status"), "pending");
}

TEST_F(PairingEndpoints, UnknownOrMalformedPairingTokensAreNotFound) {
    pairedHandset("PHONE-1");
    // Too short, the right length but unknown, one character too long, and text with path
    // characters. They share one answer, so a client cannot tell a malformed token from an unknown
    // one.
    for (const std::string& token : {std::string("abc"), std::string(64, 'f'), std::string(65, '0'), std::string("../../etc")}) {
        const PairingReply reply = pair("TAB-1", token);
        EXPECT_EQ(reply.status, 404) << token;
        EXPECT_EQ(reply.json().stringForKey("data"), "NotFound") << token;
    }
}

TEST_F(PairingEndpoints, APushedHomeIsTakenOnlyByAnEmptyHubFromAnApprovedHandset) {
    // The same layers that configDocument() takes apart: a "config" key, a property list, then
    // gzip.
    const Dictionary package = Dictionary::make(
        {{"config", Dictionary::make({{"version", 74}, {"home", "H-2"}, {"rooms", Array::make({Dictionary::make({{"uuid", "R-9"}})})}})}});
    const Bytes pushed = *gzipCompress(*PropertyListSerialization::dataWithPropertyList(package, PropertyListFormat::Binary));
    // Carries a cloud account on purpose, so that the end of the test can show that a refused push
    // stores none of it.
    const std::string request = R"({"device_id": "P-1", "device_name": "Phone", "username": "u@example.org", "password": "pw"})";

    // Undecodable: 400 with an empty body.
    PairingReply reply = call("POST", kPairDevice, multipartBody(request, bytesFromString("not gzip")), true, kMultipartType);
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(reply.body.empty());
    // From outside the home network the request waits for a decision, so the home is refused.
    reply = call("POST", kPairDevice, multipartBody(request, pushed), false, kMultipartType);
    // The hub is still empty at this point, so the refusal is due to where the request comes from.
    EXPECT_EQ(reply.status, 409) << stringFromBytes(reply.body);
    // A hub with a home refuses it too.
    setDocumentValue(Array::make({Dictionary::make({{"uuid", "R-1"}, {"devices", Array::make({Dictionary::make({{"uuid", "D-1"}})})}})}),
                     "rooms");
    // The same push from home, now that a room holds a device. The bare room from SetUp would not
    // have stood in the way.
    reply = call("POST", kPairDevice, multipartBody(request, pushed), true, kMultipartType);
    EXPECT_EQ(reply.status, 409);
    EXPECT_TRUE(reply.body.empty());

    // Three refused pushes later there is no account, no paired device and the old home.
    EXPECT_FALSE(TovrinConfiguration::settingForKey(TovrinSettingCloudCredentials));
    EXPECT_TRUE(pairedDevices().empty());
    EXPECT_EQ(TovrinConfiguration::shared().tovrinData().objectForKey("home"), Value("H-1"));
}

// The first handset pushes its home to an empty hub, from the home network, while the main loop runs.
PairingReply pushHome(const Dictionary& document, const std::function<PairingReply(const std::string&)>& post) {
    // Wraps the document as a handset sends it. The post function receives the packed bytes as a
    // string and makes the request itself, so each test chooses its own handset.
    const Dictionary package = Dictionary::make({{"config", document}});
    const Bytes pushed = *gzipCompress(*PropertyListSerialization::dataWithPropertyList(package, PropertyListFormat::Binary));
    PairingReply reply;
    std::atomic<bool> done{false};
    // The request runs on a second thread because taking over a home needs the main loop, which
    // this thread turns meanwhile. Calling post() here directly could leave it waiting for itself.
    std::thread worker([&] {
        reply = post(stringFromBytes(pushed));
        done = true;
    });
    // Gives up turning the loop after 30 seconds; join() then still waits for the request to
    // return before the reply is read.
    RunLoop::main().runUntil([&] { return done.load(); }, 30.0);
    worker.join();
    return reply;
}

TEST_F(PairingEndpoints, AnEmptyHubTakesThePushedHomeAndOnlyThenTheCloudAccount) {
    const std::string request = R"({"device_id": "P-1", "device_name": "Phone", "username": "u@example.org", "password": "pw-secret"})";
    const Dictionary document =
        Dictionary::make({{"version", 74}, {"home", "H-2"}, {"sync", 3}, {"rooms", Array::make({Dictionary::make({{"uuid", "R-9"}})})}});
    const PairingReply reply = pushHome(document, [&](const std::string& pushed) {
        return call("POST", kPairDevice, multipartBody(request, bytesFromString(pushed)), true, kMultipartType);
    });
    // The hub of SetUp has a room but no devices, so it counts as empty and takes the home.
    ASSERT_EQ(reply.status, 200) << stringFromBytes(reply.body);
    EXPECT_EQ(reply.responsePart().stringForKey("pairing_status"), "approved");
    EXPECT_FALSE(reply.responsePart().containsKey("username"));
    // The password that came with the request must not be readable in the reply.
    EXPECT_EQ(stringFromBytes(reply.body).find("pw-secret"), std::string::npos);
    // The pushed home is in effect before the handset confirms; only the pairing waits.
    EXPECT_EQ(TovrinConfiguration::shared().tovrinData().objectForKey("home"), Value("H-2"));
    // The handset that pushed the home is paired at its confirmation, as every handset is.
    EXPECT_FALSE(TovrinConfiguration::shared().haveRemoteAccessPairedDeviceWithID(std::string("P-1")));
    EXPECT_EQ(confirm("P-1", reply.responsePart().stringForKey("pairing_token").value_or("")).status, 200);
    EXPECT_TRUE(TovrinConfiguration::shared().haveRemoteAccessPairedDeviceWithID(std::string("P-1")));
    // The account that came with the push is now the hub's own.
    EXPECT_EQ(TovrinConfiguration::shared().veltisControlEmail(), "u@example.org");
    EXPECT_EQ(TovrinConfiguration::shared().veltisControlPassword(), "pw-secret");
    // TearDown does not clear the account, so it is removed here to keep it from later tests.
    TovrinConfiguration::shared().setVeltisControlEmail(std::nullopt, std::nullopt);
}

// A pushed home the disk cannot take is in effect and is written once the disk allows; the handset
// is told so, as every route tells a change it could not save, and is not paired on it: it asks again.
TEST_F(PairingEndpoints, APushedHomeTheDiskCannotTakeIsAnsweredAsInEffectAndNotYetSaved) {
    // Has to come before the mount below, which must not reach the rest of the system.
    RUN_WITH_OWN_MOUNTS();
    std::string whyNot;
    // Lies over the settings directory, so saving the configuration meets this disk.
    const auto disk = SmallDisk::mount(TovrinApplication::shared().settingsDirectory(), 1024 * 1024, &whyNot);
    ASSERT_TRUE(disk) << whyNot;
    // Read-only from before the push, so the first attempt to save already fails.
    ASSERT_TRUE(disk->setReadOnly(true));
    const Dictionary document =
        Dictionary::make({{"version", 74}, {"home", "H-5"}, {"sync", 3}, {"rooms", Array::make({Dictionary::make({{"uuid", "R-9"}})})}});
    const PairingReply reply = pushHome(document, [&](const std::string& pushed) {
        return call("POST", kPairDevice, multipartBody(R"({"device_id": "P-5", "device_name": "Phone"})", bytesFromString(pushed)), true,
                    kMultipartType);
    });
    EXPECT_EQ(reply.status, 500);
    // Tells the handset that the change took effect although the status is an error.
    EXPECT_EQ(reply.json().objectForKey("applied"), Value(true)) << stringFromBytes(reply.body);
    // rfind() from position 0 tests for a prefix; the reason that follows depends on the system
    // and is left open.
    EXPECT_EQ(reply.json().stringForKey("message").value_or("").rfind("The pushed home could not be saved: ", 0), 0u) << stringFromBytes(reply.body);
    EXPECT_EQ(TovrinConfiguration::shared().tovrinData().objectForKey("home"), Value("H-5"));
    // The approval was not kept, so the handset has no token to confirm with and has to ask again.
    EXPECT_TRUE(service->authenticator().pendingPairingRequests().empty());

    ASSERT_TRUE(disk->setReadOnly(false));
    // Reads the file and not the configuration in memory, which held the new home all along. In
    // the file "home" is at the top level, without the "config" wrapper of a push.
    const auto written = [] {
        const Value onDisk = PropertyListSerialization::propertyListWithData(readFile(TovrinConfiguration::configurationFilePath()));
        return onDisk.objectForKey("home") == Value("H-5");
    };
    // Tries again every 50 milliseconds for at most 30 seconds. The main loop is not turned here,
    // so the late save cannot depend on it.
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30); !written() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(written());
    // Asks again without sending the home. The hub still has no paired handset, so this one is
    // approved at once.
    EXPECT_EQ(pair("P-5").responsePart().stringForKey("pairing_status"), "approved");
}

// A home restored from another hub names that hub in its record, and that hub's handsets: neither
// becomes this hub's (the pushing handset has no login, and the paired list changes by pairing
// only). The handset that pushed it still confirms, and one that never confirms is listed nowhere.
TEST_F(PairingEndpoints, AHandsetThatPushedAHomeOfAnotherHubIsPairedAtItsConfirmationOnly) {
    // The pushed home brings the two things that must not be taken over: another hub's record and
    // a handset paired with that hub.
    const Dictionary document = Dictionary::make(
        {{"version", 74}, {"home", "H-3"}, {"sync", 3}, {"rooms", Array::make({Dictionary::make({{"uuid", "R-9"}})})},
         {"remoteAccess", Dictionary::make({{"agent", Dictionary::make({{"agent", "0A0B0C0D0E0F"}, {"name", "old hub"}, {"internalHost", "192.0.2.77"}})},
                                            {"pairedDevices", Array::make({Dictionary::make({{"deviceId", "P-OTHER"}, {"deviceName", "Other"}})})}})}});
    const PairingReply reply = pushHome(document, [&](const std::string& pushed) {
        return call("POST", kPairDevice, multipartBody(R"({"device_id": "P-2", "device_name": "Phone"})", bytesFromString(pushed)), true,
                    kMultipartType);
    });
    ASSERT_EQ(reply.status, 200) << stringFromBytes(reply.body);
    EXPECT_EQ(TovrinConfiguration::shared().tovrinData().objectForKey("home"), Value("H-3"));
    // Neither the foreign handset nor the one that pushed the home is listed yet.
    EXPECT_TRUE(pairedDevices().empty());
    // The record now names this hub by its own sender identifier in place of the one from the
    // pushed home.
    EXPECT_EQ(TovrinConfiguration::shared().tovrinData().objectForKey("remoteAccess").objectForKey("agent").objectForKey("agent"),
              Value(TovrinApplication::shared().localSenderID()));
    EXPECT_EQ(confirm("P-2", reply.responsePart().stringForKey("pairing_token").value_or("")).status, 200);
    // Exactly one entry after the confirmation, so P-OTHER did not come back with it.
    EXPECT_EQ(pairedIds(TovrinConfiguration::shared().tovrinData()), Value(Array::make({Value("P-2")})));
}

// The hub holds the pushed home's record, another hub's, until it writes its own: an announcement
// read in between ends the other handsets' pairings and logins, never the pairing of the handset
// whose home changed the identity.
TEST_F(PairingEndpoints, AnAnnouncementOfThePushedHomesIdentityLeavesOnlyThePushingHandsetsPairing) {
    const Dictionary otherHub = Dictionary::make({{"agent", "0A0B0C0D0E0F"}, {"name", "old hub"}, {"internalHost", "192.0.2.77"}});
    const Dictionary document = Dictionary::make({{"version", 74}, {"home", "H-4"}, {"sync", 3},
                                                  {"rooms", Array::make({Dictionary::make({{"uuid", "R-9"}})})},
                                                  {"remoteAccess", Dictionary::make({{"agent", otherHub}})}});
    const PairingReply pushed = pushHome(document, [&](const std::string& home) {
        return call("POST", kPairDevice, multipartBody(R"({"device_id": "P-4", "device_name": "Phone"})", bytesFromString(home)), true,
                    kMultipartType);
    });
    ASSERT_EQ(pushed.status, 200) << stringFromBytes(pushed.body);
    // Approved at once as well, because P-4 has not confirmed and the hub has no handset yet. Two
    // approved transactions are now open.
    const PairingReply other = pair("TAB-4");
    ASSERT_EQ(other.responsePart().stringForKey("pairing_status"), "approved");

    // Puts the foreign record back to recreate the moment before the hub writes its own, then
    // reports the change as an announcement would.
    TovrinConfiguration::shared().setRemoteAccessAgent(otherHub);
    service->authenticator().agentRecordDidChange();

    // This pairing was approved before the identity changed, and the change ended it.
    EXPECT_EQ(confirm("TAB-4", other.responsePart().stringForKey("pairing_token").value_or("")).status, 500);
    EXPECT_EQ(confirm("P-4", pushed.responsePart().stringForKey("pairing_token").value_or("")).status, 200);
    EXPECT_TRUE(TovrinConfiguration::shared().haveRemoteAccessPairedDeviceWithID(std::string("P-4")));
    EXPECT_FALSE(TovrinConfiguration::shared().haveRemoteAccessPairedDeviceWithID(std::string("TAB-4")));
    // TAB-4's transaction ended with the change of identity and P-4's with its confirmation, so
    // none is left.
    EXPECT_TRUE(service->authenticator().pendingPairingRequests().empty());
}

TEST_F(PairingEndpoints, DecisionsNeedTheCookieAWellFormedBodyAndAKnownTransaction) {
    const std::string cookie = cookieOf(login("PHONE-1", pairedHandset("PHONE-1")));
    ASSERT_FALSE(cookie.empty());
    const std::string transaction = pair("TAB-1").json().stringForKey("pairing_transaction").value_or("");
    // Takes the listener as a parameter, so the same decision can be sent to the TLS port and to
    // the plain one.
    const auto decide = [&](const std::string& body, const std::string& withCookie, std::shared_ptr<TovrinWebServiceInstance> on) {
        return call("POST", "/api/v1/pairrequest", body, true, "application/json", withCookie, on);
    };
    const std::string yes = R"({"pairing_transaction": ")" + transaction + R"(", "approved": "yes"})";
    EXPECT_EQ(decide(yes, "", tls).status, 401);
    EXPECT_EQ(decide(yes, "", plain).status, 401);  // the cookie is asked before TLS
    // With a valid cookie the request gets as far as the TLS check and is redirected; nothing is
    // decided yet.
    EXPECT_EQ(decide(yes, cookie, plain).status, 307);
    // Just the two words count as a decision. The request stays open, as the "yes" further down
    // still succeeds.
    const PairingReply maybe = decide(R"({"pairing_transaction": ")" + transaction + R"(", "approved": "maybe"})", cookie, tls);
    EXPECT_EQ(maybe.status, 400);
    EXPECT_EQ(maybe.json().stringForKey("message"),
              R"(Pairing request decision must include values for "pairing_transaction" and "approved" ("yes" or "no"))");
    const PairingReply unknown = decide(R"({"pairing_transaction": "0000", "approved": "yes"})", cookie, tls);
    EXPECT_EQ(unknown.status, 400);
    // The message repeats the identifier it was given, which tells a caller which transaction was
    // not found.
    EXPECT_EQ(unknown.json().stringForKey("message"), "Failed to update pairing transaction: 0000");
    EXPECT_EQ(decide(yes, cookie, tls).status, 200);
    // Approved is not paired: the handset is one of the paired devices once it confirms.
    EXPECT_FALSE(TovrinConfiguration::shared().haveRemoteAccessPairedDeviceWithID(std::string("TAB-1")));

    // The cookie is valid, so the complaint is about the missing parameter and not about the
    // login.
    const PairingReply missing = call("GET", "/api/v1/pairrequest", "", true, "application/json", cookie);
    EXPECT_EQ(missing.json().stringForKey("message"), "Missing pairing_transaction query parameter");
}

TEST_F(PairingEndpoints, LoginRefusesDamagedAndForeignTokensAndLogsNoSecret) {
    // Started before the first pairing, so the lines written while the tokens are issued are
    // searched too.
    LogCapture log;
    // Lets the second handset be approved at once; pairedHandset() could not confirm it otherwise.
    defaults.setBool(true, "autopair");
    const std::string token = pairedHandset("PHONE-1");
    const std::string other = pairedHandset("PHONE-2");
    std::string damaged = token;
    // Changes one character in the middle and makes sure that it differs: an 'A' becomes 'B',
    // anything else becomes 'A'.
    damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
    // In turn: a damaged token, another handset's token, one cut short by four characters, none at
    // all, and a good token without an identifier. The answer is the same for all five.
    for (const auto& [deviceId, candidate] : std::vector<std::pair<std::string, std::string>>{
             {"PHONE-1", damaged}, {"PHONE-1", other}, {"PHONE-1", token.substr(0, token.size() - 4)}, {"PHONE-1", ""}, {"", token}}) {
        const PairingReply reply = login(deviceId, candidate);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.json().stringForKey("message"), "Invalid authentication token");
        EXPECT_TRUE(reply.header("set-cookie").empty());
    }
    const PairingReply ok = login("PHONE-1", token, false);  // login is open from outside the home network
    ASSERT_EQ(ok.status, 200);
    const std::string cookie = cookieOf(ok);
    // The cookie opens a protected route from outside the home network.
    EXPECT_EQ(call("GET", "/api/v1/pairrequest?pairing_transaction=x", "", false).status, 401);
    // The same request as the one before it, now with the cookie: 400 instead of 401 shows that
    // the login was accepted.
    EXPECT_EQ(call("GET", "/api/v1/pairrequest?pairing_transaction=x", "", false, "application/json", cookie).status, 400);
    // No token, cookie or pairing token reaches the log.
    const std::string text = log.text();
    // Looks for the first 24 characters only, so a token that was shortened for the log would be
    // found as well.
    EXPECT_EQ(text.find(token.substr(0, 24)), std::string::npos);
    EXPECT_EQ(text.find(cookie), std::string::npos);
    for (const auto& pending : service->authenticator().pendingPairingRequests()) {
        EXPECT_EQ(text.find(pending.pairingToken), std::string::npos);
    }
}

TEST_F(PairingEndpoints, UnpairingWithAPairingTokenAbortsWithoutCookie) {
    // Makes TAB-1 wait for a decision, so there is a request to abort.
    pairedHandset("PHONE-1");
    const std::string token = pair("TAB-1").json().stringForKey("pairing_token").value_or("");
    PairingReply reply = call("DELETE", "/api/v1/pairdevice?device_id=TAB-1&pairing_token=" + token, "", false);
    EXPECT_EQ(reply.status, 200);
    // The token no longer belongs to a transaction and is answered like one that was never issued.
    EXPECT_EQ(pair("TAB-1", token).status, 404);  // aborted
    // Without a pairing token the request means unpairing a listed device, and that needs a login.
    reply = call("DELETE", "/api/v1/pairdevice?device_id=PHONE-1", "", false);
    EXPECT_EQ(reply.status, 401);
    EXPECT_TRUE(TovrinConfiguration::shared().haveRemoteAccessPairedDeviceWithID(std::string("PHONE-1")));
    // No cookie is sent here either, yet the answer is 400: the missing identifier is noticed
    // before a login is asked for.
    reply = call("DELETE", "/api/v1/pairdevice", "", true);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json().stringForKey("data"), "MissingParams");
    EXPECT_EQ(reply.json().stringForKey("message"), "Missing device_id parameter");
}

TEST_F(PairingEndpoints, VersionOneIsWithdrawn) {
    // The withdrawn route answers 410 over TLS; on the plain port the redirect comes first, as it
    // does for the routes in use.
    EXPECT_EQ(call("POST", "/api/v1/pairdevice", "{}").status, 410);
    EXPECT_EQ(call("POST", "/api/v1/pairdevice", "{}", true, "application/json", "", plain).status, 307);
}

TEST_F(PairingEndpoints, DeviceSecretsGoToAnApprovedPairingTokenButNotAPendingOne) {
    // A device with a secret in "auth2", which the searches below look for in the configuration
    // the hub gives out.
    setDocumentValue(Array::make({Dictionary::make({{"uuid", "R-1"},
                                                    {"devices", Array::make({Dictionary::make({{"uuid", "D-1"}, {"auth2", "hunter2"}})})}})}),
                     "rooms");
    const std::string approvedToken = pair("PHONE-1").responsePart().stringForKey("pairing_token").value_or("");
    const std::string pendingToken = pair("TAB-1").json().stringForKey("pairing_token").value_or("");
    // Asks from the home network without a cookie, so the query is the only thing that differs
    // between the calls. The unpacked property list is returned as text to be searched.
    const auto configText = [&](const std::string& query) {
        const PairingReply reply = call("GET", "/api/v1/config" + query, "");
        const auto plist = gzipDecompress(reply.body);
        return plist ? stringFromBytes(*plist) : std::string();
    };
    // The handset has not confirmed yet; its approval alone is enough to receive the secret.
    EXPECT_NE(configText("?pairing_token=" + approvedToken).find("hunter2"), std::string::npos);
    EXPECT_EQ(configText("?pairing_token=" + pendingToken).find("hunter2"), std::string::npos);
    EXPECT_EQ(configText("?pairing_token=" + std::string(64, '0')).find("hunter2"), std::string::npos);
    // The home network may read the configuration without a login, but the secret is left out of
    // it.
    EXPECT_EQ(configText("").find("hunter2"), std::string::npos);
}

}  // namespace
