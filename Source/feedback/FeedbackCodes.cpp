#include "feedback/FeedbackCodes.h"

#include <algorithm>
#include <array>

namespace {

struct FeedbackCodeRow {
    std::int32_t code;
    FeedbackValueKind kind;
    const char* name;  // nullptr: "Unknown Feedback"
};

using K = FeedbackValueKind;

// Sorted by code.
constexpr FeedbackCodeRow kFeedbackCodes[] = {
    {FeedbackReceiverInput, K::Text, "Input (Receiver)"},
    {FeedbackReceiverMode, K::Text, "Mode (Receiver)"},
    {FeedbackMute, K::Number, "Mute"},
    {FeedbackVolume, K::Number, "Volume"},
    {FeedbackPower, K::Number, "Power"},
    {FeedbackProgressChapter, K::Integer, nullptr},
    {FeedbackProgressElapsed, K::Number, nullptr},
    {FeedbackInput, K::Text, "Input"},
    {FeedbackMode, K::Text, "Mode"},
    {FeedbackSensor, K::Text, "Sensor"},
    {FeedbackProgressTotal, K::Number, nullptr},
    {FeedbackProgressChapters, K::Array, nullptr},
    {FeedbackSpeed, K::Real, nullptr},
    {FeedbackRepeatState, K::Integer, nullptr},
    {FeedbackShuffleState, K::Integer, nullptr},
    {FeedbackMediaKind, K::Integer, nullptr},
    {FeedbackScreenUpdate, K::Object, nullptr},
    {FeedbackPairingRequest, K::None, nullptr},
    {FeedbackPairingComplete, K::None, nullptr},
    {FeedbackKeyboardRequest, K::Object, nullptr},
    {FeedbackKeyboardOpen, K::Dictionary, nullptr},
    {FeedbackKeyboardClose, K::Dictionary, nullptr},
    {Feedback3DStatus, K::Text, "3D Status"},
    {FeedbackPlayState, K::Integer, nullptr},
    {FeedbackKeyboardString, K::Text, nullptr},
    {FeedbackDVRInfo, K::Dictionary, nullptr},
    {FeedbackDVRItems, K::Array, nullptr},
    {FeedbackTimerItems, K::Array, nullptr},
    {FeedbackThermostat, K::Dictionary, nullptr},
    {FeedbackKaleidescapePlayers, K::Array, nullptr},
    {FeedbackChannelFailed, K::Text, nullptr},
    {FeedbackGroupUpdate, K::Boolean, nullptr},
    {FeedbackAuthentication, K::None, nullptr},
    {FeedbackTouchDevice, K::None, nullptr},
    {FeedbackSourceButtons, K::Dictionary, nullptr},
    {FeedbackChannel, K::Text, "Channel"},
    {FeedbackChannelNumber, K::Text, "Channel Number"},
    {FeedbackShowTitle, K::Text, "Show Title"},
    {FeedbackEpisodeTitle, K::Text, "Episode Title"},
    {FeedbackRating, K::Text, "Rating"},
    {FeedbackBrightness, K::Text, "Brightness"},
    {FeedbackHue, K::Text, "Hue"},
    {FeedbackSaturation, K::Text, "Saturation"},
    {FeedbackScreenBrightness, K::Text, "Screen Brightness"},
    {FeedbackScreenContrast, K::Text, "Screen Contrast"},
    {FeedbackShadeHeight, K::Text, "Shade Height"},
    {FeedbackKeypadColor, K::None, nullptr},
    {FeedbackGroupLevel, K::Text, nullptr},
    {FeedbackGroupHue, K::Text, nullptr},
    {FeedbackGroupSaturation, K::Text, nullptr},
    {FeedbackGroupPower, K::Text, nullptr},
    {FeedbackLocked, K::Text, "Locked"},
    {FeedbackSongTitle, K::Text, "Song Title"},
    {FeedbackAlbumTitle, K::Text, "Album Title"},
    {FeedbackStationName, K::Text, "Station Name"},
    {FeedbackArtistName, K::Text, "Artist Name"},
    {FeedbackCategoryName, K::Text, "Category Name"},
    {FeedbackComposerName, K::Text, "Composer Name"},
    {FeedbackAirPlayState, K::Object, nullptr},
    {FeedbackTunerUpdate, K::Object, nullptr},
    {FeedbackCameraChanged, K::Dictionary, nullptr},
    {FeedbackCameraStream, K::Text, nullptr},
    {FeedbackTemperature, K::Text, nullptr},
    {FeedbackAwayMode, K::Text, "Away Mode"},
    {FeedbackManifest, K::Dictionary, nullptr},
    {FeedbackButtonPress, K::Text, "Button Press"},
    {FeedbackButtonRelease, K::Text, "Button Release"},
    {FeedbackSmokeAlarm, K::Object, "Smoke Alarm Status"},
    {FeedbackCO2Alarm, K::Object, "CO2 Alarm Status"},
    {FeedbackReceiverPowerState, K::Number, nullptr},
    {FeedbackBrowserNowPlayingChanged, K::None, nullptr},
    {FeedbackBrowserAlbums, K::Array, nullptr},
    {FeedbackBrowserArtists, K::Array, nullptr},
    {FeedbackBrowserCollections, K::Array, nullptr},
    {FeedbackBrowserComposers, K::Array, nullptr},
    {FeedbackBrowserDecades, K::Array, nullptr},
    {FeedbackBrowserGenres, K::Array, nullptr},
    {FeedbackBrowserRatings, K::Array, nullptr},
    {FeedbackBrowserYears, K::Array, nullptr},
    {FeedbackBrowserMovies, K::Array, nullptr},
    {FeedbackBrowserMovieSets, K::Array, nullptr},
    {FeedbackBrowserMovieSetMovies, K::Array, nullptr},
    {FeedbackBrowserMovieDetails, K::Dictionary, nullptr},
    {FeedbackBrowserTVShows, K::Array, nullptr},
    {FeedbackBrowserSeasons, K::Array, nullptr},
    {FeedbackBrowserEpisodes, K::Array, nullptr},
    {FeedbackBrowserEpisodeDetails, K::Dictionary, nullptr},
    {FeedbackBrowserAudiobookTracks, K::Array, nullptr},
    {FeedbackBrowserMusicVideos, K::Array, nullptr},
    {FeedbackBrowserMusicVideoTracks, K::Array, nullptr},
    {FeedbackBrowserPodcastTracks, K::Array, nullptr},
    {FeedbackBrowseriTunesUTracks, K::Array, nullptr},
    {FeedbackBrowserTracks, K::Array, nullptr},
    {FeedbackBrowserFileDetails, K::Dictionary, nullptr},
    {FeedbackBrowserArtwork, K::Dictionary, nullptr},
    {FeedbackBrowserYXCNowPlaying, K::Dictionary, nullptr},
    {FeedbackBrowserPlaylists, K::Array, nullptr},
    {FeedbackBrowserFavouritesToAdd, K::Array, nullptr},
    {FeedbackBrowserPlaylistItem, K::Dictionary, nullptr},
    {FeedbackBrowserServicePlaylists, K::Array, nullptr},
    {FeedbackBrowserAudioPlaylists, K::Array, nullptr},
    {FeedbackBrowserVideoPlaylists, K::Array, nullptr},
    {FeedbackBrowserNowPlayingAudio, K::Array, nullptr},
    {FeedbackBrowserNowPlayingVideo, K::Array, nullptr},
    {FeedbackBrowserDVRListChanged, K::Object, nullptr},
    {FeedbackBrowserRadioFeatured, K::Array, nullptr},
    {FeedbackBrowserRadioUserStations, K::Array, nullptr},
    {FeedbackBrowserPandoraSearchReset, K::None, nullptr},
    {FeedbackBrowserSonosPage, K::Dictionary, nullptr},
    {FeedbackBrowserAlbumsCount, K::Number, nullptr},
    {FeedbackBrowserArtistsCount, K::Number, nullptr},
    {FeedbackBrowserAudiobooksCount, K::Number, nullptr},
    {FeedbackBrowserComposersCount, K::Number, nullptr},
    {FeedbackBrowserGenresCount, K::Number, nullptr},
    {FeedbackBrowserMoviesCount, K::Number, nullptr},
    {FeedbackBrowserMusicVideosCount, K::Number, nullptr},
    {FeedbackBrowserNowPlayingAudioCount, K::Number, nullptr},
    {FeedbackBrowserNowPlayingVideoCount, K::Number, nullptr},
    {FeedbackBrowserSongsCount, K::Number, nullptr},
    {FeedbackBrowserTVShowsCount, K::Number, nullptr},
    {FeedbackBrowserComposerAlbumsCount, K::Dictionary, nullptr},
    {FeedbackBrowserGenreArtistsCount, K::Dictionary, nullptr},
    {FeedbackBrowserFetchProgress, K::Dictionary, nullptr},
    {FeedbackBrowserRecordingChanged, K::Dictionary, nullptr},
};

const FeedbackCodeRow* findRow(std::int32_t code) {
    const auto* end = std::end(kFeedbackCodes);
    const auto* row = std::lower_bound(std::begin(kFeedbackCodes), end, code,
                                       [](const FeedbackCodeRow& r, std::int32_t c) { return r.code < c; });
    return row != end && row->code == code ? row : nullptr;
}

}  // namespace

bool isFeedbackCode(std::int32_t code) { return findRow(code) != nullptr; }

FeedbackValueKind feedbackValueKind(std::int32_t code) {
    const auto* row = findRow(code);
    return row ? row->kind : FeedbackValueKind::None;
}

std::string feedbackName(std::int32_t code) {
    const auto* row = findRow(code);
    return row && row->name ? row->name : "Unknown Feedback";
}
