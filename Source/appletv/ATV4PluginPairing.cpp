// ATV4Plugin: pair-setup (M1-M6: SRP-6a with the PIN, then the long-term Ed25519 identities) and
// pair-verify (M1-M4: X25519, signatures under the verify key, then the channel keys), with the
// reply checks both share and the saving of a finished pairing.
#include <cstdlib>

#include <openssl/rand.h>

#include "appletv/ATV4Crypto.h"
#include "appletv/ATV4Log.h"
#include "appletv/ATV4Plugin.h"
#include "appletv/ATV4ValueNames.h"
#include "appletv/MediaRemoteEnvelope.h"
#include "appletv/SRP.h"
#include "appletv/TLV8.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "devices/CommandController.h"
#include "foundation/StringDisplay.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"

namespace {

// TLV8 item types of the pairing records.
constexpr std::uint8_t kPairingTypeMethod = 0;
constexpr std::uint8_t kPairingTypeIdentifier = 1;
constexpr std::uint8_t kPairingTypeSalt = 2;
// One type number serves three kinds of key: the SRP values A and B, the Ed25519 long-term keys of
// M5 and M6, and the X25519 session keys of pair-verify. The message being handled decides which
// one is meant.
constexpr std::uint8_t kPairingTypePublicKey = 3;
constexpr std::uint8_t kPairingTypeProof = 4;
// Holds a complete sealed inner record, itself TLV8 once opened. Identifier and signature travel
// inside it, not in the outer record.
constexpr std::uint8_t kPairingTypeEncryptedData = 5;
constexpr std::uint8_t kPairingTypeSequence = 6;
constexpr std::uint8_t kPairingTypeError = 7;
// Read only when the error item holds code 3, and then just to complete the log line.
constexpr std::uint8_t kPairingTypeRetryDelay = 8;
constexpr std::uint8_t kPairingTypeSignature = 10;

// 3072 bits / 8 = 384 bytes, the width of the NG3072 group that startSRPProof picks. A and B are
// measured against it, but a different length only logs a warning.
constexpr std::size_t kPairingSRPValueLength = 384;
// SHA-512 gives 512 bits / 8 = 64 bytes, the expected size of both proofs M1 and M2. As with the
// group size, a mismatch is logged and the exchange goes on.
constexpr std::size_t kPairingProofLength = 64;

// Views the label in place as a nonce and takes exactly ivLength bytes without looking for the
// terminator. A label must therefore have at least that many characters and outlive the call,
// which string literals do.
std::span<const std::uint8_t> pairingLabel(const char* label) {
    return {reinterpret_cast<const std::uint8_t*>(label), ATV4Crypto::ivLength};
}

Bytes pairingTextBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// X data | identifier | public key: what both sides sign.
Bytes pairingInfo(const Bytes& x, std::string_view identifier, const Bytes& publicKey) {
    // The parts are joined with no lengths or separators, so both sides must use the same order
    // and the same bytes or the signature fails. With a 32-byte x, a 36-character identifier and a
    // 32-byte key, the signed text is 100 bytes.
    Bytes info = x;
    info.insert(info.end(), identifier.begin(), identifier.end());
    info.insert(info.end(), publicKey.begin(), publicKey.end());
    return info;
}

// Refuses empty identifiers and those with an embedded zero byte. Such text could be cut short
// wherever it is later handled as a C string, and would then no longer match the bytes that were
// signed.
std::optional<std::string> pairingIdentifierText(const Bytes& bytes) {
    std::string text(bytes.begin(), bytes.end());
    if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
    return text;
}

}  // namespace

// The SRP proof worked out off the loop: inputs copied in, results handed back on the loop.
struct ATV4Plugin::SRPJob {
    Bytes password;
    Bytes salt;
    Bytes B;
    // Doubles as the success flag: finishSRPProof treats a null user as failure and reads the
    // reason from failure, so each failing step must reset it.
    std::unique_ptr<SRPUser> user;
    Bytes A;
    Bytes M1;
    std::string failure;
};

ATV4Plugin::ATV4Plugin() = default;
ATV4Plugin::~ATV4Plugin() = default;

// Drops what belongs to a single attempt. The PIN, the long-term keys, the server's pairing
// identifier and the derived channel keys are left alone, so a reset between attempts does not
// lose the identities pair-verify needs.
void ATV4Plugin::clearPairingWorkingValues() {
    salt_.clear(), B_.clear(), A_.clear(), M1_.clear(), M2_.clear(), K_.clear(), pairServerInfoSignature_.clear();
    srpUser_.reset();
    srpJob_.reset();  // a proof still on its way finds itself dropped
    srpFailure_.reset();
    clientSVSK_.clear(), clientSVPK_.clear(), serverSVPK_.clear(), sessionVerifySharedSecret_.clear(), verifyServerInfoSignature_.clear();
    lastPairingErrorCode_ = 0;
}

// --- Shared reply checks ---------------------------------------------------------------------------

std::uint8_t ATV4Plugin::validateCryptoResponse(const Bytes& payload, const char* operation, unsigned messageNumber, Bytes& outTLV8) {
    static constexpr const char* method = "validateCryptoResponseMediaRemoteMessageData";
    std::unique_ptr<atv4::MediaRemoteMessage> message = MediaRemoteEnvelope::decode(payload);
    if (!message) {
        ATV4LogMessage(ATV4LogLevelError, false, method, "%s M%u, unable to parse message: %@", operation, messageNumber, stringWithHexData(payload));
        return 1;
    }
    const auto errorCode = static_cast<std::uint32_t>(message->error_code());
    if (errorCode != 0) {
        ATV4LogMessage(ATV4LogLevelError, false, method, "%s M%u, unexpected error: %u (%@)", operation, messageNumber, errorCode,
                       ATV4ValueNames::stringFromMediaRemoteMessageErrorCode(errorCode));
        return 2;
    }
    if (message->type() != atv4::MediaRemoteMessage::CryptoPairing) {
        ATV4LogMessage(ATV4LogLevelError, false, method, "%s M%u, unexpected sub-message type: %u", operation, messageNumber,
                       unsigned(message->type()));
        return 2;
    }
    // The pairing message has a status of its own beside the envelope's error code, and both must
    // be zero before the pairing bytes are looked at.
    const atv4::CryptoPairingMessage& pairing = message->crypto_pairing_message();
    if (pairing.status() != 0) {
        ATV4LogMessage(ATV4LogLevelError, false, method, "%s M%u, unexpected status: 0x%08x (%@)", operation, messageNumber,
                       unsigned(pairing.status()), ATV4ValueNames::stringFromCryptoPairingStatus(pairing.status()));
        return 2;
    }
    if (pairing.pairing_data().empty()) {
        ATV4LogMessage(ATV4LogLevelError, false, method, "%s M%u, missing pairing bytes", operation, messageNumber);
        return 2;
    }
    outTLV8.assign(pairing.pairing_data().begin(), pairing.pairing_data().end());
    return 0;
}

// Second layer of the reply check, with the same 0, 1 and 2 results as validateCryptoResponse. It
// parses the TLV8 and looks for an error item; outContext is replaced only when the record parses
// and reports no error.
std::uint8_t ATV4Plugin::validatePairingData(const Bytes& data, const char* operation, unsigned messageNumber, TLV8Context& outContext) {
    static constexpr const char* method = "validatePairingData";
    // Cleared first so that parseCryptoVerifyResponse, which reads it after a failure here, cannot
    // pick up the code of an earlier reply. A failure without a usable error item leaves it at 0.
    lastPairingErrorCode_ = 0;
    // The comma expression logs the line and then yields 2 as the return value. The same idiom is
    // used throughout the pairing code for log-and-fail exits.
    if (data.empty()) return ATV4LogMessage(ATV4LogLevelError, false, method, "%s M%u, missing data", operation, messageNumber), 2;
    std::optional<TLV8Context> context = tlv8_context_create(data);
    if (!context) {
        ATV4LogMessage(ATV4LogLevelError, false, method, "%s M%u, unable to parse pairing data: %@", operation, messageNumber,
                       stringWithHexData(data));
        return 1;
    }
    // The error item is optional. Missing, or present as a single zero byte, means no error; any
    // length other than one byte is refused rather than interpreted.
    const std::optional<Bytes> error = tlv8_copy_bytes(*context, kPairingTypeError);
    if (error) {
        if (error->size() != 1) {
            ATV4LogMessage(ATV4LogLevelError, false, method, "%s M%u, invalid error format: %@", operation, messageNumber, stringWithHexData(*error));
            return 2;
        }
        const std::uint8_t code = (*error)[0];
        if (code != 0) {
            lastPairingErrorCode_ = code;
            std::string suffix;
            // Code 3 is the one case where a retry delay is looked up. The delay is logged as raw
            // hex and does not change the result, which is 2 as for the other codes.
            if (code == 3) {
                const std::optional<Bytes> delay = tlv8_copy_bytes(*context, kPairingTypeRetryDelay);
                suffix = delay ? ", seconds until retry: tlv8_uint64_t (" + hexStringWithData(*delay) + ")" : ", missing retry delay value";
            }
            ATV4LogMessage(ATV4LogLevelError, false, method, "%s M%u, error: %u (%@%@)", operation, messageNumber, unsigned(code),
                           ATV4ValueNames::stringFromTLV8ErrorCode(code), suffix);
            return 2;
        }
    }
    outContext = std::move(*context);
    return 0;
}

namespace {

// 0 when the sequence item holds the expected number, else 2 with the line.
std::uint8_t pairingSequenceCheck(const TLV8Context& context, std::uint8_t expected, const char* method) {
    // The sequence is a single byte naming the M number of the reply. Checking it keeps a late or
    // repeated reply from being handled as a different step, for example an M2 arriving where M4
    // is expected.
    const std::optional<Bytes> sequence = tlv8_copy_bytes(context, kPairingTypeSequence);
    if (!sequence) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing sequence"), 2;
    if (sequence->size() != 1) return ATV4LogMessage(ATV4LogLevelError, false, method, "invalid sequence format: %@", stringWithHexData(*sequence)), 2;
    if ((*sequence)[0] != expected) return ATV4LogMessage(ATV4LogLevelError, false, method, "unexpected sequence: %u", unsigned((*sequence)[0])), 2;
    return 0;
}

// Turns a finished record into wire bytes and dumps them at debug level. For sealed records only
// the outer one passes through here, so the dump shows the ciphertext and not the inner items.
std::optional<Bytes> pairingSerialized(const TLV8Context& context, const char* method, const char* dumpFormat) {
    std::optional<Bytes> bytes = tlv8_serialize(context);
    if (!bytes) return ATV4LogMessage(ATV4LogLevelError, false, method, "unable to serialize message"), std::nullopt;
    // The level is tested first so that the hex text is not built for a line that would not be
    // written.
    if (ATV4LogWritten(ATV4LogLevelDebug)) ATV4LogMessage(ATV4LogLevelDebug, false, method, dumpFormat, stringWithHexData(*bytes));
    return bytes;
}

// Adds one item and, on failure, logs which one by the name in what. Callers give up at the first
// false, so a partly filled record is not sent.
bool pairingInsert(TLV8Context& context, std::uint8_t type, std::span<const std::uint8_t> value, const char* method, const char* what) {
    if (tlv8_insert_bytes(context, type, value)) return true;
    ATV4LogMessage(ATV4LogLevelError, false, method, "unable to add %s", what);
    return false;
}

// The inner record sealed under the key with the label's nonce, as the outer record: encrypted
// data, then the sequence.
std::optional<Bytes> pairingSealedRecord(const TLV8Context& inner, const std::optional<Bytes>& key, const char* label, std::uint8_t sequence,
                                         const char* method, const char* dumpFormat) {
    std::optional<Bytes> innerBytes = tlv8_serialize(inner);
    if (!innerBytes) return ATV4LogMessage(ATV4LogLevelError, false, method, "unable to serialize message"), std::nullopt;
    // The key comes as an optional so that callers can pass the HKDF result straight in; a failed
    // derivation ends here without a log line of its own.
    if (!key) return std::nullopt;
    // The nonce is a fixed label, not a counter. M5 and M6 share one key, as do verify M2 and M3,
    // so each direction needs its own label: PS-Msg05 against PS-Msg06, and PV-Msg02 against
    // PV-Msg03. Reusing a label under the same key would repeat a nonce.
    std::optional<Bytes> sealed = ATV4Crypto::chacha20poly1305EncryptAndSealMessage(*innerBytes, *key, std::nullopt, pairingLabel(label));
    if (!sealed || sealed->empty()) return std::nullopt;
    TLV8Context outer;
    if (!pairingInsert(outer, kPairingTypeEncryptedData, *sealed, method, "encrypted data")) return std::nullopt;
    if (!pairingInsert(outer, kPairingTypeSequence, {&sequence, 1}, method, "sequence")) return std::nullopt;
    return pairingSerialized(outer, method, dumpFormat);
}

// The device's sealed inner record, opened and parsed, with its identifier (non-empty text) and
// its 64-byte signature.
struct PairingOpenedRecord {
    // Kept along with the extracted fields because M6 still has to read the device's long-term
    // public key from it; verify M2 has no use for it.
    TLV8Context inner;
    std::string identifier;
    Bytes signature;
};

// Opens the seal, then parses, then checks the items, so nothing in the record is interpreted
// until its authentication tag has matched. The signature is only extracted here: each caller must
// verify it, since M6 and verify M2 sign different data.
std::optional<PairingOpenedRecord> pairingOpenedRecord(const Bytes& encrypted, const std::optional<Bytes>& key, const char* label, const char* method) {
    if (!key) return std::nullopt;
    std::optional<Bytes> plain = ATV4Crypto::chacha20poly1305VerifyAndDecryptTaggedMessage(encrypted, *key, std::nullopt, pairingLabel(label));
    if (!plain || plain->empty()) return std::nullopt;
    std::optional<TLV8Context> inner = tlv8_context_create(*plain);
    if (!inner) return ATV4LogMessage(ATV4LogLevelError, false, method, "unable to parse tlv8 data: %zu bytes", plain->size()), std::nullopt;
    std::optional<Bytes> identifier = tlv8_copy_bytes(*inner, kPairingTypeIdentifier);
    if (!identifier) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing identifier"), std::nullopt;
    std::optional<std::string> identifierText = pairingIdentifierText(*identifier);
    if (!identifierText) return ATV4LogMessage(ATV4LogLevelError, false, method, "invalid identifier: %@", stringWithHexData(*identifier)), std::nullopt;
    std::optional<Bytes> signature = tlv8_copy_bytes(*inner, kPairingTypeSignature);
    if (!signature) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing signature"), std::nullopt;
    // Ed25519 signatures are exactly 64 bytes, so another size is a hard failure here, unlike the
    // SRP sizes, which only draw a warning.
    if (signature->size() != 64) return ATV4LogMessage(ATV4LogLevelError, false, method, "invalid signature size: %d", int(signature->size())), std::nullopt;
    return PairingOpenedRecord{std::move(*inner), std::move(*identifierText), std::move(*signature)};
}

}  // namespace

// Wraps TLV8 bytes for sending, for both exchanges. Error code and status are set to 0, the same
// two fields validateCryptoResponse requires to be 0 in replies.
std::optional<Bytes> ATV4Plugin::cryptoPairingEnvelope(const Bytes& tlv8, bool startsPairSetup, std::int32_t operation) {
    atv4::MediaRemoteMessage message;
    message.set_type(atv4::MediaRemoteMessage::CryptoPairing);
    message.set_error_code(0);
    atv4::CryptoPairingMessage* pairing = message.mutable_crypto_pairing_message();
    pairing->set_pairing_data(std::string(tlv8.begin(), tlv8.end()));
    pairing->set_status(0);
    pairing->set_starts_pair_setup(startsPairSetup);
    pairing->set_reserved_flag(false);
    pairing->set_operation(operation);
    return serializeMessage(&message, nullptr);
}

// --- Pair-setup ------------------------------------------------------------------------------------

std::optional<Bytes> ATV4Plugin::cryptoPairingRequestWithPairSequence(std::uint8_t sequence) {
    // Odd sequence numbers are the messages this side sends; the even ones are the device's
    // replies and go to parseCryptoPairingResponse. Any other number is logged and produces no
    // request.
    std::optional<Bytes> tlv8;
    switch (sequence) {
    case 1: tlv8 = cryptoPairingM1Data(); break;
    case 3: tlv8 = cryptoPairingM3Data(); break;
    case 5: tlv8 = cryptoPairingM5Data(); break;
    default:
        ATV4LogMessage(ATV4LogLevelError, false, "cryptoPairingRequestWithPairSequence", "internal state error, pair sequence %u", unsigned(sequence));
        return std::nullopt;
    }
    if (!tlv8) return std::nullopt;
    // Only M1 carries the flag that starts pair-setup. The operation is 2 for all three setup
    // requests, where pair-verify sends 3.
    return cryptoPairingEnvelope(*tlv8, sequence == 1, 2);
}

std::uint8_t ATV4Plugin::parseCryptoPairingResponse(const Bytes& payload, std::uint8_t sequence) {
    if (sequence != 2 && sequence != 4 && sequence != 6) {
        ATV4LogMessage(ATV4LogLevelError, false, "parseCryptoPairingResponse", "internal state error, pair sequence: %u", unsigned(sequence));
        return 0;
    }
    Bytes data;
    TLV8Context context;
    // The first nonzero result ends the parse, so the step's own check sees only a record that
    // came through both layers without an error. The order matters because the second check works
    // on the bytes the first one extracts.
    if (const std::uint8_t result = validateCryptoResponse(payload, "P", sequence, data)) return result;
    if (const std::uint8_t result = validatePairingData(data, "P", sequence, context)) return result;
    if (sequence == 2) return validateCryptoPairingDataM2(context);
    if (sequence == 4) return validateCryptoPairingDataM4(context);
    return validateCryptoPairingDataM6(context);
}

std::optional<Bytes> ATV4Plugin::cryptoPairingM1Data() {
    static constexpr const char* method = "cryptoPairingM1Data";
    TLV8Context context;
    // Kept in named variables because the items are inserted as one-byte spans, which need an
    // address to point to.
    const std::uint8_t methodValue = 0, sequence = 1;
    if (!pairingInsert(context, kPairingTypeMethod, {&methodValue, 1}, method, "method")) return std::nullopt;
    if (!pairingInsert(context, kPairingTypeSequence, {&sequence, 1}, method, "sequence")) return std::nullopt;
    return pairingSerialized(context, method, "P C->S M1: %@");
}

// Takes the salt and the server's public value B from the device. Both must be present before
// either member changes, so a half-complete M2 cannot mix a new salt with an old B. startSRPProof
// copies the pair afterwards.
std::uint8_t ATV4Plugin::validateCryptoPairingDataM2(const TLV8Context& context) {
    static constexpr const char* method = "validateCryptoPairingDataM2";
    if (const std::uint8_t result = pairingSequenceCheck(context, 2, method)) return result;
    std::optional<Bytes> salt = tlv8_copy_bytes(context, kPairingTypeSalt);
    if (!salt) return ATV4LogMessage(ATV4LogLevelError, false, method, "needs salt"), 2;
    if (salt->size() != 16) ATV4LogMessage(ATV4LogLevelWarning, false, method, "unexpected s size: %d", int(salt->size()));
    std::optional<Bytes> B = tlv8_copy_bytes(context, kPairingTypePublicKey);
    if (!B) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing B"), 2;
    if (B->size() != kPairingSRPValueLength) ATV4LogMessage(ATV4LogLevelWarning, false, method, "unexpected B size: %d", int(B->size()));
    salt_ = std::move(*salt);
    B_ = std::move(*B);
    return 0;
}

// Checks the PIN the user typed and keeps it for startSRPProof. The refused flag is raised on
// entry and lowered only at the end, so every early return leaves it set; a PIN accepted earlier
// stays in pin_ when a later one is refused.
bool ATV4Plugin::pluginPairProvideUserInput(const std::string& input) {
    static constexpr const char* method = "pluginPairProvideUserInput";
    // Only the shape of a refused text is logged, never the text itself: it is the PIN.
    pinRefused_ = true;
    if (input.empty()) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing p"), false;
    if (input.size() != 4) return ATV4LogMessage(ATV4LogLevelError, false, method, "invalid p length: %zu", input.size()), false;
    std::size_t start = 0;
    while (start < input.size() && std::isspace(static_cast<unsigned char>(input[start]))) ++start;
    const char* begin = input.c_str() + start;
    char* end = nullptr;
    const long value = std::strtol(begin, &end, 10);
    // Text with no leading number, such as "abcd", leaves end at begin, and "-123" gives a
    // negative value; both are refused. Four characters cannot reach 10000, so the upper bound
    // merely restates the length check.
    if (end == begin || value < 0 || value >= 10000) return ATV4LogMessage(ATV4LogLevelError, false, method, "invalid p format"), false;
    // The text is kept, not the number, because SRP hashes the characters: "0042" parses as 42 but
    // must go into the proof with its zeros.
    pin_ = input;
    pinRefused_ = false;
    ATV4LogMessage(ATV4LogLevelDebug, false, method, "p: accepted");
    return true;
}

// Starts the proof in the background. True means only that the job is on its way; the outcome
// arrives later in finishSRPProof. It needs a PIN and must be called on a thread with a run loop,
// since the result is posted back to that loop.
bool ATV4Plugin::startSRPProof() {
    static constexpr const char* method = "srpGenerateProof";
    if (!pin_) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing p"), false;
    RunLoop* loop = RunLoop::current();
    if (!loop) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing run loop"), false;
    auto job = std::make_shared<SRPJob>();
    job->password = pairingTextBytes(*pin_);
    // Salt and B are copied so that the worker does not touch the plug-in's members, which may be
    // cleared or replaced while it runs.
    job->salt = salt_;
    job->B = B_;
    // Remembers the newest job. Replacing the pointer is also how an older job is cancelled: it
    // still runs to its end, but finishSRPProof no longer recognises it.
    srpJob_ = job;
    srpFailure_.reset();
    // A weak reference, so a running proof does not keep the plug-in alive. The loop is held
    // strongly instead, because the worker still has to post to it.
    std::weak_ptr<ATV4Plugin> weak = weak_from_this();
    std::shared_ptr<RunLoop> home = loop->shared_from_this();
    // SRP needs modular exponentiation with 3072-bit numbers, slow enough to hold up the loop. The
    // worker uses only the job, its weak reference and the loop.
    DispatchQueue::global().async([job, weak, home] {
        // The user name is the fixed text "Pair-Setup" and the PIN is the password. Name, hash and
        // group all enter the proof, so changing any one makes the device reject M1.
        job->user = SRPUser::create(SRPHashAlgorithm::SHA512, SRPGroupType::NG3072, "Pair-Setup", job->password);
        if (!job->user) {
            job->failure = "unable to create user";
        } else if (std::optional<Bytes> A = job->user->beginAuthentication(); !A || A->empty() || job->user->username().empty()) {
            // A is declared in this condition and stays in scope for the branches that follow,
            // which is how the final else can still move it out.
            job->failure = "unable to start authentication";
            job->user.reset();
        } else if (std::optional<Bytes> M1 = job->user->processChallenge(job->salt, job->B); !M1) {
            job->failure = "unable to process challenge";
            job->user.reset();
        } else {
            job->A = std::move(*A);
            job->M1 = std::move(*M1);
        }
        // Posted for failures as well as successes, after the job's fields are written, so the
        // loop sees a finished job and the waiting pair stage is woken either way.
        home->perform([job, weak] {
            if (std::shared_ptr<ATV4Plugin> self = weak.lock()) self->finishSRPProof(job);
        });
    });
    return true;
}

void ATV4Plugin::finishSRPProof(const std::shared_ptr<SRPJob>& job) {
    static constexpr const char* method = "srpGenerateProof";
    if (job != srpJob_) return;  // a reset or a newer attempt replaced it
    // Cleared before the controller is called, so that the pair stage does not find a finished
    // proof still marked as running.
    srpJob_.reset();
    if (!job->user) {
        ATV4LogMessage(ATV4LogLevelError, false, method, "%@", job->failure);
        // Leaves the reason for the pair stage to find; srpUser_ is not set on this path, and
        // cryptoPairingM3Data refuses to build without it.
        srpFailure_ = job->failure;
    } else {
        if (job->A.size() != kPairingSRPValueLength) ATV4LogMessage(ATV4LogLevelWarning, false, method, "unexpected A size: %d", int(job->A.size()));
        if (job->M1.size() != kPairingProofLength) ATV4LogMessage(ATV4LogLevelWarning, false, method, "unexpected M1 size: %d", int(job->M1.size()));
        srpUser_ = std::move(job->user);
        A_ = std::move(job->A);
        M1_ = std::move(job->M1);
    }
    // The pair stage waits for this: drive it again on the controller that owns the plug-in.
    if (std::shared_ptr<CommandController> controller = TovrinApplication::shared().controllerForDevice(Value(device_), false)) {
        // Done last, once the members hold the outcome, because this call may lead straight back
        // into the plug-in. If no controller is found for the device, nothing is driven.
        controller->pluginStartPair();
    }
}

// Sends A and M1 as the background job left them, so finishSRPProof must have succeeded first. A
// TLV8 length is one byte, so a 384-byte A takes two fragments on the wire, 255 + 129.
std::optional<Bytes> ATV4Plugin::cryptoPairingM3Data() {
    static constexpr const char* method = "cryptoPairingM3Data";
    if (!srpUser_) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing proof"), std::nullopt;
    TLV8Context context;
    const std::uint8_t sequence = 3;
    if (!pairingInsert(context, kPairingTypeSequence, {&sequence, 1}, method, "sequence")) return std::nullopt;
    if (!pairingInsert(context, kPairingTypePublicKey, A_, method, "public key")) return std::nullopt;
    if (!pairingInsert(context, kPairingTypeProof, M1_, method, "proof")) return std::nullopt;
    return pairingSerialized(context, method, "P C->S M3: %@");
}

std::uint8_t ATV4Plugin::validateCryptoPairingDataM4(const TLV8Context& context) {
    static constexpr const char* method = "validateCryptoPairingDataM4";
    if (const std::uint8_t result = pairingSequenceCheck(context, 4, method)) return result;
    std::optional<Bytes> proof = tlv8_copy_bytes(context, kPairingTypeProof);
    if (!proof) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing M2"), 2;
    if (proof->size() != kPairingProofLength) ATV4LogMessage(ATV4LogLevelWarning, false, method, "unexpected M2 size: %d", int(proof->size()));
    M2_ = std::move(*proof);
    if (!srpUser_) return ATV4LogMessage(ATV4LogLevelError, false, "srpValidateProof", "missing user"), 2;
    // The device's M2 shows that it reached the same session key. The outcome is read through
    // isAuthenticated on the next line, and K_ is not filled unless that holds.
    srpUser_->verifySession(M2_);
    if (!srpUser_->isAuthenticated()) return ATV4LogMessage(ATV4LogLevelError, false, "srpValidateProof", "invalid proof M2"), 2;
    const std::span<const std::uint8_t> key = srpUser_->sessionKey();
    if (key.empty()) return ATV4LogMessage(ATV4LogLevelError, false, "srpValidateProof", "missing K"), 2;
    if (key.size() != 64) ATV4LogMessage(ATV4LogLevelWarning, false, "srpValidateProof", "unexpected K size: %d", int(key.size()));
    // The span points into memory owned by srpUser_, so the key is copied. M5 and M6 derive both
    // their signing x and their sealing key from K_.
    K_.assign(key.begin(), key.end());
    return 0;
}

// Creates this side's long-term identity, signs it and sends it sealed under a key derived from
// the SRP session. M4 must have filled K_ beforehand.
std::optional<Bytes> ATV4Plugin::cryptoPairingM5Data() {
    static constexpr const char* method = "cryptoPairingM5Data";
    // A fresh long-term pair for every attempt; it is kept only once M6 checks out.
    Bytes seed(ATV4Crypto::keyLength);
    // RAND_bytes reports success as exactly 1; any other value means the buffer must not be used
    // as a key. The random bytes serve directly as the Ed25519 secret seed.
    if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
        return ATV4LogMessage(ATV4LogLevelError, false, "generateLongTermPairKeys", "unable to generate key"), std::nullopt;
    }
    std::optional<Bytes> publicKey = ATV4Crypto::ed25519PublicKey(seed);
    if (!publicKey) return std::nullopt;
    clientLTSK_ = std::move(seed);
    clientLTPK_ = std::move(*publicKey);

    // x is derived from the SRP key, which ties the signature to this session: the same identity
    // signed in another session would give a different signature. This side uses the Controller
    // labels and the device the Accessory ones, so the two signatures are not interchangeable.
    std::optional<Bytes> x = ATV4Crypto::hkdfsha512WithInputKey(K_, "Pair-Setup-Controller-Sign-Salt", "Pair-Setup-Controller-Sign-Info", 32);
    if (!x) return std::nullopt;
    std::optional<Bytes> signature = ATV4Crypto::ed25519SignMessage(pairingInfo(*x, clientDevicePairingID_, clientLTPK_), clientLTSK_, clientLTPK_);
    if (!signature) return std::nullopt;
    TLV8Context inner;
    if (!pairingInsert(inner, kPairingTypeIdentifier, pairingTextBytes(clientDevicePairingID_), method, "identifier")) return std::nullopt;
    if (!pairingInsert(inner, kPairingTypePublicKey, clientLTPK_, method, "public key")) return std::nullopt;
    if (!pairingInsert(inner, kPairingTypeSignature, *signature, method, "signature")) return std::nullopt;
    return pairingSealedRecord(inner, ATV4Crypto::hkdfsha512WithInputKey(K_, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info", 32), "PS-Msg05", 5,
                               method, "P C->S M5: %@");
}

// Opens the device's long-term identity and checks its signature. The verifying key comes from the
// same record, so the signature alone shows just that the sender holds that key; the link to the
// PIN comes from K_, from which both the seal and x are derived.
std::uint8_t ATV4Plugin::validateCryptoPairingDataM6(const TLV8Context& context) {
    static constexpr const char* method = "validateCryptoPairingDataM6";
    std::optional<Bytes> encrypted = tlv8_copy_bytes(context, kPairingTypeEncryptedData);
    if (!encrypted) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing encrypted data"), 2;
    if (const std::uint8_t result = pairingSequenceCheck(context, 6, method)) return result;
    std::optional<PairingOpenedRecord> record =
        pairingOpenedRecord(*encrypted, ATV4Crypto::hkdfsha512WithInputKey(K_, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info", 32), "PS-Msg06",
                            "validateKeyExchangeResponseSubTLV8Data");
    if (!record) return 2;
    std::optional<Bytes> publicKey = tlv8_copy_bytes(record->inner, kPairingTypePublicKey);
    if (!publicKey) return ATV4LogMessage(ATV4LogLevelError, false, "validateKeyExchangeResponseSubTLV8Data", "missing public key"), 2;
    if (publicKey->size() != 32) {
        return ATV4LogMessage(ATV4LogLevelError, false, "validateKeyExchangeResponseSubTLV8Data", "invalid key size: %d", int(publicKey->size())), 2;
    }
    std::optional<Bytes> x = ATV4Crypto::hkdfsha512WithInputKey(K_, "Pair-Setup-Accessory-Sign-Salt", "Pair-Setup-Accessory-Sign-Info", 32);
    if (!x) return 2;
    if (!ATV4Crypto::ed25519VerifyMessage(pairingInfo(*x, record->identifier, *publicKey), record->signature, *publicKey)) {
        return ATV4LogMessage(ATV4LogLevelError, false, method, "verification failed"), 2;
    }
    // The server's identity is replaced only after the signature checks out, so a failed M6 leaves
    // the earlier identifier and key in place. savePairingState then writes these two members out.
    serverDevicePairingID_ = std::move(record->identifier);
    serverLTPK_ = std::move(*publicKey);
    pairServerInfoSignature_ = std::move(record->signature);
    return 0;
}

// Stores a completed pairing, the secret key in the secret store and the server's identifier and
// public key in the configuration. All checks run before the first write. The client's own
// identifier must exist, but it is not written here.
bool ATV4Plugin::savePairingState() {
    static constexpr const char* method = "savePairingState";
    if (clientDevicePairingID_.empty()) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing client device pairing ID"), false;
    if (!serverDevicePairingID_ || serverDevicePairingID_->empty()) {
        return ATV4LogMessage(ATV4LogLevelError, false, method, "missing server device pairing ID"), false;
    }
    if (clientLTSK_.size() != 32) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing LTSK"), false;
    if (serverLTPK_.size() != 32) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing LTPK"), false;
    const std::string persistent = serverUUID();
    const Value saved = TovrinConfiguration::shared().atv4StateForPersistentUUID(persistent);
    // The device's entry must already exist in the configuration; it is extended here, not
    // created.
    if (!saved.asDictionary()) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing persistent pairing dictionary"), false;
    // The secret key goes first: without it in the secret store nothing of the pairing is kept.
    if (!storeClientLTSK(persistent, clientLTSK_)) {
        return ATV4LogMessage(ATV4LogLevelError, false, method, "unable to keep the pairing's secret key in the secret store"), false;
    }
    // Works on a deep copy, so the configuration's own value stays untouched until the update
    // call, and entries other than the ones changed below are carried over.
    MutableDictionary state = *saved.deepMutableCopy().asMutableDictionary();
    ATV4LogMessage(ATV4LogLevelInfo, false, method,
                   "server %@ = {\n    meshUUID = %@,\n    clientDevicePairingID = %@,\n    clientLTSK = <secret store>,\n    "
                   "serverDevicePairingID = %@,\n    serverLTPK = %@,\n}",
                   persistent, meshUUID_, clientDevicePairingID_, *serverDevicePairingID_, hexStringWithData(serverLTPK_));
    state.setObject(*serverDevicePairingID_, "spid");
    state.setObject(Value(serverLTPK_), "sltk");
    state.removeObjectForKey("cltk");
    // The whole dictionary is handed back, not just the changed keys, which is why it had to start
    // from the saved state.
    ConfigurationGranules::current().updateAppleTV4StateForPersistentUUID(persistent, state);
    notePairings();
    return true;
}

// --- Pair-verify -----------------------------------------------------------------------------------

std::optional<Bytes> ATV4Plugin::cryptoVerifyRequestWithVerifySequence(std::uint8_t sequence) {
    std::optional<Bytes> tlv8;
    switch (sequence) {
    case 1: tlv8 = cryptoVerifyM1Data(); break;
    case 3: tlv8 = cryptoVerifyM3Data(); break;
    default:
        ATV4LogMessage(ATV4LogLevelError, false, "cryptoVerifyRequestWithVerifySequence", "internal state error, verify sequence %u", unsigned(sequence));
        return std::nullopt;
    }
    if (!tlv8) return std::nullopt;
    // Verification never sets the flag that starts pair-setup, and all its requests use operation
    // 3.
    return cryptoPairingEnvelope(*tlv8, false, 3);
}

// Checks a verify reply and also records whether a failure concerns the pairing itself.
// verifyIdentityRefused_ stays false for a broken envelope, is set for error code 2, and is set
// for any failure of the M2 checks; a failure in M4's own checks leaves it false.
std::uint8_t ATV4Plugin::parseCryptoVerifyResponse(const Bytes& payload, std::uint8_t sequence) {
    if (sequence != 2 && sequence != 4) {
        ATV4LogMessage(ATV4LogLevelError, false, "parseCryptoVerifyResponse", "internal state error, verify sequence: %u", unsigned(sequence));
        return 0;
    }
    Bytes data;
    TLV8Context context;
    verifyIdentityRefused_ = false;
    if (const std::uint8_t result = validateCryptoResponse(payload, "V", sequence, data)) return result;
    if (const std::uint8_t result = validatePairingData(data, "V", sequence, context)) {
        verifyIdentityRefused_ = lastPairingErrorCode_ == 2;  // the Apple TV no longer knows this pairing
        return result;
    }
    if (sequence == 4) return validateCryptoVerifyDataM4(context);
    const std::uint8_t result = validateCryptoVerifyDataM2(context);
    verifyIdentityRefused_ = result != 0;
    return result;
}

// Makes a new X25519 pair for each verify attempt and sends the public half. The secret half stays
// in clientSVSK_ until M2 brings the server's key, so clearing the working values in between makes
// M2 fail.
std::optional<Bytes> ATV4Plugin::cryptoVerifyM1Data() {
    static constexpr const char* method = "cryptoVerifyM1Data";
    std::optional<Bytes> secret = ATV4Crypto::x25519_generate_secret();
    // Without a secret there is no public key either, so the single test below covers both
    // failures and makes the later dereference of secret valid.
    std::optional<Bytes> publicKey = secret ? ATV4Crypto::x25519_public_key(*secret) : std::nullopt;
    if (!publicKey || publicKey->empty()) return ATV4LogMessage(ATV4LogLevelError, false, "generateSessionVerifyKeys", "unable to generate keys"), std::nullopt;
    clientSVSK_ = std::move(*secret);
    clientSVPK_ = std::move(*publicKey);
    TLV8Context context;
    const std::uint8_t sequence = 1;
    if (!pairingInsert(context, kPairingTypeSequence, {&sequence, 1}, method, "sequence")) return std::nullopt;
    if (!pairingInsert(context, kPairingTypePublicKey, clientSVPK_, method, "public key")) return std::nullopt;
    return pairingSerialized(context, method, "V C->S M1: %@");
}

// Derives the shared secret, opens the device's record with it, and accepts the device only if
// both its identifier and its signature match the saved pairing.
std::uint8_t ATV4Plugin::validateCryptoVerifyDataM2(const TLV8Context& context) {
    static constexpr const char* method = "validateCryptoVerifyDataM2";
    if (const std::uint8_t result = pairingSequenceCheck(context, 2, method)) return result;
    std::optional<Bytes> serverKey = tlv8_copy_bytes(context, kPairingTypePublicKey);
    if (!serverKey) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing public key"), 2;
    if (serverKey->size() != 32) ATV4LogMessage(ATV4LogLevelWarning, false, method, "unexpected public key size: %d", int(serverKey->size()));
    serverSVPK_ = std::move(*serverKey);
    std::optional<Bytes> encrypted = tlv8_copy_bytes(context, kPairingTypeEncryptedData);
    if (!encrypted) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing encrypted data"), 2;
    if (clientSVSK_.empty()) return ATV4LogMessage(ATV4LogLevelError, false, "deriveSessionVerifySharedSecret", "missing secret key"), 2;
    // Both sides reach the same 32 bytes from their own secret and the other's public key. This
    // value feeds the sealing key for M2 and M3 and later the channel keys.
    std::optional<Bytes> shared = ATV4Crypto::x25519_shared_secret(clientSVSK_, serverSVPK_);
    if (!shared) return 2;
    sessionVerifySharedSecret_ = std::move(*shared);
    static constexpr const char* subMethod = "validateVerifyStartResponseSubTLV8Data";
    std::optional<PairingOpenedRecord> record = pairingOpenedRecord(
        *encrypted, ATV4Crypto::hkdfsha512WithInputKey(sessionVerifySharedSecret_, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info", 32),
        "PV-Msg02", subMethod);
    if (!record) return 2;
    // The identifier must equal the one saved at pair-setup. With no saved identifier the check
    // fails as well, and the log shows (null) in its place.
    if (!serverDevicePairingID_ || record->identifier != *serverDevicePairingID_) {
        ATV4LogMessage(ATV4LogLevelError, false, subMethod, "unexpected server device pairing ID %@ (should be %@)", record->identifier,
                       serverDevicePairingID_.value_or("(null)"));
        return 2;
    }
    verifyServerInfoSignature_ = std::move(record->signature);
    // The device signs its own session key first, then its identifier, then ours. The check uses
    // the long-term key kept from pair-setup, not one from the message, so another device cannot
    // simply present a key of its own.
    if (!ATV4Crypto::ed25519VerifyMessage(pairingInfo(serverSVPK_, *serverDevicePairingID_, clientSVPK_), verifyServerInfoSignature_, serverLTPK_)) {
        return ATV4LogMessage(ATV4LogLevelError, false, method, "verification failed"), 2;
    }
    return 0;
}

std::optional<Bytes> ATV4Plugin::cryptoVerifyM3Data() {
    static constexpr const char* method = "cryptoVerifyM3Data";
    if (clientSVPK_.empty()) return ATV4LogMessage(ATV4LogLevelError, false, "constructVerifyClientInfo", "missing x data"), std::nullopt;
    if (serverSVPK_.empty()) return ATV4LogMessage(ATV4LogLevelError, false, "constructVerifyClientInfo", "missing public key"), std::nullopt;
    // The mirror image of M2: our session key comes first and the server's last. Signing both
    // fresh keys with the long-term key binds our identity to this one exchange.
    std::optional<Bytes> signature =
        ATV4Crypto::ed25519SignMessage(pairingInfo(clientSVPK_, clientDevicePairingID_, serverSVPK_), clientLTSK_, clientLTPK_);
    if (!signature) return std::nullopt;
    TLV8Context inner;
    if (!pairingInsert(inner, kPairingTypeIdentifier, pairingTextBytes(clientDevicePairingID_), method, "identifier")) return std::nullopt;
    if (!pairingInsert(inner, kPairingTypeSignature, *signature, method, "signature")) return std::nullopt;
    return pairingSealedRecord(inner,
                               ATV4Crypto::hkdfsha512WithInputKey(sessionVerifySharedSecret_, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info", 32),
                               "PV-Msg03", 3, method, "V C->S M3: %@");
}

// Beyond the shared reply checks, M4 has only its sequence number to examine. Passing it is the
// signal to derive the channel keys, and a failed derivation is reported as 2 like a refused
// reply.
std::uint8_t ATV4Plugin::validateCryptoVerifyDataM4(const TLV8Context& context) {
    if (const std::uint8_t result = pairingSequenceCheck(context, 4, "validateCryptoVerifyDataM4")) return result;
    return deriveControlSessionKeys() ? 0 : 2;
}

bool ATV4Plugin::deriveControlSessionKeys() {
    static constexpr const char* method = "deriveControlSessionKeys";
    if (sessionVerifySharedSecret_.empty()) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing shared secret"), false;
    // Read and Write are meant from this side's view: the Read key decrypts what arrives and the
    // Write key encrypts what is sent. Swapping the two labels would leave both directions
    // unreadable.
    std::optional<Bytes> decryptKey = ATV4Crypto::hkdfsha512WithInputKey(sessionVerifySharedSecret_, "MediaRemote-Salt", "MediaRemote-Read-Encryption-Key", 32);
    if (!decryptKey) return ATV4LogMessage(ATV4LogLevelError, false, method, "unable to derive decrypt session key"), false;
    std::optional<Bytes> encryptKey = ATV4Crypto::hkdfsha512WithInputKey(sessionVerifySharedSecret_, "MediaRemote-Salt", "MediaRemote-Write-Encryption-Key", 32);
    if (!encryptKey) return ATV4LogMessage(ATV4LogLevelError, false, method, "unable to derive encrypt session key"), false;
    // Assigned only after both derivations have succeeded, so a failure keeps the previous pair of
    // keys whole instead of mixing a new one with an old one.
    decryptSessionKey_ = std::move(*decryptKey);
    encryptSessionKey_ = std::move(*encryptKey);
    return true;
}
