/*
 * Turns raw reply text, values and bytes into checked results, and passes records and follow-up
 * requests on to controllers. The number, text and message readers return an empty optional for
 * input they cannot use, so callers must test before dereferencing. The record functions ask the
 * parser for its activity controller on each call, and the buffer functions shorten the caller's
 * buffer in place. No state is kept here between calls.
 */
#include "protocols/ProtocolFeedbackHelpers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"
#include "foundation/SecretRedaction.h"
#include "net/HTTPMessageReader.h"
#include "platform/Exception.h"
#include "platform/JSONSerialization.h"

bool isSameDevice(const Value& a, const Value& b) {
    // Without the text test, two records that both lack a uuid would compare equal and pass as one
    // device.
    const Value uuid = a.objectForKey("uuid");
    return uuid.isString() && uuid == b.objectForKey("uuid");
}

void storeNowPlayingRecord(const CommandParser& parser, const Dictionary& record) {
    if (auto controller = parser.activityController()) controller->setTunerArray(Array::make({record}));
}

void replaceNowPlayingRecord(CommandParser& parser, const Dictionary& record, const Value& device) {
    const auto controller = parser.activityController();
    if (!controller) return;
    const Value tunerArray(Array::make({Value(record)}));
    // Compares the whole list, so a stored list with further entries also counts as different and
    // is replaced. An equal one ends here without a report.
    if (tunerArray == controller->tunerArray()) return;
    controller->setTunerArray(tunerArray);
    parser.incTunerUpdate(device);
}

void updateActivityDevice(const CommandParser& parser, const Dictionary& record) {
    if (auto controller = parser.activityController()) controller->updateDevice(Value(record));
}

void refreshActivityDevice(const CommandParser& parser, const std::string& uuid) {
    if (auto controller = parser.activityController()) controller->refreshDevice(uuid);
}

std::optional<std::int64_t> strictInteger(std::string_view text) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    // from_chars reads a leading minus but not a plus, so the plus is dropped first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end must be reached, which rejects trailing characters. A number too large for 64 bits,
    // such as 9223372036854775808, sets the error and gives nothing as well.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> integerFromValue(const Value& value) {
    if (value.isNumber()) {
        // NaN and the infinities have no integer form and are turned away before the conversion.
        if (auto real = value.asDouble(); real && !std::isfinite(*real)) return std::nullopt;
        return value.asInteger();
    }
    if (const std::string* text = value.stringPointer()) return strictInteger(*text);
    return std::nullopt;
}

std::optional<std::string> textFromValue(const Value& value) {
    if (value.isString()) return value.asString();
    // Booleans are left out, so true gives nothing rather than a text.
    if (value.isNumber() && !value.isBoolean()) {
        if (value.isReal()) {
            double real = *value.asDouble();
            // A whole real is written without a fraction, so 5.0 becomes "5", while 2.5 keeps the
            // value's own description. The bound lies just below 2^53, up to which a double holds
            // each integer exactly, and keeps the cast within 64 bits.
            if (std::isfinite(real) && real == std::floor(real) && std::fabs(real) < 9.0e15)
                return std::to_string(static_cast<std::int64_t>(real));
            return value.description();
        }
        return value.description();
    }
    return std::nullopt;
}

// Fixed ranges rather than toupper keep the result independent of the locale.
std::string uppercaseASCII(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return result;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string trimmedReplyText(std::string_view text) {
    auto isTrimmed = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0x0B || c == 0x0C || c == 0x1A; };
    while (!text.empty() && isTrimmed(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && isTrimmed(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

std::optional<std::size_t> httpReplyHeadLength(std::span<const std::uint8_t> reply) {
    HTTPMessageReader reader(HTTPMessageReader::Direction::Response, {.bareLineFeeds = true, .statusMayEndAtCode = true});
    reader.append(reply);
    if (!reader.isHeadComplete()) return std::nullopt;
    return reader.headLength();
}

Value loggableReply(std::string_view reply) {
    constexpr std::size_t kMaxLogged = 160;
    // JSON shows without its secrets (a token, a password) before it is cut.
    const Bytes bytes(reply.begin(), reply.end());
    // Fragments are allowed so that a bare JSON string or number is redacted too, not only objects
    // and arrays.
    const bool json = !JSONSerialization::JSONObjectWithData(bytes, JSONSerialization::FragmentsAllowed).isNil();
    const std::string redacted = json ? redactedPayloadForLog(bytes) : std::string();
    const std::string_view text = json ? std::string_view(redacted) : reply;
    if (text.size() <= kMaxLogged) return Value(std::string(text));
    // The limit counts bytes. While the first byte to be dropped is a UTF-8 continuation byte, the
    // cut moves back: a two-byte character at 159 and 160 moves it to 159, and the whole character
    // goes.
    std::size_t cut = kMaxLogged;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return Value(std::string(text.substr(0, cut)) + "...");
}

std::optional<std::int64_t> scanClockTime(Scanner& scanner, std::int64_t maxHours) {
    std::int64_t hours = 0, minutes = 0, seconds = 0;
    // The scan results go unchecked, so an unread number keeps its 0 and a missing colon is no
    // error: "5" alone is five hours, 18000 seconds, if maxHours allows it.
    scanner.scanInteger(&hours);
    scanner.scanString(":");
    scanner.scanInteger(&minutes);
    scanner.scanString(":");
    scanner.scanInteger(&seconds);
    if (hours < 0 || hours > maxHours || minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59) return std::nullopt;
    return hours * 3600 + minutes * 60 + seconds;
}

void sendFollowUp(CommandController& controller, const std::string& name, const Dictionary& device,
                  const std::optional<Dictionary>& params) {
    controller.sendCommand(name, device, params);
}

void consumeFront(Bytes& buffer, std::size_t count) {
    // The count is capped because erasing past the end is undefined; a count of 10 on four bytes
    // just empties the buffer.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(std::min(count, buffer.size())));
}

std::optional<Bytes> takeTerminatedMessage(Bytes& buffer, char terminator) {
    const auto end = std::find(buffer.begin(), buffer.end(), static_cast<std::uint8_t>(terminator));
    // The buffer stays untouched here, so bytes that arrive later can complete the message.
    if (end == buffer.end()) return std::nullopt;
    // Copied before the erase, which invalidates the iterator. With '\r' as terminator, "AB\rC"
    // yields "AB\r" and leaves "C" for the next call.
    Bytes message(buffer.begin(), end + 1);
    buffer.erase(buffer.begin(), end + 1);
    return message;
}

std::string compactJSONText(const Value& object) {
    try {
        const std::optional<Bytes> data = JSONSerialization::dataWithJSONObject(object);
        // The writer can fail by returning nothing or by throwing an Exception; both end in the
        // same result for the caller.
        return data ? std::string(data->begin(), data->end()) : std::string();
    } catch (const Exception&) {
        return std::string();
    }
}
