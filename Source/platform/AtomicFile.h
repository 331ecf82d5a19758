#pragma once
// AtomicFile: replaces a file's whole content so that a reader (or a crash) sees either the old
// file or the new one, never a half-written mix.
//
//   Error error;
//   if (!AtomicFile::write(path, bytes, 0600, &error)) ...
//
// The bytes go to a temporary file in the same directory (so the rename stays on one file
// system), ".<name>.saving-<pid>-XXXXXX", which is given `mode`, flushed to disk, and renamed over
// `path`; the directory is then flushed so that the rename itself survives a power cut. On failure
// the temporary file is removed, the old file is untouched, and `error` (domain
// "NSPOSIXErrorDomain", code errno) says why.
//
// A save cut short by a crash or a kill leaves its temporary file behind:
//   sweepTemporaryFiles(folder)   removes, in the folder and the folders below it, the temporary
//                                 files of processes that no longer run (saves under way, of this
//                                 process or another, are left alone); the paths removed.
//
// A file (or folder) that must be neither overwritten nor read again is kept for inspection:
//   keepAside(path, "corrupt")   renames it to "<path>.corrupt-<yyyyMMdd-HHmmss>" (local time), with
//                                "-2", "-3", ... when that name is taken; the new path, or nothing
//                                when the rename failed.
//
// Stores kept as one property-list dictionary (user defaults, the keychain) share two more steps:
//   writePropertyList(path, dictionary, 0600, &error)   binary property list, written as above
//   readPropertyListDictionary(path, &problem)          a missing file gives an empty dictionary;
//       a file that cannot be read or is not a property-list dictionary is kept aside with
//       keepAside(path, "corrupt") (an older rescued copy is never replaced), so that the next
//       write cannot destroy what may still be rescued, and gives an empty dictionary with
//       `problem` saying what happened and where the file went.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

struct Error;

class AtomicFile {
public:
    static bool write(const std::string& path, const Bytes& data, unsigned mode, Error* error = nullptr);
    static bool write(const std::string& path, std::string_view data, unsigned mode, Error* error = nullptr);

    // The whole file; nothing when it cannot be read (`error` code ENOENT when it does not exist).
    static std::optional<Bytes> read(const std::string& path, Error* error = nullptr);

    static std::optional<std::string> keepAside(const std::string& path, std::string_view label);
    static std::vector<std::string> sweepTemporaryFiles(const std::string& directory);

    static bool writePropertyList(const std::string& path, const Dictionary& dictionary, unsigned mode,
                                  Error* error = nullptr);
    static Dictionary readPropertyListDictionary(const std::string& path, std::string* problem);
};
