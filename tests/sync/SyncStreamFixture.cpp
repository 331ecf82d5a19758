/*
 * Runs a Node WebSocket client as a child process against the hub's TLS sync stream and turns its
 * printed report into values a test can compare. A StreamPeer starts the process on its own thread
 * at construction; join() waits for it to end and parses the report, from which messagesOfStream()
 * takes one stream's messages. The client registry and notification block are shared by the whole
 * process, so SetUp() checks that the registry is empty and TearDown() clears both.
 */
#include "SyncStreamFixture.h"

#include <atomic>
#include <chrono>
#include <filesystem>

#include "platform/JSONSerialization.h"
#include "platform/RunLoop.h"
#include "support/LocalServers.h"
#include "sync/TovrinSyncService.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceSyncStreamHandler.h"

void SyncStreamTest::SetUp() {
    HubApiTest::SetUp();
    ASSERT_TRUE(registeredPeers().empty());
}

void SyncStreamTest::TearDown() {
    // Listening stops first, so that no new client registers while the registry is being emptied.
    service->stopListening();
    auto& streams = TovrinWebServiceSyncStreamHandler::shared();
    for (const std::string& peer : registeredPeers()) streams.removeWebSocketObserverForPeerIdentifier(peer);
    TovrinSyncService::shared().setGlobalNotificationBlock(nullptr);
    HubApiTest::TearDown();
}

SyncStreamTest::StreamPeer::StreamPeer(const std::string& url, const std::string& cookie, const std::string& plan) {
    thread_ = std::thread([this, url, cookie, plan] {
        const std::string nodeModules = LocalServers::testsDirectory() + "/node/node_modules";
        result_ = NetworkNamespace::run(
            {"/usr/bin/env", "node", LocalServers::testsDirectory() + "/sync/sync_stream_peer.js", url, cookie, plan},
            {{"NODE_PATH", nodeModules}});
    });
}

SyncStreamTest::StreamPeer::~StreamPeer() {
    // Destroying a std::thread that is still joinable ends the program, so a test that returns
    // early waits here for the process.
    if (thread_.joinable()) thread_.join();
}

Value SyncStreamTest::StreamPeer::join() {
    if (thread_.joinable()) thread_.join();
    const std::size_t start = result_.output.find("{\"");
    if (start == std::string::npos) return Value();
    // Output before the first {" is skipped. If no newline follows, find() gives npos and substr()
    // stops at the end of the output.
    const std::string line = result_.output.substr(start, result_.output.find('\n', start) - start);
    return JSONSerialization::JSONObjectWithData(Bytes(line.begin(), line.end()));
}

Value SyncStreamTest::reportWhileRunning(StreamPeer& peer) {
    std::atomic<bool> done{false};
    Value report;
    std::thread joiner([&] {
        report = peer.join();
        done = true;
    });
    // The loop gives up after 30 seconds, but joiner.join() still waits for the process to end;
    // report may be read only after that.
    RunLoop::current()->runUntil([&] { return done.load(); }, 30.0);
    joiner.join();
    return report;
}

std::string SyncStreamTest::quoted(const std::string& text) {
    const auto data = JSONSerialization::dataWithJSONObject(Value(text), JSONSerialization::FragmentsAllowedWriting);
    return std::string(data->begin(), data->end());
}

bool SyncStreamTest::haveNodeWS(std::string* whyNot) {
    if (!LocalServers::havePrograms({"node"}, whyNot)) return false;
    if (!std::filesystem::exists(LocalServers::testsDirectory() + "/node/node_modules/ws")) {
        *whyNot = "npm ws is not installed (tests/node/install)";
        return false;
    }
    return true;
}

bool SyncStreamTest::waitUntil(const std::function<bool()>& condition) {
    // Up to 1500 sleeps of 10 ms, about 15 seconds, without turning this thread's run loop.
    for (int i = 0; i < 1500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

std::string SyncStreamTest::cookie() { return service->authenticator().authenticationCookieForServerURL(std::nullopt)->value; }

std::string SyncStreamTest::streamURL() const {
    return "wss://127.0.0.1:" + std::to_string(tls->listenPort()) + "/api/v1/syncstream";
}

std::vector<std::string> SyncStreamTest::registeredPeers() {
    std::vector<std::string> peers;
    for (const auto& entry : TovrinWebServiceSyncStreamHandler::shared().webSocketObserverCallbacks()) peers.push_back(entry.first);
    return peers;
}

std::vector<Value> SyncStreamTest::messagesOfStream(const Value& report, std::size_t index) {
    std::vector<Value> messages;
    const auto streams = report.objectForKey("streams").asArray();
    if (!streams || index >= streams->count()) return messages;
    if (const auto list = streams->objectAtIndex(index).objectForKey("messages").asArray()) {
        for (const Value& message : *list) {
            const std::string text = message.asString().value_or("");
            messages.push_back(JSONSerialization::JSONObjectWithData(Bytes(text.begin(), text.end())));
        }
    }
    return messages;
}
