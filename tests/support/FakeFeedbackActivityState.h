#pragma once
// A stand-in for the activity controller a feedback parser feeds: plain roles and receiver state
// that a test sets, as the activity controller's own setters would, and the records the parser
// handed back (updateDevice, refreshDevice) and what went straight to the guide kept in order. As in the activity controller, an
// updated record (or, for a refresh, the configuration's record) replaces the main device and its
// entry in the device list.
//
//   auto state = std::make_shared<FakeFeedbackActivityState>();
//   state->setReceiverDevice(receiver);
//   state->setReceiverZone(1);
//   auto parser = CommandParser::commandParserWithDelegate(&delegate, state, feedbackRoutingTable());
//
// Without a zone set, the receiver's zone is the one its record's category gives, as in the
// activity controller. Single-threaded: tests call the parser on their own thread.

#include <optional>
#include <string>
#include <vector>

#include "config/TovrinConfiguration.h"
#include "config/TovrinDevice.h"
#include "foundation/ObjectHelpers.h"
#include "feedback/FeedbackActivityState.h"

class FakeFeedbackActivityState final : public FeedbackActivityState {
public:
    Value device() const override { return device_; }
    Array devices() const override { return devices_; }
    Value receiverDevice() const override { return receiverDevice_; }
    std::int64_t receiverZone() const override {
        return receiverZone_ ? *receiverZone_ : TovrinDevice::receiverZoneForDevice(receiverDevice_);
    }
    Value progressDevice() const override { return progressDevice_; }
    Value guideDevice() const override { return guideDevice_; }
    Value shadowDevice() const override { return shadowDevice_; }
    GuideDelegate* guideDelegate() const override { return guideDelegate_; }
    void guideFeedback(const Value& value, std::int32_t code, const Value& device) override { guideReports.push_back({code, value, device}); }
    std::shared_ptr<TovrinCodeSet> receiverCodeSet() const override { return receiverCodeSet_; }

    Value tunerArray() const override { return tunerArray_; }
    // Kept frozen, as the activity controller publishes it.
    void setTunerArray(const Value& tunerArray) override { tunerArray_ = tunerArray.isNil() ? Value() : tunerArray.deepCopy(); }
    void updateDevice(const Value& device) override {
        updatedDevices.push_back(device);
        apply(device);
    }
    // As the activity controller: the configuration's record of the device is applied.
    void refreshDevice(std::string_view deviceUUID) override {
        refreshedDeviceUUIDs.emplace_back(deviceUUID);
        apply(TovrinConfiguration::shared().deviceByUUID(deviceUUID));
    }

    std::int64_t receiverOnStatus() const override { return receiverOnStatus_; }
    void setReceiverOnStatus(std::int64_t status) override { receiverOnStatus_ = status; }
    bool receiverColdShutdown() const override { return receiverColdShutdown_; }
    void resetReceiverFeedback() override {
        receiverModeName_.clear();
        ++receiverFeedbackResets;
    }
    double dbVolume() const override { return dbVolume_; }
    std::string receiverModeName() const override { return receiverModeName_; }
    bool showMediaDisplay() const override { return showMediaDisplay_; }

    void setDevice(const Value& device) { device_ = device; }
    void setDevices(const Array& devices) { devices_ = devices; }
    void setReceiverDevice(const Value& device) { receiverDevice_ = device; }
    void setReceiverZone(std::int64_t zone) { receiverZone_ = zone; }
    void setProgressDevice(const Value& device) { progressDevice_ = device; }
    void setGuideDevice(const Value& device) { guideDevice_ = device; }
    void setShadowDevice(const Value& device) { shadowDevice_ = device; }
    void setGuideDelegate(GuideDelegate* guide) { guideDelegate_ = guide; }
    void setReceiverCodeSet(std::shared_ptr<TovrinCodeSet> codeSet) { receiverCodeSet_ = std::move(codeSet); }
    void setReceiverColdShutdown(bool coldShutdown) { receiverColdShutdown_ = coldShutdown; }
    void setDbVolume(double volume) { dbVolume_ = volume; }
    void setReceiverModeName(std::string name) { receiverModeName_ = std::move(name); }
    void setShowMediaDisplay(bool show) { showMediaDisplay_ = show; }

    struct GuideReport {
        std::int32_t code;
        Value value;
        Value device;
    };
    // What went straight to the guide (guideFeedback), in order.
    std::vector<GuideReport> guideReports;
    std::vector<Value> updatedDevices;
    std::vector<std::string> refreshedDeviceUUIDs;
    int receiverFeedbackResets = 0;

private:
    // As the activity controller: a record replaces the main device and its entry in the list.
    void apply(const Value& device) {
        if (!device.asDictionary()) return;
        if (haveSameUUID(device, device_)) device_ = device;
        MutableArray listed = devices_.mutableCopy();
        for (std::size_t i = 0; i < listed.count(); ++i)
            if (haveSameUUID(listed.objectAtIndex(i), device)) listed.replaceObjectAtIndex(i, device);
        devices_ = listed.copy();
    }

    Value device_, receiverDevice_, progressDevice_, guideDevice_, shadowDevice_, tunerArray_;
    GuideDelegate* guideDelegate_ = nullptr;
    Array devices_ = Array::make();
    std::optional<std::int64_t> receiverZone_;
    std::shared_ptr<TovrinCodeSet> receiverCodeSet_;
    std::int64_t receiverOnStatus_ = 0;
    bool receiverColdShutdown_ = false;
    double dbVolume_ = -1000.0;
    std::string receiverModeName_;
    bool showMediaDisplay_ = false;
};
