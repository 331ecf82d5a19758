#pragma once
// Frame encoders of the device protocols that wrap each command: eISCP, ADB, the Samsung TV
// remote protocol, the encrypted socket.io events, the Mind RPC frame, the WebSocket opening
// request and the Wake-on-LAN packet. Pure functions over bytes, so that each frame can be checked
// byte by byte; the command controller calls them with its own state.
//
//   encodeOnkyoPacket(bytesFromString("PWR01"))   -> "ISCP" 00000010 00000007 01000000 "PWR01" 0D0A
//   encodeADBPacket(payload, true)                 -> a CNXN message; false -> an OPEN message
//   encodeSamsungPacket(key, keyboard, identification) -> one key message, or the identification
//                                                    message and the key message when identification
//                                                    is given (the first command of a connection)
//   encodeSocketIOPacket(text, sessionID, key)     -> the event with its "args" enciphered
//   decodeSocketIOPacket(payload, key)             -> the deciphered "args"
//   mindRPCFrame(text, index, tsn, sessionSuffix)  -> "MRPC/2 <header bytes> <body bytes>\r\n..."
//
// Bounds: every frame with a fixed buffer or a one-byte length refuses input that does not fit
// (nothing is returned) instead of writing past it or wrapping a length.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

// eISCP: nothing for empty input or a command over kOnkyoMaximumCommandLength bytes (the frame is
// built in 512 bytes).
inline constexpr std::size_t kOnkyoMaximumCommandLength = 494;
std::optional<Bytes> encodeOnkyoPacket(const Bytes& command);

// ADB: a 24-byte header of little-endian words, the payload and a 0x00.
Bytes encodeADBPacket(const Bytes& payload, bool connect);

// Samsung. `identification` (the first command of a connection) carries the hub's IPv4 address
// text, its MAC text and its name. Nothing when a length does not fit in one byte, the
// identification part is over 256 bytes or the whole output over 512.
struct SamsungIdentification {
    std::string ipAddress;
    std::string macAddress;
    std::string name = "TovrinAgent";
};
std::optional<Bytes> encodeSamsungPacket(const Bytes& command, bool keyboard, const std::optional<SamsungIdentification>& identification);

// socket.io. Both give nothing where the event must go (or be read) unchanged.
std::optional<Bytes> encodeSocketIOPacket(const Bytes& message, const std::string& sessionID, const Bytes& sessionKey);
std::optional<Bytes> decodeSocketIOPacket(const Bytes& payload, const Bytes& sessionKey);
// AES-128-ECB with PKCS#7 padding; nothing for a key that is not 16 bytes or a cipher failure.
std::optional<Bytes> aes128ECBEncrypt(const Bytes& plain, const Bytes& key);
std::optional<Bytes> aes128ECBDecrypt(const Bytes& cipher, const Bytes& key);

// Mind RPC: `text` is the request type, an optional second header line, an empty line and the JSON
// body. The lengths in the first line count bytes.
std::string mindRPCFrame(const std::string& text, std::int64_t index, const std::string& tsn, std::uint32_t sessionSuffix);

// The WebSocket opening request.
struct WebSocketOpening {
    std::string path = "/";
    std::string host;
    std::int64_t port = 0;
    bool withOrigin = false;
    Bytes key;  // 16 random bytes
    std::string userAgent;
};
std::string webSocketOpeningRequest(const WebSocketOpening& opening);

// Wake-on-LAN: six 0xFF and the MAC sixteen times; nothing unless `mac` is 12 hexadecimal digits.
std::optional<Bytes> wakeOnLANPacket(std::string_view mac);
