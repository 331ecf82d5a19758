#pragma once
// ChannelGuidesSync: where a whole channels level that a peer sent goes: the channel guides of
// "TovrinChannels.plist" take it (or refuse it) as theirs.
//
// The listings install their default guides when the program starts
// (TovrinGuides::installIntoLowerLayers, from agent/main.cpp). Until then current() is nothing and
// the granule layer refuses the level with a log line: no file is written behind the guides' back.
//
// Threads: any thread may ask; the guides are installed once, before granules are applied, and stay alive.

#include <atomic>

#include "platform/Value.h"

class ChannelGuidesSync {
public:
    virtual ~ChannelGuidesSync() = default;
    // True when the received guides were stored.
    virtual bool syncGuides(const Value& guides) = 0;

    // Returns the guides installed before, so that a test can put them back; nullptr removes them.
    static ChannelGuidesSync* install(ChannelGuidesSync* guides) { return installed_.exchange(guides, std::memory_order_acq_rel); }
    static ChannelGuidesSync* current() { return installed_.load(std::memory_order_acquire); }

private:
    static inline constinit std::atomic<ChannelGuidesSync*> installed_{nullptr};
};
