#include "listings/TovrinGuides.h"

#include "config/TovrinApplication.h"
#include "config/TovrinConfigurationHosts.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/AtomicFile.h"
#include "platform/Error.h"
#include "platform/PropertyListSerialization.h"

TovrinGuides::TovrinGuides(std::string settingsFile) : settingsFile_(std::move(settingsFile)) {}

namespace {

class GuidesMigration final : public ConfigurationGuides {
public:
    std::int64_t migrateGuides(const Dictionary& tovrinData, const std::string& settingsDirectory) override {
        TovrinGuides guides(settingsDirectory + "/TovrinChannels.plist");
        const std::int64_t changes = guides.migrateTovrinData(tovrinData, tovrinData.objectForKey("rooms")) + guides.migrate();
        if (changes > 0) guides.save();
        return changes;
    }
};

}  // namespace

void TovrinGuides::installIntoLowerLayers() {
    ChannelGuidesSync::install(&defaultGuides());
    static GuidesMigration migration;
    ConfigurationGuides::install(&migration);
}

TovrinGuides& TovrinGuides::defaultGuides() {
    static TovrinGuides* const guides = new TovrinGuides(TovrinApplication::shared().settingsDirectory() + "/TovrinChannels.plist");
    return *guides;
}

std::int64_t TovrinGuides::migrateTovrinData(const Dictionary& tovrinData, const Value& rooms) {
    (void)tovrinData;
    TovrinLogMessage(2, TovrinLogContextListings,
                     "migrateTovrinData:rooms: channel guides are not converted in this build; %lu rooms left as they are",
                     rooms.count());
    return 0;
}

std::int64_t TovrinGuides::migrate() { return 0; }

void TovrinGuides::save() {}

bool TovrinGuides::syncGuides(const Value& guides) {
    if (!guides.isDictionary()) {
        TovrinLogMessage(1, TovrinLogContextListings, "syncGuides: ignoring guides of type %@", guides.typeName());
        return false;
    }
    Error error;
    const std::optional<Bytes> bytes = PropertyListSerialization::dataWithPropertyList(guides, PropertyListFormat::Binary, &error);
    if (!bytes) {
        TovrinLogMessage(1, TovrinLogContextListings, "syncGuides: cannot encode the guides: %@", error);
        return false;
    }
    if (!AtomicFile::write(settingsFile_, *bytes, 0600, &error)) {
        TovrinLogMessage(1, TovrinLogContextListings, "syncGuides: cannot write \"%@\": %@", settingsFile_, error);
        return false;
    }
    return true;
}
