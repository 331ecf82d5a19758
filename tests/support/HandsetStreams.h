#pragma once
// HandsetStreams: handsets of the running agent (AgentProcess.h) and what their TLS event streams
// show: a home of Denon receivers, each with its activity; a handset paired and logged in; its
// streams opened, subscribed to activities and read; and, for each stream, the latest feedback of
// every kind it was sent, as a handset's screen keeps it.
//
//   FakeReceiverLine receiver;                                               // the receiver's end of its line
//   const auto home = makeReceiversHome("flood", {receiver.port(), ...});   // "D-AVR-1", "A-1", ...
//   const std::string cookie = pairAndLogIn(context, ports.tls, &whyNot);   // the "ra" cookie
//   LoopbackTLSClient stream(ports.tls, context);
//   stream.upgrade(eventStreamUpgrade(cookie));
//   SSL_write(stream.ssl(), subscribeFrame("A-1")...);                     // event 10: its session
//   HandsetScreen screen;
//   screen.take(bytesRead);                        // whole frames taken, the rest kept for the next
//   screen.latest().at({"D-AVR-1", "A-1", 4, 1});  // the volume of receiver 1's zone 1 it shows
//   screen.responses("D-AVR-1");                   // the receiver's bytes its command responses carried
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/TLSFixtures.h"

#include "platform/Value.h"

struct ssl_ctx_st;

// A home of one room with a Denon receiver on a line to each of `devicePorts` ("D-AVR-1" for the
// first; "POWER ON" is "PWON", ".VOLUME SET" "MV##", replies end with CR); for each, the activity
// "A-1", "A-2" ... that opens it and takes its volume (a stream follows one activity: event 10).
std::filesystem::path makeReceiversHome(const std::string& name, const std::vector<int>& devicePorts);
std::string receiverOfHome(std::size_t index);  // "D-AVR-1" for 0
std::string activityOfHome(std::size_t index);  // "A-1" for 0
// The code set of those receivers (and of the benchmarks' "D-AVR").
Value denonReceiverCodeSet();

// A receiver's end of the agent's line: takes the connection the agent makes at its first command
// to it, drops what the agent writes, and writes what it is told to.
class FakeReceiverLine {
public:
    FakeReceiverLine() = default;
    ~FakeReceiverLine();
    FakeReceiverLine(const FakeReceiverLine&) = delete;
    FakeReceiverLine& operator=(const FakeReceiverLine&) = delete;

    int port() const { return listener_.port(); }
    // False when the agent did not connect in time.
    bool accept(double timeoutSeconds = 30);
    bool say(const std::string& bytes) const;
    // Volume lines, as fast as the line takes them (0) or at about `bytesPerSecond`, until `stop`;
    // the last one whole. The bytes the line took.
    std::size_t flood(const std::atomic<bool>& stop, std::size_t bytesPerSecond = 0) const;
    // A healthy receiver's chatter: a change of volume, mute or input in turn, five a second, until
    // `stop`. What it said.
    std::string announceChanges(const std::atomic<bool>& stop) const;

private:
    LoopbackListener listener_;
    int fd_ = -1;
    std::thread drain_;
};

// Pairs a handset with a fresh agent (the first is approved at once) and logs it in: the "ra"
// cookie, or "" with the reason.
std::string pairAndLogIn(ssl_ctx_st* context, int tlsPort, std::string* whyNot);
// The upgrade request of GET /api/v1/stream with that cookie.
std::string eventStreamUpgrade(const std::string& cookie);
// The handset's subscription to an activity (event 10), as a masked client frame.
std::string subscribeFrame(const std::string& activity);

// What one stream showed: the events it was sent, taken from its bytes frame by frame.
class HandsetScreen {
public:
    // A feedback's kind: device, activity, code, zone.
    using Kind = std::tuple<std::string, std::string, std::int64_t, std::int64_t>;

    // Takes the whole frames at the start of `bytes` (removed); a frame not yet whole stays.
    void take(std::string& bytes);
    // The latest value of every kind of feedback (event 6).
    const std::map<Kind, Value>& latest() const { return latest_; }
    // A device's bytes as the command responses (event 5) carried them, in order, and the bytes of
    // those events' frames.
    const std::string& responses(const std::string& device) const;
    std::size_t responseFrameBytes(const std::string& device) const;
    // The events taken of a type, and their frames' bytes.
    std::size_t events(std::int64_t type) const;
    std::size_t bytes(std::int64_t type) const;
    std::size_t bytes() const { return bytes_; }

private:
    std::map<Kind, Value> latest_;
    std::map<std::string, std::pair<std::string, std::size_t>> responses_;  // bytes, frames' bytes
    std::map<std::int64_t, std::pair<std::size_t, std::size_t>> byType_;  // events, bytes
    std::size_t bytes_ = 0;
};
