#pragma once
// UPNPIGD: the hub's client of a UPnP Internet Gateway Device: SOAP actions posted to the
// gateway's control URL, and their results read out of the response bodies.
//
//   auto upnp = std::make_shared<UPNPIGD>();
//   upnp->probeDeviceForIGDSupport(device, [](bool ok, std::optional<Error> error) { ... });
//   upnp->addDevicePortMapping(device, "192.168.1.20", "20443", std::nullopt, "20443", "TCP", 3600,
//                              [](bool ok, std::optional<Error> fault) { ... });
//
// Every operation takes the device first and a completion last; a missing device or value
// completes at once, on the caller's thread, with the empty result (no completion: nothing
// happens). Requests go out on the run loop of the calling thread and complete there; nothing
// waits for the gateway (time-out 2 s, replies capped at maximumResponseLength).
//
// Results are judged as a gateway means them: AddPortMapping and DeletePortMapping succeed only
// on an HTTP 2xx reply without a SOAP fault (a transport failure or an error page is a failure,
// domain "UPNPIGD", code -3); argument values are XML-escaped; the mapping list stops at the first
// index the gateway has no entry for, and never walks further than maximumPortMappingEntries.
//
// Errors: "UPNPIGD" -1 (missing device), -2 (no external address), -3 (no usable reply);
// "UPnPError" with the fault's errorCode and errorDescription.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Error.h"
#include "platform/Value.h"

class UPNPIGDDevice;

inline constexpr const char* UPNPIGDErrorDomain = "UPNPIGD";
inline constexpr const char* UPnPFaultErrorDomain = "UPnPError";

class UPNPIGD : public std::enable_shared_from_this<UPNPIGD> {
public:
    using Device = std::shared_ptr<UPNPIGDDevice>;
    using Arguments = std::vector<std::pair<std::string, std::string>>;
    // The body (nothing after a transport failure) and the HTTP status (0 then).
    using ResponseBlock = std::function<void(const std::optional<Bytes>& body, std::uint64_t statusCode)>;
    using SuccessBlock = std::function<void(bool success, const std::optional<Error>& error)>;
    using PortMappingEntry = Dictionary;

    static constexpr double requestTimeout = 2.0;
    static constexpr std::uint64_t maximumResponseLength = 64 * 1024;
    static constexpr std::int64_t maximumPortMappingEntries = 128;
    static constexpr const char* portMappingDescription = "Veltis Sync Remote Access";

    void probeDeviceForIGDSupport(const Device& device, SuccessBlock completion);
    void queryDeviceExternalIP(const Device& device, std::function<void(const std::optional<std::string>&)> completion);
    void getDeviceStatusInfo(const Device& device,
                             std::function<void(const std::optional<std::string>& status, std::uint64_t uptime,
                                                const std::optional<std::string>& lastConnectionError)>
                                 completion);
    void isDeviceConnected(const Device& device, std::function<void(bool)> completion);
    void queryDevicePortMappings(const Device& device, std::function<void(const std::vector<PortMappingEntry>&)> completion);
    // Calls back once per index with the entry or nothing, and walks on after an entry.
    void queryDevicePortMapping(const Device& device, std::int64_t index,
                                std::function<void(const std::optional<PortMappingEntry>&)> completion);
    void deleteDevicePortMapping(const Device& device, const std::optional<std::string>& externalPort,
                                 const std::optional<std::string>& protocol, const std::optional<std::string>& remoteHost,
                                 std::function<void(bool)> completion);
    void addDevicePortMapping(const Device& device, const std::optional<std::string>& internalClient,
                              const std::optional<std::string>& internalPort, const std::optional<std::string>& externalHost,
                              const std::optional<std::string>& externalPort, const std::optional<std::string>& protocol,
                              double leaseDuration, SuccessBlock completion);
    void sendCommand(const std::string& command, const Arguments& arguments, const Device& device, ResponseBlock completion);

    static std::optional<Error> checkResponseForFault(std::string_view body);
    // The text between the first "<name>" and the next "</name>" (or the end); nothing when empty.
    static std::optional<std::string> valueOfElement(std::string_view body, std::string_view name);
    // The SOAP envelope of an action, values XML-escaped.
    static std::string soapBody(const std::string& command, const std::string& serviceType, const Arguments& arguments);

private:
    void walkPortMappings(const Device& device, std::int64_t index,
                          std::function<void(const std::optional<PortMappingEntry>&)> callback);
};
