#pragma once
// HeadlessGuideView: the guide view of a hub without a screen. It keeps what a window would show
// (the rows, the title, the level stack, the search's full list) so that the guide's browsing works
// the same as with a screen, and logs each change of the list at level 5 ("dvc"). Nobody answers
// its questions: nothing is ever selected by it; a sheet goes to the application's sheet and gets
// the answer of its default button (none when it has none).
//
//   installGuideViewFactory(std::make_shared<HeadlessGuideViewFactory>());   // agent start-up
//
// Threads: used on its guide's loop only.

#include <vector>

#include "guide/GuideViewControllerProtocol.h"

class HeadlessGuideView : public GuideViewControllerProtocol {
public:
    static constexpr std::int32_t itemListType = 1;

    void setPlaylistItems(const Array& items) override;
    void addFavorite(const Value& item) override;
    void addFavorites(const Array& items) override;
    Array favoritesObj() const override { return rows_.copy(); }
    std::size_t favoritesCount() const override { return rows_.count(); }
    Array selectedFavorites() const override { return Array::make(); }
    Value favoriteAtIndexPath(GuideIndexPath path) const override { return rows_.objectAtIndex(path); }
    GuideIndexPath favoritesIndexToIndexPath(std::size_t index) const override { return index; }
    void replaceFavoriteAtIndexPath(GuideIndexPath path, const Value& item) override { rows_.replaceObjectAtIndex(path, item); }
    void replaceFavoriteAtIndex(std::size_t index, const Value& item) override { rows_.replaceObjectAtIndex(index, item); }
    void removeFavoriteAtIndex(std::size_t index) override { rows_.removeObjectAtIndex(index); }
    void setUnfilteredFavoritesArray(const Array& items) override { unfiltered_ = items; }
    std::optional<Array> unfilteredFavoritesArray() const override { return unfiltered_; }
    std::int32_t favoritesType() const override { return itemListType; }
    void removeAllFavorites() override;

    void tableReloadData() override;
    void tableReloadRowsAtIndexPaths(const std::vector<GuideIndexPath>&) override {}
    std::vector<GuideIndexPath> tableIndexPathsForVisibleRows() const override;
    void reloadFavorites() override {}
    void refreshItem(const Value&) override {}
    void updatedPlayState() override {}
    void loadComplete() override {}

    void setPlaylistTitle(const std::string& title) override { title_ = title; }
    std::string getPlaylistTitle() const override { return title_; }
    void setPlaylistBack(bool back) override { back_ = back; }
    void setPlaylistHasSearch(bool) override {}
    void setPlaylistSearchPlaceholder(const std::string&) override {}
    void setPlaylistShowSectionIndexes(bool show) override { sectionIndexes_ = show; }
    void setPlaylistLargeMedia(bool large) override { largeMedia_ = large; }
    void setPlaylistAllowMultipleSelections(bool) override {}
    void setPlaylistExtraCommand(const std::optional<std::string>& command) override { extraCommand_ = command; }
    void setPlaylistReload() override {}

    void setPlaylistPushPlaylist(const Value& record) override { levels_.push_back(record); }
    std::optional<Value> setPlaylistPopPlaylist() override;
    void resetPlaylistState() override;

    void searchWithFilter(const std::optional<std::string>& filter, std::int64_t filterType) override;
    void openDVRTimerCard(const Value& item, std::int64_t type) override;
    std::optional<Value> showActionSheet(const Array& buttons, const std::string& message, const std::string& title) override;

    // What a window would show besides the rows.
    bool back() const { return back_; }
    bool largeMedia() const { return largeMedia_; }
    bool sectionIndexes() const { return sectionIndexes_; }
    const std::optional<std::string>& extraCommand() const { return extraCommand_; }
    std::size_t levelCount() const { return levels_.size(); }

private:
    MutableArray rows_ = MutableArray::make();
    std::optional<Array> unfiltered_;
    std::string title_;
    bool back_ = false, largeMedia_ = false, sectionIndexes_ = false;
    std::optional<std::string> extraCommand_;
    std::vector<Value> levels_;
};

class HeadlessGuideViewFactory final : public GuideViewFactory {
public:
    std::shared_ptr<GuideViewControllerProtocol> guideViewForGuide(const GuideDelegate&) override {
        return std::make_shared<HeadlessGuideView>();
    }
};
