#include "agent/LaunchAtLogin.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <unistd.h>

#include "platform/AtomicFile.h"
#include "platform/Directories.h"

namespace {

std::string userUnitDirectory() { return Directories::userConfigDirectory() + "/systemd/user"; }

// One command-line word for systemd: double-quoted, with backslashes and quotes escaped; "%"
// (specifiers) and "$" (variable expansion) doubled so that they stay literal.
std::string quotedForSystemd(const std::string& word) {
    std::string quoted = "\"";
    for (char character : word) {
        switch (character) {
        case '\\': quoted += "\\\\"; break;
        case '"': quoted += "\\\""; break;
        case '%': quoted += "%%"; break;
        case '$': quoted += "$$"; break;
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

std::string LaunchAtLogin::unitText(const std::string& program) {
    return std::string("[Unit]\n"
                       "Description=Veltis Hub (") + label + ")\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" + quotedForSystemd(program) + "\n"
           "Restart=always\n"
           "RestartSec=5\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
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
    const std::string wants = userUnitDirectory() + "/default.target.wants";
    if (!Directories::createDirectory(wants, 0755)) {
        if (error) *error = posixError(errno ? errno : EACCES, "cannot make " + wants);
        return false;
    }
    if (!AtomicFile::write(unitPath(), std::string_view(unitText(program)), 0644, error)) return false;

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
