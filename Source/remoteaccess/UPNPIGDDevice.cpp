// UPNPIGDDevice: a discovered gateway and where its SOAP actions go.

#include "remoteaccess/UPNPIGDDevice.h"

#include "foundation/StringParsing.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/URL.h"
#include "remoteaccess/UPNPIGDParser.h"

// The parser fills the device from the XML first. The search target and reply headers are added
// afterwards because the document does not carry them. Until the headers are set, locationHost()
// is empty and controlURL() refuses every address.
std::shared_ptr<UPNPIGDDevice> UPNPIGDDevice::deviceWithType(std::string deviceType, const Bytes& xmlDescription,
                                                             Dictionary msearchResponse) {
    UPNPIGDParser parser(xmlDescription);
    std::shared_ptr<UPNPIGDDevice> device = parser.parseDevice();
    if (!device) return nullptr;
    device->setDeviceType(std::move(deviceType));
    device->setMsearchResponse(std::move(msearchResponse));
    return device;
}

std::optional<std::string> UPNPIGDDevice::msearchLocationURL() const {
    const std::optional<std::string> location = msearchResponse_.stringForKey("R-LOCATION");
    if (!location) return std::nullopt;
    const std::optional<URL> url = URL::URLWithString(*location);
    if (!url || url->host().empty()) return std::nullopt;
    // Path and query are dropped, leaving a base to join a relative path to. A LOCATION naming
    // port 5000 gives a base ending in ":5000", one naming no port ends in ":80".
    return url->scheme() + "://" + url->host() + ":" + std::to_string(url->port().value_or(80));
}

std::optional<std::string> UPNPIGDDevice::locationHost() const {
    const std::optional<std::string> location = msearchResponse_.stringForKey("R-LOCATION");
    if (!location) return std::nullopt;
    const std::optional<URL> url = URL::URLWithString(*location);
    if (!url || url->host().empty()) return std::nullopt;
    return url->host();
}

std::optional<std::string> UPNPIGDDevice::controlURL() const {
    if (!primaryConnection_) return std::nullopt;
    const std::optional<std::string> path = primaryConnection_->stringForKey("controlURL");
    if (!path || path->empty()) return std::nullopt;
    std::string result;
    if (path->find("://") != std::string::npos) {
        result = *path;
    } else {
        // URLBase from the description wins; LOCATION stands in only when the document gave none.
        const std::optional<std::string> base = urlBase_ ? urlBase_ : msearchLocationURL();
        if (!base) return std::nullopt;
        result = stringByAppendingURLPathComponent(*base, *path);
    }
    // The check runs on the finished address, so absolute and joined forms meet the same rule.
    // Even an absolute controlURL yields nothing when the reply had no usable LOCATION, since
    // there is no host to compare with.
    const std::optional<URL> url = URL::URLWithString(result);
    const std::optional<std::string> gateway = locationHost();
    if (!url || !gateway || url->scheme() != "http" || url->host() != *gateway) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPortMapping, "Refusing UPnP control URL %@ outside the gateway %@", result,
                         gateway.value_or("(null)"));
        return std::nullopt;
    }
    return result;
}

// The flag makes later calls do nothing, so a repeated call cannot swap the pair back. With no
// secondary connection the primary becomes empty, and controlURL() then returns nothing.
void UPNPIGDDevice::swapConnections() {
    if (swappedConnections_) return;
    std::swap(primaryConnection_, secondaryConnection_);
    swappedConnections_ = true;
}
