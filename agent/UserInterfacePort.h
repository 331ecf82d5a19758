#pragma once
// UserInterfacePort: everything the agent would put on screen (status item, handset window, about
// and preferences windows, notices, modal alerts and sheets) goes through this port, so that what
// the shell decides is plain code. The agent runs with HeadlessUserInterface (logs what a window
// would show; nobody answers a question), the tests with a recording fake.
//
// Questions answer with the index of the chosen button in the order given, or nothing when no one
// can answer (headless) or the question was dismissed.
//
// Threads: the shell calls the port on the main run loop only.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class UserInterfacePort {
public:
    virtual ~UserInterfacePort() = default;

    using ButtonChoice = std::optional<std::size_t>;

    // A non-modal notice with one "OK" button; returns at once.
    virtual void showNotice(const std::string& title, const std::string& message) = 0;

    // A modal alert; blocks the caller until it is answered.
    virtual ButtonChoice runModalAlert(const std::string& messageText, const std::string& informativeText,
                                       const std::vector<std::string>& buttonTitles) = 0;

    // A sheet on the handset window; `ended` runs once, on the main loop, with the choice.
    // endSheet() closes an open sheet, which then ends with no choice.
    virtual void beginSheet(const std::string& messageText, const std::string& informativeText,
                            const std::vector<std::string>& buttonTitles,
                            std::function<void(ButtonChoice)> ended) = 0;
    virtual void endSheet() = 0;

    // The handset window as a whole; its contents go through the window's own operations.
    virtual void showHandsetWindow() = 0;
    virtual bool isHandsetWindowVisible() const = 0;
};
