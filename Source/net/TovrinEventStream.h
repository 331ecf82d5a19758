#pragma once
// The handset event stream (GET "/api/v1/stream" on the hub): what the hub's handshake and a
// handset's client must agree on. Both ends take these texts from here.
//
//   Sec-WebSocket-Protocol: TovrinEventStream::subprotocol        (the client names it; the hub echoes it)
//   X-Tovrin-EventStream-Version: TovrinEventStream::version      (each side announces its own)
// The hub accepts a client whose major version is at most highestMajorVersion.

#include <cstdint>

struct TovrinEventStream {
    static constexpr const char* subprotocol = "com.tovrin.eventstream";
    static constexpr const char* versionHeader = "X-Tovrin-EventStream-Version";
    static constexpr const char* version = "2.1";
    static constexpr std::uint64_t highestMajorVersion = 2;
};
