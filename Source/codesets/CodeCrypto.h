#pragma once
// CodeCrypto: one command code enciphered on its own, as code-set files of types 1 and 2 store it.
//
//   Value code = CodeCrypto::decryptedCode(stored, CodeSetKeys::codeSetKey());  // string, data or nil
//   std::optional<Bytes> stored = CodeCrypto::encryptedCode(Value("sendir,..."), key);
//
// A stored code is "TECo", then the enciphered blob of DataHelpers.h (32-byte prefix whose first
// 16 bytes are the IV, AES-256-CBC with PKCS#7 padding, key = SHA-256 of the key text) of the
// plaintext: one flag byte (1 for a text string, 0 for raw bytes) followed by the payload.
// "abc" thus becomes 4 + 32 + 16 = 52 bytes.
//
// Deciphering never logs and never throws: anything that is not a stored code under that key
// (not data, shorter than 5 bytes, another marker, a wrong key, bad padding, an empty plaintext, a
// text flag over bytes that are not UTF-8) gives nil. Enciphering gives nothing for an empty key or
// when the random generator fails.
//
// encryptCode / decryptCode do the same under CodeSetKeys::storedCodeKey(). aesKeyGen() makes a
// new key text of 64 lower-case hex digits from /dev/urandom (nothing when it cannot be read).
//
// Stateless: every function may run on any thread.

#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

class CodeCrypto {
public:
    static constexpr std::string_view marker = "TECo";

    static std::optional<Bytes> encryptedCode(const Value& code, std::string_view key);
    static Value decryptedCode(const Value& storedCode, std::string_view key);
    static std::optional<Bytes> encryptCode(const Value& code);
    static Value decryptCode(const Value& storedCode);
    static std::optional<std::string> aesKeyGen();
};
