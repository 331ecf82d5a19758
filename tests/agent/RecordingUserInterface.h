#pragma once
// RecordingUserInterface: a fake user-interface port for the agent's tests. It records every call
// in order and keeps what each window was last told; questions are answered from a script the
// test sets beforehand.
//
//   RecordingUserInterface ui;
//   ui.alertAnswers.push_back(1);                 // the next modal alert: second button
//   controller.enableMasterMode(false);
//   ASSERT_EQ(ui.callsNamed("runModalAlert").size(), 1u);
//   EXPECT_EQ(ui.callsNamed("runModalAlert")[0].arguments[0], "Disable Veltis Hub Master Mode");
//
// Modal alerts take the next scripted answer, or no choice when the script is empty. Sheets stay
// open until the test answers them (answerSheet), unless sheetAnswers holds an answer: then the
// scripted text is typed into the sheet's field (as typeIntoSheetField) and the sheet ends at once.
// The handset table's selection is what the shell or the test last selected: selectRowsAsUser
// stands for a user's click, after which the test calls the window's selectionChanged() as the
// real table's notification would.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/UserInterfacePort.h"

class RecordingUserInterface : public UserInterfacePort {
public:
    struct Call {
        std::string operation;
        std::vector<std::string> arguments;
    };
    struct SheetAnswer {
        ButtonChoice choice;
        std::string typedText;  // for a sheet with a text field
    };

    // --- The script ---
    std::deque<ButtonChoice> alertAnswers;
    std::deque<SheetAnswer> sheetAnswers;

    // --- What was recorded ---
    std::vector<Call> calls;
    std::vector<Call> callsNamed(const std::string& operation) const;
    std::vector<std::string> operations() const;  // the operations of `calls`, in order
    void clearCalls() { calls.clear(); }

    std::optional<StatusItem> statusItem;
    std::optional<AboutWindowFields> aboutFields;
    std::optional<GeneralPreferencesBoxes> preferencesBoxes;  // shown or last updated
    bool preferencesWindowShown = false;
    bool handsetWindowVisible = false;
    std::vector<std::string> handsetColumns;
    std::vector<HandsetTableRow> handsetRows;
    std::vector<std::size_t> selection;
    std::map<std::string, std::string> sortIndicators;  // column → indicator, empty ones left out
    std::string highlightedColumn;
    std::string onlineCount;
    std::string selectedCount;
    std::string bandwidth;

    // --- The open sheet ---
    bool sheetOpen() const { return static_cast<bool>(sheetEnded_); }
    std::vector<std::string> sheetButtons() const { return sheetButtons_; }
    bool sheetButtonEnabled(std::size_t button) const;
    const std::string& sheetFieldText() const { return sheetFieldText_; }
    // Types into the sheet's field: the whole new text is offered to the field's validator; false
    // (and nothing changes) when it refuses or there is no field.
    bool typeIntoSheetField(const std::string& text);
    // Ends the open sheet with a choice; false when none is open.
    bool answerSheet(ButtonChoice choice);

    // A user's selection: the rows become selected (what the window's selection observer reads).
    void selectRowsAsUser(const std::vector<std::size_t>& rows) { selection = rows; }

    // The texts of one column, row by row, as the table shows them.
    std::vector<std::string> columnTexts(const std::string& column) const;

    // --- UserInterfacePort ---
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
    void record(std::string operation, std::vector<std::string> arguments = {});
    void openSheet(const std::vector<std::string>& buttonTitles, std::optional<SheetTextField> field,
                   std::function<void(ButtonChoice, const std::string&)> ended);

    std::function<void(ButtonChoice, const std::string&)> sheetEnded_;
    std::vector<std::string> sheetButtons_;
    std::vector<bool> sheetButtonsEnabled_;
    std::optional<SheetTextField> sheetField_;
    std::string sheetFieldText_;
};
