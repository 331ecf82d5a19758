#pragma once
// AlexaVolumeAdjuster: sets the volume of the activity that runs in a room from a percentage of
// the activity's volume range, with one ".VOLUME SET" in the device's own format.
//
//   AlexaVolumeAdjuster::setVolumePercent(50, activity, room);        // to the middle of the range
//   AlexaVolumeAdjuster::adjustVolumeByPercent(-10, activity, room);  // a tenth of the range down
//
// The absolute form sends as soon as its controller exists. The relative form needs the current
// volume: it checks every 0.2 s for volume feedback and gives up (sending nothing) 1.6 s after the
// first check; its target is kept inside the range. A volume device without ".VOLUME SET" gets
// nothing. The callers' replies do not wait: nothing is reported back.
//
// Threads: the class operations may be called from any thread and return at once; the work runs
// on the main thread, which the scheduled checks keep the adjuster alive on.

#include <chrono>
#include <memory>
#include <optional>

#include "platform/Value.h"

class AlexaActivityRunner;

class AlexaVolumeAdjuster : public std::enable_shared_from_this<AlexaVolumeAdjuster> {
public:
    static constexpr double feedbackTimeout = 1.6;
    static constexpr double feedbackCheckInterval = 0.2;
    static constexpr double unknownVolume = -1000;

    static std::shared_ptr<AlexaVolumeAdjuster> setVolumePercent(double percent, const Value& activity, const Value& room);
    static std::shared_ptr<AlexaVolumeAdjuster> adjustVolumeByPercent(double percentDelta, const Value& activity, const Value& room);

    // The value on the controller's volume scale: percent of [min, max] from min (absolute) or
    // from the current volume (relative, kept inside the range); the magnitude cut to a whole
    // number, a non-zero one below 0.5 made 0.5.
    static double targetVolume(std::optional<double> percent, std::optional<double> percentDelta, double current, double min, double max);

    AlexaVolumeAdjuster(std::optional<double> percent, std::optional<double> percentDelta, Value activity, Value room);

private:
    void createRunner();
    void waitForFeedback();
    void sendVolumeCommands();

    const std::optional<double> volumePercent_;
    const std::optional<double> volumePercentDelta_;
    const Value activity_;
    const Value room_;
    std::shared_ptr<AlexaActivityRunner> runner_;
    std::optional<std::chrono::steady_clock::time_point> feedbackDeadline_;
};
