/*
 * Passes manifest changes from device parsers to one process-wide handler, which install replaces
 * and announceManifest looks up anew for each notice.
 */
#include "protocols/ServiceBrowserNotices.h"

#include "foundation/InstalledObject.h"

namespace {

InstalledObject<const ServiceBrowserNotices> installedServiceBrowserNotices;

}  // namespace

void ServiceBrowserNotices::updateManifests(const std::string&, const Value&, const std::string&, bool,
                                            const std::optional<std::string>&) const {}

void ServiceBrowserNotices::announceManifest(const Dictionary& device, const Value& manifest, const std::string& manifestKey) {
    installedShared()->updateManifests(device.stringForKey("address").value_or(""), manifest, manifestKey, false, std::nullopt);
}

void ServiceBrowserNotices::install(std::shared_ptr<const ServiceBrowserNotices> notices) {
    installedServiceBrowserNotices.install(std::move(notices));
}

std::shared_ptr<const ServiceBrowserNotices> ServiceBrowserNotices::installedShared() {
    // The fallback is built once and returned whenever no handler is installed, so the result is
    // never null and callers may dereference it without a check.
    static const auto silent = std::make_shared<const ServiceBrowserNotices>();
    const auto installed = installedServiceBrowserNotices.current();
    return installed ? installed : silent;
}
