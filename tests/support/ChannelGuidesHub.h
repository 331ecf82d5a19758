#pragma once
// ChannelGuidesHub: a test fixture for the channel guides as the agent runs them: the listings'
// guides installed into the lower layers (as start-up does), the hub role, a small home and no
// channels file. Everything is put back, and the channels file removed, when the test ends.
//
//   class MyGuides : public ChannelGuidesHub {};
//   TEST_F(MyGuides, ...) { ... TovrinGuides::defaultGuides() ... }

#include <optional>

#include <gtest/gtest.h>

#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "configsync/ChannelGuidesSync.h"
#include "configsync/TovrinGranule.h"
#include "listings/Favorites.h"
#include "listings/TovrinGuides.h"

class ChannelGuidesHub : public ::testing::Test {
protected:
    void SetUp() override {
        Favorites::reset();
        previousSync_ = ChannelGuidesSync::install(nullptr);
        previousUpgrade_ = ConfigurationGuides::install(nullptr);
        TovrinGuides::installIntoLowerLayers();
        TovrinGranule::setPairStateForTesting(1);  // the hub: changes are applied here
        TovrinConfiguration::shared().setCurrentTovrinData(
            MutableDictionary::make({{"version", 74}, {"sync", 5}, {"home", "H-1"}, {"rooms", MutableArray::make()}}));
    }
    void TearDown() override {
        TovrinConfiguration::shared().waitForSaves();
        TovrinConfiguration::shared().setCurrentTovrinData(Value());
        TovrinGranule::setPairStateForTesting(std::nullopt);
        ChannelGuidesSync::install(previousSync_);
        ConfigurationGuides::install(previousUpgrade_);
        Favorites::reset();
    }

private:
    ChannelGuidesSync* previousSync_ = nullptr;
    ConfigurationGuides* previousUpgrade_ = nullptr;
};
