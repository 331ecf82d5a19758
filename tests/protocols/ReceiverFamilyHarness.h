#pragma once
// ReceiverFamilyHarness: one activity with one device, its feedback parser and a recording
// delegate, for the receiver and player family tests.
//
//   ReceiverFamilyHarness h(Dictionary::make({{"brand", "Onkyo"}, {"type", 16}, {"method", "lineio"}}));
//   h.deliver("!1PWR01\x1A\r\n");                 // through the dispatcher, as the controller would
//   EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"5=1@1"}));
//   auto feedback = h.transcript("onkyo/receiver.txt");   // whole, byte by byte, every split
//
// The device gets a "uuid", "address" and "port" when the record has none, and is the activity's
// main and progress device. Follow-up requests land in the device's command controller queue
// (sentCommands()); the code set "RF-CS" names every request the families send.

#include <memory>
#include <string>
#include <vector>

#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "protocols/RecordingParserDelegate.h"
#include "support/FakeFeedbackActivityState.h"

class ReceiverFamilyHarness {
public:
    explicit ReceiverFamilyHarness(const Dictionary& record);
    ~ReceiverFamilyHarness();

    // Through CommandParser::parseReceived, as one delivery.
    bool deliver(const std::string& text);
    bool deliver(const Bytes& data);
    bool deliver(const std::string& text, const std::string& command, const Dictionary& params);

    // Feeds a fixture whole, byte by byte and split at every point, each run with a fresh parser and
    // activity; fails the test when any run differs from the whole one. Returns the whole run's
    // feedback summaries.
    std::vector<std::string> transcript(const std::string& fixture);

    // Names and params of the requests queued on the device's command controller, in order.
    std::vector<std::string> sentCommands() const;

    // A fresh parser (and recording) over the same activity.
    void resetParser();

    Dictionary device;
    std::shared_ptr<FakeFeedbackActivityState> activity = std::make_shared<FakeFeedbackActivityState>();
    RecordingParserDelegate delegate;
    std::shared_ptr<CommandParser> parser;
    std::shared_ptr<CommandController> controller;
};

// The summaries of a recording, without the tuner-list updates (3112), whose values are checked
// on their own.
std::vector<std::string> withoutTunerUpdates(const std::vector<std::string>& summaries);
