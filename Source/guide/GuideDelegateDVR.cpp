// DISH and DirecTV recordings: the top level with one folder row per series or title, the folder
// levels, the DISH row details and the DISH play options.
#include <algorithm>
#include <map>

#include "config/DeviceStatus.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "foundation/DateHelpers.h"
#include "foundation/ObjectHelpers.h"
#include "guide/GuideActivity.h"
#include "guide/GuideChannelLookup.h"
#include "guide/GuideDelegate.h"
#include "guide/GuideRows.h"
#include "platform/Format.h"
#include "protocols/DISHChannelMap.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

// The DISH play options and the command each one sends. Each label names what its command does:
// ".HOP PLAY STATUS" plays with AutoHop, ".RESUME PLAY STATUS" resumes, ".NOHOP PLAY STATUS" plays
// without AutoHop (a "Play + AutoHop" label on the resume command and a "Resume" label on the
// no-AutoHop command promised what was not sent).
struct DISHPlayOption {
    // Travels in the button's action and is matched again in dishDVRPlayCommand, so each row needs
    // a number of its own.
    std::int64_t option;
    const char* label;
    const char* command;
};
// Both the action sheet and the command choice walk this table, so a row added here appears as a
// button and is also understood when tapped. The order here is the order of the buttons.
constexpr DISHPlayOption dishPlayOptions[] = {
    {1, "Resume + AutoHop", ".HOP PLAY STATUS"},
    {2, "Resume", ".RESUME PLAY STATUS"},
    {3, "Play", ".NOHOP PLAY STATUS"},
};

std::string dvrShortDateTime(std::int64_t secondsSince1970) { return formatMediumDateTime(Date::dateWithTimeIntervalSince1970(static_cast<double>(secondsSince1970))); }

bool dvrNonEmpty(const Value& value) { return isNonEmptyString(value); }

}  // namespace

// Without a filter, recordings that share a key collapse into one counted row, and those without a
// key stay single. With a filter, each recording of that key gets its own row and the rest are
// left out. Keys A, B, A give A with count 2 and B with count 1; filter A gives two rows.
std::vector<MutableDictionary> dvrGroupedRows(const Array& recordings, const std::optional<std::string>& filter,
                                              const std::function<std::optional<std::string>(const Value&)>& groupKey, std::string_view countKey) {
    std::vector<MutableDictionary> rows;
    // Maps a key to a position in `rows`. A pointer or reference would not do, because push_back
    // can move the rows.
    std::map<std::string, std::size_t> groups;
    for (const Value& recording : recordings) {
        const std::optional<Dictionary> record = recording.asDictionary();
        if (!record) continue;
        const std::optional<std::string> key = groupKey(recording);
        if (!key) {
            // A recording without a key belongs to no folder, so it is shown at the top level and
            // left out of an opened one.
            if (!filter) rows.push_back(record->mutableCopy());
            continue;
        }
        const auto known = groups.find(*key);
        if (known == groups.end()) {
            // The folder row is a copy of the first recording with that key, so its title, picture
            // and time come from that recording.
            MutableDictionary group = record->mutableCopy();
            group.setObject(Value(1), countKey);
            if (!filter || *filter == *key) {
                groups.emplace(*key, rows.size());
                rows.push_back(group);
            } else {
                // SIZE_MAX marks a key that has no row because the filter excludes it.
                groups.emplace(*key, SIZE_MAX);
            }
        } else if (filter) {
            // Inside a folder nothing is counted: the first row keeps count 1 and later ones get
            // none added. The callers read a missing count as 1, so these rows become playable
            // instead of turning into folders again.
            if (*filter == *key) rows.push_back(record->mutableCopy());
        } else if (known->second != SIZE_MAX) {
            // The reference stays valid because nothing is added to `rows` in this branch.
            MutableDictionary& group = rows[known->second];
            group.setObject(Value(group.objectForKey(countKey).asInteger().value_or(1) + 1), countKey);
        }
    }
    return rows;
}

// Recordings may sit on a separate progress device; without one the primary device is used.
Value GuideDelegate::dvrDevice() const {
    const Value progress = progressDevice();
    return progress.isNil() ? device() : progress;
}

// Empties the list before adding, so rows of the previous level do not remain, and reloads last so
// that the table sees the finished rows. The back state is reset at the top level and left as it
// is inside a folder.
void GuideDelegate::showDVRLevel(const Array& rows, bool topLevel) {
    GuideViewControllerProtocol* view = guideView();
    if (!view) return;
    view->setPlaylistItems(Array::make());
    if (topLevel) view->setPlaylistBack(false);
    view->addFavorites(rows);
    view->tableReloadData();
}

// Builds the top level when there is no filter, or the folder whose title equals the filter.
// Titles are compared exactly, since the title itself is the group key.
void GuideDelegate::direcTVIncPlaylistSubscriptionFilterID(const std::optional<std::string>& filter) {
    const Array recordings = playlistObject("recordings").asArray().value_or(Array::make());
    // A recording with only an episode title has no title to group by: it is listed on its own.
    const auto key = [](const Value& recording) -> std::optional<std::string> {
        const Value title = recording.objectForKey("title");
        return dvrNonEmpty(title) ? title.asString() : std::nullopt;
    };
    const Array favorites = liveFavoritesForActivity(activityRecord());
    MutableArray rows = MutableArray::make();
    for (MutableDictionary row : dvrGroupedRows(recordings, filter, key)) {
        // Covers a title with a single recording, a recording without a title and the rows inside
        // a folder: all of these play on a tap. From two recordings on, the row opens a folder.
        if (row.objectForKey("count").asInteger().value_or(1) < 2) {
            if (const Value episode = row.objectForKey("episodeTitle"); !episode.isNil()) row.setObject(episode, "left");
            if (const std::optional<std::int64_t> start = requireNumber(row.objectForKey("startTime")).asInteger())
                row.setObject(Value(dvrShortDateTime(*start)), "right");
            if (const std::optional<bool> viewed = row.objectForKey("isViewed").asBool()) row.setObject(Value(*viewed ? 1.0 : 0.0), "watched");
            row.setObject(Value("play"), "tap");
            // Both channel numbers pass through textFromValue, so they are compared as text. A
            // recording without a major number gets no picture from the favorites.
            const std::optional<std::string> major = textFromValue(row.objectForKey("major"));
            for (const Value& favorite : favorites) {
                if (!major || textFromValue(favorite.objectForKey("channel")) != major) continue;
                const Value icon = guideChannelIcon(favorite.objectForKey("chname").asString().value_or(""),
                                                    favorite.objectForKey("imageURL").asString());
                // An icon found for the channel is preferred to the favorite's image address. The
                // search ends at the first favorite with that channel, even if it offers neither.
                if (!icon.isNil()) row.setObject(icon, "image");
                else if (const Value url = favorite.objectForKey("imageURL"); !url.isNil()) row.setObject(url, "imageURL");
                break;
            }
        } else {
            row.setObject(Value(true), "container");
            row.setObject(Value("open"), "tap");
            row.setObject(guideImageNamed("guide-folders36"), "image");
            row.setObject(Value(stringWithFormat("%@ episodes", row.objectForKey("count"))), "right");
        }
        if (const Value title = row.objectForKey("title"); !title.isNil()) row.setObject(title, "chname");
        rows.addObject(Value(row));
    }
    // A missing filter is what marks the top level.
    showDVRLevel(rows.copy(), !filter);
}

// Works like the DirecTV list but groups by series number, adds season and episode inside a
// folder, and sorts the rows by recording time.
void GuideDelegate::dishIncPlaylistSubscriptionFilterID(const std::optional<std::string>& filter) {
    const Array recordings = playlistObject("recordings").asArray().value_or(Array::make());
    const auto key = [](const Value& recording) -> std::optional<std::string> {
        const std::optional<std::int64_t> series = requireNumber(recording.objectForKey("series")).asInteger();
        // A series of 0 counts as no series. Otherwise unrelated recordings carrying 0 would all
        // fall into one folder.
        if (!series || *series == 0) return std::nullopt;
        // The filter must have this same decimal form, for example "1234", to match.
        return std::to_string(*series);
    };
    const std::optional<std::string> address = device().objectForKey("address").asString();
    std::vector<MutableDictionary> rows;
    for (MutableDictionary row : dvrGroupedRows(recordings, filter, key)) {
        // The time is lifted out of dvr_info because the sort below reads it from the row itself.
        // For a folder it is the time of the first recording in the group.
        if (const Value recorded = row.objectForKey("dvr_info").objectForKey("rec_tm_utc"); !recorded.isNil()) {
            row.setObject(recorded, "rec_tm_utc");
            if (const std::optional<std::int64_t> seconds = requireNumber(recorded).asInteger()) row.setObject(Value(dvrShortDateTime(*seconds)), "meta");
        }
        if (row.objectForKey("count").asInteger().value_or(1) < 2) {
            if (const Value theme = row.objectForKey("theme"); !theme.isNil()) {
                const std::int64_t kind = requireNumber(theme).asInteger().value_or(0);
                // Theme 1 gets the movie picture, 7 the song picture, and other values, including
                // one that is not a number, the TV picture. Without a theme no picture is set.
                row.setObject(guideImageNamed(kind == 1 ? "playlist-movie" : kind == 7 ? "guide-song36" : "playlist-tv"), "image");
            }
            row.setObject(Value("play"), "tap");
        } else {
            row.setObject(Value(true), "container");
            row.setObject(Value("open"), "tap");
            // The folder picture needs both an image path and the device's address, as the path is
            // relative to the device. If either is missing the stock folder image is used.
            if (const std::optional<std::string> image = row.objectForKey("img").asString(); image && address)
                row.setObject(Value("http://" + *address + "/" + *image), "imageURL");
            else
                row.setObject(guideImageNamed("guide-folders36"), "image");
            row.setObject(Value(stringWithFormat("%@ episodes", row.objectForKey("count"))), "right");
        }
        row.setObject(Value(5), "accessory");
        if (const Value title = row.objectForKey("title"); !title.isNil()) row.setObject(title, "chname");
        if (filter) {
            const std::int64_t season = requireNumber(row.objectForKey("season_num")).asInteger().value_or(0);
            const std::int64_t episode = requireNumber(row.objectForKey("episode_num")).asInteger().value_or(0);
            // Season 2 and episode 5 give "S2:E5". Both must be above zero, so a recording with
            // just one of them keeps what "right" held before.
            if (season > 0 && episode > 0) row.setObject(Value(stringWithFormat("S%@:E%@", Value(season), Value(episode))), "right");
        }
        rows.push_back(row);
    }
    // Newest first. A row without a time counts as 0 and so sinks below the dated ones, and rows
    // with equal times keep the order of the recordings.
    std::stable_sort(rows.begin(), rows.end(), [](const MutableDictionary& a, const MutableDictionary& b) {
        return requireNumber(a.objectForKey("rec_tm_utc")).asInteger().value_or(0) > requireNumber(b.objectForKey("rec_tm_utc")).asInteger().value_or(0);
    });
    MutableArray shown = MutableArray::make();
    for (const MutableDictionary& row : rows) shown.addObject(Value(row));
    showDVRLevel(shown.copy(), !filter);
}

// Completes a row already on screen when the details of its recording arrive. The row is found by
// dvr_id, and details whose recording is not in the list change nothing.
void GuideDelegate::dishIncPlaylistItem(const Value& details) {
    GuideViewControllerProtocol* view = guideView();
    if (!view || !details.asDictionary()) return;
    const Value recordingID = details.objectForKey("dvr_info").objectForKey("dvr_id");
    if (recordingID.isNil()) return;
    const Array rows = view->favoritesObj();
    for (std::size_t index = 0; index < rows.count(); ++index) {
        const Value item = rows.objectAtIndex(index);
        if (!(item.objectForKey("dvr_info").objectForKey("dvr_id") == recordingID)) continue;
        // evt_info is stored at the end of this method, so its presence means the row was
        // completed earlier and repeated details are ignored.
        if (!item.objectForKey("evt_info").isNil()) return;
        MutableDictionary row = item.asDictionary().value_or(Dictionary::make()).mutableCopy();
        const Value event = details.objectForKey("detail_evt");
        const Value service = event.objectForKey("svc_info");
        const Value info = event.objectForKey("evt_info");
        const std::optional<std::string> title = info.objectForKey("title").asString();
        const std::optional<std::string> episode = info.objectForKey("eps_name").asString();
        // In a folder titled "Show" the row reads just "Pilot"; anywhere else it reads "Show:
        // Pilot". Without an episode name the row keeps its name.
        if (title && episode && !episode->empty())
            row.setObject(Value(view->getPlaylistTitle() == *title ? *episode : *title + ": " + *episode), "chname");
        const std::optional<std::string> address = device().objectForKey("address").asString();
        if (const std::optional<std::string> image = info.objectForKey("img").asString(); image && address) {
            row.setObject(Value("http://" + *address + "/" + *image), "imageURL");
            // Removes the picture chosen when the list was built, leaving the event's own image as
            // the row's one picture.
            row.removeObjectForKey("image");
        } else if (const std::shared_ptr<CommandParser>& parser = activityController_ ? activityController_.load()->commandParser() : nullptr) {
            // Without an event image, or without a device address to load it from, the picture
            // comes from the channel that matches the service. If no channel matches, the row
            // keeps the picture it has.
            const Value channel = dishChannelFromServiceID(*parser, textFromValue(service.objectForKey("svc")),
                                                           textFromValue(service.objectForKey("disp_ch")).value_or(""));
            if (!channel.isNil()) {
                const Value icon = guideChannelIcon(channel.objectForKey("chname").asString().value_or(""), channel.objectForKey("imageURL").asString());
                if (!icon.isNil()) row.setObject(icon, "image");
                else if (const Value url = channel.objectForKey("imageURL"); !url.isNil()) row.setObject(url, "imageURL");
            }
        }
        row.setObject(service, "svc_info");
        row.setObject(info, "evt_info");
        // The table works with index paths, so the list position is translated first. Just this
        // one row is replaced and reloaded, and the search ends with it.
        const GuideIndexPath path = view->favoritesIndexToIndexPath(index);
        view->replaceFavoriteAtIndexPath(path, Value(row));
        view->tableReloadRowsAtIndexPaths({path});
        return;
    }
}

void GuideDelegate::showDISHDVRPlayCommandForItem(const Value& item, const Value& /*device*/) {
    // The buttons carry no more than an option number, so the recording waits here until
    // dishDVRPlayCommand picks it up.
    dvrPlayItem_ = item;
    MutableArray buttons = MutableArray::make();
    for (const DISHPlayOption& option : dishPlayOptions)
        buttons.addObject(Value(Dictionary::make(
            {{"message", option.label}, {"type", 1}, {"action", Dictionary::make({{"guide", "dishDVRPlayCommand"}, {"option", option.option}})}})));
    // Cancel has no action, so tapping it does not lead to dishDVRPlayCommand.
    buttons.addObject(Value(Dictionary::make({{"message", "Cancel"}, {"type", 3}})));
    TovrinApplication::shared().showActionSheetButtons(buttons.copy(), "Select to Resume or Play from start, and whether to activate AutoHop.",
                                                       "DISH Play Options");
}

// Plays the recording kept by showDISHDVRPlayCommandForItem, which must have run first. Each way
// out clears it, so a second call without a new choice sends nothing.
void GuideDelegate::dishDVRPlayCommand(std::int64_t option, const Value& target) {
    const Value info = dvrPlayItem_.objectForKey("dvr_info");
    const std::optional<Dictionary> record = target.asDictionary();
    const auto controller = record ? TovrinApplication::shared().controllerForDevice(target) : nullptr;
    if (!controller || info.isNil()) {
        dvrPlayItem_ = Value();
        return;
    }
    const Dictionary priority = Dictionary::make({{"priority", 100}});
    // Without a stored connection ID the device is woken and attached to before playing: the old
    // connection is closed, then power and attach go out in that order, with one second and half a
    // second after them.
    if (DeviceStatus::sharedDeviceStatus().statusObjectForDevice(target, "dishConnectionID").isNil()) {
        controller->close(false);
        controller->sendCommand("POWER ON", *record, CommandSendOptions{.postDelay = 1.0}, std::nullopt, priority);
        controller->sendCommand(".ATTACH STATUS", *record, CommandSendOptions{.postDelay = 0.5}, std::nullopt, priority);
    }
    // Stays in force when the option matches no row of the table, so an unknown number still plays
    // the recording.
    std::string command = ".PLAY STATUS";
    for (const DISHPlayOption& choice : dishPlayOptions)
        if (choice.option == option) command = choice.command;
    // Fields missing from dvr_info are sent as empty strings, so the command gets all three
    // parameters in any case.
    const Dictionary params = Dictionary::make({{"param", textFromValue(info.objectForKey("dvr_id")).value_or("")},
                                                {"param2", textFromValue(info.objectForKey("type")).value_or("")},
                                                {"param3", textFromValue(info.objectForKey("src")).value_or("")}});
    controller->sendCommand(command, *record, CommandSendOptions{}, params, priority);
    dvrPlayItem_ = Value();
}
