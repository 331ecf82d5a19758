/*
 * Keeps a guide's list state in memory and writes log lines where a window would draw. Rows,
 * title, the search's full list and the stack of levels are separate members, so each reset below
 * clears only some of them. Nothing here locks, so calls must stay on the guide's loop.
 */
#include "guide/HeadlessGuideView.h"

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

void HeadlessGuideView::setPlaylistItems(const Array& items) {
    // Takes its own mutable copy, so later adds, replacements and removals do not change the
    // caller's array.
    rows_ = items.mutableCopy();
    // The full list belonged to the rows just replaced; keeping it would let a finished search
    // bring back an older list.
    unfiltered_.reset();
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDevice, "guide view: \"%@\" shows %lu rows", Value(title_), static_cast<unsigned long>(rows_.count()));
}

void HeadlessGuideView::addFavorite(const Value& item) { rows_.addObject(item); }

void HeadlessGuideView::addFavorites(const Array& items) { rows_.addObjectsFromArray(items); }

void HeadlessGuideView::removeAllFavorites() {
    rows_.removeAllObjects();
    unfiltered_.reset();
}

void HeadlessGuideView::tableReloadData() {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDevice, "guide view: \"%@\" redrawn with %lu rows", Value(title_), static_cast<unsigned long>(rows_.count()));
}

// Without a screen every row counts as visible, so three rows give the paths 0, 1 and 2, and an
// empty list gives none.
std::vector<GuideIndexPath> HeadlessGuideView::tableIndexPathsForVisibleRows() const {
    std::vector<GuideIndexPath> paths(rows_.count());
    for (std::size_t index = 0; index < paths.size(); ++index) paths[index] = index;
    return paths;
}

// The last level pushed comes off first. A level pushed with a nil record still returns a Value
// holding nil, while nullopt means the stack was empty, so callers must tell the two apart.
std::optional<Value> HeadlessGuideView::setPlaylistPopPlaylist() {
    if (levels_.empty()) return std::nullopt;
    Value record = levels_.back();
    levels_.pop_back();
    return record;
}

// Forgets the levels, the search's full list and the title, but leaves the rows and the
// presentation flags as they were.
void HeadlessGuideView::resetPlaylistState() {
    levels_.clear();
    unfiltered_.reset();
    title_.clear();
}

void HeadlessGuideView::searchWithFilter(const std::optional<std::string>& filter, std::int64_t filterType) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDevice, "guide view: listings search %@ (type %lld)", filter ? Value(*filter) : Value(),
                     static_cast<long long>(filterType));
}

void HeadlessGuideView::openDVRTimerCard(const Value& item, std::int64_t type) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDevice, "guide view: timer card %lld for %@", static_cast<long long>(type), item.objectForKey("name"));
}

std::optional<Value> HeadlessGuideView::showActionSheet(const Array& buttons, const std::string& message, const std::string& title) {
    // Shown (and logged) as the application's sheet, as a window would; only a default is answered.
    GuideViewControllerProtocol::showActionSheet(buttons, message, title);
    // The first button that is marked default and also has an action gives the answer; a default
    // button without an action is passed over and the search goes on.
    for (const Value& button : buttons)
        if (button.objectForKey("default").asBool().value_or(false) && !button.objectForKey("action").isNil()) return button.objectForKey("action");
    return std::nullopt;
}
