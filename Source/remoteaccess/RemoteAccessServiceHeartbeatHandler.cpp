/*
 * Measures the link to the hub by timing heartbeat replies, and turns the timings into a two-level
 * quality and an adaptive number of heartbeats per beat. A status notification starts or stops a
 * repeating timer; each tick first judges what earlier beats left behind, then sends a new batch.
 * Replies come in through receivedHeartbeatResponse(), which clears the pending table and feeds
 * the running beat's statistics, and the next tick reads both. That order matters: sending before
 * judging would make the new heartbeats look unanswered.
 */
#include "remoteaccess/RemoteAccessServiceHeartbeatHandler.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "foundation/BlockHelper.h"
#include "foundation/TovrinEventTypes.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Date.h"
#include "platform/Format.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "remoteaccess/RemoteAccessService.h"

namespace {

// A time text of a heartbeat as seconds; 0 for anything that does not start with a number.
double heartbeatSecondsOfText(const std::optional<std::string>& text) {
    if (!text) return 0.0;
    // std::from_chars does not skip leading blanks, so they are stepped over first. Text after the
    // number is ignored: " 12.5 s" gives 12.5.
    const std::size_t start = text->find_first_not_of(" \t");
    if (start == std::string::npos) return 0.0;
    double seconds = 0.0;
    const char* first = text->data() + start;
    if (std::from_chars(first, text->data() + text->size(), seconds).ec != std::errc()) return 0.0;
    return seconds;
}

}  // namespace

RemoteAccessServiceHeartbeatHandler& RemoteAccessServiceHeartbeatHandler::shared() {
    // The handler is created once and never deleted, so the raw pointer held by the notification
    // observer below stays valid for the life of the process.
    static RemoteAccessServiceHeartbeatHandler* const handler = [] {
        auto* made = new RemoteAccessServiceHeartbeatHandler(
            [](const Dictionary& params) {
                RemoteAccessService::sharedService().sendEvent(params, TovrinWebServiceEventTypes::webServiceEventHeartbeat, nullptr);
            },
            [] { return Date::now().timeIntervalSince1970(); });
        made->statusObserver_ = NotificationCenter::defaultCenter().addObserverForName(
            "raConnectionStatusDidChange", nullptr, nullptr, [made](const Notification&) {
                made->remoteAccessConnectionStatusChanged(RemoteAccessService::sharedService().haveRemoteConnection());
            });
        return made;
    }();
    return *handler;
}

RemoteAccessServiceHeartbeatHandler::RemoteAccessServiceHeartbeatHandler(Sender send, Clock now)
    : send_(std::move(send)), now_(std::move(now)) {}

RemoteAccessServiceHeartbeatHandler::~RemoteAccessServiceHeartbeatHandler() {
    // The observer and the timer both call back through a raw pointer to this object, so both must
    // be gone before its members are.
    if (statusObserver_) NotificationCenter::defaultCenter().removeObserver(statusObserver_);
    if (timer_) timer_->invalidate();
}

std::string RemoteAccessServiceHeartbeatHandler::description() const {
    return stringWithFormat("<RemoteAccessServiceHeartbeatHandler: %p>", static_cast<const void*>(this));
}

std::string RemoteAccessServiceHeartbeatHandler::stringWithRemoteAccessConnectionQuality(std::uint64_t quality) {
    if (quality == qualityNormal) return "normal";
    if (quality == qualityDegraded) return "degraded";
    return "<unknown>";
}

std::string RemoteAccessServiceHeartbeatHandler::pendingRequestKeyForTime(double secondsSince1970) {
    return Value(secondsSince1970).description();
}

// --- Following the connection ------------------------------------------------------------------------

void RemoteAccessServiceHeartbeatHandler::remoteAccessConnectionStatusChanged(bool connected) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "%@: remote access connection status changed: %@", description(),
                     connected ? "connected" : "disconnected");
    // The timer and the counters belong to the main thread, so the change is applied there
    // whatever thread reports it.
    BlockHelper::mainQueueBlock([this, connected] {
        if (connected) {
            startRemoteAccessHeartbeatTimer();
        } else {
            stopRemoteAccessHeartbeatTimer();
        }
    });
}

void RemoteAccessServiceHeartbeatHandler::startRemoteAccessHeartbeatTimer() {
    // A repeated "connected" must not start a second timer, which would double the beats.
    if (timer_) return;
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "%@: starting Remote Access Service heartbeat timer", description());
    timer_ = Timer::scheduledTimer(RunLoop::main(), beatInterval, true, [this](Timer&) { remoteAccessServiceHeartbeatTimerDidFire(); });
    // The first batch leaves at once.
    remoteAccessServiceHeartbeatTimerDidFire();
}

void RemoteAccessServiceHeartbeatHandler::stopRemoteAccessHeartbeatTimer() {
    // With no timer running there is nothing to stop, and a repeated "disconnected" does not reset
    // the statistics again.
    if (!timer_) return;
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "%@: stopping Remote Access Service heartbeat timer", description());
    timer_->invalidate();
    timer_ = nullptr;
    // The running beat never finished: its missing replies say nothing about the next connection.
    currentBeatStatistics_ = std::nullopt;
    resetStatistics();
}

void RemoteAccessServiceHeartbeatHandler::resetStatistics() {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "%@: reset statistics", description());
    // Stored directly and not through updateConnectionQuality(), so a reset posts no notification.
    quality_.store(qualityNormal);
    beatCount_ = maximumBeatCount;
    currentBeat_ = 0;
    pendingRequests_.clear();
    sentRequests_ = 0;
    receivedRequests_ = 0;
    // Zero stands for "no sample yet"; the next reply then sets the average outright.
    clockDeltaAverage_ = 0.0;
}

// --- Beats ---------------------------------------------------------------------------------------------

void RemoteAccessServiceHeartbeatHandler::remoteAccessServiceHeartbeatTimerDidFire() {
    incrementCurrentBeat();
    sendHeartbeatRequests();
}

void RemoteAccessServiceHeartbeatHandler::incrementCurrentBeat() {
    // Empty on the first beat after a start, when no earlier beat of this connection exists to be
    // closed.
    const bool closesABeat = currentBeatStatistics_.has_value();
    if (closesABeat) {
        beatWindow_.push_front(*currentBeatStatistics_);
        if (beatWindow_.size() > beatWindowLength) beatWindow_.pop_back();
    }
    // Entries of every earlier beat count here, not just the last one's. A key leaves the table by
    // its reply or by a reset, so one lost heartbeat takes the count from 4 to 3, 2 and then 1
    // over the following beats.
    if (!pendingRequests_.empty()) {
        decreaseBeatCount();
    } else {
        // An empty window passes this test too; right after a reset that changes nothing, because
        // the count is already at its maximum.
        const bool allAnswered = std::all_of(beatWindow_.begin(), beatWindow_.end(), [](const BeatStatistics& beat) {
            return beat.numberOfResponses >= beat.numberOfRequests;
        });
        if (allAnswered) increaseBeatCount();
        // Improvement needs a full window, and a beat without any timely reply has no average and
        // fails the test. Improving and degrading therefore cannot both happen in one call: a fast
        // newest beat is neither slow nor silent.
        const bool allFast = beatWindow_.size() == beatWindowLength &&
                             std::all_of(beatWindow_.begin(), beatWindow_.end(), [](const BeatStatistics& beat) {
                                 return beat.averageHalfTrip && *beat.averageHalfTrip <= degradedHalfTrip;
                             });
        if (allFast) improveConnectionQuality();
    }
    if (!beatWindow_.empty()) {
        const BeatStatistics& newest = beatWindow_.front();
        // The limit itself still passes: 3.0 is not slow, 3.1 is. A beat with no average counts as
        // 0 here and is left to the silent test.
        const bool slow = newest.averageHalfTrip.value_or(0.0) > degradedHalfTrip;
        // A beat just finished whose heartbeats all went unanswered says more about the link than a
        // slow one (one kept from before a stop says nothing about this connection).
        const bool silent = closesABeat && newest.numberOfRequests > 0 && newest.numberOfResponses == 0;
        if (slow || silent) degradeConnectionQuality();
    }
    // Built after the count was adjusted, so the number of requests matches what
    // sendHeartbeatRequests() is about to send.
    currentBeatStatistics_ = BeatStatistics{beatCount_, 0, std::nullopt};
    ++currentBeat_;
}

void RemoteAccessServiceHeartbeatHandler::sendHeartbeatRequests() {
    std::string previousKey;
    for (std::uint32_t sent = 0; sent < beatCount_; ++sent) {
        // The time text is the key of the pending table, so two heartbeats of a batch must not
        // share it. The clock is read again until the text differs, which requires a clock that
        // advances.
        std::string key = pendingRequestKeyForTime(now_());
        while (key == previousKey) key = pendingRequestKeyForTime(now_());
        previousKey = key;
        // Entered before sending, so that even an immediate reply finds its key and its beat
        // number.
        pendingRequests_[key] = currentBeat_;
        if (send_) send_(Dictionary::make({{"client_time", key}}));
        ++sentRequests_;
    }
}

void RemoteAccessServiceHeartbeatHandler::receivedHeartbeatResponse(const Dictionary& params) {
    // Counted before anything is checked, since the running average below divides by this number.
    ++receivedRequests_;
    const std::optional<std::string> clientTime = params.stringForKey("client_time");
    const std::optional<std::string> serverTime = params.stringForKey("server_time");
    const double sentAt = heartbeatSecondsOfText(clientTime);
    const double serverAt = heartbeatSecondsOfText(serverTime);
    const double now = now_();

    // Beat numbers start at 1 because the counter is raised before the first batch, so 0 means
    // that no heartbeat was found. The lookup has to come before the erase below.
    std::uint32_t beat = 0;
    if (const auto found = pendingRequests_.find(pendingRequestKeyForTime(sentAt)); found != pendingRequests_.end()) beat = found->second;
    if (!clientTime || pendingRequests_.erase(*clientTime) == 0) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "%@: missing pending time key %@ (%lu pending)", description(),
                         clientTime.value_or("(null)"), static_cast<unsigned long>(pendingRequests_.size()));
    }

    // Example: sent at 100, server time 112, received at 102. The half trip is 1, the offset 12
    // and the sample 11, which is how far the two clocks differ.
    const double halfTrip = (now - sentAt) / 2.0;
    const double offset = std::fabs(sentAt - serverAt);
    const double sample = std::fabs(offset - halfTrip);
    if (clockDeltaAverage_ == 0.0) {
        clockDeltaAverage_ = sample;
    } else {
        // Running mean over the replies: an average of 11 and a second sample of 12 give (11 * 1 +
        // 12) / 2 = 11.5.
        clockDeltaAverage_ = (clockDeltaAverage_ * static_cast<double>(receivedRequests_ - 1) + sample) / static_cast<double>(receivedRequests_);
    }

    // Only a reply within its own beat counts for that beat.
    if (beat != currentBeat_ || !currentBeatStatistics_) return;
    // Averages two views of the one-way time: half the round trip, and the offset less the usual
    // clock difference. In the example above both are 1, so the estimate is 1.
    double estimate = (halfTrip + std::fabs(offset - clockDeltaAverage_)) / 2.0;
    const std::uint32_t responses = currentBeatStatistics_->numberOfResponses;
    const double previous = currentBeatStatistics_->averageHalfTrip.value_or(0.0);
    // Folds the new value into the beat's mean: one reply at 1.0 and a new one at 2.0 give 1.5.
    if (previous != 0.0) estimate = (estimate + previous * responses) / (responses + 1);
    currentBeatStatistics_->numberOfResponses = responses + 1;
    currentBeatStatistics_->averageHalfTrip = estimate;
}

// --- Counts and quality --------------------------------------------------------------------------------

void RemoteAccessServiceHeartbeatHandler::increaseBeatCount() {
    if (beatCount_ >= maximumBeatCount) return;
    ++beatCount_;
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "%@: beat count increased to %u", description(), beatCount_);
}

void RemoteAccessServiceHeartbeatHandler::decreaseBeatCount() {
    // At least one heartbeat goes out per beat, otherwise no reply could ever show a recovery.
    if (beatCount_ <= 1) return;
    --beatCount_;
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "%@: beat count decreased to %u", description(), beatCount_);
}

void RemoteAccessServiceHeartbeatHandler::improveConnectionQuality() {
    // The step of one relies on qualityNormal lying directly below qualityDegraded.
    if (quality_.load() != qualityNormal) updateConnectionQuality(quality_.load() - 1);
}

void RemoteAccessServiceHeartbeatHandler::degradeConnectionQuality() {
    if (quality_.load() != qualityDegraded) updateConnectionQuality(quality_.load() + 1);
}

void RemoteAccessServiceHeartbeatHandler::updateConnectionQuality(std::uint64_t quality) {
    if (quality == quality_.load()) return;
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "%@: remote access connection quality did change: %@", description(),
                     stringWithRemoteAccessConnectionQuality(quality));
    // Stored before posting, so an observer that calls quality() reads the new value.
    quality_.store(quality);
    NotificationCenter::defaultCenter().postNotificationName(qualityDidChangeNotification);
}
