// ServiceBrowser: creation, the list of discovered devices and the fetches it owns.
#include "discovery/ServiceBrowser.h"

#include <algorithm>

#include "discovery/CloudServiceEntries.h"
#include "discovery/DeviceNames.h"
#include "discovery/SSDPSocket.h"
#include "discovery/ServiceBrowserListeners.h"
#include "foundation/UnicodeText.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

// A null run loop selects the main one. The methods below that check loop_ repost themselves
// there, so the records are changed on one thread without a lock.
ServiceBrowser::ServiceBrowser(RunLoop* runLoop) : loop_(runLoop ? *runLoop : RunLoop::main()) {}

ServiceBrowser::~ServiceBrowser() {
    stopListeners(/*force=*/true);  // the beacon listeners and DNS-SD browsers too
    stopSSDPListener();
    stopSSDPResponder();
    // The timer and the queue are tested as members; calling fetchQueue() here would create a
    // queue merely to cancel it.
    if (expiryTimer_) expiryTimer_->invalidate();
    if (fetchQueue_) fetchQueue_->cancelAll();
    resetServiceVerifiers();
}

// Created on first use and kept. There is no lock around the creation, so calls belong on the
// browser's loop.
DescriptionFetchQueue& ServiceBrowser::fetchQueue() {
    if (!fetchQueue_) fetchQueue_ = DescriptionFetchQueue::make(*this);
    return *fetchQueue_;
}

// --- The list ---------------------------------------------------------------------------------

Array ServiceBrowser::servicesSnapshot() const {
    // The mutex covers just the copying of the published array, so a reader sees either the old
    // list or the new one.
    std::lock_guard guard(snapshotMutex_);
    return snapshot_;
}

// One record replaced in place: the other published copies stay as they are.
void ServiceBrowser::publishReplacement(std::size_t index) {
    MutableArray copies = snapshot_.mutableCopy();  // only this thread writes snapshot_
    // The index must mean the same record in both lists. This holds because delegateReloadServices
    // publishes the records in the order it has just sorted them.
    copies.replaceObjectAtIndex(index, services_.objectAtIndex(index).copy());
    // The new array is finished before the lock is taken, so readers wait only for the move.
    Array published = copies.copy();
    std::lock_guard guard(snapshotMutex_);
    snapshot_ = std::move(published);
}

// Readers on other threads get frozen copies of the records; the live ones keep changing here.
void ServiceBrowser::publish() {
    MutableArray copies = MutableArray::make();
    for (const Value& service : services_) copies.addObject(service.copy());
    Array published = copies.copy();
    std::lock_guard guard(snapshotMutex_);
    snapshot_ = std::move(published);
}

// The record is added without a check for an equal one. Its position is settled by the sort that
// follows, so an index held from before may point to another record.
void ServiceBrowser::addService(const MutableDictionary& service) {
    services_.addObject(service);
    delegateReloadServices();
}

void ServiceBrowser::removeServiceAtIndex(std::size_t index) {
    // An index past the end changes nothing and publishes nothing.
    if (index >= services_.count()) return;
    services_.removeObjectAtIndex(index);
    delegateReloadServices();
}

// Names are worked out once per record rather than in each comparison. Every entry must be a
// dictionary, as the result is dereferenced unchecked. Records with equal names keep their earlier
// order, so the list does not shuffle between reloads.
void ServiceBrowser::sortServices() {
    std::vector<std::pair<std::string, Value>> named;
    named.reserve(services_.count());
    for (const Value& service : services_) named.emplace_back(DeviceNames::userVisibleName(*service.asDictionary()), service);
    std::stable_sort(named.begin(), named.end(),
                     [](const auto& a, const auto& b) { return localizedCompare(a.first, b.first, false) < 0; });
    MutableArray sorted = MutableArray::make();
    for (const auto& [name, service] : named) sorted.addObject(service);
    // Emptied only now that another array holds the records in their new order.
    services_.removeAllObjects();
    for (const Value& service : sorted) services_.addObject(service);
}

// No delegate watches the list in the hub: sorting and publishing is all a change needs.
void ServiceBrowser::delegateReloadServices() {
    // Sorting comes first so that the published positions match the live ones, which
    // publishReplacement relies on.
    sortServices();
    publish();
}

// --- Fetches ----------------------------------------------------------------------------------

void ServiceBrowser::checkURLReset(Date now) {
    // The interval must be exceeded, not just reached. The time moves on only after a reset, so
    // frequent calls do not postpone the next one.
    if (now.timeIntervalSinceReferenceDate() - lastURLReset_.timeIntervalSinceReferenceDate() <= urlResetInterval) return;
    fetchQueue().checkURLReset();
    lastURLReset_ = now;
}

// The manifest goes to CloudServiceEntries first, even when it is nil or the address is empty;
// only then are the listed records considered. Each record with that address is updated, not just
// the first.
void ServiceBrowser::updateManifests(const std::string& address, const Value& manifest, const std::string& manifestKey, bool update,
                                     const std::optional<std::string>& error) {
    if (!loop_.isCurrent()) {
        // Everything is captured by value because the caller's references may be gone when the
        // loop runs this.
        loop_.perform([this, address, manifest, manifestKey, update, error] { updateManifests(address, manifest, manifestKey, update, error); });
        return;
    }
    CloudServiceEntries::updateManifests(address, manifest, manifestKey, update, error);
    if (address.empty() || manifest.isNil()) return;
    // The records stay current, so a record that replaces one of them carries the manifest on.
    for (std::size_t index = 0; index < services_.count(); ++index) {
        std::optional<MutableDictionary> record = services_.objectAtIndex(index).asMutableDictionary();
        // A record that already holds an equal manifest is skipped, which avoids publishing an
        // unchanged list.
        if (!record || record->objectForKey("address") != Value(address) || record->objectForKey(manifestKey) == manifest) continue;
        // This changes the live record; readers see it only once the replacement below is
        // published. The list is not sorted again, so the loop's index stays valid.
        record->setObject(manifest, manifestKey);
        publishReplacement(index);
    }
}

void ServiceBrowser::deleteAccessToken(std::string_view url) {
    if (!loop_.isCurrent()) {
        // The view is copied into a string, since the text it points to may not outlive this call.
        loop_.perform([this, url = std::string(url)] { deleteAccessToken(url); });
        return;
    }
    // Made by whichever of the two token methods runs first and then shared; fetchQueue() creates
    // the queue too if needed.
    if (!cloudServices_) cloudServices_ = std::make_unique<CloudServiceEntries>(fetchQueue());
    cloudServices_->deleteAccessToken(url);
}

void ServiceBrowser::getRingAccessToken(const Dictionary& device) {
    if (!loop_.isCurrent()) {
        loop_.perform([this, device] { getRingAccessToken(device); });
        return;
    }
    // The same instance as in deleteAccessToken, so both token operations go through one object
    // and one queue.
    if (!cloudServices_) cloudServices_ = std::make_unique<CloudServiceEntries>(fetchQueue());
    cloudServices_->getRingAccessToken(device);
}
