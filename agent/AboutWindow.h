#pragma once
// The about window's fields and the status item: the parts of the shell's windows that are plain
// values.
//
//   ui.showAboutWindow(aboutWindowFields());
//   ui.showStatusItem(statusItemWithActions(showHandsets, showAbout, openPreferences));

#include <functional>

#include "agent/UserInterfacePort.h"

// "Veltis Hub", the cloud account's e-mail (empty when none), "Version <short> (<build>)" and the
// configuration's "home" (empty when none).
AboutWindowFields aboutWindowFields();

// The status item: image "status" (a template), highlighted, enabled, tool tip "Veltis Hub", and a
// menu whose entries call the three actions.
StatusItem statusItemWithActions(std::function<void()> showAgentWindow, std::function<void()> showAboutWindow,
                                 std::function<void()> openPreferences);
