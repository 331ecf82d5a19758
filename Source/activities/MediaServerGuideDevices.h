#pragma once
// MediaServerGuideDevices: the server record that serves the guide of a media-server client's
// activity (its playlists, items and timeline metadata go there). The media-server integration
// (Source/integrations, above activities) implements it and installs it at start-up; without one a
// client activity has no guide device and logs so once per recalculation.
//
//   installMediaServerGuideDevices(std::make_shared<...>());            // once, at start-up
//   Value guide = mediaServerGuideDevices()->guideDeviceForActivity(activity, client);
//
// Threads: installed before activity controllers run; read from any thread.

#include <memory>

#include "platform/Value.h"

class MediaServerGuideDevices {
public:
    virtual ~MediaServerGuideDevices() = default;
    // A new device record of the server the activity record names (its "pmsUUID"), else of any
    // known server, with the "uuid" of the server's entry; nil when there is none. `client` is the
    // activity's main device, a media-server client.
    virtual Value guideDeviceForActivity(const Value& activity, const Value& client) = 0;
};

// nullptr removes it.
void installMediaServerGuideDevices(std::shared_ptr<MediaServerGuideDevices> devices);
// nullptr when none is installed.
std::shared_ptr<MediaServerGuideDevices> mediaServerGuideDevices();
