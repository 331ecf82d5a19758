/*
 * Default behaviour for a program without the granule, remote-access or cloud services: locking
 * still works, and requests with a completion fail at once on the caller's thread.
 */
#include "config/TovrinConfigurationHosts.h"

#include <mutex>

namespace {

// The lock of a program without the granule layer: nothing else shares the document there.
std::recursive_mutex& lockWithoutGranules() {
    // Created on first use, so static initializers can lock it too. It is recursive because a
    // change run under it may take the configuration lock again.
    static std::recursive_mutex lock;
    return lock;
}

}  // namespace

void ConfigurationGranules::configLock(std::string_view operation) {
    (void)operation;
    lockWithoutGranules().lock();
}

void ConfigurationGranules::configUnlock() { lockWithoutGranules().unlock(); }

void ConfigurationGranules::updateTovrinValues(const TopLevelChange& change, std::string_view operation) {
    ScopedConfigurationLock lock(operation);
    // The change runs for its side effects; the values it returns are dropped.
    if (change) (void)change();
}

void ConfigurationRemoteAccess::generateSSLCertificate(CertificateCompletion completion) {
    if (completion) completion(std::nullopt, Error("TovrinRemoteAccess", 1, "no remote access in this program"));
}

void ConfigurationCloudHomes::updateConfig(const TovrinConfigMetadata&, const std::optional<std::string>&,
                                           const std::optional<std::string>&, const std::optional<Array>&,
                                           UpdateCompletion completion) {
    if (completion) completion(std::nullopt, Error("TovrinConfigManager", 1, "Bad or missing parameter \"cloud\""));
}
