/*
 * Turns user-interface calls into text entries in one ordered list and keeps the latest values for
 * a test to inspect. Most port methods record first and then update a field, so a call with no
 * visible effect still shows in the list. Sheets hold the only longer-lived state: openSheet
 * stores the callback, buttons and field, and answerSheet clears them and runs the callback. The
 * stored callback is what marks a sheet as open.
 */
#include "agent/RecordingUserInterface.h"

#include <utility>

namespace {

// Titles a, b become "a|b". The separator depends on the result so far, so leading empty texts
// vanish while later ones show: a, empty, b gives "a||b".
std::string joined(const std::vector<std::string>& texts) {
    std::string result;
    for (const std::string& text : texts) {
        if (!result.empty()) result += "|";
        result += text;
    }
    return result;
}

std::string flag(bool on) { return on ? "YES" : "NO"; }

}  // namespace

void RecordingUserInterface::record(std::string operation, std::vector<std::string> arguments) {
    calls.push_back(Call{std::move(operation), std::move(arguments)});
}

std::vector<RecordingUserInterface::Call> RecordingUserInterface::callsNamed(const std::string& operation) const {
    std::vector<Call> found;
    for (const Call& call : calls) {
        if (call.operation == operation) found.push_back(call);
    }
    return found;
}

std::vector<std::string> RecordingUserInterface::operations() const {
    std::vector<std::string> names;
    for (const Call& call : calls) names.push_back(call.operation);
    return names;
}

// An index past the last button counts as disabled, as does any index once the sheet has ended and
// the list is cleared.
bool RecordingUserInterface::sheetButtonEnabled(std::size_t button) const {
    return button < sheetButtonsEnabled_.size() && sheetButtonsEnabled_[button];
}

bool RecordingUserInterface::typeIntoSheetField(const std::string& text) {
    if (!sheetOpen() || !sheetField_) return false;
    // The validator sees the text before it is stored, so a refusal leaves the old text and
    // textDidChange does not run.
    if (sheetField_->isPartialStringValid && !sheetField_->isPartialStringValid(text)) return false;
    sheetFieldText_ = text;
    if (sheetField_->textDidChange) sheetField_->textDidChange(text);
    return true;
}

bool RecordingUserInterface::answerSheet(ButtonChoice choice) {
    // The callback is taken out and the sheet's state cleared before it is called, so the callback
    // sees no open sheet and can open another without having it wiped afterwards.
    auto ended = std::exchange(sheetEnded_, nullptr);
    if (!ended) return false;
    std::string text = std::exchange(sheetFieldText_, std::string());
    sheetField_.reset();
    sheetButtons_.clear();
    sheetButtonsEnabled_.clear();
    // Recorded before the callback, so whatever the callback does comes later in the list. Choice
    // 1 with text "abc" gives the arguments "1" and "abc".
    record("sheetEnded", {choice ? std::to_string(*choice) : "none", text});
    ended(choice, text);
    return true;
}

std::vector<std::string> RecordingUserInterface::columnTexts(const std::string& column) const {
    std::vector<std::string> texts;
    for (const HandsetTableRow& row : handsetRows) {
        // A row without the column yields an empty text, which keeps result indexes equal to row
        // indexes.
        std::string text;
        for (const HandsetTableCell& cell : row) {
            if (cell.column == column) text = cell.text;
        }
        texts.push_back(text);
    }
    return texts;
}

void RecordingUserInterface::showNotice(const std::string& title, const std::string& message) {
    record("showNotice", {title, message});
}

UserInterfacePort::ButtonChoice RecordingUserInterface::runModalAlert(const std::string& messageText,
                                                                      const std::string& informativeText,
                                                                      const std::vector<std::string>& buttonTitles) {
    record("runModalAlert", {messageText, informativeText, joined(buttonTitles)});
    if (alertAnswers.empty()) return std::nullopt;
    // Each answer is used once: with 1 and 0 queued, the first alert gets 1, the second 0 and a
    // third no choice.
    ButtonChoice answer = alertAnswers.front();
    alertAnswers.pop_front();
    return answer;
}

void RecordingUserInterface::openSheet(const std::vector<std::string>& buttonTitles, std::optional<SheetTextField> field,
                                       std::function<void(ButtonChoice, const std::string&)> ended) {
    // One sheet at a time on a window: a sheet still up ends without a choice first.
    if (sheetOpen()) answerSheet(std::nullopt);
    sheetEnded_ = std::move(ended);
    sheetButtons_ = buttonTitles;
    sheetButtonsEnabled_.assign(buttonTitles.size(), true);
    sheetField_ = std::move(field);
    sheetFieldText_.clear();
    // The scripted answer comes last because typing and answering both work on the sheet state set
    // above.
    if (!sheetAnswers.empty()) {
        SheetAnswer answer = sheetAnswers.front();
        // Removed before the sheet ends, because its callback may open another sheet, which must
        // take the next answer.
        sheetAnswers.pop_front();
        // An empty text is not typed, so neither the validator nor textDidChange runs. A refused
        // text leaves the field empty, and the sheet still ends with the scripted choice.
        if (!answer.typedText.empty()) typeIntoSheetField(answer.typedText);
        answerSheet(answer.choice);
    }
}

void RecordingUserInterface::beginSheet(const std::string& messageText, const std::string& informativeText,
                                        const std::vector<std::string>& buttonTitles,
                                        std::function<void(ButtonChoice)> ended) {
    // Recorded before openSheet, so if another sheet is still up, its "sheetEnded" entry follows
    // this one.
    record("beginSheet", {messageText, informativeText, joined(buttonTitles)});
    // The adapter drops the field text, which lets sheets with and without a field share
    // openSheet.
    openSheet(buttonTitles, std::nullopt,
              [ended = std::move(ended)](ButtonChoice choice, const std::string&) { ended(choice); });
}

void RecordingUserInterface::endSheet() {
    record("endSheet");
    // With a sheet open, its callback runs with no choice; with none, only the "endSheet" entry
    // remains.
    answerSheet(std::nullopt);
}

void RecordingUserInterface::beginSheetWithTextField(const std::string& messageText, const std::string& informativeText,
                                                     const std::vector<std::string>& buttonTitles,
                                                     const SheetTextField& field,
                                                     std::function<void(ButtonChoice, const std::string&)> ended) {
    // The last two arguments are YES or NO for a secure field and its size in whole numbers, such
    // as "200x24".
    record("beginSheetWithTextField", {messageText, informativeText, joined(buttonTitles), flag(field.secure),
                                       std::to_string(static_cast<int>(field.width)) + "x" +
                                           std::to_string(static_cast<int>(field.height))});
    openSheet(buttonTitles, field, std::move(ended));
}

void RecordingUserInterface::setSheetButtonEnabled(std::size_t button, bool enabled) {
    record("setSheetButtonEnabled", {std::to_string(button), flag(enabled)});
    // An index outside the open sheet's buttons is recorded but changes nothing.
    if (button < sheetButtonsEnabled_.size()) sheetButtonsEnabled_[button] = enabled;
}

void RecordingUserInterface::showStatusItem(const StatusItem& item) {
    std::vector<std::string> titles;
    for (const StatusMenuEntry& entry : item.menu) titles.push_back(entry.title);
    // Only the menu titles go into the list; the whole item is kept in statusItem.
    record("showStatusItem", {item.imageName, item.toolTip, joined(titles)});
    statusItem = item;
}

void RecordingUserInterface::showAboutWindow(const AboutWindowFields& fields) {
    record("showAboutWindow", {fields.productLine, fields.email, fields.version, fields.homeID});
    aboutFields = fields;
}

void RecordingUserInterface::showPreferencesWindow(const std::string& title,
                                                   const std::vector<PreferencesPaneItem>& panes,
                                                   const GeneralPreferencesBoxes& boxes) {
    std::vector<std::string> identifiers;
    // A pane with identifier "a" and label "B" is recorded as "a:B".
    for (const PreferencesPaneItem& pane : panes) identifiers.push_back(pane.identifier + ":" + pane.label);
    record("showPreferencesWindow", {title, joined(identifiers)});
    preferencesWindowShown = true;
    preferencesBoxes = boxes;
}

void RecordingUserInterface::updateGeneralPreferences(const GeneralPreferencesBoxes& boxes) {
    // The entry carries no arguments, so tests read the new values from preferencesBoxes.
    record("updateGeneralPreferences");
    preferencesBoxes = boxes;
}

void RecordingUserInterface::showHandsetWindow() {
    record("showHandsetWindow");
    // No method here sets this back; a test that wants the window closed clears the field itself.
    handsetWindowVisible = true;
}

bool RecordingUserInterface::isHandsetWindowVisible() const { return handsetWindowVisible; }

void RecordingUserInterface::setHandsetColumns(const std::vector<std::string>& columns) {
    record("setHandsetColumns", {joined(columns)});
    handsetColumns = columns;
}

void RecordingUserInterface::reloadHandsetTable(const std::vector<HandsetTableRow>& rows) {
    record("reloadHandsetTable", {std::to_string(rows.size())});
    // The selection is left as it was, even if the new table has fewer rows.
    handsetRows = rows;
}

void RecordingUserInterface::reloadHandsetRow(std::size_t row, const HandsetTableRow& cells) {
    record("reloadHandsetRow", {std::to_string(row)});
    // Replaces an existing row only; a row past the end is recorded but does not grow the table.
    if (row < handsetRows.size()) handsetRows[row] = cells;
}

std::vector<std::size_t> RecordingUserInterface::selectedHandsetRows() const { return selection; }

void RecordingUserInterface::selectHandsetRows(const std::vector<std::size_t>& rows) {
    std::vector<std::string> texts;
    for (std::size_t row : rows) texts.push_back(std::to_string(row));
    record("selectHandsetRows", {joined(texts)});
    // Indexes are kept in the given order and not checked against handsetRows.
    selection = rows;
}

void RecordingUserInterface::setHandsetSortIndicator(const std::string& column, const std::string& indicator) {
    record("setHandsetSortIndicator", {column, indicator});
    // An empty indicator removes the column's entry. Other columns keep theirs until they are
    // cleared by their own call.
    if (indicator.empty()) {
        sortIndicators.erase(column);
    } else {
        sortIndicators[column] = indicator;
    }
}

void RecordingUserInterface::setHighlightedHandsetColumn(const std::string& column) {
    record("setHighlightedHandsetColumn", {column});
    highlightedColumn = column;
}

void RecordingUserInterface::setHandsetOnlineCount(const std::string& text) {
    // The list keeps every text in turn, while the field holds only the latest.
    record("setHandsetOnlineCount", {text});
    onlineCount = text;
}

void RecordingUserInterface::setHandsetSelectedCount(const std::string& text) {
    record("setHandsetSelectedCount", {text});
    selectedCount = text;
}

void RecordingUserInterface::setHandsetBandwidth(const std::string& text) {
    record("setHandsetBandwidth", {text});
    bandwidth = text;
}
