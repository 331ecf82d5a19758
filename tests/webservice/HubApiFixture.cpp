/*
 * Drives the hub's web service for tests in two ways that end in the same Reply. One parses a
 * request text and hands it straight to the API on the calling thread, with a peer the test
 * chooses; the other runs a real curl against the listening ports while the main loop turns. Both
 * need SetUp to have started the service and its two instances, and both split the answer at the
 * first blank line before the body is tried as JSON.
 */
#include "HubApiFixture.h"

#include <atomic>
#include <csignal>
#include <thread>

#include "net/TovrinNetwork.h"
#include "platform/JSONSerialization.h"
#include "platform/RunLoop.h"
#include "support/LocalServers.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

// A body that is not a JSON object leaves `json` as the empty dictionary Reply starts with, so
// tests can look up keys without checking first.
HubApiTest::Reply replyFrom(int status, std::string head, std::string body) {
    HubApiTest::Reply reply;
    reply.status = status;
    reply.head = std::move(head);
    reply.body = std::move(body);
    const Value parsed = JSONSerialization::JSONObjectWithData(Bytes(reply.body.begin(), reply.body.end()));
    if (const std::optional<Dictionary> json = parsed.asDictionary()) reply.json = *json;
    return reply;
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 can be as plain char.
std::string lowerCased(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// Searches a lower-cased copy but cuts the value from `head` itself, so its case survives; the
// offsets agree because lower-casing keeps the length. The leading line end stops "Length" from
// matching inside "Content-Length". The first match wins.
std::optional<std::string> HubApiTest::Reply::header(const std::string& name) const {
    const std::string lowerHead = lowerCased(head);
    const std::string wanted = "\r\n" + lowerCased(name) + ": ";
    const std::size_t at = lowerHead.find(wanted);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t start = at + wanted.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

void HubApiTest::SetUp() {
    ActivityTest::SetUp();
    // As the agent does at launch: a peer gone is an error to handle, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    service = TovrinWebService::make();
    service->api();  // the route table, in the hub role
    plain = service->startListeningOnPort(0, false);
    tls = service->startListeningOnPort(0, true);
    ASSERT_TRUE(plain && tls);
}

// The activation hook is static, so it is cleared here lest one test's hook reach the next.
void HubApiTest::TearDown() {
    service->stopListening();
    TovrinWebServiceAPI::setConfigurationActivationForTesting(nullptr);
    ActivityTest::TearDown();
}

namespace {

// `secure` is left alone here: call() sets it from the instance used.
TovrinWebServiceRequest::Peer peerAt(const std::string& address, bool localNetwork) {
    TovrinWebServiceRequest::Peer peer;
    peer.address = address;
    peer.identifier = address + ":50000";
    peer.localNetwork = localNetwork;
    return peer;
}

}  // namespace

TovrinWebServiceRequest::Peer HubApiTest::homePeer() { return peerAt("192.168.1.20", true); }

// The computer's own primary address; none (no peer is the hub) when it has no network.
TovrinWebServiceRequest::Peer HubApiTest::selfPeer() { return peerAt(TovrinNetwork::getIPAddress().value_or(""), true); }

// An address from a range reserved for documentation, so it belongs to no real host.
TovrinWebServiceRequest::Peer HubApiTest::outsidePeer() { return peerAt("203.0.113.9", false); }

HubApiTest::Reply HubApiTest::call(const std::string& method, const std::string& path, const std::string& body,
                                   const std::vector<std::string>& headers, const TovrinWebServiceRequest::Peer& peer,
                                   std::shared_ptr<TovrinWebServiceInstance> on) {
    if (!on) on = plain;
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const std::string& header : headers) text += header + "\r\n";
    // Content-Length is written for every request, "0" for an empty body, so `headers` should not
    // bring another.
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto withPeer = peer;
    withPeer.secure = on->useSSL();
    const auto request = TovrinWebServiceRequest::requestWithData(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                                                  withPeer);
    // Text the reader does not accept as a request gives a Reply with status 0.
    if (!request) return {};
    const auto response = service->api().handleRequest(request, on);
    const Bytes message = response->data();
    const std::string whole(message.begin(), message.end());
    const std::size_t headEnd = whole.find("\r\n\r\n");
    const auto& data = response->bodyData();
    // The + 2 keeps the line end after the last header, which header() needs to find where that
    // value stops.
    return replyFrom(response->statusCode(), whole.substr(0, headEnd + 2), data ? std::string(data->begin(), data->end()) : std::string());
}

HubApiTest::Reply HubApiTest::curl(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"curl", "-s", "-i", "-k", "--max-time", "20"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string output;
    std::atomic<bool> done{false};
    std::thread client([&] {
        LocalServers::run(argv, &output);
        done = true;
    });
    // Endpoints may wait for the main loop, so it must turn while curl blocks its own thread. The
    // 30 s outlast curl's limit of 20 s; the join comes before `output` is read, as the client
    // thread writes it.
    RunLoop::current()->runUntil([&] { return done.load(); }, 30.0);
    client.join();
    const std::size_t headEnd = output.find("\r\n\r\n");
    // In "HTTP/1.1 200" the code is the three characters from offset 9, hence at least 12. No
    // output, as when curl cannot connect, gives status 0.
    if (output.size() < 12 || headEnd == std::string::npos) return {};
    return replyFrom(std::atoi(output.substr(9, 3).c_str()), output.substr(0, headEnd + 2), output.substr(headEnd + 4));
}

std::string HubApiTest::url(const std::string& path, bool secure) const {
    return std::string(secure ? "https" : "http") + "://127.0.0.1:" + std::to_string((secure ? tls : plain)->listenPort()) + path;
}

std::string HubApiTest::cookieHeader() {
    return "Cookie: ra=" + service->authenticator().authenticationCookieForServerURL(std::nullopt)->value;
}

std::size_t HubApiTest::announcementsMentioning(const std::string& text) const {
    std::size_t count = 0;
    // Adds one per matching event, however often the text occurs in it.
    for (const RecordedEvent& event : syncEvents(5)) count += Value(event.params).description().find(text) != std::string::npos;
    return count;
}
