#pragma once
// AgentWindow: the handset window. It shows the visible-device list (the handset list owns it) as
// a table with one row per handset or hub, counts rows and selected rows, sorts by any column,
// starts pairing on a double click, shows the bytes the sync object reported, and locks or unlocks
// the selected handsets' settings, a lock always with a PIN of one to five digits.
//
//   AgentWindow::Hooks hooks;
//   hooks.tovrinList = [&] { return list.tovrinList(); };
//   hooks.replaceTovrins = [&](const Array& sorted) { list.replaceTovrins(sorted); };
//   hooks.pairWithAgent = [&](const Dictionary& record) { dialogs.pairWithAgent(record); };
//   AgentWindow window(ui, hooks);
//   list.setWindow(&window);
//   window.showWindow();                       // the status menu's "Handsets…"
//
// The table's columns, by identifier: "name" (with the row's icon), "version", "device", "os",
// "room" (tool tip: address and time heard), "activity". The "senderID" column is dropped when the
// window loads. Every cell's text colour is 0xD3DEE8.
//
// Sorting: the first click on a column shows the ascending indicator and orders its texts from Z
// to A (ignoring case; equal texts by name); each further click on it switches the indicator and
// the order. A row whose record says "bye" cannot be selected. After the list changes, of the rows
// that were selected only the first one (in list order) still in the list is selected again.
//
// Threads: main run loop only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/AgentWindowProtocol.h"
#include "agent/UserInterfacePort.h"
#include "platform/Value.h"

// The PIN field's formatter: accepts a text of at most characterLimit UTF-16 units (-1: any
// length) made only of allowedCharacters.
class PINFormatter {
public:
    std::int64_t characterLimit() const { return characterLimit_; }
    void setCharacterLimit(std::int64_t limit) { characterLimit_ = limit; }
    const std::u32string& allowedCharacters() const { return allowedCharacters_; }
    void setAllowedCharacters(std::u32string characters) { allowedCharacters_ = std::move(characters); }

    std::string stringForObjectValue(const std::string& value) const { return value; }
    bool getObjectValue(std::string* value, const std::string& text) const;
    bool isPartialStringValid(const std::string& text) const;

private:
    std::int64_t characterLimit_ = -1;
    std::u32string allowedCharacters_ = U"1234567890";
};

class AgentWindow : public AgentWindowProtocol {
public:
    static constexpr unsigned cellTextColor = 0xD3DEE8;
    static constexpr const char* ascendingIndicator = "NSAscendingSortIndicator";
    static constexpr const char* descendingIndicator = "NSDescendingSortIndicator";
    static constexpr std::int64_t pinLength = 5;
    static constexpr const char* lockMessage = "You may optionally enter a PIN to allow unlocking from Veltis Control.";
    static constexpr const char* lockInformation = "PINs should be up to 5 digits.";

    using SendLock = std::function<void(bool lock, const std::optional<std::string>& pin,
                                        const std::optional<std::string>& receiver,
                                        const std::optional<std::string>& address)>;
    struct Hooks {
        std::function<Array()> tovrinList;                  // the visible-device list, in order
        std::function<void(const Array&)> replaceTovrins;   // the list, sorted
        std::function<void(const Dictionary&)> pairWithAgent;
        SendLock sendLock;                                  // empty: the sync object's
        std::function<double()> secondsSinceLaunch;         // empty: since the application's launch
    };

    AgentWindow(UserInterfacePort& ui, Hooks hooks);

    // The status menu's entry: the window on screen, loaded on first show, with a fresh table.
    void showWindow();
    void windowDidLoad();
    const std::vector<std::string>& columns() const { return columns_; }

    // --- Table ---
    std::size_t numberOfRows() const;
    HandsetTableRow rowCells(std::size_t row) const;
    // One cell of a record; nothing for a row outside the list.
    std::optional<HandsetTableCell> stringValueForTableColumn(const std::string& column, std::size_t row) const;
    static HandsetTableCell stringValueForTableColumn(const std::string& column, const Dictionary& record);
    static std::string imageNameForTovrin(const Dictionary& record);
    bool shouldSelectRow(std::size_t row) const;
    void didClickTableColumn(const std::string& column);
    void sortTovrins();

    std::optional<std::vector<Dictionary>> getSelectedTovrins() const;
    void selectTovrins(const std::vector<Dictionary>& records);

    // --- AgentWindowProtocol ---
    void updatedList(const std::optional<std::string>& sender, bool isNew) override;
    void displayBandwidth(std::uint64_t bytes) override;
    static std::string bandwidthText(std::uint64_t bytes, double secondsSinceLaunch);

    // --- Actions ---
    void doubleClickRow(std::optional<std::size_t> clickedRow);
    // The table's selection changed (the port calls it after every change the user makes): rows
    // that cannot be selected are dropped, the selected records are remembered, and the count is
    // shown.
    void selectionChanged();
    enum class LockButton { lock, unlock };
    void lockButton(LockButton button);
    void controlTextDidChange(const std::string& text);
    void lockAlertDidEnd(UserInterfacePort::ButtonChoice choice, const std::string& pin);
    bool lockSheetOpen() const { return lockSheetOpen_; }

private:
    Array list() const;
    void reloadTable();
    void sendLockToSelected(bool lock, const std::optional<std::string>& pin);

    UserInterfacePort& ui_;
    Hooks hooks_;
    bool loaded_ = false;
    std::vector<std::string> columns_;
    std::string highlightedColumn_;
    std::map<std::string, std::string> indicators_;
    PINFormatter pinFormatter_;
    bool lockSheetOpen_ = false;
    // The records of the selected rows as they were when selected: by the time the window hears of
    // a change the list has already moved, and the old row numbers point at other records.
    std::vector<Dictionary> selectedRecords_;
};
