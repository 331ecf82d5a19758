// The web service's request parser, fed as a client connection feeds it (pipelined requests, each
// read appended as it arrives), with the bytes cut into reads by the first input byte. Every
// request must come out the same as from the bytes in one read (a refusal may come earlier, and
// for another of the request's faults).
//
// From outside the home network (flag bit 1) the requests are read for a connection (over
// loopback, from 127.0.0.2) whose gate judges each head before its body: "/closed..." is refused,
// an "/open..." body may be no longer than kOpenBodyCap; a request the gate refuses never completes.
//
// Input: [split mode] [flags: bit 0 TLS, bit 1 from outside] [bytes from the client...]
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz/FuzzSupport.h"
#include "webservice/TovrinWebServiceConnection.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

constexpr std::uint64_t kOpenBodyCap = 64;

class FuzzGate final : public TovrinWebConnectionDelegate {
public:
    void webConnectionDidClose(const std::shared_ptr<TovrinWebServiceConnection>&) override {}
    void webConnectionDidReceiveRequest(const std::shared_ptr<TovrinWebServiceConnection>&, const std::shared_ptr<TovrinWebServiceRequest>&) override {}
    void webConnectionDidReceiveWebSocketData(const std::shared_ptr<TovrinWebServiceConnection>&, const Bytes&,
                                              const std::shared_ptr<TovrinWebServiceRequest>&) override {}
    TovrinWebServiceRequest::HeadVerdict webConnectionJudgeHead(const std::shared_ptr<TovrinWebServiceConnection>&,
                                                                const TovrinWebServiceRequest& request) override {
        if (request.path().starts_with("/closed")) return {TovrinWebServiceResponse::responseWithStatusCode(401)};
        if (request.path().starts_with("/open")) return {nullptr, kOpenBodyCap};
        return {};
    }
};

// The accepted end of a loopback connection from 127.0.0.2, an address outside the home network,
// made once. The connection is never scheduled; its requests only ask it about their heads.
TovrinWebServiceConnection& outsideConnection() {
    static const auto gate = std::make_shared<FuzzGate>();
    static const std::shared_ptr<TovrinWebServiceConnection> connection = [] {
        const auto address = [](const char* text, std::uint16_t port) {
            sockaddr_in made{};
            made.sin_family = AF_INET;
            made.sin_port = htons(port);
            inet_pton(AF_INET, text, &made.sin_addr);
            return made;
        };
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in bound = address("127.0.0.1", 0);
        socklen_t length = sizeof bound;
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in outside = address("127.0.0.2", 0);
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
            ::bind(client, reinterpret_cast<const sockaddr*>(&outside), sizeof outside) != 0 ||
            ::connect(client, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
            fuzzFailure("a loopback connection from 127.0.0.2 is made");
        }
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        auto made = TovrinWebServiceConnection::webConnectionWithClientSocket(accepted, "", "");
        if (!made || made->peerIsConnectedToLocalNetwork()) fuzzFailure("a connection from outside the home network is made");
        made->setDelegate(gate);
        return made;  // the client's end stays open with it
    }();
    return *connection;
}

// What the gate allowed of a request from outside.
void checkGated(const TovrinWebServiceRequest& request) {
    if (request.isOK() && request.isHeaderComplete() && !request.expectsAdditionalData()) {
        fuzzCheck(!request.path().starts_with("/closed"), "a refused head never completes");
        if (request.path().starts_with("/open")) {
            fuzzCheck(request.bodyView().size() <= kOpenBodyCap, "an open path's body is within its cap");
        }
    }
    if (request.status() == 401) fuzzCheck(request.path().starts_with("/closed") && request.refusal(), "only the gate refuses with 401");
}

// What a handler can read of a complete request.
std::string readEverything(TovrinWebServiceRequest& request) {
    std::string summary = std::to_string(request.status()) + " " + request.method() + " " + request.version();
    if (!request.isOK()) return summary;
    if (request.url()) summary += " " + request.url()->absoluteString();
    summary += " " + request.path();
    summary += " " + Value(request.allHeaders()).description();
    summary += " " + request.acceptEncoding();
    summary += request.acceptGZip() ? " gzip" : "";
    summary += request.shouldKeepConnectionAlive() ? " keep-alive" : "";
    summary += request.isWebSocketRequest() ? " websocket" : "";
    summary += request.expectsContinue() ? " continue" : "";
    if (request.isMultipart() && request.boundary()) summary += " boundary=" + *request.boundary();
    if (const auto body = request.bodyData()) summary += " body=" + std::to_string(body->size());
    if (const auto json = request.jsonDictionary()) summary += " json=" + Value(*json).description();
    if (const auto parts = request.multipartArray()) {
        for (const auto& part : *parts) summary += " part=" + (part.decodedBody() ? std::to_string(part.decodedBody()->size()) : "-");
    }
    if (const auto query = request.queryDictionary()) summary += " query=" + Value(*query).description();
    if (const auto parameter = request.queryParameter("pairing_token")) summary += " token=" + *parameter;
    for (const HTTPCookie& cookie : request.cookies()) summary += " cookie=" + cookie.name + "=" + cookie.value;
    return summary;
}

// Feeds the reads as TovrinWebServiceConnection does; one summary per request, the last one the
// refused or unfinished request, if any.
std::vector<std::string> parseReads(const std::vector<std::span<const std::uint8_t>>& reads, bool secure, bool outside) {
    TovrinWebServiceRequest::Peer peer{"192.168.1.20", "192.168.1.20:51234", "192.168.1.5:47147", true, secure};
    std::vector<std::string> requests;
    Bytes input;
    std::size_t inputOffset = 0;
    std::shared_ptr<TovrinWebServiceRequest> current;
    for (const auto& read : reads) {
        input.insert(input.end(), read.begin(), read.end());
        while (inputOffset < input.size()) {
            if (!current) {
                current = outside ? TovrinWebServiceRequest::emptyRequestWithConnection(outsideConnection())
                                  : TovrinWebServiceRequest::emptyRequestWithPeer(peer);
            }
            const std::span<const std::uint8_t> available(input.data() + inputOffset, input.size() - inputOffset);
            const std::size_t used = current->appendData(available);
            fuzzCheck(used <= available.size(), "a request takes at most what is available");
            inputOffset += used;
            if (current->isOK() && current->isHeaderComplete()) current->validateRequest();
            if (outside) checkGated(*current);
            if (!current->isOK()) {
                requests.push_back(readEverything(*current));
                return requests;
            }
            if (current->expectsAdditionalData()) {
                fuzzCheck(inputOffset == input.size(), "an unfinished request takes every byte offered");
                continue;
            }
            requests.push_back(readEverything(*current));
            current = nullptr;
        }
    }
    if (current) requests.push_back("unfinished " + std::to_string(current->requestDataLength()));
    return requests;
}

// The parser may refuse a head as soon as it meets a bad byte, before the head is complete, and a
// request with a bad head and a bad body is refused for whichever the reads show first: one cut
// can then still wait for more where another has refused, or refuse with another status.
// Everything else must agree.
bool sameRequests(std::vector<std::string> a, std::vector<std::string> b) {
    for (auto* requests : {&a, &b}) {
        if (!requests->empty() && !requests->back().starts_with("200") && !requests->back().starts_with("unfinished")) {
            requests->back() = "refused";
        }
    }
    if (a == b) return true;
    if (a.empty() || a.size() != b.size() || !std::equal(a.begin(), a.end() - 1, b.begin())) return false;
    const bool aWaits = a.back().starts_with("unfinished"), bWaits = b.back().starts_with("unfinished");
    return aWaits != bWaits && (aWaits ? b : a).back() == "refused";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    FuzzInput input(data, size);
    const std::uint8_t splitMode = input.takeByte();
    const std::uint8_t flags = input.takeByte();
    const bool secure = (flags & 1) != 0;
    const bool outside = (flags & 2) != 0;
    const auto payload = input.rest();
    const auto split = parseReads(splitIntoReads(payload, splitMode), secure, outside);
    if (splitMode != 0) {
        fuzzCheck(sameRequests(split, parseReads(splitIntoReads(payload, 0), secure, outside)), "any split gives the same requests");
    }
    return 0;
}
