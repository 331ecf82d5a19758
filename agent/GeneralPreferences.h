#pragma once
// The "General" pane of the preferences window: its boxes come from the settings, its actions go to
// a GeneralPreferencesDelegate (AgentPreferencesActions in the agent), and settings changed
// elsewhere ("settingChanged", say through the local API) show in its boxes.
//
//   GeneralPreferencesViewController pane(ui, actions);   // observes "settingChanged" until destroyed
//   pane.showWindow();                  // the preferences window, boxes read afresh
//   pane.enableMasterMode(false);       // the user unticked the master-mode box
//
// The control actions take the box's new state. Switching master mode off asks first (a modal
// alert, "Cancel" / "Disable"); anything but "Disable" turns the box on again and changes nothing.
// The auto-pair and external-control boxes are enabled only while the master-mode box is on; the
// send-diagnostics button shows only while diagnostics are collected.
//
// Threads: main run loop only. The "settingChanged" observer runs on the queue given (the main
// queue in the agent; nullptr runs it on the posting thread, for tests).

#include <string>
#include <vector>

#include "agent/UserInterfacePort.h"
#include "platform/NotificationCenter.h"

class GeneralPreferencesViewController;
class DispatchQueue;

// What the pane asks of its owner; each operation is optional (the defaults do nothing).
class GeneralPreferencesDelegate {
public:
    virtual ~GeneralPreferencesDelegate() = default;
    virtual void generalPreferencesViewControllerResetState(GeneralPreferencesViewController&) {}
    virtual void generalPreferencesViewControllerSendDiagnostics(GeneralPreferencesViewController&) {}
    virtual void launchAtLogin(GeneralPreferencesViewController&, bool on) { (void)on; }
    virtual void enableMasterMode(GeneralPreferencesViewController&, bool on) { (void)on; }
    virtual void autoPair(GeneralPreferencesViewController&, bool on) { (void)on; }
    virtual void externalControl(GeneralPreferencesViewController&, bool on) { (void)on; }
    virtual void collectDiagnostics(GeneralPreferencesViewController&, bool on) { (void)on; }
};

class GeneralPreferencesViewController {
public:
    static constexpr const char* settingChangedNotification = "settingChanged";
    static constexpr const char* disableMasterModeMessage = "Disable Veltis Hub Master Mode";
    static constexpr const char* disableMasterModeInformation =
        "Veltis Hub master mode allows Veltis Control devices to securely synchronize with each other, enables "
        "remote access, and allows other devices to control your Veltis activities. Any paired devices will be "
        "lost if this setting is disabled. Would you like to disable Veltis Hub master mode?";

    GeneralPreferencesViewController(UserInterfacePort& ui, GeneralPreferencesDelegate& delegate);
    GeneralPreferencesViewController(UserInterfacePort& ui, GeneralPreferencesDelegate& delegate,
                                     DispatchQueue* settingChangedQueue);
    ~GeneralPreferencesViewController();
    GeneralPreferencesViewController(const GeneralPreferencesViewController&) = delete;
    GeneralPreferencesViewController& operator=(const GeneralPreferencesViewController&) = delete;

    std::string identifier() const { return "GeneralPreferences"; }
    std::string toolbarItemImage() const { return "NSPreferencesGeneral"; }
    std::string toolbarItemLabel() const { return "General"; }

    // The preferences window ("Preferences") with this pane, after viewWillAppear.
    void showWindow();
    // Reads every box from the settings and shows them.
    void viewWillAppear();
    void updateMasterModePrefs();
    // The "settingChanged" handler: "autopair", "extcontrol" and "diagnostics" refresh their box.
    void settingChanged(const std::string& settingName);

    // --- Control actions (the box's new state) ---
    void loginCheckbox(bool on);
    void enableMasterMode(bool on);
    void autoPairCheckbox(bool on);
    void externalControlCheckbox(bool on);
    void collectDiagnosticsCheckbox(bool on);
    void sendDiagnosticsButton();
    void resetButton();

    const GeneralPreferencesBoxes& boxes() const { return boxes_; }

private:
    void show();

    UserInterfacePort& ui_;
    GeneralPreferencesDelegate& delegate_;
    GeneralPreferencesBoxes boxes_;
    ObserverToken settingChangedObserver_;
};
