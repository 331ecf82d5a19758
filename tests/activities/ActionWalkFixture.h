#pragma once
// What the action-walk tests share: a home with extra devices and activities on the fixture's
// loopback line devices, a controller for any of its activities, and the command controllers'
// queued entries read right after a walk (the walk queues; a line still opening is written later).

#include <string>
#include <vector>

#include "ActivityFixtures.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "platform/RunLoop.h"

class ActionWalkTest : public ActivityTest {
protected:
    // A device of the test home on the receiver line's port.
    Value lineDevice(const char* uuid, const char* codeSet, std::initializer_list<std::pair<const char*, Value>> extra = {}) {
        MutableDictionary record = receiverDevice(receiverLine.port()).mutableCopy();
        record.setObject(uuid, "uuid");
        record.setObject(uuid, "name");
        record.setObject(codeSet, "codesetuuid");
        record.setObject(23, "type");
        for (const auto& [key, value] : extra) record.setObject(value, key);
        return Value(record);
    }
    static Value activity(const char* uuid, const char* open, const char* volume = nullptr,
                          std::initializer_list<std::pair<const char*, Value>> extra = {}) {
        MutableDictionary record = MutableDictionary::make({{"uuid", uuid}, {"name", uuid}, {"open", open}});
        if (volume) record.setObject(volume, "vuuid");
        for (const auto& [key, value] : extra) record.setObject(value, key);
        return Value(record);
    }

    std::shared_ptr<ActivityController> controllerFor(const char* activityUUID, std::initializer_list<const char*> extraDevices = {}) {
        auto made = ActivityController::initWithRoom(Value(), TovrinConfiguration::shared().activityByUUID(activityUUID), Value(), true);
        made->recalculateDevicesList();
        made->stopFeedbackLoop();
        for (const char* uuid : extraDevices) made->addDevice(installedDevice(uuid));
        made->setUivc(&frontEnd);
        controllers.push_back(made);
        return made;
    }

    static Value list(std::initializer_list<Value> items) { return Value(Array::make(items)); }
    static Value item(std::initializer_list<std::pair<const char*, Value>> entries) {
        MutableDictionary record = MutableDictionary::make();
        for (const auto& [key, value] : entries) record.setObject(value, key);
        return Value(record);
    }

    // The entries waiting in a device's command controller for that device, oldest first.
    static std::vector<Dictionary> queued(const char* deviceUUID) {
        std::vector<Dictionary> entries;
        const auto controller = TovrinApplication::shared().controllerForDevice(installedDevice(deviceUUID), false);
        if (!controller) return entries;
        // Devices of the test home share the line device's address, and so one command controller.
        for (const Value& entry : controller->outputArray())
            if (entry.objectForKey("device").objectForKey("uuid") == Value(deviceUUID)) entries.push_back(*entry.asDictionary());
        return entries;
    }
    static std::vector<std::string> queuedNames(const char* deviceUUID) {
        std::vector<std::string> names;
        for (const Dictionary& entry : queued(deviceUUID)) names.push_back(entry.stringForKey("name").value_or("?"));
        return names;
    }

    void TearDown() override {
        for (const auto& controller : controllers) controller->detach();
        controllers.clear();
        ActivityTest::TearDown();
    }

    struct FrontEnd : RecordingFrontEnd {
        void buttonEnd(const Value&) override { calls.push_back("buttonEnd"); }
        void accessURL(const std::string& url, std::int64_t type, bool retry) override {
            calls.push_back("accessURL " + url + " " + std::to_string(type) + (retry ? " retry" : ""));
        }
        void setMute(bool muted) override { calls.push_back(muted ? "mute" : "unmute"); }
        void setVolumeLabels(double db) override { calls.push_back("volume " + std::to_string(db)); }
        void setSpeedLabels() override { calls.push_back("speed"); }
        std::vector<std::string> calls;
    } frontEnd;
    std::vector<std::shared_ptr<ActivityController>> controllers;
};
