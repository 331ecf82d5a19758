#include "net/TovrinServerTLSContext.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rand.h>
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

// The keys that seal session tickets: the current one, and the one before it, which still opens
// the tickets it sealed. Owned by the SSL_CTX (its ex_data), which connections may hold longer than
// the TovrinServerTLSContext; the callback runs on any connection's thread.
class TicketKeys {
public:
    explicit TicketKeys(TovrinServerTLSContext::TicketKeyOptions options) : options_(std::move(options)) {}
    ~TicketKeys() {
        std::lock_guard lock(mutex_);
        wipe(current_);
        wipe(previous_);
    }

    static int index() {
        static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr,
                                                          [](void*, void* keys, CRYPTO_EX_DATA*, int, long, void*) {
                                                              delete static_cast<TicketKeys*>(keys);
                                                          });
        return index;
    }

    // OpenSSL's ticket key callback: 1 sealed or opened with the current key, 2 opened with the
    // previous one (the client gets a new ticket), 0 a key no longer known (a full handshake), -1
    // a failure.
    static int callback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, int seal) {
        auto* keys = static_cast<TicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), index()));
        return keys ? keys->use(name, iv, cipher, mac, seal != 0) : -1;
    }

private:
    struct Key {
        std::array<unsigned char, 16> name{};
        std::array<unsigned char, 32> cipherKey{};
        std::array<unsigned char, 32> macKey{};
        double made = 0;
    };

    static void wipe(std::optional<Key>& key) {
        if (key) OPENSSL_cleanse(&*key, sizeof *key);
        key.reset();
    }

    double now() const {
        if (options_.clock) return options_.clock();
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    // Under mutex_: a new current key when none is or it is due; the one before stays only while a
    // ticket it sealed may still be younger than two lifetimes.
    bool rotateLocked() {
        const double time = now();
        if (current_ && time - current_->made < options_.keyLifetime) return true;
        Key made;
        made.made = time;
        if (RAND_bytes(made.name.data(), static_cast<int>(made.name.size())) != 1 ||
            RAND_bytes(made.cipherKey.data(), static_cast<int>(made.cipherKey.size())) != 1 ||
            RAND_bytes(made.macKey.data(), static_cast<int>(made.macKey.size())) != 1) {
            OPENSSL_cleanse(&made, sizeof made);
            return false;
        }
        wipe(previous_);
        if (current_ && time - current_->made < 2 * options_.keyLifetime) previous_ = current_;
        wipe(current_);
        current_ = made;
        OPENSSL_cleanse(&made, sizeof made);
        return true;
    }

    static bool install(const Key& key, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, bool seal) {
        OSSL_PARAM parameters[] = {
            OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key.macKey.data()), key.macKey.size()),
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
            OSSL_PARAM_construct_end(),
        };
        if (EVP_MAC_CTX_set_params(mac, parameters) != 1) return false;
        return seal ? EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.cipherKey.data(), iv) == 1
                    : EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.cipherKey.data(), iv) == 1;
    }

    int use(unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, bool seal) {
        std::lock_guard lock(mutex_);
        if (!rotateLocked()) return -1;
        if (seal) {
            if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1) return -1;
            std::memcpy(name, current_->name.data(), current_->name.size());
            return install(*current_, iv, cipher, mac, true) ? 1 : -1;
        }
        for (const auto& [key, result] : {std::pair{&current_, 1}, std::pair{&previous_, 2}}) {
            if (*key && std::memcmp(name, (*key)->name.data(), (*key)->name.size()) == 0) {
                return install(**key, iv, cipher, mac, false) ? result : -1;
            }
        }
        return 0;
    }

    const TovrinServerTLSContext::TicketKeyOptions options_;
    std::mutex mutex_;
    std::optional<Key> current_;
    std::optional<Key> previous_;
};

std::shared_ptr<const TovrinServerTLSContext> failed(Error* error, const std::string& message) {
    Error::set(error, TovrinSocketStream::errorDomain, TovrinSocketStreamStatusSSLConnectionError, message);
    return nullptr;
}

}  // namespace

std::shared_ptr<const TovrinServerTLSContext> TovrinServerTLSContext::contextWithFiles(const std::string& certificateFile,
                                                                                       const std::string& privateKeyFile,
                                                                                       const std::string& privateKeyPassphrase,
                                                                                       Error* error, TicketKeyOptions ticketKeys) {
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
    auto keys = std::make_unique<TicketKeys>(std::move(ticketKeys));
    if (SSL_CTX_set_ex_data(handle, TicketKeys::index(), keys.get()) != 1) return failed(error, "error setting the session ticket keys");
    keys.release();  // the context frees them
    if (SSL_CTX_set_tlsext_ticket_key_evp_cb(handle, TicketKeys::callback) != 1) {
        return failed(error, "error setting the session ticket key callback");
    }
    return std::make_shared<const TovrinServerTLSContext>(PrivateTag{}, context.release(), certificateFile, privateKeyFile);
}

TovrinServerTLSContext::TovrinServerTLSContext(PrivateTag, ssl_ctx_st* context, std::string certificateFile, std::string privateKeyFile)
    : context_(context), certificateFile_(std::move(certificateFile)), privateKeyFile_(std::move(privateKeyFile)) {}

TovrinServerTLSContext::~TovrinServerTLSContext() { SSL_CTX_free(context_); }
