#pragma once
// ActivityController: a room's running activity with its devices.
//
// Only the Sonos identifier helper exists in this build:
//   ActivityController::serialNumberToSonosNative("00-0E-58-12-34-56:7", false, false) -> "000E5812345601400"
// and alternateDevicesForDevice(), which knows no device driven over a second protocol yet and so
// gives nothing for every device.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

class CommandParser;
class GuideDelegate;
class TovrinCodeSet;

class ActivityController {
public:
    // The native player id of a Sonos serial number: dashes removed, cut before the first ":",
    // "01400" appended; rincon wraps it as "x-rincon:RINCON_<id>", zeroSuffix appends "#0".
    // Nothing for no serial.
    static std::optional<std::string> serialNumberToSonosNative(const std::optional<std::string>& serial, bool rincon,
                                                                bool zeroSuffix);
    // The extra device records through which a device is also driven over a second protocol;
    // nothing when there are none.
    static std::optional<Array> alternateDevicesForDevice(const Dictionary& device);

    // --- State the feedback parser reads and writes: plain stored fields ---
    const Value& room() const { return room_; }
    void setRoom(Value v) { room_ = std::move(v); }
    const Value& activity() const { return activity_; }
    void setActivity(Value v) { activity_ = std::move(v); }
    const Value& device() const { return device_; }
    void setDevice(Value v) { device_ = std::move(v); }
    const Array& devices() const { return devices_; }
    void setDevices(Array v) { devices_ = std::move(v); }
    const Value& receiverDevice() const { return receiverDevice_; }
    void setReceiverDevice(Value v) { receiverDevice_ = std::move(v); }
    std::int64_t receiverZone() const { return receiverZone_; }
    void setReceiverZone(std::int64_t v) { receiverZone_ = v; }
    const std::shared_ptr<TovrinCodeSet>& receiverCodeSet() const { return receiverCodeSet_; }
    void setReceiverCodeSet(std::shared_ptr<TovrinCodeSet> v) { receiverCodeSet_ = std::move(v); }
    const Value& progressDevice() const { return progressDevice_; }
    void setProgressDevice(Value v) { progressDevice_ = std::move(v); }
    const Value& guideDevice() const { return guideDevice_; }
    void setGuideDevice(Value v) { guideDevice_ = std::move(v); }
    const Value& shadowDevice() const { return shadowDevice_; }
    void setShadowDevice(Value v) { shadowDevice_ = std::move(v); }
    GuideDelegate* guideDelegate() const { return guideDelegate_; }
    void setGuideDelegate(GuideDelegate* v) { guideDelegate_ = v; }
    const Value& tunerArray() const { return tunerArray_; }
    void setTunerArray(Value v) { tunerArray_ = std::move(v); }
    bool showMediaDisplay() const { return showMediaDisplay_; }
    void setShowMediaDisplay(bool v) { showMediaDisplay_ = v; }
    const std::shared_ptr<CommandParser>& commandParser() const { return commandParser_; }
    void setCommandParser(std::shared_ptr<CommandParser> v) { commandParser_ = std::move(v); }
    std::int64_t receiverOnStatus() const { return receiverOnStatus_; }
    void setReceiverOnStatus(std::int64_t v) { receiverOnStatus_ = v; }
    bool receiverColdShutdown() const { return receiverColdShutdown_; }
    void setReceiverColdShutdown(bool v) { receiverColdShutdown_ = v; }
    double dbVolume() const { return dbVolume_; }
    void setDbVolume(double v) { dbVolume_ = v; }
    const std::string& receiverInputName() const { return receiverInputName_; }
    void setReceiverInputName(std::string v) { receiverInputName_ = std::move(v); }
    const std::string& receiverModeName() const { return receiverModeName_; }
    void setReceiverModeName(std::string v) { receiverModeName_ = std::move(v); }
    // Forgets the receiver's input and mode names (after a cold shutdown the receiver reports them anew).
    void resetReceiverFeedback() {
        receiverInputName_.clear();
        receiverModeName_.clear();
    }

private:
    Value room_, activity_, device_, receiverDevice_, progressDevice_, guideDevice_, shadowDevice_, tunerArray_;
    Array devices_ = Array::make();
    std::int64_t receiverZone_ = 0, receiverOnStatus_ = 0;
    GuideDelegate* guideDelegate_ = nullptr;
    bool showMediaDisplay_ = false, receiverColdShutdown_ = false;
    double dbVolume_ = 0.0;
    std::string receiverInputName_, receiverModeName_;
    std::shared_ptr<CommandParser> commandParser_;
    std::shared_ptr<TovrinCodeSet> receiverCodeSet_;
};
