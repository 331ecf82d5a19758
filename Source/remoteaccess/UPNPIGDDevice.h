#pragma once
// UPNPIGDDevice: one Internet Gateway Device as an SSDP search found it: the search target, the
// search reply's headers ("R-" plus the upper-case header name, "R-LOCATION" among them) and what
// its description document says (URLBase, presentationURL and its WAN services).
//
//   auto device = UPNPIGDDevice::deviceWithType(target, descriptionBytes, headers);   // nothing if unparsable
//   device->controlURL();   // where SOAP actions go, or nothing
//
// Services: the first WANIPConnection or WANPPPConnection service is the primary connection, a
// later one the secondary (a third replaces the second); swapConnections() exchanges them once.
// A service dictionary holds "controlURL", "eventSubURL", "scpdURL" and "serviceType"; a key is
// absent when its element was missing or empty.
//
// The control URL stays on the gateway: it is the connection's controlURL joined to URLBase (or
// to the scheme, host and port of LOCATION); an absolute controlURL is used as given. A result
// whose host is not LOCATION's host, or whose scheme is not http, is refused (nothing): a device
// description must not send the hub's requests to another machine.
//
// Threads: one device belongs to the run loop of the mapping request that found it.

#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

class UPNPIGDDevice {
public:
    static std::shared_ptr<UPNPIGDDevice> deviceWithType(std::string deviceType, const Bytes& xmlDescription,
                                                         Dictionary msearchResponse);

    std::optional<std::string> controlURL() const;
    // "%@://%@:%@" of R-LOCATION (port 80 when it names none); nothing without a usable LOCATION.
    std::optional<std::string> msearchLocationURL() const;
    // The host of R-LOCATION, or nothing.
    std::optional<std::string> locationHost() const;
    void swapConnections();

    bool swappedConnections() const { return swappedConnections_; }
    const std::string& deviceType() const { return deviceType_; }
    void setDeviceType(std::string type) { deviceType_ = std::move(type); }
    const std::optional<std::string>& externalIP() const { return externalIP_; }
    void setExternalIP(std::optional<std::string> address) { externalIP_ = std::move(address); }
    const std::optional<std::string>& urlBase() const { return urlBase_; }
    void setUrlBase(std::optional<std::string> base) { urlBase_ = std::move(base); }
    const std::optional<std::string>& presentationURL() const { return presentationURL_; }
    void setPresentationURL(std::optional<std::string> url) { presentationURL_ = std::move(url); }
    const Dictionary& msearchResponse() const { return msearchResponse_; }
    void setMsearchResponse(Dictionary headers) { msearchResponse_ = std::move(headers); }
    const std::optional<Dictionary>& commonInterface() const { return commonInterface_; }
    void setCommonInterface(std::optional<Dictionary> service) { commonInterface_ = std::move(service); }
    const std::optional<Dictionary>& ipv6FirewallControl() const { return ipv6FirewallControl_; }
    void setIpv6FirewallControl(std::optional<Dictionary> service) { ipv6FirewallControl_ = std::move(service); }
    const std::optional<Dictionary>& primaryConnection() const { return primaryConnection_; }
    void setPrimaryConnection(std::optional<Dictionary> service) { primaryConnection_ = std::move(service); }
    const std::optional<Dictionary>& secondaryConnection() const { return secondaryConnection_; }
    void setSecondaryConnection(std::optional<Dictionary> service) { secondaryConnection_ = std::move(service); }

private:
    bool swappedConnections_ = false;
    std::string deviceType_;
    std::optional<std::string> externalIP_;
    std::optional<std::string> urlBase_;
    std::optional<std::string> presentationURL_;
    Dictionary msearchResponse_ = Dictionary::make();
    std::optional<Dictionary> commonInterface_;
    std::optional<Dictionary> ipv6FirewallControl_;
    std::optional<Dictionary> primaryConnection_;
    std::optional<Dictionary> secondaryConnection_;
};
