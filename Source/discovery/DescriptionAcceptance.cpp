/*
 * Decides, by brand, whether a device found through its UPnP description is kept, and completes
 * its service record. applyBrandRules takes a snapshot of the deciding facts, stores the
 * description URL and hands both to applyRules, which picks the brand's rule. A rule edits the
 * record in place, mostly its connection type, port and device type, and may queue a further
 * request for the caller to send. Rules test the snapshot for the original values but read some
 * fields from the live record, so the order of reads and writes inside a rule matters.
 */
#include "discovery/DescriptionAcceptance.h"

#include <algorithm>

#include "discovery/ServiceRecordKeys.h"
#include "foundation/StringHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Format.h"

namespace K = ServiceRecordKey;

namespace {

// Accept and Reject are final. NoMatch means that no rule claimed the device; it lets applyRules
// go on after the Onkyo rule, and the device is refused if nothing else claims it.
enum class Verdict { Accept, Reject, NoMatch };

// Overwrites both fields, so a rule that wants to keep an earlier type or port must test for it
// first.
void setConnection(MutableDictionary& service, std::int64_t connectionType, std::int64_t port) {
    service.setObject(connectionType, K::type);
    service.setObject(port, K::port);
}

void logDiscarding(const char* line) { TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDiscovery, "%@", line); }

// What the rules read once, before any of them changes the record.
struct DescriptionFacts {
    // A missing brand or UPnP type becomes an empty text, which equals none of the names tested.
    // Model and device type stay optional, because the rules depend on whether they are present.
    std::string brand;
    std::optional<std::string> model;
    std::optional<std::int64_t> deviceType;
    std::string upnpDeviceType;

    explicit DescriptionFacts(const MutableDictionary& service)
        : brand(service.stringForKey(K::brand).value_or("")),
          model(service.stringForKey(K::model)),
          deviceType(service.objectForKey(K::deviceType).asInteger()),
          upnpDeviceType(service.stringForKey(K::upnpDeviceType).value_or("")) {}
    // Looks at the live record, not the snapshot, so a rule has to ask before it calls
    // setConnection.
    bool hasType(const MutableDictionary& service) const { return bool(service.objectForKey(K::type)); }
};

// A device type already present is kept. Without one, the Basic:1 UPnP type gives 16, a model such
// as BDP-450 gives 2, and other devices are refused. The model is dereferenced untested, so
// applyRules must have checked that it is there.
Verdict pioneer(MutableDictionary& service, const DescriptionFacts& facts) {
    if (!facts.deviceType) {
        if (facts.upnpDeviceType == "urn:schemas-upnp-org:device:Basic:1") {
            service.setObject(16, K::deviceType);
        } else if (facts.model->starts_with("BDP-")) {
            service.setObject(2, K::deviceType);
        } else {
            logDiscarding("parseUPnPXML: unknown Pioneer device, discarding");
            return Verdict::Reject;
        }
    }
    setConnection(service, 7, 8102);
    return Verdict::Accept;
}

// With the extended control service the connection is set in either case, but device type and code
// set are filled in only when the record had no connection type. Without that service, a record
// that has a type stays as it is.
Verdict yamaha(MutableDictionary& service, const DescriptionFacts& facts) {
    // Read before setConnection writes the type, or the answer would no longer describe the
    // incoming record.
    const bool noTypeYet = !facts.hasType(service);
    if (service.stringForKey(K::yamahaSpecType) == "urn:schemas-yamaha-com:service:X_YamahaExtendedControl:1") {
        if (noTypeYet) {
            service.setObject(16, K::deviceType);
            service.setObject(kCodeSetYamahaExtendedControl, K::codeSetUUID);
        }
        setConnection(service, 6, 80);
    } else if (noTypeYet) {
        setConnection(service, 6, 80);
    }
    return Verdict::Accept;
}

Verdict onkyo(MutableDictionary& service, const DescriptionFacts& facts) {
    const std::string& model = *facts.model;
    static constexpr std::string_view receiverSeries[] = {"TX-", "PR-", "VSX-", "SC-", "DRC-", "DRX-", "DTM-"};
    // The series may stand anywhere in the text, since the model can begin with the brand name.
    const bool receiverModel = std::any_of(std::begin(receiverSeries), std::end(receiverSeries),
                                           [&](std::string_view part) { return r_containsString(model, part); });
    // An absent device type also differs from 16, so a device without one gets through only by its
    // model.
    if (facts.deviceType != 16 && !receiverModel) return Verdict::NoMatch;
    if (!facts.deviceType) {
        service.setObject(16, K::deviceType);
        // Compared with the model as received, before the cleaning below changes it.
        if (service.stringForKey(K::friendlyName) == model) service.removeObjectForKey(K::friendlyName);
        std::string cleaned = model;
        if (cleaned.starts_with("Onkyo ")) {
            cleaned.erase(0, 6);
        } else if (cleaned.starts_with("Integra ")) {
            cleaned.erase(0, 8);
        }
        const auto blank = cleaned.find(' ');
        // Cuts a long description down to its first word. Onkyo TX-NR636 7.2-Channel loses its
        // brand, leaving 20 characters with a blank at 8, and becomes TX-NR636. TX-8050 Network
        // Receiver has its blank at 7 and stays whole.
        if (blank != std::string::npos && blank >= 8 && blank <= 10 && cleaned.size() >= 15) cleaned.resize(blank);
        // A model that was nothing but the brand prefix cleans to an empty text, and the old model
        // is kept.
        if (!cleaned.empty()) service.setObject(cleaned, K::model);
    }
    if (!facts.hasType(service)) setConnection(service, 15, 60128);
    return Verdict::Accept;
}

// Samsung televisions by the year tag of their capabilities, newest first.
struct SamsungYear {
    // Either tag selects the row.
    std::string_view tags[2];
    const char* droppedLine;
    std::int64_t connectionType;
    std::int64_t port;
    const char* codeSet;
    const char* acceptedLine;
    // Whether samsung queues the API request after accepting the device.
    bool asksForAPI;
};

// The first matching row wins, so capabilities that carry tags of two rows take the newer one.
// Keep the order when adding a row.
constexpr SamsungYear samsungYears[] = {
    {{"Y2018", "Y2019"}, "parseUPnPXML: dropping Samsung non-DMR location 1", 16, 8002, kCodeSetSamsungTV2018,
     "parseUPnPXML: Samsung TV discovery apiv2 auth: ", true},
    {{"Y2016", "Y2017"}, "parseUPnPXML: dropping Samsung non-DMR location 2", 16, 8001, kCodeSetSamsungTV2016,
     "parseUPnPXML: Samsung TV discovery apiv2: ", true},
    {{"Y2014", "Y2015"}, "parseUPnPXML: dropping Samsung non-DMR location 3", 17, 8000, kCodeSetSamsungTV2014,
     "parseUPnPXML: Samsung TV discovery socketIO: ", false},
};

Verdict samsung(MutableDictionary& service, const DescriptionFacts& facts, std::vector<FollowUpRequest>* followUps) {
    // Only types 23 and 2 are examined further; others are accepted with the record unchanged.
    if (facts.deviceType != 23 && facts.deviceType != 2) return Verdict::Accept;
    const std::string caps = service.stringForKey(K::caps).value_or("");
    const bool display = service.stringForKey(K::dlnaCategory).value_or("").starts_with("Display.TV");
    for (const SamsungYear& year : samsungYears) {
        if (facts.deviceType != 23 || (!r_containsString(caps, year.tags[0]) && !r_containsString(caps, year.tags[1]))) continue;
        // The year matches, but this description is not the one of the display part, so it is
        // refused and the record gets no connection from it.
        if (!display) {
            logDiscarding(year.droppedLine);
            return Verdict::Reject;
        }
        setConnection(service, year.connectionType, year.port);
        service.setObject(year.codeSet, K::codeSetUUID);
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDiscovery, "%@%@", year.acceptedLine, service);
        if (year.asksForAPI) {
            // The request goes to port 8001 for both rows that ask, including the one whose
            // connection uses 8002.
            followUps->push_back({stringWithFormat("http://%@:8001/api/v2/", service.stringForKey(K::address).value_or("")),
                                  DescriptionRequestType::SamsungAPIInfo, {}, {}});
        }
        return Verdict::Accept;
    }
    // Reached by type 2, and by type 23 when none of the year tags is found.
    logDiscarding("parseUPnPXML: unknown Samsung device, discarding");
    return Verdict::Reject;
}

// Type 23 gets port 55000 even if the record names another port; for other types a port already
// present is kept and 80 is the fallback.
Verdict panasonic(MutableDictionary& service, const DescriptionFacts& facts) {
    if (facts.deviceType == 23) {
        service.setObject(55000, K::port);
    } else if (!service.objectForKey(K::port)) {
        service.setObject(80, K::port);
    }
    service.setObject(6, K::type);
    return Verdict::Accept;
}

Verdict sony(MutableDictionary& service, const DescriptionFacts& facts) {
    const std::string& model = *facts.model;
    // Tested before the device type, so a player with this model text gets port 52323 whatever its
    // type. The local model refers to the snapshot and outlives the removal from the record.
    if (model == "Blu-ray Disc Player") {
        service.setObject(52323, K::port);
        service.removeObjectForKey(K::model);
        service.setObject(6, K::type);
    } else if (facts.deviceType == 23) {
        setConnection(service, 6, 80);
    } else if (facts.deviceType != 16) {
        if (!service.objectForKey(K::port)) service.setObject(80, K::port);
        service.setObject(6, K::type);
    } else if (r_containsString(model, "DN1070") || r_containsString(model, "DN1080")) {
        service.setObject(7, K::type);
    } else if (r_containsString(model, "DN1030")) {
        setConnection(service, 6, 8080);
    } else {
        setConnection(service, 3, 33335);
    }
    return Verdict::Accept;
}

// The model may be missing here; it then counts as empty and matches neither test. The four listed
// models must match exactly to queue the locations request, while device type and connection are
// set for the whole brand.
Verdict directv(MutableDictionary& service, const DescriptionFacts& facts, std::vector<FollowUpRequest>* followUps) {
    const std::string model = facts.model.value_or("");
    if (model.starts_with("Media")) {
        service.removeObjectForKey(K::model);
    } else if (model == "HR34" || model == "HR44" || model == "HR54" || model == "HS17") {
        followUps->push_back({stringWithFormat("http://%@:8080/info/getLocations", service.stringForKey(K::address).value_or("")),
                              DescriptionRequestType::DirecTVLocations, {}, {}});
    }
    service.setObject(18, K::deviceType);
    setConnection(service, 6, 8080);
    return Verdict::Accept;
}

// Matched by the brand MiCasaVerde, which it replaces with Vera, a brand applyRules has no rule
// for. Two exact friendly names give Plus and Edge; other names, or none, give Home.
Verdict vera(MutableDictionary& service) {
    service.setObject("Vera", K::brand);
    service.setObject(kCodeSetVera, K::codeSetUUID);
    const std::string friendlyName = service.stringForKey(K::friendlyName).value_or("");
    service.setObject(friendlyName == "MiOS 50002669" ? "Plus" : friendlyName == "MiOS 45001302" ? "Edge" : "Home", K::model);
    return Verdict::Accept;
}

Verdict dish(MutableDictionary& service, const DescriptionFacts& facts, std::vector<FollowUpRequest>* followUps) {
    if (r_containsString(facts.model.value_or(""), "Joey")) {
        // applyBrandRules has stored this URL before the rules run. Only its /device.xml part is
        // exchanged for the control path, so host and port stay the same.
        const std::string location = service.stringForKey(K::descriptionLocation).value_or("");
        followUps->push_back({stringByReplacingOccurrencesOfString(location, "/device.xml", "/upnp/control/EchostarService"),
                              DescriptionRequestType::DishLinkedReceiver, std::string("POST"),
                              DescriptionAcceptance::linkedReceiverSOAPBody()});
    }
    return Verdict::Accept;
}

// The first rule that fits decides. Several rules dereference the model without a test, so the
// model conditions here are their precondition. A known brand that lacks a needed fact, such as
// Pioneer without a model, falls through to NoMatch.
Verdict applyRules(MutableDictionary& service, const DescriptionFacts& facts, std::vector<FollowUpRequest>* followUps) {
    const std::string& brand = facts.brand;
    const bool model = facts.model.has_value();
    const bool deviceType = facts.deviceType.has_value();
    if (brand == "Pioneer" && model) return pioneer(service, facts);
    if (brand == "Yamaha" && model && (facts.deviceType == 16 || facts.deviceType == 13)) return yamaha(service, facts);
    if (brand == "Denon" && model) {
        if (facts.deviceType == 16) {
            setConnection(service, 7, 23);
            return Verdict::Accept;
        }
        // Other Denon devices pass only with this UPnP type, and get no connection here.
        return facts.upnpDeviceType == "urn:schemas-denon-com:device:AiosDevice:1" ? Verdict::Accept : Verdict::Reject;
    }
    if (brand == "Marantz" && model) {
        if (facts.deviceType != 16) return Verdict::Reject;
        setConnection(service, 7, 23);
        return Verdict::Accept;
    }
    if ((brand == "Onkyo" || brand == "Integra") && model) {
        if (Verdict verdict = onkyo(service, facts); verdict != Verdict::NoMatch) return verdict;
    }
    if (brand == "Samsung" && model) return samsung(service, facts, followUps);
    if (brand == "Panasonic" && model && deviceType) return panasonic(service, facts);
    if (brand == "Sony" && deviceType && model) return sony(service, facts);
    if (brand == "DirecTV") return directv(service, facts, followUps);
    if (brand == "Western Digital") {
        service.setObject(13, K::deviceType);
        setConnection(service, 6, 3388);
        return Verdict::Accept;
    }
    if (brand == "Sonos") {
        // The order matters: the old persistent value moves to the name before the serial number
        // takes its place.
        if (auto persistent = service.stringForKey(K::persistent)) service.setObject(*persistent, K::name);
        if (auto serial = service.stringForKey(K::serial)) service.setObject(*serial, K::persistent);
        return Verdict::Accept;
    }
    if ((brand == "LG" || brand == "Hikvision") && deviceType) return Verdict::Accept;
    if (brand == "MiCasaVerde") return vera(service);
    if (brand == "Insteon" || brand == "Philips" || brand == "Oppo") return Verdict::Accept;
    if (brand == "Dish" && deviceType) return dish(service, facts, followUps);
    if (deviceType && (brand == "Logitech" || brand == "Belkin" || brand == "Universal Devices" || brand == "Sharp" ||
                       brand == "Amazon" || brand == "SiliconDust")) {
        return Verdict::Accept;
    }
    return Verdict::NoMatch;
}

}  // namespace

bool DescriptionAcceptance::applyBrandRules(MutableDictionary& service, const std::string& descriptionURL,
                                            std::vector<FollowUpRequest>* followUps) {
    const DescriptionFacts facts(service);
    // A record needs a persistent value to be considered; MiCasaVerde is the one brand excused.
    if (!service.objectForKey(K::persistent) && facts.brand != "MiCasaVerde") return false;
    service.setObject(descriptionURL, K::descriptionLocation);
    // Collected locally, so the rules have a list to fill even when the caller passes null, and a
    // refused device leaves the caller's list alone. On acceptance the caller's list is replaced,
    // not extended.
    std::vector<FollowUpRequest> requests;
    const Verdict verdict = applyRules(service, facts, &requests);
    if (verdict == Verdict::NoMatch) logDiscarding("parseUPnPXML: unknown device, discarding");
    // A refused record is not rolled back: it still holds the description URL written above.
    if (verdict != Verdict::Accept) return false;
    if (followUps) *followUps = std::move(requests);
    return true;
}

// Body of the POST that dish queues for a Joey: a fixed envelope with one call and no arguments.
std::string DescriptionAcceptance::linkedReceiverSOAPBody() {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
           "<s:Body><u:GetEchostarLinkedReceiverID xmlns:u=\"urn:schemas-echostar-com:service:EchostarService:1\">"
           "</u:GetEchostarLinkedReceiverID></s:Body></s:Envelope>";
}
