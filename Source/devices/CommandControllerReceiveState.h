#pragma once
// What a command controller holds of a reply while it arrives: the HTTP response being read (by the
// one HTTP/1 reader, net/HTTPMessageReader.h: its head, then its body by length, by chunks or until
// the device closes), an event stream's reader, and the WebSocket frame being decoded. Private to
// Source/devices: include only from .cpp files there.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "devices/CommandController.h"
#include "foundation/CoalescedEvents.h"
#include "net/HTTPMessageReader.h"
#include "net/TovrinWebSocketFrame.h"

struct CommandController::ReceiveState {
    enum class Phase {
        Head,        // collecting the head
        Body,        // a body of a known length, or chunks
        UntilClose,  // a body without length: it ends when the device closes
    };

    // The reply belongs to this written entry on this link; another one starts afresh.
    Value owner;
    std::uint64_t generation = 0;

    Phase phase = Phase::Head;
    std::unique_ptr<HTTPMessageReader> reader;  // the response being read
    Bytes head;              // the bytes of the response while its head arrives, then its head alone
    bool deliverBody = true;  // false: the body of an error status, read and dropped

    // An event stream opened by a response on this link: its blocks go on after that response's
    // head, whichever entry was written since.
    std::unique_ptr<HTTPMessageReader> stream;
    std::uint64_t streamGeneration = 0;

    std::chrono::steady_clock::time_point idleTimerResetAt;  // by a read (not reset per response)

    std::unique_ptr<TovrinWebSocketFrame> frame;
    bool webSocketClosing = false;  // a Close was answered: nothing more is written on this link

    // The command response of a read handed over in slices: its bytes so far and the entry they
    // answer, sent as one once the read's last slice is in (or before another entry's bytes).
    struct HeldResponse {
        Bytes bytes;
        std::optional<Dictionary> command;
    } response;

    // The device's replies counted against the flood limits, and what waits for handsets while it
    // floods (kept across links: a device that floods, reconnects and floods again is one flood).
    struct Flood {
        std::chrono::steady_clock::time_point second{};  // when the second being counted began
        std::size_t replies = 0, bytes = 0;                 // in that second
        std::chrono::steady_clock::time_point lastReply{};
        bool flooding = false;
        std::size_t responseBytes = 0;  // sent as command responses in that second
        bool responseSent = false;      // since the window was last released
        CoalescedEvents::Window window;
        std::shared_ptr<Timer> release;
    } flood;

    void startResponse() {
        phase = Phase::Head;
        reader.reset();
        head.clear();
        deliverBody = true;
    }
};
