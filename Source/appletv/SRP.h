#pragma once
// SRP-6a (RFC 5054 groups) for pair-setup: the client turns the PIN, the device's salt and its
// public value B into A, the proof M1 and the session key K, and checks the device's proof M2.
// The server side (SRPVerifier) and verification keys complete the module.
//
//   auto user = SRPUser::create(SRPHashAlgorithm::SHA512, SRPGroupType::NG3072, "Pair-Setup", pinBytes);
//   std::optional<Bytes> A = user->beginAuthentication();          // 384 bytes, padded
//   std::optional<Bytes> M1 = user->processChallenge(salt, B);     // nothing for a B the group refuses
//   user->verifySession(M2);
//   if (user->isAuthenticated()) use(user->sessionKey());           // 64 bytes with SHA-512
//
// Numbers are big-endian; A and B travel padded to the length of N, while the proofs hash A, B and
// the salt in their minimal form. B must not be 0 modulo N, and u must not be 0.
// The secrets (a, the password, S, K) are wiped when the object goes. One thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/Value.h"

struct bignum_st;

enum class SRPHashAlgorithm { SHA1 = 0, SHA224 = 1, SHA256 = 2, SHA384 = 3, SHA512 = 4 };
enum class SRPGroupType { NG1024 = 0, NG3072 = 1, Custom = 2 };

// N and g of a group; for a custom group, the caller's hexadecimal texts.
class SRPGroup {
public:
    static std::unique_ptr<SRPGroup> create(SRPGroupType type, const char* customN = nullptr, const char* customG = nullptr);
    ~SRPGroup();
    const bignum_st* N() const { return N_; }
    const bignum_st* g() const { return g_; }
    std::size_t byteLength() const;  // of N

private:
    SRPGroup() = default;
    bignum_st* N_ = nullptr;
    bignum_st* g_ = nullptr;
};

class SRPUser {
public:
    static std::unique_ptr<SRPUser> create(SRPHashAlgorithm digest, SRPGroupType group, std::string userName,
                                           std::span<const std::uint8_t> password, const char* customN = nullptr,
                                           const char* customG = nullptr);
    ~SRPUser();
    SRPUser(const SRPUser&) = delete;
    SRPUser& operator=(const SRPUser&) = delete;

    // A with a fresh 256-bit secret a (or the given one), padded to the length of N.
    std::optional<Bytes> beginAuthentication();
    std::optional<Bytes> beginAuthenticationWithSecret(std::span<const std::uint8_t> secret);
    // M1, after computing S, K and the expected M2.
    std::optional<Bytes> processChallenge(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> B);
    // Authenticates when the proof's first hash-length bytes equal the expected M2.
    void verifySession(std::span<const std::uint8_t> serverProof);
    bool isAuthenticated() const { return authenticated_; }
    std::span<const std::uint8_t> sessionKey() const;
    const std::string& username() const { return userName_; }
    Bytes premasterSecret() const;

private:
    SRPUser() = default;
    SRPHashAlgorithm digest_ = SRPHashAlgorithm::SHA512;
    std::unique_ptr<SRPGroup> group_;
    std::string userName_;
    Bytes password_;
    bignum_st* a_ = nullptr;
    bignum_st* A_ = nullptr;
    bignum_st* S_ = nullptr;
    bool authenticated_ = false;
    Bytes M1_;
    Bytes M2_;
    Bytes K_;
};

// The device's side, which the hub does not play; its tests and peers use it.
class SRPVerifier {
public:
    // Nothing when A mod N is 0 or a step fails.
    static std::unique_ptr<SRPVerifier> createWithSecret(SRPHashAlgorithm digest, SRPGroupType group, std::string userName,
                                                         std::span<const std::uint8_t> salt, std::span<const std::uint8_t> verifier,
                                                         std::span<const std::uint8_t> A, std::span<const std::uint8_t> secret,
                                                         const char* customN = nullptr, const char* customG = nullptr);
    ~SRPVerifier();
    const Bytes& B() const { return B_; }
    // M2 when the client's proof matches.
    std::optional<Bytes> verifySession(std::span<const std::uint8_t> clientProof);
    bool isAuthenticated() const { return authenticated_; }
    std::span<const std::uint8_t> sessionKey() const { return K_; }
    Bytes premasterSecret() const { return S_; }

private:
    SRPVerifier() = default;
    Bytes B_;
    Bytes S_;
    Bytes M1_;
    Bytes M2_;
    Bytes K_;
    bool authenticated_ = false;
};

// v = g^x mod N, padded to the length of N, for the given salt.
std::optional<Bytes> SRPCreateVerificationKeyWithSalt(SRPHashAlgorithm digest, SRPGroupType group, const std::string& userName,
                                                      std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                                      const char* customN = nullptr, const char* customG = nullptr);
