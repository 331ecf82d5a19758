/*
 * Reads the certificate a hub presents over TLS, turns it into a SHA-256 fingerprint and settles
 * whether pairing may go ahead. decide() drives the rest: presentedCertificate() connects and does
 * a handshake without verification, sha256Fingerprint() digests the result, and the fingerprint is
 * then compared with one given beforehand or put to the user on a terminal. Both sides of a
 * comparison go through hubTrustPairs, so plain string equality is enough. Nothing is shared
 * between calls; a failure travels back as an empty optional, with a reason in text where the
 * caller needs one.
 */
#include "remoteaccess/RemoteAccessHubTrust.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "foundation/DataHelpers.h"
#include "foundation/UnicodeText.h"
#include "platform/Format.h"
#include "platform/OpenSSLHandles.h"

namespace {

struct HubTrustSSLContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct HubTrustSSLFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// A connected TCP socket to the address and port within the time-out, else -1 and the reason.
int hubTrustConnect(const std::string& address, std::int64_t port, double timeout, std::string* whyNot) {
    // AF_UNSPEC lets the resolver return both IPv4 and IPv6 addresses, and SOCK_STREAM keeps it
    // from listing each address again for other socket types.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    const int resolved = ::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &results);
    if (resolved != 0) {
        *whyNot = stringWithFormat("cannot resolve %@: %s", address, ::gai_strerror(resolved));
        return -1;
    }
    // Frees the whole result list on every return below, including the one from inside the loop.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(results, &::freeaddrinfo);
    const int milliseconds = static_cast<int>(timeout * 1000.0);
    // Addresses are tried in the resolver's order and the first that connects wins. The time-out
    // counts for each address, so with 10 s and two silent addresses the loop takes about 20 s.
    for (addrinfo* entry = results; entry; entry = entry->ai_next) {
        // Non-blocking, so that connect() returns at once with EINPROGRESS and poll() can bound
        // the wait; close-on-exec keeps the descriptor out of programs this process starts.
        const int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, entry->ai_protocol);
        if (fd < 0) continue;
        int failure = 0;
        if (::connect(fd, entry->ai_addr, entry->ai_addrlen) != 0) {
            failure = errno;
            if (failure == EINPROGRESS) {
                pollfd waiting{fd, POLLOUT, 0};
                int ready = 0;
                do ready = ::poll(&waiting, 1, milliseconds);
                while (ready < 0 && errno == EINTR);
                socklen_t length = sizeof failure;
                // Writability only says that the attempt has ended, not how. SO_ERROR then
                // replaces EINPROGRESS in `failure` with the outcome: 0 when connected, else an
                // errno such as ECONNREFUSED.
                if (ready <= 0) {
                    failure = ready == 0 ? ETIMEDOUT : errno;
                } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) {
                    failure = errno;
                }
            }
        }
        if (failure == 0) {
            // The handshake that follows blocks, each read and write bounded by the time-out.
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            // Splits the seconds into whole seconds and microseconds: 2.5 becomes 2 s and 500000
            // µs.
            timeval limit{static_cast<time_t>(timeout), static_cast<suseconds_t>((timeout - static_cast<double>(static_cast<time_t>(timeout))) * 1e6)};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            return fd;
        }
        *whyNot = stringWithFormat("cannot connect to %@ port %lld: %s", address, static_cast<long long>(port), std::strerror(failure));
        ::close(fd);
    }
    // Still empty when the loop never got as far as a connect, as when no socket could be made for
    // any address; the caller gets a reason even then.
    if (whyNot->empty()) *whyNot = stringWithFormat("cannot connect to %@ port %lld", address, static_cast<long long>(port));
    return -1;
}

// The memory BIO owns the bytes that BIO_get_mem_data points at, so they are copied into the
// string before the BIO goes.
std::optional<std::string> hubTrustPEMOf(X509* certificate) {
    OpenSSLBIO bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return std::nullopt;
    char* bytes = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &bytes);
    if (length <= 0 || !bytes) return std::nullopt;
    return std::string(bytes, static_cast<std::size_t>(length));
}

// "ABCD..." as "AB:CD:...".
std::string hubTrustPairs(const std::string& hex) {
    // "ABCD" gives "AB" at 0, then ":" and "CD" at 2. The separator goes before every pair but the
    // first, so 64 digits become 95 characters with none trailing.
    std::string pairs;
    for (std::size_t at = 0; at < hex.size(); at += 2) {
        if (at > 0) pairs += ':';
        pairs += hex.substr(at, 2);
    }
    return pairs;
}

}  // namespace


std::optional<std::string> RemoteAccessHubTrust::presentedCertificate(const std::string& address, std::int64_t port, double timeout,
                                                                      std::string* whyNot) {
    // A local string, because hubTrustConnect writes through its pointer unconditionally while
    // `whyNot` here may be null.
    std::string reason;
    const int fd = hubTrustConnect(address, port, timeout, &reason);
    std::optional<std::string> pem;
    if (fd >= 0) {
        // Nothing is checked here: the certificate is only read, to be shown and compared.
        std::unique_ptr<SSL_CTX, HubTrustSSLContextFree> context(SSL_CTX_new(TLS_client_method()));
        if (context) SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
        std::unique_ptr<SSL, HubTrustSSLFree> ssl(context ? SSL_new(context.get()) : nullptr);
        // OpenSSL keeps its errors in a queue per thread, and ERR_get_error() takes the oldest.
        // Without this an error left by earlier work on the thread could be reported as the reason
        // for this handshake's failure.
        ERR_clear_error();
        if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
            reason = "cannot set up TLS";
        } else if (SSL_connect(ssl.get()) != 1) {
            const unsigned long code = ERR_get_error();
            reason = stringWithFormat("TLS handshake with %@ failed%@", address,
                                      code ? std::string(": ") + ERR_reason_error_string(code) : std::string());
        } else {
            OpenSSLCertificate certificate(SSL_get1_peer_certificate(ssl.get()));
            pem = certificate ? hubTrustPEMOf(certificate.get()) : std::nullopt;
            if (!pem) reason = stringWithFormat("the hub at %@ presents no certificate", address);
        }
        ::close(fd);
    }
    // Written only on failure: a reason left by an address that did not connect is dropped when a
    // later one delivered the certificate.
    if (!pem && whyNot) *whyNot = reason;
    return pem;
}

// The digest is taken over the DER encoding and not over the PEM text, so line breaks or text
// around the PEM block do not change the fingerprint.
std::optional<std::string> RemoteAccessHubTrust::sha256Fingerprint(const std::string& pemCertificate) {
    OpenSSLBIO bio(BIO_new_mem_buf(pemCertificate.data(), static_cast<int>(pemCertificate.size())));
    OpenSSLCertificate certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!certificate) return std::nullopt;
    // With a null pointer passed in, i2d_X509 allocates the buffer itself, and the caller must
    // release it with OPENSSL_free once the bytes are copied.
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    if (length <= 0 || !der) return std::nullopt;
    const Bytes digest = sha256Digest(Bytes(der, der + length));
    OPENSSL_free(der);
    return hubTrustPairs(hexString(digest, HexCase::Upper));
}

// Separators are skipped wherever they stand, so "ab:cd", "AB CD" and "abcd" all contribute ABCD;
// any other character rejects the whole text.
std::optional<std::string> RemoteAccessHubTrust::normalizedFingerprint(const std::string& text) {
    std::string hex;
    for (char c : text) {
        if (c == ':' || std::isspace(static_cast<unsigned char>(c))) continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // 32 bytes make 64 digits. A SHA-1 fingerprint, with 40, is turned down here.
    if (hex.size() != 64) return std::nullopt;
    return hubTrustPairs(hex);
}

bool RemoteAccessHubTrust::confirmOnTerminal(int input, int output, const std::string& question) {
    // write() may take only part of the question, so the loop goes on from where it stopped. If
    // the question cannot be written in full, the answer is no and nothing is read.
    for (std::size_t written = 0; written < question.size();) {
        const ssize_t count = ::write(output, question.data() + written, question.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        written += static_cast<std::size_t>(count);
    }
    std::string line;
    char c = 0;
    // One byte at a time, so that input after the newline stays unread for whoever reads next. The
    // cap of 64 bounds a line that never ends; one that long cannot be "yes" anyway.
    while (line.size() < 64) {
        const ssize_t count = ::read(input, &c, 1);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0 || c == '\n') break;
        if (c != '\r') line += c;
    }
    const std::string answer = lowercaseString(line);
    return answer == "y" || answer == "yes";
}

RemoteAccessHubTrust::Decision RemoteAccessHubTrust::decide(const std::string& address, std::int64_t port,
                                                            const std::optional<std::string>& givenFingerprint, int input, int output,
                                                            const std::optional<std::string>& ownCertificate) {
    // `pair` starts out false, so each return below refuses unless a branch has set it.
    Decision decision;
    std::string whyNot;
    decision.certificate = presentedCertificate(address, port, probeTimeout, &whyNot);
    decision.fingerprint = decision.certificate ? sha256Fingerprint(*decision.certificate) : std::nullopt;
    if (!decision.fingerprint) {
        decision.message = stringWithFormat("not pairing: the certificate of the hub at %@ cannot be read: %@", address,
                                            whyNot.empty() ? std::string("it is not a certificate") : whyNot);
        return decision;
    }
    const std::string& presented = *decision.fingerprint;
    // Comes before the given fingerprint is looked at, so naming this node's own fingerprint does
    // not get past it. An own certificate that cannot be parsed yields nothing, which never equals
    // `presented`.
    if (ownCertificate && sha256Fingerprint(*ownCertificate) == presented) {
        // Pairing with itself would only give up its own hub role.
        decision.message = stringWithFormat(
            "not pairing: the hub at %@ is this agent itself, whose certificate has the SHA-256 fingerprint %@ (give it to "
            "--hub-fingerprint on the agent that is to pair with this hub)",
            address, presented);
        return decision;
    }
    if (givenFingerprint) {
        const std::optional<std::string> expected = normalizedFingerprint(*givenFingerprint);
        // A malformed given fingerprint normalizes to nothing and so compares unequal, which
        // refuses; the message then quotes the text as it was given.
        decision.pair = expected == presented;
        if (!decision.pair) {
            decision.message = stringWithFormat(
                "not pairing: the hub at %@ presents the certificate with SHA-256 fingerprint %@, not the one given (%@)", address,
                presented, expected.value_or(*givenFingerprint));
        }
        return decision;
    }
    // Asked only when `input` is a terminal, so a pipe or a redirected file cannot answer the
    // question; such a run falls through to the refusal below.
    if (::isatty(input) == 1) {
        decision.pair = confirmOnTerminal(
            input, output,
            stringWithFormat("The hub at %@ presents the certificate with SHA-256 fingerprint\n  %@\nIs this the fingerprint the hub shows? "
                             "Pair with it? [y/N] ",
                             address, presented));
        if (!decision.pair) decision.message = stringWithFormat("not pairing: the fingerprint %@ of the hub at %@ was not confirmed", presented, address);
        return decision;
    }
    decision.message = stringWithFormat(
        "not pairing: the hub at %@ presents the certificate with SHA-256 fingerprint %@; check it against the hub's and pass it with "
        "--hub-fingerprint, or run on a terminal to confirm it",
        address, presented);
    return decision;
}
