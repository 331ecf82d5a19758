#include "net/TovrinServerTLSContext.h"

#include <algorithm>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "net/TovrinNetwork.h"
#include "net/TovrinSocketStream.h"
#include "platform/Format.h"
#include "platform/OpenSSLHandles.h"

namespace {

// The identifier that sessions of this hub's ports are cached under.
constexpr unsigned char kSessionIdContext[] = "tovrin-agent";

struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using OwnedContext = std::unique_ptr<SSL_CTX, ContextFree>;

// The passphrase of an enciphered key file; `userData` is the passphrase while the key loads.
int passwordCallback(char* buffer, int size, int, void* userData) {
    const auto* passphrase = static_cast<const std::string*>(userData);
    if (!passphrase || passphrase->empty() || size < 0 || passphrase->size() > static_cast<std::size_t>(size)) return 0;
    std::copy(passphrase->begin(), passphrase->end(), buffer);
    return static_cast<int>(passphrase->size());
}

std::shared_ptr<const TovrinServerTLSContext> failed(Error* error, const std::string& message) {
    Error::set(error, TovrinSocketStream::errorDomain, TovrinSocketStreamStatusSSLConnectionError, message);
    return nullptr;
}

}  // namespace

std::shared_ptr<const TovrinServerTLSContext> TovrinServerTLSContext::contextWithFiles(const std::string& certificateFile,
                                                                                       const std::string& privateKeyFile,
                                                                                       const std::string& privateKeyPassphrase,
                                                                                       Error* error) {
    OwnedContext context(SSL_CTX_new(TLS_server_method()));
    if (!context) return failed(error, "error creating ssl context");
    SSL_CTX* handle = context.get();
    // The hub serves current handsets and browsers only: nothing older than TLS 1.2.
    if (SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION) != 1) return failed(error, "error setting the minimum TLS version");
    // Idle connections (event streams by the thousand) give their record buffers back.
    SSL_CTX_set_mode(handle, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    if (!(SSL_CTX_get_mode(handle) & SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER)) {
        return failed(error, "error setting SSL option: SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER");
    }
    if (SSL_CTX_set_cipher_list(handle, cipherList) != 1) {
        return failed(error, stringWithFormat("error setting SSL cipher list \"%s\"", cipherList));
    }
    if (SSL_CTX_set1_groups_list(handle, groupList) != 1) return failed(error, stringWithFormat("error setting groups \"%s\"", groupList));

    // Always a callback: without one the library would ask for a passphrase on the terminal.
    SSL_CTX_set_default_passwd_cb(handle, passwordCallback);
    if (!privateKeyFile.empty()) {
        ERR_clear_error();
        SSL_CTX_set_default_passwd_cb_userdata(handle, const_cast<std::string*>(&privateKeyPassphrase));
        const int loaded = SSL_CTX_use_PrivateKey_file(handle, privateKeyFile.c_str(), SSL_FILETYPE_PEM);
        // Cleared at once: the passphrase does not outlive this call, and a connection's owner
        // would take any user data left here for its own.
        SSL_CTX_set_default_passwd_cb_userdata(handle, nullptr);
        if (loaded != 1) {
            return failed(error, stringWithFormat("error importing private key file %@: %@", privateKeyFile, openSSLErrorText()));
        }
    }
    ERR_clear_error();
    if (SSL_CTX_use_certificate_file(handle, certificateFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        return failed(error, stringWithFormat("error importing certificate file %@: %@", certificateFile, openSSLErrorText()));
    }
    ERR_clear_error();
    if (SSL_CTX_check_private_key(handle) != 1) {
        const int sslError = static_cast<int>(ERR_peek_error());
        return failed(error, stringWithFormat("error checking private key: %@", TovrinNetwork::stringForSSLError(sslError)));
    }

    SSL_CTX_set_session_cache_mode(handle, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(handle, sessionCacheSize);
    SSL_CTX_set_timeout(handle, sessionLifetime);
    SSL_CTX_set_session_id_context(handle, kSessionIdContext, sizeof kSessionIdContext - 1);
    return std::make_shared<const TovrinServerTLSContext>(PrivateTag{}, context.release(), certificateFile, privateKeyFile);
}

TovrinServerTLSContext::TovrinServerTLSContext(PrivateTag, ssl_ctx_st* context, std::string certificateFile, std::string privateKeyFile)
    : context_(context), certificateFile_(std::move(certificateFile)), privateKeyFile_(std::move(privateKeyFile)) {}

TovrinServerTLSContext::~TovrinServerTLSContext() { SSL_CTX_free(context_); }
