// DACP replies: the walk over a reply body, front to back with the one DMAP reader, and the results
// it leads to by reply kind (feedback, device status, the parser's lists and the follow-up
// requests that lead a library from its login to its playlists).
#include <algorithm>
#include <array>
#include <optional>

#include "config/DeviceStatus.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "feedback/DMAPTaggedItems.h"
#include "feedback/FeedbackActivityState.h"
#include "foundation/DataHelpers.h"
#include "foundation/StringDisplay.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "medialibrary/DACPLibrary.h"
#include "net/FileCache.h"
#include "platform/Format.h"
#include "platform/PropertyListSerialization.h"

namespace {

// Reply kinds, set by the last container that has one.
enum DACPReplyKind {
    // The walk starts with this kind, and a reply that ends with it leads to no results in
    // dacpResults.
    DACPReplyNone = 0,
    DACPReplyStatus = 1,
    DACPReplyGetProperty = 2,
    // Server info is written to the device status during the walk, so dacpResults has no case for
    // it.
    DACPReplyServerInfo = 3,
    DACPReplyControlPrompt = 4,
    DACPReplyDatabase = 5,
    DACPReplyDatabaseSongs = 6,
    DACPReplyPlaylist = 7,
    DACPReplySpeakers = 8,
    DACPReplyBonjour = 9,
    DACPReplyArtists = 10,
    DACPReplyAlbums = 11,
    DACPReplyComposers = 12,
    DACPReplyGenres = 13,
    DACPReplyTrackList = 14,
};

struct DACPReplyWalkState {
    int kind = DACPReplyNone;
    // Set by a container from the listing table and not cleared again during the walk. The list
    // and item containers are ignored or handled differently without it.
    bool listing = false;
    bool browse = false;
    // The item being filled. An item has no end marker, so it moves to currentList when the next
    // one opens or when the walk ends.
    std::optional<DACPListingItem> currentItem;
    std::optional<DACPListingItems> currentList;
    // Exists from the second list container on. After the walk a reply has either its one list in
    // currentList or its several lists here, and dacpPlaylistResults tells the two apart that way.
    std::optional<std::vector<DACPListingItems>> lists;
    // A key from cmce that still waits for its cmcv value.
    std::optional<std::string> pendingStatusKey;
    std::uint32_t totalCount = 0;
    // Stays 0 until a play state with a known number arrives; dacpStatusResults uses that 0 to
    // recognise an idle Apple TV.
    std::int64_t playState = 0;
    std::int64_t shuffleState = 0;
    std::int64_t repeatState = 0;
    DACPNowPlayingTexts texts;
    std::optional<MutableDictionary> nowPlaying;
    std::optional<std::int64_t> mediaKind;
    // -1 marks a time that was not received, because 0 is a valid time.
    std::int64_t remainingSeconds = -1;
    std::int64_t totalSeconds = -1;
    // Volume and mute are set together from one cmvo value, so they are either both present or
    // both absent.
    std::optional<std::int64_t> volume;
    std::optional<std::int64_t> mute;
};

// Holds references to the arguments of dacpFeedback, so it must not outlive that call or be kept
// by a delayed callback.
struct DACPReplyContext {
    const Bytes& data;
    const std::string& command;
    const Dictionary& params;
    CommandController& controller;
    const Dictionary& device;
    bool proxy;
};

// The tags a listing stores per reply kind.
constexpr std::array kDACPSongTags = {
    dmapTag("mcti"), dmapTag("mper"), dmapTag("miid"), dmapTag("minm"), dmapTag("aeMK"), dmapTag("aeMk"), dmapTag("asaa"), dmapTag("asal"), dmapTag("asar"), dmapTag("asdb"), dmapTag("asur"),
    dmapTag("asrs"), dmapTag("aslr"), dmapTag("asas"), dmapTag("astm"), dmapTag("asyr"), dmapTag("asfm"), dmapTag("asdc"), dmapTag("asdn"), dmapTag("astc"), dmapTag("astn"), dmapTag("asdr"),
    dmapTag("aeHV"), dmapTag("ashp"), dmapTag("aspc"), dmapTag("asdt"), dmapTag("ascn"), dmapTag("aslc"), dmapTag("asbr"), dmapTag("ascm"), dmapTag("asco"), dmapTag("ascp"), dmapTag("asgn"),
    dmapTag("asbt"), dmapTag("ascd"), dmapTag("ascs"), dmapTag("asvc"), dmapTag("asct"), dmapTag("ascr"), dmapTag("askp"), dmapTag("ases"), dmapTag("aeHD"), dmapTag("aeSN"), dmapTag("aeES"),
    dmapTag("aeSU"), dmapTag("aeEN"), dmapTag("aeMX"), dmapTag("aeNN"), dmapTag("aeCR"), dmapTag("mdst")};
constexpr std::array kDACPDatabaseTags = {dmapTag("mper"), dmapTag("miid"), dmapTag("minm"), dmapTag("mimc"), dmapTag("mctc"), dmapTag("aeCs")};
constexpr std::array kDACPPlaylistTags = {dmapTag("mper"), dmapTag("miid"), dmapTag("minm"), dmapTag("mimc"), dmapTag("abpl"),
                                          dmapTag("aeSP"), dmapTag("aePS"), dmapTag("aeSG"), dmapTag("aprm"), dmapTag("aeRf")};
constexpr std::array kDACPSpeakerTags = {dmapTag("minm"), dmapTag("cmvo"), dmapTag("caia"), dmapTag("caip"), dmapTag("msma")};
constexpr std::array kDACPBonjourTags = {dmapTag("cmbd"), dmapTag("cmbs"), dmapTag("cmbt"), dmapTag("cmbm")};
constexpr std::array kDACPArtistTags = {dmapTag("mper"), dmapTag("miid"), dmapTag("minm"), dmapTag("mimc"), dmapTag("agac"), dmapTag("asri"), dmapTag("mgds")};
constexpr std::array kDACPAlbumTags = {dmapTag("mper"), dmapTag("miid"), dmapTag("minm"), dmapTag("mimc"), dmapTag("asaa"), dmapTag("mgds")};

template <std::size_t N>
bool dacpHasTag(const std::array<std::uint32_t, N>& tags, std::uint32_t tag) {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// The filter for dacpApplyListingData: a tag that is not named for the current kind is dropped. To
// keep a new field of a listing, its tag has to be added to the array for that kind.
bool dacpStoresTag(int kind, std::uint32_t tag) {
    switch (kind) {
    case DACPReplyDatabase: return dacpHasTag(kDACPDatabaseTags, tag);
    case DACPReplyDatabaseSongs: return dacpHasTag(kDACPSongTags, tag);
    case DACPReplyPlaylist: return dacpHasTag(kDACPPlaylistTags, tag);
    case DACPReplySpeakers: return dacpHasTag(kDACPSpeakerTags, tag);
    case DACPReplyBonjour: return dacpHasTag(kDACPBonjourTags, tag);
    case DACPReplyArtists: return dacpHasTag(kDACPArtistTags, tag);
    case DACPReplyAlbums: return dacpHasTag(kDACPAlbumTags, tag);
    // Track lists take the song tags plus asai, which a plain song listing drops.
    case DACPReplyTrackList: return dacpHasTag(kDACPSongTags, tag) || tag == dmapTag("asai");
    default: return false;
    }
}

// Milliseconds to whole seconds, halves up.
std::int64_t dacpRoundedSeconds(std::uint64_t milliseconds) {
    // 1499 milliseconds give 1 second and 1500 give 2. Testing the remainder avoids adding 500
    // first, which could overflow for very large values.
    return static_cast<std::int64_t>(milliseconds / 1000 + (milliseconds % 1000 > 499 ? 1 : 0));
}

void dacpSetStatus(const Value& value, const Dictionary& device, std::string_view key) {
    DeviceStatus::shared().setStatusObjectForDevice(value, device, key);
}

// Uses the controller that delivered the reply, so follow-up requests go out on the same
// connection rather than being looked up by device.
void dacpSendOnConnection(const DACPReplyContext& reply, const std::string& name, const std::optional<Dictionary>& params = std::nullopt) {
    reply.controller.sendCommand(name, reply.device, params);
}

// The body is walked flat: a container changes the walk state, and its content then arrives as the
// next items of the same loop. No nesting depth is kept, so state set here lasts until another
// container changes it.
void dacpApplyContainer(DMAPItemReader& reader, const DMAPItem& item, DACPReplyWalkState& walk) {
    static constexpr std::pair<std::uint32_t, int> kKinds[] = {
        {dmapTag("cmst"), DACPReplyStatus},    {dmapTag("cmgt"), DACPReplyGetProperty}, {dmapTag("msrv"), DACPReplyServerInfo},
        {dmapTag("abcp"), DACPReplyComposers}, {dmapTag("abgn"), DACPReplyGenres},
    };
    static constexpr std::pair<std::uint32_t, int> kListingKinds[] = {
        {dmapTag("cmcp"), DACPReplyControlPrompt}, {dmapTag("avdb"), DACPReplyDatabase},  {dmapTag("adbs"), DACPReplyDatabaseSongs},
        {dmapTag("aply"), DACPReplyPlaylist},      {dmapTag("casp"), DACPReplySpeakers},  {dmapTag("cmbu"), DACPReplyBonjour},
        {dmapTag("agar"), DACPReplyArtists},       {dmapTag("agal"), DACPReplyAlbums},    {dmapTag("apso"), DACPReplyTrackList},
    };
    // A later container with a kind replaces an earlier one. The kinds in this table do not switch
    // listing on, so items inside them open no records.
    for (const auto& [tag, kind] : kKinds) {
        if (item.tag == tag) walk.kind = kind;
    }
    for (const auto& [tag, kind] : kListingKinds) {
        if (item.tag == tag) {
            walk.kind = kind;
            walk.listing = true;
        }
    }
    if (item.tag == dmapTag("abro")) {
        walk.browse = true;
    } else if (item.tag == dmapTag("mlcl")) {
        // A list container outside a listing or browse reply is ignored, which leaves currentList
        // unset.
        if (!walk.listing && !walk.browse) return;
        // The first list stays in currentList alone; lists is created when a second list container
        // shows that the reply has more than one.
        if (walk.currentList) {
            if (!walk.lists) walk.lists.emplace();
            walk.lists->push_back(std::move(*walk.currentList));
        }
        walk.currentList.emplace();
    } else if (item.tag == dmapTag("mlit")) {
        if (walk.listing) {
            // Opening an item closes the one before it. With no list open the earlier item is not
            // kept.
            if (walk.currentItem && walk.currentList) walk.currentList->push_back(std::move(*walk.currentItem));
            walk.currentItem.emplace();
        } else if (walk.browse) {
            if (!walk.currentList) walk.currentList.emplace();
            const auto text = reader.nextBrowseString(item);
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextParser, "dacp feedback: dropping browse string: \"%@\"", text.value_or(""));
        }
    } else if (item.tag == dmapTag("mdcl")) {
        if (!walk.listing) return;
        // This container may come without a list container around it, so the list is created here
        // on first use. The texts of a keyboard prompt are collected in items opened this way.
        if (!walk.currentList) walk.currentList.emplace();
        if (walk.currentItem) walk.currentList->push_back(std::move(*walk.currentItem));
        walk.currentItem.emplace();
    }
}

// Collects the values of a status reply in the walk state. Play, shuffle and repeat states of a
// non-proxy device are also reported at once, while the track and its times wait for
// dacpStatusResults, which needs them together.
void dacpApplyStatusData(DACPLibrary& library, const DACPReplyContext& reply, std::uint32_t tag, const DACPData& data,
                         DACPReplyWalkState& walk) {
    CommandParser& parser = library.parser();
    const std::uint64_t number = data.numericData().asUnsigned().value_or(0);
    const Value device(reply.device);
    // Creates the record on first use, so an unset nowPlaying means that no tag for it arrived.
    // dacpStatusResults relies on that difference.
    auto nowPlaying = [&]() -> MutableDictionary& {
        if (!walk.nowPlaying) walk.nowPlaying = MutableDictionary::make();
        return *walk.nowPlaying;
    };
    if (tag == dmapTag("caps")) {
        // Pairs of received number and reported state: 2 becomes 3, which dacpStatusResults treats
        // as stopped, and 4 becomes 1. An unlisted number keeps the previous state, and that state
        // is reported again.
        static constexpr std::pair<std::uint64_t, std::int64_t> kPlayStates[] = {{2, 3}, {3, 2}, {4, 1}, {5, 4}, {6, 5}};
        for (const auto& [dacp, state] : kPlayStates) {
            if (number == dacp) walk.playState = state;
        }
        if (!reply.proxy) parser.incPlayState(walk.playState, device);
    } else if (tag == dmapTag("cash")) {
        // A number above 1 leaves the state as it was, but the state is still reported.
        if (number <= 1) walk.shuffleState = static_cast<std::int64_t>(number);
        if (!reply.proxy) parser.incShuffleState(walk.shuffleState, device);
    } else if (tag == dmapTag("carp")) {
        // The values 1 and 2 change places between the reply and the parser, and 0 stays 0. Other
        // numbers keep the earlier state.
        if (number == 0) walk.repeatState = 0;
        if (number == 1) walk.repeatState = 2;
        if (number == 2) walk.repeatState = 1;
        if (!reply.proxy) parser.incRepeatState(walk.repeatState, device);
    } else if (tag == dmapTag("canp")) {
        // The ids are read as four bytes each. A body under 16 bytes adds none of them but still
        // creates the record, so the track no longer counts as missing.
        if (!reply.proxy && data.binaryData().asData()) DACPLibrary::dacpNowPlayingAddNowPlayingIDs(nowPlaying(), *data.binaryData().asData());
    } else if (tag == dmapTag("cann")) {
        walk.texts.track = data.stringData().asString();
    } else if (tag == dmapTag("cana")) {
        walk.texts.artist = data.stringData().asString();
    } else if (tag == dmapTag("canl")) {
        walk.texts.album = data.stringData().asString();
    } else if (tag == dmapTag("cang")) {
        walk.texts.genre = data.stringData().asString();
    } else if (tag == dmapTag("asai")) {
        nowPlaying().setObject(data.numericData(), "albumPersistentId");
    } else if (tag == dmapTag("ceNR")) {
        if (const auto name = data.stringData().asString()) nowPlaying().setObject(*name, "radioName");
    } else if (tag == dmapTag("cmmk")) {
        walk.mediaKind = static_cast<std::int64_t>(number);
    } else if (tag == dmapTag("cant")) {
        // Both times arrive in milliseconds and are rounded separately before dacpStatusResults
        // subtracts one from the other.
        walk.remainingSeconds = dacpRoundedSeconds(number);
    } else if (tag == dmapTag("cast")) {
        walk.totalSeconds = dacpRoundedSeconds(number);
    } else if (tag == dmapTag("ceSD")) {
        Error error;
        const auto body = data.binaryData().asData();
        if (!body || PropertyListSerialization::propertyListWithData(*body, PropertyListMutability::Immutable, nullptr, &error).isNil()) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "dacp feedback: could not deserialize binary property list %@", error.description);
        }
    }
}

void dacpApplyListingData(const DACPReplyContext& reply, std::uint32_t tag, const DACPData& data, DACPReplyWalkState& walk) {
    // A value needs an open item to belong to; one that comes before the first item is dropped.
    if (!dacpStoresTag(walk.kind, tag) || !walk.currentItem) return;
    // The numeric form is preferred, and the text form is used when the data has no number. A
    // value with neither is not stored.
    if (data.numericData()) walk.currentItem->setValueForTag(data.numericData(), tag);
    else if (data.stringData()) walk.currentItem->setValueForTag(data.stringData(), tag);
    (void)reply;
}

void dacpApplyData(DACPLibrary& library, const DACPReplyContext& reply, std::uint32_t tag, const DACPData& data,
                   DACPReplyWalkState& walk) {
    // The total count and the login id are handled before the switch, because they do not depend
    // on the kind of reply.
    if (tag == dmapTag("mtco")) {
        walk.totalCount = static_cast<std::uint32_t>(data.numericData().asUnsigned().value_or(0));
        return;
    }
    if (tag == dmapTag("mlid")) {
        // The session id is put on the controller before the two requests below go out through it.
        reply.controller.setLoginSessionID(DACPLibrary::decimal32Text(data.numericData()));
        if (DACPLibrary::dacpIsiTunes(Value(reply.device))) {
            // Server info is requested before the databases because dacpDatabaseResults finds an
            // iTunes library's database by comparing names with the stored serverName.
            dacpSendOnConnection(reply, ".SERVER INFO STATUS");
            dacpSendOnConnection(reply, ".DATABASE STATUS");
        }
        return;
    }
    switch (walk.kind) {
    case DACPReplyStatus:
        dacpApplyStatusData(library, reply, tag, data, walk);
        return;
    case DACPReplyGetProperty:
        if (tag == dmapTag("cmvo")) {
            std::int64_t volume = data.numericData().asInteger().value_or(0);
            // Values from 2 to 51 are lowered by one: 2 becomes 1 and 51 becomes 50, while 0, 1
            // and 52 stay as they are.
            if (volume >= 2 && volume <= 51) --volume;
            walk.volume = volume;
            walk.mute = volume == 0 ? 1 : 0;
        }
        return;
    case DACPReplyServerInfo:
        if (tag == dmapTag("minm") && data.stringData()) dacpSetStatus(data.stringData(), reply.device, "serverName");
        if (tag == dmapTag("mpro") && data.numericData()) dacpSetStatus(data.numericData(), reply.device, "serverVersion");
        return;
    case DACPReplyControlPrompt:
        // The prompt id is written when it differs from the stored one, so an unchanged prompt
        // does not touch the status.
        if (tag == dmapTag("miid") && data.numericData() && !(DACPLibrary::libraryStatus(Value(reply.device), "keyboardControlPromptID") == data.numericData())) {
            dacpSetStatus(data.numericData(), reply.device, "keyboardControlPromptID");
        } else if (tag == dmapTag("cmce")) {
            walk.pendingStatusKey = data.stringData().asString();
        } else if (tag == dmapTag("cmcv")) {
            // A value is kept only together with its key and an open item. The key is cleared
            // afterwards in either case, so a second cmcv without a new cmce adds nothing.
            if (walk.pendingStatusKey && walk.currentItem)
                walk.currentItem->texts.emplace_back(*walk.pendingStatusKey, data.stringData().asString().value_or(""));
            walk.pendingStatusKey.reset();
        }
        return;
    default:
        dacpApplyListingData(reply, tag, data, walk);
        return;
    }
}

// aeCD in a song or track listing: the chapters, or the body logged as an error.
void dacpApplyChapterData(const DACPData& data, DACPReplyWalkState& walk) {
    const auto body = data.binaryData().asData();
    // A missing body gives a nil value, whose count of 0 leads to the same log entry as a body
    // without chapters.
    const Value chapters = body ? DACPLibrary::dacpChapterData(body->data(), body->size()) : Value();
    if (chapters.count() > 0) {
        if (walk.currentItem) walk.currentItem->setValueForTag(chapters, dmapTag("aeCD"));
        return;
    }
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "dacp feedback: error processing chapter data %@", stringWithHexData(body ? *body : Bytes()));
}

// Reads the body once from front to back, then closes whatever is still open so that dacpResults
// sees finished texts, items and lists.
void dacpWalk(DACPLibrary& library, const DACPReplyContext& reply, DACPReplyWalkState& walk) {
    DMAPItemReader reader(reply.data);
    // The body of the loop runs at least once, so an empty reply fails at its first header and is
    // logged as short. Empty Apple TV replies reach this point on purpose.
    do {
        const auto item = reader.nextHeader();
        if (!item) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextParser, "dacp feedback: warning: short response received for command %@ %@", reply.command,
                             Value(reply.params));
            // A short body ends the walk but not the handling: what was read so far is still
            // closed below and passed on to dacpResults.
            break;
        }
        // A key followed by something other than its value gets an empty text. This has to happen
        // before the container is applied, since a new container may close the item that the key
        // belongs to.
        if (walk.kind == DACPReplyControlPrompt && item->tag != dmapTag("cmcv") && walk.pendingStatusKey && !walk.pendingStatusKey->empty() &&
            walk.currentItem) {
            walk.currentItem->texts.emplace_back(*walk.pendingStatusKey, "");
            walk.pendingStatusKey.reset();
        }
        if (dacpIsContainerTag(item->tag)) {
            dacpApplyContainer(reader, *item, walk);
            // In a do loop continue goes to the remaining() test, so a container at the very end
            // of the body still ends the walk.
            continue;
        }
        std::shared_ptr<DACPData> data;
        if (!reader.nextData(*item, data) || !data) continue;
        // Chapters are taken out here because aeCD is in none of the tag arrays, and dacpApplyData
        // would drop it.
        if (item->tag == dmapTag("aeCD") && (walk.kind == DACPReplyDatabaseSongs || walk.kind == DACPReplyTrackList)) {
            dacpApplyChapterData(*data, walk);
            continue;
        }
        dacpApplyData(library, reply, item->tag, *data, walk);
    } while (reader.remaining() > 0);

    DACPNowPlayingTexts& texts = walk.texts;
    // One received text turns the missing ones into empty strings, so later code finds four texts
    // or none. A track without an album thus compares as having an empty album instead of as
    // incomplete.
    if (texts.track || texts.artist || texts.album || texts.genre) {
        for (auto* text : {&texts.track, &texts.artist, &texts.album, &texts.genre}) {
            if (!*text) *text = std::string();
        }
    }
    if (walk.listing) {
        // No further container follows to close the last item, so it is added here; without this
        // the final entry of a listing would be lost.
        if (walk.currentItem && walk.currentList) walk.currentList->push_back(std::move(*walk.currentItem));
        walk.currentItem.reset();
        if (walk.lists) {
            if (walk.currentList) walk.lists->push_back(std::move(*walk.currentList));
            // Clearing currentList makes it exclusive with lists, which is what
            // dacpPlaylistResults tests first.
            walk.currentList.reset();
        }
    }
}

// The items of the current list (none when there is no list), without copying them.
const DACPListingItems& dacpCurrentItems(const DACPReplyWalkState& walk) {
    // The function returns a reference, so the empty case needs a list that outlives the call.
    static const DACPListingItems none;
    return walk.currentList ? *walk.currentList : none;
}

// Listing items as records keyed by tag name, for the log and the browse lists.
Value dacpListingItemsValue(const DACPListingItems& items) {
    auto list = MutableArray::make();
    for (const DACPListingItem& item : items) {
        auto record = MutableDictionary::make();
        for (const auto& [tag, value] : item.tags) record.setObject(value, DMAPItemReader::tagName(tag));
        list.addObject(record);
    }
    return list;
}

Value dacpListsValue(const std::vector<DACPListingItems>& lists) {
    auto all = MutableArray::make();
    for (const DACPListingItems& list : lists) all.addObject(dacpListingItemsValue(list));
    return all;
}

// Without a list this is nil rather than an empty array, so receivers can tell a reply that had no
// list from one whose list was empty.
Value dacpCurrentListValue(const DACPReplyWalkState& walk) { return walk.currentList ? dacpListingItemsValue(*walk.currentList) : Value(); }

// --- Results ---

void dacpFollowUpRequests(DACPLibrary& library, const DACPReplyContext& reply) {
    const Value device(reply.device);
    const bool serverKnown = DACPLibrary::libraryStatus(Value(reply.device), "serverName") && DACPLibrary::libraryStatus(Value(reply.device), "serverVersion");
    if (DACPLibrary::dacpIsiTunes(device)) {
        if (!serverKnown) dacpSendOnConnection(reply, ".SERVER INFO STATUS");
        // The playlists request needs the database id as its param, so until the id is known the
        // databases are requested instead.
        if (const Value databaseId = DACPLibrary::libraryStatus(Value(reply.device), "databaseId")) {
            dacpSendOnConnection(reply, ".PLAYLISTS STATUS", Dictionary::make({{"param", DACPLibrary::decimal32Text(databaseId)}}));
        } else {
            dacpSendOnConnection(reply, ".DATABASE STATUS");
        }
        if (!reply.proxy) dacpSendOnConnection(reply, ".AIRPLAY STATUS");
    } else if (DACPLibrary::dacpIsAppleTV(device)) {
        // This asks about the guide device, not the device that sent the reply; reply.proxy covers
        // the latter.
        const bool guideProxy = library.dacpIsProxyDAAP();
        const Value guideDevice = library.parser().guideDevice();
        auto guideHas = [&](std::string_view key) { return DeviceStatus::shared().statusObjectForDevice(guideDevice, key).isNil() == false; };
        if (!serverKnown) dacpSendOnConnection(reply, ".SERVER INFO STATUS");
        const Value databaseId = DACPLibrary::libraryStatus(Value(reply.device), "databaseId");
        if (!databaseId) {
            // When the guide is a proxy, the Apple TV's own database is requested once the guide
            // device has a database id.
            if (!guideProxy || guideHas("databaseId")) dacpSendOnConnection(reply, ".DATABASE STATUS");
        } else if (!DACPLibrary::libraryStatus(Value(reply.device), "basePlaylistId")) {
            if (!guideProxy || guideHas("basePlaylistId"))
                dacpSendOnConnection(reply, ".PLAYLISTS STATUS", Dictionary::make({{"param", DACPLibrary::decimal32Text(databaseId)}}));
        }
        dacpSendOnConnection(reply, ".SERVER KEYBOARD STATUS");
    }
}

// Turns the collected status into now-playing records, progress and tuner updates, and ends with
// the follow-up requests on every path.
void dacpStatusResults(DACPLibrary& library, const DACPReplyContext& reply, DACPReplyWalkState& walk) {
    CommandParser& parser = library.parser();
    const Value device(reply.device);
    // A proxy's own playback is not reported; its status replies serve to load the library
    // information.
    if (reply.proxy) {
        dacpFollowUpRequests(library, reply);
        return;
    }
    const DACPNowPlayingTexts& texts = walk.texts;
    const bool anyText = texts.track || texts.artist || texts.album || texts.genre;
    if (DACPLibrary::dacpIsAppleTV(device)) {
        // No texts, no record and no known play state mean that nothing is playing, so the device
        // is reported as stopped with state 3 and its track data and progress are cleared.
        if (!anyText && !walk.nowPlaying && walk.playState == 0) {
            DeviceStatus::shared().removeStatusObjectForDevice(device, "nowPlaying");
            DeviceStatus::shared().removeStatusObjectForDevice(device, "nowPlayingTrackInfo");
            parser.incPlayState(3, device);
            parser.incProgressElapsed(0, device);
            parser.incProgressTotal(0, device);
            parser.incProgressChapters(Value(), device);
            dacpFollowUpRequests(library, reply);
            return;
        }
        if (!walk.nowPlaying) walk.nowPlaying = MutableDictionary::make();
        // The texts become part of the Apple TV record, so the comparison with the stored record
        // also notices a new title when the ids are unchanged.
        DACPLibrary::dacpNowPlayingAddTrack(*walk.nowPlaying, texts);
    }
    const Value stored = DACPLibrary::libraryStatus(Value(reply.device), "nowPlaying");
    const bool stopped = walk.playState == 3;
    if (stopped) {
        DeviceStatus::shared().removeStatusObjectForDevice(device, "nowPlaying");
        DeviceStatus::shared().removeStatusObjectForDevice(device, "nowPlayingTrackInfo");
    } else {
        const Value current = walk.nowPlaying ? Value(walk.nowPlaying->copy()) : Value();
        // The artwork is requested when the record has changed, not with every status reply for
        // the same track.
        if (!(current == stored)) {
            if (walk.nowPlaying) {
                dacpSetStatus(current, reply.device, "nowPlaying");
                dacpSendOnConnection(reply, ".NOW PLAYING ARTWORK STATUS");
            } else {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "dacp feedback: error: missing nowPlaying for playState: %ld, feed: %@",
                                 walk.playState, stringWithHexData(reply.data));
            }
        }
        // Elapsed time is derived from the two received times, so both are needed: 200 seconds in
        // total with 150 remaining give 50. If one is missing, both are reported as 0.
        const bool progressKnown = walk.remainingSeconds >= 0 && walk.totalSeconds >= 0;
        parser.incProgressElapsed(progressKnown ? walk.totalSeconds - walk.remainingSeconds : 0, device);
        parser.incProgressTotal(progressKnown ? walk.totalSeconds : 0, device);
        // True means that the tuner record was replaced. The details of the new track are then
        // requested, and the chapters are cleared until dacpDatabaseSongsResults reports new ones.
        if (library.dacpTunerUpdateForTrack(texts)) {
            // The request needs both ids, and an Apple TV is not asked for these details.
            if (!DACPLibrary::dacpIsAppleTV(device) && walk.nowPlaying && walk.nowPlaying->objectForKey("databaseId") &&
                walk.nowPlaying->objectForKey("trackId")) {
                dacpSendOnConnection(reply, ".NOW PLAYING STATUS",
                                     Dictionary::make({{"param", DACPLibrary::decimal32Text(walk.nowPlaying->objectForKey("databaseId"))},
                                                       {"param2", DACPLibrary::decimal32Text(walk.nowPlaying->objectForKey("trackId"))}}));
            }
            parser.incProgressChapters(Value(), device);
        }
    }
    // Reached for stopped devices too, but not for the idle Apple TV that returned earlier.
    if (walk.mediaKind) parser.incMediaKind(DACPLibrary::mediaKindFromDACPMediaKind(*walk.mediaKind), device);
    dacpFollowUpRequests(library, reply);
}

void dacpGetPropertyResults(DACPLibrary& library, const DACPReplyContext& reply, const DACPReplyWalkState& walk) {
    // Without a cmvo value in the reply there is nothing to report.
    if (reply.proxy || !walk.volume || !walk.mute) return;
    // The activity's receiver mute is not among what a parser reads of its activity, so the
    // library's mute follows its volume: a mute is reported only when the volume is 0.
    CommandParser& parser = library.parser();
    parser.incVolume(static_cast<double>(*walk.volume), 0, Value(reply.device));
    if (*walk.mute != 0) parser.incMute(*walk.mute, 0, Value(reply.device));
}

void dacpControlPromptResults(DACPLibrary& library, const DACPReplyContext& reply, const DACPReplyWalkState& walk) {
    bool sessionChanged = false;
    for (const DACPListingItem& item : dacpCurrentItems(walk)) {
        for (const auto& [key, value] : item.texts) {
            if (key == "kKeybMsgKey_SessionID") {
                // The old id must be read before the new one is written, or the comparison below
                // could not see a change.
                const Value before = DACPLibrary::libraryStatus(Value(reply.device), "keyboardSessionID");
                dacpSetStatus(value, reply.device, "keyboardSessionID");
                // A new session counts as a change while the keyboard is open; otherwise the id is
                // just stored.
                if (DACPLibrary::libraryStatus(Value(reply.device), "isKeyboardOpen").asBool().value_or(false) && !(before == Value(value))) sessionChanged = true;
            } else if (key == "kKeybMsgKey_MessageType") {
                char* end = nullptr;
                std::strtoll(value.c_str(), &end, 10);
                // Text after the number, as in "12a", leaves end before the terminator. Empty text
                // is tested separately, because there end already points at the terminator.
                if (value.empty() || *end != '\0') {
                    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "dacp feedback: error: non-integer keyboard message type");
                }
            }
        }
    }
    // Done after the loop so that several changed items lead to one update. The prompt id was
    // stored during the walk, so the controller receives the current one, and the keyboard text
    // starts again from empty.
    if (sessionChanged) {
        reply.controller.setKeyboardControlPromptID(DACPLibrary::libraryStatus(Value(reply.device), "keyboardControlPromptID").asInteger());
        library.parser().incKeyboardString(Value(std::string()), Value(reply.device));
    }
    // Checks the stored id, not just this reply, so a prompt without a session id is not logged
    // while an earlier id is still known.
    if (DACPLibrary::libraryStatus(Value(reply.device), "keyboardSessionID").asString().value_or("").empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "dacp feedback: error: missing keyboard session ID");
    }
}

void dacpDatabaseResults(const DACPReplyContext& reply, const DACPReplyWalkState& walk) {
    const DACPListingItems& items = dacpCurrentItems(walk);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "dacp feedback: found databases: (%u) %@", items.size(), dacpListingItemsValue(items));
    auto setDatabase = [&](const DACPListingItem& item) {
        dacpSetStatus(item.valueForTag(dmapTag("miid")), reply.device, "databaseId");
        dacpSetStatus(item.valueForTag(dmapTag("mper")), reply.device, "databasePersistentId");
    };
    if (DACPLibrary::dacpIsAppleTV(Value(reply.device))) {
        // On an Apple TV the first database that carries an aeCs value is taken, whatever its
        // name; the break keeps later ones from replacing it.
        for (const DACPListingItem& item : items) {
            if (item.valueForTag(dmapTag("aeCs"))) {
                setDatabase(item);
                break;
            }
        }
        return;
    }
    for (const DACPListingItem& item : items) {
        const Value name = item.valueForTag(dmapTag("minm"));
        // The library's own database has the same name as the server. While serverName is unknown
        // nothing matches, the database id stays unset, and dacpFollowUpRequests asks again.
        if (name && name == DACPLibrary::libraryStatus(Value(reply.device), "serverName")) {
            // The radio entry is a second database in the same listing, kept under its own status
            // keys so that it does not replace the library's ids. It needs server version 131082
            // or later and a nonzero mctc.
            setDatabase(item);
        } else if (DACPLibrary::libraryStatus(Value(reply.device), "serverVersion").asUnsigned().value_or(0) >= 131082 && name == Value("iTunes Radio") &&
                   item.valueForTag(dmapTag("mctc")).asUnsigned().value_or(0) != 0) {
            dacpSetStatus(item.valueForTag(dmapTag("miid")), reply.device, "iTunesRadioPlaylistId");
            dacpSetStatus(item.valueForTag(dmapTag("mper")), reply.device, "iTunesRadioPlaylistPersistentId");
            dacpSetStatus(item.valueForTag(dmapTag("mctc")), reply.device, "iTunesRadioContainerCount");
        }
    }
}

void dacpDatabaseSongsResults(DACPLibrary& library, const DACPReplyContext& reply, const DACPReplyWalkState& walk) {
    // Other commands that bring this kind of listing are ignored here; browsing results arrive as
    // track lists instead.
    if (reply.command != ".NOW PLAYING STATUS") return;
    const Value nowPlaying = DACPLibrary::libraryStatus(Value(reply.device), "nowPlaying");
    const Array tracks = library.dacpTrackListFromListingItems(dacpCurrentItems(walk),
                                                               nowPlaying.objectForKey("trackId"),
                                                               nowPlaying.objectForKey("containerItemId"), reply.device);
    const Value first = tracks.firstObject();
    // An unchanged track ends here, so its chapters are not reported a second time.
    if (!first || first == DACPLibrary::libraryStatus(Value(reply.device), "nowPlayingTrackInfo")) return;
    dacpSetStatus(first, reply.device, "nowPlayingTrackInfo");
    const Value chapters = first.objectForKey("chapters");
    if (chapters.count() > 0) library.parser().incProgressChapters(chapters, Value(reply.device));
}

void dacpPlaylistResults(DACPLibrary& library, const DACPReplyContext& reply, const DACPReplyWalkState& walk) {
    CommandParser& parser = library.parser();
    // The param of the request is read back as a signed 32-bit number, so 4294967295 becomes -1
    // and a missing param becomes 0.
    const Value containerId(static_cast<std::int64_t>(static_cast<std::int32_t>(
        std::strtoll(reply.params.stringForKey("param").value_or("0").c_str(), nullptr, 10))));
    if (!walk.currentList) {
        if (!walk.lists) return;
        // With exactly two lists the second one holds the stations, which are reported twice: once
        // filtered to the featured ones and once to the user's own.
        if (walk.lists->size() == 2) {
            const Array stations = library.dacpPlaylistsFromListingItems((*walk.lists)[1], containerId, reply.device);
            parser.incFeedbackType(DACPLibrary::dacpiTunesRadioFeaturedStationsFromAllStations(stations), FeedbackBrowserRadioFeatured,
                                   reply.command, reply.params, Value(reply.device));
            parser.incFeedbackType(DACPLibrary::dacpiTunesRadioMyStationsFromAllStations(stations), FeedbackBrowserRadioUserStations,
                                   reply.command, reply.params, Value(reply.device));
        } else {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "dacp feedback: found unexpected number of multiple listing containers %@",
                             dacpListsValue(*walk.lists));
        }
        return;
    }
    // Without a known database the list is neither stored nor reported, and a held command stays
    // in its queue.
    if (!DACPLibrary::libraryStatus(Value(reply.device), "databaseId")) return;
    DACPLibraryState& state = library.state();
    // The new list is stored before the held command is looked up in it. dacpPlayPlaylistItem also
    // searches this list for its fallback scope.
    state.dacpPlaylists = library.dacpPlaylistsFromListingItems(*walk.currentList, containerId, reply.device);
    parser.incFeedbackType(state.dacpPlaylists, FeedbackBrowserPlaylists, reply.command, reply.params, Value(reply.device));
    if (const Value base = DACPLibrary::dacpBasePlaylistIdFromListingItems(*walk.currentList)) dacpSetStatus(base, reply.device, "basePlaylistId");
    // A playlist command may have been held until the list was there. One command is taken per
    // reply, and it leaves the queue whether or not its playlist is found.
    if (state.dacpPlaylistCommandQueue.empty()) return;
    const Dictionary held = state.dacpPlaylistCommandQueue.front();
    state.dacpPlaylistCommandQueue.pop_front();
    for (const Value& playlist : state.dacpPlaylists.values()) {
        if (playlist.objectForKey("name") == held.objectForKey("param")) {
            library.dacpPlayPlaylist(*playlist.asDictionary());
            return;
        }
    }
    TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextParser, "dacp feedback: no playlist named %@, held command dropped", held.objectForKey("param"));
}

void dacpSpeakersResults(DACPLibrary& library, const DACPReplyContext& reply, const DACPReplyWalkState& walk) {
    if (reply.proxy) return;
    DACPLibraryState& state = library.state();
    const Array speakers = library.dacpSpeakersFromListingItems(dacpCurrentItems(walk), reply.device);
    if (!(Value(speakers) == Value(state.dacpSpeakers))) state.dacpSpeakers = speakers;
    // The state is reported after every speakers reply, even when the list is the same as before.
    library.parser().incAirPlayState(state.dacpSpeakers, Value(reply.device));
    if (state.dacpAirPlayCommandQueue.empty()) return;
    // The held command is copied before pop_front, which destroys the queue's own entry.
    const Dictionary held = state.dacpAirPlayCommandQueue.front();
    state.dacpAirPlayCommandQueue.pop_front();
    // The queue holds two commands that differ in name; anything other than the toggle sets the
    // named speaker alone.
    const bool toggle = held.stringForKey("name") == std::optional<std::string>(".AIRPLAY TOGGLE SET");
    for (const Value& speaker : state.dacpSpeakers.values()) {
        if (speaker.objectForKey("name") == held.objectForKey("param")) {
            if (toggle) library.dacpToggleSetAirPlaySpeaker(*speaker.asDictionary());
            else library.dacpSetAirPlaySpeaker(*speaker.asDictionary());
            return;
        }
    }
    TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextParser, "dacp feedback: no speaker named %@, held command dropped", held.objectForKey("param"));
}

// The same reply kind can carry a list or a count, so the command that was sent decides which is
// reported. Passing null as scopedCountCommand leaves out the scoped case.
void dacpCountOrList(DACPLibrary& library, const DACPReplyContext& reply, const DACPReplyWalkState& walk, const Value& list,
                     std::int32_t listCode, const char* countCommand, std::int32_t countCode, const char* scopedCountCommand,
                     std::int32_t scopedCountCode, const char* scopeKey, const char* countKey) {
    CommandParser& parser = library.parser();
    const Value device(reply.device);
    const Value count(static_cast<std::uint64_t>(walk.totalCount));
    // The spaces matter: ".ARTISTS COUNT STATUS" contains " COUNT ". A count command that matches
    // neither given name reports nothing.
    if (reply.command.find(" COUNT ") == std::string::npos) {
        parser.incFeedbackType(list, listCode, reply.command, reply.params, device);
    } else if (reply.command == countCommand) {
        parser.incFeedbackType(count, countCode, reply.command, reply.params, device);
    } else if (scopedCountCommand && reply.command == scopedCountCommand) {
        // A scoped count is sent with the param2 of its request, so the receiver knows which genre
        // or composer the number belongs to.
        parser.incFeedbackType(Dictionary::make({{scopeKey, reply.params.objectForKey("param2")}, {countKey, count}}), scopedCountCode,
                               reply.command, reply.params, device);
    }
}

void dacpTrackListResults(DACPLibrary& library, const DACPReplyContext& reply, const DACPReplyWalkState& walk) {
    const Value nowPlaying = DACPLibrary::libraryStatus(Value(reply.device), "nowPlaying");
    // No container item id is passed here, unlike for the now-playing details, so the current
    // track is given by its track id alone.
    const Array tracks = library.dacpTrackListFromListingItems(dacpCurrentItems(walk),
                                                               nowPlaying.objectForKey("trackId"), Value(), reply.device);
    const std::string& c = reply.command;
    // Matches the whole command name, with an optional second name for the proxy form. A command
    // without a match in the chain below reports nothing.
    auto is = [&](const char* plain, const char* proxy = nullptr) { return c == plain || (proxy && c == proxy); };
    CommandParser& parser = library.parser();
    const Value count(static_cast<std::uint64_t>(walk.totalCount));
    if (is(".MOVIES TRACK LIST STATUS", ".MOVIES PROXY TRACK LIST STATUS")) library.incDACPMoviesTrackList(tracks, reply.device);
    else if (is(".TV SHOWS TRACK LIST STATUS", ".TV SHOWS PROXY TRACK LIST STATUS")) library.incDACPTvShowsTrackList(tracks, reply.device);
    else if (is(".PODCASTS TRACK LIST STATUS", ".PODCASTS PROXY TRACK LIST STATUS")) library.incPodcastsTrackList(tracks, reply.device);
    else if (is(".ITUNESU TRACK LIST STATUS", ".ITUNESU PROXY TRACK LIST STATUS")) library.inciTunesUTrackList(tracks, reply.device);
    else if (is(".MUSIC VIDEOS TRACK LIST STATUS", ".MUSIC VIDEOS PROXY TRACK LIST STATUS")) library.incMusicVideosTrackList(tracks, reply.device);
    else if (is(".MUSIC VIDEOS COUNT STATUS")) parser.incFeedbackType(count, FeedbackBrowserMusicVideosCount, c, reply.params, Value(reply.device));
    else if (is(".AUDIOBOOKS TRACK LIST STATUS", ".AUDIOBOOKS PROXY TRACK LIST STATUS")) library.incAudiobooksTrackList(tracks, reply.device);
    else if (is(".AUDIOBOOKS COUNT STATUS")) library.incAudiobooksCount(walk.totalCount, reply.device);
    else if (is(".PLAYLIST TRACK LIST STATUS") || is(".SONGS STATUS") || is(".SONGS FOR ALBUM STATUS")) library.incDACPTrackList(tracks, reply.device);
    else if (is(".SONGS COUNT STATUS")) parser.incFeedbackType(count, FeedbackBrowserSongsCount, c, reply.params, Value(reply.device));
    else if (is(".MOVIES STATUS"))
        parser.incFeedbackType(library.dacpTrackListFromDACPTrackList(tracks, reply.device), FeedbackBrowserMovies, c, reply.params,
                               Value(reply.device));
    else if (is(".TV SHOWS STATUS"))
        parser.incFeedbackType(library.dacpTrackListFromDACPTrackList(library.dacpATVGetTVShowsFromTrackList(tracks), reply.device),
                               FeedbackBrowserTVShows, c, reply.params, Value(reply.device));
}

void dacpResults(DACPLibrary& library, const DACPReplyContext& reply, DACPReplyWalkState& walk) {
    switch (walk.kind) {
    case DACPReplyStatus: dacpStatusResults(library, reply, walk); break;
    case DACPReplyGetProperty: dacpGetPropertyResults(library, reply, walk); break;
    case DACPReplyControlPrompt: dacpControlPromptResults(library, reply, walk); break;
    case DACPReplyDatabase: dacpDatabaseResults(reply, walk); break;
    case DACPReplyDatabaseSongs: dacpDatabaseSongsResults(library, reply, walk); break;
    case DACPReplyPlaylist: dacpPlaylistResults(library, reply, walk); break;
    case DACPReplySpeakers: dacpSpeakersResults(library, reply, walk); break;
    case DACPReplyArtists:
        // The list is built before the call, even when the command turns out to be a count and the
        // list is not used.
        dacpCountOrList(library, reply, walk, library.dacpArtistsFromListingItems(dacpCurrentItems(walk), reply.device),
                        FeedbackBrowserArtists, ".ARTISTS COUNT STATUS", FeedbackBrowserArtistsCount, ".ARTISTS FOR GENRE COUNT STATUS",
                        FeedbackBrowserGenreArtistsCount, "genre", "artistsCount");
        break;
    case DACPReplyAlbums:
        dacpCountOrList(library, reply, walk, library.dacpAlbumsFromListingItems(dacpCurrentItems(walk), reply.device),
                        FeedbackBrowserAlbums, ".ALBUMS COUNT STATUS", FeedbackBrowserAlbumsCount, ".ALBUMS FOR COMPOSER COUNT STATUS",
                        FeedbackBrowserComposerAlbumsCount, "composer", "albumsCount");
        break;
    case DACPReplyComposers:
    case DACPReplyGenres: {
        const bool composers = walk.kind == DACPReplyComposers;
        const Value device(reply.device);
        // Composers and genres bypass dacpCountOrList: they have no scoped count, and their list
        // goes out in tag-name form.
        if (reply.command.find(" COUNT ") == std::string::npos) {
            library.parser().incFeedbackType(dacpCurrentListValue(walk), composers ? FeedbackBrowserComposers : FeedbackBrowserGenres,
                                             reply.command, reply.params, device);
        } else {
            library.parser().incFeedbackType(Value(static_cast<std::uint64_t>(walk.totalCount)),
                                             composers ? FeedbackBrowserComposersCount : FeedbackBrowserGenresCount, reply.command,
                                             reply.params, device);
        }
        break;
    }
    case DACPReplyTrackList: dacpTrackListResults(library, reply, walk); break;
    default: break;
    }
}

// These replies carry an image instead of tagged items, so dacpFeedback must test for them before
// the walk.
bool dacpIsArtworkCommand(const std::string& command) {
    return command == ".NOW PLAYING ARTWORK STATUS" || command == ".ARTWORK CONTAINER STATUS" || command == ".ARTWORK GROUP STATUS" ||
           command == ".ARTWORK ITEM STATUS";
}

void dacpArtworkReply(DACPLibrary& library, const DACPReplyContext& reply) {
    // The type is judged by the data itself, so an error text sent in place of a picture counts as
    // no image.
    bool image = dataIsJPEG(reply.data) || dataIsPNG(reply.data);
    if (image && reply.data.size() > DACPLibrary::maximumArtworkBytes) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextParser, "dacp feedback: artwork of %lu bytes is over the limit, dropped", reply.data.size());
        // An oversized image is then treated like a missing one, so the request is still answered
        // below.
        image = false;
    }
    if (reply.command == ".NOW PLAYING ARTWORK STATUS") {
        // Now-playing artwork goes into the tuner record and is not cached, because its request
        // carries no item id to form a key from.
        if (!reply.proxy && image) library.dacpTunerUpdateForAlbumArt(reply.data);
        return;
    }
    // The ids come from the request's params, since the image reply does not contain them. They
    // are numbers here again, and fetchArtwork must form the same key text from its own values to
    // find the entry.
    const Value databaseID(static_cast<std::int64_t>(
        static_cast<std::int32_t>(std::strtoll(reply.params.stringForKey("param").value_or("0").c_str(), nullptr, 10))));
    const Value itemID(static_cast<std::uint64_t>(std::strtoull(reply.params.stringForKey("param2").value_or("0").c_str(), nullptr, 10)));
    if (!image) {
        // The null image tells the receiver that this request is finished without artwork.
        library.incArtwork(nullptr, databaseID, itemID, Value(reply.device));
        return;
    }
    if (const auto key = DACPLibrary::dacpImageCacheKeyForDatabaseID(databaseID, itemID)) {
        if (const auto cache = FileCache::shared()) cache->addCacheData(reply.data, *key);
    }
    library.incArtwork(std::make_shared<const Bytes>(reply.data), databaseID, itemID, Value(reply.device));
}

}  // namespace

// Entry point for a reply: artwork is split off first, the walk then collects the content, and
// dacpResults acts on the kind that the walk found.
void DACPLibrary::dacpFeedback(const Bytes& data, const std::string& command, const Dictionary& params, CommandController& controller,
                               const Dictionary& device) {
    const DACPReplyContext reply{data, command, params, controller, device, dacpIsProxyDAAP(Value(device))};
    if (dacpIsArtworkCommand(command)) {
        dacpArtworkReply(*this, reply);
        return;
    }
    DACPReplyWalkState walk;
    if (data.empty()) {
        // An empty reply is dropped except on an Apple TV, where it can mean that the library has
        // no content.
        if (!dacpIsAppleTV(Value(device))) return;
        if (command == ".PLAYLISTS STATUS") {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextParser, "dacp feedback: warning: ATV missing all guide content");
            dacpSetStatus(Value(true), device, "missingMediaGuideContent");
        } else if (command == ".ARTISTS STATUS") {
            // An empty body has no container to set the kind, so it is set from the command.
            // dacpResults then reports an empty list, and the receiver is not left waiting.
            walk.kind = DACPReplyArtists;
        } else if (command == ".ALBUMS STATUS") {
            walk.kind = DACPReplyAlbums;
        }
    }
    // The walk must finish first, since the results need closed lists and the status values that
    // it stores on the way, such as the keyboard prompt id.
    dacpWalk(*this, reply, walk);
    dacpResults(*this, reply, walk);
}
