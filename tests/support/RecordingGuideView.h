/*
 * Turns the guide's calls on its view into strings appended to one vector, in the order they
 * arrive, so a test can check both how often and in what sequence they came. Playlist push and pop
 * are also passed on to HeadlessGuideView, so the levels it keeps still change; the other recorded
 * calls end here. There is no lock, so calls must be made and read on one thread.
 */
#pragma once
// A guide view for tests: keeps the rows and levels as the hub's headless view does, and records
// the calls a test asserts on ("reload", "reloadRows", "playState", "search:<type>:<filter>",
// "timerCard:<type>", "liveChannel:<channel>", "pop", "push", "movie:<type>:<index>",
// "episode:<type>:<index>", "kaleidescape:<id>", "rootAlert", "refresh", "loadComplete").
//
//   auto view = std::make_shared<RecordingGuideView>();
//   guide.setGuideView(view);
//   ...; EXPECT_EQ(view->count("reload"), 1u);

#include <algorithm>
#include <string>
#include <vector>

#include "guide/HeadlessGuideView.h"

class RecordingGuideView : public HeadlessGuideView {
public:
    void tableReloadData() override { calls.push_back("reload"); }
    void tableReloadRowsAtIndexPaths(const std::vector<GuideIndexPath>&) override { calls.push_back("reloadRows"); }
    void updatedPlayState() override { calls.push_back("playState"); }
    void incLiveChannel(const std::string& channel) override { calls.push_back("liveChannel:" + channel); }
    // A missing filter is written as "(none)": type 3 gives "search:3:(none)", while an empty
    // filter gives "search:3:".
    void searchWithFilter(const std::optional<std::string>& filter, std::int64_t type) override {
        calls.push_back("search:" + std::to_string(type) + ":" + filter.value_or("(none)"));
    }
    void openDVRTimerCard(const Value&, std::int64_t type) override { calls.push_back("timerCard:" + std::to_string(type)); }
    void openMovie(const Value&, std::int64_t type, std::int64_t index) override {
        calls.push_back("movie:" + std::to_string(type) + ":" + std::to_string(index));
    }
    void openTVShowEpisode(const Value&, std::int64_t type, std::int64_t index) override {
        calls.push_back("episode:" + std::to_string(type) + ":" + std::to_string(index));
    }
    void openKaleidescapeMovie(const Value& details) override { calls.push_back("kaleidescape:" + details.objectForKey("id").description()); }
    void showFileBrowserSetRootAlert() override { calls.push_back("rootAlert"); }
    void refreshItem(const Value&) override { calls.push_back("refresh"); }
    void loadComplete() override { calls.push_back("loadComplete"); }
    // The base must run as well, or the pushed level would be recorded but absent from the rows
    // and levels it keeps.
    void setPlaylistPushPlaylist(const Value& record) override {
        calls.push_back("push");
        HeadlessGuideView::setPlaylistPushPlaylist(record);
    }
    // Recorded before the base answers, so a pop that returns no value is counted too.
    std::optional<Value> setPlaylistPopPlaylist() override {
        calls.push_back("pop");
        return HeadlessGuideView::setPlaylistPopPlaylist();
    }
    // Answers from the public field, so a test chooses the list type by assigning it.
    std::int32_t favoritesType() const override { return type; }

    // Compares whole entries: after "movie:1:0", counting "movie" gives 0.
    std::size_t count(const std::string& call) const { return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call)); }
    std::vector<std::string> titles() const {
        std::vector<std::string> names;
        // A row whose chname yields no string becomes "?", which keeps one entry per row and the
        // positions aligned.
        for (const Value& row : favoritesObj()) names.push_back(row.objectForKey("chname").asString().value_or("?"));
        return names;
    }

    std::vector<std::string> calls;
    std::int32_t type = itemListType;
};
