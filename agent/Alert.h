#pragma once
// Alert: the notice that other subsystems raise through the application state object
// (TovrinApplication::showAlertMessage → the application delegate → here).
//
//   Alert::showAlertMessage(ui, "Veltis Hub has been reset.", "Reset Complete");
//
// Always logged ("showAlertMessage: <title>: <message>", level 3); shown as a non-modal notice with
// one "OK" button only when both the title and the message are non-empty. Returns at once.

#include <string>

class UserInterfacePort;

class Alert {
public:
    static void showAlertMessage(UserInterfacePort& ui, const std::string& message, const std::string& title);
};
