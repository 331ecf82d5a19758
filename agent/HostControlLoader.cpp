/*
 * Puts a HostControl in front of a module that is opened only when first needed. The first action,
 * key name or picture reaches hostControlModule(), which loads the module, checks that it matches
 * this program and keeps the result for the whole process. OnDemandHostControl then makes its own
 * host from the module's table and forwards to it, while the two free functions call the table
 * directly. If loading fails, each path falls back to an empty or unavailable result.
 */
#include "agent/HostControlLoader.h"

#include <mutex>

#include "platform/HostControlModule.h"
#include "platform/PlatformLog.h"
#include "platform/ProgramModule.h"

namespace {

// Set by the build, where it put the module.
constexpr const char* hostControlModuleBuildPath = TOVRIN_HOST_CONTROL_MODULE_PATH;

// The message is passed as an argument, not as the format, so a percent sign in it is logged as it
// stands.
void logFromHostControlModule(int level, const std::string& message) { PlatformLogMessage(level, "%@", message); }

// Judges a candidate by the table its entry point returns: a null table, another version or a
// different size of ScreenImage, which is passed between module and program, refuses it. Reasons
// are appended to whyNot, so those of several refused paths end up in one log line.
bool acceptHostControlModule(void* entry, const std::string& path, std::string& whyNot) {
    const HostControlModule* module = reinterpret_cast<const HostControlModule* (*)()>(entry)();
    if (module && module->version == kHostControlModuleVersion && module->screenImageSize == sizeof(ScreenImage)) return true;
    // A module of another build: its types need not match this program's.
    whyNot += path + ": built from other sources; ";
    return false;
}

const HostControlModule* loadHostControlModule() {
    std::string whyNot;
    const ProgramModule opened =
        openProgramModule(kHostControlModuleFileName, hostControlModuleBuildPath, kHostControlModuleEntry, acceptHostControlModule, whyNot);
    if (!opened.entry) {
        PlatformLogFailure(TovrinLogLevelError, "HostControl: cannot load the host-control module: %@", whyNot);
        return nullptr;
    }
    // Not tested for null again, since acceptHostControlModule refuses a null table.
    const HostControlModule* module = reinterpret_cast<const HostControlModule* (*)()>(opened.entry)();
    // Set before the table is handed to anyone, so messages from the first real call already reach
    // this program's log.
    module->setLog(&logFromHostControlModule);
    PlatformLogMessage(TovrinLogLevelVerbose, "HostControl: loaded %@", opened.path);
    return module;
}

// Opened once, on the first call; nullptr when it cannot be.
const HostControlModule* hostControlModule() {
    // Initialisation of a local static runs once even when threads race here, and the others wait
    // for it. A null result is kept too, so a failed load is neither retried nor logged again.
    static const HostControlModule* const module = loadHostControlModule();
    return module;
}

class OnDemandHostControl final : public HostControl {
public:
    std::optional<ScreenPoint> mainScreenSize() override {
        HostControl* host = loaded();
        return host ? host->mainScreenSize() : std::nullopt;
    }
    std::optional<ScreenPoint> pointerPosition() override {
        HostControl* host = loaded();
        return host ? host->pointerPosition() : std::nullopt;
    }
    HostControlResult movePointer(int x, int y) override {
        HostControl* host = loaded();
        return host ? host->movePointer(x, y) : HostControlResult::unavailable;
    }
    HostControlResult pressMouseButton(MouseButton button, bool down) override {
        HostControl* host = loaded();
        return host ? host->pressMouseButton(button, down) : HostControlResult::unavailable;
    }
    HostControlResult pressKey(std::uint32_t keysym, KeyModifiers modifiers) override {
        HostControl* host = loaded();
        return host ? host->pressKey(keysym, modifiers) : HostControlResult::unavailable;
    }
    std::optional<ScreenImage> captureScreen() override {
        HostControl* host = loaded();
        return host ? host->captureScreen() : std::nullopt;
    }
    HostControlResult power(PowerAction action) override {
        HostControl* host = loaded();
        return host ? host->power(action) : HostControlResult::unavailable;
    }
    HostControlResult spawnProgram(const std::vector<std::string>& argv) override {
        HostControl* host = loaded();
        return host ? host->spawnProgram(argv) : HostControlResult::unavailable;
    }

private:
    // The module is shared by the process, but each object makes one host of its own, on its first
    // action. When the module is missing, host_ stays null and the flag is still spent, so later
    // calls return null straight away. The pointer belongs to host_ and must not outlive this
    // object.
    HostControl* loaded() {
        std::call_once(made_, [this] {
            if (const HostControlModule* module = hostControlModule()) host_.reset(module->makeLinux());
        });
        return host_.get();
    }

    std::once_flag made_;
    std::unique_ptr<HostControl> host_;
};

}  // namespace

std::unique_ptr<HostControl> makeHostControlOnDemand() { return std::make_unique<OnDemandHostControl>(); }

// Needs no HostControl object, but may itself be the call that opens the module. 0 stands for no
// keysym when there is no module.
std::uint32_t hostKeysymForKeyName(const std::string& name) {
    const HostControlModule* module = hostControlModule();
    return module ? module->keysymForKeyName(name) : 0;
}

std::optional<std::vector<std::uint8_t>> hostEncodePNG(const ScreenImage& image, int x, int y, int width, int height) {
    const HostControlModule* module = hostControlModule();
    return module ? module->encodePNG(image, x, y, width, height) : std::nullopt;
}
