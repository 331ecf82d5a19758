/*
 * Makes, stores and loads the key and self-signed certificate of the TLS port, and shares the
 * context built from them. Checking, generating and loading a pair run under one process-wide
 * lock; the finished context is then published into a cache with a short lock of its own, tagged
 * with the two paths it came from. serverContext() answers from that cache while the paths still
 * match, and goes to the files under the identity lock only when they do not. Where both locks are
 * needed the identity lock is taken first, and an order the other way round could deadlock.
 */
#include "webservice/TovrinWebServiceIdentity.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinServerTLSContext.h"
#include "net/TovrinSocketStream.h"
#include "platform/AtomicFile.h"
#include "platform/Directories.h"
#include "platform/OpenSSLHandles.h"

namespace {

constexpr const char* kDomain = "TovrinWebServiceIdentity";

using PKey = OpenSSLKey;
using Certificate = OpenSSLCertificate;
using MemoryBIO = OpenSSLBIO;

// Held across a whole check, generation and load, so that two threads cannot both find the pair
// unusable and write different pairs over each other. It is not recursive: code that holds it may
// only call helpers that do not take it.
std::mutex& identityMutex() {
    static std::mutex mutex;
    return mutex;
}

// The context of the identity files at `certificatePath` and `keyPath`: nothing when they gave
// none, which is kept too, so that connections to a port without identity read no files either.
// Its own lock, taken under identityMutex() or alone.
struct SharedContext {
    std::mutex mutex;
    std::shared_ptr<const TovrinServerTLSContext> context;
    std::string certificatePath;
    std::string keyPath;
};

// Allocated once and never freed, so a thread that still serves connections while the process
// exits does not meet a destroyed mutex.
SharedContext& sharedContext() {
    static SharedContext* const shared = new SharedContext();
    return *shared;
}

// The context and its paths change under one lock, so a reader never sees a context beside the
// paths of another. Only the cache's reference is replaced: whoever holds the former context keeps
// it.
void publishContext(std::shared_ptr<const TovrinServerTLSContext> context, const std::string& certificatePath,
                    const std::string& keyPath) {
    SharedContext& shared = sharedContext();
    std::lock_guard lock(shared.mutex);
    shared.context = std::move(context);
    shared.certificatePath = certificatePath;
    shared.keyPath = keyPath;
}

// Under identityMutex(): the files do not change while they are read.
std::shared_ptr<const TovrinServerTLSContext> buildContextLocked(const std::string& certificatePath, const std::string& keyPath,
                                                                 Error* error) {
    // A local error, so that the reason can be logged even when the caller passed no error.
    Error built;
    auto context = TovrinServerTLSContext::contextWithFiles(certificatePath, keyPath, "", &built);
    if (!context) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Failed to load the TLS identity: %@", built.description);
        if (error) *error = built;
    }
    // A null context is published too. serverContext() then reports "no TLS identity" for these
    // paths until a later call publishes a context again.
    publishContext(context, certificatePath, keyPath);
    return context;
}

// Seconds between attempts to make an identity that was removed, after a failed one.
constexpr auto kRemakeRetryInterval = std::chrono::seconds(5);
// Steady time, so that setting the computer's clock neither shortens nor prolongs the wait. The
// value means something only while remakeFailed is true.
std::chrono::steady_clock::time_point remakeFailedAt;  // guarded by identityMutex()
bool remakeFailed = false;

bool fileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::string joined(const std::string& directory, const char* name) { return directory + "/" + name; }

// The data pointer refers to the BIO's own buffer, so the text is copied out before the BIO is
// freed. Empty output counts as a failure.
std::optional<std::string> bioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || !data) return std::nullopt;
    return std::string(data, static_cast<std::size_t>(length));
}

// Usable means that both files can be read and parsed, the key belongs to the certificate, and the
// certificate has not expired. Anything less makes ensureIdentity() replace the pair.
bool pairIsUsable(const std::string& certificatePath, const std::string& keyPath) {
    const auto certificateBytes = AtomicFile::read(certificatePath);
    const auto keyBytes = AtomicFile::read(keyPath);
    if (!certificateBytes || !keyBytes) return false;
    // The BIOs read the byte buffers in place, without a copy, so the buffers must outlive them.
    MemoryBIO certificateBIO(BIO_new_mem_buf(certificateBytes->data(), static_cast<int>(certificateBytes->size())));
    MemoryBIO keyBIO(BIO_new_mem_buf(keyBytes->data(), static_cast<int>(keyBytes->size())));
    if (!certificateBIO || !keyBIO) return false;
    Certificate certificate(PEM_read_bio_X509(certificateBIO.get(), nullptr, nullptr, nullptr));
    PKey key(PEM_read_bio_PrivateKey(keyBIO.get(), nullptr, nullptr, nullptr));
    if (!certificate || !key) return false;
    if (X509_check_private_key(certificate.get(), key.get()) != 1) return false;
    // The comparison gives 0 when the date cannot be read, so "greater than 0" refuses that case
    // along with an expired certificate.
    return X509_cmp_current_time(X509_get0_notAfter(certificate.get())) > 0;
}

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext()
// stores a copy, so the extension made here is freed whether or not it was added.
bool addExtension(X509* certificate, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!extension) return false;
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// Expects identityMutex() to be held. Everything is built in memory first and the disk is touched
// last, so a failure before the writes leaves the existing files as they were.
bool generate(const std::string& certificatePath, const std::string& keyPath, Error* error) {
    // Callers report a failure as an error, once; the details go here.
    const auto fail = [error](const char* what) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextWeb, "Failed to create the TLS identity: %@", what);
        Error::set(error, kDomain, 1, what);
        return false;
    };
    PKey key(EVP_RSA_gen(TovrinWebServiceIdentity::keyBits));
    if (!key) return fail("key generation failed");
    Certificate certificate(X509_new());
    if (!certificate) return fail("certificate allocation failed");
    // Versions count from zero: 2 means X.509 v3, which the extensions below need.
    X509_set_version(certificate.get(), 2);
    if (const auto random = std::unique_ptr<BIGNUM, decltype(&BN_free)>(BN_new(), BN_free); random) {
        // 127 bits fit in 16 bytes with the sign bit clear. Certificates made here share one
        // issuer name, so a random serial keeps a new one distinct from its predecessor.
        BN_rand(random.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
        BN_to_ASN1_INTEGER(random.get(), X509_get_serialNumber(certificate.get()));
    }
    // Valid from a day ago, so that a client whose clock runs up to a day behind does not see a
    // certificate from the future.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -86400);
    // 3650 * 86400 is 315360000 seconds, which still fits a 32-bit long.
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), static_cast<long>(TovrinWebServiceIdentity::validityDays) * 86400);
    X509_set_pubkey(certificate.get(), key.get());
    // A fixed name: whoever opens a handshake learns nothing of the host. Handsets pin the key;
    // the loopback names let programs of this computer verify the hub by its certificate.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(TovrinWebServiceIdentity::commonName), -1,
                               -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    if (!addExtension(certificate.get(), NID_subject_alt_name, TovrinWebServiceIdentity::loopbackAlternativeNames) ||
        !addExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !addExtension(certificate.get(), NID_ext_key_usage, "serverAuth")) {
        return fail("certificate extensions failed");
    }
    // The signature covers the names, dates, key and extensions, so it has to come after all of
    // them.
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) return fail("certificate signing failed");

    MemoryBIO keyBIO(BIO_new(BIO_s_mem()));
    MemoryBIO certificateBIO(BIO_new(BIO_s_mem()));
    if (!keyBIO || !certificateBIO || PEM_write_bio_PrivateKey(keyBIO.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(certificateBIO.get(), certificate.get()) != 1) {
        return fail("PEM encoding failed");
    }
    const auto keyText = bioText(keyBIO.get());
    const auto certificateText = bioText(certificateBIO.get());
    if (!keyText || !certificateText) return fail("PEM encoding failed");
    // The key goes first, and a failed key write skips the certificate. When only the certificate
    // write fails, the new key may lie beside an old certificate; pairIsUsable() rejects such a
    // pair because the two do not match.
    if (!AtomicFile::write(keyPath, *keyText, 0600, error) || !AtomicFile::write(certificatePath, *certificateText, 0600, error)) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextWeb, "Failed to write the TLS identity files: %@", error ? error->description : "");
        return false;
    }
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextWeb, "Created the TLS identity of the web service: %@", certificatePath);
    return true;
}

}  // namespace

std::string TovrinWebServiceIdentity::certificateFile() { return joined(Directories::settingsDirectory(), certificateFileName); }

std::string TovrinWebServiceIdentity::privateKeyFile() { return joined(Directories::settingsDirectory(), privateKeyFileName); }

bool TovrinWebServiceIdentity::ensureIdentity(Error* error) {
    std::lock_guard lock(identityMutex());
    const std::string certificatePath = certificateFile();
    const std::string keyPath = privateKeyFile();
    if (!pairIsUsable(certificatePath, keyPath) && !generate(certificatePath, keyPath, error)) {
        publishContext(nullptr, certificatePath, keyPath);
        return false;
    }
    return buildContextLocked(certificatePath, keyPath, error) != nullptr;
}

bool TovrinWebServiceIdentity::remakeIdentityIfRemoved(Error* error) {
    std::lock_guard lock(identityMutex());
    const std::string certificatePath = certificateFile();
    const std::string keyPath = privateKeyFile();
    // Only presence is checked here, not content. This false leaves the error untouched, so false
    // alone does not tell a caller that something failed.
    if (fileExists(certificatePath) && fileExists(keyPath)) return false;
    const auto now = std::chrono::steady_clock::now();
    // The wait counts from the start of the failed attempt: after a failure at second 100, a call
    // at 103 is refused with code 2 and one at 105 tries again.
    if (remakeFailed && now - remakeFailedAt < kRemakeRetryInterval) {
        Error::set(error, kDomain, 2, "the TLS identity was removed and could not be made again");
        return false;
    }
    TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextWeb, "The TLS identity %@ was removed; making a new one", certificatePath);
    Error failure;
    // exchange() stores the new outcome and returns the previous one. The first failure of a run
    // is therefore logged as an error and the next ones as warnings, until a success resets the
    // flag.
    const bool failedBefore = std::exchange(remakeFailed, !generate(certificatePath, keyPath, &failure));
    if (remakeFailed) {
        remakeFailedAt = now;
        // An error once for a run of failures; the TLS port serves nothing meanwhile.
        TovrinLogFailure(failedBefore ? TovrinLogLevelWarning : TovrinLogLevelError, TovrinLogContextWeb, "Cannot make the TLS identity %@ again: %@", certificatePath,
                         failure.description);
        if (error) *error = failure;
        return false;
    }
    return buildContextLocked(certificatePath, keyPath, error) != nullptr;
}

bool TovrinWebServiceIdentity::generateNewIdentity(Error* error) {
    std::lock_guard lock(identityMutex());
    const std::string certificatePath = certificateFile();
    const std::string keyPath = privateKeyFile();
    if (!generate(certificatePath, keyPath, error)) {
        publishContext(nullptr, certificatePath, keyPath);  // the files may hold half of a pair now
        return false;
    }
    return buildContextLocked(certificatePath, keyPath, error) != nullptr;
}

std::vector<std::pair<std::string, std::string>> TovrinWebServiceIdentity::removeIdentity() {
    std::lock_guard lock(identityMutex());
    // Published before the files go, so new connections get no identity from here on, even if a
    // deletion fails.
    publishContext(nullptr, certificateFile(), privateKeyFile());
    std::vector<std::pair<std::string, std::string>> failures;
    for (const std::string& path : {certificateFile(), privateKeyFile()}) {
        // A file that is already gone counts as deleted. A failure on the first path does not keep
        // the second from being tried.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) failures.emplace_back(path, std::strerror(errno));
    }
    return failures;
}

std::shared_ptr<const TovrinServerTLSContext> TovrinWebServiceIdentity::serverContext(Error* error) {
    const std::string certificatePath = certificateFile();
    const std::string keyPath = privateKeyFile();
    {
        // The cache is asked before identityMutex(), so a connection that finds its answer here
        // does not wait for a key generation under way. The inner scope releases this lock before
        // the identity lock is taken below.
        SharedContext& shared = sharedContext();
        std::lock_guard lock(shared.mutex);
        if (shared.certificatePath == certificatePath && shared.keyPath == keyPath) {
            if (!shared.context) Error::set(error, TovrinSocketStream::errorDomain, TovrinSocketStreamStatusSSLConnectionError, "no TLS identity");
            return shared.context;
        }
    }
    std::lock_guard lock(identityMutex());
    return buildContextLocked(certificatePath, keyPath, error);
}

// Gives the file's bytes as they are: neither the form nor the expiry of the certificate is
// checked here.
std::optional<std::string> TovrinWebServiceIdentity::certificatePEM() {
    std::lock_guard lock(identityMutex());
    const auto bytes = AtomicFile::read(certificateFile());
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}
