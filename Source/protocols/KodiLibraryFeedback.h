#pragma once
// The media-library replies of the Kodi family: counts, lists, the paged loads of songs, movies and
// TV shows, and the file browser with its drive probing. Lists go to the guide as media-browser
// feedback (32001 to 32052) with the command name and parameters; the items are made by the
// installed KodiLibraryReaders.
//
// A paged load ends when every entry is in, and also when a page comes back empty or failed, or
// when the library shrank while it loaded (the page's "limits"."total" is below the stored count, or
// a page brings fewer entries than it asked for): what arrived is reported and a new load can start.
// A page that gets no reply at all is asked for again twice; then the load ends and the request is
// reported as failed (408), so that a lost reply never blocks the next load.

#include <optional>
#include <string>

#include "platform/Value.h"

class CommandParser;

struct KodiReply {
    const std::string& command;
    const Dictionary& params;
    const Dictionary& device;
    std::optional<Dictionary> result;  // nothing when the reply failed or had no result object
};

// True when the command is one of the library's (the reply is then done).
bool parseKodiLibraryReply(CommandParser& parser, const KodiReply& reply);
