#pragma once
// FeedbackActivityState: what feedback parsers read from, and adjust on, the activity controller
// they feed: its device roles, the now-playing list and the receiver's power bookkeeping.
//
// The activity controller implements it; a parser holds it weakly (CommandParser::activityController),
// so a parser whose controller went away finds nothing and reports with empty roles. Tests of the
// parsers give a small implementation of their own.
//
// Threads: as the implementation says; the activity controller publishes its roles for any thread
// and keeps the receiver's power bookkeeping atomic.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Value.h"

class GuideDelegate;
class TovrinCodeSet;

class FeedbackActivityState {
public:
    virtual ~FeedbackActivityState() = default;

    // --- Device roles (nil or 0 when the role is empty) ---
    virtual Value device() const = 0;
    virtual Array devices() const = 0;
    virtual Value receiverDevice() const = 0;
    virtual std::int64_t receiverZone() const = 0;
    virtual Value progressDevice() const = 0;
    virtual Value guideDevice() const = 0;
    virtual Value shadowDevice() const = 0;
    virtual GuideDelegate* guideDelegate() const = 0;
    // Media-browser results that go straight to the guide, not to handsets (the Yamaha now-playing
    // item 32025, a changed play state 32000), and a failed browse request that makes the guide
    // view leave its level. Safe from any thread.
    virtual void guideFeedback(const Value& /*value*/, std::int32_t /*code*/, const Value& /*device*/) {}
    virtual void guidePopPlaylist() {}
    virtual std::shared_ptr<TovrinCodeSet> receiverCodeSet() const = 0;

    // --- Records a parser hands back ---
    // The now-playing list, element 0 the current item; nil when none.
    virtual Value tunerArray() const = 0;
    virtual void setTunerArray(const Value& tunerArray) = 0;
    virtual void updateDevice(const Value& device) = 0;
    virtual void refreshDevice(std::string_view deviceUUID) = 0;

    // --- Receiver state ---
    virtual std::int64_t receiverOnStatus() const = 0;
    virtual void setReceiverOnStatus(std::int64_t status) = 0;
    virtual bool receiverColdShutdown() const = 0;
    virtual void resetReceiverFeedback() = 0;
    virtual double dbVolume() const = 0;
    virtual std::string receiverModeName() const = 0;
    virtual std::string receiverInputName() const { return {}; }
    virtual bool showMediaDisplay() const = 0;
};
