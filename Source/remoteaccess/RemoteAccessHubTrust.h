#pragma once
// RemoteAccessHubTrust: whether this node may pair with a hub it has never met.
//
// A hub's certificate is self-signed, so nothing vouches for it but its user: before the first
// pairing request the node reads the certificate the hub's TLS port presents and shows its SHA-256
// fingerprint, which the hub's own screen (or `openssl x509 -fingerprint -sha256`) shows too. The
// node pairs only when the user confirms it on the terminal or named it beforehand; the pairing
// then pins that certificate from its first request (RemoteAccessServicePairingHandler::
// expectHubCertificate), so no secret reaches a hub that presents another one.
//
//   auto decision = RemoteAccessHubTrust::decide("10.0.0.4", 47148, givenFingerprint, STDIN_FILENO, STDERR_FILENO);
//   if (decision.pair) RemoteAccessServicePairingHandler::expectHubCertificate("10.0.0.4", decision.certificate);
//   else log(decision.message);
//
// Threads: any; decide() and presentedCertificate() block (the TLS handshake, the user's answer):
// never on the main thread.

#include <cstdint>
#include <optional>
#include <string>

class RemoteAccessHubTrust {
public:
    static constexpr double probeTimeout = 10.0;

    // The certificate (PEM) that the TLS port at the address presents, unchecked; nothing, and the
    // reason in `whyNot`, when none could be read within the time-out.
    static std::optional<std::string> presentedCertificate(const std::string& address, std::int64_t port, double timeout,
                                                           std::string* whyNot);
    // The SHA-256 digest of the certificate's DER form as 32 upper-case hex pairs joined by ":", as
    // openssl prints it; nothing for text that holds no certificate.
    static std::optional<std::string> sha256Fingerprint(const std::string& pemCertificate);
    // A fingerprint as a user writes it (hex digits, any case, pairs optionally separated by ":" or
    // white space) in the form above; nothing unless it is 32 bytes.
    static std::optional<std::string> normalizedFingerprint(const std::string& text);
    // Writes the question to `output` and reads one line from `input`; true only for "y" or "yes"
    // (any case). End of input or a read failure is a no.
    static bool confirmOnTerminal(int input, int output, const std::string& question);

    struct Decision {
        bool pair = false;
        std::optional<std::string> certificate;  // the hub's, PEM, when read
        std::optional<std::string> fingerprint;  // its SHA-256 fingerprint, when read
        std::string message;                     // why not, naming the fingerprint; empty when pairing
    };
    // Reads the hub's certificate and decides: with a fingerprint given, pair only when it is the
    // hub's; without one, ask on `input` when that is a terminal; else refuse. A hub whose
    // certificate cannot be read is refused, and so is one that presents `ownCertificate` (this
    // node's own: the address is its own), whose fingerprint the message then shows.
    static Decision decide(const std::string& address, std::int64_t port, const std::optional<std::string>& givenFingerprint, int input,
                           int output, const std::optional<std::string>& ownCertificate = std::nullopt);
};
