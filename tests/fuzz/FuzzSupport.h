#pragma once
// What the fuzz harnesses share: the process set-up, a reader over the fuzzer's bytes, the cutting
// of a payload into reads, and a loopback peer for the parsers that sit behind a socket.
//
// A harness (one file per parser, libFuzzer's entry point):
//   extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
//       prepareFuzzProcess();
//       FuzzInput input(data, size);
//       const std::uint8_t mode = input.takeByte();        // control bytes first ...
//       for (const auto& read : splitIntoReads(input.rest(), input.takeByte())) ...   // ... then the payload
//       fuzzCheck(sameResult, "whole and split reads agree");
//       return 0;
//   }
// Seed files start with their control bytes and carry the payload as it would arrive, so that
// most of them read as text.
//
// fuzzCheck() aborts with the broken expectation, which libFuzzer and the replay test report as a
// crash like any sanitizer finding.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/Value.h"

// Once per process: a private temporary home, object-store requests kept on a closed loopback
// port, diagnostics (and so the log) off.
void prepareFuzzProcess();

// Runs the work the input queued on the calling thread's loop (the main queue's, on the main
// thread), which a harness never runs otherwise: left there it would pile up from input to input.
void runQueuedWork();

[[noreturn]] void fuzzFailure(std::string_view expectation);
inline void fuzzCheck(bool holds, std::string_view expectation) {
    if (!holds) fuzzFailure(expectation);
}

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

    // 0 once the bytes are used up.
    std::uint8_t takeByte();
    // Up to `count` bytes (fewer at the end).
    std::span<const std::uint8_t> take(std::size_t count);
    // The bytes up to the next `delimiter` (which is consumed), or all the rest.
    std::string_view takeLine(char delimiter = '\n');
    std::span<const std::uint8_t> rest() const { return bytes_.subspan(offset_); }
    Bytes restBytes() const { return Bytes(rest().begin(), rest().end()); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

// The payload as a peer's reads might deliver it, by `mode`: 0 whole, 1 a byte at a time, else
// pieces of pseudo-random lengths (up to 8, 64 or 1024 bytes) drawn from the mode. The same mode
// always gives the same cut.
std::vector<std::span<const std::uint8_t>> splitIntoReads(std::span<const std::uint8_t> payload, std::uint8_t mode);

// A one-connection peer on 127.0.0.1 driven from the calling thread's run loop, for clients that
// open their own sockets:
//   LoopbackPeer peer;                              // listening on peer.port()
//   ...start the client...
//   if (!peer.acceptConnection(2)) ...              // runs the run loop until the client is in
//   Bytes request = peer.receive(2);                // runs it until the client has written
//   peer.send(bytes);                               // false once the client has gone
//   peer.closeConnection();                         // an orderly close
// Everything is non-blocking; nothing leaves loopback.
class LoopbackPeer {
public:
    LoopbackPeer();
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    std::uint16_t port() const { return port_; }
    bool acceptConnection(double timeoutSeconds);
    // What the client has written so far, once there is something or the time is up.
    Bytes receive(double timeoutSeconds);
    bool send(std::span<const std::uint8_t> bytes);
    // Closes the connection, and any connection of an earlier client not yet accepted.
    void closeConnection();

private:
    void endConnection();

    int listener_ = -1;
    int connection_ = -1;
    std::uint16_t port_ = 0;
};
