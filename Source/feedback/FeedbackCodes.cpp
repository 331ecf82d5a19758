/*
 * Answers two questions about an integer feedback code from one constant table: whether the code
 * is known, and what kind of value travels with it. Both queries go through the same binary
 * search, so the table's ascending order is what makes their answers right. The table is fixed at
 * compile time and nothing here changes it, so calls share no mutable state and can come in any
 * order. The display name takes a separate path: it is delegated to TovrinStrings and never
 * consults the table.
 */
#include "feedback/FeedbackCodes.h"

#include <algorithm>
#include <array>

#include "config/TovrinStrings.h"

namespace {

// One table entry. The rows are filled by position, so swapping or inserting fields means
// rewriting every row.
struct FeedbackCodeRow {
    // The search key; rows must ascend by it, and a repeated code would leave its second row
    // unreachable.
    std::int32_t code;
    FeedbackValueKind kind;
};

using K = FeedbackValueKind;

// Sorted by code.
constexpr FeedbackCodeRow kFeedbackCodes[] = {
    {FeedbackReceiverInput, K::Text},
    {FeedbackReceiverMode, K::Text},
    {FeedbackMute, K::Number},
    {FeedbackVolume, K::Number},
    {FeedbackPower, K::Number},
    {FeedbackProgressChapter, K::Integer},
    {FeedbackProgressElapsed, K::Number},
    {FeedbackInput, K::Text},
    {FeedbackMode, K::Text},
    {FeedbackSensor, K::Text},
    {FeedbackProgressTotal, K::Number},
    {FeedbackProgressChapters, K::Array},
    {FeedbackSpeed, K::Real},
    {FeedbackRepeatState, K::Integer},
    {FeedbackShuffleState, K::Integer},
    {FeedbackMediaKind, K::Integer},
    {FeedbackScreenUpdate, K::Object},
    {FeedbackPairingRequest, K::None},
    {FeedbackPairingComplete, K::None},
    {FeedbackKeyboardRequest, K::Object},
    {FeedbackKeyboardOpen, K::Dictionary},
    {FeedbackKeyboardClose, K::Dictionary},
    {Feedback3DStatus, K::Text},
    {FeedbackPlayState, K::Integer},
    {FeedbackKeyboardString, K::Text},
    {FeedbackDVRInfo, K::Dictionary},
    {FeedbackDVRItems, K::Array},
    {FeedbackTimerItems, K::Array},
    {FeedbackThermostat, K::Dictionary},
    {FeedbackKaleidescapePlayers, K::Array},
    {FeedbackChannelFailed, K::Text},
    {FeedbackGroupUpdate, K::Boolean},
    {FeedbackAuthentication, K::None},
    {FeedbackTouchDevice, K::None},
    {FeedbackSourceButtons, K::Dictionary},
    {FeedbackChannel, K::Text},
    {FeedbackChannelNumber, K::Text},
    {FeedbackShowTitle, K::Text},
    {FeedbackEpisodeTitle, K::Text},
    {FeedbackRating, K::Text},
    {FeedbackBrightness, K::Text},
    {FeedbackHue, K::Text},
    {FeedbackSaturation, K::Text},
    {FeedbackScreenBrightness, K::Text},
    {FeedbackScreenContrast, K::Text},
    {FeedbackShadeHeight, K::Text},
    {FeedbackKeypadColor, K::None},
    {FeedbackGroupLevel, K::Text},
    {FeedbackGroupHue, K::Text},
    {FeedbackGroupSaturation, K::Text},
    {FeedbackGroupPower, K::Text},
    {FeedbackLocked, K::Text},
    {FeedbackSongTitle, K::Text},
    {FeedbackAlbumTitle, K::Text},
    {FeedbackStationName, K::Text},
    {FeedbackArtistName, K::Text},
    {FeedbackCategoryName, K::Text},
    {FeedbackComposerName, K::Text},
    {FeedbackAirPlayState, K::Object},
    {FeedbackTunerUpdate, K::Object},
    {FeedbackCameraChanged, K::Dictionary},
    {FeedbackCameraStream, K::Text},
    {FeedbackTemperature, K::Text},
    {FeedbackAwayMode, K::Text},
    {FeedbackManifest, K::Dictionary},
    {FeedbackButtonPress, K::Text},
    {FeedbackButtonRelease, K::Text},
    {FeedbackSmokeAlarm, K::Object},
    {FeedbackCO2Alarm, K::Object},
    {FeedbackReceiverPowerState, K::Number},
    {FeedbackBrowserNowPlayingChanged, K::None},
    {FeedbackBrowserAlbums, K::Array},
    {FeedbackBrowserArtists, K::Array},
    {FeedbackBrowserCollections, K::Array},
    {FeedbackBrowserComposers, K::Array},
    {FeedbackBrowserDecades, K::Array},
    {FeedbackBrowserGenres, K::Array},
    {FeedbackBrowserRatings, K::Array},
    {FeedbackBrowserYears, K::Array},
    {FeedbackBrowserMovies, K::Array},
    {FeedbackBrowserMovieSets, K::Array},
    {FeedbackBrowserMovieSetMovies, K::Array},
    {FeedbackBrowserMovieDetails, K::Dictionary},
    {FeedbackBrowserTVShows, K::Array},
    {FeedbackBrowserSeasons, K::Array},
    {FeedbackBrowserEpisodes, K::Array},
    {FeedbackBrowserEpisodeDetails, K::Dictionary},
    {FeedbackBrowserAudiobookTracks, K::Array},
    {FeedbackBrowserMusicVideos, K::Array},
    {FeedbackBrowserMusicVideoTracks, K::Array},
    {FeedbackBrowserPodcastTracks, K::Array},
    {FeedbackBrowseriTunesUTracks, K::Array},
    {FeedbackBrowserTracks, K::Array},
    {FeedbackBrowserFileDetails, K::Dictionary},
    {FeedbackBrowserArtwork, K::Dictionary},
    {FeedbackBrowserYXCNowPlaying, K::Dictionary},
    {FeedbackBrowserPlaylists, K::Array},
    {FeedbackBrowserFavouritesToAdd, K::Array},
    {FeedbackBrowserPlaylistItem, K::Dictionary},
    {FeedbackBrowserServicePlaylists, K::Array},
    {FeedbackBrowserAudioPlaylists, K::Array},
    {FeedbackBrowserVideoPlaylists, K::Array},
    {FeedbackBrowserNowPlayingAudio, K::Array},
    {FeedbackBrowserNowPlayingVideo, K::Array},
    {FeedbackBrowserDVRListChanged, K::Object},
    {FeedbackBrowserRadioFeatured, K::Array},
    {FeedbackBrowserRadioUserStations, K::Array},
    {FeedbackBrowserPandoraSearchReset, K::None},
    {FeedbackBrowserSonosPage, K::Dictionary},
    {FeedbackBrowserAlbumsCount, K::Number},
    {FeedbackBrowserArtistsCount, K::Number},
    {FeedbackBrowserAudiobooksCount, K::Number},
    {FeedbackBrowserComposersCount, K::Number},
    {FeedbackBrowserGenresCount, K::Number},
    {FeedbackBrowserMoviesCount, K::Number},
    {FeedbackBrowserMusicVideosCount, K::Number},
    {FeedbackBrowserNowPlayingAudioCount, K::Number},
    {FeedbackBrowserNowPlayingVideoCount, K::Number},
    {FeedbackBrowserSongsCount, K::Number},
    {FeedbackBrowserTVShowsCount, K::Number},
    {FeedbackBrowserComposerAlbumsCount, K::Dictionary},
    {FeedbackBrowserGenreArtistsCount, K::Dictionary},
    {FeedbackBrowserFetchProgress, K::Dictionary},
    {FeedbackBrowserRecordingChanged, K::Dictionary},
};

// Finds a row by binary search, or gives nullptr for a code not in the table. The pointer refers
// into the constant table, so it stays valid and the caller frees nothing. A new enum value needs
// a row here at its sorted place: without one it counts as unknown, and a misplaced one can hide
// itself or its neighbours from the search.
const FeedbackCodeRow* findRow(std::int32_t code) {
    const auto* end = std::end(kFeedbackCodes);
    // lower_bound passes the row first and the sought code second, hence the comparator's two
    // different parameter types. It stops at the first row whose code is not below the sought one.
    const auto* row = std::lower_bound(std::begin(kFeedbackCodes), end, code,
                                       [](const FeedbackCodeRow& r, std::int32_t c) { return r.code < c; });
    // The stop may be a larger code or the end: 6 lands on the row for 10 and is rejected as
    // unequal, while 40000 runs past 32053 to the end, which must be tested before the row is
    // read.
    return row != end && row->code == code ? row : nullptr;
}

}  // namespace

bool isFeedbackCode(std::int32_t code) { return findRow(code) != nullptr; }

// None has two meanings here: code 45 has a row that says it carries no value, while 6 has no row
// at all. Callers that need to tell them apart must also ask isFeedbackCode.
FeedbackValueKind feedbackValueKind(std::int32_t code) {
    const auto* row = findRow(code);
    return row ? row->kind : FeedbackValueKind::None;
}

// A known code can still lack a name of its own: 13 is in the table, yet its name is the "Unknown
// Feedback" fallback, so the name is no test of whether a code exists.
std::string feedbackName(std::int32_t code) { return TovrinStrings::feedbackName(code); }
