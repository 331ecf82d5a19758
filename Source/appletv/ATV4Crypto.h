#pragma once
// ATV4Crypto: the primitives under pair-setup, pair-verify and the encrypted control channel,
// over OpenSSL 3: ChaCha20-Poly1305 with the protocol's nonce (four zero bytes, then an 8-byte IV),
// HKDF-SHA-512, Ed25519 and X25519. Inputs are checked; every refusal gives nothing (or false) and
// one line through the plug-in's log call, which never shows a key or a plaintext.
//
//   std::optional<Bytes> sealed = ATV4Crypto::chacha20poly1305EncryptAndSealMessage(plain, key, std::nullopt, iv("PS-Msg05"));
//   std::optional<Bytes> plain = ATV4Crypto::chacha20poly1305VerifyAndDecryptTaggedMessage(sealed, key, std::nullopt, iv);
//   std::optional<Bytes> key = ATV4Crypto::hkdfsha512WithInputKey(K, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info", 32);
//
// Sealed output is the ciphertext followed by the 16-byte tag; opening never hands out plaintext
// whose tag did not check. Keys must have their exact lengths (32 bytes; signatures 64).
// Stateless; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/Value.h"

class ATV4Crypto {
public:
    static constexpr std::size_t keyLength = 32;
    static constexpr std::size_t ivLength = 8;
    static constexpr std::size_t tagLength = 16;
    static constexpr std::size_t signatureLength = 64;

    static std::optional<Bytes> chacha20poly1305EncryptAndSealMessage(std::span<const std::uint8_t> message, std::span<const std::uint8_t> key,
                                                                      std::optional<std::span<const std::uint8_t>> aad,
                                                                      std::span<const std::uint8_t> iv);
    static std::optional<Bytes> chacha20poly1305VerifyAndDecryptTaggedMessage(std::span<const std::uint8_t> taggedMessage,
                                                                              std::span<const std::uint8_t> key,
                                                                              std::optional<std::span<const std::uint8_t>> aad,
                                                                              std::span<const std::uint8_t> iv);
    // Texts without terminator; an empty salt or info is refused.
    static std::optional<Bytes> hkdfsha512WithInputKey(std::span<const std::uint8_t> inputKey, std::optional<std::string_view> salt,
                                                       std::optional<std::string_view> info, int keySize);
    static std::optional<Bytes> ed25519SignMessage(std::span<const std::uint8_t> message, std::span<const std::uint8_t> secretKey,
                                                   std::span<const std::uint8_t> publicKey);
    static bool ed25519VerifyMessage(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature,
                                     std::span<const std::uint8_t> publicKey);
    // The public key of a 32-byte seed.
    static std::optional<Bytes> ed25519PublicKey(std::span<const std::uint8_t> secretKey);

    // The AEAD itself with a whole 12-byte nonce: 1 on success, else the negative number of the step that failed.
    static int chacha20poly1305_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                     std::span<const std::uint8_t> plaintext, std::optional<std::span<const std::uint8_t>> aad,
                                     Bytes& ciphertext, Bytes& tag);
    static int chacha20poly1305_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> tag,
                                     std::optional<std::span<const std::uint8_t>> aad, std::span<const std::uint8_t> ciphertext,
                                     Bytes& plaintext);

    // 32 random bytes, clamped (byte 0 & F8, byte 31 & 3F | 40); nothing when the generator fails.
    static std::optional<Bytes> x25519_generate_secret();
    static std::optional<Bytes> x25519_public_key(std::span<const std::uint8_t> secret);
    static std::optional<Bytes> x25519_shared_secret(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> peerPublicKey);
};
