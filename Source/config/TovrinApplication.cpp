/*
 * Runs the one application object of the process: it prepares OpenSSL and the agent state, logs
 * the launch, relays calls to the host's interface and keeps a few shared values.
 * prepareApplicationWithQualifier belongs before launchedApplicationWithQualifier, which stores
 * the agent state that the former may restore. Two notification handlers registered in the
 * constructor feed the rest: a configuration change can end in updatedRooms(), and a downloaded
 * support file clears gcmLines_ or refreshes a user default. The accessors take lock_ around the
 * kept members, while the host calls reach delegate() without holding it.
 */
#include "config/TovrinApplication.h"

#include <csignal>
#include <filesystem>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "config/TovrinAppClass.h"
#include "config/TovrinApplicationImages.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "foundation/DebugBreak.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/ServiceAdvertiser.h"
#include "net/TovrinNetwork.h"
#include "platform/AtomicFile.h"
#include "platform/Directories.h"
#include "platform/Format.h"
#include "platform/UserDefaults.h"

namespace {

// The support file whose text is kept in the user default "flashf".
constexpr const char* kFlashForwardFileName = "flashforward55X";

// The comma expression runs install while this file's statics are initialized and yields true,
// which gives the constant a value. The constant exists for that side effect alone, so removing it
// as unused would leave the images uninstalled.
[[maybe_unused]] const bool applicationImageResourcesInstalled =
    (TovrinImageResources::install(&applicationImageResources()), true);

}  // namespace

// Initialization of a local static is thread-safe, so concurrent first calls share one object.
TovrinApplication& TovrinApplication::shared() {
    static TovrinApplication* const application = new TovrinApplication();  // lives for the whole process
    return *application;
}

// Both handlers capture a raw this. That holds because shared() never deletes the object, so a
// late notification still finds it alive.
TovrinApplication::TovrinApplication() {
    NotificationCenter& center = NotificationCenter::defaultCenter();
    configChangeObserver_ = center.addObserverForName(
        TovrinConfigDidChangeNotification, nullptr, nullptr,
        [this](const Notification& notification) { tovrinConfigDidChangeNotification(notification); });
    supportFileObserver_ = center.addObserverForName(
        SupportFileManagerFileDownloadedNotification, nullptr, nullptr,
        [this](const Notification& notification) { supportFileManagerDownloadHandler(notification); });
}

TovrinApplication::~TovrinApplication() = default;

// --- Notifications ------------------------------------------------------------------------------

void TovrinApplication::tovrinConfigDidChangeNotification(const Notification& notification) {
    const std::optional<Array> granules = notification.userInfo.arrayForKey("itemGranules");
    if (!granules || granules->empty()) return;
    for (const Value& granule : *granules) {
        // One granule that affects the room display is enough; returning at once means the host is
        // told at most once per notification, however many granules changed.
        if (ConfigurationGranules::current().changesRoomDisplay(granule)) {
            updatedRooms();
            return;
        }
    }
}

void TovrinApplication::supportFileManagerDownloadHandler(const Notification& notification) {
    const std::optional<std::string> name = notification.object.asString();
    if (!name) return;
    if (*name == "gcm") {
        // Dropping the kept lines makes gcmLines() answer nothing until setGcmLines is called with
        // a new list.
        setGcmLines(std::nullopt);
    } else if (*name == kFlashForwardFileName) {
        // The read comes before the default is touched, so an unreadable file leaves the former
        // "flashf" text in place.
        const std::optional<Bytes> contents = AtomicFile::read(applicationCachesDirectory() + "/" + kFlashForwardFileName);
        if (!contents) return;
        UserDefaults::standardUserDefaults().setObject(Value(stringFromBytes(*contents)), "flashf");
    }
}

// --- Directories --------------------------------------------------------------------------------

std::string TovrinApplication::applicationLibraryDirectory() const {
    // The library folder is the parent of the settings folder: "/a/b/Settings" gives "/a/b". A
    // bare relative name has no parent and gives an empty path, which triggers the debug break and
    // is then still returned.
    const std::string path = std::filesystem::path(Directories::settingsDirectory()).parent_path().string();
    if (path.empty()) DebugBreak::debugBreak();
    return path;
}

// The path is worked out once and kept, so the sandbox state at the first call decides the folder
// for the rest of the process. lock_ is held throughout, so the functions called here must not
// wait for a thread that needs it.
std::string TovrinApplication::settingsDirectory() {
    std::lock_guard guard(lock_);
    if (!settingsDirectory_) {
        const char* folder = tovrinAgentSandbox() ? "TovrinSync" : Directories::settingsFolderName;
        settingsDirectory_ = applicationGroupDirectory() + "/" + folder;
        // Mode 0700 gives access to the owner alone.
        Directories::ensureDirectory(*settingsDirectory_, 0700);
    }
    return *settingsDirectory_;
}

std::string TovrinApplication::applicationCachesDirectory() const {
    const std::string path = Directories::cachesDirectory();
    if (path.empty()) DebugBreak::debugBreak();
    return path;
}

std::string TovrinApplication::applicationDatabaseCachesDirectory() const {
    // The per-user caches folder: private to this user, and not purged as a temporary folder is.
    return Directories::cachesDirectory() + "/DB";
}

// --- Start-up -----------------------------------------------------------------------------------

void TovrinApplication::prepareApplicationWithQualifier(const std::optional<std::string>& qualifier) {
    const std::string prepare = stringWithFormat("Prepare %@%@", applicationName(),
                                                 qualifier ? stringWithFormat(" %@", *qualifier) : std::string());
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "%@: initializing %s", prepare, OpenSSL_version(OPENSSL_VERSION));
    // A widget skips loading the libssl error strings, so its TLS errors may appear as codes
    // without their reason text.
    const std::uint64_t options = appClass() == TovrinAppClass::widget ? OPENSSL_INIT_NO_LOAD_SSL_STRINGS : 0;
    // OPENSSL_init_ssl returns 1 on success and 0 on failure. A failure is logged and breaks into
    // the debugger, but start-up then carries on.
    if (const int result = OPENSSL_init_ssl(options, nullptr); result != 1) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "OpenSSL init failed %d", result);
        DebugBreak::debugBreak();
    }
    // The flag is only ever raised here, never cleared. It has to happen before
    // launchedApplicationWithQualifier, which may store isTovrinAgent() as a lasting default.
    if (TovrinConfiguration::shared().isSoftAgent()) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "%@: restoring soft agent state", prepare);
        setTovrinAgent(true);
    }
}

void TovrinApplication::launchedApplicationWithQualifier(const std::optional<std::string>& qualifier) {
    // An empty qualifier counts as none, so the launch line gets no stray space before the
    // version.
    const bool haveQualifier = qualifier && !qualifier->empty();
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "Launched %@%@ v%@ build %@ (%@/%@/%@/%@/%@/%@/%@)", applicationName(),
                     haveQualifier ? stringWithFormat(" %@", *qualifier) : std::string(), applicationVersion(),
                     applicationBuild(), platformModel(), platformName(), platformArchitecture(), platformVersion(),
                     platformBuild(), platformLocale(), "release");
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "app class: %d", appClass());
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "device name: %@", deviceName());
    // More than a log line: when this is the first call of settingsDirectory(), it also fixes the
    // path and ensures the folder.
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "settings: %@", settingsDirectory());
    dumpNetworkInterface();
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "ID for vendor: %@", identifierForVendor());
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "local sender ID: %@", localSenderID());

    // By default, writing to a socket whose peer has closed kills the process with SIGPIPE.
    // Ignoring the signal, which applies process-wide, makes such a write fail with EPIPE instead,
    // so callers must check their write results.
    std::signal(SIGPIPE, SIG_IGN);

    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    // Seeded only while no value is stored, so later launches keep the existing choice even if the
    // agent state has changed since.
    if (!defaults.objectForKey("mastermode")) {
        defaults.setBool(isTovrinAgent(), "mastermode");
        defaults.synchronize();
    }
}

void TovrinApplication::dumpNetworkInterface() const {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "interface: %@ => %@, netmask %@, broadcast %@, network %@, gateway %@",
                     TovrinNetwork::getPrimaryInterface(), TovrinNetwork::getIPAddress(),
                     TovrinNetwork::getNetmaskAddress(), TovrinNetwork::getBroadcastAddress(),
                     TovrinNetwork::getNetworkAddress(), TovrinNetwork::getGatewayAddress());
}

// --- The host -----------------------------------------------------------------------------------

std::shared_ptr<TovrinCoreResources> TovrinApplication::resources() const {
    std::lock_guard guard(lock_);
    // The caller gets its own shared_ptr, so the resources stay alive for it even if setResources
    // replaces them meanwhile.
    return resources_;
}

void TovrinApplication::setResources(std::shared_ptr<TovrinCoreResources> resources) {
    std::lock_guard guard(lock_);
    // If this held the last reference to the former resources, their destructor runs here under
    // lock_ and must not wait for that lock.
    resources_ = std::move(resources);
}

void TovrinApplication::requestLocation() {
    // The pointer is read once, so the test and the call use the same host. With no host the
    // request is silently dropped, as in the other forwarding methods below.
    if (TovrinApplicationDelegate* host = delegate()) host->requestLocation();
}

bool TovrinApplication::isPairing() {
    TovrinApplicationDelegate* host = delegate();
    // Without a host the answer is false, so a caller cannot tell "not pairing" from "no host".
    return host && host->isPairing();
}

void TovrinApplication::pairWithPairingContext(const Value& context) {
    if (TovrinApplicationDelegate* host = delegate()) host->pairWithPairingContext(context);
}

void TovrinApplication::pairWithiTunes(const Value& context) {
    if (TovrinApplicationDelegate* host = delegate()) host->pairWithiTunes(context);
}

void TovrinApplication::refreshAuthentication(const Dictionary& request, bool sentFromHubRelay) {
    if (TovrinApplicationDelegate* host = delegate()) host->refreshAuthentication(request, sentFromHubRelay);
}

void TovrinApplication::pairingCompletedForPairingContext(const Value& context) {
    if (TovrinApplicationDelegate* host = delegate()) host->pairingCompletedForPairingContext(context);
}

void TovrinApplication::updatedRooms() {
    // Also reached from the configuration change handler, on whatever thread delivers that
    // notification.
    if (TovrinApplicationDelegate* host = delegate()) host->updatedRooms();
}

bool TovrinApplication::isShowingAlert() {
    TovrinApplicationDelegate* host = delegate();
    return host && host->isShowingAlert();
}

void TovrinApplication::sendAppStateToWatch() {
    if (TovrinApplicationDelegate* host = delegate()) host->sendAppStateToWatch();
}

void TovrinApplication::showAlertMessage(const std::string& message, const std::string& title) {
    // With no host the message is lost: it is neither queued nor logged.
    if (TovrinApplicationDelegate* host = delegate()) host->showAlertMessage(message, title);
}

void TovrinApplication::showActionSheetButtons(const Array& buttons, const std::string& message,
                                               const std::string& title) {
    if (TovrinApplicationDelegate* host = delegate()) host->showActionSheetButtons(buttons, message, title);
}

std::optional<std::string> TovrinApplication::detectedLocationString() const {
    std::lock_guard guard(lock_);
    // Returned by value under the lock, so a setter on another thread cannot change the text while
    // the caller reads it.
    return detectedLocationString_;
}

void TovrinApplication::setDetectedLocationString(std::optional<std::string> location) {
    std::lock_guard guard(lock_);
    // Passing std::nullopt clears the location; the country and postal codes are separate and stay
    // as they were.
    detectedLocationString_ = std::move(location);
}

std::optional<std::string> TovrinApplication::detectedCountryCode() const {
    std::lock_guard guard(lock_);
    return detectedCountryCode_;
}

void TovrinApplication::setDetectedCountryCode(std::optional<std::string> code) {
    std::lock_guard guard(lock_);
    detectedCountryCode_ = std::move(code);
}

std::optional<std::string> TovrinApplication::detectedPostalCode() const {
    std::lock_guard guard(lock_);
    return detectedPostalCode_;
}

void TovrinApplication::setDetectedPostalCode(std::optional<std::string> code) {
    std::lock_guard guard(lock_);
    detectedPostalCode_ = std::move(code);
}

// --- Services -----------------------------------------------------------------------------------

MutableArray TovrinApplication::syncClients() {
    std::lock_guard guard(lock_);
    // Creating the list under the lock keeps two first callers from each making their own.
    if (!syncClients_) syncClients_ = MutableArray::make();
    return *syncClients_;
}

ServiceAdvertiser& TovrinApplication::serviceAdvertiser() {
    std::lock_guard guard(lock_);
    if (!serviceAdvertiser_) serviceAdvertiser_ = std::make_unique<ServiceAdvertiser>();
    // The lock covers the creation, not the use of the advertiser. The reference stays valid after
    // it is released because nothing here resets the pointer.
    return *serviceAdvertiser_;
}

std::optional<Array> TovrinApplication::gcmLines() const {
    std::lock_guard guard(lock_);
    return gcmLines_;
}

void TovrinApplication::setGcmLines(std::optional<Array> lines) {
    std::lock_guard guard(lock_);
    // std::nullopt means no lines are kept, which differs from an empty array; the "gcm" download
    // handler relies on this to discard old lines.
    gcmLines_ = std::move(lines);
}
