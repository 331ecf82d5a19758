#include "discovery/ServiceBrowser.h"

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

void ServiceBrowser::deleteAccessToken(std::string_view url) {
    TovrinLogMessage(2, TovrinLogContextDiscovery, "deleteAccessToken: discovery is not available; a token of %lu characters was not revoked",
                     static_cast<unsigned long>(url.size()));
}
