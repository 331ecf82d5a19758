// The parser's chapter conversions and its seek to a position.
#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "feedback/ChapterHelpers.h"
#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"
#include "foundation/DebugBreak.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Format.h"

namespace {

// A value that is not a dictionary, or a record without a code set, gives false, so playSet can
// test both of its devices without checking for nil first.
bool hasCodeSet(const Value& device, const char* codeSet) {
    const std::optional<Dictionary> record = device.asDictionary();
    return record && record->stringForKey("codesetuuid") == std::optional<std::string>(codeSet);
}

// The device must be a dictionary, since it is dereferenced unchecked; playSet only passes one
// that hasCodeSet has accepted. Without a controller the request is dropped silently.
void sendPlaySet(const Value& device, const std::string& param) {
    const std::shared_ptr<CommandController> controller = TovrinApplication::shared().controllerForDevice(device);
    if (!controller) return;
    (void)controller->sendCommand(".PLAY SET", *device.asDictionary(), Dictionary::make({{"param", param}}));
}

}  // namespace

// Without an activity or a progress device the list is empty, and both conversions below then work
// on that empty list. The status is read again on each call, so they follow the current chapters.
std::vector<std::int64_t> CommandParser::chapterTimesFromChapters() const {
    const Value progress = progressDevice();
    if (!activityController() || progress.isNil()) return {};
    return chapterStartTimes(DeviceStatus::shared().statusObjectForDevice(progress, "progressChapters"));
}

std::int64_t CommandParser::chapterFromElapsed(std::int64_t elapsed) const {
    return chapterContainingElapsed(chapterTimesFromChapters(), elapsed);
}

std::int64_t CommandParser::elapsedFromChapter(std::int64_t chapter) const {
    return chapterStartSeconds(chapterTimesFromChapters(), chapter);
}

// The position is in seconds. iTunes is tested first, on the main device and then the guide; Plex
// is looked for on the main device only.
void CommandParser::playSet(std::uint64_t position) {
    const Value main = device();
    const Value guide = guideDevice();
    if (hasCodeSet(main, kCodeSetITunes) || hasCodeSet(guide, kCodeSetITunes)) {
        // The DACP position is in milliseconds.
        sendPlaySet(hasCodeSet(main, kCodeSetITunes) ? main : guide, std::to_string(position * 1000));
        return;
    }
    if (hasCodeSet(main, kCodeSetPlexHomeTheater) || hasCodeSet(main, kCodeSetPlexMediaPlayer)) {
        std::optional<std::string> param;
        if (hasCodeSet(main, kCodeSetPlexMediaPlayer)) {
            // This player takes milliseconds, so 90 seconds is sent as 90000, and no total length
            // is needed.
            param = std::to_string(position * 1000);
        } else {
            const Value progress = progressDevice();
            const std::int64_t total =
                progress.isNil() ? 0 : DeviceStatus::shared().statusObjectForDevice(progress, "totalSeconds").asInteger().value_or(0);
            // The other player takes a percentage: 90 seconds of 3600 gives 2.5. An unknown or
            // zero total leaves param unset, which avoids the division and ends in the error
            // below.
            if (total > 0) param = stringWithFormat("%f", static_cast<double>(position) * 100.0 / static_cast<double>(total));
        }
        if (!param) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "plexPlaySet: invalid play set parameter");
            DebugBreak::debugBreak();
            return;
        }
        sendPlaySet(main, *param);
        return;
    }
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "playSet: unsupported device for play set %@ %@", main, guide);
    DebugBreak::debugBreak();
}
