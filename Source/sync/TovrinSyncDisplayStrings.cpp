// The column texts of visible-device records, and locks of a handset's settings.
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "platform/Format.h"
#include "remoteaccess/RemoteAccessService.h"
#include "sync/TovrinSync.h"
#include "sync/TovrinSyncService.h"

namespace {

constexpr const char* kNotAvailable = "N/A";
constexpr const char* kNone = "None";

// A record's field as text, or nothing when missing or not text.
std::optional<std::string> textOf(const Dictionary& record, std::string_view key) { return record.stringForKey(key); }

// A record's field shown as text: a text as it is, a number in its usual form (a sender may
// announce its model or system version as a number); nothing for anything else.
std::optional<std::string> displayTextOf(const Dictionary& record, std::string_view key) {
    const Value value = record.objectForKey(key);
    if (value.isNumber() && !value.isBoolean()) return value.description();
    return value.asString();
}

// The first room of the configuration whose "uuid" is the record's "room".
Value roomOfRecord(const Dictionary& record) {
    // A record without a "room" ends here, so a room lacking a "uuid" cannot match it by both
    // being empty. Callers test the returned Value: an empty one means no room.
    const Value roomID = record.objectForKey("room");
    if (!roomID) return Value();
    for (const Value& room : TovrinConfiguration::shared().roomsArray()) {
        if (room.objectForKey("uuid") == roomID) return room;
    }
    return Value();
}

}  // namespace

// An empty "name" counts as a missing one. A nameless record is labelled "Sync" only when its
// "agent" field is true; otherwise the column stays blank.
std::string TovrinSync::textValueForTovrin(const Dictionary& record) {
    const std::string name = textOf(record, "name").value_or("");
    if (!name.empty()) return name;
    return record.objectForKey("agent").asBool().value_or(false) ? "Sync" : "";
}

// The build is an addition to the version, so "rbuild" without a text "rversion" still gives an
// empty string. With "rversion" "5.2" and "rbuild" 310 the result is "5.2 (310)", or "5.2" when
// includeBuild is false.
std::string TovrinSync::versionStringForTovrin(const Dictionary& record, bool includeBuild) {
    const std::optional<std::string> version = textOf(record, "rversion");
    if (!version) return "";
    const Value build = record.objectForKey("rbuild");
    if (includeBuild && build) return *version + stringWithFormat(" (%@)", build);
    return *version;
}

std::string TovrinSync::modelStringForTovrin(const Dictionary& record) {
    return displayTextOf(record, "model").value_or(kNotAvailable);
}

std::string TovrinSync::osStringForTovrin(const Dictionary& record) {
    return displayTextOf(record, "osversion").value_or(kNotAvailable);
}

// The home decides: without one the result is "N/A" even if a sender is present. Home "A" with
// sender "B" gives "A / B", and home "A" alone gives "A".
std::string TovrinSync::senderStringForTovrin(const Dictionary& record) {
    const Value home = record.objectForKey("home");
    if (!home) return kNotAvailable;
    const Value sender = record.objectForKey("sender");
    if (sender) return stringWithFormat("%@ / %@", home, sender);
    return stringWithFormat("%@", home);
}

// Nothing is returned in one case only: no room matches, substituteAddress is set and the record
// has no text "address". imageName is written only when a room was found, so the caller must set
// it beforehand if it reads it afterwards.
std::optional<std::string> TovrinSync::roomStringForTovrin(const Dictionary& record, bool substituteAddress,
                                                           std::string* imageName) {
    const Value room = roomOfRecord(record);
    if (!room) {
        if (substituteAddress) return textOf(record, "address");
        return std::string(kNone);
    }
    if (imageName) {
        std::string icon = room.objectForKey("icon").asString().value_or("");
        // A device that said goodbye gets the variant of its room's icon: "tv" becomes "tv-G".
        if (textOf(record, "command") == "bye") icon += "-G";
        *imageName = icon;
    }
    return room.objectForKey("name").asString().value_or("");
}

// Goes from the record to its room, from the room's "uuid" to an index in "lastActivities", and
// from that index to an entry of the room's "sources". A break anywhere on this path returns the
// fallback and leaves imageName untouched.
std::string TovrinSync::activityStringForTovrin(const Dictionary& record, bool substituteNA, std::string* imageName) {
    const std::string fallback = substituteNA ? kNotAvailable : kNone;
    const Value room = roomOfRecord(record);
    if (!room) return fallback;
    const std::optional<std::string> roomID = room.objectForKey("uuid").asString();
    if (!roomID) return fallback;
    const Value entry = TovrinConfiguration::shared().tovrinData().objectForKey("lastActivities").objectForKey(*roomID);
    const std::optional<std::int64_t> index = entry.asInteger();
    if (!index) return fallback;
    // -1 is the stored mark for a room that is off. It must be handled before the range check,
    // which turns away negative numbers.
    if (*index == -1) {
        if (imageName) *imageName = "vr-power";
        return "System Off";
    }
    const Value sources = room.objectForKey("sources");
    // The stored index may not fit the room's present list. With three sources, 0 to 2 pass, while
    // 3 or -2 gives the fallback.
    if (*index < 0 || static_cast<std::size_t>(*index) >= sources.count()) return fallback;
    const Value activity = sources.objectAtIndex(static_cast<std::size_t>(*index));
    const std::optional<std::string> name = activity.objectForKey("name").asString();
    if (!name) return fallback;
    if (imageName) *imageName = activity.objectForKey("icon").asString().value_or("");
    return *name;
}

// The third parameter is ignored. Without an address there is no one to lock or unlock, so the
// call ends silently.
void TovrinSync::sendLock(bool lock, const std::optional<std::string>& pin, const std::optional<std::string>&,
                          const std::optional<std::string>& address) {
    if (!address || address->empty()) return;
    MutableDictionary request = MutableDictionary::make({{"ip_address", *address}, {"lock", lock}});
    // The "pin" key is left out altogether when there is no pin, so a receiver can tell that from
    // an empty pin.
    if (pin) request.setObject(Value(*pin), "pin");
    // The web backend addresses the peer itself through the sync service; any other process hands
    // the request to its remote access stream.
    if (TovrinApplication::shared().tovrinWebBackend()) {
        TovrinSyncService::shared().sendLockRequest(request.copy());
    } else {
        RemoteAccessService::sharedService().sendSyncEvent(request.copy(), syncEventLock, [] {});
    }
}
