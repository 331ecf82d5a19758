// ServiceBrowser: what arrives on the SSDP sockets. Searches are answered, replies and
// announcements become service records or description fetches, good-byes and expired
// announcements remove the records of the devices that made them.
#include <algorithm>
#include <cctype>

#include "discovery/DeviceNames.h"
#include "discovery/SSDPMessage.h"
#include "discovery/ServiceBrowser.h"
#include "foundation/FormatNumbers.h"
#include "foundation/StringDecoding.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/SocketHelper.h"
#include "platform/Format.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace {

// The letters and digits of a text, upper-cased: how keys and UDNs are compared.
std::string keyCharacters(std::string_view text) {
    std::string result;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) result.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return result;
}

// Whether a record stands for the device an announcement names ("uuid:..." of its USN): the same
// USN, or a persistent key that ends the announcement's identity (a serial after "uuid:roku:ecp:",
// the last group of a UDN).
bool recordIsAnnouncedBy(const Dictionary& record, const std::string& identity) {
    if (const std::optional<std::string> usn = record.stringForKey("R-USN")) {
        if (const std::optional<std::string> own = SSDPMessage::deviceIdentity(*usn); own && keyCharacters(*own) == keyCharacters(identity)) {
            return true;
        }
    }
    const std::optional<std::string> key = DeviceNames::persistentKey(record);
    if (!key) return false;
    const std::string wanted = keyCharacters(*key);
    const std::string announced = keyCharacters(identity);
    return wanted.size() >= 6 && announced.ends_with(wanted);
}

}  // namespace

void ServiceBrowser::sbMessage(const Bytes& bytes, const std::string& address, std::uint16_t port) {
    const std::string text = stringWithData(bytes, StringEncoding::ISOLatin1).value_or("");
    MutableDictionary record = MutableDictionary::make({{"address", address}});
    SSDPMessage::readHeaders(text, record);
    const bool reply = SSDPMessage::isReply(text);
    if (!reply && SSDPMessage::isSearch(text)) {
        // Only searches from the hub's own network are answered: a reply is no use elsewhere, and
        // it must not be sent to whatever address a forged search names.
        if (SSDPMessage::answersSearch(record) && SocketHelper::hostIPAddressIsOnLocalNetwork(address)) {
            sendSSDPResponse(address, port, advertisedPort);
        }
        return;
    }
    const std::optional<std::string> nts = record.stringForKey("R-NTS");
    const std::string target = record.stringForKey("R-ST").value_or(record.stringForKey("R-NT").value_or(""));
    if (nts == "ssdp:byebye") {
        if (const std::optional<std::string> usn = record.stringForKey("R-USN")) {
            if (const std::optional<std::string> identity = SSDPMessage::deviceIdentity(*usn)) {
                announcements_.erase({address, *identity});
                removeServicesAnnouncedBy(address, *identity, "said good-bye");
            }
        }
        return;
    }
    if (!(reply && !nts) && nts != "ssdp:alive") return;
    noteAnnouncement(address, record);
    const bool recognised = recogniseSSDP(record, target);
    feedTargetedSearches(record, target);
    if (recognised) reconcile(record, /*vouchedByDescription=*/false);
}

// The recognition rules of SSDP replies and announcements; true when the record is a device.
bool ServiceBrowser::recogniseSSDP(MutableDictionary& record, const std::string& target) {
    const std::string address = *record.stringForKey("address");
    const std::optional<std::string> contentType = record.stringForKey("R-CONTENT-TYPE");
    if (target == "roku:ecp") {
        const std::string usn = record.stringForKey("R-USN").value_or("");
        if (usn.size() < 26) return false;
        record.setObject(usn.substr(14), "persistent");
        record.setObject("Roku", "brand");
        record.setObject(13, "dtype");
        record.setObject(6, "type");
        record.setObject(8060, "port");
        // With the reply's record: the player's answer there is what may move a configured player.
        fetchQueue().queueURL(stringWithFormat("http://%@:8060/query/device-info", address), std::nullopt, std::nullopt, Value(record.copy()),
                              DescriptionRequestType::RokuDeviceInfo, address);
        return true;
    }
    if (contentType == "plex/media-player" || contentType == "plex/media-server") {
        const bool server = contentType == "plex/media-server";
        record.setObject(record.objectForKey("R-RESOURCE-IDENTIFIER"), "persistent");
        record.setObject("Plex", "brand");
        record.setObject(server ? "Media Server" : "Media Player", "model");
        record.setObject(server ? 1 : 13, "dtype");
        record.setObject(6, "type");
        record.setObject(record.objectForKey("R-NAME"), "name");
        record.setObject(record.objectForKey("R-VERSION"), "version");
        if (const std::optional<std::string> port = record.stringForKey("R-PORT")) {
            record.setObject(integerValue(*port), "port");
        } else if (server) {
            record.setObject(32400, "port");
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDiscovery, "assigning default Plex Media Server port to service %@", record);
        }
        if (!server) return true;
        // Media servers belong to the media-server integration, which takes them from this notification.
        NotificationCenter::defaultCenter().postNotificationName(plexMediaServerNotification, Value(), record.copy());
        return false;
    }
    if (target == "upnp:rootdevice" || target == "urn:schemas-upnp-org:device:Basic:1" || target == "urn:Belkin:service:basicevent:1" ||
        target == "urn:dial-multiscreen-org:device:dial:1") {
        if (const std::optional<std::string> location = record.stringForKey("R-LOCATION")) {
            const bool dial = target == "urn:dial-multiscreen-org:device:dial:1";
            fetchQueue().queueURL(*location, std::nullopt, std::nullopt, Value(),
                                  dial ? DescriptionRequestType::DIALDescription : DescriptionRequestType::Description, address);
        }
    }
    return false;
}

// --- Announcements and their lifetimes --------------------------------------------------------

void ServiceBrowser::noteAnnouncement(const std::string& address, const Dictionary& record) {
    const std::optional<std::string> usn = record.stringForKey("R-USN");
    const std::optional<std::string> cacheControl = record.stringForKey("R-CACHE-CONTROL");
    if (!usn || !cacheControl) return;
    const std::optional<std::string> identity = SSDPMessage::deviceIdentity(*usn);
    const std::optional<std::int64_t> maxAge = SSDPMessage::maxAge(*cacheControl);
    if (!identity || !maxAge) return;
    const std::pair<std::string, std::string> key{address, *identity};
    if (!announcements_.contains(key) && announcements_.size() >= maximumAnnouncements) return;
    const Date expiry = Date::dateWithTimeIntervalSinceReferenceDate(Date::now().timeIntervalSinceReferenceDate() + static_cast<double>(*maxAge));
    announcements_[key] = expiry;
    if (!expiryTimer_ || !expiryTimer_->isValid() || expiry < expiryTimer_->fireDate()) updateExpiryTimer();
}

// One timer, due at the earliest expiry.
void ServiceBrowser::updateExpiryTimer() {
    if (announcements_.empty()) {
        if (expiryTimer_) expiryTimer_->invalidate();
        expiryTimer_.reset();
        return;
    }
    Date earliest = announcements_.begin()->second;
    for (const auto& [key, expiry] : announcements_) earliest = std::min(earliest, expiry);
    if (!expiryTimer_ || !expiryTimer_->isValid()) {
        expiryTimer_ = Timer::scheduledTimer(loop_, 0, false, [this](Timer&) { expireAnnouncements(); });
    }
    expiryTimer_->setFireDate(earliest);
}

void ServiceBrowser::expireAnnouncements() {
    const Date now = Date::now();
    std::vector<std::pair<std::string, std::string>> expired;
    for (const auto& [key, expiry] : announcements_) {
        if (expiry <= now) expired.push_back(key);
    }
    for (const auto& key : expired) {
        announcements_.erase(key);
        removeServicesAnnouncedBy(key.first, key.second, "was not announced again within its max-age");
    }
    if (expiryTimer_) expiryTimer_->invalidate();
    expiryTimer_.reset();
    updateExpiryTimer();
}

void ServiceBrowser::removeServicesAnnouncedBy(const std::string& address, const std::string& identity, const char* why) {
    auto announced = [&](const Value& service) {
        return service.objectForKey("address") == Value(address) && service.objectForKey("placeholder").isNil() &&
               recordIsAnnouncedBy(*service.asDictionary(), identity);
    };
    // A removal sorts the list again, so each search starts from the top.
    for (auto found = std::find_if(services_.begin(), services_.end(), announced); found != services_.end();
         found = std::find_if(services_.begin(), services_.end(), announced)) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDiscovery, "removing %@ at %@: it %s", identity, address, why);
        removeServiceAtIndex(static_cast<std::size_t>(found - services_.begin()));
    }
}
