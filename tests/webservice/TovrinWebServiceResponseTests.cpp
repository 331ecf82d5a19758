/*
 * Checks how TovrinWebServiceResponse turns a status, headers and a body into the bytes that go on
 * the wire, and what happens to blocks added after the head. The earlier tests read headers and
 * bytes back by string searches, through Beast's parser, or against a Beast message changed in
 * step with the response. The later ones attach recording writers: a block added before
 * setDataWriter waits in the response, one added after it goes to the writer at once. Batched
 * frames take a third path, over the writer's run loop, so that test must wait for the loop before
 * it reads what was recorded.
 */
#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "net/TovrinWebSocketFrame.h"
#include "platform/JSONSerialization.h"
#include "platform/RunLoop.h"
#include "support/RunLoopThread.h"
#include "webservice/TovrinWebServiceHandler.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

// Parses the body as JSON and returns the top object by value, so the result outlives the parsed
// temporary. Both dereferences need something to be there: call it only for a response that has a
// body holding a JSON object.
Dictionary envelopeOf(const TovrinWebServiceResponse& response) {
    return *JSONSerialization::JSONObjectWithData(*response.bodyData()).asDictionary();
}
}  // namespace

TEST(TovrinWebServiceResponseTests, ContentLengthByStatusAndBody) {
    // A 404 without a body still announces a length of zero, so that a client does not wait for
    // more. The next three statuses have no body by the rules of HTTP, and for them the header
    // must be missing altogether, not "0".
    EXPECT_EQ(TovrinWebServiceResponse::responseWithStatusCode(404)->headerValue("Content-Length"), "0");
    EXPECT_EQ(TovrinWebServiceResponse::responseWithStatusCode(204)->headerValue("Content-Length"), std::nullopt);
    EXPECT_EQ(TovrinWebServiceResponse::responseWithStatusCode(304)->headerValue("Content-Length"), std::nullopt);
    EXPECT_EQ(TovrinWebServiceResponse::responseWithStatusCode(101)->headerValue("Content-Length"), std::nullopt);
    const auto response = TovrinWebServiceResponse::responseWithData(Bytes{'h', 'i'});
    const std::string text = stringFromBytes(response->data());
    EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text;
    EXPECT_NE(text.find("Content-Length: 2\r\n"), std::string::npos);
    EXPECT_NE(text.find("Date: "), std::string::npos);
    EXPECT_NE(text.find("Server: " + TovrinWebServiceResponse::serverHeaderString() + "\r\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\r\n\r\nhi"));
}

TEST(TovrinWebServiceResponseTests, EnvelopesAndStatusWords) {
    const auto notFound = TovrinWebServiceResponse::notFoundResponseWithMessage("no such room");
    EXPECT_EQ(notFound->statusCode(), 404);
    const Dictionary envelope = envelopeOf(*notFound);
    EXPECT_EQ(envelope.stringForKey("data"), "NotFound");
    EXPECT_EQ(envelope.integerForKey("code"), 404);
    EXPECT_EQ(envelope.stringForKey("status"), "fail");
    EXPECT_EQ(envelope.stringForKey("message"), "no such room");
    EXPECT_EQ(envelopeOf(*TovrinWebServiceResponse::unauthorizedResponseWithMessage(std::nullopt)).stringForKey("message"),
              "Authentication is required");

    // The format takes "%@" for the string and "%d" for the integer, so "x" and 7 give "x is 7".
    // The envelope built from the exception below must carry that finished text, not the format.
    const auto exception = TovrinWebServiceException::exceptionWithStatusCode(400, "BadParams", "%@ is %d", "x", 7);
    EXPECT_EQ(exception.message(), "x is 7");
    const Dictionary fromException = envelopeOf(*TovrinWebServiceResponse::responseWithWebServiceException(exception));
    EXPECT_EQ(fromException.stringForKey("data"), "BadParams");
    EXPECT_EQ(fromException.integerForKey("code"), 400);
    EXPECT_EQ(fromException.stringForKey("message"), "x is 7");

    // The pairs sit on the edges of the ranges: 400 and 499 are the ends of "fail", 500 and 599
    // the ends of "error". What lies outside both, 307 as well as 600, counts as "success".
    for (auto [code, word] : {std::pair{200, "success"}, {307, "success"}, {600, "success"}, {400, "fail"}, {499, "fail"},
                              {500, "error"}, {599, "error"}}) {
        EXPECT_EQ(TovrinWebServiceResponse::JSONResponseStatusStringForStatusCode(code), word) << code;
    }
}

TEST(TovrinWebServiceResponseTests, ChunksAndTypedBodies) {
    // A chunk's size line is hexadecimal: 26 bytes are 1 * 16 + 10, written "1A". An empty block,
    // on the next line, becomes the zero-sized chunk that ends a chunked body.
    EXPECT_EQ(stringFromBytes(TovrinWebServiceResponse::chunkedData(Bytes(26, 'a'))), "1A\r\n" + std::string(26, 'a') + "\r\n");
    EXPECT_EQ(stringFromBytes(TovrinWebServiceResponse::chunkedData({})), "0\r\n\r\n");
    const auto typed = TovrinWebServiceResponse::responseWithData(Bytes{'{', '}'}, "application/json", 200);
    EXPECT_EQ(typed->headerValue("Content-Type"), "application/json");
    // The type given to the factory is found in the header, while contentType() is expected to
    // stay empty, so the one cannot be read in place of the other.
    EXPECT_EQ(typed->contentType(), "");
    // A chunked head carries no body and no length: the chunks follow.
    const std::string head = stringFromBytes(TovrinWebServiceResponse::responseWithChunkedStream()->data());
    EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_EQ(head.find("Content-Length"), std::string::npos);
    EXPECT_TRUE(head.ends_with("\r\n\r\n"));
}

// Whatever a response holds, its bytes read back the same through Beast's parser: status line,
// every header in order, and the body (none after a streaming head).
TEST(TovrinWebServiceResponseTests, TheBytesReadBackAsTheResponse) {
    const auto json = TovrinWebServiceResponse::badParamsResponseWithMessage("no session");
    // setValue takes the value first and the header's name second, the reverse of the order in
    // Beast's set().
    json->setValue("Keep-Alive", "Connection");
    const auto upgrade = TovrinWebServiceResponse::responseWithStatusCode(101);
    upgrade->setValue("websocket", "Upgrade");
    // 299 has no registered reason phrase, so the status line is expected to carry Beast's
    // placeholder for an unknown status. Without its Server header this response also shows that a
    // removed line leaves no gap in the head.
    const auto unusual = TovrinWebServiceResponse::responseWithData(Bytes(70000, 'x'), 299);
    unusual->removeHeader("Server");
    const auto chunked = TovrinWebServiceResponse::responseWithChunkedStream();
    chunked->addDataForWriting(Bytes{'z'});  // waits for a writer: never part of the head

    struct Case {
        TovrinWebServiceResponse::Pointer response;
        const char* statusLine;
        bool headOnly;
    } cases[] = {
        {json, "HTTP/1.1 400 Bad Request\r\n", false},
        {upgrade, "HTTP/1.1 101 Switching Protocols\r\n", true},
        {unusual, "HTTP/1.1 299 <unknown-status>\r\n", false},
        {chunked, "HTTP/1.1 200 OK\r\n", true},
        {TovrinWebServiceResponse::responseWithStatusCode(204), "HTTP/1.1 204 No Content\r\n", true},
    };
    for (const Case& c : cases) {
        const Bytes bytes = c.response->data();
        const std::string text = stringFromBytes(bytes);
        EXPECT_TRUE(text.starts_with(c.statusLine)) << text.substr(0, 60);
        namespace http = boost::beast::http;
        http::response_parser<http::string_body> parser;
        // An eager parser goes on from the header into the body within one put(). Otherwise put()
        // would return after the header, and the test would have to call it again with the rest.
        parser.eager(true);
        // With skip the message is complete at the end of its header. The chunked head needs this:
        // its Transfer-Encoding line promises chunks that are not in these bytes, so is_done()
        // would stay false.
        parser.skip(c.headOnly);
        parser.body_limit(1 << 20);
        boost::beast::error_code error;
        const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), error);
        ASSERT_FALSE(error) << error.message() << " in " << text.substr(0, 200);
        ASSERT_TRUE(parser.is_done()) << text.substr(0, 200);
        EXPECT_EQ(used, bytes.size()) << "bytes after the message";
        const auto& message = parser.get();
        EXPECT_EQ(message.result_int(), static_cast<unsigned>(c.response->statusCode()));
        std::size_t fields = 0;
        for (const auto& field : message) {
            ++fields;
            EXPECT_EQ(c.response->headerValue(std::string(field.name_string())), std::string(field.value())) << field.name_string();
        }
        // Counts header lines by their newlines. The range stops before the blank line, which
        // leaves out the last header's own line end, but the status line's is included, so the two
        // cancel out: a status line and three headers hold 1 + 2 = 3 newlines. Equal counts show
        // that the parser neither dropped nor joined a line.
        EXPECT_EQ(fields, static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(text.find("\r\n\r\n")), '\n')));
        const std::string body = c.response->bodyData() && !c.headOnly ? stringFromBytes(*c.response->bodyData()) : "";
        EXPECT_EQ(message.body(), body);
    }
}

// The head is kept as its own lines: for every way handlers and the connection change headers,
// the bytes must be the ones Beast's fields give for the same changes, and reads must agree.
TEST(TovrinWebServiceResponseTests, HeadersChangeAsBeastsFieldsDo) {
    namespace http = boost::beast::http;
    using Reference = http::response<http::string_body>;
    struct Change {
        const char* name;
        const char* value;  // nullptr: the header is removed
    };
    // One row is a response and the changes made to it in order. A missing body selects the
    // factory that takes only a status, which is not the same as an empty body.
    struct Case {
        const char* label;
        int statusCode;
        std::optional<std::string> body;
        std::vector<Change> changes;
    };
    const std::vector<Case> cases = {
        {"press answer", 200, R"({"data":{"session":"s"},"code":200,"status":"success"})",
         {{"Connection", "Keep-Alive"}, {"Keep-Alive", "timeout=6"}}},
        {"closing, no body", 404, std::nullopt, {{"Connection", "close"}}},
        {"no length", 204, std::nullopt, {{"Connection", "Keep-Alive"}}},
        {"set again moves to the end in its new spelling", 200, "x",
         {{"Content-Type", "text/plain"}, {"Connection", "Keep-Alive"}, {"content-type", "application/json"}, {"DATE", "today"}}},
        {"outer spaces and tabs go, inner ones stay", 200, "x",
         {{"X-Padded", " \t a  b \t "}, {"X-Blank", "  \t "}, {"X-Empty", ""}}},
        {"removed in any case, then set again", 299, std::nullopt,
         {{"server", nullptr}, {"Content-Length", nullptr}, {"X-Gone", nullptr}, {"Server", "other"}, {"x-a", "1"}, {"X-B", "2"},
          {"X-A", nullptr}}},
        {"values that are no header syntax go out as given", 500, "e", {{"X-Odd", "a:b: c\x7f"}, {"Location", "/a?b=c d"}}},
        {"an upgrade", 200, std::nullopt, {{"Upgrade", " WebSocket "}, {"Connection", "Upgrade"}, {"Keep-Alive", "timeout=6"}}},
        {"an upgrade taken back", 200, std::nullopt, {{"upgrade", "websocket"}, {"X-A", "1"}, {"UPGRADE", nullptr}}},
        {"an upgrade to something else", 200, std::nullopt, {{"Upgrade", "websocket"}, {"Upgrade", "h2c"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto response = c.body ? TovrinWebServiceResponse::responseWithData(bytesFromString(*c.body), c.statusCode)
                                     : TovrinWebServiceResponse::responseWithStatusCode(c.statusCode);
        Reference reference;
        reference.result(static_cast<unsigned>(c.statusCode));
        reference.version(11);
        // Beast writes its fields in the order they were set, so the reference has to start as the
        // response does: Date, Server, Content-Length. The date is copied from the response and
        // not computed again, as the clock may pass a second between the two.
        reference.set(http::field::date, *response->headerValue("Date"));
        reference.set(http::field::server, TovrinWebServiceResponse::serverHeaderString());
        // Follows the length rule for a response without a body: "0" except for the statuses that
        // must not have the header. Of those only 204 appears in the cases, so a new case with 101
        // or 304 has to extend the condition below.
        if (c.body) reference.set(http::field::content_length, std::to_string(c.body->size()));
        else if (c.statusCode != 204) reference.set(http::field::content_length, "0");
        for (const Change& change : c.changes) {
            if (change.value) {
                response->setValue(change.value, change.name);
                // Beast's set() drops every field of that name in any letter case, trims the value
                // and appends the new field at the end. That is why a header set twice is expected
                // last, in its newest spelling.
                reference.set(change.name, change.value);
            } else {
                response->removeHeader(change.name);
                reference.erase(change.name);
            }
        }
        std::ostringstream head;
        // base() is the header part alone, and printing it writes the status line, the fields and
        // the closing blank line. The body can therefore be appended directly for the comparison.
        head << reference.base();
        EXPECT_EQ(stringFromBytes(response->data()), head.str() + c.body.value_or(""));
        const auto upgrade = reference.find(http::field::upgrade);
        // A response counts as a WebSocket only by the Upgrade header it has at the end of the
        // changes, compared without regard to case. " WebSocket " counts once trimmed, "h2c" does
        // not, and neither does a header taken back.
        EXPECT_EQ(response->isWebSocket(), upgrade != reference.end() && boost::beast::iequals(upgrade->value(), "websocket"));
        for (const char* name : {"Date", "server", "CONTENT-LENGTH", "Connection", "Content-Type", "X-Padded", "X-Blank", "X-A", "x-b"}) {
            const auto found = reference.find(name);
            EXPECT_EQ(response->headerValue(name), found == reference.end() ? std::nullopt : std::optional<std::string>(found->value()))
                << name;
        }
    }
}

// The connection's headers set in one step give the head that setting them one by one gives.
TEST(TovrinWebServiceResponseTests, HeadersSetTogetherAsOneByOne) {
    // Each pair is a header that is already there when the two are set: an unrelated one, the same
    // names in other letter cases, with padding or with an empty value. "Keep-Alives" is one
    // letter longer than "Keep-Alive" and must survive the change.
    for (const auto& first : {std::pair{"X-Before", "1"}, {"connection", "upgrade"}, {"Keep-Alive", " timeout=120 "}, {"KEEP-ALIVE", ""},
                              {"Keep-Alives", "not the same"}}) {
        SCOPED_TRACE(first.first);
        const auto apart = TovrinWebServiceResponse::responseWithData(bytesFromString("x"), 200);
        const auto together = TovrinWebServiceResponse::responseWithData(bytesFromString("x"), 200);
        for (const auto& response : {apart, together}) {
            response->setValue("today", "Date");  // both made in the same second or not
            response->setValue(first.second, first.first);
            // This header follows the one under test, so a replacement that stayed in its old
            // place would stand before it and one that moved to the end after it. The bytes
            // compared below would differ.
            response->setValue("*", "Access-Control-Allow-Origin");
        }
        apart->setValue("Keep-Alive", "Connection");
        apart->setValue("timeout=6", "Keep-Alive");
        together->setValues({{"Connection", "Keep-Alive"}, {"Keep-Alive", "timeout=6"}});
        EXPECT_EQ(stringFromBytes(together->data()), stringFromBytes(apart->data()));
    }
}

TEST(TovrinWebServiceResponseTests, HeadRefusesWhatALineCannotHold) {
    const auto response = TovrinWebServiceResponse::responseWithStatusCode(200);
    // 65533 bytes is the longest value taken and one byte more throws; a name of 65534 bytes is
    // refused in the same way. A refused header must leave nothing behind, which the lookup of
    // "X-Longer" checks.
    response->setValue(std::string(65533, 'v'), "X-Long");
    EXPECT_EQ(response->headerValue("X-Long")->size(), 65533u);
    EXPECT_THROW(response->setValue(std::string(65534, 'v'), "X-Longer"), std::length_error);
    EXPECT_THROW(response->setValue("v", std::string(65534, 'n')), std::length_error);
    EXPECT_EQ(response->headerValue("X-Longer"), std::nullopt);
    EXPECT_THROW(TovrinWebServiceResponse::responseWithStatusCode(1000), std::invalid_argument);
}

namespace {

// A connection stand-in that records what it is handed.
class RecordingWriter : public TovrinWebResponseDataWriter {
public:
    void writeDataBlocks(std::vector<Bytes> blocks) override {
        // Appends the blocks in the order handed over, across calls too, so the order of written
        // is the order of writing.
        for (Bytes& block : blocks) written.push_back(std::move(block));
    }
    bool isOpen() const override { return true; }
    std::vector<Bytes> written;
};

}  // namespace

// Events pushed while the upgrade's head is still on its way follow the head as soon as the
// connection attaches, in order, without waiting for a later event; later ones go straight through.
TEST(TovrinWebServiceResponseTests, BlocksAddedBeforeTheWriterFollowItsAttachment) {
    const auto response = TovrinWebServiceResponse::responseWithStatusCode(101);
    response->setValue("websocket", "Upgrade");
    response->addDataForWriting(bytesFromString("one"));
    response->addDataForWriting(bytesFromString("two"));
    const auto writer = std::make_shared<RecordingWriter>();
    EXPECT_TRUE(writer->written.empty());
    response->setDataWriter(writer);
    response->addDataForWriting(bytesFromString("three"));
    // Each block has become a WebSocket frame of its own: 0x81 is a final text frame, then comes
    // the payload length, and no mask follows because a server sends its frames unmasked. "three"
    // has five bytes, hence the 5.
    const std::vector<Bytes> expected = {{0x81, 3, 'o', 'n', 'e'}, {0x81, 3, 't', 'w', 'o'}, {0x81, 5, 't', 'h', 'r', 'e', 'e'}};
    EXPECT_EQ(writer->written, expected);
}

namespace {

// A connection stand-in that takes batches on a loop of its own, or refuses them as a stream over
// its cap does.
class BatchWriter : public RecordingWriter {
public:
    // Takes shared ownership of the loop although it is passed by reference, so the loop must
    // already be owned by a shared_ptr, or shared_from_this() throws.
    BatchWriter(RunLoop& loop, bool admits) : loop_(loop.shared_from_this()), admits_(admits) {}
    std::shared_ptr<RunLoop> writerLoop() const override { return loop_; }
    bool admitHandOver(std::size_t) override { return admits_; }
    void writeHandedOverBlock(const std::shared_ptr<const TovrinWebFrames>& frames) override {
        // Sticky: one call from another thread turns it false for good, whatever the later calls
        // do.
        onLoop = onLoop && loop_->isCurrent();
        batched.push_back(frames->block);
    }
    std::vector<Bytes> batched;  // read once the loop has run the batch
    bool onLoop = true;

private:
    std::shared_ptr<RunLoop> loop_;
    bool admits_;
};

TovrinWebServiceResponse::Pointer webSocketResponse() {
    auto response = TovrinWebServiceResponse::responseWithStatusCode(101);
    response->setValue("websocket", "Upgrade");
    return response;
}

}  // namespace

// The event stream's fan-out: the streams of a batch get its encoded frames, one block, from a
// task on their writer's loop; a stream whose head is not out yet takes the messages behind its
// waiting blocks, and a stream over its cap gets nothing.
TEST(TovrinWebServiceResponseTests, ABatchWritesItsFramesAsOneBlockOnTheWritersLoop) {
    RunLoopThread thread;
    const auto first = std::make_shared<BatchWriter>(thread.loop(), true);
    const auto second = std::make_shared<BatchWriter>(thread.loop(), true);
    const auto full = std::make_shared<BatchWriter>(thread.loop(), false);
    const auto late = std::make_shared<BatchWriter>(thread.loop(), true);
    std::vector<TovrinWebServiceResponse::Pointer> responses = {webSocketResponse(), webSocketResponse(), webSocketResponse(),
                                                                 webSocketResponse()};
    responses[0]->setDataWriter(first);
    responses[1]->setDataWriter(second);
    responses[2]->setDataWriter(full);
    responses[3]->addDataForWriting(bytesFromString("one"));  // waits for the head

    const Bytes hi = {0x81, 2, 'h', 'i'};
    const Bytes yo = {0x81, 2, 'y', 'o'};
    Bytes frames = hi;
    frames.insert(frames.end(), yo.begin(), yo.end());
    TovrinWebWriteBatch batch(TovrinWebFrames{frames, {}});
    // The block is 81 02 h i 81 02 y o, eight bytes. Skipping each two-byte frame head gives the
    // payloads at offsets 2 and 6. The spans point into the batch's own block, not into the local
    // frames, so the batch must live as long as they are used.
    const std::vector<std::span<const std::uint8_t>> messages = {std::span<const std::uint8_t>(batch.block()).subspan(2, 2),
                                                                 std::span<const std::uint8_t>(batch.block()).subspan(6, 2)};
    for (const auto& response : responses) response->addFramesToBatch(batch, messages);
    batch.post();
    std::promise<void> ran;
    // The marker is queued on the same loop after the batch's task, so once it has run the batch
    // has run too. Only then may this thread read batched and onLoop, which the loop's thread
    // writes without a lock. The wait is bounded so that a stuck loop fails the test instead of
    // hanging it.
    thread.loop().perform([&ran] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

    for (const auto& writer : {first, second}) {
        // One element holding both frames, not two: a batch goes out as a single block. written
        // stays empty because the batch does not pass through writeDataBlocks.
        EXPECT_EQ(writer->batched, std::vector<Bytes>{frames});
        EXPECT_TRUE(writer->onLoop);
        EXPECT_TRUE(writer->written.empty());
    }
    EXPECT_TRUE(full->batched.empty());
    EXPECT_TRUE(full->written.empty());
    responses[3]->setDataWriter(late);
    // The late stream gets its blocks through the ordinary path, one frame each: first its own
    // waiting "one", then the two messages of the batch, framed to the same bytes as in the shared
    // block. It had no writer when the batch was posted, so nothing may arrive as a batch.
    EXPECT_EQ(late->written, (std::vector<Bytes>{{0x81, 3, 'o', 'n', 'e'}, hi, yo}));
    EXPECT_TRUE(late->batched.empty());
}
