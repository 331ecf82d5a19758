#pragma once
// TovrinSync: the UDP sync object between the hub and its handsets.
//
// Only what the configuration and the application object need exists in this build:
//   TovrinApplication::shared().tovrinSync()   the one sync object (created on first use)
//   TovrinSync::activateConfigurationData(package, rejectEmpty)
// The sync protocol itself is not built yet: a configuration package cannot be activated, so
// activateConfigurationData logs the refusal (level 1) and answers false; the caller keeps
// the package and its own document.
//
// Local updates and web-service events, for the granule layer and the device status store:
//   sync.sendActivityUpdate("A-1", Value(true), "R-1");   // {"version": 5, "command": "activity", ...}
//   sync.sendPowerUpdate("D-1", false);                    // {"version": 5, "command": "power", ...}
//   sync.sendWebServiceEvent(params, 8);
// A local update goes to the delegate's tovrinSyncSendLocalUpdate when a delegate is set (the hub
// sets none). A web-service event goes to the handler that the local web service installs when it
// starts (setWebServiceEventHandler); while none is installed there is no event stream to push to,
// and the event is dropped with a level-5 line. The handler runs on the sender's thread (a command
// controller's loop for device replies), so it must be safe to call from several threads at once.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

class TovrinSync;

// Optional messages of the sync object to its owner; the defaults do nothing.
class TovrinSyncDelegate {
public:
    virtual ~TovrinSyncDelegate() = default;
    virtual void tovrinSyncSendLocalUpdate(TovrinSync& sync, const Dictionary& update) {
        (void)sync;
        (void)update;
    }
};

class TovrinSync {
public:
    TovrinSync() = default;
    TovrinSync(const TovrinSync&) = delete;
    TovrinSync& operator=(const TovrinSync&) = delete;

    // Gzip-compressed binary property list of a configuration package ("config", "channels",
    // "codes", "images"). True when the package became the loaded home.
    static bool activateConfigurationData(const Bytes& data, bool rejectEmpty);
    // The configuration package of the loaded home for transfer (TovrinSyncConfigurationPackage.cpp):
    // "config" (the document), "channels" and "codes" (the settings directory's "TovrinChannels.plist"
    // and "TovrinCodes.plist", when present) and, when asked, "images" (file name to bytes of the
    // settings directory's "images" folder); a gzip-compressed binary property list, nothing when
    // it cannot be encoded (logged). A filter, when given, sees the document and returns what goes
    // into the package instead (it runs under the configuration lock: it must not take other locks).
    using DocumentFilter = std::function<Dictionary(const Dictionary& document)>;
    static std::optional<Bytes> configurationData(bool includeImages, const DocumentFilter& filter = {});

    // --- Local updates and web-service events ---
    static constexpr std::int64_t webServiceEventDeviceStatus = 8;
    using WebServiceEventHandler = std::function<void(const Dictionary& params, std::int64_t type)>;

    TovrinSyncDelegate* delegate() const;
    void setDelegate(TovrinSyncDelegate* delegate);  // held without ownership

    // Nothing unless the activity, the room and the configuration's "home" are all present; a nil
    // state is left out of the message.
    void sendActivityUpdate(std::string_view activityUUID, const Value& state, std::string_view roomUUID);
    // Nothing unless the device and the configuration's "home" are present.
    void sendPowerUpdate(std::string_view deviceUUID, bool state);
    void sendLocalUpdate(const Dictionary& update);

    void sendWebServiceEvent(const Dictionary& params, std::int64_t type);

    // --- The UDP sync messages (TovrinSyncListenerSeams.cpp) ---
    // The UDP sync listener and its announce and goodbye messages are not built yet: each of these
    // logs at level 4 that it did nothing ("ts"), and sends or opens nothing.
    void sendAnnounce(bool reply);
    void sendGoodbye();
    void startRSListener();
    void stopRSListener();
    // Installed by the local web service while it runs; an empty handler removes it.
    void setWebServiceEventHandler(WebServiceEventHandler handler);

private:
    mutable std::mutex mutex_;
    TovrinSyncDelegate* delegate_ = nullptr;
    WebServiceEventHandler webServiceEventHandler_;
};
