// SRP-6a over OpenSSL's big numbers and digests.
#include "appletv/SRP.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {

// RFC 5054's groups: the 1024-bit one (generator 2) and the 3072-bit one (generator 5).
constexpr const char* group1024N =
    "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813D692C6E0"
    "E0D5D8E250B98BE48E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC"
    "68EDBC3C05726CC02FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3";
// 768 hexadecimal digits, so numbers padded to this group take 384 bytes; the 1024-bit group needs
// 128. Both sides must use the same digits, since N enters the hashes as well as the arithmetic.
constexpr const char* group3072N =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B200C"
    "BBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF";
// Length of the client's random exponent; 256 bits makes a 32-byte buffer.
constexpr int secretBits = 256;

// Clears the number's memory before releasing it, because these temporaries include private
// exponents and the shared secret. A null pointer is accepted.
struct BigNumberFree {
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
using BigNumber = std::unique_ptr<BIGNUM, BigNumberFree>;
struct ContextFree {
    void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};

// The pointer is null when allocation fails, so callers test it before use.
BigNumber newNumber() { return BigNumber(BN_new()); }
// Reads the bytes as one big-endian number. Leading zero bytes do not survive the conversion, and
// an empty span gives 0.
BigNumber numberOf(std::span<const std::uint8_t> bytes) {
    return BigNumber(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Gives null for a value outside the enum. The entry points test for that before any hashing
// starts.
const EVP_MD* digestOf(SRPHashAlgorithm algorithm) {
    switch (algorithm) {
    case SRPHashAlgorithm::SHA1: return EVP_sha1();
    case SRPHashAlgorithm::SHA224: return EVP_sha224();
    case SRPHashAlgorithm::SHA256: return EVP_sha256();
    case SRPHashAlgorithm::SHA384: return EVP_sha384();
    case SRPHashAlgorithm::SHA512: return EVP_sha512();
    }
    return nullptr;
}

// The minimal form, or padded to `length` when that is longer.
Bytes bytesOf(const BIGNUM* number, std::size_t length = 0) {
    // Padding goes in front, as big-endian order requires. For g = 5 and a length of 384, minimal
    // is 1 and the digit lands at offset 383 after 383 zeros. A length below the minimal size
    // never truncates the number.
    const std::size_t minimal = static_cast<std::size_t>(BN_num_bytes(number));
    Bytes bytes(std::max(minimal, length));
    BN_bn2bin(number, bytes.data() + (bytes.size() - minimal));
    return bytes;
}

// One digest over the parts, one after the other.
class Digest {
public:
    // Failure is sticky: once a step fails, ok_ stays false, later add calls do nothing and finish
    // returns nothing. That lets callers chain parts and check once at the end.
    explicit Digest(SRPHashAlgorithm algorithm) : context_(EVP_MD_CTX_new()) {
        ok_ = context_ && EVP_DigestInit_ex(context_, digestOf(algorithm), nullptr) == 1;
    }
    ~Digest() { EVP_MD_CTX_free(context_); }
    Digest& add(std::span<const std::uint8_t> bytes) {
        ok_ = ok_ && EVP_DigestUpdate(context_, bytes.data(), bytes.size()) == 1;
        return *this;
    }
    // Numbers are hashed in minimal form unless a width is given. The choice changes the digest,
    // so it must agree with what the other side does for the same value.
    Digest& add(const BIGNUM* number, std::size_t padTo = 0) { return add(bytesOf(number, padTo)); }
    std::optional<Bytes> finish() {
        // The buffer starts at the largest digest size OpenSSL supports and is cut to the actual
        // length, for example 64 bytes for SHA-512. A Digest is good for one finish; a further
        // hash needs a new object.
        Bytes out(EVP_MAX_MD_SIZE);
        unsigned int length = 0;
        if (!ok_ || EVP_DigestFinal_ex(context_, out.data(), &length) != 1) return std::nullopt;
        out.resize(length);
        return out;
    }

private:
    EVP_MD_CTX* context_;
    bool ok_ = false;
};

std::optional<BigNumber> digestNumber(Digest& digest) {
    const std::optional<Bytes> bytes = digest.finish();
    if (!bytes) return std::nullopt;
    return numberOf(*bytes);
}

// k = H(N | PAD(g))
std::optional<BigNumber> computeK(SRPHashAlgorithm algorithm, const SRPGroup& group) {
    Digest digest(algorithm);
    digest.add(group.N()).add(group.g(), group.byteLength());
    return digestNumber(digest);
}

// u = H(PAD(A) | PAD(B))
std::optional<BigNumber> computeU(SRPHashAlgorithm algorithm, const SRPGroup& group, const BIGNUM* A, const BIGNUM* B) {
    Digest digest(algorithm);
    digest.add(A, group.byteLength()).add(B, group.byteLength());
    return digestNumber(digest);
}

// x = H(s | H(I | ":" | P)), the salt in its minimal form.
std::optional<BigNumber> computeX(SRPHashAlgorithm algorithm, const BIGNUM* salt, const std::string& userName,
                                  std::span<const std::uint8_t> password) {
    // The salt is hashed after its trip through a number, so a salt of 00 12 34 contributes just
    // 12 34. The inner digest, by contrast, goes in as raw bytes with any leading zeros kept.
    Digest inner(algorithm);
    inner.add(std::span(reinterpret_cast<const std::uint8_t*>(userName.data()), userName.size()))
        .add(std::span(reinterpret_cast<const std::uint8_t*>(":"), 1))
        .add(password);
    const std::optional<Bytes> identity = inner.finish();
    if (!identity) return std::nullopt;
    Digest outer(algorithm);
    outer.add(salt).add(*identity);
    return digestNumber(outer);
}

// M1 = H((H(N) xor H(g)) | H(I) | s | A | B | K); M2 = H(A | M1 | K).
struct Proofs {
    Bytes M1;
    Bytes M2;
};
std::optional<Proofs> computeProofs(SRPHashAlgorithm algorithm, const SRPGroup& group, const std::string& userName, const BIGNUM* salt,
                                    const BIGNUM* A, const BIGNUM* B, const Bytes& K) {
    // Here g is hashed as its single minimal byte, whereas computeK pads it to the group's width.
    // A and B are also minimal in the proofs but padded in computeU. Making these uniform would
    // change the proofs and break agreement with the other side.
    std::optional<Bytes> hashN = Digest(algorithm).add(group.N()).finish();
    const std::optional<Bytes> hashG = Digest(algorithm).add(group.g()).finish();
    const std::optional<Bytes> hashI =
        Digest(algorithm).add(std::span(reinterpret_cast<const std::uint8_t*>(userName.data()), userName.size())).finish();
    if (!hashN || !hashG || !hashI) return std::nullopt;
    // Both digests come from one algorithm and so have equal length, which keeps the index into
    // hashG in range.
    for (std::size_t i = 0; i < hashN->size(); ++i) (*hashN)[i] ^= (*hashG)[i];
    const std::optional<Bytes> M1 = Digest(algorithm).add(*hashN).add(*hashI).add(salt).add(A).add(B).add(K).finish();
    if (!M1) return std::nullopt;
    // M2 includes M1, so the server's answer is tied to the client proof of this exchange.
    const std::optional<Bytes> M2 = Digest(algorithm).add(A).add(*M1).add(K).finish();
    if (!M2) return std::nullopt;
    return Proofs{*M1, *M2};
}

// The bytes are overwritten before clear, which by itself only resets the size and leaves the
// contents in memory. OPENSSL_cleanse is used because a plain fill of memory about to be dropped
// may be optimized away.
void wipe(Bytes& bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

// Compares just the expected length, so a proof with extra bytes after a matching start is
// accepted and a shorter one is refused. An empty expected value never matches, which makes
// verification fail before any proof has been computed. CRYPTO_memcmp takes the same time wherever
// the bytes differ.
bool equalPrefix(std::span<const std::uint8_t> given, const Bytes& expected) {
    return !expected.empty() && given.size() >= expected.size() && CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace

// --- Groups -----------------------------------------------------------------------------------------

std::unique_ptr<SRPGroup> SRPGroup::create(SRPGroupType type, const char* customN, const char* customG) {
    // The custom texts count only when the type is neither built-in group; for those they are
    // ignored. A custom group needs both, in hexadecimal.
    const char* hexN = type == SRPGroupType::NG1024 ? group1024N : type == SRPGroupType::NG3072 ? group3072N : customN;
    const char* hexG = type == SRPGroupType::NG1024 ? "2" : type == SRPGroupType::NG3072 ? "5" : customG;
    if (!hexN || !hexG) return nullptr;
    std::unique_ptr<SRPGroup> group(new SRPGroup());
    // BN_hex2bn returns 0 on failure. Zero is refused for N because every later step reduces
    // modulo N. The group object already owns whatever was parsed, so an early return releases it.
    if (BN_hex2bn(&group->N_, hexN) == 0 || BN_hex2bn(&group->g_, hexG) == 0 || BN_is_zero(group->N_)) return nullptr;
    return group;
}

SRPGroup::~SRPGroup() {
    BN_free(N_);
    BN_free(g_);
}

// The common width for padded values: 128 bytes for the 1024-bit group, 384 for the 3072-bit one.
std::size_t SRPGroup::byteLength() const { return static_cast<std::size_t>(BN_num_bytes(N_)); }

// --- Client -----------------------------------------------------------------------------------------

std::unique_ptr<SRPUser> SRPUser::create(SRPHashAlgorithm digest, SRPGroupType group, std::string userName,
                                         std::span<const std::uint8_t> password, const char* customN, const char* customG) {
    // Checking the digest here means an SRPUser that exists has a usable algorithm and group. The
    // calls then run in order: beginAuthentication, processChallenge, verifySession.
    if (!digestOf(digest)) return nullptr;
    std::unique_ptr<SRPUser> user(new SRPUser());
    user->digest_ = digest;
    user->group_ = SRPGroup::create(group, customN, customG);
    if (!user->group_) return nullptr;
    user->userName_ = std::move(userName);
    // The password is copied because processChallenge needs it later; the copy lives until the
    // destructor wipes it.
    user->password_.assign(password.begin(), password.end());
    return user;
}

SRPUser::~SRPUser() {
    wipe(password_);
    wipe(M1_);
    wipe(M2_);
    wipe(K_);
    BN_clear_free(a_);
    BN_clear_free(A_);
    BN_clear_free(S_);
}

// Draws a fresh private exponent, derives the public value from it and wipes the local copy
// whether or not that worked. Returns nothing if the random generator fails.
std::optional<Bytes> SRPUser::beginAuthentication() {
    Bytes secret(secretBits / 8);
    if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) return std::nullopt;
    std::optional<Bytes> A = beginAuthenticationWithSecret(secret);
    wipe(secret);
    return A;
}

// Computes A = g^a mod N and returns it padded to the group's width. The members are replaced
// after the computation succeeds, so a failure keeps the earlier pair. Calling it again gives a
// new A, and a challenge answered for the old one no longer fits.
std::optional<Bytes> SRPUser::beginAuthenticationWithSecret(std::span<const std::uint8_t> secret) {
    std::unique_ptr<BN_CTX, ContextFree> context(BN_CTX_new());
    BigNumber a = numberOf(secret);
    BigNumber A = newNumber();
    if (!context || !a || !A || BN_mod_exp(A.get(), group_->g(), a.get(), group_->N(), context.get()) != 1) return std::nullopt;
    BN_clear_free(a_);
    BN_clear_free(A_);
    a_ = a.release();
    A_ = A.release();
    return bytesOf(A_, group_->byteLength());
}

// Takes the server's salt and B and returns the client proof M1. It needs a and A from an earlier
// begin call and gives nothing without them. Everything is computed in locals first, so a refused
// or failed challenge leaves the stored session untouched.
std::optional<Bytes> SRPUser::processChallenge(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> serverPublic) {
    if (!a_ || !A_) return std::nullopt;
    std::unique_ptr<BN_CTX, ContextFree> context(BN_CTX_new());
    BigNumber s = numberOf(salt);
    BigNumber B = numberOf(serverPublic);
    BigNumber remainder = newNumber();
    if (!context || !s || !B || !remainder || BN_mod(remainder.get(), B.get(), group_->N(), context.get()) != 1) return std::nullopt;
    // A B of 0 modulo N would let the device fix S.
    if (BN_is_zero(remainder.get())) return std::nullopt;
    const std::optional<BigNumber> u = computeU(digest_, *group_, A_, B.get());
    const std::optional<BigNumber> x = computeX(digest_, s.get(), userName_, password_);
    const std::optional<BigNumber> k = computeK(digest_, *group_);
    // A u of 0 would drop the u * x term from the exponent, so the challenge is refused.
    if (!u || !x || !k || BN_is_zero(u->get())) return std::nullopt;

    // S = (B - k * g^x) ^ (a + u * x) mod N
    BigNumber v = newNumber(), kv = newNumber(), base = newNumber(), exponent = newNumber(), S = newNumber();
    if (!v || !kv || !base || !exponent || !S) return std::nullopt;
    // With toy numbers N = 23, g = 5, k = 2, x = 3, a = 4, u = 2 and B = 7: v is 10, kv is 20, and
    // 7 - 20 becomes 10 modulo 23. The exponent is 4 + 2 * 3 = 10 and S is 10^10 mod 23 = 16. The
    // exponent is deliberately not reduced modulo N, since that would change the power.
    if (BN_mod_exp(v.get(), group_->g(), x->get(), group_->N(), context.get()) != 1 ||
        BN_mod_mul(kv.get(), k->get(), v.get(), group_->N(), context.get()) != 1 ||
        BN_mod_sub(base.get(), B.get(), kv.get(), group_->N(), context.get()) != 1 ||
        BN_mul(exponent.get(), u->get(), x->get(), context.get()) != 1 || BN_add(exponent.get(), exponent.get(), a_) != 1 ||
        BN_mod_exp(S.get(), base.get(), exponent.get(), group_->N(), context.get()) != 1) {
        return std::nullopt;
    }
    const std::optional<Bytes> K = Digest(digest_).add(S.get()).finish();
    if (!K) return std::nullopt;
    const std::optional<Proofs> proofs = computeProofs(digest_, *group_, userName_, s.get(), A_, B.get(), *K);
    if (!proofs) return std::nullopt;
    // From here nothing can fail on a checked result, so the old session values are replaced
    // together.
    BN_clear_free(S_);
    S_ = S.release();
    K_ = *K;
    M1_ = proofs->M1;
    M2_ = proofs->M2;
    // A new challenge invalidates an earlier success; the server has to prove itself again against
    // the new M2.
    authenticated_ = false;
    return M1_;
}

// Call after processChallenge with the server's M2. A mismatch leaves the flag as it was, so the
// caller learns the outcome from the flag.
void SRPUser::verifySession(std::span<const std::uint8_t> serverProof) {
    if (equalPrefix(serverProof, M2_)) authenticated_ = true;
}

// The span views the member, so it is valid only until the next successful processChallenge or the
// end of the object. It is empty before the first.
std::span<const std::uint8_t> SRPUser::sessionKey() const { return K_; }

// S in minimal form, so it can be shorter than the group's width; empty before a challenge has
// been processed.
Bytes SRPUser::premasterSecret() const { return S_ ? bytesOf(S_) : Bytes(); }

// --- Server side and verification keys -----------------------------------------------------------------

std::optional<Bytes> SRPCreateVerificationKeyWithSalt(SRPHashAlgorithm digest, SRPGroupType groupType, const std::string& userName,
                                                      std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                                      const char* customN, const char* customG) {
    // Computes v = g^x mod N, the same v that processChallenge derives from the password. The
    // server can keep it with the salt in place of the password, and SRPVerifier takes it as its
    // verifier argument.
    const std::unique_ptr<SRPGroup> group = SRPGroup::create(groupType, customN, customG);
    std::unique_ptr<BN_CTX, ContextFree> context(BN_CTX_new());
    BigNumber s = numberOf(salt);
    BigNumber v = newNumber();
    if (!digestOf(digest) || !group || !context || !s || !v) return std::nullopt;
    const std::optional<BigNumber> x = computeX(digest, s.get(), userName, password);
    if (!x || BN_mod_exp(v.get(), group->g(), x->get(), group->N(), context.get()) != 1) return std::nullopt;
    return bytesOf(v.get(), group->byteLength());
}

// Runs the whole server side at once from the client's A and the given private exponent: B, S, K
// and both proofs are ready when it returns. Any failure gives null, so no half-built verifier
// exists.
std::unique_ptr<SRPVerifier> SRPVerifier::createWithSecret(SRPHashAlgorithm digest, SRPGroupType groupType, std::string userName,
                                                           std::span<const std::uint8_t> salt, std::span<const std::uint8_t> verifier,
                                                           std::span<const std::uint8_t> clientPublic, std::span<const std::uint8_t> secret,
                                                           const char* customN, const char* customG) {
    const std::unique_ptr<SRPGroup> group = SRPGroup::create(groupType, customN, customG);
    std::unique_ptr<BN_CTX, ContextFree> context(BN_CTX_new());
    BigNumber s = numberOf(salt), v = numberOf(verifier), A = numberOf(clientPublic), b = numberOf(secret);
    BigNumber remainder = newNumber(), B = newNumber(), gb = newNumber(), kv = newNumber(), vu = newNumber(), base = newNumber(),
              S = newNumber();
    if (!digestOf(digest) || !group || !context || !s || !v || !A || !b || !remainder || !B || !gb || !kv || !vu || !base || !S) return nullptr;
    // An A that is a multiple of N would make S zero whatever the password, so it is refused, just
    // as the client refuses such a B.
    if (BN_mod(remainder.get(), A.get(), group->N(), context.get()) != 1 || BN_is_zero(remainder.get())) return nullptr;
    const std::optional<BigNumber> k = computeK(digest, *group);
    // B = (k * v + g^b) mod N
    if (!k || BN_mod_mul(kv.get(), k->get(), v.get(), group->N(), context.get()) != 1 ||
        BN_mod_exp(gb.get(), group->g(), b.get(), group->N(), context.get()) != 1 ||
        BN_mod_add(B.get(), kv.get(), gb.get(), group->N(), context.get()) != 1) {
        return nullptr;
    }
    // Continuing the client's toy numbers with b = 3: A is 5^4 mod 23 = 4 and B is (20 + 10) mod
    // 23 = 7. With u = 2, v^u is 8, A times that is 9, and 9^3 mod 23 = 16, the same S the client
    // reaches.
    const std::optional<BigNumber> u = computeU(digest, *group, A.get(), B.get());
    // S = (A * v^u) ^ b mod N
    if (!u || BN_mod_exp(vu.get(), v.get(), u->get(), group->N(), context.get()) != 1 ||
        BN_mod_mul(base.get(), A.get(), vu.get(), group->N(), context.get()) != 1 ||
        BN_mod_exp(S.get(), base.get(), b.get(), group->N(), context.get()) != 1) {
        return nullptr;
    }
    const std::optional<Bytes> K = Digest(digest).add(S.get()).finish();
    if (!K) return nullptr;
    // The same function serves the client, so matching inputs give matching proofs. M1 is what the
    // client must send, M2 what it gets back.
    const std::optional<Proofs> proofs = computeProofs(digest, *group, userName, s.get(), A.get(), B.get(), *K);
    if (!proofs) return nullptr;
    std::unique_ptr<SRPVerifier> server(new SRPVerifier());
    server->B_ = bytesOf(B.get(), group->byteLength());
    server->S_ = bytesOf(S.get());
    server->K_ = *K;
    server->M1_ = proofs->M1;
    server->M2_ = proofs->M2;
    return server;
}

// B is left out of the wiping since it is the public value sent to the client.
SRPVerifier::~SRPVerifier() {
    wipe(S_);
    wipe(K_);
    wipe(M1_);
    wipe(M2_);
}

// M2 is handed out only after the client's M1 matches, so a client without the right key gets no
// server proof.
std::optional<Bytes> SRPVerifier::verifySession(std::span<const std::uint8_t> clientProof) {
    if (!equalPrefix(clientProof, M1_)) return std::nullopt;
    authenticated_ = true;
    return M2_;
}
