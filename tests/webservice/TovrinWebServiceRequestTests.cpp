/*
 * Feeds raw HTTP text to the request parser, whole and cut into pieces, and checks what comes out:
 * the parsed requests, the refusal status, the counts of bytes taken and the URL, header, cookie
 * and body views. The feeding helpers play the connection's part: bytes go in, the head is
 * validated once it is complete, and bytes left after a finished request start a new one. The
 * later suites turn all that a reader sees of a request into text, so a reading in pieces can be
 * compared with the reading of the whole. The last suite uses the same text form to show that a
 * request made in reused memory reads like a fresh one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "webservice/TovrinWebServiceConnection.h"
#include "webservice/TovrinWebServiceRequest.h"

namespace {

// A view of the same bytes without a copy, so the text must outlive the call that reads it. A
// plain literal passed here ends at its first NUL; text with a NUL inside has to come as a
// std::string.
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
    // In the order they ended in the text. A request still unfinished when the text runs out
    // appears neither here nor as refused.
    std::vector<std::shared_ptr<TovrinWebServiceRequest>> complete;
    // Null unless a request was refused; feeding stops at the first refusal, so there is one at
    // most.
    std::shared_ptr<TovrinWebServiceRequest> refused;
};

// With a text of 10 bytes and a piece size of 4 the pieces are 4, 4 and 2 bytes. The piece size
// must be above zero, since an empty piece would never move the position forward.
Fed feed(std::string_view text, std::size_t pieceSize) {
    Fed fed;
    std::shared_ptr<TovrinWebServiceRequest> current;
    std::size_t position = 0;
    while (position < text.size() && !fed.refused) {
        std::string_view piece = text.substr(position, pieceSize);
        position += piece.size();
        // One piece may hold the end of one request and the start of the next, or several short
        // requests, so it is worked through until no byte of it is left.
        while (!piece.empty()) {
            if (!current) current = TovrinWebServiceRequest::emptyRequestWithPeer(localPeer());
            // The request says how many bytes it took; the rest stay in the piece for the request
            // after it.
            const std::size_t used = current->appendData(spanOf(piece));
            piece.remove_prefix(used);
            // Runs again for each later piece while a body is still arriving, so validating a
            // request twice must give the same verdict. The state is checked after it because
            // validation itself can refuse.
            if (current->isOK() && current->isHeaderComplete()) current->validateRequest();
            if (!current->isOK()) {
                fed.refused = current;
                break;
            }
            // A request that wants more is expected to have taken the whole piece: leaving the
            // loop here drops whatever the piece still held.
            if (current->expectsAdditionalData()) break;
            // Emptying the pointer is what makes the next byte start a new request.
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
    // Four requests back to back, each with another way to end: a length, a length on a GET, a
    // last chunk, and a head with no body at all.
    const std::string text =
        "POST /api/v1/echo?a=1 HTTP/1.1\r\nHost: 127.0.0.1:47147\r\nContent-Length: 10\r\n\r\n0123456789"
        "GET /two HTTP/1.1\r\nHost: h.local\r\nContent-Length: 3\r\n\r\nxyz"
        "PUT /three HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n"
        "DELETE /four HTTP/1.0\r\n\r\n";
    // Pieces of one byte cut inside every marker, and the last size gives the text in a single
    // read, where each request must stop at its own end.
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
        // The sizes and line ends of the chunks are gone: "Wiki" of 4 bytes and "pedia" of 5 join
        // into 9 bytes.
        EXPECT_EQ(bodyText(*fed.complete[2]), "Wikipedia");
        EXPECT_EQ(fed.complete[3]->method(), "DELETE");
        EXPECT_EQ(fed.complete[3]->version(), "HTTP/1.0");
        EXPECT_EQ(fed.complete[3]->url()->absoluteString(), "http://127.0.0.1:47147/four");  // no Host: the local address
    }
}

TEST(TovrinWebServiceRequestTests, HeaderMarkerSplitAcrossReads) {
    auto request = TovrinWebServiceRequest::emptyRequestWithPeer(localPeer());
    // The head stops one byte short: its closing CR LF CR LF still lacks the last LF.
    const std::string head = "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r";
    EXPECT_EQ(request->appendData(spanOf(head)), head.size());
    EXPECT_FALSE(request->isHeaderComplete());
    // The LF ends the head and "ab" already belongs to the body, so all three bytes are taken.
    EXPECT_EQ(request->appendData(spanOf("\nab")), 3u);
    EXPECT_TRUE(request->isHeaderComplete());
    // Just the LF of the second read counts towards the head; the two bytes after it are counted
    // as body.
    EXPECT_EQ(request->headerBytesRead(), head.size() + 1);
    EXPECT_EQ(request->bodyBytesRead(), 2);
    EXPECT_TRUE(request->expectsAdditionalData());
    // Two of the four body bytes are still due, so "cd" is taken and "GET" is left to the caller.
    EXPECT_EQ(request->appendData(spanOf("cdGET")), 2u);  // the rest starts the next request
    EXPECT_FALSE(request->expectsAdditionalData());
    EXPECT_EQ(bodyText(*request), "abcd");
}

TEST(TovrinWebServiceRequestTests, RefusedRequestsGetTheirStatus) {
    // One byte over the limit. The case using it sends no body, so the announced length alone has
    // to bring the refusal.
    const std::string big = std::to_string(TovrinWebServiceRequest::maximumContentLength + 1);
    struct Case {
        std::string text;
        // 400 is for a request that is malformed or contradicts itself, 413 for a body that is too
        // large, 431 for a head that is too long. The X-Long value alone fills the head's limit,
        // so the rest of that head takes it over.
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
        // Pieces of five bytes bring most heads in over several reads, so a refusal may come while
        // the head is still arriving or once it is complete.
        const Fed fed = feed(c.text, 5);
        ASSERT_TRUE(fed.refused) << c.text.substr(0, 80);
        // The failure message shows the first 80 characters only, because one of the cases is
        // longer than a whole permitted head.
        EXPECT_EQ(fed.refused->status(), c.status) << c.text.substr(0, 80);
    }
}

TEST(TovrinWebServiceRequestTests, HeadRefusedWhenItCompletesInALaterReadStopsTheParse) {
    // The head's second read completes it and refuses it; the body after it must not be parsed
    // from the bytes that the refusal dropped (AddressSanitizer reports a use after free otherwise).
    auto request = TovrinWebServiceRequest::emptyRequestWithPeer(localPeer());
    // Two complete lines but no empty line: nothing is wrong yet, so the request must still be
    // fine after this read.
    const std::string_view first = "POST / HTTP/1.1\r\nHost: x\r\n";
    EXPECT_EQ(request->appendData(spanOf(first)), first.size());
    EXPECT_TRUE(request->isOK());
    // The unknown transfer coding is what gets the head refused. The length and the five bytes of
    // body are there to tempt the parser on past the refusal.
    const std::string_view second = "Transfer-Encoding: x\r\nContent-Length: 5\r\n\r\nhello";
    // The read that brings the refusal still reports all of its bytes as taken, body included; a
    // read after the refusal takes none.
    EXPECT_EQ(request->appendData(spanOf(second)), second.size());
    EXPECT_EQ(request->status(), 400);
    EXPECT_FALSE(request->expectsAdditionalData());
    // A refused request has no body at all, which differs from an empty one.
    EXPECT_EQ(request->bodyData(), nullptr);
    EXPECT_EQ(request->appendData(spanOf("more")), 0u);
}

TEST(TovrinWebServiceRequestTests, SizeLimitHoldsWhileTheBodyArrives) {
    // A chunked body announces no length: the limit is counted on the bytes as they come.
    auto request = TovrinWebServiceRequest::emptyRequestWithPeer(localPeer());
    request->appendData(spanOf("POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // The size line is hexadecimal: 100000 stands for 1,048,576 bytes, so each round adds one MiB
    // of body.
    const std::string chunk = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";
    int chunks = 0;
    // The bound of 60 ends the loop if the limit never takes hold; the status check then fails
    // instead of the test running on.
    while (request->isOK() && chunks < 60) {
        request->appendData(spanOf(chunk));
        ++chunks;
    }
    EXPECT_EQ(request->status(), 413);
    // The limit is 52,428,800 bytes, which is 50 of these chunks, so the 51st passes it and no
    // later one may be needed.
    EXPECT_LE(chunks, 51);
}

// A chunk's size line (with its extensions) or a trailer that never ends is held no longer than a
// head may be: refused with 413 within the head's cap, however the bytes come, while lines of a
// body that do end pass whatever their number.
TEST(TovrinWebServiceRequestTests, ChunkLinesAndTrailersAreHeldNoLongerThanAHead) {
    // The head's own limit serves as the cap for chunk lines and trailers too, and the bounds
    // below are counted from it.
    constexpr std::size_t cap = TovrinWebServiceRequest::maximumHeaderLength;
    const std::string head = "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        // Brings the parser to the place where the endless part begins, such as inside a size line
        // after "1;" or inside a trailer line after "X-T: ".
        std::string start;  // after the head
        std::string endless;  // repeated without end
    } cases[] = {
        {"a size line's extension", "1;", "e"},
        {"an extension after a finished chunk", "2\r\n{}\r\n1;x=", "v"},
        {"trailer lines", "2\r\n{}\r\n0\r\n", "X-T: t\r\n"},
        {"one trailer line", "0\r\nX-T: ", "t"},
    };
    for (const Case& c : cases) {
        // A piece of 1000 bytes creeps up on the cap over many reads, while larger ones cover far
        // more ground in a single read.
        for (const std::size_t piece : {std::size_t(1000), std::size_t(65536), std::size_t(300000)}) {
            SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
            auto request = TovrinWebServiceRequest::emptyRequestWithPeer(localPeer());
            request->appendData(spanOf(head + c.start));
            std::string pieceText;
            while (pieceText.size() < piece) pieceText += c.endless;
            std::uint64_t sent = 0;
            // Stops a request that is never refused: the sending ends soon after four times the
            // cap, and the status check then reports the failure.
            while (request->isOK() && sent < 4 * cap + 2 * piece) {
                request->appendData(spanOf(pieceText));
                sent += pieceText.size();
            }
            EXPECT_EQ(request->status(), 413);
            // Refused in the read that passed the cap.
            EXPECT_LE(sent, cap + pieceText.size());
        }
    }
    // Many short trailer lines that end, under the cap in all, make a request.
    std::string trailer;
    // Each line has its own number in its name, and the lines stop at about half the cap, so
    // together with the closing empty line they stay under it.
    for (int i = 0; trailer.size() < cap / 2; ++i) trailer += "X-T" + std::to_string(i) + ": t\r\n";
    const Fed fed = feed(head + "2\r\n{}\r\n0\r\n" + trailer + "\r\n", 4096);
    ASSERT_FALSE(fed.refused);
    ASSERT_EQ(fed.complete.size(), 1u);
    EXPECT_EQ(bodyText(*fed.complete.front()), "{}");
}

TEST(TovrinWebServiceRequestTests, ParsedViews) {
    const std::string text =
        "POST /p?a=1&b=&c&d=%20x&a=2 HTTP/1.0\r\nHost: h\r\nConnection: Keep-Alive\r\nCookie: ra=abc; x=1=2;  y=2 \r\n"
        "Accept-Encoding: deflate, GZIP\r\nContent-Length: 0\r\n\r\n";
    // The whole text goes in with one call. The checks that follow read views of that one finished
    // request.
    const auto request = TovrinWebServiceRequest::requestWithData(spanOf(text), localPeer());
    ASSERT_TRUE(request);
    // "a" comes twice, as 1 and later as 2, and the later value wins.
    EXPECT_EQ(request->queryParameter("a"), "2");
    EXPECT_EQ(request->queryParameter("b"), "");
    // A name without an equals sign has no value, whereas "b=" has an empty one.
    EXPECT_EQ(request->queryParameter("c"), std::nullopt);
    // Query values come back as they were written, with the percent escape left in place.
    EXPECT_EQ(request->queryParameter("d"), "%20x");
    const auto cookies = request->cookies();
    // Three pairs were sent, but "x=1=2" with its second equals sign is left out. The spaces
    // around the last pair do not become part of its name.
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(cookies[0].name, "ra");
    EXPECT_EQ(cookies[0].value, "abc");
    EXPECT_EQ(cookies[1].name, "y");
    // HTTP/1.0 has to ask for this, and the header's "Keep-Alive" in mixed case is enough. The
    // same goes for "GZIP" as the second item of its list below.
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
        // Doubles as the expected text and as input to the URL class, whose host and path the
        // request's own must equal.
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
        // HTTP/1.1 needs a Host: without one, the request is HTTP/1.0's.
        std::string head = std::string("GET ") + c.target + (c.host ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
        if (c.host) head += std::string("Host: ") + c.host + "\r\n";
        head += "\r\n";
        TovrinWebServiceRequest::Peer peer = localPeer();
        // The scheme comes from the peer, not from the request: https when it is marked secure,
        // http otherwise.
        peer.secure = c.secure;
        auto request = TovrinWebServiceRequest::emptyRequestWithPeer(peer);
        request->appendData(spanOf(head));
        ASSERT_TRUE(request->isHeaderComplete()) << head;
        // Called directly instead of through the feeding helper, so that the head can first be
        // shown to be complete even in the cases that end as refused.
        request->validateRequest();
        if (!c.url) {
            EXPECT_EQ(request->status(), 400) << head;
            continue;
        }
        ASSERT_TRUE(request->isOK()) << head;
        // The expected text is parsed whole as a URL, so the test also fails if a row of the table
        // is not a URL itself.
        const std::optional<URL> expected = URL::URLWithString(c.url);
        ASSERT_TRUE(expected) << c.url;
        ASSERT_TRUE(request->url()) << head;
        EXPECT_EQ(request->url()->absoluteString(), c.url);
        EXPECT_EQ(request->url()->host(), expected->host()) << head;
        EXPECT_EQ(request->path(), expected->path()) << head;
        // Compares whether there is a query, not what is in it.
        EXPECT_EQ(request->queryDictionary().has_value(), expected->query().has_value()) << head;
    }
    // The URL comes from the head alone: a Host among a chunked body's trailer fields changes nothing.
    for (const auto& [head, url] : {std::pair{"POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", "http://127.0.0.1:47147/p"},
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
    // Three spellings of one name with three values, to tell a lookup in any case, which gives the
    // first, from the full dictionary, which keeps each spelling.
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
        // The loop above ends at X-Field-11, so 12 must be missing, not matched by its beginning.
        EXPECT_EQ(request.headerValue("X-Field-12"), std::nullopt);
        EXPECT_EQ(request.headerValue("X-Trailer"), "late");
        EXPECT_EQ(request.headerValue("Transfer-Encoding"), "chunked");
        EXPECT_EQ(request.headerValueView("X-dup"), std::optional<std::string_view>("first"));
        EXPECT_EQ(request.headerValueView("X-Field-12"), std::nullopt);
        // The begin and end come from two separate calls, so both calls have to give the same
        // range.
        const auto viewText = [&] { return std::string(request.bodyView().begin(), request.bodyView().end()); };
        EXPECT_EQ(viewText(), "abc");  // before and after the body is shared
        EXPECT_EQ(bodyText(request), "abc");
        EXPECT_EQ(viewText(), "abc");
        const Dictionary headers = request.allHeaders();
        // Host, three spellings of X-Dup, twelve numbered fields, Transfer-Encoding and X-Trailer
        // make 18. The trailer's "x-dup" repeats a spelling already there and neither adds an
        // entry nor replaces "second".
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
        // Needs an Upgrade of websocket in any case, a key and version 13. With version 8, or with
        // the Upgrade field left out, the request is an ordinary one.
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
        // Letters are raised and the other characters stay, so "x_y9" becomes "X_Y9". Methods that
        // merely begin like a known one, such as "GETX" and "POS", must come through whole.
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
        // Matters for the served versions only; a refused row leaves the loop before it is read.
        bool atLeast11;
    } cases[] = {{"HTTP/1.1", true, true}, {"HTTP/1.0", true, false}, {"HTTP/0.9", false, false},
                 {"HTTP/1.2", false, false}, {"HTTP/2.0", false, false}};
    for (const auto& c : cases) {
        const std::string head = std::string("GET /p ") + c.written + "\r\nHost: h\r\n\r\n";
        const Fed fed = feed(head, 4);
        if (!c.served) {
            // The helper stops at the refusal, so the request is found there and not among the
            // complete ones.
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
        // Whole header lines with their line ends, so a row can vary the name's case and the
        // spaces around the value too.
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
    };
    for (const auto& c : cases) {
        const std::string head = std::string("GET /p HTTP/1.1\r\n") + c.fields + "\r\n";
        // The head is read without validating it, so that the answer is tested on its own,
        // whatever validation would say of a value such as an empty Host.
        auto request = TovrinWebServiceRequest::emptyRequestWithPeer(localPeer());
        request->appendData(spanOf(head));
        // The answer comes from the head, so the head has to be complete before it is asked for.
        ASSERT_TRUE(request->isHeaderComplete()) << head;
        EXPECT_EQ(request->hostIsIPv4Address(), c.address) << head;
    }
    // The only Host stands in the trailer and is a plain address, which must not turn the answer
    // to true.
    const Fed fed = feed("POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nHost: 10.0.0.1\r\n\r\n", 4);
    ASSERT_EQ(fed.complete.size(), 1u);
    EXPECT_FALSE(fed.complete[0]->hostIsIPv4Address());
}

// An HTTP/1.1 request names its host in one Host field; no request names two, whatever their case
// or values. A chunked body's trailer is no second Host, and HTTP/1.0 may go without.
TEST(TovrinWebServiceRequestTests, ARequestNamesItsHostOnce) {
    const struct {
        const char* text;
        // 200 means here that the request was read to its end without a refusal.
        int status;
    } cases[] = {
        {"GET /p HTTP/1.1\r\nHost: h\r\n\r\n", 200},
        {"GET /p HTTP/1.1\r\nHost:\r\n\r\n", 200},  // an empty Host is one
        {"GET /p HTTP/1.1\r\n\r\n", 400},
        {"GET http://h/p HTTP/1.1\r\n\r\n", 400},  // an absolute target is no Host
        {"GET /p HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n", 400},
        {"GET /p HTTP/1.1\r\nHost: hub.local\r\nhost: 10.0.0.1\r\n\r\n", 400},
        {"GET /p HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nHOST: \r\n\r\n", 400},
        {"GET /p HTTP/1.0\r\n\r\n", 200},
        {"GET /p HTTP/1.0\r\nHost: h\r\nHost: other\r\n\r\n", 400},
        {"POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nHost: other\r\n\r\n", 200},
    };
    for (const auto& c : cases) {
        for (const std::size_t pieceSize : {std::size_t{1}, std::size_t{1000}}) {
            const Fed fed = feed(c.text, pieceSize);
            // Gives the refusal's status, or 200 for exactly one complete request. Anything else,
            // such as an unfinished request, gives 0, which no row expects.
            EXPECT_EQ(fed.refused ? fed.refused->status() : fed.complete.size() == 1 ? 200 : 0, c.status) << c.text << " in pieces of " << pieceSize;
        }
    }
}

// Empty lines before a request line are passed over, however they are split, between pipelined
// requests too; they count against the head's limit. A lone CR or LF is no empty line.
TEST(TovrinWebServiceRequestTests, EmptyLinesBeforeTheRequestLineArePassedOver) {
    const std::string first = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string second = "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nxy";
    // Two empty lines stand before the first request, one between the two and one after the last.
    const std::string text = "\r\n\r\n" + first + "\r\n" + second + "\r\n";
    // Tries each piece size up to the whole text, so cuts fall between CR and LF at every empty
    // line.
    for (std::size_t pieceSize = 1; pieceSize <= text.size(); ++pieceSize) {
        const Fed fed = feed(text, pieceSize);
        ASSERT_FALSE(fed.refused) << pieceSize;
        // The closing empty line starts a third request that never gets further, and the feeding
        // helper leaves it out of its result.
        ASSERT_EQ(fed.complete.size(), 2u) << pieceSize;
        EXPECT_EQ(fed.complete[0]->path(), "/a");
        EXPECT_EQ(fed.complete[0]->headerBytesRead(), 4 + first.size()) << pieceSize;  // the empty lines and the head
        EXPECT_EQ(fed.complete[1]->path(), "/b");
        EXPECT_EQ(bodyText(*fed.complete[1]), "xy");
    }
    // The empty line after the last request waits, as the start of the next one.
    auto waiting = TovrinWebServiceRequest::emptyRequestWithPeer(localPeer());
    // An empty line and half of another: all three bytes are taken although no request line has
    // begun.
    EXPECT_EQ(waiting->appendData(spanOf("\r\n\r")), 3u);
    EXPECT_TRUE(waiting->isOK());
    EXPECT_TRUE(waiting->expectsAdditionalData());
    EXPECT_FALSE(waiting->isHeaderComplete());

    std::string emptyLines;
    // At two bytes a line this comes out just over the head's limit, without a single byte of a
    // request line.
    for (std::size_t i = 0; i < TovrinWebServiceRequest::maximumHeaderLength / 2 + 1; ++i) emptyLines += "\r\n";
    const struct {
        std::string text;
        int status;
    } refused[] = {
        {"\rGET / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"\r\n\rGET / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"\r\n \r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {emptyLines, 431},
        {emptyLines + "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 431},
    };
    for (const auto& c : refused) {
        // The status must not depend on the cut. In a single read the endless empty lines, and the
        // whole request behind them, are there at once, and the answer is still 431.
        for (const std::size_t pieceSize : {std::size_t{1}, std::size_t{7}, c.text.size()}) {
            const Fed fed = feed(c.text, pieceSize);
            ASSERT_TRUE(fed.refused) << pieceSize << " " << c.text.substr(0, 40);
            EXPECT_EQ(fed.refused->status(), c.status) << pieceSize << " " << c.text.substr(0, 40);
        }
    }
}

// Bodies of every size come out as sent, by Content-Length or chunked, however the bytes are
// split, through the view and the shared copy alike, with the next request's bytes left alone.
TEST(TovrinWebServiceRequestTests, BodiesOfAnySizeAsSent) {
    // The lengths 255, 256 and 257 stand on either side of 256, and the others run from no body at
    // all to one of many reads.
    for (const std::size_t length : {0, 1, 100, 255, 256, 257, 300, 4096, 70000}) {
        std::string body(length, 'b');
        // The letters run from a to z over and over, so a lost, doubled or misplaced piece changes
        // the text, which a body of one repeated letter would hide.
        for (std::size_t i = 0; i < length; ++i) body[i] = static_cast<char>('a' + i % 26);
        const std::string sized = "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + body;
        std::string chunked = "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
        // A chunk of size 0 is the end marker, so an empty body must send no chunk of its own
        // before it.
        if (length > 0) {
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", length);
            chunked += size + body + "\r\n";
        }
        chunked += "0\r\n\r\n";
        // The request at the end shows that neither body took a byte too many or too few.
        const std::string text = sized + chunked + "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
        for (const std::size_t pieceSize : {std::size_t{1}, std::size_t{7}, std::size_t{200}, text.size()}) {
            if (length > 4096 && pieceSize == 1) continue;  // the same path as 7, only slower
            // Beast's debug builds assert that a final chunk header met again after need_more comes
            // with five bytes at least, which a body-less chunked request fed by single bytes breaks.
            if (length == 0 && pieceSize == 1) continue;
            const Fed fed = feed(text, pieceSize);
            ASSERT_FALSE(fed.refused) << length << " " << pieceSize;
            ASSERT_EQ(fed.complete.size(), 3u) << length << " " << pieceSize;
            // Index 0 is the body sent by length and index 1 the same body sent in chunks.
            for (int i = 0; i < 2; ++i) {
                const TovrinWebServiceRequest& request = *fed.complete[i];
                const std::span<const std::uint8_t> view = request.bodyView();
                EXPECT_EQ(std::string(view.begin(), view.end()), body) << length << " " << pieceSize << " " << i;
                EXPECT_EQ(bodyText(request), body) << length << " " << pieceSize << " " << i;
                // The view is taken again after the shared copy was made in the line before, since
                // sharing may not change or empty it.
                const std::span<const std::uint8_t> after = request.bodyView();
                EXPECT_EQ(std::string(after.begin(), after.end()), body) << length << " " << pieceSize << " " << i;
            }
            EXPECT_EQ(fed.complete[2]->path(), "/next");
            // Even a request that announces no body has an empty one, not a missing one.
            EXPECT_EQ(bodyText(*fed.complete[2]), "");
        }
    }
}

TEST(TovrinWebServiceRequestTests, JSONBodies) {
    // Counts the body for the length field, so the parser gets all of it and a failure can only
    // come from the JSON.
    const auto make = [](std::string body) {
        const std::string text = "POST /j HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return TovrinWebServiceRequest::requestWithData(spanOf(text), localPeer());
    };
    EXPECT_EQ(make("{\"a\":1}")->jsonDictionary()->integerForKey("a"), 1);
    // Valid JSON, but an array is no dictionary; it gives the same empty result as the broken text
    // below.
    EXPECT_FALSE(make("[1,2]")->jsonDictionary());
    EXPECT_FALSE(make("{nope")->jsonDictionary());
}

// --- Requests in pieces --------------------------------------------------------------------------------
// However the bytes are cut, a reader sees what it sees of them whole: every case of the table below
// is read in pieces and compared with its reading whole, in all that a reader sees.

namespace {
namespace pieces {

// Control bytes and bytes above ASCII as escapes, so that a difference shows in the failure.
std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped as well, so that a real CR, shown as \x0d, cannot be confused
        // with those four characters written out in the text.
        if (byte >= 0x20 && byte < 0x7f && c != '\\') {
            out += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        }
    }
    return out;
}

// Puts every reading of a request on one line, so that two requests can be compared as strings and
// a failure shows where they differ. Control bytes go through the escaping, which keeps a line
// break in the input from splitting the line.
std::string describe(TovrinWebServiceRequest& request) {
    std::string out = "status=" + std::to_string(request.status()) + " head=" + std::to_string(request.isHeaderComplete()) +
                      " more=" + std::to_string(request.expectsAdditionalData()) + " continue=" + std::to_string(request.expectsContinue()) +
                      " length=" + std::to_string(request.requestDataLength()) + " headBytes=" + std::to_string(request.headerBytesRead()) +
                      " bodyBytes=" + std::to_string(request.bodyBytesRead());
    // Without a complete head there is nothing more to tell, so an unfinished request shows its
    // state and counts alone.
    if (!request.isHeaderComplete()) return out;
    const auto& url = request.url();
    out += " method=" + printable(request.method()) + " version=" + request.version() + " v11=" + std::to_string(request.isVersionGTE1_1()) +
           " url=" + (url ? printable(url->absoluteString()) : "<none>") + " path=" + printable(request.path()) +
           " ipv4Host=" + std::to_string(request.hostIsIPv4Address()) + " headers=" + printable(Value(request.allHeaders()).description()) +
           " keepAlive=" + std::to_string(request.shouldKeepConnectionAlive()) +
           " webSocket=" + std::to_string(request.isWebSocketRequest()) + " gzip=" + std::to_string(request.acceptGZip());
    // The names differ in case from the way the inputs mostly write them, so the lookup in any
    // case is exercised with each reading.
    for (const char* name : {"host", "CONTENT-LENGTH", "Content-Type", "Transfer-Encoding", "Connection", "X-A"}) {
        const auto value = request.headerValue(name);
        // The brackets keep an empty value, shown as [], apart from a field that is not there.
        out += std::string(" ") + name + "=" + (value ? "[" + printable(*value) + "]" : "<none>");
    }
    const auto query = request.queryDictionary();
    out += " query=" + (query ? printable(Value(*query).description()) : "<none>");
    const auto body = request.bodyData();
    out += " body=" + (body ? "[" + printable(std::string_view(reinterpret_cast<const char*>(body->data()), body->size())) + "]" : "<none>");
    return out;
}

// Everything a reader sees of the requests the text makes when it arrives in pieces cut at `cuts`,
// fed as a connection feeds them: validation once the head is in, a new request for the bytes after a
// complete one, nothing after a refused one. Each complete request says where in the text it ended,
// which does not depend on the cuts.
std::string readAll(std::string_view text, const std::vector<std::size_t>& cuts) {
    std::string out;
    std::shared_ptr<TovrinWebServiceRequest> current;
    std::size_t position = 0;
    // Runs once more than there are cuts, for the piece from the last cut to the end. Cuts 3 and 7
    // in a text of 10 bytes give 0 to 3, 3 to 7 and 7 to 10; the cuts must rise and lie within the
    // text.
    for (std::size_t piece = 0; piece <= cuts.size(); ++piece) {
        const std::size_t end = piece < cuts.size() ? cuts[piece] : text.size();
        std::string_view available = text.substr(position, end - position);
        // Follows the place in the whole text that has really been read, while the position
        // already stands at the end of the piece. A request that ends in the middle of a piece is
        // thereby reported at its true end.
        std::size_t read = position;
        position = end;
        while (!available.empty()) {
            if (!current) current = TovrinWebServiceRequest::emptyRequestWithPeer(localPeer());
            const std::size_t used = current->appendData(spanOf(available));
            available.remove_prefix(used);
            read += used;
            if (current->isOK() && current->isHeaderComplete()) current->validateRequest();
            if (!current->isOK()) {
                // The verdict; what was counted of the refused bytes depends on the cuts.
                out += "refused: status=" + std::to_string(current->status()) + "\n";
                return out;
            }
            if (current->expectsAdditionalData()) break;
            out += "request ending at " + std::to_string(read) + ": " + describe(*std::exchange(current, nullptr)) + "\n";
        }
    }
    // What is left when the text runs out is part of the result, so a request that waits in pieces
    // but finishes as a whole shows up as a difference.
    if (current) out += "unfinished: " + describe(*current) + "\n";
    return out;
}

// The last line of a reading (the request it ended with), and the lines before it.
std::pair<std::string_view, std::string_view> splitLast(std::string_view reading) {
    // The last character is the newline that ends the last line, so the search starts before it.
    // For "a\nb\n" it finds the newline at index 1, and the parts are "a\n" and "b\n".
    const std::size_t start = reading.empty() ? 0 : reading.rfind('\n', reading.size() - 2);
    const std::size_t at = start == std::string_view::npos ? 0 : start + 1;
    // Both parts are views into the reading, so the caller must keep that string alive while it
    // uses them.
    return {reading.substr(0, at), reading.substr(at)};
}

// The same requests whether the text comes whole or in pieces. One exception: a head Beast refuses
// when it has it whole (bare LF line ends) may wait unfinished in pieces, for the idle time-out to
// end it; it is never taken as a request.
void expectSameAsWhole(std::string_view text, const std::vector<std::size_t>& cuts, std::string_view what) {
    // No cuts means one piece with the whole text, which is the reference for the reading in
    // pieces.
    const std::string whole = readAll(text, {});
    const std::string inPieces = readAll(text, cuts);
    std::string cutText;
    for (const std::size_t cut : cuts) cutText += std::to_string(cut) + " ";
    const auto [wholeBefore, wholeLast] = splitLast(whole);
    const auto [piecesBefore, piecesLast] = splitLast(inPieces);
    // Only this pairing is let through, and the requests before the last must still match. The
    // opposite, refused in pieces but unfinished as a whole, fails in the comparison below.
    if (wholeLast.starts_with("refused: ") && piecesLast.starts_with("unfinished: ")) {
        EXPECT_EQ(piecesBefore, wholeBefore) << what << " cut at [" << cutText << "]: " << printable(text);
        return;
    }
    EXPECT_EQ(inPieces, whole) << what << " cut at [" << cutText << "]: " << printable(text);
}

const std::string kPressBody =
    R"({"session": "0f8fad5b-d9cb-469f-a165-70867728950e", "commands": [{"type": "command", "params": {"command": "POWER", "device": "D-BENCH"}}]})";

// The length is counted from the body, so a press is complete unless it is changed afterwards.
// Each extra field must bring its own CR LF, because the length field follows directly.
std::string press(std::string_view version = "HTTP/1.1", std::string_view extraFields = "") {
    return "POST /api/v1/sendcommands " + std::string(version) + "\r\nHost: 127.0.0.1:47147\r\nContent-Type: application/json\r\n" +
           std::string(extraFields) + "Content-Length: " + std::to_string(kPressBody.size()) + "\r\n\r\n" + kPressBody;
}

// The length covers the whole head with its closing empty line. The fixed parts take 42 bytes, so
// a length of 100 gets 58 letters of padding; a length below 42 would wrap the subtraction.
std::string withHeadOfLength(std::size_t length) {
    const std::string start = "GET /padded HTTP/1.1\r\nHost: h\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(length - start.size() - end.size(), 'p') + end;
}

struct Case {
    const char* what;
    // A std::string and not a C string, because some texts have a NUL in the middle.
    std::string text;
};

// The inputs for the tests that cut texts, good and bad requests alike. No row says what it should
// give, since the reading of the whole text is the standard. A literal is split after some hex
// escapes because a following "b" would be read as one more hex digit.
std::vector<Case> cases() {
    const std::string n = std::to_string(kPressBody.size());
    // Ends after a complete field and leaves the length out, so the rows with two length fields
    // can add their own pair.
    const std::string pressHead = "POST /api/v1/sendcommands HTTP/1.1\r\nHost: 127.0.0.1:47147\r\nContent-Type: application/json\r\n";
    return {
        {"press", press()},
        {"press over HTTP/1.0", press("HTTP/1.0")},
        {"press with the usual extra fields", press("HTTP/1.1", "Connection: keep-alive\r\nAccept: */*\r\nUser-Agent: Handset/4.2 (x)\r\n"
                                                                 "Accept-Encoding: gzip, deflate\r\nAccept-Language: en-GB\r\nX-A: 1\r\n")},
        {"press with more fields than fit inline", press("HTTP/1.1", "A1: 1\r\nA2: 2\r\nA3: 3\r\nA4: 4\r\nA5: 5\r\nA6: 6\r\nA7: 7\r\nA8: 8\r\n")},
        {"three presses in one read", press() + press() + press()},
        {"press then an unfinished one", press() + press().substr(0, 60)},
        {"get with a query", "GET /api/v1/config?x=1&y=&z HTTP/1.1\r\nHost: hub.local\r\n\r\n"},
        {"get with an escaped target", "GET /a%20b/%zz?q=%41 HTTP/1.1\r\nHost: hub.local:80\r\n\r\n"},
        {"get without host", "GET /no/host HTTP/1.1\r\n\r\n"},
        {"HTTP/1.0 without host", "GET /no/host HTTP/1.0\r\n\r\n"},
        {"empty lines between presses", press() + "\r\n\r\n" + press()},
        {"lone CR before the request line", "\rGET / HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"ipv6 host", "GET /v6 HTTP/1.1\r\nHost: [::1]:47147\r\n\r\n"},
        {"duplicate host", "GET /two/hosts HTTP/1.1\r\nHost: a.local\r\nhost: 10.0.0.1\r\n\r\n"},
        {"lower-case method", "post /api/v1/sendcommands HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}"},
        {"unknown method", "BREW /pot HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"absolute-form target", "GET http://127.0.0.1:47147/a?b=c HTTP/1.1\r\nHost: other\r\n\r\n"},
        {"asterisk target", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n"},
        {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: h\r\n\r\n"},
        {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: h\r\n\r\n"},
        {"lower-case version", "GET / http/1.1\r\nHost: h\r\n\r\n"},
        {"space after version", "GET / HTTP/1.1 \r\nHost: h\r\n\r\n"},
        {"two spaces before target", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"two spaces after target", "GET /  HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"empty target", "GET  HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"no version", "GET /\r\nHost: h\r\n\r\n"},
        {"leading empty line", "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"bare LF everywhere", "GET / HTTP/1.1\nHost: h\n\n"},
        {"bare LF after a field", "GET / HTTP/1.1\r\nHost: h\nX-A: 1\r\n\r\n"},
        {"bare LF at the end", "GET / HTTP/1.1\r\nHost: h\r\n\n"},
        {"bare CR in a value", "GET / HTTP/1.1\r\nX-A: a\rb\r\n\r\n"},
        {"CR without LF at the end", "GET / HTTP/1.1\r\nHost: h\r\n\rx"},
        {"obs-fold", "GET / HTTP/1.1\r\nHost: h\r\nX-A: one\r\n two\r\n\r\n"},
        {"obs-fold with a tab", "GET / HTTP/1.1\r\nHost: h\r\nX-A: one\r\n\ttwo\r\n\r\n"},
        {"obs-fold after an empty value", "GET / HTTP/1.1\r\nHost: h\r\nX-A:\r\n two\r\n\r\n"},
        {"folded Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n 2\r\n\r\nab"},
        {"space before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n"},
        {"empty field name", "GET / HTTP/1.1\r\n: h\r\n\r\n"},
        {"separator in a field name", "GET / HTTP/1.1\r\nX@A: 1\r\n\r\n"},
        {"field without a colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n"},
        {"empty values", "GET / HTTP/1.1\r\nHost: h\r\nX-A:\r\nX-B:   \r\nX-C:\t\r\n\r\n"},
        {"tabs and spaces around values", "GET / HTTP/1.1\r\nHost:\t h \t\r\nX-A:\tone\ttwo \t\r\n\r\n"},
        {"spaces inside a value", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a  b   c\r\n\r\n"},
        {"byte above ASCII in a value", "GET / HTTP/1.1\r\nHost: h\r\nX-A: caf\xc3\xa9\r\n\r\n"},
        {"byte above ASCII in the target", "GET /caf\xc3\xa9 HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"byte above ASCII in a name", "GET / HTTP/1.1\r\nX-\xc3\xa9: 1\r\n\r\n"},
        {"byte above ASCII in the method", "G\xc3\xa9T / HTTP/1.1\r\n\r\n"},
        {"NUL in a value", std::string("GET / HTTP/1.1\r\nHost: h\r\nX-A: a") + '\0' + "b\r\n\r\n"},
        {"NUL in the target", std::string("GET /a") + '\0' + "b HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"NUL in the method", std::string("G") + '\0' + "T / HTTP/1.1\r\n\r\n"},
        {"DEL in a value", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\x7f" "b\r\n\r\n"},
        {"DEL in the target", "GET /a\x7f" "b HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"other control in a value", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\x01" "b\r\n\r\n"},
        {"two equal Content-Length", pressHead + "Content-Length: " + n + "\r\nContent-Length: " + n + "\r\n\r\n" + kPressBody},
        {"two different Content-Length", pressHead + "Content-Length: " + n + "\r\nContent-Length: 3\r\n\r\n" + kPressBody},
        {"Content-Length list", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2, 2\r\n\r\nab"},
        {"Content-Length differing list", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2,3\r\n\r\nabc"},
        {"Content-Length with a plus", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +2\r\n\r\nab"},
        {"Content-Length with a minus", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -2\r\n\r\nab"},
        {"Content-Length with leading zeros", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0002\r\n\r\nab"},
        {"Content-Length of zeros", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 000\r\n\r\n"},
        {"Content-Length 0", "POST /api/v1/sendcommands HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
        {"Content-Length empty", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\r\n"},
        {"Content-Length with inner space", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1 2\r\n\r\nabcdefghijkl"},
        {"Content-Length padded", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: \t2 \t\r\n\r\nab"},
        {"Content-Length in hex", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0x2\r\n\r\nab"},
        {"Content-Length of 19 digits", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0000000000000000002\r\n\r\nab"},
        {"Content-Length of 20 digits", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 00000000000000000002\r\n\r\nab"},
        {"Content-Length huge", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\nab"},
        {"Content-Length at the largest 64-bit value", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 18446744073709551615\r\n\r\n"},
        {"Content-Length over the body limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 52428801\r\n\r\nab"},
        {"Content-Length at the body limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 52428800\r\n\r\nab"},
        {"Content-Length longer than the bytes", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"},
        {"Content-Length shorter than the bytes", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nabGET / HTTP/1.1\r\n\r\n"},
        {"lower-case field names", "POST /p HTTP/1.1\r\nhost: h\r\ncontent-length: 2\r\ncontent-type: text/plain\r\n\r\nab"},
        {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n"},
        {"chunked with a trailer", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-A: late\r\n\r\n"},
        {"gzip coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nab"},
        {"gzip then chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n"},
        {"chunked and Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\nab"},
        {"Content-Length and chunked", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\nab"},
        {"Connection close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
        {"Connection keep-alive on 1.0", "GET / HTTP/1.0\r\nHost: h\r\nConnection: Keep-Alive\r\n\r\n"},
        {"Connection list", "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Upgrade\r\n\r\n"},
        {"Connection empty list items", "GET / HTTP/1.1\r\nHost: h\r\nConnection: , ,close,\r\n\r\n"},
        {"Connection malformed", "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep alive\r\n\r\n"},
        {"Connection empty", "GET / HTTP/1.1\r\nHost: h\r\nConnection:\r\n\r\n"},
        {"Proxy-Connection malformed", "GET / HTTP/1.1\r\nHost: h\r\nProxy-Connection: a b\r\n\r\n"},
        {"websocket upgrade", "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:47147\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"},
        {"websocket upgrade of another version", "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                                 "Sec-WebSocket-Key: a2V5\r\nSec-WebSocket-Version: 8\r\n\r\n"},
        {"h2c upgrade", "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: h2c\r\nConnection: Upgrade, HTTP2-Settings\r\nHTTP2-Settings: AAMAAABkAAQAAP__\r\n\r\n"},
        {"expect continue", "POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"},
        {"expect continue with its body", "POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello"},
        {"cookies and gzip", "GET /c HTTP/1.1\r\nHost: h\r\nCookie: a=1; b=2\r\nAccept-Encoding: GZIP\r\n\r\n"},
        {"body above the inline size", "POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b')},
        {"body above the first reservation", "POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'b')},
        {"unfinished head", "GET / HTTP/1.1\r\nHost: h\r\n"},
        {"head at the limit", withHeadOfLength(TovrinWebServiceRequest::maximumHeaderLength)},
        {"head one over the limit", withHeadOfLength(TovrinWebServiceRequest::maximumHeaderLength + 1)},
        {"head just under the limit", withHeadOfLength(TovrinWebServiceRequest::maximumHeaderLength - 1)},
        {"head far over the limit", withHeadOfLength(2 * TovrinWebServiceRequest::maximumHeaderLength)},
    };
}

}  // namespace pieces
}  // namespace

TEST(RequestPiecesTests, EverySplitReadsAsTheWhole) {
    for (const pieces::Case& c : pieces::cases()) {
        // Every position of the short ones; the long ones near their head and near their end.
        const std::size_t length = c.text.size();
        for (std::size_t cut = 1; cut < length; ++cut) {
            // A text of up to 2000 bytes is cut at every position. A longer one is cut at the
            // first 200 and at roughly the last 200, which spares the long middle of a body of
            // 70000 bytes, where each cut would cost two full readings.
            if (length <= 2000 || cut <= 200 || cut + 200 >= length) pieces::expectSameAsWhole(c.text, {cut}, c.what);
            if (HasFailure()) return;  // one shown fault is enough
        }
    }
}

TEST(RequestPiecesTests, ByteByByteReadsAsTheWhole) {
    for (const pieces::Case& c : pieces::cases()) {
        // One append for each byte is slow on long texts, and the test before this one covers
        // those near both ends.
        if (c.text.size() > 2000) continue;
        std::vector<std::size_t> cuts;
        // A cut before each byte but the first: a text of 5 bytes gets the cuts 1, 2, 3 and 4 and
        // so arrives in five pieces.
        for (std::size_t cut = 1; cut < c.text.size(); ++cut) cuts.push_back(cut);
        pieces::expectSameAsWhole(c.text, cuts, c.what);
        if (HasFailure()) return;
    }
}

// Presses changed at random: bytes replaced by ones that matter to the head, inserted or removed,
// lines doubled; each read in two pieces as whole.
TEST(RequestPiecesTests, ChangedPressesReadInTwoPiecesAsWhole) {
    // The fixed seed makes the generator give the same numbers on each run, so a failing round
    // comes back when the test is repeated with the same standard library.
    std::mt19937 random(1381);
    // The NUL is added on its own because a literal turned into a string would stop at it.
    const std::string interesting = std::string("\r\n \t:,;-+0123456789aZ/?%\x7f\x80\xff") + '\0';
    // Two presses in a row, so a change in the first can shift where the second begins, and the
    // second can be damaged while the first stays whole.
    const std::string base = pieces::press("HTTP/1.1", "Connection: keep-alive\r\n") + pieces::press();
    // Gives 0 to count - 1. The count must be at least 1, as 0 would wrap round to the largest
    // value.
    const auto pick = [&random](std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random); };
    for (int round = 0; round < 3000; ++round) {
        std::string text = base;
        // One to three changes, so at most three bytes are ever removed and the text cannot run
        // empty.
        const std::size_t changes = 1 + pick(3);
        for (std::size_t change = 0; change < changes; ++change) {
            const std::size_t at = pick(text.size());
            switch (pick(4)) {
                case 0: text[at] = interesting[pick(interesting.size())]; break;
                case 1: text.insert(at, 1, interesting[pick(interesting.size())]); break;
                case 2: text.erase(at, 1); break;
                default: {
                    // Finds the line around the position and puts a copy in front of it: in
                    // "ab\ncd\nef" position 4 gives the start 3 and the end 5, and "cd\n" then
                    // stands twice. A doubled length or Host field comes from here.
                    const std::size_t lineStart = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
                    const std::size_t lineEnd = text.find('\n', at);
                    // The last line has no newline after it, so it is left as it is.
                    if (lineEnd != std::string::npos) text.insert(lineStart, text.substr(lineStart, lineEnd + 1 - lineStart));
                }
            }
        }
        // The cut lies between 1 and the size less 1, so neither piece is empty.
        pieces::expectSameAsWhole(text, {1 + pick(text.size() - 1)}, "changed press");
        if (HasFailure()) return;  // one shown fault is enough
    }
}

namespace {
namespace recycled {

// Everything a reader sees of a request, its parts made on first use included.
std::string describeAll(TovrinWebServiceRequest& request) {
    // The handshake mark and the sequence number are set from outside and not read from the text,
    // so they are added to what the other description covers.
    std::string out = pieces::describe(request) + " handshake=" + std::to_string(request.completedWebSocketHandshake()) +
                      " sequence=" + std::to_string(request.sequenceNumber());
    if (!request.isHeaderComplete()) return out;
    out += " multipart=" + std::to_string(request.isMultipart()) + " boundary=" + request.boundary().value_or("<none>");
    // A multipart body is not asked for as JSON; its parts are counted below instead.
    const auto json = request.isMultipart() ? std::nullopt : request.jsonDictionary();
    out += " json=" + (json ? pieces::printable(Value(*json).description()) : "<none>");
    const auto parts = request.multipartArray();
    out += " parts=" + (parts ? std::to_string(parts->size()) : "<none>");
    for (const HTTPCookie& cookie : request.cookies()) out += " cookie=" + cookie.name + "=" + cookie.value;
    return out;
}

// The whole text read by the request, as its connection reads it.
std::string readInto(TovrinWebServiceRequest& request, std::string_view text) {
    // One read without a loop: bytes after the end of the request are not passed on to another
    // one, and the count of bytes taken is left unused.
    request.appendData(spanOf(text));
    if (request.isOK() && request.isHeaderComplete()) request.validateRequest();
    return describeAll(request);
}

// The head must end with a complete line, because the length field and the empty line that closes
// the head are added straight after it.
std::string withLength(std::string head, std::string_view body) {
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

}  // namespace recycled
}  // namespace

// A connection's next request is made in the memory of its last once nobody holds that one: it sees
// nothing of it, whether it was answered, refused or left unfinished; a request still held (by a
// handler, a stream) is never made over and keeps what it read.
TEST(RequestRecycledMemoryTests, ANextRequestSeesNothingOfTheLast) {
    const std::string multipartBody = "--XYZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n--XYZ--\r\n";
    const struct {
        // Each row leaves something else behind in the memory: cookies and multipart parts, a JSON
        // body, a trailer, a URL from the target, a refusal or a body that never ended.
        const char* what;
        std::string text;
    } firsts[] = {
        {"an upgrade with a query, cookies and a multipart body",
         recycled::withLength("POST /upload/a?x=1&y=2 HTTP/1.1\r\nHost: hub.local:47147\r\nCookie: a=1; b=2\r\n"
                              "Content-Type: multipart/form-data; boundary=XYZ\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: a2V5\r\nSec-WebSocket-Version: 13\r\nX-A: first\r\n",
                              multipartBody)},
        {"a press", pieces::press()},
        {"a JSON body over HTTP/1.0 with bytes after it", recycled::withLength("POST /j?k=v HTTP/1.0\r\nHost: h\r\nX-A:  spaced \r\n", R"({"a": [1, 2]})") +
                                          "tail"},
        {"a chunked body with a trailer", "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-A: late\r\n\r\n"},
        {"an absolute-form target", "GET http://other:81/x?y=1 HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n"},
        {"a refused head", "NOT HTTP AT ALL\r\n\r\n"},
        {"a body over the limit", "POST /p?q=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 52428801\r\n\r\nab"},
        {"an unfinished body", "POST /p?q=1 HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\nabc"},
    };
    // The first of these says as little as a request can, without a Host, a query, other fields or
    // a body, so anything left from the request before it would stand out.
    const std::string seconds[] = {"GET / HTTP/1.0\r\n\r\n", "GET /api/v1/config HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", pieces::press()};
    for (const auto& first : firsts) {
        for (const std::string& second : seconds) {
            for (const bool kept : {false, true}) {
                SCOPED_TRACE(std::string(first.what) + (kept ? ", kept" : ", let go") + ", then " + pieces::printable(second));
                // A new connection for each combination, so the only request it has to reuse is
                // the one made just below.
                const auto connection = std::make_shared<TovrinWebServiceConnection>();
                auto last = TovrinWebServiceRequest::emptyRequestWithConnection(*connection);
                // Values that a new request would not be expected to have, set by hand so that the
                // comparison shows if they survive into the next one.
                last->setSequenceNumber(7);
                last->setCompletedWebSocketHandshake(true);
                const std::string lastSeen = recycled::readInto(*last, first.text);
                // Kept as a number because the pointer itself may not be used once its request is
                // gone.
                const auto lastAddress = reinterpret_cast<std::uintptr_t>(last.get());
                // Lets go of the only reference held here, which is what frees the memory for the
                // next request.
                if (!kept) last.reset();

                const auto next = TovrinWebServiceRequest::emptyRequestWithConnection(*connection);
                // Same address exactly when the last request was let go. This makes sure that the
                // comparison below really is about reused memory, and that a held request is not
                // built over.
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(next.get()) == lastAddress, !kept);
                // The connection was never given a peer, so the fresh request gets an empty one as
                // well; with the local peer, the URLs of requests without a Host could differ for
                // that reason alone.
                const auto fresh = TovrinWebServiceRequest::emptyRequestWithPeer(TovrinWebServiceRequest::Peer());
                EXPECT_EQ(recycled::readInto(*next, second), recycled::readInto(*fresh, second));
                if (kept) {
                    // Read again after the next request has taken in its own text, so that a write
                    // into shared memory would show here.
                    EXPECT_EQ(recycled::describeAll(*last), lastSeen);
                }
            }
        }
    }
}
