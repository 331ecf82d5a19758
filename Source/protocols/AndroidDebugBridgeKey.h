#pragma once
// The hub's Android Debug Bridge identity: an RSA-2048 key pair made for this installation the
// first time a device asks for it and kept in the keychain (service "com.tovrin.adbKey", the
// private key as PKCS #8 PEM; Keychain.plist is mode 0600). No key ships with the program.
//
//   auto key = AndroidDebugBridgeKey::shared();
//   std::optional<Bytes> signature = key.signToken(token);   // PKCS #1 v1.5 over a SHA-1 digest
//   std::string publicKey = key.publicKeyText();              // "<base64> tovrin-hub"
//
// Any thread: loading or making the key is serialised; the key itself is immutable afterwards.

#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

class AndroidDebugBridgeKey {
public:
    static constexpr const char* keychainService = "com.tovrin.adbKey";

    // The installation's key, read from the keychain or made and stored there; nothing (logged)
    // when neither works.
    static std::shared_ptr<const AndroidDebugBridgeKey> shared();
    // A key from PKCS #8 PEM text; nothing when the text is not an RSA private key.
    static std::shared_ptr<const AndroidDebugBridgeKey> fromPEM(const std::string& pem);
    ~AndroidDebugBridgeKey();

    // The device's 20-byte token signed as a SHA-1 digest (the device verifies it as one).
    std::optional<Bytes> signToken(const Bytes& token) const;
    // The public key in the device's own format: the base64 of its RSA public-key structure
    // (word count, n0inv, modulus, R^2 mod n, exponent; little-endian 32-bit words), a space and
    // the name the device shows its user.
    std::string publicKeyText() const;
    // The public key as SubjectPublicKeyInfo PEM (what other tools read).
    std::string publicKeyPEM() const;

    struct Impl;
    explicit AndroidDebugBridgeKey(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};
