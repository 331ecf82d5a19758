#pragma once
// What the feedback-family benchmarks share: a parser delegate that only counts, a timer for one
// block (each benchmark sums ours and the reference's times to report their ratio), and the
// temporary home they run in.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "config/TovrinConfiguration.h"
#include "feedback/CommandParser.h"
#include "support/TemporaryHome.h"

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

// Once per run: a temporary home, without the configuration's diagnostics.
inline void prepareBenchHome() {
    static const bool prepared = [] {
        useTemporaryHome();
        TovrinConfiguration::setCollectDiagnostics(false);
        return true;
    }();
    (void)prepared;
}
