// Samsung TV PIN pairing. Replies are outside input: JSON through the capped reader, binary
// messages checked for length before any offset is read.

#include "protocols/SamsungPINPairing.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <mutex>

#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "foundation/DataHelpers.h"
#include "foundation/KeychainHelper.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/JSONSerialization.h"
#include "protocols/JSONReplyFields.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

constexpr const char* kSAKEPFamily = "Samsung pairing";
// In bytes, the width of the group's prime. Public keys, their enciphered forms and the secret's
// hash field all have this length, and the message offsets below depend on it.
constexpr std::size_t kSAKEPKeyLength = 128;
constexpr std::size_t kClientHelloLength = 154;
// The last field read from the server hello, a 20-byte digest at offset 149, ends at 169, so this
// minimum covers both slices taken in step 2.
constexpr std::size_t kServerHelloMinimum = 174;
// 7 header bytes, a 4-byte length and a 20-byte digest make 31; the remaining 5 bytes are zero in
// the message sent.
constexpr std::size_t kAcknowledgementLength = 36;

// Guards installedProfile, which may be replaced while a pairing step is asking for it.
std::mutex profileMutex;
std::shared_ptr<const SamsungPairingProfile> installedProfile;

// Hands out a shared copy of the pointer, so a step keeps its profile alive to the end even if
// another one is installed meanwhile.
std::shared_ptr<const SamsungPairingProfile> sakepProfile() {
    std::lock_guard<std::mutex> lock(profileMutex);
    return installedProfile;
}

struct BNFree {
    // Wipes the number's memory before freeing it, since private keys and shared secrets pass
    // through this type.
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
using BigNumber = std::unique_ptr<BIGNUM, BNFree>;
struct BNContextFree {
    void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};

// Reads the bytes as big-endian. The result is null when the allocation fails, so callers test it
// before use.
BigNumber bigNumber(const Bytes& bytes) { return BigNumber(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)); }

// Fills up with leading zeros to 128 bytes. Without that, a key whose top byte happens to be zero
// would come out shorter and shift each field behind it. Fails when the number does not fit.
std::optional<Bytes> paddedBytes(const BIGNUM* number) {
    Bytes out(kSAKEPKeyLength);
    if (BN_bn2binpad(number, out.data(), static_cast<int>(out.size())) < 0) return std::nullopt;
    return out;
}

// A key pair on the fixed group: {public, private}, each 128 bytes.
std::optional<std::pair<Bytes, Bytes>> sakepKeyPair() {
    std::unique_ptr<BN_CTX, BNContextFree> context(BN_CTX_new());
    const BigNumber prime = bigNumber(sakepPrime());
    // The upper bound for the random draw becomes p - 3, and 2 is added to the result. With p = 23
    // the bound is 20, the draw gives 0 to 19 and the private key is 2 to 21.
    BigNumber range(BN_new()), priv(BN_new()), pub(BN_new()), generator(BN_new());
    if (!context || !prime || !range || !priv || !pub || !generator) return std::nullopt;
    // The private key lies in [2, p - 2].
    if (!BN_sub(range.get(), prime.get(), BN_value_one()) || !BN_sub_word(range.get(), 2) ||
        !BN_priv_rand_range(priv.get(), range.get()) || !BN_add_word(priv.get(), 2) || !BN_set_word(generator.get(), kSAKEPGenerator) ||
        !BN_mod_exp(pub.get(), generator.get(), priv.get(), prime.get(), context.get())) {
        return std::nullopt;
    }
    std::optional<Bytes> pubBytes = paddedBytes(pub.get()), privBytes = paddedBytes(priv.get());
    if (!pubBytes || !privBytes) return std::nullopt;
    return std::make_pair(*pubBytes, *privBytes);
}

// The shared secret without leading zero bytes; nothing for a peer key outside (1, p - 1).
Bytes sakepSharedSecret(const Bytes& peerPublic, const Bytes& ownPrivate) {
    std::unique_ptr<BN_CTX, BNContextFree> context(BN_CTX_new());
    const BigNumber prime = bigNumber(sakepPrime()), peer = bigNumber(peerPublic), priv = bigNumber(ownPrivate);
    BigNumber limit(BN_dup(prime.get())), shared(BN_new());
    if (!context || !prime || !peer || !priv || !limit || !shared || !BN_sub_word(limit.get(), 1)) return {};
    // A peer key of 1 gives the secret 1 whatever the private key is, and p - 1 gives only 1 or p
    // - 1, so both ends of the range are refused along with anything outside it.
    if (BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), limit.get()) >= 0) return {};
    if (!BN_mod_exp(shared.get(), peer.get(), priv.get(), prime.get(), context.get())) return {};
    // A valid secret has at least one byte, so callers can read an empty result as failure.
    Bytes out(static_cast<std::size_t>(BN_num_bytes(shared.get())));
    BN_bn2bin(shared.get(), out.data());
    return out;
}

// With padding off the output is as long as the input, which must therefore be a multiple of 16
// bytes; other lengths fail in the final call. The 128-byte keys make exactly eight blocks.
std::optional<Bytes> aes128CBCNoPadding(const Bytes& input, const Bytes& key, bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    const unsigned char iv[16] = {};
    if (!context || key.size() != 16 || EVP_CipherInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) {
        return std::nullopt;
    }
    // One block more than the input, the room the cipher update may need; the surplus is cut off
    // afterwards.
    Bytes out(input.size() + 16);
    int written = 0, finished = 0;
    if (EVP_CipherUpdate(context.get(), out.data(), &written, input.data(), static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(context.get(), out.data() + written, &finished) != 1) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(written + finished));
    if (out.size() != input.size()) return std::nullopt;
    return out;
}

// The cipher key: the first 16 bytes of SHA-1 over the PIN's ISO Latin 1 bytes.
std::optional<Bytes> sakepPINKey(const std::string& pin) {
    Bytes latin1;
    for (std::size_t at = 0; at < pin.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(pin[at]);
        if (c < 0x80) {
            latin1.push_back(c);
        } else if ((c == 0xC2 || c == 0xC3) && at + 1 < pin.size()) {
            // Two-byte UTF-8 sequences led by C2 or C3 cover U+0080 to U+00FF. For C3 A9 the lead
            // gives 3 << 6 = 0xC0 and the second byte 0x29, together 0xE9.
            latin1.push_back(static_cast<std::uint8_t>(((c & 0x03) << 6) | (static_cast<unsigned char>(pin[++at]) & 0x3F)));
        } else {
            // Characters above U+00FF have no Latin-1 byte, so such a PIN yields no key and the
            // pairing step stops.
            return std::nullopt;
        }
    }
    // SHA-1 gives 20 bytes; the last four are dropped because the cipher accepts a 16-byte key
    // only.
    Bytes digest = sha1Digest(latin1);
    digest.resize(16);
    return digest;
}

// Runs each 16-byte block through the profile on its own, forward for the key being sent and
// backward for the one received. A trailing partial block is left out, which callers notice by
// checking for 128 bytes at the end.
std::optional<Bytes> transformBlocks(const SamsungPairingProfile& profile, const Bytes& input, bool forward) {
    Bytes out;
    for (std::size_t at = 0; at + 16 <= input.size(); at += 16) {
        const Bytes block = profile.keyBlockTransform(forward, Bytes(input.begin() + static_cast<std::ptrdiff_t>(at),
                                                                     input.begin() + static_cast<std::ptrdiff_t>(at + 16)));
        // The transform comes from the installed profile, so its result is checked before it can
        // shift the blocks after it.
        if (block.size() != 16) return std::nullopt;
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

// Most significant byte first: 138 is appended as 00 00 00 8A.
void appendBigEndian32(Bytes& bytes, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

Bytes joined(std::initializer_list<const Bytes*> parts) {
    Bytes out;
    for (const Bytes* part : parts) out.insert(out.end(), part->begin(), part->end());
    return out;
}

// Left-aligned, with zeros at the end: a 127-byte secret is followed by one zero byte, not
// preceded by it. Both digests in step 2 hash this layout, so aligning it the other way would
// break the comparison for short secrets.
Bytes secretField(const Bytes& secret) {
    Bytes field(kSAKEPKeyLength, 0);
    std::copy_n(secret.begin(), std::min(secret.size(), field.size()), field.begin());
    return field;
}

// The appended byte separates the uses of one pmac: 0x00 for the session key, 0x01 for the
// acknowledgement sent, 0x02 for the one expected from the TV.
Bytes digestWithByte(const Bytes& pmac, std::uint8_t byte) {
    Bytes input = pmac;
    input.push_back(byte);
    return sha1Digest(input);
}

// Does no range check: the caller must already know that from + length lies within the bytes.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t length) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(from + length));
}

// Storing and reading both go through this query, so a PIN is found again under the same device
// uuid.
Dictionary pinQuery(const std::string& uuid) {
    return Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword}, {Keychain::attrService, kSamsungPINService},
                             {Keychain::attrAccount, uuid}});
}

// The break leaves only the inner loop, so the later rooms are still searched and a match there
// replaces an earlier one. The result is nil when no device has both the address and the code set.
Value configuredDeviceWith(const Value& address, const char* codeSet) {
    Value found;
    const Value rooms = TovrinConfiguration::shared().tovrinData().objectForKey("rooms");
    for (const Value& room : rooms.asArray() ? *rooms.asArray() : Array::make()) {
        const Value devices = room.objectForKey("devices");
        for (const Value& device : devices.asArray() ? *devices.asArray() : Array::make()) {
            if (device.objectForKey("address") == address && device.objectForKey("codesetuuid") == Value(codeSet)) {
                found = device;
                break;
            }
        }
    }
    return found;
}

// The state is kept with the parser because the exchange is spread over several replies, each
// handled by a separate parse call.
SAKEPState& sakepState(CommandParser& parser) { return parser.familyState<SAKEPState>(); }

void sendSAKEP(CommandController& controller, const Dictionary& device, const char* name, const std::optional<Dictionary>& params = std::nullopt) {
    // The messages carry PIN-enciphered keys and digests: kept out of the controller's log lines.
    (void)controller.sendCommand(name, device, CommandSendOptions{}, params, Dictionary::make({{CommandController::secretControlKey, true}}));
}

// "auth_data" holds JSON text of its own.
std::optional<Dictionary> sakepAuthData(const std::string& text) {
    const std::optional<Dictionary> reply = JSONSerialization::JSONObjectWithData(bytesFromString(text)).asDictionary();
    const std::optional<std::string> inner = reply ? JSONReplyFields(*reply, kSAKEPFamily).text("auth_data") : std::nullopt;
    if (!inner) return std::nullopt;
    return JSONSerialization::JSONObjectWithData(bytesFromString(*inner)).asDictionary();
}

// One step's message: the request id and the hex bytes under `key` of "auth_data".
struct SAKEPMessage {
    // Kept whole because the last step also reads the session id from it.
    Dictionary auth;
    std::string requestID;
    // Empty when the text was not valid hex; the message itself is still returned, so callers
    // check this separately.
    std::optional<Bytes> bytes;
};

// Gives nothing unless both the request id and the hex field are present. Only the number of hex
// digits is logged, not the digits.
std::optional<SAKEPMessage> sakepMessage(const std::string& text, const char* key) {
    const std::optional<Dictionary> auth = sakepAuthData(text);
    if (!auth) return std::nullopt;
    const JSONReplyFields fields(*auth, kSAKEPFamily);
    const std::optional<std::string> requestID = fields.text("request_id"), hex = fields.text(key);
    if (!requestID || !hex) return std::nullopt;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "SAKEP %@: %@, requestID = %@", Value(key), Value(std::to_string(hex->size()) + " hex digits"),
                     Value(*requestID));
    return SAKEPMessage{*auth, *requestID, dataWithHexBytesString(*hex)};
}

void handOverSession(CommandParser& parser, const Dictionary& device, const std::string& sessionID) {
    const Value companion = sakepSocketIODevice(device);
    const std::string uuid = companion.objectForKey("uuid").asString().value_or("");
    // Without a configured companion there is no uuid to file the PIN under and no controller to
    // connect.
    if (uuid.empty()) return;
    SAKEPState& state = sakepState(parser);
    // The PIN is stored here and nowhere earlier, so only one that has passed the check of the
    // TV's acknowledgement is kept for the next REGISTER.
    if (state.pin) KeychainHelper::setString(*state.pin, pinQuery(uuid));
    // The current configuration entry is preferred; the companion found by address serves when the
    // uuid lookup gives nil.
    const Value current = TovrinConfiguration::shared().deviceByUUID(uuid);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "SAKEP: PIN %@, session %@, device: %@", Value("<redacted>"), Value("<redacted>"), Value(uuid));
    if (const auto controller = TovrinApplication::shared().controllerForDevice(current.isNil() ? companion : current)) {
        // Session id and key are set before connect(), so the connection starts with both in
        // place.
        controller->setLoginSessionID(sessionID);
        controller->setSessionKey(state.key);
        controller->connect();
    }
}

}  // namespace

// Replaces the profile for steps that begin afterwards; a step already running keeps the one it
// fetched. After a null profile, steps 1 and 2 return nothing.
void installSamsungPairingProfile(std::shared_ptr<const SamsungPairingProfile> profile) {
    std::lock_guard<std::mutex> lock(profileMutex);
    installedProfile = std::move(profile);
}

const Bytes& sakepPrime() {
    // Built once on first use. The 256 hex digits give the 128 bytes of kSAKEPKeyLength; a prime
    // of another size would no longer fit the message layout.
    static const Bytes prime = *dataWithHexBytesString(
        "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
        "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
        "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF");
    return prime;
}

// Builds the client hello as upper-case hex: a fresh public key is enciphered under the PIN,
// passed through the profile's transforms and framed. The key pair enters the state only once
// everything has succeeded, so a failed call leaves the earlier pair alone. The PIN itself is
// stored by sakepPINReceived.
std::optional<std::string> sakepStep1Generate(CommandParser& parser, const std::string& pin) {
    const auto profile = sakepProfile();
    if (!profile) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextParser, "sakepStep1Generate: Samsung PIN pairing needs the maker's block transforms, which the hub does not have");
        return std::nullopt;
    }
    const std::string userID = profile->userID();
    const std::optional<std::pair<Bytes, Bytes>> keys = sakepKeyPair();
    const std::optional<Bytes> cipherKey = sakepPINKey(pin);
    // The user ID must have six characters because that length is written into the hello and fixes
    // the offset of the key behind it.
    if (!keys || !cipherKey || userID.size() != 6) return std::nullopt;
    const std::optional<Bytes> enciphered = aes128CBCNoPadding(keys->first, *cipherKey, true);
    const std::optional<Bytes> transformed = enciphered ? transformBlocks(*profile, *enciphered, true) : std::nullopt;
    if (!transformed || transformed->size() != kSAKEPKeyLength) return std::nullopt;

    // The layout is 7 header bytes, the length 138, the length 6, the user ID and the key. 138
    // counts what follows it: 4 + 6 + 128. That makes 7 + 4 + 138 = 149 bytes, and the resize adds
    // 5 zeros to reach 154.
    Bytes hello = {0x01, 0x02, 0, 0, 0, 0, 0};
    appendBigEndian32(hello, 138);
    appendBigEndian32(hello, 6);
    hello.insert(hello.end(), userID.begin(), userID.end());
    hello.insert(hello.end(), transformed->begin(), transformed->end());
    hello.resize(kClientHelloLength, 0);
    SAKEPState& state = sakepState(parser);
    // Step 2 needs both halves: the private key for the shared secret, the public one for the pmac
    // digest.
    state.pub = keys->first;
    state.priv = keys->second;
    // The hello is enciphered under the PIN: logged by its size only, so no log line can be used
    // to try PINs offline.
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "sakepStep1Generate: %@", Value(std::to_string(hello.size()) + " bytes"));
    return hexString(hello, HexCase::Upper);
}

// Recovers the TV's public key by undoing step 1's operations in reverse order, checks the TV's
// digest, then derives the session key and the acknowledgement. It needs the PIN and private key
// left in the state by the hello, and returns nothing if any part fails.
std::optional<std::string> sakepStep2Generate(CommandParser& parser, const Bytes& serverHello) {
    const auto profile = sakepProfile();
    SAKEPState& state = sakepState(parser);
    if (!profile || serverHello.size() < kServerHelloMinimum || !state.pin || state.priv.empty()) return std::nullopt;
    const std::optional<Bytes> cipherKey = sakepPINKey(*state.pin);
    // The key starts where it does in the hello of step 1, after 7 + 4 + 4 + 6 = 21 bytes, and
    // ends before offset 149.
    const std::optional<Bytes> untransformed = transformBlocks(*profile, slice(serverHello, 21, kSAKEPKeyLength), false);
    const std::optional<Bytes> tvPublic = untransformed && cipherKey ? aes128CBCNoPadding(*untransformed, *cipherKey, false) : std::nullopt;
    if (!tvPublic || tvPublic->size() != kSAKEPKeyLength) return std::nullopt;
    const Bytes secret = sakepSharedSecret(*tvPublic, state.priv);
    if (secret.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "sakepStep2Generate: failed to generate sharedSecret");
        return std::nullopt;
    }
    const std::string userIDText = profile->userID();
    const Bytes userID(userIDText.begin(), userIDText.end());
    const Bytes field = secretField(secret);
    // The TV's digest follows the key, at offsets 149 to 168. A wrong PIN deciphers to a different
    // public key and so to a different secret, which shows up here as a mismatch.
    if (sha1Digest(joined({&userID, &field})) != slice(serverHello, 149, 20)) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "sakepStep2Generate: MAC COMPARE FAILED");
        return std::nullopt;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "sakepStep2Generate: MAC Matched");
    // The order is fixed: the user ID twice, the TV's key, the own key, then the padded secret.
    // The TV's final acknowledgement is checked against this value, so any change to the order
    // makes step 3 fail.
    state.pmac = sha1Digest(joined({&userID, &userID, &*tvPublic, &state.pub, &field}));
    Bytes sessionDigest = digestWithByte(state.pmac, 0x00);
    // The first 16 of the 20 digest bytes go into the profile's session key transform.
    sessionDigest.resize(16);
    state.key = profile->sessionKeyTransform(sessionDigest);

    // Built like the hello: 7 header bytes, the length 20 and the 20 digest bytes make 31, filled
    // with zeros to 36.
    Bytes acknowledgement = {0x01, 0x03, 0, 0, 0, 0, 0};
    appendBigEndian32(acknowledgement, 20);
    const Bytes digest = digestWithByte(state.pmac, 0x01);
    acknowledgement.insert(acknowledgement.end(), digest.begin(), digest.end());
    acknowledgement.resize(kAcknowledgementLength, 0);
    return hexString(acknowledgement, HexCase::Upper);
}

bool sakepStep3Parse(CommandParser& parser, const Bytes& acknowledgement) {
    // The size is tested first so that the fixed offsets can be read. Byte 10 is the low byte of
    // the big-endian length at 7 to 10 and must be 20, the size of the digest at 11 to 30.
    if (acknowledgement.size() < kAcknowledgementLength || acknowledgement[0] != 1 || acknowledgement[1] != 4 || acknowledgement[10] != 20) return false;
    const SAKEPState& state = sakepState(parser);
    // An empty pmac means step 2 has not succeeded, so there is nothing to compare against.
    if (state.pmac.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "sakepStep3Parse: state error, missing pmac");
        return false;
    }
    const bool pass = digestWithByte(state.pmac, 0x02) == slice(acknowledgement, 11, 20);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "sakepStep3Parse: pass: %@", Value(pass ? "YES" : "NO"));
    return pass;
}

// The companion is the entry at the same address under the 2014 code set. Its uuid files the PIN,
// and its controller takes over the finished session.
Value sakepSocketIODevice(const Dictionary& device) { return configuredDeviceWith(device.objectForKey("address"), kCodeSetSamsungTV2014); }

std::optional<std::string> samsungPairedPIN(const Value& companion) {
    const std::optional<std::string> uuid = companion.objectForKey("uuid").asString();
    if (!uuid || uuid->empty()) return std::nullopt;
    std::optional<std::string> pin = KeychainHelper::stringForQuery(pinQuery(*uuid));
    // An empty stored PIN counts as not paired, so REGISTER asks the TV for its PIN status
    // instead.
    if (pin && pin->empty()) return std::nullopt;
    return pin;
}

void sakepPINReceived(CommandParser& parser, const std::string& pin, const Dictionary& device) {
    const std::optional<std::string> hello = sakepStep1Generate(parser, pin);
    if (pin.empty() || !hello) return;
    // Step 2 runs when the TV's reply arrives and must derive the same cipher key, so the PIN is
    // stored before the hello goes out.
    sakepState(parser).pin = pin;
    if (const auto controller = parser.ta().controllerForDevice(Value(device))) sendSAKEP(*controller, device, ".PAIR STATUS", Dictionary::make({{"param", *hello}}));
}

// Drives the exchange by the command each reply answers: REGISTER leads to the PIN status query or
// straight to the hello, the hello's reply to the acknowledgement, and the acknowledgement's reply
// to the hand-over. Between the PIN page and the hello the chain waits for sakepPINReceived.
void SamsungPINPairingFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    const std::string& command = reply.command;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Samsung SAKEP (%@): %@", Value(command), Value(std::to_string(reply.text.size()) + " bytes"));
    SAKEPState& state = sakepState(parser);
    if (command == "REGISTER") {
        if (!state.exists) state.reset();
        const Value companion = sakepSocketIODevice(reply.device);
        const std::optional<std::string> pin = samsungPairedPIN(companion);
        // A stored PIN together with a known serial skips the PIN page and begins with the hello
        // at once.
        if (pin && !companion.objectForKey("serial").isNil()) {
            sakepPINReceived(parser, *pin, reply.device);
        } else {
            sendSAKEP(reply.controller, reply.device, ".PIN STATUS");
        }
    } else if (command == ".PIN STATUS") {
        // Only a reply naming the PIN page's run path moves on to the pairing request; any other
        // ends here.
        if (reply.text.find("/ws/apps/CloudPINPage/run") == std::string::npos) return;
        parser.incPairingRequest(Value(reply.device));
        sendSAKEP(reply.controller, reply.device, ".PAIR START STATUS");
    } else if (command == ".PAIR STATUS") {
        const std::optional<SAKEPMessage> message = sakepMessage(reply.text, "GeneratorClientHello");
        if (!message) return;
        // An undecodable or short message is dropped without touching the state; the bad PIN path
        // below is for a failure inside step 2.
        if (!message->bytes || message->bytes->size() < kServerHelloMinimum) return;
        if (const std::optional<std::string> acknowledgement = sakepStep2Generate(parser, *message->bytes)) {
            // The request id of this reply goes back with the acknowledgement as the second
            // parameter.
            sendSAKEP(reply.controller, reply.device, ".PAIR 2 STATUS", Dictionary::make({{"param", *acknowledgement}, {"param2", message->requestID}}));
            return;
        }
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextParser, "SAKEP Bad PIN, resetting");
        // With a PIN in the keychain, the state is cleared and the exchange starts over from the
        // PIN status query. Without one nothing more is sent.
        if (samsungPairedPIN(sakepSocketIODevice(reply.device))) {
            state.reset();
            sendSAKEP(reply.controller, reply.device, ".PIN STATUS");
        }
    } else if (command == ".PAIR 2 STATUS") {
        const std::optional<SAKEPMessage> message = sakepMessage(reply.text, "ClientAckMsg");
        if (!message) return;
        if (!message->bytes || !sakepStep3Parse(parser, *message->bytes)) return;
        // The id may arrive as text or as a number. When it is missing, an empty string is handed
        // over.
        const std::string sessionID = JSONReplyFields(message->auth, kSAKEPFamily).textOrNumber("session_id").value_or("");
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "SAKEP session ID: %@", Value(sessionID.empty() ? "none" : "<redacted>"));
        // The end message is sent before the hand-over lets the companion's controller connect.
        sendSAKEP(reply.controller, reply.device, ".PAIR END STATUS");
        handOverSession(parser, reply.device, sessionID);
    }
}
