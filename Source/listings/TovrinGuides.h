#pragma once
// TovrinGuides: the channel guides and guide sources of "TovrinChannels.plist".
//
// Only what the configuration's migration pass needs exists in this build:
//   TovrinGuides guides(settingsDirectory + "/TovrinChannels.plist");
//   std::int64_t changes = guides.migrateTovrinData(document, rooms) + guides.migrate();
//   if (changes > 0) guides.save();
// The guide model itself is not built yet, so nothing is converted: both migrations report 0
// changes and leave the document and the file exactly as they are (an old document's per-room
// channel settings stay in it for the guide code to convert once it exists); migrateTovrinData
// logs that at level 2. save() has nothing changed to store and writes nothing.

#include <cstdint>
#include <string>

#include "platform/Value.h"

class TovrinGuides {
public:
    explicit TovrinGuides(std::string settingsFile);  // initWithSettingsFile

    const std::string& settingsFile() const { return settingsFile_; }

    // The number of changes made to the document and its rooms.
    std::int64_t migrateTovrinData(const MutableDictionary& tovrinData, const Value& rooms);
    // The number of changes made to the guides.
    std::int64_t migrate();
    void save();

private:
    std::string settingsFile_;
};
