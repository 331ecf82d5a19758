// A command controller reading what a device sends back, for each connection type that reads a
// stream (HTTP heads and bodies, WebSocket and socket.io frames, gateway replies, lines, binary
// replies): either as the reply to a command written to a loopback device, or as bytes the device
// sends unasked. The bytes arrive cut into reads; the device may close at the end.
//
// Input: [connection type] [split mode] [flags: bit 0 a command was written, bit 1 the WebSocket
//        is engaged, bit 2 the device closes at the end, bit 3 the device has credentials] [bytes...]
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "fuzz/FuzzSupport.h"
#include "platform/RunLoop.h"

namespace {

struct ConnectionKind {
    const char* method;
    const char* controller;  // the gateway model, for "gc"
};

constexpr ConnectionKind kKinds[] = {
    {"http", ""},   {"dacp", ""},      {"websocket", ""},   {"sio", ""},   {"gc", "GC-100"}, {"gc", "iTach"},
    {"lineio", ""}, {"lineio-crlf", ""}, {"binary", ""}, {"binary-ack", ""}, {"mindrpc", ""}, {"onkyo", ""},
    {"rtsp", ""},   {"samsungdtv", ""},
};

std::string codeSetFor(const ConnectionKind& kind) { return std::string("FUZZ-") + kind.method; }

// One user code set per connection type, so that no controller asks the object store for one.
void installCodeSets() {
    static const bool installed = [] {
        MutableArray codeSets = MutableArray::make();
        for (const ConnectionKind& kind : kKinds) {
            codeSets.addObject(Dictionary::make({{"uuid", codeSetFor(kind)}, {"brand", "Fuzz"}, {"cat", "Device"}, {"type", 13},
                                                 {"method", kind.method},
                                                 {"codes", Value(Dictionary::make({{"STATUS", "GET /status"}}))}}));
        }
        return TovrinApplication::shared().syncUserCodes(Value(codeSets.copy()));
    }();
    fuzzCheck(installed, "the fuzz code sets install");
}

class CountingDelegate : public CommandControllerDelegate {
public:
    bool commandControllerWillSendCommand(CommandController&, const MutableDictionary&) override { return true; }
    void commandControllerDidHandleCommand(CommandController&, const MutableDictionary&, bool) override {}
    bool commandControllerReceived(CommandController&, const Value& received, const Value&, const Value&, const Value&) override {
        fuzzCheck(received.isData() || received.isString() || received.isNil(), "a reply is delivered as bytes or text");
        ++deliveries;
        return true;
    }
    void commandControllerConnectionTimedOutToAddress(CommandController&, const std::string&) override {}
    void commandControllerLastCommandFailedWithError(CommandController&, const Value&, std::uint64_t) override {}
    std::size_t deliveries = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    installCodeSets();
    static LoopbackPeer device;
    FuzzInput input(data, size);
    const ConnectionKind& kind = kKinds[input.takeByte() % std::size(kKinds)];
    const std::uint8_t splitMode = input.takeByte();
    const std::uint8_t flags = input.takeByte();
    const bool commandWritten = flags & 1, engaged = flags & 2, closes = flags & 4, credentials = flags & 8;

    MutableDictionary record = MutableDictionary::make({{"uuid", "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"}, {"method", kind.method},
                                                        {"address", "127.0.0.1"}, {"port", device.port()},
                                                        {"codesetuuid", codeSetFor(kind)}, {"brand", "Fuzz"}});
    if (*kind.controller) record.setObject(kind.controller, "controller");
    if (credentials) {
        record.setObject("user", "auth1");
        record.setObject("secret", "auth2");
    }
    const Dictionary deviceRecord = record.copy();

    CountingDelegate delegate;
    auto controller = CommandController::initWithDevice(deviceRecord, &delegate);
    fuzzCheck(controller != nullptr, "a controller is made for the device");
    RunLoop& loop = *RunLoop::current();
    if (commandWritten) {
        controller->sendRawCommand(Value("GET /status"), Value(), Value(), std::string("STATUS"), deviceRecord, {}, std::nullopt);
        if (!device.acceptConnection(5)) fuzzFailure("the controller connects to the loopback device");
        // The command (or the opening request, or a TLS hello) is out; a type that writes nothing
        // before it hears from the device costs this wait, so it is short.
        (void)device.receive(0.02);
    }
    if (engaged) controller->setWsEngaged(true);
    for (const auto& read : splitIntoReads(input.rest(), splitMode)) {
        if (controller->isDetached()) break;
        controller->didReceiveBytes(Bytes(read.begin(), read.end()));
    }
    if (commandWritten && closes) {
        device.closeConnection();
        loop.runUntil([&] { return !controller->isConnected(); }, 0.5);
    }
    controller->detach();
    device.closeConnection();
    return 0;
}
