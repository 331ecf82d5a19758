// HTTPMessageReader: the header-rules table read as a response split at every byte, and the link
// options (a HEAD answer, 1xx and 101, read until close, a request taken only by its length, a head
// of bare LFs, a status line without the space before no reason).
#include <gtest/gtest.h>

#include "net/HTTPHeaderRulesTable.h"
#include "net/HTTPMessageReader.h"

namespace {

// Feeds HTTPMessageReader from strings in memory and compares its outcome, body, fields and unread
// rest with what is written down. The same bytes are given in different pieces, since the result
// must not depend on how they arrive. A test appends bytes, reports the peer's close where the
// case has one, and only then asks whether the reader failed or is complete. Event streams differ:
// their blocks are taken out after each arrival, while the message is still open.
std::span<const std::uint8_t> bytesOfText(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// Puts the reader's state into the table's words. Failure is asked first, so a refused message is
// never reported as merely incomplete.
std::string readerOutcome(HTTPMessageReader& reader, const HTTPHeaderRule& rule) {
    if (reader.failed()) return "dropped";
    if (!reader.isComplete()) return "incomplete";
    return outcomeOfRuleBody(stringFromBytes(reader.body()), rule);
}

// The response in two pieces cut at `cut`, then the peer's close.
std::string responseOutcome(const HTTPHeaderRule& rule, std::size_t cut) {
    const std::string response = responseOfRule(rule);
    HTTPMessageReader reader(HTTPMessageReader::Direction::Response, {});
    // A cut of 0 makes the first piece empty and a cut at the full size makes the second one
    // empty, so the reader must also take an append of no bytes.
    reader.append(bytesOfText(std::string_view(response).substr(0, cut)));
    reader.append(bytesOfText(std::string_view(response).substr(cut)));
    // Settles the rows that have no usable length, whose body ends only with the close, and fails
    // those cut off in the middle.
    reader.finishAtClose();
    return readerOutcome(reader, rule);
}

TEST(HTTPMessageReaderTest, TheRulesTableReadsAsWrittenDownAtEveryCut) {
    for (const HTTPHeaderRule& rule : httpHeaderRules()) {
        SCOPED_TRACE(rule.name);
        // The cut at the very end gives the response in one piece. The loop below stops short of
        // that cut, so together they cover each position once.
        const std::string whole = responseOutcome(rule, responseOfRule(rule).size());
        EXPECT_EQ(whole, rule.reader);
        for (std::size_t cut = 0; cut < responseOfRule(rule).size(); ++cut) {
            // Compared with the uncut outcome and not with the table, so a wrong row is reported
            // once above and this line speaks only of cuts. The assertion ends the test at the
            // first bad cut, where a long row could otherwise report thousands.
            ASSERT_EQ(responseOutcome(rule, cut), whole) << "cut at " << cut;
        }
    }
}

// One message on a link with its own options. Options that a case does not name keep their
// defaults.
struct LinkCase {
    const char* name;
    HTTPMessageReader::Direction direction;
    HTTPMessageReader::Options options;
    std::string bytes;
    bool close;                 // the peer closes after the bytes
    // For a complete message without a body this is the empty string, which is not the same as
    // "incomplete".
    const char* outcome;        // the body, "incomplete" or "dropped: <problem text>"
    // Bytes after the end of the message, which the reader must hand back unread, such as the
    // frames after a 101. The cases that are dropped or incomplete expect none.
    const char* rest;           // what follows the message
};

TEST(HTTPMessageReaderTest, TheLinksOwnRules) {
    using Direction = HTTPMessageReader::Direction;
    // A single field of 71,680 bytes, which is more than the default head cap allows.
    const std::string bigHead = "HTTP/1.1 200 OK\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
    // Some refusals must come before the message is whole. A length of 5 against a cap of 4 is
    // dropped with no body byte sent, and an unended chunk-size line of 22 bytes is dropped
    // against a cap of 16. Chunks are added up: 3 and 3 pass a cap of 4 although each alone is
    // under it. Sizes are hexadecimal, so 1A means 26 bytes. With bare LFs allowed, the first
    // blank line ends the head, and a later CRLF pair belongs to the body.
    const LinkCase cases[] = {
        {"a HEAD answer has no body", Direction::Response, {.answersHEAD = true}, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nnext", false, "",
         "next"},
        {"a 101 ends at its head, the frames follow", Direction::Response, {},
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x02hi", false, "", "\x81\x02hi"},
        {"a body without length runs until close", Direction::Response, {}, "HTTP/1.1 200 OK\r\n\r\nuntil close", true, "until close", ""},
        {"... and is incomplete while open", Direction::Response, {}, "HTTP/1.1 200 OK\r\n\r\nuntil", false, "incomplete", ""},
        {"a length cut by the close", Direction::Response, {}, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort", true,
         "dropped: the connection closed before the message was complete", ""},
        {"a pipelined next response is the rest", Direction::Response, {}, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 204", false,
         "ok", "HTTP/1.1 204"},
        {"a head over the cap", Direction::Response, {}, bigHead, false, "dropped: its head is too long", ""},
        {"a body over the cap", Direction::Response, {.maximumBodyLength = 4}, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false,
         "dropped: its body is over the limit", ""},
        {"chunks over the cap", Direction::Response, {.maximumBodyLength = 4},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", false, "dropped: its body is over the limit", ""},
        {"hexadecimal chunk sizes with extensions", Direction::Response, {},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1A;name=value\r\n" + std::string(26, 'x') + "\r\n0\r\n\r\n", false,
         "xxxxxxxxxxxxxxxxxxxxxxxxxx", ""},
        {"a chunk without its line end", Direction::Response, {}, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n",
         false, "dropped: a chunk is malformed", ""},
        {"a chunk size that is no number", Direction::Response, {}, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", false,
         "dropped: a chunk is malformed", ""},
        {"chunks cut by the close after a whole one", Direction::Response, {}, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
         true, "dropped: the connection closed before the message was complete", ""},
        {"a chunk-size line over its cap", Direction::Response, {.maximumChunkLineLength = 16},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(20, 'x'), false, "dropped: a chunk is malformed", ""},
        {"a head of bare LFs", Direction::Response, {.bareLineFeeds = true}, "HTTP/1.1 200 OK\nContent-Length: 2\nX-A: 1\n\nokEXTRA", false, "ok",
         "EXTRA"},
        {"... ends at its first blank line of either kind", Direction::Response, {.bareLineFeeds = true},
         "HTTP/1.1 200 OK\nX-A: 1\n\nbody\r\n\r\nmore", true, "body\r\n\r\nmore", ""},
        {"... an LF then a CRLF among them", Direction::Response, {.bareLineFeeds = true}, "\nHTTP/1.1 200 OK\r\nContent-Length: 2\n\r\nok", false, "ok", ""},
        {"... a folded field among them", Direction::Response, {.bareLineFeeds = true}, "HTTP/1.1 200 OK\nX-A: 1\n 2\nContent-Length: 2\n\nok", false, "ok", ""},
        {"... and chunks framed by CRLF all the same", Direction::Response, {.bareLineFeeds = true},
         "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n2\nok\n0\n\n", true,
         "dropped: the connection closed before the message was complete", ""},
        {"... which are chunks", Direction::Response, {.bareLineFeeds = true},
         "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n2\r\nok\r\n0\r\n\r\n", false, "ok", ""},
        {"... whose head is held no longer than its cap", Direction::Response, {.maximumHeadLength = 64, .bareLineFeeds = true},
         "HTTP/1.1 200 OK\nX: " + std::string(64, 'a') + "\n\n", false, "dropped: its head is too long", ""},
        {"a head of bare LFs on a link without them", Direction::Response, {}, "HTTP/1.1 200 OK\nX-A: 1\r\n\r\n", false,
         "dropped: its head is malformed", ""},
        {"a status line that ends at its code", Direction::Response, {.statusMayEndAtCode = true}, "HTTP/1.1 204\r\n\r\nnext", false, "", "next"},
        {"... in bare LFs", Direction::Response, {.bareLineFeeds = true, .statusMayEndAtCode = true}, "HTTP/1.0 200\nContent-Length: 2\n\nok", false,
         "ok", ""},
        {"... on a link without them", Direction::Response, {}, "HTTP/1.1 204\r\n\r\n", false, "dropped: its head is malformed", ""},
        {"... but not a code cut short", Direction::Response, {.statusMayEndAtCode = true}, "HTTP/1.1 20\r\n\r\n", false,
         "dropped: its head is malformed", ""},
        {"a request without a length has none", Direction::Request, {}, "NOTIFY / HTTP/1.1\r\n\r\nnext", false, "", "next"},
        {"... unless its link requires one", Direction::Request, {.lengthRequired = true}, "NOTIFY / HTTP/1.1\r\n\r\nbody", false, "incomplete",
         ""},
        {"... and then what follows is held no longer than a head", Direction::Request, {.maximumHeadLength = 64, .lengthRequired = true},
         "NOTIFY / HTTP/1.1\r\n\r\n" + std::string(64, 'b'), false, "dropped: it has no content length", ""},
        {"a chunked request", Direction::Request, {}, "NOTIFY / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false, "ok",
         ""},
        {"a response is not a request", Direction::Request, {}, "HTTP/1.1 200 OK\r\n\r\n", false, "dropped: its head is malformed", ""},
        // The parser wants eight bytes for a version: a whole head with a short one is refused at once.
        {"a version cut short", Direction::Request, {}, "NOTIFY / H.2\r\n\r\n", false, "dropped: its head is malformed", ""},
    };
    for (const LinkCase& test : cases) {
        SCOPED_TRACE(test.name);
        // Whole, and byte by byte.
        for (const std::size_t piece : {test.bytes.size(), std::size_t(1)}) {
            HTTPMessageReader reader(test.direction, test.options);
            // Appending goes on after the message has completed or failed. Late bytes must then
            // join the rest of a complete message, and must not change the problem or the rest of
            // a failed one.
            for (std::size_t at = 0; at < test.bytes.size(); at += piece) reader.append(bytesOfText(std::string_view(test.bytes).substr(at, piece)));
            // The close alone separates "until close" from "incomplete" for a body without a
            // length, so it is reported only for the cases that ask for it.
            if (test.close) reader.finishAtClose();
            // The problem text is part of the comparison, so a case that is refused for the wrong
            // reason fails too.
            const std::string outcome = reader.failed()        ? "dropped: " + reader.problemText()
                                        : reader.isComplete() ? stringFromBytes(reader.body())
                                                              : std::string("incomplete");
            EXPECT_EQ(outcome, test.outcome) << "pieces of " << piece;
            EXPECT_EQ(stringFromBytes(reader.rest()), test.rest) << "pieces of " << piece;
        }
    }
}

TEST(HTTPMessageReaderTest, AHeadOfBareLFsReadsAsWritten) {
    // X-Empty has a name and no value. It must stay a field with an empty value, unlike a field
    // that was never sent.
    const std::string head = "HTTP/1.1 301 Moved\nLocation: /next\nX-Empty:\nContent-Length: 0\n\n";
    HTTPMessageReader reader(HTTPMessageReader::Direction::Response, {.bareLineFeeds = true});
    reader.append(bytesOfText(head));
    ASSERT_TRUE(reader.isComplete());
    // This head is 63 bytes as sent. Counted with a CRLF at each of its five line ends it would be
    // 68, and a caller that skips the head by this length would lose body bytes.
    EXPECT_EQ(reader.headLength(), head.size()) << "the head as it came, not as written for the parser";
    EXPECT_EQ(reader.status(), 301);
    ASSERT_EQ(reader.fields().size(), 3u);
    EXPECT_EQ(reader.field("location"), "/next");
    EXPECT_EQ(reader.field("X-Empty"), "");
    EXPECT_EQ(reader.contentLength(), 0u);
}

// An event stream cut at every byte: whatever the cut, the blocks taken after each arrival are the
// stream's whole blocks in order, each ending in a blank line, and a block still arriving stays.
TEST(HTTPMessageReaderTest, AnEventStreamIsTakenInWholeBlocksAtEveryCut) {
    struct StreamCase {
        const char* name;
        std::string bytes;
        // The line ends are kept as they came, LF or CRLF, so the blocks taken and the part held
        // add up to the body.
        const char* blocks;  // all blocks taken, in order
        const char* held;    // what is left of the body
    };
    // In the chunked case the three chunks hold "data: 1", two line ends with a "d", and "ata".
    // The block's end is thus in another chunk than its text, and the next block begins in the
    // middle of a chunk. None of the streams is closed, so what is left over must stay held and is
    // not an error.
    const StreamCase cases[] = {
        {"until close", "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\nevent: a\ndata: 1\n\ndata: 2\r\n\r\ndata: par",
         "event: a\ndata: 1\n\ndata: 2\r\n\r\n", "data: par"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\ndata: 1\r\n3\r\n\n\nd\r\n3\r\nata\r\n",
         "data: 1\n\n", "data"},
        {"a lone line end is no block", "HTTP/1.1 200 OK\r\n\r\ndata: 1\r\ndata: 2\r\n", "", "data: 1\r\ndata: 2\r\n"},
    };
    for (const StreamCase& test : cases) {
        SCOPED_TRACE(test.name);
        for (std::size_t cut = 0; cut <= test.bytes.size(); ++cut) {
            // With pieces of one byte the cut makes no difference. With the full size each side of
            // the cut arrives in one append, which also puts several blocks into one arrival.
            for (const std::size_t piece : {std::size_t(1), test.bytes.size()}) {
                HTTPMessageReader reader(HTTPMessageReader::Direction::Response, {.eventBlocks = true});
                std::string taken;
                const auto feed = [&](std::string_view bytes) {
                    for (std::size_t at = 0; at < bytes.size(); at += piece) {
                        reader.append(bytesOfText(bytes.substr(at, piece)));
                        // Taken after each append, as a live listener would do, so a block handed
                        // out early, twice or not at all shows in the joined text.
                        const std::string blocks = stringFromBytes(reader.takeEventBlocks());
                        taken += blocks;
                        // The second ending is that of a CRLF blank line, whose last three bytes
                        // are LF, CR, LF. Most arrivals complete no block and give nothing.
                        EXPECT_TRUE(blocks.empty() || taken.ends_with("\n\n") || taken.ends_with("\n\r\n")) << taken;
                    }
                };
                feed(std::string_view(test.bytes).substr(0, cut));
                feed(std::string_view(test.bytes).substr(cut));
                // Checked before the texts, so a refused stream is reported with its problem and
                // not as a plain difference.
                ASSERT_FALSE(reader.failed()) << reader.problemText();
                ASSERT_EQ(taken, test.blocks) << "cut at " << cut << ", pieces of " << piece;
                ASSERT_EQ(stringFromBytes(reader.body()), test.held) << "cut at " << cut << ", pieces of " << piece;
            }
        }
    }
}

// The body cap of an event stream is on each block: a stream of many small blocks runs past it, one
// block that never ends does not, whether or not blocks were taken.
TEST(HTTPMessageReaderTest, AnEventStreamsCapIsOnEachBlock) {
    // Each block is 20 bytes. One fits the cap of 32 and two together do not, so this stream
    // survives only if taken or finished blocks no longer count.
    HTTPMessageReader stream(HTTPMessageReader::Direction::Response, {.maximumBodyLength = 32, .eventBlocks = true});
    stream.append(bytesOfText("HTTP/1.1 200 OK\r\n\r\n"));
    std::size_t taken = 0;
    for (int block = 0; block < 100; ++block) {
        stream.append(bytesOfText("data: twenty bytes\n\n"));
        taken += stream.takeEventBlocks().size();
    }
    EXPECT_FALSE(stream.failed()) << stream.problemText();
    // 100 blocks of 20 bytes, more than sixty times the cap, with none lost.
    EXPECT_EQ(taken, 2000u);

    HTTPMessageReader unended(HTTPMessageReader::Direction::Response, {.maximumBodyLength = 32, .eventBlocks = true});
    unended.append(bytesOfText("HTTP/1.1 200 OK\r\n\r\n"));
    // Each piece is a line of 10 bytes with no blank line after it, so it all remains one block.
    // Three pieces make 30 bytes and fit, and the fourth makes 40 and goes over the cap.
    for (int piece = 0; piece < 4 && !unended.failed(); ++piece) {
        unended.append(bytesOfText("data: ten\n"));
        EXPECT_TRUE(unended.takeEventBlocks().empty());
    }
    EXPECT_EQ(unended.problem(), HTTPMessageReader::Problem::BodyTooLong);

    HTTPMessageReader untaken(HTTPMessageReader::Direction::Response, {.maximumBodyLength = 32, .eventBlocks = true});
    untaken.append(bytesOfText("HTTP/1.1 200 OK\r\n\r\n"));
    // Nothing is taken between these appends, so 60 bytes are waiting in whole blocks. That is
    // over the cap in total but not for one block, and the reader must not fail.
    for (int block = 0; block < 3; ++block) untaken.append(bytesOfText("data: twenty bytes\n\n"));
    EXPECT_FALSE(untaken.failed()) << untaken.problemText();
    EXPECT_EQ(untaken.takeEventBlocks().size(), 60u);

    HTTPMessageReader whole(HTTPMessageReader::Direction::Response, {.maximumBodyLength = 32});
    whole.append(bytesOfText("HTTP/1.1 200 OK\r\n\r\n"));
    // The second append brings the body to 40 bytes, over the cap of 32. The third goes to a
    // reader that has already failed and must leave the problem as it is.
    for (int block = 0; block < 3; ++block) whole.append(bytesOfText("data: twenty bytes\n\n"));
    EXPECT_EQ(whole.problem(), HTTPMessageReader::Problem::BodyTooLong) << "without the option the cap is on the whole body";
}

TEST(HTTPMessageReaderTest, TheHeadAsWritten) {
    HTTPMessageReader reader(HTTPMessageReader::Direction::Response, {});
    reader.append(bytesOfText("HTTP/1.1 404 Not Found\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(reader.isComplete());
    EXPECT_EQ(reader.status(), 404);
    ASSERT_EQ(reader.fields().size(), 3u);
    // Fields keep the order and the spelling of the message, and repeated names stay separate
    // entries.
    EXPECT_EQ(reader.fields()[1].name, "set-cookie");
    // Lookup by name ignores case and gives the first match, so the second cookie can be reached
    // only through fields().
    EXPECT_EQ(reader.field("SET-COOKIE"), "a=1");
    EXPECT_EQ(reader.contentLength(), 0u);
    // A field that was not sent gives no value, where one sent empty gives an empty string.
    EXPECT_FALSE(reader.field("Location"));
    // 24 bytes of status line, 17 for each cookie, 19 for the length and 2 for the blank line,
    // which counts as part of the head.
    EXPECT_EQ(reader.headLength(), 79u);

    HTTPMessageReader request(HTTPMessageReader::Direction::Request, {});
    request.append(bytesOfText("NOTIFY /events?x=1 HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"));
    ASSERT_TRUE(request.isComplete());
    EXPECT_EQ(request.method(), "NOTIFY");
    // The target is kept as sent, with its query.
    EXPECT_EQ(request.target(), "/events?x=1");
    EXPECT_EQ(stringFromBytes(request.body()), "hi");
}

}  // namespace
