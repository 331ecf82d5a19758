#pragma once
// Directories: where the hub keeps its files on this machine.
//
//   Directories::settingsDirectory()   $XDG_DATA_HOME/Tovrin Agent       (default ~/.local/share), mode 0700
//   Directories::cachesDirectory()     $XDG_CACHE_HOME/com.tovrin.agent  (default ~/.cache), mode 0700
//   Directories::temporaryDirectory()  $TMPDIR/tovrin-<uid>             (default /tmp), mode 0700
//   Directories::userConfigDirectory() $XDG_CONFIG_HOME                  (default ~/.config): the user's
//                                      own configuration folder (autostart entries, user units), not ours
//
// When TOVRIN_HOME is set, all three live under it instead:
//   $TOVRIN_HOME/data/Tovrin Agent, $TOVRIN_HOME/cache/com.tovrin.agent, $TOVRIN_HOME/tmp,
//   $TOVRIN_HOME/config
// (tests point it at a fresh folder, so nothing touches a real home).
//
// The environment is read on every call, and every call creates the directory when it is missing,
// so a caller can use the path at once. Paths are returned without a trailing slash.
//
// The temporary directory usually sits in a shared, world-writable folder, where another user may
// have placed something under our name first. A folder that is not a real directory owned by this
// user is never used: the process then takes a fresh private folder (tovrin-<uid>-XXXXXX) for the
// rest of its life. A folder of ours with a wider mode is narrowed to 0700.

#include <string>

class Directories {
public:
    static constexpr const char* applicationIdentifier = "com.tovrin.agent";
    static constexpr const char* settingsFolderName = "Tovrin Agent";

    static std::string settingsDirectory();
    static std::string cachesDirectory();
    static std::string temporaryDirectory();
    static std::string userConfigDirectory();

    // Creates `path` and its missing parents; the last component gets `mode`, and when it already
    // exists as a directory of ours its mode is narrowed to `mode`. False when it cannot be made.
    static bool createDirectory(const std::string& path, unsigned mode);

    // Whether anything (a dangling link too) is at `path`.
    static bool pathExists(const std::string& path);
};
