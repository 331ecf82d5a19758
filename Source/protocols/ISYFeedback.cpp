/*
 * Scans a node list as plain text, without an XML parser, and reports a brightness for each main
 * node that has a readable status. The text is cut at each node marker, and address and level are
 * looked for inside that one piece. A piece that lacks either is passed over and the scan goes on
 * with the next.
 */
#include "protocols/ISYFeedback.h"

#include <string>
#include <string_view>
#include <vector>

#include "feedback/CommandParser.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

constexpr std::string_view kISYNodeMarker = "<node id=\"";
constexpr std::string_view kISYStatusMarker = "id=\"ST\" value=\"";

// A main device node: more than three space-separated groups, the fourth "1".
bool isMainISYNode(const std::string& address) {
    // "12 34 56 1" splits into four groups and is accepted; "12 34 56 2" is not, nor is an address
    // of three groups or fewer.
    std::vector<std::string> groups;
    std::size_t start = 0;
    for (std::size_t end; (end = address.find(' ', start)) != std::string::npos; start = end + 1) groups.push_back(address.substr(start, end - start));
    groups.push_back(address.substr(start));
    return groups.size() > 3 && groups[3] == "1";
}

// The integer at the front of text: optional sign and digits.
std::optional<std::int64_t> leadingISYInteger(std::string_view text) {
    // Starts past a sign if there is one, then runs to the first character that is no digit, so
    // text going on with a quote, such as 75", still reads as 75.
    std::size_t end = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    return strictInteger(text.substr(0, end));
}

}  // namespace

void ISYFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    const std::string& text = context.scanner ? context.scanner->string() : reply.text;
    const Value device(reply.device);
    for (std::size_t node = text.find(kISYNodeMarker); node != std::string::npos;) {
        const std::size_t addressStart = node + kISYNodeMarker.size();
        const std::size_t next = text.find(kISYNodeMarker, addressStart);
        // The status belongs to this node only: a node without one must not take the next node's.
        const std::string_view body = std::string_view(text).substr(addressStart, next == std::string::npos ? std::string::npos : next - addressStart);
        const std::size_t addressEnd = body.find("\">");
        const std::size_t status = body.find(kISYStatusMarker);
        // The status must come after the end of the node's opening tag, so that the address cut
        // out below is complete.
        if (addressEnd != std::string_view::npos && status != std::string_view::npos && status > addressEnd) {
            const std::string address(body.substr(0, addressEnd));
            const std::optional<std::int64_t> level = leadingISYInteger(body.substr(status + kISYStatusMarker.size()));
            if (level && isMainISYNode(address)) {
                // Two characters, the space and the "1", are taken off: "12 34 56 1" is reported
                // as "12 34 56".
                context.parser.incFeedbackParam(FeedbackBrightness, Value(address.substr(0, address.size() - 2)), Value(std::to_string(*level)),
                                                device, 0);
            }
        }
        node = next;
    }
}
