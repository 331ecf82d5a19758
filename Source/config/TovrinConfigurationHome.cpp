// The home's display fields and the remote-access part of the document. Readers take the published
// snapshot (immutable, so no lock is needed and the copies handed out never change); every write
// is a granule, applied under the configuration lock, saved and announced.

#include "config/TovrinApplication.h"
#include "config/TovrinConfigManager.h"
#include "config/TovrinConfigMetadata.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

namespace {

// Readers and granule writes share these keys, and saved documents hold them, so changing one here
// would leave the stored value unread.
constexpr const char* kHomeName = "homeName";
constexpr const char* kHomeDescription = "homeDescription";
constexpr const char* kHomeLatitude = "homeLatitude";
constexpr const char* kHomeLongitude = "homeLongitude";
constexpr const char* kRemoteAccess = "remoteAccess";

// Folds missing text and empty text into one answer, nothing, so that callers test for "not set"
// in a single way.
std::optional<std::string> nonEmptyString(const Value& value) {
    auto text = value.asString();
    if (!text || text->empty()) return std::nullopt;
    return text;
}

// The opposite direction for writes and log lines: nothing and "" both become the nil Value, so an
// empty string is not stored as a name or description.
Value storedOrNil(const std::optional<std::string>& text) { return text && !text->empty() ? Value(*text) : Value(); }

}  // namespace

// --- Home fields --------------------------------------------------------------------------------

std::optional<std::string> TovrinConfiguration::homeName() { return nonEmptyString(tovrinData().objectForKey(kHomeName)); }

std::optional<std::string> TovrinConfiguration::homeDescription() {
    return nonEmptyString(tovrinData().objectForKey(kHomeDescription));
}

std::optional<Array> TovrinConfiguration::homeMapCoordinates() {
    // Both coordinates come from one snapshot. Calling tovrinData() twice could pair a latitude
    // from one document with a longitude from the next.
    const Dictionary document = tovrinData();
    const Value latitude = document.objectForKey(kHomeLatitude);
    const Value longitude = document.objectForKey(kHomeLongitude);
    // Half a position is no position: if either value is missing or not a number, the answer is
    // nothing.
    if (!latitude.isNumber() || !longitude.isNumber()) return std::nullopt;
    return Array::make({latitude, longitude});
}

void TovrinConfiguration::setHomeName(const std::optional<std::string>& name) {
    ConfigurationGranules::current().updateTovrinValue(storedOrNil(name), kHomeName);
}

void TovrinConfiguration::setHomeDescription(const std::optional<std::string>& description) {
    ConfigurationGranules::current().updateTovrinValue(storedOrNil(description), kHomeDescription);
}

void TovrinConfiguration::setHomeMapCoordinates(const Value& coordinates) {
    // Anything but an array of exactly two numbers counts as no position, and then nil goes to
    // both keys. For example, {48.5, "east"} clears the latitude too instead of keeping 48.5.
    const bool valid = coordinates.isArray() && coordinates.count() == 2 && coordinates.objectAtIndex(0).isNumber() &&
                       coordinates.objectAtIndex(1).isNumber();
    ConfigurationGranules::current().updateTovrinValue(valid ? coordinates.objectAtIndex(0) : Value(), kHomeLatitude);
    ConfigurationGranules::current().updateTovrinValue(valid ? coordinates.objectAtIndex(1) : Value(), kHomeLongitude);
}

// Answers the stored name, or with create set makes one, stores it and returns it. The account's
// name comes first and "Home" is the last resort, so with create set the result is not empty.
std::optional<std::string> TovrinConfiguration::homeName(bool create) {
    std::optional<std::string> name = homeName();
    if (name || !create) return name;
    std::string made = ConfigurationRemoteAccess::current().accountName().value_or("");
    if (made.empty()) made = "Home";
    setHomeName(made);
    return made;
}

// Unlike the name, the description has no fixed fallback: it comes from the detected location or
// not at all. When nothing is detected nothing is stored, so a later call tries again.
std::optional<std::string> TovrinConfiguration::homeDescription(bool create) {
    std::optional<std::string> description = homeDescription();
    if (description || !create) return description;
    description = TovrinApplication::shared().detectedLocationString();
    if (description && !description->empty()) {
        setHomeDescription(description);
        return description;
    }
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "homeDescription: failed to set default home description");
    return std::nullopt;
}

std::optional<Array> TovrinConfiguration::homeMapCoordinates(bool create) {
    std::optional<Array> coordinates = homeMapCoordinates();
    if (coordinates || !create) return coordinates;
    const TovrinApplication& application = TovrinApplication::shared();
    // A detected 0 stands for "not known", and both numbers must be known. With latitude 48.5 and
    // longitude 0 no array is made, nothing is stored and the failure is logged.
    if (const double latitude = application.detectedLocationLatitude(); latitude != 0) {
        if (const double longitude = application.detectedLocationLongitude(); longitude != 0) {
            coordinates = Array::make({Value(latitude), Value(longitude)});
        }
    }
    if (coordinates) {
        setHomeMapCoordinates(*coordinates);
        return coordinates;
    }
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: %@ | failed to set home coordinates", "home map");
    return std::nullopt;
}

// Fills the missing display fields and, for a cloud home this account may change, sends the cloud
// what its record lacks. Nothing in the hub calls it; handsets' editors may.
void TovrinConfiguration::updateHomeFieldsIfNecessary() {
    constexpr const char* operation = "updateHomeFieldsIfNecessary";
    ConfigurationCloudHomes& homes = ConfigurationCloudHomes::current();
    const std::optional<TovrinConfigMetadata> metadata = homes.currentConfigFromAvailableConfigs();
    // These overloads only read. Keeping what was stored before defaults are made lets the steps
    // below tell a field the cloud lacks from one the home itself lacks.
    const auto name = homeName();
    const auto description = homeDescription();
    const auto coordinates = homeMapCoordinates();
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextCloud, "TovrinCloud: %@ | checking, name: %@, description: %@, coordinates: %@, config: %@",
                     operation, storedOrNil(name), storedOrNil(description), coordinates ? Value(*coordinates) : Value(),
                     metadata ? metadata->description() : std::string("(null)"));

    // A field left empty here is one the cloud record keeps as it is; only fields filled below are
    // sent.
    std::optional<std::string> pushName, pushDescription;
    std::optional<Array> pushCoordinates;
    // The name waits for a login because its default comes from the account. Made earlier, it
    // would be stored as "Home", and the account's name would not be used afterwards.
    if (ConfigurationRemoteAccess::current().isLoggedIn()) {
        // A stored name is pushed only when a cloud record exists and its name is empty, so a name
        // already in the cloud is not overwritten. A missing name is made and marked for pushing
        // even when no record is known.
        if (name && metadata && metadata->configName().value_or("").empty()) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextCloud, "TovrinCloud: %@ | homeName not set: %@", operation, *name);
            pushName = name;
        } else if (!name) {
            pushName = homeName(true);
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextCloud, "TovrinCloud: %@ | homeName: %@", operation, storedOrNil(pushName));
        }
    }
    // Same choice as for the name, but without the login condition, since the default comes from
    // the detected location. homeDescription(true) may still give nothing, and then nothing is
    // pushed.
    if (description && metadata && metadata->configDescription().value_or("").empty()) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextCloud, "TovrinCloud: %@ | homeDescription not set: %@", operation, *description);
        pushDescription = description;
    } else if (!description) {
        pushDescription = homeDescription(true);
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextCloud, "TovrinCloud: %@ | homeDescription: %@", operation, storedOrNil(pushDescription));
    }
    // The cloud record counts as without a position only when both numbers are 0. A record with
    // latitude 0 and longitude 9.5 is taken as set and left alone.
    if (coordinates && metadata && metadata->configLatitude() == 0 && metadata->configLongitude() == 0) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextCloud, "TovrinCloud: %@ | homeMapCoordinates not set: %@", operation, Value(*coordinates));
        pushCoordinates = coordinates;
    } else if (!coordinates) {
        pushCoordinates = homeMapCoordinates(true);
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextCloud, "TovrinCloud: %@ | homeMapCoordinates: %@", operation,
                         pushCoordinates ? Value(*pushCoordinates) : Value());
    }

    // Defaults made above are already stored in the local document at this point; the returns here
    // and below only skip the cloud update.
    if (!pushName && !pushDescription && !pushCoordinates) return;
    // Only a shared home that this account may write to is sent on.
    if (!TovrinConfigManager::isCurrentConfigShared() || !TovrinConfigManager::currentConfigPermission().canWrite()) return;
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextCloud, "TovrinCloud: %@ | updating home name/description/coordinates: %@, %@, %@", operation,
                     storedOrNil(pushName), storedOrNil(pushDescription), pushCoordinates ? Value(*pushCoordinates) : Value());
    // The completion captures nothing, so it can run on another thread after this method has
    // returned. That is why it spells out the method's name instead of using the local constant.
    homes.updateConfig(TovrinConfigMetadata::configMetadataForCurrentConfig(), pushName, pushDescription, pushCoordinates,
                       [](const std::optional<TovrinConfigMetadata>& config, const std::optional<Error>& error) {
                           TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextCloud,
                                            "TovrinCloud: %@ | finished updating home name/description/coordinates: %@ (err=%@)",
                                            "updateHomeFieldsIfNecessary", config ? config->description() : std::string("(null)"),
                                            error ? error->text() : std::string("(null)"));
                       });
}

// --- Remote access, reading ---------------------------------------------------------------------

bool TovrinConfiguration::remoteAccessEnabled() {
    // Remote access counts as enabled unless the document holds an explicit false: with no bool
    // under the key, value_or answers true.
    return tovrinData().objectForKey(kRemoteAccess).objectForKey("enabled").asBool().value_or(true);
}

std::optional<std::string> TovrinConfiguration::remoteAccessCertificate() {
    return tovrinData().objectForKey(kRemoteAccess).objectForKey("pemCertificate").asString();
}

std::optional<Dictionary> TovrinConfiguration::remoteAccessAgent() {
    return tovrinData().objectForKey(kRemoteAccess).objectForKey("agent").asDictionary();
}

std::optional<std::string> TovrinConfiguration::remoteAccessAgentIP() {
    return tovrinData().objectForKey(kRemoteAccess).objectForKey("agent").objectForKey("internalHost").asString();
}

// Prefers the agent's name and falls back to its internal host. An empty name counts as missing,
// so it does not hide the host. Both are read from the same agent record.
std::optional<std::string> TovrinConfiguration::remoteAccessAgentNameOrIP() {
    const Value agent = tovrinData().objectForKey(kRemoteAccess).objectForKey("agent");
    if (auto name = nonEmptyString(agent.objectForKey("name"))) return name;
    return agent.objectForKey("internalHost").asString();
}

std::optional<std::string> TovrinConfiguration::remoteAccessAgentExternalHostname() {
    return tovrinData().objectForKey(kRemoteAccess).objectForKey("agent").objectForKey("externalHost").asString();
}

Value TovrinConfiguration::remoteAccessAgentExternalPort() {
    const Value port = tovrinData().objectForKey(kRemoteAccess).objectForKey("agent").objectForKey("externalPort");
    // Only a number passes as a port; a port stored as text, such as "8443", is answered as nil.
    return port.isNumber() ? port : Value();
}

Array TovrinConfiguration::allRemoteAccessPairedDevices() {
    // A missing list becomes an empty array, so callers can loop over the result without a test.
    return tovrinData().objectForKey(kRemoteAccess).objectForKey("pairedDevices").asArray().value_or(Array::make());
}

bool TovrinConfiguration::haveRemoteAccessPairedDeviceWithID(const std::optional<std::string>& deviceId) {
    if (!deviceId) return false;
    for (const Value& device : allRemoteAccessPairedDevices()) {
        // A record without a text "deviceId" gives an empty optional, which equals no string, so
        // it is passed over.
        if (device.objectForKey("deviceId").asString() == *deviceId) return true;
    }
    return false;
}

// --- Remote access, writing ---------------------------------------------------------------------

void TovrinConfiguration::setRemoteAccessEnabled(bool enabled) { ConfigurationGranules::current().updateRemoteAccessValue(Value(enabled), "enabled"); }

// An empty certificate is written as nil, the same as passing nothing.
void TovrinConfiguration::updateRemoteAccessCertificate(const std::optional<std::string>& pemCertificate) {
    ConfigurationGranules::current().updateRemoteAccessValue(storedOrNil(pemCertificate), "pemCertificate");
}

void TovrinConfiguration::setRemoteAccessAgent(const std::optional<Dictionary>& agent) {
    // Must be read before the update, which may take the agent out of the document that
    // remoteAccessAgent() reads.
    const bool hadAgent = remoteAccessAgent().has_value();
    ConfigurationGranules::current().updateRemoteAccessValue(agent ? Value(*agent) : Value(), "agent");
    // The keychain is cleared only when an agent that was there is taken away. Replacing one agent
    // by another, or passing nothing when there was none, leaves the credentials alone.
    if (!agent && hadAgent) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "setRemoteAccessAgent: removing remote access credentials");
        TovrinConfiguration::shared().removeRemoteAccessCredentials();
    }
}

void TovrinConfiguration::updateRemoteAccessAgentIP(const std::optional<std::string>& address) {
    // An unknown address is ignored rather than written, so the host recorded last stays in place.
    if (!address || address->empty()) return;
    ConfigurationGranules::current().updateRemoteAccessIntHost(Value(*address));
}

void TovrinConfiguration::setRemoteAccessAgentExternalHostname(const std::optional<std::string>& host, const Value& port) {
    // Here a missing host is passed on as nil, unlike the internal address above, and the port
    // goes along in the same change.
    ConfigurationGranules::current().updateRemoteAccessExtHost(host ? Value(*host) : Value(), port);
}

void TovrinConfiguration::addRemoteAccessPairedDevice(const Dictionary& device) {
    ConfigurationGranules::current().updateRemoteAccessPairedDevice(Value(device));
}

void TovrinConfiguration::removeRemoteAccessPairedDeviceWithID(std::string_view deviceId) {
    ConfigurationGranules::current().updateRemoteAccessRemovePairedDeviceId(deviceId);
}

void TovrinConfiguration::removeAllRemoteAccessPairedDevices() { ConfigurationGranules::current().updateRemoteAccessValue(Value(), "pairedDevices"); }

// Hands over nil for the whole remote-access part: switch, certificate, agent and paired devices
// together. Once the part is gone, remoteAccessEnabled() falls back to true. The keychain is not
// touched here.
void TovrinConfiguration::removeRemoteAccessPrefs() { ConfigurationGranules::current().updateTovrinValue(Value(), kRemoteAccess); }

// The credentials live in the keychain, not in the document, so clearing them goes to the
// remote-access host and makes no granule.
void TovrinConfiguration::removeRemoteAccessCredentials() {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "removeRemoteAccessCredentials: clearing keychain");
    ConfigurationRemoteAccess::current().clearKeychain();
}
