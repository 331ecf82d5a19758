// The header-rules table (tests/net/HTTPHeaderRulesTable.h) fed to the web service's request
// reader, in one piece and byte by byte.
#include <gtest/gtest.h>

#include "net/HTTPHeaderRulesTable.h"
#include "webservice/TovrinWebServiceRequest.h"

namespace {

// Gives "refused" with the status, "incomplete" when the bytes run out before the reader is
// satisfied, or what outcomeOfRuleBody makes of the body read. A pieceSize of npos sends the
// request whole, since substr clamps to what is left; 1 sends each byte alone.
std::string webServiceOutcome(const HTTPHeaderRule& rule, std::size_t pieceSize) {
    const std::string request = "NOTIFY /notify HTTP/1.1\r\nHost: 127.0.0.1\r\n" + rule.fields + "\r\n" + rule.body;
    TovrinWebServiceRequest::Peer peer;
    peer.address = "127.0.0.1";
    peer.identifier = "127.0.0.1:5000";
    peer.localAddress = "127.0.0.1:47147";
    peer.localNetwork = true;
    auto reading = TovrinWebServiceRequest::emptyRequestWithPeer(peer);
    std::string_view rest = request;
    while (!rest.empty()) {
        const std::string_view piece = rest.substr(0, pieceSize);
        const std::size_t used = reading->appendData({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
        rest.remove_prefix(piece.size());
        // Validation needs the whole header, so it waits for it; its refusal then shows in the
        // isOK() check below, as a parsing error does.
        if (reading->isOK() && reading->isHeaderComplete()) reading->validateRequest();
        if (!reading->isOK()) return "refused " + std::to_string(reading->status());
        if (!reading->expectsAdditionalData()) break;
        // The whole piece has already left `rest`, so bytes the reader did not take cannot be
        // offered again; the outcome here is "incomplete".
        if (used < piece.size()) break;
    }
    if (reading->expectsAdditionalData()) return "incomplete";
    const auto body = reading->bodyData();
    const std::string text = body ? std::string(body->begin(), body->end()) : std::string();
    return outcomeOfRuleBody(text, rule);
}

TEST(HTTPHeaderRulesTest, TheWebServiceTakesTheTableAsWrittenDown) {
    for (const HTTPHeaderRule& rule : httpHeaderRules()) {
        SCOPED_TRACE(rule.name);
        EXPECT_EQ(webServiceOutcome(rule, std::string::npos), rule.webService);
        // One byte at a time, every line end and field is split across calls.
        EXPECT_EQ(webServiceOutcome(rule, 1), rule.webService) << "byte by byte";
    }
}

}  // namespace
