/*
 * Adapts the guide's interface to DACP requests: a call names the activity by its parser, and
 * results come back as feedback through that parser, not as return values. The class has no
 * fields, so one object can serve several parsers. Rows travel as plain Values, which the
 * implementation turns into records before passing them on. Browsing goes down by handing a row
 * back, for example a show to get its seasons and then a season to get its episodes.
 */
#pragma once
// DACPGuideLibrary: the media library the guide asks for iTunes lists and playback, answered by
// DACPLibrary over the activity's parser. DACPMediaLibrary::installIntoLowerLayers installs it.

#include "guide/GuideMediaLibrary.h"

class DACPGuideLibrary final : public GuideMediaLibrary {
public:
    void dacpFetchArtistsCount(CommandParser& parser) override;
    void dacpFetchPlaylists(CommandParser& parser) override;
    // Expects a playlist the parser already lists, so dacpFetchPlaylists has to be answered first.
    void dacpFetchPlaylist(CommandParser& parser, const Value& playlist) override;
    void dacpFetchArtists(CommandParser& parser) override;
    void dacpFetchAlbums(CommandParser& parser) override;
    void dacpFetchComposers(CommandParser& parser) override;
    void dacpFetchGenres(CommandParser& parser) override;
    void dacpFetchSongs(CommandParser& parser) override;
    void dacpFetchAudiobooks(CommandParser& parser) override;
    void dacpFetchMusicVideos(CommandParser& parser) override;
    void dacpFetchAlbumsForArtist(CommandParser& parser, const Value& artist) override;
    void dacpFetchAlbumsForComposer(CommandParser& parser, const std::string& composer) override;
    void dacpFetchArtistsForGenre(CommandParser& parser, const std::string& genre) override;
    // With saveState true the album can become the remembered browsing position; with false the
    // songs are fetched and the position stays.
    void dacpFetchSongsForAlbum(CommandParser& parser, const Value& album, bool saveState) override;
    void dacpPlayPlaylist(CommandParser& parser, const Value& playlist) override;
    void dacpPlayPlaylistItem(CommandParser& parser, const Value& playlist, const Value& item) override;
    void dacpATVProxyPlayItem(CommandParser& parser, const Value& item) override;

    void dacpFetchAlbumsCount(CommandParser& parser) override;
    void dacpFetchAudiobooksCount(CommandParser& parser) override;
    void dacpFetchComposersCount(CommandParser& parser) override;
    void dacpFetchGenresCount(CommandParser& parser) override;
    void dacpFetchSongsCount(CommandParser& parser) override;
    void dacpFetchMusicVideosCount(CommandParser& parser) override;
    void dacpFetchAlbumsForComposerCount(CommandParser& parser, const std::string& composer) override;
    void dacpFetchArtistsForGenreCount(CommandParser& parser, const std::string& genre) override;
    void dacpFetchArtworkForAlbum(CommandParser& parser, const Value& album) override;
    void dacpFetchArtworkForItem(CommandParser& parser, const Value& item) override;
    void dacpFetchArtworkForPlaylist(CommandParser& parser, const Value& playlist) override;
    void dacpFetchArtworkForiTunesRadioPlaylist(CommandParser& parser, const Value& station) override;
    void dacpFetchMovies(CommandParser& parser) override;
    void dacpFetchTVShows(CommandParser& parser) override;
    void dacpFetchTVShowSeasonsForTVShow(CommandParser& parser, const Value& show) override;
    void dacpFetchTVShowEpisodesForSeason(CommandParser& parser, const Value& season) override;
    // Forgets the artist and album remembered for the Apple TV, so that browsing starts from the
    // top again.
    void dacpATVResetNavigationState(CommandParser& parser) override;
    void dacpATVPlayItem(CommandParser& parser, const Value& item) override;
};
