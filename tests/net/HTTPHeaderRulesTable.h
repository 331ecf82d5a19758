#pragma once
// One table of HTTP/1 header rules, fed to every reader of HTTP/1 messages in the hub: the
// response readers (URLConnection, a command controller's own link) and the request readers (the
// device push listener, the web service), and HTTPMessageReader itself (net/HTTPMessageReader.h,
// which the push listener and URLConnection read with; URLConnection with its link's options: bare
// LFs in a head, and chunk-size lines of 1,024 bytes at most). Each row is the fields of one message
// and its body; each column is what one reader makes of it, so that a difference between readers is
// written here.
//
// The response readers get "HTTP/1.1 200 OK\r\n" + fields + "\r\n" + body from a peer that closes
// after sending; the request readers get "NOTIFY /notify HTTP/1.1\r\n" + fields + "\r\n" + body from
// a peer that stays open. SSDP (the discovery browser, discovery/SSDPMessage.h) gets the response
// as one datagram and keeps no body: every line of the datagram split at CRLF, white space before
// a name skipped, that has a colon and a value after it gives the record's "R-" + the name in
// upper case as written; a later line of a name replaces an earlier one.
//
// Outcomes: the body handed on ("hello"), "raw" (the body as sent, not decoded), "gzip data" (the
// body de-chunked but not inflated), "whole reply"
// (head and body, as a device link hands on a body read until close), "nothing" (complete without
// a body), or how the reader refused: "error <name>" (URLConnection), "failed <code>" (a device
// link's error code), "dropped" or "unanswered" (the push listener closed it with no answer),
// "refused <status>" (the web service), "incomplete" (still waiting for more); for SSDP, the record's
// entries in their order ("R-CONTENT-LENGTH=5; ...") or "nothing".
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Compression.h"
#include "platform/Value.h"

struct HTTPHeaderRule {
    const char* name;
    std::string fields;  // header lines, each ending in CRLF, without the blank line
    std::string body;
    const char* urlConnection;
    const char* deviceLink;
    const char* pushListener;
    const char* webService;
    const char* reader;
    const char* ssdp;
};

inline std::string chunkedHello() { return "5\r\nhello\r\n0\r\n\r\n"; }

inline std::string gzippedHello() {
    const std::optional<Bytes> packed = gzipCompress(bytesFromString("hello"));
    return packed ? stringFromBytes(*packed) : std::string();
}

inline std::string chunkedBodyOf(const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", data.size());
    return std::string(size) + "\r\n" + data + "\r\n0\r\n\r\n";
}

inline const std::vector<HTTPHeaderRule>& httpHeaderRules() {
    static const std::vector<HTTPHeaderRule> rules = {
        // name, fields, body: URLConnection, device link, push listener, web service, HTTPMessageReader (a response), SSDP
        {"a plain length", "Content-Length: 5\r\n", "hello", "hello", "hello", "hello", "hello", "hello", "R-CONTENT-LENGTH=5"},
        {"a garbage length", "Content-Length: abc\r\n", "hello", "error parse", "failed 20", "dropped", "refused 400", "dropped", "R-CONTENT-LENGTH=abc"},
        {"a length with a plus sign", "Content-Length: +5\r\n", "hello", "error parse", "failed 20", "dropped", "refused 400", "dropped", "R-CONTENT-LENGTH=+5"},
        {"a negative length", "Content-Length: -5\r\n", "hello", "error parse", "failed 20", "dropped", "refused 400", "dropped", "R-CONTENT-LENGTH=-5"},
        {"a length as a list", "Content-Length: 5, 5\r\n", "hello", "hello", "hello", "hello", "hello", "hello", "R-CONTENT-LENGTH=5, 5"},
        {"a doubled equal length", "Content-Length: 5\r\nContent-Length: 5\r\n", "hello", "hello", "hello", "hello", "hello", "hello", "R-CONTENT-LENGTH=5"},
        {"a doubled different length", "Content-Length: 5\r\nContent-Length: 3\r\n", "hello", "error parse", "failed 20", "dropped", "refused 400", "dropped", "R-CONTENT-LENGTH=3"},
        {"a space before the colon", "Content-Length : 5\r\n", "hello", "error parse", "failed 20", "dropped", "refused 400", "dropped", "R-CONTENT-LENGTH =5"},
        {"a folded length", "Content-Length:\r\n 5\r\n", "hello", "hello", "hello", "hello", "hello", "hello", "nothing"},
        {"a field ending in a bare LF", "X-Note: one\nContent-Length: 5\r\n", "hello", "hello", "failed 20", "dropped", "refused 400", "dropped", "R-X-NOTE=one\nContent-Length: 5"},
        {"a folded other field", "X-Note: one\r\n two\r\nContent-Length: 5\r\n", "hello", "hello", "hello", "hello", "hello", "hello", "R-X-NOTE=one; R-CONTENT-LENGTH=5"},
        {"a folded line that holds a colon", "X-Note: one\r\n Content-Length: 5\r\n", "hello", "hello", "whole reply", "unanswered", "nothing", "hello", "R-X-NOTE=one; R-CONTENT-LENGTH=5"},
        {"an empty value", "X-Note:\r\nContent-Length: 5\r\n", "hello", "hello", "hello", "hello", "hello", "hello", "R-CONTENT-LENGTH=5"},
        {"a line without a colon", "X-Note one\r\nContent-Length: 5\r\n", "hello", "error parse", "failed 20", "dropped", "refused 400", "dropped", "R-CONTENT-LENGTH=5"},
        {"chunked", "Transfer-Encoding: chunked\r\n", chunkedHello(), "hello", "hello", "unanswered", "hello", "hello", "R-TRANSFER-ENCODING=chunked"},
        {"chunked in capitals", "Transfer-Encoding: CHUNKED\r\n", chunkedHello(), "hello", "hello", "unanswered", "hello", "hello", "R-TRANSFER-ENCODING=CHUNKED"},
        {"the coding list gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", chunkedBodyOf(gzippedHello()), "hello", "hello", "unanswered", "gzip data", "gzip data", "R-TRANSFER-ENCODING=gzip, chunked"},
        {"the codings in repeated fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunkedBodyOf(gzippedHello()), "hello", "hello", "unanswered", "gzip data", "gzip data", "R-TRANSFER-ENCODING=chunked"},
        {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunkedHello(), "error parse", "failed 20", "dropped", "refused 400", "dropped", "R-TRANSFER-ENCODING=chunked; R-CONTENT-LENGTH=5"},
        {"a chunk-size line of 2,000 bytes", "Transfer-Encoding: chunked\r\n", "5;" + std::string(2000, 'x') + "\r\nhello\r\n0\r\n\r\n", "error encoding", "hello", "unanswered", "hello", "hello", "R-TRANSFER-ENCODING=chunked"},
        {"a chunk-size line of 5,000 bytes", "Transfer-Encoding: chunked\r\n", "5;" + std::string(5000, 'x') + "\r\nhello\r\n0\r\n\r\n", "error encoding", "failed 24", "unanswered", "hello", "dropped", "R-TRANSFER-ENCODING=chunked"},
        {"an unended chunk-size line of 2,000 bytes", "Transfer-Encoding: chunked\r\n", "5;" + std::string(2000, 'x'), "error encoding", "failed 25", "unanswered", "incomplete", "dropped", "R-TRANSFER-ENCODING=chunked"},
    };
    return rules;
}

// A peer that answers one connection's first request head with `reply`, then closes its side and
// waits (up to 30 s) for the other side to close.
class OneHTTPReplyPeer {
public:
    explicit OneHTTPReplyPeer(std::string reply) : reply_(std::move(reply)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~OneHTTPReplyPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    static bool readable(int fd) {
        pollfd wanted{fd, POLLIN, 0};
        return ::poll(&wanted, 1, 30000) == 1;
    }
    void serve() {
        if (!readable(listener_)) return;
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && readable(connection)) {
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        ::send(connection, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::shutdown(connection, SHUT_WR);
        while (readable(connection) && ::recv(connection, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(connection);
    }

    std::string reply_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

inline std::string responseOfRule(const HTTPHeaderRule& rule) { return "HTTP/1.1 200 OK\r\n" + rule.fields + "\r\n" + rule.body; }

// What a response reader handed on, in the table's words.
inline std::string outcomeOfRuleBody(const std::string& delivered, const HTTPHeaderRule& rule) {
    if (delivered.empty()) return "nothing";
    if (delivered == responseOfRule(rule)) return "whole reply";
    if (delivered == rule.body && rule.body != "hello") return "raw";
    if (delivered == gzippedHello()) return "gzip data";
    return delivered;
}
