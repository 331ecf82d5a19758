// The header-rules table (tests/net/HTTPHeaderRulesTable.h) fed to URLConnection's response
// reader against a peer on loopback; it refuses what the one HTTP message reader refuses.
#include <gtest/gtest.h>

#include "net/HTTPHeaderRulesTable.h"
#include "net/HTTPMessageReader.h"
#include "net/URL.h"
#include "net/URLConnection.h"
#include "net/URLRequest.h"
#include "platform/RunLoop.h"

namespace {

// Runs each row of the header-rules table through a real URLConnection and turns what its callback
// reports into the table's words, which are compared with the row's URLConnection column. A second
// test gives the same response bytes to HTTPMessageReader alone and checks that both refuse the
// same rows. The first path needs the main run loop to be driven until the callback has run; the
// second needs no socket.
std::string urlConnectionOutcome(const HTTPHeaderRule& rule) {
    OneHTTPReplyPeer peer(responseOfRule(rule));
    const URLRequest request(*URL::URLWithString("http://127.0.0.1:" + std::to_string(peer.port()) + "/"));
    // The callback writes to these locals by reference. They are declared before the connection,
    // so they outlive it.
    bool finished = false;
    std::uint64_t error = 0;
    Bytes body;
    auto connection = URLConnection::initWithRequest(
        request, false, 10, 0, [&](URLConnection&, const Bytes& received, const Dictionary&, std::uint64_t, std::uint64_t failure, bool) {
            finished = true;
            body = received;
            error = failure;
        });
    connection->sendRequest();
    RunLoop::main().runUntil([&] { return finished; }, 30);
    // No row expects this word, so a connection that never reports fails its row instead of
    // passing as an empty body.
    if (!finished) return "unfinished";
    switch (error) {
    case URLConnectionErrorSuccess:
        return outcomeOfRuleBody(stringFromBytes(body), rule);
    case URLConnectionErrorParse:
        return "error parse";
    case URLConnectionErrorEncoding:
        return "error encoding";
    case URLConnectionErrorRead:
        return "error read";
    default:
        return "error " + std::to_string(error);
    }
}

TEST(HTTPHeaderRulesTest, URLConnectionTakesTheTableAsWrittenDown) {
    for (const HTTPHeaderRule& rule : httpHeaderRules()) {
        SCOPED_TRACE(rule.name);
        EXPECT_EQ(urlConnectionOutcome(rule), rule.urlConnection);
    }
}

// With the caps and the link's rules URLConnection gives it.
bool readerRefuses(const HTTPHeaderRule& rule) {
    const std::string response = responseOfRule(rule);
    // The chunk-line cap decides a row here: a chunk-size line of 2,000 bytes is over the 1,024
    // allowed and is refused, while the table's reader column, taken with default options, has
    // "hello".
    HTTPMessageReader reader(HTTPMessageReader::Direction::Response,
                             {.maximumHeadLength = URLConnection::maximumResponseHeadLength,
                              .maximumChunkLineLength = URLConnection::maximumChunkLineLength,
                              .bareLineFeeds = true,
                              .statusMayEndAtCode = true});
    reader.append({reinterpret_cast<const std::uint8_t*>(response.data()), response.size()});
    // The peer closes after its reply, so a message still unfinished at this point counts as
    // refused.
    reader.finishAtClose();
    return reader.failed();
}

TEST(HTTPHeaderRulesTest, URLConnectionRefusesWhatTheOneReaderRefuses) {
    for (const HTTPHeaderRule& rule : httpHeaderRules()) {
        SCOPED_TRACE(rule.name);
        // Only the fact of a refusal is compared, not its kind: "error parse" and "error encoding"
        // count alike.
        EXPECT_EQ(std::string_view(rule.urlConnection).starts_with("error"), readerRefuses(rule));
    }
}

}  // namespace
