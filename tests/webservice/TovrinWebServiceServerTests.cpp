// The web service with real clients on loopback: curl, openssl s_client, the npm ws client, python3
// and raw sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/DataHelpers.h"
#include "platform/Directories.h"
#include "platform/JSONSerialization.h"
#include "platform/RunLoop.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/NetworkNamespace.h"
#include "webservice/EndlessRequestPeer.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceConnection.h"
#include "webservice/TovrinWebServiceHandler.h"
#include "webservice/TovrinWebServiceIdentity.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

using RequestPointer = std::shared_ptr<TovrinWebServiceRequest>;
using InstancePointer = std::shared_ptr<TovrinWebServiceInstance>;


// With its input at /dev/null a command such as openssl s_client meets the end of input at once
// instead of waiting for someone to type. The redirection is appended to the text, so it binds to
// the last command in it; a pipeline has to be put in parentheses.
NetworkNamespace::CommandResult shell(const std::string& command) { return NetworkNamespace::shell(command + " </dev/null"); }

// Counts the entries of /proc/self/fd. The descriptor that the iteration itself opens is among
// them, but it is so in each count, so two counts can be compared while one alone is not exact.
std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// The sockets among them (a log file opened on the way does not count).
std::size_t openSocketCount() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // Such a link reads "socket:[number]" for a socket. The call with an error code returns an
        // empty path for a descriptor closed since it was listed, so that one counts as zero
        // instead of throwing.
        count += std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:");
    }
    return count;
}

// A raw loopback client, from 127.0.0.1 or the loopback address given.
class RawClient {
public:
    explicit RawClient(std::uint16_t port, const char* source = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Binding before the connect sets the address the server sees as its peer. The port stays
        // zero, so the system picks one. Without a source the system chooses the address as well.
        if (source) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, source, &local.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect is only recorded here and does not throw, as a refusal may be what a
        // test looks for. A test that depends on the connection asks connected() or looks at what
        // send() returns.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // Bounds each later recv at 15 seconds: a server that stays silent makes the call fail,
        // and the reading loops end with what they have instead of hanging the test.
        timeval timeout{15, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    // The end of the object's scope is the client's disconnect. Several tests open a block just
    // for that, so moving a client out of its block changes what the server sees and when.
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    // MSG_NOSIGNAL turns a write to a connection the server has closed into a plain false; without
    // it SIGPIPE would end the whole test program. A write that takes only part of the text also
    // counts as false.
    bool send(std::string_view text) { return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()); }
    // Everything until the server closes (or the time-out).
    std::string readAll() {
        // Reads straight from the socket and does not look at pending_. Bytes that readResponse()
        // has already received beyond its own answer are not part of the result.
        std::string all;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            all.append(buffer, static_cast<std::size_t>(n));
        }
        return all;
    }
    // One response with a Content-Length body.
    std::string readResponse() {
        // Gathers bytes until the blank line after the head is there. What the last recv brought
        // beyond this response stays in pending_ for the next call, so answers to pipelined
        // requests can be taken one by one.
        while (pending_.find("\r\n\r\n") == std::string::npos && fill()) {}
        const std::size_t headEnd = pending_.find("\r\n\r\n");
        // The connection ended or timed out before a whole head arrived: the caller gets the
        // fragment, often an empty string, for which statusOf() gives 0.
        if (headEnd == std::string::npos) return std::exchange(pending_, "");
        std::size_t length = 0;
        // The header is searched in this exact spelling and only before the end of the head, so
        // the same words in a body do not count. The name, colon and space are 16 characters,
        // which is where the number starts. Without the header the length stays 0, and a 101
        // therefore ends at its head.
        if (const std::size_t at = pending_.find("Content-Length: "); at != std::string::npos && at < headEnd) {
            length = std::stoul(pending_.substr(at + 16));
        }
        // The 4 is the blank line's "\r\n\r\n". If the connection ends early the loop stops, and
        // the substr below returns the shorter text, so the caller sees an incomplete body rather
        // than waiting for ever.
        while (pending_.size() < headEnd + 4 + length && fill()) {}
        const std::string response = pending_.substr(0, headEnd + 4 + length);
        pending_.erase(0, response.size());
        return response;
    }
    int fd() const { return fd_; }
    // Whether the server ends the connection within a second, before the client says a word.
    bool closedByServer() {
        // Shortens the socket's receive time-out to one second, and it stays so for later reads.
        // Zero bytes mean an orderly close and ECONNRESET an abrupt one; a time-out means that the
        // connection is still open, and so does a byte received.
        timeval timeout{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char byte = 0;
        const ssize_t n = ::recv(fd_, &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    // Appends what one recv brings to pending_. False stands for the server's close, an error or
    // the time-out alike, and each of them ends the loops of readResponse().
    bool fill() {
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    std::string pending_;
};

std::string bodyOf(const TovrinWebServiceRequest& request) {
    const auto body = request.bodyData();
    return body ? std::string(body->begin(), body->end()) : std::string();
}

// In "HTTP/1.1 404 Not Found" the version and the space take nine characters, so the code is the
// three from index 9. Anything of 12 characters or fewer, such as the empty answer of a closed
// connection, gives 0 and matches no expected status.
int statusOf(const std::string& response) {
    return response.size() > 12 ? std::atoi(response.substr(9, 3).c_str()) : 0;
}

// The 101 that completes a client's WebSocket handshake.
TovrinWebServiceResponse::Pointer webSocketUpgrade(const RequestPointer& request) {
    auto response = TovrinWebServiceResponse::responseWithStatusCode(101);
    response->setValue("websocket", "Upgrade");
    response->setValue("Upgrade", "Connection");
    // The accept value proves to the client that its handshake was understood: the key it sent
    // joined with the fixed text of the WebSocket protocol, hashed with SHA-1 and written in
    // base64. The key is used as the text it came in, not decoded first.
    response->setValue(base64SHA1String(bytesFromString(request->headerValue("Sec-WebSocket-Key").value_or("") +
                                                "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")),
                       "Sec-WebSocket-Accept");
    request->setCompletedWebSocketHandshake(true);
    return response;
}

// A masked client text frame of fewer than 126 bytes.
std::string maskedTextFrame(const std::string& payload) {
    // 0x81 is a final text frame. The high bit of the second byte says that a mask follows and the
    // rest is the length, so a payload of 7 bytes gives 0x87. The mask is the bytes 1, 2, 3, 4.
    std::string bytes = {char(0x81), char(0x80 | payload.size()), 1, 2, 3, 4};
    // Byte i is combined with mask byte i % 4, whose value is i % 4 + 1. The payload byte at index
    // 5, for example, is combined with 2.
    for (std::size_t i = 0; i < payload.size(); ++i) bytes += char(payload[i] ^ (i % 4 + 1));
    return bytes;
}

// What openssl s_client says of a handshake with the port.
std::string opensslClient(std::uint16_t port, const std::string& options) {
    return shell("timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + options + " 2>&1").output;
}

// The SHA-256 fingerprint of the certificate a TLS port presents.
std::string presentedFingerprint(std::uint16_t port) {
    // The parentheses make the "</dev/null" that shell() appends apply to the whole pipeline.
    // Without them it would become the input of openssl x509 in place of the pipe, and there would
    // be no certificate to read.
    return shell("(timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                 " 2>/dev/null | openssl x509 -noout -fingerprint -sha256)")
        .output;
}

// Asks every 10 milliseconds, so 100 times for each second, and once more after the last pause.
// The condition runs on the calling thread and many times over, so it must bear repeating, and it
// takes whatever lock its data needs itself.
template <class Condition>
bool waitFor(Condition condition, int seconds = 5) {
    for (int i = 0; i < seconds * 100; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Each test gets a service of its own with the routes below, listening without TLS on a free
// loopback port. Tests add routes and event handlers to the running service, or start a second,
// TLS listener that serves the same routes.
class WebServiceServerTests : public ::testing::Test {
protected:
    void SetUp() override {
        service_ = TovrinWebService::make();
        service_->registerMethod("GET", "/hello", [](const RequestPointer&, const InstancePointer&) {
            return TovrinWebServiceResponse::responseWithData(bytesFromString("hello"), "text/plain", 200);
        });
        service_->registerMethod("POST", "/size", [](const RequestPointer& request, const InstancePointer&) {
            const auto body = request->bodyData();
            return TovrinWebServiceResponse::responseWithData(bytesFromString(std::to_string(body ? body->size() : 0)));
        });
        // Dereferences the body without asking whether there is one, so a request to this route
        // must carry a body. "/size" above is the one that counts a missing body as 0.
        service_->registerMethod("POST", "/echo", [](const RequestPointer& request, const InstancePointer&) {
            return TovrinWebServiceResponse::responseWithData(*request->bodyData());
        });
        // "/slow/<ms>" answers "<ms>" after that many milliseconds.
        service_->registerMethod("GET", "/slow/*", [](const RequestPointer& request, const InstancePointer&) {
            // "/slow/" is six characters, so "/slow/300" leaves "300", which is both the pause and
            // the answer. The rest of the path has to be a number, or stoi throws.
            const std::string ms = request->path().substr(6);
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(ms)));
            return TovrinWebServiceResponse::responseWithData(bytesFromString(ms));
        });
        service_->registerMethod("GET", "/raise", [](const RequestPointer&, const InstancePointer&) -> TovrinWebServiceResponse::Pointer {
            throw TovrinWebServiceException::exceptionWithStatusCode(400, "BadParams", "missing %@", "uuid");
        });
        // The two routes that throw differ in the type: the service's own exception above carries
        // the status and message for its answer, while any other exception has nothing to offer
        // and is expected to become a plain 500.
        service_->registerMethod("GET", "/crash", [](const RequestPointer&, const InstancePointer&) -> TovrinWebServiceResponse::Pointer {
            throw std::runtime_error("boom");
        });
        service_->registerMethod("GET", "/nothing", [](const RequestPointer&, const InstancePointer&) { return TovrinWebServiceResponse::Pointer(); });
        service_->registerMethod("POST", "/change", [](const RequestPointer&, const InstancePointer&) {
            return TovrinWebServiceResponse::responseWithData(bytesFromString("changed"));
        });
        // The handler returns the response before any part exists; the thread then feeds it. The
        // thread holds its own shared pointer, so the response lives until the last part even if
        // the connection is gone by then.
        service_->registerMethod("GET", "/stream", [this](const RequestPointer&, const InstancePointer&) {
            auto response = TovrinWebServiceResponse::responseWithChunkedStream();
            std::thread([response] {
                for (const char* part : {"one,", "two,", "three"}) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    response->addDataForWriting(std::span(reinterpret_cast<const std::uint8_t*>(part), std::strlen(part)));
                }
                // The empty block is the chunk of size zero, which ends the stream. Until it is
                // written the client has no sign that the answer is complete, and later answers on
                // the connection have to wait.
                response->addDataForWriting({});
            }).detach();
            return response;
        });
        service_->registerMethod("GET", "/ws", [this](const RequestPointer& request, const InstancePointer& instance) {
            if (!request->isWebSocketRequest()) return TovrinWebServiceResponse::responseWithStatusCode(400);
            const std::string key = request->headerValue("Sec-WebSocket-Key").value_or("");
            const Bytes accept = bytesFromString(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
            auto response = TovrinWebServiceResponse::responseWithStatusCode(101);
            response->setValue("websocket", "Upgrade");
            response->setValue("Upgrade", "Connection");
            response->setValue(base64SHA1String(accept), "Sec-WebSocket-Accept");
            request->setCompletedWebSocketHandshake(true);
            // The read handler gets only a weak pointer, so being registered does not keep the
            // response alive. streams_ holds the owning one; without that the lock() in the
            // handler could find nothing, and the echo would stop.
            std::weak_ptr<TovrinWebServiceResponse> weak = response;
            instance->registerReadHandler([weak](const Bytes& payload, const auto&, const auto&, const auto&) {
                if (auto echo = weak.lock()) echo->addDataForWriting(payload);
            }, request);
            // The lock is needed because handlers need not run on the test's thread, and
            // connections may be served at the same time.
            std::lock_guard lock(streamsMutex_);
            streams_.push_back(response);
            return response;
        });
        // What a handler sees of its request; "/keep" holds its request as a stream would.
        const auto seen = [](const RequestPointer& request, const InstancePointer&) {
            const std::string text = request->method() + " " + request->path() + " a=" + request->queryParameter("a").value_or("<none>") +
                                     " x=" + request->headerValue("X-A").value_or("<none>") + " body=" + bodyOf(*request);
            return TovrinWebServiceResponse::responseWithData(bytesFromString(text));
        };
        service_->registerMethod("GET", "/seen", seen);
        service_->registerMethod("POST", "/seen", seen);
        service_->registerMethod("POST", "/keep", [this](const RequestPointer& request, const InstancePointer&) {
            std::lock_guard lock(streamsMutex_);
            keptRequests_.push_back(request);
            return TovrinWebServiceResponse::responseWithData(bytesFromString("kept"));
        });
        // Port 0 lets the system choose a free port, so runs side by side do not collide. The real
        // number is known only once the listener runs and has to be asked from the instance.
        instance_ = service_->startListeningOnPort(0, false);
        ASSERT_TRUE(instance_ && instance_->isListening());
        port_ = instance_->listenPort();
    }

    // Runs after a failed assertion too. The setting for remote access is static, shared by all
    // instances, so it has to be cleared here or it would carry over into the next test.
    void TearDown() override {
        service_->stopListening();
        TovrinWebServiceInstance::setRemoteAccessEnabledForTesting(std::nullopt);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    std::shared_ptr<TovrinWebService> service_;
    InstancePointer instance_;
    std::uint16_t port_ = 0;
    std::mutex streamsMutex_;
    std::vector<TovrinWebServiceResponse::Pointer> streams_;
    std::vector<RequestPointer> keptRequests_;  // under streamsMutex_
};

}  // namespace

TEST_F(WebServiceServerTests, CurlKeepsTheConnectionAlive) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    EXPECT_EQ(shell("curl -sS " + url("/hello") + " " + url("/hello")).output, "hellohello");
    // Both addresses are given to one curl process, since only within a process can a connection
    // be used again. Its log goes to the error output, hence the redirection, and "< " in it marks
    // a header that was received.
    const auto result = shell("curl -sS -v " + url("/hello") + " " + url("/hello") + " 2>&1");
    EXPECT_NE(result.output.find("Re-using existing connection"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("< Connection: Keep-Alive"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("< Keep-Alive: timeout=6"), std::string::npos) << result.output;
}

TEST_F(WebServiceServerTests, CurlChunkedAndLargeUploads) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    const std::string file = LocalServers::makeDirectory("upload") + "/body";
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before curl reads it. Its 3145735 bytes go up twice, once in chunks without a length and
    // once with one, and the count must be the same.
    std::ofstream(file) << std::string(3 * 1024 * 1024 + 7, 'u');
    const auto chunked = shell("curl -sS -H 'Transfer-Encoding: chunked' --data-binary @" + file + " " + url("/size"));
    EXPECT_EQ(chunked.output, std::to_string(3 * 1024 * 1024 + 7));
    const auto plain = shell("curl -sS --data-binary @" + file + " " + url("/size"));
    EXPECT_EQ(plain.output, std::to_string(3 * 1024 * 1024 + 7));
}

TEST_F(WebServiceServerTests, FailureTableAndTheServiceKeepsServing) {
    // The declared length of 52428801 is one byte over 50 * 1024 * 1024 and is refused from the
    // head alone, without a body being sent. A lower-case "get" is served as GET. An empty
    // bodyPart is found in any answer, so those rows check only the status.
    struct Case {
        std::string request;
        int status;
        std::string bodyPart;
    } cases[] = {
        {"GET /missing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404, ""},
        {"PUT /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 405, ""},
        {"get /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, "hello"},
        {"GET /raise HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, "\"message\":\"missing uuid\""},
        {"GET /crash HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 500, ""},
        {"GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 500, ""},
        {"NOT HTTP AT ALL\r\n\r\n", 400, ""},
        {"POST /size HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n", 400, ""},
        {"POST /size HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 52428801\r\n\r\n", 413, ""},
        {"POST /size HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", 400, ""},
    };
    for (const auto& c : cases) {
        // A new connection for each row: answers other than 200 close theirs, as checked below, so
        // the next request could not be sent on it.
        RawClient client(port_);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(c.request));
        const std::string response = client.readResponse();
        EXPECT_EQ(statusOf(response), c.status) << c.request << "\n" << response;
        EXPECT_NE(response.find(c.bodyPart), std::string::npos) << response;
        if (c.status != 200) {
            EXPECT_NE(response.find("Connection: close"), std::string::npos) << response;
        }
    }
    RawClient client(port_);
    client.send("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tovrin-Echo: 42\r\n\r\n");
    const std::string response = client.readResponse();
    EXPECT_EQ(statusOf(response), 200);
    EXPECT_NE(response.find("X-Tovrin-Echo: 42\r\n"), std::string::npos);
}

// A 405 names the methods the path has routes for (RFC 9110), and a GET route of the service
// answers HEAD with the same head, Content-Length included, and no body: the next answer on the
// connection follows the head at once.
TEST_F(WebServiceServerTests, A405NamesTheAllowedMethodsAndHeadAnswersAsGetWithoutTheBody) {
    // The methods come in alphabetical order with HEAD added wherever GET has a route. "/size" has
    // only POST, so HEAD must not be named for it.
    const struct {
        const char* request;
        const char* allow;
    } refused[] = {
        {"PUT /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", "GET, HEAD"},
        {"OPTIONS /size HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "POST"},
        {"TRACE /seen HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "GET, HEAD, POST"},
        {"OPTIONS /slow/5 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "GET, HEAD"},
    };
    for (const auto& c : refused) {
        RawClient client(port_);
        ASSERT_TRUE(client.send(c.request));
        const std::string response = client.readResponse();
        EXPECT_EQ(statusOf(response), 405) << response;
        EXPECT_NE(response.find("\r\nAllow: " + std::string(c.allow) + "\r\n"), std::string::npos) << c.request << response;
    }

    RawClient client(port_);
    // Both requests go out in one write. The second is HTTP/1.0 without keep-alive, which makes
    // the server close after it, and so readAll() returns without running into its time-out.
    ASSERT_TRUE(client.send("HEAD /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /hello HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));  // closes after its answer
    const std::string all = client.readAll();
    const std::size_t headEnd = all.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << all;
    // Keeps the line end of the last header, so a search for "\r\nName: value\r\n" also finds a
    // header that stands last.
    const std::string head = all.substr(0, headEnd + 2);
    EXPECT_EQ(statusOf(head), 200) << all;
    EXPECT_NE(head.find("\r\nContent-Length: 5\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << head;
    EXPECT_TRUE(all.substr(headEnd + 4).starts_with("HTTP/1.1 200 ")) << all;  // no body between
    EXPECT_TRUE(all.ends_with("\r\n\r\nhello")) << all;
    // A HEAD route of a path's own is asked instead; a path without GET has no HEAD either.
    RawClient other(port_);
    ASSERT_TRUE(other.send("HEAD /size HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(statusOf(other.readResponse()), 404);
}

// Each request of a keep-alive connection is made in the memory of the one before once nobody holds
// that: every handler sees its own request alone, and a request a handler keeps reads as it did.
TEST_F(WebServiceServerTests, EachRequestOnAConnectionSeesOnlyItsOwn) {
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    // The rows share one connection and their order matters: a request with everything set comes
    // before a bare one, where leftovers would show. In the chunked row the body is the single
    // byte "c", and the X-A sent as a trailer after the last chunk must read like a header.
    const struct {
        std::string request;
        std::string body;
    } exchanges[] = {
        {"POST /seen?a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: first\r\nCookie: c=1\r\nContent-Length: 3\r\n\r\none",
         "POST /seen a=1 x=first body=one"},
        {"GET /seen HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "GET /seen a=<none> x=<none> body="},
        {"POST /keep?a=2 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: kept\r\nContent-Length: 3\r\n\r\ntwo", "kept"},
        {"POST /seen HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nc\r\n0\r\nX-A: trailer\r\n\r\n",
         "POST /seen a=<none> x=trailer body=c"},
        {"GET /seen?b=3 HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n", "GET /seen a=<none> x=<none> body="},
    };
    for (const auto& exchange : exchanges) {
        ASSERT_TRUE(client.send(exchange.request));
        const std::string response = client.readResponse();
        ASSERT_EQ(statusOf(response), 200) << response;
        EXPECT_EQ(response.substr(response.find("\r\n\r\n") + 4), exchange.body) << exchange.request;
    }
    // Two more requests have used the connection since "/keep" was answered. Had the request held
    // here been made over for them, its path, parameter, header or body would have changed by now.
    std::lock_guard lock(streamsMutex_);
    ASSERT_EQ(keptRequests_.size(), 1u);
    const RequestPointer& kept = keptRequests_.front();
    EXPECT_EQ(kept->path(), "/keep");
    EXPECT_EQ(kept->queryParameter("a"), "2");
    EXPECT_EQ(kept->headerValue("X-A"), "kept");
    EXPECT_EQ(bodyOf(*kept), "two");
}

TEST_F(WebServiceServerTests, OversizedBodyIsRefusedWhileItArrives) {
    RawClient client(port_);
    // The length announced is 50 * 1048576 = 52428800, one less than the length the failure table
    // sees refused from the head. The loop offers up to 50 blocks of 1 MiB and ends early when a
    // send fails, so the 413 is expected whether or not all of them went out.
    ASSERT_TRUE(client.send("POST /size HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 52428800\r\n\r\n"));
    const std::string block(1 << 20, 'b');
    int sent = 0;
    while (sent < 50 && client.send(block)) ++sent;  // the server stops reading at the limit
    EXPECT_EQ(statusOf(client.readResponse()), 413);
}

// A client that goes on sending after its request was refused (or after an answer that closes)
// reads the whole answer, then the server's end of the stream, not a reset; and the server lets the
// connection go then, without the idle time-out a home client would be given between requests.
TEST_F(WebServiceServerTests, AClosingAnswerReachesAClientThatGoesOnSendingThenTheConnectionEnds) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"python3"}, &whyNot)) GTEST_SKIP() << whyNot;
    const struct {
        const char* kind;
        int status;
    } cases[] = {
        {"length", 413},     // a Content-Length over the limit, the body sent regardless
        {"body", 413},       // a body that reaches the limit as it arrives
        {"extension", 413},  // a chunk's size line that never ends
        {"trailer", 413},    // a trailer that never ends
        {"badchunk", 400},   // a malformed chunk, and more after it
        {"closing", 404},    // an answer to "Connection: close", and another request after it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const auto result = NetworkNamespace::run(EndlessRequestPeer::command(port_, c.kind));
        const auto answers = EndlessRequestPeer::parse(result.output);
        // Exactly one answer, for the kinds that send a further request as well: what comes after
        // a closing answer must not be served.
        ASSERT_EQ(answers.size(), 1u) << result.output;
        EXPECT_EQ(answers[0].status, c.status) << answers[0].line;
        EXPECT_EQ(answers[0].connection, "close") << answers[0].line;
        // "eof" is the orderly end of the stream. Closing a socket with unread bytes makes the
        // system send a reset, which can wipe out an answer the client has not read yet, so the
        // server has to keep reading for a while first.
        EXPECT_EQ(answers[0].end, "eof") << answers[0].line;
        EXPECT_TRUE(waitFor([&] { return instance_->countOfActiveClientConnections() == 0; }, 30));
    }
}

// The lingering close is bounded: a client that never stops sending is cut off, as it would be by
// a client that falls silent, a few seconds after it had its answer and the end of the stream.
TEST_F(WebServiceServerTests, ALingeringCloseEndsAClientThatNeverStopsSending) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"python3"}, &whyNot)) GTEST_SKIP() << whyNot;
    // Taken before the client starts, as the figure to return to. It counts sockets alone because
    // the server's end of the connection is what must go away.
    const std::size_t before = openSocketCount();
    // The limit of 2 to the 40th bytes, one tebibyte, is far more than can be sent in the time, so
    // the client does not stop by itself: the end has to come from the server.
    const auto result =
        NetworkNamespace::run(EndlessRequestPeer::command(port_, "body", {"--keep-sending", "--limit", std::to_string(1ull << 40)}));
    const auto answers = EndlessRequestPeer::parse(result.output);
    ASSERT_EQ(answers.size(), 1u) << result.output;
    EXPECT_EQ(answers[0].status, 413) << answers[0].line;
    EXPECT_EQ(answers[0].end, "eof") << answers[0].line;
    EXPECT_TRUE(answers[0].cut) << answers[0].line;
    EXPECT_TRUE(waitFor([&] { return openSocketCount() <= before; }, 30)) << openSocketCount() << " > " << before;
}

// A connection that ends after its answer keeps its place in the limits while its socket lingers,
// and gives it back once the socket has closed.
TEST_F(WebServiceServerTests, ALingeringSocketKeepsItsPlaceUntilItHasClosed) {
    // With each limit at one, a single socket fills the service, and any second connection shows
    // whether the first still has its place. The limits are static and have to be reset before the
    // test ends.
    TovrinWebServiceInstance::setConnectionLimitsForTesting(TovrinWebServiceInstance::ConnectionLimits{1, 1, 1});
    {
        RawClient lingering(port_);
        // Bytes after the request: the answer that closes lingers while the client still sends.
        ASSERT_TRUE(lingering.send("GET /missing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nmore"));
        EXPECT_EQ(statusOf(lingering.readResponse()), 404);
        // The count of active connections falls to zero while the socket still lingers. The
        // refusal below shows that the limits go by something else, the sockets not yet closed, so
        // a count of zero does not mean that there is room.
        ASSERT_TRUE(waitFor([&] { return instance_->countOfActiveClientConnections() == 0; }));
        RawClient beyondTheTotal(port_);
        EXPECT_TRUE(beyondTheTotal.closedByServer());
    }
    // The first client closed at the end of the block above, but the server learns of it a little
    // later, so early attempts may still be turned away. Each attempt uses a new client, as a
    // refused one cannot be used again.
    const bool servedOnceClosed = waitFor([&] {
        RawClient next(port_);
        return next.send("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") && statusOf(next.readResponse()) == 200;
    });
    // Put back before the result is checked, so that the limits are normal again whatever the
    // outcome.
    TovrinWebServiceInstance::setConnectionLimitsForTesting(std::nullopt);
    EXPECT_TRUE(servedOnceClosed);
}

TEST_F(WebServiceServerTests, PipelinedRequestsAreAnsweredInOrder) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"python3"}, &whyNot)) GTEST_SKIP() << whyNot;
    // The first request takes 300 ms and the second 10, so answers sent as they became ready would
    // start with "10". The expected list is in the order of the requests.
    const auto result = NetworkNamespace::run({"/usr/bin/env", "python3", LocalServers::testsDirectory() + "/webservice/http_peer.py",
                                               "pipeline", std::to_string(port_), "/slow/300", "/slow/10", "/hello", "/slow/0"});
    EXPECT_NE(result.output.find("{\"bodies\": [\"300\", \"10\", \"hello\", \"0\"]}"), std::string::npos) << result.output;
}

// Answers of every size in turn on one connection, a large one among small ones, each whole and
// with its own head: "<head lines>\r\n\r\n<body>", the head ending in the keep-alive lines.
TEST_F(WebServiceServerTests, AnswersLargeAndSmallInTurnOnOneConnectionAreEachWhole) {
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    const auto echo = [](const std::string& body) {
        return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // 204800 bytes, many times the size of a head, and the second large body is one byte longer.
    // Two large answers that differ in length would betray a length or buffer kept from the first.
    const std::string large(200 * 1024, 'L');
    struct Exchange {
        std::string request;
        std::string body;
    } exchanges[] = {
        {"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "hello"},
        {echo(large), large},
        {echo("small"), "small"},
        {echo(large + "+"), large + "+"},
        {"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "hello"},
    };
    for (const Exchange& exchange : exchanges) {
        ASSERT_TRUE(client.send(exchange.request));
        const std::string response = client.readResponse();
        EXPECT_EQ(statusOf(response), 200);
        const std::size_t headEnd = response.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << response.substr(0, 200);
        EXPECT_EQ(response.substr(headEnd + 4), exchange.body) << response.substr(0, 200);
        const std::string head = response.substr(0, headEnd + 2);
        EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(exchange.body.size()) + "\r\n"), std::string::npos) << head;
        // The two keep-alive lines must be the last of the head on each answer, large or small,
        // and there once only where they belong: "/echo" and "/hello" set no such headers
        // themselves.
        EXPECT_TRUE(head.ends_with("\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=6\r\n")) << head;
    }
}

TEST_F(WebServiceServerTests, RequestSentOneByteAtATimeIsServed) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"python3"}, &whyNot)) GTEST_SKIP() << whyNot;
    // At 2 ms a byte the request of about 70 bytes is complete after some 0.14 s, well inside the
    // idle time-out of 6 s. The next test uses the same client at a pace that is too slow.
    const auto result = NetworkNamespace::run(
        {"/usr/bin/env", "python3", LocalServers::testsDirectory() + "/webservice/http_peer.py", "trickle", std::to_string(port_), "0.002"});
    EXPECT_NE(result.output.find("\"result\": 200"), std::string::npos) << result.output;
}

TEST_F(WebServiceServerTests, ClientSendingOneByteAtATimeCannotHoldTheConnection) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"python3"}, &whyNot)) GTEST_SKIP() << whyNot;
    // 70 bytes half a second apart would take 35 s; the idle time-out (6 s) ends it long before.
    const auto result = NetworkNamespace::run(
        {"/usr/bin/env", "python3", LocalServers::testsDirectory() + "/webservice/http_peer.py", "trickle", std::to_string(port_), "0.5"});
    EXPECT_NE(result.output.find("\"result\": \"closed\""), std::string::npos) << result.output;
    // The peer sees the close before the server has dropped the connection from its table.
    EXPECT_TRUE(waitFor([&] { return instance_->countOfActiveClientConnections() == 0; }));
}

TEST_F(WebServiceServerTests, ChunkedStreamHoldsLaterResponsesBack) {
    RawClient client(port_);
    // Both requests are sent before the stream has written its first part, so the answer to
    // "/hello" is wanted while the stream is still going on.
    client.send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string all;
    // readResponse() is of no use here, as a chunked answer has no Content-Length. The loop reads
    // until the second answer's body shows up, or until the connection ends.
    while (all.find("hello") == std::string::npos) {
        char buffer[4096];
        const ssize_t n = ::recv(client.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        all.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_NE(all.find("Keep-Alive: timeout=120"), std::string::npos) << all;
    // The sizes are those of the parts: "one," and "two," have four bytes, "three" has five.
    // Searching for all the chunks as one text also proves that nothing was written between them.
    const std::size_t chunks = all.find("4\r\none,\r\n4\r\ntwo,\r\n5\r\nthree\r\n0\r\n\r\n");
    EXPECT_NE(chunks, std::string::npos) << all;
    EXPECT_GT(all.find("hello"), chunks);
}

TEST_F(WebServiceServerTests, WebSocketEchoFragmentsPingAndClose) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"node"}, &whyNot)) GTEST_SKIP() << whyNot;
    // The script lies in a neighbouring directory, where node's own search for modules would not
    // come upon this one, so the path is handed over in NODE_PATH.
    const std::string nodeModules = LocalServers::testsDirectory() + "/node/node_modules";
    if (!std::filesystem::exists(nodeModules + "/ws")) GTEST_SKIP() << "npm ws is not installed (tests/node/install)";
    const auto result = NetworkNamespace::run(
        {"/usr/bin/env", "node", LocalServers::testsDirectory() + "/webservice/ws_peer.js", "ws://127.0.0.1:" + std::to_string(port_) + "/ws"},
        {{"NODE_PATH", nodeModules}});
    EXPECT_NE(result.output.find("{\"messages\":[\"hello\",\"abcd\"],\"pong\":true,\"closeCode\":4001}"), std::string::npos)
        << result.output;
}

TEST_F(WebServiceServerTests, WebSocketJSONWithoutReadHandlerReachesTheEventHandler) {
    std::mutex mutex;
    std::vector<Value> events;
    // The handler may be called on another thread than the test's, so each access to events takes
    // the mutex, the waiting conditions included.
    service_->registerEventHandler([&](const auto&, const auto&, const Value& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    });
    service_->registerMethod("GET", "/events", [](const RequestPointer& request, const InstancePointer&) { return webSocketUpgrade(request); });
    {
        RawClient client(port_);
        client.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        EXPECT_EQ(statusOf(client.readResponse()), 101);
        // Two frames in one write: the server has to split them, and the second, which is no JSON,
        // must not stop it from handling the connection further.
        client.send(maskedTextFrame("{\"a\":1}") + maskedTextFrame("nope"));
        // Waits for the connect event and the JSON object while the client is still open. Leaving
        // the block closes the client, so the disconnect can only come as the third event.
        waitFor([&] { std::lock_guard lock(mutex); return events.size() >= 2; }, 30);
    }
    waitFor([&] { std::lock_guard lock(mutex); return events.size() >= 3; }, 30);
    std::lock_guard lock(mutex);
    ASSERT_EQ(events.size(), 3u);  // connect, the JSON object, disconnect; "nope" is dropped
    EXPECT_EQ(events[0].objectForKey("type").asInteger(), 1);
    EXPECT_EQ(events[1].objectForKey("a").asInteger(), 1);
    EXPECT_EQ(events[2].objectForKey("type").asInteger(), 2);
}

// A connection's events reach the handler one at a time and in the order they happened: the
// connection first, each message in turn, the close last (the hub acts on a handset's subscription
// only while it is connected).
TEST_F(WebServiceServerTests, AConnectionsEventsReachTheHandlerInTheirOrder) {
    std::mutex mutex;
    std::vector<Value> events;
    std::atomic<int> inHandler{0};
    std::atomic<bool> overlapped{false};
    service_->registerEventHandler([&](const auto&, const auto&, const Value& event) {
        // fetch_add returns the value from before, so anything but 0 means that another call is
        // inside at this moment. It is counted outside the mutex on purpose: calls waiting for the
        // lock are inside the handler too and must be noticed.
        if (inHandler.fetch_add(1) != 0) overlapped = true;
        {
            std::lock_guard lock(mutex);
            events.push_back(event);
        }
        inHandler.fetch_sub(1);
    });
    service_->registerMethod("GET", "/events", [](const RequestPointer& request, const InstancePointer&) { return webSocketUpgrade(request); });
    constexpr std::size_t messages = 200;
    const auto received = [&](std::size_t count) {
        return waitFor([&] { std::lock_guard lock(mutex); return events.size() >= count; }, 30);
    };
    {
        RawClient client(port_);
        client.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        ASSERT_EQ(statusOf(client.readResponse()), 101);
        // All 200 frames go out in one write, so the server gets many messages at once, which is
        // when they could be handed on side by side or out of order.
        std::string frames;
        for (std::size_t i = 0; i < messages; ++i) frames += maskedTextFrame("{\"n\":" + std::to_string(i) + "}");
        ASSERT_TRUE(client.send(frames));
        // 200 messages and the connect event make 201. The client stays open until they have
        // arrived, and the disconnect, awaited after the block, is number 202.
        received(messages + 1);
    }
    received(messages + 2);
    std::lock_guard lock(mutex);
    ASSERT_EQ(events.size(), messages + 2);
    EXPECT_EQ(events.front().objectForKey("type").asInteger(), 1);
    std::vector<std::int64_t> order, expected;
    // The connect event comes first, so message i is expected at index i + 1. An event without a
    // number counts as -1, which matches no expected value and shows its place when the lists are
    // compared.
    for (std::size_t i = 0; i < messages; ++i) {
        order.push_back(events[i + 1].objectForKey("n").asInteger().value_or(-1));
        expected.push_back(static_cast<std::int64_t>(i));
    }
    EXPECT_EQ(order, expected);
    EXPECT_EQ(events.back().objectForKey("type").asInteger(), 2);
    EXPECT_FALSE(overlapped.load());
}

// An idle WebSocket is ended with a Close frame (normal closure, 1000) before the connection goes,
// so that its client ends cleanly instead of finding the connection dropped.
TEST_F(WebServiceServerTests, AnIdleWebSocketGetsACloseFrameBeforeTheConnectionEnds) {
    std::mutex mutex;
    // Weak, so that the test does not itself keep the connection alive while it waits for it to
    // end.
    std::weak_ptr<TovrinWebServiceConnection> upgraded;
    service_->registerMethod("GET", "/idle", [&](const RequestPointer& request, const InstancePointer&) {
        std::lock_guard lock(mutex);
        upgraded = request->connection();
        return webSocketUpgrade(request);
    });
    RawClient client(port_);
    client.send("GET /idle HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    ASSERT_EQ(statusOf(client.readResponse()), 101);
    {
        // The streams' 120 s, made short: the connection was written to, so its time-out is set.
        std::lock_guard lock(mutex);
        const auto connection = upgraded.lock();
        ASSERT_TRUE(connection);
        connection->setIdleTimeout(0.2);
    }
    // Replaces the client's 15 seconds, so that a slow machine does not end the wait before the
    // server does.
    timeval patient{120, 0};
    setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &patient, sizeof patient);
    std::string received;
    bool ended = false;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::recv(client.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            // Only zero bytes are an orderly end. A time-out or a reset gives a negative result
            // and leaves ended false, though the close frame may have arrived.
            ended = n == 0;
            break;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
    // 0x88 is a final close frame and 2 its length. The status stands high byte first: 0x03E8 is 3
    // * 256 + 232 = 1000.
    EXPECT_EQ(received, (std::string{char(0x88), char(0x02), char(0x03), char(0xE8)}));
    EXPECT_TRUE(ended) << "the connection stays open after the close frame";
}

TEST_F(WebServiceServerTests, TLSWithCurlAndOpenSSL) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl", "openssl"}, &whyNot)) GTEST_SKIP() << whyNot;
    const auto tls = service_->startListeningOnPort(0, true);
    ASSERT_TRUE(tls && tls->isListening());
    const std::string port = std::to_string(tls->listenPort());
    EXPECT_EQ(service_->sslPort(), tls->listenPort());

    const auto curl = shell("curl -sS -k https://127.0.0.1:" + port + "/hello https://127.0.0.1:" + port + "/hello");
    EXPECT_EQ(curl.output, "hellohello");
    const auto tls12 = shell("timeout 10 openssl s_client -connect 127.0.0.1:" + port + " -tls1_2 2>&1");
    EXPECT_NE(tls12.output.find("Protocol  : TLSv1.2"), std::string::npos) << tls12.output;
    // The lowered security level lets openssl offer TLS 1.1 at all. At its usual level the client
    // might refuse by itself, and the check would say nothing about the server.
    const auto tls11 = shell("timeout 10 openssl s_client -connect 127.0.0.1:" + port + " -tls1_1 -cipher DEFAULT@SECLEVEL=0 2>&1");
    EXPECT_NE(tls11.output.find("Cipher is (NONE)"), std::string::npos) << tls11.output;

    // The identity is this installation's own, readable by its owner alone.
    for (const auto& file : {TovrinWebServiceIdentity::certificateFile(), TovrinWebServiceIdentity::privateKeyFile()}) {
        // The mask leaves only the read, write and execute bits of owner, group and others. They
        // must equal owner read and write exactly, so a missing bit fails as well as an extra one.
        const auto permissions = std::filesystem::status(file).permissions();
        EXPECT_EQ(permissions & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write) << file;
    }
}

// Someone removed the identity files while the hub runs: the next handshake makes a new identity
// instead of failing every TLS connection until a restart.
TEST_F(WebServiceServerTests, ATLSIdentityRemovedWhileRunningIsMadeAgainAtTheNextHandshake) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl", "openssl"}, &whyNot)) GTEST_SKIP() << whyNot;
    const auto tls = service_->startListeningOnPort(0, true);
    ASSERT_TRUE(tls && tls->isListening());
    const std::string port = std::to_string(tls->listenPort());
    const std::string hello = "curl -sS -k --max-time 20 https://127.0.0.1:" + port + "/hello";
    // The first request shows that the old identity works before it is taken away, so a failure
    // further down is due to the removal.
    ASSERT_EQ(shell(hello).output, "hello");
    const std::optional<std::string> before = TovrinWebServiceIdentity::certificatePEM();
    ASSERT_TRUE(before);
    ASSERT_TRUE(tls->certificate());

    for (const auto& file : {TovrinWebServiceIdentity::certificateFile(), TovrinWebServiceIdentity::privateKeyFile()}) {
        ASSERT_TRUE(std::filesystem::remove(file)) << file;
    }
    EXPECT_EQ(shell(hello).output, "hello");
    const std::optional<std::string> after = TovrinWebServiceIdentity::certificatePEM();
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *before);
    // What the handshake presents is the new certificate, and the instance hands out that one too.
    const auto presented = shell("(timeout 10 openssl s_client -connect 127.0.0.1:" + port + " </dev/null 2>/dev/null | openssl x509)");
    EXPECT_EQ(presented.output, *after);
    // Compares two optionals: an instance that had no certificate to give would differ from the
    // new one and fail here too.
    EXPECT_EQ(tls->certificate(), after);
    for (const auto& file : {TovrinWebServiceIdentity::certificateFile(), TovrinWebServiceIdentity::privateKeyFile()}) {
        const auto permissions = std::filesystem::status(file).permissions();
        EXPECT_EQ(permissions & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write) << file;
    }
    // Its certificate went to the configuration on the main queue; run it here, within this test.
    bool drained = false;
    RunLoop::main().perform([&] { drained = true; });
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return drained; }, 10));
}

TEST_F(WebServiceServerTests, BrowserChecksOfTheGate) {
    const std::string cookie = service_->authenticator().authenticationCookieForServerURL(std::nullopt)->value;
    // The Host rows cover names and addresses of the home network, including an address with fewer
    // parts and one with an octal part: 0177 is 64 + 56 + 7 = 127. A foreign host passes only with
    // the right cookie. The Origin rows are refused for POST alone, and an Origin of "null" counts
    // as foreign.
    struct Case {
        std::string request;
        int status;
    } cases[] = {
        {"GET /hello HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n", 200},
        {"GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
        {"GET /hello HTTP/1.1\r\nHost: hub.local\r\n\r\n", 200},
        {"GET /hello HTTP/1.1\r\nHost: [::1]:47147\r\n\r\n", 200},
        // Any address the address reader takes, in its plain form or not; never a number beyond it.
        {"GET /hello HTTP/1.1\r\nHost: 192.168.1.5:47147\r\n\r\n", 200},
        {"GET /hello HTTP/1.1\r\nHost: 127.1\r\n\r\n", 200},
        {"GET /hello HTTP/1.1\r\nHost: 0177.0.0.1\r\n\r\n", 200},
        {"GET /hello HTTP/1.1\r\nHost: 256.0.0.1\r\n\r\n", 403},
        {"GET /hello HTTP/1.1\r\nHost: 1.2.3.4.5\r\n\r\n", 403},
        {"GET /hello HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403},         // DNS rebinding
        {"GET /hello HTTP/1.1\r\nHost: evil.example\r\nCookie: ra=" + cookie + "\r\n\r\n", 200},
        {"GET /hello HTTP/1.1\r\nHost: evil.example\r\nCookie: ra=0000\r\n\r\n", 403},
        {"POST /change HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n\r\n", 403},
        {"POST /change HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: null\r\nContent-Length: 0\r\n\r\n", 403},
        {"POST /change HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1:8080\r\nContent-Length: 0\r\n\r\n", 200},
        {"POST /change HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://hub.local\r\nContent-Length: 0\r\n\r\n", 200},
        // Pages on names that begin with a home address are on the internet.
        {"POST /change HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1.attacker.example\r\nContent-Length: 0\r\n\r\n", 403},
        {"POST /change HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://192.168.77.1.evil.example:8080\r\nContent-Length: 0\r\n\r\n", 403},
        {"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n\r\n", 200},  // reading is not changing
    };
    for (const auto& c : cases) {
        RawClient client(port_);
        client.send(c.request);
        EXPECT_EQ(statusOf(client.readResponse()), c.status) << c.request;
    }
}

TEST_F(WebServiceServerTests, PeersOutsideTheHomeNetworkOnlyOnTheTLSPortWithRemoteAccess) {
    const auto tls = service_->startListeningOnPort(0, true);
    ASSERT_TRUE(tls);
    // The question is put to the instances directly, as a real peer from outside cannot be had on
    // loopback. Remote access opens the TLS port only: the plain one refuses the outside address
    // before and after the switch, while local peers get in with it off.
    TovrinWebServiceInstance::setRemoteAccessEnabledForTesting(false);
    EXPECT_FALSE(instance_->listenerShouldAcceptConnectionFrom("203.0.113.9", false, -1));
    EXPECT_FALSE(tls->listenerShouldAcceptConnectionFrom("203.0.113.9", false, -1));
    EXPECT_TRUE(instance_->listenerShouldAcceptConnectionFrom("127.0.0.1", true, -1));
    EXPECT_TRUE(tls->listenerShouldAcceptConnectionFrom("169.254.3.4", true, -1));
    TovrinWebServiceInstance::setRemoteAccessEnabledForTesting(true);
    EXPECT_FALSE(instance_->listenerShouldAcceptConnectionFrom("203.0.113.9", false, -1));
    EXPECT_TRUE(tls->listenerShouldAcceptConnectionFrom("203.0.113.9", false, -1));
}

TEST_F(WebServiceServerTests, ExternalRequestsNeedTheCookie) {
    TovrinWebServiceRequest::Peer outside;
    outside.address = "203.0.113.9";
    // Builds a request from its text as if it had come from the outside peer, without a socket. It
    // can then be given to the API directly, past the check a listener makes of its peers.
    const auto make = [&](const std::string& head) {
        return TovrinWebServiceRequest::requestWithData(std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()), outside);
    };
    auto& api = service_->api();
    api.addNoAuthPath("/hello");
    EXPECT_EQ(api.handleRequest(make("GET /hello HTTP/1.1\r\nHost: hub.example.org\r\n\r\n"), instance_)->statusCode(), 200);
    const auto refused = api.handleRequest(make("GET /missing HTTP/1.1\r\nHost: hub.example.org\r\n\r\n"), instance_);
    EXPECT_EQ(refused->statusCode(), 401);  // before the route lookup: not 404
    // Compares the text and not the parsed object, so the order of the keys is checked as well:
    // data, code, status, message.
    EXPECT_EQ(stringFromBytes(*refused->bodyData()), "{\"data\":\"Unauthorized\",\"code\":401,\"status\":\"fail\",\"message\":\"Authentication is required\"}");
    const std::string cookie = service_->authenticator().authenticationCookieForServerURL(std::nullopt)->value;
    // The same cookie opens a path that is not on the list of those without authentication, and
    // after clearAuthenticationCookies() it must be refused. The request text is unchanged, so
    // only the forgotten cookie can make the difference.
    EXPECT_EQ(api.handleRequest(make("GET /slow/0 HTTP/1.1\r\nHost: hub.example.org\r\nCookie: ra=" + cookie + "\r\n\r\n"), instance_)
                  ->statusCode(),
              200);
    // A change of the remote-access agent forgets every cookie.
    service_->authenticator().clearAuthenticationCookies();
    EXPECT_EQ(api.handleRequest(make("GET /slow/0 HTTP/1.1\r\nHost: hub.example.org\r\nCookie: ra=" + cookie + "\r\n\r\n"), instance_)
                  ->statusCode(),
              401);
}

TEST_F(WebServiceServerTests, RedirectToTheTLSPort) {
    TovrinWebServiceRequest::Peer local;
    local.address = "127.0.0.1";
    local.localNetwork = true;
    const std::string head = "GET /api/v1/stream HTTP/1.1\r\nHost: 192.168.1.20:47147\r\n\r\n";
    const auto request = TovrinWebServiceRequest::requestWithData(std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()), local);
    auto& api = service_->api();
    // Without a TLS listener the redirect names a fixed port, 47148; once one runs, it names the
    // port that listener really has. In both cases the host and path are the request's own and the
    // port in its Host header is replaced.
    EXPECT_EQ(api.sslRedirectResponseForRequest(request)->headerValue("Location"), "https://192.168.1.20:47148/api/v1/stream");
    const auto tls = service_->startListeningOnPort(0, true);
    EXPECT_EQ(api.sslRedirectResponseForRequest(request)->headerValue("Location"),
              "https://192.168.1.20:" + std::to_string(tls->listenPort()) + "/api/v1/stream");
}

TEST_F(WebServiceServerTests, ManyConnectCloseCyclesLeaveNothingBehind) {
    // The figure before the first cycle is the one to return to. With 10000 cycles even a
    // descriptor lost now and then adds up to a clear difference.
    const std::size_t before = openDescriptorCount();
    for (int i = 0; i < 10000; ++i) {
        RawClient client(port_);
        ASSERT_TRUE(client.connected()) << i;
    }
    EXPECT_TRUE(waitFor([&] { return instance_->countOfActiveClientConnections() == 0; }, 30));
    // Polled, as the server closes its end some time after the client has gone.
    EXPECT_TRUE(waitFor([&] { return openDescriptorCount() <= before; }, 30)) << openDescriptorCount() << " > " << before;
}

TEST_F(WebServiceServerTests, StoppingClosesConnectionsWithoutEventsAndFreesThePort) {
    std::atomic<int> disconnects{0};
    service_->registerEventHandler([&](const auto&, const auto&, const Value& event) {
        if (event.objectForKey("type").asInteger() == 2) ++disconnects;
    });
    RawClient client(port_);
    // A connection counts once the server has accepted it, which may be later than the client's
    // connect. Stopping before that would test a service without connections.
    ASSERT_TRUE(waitFor([&] { return instance_->countOfActiveClientConnections() == 1; }));
    const std::uint16_t port = port_;
    service_->stopListening();
    // Read at once, without waitFor: the connections have to be gone when stopListening() returns,
    // not some time after it.
    EXPECT_EQ(instance_->countOfActiveClientConnections(), 0u);
    EXPECT_EQ(client.readAll(), "");  // closed without a reply
    // Gives a late disconnect event time to arrive, as the check that follows can only prove that
    // none has come so far.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(disconnects.load(), 0);
    // The port is free again: another socket can listen on it (address reuse only passes the
    // closed connection's TIME_WAIT, never a listening socket).
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST_F(WebServiceServerTests, AConnectionStillHeldElsewhereDoesNotHoldUpTheStop) {
    // The hub's own events keep a connection on the way to the main queue, which may not turn
    // while the service stops (a stop at start-up or shut-down runs on the main thread).
    std::mutex mutex;
    // An owning pointer, which keeps the connection alive through the whole stop. A service that
    // waited for its last connection to be destroyed would find this one still there.
    std::shared_ptr<TovrinWebServiceConnection> held;
    service_->registerEventHandler([&](const auto&, const std::shared_ptr<TovrinWebServiceConnection>& connection, const Value&) {
        std::lock_guard lock(mutex);
        if (connection) held = connection;
    });
    RawClient client(port_);
    ASSERT_TRUE(client.send("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_NE(client.readResponse().find("hello"), std::string::npos);
    waitFor([&] { std::lock_guard lock(mutex); return held != nullptr; }, 30);
    // Starts after the request was served and before the stop, so the text searched below covers
    // what the stop writes.
    LogCapture log;
    service_->stopListening();
    EXPECT_EQ(log.text().find("still held"), std::string::npos) << log.text();
    std::lock_guard lock(mutex);
    // Confirms that the connection really was held during the stop; without it the silence of the
    // log would prove nothing.
    EXPECT_TRUE(held);
}

TEST_F(WebServiceServerTests, AListeningPortIsNotShared) {
    // Even a process asking for address and port reuse cannot bind the port while the hub listens.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Linux shares a port through SO_REUSEPORT only when each socket on it has asked for that. A
    // bind that succeeded here would therefore mean that the listener had asked for it too.
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    // And a second start on the same port is ignored.
    EXPECT_FALSE(service_->startListeningOnPort(port_, false));
    // The refused start must not leave a second, idle instance in the service's list either.
    EXPECT_EQ(service_->instances().size(), 1u);
}

TEST_F(WebServiceServerTests, WebSocketFramesBreakingTheRulesCloseWithTheirStatus) {
    // The first frame lacks the 0x80 in its length byte that announces a mask. The second adds
    // 0x40, a reserved bit, to 0x81. The third is in order as a frame, but its single byte 0xFF,
    // unchanged by a mask of zeros, cannot occur in UTF-8. The codes are 0x03EA = 1002 and 0x03EF
    // = 1007.
    struct Case {
        std::string frame;
        std::string closeCode;
    } cases[] = {
        {std::string{char(0x81), char(0x02), 'h', 'i'}, std::string{char(0x03), char(0xEA)}},                // unmasked: 1002
        {std::string{char(0xC1), char(0x80), 1, 2, 3, 4}, std::string{char(0x03), char(0xEA)}},              // reserved bit: 1002
        {std::string{char(0x81), char(0x81), 0, 0, 0, 0, char(0xFF)}, std::string{char(0x03), char(0xEF)}},  // not UTF-8: 1007
    };
    for (const auto& c : cases) {
        RawClient client(port_);
        client.send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        ASSERT_EQ(statusOf(client.readResponse()), 101);
        client.send(c.frame);
        // A server close frame (0x88, length 2) with the code, then the end of the connection.
        const std::string expected = std::string{char(0x88), char(0x02)} + c.closeCode;
        // readAll() returns at the end of the connection, so equality proves both that the close
        // frame is the only thing sent and that nothing is echoed before it.
        EXPECT_EQ(client.readAll(), expected);
    }
}

TEST_F(WebServiceServerTests, SecretsInMessagesAndRequestLinesStayOutOfTheLog) {
    LogCapture log;
    RawClient client(port_);
    client.send("GET /hello?pairing_token=S3CRET-0&x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(statusOf(client.readResponse()), 200);
    client.send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    ASSERT_EQ(statusOf(client.readResponse()), 101);
    // A handset's sync request carrying a device record, and a message that is no JSON.
    client.send(maskedTextFrame(R"({"type":3,"params":{"devices":[{"name":"TV","auth1":"S3CRET-1","auth2":"S3CRET-2","password":"S3CRET-3"}]}})"));
    client.send(maskedTextFrame("S3CRET-4 in plain text"));
    // The plain text message is 8 + 14 = 22 bytes long and is logged by its size alone. It was
    // sent last, so once this appears the earlier message is in the log too, and the searches
    // below look at a complete text.
    ASSERT_TRUE(waitFor([&] { return log.text().find("<22 bytes>") != std::string::npos; })) << log.text();
    const std::string text = log.text();
    // All the marked values start with the same word, so one search covers the query, the device
    // record and the plain text.
    EXPECT_EQ(text.find("S3CRET"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("name":"TV","auth1":"<redacted>","auth2":"<redacted>","password":"<redacted>")"), std::string::npos) << text;
    EXPECT_NE(text.find("/hello?pairing_token=<redacted>&x=<redacted>"), std::string::npos) << text;
}

TEST_F(WebServiceServerTests, TLSOffersForwardSecretSuitesOnlyAndResumesSessions) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"openssl"}, &whyNot)) GTEST_SKIP() << whyNot;
    const auto tls = service_->startListeningOnPort(0, true);
    ASSERT_TRUE(tls && tls->isListening());
    const std::uint16_t port = tls->listenPort();

    // Each row limits what the client offers, and the line openssl prints tells what came of it. A
    // null pointer stands for a refusal, where openssl reports that there is no cipher.
    struct Case {
        const char* options;
        const char* negotiated;  // nullptr: refused
    } cases[] = {
        {"-tls1_2", "New, TLSv1.2, Cipher is ECDHE-RSA-AES256-GCM-SHA384"},
        {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", "New, TLSv1.2, Cipher is ECDHE-RSA-AES128-GCM-SHA256"},
        {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", "New, TLSv1.2, Cipher is ECDHE-RSA-CHACHA20-POLY1305"},
        {"-tls1_3", "New, TLSv1.3, Cipher is TLS_AES_256_GCM_SHA384"},
        {"-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", "New, TLSv1.3, Cipher is TLS_CHACHA20_POLY1305_SHA256"},
        // RSA key transport and CBC suites are gone.
        {"-tls1_2 -cipher AES256-SHA256", nullptr},
        {"-tls1_2 -cipher AES128-GCM-SHA256", nullptr},
        {"-tls1_2 -cipher ECDHE-RSA-AES128-SHA256", nullptr},
        {"-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", nullptr},
        {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", nullptr},
    };
    for (const Case& c : cases) {
        const std::string output = opensslClient(port, c.options);
        if (c.negotiated) {
            EXPECT_NE(output.find(c.negotiated), std::string::npos) << c.options << "\n" << output;
        } else {
            EXPECT_NE(output.find("Cipher is (NONE)"), std::string::npos) << c.options << "\n" << output;
        }
    }
    EXPECT_NE(opensslClient(port, "-tls1_2").find("Server Temp Key: X25519"), std::string::npos);

    // One context for every connection: a session of one connection resumes on the next.
    const std::string session = Directories::temporaryDirectory() + "/tls-session.pem";
    // The first connection writes its session to the file and the next offers it. "Reused" instead
    // of "New" means that the server accepted it, which it can only do if what it needs to
    // recognise the session outlives the connection.
    const std::string first = opensslClient(port, "-tls1_2 -sess_out " + session);
    ASSERT_NE(first.find("New, TLSv1.2"), std::string::npos) << first;
    const std::string resumed = opensslClient(port, "-tls1_2 -sess_in " + session);
    EXPECT_NE(resumed.find("Reused, TLSv1.2"), std::string::npos) << resumed;
    // Without tickets the client has nothing but an identifier to offer, so the session itself
    // must have been kept on the server's side. This is a different way of resuming from the one
    // above and has to be tried separately.
    const std::string withoutTicket = opensslClient(port, "-tls1_2 -no_ticket -sess_out " + session);
    ASSERT_NE(withoutTicket.find("New, TLSv1.2"), std::string::npos) << withoutTicket;
    const std::string byIdentifier = opensslClient(port, "-tls1_2 -no_ticket -sess_in " + session);
    EXPECT_NE(byIdentifier.find("Reused, TLSv1.2"), std::string::npos) << byIdentifier;
}

TEST_F(WebServiceServerTests, TLSConnectionsShareOneContextUntilTheIdentityChanges) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl", "openssl"}, &whyNot)) GTEST_SKIP() << whyNot;
    const auto tls = service_->startListeningOnPort(0, true);
    ASSERT_TRUE(tls && tls->isListening());
    const std::uint16_t port = tls->listenPort();
    const std::string before = presentedFingerprint(port);
    ASSERT_NE(before.find("Fingerprint="), std::string::npos) << before;

    // The identity files are not read for each connection: with another pair written over them
    // behind the hub's back, connections are still served with the identity read at the start.
    const std::string certificate = TovrinWebServiceIdentity::certificateFile();
    const std::string key = TovrinWebServiceIdentity::privateKeyFile();
    const std::string other = Directories::temporaryDirectory() + "/other-identity";
    // The replacement is a complete pair that would work by itself, so a server that did read the
    // files again would present the other certificate rather than fail.
    ASSERT_TRUE(shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=other -keyout '" + other + ".key' -out '" + other +
                      ".pem'")
                    .succeeded());
    const auto copy = std::filesystem::copy_options::overwrite_existing;
    // The identity belongs to the installation and not to this test alone, so both files are set
    // aside before they are overwritten.
    std::filesystem::copy_file(certificate, other + ".kept.pem", copy);
    std::filesystem::copy_file(key, other + ".kept.key", copy);
    std::filesystem::copy_file(other + ".pem", certificate, copy);
    std::filesystem::copy_file(other + ".key", key, copy);
    // The answer and the fingerprint are taken while the foreign pair is in place, and compared
    // only after the files have been put back.
    const auto served = shell("curl -sS -k https://127.0.0.1:" + std::to_string(port) + "/hello");
    const std::string presented = presentedFingerprint(port);
    std::filesystem::copy_file(other + ".kept.pem", certificate, copy);
    std::filesystem::copy_file(other + ".kept.key", key, copy);
    EXPECT_EQ(served.output, "hello");
    EXPECT_EQ(presented, before);

    // A new identity is presented from the next connection on.
    ASSERT_TRUE(TovrinWebServiceIdentity::generateNewIdentity());
    const std::string after = presentedFingerprint(port);
    EXPECT_NE(after, before);
    // Both texts come from the same openssl command with the same options, once from the
    // connection and once from the file, so they can be compared as they are.
    EXPECT_EQ(after, shell("openssl x509 -noout -fingerprint -sha256 -in '" + certificate + "'").output);
}

TEST_F(WebServiceServerTests, ARequestIsFromTheHubWhenItsPeerIsTheHubsPrimaryAddressAtTheTime) {
    // The test runs twice. The outer run builds a network namespace and starts this same test
    // inside it, then reports that result; the inner run skips this branch and does the checks
    // below, where addresses and routes can be changed without touching the machine's own.
    if (!NetworkNamespace::isInnerRun()) {
        std::string whyNot;
        const auto ns = NetworkNamespace::create(&whyNot);
        if (!ns) GTEST_SKIP() << whyNot;
        std::string output;
        ASSERT_TRUE(ns->buildHomeNetwork(&output)) << output;
        const auto result = ns->rerunCurrentTestInside();
        EXPECT_TRUE(result.succeeded()) << result.output;
        return;
    }
    service_->registerMethod("GET", "/self", [this](const RequestPointer& request, const InstancePointer&) {
        return TovrinWebServiceResponse::responseWithData(bytesFromString(service_->api().isRequestSelf(request) ? "self" : "other"));
    });
    const auto answer = [](RawClient& client) {
        client.send("GET /self HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const std::string response = client.readResponse();
        return response.substr(response.find("\r\n\r\n") + 4);
    };
    // The home network's address is the hub's primary one; loopback is this computer but not it.
    RawClient fromHub(port_, "192.168.1.20");
    EXPECT_EQ(answer(fromHub), "self");
    RawClient overLoopback(port_);
    EXPECT_EQ(answer(overLoopback), "other");

    // The default route moves to another network: the same connection is no longer the hub's.
    const auto moved = shell("PATH=$PATH:/usr/sbin:/sbin; ip addr add 10.7.0.5/24 dev v1 && ip route replace default via 10.7.0.1 dev v1");
    ASSERT_TRUE(moved.succeeded()) << moved.output;
    // fromHub is still the old connection with its old address. The answer has changed, so the
    // comparison is made anew for each request and not once when the connection is accepted.
    EXPECT_EQ(answer(fromHub), "other");
    RawClient fromNewAddress(port_, "10.7.0.5");
    EXPECT_EQ(answer(fromNewAddress), "self");
}

TEST_F(WebServiceServerTests, ConnectionsAreCappedWithRoomKeptForTheHomeNetwork) {
    // In a namespace whose home network is 192.168.1.0/24, peers on 127.0.0.2 and up are outside it.
    std::string whyNot;
    const auto ns = NetworkNamespace::create(&whyNot);
    if (!ns) GTEST_SKIP() << whyNot;
    std::string output;
    ASSERT_TRUE(ns->buildHomeNetwork(&output)) << output;
    TovrinWebServiceInstance::setRemoteAccessEnabledForTesting(true);
    // In order: five connections in all, two from outside the home network, one for each outside
    // peer. Numbers this small let each limit be reached by itself in the steps below.
    TovrinWebServiceInstance::setConnectionLimitsForTesting(TovrinWebServiceInstance::ConnectionLimits{5, 2, 1});
    std::string error;
    // The service is created inside, as its listener must belong to the namespace; the fixture's
    // own service is of no use here.
    const bool ran = ns->runInside([&] {
        const auto service = TovrinWebService::make();
        const auto tls = service->startListeningOnPort(0, true);
        ASSERT_TRUE(tls && tls->isListening());
        const std::uint16_t port = tls->listenPort();
        const auto held = [&](std::size_t count) { return waitFor([&] { return tls->countOfActiveClientConnections() == count; }); };
        const auto refused = [](RawClient& client) { return client.closedByServer(); };

        // Held by pointer so that this one connection can be ended in the middle of the test while
        // the others stay.
        auto first = std::make_unique<RawClient>(port, "127.0.0.2");
        ASSERT_TRUE(held(1));
        RawClient secondFromTheSamePeer(port, "127.0.0.2");
        EXPECT_TRUE(refused(secondFromTheSamePeer));
        RawClient otherPeer(port, "127.0.0.3");
        ASSERT_TRUE(held(2));
        RawClient thirdOutside(port, "127.0.0.4");
        EXPECT_TRUE(refused(thirdOutside));
        // Still two: the refused connections have not taken a place, or the limits would fill up
        // with clients that were turned away.
        EXPECT_EQ(tls->countOfActiveClientConnections(), 2u);

        // The home network keeps the rest of the total.
        std::vector<std::unique_ptr<RawClient>> home;
        // Three from the home network and the two from outside make five. They all come from the
        // same address, so the limit of one for each peer does not apply to them.
        for (int i = 0; i < 3; ++i) home.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(held(5));
        RawClient beyondTheTotal(port);
        EXPECT_TRUE(refused(beyondTheTotal));

        // A place given back is taken again.
        first.reset();
        ASSERT_TRUE(held(4));
        // The same source was refused as the third from outside. Now only one outside peer is
        // left, so it fits within the limit of two and brings the total from four back to five.
        RawClient afterwards(port, "127.0.0.4");
        EXPECT_TRUE(held(5));
        service->stopListening();
    }, &error);
    // Comes before the assertion, which would leave the function on failure and hand the small
    // limits on to the next test.
    TovrinWebServiceInstance::setConnectionLimitsForTesting(std::nullopt);
    ASSERT_TRUE(ran) << error;
}
