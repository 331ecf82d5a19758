#pragma once
// What the sync-stream tests share: the hub's API with its TLS instance (HubApiTest) and the npm
// ws peer (sync_stream_peer.js) that opens streams to GET "/api/v1/syncstream" over TLS.
//
//   StreamPeer peer(streamURL(), cookie(), plan);   // runs on its own thread at once
//   waitUntil([&] { return registeredPeers().size() == 2; });
//   Value report = peer.join();                     // {"streams": [{"status", "messages", ...}]}
//
// Every test ends with an empty client registry and no global notification block.

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Value.h"
#include "support/NetworkNamespace.h"
#include "webservice/HubApiFixture.h"

class SyncStreamTest : public HubApiTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the peer with its plan (JSON text, see sync_stream_peer.js).
    class StreamPeer {
    public:
        StreamPeer(const std::string& url, const std::string& cookie, const std::string& plan);
        ~StreamPeer();
        StreamPeer(const StreamPeer&) = delete;
        StreamPeer& operator=(const StreamPeer&) = delete;
        // The peer's report; nil when it printed none.
        Value join();
        const std::string& output() const { return result_.output; }

    private:
        std::thread thread_;
        NetworkNamespace::CommandResult result_;
    };

    // The peer's report, while this thread's run loop goes on (saves announce through it).
    static Value reportWhileRunning(StreamPeer& peer);
    static bool haveNodeWS(std::string* whyNot);
    // One quoted JSON string holding `text`, for building peer plans.
    static std::string quoted(const std::string& text);
    static bool waitUntil(const std::function<bool()>& condition);
    std::string cookie();
    std::string streamURL() const;
    // Peer identifiers registered with the sync-stream registry, in order.
    static std::vector<std::string> registeredPeers();
    // The messages one stream of a report received, each parsed as JSON.
    static std::vector<Value> messagesOfStream(const Value& report, std::size_t index);
};
