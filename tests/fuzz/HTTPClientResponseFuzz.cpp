// The hub's HTTP client reading a server's response: a loopback server sends the bytes in reads
// (each one read by the client before the next is sent), then closes. The outcome must be the same
// however the response is cut.
//
// Input: [split mode] [flags: bit 0 HEAD, bit 1 no decompression, bit 2 a 1 KiB body limit] [response...]
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "net/URLConnection.h"
#include "platform/RunLoop.h"

namespace {

class OutcomeDelegate : public URLConnectionDelegate {
public:
    void urlConnectionDidReadBytes(URLConnection&, std::uint64_t count) override { bytesRead += count; }
    void urlConnectionDidCompleteWithBody(URLConnection& connection, const Bytes& body) override {
        outcome = "status " + std::to_string(connection.responseStatusCode()) + " headers " +
                  Value(connection.responseHeaders()).description() + " body " + std::string(body.begin(), body.end());
        finished = true;
    }
    void urlConnectionDidFailWithError(URLConnection&, std::uint64_t error, bool willRetry) override {
        fuzzCheck(!willRetry, "no retry without retries");
        outcome = "error " + std::to_string(error);
        finished = true;
    }

    std::uint64_t bytesRead = 0;
    bool finished = false;
    std::string outcome;
};

std::string fetchResponse(LoopbackPeer& server, std::span<const std::uint8_t> response, std::uint8_t splitMode, std::uint8_t flags) {
    auto url = URL::URLWithString("http://127.0.0.1:" + std::to_string(server.port()) + "/fuzz");
    URLRequest request(*url);
    if (flags & 1) request.setHTTPMethod("HEAD");
    auto delegate = std::make_shared<OutcomeDelegate>();
    auto connection = URLConnection::initWithRequest(request, false, 10, 0, delegate);
    connection->setDisableBodyDecompression((flags & 2) != 0);
    if (flags & 4) connection->setMaximumBodyLength(1024);
    connection->sendRequest();
    if (!server.acceptConnection(10)) fuzzFailure("the client connects to the loopback server");

    RunLoop& loop = *RunLoop::current();
    std::uint64_t sent = 0;
    for (const auto& read : splitIntoReads(response, splitMode)) {
        if (delegate->finished || !server.send(read)) break;
        sent += read.size();
        loop.runUntil([&] { return delegate->finished || delegate->bytesRead >= sent; }, 10);
    }
    server.closeConnection();
    fuzzCheck(loop.runUntil([&] { return delegate->finished; }, 10), "the client finishes once the server has closed");
    connection->cancel();
    return delegate->outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    static LoopbackPeer server;
    FuzzInput input(data, size);
    const std::uint8_t splitMode = input.takeByte();
    const std::uint8_t flags = input.takeByte();
    const auto response = input.rest();
    const std::string outcome = fetchResponse(server, response, splitMode, flags);
    if (splitMode != 0) fuzzCheck(outcome == fetchResponse(server, response, 0, flags), "any split gives the same outcome");
    return 0;
}
