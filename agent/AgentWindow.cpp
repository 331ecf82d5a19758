/*
 * Fills and sorts the handset table, keeps its selection across redraws and sends lock commands to
 * the selected handsets. The records are not stored here: list() asks the owner's hook each time,
 * and sorting hands the new order back through another hook, so a row number means a place in the
 * current list and is checked against its length before use. A list update or a column click leads
 * to a sort, a reload and then a renewed selection, in that order. Locking runs through a PIN
 * sheet whose end calls lockAlertDidEnd, while unlocking is sent at once.
 */
#include "agent/AgentWindow.h"

#include <algorithm>
#include <utility>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/DateHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/UnicodeText.h"
#include "platform/Format.h"
#include "platform/Utf16.h"
#include "remoteaccess/TovrinRemoteAccessUtils.h"
#include "sync/TovrinSync.h"

namespace {

// The columns of the window's table as it loads; "senderID" is dropped at once.
const std::vector<std::string> kLoadedColumns = {"name", "version", "device", "os", "senderID", "room", "activity"};

// The code points of a UTF-8 text; nothing when it is not valid UTF-8.
std::optional<std::u32string> codePoints(const std::string& text) {
    // Checked first because the decoding below relies on surrogates coming in proper pairs, which
    // valid UTF-8 guarantees after conversion.
    if (!isValidUtf8(text)) return std::nullopt;
    const std::u16string units = toUtf16(text);
    std::u32string points;
    for (std::size_t index = 0; index < units.size(); ++index) {
        const char16_t unit = units[index];
        // A high surrogate is joined with the unit after it, and the extra ++index skips that
        // unit. For U+1F600 the units are D83D and DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (unit >= 0xD800 && unit <= 0xDBFF && index + 1 < units.size()) {
            points.push_back(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (units[++index] - 0xDC00));
        } else {
            points.push_back(unit);
        }
    }
    return points;
}

int caseInsensitiveCompare(const std::string& a, const std::string& b) {
    // Negative, zero or positive, as the sort expects; texts that differ in case alone compare as
    // equal.
    return utf16Compare(lowercaseString(a), lowercaseString(b));
}

std::string countText(std::size_t count) { return std::to_string(count); }

}  // namespace

// --- PINFormatter ---

bool PINFormatter::getObjectValue(std::string* value, const std::string& text) const {
    // Any text is accepted here, and value may be null; the limits are enforced in
    // isPartialStringValid.
    if (value) *value = text;
    return true;
}

bool PINFormatter::isPartialStringValid(const std::string& text) const {
    // A limit of -1 means none. Length is counted in UTF-16 units, so a character outside the
    // basic plane counts as two.
    if (characterLimit_ != -1 && static_cast<std::int64_t>(utf16Length(text)) > characterLimit_) return false;
    const std::optional<std::u32string> points = codePoints(text);
    if (!points) return false;
    // Empty text passes, which lets the user clear the field while typing; whoever needs a real
    // PIN must test for emptiness separately.
    return std::all_of(points->begin(), points->end(), [this](char32_t point) {
        return allowedCharacters_.find(point) != std::u32string::npos;
    });
}

// --- AgentWindow ---

AgentWindow::AgentWindow(UserInterfacePort& ui, Hooks hooks) : ui_(ui), hooks_(std::move(hooks)) {
    pinFormatter_.setCharacterLimit(pinLength);
    pinFormatter_.setAllowedCharacters(U"1234567890");
    // This hook and secondsSinceLaunch get defaults, so later code calls them without a test; the
    // other hooks may stay empty and are tested at each use.
    if (!hooks_.sendLock) {
        hooks_.sendLock = [](bool lock, const std::optional<std::string>& pin, const std::optional<std::string>& receiver,
                             const std::optional<std::string>& address) {
            TovrinApplication::shared().tovrinSync().sendLock(lock, pin, receiver, address);
        };
    }
    if (!hooks_.secondsSinceLaunch) {
        // The launch lies in the past, so the interval is negative: 90 seconds after launch it is
        // -90, and the sign is turned to give 90.
        hooks_.secondsSinceLaunch = [] { return -TovrinApplication::shared().launchTime().timeIntervalSinceNow(); };
    }
}

AgentWindow::~AgentWindow() {
    // The sheet's callbacks hold a plain this, so an open sheet has to end while the object still
    // exists.
    if (lockSheetOpen_) ui_.endSheet();
}

// Without the hook the window behaves as if no handset were known. Methods that look at several
// records keep one result, so that their row numbers refer to the same list.
Array AgentWindow::list() const { return hooks_.tovrinList ? hooks_.tovrinList() : Array::make(); }

void AgentWindow::showWindow() {
    // Shown first, because updatedList leaves the table alone while the window is not visible.
    ui_.showHandsetWindow();
    if (!loaded_) windowDidLoad();
    updatedList(std::nullopt, true);
}

void AgentWindow::windowDidLoad() {
    loaded_ = true;
    columns_ = kLoadedColumns;
    columns_.erase(std::remove(columns_.begin(), columns_.end(), "senderID"), columns_.end());
    ui_.setHandsetColumns(columns_);
}

std::size_t AgentWindow::numberOfRows() const { return list().count(); }

std::string AgentWindow::imageNameForTovrin(const Dictionary& record) {
    std::string image = "logo-veltis";
    const Value home = TovrinConfiguration::shared().tovrinData().objectForKey("home");
    // Later tests override earlier ones. A locked handset of another home shows the globe, not the
    // lock, and the hub image chosen further down replaces either.
    if (!(record.objectForKey("home") == home)) {
        image = "globe72-G";
    } else if (record.objectForKey("locked").asBool().value_or(false)) {
        image = "lock64";
    }
    TovrinApplication& application = TovrinApplication::shared();
    const std::optional<std::string> sender = record.stringForKey("sender");
    const bool hub = application.tovrinWebBackend();
    // In the hub role just its own record gets this image; otherwise each record that counts as an
    // agent does.
    if (!hub && TovrinRemoteAccessUtils::isDeviceAgent(sender)) image = "logo-veltissync";
    if (hub && sender && *sender == application.localSenderID()) image = "logo-veltissync";
    return image;
}

HandsetTableCell AgentWindow::stringValueForTableColumn(const std::string& column, const Dictionary& record) {
    // An unknown column name yields a cell with its name and colour but no text. Sorting takes its
    // key from this same function, so rows are ordered by the text the user sees.
    HandsetTableCell cell;
    cell.column = column;
    cell.textColor = cellTextColor;
    if (column == "name") {
        cell.text = TovrinSync::textValueForTovrin(record);
        cell.imageName = imageNameForTovrin(record);
    } else if (column == "version") {
        cell.text = TovrinSync::versionStringForTovrin(record, false);
    } else if (column == "device") {
        cell.text = TovrinSync::modelStringForTovrin(record);
    } else if (column == "os") {
        cell.text = TovrinSync::osStringForTovrin(record);
    } else if (column == "senderID") {
        cell.text = TovrinSync::senderStringForTovrin(record);
    } else if (column == "room") {
        cell.text = TovrinSync::roomStringForTovrin(record, false, nullptr).value_or("");
        const std::string address = record.stringForKey("address").value_or("");
        const std::optional<Date> heard = record.objectForKey("time").asDate();
        // The separator stays even when the address or the time is missing; a record with neither
        // shows just the dot between its spaces.
        cell.toolTip = stringWithFormat("%@ • %@", address, heard ? formatMediumDateTime(*heard) : std::string());
    } else if (column == "activity") {
        cell.text = TovrinSync::activityStringForTovrin(record, false, nullptr);
    }
    return cell;
}

std::optional<HandsetTableCell> AgentWindow::stringValueForTableColumn(const std::string& column, std::size_t row) const {
    const Array records = list();
    if (row >= records.count()) return std::nullopt;
    const auto record = records.objectAtIndex(row).asDictionary();
    if (!record) return std::nullopt;
    return stringValueForTableColumn(column, *record);
}

HandsetTableRow AgentWindow::rowCells(std::size_t row) const {
    HandsetTableRow cells;
    for (const std::string& column : columns_) {
        // A row beyond the list, or an entry that is not a dictionary, gives no cells, so the
        // result can be empty.
        if (std::optional<HandsetTableCell> cell = stringValueForTableColumn(column, row)) cells.push_back(*cell);
    }
    return cells;
}

void AgentWindow::reloadTable() {
    std::vector<HandsetTableRow> rows;
    // The count is taken once, but each cell asks for the list again; should it have become
    // shorter, the rows past its end come out empty.
    const std::size_t count = numberOfRows();
    for (std::size_t row = 0; row < count; ++row) rows.push_back(rowCells(row));
    ui_.reloadHandsetTable(rows);
}

bool AgentWindow::shouldSelectRow(std::size_t row) const {
    const Array records = list();
    if (row >= records.count()) return false;
    // A record without a command differs from "bye" too and can be selected.
    return records.objectAtIndex(row).objectForKey("command").asString() != "bye";
}

std::optional<std::vector<Dictionary>> AgentWindow::getSelectedTovrins() const {
    const Array records = list();
    std::vector<Dictionary> selected;
    for (std::size_t row : ui_.selectedHandsetRows()) {
        if (row >= records.count()) continue;
        if (const auto record = records.objectAtIndex(row).asDictionary()) selected.push_back(*record);
    }
    // An empty selection is reported as no value, so callers can tell in one test whether there is
    // anything to restore.
    if (selected.empty()) return std::nullopt;
    return selected;
}

void AgentWindow::selectTovrins(const std::vector<Dictionary>& remembered) {
    std::vector<std::size_t> rows;
    const Array records = list();
    for (std::size_t row = 0; row < records.count(); ++row) {
        const Value record = records.objectAtIndex(row);
        // Compared by content, not by row number, since a sort may have moved the record.
        const bool wasSelected = std::any_of(remembered.begin(), remembered.end(),
                                             [&](const Dictionary& old) { return Value(old) == record; });
        if (wasSelected) {
            rows.push_back(row);
            break;
        }
    }
    ui_.selectHandsetRows(rows);
    // Rebuilt from the current list, so that the next refresh compares against what is shown now.
    selectedRecords_.clear();
    for (std::size_t row : rows) {
        if (const auto record = records.objectAtIndex(row).asDictionary()) selectedRecords_.push_back(*record);
    }
    ui_.setHandsetSelectedCount(countText(rows.size()));
}

void AgentWindow::updatedList(const std::optional<std::string>& sender, bool isNew) {
    if (ui_.isHandsetWindowVisible()) {
        if (!loaded_) windowDidLoad();
        // A copy, because selectionChanged and selectTovrins both overwrite the member.
        const std::vector<Dictionary> remembered = selectedRecords_;
        if (isNew) {
            sortTovrins();
            reloadTable();
        } else {
            const Array records = list();
            bool matched = false;
            for (std::size_t row = 0; sender && row < records.count(); ++row) {
                // The loop goes on after a match, so several records with one sender are all
                // redrawn. Without a sender it does not run at all, and the whole table is
                // reloaded below.
                if (records.objectAtIndex(row).objectForKey("sender").asString() != sender) continue;
                ui_.reloadHandsetRow(row, rowCells(row));
                matched = true;
            }
            if (!matched) reloadTable();
        }
        if (!remembered.empty()) selectTovrins(remembered);
    }
    // Kept up to date even while the window is hidden and the table is left alone.
    ui_.setHandsetOnlineCount(countText(numberOfRows()));
}

void AgentWindow::didClickTableColumn(const std::string& column) {
    // Read from the table before anything moves, as the row numbers lose their meaning once the
    // list is sorted.
    const std::optional<std::vector<Dictionary>> remembered = getSelectedTovrins();
    if (column == highlightedColumn_) {
        // The first click on a column sets the ascending indicator, a second one turns it to
        // descending, a third turns it back. Moving to another column clears the old mark and
        // starts at ascending again.
        indicators_[column] = indicators_[column] == ascendingIndicator ? descendingIndicator : ascendingIndicator;
    } else {
        if (!highlightedColumn_.empty()) {
            indicators_.erase(highlightedColumn_);
            ui_.setHandsetSortIndicator(highlightedColumn_, "");
        }
        indicators_[column] = ascendingIndicator;
    }
    ui_.setHandsetSortIndicator(column, indicators_[column]);
    highlightedColumn_ = column;
    ui_.setHighlightedHandsetColumn(column);
    // Must follow the lines above, since the sort reads its column and direction from
    // highlightedColumn_ and indicators_.
    sortTovrins();
    reloadTable();
    if (remembered) selectTovrins(*remembered);
}

void AgentWindow::sortTovrins() {
    // Until a column has been clicked, the list keeps the order its owner gave it.
    if (highlightedColumn_.empty()) return;
    // The keys are worked out once per record instead of in each comparison. The original value is
    // carried along, so an entry that is not a dictionary is kept and sorted by the texts of an
    // empty one.
    struct Keyed {
        std::string text;
        std::string name;
        Value record;
    };
    std::vector<Keyed> keyed;
    for (const Value& record : list()) {
        const Dictionary dictionary = record.asDictionary().value_or(Dictionary::make());
        keyed.push_back({stringValueForTableColumn(highlightedColumn_, dictionary).text,
                         TovrinSync::textValueForTovrin(dictionary), record});
    }
    const bool byName = highlightedColumn_ == "name";
    auto compare = [byName](const Keyed& a, const Keyed& b) {
        const int order = caseInsensitiveCompare(a.text, b.text);
        // Equal texts in another column are ordered by name; in the name column that would repeat
        // the same comparison.
        if (order != 0 || byName) return order;
        return caseInsensitiveCompare(a.name, b.name);
    };
    // The ascending indicator stands for Z to A, as the window has always shown it.
    const bool descending = indicators_[highlightedColumn_] == ascendingIndicator;
    std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        // Swapping the arguments, not negating the result, keeps equal entries "not less" in both
        // directions. std::stable_sort requires that, and it then leaves them in their previous
        // order.
        return descending ? compare(b, a) < 0 : compare(a, b) < 0;
    });
    MutableArray sorted = MutableArray::make();
    for (const Keyed& entry : keyed) sorted.addObject(entry.record);
    // The table is drawn from list(), so without this hook the new order would not show.
    if (hooks_.replaceTovrins) hooks_.replaceTovrins(sorted.copy());
}

std::string AgentWindow::bandwidthText(std::uint64_t bytes, double secondsSinceLaunch) {
    // Whole units, rounded down: 1048576 bytes still read "1024 KB", while 1572864 bytes read "1
    // MB".
    std::string text = bytes <= 1048576 ? stringWithFormat("%@ KB", Value(bytes / 1024))
                                        : stringWithFormat("%@ MB", Value(bytes / 1048576));
    // Up to and including one day the time is given in hours: 5400 seconds add "/1.50 h" and 86400
    // add "/24.00 h", while 129600 add "/1.50 d".
    if (secondsSinceLaunch <= 86400) {
        text += stringWithFormat("/%.02f h", secondsSinceLaunch / 3600.0);
    } else {
        text += stringWithFormat("/%.02f d", secondsSinceLaunch / 86400.0);
    }
    return text;
}

void AgentWindow::displayBandwidth(std::uint64_t bytes) {
    ui_.setHandsetBandwidth(bandwidthText(bytes, hooks_.secondsSinceLaunch()));
}

void AgentWindow::doubleClickRow(std::optional<std::size_t> clickedRow) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "doubleClickRow");
    const Array records = list();
    // A double click outside the rows brings no row number and does nothing.
    if (!clickedRow || *clickedRow >= records.count()) return;
    const auto record = records.objectAtIndex(*clickedRow).asDictionary();
    if (record && hooks_.pairWithAgent) hooks_.pairWithAgent(*record);
}

void AgentWindow::selectionChanged() {
    std::vector<std::size_t> rows = ui_.selectedHandsetRows();
    const auto end = std::remove_if(rows.begin(), rows.end(), [this](std::size_t row) { return !shouldSelectRow(row); });
    // Written back only when a row was dropped. If that reports another selection change, the
    // second pass finds nothing to remove and the exchange ends.
    if (end != rows.end()) {
        rows.erase(end, rows.end());
        ui_.selectHandsetRows(rows);
    }
    const std::optional<std::vector<Dictionary>> selected = getSelectedTovrins();
    selectedRecords_ = selected.value_or(std::vector<Dictionary>());
    ui_.setHandsetSelectedCount(countText(rows.size()));
}

void AgentWindow::sendLockToSelected(bool lock, const std::optional<std::string>& pin) {
    const Array records = list();
    // The selection is read when the command is sent, so after the PIN sheet it is the one present
    // at the sheet's end. Records without a sender are passed over, while a missing address is
    // handed on as no value.
    for (std::size_t row : ui_.selectedHandsetRows()) {
        if (row >= records.count()) continue;
        const Value record = records.objectAtIndex(row);
        const std::optional<std::string> sender = record.objectForKey("sender").asString();
        if (!sender) continue;
        hooks_.sendLock(lock, pin, sender, record.objectForKey("address").asString());
    }
}

void AgentWindow::lockButton(LockButton button) {
    if (button == LockButton::unlock) {
        sendLockToSelected(false, std::nullopt);
        return;
    }
    SheetTextField field;
    field.secure = true;
    field.width = 200;
    field.height = 24;
    // The check works on its own copy of the formatter and needs nothing from the window.
    field.isPartialStringValid = [formatter = pinFormatter_](const std::string& text) {
        return formatter.isPartialStringValid(text);
    };
    field.textDidChange = [this](const std::string& text) { controlTextDidChange(text); };
    // Set before the sheet begins, because an immediate answer clears it inside the call; setting
    // it afterwards would mark a closed sheet as open.
    lockSheetOpen_ = true;
    ui_.beginSheetWithTextField(lockMessage, lockInformation, {"Lock", "Cancel"}, field,
                                [this](UserInterfacePort::ButtonChoice choice, const std::string& pin) {
                                    lockAlertDidEnd(choice, pin);
                                });
    // The sheet may already have ended (a scripted answer); only an open one has a button to disable.
    if (lockSheetOpen_) ui_.setSheetButtonEnabled(0, false);
}

// Button 0 is "Lock", so it can be pressed only while the field holds some text.
void AgentWindow::controlTextDidChange(const std::string& text) { ui_.setSheetButtonEnabled(0, !text.empty()); }

void AgentWindow::lockAlertDidEnd(UserInterfacePort::ButtonChoice choice, const std::string& pin) {
    // Cleared for each outcome, so the destructor does not end a sheet that is already gone.
    lockSheetOpen_ = false;
    // Cancel, index 1, and a sheet ended without a choice both stop here.
    if (choice != std::size_t{0}) return;
    // The field refuses what is not a PIN; a text that got past it all the same locks nothing.
    if (pin.empty() || !pinFormatter_.isPartialStringValid(pin)) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "lockButton: not a PIN of 1 to %@ digits; nothing locked",
                         Value(pinLength));
        return;
    }
    sendLockToSelected(true, pin);
}
