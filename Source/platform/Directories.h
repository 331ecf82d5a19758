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
// so a caller can use the path at once (ensureDirectory: a folder that cannot be made is said once,
// with its cause). Paths are returned without a trailing slash.
//
// The temporary directory usually sits in a shared, world-writable folder, where another user may
// have placed something under our name first. A folder that is not a real directory owned by this
// user is never used: the process then takes a fresh private folder (tovrin-<uid>-XXXXXX) for the
// rest of its life. A folder of ours with a wider mode is narrowed to 0700.

#include <optional>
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
    // exists as a directory of ours its mode is narrowed to `mode`. False when it cannot be made,
    // with errno set and `problem` naming the folder at fault with the system's reason:
    //   cannot create folders in "/srv/home": Read-only file system
    //   "/srv/home/cache" is not a folder
    //   "/srv/home/data/Tovrin Agent" is not a folder of this user
    static bool createDirectory(const std::string& path, unsigned mode, std::string* problem = nullptr);
    // createDirectory for the hub's own folders, whose failure its operator must hear of: the
    // problem reaches the journal once while it lasts, however often the folder is asked for, and
    // once for every folder it stops (a read-only home holds the settings, caches and temporary
    // folders). Said again once it was mended and comes back.
    static bool ensureDirectory(const std::string& path, unsigned mode);
    // Why ensureDirectory could not make `folder` or a folder above it, while that lasts: the
    // cause a writer that finds its folder missing reports, rather than the missing folder.
    struct Problem {
        int code = 0;  // errno
        std::string text;
    };
    static std::optional<Problem> problemMaking(const std::string& folder);

    // Whether anything (a dangling link too) is at `path`.
    static bool pathExists(const std::string& path);
};
