#pragma once
// SonosGuide: the Sonos family of an activity's guide, with the Pandora stations of a
// Pandora-capable Sonos device and the radio of the player's radio-extension device. It builds the
// fixed menus, turns content-directory pages (32038) into rows, searches, and turns a chosen row
// or a command into the Sonos requests of protocols/SonosRequests.h.
//
//   SonosGuide(guide).sonosSelectedPlaylist(Value(), -2);       // the top menu
//   SonosGuide(guide).sonosIncItems(items, 250);                // one page of rows appended
//
// Levels ("display", 11 when absent): 2 favourites, 3 queue, 4 top or music-library menu, 5 radio
// menu, 6 a radio list, 7 playlists, 9 line-in, 11 a browse list, 12 Pandora stations, 13 Pandora
// search results. Paging: "id" (the container), "TotalMatches"; back stack: "parentID" (an array of
// {"id", "chname"}); search category: "cat" ("P" for Pandora).
//
// Threads: the guide's.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Value.h"

class CommandParser;
class GuideDelegate;

class SonosGuide {
public:
    explicit SonosGuide(GuideDelegate& guide) : guide_(guide) {}

    // Pandora search results, best score (as a number) first; records without a score last.
    static Array sonosSortedByScore(const Array& results);

    void sonosIncItems(const Value& items, std::uint64_t total);
    void sonosIncItems(const Value& items, std::uint64_t total, std::int64_t sonosItemType);
    void resetPandoraStationDisplay();
    void sonosSearch(const std::string& text);
    // True when no list was handed to the view.
    bool sonosSelectedPlaylist(const Value& row, std::int64_t index);
    void sonosPlaylistCommand(const std::string& command, const Array& rows, std::uint64_t index);
    std::int64_t sonosPlayStateForFavorite(const Value& row) const;

private:
    std::int64_t display() const;
    CommandParser* parser() const;
    void sendStationStatus(const std::string& collection) const;
    void sendToPlayer(const std::string& command, double delay) const;
    Array topMenu();
    Array musicLibraryMenu();
    Array radioMenu();

    GuideDelegate& guide_;
};
