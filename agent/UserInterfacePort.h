#pragma once
// UserInterfacePort: everything the agent would put on screen (status item, handset window, about
// and preferences windows, notices, modal alerts and sheets) goes through this port, so that what
// the shell decides is plain code. The agent runs with HeadlessUserInterface (logs what a window
// would show; nobody answers a question), the tests with a recording fake
// (tests/agent/RecordingUserInterface.h).
//
// Questions answer with the index of the chosen button in the order given, or nothing when no one
// can answer (headless) or the question was dismissed.
//
// Windows hold no logic: the shell's objects (GeneralPreferencesViewController, AgentWindow) decide
// what a window shows and hand the port whole states; the port hands the user's actions back to the
// callbacks it was given.
//
// Threads: the shell calls the port on the main run loop only, and the port calls back on it.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// One entry of the status item's menu.
struct StatusMenuEntry {
    std::string title;
    std::function<void()> action;
};

// The item in the system status bar.
struct StatusItem {
    std::string imageName;       // "status"
    bool imageIsTemplate = true;
    bool highlightMode = true;
    bool enabled = true;
    std::string toolTip;         // "Veltis Hub"
    std::vector<StatusMenuEntry> menu;
};

// The fields of the about window.
struct AboutWindowFields {
    std::string productLine;  // "Veltis Hub"
    std::string email;        // the cloud account's, empty when none
    std::string version;      // "Version 1.2 (345)"
    std::string homeID;       // the configuration's "home"
};

// What the "General" pane of the preferences window shows.
struct GeneralPreferencesBoxes {
    std::string version;  // "Version 1.2"
    bool launchAtLogin = false;
    bool masterMode = false;
    bool autoPair = false;
    bool autoPairEnabled = false;
    bool externalControl = false;
    bool externalControlEnabled = false;
    bool collectDiagnostics = false;
    bool sendDiagnosticsHidden = true;

    bool operator==(const GeneralPreferencesBoxes&) const = default;
};

// The preferences window: its title and its panes' identifiers, labels and toolbar images.
struct PreferencesPaneItem {
    std::string identifier;  // "GeneralPreferences"
    std::string label;       // "General"
    std::string imageName;   // the system's general-preferences image
};

// One cell of the handset table.
struct HandsetTableCell {
    std::string column;     // the column's identifier ("name", "version", ...)
    std::string text;
    std::string imageName;  // empty for none
    std::string toolTip;    // empty for none
    unsigned textColor = 0; // 0xRRGGBB, full opacity

    bool operator==(const HandsetTableCell&) const = default;
};
using HandsetTableRow = std::vector<HandsetTableCell>;

// A text field shown in a sheet (the PIN field of the lock sheet). The port keeps the field's
// text; it refuses an edit for which isPartialStringValid answers false, and calls textDidChange
// with the new text after each accepted edit.
struct SheetTextField {
    bool secure = false;
    double width = 0;
    double height = 0;
    std::function<bool(const std::string& text)> isPartialStringValid;
    std::function<void(const std::string& text)> textDidChange;
};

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

    // A sheet on the handset window with a text field as its accessory; `ended` gets the choice and
    // the field's text (editing finished). A sheet's button can be enabled and disabled while up.
    virtual void beginSheetWithTextField(const std::string& messageText, const std::string& informativeText,
                                         const std::vector<std::string>& buttonTitles, const SheetTextField& field,
                                         std::function<void(ButtonChoice, const std::string& text)> ended) = 0;
    virtual void setSheetButtonEnabled(std::size_t button, bool enabled) = 0;

    // The status item, from start-up to termination.
    virtual void showStatusItem(const StatusItem& item) = 0;

    // The about window, made key and front with these fields.
    virtual void showAboutWindow(const AboutWindowFields& fields) = 0;

    // The preferences window with its panes; the "General" pane's boxes show `boxes`.
    virtual void showPreferencesWindow(const std::string& title, const std::vector<PreferencesPaneItem>& panes,
                                       const GeneralPreferencesBoxes& boxes) = 0;
    // The pane's boxes changed (whether or not the window is up).
    virtual void updateGeneralPreferences(const GeneralPreferencesBoxes& boxes) = 0;

    // The handset window as a whole; its contents go through the window's own operations.
    virtual void showHandsetWindow() = 0;
    virtual bool isHandsetWindowVisible() const = 0;

    // The handset table: the columns it holds (identifiers, in order), whole reloads and reloads
    // of single rows, the selection (row indexes, ascending), the header's sort indicator.
    virtual void setHandsetColumns(const std::vector<std::string>& columns) = 0;
    virtual void reloadHandsetTable(const std::vector<HandsetTableRow>& rows) = 0;
    virtual void reloadHandsetRow(std::size_t row, const HandsetTableRow& cells) = 0;
    virtual std::vector<std::size_t> selectedHandsetRows() const = 0;
    virtual void selectHandsetRows(const std::vector<std::size_t>& rows) = 0;
    // `indicator` is "NSAscendingSortIndicator", "NSDescendingSortIndicator" or empty for none.
    virtual void setHandsetSortIndicator(const std::string& column, const std::string& indicator) = 0;
    virtual void setHighlightedHandsetColumn(const std::string& column) = 0;
    // The labels under the table: the number of rows, of selected rows, and the bandwidth text.
    virtual void setHandsetOnlineCount(const std::string& text) = 0;
    virtual void setHandsetSelectedCount(const std::string& text) = 0;
    virtual void setHandsetBandwidth(const std::string& text) = 0;
};
