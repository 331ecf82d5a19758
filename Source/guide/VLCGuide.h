#pragma once
// VLCGuide: the VLC family of an activity's guide. A VLC player reports its playlist tree (32026:
// the play queue node 2 and the media library node 3) and the listings of its file browser (32022);
// this family turns them into rows, walks them and plays what is chosen through the VLC library
// (VLCGuideMediaLibrary in PlexGuideMediaLibrary.h).
//
//   VLCGuide(guide).vlcSelectedPlaylist(Value(), -2);   // restart: asks for the playlist tree
//   VLCGuide(guide).vlcIncPlaylists();                  // the tree arrived: the top list
//
// Levels ("display"): 1 top list, 2 play queue, 4 media library root, 5 a media library folder
// (the path of folder indexes in "mediaLibraryIndexes"), 6 file browser.
// Row kinds ("userDataType"): 0/2/4 a top-level node, 3 a queued track, 5 a media library entry,
// 6 "File Browser", 7 a file browser entry.
//
// Threads: the guide's.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Value.h"

class GuideDelegate;

class VLCGuide {
public:
    explicit VLCGuide(GuideDelegate& guide) : guide_(guide) {}

    static MutableDictionary vlcNewFavoritesItem(const std::optional<std::string>& name, const std::optional<std::string>& channelNumber,
                                                 const std::optional<std::string>& imageNamed, const std::optional<std::string>& left,
                                                 const std::optional<std::string>& right, const Value& userData, std::uint64_t userDataType);
    // The media items in the entries and, recursively, in their folders.
    static std::uint64_t vlcPlaylistItemCount(const Value& entries);
    static std::string vlcDurationText(const Value& entry);
    static Value vlcFindMediaLibraryDirectoryWithIndex(std::int64_t index, const Value& entries);
    static Value vlcFindTopLevelMediaLibraryItemForPlaylists(const Value& playlists);
    static Array vlcTopListRows(const Value& playlists);
    static Array vlcPlayQueueRows(const Value& tracks);
    static Array vlcFileBrowserRows(const Value& entries);

    void vlcIncPlaylists();
    void vlcIncTrackList();
    Array vlcGenerateMediaLibraryItems() const;
    bool vlcSelectedPlaylist(const Value& row, std::int64_t index);
    void vlcPlaylistCommand(const std::string& command, const Array& rows);
    bool vlcIsCurrentFavorite(const Value& row) const;

private:
    std::int64_t display() const;
    void restart();
    void showItems(const Array& rows) const;

    GuideDelegate& guide_;
};
