/*
 * Sets up the box's home for the session tests and gives SendCommandsTest two ways to post to the
 * web service. send() parses a hand-written request and calls the API on the calling thread;
 * curl() goes through the listening port from a second thread while the calling one runs its loop.
 * Both end in replyFrom(), so a test reads either result in the same way. The two managers behind
 * the time scales are shared by the process, so a scale set by one test would last into the next
 * without TearDown.
 */
#include "CommandSessionFixture.h"

#include <atomic>
#include <thread>

#include "activities/ActivityControllerManager.h"
#include "platform/JSONSerialization.h"
#include "platform/RunLoop.h"
#include "support/LocalServers.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceCommandHandlers.h"
#include "webservice/TovrinWebServiceCommandManager.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"

// --- CommandSessionTest ---

void CommandSessionTest::SetUp() {
    ActivityTest::SetUp();
    // Installed before the home, whose device record refers to this set by its codesetuuid.
    installCodeSets({codeSet("BOX-CS", Dictionary::make({{"CURSOR UP", "CU"}, {"POWER ON", "PWON"}}))});
    installHome({Value(MutableDictionary::make({{"uuid", "D-BOX"}, {"name", "Box"}, {"brand", "Test"}, {"cat", "Box"}, {"type", 23},
                                                {"method", "lineio-crlf"}, {"address", "127.0.0.1"},
                                                {"port", static_cast<std::int64_t>(box.port())}, {"codesetuuid", "BOX-CS"}}))});
}

void CommandSessionTest::TearDown() {
    setRepeatScale(1.0);
    ActivityTest::TearDown();  // detaches every session controller and resets the clean-up scale
}

void CommandSessionTest::setRepeatScale(double scale) { TovrinWebServiceCommandManager::shared().setRepeatTimeScale(scale); }

void CommandSessionTest::setCleanupScale(double scale) { ActivityControllerManager::shared().setCleanupTimeScale(scale); }

// The manager takes an array of actions, so the single record is wrapped in one: boxAction("CURSOR
// UP", {{"repeat", -1}}) gives one element with the keys command, deviceuuid and repeat.
Value CommandSessionTest::boxAction(const char* command, std::initializer_list<std::pair<const char*, Value>> extra) {
    MutableDictionary action = MutableDictionary::make({{"command", command}, {"deviceuuid", "D-BOX"}});
    for (const auto& [key, value] : extra) action.setObject(value, key);
    return Value(Array::make({Value(action.copy())}));
}

// The returned pointer shares ownership, so a test can still examine the controller after its
// session has expired.
std::shared_ptr<ActivityController> CommandSessionTest::sessionController(const std::string& session) {
    return ActivityControllerManager::shared().headlessManagedActivityControllerForKey(session);
}

// --- SendCommandsTest ---

namespace {

SendCommandsTest::Reply replyFrom(int status, std::string body, bool cors) {
    SendCommandsTest::Reply reply;
    reply.status = status;
    reply.cors = cors;
    reply.body = std::move(body);
    const Value parsed = JSONSerialization::JSONObjectWithData(Bytes(reply.body.begin(), reply.body.end()));
    // For a body that is no JSON object, json stays the empty dictionary and the text is still
    // there in body.
    if (const std::optional<Dictionary> json = parsed.asDictionary()) reply.json = *json;
    return reply;
}

}  // namespace

void SendCommandsTest::SetUp() {
    CommandSessionTest::SetUp();
    service = TovrinWebService::make();
    TovrinWebServiceAPI& api = service->api();
    // The API's own route table may already serve them.
    if (!api.postRouter().handlerForPath(TovrinWebServiceSendCommandsHandler::endpoint().value())) {
        // The send route stands for all three: if it is already served, none of them is registered
        // here.
        TovrinWebServiceHandler::registerHandlerClass<TovrinWebServiceSendCommandsHandler>(api);
        TovrinWebServiceHandler::registerHandlerClass<TovrinWebServiceRefreshCommandsHandler>(api);
        TovrinWebServiceHandler::registerHandlerClass<TovrinWebServiceStopCommandsHandler>(api);
    }
    instance = service->startListeningOnPort(0, false);
    ASSERT_TRUE(instance);
    port = instance->listenPort();
}

void SendCommandsTest::TearDown() {
    // The listener stops before the base class takes down the home and controllers its handlers
    // work on.
    service->stopListening();
    CommandSessionTest::TearDown();
}

SendCommandsTest::Reply SendCommandsTest::send(const std::string& path, const std::string& body) {
    TovrinWebServiceRequest::Peer peer;
    peer.address = "127.0.0.1";
    peer.identifier = "127.0.0.1:50000";
    peer.localNetwork = true;
    const std::string text = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    const auto request = TovrinWebServiceRequest::requestWithData(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), peer);
    // A request that does not parse gives a default Reply with status 0, which no HTTP answer has.
    if (!request) return {};
    const auto response = service->api().handleRequest(request, instance);
    const auto data = response->bodyData();
    return replyFrom(response->statusCode(), data ? std::string(data->begin(), data->end()) : std::string(),
                     response->headerValue("Access-Control-Allow-Origin") == std::optional<std::string>("*"));
}

SendCommandsTest::Reply SendCommandsTest::curl(const std::string& path, const std::string& body) {
    std::string output;
    std::atomic<bool> done{false};
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    std::thread client([&] {
        LocalServers::run({"curl", "-s", "-i", "--max-time", "20", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body,
                           url},
                          &output);
        // Set only after the run has returned, so the loop below does not stop while curl is still
        // writing its output.
        done = true;
    });
    // The handler waits for the main thread: keep it running until curl is through.
    RunLoop::current()->runUntil([&] { return done.load(); }, 30.0);
    // The thread refers to locals of this function and has to end before any return. curl gives up
    // after 20 s, within the 30 s the loop may run.
    client.join();
    const std::size_t headEnd = output.find("\r\n\r\n");
    // "HTTP/1.1 200" is 12 characters long with the code at offset 9; anything shorter, or without
    // the blank line that ends the head, gives a Reply with status 0.
    if (output.size() < 12 || headEnd == std::string::npos) return {};
    const std::string head = output.substr(0, headEnd);
    return replyFrom(std::atoi(output.substr(9, 3).c_str()), output.substr(headEnd + 4),
                     head.find("\r\nAccess-Control-Allow-Origin: *") != std::string::npos);
}

// Gives an empty string when the reply names no session, as after an error.
std::string SendCommandsTest::sessionOf(const Reply& reply) {
    return reply.json.objectForKey("data").objectForKey("session").asString().value_or("");
}
