#pragma once
// Code sets whose requests are "REQ <name>" for the family tests that check what a parser sends,
// and the requests queued on the application's controller for a device.
//
//   installRequestCodeSets({{"CS-1", {".AUTH STATUS", ".MOVIE STATUS"}}});
//   EXPECT_EQ(queuedRequests(device), (std::vector<std::string>{".AUTH STATUS param=1a2b"}));

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "devices/CommandController.h"

struct RequestCodeSet {
    std::string uuid;
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::string>> texts = {};  // requests with a text of their own
};

// Replaces the user code sets with these.
inline void installRequestCodeSets(const std::vector<RequestCodeSet>& codeSets) {
    MutableArray list = MutableArray::make();
    for (const RequestCodeSet& codeSet : codeSets) {
        MutableDictionary codes = MutableDictionary::make();
        for (const std::string& name : codeSet.names) codes.setObject(Value("REQ " + name), name);
        for (const auto& [name, text] : codeSet.texts) codes.setObject(Value(text), name);
        list.addObject(Value(Dictionary::make({{"uuid", codeSet.uuid}, {"brand", "Test"}, {"cat", "Box"}, {"type", 13}, {"method", "http"},
                                               {"codes", Value(codes.copy())}, {"codeSetMetadata", Value(Dictionary::make())}})));
    }
    ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(Value(list.copy())));
}

// "NAME param=.. param2=.." per request queued on the application's controller for the device.
inline std::vector<std::string> queuedRequests(const Dictionary& device) {
    std::vector<std::string> sent;
    const auto controller = TovrinApplication::shared().controllerForDevice(Value(device));
    if (!controller) return sent;
    for (const Value& entry : controller->outputArray()) {
        std::string text = entry.objectForKey("name").asString().value_or("?");
        for (const char* key : {"param", "param2", "param3", "param4", "param5", "usertoken"})
            if (auto value = entry.objectForKey(key).asString()) text += std::string(" ") + key + "=" + *value;
        sent.push_back(text);
    }
    return sent;
}
