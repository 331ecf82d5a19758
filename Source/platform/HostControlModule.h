#pragma once
// The Linux side of HostControl (HostControlLinux.cpp: X11, XTest, xkbcommon, libpng, sd-bus) is a
// module of its own, tovrin-hostcontrol.so, that the agent opens the first time a paired handset's
// command needs it (agent/HostControlLoader.h): a hub nobody drives maps none of those libraries
// and the ones they pull in. This table is all the agent sees of it; the platform's tests and
// benchmarks link the implementation (tovrin_host_control) directly instead.
//
// The module has no log of its own: it writes through the function the loader gives it (setLog),
// and nowhere before that.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/HostControl.h"

using HostControlLogFunction = void (*)(int level, const std::string& message);

// Where the implementation's lines go (0 critical ... 5 debug); nullptr drops them.
void setHostControlLog(HostControlLogFunction log);

// Changed whenever this table or a type passed through it changes shape.
constexpr std::uint32_t kHostControlModuleVersion = 1;

struct HostControlModule {
    std::uint32_t version;
    std::size_t screenImageSize;  // sizeof(ScreenImage) of the module's build
    void (*setLog)(HostControlLogFunction log);
    HostControl* (*makeLinux)();  // the caller owns it
    std::uint32_t (*keysymForKeyName)(const std::string& name);
    std::optional<std::vector<std::uint8_t>> (*encodePNG)(const ScreenImage& image, int x, int y, int width, int height);
};

// The module's one exported symbol; the loader looks it up by this name.
inline constexpr const char* kHostControlModuleEntry = "tovrin_host_control_module";
inline constexpr const char* kHostControlModuleFileName = "tovrin-hostcontrol.so";

extern "C" const HostControlModule* tovrin_host_control_module();
