/*
 * Turns byte buffers into text and back, and digests, signs, enciphers, compresses and recognises
 * them. Base64 encoding goes through a vector loop where the processor has one, then a scalar
 * loop, then a padded tail; decoding and hex reading go through tables built at compile time. A
 * text key is hashed into key bytes before it reaches the cipher functions, which swap the
 * caller's buffer for the result only once every step has succeeded. Gzip and zlib input is told
 * apart by its leading bytes. Failures come back as nothing, false or an empty buffer, and the
 * only state kept between calls is set once, on first use.
 */
#include "foundation/DataHelpers.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/Compression.h"
#include "platform/Error.h"
#include "platform/Utf16.h"

namespace {

// --- Base64 -------------------------------------------------------------------------------------

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// One past the largest sextet (63), so a single comparison tells it from a real value. It still
// fits the byte-sized table entries and can pass through the decoder's shifts like any other
// value.
constexpr std::uint8_t kBase64Marker = 64;  // every byte outside the alphabet, "=" included

// Twelve bytes to sixteen characters at a time, with SSSE3 where the processor has it: an event's
// archive goes out in Base64, and byte by byte that was a tenth of the work of each device report.
// Leaves `in` and `out` where the rest (under 16 bytes) starts.
#if defined(__x86_64__)
__attribute__((target("ssse3"))) void base64EncodeSSSE3(const std::uint8_t*& in, const std::uint8_t* end, char*& out) {
    // Each 32-bit lane gets one group's bytes b0 b1 b2 as b1 b0 b2 b1: its two 16-bit halves then
    // hold the first and second sextets' bits, and the third and fourth's.
    const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    // What each range of sextets adds to reach its character: 0-25 'A', 26-51 'a', 52-61 '0',
    // 62 '+', 63 '/' (indexed as computed below).
    const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                          '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    // Each round uses 12 bytes but loads 16, so it needs 16 left: stopping at 12 would read up to
    // 4 bytes past the end. Up to 15 bytes are left for the scalar loop.
    for (; end - in >= 16; in += 12, out += 16) {
        const __m128i lanes = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), spread);
        // A multiplication that keeps the high half acts as a right shift with a different count
        // per 16-bit half: times 0x0040 shifts by 10, times 0x0400 by 6. The low half holds b0 b1,
        // so its top six bits, the first sextet, land in byte 0 of the lane; the third lands in
        // byte 2.
        const __m128i firstAndThird = _mm_mulhi_epu16(_mm_and_si128(lanes, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
        // Keeping the low half makes these left shifts, by 4 and by 8, which put the second sextet
        // in byte 1 and the fourth in byte 3. The masks leave the two results without overlapping
        // bits, so a plain OR joins them.
        const __m128i secondAndFourth = _mm_mullo_epi16(_mm_and_si128(lanes, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
        const __m128i sextets = _mm_or_si128(firstAndThird, secondAndFourth);
        // 52-63 to 1-12, 26-51 to 0, 0-25 to 13.
        __m128i range = _mm_subs_epu8(sextets, _mm_set1_epi8(51));
        // The saturating subtraction gives 0 for both 0-25 and 26-51, so the values below 26 are
        // moved to slot 13 here. Traced: sextet 0 takes slot 13 and becomes 'A'; 26 takes slot 0,
        // 'a' - 26, and becomes 'a'; 62 takes slot 11 and becomes '+'.
        range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), sextets), _mm_set1_epi8(13)));
        const __m128i characters = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), sextets);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), characters);
    }
}

// Does as much as the processor allows and moves `in` and `out` past it. Without SSSE3 neither
// pointer moves and the caller's scalar loop encodes everything.
void base64EncodeVectorized(const std::uint8_t*& in, const std::uint8_t* end, char*& out) {
    // Initialised first, in case the first call comes from another static's constructor.
    static const bool supported = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
    if (supported) base64EncodeSSSE3(in, end, out);
}
#else
// Same contract on other processors: the pointers stay put, so the scalar loop does all the work.
void base64EncodeVectorized(const std::uint8_t*&, const std::uint8_t*, char*&) {}
#endif

constexpr std::array<std::uint8_t, 256> makeBase64DecodeTable() {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) entry = kBase64Marker;
    // Runs after the fill, so the 64 alphabet characters overwrite their markers and every other
    // byte value keeps one.
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
    return table;
}
constexpr auto kBase64DecodeTable = makeBase64DecodeTable();

// --- Hex ----------------------------------------------------------------------------------------

constexpr int kNotHex = -1;

// Entries are ints so that -1 stays distinct from the digit values 0 to 15. Both letter cases map
// to the same value.
constexpr std::array<int, 256> makeHexDigitTable() {
    std::array<int, 256> table{};
    for (auto& entry : table) entry = kNotHex;
    for (int i = 0; i < 10; ++i) table['0' + i] = i;
    for (int i = 0; i < 6; ++i) {
        table['a' + i] = 10 + i;
        table['A' + i] = 10 + i;
    }
    return table;
}
constexpr auto kHexDigitTable = makeHexDigitTable();

// --- UTF-16 units ------------------------------------------------------------------------------
// The platform's texts are UTF-16; where a rule counts or reads "characters" it means UTF-16 units.

bool isAscii(std::string_view text) {
    for (const char c : text) {
        // Plain char may be signed, in which case bytes from 0x80 up would compare as negative;
        // the cast prevents that. An empty text counts as ASCII.
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// The low 8 bits of every UTF-16 unit of the text.
std::string lowBytesOfUtf16Units(std::string_view text) {
    // In ASCII one byte is one UTF-16 unit, so the conversion can be skipped without changing the
    // result.
    if (isAscii(text)) return std::string(text);
    std::string units;
    // Units above 0xFF lose their high byte: U+0141 becomes 0x41, which is 'A'. A character
    // outside the basic plane yields two bytes, one for each surrogate.
    for (const char16_t unit : toUtf16(text)) units.push_back(static_cast<char>(unit & 0xFF));
    return units;
}

// --- OpenSSL ------------------------------------------------------------------------------------

Bytes digest(const EVP_MD* type, const Bytes& bytes) {
    // Sized for the largest digest OpenSSL can produce, then cut to the length it reports. A
    // failure gives an empty buffer, which callers can tell apart because no digest used here has
    // length zero.
    Bytes result(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), result.data(), &length, type, nullptr) != 1) return {};
    result.resize(length);
    return result;
}

// Frees the context on every way out of the cipher functions, early returns included.
struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Fetched once: the implicit look-up of EVP_aes_256_cbc() at every init costs more than
// deciphering a token.
const EVP_CIPHER* blobCipher() {
    // Initialised once even when several threads arrive together, and kept for the life of the
    // process, so callers must not free it.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return cipher;
}

constexpr std::size_t kAesBlockLength = 16;
// OpenSSL takes lengths as int. The margin below INT_MAX keeps the casts valid and leaves room for
// what enciphering adds to the input.
constexpr std::size_t kLargestCipherInput = INT_MAX - 2 * kEncipheredBlobMinimumLength;

Bytes textKey(std::string_view key) {
    // Takes as many bytes of the key as it has UTF-16 units. An ASCII key is hashed whole; "é1" is
    // 3 bytes but 2 units, so only the two bytes of "é" are hashed. Both directions derive the key
    // here, so changing this rule would make existing blobs undecipherable.
    const std::string_view hashed = key.substr(0, std::min(key.size(), utf16Length(key)));
    return sha256Digest(Bytes(hashed.begin(), hashed.end()));
}

// Copies the value as it lies in memory, so the byte order is the processor's: on a little-endian
// one the 16-bit value 0x0102 is appended as 02 01.
template <class T>
void appendHostOrder(Bytes& bytes, T value) {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    bytes.insert(bytes.end(), std::begin(raw), std::end(raw));
}

bool startsWith(const Bytes& bytes, std::initializer_list<std::uint8_t> prefix) {
    // The size test comes first because std::equal would otherwise read past the end of a short
    // buffer.
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// A zlib stream header (RFC 1950): deflate with a window of at most 32 KiB and a valid check.
// Anything else is refused here rather than guessed at as raw deflate.
bool hasZlibHeader(const Bytes& bytes) {
    // Example: 78 9C has method 8 in its low four bits and window code 7 in the high four, and
    // 0x789C = 30876 = 31 * 996, so it passes.
    return bytes.size() >= 2 && (bytes[0] & 0x0F) == 8 && (bytes[0] >> 4) <= 7 && (bytes[0] * 256 + bytes[1]) % 31 == 0;
}

}  // namespace

// --- Text forms ---------------------------------------------------------------------------------

std::string base64EncodedString(std::span<const std::uint8_t> bytes) {
    std::string text;
    appendBase64EncodedString(bytes, text);
    return text;
}

void appendBase64EncodedString(std::span<const std::uint8_t> bytes, std::string& text) {
    // Encoding starts behind the text already present, which is kept.
    const std::size_t start = text.size();
    // Three bytes or a part of three take four characters: 4 bytes give (4 + 2) / 3 * 4 = 8. The
    // resize fixes the final length before any pointer is taken, so the loops below write in place
    // without reallocation.
    text.resize(start + (bytes.size() + 2) / 3 * 4, '=');
    const std::uint8_t* in = bytes.data();
    const std::uint8_t* const end = in + bytes.size();
    char* out = text.data() + start;
    // Must run before the scalar loop, which carries on from wherever this leaves `in` and `out`.
    base64EncodeVectorized(in, end, out);
    // Locals, not the vector: a store through char* could change the vector's fields, so the
    // compiler would read them again for every group.
    for (; end - in >= 3; in += 3, out += 4) {
        const std::uint32_t group = (in[0] << 16) | (in[1] << 8) | in[2];
        out[0] = kBase64Alphabet[group >> 18];
        out[1] = kBase64Alphabet[(group >> 12) & 0x3F];
        out[2] = kBase64Alphabet[(group >> 6) & 0x3F];
        out[3] = kBase64Alphabet[group & 0x3F];
    }
    if (const std::ptrdiff_t rest = end - in; rest > 0) {  // the padding '=' is there already
        // One or two bytes are left, and the missing ones count as zero bits. The single byte 0x4D
        // gives sextets 19 and 16, so the text ends in "TQ==".
        const std::uint32_t group = (in[0] << 16) | (rest == 2 ? in[1] << 8 : 0);
        out[0] = kBase64Alphabet[group >> 18];
        out[1] = kBase64Alphabet[(group >> 12) & 0x3F];
        if (rest == 2) out[2] = kBase64Alphabet[(group >> 6) & 0x3F];
    }
}

// Gives nothing only for a text with non-ASCII characters; an empty text decodes to an empty
// buffer.
std::optional<Bytes> dataFromBase64String(std::string_view text) {
    if (!isAscii(text)) return std::nullopt;
    Bytes bytes;
    bytes.reserve((text.size() + 3) / 4 * 3);
    const auto value = [&](std::size_t i) -> std::uint8_t {
        return kBase64DecodeTable[static_cast<unsigned char>(text[i])];
    };
    // Groups are decoded without looking at markers: a stray character's bits are shifted in as
    // they are. Peers depend on this leniency (line breaks decode as wrong bytes, not as failure).
    std::size_t i = 0;
    // Stops with 1 to 4 characters left, even when the length is a multiple of 4, because only the
    // last group has its padding looked at. Eight characters make one round here and leave four
    // for the code below.
    for (; text.size() - i > 4; i += 4) {
        const std::uint8_t a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
        bytes.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
        // What a marker does here: as `c`, its value 64 adds 64 >> 2 = 16 to this byte, while in
        // the next byte 64 << 6 is cut off entirely by the cast.
        bytes.push_back(static_cast<std::uint8_t>((b << 4) | (c >> 2)));
        bytes.push_back(static_cast<std::uint8_t>((c << 6) | d));
    }
    const std::size_t rest = text.size() - i;
    // A single left-over character holds only six bits, not a whole byte, and is dropped. For
    // "TQ==" the first two characters give 19 << 2 | 16 >> 4 = 0x4D, and the markers stop the
    // other two bytes.
    if (rest >= 2) {
        const std::uint8_t a = value(i), b = value(i + 1);
        bytes.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
        if (rest >= 3 && value(i + 2) != kBase64Marker) {
            bytes.push_back(static_cast<std::uint8_t>((b << 4) | (value(i + 2) >> 2)));
        }
        if (rest == 4 && value(i + 3) != kBase64Marker) {
            bytes.push_back(static_cast<std::uint8_t>((value(i + 2) << 6) | value(i + 3)));
        }
    }
    return bytes;
}

std::string hexString(const Bytes& bytes, HexCase letterCase) {
    const char* digits = letterCase == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

std::optional<Bytes> dataWithHexBytesString(std::string_view text) {
    const std::string units = lowBytesOfUtf16Units(text);
    // Length is counted in UTF-16 units, after the narrowing, not in the bytes of the text.
    if (units.empty() || units.size() % 2 != 0) return std::nullopt;
    Bytes bytes;
    bytes.reserve(units.size() / 2);
    for (std::size_t i = 0; i < units.size(); i += 2) {
        const int high = kHexDigitTable[static_cast<unsigned char>(units[i])];
        const int low = kHexDigitTable[static_cast<unsigned char>(units[i + 1])];
        if (high != kNotHex && low != kNotHex) {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
            continue;
        }
        // Odd pairs keep the C library's reading (leading space, sign, a lone digit).
        const char pair[3] = {units[i], units[i + 1], '\0'};
        // Examples: " 5" gives 5, "-1" gives 0xFF after the mask, "1g" gives 1 and "zz" gives 0.
        // An unreadable pair therefore still yields a byte, and the result has one byte for every
        // pair.
        bytes.push_back(static_cast<std::uint8_t>(std::strtol(pair, nullptr, 16) & 0xFF));
    }
    return bytes;
}

// An empty result means the digest failed, since an MD5 otherwise gives 32 hex characters. The
// Base64 forms below behave alike, with 24 characters for MD5 and 28 for SHA-1.
std::string md5String(const Bytes& bytes) { return hexString(md5Digest(bytes)); }

std::string base64MD5String(const Bytes& bytes) { return base64EncodedString(md5Digest(bytes)); }

std::string base64SHA1String(const Bytes& bytes) { return base64EncodedString(sha1Digest(bytes)); }

std::optional<std::string> utf8String(const Bytes& bytes) {
    std::string text(bytes.begin(), bytes.end());
    // Malformed input is refused, not repaired, so a returned text has exactly the bytes of the
    // buffer.
    if (!isValidUtf8(text)) return std::nullopt;
    return text;
}

std::string dataDescription(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text = "<";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Groups of four bytes are set apart by a space, with none at the start: 01 02 03 04 05
        // reads "<01020304 05>".
        if (i > 0 && i % 4 == 0) text.push_back(' ');
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    text.push_back('>');
    return text;
}

// Shortens the dump so that only part of the bytes shows: the first half, rounded down, below 13
// bytes, and the first and last four from there on. An empty buffer gives "<>".
std::string obfuscatedString(const Bytes& bytes) {
    const std::size_t n = bytes.size();
    if (n == 0) return dataDescription(bytes);
    const auto withoutClose = [](std::string text) {
        text.pop_back();
        return text;
    };
    // Five bytes 01 02 03 04 05 show as "<0102 ...>". The closing bracket is taken off first so
    // that the dots stand inside; a single byte shows none of itself, "< ...>".
    if (n < 13) return withoutClose(dataDescription(Bytes(bytes.begin(), bytes.begin() + n / 2))) + " ...>";
    const std::string head = withoutClose(dataDescription(Bytes(bytes.begin(), bytes.begin() + 4)));
    // Drops the opening bracket of the second dump, so the two halves read as one: "<01020304 ...
    // 0a0b0c0d>".
    const std::string tail = dataDescription(Bytes(bytes.end() - 4, bytes.end())).substr(1);
    return head + " ... " + tail;
}

// --- Digests and HMAC ---------------------------------------------------------------------------

Bytes md5Digest(const Bytes& bytes) { return digest(EVP_md5(), bytes); }

Bytes sha1Digest(const Bytes& bytes) { return digest(EVP_sha1(), bytes); }

Bytes sha256Digest(const Bytes& bytes) { return digest(EVP_sha256(), bytes); }

std::optional<Bytes> hmacSignedDataUsingAlgorithm(const Bytes& data, int algorithm, const void* key,
                                                  std::size_t keyLength) {
    // The caller's `algorithm` is an index into this list, so the order is part of the interface:
    // 0 is SHA1, 2 is SHA256. New names may only go at the end.
    static constexpr const char* kDigestNames[] = {"SHA1", "MD5", "SHA256", "SHA384", "SHA512", "SHA224"};
    // Empty data is refused as well, although HMAC is defined for it; callers get nothing, not the
    // code of an empty message.
    if (data.empty() || key == nullptr || keyLength == 0) return std::nullopt;
    if (algorithm < 0 || algorithm >= static_cast<int>(std::size(kDigestNames))) return std::nullopt;
    Bytes mac(EVP_MAX_MD_SIZE);
    std::size_t length = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, kDigestNames[algorithm], nullptr, key, keyLength, data.data(),
                   data.size(), mac.data(), mac.size(), &length)) {
        return std::nullopt;
    }
    mac.resize(length);
    return mac;
}

// --- Enciphered blob ----------------------------------------------------------------------------

bool encryptWithKeyData(Bytes& data, const Bytes& key) {
    // Checked before any work, because the length is narrowed to int further down and the cipher
    // reads a key of fixed size without knowing how long the buffer is.
    if (key.size() != kEncipheredBlobKeyLength || data.size() > kLargestCipherInput) return false;
    // Only the IV and the filler need the random source; the rest is room for the ciphertext.
    const auto prefix = randomDataWithLength(kEncipheredBlobPrefixLength);
    if (!prefix) return false;
    Bytes blob(data.size() + kEncipheredBlobMinimumLength);
    // The random prefix opens the blob. The cipher reads its IV from the very start of it, and
    // decryptWithKeyData looks for it in the same place.
    std::copy(prefix->begin(), prefix->end(), blob.begin());
    CipherContext context(EVP_CIPHER_CTX_new());
    int updated = 0, finished = 0;
    std::uint8_t* out = blob.data() + kEncipheredBlobPrefixLength;
    // Init, update and final must run in this order; the chain stops at the first failure. Final
    // writes the last padded block behind what update produced, hence `out + updated`.
    const bool ok = context && EVP_EncryptInit_ex(context.get(), blobCipher(), nullptr, key.data(), blob.data()) == 1 &&
                    EVP_EncryptUpdate(context.get(), out, &updated, data.data(), static_cast<int>(data.size())) == 1 &&
                    EVP_EncryptFinal_ex(context.get(), out + updated, &finished) == 1;
    if (!ok) return false;
    // Padding adds 1 to 16 bytes, so 20 bytes become 32 and 16 also become 32. The blob is cut to
    // what was really written.
    blob.resize(kEncipheredBlobPrefixLength + updated + finished);
    // The caller's buffer is replaced only here, so it still holds the plaintext after any
    // failure.
    data = std::move(blob);
    return true;
}

bool decryptWithKeyData(Bytes& data, const Bytes& key) {
    if (key.size() != kEncipheredBlobKeyLength) return false;
    // Anything shorter than the prefix plus one block cannot be a blob; never read past its end.
    if (data.size() < kEncipheredBlobMinimumLength || data.size() > kLargestCipherInput) return false;
    const std::size_t cipherLength = data.size() - kEncipheredBlobPrefixLength;
    // One block more than the ciphertext, since OpenSSL's update may write up to a block beyond
    // its input length.
    Bytes plain(cipherLength + kAesBlockLength);
    CipherContext context(EVP_CIPHER_CTX_new());
    int updated = 0, finished = 0;
    const bool ok = context && EVP_DecryptInit_ex(context.get(), blobCipher(), nullptr, key.data(), data.data()) == 1 &&
                    EVP_DecryptUpdate(context.get(), plain.data(), &updated, data.data() + kEncipheredBlobPrefixLength,
                                      static_cast<int>(cipherLength)) == 1 &&
                    EVP_DecryptFinal_ex(context.get(), plain.data() + updated, &finished) == 1;
    if (!ok) {
        // The final step can fail on the padding after update has already written plaintext. It is
        // wiped before the memory is released, with a call the compiler does not drop as a dead
        // store.
        OPENSSL_cleanse(plain.data(), plain.size());
        return false;
    }
    // Removes the padding and the spare block. `data` held the blob, IV included, until the next
    // line.
    plain.resize(updated + finished);
    data = std::move(plain);
    return true;
}

bool encryptWithKey(Bytes& data, std::string_view key) {
    if (key.empty()) return false;
    Bytes keyData = textKey(key);
    const bool ok = encryptWithKeyData(data, keyData);
    // The result is held in `ok` so that the derived key is wiped on success and failure alike;
    // decryptWithKey does the same.
    OPENSSL_cleanse(keyData.data(), keyData.size());
    return ok;
}

bool decryptWithKey(Bytes& data, std::string_view key) {
    if (key.empty()) return false;
    Bytes keyData = textKey(key);
    const bool ok = decryptWithKeyData(data, keyData);
    OPENSSL_cleanse(keyData.data(), keyData.size());
    return ok;
}

// --- Random bytes -------------------------------------------------------------------------------

std::optional<Bytes> randomDataWithLength(std::size_t length) {
    Bytes bytes(length);
    for (std::size_t offset = 0; offset < length;) {
        // RAND_bytes takes its count as an int, so long requests go in pieces of at most 1 GiB: 3
        // GiB takes three calls. A length of zero makes no call and returns an empty buffer, not
        // nothing.
        const int chunk = static_cast<int>(std::min<std::size_t>(length - offset, 1u << 30));
        if (RAND_bytes(bytes.data() + offset, chunk) != 1) return std::nullopt;
        offset += chunk;
    }
    return bytes;
}

// --- Compression --------------------------------------------------------------------------------

std::optional<Bytes> dataWithGZIPData(const Bytes& compressed, std::size_t maximumLength) {
    if (compressed.empty()) return std::nullopt;
    // The two headers cannot be confused: 0x1F ends in 0xF, while a zlib header needs 8 in those
    // four bits.
    if (startsWith(compressed, {0x1F, 0x8B})) return gzipDecompress(compressed, nullptr, maximumLength);
    if (hasZlibHeader(compressed)) return zlibDecompress(compressed, nullptr, maximumLength);
    return std::nullopt;
}

std::optional<Bytes> compressGZip(const Bytes& bytes) {
    // The gzip trailer keeps the uncompressed length in 32 bits, so from 4 GiB on it would wrap.
    if (bytes.empty() || bytes.size() >= (std::uint64_t(1) << 32)) return std::nullopt;
    // The smallest form: what is compressed here is stored (code-set contents) or sent whole.
    return gzipCompress(bytes, nullptr, kCompressionLevelBest);
}

std::optional<Bytes> initWithGZipFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    Bytes compressed((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return std::nullopt;
    return dataWithGZIPData(compressed);
}

bool writeToGZipFile(const Bytes& bytes, const std::string& path) {
    // Compression comes before the file is opened, so a failure here leaves an existing file at
    // `path` as it was.
    const auto compressed = gzipCompress(bytes, nullptr, kCompressionLevelBest);
    if (!compressed) return false;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file.write(reinterpret_cast<const char*>(compressed->data()), static_cast<std::streamsize>(compressed->size()));
    // Closing flushes the stream's buffer, so an error such as a full disk may only show now. That
    // is why the state is tested after the close and not after the write.
    file.close();
    if (!file) {
        std::error_code ignored;
        // Leaves no partial file behind. An error from the removal is ignored, as the function
        // reports failure anyway.
        std::filesystem::remove(path, ignored);
        return false;
    }
    return true;
}

// --- Sniffers -----------------------------------------------------------------------------------

bool dataIsGZIP(const Bytes& bytes) {
    // Narrower for zlib than dataWithGZIPData: 78 01 is a valid header there, yet only 78 9C is
    // recognised here.
    return bytes.size() >= 3 && (startsWith(bytes, {0x1F, 0x8B}) || startsWith(bytes, {0x78, 0x9C}));
}

bool dataIsJPEG(const Bytes& bytes) {
    // Looks at both ends, the start marker and the end marker FF D9, so an image with bytes
    // appended after its end is not recognised.
    return bytes.size() >= 12 && startsWith(bytes, {0xFF, 0xD8, 0xFF}) && bytes[bytes.size() - 2] == 0xFF &&
           bytes.back() == 0xD9;
}

bool dataIsPNG(const Bytes& bytes) {
    return bytes.size() >= 10 && startsWith(bytes, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A});
}

bool isBinaryPropertyList(const Bytes& bytes) {
    // The version digits are part of the match, so only format "00" is accepted. The contents
    // behind the header are not examined.
    return bytes.size() >= 42 && startsWith(bytes, {'b', 'p', 'l', 'i', 's', 't', '0', '0'});
}

// --- Integers -----------------------------------------------------------------------------------

void appendUInt8(Bytes& bytes, std::uint8_t value) { bytes.push_back(value); }
void appendUInt16(Bytes& bytes, std::uint16_t value) { appendHostOrder(bytes, value); }
void appendUInt32(Bytes& bytes, std::uint32_t value) { appendHostOrder(bytes, value); }
void appendUInt64(Bytes& bytes, std::uint64_t value) { appendHostOrder(bytes, value); }

// Adds one with the lowest byte first: FF 00 becomes 00 01. Returns false when the carry runs out
// of the last byte, leaving all zeros (FF FF becomes 00 00), and also for an empty counter.
bool incrementLittleEndianCounter(Bytes& counter) {
    for (std::uint8_t& byte : counter) {
        // A byte that does not wrap to zero absorbs the carry, so the higher bytes stay as they
        // are.
        if (++byte != 0) return true;
    }
    return false;
}
