#pragma once
// What the feedback-family benchmarks share: a parser delegate that only counts, and a timer for
// one block (each benchmark sums ours and the reference's times to report their ratio).

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "feedback/CommandParser.h"

struct CountingParserDelegate : CommandParserDelegate {
    void incomingFeedback(std::int32_t, const Value&, const Value&, const Value&) override { ++feedback; }
    void updateStatus(std::int64_t, const Value&, const Value&) override {}
    bool wantsFeedbackForDevice(const Value&) override { return true; }
    std::size_t feedback = 0;
};

template <class Body>
double secondsOf(Body body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
