#pragma once
// Channel tuning by voice through an activity's guide state.
//
// AlexaChannelTuner: the front end a tuner sets on the activity controller while it waits for the
// device's channel list. It keeps the favourites to match against and takes the list the device
// reports (feedback 32026) in their place; the controller holds it by a plain pointer, so whoever
// sets it keeps it alive and clears it again (clearFrontEndLater()).
//
// AlexaChannelAdjuster: tunes the activity of a room to a channel number through an activity
// runner, with no reply to give:
//   auto adjuster = AlexaChannelAdjuster::setChannel(52, activity, room);   // nothing without a guide
// Once the runner's controller exists it asks the device for its channel list when the guide has
// no favourites (or the controller wants an update), waits up to 5 s for it in steps of 0.2 s,
// then tunes through the guide state (one ".CHANNEL SET" or the digits) and shuts the runner down.
//
// Threads: the tuner's favourites are replaced whole under its lock (feedback comes on the main
// thread, the voice request reads on its own); the adjuster runs on the main thread after start.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "activities/ActivityController.h"
#include "platform/Value.h"

class AlexaActivityRunner;

class AlexaChannelTuner final : public ActivityUIProtocol {
public:
    static constexpr double frontEndLifetime = 5.0;
    static constexpr double channelUpdateTimeout = 5.0;
    static constexpr double channelUpdateInterval = 0.2;

    explicit AlexaChannelTuner(Array favoriteChannels) : favoriteChannels_(std::move(favoriteChannels)) {}

    Array favoriteChannels() const;
    void setFavoriteChannels(const Array& channels);

    // Main thread: makes the tuner the controller's front end, and clears it (when it is still
    // the front end) frontEndLifetime seconds later; the scheduled clearing keeps both alive.
    static void attachToController(const std::shared_ptr<AlexaChannelTuner>& tuner, const std::shared_ptr<ActivityController>& controller);

    // Any thread, waiting for the main thread. True when the controller wants a channel list, or
    // the tuner has no favourites.
    bool needsChannelUpdate(const std::shared_ptr<ActivityController>& controller) const;
    static void sendChannelUpdate(const std::shared_ptr<ActivityController>& controller);
    // Queued on the main thread without waiting: the guide tunes the controller's device.
    static void tuneToChannel(const std::shared_ptr<ActivityController>& controller, const std::string& channel);

    // --- ActivityUIProtocol ---
    void updateStatus(std::int64_t, const Value&, const Value&) override {}
    void updateWithValue(const Value&, const Dictionary&, const Dictionary&, const Value&) override {}
    void incomingFeedback(std::int32_t code, const Value& value, const Value& device, const Value& params) override;
    ActivityController* activityController() override { return nullptr; }

private:
    mutable std::mutex lock_;
    Array favoriteChannels_;
};

class AlexaChannelAdjuster : public std::enable_shared_from_this<AlexaChannelAdjuster> {
public:
    static std::shared_ptr<AlexaChannelAdjuster> setChannel(std::int64_t channel, const Value& activity, const Value& room);
    AlexaChannelAdjuster(std::int64_t channel, Value activity, Value room, Array favoriteChannels);

private:
    void createRunner();
    void waitForFeedback();
    void sendChannelCommands();

    const std::int64_t channel_;
    const Value activity_;
    const Value room_;
    const std::shared_ptr<AlexaChannelTuner> tuner_;
    std::shared_ptr<AlexaActivityRunner> runner_;
    std::optional<std::chrono::steady_clock::time_point> feedbackDeadline_;
};

// The favourites of the channel guide the activity names ("guideUUID"); nothing when it names
// none or the guides hold no such guide.
std::optional<Array> alexaGuideFavoritesForActivity(const Value& activity);
