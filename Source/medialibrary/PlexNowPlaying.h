#pragma once
// PlexNowPlaying: what a Plex player is playing, as the activity's now-playing (tuner) record and
// its play-state feedback.
//
//   PlexNowPlaying::timelineReply(parser, reply);          // a Plex Media Player's ".STATUS" reply
//   PlexNowPlaying::tunerUpdateForItem(parser, record);    // the server's record of the item playing
//
// A Plex Media Player reports one timeline per media type; the video timeline wins over the music
// one and a photo timeline is never shown. A new timeline key asks the server (the activity's guide
// device) for the item's metadata, whose reply comes back as tunerUpdateForItem (Plex Media Player)
// or tunerUpdateUserData (Plex Home Theater). After the first timeline reply the player is told,
// once per parser and after the code set's "unsubscribeDelay", to stop pushing timelines.
//
// Threads: the caller's (the delivering command controller's); the state kept between replies is
// the parser's.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Value.h"

class CommandParser;
struct FeedbackReply;

class PlexNowPlaying {
public:
    struct Track {
        std::string name{}, artist{}, album{}, genre{}, jacketURL{}, backdropURL{};
        Value trackNumber{};
    };

    static void timelineReply(CommandParser& parser, const FeedbackReply& reply);

    // The current record becomes the track's unless nothing identifies it (a back-drop URL or a
    // track number alone does not) or it is the same apart from "userData"; true when it changed
    // (then reported as a tuner update, 3112, for the activity's device).
    static bool tunerUpdateForTrack(CommandParser& parser, const Track& track);
    static void tunerUpdateForItem(CommandParser& parser, const Value& item);
    // The item record as the current record's "userData" (Plex Home Theater); nothing without one.
    static void tunerUpdateUserData(CommandParser& parser, const Dictionary& item);

    // Once per parser: ".UNSUBSCRIBE INTERNAL" to the primary device after the code set's
    // "unsubscribeDelay" seconds, unless the parser is gone by then.
    static void sendUnsubscribe(CommandParser& parser);
};
