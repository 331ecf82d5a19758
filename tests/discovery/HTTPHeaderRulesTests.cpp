// The header-rules table (tests/net/HTTPHeaderRulesTable.h) sent as SSDP replies and read as the
// discovery browser reads a datagram (ServiceBrowser::sbMessage): its text as ISO Latin-1, every
// "Name: value" line of it into the record, by SSDP's own rules.
#include <gtest/gtest.h>

#include "discovery/SSDPMessage.h"
#include "foundation/StringDecoding.h"
#include "net/HTTPHeaderRulesTable.h"

namespace {

std::string ssdpOutcome(const HTTPHeaderRule& rule) {
    const std::string text = stringWithData(bytesFromString(responseOfRule(rule)), StringEncoding::ISOLatin1).value_or("");
    if (!SSDPMessage::isReply(text)) return "not a reply";
    MutableDictionary record = MutableDictionary::make();
    SSDPMessage::readHeaders(text, record);
    std::string outcome;
    for (const auto& [key, value] : record.copy()) outcome += (outcome.empty() ? "" : "; ") + key + "=" + value.asString().value_or("");
    return outcome.empty() ? "nothing" : outcome;
}

TEST(HTTPHeaderRulesTest, SSDPTakesTheTableAsWrittenDown) {
    for (const HTTPHeaderRule& rule : httpHeaderRules()) {
        SCOPED_TRACE(rule.name);
        EXPECT_EQ(ssdpOutcome(rule), rule.ssdp);
    }
}

}  // namespace
