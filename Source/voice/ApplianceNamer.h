#pragma once
// Appliance namers: the names under which voice assistants show the hub's rooms, activities and
// devices. Made for one discovery (Alexa) or SYNC (Google) from the records that request exposes,
// over the configuration's rooms as they stand, and dropped with it.
//
//   AlexaSmartHomeApplianceNamer namer(rooms, activities, devices);
//   namer.friendlyNameForRoom(room);          // rooms first, then activities, then devices:
//   namer.friendlyNameForActivity(activity);  // each name given out is taken, so the order of
//   namer.friendlyNameForDevice(device);      // the calls decides who gets a contested name
//
// Candidates: an activity's name without its leading verb ("Watch TV" -> "TV"); a device's name
// (unless its first word is a room's name), else its type's name, short name or brand. The Alexa
// namer keeps names unique across the home: a candidate that several appliances share, or that is
// taken, gets its room's name in front ("Living Room TV"), then a number behind ("Living Room TV 1"),
// then the next candidate. The Google namer uses each candidate as it stands. Letter case is
// ignored when counting and taking, and kept in what is given out. Room names are never made unique.
// A record without a usable name is "Unnamed Room" / "Unnamed Activity" (a device: its short name).
//
// Threads: one request's own object, never shared.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/Value.h"

class ApplianceNamer {
public:
    virtual ~ApplianceNamer() = default;
    ApplianceNamer(const ApplianceNamer&) = delete;
    ApplianceNamer& operator=(const ApplianceNamer&) = delete;

    // Possibly empty, never nothing.
    std::string friendlyNameForRoom(const Value& room);
    virtual std::string friendlyNameForActivity(const Value& activity) = 0;

    // The room's "name" trimmed of white space; nothing without one.
    static std::optional<std::string> roomName(const Value& room);

    // A candidate record: the texts by candidate type ("activityName", "nickname", "shortName",
    // "nameForDeviceType", "brand"; never "voiceControlName") and the type in use.
    struct Candidates {
        std::map<std::string, std::string> texts;
        std::optional<std::string> chosenCandidate;
    };
    // The fallback chain nickname, voiceControlName, shortName, nameForDeviceType, brand: the next
    // text after `type`, which it sets (and the record's choice); nothing at the end or outside it.
    static std::optional<std::string> nextCandidate(Candidates& record, std::optional<std::string>& type);

protected:
    ApplianceNamer(const Array& activities, const Array& devices, bool namesDevices);
    // Makes a candidate free of both taken sets (Alexa) or leaves it as it is (Google).
    virtual std::optional<std::string> uniqueCandidate(const std::optional<std::string>& candidate, const std::optional<std::string>& roomName,
                                                       const std::set<std::string>& takenInRoom) const = 0;
    void take(const std::string& name) { takenNames_.insert(lowercaseKey(name)); }
    bool isTaken(const std::string& name) const { return takenNames_.count(lowercaseKey(name)) != 0; }
    static std::string lowercaseKey(const std::string& text);
    std::set<std::string>& takenInRoom(const std::string& roomUUID) { return takenNamesByRoom_[roomUUID]; }
    Value roomRecord(const std::map<std::string, std::string>& roomFor, const std::string& uuid) const;

    std::map<std::string, Value> activitiesByUUID_, devicesByUUID_;
    std::map<std::string, std::map<std::string, std::size_t>> globalCandidateSets_;
    std::map<std::string, std::set<std::string>> takenNamesByRoom_;
    std::map<std::string, std::string> roomForActivity_, roomForDevice_;
    std::map<std::string, Candidates> nameCandidatesByActivityUUID_, nameCandidatesByDeviceUUID_;
    std::set<std::string> takenNames_;
    std::set<std::string> roomNames_;

private:
    void addActivityDataForRoom(const Value& room);
    void addDeviceDataForRoom(const Value& room);
};

class AlexaSmartHomeApplianceNamer final : public ApplianceNamer {
public:
    AlexaSmartHomeApplianceNamer(const Array& activities, const Array& devices) : ApplianceNamer(activities, devices, true) {}

    std::string friendlyNameForActivity(const Value& activity) override;
    std::string friendlyNameForDevice(const Value& device);
    std::string friendlyDescriptionForRoom(const Value& room) const;
    std::string friendlyDescriptionForActivity(const Value& activity) const;
    std::string friendlyDescriptionForDevice(const Value& device) const;

    // "Room Candidate", else "Room Candidate n" (n = 1 ... 100), else the candidate itself.
    static std::optional<std::string> candidate(const std::optional<std::string>& candidate, const std::optional<std::string>& roomName,
                                                const std::set<std::string>& takenInRoom, const std::set<std::string>& takenGlobally);

protected:
    std::optional<std::string> uniqueCandidate(const std::optional<std::string>& candidate, const std::optional<std::string>& roomName,
                                               const std::set<std::string>& takenInRoom) const override {
        return AlexaSmartHomeApplianceNamer::candidate(candidate, roomName, takenInRoom, takenNames_);
    }

private:
    std::string friendlyName(const Value& record, bool isDevice);
};

class GoogleSmartHomeApplianceNamer final : public ApplianceNamer {
public:
    explicit GoogleSmartHomeApplianceNamer(const Array& activities) : ApplianceNamer(activities, Array::make(), false) {}
    std::string friendlyNameForActivity(const Value& activity) override;

protected:
    std::optional<std::string> uniqueCandidate(const std::optional<std::string>& candidate, const std::optional<std::string>&,
                                               const std::set<std::string>&) const override {
        return candidate;
    }
};
