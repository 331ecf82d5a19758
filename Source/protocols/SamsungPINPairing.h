#pragma once
// Samsung TV PIN pairing: a Diffie-Hellman exchange over the TV's HTTP pairing interface whose
// public keys travel enciphered under a key derived from the PIN (AES-128-CBC, zero IV, no padding)
// and passed through the TV's fixed block transforms; SHA-1 digests prove the shared secret and
// chain to the session key that the TV's socket.io companion channel is then opened with.
//
//   installSamsungPairingProfile(profile);             // the TV's user id and block transforms
//   std::optional<std::string> hello = sakepStep1Generate(parser, "1234");   // upper-case hex
//
// The block transforms and user id are the TV maker's; this build ships none, so without an
// installed profile the pairing logs that it is unavailable and sends nothing. Secrets: the PIN
// that paired is kept in the secret store (service "com.tovrin.samsungPIN", account the companion
// device's "uuid"), the session key only in memory and in the companion's controller; neither is
// logged or written to the configuration.

#include <memory>
#include <optional>
#include <string>

#include "feedback/FeedbackFamily.h"
#include "platform/Value.h"

class CommandParser;

class SamsungPairingProfile {
public:
    virtual ~SamsungPairingProfile() = default;
    virtual std::string userID() const = 0;                                    // six ASCII characters
    virtual Bytes keyBlockTransform(bool forward, const Bytes& block) const = 0;  // 16 bytes to 16
    virtual Bytes sessionKeyTransform(const Bytes& block) const = 0;              // 16 bytes to 16
};

void installSamsungPairingProfile(std::shared_ptr<const SamsungPairingProfile> profile);

// The exchange a parser keeps (made by the first "REGISTER" reply).
struct SAKEPState {
    bool exists = false;
    std::optional<std::string> pin;
    Bytes pub, priv, pmac, key;
    void reset() {
        *this = SAKEPState();
        exists = true;
    }
};

// The fixed 1024-bit group (RFC 2409, second Oakley group), generator 2.
const Bytes& sakepPrime();
inline constexpr unsigned kSAKEPGenerator = 2;

std::optional<std::string> sakepStep1Generate(CommandParser& parser, const std::string& pin);
std::optional<std::string> sakepStep2Generate(CommandParser& parser, const Bytes& serverHello);
bool sakepStep3Parse(CommandParser& parser, const Bytes& serverAcknowledgement);
// The TV's socket.io device: same "address", companion code set; a later room's match wins.
Value sakepSocketIODevice(const Dictionary& device);
void sakepPINReceived(CommandParser& parser, const std::string& pin, const Dictionary& device);

inline constexpr const char* kSamsungPINService = "com.tovrin.samsungPIN";
// The PIN that last paired with the companion device (secret store); nothing when none.
std::optional<std::string> samsungPairedPIN(const Value& companion);

class SamsungPINPairingFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
