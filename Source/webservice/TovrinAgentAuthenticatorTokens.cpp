// Authentication tokens: the master key in the keychain, the token record, sealing and checking.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "configsync/TovrinGranule.h"
#include "foundation/DataHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/HTTPText.h"
#include "platform/AtomicFile.h"
#include "platform/Error.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebServiceIdentity.h"

namespace {

// Both versions share the 13-byte header and pass verification, but
// generateAuthenticationTokenForDeviceWithName writes version 2 records. The total length depends
// on the version, so verification ties each version to its own length.
constexpr std::uint8_t kTokenVersion1 = 1;
constexpr std::uint8_t kTokenVersion2 = 2;
constexpr std::size_t kRecordLengthV1 = 85;
constexpr std::size_t kRecordLengthV2 = 49;
// The header before the identifier takes 13 bytes: version at 0, serial number at 1 to 4, issue
// time at 5 to 8, lifetime at 9 to 12. In a 49-byte version 2 record that leaves 36 bytes for the
// identifier and its zero padding.
constexpr std::size_t kDeviceIdOffset = 13;
constexpr std::size_t kMacLength = 32;  // HMAC-SHA-256
// Sealed bytes: the enciphered blob (prefix + whole cipher blocks) and the MAC. Records are at most
// a version-1 record, so anything longer is not a token.
constexpr std::size_t kSealedMinimumLength = kEncipheredBlobMinimumLength + kMacLength;
// The cipher pads up to the next whole block, hence the extra one: a record of 85 bytes gives 85 /
// 16 = 5, plus 1, so 6 blocks or 96 bytes between the prefix and the MAC. A version 2 record of 49
// bytes takes 4 blocks, or 64 bytes.
constexpr std::size_t kSealedMaximumLength = kEncipheredBlobPrefixLength + 16 * ((kRecordLengthV1 / 16) + 1) + kMacLength;
constexpr const char* kMacKeyLabel = "Tovrin authentication token MAC key";

// The serial numbers are read, counted and written as one step, and a revocation reads the last
// one issued under the same lock.
std::mutex& serialNumberMutex() {
    static std::mutex mutex;
    return mutex;
}

// Guards masterKeyInMemory() together with the keychain item behind it. Hold it across both, or
// the copy in memory and the stored key could come to differ.
std::mutex& masterKeyMutex() {
    static std::mutex mutex;
    return mutex;
}
// Hands out a reference, so the caller must hold masterKeyMutex() for as long as it uses it. Empty
// means that the keychain has to be asked.
std::optional<Bytes>& masterKeyInMemory() {
    static std::optional<Bytes> key;
    return key;
}

// Issuing, revoking and checking all pass the identifier through here, so "ABC123" and "abc123"
// name the same device in the token as well as in the revocation list.
std::string lowercasedIdentifier(std::string_view identifier) {
    std::string lower(identifier);
    for (char& c : lower) c = asciiLowercase(c);
    return lower;
}

// Most significant byte first, the order readBigEndian32 expects: 0x01020304 is appended as 01 02
// 03 04.
void appendBigEndian32(Bytes& bytes, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Does no bounds check: the caller must know that offset + 3 lies inside the bytes. Each byte is
// widened to 32 unsigned bits before its shift, since shifting a promoted int by 24 could reach
// the sign bit.
std::uint32_t readBigEndian32(const Bytes& bytes, std::size_t offset) {
    return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
           (std::uint32_t{bytes[offset + 2]} << 8) | std::uint32_t{bytes[offset + 3]};
}

// The two keys of a token, both derived from the master key: the cipher key (SHA-256 of the master
// key's Base64 text, as the blob helper reduces a text key) and a separate MAC key. Derived once
// per master key.
struct TokenKeys {
    // Kept to notice a changed master key: tokenKeys() compares it with the current one and
    // derives again when they differ.
    Bytes master;
    Bytes cipherKey;
    Bytes macKey;
};

// Shared, not copied: a token check takes the keys without allocating.
std::shared_ptr<const TokenKeys> tokenKeys() {
    // Asked on each call, so a cleared or replaced master key is noticed at once. This may also
    // create the key on first use. The master key lock is released again before the lock below is
    // taken, so the two are not nested.
    const std::optional<Bytes> master = TovrinAgentAuthenticator::masterEncryptionKey();
    if (!master) return nullptr;
    static std::mutex mutex;
    static std::shared_ptr<const TokenKeys> derived;
    std::lock_guard lock(mutex);
    if (derived && derived->master == *master) return derived;
    const std::string_view label(kMacKeyLabel);
    const std::optional<Bytes> macKey =
        hmacSignedDataUsingAlgorithm(Bytes(label.begin(), label.end()), HmacAlgorithmSHA256, master->data(), master->size());
    if (!macKey) return nullptr;
    const std::string text = base64EncodedString(*master);
    // Replaces the shared pointer, not the object behind it: a check still running with the former
    // keys keeps them alive until it is done.
    derived = std::make_shared<const TokenKeys>(TokenKeys{*master, sha256Digest(Bytes(text.begin(), text.end())), *macKey});
    return derived;
}

// HMAC-SHA-256 of the first `length` bytes. The keyed context is made once per thread and key
// and re-initialised for each token: looking up the algorithms costs more than the MAC itself.
std::optional<Bytes> tokenMac(const Bytes& sealed, std::size_t length, const Bytes& macKey) {
    struct KeyedContext {
        Bytes key;
        std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> context{nullptr, &EVP_MAC_CTX_free};
    };
    // One context per thread, so no lock is needed around the init, update and final steps, which
    // must not be interleaved between two tokens.
    thread_local KeyedContext keyed;
    if (!keyed.context || keyed.key != macKey) {
        keyed.context.reset();
        // Wipes the former key's bytes first, because clear() sets the size to zero but leaves the
        // contents in memory.
        OPENSSL_cleanse(keyed.key.data(), keyed.key.size());
        keyed.key.clear();
        std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), &EVP_MAC_free);
        decltype(keyed.context) context(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr, &EVP_MAC_CTX_free);
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
        // Leaves the keyed context empty on failure, so the next call on this thread tries the
        // whole set-up again. The key is recorded further down, once the context really holds it.
        if (!context || EVP_MAC_init(context.get(), macKey.data(), macKey.size(), params) != 1) return std::nullopt;
        keyed.context = std::move(context);
        keyed.key = macKey;
    } else if (EVP_MAC_init(keyed.context.get(), nullptr, 0, nullptr) != 1) {
        // Drops a context that failed part-way. Its state is uncertain, and an empty one makes the
        // next call build a new one.
        keyed.context.reset();
        return std::nullopt;
    }
    // Sized for the largest digest OpenSSL knows and cut afterwards to what was written, 32 bytes
    // for SHA-256.
    Bytes mac(EVP_MAX_MD_SIZE);
    std::size_t written = 0;
    if (EVP_MAC_update(keyed.context.get(), sealed.data(), length) != 1 ||
        EVP_MAC_final(keyed.context.get(), mac.data(), &written, mac.size()) != 1) {
        keyed.context.reset();
        return std::nullopt;
    }
    mac.resize(written);
    return mac;
}

// The last token without a lifetime that this thread verified, under which keys and for which
// identifier: the same text under the same keys has the same verdict, so an assistant that sends
// one token with every request is not deciphered again each time.
struct VerifiedToken {
    // Holding the pointer also keeps the old object's address from being reused, so the pointer
    // comparison in matches() cannot mistake newly derived keys for these.
    std::shared_ptr<const TokenKeys> keys;
    std::string token;
    std::string identifier;  // lower case
    std::uint32_t serial = 0;  // asked again each time: a revocation may come since

    // Lengths are compared first because CRYPTO_memcmp reads the same count from both sides. The
    // keys come last, since tokenKeys() takes locks; a different pointer means the master key has
    // changed and the remembered verdict no longer counts.
    bool matches(std::string_view text, std::string_view lowercased) const {
        return keys && token.size() == text.size() && CRYPTO_memcmp(token.data(), text.data(), text.size()) == 0 &&
               identifier == lowercased && tokenKeys() == keys;
    }
};
// Per thread, so it is read and replaced without a lock. It holds a single token: a thread that
// serves two devices in turn does the full check each time.
thread_local VerifiedToken lastVerifiedToken;

// Returns false so that a check can log its reason and refuse in one statement.
bool refuse(int level, const char* message) {
    TovrinLogMessage(level, TovrinLogContextDefault, "%s", message);
    return false;
}

constexpr std::size_t kSerialNumberOffset = 1;

// Whether the device's tokens up to this serial number were revoked (lower-case identifier).
bool isRevoked(const std::string& identifier, std::uint32_t serial) {
    // The dictionary maps each identifier to the highest serial number revoked for it. With 7
    // stored, tokens 5 and 7 are refused and token 8 passes; a device without an entry has nothing
    // revoked.
    const auto revoked = UserDefaults::standardUserDefaults().dictionaryForKey(TovrinAgentAuthenticator::revokedAuthTokenSerialNumbersKey);
    const std::optional<std::int64_t> through = revoked ? revoked->objectForKey(identifier).asInteger() : std::nullopt;
    if (!through || serial > *through) return false;
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "verifyAuthenticationToken: the token of device %@ was revoked when it was unpaired",
                     identifier);
    return true;
}

}  // namespace

// --- Master key ----------------------------------------------------------------------------------------

Dictionary TovrinAgentAuthenticator::masterEncryptionKeyAttributes() {
    // Look-up, creation and deletion all start from these attributes, so they address the same
    // keychain item. Changing them would leave an existing key unfound and cause a new one to be
    // made.
    return Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword}, {Keychain::attrService, masterEncryptionKeyService}});
}

std::optional<Bytes> TovrinAgentAuthenticator::masterEncryptionKey() {
    // One lock over look-up and creation, so that two first uses cannot make two keys.
    std::lock_guard lock(masterKeyMutex());
    std::optional<Bytes>& inMemory = masterKeyInMemory();
    if (inMemory) return inMemory;

    MutableDictionary query = masterEncryptionKeyAttributes().mutableCopy();
    query.setObject(Value(true), Keychain::returnData);
    Value found;
    const OSStatus status = Keychain::shared().copyMatching(query.copy(), &found);
    // Creation is reserved for a key that is certainly absent. Making one after any other error
    // could replace a key that is merely unreadable for now, and every token sealed under it would
    // stop verifying.
    if (status == errSecItemNotFound) {
        const std::optional<Bytes> key = randomDataWithLength(kEncipheredBlobKeyLength);
        if (!key) return std::nullopt;
        // The keychain holds the Base64 text, not the raw bytes; the reading path below decodes it
        // and insists on the same form.
        const std::string text = base64EncodedString(*key);
        MutableDictionary attributes = masterEncryptionKeyAttributes().mutableCopy();
        attributes.setObject(Value(Bytes(text.begin(), text.end())), Keychain::valueData);
        const OSStatus added = Keychain::shared().add(attributes.copy());
        if (added != errSecSuccess) {
            TovrinLogFailure(TovrinLogLevelError, TovrinLogContextDefault, "masterEncryptionKey: unexpected error %d", added);
            return std::nullopt;
        }
        // Remembered after the keychain has accepted it. Otherwise tokens could be sealed with a
        // key that is lost when the process ends.
        inMemory = key;
        return inMemory;
    }
    if (status != errSecSuccess) {
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextDefault, "masterEncryptionKey: unexpected error %d", status);
        return std::nullopt;
    }
    const auto data = found.asData();
    if (!data || data->empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "masterEncryptionKey: missing result");
        return std::nullopt;
    }
    const std::string text(data->begin(), data->end());
    const std::optional<Bytes> key = dataFromBase64String(text);
    // The lenient decoder reads anything; only the exact text of 32 bytes is the key.
    if (!key || key->size() != kEncipheredBlobKeyLength || base64EncodedString(*key) != text) {
        // A damaged key is reported, not overwritten: each call fails here until the item is
        // cleared.
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextDefault, "masterEncryptionKey: stored key is damaged");
        return std::nullopt;
    }
    inMemory = key;
    return inMemory;
}

void TovrinAgentAuthenticator::clearMasterEncryptionKey() {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDefault, "clearMasterEncryptionKey");
    // Held over the deletion and the reset, so that no other thread can load the old key back into
    // memory in between. After a successful deletion the next use makes a new key, and tokens
    // sealed under the old one fail their integrity check.
    std::lock_guard lock(masterKeyMutex());
    const OSStatus status = Keychain::shared().deleteItems(masterEncryptionKeyAttributes());
    if (status != errSecSuccess && status != errSecItemNotFound) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "clearMasterEncryptionKey: unexpected error %d", status);
    }
    masterKeyInMemory().reset();
}

void TovrinAgentAuthenticator::clearKeychain(std::uint64_t mask) {
    // Bit 0 selects the master key and a mask of 0 stands for everything: 0, 1 and 3 clear it, 2
    // leaves it alone.
    if (mask == 0 || (mask & 1) != 0) clearMasterEncryptionKey();
}

// --- Tokens --------------------------------------------------------------------------------------------

std::uint32_t TovrinAgentAuthenticator::nextAuthenticationTokenSerialNumber() {
    // Read, count and write as one step, so that two tokens made at once never share a number.
    std::lock_guard lock(serialNumberMutex());
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    const auto next = static_cast<std::uint32_t>(defaults.integerForKey(lastAuthTokenSerialNumberKey) + 1);
    defaults.setInteger(next, lastAuthTokenSerialNumberKey);
    defaults.synchronize();
    return next;
}

std::optional<std::string> TovrinAgentAuthenticator::generateAuthenticationTokenForDeviceWithName(std::string_view,
                                                                                                std::string_view deviceId) {
    // Refusals come before a serial number is drawn, so a bad identifier uses none up. A zero byte
    // is refused because it could not be told from the padding. The device name does not enter the
    // token.
    const std::string identifier = lowercasedIdentifier(deviceId);
    if (identifier.empty() || identifier.size() > tokenDeviceIdLength || identifier.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    Bytes record;
    record.reserve(kRecordLengthV2);
    record.push_back(kTokenVersion2);
    appendBigEndian32(record, nextAuthenticationTokenSerialNumber());
    const double issued = std::floor(Date::now().timeIntervalSinceReferenceDate());
    // Goes through a signed 64-bit integer because converting a negative double straight to an
    // unsigned type is undefined, which a clock set before the reference date would bring about.
    appendBigEndian32(record, static_cast<std::uint32_t>(static_cast<std::int64_t>(issued)));
    appendBigEndian32(record, 0);  // lifetime: does not expire
    record.insert(record.end(), identifier.begin(), identifier.end());
    // Pads the identifier with zeros to the fixed length: "abc123" fills bytes 13 to 18 and 30
    // zero bytes follow.
    record.resize(kRecordLengthV2, 0);
    return authenticationTokenWithRecord(record);
}

bool TovrinAgentAuthenticator::revokeAuthenticationTokensOfDeviceId(std::string_view deviceId, std::string* unsaved) {
    const std::string identifier = lowercasedIdentifier(deviceId);
    // Reports success, as there is nothing to store for an empty or reserved identifier.
    if (identifier.empty() || isReservedDeviceId(identifier)) return true;
    // Keeps new serial numbers from being issued between reading the last one and storing it as
    // the limit.
    std::lock_guard lock(serialNumberMutex());
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    MutableDictionary revoked = defaults.dictionaryForKey(revokedAuthTokenSerialNumbersKey).value_or(Dictionary::make()).mutableCopy();
    // Stores the last number issued to any device, which covers every token this device has so
    // far. If that is 41, its token 12 is refused, while a token made after a new pairing gets 42
    // or more and passes.
    revoked.setObject(Value(defaults.integerForKey(lastAuthTokenSerialNumberKey)), identifier);
    while (revoked.count() > maximumRevokedDevices) {
        // Keeps the list bounded by dropping the entry with the lowest number, the one revoked
        // longest ago. The key is copied before removal because it belongs to the entry being
        // removed.
        const auto oldest = std::ranges::min_element(revoked, {}, [](const DictionaryEntry& entry) { return entry.value.asInteger().value_or(0); });
        revoked.removeObjectForKey(std::string(oldest->key));
    }
    defaults.setObject(Value(revoked), revokedAuthTokenSerialNumbersKey);
    return defaults.synchronize(unsaved);
}

std::optional<std::string> TovrinAgentAuthenticator::generateAuthenticationTokenForUserId(std::string_view userId) {
    // The user identifier takes the place of the device identifier, so the same limits on length
    // and zero bytes apply, and verification must be given that user identifier.
    return generateAuthenticationTokenForDeviceWithName(cloudUserDeviceName, userId);
}

std::optional<std::string> TovrinAgentAuthenticator::authenticationTokenWithRecord(const Bytes& record) {
    const std::shared_ptr<const TokenKeys> keys = tokenKeys();
    if (!keys || record.empty()) return std::nullopt;
    // Enciphering works in place, so it gets a copy. The MAC is then computed over the enciphered
    // bytes and appended, which lets verification reject altered bytes before deciphering them.
    Bytes sealed = record;
    if (!encryptWithKeyData(sealed, keys->cipherKey)) return std::nullopt;
    const std::optional<Bytes> mac = tokenMac(sealed, sealed.size(), keys->macKey);
    if (!mac) return std::nullopt;
    sealed.insert(sealed.end(), mac->begin(), mac->end());
    return base64EncodedString(sealed);
}

bool TovrinAgentAuthenticator::verifyAuthenticationToken(std::string_view token, std::string_view deviceId) {
    if (token.empty() || deviceId.empty()) {
        // Logs a placeholder for the token, since its text is a credential.
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDefault, "verifyAuthenticationToken: missing token and/or deviceId: %@, %@",
                         token.empty() ? "<none>" : "<token>", deviceId);
        return false;
    }
    // Skipping the expiry check is right here because a token is remembered only when its lifetime
    // is 0. Revocation is still looked up on every call.
    if (lastVerifiedToken.matches(token, lowercasedIdentifier(deviceId))) return !isRevoked(lastVerifiedToken.identifier, lastVerifiedToken.serial);
    // Only the canonical Base64 text of a sealed token of a possible length is looked at further.
    std::optional<Bytes> sealed;
    // Bounds the work before decoding: n bytes take 4 * ((n + 2) / 3) Base64 characters, so 100
    // bytes take 136. A longer text leaves `sealed` empty and is refused by the next check.
    if (token.size() <= 4 * ((kSealedMaximumLength + 2) / 3)) sealed = dataFromBase64String(token);
    // The minimum length must be tested before the subtraction, which is unsigned and would wrap
    // on short input. Encoding again and comparing leaves one accepted spelling per token,
    // although the decoder is lenient.
    if (!sealed || sealed->size() < kSealedMinimumLength || sealed->size() > kSealedMaximumLength ||
        (sealed->size() - kEncipheredBlobPrefixLength - kMacLength) % 16 != 0 || base64EncodedString(*sealed) != token) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "verifyAuthenticationToken: authentication token is not of the correct length: %ld",
                         static_cast<long>(token.size()));
        return false;
    }
    const std::shared_ptr<const TokenKeys> keys = tokenKeys();
    if (!keys) return refuse(TovrinLogLevelError, "verifyAuthenticationToken: failed to decrypt authentication token");
    const std::size_t blobLength = sealed->size() - kMacLength;
    const std::optional<Bytes> mac = tokenMac(*sealed, blobLength, keys->macKey);
    // Compared in constant time, so the duration does not tell how many leading bytes of a guessed
    // MAC were right.
    if (!mac || CRYPTO_memcmp(mac->data(), sealed->data() + blobLength, kMacLength) != 0) {
        return refuse(TovrinLogLevelError, "verifyAuthenticationToken: authentication token failed its integrity check");
    }
    Bytes record(sealed->begin(), sealed->begin() + static_cast<std::ptrdiff_t>(blobLength));
    if (!decryptWithKeyData(record, keys->cipherKey)) return refuse(TovrinLogLevelError, "verifyAuthenticationToken: failed to decrypt authentication token");
    if (record.empty()) return refuse(TovrinLogLevelError, "verifyAuthenticationToken: decrypted authentication token is empty");

    const std::uint8_t version = record[0];
    // The version and length checks together make sure that the fixed offsets read below lie
    // inside the record.
    if (version == kTokenVersion2 && record.size() != kRecordLengthV2) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "verifyAuthenticationToken: V2 authentication token is not of the correct length: %ld",
                         static_cast<long>(record.size()));
        return false;
    }
    if (version == kTokenVersion1 && record.size() != kRecordLengthV1) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "verifyAuthenticationToken: V1 authentication token is not of the correct length: %ld",
                         static_cast<long>(record.size()));
        return false;
    }
    if (version != kTokenVersion1 && version != kTokenVersion2) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "verifyAuthenticationToken: unsupported version in token: %d", int{version});
        return false;
    }

    const std::uint32_t issued = readBigEndian32(record, 5);
    const std::uint32_t lifetime = readBigEndian32(record, 9);
    // A lifetime of 0 means no expiry. Otherwise the token ends at its expiry second: issued at
    // 1000 with a lifetime of 60, it is already refused at 1060.
    if (lifetime != 0) {
        const auto expirySeconds = static_cast<std::uint32_t>(issued + lifetime);
        const Date expiry = Date::dateWithTimeIntervalSinceReferenceDate(expirySeconds);
        if (expiry <= Date::now()) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "verifyAuthenticationToken: token has expired");
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDefault, "verifyAuthenticationToken: expiration date: %@", Value(expiry));
            return false;
        }
    }

    // The whole field must be the identifier followed by zero bytes: a token for "abc123" is not
    // one for "abc".
    const std::string identifier = lowercasedIdentifier(deviceId);
    const std::uint8_t* field = record.data() + kDeviceIdOffset;
    bool matches = false;
    // A zero byte would read as the field's padding.
    if (identifier.size() <= tokenDeviceIdLength && identifier.find('\0') == std::string::npos) {
        Bytes expected(identifier.begin(), identifier.end());
        expected.resize(tokenDeviceIdLength, 0);
        matches = CRYPTO_memcmp(expected.data(), field, tokenDeviceIdLength) == 0;
    }
    if (matches) {
        const std::uint32_t serial = readBigEndian32(record, kSerialNumberOffset);
        // Remembered before revocation is looked up, which does no harm: a later hit asks
        // isRevoked again with this serial number.
        if (lifetime == 0) lastVerifiedToken = VerifiedToken{keys, std::string(token), identifier, serial};
        return !isRevoked(identifier, serial);
    }
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "verifyAuthenticationToken: invalid token");
    std::string fieldText(reinterpret_cast<const char*>(field), tokenDeviceIdLength);
    // Cuts the padding off for the log; a field filled to its end has no zero byte and is kept
    // whole.
    fieldText.resize(fieldText.find('\0') == std::string::npos ? fieldText.size() : fieldText.find('\0'));
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDefault, "verifyAuthenticationToken: device ID (%s) doesn't match %@", fieldText, deviceId);
    return false;
}

// --- The hub's certificate ---------------------------------------------------------------------------

void TovrinAgentAuthenticator::writeSSLCertificateToConfiguration() {
    // An unreadable, empty or non-UTF-8 certificate file ends the method early, and the configured
    // value stays as it was.
    Error error;
    const std::optional<Bytes> contents = AtomicFile::read(TovrinWebServiceIdentity::certificateFile(), &error);
    const std::optional<std::string> pem = contents ? utf8String(*contents) : std::nullopt;
    if (!pem || pem->empty()) {
        // When the file was read but its contents were unusable, `error` has nothing to say, so a
        // fixed text takes its place.
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "writeSSLCertificateToConfiguration: error %@ reading PEM SSL certificate",
                         contents ? std::string("empty or not UTF-8") : error.description);
        return;
    }
    TovrinGranule::updateRemoteAccessValue(Value(*pem), "pemCertificate");
}
