// POST /api/v1/devicepin through the API gate: a paired handset's answer to a device's PIN request
// reaches the device (a DISH receiver's pairing command, read by a loopback device), for that
// request only, a bounded number of times, and the PIN never reaches the log.
#include <cctype>

#include <gtest/gtest.h>

#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "feedback/CommandParser.h"
#include "feedback/FeedbackCodes.h"
#include "feedback/PairingPINRequests.h"
#include "platform/DispatchQueue.h"
#include "platform/JSONSerialization.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/LoopbackRecordingPeer.h"
#include "support/URLConnectionTestSupport.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServicePairingPINHandler.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {


// Keeps the requests a parser opens, as handsets see them.
class PINRequestListener : public CommandParserDelegate {
public:
    // Only pairing requests are kept, in the order they are heard. A request without a string
    // under the key is stored as an empty string, so it shows up in a test as a bad identifier and
    // is not silently dropped.
    void incomingFeedback(std::int32_t code, const Value&, const Value&, const Value& params) override {
        if (code == FeedbackPairingRequest) requests.push_back(params.objectForKey(PairingPINRequests::requestKey).asString().value_or(""));
    }
    void updateStatus(std::int64_t, const Value&, const Value&) override {}
    bool wantsFeedbackForDevice(const Value&) override { return true; }
    std::vector<std::string> requests;
};

// The tests call the API gate directly with hand-built requests, while the device end is a real
// loopback connection. Application, user defaults and open PIN requests are shared by the whole
// process, so SetUp sets them and TearDown puts them back; a test that skipped this would see
// requests left open by another one.
class DevicePINEndpointTests : public ::testing::Test {
protected:
    void SetUp() override {
        TovrinApplication::shared().setTovrinAgent(true);
        UserDefaults::standardUserDefaults().setBool(true, "mastermode");
        PairingPINRequests::shared().reset();
        // A DISH receiver that speaks lines here, so that the loopback peer reads its pairing command.
        receiver = Dictionary::make({{"uuid", "DISH-1"}, {"name", "Hopper"}, {"brand", "DISH"}, {"type", 18}, {"method", "lineio"},
                                     {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(peer.port())}, {"codesetuuid", kCodeSetDISH}});
        // The request is tied to a device, so the receiver has to be in the configuration before
        // it asks. Its address and port are those of the loopback peer.
        installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make({receiver})}})}));
        // The code set gives the receiver its pairing command. The ## marks where the PIN goes:
        // with "PAIR ##" and the answer 4321, the peer reads "PAIR 4321".
        ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(Value(Array::make({Value(Dictionary::make(
            {{"uuid", kCodeSetDISH}, {"brand", "DISH"}, {"cat", "Receiver"}, {"type", 18}, {"method", "ip"},
             {"codes", Dictionary::make({{".PAIR STATUS", "PAIR ##"}})}}))}))));

        service_ = TovrinWebService::make();
        auto& api = service_->api();
        // Registers the handler only when the router has none for this path, so a service that
        // already brings its own keeps it.
        if (!api.postRouter().handlerForPath("/api/v1/devicepin")) TovrinWebServiceHandler::registerHandlerClass<TovrinWebServicePairingPINHandler>(api);
        // Port 0 lets the system pick a free port, so tests that need the number read it back with
        // listenPort(). Both listeners are kept because post() chooses which one a request appears
        // to have come in on.
        plain_ = service_->startListeningOnPort(0, false);
        tls_ = service_->startListeningOnPort(0, true);
        ASSERT_TRUE(plain_ && tls_ && tls_->isListening());
        cookie_ = service_->authenticator().authenticationCookieForServerURL(std::nullopt)->value;
    }
    void TearDown() override {
        service_->stopListening();
        TovrinApplication::shared().closeAllControllers();
        PairingPINRequests::shared().reset();
        // Answers still on their way to the main loop arrive before the next test's device.
        bool drained = false;
        // Queued behind the blocks already waiting on the main queue, so once it has run they have
        // run too. It comes after the controllers are closed and the requests reset.
        DispatchQueue::main().async([&drained] { drained = true; });
        waitFor([&drained] { return drained; });
        UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
        TovrinApplication::shared().setTovrinAgent(false);
    }

    // The receiver asks for its PIN through a parser that handsets hear: the request's identifier.
    std::string receiverAsks() {
        // The parser is made on first use and then kept, so asking twice goes through the same
        // one. A test that needs it earlier may create it itself, and this call then reuses it.
        if (!parser) parser = CommandParser::commandParserWithDelegate(&listener, {}, nullptr);
        parser->incPairingRequest(Value(receiver));
        // This is the last identifier heard so far, or an empty string when none was heard, which
        // the size check of the first test catches.
        return listener.requests.empty() ? std::string() : listener.requests.back();
    }

    // Builds the text of an HTTP request and passes it straight to the gate, so the status is
    // there on return and no HTTP client is involved. Content-Length is taken from the body, so an
    // empty or malformed body is still framed correctly and it is the handler that judges it.
    TovrinWebServiceResponse::Pointer post(const std::string& body, bool withCookie = true, bool onTLS = true) {
        TovrinWebServiceRequest::Peer local;
        local.address = "127.0.0.1";
        local.localNetwork = true;
        std::string head = "POST /api/v1/devicepin HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (withCookie) head += "Cookie: ra=" + cookie_ + "\r\n";
        head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        const auto request =
            TovrinWebServiceRequest::requestWithData(std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()), local);
        // The connection itself is not encrypted or plain here: the instance passed in is what
        // tells the gate which port the request arrived on.
        return service_->api().handleRequest(request, onTLS ? tls_ : plain_);
    }

    // Both values are pasted in without JSON escaping, so they must not contain quotes or
    // backslashes.
    static std::string answerBody(const std::string& request, const std::string& pin) {
        return R"({"pin_request":")" + request + R"(","pin":")" + pin + R"("})";
    }

    static Value bodyOf(const TovrinWebServiceResponse::Pointer& response) {
        const auto& body = response->bodyData();
        return body ? JSONSerialization::JSONObjectWithData(*body) : Value();
    }

    // Searches all that the peer has received up to now, so lines that came earlier still count.
    // It waits because the command travels to the device separately from the HTTP response.
    bool receiverRead(const std::string& line) {
        return waitFor([&] { return peer.received().find(line) != std::string::npos; }, 10);
    }

    // Built together with the fixture, so its port is known when SetUp writes it into the
    // receiver.
    LoopbackRecordingPeer peer;
    Dictionary receiver = Dictionary::make();
    PINRequestListener listener;
    // Declared after the listener it reports to, so the fixture lets go of the parser first on
    // destruction.
    std::shared_ptr<CommandParser> parser;
    std::shared_ptr<TovrinWebService> service_;
    std::shared_ptr<TovrinWebServiceInstance> plain_;
    std::shared_ptr<TovrinWebServiceInstance> tls_;
    std::string cookie_;
};

}  // namespace

TEST_F(DevicePINEndpointTests, TLSAndCookieComeFirst) {
    const std::string request = receiverAsks();
    // 36 characters is a UUID in text form: 32 hexadecimal digits and 4 hyphens.
    ASSERT_EQ(request.size(), 36u);
    // The redirect is the same with and without the cookie, which shows that the port is checked
    // before authentication.
    for (bool cookie : {false, true}) {
        const auto redirected = post(answerBody(request, "4321"), cookie, false);
        EXPECT_EQ(redirected->statusCode(), 307);
        EXPECT_EQ(redirected->headerValue("Location"), "https://127.0.0.1:" + std::to_string(tls_->listenPort()) + "/api/v1/devicepin");
    }
    EXPECT_EQ(post(answerBody(request, "4321"), false, true)->statusCode(), 401);
    // None of them was an answer: the request still has all of its answers.
    for (int answer = 0; answer < PairingPINRequests::maximumAttempts; ++answer) EXPECT_EQ(post(answerBody(request, "0000"))->statusCode(), 200);
}

TEST_F(DevicePINEndpointTests, BadBodiesAreRefusedAndTakeNoAnswer) {
    const std::string request = receiverAsks();
    // The bodies go from no identifier, through no usable PIN, to a PIN of the wrong form. A
    // number in place of a string counts as missing, for the identifier (7) as for the PIN (4321).
    struct Case {
        std::string body;
        const char* message;
    } cases[] = {
        {"", "Missing pin_request"},
        {R"(["x"])", "Missing pin_request"},
        {R"({"pin":"4321"})", "Missing pin_request"},
        {R"({"pin_request":"","pin":"4321"})", "Missing pin_request"},
        {R"({"pin_request":7,"pin":"4321"})", "Missing pin_request"},
        {R"({"pin_request":")" + request + R"("})", "Missing pin"},
        {R"({"pin_request":")" + request + R"(","pin":4321})", "Missing pin"},
        {answerBody(request, ""), "Missing pin"},
        {answerBody(request, "12 34"), "Invalid pin"},
        {answerBody(request, "1234&param2=x"), "Invalid pin"},
        {answerBody(request, "12345678901234567"), "Invalid pin"},
    };
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto response = post(c.body);
        EXPECT_EQ(response->statusCode(), 400);
        EXPECT_EQ(bodyOf(response).objectForKey("data").asString(), "BadParams");
        EXPECT_EQ(bodyOf(response).objectForKey("message").asString(), c.message);
    }
    // A refused PIN is still something a person typed in, so it must stay out of the log as well.
    EXPECT_FALSE(log.contains("12 34"));
    EXPECT_FALSE(log.contains("1234&param2"));
    // Six of the refused bodies carried the real identifier, more than the five answers a request
    // takes, so counting even one of them would make this loop fail.
    for (int answer = 0; answer < PairingPINRequests::maximumAttempts; ++answer) EXPECT_EQ(post(answerBody(request, "0000"))->statusCode(), 200);
}

TEST_F(DevicePINEndpointTests, TheAnswerReachesTheDeviceOfThatRequestAndIsNeverLogged) {
    LogCapture log;
    // No request is open yet: a well-formed but unknown identifier is 404, not 400.
    EXPECT_EQ(post(answerBody("8D0B0F43-5E0A-4A51-9C7B-2F7A9E1C3D55", "4321"))->statusCode(), 404);
    const std::string request = receiverAsks();
    // Another identifier, even one that differs only in letter case, answers nothing.
    std::string lower = request;
    // The cast to unsigned char is needed because tolower is undefined for negative values. The
    // 404 below relies on the identifier containing upper-case letters, since otherwise the copy
    // would equal the original.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto unknown = post(answerBody(lower, "4321"));
    EXPECT_EQ(unknown->statusCode(), 404);
    EXPECT_EQ(bodyOf(unknown).objectForKey("data").asString(), "UnknownRequest");

    const auto answered = post(answerBody(request, "4321"));
    EXPECT_EQ(answered->statusCode(), 200);
    EXPECT_EQ(bodyOf(answered).objectForKey("data"), Value(Dictionary::make()));
    ASSERT_TRUE(receiverRead("PAIR 4321")) << peer.received();
    // Checked only after the device has read the command, so that whatever was logged on the way
    // there is included.
    EXPECT_FALSE(log.containsWord("4321")) << log.text();
}

TEST_F(DevicePINEndpointTests, ARequestTakesABoundedNumberOfAnswersAndEndsWhenTheDevicePairs) {
    const std::string request = receiverAsks();
    // Asked again while open: the same request, with the answers it took.
    EXPECT_EQ(post(answerBody(request, "1111"))->statusCode(), 200);
    EXPECT_EQ(receiverAsks(), request);
    // Starts at 1 because 1111 already took an answer: 1 + 4 makes the five allowed, and 3333 is
    // the sixth. Had asking again reset the count, 3333 would have been accepted.
    for (int answer = 1; answer < PairingPINRequests::maximumAttempts; ++answer) EXPECT_EQ(post(answerBody(request, "2222"))->statusCode(), 200);
    EXPECT_EQ(post(answerBody(request, "3333"))->statusCode(), 404);
    ASSERT_TRUE(receiverRead("PAIR 2222")) << peer.received();
    EXPECT_EQ(peer.received().find("PAIR 3333"), std::string::npos);

    // Asked after that: a new request. Paired (authentication reported): gone.
    const std::string next = receiverAsks();
    EXPECT_NE(next, request);
    // The identifier in next has not taken a single answer, so the 404 that follows comes from the
    // pairing having ended the request, not from the limit.
    parser->incAuthentication(Value(receiver));
    EXPECT_EQ(post(answerBody(next, "4444"))->statusCode(), 404);
}

// A PIN the asking device refuses by its form is answered 400 at once and takes none of the
// request's answers: an Apple TV takes exactly 4 characters beginning with digits, other devices
// any short text of letters and digits.
TEST_F(DevicePINEndpointTests, APINTheAskingDeviceRefusesByItsFormIsABadRequestAndTakesNoAnswer) {
    const Dictionary appleTV = Dictionary::make({{"uuid", "ATV-1"}, {"name", "Apple TV"}, {"brand", "Apple"}, {"type", 6}, {"method", "ip"},
                                                 {"address", "127.0.0.1"}, {"codesetuuid", kCodeSetAppleTVMediaRemote}});
    // Replaces the configuration from SetUp, so the receiver is listed again beside the Apple TV.
    installHubConfiguration(
        MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make({receiver, appleTV})}})}));
    if (!parser) parser = CommandParser::commandParserWithDelegate(&listener, {}, nullptr);
    // Opened directly, since the identifier is returned here and need not be picked up from the
    // listener.
    const std::string appleTVRequest = PairingPINRequests::shared().open("ATV-1", parser);
    const std::string receiverRequest = receiverAsks();
    struct Case {
        // A reference to one of the two identifiers above, which outlive the table.
        const std::string& request;
        const char* pin;
        int status;
    } cases[] = {
        {appleTVRequest, "123", 400},    {appleTVRequest, "12345", 400}, {appleTVRequest, "abcd", 400},
        {appleTVRequest, "a123", 400},   {appleTVRequest, "1234", 200},  {appleTVRequest, "0000", 200},
        {appleTVRequest, "12ab", 200},  // what the Apple TV's pairing reads as 12
        {receiverRequest, "123", 200},   {receiverRequest, "12345", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.request == appleTVRequest ? "Apple TV " : "receiver ") + c.pin);
        const auto response = post(answerBody(c.request, c.pin));
        EXPECT_EQ(response->statusCode(), c.status);
        if (c.status == 400) {
            EXPECT_EQ(bodyOf(response).objectForKey("data").asString(), "BadParams");
            // The longer message tells this refusal, made for the particular device, from the
            // plain "Invalid pin" for a form that no device takes.
            EXPECT_EQ(bodyOf(response).objectForKey("message").asString(), "Invalid pin for the device of that pin_request");
        }
    }
    // Three answers went to the Apple TV's request: two of its five are left, whatever it refused.
    EXPECT_EQ(post(answerBody(appleTVRequest, "5555"))->statusCode(), 200);
    EXPECT_EQ(post(answerBody(appleTVRequest, "6666"))->statusCode(), 200);
    // 7777 has a form the Apple TV accepts, so the 404 means the request is used up: 1234, 0000,
    // 12ab, 5555 and 6666 were its five answers.
    EXPECT_EQ(post(answerBody(appleTVRequest, "7777"))->statusCode(), 404);
}
