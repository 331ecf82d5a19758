// DACPGuideLibrary: each guide request becomes the DACP library's own request.
#include "medialibrary/DACPGuideLibrary.h"

#include "medialibrary/DACPLibrary.h"

namespace {

// The guide's rows hand their records back; anything else is an empty record.
Dictionary recordOf(const Value& value) { return value.asDictionary() ? *value.asDictionary() : Dictionary::make(); }

}  // namespace

// Builds a DACPLibrary for the length of one call, as the other forwards do. The temporary may go
// at once, because playlists, retries and grouped shows are kept by the parser.
void DACPGuideLibrary::dacpFetchArtistsCount(CommandParser& parser) { DACPLibrary(parser).dacpFetchArtistsCount(); }
void DACPGuideLibrary::dacpFetchPlaylists(CommandParser& parser) { DACPLibrary(parser).dacpFetchPlaylists(); }
// The row needs little more than its id: the request looks the playlist up again in the parser's
// list and goes by the type stored there. Its result, false for an unknown playlist, is dropped
// here.
void DACPGuideLibrary::dacpFetchPlaylist(CommandParser& parser, const Value& playlist) {
    DACPLibrary(parser).dacpFetchPlaylist(recordOf(playlist));
}
// May send nothing yet: while the library's database id is missing, the request is retried on a
// timer that outlives this temporary.
void DACPGuideLibrary::dacpFetchArtists(CommandParser& parser) { DACPLibrary(parser).dacpFetchArtists(); }
// Besides asking for the list, this can clear the artist remembered as the browsing position of an
// iTunes library.
void DACPGuideLibrary::dacpFetchAlbums(CommandParser& parser) { DACPLibrary(parser).dacpFetchAlbums(); }
void DACPGuideLibrary::dacpFetchComposers(CommandParser& parser) { DACPLibrary(parser).dacpFetchComposers(); }
void DACPGuideLibrary::dacpFetchGenres(CommandParser& parser) { DACPLibrary(parser).dacpFetchGenres(); }
void DACPGuideLibrary::dacpFetchSongs(CommandParser& parser) { DACPLibrary(parser).dacpFetchSongs(); }
void DACPGuideLibrary::dacpFetchAudiobooks(CommandParser& parser) { DACPLibrary(parser).dacpFetchAudiobooks(); }
void DACPGuideLibrary::dacpFetchMusicVideos(CommandParser& parser) { DACPLibrary(parser).dacpFetchMusicVideos(); }
// An Apple TV is asked by the artist's persistentId and an iTunes library by name, so the row
// should carry both. With an empty record the iTunes request is not sent.
void DACPGuideLibrary::dacpFetchAlbumsForArtist(CommandParser& parser, const Value& artist) {
    DACPLibrary(parser).dacpFetchAlbumsForArtist(recordOf(artist));
}
// The composer is passed as plain text. DACPLibrary escapes it for the query, and escaping it here
// as well would double the backslashes.
void DACPGuideLibrary::dacpFetchAlbumsForComposer(CommandParser& parser, const std::string& composer) {
    DACPLibrary(parser).dacpFetchAlbumsForComposer(composer);
}
void DACPGuideLibrary::dacpFetchArtistsForGenre(CommandParser& parser, const std::string& genre) {
    DACPLibrary(parser).dacpFetchArtistsForGenre(genre);
}
// The flag decides whether the album is remembered as the browsing position.
void DACPGuideLibrary::dacpFetchSongsForAlbum(CommandParser& parser, const Value& album, bool saveState) {
    DACPLibrary(parser).dacpFetchSongsForAlbum(recordOf(album), saveState);
}
void DACPGuideLibrary::dacpPlayPlaylist(CommandParser& parser, const Value& playlist) {
    DACPLibrary(parser).dacpPlayPlaylist(recordOf(playlist));
}
// The two rows are converted separately, so one that is no dictionary does not affect the other.
void DACPGuideLibrary::dacpPlayPlaylistItem(CommandParser& parser, const Value& playlist, const Value& item) {
    DACPLibrary(parser).dacpPlayPlaylistItem(recordOf(playlist), recordOf(item));
}
void DACPGuideLibrary::dacpATVProxyPlayItem(CommandParser& parser, const Value& item) {
    DACPLibrary(parser).dacpATVProxyPlayItem(recordOf(item));
}

// The count requests use commands of their own, so a guide can show a number without fetching the
// list.
void DACPGuideLibrary::dacpFetchAlbumsCount(CommandParser& parser) { DACPLibrary(parser).dacpFetchAlbumsCount(); }
void DACPGuideLibrary::dacpFetchAudiobooksCount(CommandParser& parser) { DACPLibrary(parser).dacpFetchAudiobooksCount(); }
void DACPGuideLibrary::dacpFetchComposersCount(CommandParser& parser) { DACPLibrary(parser).dacpFetchComposersCount(); }
void DACPGuideLibrary::dacpFetchGenresCount(CommandParser& parser) { DACPLibrary(parser).dacpFetchGenresCount(); }
void DACPGuideLibrary::dacpFetchSongsCount(CommandParser& parser) { DACPLibrary(parser).dacpFetchSongsCount(); }
void DACPGuideLibrary::dacpFetchMusicVideosCount(CommandParser& parser) { DACPLibrary(parser).dacpFetchMusicVideosCount(); }
void DACPGuideLibrary::dacpFetchAlbumsForComposerCount(CommandParser& parser, const std::string& composer) {
    DACPLibrary(parser).dacpFetchAlbumsForComposerCount(composer);
}
void DACPGuideLibrary::dacpFetchArtistsForGenreCount(CommandParser& parser, const std::string& genre) {
    DACPLibrary(parser).dacpFetchArtistsForGenreCount(genre);
}
void DACPGuideLibrary::dacpFetchArtworkForAlbum(CommandParser& parser, const Value& album) {
    DACPLibrary(parser).dacpFetchArtworkForAlbum(recordOf(album));
}
void DACPGuideLibrary::dacpFetchArtworkForItem(CommandParser& parser, const Value& item) { DACPLibrary(parser).dacpFetchArtworkForItem(recordOf(item)); }
void DACPGuideLibrary::dacpFetchArtworkForPlaylist(CommandParser& parser, const Value& playlist) {
    DACPLibrary(parser).dacpFetchArtworkForPlaylist(recordOf(playlist));
}
void DACPGuideLibrary::dacpFetchArtworkForiTunesRadioPlaylist(CommandParser& parser, const Value& station) {
    DACPLibrary(parser).dacpFetchArtworkForiTunesRadioPlaylist(recordOf(station));
}
// Retried like the artists while library ids are missing, but addressed to the Apple TV.
void DACPGuideLibrary::dacpFetchMovies(CommandParser& parser) { DACPLibrary(parser).dacpFetchMovies(); }
void DACPGuideLibrary::dacpFetchTVShows(CommandParser& parser) { DACPLibrary(parser).dacpFetchTVShows(); }
// Sends nothing to the device: the seasons come from the shows already grouped in the parser, so
// the TV shows must have been fetched before.
void DACPGuideLibrary::dacpFetchTVShowSeasonsForTVShow(CommandParser& parser, const Value& show) {
    DACPLibrary(parser).dacpFetchTVShowSeasonsForTVShow(recordOf(show));
}
// Accepts the rows delivered by the seasons request, including "All Episodes", which joins the
// episodes of the whole show.
void DACPGuideLibrary::dacpFetchTVShowEpisodesForSeason(CommandParser& parser, const Value& season) {
    DACPLibrary(parser).dacpFetchTVShowEpisodesForSeason(recordOf(season));
}
void DACPGuideLibrary::dacpATVResetNavigationState(CommandParser& parser) { DACPLibrary(parser).dacpATVResetNavigationState(); }
void DACPGuideLibrary::dacpATVPlayItem(CommandParser& parser, const Value& item) { DACPLibrary(parser).dacpATVPlayItem(recordOf(item)); }
