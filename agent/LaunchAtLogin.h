#pragma once
// LaunchAtLogin: starts the agent when the user logs in, as a systemd user unit that the user's
// manager starts with its default target and restarts when it fails (a crash, a port it cannot
// bind), five seconds later. A TOVRIN_HOME set for this process is set for the unit's too.
//
//   LaunchAtLogin::write(LaunchAtLogin::currentProgram());  // "loginstart" switched on
//   LaunchAtLogin::remove();                                 // switched off; a missing file is fine
//
// Files, under Directories::userConfigDirectory() ($XDG_CONFIG_HOME, or $TOVRIN_HOME/config):
//   systemd/user/com.tovrin.agent.service                       the unit, written atomically
//   systemd/user/default.target.wants/com.tovrin.agent.service  the link that enables it (what
//                                                                "systemctl --user enable" makes)
// The unit is read by the manager at the next login (or daemon-reload); nothing is started now.

#include <string>

#include "platform/Error.h"

class LaunchAtLogin {
public:
    static constexpr const char* unitName = "com.tovrin.agent.service";
    static constexpr const char* label = "com.tovrin.agent.launch";
    static constexpr const char* homeEnvironmentVariable = "TOVRIN_HOME";

    static std::string unitPath();
    static std::string enableLinkPath();
    // The unit's text for this program and TOVRIN_HOME (none when empty), quoted for systemd so that
    // spaces, specifiers and "$" stay literal.
    static std::string unitText(const std::string& program, const std::string& tovrinHome = {});
    // The path of the running executable; empty when it cannot be told.
    static std::string currentProgram();

    // False with `error` when the unit or its link cannot be written; an empty program, or one or a
    // TOVRIN_HOME with a line break, is refused.
    static bool write(const std::string& program, Error* error = nullptr);
    // True when neither file is left; files already missing are no error.
    static bool remove(Error* error = nullptr);
};
