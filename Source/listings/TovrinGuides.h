#pragma once
// TovrinGuides: the channel guides and guide sources of "TovrinChannels.plist".
//
// Only what the configuration's migration pass and the granule layer need exists in this build:
//   TovrinGuides guides(settingsDirectory + "/TovrinChannels.plist");
//   std::int64_t changes = guides.migrateTovrinData(document, rooms) + guides.migrate();
//   if (changes > 0) guides.save();
//   TovrinGuides::defaultGuides().syncGuides(channels);   // a whole channels level from a peer
// The guide model itself is not built yet, so nothing is converted: both migrations report 0
// changes and leave the document and the file exactly as they are (an old document's per-room
// channel settings stay in it for the guide code to convert once it exists); migrateTovrinData
// logs that at level 2. save() has nothing changed to store and writes nothing.
// syncGuides() stores a received dictionary as the channels file (binary property list, written
// atomically, mode 0600), so that a restore or a sync loses no guide; anything else is refused
// with a log line and the file stays.

#include <cstdint>
#include <string>

#include "configsync/ChannelGuidesSync.h"
#include "platform/Value.h"

class TovrinGuides : public ChannelGuidesSync {
public:
    explicit TovrinGuides(std::string settingsFile);  // initWithSettingsFile

    // The guides of the settings directory's "TovrinChannels.plist".
    static TovrinGuides& defaultGuides();

    const std::string& settingsFile() const { return settingsFile_; }

    // The number of changes made to the document and its rooms.
    std::int64_t migrateTovrinData(const Dictionary& tovrinData, const Value& rooms);
    // The number of changes made to the guides.
    std::int64_t migrate();
    void save();

    // True when the received guides were stored.
    bool syncGuides(const Value& guides) override;

    // Makes the default guides the ones a received channels level goes to, and the guides of the
    // settings directory upgraded with the configuration; called once at start-up.
    static void installIntoLowerLayers();

private:
    std::string settingsFile_;
};
