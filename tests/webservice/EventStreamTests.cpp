// The handset event stream: the handshake of GET "/api/v1/stream" and the push of web-service
// events, with the npm ws client over TLS and python3 reading the keyed archives.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "activities/ActivityFixtures.h"
#include "config/TovrinApplication.h"
#include "config/WebServiceEvents.h"
#include "foundation/CollectionHelpers.h"
#include "net/TovrinEventStream.h"
#include "net/TovrinWebSocketFrame.h"
#include "platform/JSONSerialization.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "support/BenchSockets.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/NetworkNamespace.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

using RequestPointer = std::shared_ptr<TovrinWebServiceRequest>;
using InstancePointer = std::shared_ptr<TovrinWebServiceInstance>;


bool waitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

class EventStreamTests : public ::testing::Test {
protected:
    void SetUp() override {
        TovrinApplication::shared().setTovrinAgent(true);
        UserDefaults::standardUserDefaults().setBool(true, "mastermode");
        service_ = TovrinWebService::make();
        auto& api = service_->api();
        if (!api.getRouter().handlerForPath("/api/v1/stream")) {
            api.registerMethod("GET", "/api/v1/stream", [&api](const RequestPointer& request, const InstancePointer& instance) {
                return api.getStreamWithRequest(request, instance);
            });
        }
        plain_ = service_->startListeningOnPort(0, false);
        tls_ = service_->startListeningOnPort(0, true);
        ASSERT_TRUE(plain_ && tls_ && tls_->isListening());
        cookie_ = service_->authenticator().authenticationCookieForServerURL(std::nullopt)->value;
    }

    void TearDown() override {
        service_->stopListening();
        WebServiceEvents::setHandler(nullptr);
        UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
        TovrinApplication::shared().setTovrinAgent(false);
    }

    RequestPointer request(const std::string& headers) const {
        TovrinWebServiceRequest::Peer local;
        local.address = "127.0.0.1";
        local.localNetwork = true;
        const std::string head = "GET /api/v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
        return TovrinWebServiceRequest::requestWithData(std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()), local);
    }

    std::string upgradeHeaders(const std::string& extra) const {
        return "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\nCookie: ra=" + cookie_ + "\r\n" + extra;
    }

    // A TLS handset's upgrade: true once its stream is the service's one open listener.
    bool upgradedAsTheOneListener(LoopbackTLSClient& client) {
        if (!client.upgrade("GET /api/v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                            upgradeHeaders("Sec-WebSocket-Protocol: " + std::string(TovrinEventStream::subprotocol) + "\r\n") + "\r\n"))
            return false;
        return waitUntil([&] {
            const auto listeners = service_->api().allResponses();
            return listeners.size() == 1 && listeners[0]->isDataWriterOpen();
        });
    }

    std::string streamURL() const { return "wss://127.0.0.1:" + std::to_string(tls_->listenPort()) + "/api/v1/stream"; }

    // A stream opened on the plain port as the TLS instance's (the handshake refuses the plain one):
    // a raw socket that reads only when the test says so, once it is the one listener; -1 when it
    // did not open.
    int openPlainStream() {
        auto& api = service_->api();
        api.registerMethod("GET", "/test/plainstream", [&api, tls = tls_](const RequestPointer& request, const InstancePointer&) {
            return api.getStreamWithRequest(request, tls);
        });
        const int fd = upgradeLoopbackConnection(plain_->listenPort(), "GET /test/plainstream HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                                           upgradeHeaders(std::string("Sec-WebSocket-Protocol: ") +
                                                                                          TovrinEventStream::subprotocol + "\r\n") +
                                                                           "\r\n");
        if (fd >= 0 && !waitUntil([&] { return api.allResponses().size() == 1; })) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Runs tests/webservice/event_stream_peer.js on its own thread; join() gives its JSON line.
    class Peer {
    public:
        Peer(std::vector<std::string> argv) {
            thread_ = std::thread([this, argv = std::move(argv)] {
                const std::string nodeModules = LocalServers::testsDirectory() + "/node/node_modules";
                std::vector<std::string> command = {"/usr/bin/env", "node", LocalServers::testsDirectory() + "/webservice/event_stream_peer.js"};
                command.insert(command.end(), argv.begin(), argv.end());
                result_ = NetworkNamespace::run(command, {{"NODE_PATH", nodeModules}});
            });
        }
        ~Peer() {
            if (thread_.joinable()) thread_.join();
        }
        // The peer's report, nil when it printed none.
        Value join() {
            thread_.join();
            const std::size_t start = result_.output.find("{\"");
            if (start == std::string::npos) return Value();
            const std::string line = result_.output.substr(start, result_.output.find('\n', start) - start);
            return JSONSerialization::JSONObjectWithData(Bytes(line.begin(), line.end()));
        }
        const std::string& output() const { return result_.output; }

    private:
        std::thread thread_;
        NetworkNamespace::CommandResult result_;
    };

    static bool haveNodeWS(std::string* whyNot) {
        if (!LocalServers::havePrograms({"node", "python3"}, whyNot)) return false;
        if (!std::filesystem::exists(LocalServers::testsDirectory() + "/node/node_modules/ws")) {
            *whyNot = "npm ws is not installed (tests/node/install)";
            return false;
        }
        return true;
    }

    std::shared_ptr<TovrinWebService> service_;
    InstancePointer plain_;
    InstancePointer tls_;
    std::string cookie_;
};

// What python3 makes of the messages: one JSON object per message, "params" unarchived.
std::vector<Value> decodedWithPython(const std::vector<std::string>& messages) {
    const std::string input = std::filesystem::path(::testing::TempDir()) / ("events-" + std::to_string(getpid()) + ".txt");
    {
        std::ofstream file(input);
        for (const auto& message : messages) file << message << "\n";
    }
    const auto result = NetworkNamespace::run(
        {"/bin/sh", "-c", "python3 '" + LocalServers::testsDirectory() + "/webservice/event_stream_decode.py' < '" + input + "'"});
    std::filesystem::remove(input);
    EXPECT_TRUE(result.succeeded()) << result.output;
    std::vector<Value> decoded;
    std::size_t start = 0;
    while (start < result.output.size()) {
        std::size_t end = result.output.find('\n', start);
        if (end == std::string::npos) end = result.output.size();
        const std::string line = result.output.substr(start, end - start);
        if (!line.empty()) decoded.push_back(JSONSerialization::JSONObjectWithData(Bytes(line.begin(), line.end())));
        start = end + 1;
    }
    return decoded;
}

std::vector<std::string> messagesOf(const Value& stream) {
    std::vector<std::string> messages;
    if (const auto list = stream.objectForKey("messages").asArray()) {
        for (const Value& message : *list) messages.push_back(message.asString().value_or("<not text>"));
    }
    return messages;
}

}  // namespace

TEST_F(EventStreamTests, HandshakeRepliesAsTheTableSays) {
    auto& api = service_->api();
    struct Case {
        const char* name;
        bool onTLS;
        std::string headers;
        int status;
        std::string body;  // exact body, "" for none
    } cases[] = {
        {"plain port", false, upgradeHeaders(""), 307, ""},
        {"no cookie", true, "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Protocol: com.tovrin.eventstream\r\n", 401,
         "{\"data\":\"Unauthorized\",\"code\":401,\"status\":\"fail\",\"message\":\"Authentication is required\"}"},
        {"wrong cookie", true, "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                               "Cookie: ra=00000000000000000000000000000000\r\nSec-WebSocket-Protocol: com.tovrin.eventstream\r\n", 401,
         "{\"data\":\"Unauthorized\",\"code\":401,\"status\":\"fail\",\"message\":\"Authentication is required\"}"},
        {"not an upgrade", true, "Cookie: ra=" + cookie_ + "\r\nSec-WebSocket-Protocol: com.tovrin.eventstream\r\n", 400, ""},
        {"no protocol", true, upgradeHeaders(""), 500, ""},
        {"other protocols only", true, upgradeHeaders("Sec-WebSocket-Protocol: chat, superchat\r\n"), 500, ""},
        {"too new", true, upgradeHeaders("Sec-WebSocket-Protocol: com.tovrin.eventstream\r\nX-Tovrin-EventStream-Version: 3.0\r\n"), 400,
         "{\"data\":\"BadParams\",\"code\":400,\"status\":\"fail\",\"message\":\"Reported event stream version is too new\"}"},
        {"unreadable", true,
         upgradeHeaders("Sec-WebSocket-Protocol: com.tovrin.eventstream\r\nX-Tovrin-EventStream-Version: 99999999999999999999999.1\r\n"), 400,
         "{\"data\":\"BadParams\",\"code\":400,\"status\":\"fail\",\"message\":\"Unable to parse reported event stream version "
         "99999999999999999999999\"}"},
        {"2.9", true, upgradeHeaders("Sec-WebSocket-Protocol: com.tovrin.eventstream\r\nX-Tovrin-EventStream-Version: 2.9\r\n"), 101, ""},
        {"1.0", true, upgradeHeaders("Sec-WebSocket-Protocol: com.tovrin.eventstream\r\nX-Tovrin-EventStream-Version: 1.0\r\n"), 101, ""},
        {"no digits", true, upgradeHeaders("Sec-WebSocket-Protocol: com.tovrin.eventstream\r\nX-Tovrin-EventStream-Version: beta\r\n"), 101, ""},
        {"no version", true, upgradeHeaders("Sec-WebSocket-Protocol: com.tovrin.eventstream\r\n"), 101, ""},
        {"token among others", true, upgradeHeaders("Sec-WebSocket-Protocol: chat, com.tovrin.eventstream, superchat\r\n"), 101, ""},
    };
    std::size_t accepted = 0;
    std::vector<TovrinWebServiceResponse::Pointer> held;  // keeps the accepted streams registered
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = this->request(c.headers);
        // Through the gate, as a handset's request goes.
        const auto response = api.handleRequest(request, c.onTLS ? tls_ : plain_);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->statusCode(), c.status);
        if (c.status == 101) {
            ++accepted;
            EXPECT_TRUE(request->completedWebSocketHandshake());
            EXPECT_EQ(response->headerValue("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");  // the sample of RFC 6455
            EXPECT_EQ(response->headerValue("Sec-WebSocket-Protocol"), TovrinEventStream::subprotocol);
            EXPECT_EQ(response->headerValue("X-Tovrin-EventStream-Version"), "2.1");
            EXPECT_EQ(response->headerValue("Upgrade"), "websocket");
            EXPECT_EQ(response->headerValue("Connection"), "Upgrade");
        } else {
            EXPECT_FALSE(request->completedWebSocketHandshake());
            const auto& body = response->bodyData();
            EXPECT_EQ(body ? stringFromBytes(*body) : std::string(), c.body);
        }
        if (c.status == 307) {
            EXPECT_EQ(response->headerValue("Location"), "https://127.0.0.1:" + std::to_string(tls_->listenPort()) + "/api/v1/stream");
        }
        // Only accepted streams are listeners.
        held.push_back(response);
        EXPECT_EQ(api.allResponses().size(), accepted);
    }
}

// Device feedback and device status, sent as the hub's own events (the sync object passes on what the
// activity controllers and the status store send), reach every open stream, each as one compact
// text frame.
TEST_F(EventStreamTests, EventsReachEveryListenerAndPythonReadsTheArchives) {
    std::string whyNot;
    if (!haveNodeWS(&whyNot)) GTEST_SKIP() << whyNot;
    auto& api = service_->api();
    Peer peer({streamURL(), cookie_, "2,2", "chat,com.tovrin.eventstream", "2.0"});
    ASSERT_TRUE(waitUntil([&] { return api.allResponses().size() == 2; })) << peer.output();

    const Dictionary feedback = Dictionary::make({{"type", Value(std::uint64_t(3))},
                                                  {"value", "-35.5"},
                                                  {"device_uuid", "D-AVR"},
                                                  {"params", Dictionary::make({{"zone", 1}, {"names", Array::make({"Main", "Zone 2"})}})},
                                                  {"activity_uuid", "A-1"}});
    const Dictionary status = Dictionary::make({{"device", "D-TV"}, {"value", Value::null()}, {"on", true}});
    service_->sendEvent(feedback, 6);
    service_->sendEvent(status, 8);

    const Value report = peer.join();
    ASSERT_FALSE(report.isNil()) << peer.output();
    const auto streams = report.objectForKey("streams").asArray();
    ASSERT_TRUE(streams && streams->count() == 2) << peer.output();
    for (const Value& stream : *streams) {
        EXPECT_EQ(stream.objectForKey("protocol").asString(), TovrinEventStream::subprotocol);  // only the token
        EXPECT_EQ(stream.objectForKey("version").asString(), "2.1");
        const auto messages = messagesOf(stream);
        ASSERT_EQ(messages.size(), 2u) << peer.output();
        for (const auto& message : messages) {
            EXPECT_EQ(message.find_first_of(" \n"), std::string::npos) << message;  // compact JSON
        }
        const auto decoded = decodedWithPython(messages);
        ASSERT_EQ(decoded.size(), 2u);
        EXPECT_EQ(decoded[0].objectForKey("type").asInteger(), 6);
        EXPECT_EQ(decoded[0].objectForKey("params"), Value(feedback));
        EXPECT_EQ(decoded[1].objectForKey("type").asInteger(), 8);
        EXPECT_EQ(decoded[1].objectForKey("params"), Value(status));
    }
}

TEST_F(EventStreamTests, AClosedListenerGetsNothingAndLeavesTheRegistry) {
    std::string whyNot;
    if (!haveNodeWS(&whyNot)) GTEST_SKIP() << whyNot;
    auto& api = service_->api();
    // Pushing without any stream does nothing.
    api.pushEventToStreamListeners(Dictionary::make({{"x", 1}}), 6);

    // The streams' responses as the handshake made them: the one that closes at once may come and
    // go between two looks at the registry.
    std::mutex openedMutex;
    std::vector<std::weak_ptr<TovrinWebServiceResponse>> opened;
    api.registerMethod("GET", "/test/counted", [&](const RequestPointer& request, const InstancePointer& instance) {
        auto response = api.getStreamWithRequest(request, instance);
        std::lock_guard lock(openedMutex);
        if (response && response->statusCode() == 101) opened.push_back(response);
        return response;
    });
    Peer peer({"wss://127.0.0.1:" + std::to_string(tls_->listenPort()) + "/test/counted", cookie_, "2,0"});  // the second closes at once
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(openedMutex);
        const auto alive = std::count_if(opened.begin(), opened.end(), [](const auto& response) { return !response.expired(); });
        return opened.size() == 2 && alive == 1 && api.allResponses().size() == 1;
    })) << peer.output();
    api.pushEventToStreamListeners(std::nullopt, 6);  // without parameters nothing is sent
    api.pushEventToStreamListeners(Dictionary::make({{"n", 1}}), 6);
    api.pushEventToStreamListeners(Dictionary::make({{"n", 2}}), 7);

    const Value report = peer.join();
    const auto streams = report.objectForKey("streams").asArray();
    ASSERT_TRUE(streams && streams->count() == 2) << peer.output();
    const auto kept = messagesOf(streams->objectAtIndex(0));
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(dictionaryWithArchivedString(*JSONSerialization::JSONObjectWithData(Bytes(kept[0].begin(), kept[0].end()))
                                                .objectForKey("params")
                                                .asString()),
              Dictionary::make({{"n", 1}}));
    EXPECT_EQ(dictionaryWithArchivedString(*JSONSerialization::JSONObjectWithData(Bytes(kept[1].begin(), kept[1].end()))
                                                .objectForKey("params")
                                                .asString()),
              Dictionary::make({{"n", 2}}));
    EXPECT_TRUE(messagesOf(streams->objectAtIndex(1)).empty());
    // Once the last stream has closed the registry is empty and a push finds no one.
    EXPECT_TRUE(waitUntil([&] { return api.allResponses().empty(); }));
    api.pushEventToStreamListeners(Dictionary::make({{"n", 3}}), 6);
}

// Several senders at once (device replies arrive on several command-controller loops): every
// event reaches the listener, and each sender's events keep their order.
TEST_F(EventStreamTests, PushFromSeveralThreadsAtOnce) {
    std::string whyNot;
    if (!haveNodeWS(&whyNot)) GTEST_SKIP() << whyNot;
    constexpr int kThreads = 4;
    constexpr int kEventsPerThread = 50;
    auto& api = service_->api();
    Peer peer({streamURL(), cookie_, std::to_string(kThreads * kEventsPerThread)});
    ASSERT_TRUE(waitUntil([&] { return api.allResponses().size() == 1; })) << peer.output();

    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([this, t] {
            for (int i = 0; i < kEventsPerThread; ++i) {
                service_->sendEvent(Dictionary::make({{"sender", t}, {"sequence", i}}), 6);
            }
        });
    }
    // Meanwhile the registry is walked and changed from here too.
    std::vector<TovrinWebServiceResponse::Pointer> extra;
    for (int i = 0; i < 20; ++i) {
        auto response = TovrinWebServiceResponse::responseWithStatusCode(101);
        response->setValue("websocket", "Upgrade");
        api.addResponse(response);
        if (i % 2 == 0) extra.push_back(response);  // the others go at once
        api.allResponses();
    }
    for (auto& sender : senders) sender.join();

    const Value report = peer.join();
    const auto streams = report.objectForKey("streams").asArray();
    ASSERT_TRUE(streams && streams->count() == 1) << peer.output();
    const auto messages = messagesOf(streams->objectAtIndex(0));
    ASSERT_EQ(messages.size(), std::size_t(kThreads * kEventsPerThread));
    std::vector<int> next(kThreads, 0);
    for (const auto& message : messages) {
        const Value event = JSONSerialization::JSONObjectWithData(Bytes(message.begin(), message.end()));
        const auto params = dictionaryWithArchivedString(event.objectForKey("params").asString().value_or(""));
        ASSERT_TRUE(params) << message;
        const auto sender = params->objectForKey("sender").asInteger().value_or(-1);
        ASSERT_TRUE(sender >= 0 && sender < kThreads);
        EXPECT_EQ(params->objectForKey("sequence").asInteger(), next[sender]) << "sender " << sender;
        ++next[sender];
    }
}

// The text messages of the server frames in `bytes` (unmasked, final), in order; what is left of
// a frame not yet whole stays in `bytes`.
std::vector<std::string> takeServerMessages(std::string& bytes) {
    std::vector<std::string> messages;
    for (;;) {
        if (bytes.size() < 2) return messages;
        std::size_t length = static_cast<std::uint8_t>(bytes[1]) & 0x7F;
        std::size_t head = 2;
        if (length == 126) {
            if (bytes.size() < 4) return messages;
            length = (static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[2])) << 8) | static_cast<std::uint8_t>(bytes[3]);
            head = 4;
        }
        if (bytes.size() < head + length) return messages;
        messages.push_back(bytes.substr(head, length));
        bytes.erase(0, head + length);
    }
}

// What a stream reads for a push is, byte for byte, each event's JSON text as the JSON writer makes
// it ('/' escaped), in a frame of its own: with 16- and 64-bit lengths (an archive's Base64 is
// never short enough for the 7-bit one), with '/' in the Base64 and with several events in one push.
TEST_F(EventStreamTests, EachEventsFrameHoldsTheJSONWritersTextOfItsArchive) {
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    LoopbackTLSClient client(tls_->listenPort(), context.get());
    ASSERT_TRUE(upgradedAsTheOneListener(client));

    const std::vector<TovrinEvent> events = {
        {6, Dictionary::make({{"type", Value(std::uint64_t(3))}, {"value", "-35.5"}, {"device_uuid", "D-AVR"}, {"activity_uuid", Value::null()}})},
        {5, Dictionary::make({{"data", Value(Bytes(300, 0xFF))}})},             // "////" in the Base64
        {8, Dictionary::make({{"text", std::string(70000, 'x')}})},              // over 65,535 bytes
        {-2, Dictionary::make()},
    };
    std::string expected;
    for (const TovrinEvent& event : events) {
        const std::optional<Bytes> text =
            JSONSerialization::dataWithJSONObject(Dictionary::make({{"type", Value(event.type)}, {"params", Value(*archivedString(event.params))}}));
        ASSERT_TRUE(text);
        const Bytes frame = encodedWebSocketPacketWithTextPayload(*text, false);
        expected.append(frame.begin(), frame.end());
    }
    ASSERT_NE(expected.find("\\/"), std::string::npos);

    service_->sendEvents(events);
    std::string received;
    while (received.size() < expected.size()) {
        pollfd readable{client.fd(), POLLIN, 0};
        if (SSL_pending(client.ssl()) == 0 && ::poll(&readable, 1, 5000) <= 0) break;
        char buffer[16384];
        const int n = SSL_read(client.ssl(), buffer, sizeof buffer);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

// A stream served on the loop that pushes (the agent's main loop, where device replies are read)
// gets the push written before the loop turns; a block another thread handed over first still
// goes out first.
TEST_F(EventStreamTests, APushOnTheStreamsOwnLoopIsWrittenAtOnceAfterWhatOtherThreadsHandedOver) {
    service_->stopListening();
    TovrinWebServiceInstance::setHomeConnectionsOnMainLoop(true);
    tls_ = service_->startListeningOnPort(0, true);
    ASSERT_TRUE(tls_);
    auto& api = service_->api();
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::unique_ptr<LoopbackTLSClient> client;
    std::atomic<bool> upgraded{false};
    std::thread opening([&] {
        client = std::make_unique<LoopbackTLSClient>(tls_->listenPort(), context.get());
        upgraded = client->upgrade("GET /api/v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgradeHeaders("Sec-WebSocket-Protocol: " +
                                   std::string(TovrinEventStream::subprotocol) + "\r\n") + "\r\n");
    });
    // Until the connection writes the stream: it takes that part once the 101 is out.
    RunLoop::main().runUntil(
        [&] {
            const auto listeners = api.allResponses();
            return upgraded.load() && listeners.size() == 1 && listeners[0]->isDataWriterOpen();
        },
        10);
    // and until what the loop had to finish for the 101 (its write's completion) has run.
    std::atomic<bool> turned{false};
    RunLoop::main().perform([&] { turned = true; });
    RunLoop::main().runUntil([&] { return turned.load(); }, 10);
    opening.join();
    TovrinWebServiceInstance::setHomeConnectionsOnMainLoop(false);
    ASSERT_TRUE(upgraded.load());

    std::string received;
    const auto readFor = [&](int milliseconds) {
        pollfd readable{client->fd(), POLLIN, 0};
        if (::poll(&readable, 1, milliseconds) <= 0) return false;
        char buffer[16384];
        do {
            const int n = SSL_read(client->ssl(), buffer, sizeof buffer);
            if (n <= 0) return false;
            received.append(buffer, static_cast<std::size_t>(n));
        } while (SSL_pending(client->ssl()) > 0);
        return true;
    };
    const auto sequenceOf = [](const std::string& message) {
        const Value event = JSONSerialization::JSONObjectWithData(Bytes(message.begin(), message.end()));
        const auto params = dictionaryWithArchivedString(event.objectForKey("params").asString().value_or(""));
        return params ? params->objectForKey("sequence").asInteger().value_or(-1) : -1;
    };

    // The loop does not turn here: only a write made during the push reaches the client.
    service_->sendEvent(Dictionary::make({{"sequence", 1}}), 6);
    ASSERT_TRUE(readFor(5000)) << "the push waited for the loop";
    std::vector<std::string> messages = takeServerMessages(received);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(sequenceOf(messages[0]), 1);

    // Another thread's event, handed over to the loop, stays ahead of this loop's next one.
    std::thread([&] { service_->sendEvent(Dictionary::make({{"sequence", 2}}), 6); }).join();
    service_->sendEvent(Dictionary::make({{"sequence", 3}}), 6);
    RunLoop::main().runUntil([&] {
        readFor(0);
        std::vector<std::string> more = takeServerMessages(received);
        messages.insert(messages.end(), more.begin(), more.end());
        return messages.size() >= 3;
    }, 10);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(sequenceOf(messages[1]), 2);
    EXPECT_EQ(sequenceOf(messages[2]), 3);
}

// A device's command response (event 5): a record, which nothing replaces.
TovrinEvent commandResponse(std::int64_t sequence, std::size_t size) {
    return {TovrinWebServiceEventTypes::webServiceEventCommandResponse,
            Dictionary::make({{"data", std::string(size, 'x')}, {"device_uuid", "D-AVR"}, {"sequence", sequence}})};
}

// A receiver's volume (event 6): a state of its device's kind, which the next of the kind replaces.
TovrinEvent volumeOf(const std::string& device, std::int64_t sequence, std::size_t size) {
    return {TovrinWebServiceEventTypes::webServiceEventIncomingFeedback,
            Dictionary::make({{"type", Value(std::uint64_t(4))}, {"value", Value(sequence)}, {"device_uuid", device},
                              {"params", Dictionary::make({{"zone", 1}})}, {"activity_uuid", "A-TV"}, {"pad", std::string(size, 'x')}})};
}

// A handset that stops reading its stream: once the records waiting for it pass the stream's cap,
// the hub closes that stream with a log line rather than queue for it without end.
TEST_F(EventStreamTests, AStreamThatIsNotReadIsClosedOnceTheRecordsWaitingForItPassTheCap) {
    LogCapture log;
    auto& api = service_->api();
    const int stalled = openPlainStream();
    ASSERT_GE(stalled, 0);

    // Far more than the socket buffers and the cap together.
    const auto closed = [&] { return log.text().find("Stream to 127.0.0.1 cannot keep up") != std::string::npos; };
    std::int64_t sequence = 0;
    for (int round = 0; round < 40 && !closed(); ++round) {
        for (int i = 0; i < 50; ++i) service_->sendEvents(std::vector<TovrinEvent>{commandResponse(sequence++, 16384)});
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(waitUntil(closed));
    EXPECT_TRUE(waitUntil([&] { return api.allResponses().empty(); }));
    ::close(stalled);
}

// States waiting for a handset that stops reading replace each other, so what waits stays small and
// the stream is not closed for it; only once the handset has taken nothing for the stalled-reader
// time-out is its stream closed.
TEST_F(EventStreamTests, AStreamThatIsNotReadKeepsOnlyTheLatestStatesAndClosesOnceItHasTakenNothingForTheTimeOut) {
    LogCapture log;
    auto& api = service_->api();
    const int stalled = openPlainStream();
    ASSERT_GE(stalled, 0);
    const std::weak_ptr<TovrinWebServiceResponse> stream = api.allResponses()[0];

    const auto closed = [&] { return log.text().find("Stream to 127.0.0.1 has taken nothing for") != std::string::npos; };
    const auto start = std::chrono::steady_clock::now();
    const auto halfTimeOut = std::chrono::duration<double>(TovrinEventStream::stalledReaderTimeout / 2);
    std::int64_t sequence = 0;
    std::size_t mostWaiting = 0;
    // Three receivers' volumes, 16 KB each, 150 a second: far more than the socket buffers and the cap.
    while (std::chrono::steady_clock::now() - start < halfTimeOut) {
        for (const char* device : {"D-AVR-1", "D-AVR-2", "D-AVR-3"}) service_->sendEvents(std::vector<TovrinEvent>{volumeOf(device, sequence, 16384)});
        ++sequence;
        if (const auto open = stream.lock()) mostWaiting = std::max(mostWaiting, open->queuedLength());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(sequence * 3 * 16384, static_cast<std::int64_t>(4 * TovrinEventStream::maximumQueuedLength)) << "pushed far more than the cap";
    EXPECT_FALSE(log.contains("cannot keep up"));
    EXPECT_FALSE(closed()) << "closed before the time-out";
    EXPECT_EQ(api.allResponses().size(), 1u);
    EXPECT_LT(mostWaiting, TovrinEventStream::coalescingHighWaterMark + 16 * 16384u) << "the socket's buffer and the latest of each kind";
    for (int round = 0; round < 2000 && !closed(); ++round) {
        for (const char* device : {"D-AVR-1", "D-AVR-2", "D-AVR-3"}) service_->sendEvents(std::vector<TovrinEvent>{volumeOf(device, sequence, 16384)});
        ++sequence;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(closed());
    EXPECT_TRUE(waitUntil([&] { return api.allResponses().empty(); }));
    ::close(stalled);
}

// One read's worth of a TLS handset's stream added to `bytes`; false when the stream closed or
// stayed silent for 30 s.
bool readSomeTLS(const LoopbackTLSClient& client, std::string& bytes) {
    pollfd readable{client.fd(), POLLIN, 0};
    if (SSL_pending(client.ssl()) == 0 && ::poll(&readable, 1, 30000) <= 0) return false;
    char buffer[16384];
    const int n = SSL_read(client.ssl(), buffer, sizeof buffer);
    if (n <= 0) return false;
    bytes.append(buffer, static_cast<std::size_t>(n));
    return true;
}

// The bytes a stream reads for `events` pushed together: each event's JSON text as the JSON writer
// makes it, in a server text frame of its own, in the order given.
std::string framesOfEvents(const std::vector<TovrinEvent>& events) {
    std::string frames;
    for (const TovrinEvent& event : events) {
        const std::optional<Bytes> text =
            JSONSerialization::dataWithJSONObject(Dictionary::make({{"type", Value(event.type)}, {"params", Value(*archivedString(event.params))}}));
        const Bytes frame = encodedWebSocketPacketWithTextPayload(text.value_or(Bytes()), false);
        frames.append(frame.begin(), frame.end());
    }
    return frames;
}

// A device reply's command response and feedback (events 5 and 6) go out together: the TLS stream
// carries them in one record, which decrypts to both frames, whole and in order. Read below TLS:
// the records are counted on the wire, then decrypted by the client's own session.
TEST_F(EventStreamTests, TheEventsOfOneReplyGoInOneTLSRecordAndDecryptToTheirFramesInOrder) {
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    LoopbackTLSClient client(tls_->listenPort(), context.get());
    ASSERT_TRUE(upgradedAsTheOneListener(client));
    ASSERT_EQ(SSL_pending(client.ssl()), 0);

    const std::vector<TovrinEvent> reply = {
        {5, Dictionary::make({{"data", Value(Bytes{'M', 'V', '3', '5', '\r'})}, {"device_uuid", "D-AVR"}, {"command_name", "POWER ON"},
                              {"params", Value::null()}})},
        {6, Dictionary::make({{"type", Value(std::uint64_t(4))}, {"value", -35.0}, {"device_uuid", "D-AVR"},
                              {"params", Dictionary::make({{"zone", 1}})}, {"activity_uuid", "A-TV"}})},
    };
    const std::string expected = framesOfEvents(reply);
    service_->sendEvents(reply);

    // Whole records off the socket, each handed to the session to decrypt.
    BIO* records = BIO_new(BIO_s_mem());
    SSL_set0_rbio(client.ssl(), records);
    std::string wire, received;
    int recordCount = 0;
    while (received.size() < expected.size()) {
        pollfd readable{client.fd(), POLLIN, 0};
        if (::poll(&readable, 1, 5000) <= 0) break;
        char buffer[16384];
        const ssize_t n = ::recv(client.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        wire.append(buffer, static_cast<std::size_t>(n));
        while (wire.size() >= 5) {
            const std::size_t length = 5 + ((static_cast<std::size_t>(static_cast<std::uint8_t>(wire[3])) << 8) | static_cast<std::uint8_t>(wire[4]));
            if (wire.size() < length) break;
            EXPECT_EQ(wire[0], 23) << "an application-data record";
            ++recordCount;
            BIO_write(records, wire.data(), static_cast<int>(length));
            wire.erase(0, length);
        }
        for (int got; (got = SSL_read(client.ssl(), buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(recordCount, 1);
    EXPECT_TRUE(wire.empty());
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

// A handset that falls behind without reaching the cap: once its socket takes no more, the records
// that had to wait (each event larger than one write) are written again from the stream's buffer,
// and the handset, reading again, gets every byte of every event in order.
TEST_F(EventStreamTests, EventsThatWaitForASlowTLSHandsetReachItWholeAndInOrder) {
    auto& api = service_->api();
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    LoopbackTLSClient client(tls_->listenPort(), context.get());
    ASSERT_TRUE(upgradedAsTheOneListener(client));
    const std::vector<TovrinWebServiceResponse::Pointer> listeners = api.allResponses();

    // Records pushed until the stream holds far more than one event that its socket did not take,
    // and more than waits in the socket's buffer: the rest waits in the connection.
    std::vector<TovrinEvent> events;
    constexpr std::size_t kWaiting = 256 * 1024;
    static_assert(kWaiting > 2 * TovrinEventStream::coalescingHighWaterMark);
    for (std::int64_t sequence = 0; sequence < 2000 && listeners[0]->queuedLength() < kWaiting; ++sequence) {
        events.push_back(commandResponse(sequence, 16384));
        service_->sendEvents(std::span<const TovrinEvent>(&events.back(), 1));
    }
    ASSERT_GE(listeners[0]->queuedLength(), kWaiting);
    ASSERT_LT(listeners[0]->queuedLength(), TovrinEventStream::maximumQueuedLength);

    const std::string expected = framesOfEvents(events);
    std::string received;
    while (received.size() < expected.size() && readSomeTLS(client, received)) {
    }
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    EXPECT_EQ(api.allResponses().size(), 1u);
}

// Events the stream's socket takes at once are not followed by a report of space, which the
// connection's closing listens for: a handset's Close after them is still echoed, and the stream
// ends once the echo is out.
TEST_F(EventStreamTests, AHandsetsCloseAfterEventsTakenAtOnceIsEchoedAndEndsTheStream) {
    auto& api = service_->api();
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    LoopbackTLSClient client(tls_->listenPort(), context.get());
    ASSERT_TRUE(upgradedAsTheOneListener(client));

    std::string expected, received;
    for (std::int64_t volume = 35; volume < 38; ++volume) {
        const std::vector<TovrinEvent> reply = {
            {5, Dictionary::make({{"data", Value(Bytes{'M', 'V', '3', '5', '\r'})}, {"device_uuid", "D-AVR"}, {"params", Value::null()}})},
            {6, Dictionary::make({{"type", Value(std::uint64_t(4))}, {"value", Value(-volume)}, {"device_uuid", "D-AVR"}})},
        };
        expected += framesOfEvents(reply);
        service_->sendEvents(reply);
        while (received.size() < expected.size() && readSomeTLS(client, received)) {
        }
        ASSERT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes";
        EXPECT_EQ(api.allResponses()[0]->queuedLength(), 0u);
    }

    const Bytes close = encodedWebSocketPacketWithPayload(Bytes{0x03, 0xE8}, TovrinWebSocketOpcodeClose, true, true);
    ASSERT_EQ(SSL_write(client.ssl(), close.data(), static_cast<int>(close.size())), static_cast<int>(close.size()));
    std::string after;
    while (readSomeTLS(client, after)) {
    }
    const std::string echo = {static_cast<char>(0x88), 0x02, 0x03, static_cast<char>(0xE8)};
    EXPECT_EQ(after, echo) << "the echo, then the end of the stream";
    EXPECT_TRUE(waitUntil([&] { return api.allResponses().empty(); }));
}

// Of two TLS handsets, the one that stops reading is closed once more records than its stream's cap
// wait for it; the other, reading all along, gets every event, in order, before and after.
TEST_F(EventStreamTests, ATLSStreamThatIsNotReadIsClosedAtItsCapWhileAReadingOneGetsEveryEvent) {
    LogCapture log;
    auto& api = service_->api();
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    const std::string upgrade = "GET /api/v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                upgradeHeaders("Sec-WebSocket-Protocol: " + std::string(TovrinEventStream::subprotocol) + "\r\n") + "\r\n";
    LoopbackTLSClient stalled(tls_->listenPort(), context.get());
    LoopbackTLSClient reading(tls_->listenPort(), context.get());
    ASSERT_TRUE(stalled.upgrade(upgrade));
    ASSERT_TRUE(reading.upgrade(upgrade));
    ASSERT_TRUE(waitUntil([&] {
        const auto listeners = api.allResponses();
        return listeners.size() == 2 && listeners[0]->isDataWriterOpen() && listeners[1]->isDataWriterOpen();
    }));

    // The reading handset: its messages, until it has as many as are pushed in all.
    std::vector<std::string> messages;
    std::atomic<std::int64_t> readCount{0};
    std::atomic<std::int64_t> allPushed{std::numeric_limits<std::int64_t>::max()};
    std::thread reader([&] {
        std::string bytes;
        while (readCount.load() < allPushed.load() && readSomeTLS(reading, bytes)) {
            for (std::string& message : takeServerMessages(bytes)) messages.push_back(std::move(message));
            readCount = static_cast<std::int64_t>(messages.size());
        }
    });

    // Far more than the socket buffers and the cap together, in rounds that the reading handset
    // has taken before the next: it is never near the cap.
    const std::string blob(16384, 'x');
    const auto closed = [&] { return log.text().find("Stream to 127.0.0.1 cannot keep up") != std::string::npos; };
    std::int64_t pushed = 0;
    for (int round = 0; round < 2000 && !closed(); ++round) {
        for (int i = 0; i < 10; ++i) service_->sendEvents(std::vector<TovrinEvent>{commandResponse(pushed++, blob.size())});
        if (!waitUntil([&] { return readCount.load() == pushed; })) {
            ADD_FAILURE() << "the reading handset fell behind at " << readCount.load() << " of " << pushed;
            break;
        }
    }
    EXPECT_TRUE(waitUntil(closed));
    EXPECT_TRUE(waitUntil([&] { return api.allResponses().size() == 1; }));
    allPushed = pushed + 1;
    api.pushEventToStreamListeners(Dictionary::make({{"sequence", pushed}}), 6);
    reader.join();

    ASSERT_EQ(messages.size(), static_cast<std::size_t>(pushed + 1));
    const auto sequenceOf = [](const std::string& message) {
        const Value event = JSONSerialization::JSONObjectWithData(Bytes(message.begin(), message.end()));
        const auto params = dictionaryWithArchivedString(event.objectForKey("params").asString().value_or(""));
        return params ? params->objectForKey("sequence").asInteger().value_or(-1) : -1;
    };
    EXPECT_EQ(sequenceOf(messages.front()), 0);
    EXPECT_EQ(sequenceOf(messages[messages.size() / 2]), static_cast<std::int64_t>(messages.size() / 2));
    EXPECT_EQ(sequenceOf(messages.back()), pushed);
}

// A handset that reads far slower than events come (here: not at all while they come, then all at
// once), over TLS and over a plain stream: what waited for it replaced each older state of a kind
// by the newer, so it ends at the latest volume of every receiver, each receiver's volumes in the
// order sent, with every record in order, without its stream being closed; a handset reading all
// along gets every event.
TEST_F(EventStreamTests, AHandsetThatFallsBehindEndsAtTheLatestOfEveryKindWithEveryRecordInOrder) {
    auto& api = service_->api();
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    for (const bool overTLS : {true, false}) {
        SCOPED_TRACE(overTLS ? "TLS" : "plain");
        LogCapture log;
        std::unique_ptr<LoopbackTLSClient> tlsClient;
        int plainClient = -1;
        if (overTLS) {
            tlsClient = std::make_unique<LoopbackTLSClient>(tls_->listenPort(), context.get());
            ASSERT_TRUE(upgradedAsTheOneListener(*tlsClient));
        } else {
            plainClient = openPlainStream();
            ASSERT_GE(plainClient, 0);
        }
        const auto readSome = [&](std::string& bytes) {
            if (overTLS) return readSomeTLS(*tlsClient, bytes);
            pollfd readable{plainClient, POLLIN, 0};
            if (::poll(&readable, 1, 30000) <= 0) return false;
            char buffer[16384];
            const ssize_t n = ::recv(plainClient, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            bytes.append(buffer, static_cast<std::size_t>(n));
            return true;
        };

        // Three receivers' volumes and a record after every round, until far more than the cap
        // and the socket buffers together has been pushed. At a device's pace: a round waits while
        // the stream's loop has not yet taken the rounds before it.
        const std::weak_ptr<TovrinWebServiceResponse> stream = api.allResponses()[0];
        const std::vector<std::string> devices = {"D-AVR-1", "D-AVR-2", "D-AVR-3"};
        std::int64_t rounds = 0;
        std::size_t pushedBytes = 0;
        for (; pushedBytes < 16 * TovrinEventStream::maximumQueuedLength; ++rounds) {
            std::vector<TovrinEvent> round;
            for (const std::string& device : devices) round.push_back(volumeOf(device, rounds, 8192));
            round.push_back(commandResponse(rounds, 16));
            pushedBytes += 3 * 8192;
            service_->sendEvents(round);
            waitUntil([&] {
                const auto open = stream.lock();
                return !open || open->queuedLength() < TovrinEventStream::maximumQueuedLength / 2;
            });
        }
        ASSERT_EQ(api.allResponses().size(), 1u) << "not closed for falling behind";

        // Read until the last record: every record, in order; each receiver's volumes in order, the
        // last one the latest pushed.
        std::string bytes;
        std::int64_t nextRecord = 0;
        std::map<std::string, std::int64_t> lastVolume;
        std::size_t readBytes = 0;
        while (nextRecord < rounds && readSome(bytes)) {
            readBytes += bytes.size();
            for (const std::string& message : takeServerMessages(bytes)) {
                const Value event = JSONSerialization::JSONObjectWithData(Bytes(message.begin(), message.end()));
                const auto params = dictionaryWithArchivedString(event.objectForKey("params").asString().value_or(""));
                ASSERT_TRUE(params);
                const std::int64_t sequence = params->objectForKey("sequence").asInteger().value_or(params->objectForKey("value").asInteger().value_or(-1));
                if (event.objectForKey("type").asInteger() == TovrinWebServiceEventTypes::webServiceEventCommandResponse) {
                    ASSERT_EQ(sequence, nextRecord) << "every record, in order";
                    ++nextRecord;
                } else {
                    const std::string device = params->stringForKey("device_uuid").value_or("");
                    const auto last = lastVolume.find(device);
                    ASSERT_TRUE(last == lastVolume.end() || last->second < sequence) << device << "'s volumes in order";
                    lastVolume[device] = sequence;
                }
            }
            readBytes -= bytes.size();
        }
        EXPECT_EQ(nextRecord, rounds);
        for (const std::string& device : devices) EXPECT_EQ(lastVolume[device], rounds - 1) << device << " ends at its latest volume";
        EXPECT_LT(readBytes, pushedBytes / 2) << "older volumes were replaced while they waited";
        EXPECT_FALSE(log.contains("cannot keep up"));
        EXPECT_FALSE(log.contains("has taken nothing"));
        EXPECT_EQ(api.allResponses().size(), 1u);
        if (plainClient >= 0) ::close(plainClient);
        tlsClient.reset();
        ASSERT_TRUE(waitUntil([&] { return api.allResponses().empty(); }));
    }
}

namespace {

// A hub with an activity controller: what its feedback becomes on a handset's stream.
class FeedbackStreamTests : public ActivityTest {
protected:
    void SetUp() override {
        ActivityTest::SetUp();  // the hub role and the home "R-1" with activity "A-1"
        service_ = TovrinWebService::make();
        // As the sync object does while its web service runs: the hub's own events go to the streams.
        WebServiceEvents::setHandler([service = std::weak_ptr<TovrinWebService>(service_)](std::span<const TovrinEvent> events) {
            if (const auto running = service.lock()) running->sendEvents(events);
        });
        auto& api = service_->api();
        if (!api.getRouter().handlerForPath("/api/v1/stream")) {
            api.registerMethod("GET", "/api/v1/stream", [&api](const RequestPointer& request, const InstancePointer& instance) {
                return api.getStreamWithRequest(request, instance);
            });
        }
        tls_ = service_->startListeningOnPort(0, true);
        ASSERT_TRUE(tls_ && tls_->isListening());
        cookie_ = service_->authenticator().authenticationCookieForServerURL(std::nullopt)->value;
        controller_ = ActivityController::initWithRoom(Value(), installedActivity(), Value(), false);
        controller_->recalculateDevicesList();
    }
    void TearDown() override {
        if (controller_) controller_->detach();
        WebServiceEvents::setHandler(nullptr);
        service_->stopListening();
        ActivityTest::TearDown();
    }

    std::shared_ptr<TovrinWebService> service_;
    InstancePointer tls_;
    std::string cookie_;
    std::shared_ptr<ActivityController> controller_;
};

}  // namespace

TEST_F(FeedbackStreamTests, DeviceFeedbackReachesTheHandsetAsEvent6) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"node", "python3"}, &whyNot)) GTEST_SKIP() << whyNot;
    if (!std::filesystem::exists(LocalServers::testsDirectory() + "/node/node_modules/ws")) GTEST_SKIP() << "npm ws is not installed";
    auto& api = service_->api();
    const std::string url = "wss://127.0.0.1:" + std::to_string(tls_->listenPort()) + "/api/v1/stream";
    std::optional<NetworkNamespace::CommandResult> result;
    std::thread peer([&] {
        result = NetworkNamespace::run({"/usr/bin/env", "node", LocalServers::testsDirectory() + "/webservice/event_stream_peer.js", url, cookie_, "1"},
                                       {{"NODE_PATH", LocalServers::testsDirectory() + "/node/node_modules"}});
    });
    ASSERT_TRUE(waitUntil([&] { return api.allResponses().size() == 1; }));

    // The receiver reports power off in zone 2, as its parser hands it to the controller.
    const Value receiver = installedDevice("D-AVR");
    controller_->incomingFeedback(5, Value("0"), receiver, Value(Dictionary::make({{"zone", 2}})));
    peer.join();
    ASSERT_TRUE(result);
    const std::size_t start = result->output.find("{\"");
    ASSERT_NE(start, std::string::npos) << result->output;
    const std::string line = result->output.substr(start, result->output.find('\n', start) - start);
    const Value report = JSONSerialization::JSONObjectWithData(Bytes(line.begin(), line.end()));
    const auto messages = messagesOf(report.objectForKey("streams").objectAtIndex(0));
    ASSERT_EQ(messages.size(), 1u) << result->output;
    const auto decoded = decodedWithPython(messages);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].objectForKey("type").asInteger(), 6);
    const Value params = decoded[0].objectForKey("params");
    EXPECT_EQ(params.objectForKey("type").asInteger(), 5);
    EXPECT_EQ(params.objectForKey("value").asInteger(), 0);
    EXPECT_EQ(params.objectForKey("device_uuid").asString(), "D-AVR");
    EXPECT_EQ(params.objectForKey("activity_uuid").asString(), "A-1");
    EXPECT_EQ(params.objectForKey("params"), Value(Dictionary::make({{"zone", 2}})));
}
