#include "codesets/TovrinCodeSetMonitor.h"

#include <unistd.h>

#include "codesets/BackingStore.h"
#include "config/TovrinApplication.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Directories.h"

TovrinCodeSetMonitor::TovrinCodeSetMonitor(BackingStore& backingStore, TovrinCodeSetMonitorDelegate* delegate)
    : backingStore_(backingStore), delegate_(delegate), tovrinCodeSets_(TovrinCodeSets::initWithBackingStore(&backingStore)) {
    TovrinLogMessage(3, TovrinLogContextCodeSets, "%@ <%@: %p, version: %@>", "initWithBackingStore:delegate:", "TovrinCodeSetMonitor",
                     static_cast<const void*>(this), Value(indexVersion));
    tovrinCodeSets_->setDelegate(this);
}

TovrinCodeSetMonitor::~TovrinCodeSetMonitor() { tovrinCodeSets_->setDelegate(nullptr); }

void TovrinCodeSetMonitor::setupDatabaseLocation() {
    TovrinApplication& application = TovrinApplication::shared();
    const std::string directory = application.applicationDatabaseCachesDirectory();
    if (!Directories::createDirectory(directory, 0700)) {
        TovrinLogMessage(1, TovrinLogContextCodeSets, "setupDatabaseLocation: error: could not create database caches directory: %@",
                         directory);
    } else {
        TovrinLogMessage(5, TovrinLogContextCodeSets, "setupDatabaseLocation: created database cache directory %@", directory);
    }
    TovrinCodeSetMonitor* monitor = application.codeSetMonitor();
    const std::shared_ptr<TovrinCoreResources> resources = application.resources();
    const std::optional<std::string> path = resources ? resources->pathForResource("TovrinCodeSetsIndex", "plist") : std::nullopt;
    Error error;
    std::optional<Bytes> index = path ? BackingStore::dataWithContentsOfFile(*path, &error) : std::nullopt;
    if (!path) error = Error("TovrinCodeSets", 1, "no index among the application's resources");
    if (monitor && index && monitor->backingStore().writeData(*index, TovrinCodeSets::indexFileName, &error)) {
        TovrinLogMessage(5, TovrinLogContextCodeSets, "setupDatabaseLocation: installed bundle code set index file");
    } else {
        if (!monitor) error = Error("TovrinCodeSets", 2, "no code-set support");
        TovrinLogMessage(1, TovrinLogContextCodeSets, "setupDatabaseLocation: error: could not copy internal database index file: %@",
                         error.localizedDescription());
    }
    index.reset();
    unlink((directory + "/" + TovrinCodeSets::indexFileName).c_str());
}

std::shared_ptr<TovrinCodeSet> TovrinCodeSetMonitor::lookupCodeSetWithDevice(const Dictionary& device) {
    return tovrinCodeSets_->lookupCodeSetWithDevice(device);
}

std::shared_ptr<TovrinCodeSet> TovrinCodeSetMonitor::lookupCodeSetSimpleWithDevice(const Dictionary& device) {
    return tovrinCodeSets_->lookupCodeSetWithDevice(device);
}

void TovrinCodeSetMonitor::resetUserCodesSupplements(const Array& supplements) {
    tovrinCodeSets_->resetUserCodesSupplements();
    tovrinCodeSets_->addUserCodesSupplements(supplements);
}

void TovrinCodeSetMonitor::forceCodeSetUpdate() {
    TovrinLogMessage(5, TovrinLogContextCodeSets, "TovrinCodeSets: force code set update");
}

void TovrinCodeSetMonitor::forceFullCodeSetUpdate() {
    TovrinLogMessage(5, TovrinLogContextCodeSets, "TovrinCodeSets: force full code set update");
    TovrinLogMessage(2, TovrinLogContextCodeSets, "TovrinCodeSets: the remote index refresh is not available in this build; nothing updated");
}

std::optional<Date> TovrinCodeSetMonitor::lastUpdate() { return tovrinCodeSets_->lastUpdate(); }

bool TovrinCodeSetMonitor::loadIndexesAsync() { return tovrinCodeSets_->loadIndexesAsync(); }

void TovrinCodeSetMonitor::unloadCaches() { tovrinCodeSets_->unloadCaches(); }

void TovrinCodeSetMonitor::updateMissingCodeSets() {
    TovrinLogMessage(2, TovrinLogContextCodeSets,
                     "updateMissingCodeSets: the remote code-set refresh is not available in this build; nothing fetched");
}

void TovrinCodeSetMonitor::tovrinCodeSetsIndexesCached(TovrinCodeSets& database) {
    (void)database;
    if (delegate_) delegate_->tovrinCodeSetMonitorIndexesCached(*this);
}

void TovrinCodeSetMonitor::tovrinCodeSetsUserCodesSupplementImportError(TovrinCodeSets& database, const std::string& message) {
    (void)database;
    TovrinLogMessage(1, TovrinLogContextCodeSets, "TovrinCodeSets: error importing user codes supplement: %@", message);
}

void TovrinCodeSetMonitor::tovrinCodeSetsUserCodesSupplementImportWarning(TovrinCodeSets& database, const std::string& message) {
    (void)database;
    TovrinLogMessage(2, TovrinLogContextCodeSets, "TovrinCodeSets: warning importing user codes supplement: %@", message);
}

void TovrinCodeSetMonitor::tovrinCodeSetsImportedUserCodesSupplement(TovrinCodeSets& database, const Dictionary& supplement) {
    (void)database;
    TovrinLogMessage(5, TovrinLogContextCodeSets, "TovrinCodeSets: imported user codes supplement %@, %@, %@, %@",
                     supplement.objectForKey("brand"), supplement.objectForKey("cat"), supplement.objectForKey("type"),
                     supplement.objectForKey("method"));
}
