#pragma once
// TovrinWebSocketHandshakeResponse: the server's answer to a WebSocket opening handshake, collected
// from the bytes as they arrive and parsed as an HTTP/1.1 response head.
//
//   TovrinWebSocketHandshakeResponse response;
//   Bytes rest;
//   switch (response.appendBytes(received, &rest)) {
//       case State::Incomplete: wait for more bytes
//       case State::Malformed:  not an HTTP response (or a head beyond headerLimit): give up
//       case State::Complete:   response.headerField("sec-websocket-accept"); `rest` holds the
//                               bytes after the head (the first WebSocket frames), never dropped
//   }
//
// Header names compare without regard to case; a repeated field gives its first value. Only the
// head is read: bytes after it are handed back, not parsed as a body.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/Value.h"

class TovrinWebSocketHandshakeResponse {
public:
    enum class State { Incomplete, Complete, Malformed };
    static constexpr std::size_t headerLimit = 16384;

    TovrinWebSocketHandshakeResponse();
    ~TovrinWebSocketHandshakeResponse();
    TovrinWebSocketHandshakeResponse(const TovrinWebSocketHandshakeResponse&) = delete;
    TovrinWebSocketHandshakeResponse& operator=(const TovrinWebSocketHandshakeResponse&) = delete;

    // Adds received bytes. Once the head is complete, later calls change nothing and hand every
    // byte back through `bytesAfterHead`.
    State appendBytes(std::span<const std::uint8_t> bytes, Bytes* bytesAfterHead);
    State state() const { return state_; }
    bool isHeaderComplete() const { return state_ == State::Complete; }

    // Valid once the head is complete.
    unsigned statusCode() const;
    std::optional<std::string> headerField(std::string_view name) const;

private:
    struct Parser;  // Boost.Beast's response parser
    std::unique_ptr<Parser> parser_;
    Bytes pending_;  // bytes of an incomplete head, fed again with the next ones
    State state_ = State::Incomplete;
};
