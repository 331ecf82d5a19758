#pragma once
// Media players answering the Kodi JSON-RPC interface over HTTP: Kodi itself and Plex Home Theater
// (which answers the same requests). Every reply is a JSON-RPC envelope; by the command that asked:
//
//   .STATUS                the active players (an array): play state, "xbmcActivePlayerID", then
//                          the player and item status requests
//   .PLAYER STATUS         elapsed and total time, repeat, shuffle, play state and speed
//   .PLAYER ITEM STATUS    the now-playing record (with image URLs of the player or server)
//   .VERSION STATUS        the API version ("serverVersionDict"), asked for until known
//   .CHANNEL STATUS        the channel label as show title and now-playing record
//   .BROWSER ...           the media library and file browser (KodiLibraryFeedback.h)
//   anything else          volume and mute, or the times, when the result carries them

#include "feedback/FeedbackFamily.h"

class KodiFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
