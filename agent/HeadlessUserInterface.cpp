/*
 * Stands in for a screen: what would be displayed goes to the log, and anything that asks for a
 * decision gets none. Sheets are the one part with a course over time. The callback of the open
 * sheet waits in openSheetEnded_ until endSheet() takes it out and calls it with no choice. The
 * handset window is reduced to a visibility flag, and the contents sent to its table are dropped.
 */
#include "agent/HeadlessUserInterface.h"

#include <utility>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

void HeadlessUserInterface::showNotice(const std::string& title, const std::string& message) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "notice: %@: %@", title, message);
}

// Returns at once instead of blocking, so the caller must take an empty choice to mean that no
// button was pressed.
UserInterfacePort::ButtonChoice HeadlessUserInterface::runModalAlert(const std::string& messageText,
                                                                     const std::string& informativeText,
                                                                     const std::vector<std::string>&) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "alert without anyone to answer: %@: %@", messageText, informativeText);
    return std::nullopt;
}

void HeadlessUserInterface::beginSheet(const std::string& messageText, const std::string& informativeText,
                                       const std::vector<std::string>&, std::function<void(ButtonChoice)> ended) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "sheet waiting for a decision: %@: %@", messageText, informativeText);
    // Only one callback can be held, so a sheet still open is answered with no choice first;
    // storing the new callback over it would leave its caller waiting for good.
    endSheet();
    openSheetEnded_ = std::move(ended);
}

void HeadlessUserInterface::endSheet() {
    // The field is emptied before the callback runs, so a callback that calls endSheet() itself
    // finds nothing and is not run twice. With no sheet open this does nothing.
    auto ended = std::exchange(openSheetEnded_, nullptr);
    if (ended) ended(std::nullopt);
}

// Wrapping the two-argument callback lets both kinds of sheet share one slot: beginning either
// kind ends the other, and endSheet() need not know which is open.
void HeadlessUserInterface::beginSheetWithTextField(const std::string& messageText, const std::string& informativeText,
                                                    const std::vector<std::string>& buttonTitles, const SheetTextField&,
                                                    std::function<void(ButtonChoice, const std::string&)> ended) {
    // Nobody can type into the field: the sheet waits like any other and ends with an empty text.
    beginSheet(messageText, informativeText, buttonTitles,
               [ended = std::move(ended)](ButtonChoice choice) { ended(choice, std::string()); });
}

void HeadlessUserInterface::setSheetButtonEnabled(std::size_t, bool) {}

void HeadlessUserInterface::showStatusItem(const StatusItem& item) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "status item: %@", item.toolTip);
}

void HeadlessUserInterface::showAboutWindow(const AboutWindowFields& fields) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "about: %@ %@ home %@", fields.productLine, fields.version, fields.homeID);
}

void HeadlessUserInterface::showPreferencesWindow(const std::string& title, const std::vector<PreferencesPaneItem>&,
                                                  const GeneralPreferencesBoxes&) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "window: %@", title);
}

void HeadlessUserInterface::updateGeneralPreferences(const GeneralPreferencesBoxes&) {}

// No method of this class sets the flag back, so the window counts as visible from the first call
// on.
void HeadlessUserInterface::showHandsetWindow() {
    // Nothing is drawn; the window counts as shown so that what needs it on screen still happens.
    handsetWindowVisible_ = true;
}

bool HeadlessUserInterface::isHandsetWindowVisible() const { return handsetWindowVisible_; }

void HeadlessUserInterface::setHandsetColumns(const std::vector<std::string>&) {}
void HeadlessUserInterface::reloadHandsetTable(const std::vector<HandsetTableRow>&) {}
void HeadlessUserInterface::reloadHandsetRow(std::size_t, const HandsetTableRow&) {}
// Stays empty even after selectHandsetRows(), which discards the rows it is given.
std::vector<std::size_t> HeadlessUserInterface::selectedHandsetRows() const { return {}; }
void HeadlessUserInterface::selectHandsetRows(const std::vector<std::size_t>&) {}
void HeadlessUserInterface::setHandsetSortIndicator(const std::string&, const std::string&) {}
void HeadlessUserInterface::setHighlightedHandsetColumn(const std::string&) {}
void HeadlessUserInterface::setHandsetOnlineCount(const std::string&) {}
void HeadlessUserInterface::setHandsetSelectedCount(const std::string&) {}
void HeadlessUserInterface::setHandsetBandwidth(const std::string&) {}
