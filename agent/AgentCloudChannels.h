#pragma once
// The voice channels of the persistent cloud connection: the cloud relays Alexa requests over it,
// and voice sits beside remote access, so the agent joins them at start-up.
//   installCloudVoiceChannels();   // once, before the hub services start

void installCloudVoiceChannels();
