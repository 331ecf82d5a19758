/*
 * Enciphers one command code into a marked byte string and deciphers it again, with the flag byte
 * carrying text or raw data through the round trip. The functions that take a key do the work;
 * encryptCode and decryptCode only supply the stored-code key, read afresh on each call. The calls
 * share no state.
 */
#include "codesets/CodeCrypto.h"

#include <algorithm>
#include <cstdio>

#include "codesets/CodeSetKeys.h"
#include "foundation/DataHelpers.h"

std::optional<Bytes> CodeCrypto::encryptedCode(const Value& code, std::string_view key) {
    Bytes plaintext;
    if (const std::string* text = code.stringPointer()) {
        plaintext.reserve(text->size() + 1);
        plaintext.push_back(1);
        plaintext.insert(plaintext.end(), text->begin(), text->end());
    } else if (const std::shared_ptr<const Bytes> data = code.asData()) {
        plaintext.reserve(data->size() + 1);
        plaintext.push_back(0);
        plaintext.insert(plaintext.end(), data->begin(), data->end());
    } else {
        return std::nullopt;
    }
    // Works in place: from here on plaintext holds the enciphered blob, which is what gets stored
    // behind the marker.
    if (!encryptWithKey(plaintext, key)) return std::nullopt;
    Bytes stored(marker.begin(), marker.end());
    stored.insert(stored.end(), plaintext.begin(), plaintext.end());
    return stored;
}

Value CodeCrypto::decryptedCode(const Value& storedCode, std::string_view key) {
    const std::shared_ptr<const Bytes> stored = storedCode.asData();
    // The size check must come before the marker comparison, which reads four bytes from the start
    // of stored.
    if (!stored || stored->size() < marker.size() + 1) return Value();
    if (!std::equal(marker.begin(), marker.end(), stored->begin())) return Value();
    Bytes plaintext(stored->begin() + static_cast<std::ptrdiff_t>(marker.size()), stored->end());
    if (!decryptWithKey(plaintext, key) || plaintext.empty()) return Value();
    const Bytes payload(plaintext.begin() + 1, plaintext.end());
    // Only flag 0 means raw bytes; a flag of 1 or any other value is read as text.
    if (plaintext.front() == 0) return Value(payload);
    std::optional<std::string> text = utf8String(payload);
    return text ? Value(std::move(*text)) : Value();
}

std::optional<Bytes> CodeCrypto::encryptCode(const Value& code) { return encryptedCode(code, CodeSetKeys::storedCodeKey()); }

Value CodeCrypto::decryptCode(const Value& storedCode) { return decryptedCode(storedCode, CodeSetKeys::storedCodeKey()); }

std::optional<std::string> CodeCrypto::aesKeyGen() {
    std::FILE* random = std::fopen("/dev/urandom", "rb");
    if (!random) return std::nullopt;
    unsigned char bytes[32];
    const std::size_t got = std::fread(bytes, 1, sizeof bytes, random);
    std::fclose(random);
    // A short read is refused, so a key text never stands for fewer than 32 random bytes.
    if (got != sizeof bytes) return std::nullopt;
    return hexString(Bytes(bytes, bytes + sizeof bytes));
}
