#include "agent/HeadlessUserInterface.h"

#include <utility>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

void HeadlessUserInterface::showNotice(const std::string& title, const std::string& message) {
    TovrinLogMessage(3, TovrinLogContextDefault, "notice: %@: %@", title, message);
}

UserInterfacePort::ButtonChoice HeadlessUserInterface::runModalAlert(const std::string& messageText,
                                                                     const std::string& informativeText,
                                                                     const std::vector<std::string>&) {
    TovrinLogMessage(3, TovrinLogContextDefault, "alert without anyone to answer: %@: %@", messageText, informativeText);
    return std::nullopt;
}

void HeadlessUserInterface::beginSheet(const std::string& messageText, const std::string& informativeText,
                                       const std::vector<std::string>&, std::function<void(ButtonChoice)> ended) {
    TovrinLogMessage(3, TovrinLogContextDefault, "sheet waiting for a decision: %@: %@", messageText, informativeText);
    openSheetEnded_ = std::move(ended);
}

void HeadlessUserInterface::endSheet() {
    auto ended = std::exchange(openSheetEnded_, nullptr);
    if (ended) ended(std::nullopt);
}

void HeadlessUserInterface::showHandsetWindow() {
    // Nothing is drawn; the window counts as shown so that what needs it on screen still happens.
    handsetWindowVisible_ = true;
}

bool HeadlessUserInterface::isHandsetWindowVisible() const { return handsetWindowVisible_; }
