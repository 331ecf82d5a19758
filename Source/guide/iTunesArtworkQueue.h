#pragma once
// iTunesArtworkQueue: artwork for the rows of a library level, fetched only for rows in view and
// one at a time. The iTunes and Apple TV families share it.
//
//   iTunesArtworkQueue::queueRow(guide, row, path, iTunesArtworkQueue::Album);   // a row came into view
//   iTunesArtworkQueue::incArtwork(guide, image, itemID, "id", iTunesArtworkQueue::Album);   // 32024
//
// The queue is the playlist-state key "imageForItemsPending": row positions, the first one the row
// whose artwork was asked for. A row is asked for once: its copy with the artwork carries
// "userFlags" 1 (also when the reply had no picture). Rows that scrolled out of view leave the
// queue; the one in flight stays at its head. A reply that does not match the row at the head ends
// the requests until the level is left (every level change removes the queue).
//
// Requests go to the installed media library on the next turn of the guide's run loop, through the
// activity's parser (nothing when the parser is gone by then).
//
// Threads: the guide's loop.

#include <cstdint>

#include "guide/GuideViewControllerProtocol.h"
#include "platform/Value.h"

class GuideDelegate;

class iTunesArtworkQueue {
public:
    enum Kind : std::uint64_t { Album = 0, Item = 1, Playlist = 2, RadioPlaylist = 3 };

    static void queueRow(GuideDelegate& guide, const Value& row, GuideIndexPath path, Kind kind);
    // compareKey: the key of the row's "userData" that must equal the reply's item id. With
    // refreshUserData the row's record gets the picture as "artwork" and the view refreshes it.
    static void incArtwork(GuideDelegate& guide, const Value& image, const Value& itemID, const char* compareKey, Kind kind,
                           bool refreshUserData = false);

    static constexpr const char* pendingKey = "imageForItemsPending";
};
