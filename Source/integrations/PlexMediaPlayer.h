#pragma once
// PlexMediaPlayer: the media-server player application on a device.
//
// Only the test for the player application on an Apple TV exists in this build:
//   PlexMediaPlayer::isPlexAppDevice(device)   "serviceAttributes"."product" is "Plex for Apple TV"

#include "platform/Value.h"

class PlexMediaPlayer {
public:
    static bool isPlexAppDevice(const Value& device);
};
