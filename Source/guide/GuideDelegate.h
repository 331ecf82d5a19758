#pragma once
// GuideDelegate: an activity's media and channel guide state, fed by device feedback.
//
// Only what the activity controllers use exists in this build:
//   guide.setActivityController(controller)   attaches (or, with nullptr, detaches) the controller
//   guide.setPlaylistObject(value, "recordings")   stores one object of the playlist state; nil removes it
//   guide.playlistObject("recordings")
//   guide.incFeedback(value, code, device)   the guide's feedback entry; the guide state it would
//                                            update (play state, channels, now playing, browse
//                                            results) is not built, so it keeps nothing
// Used on the activity controller's loop only.

#include <cstdint>
#include <string_view>

#include "platform/Value.h"

class ActivityController;

class GuideDelegate {
public:
    GuideDelegate() = default;
    GuideDelegate(const GuideDelegate&) = delete;
    GuideDelegate& operator=(const GuideDelegate&) = delete;

    ActivityController* activityController() const { return activityController_; }
    void setActivityController(ActivityController* controller) { activityController_ = controller; }

    void incFeedback(const Value& value, std::int32_t type, const Value& device);

    void setPlaylistObject(const Value& value, std::string_view key);
    Value playlistObject(std::string_view key) const { return playlist_.objectForKey(key); }

    // The channel a handset last sent with ".CHANNEL SET".
    void setLastChannelHit(const Value& channel) { lastChannelHit_ = channel; }
    const Value& lastChannelHit() const { return lastChannelHit_; }

private:
    ActivityController* activityController_ = nullptr;  // not owned; the controller owns this object
    MutableDictionary playlist_ = MutableDictionary::make();
    Value lastChannelHit_;
};
