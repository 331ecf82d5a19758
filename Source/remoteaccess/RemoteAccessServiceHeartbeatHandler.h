#pragma once
// RemoteAccessServiceHeartbeatHandler: the quality of the remote-access client's connection to its
// hub, measured with heartbeats on the event stream.
//
//   RemoteAccessServiceHeartbeatHandler::shared().quality()   qualityNormal or qualityDegraded
//
// While the event stream is open ("raConnectionStatusDidChange" with haveRemoteConnection()), every
// beatInterval seconds a beat sends beatCount() heartbeats (web-service event 14, {"client_time":
// the send time as text}); the hub echoes each as event 15 with its "server_time", which the
// service hands to receivedHeartbeatResponse(). A beat's statistics (requests, replies that came
// back within the beat, their average half trip) go into a window of the last three beats, newest
// first. When a beat opens:
//   - a heartbeat still unanswered lowers the beat count by one (not below 1); otherwise, when
//     every windowed beat was fully answered, the count rises by one (not above 4), and three
//     windowed beats with half trips of at most degradedHalfTrip improve the quality;
//   - the newest finished beat degrades the quality when its average half trip exceeds
//     degradedHalfTrip, or when it sent heartbeats and none came back in time (a hub that stopped
//     answering is not a fast one).
// A change of quality is logged and posted as qualityDidChangeNotification. Stopping (the stream
// closed) resets the counts, the pending table, the beat count, the quality and the clock average,
// and drops the unfinished running beat; the window of finished beats stays.
//
// Threads: the main thread (the timer runs on the main run loop; replies are handed there);
// quality() may be read from any thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "net/URLConnectionQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"

class Timer;

class RemoteAccessServiceHeartbeatHandler {
public:
    static constexpr double beatInterval = 3.0;
    static constexpr double degradedHalfTrip = 3.0;
    static constexpr std::uint32_t maximumBeatCount = 4;
    static constexpr std::size_t beatWindowLength = 3;
    static constexpr std::uint64_t qualityNormal = URLConnectionQueueRelay::heartbeatQualityNormal;
    static constexpr std::uint64_t qualityDegraded = URLConnectionQueueRelay::heartbeatQualityDegraded;
    static constexpr const char* qualityDidChangeNotification = "RemoteAccessConnectionQualityDidChangeNotification";

    struct BeatStatistics {
        std::uint32_t numberOfRequests = 0;
        std::uint32_t numberOfResponses = 0;
        std::optional<double> averageHalfTrip;
    };

    // The process's handler: sends through RemoteAccessService and follows its connection status.
    static RemoteAccessServiceHeartbeatHandler& shared();

    // A handler that hands each heartbeat's parameters to `send` and reads the time (seconds since
    // 1970) from `now`; it follows no notification (tests drive it).
    using Sender = std::function<void(const Dictionary& params)>;
    using Clock = std::function<double()>;
    RemoteAccessServiceHeartbeatHandler(Sender send, Clock now);
    ~RemoteAccessServiceHeartbeatHandler();
    RemoteAccessServiceHeartbeatHandler(const RemoteAccessServiceHeartbeatHandler&) = delete;
    RemoteAccessServiceHeartbeatHandler& operator=(const RemoteAccessServiceHeartbeatHandler&) = delete;

    std::uint64_t quality() const { return quality_.load(); }
    static std::string stringWithRemoteAccessConnectionQuality(std::uint64_t quality);

    // The parameters of an event 15.
    void receivedHeartbeatResponse(const Dictionary& params);

    void remoteAccessConnectionStatusChanged(bool connected);
    void startRemoteAccessHeartbeatTimer();
    void stopRemoteAccessHeartbeatTimer();
    bool timerRunning() const { return timer_ != nullptr; }
    // One beat: closes the running beat's statistics and sends the next batch.
    void remoteAccessServiceHeartbeatTimerDidFire();
    void incrementCurrentBeat();
    void sendHeartbeatRequests();
    void resetStatistics();

    // The time as text ("1765780000.25"); reading it back as a number gives the same text.
    static std::string pendingRequestKeyForTime(double secondsSince1970);

    std::uint32_t beatCount() const { return beatCount_; }
    std::uint32_t currentBeat() const { return currentBeat_; }
    std::uint64_t sentRequests() const { return sentRequests_; }
    std::uint64_t receivedRequests() const { return receivedRequests_; }
    const std::map<std::string, std::uint32_t>& pendingRequests() const { return pendingRequests_; }
    const std::optional<BeatStatistics>& currentBeatStatistics() const { return currentBeatStatistics_; }
    const std::deque<BeatStatistics>& beatWindow() const { return beatWindow_; }
    double clockDeltaAverage() const { return clockDeltaAverage_; }

private:
    std::string description() const;
    void increaseBeatCount();
    void decreaseBeatCount();
    void improveConnectionQuality();
    void degradeConnectionQuality();
    void updateConnectionQuality(std::uint64_t quality);

    const Sender send_;
    const Clock now_;
    std::uint32_t beatCount_ = maximumBeatCount;
    std::uint32_t currentBeat_ = 0;
    std::atomic<std::uint64_t> quality_{qualityNormal};
    std::shared_ptr<Timer> timer_;
    std::uint64_t sentRequests_ = 0;
    std::uint64_t receivedRequests_ = 0;
    std::map<std::string, std::uint32_t> pendingRequests_;
    std::optional<BeatStatistics> currentBeatStatistics_;
    std::deque<BeatStatistics> beatWindow_;
    double clockDeltaAverage_ = 0.0;
    ObserverToken statusObserver_;
};
