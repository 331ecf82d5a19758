// The transfer-rate tracker and the overlapped measurement that feeds it.
#include <thread>

#include <gtest/gtest.h>

#include "webservice/TransferRateTracker.h"

namespace {

TEST(TransferRateTracker, FallsToWhatTheConnectionShowsAndRisesSlowly) {
    TransferRateTracker tracker;
    tracker.addPlayer("p1");
    tracker.trackBytes(500000, 1.9);
    EXPECT_EQ(tracker.targetRate(), 2000000);  // 500000 x 8 / (1.9 + 0.1)
    // The per-player figure is a rung of the ladder, not the 2000000 itself.
    EXPECT_EQ(tracker.targetRatePerPlayer(), 768000);
    tracker.trackBytes(5000000, 0.9);  // a fast transfer: at most half as much again
    // By the formula above this transfer alone would give 5000000 x 8 / (0.9 + 0.1) = 40000000, so
    // the bound tested is 2000000 x 1.5.
    EXPECT_LE(tracker.targetRate(), 3000000);
    EXPECT_LE(tracker.targetRate(), tracker.minMovingMeanAvailableRate());
    tracker.removePlayer("p1");
    EXPECT_EQ(tracker.entryCount(), 0u);
}

TEST(TransferRateTracker, WithoutPlayersKeepsTheInitialRate) {
    TransferRateTracker tracker;
    // With no player added the sample leaves no entry, so even this very slow transfer cannot pull
    // the rate down.
    tracker.trackBytes(100, 10);
    EXPECT_EQ(tracker.targetRate(), TransferRateTracker::initialRate);
    EXPECT_EQ(tracker.entryCount(), 0u);
    EXPECT_EQ(tracker.targetRatePerPlayer(), 384000);
}

TEST(TransferRateTracker, NormalizesOntoTheLadder) {
    // Rates between rungs go down, as 800000 to 768000; 79999 goes up to 80000, and 9000000 is
    // held to 4096000.
    const std::pair<std::int32_t, std::int32_t> table[] = {
        {79999, 80000}, {80999, 80000}, {4096000, 4096000}, {9000000, 4096000}, {800000, 768000}, {129000, 128000}};
    for (const auto& [rate, rung] : table) EXPECT_EQ(TransferRateTracker::normalizeRate(rate), rung) << rate;
}

TEST(OverlappedTransferMeasurement, OverlappingTransfersShareOneBatch) {
    TransferRateTracker tracker;
    // Needed for the entries counted below: without a player, tracked bytes are not kept.
    tracker.addPlayer("p1");
    OverlappedTransferMeasurement measurement(tracker);
    {
        OverlappedTransferMeasurementSession first(measurement);
        first.addBytes(100);
        {
            // Ends in the inner scope while the first session is still alive, so its end must not
            // close the batch.
            OverlappedTransferMeasurementSession second(measurement);
            second.addBytes(300);
        }
        EXPECT_EQ(tracker.entryCount(), 0u);  // the batch is still open
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(tracker.entryCount(), 2u);  // two shares of 200 bytes
}

}  // namespace
