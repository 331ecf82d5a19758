#pragma once
// ServiceBrowserNotices: what the device parsers tell the discovery browser, which sits above
// them: a device's manifest changed. Discovery installs the browser's handler at start-up; until
// then the notices go nowhere.
//
//   ServiceBrowserNotices::install(std::make_shared<MyNotices>());       // at start-up
//   ServiceBrowserNotices::installedShared()->updateManifests(address, manifest, "manifest", false, std::nullopt);
//
// Called on the delivering command controller's thread; a handler hands the notice to its own loop.

#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

class ServiceBrowserNotices {
public:
    virtual ~ServiceBrowserNotices() = default;

    // The device at `address` has a new manifest under `manifestKey`. With `update` the configured
    // devices at that address take it too; the parsers have stored it themselves and pass false.
    virtual void updateManifests(const std::string& address, const Value& manifest, const std::string& manifestKey, bool update,
                                 const std::optional<std::string>& error) const;

    // The parsers' notice: `device`'s manifest under `manifestKey` changed (update false, no error).
    static void announceManifest(const Dictionary& device, const Value& manifest, const std::string& manifestKey);

    // nullptr puts the default (silent) handler back.
    static void install(std::shared_ptr<const ServiceBrowserNotices> notices);
    static std::shared_ptr<const ServiceBrowserNotices> installedShared();
};
