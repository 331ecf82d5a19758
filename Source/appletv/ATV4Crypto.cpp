// ATV4Crypto: input checks and log lines over OpenSSL's AEAD, HKDF and key types.
#include "appletv/ATV4Crypto.h"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "appletv/ATV4Log.h"

namespace {


// These deleters let unique_ptr own OpenSSL objects, so each early return further down releases
// whatever was allocated up to then.
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
// OpenSSL counts references to keys, so this gives up one reference; a context created from the
// key holds its own.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct KeyContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Four zero bytes, then the IV.
Bytes nonceFor(std::span<const std::uint8_t> iv) {
    // 4 + 8 gives the 12 bytes the cipher needs. The IV "PS-Msg05" becomes 00 00 00 00 50 53 2D 4D
    // 73 67 30 35. The IV length is not checked here; checkKeyAadAndIV has to run first, and a
    // nonce of another length is turned down with -1 by the AEAD functions.
    Bytes nonce(4, 0);
    nonce.insert(nonce.end(), iv.begin(), iv.end());
    return nonce;
}

// The checks both AEAD directions share; false after logging the refusal. An empty aad is dropped.
bool checkKeyAadAndIV(const char* method, std::span<const std::uint8_t> key, std::optional<std::span<const std::uint8_t>>& aad,
                      std::span<const std::uint8_t> iv) {
    // The comma expression logs first and then yields false, so logging and refusing fit in one
    // return. An empty key is tested before the length so that it gets its own message.
    if (key.empty()) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing key"), false;
    if (key.size() != ATV4Crypto::keyLength) return ATV4LogMessage(ATV4LogLevelError, false, method, "invalid key size: %d", key.size()), false;
    // The aad is taken by reference, so the reset reaches the caller's variable and the AEAD call
    // that follows sees no aad at all. The result is unaffected: ChaCha20-Poly1305 computes the
    // same tag for empty and for absent associated data.
    if (aad && aad->empty()) {
        ATV4LogMessage(ATV4LogLevelWarning, false, method, "ignoring empty aad");
        aad.reset();
    }
    if (iv.empty()) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing IV"), false;
    if (iv.size() != ATV4Crypto::ivLength) return ATV4LogMessage(ATV4LogLevelError, false, method, "invalid IV size: %d", iv.size()), false;
    return true;
}

// Gives a null Key when OpenSSL refuses the bytes, for instance for a wrong length, so callers
// must test it before use. From a private key OpenSSL also works out the public half, which is
// what lets rawPublicKey answer for a secret.
Key rawKey(int type, std::span<const std::uint8_t> bytes, bool isPrivate) {
    return Key(isPrivate ? EVP_PKEY_new_raw_private_key(type, nullptr, bytes.data(), bytes.size())
                         : EVP_PKEY_new_raw_public_key(type, nullptr, bytes.data(), bytes.size()));
}

std::optional<Bytes> rawPublicKey(const Key& key) {
    Bytes out(ATV4Crypto::keyLength);
    std::size_t length = out.size();
    // A null key is accepted and gives nothing, so the result of rawKey can be passed straight in.
    // The length goes in as the buffer's capacity and comes back as the bytes written, and
    // anything but a full 32 is refused.
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) return std::nullopt;
    return out;
}

}  // namespace

// The steps follow the order EVP demands: key and nonce, associated data, plaintext, finish, tag.
// On a negative result the output buffers may already be resized or filled, so they mean something
// only after a 1. The caller must not use one nonce twice with the same key, as that would expose
// both messages.
int ATV4Crypto::chacha20poly1305_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> plaintext,
                          std::optional<std::span<const std::uint8_t>> aad, Bytes& ciphertext, Bytes& tag) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> context(EVP_CIPHER_CTX_new());
    int length = 0;
    // The lengths are checked first because OpenSSL receives bare pointers here and reads 32 key
    // bytes and 12 nonce bytes from them.
    if (key.size() != keyLength || nonce.size() != 12 || !context || EVP_EncryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1) return -1;
    // A null output pointer marks the input as associated data: it is covered by the tag but
    // produces no ciphertext.
    if (aad && (EVP_EncryptUpdate(context.get(), nullptr, &length, aad->data(), static_cast<int>(aad->size())) != 1 ||
                length != static_cast<int>(aad->size()))) {
        return -2;
    }
    ciphertext.resize(plaintext.size());
    // ChaCha20 is a stream cipher, so the ciphertext is exactly as long as the plaintext and needs
    // no room for padding.
    if (EVP_EncryptUpdate(context.get(), ciphertext.data(), &length, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
        length != static_cast<int>(plaintext.size())) {
        return -3;
    }
    // Finishing adds no bytes, hence the check for 0, but it completes the tag; asking for the tag
    // before this step would fail.
    if (EVP_EncryptFinal_ex(context.get(), ciphertext.data() + length, &length) != 1 || length != 0) return -4;
    tag.resize(tagLength);
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1) return -5;
    return 1;
}

// Mirrors chacha20poly1305_seal, except that the expected tag is handed over before the data and
// compared at the end. A tag that does not match shows up as -5; the other negative results come
// from the earlier steps.
int ATV4Crypto::chacha20poly1305_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> tag,
                          std::optional<std::span<const std::uint8_t>> aad, std::span<const std::uint8_t> ciphertext, Bytes& plaintext) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> context(EVP_CIPHER_CTX_new());
    int length = 0;
    if (key.size() != keyLength || nonce.size() != 12 || tag.size() != tagLength || !context || EVP_DecryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1) return -1;
    // The control call takes a non-const pointer, so the tag is copied instead of casting the
    // const away.
    Bytes expected(tag.begin(), tag.end());
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(expected.size()), expected.data()) != 1) return -2;
    if (aad && EVP_DecryptUpdate(context.get(), nullptr, &length, aad->data(), static_cast<int>(aad->size())) != 1) return -3;
    // Decryption writes its output before the tag has been compared. It therefore goes into a
    // local buffer, and the caller's plaintext is assigned only once the final step has succeeded;
    // on failure it keeps its old content.
    Bytes out(ciphertext.size());
    if (EVP_DecryptUpdate(context.get(), out.data(), &length, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1) return -4;
    if (EVP_DecryptFinal_ex(context.get(), out.data() + length, &length) != 1) return -5;
    plaintext = std::move(out);
    return 1;
}

// Checks the input, builds the nonce from the IV and appends the tag to the ciphertext, so a
// 100-byte message comes back as 116 bytes.
std::optional<Bytes> ATV4Crypto::chacha20poly1305EncryptAndSealMessage(std::span<const std::uint8_t> message, std::span<const std::uint8_t> key,
                                                                       std::optional<std::span<const std::uint8_t>> aad,
                                                                       std::span<const std::uint8_t> iv) {
    static constexpr const char* method = "chacha20poly1305EncryptAndSealMessage";
    if (message.empty()) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing message"), std::nullopt;
    // Must come before the sealing call: it guarantees the 8-byte IV that nonceFor relies on and
    // may clear aad.
    if (!checkKeyAadAndIV(method, key, aad, iv)) return std::nullopt;
    Bytes ciphertext, tag;
    if (const int result = chacha20poly1305_seal(key, nonceFor(iv), message, aad, ciphertext, tag); result != 1) {
        ATV4LogMessage(ATV4LogLevelError, false, method, "unable to encrypt and seal message: %d", result);
        return std::nullopt;
    }
    ciphertext.insert(ciphertext.end(), tag.begin(), tag.end());
    return ciphertext;
}

std::optional<Bytes> ATV4Crypto::chacha20poly1305VerifyAndDecryptTaggedMessage(std::span<const std::uint8_t> taggedMessage,
                                                                               std::span<const std::uint8_t> key,
                                                                               std::optional<std::span<const std::uint8_t>> aad,
                                                                               std::span<const std::uint8_t> iv) {
    static constexpr const char* method = "chacha20poly1305VerifyAndDecryptTaggedMessage";
    if (taggedMessage.empty()) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing tagged message"), std::nullopt;
    // At least one byte must precede the tag: 16 bytes are refused, 17 leave a one-byte
    // ciphertext. This fits the sealing side, which refuses empty messages, and keeps the
    // subtraction below from wrapping around.
    if (taggedMessage.size() <= tagLength) {
        return ATV4LogMessage(ATV4LogLevelError, false, method, "invalid tagged message size: %d", taggedMessage.size()), std::nullopt;
    }
    if (!checkKeyAadAndIV(method, key, aad, iv)) return std::nullopt;
    // For 116 bytes this is 100: the first 100 are the ciphertext and the 16 from offset 100 on
    // are the tag.
    const std::size_t ciphertextLength = taggedMessage.size() - tagLength;
    Bytes plaintext;
    if (const int result = chacha20poly1305_open(key, nonceFor(iv), taggedMessage.subspan(ciphertextLength), aad,
                                                 taggedMessage.first(ciphertextLength), plaintext);
        result != 1) {
        ATV4LogMessage(ATV4LogLevelError, false, method, "unable to verify and decrypt message: %d", result);
        return std::nullopt;
    }
    return plaintext;
}

// Derives keySize bytes that depend only on the inputs, so both ends get the same key from the
// same input key, salt and info. Changing the info gives an unrelated key from the same input.
// HKDF with SHA-512 can supply at most 255 * 64 = 16320 bytes; a larger size fails in the
// derivation and gives nothing.
std::optional<Bytes> ATV4Crypto::hkdfsha512WithInputKey(std::span<const std::uint8_t> inputKey, std::optional<std::string_view> salt,
                                                        std::optional<std::string_view> info, int keySize) {
    static constexpr const char* method = "hkdfsha512WithInputKey";
    if (inputKey.empty()) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing key"), std::nullopt;
    if (!salt) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing salt"), std::nullopt;
    if (!info) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing info"), std::nullopt;
    // Has to stand before the cast to size_t below, where a negative size would turn into an
    // enormous allocation.
    if (keySize <= 0) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing key size"), std::nullopt;
    if (salt->empty()) return ATV4LogMessage(ATV4LogLevelError, false, method, "invalid salt"), std::nullopt;
    if (info->empty()) return ATV4LogMessage(ATV4LogLevelError, false, method, "invalid info"), std::nullopt;
    std::unique_ptr<EVP_PKEY_CTX, KeyContextFree> context(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    Bytes out(static_cast<std::size_t>(keySize));
    std::size_t length = out.size();
    // The order matters: the derive operation must be initialised before the parameters can be
    // set, and all of them must be set before the derivation. The chain stops at the first failing
    // step, and one message covers them all. The info call appends to what is there, so it is made
    // once per context.
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha512()) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_salt(context.get(), reinterpret_cast<const unsigned char*>(salt->data()), static_cast<int>(salt->size())) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_key(context.get(), inputKey.data(), static_cast<int>(inputKey.size())) != 1 ||
        EVP_PKEY_CTX_add1_hkdf_info(context.get(), reinterpret_cast<const unsigned char*>(info->data()), static_cast<int>(info->size())) != 1 ||
        EVP_PKEY_derive(context.get(), out.data(), &length) != 1 || length != out.size()) {
        ATV4LogMessage(ATV4LogLevelError, false, method, "unable to derive value");
        return std::nullopt;
    }
    return out;
}

std::optional<Bytes> ATV4Crypto::ed25519SignMessage(std::span<const std::uint8_t> message, std::span<const std::uint8_t> secretKey,
                                                    std::span<const std::uint8_t> publicKey) {
    static constexpr const char* method = "ed25519SignMessage";
    if (message.empty()) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing message"), std::nullopt;
    if (secretKey.size() != keyLength) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing secret key"), std::nullopt;
    if (publicKey.size() != keyLength) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing public key"), std::nullopt;
    // OpenSSL signs with the seed alone; the public key it derives is the one given.
    const Key key = rawKey(EVP_PKEY_ED25519, secretKey, true);
    std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    Bytes signature(signatureLength);
    std::size_t length = signature.size();
    // No digest is named because Ed25519 does its own hashing inside. It also needs the whole
    // message at once, so the one-shot EVP_DigestSign is used and not a series of updates.
    if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1 || length != signature.size()) {
        return ATV4LogMessage(ATV4LogLevelError, false, method, "unable to sign message"), std::nullopt;
    }
    return signature;
}

// False stands for a refused input, an unusable key and a signature that does not match alike;
// only the log line tells them apart.
bool ATV4Crypto::ed25519VerifyMessage(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature,
                                      std::span<const std::uint8_t> publicKey) {
    static constexpr const char* method = "ed25519VerifyMessage";
    if (message.empty()) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing message"), false;
    if (signature.size() != signatureLength) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing signature"), false;
    if (publicKey.size() != keyLength) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing public key"), false;
    const Key key = rawKey(EVP_PKEY_ED25519, publicKey, false);
    std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    // The comparison with 1 is deliberate in its strictness: OpenSSL reports a mismatch as 0 and
    // may report other errors as negative numbers, which a plain truth test would take for
    // success.
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) != 1) {
        ATV4LogMessage(ATV4LogLevelError, false, method, "verification failed");
        return false;
    }
    return true;
}

std::optional<Bytes> ATV4Crypto::ed25519PublicKey(std::span<const std::uint8_t> secretKey) {
    if (secretKey.size() != keyLength) return std::nullopt;
    // The temporary key lives until the end of the full expression, so rawPublicKey can use it by
    // reference; it is freed right after.
    return rawPublicKey(rawKey(EVP_PKEY_ED25519, secretKey, true));
}

std::optional<Bytes> ATV4Crypto::x25519_generate_secret() {
    Bytes secret(keyLength);
    if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) return std::nullopt;
    // Clears the three lowest bits, FF becoming F8, so the scalar is a multiple of 8, the cofactor
    // of the curve.
    secret[0] &= 0xF8;
    // Byte 31 is the most significant one, as the scalar is little-endian. The top bit is cleared
    // and the next one set: FF becomes 7F and 00 becomes 40.
    secret[31] = static_cast<std::uint8_t>((secret[31] & 0x3F) | 0x40);
    return secret;
}

// X25519 clamps the scalar during the computation too, so a secret that was not clamped beforehand
// yields the same public key as its clamped form.
std::optional<Bytes> ATV4Crypto::x25519_public_key(std::span<const std::uint8_t> secret) {
    if (secret.size() != keyLength) return std::nullopt;
    return rawPublicKey(rawKey(EVP_PKEY_X25519, secret, true));
}

// Both sides reach the same 32 bytes, each from its own secret and the other's public key. The
// result is raw curve output and should go through a key derivation such as hkdfsha512WithInputKey
// before it serves as a cipher key.
std::optional<Bytes> ATV4Crypto::x25519_shared_secret(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> peerPublicKey) {
    if (secret.size() != keyLength || peerPublicKey.size() != keyLength) return std::nullopt;
    const Key own = rawKey(EVP_PKEY_X25519, secret, true);
    const Key peer = rawKey(EVP_PKEY_X25519, peerPublicKey, false);
    // Without an own key the context stays null, so the test of context below also covers a
    // failure to load the secret, and only peer needs a test of its own.
    std::unique_ptr<EVP_PKEY_CTX, KeyContextFree> context(own ? EVP_PKEY_CTX_new(own.get(), nullptr) : nullptr);
    Bytes shared(keyLength);
    std::size_t length = shared.size();
    // OpenSSL refuses an all-zero result (a small-order peer key), as RFC 7748 allows.
    if (!peer || !context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(context.get(), shared.data(), &length) != 1 || length != shared.size()) {
        return std::nullopt;
    }
    return shared;
}
