// The gate answers a request from outside the home network from its head: what it refuses never has
// its body read, and an open path's body is held to that path's cap. The hub runs in one namespace
// of a home network (192.168.77.0/24) and real curl clients send over TLS from the router's
// namespace: from its WAN address, a peer on the internet, or from its home-network address.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/DataHelpers.h"
#include "platform/Directories.h"
#include "support/HomeRouter.h"
#include "support/LocalServers.h"
#include "support/NetworkNamespace.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"
#include "webservice/EndlessRequestPeer.h"

namespace {

constexpr const char* kGateOutside = HomeRouter::externalAddress;
constexpr const char* kGateHome = HomeRouter::gatewayAddress;
constexpr std::uint64_t kGateOpenCap = 1024;
constexpr std::uint64_t kGateVoiceCap = 65536;

// A file of `size` zero bytes in the test's home, made once per size.
std::string gateBodyFile(std::uint64_t size) {
    const std::filesystem::path path = std::filesystem::path(Directories::temporaryDirectory()) / ("gate-body-" + std::to_string(size));
    if (!std::filesystem::exists(path)) {
        std::ofstream(path, std::ios::binary).close();
        std::filesystem::resize_file(path, size);
    }
    return path.string();
}

// The kernel's count of this process's resident memory, in kB ("VmHWM", "VmRSS").
std::optional<std::uint64_t> gateStatusKilobytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
    }
    return std::nullopt;
}

// The web service with a TLS instance, on the thread that entered the namespace; its routes count
// the requests they were given and answer with the length of the body they saw.
class GateService {
public:
    GateService() {
        service = TovrinWebService::make();
        const auto answerLength = [this](const TovrinWebServiceAPI::RequestPointer& request, const TovrinWebServiceAPI::InstancePointer&) {
            ++handled;
            const auto body = request->bodyData();
            return TovrinWebServiceResponse::responseWithData(bytesFromString(std::to_string(body ? body->size() : 0)));
        };
        service->registerMethod("POST", "/closed", answerLength);
        service->registerMethod("POST", "/open", answerLength);
        service->registerMethod("POST", "/voice", answerLength);
        service->api().addNoAuthPath("/open", kGateOpenCap);
        service->api().addNoAuthPath("/voice", kGateVoiceCap);
        tls = service->startListeningOnPort(0, true);
    }
    ~GateService() { service->stopListening(); }

    std::string cookie() { return "ra=" + service->authenticator().authenticationCookieForServerURL(std::nullopt)->value; }

    // curl's arguments for one POST of `size` bytes from `source`, printing " <status>" (after the
    // body, when it is shown).
    std::string curlCommand(const char* source, const std::string& path, std::uint64_t size, bool chunked, const std::string& cookie,
                            bool showBody = true) const {
        std::string command = "curl -sk --max-time 60 -o " + std::string(showBody ? "-" : "/dev/null") + " -w ' %{http_code}\\n' --interface " +
                              std::string(source) + " -H 'Expect:'";
        if (chunked) command += " -H 'Transfer-Encoding: chunked'";
        if (!cookie.empty()) command += " -H 'Cookie: " + cookie + "'";
        return command + " --data-binary @" + gateBodyFile(size) + " https://" + HomeRouter::hubAddress + ":" + std::to_string(tls->listenPort()) +
               path;
    }

    // The endless clients of http_peer.py over TLS from `source`, `connections` at once.
    std::vector<std::string> endlessCommand(const char* source, const std::string& path, const std::string& kind, int connections) const {
        return EndlessRequestPeer::command(tls->listenPort(), kind,
                                           {"--tls", "--host", HomeRouter::hubAddress, "--source", source, "--path", path, "--connections",
                                            std::to_string(connections), "--limit", std::to_string(40 << 20)});
    }

    std::shared_ptr<TovrinWebService> service;
    std::shared_ptr<TovrinWebServiceInstance> tls;
    std::atomic<int> handled{0};
};

// Runs a shell command among the clients: in the router's namespace.
NetworkNamespace::CommandResult gateShell(const HomeRouter& router, const std::string& command) {
    return router.router().exec({"/bin/sh", "-c", command + " </dev/null"});
}

// The status curl printed last (" 401"), or 0.
int gateStatus(const std::string& output) {
    const std::size_t space = output.rfind(' ');
    return space == std::string::npos ? 0 : std::atoi(output.c_str() + space + 1);
}

// Runs `body` in the hub's namespace of a home network, with remote access on; skips where no
// namespaces can be made.
void insideGateNetwork(const std::function<void(const HomeRouter&)>& body) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    HomeRouter router;
    if (!router.build(/*defaultRoute=*/true, &whyNot)) GTEST_SKIP() << whyNot;
    TovrinWebServiceInstance::setRemoteAccessEnabledForTesting(true);
    std::string error;
    const bool ran = router.hub().runInside([&] { body(router); }, &error);
    TovrinWebServiceInstance::setRemoteAccessEnabledForTesting(std::nullopt);
    ASSERT_TRUE(ran) << error;
}

}  // namespace

TEST(RequestGateTests, OutsideRequestsAreJudgedByTheirHead) {
    insideGateNetwork([](const HomeRouter& router) {
        GateService gate;
        ASSERT_TRUE(gate.tls && gate.tls->isListening());
        const std::string cookie = gate.cookie();
        struct Case {
            const char* source;
            const char* path;
            std::uint64_t size;
            bool chunked;
            bool withCookie;
            int status;
            bool handled;  // the route saw the whole body
        } cases[] = {
            {kGateOutside, "/closed", 100000, false, false, 401, false},
            {kGateOutside, "/closed", 100000, true, false, 401, false},
            {kGateOutside, "/closed", 100000, false, true, 200, true},
            {kGateOutside, "/open", kGateOpenCap, false, false, 200, true},
            {kGateOutside, "/open", kGateOpenCap + 1, false, false, 413, false},
            {kGateOutside, "/open", kGateOpenCap + 1, false, true, 413, false},  // the cap is the path's, cookie or not
            {kGateOutside, "/open", 1000, true, false, 200, true},
            {kGateOutside, "/open", 5000, true, false, 413, false},
            // The home network keeps the general cap, and needs no cookie.
            {kGateHome, "/open", 100000, false, false, 200, true},
            {kGateHome, "/open", 100000, true, false, 200, true},
            {kGateHome, "/closed", 100000, false, false, 200, true},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.source) + " " + c.path + " " + std::to_string(c.size) + (c.chunked ? " chunked" : "") +
                         (c.withCookie ? " with cookie" : ""));
            const int before = gate.handled;
            const auto result = gateShell(router, gate.curlCommand(c.source, c.path, c.size, c.chunked, c.withCookie ? cookie : ""));
            EXPECT_EQ(gateStatus(result.output), c.status) << result.output;
            EXPECT_EQ(gate.handled - before, c.handled ? 1 : 0);
            if (c.handled) {
                EXPECT_EQ(result.output, std::to_string(c.size) + " 200\n");
            }
        }
    });
}

// Sixteen connections from one address on the internet (as many as one address may hold), each
// sending a 48 MiB body to a path that needs the cookie or to an open path: all are refused from
// their heads, and the hub's memory does not take the bodies in.
TEST(RequestGateTests, LargeBodiesFromOutsideAreNeverHeld) {
    insideGateNetwork([](const HomeRouter& router) {
        GateService gate;
        ASSERT_TRUE(gate.tls && gate.tls->isListening());
        constexpr std::uint64_t kBody = 48ull << 20;
        constexpr int kConnections = TovrinWebServiceInstance::maximumConnectionsPerOutsidePeer;
        std::string command;
        for (int i = 0; i < kConnections; ++i) {
            command += gate.curlCommand(kGateOutside, i % 2 ? "/voice" : "/closed", kBody, false, "", false) + " & ";
        }
        command += "wait";
        gateBodyFile(kBody);

        // The peak from here on: writing 5 resets it to what is resident now.
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const auto start = gateStatusKilobytes("VmHWM");
        ASSERT_TRUE(start);
        const auto result = gateShell(router, command);
        const auto peak = gateStatusKilobytes("VmHWM");
        ASSERT_TRUE(peak);

        std::istringstream lines(result.output);
        int unauthorized = 0, tooLarge = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.empty()) continue;
            const int status = gateStatus(line);
            unauthorized += status == 401;
            tooLarge += status == 413;
        }
        EXPECT_EQ(unauthorized, kConnections / 2) << result.output;
        EXPECT_EQ(tooLarge, kConnections / 2) << result.output;
        EXPECT_EQ(gate.handled, 0);
        // Held, the bodies raise the peak by more than a gigabyte in this build; the connections'
        // own buffers and TLS state (some 30 MB under the sanitizers) stay well below the bound.
        EXPECT_LT(*peak - *start, 128u * 1024) << "peak rose from " << *start << " kB to " << *peak << " kB";
    });
}

// Sixteen connections from the internet to an open path, each with a chunk's size line that never
// ends or a trailer that never ends (40 MiB of it): each is refused within the path's cap and reads
// its 413, and the hub's memory does not take the framing in. One address has only a few sockets
// in a lingering close at once: those read the end of the stream, the others are closed at once.
TEST(RequestGateTests, EndlessChunkFramingFromOutsideIsRefusedWithinTheOpenPathsCap) {
    insideGateNetwork([](const HomeRouter& router) {
        GateService gate;
        ASSERT_TRUE(gate.tls && gate.tls->isListening());
        constexpr int kEach = TovrinWebServiceInstance::maximumConnectionsPerOutsidePeer / 2;
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const auto start = gateStatusKilobytes("VmHWM");
        ASSERT_TRUE(start);
        std::string output;
        std::thread trailers([&] { output = router.router().exec(gate.endlessCommand(kGateOutside, "/voice", "trailer", kEach)).output; });
        const std::string extensions = router.router().exec(gate.endlessCommand(kGateOutside, "/voice", "extension", kEach)).output;
        trailers.join();
        const auto peak = gateStatusKilobytes("VmHWM");
        ASSERT_TRUE(peak);

        const auto answers = EndlessRequestPeer::parse(extensions + output);
        ASSERT_EQ(answers.size(), 2u * kEach) << extensions << output;
        std::size_t ended = 0;
        for (const auto& answer : answers) {
            EXPECT_EQ(answer.status, 413) << answer.line;
            EXPECT_TRUE(answer.end == "eof" || answer.end == "reset") << answer.line;
            ended += answer.end == "eof";
            // Refused within the cap: what was sent is the cap and what the sockets' buffers took.
            EXPECT_LT(answer.sent, 24u << 20) << answer.line;
        }
        EXPECT_GE(ended, TovrinWebServiceInstance::maximumLingeringSocketsPerPeer) << extensions << output;
        EXPECT_EQ(gate.handled, 0);
        // Held, the framing raised the peak by more than 600 MB; what each connection may hold
        // now is a read and a head's worth.
        EXPECT_LT(*peak - *start, 128u * 1024) << "peak rose from " << *start << " kB to " << *peak << " kB";
    });
}

// Every refusal that closes ends its connection the same way, from the internet and from home:
// the answer, then the end of the stream while the client still sends, never a reset.
TEST(RequestGateTests, RefusalsEndTheirConnectionAfterTheAnswer) {
    insideGateNetwork([](const HomeRouter& router) {
        GateService gate;
        ASSERT_TRUE(gate.tls && gate.tls->isListening());
        const struct {
            const char* source;
            const char* path;
            const char* kind;
            int status;
        } cases[] = {
            {kGateOutside, "/closed", "body", 401},  // the gate's refusal of a head without a cookie
            {kGateOutside, "/open", "length", 413},    // over the open path's cap
            {kGateOutside, "/open", "badchunk", 400},
            {kGateHome, "/closed", "length", 413},
            {kGateHome, "/closed", "badchunk", 400},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.source) + " " + c.path + " " + c.kind);
            const auto result = router.router().exec(gate.endlessCommand(c.source, c.path, c.kind, 1));
            const auto answers = EndlessRequestPeer::parse(result.output);
            ASSERT_EQ(answers.size(), 1u) << result.output;
            EXPECT_EQ(answers[0].status, c.status) << answers[0].line;
            EXPECT_EQ(answers[0].connection, "close") << answers[0].line;
            EXPECT_EQ(answers[0].end, "eof") << answers[0].line;
        }
        EXPECT_EQ(gate.handled, 0);
    });
}
