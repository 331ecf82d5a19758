#pragma once
// Data helpers: the operations on byte buffers that every subsystem shares.
//
// Text forms
//   base64EncodedString(bytes)         standard alphabet, "=" padding, no line breaks
//   dataFromBase64String(text)         lenient decoder: never fails on malformed input (white space
//                                      and stray characters decode as wrong bytes); nothing only for
//                                      a text that is not pure ASCII. Check what you decoded.
//   hexString(bytes[, HexCase::Upper]) two digits per byte, no separators
//   dataWithHexBytesString(text)       nothing for an empty or odd-length text (lengths in UTF-16 units)
//   md5String, base64MD5String, base64SHA1String, utf8String, obfuscatedString (for log lines)
//
// Digests and HMAC
//   md5Digest, sha1Digest, sha256Digest -> the raw digest bytes
//   hmacSignedDataUsingAlgorithm(data, HmacAlgorithmSHA256, key, keyLength) -> nothing for empty
//   data, an empty key or an unknown algorithm number.
//
// Enciphered blob (every stored or sent enciphered byte string uses this layout)
//   [16 bytes IV][16 bytes random filler][AES-256-CBC ciphertext with PKCS#7 padding]
//   encryptWithKeyData(data, key32) / decryptWithKeyData(...) work in place and return success;
//   the ...WithKey(text) forms reduce a text key with SHA-256 first. On failure the buffer is left
//   as it was. A blob shorter than kEncipheredBlobMinimumLength always fails to decipher.
//
// Random bytes: randomDataWithLength(n), nothing when the generator fails.
// Compression: dataWithGZIPData (gzip or zlib stream), compressGZip, initWithGZipFile,
//   writeToGZipFile; a damaged or truncated stream gives nothing.
// Sniffers: dataIsGZIP, dataIsJPEG, dataIsPNG, isBinaryPropertyList.
// Integers: appendUInt8 ... appendUInt64 (host byte order), incrementLittleEndianCounter.
//
// Failures are reported by the result alone (nothing or false); nothing here logs. Every function
// may run on any thread; the in-place ones change only the buffer they are given.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/Compression.h"
#include "platform/Value.h"

// --- Text forms ---------------------------------------------------------------------------------

std::string base64EncodedString(std::span<const std::uint8_t> bytes);
// The same text appended to `text`, whose room is used again.
void appendBase64EncodedString(std::span<const std::uint8_t> bytes, std::string& text);
std::optional<Bytes> dataFromBase64String(std::string_view text);
// The same two under the platform's names.
inline std::string base64String(const Bytes& bytes) { return base64EncodedString(bytes); }
inline std::optional<Bytes> dataWithBase64String(std::string_view text) { return dataFromBase64String(text); }

enum class HexCase { Lower, Upper };
std::string hexString(const Bytes& bytes, HexCase letterCase = HexCase::Lower);
// Each pair of characters is read as a base-16 number (strtol rules): a pair without a leading hex
// digit gives 00, a pair whose second character is not a hex digit gives the first digit alone.
std::optional<Bytes> dataWithHexBytesString(std::string_view text);

std::string md5String(const Bytes& bytes);  // 32 lower-case hex digits
std::string base64MD5String(const Bytes& bytes);
std::string base64SHA1String(const Bytes& bytes);
std::optional<std::string> utf8String(const Bytes& bytes);  // nothing when not valid UTF-8
// "<0a1b2c3d ... 4e5f6071>": enough of the bytes to recognise them in a log, not to read them.
std::string obfuscatedString(const Bytes& bytes);
// The platform's text form of data: lower-case hex in angle brackets, a space after every 4 bytes.
std::string dataDescription(const Bytes& bytes);

// --- Digests and HMAC ---------------------------------------------------------------------------

Bytes md5Digest(const Bytes& bytes);
Bytes sha1Digest(const Bytes& bytes);
Bytes sha256Digest(const Bytes& bytes);

// Algorithm numbers as stored and sent by peers; do not renumber.
enum HmacAlgorithm : int {
    HmacAlgorithmSHA1 = 0,
    HmacAlgorithmMD5 = 1,
    HmacAlgorithmSHA256 = 2,
    HmacAlgorithmSHA384 = 3,
    HmacAlgorithmSHA512 = 4,
    HmacAlgorithmSHA224 = 5,
};
std::optional<Bytes> hmacSignedDataUsingAlgorithm(const Bytes& data, int algorithm, const void* key,
                                                  std::size_t keyLength);

// --- Enciphered blob ----------------------------------------------------------------------------

inline constexpr std::size_t kEncipheredBlobKeyLength = 32;
inline constexpr std::size_t kEncipheredBlobPrefixLength = 32;   // IV (16) + filler (16)
inline constexpr std::size_t kEncipheredBlobMinimumLength = 48;  // prefix + one cipher block

bool encryptWithKeyData(Bytes& data, const Bytes& key);
bool decryptWithKeyData(Bytes& data, const Bytes& key);
// Text keys: SHA-256 over the key's first N UTF-8 bytes, N being its length in UTF-16 units (the
// whole key when it is ASCII). Stored blobs depend on this; do not "fix" it. An empty key fails.
bool encryptWithKey(Bytes& data, std::string_view key);
bool decryptWithKey(Bytes& data, std::string_view key);

// --- Random bytes -------------------------------------------------------------------------------

std::optional<Bytes> randomDataWithLength(std::size_t length);

// --- Compression --------------------------------------------------------------------------------

// A gzip or zlib stream inflated; nothing when it is neither, damaged, or would inflate to more
// than maximumLength bytes.
std::optional<Bytes> dataWithGZIPData(const Bytes& compressed, std::size_t maximumLength = kCompressionUnlimited);
std::optional<Bytes> compressGZip(const Bytes& bytes);           // level 9; nothing when empty or >= 4 GiB
std::optional<Bytes> initWithGZipFile(const std::string& path);
bool writeToGZipFile(const Bytes& bytes, const std::string& path);

// --- Sniffers -----------------------------------------------------------------------------------

bool dataIsGZIP(const Bytes& bytes);  // gzip, or a zlib stream with default compression
bool dataIsJPEG(const Bytes& bytes);
bool dataIsPNG(const Bytes& bytes);
bool isBinaryPropertyList(const Bytes& bytes);

// --- Integers -----------------------------------------------------------------------------------

void appendUInt8(Bytes& bytes, std::uint8_t value);
void appendUInt16(Bytes& bytes, std::uint16_t value);
void appendUInt32(Bytes& bytes, std::uint32_t value);
void appendUInt64(Bytes& bytes, std::uint64_t value);
// Adds 1 to the bytes read as an unsigned little-endian number; false exactly when the counter
// wrapped to all zeros (and for an empty counter, which cannot count).
bool incrementLittleEndianCounter(Bytes& counter);
