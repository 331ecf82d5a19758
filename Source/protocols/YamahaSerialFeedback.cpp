// Yamaha receivers on a serial link: 8-byte report frames (0x02 ... 0x03) when something changes and
// a long configuration frame (0x12 ... 0x03) with the whole state. YamahaSerialFeedback::parseFrame() decodes the
// frame at the front of the device's byte buffer and says how many bytes it used.

#include "protocols/YamahaSerialFeedback.h"

#include <cstdint>
#include <string>

#include "config/TovrinConfiguration.h"
#include "feedback/CommandParser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "protocols/ProtocolFeedbackHelpers.h"
#include "protocols/ReceiverNames.h"

namespace {

constexpr std::uint8_t kReportStart = 0x02;
constexpr std::uint8_t kConfigurationStart = 0x12;
constexpr std::uint8_t kFrameEnd = 0x03;

// The configuration frame's length field has two hex digits, so no frame is longer than this; a
// start byte followed by more without an end byte is not a frame and is dropped.
constexpr std::size_t kMaxFrameBytes = 9 + 0xFF + 1;

bool isStartByte(std::uint8_t byte) { return byte == kReportStart || byte == kConfigurationStart; }

// The two characters as a hexadecimal number: the longest hexadecimal prefix, 0 without one.
std::int64_t integerFromHigh(std::uint8_t high, std::uint8_t low) {
    const int h = hexDigitValue(static_cast<char>(high)), l = hexDigitValue(static_cast<char>(low));
    if (h < 0) return 0;
    if (l < 0) return h;
    return h * 16 + l;
}

std::int64_t codeFromHigh(std::uint8_t high, std::uint8_t low) { return high * 256 + low; }

// Zones 1, 2 and 3 of each power data character.
struct PowerRow {
    char data;
    std::int64_t zones[3];
};
constexpr PowerRow kPowerTable[] = {
    {'1', {1, 1, 1}}, {'2', {1, 0, 0}}, {'3', {0, 1, 1}}, {'4', {1, 1, 0}}, {'5', {1, 0, 1}}, {'6', {0, 1, 0}}, {'7', {0, 0, 1}},
};

class YamahaFields {
public:
    YamahaFields(CommandParser& parser, const Dictionary& device) : parser_(parser), device_(device) {}

    void power(std::uint8_t data) const {
        std::int64_t zones[3] = {0, 0, 0};
        for (const PowerRow& row : kPowerTable)
            if (row.data == static_cast<char>(data)) std::copy(std::begin(row.zones), std::end(row.zones), zones);
        for (std::int64_t zone = 1; zone <= 3; ++zone) parser_.incPower(zones[zone - 1], zone, Value(device_));
    }
    void input(std::uint8_t high, std::uint8_t low, std::int64_t zone) const {
        parser_.incInput(Value(receiverYamahaInput(codeFromHigh(high, low))), zone, Value(device_));
    }
    void mute(std::uint8_t data, std::int64_t zone) const { parser_.incMute(data == '1' ? 1 : 0, zone, Value(device_)); }
    // Half-dB steps from -80 dB at 0x27. Characters that are not two hex digits are no volume at
    // all: reading them as 0 would report -99.5 dB.
    void volume(std::uint8_t high, std::uint8_t low, std::int64_t zone) const {
        if (hexDigitValue(static_cast<char>(high)) < 0 || hexDigitValue(static_cast<char>(low)) < 0) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Yamaha: Feedback: volume is not a number: 0x%02x 0x%02x",
                             static_cast<unsigned>(high), static_cast<unsigned>(low));
            return;
        }
        const double steps = static_cast<double>(integerFromHigh(high, low));
        parser_.incVolume((steps - 39.0) * 96.5 / 193.0 - 80.0, zone, Value(device_));
    }
    void mode(std::uint8_t high, std::uint8_t low) const {
        parser_.incMode(Value(receiverYamahaMode(codeFromHigh(high, low))), Value(device_));
    }

private:
    CommandParser& parser_;
    const Dictionary& device_;
};

void decodeReport(const Bytes& frame, const YamahaFields& fields) {
    const char command[3] = {static_cast<char>(frame[3]), static_cast<char>(frame[4]), 0};
    const std::string name(command);
    const std::uint8_t high = frame[5], low = frame[6];
    if (name == "20") fields.power(low);
    else if (name == "21") fields.input(high, low, 1);
    else if (name == "23") fields.mute(low, 1);
    else if (name == "24") fields.input(high, low, 2);
    else if (name == "25") fields.mute(low, 2);
    else if (name == "26") fields.volume(high, low, 1);
    else if (name == "27") fields.volume(high, low, 2);
    else if (name == "28") fields.mode(high, low);
    else if (name == "A0") fields.input(high, low, 3);
    else if (name == "A1") fields.mute(low, 3);
    else if (name == "A2") fields.volume(high, low, 3);
}

// Fields sit at fixed positions; each needs the announced length and must lie inside the frame
// (before its end byte), so a short or lying frame is never read past its end.
void decodeConfiguration(const Bytes& frame, std::size_t length, const YamahaFields& fields) {
    const std::size_t dataEnd = frame[length - 1] == kFrameEnd ? length - 1 : length;
    const std::int64_t announced = integerFromHigh(frame[7], frame[8]);
    auto has = [&](std::int64_t least, std::size_t lastByte) { return announced >= least && lastByte < dataEnd; };
    if (announced < 10) return;

    if (!has(10, 17)) return;
    fields.power(frame[17]);
    if (!has(11, 19)) return;
    fields.input(frame[19], frame[18], 1);
    if (!has(13, 21)) return;
    fields.mute(frame[21], 1);
    if (has(17, 25)) {
        fields.volume(frame[24], frame[25], 1);
        if (has(21, 29)) fields.mode(frame[28], frame[29]);
    }
    if (!has(14, 22)) return;
    fields.input('0', frame[22], 2);
    if (!has(15, 23)) return;
    fields.mute(frame[23], 2);
    if (!has(19, 27)) return;
    fields.volume(frame[26], frame[27], 2);
    if (!has(128, 136)) return;
    fields.input('0', frame[136], 3);
    if (!has(129, 137)) return;
    fields.mute(frame[137], 3);
    if (!has(131, 139)) return;
    fields.volume(frame[138], frame[139], 3);
}

}  // namespace

std::size_t YamahaSerialFeedback::parseFrame(CommandParser& parser, const Bytes& buffer, const Dictionary& device) {
    if (buffer.empty()) return 0;

    // The candidate frame: up to the first end byte, or the bytes before a start byte that comes
    // first (a broken frame, dropped without a word).
    std::size_t length = buffer.size();
    bool ended = false;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        if (i > 0 && isStartByte(buffer[i])) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Yamaha: Feedback: broken frame of %lu bytes dropped", static_cast<unsigned long>(i));
            return i;
        }
        if (buffer[i] == kFrameEnd) {
            length = i + 1;
            ended = true;
            break;
        }
    }
    if (isStartByte(buffer[0]) && !ended) {
        if (buffer.size() <= kMaxFrameBytes) return 0;
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Yamaha: Feedback: no frame end after %lu bytes, dropped",
                         static_cast<unsigned long>(buffer.size()));
        return buffer.size();
    }

    if (TovrinConfiguration::collectingDiagnostics()) {
        const Bytes candidate(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Yamaha: Feedback: Message: %lu, %@", static_cast<unsigned long>(length),
                         Value(candidate));
    }

    const YamahaFields fields(parser, device);
    if (buffer[0] == kReportStart && length == 8) {
        decodeReport(buffer, fields);
        return length;
    }
    if (buffer[0] == kConfigurationStart && length >= 9) {
        decodeConfiguration(buffer, length, fields);
        return length;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Yamaha: Feedback: %lu bytes outside any frame dropped", static_cast<unsigned long>(length));
    return length;
}

BinaryFramePass YamahaSerialFeedback::framePass(CommandParser& parser, Bytes& buffer, const FeedbackReply& reply) {
    const std::size_t used = YamahaSerialFeedback::parseFrame(parser, buffer, reply.device);
    if (used == 0) return BinaryFramePass::Wait;
    // The Yamaha parser may claim more than there is: the buffer then ends empty, never past its end.
    consumeFront(buffer, used);
    return BinaryFramePass::Next;
}

void YamahaSerialFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    context.pass = framePass(context.parser, *context.buffer, reply);
}
