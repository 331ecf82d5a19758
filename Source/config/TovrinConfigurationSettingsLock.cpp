// The settings lock, the switch between the hub role (master mode) and the client role, the hub
// certificate, and the DACP identity of the hub.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "config/HubServicesSwitch.h"
#include "foundation/DataHelpers.h"
#include "foundation/StringGenerators.h"
#include "foundation/StringParsing.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinNetwork.h"
#include "platform/DispatchQueue.h"

namespace {

constexpr const char* kMasterMode = "mastermode";
constexpr const char* kSoftAgent = "softagent";
constexpr const char* kLockSettings = "lockSettings";
constexpr const char* kHardLock = "hardLock";
constexpr const char* kLockPin = "lockPin";
constexpr const char* kPinScheme = "pbkdf2-sha256";
constexpr std::size_t kPinSaltLength = 16;
// The digest length is both what pinDigest asks for and what lockPinMatches requires of a stored
// digest; changing it makes PINs stored earlier stop matching.
constexpr std::size_t kPinDigestLength = 32;

// Derives the digest with PBKDF2 over HMAC-SHA-256. The same PIN, salt and rounds give the same
// bytes, which is how lockPinMatches checks a PIN without the PIN itself being stored. Null when
// OpenSSL reports anything but success.
std::optional<Bytes> pinDigest(std::string_view pin, const Bytes& salt, int rounds) {
    Bytes digest(kPinDigestLength);
    if (PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt.data(), static_cast<int>(salt.size()), rounds,
                          EVP_sha256(), static_cast<int>(digest.size()), digest.data()) != 1) {
        return std::nullopt;
    }
    return digest;
}

// "pbkdf2-sha256$<rounds>$<salt>$<digest>", both in Base64; nothing when no digest can be made.
std::optional<std::string> storedPinText(std::string_view pin) {
    // A new salt for each stored PIN, so locking twice with the same PIN stores two different
    // texts.
    const auto salt = randomDataWithLength(kPinSaltLength);
    if (!salt) return std::nullopt;
    const auto digest = pinDigest(pin, *salt, TovrinConfiguration::lockPinRounds);
    if (!digest) return std::nullopt;
    // The Base64 alphabet has no dollar sign, so splitDollar gets exactly four fields back from
    // this text.
    return std::string(kPinScheme) + "$" + std::to_string(TovrinConfiguration::lockPinRounds) + "$" + base64String(*salt) + "$" +
           base64String(*digest);
}

// Empty fields are kept: "a$$b" gives "a", "" and "b", and a text without a dollar sign gives
// itself as the one field. The result therefore has one field more than there are separators.
std::vector<std::string> splitDollar(const std::string& text) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('$', start)) != std::string::npos; start = end + 1) fields.push_back(text.substr(start, end - start));
    fields.push_back(text.substr(start));
    return fields;
}

// Stores the role only: both flags move together, and neither the running services nor the
// application's agent flag is touched.
void writeMasterModeDefaults(bool enable) {
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    defaults.setBool(enable, kMasterMode);
    defaults.setBool(enable, kSoftAgent);
    defaults.synchronize();
}

// Both role switches call this first, while the services of the role being left still run.
void sayGoodbyeIfSyncing() {
    if (TovrinConfiguration::tovrinSyncActive()) ConfigurationSyncHost::current().sendGoodbye();
}

void closeConnectionsForModeSwitch() {
    ConfigurationControllers::current().closeAllControllers();
    ConfigurationRemoteAccess::current().closeConnections();
}

// Only one switch into the hub role waits for its certificate at a time.
std::atomic<bool> becomingHub{false};

}  // namespace

// --- Settings lock ------------------------------------------------------------------------------

bool TovrinConfiguration::lockConfigurationWithPIN(const std::optional<std::string>& pin) {
    // The two lock flags are set whether or not a PIN is given. A null or empty PIN means a lock
    // without one.
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    defaults.setBool(true, kLockSettings);
    defaults.setBool(true, kHardLock);
    std::optional<std::string> stored;
    if (pin && !pin->empty()) {
        stored = storedPinText(*pin);
        if (!stored) TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "lockConfigurationWithPIN: cannot protect the PIN; none stored");
    }
    if (stored) {
        defaults.setObject(Value(*stored), kLockPin);
    } else {
        // Also drops the PIN of an earlier lock, so that it cannot match once the settings are
        // locked again without one.
        defaults.removeObjectForKey(kLockPin);
    }
    defaults.synchronize();
    ConfigurationSyncHost::current().sendAnnounce(true);
    return true;
}

// Clears the PIN together with the flags, so lockPinMatches returns false from here on. The PIN is
// not checked here; a caller that needs it checked calls lockPinMatches first.
void TovrinConfiguration::unlockConfiguration() {
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    defaults.setBool(false, kLockSettings);
    defaults.setBool(false, kHardLock);
    defaults.removeObjectForKey(kLockPin);
    defaults.synchronize();
    ConfigurationSyncHost::current().sendAnnounce(true);
}

// Compares by deriving the digest again with the stored salt and rounds. With no PIN stored the
// answer is false for every input, the empty one included.
bool TovrinConfiguration::lockPinMatches(std::string_view pin) {
    const auto stored = UserDefaults::standardUserDefaults().stringForKey(kLockPin);
    if (!stored) return false;
    const std::vector<std::string> fields = splitDollar(*stored);
    if (fields.size() != 4 || fields[0] != kPinScheme) return false;
    // The rounds come from the stored text and not from lockPinRounds, so a PIN stored under
    // another count still matches after that constant changes.
    const std::uint64_t rounds = unsignedLongLongValue(fields[1]);
    const auto salt = dataFromBase64String(fields[2]);
    const auto expected = dataFromBase64String(fields[3]);
    // The upper bound keeps a damaged entry from blocking the caller for very long and makes the
    // cast to int below lossless: 20000000 is refused before any hashing. The length check matters
    // too, as the comparison reads kPinDigestLength bytes from both buffers.
    if (rounds < 1 || rounds > 10'000'000 || !salt || !expected || expected->size() != kPinDigestLength) return false;
    const auto digest = pinDigest(pin, *salt, static_cast<int>(rounds));
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so the duration does
    // not tell how much of the digest was right.
    return digest && CRYPTO_memcmp(digest->data(), expected->data(), kPinDigestLength) == 0;
}

// --- Master mode --------------------------------------------------------------------------------

void TovrinConfiguration::enableMasterMode(bool enable, bool updateServices) {
    // Asking for the stored role does nothing, so services are not restarted by a repeated call.
    if (UserDefaults::standardUserDefaults().boolForKey(kMasterMode) == enable) return;
    if (!updateServices) {
        writeMasterModeDefaults(enable);
        return;
    }
    TovrinApplication& application = TovrinApplication::shared();
    if (!enable) {
        // Leaving the hub role runs to its end within this call. The old role is stopped before
        // the flags change, and the client services start last, when the hub's credentials and
        // certificate have been cleared.
        sayGoodbyeIfSyncing();
        stopNonAgentServices();
        closeConnectionsForModeSwitch();
        HubServicesSwitch::shared().stopServices();
        application.setTovrinAgent(false);
        writeMasterModeDefaults(false);
        removeRemoteAccessPrefs();
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "enableMasterMode:2 removing remote access credentials");
        removeRemoteAccessCredentials();
        ConfigurationRemoteAccess::current().clearAgentCertificate();
        startNonAgentServicesAndAnnounce();
        return;
    }

    // The hub role needs its certificate: it is made first, and only then is the client role left.
    // A failed certificate leaves the process a working client instead of a hub without services.
    if (becomingHub.exchange(true)) {
        // The stored role changes only after the certificate has arrived, so a second call made
        // meanwhile passes the check at the top and is turned away here.
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "enableMasterMode:1 already switching to the hub role");
        return;
    }
    ConfigurationRemoteAccess::current().generateSSLCertificate([](std::optional<std::string> pem, std::optional<Error> error) {
        // The switch itself runs on the main queue, whichever thread delivers the certificate;
        // enableMasterMode has usually returned by then, so its return does not mean that the role
        // has changed.
        DispatchQueue::main().async([pem = std::move(pem), error = std::move(error)] {
            TovrinConfiguration& configuration = TovrinConfiguration::shared();
            TovrinApplication& application = TovrinApplication::shared();
            if (!pem) {
                TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "generateSSLCertificate: SSL certificate generation failed with error %@",
                                 error ? error->text() : std::string());
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "enableMasterMode:1 no hub certificate, staying in the client role");
                // Cleared on failure as well, or no later call could try again.
                becomingHub = false;
                return;
            }
            sayGoodbyeIfSyncing();
            configuration.stopNonAgentServices();
            closeConnectionsForModeSwitch();
            application.setTovrinAgent(true);
            writeMasterModeDefaults(true);
            configuration.removeRemoteAccessPrefs();
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "enableMasterMode:1 removing remote access credentials");
            configuration.removeRemoteAccessCredentials();
            ConfigurationRemoteAccess::current().updateCurrentRemoteAccessAgent(application.deviceNameCleanType(3),
                                                                                TovrinNetwork::getIPAddress());
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "generateSSLCertificate: SSL certificate generated successfully, updating config");
            configuration.updateRemoteAccessCertificate(pem);
            // From here the stored role turns repeated calls away, so the flag is no longer
            // needed.
            becomingHub = false;
            HubServicesSwitch::shared().startServices();
        });
    });
}

// Makes and stores a certificate without changing the role. One of the two blocks runs, on the
// thread that delivers the result, and either may be empty.
void TovrinConfiguration::generateSSLCertificateWithCompletionBlock(std::function<void()> completion, std::function<void()> failure) {
    ConfigurationRemoteAccess::current().generateSSLCertificate(
        [completion = std::move(completion), failure = std::move(failure)](std::optional<std::string> pem, std::optional<Error> error) {
            if (!pem) {
                TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "generateSSLCertificate: SSL certificate generation failed with error %@",
                                 error ? error->text() : std::string());
                if (failure) failure();
                return;
            }
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "generateSSLCertificate: SSL certificate generated successfully, updating config");
            TovrinConfiguration::shared().updateRemoteAccessCertificate(pem);
            if (completion) completion();
        });
}

// With sync off, neither the listener nor the announcement starts.
void TovrinConfiguration::startNonAgentServicesAndAnnounce() {
    if (!tovrinSyncActive()) return;
    ConfigurationSyncHost& sync = ConfigurationSyncHost::current();
    sync.startListener();
    sync.sendAnnounce(false);
}

void TovrinConfiguration::stopNonAgentServices() { ConfigurationSyncHost::current().stopListener(); }

// --- DACP identity ------------------------------------------------------------------------------

namespace {

// A local static is built on first use, so the mutex is ready even for a call made during static
// initialization.
std::mutex& dacpMutex() {
    static std::mutex mutex;
    return mutex;
}

// Returns the identity kept in the configuration under the key, making and storing one at the
// first read. An empty stored text counts as missing. A configuration reset removes both DACP
// keys, so the next read after it makes a new identity.
std::string storedOrMade(TovrinConfiguration& configuration, const char* key, std::string (*make)()) {
    std::lock_guard lock(dacpMutex());  // two first readers must not store two identities
    if (auto stored = configuration.tovrinData().objectForKey(key).asString(); stored && !stored->empty()) return *stored;
    std::string made = make();
    ConfigurationGranules::current().updateTovrinValue(Value(made), key);
    return made;
}

std::string lowerCaseDNSGUID() {
    std::string guid = stringWithDNSGUID();
    // The unsigned char parameter is needed: std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(guid.begin(), guid.end(), guid.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return guid;
}

}  // namespace

std::string TovrinConfiguration::dacpPairID() { return storedOrMade(*this, "dacpPairID", stringWithPairID); }

std::string TovrinConfiguration::dacpDNSGUID() { return storedOrMade(*this, "dacpDNSGUID", lowerCaseDNSGUID); }
