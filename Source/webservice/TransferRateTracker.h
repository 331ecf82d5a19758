#pragma once
// What the connection to the hub carries, measured from chunk transfers, as a bit rate per player
// on a fixed ladder (the rate a forwarding process asks the hub to transcode at).
//
//   TransferRateTracker tracker;
//   tracker.addPlayer("p1");
//   OverlappedTransferMeasurement measurement(tracker);
//   {
//       OverlappedTransferMeasurementSession transfer(measurement);   // begins a transfer
//       transfer.addBytes(body.size());
//   }                                                              // ends it
//   tracker.targetRatePerPlayer();   // 768000 for 2 Mbit/s measured with one player
//
// The target falls at once to the slowest moving mean of the recent transfers (16 per player,
// each counted 0.1 s longer than it took) and rises by a factor that shrinks as transfers
// accumulate. Transfers that overlap count as equal shares of one batch. Any thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>

class TransferRateTracker {
public:
    static constexpr std::int32_t initialRate = 524288;

    void addPlayer(const std::string& player);
    void removePlayer(const std::string& player);
    void trackBytes(std::int32_t size, double seconds);
    std::int32_t minMovingMeanAvailableRate();
    static std::int32_t normalizeRate(std::int32_t rate);
    std::int32_t targetRatePerPlayer();
    std::int32_t targetRate();
    std::size_t entryCount();

private:
    struct Entry {
        std::int32_t size;
        double time;
    };
    void trimEntries();

    std::recursive_mutex mutex_;
    std::set<std::string> players_;
    std::deque<Entry> entries_;  // newest first
    std::int32_t targetRate_ = initialRate;
};

class OverlappedTransferMeasurement {
public:
    explicit OverlappedTransferMeasurement(TransferRateTracker& tracker) : tracker_(tracker) {}
    void beginTransfer();
    void endTransfer(std::int32_t bytes);

private:
    TransferRateTracker& tracker_;
    std::recursive_mutex mutex_;
    std::chrono::steady_clock::time_point startTime_;
    std::int32_t transferDepth_ = 0;
    std::int32_t transferCount_ = 0;
    std::int32_t byteCount_ = 0;
};

class OverlappedTransferMeasurementSession {
public:
    explicit OverlappedTransferMeasurementSession(OverlappedTransferMeasurement& measurement);
    ~OverlappedTransferMeasurementSession();
    OverlappedTransferMeasurementSession(const OverlappedTransferMeasurementSession&) = delete;
    OverlappedTransferMeasurementSession& operator=(const OverlappedTransferMeasurementSession&) = delete;
    void addBytes(std::int32_t bytes) { bytes_ += bytes; }

private:
    OverlappedTransferMeasurement& measurement_;
    std::int32_t bytes_ = 0;
};
