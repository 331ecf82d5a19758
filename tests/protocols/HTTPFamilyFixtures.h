#pragma once
// Recorded HTTP reply bodies of the TV, player, switch and dimmer families (tests/fixtures/httpfamilies).

#include <string>

#include "support/FeedbackTranscript.h"

inline std::string httpFamilyFixture(const std::string& name) {
    const Bytes bytes = readTranscriptFixture("httpfamilies/" + name);
    return std::string(bytes.begin(), bytes.end());
}
