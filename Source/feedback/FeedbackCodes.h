#pragma once
// Feedback codes: the integers that say what a feedback value means.
//
// Every feedback a family parser emits through CommandParser carries one of these codes; the
// activity controller, the guide state, the trigger controller and the handsets (web-service
// event 6) read it. A code outside this list is never emitted.
//
//   parser.incomingFeedback(FeedbackVolume, Value(-35.5), device, Dictionary::make({{"zone", 1}}));
//   feedbackName(FeedbackMute)            -> "Mute"        (the name shown when picking a trigger)
//   feedbackName(FeedbackProgressElapsed) -> "Unknown Feedback"
//   feedbackValueKind(FeedbackPower)      -> FeedbackValueKind::Number
//
// Ranges: device and media state 1-64, labelled values 500-1200, media text and tuner 3000-3112,
// cameras, climate and security 4000-7012, media-browser results 32000-32053.

#include <cstdint>
#include <string>

enum FeedbackCode : std::int32_t {
    // Device and media state
    FeedbackReceiverInput = 1,       // named for triggers only
    FeedbackReceiverMode = 2,        // named for triggers only
    FeedbackMute = 3,                // 1 muted, 0 not; "zone"
    FeedbackVolume = 4,              // device scale; "zone"
    FeedbackPower = 5,               // 1 on, 0 off; "zone"; lights: "param", value as text
    FeedbackProgressChapter = 10,
    FeedbackProgressElapsed = 13,
    FeedbackInput = 25,              // input name; "zone"
    FeedbackMode = 26,               // listening or picture mode name
    FeedbackSensor = 27,             // text of an integer; "param"
    FeedbackProgressTotal = 38,
    FeedbackProgressChapters = 39,   // array of {chapter name: start second}
    FeedbackSpeed = 40,
    FeedbackRepeatState = 41,
    FeedbackShuffleState = 42,
    FeedbackMediaKind = 43,
    FeedbackScreenUpdate = 44,
    FeedbackPairingRequest = 45,
    FeedbackPairingComplete = 46,
    FeedbackKeyboardRequest = 47,
    FeedbackKeyboardOpen = 48,
    FeedbackKeyboardClose = 49,
    Feedback3DStatus = 50,           // "1" / "0"; "zone" 0
    FeedbackPlayState = 51,          // 1 playing, 2 paused, 3 stopped, 4 ff, 5 rewind, 0 unknown
    FeedbackKeyboardString = 52,
    FeedbackDVRInfo = 53,
    FeedbackDVRItems = 54,
    FeedbackTimerItems = 55,
    FeedbackThermostat = 56,
    FeedbackKaleidescapePlayers = 57,
    FeedbackChannelFailed = 58,
    FeedbackGroupUpdate = 59,
    FeedbackAuthentication = 60,
    FeedbackTouchDevice = 61,
    FeedbackSourceButtons = 64,

    // Labelled values (value = display text; "param" = the sub-entity)
    FeedbackChannel = 500,
    FeedbackChannelNumber = 501,
    FeedbackShowTitle = 502,
    FeedbackEpisodeTitle = 503,
    FeedbackRating = 504,
    FeedbackBrightness = 1000,
    FeedbackHue = 1002,
    FeedbackSaturation = 1003,
    FeedbackScreenBrightness = 1005,
    FeedbackScreenContrast = 1006,
    FeedbackShadeHeight = 1007,
    FeedbackKeypadColor = 1008,      // no value; "param" = six hex digits
    FeedbackGroupLevel = 1100,
    FeedbackGroupHue = 1101,
    FeedbackGroupSaturation = 1102,
    FeedbackGroupPower = 1103,
    FeedbackLocked = 1200,

    // Media text and tuner
    FeedbackSongTitle = 3000,
    FeedbackAlbumTitle = 3001,
    FeedbackStationName = 3002,
    FeedbackArtistName = 3003,
    FeedbackCategoryName = 3004,
    FeedbackComposerName = 3005,
    FeedbackAirPlayState = 3100,
    FeedbackTunerUpdate = 3112,

    // Cameras, climate and security
    FeedbackCameraChanged = 4000,
    FeedbackCameraStream = 4002,
    FeedbackTemperature = 7003,
    FeedbackAwayMode = 7005,
    FeedbackManifest = 7006,
    FeedbackButtonPress = 7008,
    FeedbackButtonRelease = 7009,
    FeedbackSmokeAlarm = 7010,
    FeedbackCO2Alarm = 7011,
    FeedbackReceiverPowerState = 7012,  // -1 undetermined, else as FeedbackPower; "zone"

    // Media-browser results (for the guide state)
    FeedbackBrowserNowPlayingChanged = 32000,
    FeedbackBrowserAlbums = 32001,
    FeedbackBrowserArtists = 32002,
    FeedbackBrowserCollections = 32003,
    FeedbackBrowserComposers = 32004,
    FeedbackBrowserDecades = 32005,
    FeedbackBrowserGenres = 32006,
    FeedbackBrowserRatings = 32007,
    FeedbackBrowserYears = 32008,
    FeedbackBrowserMovies = 32009,
    FeedbackBrowserMovieSets = 32010,
    FeedbackBrowserMovieSetMovies = 32011,
    FeedbackBrowserMovieDetails = 32012,
    FeedbackBrowserTVShows = 32013,
    FeedbackBrowserSeasons = 32014,
    FeedbackBrowserEpisodes = 32015,
    FeedbackBrowserEpisodeDetails = 32016,
    FeedbackBrowserAudiobookTracks = 32017,
    FeedbackBrowserMusicVideos = 32018,
    FeedbackBrowserMusicVideoTracks = 32019,
    FeedbackBrowserPodcastTracks = 32020,
    FeedbackBrowseriTunesUTracks = 32021,
    FeedbackBrowserTracks = 32022,
    FeedbackBrowserFileDetails = 32023,
    FeedbackBrowserArtwork = 32024,
    FeedbackBrowserYXCNowPlaying = 32025,
    FeedbackBrowserPlaylists = 32026,
    FeedbackBrowserFavouritesToAdd = 32027,
    FeedbackBrowserPlaylistItem = 32028,
    FeedbackBrowserServicePlaylists = 32029,
    FeedbackBrowserAudioPlaylists = 32030,
    FeedbackBrowserVideoPlaylists = 32031,
    FeedbackBrowserNowPlayingAudio = 32032,
    FeedbackBrowserNowPlayingVideo = 32033,
    FeedbackBrowserDVRListChanged = 32034,
    FeedbackBrowserRadioFeatured = 32035,
    FeedbackBrowserRadioUserStations = 32036,
    FeedbackBrowserPandoraSearchReset = 32037,
    FeedbackBrowserSonosPage = 32038,
    FeedbackBrowserAlbumsCount = 32039,
    FeedbackBrowserArtistsCount = 32040,
    FeedbackBrowserAudiobooksCount = 32041,
    FeedbackBrowserComposersCount = 32042,
    FeedbackBrowserGenresCount = 32043,
    FeedbackBrowserMoviesCount = 32044,
    FeedbackBrowserMusicVideosCount = 32045,
    FeedbackBrowserNowPlayingAudioCount = 32046,
    FeedbackBrowserNowPlayingVideoCount = 32047,
    FeedbackBrowserSongsCount = 32048,
    FeedbackBrowserTVShowsCount = 32049,
    FeedbackBrowserComposerAlbumsCount = 32050,
    FeedbackBrowserGenreArtistsCount = 32051,
    FeedbackBrowserFetchProgress = 32052,
    FeedbackBrowserRecordingChanged = 32053,
};

// What kind of value a code carries. Number: integer or real (codes 3 and 5 also accept a string
// of decimal digits from some families); Text: a string; Object: whatever the family reports.
enum class FeedbackValueKind { None, Number, Integer, Real, Boolean, Text, Array, Dictionary, Object };

// True for the codes above.
bool isFeedbackCode(std::int32_t code);
FeedbackValueKind feedbackValueKind(std::int32_t code);
// The name a user picks a trigger by (TovrinStrings::feedbackName); "Unknown Feedback" for codes
// without one.
std::string feedbackName(std::int32_t code);
