#pragma once
// The agent's way to host control: HostControl, keysymForKeyName and encodePNG taken from the
// host-control module (tovrin-hostcontrol.so, see platform/HostControlModule.h), which is opened the
// first time one of them is used, so that a hub no handset drives maps neither the module nor X11,
// xkbcommon, libpng and sd-bus.
//
//   std::unique_ptr<HostControl> host = makeHostControlOnDemand();  // opens nothing yet
//   host->pressKey(hostKeysymForKeyName("RETURN"), {});               // opens the module once
//
// The module is looked for as the transcoder's is (openProgramModule): beside the executable,
// then where the build put it. One that cannot be opened is said once at error level; from then on
// every action is unavailable, no key name has a keysym and no picture is encoded.
//
// Threads: any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/HostControl.h"

std::unique_ptr<HostControl> makeHostControlOnDemand();
std::uint32_t hostKeysymForKeyName(const std::string& name);
std::optional<std::vector<std::uint8_t>> hostEncodePNG(const ScreenImage& image, int x, int y, int width, int height);
