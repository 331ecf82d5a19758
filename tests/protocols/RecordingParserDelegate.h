#pragma once
// RecordingParserDelegate: a CommandParserDelegate that keeps what a parser emits.
//
//   RecordingParserDelegate delegate;
//   auto parser = CommandParser::commandParserWithDelegate(&delegate, {}, feedbackRoutingTable());
//   ... feed the parser ...
//   EXPECT_EQ(delegate.feedback.size(), 1u);
//   EXPECT_EQ(delegate.feedback[0].code, FeedbackPower);
//
// wanted decides wantsFeedbackForDevice (all devices by default); every question is counted.

#include <functional>
#include <string>
#include <vector>

#include "feedback/CommandParser.h"
#include "protocols/FeedbackRoutingTable.h"

struct RecordedFeedback {
    std::int32_t code;
    Value value, device, params;

    // "code=value" with the zone when there is one: compact for comparing runs.
    std::string summary() const {
        std::string text = std::to_string(code) + "=" + value.description();
        if (const auto zone = params.objectForKey("zone").asInteger()) text += "@" + std::to_string(*zone);
        return text;
    }
};

struct RecordedStatus {
    std::int64_t status;
    Value value, lastCommand;
};

class RecordingParserDelegate : public CommandParserDelegate {
public:
    void incomingFeedback(std::int32_t code, const Value& value, const Value& device, const Value& params) override {
        feedback.push_back({code, value, device, params});
    }
    void updateStatus(std::int64_t status, const Value& value, const Value& lastCommand) override {
        statuses.push_back({status, value, lastCommand});
    }
    bool wantsFeedbackForDevice(const Value& device) override {
        ++questions;
        return wanted ? wanted(device) : true;
    }

    std::vector<std::string> summaries() const {
        std::vector<std::string> out;
        for (const auto& f : feedback) out.push_back(f.summary());
        return out;
    }

    std::vector<RecordedFeedback> feedback;
    std::vector<RecordedStatus> statuses;
    std::function<bool(const Value&)> wanted;
    int questions = 0;
};
