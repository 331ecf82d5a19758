/*
 * Takes one complete adb message at a time from the front of the receive buffer and acts on it. A
 * connect message completes authentication, a token is answered with a signature or, after that,
 * with the public key, and the replies to the power query are gathered until they show the power
 * state. What must survive between messages, the authentication step and the query's output, lives
 * in the parser's State for this family. An incomplete message stays in the buffer and the pass is
 * set to Wait.
 */
#include "protocols/AndroidDebugBridgeFeedback.h"

#include <cstring>

#include "config/KnownCodeSets.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "protocols/AndroidDebugBridgeKey.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

constexpr std::uint32_t kAuthToken = 1, kAuthSignature = 2, kAuthPublicKey = 3;
// The size of a SHA-1 digest, which is what signToken() takes the token to be.
constexpr std::size_t kTokenLength = 20;
// The power query prints a few lines; more than this is not its output.
constexpr std::size_t kMaximumPowerOutput = 64 * 1024;

// The caller must make sure that four bytes follow the offset. Each byte is widened to unsigned
// before its shift, so a high top byte never reaches a sign bit. Example: 18 00 00 00 in hex gives
// 24.
std::uint32_t wordAt(const Bytes& bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// The reverse of wordAt(), low byte first: 0x01020304 goes out as 04 03 02 01.
void appendWord(Bytes& out, std::uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(word >> shift));
}

bool isCommand(const Bytes& header, const char* command) { return std::memcmp(header.data(), command, 4) == 0; }

// Goes out as raw bytes, so the message must already carry its header from message().
void sendAuthMessage(const FeedbackReply& reply, const Bytes& message) {
    reply.controller.sendRawCommand(Value(message), Value(), Value(), std::string(".AUTH REGISTER"), reply.device, CommandSendOptions{},
                                    std::nullopt, Dictionary::make({{"priority", 100}, {"fraw", true}}));
}

// The first token gets a signature. Another token before a connect message means that it was not
// accepted, so that one and any further ones get the public key.
void answerToken(const FeedbackReply& reply, AndroidDebugBridgeFeedback::State& state, const Bytes& token) {
    const auto key = AndroidDebugBridgeKey::shared();
    if (!key) return;  // logged where it failed; the next token tries again
    if (!state.signedADBToken) {
        const auto signature = key->signToken(token);
        if (!signature) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextParser, "adb: could not sign the device's token");
            return;
        }
        // Set only once a signature exists: after a failed signing the next token is signed again
        // instead of being answered with the key.
        state.signedADBToken = true;
        sendAuthMessage(reply, AndroidDebugBridgeFeedback::message("AUTH", kAuthSignature, 0, *signature));
        return;
    }
    // The device refused the signature: it asks its user to allow the hub's key.
    const std::string text = key->publicKeyText();
    Bytes payload(text.begin(), text.end());
    // The key text travels with a terminating zero, which counts in the payload length.
    payload.push_back(0);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "adb: signature refused, offering the public key");
    sendAuthMessage(reply, AndroidDebugBridgeFeedback::message("AUTH", kAuthPublicKey, 0, payload));
}

// The output is joined before it is searched, because a marker may be cut between two messages, as
// in "mWakefulness=Aw" and "ake". A marker reports power on at once; power off can only be told
// when the stream closes.
void readPowerOutput(CommandParser& parser, const FeedbackReply& reply, const FeedbackContext& context,
                     AndroidDebugBridgeFeedback::State& state, const Bytes& header, const Bytes& payload) {
    const Value device(reply.device);
    if (isCommand(header, "WRTE")) {
        if (state.powerReported) return;
        if (state.powerOutput.size() + payload.size() > kMaximumPowerOutput) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "adb: power query output too long, ignoring it");
            state.powerOutput.clear();
            // Nothing was reported, but the flag silences the rest of this output and also keeps
            // the close message from reporting power off.
            state.powerReported = true;
            return;
        }
        state.powerOutput.append(payload.begin(), payload.end());
        const char* marker = context.codeSet == kCodeSetFireTV ? "mWakefulness=Awake" : "Display Power: state=ON";
        if (state.powerOutput.find(marker) != std::string::npos) {
            parser.incPower(1, 0, device);
            state.powerReported = true;
        }
    } else if (isCommand(header, "CLSE")) {
        // The whole output is in and never named the awake state.
        if (!state.powerReported && !state.powerOutput.empty()) parser.incPower(0, 0, device);
        // Starts the next query afresh. A close without any output reports nothing.
        state.powerOutput.clear();
        state.powerReported = false;
    }
}

}  // namespace

// The header is six words: command, two arguments, payload length, checksum and magic. The command
// needs exactly four characters; a terminator is not read.
Bytes AndroidDebugBridgeFeedback::message(const char command[4], std::uint32_t argument0, std::uint32_t argument1, const Bytes& payload) {
    Bytes out(command, command + 4);
    appendWord(out, argument0);
    appendWord(out, argument1);
    appendWord(out, static_cast<std::uint32_t>(payload.size()));
    // The plain sum of the payload bytes, modulo 2^32: 1, 2 and 255 give 258.
    std::uint32_t checksum = 0;
    for (const std::uint8_t byte : payload) checksum += byte;
    appendWord(out, checksum);
    // The command word with all bits inverted: "CNXN" is 0x4E584E43, its magic 0xB1A7B1BC. The
    // inner cast cuts the inverted value back to eight bits, or its high bits would spill into the
    // neighbouring bytes.
    std::uint32_t magic = 0;
    for (int i = 0; i < 4; ++i) magic |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(~static_cast<std::uint8_t>(command[i]))) << (8 * i);
    appendWord(out, magic);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

void AndroidDebugBridgeFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    Bytes& buffer = *context.buffer;
    if (buffer.size() < kHeaderLength) {
        context.pass = BinaryFramePass::Wait;
        return;
    }
    const std::uint32_t length = wordAt(buffer, 12);
    // Checked before waiting for the payload, so an absurd length cannot keep the buffer growing
    // towards it.
    if (length > kMaximumPayload) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "adb: message announces %lu bytes, dropping what was received",
                         static_cast<unsigned long>(length));
        buffer.clear();
        return;
    }
    // A token message, for example, needs 24 + 20 = 44 bytes. Until they are there the buffer
    // stays untouched, and the header is read again on the next call.
    if (buffer.size() < kHeaderLength + length) {
        context.pass = BinaryFramePass::Wait;
        return;
    }
    // Copied out first, since consumeFront() removes these bytes from the buffer.
    const Bytes header(buffer.begin(), buffer.begin() + kHeaderLength);
    const Bytes payload(buffer.begin() + kHeaderLength, buffer.begin() + static_cast<std::ptrdiff_t>(kHeaderLength + length));
    consumeFront(buffer, kHeaderLength + length);
    context.pass = BinaryFramePass::Next;

    State& state = context.parser.familyState<State>();
    const std::uint32_t argument0 = wordAt(header, 4);
    if (isCommand(header, "CNXN")) {
        // The link is up, so a later challenge starts again with a signature.
        state.signedADBToken = false;
        reply.controller.authCompleted();
    } else if (isCommand(header, "AUTH")) {
        // A challenge of another type or length is consumed without an answer.
        if (length == kTokenLength && argument0 == kAuthToken) answerToken(reply, state, payload);
    } else if (reply.command == ".POWER STATUS") {
        // Other messages count as power output only while the reply belongs to the power query;
        // otherwise they are consumed and dropped.
        readPowerOutput(context.parser, reply, context, state, header, payload);
    }
}
