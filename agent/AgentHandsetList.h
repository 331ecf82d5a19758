#pragma once
// AgentHandsetList: the other nodes of the product the hub hears through the UDP sync protocol,
// and what the agent answers to the sync object, the configuration and the code-set monitor.
//
//   AgentShellHooks hooks;
//   hooks.ui = &userInterface;                      // where its questions and notices go
//   AgentHandsetList list(hooks);
//   list.setWindow(&window);                        // told of each change (may stay unset)
//   list.setAgentCommandHandler(...);               // host control; unset: commands are dropped
//   sync.setDelegate(&list);
//   TovrinApplication::shared().setTovrinCodeSetMonitorDelegate(&list);
//   list.startObserving();                          // "TovrinConfigDidChangeNotification"
//   // the configuration's delegate passes resetConfigurationAdoptHome on (or installs the list)
//
// The list (TovrinListProtocol) holds one record per sender: the last message heard from it with
// "address" and "time" added, in arrival order until the window sorts it. An "announce" or
// "announcereply" of a new sender adds it, a "bye" removes it, later messages merge into it. A
// node of this home that is not listed and says anything but "hello" or "announcereply" is
// greeted with an announce. The list is bounded like the sync object's own visible devices
// (TovrinSync::maxVisibleDevices): when full, records not heard for
// TovrinSync::visibleDeviceLifetimeSeconds go first, then the one heard longest ago.
//
// A node of another home that names its hub ("sa") makes the agent offer, once between two
// configuration resets, to pair with that hub or to adopt its home ("Detected Home").
//
// Host-control commands ("command") are handed to the agent-command handler only for listed
// senders and this computer itself; the sync object never passes one taken from a datagram.
//
// Threads: main thread only (the sync object and the notification centre deliver there).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/AgentShellHooks.h"
#include "agent/TovrinListProtocol.h"
#include "codesets/TovrinCodeSetMonitor.h"
#include "config/TovrinConfiguration.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"
#include "sync/TovrinSync.h"

class AgentWindowProtocol;

class AgentHandsetList : public TovrinListProtocol,
                         public TovrinSyncDelegate,
                         public TovrinCodeSetMonitorDelegate,
                         public TovrinConfigurationDelegate {
public:
    // A host-control command and its parameters ({"param", "param2"}).
    using AgentCommandHandler = std::function<void(const std::string& command, const Dictionary& params)>;

    explicit AgentHandsetList(AgentShellHooks hooks = {});
    ~AgentHandsetList() override;
    AgentHandsetList(const AgentHandsetList&) = delete;
    AgentHandsetList& operator=(const AgentHandsetList&) = delete;

    void setWindow(AgentWindowProtocol* window);  // held without ownership
    void setAgentCommandHandler(AgentCommandHandler handler);

    // Observes "TovrinConfigDidChangeNotification" on the main queue until stopObserving().
    void startObserving();
    void stopObserving();

    // --- The list ---
    void addTovrin(const Dictionary& record) override;
    void removeAllTovrins() override;
    void removeTovrin(const std::optional<Dictionary>& record) override;
    void removeTovrinsInArray(const Array& records) override;
    void replaceTovrin(const Dictionary& oldRecord, const Dictionary& newRecord) override;
    void replaceTovrins(const Array& records) override;
    Array tovrinList() const override;
    std::size_t findSenderIndex(const std::optional<std::string>& sender) const;
    std::optional<Dictionary> findSenderTovrin(const std::optional<std::string>& sender) const;

    // --- Sync delegate ---
    void tovrinSyncReceivedUpdate(TovrinSync& sync, const Dictionary& message, const std::optional<std::string>& from) override;
    void tovrinSyncUnrecognizedHome(TovrinSync& sync, const Dictionary& message) override;
    bool handlesUnrecognizedHome() const override { return true; }
    void tovrinSyncUnrecognizedHomePairingReprompt(TovrinSync& sync, const Dictionary& message, bool pairingReprompt);
    void tovrinSyncBandwidthInc(TovrinSync& sync, std::uint64_t bytes) override;
    void tovrinSyncSwitchedConfiguration(TovrinSync& sync, bool switched) override;
    void tovrinSyncRequiresUnPairing(TovrinSync& sync) override;

    // --- Configuration ---
    void tovrinConfigDidChangeNotification(const Notification& notification);
    void resetConfigurationAdoptHome(const std::optional<std::string>& home) override;
    void resetOtherHomeDetected() override { resetOtherHomeDetection(); }
    void resetOtherHomeDetection();
    bool otherHomeDetected() const { return otherHomeDetected_; }

    // --- The window ---
    void updatedList(const std::optional<std::string>& sender, bool isNew);
    void displayBandwidth(std::uint64_t bytes);
    std::uint64_t bandwidthUsed() const { return bandwidthUsed_; }

    // --- Code-set monitor delegate ---
    void tovrinCodeSetMonitorIndexesCached(TovrinCodeSetMonitor& monitor) override;
    Array tovrinCodeSetMonitorCodeSetsNeedValidating(TovrinCodeSetMonitor& monitor) override;
    std::optional<Array> tovrinCodeSetMonitorUserCodeSetsNeedValidation(TovrinCodeSetMonitor& monitor) override;
    void tovrinCodeSetMonitorUserCodeSetsValidationUpdatedDevices(TovrinCodeSetMonitor& monitor, const Array& devices) override;
    bool tovrinCodeSetMonitorIsTovrinBrandedDevice(TovrinCodeSetMonitor& monitor, const Dictionary& device) override;

private:
    void handleAgentCommand(const std::string& command, const Dictionary& params);
    void askAboutOtherHome(const Dictionary& message, bool pairingReprompt);
    void pairWithDetectedHub(const Dictionary& message);
    void makeRoomForOneMore();

    AgentShellHooks hooks_;
    AgentWindowProtocol* window_ = nullptr;
    AgentCommandHandler agentCommandHandler_;
    MutableArray tovrinListInternal_ = MutableArray::make();
    bool otherHomeDetected_ = false;
    std::uint64_t bandwidthUsed_ = 0;
    std::optional<ObserverToken> configObserver_;
    // Pairing completions arrive on any thread and hop to the main queue; they find this gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
