#pragma once
// GuideActivity: what the guide state reads from the activity controller that owns it (the
// controller sits above the guide and implements this). Every call asks the controller afresh;
// nothing is cached in the guide.
//
// Threads: the roles and records are published by the controller for any thread; the rest is read
// on the controller's loop, where the guide runs.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

class CommandParser;
class TovrinCodeSet;

class GuideActivity {
public:
    virtual ~GuideActivity() = default;

    // --- Records (nil when the role is empty) ---
    virtual Value activity() const = 0;
    virtual Value device() const = 0;
    virtual Value receiverDevice() const = 0;
    virtual Value progressDevice() const = 0;
    virtual Value guideDevice() const = 0;
    virtual Value shadowDevice() const = 0;
    virtual Value radioDevice() const = 0;
    virtual Array devices() const = 0;
    virtual Value tunerArray() const = 0;
    virtual const std::shared_ptr<CommandParser>& commandParser() const = 0;
    virtual std::shared_ptr<TovrinCodeSet> deviceCodeSet() const = 0;
    virtual void refreshDevice(std::string_view deviceUUID) = 0;

    // --- Sources and capabilities ---
    virtual bool isiTunesSource() const = 0;
    virtual bool isXBMCSource() const = 0;
    virtual bool isPlexSource() const = 0;
    virtual bool isDishSource() const = 0;
    virtual bool isTiVoSource() const = 0;
    virtual bool isDirecTVSource() const = 0;
    virtual bool isSonosSource() const = 0;
    virtual bool isProxyDAAP() const = 0;
    virtual bool hasDVR() const = 0;
    virtual bool hasPlaylists() const = 0;
    virtual bool hasServiceList() const = 0;
    virtual bool hasRecording() const = 0;
    virtual std::optional<std::string> receiverInputString() const = 0;
};
