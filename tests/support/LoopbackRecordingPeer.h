#pragma once
// A loopback TCP device that records what one connection sends, for tests that drive a run loop
// on their own thread and poll:
//
//   LoopbackRecordingPeer peer;                         // listening on 127.0.0.1:<peer.port()>
//   RunLoop::current()->runUntil([&] { return !peer.requestHead().empty(); }, 3.0);
//   peer.requestHead();   // "GET /x HTTP/1.1\r\nHost: ..." once a whole head has arrived
//
// Non-blocking: every call takes what has arrived and returns at once. It never answers.

#include <cstdint>
#include <string>

class LoopbackRecordingPeer {
public:
    LoopbackRecordingPeer();
    ~LoopbackRecordingPeer();
    LoopbackRecordingPeer(const LoopbackRecordingPeer&) = delete;
    LoopbackRecordingPeer& operator=(const LoopbackRecordingPeer&) = delete;

    std::uint16_t port() const { return port_; }
    // Everything the first connection sent so far.
    const std::string& received();
    // The first request's head (without its blank line), empty until it has arrived whole.
    std::string requestHead();

private:
    int listener_ = -1;
    int connection_ = -1;
    std::uint16_t port_ = 0;
    std::string received_;
};
