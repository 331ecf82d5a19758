/*
 * Cuts a byte transcript into deliveries in several ways and hands each cut to a caller's
 * function, so that feedback depending on where the cuts fall becomes a test failure. The uncut
 * transcript comes first in the list, and its result is the reference for the rest.
 */
#include "support/FeedbackTranscript.h"

#include <gtest/gtest.h>

#include "support/TestFiles.h"

std::vector<TranscriptSplit> transcriptSplits(const Bytes& transcript) {
    std::vector<TranscriptSplit> splits;
    splits.push_back({"whole", {transcript}});
    TranscriptSplit bytes{"byte by byte", {}};
    for (const auto byte : transcript) bytes.deliveries.push_back(Bytes{byte});
    splits.push_back(std::move(bytes));
    // Starting at 1 and stopping before the size keeps both halves non-empty: three bytes give
    // splits at 1 and 2, and one byte or none gives no such split.
    for (std::size_t at = 1; at < transcript.size(); ++at)
        splits.push_back({"split at " + std::to_string(at),
                          {Bytes(transcript.begin(), transcript.begin() + static_cast<std::ptrdiff_t>(at)),
                           Bytes(transcript.begin() + static_cast<std::ptrdiff_t>(at), transcript.end())}});
    return splits;
}

std::vector<std::string> expectSameFeedbackAtEverySplit(const Bytes& transcript, const FeedbackTranscriptRun& run) {
    const auto splits = transcriptSplits(transcript);
    const auto whole = run(splits.front().deliveries);
    for (std::size_t i = 1; i < splits.size(); ++i) {
        const auto got = run(splits[i].deliveries);
        if (got != whole) {
            ADD_FAILURE() << "feedback differs when the transcript is fed " << splits[i].name;
            EXPECT_EQ(got, whole);
            break;  // one report is enough: the other splits usually fail the same way
        }
    }
    return whole;
}

Bytes readTranscriptFixture(const std::string& relativePath) {
    const std::filesystem::path path = fixturesDirectory() / relativePath;
    // ADD_FAILURE records the failure without leaving the function, so the read below still runs.
    if (!std::filesystem::exists(path)) ADD_FAILURE() << "missing fixture " << path;
    return readFile(path);
}
