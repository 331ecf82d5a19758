#pragma once
// ActivityGuideEntry: one guide a handset may show for a room's activities, as
// TovrinConfiguration::allActivityGuides lists them.

#include <cstdint>
#include <optional>
#include <string>

#include "config/TovrinConfigurationHosts.h"

struct ActivityGuideEntry {
    enum GuideType : std::int64_t {
        listings = 1,       // the activity's channel guide
        mediaPlayer = 2,    // a media player's guide, also a channel guide no activity uses
        dvr = 4,
        tunerCodeSet = 5,   // the guide of the code set kCodeSetDISH
        recordings = 6,
        serviceList = 7,
        mediaServer = 8,
    };

    std::optional<std::string> activityUUID;  // none for the channel guides and media servers added last
    std::optional<ConfigurationGuides::Guide> tovrinGuide;
    std::int64_t guideType = 0;
    bool currentActivity = false;              // an entry of the activity the list was made for
    std::optional<std::string> pmsUUID;        // the media server of a mediaServer entry
};
