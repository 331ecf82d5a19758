// The device push listener of a command controller reading what a host of the home network sends
// it: a client on loopback (the device's address) sends the bytes in reads, then ends its side.
// However the bytes are cut the listener delivers and answers the same; it answers only a request
// it has taken, and then with its one answer.
//
// Input: [split mode] [bytes of the request...]
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "fuzz/FuzzSupport.h"
#include "platform/RunLoop.h"

namespace {

// Ties the two halves of the setup together: the code set is installed under this uuid and the
// device names it as its codesetuuid.
constexpr const char* kListenCodeSet = "FUZZ-LISTEN";
constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";

// Records what the listener delivers. Each body is put in brackets, so bodies "a" and "b" give
// "[a][b]" while a single "ab" gives "[ab]", and a body delivered in pieces shows up as a
// different outcome.
class DeliveryDelegate : public CommandControllerDelegate {
public:
    bool commandControllerWillSendCommand(CommandController&, const MutableDictionary&) override { return true; }
    void commandControllerDidHandleCommand(CommandController&, const MutableDictionary&, bool) override {}
    bool commandControllerReceived(CommandController&, const Value& received, const Value&, const Value&, const Value&) override {
        const auto bytes = received.asData();
        // Checked before the pointer is dereferenced for the size and the text.
        fuzzCheck(bytes != nullptr, "a pushed body is delivered as bytes");
        fuzzCheck(bytes->size() <= static_cast<std::size_t>(CommandController::maximumPushedBodyLength), "a pushed body keeps its cap");
        delivered += "[" + stringFromBytes(*bytes) + "]";
        return true;
    }
    void commandControllerConnectionTimedOutToAddress(CommandController&, const std::string&) override {}
    void commandControllerLastCommandFailedWithError(CommandController&, const Value&, std::uint64_t) override {}
    std::string delivered;
};

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The probe
// is closed before returning so that the listener can bind the number itself. The result is in
// host byte order.
std::uint16_t unusedLoopbackPort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

// The controller and its listener, made once.
struct ListeningDevice {
    // The order matters: the code set carrying the listen port is installed and the timings are
    // set before the controller that depends on them is made.
    ListeningDevice() {
        const Dictionary codeSet = Dictionary::make({{"uuid", kListenCodeSet}, {"brand", "Fuzz"}, {"cat", "Device"}, {"type", 13}, {"method", "ip"},
                                                     {"codes", Value(Dictionary::make({{"STATUS", "GET /status"}}))},
                                                     {"codeSetMetadata", Value(Dictionary::make({{"listenPort", unusedLoopbackPort()}}))}});
        fuzzCheck(TovrinApplication::shared().syncUserCodes(Value(Array::make({Value(codeSet)}))), "the fuzz code set installs");
        CommandControllerTimings timings = CommandController::defaultTimings();
        // This is longer than the 10 that pushRequest waits for the close, so a connection that
        // only the timeout would end fails there.
        timings.listenTimeout = 30;  // the client's end of input closes each connection first
        CommandController::defaultTimings() = timings;
        controller = CommandController::initWithDevice(Dictionary::make({{"uuid", "5A4B3C2D-1E0F-4A9B-8C7D-6E5F4A3B2C1D"}, {"method", "http"},
                                                                         {"address", "127.0.0.1"}, {"port", 1}, {"codesetuuid", kListenCodeSet}}),
                                                       &delegate);
        fuzzCheck(controller->isListening(), "the controller listens");
    }
    // Declared before the controller, which holds its address, so it is destroyed after the
    // controller member is released.
    DeliveryDelegate delegate;
    std::shared_ptr<CommandController> controller;
};

// Sends one request and returns its outcome as text, such as "answered [abc]", so two cuts can be
// compared as strings. Client and listener take turns on this thread: the function runs the
// current run loop itself between socket calls.
std::string pushRequest(ListeningDevice& device, std::span<const std::uint8_t> request, std::uint8_t splitMode) {
    device.delegate.delivered.clear();
    // Non-blocking, because a send or recv that waited here would also stop the run loop that it
    // is waiting for.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(device.controller->listenPort()));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    RunLoop& loop = *RunLoop::current();
    std::string answer;
    bool closed = false;
    // Drains whatever has arrived and returns whether the connection has ended, which lets it
    // serve as the condition for runUntil below.
    const auto readAnswer = [&] {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got > 0) {
                answer.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            // Zero means the peer ended its side. An error such as a reset also counts as closed,
            // while EAGAIN only means nothing more has come yet.
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
            return closed;
        }
    };
    for (const auto& read : splitIntoReads(request, splitMode)) {
        std::size_t sent = 0;
        while (sent < read.size() && !closed) {
            // MSG_NOSIGNAL makes a send to a closed connection return an error instead of raising
            // SIGPIPE, which would end the process. After a partial send, say 4 of 10 bytes, the
            // next one starts at offset 4.
            const ssize_t wrote = ::send(client, read.data() + sent, read.size() - sent, MSG_NOSIGNAL);
            if (wrote > 0) sent += static_cast<std::size_t>(wrote);
            // Gives the listener a turn after each send, so the cuts can reach it as separate
            // reads and a full socket buffer can empty.
            loop.runForInterval(0);
            readAnswer();
        }
        // The listener may close before the whole request is sent; the remaining reads are then
        // skipped.
        if (closed) break;
        loop.runForInterval(0);
    }
    ::shutdown(client, SHUT_WR);
    fuzzCheck(loop.runUntil(readAnswer, 10), "the listener closes the connection once the device has ended its side");
    ::close(client);
    // The whole text is compared, so a truncated or repeated answer fails too.
    fuzzCheck(answer.empty() || answer == kAnswer, "the listener's only answer is its 200");
    return (answer.empty() ? "unanswered " : "answered ") + device.delegate.delivered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    // Made on the first input and kept for later ones, which is why pushRequest clears the
    // delivered text each time.
    static ListeningDevice device;
    FuzzInput input(data, size);
    const std::uint8_t splitMode = input.takeByte();
    const auto request = input.rest();
    const std::string outcome = pushRequest(device, request, splitMode);
    // Mode 0 is the reference cut, so an input that already uses it is not sent twice.
    if (splitMode != 0) fuzzCheck(outcome == pushRequest(device, request, 0), "any split gives the same outcome");
    runQueuedWork();
    return 0;
}
