#pragma once
// RequestingFamilyHarness: ReceiverFamilyHarness for families that send requests of their own code
// set: the device's code set names exactly the given requests, so each one the family sends stays
// queued on the device's controller (sentCommands()) and any other is refused.
//
//   RequestingFamilyHarness h(dishReceiver(), {".EPG STATUS", ".ATTACH STATUS"});
//   h.deliver(R"({"result":1,"cid":7})", ".ATTACH STATUS", Dictionary::make());

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "ReceiverFamilyHarness.h"
#include "config/DeviceStatus.h"
#include "config/TovrinApplication.h"

class RequestingFamilyHarness : public ReceiverFamilyHarness {
public:
    RequestingFamilyHarness(const Dictionary& record, std::initializer_list<const char*> requests) : ReceiverFamilyHarness(record) {
        MutableDictionary codes = MutableDictionary::make();
        for (const char* request : requests) codes.setObject(Value(std::string("REQ ") + request), request);
        const Dictionary codeSet = Dictionary::make({{"uuid", device.stringForKey("codesetuuid").value_or("")}, {"brand", "Test"},
                                                     {"cat", "Box"}, {"type", 16}, {"method", "ip"}, {"codes", Value(codes.copy())},
                                                     {"codeSetMetadata", Value(Dictionary::make())}});
        EXPECT_TRUE(TovrinApplication::shared().syncUserCodes(Value(Array::make({Value(codeSet)}))));
        DeviceStatus::shared().resetForTesting();
    }
    ~RequestingFamilyHarness() { DeviceStatus::shared().resetForTesting(); }

    // sentCommands() without the entries a connection queues for itself (a handshake has no name).
    std::vector<std::string> namedRequests() const {
        std::vector<std::string> named;
        for (const std::string& sent : sentCommands())
            if (sent != "?") named.push_back(sent);
        return named;
    }
};
