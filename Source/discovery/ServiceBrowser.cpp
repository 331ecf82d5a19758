#include "discovery/ServiceBrowser.h"

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

void ServiceBrowser::deleteAccessToken(std::string_view url) {
    TovrinLogMessage(2, TovrinLogContextDiscovery, "deleteAccessToken: discovery is not available; a token of %lu characters was not revoked",
                     static_cast<unsigned long>(url.size()));
}

void ServiceBrowser::startSSDPResponder() {
    ssdpResponderWanted_ = true;
    TovrinLogMessage(2, TovrinLogContextDiscovery, "startSSDPResponder: the SSDP responder is not available; device searches are not answered");
}

void ServiceBrowser::stopSSDPResponder() { ssdpResponderWanted_ = false; }

void ServiceBrowser::stopSSDPListener() {}

void ServiceBrowser::checkURLReset() {}
