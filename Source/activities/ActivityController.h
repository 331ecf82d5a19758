#pragma once
// ActivityController: a room's running activity with its devices.
//
// In this build: the class operations (Sonos identifiers, volume, speed and parameter formats,
// alternate devices) and the plain state the feedback parser reads and writes.
//   ActivityController::serialNumberToSonosNative("00-0E-58-12-34-56:7", false, false) -> "000E5812345601400"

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

    // --- Format tables: volumes, speeds, parameters, alternate devices ---------------------------
    // Class operations that keep no state beyond the format-302 tables and two identifiers made
    // once per run; safe from any thread. Volumes and speeds are floats, as devices and handsets
    // send them: the table boundaries are float values, so 0.76 read from a reply is 0.76.
    // Unknown formats have a defined answer: no range, the volume unchanged, speed 1, the floor as
    // text. Nothing here throws or crashes on bad input.
    //
    //   getFeedbackFormat(50, &min, &max)        -> -80.5, 16.5
    //   ntohVolume(30, 5) -> -52;  htonVolume(100, 302) -> 256
    //   ntohSpeed(1.13f, 2) -> 4;  htonParamSpeed(6, 2) -> "2.00"
    //   deviceNativeFormatString(-40.5f, 50)     -> "395"
    //   normalizeParamString("245", 0, 2)        -> "24.5"
    //   getParamFormat(".VOLUME SET", codeSet)   -> the code set's ".VOLUME FORMAT" entry
    //   alternateDevicesForDevice(vlcDevice)     -> [the record on "http" port 8080]

    // Volumes and speeds (ActivityControllerFormats.cpp). Either out pointer may be null.
    static void getFeedbackFormat(std::int64_t format, float* min, float* max);
    static float mapVolume(float volume, bool ntoh, std::int64_t feedbackFormat);
    static float ntohVolume(float volume, std::int64_t feedbackFormat);
    static float htonVolume(float volume, std::int64_t feedbackFormat);
    static float ntohSpeed(float speed, std::int64_t feedbackFormat);
    static float htonSpeed(float speed, std::int64_t feedbackFormat);
    static std::string htonParamSpeed(float speed, std::int64_t feedbackFormat);
    // The display text of a speed in a speed format ("2X", "S3", "-¼X"); nothing above 5.
    static std::optional<std::string> deviceNativeSpeedString(float speed, std::int64_t speedFormat);
    // dB of a Denon volume text ("395" -40.5, "40" -40, "99" and "995" -80.5).
    static float decodeDenonVolume(std::string_view text);
    // Shuffle 0 off, 1 on; repeat 0 off, 1 all, 2 one.
    static std::string sonosModeStringForMediaShuffleState(std::int64_t shuffle, std::int64_t repeat);
    static std::optional<std::string> heosModeStringForMediaShuffleState(std::int64_t shuffle);
    static std::optional<std::string> heosModeStringForMediaRepeatState(std::int64_t repeat);
    // The status command that asks a device for a feedback code (".VOLUME STATUS" for 4); nothing
    // for a code no command asks for.
    static std::optional<std::string> feedbackCommand(std::int32_t feedbackType);
    // 0, 500 or 32054: whether a code is one of the device's basic states, a channel detail or
    // anything else; the device's "type" (number or numeric text) decides for some codes.
    static std::int32_t simplifiedFeedbackCommand(std::int32_t feedbackType, const Dictionary& device);

    // Command parameters (ActivityControllerParamFormats.cpp).
    // The parameter format of a command: its code set's "<first word> FORMAT" entry; 0 for a
    // command not starting with "." or without such an entry (or without a code set).
    static std::int64_t getParamFormat(std::string_view command, TovrinCodeSet* codeSet);
    // A normalised value as the device's own text.
    static std::string deviceNativeFormatString(float value, std::int64_t format);
    // What a person typed, turned in place into the native texts; either pointer may be null and
    // an absent text stays absent.
    static void userParamsToNativeString(std::int64_t format, std::optional<std::string>* p1, std::optional<std::string>* p2);
    // A native text as a person reads it; paramID counts from 0. Format 2002 names the configured
    // Sonos player whose native identifier the text is.
    static std::optional<std::string> normalizeParamString(const std::optional<std::string>& text, std::int64_t paramID,
                                                           std::int64_t format);
    // The label of a parameter field (nothing when the format has none for that field) and, through
    // placeholder when given, its example text (or nothing).
    static std::optional<std::string> getParamLabel(std::int64_t format, std::string_view command, std::int64_t paramNum,
                                                    std::optional<std::string>* placeholder);

    // Alternate devices (ActivityControllerAlternateDevices.cpp): the extra records through which
    // a device is also driven over a second protocol, each a mutable record of its own; nothing
    // (not an empty list) when there are none, and for an index past the end.
    static std::optional<Array> alternateDevicesForDevice(const Dictionary& device);
    static std::optional<MutableDictionary> alternateDeviceForDevice(const Dictionary& device, std::int64_t index = 0);
    // The host the Sonos radio record reaches over HTTP: the user default "radiodirectoryhost",
    // else "opml.radiotime.com".
    static std::string radioDirectoryHost();
    // The volume text after an older Marantz receiver's "@VOL:": "-355" is -35.5 dB, "+05" 5 dB.
    // Nothing when the three sign-and-digit characters are not all there.
    static std::optional<double> decodeMarantzVolume(std::string_view text);
    // --- End of the format tables ---------------------------------------------------------------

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
