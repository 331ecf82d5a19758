#pragma once
// GuideViewControllerProtocol: the list front end of one activity's guide. The guide state
// (GuideDelegate) drives it with the operations below and the view calls back through the guide's
// view callbacks (GuideDelegate::guideViewController...).
//
// Rows are guide items (GuideRows.h): mutable dictionaries with "chname", "image", "imageURL",
// "left", "right", "userData", "userDataType", "tap" ... A row address is the view's own index path;
// here it is the row's position in the list.
//
// Implementations: HeadlessGuideView (the hub: keeps the rows and levels, logs what a window
// would show) and the tests' recording view. A guide without a view (nothing installed) sends
// nothing anywhere and reads every question as nothing.
//
// Installing: the agent installs a GuideViewFactory at start-up; every guide asks it for a view
// when its activity controller attaches it.
//
// Threads: a view is called on the loop that owns its guide (the activity controller's loop).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

class GuideDelegate;

using GuideIndexPath = std::size_t;

class GuideViewControllerProtocol {
public:
    virtual ~GuideViewControllerProtocol() = default;

    // --- Rows ---
    virtual void setPlaylistItems(const Array& items) = 0;  // an empty array clears the rows
    virtual void addFavorite(const Value& item) = 0;
    virtual void addFavorites(const Array& items) = 0;
    virtual Array favoritesObj() const = 0;
    virtual std::size_t favoritesCount() const = 0;
    virtual Array selectedFavorites() const = 0;
    virtual Value favoriteAtIndexPath(GuideIndexPath path) const = 0;  // nil past the end
    virtual GuideIndexPath favoritesIndexToIndexPath(std::size_t index) const = 0;
    virtual void replaceFavoriteAtIndexPath(GuideIndexPath path, const Value& item) = 0;
    virtual void replaceFavoriteAtIndex(std::size_t index, const Value& item) = 0;
    virtual void removeFavoriteAtIndex(std::size_t index) = 0;
    // Keeps the full list behind a search result; setPlaylistItems forgets it (a new list).
    virtual void setUnfilteredFavoritesArray(const Array& items) = 0;
    virtual std::optional<Array> unfilteredFavoritesArray() const = 0;
    // The favourites store behind the rows: its type (1 an item list / TV-channel guide) and
    // emptying it.
    virtual std::int32_t favoritesType() const = 0;
    virtual void removeAllFavorites() = 0;

    // --- Redraws ---
    virtual void tableReloadData() = 0;
    virtual void tableReloadRowsAtIndexPaths(const std::vector<GuideIndexPath>& paths) = 0;
    virtual std::vector<GuideIndexPath> tableIndexPathsForVisibleRows() const = 0;
    virtual void reloadFavorites() = 0;
    virtual void refreshItem(const Value& item) = 0;
    virtual void updatedPlayState() = 0;
    virtual void loadComplete() = 0;
    // The live channel changed; a view that has no use for it leaves the default (which redraws).
    virtual void incLiveChannel(const std::string& /*channel*/) { tableReloadData(); }

    // --- List presentation ---
    virtual void setPlaylistTitle(const std::string& title) = 0;
    virtual std::string getPlaylistTitle() const = 0;
    virtual void setPlaylistBack(bool back) = 0;
    virtual void setPlaylistHasSearch(bool hasSearch) = 0;
    virtual void setPlaylistSearchPlaceholder(const std::string& placeholder) = 0;
    virtual void setPlaylistShowSectionIndexes(bool show) = 0;
    virtual void setPlaylistLargeMedia(bool large) = 0;
    virtual void setPlaylistAllowMultipleSelections(bool allow) = 0;
    virtual void setPlaylistExtraCommand(const std::optional<std::string>& command) = 0;
    virtual void setPlaylistReload() = 0;

    // --- Levels ---
    // Pushes the level being left with its record ({"display": code}, or nil for none).
    virtual void setPlaylistPushPlaylist(const Value& record) = 0;
    // Pops one level; gives the record pushed for it, or nothing when no level was left to pop.
    virtual std::optional<Value> setPlaylistPopPlaylist() = 0;
    virtual void resetPlaylistState() = 0;

    // --- Cards and searches ---
    // Filter types: 0 none, 1 title, 2 movie, 6 TV show, 7 episode.
    virtual void searchWithFilter(const std::optional<std::string>& filter, std::int64_t filterType) = 0;
    virtual void openDVRTimerCard(const Value& item, std::int64_t type) = 0;  // 6 DISH, 7 TiVo

    // --- Media cards and alerts of the Kodi, Plex, VLC and Kaleidescape browsing (no-ops by default) ---
    // Details views of a movie or an episode record (view type 1 for a Kodi library item, 2 for Plex),
    // next to row `index`.
    virtual void openMovie(const Value& /*movie*/, std::int64_t /*viewType*/, std::int64_t /*index*/) {}
    virtual void openTVShowEpisode(const Value& /*episode*/, std::int64_t /*viewType*/, std::int64_t /*index*/) {}
    virtual void openKaleidescapeMovie(const Value& /*details*/) {}
    // The file browser found nothing to list: how to share folders with the player.
    virtual void showFileBrowserConfigHelpAlert() {}
    // Tells the user the chosen folder is now where the file browser starts.
    virtual void showFileBrowserSetRootAlert() {}
};

// Makes the view of a guide; installed once at start-up by the program that shows guides.
class GuideViewFactory {
public:
    virtual ~GuideViewFactory() = default;
    virtual std::shared_ptr<GuideViewControllerProtocol> guideViewForGuide(const GuideDelegate& guide) = 0;
};

// nullptr removes it; guides made afterwards get no view.
void installGuideViewFactory(std::shared_ptr<GuideViewFactory> factory);
std::shared_ptr<GuideViewFactory> installedGuideViewFactory();
