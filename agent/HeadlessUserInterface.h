#pragma once
// HeadlessUserInterface: the agent's user interface when nobody sits at it. It logs what a window
// or alert would show and answers no question; a sheet stays open until it is ended (a pairing
// request then waits for a paired handset's decision).

#include <functional>

#include "agent/UserInterfacePort.h"

class HeadlessUserInterface : public UserInterfacePort {
public:
    void showNotice(const std::string& title, const std::string& message) override;
    ButtonChoice runModalAlert(const std::string& messageText, const std::string& informativeText,
                               const std::vector<std::string>& buttonTitles) override;
    void beginSheet(const std::string& messageText, const std::string& informativeText,
                    const std::vector<std::string>& buttonTitles, std::function<void(ButtonChoice)> ended) override;
    void endSheet() override;
    void showHandsetWindow() override;
    bool isHandsetWindowVisible() const override;

private:
    std::function<void(ButtonChoice)> openSheetEnded_;
    bool handsetWindowVisible_ = false;
};
