#pragma once
// GuideDelegate: an activity's media and channel guide state, fed by device feedback.
//
// One per activity controller, which creates it and attaches itself:
//   guide.setActivityController(controller);   // also takes a view from the installed factory
//   guide.incFeedback(value, 501, device);     // every feedback, after the controller's own handling
//   guide.liveChannel();                       // "5.1"
//   guide.setActivityController(nullptr);      // detach: every device accessor yields nil from then on
//
// What it keeps (no view needed): the play state (51), the live and last tuned channel (501, the
// ".CHANNEL SET" actions and the voice tuner), the lists each media source reported (32001 ...),
// the DVR recordings the controller stores in the playlist state ("recordings", "dishdvr"), the
// recording results (32053) as alerts, and the image download queue.
// With a view (GuideViewControllerProtocol.h) it also builds rows: DISH and DirecTV recordings,
// Samsung apps, Yamaha inputs and browse lists, HEOS sources, TV service lists, and serves the view's
// callbacks (guideViewController...). Without one, every view operation goes nowhere.
//
// Feedback codes and values are those of FeedbackCodes.h; a value of the wrong kind counts as nil.
//
// Threads: everything runs on the activity controller's loop, which hands over feedback that
// parsers report on their own loops. The last tuned channel alone is also published for the DVR
// parsers' threads (publishedLastChannelHit()).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guide/GuideViewControllerProtocol.h"
#include "platform/Value.h"

class GuideActivity;
class GuideImageQueue;

class GuideDelegate {
public:
    GuideDelegate();
    ~GuideDelegate();
    GuideDelegate(const GuideDelegate&) = delete;
    GuideDelegate& operator=(const GuideDelegate&) = delete;

    // --- The owner and the view ---
    GuideActivity* activityController() const { return activityController_.load(); }
    // Attaching asks the installed view factory for a view when the guide has none yet.
    void setActivityController(GuideActivity* controller);
    GuideViewControllerProtocol* guideView() const { return guideView_.get(); }
    void setGuideView(std::shared_ptr<GuideViewControllerProtocol> view) { guideView_ = std::move(view); }

    // --- Device accessors (asked of the controller at every call; nil once detached) ---
    Value device() const;
    Value receiverDevice() const;
    Value progressDevice() const;
    Value guideDevice() const;
    Value shadowDevice() const;
    Value radioDevice() const;
    Array devices() const;
    Value tunerArray() const;
    Value activityRecord() const;
    std::optional<std::string> brand() const;
    std::optional<std::string> codeSetUUID() const;

    // --- Source tests (the controller's, except these three of the guide's own) ---
    bool isProxyDAAP() const;
    bool isiTunesSource() const;
    bool isSonosSource() const;
    bool isXBMCSource() const;
    bool isPlexSource() const;
    bool isDishSource() const;
    bool isTiVoSource() const;
    bool isDirecTVSource() const;
    bool isAppleTVSource() const;  // the primary device is an Apple TV
    bool isVLCSource() const;      // the primary device's brand is "VideoLAN"
    bool isYamahaYXCDevice(const Value& device) const;

    // --- Properties ---
    std::int64_t mediaPlayState() const { return mediaPlayState_; }
    void setMediaPlayState(std::int64_t state) { mediaPlayState_ = state; }
    const std::optional<std::string>& liveChannel() const { return liveChannel_; }
    const std::optional<std::string>& lastChannelHit() const { return lastChannelHit_; }
    // The last tuned channel for readers on other threads.
    std::optional<std::string> publishedLastChannelHit() const;
    bool loadingNextPage() const { return loadingNextPage_; }
    void setLoadingNextPage(bool loading) { loadingNextPage_ = loading; }
    const Value& dvrPlayItem() const { return dvrPlayItem_; }
    void setDvrPlayItem(const Value& item) { dvrPlayItem_ = item; }
    const Value& nowPlayingAudioCount() const { return nowPlayingAudioCount_; }
    void setNowPlayingAudioCount(const Value& count) { nowPlayingAudioCount_ = count; }
    const Value& nowPlayingVideoCount() const { return nowPlayingVideoCount_; }
    void setNowPlayingVideoCount(const Value& count) { nowPlayingVideoCount_ = count; }

    // The lists last received from the media source (arrays or nil), replaced whole by the intake.
#define GUIDE_LIST(name, Setter)                          \
    const Value& name() const { return name##_; }        \
    void Setter(const Value& list) { name##_ = list; }
    GUIDE_LIST(playlists, setPlaylists)
    GUIDE_LIST(audioPlaylists, setAudioPlaylists)
    GUIDE_LIST(videoPlaylists, setVideoPlaylists)
    GUIDE_LIST(artists, setArtists)
    GUIDE_LIST(albums, setAlbums)
    GUIDE_LIST(genres, setGenres)
    GUIDE_LIST(composers, setComposers)
    GUIDE_LIST(decades, setDecades)
    GUIDE_LIST(years, setYears)
    GUIDE_LIST(ratings, setRatings)
    GUIDE_LIST(collections, setCollections)
    GUIDE_LIST(trackList, setTrackList)
    GUIDE_LIST(moviesTrackList, setMoviesTrackList)
    GUIDE_LIST(movieSets, setMovieSets)
    GUIDE_LIST(movieSetsTrackList, setMovieSetsTrackList)
    GUIDE_LIST(tvShowsList, setTvShowsList)
    GUIDE_LIST(tvShowSeasonList, setTvShowSeasonList)
    GUIDE_LIST(tvShowsTrackList, setTvShowsTrackList)
    GUIDE_LIST(musicVideosList, setMusicVideosList)
    GUIDE_LIST(podcastsTrackList, setPodcastsTrackList)
    GUIDE_LIST(iTunesUTrackList, setITunesUTrackList)
    GUIDE_LIST(iTunesRadioFeatured, setITunesRadioFeatured)
    GUIDE_LIST(iTunesRadioMyStations, setITunesRadioMyStations)
    GUIDE_LIST(nowPlayingAudioList, setNowPlayingAudioList)
    GUIDE_LIST(nowPlayingVideoList, setNowPlayingVideoList)
    GUIDE_LIST(savedAlbums, setSavedAlbums)
#undef GUIDE_LIST

    // --- The playlist state: navigation state of the family on show ---
    // Created on the first set; a nil value removes the key.
    void setPlaylistObject(const Value& value, std::string_view key);
    Value playlistObject(std::string_view key) const;
    void resetPlaylistObjects() { playlistDict_.reset(); }
    bool hasPlaylistDict() const { return playlistDict_.has_value(); }

    // Clears the device status of the primary device and of the guide device.
    void removeAllStatusObjects();

    // --- Shared helpers ---
    // "3 songs" / "1 song"; nothing for a missing count; "item"/"items" stand in for missing words.
    static std::optional<std::string> favoritesCount(const Value& count, const std::optional<std::string>& singular,
                                                     const std::optional<std::string>& plural);
    // Played status 0, 1, 2 -> 1.0, 0.5, 0.0; nil for anything else.
    static Value watchedValueFromPlayedBubbleStatus(const Value& status);
    // 1 audio, 2 video, 0 other (case-insensitive).
    static std::int64_t fileExtensionFileTypeForItemExtension(std::string_view extension);
    static std::optional<std::string> fileBrowserImageNameForFileExtensionFileType(std::int64_t type);

    // --- Feedback intake ---
    void incFeedback(const Value& value, std::int32_t type, const Value& device);
    // Whether incFeedback of `type` for `device` may do anything: the media browser's results, the
    // guide's own lists, channels, tuners and play state, any feedback of a Kodi source, and a
    // record it reports missing. Guides of the same devices answer alike.
    bool readsFeedback(std::int32_t type, const Value& device) const;
    void recordingScheduled(const Value& recording, bool success);
    void recordingDeleted(const Value& recordingID, bool success);

    // --- Image downloads (one at a time, in order) ---
    void requestImage(const std::string& url, const std::string& contentID);
    GuideImageQueue& imageQueue();

    // --- Channels ---
    void incLiveChannel(const std::optional<std::string>& channel);
    void forceChannelUpdate();
    void incChannelFailed(const std::optional<std::string>& reason);
    void forceChannelChange();
    void setLastChannelHit(const std::optional<std::string>& channel);
    void guideViewControllerChannelHit(GuideViewControllerProtocol* view, const std::optional<std::string>& channel,
                                       const Value& device);
    Array watchedServices(const Value& device) const;
    void rememberServiceOpened(const Value& entry, std::int64_t index, const Value& device);

    // --- View callbacks ---
    bool guideViewControllerSelectedPlaylist(GuideViewControllerProtocol* view, const Value& item, std::int64_t index);
    // rectangleWidth: the width of the row's area the view offers for details (0 for none).
    void guideViewControllerPlaylistCommand(GuideViewControllerProtocol* view, const std::string& command, const Array& items,
                                            std::int64_t index, double rectangleWidth = 0);
    void guideViewControllerDidDisplayFavorite(GuideViewControllerProtocol* view, const Value& item, GuideIndexPath path,
                                               std::size_t index);
    std::int64_t guideViewControllerGetPlayStateForFavorite(GuideViewControllerProtocol* view, const Value& item);
    bool guideViewControllerLoadNextPage(GuideViewControllerProtocol* view, std::int64_t index);
    void guideViewControllerSearch(GuideViewControllerProtocol* view, const std::string& text);
    bool guideViewControllerCanRecordAiring(GuideViewControllerProtocol* view, const Value& airing);
    void guideViewControllerRecordAiring(GuideViewControllerProtocol* view, const Value& airing);
    void guideViewControllerUpdateDVR(GuideViewControllerProtocol* view, const Value& settings);
    // Kodi: whether the row's entry is the file browser's saved starting folder.
    bool guideViewControllerIsCurrentFavoriteItem(GuideViewControllerProtocol* view, const Value& item);

    // --- DISH and DirecTV recordings ---
    void direcTVIncPlaylistSubscriptionFilterID(const std::optional<std::string>& filter);
    void dishIncPlaylistSubscriptionFilterID(const std::optional<std::string>& filter);
    void dishIncPlaylistItem(const Value& details);
    void showDISHDVRPlayCommandForItem(const Value& item, const Value& device);
    void dishDVRPlayCommand(std::int64_t option, const Value& device);

    // --- Samsung, Yamaha and HEOS ---
    void samsungWSIncPlaylistItem(const Value& item);
    void samsungWSDidDisplayFavorite(const Value& item, GuideIndexPath path);
    void yamahaYXCPlaylistCommand(const std::string& command, const Array& items, std::uint64_t index);
    bool yamahaYXCSelectedPlaylist(const Value& item, std::int64_t index);
    std::int64_t yamahaYXCPlayStateForFavorite(const Value& item) const;
    void yamahaYXCNowPlaying(const Value& item);
    bool heosSelectedPlaylist(const Value& item, std::int64_t index);
    // A HEOS request failed: the view leaves the level it shows.
    void heosBrowseFailed();

    // --- iTunes lists ---
    void iTunesIncPlaylists();
    void iTunesIncTrackList();
    void iTunesIncArtists();
    void iTunesIncAlbums();
    void iTunesIncComposers();
    void iTunesIncGenres();
    void iTunesIncMoviesTrackList();
    void iTunesShowGuideViewFavorites(const Array& rows);
    bool iTunesShouldEnableSectionIndexesForDataSource(const Array& rows) const;
    // Navigation: NO when a level was handed to the view (or left), YES for a row that opens none.
    bool iTunesSelectedPlaylist(const Value& item, std::int64_t index);
    void iTunesPlaylistCommand(const std::string& command, const Array& items);
    void iTunesReloadCurrentMediaBrowser();
    static MutableDictionary iTunesNewFavoritesItem(const std::optional<std::string>& name, const std::optional<std::string>& imageNamed,
                                                    const std::optional<std::string>& left, const std::optional<std::string>& right,
                                                    const Value& userData, std::uint64_t userDataType);
    // "2-3" for track 3 of disc 2 of a two-disc album, "3" for track 3; nothing without a number.
    static std::optional<std::string> iTunesChannelNumberForTrack(const Value& track, std::int64_t mediaKind);

    // --- Plex, VLC, Sonos and Pandora, TiVo and Kaleidescape browsing (PlexGuide.h, VLCGuide.h,
    // SonosGuide.h, TiVoGuide.h, KaleidescapeGuide.h) ---
    // A media browser starts over: the view's levels, the playlist state, the top list and the
    // devices' status go; the top level (display 1) is titled.
    void restartMediaBrowsing(const std::string& title);

    // --- iTunes counts, artwork, play state and grouped lists; Apple TV libraries (AppleTVGuideBrowsing) ---
    // "left" of a playable row by media kind (0 music ... 6 iTunes U); nothing for other kinds.
    std::optional<std::string> iTunesLeftForTrack(const Value& track, std::int64_t mediaKind) const;
    // A music-level count (entry type 3 Artists, 5, 7, 9, 11, 13, 14): the entry, then the next count.
    void iTunesIncMusicCount(std::int64_t entryType, const Value& count);
    void iTunesQueueNextMusicPendingItem(std::int64_t entryType);
    void iTunesNextMusicPendingItem();
    // A composer's album count (composer) or a genre's artist count.
    void iTunesIncNameCount(bool composer, const std::string& name, const Value& count);
    void iTunesDidDisplayFavorite(const Value& item, GuideIndexPath path);
    void iTunesIncArtwork(const Value& image, const Value& itemID);
    std::int64_t iTunesPlayStateForFavorite(const Value& item) const;
    void iTunesIncGroupedTrackList(std::int32_t feedbackType);
    void iTunesIncRadioFolder(bool featured);
    // The rows inside a group (a TV show's, podcast's, course's, music-video artist's or
    // audiobook's track: the row type 19, 21, 23, 15 or 8) or a radio folder (26, 27).
    Array iTunesGroupItems(std::int64_t rowType, const Value& track) const;

    // --- Sheets ---
    // One button: its text, its kind (1 choice, 2 destructive, 3 cancel), what choosing it runs
    // (nothing for a cancel) and whether a view that cannot ask takes it.
    struct SheetButton {
        std::string message;
        std::int64_t type = 1;
        std::function<void()> action;
        bool isDefault = false;
    };
    // Shows the sheet through the view (the application's sheet without a view). A button with an
    // action carries {"guide": name, "id": n}; the sheet replaces any earlier one.
    void showActionSheet(const std::string& name, std::vector<SheetButton> buttons, const std::string& message, const std::string& title);
    // The button the view reports: runs its action and ends the sheet; false for an action of no
    // sheet on show (an older sheet's, or one already answered).
    bool guideViewControllerSheetAction(GuideViewControllerProtocol* view, const Value& action);
    // "Play Options": resume from the saved position (completion(true), the default), play from
    // the beginning (completion(false)) or cancel (nothing).
    void showResumePlayCommandForItem(const std::string& name, const std::string& resumeTime, std::function<void(bool)> completion);

private:
    // Hands a stored media-browser result to the Plex, VLC, Sonos, TiVo or Kaleidescape family.
    void relayMediaBrowsing(const Value& value, std::int32_t type);
    void incServicePlaylists(const Value& list, std::int32_t type, const Value& device);
    void serviceListIncPlaylists(const Value& list, const Value& device);
    void showDVRLevel(const Array& rows, bool topLevel);
    void sendToDevice(const std::string& command, const Value& device, const std::optional<Dictionary>& params,
                      double delay = 0, const Dictionary& controlKeys = Dictionary::make()) const;
    void sendCodeToDevice(const std::string& codeName, const std::string& commandName, const Value& device,
                          const std::optional<Dictionary>& params, double delay) const;
    Value dvrDevice() const;
    bool selectServiceListEntry(const Value& item, std::int64_t index);
    void playlistCommandForDVR(GuideViewControllerProtocol* view, const std::string& command, const Dictionary& item,
                               std::int64_t index);
    std::optional<std::string> yamahaPlayInfoTypeOfBrowsedInput() const;
    bool iTunesShowTopLevel();

    // Not owned (the controller owns this object); atomic because the DVR parsers read the
    // activity record through it from their threads.
    std::atomic<GuideActivity*> activityController_{nullptr};
    std::shared_ptr<GuideViewControllerProtocol> guideView_;
    std::int64_t mediaPlayState_ = 0;
    std::optional<std::string> liveChannel_;
    std::optional<std::string> lastChannelHit_;
    mutable std::mutex publishedLock_;
    std::optional<std::string> publishedLastChannelHit_;
    bool loadingNextPage_ = false;
    Value dvrPlayItem_;
    Value nowPlayingAudioCount_, nowPlayingVideoCount_;
    Value playlists_, audioPlaylists_, videoPlaylists_, artists_, albums_, genres_, composers_, decades_, years_, ratings_,
        collections_, trackList_, moviesTrackList_, movieSets_, movieSetsTrackList_, tvShowsList_, tvShowSeasonList_,
        tvShowsTrackList_, musicVideosList_, podcastsTrackList_, iTunesUTrackList_, iTunesRadioFeatured_, iTunesRadioMyStations_,
        nowPlayingAudioList_, nowPlayingVideoList_, savedAlbums_;
    std::optional<MutableDictionary> playlistDict_;
    // Made on first use: most guides never fetch an image. Like the lists above, only the
    // controller's loop touches it.
    std::unique_ptr<GuideImageQueue> imageQueue_;
    std::map<std::int64_t, std::function<void()>> sheetActions_;
    std::int64_t lastSheetActionID_ = 0;
};
