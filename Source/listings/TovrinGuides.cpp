#include "listings/TovrinGuides.h"

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

TovrinGuides::TovrinGuides(std::string settingsFile) : settingsFile_(std::move(settingsFile)) {}

std::int64_t TovrinGuides::migrateTovrinData(const MutableDictionary& tovrinData, const Value& rooms) {
    (void)tovrinData;
    TovrinLogMessage(2, TovrinLogContextListings,
                     "migrateTovrinData:rooms: channel guides are not converted in this build; %lu rooms left as they are",
                     rooms.count());
    return 0;
}

std::int64_t TovrinGuides::migrate() { return 0; }

void TovrinGuides::save() {}
