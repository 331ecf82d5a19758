// Samsung TV apps, Yamaha extended-control inputs and browse lists, HEOS sources: the lists these
// devices show through the guide view.
#include "feedback/CommandParser.h"
#include "foundation/TovrinImage.h"
#include "guide/GuideActivity.h"
#include "guide/GuideDelegate.h"
#include "protocols/HEOSFeedback.h"
#include "protocols/SamsungTVFeedback.h"
#include "protocols/YamahaYXCFeedback.h"

// --- Samsung -------------------------------------------------------------------------------------

void GuideDelegate::samsungWSIncPlaylistItem(const Value& item) {
    GuideViewControllerProtocol* view = guideView();
    const std::shared_ptr<const Bytes> data = item.objectForKey("imageData").asData();
    if (!view || !data || data->empty()) return;
    const Value iconPath = item.objectForKey("iconPath");
    // The bytes are decoded here only to prove they form an image. Data that does not decode
    // leaves the rows as they were.
    const std::optional<TovrinImage> image = TovrinImage::imageWithData(data);
    if (iconPath.isNil() || !image) return;
    const Array rows = view->favoritesObj();
    // The loop has no early exit, so two rows that share one icon path both get the picture from a
    // single download.
    for (std::size_t index = 0; index < rows.count(); ++index) {
        const Value row = rows.objectAtIndex(index);
        if (!(row.objectForKey("icon") == iconPath)) continue;
        MutableDictionary updated = row.asDictionary().value_or(Dictionary::make()).mutableCopy();
        updated.setObject(Value(image->data()), "image");
        // The row is replaced before its path is reloaded, because the reload has to draw the copy
        // that already holds "image".
        const GuideIndexPath path = view->favoritesIndexToIndexPath(index);
        view->replaceFavoriteAtIndexPath(path, Value(updated));
        view->tableReloadRowsAtIndexPaths({path});
    }
}

void GuideDelegate::samsungWSDidDisplayFavorite(const Value& item, GuideIndexPath /*path*/) {
    // A row that already carries "image" needs no request. Once samsungWSIncPlaylistItem has
    // stored the picture, showing the row again stops here; until then each display asks again.
    if (!item.objectForKey("image").isNil()) return;
    const std::optional<std::string> icon = item.objectForKey("icon").asString();
    const std::shared_ptr<CommandParser> parser = activityController_ ? activityController_.load()->commandParser() : nullptr;
    if (!icon || !parser) return;
    // After the row has been drawn; the icon comes back as 32028.
    std::weak_ptr<CommandParser> weak = parser;
    // The block holds the parser weakly and owns a copy of the path, so it neither keeps a closed
    // connection's parser alive nor depends on the row still existing when it runs.
    parser->performAfterDelay(0, [weak, path = *icon] {
        if (const auto current = weak.lock()) samsungWSFetchArtwork(*current, path);
    });
}

// --- Yamaha --------------------------------------------------------------------------------------

std::optional<std::string> GuideDelegate::yamahaPlayInfoTypeOfBrowsedInput() const {
    // The answer follows "sinput", which yamahaYXCSelectedPlaylist sets when an input is opened.
    // With no input or no parser the result is empty, and callers then send no list command.
    const std::optional<std::string> input = playlistObject("sinput").asString();
    const std::shared_ptr<CommandParser> parser = activityController_ ? activityController_.load()->commandParser() : nullptr;
    if (!input || !parser) return std::nullopt;
    return YamahaYXCFeedback::playInfoType(*parser, *input);
}

void GuideDelegate::yamahaYXCPlaylistCommand(const std::string& command, const Array& items, std::uint64_t index) {
    if (items.empty() || (command != "open" && command != "play")) return;
    // Just the first item is used. The row's position travels separately as index and reaches the
    // device as decimal text, so row 3 is sent as "3".
    const Value item = items.firstObject();
    const std::optional<std::string> input = playlistObject("sinput").asString();
    const std::optional<std::string> type = yamahaPlayInfoTypeOfBrowsedInput();
    if (!type) return;
    const Value primary = device();
    const std::string zone = primary.objectForKey("zone").asString().value_or("main");
    GuideViewControllerProtocol* view = guideView();
    if (command == "open") {
        if (view) {
            // The pushed record keeps the current "display" value, which yamahaYXCSelectedPlaylist
            // writes back when index -1 pops this level.
            view->setPlaylistPushPlaylist(Value(Dictionary::make({{"display", playlistObject("display")}})));
            view->setPlaylistTitle(item.objectForKey("chname").asString().value_or(""));
            view->setPlaylistItems(Array::make());
            view->setPlaylistExtraCommand(std::nullopt);
        }
        // The selection has to go out before the list request below, since that request is meant
        // for the level the selection opens.
        sendToDevice(".LIST SET STATUS", primary,
                     Dictionary::make({{"param", *type}, {"param2", "select"}, {"param3", std::to_string(index)}, {"param4", zone}}));
        sendToDevice(".LIST STATUS", primary,
                     Dictionary::make({{"param", *type}, {"param2", input.value_or("")}, {"param3", "0"}, {"param4", "8"}}));
        return;
    }
    sendToDevice(".LIST SET STATUS", primary,
                 Dictionary::make({{"param", *type}, {"param2", "play"}, {"param3", std::to_string(index)}, {"param4", zone}}));
    // The item is remembered before the view refreshes, because yamahaYXCPlayStateForFavorite
    // compares rows with it.
    yamahaYXCNowPlaying(item);
    if (view) view->updatedPlayState();
}

bool GuideDelegate::yamahaYXCSelectedPlaylist(const Value& item, std::int64_t index) {
    GuideViewControllerProtocol* view = guideView();
    const Value primary = device();
    // A "display" of 1 marks the list of inputs; opening an input sets it to 2. This decides
    // whether a row is an input or an entry inside one.
    const bool onInputList = playlistObject("display") == Value(1);
    if (!item.isNil()) {
        // A row inside an input is not acted on here, and this is the one path that returns true.
        // Opening and playing such rows goes through yamahaYXCPlaylistCommand.
        if (!onInputList) return true;
        const std::optional<std::string> input = item.objectForKey("userData").asString();
        if (!input) return false;
        const std::shared_ptr<CommandParser> parser = activityController_ ? activityController_.load()->commandParser() : nullptr;
        const std::optional<std::string> type = parser ? YamahaYXCFeedback::playInfoType(*parser, *input) : std::nullopt;
        // An input with a play info type can be browsed, so it gets a new level and a list
        // request. An input without one is merely switched to.
        if (type) {
            if (view) {
                view->setPlaylistPushPlaylist(Value(Dictionary::make({{"display", 1}})));
                view->setPlaylistTitle(item.objectForKey("chname").asString().value_or(""));
                view->setPlaylistItems(Array::make());
                view->setPlaylistBack(true);
            }
            // These follow the push, which recorded the input list's own value of 1. From here on
            // "sinput" names the input that row commands and the way back refer to.
            setPlaylistObject(Value(2), "display");
            setPlaylistObject(Value(*input), "sinput");
            sendToDevice(".PREPARE STATUS", primary, Dictionary::make({{"param", *input}}));
            sendToDevice(".LIST STATUS", primary, Dictionary::make({{"param", *type}, {"param2", *input}, {"param3", "0"}, {"param4", "8"}}));
        } else {
            sendToDevice(".INPUT SET", primary, Dictionary::make({{"param", *input}}));
        }
        yamahaYXCNowPlaying(item);
        if (view) view->updatedPlayState();
        return false;
    }
    const std::optional<std::string> type = yamahaPlayInfoTypeOfBrowsedInput();
    // Index -1 goes back one level. If the view has no record to pop, "display" keeps its value,
    // while the device is still told to return when the input's type is known.
    if (index == -1) {
        if (view)
            if (const std::optional<Value> record = view->setPlaylistPopPlaylist(); record && !record->isNil())
                setPlaylistObject(record->objectForKey("display"), "display");
        if (type) sendToDevice(".RETURN STATUS", primary, Dictionary::make({{"param", *type}}));
    } else if (index == -2) {
        // The pop is the loop condition, so the device gets one return for each level removed: two
        // pushed levels give two returns. Without a type the levels are still popped, but nothing
        // is sent for them.
        while (view && view->setPlaylistPopPlaylist())
            if (type) sendToDevice(".RETURN STATUS", primary, Dictionary::make({{"param", *type}}));
        const std::shared_ptr<CommandParser> parser = activityController_ ? activityController_.load()->commandParser() : nullptr;
        if (parser && primary.asDictionary()) YamahaYXCFeedback::showInputs(*parser, *primary.asDictionary());
    }
    return false;
}

std::int64_t GuideDelegate::yamahaYXCPlayStateForFavorite(const Value& item) const {
    // On the input list a row is current when its name equals the receiver's input string; an
    // unknown input matches no row. Inside an input the whole item is compared with the one last
    // played, so a row whose contents changed since then no longer matches.
    if (playlistObject("display") == Value(1)) {
        const std::optional<std::string> input = activityController_ ? activityController_.load()->receiverInputString() : std::nullopt;
        return input && item.objectForKey("chname").asString() == input ? 1 : 0;
    }
    const Value last = playlistObject("lastplay");
    return !last.isNil() && last == item ? 1 : 0;
}

void GuideDelegate::yamahaYXCNowPlaying(const Value& item) { setPlaylistObject(item, "lastplay"); }

// --- HEOS ----------------------------------------------------------------------------------------

bool GuideDelegate::heosSelectedPlaylist(const Value& item, std::int64_t index) {
    GuideViewControllerProtocol* view = guideView();
    if (const std::optional<Dictionary> selected = item.asDictionary()) {
        // Items with "sid" or "cid" open a further level. It is pushed before the request goes
        // out, so heosBrowseFailed has a level to take off again if the browse fails. Other items
        // are selected without changing the list.
        if ((selected->containsKey("sid") || selected->containsKey("cid")) && view) {
            view->setPlaylistPushPlaylist(Value());
            view->setPlaylistTitle(selected->stringForKey("chname").value_or(""));
            view->setPlaylistItems(Array::make());
        }
        if (const std::shared_ptr<CommandParser> parser = activityController_ ? activityController_.load()->commandParser() : nullptr)
            HEOSFeedback::select(*parser, *selected);
        return false;
    }
    // Going back one level is done in the view alone, with no message to the device. Index -2 asks
    // the device for its sources instead.
    if (index == -1) {
        if (view) view->setPlaylistPopPlaylist();
    } else if (index == -2) {
        sendToDevice(".SOURCES STATUS", device(), std::nullopt);
    }
    return false;
}

void GuideDelegate::heosBrowseFailed() {
    // Undoes the push made by heosSelectedPlaylist, so a failed browse does not leave the user on
    // an empty level.
    if (GuideViewControllerProtocol* view = guideView()) view->setPlaylistPopPlaylist();
}
