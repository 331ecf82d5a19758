/*
 * Holds the RSA key with which this installation identifies itself to adb devices. shared() loads
 * it from the keychain or makes and stores one, then keeps it for the life of the process. Stored
 * and new keys alike pass through fromPEM(), which checks their type and size, so the other
 * methods can rely on a 2048-bit RSA key. signToken() and publicKeyText() give the two possible
 * answers to a device's challenge.
 */
#include "protocols/AndroidDebugBridgeKey.h"

#include <mutex>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include "foundation/DataHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Keychain.h"
#include "platform/OpenSSLHandles.h"

namespace {

constexpr int kKeyBits = 2048;
// 64 words, or 256 bytes, for each of the two large numbers in the public key structure.
constexpr int kModulusWords = kKeyBits / 32;
constexpr const char* kKeyName = "tovrin-hub";

// This deleter and the next let the early returns in publicKeyText() release what was allocated so
// far.
struct BigNumberFree {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
struct BigNumberContextFree {
    void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
using BigNumber = std::unique_ptr<BIGNUM, BigNumberFree>;
using BigNumberContext = std::unique_ptr<BN_CTX, BigNumberContextFree>;

// Lookup, deletion and storing all start from these attributes, so they address the same item.
// Callers add their extra keys to a mutable copy.
Dictionary keychainQuery() {
    return Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                             {Keychain::attrService, AndroidDebugBridgeKey::keychainService},
                             {Keychain::attrAccount, "rsa"}});
}

// Written without a cipher or passphrase, as fromPEM() reads it with none. The text is the private
// key itself, so keep it out of logs.
std::optional<std::string> privateKeyPEM(EVP_PKEY* key) {
    OpenSSLBIO bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return std::nullopt;
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // The data belongs to the BIO and goes with it, hence the copy.
    return std::string(data, static_cast<std::size_t>(length));
}

void appendStructureWord(Bytes& out, std::uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(word >> shift));
}

// The number as kModulusWords little-endian 32-bit words.
bool appendWords(Bytes& out, const BIGNUM* number) {
    // Pads with zeros to the full 256 bytes and fails if the number needs more. Little-endian
    // bytes over the whole number are the same as little-endian words with the lowest word first.
    Bytes bytes(kModulusWords * 4);
    if (BN_bn2lebinpad(number, bytes.data(), static_cast<int>(bytes.size())) < 0) return false;
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
}

}  // namespace

struct AndroidDebugBridgeKey::Impl {
    OpenSSLKey key;
};

AndroidDebugBridgeKey::AndroidDebugBridgeKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AndroidDebugBridgeKey::~AndroidDebugBridgeKey() = default;

std::shared_ptr<const AndroidDebugBridgeKey> AndroidDebugBridgeKey::fromPEM(const std::string& pem) {
    // The BIO reads the caller's string in place, which therefore has to stay alive until the key
    // is parsed.
    OpenSSLBIO bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    OpenSSLKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // publicKeyText() writes a structure of fixed size, so a key of another type or length is
    // refused here.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) != kKeyBits) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->key = std::move(key);
    return std::make_shared<const AndroidDebugBridgeKey>(std::move(impl));
}

// The lock is held through loading and making, so two threads asking at the same time cannot make
// two different keys. A failure is not remembered: the next call goes through everything again.
std::shared_ptr<const AndroidDebugBridgeKey> AndroidDebugBridgeKey::shared() {
    static std::mutex mutex;
    static std::shared_ptr<const AndroidDebugBridgeKey> loaded;
    const std::lock_guard<std::mutex> lock(mutex);
    if (loaded) return loaded;
    MutableDictionary query = keychainQuery().mutableCopy();
    // Asks for the stored bytes themselves; only the lookup carries this key.
    query.setObject(Value(true), Keychain::returnData);
    Value stored;
    if (Keychain::shared().copyMatching(query.copy(), &stored) == errSecSuccess && stored.asData()) {
        const Bytes& bytes = *stored.asData();
        loaded = fromPEM(std::string(bytes.begin(), bytes.end()));
        if (loaded) return loaded;
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "adb: the stored key is not usable, making a new one");
        // Clears the place for the new key, which is added below under the same attributes.
        Keychain::shared().deleteItems(keychainQuery());
    }
    OpenSSLKey key(EVP_RSA_gen(kKeyBits));
    const auto pem = key ? privateKeyPEM(key.get()) : std::nullopt;
    if (!pem) {
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextParser, "adb: could not make a key: %@", Value(openSSLErrorText()));
        return nullptr;
    }
    MutableDictionary item = keychainQuery().mutableCopy();
    item.setObject(Value(bytesFromString(*pem)), Keychain::valueData);
    // Stored before it is handed out, so no device gets to know a key that the next start would
    // not have.
    const OSStatus status = Keychain::shared().add(item.copy());
    if (status != errSecSuccess) {
        // A key that cannot be kept would change with every start and the device would ask its user each time.
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "adb: could not store the key: %@", Value(Keychain::messageForStatus(status)));
        return nullptr;
    }
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextParser, "adb: made this installation's key");
    // Read back from the text just stored, so a new key takes the same path and checks as one
    // loaded at a later start.
    loaded = fromPEM(*pem);
    return loaded;
}

// The token is signed as if it were a finished SHA-1 digest: EVP_PKEY_sign does not hash its
// input, and naming SHA-1 only selects the digest identifier put into the PKCS#1 padding. Any
// OpenSSL failure gives nothing.
std::optional<Bytes> AndroidDebugBridgeKey::signToken(const Bytes& token) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(impl_->key.get(), nullptr), EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha1()) != 1)
        return std::nullopt;
    // The first call, without a buffer, only asks for the largest size. The second writes the
    // signature and sets the real length, to which the buffer is then cut.
    std::size_t length = 0;
    if (EVP_PKEY_sign(context.get(), nullptr, &length, token.data(), token.size()) != 1) return std::nullopt;
    Bytes signature(length);
    if (EVP_PKEY_sign(context.get(), signature.data(), &length, token.data(), token.size()) != 1) return std::nullopt;
    signature.resize(length);
    return signature;
}

// Gives the base64 text of a binary structure, a space and the key's name, or an empty string when
// a step fails. The structure is 4 + 4 + 256 + 256 + 4 = 524 bytes.
std::string AndroidDebugBridgeKey::publicKeyText() const {
    BIGNUM* rawModulus = nullptr;
    BIGNUM* rawExponent = nullptr;
    // With a null pointer passed in, OpenSSL allocates the number and the caller owns it. On
    // failure the pointer stays null, which the check below catches.
    EVP_PKEY_get_bn_param(impl_->key.get(), OSSL_PKEY_PARAM_RSA_N, &rawModulus);
    EVP_PKEY_get_bn_param(impl_->key.get(), OSSL_PKEY_PARAM_RSA_E, &rawExponent);
    const BigNumber modulus(rawModulus), exponent(rawExponent);
    const BigNumberContext context(BN_CTX_new());
    if (!modulus || !exponent || !context) return std::string();
    // n0inv = -1 / n mod 2^32; rr = (2^2048)^2 mod n: what the device's verifier works with.
    const BigNumber word(BN_new()), inverse(BN_new()), rr(BN_new());
    // word becomes 2^32 and rr starts as 2^4096 before it is reduced. The inverse exists because
    // an RSA modulus is odd and so shares no factor with 2^32.
    if (!word || !inverse || !rr || !BN_set_word(word.get(), 1) || !BN_lshift(word.get(), word.get(), 32) ||
        !BN_mod_inverse(inverse.get(), modulus.get(), word.get(), context.get()) || !BN_set_word(rr.get(), 1) ||
        !BN_lshift(rr.get(), rr.get(), kKeyBits * 2) || !BN_mod(rr.get(), rr.get(), modulus.get(), context.get()))
        return std::string();
    // Subtracting from unsigned zero negates modulo 2^32. If the modulus ended in the word 3, the
    // inverse would be 0xAAAAAAAB and n0inv 0x55555555; 3 times that is 0xFFFFFFFF, which is -1.
    const std::uint32_t n0inv = static_cast<std::uint32_t>(0u - static_cast<std::uint32_t>(BN_get_word(inverse.get())));
    // The order is fixed by the format: word count, n0inv, modulus, rr, exponent.
    Bytes structure;
    appendStructureWord(structure, kModulusWords);
    appendStructureWord(structure, n0inv);
    if (!appendWords(structure, modulus.get()) || !appendWords(structure, rr.get())) return std::string();
    // The usual exponent 65537 is written as 01 00 01 00.
    appendStructureWord(structure, static_cast<std::uint32_t>(BN_get_word(exponent.get())));
    return base64EncodedString(structure) + " " + kKeyName;
}

// The same public key in the general PEM form instead of adb's own structure; empty when it cannot
// be written.
std::string AndroidDebugBridgeKey::publicKeyPEM() const {
    OpenSSLBIO bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), impl_->key.get()) != 1) return std::string();
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}
