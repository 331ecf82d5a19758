// Sonos and Pandora browsing: menus, pages of content-directory rows, search, navigation,
// commands on rows and the play state of a row.
#include "guide/SonosGuide.h"

#include <algorithm>
#include <cmath>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/StringParsing.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "guide/GuideActivity.h"
#include "guide/GuideDelegate.h"
#include "platform/Format.h"
#include "protocols/ProtocolFeedbackHelpers.h"
#include "protocols/SonosRequests.h"

namespace {

// One fixed menu row. A null id is allowed and marks a row that has no content id of its own; such
// a row is recognised by its position when it is chosen.
struct SonosMenuRow {
    const char* name;
    const char* image;
    const char* id;
};

// The "id" and "container" keys are left out rather than stored as null or false, because later
// code tests rows for the mere presence of a key.
Value sonosMenuRow(const std::string& name, const char* image, const char* id, bool container = false) {
    MutableDictionary row = MutableDictionary::make({{"chname", name}, {"image", image}});
    if (id) row.setObject(Value(id), "id");
    if (container) row.setObject(Value(true), "container");
    return Value(row);
}

Array sonosMenu(std::initializer_list<SonosMenuRow> rows) {
    MutableArray menu = MutableArray::make();
    for (const SonosMenuRow& row : rows) menu.addObject(sonosMenuRow(row.name, row.image, row.id));
    return menu.copy();
}

// Text that fails to decode is used as it came, so a title with a stray percent sign still shows.
// A missing or non-text value gives nullopt, and the caller then leaves the display key unset.
std::optional<std::string> sonosDecoded(const Value& record, std::string_view key) {
    const std::optional<std::string> text = record.objectForKey(key).asString();
    if (!text) return std::nullopt;
    return removingPercentEncoding(*text).value_or(*text);
}

bool sonosHas(const Value& record, std::string_view key) { return !record.objectForKey(key).isNil(); }

// The score may arrive as a number or as text. Text counts only if the whole string is consumed
// and the result is finite: "87" gives 87, while "87x" stops after two of three characters and
// gives nullopt.
std::optional<double> sonosScore(const Value& record) {
    const Value score = record.objectForKey("score");
    if (const std::optional<double> number = requireNumber(score).asDouble()) return number;
    const std::optional<std::string> text = score.asString();
    if (!text) return std::nullopt;
    // std::stod throws both for text with no number and for a number out of range; either case is
    // treated as no score.
    try {
        std::size_t used = 0;
        const double value = std::stod(*text, &used);
        return used == text->size() && std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// An entry of the "parentID" stack, also used for "currentRadio". Going back requests the id again
// and restores the title from "chname", so both must describe the level being left.
Value sonosBackEntry(const Value& id, const std::string& title) { return Value(Dictionary::make({{"id", id}, {"chname", title}})); }

}  // namespace

// Orders by score, highest first, with unscored rows at the end. The sort is stable, so equal
// scores and unscored rows keep the order they arrived in: scores 5, none, 9 become 9, 5, none.
Array SonosGuide::sonosSortedByScore(const Array& results) {
    std::vector<Value> sorted(results.begin(), results.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const Value& a, const Value& b) {
        const std::optional<double> x = sonosScore(a), y = sonosScore(b);
        // With no score on the right, the left goes first only if it has one. Two unscored rows
        // therefore compare as equal, which the sort needs for a consistent order.
        if (!y) return x.has_value();
        return x && *x > *y;
    });
    return Array::make(std::move(sorted));
}

// The number of the current screen, which decides what a tap, a back step or a reply means. Set in
// this code are 2 favorites, 3 queue, 4 top and library menus, 5 radio menu, 6 radio rows, 7
// playlists, 9 inputs, 11 ordinary browsing, 12 Pandora stations and 13 Pandora search. An unset
// value reads as 11.
std::int64_t SonosGuide::display() const { return requireNumber(guide_.playlistObject("display")).asInteger().value_or(11); }

// The pointer is borrowed from the activity controller and is null when there is no controller or
// no parser, so callers test it before sending a request.
CommandParser* SonosGuide::parser() const {
    GuideActivity* owner = guide_.activityController();
    return owner && owner->commandParser() ? owner->commandParser().get() : nullptr;
}

// Asks the radio device, not the player, for the contents of a collection, and passes the player's
// serial along. Without a radio device or parser nothing is sent and the caller is not told.
void SonosGuide::sendStationStatus(const std::string& collection) const {
    const Value radio = guide_.radioDevice();
    CommandParser* commands = parser();
    if (radio.isNil() || !commands) return;
    sendSonosRequest(*commands, ".STATION STATUS", radio,
                     Dictionary::make({{"param", textFromValue(guide_.device().objectForKey("serial")).value_or("")}, {"param2", collection}}));
}

// Goes over the player's own connection, found from the device record, instead of through the
// command parser. If there is no connection, the command is dropped with a warning in the log.
void SonosGuide::sendToPlayer(const std::string& command, double delay) const {
    const Value player = guide_.device();
    const std::optional<Dictionary> record = player.asDictionary();
    const auto controller = record ? TovrinApplication::shared().controllerForDevice(player) : nullptr;
    if (!controller) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDevice, "guide: no connection for %@ to send %@", player.objectForKey("uuid"), Value(command));
        return;
    }
    controller->sendCommand(command, *record, CommandSendOptions{.postDelay = delay}, std::nullopt);
}

// --- Pages ---------------------------------------------------------------------------------------

void SonosGuide::sonosIncItems(const Value& items, std::uint64_t total) {
    // Turns one page of content-directory records into rows and appends them to the view. Input
    // that is not an array is ignored before any state changes, so the total and the loading flag
    // stay as they were.
    const std::optional<Array> records = items.asArray();
    if (!records) return;
    GuideViewControllerProtocol* view = guide_.guideView();
    // Counting starts from the rows already in the view, so numbering runs on across pages: with
    // 50 rows present, an item that comes first on the next page is labelled "51.".
    std::size_t shown = view ? view->favoritesCount() : 0;
    const Value address = guide_.device().objectForKey("address");
    MutableArray rows = MutableArray::make();
    for (const Value& record : *records) {
        // The row starts as a copy of the record, so id, parentID, res and the other original keys
        // remain for the commands that act on it later. A record that is not a dictionary becomes
        // an empty row.
        MutableDictionary row = record.asDictionary().value_or(Dictionary::make()).mutableCopy();
        if (const std::optional<std::string> title = sonosDecoded(record, "dc:title")) row.setObject(Value(*title), "chname");
        if (const std::optional<std::string> creator = sonosDecoded(record, "dc:creator")) row.setObject(Value(*creator), "left");
        if (const std::optional<std::string> album = sonosDecoded(record, "upnp:album")) row.setObject(Value(*album), "right");
        // A record with both keys counts as an item; the container treatment applies only when
        // "item" is absent.
        const bool item = sonosHas(record, "item");
        const bool container = !item && sonosHas(record, "container");
        if (item) {
            row.setObject(Value(stringWithFormat("%lu.", static_cast<unsigned long>(shown + 1))), "channel");
            if (view) view->setPlaylistLargeMedia(false);
        } else if (container) {
            row.setObject(Value(true), "container");
        }
        if (std::optional<std::string> art = record.objectForKey("upnp:albumArtURI").asString()) {
            // Art given as a path on the player, such as "/art/1", gets the scheme, the player's
            // address and port 1400 put in front. Art that does not start with a slash is kept as
            // it is.
            if (art->starts_with("/")) art = stringWithFormat("http://%@:%d%@", address, 1400, Value(*art));
            row.setObject(Value(*art), "imageURL");
        }
        const bool playable = sonosHas(record, "res");
        if (container) {
            // This reads the imageURL set just above, so the art step must come first. Items
            // switch large media off and containers with art switch it on, so the last such row of
            // a page decides.
            if (row.objectForKey("imageURL").asString() && view) view->setPlaylistLargeMedia(true);
            row.setObject(Value("open"), "tap");
            row.setObject(Value(1), "accessory");
        } else if (playable) {
            row.setObject(Value("play"), "tap");
        }
        // Rows directly in the queue, whose parent is "Q:0", do not get the extra accessory.
        // Playable containers do get it, although a tap opens them.
        if (playable && !(record.objectForKey("parentID") == Value("Q:0"))) row.setObject(Value(2), "extraAccessory");
        rows.addObject(Value(row));
        ++shown;
    }
    // Each page overwrites the total with the one that came with it, and navigation resets it to
    // nil before a new list is loaded.
    guide_.setPlaylistObject(Value(total), "TotalMatches");
    if (view) {
        view->addFavorites(rows.copy());
        view->tableReloadData();
    }
    // The flag is set while a further page is awaited. It is cleared before the view hears that
    // loading is complete, and the view is told only if the flag was set.
    if (guide_.loadingNextPage()) {
        guide_.setLoadingNextPage(false);
        if (view) view->loadComplete();
    }
}

// Accepts Pandora rows only while the matching screen is showing: type 1 for the station list
// (12), type 0 for search results (13). Rows that arrive after the user has moved on are dropped
// instead of being mixed into another list. Only search results are sorted by score.
void SonosGuide::sonosIncItems(const Value& items, std::uint64_t total, std::int64_t sonosItemType) {
    const std::int64_t shown = display();
    if (sonosItemType == 1 && shown == 12) sonosIncItems(items, total);
    else if (sonosItemType == 0 && shown == 13) sonosIncItems(Value(sonosSortedByScore(items.asArray().value_or(Array::make()))), total);
}

// Puts the guide in the station list state with no rows; the caller then sends the request that
// fills it. Category "P" makes a later search look for Pandora stations instead of browsing the
// music library.
void SonosGuide::resetPandoraStationDisplay() {
    GuideViewControllerProtocol* view = guide_.guideView();
    if (view) {
        view->setPlaylistItems(Array::make());
        view->setPlaylistExtraCommand(std::nullopt);
    }
    guide_.setPlaylistObject(Value(12), "display");
    guide_.setPlaylistObject(Value("P"), "cat");
    if (view) {
        view->setPlaylistTitle("Pandora Stations");
        view->setPlaylistSearchPlaceholder("New Station");
    }
}

// --- Search --------------------------------------------------------------------------------------

void SonosGuide::sonosSearch(const std::string& text) {
    // The category set by the last menu or opened list decides where to search. Without one, the
    // call returns before touching the current list.
    const std::optional<std::string> category = guide_.playlistObject("cat").asString();
    if (!category) return;
    GuideViewControllerProtocol* view = guide_.guideView();
    guide_.setPlaylistObject(Value(), "TotalMatches");
    guide_.setLoadingNextPage(false);
    if (view) {
        // Pages are appended to what the view holds, so the old rows must go before the results
        // arrive.
        view->setPlaylistItems(Array::make());
        view->setPlaylistExtraCommand(std::nullopt);
    }
    CommandParser* commands = parser();
    // A Pandora search adds no back entry: going back from screen 13 reloads the station list
    // directly.
    if (*category == "P") {
        if (view) view->setPlaylistTitle("Stations: " + text);
        guide_.setPlaylistObject(Value(13), "display");
        if (commands) sonosSearchPandoraStation(*commands, text);
        return;
    }
    // A search is browsed like a container whose id is the category, a colon and the text:
    // "A:ALBUM" with "blue" gives "A:ALBUM:blue".
    const std::string container = *category + ":" + text;
    MutableArray parents = guide_.playlistObject("parentID").asArray().value_or(Array::make()).mutableCopy();
    // The back entry leads to the category itself and carries the title still on screen, so it has
    // to be built before the title changes to the search text. With an empty title no entry is
    // added.
    if (view && !view->getPlaylistTitle().empty()) parents.addObject(sonosBackEntry(Value(*category), view->getPlaylistTitle()));
    guide_.setPlaylistObject(Value(parents), "parentID");
    guide_.setPlaylistObject(Value(container), "id");
    if (view) view->setPlaylistTitle("Search: " + text);
    guide_.setPlaylistObject(Value(11), "display");
    if (commands) sonosBrowse(*commands, container, 0);
}

// --- Menus ---------------------------------------------------------------------------------------

Array SonosGuide::topMenu() {
    // Prepares the state for the top menu and returns its rows; placing them in the view is left
    // to the caller.
    TovrinApplication::shared().requestLocation();
    GuideViewControllerProtocol* view = guide_.guideView();
    // The reset comes first so that the title and placeholder below are set after it.
    if (view) view->resetPlaylistState();
    guide_.setPlaylistObject(Value(4), "display");
    guide_.setPlaylistObject(Value("A:ALBUMARTIST"), "cat");
    if (view) {
        view->setPlaylistSearchPlaceholder("Search Artists");
        view->setPlaylistTitle("Sonos");
    }
    // "Music Library" has no id and is recognised by index 2 in sonosSelectedPlaylist, so it must
    // stay the third row. Moving it or inserting a row above it breaks that choice.
    MutableArray rows = sonosMenu({{"Sonos Favorites", "guide-favorite-36", "FV:2"},
                                   {"Sonos Queue", "guide-queue36", "Q:0"},
                                   {"Music Library", "guide-folders36", nullptr},
                                   {"Sonos Playlists", "guide-playlists36", "SQ:"},
                                   {"Line-In", "playlist-linein", "AI:"},
                                   {"Radio", "guide-station36", "R"}})
                            .mutableCopy();
    // Added at the end, so the positions of the other rows do not shift.
    if (guide_.device().objectForKey("model") == Value("PLAYBAR")) rows.addObject(sonosMenuRow("TV", "playlist-tv", "TV"));
    return rows.copy();
}

Array SonosGuide::musicLibraryMenu() {
    GuideViewControllerProtocol* view = guide_.guideView();
    if (view) view->setPlaylistTitle("Music Library");
    // Shares screen 4 with the top menu, so a back step from here falls through to the top menu.
    // Until a category is opened, a search covers artists.
    guide_.setPlaylistObject(Value(4), "display");
    guide_.setPlaylistObject(Value("A:ALBUMARTIST"), "cat");
    if (view) view->setPlaylistSearchPlaceholder("Search Artists");
    return sonosMenu({{"Artists", "guide-artist36", "A:ALBUMARTIST"},
                      {"Albums", "guide-album36", "A:ALBUM"},
                      {"Composers", "guide-composers36", "A:COMPOSER"},
                      {"Genres", "guide-genre36", "A:GENRE"},
                      {"Tracks", "guide-song36", "A:TRACKS"},
                      {"Imported Playlists", "guide-playlists36", "A:PLAYLISTS"},
                      {"Folders", "guide-folders36", "S:"}});
}

Array SonosGuide::radioMenu() {
    if (GuideViewControllerProtocol* view = guide_.guideView()) view->setPlaylistTitle("Radio");
    guide_.setPlaylistObject(Value(5), "display");
    // A postal code of 12345 gives the row "Local Radio (12345)" with id "z12345"; without a code
    // the id is "z0".
    const std::optional<std::string> postalCode = TovrinApplication::shared().detectedPostalCode();
    const std::string local = postalCode ? "Local Radio (" + *postalCode + ")" : "Local Radio";
    const std::string localID = postalCode ? "z" + *postalCode : "z0";
    // The id prefix matters when a row is chosen: "R:" ids are browsed through the player, and
    // other ids go to the radio device as a station status request.
    const Array rows = Array::make({sonosMenuRow("Favorite Stations", "guide-station36", "R:0/0", true),
                                    sonosMenuRow("Favorite Shows", "guide-station36", "R:0/1", true),
                                    sonosMenuRow(local, "guide-station36", localID.c_str(), true)});
    sendStationStatus("root");
    return rows;
}

// --- Navigation ----------------------------------------------------------------------------------

bool SonosGuide::sonosSelectedPlaylist(const Value& chosen, std::int64_t index) {
    // Handles a chosen row, a back step (index -1) or a return to the top menu. Returns true if
    // the rows in the view were left alone and false if they were replaced, even by an empty list
    // that waits for a reply. The work either sets a list directly or picks an outcome whose menu
    // is built near the end.
    GuideViewControllerProtocol* view = guide_.guideView();
    CommandParser* commands = parser();
    enum Outcome { stay = 0, top = 1, musicLibrary = 2, radio = 3 } outcome = stay;
    std::optional<Array> list;
    bool multipleSelections = false;
    bool openedQueue = false;
    Value row = chosen;
    // The screen is noted before anything changes it, since the meaning of a row depends on where
    // it was chosen.
    const std::int64_t entered = display();

    // Clears the list at once and lets the reply fill it. The new id is stored and the loading
    // flag dropped first, so a page pending for the old container does not count for this one.
    const auto browse = [&](const std::string& id) {
        guide_.setPlaylistObject(Value(id), "id");
        guide_.setLoadingNextPage(false);
        if (commands) sonosBrowse(*commands, id, 0);
        list = Array::make();
    };

    if (row.asDictionary()) {
        // A negative index together with a row means going to the row's parent, so its parentID
        // serves as the key.
        const std::optional<std::string> key = textFromValue(row.objectForKey(index < 0 ? "parentID" : "id"));
        if (!key) {
            if (index == 2) outcome = musicLibrary;
            else if (index == -1) outcome = top;
            else return true;  // a row without its key: not one this family made
        } else {
            if (guide_.playlistObject("display").isNil()) guide_.setPlaylistObject(Value(11), "display");
            bool handled = false;
            // An item has nothing to open, so it normally ends here. Two screens are excepted:
            // favorites (2) go on to be played in the switch, and radio rows (6) go on to be
            // tuned. On the inputs screen (9) the item is set on the player at once, and on 11 it
            // becomes part of a multiple selection.
            if (sonosHas(row, "item") && entered != 6) {
                if (entered == 9) {
                    if (commands) sonosSetItem(*commands, row, true);
                    // Emptying the row keeps the code below from offering a "play" command for
                    // something already started.
                    row = Value();
                } else if (entered == 11) {
                    multipleSelections = true;
                }
                handled = entered != 2;
            }
            if (!handled && *key == "P") {
                const Array devices = guide_.devices();
                const Value pandora = TovrinConfiguration::shared().deviceForSonosPandora(&devices, true);
                if (!pandora.isNil()) {
                    resetPandoraStationDisplay();
                    if (commands) sendSonosRequest(*commands, ".PARTNER STATUS", pandora, Dictionary::make());
                    list = Array::make();
                } else {
                    TovrinApplication::shared().showAlertMessage(
                        "Sonos Pandora Extension device was not found or has no authentication. Remove your Sonos device, add it as a new "
                        "device, then enter your Pandora authentication information in the Sonos Pandora Extension device that will be created "
                        "for you.",
                        "Sonos – Pandora");
                }
                handled = true;
            } else if (!handled && *key == "R") {
                // Radio needs both the player's serial and the radio device, as station requests
                // carry the one and go to the other. If either is missing the user gets an alert
                // and the current list stays.
                if (!guide_.device().objectForKey("serial").isNil() && !guide_.radioDevice().isNil()) {
                    outcome = radio;
                } else {
                    TovrinApplication::shared().showAlertMessage(
                        "Sonos Radio Extension could not be created. Please remove your Sonos device and add it as a new device to update its "
                        "configuration.",
                        "Sonos – Radio");
                }
                handled = true;
            } else if (!handled && *key == "TV") {
                // The input is switched before PLAY is sent, with a post delay of 0.2 on the
                // switch. The guide then returns to the top menu.
                sendToPlayer(".TV IN SET", 0.2);
                sendToPlayer("PLAY", 0);
                outcome = top;
                handled = true;
            }
            if (!handled) {
                switch (entered) {
                    case 2:
                        if (commands) sonosPlayFavorite(*commands, row);
                        break;
                    case 5:
                        // From the radio menu into the radio rows: the old total and id are
                        // dropped and the screen changes to 6 before the request goes out.
                        guide_.setPlaylistObject(Value(), "TotalMatches");
                        guide_.setPlaylistObject(Value(), "id");
                        guide_.setPlaylistObject(Value(6), "display");
                        if (view) view->setPlaylistTitle(row.objectForKey("chname").asString().value_or(""));
                        if (key->starts_with("R:")) {
                            if (commands) sonosBrowse(*commands, *key, 0);
                        } else {
                            sendStationStatus(*key);
                        }
                        // Remembers the collection now open, so that opening a folder inside it
                        // can push it as the parent. It must be read from the row before the row
                        // is emptied.
                        guide_.setPlaylistObject(sonosBackEntry(row.objectForKey("id"), row.objectForKey("chname").asString().value_or("")),
                                                 "currentRadio");
                        row = Value();
                        list = Array::make();
                        break;
                    case 6:
                        // A container opens one level deeper: the collection being left goes on
                        // the stack and the chosen one becomes current. Opening folder B inside A
                        // leaves A on the stack and B in "currentRadio". A row that is not a
                        // container is a station and is tuned.
                        if (row.objectForKey("container").asBool().value_or(false)) {
                            MutableArray parents = guide_.playlistObject("parentID").asArray().value_or(Array::make()).mutableCopy();
                            if (const Value current = guide_.playlistObject("currentRadio"); !current.isNil()) parents.addObject(current);
                            guide_.setPlaylistObject(Value(parents), "parentID");
                            guide_.setPlaylistObject(sonosBackEntry(row.objectForKey("id"), row.objectForKey("chname").asString().value_or("")),
                                                     "currentRadio");
                            if (view) view->setPlaylistTitle(row.objectForKey("chname").asString().value_or(""));
                            guide_.setPlaylistObject(Value(), "TotalMatches");
                            sendStationStatus(*key);
                            list = Array::make();
                        } else {
                            if (commands) sonosTuneRadio(*commands, row);
                            row = Value();
                        }
                        break;
                    // Choosing a playlist only selects it. Starting it is left to the "play"
                    // command, which has its own branch for this screen.
                    case 7: break;
                    case 12:
                        if (commands) sonosTunePandora(*commands, row);
                        break;
                    case 13:
                        if (commands) sonosCreatePandoraStation(*commands, row);
                        break;
                    default: {
                        // Imported playlists are likewise selected and not opened here.
                        if (row.objectForKey("parentID") == Value("A:PLAYLISTS")) break;
                        struct Fixed {
                            const char* id;
                            std::int64_t display;
                            const char* title;
                        };
                        static constexpr Fixed fixed[] = {{"Q:0", 3, "Queue"}, {"FV:2", 2, "Favorites"}, {"SQ:", 7, "Playlists"}, {"AI:", 9, "Inputs"}};
                        const Fixed* opened = nullptr;
                        // The match is on the whole id, so "SQ:" opens the playlists screen while
                        // an id below it, such as "SQ:3", does not match.
                        for (const Fixed& candidate : fixed)
                            if (*key == candidate.id) opened = &candidate;
                        if (opened) {
                            guide_.setPlaylistObject(Value(opened->display), "display");
                            if (view) view->setPlaylistTitle(opened->title);
                            openedQueue = opened->display == 3;
                        } else if (!row.objectForKey("parentID").isNil()) {
                            // A row with a parentID came from the content directory and not from a
                            // fixed menu. A tap selects it; going inside is done by the "open"
                            // command.
                            multipleSelections = true;
                            break;
                        } else {
                            guide_.setPlaylistObject(Value(11), "display");
                            static constexpr std::pair<const char*, const char*> categories[] = {{"A:ALBUMARTIST", "Search Artists"},
                                                                                                 {"A:ALBUM", "Search Albums"},
                                                                                                 {"A:COMPOSER", "Search Composers"},
                                                                                                 {"A:TRACKS", "Search Tracks"}};
                            // Opening one of these categories also makes it the target of the next
                            // search. Genres, imported playlists and folders are not listed, so
                            // the earlier category and placeholder stay in force.
                            for (const auto& [id, placeholder] : categories)
                                if (row.objectForKey("id") == Value(id)) {
                                    guide_.setPlaylistObject(Value(id), "cat");
                                    if (view) view->setPlaylistSearchPlaceholder(placeholder);
                                }
                            if (view) view->setPlaylistTitle(row.objectForKey("chname").asString().value_or(""));
                            multipleSelections = true;
                        }
                        browse(*key);
                        break;
                    }
                }
            }
        }
    } else if (index == -1) {
        if (view) view->setPlaylistLargeMedia(false);
        // Screens 6 and 11 go back along the parent stack, 13 returns to the station list, and the
        // rest lead to the top menu.
        const std::int64_t shown = display();
        if (shown == 6 || shown == 11) {
            MutableArray parents = guide_.playlistObject("parentID").asArray().value_or(Array::make()).mutableCopy();
            if (parents.count() > 0) {
                // The last entry is the level to return to. Its id is requested again, through the
                // radio device on screen 6 and by browsing on 11, and its title is restored. With
                // A and B on the stack, B is shown and A remains for the next step.
                const Value last = parents.lastObject();
                const std::string id = textFromValue(last.objectForKey("id")).value_or("");
                guide_.setPlaylistObject(Value(id), "id");
                guide_.setLoadingNextPage(false);
                if (shown == 6) {
                    sendStationStatus(id);
                    guide_.setPlaylistObject(Value(), "currentRadio");
                } else if (commands) {
                    sonosBrowse(*commands, id, 0);
                }
                parents.removeLastObject();
                if (view) view->setPlaylistTitle(last.objectForKey("chname").asString().value_or(""));
                list = Array::make();
            } else {
                // With the stack empty, the step leads to the menu above: the radio menu from 6,
                // the music library menu from 11.
                outcome = shown == 6 ? radio : musicLibrary;
            }
            guide_.setPlaylistObject(Value(parents), "parentID");
        } else if (shown == 13) {
            resetPandoraStationDisplay();
            if (commands) sonosReloadPandoraStations(*commands);
            list = Array::make();
        } else {
            outcome = top;
        }
    } else {
        outcome = top;
    }

    if (view) view->setPlaylistBack(true);
    std::optional<std::string> extra;
    const bool marked = !row.objectForKey("selected").isNil();
    // The order of these tests decides the extra command. A newly opened queue offers clearing.
    // Otherwise an item or container row offers "play" if it was not yet marked as selected, or if
    // at least two rows are selected. A queue screen where neither applies falls back to clearing.
    if (openedQueue) extra = "clearqueue";
    else if (outcome == stay && row.asDictionary() && (sonosHas(row, "item") || sonosHas(row, "container")) &&
             (!marked || (view && view->selectedFavorites().count() >= 2)))
        extra = "play";
    else if (entered == 3 && outcome == stay) extra = "clearqueue";
    // A menu is the root of its branch, so the parent stack, the total and the loading flag are
    // cleared before it is built.
    if (outcome != stay) {
        guide_.setPlaylistObject(Value(), "parentID");
        guide_.setPlaylistObject(Value(), "TotalMatches");
        guide_.setLoadingNextPage(false);
        list = outcome == top ? topMenu() : outcome == musicLibrary ? musicLibraryMenu() : radioMenu();
    }
    // A missing list leaves the rows in place, while an empty one clears them until the reply
    // arrives.
    if (list && view) view->setPlaylistItems(*list);
    if (view) {
        view->setPlaylistAllowMultipleSelections(multipleSelections);
        view->setPlaylistExtraCommand(extra);
        view->setPlaylistHasSearch(true);
    }
    return !list.has_value();
}

// --- Commands ------------------------------------------------------------------------------------

void SonosGuide::sonosPlaylistCommand(const std::string& command, const Array& rows, std::uint64_t index) {
    GuideViewControllerProtocol* view = guide_.guideView();
    CommandParser* commands = parser();
    // The first row decides whether "open", "play" and "queue" do anything; with no rows these
    // commands fall through and end without effect.
    const Value first = rows.firstObject();
    const std::int64_t shown = display();
    if (command == "open" && !first.isNil()) {
        MutableArray parents = guide_.playlistObject("parentID").asArray().value_or(Array::make()).mutableCopy();
        // The back entry pairs the row's parentID with the title still on screen, so it must be
        // built before the title changes below.
        if (const Value parent = first.objectForKey("parentID"); !parent.isNil() && view && !view->getPlaylistTitle().empty())
            parents.addObject(sonosBackEntry(parent, view->getPlaylistTitle()));
        guide_.setPlaylistObject(Value(), "TotalMatches");
        guide_.setPlaylistObject(Value(parents), "parentID");
        guide_.setPlaylistObject(Value(11), "display");
        if (view) view->setPlaylistTitle(first.objectForKey("chname").asString().value_or(""));
        guide_.setPlaylistObject(first.objectForKey("id"), "id");
        guide_.setLoadingNextPage(false);
        if (view) {
            view->setPlaylistItems(Array::make());
            view->setPlaylistExtraCommand(std::nullopt);
        }
        if (commands) sonosBrowse(*commands, textFromValue(first.objectForKey("id")).value_or(""), 0);
        return;
    }
    if (command == "play" && !first.isNil()) {
        if (!commands) return;
        // What "play" does depends on the source. Playlists, including imported ones, are set on
        // the player as a whole. Queue rows are played by position, counted from 1, so index 0
        // becomes 1. Other rows are added to the queue one by one, and only the first carries the
        // true flag; the "queue" command passes false for all rows.
        if (shown == 7) sonosSetItem(*commands, first, true);
        else if (shown == 3) sonosPlayQueueIndex(*commands, static_cast<std::int64_t>(index) + 1);
        else if (first.objectForKey("parentID") == Value("A:PLAYLISTS")) sonosSetItem(*commands, first, true);
        else
            for (std::size_t at = 0; at < rows.count(); ++at) sonosQueueItem(*commands, rows.objectAtIndex(at), at == 0);
        return;
    }
    if (command == "queue" && !first.isNil()) {
        if (commands)
            for (const Value& row : rows) sonosQueueItem(*commands, row, false);
        return;
    }
    if (command != "clearqueue") return;
    // The clear command goes over the player's connection. The view is then emptied and the queue
    // browsed again, so the list is refilled from the player's reply.
    sendToPlayer(".QUEUE CLEAR", 0);
    if (view) view->setPlaylistItems(Array::make());
    if (commands) sonosBrowse(*commands, "Q:0", 0);
}

// --- Play state ----------------------------------------------------------------------------------

std::int64_t SonosGuide::sonosPlayStateForFavorite(const Value& row) const {
    // Returns the media play state if the row stands for what the first tuner is playing, and 0 if
    // not. The scheme of the transport URI decides which ids can match.
    const Value tuner = guide_.tunerArray().objectAtIndex(0);
    if (tuner.isNil()) return 0;
    const std::string uri = tuner.objectForKey("AVTransportURI").asString().value_or("");
    const std::optional<std::string> id = textFromValue(row.objectForKey("id"));
    const Value resource = row.objectForKey("res");
    // A row without a resource must not count as the same, so nil is ruled out before the
    // comparison.
    const bool sameResource = !resource.isNil() && resource == Value(uri);
    bool matches = false;
    if (uri.starts_with("x-sonosapi-stream:")) {
        std::string stream = uri.substr(std::string_view("x-sonosapi-stream:").size());
        // Drops the query so that only the station id is compared: "x-sonosapi-stream:s12?a=1"
        // leaves "s12". Without a question mark the text stays whole. The "R" menu row matches any
        // such stream, so it shows the state as well.
        stream = stream.substr(0, stream.find('?'));
        matches = id == std::optional<std::string>(stream) || id == std::optional<std::string>("R") || sameResource;
    } else if (uri.starts_with("pndrradio:")) {
        matches = id == std::optional<std::string>(uri.substr(std::string_view("pndrradio:").size())) || id == std::optional<std::string>("P");
    } else if (uri.starts_with("x-rincon-queue:")) {
        // Music from the queue marks the queue's own menu row here; a single track can still match
        // through the last test.
        matches = id == std::optional<std::string>("Q:0");
    } else if (uri.starts_with("x-rincon-stream:")) {
        // An input needs both an "AI:" id and the same resource, since the id prefix alone would
        // match every input.
        matches = id && id->starts_with("AI:") && sameResource;
    }
    const std::int64_t state = guide_.mediaPlayState();
    if (matches && state != 0) return state;
    // The last chance to match, used for rows such as single tracks: the row's resource is
    // compared with the id the tuner reports, whatever the URI scheme.
    if (!resource.isNil() && resource == tuner.objectForKey("id")) return state;
    return 0;
}
