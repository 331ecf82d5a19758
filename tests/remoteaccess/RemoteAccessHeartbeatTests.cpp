// The remote-access heartbeat's bookkeeping, driven beat by beat with a clock the test sets: beat
// counts, the beat window, the connection quality and the time keys.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/NotificationCenter.h"
#include "remoteaccess/RemoteAccessServiceHeartbeatHandler.h"

namespace {

class RemoteAccessHeartbeat : public ::testing::Test {
protected:
    void SetUp() override {
        qualityObserver = NotificationCenter::defaultCenter().addObserverForName(
            RemoteAccessServiceHeartbeatHandler::qualityDidChangeNotification, nullptr, nullptr,
            [this](const Notification&) { ++qualityChanges; });
    }
    void TearDown() override { NotificationCenter::defaultCenter().removeObserver(qualityObserver); }

    // Every reading of the clock moves it on a little, as a real one does; in steps that binary
    // fractions hold exactly, so that half trips come out exact.
    double readClock() {
        const double reading = now;
        now += 1.0 / 1024;
        return reading;
    }

    // One beat; the keys it sent.
    std::vector<std::string> beat() {
        const std::size_t before = sent.size();
        heartbeatUnderTest->remoteAccessServiceHeartbeatTimerDidFire();
        return {sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()};
    }
    // The hub's echo of a heartbeat, arriving after a round trip of twice `halfTrip` with clocks in step.
    void answer(const std::string& key, double halfTrip) {
        const double sentAt = std::stod(key);
        const double before = now;
        now = sentAt + 2 * halfTrip;
        heartbeatUnderTest->receivedHeartbeatResponse(
            Dictionary::make({{"client_time", key}, {"server_time", RemoteAccessServiceHeartbeatHandler::pendingRequestKeyForTime(sentAt + halfTrip)}}));
        now = std::max(before, now);
    }
    void answerAll(const std::vector<std::string>& keys, double halfTrip) {
        for (const std::string& key : keys) answer(key, halfTrip);
    }
    void answerPending(double halfTrip) {
        std::vector<std::string> keys;
        for (const auto& entry : heartbeatUnderTest->pendingRequests()) keys.push_back(entry.first);
        answerAll(keys, halfTrip);
    }

    double now = 1000.0;
    std::vector<std::string> sent;
    RemoteAccessServiceHeartbeatHandler heartbeat{[this](const Dictionary& params) { sent.push_back(params.stringForKey("client_time").value_or("")); },
                                                  [this] { return readClock(); }};
    RemoteAccessServiceHeartbeatHandler* heartbeatUnderTest = &heartbeat;
    ObserverToken qualityObserver;
    int qualityChanges = 0;
};

TEST_F(RemoteAccessHeartbeat, TheFirstBeatSendsFourDistinctKeysOfBeatOne) {
    const std::vector<std::string> keys = beat();
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(heartbeat.currentBeat(), 1u);
    EXPECT_EQ(heartbeat.sentRequests(), 4u);
    for (const std::string& key : keys) {
        ASSERT_TRUE(heartbeat.pendingRequests().contains(key));
        EXPECT_EQ(heartbeat.pendingRequests().at(key), 1u);
        // A key read back as a number gives the same text.
        EXPECT_EQ(RemoteAccessServiceHeartbeatHandler::pendingRequestKeyForTime(std::stod(key)), key);
    }
    EXPECT_EQ(heartbeat.pendingRequests().size(), 4u);
}

TEST_F(RemoteAccessHeartbeat, AnUnansweredHeartbeatSlowsTheBeatsUntilItIsAnswered) {
    std::vector<std::string> first = beat();
    const std::string lost = first.back();
    first.pop_back();
    answerAll(first, 0.05);
    std::vector<std::size_t> sizes;
    std::vector<std::string> keys;
    for (int i = 0; i < 4; ++i) {
        keys = beat();
        sizes.push_back(keys.size());
        answerAll(keys, 0.05);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 2, 1, 1}));
    EXPECT_EQ(heartbeat.quality(), RemoteAccessServiceHeartbeatHandler::qualityNormal);

    // Answered late, the lost one counts for no beat; the count then climbs back by one per beat.
    answer(lost, 0.05);
    EXPECT_TRUE(heartbeat.pendingRequests().empty());
    sizes.clear();
    for (int i = 0; i < 4; ++i) {
        keys = beat();
        sizes.push_back(keys.size());
        answerAll(keys, 0.05);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 3, 4, 4}));
}

TEST_F(RemoteAccessHeartbeat, ABeatWithNoRepliesMarksTheConnectionDegraded) {
    answerAll(beat(), 0.05);
    beat();  // the hub goes silent
    EXPECT_EQ(heartbeat.quality(), RemoteAccessServiceHeartbeatHandler::qualityNormal);
    beat();
    EXPECT_EQ(heartbeat.quality(), RemoteAccessServiceHeartbeatHandler::qualityDegraded);
    EXPECT_EQ(qualityChanges, 1);

    // The hub answers again: once three finished beats in a row were quick, it is normal.
    answerPending(0.05);
    answerAll(beat(), 0.05);
    answerAll(beat(), 0.05);
    EXPECT_EQ(heartbeat.quality(), RemoteAccessServiceHeartbeatHandler::qualityDegraded);
    beat();
    EXPECT_EQ(heartbeat.quality(), RemoteAccessServiceHeartbeatHandler::qualityNormal);
    EXPECT_EQ(qualityChanges, 2);
}

TEST_F(RemoteAccessHeartbeat, TheHalfTripOfTheNewestBeatsDecides) {
    // A silent beat degrades the link first; then every beat is answered with the row's half trip.
    // Exactly 3.0 s neither degrades nor keeps the link from getting better.
    struct Row {
        double halfTrip;
        std::uint64_t quality;
    };
    for (const Row& row : std::vector<Row>{{3.25, RemoteAccessServiceHeartbeatHandler::qualityDegraded},
                                           {3.0, RemoteAccessServiceHeartbeatHandler::qualityNormal},
                                           {0.25, RemoteAccessServiceHeartbeatHandler::qualityNormal}}) {
        SCOPED_TRACE(row.halfTrip);
        RemoteAccessServiceHeartbeatHandler fresh([this](const Dictionary& params) { sent.push_back(params.stringForKey("client_time").value_or("")); },
                                                  [this] { return readClock(); });
        heartbeatUnderTest = &fresh;
        beat();
        beat();
        EXPECT_EQ(fresh.quality(), RemoteAccessServiceHeartbeatHandler::qualityDegraded);
        answerPending(row.halfTrip);
        for (int i = 0; i < 3; ++i) answerAll(beat(), row.halfTrip);
        ASSERT_TRUE(fresh.beatWindow().front().averageHalfTrip);
        EXPECT_EQ(*fresh.beatWindow().front().averageHalfTrip, row.halfTrip);
        EXPECT_EQ(fresh.quality(), row.quality);
        fresh.resetStatistics();
        EXPECT_EQ(fresh.quality(), RemoteAccessServiceHeartbeatHandler::qualityNormal);
        heartbeatUnderTest = &heartbeat;
    }
}

TEST_F(RemoteAccessHeartbeat, ALateReplyChangesNoBeatsStatistics) {
    const std::vector<std::string> first = beat();
    answerAll({first.begin(), first.end() - 1}, 0.1);
    beat();
    const RemoteAccessServiceHeartbeatHandler::BeatStatistics closed = heartbeat.beatWindow().front();
    EXPECT_EQ(closed.numberOfResponses, 3u);
    answer(first.back(), 0.1);
    EXPECT_EQ(heartbeat.beatWindow().front().numberOfResponses, 3u);
    ASSERT_TRUE(heartbeat.currentBeatStatistics());
    EXPECT_EQ(heartbeat.currentBeatStatistics()->numberOfResponses, 0u);
    EXPECT_EQ(heartbeat.receivedRequests(), 4u);

    // A reply nobody asked for is counted and logged, and belongs to no beat.
    heartbeat.receivedHeartbeatResponse(Dictionary::make({{"client_time", "12.5"}, {"server_time", "13"}}));
    EXPECT_EQ(heartbeat.receivedRequests(), 5u);
    EXPECT_EQ(heartbeat.currentBeatStatistics()->numberOfResponses, 0u);
}

TEST_F(RemoteAccessHeartbeat, QualityTexts) {
    EXPECT_EQ(RemoteAccessServiceHeartbeatHandler::stringWithRemoteAccessConnectionQuality(0), "normal");
    EXPECT_EQ(RemoteAccessServiceHeartbeatHandler::stringWithRemoteAccessConnectionQuality(1), "degraded");
    EXPECT_EQ(RemoteAccessServiceHeartbeatHandler::stringWithRemoteAccessConnectionQuality(7), "<unknown>");
}

}  // namespace
