#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "webservice/TovrinWebServiceRequest.h"

namespace {

std::span<const std::uint8_t> spanOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TovrinWebServiceRequest::Peer localPeer() {
    TovrinWebServiceRequest::Peer peer;
    peer.address = "127.0.0.1";
    peer.identifier = "127.0.0.1:5000";
    peer.localAddress = "127.0.0.1:47147";
    peer.localNetwork = true;
    return peer;
}

// Feeds the text in pieces of the given sizes (the last piece takes the rest) as a connection would:
// validation once the head is in, a new request for the bytes after a complete one.
struct Fed {
    std::vector<std::shared_ptr<TovrinWebServiceRequest>> complete;
    std::shared_ptr<TovrinWebServiceRequest> refused;
};

Fed feed(std::string_view text, std::size_t pieceSize) {
    Fed fed;
    std::shared_ptr<TovrinWebServiceRequest> current;
    std::size_t position = 0;
    while (position < text.size() && !fed.refused) {
        std::string_view piece = text.substr(position, pieceSize);
        position += piece.size();
        while (!piece.empty()) {
            if (!current) current = TovrinWebServiceRequest::emptyRequestWithPeer(localPeer());
            const std::size_t used = current->appendData(spanOf(piece));
            piece.remove_prefix(used);
            if (current->isOK() && current->isHeaderComplete()) current->validateRequest();
            if (!current->isOK()) {
                fed.refused = current;
                break;
            }
            if (current->expectsAdditionalData()) break;
            fed.complete.push_back(std::exchange(current, nullptr));
        }
    }
    return fed;
}

std::string bodyText(const TovrinWebServiceRequest& request) {
    const auto body = request.bodyData();
    return body ? std::string(body->begin(), body->end()) : std::string("<none>");
}

}  // namespace

TEST(TovrinWebServiceRequestTests, AnySplitGivesTheSameRequests) {
    const std::string text =
        "POST /api/v1/echo?a=1 HTTP/1.1\r\nHost: 127.0.0.1:47147\r\nContent-Length: 10\r\n\r\n0123456789"
        "GET /two HTTP/1.1\r\nHost: h.local\r\nContent-Length: 3\r\n\r\nxyz"
        "PUT /three HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n"
        "DELETE /four HTTP/1.0\r\n\r\n";
    for (std::size_t pieceSize : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{64}, text.size()}) {
        const Fed fed = feed(text, pieceSize);
        ASSERT_FALSE(fed.refused) << pieceSize;
        ASSERT_EQ(fed.complete.size(), 4u) << pieceSize;
        EXPECT_EQ(fed.complete[0]->method(), "POST");
        EXPECT_EQ(fed.complete[0]->url()->absoluteString(), "http://127.0.0.1:47147/api/v1/echo?a=1");
        EXPECT_EQ(bodyText(*fed.complete[0]), "0123456789");
        EXPECT_EQ(fed.complete[0]->bodyBytesRead(), 10);
        // A GET's body is read by its length, never taken for the next request.
        EXPECT_EQ(fed.complete[1]->path(), "/two");
        EXPECT_EQ(bodyText(*fed.complete[1]), "xyz");
        EXPECT_EQ(bodyText(*fed.complete[2]), "Wikipedia");
        EXPECT_EQ(fed.complete[3]->method(), "DELETE");
        EXPECT_EQ(fed.complete[3]->version(), "HTTP/1.0");
        EXPECT_EQ(fed.complete[3]->url()->absoluteString(), "http://127.0.0.1:47147/four");  // no Host: the local address
    }
}

TEST(TovrinWebServiceRequestTests, HeaderMarkerSplitAcrossReads) {
    auto request = TovrinWebServiceRequest::emptyRequestWithPeer(localPeer());
    const std::string head = "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r";
    EXPECT_EQ(request->appendData(spanOf(head)), head.size());
    EXPECT_FALSE(request->isHeaderComplete());
    EXPECT_EQ(request->appendData(spanOf("\nab")), 3u);
    EXPECT_TRUE(request->isHeaderComplete());
    EXPECT_EQ(request->headerBytesRead(), head.size() + 1);
    EXPECT_EQ(request->bodyBytesRead(), 2);
    EXPECT_TRUE(request->expectsAdditionalData());
    EXPECT_EQ(request->appendData(spanOf("cdGET")), 2u);  // the rest starts the next request
    EXPECT_FALSE(request->expectsAdditionalData());
    EXPECT_EQ(bodyText(*request), "abcd");
}

TEST(TovrinWebServiceRequestTests, RefusedRequestsGetTheirStatus) {
    const std::string big = std::to_string(TovrinWebServiceRequest::maximumContentLength + 1);
    struct Case {
        std::string text;
        int status;
    } cases[] = {
        {"GARBAGE\r\n\r\n", 400},
        {"GET /x HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", 400},
        {"GET /x HTTP/1.1\r\nHost: h\r\nContent-Length: 12abc\r\n\r\n", 400},
        {"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
        {"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " + big + "\r\n\r\n", 413},
        {"POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 400},
        {"POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400},
        {"GET /x HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(TovrinWebServiceRequest::maximumHeaderLength, 'a') + "\r\n\r\n", 431},
        {"GET /x HTTP/1.1\r\nHost: bad host\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        const Fed fed = feed(c.text, 5);
        ASSERT_TRUE(fed.refused) << c.text.substr(0, 80);
        EXPECT_EQ(fed.refused->status(), c.status) << c.text.substr(0, 80);
    }
}

TEST(TovrinWebServiceRequestTests, HeadRefusedWhenItCompletesInALaterReadStopsTheParse) {
    // The head's second read completes it and refuses it; the body after it must not be parsed
    // from the bytes that the refusal dropped (AddressSanitizer reports a use after free otherwise).
    auto request = TovrinWebServiceRequest::emptyRequestWithPeer(localPeer());
    const std::string_view first = "POST / HTTP/1.1\r\nHost: x\r\n";
    EXPECT_EQ(request->appendData(spanOf(first)), first.size());
    EXPECT_TRUE(request->isOK());
    const std::string_view second = "Transfer-Encoding: x\r\nContent-Length: 5\r\n\r\nhello";
    EXPECT_EQ(request->appendData(spanOf(second)), second.size());
    EXPECT_EQ(request->status(), 400);
    EXPECT_FALSE(request->expectsAdditionalData());
    EXPECT_EQ(request->bodyData(), nullptr);
    EXPECT_EQ(request->appendData(spanOf("more")), 0u);
}

TEST(TovrinWebServiceRequestTests, SizeLimitHoldsWhileTheBodyArrives) {
    // A chunked body announces no length: the limit is counted on the bytes as they come.
    auto request = TovrinWebServiceRequest::emptyRequestWithPeer(localPeer());
    request->appendData(spanOf("POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";
    int chunks = 0;
    while (request->isOK() && chunks < 60) {
        request->appendData(spanOf(chunk));
        ++chunks;
    }
    EXPECT_EQ(request->status(), 413);
    EXPECT_LE(chunks, 51);
}

TEST(TovrinWebServiceRequestTests, ParsedViews) {
    const std::string text =
        "POST /p?a=1&b=&c&d=%20x&a=2 HTTP/1.0\r\nHost: h\r\nConnection: Keep-Alive\r\nCookie: ra=abc; x=1=2;  y=2 \r\n"
        "Accept-Encoding: deflate, GZIP\r\nContent-Length: 0\r\n\r\n";
    const auto request = TovrinWebServiceRequest::requestWithData(spanOf(text), localPeer());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->queryParameter("a"), "2");
    EXPECT_EQ(request->queryParameter("b"), "");
    EXPECT_EQ(request->queryParameter("c"), std::nullopt);
    EXPECT_EQ(request->queryParameter("d"), "%20x");
    const auto cookies = request->cookies();
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(cookies[0].name, "ra");
    EXPECT_EQ(cookies[0].value, "abc");
    EXPECT_EQ(cookies[1].name, "y");
    EXPECT_TRUE(request->shouldKeepConnectionAlive());
    EXPECT_TRUE(request->acceptGZip());
    EXPECT_EQ(request->jsonDictionary()->count(), 0u);  // an empty body is an empty dictionary
}

TEST(TovrinWebServiceRequestTests, URLFromTargetAndHost) {
    // Whether the head is taken, and the URL, path and query it gives, are those of the absolute
    // URL made of the scheme, the Host (or the hub's end without one) and the target, read whole.
    struct Case {
        const char* host;  // nullptr: no Host header
        const char* target;
        bool secure;
        const char* url;  // the URL the request names, or nullptr when the request is refused
    } cases[] = {
        {"192.168.1.5:47147", "/api/v1/sendcommands", false, "http://192.168.1.5:47147/api/v1/sendcommands"},
        {"hub.local", "/a/b?x=1&y=%41", true, "https://hub.local/a/b?x=1&y=%41"},
        {"  hub.local:80  ", "/?", false, "http://hub.local:80/?"},
        {"h", "//twice//slashed?q?r=1", false, "http://h//twice//slashed?q?r=1"},
        {"h", "/x;p=1/~y@z:!$&'()*+,=", false, "http://h/x;p=1/~y@z:!$&'()*+,="},
        {"h", "/frag?q=1#f", false, "http://h/frag?q=1#f"},
        {nullptr, "/p?a=1", false, "http://127.0.0.1:47147/p?a=1"},
        {"1.2.3.4.example.com:8", "/p", false, "http://1.2.3.4.example.com:8/p"},
        {"1.2.3.4x", "/p", false, "http://1.2.3.4x/p"},
        {"256.1.1.1", "/p", false, "http://256.1.1.1/p"},
        {"01.2.3.4", "/p", false, "http://01.2.3.4/p"},
        {"[::1]:47147", "/p", false, "http://[::1]:47147/p"},
        {"h:", "/p", false, "http://h:/p"},
        {"h:65535", "/p", false, "http://h:65535/p"},
        {"h:65536", "/p", false, nullptr},
        {"h:80x", "/p", false, nullptr},
        {"bad|host", "/p", false, nullptr},
        {"h", "/p%zz", false, nullptr},
        {"h", "/p%4", false, nullptr},
        {"h", "/a|b", false, nullptr},
        {"h", "/a\"b", false, nullptr},
        {"ignored", "http://other:81/x?y=1", false, "http://other:81/x?y=1"},
        {"h", "*", false, nullptr},
        {"h", "/api/v1/sendcommands", false, "http://h/api/v1/sendcommands"},
        {"h", "/api/v1/sendcommands?x=1", false, "http://h/api/v1/sendcommands?x=1"},
        {"h", "/api/v1/sendcommandsx", false, "http://h/api/v1/sendcommandsx"},
        {"h", "/api/v1/sendcommand", false, "http://h/api/v1/sendcommand"},
        {"h", "/api/v1/refreshcommands", false, "http://h/api/v1/refreshcommands"},
        {"h", "/api/v1/stopcommands/", false, "http://h/api/v1/stopcommands/"},
        {"h", "/api/v1/%73topcommands", false, "http://h/api/v1/%73topcommands"},
    };
    for (const auto& c : cases) {
        std::string head = std::string("GET ") + c.target + " HTTP/1.1\r\n";
        if (c.host) head += std::string("Host: ") + c.host + "\r\n";
        head += "\r\n";
        TovrinWebServiceRequest::Peer peer = localPeer();
        peer.secure = c.secure;
        auto request = TovrinWebServiceRequest::emptyRequestWithPeer(peer);
        request->appendData(spanOf(head));
        ASSERT_TRUE(request->isHeaderComplete()) << head;
        request->validateRequest();
        if (!c.url) {
            EXPECT_EQ(request->status(), 400) << head;
            continue;
        }
        ASSERT_TRUE(request->isOK()) << head;
        const std::optional<URL> expected = URL::URLWithString(c.url);
        ASSERT_TRUE(expected) << c.url;
        ASSERT_TRUE(request->url()) << head;
        EXPECT_EQ(request->url()->absoluteString(), c.url);
        EXPECT_EQ(request->url()->host(), expected->host()) << head;
        EXPECT_EQ(request->path(), expected->path()) << head;
        EXPECT_EQ(request->queryDictionary().has_value(), expected->query().has_value()) << head;
    }
    // The URL comes from the head alone: a Host among a chunked body's trailer fields changes nothing.
    for (const auto& [head, url] : {std::pair{"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "http://127.0.0.1:47147/p"},
                                    std::pair{"POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "http://h/p"}}) {
        const Fed fed = feed(std::string(head) + "1\r\nx\r\n0\r\nHost: other\r\n\r\n", 1000);
        ASSERT_EQ(fed.complete.size(), 1u) << head;
        ASSERT_TRUE(fed.complete[0]->url()) << head;
        EXPECT_EQ(fed.complete[0]->url()->absoluteString(), url);
        EXPECT_EQ(fed.complete[0]->path(), "/p");
    }
}

// The head's fields as a handler reads them: any case of a name finds the first field of that name,
// values without their outer spaces, every name as written (the first value of each), more
// fields than a short head has, and a chunked body's trailer fields after the head's.
TEST(TovrinWebServiceRequestTests, HeaderFieldsAsWritten) {
    std::string text = "post /h HTTP/1.1\r\nHost:  hub.local:47147 \r\nX-Dup: first\r\nx-dup: second\r\nX-DUP: third\r\n";
    for (int i = 0; i < 12; ++i) text += "X-Field-" + std::to_string(i) + ": value " + std::to_string(i) + "\r\n";
    text += "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: late\r\nx-dup: trailing\r\n\r\n";
    for (const std::size_t pieceSize : {std::size_t{1}, std::size_t{5}, text.size()}) {
        const Fed fed = feed(text, pieceSize);
        ASSERT_FALSE(fed.refused) << pieceSize;
        ASSERT_EQ(fed.complete.size(), 1u) << pieceSize;
        const TovrinWebServiceRequest& request = *fed.complete[0];
        EXPECT_EQ(request.method(), "POST");
        EXPECT_EQ(request.url()->absoluteString(), "http://hub.local:47147/h");
        EXPECT_EQ(request.headerValue("host"), "hub.local:47147");
        EXPECT_EQ(request.headerValue("x-DUP"), "first");
        EXPECT_EQ(request.headerValue("X-Field-11"), "value 11");
        EXPECT_EQ(request.headerValue("X-Field-12"), std::nullopt);
        EXPECT_EQ(request.headerValue("X-Trailer"), "late");
        EXPECT_EQ(request.headerValue("Transfer-Encoding"), "chunked");
        EXPECT_EQ(request.headerValueView("X-dup"), std::optional<std::string_view>("first"));
        EXPECT_EQ(request.headerValueView("X-Field-12"), std::nullopt);
        const auto viewText = [&] { return std::string(request.bodyView().begin(), request.bodyView().end()); };
        EXPECT_EQ(viewText(), "abc");  // before and after the body is shared
        EXPECT_EQ(bodyText(request), "abc");
        EXPECT_EQ(viewText(), "abc");
        const Dictionary headers = request.allHeaders();
        EXPECT_EQ(headers.count(), 18u);
        EXPECT_EQ(headers.stringForKey("X-Dup"), "first");
        EXPECT_EQ(headers.stringForKey("x-dup"), "second");
        EXPECT_EQ(headers.stringForKey("X-DUP"), "third");
        EXPECT_EQ(headers.stringForKey("X-Field-0"), "value 0");
        EXPECT_EQ(headers.stringForKey("X-Trailer"), "late");
    }
}

TEST(TovrinWebServiceRequestTests, KeepAliveAndWebSocketTests) {
    struct Case {
        const char* head;
        bool keepAlive;
        bool webSocket;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", true, false},
        {"GET / HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n\r\n", true, false},
        {"GET / HTTP/1.0\r\nHost: h\r\n\r\n", false, false},
        {"GET / HTTP/1.1\r\nHost: h\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: a2V5\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n", true, true},
        {"GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: a2V5\r\n"
         "Sec-WebSocket-Version: 8\r\n\r\n", true, false},
        {"GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Key: a2V5\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n", true, false},
        // Field names in any case.
        {"GET / HTTP/1.1\r\nhost: h\r\nUPGRADE: websocket\r\nconnection: Upgrade\r\nsec-websocket-key: a2V5\r\n"
         "sec-websocket-version: 13\r\n\r\n", true, true},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nSec-WebSocket-Key: a2V5\r\nSec-WebSocket-Version: 13\r\n\r\n",
         true, false},
    };
    for (const auto& c : cases) {
        const auto request = TovrinWebServiceRequest::requestWithData(spanOf(c.head), localPeer());
        ASSERT_TRUE(request) << c.head;
        EXPECT_EQ(request->shouldKeepConnectionAlive(), c.keepAlive) << c.head;
        EXPECT_EQ(request->isWebSocketRequest(), c.webSocket) << c.head;
    }
}

TEST(TovrinWebServiceRequestTests, MethodIsUpperCased) {
    const struct {
        const char* written;
        const char* method;
    } cases[] = {{"post", "POST"}, {"Get", "GET"}, {"DELETE", "DELETE"}, {"m-search", "M-SEARCH"}, {"x_y9", "X_Y9"},
                 {"GET", "GET"}, {"POST", "POST"}, {"HEAD", "HEAD"}, {"PUT", "PUT"}, {"OPTIONS", "OPTIONS"},
                 {"PATCH", "PATCH"}, {"patch", "PATCH"}, {"GETX", "GETX"}, {"POS", "POS"}};
    for (const auto& c : cases) {
        const std::string head = std::string(c.written) + " /p HTTP/1.1\r\nHost: h\r\n\r\n";
        const auto request = TovrinWebServiceRequest::requestWithData(spanOf(head), localPeer());
        ASSERT_TRUE(request) << head;
        EXPECT_EQ(request->method(), c.method) << head;
    }
    // Each request keeps its own, whatever came before it on the connection.
    const Fed fed = feed("patch /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.0\r\n\r\nBREW /c HTTP/1.1\r\nHost: h\r\n\r\n", 3);
    ASSERT_EQ(fed.complete.size(), 3u);
    EXPECT_EQ(fed.complete[0]->method(), "PATCH");
    EXPECT_EQ(fed.complete[1]->method(), "GET");
    EXPECT_EQ(fed.complete[1]->version(), "HTTP/1.0");
    EXPECT_EQ(fed.complete[2]->method(), "BREW");
    EXPECT_EQ(fed.complete[2]->version(), "HTTP/1.1");
}

// HTTP/1.0 and HTTP/1.1 are served; any other version is refused with the head.
TEST(TovrinWebServiceRequestTests, VersionAsWritten) {
    const struct {
        const char* written;
        bool served;
        bool atLeast11;
    } cases[] = {{"HTTP/1.1", true, true}, {"HTTP/1.0", true, false}, {"HTTP/0.9", false, false},
                 {"HTTP/1.2", false, false}, {"HTTP/2.0", false, false}};
    for (const auto& c : cases) {
        const std::string head = std::string("GET /p ") + c.written + "\r\nHost: h\r\n\r\n";
        const Fed fed = feed(head, 4);
        if (!c.served) {
            ASSERT_TRUE(fed.refused) << head;
            EXPECT_EQ(fed.refused->status(), 400) << head;
            continue;
        }
        ASSERT_EQ(fed.complete.size(), 1u) << head;
        EXPECT_EQ(fed.complete[0]->version(), c.written) << head;
        EXPECT_EQ(fed.complete[0]->isVersionGTE1_1(), c.atLeast11) << head;
    }
}

// Whether the head's Host is a plain IPv4 address (with or without a port), which the gate takes as
// naming the hub; the hub's own end, used without a Host, and a trailer's Host do not count.
TEST(TovrinWebServiceRequestTests, HostNamingAnAddress) {
    const struct {
        const char* fields;
        bool address;
    } cases[] = {
        {"Host: 192.168.1.5:47147\r\n", true},
        {"Host: 10.0.0.1\r\n", true},
        {"Host:   127.0.0.1:80  \r\n", true},
        {"Host: 127.0.0.1:\r\n", true},
        {"host: 0.0.0.0\r\n", true},
        {"Host: 256.1.1.1\r\n", false},
        {"Host: 01.2.3.4\r\n", false},
        {"Host: 1.2.3.4x\r\n", false},
        {"Host: 1.2.3.4.5\r\n", false},
        {"Host: 127.1\r\n", false},
        {"Host: hub.local:47147\r\n", false},
        {"Host: [::1]:47147\r\n", false},
        {"Host: \r\n", false},
        {"", false},
        {"Host: hub.local\r\nHost: 10.0.0.1\r\n", false},
        {"Host: 10.0.0.1\r\nHost: hub.local\r\n", true},
    };
    for (const auto& c : cases) {
        const std::string head = std::string("GET /p HTTP/1.1\r\n") + c.fields + "\r\n";
        auto request = TovrinWebServiceRequest::emptyRequestWithPeer(localPeer());
        request->appendData(spanOf(head));
        ASSERT_TRUE(request->isHeaderComplete()) << head;
        EXPECT_EQ(request->hostIsIPv4Address(), c.address) << head;
    }
    const Fed fed = feed("POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nHost: 10.0.0.1\r\n\r\n", 4);
    ASSERT_EQ(fed.complete.size(), 1u);
    EXPECT_FALSE(fed.complete[0]->hostIsIPv4Address());
}

// Bodies of every size come out as sent, by Content-Length or chunked, however the bytes are
// split, through the view and the shared copy alike, with the next request's bytes left alone.
TEST(TovrinWebServiceRequestTests, BodiesOfAnySizeAsSent) {
    for (const std::size_t length : {0, 1, 100, 255, 256, 257, 300, 4096, 70000}) {
        std::string body(length, 'b');
        for (std::size_t i = 0; i < length; ++i) body[i] = static_cast<char>('a' + i % 26);
        const std::string sized = "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + body;
        std::string chunked = "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
        if (length > 0) {
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", length);
            chunked += size + body + "\r\n";
        }
        chunked += "0\r\n\r\n";
        const std::string text = sized + chunked + "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
        for (const std::size_t pieceSize : {std::size_t{1}, std::size_t{7}, std::size_t{200}, text.size()}) {
            if (length > 4096 && pieceSize == 1) continue;  // the same path as 7, only slower
            // Beast's debug builds assert that a final chunk header met again after need_more comes
            // with five bytes at least, which a body-less chunked request fed by single bytes breaks.
            if (length == 0 && pieceSize == 1) continue;
            const Fed fed = feed(text, pieceSize);
            ASSERT_FALSE(fed.refused) << length << " " << pieceSize;
            ASSERT_EQ(fed.complete.size(), 3u) << length << " " << pieceSize;
            for (int i = 0; i < 2; ++i) {
                const TovrinWebServiceRequest& request = *fed.complete[i];
                const std::span<const std::uint8_t> view = request.bodyView();
                EXPECT_EQ(std::string(view.begin(), view.end()), body) << length << " " << pieceSize << " " << i;
                EXPECT_EQ(bodyText(request), body) << length << " " << pieceSize << " " << i;
                const std::span<const std::uint8_t> after = request.bodyView();
                EXPECT_EQ(std::string(after.begin(), after.end()), body) << length << " " << pieceSize << " " << i;
            }
            EXPECT_EQ(fed.complete[2]->path(), "/next");
            EXPECT_EQ(bodyText(*fed.complete[2]), "");
        }
    }
}

TEST(TovrinWebServiceRequestTests, JSONBodies) {
    const auto make = [](std::string body) {
        const std::string text = "POST /j HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return TovrinWebServiceRequest::requestWithData(spanOf(text), localPeer());
    };
    EXPECT_EQ(make("{\"a\":1}")->jsonDictionary()->integerForKey("a"), 1);
    EXPECT_FALSE(make("[1,2]")->jsonDictionary());
    EXPECT_FALSE(make("{nope")->jsonDictionary());
}
