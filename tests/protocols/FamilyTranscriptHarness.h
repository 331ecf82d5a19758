#pragma once
// FamilyTranscriptHarness: feeds recorded replies of one device family through the dispatcher
// (CommandParser::parseReceived) with a fresh activity controller, parser and delegate per run.
//
//   FamilyTranscriptHarness h(device);                 // the activity's main and receiver device
//   h.prepare = [](FakeFeedbackActivityState& ac) { ac.setReceiverOnStatus(1); };
//   const auto run = h.feedAtEverySplit(readTranscriptFixture("pioneer/receiver.txt"));
//   EXPECT_EQ(run.summaries(), expected);             // "code=value@zone", one per feedback
//
// feedAtEverySplit checks that the feedback and the activity controller's receiver state and tuner
// array come out the same whether the transcript arrives whole, byte by byte or split in two
// anywhere, and returns the whole run.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "protocols/FeedbackRoutingTable.h"
#include "protocols/RecordingParserDelegate.h"
#include "support/FakeFeedbackActivityState.h"
#include "support/FeedbackTranscript.h"

struct FamilyRun {
    std::shared_ptr<RecordingParserDelegate> delegate = std::make_shared<RecordingParserDelegate>();
    std::shared_ptr<FakeFeedbackActivityState> activityController = std::make_shared<FakeFeedbackActivityState>();
    std::shared_ptr<CommandParser> parser;
    bool goOn = true;

    const std::vector<RecordedFeedback>& feedback() const { return delegate->feedback; }
    std::vector<std::string> summaries() const { return delegate->summaries(); }
    // The feedback plus what the run left in the activity controller.
    std::vector<std::string> summariesWithState() const {
        auto out = summaries();
        out.push_back("receiverOnStatus=" + std::to_string(activityController->receiverOnStatus()));
        out.push_back("tunerArray=" + activityController->tunerArray().description());
        return out;
    }
};

class FamilyTranscriptHarness {
public:
    explicit FamilyTranscriptHarness(Dictionary device)
        : device_(std::move(device)), controller_(CommandController::initWithDevice(device_)) {}

    // Runs before each feed: receiver zone 1, on status 1 and the device as main, receiver and
    // progress device are set first; prepare may change them.
    std::function<void(FakeFeedbackActivityState&)> prepare;
    Value command;  // the command name handed with every delivery (nil: none)

    FamilyRun feed(const std::vector<Bytes>& deliveries) const {
        FamilyRun run;
        FakeFeedbackActivityState& ac = *run.activityController;
        ac.setDevices(Array::make({device_}));
        ac.setDevice(device_);
        ac.setReceiverDevice(device_);
        ac.setProgressDevice(device_);
        ac.setReceiverZone(1);
        ac.setReceiverOnStatus(1);
        if (prepare) prepare(ac);
        run.parser = CommandParser::commandParserWithDelegate(run.delegate.get(), run.activityController, feedbackRoutingTable());
        for (const Bytes& delivery : deliveries)
            run.goOn = run.parser->parseReceived(Value(delivery), *controller_, device_, command, Value()) && run.goOn;
        return run;
    }
    FamilyRun feed(const std::string& text) const { return feed({Bytes(text.begin(), text.end())}); }

    FamilyRun feedAtEverySplit(const Bytes& transcript) const {
        expectSameFeedbackAtEverySplit(transcript,
                                       [this](const std::vector<Bytes>& deliveries) { return feed(deliveries).summariesWithState(); });
        return feed({transcript});
    }
    FamilyRun feedAtEverySplit(const std::string& text) const { return feedAtEverySplit(Bytes(text.begin(), text.end())); }

    const Dictionary& device() const { return device_; }

private:
    Dictionary device_;
    std::shared_ptr<CommandController> controller_;
};

inline Dictionary familyDevice(std::int64_t type, const char* brand, const char* method = "lineio",
                               const char* codeSet = "TEST-CODESET", const char* cat = "") {
    return Dictionary::make({{"uuid", "0D5C4B3A-2918-4766-A554-433221100FED"}, {"brand", brand}, {"type", type},
                             {"method", method}, {"address", "127.0.0.1"}, {"port", 23}, {"codesetuuid", codeSet},
                             {"cat", cat}});
}
