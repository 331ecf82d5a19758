#pragma once
// FeedbackTranscript: checks that a framing gives the same feedback however a recorded device
// transcript is cut into deliveries.
//
//   const Bytes transcript = readTranscriptFixture("denon/receiver.txt");   // tests/fixtures/...
//   auto run = [&](const std::vector<Bytes>& deliveries) {
//       RecordingParserDelegate delegate;                       // fresh state for every run
//       auto parser = CommandParser::commandParserWithDelegate(&delegate, {}, feedbackRoutingTable());
//       for (const Bytes& d : deliveries) parser->parseReceived(Value(d), *controller, device, Value(), Value());
//       return delegate.summaries();
//   };
//   const auto feedback = expectSameFeedbackAtEverySplit(transcript, run);
//   EXPECT_EQ(feedback, expectedFeedback);
//
// The runs: the transcript whole, byte by byte, and split in two at every point. Each run must
// give exactly what the whole run gives; a failure names the first run that differs.

#include <functional>
#include <string>
#include <vector>

#include "platform/Value.h"
#include "protocols/FeedbackRoutingTable.h"

using FeedbackTranscriptRun = std::function<std::vector<std::string>(const std::vector<Bytes>& deliveries)>;

struct TranscriptSplit {
    std::string name;  // "whole", "byte by byte", "split at 17"
    std::vector<Bytes> deliveries;
};

std::vector<TranscriptSplit> transcriptSplits(const Bytes& transcript);

// Runs every split (gtest expectations); returns what the whole transcript gave.
std::vector<std::string> expectSameFeedbackAtEverySplit(const Bytes& transcript, const FeedbackTranscriptRun& run);

// A file under tests/fixtures/, as bytes (empty, with a test failure, when it is missing).
Bytes readTranscriptFixture(const std::string& relativePath);
