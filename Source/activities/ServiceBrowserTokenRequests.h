#pragma once
// ServiceBrowserTokenRequests: what the activity controllers ask of the discovery browser, which
// sits above them: a new cloud token for a device whose cloud refused the one it had. Discovery
// installs the browser's handler at start-up; until then the requests go nowhere.
//
//   ServiceBrowserTokenRequests::install(std::make_shared<MyRequests>());   // at start-up
//   ServiceBrowserTokenRequests::installedShared()->getRingAccessToken(device);
//
// Any thread; a handler hands the request to its own loop.

#include <memory>

#include "platform/Value.h"

class ServiceBrowserTokenRequests {
public:
    virtual ~ServiceBrowserTokenRequests() = default;

    // A Ring account's token, asked for with the credentials of the device's record (nothing
    // without both).
    virtual void getRingAccessToken(const Dictionary& device) const;

    // nullptr puts the default (silent) handler back.
    static void install(std::shared_ptr<const ServiceBrowserTokenRequests> requests);
    static std::shared_ptr<const ServiceBrowserTokenRequests> installedShared();
};
