#pragma once
// TovrinServerTLSContext: the TLS side of a listening port (its identity and its protocol
// settings), built once and shared by every connection accepted on the port. Reading and parsing
// the key files at each accept would let any peer that connects cost the hub a file read and a
// key parse before it has said a word, and would make every session a new one.
//
//   Error error;
//   auto context = TovrinServerTLSContext::contextWithFiles(certificateFile, keyFile, "", &error);
//   auto stream = TovrinSocketStream::initWithNative(acceptedFd, context, delegate, &error);
//
// Settings
//   TLS 1.2 and 1.3. TLS 1.2 offers forward-secret AEAD suites only: the ECDHE suites of Mozilla's
//   "intermediate" set (AES-GCM and ChaCha20-Poly1305; no RSA key transport, no CBC); TLS 1.3
//   keeps OpenSSL's three suites. The client's order of preference wins, as that set advises.
//   Sessions resume: by ticket, and by identifier from a cache of at most sessionCacheSize
//   sessions, each valid for sessionLifetime seconds.
//
// Session tickets
//   Tickets are sealed (AES-256-CBC, HMAC-SHA-256) with a key made from random bytes that is
//   replaced every ticketKeyLifetime seconds; the key before it still opens the tickets it sealed
//   (and the session gets a new ticket), older keys are wiped. So a ticket resumes for at most two
//   key lifetimes, and whoever reads a key later opens no session older than that. The clock and
//   the lifetime are options: tests step them instead of waiting an hour.
//
// Failures give nothing and an Error of the domain "TovrinSocketStream", code 2, saying what was
// wrong: "error importing private key file <path>: ...", "error importing certificate file
// <path>: ...", "error checking private key: ...". The key file may be enciphered with the
// passphrase. Nothing is logged here: the caller says what the context was for.
//
// Immutable once made (OpenSSL keeps the session cache under its own lock); any thread.

#include <functional>
#include <memory>
#include <string>

#include "platform/Error.h"

struct ssl_ctx_st;

// How the session-ticket keys of a TovrinServerTLSContext rotate.
struct SessionTicketKeyOptions {
    static constexpr double defaultKeyLifetime = 3600;
    double keyLifetime = defaultKeyLifetime;  // seconds
    std::function<double()> clock;            // seconds of a monotonic clock; the steady clock without one
};

class TovrinServerTLSContext {
    struct PrivateTag {};

public:
    static constexpr const char* cipherList =
        "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
        "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
    static constexpr const char* groupList = "X25519:prime256v1:secp384r1";
    static constexpr long sessionCacheSize = 1024;
    static constexpr long sessionLifetime = 3600;
    static constexpr double ticketKeyLifetime = SessionTicketKeyOptions::defaultKeyLifetime;
    using TicketKeyOptions = SessionTicketKeyOptions;

    static std::shared_ptr<const TovrinServerTLSContext> contextWithFiles(const std::string& certificateFile,
                                                                          const std::string& privateKeyFile,
                                                                          const std::string& privateKeyPassphrase,
                                                                          Error* error = nullptr, TicketKeyOptions ticketKeys = {});

    TovrinServerTLSContext(PrivateTag, ssl_ctx_st* context, std::string certificateFile, std::string privateKeyFile);
    ~TovrinServerTLSContext();
    TovrinServerTLSContext(const TovrinServerTLSContext&) = delete;
    TovrinServerTLSContext& operator=(const TovrinServerTLSContext&) = delete;

    // OpenSSL's context; a connection takes its own reference (SSL_CTX_up_ref) for as long as it needs it.
    ssl_ctx_st* nativeHandle() const { return context_; }
    const std::string& certificateFile() const { return certificateFile_; }
    const std::string& privateKeyFile() const { return privateKeyFile_; }

private:
    ssl_ctx_st* const context_;
    const std::string certificateFile_;
    const std::string privateKeyFile_;
};
