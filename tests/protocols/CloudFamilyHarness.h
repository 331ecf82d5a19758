#pragma once
// CloudFamilyHarness: one account device of a home-automation service or cloud thermostat, kept in
// the hub's configuration so that what its family stores (device keys, token state, feedback
// elements) lands there, with a fake activity controller, a recording delegate and the device's
// own command controller.
//
//   CloudFamilyHarness h(cloudDevice(29, "B33291DB-..."), {".STATUS", ".THERMOSTAT STATUS"});
//   h.deliver(R"({"revisionList":["1:Hall:x:7"]})", ".STATUS");
//   EXPECT_EQ(h.sentCommands(), (std::vector<std::string>{".THERMOSTAT STATUS"}));
//   EXPECT_EQ(h.stored().objectForKey("manifest").count(), 1u);
//
// The requests the family sends are codes of the device's code set ("GET /<name>"), and the
// device's port refuses, so they stay queued on the controller while the test looks at them.

#include <memory>
#include <string>
#include <vector>

#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "protocols/RecordingParserDelegate.h"
#include "support/FakeFeedbackActivityState.h"

// An account record: "uuid" CLOUD-1 on loopback, HTTP unless another method is given.
Dictionary cloudDevice(std::int64_t type, const char* codeSet, const char* method = "http");

class CloudFamilyHarness {
public:
    CloudFamilyHarness(const Dictionary& record, const std::vector<std::string>& requests);
    ~CloudFamilyHarness();

    // Through CommandParser::parseReceived as one delivery for the current record (device).
    bool deliver(const std::string& body, const std::string& command = "", const Dictionary& params = Dictionary::make());
    // "<name> param=<p> ..." per request queued since the last call, in order.
    std::vector<std::string> takeSentCommands();
    // The configuration's record of the device now.
    Dictionary stored() const;
    // A fresh parser and recording; the device record (here and in the activity) becomes the stored one.
    void resetParser();

    Dictionary device;
    std::shared_ptr<FakeFeedbackActivityState> activity = std::make_shared<FakeFeedbackActivityState>();
    RecordingParserDelegate delegate;
    std::shared_ptr<CommandParser> parser;
    std::shared_ptr<CommandController> controller;

private:
    std::size_t taken_ = 0;
};
