/*
 * Turns a fixed-length status record into one brightness feedback, and drops the reply unless its
 * length and the address inside it match the request.
 */
#include "protocols/HexLevelFeedback.h"

#include <string>

#include "feedback/CommandParser.h"

namespace {

constexpr std::size_t kRecordLength = 72;
constexpr std::size_t kAddressAt = 18, kAddressLength = 6;
constexpr std::size_t kLevelAt = 52;

}  // namespace

void HexLevelFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    const std::string& text = reply.text;
    const auto param = reply.params.stringForKey("param");
    if (text.size() != kRecordLength || !param) return;
    if (text.compare(kAddressAt, kAddressLength, *param) != 0) return;
    Scanner scanner(text.substr(kLevelAt));
    // With skipping off, the digits must start exactly at character 52. "32" followed by a non-hex
    // character is reported as "50".
    scanner.setCharactersToBeSkipped(std::nullopt);
    unsigned level = 0;
    if (!scanner.scanHexInt(&level)) return;
    context.parser.incFeedbackParam(FeedbackBrightness, Value(*param), Value(std::to_string(level)),
                                    Value(reply.device), 0);
}
