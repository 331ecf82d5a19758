// The Linux side of HostControl: X11 (XTest, XGetImage), xkbcommon's keysym names, libpng, and
// logind over sd-bus. Built into the host-control module (see HostControlModule.h).
#include "platform/HostControl.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/HostControlModule.h"
#include "platform/LogLevel.h"

// posix_spawn takes its environment explicitly; spawnProgram passes this one on, so a started
// program sees the hub's own variables, DISPLAY among them.
extern char** environ;

namespace {

// May be set on one thread while another logs: the release store in setHostControlLog pairs with
// the acquire load in hostControlLog. While it is null, lines are dropped.
std::atomic<HostControlLogFunction> hostControlLogFunction{nullptr};

void hostControlLog(int level, const std::string& message) {
    if (const HostControlLogFunction log = hostControlLogFunction.load(std::memory_order_acquire)) log(level, message);
}

// X protocol errors (a window gone, a bad request) must not end the hub, as Xlib's default does.
int ignoreXError(Display*, XErrorEvent* event) {
    // Xlib reports errors of requests without a reply late, when a later call such as XSync reads
    // them. They end up only in this log line: the method that sent the request still returns
    // done.
    hostControlLog(TovrinLogLevelWarning, fmt::format("HostControl: X error {} on request {}", event->error_code, event->request_code));
    return 0;
}

// A display that goes away in the middle of a call (the X session ended) must not end the hub
// either, as Xlib's default handlers would: with both of these the call fails on the dead
// connection and returns.
int logXConnectionLoss(Display*) {
    hostControlLog(TovrinLogLevelError, "HostControl: the X display went away during a call");
    return 0;
}
// Xlib calls this after logXConnectionLoss returns, in place of its default, which exits the
// process. Unlike the two error handlers it belongs to one display, so openDisplay sets it on each
// new connection.
void keepRunningAfterXConnectionLoss(Display*, void*) {}

struct DisplayCloser {
    // unique_ptr skips the deleter for a null pointer, so a failed XOpenDisplay never reaches
    // XCloseDisplay.
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

// Logind answers within a few seconds or not at all; a power command never waits longer.
constexpr std::uint64_t logindTimeoutMicroseconds = 5'000'000;
// The detaching helper exits as soon as the program is started.
constexpr const char* setsidPath = "/usr/bin/setsid";

// Every X method follows the same path: take mutex_, open a connection of its own with
// openDisplay, send its requests, and close on return. The handle is declared after the guard, so
// it is destroyed first and the connection closes while the lock is still held. No connection
// outlives a call, so an X session that ends or restarts between calls leaves nothing stale here.
class LinuxHostControl final : public HostControl {
public:
    // Both handlers are global to the process, not to this object, so they also apply to any other
    // use of Xlib in the same process. They are in place before openDisplay can run.
    LinuxHostControl() {
        XSetErrorHandler(ignoreXError);
        XSetIOErrorHandler(logXConnectionLoss);
    }

    std::optional<ScreenPoint> mainScreenSize() override {
        std::lock_guard guard(mutex_);
        DisplayHandle display = openDisplay();
        if (!display) return std::nullopt;
        Screen* screen = DefaultScreenOfDisplay(display.get());
        return ScreenPoint{WidthOfScreen(screen), HeightOfScreen(screen)};
    }

    std::optional<ScreenPoint> pointerPosition() override {
        std::lock_guard guard(mutex_);
        DisplayHandle display = openDisplay();
        if (!display) return std::nullopt;
        Window root = 0, child = 0;
        int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
        unsigned mask = 0;
        // XQueryPointer returns False when the pointer is on another screen than this root window;
        // the coordinates would then not belong to the screen that mainScreenSize measures.
        if (!XQueryPointer(display.get(), DefaultRootWindow(display.get()), &root, &child, &rootX, &rootY, &windowX, &windowY, &mask)) {
            return std::nullopt;
        }
        return ScreenPoint{rootX, rootY};
    }

    HostControlResult movePointer(int x, int y) override {
        std::lock_guard guard(mutex_);
        DisplayHandle display = openDisplay();
        if (!display) return HostControlResult::unavailable;
        // The coordinates are absolute pixels from the top left corner of the default screen, the
        // same system pointerPosition reports in.
        XTestFakeMotionEvent(display.get(), DefaultScreen(display.get()), x, y, CurrentTime);
        // XSync sends the buffered request and waits until the server has handled it, so the
        // pointer has been dealt with before the caller's next command opens another connection.
        XSync(display.get(), False);
        return HostControlResult::done;
    }

    HostControlResult pressMouseButton(MouseButton button, bool down) override {
        std::lock_guard guard(mutex_);
        DisplayHandle display = openDisplay();
        if (!display) return HostControlResult::unavailable;
        // Any button other than left is sent as Button3, the right button in X's usual numbering.
        // Press and release are separate calls, and what is pressed here stays down until a call
        // with down false.
        XTestFakeButtonEvent(display.get(), button == MouseButton::left ? Button1 : Button3, down ? True : False, CurrentTime);
        XSync(display.get(), False);
        return HostControlResult::done;
    }

    HostControlResult pressKey(std::uint32_t keysym, KeyModifiers modifiers) override {
        std::lock_guard guard(mutex_);
        DisplayHandle display = openDisplay();
        if (!display) return HostControlResult::unavailable;
        Display* const d = display.get();
        // Keysym 0 is what keysymForKeyName returns for a name without a key. It is not looked up,
        // and takes the same failed path as a keysym the current layout lacks.
        const KeyCode code = keysym ? XKeysymToKeycode(d, keysym) : 0;
        if (code == 0) {
            hostControlLog(TovrinLogLevelWarning, fmt::format("HostControl: no key of the layout gives keysym {:#x}", keysym));
            return HostControlResult::failed;
        }
        // A character on the shifted level of its key ("!", "A") needs Shift to come out.
        if (XkbKeycodeToKeysym(d, code, 0, 0) != keysym && XkbKeycodeToKeysym(d, code, 0, 1) == keysym) modifiers.shift = true;
        std::vector<KeyCode> held;
        // Command is sent as left Control and option as left Alt. A modifier without a key in the
        // layout is left out, and the main key is still sent.
        for (const auto& [on, modifierKeysym] : {std::pair{modifiers.shift, XK_Shift_L}, std::pair{modifiers.command, XK_Control_L},
                                                 std::pair{modifiers.option, XK_Alt_L}}) {
            if (!on) continue;
            if (const KeyCode modifierCode = XKeysymToKeycode(d, modifierKeysym)) held.push_back(modifierCode);
        }
        // The modifiers must be down before the key and released after it, or the program in focus
        // sees the bare key. The lock keeps another call on this object from slipping events in
        // between.
        for (KeyCode modifierCode : held) XTestFakeKeyEvent(d, modifierCode, True, CurrentTime);
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        for (KeyCode modifierCode : held) XTestFakeKeyEvent(d, modifierCode, False, CurrentTime);
        XSync(d, False);
        return HostControlResult::done;
    }

    std::optional<ScreenImage> captureScreen() override {
        std::lock_guard guard(mutex_);
        DisplayHandle display = openDisplay();
        if (!display) return std::nullopt;
        Display* const d = display.get();
        Screen* screen = DefaultScreenOfDisplay(d);
        const int width = WidthOfScreen(screen), height = HeightOfScreen(screen);
        // ZPixmap gives whole pixel values, which XGetPixel reads whatever the image's depth and
        // byte order. A null result covers both a refused request and a connection lost on the
        // way.
        XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (!image) return std::nullopt;
        ScreenImage picture{width, height, {}};
        picture.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        // Moves one colour's bits down to bit 0 and scales them to 0..255, so that screens with
        // fewer bits per colour work too. With the mask 0xF800 the shift is 11 and max is 31, so a
        // stored 16 becomes 16 * 255 / 31 = 131. The early return for an empty mask matters
        // because __builtin_ctzl(0) is undefined and max would be 0.
        const auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint32_t {
            if (!mask) return 0;
            const int shift = __builtin_ctzl(mask);
            const unsigned long max = mask >> shift;
            return static_cast<std::uint32_t>(((pixel & mask) >> shift) * 255 / max);
        };
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                // Rows are stored top to bottom without padding, each pixel as 0x00RRGGBB;
                // encodePNG relies on this layout.
                picture.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
                    channel(pixel, image->red_mask) << 16 | channel(pixel, image->green_mask) << 8 | channel(pixel, image->blue_mask);
            }
        }
        // Frees the image together with its pixel data, so it has to follow the last XGetPixel.
        XDestroyImage(image);
        return picture;
    }

    // Uses no X and takes no lock: the bus connection is local to the call, so a screen capture in
    // progress does not delay it.
    HostControlResult power(PowerAction action) override {
        sd_bus* bus = nullptr;
        if (const int problem = sd_bus_open_system(&bus); problem < 0) {
            hostControlLog(TovrinLogLevelWarning, fmt::format("HostControl: no system bus for logind ({})", problem));
            return HostControlResult::unavailable;
        }
        sd_bus_set_method_call_timeout(bus, logindTimeoutMicroseconds);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int result = 0;
        constexpr const char* service = "org.freedesktop.login1";
        constexpr const char* path = "/org/freedesktop/login1";
        constexpr const char* manager = "org.freedesktop.login1.Manager";
        switch (action) {
            // The "b" argument is logind's interactive flag. False means that logind does not ask
            // anyone for authorization and refuses at once if the hub lacks the right.
            case PowerAction::restart: result = sd_bus_call_method(bus, service, path, manager, "Reboot", &error, nullptr, "b", 0); break;
            case PowerAction::shutdown: result = sd_bus_call_method(bus, service, path, manager, "PowerOff", &error, nullptr, "b", 0); break;
            case PowerAction::sleep: result = sd_bus_call_method(bus, service, path, manager, "Suspend", &error, nullptr, "b", 0); break;
            case PowerAction::logout: {
                // The hub's own session when it has one, else every session of its user.
                char* session = nullptr;
                // Pid 0 means the calling process. On success the string belongs to the caller,
                // hence the free after the call.
                if (sd_pid_get_session(0, &session) >= 0 && session) {
                    result = sd_bus_call_method(bus, service, path, manager, "TerminateSession", &error, nullptr, "s", session);
                    std::free(session);
                } else {
                    result = sd_bus_call_method(bus, service, path, manager, "TerminateUser", &error, nullptr, "u", static_cast<std::uint32_t>(getuid()));
                }
                break;
            }
        }
        HostControlResult outcome = HostControlResult::done;
        if (result < 0) {
            // A missing logind is told apart from one that said no: unavailable when nobody owns
            // the service name, failed for any other error, a timeout included.
            const bool absent = sd_bus_error_has_names(&error, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
            hostControlLog(TovrinLogLevelWarning, fmt::format("HostControl: logind refused: {}", error.message ? error.message : "no answer"));
            outcome = absent ? HostControlResult::unavailable : HostControlResult::failed;
        }
        sd_bus_error_free(&error);
        // The error is released first, then the connection is flushed, closed and dropped; both
        // happen on success and on failure.
        sd_bus_flush_close_unref(bus);
        return outcome;
    }

    HostControlResult spawnProgram(const std::vector<std::string>& argv) override {
        // Only an absolute path is accepted, so PATH plays no part in which program runs. The
        // leading slash also keeps setsid from reading the first word as one of its own options.
        // The order of the tests matters: front() needs a non-empty vector, then a non-empty
        // string.
        if (argv.empty() || argv.front().empty() || argv.front().front() != '/') return HostControlResult::failed;
        // setsid --fork: the program is reparented at once, so the hub neither waits for it nor
        // leaves a zombie.
        std::vector<std::string> words{setsidPath, "--fork"};
        words.insert(words.end(), argv.begin(), argv.end());
        std::vector<char*> pointers;
        // The pointers refer into the strings of words, which must therefore be complete by now: a
        // later insertion could move them. posix_spawn needs the null at the end.
        for (std::string& word : words) pointers.push_back(word.data());
        pointers.push_back(nullptr);
        pid_t pid = 0;
        if (const int problem = posix_spawn(&pid, setsidPath, nullptr, nullptr, pointers.data(), environ); problem != 0) {
            hostControlLog(TovrinLogLevelWarning, fmt::format("HostControl: cannot start {} ({})", argv.front(), problem));
            return HostControlResult::failed;
        }
        int status = 0;
        // Waits for setsid itself, which exits right after forking; a signal that interrupts the
        // wait only repeats it. The result therefore says whether setsid handed the program over,
        // not how the program fared.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? HostControlResult::done : HostControlResult::failed;
    }

private:
    // Expects mutex_ to be held and does not take it, since a std::mutex cannot be locked twice by
    // one thread. DISPLAY is read at each call.
    DisplayHandle openDisplay() {
        const char* name = std::getenv("DISPLAY");
        DisplayHandle display(name && *name ? XOpenDisplay(name) : nullptr);
        if (!display) {
            hostControlLog(TovrinLogLevelWarning, "HostControl: no X display, host control is unavailable");
            return nullptr;
        }
        XSetIOErrorExitHandler(display.get(), keepRunningAfterXConnectionLoss, nullptr);
        int event = 0, error = 0, major = 0, minor = 0;
        // Checked for every caller, so the size, pointer and capture methods also report nothing
        // on a display without XTest. Returning null here closes the connection just opened.
        if (!XTestQueryExtension(display.get(), &event, &error, &major, &minor)) {
            hostControlLog(TovrinLogLevelWarning, "HostControl: the X display has no XTest, host control is unavailable");
            return nullptr;
        }
        return display;
    }

    std::mutex mutex_;
};

}  // namespace

std::unique_ptr<HostControl> HostControl::makeLinux() { return std::make_unique<LinuxHostControl>(); }

void setHostControlLog(HostControlLogFunction log) { hostControlLogFunction.store(log, std::memory_order_release); }

// Returns 0 when the name gives no key, which pressKey reports as failed. The table is tried first
// and is case-sensitive; any other name counts by its first character alone, so "ab" gives the
// keysym of "a".
std::uint32_t keysymForKeyName(const std::string& name) {
    // Built once, at the first call. The string_view keys point at literals, which last as long as
    // the program. Note that "DELETE" is the backspace key and "FORWARD DELETE" the one X calls
    // Delete.
    static const std::map<std::string_view, std::uint32_t> named = {
        {"RETURN", XK_Return}, {"TAB", XK_Tab},   {"SPACE", XK_space},   {"DELETE", XK_BackSpace}, {"ESCAPE", XK_Escape},
        {"F1", XK_F1},         {"F2", XK_F2},     {"F3", XK_F3},         {"F4", XK_F4},            {"F5", XK_F5},
        {"F6", XK_F6},         {"F7", XK_F7},     {"F8", XK_F8},         {"F9", XK_F9},            {"F10", XK_F10},
        {"F11", XK_F11},       {"F12", XK_F12},   {"F13", XK_F13},       {"F14", XK_F14},          {"F15", XK_F15},
        {"F16", XK_F16},       {"HELP", XK_Help}, {"HOME", XK_Home},     {"PAGE UP", XK_Prior},    {"FORWARD DELETE", XK_Delete},
        {"END", XK_End},       {"PAGE DOWN", XK_Next}, {"LEFT", XK_Left}, {"RIGHT", XK_Right},     {"DOWN", XK_Down},
        {"UP", XK_Up}};
    if (const auto found = named.find(name); found != named.end()) return found->second;
    if (name.empty()) return 0;
    // The first character, decoded from UTF-8.
    const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
    std::uint32_t character = bytes[0];
    std::size_t length = 1;
    // The lead byte tells the length and carries the top bits. For "é", bytes C3 A9, 0xC3 & 0x1F
    // is 3 and the length 2; the loop then makes 3 << 6 | 0x29 = 0xE9. A lone continuation byte
    // (0x80 to 0xBF) gives 0.
    if (character >= 0xF0) character &= 0x07, length = 4;
    else if (character >= 0xE0) character &= 0x0F, length = 3;
    else if (character >= 0xC0) character &= 0x1F, length = 2;
    else if (character >= 0x80) return 0;
    if (name.size() < length) return 0;
    for (std::size_t index = 1; index < length; ++index) {
        if ((bytes[index] & 0xC0) != 0x80) return 0;
        character = character << 6 | (bytes[index] & 0x3F);
    }
    if (character == '\n' || character == '\r') return XK_Return;
    if (character == '\t') return XK_Tab;
    return xkb_utf32_to_keysym(character);
}

// The rectangle must lie wholly inside the image; it is refused, not clipped. In an image 100
// wide, x 60 with width 40 passes and width 41 gives nullopt.
std::optional<std::vector<std::uint8_t>> encodePNG(const ScreenImage& image, int x, int y, int width, int height) {
    if (width <= 0 || height <= 0 || x < 0 || y < 0 || x + width > image.width || y + height > image.height) return std::nullopt;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(width);
    png.height = static_cast<png_uint_32>(height);
    png.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb;
    rgb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (int row = y; row < y + height; ++row) {
        for (int column = x; column < x + width; ++column) {
            // Steps by the full image's width, not the rectangle's: row 2, column 3 of an image
            // 100 wide is pixel 203.
            const std::uint32_t pixel = image.pixels[static_cast<std::size_t>(row) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(column)];
            rgb.push_back(static_cast<std::uint8_t>(pixel >> 16));
            rgb.push_back(static_cast<std::uint8_t>(pixel >> 8));
            rgb.push_back(static_cast<std::uint8_t>(pixel));
        }
    }
    png_alloc_size_t size = 0;
    // Without a buffer libpng only works out the size the PNG needs; the second call writes it.
    // The row stride of 0 means rows packed without gaps, as rgb was filled.
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, rgb.data(), 0, nullptr)) return std::nullopt;
    std::vector<std::uint8_t> encoded(size);
    if (!png_image_write_to_memory(&png, encoded.data(), &size, 0, rgb.data(), 0, nullptr)) return std::nullopt;
    // The second call sets size to the bytes it wrote, so the vector is cut to exactly the PNG.
    encoded.resize(size);
    return encoded;
}
