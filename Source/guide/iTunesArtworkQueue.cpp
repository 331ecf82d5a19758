/*
 * Loads artwork for list rows one request at a time. The waiting row paths live in the guide's
 * playlist state under pendingKey, with the requested row at the head. queueRow adds a path and
 * starts a request when the key is nil; incArtwork takes the answer for the head, updates that row
 * and requests the next one. Further requests start from incArtwork, so answers without an image
 * must be passed to it too.
 */
#include "guide/iTunesArtworkQueue.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "feedback/CommandParser.h"
#include "guide/GuideActivity.h"
#include "guide/GuideDelegate.h"
#include "guide/GuideMediaLibrary.h"

namespace {

// A missing list gives an empty vector, so callers that must tell "no queue" from "empty queue"
// test pendingKey itself.
std::vector<GuideIndexPath> iTunesArtworkPending(const GuideDelegate& guide) {
    std::vector<GuideIndexPath> paths;
    for (const Value& path : guide.playlistObject(iTunesArtworkQueue::pendingKey).asArray().value_or(Array::make()))
        paths.push_back(static_cast<GuideIndexPath>(path.asInteger().value_or(0)));
    return paths;
}

void iTunesArtworkStorePending(GuideDelegate& guide, const std::vector<GuideIndexPath>& paths) {
    MutableArray stored = MutableArray::make();
    for (const GuideIndexPath path : paths) stored.addObject(Value(static_cast<std::int64_t>(path)));
    guide.setPlaylistObject(Value(stored.copy()), iTunesArtworkQueue::pendingKey);
}

// The request for a row's artwork, on the next turn of the run loop.
void iTunesArtworkFetch(GuideDelegate& guide, const Value& record, iTunesArtworkQueue::Kind kind) {
    GuideActivity* activity = guide.activityController();
    const std::shared_ptr<CommandParser> parser = activity ? activity->commandParser() : nullptr;
    if (!parser) return;
    // The weak pointer keeps a waiting request from prolonging the parser's life; if the parser is
    // gone by then, nothing is sent. The record is captured by value because the row may change
    // meanwhile.
    parser->performAfterDelay(0.0, [weakParser = std::weak_ptr<CommandParser>(parser), record, kind] {
        const std::shared_ptr<CommandParser> current = weakParser.lock();
        if (!current) return;
        GuideMediaLibrary& library = *guideMediaLibrary();
        switch (kind) {
            case iTunesArtworkQueue::Album: library.dacpFetchArtworkForAlbum(*current, record); break;
            case iTunesArtworkQueue::Item: library.dacpFetchArtworkForItem(*current, record); break;
            case iTunesArtworkQueue::Playlist: library.dacpFetchArtworkForPlaylist(*current, record); break;
            case iTunesArtworkQueue::RadioPlaylist: library.dacpFetchArtworkForiTunesRadioPlaylist(*current, record); break;
        }
    });
}

}  // namespace

void iTunesArtworkQueue::queueRow(GuideDelegate& guide, const Value& row, GuideIndexPath path, Kind kind) {
    // incArtwork sets "userFlags" on answered rows, so scrolling back to one does not request its
    // artwork again.
    if (!row.objectForKey("userFlags").isNil()) return;
    std::vector<GuideIndexPath> pending = iTunesArtworkPending(guide);
    if (guide.playlistObject(pendingKey).isNil()) {
        pending.push_back(path);
        iTunesArtworkFetch(guide, row.objectForKey("userData"), kind);
    } else if (std::find(pending.begin(), pending.end(), path) == pending.end()) {
        pending.push_back(path);
    } else {
        return;
    }
    // Only the rows still in view wait; the head is in flight and stays.
    if (GuideViewControllerProtocol* view = guide.guideView(); view && pending.size() > 1) {
        const std::vector<GuideIndexPath> visible = view->tableIndexPathsForVisibleRows();
        // With 3, 8 and 9 pending and only 9 visible, 3 and 9 remain; begin() + 1 spares the head.
        pending.erase(std::remove_if(pending.begin() + 1, pending.end(),
                                     [&](GuideIndexPath queued) { return std::find(visible.begin(), visible.end(), queued) == visible.end(); }),
                      pending.end());
    }
    iTunesArtworkStorePending(guide, pending);
}

void iTunesArtworkQueue::incArtwork(GuideDelegate& guide, const Value& image, const Value& itemID, const char* compareKey, Kind kind,
                                    bool refreshUserData) {
    GuideViewControllerProtocol* view = guide.guideView();
    std::vector<GuideIndexPath> pending = iTunesArtworkPending(guide);
    if (!view || pending.empty()) return;
    const GuideIndexPath head = pending.front();
    pending.erase(pending.begin());
    iTunesArtworkStorePending(guide, pending);
    const Value row = view->favoriteAtIndexPath(head);
    // The list may have changed since the request, so the row now at that path must still carry
    // the answered id; otherwise it would get another item's image.
    if (row.isNil() || !(row.objectForKey("userData").objectForKey(compareKey) == itemID)) return;

    MutableDictionary marked = row.asDictionary().value_or(Dictionary::make()).mutableCopy();
    if (!image.isNil()) marked.setObject(image, "image");
    // Set even without an image, so an item that has no artwork is not asked for again.
    marked.setObject(Value(1), "userFlags");
    view->replaceFavoriteAtIndexPath(head, Value(marked.copy()));
    if (refreshUserData) {
        MutableDictionary record = row.objectForKey("userData").asDictionary().value_or(Dictionary::make()).mutableCopy();
        record.setObject(image.isNil() ? Value::null() : image, "artwork");
        marked.setObject(Value(record.copy()), "userData");
        view->refreshItem(marked.objectForKey("userData"));
    }

    // Paths that no longer lead to a row are dropped until one does; that row becomes the new
    // head.
    while (!pending.empty()) {
        const Value next = view->favoriteAtIndexPath(pending.front());
        if (!next.isNil()) {
            iTunesArtworkFetch(guide, next.objectForKey("userData"), kind);
            iTunesArtworkStorePending(guide, pending);
            return;
        }
        pending.erase(pending.begin());
    }
    // Nil, not an empty array, is what lets the next queueRow start a request.
    guide.setPlaylistObject(Value(), pendingKey);
}
