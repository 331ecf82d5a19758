/*
 * Turns measured chunk transfers into a bit rate per player. A session object brackets one
 * transfer; the measurement merges overlapping ones and, when the last ends, feeds equal shares to
 * the tracker, which then updates its target. The measurement holds its own lock while it takes
 * the tracker's, so code added to the tracker must not call back into a measurement.
 */
#include "webservice/TransferRateTracker.h"

#include <algorithm>
#include <cmath>
#include <limits>

void TransferRateTracker::addPlayer(const std::string& player) {
    std::lock_guard lock(mutex_);
    players_.insert(player);
}

void TransferRateTracker::removePlayer(const std::string& player) {
    std::lock_guard lock(mutex_);
    players_.erase(player);
    trimEntries();
}

void TransferRateTracker::trimEntries() {
    // Entries are pushed at the front, so shrinking drops the oldest. Without players the limit is
    // 0 and the history empties. The caller must already hold mutex_.
    const std::size_t limit = 16 * players_.size();
    if (entries_.size() > limit) entries_.resize(limit);
}

void TransferRateTracker::trackBytes(std::int32_t size, double seconds) {
    std::lock_guard lock(mutex_);
    entries_.push_front({size, seconds});
    trimEntries();
    if (players_.empty()) {
        targetRate_ = initialRate;
        return;
    }
    // This call locks mutex_ a second time on the same thread, which is why the mutex is
    // recursive.
    const std::int32_t available = minMovingMeanAvailableRate();
    const std::size_t n = entries_.size();
    if (n < 2) {
        targetRate_ = available;
        return;
    }
    // The factor is 1.5 with 2 entries, 1.25 with 4 and about 1.004 with 16. The cap at the 32-bit
    // maximum comes before the cast to keep it in range, and the measured rate bounds the result.
    const double raised = targetRate_ * (1 + std::pow(0.5, static_cast<double>(n) / 2));
    targetRate_ = std::min<std::int64_t>(available, static_cast<std::int64_t>(std::min(raised, 2147483647.0)));
}

std::int32_t TransferRateTracker::minMovingMeanAvailableRate() {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return initialRate;
    std::int64_t bytes = 0;
    double time = 0;
    std::int64_t slowest = std::numeric_limits<std::int32_t>::max();
    for (const Entry& entry : entries_) {
        bytes += entry.size;
        // The sums run from the newest entry back, so each pass gives the mean of a longer window.
        // 125000 bytes in 0.4 s count as 1000000 bits in 0.5 s, or 2000000 bit/s. The extra time
        // also keeps the divisor above zero.
        time += entry.time + 0.1;
        slowest = std::min(slowest, static_cast<std::int64_t>(static_cast<double>(bytes) * 8 / time));
    }
    return static_cast<std::int32_t>(slowest);
}

std::int32_t TransferRateTracker::normalizeRate(std::int32_t rate) {
    static constexpr std::int32_t ladder[] = {4096, 3072, 2560, 2048, 1536, 1280, 1024, 768, 640, 512, 384, 320, 256, 192, 160, 128, 96, 80};
    // The ladder must stay in descending order, since the first rung that fits wins: 800000 gives
    // 768000. Rates below the last rung are lifted to 80000.
    for (const std::int32_t rung : ladder)
        if (rate / 1000 >= rung) return rung * 1000;
    return 80000;
}

std::int32_t TransferRateTracker::targetRatePerPlayer() {
    std::lock_guard lock(mutex_);
    // A fifth is held back and one share more than there are players is counted, so zero players
    // cannot divide by zero: 2000000 with one player gives 800000 before the ladder.
    return normalizeRate(static_cast<std::int32_t>(targetRate_ * 0.8 / static_cast<double>(players_.size() + 1)));
}

std::int32_t TransferRateTracker::targetRate() {
    std::lock_guard lock(mutex_);
    return targetRate_;
}

std::size_t TransferRateTracker::entryCount() {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void OverlappedTransferMeasurement::beginTransfer() {
    std::lock_guard lock(mutex_);
    if (transferDepth_ == 0) startTime_ = std::chrono::steady_clock::now();
    ++transferDepth_;
    ++transferCount_;
}

void OverlappedTransferMeasurement::endTransfer(std::int32_t bytes) {
    std::lock_guard lock(mutex_);
    --transferDepth_;
    byteCount_ += bytes;
    if (transferDepth_ != 0 || transferCount_ <= 0) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime_).count();
    // Two overlapping transfers with 250000 bytes in 1 s become two entries of 125000 bytes and
    // 0.5 s, so the time they shared is not counted twice.
    for (std::int32_t i = 0; i < transferCount_; ++i) tracker_.trackBytes(byteCount_ / transferCount_, seconds / transferCount_);
    transferCount_ = 0;
    byteCount_ = 0;
}

OverlappedTransferMeasurementSession::OverlappedTransferMeasurementSession(OverlappedTransferMeasurement& measurement)
    : measurement_(measurement) {
    measurement_.beginTransfer();
}

// Ending in the destructor keeps the depth balanced on early returns and exceptions; the bytes
// added so far are reported.
OverlappedTransferMeasurementSession::~OverlappedTransferMeasurementSession() { measurement_.endTransfer(bytes_); }
