// UPNPIGD: SOAP actions to a gateway's WAN connection service.

#include "remoteaccess/UPNPIGD.h"

#include <charconv>

#include "foundation/HTMLEntities.h"
#include "foundation/StringParsing.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/URL.h"
#include "net/URLConnection.h"
#include "net/URLRequest.h"
#include "platform/RunLoop.h"
#include "remoteaccess/UPNPIGDDevice.h"

namespace {

// Elements gathered from a GetGenericPortMappingEntry reply; they also become the keys of the
// entry dictionary.
constexpr const char* portMappingEntryKeys[] = {
    "NewRemoteHost",     "NewExternalPort", "NewProtocol",
    "NewInternalPort",   "NewInternalClient", "NewEnabled",
    "NewPortMappingDescription", "NewLeaseDuration",
};

// For log text only: "(null)" tells a missing body from an empty one.
std::string bodyText(const std::optional<Bytes>& body) {
    return body ? std::string(body->begin(), body->end()) : std::string("(null)");
}

// The range is half open: 200 and 299 pass, 300 does not. The status 0 of a transport failure is
// refused too.
bool isSuccessStatus(std::uint64_t statusCode) { return statusCode >= 200 && statusCode < 300; }

// The lease as its shortest decimal text: 3600 -> "3600", 0 -> "0".
std::string leaseText(double seconds) {
    // A value that survives the round trip through an integer has no fraction and is printed
    // without a decimal point. Others, such as 0.5, go through to_chars, whose shortest form of a
    // double fits well within 32 characters.
    if (seconds == static_cast<double>(static_cast<std::int64_t>(seconds))) return std::to_string(static_cast<std::int64_t>(seconds));
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), seconds);
    return std::string(buffer, result.ptr);
}

}  // namespace

// Arguments are written in the order of the vector, which is why they are a list of pairs and not
// a map. The command and the argument names go in unescaped, so they must be valid XML names; only
// the values and the service type may hold characters such as "&".
std::string UPNPIGD::soapBody(const std::string& command, const std::string& serviceType, const Arguments& arguments) {
    std::string body = "<?xml version=\"1.0\"?>\r\n";
    body += "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
    body += "<u:" + command + " xmlns:u=\"" + stringByEncodingXMLEntities(serviceType) + "\">";
    for (const auto& [name, value] : arguments) body += "<" + name + ">" + stringByEncodingXMLEntities(value) + "</" + name + ">";
    body += "</u:" + command + "></s:Body></s:Envelope>\r\n";
    return body;
}

// All gateway actions pass through here. The completion gets the body with whatever HTTP status
// came, error pages included, so judging the status is left to the caller; nothing and 0 mean that
// no reply was obtained.
void UPNPIGD::sendCommand(const std::string& command, const Arguments& arguments, const Device& device, ResponseBlock completion) {
    if (!completion) return;
    const std::optional<std::string> controlURL = device ? device->controlURL() : std::nullopt;
    if (command.empty() || !controlURL) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "Missing command and/or device");
        completion(std::nullopt, 0);
        return;
    }
    // The service type is read from the device for each command, and the same text goes into both
    // the envelope and the SOAPAction header, which must agree.
    const std::string serviceType = device->primaryConnection() ? device->primaryConnection()->stringForKey("serviceType").value_or("") : "";
    const std::string body = soapBody(command, serviceType, arguments);
    // The quotes are part of the header value, as in
    // "urn:schemas-upnp-org:service:WANIPConnection:1#GetStatusInfo".
    const std::string soapAction = "\"" + serviceType + "#" + command + "\"";
    std::optional<URLRequest> request = URLRequest::mutableURLRequestFromStringURL(*controlURL);
    // Declared outside the branch so that an unusable URL and a connection that could not be
    // created end in the same failure path below.
    std::shared_ptr<URLConnection> connection;
    if (request) {
        request->setHTTPMethod("POST");
        request->setTimeoutInterval(requestTimeout);
        request->setHTTPBody(Bytes(body.begin(), body.end()));
        request->setValue("text/xml", "Content-Type");
        // The size of a std::string counts bytes, not characters, which is what Content-Length
        // needs when a value holds UTF-8 text.
        request->setValue(std::to_string(body.size()), "Content-Length");
        request->setValue("Close", "Connection");
        request->setValue("no-cache", "Cache-Control");
        request->setValue("no-cache", "Pragma");
        request->setValue(soapAction, "SOAPAction");
        // The block captures copies, because the caller's references may be gone by the time the
        // reply arrives.
        connection = URLConnection::initWithRequest(
            *request, false, requestTimeout, 0,
            [completion, url = *controlURL, body, soapAction](URLConnection&, const Bytes& response, const Dictionary&,
                                                              std::uint64_t statusCode, std::uint64_t error, bool willRetry) {
                // A report that announces a retry is not the final one; completing here could run
                // the completion twice for one command.
                if (willRetry) return;
                if (error != URLConnectionErrorSuccess) {
                    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "UPnP command request failed with error: %@",
                                     Error(URLConnection::errorDomain, static_cast<std::int64_t>(error), "").text());
                    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "UPnP failed request %@: body=%@, soapAction=%@", url, body,
                                     soapAction);
                    completion(std::nullopt, 0);
                    return;
                }
                completion(response, statusCode);
            });
    }
    if (!connection) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "UPnP failed request %@: body=%@, soapAction=%@", *controlURL, body, soapAction);
        completion(std::nullopt, 0);
        return;
    }
    // The length cap and the run loop are set before sending, so they are in force before any
    // reply can arrive.
    connection->setMaximumBodyLength(maximumResponseLength);
    connection->scheduleOnRunLoop(RunLoop::current());
    connection->sendRequest();
}

// This is a plain text search, not an XML parser: a tag with attributes or a namespace prefix does
// not match, and entities in the value stay encoded. In "<errorCode>718</errorCode>" the opening
// tag is 11 characters long, the closing tag is found at 14, and the 3 characters between them
// give "718".
std::optional<std::string> UPNPIGD::valueOfElement(std::string_view body, std::string_view name) {
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    const std::size_t start = body.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t valueStart = start + open.size();
    // The search starts behind the opening tag, so a stray closing tag earlier in the body cannot
    // end the value.
    const std::size_t end = body.find(close, valueStart);
    const std::string_view value = body.substr(valueStart, end == std::string_view::npos ? std::string_view::npos : end - valueStart);
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

// Either element alone is enough for a fault. The HTTP status plays no part here, so callers that
// care about it test it separately.
std::optional<Error> UPNPIGD::checkResponseForFault(std::string_view body) {
    const std::optional<std::string> code = valueOfElement(body, "errorCode");
    const std::optional<std::string> description = valueOfElement(body, "errorDescription");
    if (!code && !description) return std::nullopt;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "Detected SOAP Fault: %@",
                     Dictionary::make({{"errorCode", code.value_or("")}, {"errorDescription", description.value_or("")}}));
    std::int64_t number = 0;
    if (code) {
        try {
            // stoll throws on text without a leading number and on values out of range. Both
            // become code 0, so a malformed code still yields a fault with its description.
            number = std::stoll(*code);
        } catch (const std::exception&) {
            number = 0;
        }
    }
    return Error(UPnPFaultErrorDomain, number, description.value_or(std::string()));
}

void UPNPIGD::queryDeviceExternalIP(const Device& device, std::function<void(const std::optional<std::string>&)> completion) {
    if (!completion) return;
    if (!device) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "Missing device");
        completion(std::nullopt);
        return;
    }
    // The status is ignored: only an address element in the body counts, so a fault or an error
    // page ends as no address.
    sendCommand("GetExternalIPAddress", {}, device, [completion](const std::optional<Bytes>& body, std::uint64_t) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "Received response for GetExternalIPAddress command: %@", bodyText(body));
        std::optional<std::string> address;
        if (body) {
            const std::string text(body->begin(), body->end());
            if (const auto value = valueOfElement(text, "NewExternalIPAddress")) {
                const std::string trimmed(asciiTrimmed(*value));
                if (!trimmed.empty() && trimmed != "0.0.0.0") address = trimmed;
            }
        }
        completion(address);
    });
}

// Tries the current connection and, when it returns no address, swaps to the other one and starts
// over. The swapped flag on the device ends this: once it is set, a further failure is final. A
// device that was swapped by an earlier probe therefore gets a single attempt.
void UPNPIGD::probeDeviceForIGDSupport(const Device& device, SuccessBlock completion) {
    if (!completion) return;
    if (!device) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "Missing device");
        completion(false, Error(UPNPIGDErrorDomain, -1, "Missing device"));
        return;
    }
    // The device is held strongly until the reply, this object only weakly, so a pending request
    // does not prolong its life.
    queryDeviceExternalIP(device, [weak = weak_from_this(), device, completion](const std::optional<std::string>& address) {
        if (address) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "External IP is set to: %@", *address);
            // Stored before completing, so the completion can already read the address from the
            // device.
            device->setExternalIP(address);
            completion(true, std::nullopt);
            return;
        }
        if (device->swappedConnections()) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "External IP not returned");
            completion(false, Error(UPNPIGDErrorDomain, -2, "Device didn't return the external IP address"));
            return;
        }
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "External IP not returned. Checking secondary connection");
        device->swapConnections();
        // The second attempt needs this object, so the owner must keep its shared pointer until
        // the completion has run.
        if (const auto self = weak.lock()) self->probeDeviceForIGDSupport(device, completion);
    });
}

void UPNPIGD::getDeviceStatusInfo(const Device& device,
                                  std::function<void(const std::optional<std::string>&, std::uint64_t, const std::optional<std::string>&)>
                                      completion) {
    if (!completion) return;
    if (!device) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "Missing device");
        completion(std::nullopt, 0, std::nullopt);
        return;
    }
    sendCommand("GetStatusInfo", {}, device, [completion](const std::optional<Bytes>& body, std::uint64_t) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "Received response for GetStatusInfo command: %@", bodyText(body));
        // No body and an empty body are reported alike: no status, uptime 0, no last error.
        if (!body || body->empty()) {
            completion(std::nullopt, 0, std::nullopt);
            return;
        }
        const std::string text(body->begin(), body->end());
        std::uint64_t uptime = 0;
        if (const std::size_t at = text.find("<NewUptime>"); at != std::string::npos) {
            // The 11 is the length of "<NewUptime>", so parsing starts at the first digit after
            // the tag. The largest 64-bit value is not taken as an uptime and leaves it at 0.
            const std::uint64_t number = unsignedLongLongValue(std::string_view(text).substr(at + 11));
            if (number != UINT64_MAX) uptime = number;
        }
        completion(valueOfElement(text, "NewConnectionStatus"), uptime, valueOfElement(text, "NewLastConnectionError"));
    });
}

// Needs no device check of its own: a missing device comes back as no status, which compares
// unequal to "Connected" and gives false. The comparison is exact, including case.
void UPNPIGD::isDeviceConnected(const Device& device, std::function<void(bool)> completion) {
    if (!completion) return;
    getDeviceStatusInfo(device, [completion](const std::optional<std::string>& status, std::uint64_t, const std::optional<std::string>&) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "Finished checking device status: %@", status.value_or("(null)"));
        completion(status == "Connected");
    });
}

void UPNPIGD::queryDevicePortMappings(const Device& device, std::function<void(const std::vector<PortMappingEntry>&)> completion) {
    if (!completion) return;
    if (!device) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "Missing device");
        completion({});
        return;
    }
    // The walk calls back many times, after this method has returned, so the list lives in shared
    // ownership with the callback.
    auto entries = std::make_shared<std::vector<PortMappingEntry>>();
    queryDevicePortMapping(device, 0, [entries, completion](const std::optional<PortMappingEntry>& entry) {
        if (entry) {
            entries->push_back(*entry);
        } else {
            // The empty entry marks the end of the walk, whether the gateway ran out of entries, a
            // request failed or the limit was reached. The completion thus gets what was gathered
            // so far, with no sign of which it was.
            completion(*entries);
        }
    });
}

void UPNPIGD::queryDevicePortMapping(const Device& device, std::int64_t index,
                                     std::function<void(const std::optional<PortMappingEntry>&)> completion) {
    if (!completion) return;
    if (!device || index < 0) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "Missing device or bad index");
        completion(std::nullopt);
        return;
    }
    walkPortMappings(device, index, std::move(completion));
}

// Asks for one index at a time; the next request goes out only from the reply to the previous one,
// so entries arrive in index order.
void UPNPIGD::walkPortMappings(const Device& device, std::int64_t index,
                               std::function<void(const std::optional<PortMappingEntry>&)> callback) {
    // A gateway that answers every index (or repeats one entry forever) must not keep the hub busy.
    if (index >= maximumPortMappingEntries) {
        // The limit applies to the index, not to the number of steps: a walk from 0 sends at most
        // 128 requests, one from 120 at most 8. The empty callback ends the list for the caller
        // just as a missing entry does.
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPortMapping, "Stopping the port mapping list at %ld entries",
                         static_cast<long>(maximumPortMappingEntries));
        callback(std::nullopt);
        return;
    }
    sendCommand("GetGenericPortMappingEntry", {{"NewPortMappingIndex", std::to_string(index)}}, device,
                [weak = weak_from_this(), device, index, callback](const std::optional<Bytes>& body, std::uint64_t) {
                    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "Received response for GetGenericPortMappingEntry command: %@",
                                     bodyText(body));
                    std::optional<PortMappingEntry> entry;
                    if (body) {
                        const std::string text(body->begin(), body->end());
                        MutableDictionary found = MutableDictionary::make();
                        for (const char* key : portMappingEntryKeys) {
                            // Empty elements are skipped like missing ones, so an entry for any
                            // remote host usually has no "NewRemoteHost" key; readers must allow
                            // for absent keys.
                            if (const auto value = valueOfElement(text, key)) found.setObject(*value, key);
                        }
                        // A reply with none of the known elements, such as a fault for an index
                        // past the end, leaves the entry unset and so ends the walk.
                        if (!found.empty()) entry = found.copy();
                    }
                    // The callback runs before the next request is sent, and it also receives the
                    // final empty entry, which callers rely on to know that the list is complete.
                    callback(entry);
                    if (!entry) return;
                    if (const auto self = weak.lock()) self->walkPortMappings(device, index + 1, callback);
                });
}

// A mapping is identified by remote host, external port and protocol, so these must match the
// values it was added with. A missing remote host is sent as an empty element, the same as when
// adding.
void UPNPIGD::deleteDevicePortMapping(const Device& device, const std::optional<std::string>& externalPort,
                                      const std::optional<std::string>& protocol, const std::optional<std::string>& remoteHost,
                                      std::function<void(bool)> completion) {
    if (!completion) return;
    if (!device || !externalPort || !protocol) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "Missing device or externalPort or protocol");
        completion(false);
        return;
    }
    const Arguments arguments = {
        {"NewRemoteHost", remoteHost.value_or("")}, {"NewExternalPort", *externalPort}, {"NewProtocol", *protocol}};
    sendCommand("DeletePortMapping", arguments, device, [completion](const std::optional<Bytes>& body, std::uint64_t statusCode) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "Received response for DeletePortMapping command: %@", bodyText(body));
        // The gateway's answer decides: a fault, an error page or no answer is no deletion.
        const bool deleted =
            body && isSuccessStatus(statusCode) && !checkResponseForFault(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
        completion(deleted);
    });
}

// The lease is given in seconds and sent as decimal text. On refusal by the gateway, the
// completion gets the fault with the gateway's own code.
void UPNPIGD::addDevicePortMapping(const Device& device, const std::optional<std::string>& internalClient,
                                   const std::optional<std::string>& internalPort, const std::optional<std::string>& externalHost,
                                   const std::optional<std::string>& externalPort, const std::optional<std::string>& protocol,
                                   double leaseDuration, SuccessBlock completion) {
    // Without a completion no request is sent at all, so a caller that does not care about the
    // result must still pass one.
    if (!completion) return;
    if (!device || !internalClient || !internalPort || !externalPort || !protocol) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "Missing device or internalClient or internalPort or externalPort or protocol");
        // Missing values give false without an error, so a caller must not expect a reason with
        // each failure.
        completion(false, std::nullopt);
        return;
    }
    const Arguments arguments = {
        {"NewRemoteHost", externalHost.value_or("")},
        {"NewExternalPort", *externalPort},
        {"NewProtocol", *protocol},
        {"NewInternalPort", *internalPort},
        {"NewInternalClient", *internalClient},
        {"NewEnabled", "1"},
        {"NewPortMappingDescription", portMappingDescription},
        {"NewLeaseDuration", leaseText(leaseDuration)},
    };
    sendCommand("AddPortMapping", arguments, device, [completion](const std::optional<Bytes>& body, std::uint64_t statusCode) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "Received response for AddPortMapping command: %@", bodyText(body));
        // A missing body becomes empty text, in which no fault is found; the test further down
        // then reports it as -3.
        const std::string text = body ? std::string(body->begin(), body->end()) : std::string();
        // The fault is looked for before the status, because SOAP faults travel with HTTP 500. In
        // the other order a reply with errorCode 718 would be reported as -3 and the gateway's
        // reason would be lost.
        if (std::optional<Error> fault = checkResponseForFault(text)) {
            completion(false, fault);
            return;
        }
        // No reply, or an error page without a fault, maps nothing.
        if (!body || !isSuccessStatus(statusCode)) {
            completion(false, Error(UPNPIGDErrorDomain, -3, "No usable reply to AddPortMapping"));
            return;
        }
        completion(true, std::nullopt);
    });
}
