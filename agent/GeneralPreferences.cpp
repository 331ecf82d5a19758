/*
 * Keeps the pane's whole state in one set of boxes, fills it from the settings, and pushes it to
 * the interface port as a unit. User actions write the new state into the boxes first and then
 * tell the delegate, so a delegate that reads the pane sees the new value. Changes made elsewhere
 * arrive as notifications and refresh single boxes without calling the delegate. This code only
 * reads the settings; storing a change is left to the delegate.
 */
#include "agent/GeneralPreferences.h"

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "platform/DispatchQueue.h"
#include "platform/Format.h"
#include "platform/UserDefaults.h"

GeneralPreferencesViewController::GeneralPreferencesViewController(UserInterfacePort& ui,
                                                                   GeneralPreferencesDelegate& delegate)
    : GeneralPreferencesViewController(ui, delegate, &DispatchQueue::main()) {}

GeneralPreferencesViewController::GeneralPreferencesViewController(UserInterfacePort& ui,
                                                                   GeneralPreferencesDelegate& delegate,
                                                                   DispatchQueue* settingChangedQueue)
    : ui_(ui), delegate_(delegate) {
    // The block captures a bare this, so the token must be kept until the destructor removes the
    // observer. A notification without a settingName becomes an empty name, which matches no
    // setting and is ignored.
    settingChangedObserver_ = NotificationCenter::defaultCenter().addObserverForName(
        settingChangedNotification, nullptr, settingChangedQueue, [this](const Notification& note) {
            settingChanged(note.userInfo.stringForKey("settingName").value_or(""));
        });
}

GeneralPreferencesViewController::~GeneralPreferencesViewController() {
    NotificationCenter::defaultCenter().removeObserver(settingChangedObserver_);
}

void GeneralPreferencesViewController::show() { ui_.updateGeneralPreferences(boxes_); }

void GeneralPreferencesViewController::showWindow() {
    // This already pushes the boxes to the port once, so the port gets an update before it is
    // asked for the window.
    viewWillAppear();
    ui_.showPreferencesWindow("Preferences", {{identifier(), toolbarItemLabel(), toolbarItemImage()}}, boxes_);
}

void GeneralPreferencesViewController::viewWillAppear() {
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    boxes_.version = stringWithFormat("Version %@", TovrinApplication::shared().applicationVersion());
    boxes_.launchAtLogin = defaults.boolForKey("loginstart");
    boxes_.masterMode = TovrinApplication::shared().tovrinWebBackend();
    boxes_.autoPair = defaults.boolForKey("autopair");
    boxes_.externalControl = defaults.boolForKey("extcontrol");
    boxes_.collectDiagnostics = TovrinConfiguration::collectingDiagnostics();
    boxes_.sendDiagnosticsHidden = !boxes_.collectDiagnostics;
    // Must come last: it derives the two enabled flags from masterMode and then shows every box
    // read above.
    updateMasterModePrefs();
}

void GeneralPreferencesViewController::updateMasterModePrefs() {
    // With master mode off, both boxes are disabled but keep their ticks, which show again
    // unchanged when it is switched on.
    boxes_.autoPairEnabled = boxes_.masterMode;
    boxes_.externalControlEnabled = boxes_.masterMode;
    show();
}

void GeneralPreferencesViewController::settingChanged(const std::string& settingName) {
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    if (settingName == "autopair") {
        boxes_.autoPair = defaults.boolForKey("autopair");
    } else if (settingName == "extcontrol") {
        boxes_.externalControl = defaults.boolForKey("extcontrol");
    } else if (settingName == "diagnostics") {
        // The send button keeps its visibility until the box itself is clicked.
        boxes_.collectDiagnostics = TovrinConfiguration::collectingDiagnostics();
    } else {
        // Other names, master mode and login start among them, change no box here and so cause no
        // redraw.
        return;
    }
    show();
}

void GeneralPreferencesViewController::loginCheckbox(bool on) {
    boxes_.launchAtLogin = on;
    delegate_.launchAtLogin(*this, on);
}

void GeneralPreferencesViewController::enableMasterMode(bool on) {
    boxes_.masterMode = on;
    if (!on) {
        // The choice is an index into the button list: Cancel is 0 and Disable is 1, so 0 restores
        // the box.
        const UserInterfacePort::ButtonChoice choice =
            ui_.runModalAlert(disableMasterModeMessage, disableMasterModeInformation, {"Cancel", "Disable"});
        // Only an explicit "Disable" goes on: a dismissed question must not drop the paired devices.
        if (choice != std::size_t{1}) {
            boxes_.masterMode = true;
            // Redraws the tick the user has just removed; the delegate is not told, as nothing
            // changed.
            show();
            return;
        }
    }
    updateMasterModePrefs();
    delegate_.enableMasterMode(*this, on);
}

void GeneralPreferencesViewController::autoPairCheckbox(bool on) {
    boxes_.autoPair = on;
    delegate_.autoPair(*this, on);
}

void GeneralPreferencesViewController::externalControlCheckbox(bool on) {
    boxes_.externalControl = on;
    delegate_.externalControl(*this, on);
}

void GeneralPreferencesViewController::collectDiagnosticsCheckbox(bool on) {
    boxes_.collectDiagnostics = on;
    delegate_.collectDiagnostics(*this, on);
    // Collecting on gives hidden false, so the send button appears with the click.
    boxes_.sendDiagnosticsHidden = !on;
    show();
}

void GeneralPreferencesViewController::sendDiagnosticsButton() { delegate_.generalPreferencesViewControllerSendDiagnostics(*this); }

// Passes the reset on without a question; a confirmation, if wanted, is up to the delegate.
void GeneralPreferencesViewController::resetButton() { delegate_.generalPreferencesViewControllerResetState(*this); }
