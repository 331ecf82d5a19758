// A plain request that arrives whole is read by a quick scan; anything the scan is not sure of goes
// to the general parser. These tests read each input both ways and compare all that a reader sees.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "webservice/TovrinWebServiceRequest.h"

namespace {
namespace quickscan {

// Makes a view of the text's own bytes, not a copy, so the text must outlive the call that reads
// the span. The length comes from the view and not from a terminator, so a NUL inside a case is
// passed on like any other byte.
std::span<const std::uint8_t> bytesOf(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// Both readings of an input get the same fixed peer, so a difference between them cannot come from
// the connection data.
TovrinWebServiceRequest::Peer peer() {
    TovrinWebServiceRequest::Peer peer;
    peer.address = "127.0.0.1";
    peer.identifier = "127.0.0.1:5000";
    peer.localAddress = "127.0.0.1:47147";
    peer.localNetwork = true;
    return peer;
}

// Control bytes and bytes above ASCII as escapes, so that a difference shows in the failure.
std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Plain char may be signed. Without the cast, 0xc3 would be negative, would compare as
        // below 0x20, and would be widened with its sign when printed, giving ffffffc3 in place of
        // c3.
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped as well, as \x5c, so input that literally contains the four
        // characters \x41 cannot be mistaken for an escape made here. Two different inputs
        // therefore never give the same output.
        if (byte >= 0x20 && byte < 0x7f && c != '\\') {
            out += c;
        } else {
            // An escape takes five bytes: the backslash, the x, two hex digits and the terminator.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        }
    }
    return out;
}

// Flattens the request's state into one line, so that a single string comparison covers all of it
// and a failure shows which label differs. The comparison sees only what is written here: a new
// accessor on the request has to be added to this text to be compared between the two ways of
// reading.
std::string describe(TovrinWebServiceRequest& request) {
    std::string out = "status=" + std::to_string(request.status()) + " head=" + std::to_string(request.isHeaderComplete()) +
                      " more=" + std::to_string(request.expectsAdditionalData()) + " continue=" + std::to_string(request.expectsContinue()) +
                      " length=" + std::to_string(request.requestDataLength()) + " headBytes=" + std::to_string(request.headerBytesRead()) +
                      " bodyBytes=" + std::to_string(request.bodyBytesRead());
    // Until the head is complete only the status, flags and counters are compared. A request that
    // is unfinished or refused in its head ends here, before the method, target, fields and body
    // are asked for.
    if (!request.isHeaderComplete()) return out;
    const auto& url = request.url();
    out += " method=" + printable(request.method()) + " version=" + request.version() + " v11=" + std::to_string(request.isVersionGTE1_1()) +
           " url=" + (url ? printable(url->absoluteString()) : "<none>") + " path=" + printable(request.path()) +
           " ipv4Host=" + std::to_string(request.hostIsIPv4Address()) + " headers=" + printable(Value(request.allHeaders()).description()) +
           " contentLength=" + std::to_string(request.contentLength()) + " keepAlive=" + std::to_string(request.shouldKeepConnectionAlive()) +
           " webSocket=" + std::to_string(request.isWebSocketRequest()) + " gzip=" + std::to_string(request.acceptGZip());
    for (const char* name : {"host", "CONTENT-LENGTH", "Content-Type", "Transfer-Encoding", "Connection", "X-A"}) {
        const auto value = request.headerValue(name);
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
// complete one, nothing after a refused one.
std::string readAll(std::string_view text, const std::vector<std::size_t>& cuts, bool quickScan) {
    std::string out;
    // Carries an unfinished request from one piece to the next. Null means that the next byte
    // starts a new request.
    std::shared_ptr<TovrinWebServiceRequest> current;
    std::size_t position = 0;
    // Runs once more than there are cuts, the last piece reaching to the end of the text: a
    // 20-byte text cut at 5 gives bytes 0 to 4 and 5 to 19, and no cuts give the whole text at
    // once. The cuts must rise and stay within the text, since end - position is unsigned and
    // would wrap for a cut that goes backwards.
    for (std::size_t piece = 0; piece <= cuts.size(); ++piece) {
        const std::size_t end = piece < cuts.size() ? cuts[piece] : text.size();
        std::string_view available = text.substr(position, end - position);
        position = end;
        // One piece may hold several requests, so the loop goes on until its bytes are used up.
        // Three presses in one read pass through here three times, each with a new request object.
        while (!available.empty()) {
            if (!current) {
                current = TovrinWebServiceRequest::emptyRequestWithPeer(peer());
                // Set before the first byte is appended, so that the whole request is read in the
                // chosen way.
                current->setQuickScanEnabled(quickScan);
            }
            // The request may take fewer bytes than it is offered; what it leaves belongs to the
            // next one. The count goes into the output, so the two ways must agree on where each
            // request ends and not only on what it contains.
            const std::size_t used = current->appendData(bytesOf(available));
            out += "used=" + std::to_string(used) + "\n";
            available.remove_prefix(used);
            // Comes before the status check below, so that a refusal made by validation ends the
            // reading like one made while parsing. When a body arrives in several pieces, this
            // runs again after each of them, in both ways of reading alike.
            if (current->isOK() && current->isHeaderComplete()) current->validateRequest();
            if (!current->isOK()) {
                out += "refused: " + describe(*current) + "\n";
                return out;
            }
            // Leaves only the inner loop. The request stays in current and goes on with the next
            // piece, or is reported as unfinished if there is none.
            if (current->expectsAdditionalData()) break;
            // The exchange empties current, so the next bytes start a new request, while the
            // returned pointer keeps the finished one alive until describe has read it.
            out += "request: " + describe(*std::exchange(current, nullptr)) + "\n";
        }
    }
    if (current) out += "unfinished: " + describe(*current) + "\n";
    return out;
}

// The general parser's result is the expected value; nothing here says whether an input should be
// accepted or refused. Both readings get the same cuts, because the output records the bytes used
// per piece and would differ for different cuts.
void expectSameBothWays(std::string_view text, const std::vector<std::size_t>& cuts, std::string_view what) {
    const std::string general = readAll(text, cuts, false);
    const std::string quick = readAll(text, cuts, true);
    std::string cutText;
    for (const std::size_t cut : cuts) cutText += std::to_string(cut) + " ";
    EXPECT_EQ(quick, general) << what << " cut at [" << cutText << "]: " << printable(text);
}

// The Content-Length values that go with this body are computed from its size, so it can be edited
// without touching the heads.
const std::string kPressBody =
    R"({"session": "0f8fad5b-d9cb-469f-a165-70867728950e", "commands": [{"type": "command", "params": {"command": "POWER", "device": "D-BENCH"}}]})";

// The extra fields are placed directly before Content-Length, so each must be a complete line with
// its own CRLF. An argument without the final CRLF would run into the Content-Length field.
std::string press(std::string_view version = "HTTP/1.1", std::string_view extraFields = "") {
    return "POST /api/v1/sendcommands " + std::string(version) + "\r\nHost: 127.0.0.1:47147\r\nContent-Type: application/json\r\n" +
           std::string(extraFields) + "Content-Length: " + std::to_string(kPressBody.size()) + "\r\n\r\n" + kPressBody;
}

// The text is exactly length bytes, counting the request line, all line ends and the closing empty
// line. The fixed parts take 38 and 4 bytes, so a length of 100 gets 58 bytes of padding. The
// length must be at least 42: below that the unsigned subtraction wraps and asks for an impossibly
// long string.
std::string withHeadOfLength(std::size_t length) {
    const std::string start = "GET /padded HTTP/1.1\r\nHost: h\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(length - start.size() - end.size(), 'p') + end;
}

struct Case {
    const char* what;
    // A std::string rather than a literal pointer because some inputs contain a NUL. Those are
    // joined from parts with '\0' as a single character, since building from a literal would stop
    // at the NUL.
    std::string text;
};

std::vector<Case> cases() {
    const std::string n = std::to_string(kPressBody.size());
    // Stops before Content-Length and the empty line, so that a case can supply its own, equal or
    // conflicting, length fields.
    const std::string pressHead = "POST /api/v1/sendcommands HTTP/1.1\r\nHost: 127.0.0.1:47147\r\nContent-Type: application/json\r\n";
    // Each entry is run whole and at split points, and byte by byte when it has at most 2000
    // bytes, so a new input needs only a line here. Where a hex escape is followed by the letter
    // b, the literal is split in two, because \x7fb would be read as one longer escape.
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

}  // namespace quickscan
}  // namespace

TEST(RequestQuickScanTests, SameAsTheGeneralParserWhole) {
    for (const quickscan::Case& c : quickscan::cases()) quickscan::expectSameBothWays(c.text, {}, c.what);
}

TEST(RequestQuickScanTests, SameAsTheGeneralParserAtEverySplit) {
    for (const quickscan::Case& c : quickscan::cases()) {
        // Every position of the short ones; the long ones near their head and near their end.
        const std::size_t length = c.text.size();
        // Runs from 1 to length - 1, so neither piece is ever empty.
        for (std::size_t cut = 1; cut < length; ++cut) {
            // The 1000-byte body makes a text of 1053 bytes, which is cut at all 1052 positions.
            // The 70000-byte body makes one of 70054 bytes, which is cut only at 1 to 200 and at
            // 69854 to 70053: 400 cuts, each of which reads the text twice.
            if (length <= 2000 || cut <= 200 || cut + 200 >= length) quickscan::expectSameBothWays(c.text, {cut}, c.what);
        }
    }
}

TEST(RequestQuickScanTests, SameAsTheGeneralParserByteByByte) {
    for (const quickscan::Case& c : quickscan::cases()) {
        // A long text would become tens of thousands of one-byte pieces, each adding its own line
        // to both outputs.
        if (c.text.size() > 2000) continue;
        std::vector<std::size_t> cuts;
        // A cut after every byte but the last: a 4-byte text gets 1, 2 and 3, which makes four
        // pieces of one byte.
        for (std::size_t cut = 1; cut < c.text.size(); ++cut) cuts.push_back(cut);
        quickscan::expectSameBothWays(c.text, cuts, c.what);
    }
}

// Presses changed at random: bytes replaced by ones that matter to the head, inserted or removed,
// lines doubled; each read whole and in two pieces.
TEST(RequestQuickScanTests, SameAsTheGeneralParserForChangedPresses) {
    // The fixed seed makes a failing round come back on the next run. The standard fixes the
    // generator's numbers but not how the distribution maps them, so another standard library may
    // produce other texts.
    std::mt19937 random(1381);
    // The NUL is added as a character of its own, since the literal would end at it.
    const std::string interesting = std::string("\r\n \t:,;-+0123456789aZ/?%\x7f\x80\xff") + '\0';
    // Two presses back to back, so that a change to the first one's length field or body also
    // moves the place where the second is taken to begin.
    const std::string base = quickscan::press("HTTP/1.1", "Connection: keep-alive\r\n") + quickscan::press();
    // Gives an index from 0 to count - 1. The count must not be 0, as count - 1 would wrap. That
    // holds for the text too: at most three bytes are erased from a base that is far longer.
    const auto pick = [&random](std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random); };
    for (int round = 0; round < 3000; ++round) {
        std::string text = base;
        const std::size_t changes = 1 + pick(3);
        for (std::size_t change = 0; change < changes; ++change) {
            // Picked anew from the current size, because each change works on the text the one
            // before it left behind.
            const std::size_t at = pick(text.size());
            switch (pick(4)) {
                case 0: text[at] = interesting[pick(interesting.size())]; break;
                case 1: text.insert(at, 1, interesting[pick(interesting.size())]); break;
                case 2: text.erase(at, 1); break;
                default: {
                    // Doubles the line around the chosen byte: in "ab\ncd\nef" with at on the d,
                    // the start is 3 and the end is 5, so "cd\n" is inserted again at 3. If the
                    // chosen byte is itself a line feed, the start lies one past the end, the copy
                    // is empty and the text stays as it was.
                    const std::size_t lineStart = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
                    const std::size_t lineEnd = text.find('\n', at);
                    // The last line has no line feed, as the second body ends the text, and is
                    // left alone. The first body has none either, so it counts as one line with
                    // the request line that follows it, and the two are doubled together.
                    if (lineEnd != std::string::npos) text.insert(lineStart, text.substr(lineStart, lineEnd + 1 - lineStart));
                }
            }
        }
        quickscan::expectSameBothWays(text, {}, "changed press");
        // The cut lies between 1 and size - 1, which leaves at least one byte on each side.
        quickscan::expectSameBothWays(text, {1 + pick(text.size() - 1)}, "changed press");
        if (HasFailure()) return;  // one shown fault is enough
    }
}
