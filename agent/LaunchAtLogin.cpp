#include "agent/LaunchAtLogin.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <unistd.h>

#include "platform/AtomicFile.h"
#include "platform/Directories.h"

namespace {

std::string userUnitDirectory() { return Directories::userConfigDirectory() + "/systemd/user"; }

// One double-quoted word for systemd, with backslashes and quotes escaped and "%" (specifiers)
// doubled; in a command line "$" (variable expansion) is doubled too, so that all stay literal.
std::string quotedForSystemd(const std::string& word, bool commandLine) {
    std::string quoted = "\"";
    for (char character : word) {
        switch (character) {
        case '\\': quoted += "\\\\"; break;
        case '"': quoted += "\\\""; break;
        case '%': quoted += "%%"; break;
        case '$': quoted += commandLine ? "$$" : "$"; break;
        default: quoted += character;
        }
    }
    return quoted + "\"";
}

Error posixError(int code, const std::string& what) {
    return Error("NSPOSIXErrorDomain", code, what + ": " + std::strerror(code));
}

}  // namespace

std::string LaunchAtLogin::unitPath() { return userUnitDirectory() + "/" + unitName; }

std::string LaunchAtLogin::enableLinkPath() {
    return userUnitDirectory() + "/default.target.wants/" + unitName;
}

std::string LaunchAtLogin::unitText(const std::string& program, const std::string& tovrinHome) {
    std::string text = std::string("[Unit]\n"
                                   "Description=Tovrin hub agent (") + label + ")\n"
                       "\n"
                       "[Service]\n"
                       "Type=simple\n"
                       "ExecStart=" + quotedForSystemd(program, true) + "\n";
    if (!tovrinHome.empty()) text += "Environment=" + quotedForSystemd(std::string(homeEnvironmentVariable) + "=" + tovrinHome, false) + "\n";
    // A stop by the user (or a clean end) stays a stop; a crash or a port it cannot bind is
    // retried, spaced out so that systemd's start limit is not reached at once.
    text += "Restart=on-failure\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n";
    return text;
}

std::string LaunchAtLogin::currentProgram() {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

bool LaunchAtLogin::write(const std::string& program, Error* error) {
    if (program.empty() || program.find('\n') != std::string::npos) {
        if (error) *error = Error("NSPOSIXErrorDomain", EINVAL, "no program to start at login");
        return false;
    }
    const char* home = std::getenv(homeEnvironmentVariable);
    const std::string tovrinHome = home ? home : "";
    if (tovrinHome.find('\n') != std::string::npos) {
        if (error) *error = Error("NSPOSIXErrorDomain", EINVAL, "TOVRIN_HOME cannot be written into a unit");
        return false;
    }
    const std::string wants = userUnitDirectory() + "/default.target.wants";
    if (!Directories::createDirectory(wants, 0755)) {
        if (error) *error = posixError(errno ? errno : EACCES, "cannot make " + wants);
        return false;
    }
    if (!AtomicFile::write(unitPath(), std::string_view(unitText(program, tovrinHome)), 0644, error)) return false;

    // The link names the unit relatively, so the folder can move with the user's home.
    const std::string link = enableLinkPath();
    if (::unlink(link.c_str()) != 0 && errno != ENOENT) {
        if (error) *error = posixError(errno, "cannot replace " + link);
        return false;
    }
    if (::symlink((std::string("../") + unitName).c_str(), link.c_str()) != 0) {
        if (error) *error = posixError(errno, "cannot link " + link);
        return false;
    }
    return true;
}

bool LaunchAtLogin::remove(Error* error) {
    bool removed = true;
    for (const std::string& path : {enableLinkPath(), unitPath()}) {
        // ENOTDIR: a folder on the way is a file, so the unit cannot be there either.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
            if (error) *error = posixError(errno, "cannot remove " + path);
            removed = false;
        }
    }
    return removed;
}
