// ServiceBrowser: a recognised device joins the list, and configured devices with its persistent key
// follow it to its new address, port and renderer URLs.
#include <array>
#include <map>

#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "discovery/DeviceNames.h"
#include "discovery/ServiceBrowser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/URL.h"
#include "platform/NotificationCenter.h"

namespace {

// Compared with the code set of the configured device. Devices with other code sets keep their
// configured port even when the record names a different one.
constexpr std::array<const char*, 3> portTrackingCodeSets = {kCodeSetWeMo, kCodeSetPlexMediaPlayer,
                                                             kCodeSetAppleTVMediaRemote};
// Compared with the code set of the discovered record, not with that of the configured device.
constexpr std::array<const char*, 3> rendererCodeSets = {kCodeSetLGWebOS, kCodeSetSamsungTV2014,
                                                         kCodeSetSamsungTVRenderingControl};
constexpr const char* mediaRendererType = "urn:schemas-upnp-org:device:MediaRenderer:1";

template <std::size_t N>
bool isOneOf(const std::optional<std::string>& text, const std::array<const char*, N>& set) {
    if (!text) return false;
    for (const char* entry : set) {
        if (*text == entry) return true;
    }
    return false;
}

// A missing text has no prefix, so a negated test also holds for records that lack the field.
bool startsWith(const std::optional<std::string>& text, std::string_view prefix) { return text && text->starts_with(prefix); }

Dictionary recordAt(const MutableArray& services, std::size_t index) { return *services.objectAtIndex(index).asDictionary(); }

}  // namespace

// The entry point for records backed by a description. It treats the list just as a datagram's
// record does, but only through here may a configured device be given a new address.
void ServiceBrowser::reconcileRecognizedService(const MutableDictionary& service) { reconcile(service, /*vouchedByDescription=*/true); }

// What one pass over the list finds for a recognised record.
struct ServiceBrowser::ListMatch {
    std::optional<std::size_t> placeholder;  // the first placeholder at the record's address
    std::optional<std::size_t> sameIdentity;  // same address, key, device type and brand
    std::optional<std::size_t> sameKind;      // same device type and brand, and same address or key
    std::size_t atAddress = 0;                // records at the address, the placeholder left out
};

// Gathers in one pass what reconcile needs to choose between adding and replacing; the first match
// of each sort wins. The indices hold only until services_ next changes.
ServiceBrowser::ListMatch ServiceBrowser::matchInList(const Dictionary& service, const std::optional<std::string>& key) const {
    const Value address = service.objectForKey("address");
    const Value brand = service.objectForKey("brand");
    // A missing device type counts as 0 on both sides, so two records without one can still match.
    const std::int64_t deviceType = service.integerForKey("dtype").value_or(0);
    ListMatch match;
    const std::vector<Value>& records = services_.values();
    for (std::size_t index = 0; index < records.size(); ++index) {
        const Dictionary known = *records[index].asDictionary();
        // Records that still wait for their address (DNS-SD services before resolution) share none.
        const bool atAddress = !address.isNil() && known.objectForKey("address") == address;
        if (atAddress && !match.placeholder && known.objectForKey("placeholder")) {
            match.placeholder = index;
            continue;
        }
        if (atAddress) ++match.atAddress;
        // This test comes after the count above, so records of other kinds, and those that follow
        // an identity match, still count towards the limit per address.
        if (match.sameIdentity || known.integerForKey("dtype").value_or(0) != deviceType || known.objectForKey("brand") != brand) continue;
        // The key is tested for presence first; otherwise two records without a key would compare
        // equal and pass for the same device.
        const bool sameKey = key && DeviceNames::persistentKey(known) == key;
        if (atAddress && sameKey) match.sameIdentity = index;
        // Either half is enough: the same address with another key, or the same key at another
        // address, which is how a moved device finds its old entry.
        if (!match.sameKind && (atAddress || sameKey)) match.sameKind = index;
    }
    return match;
}

// Works in a fixed order: match against the list, take out the placeholder, then add, replace or
// keep the entry, and finally bring the configured devices into line.
void ServiceBrowser::reconcile(const MutableDictionary& service, bool vouchedByDescription) {
    const std::optional<std::string> address = service.stringForKey("address");
    const std::optional<std::string> key = DeviceNames::persistentKey(service);
    ListMatch match = matchInList(service, key);
    // Two limits apply, one for the whole list and one for each address. A record over either
    // limit stays out of the list, yet the resync at the end still runs for it if it has an
    // address.
    auto append = [&] {
        if (services_.count() < maximumServices && match.atAddress < maximumServicesPerAddress) {
            addService(service);
        } else {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDiscovery, "reconcileRecognizedService: no room for another device at %@", address);
        }
    };
    // With neither address nor key there is nothing to recognise an earlier entry by, and no
    // configured device could follow the record.
    if (!address && !key) {
        append();
        return;
    }
    const std::optional<std::string> brand = service.stringForKey("brand");
    const std::optional<std::string> model = service.stringForKey("model");
    const std::int64_t deviceType = service.integerForKey("dtype").value_or(0);

    // A placeholder at the address gives way, and is never the entry found.
    std::optional<std::size_t> existing = key && match.sameIdentity ? match.sameIdentity : match.sameKind;
    // An identity match is preferred to a match of kind. With two players of one brand at an
    // address, the one with the record's key is updated even if the other is listed first.
    if (match.placeholder) {
        services_.removeObjectAtIndex(*match.placeholder);
        publish();
        // The removal moves later entries up by one. With the placeholder at 2, an entry found at
        // 5 is now at 4, while one found at 1 stays where it was.
        if (existing && *existing > *match.placeholder) --*existing;
    }

    auto replaceExisting = [&] {
        services_.replaceObjectAtIndex(*existing, service);
        publishReplacement(*existing);
    };
    if (!existing) {
        append();
    } else {
        const Dictionary known = recordAt(services_, *existing);
        const std::int64_t knownType = known.integerForKey("type").value_or(0);
        const std::int64_t type = service.integerForKey("type").value_or(0);
        // A DirecTV record without a model is treated like a Media one, so it cannot displace an
        // entry whose model says more.
        const bool directTVMedia = brand == "DirecTV" && (!model || model->starts_with("Media"));
        // True when exactly one of the two has type 9. Such a pair is kept as two entries: a
        // listed 9 and a new 6 stand side by side, while 9 and 9, or 6 and 6, go on to the rules
        // below.
        if ((knownType == 9) != (type == 9)) {
            append();
        } else if (brand == "DirecTV" && startsWith(model, "Genie")) {
            // A Genie record does not replace the entry found, which may be another box at the
            // same address. The whole list is searched for its key, and it is added only if no
            // entry has it.
            bool keyListed = false;
            for (const Value& other : services_) keyListed = keyListed || DeviceNames::persistentKey(*other.asDictionary()) == key;
            if (!keyListed) append();
        } else if (directTVMedia && !startsWith(known.stringForKey("model"), "Media")) {
            // The listed box stays.
        } else if ((brand == "Oppo" || brand == "Roku") && known.objectForKey("model")) {
            // The listed player keeps the model its own page gave.
        } else if (deviceType == 23 && brand == "Samsung") {
            // Of the records such a television yields, only the media renderer's takes over the
            // entry; the others leave the list as it is.
            if (service.stringForKey("utype") == mediaRendererType) replaceExisting();
        } else if (knownType == 7 && type == 10) {
            // This holds in one direction only: a 10 joins a listed 7, but a 7 arriving after a
            // listed 10 goes on to the replacement below.
            append();
        } else {
            // The replacement takes over the whole entry, so a manifest already attached to the
            // old one is carried across first.
            if (const Value manifest = known.objectForKey("manifest"); !manifest.isNil()) MutableDictionary(service).setObject(manifest, "manifest");
            replaceExisting();
        }
    }
    // Reached even when the list was left alone or had no room, because configured devices must
    // follow a move whatever became of the entry.
    resyncService(service, key, vouchedByDescription);
}

// A datagram said a configured device is now somewhere else. Only the device's own page at that
// address can say so: its description, fetched from there, whose answer resyncs with the key it
// holds; for a Roku player the device information its reply already asked for (its serial number).
void ServiceBrowser::verifyClaimedMove(const Dictionary& service, const Dictionary& device) {
    const bool roku = service.stringForKey("brand") == "Roku";
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDiscovery,
                     "reconcileRecognizedService: a datagram from %@ claims the key of configured device %@; not moved until its "
                     "%s there answers with the same key",
                     service.objectForKey("address"), device.objectForKey("uuid"), roku ? "device information" : "description");
    // recogniseSSDP has already queued the device information request for this player, so asking
    // again would only repeat it.
    if (roku) return;
    if (const std::optional<std::string> location = service.stringForKey("R-LOCATION")) {
        fetchQueue().queueURL(*location, std::nullopt, std::nullopt, Value(), DescriptionRequestType::Description,
                              service.stringForKey("address"));
    }
}

// Walks the configured devices and updates those that carry the record's key. Changes are
// collected during the walk; address changes and resynced devices are announced after it, and the
// granules are synced last in one batch.
void ServiceBrowser::resyncService(const Dictionary& service, const std::optional<std::string>& persistent, bool vouchedByDescription) {
    const std::optional<std::string> address = service.stringForKey("address");
    if (!address) return;
    const std::optional<std::string> brand = service.stringForKey("brand");
    const std::optional<std::string> location = service.stringForKey("R-LOCATION");
    const std::optional<std::string> codeSet = service.stringForKey("csuuid");
    const Value port = service.objectForKey("port");
    MutableArray granules = MutableArray::make();
    std::map<std::string, Dictionary> resynced;  // device uuid -> the record before the change
    // The first change to a device stores a deep copy of it, and later changes leave that copy
    // alone. If address and port both change, there is one earlier record showing both old values,
    // and up to two granules.
    auto setDeviceValue = [&](const Dictionary& device, const Value& value, const char* key) {
        const std::string uuid = device.stringForKey("uuid").value_or("");
        if (!resynced.contains(uuid)) resynced.emplace(uuid, Value(device).deepCopy().asDictionary().value());
        if (auto granule = TovrinGranule::updateDeviceUUIDCreateGranuleForValue(uuid, value, key)) granules.addObject(*granule);
    };

    for (const Value& room : TovrinConfiguration::shared().roomsArray()) {
        const std::optional<Array> devices = room.objectForKey("devices").asArray();
        if (!devices) continue;
        for (const Value& entry : *devices) {
            const std::optional<Dictionary> device = entry.asDictionary();
            if (!device || !persistent || device->stringForKey("persistent") != persistent) continue;
            // The key alone is enough for "gc" devices and Serial modules; the others must also
            // agree on the brand. A record without a brand can therefore match only those two
            // sorts.
            if (device->stringForKey("method") != "gc" && !startsWith(device->stringForKey("module"), "Serial") &&
                (!brand || device->stringForKey("brand") != brand)) {
                continue;
            }
            const std::optional<std::string> oldAddress = device->stringForKey("address");
            if (oldAddress != address) {
                // An unspecified or link-local address is no place to reach a device, so the
                // configured one is kept. The port and renderer checks below still run.
                if (*address == "0.0.0.0" || address->starts_with("169.254.")) {
                    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDiscovery, "reconcileRecognizedService: Invalid address out of sync, not updating");
                } else if (!vouchedByDescription) {
                    // The rest of the loop body is skipped as well, so an unconfirmed claim
                    // changes neither the port nor the renderer URLs.
                    verifyClaimedMove(service, *device);
                    continue;
                } else {
                    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDiscovery, "reconcileRecognizedService: Address out of sync, updating %@ to %@ for %@",
                                     oldAddress, *address, *persistent);
                    // changedDevices_ outlives this call and holds one entry for each old address.
                    // A second device that shared the address gets its new value below but adds no
                    // further entry; a device that had no address adds none either.
                    bool listed = false;
                    for (const Value& change : changedDevices_) listed = listed || (oldAddress && change.objectForKey("old") == Value(*oldAddress));
                    if (oldAddress && !listed) {
                        changedDevices_.addObject(MutableDictionary::make({{"old", *oldAddress}, {"new", *address}, {"device", *device}}));
                    }
                    setDeviceValue(*device, Value(*address), "address");
                }
            }
            if (!port.isNil() && port != device->objectForKey("port") && isOneOf(device->stringForKey("codesetuuid"), portTrackingCodeSets)) {
                // A port that is zero or not a number is refused. In both cases the device is
                // finished here, without the renderer checks.
                if (port.asInteger().value_or(0) != 0) {
                    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDiscovery, "reconcileRecognizedService: Port out of sync, updating %@ to %@ for %@",
                                     device->objectForKey("port"), port, *persistent);
                    setDeviceValue(*device, port, "port");
                } else {
                    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDiscovery, "reconcileRecognizedService: Invalid port out of sync, not updating");
                }
                continue;
            }
            if (!location || !isOneOf(codeSet, rendererCodeSets)) continue;
            const std::optional<URL> url = URL::URLWithString(*location);
            if (!url) continue;
            bool rendererChanged = false;
            // A value the record lacks leaves the configured one in place, so a sparse record
            // cannot wipe a URL learned earlier.
            auto follow = [&](const Value& now, const char* deviceKey, const char* what) {
                if (now.isNil() || now == device->objectForKey(deviceKey)) return;
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDiscovery, "reconcileRecognizedService: %s out of sync, updating %@ to %@ for %@", what,
                                 device->objectForKey(deviceKey), now, *persistent);
                setDeviceValue(*device, now, deviceKey);
                rendererChanged = true;
            };
            // The UPnP port is followed only for devices that already have one, and only if the
            // location spells a port out. The URLs below are also filled in where the device had
            // none.
            if (device->objectForKey("uport") && url->port()) {
                follow(Value(static_cast<std::int64_t>(*url->port())), "uport", "UPnP Port");
            }
            follow(service.objectForKey("avtransportURL"), "avt", "AVT URL");
            follow(service.objectForKey("aveventURL"), "avte", "AVT Event URL");
            follow(service.objectForKey("renderingURL"), "render", "Render URL");
            // Posted once for each device, however many of the four values changed.
            if (rendererChanged) {
                NotificationCenter::defaultCenter().postNotificationName(upnpChangedNotification, Value(), *device, this);
            }
        }
    }

    // Each address change is announced once for the whole run.
    for (std::size_t index = 0; index < changedDevices_.count(); ++index) {
        const Dictionary change = *changedDevices_.objectAtIndex(index).asDictionary();
        // Announced entries stay in changedDevices_ with this mark, and later calls pass them
        // over.
        if (change.objectForKey("warned")) continue;
        MutableDictionary warned = change.mutableCopy();
        warned.setObject(true, "warned");
        // Marked before posting, so an observer whose work leads back into this method does not
        // set off the same announcement again.
        changedDevices_.replaceObjectAtIndex(index, warned);
        MutableDictionary moved = change.dictionaryForKey("device")->mutableCopy();
        moved.setObject(change.objectForKey("new"), "address");
        NotificationCenter::defaultCenter().postNotificationName(addressChangedNotification, Value(), moved.copy(), this);
    }
    // Observers get the record as it was before the changes, once for each device even when
    // several values changed.
    for (const auto& [uuid, before] : resynced) {
        NotificationCenter::defaultCenter().postNotificationName(deviceResyncedNotification, Value(), before, this);
    }
    if (!granules.empty()) TovrinGranule::syncGranules(granules);
}
