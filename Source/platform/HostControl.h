#pragma once
// HostControl: drives the computer the hub runs on (keys, pointer, screen pictures, power, and
// handing documents, web addresses and programs to the desktop). Only the agent's host-control
// commands use it, and only for authenticated, paired handsets; it checks nothing itself.
//
//   std::unique_ptr<HostControl> host = HostControl::makeLinux();
//   host->pressKey(keysymForKeyName("RETURN"), {});
//   host->movePointer(10, 20);                 // top-left origin of the main screen
//   std::optional<ScreenImage> shot = host->captureScreen();
//   host->power(PowerAction::restart);
//
// Every action answers done, unavailable (no display, no logind: logged once per call, the hub
// keeps running) or failed. The Linux implementation opens the X display named by $DISPLAY for
// each call (XTest for keys and pointer, XGetImage for pictures) and asks logind over the system
// bus for power actions. Calls from several threads are serialised inside.
//
// Programs are started with posix_spawn and an argument vector, never through a shell; they are
// detached (the hub does not wait for them) and run with the hub's environment.
//
// makeLinux, keysymForKeyName and encodePNG are in the host-control library (tovrin_host_control),
// not in the platform's: the agent opens them as a module on first use (HostControlModule.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

enum class HostControlResult { done, unavailable, failed };
enum class MouseButton { left, right };
enum class PowerAction { restart, shutdown, logout, sleep };

// Shift, Command (Control on this desktop) and Option (Alt), pressed around a key in that order.
struct KeyModifiers {
    bool shift = false;
    bool command = false;
    bool option = false;
};

struct ScreenPoint {
    int x = 0;
    int y = 0;
};

// Pixels row by row from the top, 0xRRGGBB in each (no alpha).
struct ScreenImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
};

class HostControl {
public:
    virtual ~HostControl() = default;

    static std::unique_ptr<HostControl> makeLinux();

    virtual std::optional<ScreenPoint> mainScreenSize() = 0;  // width, height
    virtual std::optional<ScreenPoint> pointerPosition() = 0;
    virtual HostControlResult movePointer(int x, int y) = 0;
    virtual HostControlResult pressMouseButton(MouseButton button, bool down) = 0;
    // Down and up of the key, with the modifiers held around it. A keysym no key of the current
    // layout produces fails.
    virtual HostControlResult pressKey(std::uint32_t keysym, KeyModifiers modifiers) = 0;
    virtual std::optional<ScreenImage> captureScreen() = 0;
    virtual HostControlResult power(PowerAction action) = 0;
    // argv[0] is an absolute path; started detached.
    virtual HostControlResult spawnProgram(const std::vector<std::string>& argv) = 0;
};

// The X keysym of a key name: the names of the handsets' key table ("RETURN", "PAGE UP", "F5" …),
// else the first character of the name; 0 for an empty name or a character without keysym.
std::uint32_t keysymForKeyName(const std::string& name);

// PNG (8-bit RGB) of the rectangle of the image; nothing when it lies outside or is empty.
std::optional<std::vector<std::uint8_t>> encodePNG(const ScreenImage& image, int x, int y, int width, int height);
