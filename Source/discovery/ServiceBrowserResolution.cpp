// ServiceBrowser: a DNS-SD service resolved. Its record gets the address and the TXT entries, the
// names and models its brand puts there, and gives way to (or removes) the records of the other
// services the same box or computer advertises.
#include <algorithm>

#include "config/KnownCodeSets.h"
#include "discovery/DeviceNames.h"
#include "discovery/ServiceBrowserListeners.h"
#include "foundation/FormatNumbers.h"
#include "foundation/StringDecoding.h"

namespace {

// A TXT record can hold thousands of tiny entries; a device needs a handful.
constexpr std::size_t resolutionMaximumTXTEntries = 64;

bool resolutionStartsWith(const Dictionary& record, const char* key, std::string_view prefix) {
    const std::optional<std::string> text = record.stringForKey(key);
    return text && text->starts_with(prefix);
}

// "model" from a TiVo's TSN or platform, as every record that no brand rule names gets it.
void resolutionTiVoModel(MutableDictionary& record) {
    // The TSN is tested before the platform, so a unit with both an A9 TSN and a Series platform
    // is a Mini.
    if (resolutionStartsWith(record, "R-TSN", "A9")) {
        record.setObject("Mini", "model");
    } else if (const std::optional<std::string> platform = record.stringForKey("R-platform")) {
        // Cuts the four characters of "tcd/": "tcd/Series4" becomes "Series4".
        if (platform->starts_with("tcd/Series")) record.setObject(platform->substr(4), "model");
        else if (platform->starts_with("tcd/VM")) record.setObject("Virgin", "model");
    }
}

}  // namespace

// Finds the record made for the service, fills in address and TXT entries, applies the brand rules
// that read them, then settles which of the records at that address stay. A branch that removes
// the record itself returns at once, so it is neither reported nor resynced.
void ServiceBrowser::netServiceDidResolveAddress(DNSSDNetService& service) {
    const Value identity(service.recordEntry());
    auto isTheService = [&](const Value& r) { return r.objectForKey("netservice") == identity; };
    const auto found = std::find_if(services_.begin(), services_.end(), isTheService);
    if (found == services_.end()) return;
    // Must stay the list's own dictionary and not a copy: remove and atAddressOfType recognise it
    // by identity.
    MutableDictionary record = *found->asMutableDictionary();
    std::optional<std::string> address;
    for (const Bytes& socketAddress : service.addresses()) {
        // An IPv4 socket address has 16 bytes, an IPv6 one 28; the first of 16 is taken, and
        // without one the record is left as it was.
        if (socketAddress.size() != 16) continue;
        address = DNSSDNetService::ipv4AddressOf(socketAddress);
        break;
    }
    if (!address) return;
    const std::int64_t type = record.integerForKey("type").value_or(0);
    // Taken before the address and the TXT entries go into the record; resyncService gets this key
    // at the end unless the media-remote branch replaces it.
    std::optional<std::string> key = DeviceNames::persistentKey(record);
    if (!address->empty()) record.setObject(*address, "address");
    std::size_t copied = 0;
    for (const auto& [txtKey, value] : DNSSDNetService::dictionaryFromTXTRecordData(service.TXTRecordData())) {
        // Only stored entries count towards the limit: of 10 empty and 70 readable ones, 64 of the
        // readable are kept.
        if (value.empty() || copied == resolutionMaximumTXTEntries) continue;
        if (const std::optional<std::string> text = stringWithData(value, StringEncoding::UTF8)) {
            // The prefix keeps advertised names apart from the browser's own keys: an entry called
            // address is stored as R-address and leaves the host alone.
            record.setObject(*text, "R-" + txtKey);
            ++copied;
        }
    }

    // Removes a record of the list (looked up again: a removal sorts the list).
    auto remove = [&](const Value& victim) {
        const auto at = std::find_if(services_.begin(), services_.end(), [&](const Value& r) { return r.isIdenticalTo(victim); });
        if (at != services_.end()) removeServiceAtIndex(static_cast<std::size_t>(at - services_.begin()));
    };
    auto atAddressOfType = [&](std::int64_t wanted) -> Value {
        for (const Value& other : services_) {
            if (!other.isIdenticalTo(record) && other.objectForKey("address") == Value(*address) && other.objectForKey("type").asInteger() == wanted) {
                return other;
            }
        }
        return Value();
    };

    const std::optional<std::string> brand = record.stringForKey("brand");
    if (type == 20 && brand == "Google") {
        if (const Value model = record.objectForKey("R-md"); !model.isNil()) record.setObject(model, "model");
        else record.removeObjectForKey("model");
    } else if (type == 6 && brand == "Vizio") {
        if (const std::optional<std::string> name = record.stringForKey("R-name"); name && !name->empty()) record.setObject(*name, "name");
        if (const Value model = record.objectForKey("R-mdl"); !model.isNil()) record.setObject(model, "model");
        if (const std::optional<std::string> port = record.stringForKey("R-hsp")) record.setObject(integerValue(*port), "port");
    } else if (type == 9) {
        // The TSN decides first, so an A9 unit on a tcd/VM platform stays listed as a Mini; other
        // units on that platform are dropped.
        if (resolutionStartsWith(record, "R-TSN", "A9")) {
            record.setObject("Mini", "model");
        } else if (resolutionStartsWith(record, "R-platform", "tcd/VM")) {
            remove(record);
            return;
        } else {
            record.setObject("Bolt/Roamio", "model");
        }
    } else if (type == 18 && brand == "Amazon") {
        if (const Value name = record.objectForKey("R-n"); !name.isNil()) record.setObject(name, "name");
        else record.removeObjectForKey("name");
    } else if (type != 20 && type != 18) {
        resolutionTiVoModel(record);
    }

    // A placeholder at the address gives way.
    for (const Value& other : services_) {
        if (!other.objectForKey("placeholder").isNil() && other.objectForKey("address") == Value(*address)) {
            remove(other);
            // The removal changes the list under the loop, so it has to end here.
            break;
        }
    }

    bool reported = false;  // the list was reloaded instead of the record being reported
    // At one address a type 7 record displaces a type 10 and yields to a type 9.
    if (type == 7) {
        if (const Value video = atAddressOfType(10); !video.isNil()) remove(video);
        if (!atAddressOfType(9).isNil()) {
            remove(record);
            return;
        }
    } else if (type == 9) {
        // The services may resolve in either order, so a type 9 that comes second removes the type
        // 7 already listed.
        if (const Value remote = atAddressOfType(7); !remote.isNil()) remove(remote);
    } else if (type == 10) {
        if (!atAddressOfType(7).isNil() || !atAddressOfType(9).isNil()) {
            remove(record);
            return;
        }
    } else if (type == 11) {
        const std::optional<std::string> deviceType = record.stringForKey("R-DvTy");
        if (deviceType && deviceType->starts_with("AppleTV")) record.setObject("Apple TV", "model");
        if (const Value controlName = record.objectForKey("R-CtlN"); !controlName.isNil()) record.setObject(controlName, "name");
        // Only the bare text AppleTV keeps its record here; a longer one such as AppleTV3,1 loses
        // it.
        if (deviceType && deviceType->starts_with("AppleTV") && *deviceType != "AppleTV") {
            remove(record);
            return;
        }
        // One record per computer: touch-able before DAAP before DACP.
        std::vector<Value> sharing;
        // Collected first, because the removals below would disturb a loop over services_.
        for (const Value& other : services_) {
            if (other.objectForKey("address") == Value(*address) && !other.objectForKey("DACP-priority").isNil()) sharing.push_back(other);
        }
        if (sharing.size() >= 2) {
            // The lowest number comes first and equal ones keep their list order: of priorities 2,
            // 1 and 3, the record with 1 stays and the other two go.
            std::stable_sort(sharing.begin(), sharing.end(), [](const Value& a, const Value& b) {
                return a.objectForKey("DACP-priority").asInteger().value_or(0) < b.objectForKey("DACP-priority").asInteger().value_or(0);
            });
            for (std::size_t index = 1; index < sharing.size(); ++index) {
                // Looked up again each time, since an earlier removal shifts the positions.
                const auto at = std::find_if(services_.begin(), services_.end(), [&](const Value& r) { return r.isIdenticalTo(sharing[index]); });
                if (at != services_.end()) services_.removeObjectAtIndex(static_cast<std::size_t>(at - services_.begin()));
            }
        }
        // Verifies the survivor, which need not be the record that just resolved.
        for (const Value& other : services_) {
            if (other.objectForKey("address") == Value(*address) && !other.objectForKey("DACP-priority").isNil()) {
                verifyRecognizedService(*other.asDictionary());
                break;
            }
        }
        if (sharing.size() >= 2) {
            delegateReloadServices();
            // The resolved record may be among those removed, so updateService must not get it;
            // the reload covers the change.
            reported = true;
        }
    } else if (type == 20 && service.type() == "_mediaremotetv._tcp.") {
        const std::string uniqueIdentifier = record.stringForKey("R-UniqueIdentifier").value_or("");
        const bool simulator = record.stringForKey("R-ModelName") == "Mac" && record.stringForKey("R-Name") == "iOS Simulator";
        if (uniqueIdentifier.empty() || record.stringForKey("R-AllowPairing") != "YES" || simulator) {
            remove(record);
            return;
        }
        record.setObject(uniqueIdentifier, "persistent");
        record.setObject(kCodeSetAppleTVMediaRemote, "csuuid");
        if (service.port() != 0 && Value(service.port()) != record.objectForKey("port")) record.setObject(service.port(), "port");
        if (!service.name().empty()) record.setObject(service.name(), "name");
        // Comes after the identifier and port are set, since the migration copies both into the
        // configured devices.
        migrateDevicesMatchingService(record);
        delegateReloadServices();
        reported = true;
        // resyncService must get the identifier now stored as persistent, not the key computed at
        // the start.
        key = uniqueIdentifier;
    } else if (type == 6 && (brand == "XBMC" || brand == "Indigo" || brand == "Kodi")) {
        if (service.port() != 0) record.setObject(service.port(), "port");
        // Among these brands port 3005 marks Plex, so brand, model and code set are replaced
        // together.
        if (service.port() == 3005) {
            record.setObject("Plex", "brand");
            record.setObject("Home Theater", "model");
            record.setObject(kCodeSetPlexHomeTheater, "csuuid");
        }
    }
    if (!reported) updateService(record);
    resyncService(record, key, /*vouchedByDescription=*/false);
}
