#pragma once
// HeadlessUserInterface: the agent's user interface when nobody sits at it. It logs what a window
// or alert would show and answers no question; a sheet stays open until it is ended (a pairing
// request then waits for a paired handset's decision). It keeps the handset table's selection
// (always empty: nobody selects) and what the windows were last told, so that a later update of
// a hidden window is cheap.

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
    void beginSheetWithTextField(const std::string& messageText, const std::string& informativeText,
                                 const std::vector<std::string>& buttonTitles, const SheetTextField& field,
                                 std::function<void(ButtonChoice, const std::string&)> ended) override;
    void setSheetButtonEnabled(std::size_t button, bool enabled) override;

    void showStatusItem(const StatusItem& item) override;
    void showAboutWindow(const AboutWindowFields& fields) override;
    void showPreferencesWindow(const std::string& title, const std::vector<PreferencesPaneItem>& panes,
                               const GeneralPreferencesBoxes& boxes) override;
    void updateGeneralPreferences(const GeneralPreferencesBoxes& boxes) override;

    void showHandsetWindow() override;
    bool isHandsetWindowVisible() const override;
    void setHandsetColumns(const std::vector<std::string>& columns) override;
    void reloadHandsetTable(const std::vector<HandsetTableRow>& rows) override;
    void reloadHandsetRow(std::size_t row, const HandsetTableRow& cells) override;
    std::vector<std::size_t> selectedHandsetRows() const override;
    void selectHandsetRows(const std::vector<std::size_t>& rows) override;
    void setHandsetSortIndicator(const std::string& column, const std::string& indicator) override;
    void setHighlightedHandsetColumn(const std::string& column) override;
    void setHandsetOnlineCount(const std::string& text) override;
    void setHandsetSelectedCount(const std::string& text) override;
    void setHandsetBandwidth(const std::string& text) override;

private:
    std::function<void(ButtonChoice)> openSheetEnded_;
    bool handsetWindowVisible_ = false;
};
