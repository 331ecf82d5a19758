/*
 * Recognises a player device by one exact product string; a missing product gives false.
 */
#include "integrations/PlexMediaPlayer.h"

bool PlexMediaPlayer::isPlexAppDevice(const Value& device) {
    const Value product = device.objectForKey("serviceAttributes").objectForKey("product");
    return product.isString() && *product.stringPointer() == "Plex for Apple TV";
}
