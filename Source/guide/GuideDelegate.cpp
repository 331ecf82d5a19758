// The guide state: accessors, the playlist state, the shared helpers, the feedback intake and the
// recording results.
#include "guide/GuideDelegate.h"

#include <algorithm>
#include <array>

#include "config/DeviceStatus.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "codesets/TovrinCodeSet.h"
#include "feedback/FeedbackCodes.h"
#include "foundation/CollectionHelpers.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "guide/AppleTVGuideBrowsing.h"
#include "guide/GuideActivity.h"
#include "guide/GuideCodeSets.h"
#include "guide/GuideImageQueue.h"
#include "guide/KodiGuideFamily.h"
#include "guide/KaleidescapeGuide.h"
#include "guide/PlexGuide.h"
#include "guide/SonosGuide.h"
#include "guide/TiVoGuide.h"
#include "guide/VLCGuide.h"
#include "platform/Format.h"

namespace {

std::optional<std::string> guideStringOf(const Value& record, std::string_view key) { return record.objectForKey(key).asString(); }

// The music-level entry a count stands for.
std::int64_t iTunesMusicEntryForCount(std::int32_t type) {
    // incFeedback sends seven count codes here. Six are named; the seventh,
    // FeedbackBrowserMusicVideosCount, takes the default, 14. A count code added there needs its
    // own case here, or it would update the music videos entry.
    switch (type) {
        case FeedbackBrowserArtistsCount: return 3;
        case FeedbackBrowserAlbumsCount: return 5;
        case FeedbackBrowserAudiobooksCount: return 7;
        case FeedbackBrowserComposersCount: return 9;
        case FeedbackBrowserGenresCount: return 11;
        case FeedbackBrowserSongsCount: return 13;
        default: return 14;
    }
}

}  // namespace

GuideDelegate::GuideDelegate() = default;

GuideDelegate::~GuideDelegate() = default;

// The guide does not own the controller; it keeps a plain pointer that the owner sets and clears.
// The view is made once, with the first controller, and is kept when the controller is replaced or
// set to null.
void GuideDelegate::setActivityController(GuideActivity* controller) {
    // Stored before the factory runs, so that a view being built can already read the activity
    // through this guide.
    activityController_ = controller;
    if (controller && !guideView_)
        if (const std::shared_ptr<GuideViewFactory> factory = installedGuideViewFactory()) guideView_ = factory->guideViewForGuide(*this);
}

// --- Device accessors --------------------------------------------------------------------------

Value GuideDelegate::device() const { return activityController_ ? activityController_.load()->device() : Value(); }
// Without a controller a record is nil, devices() is empty and the source tests below are false,
// so callers can use them without first asking whether the guide is attached.
Value GuideDelegate::receiverDevice() const { return activityController_ ? activityController_.load()->receiverDevice() : Value(); }
Value GuideDelegate::progressDevice() const { return activityController_ ? activityController_.load()->progressDevice() : Value(); }
Value GuideDelegate::guideDevice() const { return activityController_ ? activityController_.load()->guideDevice() : Value(); }
Value GuideDelegate::shadowDevice() const { return activityController_ ? activityController_.load()->shadowDevice() : Value(); }
Value GuideDelegate::radioDevice() const { return activityController_ ? activityController_.load()->radioDevice() : Value(); }
Array GuideDelegate::devices() const { return activityController_ ? activityController_.load()->devices() : Array::make(); }
Value GuideDelegate::tunerArray() const { return activityController_ ? activityController_.load()->tunerArray() : Value(); }
Value GuideDelegate::activityRecord() const {
    // Also read from the DVR parsers' threads: the owner is loaded once.
    const GuideActivity* owner = activityController_.load();
    return owner ? owner->activity() : Value();
}
std::optional<std::string> GuideDelegate::brand() const { return guideStringOf(device(), "brand"); }
// Code set of the activity's main device. Many of the choices below depend on it, and it has no
// value when there is no device.
std::optional<std::string> GuideDelegate::codeSetUUID() const { return guideStringOf(device(), "codesetuuid"); }

bool GuideDelegate::isProxyDAAP() const { return activityController_ && activityController_.load()->isProxyDAAP(); }
bool GuideDelegate::isiTunesSource() const { return activityController_ && activityController_.load()->isiTunesSource(); }
bool GuideDelegate::isSonosSource() const { return activityController_ && activityController_.load()->isSonosSource(); }
bool GuideDelegate::isXBMCSource() const { return activityController_ && activityController_.load()->isXBMCSource(); }
bool GuideDelegate::isPlexSource() const { return activityController_ && activityController_.load()->isPlexSource(); }
bool GuideDelegate::isDishSource() const { return activityController_ && activityController_.load()->isDishSource(); }
bool GuideDelegate::isTiVoSource() const { return activityController_ && activityController_.load()->isTiVoSource(); }
bool GuideDelegate::isDirecTVSource() const { return activityController_ && activityController_.load()->isDirecTVSource(); }
// An Apple TV that browses an iTunes library is that library's proxy: the iTunes family shows it.
bool GuideDelegate::isAppleTVSource() const {
    // With no guide device the second test holds too, since a missing code set differs from the
    // iTunes one; a plain Apple TV therefore counts.
    return codeSetUUID() == std::optional<std::string>(kCodeSetAppleTVDACP) &&
           guideStringOf(guideDevice(), "codesetuuid") != std::optional<std::string>(kCodeSetITunes);
}
bool GuideDelegate::isVLCSource() const {
    // The HTTP interface's shadow device or a browsing guide device may be the VLC one.
    for (const Value& record : {device(), shadowDevice(), guideDevice()})
        if (hasStringForKey(record, "brand", "VideoLAN") && hasStringForKey(record, "cat", "VLC")) return true;
    return false;
}
bool GuideDelegate::isYamahaYXCDevice(const Value& record) const {
    // Tests the record passed in, not device(), so that the intake can ask about the device a
    // piece of feedback came from.
    return guideStringOf(record, "family") == std::optional<std::string>(kDeviceFamilyMusicCast);
}

std::optional<std::string> GuideDelegate::publishedLastChannelHit() const {
    // The lock guards the published copy, which GuideChannelLookup reads from other threads; the
    // text is returned by value, so nothing is shared once the lock is released.
    std::lock_guard lock(publishedLock_);
    return publishedLastChannelHit_;
}

// --- Playlist state ------------------------------------------------------------------------------

void GuideDelegate::setPlaylistObject(const Value& value, std::string_view key) {
    // The dictionary is made on first use, even when the key turns out to be empty; playlistObject
    // gives nil until then. An empty key stores nothing.
    if (!playlistDict_) playlistDict_ = MutableDictionary::make();
    if (key.empty()) return;
    playlistDict_->setObject(value, key);
}

Value GuideDelegate::playlistObject(std::string_view key) const { return playlistDict_ ? playlistDict_->objectForKey(key) : Value(); }

void GuideDelegate::removeAllStatusObjects() {
    DeviceStatus& status = DeviceStatus::sharedDeviceStatus();
    status.removeAllStatusObjectsForDevice(device());
    // The media device and the device being browsed can be two records, and status of both has to
    // go when browsing starts over.
    if (const Value guide = guideDevice(); !guide.isNil()) status.removeAllStatusObjectsForDevice(guide);
}

// --- Shared helpers ------------------------------------------------------------------------------

std::optional<std::string> GuideDelegate::favoritesCount(const Value& count, const std::optional<std::string>& singular,
                                                         const std::optional<std::string>& plural) {
    // A count that is not an unsigned number gives no text at all. Otherwise 1 takes the singular
    // and everything else, zero included, the plural: "1 item", "0 items". The words "item" and
    // "items" stand in when the caller gives none.
    const std::optional<std::uint64_t> number = requireNumber(count).asUnsigned();
    if (!number) return std::nullopt;
    const std::string word = *number == 1 ? singular.value_or("item") : plural.value_or("items");
    return stringWithFormat("%@ %@", count, Value(word));
}

Value GuideDelegate::watchedValueFromPlayedBubbleStatus(const Value& status) {
    // The scale runs backwards: status 0 gives 1.0, 1 gives 0.5 and 2 gives 0.0. Any other status,
    // or none, gives nil, and callers then leave the "watched" key off the row.
    switch (requireNumber(status).asInteger().value_or(-1)) {
        case 0: return Value(1.0);
        case 1: return Value(0.5);
        case 2: return Value(0.0);
        default: return Value();
    }
}

std::int64_t GuideDelegate::fileExtensionFileTypeForItemExtension(std::string_view extension) {
    static const Array audio = Array::make({"aac", "aif", "aiff", "alac", "flac", "oga", "ogg", "mp3", "wav", "wma"});
    static const Array video = Array::make({"avi", "flv", "img", "iso", "m2ts", "m2v", "m4v", "mkv", "mov", "mp2", "mp4", "mpe",
                                            "mpeg", "mpg", "ogm", "ogv", "vob", "wmv"});
    constexpr unsigned caseInsensitive = 1;
    // The lists hold extensions without the dot, in lower case; the option makes "MP3" match too.
    // No extension is in both lists, so the order of the two tests does not matter. An extension
    // in neither, such as "txt", gives 0.
    if (containsString(audio, extension, caseInsensitive)) return 1;
    if (containsString(video, extension, caseInsensitive)) return 2;
    return 0;
}

std::optional<std::string> GuideDelegate::fileBrowserImageNameForFileExtensionFileType(std::int64_t type) {
    // Takes the result of fileExtensionFileTypeForItemExtension: 0 for an unknown kind, 1 for
    // audio, 2 for video. A number outside these has no picture.
    switch (type) {
        case 0: return "playlist-file";
        case 1: return "guide-song36";
        case 2: return "playlist-movie";
        default: return std::nullopt;
    }
}

// --- Sending -------------------------------------------------------------------------------------

void GuideDelegate::sendToDevice(const std::string& command, const Value& target, const std::optional<Dictionary>& params, double delay,
                                 const Dictionary& controlKeys) const {
    const std::optional<Dictionary> record = target.asDictionary();
    const auto controller = record ? TovrinApplication::shared().controllerForDevice(target) : nullptr;
    // A target that is not a dictionary, or has no controller, ends here. The command is dropped
    // with a warning and the caller is not told, since nothing is returned.
    if (!controller) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDevice, "guide: no connection for %@ to send %@", target.objectForKey("uuid"), Value(command));
        return;
    }
    controller->sendCommand(command, *record, CommandSendOptions{.postDelay = delay}, params, controlKeys);
}

void GuideDelegate::sendCodeToDevice(const std::string& codeName, const std::string& commandName, const Value& target,
                                     const std::optional<Dictionary>& params, double delay) const {
    const std::optional<Dictionary> record = target.asDictionary();
    const auto controller = record ? TovrinApplication::shared().controllerForDevice(target) : nullptr;
    if (!controller) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDevice, "guide: no connection for %@ to send %@", target.objectForKey("uuid"), Value(commandName));
        return;
    }
    // The code is looked up by codeName in the code set of the activity's device, not in one
    // chosen from the target. With no code set the code stays nil, and the command still goes out
    // under commandName.
    const std::shared_ptr<TovrinCodeSet> codeSet = activityController_ ? activityController_.load()->deviceCodeSet() : nullptr;
    const Value code = codeSet ? codeSet->codeWithName(codeName) : Value();
    controller->sendRawCommand(code, Value(), Value(), commandName, record, CommandSendOptions{.postDelay = delay}, params);
}

// --- Feedback intake -----------------------------------------------------------------------------

bool GuideDelegate::readsFeedback(std::int32_t type, const Value& record) const {
    // Relies on the order of the codes: FeedbackBrowserNowPlayingChanged and everything above it
    // count as browser results and are let through. Below it, only the five codes listed next are
    // read for every source.
    if (type >= FeedbackBrowserNowPlayingChanged) return true;
    switch (type) {
        case FeedbackPlayState: case FeedbackTimerItems: case FeedbackChannelFailed: case FeedbackChannelNumber: case FeedbackTunerUpdate: return true;
        default: break;
    }
    // Other codes pass in two cases: without a usable record, so that incFeedback can log the
    // missing device, and for an XBMC source, whose family is handed every type that gets through.
    return !record.isDictionary() || record.count() == 0 || isXBMCSource();
}

void GuideDelegate::incFeedback(const Value& value, std::int32_t type, const Value& record) {
    // This filter comes first so that feedback the guide does not read leaves early.
    if (!readsFeedback(type, record)) return;
    if (!record.asDictionary() || record.count() == 0) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDevice, "incFeedback: missing device");
        return;
    }
    // May be null. Lists are stored all the same; only the steps that draw are skipped.
    GuideViewControllerProtocol* view = guideView();
    // Read as the code needs: most feedback is none of the guide's.
    const auto list = [&] { return requireArray(value); };
    const auto dictionary = [&] { return requireDictionary(value); };
    const auto number = [&] { return requireNumber(value); };
    const auto text = [&] { return requireString(value); };

    switch (type) {
        case FeedbackPlayState:
            if (const std::optional<std::int64_t> state = number().asInteger()) {
                // Compared before the new state is stored, so a player that keeps reporting the
                // same state does not redraw the table each time.
                const bool changed = *state != mediaPlayState_;
                mediaPlayState_ = *state;
                if (changed && view) view->tableReloadData();
            }
            break;
        case FeedbackTimerItems:
            if (view) {
                // The new timers replace the whole page. If the value is not an array the page is
                // still cleared and reloaded, and ends up empty.
                view->removeAllFavorites();
                if (list().asArray()) view->addFavorites(*list().asArray());
                view->tableReloadData();
            }
            break;
        case FeedbackChannelFailed: incChannelFailed(text().asString()); break;
        case FeedbackChannelNumber: incLiveChannel(text().asString()); break;
        case FeedbackTunerUpdate:
            // Ignored while the activity has no tuners. iTunes reloads its current browser; Sonos,
            // XBMC and Plex only redraw.
            if (tunerArray().count() == 0) break;
            if (isiTunesSource()) {
                iTunesReloadCurrentMediaBrowser();
            } else if ((isSonosSource() || isXBMCSource() || isPlexSource()) && view) {
                view->tableReloadData();
            }
            break;
        case FeedbackBrowserNowPlayingChanged:
            if (view) view->updatedPlayState();
            break;
        case FeedbackBrowserAlbums:
            // The list is stored first, for any source, because the handlers take no list and read
            // it back from the guide. This holds for the other list cases too, and for the Plex
            // and VLC handlers that relayMediaBrowsing runs at the end. iTunes is tested before
            // Apple TV, so it wins if both apply.
            albums_ = list();
            if (isiTunesSource()) iTunesIncAlbums();
            else if (isAppleTVSource()) AppleTVGuideBrowsing::incAlbums(*this);
            break;
        case FeedbackBrowserArtists:
            artists_ = list();
            if (isiTunesSource()) iTunesIncArtists();
            else if (isAppleTVSource()) AppleTVGuideBrowsing::incArtists(*this);
            break;
        case FeedbackBrowserCollections: collections_ = list(); break;
        case FeedbackBrowserComposers:
            composers_ = list();
            if (isiTunesSource()) iTunesIncComposers();
            break;
        case FeedbackBrowserDecades: decades_ = list(); break;
        case FeedbackBrowserGenres:
            genres_ = list();
            if (isiTunesSource()) iTunesIncGenres();
            break;
        case FeedbackBrowserRatings: ratings_ = list(); break;
        case FeedbackBrowserYears: years_ = list(); break;
        case FeedbackBrowserMovies:
            moviesTrackList_ = list();
            if (isiTunesSource()) iTunesIncMoviesTrackList();
            else if (isAppleTVSource()) AppleTVGuideBrowsing::incMovies(*this);
            break;
        case FeedbackBrowserMovieSets: movieSets_ = list(); break;
        case FeedbackBrowserMovieSetMovies: movieSetsTrackList_ = list(); break;
        case FeedbackBrowserTVShows:
            tvShowsList_ = list();
            if (isAppleTVSource()) AppleTVGuideBrowsing::incTVShows(*this);
            break;
        case FeedbackBrowserSeasons:
            tvShowSeasonList_ = list();
            if (isAppleTVSource()) AppleTVGuideBrowsing::incTVShowSeasons(*this);
            break;
        case FeedbackBrowserEpisodes:
            tvShowsTrackList_ = list();
            // The type goes along because one function serves episodes, audiobooks, music videos,
            // podcasts and iTunes U, which are kept in different lists.
            if (isiTunesSource()) iTunesIncGroupedTrackList(type);
            else if (isAppleTVSource()) AppleTVGuideBrowsing::incTVShowEpisodes(*this);
            break;
        case FeedbackBrowserMusicVideos: musicVideosList_ = list(); break;
        case FeedbackBrowserAudiobookTracks:
        case FeedbackBrowserMusicVideoTracks:
            // Shared with FeedbackBrowserTracks: whichever of these lists arrives last replaces
            // the others in trackList_.
            trackList_ = list();
            if (isiTunesSource()) iTunesIncGroupedTrackList(type);
            break;
        case FeedbackBrowserPodcastTracks:
            podcastsTrackList_ = list();
            if (isiTunesSource()) iTunesIncGroupedTrackList(type);
            break;
        case FeedbackBrowseriTunesUTracks:
            iTunesUTrackList_ = list();
            if (isiTunesSource()) iTunesIncGroupedTrackList(type);
            break;
        case FeedbackBrowserTracks:
            trackList_ = list();
            if (isiTunesSource()) iTunesIncTrackList();
            else if (isAppleTVSource()) AppleTVGuideBrowsing::incTrackList(*this);
            break;
        case FeedbackBrowserArtwork: {
            // A null picture is no picture.
            const Value image = value.objectForKey("tovrinImage").isNull() ? Value() : value.objectForKey("tovrinImage");
            if (isiTunesSource()) iTunesIncArtwork(image, value.objectForKey("itemID"));
            else if (isAppleTVSource()) AppleTVGuideBrowsing::incArtwork(*this, image, value.objectForKey("itemID"));
            break;
        }
        case FeedbackBrowserAlbumsCount:
        case FeedbackBrowserArtistsCount:
        case FeedbackBrowserAudiobooksCount:
        case FeedbackBrowserComposersCount:
        case FeedbackBrowserGenresCount:
        case FeedbackBrowserSongsCount:
        case FeedbackBrowserMusicVideosCount:
            if (isiTunesSource()) iTunesIncMusicCount(iTunesMusicEntryForCount(type), value);
            break;
        case FeedbackBrowserComposerAlbumsCount:
            // The first argument tells the two name counts apart: true for a composer's albums,
            // false here below for a genre's artists.
            if (isiTunesSource())
                iTunesIncNameCount(true, value.objectForKey("composer").asString().value_or(""), value.objectForKey("albumsCount"));
            break;
        case FeedbackBrowserGenreArtistsCount:
            if (isiTunesSource()) iTunesIncNameCount(false, value.objectForKey("genre").asString().value_or(""), value.objectForKey("artistsCount"));
            break;
        case FeedbackBrowserYXCNowPlaying:
            // Asks about the sending record, so now-playing feedback from a device of another
            // family is ignored.
            if (isYamahaYXCDevice(record)) yamahaYXCNowPlaying(dictionary());
            break;
        case FeedbackBrowserPlaylists:
        case FeedbackBrowserServicePlaylists: incServicePlaylists(list(), type, record); break;
        case FeedbackBrowserFavouritesToAdd:
            if (isYamahaYXCDevice(record) && view) {
                if (list().asArray()) view->addFavorites(*list().asArray());
                view->tableReloadData();
            }
            break;
        case FeedbackBrowserPlaylistItem: {
            const std::optional<std::string> codeSet = codeSetUUID();
            // DISH and the two Samsung code sets are answered here; a TiVo item is handled later,
            // in relayMediaBrowsing.
            if (codeSet == kCodeSetDISH) dishIncPlaylistItem(dictionary());
            else if (codeSet == kCodeSetSamsungTV2016 || codeSet == kCodeSetSamsungTV2018) samsungWSIncPlaylistItem(dictionary());
            break;
        }
        case FeedbackBrowserAudioPlaylists: audioPlaylists_ = list(); break;
        case FeedbackBrowserVideoPlaylists: videoPlaylists_ = list(); break;
        case FeedbackBrowserNowPlayingAudio: nowPlayingAudioList_ = list(); break;
        case FeedbackBrowserNowPlayingVideo: nowPlayingVideoList_ = list(); break;
        case FeedbackBrowserDVRListChanged:
            // The text names a subscription filter. A TiVo source gets the same feedback through
            // relayMediaBrowsing.
            if (isDishSource()) dishIncPlaylistSubscriptionFilterID(text().asString());
            else if (isDirecTVSource()) direcTVIncPlaylistSubscriptionFilterID(text().asString());
            break;
        case FeedbackBrowserRadioFeatured:
            iTunesRadioFeatured_ = list();
            // True stands for the featured stations; the user's own stations pass false.
            if (isiTunesSource()) iTunesIncRadioFolder(true);
            break;
        case FeedbackBrowserRadioUserStations:
            iTunesRadioMyStations_ = list();
            if (isiTunesSource()) iTunesIncRadioFolder(false);
            break;
        case FeedbackBrowserPandoraSearchReset:
            // Forgets only the two entries of the last search; the others, such as "display",
            // stay. The Sonos page itself is reset afterwards in relayMediaBrowsing.
            if (playlistDict_) playlistDict_->removeObjectsForKeys({"TotalMatches", "id"});
            break;
        case FeedbackBrowserRecordingChanged: {
            const Value status = dictionary().objectForKey("recordingStatus");
            const std::optional<bool> success = dictionary().objectForKey("success").asBool();
            // Both fields are needed: without a clear result, neither a success nor a failure
            // message would be right.
            if (status.isNil() || !success) break;
            const std::int64_t code = status.asInteger().value_or(0);
            // Status 1 reports a scheduled recording and 2 a deleted one; other values are
            // ignored.
            if (code == 1) recordingScheduled(dictionary().objectForKey("recordingDict"), *success);
            else if (code == 2) recordingDeleted(dictionary().objectForKey("recordingID"), *success);
            break;
        }
        default: break;
    }
    // Runs after the switch, so the lists above are stored already. The family object is made for
    // this one call, which means whatever must last between calls has to be kept in the guide.
    if (isXBMCSource()) KodiGuideFamily(*this).xbmcIncFeedback(value, type);
    relayMediaBrowsing(value, type);
}

// The list of a TV's services, a player's sources or the media source's playlists.
void GuideDelegate::incServicePlaylists(const Value& list, std::int32_t type, const Value& record) {
    // Only the main device and the guide device may set the playlists; a list from another device
    // of the activity would replace the one on show.
    if (!haveSameUUID(record, device()) && !haveSameUUID(record, guideDevice())) return;
    const bool vlc = isVLCSource();
    // A VLC list is not stored yet, because the change test further down has to compare it with
    // the previous one.
    if (!vlc) playlists_ = list;
    GuideViewControllerProtocol* view = guideView();
    const std::optional<std::string> codeSet = codeSetUUID();
    // These players' lists go straight to the page. The test on code set uses the main device,
    // while the MusicCast test uses the sender.
    if (codeSet == kCodeSetBoseSoundTouch || codeSet == kCodeSetHEOS || isYamahaYXCDevice(record)) {
        if (!view) return;
        // A services list is the first level and has no way back; a playlists list was opened from
        // it, so the back button is turned on.
        if (type == FeedbackBrowserServicePlaylists) {
            view->setPlaylistBack(false);
            view->setPlaylistTitle("Services");
            if (isYamahaYXCDevice(record)) setPlaylistObject(Value(1), "display");
        } else {
            view->setPlaylistBack(true);
        }
        bool large = false;
        // One row with a picture is enough to give the whole page large rows.
        for (const Value& item : list.asArray().value_or(Array::make()))
            if (!item.objectForKey("image").isNil() || !item.objectForKey("imageURL").isNil()) large = true;
        view->setPlaylistLargeMedia(large);
        view->setPlaylistItems(list.asArray().value_or(Array::make()));
        return;
    }
    if (vlc) {
        // The page is rebuilt only for the first list or a changed one, so an identical list sent
        // again does not disturb what the user is looking at. restartMediaBrowsing sets playlists_
        // to nil, which makes the next list count as the first.
        if (playlists_.isNil() || !(playlists_ == list)) {
            playlists_ = list;
            VLCGuide(*this).vlcIncPlaylists();
        }
        return;
    }
    // Reached only by devices that are neither VLC nor one of the players above; the iTunes and
    // Plex handlers come last, for code sets without a service list.
    if (GuideCodeSets::showsServiceList(codeSet)) {
        serviceListIncPlaylists(list, record);
        return;
    }
    if (isiTunesSource()) iTunesIncPlaylists();
    else if (isPlexSource()) PlexGuide(*this).plexIncPlaylists();
}

// --- Recording results ---------------------------------------------------------------------------

void GuideDelegate::recordingScheduled(const Value& recording, bool success) {
    TovrinApplication& application = TovrinApplication::shared();
    // A failure is reported for any source and changes no row.
    if (!success) {
        application.showAlertMessage("Failed to schedule recording.", "Recording Failed");
        return;
    }
    // A result without a recording dictionary changes no row but still shows the success message.
    if (const std::optional<Dictionary> scheduled = recording.asDictionary()) {
        GuideViewControllerProtocol* view = guideView();
        // On a TiVo source the recording may belong to a subscription already on the page, and
        // that row is then updated in place. Other sources add a row directly.
        if (isTiVoSource() && view) {
            const Array rows = view->favoritesObj();
            for (std::size_t index = 0; index < rows.count(); ++index) {
                // A row matches when both subscription ids are equal. A nil id must not count as a
                // match, or a recording without one could be merged into an unrelated row that has
                // none either.
                if (!(rows.objectAtIndex(index).objectForKey("subscriptionId") == scheduled->objectForKey("subscriptionId")) ||
                    scheduled->objectForKey("subscriptionId").isNil())
                    continue;
                // The position in the flat list is converted to the view's index path to read the
                // row. The new recording's entries overwrite those with the same key, and the
                // row's other keys are kept.
                MutableDictionary merged =
                    view->favoriteAtIndexPath(view->favoritesIndexToIndexPath(index)).asDictionary().value_or(Dictionary::make()).mutableCopy();
                merged.addEntriesFromDictionary(*scheduled);
                view->replaceFavoriteAtIndex(index, Value(merged));
                // One row is enough. Returning here skips both the added row and the success
                // message, so an update in place shows no alert.
                return;
            }
        }
        if (view) view->addFavorite(recording);
    }
    application.showAlertMessage("Recording scheduled successfully.", "Recording Success");
}

void GuideDelegate::recordingDeleted(const Value& /*recordingID*/, bool success) {
    // Only a failure is reported; removing the row from the page is not done here.
    if (!success) TovrinApplication::shared().showAlertMessage("Failed to delete recording.", "Delete Failed");
}

// --- Image downloads -----------------------------------------------------------------------------

GuideImageQueue& GuideDelegate::imageQueue() {
    // Made on the first image request, so a guide that never needs a picture has no queue.
    if (!imageQueue_) {
        imageQueue_ = std::make_unique<GuideImageQueue>();
        // The handler keeps a plain pointer to this guide. The queue belongs to the guide, and the
        // handler must not be called once the guide has gone.
        imageQueue_->setCompletionHandler([this](const std::string& id) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDevice, "requestImage: stored %@", Value(id));
            TiVoGuide(*this).tivoItemRefreshImage(id);
        });
    }
    return *imageQueue_;
}

void GuideDelegate::requestImage(const std::string& url, const std::string& contentID) { imageQueue().requestImage(url, contentID); }

// --- Plex, VLC, Sonos and Pandora, TiVo and Kaleidescape -----------------------------------------

void GuideDelegate::restartMediaBrowsing(const std::string& title) {
    // Brings the guide back to an empty first level under the given title. It requests nothing:
    // the caller has to ask for the first list.
    GuideViewControllerProtocol* view = guideView();
    if (view) view->resetPlaylistState();
    resetPlaylistObjects();
    playlists_ = Value();
    removeAllStatusObjects();
    // Written after resetPlaylistObjects, so the reset cannot take the new level away.
    setPlaylistObject(Value(1), "display");
    if (view) view->setPlaylistTitle(title);
}

void GuideDelegate::relayMediaBrowsing(const Value& value, std::int32_t type) {
    // Only media-browser results are relayed; other feedback leaves before the source tests.
    if (type < FeedbackBrowserNowPlayingChanged) return;
    const bool sonos = codeSetUUID() == std::optional<std::string>(kCodeSetSonos);
    // incFeedback has by now dropped the search entries for any device; only a Sonos also has a
    // station display to reset.
    if (type == FeedbackBrowserPandoraSearchReset && sonos) SonosGuide(*this).resetPandoraStationDisplay();
    if (type == FeedbackBrowserSonosPage) {
        const Value page = requireDictionary(value);
        const std::uint64_t total = requireNumber(page.objectForKey("total")).asUnsigned().value_or(0);
        // A page that names no item type is passed on without one, using the shorter call. A type
        // that is present but not an integer goes through as -1, and a missing total counts as 0.
        if (const Value itemType = requireNumber(page.objectForKey("itemType")); !itemType.isNil())
            SonosGuide(*this).sonosIncItems(page.objectForKey("items"), total, itemType.asInteger().value_or(-1));
        else
            SonosGuide(*this).sonosIncItems(page.objectForKey("items"), total);
    }
    // TiVo items are recognised by the code set of the main device, TiVo list changes on the next
    // line by the activity's source.
    if (type == FeedbackBrowserPlaylistItem && codeSetUUID() == kCodeSetTiVo) TiVoGuide(*this).tivoIncPlaylistItem(requireDictionary(value));
    if (type == FeedbackBrowserDVRListChanged && isTiVoSource()) TiVoGuide(*this).tivoIncPlaylistSubscriptionFilterID(requireString(value).asString());
    if (KaleidescapeGuide::isKaleidescapeSource(*this)) {
        if (type == FeedbackBrowserMovieDetails) KaleidescapeGuide(*this).kaleidescapeIncMovie(value);
        // A movie list goes to Kaleidescape only when no other library is the source, since the
        // same feedback code then belongs to that library. Movie details are passed on without
        // this test.
        const bool otherLibrary = isiTunesSource() || isAppleTVSource() || isXBMCSource() || isPlexSource();
        if (type == FeedbackBrowserMovies && !otherLibrary) KaleidescapeGuide(*this).kaleidescapeIncMovies(value);
    }
    // Takes no list: incFeedback stored the tracks before this ran.
    if (type == FeedbackBrowserTracks && isVLCSource() && !isiTunesSource()) VLCGuide(*this).vlcIncTrackList();
    // Everything below is for Plex. When iTunes is the source as well, incFeedback has handled the
    // list already and Plex stays out.
    if (!isPlexSource() || isiTunesSource()) return;
    // Most of the handlers take no value, as their list was stored by incFeedback earlier in the
    // same call. Details are not stored anywhere there, so plexIncDetails gets the value itself.
    PlexGuide plex(*this);
    switch (type) {
        case FeedbackBrowserAlbums: plex.plexIncAlbums(); break;
        case FeedbackBrowserArtists: plex.plexIncArtists(); break;
        case FeedbackBrowserCollections: plex.plexIncCollections(); break;
        case FeedbackBrowserDecades: plex.plexIncDecades(); break;
        case FeedbackBrowserGenres: plex.plexIncGenres(); break;
        case FeedbackBrowserRatings: plex.plexIncRatings(); break;
        case FeedbackBrowserYears: plex.plexIncYears(); break;
        case FeedbackBrowserMovies: plex.plexIncMoviesTrackList(); break;
        case FeedbackBrowserMovieDetails:
        case FeedbackBrowserEpisodeDetails: plex.plexIncDetails(value); break;
        case FeedbackBrowserTVShows: plex.plexIncTVShowList(); break;
        case FeedbackBrowserSeasons: plex.plexIncTVShowSeasonList(); break;
        case FeedbackBrowserEpisodes: plex.plexIncTVShowEpisodeList(); break;
        case FeedbackBrowserTracks: plex.plexIncTrackList(); break;
        default: break;
    }
}

// --- Sheets ------------------------------------------------------------------------------------------
// A value cannot carry a block: each button names its handler by an id the guide keeps until the
// sheet is answered or replaced.

void GuideDelegate::showActionSheet(const std::string& name, std::vector<SheetButton> buttons, const std::string& message, const std::string& title) {
    // A new sheet replaces the old one. Ids keep rising and are not reused: if the first sheet had
    // 1 and 2, the next gets 3 and 4, and a late answer with id 1 finds no handler instead of
    // running the wrong one.
    sheetActions_.clear();
    MutableArray records = MutableArray::make();
    for (SheetButton& button : buttons) {
        MutableDictionary record = MutableDictionary::make({{"message", button.message}, {"type", button.type}});
        // A button without a handler, such as Cancel, gets no "action" entry and therefore no id.
        if (button.action) {
            const std::int64_t id = ++lastSheetActionID_;
            sheetActions_.emplace(id, std::move(button.action));
            record.setObject(Value(Dictionary::make({{"guide", name}, {"id", id}})), "action");
        }
        if (button.isDefault) record.setObject(Value(true), "default");
        records.addObject(Value(record.copy()));
    }
    GuideViewControllerProtocol* view = guideView();
    // Without a view the application shows the buttons, and the handlers stay registered under
    // their ids.
    if (!view) {
        TovrinApplication::shared().showActionSheetButtons(records.copy(), message, title);
        return;
    }
    // The view may return the chosen action at once, which is then run here. With no value or nil
    // the handlers stay in place, for a later call of guideViewControllerSheetAction with the
    // answer.
    if (const std::optional<Value> chosen = view->showActionSheet(records.copy(), message, title); chosen && !chosen->isNil())
        guideViewControllerSheetAction(view, *chosen);
}

bool GuideDelegate::guideViewControllerSheetAction(GuideViewControllerProtocol*, const Value& action) {
    const std::optional<std::int64_t> id = action.objectForKey("id").asInteger();
    const auto handler = id ? sheetActions_.find(*id) : sheetActions_.end();
    // Covers an action without an id as well as one whose sheet has been answered or replaced.
    // False tells the caller that nothing ran.
    if (handler == sheetActions_.end()) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDevice, "guide: sheet action %@ is not on show", action);
        return false;
    }
    // Ended before the handler runs: the handler may show the next sheet.
    const std::function<void()> run = std::move(handler->second);
    // One answer ends the sheet, so the handlers of the other buttons go too. The chosen one was
    // moved out beforehand; left in the map, it would be destroyed here before it could run.
    sheetActions_.clear();
    run();
    return true;
}

void GuideDelegate::showResumePlayCommandForItem(const std::string&, const std::string& resumeTime, std::function<void(bool)> completion) {
    // Two buttons need the same completion, so both handlers share one copy. It lives until the
    // sheet is answered or replaced.
    auto shared = std::make_shared<std::function<void(bool)>>(std::move(completion));
    // Resume passes true and is the default button; playing from the beginning passes false.
    // Cancel has no handler, so the completion is not called and the caller must not wait for it.
    showActionSheet("resumePlay",
                    {SheetButton{"Resume from " + resumeTime, 1, [shared] { (*shared)(true); }, true},
                     SheetButton{"Play from Beginning", 1, [shared] { (*shared)(false); }},
                     SheetButton{"Cancel", 3, nullptr}},
                    "Select to Resume or Play from start.", "Play Options");
}
