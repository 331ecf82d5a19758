#pragma once
// TovrinWebServiceIdentity: the TLS identity of the web service's TLS port, one per installation.
//
//   Error error;
//   if (!TovrinWebServiceIdentity::ensureIdentity(&error)) ...the TLS port cannot be served...
//   TovrinWebServiceIdentity::certificateFile()   "<settings>/TovrinAgent.pem"
//   TovrinWebServiceIdentity::privateKeyFile()    "<settings>/TovrinAgent.priv"
//
// ensureIdentity() keeps a usable pair (the key matches the certificate; handsets pinned it, whatever
// it is named) and otherwise makes a new one: a 2048-bit RSA key and a self-signed certificate with
// the common name "Veltis Sync" and the alternative names "localhost" and 127.0.0.1, nothing of the
// host; generateNewIdentity() always makes a new one. Both files are written atomically with mode 0600; the key is
// stored without a pass phrase, protected by its file mode alone. Any thread; calls are serialised.
//
// The TLS port's context
//   auto context = TovrinWebServiceIdentity::serverContext();   // shared by every accepted connection
//   Built from the files by ensureIdentity() (the TLS port's start) and again whenever the identity
//   changes through this class (a new pair, a removal); serverContext() builds it when there is
//   none yet for the current settings directory. The files are not read at each accept.
//   Nothing when there is no usable identity.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Error.h"

class TovrinServerTLSContext;

class TovrinWebServiceIdentity {
public:
    static constexpr const char* certificateFileName = "TovrinAgent.pem";
    static constexpr const char* privateKeyFileName = "TovrinAgent.priv";
    static constexpr int keyBits = 2048;
    static constexpr int validityDays = 3650;
    static constexpr const char* commonName = "Veltis Sync";
    static constexpr const char* loopbackAlternativeNames = "DNS:localhost,IP:127.0.0.1";

    static std::string certificateFile();
    static std::string privateKeyFile();
    static bool ensureIdentity(Error* error = nullptr);
    // Called at each TLS accept. When a file of the identity was removed while the hub runs, a new
    // identity is made and true returned, so that whoever built a TLS context from the old files
    // builds it again; otherwise (two stat calls) false. After a failure (logged as an error naming
    // the file) the next attempt waits a few seconds, so that a full disk does not cost every
    // accept a key generation.
    static bool remakeIdentityIfRemoved(Error* error = nullptr);
    // Replaces the identity by a new key and certificate whatever the files hold (a reset).
    static bool generateNewIdentity(Error* error = nullptr);
    // Deletes both files; waits for a generation under way, so that no half of a pair is left.
    // The paths that could not be deleted, with the reason.
    static std::vector<std::pair<std::string, std::string>> removeIdentity();
    // The certificate's PEM text, or nothing when there is no usable identity file.
    static std::optional<std::string> certificatePEM();
    static std::shared_ptr<const TovrinServerTLSContext> serverContext(Error* error = nullptr);
};
