// The guide view's callbacks: selections, row commands, rows coming into view, play states, the
// next page and the search, dispatched by source; the DVR sources and the TV service lists are
// handled here.
#include <algorithm>
#include <cctype>

#include "config/DeviceStatus.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "guide/GuideActivity.h"
#include "guide/GuideCodeSets.h"
#include "guide/AppleTVGuideBrowsing.h"
#include "guide/GuideDelegate.h"
#include "guide/KodiGuideFamily.h"
#include "guide/KaleidescapeGuide.h"
#include "guide/ListingsSearchText.h"
#include "guide/PlexGuide.h"
#include "guide/SonosGuide.h"
#include "guide/TiVoGuide.h"
#include "guide/VLCGuide.h"
#include "protocols/DISHChannelMap.h"
#include "protocols/ProtocolFeedbackHelpers.h"
#include "protocols/SonosRequests.h"
#include "protocols/TiVoRequests.h"
#include "unicode/unistr.h"

namespace {

std::string guideLowercased(const std::string& text) {
    // ICU maps case for the whole of Unicode, so "É" becomes "é", which a byte-by-byte conversion
    // of UTF-8 would not manage.
    std::string lower;
    icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(lower);
    return lower;
}

// A value with no integer counts as zero. The DVR code uses this to ask whether a row has a series
// or a timer, where 0 means it has none.
bool guideNonZero(const Value& value) { return requireNumber(value).asInteger().value_or(0) != 0; }

}  // namespace

// --- Selection -----------------------------------------------------------------------------------

bool GuideDelegate::guideViewControllerSelectedPlaylist(GuideViewControllerProtocol* view, const Value& item, std::int64_t index) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "GuideViewController:selectedPlaylist:%@ - %d", item, static_cast<int>(index));
    if (!activityController_) return false;
    const bool playlists = activityController_.load()->hasPlaylists();
    const bool dvr = activityController_.load()->hasDVR();
    const bool serviceList = activityController_.load()->hasServiceList();
    if (!playlists && !serviceList) return false;
    const std::optional<std::string> codeSet = codeSetUUID();
    // This test precedes the playlist sources, so an activity that has both playlists and a DVR is
    // handled here and does not reach the chain below.
    if (dvr || serviceList) {
        // Index -2 leaves the list altogether, so the remembered playlist values are dropped for
        // DVRs and service lists alike.
        if (index == -2) {
            resetPlaylistObjects();
            return false;
        }
        // With -2 already handled, a negative index here means one level back. Choosing a row does
        // nothing at this point, as folders and recordings are opened through
        // playlistCommandForDVR.
        if (codeSet == kCodeSetDISH || codeSet == kCodeSetTiVo || isDirecTVSource()) {
            if (index < 0) {
                if (view) view->setPlaylistPopPlaylist();
                return true;
            }
            return true;
        }
        selectServiceListEntry(item, index);
        return false;
    }
    // The first matching source wins, and the order of these tests matters wherever a device could
    // satisfy more than one of them.
    if (codeSet == kCodeSetSonos) return SonosGuide(*this).sonosSelectedPlaylist(item, index);
    if (isiTunesSource()) return iTunesSelectedPlaylist(item, index);
    if (isAppleTVSource()) return AppleTVGuideBrowsing::selectedPlaylist(*this, item, index);
    if (isXBMCSource()) return KodiGuideFamily(*this).xbmcSelectedPlaylist(item, index);
    if (codeSet == kCodeSetHEOS) {
        // The result is dropped because heosSelectedPlaylist returns false on each of its paths.
        heosSelectedPlaylist(item, index);
        return false;
    }
    if (isYamahaYXCDevice(device())) return yamahaYXCSelectedPlaylist(item, index);
    if (isVLCSource()) return VLCGuide(*this).vlcSelectedPlaylist(item, index);
    if (isPlexSource()) return PlexGuide(*this).plexSelectedPlaylist(item, index);
    if (codeSet == kCodeSetKaleidescape) return KaleidescapeGuide(*this).kaleidescapeSelectedPlaylist(item, index);
    return false;
}

// Opens a TV's service (an app, a channel, a source) and remembers when it was opened.
bool GuideDelegate::selectServiceListEntry(const Value& item, std::int64_t index) {
    // The code set decides which key of the row identifies the service and which command opens it.
    // An entry that lacks its key sends no launch and is not remembered as opened. The result is
    // false on each path, so it says nothing about whether a command went out.
    const std::optional<std::string> codeSet = codeSetUUID();
    const Value primary = device();
    if (codeSet == kCodeSetLGWebOS || codeSet == kCodeSetSonyTV || GuideCodeSets::isSamsung(codeSet)) {
        // "id" takes precedence, and "appId" is read only when "id" is absent.
        Value id = item.objectForKey("id");
        if (id.isNil()) id = item.objectForKey("appId");
        const std::optional<std::string> text = textFromValue(id);
        if (!text) return false;
        sendToDevice(".APPLICATION LAUNCH", primary, Dictionary::make({{"param", *text}}));
        rememberServiceOpened(item, index, primary);
    } else if (codeSet == kCodeSetSonyBluRay2012) {
        const std::optional<std::string> id = textFromValue(item.objectForKey("id"));
        if (!id) return false;
        // The command goes to guideDevice(), yet the opening is remembered against device(), as it
        // is for the other code sets.
        sendToDevice(".APPLICATION LAUNCH", guideDevice(), Dictionary::make({{"param", *id}}));
        rememberServiceOpened(item, index, primary);
    } else if (GuideCodeSets::isRoku(codeSet) || codeSet == kCodeSetWDTV || codeSet == kCodeSetBoseSoundTouch) {
        std::optional<std::string> userData = textFromValue(item.objectForKey("userData"));
        if (!userData) return false;
        // A WDTV value containing a letter is sent in double quotes, while one made of digits goes
        // as it is: 12 stays 12, but abc becomes "abc" with the quotes included. The lambda takes
        // unsigned char because std::isalpha is undefined for negative values, which bytes above
        // 127 could otherwise produce.
        if (codeSet == kCodeSetWDTV && std::any_of(userData->begin(), userData->end(), [](unsigned char c) { return std::isalpha(c); }))
            userData = "\"" + *userData + "\"";
        MutableDictionary params = MutableDictionary::make({{"param", *userData}});
        // The account is an optional second parameter for SoundTouch rows; without it the command
        // carries just the user data.
        if (codeSet == kCodeSetBoseSoundTouch)
            if (const Value account = item.objectForKey("account"); !account.isNil()) params.setObject(account, "param2");
        sendToDevice(".CHANNEL SET", primary, params.copy());
        rememberServiceOpened(item, index, primary);
    } else if (codeSet == kCodeSetVizio) {
        const std::optional<std::string> userData = textFromValue(item.objectForKey("userData"));
        const std::optional<std::string> name = item.objectForKey("chname").asString();
        // Both values are required here since both are sent, the name first. Unlike the branches
        // above, this one does not remember the opening.
        if (!userData || !name) return false;
        sendToDevice(".CHANNEL SET", primary, Dictionary::make({{"param", *name}, {"param2", *userData}}));
    } else if (codeSet == kCodeSetLGTV) {
        const std::optional<std::string> auid = item.objectForKey("auid").asString();
        if (!auid) return false;
        const std::optional<std::string> uuid = primary.objectForKey("uuid").asString();
        // The chosen app is written to the device's stored feedback as if the TV had reported it,
        // with the id under 500 and the title under 502.
        const Value feedbacks(Array::make({Value(Dictionary::make({{"fbt", 500}, {"value", *auid}})),
                                           Value(Dictionary::make({{"fbt", 502}, {"value", item.objectForKey("title")}}))}));
        TovrinConfiguration& configuration = TovrinConfiguration::shared();
        // Storing and refreshing happen only when the feedback differs, so choosing the same app
        // twice does not rewrite the configuration or refresh the device again.
        if (uuid && !(configuration.deviceFeedbacksForDeviceUUID(*uuid) == feedbacks)) {
            configuration.updateDeviceFeedbacks(feedbacks, *uuid);
            activityController_.load()->refreshDevice(*uuid);
        }
        std::uint32_t number = 0;
        try {
            // The id is hexadecimal text, but the launch command takes a decimal number: "1F" is
            // sent as "31". std::stoul throws on text without leading hex digits and on a number
            // too large for its type, and in both cases nothing is launched.
            number = static_cast<std::uint32_t>(std::stoul(*auid, nullptr, 16));
        } catch (const std::exception&) {
            return false;
        }
        sendToDevice(".APPLICATION LAUNCH", primary, Dictionary::make({{"param", std::to_string(number)}}));
        rememberServiceOpened(item, index, primary);
    } else if (codeSet == kCodeSetCasaTunes) {
        const std::optional<std::string> id = textFromValue(item.objectForKey("ID"));
        const Value tap = item.objectForKey("tap");
        // The tests run in this order on purpose of their conditions: a playable row is launched
        // first, then a row named "Bookmarks" asks for the bookmarks even if its tap is "open" or
        // it has no id, and other rows to open ask for their source's contents. Only a launch is
        // remembered.
        if (id && tap == Value("play")) {
            sendToDevice(".APPLICATION LAUNCH", primary, Dictionary::make({{"param", *id}}));
            rememberServiceOpened(item, index, primary);
        } else if (item.objectForKey("chname") == Value("Bookmarks")) {
            sendToDevice(".BOOKMARK STATUS", primary, std::nullopt);
        } else if (id && tap == Value("open")) {
            sendToDevice(".SOURCE STATUS", primary, Dictionary::make({{"param", *id}}));
        }
    }
    return false;
}

// --- Row commands --------------------------------------------------------------------------------

void GuideDelegate::guideViewControllerPlaylistCommand(GuideViewControllerProtocol* view, const std::string& command, const Array& items,
                                                       std::int64_t index, double rectangleWidth) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "guideViewController:playlistCommand:%@ - %@", Value(command), Value(items));
    // Row commands exist for playlists alone; a plain service list is served by the selection
    // callback.
    if (!activityController_ || !activityController_.load()->hasPlaylists()) return;
    // A DVR takes the command before any playlist source is tried, and an item that is not a
    // dictionary is ignored.
    if (activityController_.load()->hasDVR()) {
        if (const std::optional<Dictionary> item = items.firstObject().asDictionary()) playlistCommandForDVR(view, command, *item, index);
        return;
    }
    // Sonos, Yamaha and Kodi take an unsigned index, so a negative one is passed as 0; cast
    // directly, -1 would become the largest 64-bit number. Plex receives the signed value
    // unchanged.
    if (codeSetUUID() == std::optional<std::string>(kCodeSetSonos))
        SonosGuide(*this).sonosPlaylistCommand(command, items, index < 0 ? 0 : static_cast<std::uint64_t>(index));
    else if (isYamahaYXCDevice(device())) yamahaYXCPlaylistCommand(command, items, index < 0 ? 0 : static_cast<std::uint64_t>(index));
    else if (isiTunesSource()) iTunesPlaylistCommand(command, items);
    else if (isAppleTVSource()) AppleTVGuideBrowsing::playlistCommand(*this, command, items);
    else if (isXBMCSource()) KodiGuideFamily(*this).xbmcPlaylistCommand(command, items, KodiGuideRect{0, 0, rectangleWidth, 0}, index < 0 ? 0 : static_cast<std::uint64_t>(index));
    else if (isVLCSource()) VLCGuide(*this).vlcPlaylistCommand(command, items);
    else if (isPlexSource()) PlexGuide(*this).plexPlaylistCommand(command, items, rectangleWidth, index);
    else if (codeSetUUID() == std::optional<std::string>(kCodeSetKaleidescape)) KaleidescapeGuide(*this).kaleidescapePlaylistCommand(command, items);
}

void GuideDelegate::playlistCommandForDVR(GuideViewControllerProtocol* view, const std::string& command, const Dictionary& item,
                                          std::int64_t index) {
    // Commands go to the DVR device, which is looked up separately from the device that selections
    // use.
    const Value dvr = dvrDevice();
    const std::optional<std::string> dvrCodeSet = dvr.objectForKey("codesetuuid").asString();
    const std::optional<std::string> title = item.stringForKey("title");
    // Opens a folder by pushing an empty record and feeding the filter back as 32034 on the DVR's
    // behalf, not by sending a command. Title and filter are separate because they can differ:
    // DirecTV uses the title for both, TiVo filters by subscription id and DISH by series. The
    // lambda captures by reference, so it must not outlive this call.
    const auto openFolder = [&](const std::string& levelTitle, const std::string& filter) {
        if (view) {
            view->setPlaylistPushPlaylist(Value());
            view->setPlaylistBack(true);
            view->setPlaylistTitle(levelTitle);
        }
        // The feedback is raised even when there is no view to push a level on.
        incFeedback(Value(filter), 32034, dvr);
    };
    const auto logInfo = [&] { TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDevice, "playlistCommand:kTovrinPC_Info: %@", Value(item)); };
    if (isDirecTVSource()) {
        if (command == "play") {
            if (const std::optional<std::string> id = textFromValue(item.objectForKey("uniqueId")))
                sendToDevice(".PLAY STATUS", dvr, Dictionary::make({{"param", *id}}));
        } else if (command == "open") {
            // The title is also the filter here, so a folder with an empty title is not opened.
            if (title && !title->empty()) openFolder(*title, *title);
        } else if (command == "info") {
            logInfo();
            if (!view) return;
            const std::optional<std::string> episode = item.stringForKey("episodeTitle");
            const Value categories = item.objectForKey("category").objectForKey("pre");
            // A recording counts as a film only if it has no episode title and "Movies" is among
            // its categories, so an episode filed under "Movies" is still searched as a series.
            const bool movie = !episode && categories.asArray() && categories.asArray()->containsObject(Value("Movies"));
            // The search narrows from the most specific match: a film by title, then an episode
            // when searchFilterForSeries can build a filter, and otherwise the bare title.
            if (movie) view->searchWithFilter(title, 2);
            else if (const std::optional<std::string> filter = searchFilterForSeries(title, episode)) view->searchWithFilter(filter, 7);
            else view->searchWithFilter(title, 1);
        }
        return;
    }
    if (dvrCodeSet == kCodeSetTiVo) {
        if (command == "play") {
            if (const std::optional<std::string> id = textFromValue(item.objectForKey("childRecordingId")))
                sendToDevice(".PLAY STATUS", dvr, Dictionary::make({{"param", *id}}));
        } else if (command == "open") {
            const Value subscription = item.objectForKey("subscriptionIdentifier").objectAtIndex(0);
            // A subscription marks a row that opens as a folder. A row without one, but with
            // "keepBehavior", opens the timer card instead.
            if (subscription.asDictionary()) {
                std::string folder = title.value_or("");
                // Cuts the episode part off the title, so "Nova: Black Holes" opens a folder
                // called "Nova". A colon without a following space does not cut, and a title that
                // begins with ": " is kept whole because the cut would leave it empty.
                if (const std::size_t at = folder.find(": "); at != std::string::npos && at > 0) folder.resize(at);
                openFolder(folder, textFromValue(subscription.objectForKey("subscriptionId")).value_or(""));
            } else if (!item.objectForKey("keepBehavior").isNil() && view) {
                view->openDVRTimerCard(Value(item), 7);
            }
        }
        return;
    }
    if (dvrCodeSet == kCodeSetDISH) {
        if (command == "play") {
            showDISHDVRPlayCommandForItem(Value(item), dvr);
        } else if (command == "open") {
            // A series number wins over a timer number, so a row that has both opens the folder.
            if (guideNonZero(item.objectForKey("series"))) openFolder(title.value_or(""), *textFromValue(item.objectForKey("series")));
            else if (guideNonZero(item.objectForKey("tmr_id")) && view) view->openDVRTimerCard(Value(item), 6);
        } else if (command == "info") {
            logInfo();
            if (!view) return;
            const Value event = item.objectForKey("evt_info");
            const std::optional<std::string> episode = event.objectForKey("eps_name").asString();
            // An empty episode name is treated like a missing one, so it does not keep a film from
            // being searched as a film.
            const bool noEpisode = !episode || episode->empty();
            if (requireNumber(event.objectForKey("theme")).asInteger() == std::optional<std::int64_t>(1) && noEpisode) view->searchWithFilter(title, 2);
            else if (const std::optional<std::string> filter = searchFilterForSeries(title, episode)) view->searchWithFilter(filter, 7);
            else view->searchWithFilter(title, 1);
        } else if (command == "delete" && guideNonZero(item.objectForKey("tmr_id"))) {
            // The timer number is copied out now because the deletion runs later, when the user
            // confirms, and the item passed in may be gone by then.
            const std::string timer = textFromValue(item.objectForKey("tmr_id")).value_or("");
            // Captures the timer, device and row index by value, since it runs from the action
            // sheet after this method has returned.
            const auto deleteTimer = [this, timer, dvr, index] {
                sendToDevice(".RECORD DELETE STATUS", dvr, Dictionary::make({{"param", timer}}), 0.2);
                // The view is looked up afresh because it may have closed while the sheet was
                // open. The index is tested before the cast, as a negative one would turn into a
                // huge row number.
                if (GuideViewControllerProtocol* shown = guideView(); shown && index >= 0) shown->removeFavoriteAtIndex(static_cast<std::size_t>(index));
            };
            // Nothing is sent before the user picks the first button; the cancel button has no
            // action attached.
            showActionSheet("deleteTimer", {SheetButton{"Delete Timer", 2, deleteTimer}, SheetButton{"Cancel", 3, nullptr}},
                            "Are you sure you want to delete the '" + item.stringForKey("name").value_or("") + "' timer?", "DISH Delete Timer");
        }
    }
}

// --- Rows coming into view -----------------------------------------------------------------------

void GuideDelegate::guideViewControllerDidDisplayFavorite(GuideViewControllerProtocol* view, const Value& item, GuideIndexPath path,
                                                          std::size_t index) {
    if (!activityController_) return;
    // Without playlists there are no recordings to complete, and Samsung is the one service list
    // whose icons are fetched as rows appear.
    if (!activityController_.load()->hasPlaylists()) {
        if (GuideCodeSets::isSamsung(codeSetUUID())) samsungWSDidDisplayFavorite(item, path);
        return;
    }
    if (isiTunesSource()) return iTunesDidDisplayFavorite(item, path);
    if (isAppleTVSource()) return AppleTVGuideBrowsing::didDisplayFavorite(*this, item, path);
    // "gdevt" marks a row whose details were already asked for. Rows that have it are skipped, so
    // scrolling back and forth does not repeat the request.
    if (!activityController_.load()->hasDVR() || !item.objectForKey("gdevt").isNil() || !item.asDictionary()) return;
    MutableDictionary marked = item.asDictionary()->mutableCopy();
    marked.setObject(Value(true), "gdevt");
    // The marked copy goes into the list before the request is sent, which means a second display
    // of the row finds the mark even if no answer has come yet.
    if (view) view->replaceFavoriteAtIndex(index, Value(marked));
    const Value info = item.objectForKey("dvr_info");
    if (codeSetUUID() == std::optional<std::string>(kCodeSetDISH) && !info.isNil()) {
        // A DISH row is a folder when it has a series and its count is not 1; a missing count is
        // read as 1. So series 12 with count 3 sends nothing, while the same series with count 1
        // is asked for like a single recording.
        const bool folder = guideNonZero(item.objectForKey("series")) && item.objectForKey("count").asInteger().value_or(1) != 1;
        if (folder) return;
        // The same three values tell recordings apart in the play state callback. One that is
        // missing is sent as empty text.
        sendToDevice(".PLAYLIST ITEM STATUS", dvrDevice(),
                     Dictionary::make({{"param", textFromValue(info.objectForKey("dvr_id")).value_or("")},
                                       {"param2", textFromValue(info.objectForKey("type")).value_or("")},
                                       {"param3", textFromValue(info.objectForKey("src")).value_or("")}}));
    }
    if (codeSetUUID() == std::optional<std::string>(kCodeSetTiVo)) {
        const bool folder = item.objectForKey("container").asBool().value_or(false);
        // A container is looked up by its collection and a single recording by its content. A row
        // lacking the id in question sends nothing, though it stays marked.
        if (const std::optional<std::string> id = textFromValue(item.objectForKey(folder ? "collectionId" : "contentId")))
            sendToDevice(folder ? ".COLLECTION STATUS" : ".CONTENT STATUS", dvrDevice(), Dictionary::make({{"param", *id}}));
    }
}

// --- Play state ----------------------------------------------------------------------------------

std::int64_t GuideDelegate::guideViewControllerGetPlayStateForFavorite(GuideViewControllerProtocol* /*view*/, const Value& item) {
    if (!activityController_) return 0;
    const std::optional<std::string> codeSet = codeSetUUID();
    if (activityController_.load()->hasPlaylists()) {
        if (activityController_.load()->hasDVR()) {
            if (codeSet == kCodeSetTiVo) {
                const Value playing = DeviceStatus::sharedDeviceStatus().statusObjectForDevice(device(), "tivoNowPlayingID");
                // The nil test keeps a row without a recording id from being matched against a
                // status that is empty too.
                return !item.objectForKey("childRecordingId").isNil() && item.objectForKey("childRecordingId") == playing ? 1 : 0;
            }
            if (codeSet == kCodeSetDISH) {
                const Value info = item.objectForKey("dvr_info");
                const Value playing = playlistObject("dishdvr");
                if (info.isNil() || playing.isNil()) return 0;
                // All three values must agree, so a recording with the same "dvr_id" but another
                // "src" is not shown as playing.
                for (const char* key : {"dvr_id", "src", "type"})
                    if (!(info.objectForKey(key) == playing.objectForKey(key))) return 0;
                return 1;
            }
            return 0;
        }
        // From here on the state comes from the source's own helper, and a source with no test
        // below falls through to 0.
        if (codeSet == kCodeSetSonos) return SonosGuide(*this).sonosPlayStateForFavorite(item);
        if (isYamahaYXCDevice(device())) return yamahaYXCPlayStateForFavorite(item);
        if (isiTunesSource()) return iTunesPlayStateForFavorite(item);
        if (isXBMCSource()) return KodiGuideFamily(*this).xbmcPlayStateForFavorite(item);
        if (isPlexSource()) return PlexGuide(*this).plexPlayStateForFavorite(item);
        return 0;
    }
    if (activityController_.load()->hasServiceList() && GuideCodeSets::isRoku(codeSet)) {
        const Value channel = DeviceStatus::sharedDeviceStatus().statusObjectForDevice(device(), "rokuChannelID");
        // Both sides are converted by textFromValue, so texts are compared and not typed values.
        // The nil test matters because two failed conversions would otherwise compare equal.
        return !channel.isNil() && textFromValue(item.objectForKey("userData")) == textFromValue(channel) ? 1 : 0;
    }
    return 0;
}

bool GuideDelegate::guideViewControllerIsCurrentFavoriteItem(GuideViewControllerProtocol* /*view*/, const Value& item) {
    // This is asked separately from the play state and has an answer for Kodi, VLC and Plex only;
    // for other sources no row is current.
    if (!activityController_ || !activityController_.load()->hasPlaylists()) return false;
    if (isXBMCSource()) return KodiGuideFamily(*this).xbmcIsCurrentFavorite(item);
    if (isVLCSource()) return VLCGuide(*this).vlcIsCurrentFavorite(item);
    if (isPlexSource()) return PlexGuide::plexIsCurrentFavorite(item);
    return false;
}

// --- Paging and search ---------------------------------------------------------------------------

bool GuideDelegate::guideViewControllerLoadNextPage(GuideViewControllerProtocol* /*view*/, std::int64_t index) {
    // loadingNextPage_ lets one page request run at a time. It is raised below just before the
    // request, so further scrolling is turned away while it stays set.
    if (!activityController_ || !activityController_.load()->hasPlaylists() || loadingNextPage_) return false;
    if (codeSetUUID() != std::optional<std::string>(kCodeSetSonos)) return false;
    const std::int64_t total = requireNumber(playlistObject("TotalMatches")).asInteger().value_or(0);
    // The index counts from 0, so index + 1 is the number of rows reached. With 100 matches, index
    // 49 asks for more and index 99 does not. A missing total is read as 0, which ends paging at
    // once.
    if (index + 1 >= total) return false;
    const std::shared_ptr<CommandParser>& parser = activityController_.load()->commandParser();
    if (!parser) return false;
    loadingNextPage_ = true;
    sonosBrowse(*parser, textFromValue(playlistObject("id")).value_or(""), index);
    return true;
}

void GuideDelegate::guideViewControllerSearch(GuideViewControllerProtocol* view, const std::string& text) {
    // Sonos runs the search itself, so its text is passed on unfiltered, even when empty.
    if (activityController_ && codeSetUUID() == std::optional<std::string>(kCodeSetSonos)) {
        SonosGuide(*this).sonosSearch(text);
        return;
    }
    if (!view) return;
    // Every search filters the full list (kept aside by the first search of a level), so a second
    // search does not filter the first one's result and an empty search shows the whole list.
    const Array all = view->unfilteredFavoritesArray().value_or(view->favoritesObj());
    MutableArray matches = MutableArray::make();
    // The search text is lowercased once, outside the loop, and each name inside it. "beat"
    // therefore finds "The Beatles", and rows without a name never match.
    const std::string needle = guideLowercased(text);
    for (const Value& row : all)
        if (const std::optional<std::string> name = row.objectForKey("chname").asString(); name && guideLowercased(*name).find(needle) != std::string::npos)
            matches.addObject(row);
    view->setPlaylistItems(text.empty() ? all : matches.copy());
    // The full list is stored again after the shown rows are replaced, so the next search on this
    // level still starts from all of them.
    view->setUnfilteredFavoritesArray(all);
}

// --- Recordings ----------------------------------------------------------------------------------

bool GuideDelegate::guideViewControllerCanRecordAiring(GuideViewControllerProtocol* /*view*/, const Value& airing) {
    // An airing without "AiringTime" cannot be recorded, whatever the activity supports.
    return activityController_ && activityController_.load()->hasRecording() && !airing.objectForKey("AiringTime").isNil();
}

void GuideDelegate::guideViewControllerRecordAiring(GuideViewControllerProtocol* /*view*/, const Value& airing) {
    const std::shared_ptr<CommandParser> parser = activityController_ ? activityController_.load()->commandParser() : nullptr;
    const std::optional<Dictionary> record = airing.asDictionary();
    // Both a parser and a dictionary are needed before any recording request is built.
    if (!parser || !record) return;
    const std::optional<std::string> codeSet = codeSetUUID();
    // DISH and TiVo are the two code sets with a recording request; for others the call has no
    // effect.
    if (codeSet == kCodeSetDISH) dishRecordAiring(*parser, *record);
    else if (codeSet == kCodeSetTiVo) tivoRecordAiring(*parser, *record);
}

void GuideDelegate::guideViewControllerUpdateDVR(GuideViewControllerProtocol* /*view*/, const Value& settings) {
    const std::shared_ptr<CommandParser> parser = activityController_ ? activityController_.load()->commandParser() : nullptr;
    const std::optional<Dictionary> record = settings.asDictionary();
    if (!parser || !record) return;
    const std::optional<std::string> codeSet = codeSetUUID();
    // The settings go to the same two code sets as a new recording does, and are ignored for the
    // rest.
    if (codeSet == kCodeSetDISH) dishUpdateDVR(*parser, *record);
    else if (codeSet == kCodeSetTiVo) tivoUpdateDVR(*parser, *record);
}
