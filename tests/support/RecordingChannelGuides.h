#pragma once
// Stands in for the channel guides while it lives: installs itself as the ChannelGuidesSync that
// a received channels level goes to, keeps every level handed over (and takes it), and puts the
// guides installed before back.
//
//   RecordingChannelGuides guides;
//   TovrinGranule::internalApplyGranules(granules);
//   EXPECT_EQ(guides.received.back(), Value(channels));

#include <vector>

#include "configsync/ChannelGuidesSync.h"

class RecordingChannelGuides final : public ChannelGuidesSync {
public:
    RecordingChannelGuides() : previous_(ChannelGuidesSync::install(this)) {}
    ~RecordingChannelGuides() override { ChannelGuidesSync::install(previous_); }
    RecordingChannelGuides(const RecordingChannelGuides&) = delete;
    RecordingChannelGuides& operator=(const RecordingChannelGuides&) = delete;

    bool syncGuides(const Value& guides) override {
        received.push_back(guides);
        return true;
    }

    std::vector<Value> received;

private:
    ChannelGuidesSync* const previous_;
};
