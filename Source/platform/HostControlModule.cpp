// The entry point of tovrin-hostcontrol.so, the one symbol it exports.
#include "platform/HostControlModule.h"

namespace {

HostControl* makeLinuxHostControl() { return HostControl::makeLinux().release(); }

constexpr HostControlModule hostControlModuleTable{
    kHostControlModuleVersion, sizeof(ScreenImage), &setHostControlLog, &makeLinuxHostControl, &keysymForKeyName, &encodePNG,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const HostControlModule* tovrin_host_control_module() { return &hostControlModuleTable; }
