// Frame encoders of the device protocols (FrameEncoders.h).
#include "devices/FrameEncoders.h"

#include <openssl/evp.h>

#include <memory>

#include "foundation/DataHelpers.h"
#include "foundation/StringEscaping.h"
#include "platform/Format.h"
#include "platform/JSONSerialization.h"

namespace {

void appendText(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void appendBigEndian32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Least significant byte first, as ADB header words go: 4096 is written 00 10 00 00.
void appendLittleEndian32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Puts the first letter in the low byte, so that appendLittleEndian32 writes the letters in
// reading order: "CNXN" is 0x4E584E43 and goes out as 43 4E 58 4E.
std::uint32_t wordOfLetters(const char (&letters)[5]) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(letters[0])) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(letters[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(letters[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(letters[3])) << 24;
}

}  // namespace

// --- eISCP -------------------------------------------------------------------------------------

std::optional<Bytes> encodeOnkyoPacket(const Bytes& command) {
    // The frame adds 16 header bytes and 2 closing ones, so the longest command gives 494 + 18 =
    // 512.
    if (command.empty() || command.size() > kOnkyoMaximumCommandLength) return std::nullopt;
    Bytes out;
    out.reserve(18 + command.size());
    appendText(out, "ISCP");
    appendBigEndian32(out, 16);
    // Counts the command and its CR LF but not the header: "PWR01" gives 5 + 2 = 7.
    appendBigEndian32(out, static_cast<std::uint32_t>(command.size() + 2));
    out.insert(out.end(), {0x01, 0x00, 0x00, 0x00});
    out.insert(out.end(), command.begin(), command.end());
    out.push_back(0x0D);
    out.push_back(0x0A);
    return out;
}

// --- ADB ---------------------------------------------------------------------------------------

Bytes encodeADBPacket(const Bytes& payload, bool connect) {
    const std::uint32_t command = connect ? wordOfLetters("CNXN") : wordOfLetters("OPEN");
    std::uint32_t checksum = 0;
    // The closing 0x00 is not summed, which changes nothing, but the length word counts it:
    // payload 01 02 gives checksum 3 and length 3.
    for (std::uint8_t byte : payload) checksum += byte;
    Bytes out;
    out.reserve(24 + payload.size() + 1);
    appendLittleEndian32(out, command);
    appendLittleEndian32(out, connect ? 0x01000000u : 1u);
    appendLittleEndian32(out, connect ? 4096u : 0u);
    appendLittleEndian32(out, static_cast<std::uint32_t>(payload.size() + 1));
    appendLittleEndian32(out, checksum);
    // The last header word is the complement of the first: for CNXN, ~0x4E584E43 is 0xB1A7B1BC.
    appendLittleEndian32(out, ~command);
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(0x00);
    return out;
}

// --- Samsung -----------------------------------------------------------------------------------

namespace {

// Only two messages together can pass this: a lone key message is at most 25 + 255 = 280 bytes,
// but 256 of identification and 13 + 255 of key message would make 524.
constexpr std::size_t kSamsungOutputLimit = 512;
constexpr std::size_t kSamsungIdentificationLimit = 256;

// len (one byte), 00, text.
bool appendShortText(Bytes& out, std::string_view text) {
    // Tested before anything is written, so a refusal leaves out untouched; a size of 256 would
    // otherwise wrap to a length of 0.
    if (text.size() > 255) return false;
    out.push_back(static_cast<std::uint8_t>(text.size()));
    out.push_back(0x00);
    appendText(out, text);
    return true;
}

// type, 16-bit length and application text, 16-bit length and the rest. Each length is written as
// its low byte and 0x00, so each must stay below 256.
bool appendSamsungMessage(Bytes& out, std::uint8_t type, std::string_view application, const Bytes& rest) {
    if (application.size() > 255 || rest.size() > 255) return false;
    out.push_back(type);
    out.push_back(static_cast<std::uint8_t>(application.size()));
    out.push_back(0x00);
    appendText(out, application);
    out.push_back(static_cast<std::uint8_t>(rest.size()));
    out.push_back(0x00);
    out.insert(out.end(), rest.begin(), rest.end());
    return true;
}

}  // namespace

std::optional<Bytes> encodeSamsungPacket(const Bytes& command, bool keyboard, const std::optional<SamsungIdentification>& identification) {
    const std::string key = base64EncodedString(command);
    Bytes keyPart;
    // The prefix and the two length bytes count towards the 255 that appendSamsungMessage allows,
    // so without keyboard the base64 text can have at most 250 characters.
    if (keyboard) {
        keyPart = {0x01, 0x00};
    } else {
        keyPart = {0x00, 0x00, 0x00};
    }
    if (!appendShortText(keyPart, key)) return std::nullopt;
    Bytes out;
    if (!identification) {
        if (!appendSamsungMessage(out, 0x01, "iphone..iapp.samsung", keyPart)) return std::nullopt;
        return out;
    }
    Bytes payload = {0x64, 0x00};
    if (!appendShortText(payload, base64String(identification->ipAddress)) || !appendShortText(payload, base64String(identification->macAddress)) ||
        !appendShortText(payload, base64String(identification->name))) {
        return std::nullopt;
    }
    // Tested before the key message joins the same buffer, while out holds the identification
    // alone: 25 bytes of framing leave 231 for its payload.
    if (!appendSamsungMessage(out, 0x01, "iphone..iapp.samsung", payload) || out.size() > kSamsungIdentificationLimit) return std::nullopt;
    if (!appendSamsungMessage(out, 0x00, "UNXXX000", keyPart) || out.size() > kSamsungOutputLimit) return std::nullopt;
    return out;
}

// --- AES-128-ECB and socket.io -------------------------------------------------------------------

namespace {

// Serves both directions. ECB takes no initialisation vector, hence the null argument, and padding
// stays at OpenSSL's default, PKCS#7.
std::optional<Bytes> aes128ECB(const Bytes& input, const Bytes& key, bool encrypt) {
    if (key.size() != 16) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!context || EVP_CipherInit_ex(context.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
        return std::nullopt;
    }
    // Padding adds up to a whole block: 16 bytes encipher to 32.
    Bytes out(input.size() + 16);
    int written = 0;
    int last = 0;
    // Update can hold back the last block, which Final writes behind the bytes already there. When
    // deciphering, Final fails on bad padding or a length that is no multiple of 16, so a wrong
    // key mostly ends here.
    if (EVP_CipherUpdate(context.get(), out.data(), &written, input.data(), static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(context.get(), out.data() + written, &last) != 1) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

// The socket.io message's prefix and JSON object; nothing without "{" or a JSON object after it.
std::optional<std::pair<std::string, Dictionary>> splitSocketIOMessage(const Bytes& message) {
    // "5:::{...}" gives the prefix "5:::" and the object; the prefix is passed on uninterpreted.
    const std::string text = stringFromBytes(message);
    const std::size_t brace = text.find('{');
    if (brace == std::string::npos) return std::nullopt;
    const Value object = JSONSerialization::JSONObjectWithData(bytesFromString(text.substr(brace)));
    std::optional<Dictionary> dictionary = object.asDictionary();
    if (!dictionary) return std::nullopt;
    return std::make_pair(text.substr(0, brace), *dictionary);
}

// A throw and an empty result both become nullopt, so encodeSocketIOPacket has one failure to
// test.
std::optional<std::string> compactJSON(const Value& value) {
    try {
        std::optional<Bytes> data = JSONSerialization::dataWithJSONObject(value, JSONSerialization::FragmentsAllowedWriting);
        if (!data) return std::nullopt;
        return stringFromBytes(*data);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<Bytes> aes128ECBEncrypt(const Bytes& plain, const Bytes& key) { return aes128ECB(plain, key, true); }
std::optional<Bytes> aes128ECBDecrypt(const Bytes& cipher, const Bytes& key) { return aes128ECB(cipher, key, false); }

// Rebuilds the event from its prefix, its name and the enciphered args; other fields of the object
// are not carried over.
std::optional<Bytes> encodeSocketIOPacket(const Bytes& message, const std::string& sessionID, const Bytes& sessionKey) {
    if (sessionID.empty() || sessionKey.empty()) return std::nullopt;
    std::optional<std::pair<std::string, Dictionary>> parts = splitSocketIOMessage(message);
    if (!parts) return std::nullopt;
    const auto& [prefix, object] = *parts;
    std::optional<std::string> args = compactJSON(object.objectForKey("args"));
    if (!args) return std::nullopt;
    // Trailing spaces don't change what the JSON means, but they lengthen the cipher: [1,2,3] is 7
    // + 16 = 23 bytes, padded to 32.
    const std::string plain = *args + std::string(16, ' ');
    std::optional<Bytes> cipher = aes128ECBEncrypt(bytesFromString(plain), sessionKey);
    if (!cipher) return std::nullopt;
    std::string body = "[";
    for (std::size_t index = 0; index < cipher->size(); ++index) {
        if (index) body += ',';
        body += std::to_string((*cipher)[index]);
    }
    body += "]";
    const std::int64_t session = std::strtoll(sessionID.c_str(), nullptr, 10);
    // This object travels as the text of a JSON string, so its quotes are escaped: the receiver
    // parses once for the string and again to reach body, itself a string such as [10,255].
    const std::string inner = "{    \\\"body\\\":\\\"" + body + "\\\",    \\\"Session_Id\\\":" + std::to_string(session) + "}";
    const std::string name = object.stringForKey("name").value_or("");
    return bytesFromString(prefix + "{\"args\":[\"" + inner + "\"],\"name\":\"" + name + "\"}");
}

std::optional<Bytes> decodeSocketIOPacket(const Bytes& payload, const Bytes& sessionKey) {
    if (sessionKey.empty()) return std::nullopt;
    std::optional<std::pair<std::string, Dictionary>> parts = splitSocketIOMessage(payload);
    if (!parts) return std::nullopt;
    Value args = parts->second.objectForKey("args");
    // args may be an array or a string holding that array's JSON; parsing the string first lets
    // one loop serve both.
    if (std::optional<std::string> text = args.asString()) args = JSONSerialization::JSONObjectWithData(bytesFromString(*text));
    if (!args.asArray()) return std::nullopt;
    Bytes cipher;
    cipher.reserve(args.count());
    for (std::size_t index = 0; index < args.count(); ++index) {
        // The cast keeps the low eight bits, so -1 and 255 both give 0xFF.
        cipher.push_back(static_cast<std::uint8_t>(args.objectAtIndex(index).asInteger().value_or(0)));
    }
    std::optional<Bytes> plain = aes128ECBDecrypt(cipher, sessionKey);
    // A wrong key can leave valid padding by chance; the UTF-8 test rejects most of those results.
    if (!plain || !utf8String(*plain)) return std::nullopt;
    return plain;
}

// --- Mind RPC ----------------------------------------------------------------------------------

std::string mindRPCFrame(const std::string& text, std::int64_t index, const std::string& tsn, std::uint32_t sessionSuffix) {
    std::string filled = text;
    // The search resumes behind the inserted text, so a tsn containing the placeholder cannot loop
    // for ever.
    for (std::size_t at = filled.find("<TSN>"); at != std::string::npos; at = filled.find("<TSN>", at + tsn.size())) {
        filled.replace(at, 5, tsn);
    }
    // Without an empty line the whole text is the head, and the body is only the newline added
    // below.
    const std::size_t split = filled.find("\n\n");
    const std::string headPart = split == std::string::npos ? filled : filled.substr(0, split);
    std::string body = split == std::string::npos ? std::string() : filled.substr(split + 2);
    const std::size_t lineEnd = headPart.find('\n');
    const std::string requestType = headPart.substr(0, lineEnd);
    std::string secondLine = "ResponseCount: single";
    // When no second newline follows, the count is huge and substr stops at the end. Head lines
    // after the second are dropped.
    if (lineEnd != std::string::npos) secondLine = headPart.substr(lineEnd + 1, headPart.find('\n', lineEnd + 1) - lineEnd - 1);
    std::string header = stringWithFormat(
        "Type: request\nRpcId: %d\nSchemaVersion: 7\nContent-Type: application/json\nRequestType: %@\n%@\nBodyId: tsn:%@\n"
        "X-ApplicationName: Tovrin\nX-ApplicationVersion: 3.0\nX-ApplicationSessionId: 0x27c%03x\n\n",
        static_cast<int>(index), requestType, secondLine, tsn, sessionSuffix % 4095);
    // Only the header gets CR LF, and before it is measured, so the added CRs are in its count.
    std::string crlf;
    for (char c : header) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    // Added before counting: a body of {} is announced as 3 bytes.
    body += "\n";
    // Byte counts: a body with characters outside ASCII is longer in bytes than in characters.
    return stringWithFormat("MRPC/2 %lu %lu\r\n", static_cast<unsigned long>(crlf.size()), static_cast<unsigned long>(body.size())) + crlf + body;
}

// --- WebSocket opening ---------------------------------------------------------------------------

std::string webSocketOpeningRequest(const WebSocketOpening& opening) {
    // Brings its own CR LF, so that leaving it out makes no empty line, which would end the
    // headers early.
    const std::string origin = opening.withOrigin ? stringWithFormat("Origin: http://%@:%ld/\r\n", opening.host, static_cast<long>(opening.port)) : "";
    return stringWithFormat(
        "GET %@ HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nHost: %@:%ld\r\n%@Pragma: no-cache\r\nCache-Control: no-cache\r\n"
        "Sec-WebSocket-Key: %@\r\nSec-WebSocket-Version: 13\r\nUser-Agent: %@\r\n\r\n",
        opening.path, opening.host, static_cast<long>(opening.port), origin, base64EncodedString(opening.key), opening.userAgent);
}

// --- Wake-on-LAN -----------------------------------------------------------------------------------

std::optional<Bytes> wakeOnLANPacket(std::string_view mac) {
    // Separators must be gone already: aa:bb:cc:dd:ee:ff has 17 characters and is refused.
    if (mac.size() != 12) return std::nullopt;
    std::optional<Bytes> address = dataWithHexBytesString(mac);
    for (char c : mac) {
        // isxdigit is undefined for most negative values, which a char outside ASCII may have,
        // hence the cast.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    if (!address || address->size() != 6) return std::nullopt;
    Bytes packet(6, 0xFF);
    // The full size: 6 + 16 * 6 = 102 bytes.
    packet.reserve(102);
    for (int copy = 0; copy < 16; ++copy) packet.insert(packet.end(), address->begin(), address->end());
    return packet;
}
