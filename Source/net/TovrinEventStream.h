#pragma once
// The hub's two WebSocket streams and what both ends of each must agree on. The hub's handshakes
// and the clients take these texts from here.
//
// The handset event stream (GET "/api/v1/stream"):
//   Sec-WebSocket-Protocol: TovrinEventStream::subprotocol        (the client names it; the hub echoes it)
//   X-Tovrin-EventStream-Version: TovrinEventStream::version      (each side announces its own)
// The hub accepts a client whose major version is at most highestMajorVersion.
//
// The sync event stream (GET "/api/v1/syncstream"), spoken by TovrinSyncWebSocketConnection:
//   Sec-WebSocket-Protocol: TovrinSyncEventStream::subprotocol
//   X-Tovrin-SyncEventStream-Version: "1.5" from the hub; a client's major version above
//       highestMajorVersion, or one without a leading number, is refused; no header is accepted.
//   X-Tovrin-SyncEventStream-Widget: present (any value) when the client is a widget.
//   X-Tovrin-SyncEventStream-UserAgent: the client's description, logged by the hub.

#include <cstddef>
#include <cstdint>

struct TovrinEventStream {
    static constexpr const char* subprotocol = "com.tovrin.eventstream";
    static constexpr const char* versionHeader = "X-Tovrin-EventStream-Version";
    static constexpr const char* version = "2.1";
    static constexpr std::uint64_t highestMajorVersion = 2;
    // What may wait for one handset that reads slower than events come. Once its socket's buffer
    // holds coalescingHighWaterMark, events wait in its connection, where a later event of a
    // state's kind replaces the waiting one (TovrinEventKind): the handset still ends at the
    // latest of every kind, however slowly it reads. Its stream is closed, and the handset catches
    // up from a fresh one, only when it has taken nothing for stalledReaderTimeout while events
    // wait, when the events that each count (records, thousands of them) pass maximumQueuedLength,
    // or when all that waits passes maximumWaitingLength.
    static constexpr std::size_t maximumQueuedLength = 1 << 20;
    static constexpr std::size_t coalescingHighWaterMark = 64 * 1024;
    static constexpr std::size_t maximumWaitingLength = 8 << 20;
    static constexpr double stalledReaderTimeout = 10.0;
};

struct TovrinSyncEventStream {
    static constexpr const char* subprotocol = "com.tovrin.synceventstream";
    static constexpr const char* versionHeader = "X-Tovrin-SyncEventStream-Version";
    static constexpr const char* widgetHeader = "X-Tovrin-SyncEventStream-Widget";
    static constexpr const char* userAgentHeader = "X-Tovrin-SyncEventStream-UserAgent";
    static constexpr const char* version = "1.5";
    static constexpr std::uint64_t highestMajorVersion = 2;
};
