#pragma once
// TovrinChannelsFile: the one writer and the published contents of a channels file
// ("TovrinChannels.plist"): a binary property list of mode 0600, replaced atomically.
//
//   TovrinChannelsFile::Contents now = TovrinChannelsFile::contents(path);   // immutable snapshot
//   TovrinChannelsFile::publish(path, dictionary);     // readers see it at once; returns once durable
//   TovrinChannelsFile::publish(path, std::nullopt);   // the file is deleted
//
// Readers on any thread get the published dictionary of the path: frozen, never changed
// afterwards, so a reader holds a whole version of every guide. The file is read again only when
// it changed on disk behind the writer (another process, a restore that copied it in) and no
// write of this process is under way.
// Writes are grouped: every publish made while a write runs is served by the next write
// (TovrinConfigurationSaver), and publish returns once the write holding it is durable. A write
// that fails is logged and tried again later; publish then returns false (the old file stays whole).

#include <cstddef>
#include <optional>
#include <string>

#include "platform/Value.h"

class TovrinChannelsFile {
public:
    enum class Failure { none, reading, loading, rootType };
    struct Contents {
        Failure failure = Failure::none;
        std::optional<Dictionary> root;  // nothing: no file or an empty file (or a failure)
        std::string problem;             // the error, or the root's type name
    };

    static Contents contents(const std::string& path);
    // `encoded` (optional) is the dictionary already serialised as a binary property list.
    // `bytesWritten` gets the size of the file the write left.
    static bool publish(const std::string& path, const std::optional<Dictionary>& contents,
                        std::optional<Bytes> encoded = std::nullopt, std::size_t* bytesWritten = nullptr);
    static bool exists(const std::string& path);
};
