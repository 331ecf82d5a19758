#pragma once
// Owning handles for OpenSSL objects, freed with OpenSSL's own functions:
//   OpenSSLKey key(EVP_RSA_gen(2048));   OpenSSLCertificate certificate(X509_new());
//   OpenSSLBIO bio(BIO_new(BIO_s_mem()));
// and openSSLErrorText(): the text of the error queue's oldest entry, for failure messages.
// Only for source files that already use OpenSSL: this header pulls its declarations in.

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

struct OpenSSLKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct OpenSSLCertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct OpenSSLBIOFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

using OpenSSLKey = std::unique_ptr<EVP_PKEY, OpenSSLKeyFree>;
using OpenSSLCertificate = std::unique_ptr<X509, OpenSSLCertificateFree>;
using OpenSSLBIO = std::unique_ptr<BIO, OpenSSLBIOFree>;

inline std::string openSSLErrorText() {
    const unsigned long code = ERR_peek_error();
    if (code == 0) return "no further detail";
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof text);
    return text;
}
