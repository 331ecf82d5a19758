/*
 * Keeps the one installed handler and falls back to a shared instance of the base class, whose
 * request does nothing, so installedShared() gives callers a pointer they can call through without
 * a null check.
 */
#include "activities/ServiceBrowserTokenRequests.h"

#include "foundation/InstalledObject.h"

namespace {

InstalledObject<const ServiceBrowserTokenRequests> installedServiceBrowserTokenRequests;

}  // namespace

void ServiceBrowserTokenRequests::getRingAccessToken(const Dictionary&) const {}

void ServiceBrowserTokenRequests::install(std::shared_ptr<const ServiceBrowserTokenRequests> requests) {
    installedServiceBrowserTokenRequests.install(std::move(requests));
}

std::shared_ptr<const ServiceBrowserTokenRequests> ServiceBrowserTokenRequests::installedShared() {
    static const auto silent = std::make_shared<const ServiceBrowserTokenRequests>();
    const auto installed = installedServiceBrowserTokenRequests.current();
    return installed ? installed : silent;
}
