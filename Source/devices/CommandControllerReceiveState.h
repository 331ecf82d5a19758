#pragma once
// What a command controller holds of a reply while it arrives: the HTTP response being read (its
// head, then its body by length, by chunks or until the device closes) and the WebSocket frame
// being decoded. Private to Source/devices: include only from .cpp files there.
//
// Every arrival is read once: the head is searched only in bytes not searched before, chunks are
// decoded as they come and never from the start again, so a reply that trickles in a byte at a
// time costs what one read of it costs. Nothing is reserved from a length a device announces.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "devices/CommandController.h"
#include "net/TovrinWebSocketFrame.h"

struct CommandController::ReceiveState {
    enum class Phase {
        Head,        // collecting the head
        Length,      // a body of a known length
        Chunked,     // a chunked body
        UntilClose,  // a body without length: it ends when the device closes
    };
    enum class ChunkStep { SizeLine, Data, DataEnd };

    // The reply belongs to this written entry on this link; another one starts afresh.
    Value owner;
    std::uint64_t generation = 0;

    Phase phase = Phase::Head;
    bool hasInputBuffer = false;
    Bytes inputBuffer;          // the head while it is read; then the body (or all of it, until close)
    std::size_t headSearchFrom = 0;
    std::int64_t inputBytesTotal = -1;
    bool deliverBody = true;    // false: the body of an error status, read and dropped
    bool bodyIsChunked = false;

    ChunkStep chunkStep = ChunkStep::SizeLine;
    std::string chunkLine;      // a chunk-size line split between arrivals
    std::uint64_t chunkRemaining = 0;
    Bytes chunkedBody;

    std::chrono::steady_clock::time_point idleTimerResetAt;  // by a read (not reset per response)

    std::unique_ptr<TovrinWebSocketFrame> frame;
    bool webSocketClosing = false;  // a Close was answered: nothing more is written on this link

    void startResponse() {
        phase = Phase::Head;
        hasInputBuffer = false;
        inputBuffer.clear();
        headSearchFrom = 0;
        inputBytesTotal = -1;
        deliverBody = true;
        bodyIsChunked = false;
        chunkStep = ChunkStep::SizeLine;
        chunkLine.clear();
        chunkRemaining = 0;
        chunkedBody.clear();
    }
};
